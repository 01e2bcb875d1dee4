// SPDX-License-Identifier: GPL-3.0-or-later
// The one colour table shared by every chunk of a run.
//
// Frames come as RGBA8 with alpha exactly 0 or 255: alpha 0 is index 0 (the
// background), alpha 255 an opaque pixel that maps to one of entries 1 .. count - 1.
#ifndef ZODIDI_PALETTE_H_
#define ZODIDI_PALETTE_H_

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "palette/rgb.h"

/// 256 entries; entry 0 is the background colour, entries from `count` on are black.
struct Palette {
  std::array<Rgb, 256> colours{};
  int count = 1;
};

/// The opaque colours of any number of frames, with how often each occurs. Colours
/// are counted exactly while they fit in a fixed number of cells; past that the
/// cells widen to 2, 4, 8, ... levels a channel and each keeps the sum of its
/// pixels, so the mean colour of a cell is still exact. The cells a set of pixels
/// ends up in do not depend on how it was split over histograms and merged.
struct ColourHistogram {
  struct Cell {
    uint32_t key;    // the cell's corner, r << 16 | g << 8 | b, each shifted down by `shift`
    uint64_t count;  // 0 marks a free slot
    uint64_t sum[3];
  };
  std::vector<Cell> slots;  // open addressing; empty or a power of two long
  size_t used = 0;
  int shift = 0;  // low bits of each channel that the cells ignore
};

/// Counts the opaque pixels of an RGBA8 run; pixels of alpha 0 are skipped.
void addToHistogram(ColourHistogram& h, const uint8_t* rgba, size_t pixels);

/// Adds `from` into `into`; `from` is left empty.
void mergeHistogram(ColourHistogram& into, ColourHistogram&& from);

/// Builds into *palette a table of `size` entries at most (1 to 256): entry 0 is
/// `background`; when the histogram holds size - 1 colours or fewer they are entries
/// 1.. exactly (in colour order), else libimagequant reduces the histogram to size - 1
/// colours (one is the mean of every pixel), then moved to bring the rare colours of an
/// exact histogram near an entry where that costs little. An opaque colour equal to the background
/// gets an entry of its own like any other. False when libimagequant fails.
bool buildPalette(const ColourHistogram& h, Rgb background, int size, Palette* palette);

/// A palette with the look-up cells that make nearest-colour search cheap: for each
/// 16 x 16 x 16 cell of the colour cube, the entries that can be nearest to a colour
/// in it, each with the least squared distance from the cell to it, nearest first.
struct ColourMap {
  struct Candidate {
    int32_t least;
    uint8_t entry;
  };
  Palette palette;
  std::vector<std::vector<Candidate>> cells;
  // The squared distance of the run's colour furthest from its nearest entry:
  // dithering takes no entry further than this from a pixel's colour. No bound
  // until largestGapOf sets it.
  int largestGap = INT_MAX;
  // A keyed run's key cast: a pixel at the edge of the transparent parts is given
  // no entry of more of it than its own colour has, where one within reach has no
  // more (see nearestEdgeEntry). None in a run without a key.
  KeyCast keyCast;
};

/// How far an entry's key cast may stand above an edge pixel's own.
constexpr int kEdgeCastMargin = 2;

/// How much farther than the nearest entry, as a factor of the squared distance, an
/// edge pixel's entry may lie for having no more key cast than the pixel.
constexpr int kEdgeReachSquared = 9;

/// The palette with its look-up cells filled in.
ColourMap makeColourMap(const Palette& palette);

/// The largest squared distance of a colour of `h` (each cell's mean) from its
/// nearest entry of `map`; 0 for an empty histogram.
int largestGapOf(const ColourHistogram& h, const ColourMap& map);

/// Maps RGBA8 pixels to indices without dithering: alpha 0 is index 0, every opaque
/// pixel its nearest entry among 1 to count - 1 (ties to the lower), never 0.
/// Safe to call from several threads at once.
void mapToPalette(const ColourMap& map, const uint8_t* rgba, size_t pixels, uint8_t* indices);

/// The entry among 1 to count - 1 nearest to r, g, b (ties to the lower); 0 when the
/// palette has no other entry.
uint8_t nearestEntry(const ColourMap& map, int r, int g, int b);

/// Sets clearNear[x], for each pixel x of row y of a width x height RGBA8 frame, to
/// whether it or one of its eight neighbours is transparent: an opaque one so marked
/// lies at the edge where a key's cast would show as a fringe.
void markTransparentNear(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t y,
                         uint8_t* clearNear);

/// Whether `entry`'s key cast (map.keyCast) stands at most kEdgeCastMargin above that
/// of the colour r, g, b; always true in a run without a key.
bool edgeAllows(const ColourMap& map, uint8_t entry, int r, int g, int b);

/// The entry for r, g, b at the edge of the transparent parts: the nearest when
/// edgeAllows it, else among the entries within kEdgeReachSquared of the nearest's
/// squared distance the one that adds least key cast beyond kEdgeCastMargin (none
/// when one is allowed), the nearest of those.
uint8_t nearestEdgeEntry(const ColourMap& map, int r, int g, int b);

/// Maps a width x height frame as mapToPalette does, the pixels at the edge of its
/// transparent parts (markTransparentNear) to nearestEdgeEntry.
/// Safe to call from several threads at once.
void mapFrameToPalette(const ColourMap& map, const uint8_t* rgba, uint32_t width, uint32_t height,
                       uint8_t* indices);

#endif  // ZODIDI_PALETTE_H_
