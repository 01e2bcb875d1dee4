#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What dithering (-d) and the point filter (-f point) give and cost, on real
# material: twelve photographs of Debian's plasma-workspace-wallpapers, the
# wallpaper pan and the screen recording of bench/run.sh.
#
#   bench/dither.sh [--quick]
#
#   --quick   36 frames in the timed cases instead of 360
#
# Prints markdown tables on standard output, progress on standard error:
#  - the PSNR of the output against the source, both blurred by a Gaussian of
#    sigma 1.5 pixels (the picture seen from a step back), undithered, with -d
#    and, for the photographs, with the image library's Floyd-Steinberg error
#    diffusion to the same palette, with the full palette and with -c 16;
#  - the share of dithered pixels further from their source than the frame's
#    largest undithered error (far colours scattered over an area), on the
#    photographs and on four 4000 x 3000 JPEGs of bench/run.sh at -r 8;
#  - on the screen recording, the share of pixels that keep their colour from
#    one frame to the next in the source but change in the chunks;
#  - the wall and CPU time of -d and of -f point against the default run (better
#    of two).
# Uses the build in $ZODIDI_BUILD (built when missing; else build/, brought up to date) and the
# cache of bench/run.sh, ${XDG_CACHE_HOME:-~/.cache}/zodidi-bench: the pan and
# the recording are taken from there when run.sh has made them (the recording is
# made here when missing, the pan and the large JPEGs are then left out); the
# photographs are fetched with apt-get download once.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
timed=360
case ${1:-} in
  --quick) timed=36 ;;
  "") ;;
  -h | --help)
    sed -n '3,27s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "unknown option: $1 (try --help)" >&2
    exit 2
    ;;
esac

say() { echo "$*" >&2; }

"$repo/scripts/setup.sh" xvfb x11-apps xterm fonts-dejavu-core >&2 ||
  { say "setting up the packages failed"; exit 1; }
. "$repo/bench/common.sh"
stillness=$(wand_tool stillness)
farpixels=$(wand_tool farpixels)
work=$root/last-run/dither
rm -rf "$work"
mkdir -p "$work"

# --- Material ------------------------------------------------------------

# Twelve photographs of plasma-workspace-wallpapers (a painting, Autumn, among
# them), each cut to its centre square and brought to 256 x 256.
photos=$root/photos-256-v1
photo_names=(Autumn BytheWater ColdRipple ColorfulCups DarkestHour EveningGlow FallenLeaf Grey
  Kite OneStandsOut Path summer_1am)
if ! [ -e "$photos/11.png" ]; then
  walls=$root/plasma-wallpapers
  if ! ls "$walls"/deb/plasma-workspace-wallpapers_*.deb >/dev/null 2>&1; then
    say "Fetching plasma-workspace-wallpapers with apt-get download"
    mkdir -p "$walls/deb"
    (cd "$walls/deb" && apt-get -q download plasma-workspace-wallpapers 2>&1 |
      grep -v '^W: Download is performed unsandboxed' >&2) || true
    if ! ls "$walls"/deb/plasma-workspace-wallpapers_*.deb >/dev/null 2>&1; then
      say "apt-get download failed; updating the package lists and trying again"
      if [ "$(id -u)" -eq 0 ]; then apt-get -q update >&2; else sudo apt-get -q update >&2; fi
      (cd "$walls/deb" && apt-get -q download plasma-workspace-wallpapers >&2)
    fi
  fi
  rm -rf "$walls/root"
  dpkg-deb -x "$walls"/deb/plasma-workspace-wallpapers_*.deb "$walls/root"
  mkdir -p "$photos"
  for i in "${!photo_names[@]}"; do
    "${im[@]}" "$walls/root/usr/share/wallpapers/${photo_names[$i]}/contents/images/2560x1600.jpg" \
      -resize 256x256^ -gravity center -extent 256x256 -depth 8 "$photos/part.png"
    mv "$photos/part.png" "$photos/$(printf %02d "$i").png"
  done
  rm -rf "$walls/root"
fi
photo_files=()
for i in "${!photo_names[@]}"; do photo_files+=("$photos/$(printf %02d "$i").png"); done

# The screen recording of bench/run.sh, or one of our own.
rec=$root/rec-640x421-v1
if ! [ -e "$rec/count" ] || [ "$(cat "$rec/count")" -lt "$timed" ]; then
  rec=$root/rec-640x421-dither
  if ! [ -e "$rec/count" ] || [ "$(cat "$rec/count")" -lt "$timed" ]; then
    say "Recording $timed frames of an xterm under Xvfb into $rec (about a minute)"
    rm -rf "$rec"
    "$repo/bench/record-screen.sh" "$rec" "$timed" 640x421
    echo "$timed" >"$rec/count"
  fi
