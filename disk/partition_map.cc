/*
 * Reads one hard disk's partition tables into a PartitionMap and tests whether an entry's fields
 * agree with each other and with the rest of the map. read_partition_map recurses from the master
 * table through the type-5 links, and add_partition_table stores each table with its own sector
 * number, the link that led to it and the base its links count from. absolute_start turns an
 * entry's LBA start into a drive sector from those stored values, and partition_entry_problem
 * builds its comparisons on it.
 */
#include "disk/partition_map.h"

#include <cstdio>

#include "disk/reason.h"

namespace {

// The highest cylinder a CHS field can hold.
constexpr uint32_t last_chs_cylinder = 1023;

uint64_t sectors_per_cylinder(const DriveParameters& drive) {
  return uint64_t{drive.heads} * drive.sectors_per_track;
}

// Needs a sector of at least 1, since sectors count from 1 and LBA from 0. With 16 heads and 63
// sectors, cylinder 3, head 0, sector 1 gives (3 * 16 + 0) * 63 + 1 - 1 = 3024.
uint64_t lba_of(ChsAddress chs, const DriveParameters& drive) {
  return (uint64_t{chs.cylinder} * drive.heads + chs.head) * drive.sectors_per_track + chs.sector -
         1;
}

// Cylinders past 65535 are not kept; callers compare against 1023 first.
struct WideChs {
  // All three are 64 bits wide, so a large quotient is compared and printed whole.
  uint64_t cylinder, head, sector;
};

// Divides by the geometry, so heads and sectors_per_track must not be 0. With 16 heads and 63
// sectors, sector 5041 gives cylinder 5041 / 1008 = 5, head 80 % 16 = 0 and sector 1 + 1 = 2.
WideChs chs_of(uint64_t lba, const DriveParameters& drive) {
  uint64_t per_cylinder = sectors_per_cylinder(drive);
  return {lba / per_cylinder, lba / drive.sectors_per_track % drive.heads,
          lba % drive.sectors_per_track + 1};
}

bool same(ChsAddress stored, WideChs computed) {
  return stored.cylinder == computed.cylinder && stored.head == computed.head &&
         stored.sector == computed.sector;
}

// "entry 1 of the partition table at cylinder 0, head 0"
struct EntryName {
  // Returned by value, so that the text lives until the end of the expression that prints it.
  char text[80];
};

EntryName name_of(const PartitionMap& map, EntryPlace place) {
  EntryName name{};
  const ChsAddress& at = map.tables[static_cast<size_t>(place.table)].at;
  std::snprintf(name.text, sizeof name.text, "entry %d of the partition table at cylinder %u, head %u",
                place.entry, at.cylinder, at.head);
  return name;
}

// `place` must name a table below map.count and an entry from 0 to 3: the -1 of an unset place
// would turn into a huge index here.
const TableEntryFields& fields_of(const PartitionMap& map, EntryPlace place) {
  return map.tables[static_cast<size_t>(place.table)].entries[static_cast<size_t>(place.entry)];
}

// A CHS field that disagrees with the sector that the LBA fields give.
// Where the sector lies past what CHS can hold, the field is not compared.
bool chs_disagrees(const PartitionMap& map, EntryPlace place, const char* which,
                   ChsAddress stored, uint64_t lba, const DriveParameters& drive,
                   std::span<char> reason) {
  WideChs computed = chs_of(lba, drive);
  if (computed.cylinder > last_chs_cylinder || same(stored, computed)) return false;
  return say(reason,
             "%s gives its %s as cylinder %u, head %u, sector %u, but its LBA fields put it at "
             "sector %llu, which is cylinder %llu, head %llu, sector %llu",
             name_of(map, place).text, which, stored.cylinder, stored.head, stored.sector,
             static_cast<unsigned long long>(lba),
             static_cast<unsigned long long>(computed.cylinder),
             static_cast<unsigned long long>(computed.head),
             static_cast<unsigned long long>(computed.sector));
}

// Every link on the way from the master table to `table` must put the
// table where the lookup read it.
bool chain_problem(const PartitionMap& map, int table, const DriveParameters& drive,
                   std::span<char> reason) {
  // Climbs by parent up to the master table, whose parent is -1. A table reached through two links
  // has both checked, since a wrong upper link misplaces what lies below it.
  for (int child = table; map.tables[static_cast<size_t>(child)].parent >= 0;
       child = map.tables[static_cast<size_t>(child)].parent) {
    const PartitionTable& t = map.tables[static_cast<size_t>(child)];
    EntryPlace link = {t.parent, t.parent_entry};
    const TableEntryFields& f = fields_of(map, link);
    if (f.start.sector != 1)
      return say(reason, "%s, a link to a further table, starts at sector %u of its track, not at "
                 "sector 1", name_of(map, link).text, f.start.sector);
    if (chs_disagrees(map, link, "start", f.start, absolute_start(map, link), drive, reason))
      return true;
  }
  return false;
}

void walk(const SectorSource& source, uint16_t disk, ChsAddress at, EntryPlace parent,
          const DriveParameters& drive, PartitionMap& map) {
  std::array<uint8_t, 512> sector{};
  if (read_sectors(source, static_cast<uint16_t>(0x80 + disk), at.head, at.cylinder, 1, 1,
                   sector) != 0)
    sector.fill(0);  // a table that cannot be read holds no entries
  if (!add_partition_table(map, sector, at, parent, drive)) return;
  // Taken before the loop, because the recursion below raises map.count.
  int table = map.count - 1;
  for (int i = 0; i < 4; ++i) {
    // The reference stays valid while deeper calls add tables: the map's array has a fixed size
    // and does not move its elements.
    const TableEntryFields& f = map.tables[static_cast<size_t>(table)].entries[static_cast<size_t>(i)];
    if (f.type != type_extended) continue;
    walk(source, disk, {f.start.cylinder, f.start.head, 1}, {table, i}, drive, map);
  }
}

}  // namespace

