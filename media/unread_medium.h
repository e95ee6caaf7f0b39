// A medium some of whose sectors could not be read (a rescue's holes, an
// archive's sectors marked bad): a read that touches one fails with EIO,
// as the drive failed, so that nothing takes their bytes for the disk's.
// The record points at `inner` and `unread`, which outlive it.
#pragma once

#include "base/medium.h"
#include "media/sector_runs.h"

struct UnreadMedium {
  const Medium* inner = nullptr;
  const SectorRuns* unread = nullptr;
  Medium medium;
};

// Sets `out.medium` to read `inner` but for `unread`; it writes nothing.
void unread_medium_make(const Medium& inner, const SectorRuns& unread, UnreadMedium& out);
