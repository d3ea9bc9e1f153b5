// The reverb's block on 32-bit ARM cores with the DSP instructions but without NEON (ARMv6 and
// later; NEON cores take reverb_neon.cpp): the combs of a side run two at a time, in place on
// their lines, each low-pass as 16-bit multiply-adds and each saturation folded into its shift;
// the three allpasses of a side run together, frame by frame. It computes exactly what the
// portable block does, for states whose weights are 16-bit values (the tuned ones are).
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

// One side of one comb: its line, where it stands, its low-pass state and its weights.
struct CombSide {
  int16_t* line;
  int32_t length;
  int32_t& index;
  int16_t& filter;
  int32_t weights;  // low-pass weights: old in the low half, new in the high
};

// Two combs of one side over `count` frames, together: each frame reads both combs' slots (their
// outputs, added into `sum`, or stored there for the first pair of a side), filters each into its
// low-pass state and writes the shared input plus its filtered feedback back, saturated. The
// frames go in runs in which neither line wraps. `feedbacks`: the first comb's in the low half,
// the second's in the high. Kept out of line: inside the block its loop runs short of registers.
template <bool kFirst>
[[gnu::noinline]] void comb_pair(CombSide a, CombSide b, int32_t feedbacks, int32_t* in, uint32_t count) {
  int32_t fa = a.filter, fb = b.filter;
  int32_t ia = a.index, ib = b.index;
  for (uint32_t done = 0; done < count;) {
    uint32_t run = count - done;
    const auto a_end = static_cast<uint32_t>(a.length - ia);
    const auto b_end = static_cast<uint32_t>(b.length - ib);
    if (a_end < run) run = a_end;
    if (b_end < run) run = b_end;
    int16_t* pa = a.line + ia;
    // The second comb's slot at a fixed distance in bytes from the first's, so that one address
    // steps for both (an opaque distance: the compiler would keep a second pointer, and with it
    // the loop runs short of registers).
    uintptr_t gap = reinterpret_cast<uintptr_t>(b.line + ib) - reinterpret_cast<uintptr_t>(pa);
    // Stepped by pointer up to the run's end: no frame counter beside the addresses.
    for (int32_t *x = in + done, *const end = x + run; x != end; ++x, ++pa) {
      __asm__("" : "+r"(gap));
      int16_t* const pb = reinterpret_cast<int16_t*>(reinterpret_cast<uintptr_t>(pa) + gap);
      const int32_t ya = *pa;
      const int32_t yb = *pb;
      const int32_t v = *x;
      // old * f + new * y + 512, saturated after the shift
      fa = __ssat(__smlabt(ya, a.weights, __smlabb(fa, a.weights, 512)) >> 10, 16);
      fb = __ssat(__smlabt(yb, b.weights, __smlabb(fb, b.weights, 512)) >> 10, 16);
      // in (with its rounding term) + f * feedback, saturated after the shift
      *pb = static_cast<int16_t>(__ssat(__smlabt(fb, feedbacks, v) >> 10, 16));
      *pa = static_cast<int16_t>(__ssat(__smlabb(fa, feedbacks, v) >> 10, 16));
      int32_t& sum = x[2 * kReverbMaxBlock];  // the same side's comb sum
      sum = kFirst ? ya + yb : sum + ya + yb;
    }
    done += run;
    ia += static_cast<int32_t>(run);
    ib += static_cast<int32_t>(run);
    if (ia == a.length) ia = 0;
    if (ib == b.length) ib = 0;
  }
  a.filter = static_cast<int16_t>(fa);
  b.filter = static_cast<int16_t>(fb);
  a.index = ia;
  b.index = ib;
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
    int16_t* p0 = lines[0] + indices[0];
    int16_t* p1 = lines[1] + indices[1];
    int16_t* p2 = lines[2] + indices[2];
    // Stepped by pointer up to the run's end: no frame counter beside the four addresses.
    for (int32_t *xs = x + done, *const end = xs + run; xs != end; ++xs, ++p0, ++p1, ++p2) {
      int32_t v = *xs;
      const int32_t b0 = *p0;
      *p0 = static_cast<int16_t>(__ssat(v + (__smlabb(b0, gains[0], 512) >> 10), 16));
      v = b0 - v;
      const int32_t b1 = *p1;
      *p1 = static_cast<int16_t>(__ssat(v + (__smlabb(b1, gains[1], 512) >> 10), 16));
      v = b1 - v;
      const int32_t b2 = *p2;
      *p2 = static_cast<int16_t>(__ssat(v + (__smlabb(b2, gains[2], 512) >> 10), 16));
      *xs = b2 - v;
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
  // Per side: send * inputGain + 512, and the comb sum (then the allpasses' output) a fixed
  // distance after it in the same array, where one address reaches both.
  int32_t blocks[4 * kReverbMaxBlock];
  int32_t* const in[2] = {blocks, blocks + kReverbMaxBlock};
  int32_t* const out[2] = {blocks + 2 * kReverbMaxBlock, blocks + 3 * kReverbMaxBlock};
  const auto gain = static_cast<uint32_t>(s.inputGain);
  // The rounding term in a register the compiler cannot see into, so that each product and its
  // rounding are one MLA (it adds a constant with an instruction of its own).
  uint32_t round = 512;
  __asm__("" : "+r"(round));
  for (uint32_t n = 0; n < count; ++n) {
    in[0][n] = static_cast<int32_t>(static_cast<uint32_t>(send[2 * n]) * gain + round);
    in[1][n] = static_cast<int32_t>(static_cast<uint32_t>(send[2 * n + 1]) * gain + round);
  }
  const auto side_of = [](MidiReverbComb& comb, bool right) {
    const int32_t weights = pack16(comb.lowpassOld, comb.lowpassNew);
    return right ? CombSide{comb.lineRight, comb.lengthRight, comb.indexRight, comb.filterRight, weights}
                 : CombSide{comb.lineLeft, comb.lengthLeft, comb.indexLeft, comb.filterLeft, weights};
  };
  for (int c = 0; c < 6; c += 2) {
    MidiReverbComb& first = s.comb[c];
    MidiReverbComb& second = s.comb[c + 1];
    const int32_t feedbacks = pack16(first.feedback, second.feedback);
    for (int side = 0; side < 2; ++side) {
      const CombSide a = side_of(first, side == 1);
      const CombSide b = side_of(second, side == 1);
      if (c == 0) {
        comb_pair<true>(a, b, feedbacks, in[side], count);
      } else {
        comb_pair<false>(a, b, feedbacks, in[side], count);
      }
    }
  }
  MidiReverbAllpass* const allpasses[3] = {&s.allpass[0], &s.allpass[1], &s.allpass[2]};
  allpass_side(allpasses, false, out[0], count);
  allpass_side(allpasses, true, out[1], count);

  const auto dry_level = static_cast<uint32_t>(s.dryLevel);
  const auto w1 = static_cast<uint32_t>(wet1);
  const auto w2 = static_cast<uint32_t>(wet2);
#if MIDI_ARM_PAIRS
  if (w2 == 0 && count != 0) {
    // Full width: each frame's dry pair as one LDRD and one post-indexed STRD, the sides' outputs
    // a fixed distance apart, in one statement (12 instructions a frame where the loop below takes
    // 17). Each sum is dry * level + rounding + output * wet1, wrapping at 32 bits as below.
    int32_t* d = dry;
    const int32_t* o = out[0];
    int32_t* const end = dry + 2 * count;
    int32_t a, b, l, r;
    __asm__ volatile(
        "1:\n\t"
        "ldr %[r], [%[o], #%c[gap]]\n\t"
        "ldr %[l], [%[o]], #4\n\t"
        "ldrd %[a], %[b], [%[d]]\n\t"
        "mla %[a], %[a], %[dl], %[h]\n\t"
        "mla %[b], %[b], %[dl], %[h]\n\t"
        "mla %[a], %[l], %[w], %[a]\n\t"
        "mla %[b], %[r], %[w], %[b]\n\t"
        "asr %[a], %[a], #10\n\t"
        "asr %[b], %[b], #10\n\t"
        "strd %[a], %[b], [%[d]], #8\n\t"
        "cmp %[d], %[e]\n\t"
        "bne 1b"
        : [a] "=&r"(a), [b] "=&r"(b), [l] "=&r"(l), [r] "=&r"(r), [d] "+r"(d), [o] "+r"(o)
        : [dl] "r"(dry_level), [h] "r"(round), [w] "r"(w1), [e] "r"(end),
          [gap] "n"(kReverbMaxBlock * sizeof(int32_t))
        : "cc", "memory");
    return;
  }
#endif
  for (uint32_t n = 0; n < count; ++n) {
    const auto left = static_cast<uint32_t>(out[0][n]);
    const auto right = static_cast<uint32_t>(out[1][n]);
    uint32_t l = static_cast<uint32_t>(dry[2 * n]) * dry_level + round + left * w1;
    uint32_t r = static_cast<uint32_t>(dry[2 * n + 1]) * dry_level + round + right * w1;
    if (w2 != 0) {  // a width below full: the sides mix (nothing to add when they don't)
      l += right * w2;
      r += left * w2;
    }
    dry[2 * n] = q10(l);
    dry[2 * n + 1] = q10(r);
  }
}

#endif
