#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what building and testing zodidi needs on Debian 12, when missing,
# and any further Debian packages named as arguments.
set -euo pipefail

packages="build-essential cmake pkg-config libmagickwand-6.q16hdri-dev libspng-dev libdeflate-dev libjpeg62-turbo-dev libimagequant-dev libwebp-dev libheif-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libgtest-dev imagemagick ffmpeg $*"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  # Downloads are tried again after a dropped connection, and an apt-get already
  # running elsewhere on the machine is waited for rather than failed on.
  apt_options=(-o Acquire::Retries=3 -o DPkg::Lock::Timeout=300)
  echo "Installing:$missing"
  as_root apt-get "${apt_options[@]}" update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y \
    --no-install-recommends $missing
fi
