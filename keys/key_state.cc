/*
 * Fills and wipes the passphrase buffers and parses the V1.0 option.
 */
#include "keys/key_state.h"

#include <algorithm>
#include <cstring>

#include "base/wipe.h"

void set_passphrase(std::span<uint8_t, 256> line, const char* text) {
  size_t length = std::min(std::strlen(text), line.size() - 1);
  std::memcpy(line.data(), text, length);
  line[length] = 0;
}

void wipe_passphrases(PassphraseBuffers& buffers) {
  secure_wipe(buffers.passphrase);
  secure_wipe(buffers.passphrase_confirm);
}

CompatMode parse_v10_option(const char* text) {
  // strchr also finds the terminating zero, so an empty text is refused before it.
  if (text == nullptr || text[0] == 0 || text[1] != 0 || !std::strchr("YyXx", text[0])) return 0;
  // Clearing this bit upper-cases an ASCII letter: 'y' (0x79) becomes 'Y' (0x59).
  return static_cast<CompatMode>(text[0] & ~0x20);
}
