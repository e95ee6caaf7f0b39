/*
 * Keeps journals in one directory, which is opened and checked anew for each operation. Names are
 * then resolved against that open descriptor, so an operation acts in the directory that was
 * checked, even if its path comes to mean another one meanwhile. The directory and journal name
 * come from two strings shared by the whole program, to be set before the calls that depend on
 * them. Writes and syncs first ask the crash simulation, whose nonzero answer is handled like an
 * errno of the real call.
 */
#include "host/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_io.h"
#include "base/replace_file.h"
#include "host/crash_point.h"
#include "host/own_file.h"

namespace {

// Empty means the default directory. Both set_state_directory and set_journal_file write it, so
// the later call wins.
std::string directory_option;
std::string journal_option;

std::string default_directory() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is passed over, as if it were not set.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/drellic";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/drellic";
}

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The directory, once open, must be the user's alone, as the resident
// driver's memory must: journals in a folder that another user owns or may
// write could be replaced or read by that user. errno is EPERM then.
int checked(int fd, const std::string& path, std::string& error) {
  // Takes over fd: it comes back open when the directory is accepted and is closed otherwise.
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    const int stat_error = errno;
    error = failure("the state directory " + path + " cannot be examined", stat_error);
    close(fd);
    // Put back after close, because callers look at errno to tell a missing directory from other
    // failures.
    errno = stat_error;
    return -1;
  }
  if (!owned_and_writable_only_by_user(st, problem)) {
    error = "the state directory " + path + " " + problem + "; it is not used";
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Opens the directory, creating it and its missing parents (0700). The last
// component must be a real directory, not a link to one.
int open_directory(bool create, std::string& error) {
  std::string path = state_directory();
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Creation goes on just for a missing directory. One that exists but cannot be opened, such as a
  // link or a plain file, is reported and left as it is.
  if (fd >= 0 || !create || errno != ENOENT) {
    if (fd < 0) error = failure("the state directory " + path + " cannot be opened", errno);
    return fd < 0 ? fd : checked(fd, path, error);
  }
  // Creates each prefix in turn: for /a/b/c that is /a, /a/b, then the whole path, when find gives
  // npos and substr takes all. Starting at 1 skips the leading slash, which would give an empty
  // name. EEXIST is the normal answer for parents already there.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = failure("the state directory " + path + " cannot be created", errno);
      return -1;
    }
    if (slash == std::string::npos) break;
  }
  // Opened with the same flags as before, since EEXIST for the last component may have meant a
  // file or a link made in the meantime.
  fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = failure("the state directory " + path + " cannot be opened", errno);
  return fd < 0 ? fd : checked(fd, path, error);
}

// Opens the file `name` of the directory for reading.
StateRead open_to_read(const char* name, int& fd, std::string& error) {
  std::string why;
  // The message goes to a local string, so that a directory not yet created reads as a missing
  // journal and leaves the caller's error alone.
  int dir = open_directory(false, why);
  if (dir < 0) {
    if (errno == ENOENT) return StateRead::missing;
    error = why;
    return StateRead::failed;
  }
  fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int open_error = errno;
  close(dir);
  if (fd >= 0) return StateRead::ok;
  if (open_error == ENOENT) return StateRead::missing;
  error = failure(std::string("the journal ") + name + " cannot be opened", open_error);
  return StateRead::failed;
}

// Reads up to bytes.size() bytes of the file `name` from `offset`; with
// `whole`, a file longer than that fails.
StateRead read_from(const char* name, uint64_t offset, std::span<uint8_t> bytes, size_t& length,
                    bool whole, std::string& error) {
  length = 0;
  int fd = -1;
  StateRead result = open_to_read(name, fd, error);
  if (result != StateRead::ok) return result;
  int read_error = 0;
  length = read_up_to(fd, bytes.data(), bytes.size(), offset, read_error);
  // One byte more tells a file that just fills the buffer from a longer one: with room for 16
  // bytes, a 16-byte file yields nothing here and passes, a 17-byte file yields one byte and
  // fails.
  uint8_t extra = 0;
  if (whole && read_error == 0 && length == bytes.size() &&
      read_up_to(fd, &extra, 1, offset + length, read_error) != 0) {
    error = std::string("the journal ") + name + " is too long";
    result = StateRead::failed;
  }
  if (read_error != 0) {
    error = failure(std::string("the journal ") + name + " cannot be read", read_error);
    result = StateRead::failed;
  }
  close(fd);
  return result;
}

}  // namespace

void set_state_directory(const std::string& path) { directory_option = path; }

void set_journal_file(const std::string& path) {
  // "/var/j" gives the folder "/var" and the name "j"; "/j" gives "/", and a bare "j" gives ".".
  // An empty path clears the name and leaves the directory option unchanged.
  size_t slash = path.rfind('/');
  journal_option = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.empty()) return;
  directory_option = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const std::string& journal_file_option() { return journal_option; }

