// SPDX-License-Identifier: GPL-3.0-or-later
// The files a run writes beside its chunks, and the guard that keeps a run from
// writing over one of its own frames.
#ifndef ZODIDI_OUTPUT_GUARD_H_
#define ZODIDI_OUTPUT_GUARD_H_

#include <string>
#include <vector>

struct RunState;

/// The list of chunk files the encoder reads.
constexpr char kSegmentList[] = "segments.txt";

/// The preview a run for `target` writes.
std::string previewNameOf(const std::string& target);

/// False, with st.failure set, when one of `outputs` is one of the run's frame files:
/// every frame is read before anything is written, but a frame the run writes over
/// would be lost.
bool refuseOverwritingFrames(RunState& st, const std::vector<std::string>& outputs);

/// The same, before any frame is read, for the files the run writes whatever the
/// frames' sizes: "segments.txt", and the preview when one is asked for.
bool refuseOverwritingFramesEarly(RunState& st);

/// The files an earlier run for `target` left in the current folder: "segments.txt",
/// the preview and the chunks that the list names (those named like the run's own).
std::vector<std::string> earlierOutputs(const std::string& target);

#endif  // ZODIDI_OUTPUT_GUARD_H_
