// Mapfiles on the host's disk: read whole, and written as ddrescue writes
// its own (a complete file under the name, or none).
#pragma once

#include <string>

#include "media/mapfile.h"

// Reads and parses the mapfile at `path`: true, or false with one line in
// `error` that begins with the path.
bool mapfile_read(const std::string& path, Mapfile& out, std::string& error);

// Writes `map` to `path` through a temporary beside it, synced, then
// renamed over `path`: true, or false with one line in `error` (and
// `path` as it was).
bool mapfile_write(const std::string& path, const Mapfile& map, std::string& error);
