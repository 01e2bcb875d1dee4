// SPDX-License-Identifier: GPL-3.0-or-later
// The colour type the frames, the palette and the writers share.
#ifndef ZODIDI_RGB_H_
#define ZODIDI_RGB_H_

#include <algorithm>
#include <climits>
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

/// The channels a key colour's cast lies in: those above the middle of its lowest and
/// highest. A gray key has none.
struct KeyCast {
  bool high[3] = {false, false, false};
  bool any = false;
};

/// The cast of the key colour `key`.
inline KeyCast keyCastOf(const Rgb& key) {
  const int channel[3] = {key.r, key.g, key.b};
  const int most = std::max({channel[0], channel[1], channel[2]});
  const int least = std::min({channel[0], channel[1], channel[2]});
  KeyCast cast;
  if (most == least) return cast;
  for (int k = 0; k < 3; ++k) cast.high[k] = 2 * channel[k] > most + least;
  cast.any = true;
  return cast;
}

/// How far the cast's channels of the colour r, g, b (8 or 16 bits) stand above its
/// others: the least of them less the most of the others. Only for a cast.any cast.
inline int castLevel(const KeyCast& cast, int r, int g, int b) {
  const int channel[3] = {r, g, b};
  int lowestHigh = INT_MAX, highestLow = 0;
  for (int k = 0; k < 3; ++k) {
    if (cast.high[k]) {
      lowestHigh = std::min(lowestHigh, channel[k]);
    } else {
      highestLow = std::max(highestLow, channel[k]);
    }
  }
  return lowestHigh - highestLow;
}

#endif  // ZODIDI_RGB_H_
