// The last phase: registration of a hard-disk partition with the resident
// driver, the last-chance question, and the pass that converts every track
// of the disk in place.
#pragma once

#include "flow/run_state.h"

// Fails on "no" at the last chance (nothing written), on a write-protected
// floppy, and when a signal stops the pass (after the track in hand is
// written and the writes are durable). Otherwise the disk is converted.
Step convert_disk(Session& session);

// Bytes of the ring of track buffers the pass of this disk works in.
size_t pass_ring_bytes(const RunState& run);

// Refuses a drive whose medium can only be read, before any key is asked.
Step check_writable(Session& session);
