// Counts the voices of a decoder instance by reading its voice pool.
//
// Why the host peeks: the public header keeps MidiDecoder opaque and reports no voice counts, yet
// the renderer's summary and plot want "voices in use" and "channels playing". Rather than copy
// offsets, this file includes the library's own record definitions (midi/decoder/decoder.h and
// midi/synth/voice.h, the headers the library itself is compiled from), so the layout is right on
// every target, 32-bit ARM included, where voice.h pins MidiVoice to 176 bytes with static_asserts.
// It reads only two fields: the instance's voice pointer and count, and each voice's status byte
// (0 free, else 0x90 + channel). Nothing is written.
#include "mediahost/voice_census.h"

#include "decoder/decoder.h"
#include "synth/voice.h"

namespace mediahost {

VoiceCensus voice_census(const MidiDecoder* instance) {
  VoiceCensus census;
  if (instance == nullptr || instance->voices == nullptr) return census;
  census.pool = instance->voiceCount;
  for (uint32_t i = 0; i < instance->voiceCount; ++i) {
    const uint8_t status = instance->voices[i].status;
    if (status == 0) continue;
    ++census.active;
    census.channel_mask = static_cast<uint16_t>(census.channel_mask | (1u << (status & 0x0F)));
  }
  return census;
}

}  // namespace mediahost
