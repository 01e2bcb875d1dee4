#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Frames that the image library decodes and resizes itself: a batch of 4096 x 4096
# TIFF files, each too large to share the library with another frame, with -r 8.
#
#   bench/library-frames.sh [--quick]
#
#   --quick   4 frames instead of 12
#
# Prints a markdown table on standard output, progress on standard error: wall
# time and CPU seconds (user + system) on every core and on two (taskset -c 0,1),
# the run with the shorter wall time of three each.
# Uses the build in $ZODIDI_BUILD (built when missing; else build/, brought up to
# date) and the cache of bench/run.sh, ${XDG_CACHE_HOME:-~/.cache}/zodidi-bench:
# the frames are cut from its gnome-backgrounds wallpapers when run.sh has
# decoded them, else from a plasma made here.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
frames=12
for arg in "$@"; do
  case $arg in
    --quick) frames=4 ;;
    -h | --help) sed -n '3,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg (try --help)" >&2; exit 2 ;;
  esac
done

say() { echo "$*" >&2; }

"$repo/scripts/setup.sh" time >&2 || { say "setting up the packages failed"; exit 1; }
. "$repo/bench/common.sh"
work=$root/last-run/library-frames
rm -rf "$work"
mkdir -p "$work"

# --- Material ------------------------------------------------------------

# Frame i: one of two 4096 x 4096 pictures, turned by i quarter turns, with a disc
# whose place and hue change from frame to frame, as an uncompressed TIFF.
dir=$root/tiff-4096-v1
mkdir -p "$dir"
bases=()
for w in pixels-l pixels-d; do
  [ -e "$root/gnome-backgrounds/$w.ppm" ] && bases+=("$root/gnome-backgrounds/$w.ppm")
done
if [ ${#bases[@]} -eq 0 ]; then
  if ! [ -e "$dir/plasma.ppm" ]; then
    say "Making a 4096x4096 plasma in $dir"
    "${im[@]}" -seed 1 -size 4096x4096 plasma:fractal -blur 0x1.2 -depth 8 "$dir/plasma.part.ppm"
    mv "$dir/plasma.part.ppm" "$dir/plasma.ppm"
  fi
  bases=("$dir/plasma.ppm")
fi
tiff_files=()
for ((i = 0; i < frames; i++)); do
  f=$(printf '%s/frame-%04d.tif' "$dir" "$i")
  tiff_files+=("$f")
  [ -e "$f" ] && continue
  say "Making $f"
  cx=$((512 + (i * 797) % 3072)) cy=$((512 + (i * 1283) % 3072))
  "${im[@]}" "${bases[$((i % ${#bases[@]}))]}" -rotate $((90 * (i % 4))) \
    -fill "hsl($((i * 37 % 360)),80%,50%)" -stroke black -draw "circle $cx,$cy $((cx + 300)),$cy" \
    -depth 8 -compress None "$f.part.tif"
  mv "$f.part.tif" "$f"
done

# --- Runs ----------------------------------------------------------------

# timed ID CORES: zodidi on the frames three times on CORES (all: every core), each
# in a fresh folder; sets wall_secs and cpu_secs of the run with the shorter wall time.
timed() {
  local id=$1 cores=$2 run wall user sys pin=()
  [ "$cores" = all ] || pin=(taskset -c "$cores")
  wall_secs='' cpu_secs=''
  local args=()
  for f in "${tiff_files[@]}"; do args+=("+$f"); done
  for run in 1 2 3; do
    rm -rf "$work/$id"
    mkdir -p "$work/$id"
    cp "$build/compimg.exe" "$work/$id/"
    say "Running $id, run $run of 3"
    (cd "$work/$id" && /usr/bin/time -f '%e %U %S' -o "$work/$id-time-$run.txt" \
      "${pin[@]}" "$build/zodidi" bench "${args[@]}" -r 8 >"$work/$id-log-$run.txt" 2>&1) ||
      { say "zodidi failed; see $work/$id-log-$run.txt"; exit 1; }
    read -r wall user sys < <(tail -n 1 "$work/$id-time-$run.txt")
    if [ -z "$wall_secs" ] || awk -v a="$wall" -v b="$wall_secs" 'BEGIN { exit !(a < b) }'; then
      wall_secs=$wall cpu_secs=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
}

timed every all
all_wall=$wall_secs all_cpu=$cpu_secs
timed two 0,1
two_wall=$wall_secs two_cpu=$cpu_secs

echo "### Frames the image library takes"
echo
echo "$frames uncompressed TIFF frames of 4096 × 4096, \`-r 8\` (256 × 256); the best wall time of three runs."
echo
echo "| cores | wall s | CPU s |"
echo "|---|---|---|"
echo "| all $(nproc) | $all_wall | $all_cpu |"
echo "| 2 (\`taskset -c 0,1\`) | $two_wall | $two_cpu |"
