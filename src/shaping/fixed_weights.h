// SPDX-License-Identifier: GPL-3.0-or-later
// Filter weights in fixed point, as the frame resampler and the clip planes' scaler
// both take them.
#ifndef ZODIDI_SHAPING_FIXED_WEIGHTS_H_
#define ZODIDI_SHAPING_FIXED_WEIGHTS_H_

#include <cmath>
#include <cstddef>
#include <cstdint>

/// Bits below the point of a weight that sums to 1: a sum of 8-bit samples weighed
/// by them fits 32 bits however far a lobe overshoots.
constexpr int kWeightBits = 14;

/// Bits below an 8-bit level of the samples between two passes.
constexpr int kCarryBits = 6;

/// The `n` weights times `scale`, rounded to whole numbers that sum to exactly
/// `total`, the rounding put on the largest (an even area stays as it is), into
/// `into`.
inline void fixWeights(const double* weights, size_t n, double scale, long total, int16_t* into) {
  long sum = 0;
  size_t largest = 0;
  for (size_t k = 0; k < n; ++k) {
    const long v = std::lround(weights[k] * scale);
    into[k] = int16_t(v);
    sum += v;
    if (std::fabs(weights[k]) > std::fabs(weights[largest])) largest = k;
  }
  if (n > 0) into[largest] = int16_t(into[largest] + (total - sum));
}

#endif  // ZODIDI_SHAPING_FIXED_WEIGHTS_H_
