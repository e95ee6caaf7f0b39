/*
 * Runs the passphrase dialogue on the two buffers of the key state: a hidden entry, its quality
 * warnings, a second hidden entry, and the key derivation once both agree. The warnings advise but
 * do not block, since retyping a weak passphrase accepts it. The disk passphrase path skips both
 * checks and hands its single entry straight to identification.
 */
#include "keys_console/passphrase_entry.h"

#include "keys/derivation.h"
#include "keys_console/console_input.h"
#include "platform/console.h"

namespace {

// An entry this long passes whatever the warnings say.
constexpr size_t long_enough = 16;
// An entry this short draws the length warning.
constexpr size_t too_short = 7;

struct CaseFlags {
  bool upper = false;
  bool lower = false;
  bool other = false;  // digits, punctuation, control codes, 0x7F, 0x80-0xFF
};

bool is_white_space(uint8_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// White space sets no flag, so "abc def" still counts as lowercase only, while "abcdefg1" gets
// `other` and escapes the monocase warning. An empty or all-blank entry leaves all three flags
// false.
CaseFlags classify(const std::array<uint8_t, 256>& line, size_t n) {
  CaseFlags flags;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = line[i];
    if (c >= 'A' && c <= 'Z')
      flags.upper = true;
    else if (c >= 'a' && c <= 'z')
      flags.lower = true;
    else if (!is_white_space(c))
      flags.other = true;
  }
  return flags;
}

// Prints the warnings that apply to the entry; true when it passes.
bool check_quality(const std::array<uint8_t, 256>& line) {
  size_t n = passphrase_length(line);
  bool passes = true;
  if (n <= too_short) {
    console_print("Your passphrase is only %i characters long.\n", static_cast<int>(n));
    passes = false;
  }
  CaseFlags flags = classify(line, n);
  if (flags.upper && !flags.lower && !flags.other) {
    console_print("Your passphrase is monocase (uppercase only).\n");
    passes = false;
  }
  if (flags.lower && !flags.upper && !flags.other) {
    console_print("Your passphrase is monocase (lowercase only).\n");
    passes = false;
  }
  // Length outweighs the warnings already printed: 16 capitals draw the uppercase warning yet
  // pass, while 15 fail and bring up the caller's notice.
  return passes || n >= long_enough;
}

// Compares lengths first, then just the bytes inside the string: what an earlier, longer entry
// left behind the terminator must not cause a mismatch.
bool same_entries(const PassphraseBuffers& buffers) {
  size_t n = passphrase_length(buffers.passphrase);
  if (passphrase_length(buffers.passphrase_confirm) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (buffers.passphrase[i] != buffers.passphrase_confirm[i]) return false;
  return true;
}

}  // namespace

void enter_passphrase(KeyState& state, Key& key, CheckValue& check) {
  console_print(
      "You need a passphrase to encrypt this disk. Your passphrase should be\n"
      "fairly long, and should not appear verbatim in any literature or text.\n"
      "Passphrases are case sensitive - this can be a security feature or it\n"
      "can be a hazard. If you lose or forget your passphrase, there is no way\n"
      "to recover the encrypted data!\n");
  for (;;) {
    console_print("\nEnter passphrase: ");
    read_hidden_line(state.buffers.passphrase);
    console_print("\n");
    if (!check_quality(state.buffers.passphrase))
      console_print(
          "\nThis passphrase may not be secure. If you want to use it, retype it to\n"
          "confirm. If not, press return to try again.\n\n");
    console_print("Re-enter passphrase: ");
    read_hidden_line(state.buffers.passphrase_confirm);
    console_print("\n");
    // A mismatch goes back to the first prompt, and both entries are typed again.
    if (same_entries(state.buffers)) {
      derive_key(state, key, check);
      return;
    }
    console_print("Passphrases do not match. Try again.\n");
  }
}

// Prints no prompt of its own; the caller does that first.
KeyFit read_and_identify(KeyState& state, Key& key, CheckValue& check, BootSectorView boot) {
  read_hidden_line(state.buffers.passphrase);
  return identify_disk_key(state, key, check, boot);
}
