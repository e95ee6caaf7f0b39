// Reads and checks the boot sector, learns the geometry, and grows the
// track buffer to one track.
#pragma once

#include <span>

#include "disk_bios/bios_disk.h"
#include "flow/run_state.h"

// Fails on a sector without the boot signature, on a geometry the pass
// cannot serve (see geometry_problem), and when the buffer cannot grow. A
// range or a partition entry that cannot be trusted (disk/range_check.h)
// refuses a new encryption; an encrypted disk is warned about and goes on
// over the range its boot sector gives, the range it was encrypted over,
// up to the last track the drive has.
Step check_boot_sector(Session& session);

// True when the pass cannot serve this disk at all, with the reason in
// `reason`: the boot sector's geometry has to be one a drive can serve and
// the drive's, whose parameters are read into `drive`.
bool geometry_problem(const RunState& run, BootSectorView boot, DriveParameters& drive,
                      std::span<char> reason);
