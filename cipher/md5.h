// MD5 exactly as RFC 1321 defines it. The context is a plain value: a copy
// of a running context forks the digest.
#pragma once

#include <array>
#include <cstdint>

using Md5Digest = std::array<uint8_t, 16>;

struct Md5Context {
  std::array<uint32_t, 4> state;  // A, B, C, D
  std::array<uint32_t, 2> count;  // bits absorbed, modulo 2^64, low word first
  std::array<uint8_t, 64> buffer; // the block being filled
};

void md5_init(Md5Context& ctx);
// Absorbs `length` bytes; the result depends only on the concatenation.
void md5_update(Md5Context& ctx, const uint8_t* data, uint16_t length);
// Destination first. The context is left used up (md5_init before reuse)
// and still holds what it absorbed: its owner wipes it when that was secret.
void md5_final(uint8_t* digest, Md5Context& ctx);
