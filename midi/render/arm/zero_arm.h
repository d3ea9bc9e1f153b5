// The batch's mixing buffers cleared on 32-bit ARM with Thumb-2: STMs of four zero registers.
#pragma once

#include <cstdint>

#include "simd.h"

#if MIDI_ARM_PAIRS
namespace arm_zero {

// Sets `bytes` bytes at `to` to zero, sixteen at a time and 32 a step of the loop; `to` word-aligned,
// `bytes` a multiple of 16 and not 0. A 22050 Hz batch's buffer (176 bytes) takes 40 instructions
// here with the call, the platform's memset about 80.
[[gnu::always_inline]] inline void zero_blocks(void* to, uint32_t bytes) {
  auto* p = static_cast<uint32_t*>(to);
  uint32_t* const end = p + bytes / 4;
  register uint32_t a __asm__("r4") = 0;
  register uint32_t b __asm__("r5") = 0;
  register uint32_t c __asm__("r6") = 0;
  register uint32_t d __asm__("r8") = 0;  // not r7, the frame pointer of Thumb code that keeps one
  if ((bytes & 16u) != 0) {
    __asm__ volatile("stmia %0!, {%1, %2, %3, %4}" : "+r"(p) : "r"(a), "r"(b), "r"(c), "r"(d) : "memory");
  }
  if (p == end) return;
  __asm__ volatile(
      "1:\n\t"
      "stmia %0!, {%2, %3, %4, %5}\n\t"
      "stmia %0!, {%2, %3, %4, %5}\n\t"
      "cmp %0, %1\n\t"
      "bne 1b"
      : "+r"(p)
      : "r"(end), "r"(a), "r"(b), "r"(c), "r"(d)
      : "cc", "memory");
}

}  // namespace arm_zero
#endif
