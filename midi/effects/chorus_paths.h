// The chorus's frame-by-frame definition of one side and its sweep, shared by the portable code in
// chorus.cpp and the target's paths; and the lines' frames and the mix as the target's own
// instructions compute them. Each path gives exactly what the portable code gives.
#pragma once

#include <cstdint>

#include "effects/effects.h"
#include "fixed.h"

// Frames per pass over the lines, and per vector group.
inline constexpr uint32_t kChorusBlock = 64;
inline constexpr uint32_t kChorusGroup = 8;

// The sample `delay` (17.15) frames before the one written in this frame, interpolated between the
// two whole samples around it and rounded to nearest.
inline int32_t read_tap(const int16_t* buffer, int32_t length, int32_t write_index, int32_t delay) {
  int32_t i = write_index - fx::asr(delay, 15);
  if (i < 0) i += length;
  const int32_t f = delay & 0x7FFF;
  const int32_t s0 = buffer[i];
  const int32_t s1 = buffer[i == 0 ? length - 1 : i - 1];  // one sample older
  return fx::asr((32768 - f) * s0 + f * s1 + 16384, 15);
}

// The new sample with feedback from its tap. A send beyond +-65535 wraps in the product before the
// saturation, as 32-bit arithmetic does.
inline int16_t fed_back(int32_t send, int32_t feedback, int32_t tap) {
  const int32_t sum =
      fx::add_wrap(fx::add_wrap(fx::mul_wrap(send, 32768), 16384), fx::mul_wrap(feedback, tap));
  return fx::shift_clamp16(sum, 15);
}

// One frame of one side: reads the tap, then writes the new sample at `w`.
inline int32_t side_frame(int16_t* buffer, int32_t length, int32_t w, uint32_t delay, int32_t send,
                          int32_t feedback) {
  const int32_t tap = read_tap(buffer, length, w, static_cast<int32_t>(delay));
  buffer[w] = fed_back(send, feedback, tap);
  return tap;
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

#if MIDI_SSE2 || MIDI_ARM_DSP
// One side of a line over up to `frames` frames of a sweep run (the delay moving by `change` a
// frame, at most half a sample in size), from write slot `w` with a 16-bit feedback, for as long as
// the frames can be taken at once: on 32-bit ARM with the DSP instructions, with or without NEON,
// frame after frame over as many as one loop can take, and a frame whose newer sample is a line's
// first slot on its own, for as long as the whole delay stays inside the line
// (midi/effects/arm/chorus_dsp.cpp); with SSE2 eight frames at a time in lanes
// (midi/effects/x86/chorus_sse2.cpp). Returns how many frames were taken and moves `w` and
// `delay` past them. `pairs` are the frames' interleaved sends, `right` picks the side; each
// frame's tap goes to `taps`.
#define MIDI_CHORUS_GROUPS 1
uint32_t chorus_groups(int16_t* buffer, int32_t length, int32_t& w, uint32_t& delay, uint32_t change,
                       int16_t feedback, const int32_t* pairs, bool right, int32_t* taps, uint32_t frames);

// Whether the target's groups can take a line's frames: a 16-bit feedback and a sweep of at most
// half a sample a frame.
inline bool takes_groups(const VDLine& line) {
  return fx::fits16(line.feedback) && line.sweepStep >= -16384 && line.sweepStep <= 16384;
}
#endif

#if MIDI_ARM_DSP
// Both sides of both lines over `count` frames (1 .. kChorusBlock) in one call, where every side's
// frames lie within one run of its sweep and its whole delay stays inside the line (nearly every
// pass of a chorus that is fed): each side's taps go to taps[line][side], and the lines' delays,
// phases and write slots move on. False, with nothing touched, where any side cannot
// (midi/effects/arm/chorus_dsp.cpp).
#define MIDI_CHORUS_LINES 1
bool chorus_lines(MidiChorusState& state, const int32_t* send, int32_t (&taps)[2][2][kChorusBlock],
                  uint32_t count);
#endif

#if MIDI_NEON || (MIDI_ARM_DSP && MIDI_ARM_PAIRS)
// The mix for an even wet level 2 * half within 16 bits over the first `count` frames (at least
// one), as many as the path takes (returned): with NEON four frames at a time, the count rounded
// down to a multiple of four; without NEON frame by frame, all of them. The caller mixes the rest.
#define MIDI_CHORUS_MIX 1
uint32_t chorus_mix_even(int32_t* out, int32_t dry_level, int32_t half, const int32_t (&taps)[2][2][kChorusBlock],
                         uint32_t count);
#endif

#if MIDI_NEON
// The OR of the bits of two runs of samples (zero exactly when all are zero), eight at a time.
#define MIDI_CHORUS_ANY_BITS 1
uint32_t chorus_any_bits(const int16_t* first, uint32_t first_count, const int16_t* second,
                         uint32_t second_count);
#endif

#if !MIDI_NEON && MIDI_ARM_DSP && MIDI_ARM_PAIRS
// Without NEON, on 32-bit ARM with Thumb-2 (midi/effects/arm/chorus_dsp.cpp): two frames' four
// values as one LDM (and one STM). `count` frames, at least one.
#define MIDI_CHORUS_PAIRS 1
// heard[0] and heard[1]: the OR of the left and of the right sends.
void chorus_send_bits(const int32_t* send, uint32_t count, int32_t (&heard)[2]);
// The mix of no taps: each value (v * dry_level + 512) >> 10, wrapping at 32 bits.
void chorus_scale_dry(int32_t* out, int32_t dry_level, uint32_t count);
#endif
