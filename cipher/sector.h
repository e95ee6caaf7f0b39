// The on-disk form of an encrypted sector. Every sector of the processed
// range but the boot sector holds the ciphertext of its plaintext, same
// length, same address, nothing else. Each sector is 64-bit CFB on its own:
// with E the block function under the disk's schedule,
//   C1 = P1 xor E(E(sector_iv)),  Cj = Pj xor E(C(j-1)).
// The last (size mod 8) bytes of a sector stay plain.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "cipher/idea.h"

// The boot sector's 4 volume serial bytes, in their order: the same type as
// disk/boot_sector.h names, declared here so that the cipher needs no disk.
using VolumeSerial = std::array<uint8_t, 4>;

// The sector's initial vector: cylinder low and high byte, head, sector
// number (1-based), then the 4 volume serial bytes in their order.
IdeaBlock sector_iv(uint16_t cylinder, uint16_t head, uint16_t sector_number,
                    const VolumeSerial& volume_serial);

// Enciphers or deciphers the sector `data` (bytes_per_sector bytes, so at
// most 65535) in place; the last (size mod 8) bytes are left as they are.
// The address is the physical one the BIOS request names. Every sector is
// independent: the iv is built afresh from the address each time.
void encrypt_sector(std::span<uint8_t> data, uint16_t cylinder, uint16_t head,
                    uint16_t sector_number, const VolumeSerial& volume_serial,
                    const IdeaKey& key);
void decrypt_sector(std::span<uint8_t> data, uint16_t cylinder, uint16_t head,
                    uint16_t sector_number, const VolumeSerial& volume_serial,
                    const IdeaKey& key);
