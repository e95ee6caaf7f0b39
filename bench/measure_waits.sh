#!/usr/bin/env bash
# What a pass costs besides its work: the dialogue encrypting a 1 GiB
# partition image on a tmpfs (/dev/shm, or $TMPFS), its journal beside it,
# the screen to a file. For each binary, on all processors and on one
# (taskset -c 0): the wall time, user and system processor time and the
# voluntary context switches (/usr/bin/time -v, the median of $RUNS runs,
# default 3), then one run under strace -f counting the calls that waiting
# and the screen make (sched_yield, clock_nanosleep, futex, write) and the
# reads and writes of the disk; the same calls are counted in the timed runs
# by perf's tracepoints where perf may (strace slows every call down, which
# changes how often threads sleep and how output is batched). The screen's output of every binary is
# compared byte for byte with the first one's.
# With SLOW=1, the same on all processors through a slow medium: a ~300 MB
# image served by nbdkit with its delay filter (1 ms a read, 2 ms a write)
# under nbdfuse ($SLOW_RUNS runs, default 1). FAST=0 leaves the tmpfs out.
# Usage: bench/measure_waits.sh [build-dir] [other drellic binaries...]
set -euo pipefail
build=${1:-build}
shift || true
# Each binary is named in the tables as it was given.
binaries=("$(realpath "$build/flow/drellic")")
names=("$build/flow/drellic")
for b in "$@"; do
  binaries+=("$(realpath "$b")")
  names+=("$b")
