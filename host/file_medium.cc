/*
 * Fills a FileMedium with a descriptor, its size and three callbacks, so that code working on a
 * Medium reaches the host file by sector number. file_medium_open hands the callbacks the record's
 * own address as context and they take the descriptor from it at each call, so the record must
 * outlive the use of its medium. They answer 0 or an errno.
 */
#include "host/file_medium.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"

namespace {

int file_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  int error = 0;
  const int fd = static_cast<FileMedium*>(context)->fd;
  if (read_fully(fd, buffer, size_t{count} * medium_sector_size, first * medium_sector_size, error))
    return 0;
  return error == 0 ? EIO : error;  // ended early: the size changed under us
}

int file_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  int error = 0;
  const int fd = static_cast<FileMedium*>(context)->fd;
  if (write_fully(fd, buffer, size_t{count} * medium_sector_size, first * medium_sector_size, error))
    return 0;
  return error;
}

int file_sync(void* context) {
  return fdatasync(static_cast<FileMedium*>(context)->fd) == 0 ? 0 : errno;
}

}  // namespace

FileMedium::~FileMedium() {
  if (fd >= 0) close(fd);
}

int file_medium_open(const char* path, bool writable, FileMedium& out) {
  int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, since close may set errno anew.
    int error = errno;
    close(fd);
    return error;
  }
  uint64_t bytes = 0;
  uint32_t block = medium_sector_size;
  if (S_ISBLK(st.st_mode)) {
    int logical = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      int error = errno;
      close(fd);
      return error;
    }
    // A device that does not tell its logical block is still opened; block then keeps
    // medium_sector_size.
    if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0) block = static_cast<uint32_t>(logical);
  } else if (S_ISREG(st.st_mode)) {
    bytes = static_cast<uint64_t>(st.st_size);
  } else {
    close(fd);
    return EINVAL;
  }
  // The record is first touched here, after the last check, so a failed open leaves what it held
  // before.
  if (out.fd >= 0) close(out.fd);
  out.fd = fd;
  out.block_device = S_ISBLK(st.st_mode);
  out.bytes = bytes;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.rdev = st.st_rdev;
  // Opened for reading, the medium has no write callback.
  out.medium = {file_read, writable ? file_write : nullptr, file_sync, &out,
                bytes / medium_sector_size, block};
  return 0;
}
