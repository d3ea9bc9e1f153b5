// The reverb: per side six parallel combs with low-pass feedback into three allpasses in series,
// on 16-bit lines carved from the reverb memory region.
#include "effects/effects.h"
#include "fixed.h"

#include <algorithm>

using fx::add_wrap;
using fx::asr;
using fx::clamp16;
using fx::mul_wrap;
using fx::sub_wrap;

extern "C" {
constexpr uint32_t CombOrderL[6] = {580, 631, 672, 738, 792, 843};
constexpr uint32_t CombOrderR[6] = {591, 643, 683, 749, 803, 855};
constexpr uint32_t AllpassOrderL[3] = {302, 225, 147};
constexpr uint32_t AllpassOrderR[3] = {313, 237, 159};
}

namespace {

constexpr uint32_t table_sum(const uint32_t* table, int count) {
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) sum += table[i];
  return sum;
}

// The 18 lines fill the region exactly, with nothing left over.
static_assert(2 * (table_sum(CombOrderL, 6) + table_sum(CombOrderR, 6) + table_sum(AllpassOrderL, 3) +
                   table_sum(AllpassOrderR, 3)) ==
              kReverbMemoryBytes22050);

constexpr int32_t kDryLevel = 704;
constexpr int32_t kWetLevel = 768;
constexpr int32_t kWidth = 1024;
constexpr int32_t kInputGain = 96;
constexpr int32_t kCombFeedback = 896;
constexpr int32_t kLowpassOld = 205;
constexpr int32_t kLowpassNew = 819;
constexpr int32_t kAllpassGain = 512;

// Weighted sum of two values in 1/1024 with the rounding term: (a * ga + b * gb + 512) >> 10. Exact
// while the sum of products stays within 32 bits, which holds for 16-bit values and gains up to 1024;
// beyond that it wraps.
constexpr int32_t mix_q10(int32_t a, int32_t ga, int32_t b, int32_t gb) {
  return asr(add_wrap(add_wrap(mul_wrap(a, ga), mul_wrap(b, gb)), 512), 10);
}

// Frames processed per pass over the filters: one batch at the highest rate.
constexpr uint32_t kBlock = 44;
// Combs times sides: the independent feedback chains of the low-passes.
constexpr int kChains = 12;

// A line seen as `count` slots from `index` on: the part up to its end, then the part from its start.
struct Segments {
  uint32_t first;   // slots index .. index + first - 1
  uint32_t second;  // slots 0 .. second - 1
};
inline Segments segments_of(int32_t index, int32_t length, uint32_t count) {
  const auto to_end = static_cast<uint32_t>(length - index);
  return count <= to_end ? Segments{count, 0} : Segments{to_end, count - to_end};
}
inline int32_t advanced(int32_t index, int32_t length, uint32_t count) {
  const int32_t next = index + static_cast<int32_t>(count);
  return next >= length ? next - length : next;
}

// One side of one comb, seen as a chain: its line, its place in it and its filter.
struct CombSide {
  int16_t* line;
  int32_t length;
  int32_t* index;
  int16_t* filter;
};

// The low-pass of the comb feedback over `count` frames for four chains: each frame
// filter = (old * filter + new * y + 512) >> 10, saturated. With weights old, new >= 0 and
// old + new <= 1024 (the tuned ones) the result never leaves 16 bits and the saturation is left out.
// The chains are independent, so running four side by side lets the processor overlap them.
template <bool kSaturate>
void lowpass_chains(const int16_t* const* y, int16_t (*out)[kBlock], int32_t* filter, const int32_t* w_old,
                    const int32_t* w_new, uint32_t count) {
  int32_t f0 = filter[0], f1 = filter[1], f2 = filter[2], f3 = filter[3];
  const int16_t *y0 = y[0], *y1 = y[1], *y2 = y[2], *y3 = y[3];
  auto next = [](int32_t f, int32_t old, int32_t fresh, int32_t v) {
    const int32_t r = mix_q10(old, f, fresh, v);
    return kSaturate ? static_cast<int32_t>(clamp16(r)) : r;
  };
  for (uint32_t n = 0; n < count; ++n) {
    f0 = next(f0, w_old[0], w_new[0], y0[n]);
    f1 = next(f1, w_old[1], w_new[1], y1[n]);
    f2 = next(f2, w_old[2], w_new[2], y2[n]);
    f3 = next(f3, w_old[3], w_new[3], y3[n]);
    out[0][n] = static_cast<int16_t>(f0);
    out[1][n] = static_cast<int16_t>(f1);
    out[2][n] = static_cast<int16_t>(f2);
    out[3][n] = static_cast<int16_t>(f3);
  }
  filter[0] = f0;
  filter[1] = f1;
  filter[2] = f2;
  filter[3] = f3;
}

