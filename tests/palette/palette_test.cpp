// SPDX-License-Identifier: GPL-3.0-or-later
// The shared palette, nearest-colour mapping and the BMP3 writer, as functions.
#include "palette/palette.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "palette/dither.h"
#include "test_support.h"
#include "writers/bmp3.h"

namespace {

struct Pixel {
  Rgb colour;
  bool opaque;
};

std::vector<uint8_t> rgbaOf(const std::vector<Pixel>& pixels) {
  std::vector<uint8_t> out;
  for (const Pixel& p : pixels)
    out.insert(out.end(), {p.colour.r, p.colour.g, p.colour.b, uint8_t(p.opaque ? 255 : 0)});
  return out;
}

std::vector<uint8_t> mapped(const Palette& palette, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> indices(rgba.size() / 4);
  mapToPalette(makeColourMap(palette), rgba.data(), indices.size(), indices.data());
  return indices;
}

Palette paletteOf(const std::vector<std::vector<uint8_t>>& frames, Rgb background) {
  ColourHistogram h;
  for (const auto& frame : frames) addToHistogram(h, frame.data(), frame.size() / 4);
  Palette palette;
  EXPECT_TRUE(buildPalette(h, background, 256, &palette));
  return palette;
}

int distance(const Rgb& a, const uint8_t* px) {
  return (a.r - px[0]) * (a.r - px[0]) + (a.g - px[1]) * (a.g - px[1]) +
         (a.b - px[2]) * (a.b - px[2]);
}

// A frame of smooth gradients with a little noise, panned by `shift`: far more than
// 255 colours, spread the way a photograph's are. Every 37th pixel is transparent.
std::vector<uint8_t> photoLike(int shift, size_t width, size_t height, std::mt19937& random) {
  std::vector<uint8_t> out;
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      double u = double(x + size_t(shift)) / double(width), v = double(y) / double(height);
      auto channel = [&](double value) {
        int c = int(value * 255) + int(random() % 7) - 3;
        return uint8_t(std::clamp(c, 0, 255));
      };
      out.insert(out.end(), {channel(0.5 + 0.4 * std::sin(5 * u + 2 * v)),
                             channel(0.5 + 0.4 * std::cos(3 * v - u)), channel(0.3 + 0.5 * u * v),
                             uint8_t((y * width + x) % 37 == 5 ? 0 : 255)});
    }
  return out;
}

// Small sets of colours are taken exactly, in colour order, after the background;
// transparent pixels are index 0 whatever colour they carry and never reach the table;
// an opaque pixel of the background's own colour gets an entry of its own.
TEST(Palette, FewColoursAreTakenExactly) {
  const Rgb bg{10, 20, 30};
  static const struct {
    const char* name;
    std::vector<Pixel> pixels;
    std::vector<Rgb> entries;      // 1 .. count - 1
    std::vector<uint8_t> indices;
  } cases[] = {
      {"three colours and transparent background",
       {{bg, false}, {{200, 100, 0}, true}, {{1, 2, 3}, true}, {bg, false}, {{1, 2, 3}, true},
        {{7, 7, 7}, true}},
       {{1, 2, 3}, {7, 7, 7}, {200, 100, 0}},
       {0, 3, 1, 0, 1, 2}},
      {"transparent pixels of other colours",
       {{{50, 50, 50}, false}, {{60, 60, 60}, true}, {{255, 0, 0}, false}},
       {{60, 60, 60}},
       {0, 1, 0}},
      {"opaque background colour",
       {{bg, true}, {bg, false}, {{11, 20, 30}, true}, {bg, true}},
       {bg, {11, 20, 30}},
       {1, 0, 2, 1}},
      {"nothing opaque", {{bg, false}, {{1, 1, 1}, false}}, {}, {0, 0}},
  };
  for (const auto& c : cases) {
    Palette p = paletteOf({rgbaOf(c.pixels)}, bg);
    EXPECT_EQ(p.colours[0], bg) << c.name;
    ASSERT_EQ(p.count, int(c.entries.size()) + 1) << c.name;
    for (size_t e = 0; e < c.entries.size(); ++e) EXPECT_EQ(p.colours[e + 1], c.entries[e]) << c.name;
    EXPECT_EQ(p.colours[size_t(p.count)], (Rgb{0, 0, 0})) << c.name;  // unused entries stay black
    EXPECT_EQ(mapped(p, rgbaOf(c.pixels)), c.indices) << c.name;
  }
}

// 255 colours exactly fit; with one more the quantiser chooses the entries.
TEST(Palette, ExactUpTo255Colours) {
  for (int colours : {255, 256}) {
    std::vector<Pixel> pixels;
    for (int i = 0; i < colours; ++i) pixels.push_back({Rgb{uint8_t(i), uint8_t(i * 3), 9}, true});
    Palette p = paletteOf({rgbaOf(pixels)}, Rgb{9, 9, 9});
    EXPECT_EQ(p.colours[0], (Rgb{9, 9, 9})) << colours;
    if (colours == 255) {
      ASSERT_EQ(p.count, 256);
      std::vector<uint8_t> expected;
      for (int i = 0; i < 255; ++i) expected.push_back(uint8_t(i + 1));
      EXPECT_EQ(mapped(p, rgbaOf(pixels)), expected);
    } else {
      EXPECT_GT(p.count, 200);
      EXPECT_LE(p.count, 256);
      std::vector<uint8_t> indices = mapped(p, rgbaOf(pixels));
      EXPECT_EQ(std::count(indices.begin(), indices.end(), 0), 0);
      EXPECT_LT(std::set<uint8_t>(indices.begin(), indices.end()).size(), indices.size());
    }
  }
}

