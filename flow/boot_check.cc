#include "flow/boot_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "disk/bios_disk.h"
#include "disk/partition_map.h"
#include "disk/reason.h"
#include "disk/transfer.h"
#include "flow/startup.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/secret_memory.h"

namespace {

// Physical sector size of every drive the BIOS serves.
constexpr uint16_t drive_sector_size = 512;

struct Chs {
  uint32_t cylinder, head, sector;
};

// After a refusal of a hard disk: the guess of its geometry, when that is
// doubtful, may be the cause.
void print_geometry_note(uint16_t drive) {
  char note[300];
  if (drive >= 0x80 && drive <= 0xFF && drive_note(static_cast<uint8_t>(drive), note))
    console_print("%s\n", note);
}

bool after(const Chs& a, const Chs& b) {
  if (a.cylinder != b.cylinder) return a.cylinder > b.cylinder;
  if (a.head != b.head) return a.head > b.head;
  return a.sector > b.sector;
}

// Tracks past the drive's last cylinder, or past cylinder 1023, which no
// request reaches, hold no sectors: a range that runs past them (on a disk
// converted over the range its boot sector gives) ends at the last track
// there is, instead of leaving sectors that could never be converted.
void clip_to_drive(RunState& run, const DriveParameters& drive) {
  uint32_t reachable = std::min<uint32_t>(drive.cylinders, 1024);
  uint32_t last = uint32_t{run.address.cylinder} + run.geometry.last_cylinder;
  if (reachable == 0 || last < reachable) return;
  run.geometry.last_cylinder = static_cast<uint16_t>(reachable - 1 - run.address.cylinder);
  console_print("The pass ends at cylinder %u, the last that the drive has.\n\n",
                reachable - 1);
}

}  // namespace

bool geometry_problem(const RunState& run, BootSectorView boot, DriveParameters& drive,
                      std::span<char> reason) {
  const DiskGeometry& g = run.geometry;
  if (g.sectors_per_track == 0 || g.heads == 0)
    return say(reason, "the boot sector gives 0 sectors per track or 0 heads");
  if (total_sectors(boot) == 0) return say(reason, "the boot sector gives a total of 0 sectors");
  if (g.sectors_per_track > 63)
    return say(reason, "the boot sector gives more than 63 sectors per track");
  if (g.heads > 256) return say(reason, "the boot sector gives more than 256 heads");
  if (g.bytes_per_sector != drive_sector_size)
    return say(reason, "the boot sector gives a sector size of %u bytes, the drive's is %u",
               g.bytes_per_sector, drive_sector_size);
  if (uint16_t status = get_drive_parameters(run.address.drive, drive); status != 0)
    return say(reason, "the drive's parameters cannot be read (status %02X)", status);
  if (drive.heads != g.heads || drive.sectors_per_track != g.sectors_per_track)
    return say(reason,
               "the boot sector gives %u heads and %u sectors per track, the drive has %u and %u",
               g.heads, g.sectors_per_track, drive.heads, drive.sectors_per_track);
  return false;
}

