// Four 32-bit values that one LDM or STM moves, for the effects' loops on 32-bit ARM: the
// instruction takes the lowest address into the lowest-numbered register, so the four live in
// registers fixed in ascending order (r7 is left alone: it may be the frame pointer).
#pragma once

// Declares a, b, c and d in r4, r5, r6 and r8, in that order of address.
#define MIDI_QUAD(a, b, c, d)       \
  register int32_t a __asm__("r4"); \
  register int32_t b __asm__("r5"); \
  register int32_t c __asm__("r6"); \
  register int32_t d __asm__("r8")

// Operands a, b, c and d each times operand g plus operand h, in place (wrapping at 32 bits).
#define MIDI_QUAD_MLA              \
  "mla %[a], %[a], %[g], %[h]\n\t" \
  "mla %[b], %[b], %[g], %[h]\n\t" \
  "mla %[c], %[c], %[g], %[h]\n\t" \
  "mla %[d], %[d], %[g], %[h]\n\t"

// Operands a, b, c and d each shifted right arithmetically by 10, in place.
#define MIDI_QUAD_ASR10     \
  "asr %[a], %[a], #10\n\t" \
  "asr %[b], %[b], #10\n\t" \
  "asr %[c], %[c], #10\n\t" \
  "asr %[d], %[d], #10\n\t"
