// Reads and checks the boot sector, learns the geometry, and grows the
// track buffer to one track.
#pragma once

#include <span>

#include "disk/bios_disk.h"
#include "flow/run_state.h"

// Fails on a sector without the boot signature, on a geometry the pass
// cannot serve (see geometry_problem), and when the buffer cannot grow. A
// range or a partition entry that cannot be trusted (range_problem,
// partition_problem) refuses a new encryption; an encrypted disk is warned
// about and goes on over the range its boot sector gives, the range it was
// encrypted over.
Step check_boot_sector(Session& session);

// True when the pass cannot serve this disk at all, with the reason in
// `reason`: the boot sector's geometry has to be the drive's, whose
// parameters are read into `drive`.
bool geometry_problem(const RunState& run, BootSectorView boot, DriveParameters& drive,
                      std::span<char> reason);

// True when the range the boot sector gives would not address exactly the
// disk's own sectors: it must fit in the BIOS request, on the drive and
// inside the partition that the letter named, and it must cover the whole
// file system (a boot sector after head 0 can give a total that reaches
// into the cylinder after the range).
bool range_problem(const RunState& run, BootSectorView boot, const DriveParameters& drive,
                   std::span<char> reason);

// True when the letter named a partition whose table entry cannot be
// trusted to bound it (see partition_entry_problem).
bool partition_problem(const RunState& run, BootSectorView boot, const DriveParameters& drive,
                       std::span<char> reason);
