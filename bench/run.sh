#!/usr/bin/env bash
# Wall time and peak memory of zodidi on long runs of photo-like frames, next to
# the equivalent ImageMagick command line, plus how zodidi grows with the
# reference size and the frame count.
#
#   bench/run.sh [--frames N] [--quick]
#
#   --frames N   frames in the side-by-side case (default 360; zodidi takes
#                at most 360 and refuses more)
#   --quick      36 frames in every case, for a smoke run; the growth pair
#                becomes 3 vs 36 frames
#
# ZODIDI_BUILD=dir uses the build in dir (built there first when zodidi or
# compimg.exe is missing). Frames are cached under ${TMPDIR:-/tmp}/zodidi-bench;
# the work folders of the last run stay there too, for a look at the output.
# Exits non-zero when zodidi failed in any case.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

side_frames=360
full=360
while [ $# -gt 0 ]; do
  case $1 in
    --frames)
      [ $# -ge 2 ] || { echo "--frames needs a number" >&2; exit 2; }
      side_frames=$2
      shift 2
      ;;
    --quick)
      full=36
      side_frames=36
      shift
      ;;
    -h | --help)
      sed -n '2,17s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "unknown option: $1 (try --help)" >&2
      exit 2
      ;;
  esac
done
case $side_frames in
  '' | *[!0-9]* | 0) echo "--frames takes a positive whole number, not '$side_frames'" >&2; exit 2 ;;
esac
# The growth pair: a tenth of the frames, then all of them.
small=$((full / 10 > 0 ? full / 10 : 1))


# --- Tools ---------------------------------------------------------------

"$repo/scripts/setup.sh" time

# The ImageMagick command line: convert on 6, magick when only 7 is there.
if command -v convert >/dev/null && convert -version 2>/dev/null | grep -q 'ImageMagick 6'; then
  im=convert
elif command -v magick >/dev/null; then
  im=magick
else
  echo "no ImageMagick command line found (convert or magick)" >&2
  exit 1
fi
im_version=$("$im" -version | sed -n '1s/^Version: //p')

# --- Build ---------------------------------------------------------------

if [ -n "${ZODIDI_BUILD:-}" ]; then
  build=$ZODIDI_BUILD
  if ! [ -x "$build/zodidi" ] || ! [ -x "$build/compimg.exe" ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$(nproc)" --target zodidi compimg
  fi
else
  build=$repo/build
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zodidi compimg >/dev/null
fi
build=$(cd "$build" && pwd)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)

# --- Frames --------------------------------------------------------------

root=${TMPDIR:-/tmp}/zodidi-bench
mkdir -p "$root"

# One base: a plasma, softened a little so it looks less like noise.
make_base() {
  local dir=$1 size=$2 b=$3
  "$im" -seed $((b + 1)) -size "$size" plasma:fractal -blur 0x1.2 -depth 8 \
    "$dir/base-$b.part.png"
  mv "$dir/base-$b.part.png" "$dir/base-$b.png"
}

# One frame: a crop of one of the plasma bases, at an offset that wanders with
# the frame number, with a disc drawn over it whose place and hue change too.
# Written under a temporary name first, so a frame that exists is whole.
make_frame() {
  local dir=$1 w=$2 h=$3 i=$4 base=$5 x=$6 y=$7 cx=$8 cy=$9 r=${10} hue=${11}
  local out
  out=$(printf '%s/frame-%04d.png' "$dir" "$i")
  "$im" "$dir/base-$base.png" -crop "${w}x${h}+${x}+${y}" +repage \
    -fill "hsl($hue,80%,50%)" -stroke black -draw "circle $cx,$cy $((cx + r)),$cy" \
    -depth 8 -define png:compression-level=1 "$out.part.png"
  mv "$out.part.png" "$out"
}
export -f make_base make_frame
export im

