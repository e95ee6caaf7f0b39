// The one gateway through which the program reads or writes a sector.
//
// At first a request goes out on interrupt 13h, through whatever sits on it.
// Once set_bypass_vector() has been called (the resident driver was
// accepted) every request goes straight to the BIOS service at the address
// the driver recorded, so the program sees the raw sectors. The route is
// switched once per run and never back.
#pragma once

#include <cstdint>
#include <span>

#include "disk/geometry.h"
#include "disk/sector_source.h"

inline constexpr uint16_t bios_read = 0x02;
inline constexpr uint16_t bios_write = 0x03;

// Hands one request to the disk service and returns its status byte,
// zero-extended: 0 is success; on a write 0x03 means write-protected.
// `command` is bios_read or bios_write; `sector` is the first sector of
// `count` consecutive sectors on the track; `buffer` holds count sectors.
// A head above 255, a cylinder above 1023, a sector outside 1 to 63 or a
// count above 255 cannot be put in the request and is refused with status
// 0x01 without reaching the service. No retries, no output.
uint16_t bios_disk(uint16_t command, uint16_t drive, uint16_t head, uint16_t cylinder,
                   uint16_t sector, uint16_t count, std::span<uint8_t> buffer);

// bios_disk's reads as a sector source: the dialogue's route.
SectorSource bios_sector_source();

// `entry` is a far address, offset word then segment word (little-endian).
// Later requests take the direct route to it.
void set_bypass_vector(const uint8_t* entry);

// The drive parameters (BIOS function 08h) of a drive, on the current route.
// Returns the status; on success fills the number of cylinders, heads and
// sectors per track the BIOS addresses.
uint16_t get_drive_parameters(uint16_t drive, DriveParameters& parameters);

// Back to the interrupt route (tests only: a run never switches back).
void reset_bios_route();
