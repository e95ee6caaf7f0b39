#include "host/disk_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

DiskPermissions disk_permissions(DiskUse use) {
  switch (use) {
    case DiskUse::none: return {};
    case DiskUse::read: return {disk_consistent_read, disk_write | disk_resize};
    case DiskUse::write:
      return {disk_consistent_read | disk_write | disk_write_unchanged,
              disk_consistent_read | disk_write | disk_resize};
  }
  return {};
}

namespace {

// ---- the room: fcntl, opens and sysfs ----

bool set_byte(int fd, off_t byte, short type) {
  struct flock f {};
  f.l_type = type;
  f.l_whence = SEEK_SET;
  f.l_start = byte;
  f.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &f) == 0;
}

// True when a lock of another open file description lies on `byte`.
bool byte_taken(int fd, off_t byte, bool& taken) {
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = byte;
  f.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &f) != 0) return false;
  taken = f.l_type != F_UNLCK;
  return true;
}

bool busy_error(int error) { return error == EAGAIN || error == EACCES; }

// Sets the bytes of `permissions` on `fd`, clearing the others.
bool apply_bytes(int fd, DiskPermissions permissions, int& error) {
  for (int i = 0; i < disk_permissions_count; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (!set_byte(fd, disk_held_byte + i, (permissions.held & bit) ? F_RDLCK : F_UNLCK) ||
        !set_byte(fd, disk_unshared_byte + i, (permissions.unshared & bit) ? F_RDLCK : F_UNLCK)) {
      error = errno;
      return false;
    }
  }
  return true;
}

// False with `error` set when the check itself fails; else `conflict`.
bool check_bytes(int fd, DiskPermissions permissions, bool& conflict, int& error) {
  conflict = false;
  for (int i = 0; i < disk_permissions_count && !conflict; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    bool taken = false;
    if ((permissions.held & bit) && !byte_taken(fd, disk_unshared_byte + i, taken)) {
      error = errno;
      return false;
    }
    conflict = taken;
    if (!conflict && (permissions.unshared & bit) && !byte_taken(fd, disk_held_byte + i, taken)) {
      error = errno;
      return false;
    }
    conflict = conflict || taken;
  }
  return true;
}

std::string read_line_of(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return {};
  std::string line(buffer, static_cast<size_t>(n));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The file a loop device reads and writes, or "" when `device` is no bound
// loop device.
std::string loop_backing_file(dev_t device) {
  return read_line_of("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                      std::to_string(minor(device)) + "/loop/backing_file");
}

std::string in_use(const std::string& name, const std::string& through) {
  const std::string by = through.empty() ? "" : " (through " + through + ")";
  return name + " is in use by another program" + by + "; nothing was written.";
}

std::string cannot_lock(const std::string& name, int error) {
  return "cannot lock " + name + ": " + std::strerror(error) + "; nothing was written.";
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

// Opens with O_EXCL what a writer holds exclusively: the block device
// itself, or every loop device whose backing file is this file.
DiskLockResult take_exclusive(DiskLock& lock, std::string& message) {
  if (lock.block_device) {
    int fd = open(lock.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
      const int error = errno;
      message = error == EBUSY ? in_use(lock.name, "") : cannot_lock(lock.name, error);
      return error == EBUSY ? DiskLockResult::in_use : DiskLockResult::failed;
    }
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != lock.device) {
      close(fd);
      message = cannot_lock(lock.name, ENXIO);
      return DiskLockResult::failed;
    }
    lock.exclusive.push_back(fd);
    return DiskLockResult::locked;
  }
  DIR* dir = opendir("/sys/block");
  if (!dir) return DiskLockResult::locked;  // no sysfs: no loop devices to be seen
  DiskLockResult result = DiskLockResult::locked;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "loop", 4) != 0) continue;
    const std::string name = entry->d_name;
    const std::string backing = read_line_of("/sys/block/" + name + "/loop/backing_file");
    struct stat st {};
    if (backing.empty() || stat(backing.c_str(), &st) != 0 || st.st_dev != lock.device ||
        st.st_ino != lock.inode)
      continue;
    const std::string node = "/dev/" + name;
    int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      lock.exclusive.push_back(fd);
      continue;
    }
    if (errno == EBUSY) {
      message = in_use(lock.name, node);
      result = DiskLockResult::in_use;
      break;
    }
    // A loop device this user cannot open (not root) is left out: its
    // mounts and exclusive users are then not seen, but a drellic or QEMU
    // on it locks the bytes of this file, which are checked all the same.
  }
  closedir(dir);
  if (result != DiskLockResult::locked) close_all(lock.exclusive);
  return result;
}

