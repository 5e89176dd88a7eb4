#!/bin/bash
# What a write cut short by SIGKILL leaves: the kernel stops a write that a
# fatal signal interrupts only where it checks for one, at the end of a page
# of the file, so the file then ends at a multiple of 4,096 bytes. The run
# finishes an unfinished copy of its sections only there; this shows the
# premise on a real file system. A large write (dd, 64 MiB from a file of
# 4,000 bytes) is killed at moments spread over its length, again and again;
# every write that was cut short must have stopped at a page boundary, and
# some must have been cut short, except on btrfs, whose writes a kill never
# cuts: they go in whole or not at all.
#
# Usage: page-boundary.sh FILESYSTEM    (ext4, xfs, btrfs or tmpfs)
# Runs in a mount namespace of its own. Exit status: 0 passed, 1 failed, 77
# skipped (never under CI=true).
set -euo pipefail

script_name=killed-write
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

[ $# -eq 1 ] || { say "usage: page-boundary.sh FILESYSTEM"; exit 1; }
fs=$1
case $fs in
ext4 | xfs | btrfs) command -v "mkfs.$fs" >/dev/null || skip "mkfs.$fs is not installed" ;;
tmpfs) ;;
*) say "no such file system here: $fs"; exit 1 ;;
esac
[ "$(id -u)" -eq 0 ] || skip "needs root, for a loop device and a mount"
if [ -z "${KILLED_WRITE_PRIVATE:-}" ]; then
    unshare --mount true 2>/dev/null || skip "cannot make a mount namespace here"
    exec env KILLED_WRITE_PRIVATE=1 unshare --mount --propagation private "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/killed-write.XXXXXX")
mnt=$scratch/mnt
mkdir "$mnt"
cleanup() {
    umount "$mnt" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

if [ "$fs" = tmpfs ]; then
    mount -t tmpfs -o size=256m tmpfs "$mnt"
else
    truncate -s 512M "$scratch/image"
    "mkfs.$fs" -q "$scratch/image" >/dev/null 2>&1 || mkfs."$fs" -F -q "$scratch/image" >/dev/null
    mount -o loop "$scratch/image" "$mnt" || skip "cannot mount a loop device here"
fi

readonly before=4000 write=$((64 << 20)) page=4096
file=$mnt/file
fresh() { head -c $before /dev/zero | tr '\0' 'x' >"$file"; sync --file-system "$file"; }
# dd itself, not a shell around it, is what the kill must reach.
write() { exec dd if=/dev/zero of="$file" bs=$write count=1 oflag=append conv=notrunc status=none; }
now_us() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }

# How long a whole write takes here, so that the kills fall across it.
fresh
start=$(now_us)
(write)
whole_us=$(($(now_us) - start))

trials=${KILLED_WRITE_TRIALS:-100} cut=0 whole=0 none=0
for ((trial = 0; trial < trials; trial++)); do
    fresh
    (write) &
    pid=$!
    delay_us=$((RANDOM * whole_us / 32768))
    sleep "$(printf '0.%06d' "$delay_us")"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    size=$(stat -c %s "$file")
    if [ "$size" -eq $before ]; then
        none=$((none + 1))
    elif [ "$size" -eq $((before + write)) ]; then
        whole=$((whole + 1))
    elif [ $((size % page)) -eq 0 ]; then
        cut=$((cut + 1))
    else
        fail "$fs: a killed write left a file of $size bytes, not at a page boundary"
    fi
done
say "$fs: of $trials killed writes, $cut stopped at a page boundary, $whole went in whole, $none wrote nothing"
[ $cut -gt 0 ] || [ "$fs" = btrfs ] || fail "$fs: no write was cut short in $trials trials, so nothing was shown"
[ $failures -eq 0 ]
