/*
 * Sets the numbers a boot sector gives against the drive, the BIOS request limits and the
 * partition's end, to tell whether a pass can address the disk exactly. Each check returns true at
 * the first problem it meets, with its reason in the caller's buffer. apply_range_policy runs the
 * partition check, the range check and the clip, in that order; the two geometry checks stand
 * apart from it, so a caller runs them itself.
 */
#include "disk/range_check.h"

#include <algorithm>

#include "disk/partition_map.h"
#include "disk/reason.h"

namespace {

// The highest cylinder a BIOS request can name, plus 1.
constexpr uint32_t request_cylinders = 1024;

struct Chs {
  uint32_t cylinder, head, sector;
};

// Equal positions give false, so a disk that ends on its partition's last sector passes. For
// 3/15/63 against 3/14/63 the cylinders tie and the heads decide.
bool after(const Chs& a, const Chs& b) {
  if (a.cylinder != b.cylinder) return a.cylinder > b.cylinder;
  if (a.head != b.head) return a.head > b.head;
  return a.sector > b.sector;
}

}  // namespace

bool boot_geometry_problem(BootSectorView boot, std::span<char> reason) {
  const DiskGeometry g = get_geometry(boot);
  if (g.sectors_per_track == 0 || g.heads == 0)
    return say(reason, "the boot sector gives 0 sectors per track or 0 heads");
  if (total_sectors(boot) == 0) return say(reason, "the boot sector gives a total of 0 sectors");
  // A request holds the sector in six bits, counted from 1, so 63 is the highest. Heads count from
  // 0 in eight bits, so exactly 256 still pass below.
  if (g.sectors_per_track > 63)
    return say(reason, "the boot sector gives more than 63 sectors per track");
  if (g.heads > 256) return say(reason, "the boot sector gives more than 256 heads");
  if (g.bytes_per_sector != drive_sector_size)
    return say(reason, "the boot sector gives a sector size of %u bytes, the drive's is %u",
               g.bytes_per_sector, drive_sector_size);
  return false;
}

bool drive_geometry_problem(const DiskGeometry& g, const DriveParameters& drive,
                            std::span<char> reason) {
  if (drive.heads != g.heads || drive.sectors_per_track != g.sectors_per_track)
    return say(reason,
               "the boot sector gives %u heads and %u sectors per track, the drive has %u and %u",
               g.heads, g.sectors_per_track, drive.heads, drive.sectors_per_track);
  return false;
}

bool range_problem(BootSectorView boot, const DiskAddress& address,
                   const PartitionEnd* partition_end, const DriveParameters& drive,
                   std::span<char> reason) {
  const DiskGeometry g = get_geometry(boot);
  // boot_geometry_problem refuses these first; the range has no size without them.
  if (g.sectors_per_track == 0 || g.heads == 0)
    return say(reason, "the boot sector gives 0 sectors per track or 0 heads");
  // g.last_cylinder counts from the boot sector's cylinder, so the start is added: 1 + 2 ends at
  // cylinder 3.
  uint32_t last_cylinder = uint32_t{address.cylinder} + g.last_cylinder;
  if (last_cylinder >= request_cylinders)
    return say(reason, "the disk ends beyond cylinder 1023, which a BIOS request cannot reach");
  if (last_cylinder >= drive.cylinders)
    return say(reason, "the disk would end at cylinder %u, beyond the drive's last cylinder %u",
               last_cylinder, drive.cylinders - 1u);
  if (partition_end) {
    Chs last = {last_cylinder, g.heads - 1u, g.sectors_per_track};
    Chs end = {partition_end->cylinder, partition_end->head, partition_end->sector};
    if (after(last, end))
      return say(reason,
                 "the disk would end at cylinder %u, head %u, sector %u, beyond the end of its "
                 "partition at cylinder %u, head %u, sector %u",
                 last.cylinder, last.head, last.sector, end.cylinder, end.head, end.sector);
  }
  // The range ends with a whole cylinder; a boot sector after head 0 can
  // give a total that reaches into the next one.
  uint64_t per_cylinder = uint64_t{g.heads} * g.sectors_per_track;
  // Sectors are numbered from 0 across the drive. With 16 heads and 63 sectors, cylinder 1, head 1
  // is number (16 + 1) * 63 = 1071. A total of 3024 then ends at 4094, past 4031, the last sector
  // of cylinder 3; a total of 2961 ends exactly on it.
  uint64_t boot_at = (uint64_t{address.cylinder} * g.heads + address.head) * g.sectors_per_track;
  uint64_t file_system_last = boot_at + total_sectors(boot) - 1;
  uint64_t range_last = (uint64_t{last_cylinder} + 1) * per_cylinder - 1;
  if (file_system_last > range_last)
    return say(reason,
               "the file system would end at cylinder %llu, head %llu, sector %llu, beyond the "
               "last track the disk's range covers, cylinder %u, head %u",
               static_cast<unsigned long long>(file_system_last / per_cylinder),
               static_cast<unsigned long long>(file_system_last / g.sectors_per_track % g.heads),
               static_cast<unsigned long long>(file_system_last % g.sectors_per_track + 1),
               last_cylinder, g.heads - 1u);
  return false;
}

