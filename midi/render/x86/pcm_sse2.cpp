// 16-bit PCM from the dry mix on x86 with SSE2: the signed pack saturates eight values at a time,
// which is exactly the conversion's clamp to 16 bits; a last four go through the same pack. x86 is
// little-endian.
#include "render/pcm_paths.h"

#if MIDI_SSE2
#include <emmintrin.h>

uint32_t pcm16_vector(const int32_t* dry, uint8_t* out, uint32_t values) {
  const uint32_t eights = values & ~7u;
  for (const int32_t* const end = dry + eights; dry != end; dry += 8, out += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dry));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dry + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(low, high));
  }
  if ((values & 4u) == 0) return eights;
  const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dry));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(four, four));
  return eights + 4;
}

#endif
