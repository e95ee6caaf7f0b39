// nbdkit-drellic-filter: serves the decrypted view of an encrypted floppy or
// partition of the plugin's disk image.
//
//   nbdkit file IMAGE --filter=drellic passphrase=+FILE [letter=C] [v10=Y|X]
//
// The passphrase is read when nbdkit reads its configuration; the disk is
// opened (and the key derived) once, after nbdkit has forked (the first
// moment a filter may read from its plugin), through a context of the
// plugin shared by every connection. A refusal then ends nbdkit; in the
// foreground (-f, --run) its line goes to standard error, in the
// background to syslog, as nbdkit logs every error there. Requests then go to
// the view with the connection's own plugin context as its medium. The
// plugin's files are locked against drellic and QEMU (host/disk_lock.h).
#include <nbdkit-filter.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "base/number.h"
#include "base/secret_buffer.h"
#include "base/wipe.h"
#include "disk/partition.h"
#include "host/disk_lock.h"
#include "host/state_files.h"
#include "keys/key_file.h"
#include "keys/key_state.h"
#include "view/view.h"
#include "view/view_journal.h"

namespace {

View* view = nullptr;
ViewTarget target;
bool have_passphrase = false;
// The passphrase an unfinished passphrase change was changing to
// (new-passphrase=); read once the first one has opened its half.
SecretBuffer second_passphrase;
// Read-modify-write of a sector that a request covers only in part.
std::mutex partial_sectors;
// The plugin's files (its file= parameters), locked as one disk against
// drellic and QEMU: a reader's lock from the disk's opening on, made a
// writer's at the first connection of a writable export, since nbdkit
// tells a filter of -r only when a client opens.
std::vector<std::string> image_files;
std::vector<DiskLock> image_locks;
std::mutex image_locks_change;

bool lock_image_files(DiskUse use) {
  std::lock_guard<std::mutex> hold(image_locks_change);
  image_locks.resize(image_files.size());
  for (size_t i = 0; i < image_files.size(); ++i) {
    std::string message;
    const DiskLockResult result =
        image_locks[i].use == DiskUse::none
            ? lock_disk(image_files[i], image_files[i], use, image_locks[i], message)
            : change_disk_lock(image_locks[i], use, message);
    if (result != DiskLockResult::locked) {
      nbdkit_error("drellic: %s", message.c_str());
      return false;
    }
  }
  return true;
}

int next_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto* next = static_cast<nbdkit_next*>(context);
  int err = 0;
  if (next->pread(next, buffer, count * view_sector_size, first * view_sector_size, 0, &err) == -1)
    return err ? err : EIO;
  return 0;
}

int next_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  auto* next = static_cast<nbdkit_next*>(context);
  int err = 0;
  if (next->pwrite(next, buffer, count * view_sector_size, first * view_sector_size, 0, &err) ==
      -1)
    return err ? err : EIO;
  return 0;
}

// The plugin as the view's medium. nbdkit checks each request against the
// plugin's size, which it learns (and keeps) at the first get_size of the
// connection.
ViewMedium medium_of(nbdkit_next* next) {
  ViewMedium medium;
  medium.read = next_read;
  medium.write = next_write;
  medium.context = next;
  int64_t size = next->get_size(next);
  medium.sectors = size > 0 ? static_cast<uint64_t>(size) / view_sector_size : 0;
  return medium;
}

void drellic_unload() {
  image_locks.clear();
  view_destroy(view);
  view = nullptr;
}

