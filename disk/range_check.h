// Whether a pass can serve a disk exactly: the geometry its boot sector
// gives, the range of tracks that follows from it, and the partition entry
// that the letter named. The dialogue and the decrypted view ask the same
// questions and get the same answers, in the words the user reads.
//
// A disk that a pass would convert (an encrypted one, or one a pass began)
// is converted over the range its boot sector gives whatever these say,
// because that is the range it was encrypted over; only a new encryption is
// refused. Such a range still ends at the last track the drive has
// (clip_to_drive).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "disk/boot_sector.h"
#include "disk/geometry.h"
#include "disk/partition.h"
#include "disk/sector_source.h"

// Physical sector size of every drive the BIOS serves.
inline constexpr uint16_t drive_sector_size = 512;

// True when no drive can serve the geometry the boot sector gives: 0 heads,
// sectors per track or total, more than 63 sectors per track or 256 heads,
// a sector size other than drive_sector_size.
bool boot_geometry_problem(BootSectorView boot, std::span<char> reason);

// True when the boot sector's heads or sectors per track are not the
// drive's.
bool drive_geometry_problem(const DiskGeometry& geometry, const DriveParameters& drive,
                            std::span<char> reason);

// True when the range the boot sector at `address` gives would not address
// exactly the disk's own sectors: it must fit in the BIOS request, on the
// drive and inside the partition whose last sector is `partition_end` (null
// when no letter named one), and it must cover the whole file system (a
// boot sector after head 0 can give a total that reaches into the cylinder
// after the range).
bool range_problem(BootSectorView boot, const DiskAddress& address,
                   const PartitionEnd* partition_end, const DriveParameters& drive,
                   std::span<char> reason);

// True when the partition whose boot sector is at `address` (a hard disk)
// and whose last sector is `partition_end` has a table entry that cannot be
// trusted to bound it (see partition_entry_problem), or none any more. The
// tables are read from `source`.
bool partition_problem(const SectorSource& source, const DiskAddress& address,
                       const PartitionEnd& partition_end, const DriveParameters& drive,
                       std::span<char> reason);

// Tracks past the drive's last cylinder, or past cylinder 1023, which no
// request reaches, hold no sectors: a range that runs past them ends at the
// last track there is, instead of leaving sectors that could never be
// converted. True when it cuts `geometry.last_cylinder`, with the note the
// user reads in `note`.
bool clip_to_drive(const DiskAddress& address, const DriveParameters& drive,
                   DiskGeometry& geometry, std::span<char> note);

// The warning before an encrypted disk is converted although `reason`
// (from range_problem or partition_problem) holds.
void say_converted_anyway(std::span<char> warning, const char* reason);

// The range policy, the one rule every door follows: a disk whose range
// cannot be trusted (a partition entry, the range itself) is never
// encrypted; a disk a pass converts (`converted`: encrypted, or one a pass
// began) is converted over the range its boot sector gives, with a warning
// for each doubt, up to the last track the drive has.
struct RangeFinding {
  std::array<char, 300> doubt{};  // the first doubt; empty when none
  // For a converted disk, what the user reads before its pass, one
  // paragraph each: the warning of each doubt, then the note of a clip.
  uint8_t paragraphs = 0;
  std::array<std::array<char, 400>, 3> paragraph{};
  bool clipped = false;  // `range` ends at the drive's last track
};
// `range` starts as the boot sector's geometry and is clipped to the
// drive. `partition_end` is null when no letter named a partition (a
// floppy, an address typed by hand). True when a pass may go on: a
// converted disk, or one without doubt.
bool apply_range_policy(const SectorSource& source, BootSectorView boot, const DiskAddress& address,
                        const PartitionEnd* partition_end, const DriveParameters& drive,
                        bool converted, DiskGeometry& range, RangeFinding& finding);
