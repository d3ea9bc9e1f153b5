// The library's version record: one read-only record shared by every caller.
#include "midi_decoder.h"

namespace {

constexpr MidiVersionInfo kVersionInfo = {
    {5, 0, 0, 17},
    {'M', 'O', 'N', '\0'},
    "midi.lib",
    "V5.1 Alpha",
    "Mon Aug 29 17:56:24 2005",
};

}  // namespace

extern "C" MIDI_API const MidiVersionInfo* _codecGetLibVersion_Midi(void) { return &kVersionInfo; }
