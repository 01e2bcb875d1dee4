// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "shaping/fixed_weights.h"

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
  // The same weights in fixed point, for 8-bit pictures: whole numbers summing to
  // 1 << kWeightBits, in pairs of neighbours, each pair four times over (one for each
  // channel of a pixel), `pairStride` pairs an output sample; a pair past `count`
  // has the weight 0.
  std::vector<int16_t> pairs;
  size_t pairStride = 0;
};

// Weights of one output sample in fixed point, summing to exactly 1 << kWeightBits,
// laid out by pairs of neighbours, each pair four times over.
void fixPairs(const double* weights, uint32_t n, int16_t* pairs) {
  std::vector<int16_t> fixed(n);
  fixWeights(weights, n, double(1 << kWeightBits), 1L << kWeightBits, fixed.data());
  for (uint32_t k = 0; k < n; ++k) {
    int16_t* pair = pairs + (k / 2) * 8;
    for (int c = 0; c < 4; ++c) pair[2 * c + k % 2] = fixed[k];
  }
}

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
  taps.pairStride = (taps.stride + 1) / 2;
  taps.pairs.assign(size_t(out) * taps.pairStride * 8, 0);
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
    fixPairs(weights.data(), n, &taps.pairs[x * taps.pairStride * 8]);
  }
  return taps;
}

// The taps of an axis, from the few worked out lately for every thread: the frames
// of a run mostly have one size, so their weights are worked out once, not once a
// frame. Held by shared pointer, so one dropped from the list stays whole for its users.
std::shared_ptr<const Taps> sharedTaps(uint32_t in, uint32_t out, FrameFilter filter) {
  struct Entry {
    uint32_t in, out;
    FrameFilter filter;
    std::shared_ptr<const Taps> taps;
  };
  // Two axes a size, for a few sizes at once (a run's frames and its first frame).
  constexpr size_t kEntries = 8;
  static std::mutex lock;
  static std::vector<Entry> entries;
  const auto found = [&]() -> std::shared_ptr<const Taps> {
    for (const Entry& e : entries)
      if (e.in == in && e.out == out && e.filter == filter) return e.taps;
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> hold(lock);
    if (auto taps = found()) return taps;
  }
  // Worked out unlocked, so that other sizes need not wait; two threads that both
  // miss work out the same taps, and the later one takes the first one's.
  auto taps = std::make_shared<const Taps>(tapsFor(in, out, filter));
  std::lock_guard<std::mutex> hold(lock);
  if (auto first = found()) return first;
  if (entries.size() == kEntries) entries.erase(entries.begin());  // the oldest
  entries.push_back(Entry{in, out, filter, taps});
  return taps;
}

// Four floats that a vector of them leaves unset: every one is written before it is read.
struct Pixel {
  Float4 v;
  Pixel() {}  // NOLINT: no clearing
  Pixel(Float4 value) : v(value) {}  // NOLINT: implicit on purpose
  operator Float4() const { return v; }
};

// `count` pixels of `channels` 16-bit samples each from `in` on, as floats into `out`.
// The channel count is a constant here, so the loop has no branch a pixel.
template <unsigned channels>
void deepToFloat(const uint16_t* in, size_t count, Pixel* out) {
  constexpr bool alpha = channels % 2 == 0;
  for (size_t p = 0; p < count; ++p, in += channels) {
    Float4 v;
    if (channels <= 2) {
      const float gray = float(in[0]);
      v = Float4{gray, gray, gray, kQuantum};
    } else {
      v = Float4{float(in[0]), float(in[1]), float(in[2]), kQuantum};
    }
    if (alpha) {
      const float a = float(in[channels - 1]);
      v *= a / kQuantum;
      v[3] = a;
    }
    out[p].v = v;
  }
}

// What each 8-bit sample makes: 257 times its value (its 16-bit value) in its
// channel's lane and 0 in the others, so that a pixel is a few loads added
// together, exactly: every value is a whole number well within a float's precision.
struct ByteLanes {
  Float4 red[256], green[256], blue[256], gray[256];  // lane 3 of blue and gray: opaque
  Float4 blueBare[256], grayBare[256];                // lane 3: 0
  Float4 alphaLane[256];                              // the alpha in lane 3 alone
  float weigh[256];                                   // what colours are weighed by
};

