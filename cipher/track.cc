#include "cipher/track.h"

#include <algorithm>
#include <atomic>

#include "base/wipe.h"
#include "cipher/sector.h"
#include "cipher/track_simd.h"

namespace {

bool processor_runs(CipherPath path) {
  switch (path) {
    case CipherPath::scalar:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case CipherPath::sse2:
      __builtin_cpu_init();
      return simd_sse2_built() && __builtin_cpu_supports("sse2");
    case CipherPath::avx2:
      // The check covers the operating system's saving of the wide
      // registers as well as the instructions.
      __builtin_cpu_init();
      return simd_avx2_built() && __builtin_cpu_supports("avx2");
    case CipherPath::avx512:
      __builtin_cpu_init();
      return simd_avx512_built() && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
#endif
    default:
      return false;
  }
}

CipherPath best_path() {
  if (processor_runs(CipherPath::avx512)) return CipherPath::avx512;
  if (processor_runs(CipherPath::avx2)) return CipherPath::avx2;
  if (processor_runs(CipherPath::sse2)) return CipherPath::sse2;
  return CipherPath::scalar;
}

std::atomic<CipherPath>& path_in_use() {
  static std::atomic<CipherPath> path{best_path()};
  return path;
}

// The subkeys the block function multiplies by: Z1 and Z4 to Z6 of each
// round, Z1 and Z4 of the output transformation.
bool multiplies(size_t i) {
  const size_t place = i % 6;
  return place == 0 || place >= 3;
}

// Each row is filled from a local value: stores into the rows may alias
// the schedule, and a value read again for every lane would make the
// spreading cost as much as a few sectors of work.
void fill_row(uint16_t (&row)[simd_max_lanes], uint16_t value) {
  for (uint16_t& lane : row) lane = value;
}

void spread_key(const IdeaKey& key, SimdKey& out) {
  out.multipliers_nonzero = true;
  for (size_t i = 0; i < key.z.size(); ++i) {
    const uint16_t z = key.z[i];
    if (multiplies(i) && z == 0) out.multipliers_nonzero = false;
    fill_row(out.rows[i], z);
    fill_row(out.rows[simd_key_rows_apart + i], static_cast<uint16_t>(1u - z));
    fill_row(out.rows[2 * simd_key_rows_apart + i], static_cast<uint16_t>(0u - z));
  }
}

// One sector deciphered under `old_key` and enciphered under `new_key` in
// one pass: the old keystream of each block and the new one come from one
// idea_block_pair. Block by block what decrypt_sector then encrypt_sector
// give; the plaintext lives only in `plain`, wiped at the end.
void scalar_rekey_sector(std::span<uint8_t> sector, uint16_t cylinder, uint16_t head,
                         uint16_t number, const VolumeSerial& volume_serial,
                         const IdeaKey& old_key, const IdeaKey& new_key) {
  const IdeaBlock iv = sector_iv(cylinder, head, number, volume_serial);
  IdeaBlock old_feedback;  // the old ciphertext block before this one
  IdeaBlock new_feedback;  // the new ciphertext block before this one
  idea_block_pair(iv.data(), old_feedback.data(), old_key, iv.data(), new_feedback.data(),
                  new_key);
  IdeaBlock old_stream;
  IdeaBlock new_stream;
  IdeaBlock plain;
  const size_t blocks = std::min<size_t>(sector.size(), 0xFFFF) / 8;
  for (size_t j = 0; j < blocks; ++j) {
    uint8_t* block = sector.data() + 8 * j;
    idea_block_pair(old_feedback.data(), old_stream.data(), old_key, new_feedback.data(),
                    new_stream.data(), new_key);
    for (size_t i = 0; i < 8; ++i) {
      old_feedback[i] = block[i];
      plain[i] = static_cast<uint8_t>(block[i] ^ old_stream[i]);
      block[i] = static_cast<uint8_t>(plain[i] ^ new_stream[i]);
      new_feedback[i] = block[i];
    }
  }
  secure_wipe(plain);
  secure_wipe(old_stream);
  secure_wipe(new_stream);
  secure_wipe(old_feedback);  // the working ivs, in a sector without a block
  secure_wipe(new_feedback);
}

void scalar_track(std::span<uint8_t> track, uint16_t first_sector, uint16_t sectors,
                  uint16_t bytes_per_sector, uint16_t cylinder, uint16_t head,
                  const VolumeSerial& volume_serial, const IdeaKey* old_key,
                  const IdeaKey* new_key, uint16_t skip_sector) {
  for (uint16_t i = 0; i < sectors; ++i) {
    const auto s = static_cast<uint16_t>(first_sector + i);
    if (s == skip_sector) continue;
    const std::span<uint8_t> sector = track.subspan(size_t{i} * bytes_per_sector, bytes_per_sector);
    if (old_key && new_key) {
      scalar_rekey_sector(sector, cylinder, head, s, volume_serial, *old_key, *new_key);
      continue;
    }
    if (old_key) decrypt_sector(sector, cylinder, head, s, volume_serial, *old_key);
    if (new_key) encrypt_sector(sector, cylinder, head, s, volume_serial, *new_key);
  }
}

void simd_track(CipherPath path, const SimdTrack& track, const SimdKey* old_key,
                const SimdKey* new_key) {
  if (old_key && new_key) {
    switch (path) {
      case CipherPath::avx512: simd_rekey_track_avx512(track, *old_key, *new_key); break;
      case CipherPath::avx2: simd_rekey_track_avx2(track, *old_key, *new_key); break;
      default: simd_rekey_track_sse2(track, *old_key, *new_key); break;
    }
    return;
  }
  if (old_key) {
    SimdScratch scratch;
    switch (path) {
      case CipherPath::avx512: simd_decrypt_track_avx512(track, *old_key, scratch); break;
      case CipherPath::avx2: simd_decrypt_track_avx2(track, *old_key, scratch); break;
      default: simd_decrypt_track_sse2(track, *old_key, scratch); break;
    }
    secure_wipe(scratch);
  }
  if (new_key) {
    switch (path) {
      case CipherPath::avx512: simd_encrypt_track_avx512(track, *new_key); break;
      case CipherPath::avx2: simd_encrypt_track_avx2(track, *new_key); break;
      default: simd_encrypt_track_sse2(track, *new_key); break;
    }
  }
}

}  // namespace

