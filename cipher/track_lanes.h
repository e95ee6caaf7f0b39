// The track transform over 16-bit SIMD lanes, written once for any vector
// width. Included only by the per-instruction-set units (idea_sse2.cc,
// idea_avx2.cc, idea_avx512.cc); each supplies `Ops`, the vector operations,
// and gets its own copy of everything here (internal linkage), so code built
// for one instruction set is never picked by the linker for another unit.
//
// `Ops` provides:
//   V, lanes (16-bit lanes per vector), max_groups (vectors in flight in
//   decryption), encrypt_groups and rekey_groups (the same for encryption
//   and re-keying), encrypt_in_tiles (encryption turns blocks into words a
//   tile at a time rather than block by block), rounds_across (the rounds
//   of tiled encryption, of decryption and of re-keying take each step for
//   every group before the next)
//   row(const uint16_t*)          a row of SimdKey as a vector
//   add, bxor, mul(a, k_rows)        k_rows: the rows of the subkey (KeyRows)
//   mul_nonzero, mul_nonzero_wide the same for k != 0: the shortest chain,
//                                 and the fewest operations
//   lo16, hi16, lo32, hi32, lo64, hi64   unpacking within 128-bit lanes
//   cross_lanes(V (&)[lanes])     the rest of a tile's transpose
//   swap_bytes(V)                 the bytes of each 16-bit word exchanged
//   load_quarter(const uint8_t* const* at, size_t offset)
//                                 lanes/4 blocks, at[i] + offset, as bytes
//   store_quarter(uint8_t* const* at, size_t offset, V)
//   load_bytes(const uint8_t*), store_bytes(uint8_t*, V)   lanes/4 blocks
//   load_last(const uint8_t*)     a vector whose last block is this one
//   shift_in(V before, V bytes)   the last block of `before`, then all but
//                                 the last block of `bytes`
//   words_from_bytes(const V (&b)[4], V (&x)[4])
//   bytes_from_words(const V (&x)[4], V (&b)[4])
// Byte vector m holds the blocks of pointers (lanes/4)*m onwards, in order,
// so lanes/4 * 4 consecutive blocks of memory and the same number of
// pointers land in the lanes alike. Word vector w holds word w of every
// block, big-endian blocks read as numbers.
#pragma once

#include "base/wipe.h"
#include "cipher/track_simd.h"

namespace {

// Small helpers of our own: this unit must not instantiate library
// templates that other units also instantiate.
constexpr size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

// The sectors that go through the cipher are counted from 0 in the order
// of their numbers, the skipped sector left out.
size_t cipher_sector_count(const SimdTrack& t) {
  const bool skips = t.skip_sector >= t.first_sector &&
                     t.skip_sector < size_t{t.first_sector} + t.sectors;
  return t.sectors - (skips ? 1u : 0u);
}

uint16_t cipher_sector_number(const SimdTrack& t, size_t index) {
  size_t number = index + t.first_sector;
  if (t.skip_sector >= t.first_sector && number >= t.skip_sector) ++number;
  return static_cast<uint16_t>(number);
}

uint8_t* sector_data(const SimdTrack& t, size_t index) {
  return t.data + (size_t{cipher_sector_number(t, index)} - t.first_sector) * t.bytes_per_sector;
}

template <class Ops>
using Block4 = typename Ops::V[4];

// The multiplication the block function uses: `any` serves every
// schedule. For schedules without a zero multiplier, `chain` is the form
// of shortest latency (for a CFB chain, which waits on it) and `wide` the
// form of fewest operations (for many independent lanes).
enum class Mul : uint8_t { any, chain, wide };
constexpr Mul chain_form(bool general) { return general ? Mul::any : Mul::chain; }
constexpr Mul wide_form(bool general) { return general ? Mul::any : Mul::wide; }

template <class Ops, Mul form>
DRELLIC_INLINE typename Ops::V mul_by(typename Ops::V a, KeyRows k_rows) {
  if constexpr (form == Mul::any) return Ops::mul(a, k_rows);
  else if constexpr (form == Mul::chain) return Ops::mul_nonzero(a, k_rows);
  else return Ops::mul_nonzero_wide(a, k_rows);
}

// The four words of `groups` lane groups in local variables: vector types
// may alias any memory, and words kept in an array that is also stored
// would otherwise be written out between the reads of the key rows.
template <class Ops, int groups>
struct LaneWords {
  typename Ops::V x1[groups], x2[groups], x3[groups], x4[groups];
};

template <class Ops, int groups>
DRELLIC_INLINE void take_words(const typename Ops::V (&x)[groups][4], LaneWords<Ops, groups>& w) {
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
    w.x1[g] = x[g][0];
    w.x2[g] = x[g][1];
    w.x3[g] = x[g][2];
    w.x4[g] = x[g][3];
  }
}

