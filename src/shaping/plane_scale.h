// SPDX-License-Identifier: GPL-3.0-or-later
// Scaling one plane of 8- or 16-bit samples (a clip frame's Y, U, V, R, G, B or
// alpha) to 16-bit samples at another size: its samples averaged in whole blocks,
// the blocks sharpened across by three taps, and a Lanczos weighed as libswscale's
// over those, folded into one set of fixed-point weights for each side, worked out
// once for a size.
#ifndef ZODIDI_PLANE_SCALE_H_
#define ZODIDI_PLANE_SCALE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

/// How much three taps -a, 1 + 2a, -a across neighbouring blocks sharpen a side
/// averaged in blocks of k: by as much as the box blurred it (the variance of a box
/// of k samples, (k^2 - 1) / 12, taken away again), so the block average and the
/// Lanczos after it spread a sample as far as the Lanczos alone would. 0 for k = 1.
double blockSharpening(uint32_t k);

/// The weights of one side in floating point: output sample i weighs input samples
/// first[i] .. first[i] + count[i] - 1 by weights[i * stride + t], summing to 1. The
/// input side is `in` blocks of `block` samples, averaged, sharpened across
/// (blockSharpening) with the ends repeated, then filtered by a Lanczos of three lobes
/// widened by the reduction, centre on centre, taps past an end taken by the end
/// block, as libswscale's Lanczos takes them.
struct SideWeights {
  std::vector<uint32_t> first, count;  // in blocks
  std::vector<double> weights;
  size_t stride = 0;
};

/// The weights taking `in` blocks of `block` samples to `out` samples.
SideWeights sideWeights(uint32_t in, uint32_t block, uint32_t out);

/// One plane's scaling, in fixed point for 16-bit lanes: each block's samples summed,
/// each row of blocks filtered across, then the rows filtered down.
struct PlaneScaler {
  uint32_t width = 0, height = 0;  // the plane's samples
  uint32_t columns = 0, rows = 0;  // the scaled plane's
  uint32_t blockAcross = 1, blockDown = 1;
  int depth = 8;        // bits a sample
  int sumShift = 0;     // a block's sum is shifted down by this
  int acrossShift = 0;  // and the sums across by this
  // Across: output x weighs acrossCount[x] x 8 blocks from acrossFirst[x] on, the
  // weights acrossStride apart.
  std::vector<uint32_t> acrossFirst, acrossCount;
  std::vector<int16_t> acrossWeights;
  size_t acrossStride = 0;
  // The same for four rows laid out by pairs of blocks: output x weighs pairCount[x]
  // pairs from pair pairFirst[x] on (blocks 2i and 2i + 1 a pair), each pair's two
  // weights four times over, pairStride pairs apart.
  std::vector<uint32_t> pairFirst, pairCount;
  std::vector<int16_t> pairWeights;
  size_t pairStride = 0;
  // Down: output row y weighs downCount[y] block rows from downFirst[y] on, downStride
  // weights a row (even, so that an odd count's last pair is padded with a 0).
  std::vector<uint32_t> downFirst, downCount;
  std::vector<int16_t> downWeights;
  size_t downStride = 0;
};

/// The scaler of a width x height plane of `depth`-bit samples (8 to 16) reduced in
/// blocks of blockAcross x blockDown (each dividing its side) and scaled to
/// columns x rows.
PlaneScaler makePlaneScaler(uint32_t width, uint32_t height, uint32_t blockAcross,
                            uint32_t blockDown, uint32_t columns, uint32_t rows, int depth);

/// Eight 16-bit lanes, aligned as a vector register.
struct alignas(16) Lanes {
  int16_t lane[8];
};

/// Room a plane's scaling reuses from one plane to the next.
struct PlaneRoom {
  std::vector<uint16_t> narrow;  // a block row's 8-bit samples summed down
  std::vector<uint32_t> wide;    // or its 16-bit samples
  std::vector<int16_t> line;     // four block rows of block sums, padded for whole vectors
  std::vector<int16_t> across;   // every block row filtered across
  std::vector<Lanes> pairs;      // four block rows laid out by pairs of blocks
};

/// The plane at `samples` (rows `stride` bytes apart, samples of one byte at depth 8,
/// else two in host order) scaled into `out`, rows `outStride` bytes apart, as 16-bit
/// samples of 256 to an 8-bit level, rounded and clamped to 0 to 65535. Each row of
/// `out` must have room for its columns rounded up to 8.
void scalePlane(const PlaneScaler& scaler, const uint8_t* samples, ptrdiff_t stride, uint8_t* out,
                size_t outStride, PlaneRoom* room);

#endif  // ZODIDI_PLANE_SCALE_H_
