/*
 * Plays whole passphrase dialogues from scripted keys and compares the full screen text, the
 * entries left in both buffers and the derived key. The expected screen is put together from the
 * message constants by try_text, one call for each try. The expected key comes from running the
 * derivation again on a separate KeyState that holds the same passphrase, so the tests check which
 * string and which mode reach the derivation, not the key's bytes against fixed values.
 */
#include "keys_console/passphrase_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/derivation.h"
#include "platform/console.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

// These texts repeat the dialogue's wording byte for byte; a change of wording there has to be
// made here too.
const std::string advice =
    "You need a passphrase to encrypt this disk. Your passphrase should be\n"
    "fairly long, and should not appear verbatim in any literature or text.\n"
    "Passphrases are case sensitive - this can be a security feature or it\n"
    "can be a hazard. If you lose or forget your passphrase, there is no way\n"
    "to recover the encrypted data!\n";
const std::string enter_prompt = "\nEnter passphrase: ";
const std::string reenter_prompt = "Re-enter passphrase: ";
const std::string notice =
    "\nThis passphrase may not be secure. If you want to use it, retype it to\n"
    "confirm. If not, press return to try again.\n\n";
const std::string upper_only = "Your passphrase is monocase (uppercase only).\n";
const std::string lower_only = "Your passphrase is monocase (lowercase only).\n";
const std::string mismatch = "Passphrases do not match. Try again.\n";

std::string too_short(int n) {
  return "Your passphrase is only " + std::to_string(n) + " characters long.\n";
}

// The screen of one try: the first entry of `first` stored characters (its
// own newline unless it filled the line), the warnings, the confirmation.
std::string try_text(size_t first, const std::string& warnings, size_t second,
                     bool confirmed = true) {
  // The newline here is the echo of Enter; the one added after each entry below is printed by the
  // dialogue itself.
  auto entry = [](size_t n) { return std::string(n, '*') + "\n"; };
  return enter_prompt + entry(first) + "\n" + warnings + reenter_prompt + entry(second) + "\n" +
         (confirmed ? "" : mismatch);
}

struct EntryCase {
  const char* name;
  std::string keys;
  std::string screen;      // everything after the advice
  // Shorter than the typed keys when a zero code was stored, because the string ends at the first
  // zero.
  std::string passphrase;  // the string that the key comes from
};

class PassphraseEntry : public ::testing::Test {
 protected:
  void TearDown() override { console_unscript(); }
};

