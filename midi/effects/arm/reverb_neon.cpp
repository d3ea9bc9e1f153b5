// The reverb's block on 32-bit ARM cores with NEON, for the longer blocks (reverb_paths.h): the
// twelve comb low-passes run side by side in the lanes of three vectors (four chains each,
// transposed in and out eight frames at a time), and everything that does not feed back within the
// block (the combs' write-back, their sums, the allpasses, the mix) runs across frames. It computes
// exactly what the portable block does, for states whose weights are 16-bit values (the tuned ones
// are); see the notes on each rounding.
#include "effects/reverb_paths.h"

#if MIDI_NEON
#include <arm_neon.h>

namespace {

// Chains in side-major order: 0..5 the left sides of combs 0..5, 6..11 their right sides; lanes
// of group g hold chains 4g .. 4g + 3.
constexpr int kGroups = kChains / 4;

inline int16_t* line_of(MidiReverbComb& c, int side) { return side == 0 ? c.lineLeft : c.lineRight; }
inline int32_t length_of(const MidiReverbComb& c, int side) { return side == 0 ? c.lengthLeft : c.lengthRight; }
inline int32_t& index_of(MidiReverbComb& c, int side) { return side == 0 ? c.indexLeft : c.indexRight; }
inline int16_t& filter_of(MidiReverbComb& c, int side) { return side == 0 ? c.filterLeft : c.filterRight; }

// `count` slots of a line from `index` on, wrapping at its end, into `to`; the rest of the padded
// block is zero.
void load_slots(const int16_t* line, int32_t length, int32_t index, int16_t* to, uint32_t count, uint32_t padded) {
  vst1q_s16(to + padded - kLanes, vdupq_n_s16(0));
  const auto to_end = static_cast<uint32_t>(length - index);
  const uint32_t first = count < to_end ? count : to_end;
  fx::copy_bytes(to, line + index, first * sizeof(int16_t));
  fx::copy_bytes(to + first, line, (count - first) * sizeof(int16_t));
}

// Where a block's slots of a line can be read as whole groups of lanes: in place when the padded
// block lies inside the line (the pad lanes then hold the line's next values, which no stored
// result depends on), else a copy in `scratch`.
const int16_t* block_slots(const int16_t* line, int32_t length, int32_t index, int16_t* scratch, uint32_t count,
                           uint32_t padded) {
  if (static_cast<uint32_t>(length - index) >= padded) return line + index;
  load_slots(line, length, index, scratch, count, padded);
  return scratch;
}

// Stores the first n lanes of v at `to` (all eight for n >= 8), with fixed-size stores.
inline void store_first(int16_t* to, int16x8_t v, uint32_t n) {
  if (n >= kLanes) {
    vst1q_s16(to, v);
    return;
  }
  int16x4_t part = vget_low_s16(v);
  if (n & 4) {
    vst1_s16(to, part);
    to += 4;
    part = vget_high_s16(v);
  }
  if (n & 2) {
    vst1_lane_s16(to, part, 0);
    vst1_lane_s16(to + 1, part, 1);
    to += 2;
    part = vext_s16(part, part, 2);
  }
  if (n & 1) vst1_lane_s16(to, part, 0);
}

// Writes `count` values into a line from `index` on, wrapping at its end, and moves the index past
// them: value(n) gives the group of lanes from frame n on (n a multiple of kLanes).
template <typename Value>
void write_block(int16_t* line, int32_t length, int32_t& index, uint32_t count, uint32_t padded, Value value) {
  const auto to_end = static_cast<uint32_t>(length - index);
  if (count <= to_end) {
    for (uint32_t n = 0; n < padded; n += kLanes) store_first(line + index + n, value(n), count - n);
  } else {
    alignas(16) int16_t values[kPadded];
    for (uint32_t n = 0; n < padded; n += kLanes) vst1q_s16(values + n, value(n));
    fx::copy_bytes(line + index, values, to_end * sizeof(int16_t));
    fx::copy_bytes(line, values + to_end, (count - to_end) * sizeof(int16_t));
  }
  index = count < to_end ? index + static_cast<int32_t>(count) : static_cast<int32_t>(count - to_end);
}

// Four rows of eight frames (one chain each) into eight vectors of four chains (one frame each),
// and back: two rounds of lane swaps, their own inverse.
struct Frames8 {
  int16x4_t f[8];
};
inline Frames8 to_frames(int16x8_t r0, int16x8_t r1, int16x8_t r2, int16x8_t r3) {
  const int16x8x2_t t = vtrnq_s16(r0, r1);
  const int16x8x2_t u = vtrnq_s16(r2, r3);
  const int32x4x2_t v = vtrnq_s32(vreinterpretq_s32_s16(t.val[0]), vreinterpretq_s32_s16(u.val[0]));
  const int32x4x2_t w = vtrnq_s32(vreinterpretq_s32_s16(t.val[1]), vreinterpretq_s32_s16(u.val[1]));
  Frames8 out;
  out.f[0] = vget_low_s16(vreinterpretq_s16_s32(v.val[0]));
  out.f[4] = vget_high_s16(vreinterpretq_s16_s32(v.val[0]));
  out.f[2] = vget_low_s16(vreinterpretq_s16_s32(v.val[1]));
  out.f[6] = vget_high_s16(vreinterpretq_s16_s32(v.val[1]));
  out.f[1] = vget_low_s16(vreinterpretq_s16_s32(w.val[0]));
  out.f[5] = vget_high_s16(vreinterpretq_s16_s32(w.val[0]));
  out.f[3] = vget_low_s16(vreinterpretq_s16_s32(w.val[1]));
  out.f[7] = vget_high_s16(vreinterpretq_s16_s32(w.val[1]));
  return out;
}
inline void to_rows(const Frames8& in, int16x8_t (&r)[4]) {
  const int32x4x2_t v = vtrnq_s32(vreinterpretq_s32_s16(vcombine_s16(in.f[0], in.f[4])),
                                  vreinterpretq_s32_s16(vcombine_s16(in.f[2], in.f[6])));
  const int32x4x2_t w = vtrnq_s32(vreinterpretq_s32_s16(vcombine_s16(in.f[1], in.f[5])),
                                  vreinterpretq_s32_s16(vcombine_s16(in.f[3], in.f[7])));
  const int16x8x2_t t = vtrnq_s16(vreinterpretq_s16_s32(v.val[0]), vreinterpretq_s16_s32(w.val[0]));
  const int16x8x2_t u = vtrnq_s16(vreinterpretq_s16_s32(v.val[1]), vreinterpretq_s16_s32(w.val[1]));
  r[0] = t.val[0];
  r[1] = t.val[1];
  r[2] = u.val[0];
  r[3] = u.val[1];
}

}  // namespace

