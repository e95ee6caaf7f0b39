# Sourced by the benchmarks that read an encrypted disk: makes, in $work,
# disk.img, a hard disk of $cylinders cylinders of 255 heads and 63 sectors
# whose one FAT partition the dialogue ($drellic) has encrypted, and pass,
# the passphrase in a key file; then brings the image into the page cache.
make_encrypted_partition() {
  local sectors=$((cylinders * 255 * 63 - 63))
  truncate -s $(( (cylinders + 1) * 255 * 63 * 512 )) "$work/disk.img"
  echo "start=63, size=$sectors, type=6" | sfdisk -q "$work/disk.img"
  mkfs.fat --offset=63 -h 63 -g 255/63 "$work/disk.img" $((sectors / 2)) >/dev/null 2>&1
  printf 'cyyy' | PGPPASS='measured passphrase' "$drellic" -nodefaults -hda "$work/disk.img" \
    --state "$work/state" >/dev/null
  printf 'measured passphrase\n' > "$work/pass"
  cat "$work/disk.img" >/dev/null
}
