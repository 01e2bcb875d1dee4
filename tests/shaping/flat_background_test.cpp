// SPDX-License-Identifier: GPL-3.0-or-later
// Which first frames have a flat background of their top-left colour.
#include "shaping/flat_background.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr Rgb kMagenta{255, 0, 255};

struct Frame {
  uint32_t width, height;
  std::vector<uint8_t> rgba;
};

// A frame whose pixel (x, y) is colour(x, y); alpha 255 unless `clear` says so.
Frame frameOf(uint32_t width, uint32_t height, const std::function<Rgb(uint32_t, uint32_t)>& colour,
              const std::function<bool(uint32_t, uint32_t)>& clear = nullptr) {
  Frame f{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = colour(x, y);
      uint8_t* p = &f.rgba[(size_t(y) * width + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = clear && clear(x, y) ? 0 : 255;
    }
  return f;
}

// Photo-like content: every pixel its own shade, none of them magenta.
Rgb noise(uint32_t x, uint32_t y) {
  uint32_t h = (x * 73856093u) ^ (y * 19349663u);
  h ^= h >> 13, h *= 0x5bd1e995u, h ^= h >> 15;
  return Rgb{uint8_t(h), uint8_t(40 + (h >> 8) % 150), uint8_t(h >> 16)};
}

// A shaded blob with legs on magenta: an outline, shades, and a magenta eye.
Rgb sprite(uint32_t x, uint32_t y, uint32_t cx, uint32_t cy) {
  const double dx = double(x) - cx, dy = double(y) - cy;
  const bool body = dx * dx / 196 + dy * dy / 100 < 1;
  const bool leg = dy >= 8 && dy < 16 && (std::abs(dx + 6) < 2 || std::abs(dx - 6) < 2);
  const bool hole = std::abs(dx - 4) < 2 && std::abs(dy + 2) < 2;  // an eye, enclosed
  if ((!body && !leg) || hole) return kMagenta;
  if (body && dx * dx / 196 + dy * dy / 100 > 0.8) return Rgb{20, 10, 5};
  return Rgb{uint8_t(120 + x), uint8_t(80 + y), 40};
}

bool flat(const Frame& f) {
  return hasFlatBackground(f.rgba.data(), f.width, f.height, Rgb{f.rgba[0], f.rgba[1], f.rgba[2]});
}

TEST(FlatBackground, SpritesOnAFlatColourAndPicturesWithout) {
  const auto spriteOn = [](uint32_t x, uint32_t y) { return sprite(x, y, 32, 30); };
  const auto tightSprite = [](uint32_t x, uint32_t y) { return sprite(x, y, 14, 9); };
  // A gradient whose top-left corner is one colour over 6 x 6 pixels.
  const auto gradient = [](uint32_t x, uint32_t y) {
    if (x < 6 && y < 6) return Rgb{10, 20, 30};
    return Rgb{uint8_t(x), uint8_t(y), uint8_t(128 + (x + y) / 4)};
  };
  // A photograph in a frame of the top-left colour, one pixel wide.
  const auto thinBorder = [](uint32_t x, uint32_t y) {
    return x == 0 || y == 0 || x == 127 || y == 127 ? kMagenta : noise(x, y);
  };
  // A photograph inside a wide mount of one colour.
  const auto wideBorder = [](uint32_t x, uint32_t y) {
    return x < 24 || y < 24 || x >= 104 || y >= 104 ? kMagenta : noise(x, y);
  };
  // A terminal window of one background colour with a line of text, in a frame
  // of another colour on the right and at the bottom wider than the window's
  // own edge there.
  const auto terminal = [](uint32_t x, uint32_t y) {
    if (x >= 160 || y >= 100) return Rgb{0, 0, 0};
    if (y >= 4 && y < 12 && x < 150 && (x * 7 + y) % 5 < 2) return Rgb{200, 200, 200};
    return Rgb{29, 31, 33};
  };
  const struct {
    const char* what;
    Frame frame;
    bool flat;
  } cases[] = {
      {"a sprite on magenta, 64 x 64", frameOf(64, 64, spriteOn), true},
      {"a sprite on magenta cut tight", frameOf(29, 20, tightSprite), true},
      {"photo-like noise", frameOf(128, 96, noise), false},
      {"a gradient with a stray corner of the top-left colour", frameOf(256, 256, gradient), false},
      {"one colour all over", frameOf(32, 32, [](uint32_t, uint32_t) { return kMagenta; }), true},
      {"a thin frame border of the top-left colour", frameOf(128, 128, thinBorder), false},
      {"a wide mount of the top-left colour", frameOf(128, 128, wideBorder), true},
      {"a terminal window in a frame of another colour", frameOf(256, 168, terminal), false},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(c.frame), c.flat) << c.what;
}

// Bars (alpha 0) in the key colour are outside the picture: they neither make a
// photograph's background nor keep a sprite's background from reaching the edge.
TEST(FlatBackground, BarsAreOutsideThePicture) {
  auto barred = [](uint32_t, uint32_t y) { return y < 20 || y >= 108; };
  const Frame photo = frameOf(
      128, 128, [&](uint32_t x, uint32_t y) { return barred(x, y) ? kMagenta : noise(x, y); },
      barred);
  EXPECT_FALSE(hasFlatBackground(photo.rgba.data(), 128, 128, kMagenta))
      << "a letterboxed photograph";
  const FlatBackground measured = measureFlatBackground(photo.rgba.data(), 128, 128, kMagenta);
  EXPECT_EQ(measured.opaque, 128u * 88);
  EXPECT_EQ(measured.edge, 2u * 128 + 2u * 86);
  EXPECT_EQ(measured.region, 0u);

  // The sprite's background meets the bars, not the frame's border, above and below.
  const Frame sheet = frameOf(
      128, 128,
      [&](uint32_t x, uint32_t y) { return barred(x, y) ? kMagenta : sprite(x, y, 64, 60); },
      barred);
  EXPECT_TRUE(hasFlatBackground(sheet.rgba.data(), 128, 128, kMagenta)) << "a letterboxed sprite";
  // The magenta eye is key colour but not joined to the edge.
  const FlatBackground parts = measureFlatBackground(sheet.rgba.data(), 128, 128, kMagenta);
  size_t magenta = 0;
  for (size_t i = 0; i < sheet.rgba.size(); i += 4)
    magenta += sheet.rgba[i + 3] != 0 && sheet.rgba[i] == 255 && sheet.rgba[i + 1] == 0;
  EXPECT_LT(parts.region, magenta);
  EXPECT_GT(parts.region, magenta * 9 / 10);
}

}  // namespace
