#include "flow/boot_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "disk/bios_disk.h"
#include "disk/transfer.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

// Physical sector size of every drive the BIOS serves.
constexpr uint16_t drive_sector_size = 512;

struct Chs {
  uint32_t cylinder, head, sector;
};

bool after(const Chs& a, const Chs& b) {
  if (a.cylinder != b.cylinder) return a.cylinder > b.cylinder;
  if (a.head != b.head) return a.head > b.head;
  return a.sector > b.sector;
}

}  // namespace

const char* geometry_problem(const RunState& run, BootSectorView boot) {
  static char message[200];
  const DiskGeometry& g = run.geometry;
  if (g.sectors_per_track == 0 || g.heads == 0)
    return "the boot sector gives 0 sectors per track or 0 heads";
  if (total_sectors(boot) == 0) return "the boot sector gives a total of 0 sectors";
  if (g.sectors_per_track > 63) return "the boot sector gives more than 63 sectors per track";
  if (g.heads > 256) return "the boot sector gives more than 256 heads";
  if (g.bytes_per_sector != drive_sector_size) {
    std::snprintf(message, sizeof message,
                  "the boot sector gives a sector size of %u bytes, the drive's is %u",
                  g.bytes_per_sector, drive_sector_size);
    return message;
  }
  uint32_t last_cylinder = uint32_t{run.address.cylinder} + g.last_cylinder;
  if (last_cylinder > 1023) return "the disk ends beyond cylinder 1023, which a BIOS request cannot reach";

  DriveParameters drive;
  uint16_t status = get_drive_parameters(run.address.drive, drive);
  if (status != 0) {
    std::snprintf(message, sizeof message, "the drive's parameters cannot be read (status %02X)",
                  status);
    return message;
  }
  if (drive.heads != g.heads || drive.sectors_per_track != g.sectors_per_track) {
    std::snprintf(message, sizeof message,
                  "the boot sector gives %u heads and %u sectors per track, the drive has %u and %u",
                  g.heads, g.sectors_per_track, drive.heads, drive.sectors_per_track);
    return message;
  }
  if (last_cylinder >= drive.cylinders) {
    std::snprintf(message, sizeof message,
                  "the disk would end at cylinder %u, beyond the drive's last cylinder %u",
                  last_cylinder, drive.cylinders - 1u);
    return message;
  }
  if (run.has_partition_end) {
    Chs last = {last_cylinder, g.heads - 1u, g.sectors_per_track};
    Chs end = {run.partition_end.cylinder, run.partition_end.head, run.partition_end.sector};
    if (after(last, end)) {
      std::snprintf(message, sizeof message,
                    "the disk would end at cylinder %u, head %u, sector %u, beyond the end of "
                    "its partition at cylinder %u, head %u, sector %u",
                    last.cylinder, last.head, last.sector, end.cylinder, end.head, end.sector);
      return message;
    }
  }
  return nullptr;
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

  if (const char* problem = geometry_problem(run, boot)) {
    console_print("Error: this disk cannot be processed: %s.\n", problem);
    return Step::failed;
  }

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
  console_print("Allocated %u bytes for track buffer\n\n", track_size);
  return Step::go_on;
}
