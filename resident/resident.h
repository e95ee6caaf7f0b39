// The resident driver KESTOR as the program sees it: its install check and
// the layout of its data block. All words are little-endian and kept as
// byte pairs, so the records have no padding and match the driver's memory
// byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "disk/boot_sector.h"

inline constexpr std::array<uint8_t, 4> resident_version_tag = {'1', '3', '0', 'D'};

// A protection table entry (20 bytes).
struct ProtectEntry {
  uint8_t drive;                        // BIOS drive; 0 free; 0x7F released
  uint8_t letter;
  std::array<uint8_t, 2> first_cylinder;
  uint8_t first_head;
  uint8_t first_sector;                 // always 1
  std::array<uint8_t, 2> end_cylinder;  // first_cylinder + last_cylinder
  uint8_t sectors_per_track;
  uint8_t heads;
  std::array<uint8_t, 2> bytes_per_sector;
  std::array<uint8_t, 4> reserved_12;   // not touched
  uint8_t access_enabled;
  std::array<uint8_t, 3> reserved_17;   // not touched
};

inline constexpr uint8_t protect_entry_free = 0x00;
inline constexpr uint8_t protect_entry_released = 0x7F;

// The driver's data block (356 bytes).
struct ResidentBlock {
  std::array<uint8_t, 4> version;       // "130D"
  std::array<uint8_t, 4> bios_entry;    // far address: offset word, segment word
  CheckValue floppy_check;              // FF FF FF FF: no key
  std::array<uint8_t, 104> floppy_key;  // an IdeaKey in its 104-byte form
  uint8_t floppy_v10;                   // non-zero: V1.0 key
  std::array<uint8_t, 3> reserved_117;
  CheckValue hard_check;
  std::array<uint8_t, 104> hard_key;
  uint8_t hard_v10;
  std::array<uint8_t, 3> reserved_229;
  std::array<uint8_t, 2> marker_offset_v10;
  std::array<uint8_t, 2> marker_offset;
  std::array<uint8_t, 40> reserved_236;
  std::array<ProtectEntry, 4> protect_table;
};

static_assert(sizeof(ProtectEntry) == 20);
static_assert(sizeof(ResidentBlock) == 356);
static_assert(offsetof(ResidentBlock, floppy_v10) == 116);
static_assert(offsetof(ResidentBlock, hard_check) == 120);
static_assert(offsetof(ResidentBlock, hard_v10) == 228);
static_assert(offsetof(ResidentBlock, marker_offset) == 234);
static_assert(offsetof(ResidentBlock, protect_table) == 276);
static_assert(offsetof(ProtectEntry, access_enabled) == 16);

struct ResidentStatus {
  bool missing = false;        // no driver answered
  bool wrong_version = false;  // the older interface, or a tag other than "130D"
};

// The install check. Returns the driver's block, or null with `status` set.
// On success it switches bios_disk to the direct route and writes the two
// marker offsets into the block.
ResidentBlock* check_resident(ResidentStatus& status);

// True when a check value of the driver says "no key".
bool resident_key_absent(const CheckValue& check);