done
runs=${RUNS:-3}
work=$(mktemp -d -p "${TMPFS:-/dev/shm}")
mount=
cleanup() {
  [ -z "$mount" ] || fusermount3 -u "$mount" 2>/dev/null || true
  [ ! -f "$work/nbdkit.pid" ] || kill "$(cat "$work/nbdkit.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

make_image() {  # path, cylinders: a partition of whole cylinders from head 1, FAT
  local path=$1 cyls=$2 n
  n=$((cyls * 255 * 63 - 63))
  rm -f "$path"
  truncate -s $((cyls * 255 * 63 * 512)) "$path"
  echo "start=63, size=$n, type=6" | sfdisk -q "$path"
  mkfs.fat --offset=63 -h 63 -g 255/63 "$path" $((n / 2)) >/dev/null 2>&1
}

# binary, image, screen file, wrapper...: one encryption through the dialogue
encrypt() {
  local binary=$1 image=$2 screen=$3
  shift 3
  rm -rf "$work/state"
  printf cyyy | PGPPASS='measured passphrase' "$@" "$binary" -nodefaults --state "$work/state" \
    -hda "$image" >"$screen"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The calls counted, by strace and by perf's tracepoints (which do not slow
# the threads down, so that the timing-driven waits and batches happen as
# without it).
calls=(sched_yield clock_nanosleep futex write pread64 pwrite64)
perf_events=
if perf stat -e syscalls:sys_enter_futex true >/dev/null 2>&1; then
  perf_events=$(printf 'syscalls:sys_enter_%s,' "${calls[@]}")
  perf_events=${perf_events%,}
fi

# label, binary, image maker, image, cpu list ("" for all)
measure() {
  local label=$1 binary=$2 maker=$3 image=$4 cpus=$5 pin=() counting=() i
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  [ -z "$perf_events" ] || counting=(perf stat -x, -o "$work/perf.txt" -e "$perf_events")
  : >"$work/times"
  for ((i = 0; i < runs; i++)); do
    "$maker" "$image"
    encrypt "$binary" "$image" "$work/screen" "${pin[@]}" "${counting[@]}" \
      /usr/bin/time -v -o "$work/time.txt"
    {
      awk -F': ' '
        /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = n == 3 ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2] }
        /User time/ { user = $2 } /System time/ { sys = $2 }
        /Voluntary context switches/ { vol = $2 }
        END { printf "%s %s %s %s", wall, user, sys, vol }' "$work/time.txt"
      for c in "${calls[@]}"; do
        printf ' %s' "$([ -z "$perf_events" ] || awk -F, -v e="syscalls:sys_enter_$c" '$3 == e { print $1 }' "$work/perf.txt")"
      done
      echo
    } >>"$work/times"
  done
  local column figures=()
  for column in $(seq 1 $((4 + ${#calls[@]}))); do
    figures+=("$(awk -v c="$column" '{print $c}' "$work/times" | median)")
  done
  if [ -f "$work/screen.first" ]; then
    cmp -s "$work/screen" "$work/screen.first" || echo "  ($label: the screen differs from the first binary's)"
  else
    cp "$work/screen" "$work/screen.first"
  fi
  "$maker" "$image"
  encrypt "$binary" "$image" "$work/screen" "${pin[@]}" strace -f -c -o "$work/strace.txt"
  local traced=() c
  for c in "${calls[@]}"; do
    traced+=("$(awk -v name="$c" '$NF == name { print $4 }' "$work/strace.txt" | head -1)")
  done
  printf '%-34s %6.3f %5.2f %5.2f %7s' "$label" "${figures[@]:0:4}"
  for i in "${!calls[@]}"; do printf ' %7s' "${figures[$((4 + i))]:--}"; done
  printf '\n%-34s %26s' "  under strace -f -c" ""
  for i in "${!calls[@]}"; do printf ' %7s' "${traced[$i]:-0}"; done
  printf '\n'
}

header() {
  printf '\n%s\n%-34s %6s %5s %5s %7s' "$1" "" wall user sys vol-cs
  printf ' %7s' yield nanoslp futex write pread pwrite
  printf '\n'
}

tmpfs_image() { make_image "$1" 131; cat "$1" >/dev/null; }

if [ "${FAST:-1}" = 1 ]; then
  header "1 GiB on tmpfs, journal and screen on it too (median of $runs)"
  for cpus in "" 0; do
    for i in "${!binaries[@]}"; do
      measure "${names[$i]}${cpus:+, cpu $cpus}" "${binaries[$i]}" tmpfs_image "$work/disk.img" "$cpus"
    done
  done
fi
rm -f "$work/disk.img" "$work/screen.first"

[ "${SLOW:-0}" = 1 ] || exit 0
rm -rf "$work/state"
# ---- a slow medium: nbdkit's delay filter under nbdfuse ----
# The image is put back under nbdkit and mounted afresh for each run, so
# that no page of the last run is in the cache.
mount=$work/mnt
mkdir -p "$mount"
make_image "$work/slow.orig" 37
cp "$work/slow.orig" "$work/slow.img"
nbdkit -P "$work/nbdkit.pid" -U "$work/nbd.sock" --filter=delay file "$work/slow.img" \
  rdelay=1ms wdelay=2ms
slow_image() {
  fusermount3 -u "$mount" 2>/dev/null || true
  cp "$work/slow.orig" "$work/slow.img"
  nbdfuse "$mount" --unix "$work/nbd.sock" &
  for _ in $(seq 100); do [ -f "$mount/nbd" ] && break; sleep 0.1; done
}
runs=${SLOW_RUNS:-1}
header "~300 MB through nbdkit delay (1 ms a read, 2 ms a write), nbdfuse (median of $runs)"
for i in "${!binaries[@]}"; do
  measure "${names[$i]}" "${binaries[$i]}" slow_image "$mount/nbd" ""
done
slow_image "$mount/nbd"
/usr/bin/time -f '%e %U %S %w' -o "$work/dd.txt" \
  dd if="$mount/nbd" of="$mount/nbd" bs=32256 conv=notrunc status=none
read -r wall user sys vol <"$work/dd.txt"
printf '%-34s %6.3f %5.2f %5.2f %7s\n' "dd bs=32256 conv=notrunc" "$wall" "$user" "$sys" "$vol"