template <class Ops, int groups, Mul form>
DRELLIC_INLINE void idea_round(LaneWords<Ops, groups>& w, const uint16_t (*z)[simd_max_lanes]) {
  using V = typename Ops::V;
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
    w.x1[g] = mul_by<Ops, form>(w.x1[g], z);
    w.x2[g] = Ops::add(w.x2[g], Ops::row(z[1]));
    w.x3[g] = Ops::add(w.x3[g], Ops::row(z[2]));
    w.x4[g] = mul_by<Ops, form>(w.x4[g], z + 3);
    V t = mul_by<Ops, form>(Ops::bxor(w.x1[g], w.x3[g]), z + 4);
    const V u = mul_by<Ops, form>(Ops::add(Ops::bxor(w.x2[g], w.x4[g]), t), z + 5);
    t = Ops::add(t, u);
    const V middle = Ops::bxor(w.x3[g], u);
    w.x1[g] = Ops::bxor(w.x1[g], u);
    w.x4[g] = Ops::bxor(w.x4[g], t);
    w.x3[g] = Ops::bxor(w.x2[g], t);
    w.x2[g] = middle;
  }
}

// The output transformation; it undoes the exchange of the last round.
template <class Ops, int groups, Mul form>
DRELLIC_INLINE void idea_output(const LaneWords<Ops, groups>& w,
                                const uint16_t (*z)[simd_max_lanes],
                                typename Ops::V (&x)[groups][4]) {
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
    x[g][0] = mul_by<Ops, form>(w.x1[g], z);
    x[g][1] = Ops::add(w.x3[g], Ops::row(z[1]));
    x[g][2] = Ops::add(w.x2[g], Ops::row(z[2]));
    x[g][3] = mul_by<Ops, form>(w.x4[g], z + 3);
  }
}

// A round taken step by step across the groups: each step for all groups
// before the next, so that neighbouring instructions are independent and
// the processor finds work beside each chain of multiplications within a
// short window. `t` and `u` carry the round's two products between steps.
template <class Ops, int groups>
struct AcrossRound {
  typename Ops::V t[groups], u[groups];
};

template <class Ops, int groups, Mul form, int step>
DRELLIC_INLINE void across_step(LaneWords<Ops, groups>& w, AcrossRound<Ops, groups>& r,
                                const uint16_t (*z)[simd_max_lanes]) {
  using V = typename Ops::V;
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
    if constexpr (step == 0) {
      w.x1[g] = mul_by<Ops, form>(w.x1[g], z);
    } else if constexpr (step == 1) {
      w.x4[g] = mul_by<Ops, form>(w.x4[g], z + 3);
    } else if constexpr (step == 2) {
      w.x3[g] = Ops::add(w.x3[g], Ops::row(z[2]));
      r.t[g] = mul_by<Ops, form>(Ops::bxor(w.x1[g], w.x3[g]), z + 4);
    } else if constexpr (step == 3) {
      w.x2[g] = Ops::add(w.x2[g], Ops::row(z[1]));
      r.u[g] = mul_by<Ops, form>(Ops::add(Ops::bxor(w.x2[g], w.x4[g]), r.t[g]), z + 5);
    } else {
      r.t[g] = Ops::add(r.t[g], r.u[g]);
      const V middle = Ops::bxor(w.x3[g], r.u[g]);
      w.x1[g] = Ops::bxor(w.x1[g], r.u[g]);
      w.x4[g] = Ops::bxor(w.x4[g], r.t[g]);
      w.x3[g] = Ops::bxor(w.x2[g], r.t[g]);
      w.x2[g] = middle;
    }
  }
}

template <class Ops, int groups, Mul form>
DRELLIC_INLINE void idea_round_across(LaneWords<Ops, groups>& w,
                                      const uint16_t (*z)[simd_max_lanes]) {
  AcrossRound<Ops, groups> r;
  across_step<Ops, groups, form, 0>(w, r, z);
  across_step<Ops, groups, form, 1>(w, r, z);
  across_step<Ops, groups, form, 2>(w, r, z);
  across_step<Ops, groups, form, 3>(w, r, z);
  across_step<Ops, groups, form, 4>(w, r, z);
}

// The same for two sets of groups under two schedules, the steps of both
// sets side by side.
template <class Ops, int groups, Mul form>
DRELLIC_INLINE void idea_round_across_pair(LaneWords<Ops, groups>& wa,
                                           const uint16_t (*za)[simd_max_lanes],
                                           LaneWords<Ops, groups>& wb,
                                           const uint16_t (*zb)[simd_max_lanes]) {
  AcrossRound<Ops, groups> ra, rb;
  across_step<Ops, groups, form, 0>(wa, ra, za);
  across_step<Ops, groups, form, 0>(wb, rb, zb);
  across_step<Ops, groups, form, 1>(wa, ra, za);
  across_step<Ops, groups, form, 1>(wb, rb, zb);
  across_step<Ops, groups, form, 2>(wa, ra, za);
  across_step<Ops, groups, form, 2>(wb, rb, zb);
  across_step<Ops, groups, form, 3>(wa, ra, za);
  across_step<Ops, groups, form, 3>(wb, rb, zb);
  across_step<Ops, groups, form, 4>(wa, ra, za);
  across_step<Ops, groups, form, 4>(wb, rb, zb);
}

