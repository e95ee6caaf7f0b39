// A disk as every door reaches it: an image file, a block device, an NBD
// export, an archive's image in memory, or a test's bytes, in 512-byte
// sectors numbered from 0. The record knows nothing of what is behind it.
//
// Each routine returns 0 or an errno value and moves all `count` sectors
// or fails. A medium that can only be read has no `write` (EROFS); one
// with nothing to make durable has no `sync` (which then succeeds). Any
// number of threads may call one medium at once when its routines allow
// it (the file medium's do).
#pragma once

#include <cerrno>
#include <cstdint>

inline constexpr uint32_t medium_sector_size = 512;

struct Medium {
  int (*read)(void* context, uint64_t first_sector, uint32_t count, uint8_t* buffer) = nullptr;
  int (*write)(void* context, uint64_t first_sector, uint32_t count,
               const uint8_t* buffer) = nullptr;
  int (*sync)(void* context) = nullptr;
  void* context = nullptr;
  uint64_t sectors = 0;
  // The device's own logical block (512 or 4096 for a disk; 512 for a
  // file): a request that is not a multiple of it costs the device a
  // read-modify-write.
  uint32_t block_size = medium_sector_size;
};

inline int medium_read(const Medium& m, uint64_t first, uint32_t count, uint8_t* buffer) {
  if (first > m.sectors || count > m.sectors - first) return ERANGE;
  return m.read(m.context, first, count, buffer);
}

inline int medium_write(const Medium& m, uint64_t first, uint32_t count, const uint8_t* buffer) {
  if (m.write == nullptr) return EROFS;
  if (first > m.sectors || count > m.sectors - first) return ERANGE;
  return m.write(m.context, first, count, buffer);
}

inline int medium_sync(const Medium& m) { return m.sync == nullptr ? 0 : m.sync(m.context); }
