// The amplitude envelope: attack, decay, sustain and release, one step per batch.
#include "fixed.h"
#include "synth/synth.h"

namespace {

// Steps a note's amplitude envelope once per batch and returns its output as 0..255. A reset loads
// the times, counted in batches, and leaves the envelope idle; the first step then starts the
// attack, or decay or sustain where the earlier times are zero. Release is entered only through
// its own call. Level, delta and count carry the state between steps.
constexpr uint32_t kFullLevel = 0x3FFFFF;  // 22 bits
constexpr uint32_t kSustainUnit = 32768;   // level of one unit of the 0..127 sustain scale
constexpr uint16_t kMinRelease = 47;

// Keeps the top 8 of the 22 bits: full level gives 255, sustain level 64 (2097152) gives 128.
uint32_t output_of(uint32_t level) { return (level >> 14) & 0xFF; }

// Idle stands for both not started and ended, so another step after the end begins the envelope
// again.
void end(MidiEnvelope& e) {
  e.stage = EnvelopeStage::Idle;
  e.level = 0;
  e.delta = 0;
  e.count = 0;
}

void enter_decay(MidiEnvelope& e) {
  e.stage = EnvelopeStage::Decay;
  e.count = e.decay;
  e.level = kFullLevel;
  // The slope is set for a fall from full to zero, so a higher sustain level is reached sooner:
  // with decay 100 and sustain 64, delta is 41943 and the 51st subtraction crosses 2097152,
  // landing at 2055210.
  e.delta = kFullLevel / e.decay;
}

void enter_sustain_at_level(MidiEnvelope& e) {
  e.stage = EnvelopeStage::Sustain;
  e.count = 0;
  e.delta = 0;
  e.level = e.sustainLevel * kSustainUnit;
}

}  // namespace

extern "C" {

void _midiResetEnvelope(MidiEnvelope* envelope, uint16_t attack, uint16_t decay, uint32_t sustainLevel,
                        uint16_t release) {
  envelope->attack = attack;
  envelope->decay = decay;
  envelope->sustainLevel = sustainLevel;
  // The minimum also keeps the division in _midiReleaseEnvelope from dividing by zero.
  envelope->release = release < kMinRelease ? kMinRelease : release;
  end(*envelope);
}

uint32_t _midiProcessEnvelope(MidiEnvelope* envelope) {
  MidiEnvelope& e = *envelope;
  switch (e.stage) {
    case EnvelopeStage::Idle:
      if (e.attack != 0) {
        e.stage = EnvelopeStage::Attack;
        e.count = e.attack;
        e.delta = kFullLevel / e.attack;
        e.level = e.delta;
      } else if (e.decay != 0) {
        enter_decay(e);
      } else {
        enter_sustain_at_level(e);
      }
      break;
    case EnvelopeStage::Attack:
      if (e.count != 0) {
        --e.count;
        e.level = fx::clamp(fx::uadd(e.level, e.delta), 0u, kFullLevel);  // both 22 bits
      } else if (e.decay != 0) {
        enter_decay(e);
      } else {
        enter_sustain_at_level(e);
      }
      break;
    case EnvelopeStage::Decay:
      if (e.count == 0) {
        end(e);
        break;
      }
      --e.count;
      e.level -= e.delta;
      if (e.sustainLevel == 0) {
        if (e.count == 0) end(e);
      } else if (e.level <= e.sustainLevel * kSustainUnit) {
        // The level stays where the step left it, just below the sustain level.
        e.stage = EnvelopeStage::Sustain;
        e.delta = 0;
        e.count = 0;
      }
      break;
    case EnvelopeStage::Sustain:
      ++e.count;  // 16 bits, wrapping
      break;
    case EnvelopeStage::Release:
      if (e.count == 0) {
        end(e);
        break;
      }
      --e.count;
      e.level -= e.delta;
      // The division rounded delta down, so the last step clears whatever remains of the level.
      if (e.count == 0) end(e);
      break;
  }
  return output_of(e.level);
}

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
