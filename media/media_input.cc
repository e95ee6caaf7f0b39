#include "media/media_input.h"

#include <cstring>

#include "base/file_io.h"
#include "media/mapfile_file.h"

namespace {

void guard(MediaInput& input) {
  unread_medium_make(input.raw, input.unread, input.guarded);
  input.medium = input.guarded.medium;
}

}  // namespace

int media_open(const std::string& path, MediaInput& out, std::string& error) {
  out.path = path;
  if (int e = file_medium_open(path.c_str(), false, out.file)) {
    error = e == EINVAL ? "neither a file nor a block device" : std::strerror(e);
    return e;
  }
  out.bytes = out.file.bytes;
  out.raw = out.file.medium;
  guard(out);
  return 0;
}

bool media_attach_mapfile(MediaInput& input, const std::string& map_path, std::string& error) {
  Mapfile map;
  if (!mapfile_read(map_path, map, error)) return false;
  std::string why;
  if (!mapfile_fits(map, input.bytes, why)) {
    error = map_path + ": not the mapfile of " + input.path + ": " + why;
    return false;
  }
  input.map = std::move(map);
  input.mapped = true;
  for (const SectorRun& r : mapfile_unread_sectors(input.map, medium_sector_size))
    runs_add(input.unread, r.first, r.count);
  guard(input);
  return true;
}

int media_read_bytes(const MediaInput& input, uint64_t at, size_t length, uint8_t* buffer) {
  int error = 0;
  if (read_fully(input.file.fd, buffer, length, at, error)) return 0;
  return error != 0 ? error : EIO;
}

Mapfile media_output_map(const MediaInput& input) {
  if (input.mapped) return mapfile_by_sectors(input.map, medium_sector_size);
  return mapfile_of_runs(input.unread, medium_sector_size, input.bytes);
}

std::string media_unread_text(const MediaInput& input, size_t most) {
  std::string text;
  size_t shown = 0;
  for (const SectorRun& r : input.unread) {
    if (shown == most) return text + ", ...";
    if (shown++) text += ", ";
    text += std::to_string(r.first);
    if (r.count > 1) text += "-" + std::to_string(r.first + r.count - 1);
  }
  return text;
}
