// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/magick.h"
#include "readers/frame_reader.h"
#include "readers/jpeg_decoder.h"
#include "test_support.h"

namespace {

// A picture with smooth gradients, hard edges and, with alpha, a ramp of alpha
// from clear to opaque and a fully clear band: everything the weights meet.
OwnImage testPicture(uint32_t width, uint32_t height, unsigned channels, bool deep) {
  OwnImage image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.deep = deep;
  const unsigned range = deep ? 65535 : 255;
  std::vector<unsigned> values(size_t(width) * height * channels);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      unsigned* v = &values[(size_t(y) * width + x) * channels];
      const double fx = double(x) / width, fy = double(y) / height;
      const bool edge = ((x / 7) + (y / 5)) % 3 == 0;
      double rgb[3] = {edge ? 1.0 : fx, 0.5 + 0.5 * std::sin(fx * 17 + fy * 5), edge ? 0.0 : fy};
      unsigned colours = channels >= 3 ? 3 : 1;
      for (unsigned c = 0; c < colours; ++c) v[c] = unsigned(std::lround(rgb[c] * range));
      if (channels % 2 == 0) {
        double a = x < width / 4 ? 0.0 : std::min(1.0, fy * 1.5 + (edge ? 0.3 : 0.0));
        v[channels - 1] = unsigned(std::lround(a * range));
      }
    }
  image.samples.resize(values.size() * (deep ? 2 : 1));
  for (size_t i = 0; i < values.size(); ++i) {
    if (deep) {
      const uint16_t s = uint16_t(values[i]);
      std::memcpy(&image.samples[i * 2], &s, 2);
    } else {
      image.samples[i] = uint8_t(values[i]);
    }
  }
  return image;
}

// The library's resize of the same picture, as 8-bit RGBA.
std::vector<uint8_t> libraryResize(const OwnImage& image, uint32_t columns, uint32_t rows) {
  static const char* const kMaps[] = {"", "I", "IA", "RGB", "RGBA"};
  WandPtr wand = newBlackImage(image.width, image.height);
  EXPECT_NE(wand, nullptr);
  MagickSetImageDepth(wand.get(), image.deep ? 16 : 8);
  EXPECT_EQ(MagickImportImagePixels(wand.get(), 0, 0, image.width, image.height,
                                    kMaps[image.channels], image.deep ? ShortPixel : CharPixel,
                                    image.samples.data()),
            MagickTrue);
  if (image.channels <= 2) MagickSetImageColorspace(wand.get(), GRAYColorspace);
  MagickTransformImageColorspace(wand.get(), sRGBColorspace);
  if (image.width != columns || image.height != rows) resizeImage(wand.get(), columns, rows);
  std::vector<uint8_t> rgba(size_t(columns) * rows * 4);
  MagickExportImagePixels(wand.get(), 0, 0, columns, rows, "RGBA", CharPixel, rgba.data());
  return rgba;
}

}  // namespace

TEST(Resample, AgreesWithTheLibrarysLanczosResize) {
  ensureMagick();
  static const struct {
    uint32_t width, height, columns, rows;
    unsigned channels;
    bool deep;
  } cases[] = {
      {640, 421, 256, 168, 3, false},  // the screen-recording shape, across first
      {640, 421, 256, 168, 4, false},
      {640, 360, 256, 144, 4, true},   // a reduced PNG decode: 16-bit
      {720, 405, 256, 144, 3, false},  // a 1080p JPEG at 3/8
      {300, 500, 64, 256, 4, false},   // down first, then across
      {100, 60, 100, 30, 3, false},    // one side only
      {40, 30, 128, 96, 4, false},     // enlarged
      {50, 70, 25, 35, 2, false},      // gray and alpha
      {64, 64, 64, 64, 4, true},       // same size: a conversion
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                              std::to_string(c.columns) + "x" + std::to_string(c.rows) + ", " +
                              std::to_string(c.channels) + " channels" + (c.deep ? ", 16-bit" : "");
    const OwnImage image = testPicture(c.width, c.height, c.channels, c.deep);
    const std::vector<uint8_t> want = libraryResize(image, c.columns, c.rows);
    const std::vector<uint8_t> got = resizeToRgba(image, c.columns, c.rows, FrameFilter::kLanczos);
    ASSERT_EQ(got.size(), want.size()) << label;
    int worstColour = 0, worstAlpha = 0;
    for (size_t p = 0; p < got.size(); p += 4) {
      worstAlpha = std::max(worstAlpha, std::abs(got[p + 3] - want[p + 3]));
      if (want[p + 3] < 8) continue;  // colours nearly clear are not seen
      for (int k = 0; k < 3; ++k) worstColour = std::max(worstColour, std::abs(got[p + k] - want[p + k]));
    }
    EXPECT_LE(worstColour, 2) << label;
    EXPECT_LE(worstAlpha, 1) << label;
  }
}

TEST(Resample, PointTakesTheNearestSample) {
  OwnImage image = testPicture(8, 4, 3, false);
  const std::vector<uint8_t> got = resizeToRgba(image, 16, 2, FrameFilter::kPoint);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 16; ++x)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(got[(y * 16 + x) * 4 + k], image.samples[((y * 2 + 1) * 8 + x / 2) * 3 + k])
            << x << "," << y;
}

class JpegDecode : public ToolTest {};

TEST_F(JpegDecode, MatchesTheLibrarysReaderAtEachScale) {
  const std::string file = path("photo.jpg");
  writeImage(file, 1000, 700,
             [](size_t x, size_t y) {
               return Rgba{uint8_t(x % 256), uint8_t((x * y) % 251), uint8_t(y % 256), 255};
             },
             "JPEG");
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(readFrameBytes(file, &bytes));
  FrameProbe probe;
  std::string why;
  ASSERT_TRUE(probeFrame(bytes, file, &probe, &why)) << why;
  // Hints that leave the full size, 1/2, 3/8 and 1/8, and one narrower than the picture
  // but taller, which leaves it at full size rather than twice it.
  static const struct {
    uint32_t leastWidth, leastHeight, columns, rows;
  } cases[] = {{0, 0, 1000, 700}, {500, 350, 500, 350}, {300, 200, 375, 263},
               {100, 80, 125, 88}, {600, 900, 1000, 700}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.leastWidth) + "x" + std::to_string(c.leastHeight);
    uint32_t columns = 0, rows = 0;
    jpegDecodedSides(1000, 700, c.leastWidth, c.leastHeight, &columns, &rows);
    EXPECT_EQ(columns, c.columns) << label;
    EXPECT_EQ(rows, c.rows) << label;
    OwnImage own;
    ASSERT_TRUE(decodeJpegOwn(bytes, c.leastWidth, c.leastHeight, &own)) << label;
    FrameFile library = decodeProbed(bytes, probe, c.leastWidth, c.leastHeight);
    ASSERT_NE(library.wand, nullptr) << label;
    ASSERT_EQ(own.width, MagickGetImageWidth(library.wand.get())) << label;
    ASSERT_EQ(own.height, MagickGetImageHeight(library.wand.get())) << label;
    std::vector<unsigned char> want(own.samples.size());
    MagickExportImagePixels(library.wand.get(), 0, 0, own.width, own.height, "RGB", CharPixel,
                            want.data());
    EXPECT_EQ(own.samples, want) << label;
  }
}
