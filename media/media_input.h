// An input image of any kind the archivists keep, as one medium: a raw
// image file or block device, with, when one is given, the rescue's
// mapfile that tells which of its sectors were never read; an evidence
// set (EWF), found by its content, whose acquisition errors are sectors
// never read; or a floppy archive (libdsk's formats), found by its content
// or named, whose sectors marked bad or missing are sectors never read.
//
// `raw` reads the bytes as they stand (an unread sector reads as whatever
// the rescue left there); `medium` fails with EIO on an unread sector, for
// everything that must not take those bytes for the disk's. Neither
// writes: an input is only read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/medium.h"
#include "host/file_medium.h"
#include "media/digest.h"
#include "media/dsk_medium.h"
#include "media/ewf_medium.h"
#include "media/mapfile.h"
#include "media/sector_runs.h"
#include "media/unread_medium.h"
#include "nbd/nbd_medium.h"

enum class MediaKind : uint8_t { raw, evidence, archive };

struct MediaInput {
  std::string path;
  MediaKind kind = MediaKind::raw;
  FileMedium file;  // the file named (an evidence set's first segment)
  std::unique_ptr<EwfMedium> ewf;
  std::unique_ptr<DskMedium> dsk;
  std::unique_ptr<NbdMedium> nbd;  // an export named by an NBD URI (a raw disk)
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
// words ("neither a file nor a block device" for EINVAL). An NBD URI is a
// raw disk served over NBD. `format` names
// libdsk's format of a floppy archive; null finds an evidence set or an
// archive by its content, else takes the file as a raw image.
[[nodiscard]] int media_open(const std::string& path, const char* format, MediaInput& out,
                             std::string& error);

// True when the file `st` is one that `input` reads (an evidence set's
// segments too): a write to it is refused.
bool media_holds_file(const MediaInput& input, const struct stat& st);

// "evidence set (EWF, 2 segments)", "floppy archive (imd), 80 cylinders,
// 2 heads, 18 sectors per track": what kind of input it is; empty for a
// raw image.
std::string media_kind_text(const MediaInput& input);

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

// An evidence set's stored hashes against its data: each stored one with
// the data's, and the sectors whose chunks failed their own checksums.
struct StoredHash {
  DigestKind kind = DigestKind::md5;
  std::string stored, computed;
};
// 0, or the errno of a read that failed; `hashes` empty when the input
// stores none.
[[nodiscard]] int media_verify_stored(MediaInput& input, std::vector<StoredHash>& hashes,
                                      SectorRuns& bad_chunks);

// The unread sectors as text: "2, 8-15" (at most `most` runs, then ", ...").
std::string media_unread_text(const MediaInput& input, size_t most = 8);
