#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Lays a minimal Debian SUITE into the folder DIR with debootstrap, starting over
# after a failed download, at most three times.
#
#   scripts/lay-debian.sh trixie /var/cache/zodidi/trixie
set -euo pipefail
suite=$1 dir=$2

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

"$(dirname "$0")/setup.sh" debootstrap
echo "Laying Debian $suite into $dir (once per machine)..."
for try in 1 2 3; do
  as_root rm -rf "$dir"
  as_root mkdir -p "$dir"
  if as_root debootstrap --variant=minbase "$suite" "$dir" http://deb.debian.org/debian; then
    exit 0
  fi
  [ "$try" -eq 3 ] || { echo "debootstrap failed; starting over in 20 s" >&2; sleep 20; }
done
echo "debootstrap failed three times" >&2
exit 1
