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
