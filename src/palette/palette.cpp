// SPDX-License-Identifier: GPL-3.0-or-later
#include "palette/palette.h"

#include <libimagequant.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "run/ordered_work.h"

// libimagequant runs its k-means on OpenMP threads (GCC's runtime, linked for these
// two calls). For a histogram of kMaxCells one thread is about as fast as a full
// team, and on a busy machine a full team is several times slower: every step waits
// for its slowest thread.
extern "C" int omp_get_max_threads();
extern "C" void omp_set_num_threads(int threads);

namespace {

// Beyond this many cells a histogram widens them; the table stays at most half full,
// so at most 2^16 slots. Both figures were chosen by measuring quality against time
// (README, "One palette for the run").
constexpr size_t kMaxCells = size_t(1) << 15;
constexpr int kLiqSpeed = 3;
constexpr int kCellBits = 4;  // colour-map cells of 16 levels a channel
constexpr int kCellSide = 1 << (8 - kCellBits);

using Cell = ColourHistogram::Cell;

// Plain function pointer types: decltype would carry the library's nonnull attribute.
using AttrPtr = std::unique_ptr<liq_attr, void (*)(liq_attr*)>;
using LiqHistogramPtr = std::unique_ptr<liq_histogram, void (*)(liq_histogram*)>;
using ResultPtr = std::unique_ptr<liq_result, void (*)(liq_result*)>;

// The key of a packed r << 16 | g << 8 | b colour or key once `bits` more low bits
// of each channel are dropped.
inline uint32_t widenKey(uint32_t key, int bits) {
  const uint32_t keep = (0xFFu >> bits) * 0x010101u;
  return (key >> bits) & keep;
}

inline size_t slotOf(uint32_t key, size_t mask) {
  uint32_t h = key * 0x9E3779B1u;
  return (h ^ (h >> 15)) & mask;
}

// The slot that holds `key`, or the free slot where it belongs.
inline size_t find(const ColourHistogram& h, uint32_t key) {
  const size_t mask = h.slots.size() - 1;
  size_t i = slotOf(key, mask);
  while (h.slots[i].count != 0 && h.slots[i].key != key) i = (i + 1) & mask;
  return i;
}

// Adds cell c's pixels to the cell `key` of h, taking a free slot for a new one.
void accumulate(ColourHistogram& h, uint32_t key, const Cell& c) {
  Cell& into = h.slots[find(h, key)];
  if (into.count == 0) {
    into.key = key;
    ++h.used;
  }
  into.count += c.count;
  for (int k = 0; k < 3; ++k) into.sum[k] += c.sum[k];
}

// Lays the cells out again in a table of `size` slots, widened by `bits`.
void rehash(ColourHistogram& h, size_t size, int bits) {
  std::vector<Cell> old(size, Cell{0, 0, {0, 0, 0}});
  old.swap(h.slots);
  h.used = 0;
  h.shift += bits;
  for (const Cell& c : old)
    if (c.count != 0) accumulate(h, widenKey(c.key, bits), c);
}

// Keeps the table at most half full and the cells at most kMaxCells; true when
// the slots moved.
bool makeRoom(ColourHistogram& h) {
  if (h.used <= kMaxCells && h.used * 2 <= h.slots.size()) return false;
  while (h.used > kMaxCells) rehash(h, h.slots.size(), 1);
  if (h.used * 2 > h.slots.size()) rehash(h, h.slots.size() * 2, 0);
  return true;
}

void addCell(ColourHistogram& h, const Cell& c, int cellShift) {
  accumulate(h, widenKey(c.key, h.shift - cellShift), c);
  makeRoom(h);
}

void startTable(ColourHistogram& h) {
  if (h.slots.empty()) h.slots.assign(1024, Cell{0, 0, {0, 0, 0}});
}

std::vector<Cell> cellsInKeyOrder(const ColourHistogram& h) {
  std::vector<Cell> cells;
  cells.reserve(h.used);
  for (const Cell& c : h.slots)
    if (c.count != 0) cells.push_back(c);
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.key < b.key; });
  return cells;
}

uint8_t meanOf(const Cell& c, int channel) {
  return static_cast<uint8_t>((c.sum[channel] + c.count / 2) / c.count);
}

