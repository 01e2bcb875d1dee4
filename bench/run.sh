#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Wall time and peak memory of zodidi next to the ImageMagick command line as an
# expert writes it (resize on read, JPEG size hints), on generated frames, on
# Debian's wallpapers cut into photo-sized frames, on a real screen recording
# made under Xvfb, and on an optimised animated GIF; then the quality of
# zodidi's undithered palette next to ImageMagick's and pngquant's (PSNR); then
# bench/video.sh (video clips), bench/dither.sh (-d and -f point) and
# bench/library-frames.sh (4096 x 4096 TIFF frames that the library decodes).
#
#   bench/run.sh [--frames N] [--quick] [--two-cores SET] [--formats]
#
#   --frames N   frames in the side-by-side cases (default 360; zodidi takes
#                at most 360 and refuses more)
#   --quick      36 frames in every case, for a smoke run; the growth pair
#                becomes 3 vs 36 frames
#   --two-cores SET  only the two-core row of one set, then stop: rec, pan-png,
#                pan-jpeg, photo, or a folder of PNG frames (its first N, by name)
#   --formats    only the WebP and HEIC sets (4096 x 4096 WebP stills, 4000 x
#                3000 HEIC photos, the recording as an animated WebP), and their
#                table
#
# A leg on two cores (taskset -c 0,1) sets zodidi's CPU time against decoding
# alone (bench/decodefloor.cpp) and its wall time against vipsthumbnail.
#
# Progress goes to standard error, the markdown tables to standard output.
# Every command runs twice and the faster run counts; memory is the peak
# resident memory of the command's whole process tree (bench/treepeak.cpp).
#
# ZODIDI_BUILD=dir uses the build in dir (scripts/build.sh builds there when
# zodidi or compimg.exe is missing; without ZODIDI_BUILD it brings build/ up
# to date). Packages come through scripts/setup.sh; the wallpapers through
# apt-get download. Downloads and generated frames are cached in
# ${XDG_CACHE_HOME:-~/.cache}/zodidi-bench, and the work folders of the last run
# stay there too (last-run/), for a look at the output.
# Exits non-zero when zodidi failed in any case it supports.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
started=$(date +%s)

side_frames=360
full=360
quick=0
only=''
formats_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --frames)
      [ $# -ge 2 ] || { echo "--frames needs a number" >&2; exit 2; }
      side_frames=$2
      shift 2
      ;;
    --two-cores)
      [ $# -ge 2 ] || { echo "--two-cores needs a set" >&2; exit 2; }
      only=$2
      shift 2
      ;;
    --quick)
      full=36
      side_frames=36
      quick=1
      shift
      ;;
    --formats)
      formats_only=1
      shift
      ;;
    -h | --help)
      sed -n '3,36s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "unknown option: $1 (try --help)" >&2
      exit 2
      ;;
  esac
done
case $only in
  '' | rec | pan-png | pan-jpeg | photo) ;;
  *) [ -d "$only" ] || { echo "--two-cores takes rec, pan-png, pan-jpeg, photo or a folder, not '$only'" >&2; exit 2; } ;;
esac
case $side_frames in
  '' | *[!0-9]* | 0) echo "--frames takes a positive whole number, not '$side_frames'" >&2; exit 2 ;;
esac
# The growth pair: a tenth of the frames, then all of them.
small=$((full / 10 > 0 ? full / 10 : 1))
# The optimised GIF: as long as a screen recording of 783 frames; zodidi takes
# its first side_frames.
gif_frames=783
[ "$quick" -eq 0 ] || gif_frames=80
[ "$gif_frames" -ge "$side_frames" ] || gif_frames=$side_frames
# Material is generated side by side, one thread a process, on at most 8 cores:
# the machine may be shared.
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

say() { echo "$*" >&2; }

# --- Tools ---------------------------------------------------------------

"$repo/scripts/setup.sh" xvfb x11-apps xterm fonts-dejavu-core pngquant libvips-tools time >&2 ||
  { say "setting up the packages failed"; exit 1; }

# The build, the cache, treepeak and the ImageMagick command line ($im).
. "$repo/bench/common.sh"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)

# The generators below are exported to xargs; they run the plain command $imc.
imc=$im_name
export imc
im_version=$("${im[@]}" -version | sed -n '1s/^Version: ImageMagick //p' | cut -d' ' -f1-2)
# 7 spells 6's +map (one colour table for the whole list) as +remap.
if [ "$im_name" = convert ]; then common_map=+map; else common_map=+remap; fi

# --- Build ---------------------------------------------------------------

# Decoding alone, the floor of the import's work (bench/decodefloor.cpp).
decodefloor=$root/decodefloor
if ! [ -x "$decodefloor" ] || [ "$repo/bench/decodefloor.cpp" -nt "$decodefloor" ]; then
  g++ -O2 -std=c++17 -o "$decodefloor.part" "$repo/bench/decodefloor.cpp" \
    $(pkg-config --cflags --libs spng libjpeg libwebp libheif)
  mv "$decodefloor.part" "$decodefloor"
fi

# --- Generated frames ----------------------------------------------------

# One base: a plasma, softened a little so it looks less like noise.
make_base() {
  local dir=$1 size=$2 b=$3
  $imc -seed $((b + 1)) -size "$size" plasma:fractal -blur 0x1.2 -depth 8 \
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
  $imc "$dir/base-$base.png" -crop "${w}x${h}+${x}+${y}" +repage \
    -fill "hsl($hue,80%,50%)" -stroke black -draw "circle $cx,$cy $((cx + r)),$cy" \
    -depth 8 -define png:compression-level=1 "$out.part.png"
  mv "$out.part.png" "$out"
}

