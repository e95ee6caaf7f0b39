// Helpers of the cipher tests: the known-answer tables in cipher/testdata,
// and Botan's IDEA as the independent implementation to compare with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cipher/idea.h"
#include "test_support.h"

// The lines of cipher/testdata/<name> (read_vectors of test_support.h).
inline std::vector<VectorLine> read_vectors(const std::string& name) {
  return read_vectors("cipher", name);
}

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
