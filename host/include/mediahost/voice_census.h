// A look inside a running decoder instance: how many voices sound and on which MIDI channels.
// The library's public interface reports neither, so this is the one place where the host reads
// the instance record (see voice_census.cpp for why that is safe).
//
//   const mediahost::VoiceCensus now = mediahost::voice_census(decoder.instance());
#pragma once

#include <cstdint>

#include "midi_decoder.h"

namespace mediahost {

struct VoiceCensus {
  uint32_t active = 0;        // voices playing now (a two-layer note counts twice)
  uint32_t pool = 0;          // voices in the pool: twice the polyphony
  uint16_t channel_mask = 0;  // bit c: at least one voice of MIDI channel c (0..15) is playing
};

// Reads the voice pool of `instance` between entry-point calls (never during one). A null
// instance gives an empty census.
VoiceCensus voice_census(const MidiDecoder* instance);

}  // namespace mediahost
