// SPDX-License-Identifier: GPL-3.0-or-later
#include "palette/dither.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// The entries a colour may be made of: those at most twice as far from it as its
// nearest entry, and no further than the run's colour furthest from its nearest
// entry, the nearest kCandidates of them. A colour close to an entry is then never
// drawn with far ones, and no dot lands further from its colour than a pixel of the
// run does undithered; 1.5 times halves the gain, 3 times lets three times as many
// pixels land far (README, "Dithering").
constexpr int kReachSquared = 4;  // twice the distance, squared
constexpr int kCandidates = 8;

// How much an entry's distance from the colour counts against a mean that misses:
// about the share of a mix's spread that is still seen once its dots are blurred
// together. Larger keeps the mixes tighter, smaller the means closer.
constexpr double kSpreadWeight = 0.08;

// Weight moves per mix at most: 16 stop short on some mixes of many entries,
// whose means then miss by more.
constexpr int kMoves = 32;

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
  // Past 7 places either way the kernel rounds to 0, so a flip touches 15 x 15.
  constexpr int kKernelReach = 7;
  auto flip = [&](int at, int sign) {
    on[size_t(at)] = sign > 0;
    const int ax = at % kTileSide, ay = at / kTileSide;
    for (int dy = -kKernelReach; dy <= kKernelReach; ++dy)
      for (int dx = -kKernelReach; dx <= kKernelReach; ++dx) {
        const int y = (ay + dy) & (kTileSide - 1), x = (ax + dx) & (kTileSide - 1);
        const int d = (dy & (kTileSide - 1)) * kTileSide + (dx & (kTileSide - 1));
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

// What the mixes of one palette need, made once for it and shared by every frame
// and thread of a run: each entry's others, nearest first.
struct Neighbours {
  Palette palette;
  int largestGap;  // the map's, which the mixes depend on too
  KeyCast keyCast;  // and the key's cast, which the edge pixels' mixes depend on
  std::array<std::vector<std::pair<int, uint8_t>>, 256> of;  // squared gap, entry
};

std::shared_ptr<const Neighbours> makeNeighbours(const ColourMap& map) {
  const Palette& palette = map.palette;
  auto made = std::make_shared<Neighbours>();
  made->palette = palette;
  made->largestGap = map.largestGap;
  made->keyCast = map.keyCast;
  for (int a = 1; a < palette.count; ++a) {
    const Rgb& ca = palette.colours[a];
    const int c[3] = {ca.r, ca.g, ca.b};
    auto& list = made->of[size_t(a)];
    list.reserve(size_t(palette.count - 1));
    for (int b = 1; b < palette.count; ++b)
      list.emplace_back(squaredDistance(palette.colours[b], c[0], c[1], c[2]), uint8_t(b));
    std::sort(list.begin(), list.end());
  }
  return made;
}

bool samePalette(const Palette& a, const Palette& b) {
  return a.count == b.count &&
         std::memcmp(a.colours.data(), b.colours.data(), sizeof(Rgb) * size_t(a.count)) == 0;
}

bool sameCast(const KeyCast& a, const KeyCast& b) {
  return a.any == b.any && std::equal(a.high, a.high + 3, b.high);
}

// The tables of the map met last: a run's frames all share one.
std::shared_ptr<const Neighbours> neighboursOf(const ColourMap& map) {
  static std::mutex guard;
  static std::shared_ptr<const Neighbours> last;
  std::lock_guard<std::mutex> hold(guard);
  if (!last || last->largestGap != map.largestGap || !sameCast(last->keyCast, map.keyCast) ||
      !samePalette(last->palette, map.palette))
    last = makeNeighbours(map);
  return last;
}

// The weights, over the entries within reach of the colour (kReachSquared, the
// map's largestGap), whose mean comes closest to it, each entry's distance from
// the colour counting against it (kSpreadWeight), turned into threshold bounds in
// order of lightness. At the edge of the transparent parts only the entries that
// edgeAllows take part, the first of them nearestEdgeEntry's.
Mix mixFor(const ColourMap& map, const Neighbours& neighbours, const uint8_t* rgb, bool edge) {
  const Palette& palette = map.palette;
  const int c[3] = {rgb[0], rgb[1], rgb[2]};
  Mix mix{};
  const uint8_t first =
      edge ? nearestEdgeEntry(map, c[0], c[1], c[2]) : nearestEntry(map, c[0], c[1], c[2]);
  const int nearest = squaredDistance(palette.colours[first], c[0], c[1], c[2]);
  mix.size = 1;
  mix.entry[0] = first;
  mix.below[0] = kLevels;
  if (first == 0 || nearest == 0) return mix;

  // The nearest entries within reach, kept sorted by distance. An entry within
  // twice the nearest distance of the colour is within three times it of `first`.
  const int reach2 = std::min(kReachSquared * nearest, neighbours.largestGap), scan2 = 9 * nearest;
  std::array<uint8_t, kCandidates> near{};
  std::array<int, kCandidates> gap{};
  near[0] = first;
  gap[0] = nearest;
  int found = 1;
  for (const auto& [apart, e] : neighbours.of[first]) {
    if (apart > scan2) break;
    if (e == first || (edge && !edgeAllows(map, e, c[0], c[1], c[2]))) continue;
    const int g = squaredDistance(palette.colours[e], c[0], c[1], c[2]);
    if (g > reach2 || (found == kCandidates && g >= gap[kCandidates - 1])) continue;
    int at = found < kCandidates ? found++ : kCandidates - 1;
    while (at > 0 && gap[size_t(at - 1)] > g) {
      gap[size_t(at)] = gap[size_t(at - 1)];
      near[size_t(at)] = near[size_t(at - 1)];
      --at;
    }
    gap[size_t(at)] = g;
    near[size_t(at)] = e;
  }
  if (found == 1) return mix;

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
  for (int step = 0; step < kMoves; ++step) {
    int to = 0, from = -1;
    double low = 0, high = 0;
    for (int i = 0; i < found; ++i) {
      const double g = 2 * (miss[0] * p[i][0] + miss[1] * p[i][1] + miss[2] * p[i][2]) +
                       kSpreadWeight * double(gap[size_t(i)]);
      if (i == 0 || g < low) low = g, to = i;
      if (w[i] > 0 && (from < 0 || g > high)) high = g, from = i;
    }
    if (high - low < 4) break;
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
    mix.below[size_t(k)] = uint16_t(sum / total * kLevels + 0.5);
  }
  mix.below[size_t(used - 1)] = kLevels;
  mix.size = used;
  return mix;
}

// The mixes of colours met lately, by a hash of the colour, kept by each thread
// from one frame to the next while the palette stays the same: a clip's frames
// share most of their colours. A mix depends on nothing but the colour and the
// palette, so what the cache holds never changes an index.
constexpr int kCacheBits = 15;
struct MixCache {
  std::shared_ptr<const Neighbours> neighbours;  // the palette the mixes were made for
  struct Slot {
    uint32_t key;  // 1 << 24 | colour, 2 << 24 at a keyed edge; 0 is a free slot
    Mix mix;
  };
  Slot slot[1 << kCacheBits];  // a slot's key and mix share a cache line
};

}  // namespace

void ditherToPalette(const ColourMap& map, const uint8_t* rgba, uint32_t width, uint32_t height,
                     uint8_t* indices) {
  std::shared_ptr<const Neighbours> neighbours = neighboursOf(map);
  thread_local std::unique_ptr<MixCache> kept;
  if (!kept) kept = std::make_unique<MixCache>();
  MixCache& cache = *kept;
  if (cache.neighbours != neighbours) {
    for (MixCache::Slot& s : cache.slot) s.key = 0;
    cache.neighbours = neighbours;
  }
  const ThresholdTile& tile = thresholdTile();
  const uint8_t* frame = rgba;
  std::vector<uint8_t> clearNear(map.keyCast.any ? width : 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* row = &tile[size_t(y & (kTileSide - 1)) * kTileSide];
    if (map.keyCast.any) markTransparentNear(frame, width, height, y, clearNear.data());
    for (uint32_t x = 0; x < width; ++x, rgba += 4, ++indices) {
      if (rgba[3] == 0) {
        *indices = 0;
        continue;
      }
      const bool edge = map.keyCast.any && clearNear[x] != 0;
      const uint32_t key =
          (edge ? 2u : 1u) << 24 | uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
      MixCache::Slot& slot = cache.slot[(key * 0x9E3779B1u) >> (32 - kCacheBits)];
      if (slot.key != key) {
        slot.key = key;
        slot.mix = mixFor(map, *neighbours, rgba, edge);
      }
      const Mix& mix = slot.mix;
      const uint16_t threshold = row[x & (kTileSide - 1)];
      int k = 0;
      while (mix.below[size_t(k)] <= threshold) ++k;
      *indices = mix.entry[size_t(k)];
    }
  }
}
