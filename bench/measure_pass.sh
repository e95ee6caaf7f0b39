#!/usr/bin/env bash
# Measures whole runs of the program: the time and peak memory of encrypting
# a 1.44 MB floppy image and a partition image of about 500 MB (or the size
# in cylinders of 255 heads and 63 sectors given as $2), whole process.
# Then the pass (with its journal) beside dd over the same image, track by
# track (bs=32256), in one run: on the disk's own file system (in the build
# folder) beside dd conv=notrunc,fsync, and on a tmpfs (/dev/shm, or
# $TMPFS) beside a plain dd conv=notrunc; for a 1 GiB partition image and
# for the largest disk a request can address (1024 cylinders of 255 heads
# and 63 sectors, a sparse image of 8.4 GB: set LARGEST=0 to leave it out).
# When $BASELINE names the binary of an earlier build, that binary's pass
# is measured on the same images too.
# Usage: bench/measure_pass.sh [build-dir] [cylinders]
set -euo pipefail
build=${1:-build}
cylinders=${2:-62}
drellic=$(realpath "$build/flow/drellic")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds_since() { awk "BEGIN{print $(date +%s.%N) - $1}"; }

measure() {  # name, keys, drellic options...
  local name=$1 keys=$2; shift 2
  local t0
  t0=$(date +%s.%N)
  printf '%s' "$keys" | PGPPASS=${PGPPASS_FOR_DECRYPT:-measured passphrase} /usr/bin/time -f '%M' -o "$work/rss" \
    "$drellic" "$@" >/dev/null
  printf '%-34s %8.3f s  peak RSS %6d KiB\n' "$name" "$(seconds_since "$t0")" "$(cat "$work/rss")"
}

mkfs.fat -C "$work/floppy.img" 1440 >/dev/null
measure "encrypt 1.44 MB floppy" "a yyy" -fda "$work/floppy.img" --state "$work/state"

sectors=$((cylinders * 255 * 63 - 63))
truncate -s $(( (cylinders + 1) * 255 * 63 * 512 )) "$work/disk.img"
echo "start=63, size=$sectors, type=6" | sfdisk -q "$work/disk.img"
mkfs.fat --offset=63 -h 63 -g 255/63 "$work/disk.img" $((sectors / 2)) >/dev/null 2>&1
cat "$work/disk.img" >/dev/null  # into the page cache
mb=$((sectors / 2048))
measure "encrypt ${mb} MB partition" "cyyy" -hda "$work/disk.img" --state "$work/state"
newpass='Another measured passphrase'
measure "change key, ${mb} MB partition" "ccn$newpass"$'\r'"$newpass"$'\r'"y" -hda "$work/disk.img" --state "$work/state"
PGPPASS_FOR_DECRYPT="$newpass"
measure "decrypt ${mb} MB partition" "cdy" -hda "$work/disk.img" --state "$work/state"

# ---- the pass beside dd, 1 GiB and 8.4 GB, disk and tmpfs ----
disk_dir=$(mktemp -d -p "$(realpath "$build")")
tmpfs_dir=$(mktemp -d -p "${TMPFS:-/dev/shm}")
trap 'rm -rf "$work" "$disk_dir" "$tmpfs_dir"' EXIT

make_image() {  # path, cylinders: a partition of whole cylinders from head 1, FAT
  local path=$1 cyls=$2 n
  n=$((cyls * 255 * 63 - 63))
  rm -f "$path"
  truncate -s $((cyls * 255 * 63 * 512)) "$path"
  echo "start=63, size=$n, type=6" | sfdisk -q "$path"
  mkfs.fat --offset=63 -h 63 -g 255/63 "$path" $((n / 2)) >/dev/null 2>&1
}

