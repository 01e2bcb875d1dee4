// SPDX-License-Identifier: GPL-3.0-or-later
// The run's palette: made once from the colours of every frame, then each frame
// mapped to it.
#ifndef ZODIDI_RUN_PALETTE_H_
#define ZODIDI_RUN_PALETTE_H_

#include <cstdint>

#include "palette/palette.h"

struct RunState;

/// Builds the run's colour map from st.histogram, which it lets go: entry 0 is
/// st.background, at most st.opt.c + 1 entries. False, with st.failure set, when
/// the palette cannot be made.
bool buildRunPalette(RunState& st, ColourMap* map);

/// Maps one st.width x st.height RGBA frame to indices of `map`, dithered when the
/// run asks for it. Safe to call from several threads at once.
void indexFrame(const RunState& st, const ColourMap& map, const uint8_t* rgba, uint8_t* indices);

#endif  // ZODIDI_RUN_PALETTE_H_
