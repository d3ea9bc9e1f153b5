// The reverb: per side six parallel combs with low-pass feedback into three allpasses in series,
// on 16-bit lines carved from the reverb memory region.
#include "effects/effects.h"
#include "fixed.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// The stages run over whole groups of kLanes frames (a vector of 16-bit values) on local copies of
// what they read and write, so that each is a loop of one fixed shape with nothing to alias; only
// the first `count` results are stored back. The lanes beyond `count` hold zeros and what follows
// from them, and are never stored.
constexpr uint32_t kLanes = 8;
constexpr uint32_t kPadded = (kBlock + kLanes - 1) / kLanes * kLanes;
// Combs times sides: the independent feedback chains of the low-passes. Chain 2c is comb c's left
// side, chain 2c + 1 its right.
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

// Copies `bytes` (even) bytes: 16 at a time, then the rest in halves, each as one fixed-size block
// the compiler turns into plain loads and stores. Blocks here are a few dozen bytes, too short to
// pay for a library call.
inline void copy_bytes(void* to, const void* from, uint32_t bytes) {
  auto* t = static_cast<uint8_t*>(to);
  const auto* f = static_cast<const uint8_t*>(from);
  uint32_t i = 0;
  for (; i + 16 <= bytes; i += 16) __builtin_memcpy(t + i, f + i, 16);
  if (bytes - i >= 8) {
    __builtin_memcpy(t + i, f + i, 8);
    i += 8;
  }
  if (bytes - i >= 4) {
    __builtin_memcpy(t + i, f + i, 4);
    i += 4;
  }
  if (bytes - i >= 2) __builtin_memcpy(t + i, f + i, 2);
}

// Copies `count` slots of a line from `index` on, wrapping at its end, into `to`.
void load_slots(const int16_t* line, int32_t length, int32_t index, int16_t* to, uint32_t count) {
  const Segments seg = segments_of(index, length, count);
  copy_bytes(to, line + index, seg.first * sizeof(int16_t));
  copy_bytes(to + seg.first, line, seg.second * sizeof(int16_t));
}

// Stores `count` values into a line from `index` on, wrapping at its end.
void store_slots(int16_t* line, int32_t length, int32_t index, const int16_t* from, uint32_t count) {
  const Segments seg = segments_of(index, length, count);
  copy_bytes(line + index, from, seg.first * sizeof(int16_t));
  copy_bytes(line, from + seg.first, seg.second * sizeof(int16_t));
}

// Zeroes values `from` to `to` - 1 (fewer than kLanes values: the lanes past a block's frames).
template <typename T>
inline void clear_tail(T* values, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) values[i] = 0;
}

// body(n) for every n below `padded`, a multiple of kLanes, one group of kLanes at a time.
template <typename Body>
inline void for_lanes(uint32_t padded, Body body) {
  for (uint32_t group = 0; group < padded; group += kLanes) {
    for (uint32_t j = 0; j < kLanes; ++j) body(group + j);
  }
}

// The low-pass of the comb feedback over `count` frames for four chains: each frame
// filter = (old * filter + new * y + 512) >> 10, saturated. With weights old, new >= 0 and
// old + new <= 1024 (the tuned ones) the result never leaves 16 bits and the saturation is left out.
// The chains are independent, so running four side by side lets the processor overlap them.
template <bool kSaturate>
void lowpass_chains(const int16_t (*y)[kPadded], int16_t (*out)[kPadded], int32_t* filter, const int32_t* w_old,
                    const int32_t* w_new, uint32_t count) {
  int32_t f0 = filter[0], f1 = filter[1], f2 = filter[2], f3 = filter[3];
  auto next = [](int32_t f, int32_t old, int32_t fresh, int32_t v) {
    const int32_t r = mix_q10(old, f, fresh, v);
    return kSaturate ? static_cast<int32_t>(clamp16(r)) : r;
  };
  for (uint32_t n = 0; n < count; ++n) {
    f0 = next(f0, w_old[0], w_new[0], y[0][n]);
    f1 = next(f1, w_old[1], w_new[1], y[1][n]);
    f2 = next(f2, w_old[2], w_new[2], y[2][n]);
    f3 = next(f3, w_old[3], w_new[3], y[3][n]);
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

// What a comb writes back: input plus filtered feedback, saturated. A feedback within 16 bits (the
// tuned one) multiplies as two 16-bit values, exactly, which vector units do cheaply; with SSE2 the
// saturation is the signed pack.
template <bool kNarrow>
void comb_values(const int32_t* in, const int16_t* filtered, int32_t feedback, int16_t* values, uint32_t padded) {
  const auto narrow = static_cast<int16_t>(feedback);
#if defined(__SSE2__)
  if constexpr (kNarrow) {
    const __m128i gain = _mm_set1_epi16(narrow);
    for (uint32_t n = 0; n < padded; n += kLanes) {
      const __m128i f = _mm_load_si128(reinterpret_cast<const __m128i*>(filtered + n));
      const __m128i low = _mm_mullo_epi16(f, gain);
      const __m128i high = _mm_mulhi_epi16(f, gain);
      const __m128i sum0 = _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(in + n)), _mm_unpacklo_epi16(low, high));
      const __m128i sum1 = _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(in + n + 4)), _mm_unpackhi_epi16(low, high));
      _mm_store_si128(reinterpret_cast<__m128i*>(values + n), _mm_packs_epi32(_mm_srai_epi32(sum0, 10), _mm_srai_epi32(sum1, 10)));
    }
    return;
  }
