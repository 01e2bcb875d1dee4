#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package with CPack and shows that it installs and runs on a
# clean Debian 12: a minimal Debian 12 folder is laid once per machine with
# debootstrap, copied afresh for every check, and the package is installed into
# the copy with apt, which brings its dependencies.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_PKG_BUILD:-$repo/build-pkg}
base=${ZODIDI_BOOKWORM_ROOT:-/var/cache/zodidi/bookworm}
root=$base-check

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

"$repo/scripts/setup.sh" debootstrap dpkg-dev
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZODIDI_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/zodidi_*.deb)
echo "Package: $deb"

if [ ! -f "$base/.zodidi-ready" ]; then
  "$repo/scripts/lay-debian.sh" bookworm "$base"
  as_root touch "$base/.zodidi-ready"
fi

as_root rm -rf "$root"
as_root cp -a "$base" "$root"
trap 'as_root umount "$root/proc" 2>/dev/null || true; as_root rm -rf "$root"' EXIT
as_root mount -t proc proc "$root/proc"
as_root mkdir -p "$root/check"
as_root cp "$deb" "$root/check/zodidi.deb"
as_root cp "$build/compimg.exe" "$repo/examples/bounce/frame01.png" "$repo/examples/bounce/frame02.png" "$root/check/"
# A clip too: FFmpeg's libraries are opened at run time, so only the package's
# dependencies bring them.
clip=$(mktemp --suffix=.mp4)
ffmpeg -hide_banner -loglevel error -y -loop 1 -i "$repo/examples/bounce/frame01.png" \
  -frames:v 4 -c:v libx264 -pix_fmt yuv420p "$clip"
as_root cp "$clip" "$root/check/clip.mp4"
rm -f "$clip"
as_root chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh -ec '
  apt-get -o Acquire::Retries=3 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=3 install -y -qq ./check/zodidi.deb >/dev/null
  test -f /usr/share/man/man1/zodidi.1.gz || test -f /usr/share/man/man1/zodidi.1
  grep -q "^License: GPL-3.0-or-later" /usr/share/doc/zodidi/copyright
  zodidi --version
  cd /check
  zodidi bounce +frame01.png +frame02.png -r 8 -p | tail -n 1
  test -s bounce.mov
  test -s bounce-preview.gif
  zodidi clip +clip.mp4 -r 8 | tail -n 1
  test -s clip.mov
  echo "package check: installed and ran on Debian 12"'
