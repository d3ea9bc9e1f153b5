// The envelope's step, inline so that the batch update steps it without a call; _midiProcessEnvelope
// is the same step for outside callers.
#pragma once

#include <cstdint>

#include "fixed.h"
#include "synth/voice.h"

namespace envelope {

inline constexpr uint32_t kFullLevel = 0x3FFFFF;  // 22 bits
inline constexpr uint32_t kSustainUnit = 32768;   // level of one unit of the 0..127 sustain scale

inline void end(MidiEnvelope& e) {
  e.stage = EnvelopeStage::Idle;
  e.level = 0;
  e.delta = 0;
  e.count = 0;
}

inline void enter_decay(MidiEnvelope& e) {
  e.stage = EnvelopeStage::Decay;
  e.count = e.decay;
  e.level = kFullLevel;
  e.delta = kFullLevel / e.decay;
}

inline void enter_sustain_at_level(MidiEnvelope& e) {
  e.stage = EnvelopeStage::Sustain;
  e.count = 0;
  e.delta = 0;
  e.level = e.sustainLevel * kSustainUnit;
}

// Advances one step; returns the output 0..255 (bits 14..21 of the new level).
[[gnu::always_inline]] inline uint32_t step(MidiEnvelope& e) {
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
      if (e.count == 0) end(e);
      break;
  }
  return (e.level >> 14) & 0xFF;
}

}  // namespace envelope
