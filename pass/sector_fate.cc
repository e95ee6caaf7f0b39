/*
 * Decides from known facts alone, without touching the disk, whether a sector may be written:
 * sector_fate when its track is looked at, fate_at_write again just before the write.
 */
#include "pass/sector_fate.h"

bool fate_needs_state(const SectorFacts& f) {
  return !f.boot_sector && !f.carried && !f.unread && f.recorded_by_stopped_run && f.has_digest;
}

// The first test that holds wins: a sector both carried and unread is carried.
SectorFate sector_fate(const SectorFacts& f) {
  if (f.boot_sector) return SectorFate::write;
  if (f.carried) return SectorFate::carried;
  if (f.unread) return SectorFate::unread;
  if (!f.recorded_by_stopped_run) return SectorFate::write;
  if (!f.has_digest) return SectorFate::unread;
  switch (f.state) {
    case SectorState::as_it_was: return SectorFate::write;
    case SectorState::converted: return SectorFate::converted;
    case SectorState::torn: return SectorFate::torn;
  }
  return SectorFate::torn;
}

SectorFate fate_at_write(SectorFate fate, bool boot_sector, bool has_digest) {
  if (fate == SectorFate::write && !boot_sector && !has_digest) return SectorFate::unread;
  return fate;
}
