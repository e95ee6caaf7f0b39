// A disk whose last pass did not finish: with its journal the pass can be
// resumed (or the sectors it left retried); without it nothing is written.
#pragma once

#include "flow/run_state.h"

// Looks for the journal of the disk in the state directory. None and the
// disk shows no unfinished pass: go on as usual. None but the boot sector
// carries the in-progress marker, or a journal that is not this disk's:
// fails, nothing written. A journal of this disk: says how far its pass
// got and asks "Select (R)esume, (E)xit: "; E cancels, R asks for the keys
// the journal names (each checked against its check value, then the
// journal's authentication under them) and sets `resuming`, so that the
// pass goes on from the journal's position.
Step check_unfinished(Session& session);

// The sectors that an earlier pass over this disk left as they were, when
// the user chose not to retry them (null when there are none). The pass
// that follows leaves them as they are.
struct EarlierLeft {
  JournalOperation operation = JournalOperation::encryption;
  uint32_t count = 0;
  std::array<LeftSector, max_left_sectors> left{};
};
const EarlierLeft* earlier_left();
// True when the earlier journal authenticates under the old key of this
// run's pass (the key the earlier pass left the disk under).
bool earlier_left_authentic(const IdeaKey& old_schedule);
