// The chorus: two delay lines per side with one swept, linearly interpolated tap each, driven by
// triangle oscillators a quarter cycle apart, on 16-bit buffers carved from the chorus memory region.
#include "effects/effects.h"
#include "fixed.h"

using fx::add_wrap;
using fx::asr;
using fx::clamp16;
using fx::mul_wrap;
using fx::sub_wrap;

extern "C" {
constexpr uint32_t VDLine_MaxDelay[2] = {706, 882};
constexpr uint32_t VDLine_SwpDepth[2] = {185, 212};
constexpr uint32_t VDLine_MinDelay[2] = {521, 670};
constexpr uint32_t VDLine_LfoCycle[2] = {73500, 73500};
constexpr uint32_t VDLine_Feedback[2] = {1966, 1966};
}

namespace {

// Four buffers, left and right of each line, fill the region exactly.
static_assert(2 * 2 * (VDLine_MaxDelay[0] + VDLine_MaxDelay[1]) == kChorusMemoryBytes22050);
// No delay sweeps past its buffer: the tap and the sample after it stay inside.
static_assert(VDLine_MinDelay[0] + VDLine_SwpDepth[0] <= VDLine_MaxDelay[0]);
static_assert(VDLine_MinDelay[1] + VDLine_SwpDepth[1] <= VDLine_MaxDelay[1]);

constexpr int32_t kDryLevel = 717;
constexpr int32_t kWetLevel = 2048;

// The sample `delay` (17.15) frames before the one written in this frame, interpolated between the
// two whole samples around it and rounded to nearest.
inline int32_t read_tap(const int16_t* buffer, int32_t length, int32_t write_index, int32_t delay) {
  int32_t i = write_index - asr(delay, 15);
  if (i < 0) i += length;
  const int32_t f = delay & 0x7FFF;
  const int32_t s0 = buffer[i];
  const int32_t s1 = buffer[i == 0 ? length - 1 : i - 1];  // one sample older
  return asr((32768 - f) * s0 + f * s1 + 16384, 15);
}

// The new sample with feedback from its tap. A send beyond +-65535 wraps in the product before the
// saturation, as 32-bit arithmetic does.
inline int16_t fed_back(int32_t send, int32_t feedback, int32_t tap) {
  return clamp16(asr(add_wrap(add_wrap(mul_wrap(send, 32768), 16384), mul_wrap(feedback, tap)), 15));
}

// The sweep is a triangle: each frame the delay moves up by the step in the first half of the
// period and down in the second (for an odd period the middle phase holds still), and the phase
// moves on, wrapping at the period. How a delay moves from `phase` on: the change per frame (as
// the 32-bit pattern added, so that down wraps around as a 32-bit subtraction would) and for how
// many frames it keeps that change. A phase at or past the period (no initialiser leaves one) never
// wraps: down for good.
struct Run {
  uint32_t change;
  uint32_t frames;
};
inline Run run_at(int32_t phase, int32_t period, int32_t step) {
  const auto up = static_cast<uint32_t>(step);
  if (phase >= period) return {0u - up, UINT32_MAX};
  if (phase <= (period >> 1) - 1) return {up, static_cast<uint32_t>((period >> 1) - phase)};
  if (phase >= (period + 1) >> 1) return {0u - up, static_cast<uint32_t>(period - phase)};
  return {0u, static_cast<uint32_t>(((period + 1) >> 1) - phase)};
}

// The phase `frames` frames on, within the run it is in.
inline int32_t phase_after(int32_t phase, int32_t period, uint32_t frames) {
  const int32_t next = phase + static_cast<int32_t>(frames);
  return phase < period && next == period ? 0 : next;
}

// One line over `count` frames, both sides in step: each frame reads the taps, then moves the delays
// and writes the new samples, as one frame after another must. The frames are taken in runs over
// which both delays move steadily, so that the sweep is one addition per frame; the state lives in
// locals for the pass, where no store to the output can alias it, and the two sides are
// independent chains the processor can overlap.
void line_pass(VDLine& line, const int32_t* send, int32_t* taps_left, int32_t* taps_right, uint32_t count) {
  int16_t* const left = line.bufferLeft;
  int16_t* const right = line.bufferRight;
  const int32_t length = line.length;
  const int32_t period = line.lfoPeriod;
  const int32_t feedback = line.feedback;
  auto delay_left = static_cast<uint32_t>(line.delayLeft), delay_right = static_cast<uint32_t>(line.delayRight);
  int32_t phase_left = line.phaseLeft, phase_right = line.phaseRight;
  int32_t w = line.writeIndex;
  for (uint32_t n = 0; n < count;) {
    const Run run_left = run_at(phase_left, period, line.sweepStep);
    const Run run_right = run_at(phase_right, period, line.sweepStep);
    uint32_t frames = count - n;
    frames = run_left.frames < frames ? run_left.frames : frames;
    frames = run_right.frames < frames ? run_right.frames : frames;
    for (const uint32_t end = n + frames; n < end; ++n) {
      const int32_t tap_left = read_tap(left, length, w, static_cast<int32_t>(delay_left));
      const int32_t tap_right = read_tap(right, length, w, static_cast<int32_t>(delay_right));
      delay_left += run_left.change;
      delay_right += run_right.change;
      left[w] = fed_back(send[2 * n], feedback, tap_left);
      right[w] = fed_back(send[2 * n + 1], feedback, tap_right);
      w = w + 1 == length ? 0 : w + 1;
      taps_left[n] = tap_left;
      taps_right[n] = tap_right;
    }
    phase_left = phase_after(phase_left, period, frames);
    phase_right = phase_after(phase_right, period, frames);
  }
  line.delayLeft = static_cast<int32_t>(delay_left);
  line.delayRight = static_cast<int32_t>(delay_right);
  line.phaseLeft = phase_left;
  line.phaseRight = phase_right;
  line.writeIndex = w;
}

// Frames per pass over the lines.
constexpr uint32_t kBlock = 64;

// dry * dryLevel plus each tap at wetLevel / 2 (halved toward zero), rounded, in 1/1024.
inline int32_t mix(int32_t dry, int32_t dry_level, int32_t wet_level, int32_t tap0, int32_t tap1) {
  return asr(add_wrap(add_wrap(mul_wrap(dry, dry_level),
                               add_wrap(mul_wrap(wet_level, tap0) / 2, mul_wrap(wet_level, tap1) / 2)),
                      512),
             10);
}

}  // namespace

