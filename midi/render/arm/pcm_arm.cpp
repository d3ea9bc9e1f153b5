// 16-bit PCM from the dry mix on 32-bit ARM, in host (little-endian) order: NEON narrows eight
// values at a time with saturation, and a last four alike; cores without it saturate four values a
// step in registers.
#include "render/pcm_paths.h"

#if MIDI_NEON
#include <arm_neon.h>

uint32_t pcm16_vector(const int32_t* dry, uint8_t* out, uint32_t values) {
  const uint32_t eights = values & ~7u;
  for (const int32_t* const end = dry + eights; dry != end; dry += 8, out += 16) {
    const int16x8_t v = vcombine_s16(vqmovn_s32(vld1q_s32(dry)), vqmovn_s32(vld1q_s32(dry + 4)));
    vst1q_u8(out, vreinterpretq_u8_s16(v));
  }
  if ((values & 4u) == 0) return eights;
  vst1_u8(out, vreinterpret_u8_s16(vqmovn_s32(vld1q_s32(dry))));
  return eights + 4;
}

#elif MIDI_ARM_SAT
#include <arm_acle.h>

namespace {

// Two saturated values as one word, the first in the low half (a halfword pack).
uint32_t saturated_pair(int32_t first, int32_t second) {
#if MIDI_ARM_DSP
  // One PKHBT, where the compiler masks the low half and ORs the shifted high half in.
  uint32_t word;
  __asm__("pkhbt %0, %1, %2, lsl #16" : "=r"(word) : "r"(__ssat(first, 16)), "r"(__ssat(second, 16)));
  return word;
#else
  return (static_cast<uint32_t>(__ssat(first, 16)) & 0xFFFFu) | static_cast<uint32_t>(__ssat(second, 16)) << 16;
#endif
}

}  // namespace

uint32_t pcm16_vector(const int32_t* dry, uint8_t* out, uint32_t values) {
  const uint32_t done = values & ~3u;
  for (const int32_t* const end = dry + done; dry != end; dry += 4, out += 8) {
    const uint32_t first = saturated_pair(dry[0], dry[1]);
    const uint32_t second = saturated_pair(dry[2], dry[3]);
    __builtin_memcpy(out, &first, sizeof first);
    __builtin_memcpy(out + 4, &second, sizeof second);
  }
  return done;
}

#endif
