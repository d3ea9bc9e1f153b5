// The reverb: per side six parallel combs with low-pass feedback into three allpasses in series,
// on 16-bit lines carved from the reverb memory region.
#include "effects/effects.h"
#include "effects/reverb_paths.h"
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

// Frames processed per pass over the filters: one batch at the highest rate.
constexpr uint32_t kBlock = kReverbMaxBlock;
// The stages run over whole groups of kLanes frames on local copies of what they read and write,
// so that each is a loop of one fixed shape with nothing to alias; only the first `count` results
// are stored back. The lanes beyond `count` hold zeros or the next values of a line, and what
// follows from them: no result depends on them and they are never stored. Chain 2c is comb c's
// left side, chain 2c + 1 its right.

// Zeroes the last group of kLanes values below `padded` (a multiple of kLanes), before the values
// of a block's frames are filled in: the lanes past its frames then hold zeros. One fixed-size
// store instead of a loop of unknown length, which would become a library call.
template <typename T>
inline void clear_last_group(T* values, uint32_t padded) {
  __builtin_memset(values + padded - kLanes, 0, kLanes * sizeof(T));
}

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

// Copies `count` slots of a line from `index` on, wrapping at its end, into `to`.
void load_slots(const int16_t* line, int32_t length, int32_t index, int16_t* to, uint32_t count) {
  const Segments seg = segments_of(index, length, count);
  fx::copy_bytes(to, line + index, seg.first * sizeof(int16_t));
  fx::copy_bytes(to + seg.first, line, seg.second * sizeof(int16_t));
}

// The slots of a block from `index` on into `to`, padded to whole groups of lanes. Where the
// groups lie inside the line they are copied whole, one 16-byte store each (why: docs/performance.md,
// "Notes on the code"); the pad lanes then hold the line's next values. Otherwise the wrapped
// segments, with zeros in the pad.
inline void load_block(const int16_t* line, int32_t length, int32_t index, int16_t* to, uint32_t count, uint32_t padded) {
  if (static_cast<uint32_t>(length - index) >= padded) {
    for (uint32_t group = 0; group < padded; group += kLanes) {
      __builtin_memcpy(to + group, line + index + group, kLanes * sizeof(int16_t));
    }
    return;
  }
  clear_last_group(to, padded);
  load_slots(line, length, index, to, count);
}

// Stores `count` values into a line from `index` on, wrapping at its end.
void store_slots(int16_t* line, int32_t length, int32_t index, const int16_t* from, uint32_t count) {
  const Segments seg = segments_of(index, length, count);
  fx::copy_bytes(line + index, from, seg.first * sizeof(int16_t));
  fx::copy_bytes(line, from + seg.first, seg.second * sizeof(int16_t));
}

// body(n) for every n below `padded`, a multiple of kLanes, one group of kLanes at a time.
template <typename Body>
inline void for_lanes(uint32_t padded, Body body) {
  for (uint32_t group = 0; group < padded; group += kLanes) {
    for (uint32_t j = 0; j < kLanes; ++j) body(group + j);
  }
}

// The part of a low-pass step that does not depend on the filter state: weight * y + 512, for
// every lane. Only the frame-by-frame low-pass needs it (targets without SSE2, or weights beyond
// 16 bits), so it stays a plain loop.
void weighted_inputs(const int16_t* y, int32_t weight, int32_t* to, uint32_t padded) {
  for_lanes(padded, [&](uint32_t n) { to[n] = add_wrap(mul_wrap(y[n], weight), 512); });
}

// Chains run side by side in the low-pass: independent, so the processor overlaps them.
constexpr int kChainsAtOnce = 6;