// `groups` lane groups through IDEA at once: word w of group g in x[g][w].
// The groups are independent, so their chains of multiplications overlap.
// `across`: the rounds as idea_round_across takes them.
template <class Ops, int groups, Mul form, bool across = false>
DRELLIC_INLINE void idea_lanes(typename Ops::V (&x)[groups][4], const SimdKey& key) {
  LaneWords<Ops, groups> w;
  take_words<Ops, groups>(x, w);
  const uint16_t(*z)[simd_max_lanes] = key.rows;
  for (int round = 0; round < 8; ++round, z += 6) {
    if constexpr (across) idea_round_across<Ops, groups, form>(w, z);
    else idea_round<Ops, groups, form>(w, z);
  }
  idea_output<Ops, groups, form>(w, z, x);
}

// Two sets of lane groups through IDEA under two schedules, round by
// round side by side: the independent work of one set fills the gaps in
// the other's chain.
template <class Ops, int groups, Mul a_form, Mul b_form>
DRELLIC_INLINE void idea_lanes_pair(typename Ops::V (&a)[groups][4], const SimdKey& a_key,
                                    typename Ops::V (&b)[groups][4], const SimdKey& b_key) {
  LaneWords<Ops, groups> wa, wb;
  take_words<Ops, groups>(a, wa);
  take_words<Ops, groups>(b, wb);
  const uint16_t(*za)[simd_max_lanes] = a_key.rows;
  const uint16_t(*zb)[simd_max_lanes] = b_key.rows;
  for (int round = 0; round < 8; ++round, za += 6, zb += 6) {
    if constexpr (Ops::rounds_across && a_form == b_form) {
      idea_round_across_pair<Ops, groups, a_form>(wa, za, wb, zb);
    } else {
      idea_round<Ops, groups, a_form>(wa, za);
      idea_round<Ops, groups, b_form>(wb, zb);
    }
  }
  idea_output<Ops, groups, a_form>(wa, za, a);
  idea_output<Ops, groups, b_form>(wb, zb, b);
}

// Reads one block per lane, at at[i] + offset, into word form.
template <class Ops>
inline void load_blocks(const uint8_t* const* at, size_t offset, Block4<Ops>& x) {
  constexpr int quarter = Ops::lanes / 4;
  typename Ops::V bytes[4];
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) bytes[m] = Ops::load_quarter(at + quarter * m, offset);
  Ops::words_from_bytes(bytes, x);
}

// Writes one block per lane from word form. Lanes that share a pointer
// must hold equal blocks.
template <class Ops>
inline void store_blocks(uint8_t* const* at, size_t offset, const Block4<Ops>& x) {
  constexpr int quarter = Ops::lanes / 4;
  typename Ops::V bytes[4];
  Ops::bytes_from_words(x, bytes);
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) Ops::store_quarter(at + quarter * m, offset, bytes[m]);
}

// `lanes` consecutive blocks from `run`, into word form.
template <class Ops>
inline void load_run(const uint8_t* run, Block4<Ops>& x) {
  constexpr int quarter_bytes = Ops::lanes * 2;
  typename Ops::V bytes[4];
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) bytes[m] = Ops::load_bytes(run + quarter_bytes * m);
  Ops::words_from_bytes(bytes, x);
}

// The block at `first`, then the first `lanes` - 1 blocks of `run`, into
// word form: the inputs of a sector's first items, whose first block is
// not in front of the run in memory.
template <class Ops>
inline void load_run_after(const uint8_t* first, const uint8_t* run, Block4<Ops>& x) {
  constexpr int quarter_bytes = Ops::lanes * 2;
  typename Ops::V bytes[4];
  typename Ops::V before = Ops::load_last(first);
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    const typename Ops::V here = Ops::load_bytes(run + quarter_bytes * m);
    bytes[m] = Ops::shift_in(before, here);
    before = here;
  }
  Ops::words_from_bytes(bytes, x);
}

// Exclusive-or of the keystream `x` into one block per lane. Every block
// is read before any is written, so lanes that share a pointer (and hold
// the same keystream) write the same result.
template <class Ops>
inline void xor_into_blocks(uint8_t* const* at, const Block4<Ops>& x) {
  constexpr int quarter = Ops::lanes / 4;
  typename Ops::V key_bytes[4];
  typename Ops::V data[4];
  Ops::bytes_from_words(x, key_bytes);
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) data[m] = Ops::load_quarter(at + quarter * m, 0);
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m)
    Ops::store_quarter(at + quarter * m, 0, Ops::bxor(data[m], key_bytes[m]));
}