# One crop of a decoded wallpaper, optionally scaled, to PNG or JPEG.
#   make_crop SOURCE OUT CROP SCALE   (SCALE "-" for none)
make_crop() {
  local src=$1 out=$2 crop=$3 scale=$4 ext=${2##*.}
  local args=("$src" -crop "$crop" +repage)
  [ "$scale" = - ] || args+=(-filter Lanczos -resize "$scale!")
  case $ext in
    png) args+=(-depth 8 -define png:compression-level=1) ;;
    jpg) args+=(-depth 8 -quality 90) ;;
  esac
  $imc "${args[@]}" "$out.part.$ext"
  mv "$out.part.$ext" "$out"
}

# A JPEG copy of a PNG frame.
make_jpeg() {
  $imc "$1" -quality "$3" "$2.part.jpg"
  mv "$2.part.jpg" "$2"
}
export -f make_base make_frame make_crop make_jpeg
# Generating side by side: one thread a process.
gen=(env MAGICK_THREAD_LIMIT=1 bash -c)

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
  done | xargs -r -P "$jobs" -L 1 "${gen[@]}" 'make_base "$@"' _ "$frames_dir" "${bw}x${bh}"

  local missing=() i
  for ((i = 0; i < n; i++)); do
    [ -e "$(printf '%s/frame-%04d.png' "$frames_dir" "$i")" ] || missing+=("$i")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  say "Generating ${#missing[@]} frames of ${w}x${h} in $frames_dir"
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
    xargs -P "$jobs" -L 1 "${gen[@]}" 'make_frame "$@"' _ "$frames_dir" "$w" "$h"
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

# JPEG copies (quality q) of frame_files in folder dir; sets jpeg_files.
jpegs_of() {
  local dir=$1 q=$2 f j
  mkdir -p "$dir"
  for f in "${frame_files[@]}"; do
    j=$dir/$(basename "${f%.png}").jpg
    [ -e "$j" ] || echo "$f $j"
  done | xargs -r -P "$jobs" -L 1 "${gen[@]}" 'make_jpeg "$2" "$3" "$1"' _ "$q"
  jpeg_files=()
  for f in "${frame_files[@]}"; do jpeg_files+=("$dir/$(basename "${f%.png}").jpg"); done
}

# --- Debian's wallpapers -------------------------------------------------

