/*
 * Opens an EWF evidence set through libewf as a Medium of 512-byte sectors, and writes a raw image
 * out as a new set. ewf_medium_open comes first for a reader: the Medium it fills carries ewf_read
 * and a pointer to the EwfMedium, which holds the handle and the mutex each read takes.
 * ewf_checksum_errors asks the same handle, under the same mutex, what the earlier reads ran into.
 * Sector runs from libewf count in the set's own sector size and pass through add_sectors before a
 * caller sees them. ewf_write_image works on a handle of its own and shares no state with the
 * reading side.
 */
#include "media/ewf_medium.h"

#include <fcntl.h>
#include <libewf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/secret_buffer.h"
#include "media/digest.h"

namespace {

// Gives the stored pointer its libewf type back; the header holds it as void* and so does without
// libewf.h.
libewf_handle_t* handle_of(const EwfMedium& ewf) { return static_cast<libewf_handle_t*>(ewf.handle); }

// libewf's message, and the error freed.
std::string words_of(libewf_error_t*& error) {
  char text[512] = "";
  // The pointer is taken by reference, so the free leaves the caller's own variable null and ready
  // for the next libewf call. With no error set, the result is an empty string.
  if (error) {
    libewf_error_sprint(error, text, sizeof text);
    libewf_error_free(&error);
  }
  // libewf's messages run over several lines, the last the first cause.
  std::string words = text;
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  // Trailing newlines had to go first, or the last newline would be the one that ends the text and
  // nothing would follow it. "open failed\nno such file\n" gives "no such file".
  const size_t line = words.rfind('\n');
  return line == std::string::npos ? words : words.substr(line + 1);
}

// The read callback that ewf_medium_open puts in the Medium, with the EwfMedium as its context. It
// returns 0 or EIO; libewf's own message is dropped, since the result has room for a number only.
int ewf_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto& ewf = *static_cast<EwfMedium*>(context);
  // Widened before the multiplication: 8388608 sectors of 512 bytes make 2^32 bytes, one more than
  // 32 bits can hold.
  const size_t length = size_t{count} * medium_sector_size;
  std::lock_guard hold(ewf.reading);
  libewf_error_t* error = nullptr;
  const ssize_t got = libewf_handle_read_random(handle_of(ewf), buffer, length,
                                                static_cast<off64_t>(first * medium_sector_size), &error);
  if (error) libewf_error_free(&error);
  // A short read counts as a failure too, so a 0 means that the whole buffer was filled.
  return got == static_cast<ssize_t>(length) ? 0 : EIO;
}

// Sectors of the set's own size as ours of 512 bytes.
void add_sectors(SectorRuns& runs, uint64_t first, uint64_t count, uint32_t bytes_per_sector) {
  // With 4096-byte sectors `per` is 8, so 2 sectors from sector 3 become 16 from sector 24. The
  // size must be a multiple of 512, which ewf_medium_open checks before its first call.
  const uint64_t per = bytes_per_sector / medium_sector_size;
  runs_add(runs, first * per, count * per);
}

}  // namespace

