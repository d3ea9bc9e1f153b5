// Instrument loading arrives with its own work; until then every load succeeds without reading.
#include "bank/loader.h"

extern "C" {

MIDI_API int32_t _midiLoadInstrument(MidiStream*, const MidiCallbackTable*, MidiBankState*, uint32_t, uint32_t,
                                     MidiPatchTables*) {
  return MIDI_OK;
}

}  // extern "C"
