// The one colour table shared by every chunk of a run.
#ifndef ZODIDI_PALETTE_H_
#define ZODIDI_PALETTE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rgb.h"

/// 256 entries; entry 0 is the background colour, entries from `count` on are black.
struct Palette {
  std::array<Rgb, 256> colours{};
  int count = 1;
};

/// The opaque colours of a run's frames, gathered frame by frame.
struct ColourHistogram {
  std::vector<uint8_t> rgb;
};

/// Adds the opaque pixels of `pixels` RGBA pixels (alpha 255) to `histogram`;
/// pixels of alpha 0 are index 0 and take no entry.
void addToHistogram(ColourHistogram& histogram, const uint8_t* rgba, size_t pixels);
/// Adds everything `from` gathered to `into`.
void mergeHistogram(ColourHistogram& into, ColourHistogram&& from);

/// Builds the table: entry 0 is `background`; when the opaque colours number 255 or
/// fewer they are taken exactly, else they are reduced to 255 colours.
Palette buildPalette(const ColourHistogram& histogram, Rgb background);

/// A palette with the look-up cells that make nearest-colour search cheap: for each
/// 16 x 16 x 16 cell of the colour cube, the entries that can be nearest to a colour in it.
struct ColourMap {
  Palette palette;
  std::vector<std::vector<uint8_t>> cells;
};

ColourMap makeColourMap(const Palette& palette);

/// Maps RGBA pixels to indices without dithering: alpha 0 is index 0, every opaque
/// pixel its nearest entry among 1 to count - 1 (ties to the lower), never 0.
/// Safe to call from several threads at once.
void mapToPalette(const ColourMap& map, const uint8_t* rgba, size_t pixels, uint8_t* indices);

#endif  // ZODIDI_PALETTE_H_