// The `count` slots of a line from `index` on: in place where they do not wrap, else copied to y.
const int16_t* slots_of(const int16_t* line, int32_t index, Segments seg, int16_t* y) {
  if (seg.second == 0) return line + index;
  for (uint32_t n = 0; n < seg.first; ++n) y[n] = line[index + static_cast<int32_t>(n)];
  for (uint32_t n = 0; n < seg.second; ++n) y[seg.first + n] = line[n];
  return y;
}

// Writes input plus filtered feedback, saturated, into `count` slots. A feedback within 16 bits
// (the tuned one) multiplies as two 16-bit values, exactly, which vector units do cheaply.
void write_comb_slots(int16_t* slots, const int32_t* in, const int16_t* filtered, int32_t feedback, uint32_t count) {
  if (feedback == static_cast<int16_t>(feedback)) {
    const auto narrow = static_cast<int16_t>(feedback);
    for (uint32_t n = 0; n < count; ++n) slots[n] = clamp16(asr(add_wrap(in[n], filtered[n] * narrow), 10));
  } else {
    for (uint32_t n = 0; n < count; ++n) slots[n] = clamp16(asr(add_wrap(in[n], mul_wrap(filtered[n], feedback)), 10));
  }
}

// One allpass stage over `count` slots, rewriting x[n] with its output, which is not clamped.
void allpass_slots(int16_t* slots, int32_t gain, int32_t* x, uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) {
    const int32_t b = slots[n];
    slots[n] = clamp16(mix_q10(gain, b, x[n], 1024));
    x[n] = sub_wrap(b, x[n]);
  }
}

// One side of one allpass over `count` frames.
void allpass_side(int16_t* line, int32_t length, int32_t& index, int32_t gain, int32_t* x, uint32_t count) {
  const Segments seg = segments_of(index, length, count);
  allpass_slots(line + index, gain, x, seg.first);
  allpass_slots(line, gain, x + seg.first, seg.second);
  index = advanced(index, length, count);
}

// Up to kBlock frames, and no more than the shortest line holds, so that every value a line gives
// in the block was written before it. Within a frame the six combs are independent of each other
// and each allpass needs only the one before, so running each stage over the whole block in turn
// gives the values of running them all frame by frame.
void process_block(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                   int32_t wet2) {
  int32_t in_left[kBlock], in_right[kBlock];
  int32_t out_left[kBlock] = {}, out_right[kBlock] = {};
  for (uint32_t n = 0; n < count; ++n) {
    in_left[n] = add_wrap(mul_wrap(send[2 * n], s.inputGain), 512);
    in_right[n] = add_wrap(mul_wrap(send[2 * n + 1], s.inputGain), 512);
  }

  CombSide sides[kChains];
  int16_t copies[kChains][kBlock], filtered[kChains][kBlock];
  const int16_t* y[kChains];
  int32_t filter[kChains], w_old[kChains], w_new[kChains];
  bool saturate = false;
  for (int c = 0; c < 6; ++c) {
    MidiReverbComb& comb = s.comb[c];
    sides[2 * c] = {comb.lineLeft, comb.lengthLeft, &comb.indexLeft, &comb.filterLeft};
    sides[2 * c + 1] = {comb.lineRight, comb.lengthRight, &comb.indexRight, &comb.filterRight};
    for (int k = 2 * c; k < 2 * c + 2; ++k) {
      w_old[k] = comb.lowpassOld;
      w_new[k] = comb.lowpassNew;
    }
    saturate |= comb.lowpassOld < 0 || comb.lowpassNew < 0 || comb.lowpassOld > 1024 - comb.lowpassNew;
  }
  // Every comb's output is the value it reads; the sums take them before the lines are rewritten.
  for (int k = 0; k < kChains; ++k) {
    const CombSide& side = sides[k];
    y[k] = slots_of(side.line, *side.index, segments_of(*side.index, side.length, count), copies[k]);
    filter[k] = *side.filter;
    int32_t* sum = k % 2 == 0 ? out_left : out_right;
    for (uint32_t n = 0; n < count; ++n) sum[n] += y[k][n];  // six 16-bit values: cannot leave 32 bits
  }
  for (int k = 0; k < kChains; k += 4) {
    if (saturate) {
      lowpass_chains<true>(y + k, filtered + k, filter + k, w_old + k, w_new + k, count);
    } else {
      lowpass_chains<false>(y + k, filtered + k, filter + k, w_old + k, w_new + k, count);
    }
  }
  for (int k = 0; k < kChains; ++k) {
    const CombSide& side = sides[k];
    const int32_t* in = k % 2 == 0 ? in_left : in_right;
    const int32_t feedback = s.comb[k / 2].feedback;
    const Segments seg = segments_of(*side.index, side.length, count);
    write_comb_slots(side.line + *side.index, in, filtered[k], feedback, seg.first);
    write_comb_slots(side.line, in + seg.first, filtered[k] + seg.first, feedback, seg.second);
    *side.index = advanced(*side.index, side.length, count);
    *side.filter = static_cast<int16_t>(filter[k]);
  }

  for (MidiReverbAllpass& a : s.allpass) {
    allpass_side(a.lineLeft, a.lengthLeft, a.indexLeft, a.gain, out_left, count);
    allpass_side(a.lineRight, a.lengthRight, a.indexRight, a.gain, out_right, count);
  }
  for (uint32_t n = 0; n < count; ++n) {
    const int32_t dry_left = dry[2 * n];
    const int32_t dry_right = dry[2 * n + 1];
    dry[2 * n] = asr(add_wrap(add_wrap(mul_wrap(dry_left, s.dryLevel), 512),
                              add_wrap(mul_wrap(out_left[n], wet1), mul_wrap(out_right[n], wet2))),
                     10);
    dry[2 * n + 1] = asr(add_wrap(add_wrap(mul_wrap(dry_right, s.dryLevel), 512),
                                  add_wrap(mul_wrap(out_right[n], wet1), mul_wrap(out_left[n], wet2))),
                         10);
  }
}

