#include "cipher/idea.h"

#include <cstring>

#include "base/wipe.h"

namespace {

inline uint16_t load_be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline uint16_t add16(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a + b); }

// The CFB loop over `blocks` whole blocks. `feedback` starts as E(iv) and
// ends as the encryption of the last ciphertext block. Each input block is
// read whole before its output is written, so `in` may equal `out`.
template <bool encrypting>
void cfb_run(uint8_t* iv, const IdeaKey& key, const uint8_t* in, uint8_t* out, size_t blocks) {
  uint8_t feedback[8];
  idea_block(iv, feedback, key);
  for (size_t j = 0; j < blocks; ++j) {
    // Whole blocks as 64-bit words: the xor does not care about byte order.
    uint64_t data;
    uint64_t stream;
    std::memcpy(&data, in + 8 * j, 8);
    std::memcpy(&stream, feedback, 8);
    const uint64_t mixed = data ^ stream;
    std::memcpy(out + 8 * j, &mixed, 8);
    const uint64_t cipher = encrypting ? mixed : data;
    uint8_t c[8];
    std::memcpy(c, &cipher, 8);
    idea_block(c, feedback, key);
  }
  std::memcpy(iv, feedback, 8);
}

}  // namespace

void idea_expand_key(const Key& key, IdeaKey& out) {
  idea_expand_key_masked(key, out, subkey_mask);
}

void idea_expand_key_masked(const Key& key, IdeaKey& out, uint16_t mask) {
  // The 128-bit key, word K1 (little-endian bytes 0, 1) most significant.
  uint64_t high = 0;
  uint64_t low = 0;
  for (size_t i = 0; i < 4; ++i) {
    high = (high << 16) | static_cast<uint64_t>(key[2 * i] | (key[2 * i + 1] << 8));
    low = (low << 16) | static_cast<uint64_t>(key[8 + 2 * i] | (key[8 + 2 * i + 1] << 8));
  }
  for (size_t n = 0; n < out.z.size(); ++n) {
    const size_t word = n % 8;
    if (n > 0 && word == 0) {
      const uint64_t rotated_high = (high << 25) | (low >> 39);
      low = (low << 25) | (high >> 39);
      high = rotated_high;
    }
    const uint64_t half = word < 4 ? high : low;
    const uint16_t z = static_cast<uint16_t>(half >> (48 - 16 * (word % 4)));
    out.z[n] = static_cast<uint16_t>(z ^ mask);
  }
  secure_wipe(high);
  secure_wipe(low);
}

void idea_key_to_bytes(const IdeaKey& key, std::span<uint8_t, idea_key_bytes> out) {
  for (size_t i = 0; i < key.z.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(key.z[i]);
    out[2 * i + 1] = static_cast<uint8_t>(key.z[i] >> 8);
  }
}

void idea_key_from_bytes(std::span<const uint8_t, idea_key_bytes> in, IdeaKey& out) {
  for (size_t i = 0; i < out.z.size(); ++i) {
    out.z[i] = static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
  }
}

namespace {

// IDEA encryption of n independent blocks, each under its own schedule,
// step by step side by side, so that the processor overlaps their chains.
template <size_t n>
inline void idea_blocks(const uint8_t* const (&in)[n], uint8_t* const (&out)[n],
                        const IdeaKey* const (&key)[n]) {
  uint16_t x1[n], x2[n], x3[n], x4[n];
  const uint16_t* z[n];
  for (size_t b = 0; b < n; ++b) {
    x1[b] = load_be16(in[b]);
    x2[b] = load_be16(in[b] + 2);
    x3[b] = load_be16(in[b] + 4);
    x4[b] = load_be16(in[b] + 6);
    z[b] = key[b]->z.data();
  }
  for (int round = 0; round < 8; ++round) {
    for (size_t b = 0; b < n; ++b) {
      const uint16_t* k = z[b] + 6 * round;
      x1[b] = idea_mul(x1[b], k[0]);
      x2[b] = add16(x2[b], k[1]);
      x3[b] = add16(x3[b], k[2]);
      x4[b] = idea_mul(x4[b], k[3]);
      uint16_t t = idea_mul(static_cast<uint16_t>(x1[b] ^ x3[b]), k[4]);
      const uint16_t u = idea_mul(add16(static_cast<uint16_t>(x2[b] ^ x4[b]), t), k[5]);
      t = add16(t, u);
      x1[b] = static_cast<uint16_t>(x1[b] ^ u);
      x4[b] = static_cast<uint16_t>(x4[b] ^ t);
      const uint16_t middle = static_cast<uint16_t>(x3[b] ^ u);
      x3[b] = static_cast<uint16_t>(x2[b] ^ t);
      x2[b] = middle;
    }
  }
  // The output transformation undoes the last exchange of the middle words.
  for (size_t b = 0; b < n; ++b) {
    const uint16_t* k = z[b] + 48;
    store_be16(out[b], idea_mul(x1[b], k[0]));
    store_be16(out[b] + 2, add16(x3[b], k[1]));
    store_be16(out[b] + 4, add16(x2[b], k[2]));
    store_be16(out[b] + 6, idea_mul(x4[b], k[3]));
  }
}

}  // namespace

void idea_block(const uint8_t* in, uint8_t* out, const IdeaKey& key) {
  idea_blocks<1>({in}, {out}, {&key});
}

void idea_block_pair(const uint8_t* in_a, uint8_t* out_a, const IdeaKey& key_a,
                     const uint8_t* in_b, uint8_t* out_b, const IdeaKey& key_b) {
  idea_blocks<2>({in_a, in_b}, {out_a, out_b}, {&key_a, &key_b});
}

void idea_cfb_encrypt(uint8_t* iv, const IdeaKey& key, const uint8_t* in, uint8_t* out,
                      uint16_t steps) {
  // steps == 0 would ask for -1 blocks; nothing sensible is asked, so
  // nothing is done rather than running off the buffers.
  if (steps == 0) return;
  cfb_run<true>(iv, key, in, out, steps - 1u);
}

void idea_cfb_decrypt(uint8_t* iv, const IdeaKey& key, const uint8_t* in, uint8_t* out,
                      uint16_t steps) {
  if (steps == 0) return;
  cfb_run<false>(iv, key, in, out, steps - 1u);
}
