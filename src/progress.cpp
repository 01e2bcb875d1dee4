// SPDX-License-Identifier: GPL-3.0-or-later
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

// Rewrites one status line on standard error, with the width kept in Progress tying the calls
// together: zero means nothing is drawn, so the next draw skips the time check and endProgress
// writes nothing.
Progress startProgress(unsigned total) {
  Progress progress;
  progress.shown = ::isatty(2) == 1;
  progress.total = total;
  progress.started = std::chrono::steady_clock::now();
  return progress;
}

void showProgress(Progress& progress, unsigned done) {
  if (!progress.shown) return;
  const auto now = std::chrono::steady_clock::now();
  // The final count passes even within 100 ms of the last draw, so the line does not stop short of
  // the total.
  if (progress.width != 0 && done < progress.total &&
      now - progress.drawn < std::chrono::milliseconds(100))
    return;
  progress.drawn = now;
  const double seconds = std::chrono::duration<double>(now - progress.started).count();
  char text[96];
  int length = std::snprintf(text, sizeof text, "Importing frames: %u of %u, %.1f s", done,
                             progress.total, seconds);
  if (length < 0) return;
  std::string line = "\r" + std::string(text);
  // Spaces over what is left of a longer line before.
  if (progress.width > size_t(length)) line.append(progress.width - size_t(length), ' ');
  // Holds the widest text so far, so endProgress blanks every column used: 40 characters, then 38,
  // adds two spaces and leaves 40.
  progress.width = std::max(progress.width, size_t(length));
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void endProgress(Progress& progress) {
  if (!progress.shown || progress.width == 0) return;
  std::fputs(("\r" + std::string(progress.width, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  progress.width = 0;
}
