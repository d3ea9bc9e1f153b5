// Rendering: the voice kernels and their table, batch mixing into the instance's mix buffers and
// conversion to output PCM.
#pragma once

#include <cstdint>

#include "midi_decoder.h"
#include "synth/voice.h"

struct MidiDecoder;

// ---- Voice kernels ------------------------------------------------------------------------------
// A kernel adds `frameCount` frames of one voice into the dry buffer (and, with Rv and Cr, into the
// send buffers), starting at frame 0, and leaves `position`/`positionFrac` at the next batch's
// first frame. It writes nothing else of the voice, makes no bounds test beyond the loop end (Lp)
// and the following point of interpolation (In): the per-batch update sizes `frameCount` so that
// every read stays inside the wave data.
using MidiKernel = void (*)(MidiVoice* voice);

inline constexpr uint32_t kVoiceTableSize = 256;  // indexed by flags & voice_bits::kKernelMask

// Bit value of each slot token of a kernel name; `xx` marks an absent feature.
namespace kernel_slot {
inline constexpr uint16_t xx = 0;
inline constexpr uint16_t Lp = voice_bits::Lp;
inline constexpr uint16_t Ml = voice_bits::Ml;
inline constexpr uint16_t In = voice_bits::In;
inline constexpr uint16_t Up = voice_bits::Up;
inline constexpr uint16_t Pi = voice_bits::Pi;
inline constexpr uint16_t Rv = voice_bits::Rv;
inline constexpr uint16_t Cr = voice_bits::Cr;
}  // namespace kernel_slot

// The 64 kernels in table order, each named by its feature slots Lp, Ml, In, Up, Pi and, from
// index 32 on, Rv, Cr. K5 and K7 receive the slot tokens; name and bits both come from them.
#define MIDI_VOICE_KERNELS(K5, K7)                                                                   \
  K5(xx, xx, xx, xx, xx) K5(Lp, xx, xx, xx, xx) K5(xx, Ml, xx, xx, xx) K5(Lp, Ml, xx, xx, xx)         \
  K5(xx, xx, xx, xx, Pi) K5(Lp, xx, xx, xx, Pi) K5(xx, Ml, xx, xx, Pi) K5(Lp, Ml, xx, xx, Pi)         \
  K5(xx, xx, In, xx, Pi) K5(Lp, xx, In, xx, Pi) K5(xx, Ml, In, xx, Pi) K5(Lp, Ml, In, xx, Pi)         \
  K5(xx, xx, In, Up, Pi) K5(Lp, xx, In, Up, Pi) K5(xx, Ml, In, Up, Pi) K5(Lp, Ml, In, Up, Pi)         \
  K7(xx, xx, xx, xx, xx, Rv, xx) K7(Lp, xx, xx, xx, xx, Rv, xx)                                       \
  K7(xx, Ml, xx, xx, xx, Rv, xx) K7(Lp, Ml, xx, xx, xx, Rv, xx)                                       \
  K7(xx, xx, xx, xx, Pi, Rv, xx) K7(Lp, xx, xx, xx, Pi, Rv, xx)                                       \
  K7(xx, Ml, xx, xx, Pi, Rv, xx) K7(Lp, Ml, xx, xx, Pi, Rv, xx)                                       \
  K7(xx, xx, In, xx, Pi, Rv, xx) K7(Lp, xx, In, xx, Pi, Rv, xx)                                       \
  K7(xx, Ml, In, xx, Pi, Rv, xx) K7(Lp, Ml, In, xx, Pi, Rv, xx)                                       \
  K7(xx, xx, In, Up, Pi, Rv, xx) K7(Lp, xx, In, Up, Pi, Rv, xx)                                       \
  K7(xx, Ml, In, Up, Pi, Rv, xx) K7(Lp, Ml, In, Up, Pi, Rv, xx)                                       \
  K7(xx, xx, xx, xx, xx, xx, Cr) K7(Lp, xx, xx, xx, xx, xx, Cr)                                       \
  K7(xx, Ml, xx, xx, xx, xx, Cr) K7(Lp, Ml, xx, xx, xx, xx, Cr)                                       \
  K7(xx, xx, xx, xx, Pi, xx, Cr) K7(Lp, xx, xx, xx, Pi, xx, Cr)                                       \
  K7(xx, Ml, xx, xx, Pi, xx, Cr) K7(Lp, Ml, xx, xx, Pi, xx, Cr)                                       \
  K7(xx, xx, In, xx, Pi, xx, Cr) K7(Lp, xx, In, xx, Pi, xx, Cr)                                       \
  K7(xx, Ml, In, xx, Pi, xx, Cr) K7(Lp, Ml, In, xx, Pi, xx, Cr)                                       \
  K7(xx, xx, In, Up, Pi, xx, Cr) K7(Lp, xx, In, Up, Pi, xx, Cr)                                       \
  K7(xx, Ml, In, Up, Pi, xx, Cr) K7(Lp, Ml, In, Up, Pi, xx, Cr)                                       \
  K7(xx, xx, xx, xx, xx, Rv, Cr) K7(Lp, xx, xx, xx, xx, Rv, Cr)                                       \
  K7(xx, Ml, xx, xx, xx, Rv, Cr) K7(Lp, Ml, xx, xx, xx, Rv, Cr)                                       \
  K7(xx, xx, xx, xx, Pi, Rv, Cr) K7(Lp, xx, xx, xx, Pi, Rv, Cr)                                       \
  K7(xx, Ml, xx, xx, Pi, Rv, Cr) K7(Lp, Ml, xx, xx, Pi, Rv, Cr)                                       \
  K7(xx, xx, In, xx, Pi, Rv, Cr) K7(Lp, xx, In, xx, Pi, Rv, Cr)                                       \
  K7(xx, Ml, In, xx, Pi, Rv, Cr) K7(Lp, Ml, In, xx, Pi, Rv, Cr)                                       \
  K7(xx, xx, In, Up, Pi, Rv, Cr) K7(Lp, xx, In, Up, Pi, Rv, Cr)                                       \
  K7(xx, Ml, In, Up, Pi, Rv, Cr) K7(Lp, Ml, In, Up, Pi, Rv, Cr)