template <class Ops>
inline void xor_into_run(uint8_t* run, const Block4<Ops>& x) {
  constexpr int quarter_bytes = Ops::lanes * 2;
  typename Ops::V key_bytes[4];
  Ops::bytes_from_words(x, key_bytes);
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    uint8_t* at = run + quarter_bytes * m;
    Ops::store_bytes(at, Ops::bxor(Ops::load_bytes(at), key_bytes[m]));
  }
}

// The sector ivs of the cipher sectors first .. first + count - 1, one
// sector per lane, in word form. Lanes past `count` repeat the last sector,
// which is in the last group.
template <class Ops, int groups>
inline void load_sector_ivs(const SimdTrack& t, size_t first, size_t count,
                            typename Ops::V (&x)[groups][4]) {
  constexpr int width = groups * Ops::lanes;
  alignas(32) uint8_t ivs[width][8];
  const uint8_t* at[width];
  for (int l = 0; l < width; ++l) {
    const uint16_t number = cipher_sector_number(t, first + smaller(size_t(l), count - 1));
    ivs[l][0] = static_cast<uint8_t>(t.cylinder);
    ivs[l][1] = static_cast<uint8_t>(t.cylinder >> 8);
    ivs[l][2] = static_cast<uint8_t>(t.head);
    ivs[l][3] = static_cast<uint8_t>(number);
    for (int i = 0; i < 4; ++i) ivs[l][4 + i] = t.serial[i];
    at[l] = ivs[l];
  }
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) load_blocks<Ops>(at + g * Ops::lanes, 0, x[g]);
}

// Lane l of the run works on cipher sector first + l (the last one again
// past `count`).
template <class Ops, int groups>
void run_pointers(const SimdTrack& t, size_t first, size_t count,
                  uint8_t* (&at)[groups * Ops::lanes]) {
  for (int l = 0; l < groups * Ops::lanes; ++l)
    at[l] = sector_data(t, first + smaller(size_t(l), count - 1));
}

// The 8 x 8 transpose of 16-bit words within each 128-bit lane of a[0..7]:
// afterwards word i of every lane of a[r] is in a[i], at word r.
template <class Ops>
DRELLIC_INLINE void transpose_8x8(typename Ops::V* a) {
  using V = typename Ops::V;
  V t[8];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = Ops::lo16(a[2 * k], a[2 * k + 1]);
    t[2 * k + 1] = Ops::hi16(a[2 * k], a[2 * k + 1]);
  }
  const V u0 = Ops::lo32(t[0], t[2]), u1 = Ops::hi32(t[0], t[2]);
  const V u2 = Ops::lo32(t[1], t[3]), u3 = Ops::hi32(t[1], t[3]);
  const V u4 = Ops::lo32(t[4], t[6]), u5 = Ops::hi32(t[4], t[6]);
  const V u6 = Ops::lo32(t[5], t[7]), u7 = Ops::hi32(t[5], t[7]);
  a[0] = Ops::lo64(u0, u4);
  a[1] = Ops::hi64(u0, u4);
  a[2] = Ops::lo64(u1, u5);
  a[3] = Ops::hi64(u1, u5);
  a[4] = Ops::lo64(u2, u6);
  a[5] = Ops::hi64(u2, u6);
  a[6] = Ops::lo64(u3, u7);
  a[7] = Ops::hi64(u3, u7);
}

// A tile is lanes / 4 consecutive blocks of each of `lanes` sectors, one
// vector per sector. Its transpose is a vector per word: m[4b + w] holds
// word w of block b, lane l that of the sector m[l] held. The transpose
// undoes itself.
template <class Ops>
DRELLIC_INLINE void transpose_tile(typename Ops::V (&m)[Ops::lanes]) {
#pragma GCC unroll 4
  for (int a = 0; a < Ops::lanes; a += 8) transpose_8x8<Ops>(m + a);
  Ops::cross_lanes(m);
}

// A chunk of a run in word form: block b of the chunk, lane group g, word
// w. A chunk is one tile high.
template <class Ops, int groups>
struct Chunk {
  typename Ops::V words[Ops::lanes / 4][groups][4];
};

// The `height` blocks at `offset` of the sectors of lane group g into the
// chunk. Blocks short of a tile (a sector's last ones) go through a copy,
// so that nothing after them is read.
template <class Ops, int groups>
DRELLIC_INLINE void tile_in(uint8_t* const* sectors, size_t offset, size_t height,
                            Chunk<Ops, groups>& c, int g) {
  constexpr size_t tile = Ops::lanes / 4;
  typename Ops::V m[Ops::lanes];
  if (height == tile) {
#pragma GCC unroll 32
    for (int l = 0; l < Ops::lanes; ++l)
      m[l] = Ops::swap_bytes(Ops::load_bytes(sectors[l] + offset));
  } else {
    alignas(64) uint8_t part[Ops::lanes][2 * Ops::lanes] = {};
    for (int l = 0; l < Ops::lanes; ++l) {
      __builtin_memcpy(part[l], sectors[l] + offset, 8 * height);
      m[l] = Ops::swap_bytes(Ops::load_bytes(part[l]));
    }
    secure_wipe(part, sizeof part);
  }
  transpose_tile<Ops>(m);
#pragma GCC unroll 8
  for (size_t b = 0; b < tile; ++b) {
#pragma GCC unroll 4
    for (int w = 0; w < 4; ++w) c.words[b][g][w] = m[4 * b + w];
  }
}

