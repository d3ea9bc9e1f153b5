// The channel record (placeholder layout until channel handling lands).
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiDecoder;

struct MidiChannel {
  uint32_t placeholder[16];
};

extern "C" {
// Resets channels 0..count-1 to their defaults.
MIDI_API void _midiInitChannels(MidiDecoder* decoder, uint32_t count);
}
