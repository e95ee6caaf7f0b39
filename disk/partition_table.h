// The layout of a partition table, master or extended: the one place that
// says where its entries stand and what their bytes mean. Tables are only
// ever read.
//
// A table is the sector 1 of a track, ending in 0x55 0xAA, with four
// 16-byte entries from offset 0x1BE:
//     0   1  boot flag
//     1   3  CHS start: head, sector | cylinder bits 8-9 in bits 6-7, cylinder bits 0-7
//     4   1  type: 0x01, 0x04, 0x06 a DOS partition; 0x05 a link to a further table
//     5   3  CHS end, as the start
//     8   4  LBA start
//    12   4  LBA size in sectors
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t table_sector_size = 512;
inline constexpr size_t first_entry_at = 0x1BE;
inline constexpr size_t entry_size = 16;
inline constexpr int entries_per_table = 4;
inline constexpr uint8_t type_extended = 0x05;

// The types DOS gives a letter.
inline bool dos_partition(uint8_t type) { return type == 0x01 || type == 0x04 || type == 0x06; }

// Types that hold further tables (the lookup follows 0x05 only).
inline bool extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct ChsAddress {
  uint16_t cylinder = 0;
  uint16_t head = 0;
  uint16_t sector = 0;
  bool operator==(const ChsAddress&) const = default;
};

struct TableEntryFields {
  uint8_t type = 0;
  ChsAddress start;  // sector as stored, 0 to 63
  ChsAddress end;
  uint32_t lba = 0;  // relative as the table's kind requires
  uint32_t sectors = 0;
};

// The 16 bytes of an entry.
TableEntryFields decode_table_entry(std::span<const uint8_t, 16> entry);

// Entry `index` (0 to 3) of a table sector.
inline TableEntryFields table_entry(std::span<const uint8_t, table_sector_size> sector, int index) {
  return decode_table_entry(
      sector.subspan(first_entry_at + entry_size * static_cast<size_t>(index)).first<entry_size>());
}
