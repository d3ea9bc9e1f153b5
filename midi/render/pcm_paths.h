// PCM conversion as the target's own instructions do it, beside the portable loops of mix.cpp.
#pragma once

#include <cstdint>

#include "simd.h"

#if MIDI_NEON || MIDI_ARM_SAT
// Saturates the first values of `dry` to 16 bits and stores them at `out` in little-endian order;
// returns how many it converted (the portable loop converts the rest). ARM is little-endian here.
uint32_t pcm16_arm(const int32_t* dry, uint8_t* out, uint32_t values);
#define MIDI_HAVE_PCM16_ARM 1
#endif