# Makes sure frames 0 .. n-1 of the w x h kind exist and sets frames_dir.
# A frame depends only on its number, so a shorter run uses the first frames
# of a longer one. Bump the v1 in the folder name when the recipe changes.
ensure_frames() {
  local w=$1 h=$2 n=$3
  frames_dir=$root/frames-${w}x${h}-v1
  mkdir -p "$frames_dir"

  # Four bases half as large again as a frame, so the crops have room to move;
  # fixed seeds keep them the same from one machine to the next.
  local bases=4 bw=$((w * 3 / 2)) bh=$((h * 3 / 2)) b
  for ((b = 0; b < bases; b++)); do
    [ -e "$frames_dir/base-$b.png" ] || echo "$b"
  done | xargs -r -P "$(nproc)" -L 1 bash -c 'make_base "$@"' _ "$frames_dir" "${bw}x${bh}"

  local missing=() i
  for ((i = 0; i < n; i++)); do
    [ -e "$(printf '%s/frame-%04d.png' "$frames_dir" "$i")" ] || missing+=("$i")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Generating ${#missing[@]} frames of ${w}x${h} in $frames_dir"
  # Per frame: base (a new one every 90 frames), crop offset, disc centre,
  # radius, hue.
  printf '%s\n' "${missing[@]}" |
    awk -v w="$w" -v h="$h" -v bw="$bw" -v bh="$bh" -v bases="$bases" '
      function tri(t) { t -= int(t); return t < 0.5 ? 2 * t : 2 - 2 * t }
      {
        i = $1; pi = atan2(0, -1)
        r = int((w < h ? w : h) / 8)
        printf "%d %d %d %d %d %d %d %d\n", i, int(i / 90) % bases,
          int((bw - w) * (0.5 + 0.5 * sin(i * 2 * pi / 90))),
          int((bh - h) * (0.5 + 0.5 * cos(i * 2 * pi / 120))),
          r + int((w - 2 * r) * tri(i / 60)), r + int((h - 2 * r) * tri(i / 45)),
          r, (i * 7) % 360
      }' |
    xargs -P "$(nproc)" -L 1 bash -c 'make_frame "$@"' _ "$frames_dir" "$w" "$h"
}

# Sets frame_files to frames 0 .. n-1 of the w x h kind.
frames_of() {
  local w=$1 h=$2 n=$3 i
  ensure_frames "$w" "$h" "$n"
  frame_files=()
  for ((i = 0; i < n; i++)); do
    frame_files+=("$(printf '%s/frame-%04d.png' "$frames_dir" "$i")")
  done
}

# --- Runs ----------------------------------------------------------------

runs=$root/last-run
rm -rf "$runs"
mkdir -p "$runs"

# Table rows, one per run: case, tool, frames, seconds, MB, exit status, output.
rows=()
zodidi_failed=0

# The size of the first BMP in a folder and how many there are per frame,
# e.g. "256x168 x1"; the width and height sit at bytes 18 and 22 of the header.
bmp_summary() {
  local work=$1 frames=$2 first count
  first=$(find "$work" -maxdepth 1 -name 'f0*.bmp' | sort | sed -n 1p)
  count=$(find "$work" -maxdepth 1 -name 'f*.bmp' | wc -l)
  if [ -z "$first" ]; then
    echo "no BMP"
    return
  fi
  od -An -t d4 -j 18 -N 8 "$first" |
    awk -v c="$count" -v f="$frames" '{ h = $2 < 0 ? -$2 : $2; printf "%dx%d x%g\n", $1, h, c / f }'
}

# Runs one command in its own empty work folder under /usr/bin/time and adds
# its row. Output and the time line go next to the work folder, not into it.
#   measure ID CASE TOOL FRAMES COMMAND...
measure() {
  local id=$1 label=$2 tool=$3 frames=$4
  shift 4
  local dir=$runs/$id rc=0 secs kib mb out
  mkdir -p "$dir/work"
  [ "$tool" != zodidi ] || cp "$build/compimg.exe" "$dir/work/"
  echo "Running $id ($frames frames)..."
  (cd "$dir/work" && /usr/bin/time -f '%e %M' -o "$dir/time.txt" "$@" >"$dir/log.txt" 2>&1) || rc=$?
  # time puts a "Command exited with non-zero status" line before its own.
  secs=n/a kib=0
  [ -s "$dir/time.txt" ] && read -r secs kib < <(tail -n 1 "$dir/time.txt")
  mb=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')  # MB of 1024 KiB
  out=$(bmp_summary "$dir/work" "$frames")
  if [ "$tool" = zodidi ]; then
    if [ "$rc" -eq 0 ] && ! [ -s "$dir/work/bench.mov" ]; then
      out="$out, no bench.mov"
      zodidi_failed=1
    fi
    [ "$rc" -eq 0 ] || zodidi_failed=1
  fi
  if [ "$rc" -ne 0 ]; then
    echo "  $tool exited with status $rc; last lines of $dir/log.txt:"
    tail -n 5 "$dir/log.txt" | sed 's/^/    /'
  fi
  rows+=("$id|$label|$tool|$frames|$secs|$mb|$rc|$out")
  last_secs=$secs last_mb=$mb
}

# zodidi's arguments for a list of frames: the target name, then +file each.
zodidi_args() {
  local f
  zodidi_cmd=("$build/zodidi" bench)
  for f in "${frame_files[@]}"; do zodidi_cmd+=("+$f"); done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

# Side by side: 640x421 frames to a 256x168 reference, zodidi and the command line.
frames_of 640 421 "$side_frames"
zodidi_args
measure side-zodidi "640x421 -r 8 (ref 256x168)" zodidi "$side_frames" "${zodidi_cmd[@]}" -r 8
z_secs=$last_secs z_mb=$last_mb
# 7 spells 6's +map (one colour table for the whole list) as +remap.
if [ "$im" = convert ]; then common_map=+map; else common_map=+remap; fi
measure side-convert "640x421 -r 8 (ref 256x168)" "$im" "$side_frames" \
  "$im" "${frame_files[@]}" -filter Lanczos -resize '256x168!' -depth 8 "$common_map" \
  -type palette 'BMP3:f%d.bmp'
c_secs=$last_secs c_mb=$last_mb

# The same frames as JPEG files: the library decodes PNG under a lock of its own,
# one file at a time, while other formats decode side by side.
jpeg_dir=$root/frames-640x421-v1-jpeg
mkdir -p "$jpeg_dir"
jpeg_files=()
for f in "${frame_files[@]}"; do jpeg_files+=("$jpeg_dir/$(basename "${f%.png}").jpg"); done
for f in "${frame_files[@]}"; do
  j=$jpeg_dir/$(basename "${f%.png}").jpg
  [ -e "$j" ] || echo "$f $j"
done | xargs -r -P "$(nproc)" -L 1 bash -c '"$im" "$1" -quality 92 "$2.part.jpg" && mv "$2.part.jpg" "$2"' _
frame_files=("${jpeg_files[@]}")
zodidi_args
measure jpeg-zodidi "640x421 JPEG -r 8" zodidi "$side_frames" "${zodidi_cmd[@]}" -r 8
jz_secs=$last_secs jz_mb=$last_mb
measure jpeg-convert "640x421 JPEG -r 8" "$im" "$side_frames" \
  "$im" "${frame_files[@]}" -filter Lanczos -resize '256x168!' -depth 8 "$common_map" \
  -type palette 'BMP3:f%d.bmp'
jc_secs=$last_secs jc_mb=$last_mb

# Reference sizes: 256x256 frames as they are, 600x600 frames limited to 512.
frames_of 256 256 "$full"
zodidi_args
measure square-256 "256x256 (ref 256x256)" zodidi "$full" "${zodidi_cmd[@]}"
frames_of 600 600 "$full"
zodidi_args
measure square-512 "600x600 -r 9 (ref 512x512)" zodidi "$full" "${zodidi_cmd[@]}" -r 9

# Frame count: the same 640x421 kind, a tenth of the frames and then all.
frames_of 640 421 "$small"
zodidi_args
measure growth-small "640x421 -r 8 (ref 256x168)" zodidi "$small" "${zodidi_cmd[@]}" -r 8
g1_secs=$last_secs g1_mb=$last_mb
frames_of 640 421 "$full"
zodidi_args
measure growth-full "640x421 -r 8 (ref 256x168)" zodidi "$full" "${zodidi_cmd[@]}" -r 8
g2_secs=$last_secs g2_mb=$last_mb

# --- Report --------------------------------------------------------------

echo
echo "zodidi benchmark: $(nproc) cores (nproc), $(uname -m), build $build (${build_type:-unknown type})"
echo "ImageMagick: $im_version ($im)"
echo "Frames: $root/frames-*; work folders and logs: $runs"
echo
fmt='%-13s %-27s %-8s %6s %8s %8s %5s  %s\n'
# shellcheck disable=SC2059  # fmt is the table's layout
printf "$fmt" run case tool frames "wall s" "peak MB" exit output
for row in "${rows[@]}"; do
  IFS='|' read -r id label tool frames secs mb rc out <<<"$row"
  # shellcheck disable=SC2059
  printf "$fmt" "$id" "$label" "$tool" "$frames" "$secs" "$mb" "$rc" "$out"
done
echo
echo "zodidi / $im, $side_frames PNG frames of 640x421 to 256x168:" \
  "time $(ratio "$z_secs" "$c_secs")x, peak memory $(ratio "$z_mb" "$c_mb")x"
echo "zodidi / $im, $side_frames JPEG frames of 640x421 to 256x168:" \
  "time $(ratio "$jz_secs" "$jc_secs")x, peak memory $(ratio "$jz_mb" "$jc_mb")x"
echo "zodidi, $full vs $small frames ($(ratio "$full" "$small")x the frames):" \
  "time $(ratio "$g2_secs" "$g1_secs")x, peak memory $(ratio "$g2_mb" "$g1_mb")x"

if [ "$zodidi_failed" -ne 0 ]; then
  echo
  echo "zodidi failed in at least one case (see the exit column and the logs in $runs)" >&2
  exit 1
fi
