// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Four float channels, added and scaled as one (SSE on x86-64, NEON on arm64).
typedef float Float4 __attribute__((vector_size(16)));

// Values run from 0 to the library's quantum range, as its 16-bit pixels do.
constexpr float kQuantum = 65535.0f;
// The library nudges each filter centre by this much, which decides ties.
constexpr double kEpsilon = 1.0e-12;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

// Which samples of an axis make each output sample, and with what weights.
struct Taps {
  std::vector<uint32_t> start;  // per output sample
  std::vector<uint32_t> count;
  std::vector<float> weights;  // per output sample, `stride` of them
  size_t stride = 0;
};

Taps tapsFor(uint32_t in, uint32_t out, FrameFilter filter) {
  const double factor = double(out) / in;
  double scale = std::max(1.0 / factor + kEpsilon, 1.0);
  double support = scale * (filter == FrameFilter::kLanczos ? 3.0 : 0.0);
  if (support < 0.5) {  // too small even for the nearest sample: take that one
    support = 0.5;
    scale = 1.0;
  }
  const double reciprocal = 1.0 / scale;
  Taps taps;
  taps.stride = size_t(2.0 * support + 3.0);
  taps.start.resize(out);
  taps.count.resize(out);
  taps.weights.assign(size_t(out) * taps.stride, 0.0f);
  std::vector<double> weights(taps.stride);
  for (uint32_t x = 0; x < out; ++x) {
    const double centre = (x + 0.5) / factor + kEpsilon;
    const auto start = uint32_t(std::max(centre - support + 0.5, 0.0));
    const auto stop = uint32_t(std::min(centre + support + 0.5, double(in)));
    double density = 0.0;
    uint32_t n = 0;
    for (; start + n < stop && n < taps.stride; ++n) {
      const double at = std::fabs(reciprocal * (double(start + n) - centre + 0.5));
      double w = 1.0;  // the nearest sample's box
      if (filter == FrameFilter::kLanczos) w = at >= 3.0 ? 0.0 : sinc(at) * sinc(at / 3.0);
      weights[n] = w;
      density += w;
    }
    if (density != 0.0 && density != 1.0)
      for (uint32_t k = 0; k < n; ++k) weights[k] /= density;
    taps.start[x] = start;
    taps.count[x] = n;
    for (uint32_t k = 0; k < n; ++k) taps.weights[x * taps.stride + k] = float(weights[k]);
  }
  return taps;
}

// Four floats that a vector of them leaves unset: every one is written before it is read.
struct Pixel {
  Float4 v;
  Pixel() {}  // NOLINT: no clearing
  Pixel(Float4 value) : v(value) {}  // NOLINT: implicit on purpose
  operator Float4() const { return v; }
};

// `count` pixels of `image` from sample `in` on, as floats into `out`.
template <typename Sample>
void toFloat(const OwnImage& image, const Sample* in, float unit, size_t count, Pixel* out) {
  const unsigned channels = image.channels;
  const bool alpha = hasAlphaChannel(image);
  for (size_t p = 0; p < count; ++p, in += channels) {
    Float4 v;
    if (channels <= 2) {
      const float gray = float(in[0]) * unit;
      v = Float4{gray, gray, gray, kQuantum};
    } else {
      v = Float4{float(in[0]) * unit, float(in[1]) * unit, float(in[2]) * unit, kQuantum};
    }
    if (alpha) {
      const float a = float(in[channels - 1]) * unit;
      v *= a / kQuantum;
      v[3] = a;
    }
    out[p].v = v;
  }
}

// Rows first to first + count - 1 of the picture as floats, into `out`.
void rowsToFloat(const OwnImage& image, uint32_t first, uint32_t count, Pixel* out) {
  const size_t start = size_t(first) * image.width * image.channels;
  const size_t pixels = size_t(count) * image.width;
  if (image.deep) {
    std::vector<uint16_t> samples(pixels * image.channels);  // aligned
    std::memcpy(samples.data(), image.samples.data() + start * 2, samples.size() * 2);
    toFloat(image, samples.data(), 1.0f, pixels, out);
  } else {
    toFloat(image, image.samples.data() + start, 257.0f, pixels, out);
  }
}

// One row filtered across into `columns` pixels.
void filterAcross(const Pixel* row, const Taps& taps, uint32_t columns, Pixel* into) {
  for (uint32_t x = 0; x < columns; ++x) {
    const Pixel* from = row + taps.start[x];
    const float* w = &taps.weights[x * taps.stride];
    Float4 sum = {0, 0, 0, 0};
    for (uint32_t k = 0; k < taps.count[x]; ++k) sum += from[k].v * w[k];
    into[x].v = sum;
  }
}

// The library's rounding of a value in range to 8 bits.
inline uint8_t toByte(float v) {
  if (v <= 0.0f) return 0;
  const float scaled = v / 257.0f;
  return scaled >= 255.0f ? 255 : uint8_t(scaled + 0.5f);
}

// The result, 8-bit RGBA, written a row at a time as each row's sums are done.
// Sums are kept as they come, beyond the range too: the library's float pixels are
// not clamped between the passes, only when they are read out.
struct RgbaRows {
  uint8_t* rgba;
  uint32_t columns;
  bool alpha;

  void put(uint32_t y, const Pixel* row) const {
    uint8_t* out = rgba + size_t(y) * columns * 4;
    for (uint32_t x = 0; x < columns; ++x) {
      const Float4 v = row[x].v;
      Float4 colour = v;
      if (alpha) {
        // Colours weighed by alpha come back divided by the alpha they sum to.
        const float gamma = v[3] / kQuantum;
        colour = std::fabs(gamma) >= float(kEpsilon) ? v / gamma : Float4{0, 0, 0, 0};
        colour[3] = v[3];
      }
      for (int c = 0; c < 4; ++c) *out++ = toByte(colour[c]);
    }
  }
};

