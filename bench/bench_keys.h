// Keys shared by the benchmarks, and their form for the peer libraries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/idea.h"

inline constexpr Key old_key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
inline constexpr Key new_key = {0xA5, 0x5A, 0x0F, 0xF0, 0x33, 0xCC, 0x66, 0x99,
                                0x12, 0x21, 0x34, 0x43, 0x56, 0x65, 0x78, 0x87};

// The published form of a key: drellic reads the key words little-endian,
// the libraries big-endian.
inline std::array<uint8_t, 16> standard_key(const Key& key) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; i += 2) {
    out[i] = key[i + 1];
    out[i + 1] = key[i];
  }
  return out;
}

inline IdeaKey schedule_of(const Key& key) {
  IdeaKey schedule{};
  idea_expand_key(key, schedule);
  return schedule;
}
