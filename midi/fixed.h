// Named fixed-point operations for every room of the synthesizer. Each states the range it
// assumes. Exact operations assume their result fits; wrapping operations (_wrap) are for
// arithmetic that wraps modulo 2^32 by definition and go through unsigned types (never undefined).
// Built with MIDI_FIXED_CHECK, every operation traps when its operands leave its stated range.
#pragma once

#include <cstdint>
#include <type_traits>

#include "simd.h"

#if MIDI_SSE2
#include <emmintrin.h>
#endif
#if MIDI_ARM_DSP
#include <arm_acle.h>
#endif

namespace fx {

// The checking build's test of a stated range: a trap (no libc, no message) when it fails; nothing
// in other builds. Usable in constant expressions as long as the range holds.
#if defined(MIDI_FIXED_CHECK)
constexpr void expect(bool in_range) {
  if (!in_range) __builtin_trap();
}
#else
constexpr void expect(bool) {}
#endif

// a * b fits 32 bits signed: the exact product.
constexpr int32_t mul(int32_t a, int32_t b) {
  expect(int64_t{a} * b == static_cast<int32_t>(int64_t{a} * b));
  return a * b;
}

// a + b fits 32 bits signed: the exact sum.
constexpr int32_t add(int32_t a, int32_t b) {
  expect(int64_t{a} + b == static_cast<int32_t>(int64_t{a} + b));
  return a + b;
}

// a * b below 2^32: the exact product.
constexpr uint32_t umul(uint32_t a, uint32_t b) {
  expect(uint64_t{a} * b <= UINT32_MAX);
  return a * b;
}

// a * b below 2^64: the exact product (steps and factors of pitch arithmetic in 64 bits).
constexpr uint64_t umul64(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  expect(!__builtin_mul_overflow(a, b, &product));
  return a * b;
}

// a + b below 2^32: the exact sum.
constexpr uint32_t uadd(uint32_t a, uint32_t b) {
  expect(uint64_t{a} + b <= UINT32_MAX);
  return a + b;
}

// n in 0..31, v * 2^n fits 32 bits signed: the exact product, as a shift.
constexpr int32_t shl(int32_t v, uint32_t n) {
  expect(n < 32 && (n == 0 || (int64_t{v} * (int64_t{1} << n)) == static_cast<int32_t>(static_cast<uint32_t>(v) << n)));
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}

// Any a, b: a + b modulo 2^32, as two's complement.
constexpr int32_t add_wrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Any a, b: a - b modulo 2^32, as two's complement.
constexpr int32_t sub_wrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Any a, b: a * b modulo 2^32, as two's complement (exact while |a * b| < 2^31).
constexpr int32_t mul_wrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// n in 0..31: v * 2^n modulo 2^32, as two's complement (exact while the product fits).
constexpr int32_t shl_wrap(int32_t v, uint32_t n) {
  expect(n < 32);
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}

// n in 0..31: v / 2^n rounded toward minus infinity (arithmetic shift right).
constexpr int32_t asr(int32_t v, uint32_t n) {
  expect(n < 32);
  return v >> n;
}

// lo <= hi, any v: v saturated to [lo, hi].
template <typename T>
constexpr T clamp(T v, T lo, T hi) {
  expect(lo <= hi);
  return v < lo ? lo : (v > hi ? hi : v);
}

// Any v: v saturated to the signed 16-bit range.
constexpr int16_t clamp16(int32_t v) { return static_cast<int16_t>(clamp<int32_t>(v, -32768, 32767)); }

// Any v: whether v is a signed 16-bit value (a gain that multiplies exactly as 16-bit lanes do).
constexpr bool fits16(int32_t v) { return v == static_cast<int16_t>(v); }

// n in 0..31, any v: v shifted right arithmetically, then saturated to 16 bits.
constexpr int16_t shift_clamp16(int32_t v, uint32_t n) { return clamp16(asr(v, n)); }

#if MIDI_SSE2
// Any v: eight copies of the 16-bit value, built in registers (why not from memory:
// docs/performance.md, "Notes on the code").
inline __m128i splat16(int16_t v) {
  const __m128i one = _mm_cvtsi32_si128(static_cast<uint16_t>(v));
  return _mm_shuffle_epi32(_mm_shufflelo_epi16(one, 0), 0);
}

// Any a, b: the eight products of their 16-bit lanes, exact, as 32-bit values (the first four
// lanes' in `low`, the last four's in `high`).
struct Products16 {
  __m128i low;
  __m128i high;
};
inline Products16 mul16_wide(__m128i a, __m128i b) {
  const __m128i low = _mm_mullo_epi16(a, b);
  const __m128i high = _mm_mulhi_epi16(a, b);
  return {_mm_unpacklo_epi16(low, high), _mm_unpackhi_epi16(low, high)};
}

// The vector twin of shift_clamp16: eight 32-bit values (`low` then `high`) shifted right
// arithmetically by kShift, then saturated to 16 bits by the signed pack.
template <int kShift>
inline __m128i shift_pack16(__m128i low, __m128i high) {
  return _mm_packs_epi32(_mm_srai_epi32(low, kShift), _mm_srai_epi32(high, kShift));
}
#endif

// |acc + v * b / 2^16| < 2^31, |v * b| < 2^47, b a signed 16-bit value: acc plus v * b shifted right
// arithmetically by 16, exact (SMLAWB on ARM cores with the DSP instructions, one instruction).
inline int32_t add_mul_hi16(int32_t acc, int32_t v, int32_t b) {
  expect(fits16(b));
#if MIDI_ARM_DSP
  const int32_t sum = __smlawb(v, b, acc);
#if MIDI_CHECK_VECTORS
  const int32_t reference = add(acc, static_cast<int32_t>((int64_t{v} * b) >> 16));
  check_same(&sum, &reference, 1);
#endif
  return sum;
#else
  return add(acc, static_cast<int32_t>((int64_t{v} * b) >> 16));
#endif
}

// Two signed 16-bit values in one word, `low` in bits 0..15 and `high` in bits 16..31, for the
// halfword multiplies below.
constexpr uint32_t pack16(int32_t low, int32_t high) {
  expect(fits16(low) && fits16(high));
  return (static_cast<uint32_t>(low) & 0xFFFFu) | (static_cast<uint32_t>(high) << 16);
}

// The half kHalf (0 low, 1 high) of a pack16 word, as the signed value it holds.
template <int kHalf>
constexpr int32_t half16(uint32_t pair) {
  if constexpr (kHalf == 0) return static_cast<int16_t>(static_cast<uint16_t>(pair));
  return static_cast<int32_t>(pair) >> 16;  // arithmetic
}

// a a signed 16-bit value: a times half kHalf of `pair`, exact (the compiler's SMULBB or SMULBT on
// ARM cores with the DSP instructions).
template <int kHalf>
constexpr int32_t mul_half16(int32_t a, uint32_t pair) {
  expect(fits16(a));
  return static_cast<int16_t>(a) * half16<kHalf>(pair);
}

// add_mul_hi16 with b the half kHalf of `pair` (SMLAWB or SMLAWT).
template <int kHalf>
inline int32_t add_mul_hi16_half(int32_t acc, int32_t v, uint32_t pair) {
#if MIDI_ARM_DSP
  const int32_t sum = kHalf == 0 ? __smlawb(v, static_cast<int32_t>(pair), acc)
                                 : __smlawt(v, static_cast<int32_t>(pair), acc);
#if MIDI_CHECK_VECTORS
  const int32_t reference = add(acc, static_cast<int32_t>((int64_t{v} * half16<kHalf>(pair)) >> 16));
  check_same(&sum, &reference, 1);
#endif
  return sum;
#else
  return add(acc, static_cast<int32_t>((int64_t{v} * half16<kHalf>(pair)) >> 16));
#endif
}

// n < 2^31: v shifted by n, left (kLeft) or logically right, for n below 32, and 0 from 32 on. On
// ARM two instructions: n saturated to 255 (USAT), then a shift by a register, which gives 0 from
// 32 to 255; the C++ shift must test n first.
template <bool kLeft>
inline uint32_t shift_or_zero(uint32_t v, uint32_t n) {
  expect(n < 0x80000000u);
  [[maybe_unused]] const uint32_t reference = n >= 32 ? 0u : kLeft ? v << n : v >> n;
#if MIDI_ARM_SHIFTS
  uint32_t shifted, count;
  if constexpr (kLeft) {
    __asm__("usat %1, #8, %3\n\tlsl %0, %2, %1" : "=r"(shifted), "=&r"(count) : "r"(v), "r"(n));
  } else {
    __asm__("usat %1, #8, %3\n\tlsr %0, %2, %1" : "=r"(shifted), "=&r"(count) : "r"(v), "r"(n));
  }
#if MIDI_CHECK_VECTORS
  check_same(&shifted, &reference, 1);
#endif
  return shifted;
#else
  return reference;
#endif
}
inline uint32_t shl_or_zero(uint32_t v, uint32_t n) { return shift_or_zero<true>(v, n); }
inline uint32_t shr_or_zero(uint32_t v, uint32_t n) { return shift_or_zero<false>(v, n); }

// Any v: number of significant bits, 0 for 0, else 1 + the index of the highest set bit (1..32).
constexpr uint32_t bit_length(uint32_t v) {
  return v == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(v));
}

