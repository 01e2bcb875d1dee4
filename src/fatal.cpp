// SPDX-License-Identifier: GPL-3.0-or-later
#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  // exit flushes the buffered line; _exit would lose it when output is piped.
  std::exit(1);
}
