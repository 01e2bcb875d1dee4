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

/// Builds the table from every frame's pixels: entry 0 is `background`; when the
/// other colours number 255 or fewer they are taken exactly, else the library
/// reduces a sample of them to 255 colours.
Palette buildPalette(const std::vector<std::vector<uint8_t>>& frames, Rgb background);

/// A palette with the look-up cells that make nearest-colour search cheap: for each
/// 16 x 16 x 16 cell of the colour cube, the entries that can be nearest to a colour in it.
struct ColourMap {
  Palette palette;
  std::vector<std::vector<uint8_t>> cells;
};

ColourMap makeColourMap(const Palette& palette);

/// Maps RGB pixels to indices without dithering: the background colour is index 0,
/// every other colour its nearest entry among 1 to count - 1 (ties to the lower).
/// Safe to call from several threads at once.
void mapToPalette(const ColourMap& map, const uint8_t* rgb, size_t pixels, uint8_t* indices);

#endif  // ZODIDI_PALETTE_H_
