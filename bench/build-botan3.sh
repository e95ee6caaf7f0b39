#!/usr/bin/env bash
# Builds Botan 3 (a minimized build: IDEA with its SSE2 and AVX2 code) for
# the track benchmark, which then runs it beside Botan 2 and Crypto++:
#
#   bench/build-botan3.sh [BUILD_DIR [SOURCE_TARBALL]]
#   cmake -S . -B BUILD_DIR -DDRELLIC_BENCH_BOTAN3=ON && ninja -C BUILD_DIR drellic_track_bench
#
# BUILD_DIR defaults to build; the library lands in BUILD_DIR/botan3. The
# source tarball defaults to the peers' folder beside the checkout
# (BOTAN3_SOURCE overrides it). Optional: the benchmarks build without it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$root/build}")
source=${2:-${BOTAN3_SOURCE:-}}
if [[ -z $source ]]; then
  for candidate in "$root/../shared/peers/botan3-src.tar.xz" "$root/../../shared/peers/botan3-src.tar.xz"; do
    if [[ -f $candidate ]]; then source=$candidate; break; fi
  done
fi
if [[ -z $source || ! -f $source ]]; then
  echo "build-botan3: no Botan 3 source tarball (give it as the second argument)" >&2
  exit 1
fi

out=$build_dir/botan3
rm -rf "$out"
mkdir -p "$out"
tar -xJf "$source" -C "$out"
cd "$out"
python3 configure.py --cc=gcc --minimized-build \
  --enable-modules=idea,idea_sse2,idea_avx2,system_rng --disable-shared >configure.log
make -j"${JOBS:-6}" libs >make.log
echo "Botan 3 built in $out (libbotan-3.a, build/include/public)"
echo "now: cmake -S $root -B $build_dir -DDRELLIC_BENCH_BOTAN3=ON"
