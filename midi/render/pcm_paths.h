// PCM conversion as the target's own instructions do it (render/x86, render/arm), beside the
// portable loops of mix.cpp.
#pragma once

#include <cstdint>

#include "simd.h"

#if MIDI_SSE2 || MIDI_NEON || MIDI_ARM_SAT
// Saturates the first values of `dry` to 16 bits and stores them at `out` in little-endian order
// (the host's order on every target that has a path); returns how many it converted, a multiple
// of four, and the portable loop converts the rest.
uint32_t pcm16_vector(const int32_t* dry, uint8_t* out, uint32_t values);
#define MIDI_HAVE_PCM16_VECTOR 1
#endif
