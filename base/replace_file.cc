/*
 * Prepares a file's new contents beside the old one and then moves the name over. A replacement is
 * begun, filled by the caller through r.fd, then committed or abandoned. An empty r.temporary
 * means the new file has no name yet, and commit chooses its calls by that. After a failure,
 * replacement_abandon or the destructor clears away what is left.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Links the unnamed file `fd` into `folder` under a free name made from
// `pattern` (its last six characters replaced): 0 or the errno.
int link_under_free_name(int folder, int fd, const std::string& pattern, std::string& name) {
  // An unnamed file can be given a name through its /proc link, which linkat follows because of
  // AT_SYMLINK_FOLLOW.
  char source[64];
  std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name = pattern;
    char suffix[16];
    // The mask keeps 24 bits, so six hex digits always fill the six X exactly; the attempt number
    // changes them after a collision.
    std::snprintf(suffix, sizeof suffix, "%06x",
                  static_cast<unsigned>((getpid() * 2654435761u + attempt * 40503u) & 0xFFFFFF));
    name.replace(name.size() - 6, 6, suffix);
    if (linkat(AT_FDCWD, source, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // Only a taken name is worth another try.
    if (errno != EEXIST) return errno;
  }
  name.clear();
  return EEXIST;
}

}  // namespace

FileReplacement::~FileReplacement() { replacement_abandon(*this); }

int replacement_begin(int folder, const char* temporary, const char* hidden_pattern, mode_t mode,
                      FileReplacement& r) {
  // Reusing `r` first drops an unfinished replacement, so its descriptor and temporary name do not
  // leak.
  replacement_abandon(r);
  r.folder = folder;
  if (temporary != nullptr) {
    unlinkat(folder, temporary, 0);  // left by a crash
    // O_EXCL refuses a name that has reappeared since the unlink, so nobody else's file is written
    // to.
    r.fd = openat(folder, temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (r.fd < 0) return errno;
    r.temporary = temporary;
    return 0;
  }
  r.fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (r.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    return replacement_begin_hidden(folder, hidden_pattern, mode, r);  // no unnamed files here
  if (r.fd < 0) return errno;
  fchmod(r.fd, mode);  // whatever the umask
  return 0;
}

int replacement_begin_hidden(int folder, const char* hidden_pattern, mode_t mode,
                             FileReplacement& r) {
  replacement_abandon(r);
  r.folder = folder;
  std::string name;
  for (unsigned attempt = 0; attempt < 100 && r.fd < 0; ++attempt) {
    name = hidden_pattern;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x",
                  static_cast<unsigned>((getpid() * 2654435761u + attempt * 40503u) & 0xFFFFFF));
    name.replace(name.size() - 6, 6, suffix);
    r.fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (r.fd < 0 && errno != EEXIST) break;
  }
  if (r.fd < 0) return errno;
  // Recorded only after the open succeeded, so that abandoning never unlinks another file of that
  // name.
  r.temporary = name;
  fchmod(r.fd, mode);  // whatever the umask
  return 0;
}

int replacement_commit(FileReplacement& r, const char* name, bool keep_other,
                       int (*before_sync)()) {
  auto synced = [&](int fd) {
    if (before_sync != nullptr)
      if (int error = before_sync()) return error;
    return fsync(fd) == 0 ? 0 : errno;
  };
  // The contents must be on disk before the name points at them, or a crash could leave the name
  // on a partial file.
  if (int error = synced(r.fd)) return error;
  if (r.temporary.empty()) {
    if (keep_other) {
      char source[64];
      std::snprintf(source, sizeof source, "/proc/self/fd/%d", r.fd);
      // Unlike rename, link fails with EEXIST when the name is taken, which is what `keep_other`
      // needs.
      if (linkat(AT_FDCWD, source, r.folder, name, AT_SYMLINK_FOLLOW) != 0) return errno;
    } else {
      // A name of its own first: rename then replaces in one step.
      if (int error = link_under_free_name(r.folder, r.fd, std::string(".") + name + ".XXXXXX",
                                           r.temporary))
        return error;
    }
  }
  if (!r.temporary.empty()) {
    if (keep_other) {
      // A hidden name given to the file without clobbering: a link, then
      // the hidden name goes.
      if (linkat(r.folder, r.temporary.c_str(), r.folder, name, 0) != 0) return errno;
      unlinkat(r.folder, r.temporary.c_str(), 0);
    } else if (renameat(r.folder, r.temporary.c_str(), r.folder, name) != 0) {
      return errno;
    }
    // The temporary name no longer exists; a later abandon must not unlink it.
    r.temporary.clear();
  }
  // The new name is part of the folder's data, so it needs a sync of its own.
  const int error = synced(r.folder);
  close(r.fd);
  r.fd = -1;
  return error;
}

void replacement_abandon(FileReplacement& r) {
  if (!r.temporary.empty() && r.folder >= 0) unlinkat(r.folder, r.temporary.c_str(), 0);
  r.temporary.clear();
  if (r.fd >= 0) close(r.fd);
  r.fd = -1;
}