bool partition_problem(const SectorSource& source, const DiskAddress& address,
                       const PartitionEnd& partition_end, const DriveParameters& drive,
                       std::span<char> reason) {
  static thread_local PartitionMap map;  // 65 tables: kept off the stack
  // Hard disks start at 0x80, which becomes index 0; a floppy's number would wrap to a huge index.
  read_partition_map(source, static_cast<uint16_t>(address.drive - 0x80), drive, map);
  EntryPlace place = locate_partition_entry(map, address.cylinder, address.head, partition_end);
  if (place.table < 0)
    return say(reason, "the partition's entry is no longer in the partition tables");
  return partition_entry_problem(map, place, drive, reason);
}

bool clip_to_drive(const DiskAddress& address, const DriveParameters& drive,
                   DiskGeometry& geometry, std::span<char> note) {
  uint32_t reachable = std::min<uint32_t>(drive.cylinders, request_cylinders);
  uint32_t last = uint32_t{address.cylinder} + geometry.last_cylinder;
  // A start beyond the reachable cylinders leaves the geometry alone, since the subtraction below
  // would wrap. A start at 1022 on a drive of 2000 cylinders gives 1024 - 1 - 1022 = 1.
  if (last < reachable || address.cylinder >= reachable) return false;
  geometry.last_cylinder = static_cast<uint16_t>(reachable - 1 - address.cylinder);
  say(note, "The pass ends at cylinder %u, the last that the drive has.", reachable - 1);
  return true;
}

void say_converted_anyway(std::span<char> warning, const char* reason) {
  say(warning,
      "Warning: %s; the disk is encrypted, so it is processed over the range its boot sector "
      "gives.",
      reason);
}

bool apply_range_policy(const SectorSource& source, BootSectorView boot, const DiskAddress& address,
                        const PartitionEnd* partition_end, const DriveParameters& drive,
                        bool converted, DiskGeometry& range, RangeFinding& finding) {
  finding = RangeFinding{};
  char reason[300];
  // Reads the shared `reason`, so it must run right after the check that filled it, before the
  // next one overwrites it. Two doubts and a clip note fill at most the three paragraphs there
  // are.
  auto note_doubt = [&] {
    if (!finding.doubt[0]) say(finding.doubt, "%s", reason);
    if (converted) say_converted_anyway(finding.paragraph[finding.paragraphs++], reason);
  };
  if (partition_end && partition_problem(source, address, *partition_end, drive, reason))
    note_doubt();
  // Takes the geometry from the boot sector, not from `range`, so the doubt stands although the
  // clip then shortens `range`.
  if (range_problem(boot, address, partition_end, drive, reason)) note_doubt();
  char note[100];
  finding.clipped = clip_to_drive(address, drive, range, note);
  if (finding.clipped && converted) say(finding.paragraph[finding.paragraphs++], "%s", note);
  return converted || !finding.doubt[0];
}
