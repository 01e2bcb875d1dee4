# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the benchmark scripts that run on bench/run.sh's build and cache:
# sets $build to the build folder (ZODIDI_BUILD, default build/, built when
# zodidi or the stand-in is missing) and $root to the cache folder, made when
# missing. Needs $repo and say().
build=${ZODIDI_BUILD:-$repo/build}
if ! [ -x "$build/zodidi" ] || ! [ -x "$build/compimg.exe" ]; then
  say "Building zodidi in $build"
  ZODIDI_BUILD=$build "$repo/scripts/build.sh" >&2
fi
build=$(cd "$build" && pwd)

root=${XDG_CACHE_HOME:-$HOME/.cache}/zodidi-bench
mkdir -p "$root"
root=$(cd "$root" && pwd)
