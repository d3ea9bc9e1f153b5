// The reverb's block (up to kReverbMaxBlock frames, no more than its shortest line holds) as the
// target's own instructions compute it. Each path gives exactly what the portable block gives for
// a state whose weights are 16-bit values (weights_fit16); the caller checks that once per call.
#pragma once

#include <cstdint>

#include "effects/effects.h"
#include "fixed.h"

inline constexpr uint32_t kReverbMaxBlock = 44;
// A block's stages run over whole groups of kLanes frames (eight 16-bit values: one vector on
// either target), padded to kPadded.
inline constexpr uint32_t kLanes = 8;
inline constexpr uint32_t kPadded = (kReverbMaxBlock + kLanes - 1) / kLanes * kLanes;
// Combs times sides: the independent feedback chains of the low-passes.
inline constexpr int kChains = 12;

// Whether every gain and weight of the state is a 16-bit value (the tuned ones are): what the
// target's own paths below compute exactly.
// A value fits 16 bits exactly when it is below 2^16 once 2^15 is added (as 32-bit patterns), and
// all of them do exactly when the OR of those sums does: one test for all 21.
inline bool weights_fit16(const MidiReverbState& s) {
  const auto biased = [](int32_t v) { return static_cast<uint32_t>(v) + 0x8000u; };
  uint32_t bits = 0;
  for (const MidiReverbComb& c : s.comb) {
    bits |= biased(c.lowpassOld) | biased(c.lowpassNew) | biased(c.feedback);
  }
  for (const MidiReverbAllpass& a : s.allpass) bits |= biased(a.gain);
  return bits < 0x10000u;
}

#if MIDI_ARM_DSP
// The reverb's block with the DSP instructions (midi/effects/arm/reverb_dsp.cpp).
void reverb_block_dsp(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                      int32_t wet2);
#endif
#if MIDI_NEON
// The reverb's block with NEON (midi/effects/arm/reverb_neon.cpp).
void reverb_block_neon(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                       int32_t wet2);
#endif

#if MIDI_NEON || MIDI_ARM_DSP
#define MIDI_REVERB_ARM 1
// Blocks of fewer frames than this take the DSP loops on NEON cores too: the NEON block's
// transposes and padding cost the same for any block, so it takes more instructions at a 22050 Hz
// batch (22 frames) and fewer at a 44100 Hz one (44 frames).
inline constexpr uint32_t kReverbNeonFrom = 32;

// The reverb's block on 32-bit ARM, for a state whose weights fit 16 bits.
inline void reverb_block_arm(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count,
                             int32_t wet1, int32_t wet2) {
#if MIDI_NEON
#if MIDI_ARM_DSP
  if (count < kReverbNeonFrom) {
    reverb_block_dsp(dry, send, s, count, wet1, wet2);
    return;
  }
#endif
  reverb_block_neon(dry, send, s, count, wet1, wet2);
#else
  reverb_block_dsp(dry, send, s, count, wet1, wet2);
#endif
}
#endif

#if MIDI_SSE2
// Stages of the portable block with SSE2 (midi/effects/x86/reverb_sse2.cpp), each giving exactly
// what the portable stage gives. `padded` is a multiple of kLanes, at most kPadded; chain 2c is
// comb c's left side, chain 2c + 1 its right.
//
// The low-pass of the twelve comb feedbacks over `count` frames; false, with nothing touched,
// when a weight does not fit 16 bits.
bool reverb_lowpass_sse2(const int16_t (*y)[kPadded], int16_t (*out)[kPadded], int32_t* filter, const int32_t* w_old,
                         const int32_t* w_new, uint32_t count, uint32_t padded);
// What a comb writes back, for a 16-bit feedback.
void reverb_comb_values_sse2(const int32_t* in, const int16_t* filtered, int16_t feedback, int16_t* values,
                             uint32_t padded);
// One allpass on one side, for a 16-bit gain.
void reverb_allpass_values_sse2(int16_t* slots, int16_t gain, int32_t* x, uint32_t padded);
#endif