// The mean colour of every pixel the cells hold.
Rgb meanColour(const std::vector<Cell>& cells) {
  uint64_t count = 0, sum[3] = {0, 0, 0};
  for (const Cell& c : cells) {
    count += c.count;
    for (int k = 0; k < 3; ++k) sum[k] += c.sum[k];
  }
  auto mean = [count](uint64_t total) { return uint8_t((total + count / 2) / count); };
  return Rgb{mean(sum[0]), mean(sum[1]), mean(sum[2])};
}

// libimagequant's `colours` colours (2 to 255) for the cells' mean colours, weighted
// by their counts, into *chosen; false when the library cannot make them.
bool quantisedColours(const std::vector<Cell>& cells, int colours, std::vector<Rgb>* chosen) {
  AttrPtr attr(liq_attr_create(), liq_attr_destroy);
  if (!attr || liq_set_max_colors(attr.get(), colours) != LIQ_OK ||
      liq_set_speed(attr.get(), kLiqSpeed) != LIQ_OK)
    return false;
  LiqHistogramPtr histogram(liq_histogram_create(attr.get()), liq_histogram_destroy);
  if (!histogram) return false;

  // The library counts in unsigned int; counts past that are scaled down together.
  uint64_t largest = 0;
  for (const Cell& c : cells) largest = std::max(largest, c.count);
  const uint64_t divisor = largest / std::numeric_limits<int32_t>::max() + 1;
  std::vector<liq_histogram_entry> entries(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    entries[i].color = liq_color{meanOf(c, 0), meanOf(c, 1), meanOf(c, 2), 255};
    entries[i].count = static_cast<unsigned>(std::max<uint64_t>(1, c.count / divisor));
  }
  // The library sizes its table from the square of the first batch, in an int.
  constexpr size_t kBatch = 32768;
  for (size_t first = 0; first < entries.size(); first += kBatch) {
    int n = static_cast<int>(std::min(kBatch, entries.size() - first));
    if (liq_histogram_add_colors(histogram.get(), attr.get(), &entries[first], n, 0) != LIQ_OK)
      return false;
  }
  liq_result* raw = nullptr;
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const liq_error quantised = liq_histogram_quantize(histogram.get(), attr.get(), &raw);
  omp_set_num_threads(threads);
  if (quantised != LIQ_OK) return false;
  ResultPtr result(raw, liq_result_destroy);
  const liq_palette* palette = liq_get_palette(result.get());
  for (unsigned i = 0; i < palette->count; ++i)
    chosen->push_back(Rgb{palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
  return true;
}

// After the quantiser, each colour of an exact histogram is brought within
// kCoverLevels of an entry (in its farthest channel) while that adds at most
// kCoverBudget to the total squared error, a share of the quantiser's; then at most
// kPolishRounds rounds move entries to the mean of their colours, and covering and
// polishing take up to kCoverTurns turns. Measured on game sprites of 44 x 48 (280
// to 1400 colours): 4 or 6 levels leave colours 10 levels off, as every entry that
// could be given up would leave one of its own colours too far.
constexpr int kCoverLevels = 8;
constexpr double kCoverBudget = 0.01;
constexpr int kPolishRounds = 3;
constexpr int kCoverTurns = 3;

inline int channelGap(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

inline int64_t distance(const Rgb& a, const Rgb& b) { return squaredDistance(a, b.r, b.g, b.b); }

// A colour of the histogram with its nearest and second-nearest entries.
struct Served {
  Rgb colour;
  uint64_t count;
  int first, second;   // entries, ties to the lower as the mapping has them
  int64_t near, next;  // their squared distances
};

// The entries being refined, with how each colour of the histogram is served.
struct Coverage {
  std::vector<Rgb> entries;
  std::vector<Served> served;
  int64_t error = 0;  // squared distances to the nearest entries, weighted by the counts
};

inline int levelSum(const Rgb& c) { return c.r + c.g + c.b; }

// The entries by the sum of their channels (then index): two colours whose sums
// differ by D lie at least D * D / 3 apart, so a search can stop where that passes
// the second-nearest distance found.
std::vector<int> bySum(const std::vector<Rgb>& entries) {
  std::vector<int> order(entries.size());
  for (size_t e = 0; e < order.size(); ++e) order[e] = int(e);
  std::sort(order.begin(), order.end(), [&entries](int a, int b) {
    const int sa = levelSum(entries[size_t(a)]), sb = levelSum(entries[size_t(b)]);
    return sa != sb ? sa < sb : a < b;
  });
  return order;
}

inline void consider(const std::vector<Rgb>& entries, int e, Served& s) {
  const int64_t d = distance(entries[size_t(e)], s.colour);
  if (d < s.near || (d == s.near && e < s.first)) {
    s.second = s.first;
    s.next = s.near;
    s.first = e;
    s.near = d;
  } else if (d < s.next || (d == s.next && e < s.second)) {
    s.second = e;
    s.next = d;
  }
}

void findNearestTwo(const std::vector<Rgb>& entries, const std::vector<int>& order, Served& s) {
  s.first = s.second = int(entries.size());
  s.near = s.next = int64_t(1) << 40;  // farther than any two colours, and 3 x that fits
  const int sum = levelSum(s.colour);
  auto below = [&entries](int e, int level) { return levelSum(entries[size_t(e)]) < level; };
  const size_t from =
      size_t(std::lower_bound(order.begin(), order.end(), sum, below) - order.begin());
  for (size_t i = from; i < order.size(); ++i) {
    const int64_t gap = levelSum(entries[size_t(order[i])]) - sum;
    if (gap * gap > 3 * s.next) break;
    consider(entries, order[i], s);
  }
  for (size_t i = from; i-- > 0;) {
    const int64_t gap = sum - levelSum(entries[size_t(order[i])]);
    if (gap * gap > 3 * s.next) break;
    consider(entries, order[i], s);
  }
}

// Brings each colour's two nearest entries up to date after the entries in
// `moved` changed (every entry when `all`): a colour served by one of them is
// searched again, any other can only come nearer to one of them. Returns the error.
// The colours are shared out over the cores when there are many.
int64_t reserve(Coverage& c, const std::vector<int>& moved, bool all) {
  const std::vector<int> order = bySum(c.entries);
  std::vector<char> isMoved(c.entries.size(), 0);
  for (int e : moved) isMoved[size_t(e)] = 1;
  // Consecutive ranges of 4096 colours at least, their errors summed in order.
  const size_t items = c.served.size();
  const unsigned parts = workerCount(unsigned(items / 4096));
  auto partError = [&](unsigned part) {
    int64_t error = 0;
    for (size_t i = items * part / parts, end = items * (part + 1) / parts; i < end; ++i) {
      Served& s = c.served[i];
      if (all || isMoved[size_t(s.first)] || isMoved[size_t(s.second)])
        findNearestTwo(c.entries, order, s);
      else
        for (int e : moved) consider(c.entries, e, s);
      error += int64_t(s.count) * s.near;
    }
    return error;
  };
  if (parts <= 1) return partError(0);
  int64_t error = 0;
  runInOrder<int64_t>(0, parts, [] {}, partError,
                      [&error](unsigned, int64_t part) {
                        error += part;
                        return true;
                      },
                      parts);
  return error;
}

void serveAll(Coverage& c) { c.error = reserve(c, {}, true); }

int gapOf(const Coverage& c, const Served& s) {
  return channelGap(s.colour, c.entries[size_t(s.first)]);
}

// The colour farthest from its entry (the first of several), into *worst; its gap.
int worstGap(const Coverage& c, size_t* worst) {
  int gap = -1;
  for (size_t i = 0; i < c.served.size(); ++i) {
    const int g = gapOf(c, c.served[i]);
    if (g > gap) {
      gap = g;
      *worst = i;
    }
  }
  return gap;
}

// Gives the colour farthest from its entry, when farther than kCoverLevels, an entry
// of its own in place of the entry whose loss adds least to the error, among those
// none of whose colours would then lie farther than kCoverLevels and than today.
// False when there is no such colour or entry, or when what the steps have added to
// the error, *spent, would pass `budget`.
bool coverFarthest(Coverage& c, int64_t budget, int64_t* spent) {
  size_t worst = 0;
  if (worstGap(c, &worst) <= kCoverLevels) return false;
  const Rgb added = c.served[worst].colour;
  const size_t k = c.entries.size();
  std::vector<int64_t> change(k, 0);  // the error once `added` replaces entry e, less today's
  std::vector<char> hurt(k, 0);
  int64_t gain = 0;
  for (const Served& s : c.served) {
    const int64_t d = distance(added, s.colour);
    const int64_t w = int64_t(s.count);
    gain += w * (std::min(d, s.near) - s.near);
    change[size_t(s.first)] += w * (std::min(d, s.next) - std::min(d, s.near));
    const Rgb& then = d < s.next ? added : c.entries[size_t(s.second)];
    if (channelGap(s.colour, then) > std::max(kCoverLevels, gapOf(c, s))) hurt[size_t(s.first)] = 1;
  }
  size_t given = k;
  for (size_t e = 0; e < k; ++e)
    if (!hurt[e] && (given == k || change[e] < change[given])) given = e;
  if (given == k || *spent + gain + change[given] > budget) return false;
  *spent += gain + change[given];
  c.error += gain + change[given];
  c.entries[given] = added;
  reserve(c, {int(given)}, false);
  return true;
}

// Moves each entry to the mean of its colours unless one of them would then lie
// farther than kCoverLevels and than today; kept when the error falls and no colour
// lies farther than the farthest did. False when nothing was kept.
bool polish(Coverage& c) {
  const size_t k = c.entries.size();
  std::vector<uint64_t> sums(k * 4, 0);
  for (const Served& s : c.served) {
    uint64_t* t = &sums[size_t(s.first) * 4];
    t[0] += s.count * s.colour.r;
    t[1] += s.count * s.colour.g;
    t[2] += s.count * s.colour.b;
    t[3] += s.count;
  }
  Coverage moved{c.entries, c.served, 0};
  for (size_t e = 0; e < k; ++e) {
    const uint64_t* t = &sums[e * 4];
    if (t[3] == 0) continue;
    auto mean = [t](int channel) { return uint8_t((t[channel] + t[3] / 2) / t[3]); };
    moved.entries[e] = Rgb{mean(0), mean(1), mean(2)};
  }
  for (const Served& s : c.served) {
    const size_t e = size_t(s.first);
    if (channelGap(s.colour, moved.entries[e]) > std::max(kCoverLevels, gapOf(c, s)))
      moved.entries[e] = c.entries[e];
  }
  std::vector<int> shifted;
  for (size_t e = 0; e < k; ++e)
    if (moved.entries[e] != c.entries[e]) shifted.push_back(int(e));
  if (shifted.empty()) return false;
  size_t worst = 0;
  const int farthest = std::max(kCoverLevels, worstGap(c, &worst));
  // Past a quarter of the entries, searching every colour again costs less.
  moved.error = reserve(moved, shifted, shifted.size() * 4 > k);
  if (moved.error >= c.error || worstGap(moved, &worst) > farthest) return false;
  c = std::move(moved);
  return true;
}

// The quantiser minimises the mean error, so a colour that few pixels have can be
// left far from every entry: a stroke of one hue on a small sprite. Moves entries
// of *chosen so that each colour of the cells lies near one (see kCoverLevels), when
// the cells are `exact` colours: a widened cell's mean is no colour of the picture,
// and its pixels lie up to the cell's width apart, so there entries are only polished.
void coverFarColours(const std::vector<Cell>& cells, bool exact, std::vector<Rgb>* chosen) {
  if (chosen->size() < 2) return;
  Coverage c{*chosen, std::vector<Served>(cells.size()), 0};
  for (size_t i = 0; i < cells.size(); ++i) {
    c.served[i].colour = Rgb{meanOf(cells[i], 0), meanOf(cells[i], 1), meanOf(cells[i], 2)};
    c.served[i].count = cells[i].count;
  }
  serveAll(c);
  const int64_t budget = int64_t(double(c.error) * kCoverBudget);
  int64_t spent = 0;
  // Polishing lowers the error and can free an entry, so covering gets another turn.
  for (int turn = 0; turn < kCoverTurns; ++turn) {
    bool changed = false;
    if (exact)
      for (size_t step = 0; step < c.entries.size() && coverFarthest(c, budget, &spent); ++step)
        changed = true;
    for (int round = 0; round < kPolishRounds && polish(c); ++round) changed = true;
    if (!changed) break;
  }
  *chosen = std::move(c.entries);
}

constexpr int kCellSteps = 1 << kCellBits;  // cells along each channel

// For each channel, each step of it and each entry: the squared gaps between the
// entry's level and the nearest and the farthest level of the step. Entry 0 and
// those from the palette's count on are kNoEntry away, so that they are never
// candidates and bound nothing.
constexpr int32_t kNoEntry = 1 << 28;  // 3 x this still fits
struct StepGaps {
  std::vector<int32_t> nearest, farthest;  // [(channel * kCellSteps + step) * 256 + entry]
};

StepGaps stepGapsOf(const Palette& palette) {
  StepGaps gaps{std::vector<int32_t>(3 * kCellSteps * 256, kNoEntry),
                std::vector<int32_t>(3 * kCellSteps * 256, kNoEntry)};
  for (int e = 1; e < palette.count; ++e) {
    const Rgb& c = palette.colours[e];
    const int v[3] = {c.r, c.g, c.b};
    for (int k = 0; k < 3; ++k)
      for (int step = 0; step < kCellSteps; ++step) {
        const int lo = step * kCellSide, hi = lo + kCellSide - 1;
        const int nearGap = v[k] < lo ? lo - v[k] : (v[k] > hi ? v[k] - hi : 0);
        const int farGap = std::max(v[k] - lo, hi - v[k]);
        const size_t at = size_t(k * kCellSteps + step) * 256 + size_t(e);
        gaps.nearest[at] = nearGap * nearGap;
        gaps.farthest[at] = farGap * farGap;
      }
  }
  return gaps;
}

// The candidates of one cell into *candidates: every entry whose distance from the
// cell is within the least distance any entry has from the cell's farthest point,
// nearest first, ties in entry order.
void fillCell(const StepGaps& gaps, int cell, std::vector<ColourMap::Candidate>* candidates) {
  const size_t rows[3] = {size_t(cell >> (2 * kCellBits)) * 256,
                          size_t(kCellSteps + ((cell >> kCellBits) & (kCellSteps - 1))) * 256,
                          size_t(2 * kCellSteps + (cell & (kCellSteps - 1))) * 256};
  const int32_t *n0 = &gaps.nearest[rows[0]], *n1 = &gaps.nearest[rows[1]],
                *n2 = &gaps.nearest[rows[2]];
  const int32_t *f0 = &gaps.farthest[rows[0]], *f1 = &gaps.farthest[rows[1]],
                *f2 = &gaps.farthest[rows[2]];
  int32_t nearDist[256];
  int32_t bound = kNoEntry;
  for (int e = 0; e < 256; ++e) {
    nearDist[e] = n0[e] + n1[e] + n2[e];
    bound = std::min(bound, f0[e] + f1[e] + f2[e]);
  }
  candidates->clear();
  for (int e = 0; e < 256; ++e) {
    const int32_t least = nearDist[e];
    if (least > bound) continue;
    size_t at = candidates->size();
    candidates->push_back({least, static_cast<uint8_t>(e)});
    for (; at > 0 && (*candidates)[at - 1].least > least; --at)
      (*candidates)[at] = (*candidates)[at - 1];
    (*candidates)[at] = {least, static_cast<uint8_t>(e)};
  }
}

}  // namespace

void addToHistogram(ColourHistogram& h, const uint8_t* rgba, size_t pixels) {
  startTable(h);
  uint32_t lastPixel = 0;  // alpha 0: never a pixel that is counted
  size_t lastSlot = 0;
  for (size_t p = 0; p < pixels; ++p, rgba += 4) {
    if (rgba[3] == 0) continue;
    uint32_t pixel;
    std::memcpy(&pixel, rgba, 4);
    bool fresh = false;
    const uint32_t colour = uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
    if (pixel != lastPixel) {
      const uint32_t key = widenKey(colour, h.shift);
      lastSlot = find(h, key);
      fresh = h.slots[lastSlot].count == 0;
      if (fresh) {
        h.slots[lastSlot].key = key;
        ++h.used;
      }
      lastPixel = pixel;
    }
    Cell& c = h.slots[lastSlot];
    c.count += 1;
    c.sum[0] += rgba[0];
    c.sum[1] += rgba[1];
    c.sum[2] += rgba[2];
    // A new cell may widen or move the table; the pixel is in it by then.
    if (fresh && makeRoom(h)) lastSlot = find(h, widenKey(colour, h.shift));
  }
}

void mergeHistogram(ColourHistogram& into, ColourHistogram&& from) {
  // The cells come out the same either way round, so the smaller table is the one
  // whose cells are added.
  if (from.used > into.used) std::swap(into, from);
  if (from.used != 0) {
    if (from.shift > into.shift) rehash(into, into.slots.size(), from.shift - into.shift);
    for (const Cell& c : from.slots)
      if (c.count != 0) addCell(into, c, from.shift);
  }
  from = ColourHistogram();
}

bool buildPalette(const ColourHistogram& h, Rgb background, int size, Palette* built) {
  Palette& palette = *built;
  palette = Palette();
  palette.colours[0] = background;
  const std::vector<Cell> cells = cellsInKeyOrder(h);
  const size_t others = size_t(std::clamp(size, 1, 256) - 1);
  if (cells.empty() || others == 0) return true;
  std::vector<Rgb> colours;
  if (h.shift == 0 && cells.size() <= others) {
    for (const Cell& c : cells)
      colours.push_back(Rgb{uint8_t(c.key >> 16), uint8_t(c.key >> 8), uint8_t(c.key)});
  } else if (others == 1) {
    colours.push_back(meanColour(cells));  // the quantiser makes 2 colours at least
  } else if (!quantisedColours(cells, int(others), &colours)) {
    return false;
  } else {
    coverFarColours(cells, h.shift == 0, &colours);
  }
  for (const Rgb& c : colours) palette.colours[palette.count++] = c;
  return true;
}

int largestGapOf(const ColourHistogram& h, const ColourMap& map) {
  int largest = 0;
  for (const ColourHistogram::Cell& cell : h.slots) {
    if (cell.count == 0) continue;
    const int r = meanOf(cell, 0), g = meanOf(cell, 1), b = meanOf(cell, 2);
    const Rgb& nearest = map.palette.colours[nearestEntry(map, r, g, b)];
    largest = std::max(largest, squaredDistance(nearest, r, g, b));
  }
  return largest;
}

ColourMap makeColourMap(const Palette& palette) {
  ColourMap map;
  map.palette = palette;
  map.cells.resize(1u << (3 * kCellBits));
  if (palette.count <= 1) return map;
  const StepGaps gaps = stepGapsOf(palette);
  std::vector<ColourMap::Candidate> candidates;
  for (size_t cell = 0; cell < map.cells.size(); ++cell) {
    fillCell(gaps, int(cell), &candidates);
    map.cells[cell] = candidates;
  }
  return map;
}

namespace {

// Colours already mapped in this call, by a hash of the colour: screen recordings
// and pixel art repeat a few hundred colours.
constexpr int kCacheBits = 13;
struct MappedColours {
  uint32_t colour[1 << kCacheBits];  // r << 16 | g << 8 | b, + 1; 0 is a free slot
  uint8_t index[1 << kCacheBits];

  // The entry kept for the colour at `rgb`, found by `find` when it is not there.
  template <typename Find>
  uint8_t entryFor(const uint8_t* rgb, const Find& find) {
    const uint32_t key = (uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2]) + 1;
    const uint32_t slot = (key * 0x9E3779B1u) >> (32 - kCacheBits);
    if (colour[slot] != key) {
      colour[slot] = key;
      index[slot] = find();
    }
    return index[slot];
  }
};

}  // namespace

void mapToPalette(const ColourMap& map, const uint8_t* rgba, size_t pixels, uint8_t* indices) {
  auto cache = std::make_unique<MappedColours>();  // zeroed: every slot free
  for (size_t p = 0; p < pixels; ++p, rgba += 4)
    indices[p] = rgba[3] == 0 ? 0 : cache->entryFor(rgba, [&map, rgba] {
      return nearestEntry(map, rgba[0], rgba[1], rgba[2]);
    });
}

uint8_t nearestEntry(const ColourMap& map, int r, int g, int b) {
  const Palette& palette = map.palette;
  uint8_t best = 0;
  if (palette.count <= 1) return best;
  int cell = (r >> (8 - kCellBits)) << (2 * kCellBits) | (g >> (8 - kCellBits)) << kCellBits |
             (b >> (8 - kCellBits));
  int bestDist = std::numeric_limits<int>::max();
  // Nearest first: once the cell is farther from an entry than the best found, no
  // entry after it can come nearer, nor as near.
  for (const ColourMap::Candidate& c : map.cells[cell]) {
    if (c.least > bestDist) break;
    const int d = squaredDistance(palette.colours[c.entry], r, g, b);
    if (d < bestDist || (d == bestDist && c.entry < best)) {
      bestDist = d;
      best = c.entry;
    }
  }
  return best;
}

void markTransparentNear(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t y,
                         uint8_t* clearNear) {
  const uint8_t* above = rgba + size_t(y > 0 ? y - 1 : y) * width * 4;
  const uint8_t* row = rgba + size_t(y) * width * 4;
  const uint8_t* below = rgba + size_t(y + 1 < height ? y + 1 : y) * width * 4;
  // First whether each column of the three rows has a transparent pixel, then
  // whether a column beside has.
  for (uint32_t x = 0; x < width; ++x)
    clearNear[x] = above[4 * x + 3] == 0 || row[4 * x + 3] == 0 || below[4 * x + 3] == 0;
  uint8_t left = 0;
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t here = clearNear[x];
    clearNear[x] = left | here | (x + 1 < width ? clearNear[x + 1] : 0);
    left = here;
  }
}

