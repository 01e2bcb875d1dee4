#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the tool, the stand-in encoder and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-san/ (or $ZODIDI_SAN_BUILD) and runs the
# whole test suite. Any sanitizer report, leaks included, fails the run: reports
# end the process with status 86, which no test takes for a pass.
# ImageMagick itself is not instrumented; its allocations are still tracked.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_SAN_BUILD:-$repo/build-san}

"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODIDI_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Every process the tests start inherits these: the tool, the stand-in and the
# test binary itself.
export ASAN_OPTIONS=halt_on_error=1:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$repo/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
cd "$build" && ctest --output-on-failure -j"$(nproc)"
