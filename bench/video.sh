#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Wall time and peak memory of zodidi on video clips, next to the ffmpeg command
# line as an expert writes it, and what seeking saves.
#
#   bench/video.sh
#
# Makes, with the ffmpeg command line, a 360-frame 1920 x 1080 H.264 clip that
# pans over a 4096 x 4096 wallpaper of Debian's gnome-backgrounds, and a
# 120-frame 3840 x 2160 one; both are cached, with the wallpaper, in the cache of
# bench/run.sh, ${XDG_CACHE_HOME:-~/.cache}/zodidi-bench. Then measures, each the
# better of two runs, with the peak
# resident memory of the whole process tree (bench/treepeak.cpp):
#   zodidi +pan.mp4 -r 8 against
#   ffmpeg -i pan.mp4 -filter_complex "scale=256:144:flags=lanczos,split[a][b];[a]palettegen[p];[b][p]paletteuse" out.gif
#   zodidi +uhd.mp4 -r 10
#   zodidi +pan.mp4#300-309 -r 8 against decoding frames 0-9 alone
#   (ffmpeg -i pan.mp4 -frames:v 10 -f null -)
#   on two cores (taskset -c 0,1), the CPU seconds (user + system, the lesser of two
#   runs) of zodidi +pan.mp4 -r 8 against decoding alone,
#   ffmpeg -threads 2 -i pan.mp4 -f null -
# and prints a markdown table on standard output, progress on standard error.
# ZODIDI_BUILD=dir uses the build in dir (built when missing; without it build/ is
# brought up to date).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { echo "$*" >&2; }

"$repo/scripts/setup.sh" time >&2 || { say "setting up the packages failed"; exit 1; }

. "$repo/bench/common.sh"

# --- Material ------------------------------------------------------------

