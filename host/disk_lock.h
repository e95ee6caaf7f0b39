// One writer at a time on a disk: the locks that QEMU and qemu-img take on
// an image, so that drellic, drellic-img, the nbdkit filter and QEMU all
// see one another.
//
// QEMU's scheme: open file description locks (F_OFD_SETLK), shared, on
// single bytes of the file. For each permission i (0 consistent read,
// 1 write, 2 write-unchanged, 3 resize) a user locks byte 100 + i while it
// holds i, and byte 200 + i while it does not share i with others. It
// first checks (F_OFD_GETLK with a write lock) that byte 200 + i is free
// for each i it wants (nobody forbids it) and that byte 100 + i is free for
// each i it does not share (nobody holds it). Locks of one open file
// description never meet one another, so a use can be changed in place.
//
//   - A writer (a pass, a read-write export) holds consistent read, write
//     and write-unchanged and shares only write-unchanged: it excludes
//     every other writer and every reader that wants a consistent read
//     (qemu-img info, qemu-io -r, a read-only export).
//   - A reader (a read-only export, drellic-img's input) holds consistent
//     read and shares all but write and resize: readers run together, and
//     no writer beside them.
//   - A block device: the byte locks lie on its node, and a writer also
//     holds it open with O_EXCL (as cryptsetup does), which a mount or
//     another exclusive user of the device refuses.
//   - A loop device and its backing file are one disk: the locks of a loop
//     device are also taken on its backing file, and a writer of a file
//     also opens every loop device over that file with O_EXCL.
//
// A refusal is a status value with one line that names the disk, says it
// is in use by another program and that nothing was written. The locks
// last as long as the DiskLock (or until unlock_disk), across fork too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

enum class DiskUse : uint8_t { none, read, write };
enum class DiskLockResult : uint8_t { locked, in_use, failed };

// QEMU's permission bits, and the bytes they are locked on.
inline constexpr uint8_t disk_consistent_read = 1u << 0;
inline constexpr uint8_t disk_write = 1u << 1;
inline constexpr uint8_t disk_write_unchanged = 1u << 2;
inline constexpr uint8_t disk_resize = 1u << 3;
inline constexpr int disk_permissions_count = 4;
inline constexpr off_t disk_held_byte = 100;      // + i: permission i held
inline constexpr off_t disk_unshared_byte = 200;  // + i: permission i not shared

struct DiskPermissions {
  uint8_t held = 0;
  uint8_t unshared = 0;
};

// What a use holds and does not share (none: nothing).
DiskPermissions disk_permissions(DiskUse use);

struct DiskLock {
  std::string name;  // the disk as the user named it, for messages
  DiskUse use = DiskUse::none;
  std::string path;  // as opened: a block device is opened again to upgrade
  bool block_device = false;
  dev_t device = 0;  // st_rdev of a block device, else st_dev
  ino_t inode = 0;
  // The files whose bytes are locked: the disk, and a loop device's
  // backing file.
  std::vector<int> byte_files;
  // Held open with O_EXCL by a writer: the device, or the loop devices over
  // the file.
  std::vector<int> exclusive;

  DiskLock() = default;
  DiskLock(const DiskLock&) = delete;
  DiskLock& operator=(const DiskLock&) = delete;
  DiskLock(DiskLock&& other) noexcept;
  DiskLock& operator=(DiskLock&& other) noexcept;
  ~DiskLock();
};

// Locks the disk at `path` for `use`, naming it `name` in messages. With
// `expected`, the file opened must be that one (the caller's own open of
// it), else the result is failed. in_use and failed leave `lock` holding
// nothing, with `message` set: one line, without a program's prefix.
DiskLockResult lock_disk(const std::string& path, const std::string& name, DiskUse use,
                         DiskLock& lock, std::string& message,
                         const struct stat* expected = nullptr);
// Changes the use of a held lock in place (a reader becomes a writer);
// a refusal leaves it with its former use.
DiskLockResult change_disk_lock(DiskLock& lock, DiskUse use, std::string& message);
// Releases everything the lock holds.
void unlock_disk(DiskLock& lock);
