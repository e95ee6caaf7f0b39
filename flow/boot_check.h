// Reads and checks the boot sector, learns the geometry, and grows the
// track buffer to one track.
#pragma once

#include "flow/run_state.h"

// Fails on a sector without the boot signature, on a geometry the pass
// cannot serve (see geometry_problem), and when the buffer cannot grow.
Step check_boot_sector(Session& session);

// Why the pass cannot serve this disk, or null when it can. The pass must
// address exactly the disk's own sectors: the boot sector's geometry has to
// be the drive's, the range must fit in the BIOS request, on the drive, and
// inside the partition that the letter named.
const char* geometry_problem(const RunState& run, BootSectorView boot);