void prepare_track_key(const IdeaKey& key, TrackKey& out) {
  out.schedule = key;
  spread_key(key, out.spread);
}

void wipe_track_key(TrackKey& key) { secure_wipe(key); }

void transform_sectors_prepared(std::span<uint8_t> track, uint16_t first_sector, uint16_t sectors,
                                uint16_t bytes_per_sector, uint16_t cylinder, uint16_t head,
                                const VolumeSerial& volume_serial, const TrackKey* old_key,
                                const TrackKey* new_key, uint16_t skip_sector) {
  // Only whole sectors that lie inside the buffer are touched, and a sector
  // without a whole block has nothing to encipher.
  if (bytes_per_sector < 8 || (!old_key && !new_key)) return;
  const size_t fitting = track.size() / bytes_per_sector;
  if (fitting < sectors) sectors = static_cast<uint16_t>(fitting);
  if (sectors == 0) return;

  const CipherPath path = cipher_path();
  if (path == CipherPath::scalar) {
    scalar_track(track, first_sector, sectors, bytes_per_sector, cylinder, head, volume_serial,
                 old_key ? &old_key->schedule : nullptr, new_key ? &new_key->schedule : nullptr,
                 skip_sector);
    return;
  }
  const SimdTrack simd{track.data(),
                       bytes_per_sector,
                       sectors,
                       skip_sector,
                       first_sector,
                       cylinder,
                       head,
                       {volume_serial[0], volume_serial[1], volume_serial[2], volume_serial[3]}};
  simd_track(path, simd, old_key ? &old_key->spread : nullptr,
             new_key ? &new_key->spread : nullptr);
}

void transform_track(std::span<uint8_t> track, uint16_t sectors, uint16_t bytes_per_sector,
                     uint16_t cylinder, uint16_t head, const VolumeSerial& volume_serial,
                     const IdeaKey* old_key, const IdeaKey* new_key, uint16_t skip_sector) {
  transform_sectors(track, 1, sectors, bytes_per_sector, cylinder, head, volume_serial, old_key,
                    new_key, skip_sector);
}

void transform_sectors(std::span<uint8_t> track, uint16_t first_sector, uint16_t sectors,
                       uint16_t bytes_per_sector, uint16_t cylinder, uint16_t head,
                       const VolumeSerial& volume_serial, const IdeaKey* old_key,
                       const IdeaKey* new_key, uint16_t skip_sector) {
  // Nothing to convert: nothing to spread either.
  if (bytes_per_sector < 8 || (!old_key && !new_key) || track.size() < bytes_per_sector ||
      sectors == 0)
    return;
  TrackKey old_prepared;
  TrackKey new_prepared;
  if (old_key) prepare_track_key(*old_key, old_prepared);
  if (new_key) prepare_track_key(*new_key, new_prepared);
  transform_sectors_prepared(track, first_sector, sectors, bytes_per_sector, cylinder, head,
                             volume_serial, old_key ? &old_prepared : nullptr,
                             new_key ? &new_prepared : nullptr, skip_sector);
  if (old_key) wipe_track_key(old_prepared);
  if (new_key) wipe_track_key(new_prepared);
}

void rekey_track(std::span<uint8_t> track, uint16_t sectors, uint16_t bytes_per_sector,
                 uint16_t cylinder, uint16_t head, const VolumeSerial& volume_serial,
                 const IdeaKey& old_key, const IdeaKey& new_key, uint16_t skip_sector) {
  transform_track(track, sectors, bytes_per_sector, cylinder, head, volume_serial, &old_key,
                  &new_key, skip_sector);
}

CipherPath cipher_path() { return path_in_use().load(std::memory_order_relaxed); }

bool cipher_path_available(CipherPath path) { return processor_runs(path); }

bool force_cipher_path(CipherPath path) {
  if (!processor_runs(path)) return false;
  path_in_use().store(path, std::memory_order_relaxed);
  return true;
}
