// SPDX-License-Identifier: GPL-3.0-or-later
// A progress line on a terminal: how many frames are done, rewritten in place.
#ifndef ZODIDI_PROGRESS_H_
#define ZODIDI_PROGRESS_H_

#include <chrono>
#include <cstddef>

/// The state of one progress line; nothing is shown when standard error is no
/// terminal, so scripts and redirected output see no change.
struct Progress {
  bool shown = false;  // standard error is a terminal
  unsigned total = 0;
  std::chrono::steady_clock::time_point started, drawn;
  size_t width = 0;  // characters on the line now
};

/// Starts a line for `total` frames (it is drawn at the first step).
Progress startProgress(unsigned total);
/// Shows that `done` of the frames are done and the time since the start; redrawn at
/// most ten times a second, and always for the first and the last.
void showProgress(Progress& progress, unsigned done);
/// Clears the line, leaving the cursor at its start.
void endProgress(Progress& progress);

#endif  // ZODIDI_PROGRESS_H_