const ByteLanes& byteLanes() {
  static const ByteLanes lanes = [] {
    ByteLanes l;
    for (unsigned i = 0; i < 256; ++i) {
      const float v = float(i) * 257.0f;
      l.red[i] = Float4{v, 0, 0, 0};
      l.green[i] = Float4{0, v, 0, 0};
      l.blue[i] = Float4{0, 0, v, kQuantum};
      l.gray[i] = Float4{v, v, v, kQuantum};
      l.blueBare[i] = Float4{0, 0, v, 0};
      l.grayBare[i] = Float4{v, v, v, 0};
      l.alphaLane[i] = Float4{0, 0, 0, v};
      l.weigh[i] = v / kQuantum;
    }
    return l;
  }();
  return lanes;
}

// `count` pixels of 8-bit samples as floats, as deepToFloat makes of their 16-bit
// values, through the lanes above.
template <unsigned channels>
void bytesToFloat(const uint8_t* in, size_t count, Pixel* out) {
  const ByteLanes& l = byteLanes();
  for (size_t p = 0; p < count; ++p, in += channels) {
    switch (channels) {
      case 1: out[p].v = l.gray[in[0]]; break;
      case 2: out[p].v = l.grayBare[in[0]] * l.weigh[in[1]] + l.alphaLane[in[1]]; break;
      case 3: out[p].v = l.red[in[0]] + l.green[in[1]] + l.blue[in[2]]; break;
      default:
        out[p].v = (l.red[in[0]] + l.green[in[1]] + l.blueBare[in[2]]) * l.weigh[in[3]] +
                   l.alphaLane[in[3]];
        break;
    }
  }
}

// Row `y` of the picture as floats, into `out`. `deep` is a buffer for the 16-bit
// samples, copied out aligned.
void rowToFloat(const OwnImage& image, uint32_t y, std::vector<uint16_t>& deep, Pixel* out) {
  const size_t samples = size_t(image.width) * image.channels;
  const size_t start = size_t(y) * samples;
  const size_t count = image.width;
  if (image.deep) {
    deep.resize(samples);
    std::memcpy(deep.data(), image.samples.data() + start * 2, samples * 2);
    switch (image.channels) {
      case 1: deepToFloat<1>(deep.data(), count, out); break;
      case 2: deepToFloat<2>(deep.data(), count, out); break;
      case 3: deepToFloat<3>(deep.data(), count, out); break;
      default: deepToFloat<4>(deep.data(), count, out); break;
    }
    return;
  }
  const uint8_t* in = image.samples.data() + start;
  switch (image.channels) {
    case 1: bytesToFloat<1>(in, count, out); break;
    case 2: bytesToFloat<2>(in, count, out); break;
    case 3: bytesToFloat<3>(in, count, out); break;
    default: bytesToFloat<4>(in, count, out); break;
  }
}

// One row filtered across into `columns` pixels. Each output pixel sums its taps
// in order; four of them are summed side by side, so that each sum's additions
// overlap the others' rather than waiting on one another.
void filterAcross(const Pixel* row, const Taps& taps, uint32_t columns, Pixel* into) {
  const size_t stride = taps.stride;
  uint32_t x = 0;
  for (; x + 4 <= columns; x += 4) {
    const Pixel* f0 = row + taps.start[x];
    const Pixel* f1 = row + taps.start[x + 1];
    const Pixel* f2 = row + taps.start[x + 2];
    const Pixel* f3 = row + taps.start[x + 3];
    const float* w0 = &taps.weights[x * stride];
    const float* w1 = w0 + stride;
    const float* w2 = w1 + stride;
    const float* w3 = w2 + stride;
    const uint32_t c0 = taps.count[x], c1 = taps.count[x + 1], c2 = taps.count[x + 2],
                   c3 = taps.count[x + 3];
    const uint32_t common = std::min(std::min(c0, c1), std::min(c2, c3));
    Float4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    uint32_t k = 0;
    for (; k < common; ++k) {
      s0 += f0[k].v * w0[k];
      s1 += f1[k].v * w1[k];
      s2 += f2[k].v * w2[k];
      s3 += f3[k].v * w3[k];
    }
    for (uint32_t j = k; j < c0; ++j) s0 += f0[j].v * w0[j];
    for (uint32_t j = k; j < c1; ++j) s1 += f1[j].v * w1[j];
    for (uint32_t j = k; j < c2; ++j) s2 += f2[j].v * w2[j];
    for (uint32_t j = k; j < c3; ++j) s3 += f3[j].v * w3[j];
    into[x].v = s0;
    into[x + 1].v = s1;
    into[x + 2].v = s2;
    into[x + 3].v = s3;
  }
  for (; x < columns; ++x) {
    const Pixel* from = row + taps.start[x];
    const float* w = &taps.weights[x * stride];
    Float4 sum = {0, 0, 0, 0};
    for (uint32_t k = 0; k < taps.count[x]; ++k) sum += from[k].v * w[k];
    into[x].v = sum;
  }
}

