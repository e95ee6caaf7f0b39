// Geometries of a disk: the records of a drive's geometry and of what the
// BIOS reports of it, the standard floppy formats by size, and the guess
// QEMU and fdisk make of a hard disk's from its master table. Pure: the
// master table and the size are passed in.
#pragma once

#include <cstdint>
#include <span>

struct DriveGeometry {
  uint16_t cylinders = 0;
  uint16_t heads = 0;
  uint16_t sectors_per_track = 0;
};

// What the BIOS reports of a drive (function 08h): the cylinders, heads and
// sectors per track it addresses.
struct DriveParameters {
  uint16_t cylinders = 0;
  uint16_t heads = 0;
  uint16_t sectors_per_track = 0;
};

// True when `bytes` is the size of a standard floppy (160 KiB to 2.88
// MiB), with its geometry.
bool standard_floppy_geometry(uint64_t bytes, DriveGeometry& geometry);

// The guess QEMU and fdisk make from the CHS ends of the master table
// `mbr`'s entries (512 bytes, signed) for a disk of `total_sectors`
// sectors; false when the table gives nothing usable.
bool guess_geometry_from_table(std::span<const uint8_t> mbr, uint64_t total_sectors,
                               DriveGeometry& geometry);
// True when every used entry of the master table starts and ends where its
// CHS fields say under `geometry`.
bool table_agrees_with(std::span<const uint8_t> mbr, const DriveGeometry& geometry);

// The geometry a hard disk of `total_sectors` sectors is attached with when
// none is given: guess_geometry_from_table, else 16 heads and 63 sectors.
// False when the disk is too small for either.
bool guess_hard_disk_geometry(std::span<const uint8_t> mbr, uint64_t total_sectors,
                              DriveGeometry& geometry);
