// A floppy in one of the archive formats libdsk reads (ImageDisk .IMD,
// TeleDisk .TD0, CopyQM, CPCEMU .DSK, ...) as a medium that is only read,
// in the sector order of a raw image: cylinder by cylinder, head by head.
// A sector the archive holds as unread, with a CRC error or not at all is
// a sector never read: `unread` names each, and a read of one gives what
// the archive holds there (zeros when nothing). Reads take a lock of the
// record's own (libdsk's driver is not shared between threads). The
// sectors this code stages (a decrypted archive's are plaintext) are in
// locked memory, wiped; what libdsk keeps of the archive is its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>
#include <string>

#include "base/medium.h"
#include "media/sector_runs.h"

struct DskMedium {
  void* driver = nullptr;  // libdsk's
  std::mutex reading;
  std::string format;  // libdsk's name of the driver that read it ("imd", "tele")
  uint16_t cylinders = 0, heads = 0, sectors_per_track = 0, first_sector_id = 1;
  uint64_t bytes = 0;
  SectorRuns unread;
  Medium medium;

  DskMedium() = default;
  DskMedium(const DskMedium&) = delete;
  DskMedium& operator=(const DskMedium&) = delete;
  ~DskMedium();
};

// The formats found by their content when none is named: those with a
// signature of their own (a raw image has none).
bool dsk_is_archive(const std::string& path, std::string& format);

// True when `format` names one of libdsk's drivers of image files (not
// the host's floppy drive, a serial line or a folder).
bool dsk_knows_format(const std::string& format);
// The names of those drivers, joined by ", ".
std::string dsk_format_names();

// Opens the archive at `path` in `format`, probes its geometry and looks
// at every sector once: true, or false with one line in `error`. A
// geometry of sectors other than 512 bytes is refused.
bool dsk_medium_open(const std::string& path, const std::string& format, DskMedium& out,
                     std::string& error);

// Writes the raw floppy image of `bytes` bytes read from `raw_fd` to a new
// file `path` in libdsk's `format`, `cylinders` by `heads` by
// `sectors_per_track` sectors of 512 bytes, each track formatted, then
// written, then the file synced: true, or false with one line in `error`,
// without the path (a format libdsk only reads is refused by libdsk).
bool dsk_write_image(const std::string& path, const std::string& format, uint16_t cylinders,
                     uint16_t heads, uint16_t sectors_per_track, int raw_fd, std::string& error);
