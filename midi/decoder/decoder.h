// The decoder room (the top): driver states and the creation steps behind the
// entry points. The instance record itself is defined in synth/instance.h, under the rooms that
// work on it.
#pragma once

#include <cstdint>

#include "io/bytes.h"
#include "io/stream.h"
#include "midi_decoder.h"
#include "synth/instance.h"

// Playback driver states.
inline constexpr uint32_t MIDI_STATE_RENDER = 0;  // at least one batch is due: render
inline constexpr uint32_t MIDI_STATE_EVENT = 1;   // less than a batch is due: handle the pending event
inline constexpr uint32_t MIDI_STATE_END = 2;     // the file has ended

extern "C" {

// Validates the parameter block (rateCode, channels, bitsPerSample, then levels and polyphony),
// derives the output settings, obtains the work buffer, clears the mix buffers and enters
// MIDI_STATE_EVENT. MIDI_OK, MIDI_ERR_UNSUPPORTED, MIDI_ERR_INVALID or MIDI_ERR_NOMEM.
MIDI_API int32_t _midiParseDecoderParams(MidiDecoder* decoder, const MidiDecoderParams* params);

// Fills the caller's output description from the settings, with the output block's address.
MIDI_API void _midiInitSound(MidiOutputInfo* output, const MidiDecoder* decoder, void* outputBlock);

}  // extern "C"
