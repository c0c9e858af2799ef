#!/bin/sh
# Installs what the build needs when it is missing (Debian packages).
# Usage: sh tools/setup.sh [extra-package...]
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v python3 >/dev/null 2>&1 || need="$need python3"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/liburing.h ] || need="$need liburing-dev"
[ -f /usr/include/xxhash.h ] || need="$need libxxhash-dev"
[ -f /usr/include/sqlite3.h ] || need="$need libsqlite3-dev"
# File systems that the actions' tests mount from images (XFS with
# reflink, btrfs).
command -v mkfs.xfs >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.xfs ] || need="$need xfsprogs"
command -v mkfs.btrfs >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.btrfs ] || need="$need btrfs-progs"
for p in "$@"; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
[ -z "$need" ] && exit 0
echo "installing:$need" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $need
