#include "flow/resume.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "base/wipe.h"
#include "disk_bios/transfer.h"
#include "host/state_files.h"
#include "journal/journal_store.h"
#include "keys/derivation.h"
#include "keys_console/console_input.h"
#include "platform/bios.h"
#include "platform/console.h"

namespace {

constexpr int typed_attempts = 3;
constexpr const char* older_copy =
    "the disk is an older copy of the one it describes: the last track it calls converted is not";

// A finished journal holds no digests of a zone: its size is bounded so.
std::array<uint8_t, 320 + most_track_sectors * sector_digest_size + max_left_sectors * 24 + 32>
    earlier_bytes;
size_t earlier_length = 0;
EarlierLeft earlier;
bool earlier_present = false;

const char* operation_word(JournalOperation operation) {
  switch (operation) {
    case JournalOperation::encryption: return "encryption";
    case JournalOperation::decryption: return "decryption";
    case JournalOperation::change: return "passphrase change";
  }
  return "pass";
}

char choose_resume() {
  console_print("Select (R)esume, (E)xit: ");
  return read_choice("RE");
}

// A key whose check value is `expected`: from the driver's floppy keys, then
// PGPPASS, then three typed attempts, each identified under either scheme
// as an old key would be. On success the key (or the driver's schedule) and
// its version are in place.
struct WantedKey {
  const CheckValue& expected;
  const char* word;  // "", "old " or "new "
  Key& key;
  CheckValue& check;
  IdeaKey& schedule;
  bool& from_driver;
  uint16_t& v10;
};

bool take_from_driver(Session& session, WantedKey& w) {
  ResidentBlock* driver = session.run.address.drive < first_hard_disk ? session.resident : nullptr;
  if (driver == nullptr) return false;
  struct Offer {
    const CheckValue& check;
    const std::array<uint8_t, 104>& schedule;
    uint8_t v10;
    const char* name;
  };
  for (const Offer& o : {Offer{driver->floppy_check, driver->floppy_key, driver->floppy_v10, "Floppy"},
                         Offer{driver->hard_check, driver->hard_key, driver->hard_v10, "Hard Disk"}}) {
    if (resident_key_absent(o.check) || o.check != w.expected) continue;
    console_print("%s Key already in KESTOR fits this disk's journal.\n", o.name);
    w.check = o.check;
    idea_key_from_bytes(o.schedule, w.schedule);
    w.v10 = o.v10;
    w.from_driver = true;
    return true;
  }
  return false;
}

bool find_key(Session& session, WantedKey w) {
  KeyState& keys = session.keys;
  uint16_t other_v10 = keys.old_key_v10;
  bool found = take_from_driver(session, w);
  auto identify = [&] {
    bool fits = identify_against(keys, w.key, w.check, w.expected);
    uint16_t found_v10 = keys.old_key_v10;
    keys.old_key_v10 = other_v10;  // the cascade sets it whichever key it finds
    w.v10 = found_v10;
    return fits;
  };
  if (!found && session.pgppass_value) {
    set_passphrase(keys.buffers.passphrase, session.pgppass_value);
    found = identify();
    wipe_passphrases(keys.buffers);
    if (found)
      console_print("\nPGPPASS entered as %s%spassphrase fits this disk's journal.\n", w.word,
                    w.v10 ? "(V 1.0) " : "(V 1.1) ");
    else
      console_print("\nPGPPASS is wrong passphrase.\n");
  }
  for (int attempt = 1; !found && attempt <= typed_attempts; ++attempt) {
    console_print("\nEnter %spassphrase: ", w.word);
    read_hidden_line(keys.buffers.passphrase);
    found = identify();
    wipe_passphrases(keys.buffers);
    if (!found) console_print("Wrong passphrase.\n");
  }
  return found;
}

// The journal's file as it is named to the user.
std::string journal_path(const std::string& name) { return state_directory() + "/" + name; }

// Sets a journal that does not describe the disk aside, under a name of its
// own beside it, and says so.
void set_aside(const std::string& name, const char* why) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", std::gmtime(&now));
  std::string aside = name + ".stale-" + stamp;
  std::string error;
  if (journal_set_aside(name, aside, error))
    console_print("The journal %s does not describe this disk (%s); it was set aside as %s.\n",
                  journal_path(name).c_str(), why, journal_path(aside).c_str());
  else
    console_print("The journal %s does not describe this disk (%s); it is not used. %s.\n",
                  journal_path(name).c_str(), why, error.c_str());
}