void reverb_block_neon(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                       int32_t wet2) {
  const uint32_t padded = (count + kLanes - 1) / kLanes * kLanes;

  // send * inputGain + 512 per side, modulo 2^32; zeros past the block.
  alignas(16) int32_t in[2][kPadded];
  {
    alignas(16) int32_t sends[2 * kPadded];
    vst1q_s32(sends + 2 * padded - 8, vdupq_n_s32(0));
    vst1q_s32(sends + 2 * padded - 4, vdupq_n_s32(0));
    fx::copy_bytes(sends, send, 2 * count * sizeof(int32_t));
    const int32x4_t gain = vdupq_n_s32(s.inputGain);
    const int32x4_t round = vdupq_n_s32(512);
    for (uint32_t n = 0; n < padded; n += 4) {
      const int32x4x2_t lr = vld2q_s32(sends + 2 * n);
      vst1q_s32(in[0] + n, vmlaq_s32(round, lr.val[0], gain));
      vst1q_s32(in[1] + n, vmlaq_s32(round, lr.val[1], gain));
    }
  }

  // What each chain reads: the combs' outputs.
  alignas(16) int16_t scratch[kChains][kPadded];
  const int16_t* y[kChains];
  int16_t w_old[kChains], w_new[kChains], state[kChains];
  for (int side = 0; side < 2; ++side) {
    for (int c = 0; c < 6; ++c) {
      MidiReverbComb& comb = s.comb[c];
      const int k = 6 * side + c;
      y[k] = block_slots(line_of(comb, side), length_of(comb, side), index_of(comb, side), scratch[k], count, padded);
      w_old[k] = static_cast<int16_t>(comb.lowpassOld);
      w_new[k] = static_cast<int16_t>(comb.lowpassNew);
      state[k] = filter_of(comb, side);
    }
  }

  // The comb sums per side: six 16-bit values, which cannot leave 32 bits.
  alignas(16) int32_t x[2][kPadded];
  for (int side = 0; side < 2; ++side) {
    const int16_t* const* rows = y + 6 * side;
    for (uint32_t n = 0; n < padded; n += 4) {
      int32x4_t sum = vaddl_s16(vld1_s16(rows[0] + n), vld1_s16(rows[1] + n));
      for (int c = 2; c < 6; ++c) sum = vaddw_s16(sum, vld1_s16(rows[c] + n));
      vst1q_s32(x[side] + n, sum);
    }
  }

  // The low-passes, frame after frame with the chains in lanes: old * f + new * y summed exactly
  // (each product is of 16-bit values; the sum leaves 32 bits only at 2^31 itself, where both the
  // wrapping sum and the vector sum give -2^31), then (sum + 512) >> 10 saturated: the rounding
  // narrow adds the 512 without wrapping, which differs from the wrapping sum only above
  // 2^31 - 513, a value the sum never takes below 2^31.
  alignas(16) int16_t filtered[kChains][kPadded];
  int16x4_t f[kGroups], old_w[kGroups], new_w[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    f[g] = vld1_s16(state + 4 * g);
    old_w[g] = vld1_s16(w_old + 4 * g);
    new_w[g] = vld1_s16(w_new + 4 * g);
  }
  for (uint32_t n = 0; n < padded; n += kLanes) {
    for (int g = 0; g < kGroups; ++g) {
      Frames8 frames = to_frames(vld1q_s16(y[4 * g] + n), vld1q_s16(y[4 * g + 1] + n), vld1q_s16(y[4 * g + 2] + n),
                                 vld1q_s16(y[4 * g + 3] + n));
      // Pad frames run on too; the state kept is the last frame's of the block (below).
      for (int j = 0; j < 8; ++j) {
        f[g] = vqrshrn_n_s32(vmlal_s16(vmull_s16(f[g], old_w[g]), frames.f[j], new_w[g]), 10);
        frames.f[j] = f[g];
      }
      int16x8_t rows[4];
      to_rows(frames, rows);
      for (int j = 0; j < 4; ++j) vst1q_s16(filtered[4 * g + j] + n, rows[j]);
    }
  }
  for (int k = 0; k < kChains; ++k) state[k] = filtered[k][count - 1];

  // Each comb writes back input plus filtered feedback: the product of 16-bit values added modulo
  // 2^32 (the input holds the rounding term), then shifted and saturated.
  for (int side = 0; side < 2; ++side) {
    for (int c = 0; c < 6; ++c) {
      MidiReverbComb& comb = s.comb[c];
      const int k = 6 * side + c;
      const int16x4_t feedback = vdup_n_s16(static_cast<int16_t>(comb.feedback));
      write_block(line_of(comb, side), length_of(comb, side), index_of(comb, side), count, padded, [&](uint32_t n) {
        const int16x8_t fv = vld1q_s16(filtered[k] + n);
        const int32x4_t low = vmlal_s16(vld1q_s32(in[side] + n), vget_low_s16(fv), feedback);
        const int32x4_t high = vmlal_s16(vld1q_s32(in[side] + n + 4), vget_high_s16(fv), feedback);
        return vcombine_s16(vqshrn_n_s32(low, 10), vqshrn_n_s32(high, 10));
      });
      filter_of(comb, side) = state[k];
    }
  }

  // The allpasses, each over the block: slot = (gain * b + 1024 * x + 512) >> 10 saturated, x =
  // b - x. x starts as a comb sum (below 6 * 2^15 in size) and grows by at most 2^15 a stage, so
  // gain * b + 1024 * x stays far inside 32 bits and the rounding narrow is exact.
  for (MidiReverbAllpass& a : s.allpass) {
    const int16x4_t gain = vdup_n_s16(static_cast<int16_t>(a.gain));
    for (int side = 0; side < 2; ++side) {
      int16_t* const line = side == 0 ? a.lineLeft : a.lineRight;
      const int32_t length = side == 0 ? a.lengthLeft : a.lengthRight;
      int32_t& index = side == 0 ? a.indexLeft : a.indexRight;
      alignas(16) int16_t slots[kPadded];
      const int16_t* const b_in = block_slots(line, length, index, slots, count, padded);
      write_block(line, length, index, count, padded, [&](uint32_t n) {
        const int16x8_t b = vld1q_s16(b_in + n);
        const int32x4_t x0 = vld1q_s32(x[side] + n);
        const int32x4_t x1 = vld1q_s32(x[side] + n + 4);
        const int32x4_t t0 = vmlal_s16(vshlq_n_s32(x0, 10), vget_low_s16(b), gain);
        const int32x4_t t1 = vmlal_s16(vshlq_n_s32(x1, 10), vget_high_s16(b), gain);
        vst1q_s32(x[side] + n, vsubq_s32(vmovl_s16(vget_low_s16(b)), x0));
        vst1q_s32(x[side] + n + 4, vsubq_s32(vmovl_s16(vget_high_s16(b)), x1));
        return vcombine_s16(vqrshrn_n_s32(t0, 10), vqrshrn_n_s32(t1, 10));
      });
    }
  }

  // The mix, all modulo 2^32: (dry * dryLevel + 512 + own side * wet1 + other side * wet2) >> 10.
  alignas(16) int32_t mixed[2 * kPadded];
  vst1q_s32(mixed + 2 * padded - 8, vdupq_n_s32(0));
  vst1q_s32(mixed + 2 * padded - 4, vdupq_n_s32(0));
  fx::copy_bytes(mixed, dry, 2 * count * sizeof(int32_t));
  const int32x4_t round = vdupq_n_s32(512);
  for (uint32_t n = 0; n < count; n += 4) {
    int32x4x2_t d = vld2q_s32(mixed + 2 * n);
    const int32x4_t left = vld1q_s32(x[0] + n);
    const int32x4_t right = vld1q_s32(x[1] + n);
    int32x4_t l = vmlaq_n_s32(vmlaq_n_s32(round, d.val[0], s.dryLevel), left, wet1);
    int32x4_t r = vmlaq_n_s32(vmlaq_n_s32(round, d.val[1], s.dryLevel), right, wet1);
    if (wet2 != 0) {  // a width below full: the sides mix (nothing to add when they don't)
      l = vmlaq_n_s32(l, right, wet2);
      r = vmlaq_n_s32(r, left, wet2);
    }
    d.val[0] = vshrq_n_s32(l, 10);
    d.val[1] = vshrq_n_s32(r, 10);
    vst2q_s32(mixed + 2 * n, d);
  }
  fx::copy_bytes(dry, mixed, 2 * count * sizeof(int32_t));
}

#endif
