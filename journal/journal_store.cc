#include "journal/journal_store.h"

#include <algorithm>
#include <array>

#include "base/byte_order.h"

namespace {

// One slot's room, reused for every update and every load.
std::array<uint8_t, journal_slot_size> slot_buffer;

// The file this run updates in place once its first update has made it,
// and how many bytes of each slot its updates have written.
StateFile open_file;
std::string open_name;
int newest_slot = 0;
std::array<size_t, 2> slot_extent{};

constexpr std::array<uint8_t, 8> unslotted_magic = {'D', 'R', 'L', 'J', 'R', 'N', 'L', '1'};

// The sequence number each block of a slot carries, or 0 where the file
// ends (a slot's part never written reads so).
uint64_t block_sequence(const uint8_t* block, size_t got) {
  return got == journal_block_size ? load_le64(block) : 0;
}

// What the first block of `slot` of the file announces; false when it
// announces no journal (a hole, the end of the file, or damage).
bool slot_head(const std::string& name, int slot, uint64_t& sequence, size_t& length,
               StateRead& read, std::string& error) {
  std::array<uint8_t, journal_block_size> block{};
  size_t got = 0;
  sequence = 0;
  read = state_read_at(name.c_str(), uint64_t{journal_slot_size} * slot, block, got, error);
  if (read != StateRead::ok) return false;
  sequence = block_sequence(block.data(), got);
  return got == block.size() && journal_slot_head(block, sequence, length);
}

// Reads `length` bytes of the slot's journal into the buffer, or all its
// blocks as they stand (up to the end of the file) when it is not whole.
StateRead read_slot(const std::string& name, int slot, size_t length, size_t& got,
                    std::string& error) {
  size_t want = journal_slot_bytes(length);
  return state_read_at(name.c_str(), uint64_t{journal_slot_size} * slot,
                       std::span<uint8_t>(slot_buffer.data(), want), got, error);
}

// True when the slot holds nothing but blocks of the update after `newest`
// and of the one before it, and blocks never written: an update of it
// torn by a crash. Each update of a slot covers every block the slot had
// (journal_save pads it), so no block of an older update is left in it.
bool torn_so(const std::string& name, int slot, uint64_t newest, StateRead& read,
             std::string& error) {
  size_t got = 0;
  read = state_read_at(name.c_str(), uint64_t{journal_slot_size} * slot, slot_buffer, got, error);
  if (read != StateRead::ok) return false;
  for (size_t at = 0; at + journal_block_size <= got; at += journal_block_size) {
    const uint8_t* block = slot_buffer.data() + at;
    uint64_t sequence = load_le64(block);
    bool never_written = std::all_of(block, block + journal_block_size, [](uint8_t b) { return b == 0; });
    // No update has the number 0: after the first, the slot held nothing.
    bool before = newest > 1 && sequence == newest - 1;
    if (sequence != newest + 1 && !before && !never_written) return false;
  }
  return true;
}

}  // namespace

bool journal_save(JournalRecord& record, const JournalKeys& keys, const std::string& name,
                  std::string& error) {
  return journal_save(record, journal_own_content(record), keys, name, error);
}

bool journal_save(JournalRecord& record, const JournalContent& content, const JournalKeys& keys,
                  const std::string& name, std::string& error) {
  ++record.sequence;
  std::span<uint8_t> journal(slot_buffer.data() + journal_slot_journal, journal_max_bytes);
  size_t length = journal_encode(record, content, keys, journal);
  if (length == 0) {
    error = "the journal cannot hold this zone";
    return false;
  }
  size_t bytes = journal_spread(slot_buffer, length, record.sequence);
  // A new journal (sequence 1) replaces whatever file has its name.
  if (open_file.fd >= 0 && open_name == name && record.sequence > 1) {
    int next = 1 - newest_slot;
    // Every block the slot had is rewritten, so that a torn update leaves
    // blocks of this update and of the one before it alone.
    for (; bytes < slot_extent[next]; bytes += journal_block_size) {
      uint8_t* block = slot_buffer.data() + bytes;
      std::fill(block, block + journal_block_size, uint8_t{0});
      store_le64(block, record.sequence);
    }
    if (!state_update(open_file, uint64_t{journal_slot_size} * next,
                      std::span<const uint8_t>(slot_buffer.data(), bytes), error))
      return false;
    slot_extent[next] = bytes;
    newest_slot = next;
    return true;
  }
  std::span<const uint8_t> slot(slot_buffer.data(), bytes);
  // A run's first update, or a new journal's: the whole file anew, then
  // kept open.
  state_close(open_file);
  if (!state_write(name.c_str(), slot, error)) return false;
  newest_slot = 0;
  slot_extent = {bytes, 0};
  open_name = name;
  return state_open_for_update(name.c_str(), open_file, error);
}

