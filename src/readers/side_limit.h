// SPDX-License-Identifier: GPL-3.0-or-later
// The largest side a frame may have: frame sizes are 16-bit values.
#ifndef ZODIDI_SIDE_LIMIT_H_
#define ZODIDI_SIDE_LIMIT_H_

#include <cstdint>
#include <string>

/// The most pixels a frame may have on a side.
constexpr uint32_t kMaxFrameSide = 65535;

/// Why a frame of columns x rows cannot be taken, or empty when both sides are
/// within kMaxFrameSide.
inline std::string pastFrameSides(uint64_t columns, uint64_t rows) {
  if (columns <= kMaxFrameSide && rows <= kMaxFrameSide) return std::string();
  return std::to_string(columns) + " x " + std::to_string(rows) + " pixels is past the " +
         std::to_string(kMaxFrameSide) + " a side a frame may have";
}

#endif  // ZODIDI_SIDE_LIMIT_H_
