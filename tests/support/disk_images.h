// Disk images for the tests: hard disks partitioned as DOS partitioned
// them and formatted inside with mkfs.fat, standard floppies, and sector
// access by cylinder, head and sector.
//
// DOS layout, as the partition lookup expects it:
//   - the master table at cylinder 0, head 0, sector 1;
//   - every primary partition and every logical drive starts at head 1,
//     sector 1 of a cylinder and ends with the last sector of a cylinder;
//   - an extended partition starts at head 0 of its first cylinder, and
//     each logical drive's table lies at sector 1 of head 0 of the
//     logical drive's first cylinder, chained by a type-5 entry;
//   - CHS fields are absolute, LBA fields as usual: absolute in the master
//     table, relative to its own table for a logical drive, relative to the
//     extended partition for a link.
// (Today's partitioners place later extended tables right before their
// logical drive instead, which is why the tests write the tables here.)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

// ---- addresses and sector access ----

struct Chs {
  uint16_t cylinder = 0;
  uint16_t head = 0;
  uint16_t sector = 1;
  bool operator==(const Chs&) const = default;
};

// Heads and sectors per track of an image, as the BIOS addresses it.
struct ImageGeometry {
  uint16_t heads = 16;
  uint16_t sectors = 63;
};

uint32_t chs_to_lba(Chs chs, ImageGeometry geometry);
Chs lba_to_chs(uint32_t lba, ImageGeometry geometry);

// One 512-byte sector of an image file. Throws when it lies beyond the end.
Bytes read_sector(const std::string& path, Chs chs, ImageGeometry geometry);
void write_sector(const std::string& path, Chs chs, ImageGeometry geometry, const Bytes& sector);

// Where sector `id` of cylinder `cylinder`, head `head` has its record in
// an ImageDisk file: the offset of the record's type byte (0 when absent).
size_t imd_record(const Bytes& imd, unsigned cylinder, unsigned head, unsigned id);

// ---- partition table entries ----

inline constexpr size_t table_entries_at = 0x1BE;

struct TableEntry {
  uint8_t boot_flag = 0;
  Chs start;
  uint8_t type = 0;
  Chs end;
  uint32_t lba = 0;      // first sector, relative as the table's kind requires
  uint32_t sectors = 0;
};

// Encodes `entry` as entry `index` (0 to 3) of the table in `sector`
// (512 bytes); cylinders above 1023 are written as 1023. Also sets the
// table's 0x55 0xAA signature.
void put_table_entry(Bytes& sector, int index, const TableEntry& entry);
TableEntry get_table_entry(const Bytes& sector, int index);

// ---- hard disks in DOS layout ----

struct LogicalDrive {
  uint8_t type = 0x06;
  uint16_t cylinders = 1;
};

// One entry of the master table. With logical drives it is an extended
// partition (type 0x05, or 0x0F or 0x85 to show that those are not
// followed).
struct Partition {
  uint8_t type = 0x06;
  uint16_t cylinders = 1;              // extended: 0 means the sum of its logical drives
  std::vector<LogicalDrive> logical = {};
  int first_cylinder = -1;             // -1: the next cylinder after the previous entry
};

struct HardDiskSpec {
  uint16_t cylinders = 0;  // 0: just enough for the partitions
  uint16_t heads = 16;
  uint16_t sectors = 63;
  std::vector<Partition> partitions = {};  // master table entries 0 to 3
};

// Where one partition lies.
struct PartitionPlace {
  uint8_t type = 0;
  int entry = 0;            // master table entry
  int logical = -1;         // index in its extended partition's chain, or -1
  Chs table;                // the table whose entry describes it
  Chs boot;                 // its first sector: the boot sector
  Chs end;                  // its last sector
  uint32_t lba = 0;         // absolute first sector
  uint32_t sectors = 0;
  uint32_t hidden = 0;      // DOS's hidden-sector count for its boot sector
};

struct HardDiskLayout {
  uint16_t cylinders = 0;
  ImageGeometry geometry;
  // In table order: each master entry, and after an extended one its
  // logical drives in chain order.
  std::vector<PartitionPlace> partitions;

  const PartitionPlace& primary(int entry) const;
  const PartitionPlace& logical(int entry, int index) const;
  uint64_t image_bytes() const;
};

// Works out where everything lies; throws std::invalid_argument for a
// layout that overlaps, leaves the disk or has more than 4 entries.
HardDiskLayout plan_hard_disk(const HardDiskSpec& spec);

// Creates (or replaces) a sparse image of the whole disk and writes the
// master table and the extended tables. Formats nothing.
HardDiskLayout write_hard_disk(const std::string& path, const HardDiskSpec& spec);

// Formats one partition in place with mkfs.fat --offset -h -g: FAT12 or
// FAT16 as mkfs.fat finds fitting, its total sectors filling the partition
// exactly (checked; throws otherwise).
void format_partition(const std::string& path, const HardDiskLayout& layout,
                      const PartitionPlace& place, uint32_t volume_id = 0x1234ABCD);

// write_hard_disk, then format_partition for every partition of a DOS type
// (1, 4, 6); the n-th such partition gets the volume id volume_id + n.
HardDiskLayout make_hard_disk(const std::string& path, const HardDiskSpec& spec,
                              uint32_t volume_id = 0x1234ABCD);

// ---- floppies ----

struct FloppyFormat {
  int kib;
  uint16_t cylinders;
  uint16_t heads;
  uint16_t sectors;
};

// The standard PC floppy formats.
inline constexpr std::array<FloppyFormat, 8> floppy_formats = {{
    {160, 40, 1, 8},
    {180, 40, 1, 9},
    {320, 40, 2, 8},
    {360, 40, 2, 9},
    {720, 80, 2, 9},
    {1200, 80, 2, 15},
    {1440, 80, 2, 18},
    {2880, 80, 2, 36},
}};

// The format of `kib`; throws when it is not standard.
const FloppyFormat& floppy_format(int kib);

// A FAT floppy image of a standard size in its standard geometry (mkfs.fat
// alone gives the 160, 180 and 320 KiB sizes 16 sectors per track, and 180
// KiB only 352 sectors). Checks the BPB it wrote; throws on a mismatch.
void make_standard_floppy(const std::string& path, int kib, uint32_t volume_id = 0x12345678);
