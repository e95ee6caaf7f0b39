// A disk whose last pass did not finish: with its journal the pass can be
// resumed (or the sectors it left retried); without it nothing is written.
#pragma once

#include <string>

#include "flow/run_state.h"

// Looks for the journal of the disk: the one named with --journal, else the
// one the in-progress boot sector's pass id names in the state directory.
// A journal is used only where the disk bears it out (journal.h: the
// marker, the id, the check value, the geometry; once the keys are known,
// its authentication and the track before its position, converted). One
// that the disk does not bear out is set aside (a named one is refused),
// and the disk is taken for what its boot sector says: an unfinished pass
// without a journal fails, nothing written. A damaged journal fails. A
// journal of this disk: says how far its pass got and asks "Select
// (R)esume, (E)xit: "; E cancels, R asks for the keys the journal names and
// sets `resuming`, so that the pass goes on from the journal's position. A
// pass done but for some sectors offers to retry them; no takes the disk
// for what that pass would have made of it, and the pass that follows
// leaves those sectors as they are.
Step check_unfinished(Session& session);

// The sectors that an earlier pass over this disk left as they were, when
// the user chose not to retry them (null when there are none). The pass
// that follows leaves them as they are.
struct EarlierLeft {
  JournalOperation operation = JournalOperation::encryption;
  SectorDigestKind digest_kind = SectorDigestKind::highwayhash;  // of its journal
  std::string name;  // its journal, removed once a later pass is done
  uint32_t count = 0;
  std::array<LeftSector, max_left_sectors> left{};
};
const EarlierLeft* earlier_left();
// True when the earlier journal authenticates under the old key of this
// run's pass (the key the earlier pass left the disk under).
bool earlier_left_authentic(const IdeaKey& old_schedule);
