// The reverb's stages with SSE2: the twelve comb low-passes side by side in the lanes of two
// vectors (transposed in and out eight frames at a time), and the combs' write-back and the
// allpasses eight frames at a time, the saturations by the signed pack.
#include "effects/reverb_paths.h"

#if MIDI_SSE2
#include <emmintrin.h>

namespace {

// Transposes eight rows of eight 16-bit values in place: row j becomes column j.
inline void transpose8(__m128i* r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Two vectors of eight chains: the twelve chains and four empty ones.
constexpr int kChainVectors = 2;
static_assert(kChains <= kChainVectors * 8);

}  // namespace

// The low-pass of all twelve chains at once, one frame after another, with the chains in the lanes:
// the values read are transposed in, the filter states pass from frame to frame in two vectors, and
// the results are transposed out. The multiply-add of 16-bit pairs gives old * filter + new * y
// modulo 2^32, as the wrapping sum does, and the signed pack saturates as the filter does (where the
// weights keep the result within 16 bits, it changes nothing). False, with nothing touched, when a
// weight does not fit 16 bits.
bool reverb_lowpass_sse2(const int16_t (*y)[kPadded], int16_t (*out)[kPadded], int32_t* filter, const int32_t* w_old,
                           const int32_t* w_new, uint32_t count, uint32_t padded) {
  alignas(16) int16_t olds[kChainVectors * 8] = {}, news[kChainVectors * 8] = {}, state[kChainVectors * 8] = {};
  for (int c = 0; c < kChains; ++c) {
    if (!fx::fits16(w_old[c]) || !fx::fits16(w_new[c])) return false;
    olds[c] = static_cast<int16_t>(w_old[c]);
    news[c] = static_cast<int16_t>(w_new[c]);
    state[c] = static_cast<int16_t>(filter[c]);  // a filter state is always a 16-bit value
  }
  // Frame n's values of chains 8v .. 8v + 7 in lanes[v][n].
  __m128i lanes[kChainVectors][kPadded];
  for (uint32_t group = 0; group < padded; group += kLanes) {
    for (int v = 0; v < kChainVectors; ++v) {
      __m128i rows[8];
      for (int j = 0; j < 8; ++j) {
        const int c = 8 * v + j;
        rows[j] = c < kChains ? _mm_load_si128(reinterpret_cast<const __m128i*>(y[c] + group)) : _mm_setzero_si128();
      }
      transpose8(rows);
      for (int j = 0; j < 8; ++j) lanes[v][group + j] = rows[j];
    }
  }
  __m128i weights[kChainVectors][2];  // (old, new) pairs for the low and high four lanes
  __m128i f[kChainVectors];
  for (int v = 0; v < kChainVectors; ++v) {
    const __m128i old_v = _mm_load_si128(reinterpret_cast<const __m128i*>(olds + 8 * v));
    const __m128i new_v = _mm_load_si128(reinterpret_cast<const __m128i*>(news + 8 * v));
    weights[v][0] = _mm_unpacklo_epi16(old_v, new_v);
    weights[v][1] = _mm_unpackhi_epi16(old_v, new_v);
    f[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 8 * v));
  }
  const __m128i round = _mm_set1_epi32(512);
  for (uint32_t n = 0; n < count; ++n) {
    for (int v = 0; v < kChainVectors; ++v) {
      const __m128i in = lanes[v][n];
      const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(f[v], in), weights[v][0]), round);
      const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(f[v], in), weights[v][1]), round);
      f[v] = fx::shift_pack16<10>(low, high);
      lanes[v][n] = f[v];
    }
  }
  // The frames past `count` give zeros, like every other pad lane (a fixed number of tests, not a
  // loop of unknown length).
  for (int v = 0; v < kChainVectors; ++v) {
    for (uint32_t n = padded - kLanes; n < padded; ++n) {
      if (n >= count) lanes[v][n] = _mm_setzero_si128();
    }
  }
  for (int v = 0; v < kChainVectors; ++v) _mm_store_si128(reinterpret_cast<__m128i*>(state + 8 * v), f[v]);
  for (int c = 0; c < kChains; ++c) filter[c] = state[c];
  for (uint32_t group = 0; group < padded; group += kLanes) {
    for (int v = 0; v < kChainVectors; ++v) {
      __m128i rows[8];
      for (int j = 0; j < 8; ++j) rows[j] = lanes[v][group + j];
      transpose8(rows);
      for (int j = 0; j < 8; ++j) {
        const int c = 8 * v + j;
        if (c < kChains) _mm_store_si128(reinterpret_cast<__m128i*>(out[c] + group), rows[j]);
      }
    }
  }
  return true;
}

void reverb_comb_values_sse2(const int32_t* in, const int16_t* filtered, int16_t feedback, int16_t* values,
                             uint32_t padded) {
  const __m128i gain = fx::splat16(feedback);
  for (uint32_t n = 0; n < padded; n += kLanes) {
    const __m128i f = _mm_load_si128(reinterpret_cast<const __m128i*>(filtered + n));
    const fx::Products16 product = fx::mul16_wide(f, gain);
    const __m128i sum0 = _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(in + n)), product.low);
    const __m128i sum1 = _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(in + n + 4)), product.high);
    _mm_store_si128(reinterpret_cast<__m128i*>(values + n), fx::shift_pack16<10>(sum0, sum1));
  }
}

void reverb_allpass_values_sse2(int16_t* slots, int16_t gain, int32_t* x, uint32_t padded) {
  const __m128i g = fx::splat16(gain);
  const __m128i round = _mm_set1_epi32(512);
  for (uint32_t n = 0; n < padded; n += kLanes) {
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(slots + n));
    const fx::Products16 product = fx::mul16_wide(b, g);
    auto* const x0 = reinterpret_cast<__m128i*>(x + n);
    auto* const x1 = reinterpret_cast<__m128i*>(x + n + 4);
    const __m128i in0 = _mm_load_si128(x0);
    const __m128i in1 = _mm_load_si128(x1);
    const __m128i sum0 = _mm_add_epi32(_mm_add_epi32(product.low, _mm_slli_epi32(in0, 10)), round);
    const __m128i sum1 = _mm_add_epi32(_mm_add_epi32(product.high, _mm_slli_epi32(in1, 10)), round);
    _mm_store_si128(reinterpret_cast<__m128i*>(slots + n), fx::shift_pack16<10>(sum0, sum1));
    // b widened with its sign: each 16-bit value into the top half of a 32-bit lane, shifted down.
    _mm_store_si128(x0, _mm_sub_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16), in0));
    _mm_store_si128(x1, _mm_sub_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(b, b), 16), in1));
  }
}

#endif
