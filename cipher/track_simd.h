// The SIMD kernels behind transform_track, one translation unit per
// instruction set. The units that include this header are built for
// different instruction sets, so it holds plain records and declarations
// only: no inline code that the linker could merge across them. track.h
// includes it for the spread schedule a TrackKey holds.
#pragma once

#include <cstddef>
#include <cstdint>

// Decryption makes the working ivs of this many sectors at a time.
inline constexpr size_t simd_iv_sectors = 64;
inline constexpr size_t simd_max_lanes = 32;

// A schedule spread over the lanes: row i holds Z(i+1) in every lane, row
// 52 + i holds 1 - Z(i+1) (the value a multiplication by Z(i+1) gives for
// the word 0, which stands for 65536) and row 104 + i holds -Z(i+1) (that
// value less one, for kernels that add the one back later). The rows of a
// subkey are thus simd_key_rows_apart rows apart. Narrower vectors read the
// start of a row. `multipliers_nonzero` says that no subkey the block
// function multiplies by is 0, so the kernels may use the shorter
// multiplication that relies on it. Key material: the caller wipes it.
inline constexpr size_t simd_key_rows_apart = 52;
// The rows of one subkey, as the kernels' multiplications take them: row 0
// the subkey, row simd_key_rows_apart 1 - subkey, and so on.
using KeyRows = const uint16_t (*)[simd_max_lanes];

struct SimdKey {
  alignas(64) uint16_t rows[3 * simd_key_rows_apart][simd_max_lanes];
  bool multipliers_nonzero;
};

// The working ivs of decryption, 8 bytes per sector. Key-dependent: the
// caller wipes it.
struct SimdScratch {
  alignas(32) uint8_t ivs[simd_iv_sectors * 8];
};

// Part of a track: sectors first_sector to first_sector + sectors - 1 of
// `bytes_per_sector` bytes each, back to back from `data`, all but
// `skip_sector` (0: none) going through the cipher. `serial` is the volume serial as it stands in the boot sector.
struct SimdTrack {
  uint8_t* data;
  size_t bytes_per_sector;
  uint16_t sectors;
  uint16_t skip_sector;
  uint16_t first_sector;
  uint16_t cylinder;
  uint16_t head;
  uint8_t serial[4];
};

// Each gives exactly what encrypt_sector / decrypt_sector give for every
// sector of the track; rekey gives decrypt_sector under `old_key`, then
// encrypt_sector under `new_key`, in one pass. The *_built routines say whether the unit was built
// with its instruction set (false: the kernels are absent and must not be
// called).
bool simd_sse2_built();
void simd_encrypt_track_sse2(const SimdTrack& track, const SimdKey& key);
void simd_decrypt_track_sse2(const SimdTrack& track, const SimdKey& key, SimdScratch& scratch);
void simd_rekey_track_sse2(const SimdTrack& track, const SimdKey& old_key, const SimdKey& new_key);

bool simd_avx2_built();
void simd_encrypt_track_avx2(const SimdTrack& track, const SimdKey& key);
void simd_decrypt_track_avx2(const SimdTrack& track, const SimdKey& key, SimdScratch& scratch);
void simd_rekey_track_avx2(const SimdTrack& track, const SimdKey& old_key, const SimdKey& new_key);

bool simd_avx512_built();
void simd_encrypt_track_avx512(const SimdTrack& track, const SimdKey& key);
void simd_decrypt_track_avx512(const SimdTrack& track, const SimdKey& key, SimdScratch& scratch);
void simd_rekey_track_avx512(const SimdTrack& track, const SimdKey& old_key,
                             const SimdKey& new_key);
