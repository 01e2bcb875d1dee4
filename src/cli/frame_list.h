// SPDX-License-Identifier: GPL-3.0-or-later
// The frame list: the parsed arguments walked in order into the frames of the run.
#ifndef ZODIDI_FRAME_LIST_H_
#define ZODIDI_FRAME_LIST_H_

#include <string>

#include "cli/options.h"

struct RunState;

/// Orders file names as people count: "walk2" before "walk10".
bool naturalLess(const std::string& a, const std::string& b);

/// Walks `parsed` in order into st.opt, st.frames, st.sources, st.animations and
/// st.numFrames: expands patterns, cuts sheets, applies selections, printing the
/// line of each frame and each limit as it goes. False, with st.failure holding the
/// line, at the first argument that cannot be taken, the parser's error included.
bool listFrames(const ParsedArguments& parsed, RunState& st);

#endif  // ZODIDI_FRAME_LIST_H_