JournalLoad journal_load(const std::string& name, JournalRecord& record,
                         std::span<const uint8_t>& bytes, std::string& error) {
  // The next update after a load replaces the file.
  state_close(open_file);
  open_name.clear();
  auto refuse = [&](const char* why) {
    error = why;
    return JournalLoad::damaged;
  };
  auto result = [](StateRead read) {
    return read == StateRead::missing ? JournalLoad::missing : JournalLoad::failed;
  };
  std::array<uint8_t, unslotted_magic.size()> magic{};
  size_t length = 0;
  StateRead read = state_read_at(name.c_str(), 0, magic, length, error);
  if (read != StateRead::ok) return result(read);
  if (length == magic.size() && std::equal(magic.begin(), magic.end() - 1, unslotted_magic.begin())) {
    // One journal, as an earlier version wrote it.
    read = state_read(name.c_str(), std::span<uint8_t>(slot_buffer.data(), journal_max_bytes),
                      length, error);
    if (read != StateRead::ok) return result(read);
    bytes = std::span<const uint8_t>(slot_buffer.data(), length);
    return journal_decode(bytes, record) ? JournalLoad::ok : refuse("it is no journal of this program");
  }
  // The newest whole slot, where the other is whole and one update older,
  // or was torn while the update after the newest was written.
  std::array<uint64_t, 2> sequence{};
  std::array<size_t, 2> journal_length{};
  std::array<bool, 2> whole{};
  for (int slot = 0; slot < 2; ++slot) {
    whole[slot] = slot_head(name, slot, sequence[slot], journal_length[slot], read, error);
    if (read == StateRead::failed) return JournalLoad::failed;
    if (!whole[slot]) continue;
    size_t got = 0;
    read = read_slot(name, slot, journal_length[slot], got, error);
    if (read == StateRead::failed) return JournalLoad::failed;
    whole[slot] = got == journal_slot_bytes(journal_length[slot]) &&
                  journal_gather(std::span<uint8_t>(slot_buffer.data(), got), sequence[slot],
                                 journal_length[slot]);
  }
  if (!whole[0] && !whole[1]) return refuse("neither of its two copies is whole");
  int newest = whole[1] && (!whole[0] || sequence[1] > sequence[0]) ? 1 : 0;
  int other = 1 - newest;
  if (whole[other] ? sequence[other] + 1 != sequence[newest]
                   : !torn_so(name, other, sequence[newest], read, error)) {
    if (read == StateRead::failed) return JournalLoad::failed;
    return refuse(whole[other] ? "its two copies are not of two updates in a row"
                               : "one of its two copies is damaged");
  }
  size_t got = 0;
  read = read_slot(name, newest, journal_length[newest], got, error);
  if (read == StateRead::failed) return JournalLoad::failed;
  if (!journal_gather(std::span<uint8_t>(slot_buffer.data(), got), sequence[newest],
                      journal_length[newest]))
    return refuse("its newest copy changed while it was read");
  bytes = std::span<const uint8_t>(slot_buffer.data(), journal_length[newest]);
  if (!journal_decode(bytes, record) || record.sequence != sequence[newest])
    return refuse("its newest copy does not decode");
  error.clear();
  return JournalLoad::ok;
}

bool journal_remove(const std::string& name, std::string& error) {
  if (open_name == name) {
    state_close(open_file);
    open_name.clear();
  }
  return state_remove(name.c_str(), error);
}

bool journal_set_aside(const std::string& name, const std::string& aside, std::string& error) {
  if (open_name == name) {
    state_close(open_file);
    open_name.clear();
  }
  return state_rename(name.c_str(), aside.c_str(), error);
}
