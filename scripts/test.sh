#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the whole test suite: ImageMagick 6.9 on this machine, then ImageMagick 7
# in a Debian 13 folder, then the suite again under the memory sanitizers and under
# the thread sanitizer, then each fuzz harness for a bounded time, then the Debian
# package on a clean Debian 12.
# Fails when any leg fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_BUILD:-$repo/build-test}

# Each test leg's output also goes to a log, from which the closing line counts them.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
leg() { "$@" 2>&1 | tee -a "$log"; }

"$repo/scripts/setup.sh"
echo "== ImageMagick 6.9 (this machine)"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
leg sh -c "cd '$build' && ctest --output-on-failure -j$(nproc)"

echo "== ImageMagick 7 (Debian 13 folder)"
leg "$repo/scripts/im7-leg.sh"

echo "== Sanitizers (this machine)"
leg "$repo/scripts/sanitize-leg.sh"

echo "== ThreadSanitizer (this machine)"
leg "$repo/scripts/tsan-leg.sh"

echo "== Fuzzing (this machine)"
"$repo/scripts/fuzz.sh"

echo "== Debian package (a clean Debian 12 folder)"
"$repo/scripts/package-check.sh"

# Reached only when every leg passed (set -e with pipefail).
tests=$(grep -oE 'tests failed out of [0-9]+' "$log" | awk '{ n += $NF } END { print n + 0 }')
echo
echo "tests: $tests passed, 0 failed"
