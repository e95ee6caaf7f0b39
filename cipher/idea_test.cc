/*
 * Checks the cipher from the inside out: multiplication, then key schedule, then single blocks,
 * then CFB mode. Expected values come from three independent places: a vector table, plain 64-bit
 * arithmetic and Botan. Small helpers turn hex text and random bytes into the cipher's own types.
 * Comparisons with Botan and the table use a schedule under mask 0, since neither knows the masked
 * form; most CFB tests use the real mask and check rules that hold under any schedule. The
 * step-count tests at the end run the same three properties over a shared list of lengths.
 */
#include "cipher/idea.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cipher_test_support.h"

namespace {

// With a mask of 0 the masked and standard schedules would be equal, and the tests that tell them
// apart would prove nothing.
static_assert(subkey_mask != 0);
// No padding: 52 words of 2 bytes are exactly 104 bytes.
static_assert(sizeof(IdeaKey) == idea_key_bytes);
// Modulo 65537 the word 0 is 65536, or -1, and 0xFFFF is -2. So (-1)(-1) = 1, (-1)(1) = 65536,
// which is written 0, and (-2)(-2) = 4.
static_assert(idea_mul(0, 0) == 1 && idea_mul(0, 1) == 0 && idea_mul(0xFFFF, 0xFFFF) == 4);

// Four uppercase digits with leading zeros, because the result is compared as text with the words
// in the vector table: 10 must come out as 000A.
std::string word_hex(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

uint16_t parse_word(const std::string& text) {
  // Hex text puts the high byte first, so 0102 is the word 0x0102. This is unrelated to the
  // little-endian order of key words.
  const Bytes b = parse_hex(text);
  if (b.size() != 2) throw std::runtime_error("not a 16-bit word: " + text);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

IdeaBlock to_block(const Bytes& bytes) {
  // Throws instead of asserting: the fatal gtest assertions work only in functions that return
  // void. The exception still fails the test that called.
  if (bytes.size() != 8) throw std::runtime_error("a block has 8 bytes");
  IdeaBlock block{};
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

// The unmasked schedule, the only one that published vectors and Botan can be compared with.
IdeaKey standard_schedule(const Key& key) {
  IdeaKey schedule{};
  idea_expand_key_masked(key, schedule, 0);
  return schedule;
}

IdeaBlock encrypt(const IdeaBlock& in, const IdeaKey& key) {
  IdeaBlock out{};
  idea_block(in.data(), out.data(), key);
  return out;
}

// A key schedule under the real mask, for the CFB rules.
IdeaKey sample_schedule(uint32_t seed) {
  // The seed is this function's own copy, so the caller's seed stands where it was after the call.
  const Bytes bytes = random_bytes(seed, 16);
  Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  IdeaKey schedule{};
  idea_expand_key(key, schedule);
  return schedule;
}

// Multiplication modulo 65537 straight from its definition.
uint16_t reference_mul(uint16_t a, uint16_t b) {
  // 64 bits are needed: with both operands 0 the product is 2^32, which would wrap to 0 in 32
  // bits. The narrowing on return turns a remainder of 65536 into the word 0.
  const uint64_t x = a == 0 ? 65536 : a;
  const uint64_t y = b == 0 ? 65536 : b;
  return static_cast<uint16_t>((x * y) % 65537);
}

TEST(IdeaKnownAnswer, Table) {
  int blocks = 0;
  for (const VectorLine& line : read_vectors("idea.vec")) {
    SCOPED_TRACE(line.where);
    const auto& f = line.fields;
    if (f[0] == "block") {
      ASSERT_EQ(f.size(), 4u);
      const Bytes standard_key = parse_hex(f[1]);
      const IdeaBlock plain = to_block(parse_hex(f[2]));
      const IdeaBlock expected = to_block(parse_hex(f[3]));
      // The table holds keys in standard form. The code under test needs them converted, while
      // Botan below takes them as they are.
      const IdeaKey schedule = standard_schedule(key_from_standard(standard_key));
      EXPECT_EQ(hex_of(encrypt(plain, schedule)), hex_of(expected));
      IdeaBlock in_place = plain;
      idea_block(in_place.data(), in_place.data(), schedule);
      EXPECT_EQ(hex_of(in_place), hex_of(expected)) << "in place";
      // Checks the table entry itself: if this fails as well, suspect the vector or the key
      // conversion before the cipher.
      EXPECT_EQ(hex_of(peer_idea_block(standard_key, plain)), hex_of(expected)) << "Botan";
      ++blocks;
    } else if (f[0] == "schedule") {
      // The line kind, the key, then the 52 expected subkeys, which is why subkey i is found in
      // field 2 + i.
      ASSERT_EQ(f.size(), 2u + 52u);
      const IdeaKey schedule = standard_schedule(key_from_standard(parse_hex(f[1])));
      for (size_t i = 0; i < 52; ++i) {
        EXPECT_EQ(word_hex(schedule.z[i]), f[2 + i]) << "Z" << i + 1;
      }
    } else if (f[0] == "mul") {
      ASSERT_EQ(f.size(), 4u);
      const uint16_t a = parse_word(f[1]);
      const uint16_t b = parse_word(f[2]);
      EXPECT_EQ(word_hex(idea_mul(a, b)), f[3]) << f[1] << " * " << f[2];
      EXPECT_EQ(word_hex(reference_mul(a, b)), f[3]) << "reference";
    } else {
      // A misspelt kind must fail the test, or its vector would be skipped unnoticed.
      FAIL() << "unknown line kind " << f[0];
    }
  }
  // A table without block lines would otherwise pass without having tested the cipher.
  EXPECT_GT(blocks, 0);
}

TEST(IdeaMul, AgreesWithExactArithmetic) {
  // Every partner of the operands at the edges (0 = 65536, 1, 2^15, -1, -2)
  // in both orders, then a spread of ordinary pairs.
  for (const uint16_t a : {0x0000, 0x0001, 0x0002, 0x8000, 0x8001, 0xFFFE, 0xFFFF}) {
    // The counter is wider than the operand: a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would never end.
    for (uint32_t b = 0; b <= 0xFFFF; ++b) {
      const auto w = static_cast<uint16_t>(b);
      ASSERT_EQ(idea_mul(a, w), reference_mul(a, w)) << word_hex(a) << " * " << word_hex(w);
      ASSERT_EQ(idea_mul(w, a), reference_mul(w, a)) << word_hex(w) << " * " << word_hex(a);
    }
  }
  uint32_t seed = 0x1DEA;
  // Four bytes make one pair of operands, giving 200000 pairs.
  const Bytes noise = random_bytes(seed, 4 * 200000);
  for (size_t i = 0; i < noise.size(); i += 4) {
    const auto a = static_cast<uint16_t>((noise[i] << 8) | noise[i + 1]);
    const auto b = static_cast<uint16_t>((noise[i + 2] << 8) | noise[i + 3]);
    ASSERT_EQ(idea_mul(a, b), reference_mul(a, b)) << word_hex(a) << " * " << word_hex(b);
  }
}

TEST(IdeaCrossCheck, RandomKeysAndBlocksAgreeWithBotan) {
  uint32_t seed = 0xC0FFEE;
  for (int k = 0; k < 300; ++k) {
    const Bytes key_bytes = random_bytes(seed, 16);
    Key key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    const IdeaKey schedule = standard_schedule(key);
    const Bytes standard_key = standard_from_key(key);
    for (int b = 0; b < 16; ++b) {
      const IdeaBlock plain = to_block(random_bytes(seed, 8));
      ASSERT_EQ(hex_of(encrypt(plain, schedule)), hex_of(peer_idea_block(standard_key, plain)))
          << "key " << hex_of(key) << " plaintext " << hex_of(plain);
    }
  }
}

TEST(IdeaSchedule, ZeroKeyGivesTheMaskInEveryWord) {
  IdeaKey schedule{};
  idea_expand_key(Key{}, schedule);
  for (size_t i = 0; i < 52; ++i) EXPECT_EQ(word_hex(schedule.z[i]), word_hex(subkey_mask)) << i;
}

TEST(IdeaSchedule, KeyWordsAreLittleEndian) {
  const Key little = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
  const Key big = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
  const IdeaKey from_little = standard_schedule(little);
  for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(from_little.z[i], i + 1) << "Z" << i + 1;
  // The schedule rotates the 128-bit key left by 25 bits, so this word starts 9 bits into the
  // second key word: (2 << 9) | (3 >> 7) = 0x0400.
  EXPECT_EQ(from_little.z[8], 0x0400);  // first word of the first rotation
  EXPECT_NE(standard_schedule(big).z, from_little.z);
  // The bytes 0, 1 read low byte first give 0x0100, where big-endian reading would give 1.
  EXPECT_EQ(standard_schedule(big).z[0], 0x0100);
}

TEST(IdeaSchedule, MaskIsOnEveryWordAndDeterministic) {
  uint32_t seed = 0x5EED;
  for (int k = 0; k < 50; ++k) {
    const Bytes bytes = random_bytes(seed, 16);
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    const IdeaKey plain = standard_schedule(key);
    IdeaKey masked{}, again{};
    idea_expand_key(key, masked);
    idea_expand_key(key, again);
    EXPECT_EQ(masked.z, again.z);
    for (size_t i = 0; i < 52; ++i) {
      // An exclusive-or per word, not a change to the key before expansion: masking the key would
      // spread the mask through the rotations and fail here.
      ASSERT_EQ(masked.z[i], plain.z[i] ^ subkey_mask) << "key " << hex_of(key) << " Z" << i + 1;
    }
  }
}

TEST(IdeaSchedule, KeysDifferingInOneByteGiveDifferentSchedules) {
  const Key base = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  IdeaKey base_schedule{};
  idea_expand_key(base, base_schedule);
  for (size_t i = 0; i < base.size(); ++i) {
    // Flips the lowest bit, the highest bit and the whole byte, so a byte that is dropped or cut
    // short during expansion is noticed.
    for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
      Key other = base;
      other[i] ^= flip;
      IdeaKey other_schedule{};
      idea_expand_key(other, other_schedule);
      EXPECT_NE(other_schedule.z, base_schedule.z) << "byte " << i << " ^ " << int{flip};
    }
  }
}

TEST(IdeaSchedule, BytesAreLittleEndianWordsAndRoundTrip) {
  IdeaKey schedule{};
  // Word i gets low byte 2(i + 1) and high byte 0x80 + (i + 1), so swapped bytes or misplaced
  // words show. The first is 0x8102, stored as 02 81; the last is 0xB468, stored as 68 B4.
  for (size_t i = 0; i < 52; ++i) schedule.z[i] = static_cast<uint16_t>(0x0102 * (i + 1) + 0x8000);
  std::array<uint8_t, idea_key_bytes> bytes{};
  idea_key_to_bytes(schedule, bytes);
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(bytes[1], 0x81);
  EXPECT_EQ(bytes[102], static_cast<uint8_t>(schedule.z[51]));
  EXPECT_EQ(bytes[103], static_cast<uint8_t>(schedule.z[51] >> 8));
  IdeaKey back{};
  idea_key_from_bytes(bytes, back);
  EXPECT_EQ(back.z, schedule.z);
}

// The CFB rules: one block encryption per step, ciphertext fed back, and
// the iv left as the encryption of the last ciphertext block.

TEST(IdeaCfb, OneStepTouchesNoDataAndEnciphersTheIv) {
  const IdeaKey key = sample_schedule(1);
  const IdeaBlock start = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const bool decrypting : {false, true}) {
    SCOPED_TRACE(decrypting ? "decrypt" : "encrypt");
    IdeaBlock iv = start;
    std::array<uint8_t, 16> in{}, out{};
    // Different fill patterns, so that a copy from one buffer to the other would show as well as a
    // stray write.
    in.fill(0x11);
    out.fill(0x22);
    const auto in_before = in;
    const auto out_before = out;
    if (decrypting) {
      idea_cfb_decrypt(iv.data(), key, in.data(), out.data(), 1);
    } else {
      idea_cfb_encrypt(iv.data(), key, in.data(), out.data(), 1);
    }
    EXPECT_EQ(hex_of(iv), hex_of(encrypt(start, key)));
    EXPECT_EQ(in, in_before);
    EXPECT_EQ(out, out_before);
    // The first call replaced the iv, so it is put back before the second.
    iv = start;
    if (decrypting) {
      // One step covers zero data blocks, so the buffers must not be dereferenced and null is
      // allowed.
      idea_cfb_decrypt(iv.data(), key, nullptr, nullptr, 1);
    } else {
      idea_cfb_encrypt(iv.data(), key, nullptr, nullptr, 1);
    }
    EXPECT_EQ(hex_of(iv), hex_of(encrypt(start, key))) << "without buffers";
  }
}

// Unlike one step, which enciphers the iv, zero steps must leave even the iv alone. The filled
// output would reveal a block written by a count that wrapped below zero.
TEST(IdeaCfb, ZeroStepsTouchNothing) {
  const IdeaKey key = sample_schedule(2);
  const IdeaBlock start = {8, 7, 6, 5, 4, 3, 2, 1};
  IdeaBlock iv = start;
  std::array<uint8_t, 8> out{};
  out.fill(0x5A);
  const std::array<uint8_t, 8> in{};
  idea_cfb_encrypt(iv.data(), key, in.data(), out.data(), 0);
  idea_cfb_decrypt(iv.data(), key, in.data(), out.data(), 0);
  EXPECT_EQ(iv, start);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}));
}

