#include "journal/journal_store.h"

#include <algorithm>
#include <array>

namespace {

// One slot's room, reused for every update and every load.
std::array<uint8_t, journal_slot_size> slot_buffer;

// The file this run updates in place once its first update has made it.
StateFile open_file;
std::string open_name;
int newest_slot = 0;

constexpr std::array<uint8_t, 8> unslotted_magic = {'D', 'R', 'L', 'J', 'R', 'N', 'L', '1'};

// What the first block of `slot` of the file announces.
bool slot_head(const std::string& name, int slot, uint64_t& sequence, size_t& length,
               StateRead& read, std::string& error) {
  std::array<uint8_t, journal_block_size> block{};
  size_t got = 0;
  read = state_read_at(name.c_str(), uint64_t{journal_slot_size} * slot, block, got, error);
  return read == StateRead::ok && got == block.size() && journal_slot_head(block, sequence, length);
}

// Reads the journal of `slot` into the buffer when the slot is whole.
bool read_slot(const std::string& name, int slot, uint64_t sequence, size_t length,
               std::span<const uint8_t>& bytes, std::string& error) {
  size_t want = journal_slot_bytes(length), got = 0;
  std::span<uint8_t> room(slot_buffer.data(), want);
  if (state_read_at(name.c_str(), uint64_t{journal_slot_size} * slot, room, got, error) !=
          StateRead::ok ||
      got != want || !journal_gather(room, sequence, length))
    return false;
  bytes = std::span<const uint8_t>(slot_buffer.data(), length);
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
  std::span<const uint8_t> slot(slot_buffer.data(),
                                journal_spread(slot_buffer, length, record.sequence));
  // A new journal (sequence 1) replaces whatever file has its name.
  if (open_file.fd >= 0 && open_name == name && record.sequence > 1) {
    int next = 1 - newest_slot;
    if (!state_update(open_file, uint64_t{journal_slot_size} * next, slot, error)) return false;
    newest_slot = next;
    return true;
  }
  // A run's first update, or a new journal's: the whole file anew, then
  // kept open.
  state_close(open_file);
  if (!state_write(name.c_str(), slot, error)) return false;
  newest_slot = 0;
  open_name = name;
  return state_open_for_update(name.c_str(), open_file, error);
}

StateRead journal_load(const std::string& name, JournalRecord& record, bool& decoded,
                       std::span<const uint8_t>& bytes, std::string& error) {
  decoded = false;
  // The next update after a load replaces the file.
  state_close(open_file);
  open_name.clear();
  std::array<uint8_t, unslotted_magic.size()> magic{};
  size_t length = 0;
  StateRead read = state_read_at(name.c_str(), 0, magic, length, error);
  if (read != StateRead::ok) return read;
  if (length == magic.size() && magic == unslotted_magic) {
    // One journal, as an earlier version wrote it.
    read = state_read(name.c_str(), std::span<uint8_t>(slot_buffer.data(), journal_max_bytes),
                      length, error);
    if (read != StateRead::ok) return read;
    bytes = std::span<const uint8_t>(slot_buffer.data(), length);
    decoded = journal_decode(bytes, record);
    return read;
  }
  // The newest whole slot, else the other.
  std::array<uint64_t, 2> sequence{};
  std::array<size_t, 2> journal_length{};
  std::array<bool, 2> present{};
  for (int slot = 0; slot < 2; ++slot) {
    present[slot] = slot_head(name, slot, sequence[slot], journal_length[slot], read, error);
    if (read == StateRead::failed) return read;
  }
  int first = present[1] && (!present[0] || sequence[1] > sequence[0]) ? 1 : 0;
  for (int slot : {first, 1 - first}) {
    if (present[slot] && read_slot(name, slot, sequence[slot], journal_length[slot], bytes, error)) {
      decoded = journal_decode(bytes, record);
      break;
    }
  }
  error.clear();
  return StateRead::ok;
}

bool journal_remove(const std::string& name, std::string& error) {
  if (open_name == name) {
    state_close(open_file);
    open_name.clear();
  }
  return state_remove(name.c_str(), error);
}
