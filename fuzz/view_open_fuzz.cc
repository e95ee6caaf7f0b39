// The view's opening of a disk: its partition tables, its boot sector
// and, for an unfinished disk, its journal, then reads through it. The
// input is a header (flags, the drive's heads and sectors, the journal's
// length, the image's size in sectors, a sector the medium fails), the
// journal, then the image's first bytes (the rest of it zeros). The view
// never reaches past the medium nor writes to it, every message is one
// line, and an opened disk reads in full: every in-range read gives 0, or
// EIO where the medium or the journal cannot tell a sector's plaintext.
// A journal may be authenticated anew before it is attached, so that
// altered journals reach the reads too: a journal is trusted once it
// authenticates, but no content of one may make the view misbehave.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/wipe.h"
#include "fuzz_support.h"
#include "keys/derivation.h"
#include "view/view.h"

namespace {

constexpr size_t header_size = 13;
constexpr uint64_t most_sectors = 4096;  // 2 MiB: a 1.44 MB floppy, a small hard disk
constexpr uint32_t chunk = 64;
// The disk's passphrase, and the new one of a passphrase change.
constexpr std::string_view passphrases[2] = {"fuzz passphrase", "new fuzz passphrase"};

enum Flags : uint8_t {
  hard_disk = 1,      // else a floppy
  drive_given = 8,    // the drive's heads and sectors from the header, else guessed
  no_journal = 16,    // an unfinished disk is tried without one
  failing_sector = 32,
  sign_journal = 64,  // authenticated anew under the passphrases' keys
};

struct FuzzMedium {
  std::vector<uint8_t> bytes;
  uint64_t failing = UINT64_MAX;