// `count` rows, `rows[k]` weighed by `weights[k]`, summed top first into `width`
// pixels. Eight pixels are summed at a time in registers, each over all the rows:
// two cache lines of each row, next to the two before.
void filterDown(const Pixel* const* rows, const float* weights, uint32_t count, uint32_t width,
                Pixel* into) {
  constexpr uint32_t kBlock = 8;
  uint32_t x = 0;
  for (; x + kBlock <= width; x += kBlock) {
    Float4 s[kBlock] = {};
    for (uint32_t k = 0; k < count; ++k) {
      const Pixel* from = rows[k] + x;
      const float w = weights[k];
      for (uint32_t i = 0; i < kBlock; ++i) s[i] += from[i].v * w;
    }
    for (uint32_t i = 0; i < kBlock; ++i) into[x + i].v = s[i];
  }
  for (; x < width; ++x) {
    Float4 sum = {0, 0, 0, 0};
    for (uint32_t k = 0; k < count; ++k) sum += rows[k][x].v * weights[k];
    into[x].v = sum;
  }
}

// The library's rounding of values in range to 8 bits: below 0 is 0, from 255 on
// 255, else the nearest level, halves up; four at a time.
inline void toBytes(Float4 v, uint8_t* out) {
  typedef int32_t Int4 __attribute__((vector_size(16)));
  Float4 scaled = v / 257.0f;
  scaled = scaled < 0.0f ? Float4{0, 0, 0, 0} : scaled;
  scaled = scaled > 255.0f ? Float4{255, 255, 255, 255} : scaled;
  const Int4 levels = __builtin_convertvector(scaled + 0.5f, Int4);
  for (int c = 0; c < 4; ++c) out[c] = uint8_t(levels[c]);
}

// A sum of colours weighed by alpha divided by the alpha it sums to, its alpha kept.
inline Float4 unweighed(Float4 v) {
  const float gamma = v[3] / kQuantum;
  Float4 colour = std::fabs(gamma) >= float(kEpsilon) ? v / gamma : Float4{0, 0, 0, 0};
  colour[3] = v[3];
  return colour;
}

// A pixel's sums as 8-bit RGBA.
inline void store(Float4 v, uint8_t* out) { toBytes(v, out); }

// A pixel's sums as floats of the 16-bit scale, RGBA.
inline void store(Float4 v, float* out) {
  for (int c = 0; c < 4; ++c) out[c] = v[c];
}

// The result, RGBA, written a row at a time as each row's sums are done, colours no
// longer weighed by alpha: 8-bit (uint8_t) or floats of the 16-bit scale (float).
// Sums are kept as they come, beyond the range too: the library's float pixels are
// not clamped between the passes, only when they are read out.
template <typename Sample>
struct RowsOut {
  Sample* rgba;
  uint32_t columns;
  bool alpha;

  void put(uint32_t y, const Pixel* row) const {
    Sample* out = rgba + size_t(y) * columns * 4;
    if (!alpha) {
      for (uint32_t x = 0; x < columns; ++x, out += 4) store(row[x].v, out);
      return;
    }
    for (uint32_t x = 0; x < columns; ++x, out += 4) store(unweighed(row[x].v), out);
  }
};

// The same size: each row converted and read out.
template <typename Rows>
void convertRows(const OwnImage& source, const Rows& out) {
  std::vector<Pixel> line(source.width);
  std::vector<uint16_t> deep;
  for (uint32_t y = 0; y < source.height; ++y) {
    rowToFloat(source, y, deep, line.data());
    out.put(y, line.data());
  }
}