#endif
  for_lanes(padded, [&](uint32_t n) {
    const int32_t product = kNarrow ? filtered[n] * narrow : mul_wrap(filtered[n], feedback);
    values[n] = clamp16(asr(add_wrap(in[n], product), 10));
  });
}

// One allpass on one side: each slot b read is rewritten as (gain * b + 1024 * x + 512) >> 10,
// saturated, and x becomes b - x, not clamped. A gain within 16 bits multiplies as 16-bit values;
// with SSE2 the saturation is the signed pack.
template <bool kNarrow>
void allpass_values(int16_t* slots, int32_t gain, int32_t* x, uint32_t padded) {
  const auto narrow = static_cast<int16_t>(gain);
#if defined(__SSE2__)
  if constexpr (kNarrow) {
    const __m128i g = _mm_set1_epi16(narrow);
    const __m128i round = _mm_set1_epi32(512);
    for (uint32_t n = 0; n < padded; n += kLanes) {
      const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(slots + n));
      const __m128i low = _mm_mullo_epi16(b, g);
      const __m128i high = _mm_mulhi_epi16(b, g);
      auto* const x0 = reinterpret_cast<__m128i*>(x + n);
      auto* const x1 = reinterpret_cast<__m128i*>(x + n + 4);
      const __m128i in0 = _mm_load_si128(x0);
      const __m128i in1 = _mm_load_si128(x1);
      const __m128i sum0 = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(low, high), _mm_slli_epi32(in0, 10)), round);
      const __m128i sum1 = _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(low, high), _mm_slli_epi32(in1, 10)), round);
      _mm_store_si128(reinterpret_cast<__m128i*>(slots + n), _mm_packs_epi32(_mm_srai_epi32(sum0, 10), _mm_srai_epi32(sum1, 10)));
      // b widened with its sign: each 16-bit value into the top half of a 32-bit lane, shifted down.
      _mm_store_si128(x0, _mm_sub_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16), in0));
      _mm_store_si128(x1, _mm_sub_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(b, b), 16), in1));
    }
    return;
  }
#endif
  for_lanes(padded, [&](uint32_t n) {
    const int32_t b = slots[n];
    const int32_t product = kNarrow ? slots[n] * narrow : mul_wrap(b, gain);
    slots[n] = clamp16(asr(add_wrap(add_wrap(product, mul_wrap(x[n], 1024)), 512), 10));
    x[n] = sub_wrap(b, x[n]);
  });
}

bool fits16(int32_t v) { return v == static_cast<int16_t>(v); }

// Up to kBlock frames, and no more than the shortest line holds, so that every value a line gives
// in the block was written before it. Within a frame the six combs are independent of each other
// and each allpass needs only the one before, so running each stage over the whole block in turn
// gives the values of running them all frame by frame.
void process_block(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                   int32_t wet2) {
  const uint32_t padded = (count + kLanes - 1) / kLanes * kLanes;
  // Only the lanes from `count` to `padded` of what is read are cleared: everything else is written
  // before it is read.
  alignas(16) int32_t in[2][kPadded];   // send * inputGain + 512 per side: the shift's rounding is in
  alignas(16) int32_t out[2][kPadded];  // per side: the sum of the combs, then each allpass's output
  alignas(16) int16_t y[kChains][kPadded];
  alignas(16) int16_t filtered[kChains][kPadded];
  for (uint32_t n = 0; n < count; ++n) {
    in[0][n] = add_wrap(mul_wrap(send[2 * n], s.inputGain), 512);
    in[1][n] = add_wrap(mul_wrap(send[2 * n + 1], s.inputGain), 512);
  }
  for (int side = 0; side < 2; ++side) clear_tail(in[side], count, padded);

  int32_t filter[kChains], w_old[kChains], w_new[kChains];
  bool saturate = false;
  for (int c = 0; c < 6; ++c) {
    const MidiReverbComb& comb = s.comb[c];
    load_slots(comb.lineLeft, comb.lengthLeft, comb.indexLeft, y[2 * c], count);
    load_slots(comb.lineRight, comb.lengthRight, comb.indexRight, y[2 * c + 1], count);
    clear_tail(y[2 * c], count, padded);
    clear_tail(y[2 * c + 1], count, padded);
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
  for (int k = 0; k < kChains; k += 4) {
    if (saturate) {
      lowpass_chains<true>(y + k, filtered + k, filter + k, w_old + k, w_new + k, count);
    } else {
      lowpass_chains<false>(y + k, filtered + k, filter + k, w_old + k, w_new + k, count);
    }
  }
  for (auto& row : filtered) clear_tail(row, count, padded);
  for (int c = 0; c < 6; ++c) {
    MidiReverbComb& comb = s.comb[c];
    alignas(16) int16_t values[2][kPadded];
    for (int side = 0; side < 2; ++side) {
      if (fits16(comb.feedback)) {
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
      load_slots(lines[side], lengths[side], *indices[side], slots, count);
      clear_tail(slots, count, padded);
      if (fits16(a.gain)) {
        allpass_values<true>(slots, a.gain, out[side], padded);
      } else {
        allpass_values<false>(slots, a.gain, out[side], padded);
      }
      store_slots(lines[side], lengths[side], *indices[side], slots, count);
      *indices[side] = advanced(*indices[side], lengths[side], count);
    }
  }

  alignas(16) int32_t mixed[2 * kPadded];
  copy_bytes(mixed, dry, 2 * count * sizeof(int32_t));
  clear_tail(mixed, 2 * count, 2 * padded);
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
  copy_bytes(dry, mixed, 2 * count * sizeof(int32_t));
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
