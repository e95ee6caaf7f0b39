// Pieces shared by the instruction-set units of the track transform. Each
// unit includes this under its own -m flags; everything here has internal
// linkage, so no unit's code can stand in for another's.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#define DRELLIC_INLINE inline __attribute__((always_inline))

namespace {

// Two 8-byte blocks at unrelated addresses as one 128-bit vector, and back.
DRELLIC_INLINE __m128i load_pair(const uint8_t* a, const uint8_t* b) {
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(low), reinterpret_cast<const __m64*>(b)));
}

DRELLIC_INLINE void store_pair(uint8_t* a, uint8_t* b, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(a), v);
  _mm_storeh_pi(reinterpret_cast<__m64*>(b), _mm_castsi128_ps(v));
}

}  // namespace
