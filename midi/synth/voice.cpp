// The voice pool: initialisation at instance creation and freeing a voice.
#include "synth/instance.h"
#include "synth/synth.h"

extern "C" {

void _midiInitVoices(MidiDecoder* decoder, uint32_t count, MidiVoice* first) {
  decoder->voices = first;
  decoder->soundingEnd = first + count;  // the first voice pass brings it down
  for (uint32_t i = 0; i < count; ++i) _midiResetVoice(decoder, &first[i]);
}

void _midiResetVoice(MidiDecoder* /*decoder*/, MidiVoice* voice) {
  MidiVoice& v = *voice;
  v.gainLeft = 0;
  v.gainRight = 0;
  v.stepInt = 1;
  v.stepFrac = 0;
  v.baseStepInt = 1;
  v.baseStepFrac = 0;
  v.flags = 0;
  v.loopEnd = nullptr;
  v.loopLength = 0;
  v.loopFrac = 0;
  v.position = nullptr;
  v.positionFrac = 0;
  v.sampleEnd = nullptr;
  v.pannedLeft = 0;
  v.pannedRight = 0;
  v.levelLeft = 0;
  v.levelRight = 0;
  v.pan = 0;
  v.reverbSend = 0;
  v.chorusSend = 0;
  v.shiftLeft = 0;
  v.shiftRight = 0;
  v.status = 0;
  v.key = 0;
  // Note-on does not clear held or age: a stale held would release the new note at the next
  // pedal-up, and a stale age would skip the first envelope step in release().
  v.held = 0;
  v.age = 0;
  v.channel = nullptr;
  // Percussion notes load no envelope of their own, so they keep this idle one.
  _midiResetEnvelope(&v.envelope, 0, 0, 127, 0);
}

}  // extern "C"