walls=$root/gnome-backgrounds
wall=$walls/root/usr/share/backgrounds/gnome/pixels-l.webp
if ! [ -e "$wall" ]; then
  say "Fetching gnome-backgrounds with apt-get download"
  mkdir -p "$walls/deb"
  rm -f "$walls"/deb/*.deb
  (cd "$walls/deb" && apt-get -q download gnome-backgrounds 2>&1 |
    grep -v '^W: Download is performed unsandboxed' >&2) || true
  if ! ls "$walls"/deb/gnome-backgrounds_*.deb >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then apt-get -q update >&2; else sudo apt-get -q update >&2; fi
    (cd "$walls/deb" && apt-get -q download gnome-backgrounds >&2)
  fi
  rm -rf "$walls/root"
  dpkg-deb -x "$walls"/deb/gnome-backgrounds_*.deb "$walls/root"
fi
# The wallpaper once as PNG: the clips are cut from it by ffmpeg's crop filter.
wall_png=$walls/pixels-l.png
[ -e "$wall_png" ] || { "${im[@]}" "$wall" "$walls/pixels-l.part.png" && mv "$walls/pixels-l.part.png" "$wall_png"; }

# A clip of n frames of w x h panning down the wallpaper and across and back.
make_pan() {
  local out=$1 w=$2 h=$3 n=$4
  [ -e "$out" ] && return
  say "Making $out ($n frames of ${w}x${h}, H.264)"
  ffmpeg -hide_banner -loglevel error -y -framerate 30 -i "$wall_png" -vf \
    "loop=loop=$((n - 1)):size=1:start=0,crop=$w:$h:x='(iw-$w)*(0.5-0.5*cos(2*PI*n/$n))':y='(ih-$h)*n/$((n - 1))',scale=out_color_matrix=bt709:out_range=tv,format=yuv420p" \
    -frames:v "$n" -c:v libx264 -preset medium -crf 18 -colorspace bt709 -color_primaries bt709 \
    -color_trc bt709 -color_range tv -movflags +faststart "$out.part.mp4"
  mv "$out.part.mp4" "$out"
}
pan=$root/pan-1920x1080-360-v3.mp4
uhd=$root/pan-3840x2160-120-v3.mp4
make_pan "$pan" 1920 1080 360
make_pan "$uhd" 3840 2160 120

# --- Measuring -------------------------------------------------------------

runs=$root/last-run/video
rm -rf "$runs"
mkdir -p "$runs"

# measure ID COMMAND...: runs it twice in a fresh folder; sets secs and mb of the
# faster run.
measure() {
  local id=$1 run s k best_s='' best_k=0
  shift
  for run in 1 2; do
    rm -rf "$runs/$id"
    mkdir -p "$runs/$id"
    cp "$build/compimg.exe" "$runs/$id/"
    say "Running $id, run $run of 2"
    (cd "$runs/$id" && "$treepeak" "$runs/$id.time" "$@" >"$runs/$id.log" 2>&1) || {
      say "  $id failed; last lines of $runs/$id.log:"
      tail -n 5 "$runs/$id.log" | sed 's/^/    /' >&2
      exit 1
    }
    read -r s k _ <"$runs/$id.time"
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then
      best_s=$s best_k=$k
    fi
  done
  secs=$best_s
  mb=$(awk -v k="$best_k" 'BEGIN { printf "%.0f", k / 1024 }')
}

# measure_cpu ID COMMAND...: runs it twice on cores 0 and 1 in a fresh folder; sets
# cpu to the lesser user + system seconds of the two.
measure_cpu() {
  local id=$1 run wall user sys
  shift
  cpu=''
  for run in 1 2; do
    rm -rf "$runs/$id"
    mkdir -p "$runs/$id"
    cp "$build/compimg.exe" "$runs/$id/"
    say "Running $id on cores 0 and 1, run $run of 2"
    (cd "$runs/$id" && /usr/bin/time -f '%e %U %S' -o "$runs/$id.cpu" taskset -c 0,1 "$@" \
      >"$runs/$id.log" 2>&1) || {
      say "  $id failed; last lines of $runs/$id.log:"
      tail -n 5 "$runs/$id.log" | sed 's/^/    /' >&2
      exit 1
    }
    read -r wall user sys < <(tail -n 1 "$runs/$id.cpu")
    local secs
    secs=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$cpu" ] || awk -v a="$secs" -v b="$cpu" 'BEGIN { exit !(a < b) }'; then
      cpu=$secs
    fi
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v bound="$2" 'BEGIN { print (v <= bound ? "within" : "PAST") }'; }

measure pan-zodidi "$build/zodidi" bench "+$pan" -r 8
z_secs=$secs z_mb=$mb
measure pan-ffmpeg ffmpeg -hide_banner -loglevel error -y -i "$pan" -filter_complex \
  "scale=256:144:flags=lanczos,split[a][b];[a]palettegen[p];[b][p]paletteuse" out.gif
f_secs=$secs f_mb=$mb
measure uhd-zodidi "$build/zodidi" bench "+$uhd" -r 10
u_secs=$secs u_mb=$mb
measure late-zodidi "$build/zodidi" bench "+$pan#300-309" -r 8
l_secs=$secs l_mb=$mb
measure first-ten ffmpeg -hide_banner -loglevel error -i "$pan" -frames:v 10 -f null -
d_secs=$secs
measure_cpu pan-zodidi-2 "$build/zodidi" bench "+$pan" -r 8
z_cpu=$cpu
measure_cpu pan-decode-2 ffmpeg -hide_banner -loglevel error -threads 2 -i "$pan" -f null -
f_cpu=$cpu

pan_ratio=$(ratio "$z_secs" "$f_secs")
late_ratio=$(ratio "$l_secs" "$d_secs")
cpu_ratio=$(ratio "$z_cpu" "$f_cpu")
cat <<EOF
Video clips on $(nproc) cores, $(ffmpeg -hide_banner -version | sed -n '1s/ Copyright.*//p'); best of two runs, memory the peak of the process tree.

| case | zodidi | ffmpeg | ratio | bound |
|---|---|---|---|---|
| 360 frames 1920 × 1080 H.264, \`-r 8\` against the palettegen GIF line | ${z_secs} s, ${z_mb} MB | ${f_secs} s, ${f_mb} MB | ${pan_ratio} | ≤ 0.5: $(verdict "$pan_ratio" 0.5) |
| 120 frames 3840 × 2160 H.264, \`-r 10\`, peak memory | ${u_secs} s, ${u_mb} MB | | | ≤ 400 MB: $(verdict "$u_mb" 400) |
| 1080p peak memory | ${z_mb} MB | | | ≤ 300 MB: $(verdict "$z_mb" 300) |
| \`#300-309\` against decoding frames 0-9 | ${l_secs} s, ${l_mb} MB | ${d_secs} s | ${late_ratio} | ≤ 2: $(verdict "$late_ratio" 2) |
| 1080p \`-r 8\` on 2 cores (\`taskset -c 0,1\`), CPU s (user + system) against \`ffmpeg -threads 2 -i CLIP -f null -\` | ${z_cpu} s | ${f_cpu} s | ${cpu_ratio} | ≤ 1.4: $(verdict "$cpu_ratio" 1.4) |
EOF
