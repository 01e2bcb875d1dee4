// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/plane_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "shaping/fixed_weights.h"

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  if (x >= 3.0) return 0.0;
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The number of bits `value` takes.
int bitsOf(uint64_t value) {
  int bits = 0;
  while ((value >> bits) != 0) ++bits;
  return bits;
}

// The sums down each column of `count` rows of `across` samples from `first`, into
// `sums`: each row read once, the rows of a block summed together.
template <uint32_t Count, typename Sample, typename Sum>
void sumRows(const uint8_t* first, ptrdiff_t stride, size_t across, Sum* sums) {
  const Sample* line[Count];
  for (uint32_t dy = 0; dy < Count; ++dy)
    line[dy] = reinterpret_cast<const Sample*>(first + ptrdiff_t(dy) * stride);
  for (size_t x = 0; x < across; ++x) {
    Sum sum = Sum(line[0][x]);
    for (uint32_t dy = 1; dy < Count; ++dy) sum = Sum(sum + line[dy][x]);
    sums[x] = sum;
  }
}

// The same for any count.
template <typename Sample, typename Sum>
void sumRows(const uint8_t* first, ptrdiff_t stride, uint32_t count, size_t across, Sum* sums) {
  switch (count) {
    case 1:
      return sumRows<1, Sample>(first, stride, across, sums);
    case 2:
      return sumRows<2, Sample>(first, stride, across, sums);
    case 3:
      return sumRows<3, Sample>(first, stride, across, sums);
    case 4:
      return sumRows<4, Sample>(first, stride, across, sums);
    default: {
      const Sample* line = reinterpret_cast<const Sample*>(first);
      for (size_t x = 0; x < across; ++x) sums[x] = Sum(line[x]);
      for (uint32_t dy = 1; dy < count; ++dy) {
        line = reinterpret_cast<const Sample*>(first + ptrdiff_t(dy) * stride);
        for (size_t x = 0; x < across; ++x) sums[x] = Sum(sums[x] + line[x]);
      }
    }
  }
}

// Every K-th of `sums`, shifted down by `shift` and rounded, into `into`.
template <uint32_t K, typename Sum>
void everyKth(const Sum* sums, uint32_t blocks, int shift, int16_t* into) {
  const uint32_t half = shift > 0 ? 1u << (shift - 1) : 0;
  uint32_t j = 0;
#if defined(__SSE2__)
  if (K == 3 && sizeof(Sum) == 2) {
    // Eight of every third 16-bit sum picked out of three vectors: the compiler's
    // own vector code for the stride takes several times as many instructions.
    const __m128i rounding = _mm_set1_epi16(int16_t(half));
    for (; j + 8 <= blocks; j += 8) {
      const __m128i* from = reinterpret_cast<const __m128i*>(sums + size_t(j) * 3);
      const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
      const __m128i c = _mm_loadu_si128(from + 2);
      __m128i picked = _mm_cvtsi32_si128(_mm_extract_epi16(a, 0));
      picked = _mm_insert_epi16(picked, _mm_extract_epi16(a, 3), 1);
      picked = _mm_insert_epi16(picked, _mm_extract_epi16(a, 6), 2);
      picked = _mm_insert_epi16(picked, _mm_extract_epi16(b, 1), 3);
      picked = _mm_insert_epi16(picked, _mm_extract_epi16(b, 4), 4);
      picked = _mm_insert_epi16(picked, _mm_extract_epi16(b, 7), 5);
      picked = _mm_insert_epi16(picked, _mm_extract_epi16(c, 2), 6);
      picked = _mm_insert_epi16(picked, _mm_extract_epi16(c, 5), 7);
      picked = _mm_srl_epi16(_mm_add_epi16(picked, rounding), _mm_cvtsi32_si128(shift));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(into + j), picked);
    }
  }
#endif
  for (; j < blocks; ++j) into[j] = int16_t((uint32_t(sums[size_t(j) * K]) + half) >> shift);
}