std::string state_directory() {
  return directory_option.empty() ? default_directory() : directory_option;
}

StateRead state_read(const char* name, std::span<uint8_t> bytes, size_t& length,
                     std::string& error) {
  return read_from(name, 0, bytes, length, true, error);
}

namespace {

// A sync of a file (its data only, or all) or of the folder, after the
// crash simulation had its say: false with `error` set when it failed.
bool synced(int fd, bool data_only, int& error) {
  // A simulated failure takes the place of the sync, which is then not made.
  if (int simulated = journal_crash_before_sync()) {
    error = simulated;
    return false;
  }
  if ((data_only ? fdatasync(fd) : fsync(fd)) == 0) return true;
  error = errno;
  return false;
}

bool synced_folder(int dir, int& error) { return synced(dir, false, error); }

}  // namespace

bool state_write(const char* name, std::span<const uint8_t> bytes, std::string& error) {
  int dir = open_directory(true, error);
  if (dir < 0) return false;
  // The temporary file lies in the same directory as its target, so the rename stays within one
  // file system.
  const std::string temporary = std::string(name) + ".new";
  FileReplacement replacement;
  int failed = replacement_begin(dir, temporary.c_str(), nullptr, 0600, replacement);
  if (failed == 0) failed = journal_crash_before_write(replacement.fd, bytes.data(), bytes.size(), 0);
  // A write may fall short with no errno; EIO then keeps the incomplete file from being committed
  // over the old one.
  if (failed == 0 && !write_fully(replacement.fd, bytes.data(), bytes.size(), 0, failed) &&
      failed == 0)
    failed = EIO;
  if (failed == 0) failed = replacement_commit(replacement, name, false, journal_crash_before_sync);
  if (failed != 0) {
    replacement_abandon(replacement);
    error = failure("the journal could not be written to " + state_directory(), failed);
  }
  close(dir);
  return failed == 0;
}

bool state_rename(const char* name, const char* to, std::string& error) {
  int dir = open_directory(false, error);
  if (dir < 0) return false;
  int failed = 0;
  // The kernel checks for `to` and renames in one step, so no file created in between can be
  // overwritten.
  bool ok = renameat2(dir, name, dir, to, RENAME_NOREPLACE) == 0;
  if (!ok) failed = errno;
  // The new name lasts through a crash once the folder is synced. If that sync fails, the answer
  // is false although the rename has taken place.
  if (ok && !synced_folder(dir, failed)) ok = false;
  if (!ok) error = failure(std::string("the journal ") + name + " could not be renamed", failed);
  close(dir);
  return ok;
}

bool state_remove(const char* name, std::string& error) {
  int dir = open_directory(false, error);
  // Without a directory there is no file to remove, which counts as success.
  if (dir < 0) return errno == ENOENT;
  int failed = 0;
  bool ok = unlinkat(dir, name, 0) == 0 || errno == ENOENT;
  if (!ok) failed = errno;
  // The folder is synced even when the file was already gone, which covers an earlier removal
  // whose sync failed.
  if (ok && !synced_folder(dir, failed)) ok = false;
  if (!ok) error = failure(std::string("the journal ") + name + " could not be removed", failed);
  close(dir);
  return ok;
}

StateRead state_read_at(const char* name, uint64_t offset, std::span<uint8_t> bytes,
                        size_t& length, std::string& error) {
  return read_from(name, offset, bytes, length, false, error);
}

bool state_open_for_update(const char* name, StateFile& file, std::string& error) {
  // Lets a record be reused: a file it still holds is closed first, and after a failure its fd is
  // -1.
  state_close(file);
  int dir = open_directory(false, error);
  if (dir < 0) return false;
  // With neither O_CREAT nor O_TRUNC, the file must exist and keeps its bytes outside the updates.
  // Its descriptor stays valid after the directory's is closed.
  file.fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  int open_error = errno;
  close(dir);
  if (file.fd < 0) {
    error = failure("the journal could not be written to " + state_directory(), open_error);
    return false;
  }
  return true;
}

bool state_update(StateFile& file, uint64_t offset, std::span<const uint8_t> bytes,
                  std::string& error) {
  int write_error = journal_crash_before_write(file.fd, bytes.data(), bytes.size(), offset);
  bool ok = write_error == 0 && write_fully(file.fd, bytes.data(), bytes.size(), offset, write_error);
  // True means that the bytes were written and synced, so a caller may order its updates by
  // waiting for each answer.
  if (ok && !synced(file.fd, true, write_error)) ok = false;
  if (!ok) error = failure("the journal could not be written to " + state_directory(), write_error);
  return ok;
}

void state_close(StateFile& file) {
  if (file.fd >= 0) close(file.fd);
  // Marks the record empty, so a second close does nothing and cannot hit a descriptor number
  // reused elsewhere.
  file.fd = -1;
}
