// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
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
      {640, 421, 256, 168, 1, false},  // gray
      {640, 421, 256, 168, 4, false},
      {640, 360, 256, 144, 4, true},   // a reduced PNG decode: 16-bit
      {720, 405, 256, 144, 3, false},  // a 1080p JPEG at 3/8
      {300, 500, 64, 256, 4, false},   // down first, then across
      {100, 60, 100, 30, 3, false},    // one side only
      {90, 60, 37, 60, 3, false},      // the other side only, to an odd width
      {101, 67, 37, 23, 3, false},     // odd sides everywhere
      {40, 30, 128, 96, 3, false},     // enlarged, opaque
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

// The picture's 8-bit samples as 16-bit ones of the same value (times 257).
OwnImage deepened(const OwnImage& image) {
  OwnImage deep = image;
  deep.deep = true;
  deep.samples.resize(image.samples.size() * 2);
  for (size_t i = 0; i < image.samples.size(); ++i) {
    const uint16_t s = uint16_t(image.samples[i] * 257);
    std::memcpy(&deep.samples[i * 2], &s, 2);
  }
  return deep;
}

TEST(Resample, EightBitPicturesComeOutAsTheirSixteenBitCopies) {
  // Opaque 8-bit pictures are summed in whole numbers, 16-bit ones in floats: the
  // two must differ by a level at most, and only where a sum lies near a half.
  static const struct {
    uint32_t width, height, columns, rows;
    unsigned channels;
  } cases[] = {
      {640, 421, 256, 168, 3}, {640, 421, 256, 168, 1}, {500, 375, 256, 192, 3},
      {300, 500, 64, 256, 3},  {100, 60, 100, 30, 3},   {90, 60, 37, 60, 1},
      {40, 30, 128, 96, 3},    {7, 5, 3, 2, 3},         {1200, 900, 75, 56, 3},
      {64, 48, 64, 48, 3},     {64, 48, 64, 48, 1},  // the same size: copied as they are
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                              std::to_string(c.columns) + "x" + std::to_string(c.rows) + ", " +
                              std::to_string(c.channels) + " channels";
    const OwnImage image = testPicture(c.width, c.height, c.channels, false);
    const std::vector<uint8_t> got = resizeToRgba(image, c.columns, c.rows, FrameFilter::kLanczos);
    const std::vector<uint8_t> want =
        resizeToRgba(deepened(image), c.columns, c.rows, FrameFilter::kLanczos);
    ASSERT_EQ(got.size(), want.size()) << label;
    int worst = 0;
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(got[i] - want[i]));
      differ += got[i] != want[i];
    }
    EXPECT_LE(worst, 1) << label;
    EXPECT_LE(differ, got.size() / 50) << label;  // rounding, not a bias
  }
}

TEST(Resample, EvenAreasAndTheWholeRangeStayExact) {
  // Black, white and one colour in broad bands: far from an edge every weighed sum
  // is the colour itself, in whole numbers and in floats alike.
  for (const bool deep : {false, true}) {
    OwnImage image = testPicture(200, 120, 3, false);
    for (uint32_t y = 0; y < 120; ++y)
      for (uint32_t x = 0; x < 200; ++x) {
        static const uint8_t kBands[3][3] = {{0, 0, 0}, {255, 255, 255}, {200, 30, 90}};
        std::memcpy(&image.samples[(size_t(y) * 200 + x) * 3], kBands[x / 67], 3);
      }
    if (deep) image = deepened(image);
    const std::vector<uint8_t> got = resizeToRgba(image, 90, 50, FrameFilter::kLanczos);
    static const struct {
      uint32_t x;
      uint8_t rgb[3];
    } inside[] = {{10, {0, 0, 0}}, {45, {255, 255, 255}}, {80, {200, 30, 90}}};
    for (const auto& band : inside)
      for (uint32_t y = 0; y < 50; ++y) {
        const uint8_t* p = &got[(size_t(y) * 90 + band.x) * 4];
        EXPECT_EQ(std::vector<uint8_t>(p, p + 4),
                  std::vector<uint8_t>({band.rgb[0], band.rgb[1], band.rgb[2], 255}))
            << (deep ? "16-bit" : "8-bit") << " column " << band.x << " row " << y;
      }
  }
}

TEST(Resample, ThreadsResizingManySizesAtOnceGetWhatEachGetsAlone) {
  // More sizes than the weights kept for reuse, each with both filters, on threads
  // at once: weights worked out or dropped by one thread must never change
  // another's result.
  struct Job {
    OwnImage image;
    uint32_t columns, rows;
    FrameFilter filter;
    std::vector<uint8_t> alone;
  };
  std::vector<Job> jobs;
  for (uint32_t i = 0; i < 24; ++i) {
    const uint32_t size = i / 2;
    Job job{testPicture(120 + 13 * size, 80 + 7 * size, size % 2 ? 3 : 4, false), 40 + 3 * size,
            30 + 2 * size, i % 2 ? FrameFilter::kPoint : FrameFilter::kLanczos, {}};
    job.alone = resizeToRgba(job.image, job.columns, job.rows, job.filter);
    jobs.push_back(std::move(job));
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&jobs, &wrong, t] {
      for (unsigned round = 0; round < 4; ++round)
        for (size_t j = 0; j < jobs.size(); ++j) {
          const Job& job = jobs[(j + t * 5 + round) % jobs.size()];
          wrong[t] += resizeToRgba(job.image, job.columns, job.rows, job.filter) != job.alone;
        }
    });
  for (std::thread& thread : threads) thread.join();
  for (unsigned t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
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
