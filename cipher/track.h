// Whole tracks through the sector cipher at once. The result is byte for
// byte what encrypt_sector and decrypt_sector give sector by sector, on
// every path; the work is spread over 16-bit SIMD lanes on processors that
// have them: one sector per lane for CFB encryption, whose blocks chain, and
// the blocks of each sector side by side for CFB decryption, whose don't.
#pragma once

#include <cstdint>
#include <span>

#include "cipher/idea.h"
#include "cipher/sector.h"
#include "cipher/track_simd.h"

// The implementations; the best one the processor offers is chosen at the
// first call (the widest: avx512 needs AVX-512 F and BW).
enum class CipherPath : uint8_t { scalar, sse2, avx2, avx512 };

// One track: `sectors` sectors of `bytes_per_sector` bytes, sector s
// (1-based) at offset (s - 1) * bytes_per_sector of `track`, at physical
// `cylinder` and `head`. Every sector but `skip_sector` (0: none) is
// deciphered with `old_key` when it is not null, then enciphered with
// `new_key` when that is not null; with both, through rekey_track. Nothing
// allocates.
void transform_track(std::span<uint8_t> track, uint16_t sectors, uint16_t bytes_per_sector,
                     uint16_t cylinder, uint16_t head, const VolumeSerial& volume_serial,
                     const IdeaKey* old_key, const IdeaKey* new_key, uint16_t skip_sector);

// Part of a track: `sectors` sectors from `first_sector` (1-based) on, the
// first of them at offset 0 of `data`; otherwise as transform_track.
void transform_sectors(std::span<uint8_t> data, uint16_t first_sector, uint16_t sectors,
                       uint16_t bytes_per_sector, uint16_t cylinder, uint16_t head,
                       const VolumeSerial& volume_serial, const IdeaKey* old_key,
                       const IdeaKey* new_key, uint16_t skip_sector);

// Every sector but `skip_sector` deciphered with `old_key`, then
// enciphered with `new_key`, in one pass over the track: the deciphering of
// a step, which waits for nothing, runs beside the enciphering chain. Byte
// for byte what decrypt_sector then encrypt_sector give.
void rekey_track(std::span<uint8_t> track, uint16_t sectors, uint16_t bytes_per_sector,
                 uint16_t cylinder, uint16_t head, const VolumeSerial& volume_serial,
                 const IdeaKey& old_key, const IdeaKey& new_key, uint16_t skip_sector);

// A schedule made ready for the track transform once, for callers that
// convert many pieces of a disk under one key: every call of the routines
// above spreads its schedules over the lanes first and wipes them after,
// which costs as much as a few sectors. The record serves every path, so
// forcing another one later does not spoil it. Key material in a buffer
// the caller owns (about 6.6 KiB): wipe it with wipe_track_key.
struct TrackKey {
  IdeaKey schedule{};  // the scalar path
  SimdKey spread;      // the lanes
};

void prepare_track_key(const IdeaKey& key, TrackKey& out);
void wipe_track_key(TrackKey& key);

// transform_sectors with prepared keys: byte for byte what it gives with
// the schedules `old_key` and `new_key` were prepared from.
void transform_sectors_prepared(std::span<uint8_t> data, uint16_t first_sector, uint16_t sectors,
                                uint16_t bytes_per_sector, uint16_t cylinder, uint16_t head,
                                const VolumeSerial& volume_serial, const TrackKey* old_key,
                                const TrackKey* new_key, uint16_t skip_sector);

// The path in use, and the paths this processor can run.
CipherPath cipher_path();
bool cipher_path_available(CipherPath path);
// Forces a path (tests and benchmarks); returns false when the processor
// cannot run it.
bool force_cipher_path(CipherPath path);
