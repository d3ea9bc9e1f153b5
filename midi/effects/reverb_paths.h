// The reverb's block (up to kReverbMaxBlock frames, no more than its shortest line holds) as the
// target's own instructions compute it. Each path gives exactly what the portable block gives for
// a state whose weights are 16-bit values (weights_fit16); the caller checks that once per call.
#pragma once

#include <cstdint>

#include "effects/effects.h"
#include "fixed.h"

inline constexpr uint32_t kReverbMaxBlock = 44;

// Whether every gain and weight of the state is a 16-bit value (the tuned ones are): what the
// target's own paths below compute exactly.
inline bool weights_fit16(const MidiReverbState& s) {
  for (const MidiReverbComb& c : s.comb) {
    if (!fx::fits16(c.lowpassOld) || !fx::fits16(c.lowpassNew) || !fx::fits16(c.feedback)) return false;
  }
  for (const MidiReverbAllpass& a : s.allpass) {
    if (!fx::fits16(a.gain)) return false;
  }
  return true;
}

#if MIDI_NEON || MIDI_ARM_DSP
// The reverb's block on 32-bit ARM, for a state whose weights fit 16 bits: with NEON
// (midi/effects/arm/reverb_neon.cpp), else with the DSP instructions (midi/effects/arm/reverb_dsp.cpp).
#define MIDI_REVERB_ARM 1
void reverb_block_arm(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                      int32_t wet2);
#endif
