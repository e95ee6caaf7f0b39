/*
 * Turns the passphrase in the key state into a cipher key and a 4-byte check value, under either
 * of two MD5 schemes. derive_key picks the scheme of a new key from the compatibility mode. The
 * identify functions share one cascade that tries V1.0 and may go on to V1.1; they differ in the
 * test that says whether a V1.0 check fits. Results are written straight into the caller's key and
 * check, so a failed search leaves values there too, and the caller must look at the outcome
 * before using the key.
 */
#include "keys/derivation.h"

#include <algorithm>

#include "base/wipe.h"
#include "cipher/md5.h"

namespace {

// The repetitions make each guess at a V1.1 passphrase cost 2049 digests;
// the count is part of the disk format.
constexpr int v11_repetitions = 2048;

const uint8_t* passphrase_bytes(const KeyState& state) { return state.buffers.passphrase.data(); }

uint16_t passphrase_size(const KeyState& state) {
  return static_cast<uint16_t>(passphrase_length(state.buffers.passphrase));
}

void copy_check(const Md5Digest& digest, CheckValue& check) {
  for (size_t i = 0; i < check.size(); ++i) check[i] = digest[i];
}

}  // namespace

void derive_key_v10(const KeyState& state, Key& key, CheckValue& check) {
  Md5Context ctx;
  Md5Digest digest;

  md5_init(ctx);
  md5_update(ctx, passphrase_bytes(state), passphrase_size(state));
  md5_final(key.data(), ctx);

  md5_init(ctx);
  md5_update(ctx, key.data(), static_cast<uint16_t>(key.size()));
  md5_final(digest.data(), ctx);
  copy_check(digest, check);

  secure_wipe(ctx);
  secure_wipe(digest);
}

void derive_key_v11(KeyState& state, Key& key, CheckValue& check) {
  const uint8_t* p = passphrase_bytes(state);
  const uint16_t p_size = passphrase_size(state);
  Md5Context ctx;
  Md5Context saved;
  Md5Digest digest;

  md5_init(ctx);
  md5_update(ctx, p, p_size);
  md5_final(key.data(), ctx);
  for (int i = 0; i < v11_repetitions; ++i) {
    md5_init(ctx);
    md5_update(ctx, key.data(), static_cast<uint16_t>(key.size()));
    md5_update(ctx, p, p_size);
    // The old key has been absorbed by the first update, so the same array can take the new
    // digest.
    md5_final(key.data(), ctx);
  }

  // MD5(key || P) and MD5(key) share the absorption of the key.
  md5_init(ctx);
  md5_update(ctx, key.data(), static_cast<uint16_t>(key.size()));
  saved = ctx;
  md5_update(ctx, p, p_size);
  md5_final(digest.data(), ctx);
  copy_check(digest, check);
  // ctx has absorbed P by now; going back to the copy taken after the key alone yields MD5(key).
  ctx = saved;
  md5_final(digest.data(), ctx);
  copy_check(digest, state.check_v13);

  secure_wipe(ctx);
  secure_wipe(saved);
  secure_wipe(digest);
}

void derive_key(KeyState& state, Key& key, CheckValue& check) {
  // 'Y' and 'X' act alike here; they part in identify_cascade, where 'X' stops before V1.1.
  state.new_key_v10 = state.compat_mode != 'N' ? 1 : 0;
  if (state.new_key_v10)
    derive_key_v10(state, key, check);
  else
    derive_key_v11(state, key, check);
}

namespace {

// V1.0 first, kept when it fits; then V1.1, unless the mode is 'X'.
template <class Fits>
void identify_cascade(KeyState& state, Key& key, CheckValue& check, Fits fits) {
  // Reset first, so that a return before V1.1 does not leave the value of an earlier call behind.
  state.check_v13 = no_check_value;
  derive_key_v10(state, key, check);
  if (fits(check)) {
    state.old_key_v10 = 1;
    return;
  }
  state.old_key_v10 = 0;
  // Mode 'X' opens V1.0 disks only; the V1.0 values, which match nothing,
  // go back to the caller.
  if (state.compat_mode == 'X') return;
  derive_key_v11(state, key, check);
}

}  // namespace

void identify_key(KeyState& state, Key& key, CheckValue& check, BootSectorView boot) {
  identify_cascade(state, key, check, [&](const CheckValue& c) { return check_matches_disk(boot, c); });
}

bool identify_against(KeyState& state, Key& key, CheckValue& check, const CheckValue& expected) {
  identify_cascade(state, key, check, [&](const CheckValue& c) { return c == expected; });
  // The cascade tests the V1.0 check alone and hands back V1.1 values untested, so the comparison
  // is made here for both.
  return check == expected;
}

KeyFit identify_disk_key(KeyState& state, Key& key, CheckValue& check, BootSectorView boot) {
  identify_key(state, key, check, boot);
  KeyFit fit;
  fit.opens = check_matches_disk(boot, check);
  // In mode 'X' old_key_v10 can be 0 without V1.1 having run; check_v13 is then no_check_value.
  fit.release_13_form =
      state.old_key_v10 == 0 &&
      std::equal(state.check_v13.begin(), state.check_v13.end(), boot.begin() + marker_offset + 4);
  return fit;
}