// A passphrase parameter (passphrase= or new-passphrase=): +FILE is read by
// the rule every door keeps; the other forms (-, a file descriptor, the
// value itself) go through nbdkit and then the same rule.
bool read_passphrase(const char* key, const char* value, KeyLines& lines) {
  std::string error;
  if (value[0] == '+') {
    if (!read_key_file(value + 1, false, lines, error)) {
      nbdkit_error("drellic: %s=%s: %s", key, value, error.c_str() + std::strlen(value + 1) + 2);
      return false;
    }
    return true;
  }
  char* given = nullptr;
  if (nbdkit_read_password(value, &given) == -1) return false;
  const size_t given_length = std::strlen(given);
  const size_t line_length = std::strcspn(given, "\n");
  size_t length = 0;
  KeyLineProblem problem =
      check_key_line({reinterpret_cast<const uint8_t*>(given), line_length}, length);
  if (problem == KeyLineProblem::none) {
    SecretBuffer slot(key_slot_size);
    if (slot.data) {
      std::memcpy(slot.data, given, length);
      lines.slots = std::move(slot);
      lines.count = 1;
    }
  }
  secure_wipe(given, given_length);
  std::free(given);
  if (problem != KeyLineProblem::none) {
    nbdkit_error("drellic: %s", key_line_problem_text(problem));
    return false;
  }
  if (lines.count == 0) {
    nbdkit_error("drellic: no memory for the key");
    return false;
  }
  return true;
}

int drellic_config(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key,
                   const char* value) {
  if (!view) {
    nbdkit_error("drellic: no memory for the key");
    return -1;
  }
  if (std::strcmp(key, "passphrase") == 0 || std::strcmp(key, "new-passphrase") == 0) {
    const bool second = key[0] == 'n';
    KeyLines lines;
    if (!read_passphrase(key, value, lines)) return -1;
    const std::span<const uint8_t> passphrase = key_line(lines, 0);
    if (second) {
      second_passphrase = SecretBuffer(passphrase.size() + 1);
      if (!second_passphrase.data) {
        nbdkit_error("drellic: no memory for the key");
        return -1;
      }
      std::memcpy(second_passphrase.data, passphrase.data(), passphrase.size());
      second_passphrase.data[passphrase.size()] = 0;
      return 0;
    }
    auto& line = view->keys.buffers.passphrase;
    line.fill(0);
    std::memcpy(line.data(), passphrase.data(), passphrase.size());
    have_passphrase = true;
    return 0;
  }
  if (std::strcmp(key, "journal") == 0 || std::strcmp(key, "state") == 0) {
    // nbdkit may change its folder before the disk is opened.
    char* path = nbdkit_realpath(value);
    if (!path) return -1;
    if (key[0] == 'j') set_journal_file(path);
    else set_state_directory(path);
    std::free(path);
    return 0;
  }
  if (std::strcmp(key, "letter") == 0) {
    const char letter = parse_drive_letter(value);
    if (letter == 0) {
      nbdkit_error("drellic: letter=%s: give one drive letter, A or B for a floppy, C on for a "
                   "partition",
                   value);
      return -1;
    }
    target.letter = letter;
    return 0;
  }
  if (std::strcmp(key, "v10") == 0) {
    const CompatMode mode = parse_v10_option(value);
    if (mode == 0) {
      nbdkit_error("drellic: v10=%s: give Y (V1.0, then V1.1) or X (V1.0 only)", value);
      return -1;
    }
    view->keys.compat_mode = mode;
    return 0;
  }
  if (std::strcmp(key, "file") == 0) {
    // nbdkit may change its folder before the disk is opened.
    char* path = nbdkit_realpath(value);
    image_files.push_back(path ? path : value);
    std::free(path);
  }
  return next(nxdata, key, value);
}

int drellic_config_complete(nbdkit_next_config_complete* next, nbdkit_backend* nxdata) {
  if (!have_passphrase) {
    nbdkit_error("drellic: give the passphrase with passphrase=+FILE or passphrase=-");
    return -1;
  }
  return next(nxdata);
}

int drellic_thread_model() { return NBDKIT_THREAD_MODEL_PARALLEL; }

