// SPDX-License-Identifier: GPL-3.0-or-later
// Bringing frames to the reference size.
#ifndef ZODIDI_NORMALISE_H_
#define ZODIDI_NORMALISE_H_

#include <cstdint>

#include "readers/frame_source.h"

struct RunState;

/// Opens the first frame and plans, from its header, how it is brought under the
/// resolution limit and to power-of-two sides; settles the reference size and its
/// ratio, and leaves the frame in st.first for importFrames. Prints nothing. False,
/// with st.failure set, when the frame cannot be opened or its crop does not fit.
bool normaliseFirstFrame(RunState& st);

/// Decodes the first frame as planned, prints its lines, settles the background
/// colour and the keying from its pixels and keeps it in st.store; meanwhile reads
/// every further frame and fits (or, in stretch mode, stretches) it to the
/// reference size, centred on the background colour. False, with st.failure set,
/// at the first frame that cannot be read or kept.
bool importFrames(RunState& st);

/// The size a columns x rows frame takes in fit mode: the axis that limits the
/// frame takes the reference side, the other is rounded and never exceeds it, and
/// a side within one pixel of the reference side takes the reference side.
/// `shapeScale` is the change of aspect ratio the first frame's picture underwent,
/// applied to this frame's ratio too, so frames of the first frame's shape fill it.
FrameSize fitSize(uint32_t columns, uint32_t rows, uint16_t width, uint16_t height, double ratio1,
                  double shapeScale);

#endif  // ZODIDI_NORMALISE_H_
