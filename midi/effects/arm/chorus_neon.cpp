// The chorus on 32-bit ARM cores with NEON: eight frames of one side at a time, where the sweep
// keeps the whole delay over them, and the mix four frames at a time. It computes exactly what the
// portable code does; see the notes on each rounding.
#include "effects/chorus_paths.h"

#if MIDI_NEON
#include <arm_neon.h>

namespace {

// The tap of four frames: ((32768 - f) * s0 + f * s1 + 16384) >> 15. The sum lies within 31 bits,
// so the lanes' wrapping steps give it exactly, and with the 16384 added it still fits: the
// rounding shift gives what adding it and then shifting gives.
inline int16x4_t taps_of(int16x4_t s0, int16x4_t s1, int16x4_t f) {
  int32x4_t acc = vshll_n_s16(s0, 15);
  acc = vmlal_s16(acc, f, s1);
  acc = vmlsl_s16(acc, f, s0);
  return vrshrn_n_s32(acc, 15);  // between s0 and s1: fits 16 bits
}

// The samples written in four frames: clamp16((send * 32768 + 16384 + feedback * tap) >> 15), the
// sum wrapping at 32 bits. The rounding constant is added in its own wrapping step (a rounding
// shift would not wrap), then the saturating narrow shifts and clamps as shift_clamp16 does.
inline int16x4_t written_of(int32x4_t send, int16x4_t tap, int16x4_t gain) {
  const int32x4_t acc = vaddq_s32(vshlq_n_s32(send, 15), vdupq_n_s32(16384));
  return vqshrn_n_s32(vmlal_s16(acc, tap, gain), 15);  // feedback and tap fit 16 bits: exact
}

}  // namespace

uint32_t chorus_groups(int16_t* buffer, int32_t length, int32_t& w, uint32_t& delay, uint32_t change,
                       int16_t feedback, const int32_t* pairs, bool right, int32_t* taps, uint32_t frames) {
  const int16x4_t gain = vdup_n_s16(feedback);
  // Lane n holds n * change in 16 bits: the fraction (low 15 bits) of the delay n frames on
  // depends on nothing above them.
  static constexpr uint16_t kLane[kChorusGroup] = {0, 1, 2, 3, 4, 5, 6, 7};
  const uint16x8_t steps = vmulq_n_u16(vld1q_u16(kLane), static_cast<uint16_t>(change));
  const uint16x8_t fraction = vdupq_n_u16(0x7FFF);
  return chorus_groups_with(length, w, delay, change, frames, [&](int32_t r, uint32_t n, uint32_t k) {
    const int16x8_t newer = vld1q_s16(buffer + r);
    const int16x8_t older = vld1q_s16(buffer + r - 1);
    const int16x8_t f = vreinterpretq_s16_u16(
        vandq_u16(vaddq_u16(vdupq_n_u16(static_cast<uint16_t>(delay)), steps), fraction));
    const int16x4_t tap_low = taps_of(vget_low_s16(newer), vget_low_s16(older), vget_low_s16(f));
    const int16x4_t tap_high = taps_of(vget_high_s16(newer), vget_high_s16(older), vget_high_s16(f));

    // A short group reads its sends from a zeroed copy and stores through copies: only its own
    // frames are read and written.
    const bool whole_group = k == kChorusGroup;
    int32_t local_pairs[2 * kChorusGroup];
    const int32_t* from = pairs + 2 * n;
    if (!whole_group) {
      fx::zero_bytes(local_pairs, sizeof local_pairs);
      fx::copy_bytes(local_pairs, from, 2 * k * sizeof(int32_t));
      from = local_pairs;
    }
    const int32x4x2_t pairs_low = vld2q_s32(from);
    const int32x4x2_t pairs_high = vld2q_s32(from + 8);
    const int32x4_t send_low = right ? pairs_low.val[1] : pairs_low.val[0];
    const int32x4_t send_high = right ? pairs_high.val[1] : pairs_high.val[0];
    const int16x8_t written = vcombine_s16(written_of(send_low, tap_low, gain), written_of(send_high, tap_high, gain));
    const int32x4_t wide_low = vmovl_s16(tap_low);
    const int32x4_t wide_high = vmovl_s16(tap_high);
    if (whole_group) {
      vst1q_s16(buffer + w, written);
      vst1q_s32(taps + n, wide_low);
      vst1q_s32(taps + n + 4, wide_high);
    } else {
      int16_t local_written[kChorusGroup];
      int32_t local_taps[kChorusGroup];
      vst1q_s16(local_written, written);
      vst1q_s32(local_taps, wide_low);
      vst1q_s32(local_taps + 4, wide_high);
      fx::copy_bytes(buffer + w, local_written, k * sizeof(int16_t));
      fx::copy_bytes(taps + n, local_taps, k * sizeof(int32_t));
    }
  });
}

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
