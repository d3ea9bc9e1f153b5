// The synthesizer's entry points for the driver: channel messages and the per-batch voice update.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiDecoder;

extern "C" {

// Applies one packed channel message: status and channel in bits 0-7, data bytes in 8-14, 16-22.
MIDI_API void _midiParseSynthMidiMsg(MidiDecoder* decoder, uint32_t message);

// Brings every sounding voice up to date for one batch and runs its kernel into the mix buffers.
MIDI_API void _midiProcessVoice(MidiDecoder* decoder);

}  // extern "C"