bool range_problem(const RunState& run, BootSectorView boot, const DriveParameters& drive,
                   std::span<char> reason) {
  const DiskGeometry& g = run.geometry;
  // geometry_problem refuses these first; the range has no size without them.
  if (g.sectors_per_track == 0 || g.heads == 0)
    return say(reason, "the boot sector gives 0 sectors per track or 0 heads");
  uint32_t last_cylinder = uint32_t{run.address.cylinder} + g.last_cylinder;
  if (last_cylinder > 1023)
    return say(reason, "the disk ends beyond cylinder 1023, which a BIOS request cannot reach");
  if (last_cylinder >= drive.cylinders)
    return say(reason, "the disk would end at cylinder %u, beyond the drive's last cylinder %u",
               last_cylinder, drive.cylinders - 1u);
  if (run.has_partition_end) {
    Chs last = {last_cylinder, g.heads - 1u, g.sectors_per_track};
    Chs end = {run.partition_end.cylinder, run.partition_end.head, run.partition_end.sector};
    if (after(last, end))
      return say(reason,
                 "the disk would end at cylinder %u, head %u, sector %u, beyond the end of its "
                 "partition at cylinder %u, head %u, sector %u",
                 last.cylinder, last.head, last.sector, end.cylinder, end.head, end.sector);
  }
  // The range ends with a whole cylinder; a boot sector after head 0 can
  // give a total that reaches into the next one.
  uint64_t per_cylinder = uint64_t{g.heads} * g.sectors_per_track;
  uint64_t boot_at = (uint64_t{run.address.cylinder} * g.heads + run.address.head) *
                     g.sectors_per_track;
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

bool partition_problem(const RunState& run, BootSectorView, const DriveParameters& drive,
                       std::span<char> reason) {
  if (!run.has_partition_end) return false;
  static PartitionMap map;  // 65 tables: kept off the stack
  read_partition_map(bios_sector_source(), static_cast<uint16_t>(run.address.drive - 0x80), drive,
                     map);
  EntryPlace place =
      locate_partition_entry(map, run.address.cylinder, run.address.head, run.partition_end);
  if (place.table < 0)
    return say(reason, "the partition's entry is no longer in the partition tables");
  return partition_entry_problem(map, place, drive, reason);
}

Step check_boot_sector(Session& session) {
  RunState& run = session.run;
  TrackBuffer& buffer = session.track_buffer;
  if (read_with_prompt(run.address.drive, run.address.head, run.address.cylinder, 1, 1,
                       std::span<uint8_t>(buffer.data, boot_sector_size)) == TransferEnd::abort)
    return Step::failed;

  BootSectorView boot = boot_sector_of(buffer);
  if (!has_boot_signature(boot)) {
    console_print("This is not a boot sector.\n\n");
    print_geometry_note(run.address.drive);
    return Step::failed;
  }
  std::copy(boot.begin(), boot.end(), run.boot_sector.begin());
  bool encrypted = boot_sector_marked(boot);
  run.old_key_needed = encrypted;
  run.new_key_needed = !encrypted;
  run.geometry = get_geometry(boot);
  const DiskGeometry& g = run.geometry;
  console_print("This disk has %u cylinders, %u sectors, %u heads, sector size %u bytes\n\n",
                g.last_cylinder + 1u, g.sectors_per_track, g.heads, g.bytes_per_sector);

  char reason[300];
  DriveParameters drive;
  if (geometry_problem(run, boot, drive, reason)) {
    console_print("Error: this disk cannot be processed: %s.\n", reason);
    print_geometry_note(run.address.drive);
    return Step::failed;
  }
  // A release that encrypted the disk converted the range its boot sector
  // gives, whatever the tables said: only that range opens it again. A pass
  // that began is held to the same range, so that it can be finished.
  bool converted = encrypted || boot_sector_in_progress(boot);
  for (bool (*problem)(const RunState&, BootSectorView, const DriveParameters&, std::span<char>) :
       {partition_problem, range_problem}) {
    if (!problem(run, boot, drive, std::span<char>(reason))) continue;
    if (!converted) {
      console_print("Error: this disk cannot be processed: %s.\n", reason);
      return Step::failed;
    }
    console_print(
        "Warning: %s; the disk is encrypted, so it is processed over the range its boot sector "
        "gives.\n\n",
        reason);
  }
  if (converted) clip_to_drive(run, drive);

  // At most 63 sectors of 512 bytes: the size fits the 16 bits it is shown in.
  unsigned track_size = unsigned{g.sectors_per_track} * g.bytes_per_sector;
  auto* grown = static_cast<uint8_t*>(std::realloc(buffer.data, track_size));
  if (!grown) {
    console_print("Error: unable to allocate %u bytes for track buffer\n", track_size);
    return Step::failed;
  }
  buffer.data = grown;
  buffer.size = track_size;
  lock_secret_memory(buffer.data, buffer.size);  // it will hold plaintext
  warn_if_memory_unlocked();
  console_print("Allocated %u bytes for track buffer\n\n", track_size);
  return Step::go_on;
}
