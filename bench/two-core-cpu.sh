#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU seconds (user + system) of zodidi builds on two cores, side by side: the
# four sets of bench/run.sh's two-core table, 360 frames at -r 8, and the 1080p
# clip of bench/video.sh at -r 8 with `ffmpeg -threads 2 -i CLIP -f null -` taking
# its turn beside the builds; each run ROUNDS times in turn. A set's row gives each
# build's least time; the clip's gives the least, the median and the range, and
# each build's median ratio to ffmpeg's round by round. For telling whether a
# change made a set slower; bench/run.sh and bench/video.sh make the material in
# the cache the first time. ZODIDI_TWO_CORE_SETS="frames clip" picks the rows.
#
#   bench/two-core-cpu.sh ROUNDS BUILD_DIR...     e.g. 5 build-old build
set -euo pipefail
if [ $# -lt 2 ]; then
  sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
rounds=$1
shift
# The builds as given, for the table, and as absolute paths, for the runs.
names=("$@")
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
set -- "${builds[@]}"
sets=${ZODIDI_TWO_CORE_SETS:-frames clip}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zodidi-bench
frames() { ls "$cache/$1"/$2 2>/dev/null | head -360 | sed 's/^/+/'; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# cpu_of COMMAND...: runs it on cores 0 and 1 in $work/run and prints its user +
# system seconds.
cpu_of() {
  (cd "$work/run" && /usr/bin/time -f '%U %S' -o "$work/time" taskset -c 0,1 "$@" \
    >/dev/null 2>&1) || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%.2f", $1 + $2 }' "$work/time"
}
fresh() { rm -rf "$work/run" && mkdir "$work/run" && cp "$1/compimg.exe" "$work/run/"; }
# least, median and range of the numbers on standard input
spread() { sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (median %.2f, %.2f-%.2f)", v[1], m, v[1], v[NR] }'; }
printf '| set |'; for b in "${names[@]}"; do printf ' %s |' "$b"; done
[[ " $sets " == *" clip "* ]] && printf ' ffmpeg |'
echo
printf '|---|'; for _ in "$@"; do printf -- '---|'; done
[[ " $sets " == *" clip "* ]] && printf -- '---|'
echo
if [[ " $sets " == *" frames "* ]]; then
  for set in "rec-640x421-v1 rec-*.png" "pan-1920x1080-v1 *.png" "pan-1920x1080-v1-jpeg *.jpg" \
    "photo-4000x3000-v1 *.jpg"; do
    read -r folder pattern <<<"$set"
    mapfile -t list < <(frames "$folder" "$pattern")
    [ "${#list[@]}" -gt 0 ] || { echo "no frames in $cache/$folder: run bench/run.sh once" >&2; exit 1; }
    declare -A best=()
    for _ in $(seq "$rounds"); do
      for b in "$@"; do
        fresh "$b"
        t=$(cpu_of "$b/zodidi" av "${list[@]}" -r 8)
        if [ -z "${best[$b]:-}" ] || awk -v a="$t" -v b="${best[$b]}" 'BEGIN { exit !(a < b) }'; then
          best[$b]=$t
        fi
      done
    done
    printf '| %s |' "$folder"; for b in "$@"; do printf ' %s |' "${best[$b]}"; done; echo
    unset best
  done
fi
if [[ " $sets " == *" clip "* ]]; then
  clip=$cache/pan-1920x1080-360-v3.mp4
  [ -e "$clip" ] || { echo "no $clip: run bench/video.sh once" >&2; exit 1; }
  declare -A times=() ratios=()
  for _ in $(seq "$rounds"); do
    declare -A round=()
    for b in "$@"; do
      fresh "$b"
      round[$b]=$(cpu_of "$b/zodidi" av "+$clip" -r 8)
    done
    fresh "$1"
    f=$(cpu_of ffmpeg -hide_banner -loglevel error -threads 2 -i "$clip" -f null -)
    times[ffmpeg]+="$f "
    for b in "$@"; do
      times[$b]+="${round[$b]} "
      ratios[$b]+="$(awk -v a="${round[$b]}" -v f="$f" 'BEGIN { printf "%.3f", a / f }') "
    done
    unset round
  done
  printf '| %s, CPU s |' "$(basename "$clip")"
  for b in "$@" ffmpeg; do printf ' %s |' "$(tr ' ' '\n' <<<"${times[$b]}" | grep . | spread)"; done
  echo
  printf '| the same ÷ ffmpeg, round by round |'
  for b in "$@"; do printf ' %s |' "$(tr ' ' '\n' <<<"${ratios[$b]}" | grep . | spread)"; done
  echo ' |'
fi