#define MIDI_KERNEL_NAME5(a, b, c, d, e) VoiceC_##a##_##b##_##c##_##d##_##e
#define MIDI_KERNEL_NAME7(a, b, c, d, e, f, g) VoiceC_##a##_##b##_##c##_##d##_##e##_##f##_##g
#define MIDI_KERNEL_BITS5(a, b, c, d, e) \
  static_cast<uint16_t>(kernel_slot::a | kernel_slot::b | kernel_slot::c | kernel_slot::d | kernel_slot::e)
#define MIDI_KERNEL_BITS7(a, b, c, d, e, f, g) \
  static_cast<uint16_t>(MIDI_KERNEL_BITS5(a, b, c, d, e) | kernel_slot::f | kernel_slot::g)

extern "C" {

#define MIDI_DECLARE_KERNEL5(a, b, c, d, e) MIDI_API void MIDI_KERNEL_NAME5(a, b, c, d, e)(MidiVoice * voice);
#define MIDI_DECLARE_KERNEL7(a, b, c, d, e, f, g) \
  MIDI_API void MIDI_KERNEL_NAME7(a, b, c, d, e, f, g)(MidiVoice * voice);
MIDI_VOICE_KERNELS(MIDI_DECLARE_KERNEL5, MIDI_DECLARE_KERNEL7)
#undef MIDI_DECLARE_KERNEL5
#undef MIDI_DECLARE_KERNEL7

// The kernels by the low byte of a voice's flags; absent combinations are null.
MIDI_API extern const MidiKernel gVoiceTable[kVoiceTableSize];

// ---- Mixing and output --------------------------------------------------------------------------

// Brings every sounding voice up to date for one batch and runs its kernel into the mix buffers:
// all voices are updated, then all still sounding are rendered, then the one-shot voices whose
// sample ran out are freed (each pass in pool order).
MIDI_API void _midiProcessVoice(MidiDecoder* decoder);

// Renders one batch into the mix buffers: clears them, lets every sounding voice add itself, then
// runs the chorus and the reverb when they are on.
MIDI_API void _midiMixBatch(MidiDecoder* decoder);

// Converts one batch of the dry buffer (left/right pairs in 16-bit PCM units) into the instance's
// output format at dst, saturating: 16-bit little-endian or signed 8-bit, stereo or mono.
MIDI_API void _midiBatchToBuffer(const int32_t* dry, void* dst, const MidiDecoder* decoder);

// Sets `bytes` bytes to zero (no noise is added).
MIDI_API void _midiDitheredSilence(void* buffer, uint32_t bytes);

}  // extern "C"
