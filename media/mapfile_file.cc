/*
 * Loads a mapfile from disk into memory and hands it to mapfile_parse, and saves one by way of a
 * temporary file and a rename.
 */
#include "media/mapfile_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/file_io.h"

namespace {

// Far more than any rescue's map (ddrescue's own hold thousands of lines).
constexpr size_t largest_mapfile = 64u << 20;

}  // namespace

bool mapfile_read(const std::string& path, Mapfile& out, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  int e = 0;
  for (;;) {
    const size_t at = text.size();
    // Room for 64 KiB is added, then cut back to what arrived, so the text never keeps unread
    // filler.
    text.resize(at + 65536);
    const size_t got = read_up_to(fd, reinterpret_cast<uint8_t*>(text.data() + at), 65536, at, e);
    text.resize(at + got);
    // The size is tested at each step, so an oversized file is dropped at most one step past the
    // limit.
    if (e != 0 || got == 0 || text.size() > largest_mapfile) break;
  }
  close(fd);
  if (e != 0) {
    error = path + ": " + std::strerror(e);
    return false;
  }
  if (text.size() > largest_mapfile) {
    error = path + ": over 64 MiB: not a mapfile";
    return false;
  }
  std::string why;
  if (!mapfile_parse(text, out, why)) {
    error = path + ": " + why;
    return false;
  }
  return true;
}

bool mapfile_write(const std::string& path, const Mapfile& map, std::string& error) {
  // The temporary lies in the same directory because rename works only within one file system.
  // mkostemp puts the real name in place of the X's.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = mapfile_text(map);
  int e = 0;
  bool written = write_fully(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, e);
  // Synced before the rename, so that the name cannot come to stand for data not yet on the disk.
  if (written && fsync(fd) != 0) {
    e = errno;
    written = false;
  }
  close(fd);
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    e = errno;
    written = false;
  }
  if (!written) {
    // Reached from a failed write, sync or rename alike; the temporary still has its own name in
    // each case.
    unlink(temporary.c_str());
    error = path + ": " + std::strerror(e);
  }
  return written;
}
