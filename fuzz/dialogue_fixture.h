// The state the key dialogue starts from: a 1.44 MB floppy in drive A whose
// boot sector is plain or carries the marker and check value of a known
// passphrase, and a key script that unwinds the dialogue when it runs out.
#pragma once

#include <cstring>
#include <string_view>

#include "base/wipe.h"
#include "disk/boot_sector.h"
#include "flow/key_dialogue.h"
#include "fuzz_support.h"
#include "keys/derivation.h"
#include "platform/console.h"

struct KeysRanOut {};

inline void keys_ran_out() { throw KeysRanOut{}; }

// Fills `boot` as mkfs.fat formats a 1.44 MB floppy (the fields the
// program reads), encrypted under `passphrase` (V1.1) when `encrypted`.
inline void make_floppy_boot_sector(BootSectorEdit boot, bool encrypted) {
  std::fill(boot.begin(), boot.end(), 0);
  const uint8_t bpb[] = {0xEB, 0x3C, 0x90, 'm', 'k', 'f', 's', '.', 'f', 'a', 't', 0x00, 0x02,
                         0x01, 0x01, 0x00, 0x02, 0xE0, 0x00, 0x40, 0x0B, 0xF0, 0x09, 0x00,
                         0x12, 0x00, 0x02, 0x00};
  std::memcpy(boot.data(), bpb, sizeof bpb);
  boot[38] = 0x29;
  const uint8_t serial[] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(&boot[39], serial, 4);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  if (!encrypted) return;
  static const CheckValue check = [] {
    KeyState state;
    std::memcpy(state.buffers.passphrase.data(), "fuzz passphrase", 15);
    Key key{};
    CheckValue value{};
    derive_key(state, key, value);
    return value;
  }();
  mark_boot_sector(boot, check);
}

// Runs the key dialogue on `session` (its run and track buffer prepared)
// with `keys`; the dialogue ends, or the keys run out.
inline void run_key_dialogue(Session& session, std::string_view keys) {
  console_script(keys);
  console_script_on_end(keys_ran_out);
  try {
    acquire_keys(session);
  } catch (const KeysRanOut&) {
  }
  console_script_on_end(nullptr);
  console_take_output();
  console_unscript();
}

// A session on drive A as the boot-sector check leaves it.
struct DialogueSession {
  Session session;
  uint8_t track[512 * 18] = {};

  DialogueSession(MemoryImage& image, bool encrypted, char compat_mode) {
    BootSectorEdit boot(track, boot_sector_size);
    make_floppy_boot_sector(boot, encrypted);
    image.reset(1440 * 1024);
    image.write_at(0, boot);
    image.attach(0x00, DriveGeometry{80, 2, 18});
    session.track_buffer = {track, sizeof track};
    session.keys.compat_mode = compat_mode;
    RunState& run = session.run;
    run.drive_letter = 'A';
    run.address = {0, 0, 0};
    run.old_key_needed = encrypted;
    run.new_key_needed = !encrypted;
    run.geometry = get_geometry(boot);
    std::copy(boot.begin(), boot.end(), run.boot_sector.begin());
  }
  ~DialogueSession() {
    secure_wipe(session);
    detach_all_drives();
  }
};
