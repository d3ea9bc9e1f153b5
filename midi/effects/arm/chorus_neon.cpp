// The chorus on 32-bit ARM cores with NEON: the mix four frames at a time, and the test for silent
// lines eight samples at a time. It computes exactly what the portable code does. The lines
// themselves go frame by frame with the DSP instructions (midi/effects/arm/chorus_dsp.cpp): one
// frame's tap reads what the frames before it wrote, and that loop executes fewer instructions
// than eight frames in vector lanes would.
#include "effects/chorus_paths.h"

#if MIDI_NEON
#include <arm_neon.h>

// Per side: (dry * dryLevel + half * (tap0 + tap1) + 512) >> 10, every step wrapping as the
// portable mix's does; the pairs are taken apart and put back together by the loads and stores.
uint32_t chorus_mix_even(int32_t* out, int32_t dry_level, int32_t half, const int32_t (&taps)[2][2][kChorusBlock],
                         uint32_t count) {
  const int32x4_t round = vdupq_n_s32(512);
  uint32_t n = 0;
  for (; n + 4 <= count; n += 4) {
    int32x4x2_t v = vld2q_s32(out + 2 * n);
    for (int side = 0; side < 2; ++side) {
      const int32x4_t wet = vaddq_s32(vld1q_s32(taps[0][side] + n), vld1q_s32(taps[1][side] + n));
      v.val[side] = vshrq_n_s32(vmlaq_n_s32(vmlaq_n_s32(round, v.val[side], dry_level), wet, half), 10);
    }
    vst2q_s32(out + 2 * n, v);
  }
  return n;
}

// Eight samples at a time in one register; a segment's last few by one more load of its last
// eight (ORing a sample twice changes nothing), and a segment shorter than eight one by one.
uint32_t chorus_any_bits(const int16_t* first, uint32_t first_count, const int16_t* second,
                         uint32_t second_count) {
  uint16x8_t lanes = vdupq_n_u16(0);
  uint32_t any = 0;
  const auto segment = [&](const int16_t* slots, uint32_t n) {
    const auto* at = reinterpret_cast<const uint16_t*>(slots);
    if (n < 8) {
      for (uint32_t i = 0; i < n; ++i) any |= at[i];
      return;
    }
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) lanes = vorrq_u16(lanes, vld1q_u16(at + i));
    if (i < n) lanes = vorrq_u16(lanes, vld1q_u16(at + n - 8));
  };
  segment(first, first_count);
  segment(second, second_count);
  const uint32x2_t words = vreinterpret_u32_u16(vorr_u16(vget_low_u16(lanes), vget_high_u16(lanes)));
  return any | vget_lane_u32(words, 0) | vget_lane_u32(words, 1);
}

#endif