// The sums of each K sums across of `sums` into `into`, shifted down by `shift` and
// rounded, for a constant K: the sums of every K neighbours first, in place, a pass
// the compiler vectorises, then every K-th of them.
template <uint32_t K, typename Sum>
void blocksAcross(Sum* sums, uint32_t blocks, int shift, int16_t* into) {
  const size_t across = size_t(blocks) * K;
  for (size_t x = 0; x + K <= across; ++x) {
    Sum sum = sums[x];
    for (uint32_t dx = 1; dx < K; ++dx) sum = Sum(sum + sums[x + dx]);
    sums[x] = sum;
  }
  everyKth<K>(sums, blocks, shift, into);
}

// The same for any k; `sums` holds blocks x k sums and may be overwritten.
template <typename Sum>
void blocksAcross(Sum* sums, uint32_t k, uint32_t blocks, int shift, int16_t* into) {
  switch (k) {
    case 1:
      return blocksAcross<1>(sums, blocks, shift, into);
    case 2:
      return blocksAcross<2>(sums, blocks, shift, into);
    case 3:
      return blocksAcross<3>(sums, blocks, shift, into);
    case 4:
      return blocksAcross<4>(sums, blocks, shift, into);
    default: {
      const uint32_t half = shift > 0 ? 1u << (shift - 1) : 0;
      for (uint32_t j = 0; j < blocks; ++j) {
        uint32_t sum = half;
        for (uint32_t dx = 0; dx < k; ++dx) sum += sums[size_t(j) * k + dx];
        into[j] = int16_t(sum >> shift);
      }
    }
  }
}

// Block row `y` of the plane, each block's samples summed, into `line` as the pass
// across takes it: the rows of the block summed down first, a pass the compiler
// vectorises, then the blocks across.
void sumBlockRow(const PlaneScaler& s, const uint8_t* samples, ptrdiff_t stride, uint32_t y,
                 PlaneRoom* room, int16_t* line) {
  const uint8_t* first = samples + ptrdiff_t(y) * s.blockDown * stride;
  const uint32_t blocks = s.width / s.blockAcross;
  if (s.depth <= 8 && s.blockAcross == 1 && s.blockDown == 1) {
    // Blocks of one sample, unshifted: the row as it is, in one pass.
    for (uint32_t x = 0; x < blocks; ++x) line[x] = int16_t(first[x]);
    return;
  }
  if (s.depth <= 8) {
    // At most 16 rows of 255, summed across at most 4 at a time: within 16 bits.
    uint16_t* sums = room->narrow.data();
    sumRows<uint8_t, uint16_t>(first, stride, s.blockDown, s.width, sums);
    blocksAcross(sums, s.blockAcross, blocks, s.sumShift, line);
  } else {
    uint32_t* sums = room->wide.data();
    sumRows<uint16_t, uint32_t>(first, stride, s.blockDown, s.width, sums);
    blocksAcross(sums, s.blockAcross, blocks, s.sumShift, line);
  }
}

// Output x of a block row filtered across, rounded, in 1 << kCarryBits a level.
inline int16_t acrossAt(const PlaneScaler& s, const int16_t* line, uint32_t x) {
  const int16_t* from = line + s.acrossFirst[x];
  const int16_t* w = &s.acrossWeights[x * s.acrossStride];
  const int shift = s.acrossShift;
  int32_t sum = shift > 0 ? 1 << (shift - 1) : 0;
  for (uint32_t t = 0; t < s.acrossCount[x] * 8; ++t) sum += int32_t(from[t]) * w[t];
  return int16_t(std::clamp(sum >> shift, -32768, 32767));
}

