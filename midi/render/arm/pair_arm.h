// A frame's two 32-bit sums read and written as one pair on 32-bit ARM with Thumb-2: one LDRD and
// one STRD. The compiler does not pair them on its own where it schedules the two loads apart, and
// a 64-bit value in their place is split into two loads again.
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
  __asm__("strd %1, %2, [%3]" : "=m"(*reinterpret_cast<Words*>(p)) : "r"(first), "r"(second), "r"(p));
}

}  // namespace arm_pair
#endif