namespace {

// How far `entry`'s key cast stands above that of r, g, b beyond kEdgeCastMargin.
int castAdded(const ColourMap& map, int entry, int r, int g, int b) {
  const Rgb& e = map.palette.colours[entry];
  const int allowed = castLevel(map.keyCast, r, g, b) + kEdgeCastMargin;
  return std::max(0, castLevel(map.keyCast, e.r, e.g, e.b) - allowed);
}

}  // namespace

bool edgeAllows(const ColourMap& map, uint8_t entry, int r, int g, int b) {
  return !map.keyCast.any || castAdded(map, entry, r, g, b) == 0;
}

namespace {

// nearestEdgeEntry for r, g, b, whose nearest entry is `nearest`.
uint8_t edgeEntryFrom(const ColourMap& map, uint8_t nearest, int r, int g, int b) {
  if (nearest == 0 || edgeAllows(map, nearest, r, g, b)) return nearest;
  const Palette& palette = map.palette;
  // Only where the nearest entry would add the key's cast (on a keyed outline, a
  // third of its pixels or more), a plain scan; mapFrameToPalette keeps its answers
  // by colour.
  const int reach = kEdgeReachSquared * squaredDistance(palette.colours[nearest], r, g, b);
  uint8_t best = nearest;
  int bestAdded = castAdded(map, nearest, r, g, b), bestDist = reach;
  for (int e = 1; e < palette.count; ++e) {
    const int d = squaredDistance(palette.colours[e], r, g, b);
    if (d > reach) continue;
    const int added = castAdded(map, e, r, g, b);
    if (added < bestAdded || (added == bestAdded && d < bestDist)) {
      bestAdded = added;
      bestDist = d;
      best = uint8_t(e);
    }
  }
  return best;
}

}  // namespace

uint8_t nearestEdgeEntry(const ColourMap& map, int r, int g, int b) {
  return edgeEntryFrom(map, nearestEntry(map, r, g, b), r, g, b);
}

void mapFrameToPalette(const ColourMap& map, const uint8_t* rgba, uint32_t width, uint32_t height,
                       uint8_t* indices) {
  mapToPalette(map, rgba, size_t(width) * height, indices);
  if (!map.keyCast.any) return;
  // An edge pixel's nearest entry is the one mapToPalette gave it.
  auto edges = std::make_unique<MappedColours>();  // zeroed: every slot free
  std::vector<uint8_t> clearNear(width);
  for (uint32_t y = 0; y < height; ++y) {
    markTransparentNear(rgba, width, height, y, clearNear.data());
    for (uint32_t x = 0; x < width; ++x) {
      const size_t p = size_t(y) * width + x;
      const uint8_t* pixel = rgba + 4 * p;
      if (pixel[3] != 0 && clearNear[x])
        indices[p] = edges->entryFor(pixel, [&map, pixel, nearest = indices[p]] {
          return edgeEntryFrom(map, nearest, pixel[0], pixel[1], pixel[2]);
        });
    }
  }
}