// `count` block rows (1 to 4) filtered across, lines[k] into into[k]: s.columns
// samples of 1 << kCarryBits a level, and the columns past them up to a multiple of
// 8 set to 0.
void filterAcross(const PlaneScaler& s, const int16_t* const* lines, uint32_t count,
                  int16_t* const* into, void* room) {
  const uint32_t columns = s.columns;
  uint32_t x = 0;
#if defined(__SSE2__)
  if (count == 4) {
    // The four rows laid out pair by pair: pair i holds blocks 2i and 2i + 1 of each
    // row, so that one instruction weighs two taps of all four, and the sums come
    // out a row to a lane.
    const size_t pairs = (size_t(s.width / s.blockAcross) + 9) / 8 * 4;
    __m128i* laid = static_cast<__m128i*>(room);
    for (size_t q = 0; q < pairs / 4; ++q) {
      const auto at = [&](uint32_t k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[k] + 8 * q));
      };
      const __m128i a = at(0), b = at(1), c = at(2), d = at(3);
      const __m128i abLow = _mm_unpacklo_epi32(a, b), abHigh = _mm_unpackhi_epi32(a, b);
      const __m128i cdLow = _mm_unpacklo_epi32(c, d), cdHigh = _mm_unpackhi_epi32(c, d);
      laid[4 * q] = _mm_unpacklo_epi64(abLow, cdLow);
      laid[4 * q + 1] = _mm_unpackhi_epi64(abLow, cdLow);
      laid[4 * q + 2] = _mm_unpacklo_epi64(abHigh, cdHigh);
      laid[4 * q + 3] = _mm_unpackhi_epi64(abHigh, cdHigh);
    }
    const int shift = s.acrossShift;
    const __m128i rounding = _mm_set1_epi32(shift > 0 ? 1 << (shift - 1) : 0);
    for (; x < columns; ++x) {
      const __m128i* from = laid + s.pairFirst[x];
      const __m128i* w = reinterpret_cast<const __m128i*>(&s.pairWeights[x * s.pairStride * 8]);
      const uint32_t n = s.pairCount[x];
      __m128i even = rounding, odd = _mm_setzero_si128();
      uint32_t m = 0;
      for (; m + 2 <= n; m += 2) {
        even = _mm_add_epi32(even, _mm_madd_epi16(from[m], _mm_loadu_si128(w + m)));
        odd = _mm_add_epi32(odd, _mm_madd_epi16(from[m + 1], _mm_loadu_si128(w + m + 1)));
      }
      if (m < n) even = _mm_add_epi32(even, _mm_madd_epi16(from[m], _mm_loadu_si128(w + m)));
      __m128i four = _mm_srai_epi32(_mm_add_epi32(even, odd), shift);
      four = _mm_packs_epi32(four, four);
      const uint32_t low = uint32_t(_mm_cvtsi128_si32(four));
      const uint32_t high = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(four, 4)));
      into[0][x] = int16_t(low & 0xffff);
      into[1][x] = int16_t(low >> 16);
      into[2][x] = int16_t(high & 0xffff);
      into[3][x] = int16_t(high >> 16);
    }
  }
#endif
  for (; x < columns; ++x)
    for (uint32_t k = 0; k < count; ++k) into[k][x] = acrossAt(s, lines[k], x);
  for (uint32_t k = 0; k < count; ++k)
    for (x = columns; x % 8 != 0; ++x) into[k][x] = 0;
}

// Output row `y` filtered down from the block rows in `across`, `width` samples a
// row (a multiple of 8), into 16-bit samples of 256 a level.
void filterDown(const PlaneScaler& s, const int16_t* across, size_t width, uint32_t y,
                uint16_t* out) {
  constexpr int shift = kWeightBits - (8 - kCarryBits);
  constexpr int32_t half = 1 << (shift - 1);
  const uint32_t first = s.downFirst[y], count = s.downCount[y];
  const int16_t* w = &s.downWeights[y * s.downStride];
  const int16_t* top = across + first * width;
  const size_t pairs = count / 2;
  size_t x = 0;
#if defined(__SSE2__)
  // Eight columns at a time, two rows a step: their samples side by side, each pair
  // weighed in one instruction.
  const __m128i rounding = _mm_set1_epi32(half), middle = _mm_set1_epi32(32768);
  const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
  for (; x < width; x += 8) {
    __m128i low = rounding, high = rounding;
    const int16_t* upper = top + x;
    const auto weigh = [&](const int16_t* a, const int16_t* b, const int16_t* pair) {
      int32_t both;
      std::memcpy(&both, pair, 4);
      const __m128i weights = _mm_set1_epi32(both);
      const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(above, below), weights));
      high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(above, below), weights));
    };
    for (size_t m = 0; m < pairs; ++m, upper += 2 * width) weigh(upper, upper + width, w + 2 * m);
    // An odd count's last row pairs with itself, weighed by the 0 that pads it.
    if (count % 2 != 0) weigh(upper, upper, w + 2 * pairs);
    // Clamped to 0 to 65535 by the signed pack, a half range down, and back up.
    low = _mm_sub_epi32(_mm_srai_epi32(low, shift), middle);
    high = _mm_sub_epi32(_mm_srai_epi32(high, shift), middle);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_xor_si128(_mm_packs_epi32(low, high), flip));
  }