// And back; blocks short of a tile through a copy, so that nothing after
// them is written.
template <class Ops, int groups>
DRELLIC_INLINE void tile_out(uint8_t* const* sectors, size_t offset, size_t height,
                             const Chunk<Ops, groups>& c, int g) {
  constexpr size_t tile = Ops::lanes / 4;
  typename Ops::V m[Ops::lanes];
#pragma GCC unroll 8
  for (size_t b = 0; b < tile; ++b) {
#pragma GCC unroll 4
    for (int w = 0; w < 4; ++w) m[4 * b + w] = c.words[b][g][w];
  }
  transpose_tile<Ops>(m);
  if (height == tile) {
#pragma GCC unroll 32
    for (int l = 0; l < Ops::lanes; ++l)
      Ops::store_bytes(sectors[l] + offset, Ops::swap_bytes(m[l]));
  } else {
    alignas(64) uint8_t part[2 * Ops::lanes];
    for (int l = 0; l < Ops::lanes; ++l) {
      Ops::store_bytes(part, Ops::swap_bytes(m[l]));
      __builtin_memcpy(sectors[l] + offset, part, 8 * height);
    }
  }
}

// Runs step(words of block j) for every whole block j of the run's
// sectors, in order, with the blocks in word form. The blocks are turned
// into words a chunk ahead and back a chunk behind, a tile at a time
// between the steps: the CFB chain of the steps leaves the vector units
// idle much of the time, and the transposes fill it. The chunks hold
// only what the steps leave in them.
template <class Ops, int groups, class Step>
DRELLIC_INLINE void over_blocks(uint8_t* const* at, size_t blocks, const Step& step) {
  constexpr size_t tile = Ops::lanes / 4;
  constexpr size_t jobs = 2 * groups;  // per chunk: the tiles out, then in
  alignas(64) Chunk<Ops, groups> chunk[3];
  const size_t chunks = (blocks + tile - 1) / tile;
  const auto height = [&](size_t k) { return smaller(tile, blocks - k * tile); };
  const auto job = [&](size_t k, size_t n) {
    if (n < groups) {
      if (k >= 1)
        tile_out<Ops, groups>(at + n * Ops::lanes, 8 * tile * (k - 1), height(k - 1),
                              chunk[(k - 1) % 3], int(n));
    } else if (k + 1 < chunks) {
      tile_in<Ops, groups>(at + (n - groups) * Ops::lanes, 8 * tile * (k + 1), height(k + 1),
                           chunk[(k + 1) % 3], int(n - groups));
    }
  };
  for (int g = 0; g < groups; ++g)
    tile_in<Ops, groups>(at + g * Ops::lanes, 0, height(0), chunk[0], g);
  for (size_t k = 0; k < chunks; ++k) {
    const size_t h = height(k);
    Chunk<Ops, groups>& c = chunk[k % 3];
    size_t done = 0;
    for (size_t j = 0; j < h; ++j) {
      step(c.words[j]);
      for (const size_t until = (j + 1) * jobs / h; done < until; ++done) job(k, done);
    }
  }
  for (int g = 0; g < groups; ++g)
    tile_out<Ops, groups>(at + g * Ops::lanes, 8 * tile * (chunks - 1), height(chunks - 1),
                          chunk[(chunks - 1) % 3], g);
}

// The sector ivs of the run, in word form, lane l for the run's sector l.
template <class Ops, int groups>
void sector_iv_words(const SimdTrack& t, size_t first, size_t count,
                     typename Ops::V (&x)[groups][4]) {
  constexpr int width = groups * Ops::lanes;
  alignas(64) uint16_t words[4][width];
  const auto word = [](unsigned high, unsigned low) {
    return static_cast<uint16_t>(((high & 0xFF) << 8) | (low & 0xFF));
  };
  for (int l = 0; l < width; ++l) {
    const uint16_t number = cipher_sector_number(t, first + smaller(size_t(l), count - 1));
    words[0][l] = word(t.cylinder, t.cylinder >> 8u);
    words[1][l] = word(t.head, number);
    words[2][l] = word(t.serial[0], t.serial[1]);
    words[3][l] = word(t.serial[2], t.serial[3]);
  }
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 4
    for (int w = 0; w < 4; ++w)
      x[g][w] = Ops::load_bytes(reinterpret_cast<const uint8_t*>(&words[w][g * Ops::lanes]));
  }
}

