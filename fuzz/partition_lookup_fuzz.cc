// The partition lookup over a chain of tables, and the checks of the entry
// it finds. The input is a hard disk: its geometry (cylinders as a
// little-endian word, heads, sectors per track), then records of a 4-byte
// little-endian sector number and the 66 bytes that end that sector (the
// four entries and the signature), the rest of the disk being zeros.
#include <algorithm>

#include "base/byte_order.h"
#include "disk/partition.h"
#include "disk/partition_map.h"
#include "disk_bios/bios_disk.h"
#include "fuzz_support.h"

namespace {

constexpr size_t table_part = 66;  // bytes 446 to 511 of a sector
constexpr size_t record_size = 4 + table_part;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryImage image;
  if (size < 4) return 0;
  DriveGeometry geometry;
  geometry.cylinders = static_cast<uint16_t>(std::clamp<unsigned>(load_le16(data), 1, 1024));
  geometry.heads = static_cast<uint16_t>(std::max<unsigned>(data[2], 1));
  geometry.sectors_per_track = static_cast<uint16_t>(data[3] % 63 + 1);
  uint64_t sectors = uint64_t{geometry.cylinders} * geometry.heads * geometry.sectors_per_track;
  image.reset(sectors * 512);
  for (size_t at = 4; at + record_size <= size; at += record_size) {
    uint32_t sector = load_le32(data + at);
    if (sector < sectors)
      image.write_at(uint64_t{sector} * 512 + 446, std::span<const uint8_t>(data + at + 4, table_part));
  }
  image.attach(0x80, geometry);

  DriveParameters drive;
  FUZZ_CHECK(get_drive_parameters(0x80, drive) == 0);
  static PartitionMap map;
  read_partition_map(bios_sector_source(), 0, drive, map);
  uint64_t drive_sectors = uint64_t{drive.cylinders} * drive.heads * drive.sectors_per_track;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    uint16_t disk = 255, head = 0, cylinder = 0;
    PartitionEnd end;
    find_partition(bios_sector_source(), letter, disk, head, cylinder, end);
    if (disk == 255) continue;
    FUZZ_CHECK(disk == 0);
    EntryPlace place = locate_partition_entry(map, cylinder, head, end);
    // The map walks every table the lookup can reach.
    FUZZ_CHECK(place.table >= 0);
    char reason[300];
    if (partition_entry_problem(map, place, drive, reason)) continue;
    // An entry that passes lies on the drive, where the lookup put its boot
    // sector, and covers no table.
    const TableEntryFields& f = map.tables[static_cast<size_t>(place.table)]
                                    .entries[static_cast<size_t>(place.entry)];
    uint64_t first = absolute_start(map, place);
    uint64_t last = first + f.sectors - 1;
    FUZZ_CHECK(f.sectors > 0 && last < drive_sectors);
    FUZZ_CHECK(first == (uint64_t{cylinder} * drive.heads + head) * drive.sectors_per_track);
    for (int t = 0; t < map.count; ++t) {
      uint64_t table = map.tables[static_cast<size_t>(t)].lba;
      FUZZ_CHECK(table < first || table > last);
    }
  }
  detach_all_drives();
  return 0;
}