// The same size, 8-bit grey or RGB without alpha: each sample as it is, alpha 255.
void copyOpaqueBytes(const OwnImage& source, uint8_t* rgba) {
  const size_t pixels = size_t(source.width) * source.height;
  const uint8_t* in = source.samples.data();
  if (source.channels == 1) {
    for (size_t p = 0; p < pixels; ++p, rgba += 4) {
      rgba[0] = rgba[1] = rgba[2] = in[p];
      rgba[3] = 255;
    }
    return;
  }
  for (size_t p = 0; p < pixels; ++p, in += 3, rgba += 4) {
    rgba[0] = in[0];
    rgba[1] = in[1];
    rgba[2] = in[2];
    rgba[3] = 255;
  }
}

// Across only.
template <typename Rows>
void filterColumns(const OwnImage& source, FrameFilter filter, const Rows& out) {
  const std::shared_ptr<const Taps> taps = sharedTaps(source.width, out.columns, filter);
  std::vector<Pixel> converted(source.width), line(out.columns);
  std::vector<uint16_t> deep;
  for (uint32_t y = 0; y < source.height; ++y) {
    rowToFloat(source, y, deep, converted.data());
    filterAcross(converted.data(), *taps, out.columns, line.data());
    out.put(y, line.data());
  }
}

// Across then down straight from the source, holding only the rows across that the
// rows down still need, in a ring: each is filtered once, when first needed, and
// each output row sums them top first, as the two whole passes would.
template <typename Rows>
void filterAcrossThenDown(const OwnImage& source, uint32_t rows, FrameFilter filter,
                          const Rows& out) {
  const uint32_t columns = out.columns;
  const std::shared_ptr<const Taps> across = sharedTaps(source.width, columns, filter);
  const std::shared_ptr<const Taps> downTaps = sharedTaps(source.height, rows, filter);
  const Taps& down = *downTaps;
  const size_t ring = std::max<size_t>(down.stride, 1);
  std::vector<Pixel> kept(ring * columns), converted(source.width), line(columns);
  std::vector<const Pixel*> window(ring);
  std::vector<uint16_t> deep;
  uint32_t made = 0;  // rows across filtered so far, top first
  for (uint32_t y = 0; y < rows; ++y) {
    const uint32_t first = down.start[y], count = down.count[y];
    made = std::max(made, first);  // rows above the window are needed no more
    for (; made < first + count; ++made) {
      rowToFloat(source, made, deep, converted.data());
      filterAcross(converted.data(), *across, columns, &kept[(made % ring) * columns]);
    }
    for (uint32_t k = 0; k < count; ++k) window[k] = &kept[((first + k) % ring) * columns];
    filterDown(window.data(), &down.weights[y * down.stride], count, columns, line.data());
    out.put(y, line.data());
  }
}

// Down then across straight from the source, holding only the converted source
// rows that the rows down still need, in a ring: each is converted once, when
// first needed. Each row down sums them top first and is then filtered across.
template <typename Rows>
void filterDownThenAcross(const OwnImage& source, uint32_t rows, FrameFilter filter,
                          const Rows& out) {
  const uint32_t width = source.width, columns = out.columns;
  const std::shared_ptr<const Taps> downTaps = sharedTaps(source.height, rows, filter);
  const Taps& down = *downTaps;
  const bool across = columns != width;
  const std::shared_ptr<const Taps> acrossTaps =
      across ? sharedTaps(width, columns, filter) : nullptr;
  const size_t ring = std::max<size_t>(down.stride, 1);
  std::vector<Pixel> kept(ring * width), sum(width), line(across ? columns : 0);
  std::vector<const Pixel*> window(ring);
  std::vector<uint16_t> deep;
  uint32_t made = 0;  // source rows converted so far, top first
  for (uint32_t y = 0; y < rows; ++y) {
    const uint32_t first = down.start[y], count = down.count[y];
    made = std::max(made, first);  // rows above the window are needed no more
    for (; made < first + count; ++made)
      rowToFloat(source, made, deep, &kept[(made % ring) * width]);
    for (uint32_t k = 0; k < count; ++k) window[k] = &kept[((first + k) % ring) * width];
    filterDown(window.data(), &down.weights[y * down.stride], count, width, sum.data());
    if (across) filterAcross(sum.data(), *acrossTaps, columns, line.data());
    out.put(y, across ? line.data() : sum.data());
  }
}