fi
rec_files=()
for ((i = 0; i < timed; i++)); do rec_files+=("$(printf '%s/rec-%04d.png' "$rec" "$i")"); done

pan=$root/pan-1920x1080-v1
pan_files=()
if [ -e "$(printf '%s/pan-%04d.png' "$pan" $((timed - 1)))" ]; then
  for ((i = 0; i < timed; i++)); do pan_files+=("$(printf '%s/pan-%04d.png' "$pan" "$i")"); done
else
  say "No wallpaper pan in $pan (bench/run.sh makes it): its rows are left out"
fi

# --- Runs ----------------------------------------------------------------

# run DIR ARGS...: zodidi bob ARGS in a fresh DIR with the stand-in encoder; sets
# run_secs, its wall time, and run_cpu, its user and system time.
run() {
  local dir=$1 start
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$build/compimg.exe" "$dir/"
  start=$(date +%s.%N)
  local TIMEFORMAT='%U %S'
  if ! { time (cd "$dir" && "$build/zodidi" bob "$@" >log.txt 2>&1); } 2>"$dir/cpu.txt"; then
    say "zodidi failed in $dir"
    cat "$dir/log.txt" >&2
    exit 1
  fi
  run_secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  run_cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$dir/cpu.txt")
}

# psnr_of A B: the PSNR (dB) of picture B against picture A.
psnr_of() {
  # compare exits 1 when the pictures differ.
  { "${im_compare[@]}" -metric PSNR "$1" "$2" null: 2>&1 || true; } | cut -d' ' -f1
}

# blurred_psnr SOURCES_MONTAGE DIR FRAMES: the blurred PSNR of a run's single-chunk
# frames against the sources tiled the same way.
blurred_psnr() {
  local source=$1 dir=$2 frames=$3 chunks=() i
  for ((i = 0; i < frames; i++)); do chunks+=("$dir/f${i}00.bmp"); done
  "${im_montage[@]}" "${chunks[@]}" -tile 12x -geometry +0+0 -depth 8 "$dir/tiled.png"
  "${im[@]}" "$dir/tiled.png" -gaussian-blur 0x1.5 "$dir/blurred.png"
  psnr_of "$source" "$dir/blurred.png"
}

# palette_of BMP COUNT OUT: entries 1 .. COUNT - 1 of a chunk's colour table (the
# colours opaque pixels may take) as a one-row PPM.
palette_of() {
  od -An -v -tu1 -j 58 -N $((4 * ($2 - 1))) "$1" |
    awk -v n=$(($2 - 1)) 'BEGIN { printf "P3 %d 1 255\n", n } { for (i = 1; i <= NF; i += 4) print $(i + 2), $(i + 1), $i }' >"$3"
}

# floyd_steinberg DIR COUNT: the tiled photographs in DIR/fs.png, error-diffused
# by the image library to the palette of the run in DIR, and blurred in
# DIR/fs-blurred.png.
floyd_steinberg() {
  palette_of "$1/f000.bmp" "$2" "$1/palette.ppm"
  "${im[@]}" "$work/photos-blurred.png.tiled.png" -dither FloydSteinberg -remap "$1/palette.ppm" -depth 8 "$1/fs.png"
  "${im[@]}" "$1/fs.png" -gaussian-blur 0x1.5 "$1/fs-blurred.png"
}

# blurred_sources OUT FILES...: the sources tiled 12 across and blurred.
blurred_sources() {
  local out=$1
  shift
  "${im_montage[@]}" "$@" -tile 12x -geometry +0+0 -depth 8 "$out.tiled.png"
  "${im[@]}" "$out.tiled.png" -gaussian-blur 0x1.5 "$out"
}

