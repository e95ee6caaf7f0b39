// The program's state directory on the host: where a pass keeps the journal
// that lets it survive a stop. `--state DIR` names it; by default it is
// $XDG_STATE_HOME/drellic, else ~/.local/state/drellic.
//
// The directory is created mode 0700 (with any missing parents), its files
// are created mode 0600, and nothing is opened through a symbolic link. A
// directory that is not the user's alone (another user's, or one that
// others may write) is refused, read or written, with one line naming why. A
// file is replaced atomically: written to a temporary name, synced, renamed
// over the old one, and the directory synced, so that a crash leaves either
// the old file or the new one, never a torn one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Sets the directory (machine option); empty: the default.
void set_state_directory(const std::string& path);
// The directory in use, as it is named to the user.
std::string state_directory();
// Names one journal's file (machine option): its folder becomes the
// directory in use, and journal_file_option() its name. Empty: none.
void set_journal_file(const std::string& path);
const std::string& journal_file_option();

enum class StateRead : uint8_t { ok, missing, failed };

// Reads the whole file `name` of the directory into `bytes` (at most
// bytes.size() bytes; a longer file is `failed`), its length in `length`.
StateRead state_read(const char* name, std::span<uint8_t> bytes, size_t& length,
                     std::string& error);
// Replaces (or creates) the file `name` with `bytes`, atomically and
// durably. The directory is created when missing.
bool state_write(const char* name, std::span<const uint8_t> bytes, std::string& error);
// Renames the file `name` to `to` durably; fails when `to` exists.
bool state_rename(const char* name, const char* to, std::string& error);
// Removes the file `name` durably; a missing file is no error.
bool state_remove(const char* name, std::string& error);

// Reads up to bytes.size() bytes of the file `name` from `offset` (fewer at
// its end; `length` tells how many).
StateRead state_read_at(const char* name, uint64_t offset, std::span<uint8_t> bytes,
                        size_t& length, std::string& error);

// A file of the directory kept open to be updated in place: each update is
// one write at an offset and one sync of the data, with no rename (the
// caller's layout must survive a torn update).
struct StateFile {
  int fd = -1;
};
// Opens the existing file `name` (written by state_write) for updates.
bool state_open_for_update(const char* name, StateFile& file, std::string& error);
bool state_update(StateFile& file, uint64_t offset, std::span<const uint8_t> bytes,
                  std::string& error);
void state_close(StateFile& file);
