// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/power_of_two.h"

// Tests for a single set bit, and rounds up by doubling from 1, which rounding to nearest builds
// on.
int32_t isPowerOfTwo(int32_t x) { return (x != 0 && (x & (x - 1)) == 0) ? 1 : 0; }

uint32_t next_power_of_2(uint32_t n) {
  if (n == 0) return 1;
  uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

uint32_t nearest_power_of_2(uint32_t n) {
  if (n == 0) return 1;
  uint32_t next_power = next_power_of_2(n);
  uint32_t prev_power = next_power >> 1;
  // For 6, both distances are 2, so the strict comparison yields 4.
  return (next_power - n) < (n - prev_power) ? next_power : prev_power;
}
