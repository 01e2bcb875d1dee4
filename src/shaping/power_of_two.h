// SPDX-License-Identifier: GPL-3.0-or-later
// Power-of-two arithmetic on frame sides.
#ifndef ZODIDI_POWER_OF_TWO_H_
#define ZODIDI_POWER_OF_TWO_H_

#include <cstdint>

/// 1 when x is a power of two (1 included), else 0.
int32_t isPowerOfTwo(int32_t x);
/// The smallest power of two not below n; 1 for 0.
uint32_t next_power_of_2(uint32_t n);
/// The power of two nearest n, ties going to the smaller; 1 for 0.
uint32_t nearest_power_of_2(uint32_t n);

#endif  // ZODIDI_POWER_OF_TWO_H_