// The passes in floating point, in the library's order: first across when that side
// shrinks less, else first down.
template <typename Rows>
void filterFloats(const OwnImage& image, uint32_t rows, FrameFilter filter, const Rows& out) {
  const uint32_t columns = out.columns;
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
}

// An opaque 8-bit picture (gray or RGB) is resized in fixed point: samples and
// weights are whole numbers and SSE2 weighs two of them in one instruction. Each
// output row is summed down straight from the source's rows, its samples side by
// side whatever their channels, into 1 << kCarryBits times the level (well within
// 16 bits where a lobe overshoots); the row is then filtered across, its pixels as
// four 16-bit lanes (red, green, blue and a fourth that stays 0), into the level
// times 1 << (kWeightBits + kCarryBits), rounded to the nearest level once, at the
// end; a sum of exactly a half rounds up, where the float sums' rounding errors
// tip it either way. Down is filtered first whichever side shrinks more: without
// clamping between the passes, the order changes no more than the rounding of the
// rows down.

// `count` rows of 8-bit samples, `rows[k]` weighed by the pairs' weights `w` (row
// 2j by the first of pair j, 2j + 1 by the second), summed into `samples` values of
// 1 << kCarryBits a level. A row past the last is read with the weight 0.
void fixedDown(const uint8_t* const* rows, const int16_t* w, uint32_t count, size_t samples,
               int16_t* into) {
  constexpr int shift = kWeightBits - kCarryBits;
  constexpr int32_t half = 1 << (shift - 1);
  const uint32_t n = (count + 1) / 2;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= samples; i += 16) {
    __m128i s0 = _mm_set1_epi32(half), s1 = s0, s2 = s0, s3 = s0;
    for (uint32_t k = 0; k < n; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + i));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8 * k));
      const __m128i lowA = _mm_unpacklo_epi8(a, zero), lowB = _mm_unpacklo_epi8(b, zero);
      const __m128i highA = _mm_unpackhi_epi8(a, zero), highB = _mm_unpackhi_epi8(b, zero);
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(lowA, lowB), v));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(lowA, lowB), v));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(highA, highB), v));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(highA, highB), v));
    }
    __m128i* out = reinterpret_cast<__m128i*>(into + i);
    _mm_storeu_si128(out, _mm_packs_epi32(_mm_srai_epi32(s0, shift), _mm_srai_epi32(s1, shift)));
    _mm_storeu_si128(out + 1,
                     _mm_packs_epi32(_mm_srai_epi32(s2, shift), _mm_srai_epi32(s3, shift)));
  }
#endif
  for (; i < samples; ++i) {
    int32_t sum = half;
    for (uint32_t k = 0; k < n; ++k)
      sum += rows[2 * k][i] * w[8 * k] + rows[2 * k + 1][i] * w[8 * k + 1];
    into[i] = int16_t(std::min(std::max(sum >> shift, -32768), 32767));
  }
}

// A row of 16-bit gray or RGB samples as pairs of neighbours for the weights'
// pairs: pair j holds pixels j and j + 1 lane by lane (red j, red j + 1, green j,
// ...), and the pixel past the last is 0. `pairs` holds 8 x width samples; `lanes`
// is room for the row's pixels one by one.
void pairRow(const int16_t* in, unsigned channels, uint32_t width, std::vector<uint64_t>& lanes,
             int16_t* pairs) {
#if defined(__SSE2__)
  // Each pixel's four 16-bit lanes in one word (x86 is little-endian), then each
  // pair of words interleaved lane by lane.
  lanes.resize(size_t(width) + 1);
  const auto lane = [](int16_t v) { return uint64_t(uint16_t(v)); };
  if (channels == 3)
    for (uint32_t j = 0; j < width; ++j, in += 3)
      lanes[j] = lane(in[0]) | lane(in[1]) << 16 | lane(in[2]) << 32;
  else
    for (uint32_t j = 0; j < width; ++j) lanes[j] = lane(in[j]) * 0x100010001u;
  lanes[width] = 0;
  for (uint32_t j = 0; j < width; ++j) {
    const __m128i here = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&lanes[j]));
    const __m128i next = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&lanes[j + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + size_t(j) * 8),
                     _mm_unpacklo_epi16(here, next));
  }
