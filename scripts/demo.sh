#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds zodidi and turns the bundled example frames into an avatar with the
# stand-in encoder, in work/demo (git ignores it).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_BUILD:-$repo/build}
"$repo/scripts/build.sh" >/dev/null

work="$repo/work/demo"
rm -rf "$work"
mkdir -p "$work"
cp "$build/compimg.exe" "$work/"
frames=()
for f in "$repo"/examples/bounce/*.png; do frames+=("+$f"); done
cd "$work"
"$build/zodidi" bounce "${frames[@]}" -r 8
echo
echo "Avatar file: $work/bounce.mov"