// CFB encryption of cipher sectors first .. first + count - 1 (count at
// most groups * lanes), one sector per lane, a block at a time from the
// sectors as the chain goes: for vectors too few in number to hold a tile
// of blocks beside the chain. Each step's plaintext is read a step ahead,
// before the rounds it waits for, so that its loads are not on the chain
// of dependent rounds. Every block is read a step before it is written.
template <class Ops, int groups, bool general>
void encrypt_sectors_stepwise(const SimdTrack& t, const SimdKey& key, size_t first, size_t count) {
  using V = typename Ops::V;
  constexpr int width = groups * Ops::lanes;
  uint8_t* at[width];
  for (int l = 0; l < width; ++l) at[l] = sector_data(t, first + smaller(size_t(l), count - 1));
  V x[groups][4];
  load_sector_ivs<Ops, groups>(t, first, count, x);
  idea_lanes<Ops, groups, chain_form(general)>(x, key);  // the working iv of each sector
  const size_t end = t.bytes_per_sector / 8 * 8;
  V plain[groups][4];
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) load_blocks<Ops>(at + g * Ops::lanes, 0, plain[g]);
  for (size_t offset = 0; offset < end; offset += 8) {
    V next[groups][4];
    if (offset + 8 < end) {
#pragma GCC unroll 4
      for (int g = 0; g < groups; ++g) load_blocks<Ops>(at + g * Ops::lanes, offset + 8, next[g]);
    }
    idea_lanes<Ops, groups, chain_form(general)>(x, key);
#pragma GCC unroll 4
    for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 4
      for (int w = 0; w < 4; ++w) x[g][w] = Ops::bxor(x[g][w], plain[g][w]);
      store_blocks<Ops>(at + g * Ops::lanes, offset, x[g]);
    }
    if (offset + 8 < end) {
#pragma GCC unroll 4
      for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 4
        for (int w = 0; w < 4; ++w) plain[g][w] = next[g][w];
      }
    }
  }
}

// CFB encryption of cipher sectors first .. first + count - 1 (count at
// most groups * lanes), one sector per lane. The chunks hold plaintext,
// then only ciphertext: nothing in them needs wiping.
template <class Ops, int groups, bool general>
void encrypt_sectors(const SimdTrack& t, const SimdKey& key, size_t first, size_t count) {
  using V = typename Ops::V;
  uint8_t* at[groups * Ops::lanes];
  run_pointers<Ops, groups>(t, first, count, at);
  V x[groups][4];
  sector_iv_words<Ops, groups>(t, first, count, x);
  idea_lanes<Ops, groups, chain_form(general), Ops::rounds_across>(x, key);  // the working iv of each sector
  over_blocks<Ops, groups>(at, t.bytes_per_sector / 8, [&](V (&block)[groups][4]) {
    idea_lanes<Ops, groups, chain_form(general), Ops::rounds_across>(x, key);
#pragma GCC unroll 4
    for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 4
      for (int w = 0; w < 4; ++w) {
        x[g][w] = Ops::bxor(x[g][w], block[g][w]);
        block[g][w] = x[g][w];
      }
    }
  });
}

// Decryption under `old_key` and encryption under `new_key` of the same
// sectors, step by step: step j deciphers block j of every lane's sector
// with E_old(its block j - 1), which no step of the encryption waits for,
// and enciphers the plaintext so found at once. The chunks hold the old
// ciphertext, then the new: never the plaintext.
template <class Ops, int groups, bool general>
void rekey_sectors(const SimdTrack& t, const SimdKey& old_key, const SimdKey& new_key,
                   size_t first, size_t count) {
  using V = typename Ops::V;
  uint8_t* at[groups * Ops::lanes];
  run_pointers<Ops, groups>(t, first, count, at);
  V before[groups][4];  // the old ciphertext of the previous step
  V chain[groups][4];   // the new ciphertext of the previous step
  sector_iv_words<Ops, groups>(t, first, count, before);
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 4
    for (int w = 0; w < 4; ++w) chain[g][w] = before[g][w];
  }
  // The two halves together keep the vector units busy: the form of fewest
  // operations serves both best.
  constexpr Mul form = wide_form(general);
  idea_lanes_pair<Ops, groups, form, form>(before, old_key, chain, new_key);  // working ivs
  over_blocks<Ops, groups>(at, t.bytes_per_sector / 8, [&](V (&block)[groups][4]) {
    V stream[groups][4];
#pragma GCC unroll 4
    for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 4
      for (int w = 0; w < 4; ++w) stream[g][w] = before[g][w];
    }
    idea_lanes_pair<Ops, groups, form, form>(stream, old_key, chain, new_key);
#pragma GCC unroll 4
    for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 4
      for (int w = 0; w < 4; ++w) {
        const V cipher = block[g][w];
        chain[g][w] = Ops::bxor(chain[g][w], Ops::bxor(cipher, stream[g][w]));
        block[g][w] = chain[g][w];
        before[g][w] = cipher;
      }
    }
  });
}

