/*
 * Feeds scripted key codes to the hidden line reader and the yes/no question, then compares the
 * echo, the bytes left in the buffer and the count of keys not yet read. The script and the
 * captured output belong to the console and are shared between cases, so each table case loads its
 * keys, runs the routine and takes the output before the next one starts. The last test checks the
 * wipe of both passphrase buffers.
 */
#include "keys_console/console_input.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

// The span points into `s`, which has to outlive it. The string's size sets the end, so embedded
// zeros stay in the comparison.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class ConsoleInput : public ::testing::Test {
 protected:
  void script(const std::string& keys) {
    console_script(keys);
    // Drops output still waiting from before, so that the next take returns this script's echo
    // alone.
    console_take_output();
  }
  void TearDown() override { console_unscript(); }
};

struct LineCase {
  const char* name;
  std::string keys;
  std::string echo;
  std::string stored;  // buffer bytes from index 0, terminator and leftovers included
  size_t keys_left;
};

TEST_F(ConsoleInput, HiddenLineEchoAndBuffer) {
  const std::string x254(254, 'x');
  // In backspace_leaves_byte_behind two Backspaces move the index from 3 to 1, Enter writes the
  // zero there, and 'c' stays at index 2. In line_full_at_255_stored 254 keys, less one, plus "yz"
  // make 255: q, Backspace and Enter are dropped and the last y stays unread.
  const LineCase cases[] = {
      {"enter_on_empty", "\r", "\n", "\0"s, 0},
      {"backspace_at_zero", "\b\b\r", "\n", "\0"s, 0},
      {"backspace_after_three", "abc\b\r", "***\b \b\n", "ab\0"s, 0},
      {"backspace_leaves_byte_behind", "abc\b\b\r", "***\b \b\b \b\n", "a\0c"s, 0},
      {"control_codes_and_delete_stored", "\x7f\x1b\t\x03\x01\n\xff\r",
       "*******\n", "\x7f\x1b\t\x03\x01\n\xff\0"s, 0},
      {"extended_key_two_codes", "ab\0;cd\r"s, "******\n", "ab\0;cd\0"s, 0},
      {"extended_key_backspaced", "a\0H\b\bb\r"s, "***\b \b\b \b*\n", "ab\0"s, 0},
      {"keys_after_enter_not_read", "ab\rcd", "**\n", "ab\0"s, 2},
      {"line_full_at_255_stored", x254 + "\byz" + "q\b\ry", std::string(254, '*') + "\b \b**\n",
       std::string(253, 'x') + "yz" + "\0"s, 1},
  };
  for (const LineCase& c : cases) {
    // New buffers for each case, so leftover bytes can only come from that case's own keys.
    PassphraseBuffers buffers;
    script(c.keys);
    read_hidden_line(buffers.passphrase);
    std::string echo = console_take_output();
    EXPECT_EQ(echo, c.echo) << c.name << ": echo " << hex(bytes_of(echo));
    std::span<const uint8_t> stored(buffers.passphrase.data(), c.stored.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), bytes_of(c.stored).begin()))
        << c.name << ": expected " << hex(bytes_of(c.stored), 256) << "\n actual "
        << hex(stored, 256);
    // read_hidden_line writes no higher than index 254, so this zero has to be there before the
    // call.
    EXPECT_EQ(buffers.passphrase[255], 0) << c.name;
    EXPECT_EQ(console_script_left(), c.keys_left) << c.name;
  }
}

// The keys typed after a full line, up to Enter, are dropped: none of them
// is left to answer a question.
TEST_F(ConsoleInput, FullLineDropsTheKeysUpToEnterAndKeepsLastByteZero) {
  PassphraseBuffers buffers;
  // The y of "yes" would answer the question below with 1 if the keys past the 255th were kept.
  script(std::string(255, 'k') + "yes\0;\r"s + "n");
  read_hidden_line(buffers.passphrase);
  EXPECT_EQ(console_take_output(), std::string(255, '*') + "\n");
  EXPECT_EQ(console_script_left(), 1u);  // only what followed the Enter
  EXPECT_EQ(ask_yes_no(), 0);
  EXPECT_EQ(passphrase_length(buffers.passphrase), 255u);
  EXPECT_EQ(buffers.passphrase[254], 'k');
  EXPECT_EQ(buffers.passphrase[255], 0);
}

struct YesNoCase {
  const char* name;
  std::string keys;
  std::string echo;
  int answer;
  size_t keys_left;
};

TEST_F(ConsoleInput, AskYesNo) {
  const YesNoCase cases[] = {
      {"lower_y", "y", "Yes\n\n", 1, 0},
      {"upper_y", "Y", "Yes\n\n", 1, 0},
      {"lower_n", "n", "No\n\n", 0, 0},
      {"upper_n", "N", "No\n\n", 0, 0},
      {"others_ignored", "\r\x1b\0;q 1\x03Y"s, "Yes\n\n", 1, 0},
      {"first_answer_wins", "nY", "No\n\n", 0, 1},
      {"scan_codes_are_not_answers", "\0Y\0Nn"s, "No\n\n", 0, 0},  // Shift-F6, keypad +
  };
  for (const YesNoCase& c : cases) {
    script(c.keys);
    int answer = ask_yes_no();
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(console_take_output(), c.echo) << c.name;
    EXPECT_EQ(console_script_left(), c.keys_left) << c.name;
  }
}

TEST_F(ConsoleInput, WipeClearsEveryByteOfBothBuffers) {
  PassphraseBuffers buffers;
  // A long entry then a shorter one leaves bytes behind the terminator.
  script("a long first passphrase\rshort\rconfirm\b\bx\r");
  read_hidden_line(buffers.passphrase);
  read_hidden_line(buffers.passphrase);
  read_hidden_line(buffers.passphrase_confirm);
  // "short" and its terminator cover indexes 0 to 5, so index 7 still holds the f of "first":
  // there is something behind the string to wipe.
  ASSERT_EQ(buffers.passphrase[7], 'f');
  buffers.passphrase[255] = 0xEE;  // even a last byte that someone broke
  buffers.passphrase_confirm.back() = 0xEE;

  wipe_passphrases(buffers);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(buffers.passphrase[i], 0) << "passphrase[" << i << "]";
    EXPECT_EQ(buffers.passphrase_confirm[i], 0) << "passphrase_confirm[" << i << "]";
  }
}

}  // namespace
