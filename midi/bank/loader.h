// Loading instruments, percussion patches and samples from the bank on first use.
#pragma once

#include <cstdint>

#include "bank/bank.h"

inline constexpr uint32_t kLoadMelodic = 0;
inline constexpr uint32_t kLoadPercussion = 1;

extern "C" {

// Loads instrument `index` (kind 0, 0..127) or percussion patch `index` (kind 1, 0..46) with the
// samples it uses. MIDI_OK, or a failure code.
MIDI_API int32_t _midiLoadInstrument(MidiStream* bank, const MidiCallbackTable* callbacks, MidiBankState* state,
                                     uint32_t index, uint32_t kind, MidiPatchTables* tables);

}  // extern "C"
