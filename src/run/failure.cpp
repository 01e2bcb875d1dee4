// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/failure.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Formats printf-style messages into the text of a Failure, for both fail and failBecause. The
// first pass only measures, on a copy because vsnprintf uses up its argument list; the second
// writes, with room for a terminating null that is then dropped. An empty message still adds a
// line break, so failed() becomes true.
void addLine(Failure* failure, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size > 0) {
    std::string line(size_t(size) + 1, '\0');
    std::vsnprintf(&line[0], line.size(), format, args);
    line.pop_back();
    failure->lines += line;
  }
  failure->lines += '\n';
}

}  // namespace

bool fail(Failure* failure, const char* format, ...) {
  va_list args;
  va_start(args, format);
  addLine(failure, format, args);
  va_end(args);
  return false;
}

bool failBecause(Failure* failure, const std::string& subject, const std::string& why,
                 const char* format, ...) {
  if (!why.empty()) failure->lines += subject + ": " + why + "\n";
  va_list args;
  va_start(args, format);
  addLine(failure, format, args);
  va_end(args);
  return false;
}
