#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the tool, the stand-in encoder and the tests with ThreadSanitizer into
# build-tsan/ (or $ZODIDI_TSAN_BUILD) and runs the whole test suite. Any report of
# a race or a lock-order inversion ends the process with status 86, which no test
# takes for a pass. Reports inside the libraries that scripts/tsan.supp names
# (uninstrumented code whose own synchronisation the sanitizer cannot see) are
# suppressed; a race in our own code is not.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_TSAN_BUILD:-$repo/build-tsan}

"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODIDI_TSAN=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Every process the tests start inherits this: the tool, the stand-in and the
# test binary itself.
export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:suppressions=$repo/scripts/tsan.supp"
cd "$build" && ctest --output-on-failure -j"$(nproc)"
