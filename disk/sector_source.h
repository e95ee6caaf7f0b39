// Where the shared disk routines (the partition lookup, the reading of a
// boot sector) read their sectors from: the BIOS route for the dialogue,
// whatever its front-end reads for the decrypted view. A plain record, a
// routine and its context, so that the routines that take one stay plain
// procedures.
#pragma once

#include <cstdint>
#include <span>

struct SectorSource {
  // Reads `count` consecutive sectors from `sector` (1-based) of the track
  // at `drive` (BIOS drive number), `head` and `cylinder` into `buffer`,
  // which holds count sectors. Returns 0 or a non-zero BIOS status.
  uint16_t (*read)(void* context, uint16_t drive, uint16_t head, uint16_t cylinder,
                   uint16_t sector, uint16_t count, std::span<uint8_t> buffer) = nullptr;
  void* context = nullptr;
};

inline uint16_t read_sectors(const SectorSource& source, uint16_t drive, uint16_t head,
                             uint16_t cylinder, uint16_t sector, uint16_t count,
                             std::span<uint8_t> buffer) {
  return source.read(source.context, drive, head, cylinder, sector, count, buffer);
}