// The low-pass of the comb feedback over `count` frames for kChainsAtOnce chains: each frame
// filter = (old * filter + new * y + 512) >> 10, saturated, with new * y + 512 given. With weights
// old, new >= 0 and old + new <= 1024 (the tuned ones) the result never leaves 16 bits and the
// saturation is left out. One multiplication per chain and frame is all that is left in the chain.
template <bool kSaturate>
void lowpass_chains(const int32_t (*inputs)[kPadded], int16_t (*out)[kPadded], int32_t* filter, const int32_t* w_old,
                    uint32_t count) {
  int32_t f[kChainsAtOnce], old[kChainsAtOnce];
  for (int j = 0; j < kChainsAtOnce; ++j) {
    f[j] = filter[j];
    old[j] = w_old[j];
  }
  for (uint32_t n = 0; n < count; ++n) {
    for (int j = 0; j < kChainsAtOnce; ++j) {
      const int32_t r = asr(add_wrap(mul_wrap(old[j], f[j]), inputs[j][n]), 10);
      f[j] = kSaturate ? static_cast<int32_t>(clamp16(r)) : r;
      out[j][n] = static_cast<int16_t>(f[j]);
    }
  }
  for (int j = 0; j < kChainsAtOnce; ++j) filter[j] = f[j];
}

// What a comb writes back: input plus filtered feedback, saturated. A feedback within 16 bits (the
// tuned one) multiplies as two 16-bit values, exactly, which vector units do cheaply; with SSE2 the
// saturation is the signed pack.
template <bool kNarrow>
void comb_values_reference(const int32_t* in, const int16_t* filtered, int32_t feedback, int16_t* values,
                           uint32_t padded) {
  const auto narrow = static_cast<int16_t>(feedback);
  for_lanes(padded, [&](uint32_t n) {
    const int32_t product = kNarrow ? filtered[n] * narrow : mul_wrap(filtered[n], feedback);
    values[n] = fx::shift_clamp16(add_wrap(in[n], product), 10);
  });
}
template <bool kNarrow>
void comb_values(const int32_t* in, const int16_t* filtered, int32_t feedback, int16_t* values, uint32_t padded) {
#if MIDI_SSE2
  if constexpr (kNarrow) {
    reverb_comb_values_sse2(in, filtered, static_cast<int16_t>(feedback), values, padded);
#if MIDI_CHECK_VECTORS
    alignas(16) int16_t reference[kPadded];
    comb_values_reference<kNarrow>(in, filtered, feedback, reference, padded);
    check_same(values, reference, padded);
#endif
    return;
  }
#endif
  comb_values_reference<kNarrow>(in, filtered, feedback, values, padded);
}

// One allpass on one side: each slot b read is rewritten as (gain * b + 1024 * x + 512) >> 10,
// saturated, and x becomes b - x, not clamped. A gain within 16 bits multiplies as 16-bit values;
// with SSE2 the saturation is the signed pack.
template <bool kNarrow>
void allpass_values_reference(int16_t* slots, int32_t gain, int32_t* x, uint32_t padded) {
  const auto narrow = static_cast<int16_t>(gain);
  for_lanes(padded, [&](uint32_t n) {
    const int32_t b = slots[n];
    const int32_t product = kNarrow ? slots[n] * narrow : mul_wrap(b, gain);
    slots[n] = fx::shift_clamp16(add_wrap(add_wrap(product, mul_wrap(x[n], 1024)), 512), 10);
    x[n] = sub_wrap(b, x[n]);
  });
}
template <bool kNarrow>
void allpass_values(int16_t* slots, int32_t gain, int32_t* x, uint32_t padded) {
#if MIDI_SSE2
  if constexpr (kNarrow) {
#if MIDI_CHECK_VECTORS
    alignas(16) int16_t slots_reference[kPadded];
    alignas(16) int32_t x_reference[kPadded];
    fx::copy_bytes(slots_reference, slots, padded * sizeof(int16_t));
    fx::copy_bytes(x_reference, x, padded * sizeof(int32_t));
    allpass_values_reference<kNarrow>(slots_reference, gain, x_reference, padded);
#endif
    reverb_allpass_values_sse2(slots, static_cast<int16_t>(gain), x, padded);
#if MIDI_CHECK_VECTORS
    check_same(slots, slots_reference, padded);
    check_same(x, x_reference, padded);
#endif
    return;
  }
#endif
  allpass_values_reference<kNarrow>(slots, gain, x, padded);
}

