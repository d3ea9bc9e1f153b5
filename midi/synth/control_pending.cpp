// The voice update arrives with its own work; until then batches render silence.
#include "synth/control.h"

extern "C" {

MIDI_API void _midiProcessVoice(MidiDecoder*) {}

}  // extern "C"
