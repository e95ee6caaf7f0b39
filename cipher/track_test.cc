#include "cipher/track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cipher/sector.h"
#include "cipher_test_support.h"

namespace {

enum class Job : uint8_t { encrypt, decrypt, rekey };

const char* job_name(Job job) {
  switch (job) {
    case Job::encrypt: return "encrypt";
    case Job::decrypt: return "decrypt";
    case Job::rekey: return "rekey";
  }
  return "?";
}

const char* path_name(CipherPath path) {
  switch (path) {
    case CipherPath::scalar: return "scalar";
    case CipherPath::sse2: return "sse2";
    case CipherPath::avx2: return "avx2";
    case CipherPath::avx512: return "avx512";
  }
  return "?";
}

struct TrackCase {
  std::string name;
  uint16_t sectors = 0;
  uint16_t bytes_per_sector = 0;
  uint16_t cylinder = 0;
  uint16_t head = 0;
  uint16_t skip_sector = 0;
  uint16_t first_sector = 1;  // the number of the buffer's first sector
  VolumeSerial serial{};
  IdeaKey old_key{};
  IdeaKey new_key{};
  Bytes data;  // the track, possibly with bytes after its last sector
};

std::string describe(const TrackCase& c, Job job) {
  std::ostringstream out;
  out << c.name << ": " << job_name(job) << ", " << c.sectors << " sectors from "
      << c.first_sector << " of " << c.bytes_per_sector << " bytes, buffer " << c.data.size() << ", cylinder " << c.cylinder
      << ", head " << c.head << ", skip " << c.skip_sector << ", serial "
      << hex_of(c.serial);
  return out.str();
}

// What the pass gets sector by sector from the per-sector routines.
Bytes per_sector_reference(const TrackCase& c, Job job) {
  Bytes out = c.data;
  for (uint16_t i = 0; i < c.sectors; ++i) {
    const auto s = static_cast<uint16_t>(c.first_sector + i);
    if (s == c.skip_sector) continue;
    const size_t offset = size_t{i} * c.bytes_per_sector;
    if (offset + c.bytes_per_sector > out.size()) break;
    std::span<uint8_t> sector(out.data() + offset, c.bytes_per_sector);
    if (job != Job::encrypt) decrypt_sector(sector, c.cylinder, c.head, s, c.serial, c.old_key);
    if (job != Job::decrypt) encrypt_sector(sector, c.cylinder, c.head, s, c.serial, c.new_key);
  }
  return out;
}

Bytes through_track(const TrackCase& c, Job job) {
  Bytes out = c.data;
  const IdeaKey* old_key = job == Job::encrypt ? nullptr : &c.old_key;
  const IdeaKey* new_key = job == Job::decrypt ? nullptr : &c.new_key;
  if (c.first_sector == 1)
    transform_track(out, c.sectors, c.bytes_per_sector, c.cylinder, c.head, c.serial, old_key,
                    new_key, c.skip_sector);
  else
    transform_sectors(out, c.first_sector, c.sectors, c.bytes_per_sector, c.cylinder, c.head,
                      c.serial, old_key, new_key, c.skip_sector);
  return out;
}

// The first differing byte, in hex, or "" when equal.
std::string first_difference(const Bytes& expected, const Bytes& actual) {
  if (expected.size() != actual.size()) return "sizes differ";
  const auto at = std::mismatch(expected.begin(), expected.end(), actual.begin());
  if (at.first == expected.end()) return "";
  const size_t offset = static_cast<size_t>(at.first - expected.begin());
  const size_t start = offset / 8 * 8;
  const size_t length = std::min<size_t>(16, expected.size() - start);
  std::ostringstream out;
  out << "first difference at offset " << offset << "\n  expected "
      << hex(std::span<const uint8_t>(expected.data() + start, length)) << "\n  actual   "
      << hex(std::span<const uint8_t>(actual.data() + start, length));
  return out.str();
}

// The same through keys prepared once, as the view holds them.
Bytes through_prepared(const TrackCase& c, Job job) {
  Bytes out = c.data;
  TrackKey old_key, new_key;
  prepare_track_key(c.old_key, old_key);
  prepare_track_key(c.new_key, new_key);
  transform_sectors_prepared(out, c.first_sector, c.sectors, c.bytes_per_sector, c.cylinder,
                             c.head, c.serial, job == Job::encrypt ? nullptr : &old_key,
                             job == Job::decrypt ? nullptr : &new_key, c.skip_sector);
  wipe_track_key(old_key);
  wipe_track_key(new_key);
  return out;
}

Bytes through_rekey_track(const TrackCase& c) {
  Bytes out = c.data;
  rekey_track(out, c.sectors, c.bytes_per_sector, c.cylinder, c.head, c.serial, c.old_key,
              c.new_key, c.skip_sector);
  return out;
}

void expect_same_as_per_sector(const TrackCase& c) {
  for (Job job : {Job::encrypt, Job::decrypt, Job::rekey}) {
    const Bytes expected = per_sector_reference(c, job);
    EXPECT_EQ(first_difference(expected, through_track(c, job)), "")
        << path_name(cipher_path()) << ", " << describe(c, job);
    EXPECT_EQ(first_difference(expected, through_prepared(c, job)), "")
        << path_name(cipher_path()) << ", prepared keys, " << describe(c, job);
    if (job == Job::rekey && c.first_sector == 1) {
      EXPECT_EQ(first_difference(expected, through_rekey_track(c)), "")
          << path_name(cipher_path()) << ", rekey_track, " << describe(c, job);
    }
  }
}

uint32_t next_random(uint32_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

IdeaKey random_schedule(uint32_t& seed) {
  IdeaKey schedule{};
  if (next_random(seed) % 4 == 0) {
    // Any 52 words, not only those a key expands to.
    for (uint16_t& z : schedule.z) z = static_cast<uint16_t>(next_random(seed));
    return schedule;
  }
  Key key{};
  const Bytes bytes = random_bytes(seed, key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  idea_expand_key(key, schedule);
  return schedule;
}

// Sector sizes: real ones, ones that are not a multiple of 8, ones without
// a whole block, and sizes around the lane widths.
constexpr uint16_t sizes[] = {512, 512, 512, 256, 1024, 2048, 4096, 128, 8,  9,  15,
                              16,  17,  63,  64,  120,  127,  130,  513, 1000, 7, 1};

TrackCase random_case(uint32_t seed, int index) {
  TrackCase c;
  c.name = "random case " + std::to_string(index) + " (seed " + std::to_string(seed) + ")";
  c.bytes_per_sector = sizes[next_random(seed) % std::size(sizes)];
  // Mostly 1 to 63 sectors; now and then more than a BIOS request carries.
  c.sectors = static_cast<uint16_t>(next_random(seed) % 10 == 0 ? 64 + next_random(seed) % 80
                                                                 : 1 + next_random(seed) % 63);
  c.cylinder = static_cast<uint16_t>(next_random(seed) % 3 == 0 ? next_random(seed) % 1024
                                                                : next_random(seed));
  c.head = static_cast<uint16_t>(next_random(seed) % 2 ? next_random(seed) % 256
                                                       : next_random(seed));
  switch (next_random(seed) % 4) {
    case 0: c.skip_sector = 0; break;
    case 1: c.skip_sector = 1; break;
    case 2: c.skip_sector = static_cast<uint16_t>(1 + next_random(seed) % c.sectors); break;
    default: c.skip_sector = static_cast<uint16_t>(c.sectors + 1 + next_random(seed) % 3); break;
  }
  // A third of the cases are the tail of a track, whose skipped sector
  // may lie before, inside or after the part given.
  if (next_random(seed) % 3 == 0) {
    c.first_sector = static_cast<uint16_t>(2 + next_random(seed) % 40);
    if (c.skip_sector != 0 && next_random(seed) % 2)
      c.skip_sector = static_cast<uint16_t>(c.first_sector + next_random(seed) % (c.sectors + 2));
  }
  const Bytes serial = random_bytes(seed, 4);
  std::copy(serial.begin(), serial.end(), c.serial.begin());
  c.old_key = random_schedule(seed);
  c.new_key = random_schedule(seed);
  // Half the buffers end right after the last sector, so that a stray
  // access is caught by the sanitizers; the others carry bytes after it.
  const size_t slack = next_random(seed) % 2 ? 0 : 1 + next_random(seed) % 40;
  c.data = random_bytes(seed, size_t{c.sectors} * c.bytes_per_sector + slack);
  return c;
}

// Forces a path for one test and restores the one in use afterwards.
class TrackPaths : public testing::TestWithParam<CipherPath> {
 protected:
  void SetUp() override {
    if (!cipher_path_available(GetParam()))
      GTEST_SKIP() << "this processor cannot run the " << path_name(GetParam()) << " path";
    ASSERT_TRUE(force_cipher_path(GetParam()));
    ASSERT_EQ(cipher_path(), GetParam());
  }
  void TearDown() override { force_cipher_path(saved_); }

 private:
  CipherPath saved_ = cipher_path();
};

TEST_P(TrackPaths, RandomTracksGiveWhatThePerSectorRoutinesGive) {
  uint32_t seed = 0x7A3C91E5u;
  for (int i = 0; i < 160; ++i) {
    expect_same_as_per_sector(random_case(next_random(seed), i));
    if (HasFailure()) return;  // one case in full is enough to look at
  }
}

// Full BIOS tracks of every sector count, with and without the boot sector.
TEST_P(TrackPaths, EverySectorCountOfAFullTrack) {
  uint32_t seed = 0x1234567u;
  for (uint16_t sectors = 1; sectors <= 63; ++sectors) {
    TrackCase c;
    c.name = "sector count " + std::to_string(sectors);
    c.sectors = sectors;
    c.bytes_per_sector = 512;
    c.cylinder = static_cast<uint16_t>(next_random(seed) % 1024);
    c.head = static_cast<uint16_t>(next_random(seed) % 255);
    c.skip_sector = sectors % 2;
    c.serial = {0x78, 0x56, 0x34, 0x12};
    c.old_key = random_schedule(seed);
    c.new_key = random_schedule(seed);
    c.data = random_bytes(seed, size_t{sectors} * 512);
    expect_same_as_per_sector(c);
    if (HasFailure()) return;
  }
}

// The word 0 stands for 65536 in the multiplication, and the lanes must get
// it right whichever operand holds it. Decryption puts ciphertext blocks
// straight into the block function, so a track whose blocks start with
// every possible word runs the first multiplication over all its operands;
// schedules with 0, 1 and 0xFFFF in every position give zero subkeys too.
TEST_P(TrackPaths, EveryFirstWordAndSpecialSubkeys) {
  TrackCase c;
  c.name = "every first word";
  c.sectors = 16;
  c.bytes_per_sector = 32768;
  c.cylinder = 0;  // the sector iv then starts with the word 0 as well
  c.head = 0;
  c.skip_sector = 0;
  c.serial = {0, 0, 0xFF, 0xFF};
  c.data.resize(size_t{c.sectors} * c.bytes_per_sector);
  for (size_t block = 0; block < c.data.size() / 8; ++block) {
    c.data[8 * block] = static_cast<uint8_t>(block >> 8);
    c.data[8 * block + 1] = static_cast<uint8_t>(block);
    c.data[8 * block + 6] = static_cast<uint8_t>(block);  // the last word, also multiplied
  }
  uint32_t seed = 0xC0FFEEu;
  const IdeaKey random_key = random_schedule(seed);
  std::vector<std::pair<std::string, IdeaKey>> keys;
  for (uint16_t word : {0x0000, 0x0001, 0xFFFF, 0x8000}) {
    IdeaKey all_same{};
    all_same.z.fill(word);
    keys.emplace_back("every subkey " + std::to_string(word), all_same);
    IdeaKey first_special = random_key;
    for (size_t i = 0; i < 52; i += 6) first_special.z[i] = word;  // Z1 of every round
    first_special.z[3] = word;
    keys.emplace_back("multiplying subkeys " + std::to_string(word), first_special);
  }
  for (const auto& [name, key] : keys) {
    c.name = "every first word, " + name;
    c.old_key = key;
    c.new_key = random_key;
    expect_same_as_per_sector(c);
    c.old_key = random_key;
    c.new_key = key;
    expect_same_as_per_sector(c);
    if (HasFailure()) return;
  }
}

// The lanes take a shorter multiplication when no subkey they multiply by
// is 0: a schedule with a single 0, in any place, must still be served
// exactly, whether it is the old or the new one. The sectors are 9 blocks
// and a few bytes: whole tiles of blocks, a short one and a plain tail.
TEST_P(TrackPaths, ASingleZeroSubkeyInAnyPlace) {
  uint32_t seed = 0x5EED0u;
  for (size_t place = 0; place < 52; ++place) {
    TrackCase c;
    c.name = "subkey Z" + std::to_string(place + 1) + " = 0";
    c.sectors = 40;
    c.bytes_per_sector = 75;
    c.cylinder = static_cast<uint16_t>(next_random(seed) % 1024);
    c.head = static_cast<uint16_t>(next_random(seed) % 255);
    c.skip_sector = 1;
    c.serial = {9, 8, 7, 6};
    const IdeaKey other = random_schedule(seed);
    IdeaKey zero = random_schedule(seed);
    zero.z[place] = 0;
    c.data = random_bytes(seed, size_t{c.sectors} * c.bytes_per_sector);
    c.old_key = zero;
    c.new_key = other;
    expect_same_as_per_sector(c);
    c.old_key = other;
    c.new_key = zero;
    expect_same_as_per_sector(c);
    if (HasFailure()) return;
  }
}

// The chain of CFB encryption feeds each ciphertext block back into the
// block function. Chosen ciphertext, deciphered sector by sector into the
// plaintext of the case, makes the words 0 (65536), 1 and 0xFFFF reach
// both multiplications of the first round in every combination, under
// schedules whose multipliers are 1, 0xFFFF, 0 or anything.
TEST_P(TrackPaths, SpecialWordsFedBackIntoTheChain) {
  uint32_t seed = 0xFEEDu;
  const uint16_t special[] = {0x0000, 0x0001, 0xFFFF, 0x8000};
  const IdeaKey random_key = random_schedule(seed);
  std::vector<std::pair<std::string, IdeaKey>> keys{{"random schedule", random_key}};
  for (uint16_t word : {0x0000, 0x0001, 0xFFFF}) {
    IdeaKey all_same{};
    all_same.z.fill(word);
    keys.emplace_back("every subkey " + std::to_string(word), all_same);
  }
  for (const auto& [name, key] : keys) {
    TrackCase c;
    c.name = "special words fed back, " + name;
    c.sectors = 63;
    c.bytes_per_sector = 512;
    c.cylinder = 0x0100;  // the sector iv's first word is 1
    c.head = 3;
    c.skip_sector = 0;
    c.serial = {0x12, 0x34, 0xFF, 0xFF};  // and its last 0xFFFF
    c.old_key = random_key;
    c.new_key = key;
    Bytes cipher = random_bytes(seed, size_t{c.sectors} * c.bytes_per_sector);
    for (size_t block = 0; block < cipher.size() / 8; ++block) {
      const uint16_t first = special[block % 4];
      const uint16_t last = special[block / 4 % 4];
      cipher[8 * block] = static_cast<uint8_t>(first >> 8);
      cipher[8 * block + 1] = static_cast<uint8_t>(first);
      cipher[8 * block + 6] = static_cast<uint8_t>(last >> 8);
      cipher[8 * block + 7] = static_cast<uint8_t>(last);
    }
    c.data = cipher;
    for (uint16_t s = 1; s <= c.sectors; ++s) {
      std::span<uint8_t> sector(c.data.data() + size_t{s - 1u} * c.bytes_per_sector,
                                c.bytes_per_sector);
      decrypt_sector(sector, c.cylinder, c.head, s, c.serial, key);
    }
    EXPECT_EQ(first_difference(cipher, through_track(c, Job::encrypt)), "")
        << path_name(cipher_path()) << ", " << describe(c, Job::encrypt);
    expect_same_as_per_sector(c);
    if (HasFailure()) return;
  }
}

// A buffer shorter than the track: whole sectors that fit are converted,
// nothing past the buffer is touched (the sanitizers watch the end).
TEST_P(TrackPaths, ShortBufferConvertsOnlyWholeSectors) {
  uint32_t seed = 0xABCDEFu;
  for (size_t size : {size_t{0}, size_t{100}, size_t{511}, size_t{512}, size_t{5000}}) {
    TrackCase c;
    c.name = "buffer of " + std::to_string(size) + " bytes";
    c.sectors = 18;
    c.bytes_per_sector = 512;
    c.cylinder = 79;
    c.head = 1;
    c.serial = {1, 2, 3, 4};
    c.old_key = random_schedule(seed);
    c.new_key = random_schedule(seed);
    c.data = random_bytes(seed, size);
    expect_same_as_per_sector(c);
  }
}

TEST_P(TrackPaths, NoKeyLeavesTheTrackAsItIs) {
  uint32_t seed = 99;
  const Bytes before = random_bytes(seed, 63 * 512);
  Bytes track = before;
  transform_track(track, 63, 512, 1, 2, {5, 6, 7, 8}, nullptr, nullptr, 0);
  EXPECT_EQ(first_difference(before, track), "");
}

TEST_P(TrackPaths, PreparedKeysAndNoKeyLeaveTheTrackAsItIs) {
  uint32_t seed = 98;
  const Bytes before = random_bytes(seed, 18 * 512);
  Bytes track = before;
  transform_sectors_prepared(track, 1, 18, 512, 1, 2, {5, 6, 7, 8}, nullptr, nullptr, 0);
  EXPECT_EQ(first_difference(before, track), "");
}

INSTANTIATE_TEST_SUITE_P(EachPath, TrackPaths,
                         testing::Values(CipherPath::scalar, CipherPath::sse2, CipherPath::avx2,
                                         CipherPath::avx512),
                         [](const testing::TestParamInfo<CipherPath>& param) {
                           return std::string(path_name(param.param));
                         });

TEST(CipherPathChoice, BestOfferedPathIsInUseAndScalarAlwaysRuns) {
  EXPECT_TRUE(cipher_path_available(CipherPath::scalar));
  CipherPath best = CipherPath::scalar;
  if (cipher_path_available(CipherPath::sse2)) best = CipherPath::sse2;
  if (cipher_path_available(CipherPath::avx2)) best = CipherPath::avx2;
  if (cipher_path_available(CipherPath::avx512)) best = CipherPath::avx512;
  EXPECT_EQ(cipher_path(), best) << path_name(cipher_path()) << " in use, " << path_name(best)
                                 << " offered";
#if defined(__x86_64__)
  // Every x86-64 processor has SSE2, so at least that path is offered.
  EXPECT_TRUE(cipher_path_available(CipherPath::sse2));
  EXPECT_EQ(cipher_path_available(CipherPath::avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cipher_path_available(CipherPath::avx512),
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"));
#endif
}

// A key prepared while one path was in use serves every other path, and
// wiping it leaves nothing of the schedule.
TEST(PreparedTrackKey, ServesEveryPathAndIsWipedWhole) {
  const CipherPath before = cipher_path();
  uint32_t seed = 0xBADC0DEu;
  TrackCase c;
  c.name = "prepared once";
  c.sectors = 18;
  c.bytes_per_sector = 512;
  c.cylinder = 40;
  c.head = 1;
  c.skip_sector = 1;
  c.serial = {0xDE, 0xAD, 0xBE, 0xEF};
  c.old_key = random_schedule(seed);
  c.new_key = random_schedule(seed);
  c.data = random_bytes(seed, size_t{c.sectors} * c.bytes_per_sector);
  const Bytes expected = per_sector_reference(c, Job::rekey);
  ASSERT_TRUE(force_cipher_path(CipherPath::scalar));
  TrackKey old_key, new_key;
  prepare_track_key(c.old_key, old_key);
  prepare_track_key(c.new_key, new_key);
  for (CipherPath path :
       {CipherPath::scalar, CipherPath::sse2, CipherPath::avx2, CipherPath::avx512}) {
    if (!force_cipher_path(path)) continue;
    Bytes out = c.data;
    transform_sectors_prepared(out, 1, c.sectors, c.bytes_per_sector, c.cylinder, c.head,
                               c.serial, &old_key, &new_key, c.skip_sector);
    EXPECT_EQ(first_difference(expected, out), "") << path_name(path);
  }
  ASSERT_TRUE(force_cipher_path(before));
  wipe_track_key(old_key);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&old_key);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof old_key, [](uint8_t b) { return b == 0; }));
  wipe_track_key(new_key);
}

TEST(CipherPathChoice, ForcingAPathTheProcessorLacksFailsAndKeepsTheOldOne) {
  const CipherPath before = cipher_path();
  for (CipherPath path :
       {CipherPath::scalar, CipherPath::sse2, CipherPath::avx2, CipherPath::avx512}) {
    const bool available = cipher_path_available(path);
    EXPECT_EQ(force_cipher_path(path), available) << path_name(path);
    if (!available) continue;
    EXPECT_EQ(cipher_path(), path) << path_name(path);
  }
  EXPECT_FALSE(force_cipher_path(static_cast<CipherPath>(7)));
  ASSERT_TRUE(force_cipher_path(before));
  EXPECT_EQ(cipher_path(), before);
}

}  // namespace
