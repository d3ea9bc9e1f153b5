// Instance creation and release: the parameter block, the output settings, the work buffer and
// the order in which the rooms' initialisers run.
#include "decoder/decoder.h"

#include "fixed.h"

namespace {

// Where the regions of the work buffer lie, in bytes from its start. Counted in 64 bits: a huge
// batchesPerCall takes the total past 32 bits, and such a buffer is refused rather than wrapped.
struct WorkLayout {
  uint64_t effectOffset[kEffectCount];  // each effect's memory (of no size when it is off), by kEffects
  uint64_t outputOffset;                // output block
  uint64_t total;                       // the size requested
};

// Every effect region starts 2-byte aligned (the lines are 16-bit samples) and its size at the
// highest rate fits 32 bits.
static_assert([] {
  for (const MidiEffectSlot& effect : kEffects) {
    if (effect.memoryAt22050 % 2 != 0 || effect.memoryAt22050 > UINT32_MAX / 44100) return false;
  }
  return true;
}());

WorkLayout work_layout(const MidiDecoder* decoder) {
  const MidiOutputSettings& s = decoder->settings;
  WorkLayout layout{};
  // The effects' regions follow the voices, the last effect's first; each region has the size the
  // effect's own tables are checked against.
  uint64_t at = static_cast<uint64_t>(decoder->voiceCount) * sizeof(MidiVoice);
  for (uint32_t k = kEffectCount; k-- > 0;) {
    layout.effectOffset[k] = at;
    if (decoder->*kEffects[k].on != 0) at += effect_memory_bytes(kEffects[k], decoder);
  }
  layout.outputOffset = at;
  layout.total = layout.outputOffset + uint64_t{s.bytesPerBatch} * s.batchesPerCall;
  return layout;
}

// Releases the instance as DecoderFree_MIDI does. A failing bank close stops the release with
// MIDI_ERR_FAILED unless ignore_close is set (a failed creation must leave nothing behind), or
// the close answers "not open" because an earlier release already closed the stream.
int32_t release_instance(MidiStream* bank, const MidiDecoderParams* params, MidiDecoder** instance,
                         bool ignore_close) {
  MidiDecoder* decoder = *instance;
  const MidiCallbackTable* callbacks = &params->callbacks;
  if (decoder->workBuffer != nullptr) {
    callbacks->free(decoder->workBuffer, nullptr);
    decoder->workBuffer = nullptr;
    decoder->voices = nullptr;
    decoder->soundingEnd = nullptr;
  }
  const int32_t closed = midiCloseStream(bank, kBankOps, callbacks);
  if (closed != 0 && !ignore_close) {
    const bool closed_before = closed == MIDI_ERR_INVALID && decoder->bankCloseFailed != 0;
    if (!closed_before) {
      decoder->bankCloseFailed = 1;
      return MIDI_ERR_FAILED;
    }
  }
  _midiFreeAllInstruments(callbacks, &decoder->patches, &decoder->bank);
  callbacks->free(decoder, nullptr);
  *instance = nullptr;
  return MIDI_OK;
}

}  // namespace

