// The per-batch voice update: live channel controls reach the sounding voices, the loop bit and the
// frame count keep the kernels inside the wave data, and finished voices are freed. The common path
// is inline in synth/update.h; the paths of glides, bends and modulation live here.
#include "synth/update.h"

#include "fixed.h"
#include "synth/control.h"
#include "synth/instance.h"
#include "synth/synth.h"

namespace voice_update {

namespace {

constexpr uint8_t kVibratoRange = 1;  // semitones swept by the vibrato's bend position

}  // namespace

// Toward the channel's pan by 2 per batch (1 for the last step), with the gains rebuilt from the
// levels.
void glide_pan(MidiVoice& v, uint8_t target) {
  const int32_t distance = int32_t{target} - v.pan;
  const int32_t move = distance == 1 || distance == -1 ? distance : (distance > 0 ? 2 : -2);
  v.pan = static_cast<uint8_t>(v.pan + move);
  v.gainLeft = v.pan == 127 ? 0 : fx::umul(v.levelLeft >> 7, 128u - v.pan);
  v.gainRight = fx::umul(v.levelRight >> 7, v.pan);
  v.pannedLeft = v.gainLeft >> 8;
  v.pannedRight = v.gainRight >> 8;
}

void bend(MidiVoice& v, const MidiChannel& channel) {
  _midiBendPitch(v.baseStepInt, v.baseStepFrac, &v.stepInt, &v.stepFrac, channel.bend, channel.bendRange);
  v.stepShift = step_shift(v.stepInt, v.stepFrac);
  mark_step(v, false);
}

void restore_step(MidiVoice& v) {
  v.stepInt = v.baseStepInt;
  v.stepFrac = v.baseStepFrac;
  v.stepShift = v.baseStepShift;
  mark_step(v, true);
}

// The depth is recomputed from the channel first; a product of 0 switches the oscillator off for
// the rest of the note.
void modulate(MidiVoice& v, const MidiChannel& channel) {
  const uint32_t pressure = channel.pressure / 2u;
  const uint32_t m = channel.modulation > pressure ? channel.modulation : pressure;
  if (v.tremolo.depth != 0) {
    v.tremolo.depth = fx::umul(m, tremTable[channel.program].depth * 2u) / 127;
    const uint32_t factor = _midiUpdateTremolo(&v);  // 512 = unity
    if ((v.flags & voice_bits::kEnvelope) == 0) {
      // Nothing else rebuilds the gains of a voice without envelope: start from the panned level
      // so that the factors of successive batches do not compound.
      v.gainLeft = v.pannedLeft << 8;
      v.gainRight = v.pannedRight << 8;
    }
    v.gainLeft = fx::umul(v.gainLeft >> 9, factor);
    v.gainRight = fx::umul(v.gainRight >> 9, factor);
    refresh_shift_codes(v);
  }
  if (v.vibrato.depth != 0) {
    v.vibrato.depth = fx::umul(m, vibrTable[channel.program].depth * 6u) / 127;
    const auto position = static_cast<uint8_t>(_midiUpdateVibrato(&v));
    _midiBendPitch(v.stepInt, v.stepFrac, &v.stepInt, &v.stepFrac, position, kVibratoRange);
    v.stepShift = step_shift(v.stepInt, v.stepFrac);
    mark_step(v, false);
  }
}

void follow_channel(MidiVoice& v, const MidiChannel& channel) {
  using namespace voice_bits;
  // The tremolo recomputes the codes from the gains it scales; until then they follow the gains.
  const bool modulated = channel.modulation != 0 || channel.pressure != 0;
  if (!modulated || v.tremolo.depth == 0) refresh_shift_codes(v);
  if (channel.bend != kBendCentre) {
    bend(v, channel);
  } else if ((v.flags & Sb) != 0) {
    restore_step(v);
  }
  if (modulated) modulate(v, channel);
}

}  // namespace voice_update

extern "C" {

MIDI_API void _midiDispatchVoice(MidiDecoder* decoder, MidiVoice* voice) {
  if (!voice_update::update(decoder, *voice)) return;
  if (!kernel_present(voice->flags & voice_bits::kKernelMask) || voice->frameCount == 0)
    _midiResetVoice(decoder, voice);
}

}  // extern "C"