echo "### Dithering"
echo
echo "Blurred PSNR (dB): output and source both blurred by a Gaussian of sigma 1.5 px; \`-o\`."
echo
echo "| frames | palette | undithered | \`-d\` | gain | Floyd–Steinberg, same palette |"
echo "|---|---|---|---|---|---|"
say "Blurred PSNR of the photographs"
blurred_sources "$work/photos-blurred.png" "${photo_files[@]}"
photo_args=()
for f in "${photo_files[@]}"; do photo_args+=("+$f"); done
for size in 256 16; do
  run "$work/photos-$size" "${photo_args[@]}" -o -c "$size"
  run "$work/photos-$size-d" "${photo_args[@]}" -o -c "$size" -d
  plain=$(blurred_psnr "$work/photos-blurred.png" "$work/photos-$size" 12)
  dithered=$(blurred_psnr "$work/photos-blurred.png" "$work/photos-$size-d" 12)
  floyd_steinberg "$work/photos-$size" "$size"
  fs=$(psnr_of "$work/photos-blurred.png" "$work/photos-$size/fs-blurred.png")
  echo "| 12 photographs, 256 × 256 | $size | $plain | $dithered | $(awk -v a="$plain" -v b="$dithered" 'BEGIN { printf "%+.2f", b - a }') | $fs |"
