// Counts the voices of a decoder instance by reading its voice pool.
//
// Why the host peeks: the public header keeps MidiDecoder opaque and reports no voice counts, yet
// the renderer's summary and plot want "voices in use" and "channels playing". Rather than copy
// offsets, this file includes the library's own record definitions (midi/decoder/decoder.h and
// midi/synth/voice.h, the headers the library itself is compiled from), so the layout is right on
// every target, 32-bit ARM included, where voice.h pins MidiVoice to 176 bytes with static_asserts.
// It reads only a few fields: the instance's voice pointer, count and the end of the part of the
// pool that can be sounding (the voices past it are free), and each voice's status byte (0 free,
// else 0x90 + channel). Nothing is written.
#include "mediahost/voice_census.h"

#include "decoder/decoder.h"
#include "synth/voice.h"

namespace mediahost {

VoiceCensus voice_census(const MidiDecoder* instance) {
  VoiceCensus census;
  if (instance == nullptr || instance->voices == nullptr) return census;
  census.pool = instance->voiceCount;
  uint32_t active = 0, channels = 0;
  for (const MidiVoice* v = instance->voices; v != instance->soundingEnd; ++v) {
    const uint8_t status = v->status;
    if (status == 0) continue;
    ++active;
    channels |= 1u << (status & 0x0F);
  }
  census.active = active;
  census.channel_mask = static_cast<uint16_t>(channels);
  return census;
}

}  // namespace mediahost
