// SPDX-License-Identifier: GPL-3.0-or-later
// The single way a run ends early.
#ifndef ZODIDI_FATAL_H_
#define ZODIDI_FATAL_H_

/// Prints one formatted line on standard output and ends the process with status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // ZODIDI_FATAL_H_
