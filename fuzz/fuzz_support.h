// Shared pieces of the fuzz harnesses: an image held in memory and attached
// as a drive of the emulated PC, a private scratch folder, and a check that
// stops the fuzzer when a property does not hold.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/bios.h"

// A broken property is a finding, like a crash.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// An anonymous in-memory file, sized afresh for each input.
struct MemoryImage {
  int fd = -1;
  std::string path;

  // Empties the image and gives it `bytes` bytes of zeros (sparse).
  void reset(uint64_t bytes) {
    if (fd < 0) {
      fd = memfd_create("drellic-fuzz-image", MFD_CLOEXEC);
      if (fd < 0) std::abort();
      path = "/proc/self/fd/" + std::to_string(fd);
    }
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
  }
  void write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size()))
      std::abort();
  }
  // Attaches it as BIOS drive `drive` with `geometry` (zero: worked out).
  void attach(uint8_t drive, DriveGeometry geometry) {
    std::string error;
    if (!attach_drive(drive, path, false, geometry, error)) {
      std::fprintf(stderr, "attach: %s\n", error.c_str());
      std::abort();
    }
  }
};

// A folder of our own under $TMPDIR for the whole fuzzing session.
inline const std::string& scratch_folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drellic-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return folder;
}
