// Maps a DOS drive letter from C on to the physical address of its
// partition's boot sector, through the master and extended partition tables
// of the first two hard disks, in the order in which DOS hands out letters.
// Tables are only read.
#pragma once

#include <cstdint>

#include "disk/sector_source.h"

// Physical cylinder, head and sector of the last sector of a partition as
// its table entry gives it.
struct PartitionEnd {
  uint16_t cylinder = 0;
  uint16_t head = 0;
  uint16_t sector = 0;
};

// Extended tables followed from one master table at the most. A chain that
// is longer, or that leads back to a table already walked, is cut there.
inline constexpr int max_extended_depth = 64;

// `letter` is an upper-case letter from 'C' on. On return `drive` is the
// hard disk counted from 0 (BIOS drive 0x80 + drive), and `head` and
// `cylinder` give the track whose sector 1 is the boot sector; `end` is the
// partition's last sector. When no partition has the letter, `drive` is 255
// and the other outputs are left as they were. Tables are read from
// `source`, as BIOS drives 0x80 and 0x81.
void find_partition(const SectorSource& source, char letter, uint16_t& drive, uint16_t& head,
                    uint16_t& cylinder, PartitionEnd& end);

// A drive letter as an option gives it ("a" or "C"): the upper-case
// letter, or 0 when `text` is not one letter.
char parse_drive_letter(const char* text);
