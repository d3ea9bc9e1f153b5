// Test build only: hooks through which the driver reports what it hands to the synthesizer.
#pragma once

#include <cstdint>

struct MidiDecoder;

extern "C" {
void midi_probe_message(MidiDecoder* decoder, uint32_t word);
void midi_probe_batch(MidiDecoder* decoder, uint32_t index_in_call);
void midi_probe_load(MidiDecoder* decoder, uint32_t kind, uint32_t index);
}
