// Channel messages and the voice update arrive with their own work; until then messages change
// nothing and batches render silence.
#include "synth/control.h"

extern "C" {

MIDI_API void _midiParseSynthMidiMsg(MidiDecoder*, uint32_t) {}

MIDI_API void _midiProcessVoice(MidiDecoder*) {}

}  // extern "C"
