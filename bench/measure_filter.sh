#!/usr/bin/env bash
# Sequential read of an encrypted partition of about 500 MB (or the size in
# cylinders of 255 heads and 63 sectors given as $2) through the drellic
# nbdkit filter, beside `nbdkit file` alone on the same image, in the same
# run: nbdcopy to /dev/null, best of 3 each.
# Usage: bench/measure_filter.sh [build-dir] [cylinders]
set -euo pipefail
build=${1:-build}
cylinders=${2:-62}
drellic=$(realpath "$build/flow/drellic")
filter=$(realpath "$build/nbdkit/nbdkit-drellic-filter.so")
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

source "$(dirname "$0")/encrypted_partition.sh"
make_encrypted_partition

serve() {  # socket, nbdkit arguments...
  local socket=$1; shift
  nbdkit -f -r -U "$socket" "$@" & pids+=($!)
  while [ ! -S "$socket" ]; do sleep 0.05; done
}
serve "$work/plain.sock" file "$work/disk.img"
serve "$work/view.sock" file "$work/disk.img" --filter="$filter" passphrase=+"$work/pass" letter=C

best() {  # socket
  local best=
  for _ in 1 2 3; do
    local t0 t1 t
    t0=$(date +%s.%N)
    nbdcopy ${NBDCOPY_OPTIONS:-} "nbd+unix:///?socket=$1" null:
    t1=$(date +%s.%N)
    t=$(awk "BEGIN{print $t1 - $t0}")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
bytes_plain=$(nbdinfo --size "nbd+unix:///?socket=$work/plain.sock")
bytes_view=$(nbdinfo --size "nbd+unix:///?socket=$work/view.sock")
plain=$(best "$work/plain.sock")
view=$(best "$work/view.sock")
printf 'nbdkit file alone      %8.3f s  %6.0f MB/s (%d bytes, whole disk)\n' "$plain" \
  "$(awk "BEGIN{print $bytes_plain / $plain / 1e6}")" "$bytes_plain"
printf 'nbdkit file + drellic  %8.3f s  %6.0f MB/s (%d bytes, partition C)\n' "$view" \
  "$(awk "BEGIN{print $bytes_view / $view / 1e6}")" "$bytes_view"
printf 'ratio per byte         %8.2f\n' "$(awk "BEGIN{print ($view / $bytes_view) / ($plain / $bytes_plain)}")"