Step no_journal(const Session& session) {
  if (!boot_sector_in_progress(session.run.boot_sector)) return Step::go_on;
  console_print(
      "The last pass over this disk did not finish, and no journal for it is in %s.\n"
      "If its journal is elsewhere, name it with --journal FILE. Nothing was written.\n",
      state_directory().c_str());
  return Step::failed;
}

// A journal that the disk does not bear out: one the user named is refused;
// one found in the state directory is set aside, and the disk is taken for
// what its boot sector says.
Step not_this_disks(const Session& session, const std::string& name, bool named, const char* why) {
  if (named) {
    console_print("The journal %s does not describe this disk (%s); it is refused.\n"
                  "Nothing was written.\n",
                  journal_path(name).c_str(), why);
    return Step::failed;
  }
  set_aside(name, why);
  return no_journal(session);
}

// A sector of the pass's track, read from the drive.
bool read_pass_sector(void* context, uint32_t track, uint16_t sector, std::span<uint8_t> out) {
  const RunState& run = *static_cast<const RunState*>(context);
  const uint32_t linear = run.address.head + track;
  return read_quietly(run.address.drive, static_cast<uint16_t>(linear % run.geometry.heads),
                      static_cast<uint16_t>(run.address.cylinder + linear / run.geometry.heads),
                      sector, 1, run.geometry.bytes_per_sector, out) == 0;
}

}  // namespace

