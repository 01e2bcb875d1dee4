// SPDX-License-Identifier: GPL-3.0-or-later
#include "palette/dither.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The entries a colour may be made of: its nearest 24. With 8 or 16 too many
// colours lie outside the entries around them; 32 take half as long again for
// 0.1 dB (README, "Dithering").
constexpr int kCandidates = 24;

// How much an entry's distance from the colour counts against a mean that misses:
// about the share of a mix's spread that is still seen once its dots are blurred
// together. Larger keeps the mixes tighter, smaller the means closer.
constexpr double kSpreadWeight = 0.06;

constexpr int kTileBits = 6;  // the threshold tile is 64 x 64
constexpr int kTileSide = 1 << kTileBits;
constexpr int kLevels = kTileSide * kTileSide;  // one threshold per place in the tile

// Up to kCandidates entries in order of lightness; the pixel takes the first whose
// bound lies above its threshold.
struct Mix {
  std::array<uint8_t, kCandidates> entry;
  std::array<uint16_t, kCandidates> below;  // the thresholds, 0 to kLevels, that pick up to it
  int size;
};

inline int lightness(const Rgb& c) { return 299 * c.r + 587 * c.g + 114 * c.b; }

inline int squaredGap(const Rgb& a, const int* c) {
  const int dr = a.r - c[0], dg = a.g - c[1], db = a.b - c[2];
  return dr * dr + dg * dg + db * db;
}

// Thresholds 0 to kLevels - 1 over a 64 x 64 tile with no clumps and no gaps at any
// level (void and cluster): the places under any threshold are spread evenly, so
// a mix's dots are as far apart as they can be and blur into its mean. Built once
// from fixed numbers, the same in every run.
using ThresholdTile = std::array<uint16_t, kLevels>;

ThresholdTile voidAndCluster() {
  ThresholdTile rank;
  // A Gaussian of sigma 1.5 on the torus, in integers so that no rounding of the
  // maths library changes a choice.
  std::vector<int64_t> kernel(kLevels);
  for (int dy = 0; dy < kTileSide; ++dy)
    for (int dx = 0; dx < kTileSide; ++dx) {
      const int wx = std::min(dx, kTileSide - dx), wy = std::min(dy, kTileSide - dy);
      const double r2 = double(wx * wx + wy * wy);
      kernel[size_t(dy * kTileSide + dx)] =
          int64_t(65536.0 * std::exp(-r2 / (2 * 1.5 * 1.5)) + 0.5);
    }
  std::vector<int64_t> energy(kLevels, 0);
  std::vector<uint8_t> on(kLevels, 0);
  auto flip = [&](int at, int sign) {
    on[size_t(at)] = sign > 0;
    const int ax = at % kTileSide, ay = at / kTileSide;
    for (int y = 0; y < kTileSide; ++y)
      for (int x = 0; x < kTileSide; ++x) {
        const int d = ((y - ay) & (kTileSide - 1)) * kTileSide + ((x - ax) & (kTileSide - 1));
        energy[size_t(y * kTileSide + x)] += sign * kernel[size_t(d)];
      }
  };
  // The tightest cluster: the set place of most energy; the largest void: the
  // free place of least. Ties go to the first place.
  auto tightest = [&] {
    int best = -1;
    for (int i = 0; i < kLevels; ++i)
      if (on[size_t(i)] && (best < 0 || energy[size_t(i)] > energy[size_t(best)])) best = i;
    return best;
  };
  auto emptiest = [&] {
    int best = -1;
    for (int i = 0; i < kLevels; ++i)
      if (!on[size_t(i)] && (best < 0 || energy[size_t(i)] < energy[size_t(best)])) best = i;
    return best;
  };
  // A tenth of the places from a fixed sequence, then moved from cluster to void
  // until they are even.
  const int seeds = kLevels / 10;
  uint32_t state = 12345;
  for (int placed = 0; placed < seeds;) {
    state = state * 1664525u + 1013904223u;
    const int at = int(state >> 20) & (kLevels - 1);
    if (!on[size_t(at)]) flip(at, 1), ++placed;
  }
  for (;;) {
    const int from = tightest();
    flip(from, -1);
    const int to = emptiest();
    flip(to, 1);
    if (to == from) break;
  }
  const std::vector<uint8_t> start = on;
  const std::vector<int64_t> startEnergy = energy;
  for (int r = seeds - 1; r >= 0; --r) {
    const int at = tightest();
    rank[size_t(at)] = uint16_t(r);
    flip(at, -1);
  }
  on = start;
  energy = startEnergy;
  // Past half the places the free ones are the minority, and the free place of
  // least energy is the one in the tightest cluster of free places.
  for (int r = seeds; r < kLevels; ++r) {
    const int at = emptiest();
    rank[size_t(at)] = uint16_t(r);
    flip(at, 1);
  }
  return rank;
}

