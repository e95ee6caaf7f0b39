/*
 * Wraps a keyed Botan cipher in plain C functions: create returns an object the caller owns, the
 * block calls work through it, and destroy frees it.
 */
#include "botan3_peer.h"

#include <botan/block_cipher.h>
#include <botan/version.h>

#include <memory>
#include <string>

struct Botan3Idea {
  std::unique_ptr<Botan::BlockCipher> cipher;
  std::string provider;
};

Botan3Idea* botan3_idea_create(const uint8_t key[16]) {
  auto cipher = Botan::BlockCipher::create("IDEA");
  // Botan answers null here, without throwing, when it has no such cipher.
  if (!cipher) return nullptr;
  cipher->set_key(key, 16);
  auto out = std::make_unique<Botan3Idea>();
  // Stored because botan3_idea_provider returns a pointer into this string, valid until the cipher
  // is destroyed.
  out->provider = cipher->provider();
  out->cipher = std::move(cipher);
  return out.release();
}

// Null is allowed, as delete ignores it.
void botan3_idea_destroy(Botan3Idea* cipher) { delete cipher; }

void botan3_idea_encrypt_n(const Botan3Idea* cipher, const uint8_t* in, uint8_t* out,
                           size_t blocks) {
  cipher->cipher->encrypt_n(in, out, blocks);
}

void botan3_idea_decrypt_n(const Botan3Idea* cipher, const uint8_t* in, uint8_t* out,
                           size_t blocks) {
  cipher->cipher->decrypt_n(in, out, blocks);
}

const char* botan3_idea_provider(const Botan3Idea* cipher) { return cipher->provider.c_str(); }

const char* botan3_version(void) { return Botan::short_version_cstr(); }
