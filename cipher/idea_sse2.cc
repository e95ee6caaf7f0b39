// The track transform on SSE2: 8 lanes of 16 bits per vector, for
// processors without AVX2. This unit alone is built with -msse2.
#include "cipher/track_simd.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include "cipher/simd_common.h"
#include "cipher/track_lanes.h"

namespace {

struct Sse2 {
  using V = __m128i;
  static constexpr int lanes = 8;
  // Too few registers for a tile of blocks beside the chain of encryption.
  // Re-keying runs two groups each way.
  static constexpr int max_groups = 4;
  static constexpr int encrypt_groups = 4;
  static constexpr bool encrypt_in_tiles = false;
  static constexpr bool rounds_across = false;
  static constexpr int rekey_groups = 2;

  static DRELLIC_INLINE V row(const uint16_t* r) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(r));
  }
  static DRELLIC_INLINE V add(V a, V b) { return _mm_add_epi16(a, b); }
  static DRELLIC_INLINE V bxor(V a, V b) { return _mm_xor_si128(a, b); }

  // a * k modulo 65537, the word 0 standing for 65536, without a branch;
  // the reasoning is that of the AVX2 unit. SSE2 has no unsigned minimum:
  // s - (s -sat 1) is min(s, 1) in saturating arithmetic.
  static DRELLIC_INLINE V mul(V a, KeyRows k_rows) {
    const V k = row(k_rows[0]);
    const V lo = _mm_mullo_epi16(a, k);
    const V hi = _mm_mulhi_epu16(a, k);
    const V excess = _mm_subs_epu16(hi, lo);
    const V borrow = _mm_subs_epu16(excess, _mm_subs_epu16(excess, _mm_set1_epi16(1)));
    const V reduced = _mm_add_epi16(_mm_sub_epi16(lo, hi), borrow);
    const V zero_product = _mm_cmpeq_epi16(lo, hi);
    const V fix = _mm_and_si128(zero_product, _mm_sub_epi16(row(k_rows[simd_key_rows_apart]), a));
    return _mm_add_epi16(reduced, fix);
  }

  // The same for k != 0: the product is 0 only for a == 0, tested beside
  // the multiplier. The borrows are taken where lo <= hi, which counts the
  // case a == 0 (lo = hi = 0) too: there the correction adds -k to the 1.
  static DRELLIC_INLINE V mul_nonzero(V a, KeyRows k_rows) {
    const V k = row(k_rows[0]);
    const V lo = _mm_mullo_epi16(a, k);
    const V hi = _mm_mulhi_epu16(a, k);
    const V zero = _mm_setzero_si128();
    const V fix = _mm_and_si128(_mm_cmpeq_epi16(a, zero), row(k_rows[2 * simd_key_rows_apart]));
    const V borrows = _mm_cmpeq_epi16(_mm_subs_epu16(lo, hi), zero);
    return _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(lo, hi), borrows), fix);
  }

  // Without mask registers no form has fewer operations than the short one.
  static DRELLIC_INLINE V mul_nonzero_wide(V a, KeyRows k_rows) {
    return mul_nonzero(a, k_rows);
  }

  // Two blocks: at[0] in the low half, at[1] in the high.
  static DRELLIC_INLINE V load_quarter(const uint8_t* const* at, size_t offset) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at[0] + offset));
    return _mm_castps_si128(
        _mm_loadh_pi(_mm_castsi128_ps(low), reinterpret_cast<const __m64*>(at[1] + offset)));
  }
  static DRELLIC_INLINE void store_quarter(uint8_t* const* at, size_t offset, V v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at[0] + offset), v);
    _mm_storeh_pi(reinterpret_cast<__m64*>(at[1] + offset), _mm_castsi128_ps(v));
  }
  static DRELLIC_INLINE V load_bytes(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static DRELLIC_INLINE void store_bytes(uint8_t* p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }

  static DRELLIC_INLINE V load_last(const uint8_t* p) {
    const V block = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_unpacklo_epi64(block, block);
  }
  static DRELLIC_INLINE V shift_in(V before, V bytes) {
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(before), _mm_castsi128_pd(bytes), 1));
  }

  static DRELLIC_INLINE V swap_bytes(V v) {
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  }

  // Unpacking within each 128-bit lane, for the transposes of whole tiles.
  static DRELLIC_INLINE V lo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static DRELLIC_INLINE V hi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static DRELLIC_INLINE V lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static DRELLIC_INLINE V hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static DRELLIC_INLINE V lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static DRELLIC_INLINE V hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
  // One 128-bit lane: the 8 x 8 transpose is the whole of it.
  static DRELLIC_INLINE void cross_lanes(V (&)[lanes]) {}

  // Byte vector m holds blocks 2m and 2m + 1; three rounds of unpacking
  // gather word w of all eight blocks.
  static DRELLIC_INLINE void words_from_bytes(const V (&b)[4], V (&x)[4]) {
    V s[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) s[m] = swap_bytes(b[m]);
    const V a02 = _mm_unpacklo_epi16(s[0], s[1]);  // blocks 0, 2 interleaved
    const V a13 = _mm_unpackhi_epi16(s[0], s[1]);  // blocks 1, 3
    const V b46 = _mm_unpacklo_epi16(s[2], s[3]);
    const V b57 = _mm_unpackhi_epi16(s[2], s[3]);
    const V w01_low = _mm_unpacklo_epi16(a02, a13);  // words 0, 1 of blocks 0..3
    const V w23_low = _mm_unpackhi_epi16(a02, a13);
    const V w01_high = _mm_unpacklo_epi16(b46, b57);
    const V w23_high = _mm_unpackhi_epi16(b46, b57);
    x[0] = _mm_unpacklo_epi64(w01_low, w01_high);
    x[1] = _mm_unpackhi_epi64(w01_low, w01_high);
    x[2] = _mm_unpacklo_epi64(w23_low, w23_high);
    x[3] = _mm_unpackhi_epi64(w23_low, w23_high);
  }

  static DRELLIC_INLINE void bytes_from_words(const V (&x)[4], V (&b)[4]) {
    const V w01_first = _mm_unpacklo_epi16(x[0], x[1]);
    const V w01_second = _mm_unpackhi_epi16(x[0], x[1]);
    const V w23_first = _mm_unpacklo_epi16(x[2], x[3]);
    const V w23_second = _mm_unpackhi_epi16(x[2], x[3]);
    b[0] = swap_bytes(_mm_unpacklo_epi32(w01_first, w23_first));
    b[1] = swap_bytes(_mm_unpackhi_epi32(w01_first, w23_first));
    b[2] = swap_bytes(_mm_unpacklo_epi32(w01_second, w23_second));
    b[3] = swap_bytes(_mm_unpackhi_epi32(w01_second, w23_second));
  }
};

#undef DRELLIC_INLINE

}  // namespace

bool simd_sse2_built() { return true; }

void simd_encrypt_track_sse2(const SimdTrack& track, const SimdKey& key) {
  lanes_encrypt<Sse2>(track, key);
}

void simd_decrypt_track_sse2(const SimdTrack& track, const SimdKey& key, SimdScratch& scratch) {
  lanes_decrypt<Sse2>(track, key, scratch);
}

void simd_rekey_track_sse2(const SimdTrack& track, const SimdKey& old_key,
                             const SimdKey& new_key) {
  lanes_rekey<Sse2>(track, old_key, new_key);
}

#else  // built without SSE2: the path is never offered

bool simd_sse2_built() { return false; }
void simd_encrypt_track_sse2(const SimdTrack&, const SimdKey&) {}
void simd_decrypt_track_sse2(const SimdTrack&, const SimdKey&, SimdScratch&) {}
void simd_rekey_track_sse2(const SimdTrack&, const SimdKey&, const SimdKey&) {}

#endif
