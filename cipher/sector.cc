#include "cipher/sector.h"

#include <algorithm>

namespace {

// bytes_per_sector / 8 blocks plus the step of the iv. A sector is at most
// 65535 bytes (its size is a 16-bit count), which keeps this in 16 bits.
uint16_t sector_steps(std::span<uint8_t> data) {
  const size_t size = std::min<size_t>(data.size(), 0xFFFF);
  return static_cast<uint16_t>(size / 8 + 1);
}

// The working iv of a sector: its address enciphered once.
IdeaBlock working_iv(uint16_t cylinder, uint16_t head, uint16_t sector_number,
                     const VolumeSerial& volume_serial, const IdeaKey& key) {
  IdeaBlock iv = sector_iv(cylinder, head, sector_number, volume_serial);
  idea_cfb_encrypt(iv.data(), key, nullptr, nullptr, 1);
  return iv;
}

}  // namespace

IdeaBlock sector_iv(uint16_t cylinder, uint16_t head, uint16_t sector_number,
                    const VolumeSerial& volume_serial) {
  return {static_cast<uint8_t>(cylinder),      static_cast<uint8_t>(cylinder >> 8),
          static_cast<uint8_t>(head),          static_cast<uint8_t>(sector_number),
          volume_serial[0],                    volume_serial[1],
          volume_serial[2],                    volume_serial[3]};
}

void encrypt_sector(std::span<uint8_t> data, uint16_t cylinder, uint16_t head,
                    uint16_t sector_number, const VolumeSerial& volume_serial,
                    const IdeaKey& key) {
  IdeaBlock iv = working_iv(cylinder, head, sector_number, volume_serial, key);
  idea_cfb_encrypt(iv.data(), key, data.data(), data.data(), sector_steps(data));
}

void decrypt_sector(std::span<uint8_t> data, uint16_t cylinder, uint16_t head,
                    uint16_t sector_number, const VolumeSerial& volume_serial,
                    const IdeaKey& key) {
  IdeaBlock iv = working_iv(cylinder, head, sector_number, volume_serial, key);
  idea_cfb_decrypt(iv.data(), key, data.data(), data.data(), sector_steps(data));
}
