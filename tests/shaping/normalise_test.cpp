// SPDX-License-Identifier: GPL-3.0-or-later
// Reading frames and bringing them to the reference size, through the real binary:
// the lines printed, the exit status and the pixels of the chunks written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "run/magick.h"
#include "shaping/normalise.h"
#include "test_support.h"

namespace {

// The colours of a generated frame: a small block in the top-left corner (it
// becomes the bar colour), the content, and a marker over the bottom-right
// quarter that shows where the picture landed and that it was scaled, not cut.
struct Look {
  Rgba bar, content, marker;
};
const Look kFirst{{12, 200, 34, 255}, {200, 60, 90, 255}, {30, 40, 220, 255}};
const Look kSecond{{250, 250, 10, 255}, {90, 180, 200, 255}, {140, 20, 20, 255}};

Rgba lookAt(const Look& look, size_t width, size_t height, size_t x, size_t y) {
  if (x < 4 && y < 4) return look.bar;
  if (x >= 3 * width / 4 && y >= 3 * height / 4) return look.marker;
  return look.content;
}

void writeLook(const std::string& file, size_t width, size_t height, const Look& look,
               const std::string& format = "PNG") {
  writeImage(file, width, height,
             [&](size_t x, size_t y) { return lookAt(look, width, height, x, y); }, format);
}

bool near(Rgba a, Rgba b, int tolerance) { return nearRgb(a, b, tolerance) && a.a == b.a; }

// Resampled colours may be reduced to a palette of 255; they stay this close.
constexpr int kResampled = 8;

// The argument lines a run prints before it reads the first frame.
std::string argumentLines(const std::vector<std::string>& args) {
  std::string text = header(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i][0] == '+') {
      text += "Adding frame to search index: " + args[i].substr(1) + "\n";
    } else if (args[i] == "-r") {
      std::string side = std::to_string(1 << std::atoi(args[++i].c_str()));
      text += "Limiting resolution per frame to " + side + "x" + side + " pixels.\n";
    }
  }
  return text;
}

// The output up to and including the first line that starts with `start`, or all
// of it when there is none.
std::string upTo(const std::string& out, const std::string& start) {
  size_t at = out.compare(0, start.size(), start) == 0 ? 0 : out.find("\n" + start);
  size_t end = at == std::string::npos ? at : out.find('\n', at + 1);
  return end == std::string::npos ? out : out.substr(0, end + 1);
}

std::string upToImport(const std::string& out) { return upTo(out, "Importing "); }

std::string importLine(size_t frames) {
  return "Importing " + std::to_string(frames) + " frames...\n";
}

