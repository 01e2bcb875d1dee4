#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and tests zodidi against ImageMagick 7 (Q16HDRI) inside a Debian 13 folder.
# The folder is laid once per machine with debootstrap and kept outside the checkout;
# the checkout is bind-mounted into it for each run.
#
#   scripts/im7-leg.sh            lay the folder if needed, then build and run the tests
#   scripts/im7-leg.sh --prepare  only lay the folder
set -euo pipefail

root_dir=${ZODIDI_IM7_ROOT:-/var/cache/zodidi/trixie}
repo=$(cd "$(dirname "$0")/.." && pwd)
packages="build-essential cmake pkg-config libmagickwand-7.q16hdri-dev libspng-dev libdeflate-dev libjpeg62-turbo-dev libimagequant-dev libwebp-dev libheif-dev libheif-plugin-libde265 libheif-plugin-dav1d libheif-plugin-x265 libheif-plugin-aomenc libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libgtest-dev ffmpeg ca-certificates"

# Downloads inside the folder are tried again after a dropped connection.
apt_options="-o Acquire::Retries=3"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

prepare() {
  # The marker holds the package list it was laid with; a longer list is installed on top.
  if [ -f "$root_dir/.zodidi-ready" ]; then
    if [ "$(cat "$root_dir/.zodidi-ready")" != "$packages" ]; then
      as_root chroot "$root_dir" /usr/bin/env DEBIAN_FRONTEND=noninteractive sh -c \
        "apt-get $apt_options update && apt-get $apt_options install -y --no-install-recommends $packages"
      echo "$packages" | as_root tee "$root_dir/.zodidi-ready" >/dev/null
    fi
    return
  fi
  "$repo/scripts/lay-debian.sh" trixie "$root_dir"
  as_root chroot "$root_dir" /usr/bin/env DEBIAN_FRONTEND=noninteractive sh -c \
    "apt-get $apt_options update && apt-get $apt_options install -y --no-install-recommends $packages"
  echo "$packages" | as_root tee "$root_dir/.zodidi-ready" >/dev/null
}

mnt="$root_dir/src/zodidi"

run_tests() {
  as_root mkdir -p "$mnt" "$root_dir/proc" "$root_dir/dev"
  as_root mount --bind "$repo" "$mnt"
  mountpoint -q "$root_dir/proc" || as_root mount -t proc proc "$root_dir/proc"
  mountpoint -q "$root_dir/dev" || as_root mount --rbind /dev "$root_dir/dev"
  trap 'as_root umount "$mnt"; as_root umount "$root_dir/proc" || true; as_root umount -R "$root_dir/dev" || true' EXIT
  # The build folder lives inside the Debian 13 tree, never in the checkout.
  as_root chroot "$root_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh -c '
    set -e
    cmake -S /src/zodidi -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build /build -j"$(nproc)"
    cd /build && ctest --output-on-failure -j"$(nproc)"'
}

prepare
[ "${1:-}" = "--prepare" ] || run_tests
