// The choice of operation and the collection of its keys: from PGPPASS, from
// the keys the resident driver holds (floppies only), or from the keyboard.
#pragma once

#include "flow/run_state.h"

// On go_on every needed key is in place: for each of old_key_needed and
// new_key_needed that is set, the check value and either the 16-byte key or
// (old_from_driver / new_from_driver) the schedule from the driver. Cancels
// on "no" to encryption and on E; fails after three wrong passphrases, on a
// change to the same key, and on Abort while writing updated check bytes.
Step acquire_keys(Session& session);
