// The program-wide key state of one run: the two passphrase buffers, the
// release-1.3 check value, the scheme flags of the old and new key, and the
// compatibility mode. One instance lives for the whole run (in memory kept
// out of swap) and is passed to every routine that reads or sets it. Beside
// it, the filling and the wiping of the passphrase buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "disk/boot_sector.h"

// Each buffer holds a zero-terminated string of at most 255 bytes; its last
// byte (index 255) is zero at all times.
struct PassphraseBuffers {
  std::array<uint8_t, 256> passphrase{};
  std::array<uint8_t, 256> passphrase_confirm{};
};

// Length of the string in one of the buffers: the bytes before its first
// zero, never more than 255 even if the last byte were not zero.
inline size_t passphrase_length(const std::array<uint8_t, 256>& line) {
  size_t n = 0;
  while (n < line.size() - 1 && line[n] != 0) ++n;
  return n;
}

// The compatibility mode, the first character of QV10CMP upper-cased:
//   'N' (default) new keys V1.1; old keys tried as V1.0, then V1.1.
//   'Y'           new keys V1.0; old keys as under 'N'.
//   'X'           new keys V1.0; old keys tried as V1.0 only.
using CompatMode = char;

inline constexpr CheckValue no_check_value = {0xFF, 0xFF, 0xFF, 0xFF};

struct KeyState {
  PassphraseBuffers buffers;
  CheckValue check_v13 = no_check_value;  // V1.1 check in the form of release 1.3
  uint16_t old_key_v10 = 1;                // 1: the key that opens the disk is V1.0
  uint16_t new_key_v10 = 1;                // 1: the key being set is V1.0
  CompatMode compat_mode = 'N';
};

// "(V 1.0)" or "(V 1.1)".
inline const char* key_version_text(uint16_t v10_flag) {
  return v10_flag ? "(V 1.0)" : "(V 1.1)";
}

// Puts `text` into `line` as typing it would: a line ends by itself at 255
// characters, and the buffer's last byte stays zero.
void set_passphrase(std::span<uint8_t, 256> line, const char* text);

// Zeroes all 256 bytes of both buffers.
void wipe_passphrases(PassphraseBuffers& buffers);

// The mode of a V1.0 option as drellic-img and the filter take it (Y or X,
// either case, as QV10CMP gives it): the mode, or 0 when `text` is neither.
CompatMode parse_v10_option(const char* text);
