#!/usr/bin/env bash
# Sequential read of an encrypted partition of about 500 MB (or the size in
# cylinders of 255 heads and 63 sectors given as $2) through the drellic
# nbdkit filter, beside `nbdkit file` alone on the same image and beside
# nbdkit's partition filter, which reads the same bytes as the drellic
# filter without deciphering them (the floor of any filter here), in the
# same run: nbdcopy to /dev/null, the three taken in turn $RUNS times
# (default 7), so that a machine shared with other work slows each alike;
# best and median of each.
# Usage: bench/measure_filter.sh [build-dir] [cylinders]
# NBDKIT_OPTIONS go to every nbdkit (e.g. --threads=2), NBDCOPY_OPTIONS to
# every nbdcopy.
set -euo pipefail
build=${1:-build}
cylinders=${2:-62}
runs=${RUNS:-7}
drellic=$(realpath "$build/flow/drellic")
filter=$(realpath "$build/nbdkit/nbdkit-drellic-filter.so")
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

source "$(dirname "$0")/encrypted_partition.sh"
make_encrypted_partition

serve() {  # socket, nbdkit arguments...
  local socket=$1; shift
  nbdkit -f -r ${NBDKIT_OPTIONS:-} -U "$socket" "$@" & pids+=($!)
  while [ ! -S "$socket" ]; do sleep 0.05; done
}
serve "$work/plain.sock" file "$work/disk.img"
serve "$work/same.sock" file "$work/disk.img" --filter=partition partition=1
serve "$work/view.sock" file "$work/disk.img" --filter="$filter" passphrase=+"$work/pass" letter=C

for name in plain same view; do : > "$work/$name.times"; done
for _ in $(seq "$runs"); do
  for name in plain same view; do
    t0=$(date +%s%N)
    nbdcopy ${NBDCOPY_OPTIONS:-} "nbd+unix:///?socket=$work/$name.sock" null:
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 )) >> "$work/$name.times"
  done
done
bytes() { nbdinfo --size "nbd+unix:///?socket=$work/$1.sock"; }
best() { sort -n "$work/$1.times" | awk 'NR == 1 {print $1 / 1e6}'; }
median() { sort -n "$work/$1.times" | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)] / 1e6}'; }
line() {  # name, label, what
  local b m
  b=$(best "$1"); m=$(median "$1")
  printf '%-24s best %6.3f s median %6.3f s  %6.0f MB/s (%d bytes, %s)\n' "$2" "$b" "$m" \
    "$(awk "BEGIN{print $(bytes "$1") / $b / 1e6}")" "$(bytes "$1")" "$3"
}
ratio() {  # of, to, statistic
  awk "BEGIN{printf \"%.2f\", ($($3 "$1") / $(bytes "$1")) / ($($3 "$2") / $(bytes "$2"))}"
}
echo "$runs runs each${NBDKIT_OPTIONS:+, nbdkit $NBDKIT_OPTIONS}${NBDCOPY_OPTIONS:+, nbdcopy $NBDCOPY_OPTIONS}"
line plain 'nbdkit file alone' 'whole disk'
line same 'nbdkit file + partition' 'partition C, not deciphered'
line view 'nbdkit file + drellic' 'partition C'
printf 'ratio per byte           best %.2f median %.2f (partition filter: best %.2f median %.2f)\n' \
  "$(ratio view plain best)" "$(ratio view plain median)" \
  "$(ratio same plain best)" "$(ratio same plain median)"
