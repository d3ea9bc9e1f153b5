// The batch: the voice pass (update as a step, then the kernel), mixing with the effects, and
// conversion of the mixed batch into the caller's PCM format.
#include "effects/effects.h"
#include "fixed.h"
#include "render/arm/zero_arm.h"
#include "render/pcm_paths.h"
#include "render/render.h"
#include "synth/instance.h"
#include "synth/update.h"

#include <bit>

namespace {

using voice_bits::kKernelMask;

constexpr uint32_t kGatherVoices = 128;  // voices looked over at a time by the batch update (the whole pool)

// Whether the voice pass gathers the sounding voices before visiting them (docs/performance.md,
// "Notes on the code"): where a mispredicted branch is dear. On 32-bit ARM the gathering costs
// twice the instructions of a branch per voice.
#if defined(__arm__)
constexpr bool kGatherFirst = false;
#else
constexpr bool kGatherFirst = true;
#endif

uintptr_t address(const int8_t* p) { return reinterpret_cast<uintptr_t>(p); }

void store_le16(uint8_t* out, int32_t v) {
  const auto u = static_cast<uint16_t>(v);
  out[0] = static_cast<uint8_t>(u & 0xFFu);
  out[1] = static_cast<uint8_t>(u >> 8);
}

// One voice's visit in the voice pass: its update, its kernel and the check for its end. Inline at
// each place the pass visits a voice: a call would cost about 6 instructions per voice and batch.
[[gnu::always_inline]] inline void visit_voice(MidiDecoder* decoder, MidiVoice& v, uint32_t batch) {
  if (!voice_update::update(decoder, v)) return;
  // The update's last step: a voice without frames or without a kernel (a null entry) is freed.
  const MidiKernel kernel = gVoiceTable[v.flags & kKernelMask];
  if (kernel == nullptr || v.frameCount == 0) {
    _midiResetVoice(decoder, &v);
    return;
  }
  kernel(&v);
  if ((v.flags & voice_bits::Lo) != 0) return;
  if (v.frameCount < batch || address(v.position) >= address(v.sampleEnd)) _midiResetVoice(decoder, &v);
}

}  // namespace

