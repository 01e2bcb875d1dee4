// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/plane_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct Case {
  uint32_t width, height, blockAcross, blockDown, columns, rows;
  int depth;
};

// Sides that leave every remainder: block rows and columns not multiples of 4 or 8,
// odd tap counts down, upscaling, one block across, and the depths clips come in.
const Case kCases[] = {
    {1920, 1080, 3, 3, 256, 144, 8},  // 1080p luma to -r 8
    {960, 540, 3, 3, 256, 144, 8},    // its chroma, to 4:4:4
    {1000, 600, 4, 4, 100, 60, 8},   {1280, 720, 2, 4, 256, 72, 10},
    {640, 480, 16, 16, 13, 11, 12},  // blocks past 15 bits of sums
    {250, 150, 1, 1, 101, 37, 8},    // scaled, not reduced
    {37, 23, 1, 1, 90, 61, 16},      // scaled up
    {48, 30, 16, 3, 1, 7, 8},        // three blocks across, to one column
};

// A plane of `depth`-bit samples: waves, a hard edge and both ends of the range.
std::vector<uint8_t> testPlane(const Case& c, size_t* stride) {
  const size_t bytes = c.depth > 8 ? 2 : 1;
  *stride = (size_t(c.width) * bytes + 63) / 64 * 64;
  std::vector<uint8_t> plane(*stride * c.height);
  const unsigned most = (1u << c.depth) - 1;
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x) {
      double v = 0.5 + 0.45 * std::sin(x * 0.37 + y * 0.11) * std::cos(y * 0.23);
      if ((x / 9 + y / 7) % 5 == 0) v = (x + y) % 2 == 0 ? 0.0 : 1.0;
      const unsigned sample = unsigned(std::lround(v * most));
      uint8_t* at = plane.data() + y * *stride + x * bytes;
      if (bytes == 2) {
        const uint16_t deep = uint16_t(sample);
        std::memcpy(at, &deep, 2);
      } else {
        *at = uint8_t(sample);
      }
    }
  return plane;
}

unsigned sampleAt(const std::vector<uint8_t>& plane, size_t stride, int depth, uint32_t x,
                  uint32_t y) {
  if (depth <= 8) return plane[y * stride + x];
  uint16_t deep;
  std::memcpy(&deep, &plane[y * stride + 2 * x], 2);
  return deep;
}

// The plane scaled, with 8 samples of room past each row's last.
std::vector<uint16_t> scaled(const Case& c, const std::vector<uint8_t>& plane, size_t stride) {
  const PlaneScaler scaler =
      makePlaneScaler(c.width, c.height, c.blockAcross, c.blockDown, c.columns, c.rows, c.depth);
  const size_t outStride = size_t(c.columns) + 8;
  std::vector<uint16_t> out(outStride * c.rows);
  PlaneRoom room;
  scalePlane(scaler, plane.data(), ptrdiff_t(stride), reinterpret_cast<uint8_t*>(out.data()),
             outStride * 2, &room);
  return out;
}

}  // namespace

// The fixed-point passes give what the weights give in double precision, within a
// 16th of an 8-bit level, at every size and depth: their block sums, shifts, vector
// steps and remainders put each sample where its weights say.
TEST(PlaneScale, ScaledPlanesFollowTheirWeights) {
  for (const Case& c : kCases) {
    size_t stride = 0;
    const std::vector<uint8_t> plane = testPlane(c, &stride);
    const std::vector<uint16_t> got = scaled(c, plane, stride);
    // The block averages, 256 a level, then the weights down and across.
    const uint32_t across = c.width / c.blockAcross, down = c.height / c.blockDown;
    std::vector<double> blocks(size_t(across) * down);
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        blocks[(y / c.blockDown) * across + x / c.blockAcross] +=
            sampleAt(plane, stride, c.depth, x, y) * std::ldexp(1.0, 16 - c.depth) /
            (c.blockAcross * c.blockDown);
    const SideWeights wx = sideWeights(across, c.blockAcross, c.columns);
    const SideWeights wy = sideWeights(down, c.blockDown, c.rows);
    int most = 0;
    for (uint32_t y = 0; y < c.rows; ++y)
      for (uint32_t x = 0; x < c.columns; ++x) {
        double sum = 0;
        for (uint32_t i = 0; i < wy.count[y]; ++i)
          for (uint32_t j = 0; j < wx.count[x]; ++j)
            sum += wy.weights[y * wy.stride + i] * wx.weights[x * wx.stride + j] *
                   blocks[(wy.first[y] + i) * across + wx.first[x] + j];
        const int want = int(std::lround(std::clamp(sum, 0.0, 65535.0)));
        most = std::max(most, std::abs(int(got[y * (c.columns + 8) + x]) - want));
      }
    EXPECT_LE(most, 16) << c.width << "x" << c.height << " in blocks of " << c.blockAcross << "x"
                        << c.blockDown << " to " << c.columns << "x" << c.rows << ", " << c.depth
                        << " bits";
  }
}

// Each output sample's weights sum to one, centre on it, and reach no further than
// the widened Lanczos and the sharpening's one block to each side.
TEST(PlaneScale, WeightsSumToOneAroundTheirCentre) {
  static const struct {
    uint32_t in, block, out;
  } sides[] = {{640, 3, 256}, {320, 3, 256}, {250, 1, 101}, {37, 1, 90}, {3, 16, 1}, {1, 1, 4}};
  for (const auto& s : sides) {
    const SideWeights w = sideWeights(s.in, s.block, s.out);
    const double scale = std::max(1.0, double(s.in) / s.out);
    for (uint32_t x = 0; x < s.out; ++x) {
      double sum = 0, moment = 0;
      for (uint32_t t = 0; t < w.count[x]; ++t) {
        sum += w.weights[x * w.stride + t];
        moment += w.weights[x * w.stride + t] * (w.first[x] + t);
      }
      const double centre = (x + 0.5) * s.in / s.out - 0.5;
      EXPECT_NEAR(sum, 1.0, 1e-9) << s.in << " to " << s.out << " at " << x;
      ASSERT_GE(w.first[x] + w.count[x], 1u);
      EXPECT_LE(w.first[x] + w.count[x], s.in) << s.in << " to " << s.out << " at " << x;
      EXPECT_GE(double(w.first[x]), std::floor(centre - 3 * scale) - 1);
      EXPECT_LE(double(w.first[x] + w.count[x] - 1), std::ceil(centre + 3 * scale) + 1);
      // Away from the ends, where taps fold onto the edge, the weights balance on the centre.
      if (centre - 3 * scale - 1 > 0 && centre + 3 * scale + 1 < s.in - 1) {
        EXPECT_NEAR(moment, centre, 0.05) << s.in << " to " << s.out << " at " << x;
      }
    }
  }
}
