#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Which pixels become index 0, and how well -k, -e and the flat-background rule
# cut the subject out, on real material: the wallpaper pans of bench/video.sh
# and the 64 x 64 sprites of Debian's hedgewars-data.
#
#   bench/cutout.sh
#
# Prints one markdown table on standard output, progress on standard error:
#  - the phone clip (the first 30 frames of the 1080p pan, rotation 90 in its
#    metadata) at -r 8, and the 4K pan at -r 10, default options: index-0
#    pixels inside the picture (the reference has no bars, so every one);
#  - the sprites with their alpha made hard (at one half), flattened over flat
#    magenta and over flat teal on their 64 x 64 canvas, default options:
#    pixels whose index 0 differs from the sprite's alpha;
#  - the same sprites cut to 44 x 48 (their centre) under -e: the canvas, index
#    0 against their alpha, and the largest channel error of an opaque pixel,
#    beside that of the same sprite laid on 64 x 64 beforehand (the palette's
#    share of it);
#  - a green-screen clip, the sprites scaled 4 x (point) to 256 x 256 over
#    #00b140, H.264 at CRF 23: -k at its best tolerance of 5 to 30 % against
#    ffmpeg's chromakey at its best similarity of 0.05 to 0.3 (blend 0), the
#    share of pixels whose transparency agrees with the true alpha, and the
#    opaque pixels next to a transparent one whose G - max(R, B) stands more
#    than 24 levels above the true sprite's there.
# Sprites are those whose top-left pixel is transparent, the pixel the
# flat-background rule reads the background colour from.
# Uses the build in $ZODIDI_BUILD (built when missing; else build/, brought up to
# date) and the cache of bench/run.sh, ${XDG_CACHE_HOME:-~/.cache}/zodidi-bench:
# the pans come from there (bench/video.sh makes them; their rows are left out
# when missing); hedgewars-data is fetched with apt-get download once.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case ${1:-} in
  "") ;;
  -h | --help)
    sed -n '3,31s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "unknown option: $1 (try --help)" >&2
    exit 2
    ;;
esac

say() { echo "$*" >&2; }

"$repo/scripts/setup.sh" >&2 || { say "setting up the packages failed"; exit 1; }
. "$repo/bench/common.sh"
cutout=$(wand_tool cutout)
work=$root/last-run/cutout
rm -rf "$work"
mkdir -p "$work"

# --- Material ------------------------------------------------------------

