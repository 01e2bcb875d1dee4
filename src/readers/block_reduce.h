// SPDX-License-Identifier: GPL-3.0-or-later
// Reducing a picture while its rows are decoded, the way a JPEG decoder scales its
// blocks down: shared by the decoders that reduce a frame before it is resized.
#ifndef ZODIDI_BLOCK_REDUCE_H_
#define ZODIDI_BLOCK_REDUCE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

/// Averages `shrink` x `shrink` blocks of decoded rows into 16-bit samples, colours
// weighed by their alpha so that invisible pixels lend no colour to visible ones,
// as the library's own resize weighs them. Blocks at the right and bottom edges
// may be partial. Rows are summed whole, column by column, into integer sums (the
// compiler vectorises the loop); the blocks across are summed once a block of rows
// is in.
struct BlockReducer {
  size_t channels = 4, sampleBytes = 1, shrink = 1;
  bool alpha = true;
  uint32_t width = 0, outWidth = 0;
  uint32_t rowsIn = 0;          // rows summed into `sums` so far
  // Per input column: channels sums (colours weighed by alpha), of 8- or 16-bit samples.
  std::vector<uint32_t> narrow;
  std::vector<uint64_t> wide;
  std::vector<uint16_t> samples;  // one 16-bit row, reused

  /// Adds one row of kChannels samples to the column sums.
  template <typename Sample, typename Sum, size_t kChannels, bool kAlpha>
  void add(const Sample* row, Sum* sum) {
    if (!kAlpha) {  // every sample alike: one flat loop
      const size_t count = size_t(width) * kChannels;
      for (size_t i = 0; i < count; ++i) sum[i] += Sum(row[i]);
      return;
    }
    for (uint32_t x = 0; x < width; ++x, row += kChannels, sum += kChannels) {
      const Sum weight = kAlpha ? row[kChannels - 1] : 1;
      for (size_t c = 0; c + (kAlpha ? 1 : 0) < kChannels; ++c) sum[c] += Sum(row[c]) * weight;
      if (kAlpha) sum[kChannels - 1] += weight;
    }
  }

  /// Adds one row to `into`, sized on first use.
  template <typename Sample, typename Sum>
  void addAs(const Sample* row, std::vector<Sum>& into) {
    if (into.empty()) into.assign(size_t(width) * channels, 0);
    switch (channels) {
      case 1: add<Sample, Sum, 1, false>(row, into.data()); break;
      case 2: add<Sample, Sum, 2, true>(row, into.data()); break;
      case 3: add<Sample, Sum, 3, false>(row, into.data()); break;
      default: add<Sample, Sum, 4, true>(row, into.data()); break;
    }
  }

  /// Adds a decoded row: 8-bit samples sum in 32 bits (255 x 255 a pixel, a few
  // thousand rows at most), 16-bit ones in 64.
  void addRow(const unsigned char* row) {
    if (sampleBytes == 1) {
      addAs(row, narrow);
    } else {
      samples.resize(size_t(width) * channels);  // aligned, host-endian 16-bit samples
      std::memcpy(samples.data(), row, samples.size() * 2);
      addAs(samples.data(), wide);
    }
    ++rowsIn;
  }

  /// Writes the row of blocks: sums are in the source's sample units, and 8-bit
  // ones scale by 257 to 16 bits.
  template <typename Sum, typename Wide, size_t kChannels, bool kAlpha>
  void emitAs(const Sum* sums, uint16_t* out) const {
    const Wide scale = sampleBytes == 1 ? 257 : 1;
    constexpr size_t kColours = kAlpha ? kChannels - 1 : kChannels;
    for (uint32_t ox = 0; ox < outWidth; ++ox, out += kChannels) {
      const uint32_t first = ox * uint32_t(shrink);
      const uint32_t end = std::min<uint32_t>(width, first + uint32_t(shrink));
      Wide block[kChannels] = {};
      for (const Sum* at = sums + size_t(first) * kChannels; at < sums + size_t(end) * kChannels;
           at += kChannels)
        for (size_t c = 0; c < kChannels; ++c) block[c] += at[c];
      const Wide count = Wide(end - first) * rowsIn;
      const Wide weight = kAlpha ? block[kChannels - 1] : count;
      for (size_t c = 0; c < kColours; ++c)
        out[c] = uint16_t(weight == 0 ? 0 : (block[c] * scale + weight / 2) / weight);
      if (kAlpha) out[kChannels - 1] = uint16_t((block[kChannels - 1] * scale + count / 2) / count);
    }
  }

  /// Whether an 8-bit block's sums, scaled and rounded, stay within 32 bits: each
  // pixel adds at most 255 x 257, or 255 x 255 x 257 weighed by alpha, and the
  // rounding at most 255 more.
  bool narrowFits() const {
    const uint64_t pixels = uint64_t(shrink) * rowsIn;
    const uint64_t most = alpha ? 255u * 255u * 257u : 255u * 257u;
    return pixels * (most + 255) < (uint64_t(1) << 32);
  }

  /// emitAs for the row's channel count.
  template <typename Sum, typename Wide>
  void emitWith(const Sum* sums, uint16_t* out) const {
    switch (channels) {
      case 1: emitAs<Sum, Wide, 1, false>(sums, out); break;
      case 2: emitAs<Sum, Wide, 2, true>(sums, out); break;
      case 3: emitAs<Sum, Wide, 3, false>(sums, out); break;
      default: emitAs<Sum, Wide, 4, true>(sums, out); break;
    }
  }

  /// Writes the blocks of the rows added since the last call as one row of 16-bit
  // samples, and starts the next.
  void emitRow(uint16_t* out) {
    if (sampleBytes != 1)
      emitWith<uint64_t, uint64_t>(wide.data(), out);
    else if (narrowFits())
      emitWith<uint32_t, uint32_t>(narrow.data(), out);
    else
      emitWith<uint32_t, uint64_t>(narrow.data(), out);
    std::fill(narrow.begin(), narrow.end(), 0);
    std::fill(wide.begin(), wide.end(), 0);
    rowsIn = 0;
  }
};

#endif  // ZODIDI_BLOCK_REDUCE_H_
