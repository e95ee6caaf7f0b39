// The track transform on AVX-512 (F and BW): 32 lanes of 16 bits per
// vector, and mask registers for the multiplication's corrections. This
// unit alone is built with -mavx512f -mavx512bw; it is entered only after
// the processor has been asked (track.cc).
#include "cipher/track_simd.h"

#if defined(__AVX512F__) && defined(__AVX512BW__)

// GCC 12's AVX-512 headers make their "undefined" vectors with a
// self-initialisation that its own warning then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "cipher/simd_common.h"
#include "cipher/track_lanes.h"

namespace {

struct Avx512 {
  using V = __m512i;
  static constexpr int lanes = 32;
  // Decryption has groups to spare; three keep both vector ports busy.
  // Encryption of a 63-sector track fills two, and thirty-two registers
  // hold a tile of blocks beside its chain. Re-keying runs two groups each
  // way.
  static constexpr int max_groups = 3;
  static constexpr int encrypt_groups = 3;
  static constexpr bool encrypt_in_tiles = true;
  static constexpr bool rounds_across = false;
  static constexpr int rekey_groups = 2;

  static DRELLIC_INLINE V row(const uint16_t* r) {
    return _mm512_load_si512(reinterpret_cast<const void*>(r));
  }
  static DRELLIC_INLINE V add(V a, V b) { return _mm512_add_epi16(a, b); }
  static DRELLIC_INLINE V bxor(V a, V b) { return _mm512_xor_si512(a, b); }

  // a * k modulo 65537, the word 0 standing for 65536, without a branch;
  // the reasoning is that of the AVX2 unit. The corrections are masked
  // operations: + 1 where lo - hi borrows, 1 - a - k where lo == hi.
  static DRELLIC_INLINE V mul(V a, KeyRows k_rows) {
    const V k = row(k_rows[0]);
    const V lo = _mm512_mullo_epi16(a, k);
    const V hi = _mm512_mulhi_epu16(a, k);
    V product = _mm512_sub_epi16(lo, hi);
    product = _mm512_mask_sub_epi16(product, _mm512_cmplt_epu16_mask(lo, hi), product,
                                    _mm512_set1_epi16(-1));
    return _mm512_mask_sub_epi16(product, _mm512_cmpeq_epu16_mask(lo, hi),
                                 row(k_rows[simd_key_rows_apart]), a);
  }

  // The same for k != 0, shorter on the chain: a == 0 is tested beside the
  // multiplier (lo = hi = 0 there, and the product is 1 - k), and the
  // borrow is min(hi -sat lo, 1) rather than a compare into a mask.
  static DRELLIC_INLINE V mul_nonzero(V a, KeyRows k_rows) {
    const V k = row(k_rows[0]);
    const V lo = _mm512_mullo_epi16(a, k);
    const V hi = _mm512_mulhi_epu16(a, k);
    const V reduced = _mm512_mask_sub_epi16(row(k_rows[simd_key_rows_apart]),
                                            _mm512_test_epi16_mask(a, a), lo, hi);
    const V borrow = _mm512_min_epu16(_mm512_subs_epu16(hi, lo), _mm512_set1_epi16(1));
    return _mm512_add_epi16(reduced, borrow);
  }

  // For k != 0 in the fewest operations, for lanes that do not wait on
  // each other: the borrow through a mask register, which takes longer.
  static DRELLIC_INLINE V mul_nonzero_wide(V a, KeyRows k_rows) {
    const V k = row(k_rows[0]);
    const V lo = _mm512_mullo_epi16(a, k);
    const V hi = _mm512_mulhi_epu16(a, k);
    const V reduced = _mm512_mask_sub_epi16(row(k_rows[simd_key_rows_apart]),
                                            _mm512_test_epi16_mask(a, a), lo, hi);
    return _mm512_mask_sub_epi16(reduced, _mm512_cmplt_epu16_mask(lo, hi), reduced,
                                 _mm512_set1_epi16(-1));
  }

  // Eight blocks: at[2j] and at[2j + 1] in 128-bit lane j.
  static DRELLIC_INLINE V load_quarter(const uint8_t* const* at, size_t offset) {
    V v = _mm512_castsi128_si512(load_pair(at[0] + offset, at[1] + offset));
    v = _mm512_inserti32x4(v, load_pair(at[2] + offset, at[3] + offset), 1);
    v = _mm512_inserti32x4(v, load_pair(at[4] + offset, at[5] + offset), 2);
    return _mm512_inserti32x4(v, load_pair(at[6] + offset, at[7] + offset), 3);
  }
  static DRELLIC_INLINE void store_quarter(uint8_t* const* at, size_t offset, V v) {
    store_pair(at[0] + offset, at[1] + offset, _mm512_castsi512_si128(v));
    store_pair(at[2] + offset, at[3] + offset, _mm512_extracti32x4_epi32(v, 1));
    store_pair(at[4] + offset, at[5] + offset, _mm512_extracti32x4_epi32(v, 2));
    store_pair(at[6] + offset, at[7] + offset, _mm512_extracti32x4_epi32(v, 3));
  }
  static DRELLIC_INLINE V load_bytes(const uint8_t* p) {
    return _mm512_loadu_si512(reinterpret_cast<const void*>(p));
  }
  static DRELLIC_INLINE void store_bytes(uint8_t* p, V v) {
    _mm512_storeu_si512(reinterpret_cast<void*>(p), v);
  }

