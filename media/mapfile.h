// GNU ddrescue's mapfile of an image: which bytes the rescue read (`+`)
// and which it did not (`-` bad, `*` not trimmed, `/` not scraped, `?`
// not tried). Pure: text in, records out, and back.
//
// The text is ddrescue's: comment lines (`#`), then the current-position
// line (`pos status [pass]`), then one `pos size status` line for each
// area, numbers in C's forms (0x hex, 0 octal, decimal). A mapfile that
// parses holds its areas in order, contiguous from byte 0, each of a
// nonzero size; `mapfile_fits` then checks that they end where the image
// does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/sector_runs.h"

struct MapArea {
  uint64_t pos = 0;
  uint64_t size = 0;
  char status = '?';
  bool operator==(const MapArea&) const = default;
};

struct Mapfile {
  uint64_t current_pos = 0;
  char current_status = '+';  // ddrescue's phase: ? * / - F G +
  int current_pass = 0;       // 0: the line had none (before ddrescue 1.21)
  std::vector<MapArea> areas;
};

// Parses `text`: true, or false with one line in `error` that names the
// line number and what is wrong in it.
bool mapfile_parse(std::string_view text, Mapfile& out, std::string& error);

// True when the areas end at `image_bytes`; else false with a line in
// `error` telling both sizes.
bool mapfile_fits(const Mapfile& map, uint64_t image_bytes, std::string& error);

// ddrescue's text of `map`, which mapfile_parse reads back as it was.
std::string mapfile_text(const Mapfile& map);

// The sectors of `sector_size` bytes that hold a byte of an area not read
// (any status but `+`): a sector read only in part is not read.
SectorRuns mapfile_unread_sectors(const Mapfile& map, uint32_t sector_size);

// `map` with each sector of `sector_size` bytes that holds a byte not read
// marked not read in whole (with the status of its area not read that
// holds that byte): the map of a copy that left such sectors as they were.
Mapfile mapfile_by_sectors(const Mapfile& map, uint32_t sector_size);

// The mapfile of an image of `image_bytes` whose sectors of `sector_size`
// bytes in `unread` were not read (`-`), the rest read (`+`), finished.
Mapfile mapfile_of_runs(const SectorRuns& unread, uint32_t sector_size, uint64_t image_bytes);