  ViewMedium view_medium() {
    ViewMedium m;
    m.context = this;
    m.sectors = bytes.size() / view_sector_size;
    m.read = [](void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
      auto& self = *static_cast<FuzzMedium*>(context);
      FUZZ_CHECK(count > 0 && first + count <= self.bytes.size() / view_sector_size);
      if (self.failing >= first && self.failing < first + count) return EIO;
      std::memcpy(buffer, self.bytes.data() + first * view_sector_size,
                  size_t{count} * view_sector_size);
      return 0;
    };
    // Opening and reading never write.
    m.write = [](void*, uint64_t, uint32_t, const uint8_t*) {
      FUZZ_CHECK(false);
      return EIO;
    };
    return m;
  }
};

// One line, ended within its buffer; on a refusal it says why.
void check_message(const std::array<char, 400>& message, ViewRefusal refusal) {
  const char* end = static_cast<const char*>(std::memchr(message.data(), 0, message.size()));
  FUZZ_CHECK(end != nullptr);
  FUZZ_CHECK(std::find(message.data(), end, '\n') == end);
  FUZZ_CHECK(refusal == ViewRefusal::none || end != message.data());
}

void give_passphrase(KeyState& keys, std::string_view passphrase) {
  std::copy(passphrase.begin(), passphrase.end(), keys.buffers.passphrase.begin());
  keys.compat_mode = 'N';
}

void give_passphrase(View& view, std::string_view passphrase) {
  give_passphrase(view.keys, passphrase);
  view.keys.compat_mode = 'N';
}

// The journal authenticated anew under the keys of the harness's
// passphrases, in `out`; as it was when it does not decode.
std::span<const uint8_t> signed_anew(std::span<const uint8_t> journal, std::vector<uint8_t>& out) {
  static auto record = std::make_unique<JournalRecord>();
  if (journal.size() > journal_max_bytes || !journal_decode(journal, *record) ||
      record->version < 2)
    return journal;
  KeyState state;
  auto schedule = [&](uint8_t v10, IdeaKey& out_schedule) {
    Key key{};
    CheckValue check{};
    if (v10) derive_key_v10(state, key, check);
    else derive_key_v11(state, key, check);
    idea_expand_key(key, out_schedule);
    secure_wipe(key);
  };
  const JournalOperation op = record->operation;
  IdeaKey old_schedule{}, new_schedule{};
  give_passphrase(state, passphrases[0]);
  schedule(record->old_v10, old_schedule);
  if (op == JournalOperation::change) give_passphrase(state, passphrases[1]);
  schedule(record->new_v10, new_schedule);
  JournalKeys keys;
  derive_journal_keys(op == JournalOperation::encryption ? nullptr : &old_schedule,
                      op == JournalOperation::decryption ? nullptr : &new_schedule, keys,
                      journal_digest_kind(*record));
  out.resize(journal_max_bytes);
  const size_t length = journal_encode(*record, keys, out);
  FUZZ_CHECK(length == journal.size());
  secure_wipe(state);
  secure_wipe(old_schedule);
  secure_wipe(new_schedule);
  secure_wipe(keys);
  return std::span<const uint8_t>(out.data(), length);
}

// Every sector of the opened view, then the reads it refuses.
void read_all(const View& view, const ViewMedium& medium, std::vector<uint8_t>& buffer,
              uint64_t limit) {
  FUZZ_CHECK(view.first_sector + view.sectors <= medium.sectors);
  FUZZ_CHECK(view.range_sectors <= view.sectors);
  // The sectors are placed by the drive's geometry, the journal's by the
  // boot sector's: one and the same.
  FUZZ_CHECK(view.heads == view.geometry.heads &&
             view.sectors_per_track == view.geometry.sectors_per_track);
  const uint64_t end = std::min(view.sectors, limit);
  for (uint64_t at = 0; at < end; at += chunk) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(chunk, end - at));
    const int result = view_read(view, medium, at, count, buffer.data());
    FUZZ_CHECK(result == 0 || result == EIO);
  }
  FUZZ_CHECK(view_read(view, medium, view.sectors, 1, buffer.data()) == ERANGE);
  if (view.pass) FUZZ_CHECK(view_write(view, medium, 0, 1, buffer.data()) == EROFS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < header_size) return 0;
  static FuzzMedium medium;
  static std::vector<uint8_t> buffer(size_t{chunk} * view_sector_size);
  const uint8_t flags = data[0];
  const size_t journal_length = std::min<size_t>(load_le32(data + 3), size - header_size);
  static std::vector<uint8_t> signed_journal;
  std::span<const uint8_t> journal(data + header_size, journal_length);
  const uint8_t* image = journal.data() + journal_length;
  if (flags & sign_journal) journal = signed_anew(journal, signed_journal);
  const size_t image_bytes = size - header_size - journal_length;
  const uint64_t sectors = std::clamp<uint64_t>(
      std::max<uint64_t>(load_le32(data + 7), (image_bytes + view_sector_size - 1) / view_sector_size), 1,
      most_sectors);
  medium.bytes.assign(sectors * view_sector_size, 0);
  std::copy_n(image, std::min<size_t>(image_bytes, medium.bytes.size()), medium.bytes.begin());
  medium.failing = flags & failing_sector ? load_le16(data + 11) : UINT64_MAX;
  const ViewMedium m = medium.view_medium();

  ViewTarget target;
  const unsigned letter = flags >> 1 & 3;
  target.letter = static_cast<char>(flags & hard_disk ? 'C' + letter : 'A' + letter % 2);
  if (flags & drive_given) {
    target.drive_heads = data[1];
    target.drive_sectors = data[2];
  }

  View* view = view_create();
  FUZZ_CHECK(view != nullptr);
  std::array<char, 400> message;
  message.fill('\x7f');
  ViewRefusal refusal = view_probe(*view, m, target, message);
  check_message(message, refusal);
  if (refusal == ViewRefusal::in_progress && !(flags & no_journal)) {
    message.fill('\x7f');
    refusal = view_attach_journal(*view, journal, message);
    check_message(message, refusal);
    // A passphrase change needs both.
    for (size_t p = 0; refusal == ViewRefusal::none && p < 2; ++p) {
      give_passphrase(*view, passphrases[p]);
      message.fill('\x7f');
      refusal = view_unlock_unfinished(*view, m, message);
      check_message(message, refusal);
      FUZZ_CHECK(passphrase_length(view->keys.buffers.passphrase) == 0);
      if (refusal == ViewRefusal::none) {
        FUZZ_CHECK(view->unlocked);
        read_all(*view, m, buffer, most_sectors);
        break;
      }
      if (refusal == ViewRefusal::key_missing || refusal == ViewRefusal::wrong_passphrase)
        refusal = ViewRefusal::none;
    }
  } else if (refusal == ViewRefusal::in_progress) {
    message.fill('\x7f');
    refusal = view_unlock_unfinished(*view, m, message);
    check_message(message, refusal);
    FUZZ_CHECK(refusal == ViewRefusal::in_progress);
  } else if (refusal == ViewRefusal::none) {
    give_passphrase(*view, passphrases[0]);
    message.fill('\x7f');
    refusal = view_unlock(*view, message);
    check_message(message, refusal);
    FUZZ_CHECK(passphrase_length(view->keys.buffers.passphrase) == 0);
    if (refusal == ViewRefusal::none) read_all(*view, m, buffer, 2 * chunk);
  }
  view_destroy(view);
  return 0;
}