// The working ivs E(sector_iv) of cipher sectors first .. first + count - 1
// into ivs[8 * (index - first)].
template <class Ops, int groups, bool general>
void working_ivs(const SimdTrack& t, const SimdKey& key, size_t first, size_t count,
                 uint8_t* ivs) {
  constexpr int width = groups * Ops::lanes;
  uint8_t* at[width];
  for (int l = 0; l < width; ++l) at[l] = ivs + 8 * smaller(size_t(l), count - 1);
  typename Ops::V x[groups][4];
  load_sector_ivs<Ops, groups>(t, first, count, x);
  idea_lanes<Ops, groups, wide_form(general)>(x, key);
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) store_blocks<Ops>(at + g * Ops::lanes, 0, x[g]);
}

// Decryption works on items: item k of a sector deciphers its block k with
// E(block k - 1), or for k = 0 with E(working iv). Items are numbered
// through the sectors first, first + 1, ... and taken `lanes` to a group.
struct ItemSpan {
  const SimdTrack* track;
  size_t first;    // first cipher sector
  size_t items;    // sectors * blocks
  size_t blocks;   // whole blocks per sector
  const uint8_t* ivs;
};

template <class Ops>
struct ItemGroup {
  uint8_t* out_run;       // not null: the outputs are `lanes` consecutive blocks
  const uint8_t* in_run;  // not null: so are the inputs (out_run - 8)
  const uint8_t* run_iv;  // else, with out_run: the inputs are this block,
                          // then the outputs' blocks but the last
  const uint8_t* in[Ops::lanes];  // else: block by block
  uint8_t* out[Ops::lanes];
};

// A place among the items: the sector (counted from the span's first) and
// its block. Moved by steps rather than found by division, which would
// cost more than the lanes' loads.
struct ItemPlace {
  size_t sector;
  size_t block;
};

inline void move_forward(const ItemSpan& s, ItemPlace& at, size_t n) {
  at.block += n;
  while (at.block >= s.blocks) {
    at.block -= s.blocks;
    ++at.sector;
  }
}

inline void move_back(const ItemSpan& s, ItemPlace& at, size_t n) {
  while (n > at.block) {
    n -= at.block + 1;
    --at.sector;
    at.block = s.blocks - 1;
  }
  at.block -= n;
}

// The inputs and outputs of the group that starts at item `start`, which
// is at `at`. Lanes past the last item repeat it.
template <class Ops>
void plan_items(const ItemSpan& s, size_t start, ItemPlace at, ItemGroup<Ops>& g) {
  const bool one_sector = at.block + Ops::lanes <= s.blocks;
  uint8_t* data = sector_data(*s.track, s.first + at.sector);
  g.out_run = one_sector ? data + 8 * at.block : nullptr;
  g.in_run = one_sector && at.block > 0 ? data + 8 * (at.block - 1) : nullptr;
  g.run_iv = one_sector && at.block == 0 ? s.ivs + 8 * at.sector : nullptr;
  if (one_sector) return;
  for (size_t l = 0; l < Ops::lanes; ++l) {
    g.out[l] = data + 8 * at.block;
    g.in[l] = at.block > 0 ? g.out[l] - 8 : s.ivs + 8 * at.sector;
    if (start + l + 1 >= s.items) continue;  // stay on the last item
    if (++at.block == s.blocks) {
      at.block = 0;
      ++at.sector;
      data = sector_data(*s.track, s.first + at.sector);
    }
  }
}

// The `groups` item groups from item group `first_group` on, whose first
// item is at `at`. All inputs are read before any output is written, and
// a later group's outputs are never an earlier group's inputs when groups
// are run from the last down.
template <class Ops, int groups, bool general>
void decrypt_items(const ItemSpan& s, const SimdKey& key, size_t first_group, ItemPlace at) {
  ItemGroup<Ops> plan[groups];
  typename Ops::V x[groups][4];
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
    if (g > 0) move_forward(s, at, Ops::lanes);
    plan_items<Ops>(s, (first_group + g) * Ops::lanes, at, plan[g]);
    if (plan[g].in_run) load_run<Ops>(plan[g].in_run, x[g]);
    else if (plan[g].run_iv) load_run_after<Ops>(plan[g].run_iv, plan[g].out_run, x[g]);
    else load_blocks<Ops>(plan[g].in, 0, x[g]);
  }
  idea_lanes<Ops, groups, wide_form(general), Ops::rounds_across>(x, key);
#pragma GCC unroll 4
  for (int g = 0; g < groups; ++g) {
    if (plan[g].out_run) xor_into_run<Ops>(plan[g].out_run, x[g]);
    else xor_into_blocks<Ops>(plan[g].out, x[g]);
  }
}

template <int n>
struct GroupCount {
  static constexpr int value = n;
};