// The longest block every line of the state allows (the tuned lines are far longer than kBlock).
uint32_t block_for(const MidiReverbState& s) {
  int32_t shortest = static_cast<int32_t>(kBlock);
  for (const MidiReverbComb& c : s.comb) shortest = std::min({shortest, c.lengthLeft, c.lengthRight});
  for (const MidiReverbAllpass& a : s.allpass) shortest = std::min({shortest, a.lengthLeft, a.lengthRight});
  return static_cast<uint32_t>(std::max(shortest, 1));
}

}  // namespace

extern "C" {

MIDI_API void _midiInitReverb(MidiReverbState* state, void* memory, uint32_t sampleRate) {
  const auto k = static_cast<int32_t>(sampleRate / 22050);
  auto* const first = static_cast<int16_t*>(memory);
  int16_t* next = first;
  // Each line starts where the one before ends: comb left and right, then allpass left and right.
  auto carve = [&next](int32_t length) {
    int16_t* line = next;
    next += length;
    return line;
  };

  state->dryLevel = kDryLevel;
  state->wetLevel = kWetLevel;
  state->width = kWidth;
  state->inputGain = kInputGain;
  for (int c = 0; c < 6; ++c) {
    MidiReverbComb& comb = state->comb[c];
    comb.lengthLeft = static_cast<int32_t>(CombOrderL[c]) * k;
    comb.lengthRight = static_cast<int32_t>(CombOrderR[c]) * k;
    comb.lineLeft = carve(comb.lengthLeft);
    comb.lineRight = carve(comb.lengthRight);
    comb.filterLeft = 0;
    comb.filterRight = 0;
    comb.indexLeft = 0;
    comb.indexRight = 0;
    comb.feedback = kCombFeedback;
    comb.lowpassOld = kLowpassOld;
    comb.lowpassNew = kLowpassNew;
  }
  for (int a = 0; a < 3; ++a) {
    MidiReverbAllpass& allpass = state->allpass[a];
    allpass.lengthLeft = static_cast<int32_t>(AllpassOrderL[a]) * k;
    allpass.lengthRight = static_cast<int32_t>(AllpassOrderR[a]) * k;
    allpass.lineLeft = carve(allpass.lengthLeft);
    allpass.lineRight = carve(allpass.lengthRight);
    allpass.indexLeft = 0;
    allpass.indexRight = 0;
    allpass.gain = kAllpassGain;
  }
  const int32_t samples = k * static_cast<int32_t>(kReverbMemoryBytes22050 / 2);
  for (int32_t i = 0; i < samples; ++i) first[i] = 0;
}

MIDI_API void _midiProcessReverb(int32_t* dry, const int32_t* send, MidiReverbState* state, uint32_t frames) {
  const int32_t wet1 = asr(mul_wrap(state->wetLevel, add_wrap(1024, state->width)), 11);
  const int32_t wet2 = asr(mul_wrap(state->wetLevel, sub_wrap(1024, state->width)), 11);

  const uint32_t block = block_for(*state);
  for (uint32_t done = 0; done < frames; done += block) {
    const uint32_t count = frames - done < block ? frames - done : block;
    process_block(dry + 2 * done, send + 2 * done, *state, count, wet1, wet2);
  }
}

}  // extern "C"