  static DRELLIC_INLINE V load_last(const uint8_t* p) {
    return _mm512_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static DRELLIC_INLINE V shift_in(V before, V bytes) { return _mm512_alignr_epi64(bytes, before, 7); }

  // Unpacking within each 128-bit lane, for the transposes of whole tiles.
  static DRELLIC_INLINE V lo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
  static DRELLIC_INLINE V hi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
  static DRELLIC_INLINE V lo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  static DRELLIC_INLINE V hi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  static DRELLIC_INLINE V lo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  static DRELLIC_INLINE V hi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
  static DRELLIC_INLINE V swap_bytes(V v) {
    return _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(_mm_setr_epi8(
                                      1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)));
  }
  // After the 8 x 8 transposes within the 128-bit lanes: 128-bit lane q of
  // m[8a + i] goes to lane a of m[8q + i].
  static DRELLIC_INLINE void cross_lanes(V (&m)[lanes]) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const V u0 = _mm512_shuffle_i64x2(m[i], m[8 + i], 0x44);
      const V u1 = _mm512_shuffle_i64x2(m[i], m[8 + i], 0xEE);
      const V u2 = _mm512_shuffle_i64x2(m[16 + i], m[24 + i], 0x44);
      const V u3 = _mm512_shuffle_i64x2(m[16 + i], m[24 + i], 0xEE);
      m[i] = _mm512_shuffle_i64x2(u0, u2, 0x88);
      m[8 + i] = _mm512_shuffle_i64x2(u0, u2, 0xDD);
      m[16 + i] = _mm512_shuffle_i64x2(u1, u3, 0x88);
      m[24 + i] = _mm512_shuffle_i64x2(u1, u3, 0xDD);
    }
  }

  // The AVX2 unit's shuffles, in each of the four 128-bit lanes.
  static DRELLIC_INLINE void words_from_bytes(const V (&b)[4], V (&x)[4]) {
    const V pair_words = _mm512_broadcast_i32x4(
        _mm_setr_epi8(1, 0, 9, 8, 3, 2, 11, 10, 5, 4, 13, 12, 7, 6, 15, 14));
    V p[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) p[m] = _mm512_shuffle_epi8(b[m], pair_words);
    const V w01_low = _mm512_unpacklo_epi32(p[0], p[1]);
    const V w23_low = _mm512_unpackhi_epi32(p[0], p[1]);
    const V w01_high = _mm512_unpacklo_epi32(p[2], p[3]);
    const V w23_high = _mm512_unpackhi_epi32(p[2], p[3]);
    x[0] = _mm512_unpacklo_epi64(w01_low, w01_high);
    x[1] = _mm512_unpackhi_epi64(w01_low, w01_high);
    x[2] = _mm512_unpacklo_epi64(w23_low, w23_high);
    x[3] = _mm512_unpackhi_epi64(w23_low, w23_high);
  }

  static DRELLIC_INLINE void bytes_from_words(const V (&x)[4], V (&b)[4]) {
    const V swap_bytes = _mm512_broadcast_i32x4(
        _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    const V w01_first = _mm512_unpacklo_epi16(x[0], x[1]);
    const V w01_second = _mm512_unpackhi_epi16(x[0], x[1]);
    const V w23_first = _mm512_unpacklo_epi16(x[2], x[3]);
    const V w23_second = _mm512_unpackhi_epi16(x[2], x[3]);
    b[0] = _mm512_shuffle_epi8(_mm512_unpacklo_epi32(w01_first, w23_first), swap_bytes);
    b[1] = _mm512_shuffle_epi8(_mm512_unpackhi_epi32(w01_first, w23_first), swap_bytes);
    b[2] = _mm512_shuffle_epi8(_mm512_unpacklo_epi32(w01_second, w23_second), swap_bytes);
    b[3] = _mm512_shuffle_epi8(_mm512_unpackhi_epi32(w01_second, w23_second), swap_bytes);
  }
};

#undef DRELLIC_INLINE

}  // namespace

bool simd_avx512_built() { return true; }

void simd_encrypt_track_avx512(const SimdTrack& track, const SimdKey& key) {
  lanes_encrypt<Avx512>(track, key);
}

void simd_decrypt_track_avx512(const SimdTrack& track, const SimdKey& key, SimdScratch& scratch) {
  lanes_decrypt<Avx512>(track, key, scratch);
}

void simd_rekey_track_avx512(const SimdTrack& track, const SimdKey& old_key,
                             const SimdKey& new_key) {
  lanes_rekey<Avx512>(track, old_key, new_key);
}

#else  // built without AVX-512: the path is never offered

bool simd_avx512_built() { return false; }
void simd_encrypt_track_avx512(const SimdTrack&, const SimdKey&) {}
void simd_decrypt_track_avx512(const SimdTrack&, const SimdKey&, SimdScratch&) {}
void simd_rekey_track_avx512(const SimdTrack&, const SimdKey&, const SimdKey&) {}

#endif
