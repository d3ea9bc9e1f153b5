// Batch mixing and conversion of the mixed batch into the caller's PCM format.
#include "decoder/decoder.h"
#include "render/render.h"
#include "synth/control.h"

namespace {

// Arithmetic shift right then saturation into [lo, hi].
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void store_le16(uint8_t* out, int32_t v) {
  const auto u = static_cast<uint16_t>(v);
  out[0] = static_cast<uint8_t>(u & 0xFFu);
  out[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

extern "C" {

MIDI_API void _midiDitheredSilence(void* buffer, uint32_t bytes) {
  auto* p = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < bytes; ++i) p[i] = 0;
}

MIDI_API void _midiMixBatch(MidiDecoder* d) {
  const uint32_t frames = d->settings.framesPerBatch;
  const uint32_t bytes = frames * 2 * sizeof(int32_t);
  _midiDitheredSilence(d->dryBuffer, bytes);
  if (d->chorusOn) _midiDitheredSilence(d->chorusBuffer, bytes);
  if (d->reverbOn) _midiDitheredSilence(d->reverbBuffer, bytes);
  _midiProcessVoice(d);
  if (d->chorusOn) _midiProcessChorus(d->dryBuffer, d->chorusBuffer, &d->chorus, frames);
  if (d->reverbOn) _midiProcessReverb(d->dryBuffer, d->reverbBuffer, &d->reverb, frames);
}

MIDI_API void _midiBatchToBuffer(const int32_t* dry, void* dst, const MidiDecoder* d) {
  const uint32_t frames = d->settings.framesPerBatch;
  auto* out = static_cast<uint8_t*>(dst);
  const bool stereo = d->settings.channels == 2;
  const bool wide = d->settings.bitsPerSample == 16;
  for (uint32_t i = 0; i < frames; ++i) {
    const int32_t left = dry[2 * i];
    const int32_t right = dry[2 * i + 1];
    if (stereo && wide) {
      store_le16(out, clamp(left, -32768, 32767));
      store_le16(out + 2, clamp(right, -32768, 32767));
      out += 4;
    } else if (stereo) {
      out[0] = static_cast<uint8_t>(clamp(left >> 8, -128, 127));
      out[1] = static_cast<uint8_t>(clamp(right >> 8, -128, 127));
      out += 2;
    } else {
      // The sum of two 32-bit sides is formed in 64 bits: the mix may exceed 16 bits by far.
      const int64_t sum = int64_t{left} + right;
      if (wide) {
        store_le16(out, static_cast<int32_t>(sum >> 1 < -32768 ? -32768 : (sum >> 1 > 32767 ? 32767 : sum >> 1)));
        out += 2;
      } else {
        *out++ = static_cast<uint8_t>(sum >> 9 < -128 ? -128 : (sum >> 9 > 127 ? 127 : sum >> 9));
      }
    }
  }
}

}  // extern "C"
