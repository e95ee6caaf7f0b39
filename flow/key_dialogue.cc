/*
 * Finds the keys for the chosen operation by asking the user and leaves them in the session's
 * RunState. acquire_keys branches on whether the disk is already encrypted: a plain disk needs a
 * new key, an encrypted one its old key and, for a change, a new one too. Keys come from the
 * resident driver, from PGPPASS or from typing. Driver keys exist only as schedules, so the
 * from_driver flags record which form of a key is valid. Passphrases pass through one shared
 * buffer, which is wiped after each use.
 */
#include "flow/key_dialogue.h"

#include <algorithm>

#include "base/wipe.h"
#include "disk/bios_status.h"
#include "disk_bios/transfer.h"
#include "keys/derivation.h"
#include "keys_console/console_input.h"
#include "keys_console/passphrase_entry.h"
#include "platform/console.h"

namespace {

constexpr int typed_attempts = 3;

// Needs a non-null pgppass_value, which the callers test. The value goes into the buffer that
// typed passphrases use, so the same derivation serves both, and the caller has to wipe it.
void copy_pgppass(Session& session) {
  set_passphrase(session.keys.buffers.passphrase, session.pgppass_value);
}

bool is_floppy(const RunState& run) { return run.address.drive < first_hard_disk; }

// The driver's keys are considered only for a floppy.
ResidentBlock* driver_for_floppy(Session& session) {
  // Null stands both for a hard disk and for an absent driver, so callers need a single test.
  return is_floppy(session.run) ? session.resident : nullptr;
}

// A driver key whose scheme fits the compatibility mode: V1.0 keys under
// 'Y' and 'X', V1.1 keys under 'N'.
bool version_fits(uint8_t driver_v10, CompatMode mode) {
  return (driver_v10 != 0) == (mode != 'N');
}

void take_new_key_from_driver(RunState& run, KeyState& keys, const CheckValue& check,
                              const std::array<uint8_t, 104>& schedule, uint8_t v10) {
  run.new_check = check;
  // The driver gives a schedule, not the raw key, so run.new_key stays unset. The flag set below
  // keeps expand_keys from overwriting this schedule.
  idea_key_from_bytes(schedule, run.new_schedule);
  keys.new_key_v10 = v10;
  run.new_from_driver = true;
}

bool schedules_equal(const IdeaKey& schedule, const std::array<uint8_t, 104>& driver_bytes) {
  std::array<uint8_t, idea_key_bytes> bytes;
  idea_key_to_bytes(schedule, bytes);
  bool equal = bytes == driver_bytes;
  // The bytes are a copy of key material, so the result is taken first and the copy wiped before
  // returning.
  secure_wipe(bytes);
  return equal;
}

// Rewrites check bytes that release 1.3 wrote, when the user agrees; the key
// then opens the disk. Called right after each identification of the old key.
Step offer_check_bytes_update(Session& session, KeyFit& fit) {
  RunState& run = session.run;
  BootSectorEdit boot = boot_sector_of(session.track_buffer);
  if (!fit.release_13_form) return Step::go_on;
  console_print("Check bytes in Disk %c: Boot Sector need updating from 1.3 to 1.1/1.3A. Proceed? ",
                run.drive_letter);
  // Declining is not an error: fit.opens keeps its value, and the caller decides by it whether the
  // key is accepted.
  if (!ask_yes_no()) return Step::go_on;
  // Needs old_check from the identification just made. The edit goes into the track buffer, which
  // must still hold the boot sector, because the write below sends that buffer to the disk.
  std::copy(run.old_check.begin(), run.old_check.end(), boot.begin() + marker_offset + 4);
  fit.opens = true;
  if (write_with_prompt(run.address.drive, run.address.head, run.address.cylinder, 1, 1,
                        std::span<uint8_t>(session.track_buffer.data, boot_sector_size)) ==
      TransferEnd::abort)
    return Step::failed;
  return Step::go_on;
}

Step find_new_key_for_encryption(Session& session) {
  RunState& run = session.run;
  KeyState& keys = session.keys;
  console_print("This disk is not encrypted. Do you want to encrypt it? ");
  if (!ask_yes_no()) {
    console_print("\n");
    // A refusal by the user is reported as cancelled, apart from the failures.
    return Step::cancelled;
  }
  if (session.pgppass_value) {
    console_print("\nUse PGPPASS as passphrase? ");
    if (ask_yes_no()) {
      copy_pgppass(session);
      derive_key(keys, run.new_key, run.new_check);
      console_print("\nPGPPASS entered as %s passphrase\n", key_version_text(keys.new_key_v10));
      // Only after derive_key has read the buffer; wiping earlier would derive the key from
      // nothing.
      wipe_passphrases(keys.buffers);
      return Step::go_on;
    }
  }
  if (ResidentBlock* driver = driver_for_floppy(session)) {
    // An offer needs a key that is present and of the right version. Declining or not qualifying
    // falls through to the next source, and typing comes last.
    if (!resident_key_absent(driver->floppy_check) &&
        version_fits(driver->floppy_v10, keys.compat_mode)) {
      console_print("Use Floppy Key already in KESTOR? ");
      if (ask_yes_no()) {
        take_new_key_from_driver(run, keys, driver->floppy_check, driver->floppy_key,
                                 driver->floppy_v10);
        return Step::go_on;
      }
    }
    if (!resident_key_absent(driver->hard_check) &&
        version_fits(driver->hard_v10, keys.compat_mode)) {
      console_print("Use Hard Disk key already in KESTOR? ");
      if (ask_yes_no()) {
        take_new_key_from_driver(run, keys, driver->hard_check, driver->hard_key,
                                 driver->hard_v10);
        return Step::go_on;
      }
    }
  }
  enter_passphrase(keys, run.new_key, run.new_check);
  wipe_passphrases(keys.buffers);
  return Step::go_on;
}

char choose_operation() {
  console_print("This disk is encrypted.\nSelect (C)hange passphrase, (D)ecrypt, (E)xit: ");
  return read_choice("CDE");
}

Step find_old_key(Session& session) {
  RunState& run = session.run;
  KeyState& keys = session.keys;
  BootSectorView boot = boot_sector_of(session.track_buffer);
  // A decryption has only one passphrase, so its prompt reads "Enter passphrase:", while a change
  // asks for the "old passphrase".
  const char* old_word = run.operation == 'C' ? "old " : "";

  if (ResidentBlock* driver = driver_for_floppy(session)) {
    // The check value alone shows that the driver's key fits the disk, so it is taken without a
    // question or a passphrase.
    if (!resident_key_absent(driver->floppy_check) &&
        check_matches_disk(boot, driver->floppy_check)) {
      console_print("Floppy Key already in KESTOR will decrypt this diskette.\n");
      run.old_check = driver->floppy_check;
      idea_key_from_bytes(driver->floppy_key, run.old_schedule);
      keys.old_key_v10 = driver->floppy_v10;
      run.old_from_driver = true;
      return Step::go_on;
    }
  }

  if (session.pgppass_value) {
    copy_pgppass(session);
    KeyFit fit = identify_disk_key(keys, run.old_key, run.old_check, boot);
    // Must precede the test of fit.opens, since agreeing to the update turns a key that did not
    // open the disk into one that does.
    Step step = offer_check_bytes_update(session, fit);
    wipe_passphrases(keys.buffers);
    if (step != Step::go_on) return step;
    if (fit.opens) {
      console_print("\nPGPPASS entered as %s%spassphrase will decrypt this disk.\n", old_word,
                    keys.old_key_v10 ? "(V 1.0) " : "(V 1.1) ");
      return Step::go_on;
    }
    console_print("\nPGPPASS is wrong passphrase.\n");
  }

  // A wrong PGPPASS does not use up one of these attempts.
  for (int attempt = 1; attempt <= typed_attempts; ++attempt) {
    console_print("\nEnter %spassphrase: ", old_word);
    KeyFit fit = read_and_identify(keys, run.old_key, run.old_check, boot);
    Step step = offer_check_bytes_update(session, fit);
    wipe_passphrases(keys.buffers);
    if (step != Step::go_on) return step;
    if (fit.opens) return Step::go_on;
    console_print("Wrong passphrase.\n");
  }
  return Step::failed;
}

Step find_new_key_for_change(Session& session) {
  RunState& run = session.run;
  KeyState& keys = session.keys;
  // With old_key_needed already set, this makes the operation a change. It is set only now because
  // acquire_keys takes the flag, as the boot sector check left it, to mean a disk that is not
  // encrypted.
  run.new_key_needed = 1;

  if (session.pgppass_value) {
    console_print("\nUse PGPPASS as new passphrase? ");
    if (ask_yes_no()) {
      copy_pgppass(session);
      derive_key(keys, run.new_key, run.new_check);
      console_print("\nPGPPASS entered as new %s passphrase\n", key_version_text(keys.new_key_v10));
      wipe_passphrases(keys.buffers);
      return Step::go_on;
    }
  }

  if (ResidentBlock* driver = driver_for_floppy(session)) {
    // Driver keys can be compared only as schedules, so the old key is expanded here ahead of the
    // pass. Expanding it again later gives the same schedule.
    if (!run.old_from_driver) idea_expand_key(run.old_key, run.old_schedule);
    // A driver key equal to the old one is not offered; same_key relies on this when the new key
    // came from the driver.
    if (!schedules_equal(run.old_schedule, driver->floppy_key) &&
        !resident_key_absent(driver->floppy_check)) {
      console_print("Use Floppy Key already in KESTOR as new key? ");
      if (ask_yes_no()) {
        take_new_key_from_driver(run, keys, driver->floppy_check, driver->floppy_key,
                                 driver->floppy_v10);
        return Step::go_on;
      }
    }
    if (!schedules_equal(run.old_schedule, driver->hard_key) &&
        !resident_key_absent(driver->hard_check)) {
      console_print("Use Hard Drive Key already in KESTOR as new key? ");
      if (ask_yes_no()) {
        take_new_key_from_driver(run, keys, driver->hard_check, driver->hard_key,
                                 driver->hard_v10);
        return Step::go_on;
      }
    }
  }

  console_print("\n");
  enter_passphrase(keys, run.new_key, run.new_check);
  wipe_passphrases(keys.buffers);
  return Step::go_on;
}

// A change must set another key than the one the disk has. Keys derived
// here are compared whole; when the old key came from the driver only its
// schedule is known, so the new key's schedule is compared with it.
bool same_key(RunState& run) {
  if (run.new_from_driver) return false;  // offered only when it differs
  // Both keys were derived in this run, so both raw keys are set and can be compared directly.
  if (!run.old_from_driver) return run.old_key == run.new_key;
  IdeaKey new_schedule;
  idea_expand_key(run.new_key, new_schedule);
  bool same = new_schedule.z == run.old_schedule.z;
  secure_wipe(new_schedule);
  return same;
}

}  // namespace

Step acquire_keys(Session& session) {
  RunState& run = session.run;
  if (session.resuming) return Step::go_on;  // the journal's keys are in place
  // The flag comes from the boot sector: a disk without the encryption mark needs only a new key.
  if (run.new_key_needed) return find_new_key_for_encryption(session);

  run.operation = choose_operation();
  if (run.operation == 'E') {
    console_print("\n");
    return Step::cancelled;
  }
  if (Step step = find_old_key(session); step != Step::go_on) return step;
  if (run.operation == 'D') return Step::go_on;

  if (Step step = find_new_key_for_change(session); step != Step::go_on) return step;
  // Checked before any track is touched, as a change to the same key would rewrite the disk to no
  // effect.
  if (same_key(run)) {
    console_print("ERROR: Attempt to (C)hange Passphrase with same Key\n");
    return Step::failed;
  }
  return Step::go_on;
}
