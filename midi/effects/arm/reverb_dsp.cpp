// The reverb's block on 32-bit ARM cores with the DSP instructions but without NEON (ARMv6 and
// later; NEON cores take reverb_neon.cpp): each comb side runs in place on its line with the
// low-pass as one dual 16-bit multiply-add and each saturation folded into its shift; the three
// allpasses of a side run together, frame by frame. It computes exactly what the portable block
// does, for states whose weights are 16-bit values (the tuned ones are).
#include "effects/reverb_paths.h"

#if MIDI_ARM_DSP && !MIDI_NEON
#include <arm_acle.h>

namespace {

// Any v: the rounded weighted shift of the reverb, (v + 512) >> 10 with v + 512 taken modulo 2^32.
inline int32_t q10(uint32_t v_plus_512) { return static_cast<int32_t>(v_plus_512) >> 10; }

// Two 16-bit values in one word, `low` in the low half.
inline int32_t pack16(int32_t low, int32_t high) {
  return static_cast<int32_t>(static_cast<uint16_t>(low) | (static_cast<uint32_t>(high) << 16));
}

// `count` frames of one comb side from slot `p` on, no wrap inside: reads each slot (the comb's
// output, added into `sum` or stored there for the first comb of a side), filters it into the
// low-pass state `f` and writes input plus filtered feedback back, saturated.
template <bool kFirst>
int32_t comb_run(int16_t* p, const int32_t* in, int32_t* sum, uint32_t count, int32_t f, int32_t weights,
                 int32_t feedback) {
  for (uint32_t n = 0; n < count; ++n) {
    const int32_t y = p[n];
    // old * f + new * y + 512 (weights: old in the low half, new in the high), saturated after the shift
    f = __ssat(__smlabt(y, weights, __smlabb(f, weights, 512)) >> 10, 16);
    // in (with its rounding term) + f * feedback, saturated after the shift
    p[n] = static_cast<int16_t>(__ssat(__smlabb(f, feedback, in[n]) >> 10, 16));
    sum[n] = kFirst ? y : sum[n] + y;
  }
  return f;
}

template <bool kFirst>
void comb_side(int16_t* line, int32_t length, int32_t& index, int16_t& filter, const int32_t* in, int32_t* sum,
               uint32_t count, int32_t weights, int32_t feedback) {
  const auto to_end = static_cast<uint32_t>(length - index);
  const uint32_t first = count < to_end ? count : to_end;
  int32_t f = comb_run<kFirst>(line + index, in, sum, first, filter, weights, feedback);
  f = comb_run<kFirst>(line, in + first, sum + first, count - first, f, weights, feedback);
  filter = static_cast<int16_t>(f);
  index = count < to_end ? index + static_cast<int32_t>(count) : static_cast<int32_t>(count - to_end);
}

// The three allpasses of one side over `count` frames, together: x enters as the comb sum and
// leaves as the output of the last allpass. Each stage writes (gain * b + 1024 * x + 512) >> 10,
// saturated, computed as x + ((gain * b + 512) >> 10): the same value, since 1024 * x is a whole
// multiple of the divisor and nothing wraps (x starts below 6 * 2^15 in size and grows by at most
// 2^15 a stage; gain * b is a product of 16-bit values).
void allpass_side(MidiReverbAllpass* const (&a)[3], bool right, int32_t* x, uint32_t count) {
  int16_t* lines[3];
  int32_t lengths[3], indices[3], gains[3];
  for (int k = 0; k < 3; ++k) {
    lines[k] = right ? a[k]->lineRight : a[k]->lineLeft;
    lengths[k] = right ? a[k]->lengthRight : a[k]->lengthLeft;
    indices[k] = right ? a[k]->indexRight : a[k]->indexLeft;
    gains[k] = a[k]->gain;
  }
  for (uint32_t done = 0; done < count;) {
    // A run in which no line wraps.
    uint32_t run = count - done;
    for (int k = 0; k < 3; ++k) {
      const auto to_end = static_cast<uint32_t>(lengths[k] - indices[k]);
      if (to_end < run) run = to_end;
    }
    int16_t* const p0 = lines[0] + indices[0];
    int16_t* const p1 = lines[1] + indices[1];
    int16_t* const p2 = lines[2] + indices[2];
    int32_t* const xs = x + done;
    for (uint32_t n = 0; n < run; ++n) {
      int32_t v = xs[n];
      const int32_t b0 = p0[n];
      p0[n] = static_cast<int16_t>(__ssat(v + (__smlabb(b0, gains[0], 512) >> 10), 16));
      v = b0 - v;
      const int32_t b1 = p1[n];
      p1[n] = static_cast<int16_t>(__ssat(v + (__smlabb(b1, gains[1], 512) >> 10), 16));
      v = b1 - v;
      const int32_t b2 = p2[n];
      p2[n] = static_cast<int16_t>(__ssat(v + (__smlabb(b2, gains[2], 512) >> 10), 16));
      xs[n] = b2 - v;
    }
    done += run;
    for (int k = 0; k < 3; ++k) {
      indices[k] += static_cast<int32_t>(run);
      if (indices[k] == lengths[k]) indices[k] = 0;
    }
  }
  for (int k = 0; k < 3; ++k) (right ? a[k]->indexRight : a[k]->indexLeft) = indices[k];
}

}  // namespace

