#include "cipher/md5.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "base/wipe.h"

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|), in the order of use.
constexpr std::array<uint32_t, 64> sine_table = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Rotation amounts: four per round, repeated over its 16 steps.
constexpr std::array<std::array<uint32_t, 4>, 4> shifts = {
    {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}}};

constexpr uint32_t rotl(uint32_t v, uint32_t n) { return (v << n) | (v >> (32 - n)); }

// Step i of the 64. The four chaining words rotate roles each step; rather
// than moving them, step i finds A, B, C and D at v[-i], v[1-i], v[2-i],
// v[3-i] (mod 4), so that after the 64 steps they stand in order again.
// With i a constant, all of this unrolls into straight-line code.
template <uint32_t i>
inline void step(std::array<uint32_t, 4>& v, const std::array<uint32_t, 16>& x) {
  constexpr uint32_t ia = (64 - i) % 4, ib = (65 - i) % 4, ic = (66 - i) % 4, id = (67 - i) % 4;
  constexpr uint32_t round = i / 16;
  const uint32_t b = v[ib], c = v[ic], d = v[id];
  uint32_t f = 0;
  uint32_t k = 0;
  if constexpr (round == 0) {
    f = (b & c) | (~b & d);
    k = i;
  } else if constexpr (round == 1) {
    f = (b & d) | (c & ~d);
    k = (5 * i + 1) % 16;
  } else if constexpr (round == 2) {
    f = b ^ c ^ d;
    k = (3 * i + 5) % 16;
  } else {
    f = c ^ (b | ~d);
    k = (7 * i) % 16;
  }
  v[ia] = b + rotl(v[ia] + f + x[k] + sine_table[i], shifts[round][i % 4]);
}

template <uint32_t... i>
inline void all_steps(std::array<uint32_t, 4>& v, const std::array<uint32_t, 16>& x,
                      std::integer_sequence<uint32_t, i...>) {
  (step<i>(v, x), ...);
}

void transform(std::array<uint32_t, 4>& state, const uint8_t* block) {
  std::array<uint32_t, 16> x;
  for (size_t i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  std::array<uint32_t, 4> v = state;
  all_steps(v, x, std::make_integer_sequence<uint32_t, 64>{});
  for (size_t i = 0; i < 4; ++i) state[i] += v[i];
  // The words are a copy of passphrase or key bytes.
  secure_wipe(x);
}

}  // namespace

void md5_init(Md5Context& ctx) {
  ctx.state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  ctx.count = {0, 0};
}

void md5_update(Md5Context& ctx, const uint8_t* data, uint16_t length) {
  if (length == 0) return;
  const size_t position = (ctx.count[0] >> 3) & 63;
  const uint32_t bits = uint32_t{length} << 3;
  ctx.count[0] += bits;
  if (ctx.count[0] < bits) ++ctx.count[1];

  size_t done = 0;
  if (position > 0) {
    const size_t room = 64 - position;
    if (length < room) {
      std::memcpy(ctx.buffer.data() + position, data, length);
      return;
    }
    std::memcpy(ctx.buffer.data() + position, data, room);
    transform(ctx.state, ctx.buffer.data());
    done = room;
  }
  for (; done + 64 <= length; done += 64) transform(ctx.state, data + done);
  std::memcpy(ctx.buffer.data(), data + done, length - done);
}

void md5_final(uint8_t* digest, Md5Context& ctx) {
  uint8_t length_bytes[8];
  store_le32(length_bytes, ctx.count[0]);
  store_le32(length_bytes + 4, ctx.count[1]);

  static constexpr std::array<uint8_t, 64> padding = {0x80};
  const size_t position = (ctx.count[0] >> 3) & 63;
  const size_t pad = position < 56 ? 56 - position : 120 - position;
  md5_update(ctx, padding.data(), static_cast<uint16_t>(pad));
  md5_update(ctx, length_bytes, 8);

  for (size_t i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx.state[i]);
}