Step check_unfinished(Session& session) {
  RunState& run = session.run;
  JournalRecord& j = *session.journal;
  bool in_progress = boot_sector_in_progress(run.boot_sector);
  const std::string& named = journal_file_option();
  // An earlier release named its journal by the image's path; its
  // in-progress boot sector carries no id.
  std::string image = drive_image_name(static_cast<uint8_t>(run.address.drive));
  std::string earlier_name =
      earlier_journal_file_name(image, run.address.drive, run.address.cylinder, run.address.head);
  std::string name = !named.empty() ? named
                     : in_progress  ? journal_file_name(boot_sector_pass_id(run.boot_sector))
                                    : earlier_name;
  std::span<const uint8_t> bytes;
  std::string error;
  JournalLoad load = journal_load(name, j, bytes, error);
  if (load == JournalLoad::missing && name != earlier_name && named.empty()) {
    name = earlier_name;
    load = journal_load(name, j, bytes, error);
  }
  session.journal_name.fill(0);
  std::copy_n(name.begin(), std::min(name.size(), session.journal_name.size() - 1),
              session.journal_name.begin());

  switch (load) {
    case JournalLoad::failed:
      console_print("Error: %s.\n", error.c_str());
      return Step::failed;
    case JournalLoad::missing:
      return no_journal(session);
    case JournalLoad::damaged:
      console_print(
          "The journal %s is damaged: %s; it is refused.\n"
          "Nothing was written. Its copy from a backup, named with --journal FILE, lets the pass go on.\n",
          journal_path(name).c_str(), error.c_str());
      return Step::failed;
    case JournalLoad::ok:
      break;
  }
  if (j.version < 2) {
    // Found by the image's path: it is this disk's only where the disk
    // shows its pass (unfinished, or done but for sectors it left).
    const DiskGeometry& a = j.geometry;
    const DiskGeometry& g = run.geometry;
    bool fits = a.last_cylinder == g.last_cylinder && a.heads == g.heads &&
                a.sectors_per_track == g.sectors_per_track && a.volume_serial == g.volume_serial &&
                (in_progress ? check_matches_disk(run.boot_sector, journal_in_progress_check(j))
                             : j.position == j.total_tracks && j.operation != JournalOperation::decryption &&
                                   boot_sector_marked(run.boot_sector) &&
                                   check_matches_disk(run.boot_sector, j.new_check));
    if (!fits) {
      set_aside(name, "it was written for another disk at this path");
      return no_journal(session);
    }
    console_print(
        "The journal %s was written by an earlier release of drellic, which must finish its pass;\n"
        "or move the journal away to go on without it. Nothing was written.\n",
        journal_path(name).c_str());
    return Step::failed;
  }
  if (const char* why = journal_disk_mismatch(j, run.boot_sector, run.geometry, run.address))
    return not_this_disks(session, name, !named.empty(), why);

  const char* word = operation_word(j.operation);
  if (j.position < j.total_tracks || j.left_count == 0) {
    console_print("The %s of this disk stopped after %u of its %u tracks.\n", word,
                  std::max(j.tracks_done, j.position), j.total_tracks);
    if (choose_resume() == 'E') {
      console_print("\n");
      return Step::cancelled;
    }
  } else {
    // The pass is done but for some sectors: retry them, or go on to
    // another pass, which leaves them as they are.
    console_print("The %s of this disk left %u %s. Retry %s? ", word, j.left_count,
                  j.left_count == 1 ? "sector as it was" : "sectors as they were",
                  j.left_count == 1 ? "it" : "them");
    if (!ask_yes_no()) {
      if (bytes.size() > earlier_bytes.size()) return Step::failed;
      std::copy(bytes.begin(), bytes.end(), earlier_bytes.begin());
      earlier_length = bytes.size();
      earlier.operation = j.operation;
      earlier.digest_kind = journal_digest_kind(j);
      earlier.count = j.left_count;
      earlier.name = name;
      std::copy_n(j.left.begin(), j.left_count, earlier.left.begin());
      earlier_present = true;
      // The disk is what the pass made of it but for those sectors: the
      // next pass starts from the boot sector it would have written.
      journal_final_boot_sector(j, run.boot_sector);
      bool encrypted = boot_sector_marked(run.boot_sector);
      run.old_key_needed = encrypted;
      run.new_key_needed = !encrypted;
      return Step::go_on;
    }
  }

  KeyState& keys = session.keys;
  run.old_key_needed = j.operation != JournalOperation::encryption;
  run.new_key_needed = j.operation != JournalOperation::decryption;
  run.operation = j.operation == JournalOperation::change ? 'C'
                  : j.operation == JournalOperation::decryption ? 'D' : 0;
  bool change = j.operation == JournalOperation::change;
  if (run.old_key_needed &&
      !find_key(session, {j.old_check, change ? "old " : "", run.old_key, run.old_check,
                          run.old_schedule, run.old_from_driver, keys.old_key_v10}))
    return Step::failed;
  if (run.new_key_needed &&
      !find_key(session, {j.new_check, change ? "new " : "", run.new_key, run.new_check,
                          run.new_schedule, run.new_from_driver, keys.new_key_v10}))
    return Step::failed;

  if (run.old_key_needed && !run.old_from_driver) idea_expand_key(run.old_key, run.old_schedule);
  if (run.new_key_needed && !run.new_from_driver) idea_expand_key(run.new_key, run.new_schedule);
  derive_journal_keys(run.old_key_needed ? &run.old_schedule : nullptr,
                      run.new_key_needed ? &run.new_schedule : nullptr, session.journal_keys,
                      journal_digest_kind(j));
  if (!journal_authentic(bytes, session.journal_keys)) {
    console_print(
        "\nThe journal %s does not authenticate under these keys; it is refused.\n"
        "Nothing was written.\n",
        journal_path(name).c_str());
    secure_wipe(session.journal_keys);
    return Step::failed;
  }
  ConversionKeys conversion{j.operation, &run.old_schedule, &run.new_schedule,
                            run.geometry.volume_serial};
  if (!journal_track_before_converted(j, session.journal_keys, conversion, run.address,
                                      {read_pass_sector, &run})) {
    console_print("\n");
    secure_wipe(session.journal_keys);
    return not_this_disks(session, name, !named.empty(), older_copy);
  }
  // The boot sector the pass writes last is the one it began from.
  std::copy(j.final_oem.begin(), j.final_oem.end(), run.boot_sector.begin() + pass_id_offset);
  session.resuming = true;
  return Step::go_on;
}

const EarlierLeft* earlier_left() { return earlier_present ? &earlier : nullptr; }

bool earlier_left_authentic(const IdeaKey& old_schedule) {
  JournalKeys keys;
  derive_journal_keys(&old_schedule, nullptr, keys);
  bool authentic = journal_authentic(
      std::span<const uint8_t>(earlier_bytes.data(), earlier_length), keys);
  secure_wipe(keys);
  return authentic;
}