// Applies `use` to every byte file, then checks for the others' locks, as
// QEMU does: of two users starting together, neither misses the other.
DiskLockResult apply_use(DiskLock& lock, DiskUse use, std::string& message) {
  const DiskPermissions permissions = disk_permissions(use);
  for (size_t i = 0; i < lock.byte_files.size(); ++i) {
    int error = 0;
    bool conflict = false;
    if (!apply_bytes(lock.byte_files[i], permissions, error)) {
      message = busy_error(error) ? in_use(lock.name, "") : cannot_lock(lock.name, error);
      return busy_error(error) ? DiskLockResult::in_use : DiskLockResult::failed;
    }
    if (!check_bytes(lock.byte_files[i], permissions, conflict, error)) {
      message = cannot_lock(lock.name, error);
      return DiskLockResult::failed;
    }
    if (conflict) {
      message = in_use(lock.name, i == 0 ? "" : "its backing file");
      return DiskLockResult::in_use;
    }
  }
  return DiskLockResult::locked;
}

// Puts back the bytes of `use` unchecked: what was held before stays held.
void restore_bytes(DiskLock& lock, DiskUse use) {
  int ignored = 0;
  for (int fd : lock.byte_files) apply_bytes(fd, disk_permissions(use), ignored);
}

}  // namespace

DiskLockResult lock_disk(const std::string& path, const std::string& name, DiskUse use,
                         DiskLock& lock, std::string& message, const struct stat* expected) {
  unlock_disk(lock);
  lock.name = name;
  lock.path = path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    message = cannot_lock(name, errno);
    if (fd >= 0) close(fd);
    return DiskLockResult::failed;
  }
  lock.byte_files.push_back(fd);
  if (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino)) {
    message = cannot_lock(name, ESTALE);  // replaced between the caller's open and this one
    unlock_disk(lock);
    return DiskLockResult::failed;
  }
  lock.block_device = S_ISBLK(st.st_mode);
  lock.device = lock.block_device ? st.st_rdev : st.st_dev;
  lock.inode = st.st_ino;
  if (lock.block_device) {
    const std::string backing = loop_backing_file(st.st_rdev);
    // A backing file that is gone or that this user cannot open is left
    // out: the device's own locks still hold.
    int backing_fd = backing.empty() ? -1 : open(backing.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing_fd >= 0) lock.byte_files.push_back(backing_fd);
  }
  const DiskLockResult result = change_disk_lock(lock, use, message);
  if (result != DiskLockResult::locked) unlock_disk(lock);
  return result;
}

DiskLockResult change_disk_lock(DiskLock& lock, DiskUse use, std::string& message) {
  if (use == lock.use) return DiskLockResult::locked;
  const bool new_exclusive = use == DiskUse::write && lock.exclusive.empty();
  if (new_exclusive) {
    if (DiskLockResult r = take_exclusive(lock, message); r != DiskLockResult::locked) return r;
  }
  const DiskLockResult result = apply_use(lock, use, message);
  if (result != DiskLockResult::locked) {
    restore_bytes(lock, lock.use);
    if (new_exclusive) close_all(lock.exclusive);
    return result;
  }
  if (use != DiskUse::write) close_all(lock.exclusive);
  lock.use = use;
  return DiskLockResult::locked;
}

void unlock_disk(DiskLock& lock) {
  close_all(lock.byte_files);  // closing the description drops its locks
  close_all(lock.exclusive);
  lock.use = DiskUse::none;
}

DiskLock::DiskLock(DiskLock&& other) noexcept { *this = std::move(other); }

DiskLock& DiskLock::operator=(DiskLock&& other) noexcept {
  if (this != &other) {
    unlock_disk(*this);
    name = std::move(other.name);
    use = std::exchange(other.use, DiskUse::none);
    path = std::move(other.path);
    block_device = other.block_device;
    device = other.device;
    inode = other.inode;
    byte_files = std::move(other.byte_files);
    exclusive = std::move(other.exclusive);
    other.byte_files.clear();
    other.exclusive.clear();
  }
  return *this;
}

DiskLock::~DiskLock() { unlock_disk(*this); }
