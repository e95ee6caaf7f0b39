// An image file or a block device of the host as a medium: whole reads
// and writes at an offset (going on after a signal), a sync of its data,
// and its size and logical block as the host gives them. The file is
// closed when the record goes.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/medium.h"

struct FileMedium {
  int fd = -1;
  bool block_device = false;
  uint64_t bytes = 0;  // a partial last sector is not part of `medium`
  dev_t device = 0;    // the file's: for telling two names of one file apart
  ino_t inode = 0;
  dev_t rdev = 0;      // a block device's own number
  Medium medium;

  FileMedium() = default;
  FileMedium(const FileMedium&) = delete;
  FileMedium& operator=(const FileMedium&) = delete;
  ~FileMedium();
};

// Opens `path` for reading, or for reading and writing: 0, or the errno
// with nothing open. A file that is neither regular nor a block device is
// refused (EINVAL: a folder, a pipe, a terminal).
[[nodiscard]] int file_medium_open(const char* path, bool writable, FileMedium& out);
