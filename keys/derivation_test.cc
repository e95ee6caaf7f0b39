/*
 * Checks both key schemes against known answers read from a vector file, then the choices built on
 * them. The vectors are parsed once and shared by the tests. For the disk tests a real floppy boot
 * sector is stamped with a marker and a check value, and the cascade must hand back the right key,
 * check and flags in each mode. Fields are preset to odd values before a call, so that a missing
 * or an unwanted write shows up. The last test goes through the scripted console, which its
 * fixture resets afterwards.
 */
#include "keys/derivation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys_console/passphrase_entry.h"
#include "platform/console.h"
#include "test_support.h"

namespace {

// One line of keys/testdata/key_vectors.txt (made by make_key_vectors.py).
struct KeyVector {
  std::string name;
  Bytes passphrase;
  Key v10_key;
  CheckValue v10_check;
  Key v11_key;
  CheckValue v11_check;
  CheckValue v13_check;
};

// Two hex digits make a byte, so "0aff" gives 0x0A, 0xFF. A lone "-" stands for no bytes, because
// an empty field could not be read from a line split at blanks.
Bytes parse_hex(const std::string& text) {
  if (text == "-") return {};
  if (text.size() % 2) throw std::runtime_error("odd hex: " + text);
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// n cannot be deduced from the argument, so callers name it, as in parse_fixed<16> for a key. The
// length is checked before the copy, which would otherwise overrun the array or leave part of it
// unset.
template <size_t n>
std::array<uint8_t, n> parse_fixed(const std::string& text) {
  Bytes b = parse_hex(text);
  if (b.size() != n) throw std::runtime_error("wrong length: " + text);
  std::array<uint8_t, n> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The lambda runs on the first call and its result lives until the program ends, so references
// into it stay valid. If it throws, the static stays uninitialised and the next call reads the
// file again.
const std::vector<KeyVector>& key_vectors() {
  static const std::vector<KeyVector> vectors = [] {
    const std::string path = DRELLIC_SOURCE_DIR "/keys/testdata/key_vectors.txt";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<KeyVector> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string name, p, k10, c10, k11, c11, c13;
      if (!(fields >> name >> p >> k10 >> c10 >> k11 >> c11 >> c13))
        throw std::runtime_error("bad line: " + line);
      out.push_back({name, parse_hex(p), parse_fixed<16>(k10), parse_fixed<4>(c10),
                     parse_fixed<16>(k11), parse_fixed<4>(c11), parse_fixed<4>(c13)});
    }
    // Without this, a file of comments alone would give the tests that loop over the vectors
    // nothing to check.
    if (out.empty()) throw std::runtime_error("no vectors in " + path);
    return out;
  }();
  return vectors;
}

// The reference points into the shared vectors. An unknown name throws, so a misspelt one fails
// the test that asked for it.
const KeyVector& vector_named(const std::string& name) {
  for (const KeyVector& v : key_vectors())
    if (v.name == name) return v;
  throw std::runtime_error("no vector " + name);
}

template <size_t n>
std::string hex_of(const std::array<uint8_t, n>& bytes) {
  return hex(std::span<const uint8_t>(bytes.data(), n), n);
}

// A state holding `p`, with junk behind its terminator that must not be
// hashed.
KeyState state_with(const Bytes& p, CompatMode mode = 'N') {
  KeyState state;
  // The fill stops one byte short, so index 255 keeps the zero that KeyState gave it.
  std::fill(state.buffers.passphrase.begin(), state.buffers.passphrase.end() - 1, 0xA5);
  std::copy(p.begin(), p.end(), state.buffers.passphrase.begin());
  // The passphrase may have at most 255 bytes; at that length this zero falls on the buffer's last
  // byte.
  state.buffers.passphrase[p.size()] = 0;
  state.compat_mode = mode;
  return state;
}

// Put into check_v13 before a call to show whether the call wrote to it.
constexpr CheckValue sentinel = {0x11, 0x22, 0x33, 0x44};

TEST(KeyDerivation, KnownAnswersOfBothSchemes) {
  // A vector file cut short would otherwise pass with fewer cases.
  ASSERT_GE(key_vectors().size(), 5u);
  for (const KeyVector& v : key_vectors()) {
    KeyState state = state_with(v.passphrase);
    state.check_v13 = sentinel;
    Key key{};
    CheckValue check{};

    derive_key_v10(state, key, check);
    EXPECT_EQ(key, v.v10_key) << v.name << " V1.0 key: expected " << hex_of(v.v10_key)
                              << " actual " << hex_of(key);
    EXPECT_EQ(check, v.v10_check) << v.name << " V1.0 check: expected " << hex_of(v.v10_check)
                                  << " actual " << hex_of(check);
    EXPECT_EQ(state.check_v13, sentinel) << v.name << ": V1.0 touched check_v13";

    // key and check still hold the V1.0 results here, so V1.1 is also shown not to depend on what
    // they held before.
    derive_key_v11(state, key, check);
    EXPECT_EQ(key, v.v11_key) << v.name << " V1.1 key: expected " << hex_of(v.v11_key)
                              << " actual " << hex_of(key);
    EXPECT_EQ(check, v.v11_check) << v.name << " V1.1 check: expected " << hex_of(v.v11_check)
                                  << " actual " << hex_of(check);
    EXPECT_EQ(state.check_v13, v.v13_check) << v.name << " check_v13: expected "
                                            << hex_of(v.v13_check) << " actual "
                                            << hex_of(state.check_v13);
    // Neither scheme wipes or changes the passphrase.
    EXPECT_TRUE(std::equal(v.passphrase.begin(), v.passphrase.end(),
                           state.buffers.passphrase.begin()))
        << v.name;
  }
}

// derive_key must set new_key_v10 from the mode, return the values of that scheme, and leave
// old_key_v10 alone, since that flag describes the key already on the disk.
TEST(KeyDerivation, NewKeySchemeFollowsCompatMode) {
  struct ModeCase {
    CompatMode mode;
    uint16_t v10;
  };
  for (const char* name : {"short", "high_bytes"}) {
    const KeyVector& v = vector_named(name);
    for (ModeCase c : {ModeCase{'N', 0}, ModeCase{'Y', 1}, ModeCase{'X', 1}}) {
      KeyState state = state_with(v.passphrase, c.mode);
      // Preset to the opposite of what is expected: in mode 'N' it starts at 1 and must end at 0,
      // so the test cannot pass unless derive_key writes the flag.
      state.new_key_v10 = c.v10 ? 0 : 1;
      // 7 is neither of the flag's two values, so a write of 0 or 1 would be noticed.
      state.old_key_v10 = 7;
      Key key{};
      CheckValue check{};
      derive_key(state, key, check);
      EXPECT_EQ(state.new_key_v10, c.v10) << name << " mode " << c.mode;
      EXPECT_EQ(state.old_key_v10, 7) << name << " mode " << c.mode;
      const Key& want_key = c.v10 ? v.v10_key : v.v11_key;
      const CheckValue& want_check = c.v10 ? v.v10_check : v.v11_check;
      EXPECT_EQ(key, want_key) << name << " mode " << c.mode << ": expected "
                               << hex_of(want_key) << " actual " << hex_of(key);
      EXPECT_EQ(check, want_check) << name << " mode " << c.mode << ": expected "
                                   << hex_of(want_check) << " actual " << hex_of(check);
    }
  }
}

// What the disk's boot sector carries for the passphrase under test.
enum class Carries { v10_at_7, v10_at_506, v11_at_506, v13_at_506, other_passphrase };
// What identify_key must hand back.
enum class Gives { v10_match, v11_values, v10_no_match };

// The image is made and read on the first call only. Each call returns its own copy of the sector,
// which boot_carrying can then write to without touching the next case.
std::array<uint8_t, boot_sector_size> floppy_boot_sector() {
  static const Bytes image = [] {
    TempDir dir;
    make_floppy(dir.file("a.img"), 1440, 0x1A2B3C4D);
    return read_file(dir.file("a.img"));
  }();
  std::array<uint8_t, boot_sector_size> boot;
  std::copy_n(image.begin(), boot_sector_size, boot.begin());
  return boot;
}

// Starts from an unencrypted floppy's sector and stamps one marker into it, with the check value
// right behind the marker's four bytes. For other_passphrase the check comes from the vector
// "mixed_16", so v must be a different vector or the disk would match after all.
std::array<uint8_t, boot_sector_size> boot_carrying(Carries carries, const KeyVector& v) {
  auto boot = floppy_boot_sector();
  auto put = [&](size_t at, const CheckValue& check) {
    std::copy(encryption_marker.begin(), encryption_marker.end(), boot.begin() + at);
    std::copy(check.begin(), check.end(), boot.begin() + at + 4);
  };
  switch (carries) {
    case Carries::v10_at_7: put(marker_offset_v10, v.v10_check); break;
    case Carries::v10_at_506: put(marker_offset, v.v10_check); break;
    case Carries::v11_at_506: put(marker_offset, v.v11_check); break;
    case Carries::v13_at_506: put(marker_offset, v.v13_check); break;
    case Carries::other_passphrase: put(marker_offset, vector_named("mixed_16").v11_check); break;
  }
  return boot;
}

// Runs five disk contents in the three modes, for two passphrases. identify_disk_key calls
// identify_key, so the one call tests both the values found and the verdict on them.
TEST(KeyDerivation, IdentifyKeyAgainstTheDisk) {
  struct IdentifyCase {
    const char* name;
    Carries carries;
    CompatMode mode;
    Gives gives;
  };
  // With 'N' and 'Y' a disk that matches nothing still gives the V1.1 values, because the cascade
  // ends there whether they fit or not. With 'X' a V1.1 disk gives the V1.0 values, unmatched.
  const IdentifyCase cases[] = {
      {"v10_at_7_N", Carries::v10_at_7, 'N', Gives::v10_match},
      {"v10_at_7_Y", Carries::v10_at_7, 'Y', Gives::v10_match},
      {"v10_at_7_X", Carries::v10_at_7, 'X', Gives::v10_match},
      {"v10_at_506_N", Carries::v10_at_506, 'N', Gives::v10_match},
      {"v10_at_506_Y", Carries::v10_at_506, 'Y', Gives::v10_match},
      {"v10_at_506_X", Carries::v10_at_506, 'X', Gives::v10_match},
      {"v11_N", Carries::v11_at_506, 'N', Gives::v11_values},
      {"v11_Y", Carries::v11_at_506, 'Y', Gives::v11_values},
      {"v11_X", Carries::v11_at_506, 'X', Gives::v10_no_match},
      {"v13_N", Carries::v13_at_506, 'N', Gives::v11_values},
      {"v13_Y", Carries::v13_at_506, 'Y', Gives::v11_values},
      {"v13_X", Carries::v13_at_506, 'X', Gives::v10_no_match},
      {"no_match_N", Carries::other_passphrase, 'N', Gives::v11_values},
      {"no_match_Y", Carries::other_passphrase, 'Y', Gives::v11_values},
      {"no_match_X", Carries::other_passphrase, 'X', Gives::v10_no_match},
  };
  for (const char* passphrase : {"short", "len_48"}) {
    const KeyVector& v = vector_named(passphrase);
    for (const IdentifyCase& c : cases) {
      const auto boot = boot_carrying(c.carries, v);
      KeyState state = state_with(v.passphrase, c.mode);
      state.check_v13 = sentinel;
      state.old_key_v10 = 7;
      // Identifying an old key must not touch the flag of the new one, so this 7 has to survive.
      state.new_key_v10 = 7;
      Key key{};
      CheckValue check{};
      const KeyFit fit = identify_disk_key(state, key, check, boot);

      const bool v11 = c.gives == Gives::v11_values;
      const Key& want_key = v11 ? v.v11_key : v.v10_key;
      const CheckValue& want_check = v11 ? v.v11_check : v.v10_check;
      // Unless V1.1 ran, the cascade's reset must have replaced the sentinel with no_check_value.
      const CheckValue& want_v13 = v11 ? v.v13_check : no_check_value;
      // The V1.0 values come back with 1 when they match and with 0 when they do not; the flag is
      // what tells v10_match from v10_no_match, as key and check are the same.
      const uint16_t want_old_v10 = c.gives == Gives::v10_match ? 1 : 0;
      const std::string what = std::string(passphrase) + " " + c.name;
      EXPECT_EQ(key, want_key) << what << ": key expected " << hex_of(want_key) << " actual "
                               << hex_of(key);
      EXPECT_EQ(check, want_check) << what << ": check expected " << hex_of(want_check)
                                   << " actual " << hex_of(check);
      EXPECT_EQ(state.check_v13, want_v13) << what << ": check_v13 expected "
                                           << hex_of(want_v13) << " actual "
                                           << hex_of(state.check_v13);
      EXPECT_EQ(state.old_key_v10, want_old_v10) << what;
      EXPECT_EQ(state.new_key_v10, 7) << what;
      // The outcome the caller reads off: right exactly when the check
      // stands on the disk.
      const bool right = c.carries != Carries::other_passphrase && c.carries != Carries::v13_at_506 &&
                         !(c.mode == 'X' && c.carries == Carries::v11_at_506);
      // Works the verdict out again from the returned check, so fit.opens is held against what a
      // caller of plain identify_key would find.
      EXPECT_EQ(check_matches_disk(boot, check), right) << what;
      EXPECT_EQ(fit.opens, right) << what;
      // Release 1.3's form is told apart, whatever the mode that reached V1.1.
      EXPECT_EQ(fit.release_13_form, v11 && c.carries == Carries::v13_at_506) << what;
    }
  }
}

// The cascade against a journal's check value: the same keys as against a
// disk, with no boot sector to hold the value.
TEST(KeyDerivation, IdentifyAgainstACheckValue) {
  struct AgainstCase {
    const char* name;
    bool v10_check;  // the journal names the V1.0 check (else the V1.1 one)
    CompatMode mode;
    bool fits;
    uint16_t old_v10;
  };
  // The V1.1 check is out of reach in mode 'X', so "v11_X" must fail even with the right
  // passphrase.
  const AgainstCase cases[] = {
      {"v10_N", true, 'N', true, 1},  {"v10_X", true, 'X', true, 1},
      {"v11_N", false, 'N', true, 0}, {"v11_Y", false, 'Y', true, 0},
      {"v11_X", false, 'X', false, 0},
  };
  for (const AgainstCase& c : cases) {
    const KeyVector& v = vector_named("short");
    const KeyVector& other = vector_named("len_48");
    // Each case runs twice: with the passphrase whose check is expected, and with another one,
    // which must fail in every mode.
    for (const KeyVector* typed : {&v, &other}) {
      KeyState state = state_with(typed->passphrase, c.mode);
      Key key{};
      CheckValue check{};
      // The expected check comes from "short" in both rounds; only the typed passphrase changes.
      const bool fits = identify_against(state, key, check, c.v10_check ? v.v10_check : v.v11_check);
      const std::string what = std::string(c.name) + (typed == &v ? "" : " other passphrase");
      EXPECT_EQ(fits, typed == &v && c.fits) << what;
      // After a failure key holds values that fit nothing, so they are not compared.
      if (typed == &v && c.fits) {
        EXPECT_EQ(key, c.v10_check ? v.v10_key : v.v11_key) << what;
        EXPECT_EQ(state.old_key_v10, c.old_v10) << what;
      }
    }
  }
}

class ReadAndIdentify : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so leftover scripted input cannot reach a later test.
  void TearDown() override { console_unscript(); }
};

TEST_F(ReadAndIdentify, TypedPassphraseIsIdentified) {
  const KeyVector& v = vector_named("short");  // "secret"
  const auto boot = boot_carrying(Carries::v11_at_506, v);
  KeyState state;
  Key key{};
  CheckValue check{};
  // Six letters, a backspace that removes the x, then t and Enter: the line becomes "secret".
  console_script("secrex\bt\r");
  // Drops earlier output, so that the next call returns what the entry itself printed.
  console_take_output();
  read_and_identify(state, key, check, boot);
  // Six stars for "secrex", then back, blank, back to erase one, a star for the t, and a newline
  // for Enter.
  EXPECT_EQ(console_take_output(), "******\b \b*\n");
  EXPECT_EQ(key, v.v11_key) << "expected " << hex_of(v.v11_key) << " actual " << hex_of(key);
  EXPECT_EQ(check, v.v11_check);
  EXPECT_EQ(state.old_key_v10, 0);
  EXPECT_EQ(passphrase_length(state.buffers.passphrase), 6u);  // the caller wipes it
}

}  // namespace