extern "C" {

MIDI_API void _midiProcessVoice(MidiDecoder* decoder) {
  // Each voice is updated, rendered and checked for its end in one visit: a voice's update and
  // kernel touch only that voice and add into the mix, so visiting the pool once gives the sums of
  // updating every voice, then rendering every voice, then checking every voice. Voices from
  // soundingEnd on are free and not looked at; the pass leaves soundingEnd just past the last
  // voices it found sounding (a voice it frees is dropped on the next pass).
  MidiVoice* const voices = decoder->voices;
  const uint32_t count = decoder->voiceCount;
  const uint32_t batch = decoder->settings.framesPerBatch;
  MidiVoice* const end = decoder->soundingEnd;
  if constexpr (kGatherFirst) {
    const auto scanned = static_cast<uint32_t>(end - voices);
    uint32_t last = 0;  // one past the last voice found sounding
    for (uint32_t first = 0; first < scanned; first += kGatherVoices) {
      const uint32_t stop = scanned - first < kGatherVoices ? scanned : first + kGatherVoices;
      // The sounding voices' indices first, without a branch per voice (docs/performance.md,
      // "Notes on the code").
      uint8_t sounding[kGatherVoices];
      uint32_t found = 0;
      for (uint32_t i = first; i < stop; ++i) {
        sounding[found] = static_cast<uint8_t>(i - first);
        found += voices[i].status != 0 ? 1u : 0u;
      }
      if (found != 0) last = first + sounding[found - 1] + 1u;
      for (uint32_t k = 0; k < found; ++k) visit_voice(decoder, voices[first + sounding[k]], batch);
    }
    decoder->soundingEnd = voices + last;
  } else {
    // Four voices a step, all looked at before any is visited (as the gathering does): an idle
    // four cost one test.
    MidiVoice* v = voices;
    MidiVoice* last = voices;  // one past the last four (or single voice) found sounding
    for (uint32_t i = 0; i < count % 4; ++i, ++v) {
      if (v->status != 0) {
        last = v + 1;
        visit_voice(decoder, *v, batch);
      }
    }
    // The pool's size less count % 4 is a multiple of four: a step that starts before the end
    // stays within the pool.
    for (; v < end; v += 4) {
      const uint8_t s0 = v[0].status, s1 = v[1].status, s2 = v[2].status, s3 = v[3].status;
      if ((s0 | s1 | s2 | s3) == 0) continue;
      last = v + 4;
      if (s0 != 0) visit_voice(decoder, v[0], batch);
      if (s1 != 0) visit_voice(decoder, v[1], batch);
      if (s2 != 0) visit_voice(decoder, v[2], batch);
      if (s3 != 0) visit_voice(decoder, v[3], batch);
    }
    decoder->soundingEnd = last;
  }
}


MIDI_API void _midiDitheredSilence(void* buffer, uint32_t bytes) {
#if MIDI_ARM_PAIRS
  if (bytes != 0 && bytes % 16 == 0 && reinterpret_cast<uintptr_t>(buffer) % 4 == 0) {
    arm_zero::zero_blocks(buffer, bytes);
    return;
  }
#endif
  fx::zero_bytes(buffer, bytes);
}

MIDI_API void _midiMixBatch(MidiDecoder* d) {
  const uint32_t frames = d->settings.framesPerBatch;
  const uint32_t bytes = frames * 2 * sizeof(int32_t);
  _midiDitheredSilence(d->dryBuffer, bytes);
  for (const MidiEffectSlot& effect : kEffects) {
    if (d->*effect.on) _midiDitheredSilence(d->*effect.send, bytes);
  }
  _midiProcessVoice(d);
  for (const MidiEffectSlot& effect : kEffects) {
    if (d->*effect.on) effect.process(d, frames);
  }
}

MIDI_API void _midiBatchToBuffer(const int32_t* dry, void* dst, const MidiDecoder* d) {
  const uint32_t frames = d->settings.framesPerBatch;
  auto* out = static_cast<uint8_t*>(dst);
  const bool stereo = d->settings.channels == 2;
  const bool wide = d->settings.bitsPerSample == 16;
  // One loop per format, so that each is a plain loop the compiler can widen.
  if (stereo && wide && std::endian::native == std::endian::little) {
    uint32_t i = 0;
#if defined(MIDI_HAVE_PCM16_VECTOR)
    i = pcm16_vector(dry, out, 2 * frames);
#endif
#if MIDI_CHECK_VECTORS
    for (uint32_t k = 0; k < i; ++k) {
      const int16_t reference = fx::clamp16(dry[k]);
      int16_t converted;
      __builtin_memcpy(&converted, out + 2 * k, sizeof converted);
      check_same(&converted, &reference, 1);
    }
#endif
    // Host order is the file's order: whole 16-bit values.
    for (; i < 2 * frames; ++i) {
      const auto v = fx::clamp16(dry[i]);
      __builtin_memcpy(out + 2 * i, &v, sizeof v);
    }
  } else if (stereo && wide) {
    for (uint32_t i = 0; i < 2 * frames; ++i) store_le16(out + 2 * i, fx::clamp16(dry[i]));
  } else if (stereo) {
    for (uint32_t i = 0; i < 2 * frames; ++i) out[i] = static_cast<uint8_t>(fx::clamp(fx::asr(dry[i], 8), -128, 127));
  } else if (wide) {
    // The sum of two 32-bit sides is formed in 64 bits: the mix may exceed 16 bits by far.
    for (uint32_t i = 0; i < frames; ++i) {
      const int64_t half = (int64_t{dry[2 * i]} + dry[2 * i + 1]) >> 1;
      store_le16(out + 2 * i, static_cast<int32_t>(fx::clamp<int64_t>(half, -32768, 32767)));
    }
  } else {
    for (uint32_t i = 0; i < frames; ++i) {
      const int64_t sum = (int64_t{dry[2 * i]} + dry[2 * i + 1]) >> 9;
      out[i] = static_cast<uint8_t>(fx::clamp<int64_t>(sum, -128, 127));
    }
  }
}

}  // extern "C"
