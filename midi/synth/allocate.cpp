// Choosing the voice for a new note: percussion exclusive groups, free, releasing, then oldest.
#include "synth/instance.h"
#include "synth/synth.h"

namespace {

// Drum keys that cut one another, named by the General MIDI percussion map; every other key is
// a group of its own, so a drum re-struck on its key cuts its previous sound.
uint8_t exclusive_group(uint8_t key) {
  switch (key) {
    case 44:
    case 46: return 42;  // closed, pedal and open hi-hat
    case 72: return 71;  // short and long whistle
    case 74: return 73;  // short and long guiro
    case 79: return 78;  // mute and open cuica
    case 81: return 80;  // mute and open triangle
    default: return key;
  }
}

uint32_t channel_of(const MidiVoice& v) { return v.status & 0x0Fu; }

}  // namespace

extern "C" {

const int16_t gMidiChanPriority[kStealPriorityEntries] = {2,  3,  4,  5,  6,  7,  8,  9,
                                                                   10, 1,  11, 12, 13, 14, 15, 16};

MIDI_API MidiVoice* _midiGetBestVoiceToUse(MidiDecoder* decoder, uint32_t message) {
  const MidiMessage m = MidiMessage::unpack(message);
  MidiVoice* const voices = decoder->voices;
  const uint32_t count = decoder->voiceCount;
  if (count == 0) return nullptr;

  if (m.channel == kPercussionChannel) {
    const uint8_t group = exclusive_group(m.data1);
    MidiVoice* last = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      const MidiVoice& v = voices[i];
      if (v.status != 0 && channel_of(v) == kPercussionChannel && exclusive_group(v.key) == group) last = &voices[i];
    }
    if (last != nullptr) return last;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (voices[i].status == 0) return &voices[i];
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (_midiInRelease(&voices[i].envelope) != 0) return &voices[i];
  }
  MidiVoice* oldest = &voices[0];
  for (uint32_t i = 1; i < count; ++i) {
    const MidiVoice& v = voices[i];
    if (v.age > oldest->age ||
        (v.age == oldest->age && gMidiChanPriority[channel_of(v)] > gMidiChanPriority[channel_of(*oldest)])) {
      oldest = &voices[i];
    }
  }
  return oldest;
}

}  // extern "C"
