#include "base/wipe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// A record of 16-bit words, as a key schedule is.
struct Schedule {
  std::array<uint16_t, 52> z;
};

TEST(SecureWipe, ZeroesObjectsAndRanges) {
  Schedule key{};
  key.z.fill(0xBEEF);
  secure_wipe(key);
  for (const uint16_t word : key.z) EXPECT_EQ(word, 0);

  std::array<uint8_t, 10> bytes{};
  bytes.fill(0xFF);
  secure_wipe(bytes.data() + 2, 5);
  EXPECT_EQ(bytes, (std::array<uint8_t, 10>{0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
  secure_wipe(nullptr, 0);  // an empty range is allowed
}

}  // namespace
