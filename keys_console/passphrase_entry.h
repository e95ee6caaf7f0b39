// The dialogue that sets a new passphrase: advice, hidden entry, warnings
// about a short or single-case passphrase, confirmation, derivation; and
// the entry of an encrypted disk's passphrase.
#pragma once

#include "cipher/idea.h"
#include "disk/boot_sector.h"
#include "keys/derivation.h"
#include "keys/key_state.h"

// Returns only after two equal entries, with `key` and `check` derived by
// derive_key (which sets new_key_v10). Both buffers still hold the entries.
void enter_passphrase(KeyState& state, Key& key, CheckValue& check);

// Reads a hidden line into the passphrase buffer, then identify_disk_key.
KeyFit read_and_identify(KeyState& state, Key& key, CheckValue& check, BootSectorView boot);
