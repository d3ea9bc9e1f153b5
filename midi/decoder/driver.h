// The playback driver's timing operations (the decode entry points are in the public header).
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiTiming;

extern "C" {

// Stores tempo and division, clears the samples owed and recomputes samples per tick.
MIDI_API void _midiInitTime(MidiTiming* timing, uint32_t tempo, uint32_t division, uint32_t sampleRate);

// Recomputes the 16.16 samples per tick from the record's tempo and division:
// tempo * 65536 * rate / (division * 10^6), truncated; 32768 or more saturates at 0x7FFFFFFF.
MIDI_API void _midiTick2Sample(MidiTiming* timing, uint32_t sampleRate);

}  // extern "C"
