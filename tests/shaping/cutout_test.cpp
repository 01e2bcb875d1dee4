// SPDX-License-Identifier: GPL-3.0-or-later
// Cutting the subject out, through the real binary: index 0 only where the picture
// is meant to be see-through, the colour key (-k), the crop (-x) and the extend (-e).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

int greenness(Rgba c) { return int(c.g) - std::max(int(c.r), int(c.b)); }

// What -k made of a 128 x 128 frame of a green-screen clip against its truth.
struct KeyedFrame {
  size_t wrong = 0;   // pixels whose index 0 is not the truth's transparency
  size_t fringe = 0;  // opaque pixels next to index 0 over 24 levels greener than the truth
};

class Cutout : public ToolTest {
 protected:
  // Codes frames 0 to 3 of `truth` over #00b140 as H.264 (CRF 23, 4:2:0), keys the
  // clip with -k '#00b140,15' and measures each frame's chunk.
  std::vector<KeyedFrame> keyClip(const std::function<Rgba(size_t, size_t, int)>& truth) {
    const Rgba screen{0, 177, 64, 255};
    for (int f = 0; f < 4; ++f)
      writeImage(path("g" + std::to_string(f) + ".png"), 128, 128, [&](size_t x, size_t y) {
        const Rgba c = truth(x, y, f);
        return c.a == 0 ? screen : c;
      });
    makeClip({"-framerate", "10", "-i", path("g%d.png"), "-c:v", "libx264", "-crf", "23",
              "-pix_fmt", "yuv420p", path("green.mp4")});
    RunResult r = run({"gs", "+green.mp4", "-k", "#00b140,15"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<KeyedFrame> frames(4);
    for (int f = 0; f < 4 && r.status == 0; ++f) {
      const std::string chunk = path("f" + std::to_string(f) + "00.bmp");
      const Indices indices = readIndices(chunk);
      const Picture picture = readPicture(chunk);
      for (size_t y = 0; y < 128; ++y)
        for (size_t x = 0; x < 128; ++x) {
          const Rgba want = truth(x, y, f);
          const bool clear = indices(x, y) == 0;
          if (clear != (want.a == 0)) {
            ++frames[f].wrong;
            continue;
          }
          const bool edge =
              !clear && ((x > 0 && indices(x - 1, y) == 0) || (x < 127 && indices(x + 1, y) == 0) ||
                         (y > 0 && indices(x, y - 1) == 0) || (y < 127 && indices(x, y + 1) == 0));
          if (edge && greenness(picture.at(x, y)) > greenness(want) + 24) ++frames[f].fringe;
        }
    }
    return frames;
  }
};

// A photograph's first frame has no flat background: pixels of exactly its top-left
// colour, a dark cluster of them included, stay opaque in every frame.
TEST_F(Cutout, NoPinholesOnOpaqueFrames) {
  std::mt19937 random(5);
  std::vector<Rgba> photo(64 * 64);
  const Rgba dark{20, 20, 20, 255};
  for (size_t p = 0; p < photo.size(); ++p) {
    const size_t x = p % 64, y = p / 64;
    const bool cluster = x + y < 8 || (x > 40 && x < 48 && y > 30 && y < 40 && random() % 2);
    photo[p] = cluster ? dark : Rgba{uint8_t(random()), uint8_t(x * 4), uint8_t(y * 4), 255};
  }
  writeImage(path("photo.png"), 64, 64, [&](size_t x, size_t y) { return photo[y * 64 + x]; });
  RunResult r = run({"ph", "+photo.png", "+photo.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tableEntry(path("f000.bmp"), 0), dark);
  for (const char* chunk : {"f000.bmp", "f100.bmp"}) {
    const Indices indices = readIndices(path(chunk));
    EXPECT_EQ(std::count(indices.at.begin(), indices.at.end(), 0), 0) << chunk;
  }
}

// A 32 x 32 sprite cell: a ring, yellow unless told, with a black outline; the
// background shows through its hole.
const Rgba kRingYellow{230, 200, 40, 255};
Rgba ringCell(size_t x, size_t y, Rgba background, Rgba body = kRingYellow) {
  const double d = std::hypot(double(x) - 15.5, double(y) - 15.5);
  if (d < 5 || d > 13) return background;
  return d < 6 || d > 12 ? kBlack : body;
}

// How the top-left 32 x 32 cell of a chunk keeps a ring cell of `body` on clear:
// pixels whose index 0 is wrong (where the cell is clear, index 0 is wanted only
// when `keyed`) and opaque pixels whose colour changed.
struct RingMisses {
  size_t wrong = 0, changed = 0;
};
RingMisses ringMisses(const std::string& chunk, Rgba body, bool keyed) {
  const Indices indices = readIndices(chunk);
  const Picture picture = readPicture(chunk);
  RingMisses misses;
  for (size_t y = 0; y < 32; ++y)
    for (size_t x = 0; x < 32; ++x) {
      const Rgba want = ringCell(x, y, kClear, body);
      if (want.a == 0) {
        misses.wrong += keyed != (indices(x, y) == 0);
      } else {
        misses.wrong += indices(x, y) == 0;
        misses.changed += picture.at(x, y) != want;
      }
    }
  return misses;
}

// A sheet of two ring cells on magenta: on exact magenta the flat background is index
// 0 by default, the ring's hole included; on a magenta that varies by a few levels
// (a scan, a lossy save) only -k keys it, and the ring keeps its colours.
TEST_F(Cutout, FlatBackgroundByDefaultAndAMagentaSheetByKey) {
  std::mt19937 random(9);
  const Rgba magenta{255, 0, 255, 255};
  auto noisy = [&] {
    return Rgba{uint8_t(250 + random() % 6), uint8_t(random() % 6), uint8_t(250 + random() % 6),
                255};
  };
  std::vector<Rgba> varied(64 * 32);
  for (Rgba& c : varied) c = noisy();
  writeImage(path("flat.png"), 64, 32,
             [&](size_t x, size_t y) { return ringCell(x % 32, y, magenta); });
  writeImage(path("varied.png"), 64, 32,
             [&](size_t x, size_t y) { return ringCell(x % 32, y, varied[y * 64 + x]); });
  struct Case {
    std::vector<std::string> args;
    bool keyed;
  } cases[] = {{{"s", "+flat.png@2x1"}, true},
               {{"s", "+varied.png@2x1"}, false},
               {{"s", "+varied.png@2x1", "-k", "magenta,5"}, true}};
  for (const Case& c : cases) {
    const std::string name = c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : "");
    removeAllBut({"compimg.exe", "flat.png", "varied.png"});
    RunResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    for (const char* chunk : {"f000.bmp", "f100.bmp"}) {
      const RingMisses misses = ringMisses(path(chunk), kRingYellow, c.keyed);
      EXPECT_EQ(misses.wrong, 0u) << name << " " << chunk;
      EXPECT_EQ(misses.changed, 0u) << name << " " << chunk;
    }
  }
}

// A red ring on teal, the key's opposite: its black outline lies between the two
// hues, yet a picture with no colour mixed into its edge keeps every pixel under -k.
TEST_F(Cutout, KeyLeavesAnUnmixedEdgeAsItIs) {
  const Rgba teal{0, 128, 128, 255}, red{200, 40, 40, 255};
  writeImage(path("red.png"), 64, 32,
             [&](size_t x, size_t y) { return ringCell(x % 32, y, teal, red); });
  RunResult r = run({"s", "+red.png@2x1", "-k", "teal,5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* chunk : {"f000.bmp", "f100.bmp"}) {
    const RingMisses misses = ringMisses(path(chunk), red, true);
    EXPECT_EQ(misses.wrong, 0u) << chunk;
    EXPECT_EQ(misses.changed, 0u) << chunk;
  }
}

// The true picture of green-screen frame `f`: a red square and a blue disc that
// move, on transparent.
Rgba greenScreenTruth(size_t x, size_t y, int f) {
  if (x >= 16 + 4u * f && x < 56 + 4u * f && y >= 20 && y < 60) return Rgba{220, 30, 30, 255};
  if (std::hypot(double(x) - 90, double(y) - 88 + 2 * f) < 26) return Rgba{40, 60, 220, 255};
  return kClear;
}

// -k on an H.264 clip of a green screen: index 0 where the screen was, within one
// pixel of the truth, and no green fringe on the opaque pixels next to it.
TEST_F(Cutout, GreenScreenClipIsKeyed) {
  const std::vector<KeyedFrame> frames = keyClip(greenScreenTruth);
  for (int f = 0; f < 4; ++f) {
    // The square's and the disc's outlines hold about 420 pixels.
    EXPECT_LE(frames[f].wrong, 42u) << "frame " << f;
    EXPECT_EQ(frames[f].fringe, 0u) << "frame " << f;
  }
}

// A badge that moves: a dark red rim six pixels wide around a pale yellow face. The
// clip's colour planes mix the screen into the rim's outer pixels, and the face is
// often the nearest colour inside them; the rim keeps its red nonetheless.
Rgba badgeTruth(size_t x, size_t y, int f) {
  const double d = std::hypot(double(x) - 61 - 3 * f, double(y) - 64 + f);
  if (d >= 40) return kClear;
  return d >= 34 ? Rgba{110, 10, 10, 255} : Rgba{240, 224, 150, 255};
}

TEST_F(Cutout, GreenScreenDarkRimKeepsItsRed) {
  const std::vector<KeyedFrame> frames = keyClip(badgeTruth);
  for (int f = 0; f < 4; ++f) {
    // The badge's outline holds 224 pixels.
    EXPECT_LE(frames[f].wrong, 45u) << "frame " << f;
    EXPECT_EQ(frames[f].fringe, 0u) << "frame " << f;
  }
}

// A 256 x 256 still on the key's green: a square of some 45 000 greenish shades
// inside an outline of one pixel, each outline pixel a colour of its own and less
// green than red or blue. The palette cannot hold every colour, and the nearest
// entry to an outline colour is often one of the square's, far greener.
std::vector<Rgba> shadedSquare() {
  std::mt19937 random(11);
  std::vector<Rgba> truth(256 * 256, kClear);
  for (size_t y = 20; y < 236; ++y)
    for (size_t x = 20; x < 236; ++x) {
      const int r = int(random() % 128), b = int(random() % 128);
      if (x == 20 || x == 235 || y == 20 || y == 235) {
        const int red = 90 + r % 111, blue = 90 + b % 111;
        truth[y * 256 + x] =
            Rgba{uint8_t(red), uint8_t(std::min(red, blue) - 40), uint8_t(blue), 255};
      } else {
        const int red = 80 + r % 81, blue = 80 + b % 81;
        const int green = std::max(red, blue) + 20 + int(random() % 61);
        truth[y * 256 + x] = Rgba{uint8_t(red), uint8_t(green), uint8_t(blue), 255};
      }
    }
  return truth;
}

// -k on that still, with and without -d: index 0 exactly on the screen, no outline
// pixel mapped to an entry over 24 levels greener than its colour, and (undithered)
// every pixel beyond the key's reach its nearest entry.
TEST_F(Cutout, KeyedEdgeIsNotMappedToAGreenerEntry) {
  const std::vector<Rgba> truth = shadedSquare();
  writeImage(path("square.png"), 256, 256, [&](size_t x, size_t y) {
    const Rgba c = truth[y * 256 + x];
    return c.a == 0 ? Rgba{0, 177, 64, 255} : c;
  });
  for (const bool dither : {false, true}) {
    removeAllBut({"compimg.exe", "square.png"});
    std::vector<std::string> args = {"sq", "+square.png", "-k", "#00b140,5"};
    if (dither) args.push_back("-d");
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Indices indices = readIndices(path("f000.bmp"));
    const Picture picture = readPicture(path("f000.bmp"));
    std::vector<Rgba> table(256);
    for (size_t e = 1; e < 256; ++e) table[e] = tableEntry(path("f000.bmp"), e);
    size_t wrong = 0, fringe = 0, notNearest = 0;
    for (size_t y = 0; y < 256; ++y)
      for (size_t x = 0; x < 256; ++x) {
        const Rgba want = truth[y * 256 + x];
        if ((indices(x, y) == 0) != (want.a == 0)) ++wrong;
        if (want.a == 0) continue;
        if (x == 20 || x == 235 || y == 20 || y == 235) {
          fringe += greenness(picture.at(x, y)) > greenness(want) + 24;
          continue;
        }
        if (x < 23 || x > 232 || y < 23 || y > 232) continue;  // the key's mend reaches 2 in
        int nearest = squaredGap(table[1], want);
        for (size_t e = 2; e < 256; ++e) nearest = std::min(nearest, squaredGap(table[e], want));
        notNearest += squaredGap(picture.at(x, y), want) != nearest;
      }
    EXPECT_EQ(wrong, 0u) << (dither ? "-d" : "");
    EXPECT_EQ(fringe, 0u) << (dither ? "-d" : "");
    if (!dither) {
      EXPECT_EQ(notNearest, 0u);
    }
  }
}

// -x takes the same pixels as the crop made beforehand, from a PNG (decoded outside
// the library) and a BMP (decoded by it), the first frame's crop setting the shape.
TEST_F(Cutout, CropIsTheCropMadeBeforehand) {
  auto look = [](size_t x, size_t y) {
    return Rgba{uint8_t(x * 2), uint8_t(y * 3), uint8_t((x * y) % 7 * 30), 255};
  };
  writeImage(path("big.png"), 100, 80, look);
  writeImage(path("big.bmp"), 100, 80, look, "BMP3");
  writeImage(path("cut.png"), 64, 32, [&](size_t x, size_t y) { return look(x + 30, y + 41); });
  RunResult cut = run({"a", "+big.png", "+big.bmp", "-x", "64x32+30+41"});
  ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
  const auto cropped = chunkBytes();
  removeAllBut({"compimg.exe", "cut.png"});
  RunResult made = run({"a", "+cut.png", "+cut.png"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(chunkBytes(), cropped);
  EXPECT_EQ(readIndices(path("f000.bmp")).width, 64u);
}

// A 44 x 48 sprite on the transparent canvas of its own shape.
Rgba smallSprite(size_t x, size_t y) {
  const double d = std::hypot((double(x) - 21.5) / 20, (double(y) - 23.5) / 22);
  if (d > 1) return kClear;
  return d > 0.85 ? kBlack : Rgba{uint8_t(40 + x / 4 * 16), 170, uint8_t(50 + y / 4 * 12), 255};
}

// -e places the 44 x 48 sprite unscaled on a 64 x 64 canvas, centred: its pixels
// exactly, index 0 around and under it where it is transparent. A later frame that
// fits is placed the same way; a larger one is fitted.
TEST_F(Cutout, ExtendKeepsTheSpritesPixels) {
  writeImage(path("sprite.png"), 44, 48, smallSprite);
  writeSolid(path("wide.png"), 128, 32, kRed);
  RunResult r = run({"e", "+sprite.png", "+sprite.png", "+wide.png", "-e"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Extending image to 64x64.\n"), std::string::npos) << r.out;
  for (const char* chunk : {"f000.bmp", "f100.bmp"}) {
    const Indices indices = readIndices(path(chunk));
    const Picture picture = readPicture(path(chunk));
    ASSERT_EQ(indices.width, 64u);
    ASSERT_EQ(indices.height, 64u);
    size_t wrong = 0;
    for (size_t y = 0; y < 64; ++y)
      for (size_t x = 0; x < 64; ++x) {
        const bool inside = x >= 10 && x < 54 && y >= 8 && y < 56;
        const Rgba want = inside ? smallSprite(x - 10, y - 8) : kClear;
        wrong += want.a == 0 ? indices(x, y) != 0 : picture.at(x, y) != want;
      }
    EXPECT_EQ(wrong, 0u) << chunk;
  }
  const Indices wide = readIndices(path("f200.bmp"));
  EXPECT_NE(wide(0, 28), 0);  // fitted: 64 x 16 across the middle rows
  EXPECT_EQ(wide(0, 20), 0);
}

// A 44 x 48 sprite shaded like pixel art, with holes: six hues, each pixel within 24
// levels of its hue in each channel, nearly every one a colour of its own (about a
// thousand colours, four times what the palette holds).
Rgba shadedSprite(size_t x, size_t y) {
  const double d = std::hypot((double(x) - 21.5) / 21, (double(y) - 23.5) / 23);
  if (d > 1 || (x / 4 + y / 4) % 3 == 0) return kClear;
  static const int hues[6][3] = {{200, 40, 40},  {40, 170, 60},  {60, 60, 200},
                                 {210, 200, 50}, {180, 60, 190}, {40, 170, 190}};
  const int* hue = hues[(x / 11 + 4 * (y / 12)) % 6];
  uint8_t c[3];
  for (uint64_t k = 0; k < 3; ++k) {
    uint64_t v = (x * 73856093u) ^ (y * 19349663u) ^ (k * 83492791u);
    v = (v * 2654435761u) & 0xFFFFFFFFu;
    c[k] = uint8_t(std::clamp(hue[k] + int((v >> 13) % 49) - 24, 0, 255));
  }
  return Rgba{c[0], c[1], c[2], 255};
}

// Under -e a sprite of more colours than the palette holds keeps every opaque pixel
// within 8 levels of its own colour in each channel, and index 0 exactly where it is
// transparent.
TEST_F(Cutout, ExtendedSpriteOfManyColoursStaysNear) {
  writeImage(path("shaded.png"), 44, 48, shadedSprite);
  Picture placed;
  placed.width = placed.height = 64;
  placed.pixels.assign(64 * 64, kClear);
  std::vector<uint32_t> colours;
  for (size_t y = 0; y < 48; ++y)
    for (size_t x = 0; x < 44; ++x) {
      const Rgba c = shadedSprite(x, y);
      placed.pixels[(y + 8) * 64 + x + 10] = c;
      if (c.a != 0) colours.push_back(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
    }
  std::sort(colours.begin(), colours.end());
  const size_t distinct = size_t(std::unique(colours.begin(), colours.end()) - colours.begin());
  ASSERT_GT(distinct, 900u);
  RunResult r = run({"e", "+shaded.png", "-e"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(alphaMisses("f000.bmp", placed, 128, 128, 8), 0u);
}

// Every malformed -k and -x ends the run with one line naming the forms, and a crop
// that does not fit a frame with one naming the frame, its sides and the rectangle;
// nothing is written.
TEST_F(Cutout, MalformedKeysAndCropsAreRefused) {
  writeSolid(path("a.png"), 64, 64, kRed);
  writeSolid(path("small.png"), 40, 30, kBlue);
  const std::string crop =
      " (the form is WxH+X+Y, the rectangle's width and height, then its left and top "
      "offsets, such as 200x300+40+0)\n";
  const std::string key =
      " (the forms are COLOUR and COLOUR,TOLERANCE: a colour such as #00b140 or magenta, and "
      "a percentage from 0 to 100, such as '#00ff00,30')\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x", "10x10"}, "Invalid crop: 10x10" + crop},
      {{"-x", "0x5+0+0"}, "Invalid crop: 0x5+0+0" + crop},
      {{"-x", "10x10+-1+0"}, "Invalid crop: 10x10+-1+0" + crop},
      {{"-x", "10X10+1+1"}, "Invalid crop: 10X10+1+1" + crop},
      {{"-x", "10x10+1+1 "}, "Invalid crop: 10x10+1+1 " + crop},
      {{"-x"}, "No parameter for option: -x\n"},
      {{"-k", "nosuchcolour"}, "Invalid colour key: nosuchcolour" + key},
      {{"-k", "#00ff00,abc"}, "Invalid colour key: #00ff00,abc" + key},
      {{"-k", "#00ff00,101"}, "Invalid colour key: #00ff00,101" + key},
      {{"-k", "#00ff00,"}, "Invalid colour key: #00ff00," + key},
      {{"-k", ",5"}, "Invalid colour key: ,5" + key},
      {{"-k"}, "No parameter for option: -k\n"},
      {{"+small.png", "-x", "48x16+0+0"},
       "The crop 48x16+0+0 does not fit frame small.png, which is 40x30\n"},
      {{"-x", "20x20+30+50"}, "The crop 20x20+30+50 does not fit frame a.png, which is 64x64\n"},
  };
  for (const Case& c : cases) {
    removeAllBut({"compimg.exe", "a.png", "small.png"});
    std::vector<std::string> args = {"bad", "+a.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(lastLine(r.out), c.line) << r.out;
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"a.png", "compimg.exe", "small.png"}))
        << c.line;
  }
}

}  // namespace