// The same size: each row converted and read out.
void convertRows(const OwnImage& source, const RgbaRows& out) {
  std::vector<Pixel> line(source.width);
  for (uint32_t y = 0; y < source.height; ++y) {
    rowsToFloat(source, y, 1, line.data());
    out.put(y, line.data());
  }
}

// Across only.
void filterColumns(const OwnImage& source, FrameFilter filter, const RgbaRows& out) {
  const Taps taps = tapsFor(source.width, out.columns, filter);
  std::vector<Pixel> converted(source.width), line(out.columns);
  for (uint32_t y = 0; y < source.height; ++y) {
    rowsToFloat(source, y, 1, converted.data());
    filterAcross(converted.data(), taps, out.columns, line.data());
    out.put(y, line.data());
  }
}

// Across then down straight from the source, holding only the rows across that the
// rows down still need, in a ring: each is filtered once, when first needed, and
// each output row sums them top first, as the two whole passes would.
void filterAcrossThenDown(const OwnImage& source, uint32_t rows, FrameFilter filter,
                          const RgbaRows& out) {
  const uint32_t columns = out.columns;
  const Taps across = tapsFor(source.width, columns, filter);
  const Taps down = tapsFor(source.height, rows, filter);
  const size_t ring = std::max<size_t>(down.stride, 1);
  std::vector<Pixel> kept(ring * columns), converted(source.width), line(columns);
  uint32_t made = 0;  // rows across filtered so far, top first
  for (uint32_t y = 0; y < rows; ++y) {
    const uint32_t first = down.start[y], count = down.count[y];
    made = std::max(made, first);  // rows above the window are needed no more
    for (; made < first + count; ++made) {
      rowsToFloat(source, made, 1, converted.data());
      filterAcross(converted.data(), across, columns, &kept[(made % ring) * columns]);
    }
    for (uint32_t x = 0; x < columns; ++x) line[x].v = Float4{0, 0, 0, 0};
    for (uint32_t k = 0; k < count; ++k) {
      const float w = down.weights[y * down.stride + k];
      const Pixel* from = &kept[((first + k) % ring) * columns];
      for (uint32_t x = 0; x < columns; ++x) line[x].v += from[x].v * w;
    }
    out.put(y, line.data());
  }
}

// Down then across straight from the source, holding only the converted source
// rows that the rows down still need, in a ring: each is converted once, when
// first needed. Each row down sums them top first and is then filtered across.
void filterDownThenAcross(const OwnImage& source, uint32_t rows, FrameFilter filter,
                          const RgbaRows& out) {
  const uint32_t width = source.width, columns = out.columns;
  const Taps down = tapsFor(source.height, rows, filter);
  const bool across = columns != width;
  const Taps acrossTaps = across ? tapsFor(width, columns, filter) : Taps();
  const size_t ring = std::max<size_t>(down.stride, 1);
  std::vector<Pixel> kept(ring * width), sum(width), line(across ? columns : 0);
  uint32_t made = 0;  // source rows converted so far, top first
  for (uint32_t y = 0; y < rows; ++y) {
    const uint32_t first = down.start[y], count = down.count[y];
    made = std::max(made, first);  // rows above the window are needed no more
    for (; made < first + count; ++made) rowsToFloat(source, made, 1, &kept[(made % ring) * width]);
    for (uint32_t x = 0; x < width; ++x) sum[x].v = Float4{0, 0, 0, 0};
    for (uint32_t k = 0; k < count; ++k) {
      const float w = down.weights[y * down.stride + k];
      const Pixel* from = &kept[((first + k) % ring) * width];
      for (uint32_t x = 0; x < width; ++x) sum[x].v += from[x].v * w;
    }
    if (across) filterAcross(sum.data(), acrossTaps, columns, line.data());
    out.put(y, across ? line.data() : sum.data());
  }
}

}  // namespace

std::vector<uint8_t> resizeToRgba(const OwnImage& image, uint32_t columns, uint32_t rows,
                                  FrameFilter filter) {
  std::vector<uint8_t> rgba(size_t(columns) * rows * 4);
  const RgbaRows out{rgba.data(), columns, hasAlphaChannel(image)};
  // The library filters first across when that side shrinks less, else first down.
  const double xFactor = double(columns) / image.width, yFactor = double(rows) / image.height;
  const bool across = columns != image.width, down = rows != image.height;
  if (across && down && xFactor > yFactor)
    filterAcrossThenDown(image, rows, filter, out);
  else if (across && !down)
    filterColumns(image, filter, out);
  else if (down)
    filterDownThenAcross(image, rows, filter, out);
  else
    convertRows(image, out);
  return rgba;
}

uint64_t resizeBytes(uint32_t width, uint32_t height, uint32_t columns, uint32_t rows) {
  const uint64_t pixel = sizeof(Float4);
  // Rows down take up to 2 x 3 x the reduction + 3 taps, whichever filter.
  const uint64_t taps = 6 * std::max<uint64_t>(1, (height + rows - 1) / std::max(rows, 1u)) + 3;
  const uint64_t ring = taps * std::max(width, columns);
  // The ring of rows of the first pass, a source row and a row of the result as
  // floats, and the result.
  return pixel * (ring + uint64_t(width) + uint64_t(columns)) + 4 * uint64_t(columns) * rows;
}
