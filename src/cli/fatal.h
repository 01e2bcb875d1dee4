// SPDX-License-Identifier: GPL-3.0-or-later
// The single way a run ends early.
#ifndef ZODIDI_FATAL_H_
#define ZODIDI_FATAL_H_

#include <string>

/// Prints one formatted line on standard output and ends the process with status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The same, after a line "subject: why" that says what went wrong (left out when
/// why is empty).
[[noreturn]] void fatalBecause(const std::string& subject, const std::string& why,
                               const char* format, ...) __attribute__((format(printf, 3, 4)));

#endif  // ZODIDI_FATAL_H_
