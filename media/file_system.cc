/*
 * Puts the boot sector into a memory file, lets libblkid probe that file as if it were a device,
 * and copies the values found into a FileSystemInfo.
 */
#include "media/file_system.h"

#include <blkid/blkid.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The boot sector at the start of an otherwise empty 64 KiB file in
// memory: what the probers of a FAT file system look at.
constexpr off_t probe_bytes = 64 * 1024;

std::string value_of(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || value == nullptr) return {};
  // libblkid may count the terminating NUL in the length: "vfat" with length 5 is cut to 4.
  return std::string(value, length > 0 && value[length - 1] == 0 ? length - 1 : length);
}

}  // namespace

bool probe_file_system(std::span<const uint8_t> boot_sector, FileSystemInfo& out) {
  // Cleared first, so a failure leaves no values of an earlier probe.
  out = FileSystemInfo{};
  const int fd = memfd_create("drellic-boot-sector", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  // The sector is written first, then ftruncate extends the file with zeros to the size given to
  // the probe.
  if (write(fd, boot_sector.data(), boot_sector.size()) == static_cast<ssize_t>(boot_sector.size()) &&
      ftruncate(fd, probe_bytes) == 0) {
    if (blkid_probe probe = blkid_new_probe()) {
      if (blkid_probe_set_device(probe, fd, 0, probe_bytes) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(
            probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
        // Only 0 is a clear answer; safeprobe returns other values for nothing found, for an error
        // and for several file systems matching at once.
        if (blkid_do_safeprobe(probe) == 0) {
          out.type = value_of(probe, "TYPE");
          out.version = value_of(probe, "VERSION");
          out.label = value_of(probe, "LABEL");
          out.uuid = value_of(probe, "UUID");
          found = !out.type.empty();
        }
      }
      blkid_free_probe(probe);
    }
  }
  close(fd);
  return found;
}