pass_time() {  # binary, image, state directory: prints seconds and peak RSS in KiB
  local binary=$1 image=$2 state=$3 t0 t
  rm -rf "$state"
  sync
  t0=$(date +%s.%N)
  printf 'cyyy' | PGPPASS='measured passphrase' /usr/bin/time -f '%M' -o "$work/rss" \
    "$binary" -nodefaults --state "$state" -hda "$image" >/dev/null
  t=$(seconds_since "$t0")
  echo "$t $(cat "$work/rss")"
}

dd_time() {  # image, conv
  local t0
  sync
  t0=$(date +%s.%N)
  dd if="$1" of="$1" bs=32256 conv="$2" status=none
  seconds_since "$t0"
}

# With hyperfine (Debian's package), each figure is the median of $RUNS
# runs (default 5; a virtual machine's outliers move a mean) with the
# standard deviation, dd and the pass alternated, each on an image made
# anew; without it, one run each.
runs=${RUNS:-5}
export -f make_image  # for the prepare step of each run
cat >"$work/pass" <<PASS
#!/usr/bin/env bash
# pass binary image state: one encryption, its peak RSS added to rss
printf cyyy | PGPPASS='measured passphrase' /usr/bin/time -a -f %M -o "$work/rss" \\
  "\$1" -nodefaults --state "\$3" -hda "\$2" >/dev/null
PASS
chmod +x "$work/pass"

printf '\n%-32s %15s %15s %10s %9s\n' "pass, whole process" "time" "dd" "ratio" "peak RSS"
compare() {  # label, binary, image, dd conv, cylinders, state directory
  local label=$1 binary=$2 image=$3 conv=$4 cyls=$5 state=$6 pass dd_s
  if command -v hyperfine >/dev/null; then
    rm -f "$work/rss"
    hyperfine -N --style none --runs "$runs" --export-json "$work/times.json" \
      --prepare "bash -c 'rm -rf $state; make_image $image $cyls; cat $image >/dev/null; sync'" \
      "dd if=$image of=$image bs=32256 conv=$conv status=none" \
      "$work/pass $binary $image $state" \
      >/dev/null
    python3 - "$work/times.json" "$work/rss" "$label" <<'REPORT'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
rss = max(int(line) for line in open(sys.argv[2]) if line.strip())
dd, p = r[0], r[1]
print(f"{sys.argv[3]:<32} {p['median']:6.3f}s ±{p['stddev']:5.3f} {dd['median']:6.3f}s ±{dd['stddev']:5.3f}"
      f" {p['median'] / dd['median']:9.2f}x {rss:6d} KiB")
REPORT
  else
    make_image "$image" "$cyls"
    cat "$image" >/dev/null
    dd_s=$(dd_time "$image" "$conv")
    make_image "$image" "$cyls"
    cat "$image" >/dev/null
    read -r -a pass <<<"$(pass_time "$binary" "$image" "$state")"
    printf '%-32s %8.3fs %15.3fs %9.2fx %6d KiB\n' "$label" "${pass[0]}" "$dd_s" \
      "$(awk "BEGIN{print ${pass[0]} / $dd_s}")" "${pass[1]}"
  fi
  rm -f "$image"
}
sizes=("131 1GiB")
[ "${LARGEST:-1}" = 0 ] || sizes+=("1024 8.4GB")
binaries=("$drellic")
[ -z "${BASELINE:-}" ] || binaries+=("$(realpath "$BASELINE")")
for size in "${sizes[@]}"; do
  read -r cyls name <<<"$size"
  for binary in "${binaries[@]}"; do
    which=this; [ "$binary" = "$drellic" ] || which=baseline
    compare "$name disk, $which (fsync dd)" "$binary" "$disk_dir/disk.img" notrunc,fsync "$cyls" "$work/state"
    # The journal on the disk's file system (where the default state
    # directory is), then beside the image on the tmpfs.
    compare "$name tmpfs, $which (plain dd)" "$binary" "$tmpfs_dir/disk.img" notrunc "$cyls" "$work/state"
    compare "$name tmpfs+state, $which" "$binary" "$tmpfs_dir/disk.img" notrunc "$cyls" "$tmpfs_dir/state"
  done
done