bool add_partition_table(PartitionMap& map, std::span<const uint8_t, 512> sector, ChsAddress at,
                         EntryPlace parent, const DriveParameters& drive) {
  // The duplicate test compares whole addresses, so the sector is set to 1 to let cylinder and
  // head alone decide.
  at.sector = 1;
  if (map.count >= static_cast<int>(map.tables.size())) return false;
  for (int i = 0; i < map.count; ++i)
    if (map.tables[static_cast<size_t>(i)].at == at) return false;
  PartitionTable& t = map.tables[static_cast<size_t>(map.count)];
  // read_partition_map resets only the count, so a reused slot may still hold an earlier table's
  // link_base and entries.
  t = PartitionTable{};
  t.at = at;
  t.lba = static_cast<uint32_t>(lba_of(at, drive));
  t.parent = parent.table;
  t.parent_entry = parent.entry;
  if (parent.table >= 0) {
    const PartitionTable& up = map.tables[static_cast<size_t>(parent.table)];
    // Links count from the extended partition that the master table names.
    t.link_base = up.parent < 0 ? fields_of(map, parent).lba : up.link_base;
  }
  for (size_t i = 0; i < t.entries.size(); ++i)
    t.entries[i] = table_entry(sector, static_cast<int>(i));
  ++map.count;
  return true;
}

void read_partition_map(const SectorSource& source, uint16_t disk, const DriveParameters& drive,
                        PartitionMap& map) {
  map.count = 0;
  // With either at 0 the map stays empty, and locate_partition_entry then returns -1, -1.
  if (drive.heads == 0 || drive.sectors_per_track == 0) return;
  walk(source, disk, {0, 0, 1}, {}, drive, map);
}