// Many colours: entry 0 is the background, 255 entries follow, and every opaque
// pixel maps to its true nearest entry among them (brute force), never to 0, even
// where its colour is the background's.
TEST(Palette, ManyColoursMapToTheirNearestEntry) {
  std::mt19937 random(7);
  const size_t width = 120, height = 80;
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < 3; ++f) frames.push_back(photoLike(f * 9, width, height, random));
  const Rgb bg{frames[0][0], frames[0][1], frames[0][2]};  // also an opaque pixel's colour
  ASSERT_EQ(frames[0][3], 255);
  Palette p = paletteOf(frames, bg);
  EXPECT_EQ(p.colours[0], bg);
  ASSERT_EQ(p.count, 256);

  for (size_t f = 0; f < frames.size(); ++f) {
    std::vector<uint8_t> indices = mapped(p, frames[f]);
    for (size_t i = 0; i < indices.size(); ++i) {
      const uint8_t* px = &frames[f][i * 4];
      if (px[3] == 0) {
        ASSERT_EQ(indices[i], 0) << "frame " << f << " pixel " << i;
        continue;
      }
      int best = 1;
      for (int e = 2; e < p.count; ++e)
        if (distance(p.colours[e], px) < distance(p.colours[best], px)) best = e;
      ASSERT_GE(indices[i], 1) << "frame " << f << " pixel " << i;
      ASSERT_EQ(distance(p.colours[indices[i]], px), distance(p.colours[best], px))
          << "frame " << f << " pixel " << i;
      ASSERT_EQ(indices[i], best) << "frame " << f << " pixel " << i << ": ties go to the lower";
    }
  }
}

// How the pixels are spread over histograms and merged does not change the palette,
// neither for exact colours nor once the cells have widened (here 57 600 random
// colours, far more than the cells hold).
TEST(Palette, MergedHistogramsGiveTheSamePalette) {
  std::mt19937 random(11);
  std::vector<std::vector<uint8_t>> few(4), many(4);
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < 120 * 120; ++i) {
      uint8_t a = uint8_t(random() % 2 ? 255 : 0);
      many[f].insert(many[f].end(), {uint8_t(random()), uint8_t(random()), uint8_t(random()), 255});
      few[f].insert(few[f].end(), {uint8_t(random() % 5 * 60), 7, uint8_t(f), a});
    }
  }
  const Rgb bg{1, 2, 3};
  for (const auto* frames : {&few, &many}) {
    const Palette whole = paletteOf(*frames, bg);
    ASSERT_GT(whole.count, 1);
    // One histogram a frame merged into the first; halves merged the other way round;
    // three frames (cells widened) merged into one frame's histogram (cells not widened).
    ColourHistogram perFrame[4];
    for (int f = 0; f < 4; ++f) addToHistogram(perFrame[f], (*frames)[f].data(), 120 * 120);
    for (int f = 1; f < 4; ++f) mergeHistogram(perFrame[0], std::move(perFrame[f]));
    EXPECT_EQ(perFrame[1].used, 0u);  // what was merged is left empty
    ColourHistogram front, back, one, three;
    for (int f = 0; f < 2; ++f) addToHistogram(front, (*frames)[f].data(), 120 * 120);
    for (int f = 2; f < 4; ++f) addToHistogram(back, (*frames)[f].data(), 120 * 120);
    mergeHistogram(back, std::move(front));
    addToHistogram(one, (*frames)[0].data(), 120 * 120);
    for (int f = 1; f < 4; ++f) addToHistogram(three, (*frames)[f].data(), 120 * 120);
    mergeHistogram(one, std::move(three));
    for (const ColourHistogram* h : {&perFrame[0], &back, &one}) {
      Palette p;
      ASSERT_TRUE(buildPalette(*h, bg, 256, &p));
      ASSERT_EQ(p.count, whole.count);
      EXPECT_EQ(p.colours, whole.colours);
    }
  }
}