#else
  (void)lanes;
  const auto sample = [&](uint32_t j, int c) -> int16_t {
    if (j >= width || c == 3) return 0;
    return in[size_t(j) * channels + (channels == 3 ? c : 0)];
  };
  for (uint32_t j = 0; j < width; ++j)
    for (int c = 0; c < 4; ++c) {
      pairs[size_t(j) * 8 + 2 * c] = sample(j, c);
      pairs[size_t(j) * 8 + 2 * c + 1] = sample(j + 1, c);
    }
#endif
}

// Output pixel `x` of a paired row filtered across: its four weighed sums, `half`
// added.
inline void sumAcross(const int16_t* pairs, const Taps& taps, uint32_t x, int32_t half,
                      int32_t* sum) {
  const int16_t* from = pairs + size_t(taps.start[x]) * 8;
  const int16_t* w = &taps.pairs[x * taps.pairStride * 8];
  const uint32_t n = (taps.count[x] + 1) / 2;
  for (int c = 0; c < 4; ++c) sum[c] = half;
  for (uint32_t k = 0; k < n; ++k, from += 16, w += 8)
    for (int c = 0; c < 4; ++c) sum[c] += from[2 * c] * w[2 * c] + from[2 * c + 1] * w[2 * c + 1];
}

// A paired row of 1 << kCarryBits a level filtered across into `columns` pixels of
// four levels each.
void fixedAcross(const int16_t* pairs, const Taps& taps, uint32_t columns, int32_t* into) {
  constexpr int shift = kWeightBits + kCarryBits;
  constexpr int32_t half = 1 << (shift - 1);
  uint32_t x = 0;
#if defined(__SSE2__)
  // Four output pixels side by side, as in the float pass, for the loop's sake.
  const __m128i start = _mm_set1_epi32(half);
  const auto tap = [](const int16_t* from, const int16_t* w) {
    return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  };
  for (; x + 4 <= columns; x += 4) {
    const int16_t* f[4];
    const int16_t* w[4];
    uint32_t n[4];
    for (int i = 0; i < 4; ++i) {
      f[i] = pairs + size_t(taps.start[x + i]) * 8;
      w[i] = &taps.pairs[(x + i) * taps.pairStride * 8];
      n[i] = (taps.count[x + i] + 1) / 2;
    }
    const uint32_t common = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    __m128i s0 = start, s1 = start, s2 = start, s3 = start;
    uint32_t k = 0;
    for (; k < common; ++k) {
      s0 = _mm_add_epi32(s0, tap(f[0] + 16 * k, w[0] + 8 * k));
      s1 = _mm_add_epi32(s1, tap(f[1] + 16 * k, w[1] + 8 * k));
      s2 = _mm_add_epi32(s2, tap(f[2] + 16 * k, w[2] + 8 * k));
      s3 = _mm_add_epi32(s3, tap(f[3] + 16 * k, w[3] + 8 * k));
    }
    for (uint32_t j = k; j < n[0]; ++j) s0 = _mm_add_epi32(s0, tap(f[0] + 16 * j, w[0] + 8 * j));
    for (uint32_t j = k; j < n[1]; ++j) s1 = _mm_add_epi32(s1, tap(f[1] + 16 * j, w[1] + 8 * j));
    for (uint32_t j = k; j < n[2]; ++j) s2 = _mm_add_epi32(s2, tap(f[2] + 16 * j, w[2] + 8 * j));
    for (uint32_t j = k; j < n[3]; ++j) s3 = _mm_add_epi32(s3, tap(f[3] + 16 * j, w[3] + 8 * j));
    __m128i* out = reinterpret_cast<__m128i*>(into + 4 * size_t(x));
    _mm_storeu_si128(out, _mm_srai_epi32(s0, shift));
    _mm_storeu_si128(out + 1, _mm_srai_epi32(s1, shift));
    _mm_storeu_si128(out + 2, _mm_srai_epi32(s2, shift));
    _mm_storeu_si128(out + 3, _mm_srai_epi32(s3, shift));
  }
#endif
  for (; x < columns; ++x) {
    int32_t sum[4];
    sumAcross(pairs, taps, x, half, sum);
    for (int c = 0; c < 4; ++c) into[4 * size_t(x) + c] = sum[c] >> shift;
  }
}

