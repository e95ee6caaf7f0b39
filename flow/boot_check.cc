#include "flow/boot_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/secret_memory.h"
#include "disk/range_check.h"
#include "disk/reason.h"
#include "disk_bios/bios_disk.h"
#include "disk_bios/transfer.h"
#include "flow/conversion_pass.h"
#include "flow/startup.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/machine.h"

namespace {

// After a refusal of a hard disk: the guess of its geometry, when that is
// doubtful, may be the cause.
void print_geometry_note(uint16_t drive) {
  char note[300];
  if (drive >= first_hard_disk && drive <= 0xFF && drive_note(static_cast<uint8_t>(drive), note))
    console_print("%s\n", note);
}

// Before the boot sector's read: a hard disk whose doubtful guess of its
// geometry does not even reach the address to be read (a partition that
// today's partitioners start at head 32 of a disk guessed with fewer heads)
// gets the note first, as the read's error that follows is its doing. True
// when the note was printed.
bool note_before_read(const DiskAddress& address) {
  if (address.drive < first_hard_disk || address.drive > 0xFF) return false;
  auto drive = static_cast<uint8_t>(address.drive);
  DriveGeometry g = drive_geometry(drive);
  if (address.head < g.heads && address.cylinder < g.cylinders) return false;
  char note[300];
  if (!drive_note(drive, note)) return false;
  console_print("%s", note);
  return true;
}

// The pass's ring, kept out of swap like the track buffer. Without the
// memory for it the pass works one track at a time.
void allocate_ring(Session& session) {
  TrackBuffer& ring = session.ring;
  size_t size = pass_ring_bytes(session.run);
  if (ring.data != nullptr || size == 0) return;
  ring.data = static_cast<uint8_t*>(std::calloc(1, size));
  if (ring.data == nullptr) return;
  ring.size = size;
  lock_secret_memory(ring.data, ring.size);
}

}  // namespace

bool geometry_problem(const RunState& run, BootSectorView boot, DriveParameters& drive,
                      std::span<char> reason) {
  if (boot_geometry_problem(boot, reason)) return true;
  if (uint16_t status = get_drive_parameters(run.address.drive, drive); status != 0)
    return say(reason, "the drive's parameters cannot be read (status %02X)", status);
  return drive_geometry_problem(run.geometry, drive, reason);
}

Step check_boot_sector(Session& session) {
  RunState& run = session.run;
  TrackBuffer& buffer = session.track_buffer;
  bool noted = note_before_read(run.address);
  if (read_with_prompt(run.address.drive, run.address.head, run.address.cylinder, 1, 1,
                       std::span<uint8_t>(buffer.data, boot_sector_size)) == TransferEnd::abort)
    return Step::failed;

  BootSectorView boot = boot_sector_of(buffer);
  if (!has_boot_signature(boot)) {
    console_print("This is not a boot sector.\n\n");
    if (!noted) print_geometry_note(run.address.drive);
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
    // A hard disk's file system made by mkfs.fat without the drive's
    // geometry: the options that make one with it.
    if (run.address.drive >= first_hard_disk && drive.heads != 0 &&
        (drive.heads != g.heads || drive.sectors_per_track != g.sectors_per_track))
      console_print("mkfs.fat -g %u/%u -h %lu makes a file system for this drive there.\n",
                    unsigned{drive.heads}, unsigned{drive.sectors_per_track},
                    (static_cast<unsigned long>(run.address.cylinder) * drive.heads +
                     run.address.head) * drive.sectors_per_track);
    if (!noted) print_geometry_note(run.address.drive);
    return Step::failed;
  }
  // A release that encrypted the disk converted the range its boot sector
  // gives, whatever the tables said: only that range opens it again. A pass
  // that began is held to the same range, so that it can be finished.
  const bool converted = encrypted || boot_sector_in_progress(boot);
  const PartitionEnd* partition_end = run.has_partition_end ? &run.partition_end : nullptr;
  RangeFinding finding;
  if (!apply_range_policy(bios_sector_source(), boot, run.address, partition_end, drive, converted,
                          run.geometry, finding)) {
    console_print("Error: this disk cannot be processed: %s.\n", finding.doubt.data());
    return Step::failed;
  }
  for (uint8_t i = 0; i < finding.paragraphs; ++i)
    console_print("%s\n\n", finding.paragraph[i].data());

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
  allocate_ring(session);
  warn_if_memory_unlocked();
  console_print("Allocated %u bytes for track buffer\n\n", track_size);
  return Step::go_on;
}
