// Which vector code the library is built with. Each path is taken where the target has its
// instructions, unless the build asks for the plain reference code everywhere (CMake option
// MIDI_SIMD=none, which defines MIDI_SIMD_NONE): then every effect, the mixing and the PCM
// conversion run the same C++ on every target, so that sanitizers and range checks see the code
// the vector paths must agree with.
#pragma once

#if !defined(MIDI_SIMD_NONE) && defined(__SSE2__)
#define MIDI_SSE2 1  // x86 SSE2: the effects' lanes, mixing and conversion
#else
#define MIDI_SSE2 0
#endif

#if !defined(MIDI_SIMD_NONE) && defined(__ARM_NEON)
#define MIDI_NEON 1  // ARM NEON: the reverb, the chorus, 16-bit conversion
#else
#define MIDI_NEON 0
#endif

#if !defined(MIDI_SIMD_NONE) && defined(__ARM_FEATURE_DSP) && defined(__ARM_FEATURE_SIMD32)
#define MIDI_ARM_DSP 1  // ARMv6 and later DSP and SIMD32 instructions: the reverb, the chorus
#else
#define MIDI_ARM_DSP 0
#endif

#if !defined(MIDI_SIMD_NONE) && defined(__ARM_FEATURE_SAT)
#define MIDI_ARM_SAT 1  // ARM saturation (SSAT): 16-bit conversion
#else
#define MIDI_ARM_SAT 0
#endif

#if !defined(MIDI_SIMD_NONE) && defined(__arm__) && defined(__thumb2__)
#define MIDI_ARM_PAIRS 1  // Thumb-2 LDRD and STRD of any two registers: the kernels' mix sums
#else
#define MIDI_ARM_PAIRS 0
#endif

#if !defined(MIDI_SIMD_NONE) && defined(__arm__) && defined(__ARM_FEATURE_SAT)
#define MIDI_ARM_SHIFTS 1  // USAT, and shifts by a register, 0 from 32 on: the frame budget
#else
#define MIDI_ARM_SHIFTS 0
#endif

// MIDI_SIMD=check (which defines MIDI_SIMD_CHECK): every vector path is built as with `auto`, and
// the reference runs beside each on copies of what it reads; the first value on which the two
// differ stops the program (a trap), at the path that gave it.
#if defined(MIDI_SIMD_CHECK) && !defined(MIDI_SIMD_NONE)
#define MIDI_CHECK_VECTORS 1
#include <cstdint>
template <typename T>
inline void check_same(const T* vector, const T* reference, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (vector[i] != reference[i]) __builtin_trap();
  }
}
#else
#define MIDI_CHECK_VECTORS 0
#endif
