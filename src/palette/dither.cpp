// SPDX-License-Identifier: GPL-3.0-or-later
#include "palette/dither.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Entries that make up one colour, in order of lightness; the pattern picks one.
// Eight did as well as sixteen or thirty-two on photographs, at half the searches
// (README, "Dithering").
constexpr int kMix = 8;
using Mix = std::array<uint8_t, kMix>;

// The share of the error left so far that each next entry is chosen to make up.
// All of it spreads the mix wider than the colour needs; three quarters gave the
// closest pictures from a step back.
constexpr int kCarryQuarters = 3;

// The 8 x 8 Bayer matrix, thresholds 0 to 63: any share of a block's cells that
// lie under a threshold is spread evenly over the block.
int bayer(uint32_t x, uint32_t y) {
  int value = 0;
  for (int bit = 0; bit < 3; ++bit) {
    const int xb = (x >> bit) & 1, yb = (y >> bit) & 1;
    value |= ((xb ^ yb) << 1 | yb) << (2 * (2 - bit));
  }
  return value;
}

inline int lightness(const Rgb& c) { return 299 * c.r + 587 * c.g + 114 * c.b; }

inline int toByte(int value) { return std::clamp(value, 0, 255); }

// Entries whose mean approaches the colour: each is the one nearest to the colour
// pushed on by part of the error that the entries before it left.
Mix mixFor(const ColourMap& map, const uint8_t* rgb) {
  Mix mix;
  int error[3] = {0, 0, 0};
  for (int i = 0; i < kMix; ++i) {
    int aim[3];
    for (int k = 0; k < 3; ++k) aim[k] = toByte(rgb[k] + error[k] * kCarryQuarters / 4);
    const uint8_t e = nearestEntry(map, aim[0], aim[1], aim[2]);
    mix[i] = e;
    const Rgb& c = map.palette.colours[e];
    error[0] += rgb[0] - c.r;
    error[1] += rgb[1] - c.g;
    error[2] += rgb[2] - c.b;
    if (i == 0 && error[0] == 0 && error[1] == 0 && error[2] == 0) {
      mix.fill(e);  // the palette holds the colour itself
      return mix;
    }
  }
  std::stable_sort(mix.begin(), mix.end(), [&map](uint8_t a, uint8_t b) {
    return lightness(map.palette.colours[a]) < lightness(map.palette.colours[b]);
  });
  return mix;
}

// The mixes of colours met lately, one slot for each of 4096 hashes of a colour.
struct MixCache {
  static constexpr size_t kSlots = 4096;
  std::vector<uint32_t> keys = std::vector<uint32_t>(kSlots, 0);  // 1 << 24 | colour; 0 free
  std::vector<Mix> mixes = std::vector<Mix>(kSlots);
};

}  // namespace

void ditherToPalette(const ColourMap& map, const uint8_t* rgba, uint32_t width, uint32_t height,
                     uint8_t* indices) {
  MixCache cache;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x, rgba += 4, ++indices) {
      if (rgba[3] == 0) {
        *indices = 0;
        continue;
      }
      const uint32_t key = 1u << 24 | uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
      const size_t slot = ((key * 2654435761u) >> 20) & (MixCache::kSlots - 1);
      if (cache.keys[slot] != key) {
        cache.keys[slot] = key;
        cache.mixes[slot] = mixFor(map, rgba);
      }
      *indices = cache.mixes[slot][bayer(x, y) * kMix / 64];
    }
}
