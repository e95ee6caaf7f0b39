// The two-slot journal file, made by the store itself and then torn or
// damaged. The input gives the number of updates (1 to 6) and the shape of
// each (the zone's length, the sectors left), then what happens to the
// file: nothing, a tear of the last update (each block of the slot it
// wrote either as the update wrote it or as the slot held it before, as a
// crash during that write leaves it), or bytes overwritten anywhere in the
// two slots. The load then gives the last update, or after a tear that
// left one of its journal's blocks the one before it; after damage it gives an update byte for byte as saved, one
// that fails its authentication, or a refusal, and it falls back to the
// update before only where the newest slot looks torn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "fuzz_support.h"
#include "journal/journal_store.h"

namespace {

constexpr const char* file_name = "journal-fuzz";
constexpr int most_updates = 6;
constexpr size_t kept_blocks = 16;  // of each slot: more than any update here writes
constexpr size_t kept_bytes = kept_blocks * journal_block_size;

using Bytes = std::vector<uint8_t>;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  bool empty() const { return at >= size; }
};

// The first kept_bytes of each slot as the file holds them (zero past its
// end), and its size.
struct FileState {
  std::array<Bytes, 2> slot{Bytes(kept_bytes), Bytes(kept_bytes)};
  uint64_t size = 0;
};

std::string file_path() { return scratch_folder() + "/" + file_name; }

uint64_t slot_offset(int slot) { return uint64_t{journal_slot_size} * static_cast<unsigned>(slot); }

FileState read_state() {
  FileState state;
  int fd = open(file_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return state;
  struct stat st {};
  if (fstat(fd, &st) != 0) std::abort();
  state.size = static_cast<uint64_t>(st.st_size);
  for (int s = 0; s < 2; ++s)
    if (pread(fd, state.slot[s].data(), kept_bytes, static_cast<off_t>(slot_offset(s))) < 0)
      std::abort();
  close(fd);
  return state;
}

void write_at(uint64_t offset, const uint8_t* bytes, size_t count) {
  int fd = open(file_path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, bytes, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
    std::abort();
  close(fd);
}

void cut_at(uint64_t size) {
  if (truncate(file_path().c_str(), static_cast<off_t>(size)) != 0) std::abort();
}

bool all_zero(const uint8_t* block) {
  return std::all_of(block, block + journal_block_size, [](uint8_t b) { return b == 0; });
}

void fill_pattern(std::span<uint8_t> bytes, unsigned seed) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 131 + i * 7 + 1);
}