// Compares just the fields that the lookup hands out, so the start sector plays no part. Callers
// must check for -1, -1 before using the place.
EntryPlace locate_partition_entry(const PartitionMap& map, uint16_t cylinder, uint16_t head,
                                  const PartitionEnd& end) {
  for (int t = 0; t < map.count; ++t) {
    for (int i = 0; i < 4; ++i) {
      const TableEntryFields& f = fields_of(map, {t, i});
      if (dos_partition(f.type) && f.start.cylinder == cylinder && f.start.head == head &&
          f.end.cylinder == end.cylinder && f.end.head == end.head && f.end.sector == end.sector)
        return {t, i};
    }
  }
  return {};
}

// With the extended partition at 3024, a link in its first table that holds 2016 gives 3024 + 2016
// = 5040, and a partition in the table at 5040 that holds 63 gives 5103. The sum is made in 64
// bits, so two large 32-bit values cannot wrap.
uint64_t absolute_start(const PartitionMap& map, EntryPlace place) {
  const PartitionTable& t = map.tables[static_cast<size_t>(place.table)];
  const TableEntryFields& f = fields_of(map, place);
  if (t.parent < 0) return f.lba;
  return uint64_t{extended_type(f.type) ? t.link_base : t.lba} + f.lba;
}

bool partition_entry_problem(const PartitionMap& map, EntryPlace place,
                             const DriveParameters& drive, std::span<char> reason) {
  if (drive.heads == 0 || drive.sectors_per_track == 0)
    return say(reason, "the drive's geometry is unknown");
  const TableEntryFields& f = fields_of(map, place);
  const EntryName entry_name = name_of(map, place);
  const char* name = entry_name.text;
  if (f.start.sector != 1)
    return say(reason, "%s starts at sector %u of its track, not at sector 1", name,
               f.start.sector);
  // Must come before `last` is worked out, which a size of 0 would put one below `first`.
  if (f.sectors == 0) return say(reason, "%s gives a size of 0 sectors", name);
  uint64_t first = absolute_start(map, place);
  uint64_t last = first + f.sectors - 1;
  uint64_t drive_sectors = uint64_t{drive.cylinders} * sectors_per_cylinder(drive);
  // Sectors count from 0, so 8 cylinders of 16 heads and 63 sectors give 8064 sectors, and `last`
  // may be 8063 at the most.
  if (last >= drive_sectors)
    return say(reason, "%s ends at sector %llu, beyond the drive's last sector %llu", name,
               static_cast<unsigned long long>(last),
               static_cast<unsigned long long>(drive_sectors - 1));
  if (chs_disagrees(map, place, "start", f.start, first, drive, reason) ||
      chs_disagrees(map, place, "end", f.end, last, drive, reason) ||
      chain_problem(map, place.table, drive, reason))
    return true;

  // Done before the overlap test, so that a partition running into a table is reported with that
  // table's place.
  for (int t = 0; t < map.count; ++t) {
    const PartitionTable& table = map.tables[static_cast<size_t>(t)];
    if (table.lba >= first && table.lba <= last)
      return say(reason, "%s (sectors %llu to %llu) covers the partition table at cylinder %u, "
                 "head %u", name, static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(last), table.at.cylinder, table.at.head);
  }
  for (int t = 0; t < map.count; ++t) {
    for (int i = 0; i < 4; ++i) {
      EntryPlace other = {t, i};
      const TableEntryFields& o = fields_of(map, other);
      if ((t == place.table && i == place.entry) || o.type == 0 || o.sectors == 0) continue;
      uint64_t other_first = absolute_start(map, other);
      uint64_t other_last = other_first + o.sectors - 1;
      // Both ends are inclusive, so neighbours such as 63 to 3023 and 3024 to 8063 do not overlap.
      if (other_first > last || other_last < first) continue;
      // An extended partition that holds this one is where it belongs.
      if (extended_type(o.type) && other_first <= first && last <= other_last) continue;
      return say(reason, "%s (sectors %llu to %llu) overlaps %s (sectors %llu to %llu)", name,
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                 name_of(map, other).text, static_cast<unsigned long long>(other_first),
                 static_cast<unsigned long long>(other_last));
    }
  }
  return false;
}