// Any whole, fraction: the 32.32 value as one 64-bit word (whole part high).
constexpr uint64_t join32_32(uint32_t whole, uint32_t fraction) {
  return (static_cast<uint64_t>(whole) << 32) | fraction;
}

// Applies `move(offset, size)` over `bytes` bytes: 16 at a time, then the rest in halving steps,
// each a fixed size the compiler turns into plain loads and stores. The blocks the library moves
// are too short to pay for a library call (or the start-up of a string instruction).
template <typename Move>
inline void in_chunks(uint32_t bytes, Move move) {
  uint32_t i = 0;
  for (; i + 16 <= bytes; i += 16) move(i, std::integral_constant<uint32_t, 16>{});
  if (bytes - i >= 8) {
    move(i, std::integral_constant<uint32_t, 8>{});
    i += 8;
  }
  if (bytes - i >= 4) {
    move(i, std::integral_constant<uint32_t, 4>{});
    i += 4;
  }
  if (bytes - i >= 2) {
    move(i, std::integral_constant<uint32_t, 2>{});
    i += 2;
  }
  if (bytes - i >= 1) move(i, std::integral_constant<uint32_t, 1>{});
}

// Copies `bytes` bytes between blocks that do not overlap.
inline void copy_bytes(void* to, const void* from, uint32_t bytes) {
  auto* t = static_cast<uint8_t*>(to);
  const auto* f = static_cast<const uint8_t*>(from);
  in_chunks(bytes, [&](uint32_t i, auto size) { __builtin_memcpy(t + i, f + i, size()); });
}

// Sets `bytes` bytes to zero. From 128 bytes on (a batch's mixing buffers, a patch), the
// platform's memset does it in fewer instructions than the 16-byte steps: on 32-bit ARM without
// NEON each step is four stores and the loop's own three.
inline void zero_bytes(void* to, uint32_t bytes) {
  if (bytes >= 128) {
    __builtin_memset(to, 0, bytes);
    return;
  }
  auto* t = static_cast<uint8_t*>(to);
  in_chunks(bytes, [&](uint32_t i, auto size) { __builtin_memset(t + i, 0, size()); });
}

}  // namespace fx
