/*
 * Positioned reads and writes that loop until the whole length has moved, the file ends or a call
 * fails; the descriptor's own offset is neither used nor moved.
 */
#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>

size_t read_up_to(int fd, uint8_t* data, size_t length, uint64_t offset, int& error) {
  error = 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    // Leaving with `error` still 0 lets read_fully's callers tell a short file from a failed read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool read_fully(int fd, uint8_t* data, size_t length, uint64_t offset, int& error) {
  return read_up_to(fd, data, length, offset, error) == length;
}

bool write_fully(int fd, const uint8_t* data, size_t length, uint64_t offset, int& error) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so one is supplied here.
      error = n == 0 ? ENOSPC : errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
