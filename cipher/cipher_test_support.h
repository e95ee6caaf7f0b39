// Helpers of the cipher tests: the known-answer tables in cipher/testdata,
// and Botan's IDEA as the independent implementation to compare with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cipher/idea.h"
#include "test_support.h"

struct VectorLine {
  std::string where;                // "file:line", for failure messages
  std::string text;                 // the whole line
  std::vector<std::string> fields;  // split at blanks
};

// The non-blank, non-comment lines of cipher/testdata/<name>. Throws when
// the file cannot be read or holds no line.
std::vector<VectorLine> read_vectors(const std::string& name);

// Hex digits (either case) to bytes; throws on anything else.
Bytes parse_hex(const std::string& hex_text);

// A published IDEA key (big-endian words) as drellic's Key, whose words are
// little-endian: each byte pair swapped.
Key key_from_standard(const Bytes& standard_key);
Bytes standard_from_key(const Key& key);

// Botan's IDEA encryption of `block` under the published-form key.
IdeaBlock peer_idea_block(const Bytes& standard_key, const IdeaBlock& block);

// Botan's textbook 64-bit CFB encryption of `data` under the published-form
// key, starting from `iv`.
Bytes peer_cfb_encrypt(const Bytes& standard_key, const IdeaBlock& iv, const Bytes& data);

// Deterministic pseudo-random bytes for the randomised cross-checks.
Bytes random_bytes(uint32_t& seed, size_t count);

// Hex of a fixed-size array, for failure messages.
template <size_t n>
std::string hex_of(const std::array<uint8_t, n>& bytes) {
  return hex(std::span<const uint8_t>(bytes.data(), n), n);
}
