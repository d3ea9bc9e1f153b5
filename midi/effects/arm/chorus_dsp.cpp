// The chorus on 32-bit ARM cores without NEON but with the DSP instructions: within a group of
// frames whose whole delay stays the same, a tap's two samples are one word and its two weights
// another, so that the interpolation is one dual multiply-add, and no frame tests for a wrap. It
// computes exactly what the portable code does.
#include "effects/chorus_paths.h"

#if !MIDI_NEON && MIDI_ARM_DSP
#include <arm_acle.h>

uint32_t chorus_groups(int16_t* buffer, int32_t length, int32_t& w, uint32_t& delay, uint32_t change,
                       int16_t feedback, const int32_t* pairs, bool right, int32_t* taps, uint32_t frames) {
  const int32_t side = right ? 1 : 0;
  // The weights as a word: f in the low half, 32767 - f in the high one. Within a group f moves by
  // `change` a frame and stays within 0 .. 32767 (the whole delay does not change), so one
  // addition moves both halves with no carry between them.
  const uint32_t weight_step = change - (change << 16);
  return chorus_groups_with(length, w, delay, change, frames, [&](int32_t r, uint32_t n, uint32_t k) {
    const int16_t* const older = buffer + r - 1;
    int16_t* const to = buffer + w;
    const int32_t* const send = pairs + 2 * n + side;
    int32_t* const tap_to = taps + n;
    const uint32_t f = delay & 0x7FFF;
    auto weights = static_cast<uint32_t>(f | ((32767 - f) << 16));
    for (uint32_t m = 0; m < k; ++m) {
      // The older sample in the low half, the newer (s0) in the high one.
      int32_t samples;
      __builtin_memcpy(&samples, older + m, sizeof samples);
      // (32768 - f) * s0 + f * s1 + 16384 is (32767 - f) * s0 + f * s1 + s0 + 16384, within 31 bits.
      const int32_t tap = __smlad(samples, static_cast<int32_t>(weights), (samples >> 16) + 16384) >> 15;
      tap_to[m] = tap;
      // send * 32768 + 16384 + feedback * tap, wrapping at 32 bits as the portable code does; the
      // feedback and the tap fit 16 bits, so their product is exact.
      const uint32_t sum = (static_cast<uint32_t>(send[2 * m]) << 15) + 16384u + static_cast<uint32_t>(feedback * tap);
      to[m] = static_cast<int16_t>(__ssat(static_cast<int32_t>(sum) >> 15, 16));
      weights += weight_step;
    }
  });
}

#endif

#if !MIDI_NEON && MIDI_ARM_DSP && MIDI_ARM_PAIRS
#include "effects/arm/quad_arm.h"

// Both loops take two frames a step, four values in one LDM (and one STM; effects/arm/quad_arm.h),
// an odd count's first frame on its own. Each loop is one statement, so that the post-indexed load
// or store steps the pointer.
void chorus_send_bits(const int32_t* send, uint32_t count, int32_t (&heard)[2]) {
  int32_t left = 0, right = 0;
  if ((count & 1u) != 0) {
    left = send[0];
    right = send[1];
    send += 2;
  }
  const int32_t* const end = send + 2 * (count & ~1u);
  if (send != end) {
    MIDI_QUAD(a, b, c, d);
    __asm__(
        "1:\n\t"
        "ldmia %[p]!, {%[a], %[b], %[c], %[d]}\n\t"
        "orr %[l], %[l], %[a]\n\t"
        "orr %[r], %[r], %[b]\n\t"
        "orr %[l], %[l], %[c]\n\t"
        "orr %[r], %[r], %[d]\n\t"
        "cmp %[p], %[e]\n\t"
        "bne 1b"
        : [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d), [p] "+r"(send), [l] "+r"(left),
          [r] "+r"(right)
        : [e] "r"(end)
        : "cc", "memory");
  }
  heard[0] = left;
  heard[1] = right;
}

void chorus_scale_dry(int32_t* out, int32_t dry_level, uint32_t count) {
  const auto level = static_cast<uint32_t>(dry_level);
  if ((count & 1u) != 0) {
    for (int k = 0; k < 2; ++k) {
      out[k] = static_cast<int32_t>(static_cast<uint32_t>(out[k]) * level + 512u) >> 10;
    }
    out += 2;
  }
  int32_t* const end = out + 2 * (count & ~1u);
  if (out == end) return;
  const int32_t round = 512;
  MIDI_QUAD(a, b, c, d);
  __asm__ volatile(
      "1:\n\t"
      "ldm %[p], {%[a], %[b], %[c], %[d]}\n\t" MIDI_QUAD_MLA MIDI_QUAD_ASR10
      "stmia %[p]!, {%[a], %[b], %[c], %[d]}\n\t"
      "cmp %[p], %[e]\n\t"
      "bne 1b"
      : [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d), [p] "+r"(out)
      : [g] "r"(dry_level), [h] "r"(round), [e] "r"(end)
      : "cc", "memory");
}
#endif