// Levels clamped to 0 to 255, four a pixel, into 8-bit RGBA, opaque.
void fixedPut(const int32_t* levels, uint32_t columns, uint8_t* out) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i opaque = _mm_set1_epi32(int32_t(0xff000000u));
  for (; x + 4 <= columns; x += 4) {
    const __m128i* in = reinterpret_cast<const __m128i*>(levels + 4 * size_t(x));
    const __m128i low = _mm_packs_epi32(_mm_loadu_si128(in), _mm_loadu_si128(in + 1));
    const __m128i high = _mm_packs_epi32(_mm_loadu_si128(in + 2), _mm_loadu_si128(in + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(x)),
                     _mm_or_si128(_mm_packus_epi16(low, high), opaque));
  }
#endif
  for (; x < columns; ++x) {
    for (int c = 0; c < 3; ++c)
      out[4 * x + c] = uint8_t(std::min(std::max(levels[4 * x + c], 0), 255));
    out[4 * x + 3] = 255;
  }
}

void fixedResize(const OwnImage& source, uint32_t columns, uint32_t rows, FrameFilter filter,
                 uint8_t* rgba) {
  const uint32_t width = source.width, height = source.height;
  const unsigned channels = source.channels;
  const size_t samples = size_t(width) * channels;
  const bool across = columns != width, down = rows != height;
  const std::shared_ptr<const Taps> acrossTaps =
      across ? sharedTaps(width, columns, filter) : nullptr;
  const std::shared_ptr<const Taps> downTaps = down ? sharedTaps(height, rows, filter) : nullptr;
  std::vector<int16_t> row(samples), pairs(across ? size_t(width) * 8 : 0);
  std::vector<uint64_t> lanes;
  std::vector<int32_t> levels(size_t(columns) * 4);
  std::vector<const uint8_t*> window(down ? 2 * downTaps->pairStride : 0);
  for (uint32_t y = 0; y < rows; ++y) {
    if (down) {
      const Taps& taps = *downTaps;
      const uint32_t first = taps.start[y], count = taps.count[y];
      for (uint32_t k = 0; k < window.size(); ++k)
        window[k] = source.samples.data() + (first + std::min(k, count - 1)) * samples;
      fixedDown(window.data(), &taps.pairs[y * taps.pairStride * 8], count, samples, row.data());
    } else {
      const uint8_t* in = source.samples.data() + size_t(y) * samples;
      for (size_t i = 0; i < samples; ++i) row[i] = int16_t(in[i] << kCarryBits);
    }
    if (across) {
      pairRow(row.data(), channels, width, lanes, pairs.data());
      fixedAcross(pairs.data(), *acrossTaps, columns, levels.data());
    } else {
      constexpr int32_t half = 1 << (kCarryBits - 1);
      for (uint32_t x = 0; x < columns; ++x)
        for (unsigned c = 0; c < 4; ++c)
          levels[4 * x + c] = (row[size_t(x) * channels + (channels == 3 ? std::min(c, 2u) : 0)] +
                               half) >> kCarryBits;
    }
    fixedPut(levels.data(), columns, rgba + size_t(y) * columns * 4);
  }
}

}  // namespace

std::vector<uint8_t> resizeToRgba(const OwnImage& image, uint32_t columns, uint32_t rows,
                                  FrameFilter filter) {
  std::vector<uint8_t> rgba(size_t(columns) * rows * 4);
  const bool opaqueBytes = !image.deep && (image.channels == 1 || image.channels == 3);
  if (opaqueBytes && (columns != image.width || rows != image.height))
    fixedResize(image, columns, rows, filter, rgba.data());
  else if (opaqueBytes)
    copyOpaqueBytes(image, rgba.data());
  else
    filterFloats(image, rows, filter, RowsOut<uint8_t>{rgba.data(), columns, hasAlphaChannel(image)});
  return rgba;
}

std::vector<float> resizeToFloats(const OwnImage& image, uint32_t columns, uint32_t rows,
                                  FrameFilter filter) {
  std::vector<float> rgba(size_t(columns) * rows * 4);
  filterFloats(image, rows, filter, RowsOut<float>{rgba.data(), columns, hasAlphaChannel(image)});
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
