# shellcheck shell=bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by every benchmark script, after scripts/setup.sh. Sets:
#   $build  the build folder: ZODIDI_BUILD when set (built only when zodidi or the
#           stand-in is missing), else build/, brought up to date with scripts/build.sh;
#   $root   the cache folder, made when missing;
#   $treepeak  bench/treepeak.cpp built into the cache;
#   wand_tool NAME: prints the path of bench/NAME.cpp built against MagickWand into
#           the cache, built again when it or bench_picture.h is newer;
#   im, im_compare, im_montage (arrays) and $im_name: the ImageMagick command line,
#           convert on 6, magick when only 7 is there.
# Needs $repo and say().
build=${ZODIDI_BUILD:-$repo/build}
if [ -z "${ZODIDI_BUILD:-}" ] || ! [ -x "$build/zodidi" ] || ! [ -x "$build/compimg.exe" ]; then
  say "Building zodidi in $build"
  ZODIDI_BUILD=$build "$repo/scripts/build.sh" >&2
fi
build=$(cd "$build" && pwd)

root=${XDG_CACHE_HOME:-$HOME/.cache}/zodidi-bench
mkdir -p "$root"
root=$(cd "$root" && pwd)

treepeak=$root/treepeak
if ! [ -x "$treepeak" ] || [ "$repo/bench/treepeak.cpp" -nt "$treepeak" ]; then
  g++ -O2 -std=c++17 -o "$treepeak.part" "$repo/bench/treepeak.cpp"
  mv "$treepeak.part" "$treepeak"
fi

if command -v convert >/dev/null && convert -version 2>/dev/null | grep -q 'ImageMagick 6'; then
  im=(convert) im_compare=(compare) im_montage=(montage) im_name=convert
elif command -v magick >/dev/null; then
  im=(magick) im_compare=(magick compare) im_montage=(magick montage) im_name=magick
else
  say "no ImageMagick command line found (convert or magick)"
  exit 1
fi

wand_tool() {
  local out=$root/$1 wand="" m
  if ! [ -x "$out" ] || [ "$repo/bench/$1.cpp" -nt "$out" ] ||
    [ "$repo/bench/bench_picture.h" -nt "$out" ]; then
    for m in MagickWand-7.Q16HDRI MagickWand-6.Q16HDRI MagickWand; do
      if pkg-config --exists "$m"; then wand=$m; break; fi
    done
    [ -n "$wand" ] || { say "no MagickWand found by pkg-config"; exit 1; }
    # shellcheck disable=SC2046
    g++ -O2 -std=c++17 -o "$out.part" "$repo/bench/$1.cpp" $(pkg-config --cflags --libs "$wand")
    mv "$out.part" "$out"
  fi
  echo "$out"
}
