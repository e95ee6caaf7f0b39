// Images encrypted and decrypted by the drellic binary itself, through its
// dialogue, for the tests of the decrypted view and its front-ends.
#pragma once

#include <string>

#include "disk_images.h"
#include "test_support.h"

// The dialogue's keys for one run on `letter` ('A' a floppy in -fda, else a
// partition of -hda), with PGPPASS = `passphrase` and QV10CMP = `mode`.
// Each throws std::runtime_error when the run does not end with status 0.
void drellic_encrypt(const std::string& image, char letter, const std::string& passphrase,
                     char mode = 'N');
void drellic_decrypt(const std::string& image, char letter, const std::string& passphrase,
                     char mode = 'N');
// A change of passphrase: the old one from PGPPASS, the new one typed.
void drellic_change(const std::string& image, char letter, const std::string& old_passphrase,
                    const std::string& new_passphrase, char mode = 'N');

// Moves the marker and check value of the encrypted disk whose boot sector
// starts at byte `boot_at` of `image` to the V1.0 layout (offsets 3 and 7),
// and puts back at 502 to 509 the bytes `plain_502` (8 bytes) that stood
// there before the encryption.
void move_marker_to_v10_layout(const std::string& image, size_t boot_at, const Bytes& plain_502);

// A hard disk for the view's tests: a primary partition C: of 3 cylinders,
// and an extended partition with two logical drives, D: (2 cylinders) and
// E: (3 cylinders, type 4).
extern const HardDiskSpec view_test_disk;
// Where the partition of `letter` (C, D or E) of view_test_disk lies.
const PartitionPlace& view_test_partition(const HardDiskLayout& layout, char letter);

// Bytes [from, from + length) of `image`.
Bytes read_range(const std::string& image, size_t from, size_t length);
