// IDEA in its encryption direction, its 64-bit CFB mode, and the masked key
// schedule. There is no decryption direction: CFB needs only encryption.
//
// Blocks and initial vectors are read as four big-endian 16-bit words. The
// 16-byte key is read as eight little-endian words. Nothing allocates; the
// CFB routines work in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

using IdeaBlock = std::array<uint8_t, 8>;
// The 16-byte key: one whole MD5 digest.
using Key = std::array<uint8_t, 16>;

// Every stored subkey is the standard IDEA subkey exclusive-or this mask. A
// disk written under one value opens only under the same value, so it never
// changes; the resident driver uses it too.
inline constexpr uint16_t subkey_mask = 0x5A3C;

// The 52 subkeys Z1..Z52 in the order of use, each already masked. Stored
// and exchanged (with the resident driver) as 52 little-endian words.
struct IdeaKey {
  std::array<uint16_t, 52> z;
};
inline constexpr size_t idea_key_bytes = 104;

// Multiplication modulo 65537 in which the word 0 stands for 65536 (and a
// product of 65536 is returned as 0). Branch-free: no timing depends on the
// operands.
constexpr uint16_t idea_mul(uint16_t a, uint16_t b) {
  const uint32_t p = uint32_t{a} * b;
  // When p != 0, lo - hi (plus 1 when it borrows) is a*b mod 65537.
  const uint32_t d = (p & 0xFFFF) - (p >> 16);
  const uint32_t nonzero_product = d + (d >> 31);
  // p == 0 only when an operand is 0 (65536 = -1); then the above is 0 and
  // the result is 1 - a - b. `zero` is all ones exactly when p == 0.
  const auto zero = static_cast<uint32_t>(static_cast<int32_t>((p - 1) & ~p) >> 31);
  return static_cast<uint16_t>(nonzero_product + ((1u - a - b) & zero));
}

// Expands `key` into `out` under subkey_mask.
void idea_expand_key(const Key& key, IdeaKey& out);
// The same under any mask; mask 0 gives the standard IDEA schedule (tests).
void idea_expand_key_masked(const Key& key, IdeaKey& out, uint16_t mask);

// The 104-byte little-endian form of a schedule, as the driver holds it.
void idea_key_to_bytes(const IdeaKey& key, std::span<uint8_t, idea_key_bytes> out);
void idea_key_from_bytes(std::span<const uint8_t, idea_key_bytes> in, IdeaKey& out);

// IDEA encryption of one block under the 52 words exactly as stored.
// `in` and `out` may be the same block.
void idea_block(const uint8_t* in, uint8_t* out, const IdeaKey& key);
// Two blocks, each under its own schedule, at once: what two calls of
// idea_block give, in less time than two.
void idea_block_pair(const uint8_t* in_a, uint8_t* out_a, const IdeaKey& key_a,
                     const uint8_t* in_b, uint8_t* out_b, const IdeaKey& key_b);

// CFB over (steps - 1) whole blocks; `steps` counts block encryptions (one
// for the iv, one per data block) and is at least 1; 0 touches nothing, not
// even `iv`. `iv` is read and left as the encryption of the last ciphertext
// block (with steps = 1: of itself), so two calls chained through it are
// not one CFB stream. `in` and `out` may be the same buffer; bytes after
// the last block are neither read nor written.
void idea_cfb_encrypt(uint8_t* iv, const IdeaKey& key, const uint8_t* in, uint8_t* out,
                      uint16_t steps);
void idea_cfb_decrypt(uint8_t* iv, const IdeaKey& key, const uint8_t* in, uint8_t* out,
                      uint16_t steps);
