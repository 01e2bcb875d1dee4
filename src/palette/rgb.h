// SPDX-License-Identifier: GPL-3.0-or-later
// The colour type the frames, the palette and the writers share.
#ifndef ZODIDI_RGB_H_
#define ZODIDI_RGB_H_

#include <cstdint>

/// An 8-bit sRGB colour.
struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const Rgb& o) const { return !(*this == o); }
};

/// The squared distance of `a` from the colour r, g, b.
inline int squaredDistance(const Rgb& a, int r, int g, int b) {
  const int dr = a.r - r, dg = a.g - g, db = a.b - b;
  return dr * dr + dg * dg + db * db;
}

#endif  // ZODIDI_RGB_H_