#endif
  for (; x < width; ++x) {
    int32_t sum = half;
    for (uint32_t t = 0; t < count; ++t) sum += int32_t(top[t * width + x]) * w[t];
    out[x] = uint16_t(std::clamp(sum >> shift, 0, 65535));
  }
}

}  // namespace

double blockSharpening(uint32_t k) { return double(k * k - 1) / double(24 * k * k); }

SideWeights sideWeights(uint32_t in, uint32_t block, uint32_t out) {
  SideWeights side;
  if (in == 0 || out == 0) return side;
  const double a = blockSharpening(block);
  const double scale = std::max(1.0, double(in) / out);
  const double support = 3.0 * scale;
  // The Lanczos's taps, and one more at each end for the sharpening.
  side.stride = size_t(2.0 * support) + 4;
  side.first.resize(out);
  side.count.resize(out);
  side.weights.assign(size_t(out) * side.stride, 0.0);
  std::vector<double> lanczos(side.stride), sharpened(side.stride);
  const long last = long(in) - 1;
  for (uint32_t x = 0; x < out; ++x) {
    const double centre = (x + 0.5) * in / out - 0.5;
    const long from = long(std::ceil(centre - support)), to = long(std::floor(centre + support));
    const long base = std::max(0L, std::clamp(from, 0L, last) - 1);
    std::fill(lanczos.begin(), lanczos.end(), 0.0);
    std::fill(sharpened.begin(), sharpened.end(), 0.0);
    double total = 0.0;
    for (long j = from; j <= to; ++j) {
      const double w = lanczos3((double(j) - centre) / scale);
      lanczos[size_t(std::clamp(j, 0L, last) - base)] += w;
      total += w;
    }
    for (size_t k = 0; k < side.stride; ++k) {
      const double w = lanczos[k] / total;
      if (w == 0.0) continue;
      const long j = base + long(k);
      sharpened[k] += (1.0 + 2.0 * a) * w;
      sharpened[size_t(std::max(j - 1, 0L) - base)] -= a * w;
      sharpened[size_t(std::min(j + 1, last) - base)] -= a * w;
    }
    size_t lead = 0, end = side.stride;
    while (lead < end && sharpened[lead] == 0.0) ++lead;
    while (end > lead && sharpened[end - 1] == 0.0) --end;
    side.first[x] = uint32_t(base + long(lead));
    side.count[x] = uint32_t(end - lead);
    std::copy(sharpened.begin() + long(lead), sharpened.begin() + long(end),
              side.weights.begin() + long(size_t(x) * side.stride));
  }
  return side;
}

