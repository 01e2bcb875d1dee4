// SPDX-License-Identifier: GPL-3.0-or-later
#include "shaping/power_of_two.h"

#include <gtest/gtest.h>

// Holds the rounding of sizes to powers of two, and the test for one, to tables of known answers.
TEST(PowerOfTwo, NextAndNearest) {
  static const struct {
    // A tie goes down: 96 is 32 from both 64 and 128 and gives 64, but 100 gives 128.
    uint32_t n, next, nearest;
  } cases[] = {
      {0, 1, 1},     {1, 1, 1},     {2, 2, 2},     {3, 4, 2},     {5, 8, 4},
      {6, 8, 4},     {7, 8, 8},     {96, 128, 64}, {100, 128, 128}, {192, 256, 128},
      {200, 256, 256}, {300, 512, 256}, {384, 512, 256}, {385, 512, 512},
      {65535, 65536, 65536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_power_of_2(c.n), c.next) << "n = " << c.n;
    EXPECT_EQ(nearest_power_of_2(c.n), c.nearest) << "n = " << c.n;
  }
}

TEST(PowerOfTwo, IsPowerOfTwo) {
  for (int32_t x : {0, 3, 6, 100, 300}) EXPECT_EQ(isPowerOfTwo(x), 0) << x;
  // The answer must be exactly 1, not just nonzero.
  for (int32_t x : {1, 2, 256, 32768}) EXPECT_EQ(isPowerOfTwo(x), 1) << x;
}
