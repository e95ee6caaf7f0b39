// Keys and check values from the passphrase in state.buffers.passphrase
// (the bytes before its first zero, hashed as they stand).
//
//   V1.0: key = MD5(P); check = MD5(key)[0..3].
//   V1.1: K = MD5(P), then 2048 times K = MD5(K || P); key = K;
//         check = MD5(key || P)[0..3]; check_v13 = MD5(key)[0..3].
//
// None of these wipes the passphrase buffers; the caller does.
#pragma once

#include "cipher/idea.h"
#include "disk/boot_sector.h"
#include "keys/key_state.h"

void derive_key_v10(const KeyState& state, Key& key, CheckValue& check);
// Also writes state.check_v13.
void derive_key_v11(KeyState& state, Key& key, CheckValue& check);

// A new key: sets new_key_v10 (1 unless compat_mode is 'N') and runs that
// scheme.
void derive_key(KeyState& state, Key& key, CheckValue& check);

// The key of an encrypted disk: check_v13 := none; V1.0 first, kept (with
// old_key_v10 = 1) when its check matches the disk at 7 or 506; otherwise
// old_key_v10 = 0 and, unless compat_mode is 'X', the V1.1 values (whose
// check the caller compares).
void identify_key(KeyState& state, Key& key, CheckValue& check, BootSectorView boot);

// The same cascade against a check value to be matched (a journal's): true
// when the key found has the check value `expected`. old_key_v10 tells the
// scheme either way.
bool identify_against(KeyState& state, Key& key, CheckValue& check, const CheckValue& expected);


// How the key identify_key found fits the disk: the one rule of "this
// passphrase opens this disk".
struct KeyFit {
  bool opens = false;            // the check value stands at 7 or at 506
  bool release_13_form = false;  // a V1.1 key whose check stands at 506 in the form of
                                 // release 1.3: right, but it opens the disk only once
                                 // those bytes hold the current check value
};

// identify_key, then how its key fits `boot`.
KeyFit identify_disk_key(KeyState& state, Key& key, CheckValue& check, BootSectorView boot);
