#include "media/media_input.h"

#include <algorithm>
#include <cstring>

#include "base/file_io.h"
#include "base/secret_buffer.h"
#include "media/mapfile_file.h"

namespace {

void guard(MediaInput& input) {
  unread_medium_make(input.raw, input.unread, input.guarded);
  input.medium = input.guarded.medium;
}

}  // namespace

int media_open(const std::string& path, const char* format, MediaInput& out, std::string& error) {
  out.path = path;
  if (is_nbd_uri(path)) {
    out.nbd = std::make_unique<NbdMedium>();
    if (int e = nbd_medium_open(path, false, *out.nbd, error)) return e;
    out.bytes = out.nbd->bytes;
    out.raw = out.nbd->medium;
    guard(out);
    return 0;
  }
  if (int e = file_medium_open(path.c_str(), false, out.file)) {
    error = e == EINVAL ? "neither a file nor a block device" : std::strerror(e);
    return e;
  }
  out.bytes = out.file.bytes;
  out.raw = out.file.medium;
  std::string found;
  if (format || (!out.file.block_device && dsk_is_archive(path, found))) {
    if (format && !dsk_knows_format(format)) {
      error = std::string("no floppy archive format ") + format + " (libdsk knows " +
              dsk_format_names() + ")";
      return EINVAL;
    }
    out.kind = MediaKind::archive;
    out.dsk = std::make_unique<DskMedium>();
    if (!dsk_medium_open(path, format ? format : found, *out.dsk, error)) return EINVAL;
    out.bytes = out.dsk->bytes;
    out.raw = out.dsk->medium;
    out.unread = out.dsk->unread;
  } else if (!out.file.block_device && ewf_is_evidence(path)) {
    out.kind = MediaKind::evidence;
    out.ewf = std::make_unique<EwfMedium>();
    if (!ewf_medium_open(path, *out.ewf, error)) return EINVAL;
    out.bytes = out.ewf->bytes;
    out.raw = out.ewf->medium;
    out.unread = out.ewf->acquiry_errors;
  }
  guard(out);
  return 0;
}

bool media_holds_file(const MediaInput& input, const struct stat& st) {
  if (st.st_dev == input.file.device && st.st_ino == input.file.inode) return true;
  if (S_ISBLK(st.st_mode) && input.file.block_device && st.st_rdev == input.file.rdev) return true;
  if (!input.ewf) return false;
  for (const std::string& segment : input.ewf->segments) {
    struct stat s {};
    if (stat(segment.c_str(), &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino)
      return true;
  }
  return false;
}

std::string media_kind_text(const MediaInput& input) {
  if (input.kind == MediaKind::archive) {
    const DskMedium& d = *input.dsk;
    return "floppy archive (" + d.format + "), " + std::to_string(d.cylinders) + " cylinders, " +
           std::to_string(d.heads) + (d.heads == 1 ? " head, " : " heads, ") +
           std::to_string(d.sectors_per_track) + " sectors per track";
  }
  if (input.kind != MediaKind::evidence) return "";
  const size_t n = input.ewf->segments.size();
  return "evidence set (EWF, " + std::to_string(n) + (n == 1 ? " segment)" : " segments)");
}

int media_verify_stored(MediaInput& input, std::vector<StoredHash>& hashes, SectorRuns& bad_chunks) {
  hashes.clear();
  bad_chunks.clear();
  if (!input.ewf) return 0;
  DigestSet set;
  if (!input.ewf->md5.empty()) set.wanted[static_cast<size_t>(DigestKind::md5)] = true;
  if (!input.ewf->sha1.empty()) set.wanted[static_cast<size_t>(DigestKind::sha1)] = true;
  if (input.ewf->md5.empty() && input.ewf->sha1.empty()) return 0;
  // The set's data, plaintext when it is of a decrypted disk.
  SecretBuffer buffer(1 << 20);
  if (buffer.data == nullptr) return ENOMEM;
  digests_start(set);
  for (uint64_t at = 0; at < input.bytes; at += buffer.size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(buffer.size, input.bytes - at));
    if (int e = media_read_bytes(input, at, length, buffer.data)) {
      digests_wipe(set);
      return e;
    }
    digests_update(set, {buffer.data, length});
  }
  release_secret_buffer(buffer);
  if (!input.ewf->md5.empty())
    hashes.push_back({DigestKind::md5, input.ewf->md5, digest_finish(set, DigestKind::md5)});
  if (!input.ewf->sha1.empty())
    hashes.push_back({DigestKind::sha1, input.ewf->sha1, digest_finish(set, DigestKind::sha1)});
  digests_wipe(set);
  bad_chunks = ewf_checksum_errors(*input.ewf);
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
  if (input.kind != MediaKind::raw || input.nbd) {
    // Whole sectors: such an image holds nothing else, and an export is
    // read a sector at a time.
    if (at % medium_sector_size != 0 || length % medium_sector_size != 0) return EINVAL;
    return medium_read(input.raw, at / medium_sector_size,
                       static_cast<uint32_t>(length / medium_sector_size), buffer);
  }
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