sprites=$root/hedgewars-sprites-v1
if ! [ -e "$sprites/done" ]; then
  deb=$root/hedgewars-deb
  if ! ls "$deb"/hedgewars-data_*.deb >/dev/null 2>&1; then
    say "Fetching hedgewars-data with apt-get download"
    mkdir -p "$deb"
    (cd "$deb" && apt-get -q download hedgewars-data 2>&1 |
      grep -v '^W: Download is performed unsandboxed' >&2) || true
    if ! ls "$deb"/hedgewars-data_*.deb >/dev/null 2>&1; then
      say "apt-get download failed; updating the package lists and trying again"
      if [ "$(id -u)" -eq 0 ]; then apt-get -q update >&2; else sudo apt-get -q update >&2; fi
      (cd "$deb" && apt-get -q download hedgewars-data >&2)
    fi
  fi
  rm -rf "$deb/root" "$sprites"
  dpkg-deb -x "$deb"/hedgewars-data_*.deb "$deb/root"
  mkdir -p "$sprites"
  for f in "$deb"/root/usr/share/games/hedgewars/Data/Graphics/*.png; do
    [ "$("${im[@]}" "$f" -format '%wx%h %A' info:)" = "64x64 True" ] || continue
    name=$(basename "$f" .png)
    name=${name%@2x}
    "${im[@]}" "$f" -alpha on -channel A -threshold 50% +channel "PNG32:$sprites/$name.png"
    [ "$("${im[@]}" "$sprites/$name.png" -format '%[fx:p{0,0}.a]' info:)" = 0 ] ||
      rm "$sprites/$name.png"
  done
  rm -rf "$deb/root"
  touch "$sprites/done"
fi
sprite_files=("$sprites"/*.png)
say "${#sprite_files[@]} sprites in $sprites"

pan=$root/pan-1920x1080-360-v3.mp4
uhd=$root/pan-3840x2160-120-v3.mp4
phone=$work/phone.mp4
[ -e "$pan" ] && ffmpeg -hide_banner -loglevel error -y -i "$pan" -frames:v 30 -c copy \
  -metadata:s:v:0 rotate=90 "$phone"

# --- Runs ----------------------------------------------------------------

# run DIR ARGS...: zodidi bob ARGS -p in a fresh DIR with the stand-in encoder.
run() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$build/compimg.exe" "$dir/"
  (cd "$dir" && "$build/zodidi" bob "$@" -p >log.txt 2>&1) ||
    { say "zodidi failed in $dir"; cat "$dir/log.txt" >&2; exit 1; }
}

# zeros DIR: index-0 pixels over every chunk the run listed.
zeros() { (cd "$1" && xargs "$cutout" zeros <segments.txt); }

rows=()
row() { rows+=("| $1 | \`$2\` | $3 | $4 | $5 |"); }

for clip in phone uhd; do
  if [ "$clip" = phone ]; then file=$phone limit=8; else file=$uhd limit=10; fi
  if ! [ -e "$file" ]; then
    say "No $file (bench/video.sh makes the pans): its row is left out"
    continue
  fi
  say "Default run on $(basename "$file") at -r $limit"
  run "$work/$clip" "+$file" -r "$limit"
  z=$(zeros "$work/$clip")
  n=$(sed -n 's/^Importing \([0-9]*\) frames.*/\1/p' "$work/$clip/log.txt")
  size=$(identify -format '%wx%h\n' "$work/$clip/bob-preview.gif[0]")
  verdict=$([ "$z" = 0 ] && echo yes || echo no)
  row "$clip clip, $n frames of $size: index-0 pixels inside the picture" \
    "zodidi bob +$(basename "$file") -r $limit" "$z" 0 "$verdict"
done

for bg in magenta teal; do
  say "Sprites over $bg"
  list=$work/$bg.txt
  : >"$list"
  for f in "${sprite_files[@]}"; do
    name=$(basename "$f" .png)
    "${im[@]}" "$f" -background "$bg" -alpha remove -alpha off "PNG24:$work/$bg-$name.png"
    run "$work/$bg-$name" "+$work/$bg-$name.png"
    echo "$work/$bg-$name/bob-preview.gif[0] $f" >>"$list"
  done
  read -r pixels wrong _ < <("$cutout" "$list")
  verdict=$([ "$wrong" = 0 ] && echo yes || echo no)
  row "${#sprite_files[@]} sprites over flat $bg, 64 × 64: pixels whose index 0 differs from the alpha (of $pixels)" \
    "zodidi bob +$bg-SPRITE.png" "$wrong" "0 (exact)" "$verdict"
done

say "Sprites cut to 44 x 48 under -e"
list=$work/extend.txt placed=$work/placed.txt canvases=""
: >"$list"
: >"$placed"
for f in "${sprite_files[@]}"; do
  name=$(basename "$f" .png)
  "${im[@]}" "$f" -gravity center -crop 44x48+0+0 +repage "PNG32:$work/e-$name.png"
  "${im[@]}" "$work/e-$name.png" -background none -gravity center -extent 64x64 \
    "PNG32:$work/p-$name.png"
  run "$work/e-$name" "+$work/e-$name.png" -e
  run "$work/p-$name" "+$work/p-$name.png"
  canvases="$canvases $(identify -format '%wx%h' "$work/e-$name/bob-preview.gif[0]")"
  echo "$work/e-$name/bob-preview.gif[0] $work/e-$name.png" >>"$list"
  echo "$work/p-$name/bob-preview.gif[0] $work/e-$name.png" >>"$placed"