// nbdkit exits when after_fork fails, but leaves its sockets behind: a
// Unix socket's file stays (the next start finds its address in use), and
// under --run the parent process, which runs the command, still holds the
// listening socket, so the command's client would wait for ever on a
// connection no one accepts. Before nbdkit exits, each listening socket of
// the process refuses further connections (for every process that shares
// it), the connections already queued are closed, and a Unix socket's file
// is removed.
void close_listening_sockets() {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  const int own = dirfd(fds);
  while (const dirent* entry = readdir(fds)) {
    uint64_t fd = 0;
    if (!parse_number_text(entry->d_name, INT_MAX, fd) || static_cast<int>(fd) == own) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        !listening)
      continue;
    const int socket_fd = static_cast<int>(fd);
    shutdown(socket_fd, SHUT_RDWR);
    const int flags = fcntl(socket_fd, F_GETFL);
    if (flags >= 0) fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);
    for (int queued; (queued = accept(socket_fd, nullptr, nullptr)) >= 0;) close(queued);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    struct stat st {};
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && address.sun_path[0] != 0 &&
        length > offsetof(sockaddr_un, sun_path) && lstat(address.sun_path, &st) == 0 &&
        S_ISSOCK(st.st_mode))
      unlink(address.sun_path);
  }
  closedir(fds);
}

// Opens the disk once, before any client connects: a refusal ends nbdkit
// with its reason.
int drellic_after_fork(nbdkit_backend* backend) {
  if (!lock_image_files(DiskUse::read)) {
    secure_wipe(view->keys.buffers);
    close_listening_sockets();
    return -1;
  }
  nbdkit_next* next = nbdkit_next_context_open(backend, 1, "", 1);
  if (!next) {
    secure_wipe(view->keys.buffers);
    close_listening_sockets();
    return -1;
  }
  char message[240];
  ViewRefusal refusal = ViewRefusal::unreadable;
  if (next->prepare(next) != -1) {
    const ViewMedium medium = medium_of(next);
    refusal = view_probe(*view, medium, target, message);
    if (refusal == ViewRefusal::none) {
      refusal = view_unlock(*view, message);
    } else if (refusal == ViewRefusal::in_progress) {
      // An unfinished disk is served read only, with its pass's journal.
      std::string journal;
      refusal = view_find_journal(*view, journal, message);
      if (refusal == ViewRefusal::none) refusal = view_unlock_unfinished(*view, medium, message);
      if (refusal == ViewRefusal::key_missing && second_passphrase.data) {
        auto& line = view->keys.buffers.passphrase;
        std::memcpy(line.data(), second_passphrase.data, std::strlen(reinterpret_cast<char*>(second_passphrase.data)) + 1);
        refusal = view_unlock_unfinished(*view, medium, message);
      }
      if (refusal == ViewRefusal::key_missing)
        std::snprintf(message + std::strlen(message), sizeof message - std::strlen(message),
                      " (new-passphrase=)");
    }
    secure_wipe(view->keys.buffers);
    release_secret_buffer(second_passphrase);
    next->finalize(next);
  } else {
    std::snprintf(message, sizeof message, "the plugin cannot be opened");
  }
  nbdkit_next_context_close(next);
  if (refusal != ViewRefusal::none) {
    nbdkit_error("drellic: %s %c: %s", view->floppy ? "floppy" : "partition", target.letter,
                 message);
    close_listening_sockets();
    return -1;  // nbdkit exits with status 1
  }
  // nbdkit has no warning level: the dialogue's warning goes where its
  // errors go, so that it is seen, and nbdkit serves on.
  for (const char* line = view->warning.data(); *line;) {
    const size_t length = std::strcspn(line, "\n");
    nbdkit_error("drellic: %s %c: %.*s", view->floppy ? "floppy" : "partition", target.letter,
                 static_cast<int>(length), line);
    line += length + (line[length] ? 1 : 0);
  }
  return 0;
}

void* drellic_open(nbdkit_next_open* next, nbdkit_context* nxdata, int readonly,
                   const char* exportname, int is_tls) {
  (void)is_tls;
  if (!view || !view->unlocked) {
    nbdkit_error("drellic: the disk is not open");
    return nullptr;
  }
  if (!readonly && !view->pass && !lock_image_files(DiskUse::write)) return nullptr;
  if (next(nxdata, readonly, exportname) == -1) return nullptr;
  return NBDKIT_HANDLE_NOT_NEEDED;
}