// In a run keyed on green, a colour whose nearest entry is far greener keeps that
// entry inside the picture and takes the less green one next to a transparent pixel
// (diagonals count; the end of one row is not beside the start of the next), with
// and without dithering; without a key every opaque pixel takes its nearest.
TEST(Palette, KeyedEdgeTakesNoGreenerEntry) {
  Palette palette;
  palette.colours[1] = Rgb{120, 150, 110};  // nearest, 30 levels green
  palette.colours[2] = Rgb{150, 110, 120};  // 40 levels red, within 3 times as far
  palette.count = 3;
  const Rgb colour{125, 135, 112};
  // 5 x 3: the first pixel of the middle row is transparent.
  std::vector<Pixel> pixels(15, Pixel{colour, true});
  pixels[5].opaque = false;
  const std::vector<uint8_t> rgba = rgbaOf(pixels);
  const std::vector<uint8_t> keyed = {2, 2, 1, 1, 1, 0, 2, 1, 1, 1, 2, 2, 1, 1, 1};
  const std::vector<uint8_t> plain = {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // A red key finds no greener entry to shun; it follows the green one on the same
  // thread and the same palette, so the edge mixes of the green key must not serve it.
  struct Case {
    const char* name;
    bool keyed;
    Rgb key;
    const std::vector<uint8_t>& expected;
  };
  for (const Case& c : {Case{"green key", true, Rgb{0, 177, 64}, keyed},
                        Case{"red key", true, Rgb{200, 30, 40}, plain},
                        Case{"plain", false, Rgb{0, 0, 0}, plain}}) {
    ColourMap map = makeColourMap(palette);
    if (c.keyed) map.keyCast = keyCastOf(c.key);
    std::vector<uint8_t> indices(15), dithered(15);
    mapFrameToPalette(map, rgba.data(), 5, 3, indices.data());
    ditherToPalette(map, rgba.data(), 5, 3, dithered.data());
    EXPECT_EQ(indices, c.expected) << c.name;
    EXPECT_EQ(dithered, c.expected) << c.name << ", -d";
  }
}

// The palette does not depend on how many cores the process may use: with many
// colours the refinement after the quantiser shares them out over threads, and on
// one core the same histogram gives the same entries, for about 17 000 exact colours
// and for cells widened from 57 600 random ones.
TEST(Palette, SameOnOneCoreAsOnAll) {
  std::mt19937 random(5);
  std::vector<uint8_t> exact, widened;
  for (int i = 0; i < 160 * 160; ++i)
    exact.insert(exact.end(), {uint8_t(random() % 40 * 6), uint8_t(random() % 32 * 8),
                               uint8_t(random() % 24 * 10), 255});
  for (int i = 0; i < 240 * 240; ++i)
    widened.insert(widened.end(), {uint8_t(random()), uint8_t(random()), uint8_t(random()), 255});
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  for (const auto* frame : {&exact, &widened}) {
    ColourHistogram h;
    addToHistogram(h, frame->data(), frame->size() / 4);
    ASSERT_GT(h.used, 16384u);  // enough colours to be shared out
    ASSERT_EQ(h.shift == 0, frame == &exact);
    Palette onAll, onOne;
    ASSERT_TRUE(buildPalette(h, Rgb{0, 0, 0}, 256, &onAll));
    bool built = false;
    std::thread pinned([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0)
        built = buildPalette(h, Rgb{0, 0, 0}, 256, &onOne);
    });
    pinned.join();
    ASSERT_TRUE(built);
    ASSERT_EQ(onOne.count, 256);
    EXPECT_EQ(onOne.colours, onAll.colours) << (frame == &exact ? "exact" : "widened");
  }
}

// The writer's files read back through the library pixel for pixel, for rows of
// long runs, short runs, literals of odd and even length and rows over 255 wide.
TEST(Bmp3, RoundTripsThroughTheLibrary) {
  Palette p;
  for (int e = 0; e < 256; ++e) p.colours[e] = Rgb{uint8_t(e), uint8_t(255 - e), uint8_t(e * 7)};
  p.count = 256;
  std::mt19937 random(3);
  const uint32_t columns = 300, rows = 7;
  std::vector<uint8_t> indices(columns * rows);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < columns; ++x) {
      uint8_t v = 0;
      switch (y) {
        case 0: v = 5; break;                                   // one long run
        case 1: v = uint8_t(random()); break;                   // all literals
        case 2: v = uint8_t(x / 2); break;                      // runs of two
        case 3: v = uint8_t(x % 3 == 0 ? x : 9); break;         // mixed
        case 4: v = uint8_t(x < 1 ? 1 : (x < 3 ? 2 : 3)); break;
        case 5: v = uint8_t((x / 5) % 2 ? 200 : random()); break;
        default: v = uint8_t(x == columns - 1 ? 77 : 0); break;  // lone last pixel
      }
      indices[y * columns + x] = v;
    }
  std::string bmp = encodeBmp3(indices.data(), columns, columns, rows, p);
  std::string file = ::testing::TempDir() + "/roundtrip.bmp";
  writeText(file, bmp);

  BmpHeader h = readBmpHeader(file);
  EXPECT_EQ(h.headerBytes, 40u);
  EXPECT_EQ(h.bitsPerPixel, 8u);
  EXPECT_EQ(h.compression, 1u);  // RLE8
  EXPECT_EQ(h.coloursUsed, 256u);
  EXPECT_EQ(h.table.size(), 1024u);

  Picture back = readPicture(file);
  ASSERT_EQ(back.width, columns);
  ASSERT_EQ(back.height, rows);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < columns; ++x) {
      const Rgb& c = p.colours[indices[y * columns + x]];
      ASSERT_EQ(back.at(x, y), (Rgba{c.r, c.g, c.b, 255})) << "x " << x << " y " << y;
    }
}

}  // namespace
