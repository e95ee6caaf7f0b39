// The partition tables of one hard disk as the lookup walks them, and the
// checks an entry must pass before its partition is converted: a table
// whose fields contradict one another, or whose entry reaches into another
// partition or into a table, would turn the pass against data that is not
// the partition's.
//
// An entry's sectors are counted in two ways that must agree: its CHS start
// and end, and its LBA start and size. LBA starts are absolute in the
// master table; in an extended table a partition's start counts from its
// own table's sector, and a link's start from the extended partition of
// the master table that the chain began in.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "disk/geometry.h"
#include "disk/partition.h"
#include "disk/partition_table.h"
#include "disk/sector_source.h"

struct PartitionTable {
  ChsAddress at;              // sector 1 of this track
  uint32_t lba = 0;           // its sector under the drive's geometry
  uint32_t link_base = 0;     // where link starts count from (0 in the master table)
  int parent = -1;            // the table whose link entry led here, -1 for the master
  int parent_entry = -1;
  std::array<TableEntryFields, 4> entries{};
};

// Every table of one disk that the lookup can reach, in the order it walks
// them: the master table, then each link's table depth first.
struct PartitionMap {
  std::array<PartitionTable, 1 + max_extended_depth> tables{};
  int count = 0;
};

// One entry of one table of the map.
struct EntryPlace {
  int table = -1;
  int entry = -1;
};

// Adds the table read at `at` (512 bytes) under `drive`'s geometry,
// reached through the link `parent` (table -1 for the master table).
// Returns false, adding nothing, when the map is full or the table is in
// it already.
bool add_partition_table(PartitionMap& map, std::span<const uint8_t, 512> sector, ChsAddress at,
                         EntryPlace parent, const DriveParameters& drive);

// Reads, from `source`, every table of hard disk `disk` (0 or 1) that the lookup follows:
// type-5 links by their CHS start, as the lookup follows them. A table
// that cannot be read holds no entries.
void read_partition_map(const SectorSource& source, uint16_t disk, const DriveParameters& drive,
                        PartitionMap& map);

// The DOS partition entry whose CHS start is (cylinder, head) and whose
// CHS end is `end`, as the lookup found it; the first in walk order.
EntryPlace locate_partition_entry(const PartitionMap& map, uint16_t cylinder, uint16_t head,
                                  const PartitionEnd& end);

// The entry's absolute first sector.
uint64_t absolute_start(const PartitionMap& map, EntryPlace place);

// True when the entry at `place` cannot be trusted to bound its partition,
// with the reason in `reason` naming the entry and what disagrees: its
// start sector is not 1; it has no sectors; its CHS start or end disagrees
// with its LBA start and size (where the CHS fields can hold the value);
// it ends beyond the drive; it overlaps another entry (its containing
// extended partitions aside) or a table's sector; a link that leads to its
// table disagrees with itself in the same way.
bool partition_entry_problem(const PartitionMap& map, EntryPlace place,
                             const DriveParameters& drive, std::span<char> reason);