int64_t drellic_get_size(nbdkit_next*, void*) {
  return static_cast<int64_t>(view->sectors * view_sector_size);
}

// The image's bytes are ciphertext: no trim, no zeroing or extents passed
// through; nbdkit writes zeros through pwrite instead.
int drellic_can_trim(nbdkit_next*, void*) { return 0; }
// An unfinished disk is read, never written.
int drellic_can_write(nbdkit_next* next, void*) { return view->pass ? 0 : next->can_write(next); }
int drellic_can_zero(nbdkit_next*, void*) { return NBDKIT_ZERO_EMULATE; }
int drellic_can_fast_zero(nbdkit_next*, void*) { return 0; }
int drellic_can_extents(nbdkit_next*, void*) { return 0; }
int drellic_can_cache(nbdkit_next*, void*) { return NBDKIT_CACHE_NONE; }

struct SectorSpan {
  uint64_t first;
  uint32_t count;
};

SectorSpan covering(uint32_t count, uint64_t offset) {
  uint64_t first = offset / view_sector_size;
  uint64_t end = (offset + count + view_sector_size - 1) / view_sector_size;
  return {first, static_cast<uint32_t>(end - first)};
}

// Plaintext that cannot be read or enciphered in nbdkit's buffer (a write's
// data is the client's, and is enciphered in place; a sector a read covers
// in part is deciphered whole) goes through one locked buffer per nbdkit
// thread, taken in pieces. A buffer allocated and locked per request made
// writes of 256 KiB take twice as long (page faults, locking, unmapping,
// and the threads queued on the process's address space). A piece stays in
// the core's cache between its copy, its cipher and its write, and nbdkit's
// threads together keep little memory locked (64 KiB each).
constexpr uint32_t scratch_sectors = 128;
thread_local SecretBuffer scratch;

