// SPDX-License-Identifier: GPL-3.0-or-later
// Mapping frames to the shared palette with a fixed dither pattern.
#ifndef ZODIDI_DITHER_H_
#define ZODIDI_DITHER_H_

#include <cstdint>

#include "palette/palette.h"

/// Maps a width x height frame of RGBA8 pixels (top row first) to indices, dithered:
/// each opaque pixel's colour is made up of a few palette entries at most twice as
/// far from it as its nearest and no further than map.largestGap, weighed so that
/// their mean comes close to it, and the pixel's place in a fixed blue-noise
/// threshold tile picks one of them; in a keyed run a pixel next to a transparent
/// one mixes only entries that edgeAllows. The index depends only on the pixel's
/// colour and place and the transparency around it (and the map), so a pixel that
/// keeps its colour from one frame to the next keeps its index. Alpha 0 is index 0
/// and opaque pixels take entries 1 to count - 1 only, as mapToPalette maps them.
/// Safe to call from several threads at once.
void ditherToPalette(const ColourMap& map, const uint8_t* rgba, uint32_t width, uint32_t height,
                     uint8_t* indices);

#endif  // ZODIDI_DITHER_H_