done
if [ ${#pan_files[@]} -gt 0 ]; then
  say "Blurred PSNR of 36 frames of the pan"
  # The sources as the library resizes them: 256 x 144, as zodidi -r 8 does.
  mkdir -p "$work/pan-sources"
  pan_small=() pan_args=()
  for ((i = 0; i < 36; i++)); do
    f=${pan_files[$((i * ${#pan_files[@]} / 36))]}
    pan_args+=("+$f")
    "${im[@]}" "$f" -filter Lanczos -resize '256x144!' -depth 8 "$work/pan-sources/$i.png"
    pan_small+=("$work/pan-sources/$i.png")
  done
  blurred_sources "$work/pan-blurred.png" "${pan_small[@]}"
  for size in 256 16; do
    run "$work/pan-$size" "${pan_args[@]}" -r 8 -o -c "$size"
    run "$work/pan-$size-d" "${pan_args[@]}" -r 8 -o -c "$size" -d
    plain=$(blurred_psnr "$work/pan-blurred.png" "$work/pan-$size" 36)
    dithered=$(blurred_psnr "$work/pan-blurred.png" "$work/pan-$size-d" 36)
    echo "| 36 frames of the wallpaper pan, 256 × 144 | $size | $plain | $dithered | $(awk -v a="$plain" -v b="$dithered" 'BEGIN { printf "%+.2f", b - a }') |"
  done
fi
echo

# Far pixels: photographs at their own size, one chunk a frame; the JPEGs against
# the library's Lanczos resize of them to the reference size.
say "Far pixels"
echo "Dithered pixels further from their source (RGB distance) than the frame's largest error undithered, with the same palette, and the largest distance of any dithered pixel."
echo
echo "| frames | palette | pixels | further under \`-d\` | share | largest | Floyd–Steinberg share |"
echo "|---|---|---|---|---|---|---|"
far_row() {
  local label=$1 size=$2 list=$3 fs_list=${4:-} pixels far worst fs_share="" fs_far
  read -r pixels far worst < <("$farpixels" "$list")
  if [ -n "$fs_list" ]; then
    read -r _ fs_far _ < <("$farpixels" "$fs_list")
    fs_share=$(awk -v f="$fs_far" -v p="$pixels" 'BEGIN { printf "%.2f %%", 100 * f / p }')
  fi
  echo "| $label | $size | $pixels | $far | $(awk -v f="$far" -v p="$pixels" 'BEGIN { printf "%.2f %%", 100 * f / p }') | $worst | $fs_share |"
}
for size in 256 16; do
  list=$work/far-$size.txt fs_list=$work/far-fs-$size.txt
  : >"$list"
  : >"$fs_list"
  "${im[@]}" "$work/photos-$size/fs.png" -crop 256x256 +repage -depth 8 "$work/photos-$size/fs-%d.png"
  for i in "${!photo_files[@]}"; do
    echo "${photo_files[$i]} $work/photos-$size/f${i}00.bmp $work/photos-$size-d/f${i}00.bmp" >>"$list"
    echo "${photo_files[$i]} $work/photos-$size/f${i}00.bmp $work/photos-$size/fs-$i.png" >>"$fs_list"
  done
  far_row "12 photographs, 256 × 256" "$size" "$list" "$fs_list"
done
big=$root/photo-4000x3000-v1
if [ -e "$big/photo-0003.jpg" ]; then
  list=$work/far-jpeg.txt
  : >"$list"
  for i in 0 1 2 3; do
    jpeg=$(printf '%s/photo-%04d.jpg' "$big" "$i")
    "${im[@]}" "$jpeg" -filter Lanczos -resize '256x192!' -depth 8 "$work/jpeg-$i.png"
    run "$work/jpeg-$i" "+$jpeg" -r 8 -o
    run "$work/jpeg-$i-d" "+$jpeg" -r 8 -o -d
    echo "$work/jpeg-$i.png $work/jpeg-$i/f000.bmp $work/jpeg-$i-d/f000.bmp" >>"$list"
  done
  far_row "4 JPEGs 4000 × 3000, \`-r 8\`, one run each" 256 "$list"
else
  say "No 4000 x 3000 JPEGs in $big (bench/run.sh makes them): their far-pixel row is left out"
fi
echo

# Still pixels: the recording resized to 256 x 168 first, so that zodidi takes
# the pictures as they are (laid on a 256 x 256 canvas) and a pixel the same in
# two sources is the same in the frames zodidi maps.
say "Still pixels on the recording"
mkdir -p "$work/rec-small"
rec_small=()
for ((i = 0; i < timed; i++)); do rec_small+=("$work/rec-small/$i.png"); done
printf '%s\n' "${rec_files[@]}" | awk -v d="$work/rec-small" '{ print $0, d "/" NR - 1 ".png" }' |
  xargs -P 8 -L 1 sh -c '"$0" "$1" -filter Lanczos -resize "256x168!" -depth 8 "$2"' "${im[0]}"
rec_args=()
for f in "${rec_small[@]}"; do rec_args+=("+$f"); done
echo "Still pixels of the screen recording ($timed frames of 640 × 421 resized to 256 × 168): pixels the same as in the frame before in the source, and how many of them change in the chunks."
echo
echo "| run | still pixels | changed | rate |"
echo "|---|---|---|---|"
for mode in undithered -d; do
  args=("${rec_args[@]}")
  [ "$mode" = undithered ] || args+=(-d)
  run "$work/rec-still" "${args[@]}"
  list=$work/rec-still/list.txt
  : >"$list"
  for ((i = 0; i < timed; i++)); do echo "${rec_small[$i]} $work/rec-still/f${i}00.bmp" >>"$list"; done
  read -r still changed < <("$stillness" "$list")
  echo "| $mode | $still | $changed | $(awk -v s="$still" -v c="$changed" 'BEGIN { printf "%.2g", s ? c / s : 0 }') |"
done
echo

# Wall and CPU times, the better of two runs each.
best_time() {
  local dir=$1 best="" cpu=""
  shift
  for _ in 1 2; do
    run "$dir" "$@"
    if [ -z "$best" ] || awk -v a="$run_secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$run_secs; fi
    if [ -z "$cpu" ] || awk -v a="$run_cpu" -v b="$cpu" 'BEGIN { exit !(a < b) }'; then cpu=$run_cpu; fi
  done
  echo "$best s ($cpu s CPU)"
}
echo "Wall time, and in brackets user and system time, in seconds, the better of two runs ($(nproc) cores), \`-r 8\`:"
echo
echo "| frames | default | \`-d\` | \`-f point\` |"
echo "|---|---|---|---|"
time_case() {
  local label=$1
  shift
  say "Timing: $label"
  local plain dithered point
  plain=$(best_time "$work/time" "$@" -r 8)
  dithered=$(best_time "$work/time" "$@" -r 8 -d)
  point=$(best_time "$work/time" "$@" -r 8 -f point)
  echo "| $label | $plain | $dithered | $point |"
}
rec_args=()
for f in "${rec_files[@]}"; do rec_args+=("+$f"); done
time_case "$timed PNG 640 × 421, the screen recording" "${rec_args[@]}"
if [ ${#pan_files[@]} -gt 0 ]; then
  pan_args=()
  for f in "${pan_files[@]}"; do pan_args+=("+$f"); done
  time_case "$timed PNG 1920 × 1080, the wallpaper pan" "${pan_args[@]}"
fi
big=$root/photo-4000x3000-v1
if [ -e "$(printf '%s/photo-%04d.jpg' "$big" $((timed - 1)))" ]; then
  big_args=()
  for ((i = 0; i < timed; i++)); do big_args+=("+$(printf '%s/photo-%04d.jpg' "$big" "$i")"); done
  time_case "$timed JPEG 4000 × 3000 (decoded at full size under point)" "${big_args[@]}"
else
  say "No 4000 x 3000 JPEGs in $big (bench/run.sh makes them): their row is left out"
fi
photo_args=()
for ((i = 0; i < timed; i++)); do photo_args+=("+${photo_files[$((i % 12))]}"); done
time_case "$timed PNG 256 × 256, the photographs in turn" "${photo_args[@]}"
