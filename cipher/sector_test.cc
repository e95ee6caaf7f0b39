#include "cipher/sector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cipher/md5.h"
#include "cipher_test_support.h"

namespace {

constexpr VolumeSerial serial_a = {0x78, 0x56, 0x34, 0x12};

Key key_from(const Bytes& bytes) {
  Key key{};
  if (bytes.size() != key.size()) throw std::runtime_error("a key has 16 bytes");
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

IdeaKey schedule_of(const Key& key) {
  IdeaKey schedule{};
  idea_expand_key(key, schedule);
  return schedule;
}

IdeaKey sample_schedule(uint32_t seed) { return schedule_of(key_from(random_bytes(seed, 16))); }

IdeaBlock encrypt_block(const IdeaBlock& in, const IdeaKey& key) {
  IdeaBlock out{};
  idea_block(in.data(), out.data(), key);
  return out;
}

// 0, 1, 2, ... : a plaintext whose blocks all differ.
Bytes counting(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

struct IvCase {
  const char* name;
  uint16_t cylinder, head, sector;
  VolumeSerial serial;
  const char* expected;
};

TEST(SectorIv, LaysOutAddressAndSerial) {
  const IvCase cases[] = {
      {"boot track", 0, 0, 1, serial_a, "00000001 78563412"},
      {"cylinder 300", 300, 1, 18, serial_a, "2c010112 78563412"},
      {"largest BIOS address", 1023, 255, 63, {0xFF, 0, 0xFF, 0}, "ff03ff3f ff00ff00"},
      {"full 16-bit cylinder", 0xABCD, 3, 9, {1, 2, 3, 4}, "cdab0309 01020304"},
      {"head and sector keep their low byte", 5, 0x1FE, 0x102, {9, 8, 7, 6}, "0500fe02 09080706"},
  };
  for (const IvCase& c : cases) {
    const IdeaBlock iv = sector_iv(c.cylinder, c.head, c.sector, c.serial);
    std::string expected = c.expected;
    expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
    EXPECT_EQ(hex_of(iv), hex(parse_hex(expected), 8)) << c.name;
  }
}

TEST(SectorCipher, ZeroSectorEnciphersToTheKeystream) {
  const IdeaKey key = sample_schedule(7);
  Bytes sector(512, 0);
  encrypt_sector(sector, 300, 1, 5, serial_a, key);
  IdeaBlock expected = encrypt_block(encrypt_block(sector_iv(300, 1, 5, serial_a), key), key);
  for (size_t j = 0; j < 64; ++j) {
    IdeaBlock got{};
    std::copy_n(sector.begin() + static_cast<long>(8 * j), 8, got.begin());
    ASSERT_EQ(hex_of(got), hex_of(expected)) << "block " << j;
    expected = encrypt_block(got, key);
  }
}

TEST(SectorCipher, MatchesBotanCfbUnderTheStandardSchedule) {
  // With mask 0 a sector is textbook CFB from the iv E(sector_iv).
  uint32_t seed = 0x5EC7;
  for (const uint16_t size : {512, 1024, 128, 100}) {
    const Key key = key_from(random_bytes(seed, 16));
    IdeaKey schedule{};
    idea_expand_key_masked(key, schedule, 0);
    const Bytes plain = random_bytes(seed, size);
    Bytes sector = plain;
    encrypt_sector(sector, 79, 1, 18, serial_a, schedule);

    const size_t whole = size / 8 * 8;
    Bytes expected = peer_cfb_encrypt(standard_from_key(key),
                                      encrypt_block(sector_iv(79, 1, 18, serial_a), schedule),
                                      Bytes(plain.begin(), plain.begin() + static_cast<long>(whole)));
    expected.insert(expected.end(), plain.begin() + static_cast<long>(whole), plain.end());
    EXPECT_EQ(hex(sector, size), hex(expected, size)) << size << " bytes";
  }
}

struct SizeCase {
  const char* name;
  size_t size;
};

class SectorSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(SectorSizes, DecryptUndoesEncryptAndTheTailStaysPlain) {
  const size_t size = GetParam().size;
  const size_t plain_tail = size % 8;
  const IdeaKey key = sample_schedule(11);
  const Bytes plain = counting(size);
  // The sector sits inside a larger buffer whose other bytes must not move.
  Bytes buffer(size + 24, 0xEE);
  std::copy(plain.begin(), plain.end(), buffer.begin() + 8);
  const std::span<uint8_t> sector(buffer.data() + 8, size);

  encrypt_sector(sector, 2, 1, 9, serial_a, key);
  if (size >= 8) {
    EXPECT_NE(Bytes(sector.begin(), sector.end()), plain);
  }
  for (size_t i = 0; i < size - plain_tail; i += 8) {
    EXPECT_FALSE(std::equal(sector.begin() + static_cast<long>(i),
                            sector.begin() + static_cast<long>(i + 8),
                            plain.begin() + static_cast<long>(i)))
        << "block at " << i << " left plain";
  }
  EXPECT_TRUE(std::equal(sector.end() - static_cast<long>(plain_tail), sector.end(),
                         plain.end() - static_cast<long>(plain_tail)))
      << "tail of " << plain_tail << " bytes";

  decrypt_sector(sector, 2, 1, 9, serial_a, key);
  EXPECT_EQ(hex(sector, size), hex(plain, size));
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 8, [](uint8_t b) { return b == 0xEE; }));
  EXPECT_TRUE(std::all_of(buffer.end() - 16, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SectorSizes,
                         testing::Values(SizeCase{"s512", 512}, SizeCase{"s1024", 1024},
                                         SizeCase{"s128", 128}, SizeCase{"s4096", 4096},
                                         SizeCase{"s100", 100}, SizeCase{"s515", 515},
                                         SizeCase{"s7", 7}, SizeCase{"s0", 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SectorCipher, EveryAddressFieldAndSerialByteChangesTheCiphertext) {
  const IdeaKey key = sample_schedule(13);
  const Bytes plain = counting(512);
  auto cipher_at = [&](uint16_t c, uint16_t h, uint16_t s, const VolumeSerial& serial) {
    Bytes sector = plain;
    encrypt_sector(sector, c, h, s, serial, key);
    return sector;
  };
  const Bytes base = cipher_at(300, 1, 2, serial_a);
  EXPECT_NE(cipher_at(301, 1, 2, serial_a), base);
  EXPECT_NE(cipher_at(300 + 256, 1, 2, serial_a), base);
  EXPECT_NE(cipher_at(300, 0, 2, serial_a), base);
  EXPECT_NE(cipher_at(300, 1, 3, serial_a), base);
  for (size_t i = 0; i < 4; ++i) {
    VolumeSerial other = serial_a;
    other[i] ^= 1;
    EXPECT_NE(cipher_at(300, 1, 2, other), base) << "serial byte " << i;
  }
  EXPECT_EQ(cipher_at(300, 1, 2, serial_a), base) << "same address, same ciphertext";
}

TEST(SectorCipher, RekeyingEqualsEncryptingThePlaintextWithTheNewKey) {
  const IdeaKey old_key = sample_schedule(17);
  const IdeaKey new_key = sample_schedule(19);
  const Bytes plain = counting(512);
  Bytes disk = plain;
  encrypt_sector(disk, 40, 0, 3, serial_a, old_key);
  decrypt_sector(disk, 40, 0, 3, serial_a, old_key);
  encrypt_sector(disk, 40, 0, 3, serial_a, new_key);
  Bytes direct = plain;
  encrypt_sector(direct, 40, 0, 3, serial_a, new_key);
  EXPECT_EQ(hex(disk, 512), hex(direct, 512));
  Bytes wrong = disk;
  decrypt_sector(wrong, 40, 0, 3, serial_a, old_key);
  EXPECT_NE(wrong, plain) << "the old key no longer opens it";
}

// Pins the on-disk form under the real subkey mask: a change to the mask,
// the iv layout or the CFB rules makes existing disks unreadable.
TEST(SectorKnownAnswer, Table) {
  for (const VectorLine& line : read_vectors("sector.vec")) {
    SCOPED_TRACE(line.where);
    const auto& f = line.fields;
    ASSERT_EQ(f.size(), 9u);
    ASSERT_EQ(f[0], "sector");
    const IdeaKey key = schedule_of(key_from(parse_hex(f[1])));
    const Bytes serial_bytes = parse_hex(f[5]);
    ASSERT_EQ(serial_bytes.size(), 4u);
    VolumeSerial serial{};
    std::copy(serial_bytes.begin(), serial_bytes.end(), serial.begin());
    const auto cylinder = static_cast<uint16_t>(std::stoul(f[2]));
    const auto head = static_cast<uint16_t>(std::stoul(f[3]));
    const auto sector_number = static_cast<uint16_t>(std::stoul(f[4]));
    const Bytes plain = counting(std::stoul(f[6]));

    Bytes sector = plain;
    encrypt_sector(sector, cylinder, head, sector_number, serial, key);
    Md5Context ctx;
    md5_init(ctx);
    md5_update(ctx, sector.data(), static_cast<uint16_t>(sector.size()));
    Md5Digest digest{};
    md5_final(digest.data(), ctx);
    EXPECT_EQ(hex(std::span(sector).first(8)), hex(parse_hex(f[7]))) << "first block";
    EXPECT_EQ(hex_of(digest), hex(parse_hex(f[8]), 16)) << "MD5 of the ciphertext";
    decrypt_sector(sector, cylinder, head, sector_number, serial, key);
    EXPECT_EQ(sector, plain);
  }
}

}  // namespace