PlaneScaler makePlaneScaler(uint32_t width, uint32_t height, uint32_t blockAcross,
                            uint32_t blockDown, uint32_t columns, uint32_t rows, int depth) {
  PlaneScaler s;
  s.width = width;
  s.height = height;
  s.columns = columns;
  s.rows = rows;
  s.blockAcross = blockAcross;
  s.blockDown = blockDown;
  s.depth = depth;
  // A block's sum, rounded as it is shifted, fits 15 bits (the largest sum plus one
  // stays under 2^(15 + shift)); then the weights across, which take in the block's
  // size, the depth and the shift, sum to between 2^13 and 2^14, so that the largest
  // of them stays within 16 bits.
  const uint32_t block = blockAcross * blockDown;
  s.sumShift = std::max(0, bitsOf(uint64_t(block) * ((1u << depth) - 1) + 1) - 15);
  s.acrossShift = depth - s.sumShift + bitsOf(block) - 1;
  const double gain = std::ldexp(1.0, s.acrossShift + s.sumShift + kCarryBits + 8 - depth) / block;

  const SideWeights across = sideWeights(width / blockAcross, blockAcross, columns);
  uint32_t most = 0;
  for (uint32_t x = 0; x < columns; ++x) most = std::max(most, across.count[x]);
  s.acrossStride = (size_t(most) + 7) / 8 * 8;
  s.acrossFirst = across.first;
  s.acrossCount.resize(columns);
  s.acrossWeights.assign(size_t(columns) * s.acrossStride, 0);
  for (uint32_t x = 0; x < columns; ++x) {
    s.acrossCount[x] = (across.count[x] + 7) / 8;
    fixWeights(&across.weights[x * across.stride], across.count[x], gain, std::lround(gain),
               &s.acrossWeights[x * s.acrossStride]);
  }
  // The same weights by pairs of neighbours from an even block on, each pair four
  // times over (once for each row laid beside it).
  s.pairStride = (size_t(most) + 2) / 2;
  s.pairFirst.resize(columns);
  s.pairCount.resize(columns);
  s.pairWeights.assign(size_t(columns) * s.pairStride * 8, 0);
  for (uint32_t x = 0; x < columns; ++x) {
    const uint32_t odd = across.first[x] % 2;
    s.pairFirst[x] = across.first[x] / 2;
    s.pairCount[x] = (across.count[x] + odd + 1) / 2;
    const int16_t* w = &s.acrossWeights[x * s.acrossStride];
    int16_t* pair = &s.pairWeights[x * s.pairStride * 8];
    for (uint32_t t = 0; t < across.count[x]; ++t)
      for (int k = 0; k < 4; ++k) pair[((t + odd) / 2) * 8 + 2 * k + (t + odd) % 2] = w[t];
  }

  const SideWeights down = sideWeights(height / blockDown, blockDown, rows);
  most = 0;
  for (uint32_t y = 0; y < rows; ++y) most = std::max(most, down.count[y]);
  s.downStride = (size_t(most) + 1) / 2 * 2;
  s.downFirst = down.first;
  s.downCount = down.count;
  s.downWeights.assign(size_t(rows) * s.downStride, 0);
  for (uint32_t y = 0; y < rows; ++y)
    fixWeights(&down.weights[y * down.stride], down.count[y], double(1 << kWeightBits),
               1L << kWeightBits, &s.downWeights[y * s.downStride]);
  return s;
}

void scalePlane(const PlaneScaler& s, const uint8_t* samples, ptrdiff_t stride, uint8_t* out,
                size_t outStride, PlaneRoom* room) {
  const uint32_t blockRows = s.height / s.blockDown;
  const size_t width = (size_t(s.columns) + 7) / 8 * 8;
  // Four block rows summed at a time, each with room for the taps across to read
  // whole vectors of 8, up to 7 blocks past the last, and to be laid out in pairs
  // 8 blocks at a time.
  const size_t line = (size_t(s.width / s.blockAcross) + 9) / 8 * 8 + 8;
  if (room->line.size() < 4 * line) room->line.resize(4 * line);
  if (room->pairs.size() < line) room->pairs.resize(line);
  if (s.depth <= 8 && room->narrow.size() < s.width) room->narrow.resize(s.width);
  if (s.depth > 8 && room->wide.size() < s.width) room->wide.resize(s.width);
  if (room->across.size() < blockRows * width) room->across.resize(blockRows * width);
  for (uint32_t y = 0; y < blockRows; y += 4) {
    const uint32_t count = std::min(4u, blockRows - y);
    int16_t* lines[4];
    int16_t* into[4];
    for (uint32_t k = 0; k < count; ++k) {
      lines[k] = room->line.data() + k * line;
      into[k] = room->across.data() + (y + k) * width;
      sumBlockRow(s, samples, stride, y + k, room, lines[k]);
    }
    filterAcross(s, lines, count, into, room->pairs.data());
  }
  for (uint32_t y = 0; y < s.rows; ++y)
    filterDown(s, room->across.data(), width, y, reinterpret_cast<uint16_t*>(out + y * outStride));
}
