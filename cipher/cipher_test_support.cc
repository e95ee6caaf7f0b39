/*
 * Converts IDEA keys between two byte orders and runs Botan's IDEA on published-form keys, so that
 * a test can compare results; each peer call builds and keys its own cipher object, and only the
 * caller's seed carries state between calls.
 */
#include "cipher_test_support.h"

#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>

#include <stdexcept>

Key key_from_standard(const Bytes& standard_key) {
  // The loop below reads up to index 15, so a shorter key would be read past its end.
  if (standard_key.size() != 16) throw std::runtime_error("an IDEA key has 16 bytes");
  Key key{};
  for (size_t i = 0; i < 16; i += 2) {
    key[i] = standard_key[i + 1];
    key[i + 1] = standard_key[i];
  }
  return key;
}

Bytes standard_from_key(const Key& key) {
  Bytes standard(16);
  for (size_t i = 0; i < 16; i += 2) {
    standard[i] = key[i + 1];
    standard[i + 1] = key[i];
  }
  return standard;
}

IdeaBlock peer_idea_block(const Bytes& standard_key, const IdeaBlock& block) {
  auto cipher = Botan::BlockCipher::create_or_throw("IDEA");
  cipher->set_key(standard_key.data(), standard_key.size());
  IdeaBlock out{};
  cipher->encrypt(block.data(), out.data());
  return out;
}

Bytes peer_cfb_encrypt(const Bytes& standard_key, const IdeaBlock& iv, const Bytes& data) {
  auto mode = Botan::Cipher_Mode::create_or_throw("IDEA/CFB", Botan::ENCRYPTION);
  mode->set_key(standard_key.data(), standard_key.size());
  mode->start(iv.data(), iv.size());
  // finish works in place, so the caller's data stays untouched.
  Botan::secure_vector<uint8_t> buffer(data.begin(), data.end());
  mode->finish(buffer);
  return Bytes(buffer.begin(), buffer.end());
}

// The seed must not be zero, which xorshift maps to itself. It is updated in place, so the next
// call continues the sequence.
Bytes random_bytes(uint32_t& seed, size_t count) {
  Bytes out(count);
  for (auto& byte : out) {
    // xorshift32: reproducible, and plenty for picking test inputs.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // Seed 1 becomes 0x42021, giving byte 0.
    byte = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}
