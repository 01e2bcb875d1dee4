#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds zodidi and the stand-in encoder into build/ (or $ZODIDI_BUILD).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_BUILD:-$repo/build}
"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