TEST(IdeaCfb, TwoStepsOverZeroBytesGiveTheKeystream) {
  const IdeaKey key = sample_schedule(3);
  const IdeaBlock start = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3};
  IdeaBlock iv = start;
  const IdeaBlock zeros{};
  IdeaBlock out{};
  // Two steps are one data block. Ciphertext is plaintext exclusive-or E(iv), so zeros expose
  // E(iv) itself, and the second encryption is then applied to that ciphertext.
  idea_cfb_encrypt(iv.data(), key, zeros.data(), out.data(), 2);
  EXPECT_EQ(hex_of(out), hex_of(encrypt(start, key)));
  EXPECT_EQ(hex_of(iv), hex_of(encrypt(out, key)));
}

TEST(IdeaCfb, DataMatchesBotanCfbAndTheIvIsEncipheredOnceMore) {
  // The data is textbook 64-bit CFB; only the iv left behind differs: it is
  // E(last ciphertext block), not that block. Mask 0 lets Botan follow.
  uint32_t seed = 0xCFB;
  for (const size_t blocks : {1u, 2u, 7u, 64u, 100u}) {
    const Bytes key_bytes = random_bytes(seed, 16);
    Key key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    const IdeaKey schedule = standard_schedule(key);
    const IdeaBlock start = to_block(random_bytes(seed, 8));
    const Bytes plain = random_bytes(seed, 8 * blocks);
    const Bytes expected = peer_cfb_encrypt(standard_from_key(key), start, plain);

    IdeaBlock iv = start;
    Bytes cipher(plain.size());
    // One step more than there are blocks: the extra encryption is the one that ends up in the iv.
    idea_cfb_encrypt(iv.data(), schedule, plain.data(), cipher.data(),
                     static_cast<uint16_t>(blocks + 1));
    EXPECT_EQ(hex(cipher, cipher.size()), hex(expected, expected.size())) << blocks << " blocks";
    IdeaBlock last{};
    // Taking the last 8 bytes is valid because each length in the list has at least one block.
    std::copy(cipher.end() - 8, cipher.end(), last.begin());
    EXPECT_EQ(hex_of(iv), hex_of(encrypt(last, schedule))) << blocks << " blocks";
  }
}

