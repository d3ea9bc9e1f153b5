// The voice record and its pool (placeholder layout until the voice record lands).
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiDecoder;

struct MidiVoice {
  uint32_t placeholder[32];
};

extern "C" {
// Stores the first voice in the instance and frees each of the `count` voices.
MIDI_API void _midiInitVoices(MidiDecoder* decoder, uint32_t count, MidiVoice* first);
}