// This thread's scratch buffer (null when memory runs out), wiped when the
// request is done with it.
struct ScratchUse {
  uint8_t* data = nullptr;
  ScratchUse() {
    if (!scratch.data) scratch = SecretBuffer(size_t{scratch_sectors} * view_sector_size);
    data = scratch.data;
  }
  ~ScratchUse() {
    if (data) secure_wipe(data, scratch.size);
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;
};

// Whole sectors are read into nbdkit's buffer and deciphered there, where
// nbdkit sends them from; only a partial first or last sector goes through
// the scratch buffer.
int drellic_pread(nbdkit_next* next, void*, void* buf, uint32_t count, uint64_t offset,
                  uint32_t, int* err) {
  const ViewMedium medium = medium_of(next);
  auto* out = static_cast<uint8_t*>(buf);
  const uint32_t head = offset % view_sector_size;
  if (head == 0 && count % view_sector_size == 0) {
    *err = view_read(*view, medium, offset / view_sector_size, count / view_sector_size, out);
    return *err ? -1 : 0;
  }
  ScratchUse part;
  if (!part.data) {
    *err = ENOMEM;
    return -1;
  }
  uint64_t sector = offset / view_sector_size;
  uint32_t done = 0;
  if (head) {
    *err = view_read(*view, medium, sector, 1, part.data);
    if (*err) return -1;
    done = std::min<uint32_t>(view_sector_size - head, count);
    std::memcpy(out, part.data + head, done);
    ++sector;
  }
  if (const uint32_t whole = (count - done) / view_sector_size) {
    *err = view_read(*view, medium, sector, whole, out + done);
    if (*err) return -1;
    done += whole * view_sector_size;
    sector += whole;
  }
  if (done < count) {
    *err = view_read(*view, medium, sector, 1, part.data);
    if (*err) return -1;
    std::memcpy(out + done, part.data, count - done);
  }
  return 0;
}

// The request goes to the view in pieces of the scratch buffer's size, each
// enciphered and written before the next is copied. Sector 0, whose fields
// view_write checks, is in the first piece: a refused write writes nothing.
int drellic_pwrite(nbdkit_next* next, void*, const void* buf, uint32_t count, uint64_t offset,
                   uint32_t, int* err) {
  const ViewMedium medium = medium_of(next);
  const SectorSpan span = covering(count, offset);
  ScratchUse piece;
  if (!piece.data) {
    *err = ENOMEM;
    return -1;
  }
  const auto* in = static_cast<const uint8_t*>(buf);
  const uint64_t end = offset + count;
  const bool whole = offset % view_sector_size == 0 && count % view_sector_size == 0;
  std::unique_lock<std::mutex> lock(partial_sectors, std::defer_lock);
  if (!whole) lock.lock();
  *err = 0;
  for (uint64_t first = span.first; first < span.first + span.count && !*err;) {
    const uint32_t n = static_cast<uint32_t>(
        std::min<uint64_t>(scratch_sectors, span.first + span.count - first));
    const uint64_t from = first * view_sector_size, to = (first + n) * view_sector_size;
    const uint64_t copy_from = std::max(from, offset), copy_to = std::min(to, end);
    // Only the request's first and last sector can be partial: read-modify-write.
    if (copy_from > from) *err = view_read(*view, medium, first, 1, piece.data);
    if (!*err && copy_to < to && (n > 1 || copy_from == from))
      *err = view_read(*view, medium, first + n - 1, 1,
                       piece.data + size_t{n - 1} * view_sector_size);
    if (*err) break;
    std::memcpy(piece.data + (copy_from - from), in + (copy_from - offset), copy_to - copy_from);
    *err = view_write(*view, medium, first, n, piece.data);
    first += n;
  }
  if (*err == EPERM)
    nbdkit_error("drellic: a write would change the boot sector's geometry, volume serial or "
                 "signature, on which every sector's cipher depends");
  return *err ? -1 : 0;
}

int drellic_can_fua(nbdkit_next* next, void*) {
  // Writes go to the plugin without the flag; nbdkit follows a write that
  // asks for it with a flush.
  return next->can_flush(next) == 1 ? NBDKIT_FUA_EMULATE : NBDKIT_FUA_NONE;
}

void drellic_load() { view = view_create(); }

nbdkit_filter make_filter() {
  nbdkit_filter filter{};
  {
    filter.load = drellic_load;
    filter.name = "drellic";
    filter.longname = "nbdkit drellic filter";
    filter.description = "the decrypted view of a floppy or partition that drellic encrypted";
    filter.unload = drellic_unload;
    filter.config = drellic_config;
    filter.config_complete = drellic_config_complete;
    filter.config_help =
        "passphrase=<SECRET>     +FILE reads it from a file, - asks on the terminal\n"
        "new-passphrase=<SECRET> an unfinished passphrase change: the new passphrase\n"
        "journal=<FILE>          the journal of an unfinished disk's pass\n"
        "state=<DIR>             where journals are found\n"
        "letter=<A-Z>            A or B: a floppy (the default); C on: a partition\n"
        "v10=Y|X                 Y: V1.0 keys, then V1.1; X: V1.0 keys only";
    filter.thread_model = drellic_thread_model;
    filter.after_fork = drellic_after_fork;
    filter.open = drellic_open;
    filter.get_size = drellic_get_size;
    filter.can_trim = drellic_can_trim;
    filter.can_write = drellic_can_write;
    filter.can_zero = drellic_can_zero;
    filter.can_fast_zero = drellic_can_fast_zero;
    filter.can_extents = drellic_can_extents;
    filter.can_cache = drellic_can_cache;
    filter.can_fua = drellic_can_fua;
    filter.pread = drellic_pread;
    filter.pwrite = drellic_pwrite;
  }
  return filter;
}

}  // namespace

nbdkit_filter drellic_filter = make_filter();
NBDKIT_REGISTER_FILTER(drellic_filter)
