// SPDX-License-Identifier: GPL-3.0-or-later
#include "palette/run_palette.h"

#include "cli/run_state.h"
#include "palette/dither.h"

bool buildRunPalette(RunState& st, ColourMap* map) {
  Palette palette;
  // Entry 0 is the background, so c = 255 asks for the full 256 entries.
  const bool built = buildPalette(st.histogram, st.background, st.opt.c + 1, &palette);
  if (built) {
    *map = makeColourMap(palette);
    if (st.opt.d != 0) map->largestGap = largestGapOf(st.histogram, *map);
    if (st.opt.k.set) map->keyCast = keyCastOf(st.opt.k.colour);
  }
  // Emptied on failure too, and only after largestGapOf has read it.
  st.histogram = ColourHistogram();
  if (!built) return fail(&st.failure, "ERROR trying to build the palette");
  return true;
}

void indexFrame(const RunState& st, const ColourMap& map, const uint8_t* rgba, uint8_t* indices) {
  // Tests d as buildRunPalette does, so a map built there reaches the dithering with largestGap
  // set.
  if (st.opt.d != 0)
    ditherToPalette(map, rgba, st.width, st.height, indices);
  else
    mapFrameToPalette(map, rgba, st.width, st.height, indices);
}
