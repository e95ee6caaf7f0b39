#!/usr/bin/env bash
# Time to mount: drellic-img mount until it returns (the files are at the
# folder) and the unmount until the keeper has removed everything, for an
# encrypted floppy as a raw image, an evidence set (ewfacquire) and an
# ImageDisk archive (dsktrans), and for a partition of about 500 MB (or
# $2 cylinders of 255 heads and 63 sectors) raw and as an evidence set;
# best of 3 each.
# Usage: bench/measure_mount.sh [build-dir] [cylinders]
set -euo pipefail
build=${1:-build}
cylinders=${2:-62}
drellic=$(realpath "$build/flow/drellic")
img=$(realpath "$build/img/drellic-img")
work=$(mktemp -d)
trap 'fusermount3 -u "$work/at" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/at" "$work/run"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run

source "$(dirname "$0")/encrypted_partition.sh"
make_encrypted_partition
mkfs.fat -C "$work/floppy.img" 1440 >/dev/null
head -c 1000000 /dev/urandom >"$work/data.bin"
mcopy -i "$work/floppy.img" "$work/data.bin" ::DATA.BIN
printf 'a yyy' | PGPPASS='measured passphrase' "$drellic" -nodefaults -fda "$work/floppy.img" \
  --state "$work/state" >/dev/null
(cd "$work" && ewfacquire -u -q -t floppy floppy.img >/dev/null && ewfacquire -u -q -t disk disk.img >/dev/null)
dsktrans -otype imd "$work/floppy.img" "$work/floppy.imd" >/dev/null 2>&1

now() { date +%s.%N; }
measure() {  # label, image, extra options...
  local label=$1 image=$2; shift 2
  local best_up= best_down=
  for _ in 1 2 3; do
    local t0 t1 t2
    t0=$(now)
    "$img" mount -q --key-file "$work/pass" "$@" "$image" "$work/at"
    t1=$(now)
    fusermount3 -u "$work/at"
    while [ -n "$(ls -A "$work/run")" ]; do sleep 0.001; done
    t2=$(now)
    local up down
    up=$(awk "BEGIN{print $t1 - $t0}")
    down=$(awk "BEGIN{print $t2 - $t1}")
    if [ -z "$best_up" ] || awk "BEGIN{exit !($up < $best_up)}"; then best_up=$up; fi
    if [ -z "$best_down" ] || awk "BEGIN{exit !($down < $best_down)}"; then best_down=$down; fi
  done
  printf '%-28s mount %6.3f s   unmount %6.3f s\n' "$label" "$best_up" "$best_down"
}
measure "floppy, raw" "$work/floppy.img"
measure "floppy, evidence set" "$work/floppy.E01"
measure "floppy, ImageDisk" "$work/floppy.imd"
measure "partition C, raw" "$work/disk.img" --letter C
measure "partition C, evidence set" "$work/disk.E01" --letter C
