// The journal file, which the program parses before it can authenticate it
// (the keys are asked for later). The input is a journal file. A decoded
// journal of the current form encodes back to the same bytes but for its
// authentication, and
// authenticating any input under some keys is safe.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "journal/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto record = std::make_unique<JournalRecord>();
  static std::vector<uint8_t> encoded(journal_max_bytes);
  std::span<const uint8_t> bytes(data, size);
  JournalKeys keys;
  keys.mac.fill(0x11);
  keys.digest.fill(0x22);
  (void)journal_authentic(bytes, keys);
  if (!journal_decode(bytes, *record)) return 0;
  FUZZ_CHECK(record->position <= record->zone_end && record->zone_end <= record->total_tracks);
  FUZZ_CHECK(record->left_count <= max_left_sectors);
  if (record->version < 2) return 0;  // the earlier form is read, never written
  keys.digest_kind = journal_digest_kind(*record);
  size_t length = journal_encode(*record, keys, encoded);
  // Whatever decodes is in the form this program writes: it encodes to the
  // same bytes but for the authentication.
  FUZZ_CHECK(length == size);
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end() - 32, encoded.begin()));
  FUZZ_CHECK(journal_authentic(std::span<const uint8_t>(encoded.data(), length), keys));
  return 0;
}
