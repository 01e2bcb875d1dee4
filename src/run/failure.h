// SPDX-License-Identifier: GPL-3.0-or-later
// Why a stage could not go on, handed back to main, which alone ends the run.
#ifndef ZODIDI_FAILURE_H_
#define ZODIDI_FAILURE_H_

#include <string>

/// The lines a failed stage leaves for main to print, the error line last; empty
/// while the run goes on.
struct Failure {
  std::string lines;  // each ends in a line break
  bool failed() const { return !lines.empty(); }
};

/// Adds one formatted line to *failure and returns false, so that a stage can
/// `return fail(...)`.
bool fail(Failure* failure, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// The same after a line "subject: why" that says what went wrong (left out when
/// why is empty).
bool failBecause(Failure* failure, const std::string& subject, const std::string& why,
                 const char* format, ...) __attribute__((format(printf, 4, 5)));

#endif  // ZODIDI_FAILURE_H_
