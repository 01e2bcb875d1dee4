#!/usr/bin/env bash
# Runs the whole test suite: ImageMagick 6.9 on this machine, then ImageMagick 7
# in a Debian 13 folder. Fails when either leg fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_BUILD:-$repo/build-test}

"$repo/scripts/setup.sh"
echo "== ImageMagick 6.9 (this machine)"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

echo "== ImageMagick 7 (Debian 13 folder)"
"$repo/scripts/im7-leg.sh"
