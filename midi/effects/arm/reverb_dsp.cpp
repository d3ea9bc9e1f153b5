// The reverb's block on 32-bit ARM cores with the DSP instructions (ARMv6 and later; NEON cores
// take it for short blocks, reverb_paths.h): the combs of a side run two at a time, in place on
// their lines, each low-pass as 16-bit multiply-adds and each saturation folded into its shift;
// the three allpasses of a side run together, frame by frame. It computes exactly what the
// portable block does, for states whose weights are 16-bit values (the tuned ones are).
#include "effects/reverb_paths.h"

#if MIDI_ARM_DSP
#include <arm_acle.h>

#include "effects/arm/quad_arm.h"

namespace {

// Whether the block's input and mix loops take two frames at a time (Thumb-2 LDRD and STRD).
constexpr bool kPairs = MIDI_ARM_PAIRS != 0;

// Any v: the rounded weighted shift of the reverb, (v + 512) >> 10 with v + 512 taken modulo 2^32.
inline int32_t q10(uint32_t v_plus_512) { return static_cast<int32_t>(v_plus_512) >> 10; }

// Two 16-bit values in one word, `low` in the low half.
inline int32_t pack16(int32_t low, int32_t high) {
  return static_cast<int32_t>(static_cast<uint16_t>(low) | (static_cast<uint32_t>(high) << 16));
}

// One side's fields of a comb or an allpass: the right ones for kRight, else the left.
template <bool kRight, typename Filter>
struct SideOf {
  Filter& f;
  int16_t*& line() const { return kRight ? f.lineRight : f.lineLeft; }
  int32_t length() const { return kRight ? f.lengthRight : f.lengthLeft; }
  int32_t& index() const { return kRight ? f.indexRight : f.indexLeft; }
  int16_t& filter() const { return kRight ? f.filterRight : f.filterLeft; }  // a comb's low-pass state
};

// The frames of a run from `index` on in which a line of `length` slots does not wrap, at most `run`.
inline uint32_t within(int32_t length, int32_t index, uint32_t run) {
  const auto to_end = static_cast<uint32_t>(length - index);
  return to_end < run ? to_end : run;
}

// The slot after `run` more from `index`, which a run stops at or before the line's end.
inline int32_t stepped(int32_t length, int32_t index, uint32_t run) {
  const int32_t next = index + static_cast<int32_t>(run);
  return next == length ? 0 : next;
}

// A loop over the frames from x to e (at least one), a frame's instructions `frame` (which step x
// by one value and need no label) twice a step, so that a step's test and branch serve two
// frames: an odd count enters at the second copy. `temp` is an operand free at the start.
// clang-format off
#define MIDI_TWO_A_STEP(temp, frame)    \
  "sub " temp ", %[e], %[x]\n\t"        \
  "tst " temp ", #4\n\t"                \
  "bne 2f\n\t"                          \
  "1:\n\t" frame "2:\n\t" frame         \
  "cmp %[x], %[e]\n\t"                  \
  "bne 1b"
// clang-format on

// One pass of a comb pair's loop over the frames from x to e: per frame ya and yb read at p and
// p + gap (bytes); f = ssat((old * f + new * y + 512) >> 10) for each; the side's comb sum
// (2 * kReverbMaxBlock values after the input) takes ya + yb through `add_sum` (empty for the
// first pair, which stores it); each slot gets ssat((input + f * feedback) >> 10), the input
// carrying its rounding term. One statement, so that the post-indexed load and store step the
// addresses and nothing is spilled; two frames a step (MIDI_TWO_A_STEP).
#define MIDI_COMB_PAIR(add_sum)                                                                             \
  __asm__ volatile(MIDI_TWO_A_STEP("%[ya]",                                                                 \
                                   "ldrsh %[ya], [%[p]]\n\t"                                                \
                                   "ldrsh %[yb], [%[p], %[gap]]\n\t"                                        \
                                   "smlabb %[fa], %[fa], %[wa], %[h]\n\t"                                   \
                                   "smlatb %[fa], %[wa], %[ya], %[fa]\n\t"                                  \
                                   "ssat %[fa], #16, %[fa], asr #10\n\t"                                    \
                                   "smlabb %[fb], %[fb], %[wb], %[h]\n\t"                                   \
                                   "smlatb %[fb], %[wb], %[yb], %[fb]\n\t"                                  \
                                   "ssat %[fb], #16, %[fb], asr #10\n\t"                                    \
                                   "add %[ya], %[ya], %[yb]\n\t" add_sum "str %[ya], [%[x], #%c[sum]]\n\t"  \
                                   "ldr %[ya], [%[x]], #4\n\t"                                              \
                                   "smlatb %[yb], %[k], %[fb], %[ya]\n\t"                                   \
                                   "smlabb %[ya], %[fa], %[k], %[ya]\n\t"                                   \
                                   "ssat %[yb], #16, %[yb], asr #10\n\t"                                    \
                                   "ssat %[ya], #16, %[ya], asr #10\n\t"                                    \
                                   "strh %[yb], [%[p], %[gap]]\n\t"                                         \
                                   "strh %[ya], [%[p]], #2\n\t")                                            \
                   : [ya] "=&r"(ya), [yb] "=&r"(yb), [fa] "+r"(fa), [fb] "+r"(fb), [p] "+r"(p), [x] "+r"(x) \
                   : [gap] "r"(gap), [wa] "r"(wa), [wb] "r"(wb), [k] "r"(feedbacks), [h] "r"(round),        \
                     [e] "r"(end), [sum] "n"(2 * kReverbMaxBlock * sizeof(int32_t))                         \
                   : "cc", "memory")

// Combs c[0] and c[1] of one side (the right for kRight) over `count` frames, together: each frame
// reads both combs' slots (their outputs, added into the side's comb sum, or stored there for the
// first pair of a side), filters each into its low-pass state and writes the shared input plus its
// filtered feedback back, saturated. The frames go in runs in which neither line wraps.
// Each run takes the combs' places and states from their records and leaves them there, so that
// little but the loop's own registers lives across it.
template <bool kFirst, bool kRight>
[[gnu::noinline]] void comb_pair(MidiReverbComb* c, int32_t* in, uint32_t count) {
  const SideOf<kRight, MidiReverbComb> a{c[0]}, b{c[1]};
  int32_t* x = in;
  int32_t* const block_end = in + count;
  while (x != block_end) {
    const int32_t ia = a.index(), ib = b.index();
    const auto run = within(b.length(), ib, within(a.length(), ia, static_cast<uint32_t>(block_end - x)));
    if (run != 0) {  // an index at its line's end (no initialiser leaves one) only wraps
      int16_t* p = a.line() + ia;
      // The second comb's slot at a fixed distance in bytes from the first's: one address for both.
      const uintptr_t gap = reinterpret_cast<uintptr_t>(b.line() + ib) - reinterpret_cast<uintptr_t>(p);
      int32_t* const end = x + run;
      int32_t fa = a.filter(), fb = b.filter();
      // Low-pass weights: old in the low half, new in the high; the feedbacks: the first comb's low.
      const int32_t wa = pack16(c[0].lowpassOld, c[0].lowpassNew);
      const int32_t wb = pack16(c[1].lowpassOld, c[1].lowpassNew);
      const int32_t feedbacks = pack16(c[0].feedback, c[1].feedback);
      const int32_t round = 512;
      int32_t ya, yb;
      if constexpr (kFirst) {
        MIDI_COMB_PAIR("");
      } else {
        MIDI_COMB_PAIR("ldr %[yb], [%[x], #%c[sum]]\n\tadd %[ya], %[ya], %[yb]\n\t");
      }
      a.filter() = static_cast<int16_t>(fa);
      b.filter() = static_cast<int16_t>(fb);
    }
    a.index() = stepped(a.length(), ia, run);
    b.index() = stepped(b.length(), ib, run);
  }
}
#undef MIDI_COMB_PAIR

// The three allpasses of one side (the right for kRight) over `count` frames, together: x enters
// as the comb sum and leaves as the output of the last allpass. Each stage writes
// (gain * b + 1024 * x + 512) >> 10, saturated, computed as x + ((gain * b + 512) >> 10): the same
// value, since 1024 * x is a whole multiple of the divisor and nothing wraps (x starts below
// 6 * 2^15 in size and grows by at most 2^15 a stage; gain * b is a product of 16-bit values).
// The frames go in runs in which no line wraps.
// Each run takes the lines' places from their records and leaves them there.
template <bool kRight>
[[gnu::noinline]] void allpass_side(MidiReverbAllpass* a, int32_t* x, uint32_t count) {
  const SideOf<kRight, MidiReverbAllpass> s0{a[0]}, s1{a[1]}, s2{a[2]};
  int32_t* const block_end = x + count;
  while (x != block_end) {
    const int32_t i0 = s0.index(), i1 = s1.index(), i2 = s2.index();
    const auto run =
        within(s2.length(), i2,
               within(s1.length(), i1, within(s0.length(), i0, static_cast<uint32_t>(block_end - x))));
    int16_t* p0 = s0.line() + i0;
    int16_t* p1 = s1.line() + i1;
    int16_t* p2 = s2.line() + i2;
    const int32_t g0 = a[0].gain, g1 = a[1].gain, g2 = a[2].gain;
    const int32_t round = 512;
    int32_t* const end = x + run;
    if (run != 0) {  // an index at its line's end (no initialiser leaves one) only wraps
      // Per frame and stage: the slot b read, x + ((gain * b + 512) >> 10) saturated into it, x
      // becoming b - x. One statement, so that the post-indexed loads and stores step the four
      // addresses and no frame counter lives beside them; two frames a step.
      int32_t v, b, t;
      __asm__ volatile(
          MIDI_TWO_A_STEP("%[v]",
                          "ldr %[v], [%[x]]\n\t"
                          "ldrsh %[b], [%[p0]]\n\t"
                          "smlabb %[t], %[b], %[g0], %[h]\n\t"
                          "add %[t], %[v], %[t], asr #10\n\t"
                          "ssat %[t], #16, %[t]\n\t"
                          "strh %[t], [%[p0]], #2\n\t"
                          "sub %[v], %[b], %[v]\n\t"
                          "ldrsh %[b], [%[p1]]\n\t"
                          "smlabb %[t], %[b], %[g1], %[h]\n\t"
                          "add %[t], %[v], %[t], asr #10\n\t"
                          "ssat %[t], #16, %[t]\n\t"
                          "strh %[t], [%[p1]], #2\n\t"
                          "sub %[v], %[b], %[v]\n\t"
                          "ldrsh %[b], [%[p2]]\n\t"
                          "smlabb %[t], %[b], %[g2], %[h]\n\t"
                          "add %[t], %[v], %[t], asr #10\n\t"
                          "ssat %[t], #16, %[t]\n\t"
                          "strh %[t], [%[p2]], #2\n\t"
                          "sub %[v], %[b], %[v]\n\t"
                          "str %[v], [%[x]], #4\n\t")
          : [v] "=&r"(v), [b] "=&r"(b), [t] "=&r"(t), [p0] "+r"(p0), [p1] "+r"(p1), [p2] "+r"(p2), [x] "+r"(x)
          : [g0] "r"(g0), [g1] "r"(g1), [g2] "r"(g2), [h] "r"(round), [e] "r"(end)
          : "cc", "memory");
    }
    s0.index() = stepped(s0.length(), i0, run);
    s1.index() = stepped(s1.length(), i1, run);
    s2.index() = stepped(s2.length(), i2, run);
  }
}

#undef MIDI_TWO_A_STEP

}  // namespace