// The low-pass of the twelve comb feedbacks over `count` frames, frame by frame, six chains side by
// side; the lanes past `count` come out zero.
void lowpass_reference(const int16_t (*y)[kPadded], int16_t (*filtered)[kPadded], int32_t* filter, const int32_t* w_old,
                       const int32_t* w_new, bool saturate, uint32_t count, uint32_t padded) {
  alignas(16) int32_t inputs[kChains][kPadded];
  for (int k = 0; k < kChains; ++k) weighted_inputs(y[k], w_new[k], inputs[k], padded);
  static_assert(kChains % kChainsAtOnce == 0);
  for (int k = 0; k < kChains; ++k) clear_last_group(filtered[k], padded);
  for (int k = 0; k < kChains; k += kChainsAtOnce) {
    if (saturate) {
      lowpass_chains<true>(inputs + k, filtered + k, filter + k, w_old + k, count);
    } else {
      lowpass_chains<false>(inputs + k, filtered + k, filter + k, w_old + k, count);
    }
  }
}

// Up to kBlock frames, and no more than the shortest line holds, so that every value a line gives
// in the block was written before it. Within a frame the six combs are independent of each other
// and each allpass needs only the one before, so running each stage over the whole block in turn
// gives the values of running them all frame by frame.
void process_block(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                   int32_t wet2) {
  const uint32_t padded = (count + kLanes - 1) / kLanes * kLanes;
  // Only the last group of lanes of what is read is cleared before it is filled: everything else
  // is written before it is read.
  alignas(16) int32_t in[2][kPadded];   // send * inputGain + 512 per side: the shift's rounding is in
  alignas(16) int32_t out[2][kPadded];  // per side: the sum of the combs, then each allpass's output
  alignas(16) int16_t y[kChains][kPadded];
  alignas(16) int16_t filtered[kChains][kPadded];
  for (auto& row : in) clear_last_group(row, padded);
  for (uint32_t n = 0; n < count; ++n) {
    in[0][n] = add_wrap(mul_wrap(send[2 * n], s.inputGain), 512);
    in[1][n] = add_wrap(mul_wrap(send[2 * n + 1], s.inputGain), 512);
  }

  int32_t filter[kChains], w_old[kChains], w_new[kChains];
  bool saturate = false;
  for (int c = 0; c < 6; ++c) {
    const MidiReverbComb& comb = s.comb[c];
    load_block(comb.lineLeft, comb.lengthLeft, comb.indexLeft, y[2 * c], count, padded);
    load_block(comb.lineRight, comb.lengthRight, comb.indexRight, y[2 * c + 1], count, padded);
    filter[2 * c] = comb.filterLeft;
    filter[2 * c + 1] = comb.filterRight;
    w_old[2 * c] = w_old[2 * c + 1] = comb.lowpassOld;
    w_new[2 * c] = w_new[2 * c + 1] = comb.lowpassNew;
    saturate |= comb.lowpassOld < 0 || comb.lowpassNew < 0 || comb.lowpassOld > 1024 - comb.lowpassNew;
  }
  // Every comb's output is the value it reads: six 16-bit values, which cannot leave 32 bits.
  for_lanes(padded, [&](uint32_t n) {
    out[0][n] = y[0][n] + y[2][n] + y[4][n] + y[6][n] + y[8][n] + y[10][n];
    out[1][n] = y[1][n] + y[3][n] + y[5][n] + y[7][n] + y[9][n] + y[11][n];
  });
#if MIDI_SSE2
#if MIDI_CHECK_VECTORS
  int32_t filter_reference[kChains];
  alignas(16) int16_t filtered_reference[kChains][kPadded];
  fx::copy_bytes(filter_reference, filter, sizeof filter);
  lowpass_reference(y, filtered_reference, filter_reference, w_old, w_new, saturate, count, padded);
#endif
  const bool across = reverb_lowpass_sse2(y, filtered, filter, w_old, w_new, count, padded);
#if MIDI_CHECK_VECTORS
  if (across) {
    check_same(filter, filter_reference, kChains);
    for (int k = 0; k < kChains; ++k) check_same(filtered[k], filtered_reference[k], padded);
  }
#endif
#else
  constexpr bool across = false;
#endif
  if (!across) lowpass_reference(y, filtered, filter, w_old, w_new, saturate, count, padded);
  for (int c = 0; c < 6; ++c) {
    MidiReverbComb& comb = s.comb[c];
    alignas(16) int16_t values[2][kPadded];
    for (int side = 0; side < 2; ++side) {
      if (fx::fits16(comb.feedback)) {
        comb_values<true>(in[side], filtered[2 * c + side], comb.feedback, values[side], padded);
      } else {
        comb_values<false>(in[side], filtered[2 * c + side], comb.feedback, values[side], padded);
      }
    }
    store_slots(comb.lineLeft, comb.lengthLeft, comb.indexLeft, values[0], count);
    store_slots(comb.lineRight, comb.lengthRight, comb.indexRight, values[1], count);
    comb.indexLeft = advanced(comb.indexLeft, comb.lengthLeft, count);
    comb.indexRight = advanced(comb.indexRight, comb.lengthRight, count);
    comb.filterLeft = static_cast<int16_t>(filter[2 * c]);
    comb.filterRight = static_cast<int16_t>(filter[2 * c + 1]);
  }

  for (MidiReverbAllpass& a : s.allpass) {
    int16_t* const lines[2] = {a.lineLeft, a.lineRight};
    const int32_t lengths[2] = {a.lengthLeft, a.lengthRight};
    int32_t* const indices[2] = {&a.indexLeft, &a.indexRight};
    for (int side = 0; side < 2; ++side) {
      alignas(16) int16_t slots[kPadded];
      load_block(lines[side], lengths[side], *indices[side], slots, count, padded);
      if (fx::fits16(a.gain)) {
        allpass_values<true>(slots, a.gain, out[side], padded);
      } else {
        allpass_values<false>(slots, a.gain, out[side], padded);
      }
      store_slots(lines[side], lengths[side], *indices[side], slots, count);
      *indices[side] = advanced(*indices[side], lengths[side], count);
    }
  }

  alignas(16) int32_t mixed[2 * kPadded];
  clear_last_group(mixed, 2 * padded - kLanes);  // the pad of a stereo block: up to two groups
  clear_last_group(mixed, 2 * padded);
  fx::copy_bytes(mixed, dry, 2 * count * sizeof(int32_t));
  const int32_t dry_level = s.dryLevel;
  for_lanes(padded, [&](uint32_t n) {
    const int32_t dry_left = mixed[2 * n];
    const int32_t dry_right = mixed[2 * n + 1];
    mixed[2 * n] = asr(add_wrap(add_wrap(mul_wrap(dry_left, dry_level), 512),
                                add_wrap(mul_wrap(out[0][n], wet1), mul_wrap(out[1][n], wet2))),
                       10);
    mixed[2 * n + 1] = asr(add_wrap(add_wrap(mul_wrap(dry_right, dry_level), 512),
                                    add_wrap(mul_wrap(out[1][n], wet1), mul_wrap(out[0][n], wet2))),
                           10);
  });
  fx::copy_bytes(dry, mixed, 2 * count * sizeof(int32_t));
}

