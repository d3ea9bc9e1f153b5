// Byte helpers used throughout the library in place of any platform routine.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

extern "C" {

// Stores the low byte of value into n bytes at dst; n of 0 or less does nothing.
MIDI_API void _midiMemSet(void* dst, int32_t value, int32_t n);
// Copies n bytes from src to dst, forward, one at a time; n of 0 or less does nothing.
MIDI_API void _midiMemCpy(void* dst, const void* src, int32_t n);
// Compares n bytes as unsigned values: 1 at the first byte where a's is greater, -1 where it is
// smaller, 0 when all are equal or n is 0 or less.
MIDI_API int32_t _midiMemCmp(const void* a, const void* b, int32_t n);
// Copies the bytes of src up to its first NUL; writes no terminator (callers zero-fill first).
MIDI_API void _midiStrCpy(char* dst, const char* src);
// 1 for an ASCII lower-case letter, else 0.
MIDI_API int32_t _midiIsLower(int32_t c);
// c - 32 for an ASCII lower-case letter, else c.
MIDI_API int32_t _midiToUpper(int32_t c);

}  // extern "C"