void reverb_block_dsp(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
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
  // Frames from `paired` on go two at a time where they can: the first of an odd count alone.
  const uint32_t paired = kPairs && count >= 2 ? count & 1u : count;
  for (uint32_t n = 0; n < paired; ++n) {
    in[0][n] = static_cast<int32_t>(static_cast<uint32_t>(send[2 * n]) * gain + round);
    in[1][n] = static_cast<int32_t>(static_cast<uint32_t>(send[2 * n + 1]) * gain + round);
  }
#if MIDI_ARM_PAIRS
  if (paired != count) {
    // Two frames' sends in one LDM (effects/arm/quad_arm.h), each side's two inputs in one STRD.
    const int32_t* from = send + 2 * paired;
    int32_t* to = in[0] + paired;
    int32_t* const end = in[0] + count;
    MIDI_QUAD(a, b, c, d);
    __asm__ volatile(
        "1:\n\t"
        "ldmia %[s]!, {%[a], %[b], %[c], %[d]}\n\t" MIDI_QUAD_MLA
        "strd %[b], %[d], [%[t], #%c[gap]]\n\t"
        "strd %[a], %[c], [%[t]], #8\n\t"
        "cmp %[t], %[e]\n\t"
        "bne 1b"
        : [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d), [s] "+r"(from), [t] "+r"(to)
        : [g] "r"(gain), [h] "r"(round), [e] "r"(end), [gap] "n"(kReverbMaxBlock * sizeof(int32_t))
        : "cc", "memory");
  }
#endif
  comb_pair<true, false>(s.comb, in[0], count);
  comb_pair<false, false>(s.comb + 2, in[0], count);
  comb_pair<false, false>(s.comb + 4, in[0], count);
  comb_pair<true, true>(s.comb, in[1], count);
  comb_pair<false, true>(s.comb + 2, in[1], count);
  comb_pair<false, true>(s.comb + 4, in[1], count);
  allpass_side<false>(s.allpass, out[0], count);
  allpass_side<true>(s.allpass, out[1], count);

  const auto dry_level = static_cast<uint32_t>(s.dryLevel);
  const auto w1 = static_cast<uint32_t>(wet1);
  const auto w2 = static_cast<uint32_t>(wet2);
#if MIDI_ARM_PAIRS
  if (w2 == 0 && paired != count) {
    // Full width: two frames' dry values in one LDM and one STM, each side's two outputs in one
    // LDRD (the sides' outputs a fixed distance apart), in one statement: 18 instructions for two
    // frames where the loop below takes 17 for one. Each sum is dry * level + rounding +
    // output * wet1, wrapping at 32 bits as below.
    int32_t* to = dry + 2 * paired;
    const int32_t* o = out[0] + paired;
    int32_t* const end = dry + 2 * count;
    MIDI_QUAD(a, b, c, d);
    int32_t l, r;
    __asm__ volatile(
        "1:\n\t"
        "ldm %[t], {%[a], %[b], %[c], %[d]}\n\t" MIDI_QUAD_MLA
        "ldrd %[l], %[r], [%[o], #%c[gap]]\n\t"
        "mla %[b], %[l], %[w], %[b]\n\t"
        "mla %[d], %[r], %[w], %[d]\n\t"
        "ldrd %[l], %[r], [%[o]], #8\n\t"
        "mla %[a], %[l], %[w], %[a]\n\t"
        "mla %[c], %[r], %[w], %[c]\n\t" MIDI_QUAD_ASR10
        "stmia %[t]!, {%[a], %[b], %[c], %[d]}\n\t"
        "cmp %[t], %[e]\n\t"
        "bne 1b"
        : [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d), [l] "=&r"(l), [r] "=&r"(r), [t] "+r"(to),
          [o] "+r"(o)
        : [g] "r"(dry_level), [h] "r"(round), [w] "r"(w1), [e] "r"(end),
          [gap] "n"(kReverbMaxBlock * sizeof(int32_t))
        : "cc", "memory");
    count = paired;  // the frames left for the loop below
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