const ThresholdTile& thresholdTile() {
  static const ThresholdTile tile = voidAndCluster();
  return tile;
}

// The entries that can be among the kCandidates nearest to any colour of one cell
// of the colour cube (16 levels a channel): those within the kCandidates-th
// distance from the cell's centre plus the cell's diagonal.
constexpr int kCellBits = 4;
constexpr int kCellSide = 1 << (8 - kCellBits);

std::vector<uint8_t> cellCandidates(const Palette& palette, int cell) {
  const int centre[3] = {(cell >> (2 * kCellBits)) * kCellSide + kCellSide / 2,
                         ((cell >> kCellBits) & ((1 << kCellBits) - 1)) * kCellSide + kCellSide / 2,
                         (cell & ((1 << kCellBits) - 1)) * kCellSide + kCellSide / 2};
  if (palette.count <= 1) return {};
  std::vector<int> gaps;
  for (int e = 1; e < palette.count; ++e) gaps.push_back(squaredGap(palette.colours[e], centre));
  std::vector<int> sorted = gaps;
  const size_t kth = std::min(sorted.size(), size_t(kCandidates)) - 1;
  std::nth_element(sorted.begin(), sorted.begin() + long(kth), sorted.end());
  const double reach = std::sqrt(double(sorted[kth])) + std::sqrt(3.0) * kCellSide;
  std::vector<uint8_t> candidates;
  for (size_t i = 0; i < gaps.size(); ++i)
    if (double(gaps[i]) <= reach * reach) candidates.push_back(uint8_t(i + 1));
  return candidates;
}