void reverb_block_arm(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                      int32_t wet2) {
  int32_t in[2][kReverbMaxBlock];   // send * inputGain + 512 per side
  int32_t out[2][kReverbMaxBlock];  // per side: the comb sum, then the allpasses' output
  const auto gain = static_cast<uint32_t>(s.inputGain);
  for (uint32_t n = 0; n < count; ++n) {
    in[0][n] = static_cast<int32_t>(static_cast<uint32_t>(send[2 * n]) * gain + 512);
    in[1][n] = static_cast<int32_t>(static_cast<uint32_t>(send[2 * n + 1]) * gain + 512);
  }
  for (int c = 0; c < 6; ++c) {
    MidiReverbComb& comb = s.comb[c];
    const int32_t weights = pack16(comb.lowpassOld, comb.lowpassNew);
    if (c == 0) {
      comb_side<true>(comb.lineLeft, comb.lengthLeft, comb.indexLeft, comb.filterLeft, in[0], out[0], count, weights,
                      comb.feedback);
      comb_side<true>(comb.lineRight, comb.lengthRight, comb.indexRight, comb.filterRight, in[1], out[1], count,
                      weights, comb.feedback);
    } else {
      comb_side<false>(comb.lineLeft, comb.lengthLeft, comb.indexLeft, comb.filterLeft, in[0], out[0], count,
                       weights, comb.feedback);
      comb_side<false>(comb.lineRight, comb.lengthRight, comb.indexRight, comb.filterRight, in[1], out[1], count,
                       weights, comb.feedback);
    }
  }
  MidiReverbAllpass* const allpasses[3] = {&s.allpass[0], &s.allpass[1], &s.allpass[2]};
  allpass_side(allpasses, false, out[0], count);
  allpass_side(allpasses, true, out[1], count);

  const auto dry_level = static_cast<uint32_t>(s.dryLevel);
  const auto w1 = static_cast<uint32_t>(wet1);
  const auto w2 = static_cast<uint32_t>(wet2);
  for (uint32_t n = 0; n < count; ++n) {
    const auto left = static_cast<uint32_t>(out[0][n]);
    const auto right = static_cast<uint32_t>(out[1][n]);
    uint32_t l = static_cast<uint32_t>(dry[2 * n]) * dry_level + 512 + left * w1;
    uint32_t r = static_cast<uint32_t>(dry[2 * n + 1]) * dry_level + 512 + right * w1;
    if (w2 != 0) {  // a width below full: the sides mix (nothing to add when they don't)
      l += right * w2;
      r += left * w2;
    }
    dry[2 * n] = q10(l);
    dry[2 * n + 1] = q10(r);
  }
}

#endif
