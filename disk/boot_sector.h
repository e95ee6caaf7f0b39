// The boot sector of a floppy or partition: sector 1 of the track at its
// DiskAddress, never enciphered. Everything the program reads from it or
// writes into it is defined here.
//
// Layout (byte offsets, numbers little-endian):
//     3   8  OEM name: marker and check value of the V1.0 layout
//    11   2  bytes per sector
//    19   2  total sectors, 16-bit (used when the 32-bit field is 0)
//    24   2  sectors per track
//    26   2  heads
//    32   4  total sectors, 32-bit (used whenever it is not 0)
//    39   4  volume serial number, taken as the 4 bytes that stand there
//   502   4  marker "VRAX", current layout
//   506   4  check value of the key, current layout
//   510   2  signature 0x55 0xAA
//
// Encryption marker: "VRAX", byte for byte and case-sensitive, at
// marker_offset (current layout, the only one written) or at
// marker_offset_v10 (read, and removed at the next change of key or
// decryption). The check value stands right behind the marker. A candidate
// check value matches the disk when it equals the 4 bytes at 7 or at 506,
// whichever layout the marker is in.
//
// In-progress marker: "VRAP" at marker_offset, with the check value of the
// key the pass is writing behind it (for a decryption, which writes no key,
// the check value of the key it removes), from a pass's first write until
// its last zone is durable. Such a disk is partly under one state and
// partly under another, so it is neither marked nor plain: only the pass's
// journal can tell its sectors apart.
//
// Pass id: the in-progress boot sector carries, over the OEM name (bytes 3
// to 10), 8 random bytes that name the pass; its journal records them, so
// that the journal is found by the disk itself, wherever the disk is now,
// and a copy of the disk from another pass never takes it. The journal
// also keeps what bytes 3 to 10 become once the pass is done, so the final
// boot sector is byte for byte what it would be without the id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t boot_sector_size = 512;
inline constexpr uint16_t marker_offset_v10 = 3;
inline constexpr uint16_t marker_offset = 502;
inline constexpr std::array<uint8_t, 4> encryption_marker = {'V', 'R', 'A', 'X'};
inline constexpr std::array<uint8_t, 4> in_progress_marker = {'V', 'R', 'A', 'P'};
// Written over a marker and check value that are removed.
inline constexpr std::array<uint8_t, 8> unmarked_filler = {'M', 'S', 'D', 'O', 'S', ' ', ' ', ' '};

inline constexpr uint16_t pass_id_offset = 3;
using PassId = std::array<uint8_t, 8>;

// Where the boot sector lies: sector 1 of this track. `drive` is the BIOS
// drive number (0x00 A, 0x01 B, 0x80 + n hard disk n).
struct DiskAddress {
  uint16_t drive = 0;
  uint16_t cylinder = 0;
  uint16_t head = 0;
};

using BootSectorView = std::span<const uint8_t, boot_sector_size>;
using BootSectorEdit = std::span<uint8_t, boot_sector_size>;

// 4 bytes: the first four bytes of an MD5 digest, always handled as a string.
using CheckValue = std::array<uint8_t, 4>;
// Boot-sector bytes 39 to 42 in their order.
using VolumeSerial = std::array<uint8_t, 4>;

struct DiskGeometry {
  uint16_t last_cylinder = 0;  // counted from the boot sector's cylinder
  uint16_t heads = 0;
  uint16_t sectors_per_track = 0;
  uint16_t bytes_per_sector = 0;
  VolumeSerial volume_serial{};
};

// True when bytes 510 and 511 are 0x55 0xAA.
bool has_boot_signature(BootSectorView boot);

// Total sectors: the 32-bit field, or the 16-bit one when that is 0.
uint32_t total_sectors(BootSectorView boot);

// The geometry the BPB gives. last_cylinder is the number of cylinders,
// whole or begun, that the total sectors fill from the start of the boot
// sector's cylinder, minus 1, in 16 bits. With 0 heads or 0 sectors per
// track it is 0, and a total of 0 wraps to 65535; such a disk is refused
// before the pass.
DiskGeometry get_geometry(BootSectorView boot);

// True when the marker stands at marker_offset_v10 or at marker_offset.
bool boot_sector_marked(BootSectorView boot);

// True when the in-progress marker stands at marker_offset.
bool boot_sector_in_progress(BootSectorView boot);

// True when `check` equals the 4 bytes at 7 or at 506.
bool check_matches_disk(BootSectorView boot, const CheckValue& check);

// Records the marker and check value at marker_offset; a V1.0 marker at
// offset 3 is replaced by unmarked_filler.
void mark_boot_sector(BootSectorEdit boot, const CheckValue& check);

// Removes the marker: unmarked_filler at offset 3 when the V1.0 marker
// stands there, and at marker_offset in any case.
void unmark_boot_sector(BootSectorEdit boot);

// Records the in-progress marker and `check` at marker_offset; a V1.0
// marker at offset 3 is replaced by unmarked_filler, so that no layout
// calls the disk encrypted while a pass is under way.
void mark_in_progress(BootSectorEdit boot, const CheckValue& check);

// Puts the pass's id over bytes 3 to 10 (an in-progress boot sector).
void mark_pass_id(BootSectorEdit boot, const PassId& id);
// The 8 bytes at 3: the pass's id on an in-progress boot sector.
PassId boot_sector_pass_id(BootSectorView boot);
