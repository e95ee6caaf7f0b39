// Reads and checks the boot sector, learns the geometry, and grows the
// track buffer to one track.
#pragma once

#include <span>

#include "flow/run_state.h"

// Fails on a sector without the boot signature, on a geometry the pass
// cannot serve (see geometry_problem), and when the buffer cannot grow.
Step check_boot_sector(Session& session);

// True when the pass cannot serve this disk, with the reason in `reason`.
// The pass must address exactly the disk's own sectors: the boot sector's
// geometry has to be the drive's, and the range must fit in the BIOS
// request, on the drive, and inside the partition that the letter named.
bool geometry_problem(const RunState& run, BootSectorView boot, std::span<char> reason);
