// The amplitude envelope: attack, decay, sustain and release, one step per batch.
#include "synth/envelope.h"
#include "synth/synth.h"

namespace {

constexpr uint16_t kMinRelease = 47;

}  // namespace

extern "C" {

void _midiResetEnvelope(MidiEnvelope* envelope, uint16_t attack, uint16_t decay, uint32_t sustainLevel,
                        uint16_t release) {
  envelope->attack = attack;
  envelope->decay = decay;
  envelope->sustainLevel = sustainLevel;
  envelope->release = release < kMinRelease ? kMinRelease : release;
  envelope::end(*envelope);
}

uint32_t _midiProcessEnvelope(MidiEnvelope* envelope) { return envelope::step(*envelope); }

void _midiReleaseEnvelope(MidiEnvelope* envelope) {
  MidiEnvelope& e = *envelope;
  if (e.stage != EnvelopeStage::Attack && e.stage != EnvelopeStage::Decay &&
      e.stage != EnvelopeStage::Sustain) {
    return;  // not started, already releasing or ended
  }
  e.stage = EnvelopeStage::Release;
  e.count = e.release;            // at least 47: loaded only through _midiResetEnvelope
  e.delta = e.level / e.release;  // a straight line to 0
}

uint32_t _midiInRelease(const MidiEnvelope* envelope) {
  return envelope->stage == EnvelopeStage::Release ? 1 : 0;
}

}  // extern "C"
