/*
 * Derives a disk's cylinders, heads and sectors per track from its size or its partition table. A
 * floppy is matched by exact byte size; a hard disk is guessed from the table first, then from a
 * fixed 16 by 63 layout. The guesses write to the caller's geometry only when they return true.
 */
#include "disk/geometry.h"

#include <array>

#include "base/byte_order.h"

namespace {

struct FloppySize {
  uint64_t bytes;
  DriveGeometry geometry;
};
// Each size is cylinders * heads * sectors * 512: 40 * 1 * 8 * 512 = 160 * 1024.
constexpr std::array<FloppySize, 8> floppy_sizes = {{
    {160 * 1024, {40, 1, 8}},
    {180 * 1024, {40, 1, 9}},
    {320 * 1024, {40, 2, 8}},
    {360 * 1024, {40, 2, 9}},
    {720 * 1024, {80, 2, 9}},
    {1200 * 1024, {80, 2, 15}},
    {1440 * 1024, {80, 2, 18}},
    {2880 * 1024, {80, 2, 36}},
}};

uint16_t clamp_cylinders(uint64_t cylinders) {
  // A plain cast would turn 65536 cylinders into 0.
  return static_cast<uint16_t>(cylinders > 0xFFFF ? 0xFFFF : cylinders);
}

// True when the CHS field at `chs` (head, sector and cylinder bits, as a
// table entry holds them) names sector `lba` under `geometry`. A cylinder
// of 1023 or more is written as 1023 and tells nothing.
bool chs_names(const uint8_t* chs, uint64_t lba, const DriveGeometry& geometry) {
  unsigned head = chs[0];
  unsigned sector = chs[1] & 63u;
  // The top two bits of the sector byte are cylinder bits 8 and 9: bytes 0xC1 and 0x05 give sector
  // 1, cylinder 0x305.
  unsigned cylinder = (chs[1] & 0xC0u) << 2 | chs[2];
  if (cylinder >= 1023) return true;
  // Sectors count from 1, heads and cylinders from 0: cylinder 0, head 1, sector 1 with 63 per
  // track is sector 63 of the disk.
  uint64_t named = (uint64_t{cylinder} * geometry.heads + head) * geometry.sectors_per_track +
                   sector - 1;
  return sector != 0 && head < geometry.heads && sector <= geometry.sectors_per_track &&
         named == lba;
}

}  // namespace

bool table_agrees_with(std::span<const uint8_t> mbr, const DriveGeometry& geometry) {
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t* entry = &mbr[0x1BE + 16 * i];
    uint32_t first = load_le32(entry + 8);
    uint32_t sectors = load_le32(entry + 12);
    // Unused entries are skipped, so an empty table agrees with any geometry.
    if (entry[4] == 0 || sectors == 0) continue;
    if (!chs_names(entry + 1, first, geometry) ||
        !chs_names(entry + 5, uint64_t{first} + sectors - 1, geometry))
      return false;
  }
  return true;
}

bool guess_geometry_from_table(std::span<const uint8_t> mbr, uint64_t total_sectors,
                               DriveGeometry& geometry) {
  // The length test must precede the signature test, which reads bytes 510 and 511.
  if (total_sectors == 0 || mbr.size() < 512) return false;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t* entry = &mbr[0x1BE + 16 * i];
    uint32_t sectors = load_le32(entry + 12);
    unsigned end_head = entry[5];
    unsigned end_sector = entry[6] & 63u;
    if (sectors == 0 || end_head == 0 || end_sector == 0) continue;
    // Assumes the partition ends on the last head and sector of a cylinder: end head 15 means 16
    // heads, while end sector 63 is already the count.
    unsigned heads = end_head + 1;
    uint64_t cylinders = total_sectors / (uint64_t{heads} * end_sector);
    // An implausible entry is passed over and the next one tried.
    if (cylinders < 1 || cylinders > 16383) continue;
    geometry = {static_cast<uint16_t>(cylinders), static_cast<uint16_t>(heads),
                static_cast<uint16_t>(end_sector)};
    return true;
  }
  return false;
}

bool standard_floppy_geometry(uint64_t bytes, DriveGeometry& geometry) {
  for (const FloppySize& f : floppy_sizes) {
    if (f.bytes == bytes) {
      geometry = f.geometry;
      return true;
    }
  }
  return false;
}

bool guess_hard_disk_geometry(std::span<const uint8_t> mbr, uint64_t total_sectors,
                              DriveGeometry& geometry) {
  if (guess_geometry_from_table(mbr, total_sectors, geometry)) return true;
  // A partial cylinder is dropped, so 1007 sectors give 0 and are refused.
  uint64_t cylinders = total_sectors / (16 * 63);
  if (cylinders == 0) return false;
  geometry = {clamp_cylinders(cylinders), 16, 63};
  return true;
}