done
canvas=$(echo "$canvases" | tr ' ' '\n' | sed '/^$/d' | sort -u | paste -sd, -)
read -r pixels wrong worst _ < <("$cutout" "$list")
read -r _ _ placed_worst _ < <("$cutout" "$placed")
verdict=$([ "$canvas" = 64x64 ] && [ "$wrong" = 0 ] && [ "$worst" -le 8 ] && echo yes || echo no)
row "-e on ${#sprite_files[@]} sprites of 44 × 48: canvas; index 0 against the alpha (of $pixels); largest opaque error (laid on 64 × 64 beforehand, no -e: $placed_worst)" \
  "zodidi bob +SPRITE.png -e" "$canvas; $wrong; $worst" "64x64; 0; ≤ 8" "$verdict"

say "Green-screen clip"
gs=$work/green
mkdir -p "$gs"
i=0
for f in "${sprite_files[@]}"; do
  n=$(printf %03d "$i")
  "${im[@]}" "$f" -filter point -resize 400% "PNG32:$gs/true-$n.png"
  "${im[@]}" "$gs/true-$n.png" -background '#00b140' -alpha remove -alpha off "PNG24:$gs/green-$n.png"
  i=$((i + 1))
done
frames=$i
ffmpeg -hide_banner -loglevel error -y -framerate 10 -i "$gs/green-%03d.png" -c:v libx264 \
  -crf 23 -pix_fmt yuv420p "$gs/green.mp4"
# agreement LIST: "AGREE% GREENER EDGE" of a list of frames against the truth.
agreement() {
  local pixels wrong edge greener
  read -r pixels wrong _ edge greener < <("$cutout" "$1")
  awk -v p="$pixels" -v w="$wrong" -v e="$edge" -v g="$greener" \
    'BEGIN { printf "%.3f %d %d\n", 100 * (p - w) / p, g, e }'
}
best_k="" best_k_agree=-1 best_k_greener="" best_k_edge=""
for t in 5 8 10 12 15 20 25 30; do
  run "$gs/k$t" "+$gs/green.mp4" -k "#00b140,$t"
  : >"$gs/k$t.txt"
  for ((j = 0; j < frames; j++)); do
    echo "$gs/k$t/bob-preview.gif[$j] $gs/true-$(printf %03d "$j").png" >>"$gs/k$t.txt"
  done
  read -r agree greener edge < <(agreement "$gs/k$t.txt")
  say "  -k #00b140,$t: $agree % agree, $greener of $edge edge pixels greener"
  if awk -v a="$agree" -v b="$best_k_agree" 'BEGIN { exit !(a > b) }'; then
    best_k=$t best_k_agree=$agree best_k_greener=$greener best_k_edge=$edge
  fi
done
best_c="" best_c_agree=-1 best_c_greener=""
for s in 0.05 0.1 0.15 0.2 0.25 0.3; do
  mkdir -p "$gs/ck$s"
  ffmpeg -hide_banner -loglevel error -y -i "$gs/green.mp4" \
    -vf "chromakey=0x00b140:$s:0,format=rgba" "$gs/ck$s/%03d.png"
  : >"$gs/ck$s.txt"
  for ((j = 0; j < frames; j++)); do
    echo "$gs/ck$s/$(printf %03d $((j + 1))).png $gs/true-$(printf %03d "$j").png" >>"$gs/ck$s.txt"
  done
  read -r agree greener edge < <(agreement "$gs/ck$s.txt")
  say "  chromakey $s: $agree % agree, $greener of $edge edge pixels greener"
  if awk -v a="$agree" -v b="$best_c_agree" 'BEGIN { exit !(a > b) }'; then
    best_c=$s best_c_agree=$agree best_c_greener=$greener
  fi
done
verdict=$(awk -v a="$best_k_agree" -v b="$best_c_agree" -v g="$best_k_greener" \
  'BEGIN { print (a >= b && g == 0) ? "yes" : (a >= b ? "agreement yes, fringe no" : "no") }')
row "green-screen clip, $frames frames of 256 × 256: alpha agreement; opaque edge pixels over 24 levels greener than the truth (of $best_k_edge)" \
  "zodidi bob +green.mp4 -k '#00b140,$best_k'" "$best_k_agree %; $best_k_greener" \
  "≥ chromakey at its best ($best_c: $best_c_agree %, $best_c_greener greener); 0" "$verdict"

echo "| case | command | measured | bound | met |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
