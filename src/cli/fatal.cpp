// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Both public functions end here. std::exit flushes stdout, so the line still gets out when output
// is buffered or redirected, and atexit handlers run; control never returns to the caller.
[[noreturn]] void endWith(const char* format, va_list args) {
  std::vprintf(format, args);
  std::putchar('\n');
  std::exit(1);
}

}  // namespace

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  endWith(format, args);
}

void fatalBecause(const std::string& subject, const std::string& why, const char* format, ...) {
  if (!why.empty()) std::printf("%s: %s\n", subject.c_str(), why.c_str());
  va_list args;
  va_start(args, format);
  endWith(format, args);
}