# The 4096 x 4096 wallpapers of gnome-backgrounds, unpacked once. Debian 12's
# 43.1 ships rendered scenes rather than camera photographs; pixels-l and
# pixels-d are the most photographic of them (lit, shaded, depth of field,
# 380 000 colours in each).
walls=$root/gnome-backgrounds
wall_dir=$walls/root/usr/share/backgrounds/gnome
fetch_walls() {
  if ! [ -e "$wall_dir/pixels-l.webp" ] || ! [ -e "$wall_dir/pixels-d.webp" ]; then
    say "Fetching gnome-backgrounds with apt-get download"
    mkdir -p "$walls/deb"
    rm -f "$walls"/deb/*.deb
    # apt-get download writes into the current folder; as root it warns that its
    # sandbox user cannot write there, and downloads all the same.
    (cd "$walls/deb" && apt-get -q download gnome-backgrounds 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) || true
    if ! ls "$walls"/deb/gnome-backgrounds_*.deb >/dev/null 2>&1; then
      say "apt-get download failed; updating the package lists and trying again"
      if [ "$(id -u)" -eq 0 ]; then apt-get -q update >&2; else sudo apt-get -q update >&2; fi
      (cd "$walls/deb" && apt-get -q download gnome-backgrounds >&2)
    fi
    rm -rf "$walls/root"
    dpkg-deb -x "$walls"/deb/gnome-backgrounds_*.deb "$walls/root"
  fi
  # Decoded once to PPM: every crop reads 48 MB of plain pixels instead of
  # decoding 4096 x 4096 WebP again.
  for w in pixels-l pixels-d; do
    [ -e "$walls/$w.ppm" ] || {
      "${im[@]}" "$wall_dir/$w.webp" -depth 8 "$walls/$w.part.ppm"
      mv "$walls/$w.part.ppm" "$walls/$w.ppm"
    }
  done
}
[ -n "$only" ] || fetch_walls

# The pan: frame i is the 1920 x 1080 crop of pixels-l at an offset that moves
# down the picture over 360 frames and sweeps across and back; sets pan_png
# and pan_jpg to frames 0 .. n-1 (and makes those missing).
pan_of() {
  local n=$1 dir=$root/pan-1920x1080-v1 i
  mkdir -p "$dir"
  for ((i = 0; i < n; i++)); do
    [ -e "$(printf '%s/pan-%04d.png' "$dir" "$i")" ] || echo "$i"
  done | awk -v d="$dir" '{
      pi = atan2(0, -1); i = $1
      x = int((4096 - 1920) * (0.5 - 0.5 * cos(i * 2 * pi / 360)))
      y = int((4096 - 1080) * (i % 360) / 359)
      printf "%s/pan-%04d.png 1920x1080+%d+%d\n", d, i, x, y
    }' | xargs -r -P "$jobs" -L 1 "${gen[@]}" 'make_crop "$1" "$2" "$3" -' _ "$walls/pixels-l.ppm"
  pan_png=()
  for ((i = 0; i < n; i++)); do pan_png+=("$(printf '%s/pan-%04d.png' "$dir" "$i")"); done
  frame_files=("${pan_png[@]}")
  jpegs_of "$root/pan-1920x1080-v1-jpeg" 90
  pan_jpg=("${jpeg_files[@]}")
}

# Photo-sized frames: 4000 x 3000 JPEGs (quality 90), each a 2048 x 1536 crop of
# pixels-l or pixels-d (taking turns) at its own offset, scaled up; sets
# photo_files to frames 0 .. n-1.
photos_of() {
  local n=$1 dir=$root/photo-4000x3000-v1 i missing=()
  mkdir -p "$dir"
  for ((i = 0; i < n; i++)); do
    [ -e "$(printf '%s/photo-%04d.jpg' "$dir" "$i")" ] || missing+=("$i")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "Generating ${#missing[@]} photo-sized JPEGs of 4000x3000 in $dir (a minute or two)"
    printf '%s\n' "${missing[@]}" | awk -v d="$dir" -v w="$walls" '{
        i = $1
        x = (i * 197) % (4096 - 2048); y = (i * 131) % (4096 - 1536)
        printf "%s/pixels-%s.ppm %s/photo-%04d.jpg 2048x1536+%d+%d\n", w, (i % 2 ? "d" : "l"), d, i, x, y
      }' | xargs -P "$jobs" -L 1 "${gen[@]}" 'make_crop "$1" "$2" "$3" 4000x3000' _
  fi
  photo_files=()
  for ((i = 0; i < n; i++)); do photo_files+=("$(printf '%s/photo-%04d.jpg' "$dir" "$i")"); done
}

# --- The screen recording ------------------------------------------------

# At least n frames of the xterm recording (640 x 421) and the optimised GIF of
# them; sets rec_files (the first side_frames) and rec_gif.
recording_of() {
  local n=$1 dir=$root/rec-640x421-v1 have=0 i
  if [ -e "$dir/count" ]; then have=$(cat "$dir/count"); fi
  if [ "$have" -lt "$n" ]; then
    say "Recording $n frames of an xterm under Xvfb into $dir (about a minute)"
    rm -rf "$dir"
    "$repo/bench/record-screen.sh" "$dir" "$n" 640x421
    echo "$n" >"$dir/count"
    have=$n
  fi
  rec_gif=$dir/rec-$n.gif
  if ! [ -e "$rec_gif" ]; then
    say "Making the optimised GIF of $n frames"
    local gifs=$dir/gif-parts list=() batch=100 start end
    rm -rf "$gifs"
    mkdir -p "$gifs"
    # One colour table for all frames, undithered, so unchanged pixels stay
    # unchanged: 256 colours of every tenth frame.
    for ((i = 0; i < n; i += 10)); do list+=("$(printf '%s/rec-%04d.png' "$dir" "$i")"); done
    "${im_montage[@]}" "${list[@]}" -mode concatenate -tile 10x "$gifs/sample.png"
    "${im[@]}" "$gifs/sample.png" +dither -colors 256 -unique-colors "$gifs/palette.png"
    # 783 whole frames are more than the library's stock resource limits hold,
    # so the frames are optimised a hundred at a time. Each part starts with
    # the last frame of the part before, whole, and drops it once every frame
    # after it is cut to the rectangle that changed (compare-any, frames laid
    # over what is there) and its unchanged pixels made transparent.
    for ((start = 0; start < n; start += batch)); do
      end=$((start + batch < n ? start + batch : n))
      list=()
      for ((i = (start > 0 ? start - 1 : 0); i < end; i++)); do
        list+=("$(printf '%s/rec-%04d.png' "$dir" "$i")")
      done
      local drop=()
      [ "$start" -eq 0 ] || drop=(-delete 0)
      "${im[@]}" "${list[@]}" +dither -remap "$gifs/palette.png" -dispose none -delay 10 \
        -layers compare-any -layers optimize-transparency "${drop[@]}" \
        "$(printf '%s/part-%04d.gif' "$gifs" "$start")"
    done
    "${im[@]}" "$gifs"/part-*.gif -loop 0 "$rec_gif.part.gif"
    rm -rf "$gifs"
    mv "$rec_gif.part.gif" "$rec_gif"
  fi
  rec_files=()
  for ((i = 0; i < side_frames && i < have; i++)); do rec_files+=("$(printf '%s/rec-%04d.png' "$dir" "$i")"); done
}

# --- Runs ----------------------------------------------------------------

runs=$root/last-run
rm -rf "$runs"
mkdir -p "$runs"
zodidi_failed=0

# Runs one command twice, each time in its own empty work folder, under
# treepeak; the faster run counts. Sets last_secs, last_mb (peak of the process
# tree, MB of 1024 KiB) and last_note ("not supported by this build"
# when zodidi refused a frame argument it names in UNSUPPORTED_ARG, else empty).
# Output goes to log-N.txt next to the work folder, not into it.
#   measure ID TOOL COMMAND...
measure() {
  local id=$1 tool=$2
  shift 2
  local dir=$runs/$id run rc secs kib best_secs='' best_kib=0
  last_note=''
  for run in 1 2; do
    rm -rf "$dir/work"
    mkdir -p "$dir/work"
    [ "$tool" != zodidi ] || cp "$build/compimg.exe" "$dir/work/"
    say "Running $id, $tool, run $run of 2"
    rc=0
    (cd "$dir/work" && "$treepeak" "$dir/time-$run.txt" "$@" >"$dir/log-$run.txt" 2>&1) || rc=$?
    secs='' kib=0
    if [ -s "$dir/time-$run.txt" ]; then read -r secs kib _ <"$dir/time-$run.txt"; fi
    if [ "$rc" -ne 0 ]; then
      if [ "$tool" = zodidi ] && [ -n "${UNSUPPORTED_ARG:-}" ] &&
        grep -qF "ERROR trying to read ${UNSUPPORTED_ARG#+}" "$dir/log-$run.txt"; then
        last_note="not supported by this build"
        say "  zodidi refused ${UNSUPPORTED_ARG}: not supported by this build"
        break
      fi
      say "  $tool exited with status $rc; last lines of $dir/log-$run.txt:"
      tail -n 5 "$dir/log-$run.txt" | sed 's/^/    /' >&2
      [ "$tool" != zodidi ] || zodidi_failed=1
      last_note="failed (status $rc)"
      break
    fi
    if [ "$tool" = zodidi ] && ! [ -s "$dir/work/bench.mov" ]; then
      say "  zodidi left no bench.mov"
      zodidi_failed=1
      last_note="no bench.mov"
      break
    fi
    if [ -z "$best_secs" ] || awk -v a="$secs" -v b="$best_secs" 'BEGIN { exit !(a < b) }'; then
      best_secs=$secs best_kib=$kib
    fi
  done
  last_secs=$best_secs
  last_mb=$(awk -v k="$best_kib" 'BEGIN { printf "%.1f", k / 1024 }')
}

# Two significant digits, without an exponent: 123.4 -> 120, 7.46 -> 7.5.
sig2() {
  awk -v x="$1" 'BEGIN {
    if (x == "" || x == "n/a") { printf "n/a"; exit }
    if (x == 0) { printf "0"; exit }
    a = x < 0 ? -x : x
    e = int(log(a) / log(10)); if (10 ^ e > a) e--
    d = 1 - e
    if (d > 0) printf "%." d "f", x
    else { s = 10 ^ -d; printf "%d", int(x / s + (x < 0 ? -0.5 : 0.5)) * s }
  }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && b > 0) printf "%.6g", a / b; else printf "n/a" }'
}

# Table rows of the speed table: case | frames | zodidi s | MB | cmd s | MB | ratios.
rows=()
# Adds a row from the zodidi figures (z_*) and the command line's (c_*), the
# latter empty for a zodidi-only case.
add_row() {
  local label=$1 frames=$2 zs zm cs='' cm='' tr='' mr=''
  if [ -n "$z_note" ]; then
    zs=$z_note zm=''
  else
    zs=$(sig2 "$z_secs") zm=$(sig2 "$z_mb")
  fi
  if [ -n "${c_secs:-}${c_note:-}" ]; then
    if [ -n "$c_note" ]; then cs=$c_note; else cs=$(sig2 "$c_secs") cm=$(sig2 "$c_mb"); fi
    if [ -z "$z_note" ] && [ -z "$c_note" ]; then
      tr=$(sig2 "$(ratio "$z_secs" "$c_secs")") mr=$(sig2 "$(ratio "$z_mb" "$c_mb")")
    fi
  fi
  rows+=("| $label | $frames | $zs | $zm | $cs | $cm | $tr | $mr |")
}

# zodidi's arguments: the target name, then +file each of the files given.
zodidi_cmd_of() {
  local f
  zodidi_cmd=("$build/zodidi" bench)
  for f in "$@"; do zodidi_cmd+=("+$f"); done
}

# The command line's frames, resized on read: each file with [WxH!].
on_read() {
  local size=$1 f
  shift
  read_args=()
  for f in "$@"; do read_args+=("${f}[$size!]"); done
}

# One side-by-side case: zodidi with -r 8 on the files, then the command line
# resizing on read to size (with the JPEG size hint when hint is given).
#   side_by_side ID LABEL SIZE HINT FILE...
side_by_side() {
  local id=$1 label=$2 size=$3 hint=$4
  shift 4
  local n=$#
  zodidi_cmd_of "$@"
  measure "$id-zodidi" zodidi "${zodidi_cmd[@]}" -r 8
  z_secs=$last_secs z_mb=$last_mb z_note=$last_note
  on_read "$size" "$@"
  local pre=()
  [ "$hint" = - ] || pre=(-define "jpeg:size=$hint")
  measure "$id-$im_name" "$im_name" "${im[@]}" "${pre[@]}" -filter Lanczos "${read_args[@]}" \
    -depth 8 "$common_map" -type palette 'BMP3:f%d.bmp'
  c_secs=$last_secs c_mb=$last_mb c_note=$last_note
  add_row "$label" "$n"
}

# A small machine's run: zodidi on cores 0 and 1 next to decoding alone on one
# core (the floor) and vipsthumbnail as two processes on the same two cores
# (it only resizes: no palette, no chunks). Sets cpu_secs (user + system) and
# wall_secs of the run with the shorter wall time.
#   measure_cpu ID TOOL CORES COMMAND...
measure_cpu() {
  local id=$1 tool=$2 cores=$3
  shift 3
  local dir=$runs/$id run wall user sys
  cpu_secs='' wall_secs=''
  for run in 1 2; do
    rm -rf "$dir/work"
    mkdir -p "$dir/work"
    [ "$tool" != zodidi ] || cp "$build/compimg.exe" "$dir/work/"
    say "Running $id, $tool on cores $cores, run $run of 2"
    if ! (cd "$dir/work" && /usr/bin/time -f '%e %U %S' -o "$dir/cpu-$run.txt" \
      taskset -c "$cores" "$@" >"$dir/log-$run.txt" 2>&1); then
      say "  $tool failed; last lines of $dir/log-$run.txt:"
      tail -n 5 "$dir/log-$run.txt" | sed 's/^/    /' >&2
      [ "$tool" != zodidi ] || zodidi_failed=1
      cpu_secs='' wall_secs=''
      return
    fi
    read -r wall user sys < <(tail -n 1 "$dir/cpu-$run.txt")
    if [ -z "$wall_secs" ] || awk -v a="$wall" -v b="$wall_secs" 'BEGIN { exit !(a < b) }'; then
      wall_secs=$wall cpu_secs=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
}

# --- WebP and HEIC (libwebp, libheif) -----------------------------------

# The image library's HEIC writer run on one photo.
make_heic() {
  $imc "$1" "$2.part.heic"
  mv "$2.part.heic" "$2"
}
export -f make_heic

# One row of the WebP and HEIC table: zodidi -r 8 and vipsthumbnail (one process
# per file, on all cores) side by side; the same on cores 0 and 1 (vipsthumbnail
# as two processes); zodidi's CPU there next to decoding alone on one core.
#   formats_row ID LABEL W H KIND FILE...   (KIND webp, heif or anim: one animated WebP)
frows=()
formats_row() {
  local id=$1 label=$2 w=$3 h=$4 kind=$5
  shift 5
  local z_all z_mb v_all z_cpu z_wall v_wall floor='' half vips_args=("$@")
  [ "$kind" != anim ] || vips_args=("$1[n=-1]")
  zodidi_cmd_of "$@"
  measure "$id-zodidi" zodidi "${zodidi_cmd[@]}" -r 8
  z_all=$last_secs z_mb=$last_mb
  measure "$id-vips" vipsthumbnail bash -c \
    'printf "%s\0" "${@:2}" | xargs -0 -n 1 -P "$1" vipsthumbnail --size "'"${w}x${h}"'!" -o "$PWD/%s.v"' \
    _ "$(nproc)" "${vips_args[@]}"
  v_all=$last_secs
  measure_cpu "$id-zodidi2" zodidi 0,1 "${zodidi_cmd[@]}" -r 8
  z_cpu=$cpu_secs z_wall=$wall_secs
  half=$(((${#vips_args[@]} + 1) / 2))
  measure_cpu "$id-vips2" vipsthumbnail 0,1 bash -c \
    'printf "%s\0" "${@:2}" | xargs -0 -n "$1" -P 2 vipsthumbnail --size "'"${w}x${h}"'!" -o "$PWD/%s.v"' \
    _ "$half" "${vips_args[@]}"
  v_wall=$wall_secs
  case $kind in
    webp) measure_cpu "$id-floor" floor 0 "$decodefloor" webp "$w" "$h" "$@" ;;
    heif) measure_cpu "$id-floor" floor 0 "$decodefloor" heif "$@" ;;
    *) cpu_secs='' ;;
  esac
  floor=$cpu_secs
  local cpu_cell="—"
  [ -z "$floor" ] || cpu_cell="$(sig2 "$z_cpu") s ÷ $(sig2 "$floor") s = $(sig2 "$(ratio "$z_cpu" "$floor")")"
  frows+=("| $label | $(sig2 "$z_all") s ÷ $(sig2 "$v_all") s = $(sig2 "$(ratio "$z_all" "$v_all")") | $(sig2 "$z_wall") s ÷ $(sig2 "$v_wall") s = $(sig2 "$(ratio "$z_wall" "$v_wall")") | $cpu_cell | $(sig2 "$z_mb") MB |")
}

formats_sets() {
  # The 4096 x 4096 WebP wallpapers, twice over, under names of their own so that no
  # two vipsthumbnail processes write the same output.
  local stills=() twice=$root/webp-twice f copy
  mkdir -p "$twice"
  for copy in a b; do
    for f in "$wall_dir"/*.webp; do
      [ "$(identify -format '%w' "$f" 2>/dev/null)" = 4096 ] || continue
      ln -sf "$f" "$twice/$copy-$(basename "$f")"
      stills+=("$twice/$copy-$(basename "$f")")
    done
  done
  formats_row webp "WebP stills 4096², the ${#stills[@]} frames of $((${#stills[@]} / 2)) wallpapers twice (256×256)" \
    256 256 webp "${stills[@]}"
  # The benchmark's 4000 x 3000 photos, written as HEIC by the image library.
  photos_of 24
  local dir=$root/photo-heic-v1 heics=() i
  mkdir -p "$dir"
  for f in "${photo_files[@]}"; do heics+=("$dir/$(basename "${f%.jpg}").heic"); done
  for i in "${!heics[@]}"; do
    [ -e "${heics[$i]}" ] || echo "${photo_files[$i]} ${heics[$i]}"
  done | xargs -r -P "$jobs" -L 1 "${gen[@]}" 'make_heic "$1" "$2"' _
  formats_row heic "HEIC photos 4000×3000 (the photos above, written by $im_name), ${#heics[@]} frames (256×192)" \
    256 192 heif "${heics[@]}"
  # The screen recording as FFmpeg's libwebp_anim writes it.
  recording_of "$gif_frames"
  local anim=$root/rec-640x421-v1/rec-$side_frames.webp
  if ! [ -e "$anim" ]; then
    ffmpeg -hide_banner -loglevel error -y -framerate 10 -i "$root/rec-640x421-v1/rec-%04d.png" \
      -frames:v "$side_frames" -c:v libwebp_anim -loop 0 "$anim.part.webp"
    mv "$anim.part.webp" "$anim"
  fi
  formats_row anim "the $side_frames-frame screen recording as an animated WebP (FFmpeg's libwebp_anim, $(sig2 "$(du -k "$anim" | cut -f1)") KB, 256×168)" \
    256 168 anim "$anim"
}

formats_table() {
  echo "**WebP and HEIC** — $(nproc) cores; zodidi \`-r 8\` against vipsthumbnail $(vipsthumbnail --version | cut -d' ' -f1 | sed 's/vips-//') (\`vipsthumbnail --size W×H!\`, one process per file on all cores, two processes on 2 cores); 2 cores are \`taskset -c 0,1\`; decoding alone is bench/decodefloor on one core (libwebp at zodidi's scale, libheif to 8-bit RGB); best of two runs; peak memory of the whole process tree on all cores."
  echo
  echo "| set | zodidi wall ÷ vipsthumbnail, all cores | the same on 2 cores | CPU on 2 cores ÷ decoding alone | zodidi peak memory |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${frows[@]}"
}

# --- Two cores ------------------------------------------------------------

# One row of the two-core table.
#   two_cores ID LABEL W H KIND PEAK_MB FILE...   (KIND png or jpeg)
crows=()
two_cores() {
  local id=$1 label=$2 w=$3 h=$4 kind=$5 peak=$6
  shift 6
  local floor z_cpu z_wall v_wall half
  if [ "$kind" = png ]; then
    measure_cpu "$id-floor" floor 0 "$decodefloor" png "$@"
  else
    measure_cpu "$id-floor" floor 0 "$decodefloor" jpeg "$w" "$h" "$@"
  fi
  floor=$cpu_secs
  zodidi_cmd_of "$@"
  measure_cpu "$id-zodidi2" zodidi 0,1 "${zodidi_cmd[@]}" -r 8
  z_cpu=$cpu_secs z_wall=$wall_secs
  half=$((($# + 1) / 2))
  measure_cpu "$id-vips2" vipsthumbnail 0,1 bash -c \
    'printf "%s\0" "${@:2}" | xargs -0 -n "$1" -P 2 vipsthumbnail --size "'"${w}x${h}"'!" -o "$PWD/%s.ppm"' \
    _ "$half" "$@"
  v_wall=$wall_secs
  crows+=("| $label | $(sig2 "$floor") | $(sig2 "$z_cpu") ($(sig2 "$(ratio "$z_cpu" "$floor")") ×) | $(sig2 "$z_wall") s | $(sig2 "$v_wall") s | $(sig2 "$(ratio "$z_wall" "$v_wall")") | $(sig2 "$peak") |")
}

# --two-cores: one set's row, then stop.
if [ -n "$only" ]; then
  case $only in
    rec)
      recording_of "$side_frames"
      two_cores rec "PNG 640 × 421 (screen recording)" 256 168 png n/a "${rec_files[@]}"
      ;;
    pan-png | pan-jpeg)
      fetch_walls
      pan_of "$side_frames"
      if [ "$only" = pan-png ]; then
        two_cores pan-png "PNG 1920 × 1080 (pan)" 256 144 png n/a "${pan_png[@]}"
      else
        two_cores pan-jpeg "JPEG 1920 × 1080, at its DCT scale" 256 144 jpeg n/a "${pan_jpg[@]}"
      fi
      ;;
    photo)
      fetch_walls
      photos_of "$side_frames"
      two_cores photo "JPEG 4000 × 3000, at its DCT scale" 256 192 jpeg n/a "${photo_files[@]}"
      ;;
    *)
      mapfile -t only_files < <(find "$only" -maxdepth 1 -name '*.png' | sort | head -n "$side_frames")
      [ ${#only_files[@]} -gt 0 ] || { say "no PNG frames in $only"; exit 2; }
      # The size -r 8 makes of the first frame, for vipsthumbnail.
      read -r ow oh < <("${im[@]}" "${only_files[0]}" -format '%w %h\n' info:)
      if [ "$ow" -ge "$oh" ]; then tw=256 th=$((256 * oh / ow)); else th=256 tw=$((256 * ow / oh)); fi
      two_cores folder "PNG ${ow} × ${oh} ($only)" "$tw" "$th" png n/a "${only_files[@]}"
      ;;
  esac
  echo "| $side_frames frames, \`-r 8\` | decoding alone, one core (CPU s) | zodidi on 2 cores: CPU s (÷ decoding) | zodidi wall | vipsthumbnail wall | wall ÷ vipsthumbnail | peak MB |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${crows[@]}"
  [ "$zodidi_failed" -eq 0 ] || exit 1
  exit 0
fi

# --formats: the WebP and HEIC sets and their table, then stop.
if [ "$formats_only" -eq 1 ]; then
  formats_sets
  formats_table
  [ "$zodidi_failed" -eq 0 ] || { say "zodidi failed in at least one case (see the logs in $runs)"; exit 1; }
  exit 0
fi

# --- All sets -------------------------------------------------------------

# 1. Generated 640 x 421 frames, PNG and JPEG.
frames_of 640 421 "$side_frames"
side_by_side gen-png "generated 640×421 PNG, \`-r 8\` (256×168)" 256x168 - "${frame_files[@]}"
jpegs_of "$root/frames-640x421-v1-jpeg" 92
side_by_side gen-jpeg "the same as JPEG (q 92)" 256x168 512x336 "${jpeg_files[@]}"

# 2. The wallpaper pan, 1920 x 1080, PNG and JPEG.
say "Preparing the wallpaper pan"
pan_of "$side_frames"
side_by_side pan-png "wallpaper pan 1920×1080 PNG, \`-r 8\` (256×144)" 256x144 - "${pan_png[@]}"
pan_png_mb=$z_mb
side_by_side pan-jpeg "the same as JPEG (q 90)" 256x144 512x288 "${pan_jpg[@]}"
pan_jpg_mb=$z_mb

# 3. Photo-sized JPEGs.
photos_of "$side_frames"
side_by_side photo "4000×3000 JPEG (q 90), \`-r 8\` (256×192)" 256x192 512x384 "${photo_files[@]}"
photo_mb=$z_mb

# 5. The optimised GIF of the screen recording: zodidi on its first frames by
# the '#' selection, the command line coalescing the same frames.
recording_of "$gif_frames"
gif_label="optimised GIF of a $gif_frames-frame xterm recording 640×421, \`#0-$((side_frames - 1))\`, \`-r 8\` (256×168)"
UNSUPPORTED_ARG="+$rec_gif#0-$((side_frames - 1))"
measure gif-zodidi zodidi "$build/zodidi" bench "$UNSUPPORTED_ARG" -r 8
z_secs=$last_secs z_mb=$last_mb z_note=$last_note
UNSUPPORTED_ARG=''
measure "gif-$im_name" "$im_name" "${im[@]}" "${rec_gif}[0-$((side_frames - 1))]" -coalesce \
  -filter Lanczos -resize '256x168!' -depth 8 "$common_map" -type palette 'BMP3:f%d.bmp'
c_secs=$last_secs c_mb=$last_mb c_note=$last_note
add_row "$gif_label" "$side_frames"

# The recording's PNG frames on all cores, for the peak memory column.
zodidi_cmd_of "${rec_files[@]}"
measure rec-png zodidi "${zodidi_cmd[@]}" -r 8
rec_png_mb=$last_mb
two_cores rec "PNG 640 × 421 (screen recording)" 256 168 png "$rec_png_mb" "${rec_files[@]}"
two_cores pan-png "PNG 1920 × 1080 (pan)" 256 144 png "$pan_png_mb" "${pan_png[@]}"
two_cores pan-jpeg "JPEG 1920 × 1080, at its DCT scale" 256 144 jpeg "$pan_jpg_mb" "${pan_jpg[@]}"
two_cores photo "JPEG 4000 × 3000, at its DCT scale" 256 192 jpeg "$photo_mb" "${photo_files[@]}"
formats_sets
photos_of "$side_frames"

# zodidi alone: reference sizes, and how it grows with the frame count.
c_secs='' c_note=''
frames_of 256 256 "$full"
zodidi_cmd_of "${frame_files[@]}"
measure square-256 zodidi "${zodidi_cmd[@]}"
z_secs=$last_secs z_mb=$last_mb z_note=$last_note
add_row "generated 256×256 PNG (256×256)" "$full"
frames_of 600 600 "$full"
zodidi_cmd_of "${frame_files[@]}"
measure square-512 zodidi "${zodidi_cmd[@]}" -r 9
z_secs=$last_secs z_mb=$last_mb z_note=$last_note
add_row "generated 600×600 PNG, \`-r 9\` (512×512)" "$full"
frames_of 640 421 "$small"
zodidi_cmd_of "${frame_files[@]}"
measure growth-small zodidi "${zodidi_cmd[@]}" -r 8
z_secs=$last_secs z_mb=$last_mb z_note=$last_note
g1_secs=$last_secs g1_mb=$last_mb
add_row "generated 640×421 PNG, \`-r 8\`, a tenth of the frames" "$small"
frames_of 640 421 "$full"
zodidi_cmd_of "${frame_files[@]}"
measure growth-full zodidi "${zodidi_cmd[@]}" -r 8
z_secs=$last_secs z_mb=$last_mb z_note=$last_note
g2_secs=$last_secs g2_mb=$last_mb
add_row "generated 640×421 PNG, \`-r 8\`, all the frames" "$full"

# --- Quality -------------------------------------------------------------

# A PSNR to two decimals: the quantisers come within tenths of a decibel.
db() {
  awk -v x="$1" 'BEGIN { if (x ~ /^[0-9.]+$/) printf "%.2f", x; else printf "%s", x }'
}

# PSNR of a against b, in dB ("inf" when equal).
psnr() {
  "${im_compare[@]}" -metric PSNR "$1" "$2" null: 2>&1 | awk '{ print $1 }' || true
}

# For 36 frames: the frames resized to size by the command line (Lanczos) are the
# true-colour reference, and each quantiser gets exactly those: zodidi takes frames
# of its reference size as they are (it adds bars above and below, to a square of
# power-of-two sides, which are cut off again), so what differs is the palette
# alone. zodidi's chunks are tiled 6 x 6 in frame order next to ImageMagick's and
# pngquant's 256 colours of the tiled reference, all undithered.
#   quality ID LABEL SIZE FILE...
qrows=()
quality() {
  local id=$1 label=$2 size=$3
  shift 3
  local dir=$runs/$id f chunks=() resized=() i=0 z im_db pq_db
  local width=${size%x*} height=${size#*x}
  local top=$(((width - height) / 2))
  mkdir -p "$dir/work" "$dir/true" "$dir/cut"
  cp "$build/compimg.exe" "$dir/work/"
  for f in "$@"; do
    resized+=("$(printf '%s/true/%04d.png' "$dir" "$i")")
    "${im[@]}" "$f" -filter Lanczos -resize "$size!" -depth 8 "${resized[-1]}"
    i=$((i + 1))
  done
  zodidi_cmd_of "${resized[@]}"
  say "Quality: $id"
  if ! (cd "$dir/work" && "${zodidi_cmd[@]}" >"$dir/log.txt" 2>&1); then
    say "  zodidi failed; see $dir/log.txt"
    zodidi_failed=1
    qrows+=("| $label | $# | failed | | |")
    return
  fi
  i=0
  while read -r f; do
    chunks+=("$(printf '%s/cut/%04d.png' "$dir" "$i")")
    "${im[@]}" "$dir/work/$f" -crop "${size}+0+$top" +repage -type TrueColor "${chunks[-1]}"
    i=$((i + 1))
  done <"$dir/work/segments.txt"
  if [ ${#chunks[@]} -ne $# ]; then
    say "  expected one chunk a frame, got ${#chunks[@]} for $# frames"
    zodidi_failed=1
    qrows+=("| $label | $# | ${#chunks[@]} chunks | | |")
    return
  fi
  "${im_montage[@]}" "${resized[@]}" -mode concatenate -tile 6x -depth 8 "$dir/true.png"
  "${im_montage[@]}" "${chunks[@]}" -mode concatenate -tile 6x -depth 8 -type TrueColor "$dir/zodidi.png"
  "${im[@]}" "$dir/true.png" +dither -colors 256 -depth 8 "$dir/imagemagick.png"
  pngquant --nofs --speed 1 --force --output "$dir/pngquant.png" 256 "$dir/true.png"
  z=$(psnr "$dir/zodidi.png" "$dir/true.png")
  im_db=$(psnr "$dir/imagemagick.png" "$dir/true.png")
  pq_db=$(psnr "$dir/pngquant.png" "$dir/true.png")
  qrows+=("| $label | $# | $(db "$z") | $(db "$im_db") | $(db "$pq_db") |")
}

# 36 frames of each set: every tenth of 360 (the first 36 in a quick run).
pick36() {
  local -n from=$1
  picked=()
  local step=10 i
  [ ${#from[@]} -ge 351 ] || step=1
  for ((i = 0; i < 36 && i * step < ${#from[@]}; i++)); do picked+=("${from[$((i * step))]}"); done
  pick_note=$([ "$step" -eq 10 ] && echo "every 10th of 360" || echo "the first 36")
}
pick36 pan_png
quality q-pan "wallpaper pan 1920×1080 ($pick_note), made 256×144" 256x144 "${picked[@]}"
pick36 rec_files
quality q-rec "xterm recording 640×421 ($pick_note), made 256×168" 256x168 "${picked[@]}"

# --- Report --------------------------------------------------------------

elapsed=$(($(date +%s) - started))
cmdl="the $im_name command line"
echo "**zodidi against $cmdl** — $(nproc) cores, $(uname -m), ImageMagick $im_version ($im_name), build ${build_type:-of unknown type} in $build; best of two runs each; peak memory of the whole process tree."
echo
echo "| case | frames | zodidi s | zodidi MB | $im_name s | $im_name MB | time ratio | memory ratio |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Ratios are zodidi ÷ command line. The command line resizes on read and keeps one colour table:"
echo "\`$im_name [-define jpeg:size=2W×2H] -filter Lanczos 'FRAME[W×H!]'... -depth 8 $common_map -type palette BMP3:f%d.bmp\`;"
echo "for the GIF \`$im_name 'rec.gif[0-$((side_frames - 1))]' -coalesce -filter Lanczos -resize 256x168! -depth 8 $common_map -type palette BMP3:f%d.bmp\`."
echo "zodidi, $full against $small frames ($(sig2 "$(ratio "$full" "$small")") × the frames):" \
  "$(sig2 "$(ratio "$g2_secs" "$g1_secs")") × the time, $(sig2 "$(ratio "$g2_mb" "$g1_mb")") × the memory."
echo
echo "**On two cores** (\`taskset -c 0,1\`), $side_frames frames, \`-r 8\`: CPU seconds (user + system) of zodidi next to decoding alone on one core (libspng to RGBA, or libjpeg-turbo at the DCT scale zodidi takes), and wall time next to vipsthumbnail $(vipsthumbnail --version | cut -d' ' -f1 | sed 's/vips-//') as two processes (\`vipsthumbnail --size W×H!\`, resize only); peak memory of zodidi on all $(nproc) cores."
echo
echo "| $side_frames frames, \`-r 8\` | decoding alone, one core (CPU s) | zodidi on 2 cores: CPU s (÷ decoding) | zodidi wall | vipsthumbnail wall | wall ÷ vipsthumbnail | zodidi peak MB, all cores |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${crows[@]}"
echo
formats_table
echo
echo "**Quality, undithered, PSNR in dB**: 36 frames resized by the command line (Lanczos) are the reference, and each quantiser gets exactly those (zodidi takes frames of its reference size as they are), tiled 6 × 6; ImageMagick \`+dither -colors 256\` and \`pngquant --nofs --speed 1 256\` of that tiled picture."
echo
echo "| frames | count | zodidi | ImageMagick | pngquant |"
echo "|---|---|---|---|---|"
printf '%s\n' "${qrows[@]}"
echo
echo "Material: $root; work folders and logs: $runs. The script took $((elapsed / 60)) min $((elapsed % 60)) s."

# --- Clips, dithering and frames the library takes ------------------------

# Each has a script of its own, run on the same build and cache.
echo
ZODIDI_BUILD=$build "$repo/bench/video.sh" || zodidi_failed=1
echo
dither_options=()
[ "$quick" -eq 0 ] || dither_options=(--quick)
ZODIDI_BUILD=$build "$repo/bench/dither.sh" "${dither_options[@]}" || zodidi_failed=1
echo
ZODIDI_BUILD=$build "$repo/bench/library-frames.sh" "${dither_options[@]}" || zodidi_failed=1

if [ "$zodidi_failed" -ne 0 ]; then
  say "zodidi failed in at least one case (see the logs in $runs)"
  exit 1
fi