EwfMedium::~EwfMedium() {
  // The handle is null until ewf_medium_open has opened a set. Errors are not asked for, as a
  // destructor has nobody to tell.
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
  // libewf answers 1 for a match, 0 for none and -1 for an error, so a file that cannot be read is
  // simply not evidence here.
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
  // Copied now, because libewf's array is freed as soon as the open has been tried, whether it
  // worked or not.
  out.segments.assign(names, names + count);
  libewf_handle_t* handle = nullptr;
  bool opened = libewf_handle_initialize(&handle, &e) == 1 &&
                libewf_handle_open(handle, names, count, LIBEWF_OPEN_READ, &e) == 1;
  libewf_glob_free(names, count, nullptr);
  if (!opened) {
    error = "not a readable evidence set: " + words_of(e);
    // `out` does not own the handle yet, so this path must free it itself.
    if (handle) libewf_handle_free(&handle, nullptr);
    return false;
  }
  // From here on `out` owns the handle, and the failures below just return: the destructor closes
  // and frees it.
  out.handle = handle;
  size64_t size = 0;
  uint32_t bytes_per_sector = 0;
  if (libewf_handle_get_media_size(handle, &size, &e) != 1 ||
      libewf_handle_get_bytes_per_sector(handle, &bytes_per_sector, &e) != 1) {
    error = "its media size cannot be read: " + words_of(e);
    return false;
  }
  // Zero needs a test of its own, as 0 % 512 is 0 and would pass the last one. Sectors of 520
  // bytes are refused, since they leave a remainder of 8.
  if (size % medium_sector_size != 0 || bytes_per_sector == 0 ||
      bytes_per_sector % medium_sector_size != 0) {
    error = "media of " + std::to_string(size) + " bytes in sectors of " +
            std::to_string(bytes_per_sector) + ": not whole sectors of 512 bytes";
    return false;
  }
  out.bytes = size;
  uint8_t md5[16], sha1[20];
  // A set need not hold either hash. Then the string stays empty and the open still succeeds; the
  // error is freed so that `e` is null again for the next call.
  if (libewf_handle_get_md5_hash(handle, md5, sizeof md5, &e) == 1) out.md5 = hex_text(md5);
  if (e) libewf_error_free(&e);
  if (libewf_handle_get_sha1_hash(handle, sha1, sizeof sha1, &e) == 1) out.sha1 = hex_text(sha1);
  if (e) libewf_error_free(&e);
  uint32_t errors = 0;
  // The acquisition errors are optional in the same way: a list or an entry that cannot be read
  // does not fail the open.
  if (libewf_handle_get_number_of_acquiry_errors(handle, &errors, &e) == 1) {
    for (uint32_t i = 0; i < errors; ++i) {
      uint64_t first = 0, sectors = 0;
      if (libewf_handle_get_acquiry_error(handle, i, &first, &sectors, &e) == 1)
        add_sectors(out.acquiry_errors, first, sectors, bytes_per_sector);
    }
  }
  if (e) libewf_error_free(&e);
  // The Medium keeps the address of `out`, so `out` must stay where it is for as long as the
  // Medium is used; its deleted copy operations help to hold that.
  out.medium = {ewf_read, nullptr, nullptr, &out, size / medium_sector_size, bytes_per_sector};
  return true;
}

