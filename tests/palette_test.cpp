// The shared palette, nearest-colour mapping and the BMP3 writer, as functions.
#include "palette.h"

#include <gtest/gtest.h>

#include <random>

#include "bmp3.h"
#include "test_support.h"

namespace {

// RGBA pixels in which the key colour `bg` is index 0.
std::vector<uint8_t> rgbaOf(const std::vector<Rgb>& colours, Rgb bg) {
  std::vector<uint8_t> out;
  for (const Rgb& c : colours) out.insert(out.end(), {c.r, c.g, c.b, uint8_t(c == bg ? 0 : 255)});
  return out;
}

Palette paletteOf(const std::vector<std::vector<uint8_t>>& frames, Rgb bg) {
  ColourHistogram histogram;
  for (const auto& frame : frames) addToHistogram(histogram, frame.data(), frame.size() / 4);
  return buildPalette(histogram, bg);
}

TEST(Palette, FewColoursAreTakenExactlyAfterTheBackground) {
  const Rgb bg{10, 20, 30};
  std::vector<Rgb> colours = {bg, {1, 2, 3}, bg, {200, 100, 0}, {1, 2, 3}, {7, 7, 7}};
  Palette p = paletteOf({rgbaOf(colours, bg)}, bg);
  ASSERT_EQ(p.count, 4);
  EXPECT_EQ(p.colours[0], bg);
  EXPECT_EQ(p.colours[1], (Rgb{1, 2, 3}));
  EXPECT_EQ(p.colours[2], (Rgb{200, 100, 0}));
  EXPECT_EQ(p.colours[3], (Rgb{7, 7, 7}));
  EXPECT_EQ(p.colours[4], (Rgb{0, 0, 0}));  // unused entries stay black

  ColourMap map = makeColourMap(p);
  std::vector<uint8_t> rgb = rgbaOf(colours, bg), indices(colours.size());
  mapToPalette(map, rgb.data(), colours.size(), indices.data());
  EXPECT_EQ(indices, (std::vector<uint8_t>{0, 1, 0, 2, 1, 3}));
}

// Only the background itself is index 0: a colour one step from it goes elsewhere.
TEST(Palette, NearBackgroundColoursAreNotIndexZero) {
  const Rgb bg{100, 100, 100};
  Palette p = paletteOf({rgbaOf({bg, {0, 0, 0}, {255, 255, 255}}, bg)}, bg);
  ColourMap map = makeColourMap(p);
  std::vector<uint8_t> rgb = rgbaOf({{101, 100, 100}, {100, 100, 100}, {150, 150, 150}}, bg);
  std::vector<uint8_t> indices(3);
  mapToPalette(map, rgb.data(), 3, indices.data());
  EXPECT_EQ(indices, (std::vector<uint8_t>{1, 0, 2}));
}

TEST(Palette, ManyColoursAreReducedToOneFullTable) {
  ensureMagick();
  const Rgb bg{0, 0, 0};
  std::vector<std::vector<uint8_t>> frames(3);
  std::mt19937 random(7);
  for (auto& frame : frames)
    for (int i = 0; i < 64 * 64; ++i)
      frame.insert(frame.end(), {uint8_t(random()), uint8_t(random()), uint8_t(random()), 255});
  Palette p = paletteOf(frames, bg);
  EXPECT_EQ(p.colours[0], bg);
  EXPECT_GT(p.count, 128);
  EXPECT_LE(p.count, 256);

  // Every pixel maps to its true nearest entry among 1..count-1.
  ColourMap map = makeColourMap(p);
  std::vector<uint8_t> indices(64 * 64);
  mapToPalette(map, frames[1].data(), indices.size(), indices.data());
  for (size_t i = 0; i < indices.size(); i += 97) {
    const uint8_t* px = &frames[1][i * 4];
    auto dist = [&](const Rgb& c) {
      return (c.r - px[0]) * (c.r - px[0]) + (c.g - px[1]) * (c.g - px[1]) +
             (c.b - px[2]) * (c.b - px[2]);
    };
    int best = 1;
    for (int e = 2; e < p.count; ++e)
      if (dist(p.colours[e]) < dist(p.colours[best])) best = e;
    ASSERT_GE(indices[i], 1);
    EXPECT_EQ(dist(p.colours[indices[i]]), dist(p.colours[best])) << "pixel " << i;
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