// The weights, over the colour's nearest entries, whose mean comes closest to it,
// each entry's distance from the colour counting against it (kSpreadWeight), turned
// into threshold bounds in order of lightness.
Mix mixFor(const Palette& palette, const std::vector<uint8_t>& entries, const uint8_t* rgb) {
  const int c[3] = {rgb[0], rgb[1], rgb[2]};
  // The nearest entries, kept sorted by distance.
  std::array<uint8_t, kCandidates> near{};
  std::array<int, kCandidates> gap{};
  int found = 0;
  for (uint8_t e : entries) {
    const int g = squaredGap(palette.colours[e], c);
    if (found == kCandidates && g >= gap[kCandidates - 1]) continue;
    int at = found < kCandidates ? found++ : kCandidates - 1;
    while (at > 0 && gap[size_t(at - 1)] > g) {
      gap[size_t(at)] = gap[size_t(at - 1)];
      near[size_t(at)] = near[size_t(at - 1)];
      --at;
    }
    gap[size_t(at)] = g;
    near[size_t(at)] = e;
  }
  Mix mix{};
  if (found == 0) {
    mix.size = 1;
    mix.entry[0] = 0;
    mix.below[0] = kLevels;
    return mix;
  }
  if (gap[0] == 0) found = 1;  // the palette holds the colour itself

  // The cost, |mean - colour|^2 + kSpreadWeight * sum of w * gap, is convex over
  // the weights. Each step moves weight from the entry whose gradient is highest to
  // the one whose gradient is lowest, as far as is best for that pair, until the
  // gradients of all entries in use are about even: then it is at its least.
  double w[kCandidates] = {1};
  double p[kCandidates][3];
  for (int i = 0; i < found; ++i) {
    const Rgb& e = palette.colours[near[size_t(i)]];
    p[i][0] = e.r - c[0], p[i][1] = e.g - c[1], p[i][2] = e.b - c[2];
  }
  double miss[3] = {p[0][0], p[0][1], p[0][2]};  // the mean less the colour
  for (int step = 0; step < 64 && found > 1; ++step) {
    int to = 0, from = -1;
    double low = 0, high = 0;
    for (int i = 0; i < found; ++i) {
      const double g = 2 * (miss[0] * p[i][0] + miss[1] * p[i][1] + miss[2] * p[i][2]) +
                       kSpreadWeight * double(gap[size_t(i)]);
      if (i == 0 || g < low) low = g, to = i;
      if (w[i] > 0 && (from < 0 || g > high)) high = g, from = i;
    }
    if (high - low < 0.01) break;
    const double u[3] = {p[to][0] - p[from][0], p[to][1] - p[from][1], p[to][2] - p[from][2]};
    const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const double move = uu > 0 ? std::min(w[from], (high - low) / (2 * uu)) : w[from];
    w[to] += move, w[from] -= move;
    for (int k = 0; k < 3; ++k) miss[k] += move * u[k];
  }

  // Entries of any weight in order of lightness, the bounds rounded from the
  // running sum so that the rounding errors do not add up.
  int order[kCandidates];
  int used = 0;
  for (int i = 0; i < found; ++i)
    if (w[i] * kLevels >= 0.5) order[used++] = i;
  for (int k = 1; k < used; ++k)  // a handful: insertion sort
    for (int m = k; m > 0 && lightness(palette.colours[near[size_t(order[m])]]) <
                                 lightness(palette.colours[near[size_t(order[m - 1])]]);
         --m)
      std::swap(order[m], order[m - 1]);
  double total = 0, sum = 0;
  for (int k = 0; k < used; ++k) total += w[order[k]];
  for (int k = 0; k < used; ++k) {
    sum += w[order[k]];
    mix.entry[size_t(k)] = near[size_t(order[k])];
    mix.below[size_t(k)] = uint16_t(std::lround(sum / total * kLevels));
  }
  mix.below[size_t(used - 1)] = kLevels;
  mix.size = used;
  return mix;
}

// The mixes of colours met lately, by a hash of the colour.
constexpr int kCacheBits = 14;
struct MixCache {
  uint32_t key[1 << kCacheBits];  // 1 << 24 | colour; 0 is a free slot
  Mix mix[1 << kCacheBits];
};

}  // namespace

void ditherToPalette(const ColourMap& map, const uint8_t* rgba, uint32_t width, uint32_t height,
                     uint8_t* indices) {
  const Palette& palette = map.palette;
  std::vector<std::vector<uint8_t>> cells(size_t(1) << (3 * kCellBits));
  std::vector<uint8_t> cellMade(cells.size(), 0);
  const ThresholdTile& tile = thresholdTile();
  auto cache = std::make_unique<MixCache>();
  std::memset(cache->key, 0, sizeof cache->key);
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* row = &tile[size_t(y & (kTileSide - 1)) * kTileSide];
    for (uint32_t x = 0; x < width; ++x, rgba += 4, ++indices) {
      if (rgba[3] == 0) {
        *indices = 0;
        continue;
      }
      const uint32_t key = 1u << 24 | uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
      const uint32_t slot = (key * 0x9E3779B1u) >> (32 - kCacheBits);
      if (cache->key[slot] != key) {
        cache->key[slot] = key;
        const int cell = (rgba[0] >> (8 - kCellBits)) << (2 * kCellBits) |
                         (rgba[1] >> (8 - kCellBits)) << kCellBits | (rgba[2] >> (8 - kCellBits));
        if (!cellMade[size_t(cell)]) {
          cells[size_t(cell)] = cellCandidates(palette, cell);
          cellMade[size_t(cell)] = 1;
        }
        cache->mix[slot] = mixFor(palette, cells[size_t(cell)], rgba);
      }
      const Mix& mix = cache->mix[slot];
      const uint16_t threshold = row[x & (kTileSide - 1)];
      int k = 0;
      while (mix.below[size_t(k)] <= threshold) ++k;
      *indices = mix.entry[size_t(k)];
    }
  }
}
