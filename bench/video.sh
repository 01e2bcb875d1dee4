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
#
#   bench/video.sh hdr
#
# measures only HDR clips (also measured, after the rest, without it): the first
# 120 frames of the pan as JPEG files (quality 90), coded as 10-bit HEVC in BT.2020
# with HLG and with PQ at a reference white of 203 nits, and as 10-bit HEVC in
# BT.709; each frame the clip reader gives at 256 x 144 against its JPEG resized
# there by the image library's Lanczos (bench/hdrcheck.cpp); grey and BT.709 red,
# green and blue ramps of linear light to 1000 nits coded without loss as PQ; and
# zodidi +hlg.mp4 -r 8 against zodidi +sdr10.mp4 -r 8, each the better of two runs.
# ZODIDI_BUILD=dir uses the build in dir (built when missing; without it build/ is
# brought up to date).
set -euo pipefail
mode=${1:-all}
case $mode in
  all | hdr) ;;
  *)
    echo "usage: bench/video.sh [hdr]" >&2
    exit 2
    ;;
esac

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
if [ "$mode" = all ]; then
  make_pan "$pan" 1920 1080 360
  make_pan "$uhd" 3840 2160 120
fi

# The HDR material: the pan's first 120 frames as JPEG, and clips coded from them.
hdr_frames=120
hdr_dir=$root/pan-hdr-1920x1080-$hdr_frames-v1
# The ffmpeg filter and x265 parameters that code sRGB pictures, SDR white at 203
# nits, as BT.2020 with TRANSFER (arib-std-b67 or smpte2084).
zscale_hdr() {
  echo "zscale=tin=iec61966-2-1:min=470bg:pin=709:t=$1:m=2020_ncl:p=2020:r=limited:npl=203,format=yuv420p10le"
}
x265_hdr() { echo "colorprim=bt2020:transfer=$1:colormatrix=bt2020nc:range=limited"; }
sdr10_vf="zscale=tin=iec61966-2-1:min=470bg:pin=709:t=709:m=709:p=709:r=limited,format=yuv420p10le"
sdr10_x265="colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited"
# hdr_clip NAME FILTER X265...: the JPEG frames coded into $hdr_dir/NAME.mp4.
hdr_clip() {
  local name=$1 vf=$2 x265=$3
  [ -e "$hdr_dir/$name.mp4" ] && return
  say "Making $hdr_dir/$name.mp4 (10-bit HEVC, $x265)"
  ffmpeg -hide_banner -loglevel error -y -framerate 30 -i "$hdr_dir/pan-%d.jpg" -vf "$vf" \
    -c:v libx265 -x265-params "log-level=error:$x265" -crf 18 "$hdr_dir/$name.part.mp4"
  mv "$hdr_dir/$name.part.mp4" "$hdr_dir/$name.mp4"
}
make_hdr() {
  local n=$hdr_frames i c
  mkdir -p "$hdr_dir"
  if ! [ -e "$hdr_dir/pan-$((n - 1)).jpg" ]; then
    say "Making $n pan frames as JPEG in $hdr_dir"
    ffmpeg -hide_banner -loglevel error -y -framerate 30 -i "$wall_png" -vf \
      "loop=loop=359:size=1:start=0,crop=1920:1080:x='(iw-1920)*(0.5-0.5*cos(2*PI*n/360))':y='(ih-1080)*n/359'" \
      -frames:v "$n" -start_number 0 "$hdr_dir/png-%d.png"
    for ((i = 0; i < n; i++)); do
      "${im[@]}" "$hdr_dir/png-$i.png" -quality 90 "$hdr_dir/pan-$i.part.jpg"
      mv "$hdr_dir/pan-$i.part.jpg" "$hdr_dir/pan-$i.jpg"
      rm -f "$hdr_dir/png-$i.png"
    done
  fi
  hdr_clip hlg "$(zscale_hdr arib-std-b67)" "$(x265_hdr arib-std-b67)"
  hdr_clip pq "$(zscale_hdr smpte2084)" "$(x265_hdr smpte2084)"
  hdr_clip sdr10 "$sdr10_vf" "$sdr10_x265"
  if ! [ -e "$hdr_dir/ramps.mp4" ]; then
    say "Making $hdr_dir/ramps.mp4 (ramps to 1000 nits in PQ, without loss)"
    local bands=()
    for c in white red lime blue; do bands+=("(" -size 16x1024 "gradient:$c-black" -rotate 90 ")"); done
    "${im[@]}" "${bands[@]}" -append -depth 16 "$hdr_dir/ramps.png"
    ffmpeg -hide_banner -loglevel error -y -i "$hdr_dir/ramps.png" -vf \
      "zscale=tin=linear:pin=709:t=smpte2084:m=2020_ncl:p=2020:r=limited:npl=1000,format=yuv420p10le" \
      -c:v libx265 -x265-params "log-level=error:lossless=1:$(x265_hdr smpte2084)" \
      "$hdr_dir/ramps.part.mp4"
    mv "$hdr_dir/ramps.part.mp4" "$hdr_dir/ramps.mp4"
  fi
}
make_hdr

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

