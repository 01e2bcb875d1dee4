#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Records a real screen session frame by frame: an xterm on a private Xvfb
# display pages through a licence text with line numbers and highlighted words,
# one new line a frame and a status bar at the bottom, a new page when the
# screen is full. Each frame is grabbed with xwd once the terminal has drawn it.
#
#   bench/record-screen.sh OUTDIR FRAMES [WIDTHxHEIGHT]
#
# Writes OUTDIR/rec-0000.png ... (default screen 640x421). The frames depend
# only on their number, the font and the text, not on timing: the terminal
# program and the grabber take turns through two FIFOs.
set -euo pipefail

# The terminal side: writes frame i, says so on READY, waits for the grab on ACK.
if [ "${1:-}" = --drive ]; then
  ready=$2 ack=$3 frames=$4 text=$5
  exec 3>"$ready" 4<"$ack"
  rows=$(tput lines)
  page=$((rows - 1))
  mapfile -t lines <"$text"
  total=${#lines[@]}
  printf '\e[?25l'
  for ((i = 0; i < frames; i++)); do
    n=$((i % total))
    row=$((i % page))
    [ "$row" -ne 0 ] || printf '\e[H\e[2J'
    printf '\e[%d;1H\e[33m%4d\e[0m %s' $((row + 1)) $((n + 1)) "${lines[$n]}"
    printf '\e[%d;1H\e[7m GPL-3  line %d of %d  (%d%%)  frame %d \e[0m\e[K' \
      "$rows" $((n + 1)) "$total" $(((n + 1) * 100 / total)) "$i"
    echo "$i" >&3
    read -r _ <&4
  done
  exit 0
fi

out=$1 frames=$2 geom=${3:-640x421}
w=${geom%x*} h=${geom#*x}
mkdir -p "$out"
tmp=$(mktemp -d)
xvfb_pid='' term_pid=''
cleanup() {
  [ -z "$term_pid" ] || kill "$term_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The text: tabs spread, a few words and quoted phrases in colour.
esc=$'\e'
sed -E "s/\t/    /g; s/\<(GNU|General|Public|License|software|Program|program)\>/${esc}[1;32m\1${esc}[0m/g; \
  s/\"([^\"]*)\"/${esc}[35m\"\1\"${esc}[0m/g; s/^( *[0-9]+\.)/${esc}[1;36m\1${esc}[0m/" \
  /usr/share/common-licenses/GPL-3 >"$tmp/text"

# A free display number from the server itself.
Xvfb -displayfd 5 -screen 0 "${w}x${h}x24" -nolisten tcp 5>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for ((t = 0; t < 100; t++)); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start; see its log:" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
DISPLAY=:$(cat "$tmp/display")
export DISPLAY

# DejaVu Sans Mono 8 has 7 x 14 pixel cells here; fill the screen with them.
cols=$(((w - 4) / 7)) rows=$(((h - 4) / 14))
mkfifo "$tmp/ready" "$tmp/ack"
xterm -fa 'DejaVu Sans Mono' -fs 8 -bg '#1d1f21' -fg '#c5c8c6' -geometry "${cols}x${rows}+0+0" \
  -bw 0 +sb -b 2 -e "$0" --drive "$tmp/ready" "$tmp/ack" "$frames" "$tmp/text" &
term_pid=$!
exec 3<"$tmp/ready" 4>"$tmp/ack"
for ((i = 0; i < frames; i++)); do
  read -r got <&3
  [ "$got" = "$i" ] || { echo "recording out of step: frame $i, terminal at $got" >&2; exit 1; }
  # The terminal draws what it reads on its own time. Every frame differs from
  # the one before (the status bar counts frames), so grab until the screen
  # has changed and two grabs in a row agree.
  sleep 0.02
  for ((t = 0; ; t++)); do
    xwd -root -silent -out "$tmp/a.xwd"
    sleep 0.02
    xwd -root -silent -out "$tmp/b.xwd"
    if cmp -s "$tmp/a.xwd" "$tmp/b.xwd" && ! cmp -s "$tmp/a.xwd" "$tmp/prev.xwd"; then break; fi
    [ "$t" -lt 500 ] || { echo "the screen did not settle at frame $i" >&2; exit 1; }
  done
  mv "$tmp/a.xwd" "$tmp/$i.xwd"
  printf -v name '%s/rec-%04d.png' "$out" "$i"
  convert "xwd:$tmp/$i.xwd" -depth 8 -define png:compression-level=1 "$name.part.png"
  mv "$name.part.png" "$name"
  mv "$tmp/$i.xwd" "$tmp/prev.xwd"
  echo ok >&4
  [ $((i % 100)) -ne 99 ] || echo "  recorded $((i + 1)) of $frames frames" >&2
done
wait "$term_pid" || true
term_pid=''
