// SPDX-License-Identifier: GPL-3.0-or-later
// Which pixels become palette index 0 (the one the encoder makes transparent),
// through the real binary: by alpha for sprites, by the key colour for opaque frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class Transparency : public ToolTest {};

// A 44 x 48 sprite on a transparent black canvas: an orange body with a black
// outline two pixels wide, shifted by `step` so each frame of a walk differs.
Rgba sprite(size_t x, size_t y, int step) {
  double dx = (double(x) - 22 - step) / 13.0, dy = (double(y) - 24) / 17.0;
  double d = std::sqrt(dx * dx + dy * dy);
  if (d <= 0.85) return Rgba{250, 170, 60, 255};
  if (d <= 1.0) return Rgba{0, 0, 0, 255};
  return Rgba{0, 0, 0, 0};
}

// A white disc whose edge fades out over four pixels, on transparent black, drawn
// `scale` times as large.
Rgba softDisc(size_t x, size_t y, double scale) {
  double d = std::hypot(double(x) / scale - 32, double(y) / scale - 32);
  double alpha = std::min(1.0, std::max(0.0, (28.0 - d) / 4.0));
  return Rgba{255, 255, 255, uint8_t(std::lround(alpha * 255))};
}

// Sprites with alpha: a pixel is index 0 exactly when it is transparent, however
// dark it is; the black outline stays opaque and the transparent black around it
// has no opaque dots. Kept pixels carry their own colour.
TEST_F(Transparency, SpritesAreTransparentByAlpha) {
  std::vector<std::string> args = {"walk"};
  for (int step = 0; step < 8; ++step) {
    std::string name = "walk" + std::to_string(step) + ".png";
    writeImage(path(name), 44, 48, [step](size_t x, size_t y) { return sprite(x, y, step - 4); });
    args.push_back("+" + name);
  }
  RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("Resizing image to 32x32."), std::string::npos) << r.out;
  for (int step = 0; step < 8; ++step) {
    const std::string chunk = path("f" + std::to_string(step) + "00.bmp");
    const std::string label = "frame " + std::to_string(step);
    Picture expected = resizedByLibrary(path("walk" + std::to_string(step) + ".png"), 32, 32);
    ASSERT_EQ(expected.width, 32u) << label;
    Indices indices = readIndices(chunk);
    Picture picture = readPicture(chunk);
    ASSERT_EQ(indices.width, 32u) << label;
    size_t opaqueAtZero = 0, clearKept = 0, offColour = 0, outline = 0;
    for (size_t y = 0; y < 32; ++y)
      for (size_t x = 0; x < 32; ++x) {
        Rgba want = expected.at(x, y);
        uint8_t index = indices(x, y);
        if (want.a >= 160) {
          opaqueAtZero += index == 0;
          offColour += index != 0 && !nearRgb(picture.at(x, y), want, 40);
          outline += index != 0 && nearRgb(want, kBlack, 40);
        } else if (want.a < 96) {
          clearKept += index != 0;
        }
      }
    EXPECT_EQ(opaqueAtZero, 0u) << label << ": opaque pixels at index 0";
    EXPECT_EQ(clearKept, 0u) << label << ": transparent pixels kept";
    EXPECT_EQ(offColour, 0u) << label << ": kept pixels far from their own colour";
    EXPECT_GT(outline, 20u) << label << ": the black outline is kept, opaque";
  }
}

// A kept edge pixel is its own colour, not its colour darkened by the transparent
// black it was resized beside, whether the library resizes the whole frame or a
// reduced decode of it (the 512 x 512 disc).
TEST_F(Transparency, EdgesCarryNoFringeFromTheInvisibleBackground) {
  writeImage(path("disc.png"), 64, 64, [](size_t x, size_t y) { return softDisc(x, y, 1); });
  writeImage(path("big.png"), 512, 512, [](size_t x, size_t y) { return softDisc(x, y, 8); });
  RunResult r = run({"disc", "+disc.png", "+disc.png", "+big.png", "-r", "5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* chunk : {"f000.bmp", "f100.bmp", "f200.bmp"}) {
    Indices indices = readIndices(path(chunk));
    Picture picture = readPicture(path(chunk));
    size_t kept = 0, dark = 0;
    for (size_t y = 0; y < indices.height; ++y)
      for (size_t x = 0; x < indices.width; ++x) {
        if (indices(x, y) == 0) continue;
        ++kept;
        dark += picture.at(x, y).r < 235;
      }
    EXPECT_GT(kept, 300u) << chunk;
    EXPECT_EQ(dark, 0u) << chunk << ": kept pixels darkened at the edge";
  }
}

// An opaque first frame drawn on a flat background keeps the key rule: pixels of
// exactly its top-left colour are index 0, a colour one step away is not. A later
// frame with alpha gets its transparent parts as index 0 too.
TEST_F(Transparency, OpaqueFramesKeyOnTheFirstColour) {
  const Rgba key{12, 200, 34, 255}, nearKey{13, 200, 34, 255}, body{200, 60, 90, 255};
  auto opaque = [&](size_t x, size_t y) {
    if (y >= 32 && y < 56 && x >= 8 && x < 56) return body;
    if (y >= 16 && y < 32 && x >= 32) return nearKey;
    return key;
  };
  writeImage(path("a.png"), 64, 64, opaque);
  writeImage(path("b.png"), 64, 64, [&](size_t x, size_t y) {
    if (x < 32) return Rgba{255, 0, 0, 0};  // transparent red
    return y < 32 ? key : body;
  });
  RunResult r = run({"key", "+a.png", "+b.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tableEntry(path("f000.bmp"), 0), key);
  Indices first = readIndices(path("f000.bmp")), second = readIndices(path("f100.bmp"));
  size_t wrong = 0;
  for (size_t y = 0; y < 64; ++y)
    for (size_t x = 0; x < 64; ++x) {
      bool firstZero = opaque(x, y) == key;
      bool secondZero = x < 32 || y < 32;
      wrong += (first(x, y) == 0) != firstZero;
      wrong += (second(x, y) == 0) != secondZero;
    }
  EXPECT_EQ(wrong, 0u);
}

// With -o index 0 is seen, so partly transparent pixels are laid over the
// background colour and shown as that blend.
TEST_F(Transparency, OpaqueAvatarsFlattenOverTheBackground) {
  writeImage(path("half.png"), 64, 64, [](size_t x, size_t) {
    return x < 32 ? Rgba{0, 0, 0, 0} : Rgba{255, 255, 255, 128};
  });
  RunResult r = run({"flat", "+half.png", "-o"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tableEntry(path("f000.bmp"), 0), kBlack);
  Picture picture = readPicture(path("f000.bmp"));
  Indices indices = readIndices(path("f000.bmp"));
  EXPECT_EQ(indices(8, 8), 0);
  EXPECT_NE(indices(48, 8), 0);
  EXPECT_TRUE(nearRgb(picture.at(48, 8), Rgba{128, 128, 128, 255}, 2)) << picture.at(48, 8);
}

}  // namespace
