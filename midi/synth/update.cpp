// The per-batch voice update: live channel controls reach the sounding voices, the loop bit and the
// frame count keep the kernels inside the wave data, and finished voices are freed.
#include "fixed.h"
#include "synth/control.h"
#include "synth/instance.h"
#include "synth/synth.h"

namespace {

using namespace voice_bits;

constexpr uint8_t kBendCentre = 64;
constexpr uint8_t kVibratoRange = 1;  // semitones swept by the vibrato's bend position

// _midiToPower(0xFFFFFFFF, gain, 0), the only form the update asks for, worked out in place: it
// runs up to four times per voice and batch. 33 less the bit length of the gain rounded at the bit
// below its top, at most 31 and at least 0.
uint8_t shift_code(uint32_t gain) {
  uint32_t n = fx::bit_length(gain);
  if (n >= 2 && ((gain >> (n - 2)) & 1) != 0) ++n;
  return static_cast<uint8_t>(n >= 33 ? 0 : (n < 2 ? 31 : 33 - n));
}

void refresh_shift_codes(MidiVoice& v) {
  if ((v.flags & Ml) != 0) return;
  v.shiftLeft = shift_code(v.gainLeft);
  v.shiftRight = shift_code(v.gainRight);
}

uintptr_t address(const int8_t* p) { return reinterpret_cast<uintptr_t>(p); }

// Whole source bytes the position moves in `frames` frames from fraction `frac`: one per frame
// without Pi, else the whole part of frames x step + frac. frames <= 44 keeps every term below
// 2^38, so the sum is exact in 64 bits for any step.
uint64_t bytes_advanced(const MidiVoice& v, uint32_t frames) {
  if ((v.flags & Pi) == 0) return frames;
  const uint64_t fraction = uint64_t{frames} * v.stepFrac + v.positionFrac;
  return uint64_t{frames} * v.stepInt + (fraction >> 32);
}

// Pan glide: toward the channel's pan by 2 per batch (1 for the last step), with the gains rebuilt
// from the levels in the batches where it moves.
void glide_pan(MidiVoice& v, uint8_t target) {
  if (v.pan == target) return;
  const int32_t distance = int32_t{target} - v.pan;
  const int32_t move = distance == 1 || distance == -1 ? distance : (distance > 0 ? 2 : -2);
  v.pan = static_cast<uint8_t>(v.pan + move);
  v.gainLeft = v.pan == 127 ? 0 : fx::umul(v.levelLeft >> 7, 128u - v.pan);
  v.gainRight = fx::umul(v.levelRight >> 7, v.pan);
  v.pannedLeft = v.gainLeft >> 8;
  v.pannedRight = v.gainRight >> 8;
}

// Tremolo and vibrato while the channel's modulation or pressure is up. The depth is recomputed
// from the channel first; a product of 0 switches the oscillator off for the rest of the note.
void modulate(MidiVoice& v, const MidiChannel& channel) {
  const uint32_t pressure = channel.pressure / 2u;
  const uint32_t m = channel.modulation > pressure ? channel.modulation : pressure;
  if (v.tremolo.depth != 0) {
    v.tremolo.depth = fx::umul(m, tremTable[channel.program].depth * 2u) / 127;
    const uint32_t factor = _midiUpdateTremolo(&v);  // 512 = unity
    if ((v.flags & kEnvelope) == 0) {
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
  }
}

// Frame budget. n << stepShift bounds the bytes a batch reads whenever 2^stepShift is at least the
// step. Whole steps that are no power of two exceed it (3.0 keeps shift 1), and only where the
// bound fails the exact position after the batch decides as well: a looping voice that reaches its
// loop end gets Lp, and a voice that does not loop renders only the frames whose read lies before
// the sample's end. Wherever the bound holds these tests could change nothing, so they are skipped.
// Without Pi a batch reads one byte per frame, never more than n.
bool bound_may_fail(const MidiVoice& v) {
  if ((v.flags & Pi) == 0) return false;
  if (v.stepShift >= 31) return true;
  return fx::join32_32(v.stepInt, v.stepFrac) > uint64_t{1} << (32 + v.stepShift);
}

void budget_frames(MidiVoice& v) {
  const uint32_t n = v.frameCount;
  const uint32_t u = v.stepShift >= 32 ? 0u : n << v.stepShift;
  const uintptr_t position = address(v.position);
  if (v.loopEnd != nullptr && v.loopLength != 0) {
    const uintptr_t loop_end = address(v.loopEnd);
    const uintptr_t left = position < loop_end ? loop_end - position : 0;
    const bool reaches = u >= left || (bound_may_fail(v) && bytes_advanced(v, n) >= left);
    v.flags = static_cast<uint16_t>(reaches ? v.flags | Lp : v.flags & ~Lp);
    return;
  }
  const uintptr_t end = address(v.sampleEnd);
  const uintptr_t left = position < end ? end - position : 0;
  uint32_t frames = n;
  if (u >= left) frames = n - (v.stepShift >= 32 ? 0u : static_cast<uint32_t>(u - left) >> v.stepShift);
  if (bound_may_fail(v)) {
    // Frame k reads at the position advanced by k steps: keep the frames whose read is inside.
    while (frames != 0 && bytes_advanced(v, frames - 1) >= left) --frames;
  }
  v.frameCount = frames;
}

}  // namespace

extern "C" {

MIDI_API void _midiDispatchVoice(MidiDecoder* decoder, MidiVoice* voice) {
  MidiVoice& v = *voice;
  const MidiChannel& channel = *v.channel;
  v.age += 1;
  glide_pan(v, channel.pan);
  if ((v.flags & kEnvelope) != 0) {
    const uint32_t e = _midiProcessEnvelope(&v.envelope);
    if (e == 0 && v.envelope.stage != EnvelopeStage::Attack) {
      _midiResetVoice(decoder, voice);  // released, decayed or sustained at 0: the voice ended
      return;
    }
    v.gainLeft = fx::umul(v.pannedLeft, e);  // pannedLeft < 2^24, e <= 255
    v.gainRight = fx::umul(v.pannedRight, e);
  }
  // The tremolo recomputes the codes from the gains it scales; until then they follow the gains.
  const bool modulated = channel.modulation != 0 || channel.pressure != 0;
  if (!modulated || v.tremolo.depth == 0) refresh_shift_codes(v);
  if (channel.bend == kBendCentre) {
    v.stepInt = v.baseStepInt;
    v.stepFrac = v.baseStepFrac;
    v.stepShift = v.baseStepShift;
  } else {
    _midiBendPitch(v.baseStepInt, v.baseStepFrac, &v.stepInt, &v.stepFrac, channel.bend, channel.bendRange);
    v.stepShift = step_shift(v.stepInt, v.stepFrac);
  }
  if (modulated) modulate(v, channel);
  budget_frames(v);
  if (!kernel_present(v.flags & kKernelMask) || v.frameCount == 0) _midiResetVoice(decoder, voice);
}

}  // extern "C"
