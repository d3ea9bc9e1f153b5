// The reverb's block (up to kReverbMaxBlock frames, no more than its shortest line holds) as the
// target's own instructions compute it. Each path gives exactly what the portable block gives, and
// answers false, with nothing touched, for a state outside what it computes exactly.
#pragma once

#include <cstdint>

#include "effects/effects.h"
#include "fixed.h"

inline constexpr uint32_t kReverbMaxBlock = 44;

#if defined(__ARM_NEON)
// ARM cores with NEON (midi/effects/arm/reverb_neon.cpp).
bool reverb_block_neon(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                       int32_t wet2);
#endif
#if defined(__ARM_FEATURE_DSP) && defined(__ARM_FEATURE_SIMD32)
// ARM cores with the DSP instructions (midi/effects/arm/reverb_dsp.cpp).
bool reverb_block_dsp(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t count, int32_t wet1,
                      int32_t wet2);
#endif
