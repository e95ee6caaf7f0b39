#include "flow/resume.h"

#include <algorithm>
#include <string>

#include "cipher/wipe.h"
#include "journal/journal_store.h"
#include "keys/console_input.h"
#include "keys/derivation.h"
#include "platform/bios.h"
#include "platform/console.h"

namespace {

constexpr int typed_attempts = 3;

// A finished journal holds no digests of a zone: its size is bounded so.
std::array<uint8_t, 320 + max_left_sectors * 24 + 32> earlier_bytes;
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

bool same_disk(const JournalRecord& j, const RunState& run, const std::string& image) {
  const DiskGeometry& a = j.geometry;
  const DiskGeometry& b = run.geometry;
  return image == j.image.data() && j.drive == run.address.drive &&
         j.cylinder == run.address.cylinder && j.head == run.address.head &&
         a.last_cylinder == b.last_cylinder && a.heads == b.heads &&
         a.sectors_per_track == b.sectors_per_track && a.bytes_per_sector == b.bytes_per_sector &&
         a.volume_serial == b.volume_serial;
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
  ResidentBlock* driver = session.run.address.drive < 0x80 ? session.resident : nullptr;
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
  // identify_key tries both schemes against the check places of a boot
  // sector: one that holds the journal's check value at both.
  std::array<uint8_t, boot_sector_size> fitting{};
  std::copy(w.expected.begin(), w.expected.end(), fitting.begin() + marker_offset_v10 + 4);
  std::copy(w.expected.begin(), w.expected.end(), fitting.begin() + marker_offset + 4);
  uint16_t other_v10 = keys.old_key_v10;
  bool found = take_from_driver(session, w);
  auto identify = [&] {
    identify_key(keys, w.key, w.check, fitting);
    uint16_t found_v10 = keys.old_key_v10;
    keys.old_key_v10 = other_v10;  // identify_key sets it whichever key it finds
    w.v10 = found_v10;
    return w.check == w.expected;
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

}  // namespace

Step check_unfinished(Session& session) {
  RunState& run = session.run;
  JournalRecord& j = *session.journal;
  std::string image = drive_image_name(static_cast<uint8_t>(run.address.drive));
  std::string name = journal_file_name(image, run.address.drive, run.address.cylinder,
                                       run.address.head);
  session.journal_name.fill(0);
  std::copy_n(name.begin(), std::min(name.size(), session.journal_name.size() - 1),
              session.journal_name.begin());
  bool in_progress = boot_sector_in_progress(run.boot_sector);

  bool decoded = false;
  std::span<const uint8_t> bytes;
  std::string error;
  StateRead read = journal_load(name, j, decoded, bytes, error);
  if (read == StateRead::failed) {
    console_print("Error: %s.\n", error.c_str());
    return Step::failed;
  }
  if (read == StateRead::missing) {
    if (!in_progress) return Step::go_on;
    console_print(
        "The last pass over this disk did not finish, and no journal for it is in %s.\n"
        "Nothing was written.\n",
        state_directory().c_str());
    return Step::failed;
  }
  if (!decoded || !same_disk(j, run, image)) {
    console_print("The journal %s/%s is not this disk's; it is refused.\nNothing was written.\n",
                  state_directory().c_str(), name.c_str());
    return Step::failed;
  }

  const char* word = operation_word(j.operation);
  if (j.position < j.total_tracks || j.left_count == 0) {
    console_print("The %s of this disk stopped after %u of its %u tracks.\n", word, j.position,
                  j.total_tracks);
  } else {
    // The pass is done but for some sectors: retry them, or go on to
    // another pass, which leaves them as they are.
    console_print("The %s of this disk left %u sectors as they were. Retry them? ", word,
                  j.left_count);
    if (!ask_yes_no()) {
      if (bytes.size() > earlier_bytes.size()) return Step::failed;
      std::copy(bytes.begin(), bytes.end(), earlier_bytes.begin());
      earlier_length = bytes.size();
      earlier.operation = j.operation;
      earlier.count = j.left_count;
      std::copy_n(j.left.begin(), j.left_count, earlier.left.begin());
      earlier_present = true;
      return Step::go_on;
    }
  }
  if ((j.position < j.total_tracks || j.left_count == 0) && choose_resume() == 'E') {
    console_print("\n");
    return Step::cancelled;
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
                      run.new_key_needed ? &run.new_schedule : nullptr, session.journal_keys);
  if (!journal_authentic(bytes, session.journal_keys)) {
    console_print(
        "\nThe journal %s/%s does not authenticate under these keys; it is refused.\n"
        "Nothing was written.\n",
        state_directory().c_str(), name.c_str());
    secure_wipe(session.journal_keys);
    return Step::failed;
  }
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