extern "C" {

MIDI_API void _midiInitChorus(MidiChorusState* state, void* memory, uint32_t sampleRate) {
  const auto k = static_cast<int32_t>(sampleRate / 22050);
  auto* const first = static_cast<int16_t*>(memory);
  int16_t* next = first;

  state->dryLevel = kDryLevel;
  state->wetLevel = kWetLevel;
  for (int j = 0; j < 2; ++j) {
    VDLine& line = state->lines[j];
    const auto min_delay = static_cast<int32_t>(VDLine_MinDelay[j]);
    const auto depth = static_cast<int32_t>(VDLine_SwpDepth[j]);
    const int32_t period = static_cast<int32_t>(VDLine_LfoCycle[j]) * k;

    line.length = static_cast<int32_t>(VDLine_MaxDelay[j]) * k;
    line.bufferLeft = next;
    line.bufferRight = next + line.length;
    next += 2 * line.length;
    line.writeIndex = line.length - 1;
    line.lfoPeriod = period;
    // Per frame, so that a half period covers the depth; the doubled period at 44100 Hz doubles it.
    line.sweepStep = static_cast<int32_t>(VDLine_SwpDepth[j] * 65536 / VDLine_LfoCycle[j]);
    line.feedback = static_cast<int32_t>(VDLine_Feedback[j]);
    // Line 0 starts at the bottom of its sweep, line 1 half a cycle later at the top; each right
    // tap is a quarter cycle ahead of its left one, halfway along the sweep.
    line.delayLeft = (j == 0 ? min_delay : min_delay + depth) * 32768 * k;
    line.delayRight = (min_delay + depth / 2) * 32768 * k;
    line.phaseLeft = j == 0 ? 0 : period / 2;
    line.phaseRight = line.phaseLeft + period / 4;
  }
  const int32_t samples = k * static_cast<int32_t>(kChorusMemoryBytes22050 / 2);
  for (int32_t i = 0; i < samples; ++i) first[i] = 0;
}

MIDI_API void _midiProcessChorus(int32_t* dry, const int32_t* send, MidiChorusState* state, uint32_t frames) {
  // The two lines and the two sides of each are independent of each other within a frame: each
  // runs over a block in turn, and the taps meet in the mix.
  for (uint32_t done = 0; done < frames; done += kBlock) {
    const uint32_t count = frames - done < kBlock ? frames - done : kBlock;
    int32_t taps[2][2][kBlock];  // line, side, frame
    for (int j = 0; j < 2; ++j) line_pass(state->lines[j], send + 2 * done, taps[j][0], taps[j][1], count);
    int32_t* const out = dry + 2 * done;
    for (uint32_t n = 0; n < count; ++n) {
      out[2 * n] = mix(out[2 * n], state->dryLevel, state->wetLevel, taps[0][0][n], taps[1][0][n]);
      out[2 * n + 1] = mix(out[2 * n + 1], state->dryLevel, state->wetLevel, taps[0][1][n], taps[1][1][n]);
    }
  }
}

}  // extern "C"