at_least() { awk -v v="$1" -v bound="$2" 'BEGIN { print (v >= bound ? "within" : "PAST") }'; }

hdr_table() {
  say "Building hdrcheck"
  cmake --build "$build" --target hdrcheck -j8 >&2
  local jpgs=() i
  for ((i = 0; i < hdr_frames; i++)); do jpgs+=("$hdr_dir/pan-$i.jpg"); done
  local hlg_least hlg_mean pq_least pq_mean darker levels hue
  say "Comparing the HLG and PQ clips' frames with their JPEG files"
  read -r hlg_least hlg_mean < <("$build/hdrcheck" psnr "$hdr_dir/hlg.mp4" 256 144 "${jpgs[@]}")
  read -r pq_least pq_mean < <("$build/hdrcheck" psnr "$hdr_dir/pq.mp4" 256 144 "${jpgs[@]}")
  read -r darker levels hue < <("$build/hdrcheck" ramps "$hdr_dir/ramps.mp4" 4)
  measure hlg-zodidi "$build/zodidi" bench "+$hdr_dir/hlg.mp4" -r 8
  local h_secs=$secs h_mb=$mb
  measure sdr10-zodidi "$build/zodidi" bench "+$hdr_dir/sdr10.mp4" -r 8
  local s_secs=$secs s_mb=$mb hdr_ratio ramp_verdict=PAST
  hdr_ratio=$(ratio "$h_secs" "$s_secs")
  [ "$darker" -eq 0 ] && [ "$levels" -ge 16 ] && ramp_verdict=within
  cat <<EOF
HDR clips on $(nproc) cores, $(ffmpeg -hide_banner -version | sed -n '1s/ Copyright.*//p'). The pan's first $hdr_frames frames (1920 × 1080, JPEG quality 90) coded as

    ffmpeg -framerate 30 -i pan-%d.jpg -vf "$(zscale_hdr arib-std-b67)" -c:v libx265 -x265-params "$(x265_hdr arib-std-b67)" -crf 18 hlg.mp4

(\`smpte2084\` for PQ; \`-vf "$sdr10_vf" -x265-params "$sdr10_x265"\` for 10-bit SDR). Each frame as the clip reader gives it at 256 × 144 against its JPEG resized by the library's Lanczos (\`hdrcheck psnr\`); ramps of linear light to 1000 nits coded without loss as PQ (\`hdrcheck ramps\`); times of \`zodidi bench +CLIP -r 8\`, best of two runs, memory the peak of the process tree.

| case | measured | bound |
|---|---|---|
| HLG pan clip: PSNR of each frame against its SDR source at 256 × 144 | least ${hlg_least} dB, mean ${hlg_mean} dB | ≥ 42 dB: $(at_least "$hlg_least" 42) |
| PQ pan clip, the same | least ${pq_least} dB, mean ${pq_mean} dB | ≥ 42 dB: $(at_least "$pq_least" 42) |
| PQ grey ramp from 0 to 1000 nits | ${darker} columns darker than one before; ${levels} levels above 203 nits | none darker, ≥ 16 levels: ${ramp_verdict} |
| BT.709 red, green and blue ramps in PQ (in BT.2020) to 1000 nits: hue against the hue at 100 nits | at most ${hue}° apart | ≤ 10°: $(verdict "$hue" 10) |
| $hdr_frames HLG frames' time ÷ the same as 10-bit HEVC in BT.709 | ${h_secs} s (${h_mb} MB) ÷ ${s_secs} s (${s_mb} MB) = ${hdr_ratio} | ≤ 1.3: $(verdict "$hdr_ratio" 1.3) |
EOF
}

if [ "$mode" = hdr ]; then
  hdr_table
  exit 0
fi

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

echo
hdr_table