// The longest block every line of the state allows (the tuned lines are far longer than kBlock).
[[gnu::noinline]] uint32_t shortest_block(const MidiReverbState& s) {
  int32_t shortest = static_cast<int32_t>(kBlock);
  for (const MidiReverbComb& c : s.comb) shortest = std::min({shortest, c.lengthLeft, c.lengthRight});
  for (const MidiReverbAllpass& a : s.allpass) shortest = std::min({shortest, a.lengthLeft, a.lengthRight});
  return static_cast<uint32_t>(std::max(shortest, 1));
}

// The same, kBlock without a comparison each where every length lies in kBlock .. kBlock + 2^30 - 1:
// where the OR of the lengths less kBlock (as 32-bit patterns) is below 2^30, one test for all 18.
uint32_t block_for(const MidiReverbState& s) {
  const auto beyond = [](int32_t length) { return static_cast<uint32_t>(length) - kBlock; };
  uint32_t bits = 0;
  for (const MidiReverbComb& c : s.comb) bits |= beyond(c.lengthLeft) | beyond(c.lengthRight);
  for (const MidiReverbAllpass& a : s.allpass) bits |= beyond(a.lengthLeft) | beyond(a.lengthRight);
  return bits < 0x40000000u ? kBlock : shortest_block(s);
}

