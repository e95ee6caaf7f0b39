// What becomes of each sector of a track the pass reads for conversion.
//
// A sector an earlier pass left (carried) is never written. One that could
// not be read is left as it was, and so is one whose digest the journal
// lacks (it could not be read when the zone was recorded): without a
// digest a later run could not tell what it became. In a zone the stopped
// run recorded, and so may have written, each sector is told by its
// digest: as it was, it is converted; converted already, it is kept; torn
// (neither), it is named and never written. The boot sector is written by
// the boot track's own rule (in progress until the pass is done).
#pragma once

#include <cstdint>

#include "journal/journal.h"

enum class SectorFate : uint8_t {
  write,      // converted in the ring, to be written
  carried,    // left by an earlier pass: never written
  unread,     // could not be read, or has no digest: left as it was
  converted,  // converted already by the run that stopped: kept
  torn,       // neither as it was nor converted: named, never written
};

// What the pass knows of one sector when it looks at its track.
struct SectorFacts {
  bool boot_sector = false;
  bool carried = false;
  bool unread = false;
  // The sector's zone is one the stopped run recorded, and so may have
  // written: its state decides.
  bool recorded_by_stopped_run = false;
  bool has_digest = true;  // of the stopped run's journal, when that zone
  SectorState state = SectorState::as_it_was;  // compared with that digest
};

// True when the fate depends on the sector's state (the caller compares
// the sector with its digest only then).
bool fate_needs_state(const SectorFacts& facts);
SectorFate sector_fate(const SectorFacts& facts);

// The fate when the track is written: by then this run's digests of the
// zone are recorded, and a sector without one is held back.
SectorFate fate_at_write(SectorFate fate, bool boot_sector, bool has_digest);
