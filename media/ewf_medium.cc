#include "media/ewf_medium.h"

#include <libewf.h>

#include <cerrno>

#include "media/digest.h"

namespace {

libewf_handle_t* handle_of(const EwfMedium& ewf) { return static_cast<libewf_handle_t*>(ewf.handle); }

// libewf's message, and the error freed.
std::string words_of(libewf_error_t*& error) {
  char text[512] = "";
  if (error) {
    libewf_error_sprint(error, text, sizeof text);
    libewf_error_free(&error);
  }
  // libewf's messages run over several lines, the last the first cause.
  std::string words = text;
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  const size_t line = words.rfind('\n');
  return line == std::string::npos ? words : words.substr(line + 1);
}

int ewf_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto& ewf = *static_cast<EwfMedium*>(context);
  const size_t length = size_t{count} * medium_sector_size;
  std::lock_guard hold(ewf.reading);
  libewf_error_t* error = nullptr;
  const ssize_t got = libewf_handle_read_random(handle_of(ewf), buffer, length,
                                                static_cast<off64_t>(first * medium_sector_size), &error);
  if (error) libewf_error_free(&error);
  return got == static_cast<ssize_t>(length) ? 0 : EIO;
}

// Sectors of the set's own size as ours of 512 bytes.
void add_sectors(SectorRuns& runs, uint64_t first, uint64_t count, uint32_t bytes_per_sector) {
  const uint64_t per = bytes_per_sector / medium_sector_size;
  runs_add(runs, first * per, count * per);
}

}  // namespace

EwfMedium::~EwfMedium() {
  if (handle) {
    libewf_handle_t* h = handle_of(*this);
    libewf_handle_close(h, nullptr);
    libewf_handle_free(&h, nullptr);
  }
}

bool ewf_is_evidence(const std::string& path) {
  libewf_error_t* error = nullptr;
  const int found = libewf_check_file_signature(path.c_str(), &error);
  if (error) libewf_error_free(&error);
  return found == 1;
}

bool ewf_medium_open(const std::string& path, EwfMedium& out, std::string& error) {
  libewf_error_t* e = nullptr;
  char** names = nullptr;
  int count = 0;
  if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &e) != 1) {
    error = "its segments cannot be found: " + words_of(e);
    return false;
  }
  out.segments.assign(names, names + count);
  libewf_handle_t* handle = nullptr;
  bool opened = libewf_handle_initialize(&handle, &e) == 1 &&
                libewf_handle_open(handle, names, count, LIBEWF_OPEN_READ, &e) == 1;
  libewf_glob_free(names, count, nullptr);
  if (!opened) {
    error = "not a readable evidence set: " + words_of(e);
    if (handle) libewf_handle_free(&handle, nullptr);
    return false;
  }
  out.handle = handle;
  size64_t size = 0;
  uint32_t bytes_per_sector = 0;
  if (libewf_handle_get_media_size(handle, &size, &e) != 1 ||
      libewf_handle_get_bytes_per_sector(handle, &bytes_per_sector, &e) != 1) {
    error = "its media size cannot be read: " + words_of(e);
    return false;
  }
  if (size % medium_sector_size != 0 || bytes_per_sector == 0 ||
      bytes_per_sector % medium_sector_size != 0) {
    error = "media of " + std::to_string(size) + " bytes in sectors of " +
            std::to_string(bytes_per_sector) + ": not whole sectors of 512 bytes";
    return false;
  }
  out.bytes = size;
  uint8_t md5[16], sha1[20];
  if (libewf_handle_get_md5_hash(handle, md5, sizeof md5, &e) == 1) out.md5 = hex_text(md5);
  if (e) libewf_error_free(&e);
  if (libewf_handle_get_sha1_hash(handle, sha1, sizeof sha1, &e) == 1) out.sha1 = hex_text(sha1);
  if (e) libewf_error_free(&e);
  uint32_t errors = 0;
  if (libewf_handle_get_number_of_acquiry_errors(handle, &errors, &e) == 1) {
    for (uint32_t i = 0; i < errors; ++i) {
      uint64_t first = 0, sectors = 0;
      if (libewf_handle_get_acquiry_error(handle, i, &first, &sectors, &e) == 1)
        add_sectors(out.acquiry_errors, first, sectors, bytes_per_sector);
    }
  }
  if (e) libewf_error_free(&e);
  out.medium = {ewf_read, nullptr, nullptr, &out, size / medium_sector_size, bytes_per_sector};
  return true;
}

SectorRuns ewf_checksum_errors(EwfMedium& ewf) {
  SectorRuns runs;
  std::lock_guard hold(ewf.reading);
  libewf_error_t* e = nullptr;
  uint32_t errors = 0;
  uint32_t bytes_per_sector = medium_sector_size;
  libewf_handle_get_bytes_per_sector(handle_of(ewf), &bytes_per_sector, nullptr);
  if (libewf_handle_get_number_of_checksum_errors(handle_of(ewf), &errors, &e) == 1) {
    for (uint32_t i = 0; i < errors; ++i) {
      uint64_t first = 0, sectors = 0;
      if (libewf_handle_get_checksum_error(handle_of(ewf), i, &first, &sectors, &e) == 1)
        add_sectors(runs, first, sectors, bytes_per_sector);
    }
  }
  if (e) libewf_error_free(&e);
  return runs;
}