const JournalKeys& fixed_keys() {
  static const JournalKeys keys = [] {
    Key key{};
    key.fill(0x5A);
    IdeaKey schedule;
    idea_expand_key(key, schedule);
    JournalKeys k;
    derive_journal_keys(nullptr, &schedule, k);
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    set_state_directory(scratch_folder());
    return true;
  }();
  (void)ready;
  static auto record = std::make_unique<JournalRecord>();
  static auto loaded = std::make_unique<JournalRecord>();
  static Bytes encoding(journal_max_bytes);
  const JournalKeys& keys = fixed_keys();
  Input in{data, size};

  // An encryption of a 1.44 MB floppy.
  JournalRecord& r = *record;
  r.version = 3;
  r.sequence = 0;
  r.operation = JournalOperation::encryption;
  r.new_check = {0x11, 0x22, 0x33, 0x44};
  r.geometry = {79, 2, 18, 512, {0xDE, 0xAD, 0xBE, 0xEF}};
  r.pass_id = {1, 2, 3, 4, 5, 6, 7, 8};
  r.final_oem = {'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
  r.total_tracks = 160;

  const int updates = 1 + in.next() % most_updates;
  // Each update's bytes, by sequence number, and how many bytes of its
  // slot its write covered.
  std::array<Bytes, most_updates + 1> encoded;
  std::array<size_t, most_updates + 1> written{};
  FileState before;
  std::string error;
  for (int i = 0; i < updates; ++i) {
    const uint8_t shape = in.next();
    r.position = static_cast<uint32_t>(i);
    r.tracks_done = r.position;
    r.zone_end = r.position + 1 + (shape & 7);
    r.left_count = shape >> 3 & 3;
    const size_t spt = r.geometry.sectors_per_track;
    for (size_t s = 0; s < (r.zone_end - r.position) * spt; ++s)
      fill_pattern(r.digests[s], static_cast<unsigned>(i * 1000 + s));
    for (size_t s = 0; s < spt; ++s) fill_pattern(r.before[s], static_cast<unsigned>(i * 77 + s));
    for (uint32_t l = 0; l < r.left_count; ++l) {
      r.left[l].track = r.position + l;
      r.left[l].sector = static_cast<uint8_t>(1 + l);
      r.left[l].why = static_cast<LeftWhy>(1 + (shape >> 5) % 5);
      fill_pattern(r.left[l].digest, i + l);
    }
    before = read_state();
    FUZZ_CHECK(journal_save(r, keys, file_name, error));
    const auto sequence = static_cast<size_t>(r.sequence);
    FUZZ_CHECK(sequence == static_cast<size_t>(i) + 1);
    const size_t length = journal_encode(r, keys, encoding);
    FUZZ_CHECK(length > 0);
    encoded[sequence].assign(encoding.begin(), encoding.begin() + static_cast<long>(length));
    // Every block the slot had is rewritten (from a run's first update on).
    const size_t own = journal_slot_bytes(encoded[sequence].size());
    written[sequence] = sequence > 2 ? std::max(own, written[sequence - 2]) : own;
    FUZZ_CHECK(written[sequence] <= kept_bytes);
  }
  const auto newest = static_cast<size_t>(updates);
  const int newest_slot = static_cast<int>((newest - 1) % 2);
  const FileState saved = read_state();
  const Bytes& was = before.slot[newest_slot];  // the newest's slot before its update
  const Bytes& is = saved.slot[newest_slot];

  enum Change : uint8_t { nothing, tear, damage };
  Change change = static_cast<Change>(in.next() % 3);
  // The first update replaces the file atomically: nothing tears it.
  if (change == tear && newest == 1) change = nothing;
  size_t expected = newest;
  if (change == tear) {
    const uint8_t flags = in.next();
    std::array<uint8_t, kept_blocks / 8> mask{};
    for (uint8_t& m : mask) m = in.next();
    const size_t blocks = written[newest] / journal_block_size;
    size_t last_new = 0;  // one past the last block the update reached
    for (size_t b = 0; b < blocks; ++b) {
      if (mask[b / 8] >> (b % 8) & 1) {
        write_at(slot_offset(newest_slot) + b * journal_block_size, was.data() + b * journal_block_size,
                 journal_block_size);
        // The blocks past the journal's own only pad the slot: without
        // them the update is whole.
        if (b < journal_slot_bytes(encoded[newest].size()) / journal_block_size)
          expected = newest - 1;
      } else {
        last_new = b + 1;
      }
    }
    // The file grows only as far as the write reached: slot 1 past the old
    // end of the file may be missing.
    if (newest_slot == 1 && flags & 1) {
      uint64_t end = std::max(before.size, slot_offset(1) + last_new * journal_block_size);
      if (end < saved.size) cut_at(end);
    }
  } else if (change == damage) {
    for (int n = 0; n < 32 && !in.empty(); ++n) {
      const uint8_t where = in.next();
      const size_t at = (size_t{in.next()} | size_t{in.next()} << 8) % kept_bytes;
      const uint8_t value = in.next();
      const uint64_t offset = slot_offset(where & 1) + at;
      if (offset < saved.size) write_at(offset, &value, 1);
    }
  }

  std::span<const uint8_t> bytes;
  const JournalLoad load = journal_load(file_name, *loaded, bytes, error);
  if (change != damage) {
    FUZZ_CHECK(load == JournalLoad::ok);
    FUZZ_CHECK(std::ranges::equal(bytes, encoded[expected]));
    FUZZ_CHECK(loaded->position == expected - 1);
    FUZZ_CHECK(journal_authentic(bytes, keys));
    return 0;
  }
  FUZZ_CHECK(load == JournalLoad::ok || load == JournalLoad::damaged);
  if (load != JournalLoad::ok) return 0;
  size_t which = 0;
  for (size_t k = 1; k <= newest; ++k)
    if (std::ranges::equal(bytes, encoded[k])) which = k;
  if (which == 0) {
    // Altered where the loader cannot see it: its authentication fails.
    FUZZ_CHECK(!journal_authentic(bytes, keys));
    return 0;
  }
  FUZZ_CHECK(which == newest || which + 1 == newest);
  if (which == newest) return 0;
  // The update before the newest: only where the newest's slot was made
  // to look torn. Each block that differs from what the update wrote is
  // what the slot held before, or never written, or else carries the
  // sequence number of the newest update or of the one before it in that
  // slot: without the keys such a block cannot be told from one of theirs
  // (its payload might be another update's), so a tear cannot be told
  // from damage that forges one. No update has the number 0.
  const FileState damaged = read_state();
  bool differs = false;
  for (size_t at = 0; at < kept_bytes; at += journal_block_size) {
    const uint8_t* now = damaged.slot[newest_slot].data() + at;
    if (std::equal(now, now + journal_block_size, is.data() + at)) continue;
    differs = true;
    const uint64_t sequence = load_le64(now);
    FUZZ_CHECK(std::equal(now, now + journal_block_size, was.data() + at) || all_zero(now) ||
               sequence == newest || (newest > 2 && sequence == newest - 2));
  }
  FUZZ_CHECK(differs);
  return 0;
}