extern "C" {

MIDI_API int32_t _midiParseDecoderParams(MidiDecoder* decoder, const MidiDecoderParams* params) {
  MidiOutputSettings& s = decoder->settings;
  switch (params->rateCode) {
    case MIDI_RATE_22050: s.sampleRate = 22050; break;
    case MIDI_RATE_44100: s.sampleRate = 44100; break;
    default: return MIDI_ERR_UNSUPPORTED;
  }
  if (params->channels != 1 && params->channels != 2) return MIDI_ERR_UNSUPPORTED;
  if (params->bitsPerSample != 8 && params->bitsPerSample != 16) return MIDI_ERR_UNSUPPORTED;
  s.bitsPerSample = params->bitsPerSample;
  s.channels = params->channels;
  s.bytesPerFrame = s.bitsPerSample * s.channels / 8;
  s.framesPerBatch = s.sampleRate / 1000;
  s.bytesPerBatch = s.framesPerBatch * s.bytesPerFrame;
  s.batchesPerCall = params->batchesPerCall;

  if (params->leftLevel > 127 || params->rightLevel > 127) return MIDI_ERR_INVALID;
  if (params->polyphony < 24 || params->polyphony > 64) return MIDI_ERR_UNSUPPORTED;
  decoder->leftLevel = static_cast<uint16_t>(params->leftLevel);
  decoder->rightLevel = static_cast<uint16_t>(params->rightLevel);
  decoder->reverbOn = params->reverbOn != 0 ? 1 : 0;  // the parameter block names its switches
  decoder->chorusOn = params->chorusOn != 0 ? 1 : 0;
  decoder->voiceCount = static_cast<uint16_t>(2 * params->polyphony);

  const WorkLayout layout = work_layout(decoder);
  if (layout.total > UINT32_MAX) return MIDI_ERR_NOMEM;
  void* block = nullptr;
  params->callbacks.alloc(&block, static_cast<uint32_t>(layout.total), nullptr);
  if (block == nullptr) return MIDI_ERR_NOMEM;
  decoder->workBuffer = static_cast<uint8_t*>(block);

  // Every frame of a batch on both sides: framesPerBatch * 8 bytes of each mix buffer.
  const auto mix_bytes = static_cast<uint32_t>(s.framesPerBatch * 2 * sizeof(int32_t));
  fx::zero_bytes(decoder->dryBuffer, mix_bytes);
  for (const MidiEffectSlot& effect : kEffects) fx::zero_bytes(decoder->*effect.send, mix_bytes);
  decoder->state = MIDI_STATE_EVENT;
  return MIDI_OK;
}

MIDI_API void _midiInitSound(MidiOutputInfo* output, const MidiDecoder* decoder, void* outputBlock) {
  const MidiOutputSettings& s = decoder->settings;
  output->buffer = outputBlock;
  output->sampleRate = s.sampleRate;
  output->channels = s.channels;
  output->bitsPerSample = s.bitsPerSample;
  output->bytes = s.bytesPerBatch * s.batchesPerCall;  // fits: the work buffer that holds it did
}

MIDI_API int32_t DecoderInitAlloc_MIDI(MidiStream* bank, MidiOutputInfo* output, const MidiDecoderParams* params,
                                       MidiDecoder** instance) {
  const MidiCallbackTable* callbacks = &params->callbacks;
  void* block = nullptr;
  callbacks->alloc(&block, sizeof(MidiDecoder), nullptr);
  *instance = static_cast<MidiDecoder*>(block);
  if (block == nullptr) return MIDI_ERR_NOMEM;
  MidiDecoder* decoder = *instance;
  // The whole record starts zeroed: the bank state and the loaded-object tables must, no work
  // buffer is held, and no member is left indeterminate for a later call to read.
  fx::zero_bytes(decoder, sizeof(MidiDecoder));

  if (midiOpenStream(bank, kBankOps, callbacks) != 0) {
    callbacks->free(decoder, nullptr);
    *instance = nullptr;
    return MIDI_ERR_INVALID;
  }
  if (_midiParseBankHeader(bank, callbacks, &decoder->bank) != 0) {
    release_instance(bank, params, instance, true);
    return MIDI_ERR_FAILED;
  }
  const int32_t parsed = _midiParseDecoderParams(decoder, params);
  if (parsed != MIDI_OK) {
    release_instance(bank, params, instance, true);
    return parsed;
  }

  const WorkLayout layout = work_layout(decoder);
  uint8_t* work = decoder->workBuffer;
  decoder->voices = reinterpret_cast<MidiVoice*>(work);
  _midiInitVoices(decoder, decoder->voiceCount, decoder->voices);
  _midiInitChannels(decoder, kMidiChannelCount);
  for (uint32_t k = kEffectCount; k-- > 0;) {
    if (decoder->*kEffects[k].on != 0) kEffects[k].init(decoder, work + layout.effectOffset[k]);
  }
  _midiInitSound(output, decoder, work + layout.outputOffset);
  return MIDI_OK;
}

MIDI_API int32_t DecoderFree_MIDI(MidiStream* bank, const MidiDecoderParams* params, MidiDecoder** instance) {
  if (instance == nullptr || *instance == nullptr) return MIDI_ERR_FAILED;
  return release_instance(bank, params, instance, false);
}

}  // extern "C"
