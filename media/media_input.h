// An input image of any kind the archivists keep, as one medium: a raw
// image file or block device, with, when one is given, the rescue's
// mapfile that tells which of its sectors were never read.
//
// `raw` reads the bytes as they stand (an unread sector reads as whatever
// the rescue left there); `medium` fails with EIO on an unread sector, for
// everything that must not take those bytes for the disk's. Neither
// writes: an input is only read.
#pragma once

#include <cstdint>
#include <string>

#include "base/medium.h"
#include "host/file_medium.h"
#include "media/mapfile.h"
#include "media/sector_runs.h"
#include "media/unread_medium.h"

struct MediaInput {
  std::string path;
  FileMedium file;
  uint64_t bytes = 0;   // the image's size (a raw file's may end in part of a sector)
  SectorRuns unread;    // in sectors of 512 bytes
  bool mapped = false;  // `map` was read from the rescue's mapfile
  Mapfile map;
  Medium raw;
  UnreadMedium guarded;
  Medium medium;

  MediaInput() = default;
  MediaInput(const MediaInput&) = delete;
  MediaInput& operator=(const MediaInput&) = delete;
};

// Opens `path` for reading: 0, or the errno with `error` telling why in
// words ("neither a file nor a block device" for EINVAL).
[[nodiscard]] int media_open(const std::string& path, MediaInput& out, std::string& error);

// Reads the mapfile at `map_path` for the open `input` and marks its
// sectors not read: true, or false with one line in `error` (a mapfile
// that does not fit the image is refused).
bool media_attach_mapfile(MediaInput& input, const std::string& map_path, std::string& error);

// Reads `length` bytes at byte `at` as they stand, unread sectors too: 0
// or an errno (EIO for an image that ended early).
[[nodiscard]] int media_read_bytes(const MediaInput& input, uint64_t at, size_t length,
                                   uint8_t* buffer);

// The map of a copy of `input` that left its unread sectors as they were:
// the rescue's own map, sector by sector, or one made from the unread
// sectors.
Mapfile media_output_map(const MediaInput& input);

// The unread sectors as text: "2, 8-15" (at most `most` runs, then ", ...").
std::string media_unread_text(const MediaInput& input, size_t most = 8);
