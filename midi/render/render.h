// Rendering: batch mixing into the instance's mix buffers and conversion to output PCM.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiDecoder;

extern "C" {

// Renders one batch into the mix buffers: clears them, lets every sounding voice add itself, then
// runs the chorus and the reverb when they are on.
MIDI_API void _midiMixBatch(MidiDecoder* decoder);

// Converts one batch of the dry buffer (left/right pairs in 16-bit PCM units) into the instance's
// output format at dst, saturating: 16-bit little-endian or signed 8-bit, stereo or mono.
MIDI_API void _midiBatchToBuffer(const int32_t* dry, void* dst, const MidiDecoder* decoder);

// Sets `bytes` bytes to zero (no noise is added).
MIDI_API void _midiDitheredSilence(void* buffer, uint32_t bytes);

}  // extern "C"
