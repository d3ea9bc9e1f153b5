// A frame's two 32-bit sums read and written as one pair on 32-bit ARM with Thumb-2: one LDRD and
// one STRD. The compiler does not pair them on its own where it schedules the two loads apart, and
// a 64-bit value in their place is split into two loads again. Every statement that stores is
// volatile: the compiler would drop a statement whose register outputs go unused (the stepped
// pointer after a batch's last frame), its store with it.
#pragma once

#include <cstdint>

#include "simd.h"

#if MIDI_ARM_PAIRS
namespace arm_pair {

using Words = uint64_t __attribute__((may_alias));  // what the instructions touch, for the compiler

// first = p[0], second = p[1]; p word-aligned.
[[gnu::always_inline]] inline void load(const int32_t* p, int32_t& first, int32_t& second) {
  __asm__("ldrd %0, %1, [%2]" : "=r"(first), "=r"(second) : "r"(p), "m"(*reinterpret_cast<const Words*>(p)));
}

// p[0] = first, p[1] = second; p word-aligned.
[[gnu::always_inline]] inline void store(int32_t* p, int32_t first, int32_t second) {
  __asm__ volatile("strd %1, %2, [%3]"
                   : "=m"(*reinterpret_cast<Words*>(p))
                   : "r"(first), "r"(second), "r"(p));
}

// The same at kBytes bytes past p (a multiple of 4 below 1024, the instructions' own offset), so
// that buffers at fixed distances from one another are reached through one pointer.
template <int kBytes>
[[gnu::always_inline]] inline void load_at(const int32_t* p, int32_t& first, int32_t& second) {
  static_assert(kBytes % 4 == 0 && kBytes >= 0 && kBytes < 1024);
  __asm__("ldrd %0, %1, [%2, %3]"
          : "=r"(first), "=r"(second)
          : "r"(p), "i"(kBytes),
            "m"(*reinterpret_cast<const Words*>(reinterpret_cast<const char*>(p) + kBytes)));
}

template <int kBytes>
[[gnu::always_inline]] inline void store_at(int32_t* p, int32_t first, int32_t second) {
  static_assert(kBytes % 4 == 0 && kBytes >= 0 && kBytes < 1024);
  __asm__ volatile("strd %1, %2, [%3, %4]"
                   : "=m"(*reinterpret_cast<Words*>(reinterpret_cast<char*>(p) + kBytes))
                   : "r"(first), "r"(second), "r"(p), "i"(kBytes));
}

// The statement the updates below share: one LDRD of p's two sums into `first` and `second` (%0
// and %1), the two instructions `update` on them (operands from %3 on), and one post-indexed STRD
// that steps p (%2) past them, so that the pointer steps without an addition of its own (apart,
// the compiler copies the stepped pointer back and forth between registers). p word-aligned; the
// sums stay inside 32 bits (the caller's range).
#define MIDI_PAIR_ADVANCE(update, ...)                                          \
  __asm__ volatile("ldrd %0, %1, [%2]\n\t" update "\n\tstrd %0, %1, [%2], #8" \
                   : "=&r"(first), "=&r"(second), "+r"(p)                      \
                   : __VA_ARGS__                                                \
                   : "memory")

// p[0] += s * first_gain, p[1] += s * second_gain, then p += 2 (two MLAs).
[[gnu::always_inline]] inline void multiply_add_advance(int32_t* __restrict& p, int32_t s, int32_t first_gain,
                                                        int32_t second_gain) {
  int32_t first, second;
  MIDI_PAIR_ADVANCE("mla %0, %3, %4, %0\n\tmla %1, %3, %5, %1", "r"(s), "r"(first_gain), "r"(second_gain));
}

// p[0] += a, p[1] += b, then p += 2.
[[gnu::always_inline]] inline void add_advance(int32_t* __restrict& p, int32_t a, int32_t b) {
  int32_t first, second;
  MIDI_PAIR_ADVANCE("add %0, %0, %3\n\tadd %1, %1, %4", "r"(a), "r"(b));
}

// p[0] += a >> kShift, p[1] += b >> kShift (arithmetic shifts), then p += 2.
template <int kShift>
[[gnu::always_inline]] inline void add_shifted_advance(int32_t* __restrict& p, int32_t a, int32_t b) {
  static_assert(kShift >= 1 && kShift <= 31);
  int32_t first, second;
  MIDI_PAIR_ADVANCE("add %0, %0, %3, asr %5\n\tadd %1, %1, %4, asr %5", "r"(a), "r"(b), "i"(kShift));
}

#if MIDI_ARM_DSP
// p[0] += (v * the low half of pair) >> 16, p[1] += (v * its high half) >> 16 (SMLAWB, SMLAWT:
// the halves signed, the shifts arithmetic), then p += 2.
[[gnu::always_inline]] inline void add_mul_hi16_halves_advance(int32_t* __restrict& p, int32_t v,
                                                               uint32_t pair) {
  int32_t first, second;
  MIDI_PAIR_ADVANCE("smlawb %0, %3, %4, %0\n\tsmlawt %1, %3, %4, %1", "r"(v), "r"(pair));
}
#endif

#undef MIDI_PAIR_ADVANCE

}  // namespace arm_pair
#endif
