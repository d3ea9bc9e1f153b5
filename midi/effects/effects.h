// Reverb and chorus over the mix buffers (placeholder records until the effects land).
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiReverbState {
  uint32_t placeholder[64];
};

struct MidiChorusState {
  uint32_t placeholder[64];
};

extern "C" {
// Fills the state for the sample rate and clears the reverb memory.
MIDI_API void _midiInitReverb(MidiReverbState* state, void* memory, uint32_t sampleRate);
// Reads `frames` frames of the send buffer and rewrites the dry buffer in place.
MIDI_API void _midiProcessReverb(int32_t* dry, const int32_t* send, MidiReverbState* state, uint32_t frames);
MIDI_API void _midiInitChorus(MidiChorusState* state, void* memory, uint32_t sampleRate);
MIDI_API void _midiProcessChorus(int32_t* dry, const int32_t* send, MidiChorusState* state, uint32_t frames);
}
