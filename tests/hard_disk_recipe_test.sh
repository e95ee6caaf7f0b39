#!/usr/bin/env bash
# The README's recipe for a hard-disk image, run as written (its block after
# the marker line, in a folder where build/ is the build folder): the
# dialogue encrypts drive C, drellic-img and the filter give its file back.
# Then the two ways to get it wrong that the README names: sfdisk's defaults
# (the geometry note before the failed read; drellic-img names the guess) and
# mkfs.fat without the geometry (the refusal names the options).
# Usage: tests/hard_disk_recipe_test.sh README BUILD_DIR [PRELOAD]
#   PRELOAD  the sanitizer runtime that nbdkit needs to load an instrumented
#            filter (given by a nbdkit found first in PATH)
set -euo pipefail
readme=$(realpath "$1") build=$(realpath "$2") preload=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$build/nbdkit/nbdkit-drellic-filter.so" ] && command -v nbdcopy >/dev/null ||
  { echo "no nbdkit filter or nbdcopy: skipped"; exit 77; }

# The indented lines after the marker, up to the next line of prose.
awk '/^<!-- tests\/hard_disk_recipe_test.sh runs the next block/ { on = 1; next }
     on && /^[^ ]/ { exit }
     on { sub(/^    /, ""); print }' "$readme" >"$work/recipe.sh"
grep -q 'sfdisk' "$work/recipe.sh" || fail "no recipe found in $readme"

cd "$work"
ln -s "$build" build
if [ -n "$preload" ]; then
  mkdir bin
  printf '#!/bin/sh\nLD_PRELOAD=%s ASAN_OPTIONS=detect_leaks=0 exec %s "$@"\n' "$preload" "$(command -v nbdkit)" >bin/nbdkit
  chmod +x bin/nbdkit
  PATH=$work/bin:$PATH
fi
XDG_STATE_HOME="$work/state" bash -euo pipefail recipe.sh >out.txt 2>&1 ||
  { cat out.txt >&2; fail "the recipe failed"; }
grep -q '^Done\.' out.txt || { cat out.txt >&2; fail "the dialogue did not finish the pass"; }
grep -q 'disk.img C: encrypted' out.txt || { cat out.txt >&2; fail "drellic-img does not see C encrypted"; }
[ "$(grep -c '^A file on drive C\.' out.txt)" -eq 2 ] ||
  { cat out.txt >&2; fail "the file does not come back through drellic-img and the filter"; }

# sfdisk's defaults: a partition from sector 2048 and a guess that misses it.
truncate -s 8M default.img
echo 'type=6' | sfdisk -q default.img >/dev/null 2>&1
printf 'ci' | build/flow/drellic -nodefaults -hda default.img >dialogue.txt 2>&1 || true
note='guess that its partition table does not bear out'
[ "$(grep -c "$note" dialogue.txt)" -eq 1 ] || { cat dialogue.txt >&2; fail "the note is not given once"; }
awk -v note="$note" 'index($0, note) { seen = 1 } /^Read error/ { exit !seen }' dialogue.txt ||
  { cat dialogue.txt >&2; fail "the note does not come before the read error"; }
status=0
build/img/drellic-img check --key-file pass.txt --letter C default.img >img.txt 2>&1 || status=$?
grep -q 'taken as 682 cylinders, 6 heads, 4 sectors per track, a guess that its partition table does not bear out' img.txt ||
  { cat img.txt >&2; fail "drellic-img does not name the guess"; }
[ "$status" -eq 1 ] || fail "drellic-img check: status $status, not 1"

# mkfs.fat without -h 63 -g 255/63.
truncate -s $((2 * 255 * 63 * 512)) bare.img
echo "start=63, size=$((2 * 255 * 63 - 63)), type=6" | sfdisk -q bare.img
mkfs.fat --offset=63 bare.img $(((2 * 255 * 63 - 63) / 2)) >/dev/null
printf 'cy' | build/flow/drellic -nodefaults -hda bare.img >bare.txt 2>&1 || true
grep -q '^mkfs.fat -g 255/63 -h 63 makes a file system for this drive there\.$' bare.txt ||
  { cat bare.txt >&2; fail "the refusal does not name mkfs.fat's options"; }
build/img/drellic-img info bare.img | grep -q '(mkfs.fat -g 255/63 -h 63 makes one for it)' ||
  fail "drellic-img's refusal does not name mkfs.fat's options"
echo ok