SectorRuns ewf_checksum_errors(EwfMedium& ewf) {
  SectorRuns runs;
  // The same lock as in ewf_read, so the list is not walked while a read on another thread may be
  // adding to it.
  std::lock_guard hold(ewf.reading);
  libewf_error_t* e = nullptr;
  uint32_t errors = 0;
  // Begins at 512, which makes add_sectors pass runs on unchanged if libewf does not supply a
  // size.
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

bool ewf_write_image(const std::string& base, int raw_fd, uint64_t bytes, const SectorRuns& unread,
                     std::vector<std::string>& segments, std::string& md5, std::string& sha1,
                     std::string& error) {
  libewf_error_t* e = nullptr;
  libewf_handle_t* handle = nullptr;
  char* name = const_cast<char*>(base.c_str());  // libewf's type; it only reads it
  // The way out for libewf failures. The handle is tested because it is null when it could not be
  // made, and null again once it has been freed near the end.
  auto fail = [&](const char* what) {
    error = std::string(what) + ": " + words_of(e);
    if (handle) {
      libewf_handle_close(handle, nullptr);
      libewf_handle_free(&handle, nullptr);
    }
    return false;
  };
  if (libewf_handle_initialize(&handle, &e) != 1 ||
      libewf_handle_open(handle, &name, 1, LIBEWF_OPEN_WRITE, &e) != 1)
    return fail("the evidence set cannot be made");
  // Format, size and sector size are settled before any data is written, as libewf lays out the
  // segments by them.
  if (libewf_handle_set_format(handle, LIBEWF_FORMAT_ENCASE6, &e) != 1 ||
      libewf_handle_set_media_size(handle, bytes, &e) != 1 ||
      libewf_handle_set_bytes_per_sector(handle, medium_sector_size, &e) != 1 ||
      libewf_handle_set_compression_values(handle, LIBEWF_COMPRESSION_NONE, 0, &e) != 1)
    return fail("the evidence set's values cannot be set");
  // The runs go in unconverted, so they must count sectors of medium_sector_size, the size just
  // given to the set.
  for (const SectorRun& r : unread)
    if (libewf_handle_append_acquiry_error(handle, r.first, r.count, &e) != 1)
      return fail("the sectors not read cannot be recorded");
  DigestSet digests;
  digests.wanted = {true, true, false};
  digests_start(digests);
  // The decrypted copy's bytes, a chunk at a time.
  SecretBuffer buffer(1 << 20);
  if (buffer.data == nullptr) {
    digests_wipe(digests);
    error = std::strerror(ENOMEM);
    if (handle) libewf_handle_free(&handle, nullptr);
    return false;
  }
  // An image of 2.5 MiB goes through a 1 MiB buffer as 1, 1 and 0.5 MiB. With `bytes` 0 the loop
  // does not run and the hashes are those of empty data.
  for (uint64_t at = 0; at < bytes; at += buffer.size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(buffer.size, bytes - at));
    int read_error = 0;
    if (!read_fully(raw_fd, buffer.data, length, at, read_error)) {
      digests_wipe(digests);
      // A read that fails without an error number is reported as EIO.
      error = std::string("the copy cannot be read back: ") +
              std::strerror(read_error ? read_error : EIO);
      if (handle) libewf_handle_free(&handle, nullptr);
      return false;
    }
    digests_update(digests, {buffer.data, length});
    if (libewf_handle_write_buffer(handle, buffer.data, length, &e) != static_cast<ssize_t>(length)) {
      digests_wipe(digests);
      return fail("the evidence set cannot be written");
    }
  }
  // Nothing below needs the image's bytes, so the buffer is given up before the set is finished.
  release_secret_buffer(buffer);
  md5 = digest_finish(digests, DigestKind::md5);
  sha1 = digest_finish(digests, DigestKind::sha1);
  digests_wipe(digests);
  // libewf takes the digests' bytes.
  auto bytes_of = [](const std::string& hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
  };
  std::vector<uint8_t> md5_bytes = bytes_of(md5), sha1_bytes = bytes_of(sha1);
  // The hashes must be in the handle before the finalize, which writes the set's closing sections.
  if (libewf_handle_set_md5_hash(handle, md5_bytes.data(), md5_bytes.size(), &e) != 1 ||
      libewf_handle_set_sha1_hash(handle, sha1_bytes.data(), sha1_bytes.size(), &e) != 1)
    return fail("the evidence set's hashes cannot be stored");
  // On success the finalize returns a byte count, so only a negative result is a failure.
  if (libewf_handle_write_finalize(handle, &e) < 0) return fail("the evidence set cannot be finished");
  if (libewf_handle_close(handle, &e) != 0) return fail("the evidence set cannot be closed");
  libewf_handle_free(&handle, nullptr);
  // The segments libewf wrote, found as a reader finds them.
  const std::string first = base + ".E01";
  char** names = nullptr;
  int count = 0;
  if (libewf_glob(first.c_str(), first.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &e) != 1)
    return fail("the evidence set's segments cannot be found");
  segments.assign(names, names + count);
  libewf_glob_free(names, count, nullptr);
  for (const std::string& segment : segments) {
    // fsync flushes the file's data whichever descriptor wrote it, so opening it again for reading
    // is enough.
    const int fd = open(segment.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int sync_error = errno;
    if (fd >= 0) close(fd);
    if (!synced) {
      error = segment + ": " + std::strerror(sync_error);
      return false;
    }
  }
  return true;
}
