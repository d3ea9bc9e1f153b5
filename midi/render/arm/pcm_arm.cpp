// 16-bit PCM from the dry mix on 32-bit ARM, in host (little-endian) order: NEON narrows eight
// values at a time with saturation; cores without it saturate two values at once in registers.
#include "render/pcm_paths.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>

uint32_t pcm16_arm(const int32_t* dry, uint8_t* out, uint32_t values) {
  uint32_t i = 0;
  for (; i + 8 <= values; i += 8) {
    const int16x8_t v = vcombine_s16(vqmovn_s32(vld1q_s32(dry + i)), vqmovn_s32(vld1q_s32(dry + i + 4)));
    vst1q_u8(out + 2 * i, vreinterpretq_u8_s16(v));
  }
  return i;
}

#elif defined(__ARM_FEATURE_SAT)
#include <arm_acle.h>

uint32_t pcm16_arm(const int32_t* dry, uint8_t* out, uint32_t values) {
  uint32_t i = 0;
  for (; i + 2 <= values; i += 2) {
    const auto low = static_cast<uint16_t>(__ssat(dry[i], 16));
    const auto high = static_cast<uint32_t>(__ssat(dry[i + 1], 16));
    const uint32_t pair = low | (high << 16);
    __builtin_memcpy(out + 2 * i, &pair, sizeof pair);
  }
  return i;
}

#endif