struct Rect {
  size_t x, y, width, height;
  bool holds(size_t px, size_t py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

// Checks that `chunk` shows a width x height frame of `look` drawn into `picture`
// over `background`: every pixel outside it is exactly the background. Inside it,
// with `exact` every pixel is the frame's own; otherwise the content and marker
// show at their places and no pixel away from the top-left block is the background.
void expectPlaced(const Picture& chunk, const Rect& picture, const Look& look, size_t width,
                  size_t height, Rgba background, bool exact, const std::string& label) {
  size_t wrong = 0;
  std::string first;
  for (size_t y = 0; y < chunk.height; ++y)
    for (size_t x = 0; x < chunk.width; ++x) {
      Rgba got = chunk.at(x, y);
      bool ok;
      if (!picture.holds(x, y)) {
        ok = got == background;
      } else if (exact) {
        ok = got == lookAt(look, width, height, x - picture.x, y - picture.y);
      } else {
        bool corner = x - picture.x < 12 && y - picture.y < 12;
        ok = corner || got != background;
      }
      if (!ok && wrong++ == 0) {
        std::ostringstream where;
        where << "(" << x << "," << y << ") is " << got;
        first = where.str();
      }
    }
  EXPECT_EQ(wrong, 0u) << label << ": first wrong pixel " << first;
  if (exact) return;
  size_t cx = picture.x + picture.width / 2, cy = picture.y + picture.height / 2;
  size_t mx = picture.x + picture.width * 7 / 8, my = picture.y + picture.height * 7 / 8;
  EXPECT_TRUE(near(chunk.at(cx, cy), look.content, kResampled))
      << label << ": content at (" << cx << "," << cy << ") is " << chunk.at(cx, cy);
  EXPECT_TRUE(near(chunk.at(mx, my), look.marker, kResampled))
      << label << ": marker at (" << mx << "," << my << ") is " << chunk.at(mx, my);
}

// A grey PNG of columns x 1, put together by hand: the library will not make an
// image wider than its policy allows.
std::string widePng(uint32_t columns) {
  return pngFile(columns, 1, std::string(1, '\0') + std::string(columns, '\x80'), 0 /*grey*/);
}

class Normalise : public ToolTest {
 protected:
  // Runs `args`, which must end with status 1 and exactly `out`, having written no
  // chunk, no list and no texture.
  void expectRefused(const std::vector<std::string>& args, const std::string& out,
                     const std::string& label, bool unprivileged = false) {
    RunResult r = run(args, unprivileged);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, out) << label;
    for (const std::string& name : folderEntries()) {
      EXPECT_EQ(name.find(".bmp"), std::string::npos) << label << ": wrote " << name;
      EXPECT_NE(name, "segments.txt") << label;
      EXPECT_NE(name, "bob.mov") << label;
    }
  }
};

// What a run prints when frame `bad` of `args` cannot be read.
// The lines of a run that ends on frame `bad`, which cannot be read for `why`.
std::string readFailure(const std::vector<std::string>& args, const std::string& bad,
                        const std::string& why) {
  std::string out = argumentLines(args);
  if (args[1] != "+" + bad) out += importLine(args.size() - 1);
  return out + bad + ": " + why + "\n" + "ERROR trying to read " + bad + "\n";
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The first frame alone: what the size rules print, the reference size, and
// where the picture lies in it.
TEST_F(Normalise, FirstFrameTakesTheReferenceSize) {
  const std::string warn = "Uh-oh! Image size ";
  const std::string notPot = " is not a power of two!\n";
  const struct {
    std::vector<std::string> options;
    size_t width, height;  // of the frame file
    std::string lines;     // what the first frame's rules print
    size_t refWidth, refHeight;
    Rect picture;  // in the reference
    bool exact;    // the picture is the file's pixels, not resampled
  } cases[] = {
      {{}, 300, 200, warn + "300x200" + notPot + "Resizing image to 256x256.\n", 256, 256,
       {0, 0, 256, 256}, false},
      {{}, 256, 256, "", 256, 256, {0, 0, 256, 256}, true},
      {{"-s"}, 256, 256, "Resizing image to 256x256.\n", 256, 256, {0, 0, 256, 256}, false},
      {{}, 300, 256, warn + "300x256" + notPot + "Letterboxing image to 256x256.\n", 256, 256,
       {0, 18, 256, 218}, false},
      {{}, 256, 300, warn + "256x300" + notPot + "Pillarboxing image to 256x256.\n", 256, 256,
       {18, 0, 218, 256}, false},
      // Already within the square: centred whole, nothing cut off.
      {{}, 256, 200, warn + "256x200" + notPot + "Pillarboxing image to 256x256.\n", 256, 256,
       {0, 28, 256, 200}, true},
      {{}, 200, 256, warn + "200x256" + notPot + "Letterboxing image to 256x256.\n", 256, 256,
       {28, 0, 200, 256}, true},
      {{}, 257, 256, warn + "257x256" + notPot + "Letterboxing image to 256x256.\n", 256, 256,
       {0, 0, 256, 255}, false},
      {{"-r", "8"}, 640, 480, "Fitting to resolution limit...\nLetterboxing image to 256x192.\n",
       256, 192, {0, 0, 256, 192}, false},
      {{"-r", "8"}, 480, 640, "Fitting to resolution limit...\nPillarboxing image to 192x256.\n",
       192, 256, {0, 0, 192, 256}, false},
      {{"-r", "8", "-s"}, 640, 480,
       "Squishing to resolution limit...\nResizing image to 256x256.\n", 256, 256,
       {0, 0, 256, 256}, false},
      // Under the limit: the power-of-two rules act on the file's own size.
      {{"-r", "8"}, 200, 100,
       "Fitting to resolution limit...\n" + warn + "200x100" + notPot +
           "Resizing image to 256x128.\n",
       256, 128, {0, 0, 256, 128}, false},
      // No side is ever 0.
      {{"-r", "8"}, 1000, 1, "Fitting to resolution limit...\nLetterboxing image to 256x1.\n",
       256, 1, {0, 0, 256, 1}, false},
  };
  for (const auto& c : cases) {
    std::string file = std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    std::string label = file;
    for (const std::string& o : c.options) label += " " + o;
    writeLook(path(file), c.width, c.height, kFirst);
    std::vector<std::string> args = {"bob", "+" + file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
    EXPECT_EQ(upToImport(r.out), argumentLines(args) + c.lines + importLine(1)) << label;
    ASSERT_EQ(listedChunks(), std::vector<std::string>{"f000.bmp"}) << label;
    Picture chunk = readPicture(path("f000.bmp"));
    ASSERT_EQ(chunk.width, c.refWidth) << label;
    ASSERT_EQ(chunk.height, c.refHeight) << label;
    Rgba background = tableEntry(path("f000.bmp"), 0);
    // Bars, and a picture left as it was, have the top-left colour as background.
    bool bars = c.picture.width != c.refWidth || c.picture.height != c.refHeight;
    if (bars || c.exact) {
      EXPECT_EQ(background, kFirst.bar) << label;
    }
    expectPlaced(chunk, c.picture, kFirst, c.width, c.height, background, c.exact, label);
  }
}

// Later frames are fitted into the reference (or stretched over it with -s),
// centred on the first frame's background.
TEST_F(Normalise, LaterFramesAreFittedIntoTheReference) {
  static const struct {
    std::vector<std::string> options;
    size_t firstWidth, firstHeight, width, height;
    std::string lines;  // what the first frame's rules print
    size_t refWidth, refHeight;
    Rect picture;  // of the second frame in the reference
  } cases[] = {
      {{}, 256, 256, 512, 256, "", 256, 256, {0, 64, 256, 128}},
      {{}, 256, 256, 100, 400, "", 256, 256, {96, 0, 64, 256}},
      {{}, 256, 256, 49, 49, "", 256, 256, {0, 0, 256, 256}},
      {{"-s"}, 256, 256, 49, 256, "Resizing image to 256x256.\n", 256, 256, {0, 0, 256, 256}},
      {{"-s"}, 256, 256, 100, 400, "Resizing image to 256x256.\n", 256, 256, {0, 0, 256, 256}},
      {{"-s"}, 256, 256, 512, 256, "Resizing image to 256x256.\n", 256, 256, {0, 0, 256, 256}},
      // A frame of the first frame's shape fills the letterboxed reference.
      {{"-r", "8"}, 640, 421, 640, 421,
       "Fitting to resolution limit...\nLetterboxing image to 256x168.\n", 256, 168,
       {0, 0, 256, 168}},
      // A first frame reshaped to power-of-two sides: frames of its shape are
      // reshaped alike and fill the reference; others keep their look beside them.
      {{}, 300, 200, 300, 200,
       "Uh-oh! Image size 300x200 is not a power of two!\nResizing image to 256x256.\n", 256,
       256, {0, 0, 256, 256}},
      {{}, 300, 200, 150, 100,
       "Uh-oh! Image size 300x200 is not a power of two!\nResizing image to 256x256.\n", 256,
       256, {0, 0, 256, 256}},
      {{}, 300, 200, 400, 400,
       "Uh-oh! Image size 300x200 is not a power of two!\nResizing image to 256x256.\n", 256,
       256, {42, 0, 171, 256}},
  };
  for (const auto& c : cases) {
    std::string first = "first" + std::to_string(c.firstWidth) + "x" +
                        std::to_string(c.firstHeight) + ".png";
    std::string second = std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    std::string label = first + " " + second;
    for (const std::string& o : c.options) label += " " + o;
    writeLook(path(first), c.firstWidth, c.firstHeight, kFirst);
    writeLook(path(second), c.width, c.height, kSecond);
    std::vector<std::string> args = {"bob", "+" + first, "+" + second};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
    EXPECT_EQ(upToImport(r.out), argumentLines(args) + c.lines + importLine(2)) << label;
    ASSERT_EQ(listedChunks(), (std::vector<std::string>{"f000.bmp", "f100.bmp"})) << label;
    Picture chunk = readPicture(path("f100.bmp"));
    ASSERT_EQ(chunk.width, c.refWidth) << label;
    ASSERT_EQ(chunk.height, c.refHeight) << label;
    EXPECT_EQ(tableEntry(path("f100.bmp"), 0), kFirst.bar) << label;
    expectPlaced(chunk, c.picture, kSecond, c.width, c.height, kFirst.bar, false, label);
  }
}

// A picture of fine detail over smooth shading, so that two resizes that weigh its
// pixels in any way differently do not come out alike.
Rgba detailAt(size_t x, size_t y) {
  return Rgba{uint8_t((x * 7 + y * 3) & 255), uint8_t((((x / 3) ^ (y / 5)) * 11) & 255),
              uint8_t(128 + 100 * std::sin(double(x) * 0.7 + double(y) * 0.3)), 255};
}

// One picture as the first frame and again as a later one is decoded and resized
// alike, whatever the first frame's rules did to its size, so a loop of it does
// not flicker: the two frames' chunks are the same bytes.
TEST_F(Normalise, FirstAndLaterFramesOfOnePictureAreAlike) {
  static const struct {
    const char* format;
    size_t width, height;
    std::vector<std::string> options;
    const char* line;  // one line the first frame's rules print
  } cases[] = {
      {"PNG", 500, 500, {}, "Resizing image to 512x512.\n"},
      {"PNG", 700, 500, {"-s"}, "Resizing image to 512x512.\n"},
      {"JPEG", 700, 500, {"-s"}, "Resizing image to 512x512.\n"},
      {"JPEG", 1000, 1000, {"-r", "8"}, "Resizing image to 256x256.\n"},
      // Bars taken: their colour is the picture's top-left before the resize.
      {"PNG", 640, 480, {"-r", "8"}, "Letterboxing image to 256x192.\n"},
      {"JPEG", 640, 480, {"-r", "8"}, "Letterboxing image to 256x192.\n"},
      {"JPEG", 700, 500, {"-r", "9"}, "Letterboxing image to 512x365.\n"},
  };
  for (const auto& c : cases) {
    const std::string file = std::string("photo.") + (c.format[0] == 'P' ? "png" : "jpg");
    std::string label = file + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
    for (const std::string& o : c.options) label += " " + o;
    removeAllBut({"compimg.exe"});
    writeImage(path(file), c.width, c.height, detailAt, c.format);
    std::vector<std::string> args = {"bob", "+" + file, "+" + file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << label << "\n" << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << label << "\n" << r.out;
    const auto chunks = chunkBytes();
    size_t compared = 0;
    for (const auto& [name, bytes] : chunks) {
      if (name.compare(0, 2, "f0") != 0) continue;
      const std::string later = "f1" + name.substr(2);
      ASSERT_EQ(chunks.count(later), 1u) << label << ": " << later;
      EXPECT_TRUE(bytes == chunks.at(later)) << label << ": " << name << " and " << later;
      ++compared;
    }
    EXPECT_EQ(compared * 2, chunks.size()) << label;
  }
  // Bars on the canvas: the first frame's rules put the 256 x 218 picture 18 rows
  // down, a later frame is centred 19 rows down; the rows of the picture are alike.
  removeAllBut({"compimg.exe"});
  writeImage(path("bars.png"), 300, 256, detailAt);
  RunResult r = run({"bob", "+bars.png", "+bars.png"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.out.find("Letterboxing image to 256x256.\n"), std::string::npos) << r.out;
  const Indices first = readIndices(path("f000.bmp")), later = readIndices(path("f100.bmp"));
  ASSERT_EQ(first.width, 256u);
  ASSERT_EQ(later.height, 256u);
  size_t differing = 0;
  for (size_t y = 0; y < 218; ++y)
    for (size_t x = 0; x < 256; ++x) differing += first(x, y + 18) != later(x, y + 19);
  EXPECT_EQ(differing, 0u);
}

TEST(FitSize, LimitingAxisTakesTheReferenceSide) {
  static const struct {
    uint32_t columns, rows;
    uint16_t width, height;
    double shapeScale;
    FrameSize fitted;
  } cases[] = {
      {256, 256, 256, 256, 1.0, {256, 256}},  // the reference size itself
      {512, 256, 256, 256, 1.0, {256, 128}},  {100, 400, 256, 256, 1.0, {64, 256}},
      {49, 49, 256, 256, 1.0, {256, 256}},    {49, 256, 256, 256, 1.0, {49, 256}},
      {640, 421, 256, 168, 1.0, {256, 168}},  // 255.4 wide, within a pixel
      {640, 427, 256, 168, 1.0, {252, 168}},  // 251.8 rounds to 252
      {1000, 1, 256, 256, 1.0, {256, 1}},     // never 0
      {300, 200, 256, 256, 256.0 / 256 / 1.5, {256, 256}},
      {400, 400, 256, 256, 256.0 / 256 / 1.5, {171, 256}},
  };
  for (const auto& c : cases) {
    FrameSize got =
        fitSize(c.columns, c.rows, c.width, c.height, double(c.width) / c.height, c.shapeScale);
    EXPECT_EQ(got.columns, c.fitted.columns) << c.columns << "x" << c.rows << " into " << c.width
                                             << "x" << c.height << " scale " << c.shapeScale;
    EXPECT_EQ(got.rows, c.fitted.rows) << c.columns << "x" << c.rows << " into " << c.width << "x"
                                       << c.height << " scale " << c.shapeScale;
  }
}

// Transparent pixels take the background colour itself: palette index 0.
TEST_F(Normalise, TransparentPartsBecomeTheBackground) {
  writeLook(path("a.png"), 256, 256, kFirst);
  // Transparent red on the left, so a colour kept under the alpha would show.
  writeImage(path("b.png"), 256, 256, [](size_t x, size_t) {
    return x < 128 ? Rgba{255, 0, 0, 0} : kSecond.content;
  });
  RunResult r = run({"bob", "+a.png", "+b.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tableEntry(path("f100.bmp"), 0), kFirst.bar);
  Indices indices = readIndices(path("f100.bmp"));
  ASSERT_EQ(indices.width, 256u);
  ASSERT_EQ(indices.height, 256u);
  Picture chunk = readPicture(path("f100.bmp"));
  size_t wrong = 0;
  for (size_t y = 0; y < 256; ++y)
    for (size_t x = 0; x < 256; ++x) {
      uint8_t index = indices.at[y * 256 + x];
      bool ok = x < 128 ? index == 0 && chunk.at(x, y) == kFirst.bar
                        : index != 0 && chunk.at(x, y) == kSecond.content;
      if (!ok && wrong++ == 0)
        ADD_FAILURE() << "b.png at (" << x << "," << y << "): index " << int(index) << ", "
                      << chunk.at(x, y);
    }
  EXPECT_EQ(wrong, 0u) << "b.png";
}

// Every format the library reads by signature, and TGA by its extension.
TEST_F(Normalise, FramesOfEachFormatAreRead) {
  static const struct {
    const char* format;
    const char* file;
    bool lossy;
  } cases[] = {
      {"PNG", "a.png", false},  {"JPEG", "a.jpg", true},  {"GIF", "a.gif", false},
      {"BMP", "a.bmp", false},  {"TIFF", "a.tif", false}, {"WEBP", "a.webp", true},
      {"TGA", "a.tga", false},
  };
  for (const auto& c : cases) {
    if (!readsFormat(c.format)) {
      std::cout << "note: the library has no " << c.format << " delegate; not tested\n";
      continue;
    }
    writeLook(path(c.file), 64, 64, kFirst, c.format);
    RunResult r = run({"bob", std::string("+") + c.file});
    EXPECT_EQ(r.status, 0) << c.file << "\n" << r.out << r.err;
    EXPECT_EQ(upToImport(r.out), argumentLines({"bob", std::string("+") + c.file}) +
                                     importLine(1))
        << c.file;
    if (!fileExists(path("f000.bmp"))) continue;
    Picture chunk = readPicture(path("f000.bmp"));
    ASSERT_EQ(chunk.width, 64u) << c.file;
    ASSERT_EQ(chunk.height, 64u) << c.file;
    if (!c.lossy) {
      expectPlaced(chunk, {0, 0, 64, 64}, kFirst, 64, 64, kFirst.bar, true, c.file);
    } else {
      EXPECT_TRUE(near(chunk.at(24, 24), kFirst.content, 12)) << c.file << " " << chunk.at(24, 24);
      EXPECT_TRUE(near(chunk.at(56, 56), kFirst.marker, 12)) << c.file << " " << chunk.at(56, 56);
    }
    std::filesystem::remove(path("f000.bmp"));
  }
}

// Gray and CMYK files come out in their sRGB colours, as first and as later frames.
TEST_F(Normalise, OtherColourSpacesComeOutAsRgb) {
  static const struct {
    const char* file;
    const char* format;
    ColorspaceType space;
  } cases[] = {
      {"gray.png", "PNG", GRAYColorspace},
      {"cmyk.tif", "TIFF", CMYKColorspace},
      {"cmyk.jpg", "JPEG", CMYKColorspace},
  };
  ensureMagick();
  const Rgba light{200, 200, 200, 255}, dark{40, 40, 40, 255};
  for (const auto& c : cases) {
    WandPtr wand = makeWand();
    std::vector<uint8_t> rgb(64 * 64 * 3);
    for (size_t i = 0; i < 64 * 64; ++i) {
      Rgba colour = (i % 64) < 32 ? light : dark;
      rgb[i * 3] = colour.r, rgb[i * 3 + 1] = colour.g, rgb[i * 3 + 2] = colour.b;
    }
    MagickConstituteImage(wand.get(), 64, 64, "RGB", CharPixel, rgb.data());
    MagickTransformImageColorspace(wand.get(), c.space);
    MagickSetImageCompressionQuality(wand.get(), 100);
    ASSERT_EQ(MagickWriteImage(wand.get(), (std::string(c.format) + ":" + path(c.file)).c_str()),
              MagickTrue)
        << c.file;
    writeLook(path("first.png"), 64, 64, kFirst);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bob", std::string("+") + c.file},
          std::vector<std::string>{"bob", "+first.png", std::string("+") + c.file}}) {
      RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out << r.err;
      Picture chunk = readPicture(path("f" + std::to_string(args.size() - 2) + "00.bmp"));
      ASSERT_EQ(chunk.width, 64u) << c.file;
      EXPECT_TRUE(near(chunk.at(8, 30), light, 3)) << c.file << " " << chunk.at(8, 30);
      EXPECT_TRUE(near(chunk.at(50, 30), dark, 3)) << c.file << " " << chunk.at(50, 30);
    }
  }
}

// Every image of a file holding several is a frame of its own, named NAME#i.
TEST_F(Normalise, EveryImageOfAFileIsAFrame) {
  for (const char* file : {"walk.gif", "walk.tif"}) {
    writeLook(path("0.png"), 64, 64, kFirst);
    writeSolid(path("1.png"), 64, 64, kRed);
    writeSolid(path("2.png"), 64, 64, kBlue);
    {
      WandPtr wand = makeWand();
      for (const char* part : {"0.png", "1.png", "2.png"})
        ASSERT_EQ(MagickReadImage(wand.get(), path(part).c_str()), MagickTrue);
      MagickResetIterator(wand.get());
      std::string format = std::string(file).substr(5) + ":" + path(file);
      ASSERT_EQ(MagickWriteImages(wand.get(), format.c_str(), MagickTrue), MagickTrue) << file;
    }
    std::vector<std::string> args = {"bob", std::string("+") + file};
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << file << "\n" << r.out << r.err;
    const std::string lines = header("bob") + frameLines(file, 0, 2);
    EXPECT_EQ(upTo(r.out, "Cutting up"),
              lines + importLine(3) + "Cutting up frames into 64x64 chunks...\n")
        << file;
    for (const char* chunk : {"f000.bmp", "f100.bmp", "f200.bmp"}) {
      if (!fileExists(path(chunk))) {
        ADD_FAILURE() << file << ": no " << chunk;
        continue;
      }
      Picture picture = readPicture(path(chunk));
      if (chunk[1] == '0') {
        expectPlaced(picture, {0, 0, 64, 64}, kFirst, 64, 64, kFirst.bar, true,
                     std::string(file) + " " + chunk);
      } else {
        EXPECT_EQ(picture.at(32, 32), chunk[1] == '1' ? kRed : kBlue) << file << " " << chunk;
      }
    }
    TearDown();
    SetUp();
  }
}

// Frame names are plain file names: the library's own name syntax never acts,
// whether the name is the first frame or a later one.
TEST_F(Normalise, LibraryNameSyntaxIsNotFollowed) {
  static const char* const names[] = {
      "xc:red", "label:hi", "msl:x", "fd:0", "-", "@list.txt", "png:walk.png",
  };
  // Names with wildcard characters that name no file are frame patterns, matched
  // by the argument parser before any frame is read.
  static const char* const patterns[] = {"walk.png[1]", "walk.png[0]"};
  auto frames = [](bool first, const std::string& name) {
    std::vector<std::string> args = {"bob"};
    if (!first) args.push_back("+walk.png");
    args.push_back("+" + name);
    args.push_back("+walk.png");
    return args;
  };
  for (bool first : {true, false}) {
    for (const char* name : names) {
      writeLook(path("walk.png"), 64, 64, kFirst);
      writeText(path("list.txt"), "walk.png\n");
      std::vector<std::string> args = frames(first, name);
      expectRefused(args, readFailure(args, name, "no such file"), commandLine(args));
      TearDown();
      SetUp();
    }
    for (const char* name : patterns) {
      writeLook(path("walk.png"), 64, 64, kFirst);
      std::vector<std::string> args = frames(first, name);
      std::string out = argumentLines(first ? std::vector<std::string>{"bob"}
                                            : std::vector<std::string>{"bob", "+walk.png"});
      out += std::string("No files match the frame pattern ") + name + "\n";
      expectRefused(args, out, commandLine(args));
      TearDown();
      SetUp();
    }
  }
  // A file whose name looks like that syntax is read like any other.
  writeLook(path("walk[1].png"), 64, 64, kFirst);
  RunResult r = run({"bob", "+walk[1].png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fileExists(path("f000.bmp")));
  expectPlaced(readPicture(path("f000.bmp")), {0, 0, 64, 64}, kFirst, 64, 64, kFirst.bar, true,
               "walk[1].png");
}

// A frame that cannot be read ends the run, first frame or later, before anything
// is written.
TEST_F(Normalise, UnreadableFramesEndTheRun) {
  ensureMagick();
  // Wider than the library's policy allows (16 384 on Debian 12, 32 768 on 13).
  const auto limit = uint32_t(std::min<MagickSizeType>(MagickGetResourceLimit(WidthResource), 65534));
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    bool unprivileged;  // run as nobody, so file modes bind
    std::string why;    // the line before the error says this
  } cases[] = {
      {"missing.png", [](const std::string&) {}, false, "no such file"},
      {"empty.png", [](const std::string& p) { writeText(p, ""); }, false, "the file is empty"},
      {"text.png", [](const std::string& p) { writeText(p, "not a picture\n"); }, false,
       "not a picture in any format the image library knows"},
      {"folder.png", [](const std::string& p) { std::filesystem::create_directory(p); }, false,
       "a folder, not a file"},
      {"locked.png",
       [](const std::string& p) {
         writeLook(p, 64, 64, kFirst);
         ::chmod(p.c_str(), 0);
       },
       true, "no permission to read it"},
      {"wide.png", [limit](const std::string& p) { writeText(p, widePng(limit + 1)); }, false,
       std::to_string(limit + 1) + " x 1 pixels is past the image library's limit of " +
           std::to_string(limit) + " a side"},
      // Wider than 16 bits.
      {"wider.png", [](const std::string& p) { writeText(p, widePng(70000)); }, false,
       "70000 x 1 pixels is past the 65535 a side a frame may have"},
  };
  // The hand-made PNG is one the library reads when it is narrow enough.
  writeText(path("narrow.png"), widePng(300));
  Picture narrow = readPicture(path("narrow.png"));
  ASSERT_EQ(narrow.width, 300u);
  ASSERT_EQ(narrow.height, 1u);
  EXPECT_EQ(narrow.at(299, 0), (Rgba{128, 128, 128, 255}));
  TearDown();
  SetUp();
  for (const auto& c : cases)
    for (bool first : {true, false}) {
      writeLook(path("good.png"), 64, 64, kFirst);
      c.make(path(c.name));
      std::vector<std::string> args = {"bob"};
      if (!first) args.push_back("+good.png");
      args.push_back(std::string("+") + c.name);
      args.push_back("+good.png");
      expectRefused(args, readFailure(args, c.name, c.why), commandLine(args), c.unprivileged);
      TearDown();
      SetUp();
    }
}

}  // namespace