TEST_F(PassphraseEntry, WarningsNoticeAndConfirmation) {
  // Capitals at even positions and small letters at odd ones (A, b, C, d, ...) avoid both monocase
  // warnings, and 255 characters fill the line exactly.
  const std::string mixed255 = [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += static_cast<char>(i % 2 ? 'a' + i % 26 : 'A' + i % 26);
    return s;
  }();
  // The lengths sit on both sides of the limits: 7 and 8 for the length warning, 15 and 16 for the
  // notice. In stale_bytes_behind_shorter_entries the 12-character confirmation leaves an 'l' at
  // index 11, behind the 10-character one that follows, and the entries must still match. In
  // extended_key_ends_the_string 12 codes are echoed but 8 count, so the capitals behind the zero
  // do not lift the lowercase warning.
  const EntryCase cases[] = {
      {"seven_characters", "Abcdefg\rAbcdefg\r", try_text(7, too_short(7) + notice, 7),
       "Abcdefg"},
      {"eight_characters_both_cases", "Abcdefgh\rAbcdefgh\r", try_text(8, "", 8), "Abcdefgh"},
      {"upper_15", "ABCDEFGHIJKLMNO\rABCDEFGHIJKLMNO\r", try_text(15, upper_only + notice, 15),
       "ABCDEFGHIJKLMNO"},
      {"upper_16_warning_without_notice", "ABCDEFGHIJKLMNOP\rABCDEFGHIJKLMNOP\r",
       try_text(16, upper_only, 16), "ABCDEFGHIJKLMNOP"},
      {"lower_16", "abcdefghijklmnop\rabcdefghijklmnop\r", try_text(16, lower_only, 16),
       "abcdefghijklmnop"},
      {"lower_with_white_space", "abc def\tghi\x0bjk\rabc def\tghi\x0bjk\r",
       try_text(14, lower_only + notice, 14), "abc def\tghi\x0bjk"},
      {"lower_with_digit", "abcdefg1\rabcdefg1\r", try_text(8, "", 8), "abcdefg1"},
      {"upper_with_punctuation", "ABCDEFG!\rABCDEFG!\r", try_text(8, "", 8), "ABCDEFG!"},
      {"lower_with_control_code", "abcdefg\x01\rabcdefg\x01\r", try_text(8, "", 8),
       "abcdefg\x01"},
      {"lower_with_high_byte", "abcdefg\x81\rabcdefg\x81\r", try_text(8, "", 8),
       "abcdefg\x81"},
      {"lower_with_delete", "abcdefg\x7f\rabcdefg\x7f\r", try_text(8, "", 8), "abcdefg\x7f"},
      {"digits_and_punctuation", "12345-67890\r12345-67890\r", try_text(11, "", 11),
       "12345-67890"},
      {"short_and_monocase", "abc\rabc\r", try_text(3, too_short(3) + lower_only + notice, 3),
       "abc"},
      {"short_and_upper", "AB CD\rAB CD\r", try_text(5, too_short(5) + upper_only + notice, 5),
       "AB CD"},
      {"empty", "\r\r", try_text(0, too_short(0) + notice, 0), ""},
      {"enter_alone_rejects", "Abcdefgh\r\rAbcdefgh\rAbcdefgh\r",
       try_text(8, "", 0, false) + try_text(8, "", 8), "Abcdefgh"},
      {"case_of_one_letter_differs", "Abcdefgh\rabcdefgh\rXyzXyzXyz\rXyzXyzXyz\r",
       try_text(8, "", 8, false) + try_text(9, "", 9), "XyzXyzXyz"},
      {"stale_bytes_behind_shorter_entries",
       "Abcdefghij\rAbcdefghijkl\rAbcdefghij\rAbcdefghij\r",
       try_text(10, "", 12, false) + try_text(10, "", 10), "Abcdefghij"},
      {"extended_key_ends_the_string", "abcdefgh\0;XY\rabcdefgh\r"s,
       try_text(12, lower_only + notice, 8), "abcdefgh"},
      {"full_line_drops_the_rest", mixed255 + "yy\r" + mixed255 + "\r", try_text(255, "", 255),
       mixed255},
  };
  for (const EntryCase& c : cases) {
    // A new state for each case, so that no bytes or mode carry over from the one before.
    KeyState state;
    Key key{};
    CheckValue check{};
    console_script(c.keys);
    // Empties the captured output before the dialogue starts, since the comparison below covers
    // the whole screen.
    console_take_output();
    enter_passphrase(state, key, check);
    std::string screen = console_take_output();
    EXPECT_EQ(screen, advice + c.screen) << c.name;
    // Keys left over would mean that the dialogue ended a try too early.
    EXPECT_EQ(console_script_left(), 0u) << c.name;

    const auto& p = state.buffers.passphrase;
    std::string entered(p.begin(), p.begin() + passphrase_length(p));
    EXPECT_EQ(entered, c.passphrase) << c.name;
    const auto& q = state.buffers.passphrase_confirm;
    // The confirmation buffer must hold the same string, as the dialogue returns without wiping
    // either buffer.
    EXPECT_EQ(std::string(q.begin(), q.begin() + passphrase_length(q)), c.passphrase) << c.name;

    // The key is the new key of the entered passphrase (mode 'N': V1.1).
    KeyState fresh;
    // The whole array is copied, including any bytes behind the terminator.
    fresh.buffers.passphrase = p;
    Key want_key{};
    CheckValue want_check{};
    derive_key(fresh, want_key, want_check);
    EXPECT_EQ(key, want_key) << c.name << ": expected " << hex(want_key, 16) << " actual "
                             << hex(key, 16);
    EXPECT_EQ(check, want_check) << c.name;
    EXPECT_EQ(state.new_key_v10, 0) << c.name;
  }
}

TEST_F(PassphraseEntry, NewKeyFollowsCompatMode) {
  KeyState state;
  // The one setting that differs from the table test above; it must switch the derivation to the
  // V1.0 key.
  state.compat_mode = 'Y';
  Key key{};
  CheckValue check{};
  console_script("Abcdefgh\rAbcdefgh\r");
  enter_passphrase(state, key, check);
  console_take_output();
  KeyState fresh;
  fresh.buffers.passphrase = state.buffers.passphrase;
  Key want_key{};
  CheckValue want_check{};
  // Calls the V1.0 derivation directly, where the dialogue reaches it through derive_key and the
  // mode. Equal results show that the mode was followed.
  derive_key_v10(fresh, want_key, want_check);
  EXPECT_EQ(state.new_key_v10, 1);
  EXPECT_EQ(key, want_key) << "expected " << hex(want_key, 16) << " actual " << hex(key, 16);
  EXPECT_EQ(check, want_check);
}

}  // namespace
