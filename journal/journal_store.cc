#include "journal/journal_store.h"

#include <array>

namespace {

std::array<uint8_t, journal_max_bytes> file_buffer;

}  // namespace

bool journal_save(JournalRecord& record, const JournalKeys& keys, const std::string& name,
                  std::string& error) {
  ++record.sequence;
  size_t length = journal_encode(record, keys, file_buffer);
  if (length == 0) {
    error = "the journal cannot hold this zone";
    return false;
  }
  return state_write(name.c_str(), std::span<const uint8_t>(file_buffer.data(), length), error);
}

StateRead journal_load(const std::string& name, JournalRecord& record, bool& decoded,
                       std::span<const uint8_t>& bytes, std::string& error) {
  size_t length = 0;
  StateRead read = state_read(name.c_str(), file_buffer, length, error);
  decoded = false;
  if (read != StateRead::ok) return read;
  bytes = std::span<const uint8_t>(file_buffer.data(), length);
  decoded = journal_decode(bytes, record);
  return read;
}

bool journal_remove(const std::string& name, std::string& error) {
  return state_remove(name.c_str(), error);
}
