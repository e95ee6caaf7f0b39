#!/usr/bin/env bash
# Measures whole runs of the program: the time and peak memory of encrypting
# a 1.44 MB floppy image and a partition image of about 500 MB (or the size
# in cylinders of 255 heads and 63 sectors given as $2), whole process.
# Then the pass (with its journal) on a 1 GiB partition image on the disk's
# own file system (in the build folder, not a tmpfs) beside
# dd conv=notrunc,fsync over the same image, and, when $BASELINE names the
# binary of an earlier build, that binary's pass on the same image.
# Usage: bench/measure_pass.sh [build-dir] [cylinders]
set -euo pipefail
build=${1:-build}
cylinders=${2:-62}
drellic=$(realpath "$build/flow/drellic")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # name, keys, drellic options...
  local name=$1 keys=$2; shift 2
  local t0 t1
  t0=$(date +%s.%N)
  printf '%s' "$keys" | PGPPASS=${PGPPASS_FOR_DECRYPT:-measured passphrase} /usr/bin/time -f '%M' -o "$work/rss" \
    "$drellic" "$@" >/dev/null
  t1=$(date +%s.%N)
  printf '%-34s %8.3f s  peak RSS %6d KiB\n' "$name" "$(awk "BEGIN{print $t1 - $t0}")" "$(cat "$work/rss")"
}

mkfs.fat -C "$work/floppy.img" 1440 >/dev/null
measure "encrypt 1.44 MB floppy" "a yyy" -fda "$work/floppy.img"

sectors=$((cylinders * 255 * 63 - 63))
truncate -s $(( (cylinders + 1) * 255 * 63 * 512 )) "$work/disk.img"
echo "start=63, size=$sectors, type=6" | sfdisk -q "$work/disk.img"
mkfs.fat --offset=63 -h 63 -g 255/63 "$work/disk.img" $((sectors / 2)) >/dev/null 2>&1
cat "$work/disk.img" >/dev/null  # into the page cache
mb=$((sectors / 2048))
measure "encrypt ${mb} MB partition" "cyyy" -hda "$work/disk.img"
newpass='Another measured passphrase'
measure "change key, ${mb} MB partition" "ccn$newpass"$'\r'"$newpass"$'\r'"y" -hda "$work/disk.img"
PGPPASS_FOR_DECRYPT="$newpass"
measure "decrypt ${mb} MB partition" "cdy" -hda "$work/disk.img"
t0=$(date +%s.%N)
dd if="$work/disk.img" of="$work/disk.img" bs=1M conv=notrunc status=none
t1=$(date +%s.%N)
printf '%-34s %8.3f s\n' "dd over itself (plain copy)" "$(awk "BEGIN{print $t1 - $t0}")"
# The pass makes its writes durable (the DOS disk reset syncs); so does this.
t0=$(date +%s.%N)
dd if="$work/disk.img" of="$work/disk.img" bs=1M conv=notrunc,fsync status=none
t1=$(date +%s.%N)
printf '%-34s %8.3f s\n' "dd over itself, then fsync" "$(awk "BEGIN{print $t1 - $t0}")"

# ---- 1 GiB partition image on the disk's file system ----
big=$(mktemp -d -p "$(realpath "$build")")
trap 'rm -rf "$work" "$big"' EXIT
gib_cylinders=131  # 131 cylinders of 255 heads and 63 sectors: 1.03 GiB
gib_sectors=$((gib_cylinders * 255 * 63 - 63))
truncate -s $(( gib_cylinders * 255 * 63 * 512 )) "$big/disk.img"
echo "start=63, size=$gib_sectors, type=6" | sfdisk -q "$big/disk.img"
mkfs.fat --offset=63 -h 63 -g 255/63 "$big/disk.img" $((gib_sectors / 2)) >/dev/null 2>&1
# Every block allocated, as on a disk in use: reading a hole costs the
# host more than reading data.
cp --sparse=never "$big/disk.img" "$big/plain.img"
cp --sparse=never "$big/plain.img" "$big/disk.img"
sync
measure_state() {  # name, binary, image[, state option]
  local name=$1 binary=$2 image=$3 t0 t1
  local state=()
  [ "${4:-}" = baseline ] || state=(--state "$big/state")
  rm -rf "$big/state"
  t0=$(date +%s.%N)
  printf 'cyyy' | PGPPASS='measured passphrase' /usr/bin/time -f '%M' -o "$work/rss" \
    "$binary" -nodefaults "${state[@]}" -hda "$image" >/dev/null
  t1=$(date +%s.%N)
  printf '%-34s %8.3f s  peak RSS %6d KiB\n' "$name" "$(awk "BEGIN{print $t1 - $t0}")" "$(cat "$work/rss")"
}
measure_state "encrypt 1 GiB, with journal" "$drellic" "$big/disk.img"
if [ -n "${BASELINE:-}" ]; then
  cp --sparse=never "$big/plain.img" "$big/disk.img"; sync
  measure_state "encrypt 1 GiB, baseline" "$(realpath "$BASELINE")" "$big/disk.img" baseline
fi
cp --sparse=never "$big/plain.img" "$big/disk.img"; sync
measure_state "encrypt 1 GiB, with journal (again)" "$drellic" "$big/disk.img"
t0=$(date +%s.%N)
dd if="$big/plain.img" of="$big/disk.img" bs=1M conv=notrunc,fsync status=none
t1=$(date +%s.%N)
printf '%-34s %8.3f s\n' "dd 1 GiB, conv=notrunc,fsync" "$(awk "BEGIN{print $t1 - $t0}")"