struct CfbCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only characters
  // gtest accepts there.
  const char* name;
  // At least 1: the tests compute 8 * (steps - 1) unsigned, and 0 would wrap to a size of almost 4
  // GiB.
  uint16_t steps;
};

class IdeaCfbSteps : public testing::TestWithParam<CfbCase> {};

TEST_P(IdeaCfbSteps, DecryptUndoesEncryptAndLeavesTheSameIv) {
  const uint16_t steps = GetParam().steps;
  const size_t size = 8u * (steps - 1u);
  uint32_t seed = 0xABCD + steps;
  const IdeaKey key = sample_schedule(seed);
  const IdeaBlock start = to_block(random_bytes(seed, 8));
  const Bytes plain = random_bytes(seed, size);

  IdeaBlock enc_iv = start;
  Bytes cipher(size);
  idea_cfb_encrypt(enc_iv.data(), key, plain.data(), cipher.data(), steps);
  // With one step both buffers are empty and therefore equal, so the inequality can only be asked
  // for when there is data.
  if (size > 0) {
    EXPECT_NE(cipher, plain);
  }

  IdeaBlock dec_iv = start;
  Bytes back(size);
  idea_cfb_decrypt(dec_iv.data(), key, cipher.data(), back.data(), steps);
  EXPECT_EQ(hex(back, size), hex(plain, size));
  // Encryption feeds back its output and decryption its input. Both are the ciphertext, so both
  // directions end with the same iv.
  EXPECT_EQ(hex_of(dec_iv), hex_of(enc_iv));
}

