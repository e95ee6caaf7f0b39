// The BIOS disk service's numbers that every part of the program shares:
// the status values a request returns in AH, and the number of the first
// hard disk (floppies are 00h and 01h). Their one home: the emulated
// service returns them, and the pure routines over a sector source and
// the view's medium speak them.
#pragma once

#include <cstdint>

inline constexpr uint8_t bios_status_ok = 0x00;
inline constexpr uint8_t bios_status_bad_command = 0x01;     // unknown function, bad count, short buffer
inline constexpr uint8_t bios_status_write_protected = 0x03; // write to a read-only medium
inline constexpr uint8_t bios_status_sector_not_found = 0x04; // outside the geometry or the medium
inline constexpr uint8_t bios_status_media_error = 0x10;     // host read or write error (EIO)
inline constexpr uint8_t bios_status_controller = 0x20;      // any other host error
inline constexpr uint8_t bios_status_not_ready = 0x80;       // no medium / no such drive

inline constexpr uint16_t first_hard_disk = 0x80;
