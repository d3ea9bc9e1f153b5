// The reverb: per side six parallel combs with low-pass feedback into three allpasses in series,
// on 16-bit lines carved from the reverb memory region.
#include "effects/effects.h"
#include "fixed.h"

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

// Index of the next slot: a plain wrap to 0 at the line length.
inline int32_t advance(int32_t index, int32_t length) { return index + 1 == length ? 0 : index + 1; }

// One comb over `count` frames, both sides: each frame reads the value written one line length
// ago, adds it to the side's sum, filters it and writes back input plus filtered feedback, saturated.
// `in_left` and `in_right` hold send * inputGain + 512 per frame: the rounding term of the shift
// is already in.
// The state lives in locals for the pass, where no store through a line or a sum can alias it, and
// the two sides form two independent chains the processor can overlap.
void comb_block(MidiReverbComb& comb, const int32_t* in_left, const int32_t* in_right, int32_t* sum_left,
                int32_t* sum_right, uint32_t count) {
  const int32_t feedback = comb.feedback;
  const int32_t lowpass_old = comb.lowpassOld;
  const int32_t lowpass_new = comb.lowpassNew;
  int16_t* const line_left = comb.lineLeft;
  int16_t* const line_right = comb.lineRight;
  const int32_t length_left = comb.lengthLeft;
  const int32_t length_right = comb.lengthRight;
  int32_t index_left = comb.indexLeft;
  int32_t index_right = comb.indexRight;
  int32_t filter_left = comb.filterLeft;
  int32_t filter_right = comb.filterRight;
  for (uint32_t n = 0; n < count; ++n) {
    const int32_t y_left = line_left[index_left];
    const int32_t y_right = line_right[index_right];
    filter_left = clamp16(mix_q10(lowpass_old, filter_left, lowpass_new, y_left));
    filter_right = clamp16(mix_q10(lowpass_old, filter_right, lowpass_new, y_right));
    line_left[index_left] = clamp16(asr(add_wrap(in_left[n], mul_wrap(filter_left, feedback)), 10));
    line_right[index_right] = clamp16(asr(add_wrap(in_right[n], mul_wrap(filter_right, feedback)), 10));
    index_left = advance(index_left, length_left);
    index_right = advance(index_right, length_right);
    sum_left[n] += y_left;  // six 16-bit values: cannot leave 32 bits
    sum_right[n] += y_right;
  }
  comb.indexLeft = index_left;
  comb.indexRight = index_right;
  comb.filterLeft = static_cast<int16_t>(filter_left);
  comb.filterRight = static_cast<int16_t>(filter_right);
}

// One allpass over `count` frames, both sides, rewriting x[n] with its output, which is not clamped.
void allpass_block(MidiReverbAllpass& allpass, int32_t* x_left, int32_t* x_right, uint32_t count) {
  const int32_t gain = allpass.gain;
  int16_t* const line_left = allpass.lineLeft;
  int16_t* const line_right = allpass.lineRight;
  const int32_t length_left = allpass.lengthLeft;
  const int32_t length_right = allpass.lengthRight;
  int32_t index_left = allpass.indexLeft;
  int32_t index_right = allpass.indexRight;
  for (uint32_t n = 0; n < count; ++n) {
    const int32_t b_left = line_left[index_left];
    const int32_t b_right = line_right[index_right];
    line_left[index_left] = clamp16(mix_q10(gain, b_left, x_left[n], 1024));
    line_right[index_right] = clamp16(mix_q10(gain, b_right, x_right[n], 1024));
    index_left = advance(index_left, length_left);
    index_right = advance(index_right, length_right);
    x_left[n] = sub_wrap(b_left, x_left[n]);
    x_right[n] = sub_wrap(b_right, x_right[n]);
  }
  allpass.indexLeft = index_left;
  allpass.indexRight = index_right;
}

// Up to kBlock frames. Within a frame the six combs are independent of each other and each allpass
// needs only the one before, so running each filter over the whole block in turn gives the values
// of running them all frame by frame, with each filter's state held in registers for its pass.
void process_block(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                   int32_t wet2) {
  int32_t in_left[kBlock], in_right[kBlock];
  int32_t out_left[kBlock] = {}, out_right[kBlock] = {};
  for (uint32_t n = 0; n < count; ++n) {
    in_left[n] = add_wrap(mul_wrap(send[2 * n], s.inputGain), 512);
    in_right[n] = add_wrap(mul_wrap(send[2 * n + 1], s.inputGain), 512);
  }
  for (MidiReverbComb& c : s.comb) comb_block(c, in_left, in_right, out_left, out_right, count);
  for (MidiReverbAllpass& a : s.allpass) allpass_block(a, out_left, out_right, count);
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

  for (uint32_t done = 0; done < frames; done += kBlock) {
    const uint32_t count = frames - done < kBlock ? frames - done : kBlock;
    process_block(dry + 2 * done, send + 2 * done, *state, count, wet1, wet2);
  }
}

}  // extern "C"
