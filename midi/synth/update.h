// The per-batch voice update, inline so that the voice pass updates each voice without a call
// (_midiDispatchVoice is the same update for outside callers). Its rarer paths stay in update.cpp.
#pragma once

#include <cstdint>

#include "fixed.h"
#include "synth/envelope.h"
#include "synth/instance.h"
#include "synth/synth.h"

namespace voice_update {

inline constexpr uint8_t kBendCentre = 64;

// Defined in update.cpp. A pan glide's step while the voice's pan is not the channel's.
void glide_pan(MidiVoice& v, uint8_t target);
// The step after the channel's bend, away from the centre.
void bend(MidiVoice& v, const MidiChannel& channel);
// The base step again, where a bend or the vibrato changed it and the bend is back at the centre.
void restore_step(MidiVoice& v);
// Tremolo and vibrato while the channel's modulation or pressure is up.
void modulate(MidiVoice& v, const MidiChannel& channel);
// The shift codes, the bend and the oscillators where the channel's modulation or pressure is up
// or its bend is away from the centre.
void follow_channel(MidiVoice& v, const MidiChannel& channel);

// _midiToPower(0xFFFFFFFF, gain, 0), the only form the update asks for, worked out in place: it
// runs up to four times per voice and batch. 33 less the bit length of the gain rounded at the bit
// below its top, at most 31 and at least 0: for a gain of 2 or more, with z leading zero bits, z + 1
// less that bit.
inline uint8_t shift_code(uint32_t gain) {
  if (gain < 2) return 31;
  const auto z = static_cast<uint32_t>(__builtin_clz(gain));  // at most 30
  return static_cast<uint8_t>(z + 1 - (((gain << z) >> 30) & 1));
}

inline void refresh_shift_codes(MidiVoice& v) {
  if ((v.flags & voice_bits::Ml) != 0) return;
  v.shiftLeft = shift_code(v.gainLeft);
  v.shiftRight = shift_code(v.gainRight);
}

inline uintptr_t address(const int8_t* p) { return reinterpret_cast<uintptr_t>(p); }

// Whole source bytes the position moves in `frames` frames: one per frame without Pi, else the
// steps' from the position's fraction.
inline uint64_t bytes_advanced(const MidiVoice& v, uint32_t frames) {
  if ((v.flags & voice_bits::Pi) == 0) return frames;
  return stepped_by<uint64_t>(frames, v.stepInt, v.stepFrac, v.positionFrac).bytes;
}

// Frame budget. n << stepShift bounds the bytes a batch reads whenever 2^stepShift is at least the
// step. Whole steps that are no power of two exceed it (3.0 keeps shift 1), and only where the
// bound fails the exact position after the batch decides as well: a looping voice that reaches its
// loop end gets Lp, and a voice that does not loop renders only the frames whose read lies before
// the sample's end. Wherever the bound holds these tests could change nothing, so they are skipped.
// Without Pi a batch reads one byte per frame, never more than n.
constexpr bool step_outruns_shift(uint32_t whole, uint32_t fraction, uint32_t shift) {
  if (shift >= 31) return true;
  // The step above 2^shift, in 32 bits: a larger whole part, or that power with a fraction.
  const uint32_t bound = 1u << shift;
  return whole > bound || (whole == bound && fraction != 0);
}

// Brings Bf and Sb up to date after the step or its shift changed: Bf, with Pi, where the bound
// fails; Sb where the step is not the base step. The update reads Bf instead of the step, and
// restores the base step only where Sb says that it changed.
inline void mark_step(MidiVoice& v, bool base) {
  using namespace voice_bits;
  auto flags = static_cast<uint16_t>(v.flags & ~(Bf | Sb));
  if ((flags & Pi) != 0 && step_outruns_shift(v.stepInt, v.stepFrac, v.stepShift)) flags |= Bf;
  if (!base) flags |= Sb;
  v.flags = flags;
}

inline bool bound_may_fail(const MidiVoice& v) { return (v.flags & voice_bits::Bf) != 0; }

inline void budget_frames(MidiVoice& v) {
  using namespace voice_bits;
  const uint32_t n = v.frameCount;
  const uint32_t u = fx::shl_or_zero(n, v.stepShift);
  const uintptr_t position = address(v.position);
  if ((v.flags & Lo) != 0) {
    const uintptr_t loop_end = address(v.loopEnd);
    const uintptr_t left = position < loop_end ? loop_end - position : 0;
    const bool reaches = u >= left || (bound_may_fail(v) && bytes_advanced(v, n) >= left);
    // Stored only when it changes: most batches keep the bit of the one before.
    if (reaches != ((v.flags & Lp) != 0)) v.flags = static_cast<uint16_t>(v.flags ^ Lp);
    return;
  }
  const uintptr_t end = address(v.sampleEnd);
  const uintptr_t left = position < end ? end - position : 0;
  uint32_t frames = n;
  if (u >= left) frames = n - fx::shr_or_zero(static_cast<uint32_t>(u - left), v.stepShift);
  if (bound_may_fail(v)) {
    // Frame k reads at the position advanced by k steps: keep the frames whose read is inside.
    while (frames != 0 && bytes_advanced(v, frames - 1) >= left) --frames;
  }
  v.frameCount = frames;
}

// Updates the sounding voice for the coming batch as _midiDispatchVoice describes, up to the last
// step: freeing a voice left without frames or without a kernel is the caller's (the voice pass
// finds the kernel missing in the kernel table). False when it freed the voice: its envelope ended.
[[gnu::always_inline]] inline bool update(MidiDecoder* decoder, MidiVoice& v) {
  using namespace voice_bits;
  const MidiChannel& channel = *v.channel;
  v.age += 1;
  if (v.pan != channel.pan) glide_pan(v, channel.pan);
  if ((v.flags & kEnvelope) != 0) {
    const uint32_t e = envelope::step(v.envelope);
    if (e == 0 && v.envelope.stage != EnvelopeStage::Attack) {
      _midiResetVoice(decoder, &v);  // released, decayed or sustained at 0: the voice ended
      return false;
    }
    v.gainLeft = fx::umul(v.pannedLeft, e);  // pannedLeft < 2^24, e <= 255
    v.gainRight = fx::umul(v.pannedRight, e);
  }
  // No modulation, no pressure and the bend at the centre, in one test: the codes follow the gains
  // and the step is the base step. Anything else is follow_channel's.
  if ((channel.modulation | channel.pressure | (channel.bend ^ kBendCentre)) == 0) {
    refresh_shift_codes(v);
    if ((v.flags & Sb) != 0) restore_step(v);
  } else {
    follow_channel(v, channel);
  }
  budget_frames(v);
  return true;
}

}  // namespace voice_update
