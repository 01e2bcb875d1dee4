// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a picture was drawn on a flat background colour: a sprite on magenta, a
// cell of a sheet on teal. A photograph or a clip has no such background, however
// dark or bright it gets.
#ifndef ZODIDI_FLAT_BACKGROUND_H_
#define ZODIDI_FLAT_BACKGROUND_H_

#include <cstdint>

#include "palette/rgb.h"

/// A flat background holds at least this share, in per mille, of the picture's
/// opaque pixels: sprites on their canvas or cut tight hold 21 % and more, most
/// sprites scaled to a power of two 6 % and more; photographs and clips hold 0.1 %
/// and less, a rendered wallpaper with a flat corner 7 %.
constexpr uint32_t kFlatRegionPerMille = 50;

/// ... and at least this share, in per mille, of the pixels on the picture's edge,
/// for a background lies all around what is drawn on it: sprites unscaled hold 75 %
/// and more, most scaled ones 45 % and more; the wallpaper with the flat corner 23 %,
/// a terminal recording, whose window has a frame of another colour, 42 %.
constexpr uint32_t kFlatEdgePerMille = 450;

/// What a picture holds of the key colour at its edge. The picture's edge is the
/// frame's border and every opaque pixel next to a transparent one (bars, the
/// cleared parts of a sprite).
struct FlatBackground {
  uint64_t opaque = 0;   // opaque pixels
  uint64_t region = 0;   // opaque pixels of exactly the key colour joined to the edge
  uint64_t edge = 0;     // opaque pixels on the edge
  uint64_t edgeKey = 0;  // of them, those of exactly the key colour
};

/// Measures the region of exactly `key` (alpha ignored) among the opaque pixels of a
/// width x height RGBA8 picture, top row first, that is joined to the picture's edge
/// through its four neighbours. Pixels of alpha 0 are outside the picture.
FlatBackground measureFlatBackground(const uint8_t* rgba, uint32_t width, uint32_t height, Rgb key);

/// Whether the picture has a flat background of `key`: a region of exactly that
/// colour joined to its edge that holds kFlatRegionPerMille of its opaque pixels and
/// kFlatEdgePerMille of its edge. Called on the first frame laid on its canvas before any pixel is
/// keyed (bars and transparent pixels alpha 0, the rest opaque).
bool hasFlatBackground(const uint8_t* rgba, uint32_t width, uint32_t height, Rgb key);

#endif  // ZODIDI_FLAT_BACKGROUND_H_
