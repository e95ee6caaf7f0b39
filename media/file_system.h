// The file system a boot sector begins, as libblkid names it ("vfat",
// "FAT12"), with its label and UUID, for the reports of drellic-img: an
// encrypted disk's boot sector is readable as it stands, so this needs no
// key. Only the boot sector is looked at, never the disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct FileSystemInfo {
  std::string type, version, label, uuid;
};

// False when libblkid finds no file system there.
bool probe_file_system(std::span<const uint8_t> boot_sector, FileSystemInfo& out);
