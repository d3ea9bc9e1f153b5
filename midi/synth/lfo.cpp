// Tremolo and vibrato: a 15-bit phase over the quarter sine table, with a fade-in of the depth.
#include "fixed.h"
#include "synth/synth.h"

namespace {

constexpr uint32_t kFadeFull = 65536;
constexpr uint32_t kPhaseMask = 0x7FFF;  // one oscillation is 32768 units

struct LfoStep {
  uint32_t depth;  // depth after the fade-in
  int32_t sine;    // -512..512
};

LfoStep step(MidiLfo& lfo) {
  uint32_t depth = lfo.depth;
  if (lfo.fadeStep != 0) {
    lfo.fade += lfo.fadeStep;
    if (lfo.fade >= kFadeFull) {
      lfo.fade = kFadeFull;
      lfo.fadeStep = 0;
    }
    depth = fx::umul(lfo.fade, depth) >> 16;  // fade <= 2^16, depth < 2^16
  }
  lfo.phase = (lfo.phase + lfo.phaseStep) & kPhaseMask;  // advances before it is used
  const uint32_t quarter = lfo.phase >> 13;
  const uint32_t j = (lfo.phase >> 5) & 0xFF;
  const int32_t rising = quarter == 0 || quarter == 2 ? sine_table[j] : sine_table[256 - j];
  return {depth, quarter < 2 ? rising : -rising};
}

}  // namespace

extern "C" {

uint32_t _midiUpdateTremolo(MidiVoice* voice) {
  const LfoStep s = step(voice->tremolo);
  // 512 + sine is 0..1024: the factor runs from 512 - depth at the crest to 512 at the trough.
  return 512u - (fx::umul(s.depth, static_cast<uint32_t>(512 + s.sine)) >> 10);
}

uint32_t _midiUpdateVibrato(MidiVoice* voice) {
  const LfoStep s = step(voice->vibrato);
  // depth < 2^16, |sine| <= 512: the product fits in 26 bits; divided toward zero
  const int32_t swing = fx::mul(static_cast<int32_t>(s.depth), s.sine) / 512;
  const int16_t position = static_cast<int16_t>(fx::add(64, swing));
  return static_cast<uint32_t>(fx::clamp<int32_t>(position, 0, 127));
}

}  // extern "C"
