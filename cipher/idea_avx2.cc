// The track transform on AVX2: 16 lanes of 16 bits per vector. This unit
// alone is built with -mavx2; it is entered only after the processor has
// been asked (track.cc).
#include "cipher/track_simd.h"

#if defined(__AVX2__)

#include <immintrin.h>

#include "cipher/simd_common.h"
#include "cipher/track_lanes.h"

namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr int lanes = 16;
  // Four groups keep the vector units busy through the chained rounds of
  // CFB encryption when each step of a round is taken for all four before
  // the next: the words spill to the stack, but a ready multiplication is
  // always near at hand, which beat two halves of two groups side by side
  // and blocks read one at a time. Decryption's independent groups gain
  // the same way. Re-keying runs two groups each way, the steps of both
  // schedules side by side.
  static constexpr int max_groups = 4;
  static constexpr int encrypt_groups = 4;
  static constexpr bool encrypt_in_tiles = true;
  static constexpr bool rounds_across = true;
  static constexpr int rekey_groups = 2;

  static DRELLIC_INLINE V row(const uint16_t* r) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(r));
  }
  static DRELLIC_INLINE V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static DRELLIC_INLINE V bxor(V a, V b) { return _mm256_xor_si256(a, b); }

  // a * k modulo 65537, the word 0 standing for 65536, without a branch.
  // With p = a * k, lo - hi is p modulo 65537 once 1 is added back where
  // it borrows (lo < hi). lo == hi only when p == 0, that is when a or k
  // is 0 (-1 modulo 65537): the product is then 1 - a - k. The compare
  // says lo <= hi, so the case p == 0 gets its 1 from the same
  // subtraction and is blended in as -a - k.
  static DRELLIC_INLINE V mul(V a, KeyRows k_rows) {
    const V k = row(k_rows[0]);
    const V lo = _mm256_mullo_epi16(a, k);
    const V hi = _mm256_mulhi_epu16(a, k);
    const V borrows = _mm256_cmpeq_epi16(_mm256_min_epu16(lo, hi), lo);
    const V zero_product = _mm256_cmpeq_epi16(lo, hi);
    const V zero_case = _mm256_sub_epi16(row(k_rows[2 * simd_key_rows_apart]), a);
    const V reduced = _mm256_blendv_epi8(_mm256_sub_epi16(lo, hi), zero_case, zero_product);
    return _mm256_sub_epi16(reduced, borrows);
  }

  // The same for k != 0: the product is 0 only for a == 0, tested beside
  // the multiplier, and then -k (with the 1 to come) replaces lo - hi.
  // Eight operations, the blend on the chain but one step before its end.
  static DRELLIC_INLINE V mul_nonzero(V a, KeyRows k_rows) {
    const V k = row(k_rows[0]);
    const V lo = _mm256_mullo_epi16(a, k);
    const V hi = _mm256_mulhi_epu16(a, k);
    const V borrows = _mm256_cmpeq_epi16(_mm256_min_epu16(lo, hi), lo);
    const V reduced = _mm256_blendv_epi8(_mm256_sub_epi16(lo, hi),
                                         row(k_rows[2 * simd_key_rows_apart]),
                                         _mm256_cmpeq_epi16(a, _mm256_setzero_si256()));
    return _mm256_sub_epi16(reduced, borrows);
  }

  // Without mask registers no form has fewer operations than the short one.
  static DRELLIC_INLINE V mul_nonzero_wide(V a, KeyRows k_rows) { return mul_nonzero(a, k_rows); }

  // Four blocks: at[0], at[1] in the low half, at[2], at[3] in the high.
  static DRELLIC_INLINE V load_quarter(const uint8_t* const* at, size_t offset) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load_pair(at[0] + offset, at[1] + offset)),
                                   load_pair(at[2] + offset, at[3] + offset), 1);
  }
  static DRELLIC_INLINE void store_quarter(uint8_t* const* at, size_t offset, V v) {
    store_pair(at[0] + offset, at[1] + offset, _mm256_castsi256_si128(v));
    store_pair(at[2] + offset, at[3] + offset, _mm256_extracti128_si256(v, 1));
  }
  static DRELLIC_INLINE V load_bytes(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static DRELLIC_INLINE void store_bytes(uint8_t* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }

  static DRELLIC_INLINE V load_last(const uint8_t* p) {
    return _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static DRELLIC_INLINE V shift_in(V before, V bytes) {
    // [before.3, bytes.0] in the low half, [bytes.1, bytes.2] in the high.
    return _mm256_alignr_epi8(bytes, _mm256_permute2x128_si256(before, bytes, 0x21), 8);
  }

  // Unpacking within each 128-bit lane, for the transposes of whole tiles.
  static DRELLIC_INLINE V lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static DRELLIC_INLINE V hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static DRELLIC_INLINE V lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static DRELLIC_INLINE V hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static DRELLIC_INLINE V lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static DRELLIC_INLINE V hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  static DRELLIC_INLINE V swap_bytes(V v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12,
                                                   15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10,
                                                   13, 12, 15, 14));
  }
  // After the 8 x 8 transposes within the 128-bit halves: half q of
  // m[8a + i] goes to half a of m[8q + i].
  static DRELLIC_INLINE void cross_lanes(V (&m)[lanes]) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const V low = _mm256_permute2x128_si256(m[i], m[8 + i], 0x20);
      m[8 + i] = _mm256_permute2x128_si256(m[i], m[8 + i], 0x31);
      m[i] = low;
    }
  }

  // Within each 128-bit half, which holds two blocks of each byte vector:
  // the shuffle turns the big-endian words into numbers and pairs word w of
  // the two blocks; two rounds of unpacking then gather word w of all eight
  // blocks of the half.
  static DRELLIC_INLINE void words_from_bytes(const V (&b)[4], V (&x)[4]) {
    const V pair_words = _mm256_setr_epi8(1, 0, 9, 8, 3, 2, 11, 10, 5, 4, 13, 12, 7, 6, 15, 14,
                                          1, 0, 9, 8, 3, 2, 11, 10, 5, 4, 13, 12, 7, 6, 15, 14);
    V p[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) p[m] = _mm256_shuffle_epi8(b[m], pair_words);
    const V w01_low = _mm256_unpacklo_epi32(p[0], p[1]);
    const V w23_low = _mm256_unpackhi_epi32(p[0], p[1]);
    const V w01_high = _mm256_unpacklo_epi32(p[2], p[3]);
    const V w23_high = _mm256_unpackhi_epi32(p[2], p[3]);
    x[0] = _mm256_unpacklo_epi64(w01_low, w01_high);
    x[1] = _mm256_unpackhi_epi64(w01_low, w01_high);
    x[2] = _mm256_unpacklo_epi64(w23_low, w23_high);
    x[3] = _mm256_unpackhi_epi64(w23_low, w23_high);
  }

  static DRELLIC_INLINE void bytes_from_words(const V (&x)[4], V (&b)[4]) {
    const V swap_bytes = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const V w01_first = _mm256_unpacklo_epi16(x[0], x[1]);
    const V w01_second = _mm256_unpackhi_epi16(x[0], x[1]);
    const V w23_first = _mm256_unpacklo_epi16(x[2], x[3]);
    const V w23_second = _mm256_unpackhi_epi16(x[2], x[3]);
    b[0] = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(w01_first, w23_first), swap_bytes);
    b[1] = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(w01_first, w23_first), swap_bytes);
    b[2] = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(w01_second, w23_second), swap_bytes);
    b[3] = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(w01_second, w23_second), swap_bytes);
  }
};

#undef DRELLIC_INLINE

}  // namespace

bool simd_avx2_built() { return true; }

void simd_encrypt_track_avx2(const SimdTrack& track, const SimdKey& key) {
  lanes_encrypt<Avx2>(track, key);
}

void simd_decrypt_track_avx2(const SimdTrack& track, const SimdKey& key, SimdScratch& scratch) {
  lanes_decrypt<Avx2>(track, key, scratch);
}

void simd_rekey_track_avx2(const SimdTrack& track, const SimdKey& old_key,
                             const SimdKey& new_key) {
  lanes_rekey<Avx2>(track, old_key, new_key);
}

#else  // built without AVX2: the path is never offered

bool simd_avx2_built() { return false; }
void simd_encrypt_track_avx2(const SimdTrack&, const SimdKey&) {}
void simd_decrypt_track_avx2(const SimdTrack&, const SimdKey&, SimdScratch&) {}
void simd_rekey_track_avx2(const SimdTrack&, const SimdKey&, const SimdKey&) {}

#endif
