// Botan 3's IDEA behind a C interface, from a shared object that keeps its
// own Botan:: symbols to itself, so that Botan 2 can sit in the same
// benchmark process. Built only with -DDRELLIC_BENCH_BOTAN3=ON (see
// bench/build-botan3.sh).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Botan3Idea Botan3Idea;

// A cipher under the 16-byte key in its published (big-endian) form; null
// when Botan 3 refuses it.
__attribute__((visibility("default"))) Botan3Idea* botan3_idea_create(const uint8_t key[16]);
__attribute__((visibility("default"))) void botan3_idea_destroy(Botan3Idea* cipher);
// ECB over `blocks` 8-byte blocks; `in` and `out` may be the same.
__attribute__((visibility("default"))) void botan3_idea_encrypt_n(const Botan3Idea* cipher,
                                                                  const uint8_t* in, uint8_t* out,
                                                                  size_t blocks);
__attribute__((visibility("default"))) void botan3_idea_decrypt_n(const Botan3Idea* cipher,
                                                                  const uint8_t* in, uint8_t* out,
                                                                  size_t blocks);
// The implementation Botan 3 chose ("avx2", "sse2", "base") and its version.
__attribute__((visibility("default"))) const char* botan3_idea_provider(const Botan3Idea* cipher);
__attribute__((visibility("default"))) const char* botan3_version(void);

#ifdef __cplusplus
}
#endif
