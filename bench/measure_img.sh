#!/usr/bin/env bash
# drellic-img convert --decrypt of an encrypted partition of about 1 GiB (or
# the size in cylinders of 255 heads and 63 sectors given as $2) beside cp of
# the same image, in one run, best of 3 each. Both write a new file in the
# same folder; cp is followed by sync of its file, as convert syncs.
# With ewfacquire there, the same conversion with every digest (--hash),
# from an evidence set of the image, and to one (--output-format ewf).
# Usage: bench/measure_img.sh [build-dir] [cylinders]
set -euo pipefail
build=${1:-build}
cylinders=${2:-131}
drellic=$(realpath "$build/flow/drellic")
img=$(realpath "$build/img/drellic-img")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/encrypted_partition.sh"
make_encrypted_partition

best() {  # command...
  local best=
  for _ in 1 2 3; do
    rm -f "$work/out.img" "$work/out.E01"
    local t0 t1 t
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    t=$(awk "BEGIN{print $t1 - $t0}")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
copy() { cp "$work/disk.img" "$work/out.img" && sync "$work/out.img"; }
convert() { "$img" convert --decrypt -q --letter C --key-file "$work/pass" "$@" "$work/disk.img" "$work/out.img"; }
cp_time=$(best copy)
img_time=$(best convert)
bytes=$(stat -c %s "$work/disk.img")
printf 'cp + sync               %8.3f s  %6.0f MB/s (%d bytes)\n' "$cp_time" "$(awk "BEGIN{print $bytes / $cp_time / 1e6}")" "$bytes"
printf 'drellic-img --decrypt   %8.3f s  %6.0f MB/s\n' "$img_time" "$(awk "BEGIN{print $bytes / $img_time / 1e6}")"
printf 'ratio                   %8.2f\n' "$(awk "BEGIN{print $img_time / $cp_time}")"
hashed() { convert --hash md5,sha1,sha256; }
from_set() { "$img" convert --decrypt -q --letter C --key-file "$work/pass" "$work/set.E01" "$work/out.img"; }
to_set() { "$img" convert --decrypt -q --letter C --key-file "$work/pass" --output-format ewf "$work/disk.img" "$work/out.E01"; }
line() {  # label seconds
  printf '%-23s %8.3f s  %6.0f MB/s  %5.2f x cp\n' "$1" "$2" "$(awk "BEGIN{print $bytes / $2 / 1e6}")" \
    "$(awk "BEGIN{print $2 / $cp_time}")"
}
line 'with --hash (3)' "$(best hashed)"
if command -v ewfacquire >/dev/null; then
  (cd "$work" && ewfacquire -u -q -t set disk.img >/dev/null)
  line 'from an evidence set' "$(best from_set)"
  line 'to an evidence set' "$(best to_set)"
fi
