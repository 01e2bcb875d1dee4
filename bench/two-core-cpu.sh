#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU seconds (user + system) of zodidi builds on two cores, side by side: the
# four sets of bench/run.sh's two-core table, 360 frames at -r 8, each build run
# in turn ROUNDS times and its least time kept. For telling whether a change made
# a set slower; bench/run.sh makes the material in the cache the first time.
#
#   bench/two-core-cpu.sh ROUNDS BUILD_DIR...     e.g. 5 build-old build
set -euo pipefail
if [ $# -lt 2 ]; then
  sed -n '3,8p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
rounds=$1
shift
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zodidi-bench
frames() { ls "$cache/$1"/$2 2>/dev/null | head -360 | sed 's/^/+/'; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '| set |'; for b in "$@"; do printf ' %s |' "$b"; done; echo
printf '|---|'; for _ in "$@"; do printf -- '---|'; done; echo
for set in "rec-640x421-v1 rec-*.png" "pan-1920x1080-v1 *.png" "pan-1920x1080-v1-jpeg *.jpg" \
  "photo-4000x3000-v1 *.jpg"; do
  read -r folder pattern <<<"$set"
  mapfile -t list < <(frames "$folder" "$pattern")
  [ "${#list[@]}" -gt 0 ] || { echo "no frames in $cache/$folder: run bench/run.sh once" >&2; exit 1; }
  declare -A best=()
  for _ in $(seq "$rounds"); do
    for b in "$@"; do
      rm -rf "$work/run" && mkdir "$work/run" && cp "$b/compimg.exe" "$work/run/"
      (cd "$work/run" && /usr/bin/time -f '%U %S' -o "$work/time" \
        taskset -c 0,1 "$b/zodidi" av "${list[@]}" -r 8 >/dev/null 2>&1)
      t=$(awk '{ printf "%.2f", $1 + $2 }' "$work/time")
      if [ -z "${best[$b]:-}" ] || awk -v a="$t" -v b="${best[$b]}" 'BEGIN { exit !(a < b) }'; then
        best[$b]=$t
      fi
    done
  done
  printf '| %s |' "$folder"; for b in "$@"; do printf ' %s |' "${best[$b]}"; done; echo
  unset best
done
