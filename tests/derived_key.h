// The key that a run derives from a passphrase for a new key, computed in
// the test with the program's own routines, so that a test can check or
// prepare what the run writes.
#pragma once

#include <cstring>
#include <string>

#include "cipher/idea.h"
#include "keys/derivation.h"

struct DerivedKey {
  Key key{};
  CheckValue check{};
  IdeaKey schedule{};
  CheckValue check_v13{};  // the release-1.3 form, for a V1.1 key
  uint16_t v10 = 0;        // 1 for a V1.0 key ('Y' and 'X'), 0 for V1.1 ('N')
};

inline DerivedKey derive_new_key(const std::string& passphrase, CompatMode mode = 'N') {
  KeyState state;
  state.compat_mode = mode;
  std::memcpy(state.buffers.passphrase.data(), passphrase.data(), passphrase.size());
  DerivedKey out;
  derive_key(state, out.key, out.check);
  idea_expand_key(out.key, out.schedule);
  out.check_v13 = state.check_v13;
  out.v10 = state.new_key_v10;
  return out;
}
