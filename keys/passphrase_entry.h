// The dialogue that sets a new passphrase: advice, hidden entry, warnings
// about a short or single-case passphrase, confirmation, derivation.
#pragma once

#include "cipher/idea.h"
#include "disk/boot_sector.h"
#include "keys/key_state.h"

// Returns only after two equal entries, with `key` and `check` derived by
// derive_key (which sets new_key_v10). Both buffers still hold the entries.
void enter_passphrase(KeyState& state, Key& key, CheckValue& check);