#if MIDI_REVERB_ARM && MIDI_CHECK_VECTORS
// The target's own block, with the portable one run beside it on copies of the state, its lines and
// the dry block; stops at the first difference. A state whose lines do not fit the copy space (the
// memory of the highest rate) goes unchecked.
void checked_block_arm(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                       int32_t wet2) {
  constexpr uint32_t kSpace = 2 * kReverbMemoryBytes22050 / sizeof(int16_t);
  int16_t lines[kSpace];
  uint32_t used = 0;
  bool fits = true;
  MidiReverbState copy = s;
  const auto place = [&](int16_t*& line, int32_t length) {
    if (!fits || length < 0 || static_cast<uint32_t>(length) > kSpace - used) {
      fits = false;
      return;
    }
    fx::copy_bytes(lines + used, line, static_cast<uint32_t>(length) * sizeof(int16_t));
    line = lines + used;
    used += static_cast<uint32_t>(length);
  };
  for (MidiReverbComb& c : copy.comb) {
    place(c.lineLeft, c.lengthLeft);
    place(c.lineRight, c.lengthRight);
  }
  for (MidiReverbAllpass& a : copy.allpass) {
    place(a.lineLeft, a.lengthLeft);
    place(a.lineRight, a.lengthRight);
  }
  int32_t reference[2 * kReverbMaxBlock];
  fx::copy_bytes(reference, dry, 2 * count * sizeof(int32_t));
  if (fits) process_block(reference, send, copy, count, wet1, wet2);
  reverb_block_arm(dry, send, s, count, wet1, wet2);
  if (!fits) return;
  check_same(dry, reference, 2 * count);
  for (int c = 0; c < 6; ++c) {
    const MidiReverbComb& a = s.comb[c];
    const MidiReverbComb& b = copy.comb[c];
    check_same(a.lineLeft, b.lineLeft, static_cast<uint32_t>(a.lengthLeft));
    check_same(a.lineRight, b.lineRight, static_cast<uint32_t>(a.lengthRight));
    const int32_t state_a[] = {a.indexLeft, a.indexRight, a.filterLeft, a.filterRight};
    const int32_t state_b[] = {b.indexLeft, b.indexRight, b.filterLeft, b.filterRight};
    check_same(state_a, state_b, 4);
  }
  for (int k = 0; k < 3; ++k) {
    const MidiReverbAllpass& a = s.allpass[k];
    const MidiReverbAllpass& b = copy.allpass[k];
    check_same(a.lineLeft, b.lineLeft, static_cast<uint32_t>(a.lengthLeft));
    check_same(a.lineRight, b.lineRight, static_cast<uint32_t>(a.lengthRight));
    const int32_t state_a[] = {a.indexLeft, a.indexRight};
    const int32_t state_b[] = {b.indexLeft, b.indexRight};
    check_same(state_a, state_b, 2);
  }
}
#endif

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
  fx::zero_bytes(first, static_cast<uint32_t>(samples) * sizeof(int16_t));
}

MIDI_API void _midiProcessReverb(int32_t* dry, const int32_t* send, MidiReverbState* state, uint32_t frames) {
  const int32_t wet1 = asr(mul_wrap(state->wetLevel, add_wrap(1024, state->width)), 11);
  const int32_t wet2 = asr(mul_wrap(state->wetLevel, sub_wrap(1024, state->width)), 11);

  const uint32_t block = block_for(*state);
#if MIDI_REVERB_ARM
  const bool own_path = weights_fit16(*state);
#endif
  for (uint32_t done = 0; done < frames; done += block) {
    const uint32_t count = frames - done < block ? frames - done : block;
#if MIDI_REVERB_ARM
    if (own_path) {
#if MIDI_CHECK_VECTORS
      checked_block_arm(dry + 2 * done, send + 2 * done, *state, count, wet1, wet2);
#else
      reverb_block_arm(dry + 2 * done, send + 2 * done, *state, count, wet1, wet2);
#endif
      continue;
    }
#endif
    process_block(dry + 2 * done, send + 2 * done, *state, count, wet1, wet2);
  }
}

}  // extern "C"
