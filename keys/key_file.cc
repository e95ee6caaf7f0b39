/*
 * Reads passphrases from a file or standard input into zero-terminated slots of locked memory.
 * Input arrives in chunks and is gathered byte by byte into a line buffer; at each line end
 * check_key_line judges the line and add_line stores it. The first bad line or failed read ends
 * the work with an error text. Lines are appended to the caller's KeyLines, so those stored before
 * an error remain there.
 */
#include "keys/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/wipe.h"

namespace {

constexpr size_t longest = key_slot_size - 1;  // 255 characters
// A line is kept up to one byte past the longest passphrase and its CR:
// enough to tell that it is too long.
constexpr size_t kept_line = longest + 2;
constexpr size_t chunk_size = 4096;

// The passphrase must have passed check_key_line, so that it and its zero fit one slot. Space
// starts at 16 slots and doubles when full; if the allocation fails, lines is unchanged.
bool add_line(KeyLines& lines, std::span<const uint8_t> passphrase) {
  if ((lines.count + 1) * key_slot_size > lines.slots.size) {
    SecretBuffer larger(lines.slots.size ? lines.slots.size * 2 : key_slot_size * 16);
    if (larger.data == nullptr) return false;
    if (lines.slots.size) std::memcpy(larger.data, lines.slots.data, lines.slots.size);
    lines.slots = std::move(larger);  // the old slots are wiped
  }
  uint8_t* slot = lines.slots.data + lines.count * key_slot_size;
  std::memcpy(slot, passphrase.data(), passphrase.size());
  slot[passphrase.size()] = 0;
  ++lines.count;
  return true;
}

}  // namespace

KeyLineProblem check_key_line(std::span<const uint8_t> line, size_t& length) {
  length = line.size();
  // One CR goes at most: "a\r\r" keeps its first CR as part of the passphrase.
  if (length > 0 && line[length - 1] == '\r') --length;
  if (length == 0) return KeyLineProblem::empty;
  if (length > longest) return KeyLineProblem::too_long;
  // Slots are zero-terminated, so a passphrase with a NUL would be read back cut short.
  if (std::memchr(line.data(), 0, length) != nullptr) return KeyLineProblem::nul_byte;
  return KeyLineProblem::none;
}

const char* key_line_problem_text(KeyLineProblem problem) {
  switch (problem) {
    case KeyLineProblem::none: return "";
    case KeyLineProblem::empty: return "the passphrase is empty";
    case KeyLineProblem::nul_byte: return "the passphrase holds a NUL byte";
    case KeyLineProblem::too_long: return "the passphrase is longer than 255 characters";
  }
  return "";
}

// index must be below lines.count. The span points into the slots and dangles once add_line
// replaces them with a larger buffer.
std::span<const uint8_t> key_line(const KeyLines& lines, size_t index) {
  const uint8_t* slot = lines.slots.data + index * key_slot_size;
  size_t n = 0;
  while (n < longest && slot[n] != 0) ++n;
  return {slot, n};
}

bool read_key_file(const char* path, bool every_line, KeyLines& lines, std::string& error) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  const int fd = standard_input ? 0 : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  SecretBuffer chunk(chunk_size), line(kept_line);
  bool ok = chunk.data != nullptr && line.data != nullptr;
  if (!ok) error = std::string(path) + ": out of memory";
  size_t kept = 0, number = 1;
  bool in_line = false, done = false;
  // Ends the line in `line`: checked, then kept.
  auto end_line = [&]() {
    size_t length = 0;
    KeyLineProblem problem = check_key_line({line.data, kept}, length);
    if (problem != KeyLineProblem::none) {
      error = std::string(path) + ": " +
              (every_line ? "line " + std::to_string(number) + ": " : std::string()) +
              key_line_problem_text(problem);
      return false;
    }
    if (!add_line(lines, {line.data, length})) {
      error = std::string(path) + ": out of memory";
      return false;
    }
    secure_wipe(line.data, kept_line);
    kept = 0;
    in_line = false;
    ++number;
    return true;
  };
  while (ok && !done) {
    ssize_t n = read(fd, chunk.data, chunk_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string(path) + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) {
      // The last line may lack its LF; an empty file is an empty passphrase.
      if (in_line || (lines.count == 0 && !every_line)) {
        ok = end_line();
      } else if (lines.count == 0) {
        error = std::string(path) + ": no passphrase in the list";
        ok = false;
      }
      break;
    }
    for (ssize_t i = 0; i < n && ok; ++i) {
      const uint8_t byte = chunk.data[i];
      if (byte == '\n') {
        ok = end_line();
        if (ok && !every_line) {
          done = true;
          break;
        }
        continue;
      }
      in_line = true;
      // Bytes beyond the buffer are dropped: a 300-byte line is kept as 257, still enough to be
      // refused as too long.
      if (kept < kept_line) line.data[kept++] = byte;
    }
  }
  if (!standard_input) close(fd);
  return ok;
}
