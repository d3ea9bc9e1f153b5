// The synthesizer's entry points for the driver and the renderer: channel messages and the update
// of one voice for the coming batch.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiDecoder;
struct MidiVoice;

extern "C" {

// Applies one packed channel message: status and channel in bits 0-7, data bytes in 8-14, 16-22.
MIDI_API void _midiParseSynthMidiMsg(MidiDecoder* decoder, uint32_t message);

// Updates one sounding voice for the coming batch: age, pan glide, envelope, shift codes, bend,
// tremolo and vibrato, the loop bit and the frame count. Frees the voice when it has ended or has
// nothing left to render.
MIDI_API void _midiDispatchVoice(MidiDecoder* decoder, MidiVoice* voice);

}  // extern "C"