TEST_P(IdeaCfbSteps, InPlaceEqualsSeparateBuffers) {
  const uint16_t steps = GetParam().steps;
  const size_t size = 8u * (steps - 1u);
  uint32_t seed = 0x1234 + steps;
  const IdeaKey key = sample_schedule(seed);
  const IdeaBlock start = to_block(random_bytes(seed, 8));
  const Bytes data = random_bytes(seed, size);
  for (const bool decrypting : {false, true}) {
    SCOPED_TRACE(decrypting ? "decrypt" : "encrypt");
    auto run = decrypting ? idea_cfb_decrypt : idea_cfb_encrypt;
    IdeaBlock iv_apart = start;
    Bytes apart(size);
    run(iv_apart.data(), key, data.data(), apart.data(), steps);
    IdeaBlock iv_in_place = start;
    Bytes in_place = data;
    // Decryption is the delicate direction here: each ciphertext block is also the next cipher
    // input, so it must be read before the plaintext overwrites it.
    run(iv_in_place.data(), key, in_place.data(), in_place.data(), steps);
    EXPECT_EQ(hex(in_place, size), hex(apart, size));
    EXPECT_EQ(hex_of(iv_in_place), hex_of(iv_apart));
  }
}

TEST_P(IdeaCfbSteps, BytesAfterTheLastBlockAreUntouched) {
  const uint16_t steps = GetParam().steps;
  const size_t size = 8u * (steps - 1u);
  uint32_t seed = 0x7777 + steps;
  const IdeaKey key = sample_schedule(seed);
  // 13 spare bytes are more than one block and not a whole number of blocks, so both a full block
  // too many and a partial overrun land inside the checked tail.
  const Bytes data = random_bytes(seed, size + 13);
  for (const bool decrypting : {false, true}) {
    SCOPED_TRACE(decrypting ? "decrypt" : "encrypt");
    auto run = decrypting ? idea_cfb_decrypt : idea_cfb_encrypt;
    IdeaBlock iv{};
    Bytes out(size + 13, 0xA5);
    run(iv.data(), key, data.data(), out.data(), steps);
    EXPECT_EQ(hex(Bytes(out.begin() + static_cast<long>(size), out.end())),
              hex(Bytes(13, 0xA5)));
    // In place, the tail keeps its own (input) bytes.
    Bytes in_place = data;
    iv = {};
    run(iv.data(), key, in_place.data(), in_place.data(), steps);
    EXPECT_TRUE(std::equal(in_place.begin() + static_cast<long>(size), in_place.end(),
                           data.begin() + static_cast<long>(size)));
  }
}

// From no data at all, through one and two blocks, to 64 blocks (512 bytes) and 1000 blocks (8000
// bytes).
INSTANTIATE_TEST_SUITE_P(Steps, IdeaCfbSteps,
                         testing::Values(CfbCase{"one", 1}, CfbCase{"two", 2},
                                         CfbCase{"three", 3}, CfbCase{"sector", 65},
                                         CfbCase{"long", 1001}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