// Calls step(GroupCount<n>{}) for 1 <= n <= most.
template <int most, class Step>
inline void with_groups(size_t n, const Step& step) {
  static_assert(most >= 1 && most <= 4);
  if (n <= 1 || most == 1) step(GroupCount<1>{});
  else if (n == 2 || most == 2) step(GroupCount<(most >= 2 ? 2 : 1)>{});
  else if (n == 3 || most == 3) step(GroupCount<(most >= 3 ? 3 : 1)>{});
  else step(GroupCount<(most >= 4 ? 4 : 1)>{});
}

// Runs step(first, n, GroupCount<groups>{}) over runs of the cipher
// sectors, one sector per lane, at most `most` lane groups a run. The
// groups are shared out as evenly as that allows, so that no run is left
// with a lone, latency-bound group.
template <class Ops, int most, class Step>
void over_sector_runs(const SimdTrack& t, const Step& step) {
  const size_t count = cipher_sector_count(t);
  if (count == 0 || t.bytes_per_sector < 8) return;
  const size_t needed = (count + Ops::lanes - 1) / Ops::lanes;
  const size_t runs = (needed + most - 1) / most;
  size_t first = 0;
  for (size_t r = 0; r < runs; ++r) {
    const size_t groups = needed * (r + 1) / runs - needed * r / runs;
    const size_t n = smaller(groups * Ops::lanes, count - first);
    with_groups<most>(groups, [&]<int g>(GroupCount<g> size) { step(first, n, size); });
    first += n;
  }
}

template <class Ops, bool general>
void encrypt_track_lanes(const SimdTrack& t, const SimdKey& key) {
  over_sector_runs<Ops, Ops::encrypt_groups>(t, [&]<int g>(size_t first, size_t n, GroupCount<g>) {
    if constexpr (Ops::encrypt_in_tiles) encrypt_sectors<Ops, g, general>(t, key, first, n);
    else encrypt_sectors_stepwise<Ops, g, general>(t, key, first, n);
  });
}

template <class Ops, bool general>
void rekey_track_lanes(const SimdTrack& t, const SimdKey& old_key, const SimdKey& new_key) {
  over_sector_runs<Ops, Ops::rekey_groups>(t, [&]<int g>(size_t first, size_t n, GroupCount<g>) {
    rekey_sectors<Ops, g, general>(t, old_key, new_key, first, n);
  });
}

template <class Ops, bool general>
void decrypt_track_lanes(const SimdTrack& t, const SimdKey& key, SimdScratch& scratch) {
  const size_t count = cipher_sector_count(t);
  const size_t blocks = t.bytes_per_sector / 8;
  if (count == 0 || blocks == 0) return;
  for (size_t first = 0; first < count; first += simd_iv_sectors) {
    const size_t sectors = smaller(simd_iv_sectors, count - first);
    for (size_t done = 0; done < sectors;) {
      const size_t groups =
          smaller(Ops::max_groups, (sectors - done + Ops::lanes - 1) / Ops::lanes);
      const size_t n = smaller(groups * Ops::lanes, sectors - done);
      with_groups<Ops::max_groups>(groups, [&]<int g>(GroupCount<g>) {
        working_ivs<Ops, g, general>(t, key, first + done, n, scratch.ivs + 8 * done);
      });
      done += n;
    }
    // From the last item group down: see decrypt_items.
    const ItemSpan span{&t, first, sectors * blocks, blocks, scratch.ivs};
    const size_t all_groups = (span.items + Ops::lanes - 1) / Ops::lanes;
    ItemPlace at{};
    for (size_t end = all_groups; end > 0;) {
      const size_t groups = smaller(Ops::max_groups, end);
      end -= groups;
      if (end + groups == all_groups) at = {end * Ops::lanes / blocks, end * Ops::lanes % blocks};
      else move_back(span, at, groups * Ops::lanes);
      with_groups<Ops::max_groups>(groups, [&]<int g>(GroupCount<g>) {
        decrypt_items<Ops, g, general>(span, key, end, at);
      });
    }
  }
}

// The entry points of the units: the shorter multiplication wherever the
// schedules allow it.
template <class Ops>
void lanes_encrypt(const SimdTrack& t, const SimdKey& key) {
  if (key.multipliers_nonzero) encrypt_track_lanes<Ops, false>(t, key);
  else encrypt_track_lanes<Ops, true>(t, key);
}

template <class Ops>
void lanes_decrypt(const SimdTrack& t, const SimdKey& key, SimdScratch& scratch) {
  if (key.multipliers_nonzero) decrypt_track_lanes<Ops, false>(t, key, scratch);
  else decrypt_track_lanes<Ops, true>(t, key, scratch);
}

template <class Ops>
void lanes_rekey(const SimdTrack& t, const SimdKey& old_key, const SimdKey& new_key) {
  if (old_key.multipliers_nonzero && new_key.multipliers_nonzero)
    rekey_track_lanes<Ops, false>(t, old_key, new_key);
  else
    rekey_track_lanes<Ops, true>(t, old_key, new_key);
}

}  // namespace
