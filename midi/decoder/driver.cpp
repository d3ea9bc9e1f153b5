// The playback driver: MIDI time turned into batches of output, events handed to the synthesizer
// with their instruments loaded first, for file playback and for caller events.
#include "decoder/decoder.h"
#include "decoder/driver.h"
#include "bank/loader.h"
#include "render/render.h"
#include "synth/control.h"

namespace {

constexpr uint8_t kStatusNoteOn = 0x90;
constexpr uint8_t kStatusProgram = 0xC0;
constexpr uint8_t kStatusTempo = 0x10;
constexpr uint8_t kFirstChannelStatus = 0x80;

// Samples per tick at or above 32768 do not fit 16.16: time then moves at the largest step.
constexpr uint64_t kMaxSamplesPerTick = 0x7FFFFFFFu;

// The synthesizer's message word: status byte lowest, then the two data bytes.
uint32_t message_word(const MidiEvent& e) {
  return (uint32_t{e.status} | e.channel) | uint32_t{e.data1} << 8 | uint32_t{e.data2} << 16;
}

// Advances MIDI time by n ticks. The fraction product and its carry are formed in 64 bits so that
// a long pause cannot drop whole multiples of 65536 frames; samplesDue itself stays 32-bit.
void advance(MidiTiming* t, uint32_t n) {
  const uint64_t frac = uint64_t{t->samplesDueFrac} + uint64_t{t->samplesPerTickFrac} * n;
  t->samplesDue += static_cast<uint32_t>(t->samplesPerTick) * n + static_cast<uint32_t>(frac >> 16);
  t->samplesDueFrac = static_cast<uint32_t>(frac & 0xFFFFu);
}

bool batch_due(const MidiDecoder* d) { return d->timing.samplesDue >= d->settings.framesPerBatch; }

// Loads bank object `index` of `kind` unless its slot is already filled: true when it is there.
bool ensure_loaded(MidiDecoder* d, MidiStream* bank, const MidiDecoderParams* params, uint16_t kind,
                   uint32_t index) {
  const void* slot = kind == kLoadPercussion ? static_cast<const void*>(d->patches.percussion[index])
                                              : static_cast<const void*>(d->patches.instruments[index]);
  if (slot != nullptr) return true;
  return _midiLoadInstrument(bank, &params->callbacks, &d->bank, index, kind, &d->patches) == MIDI_OK;
}

// Applies one event: loads what a note-on or program change needs, changes the tempo, or hands the
// message word to the synthesizer. False when a load failed (the message is then not passed).
bool handle_event(MidiDecoder* d, const MidiEvent& e, MidiStream* bank, const MidiDecoderParams* params) {
  if (e.status == kStatusTempo) {
    d->timing.tempo = uint32_t{e.data1} << 16 | uint32_t{e.data2} << 8 | e.channel;
    _midiTick2Sample(&d->timing, d->settings.sampleRate);
    return true;
  }
  if (e.status < kFirstChannelStatus) return true;  // the empty event and the end of a track
  if (e.status == kStatusNoteOn) {
    if (e.channel == kPercussionChannel) {
      const uint32_t index = uint32_t{e.data1} - kFirstPercussionKey;  // wraps for keys below 35
      if (index < kBankPercussion && !ensure_loaded(d, bank, params, kLoadPercussion, index)) return false;
    } else if (!ensure_loaded(d, bank, params, kLoadMelodic, d->channels[e.channel].program)) {
      return false;
    }
  } else if (e.status == kStatusProgram && e.data1 < kBankInstruments) {
    if (!ensure_loaded(d, bank, params, kLoadMelodic, e.data1)) return false;
  }
  const uint32_t word = message_word(e);
  _midiParseSynthMidiMsg(d, word);
  return true;
}

// Renders batch k of the current call into the output block and takes its frames off the time owed.
void render_batch(MidiDecoder* d, MidiOutputInfo* output, uint32_t k) {
  _midiMixBatch(d);
  _midiBatchToBuffer(d->dryBuffer, static_cast<uint8_t*>(output->buffer) + k * d->settings.bytesPerBatch, d);
  d->timing.samplesDue -= d->settings.framesPerBatch;
}

}  // namespace

extern "C" {

MIDI_API void _midiTick2Sample(MidiTiming* timing, uint32_t sampleRate) {
  // tempo * 65536 * rate < 2^64 and division * 10^6 < 2^52: the quotient is exact for any input.
  const uint64_t numerator = uint64_t{timing->tempo} * 65536u * sampleRate;
  const uint64_t denominator = uint64_t{timing->division} * 1000000u;
  uint64_t q = denominator != 0 ? numerator / denominator : kMaxSamplesPerTick;
  if (q > kMaxSamplesPerTick) q = kMaxSamplesPerTick;
  timing->samplesPerTick = static_cast<int32_t>(q >> 16);
  timing->samplesPerTickFrac = static_cast<uint32_t>(q & 0xFFFFu);
}

MIDI_API void _midiInitTime(MidiTiming* timing, uint32_t tempo, uint32_t division, uint32_t sampleRate) {
  timing->tempo = tempo;
  timing->division = division;
  timing->samplesDue = 0;
  timing->samplesDueFrac = 0;
  _midiTick2Sample(timing, sampleRate);
}

MIDI_API int32_t DecoderOpenStream_MIDI(MidiStream* midi, const MidiDecoderParams* params,
                                        MidiDecoder* decoder) {
  // A track table still held from an earlier file is released rather than lost.
  if (decoder->file.tracks != nullptr) {
    params->callbacks.free(decoder->file.tracks, nullptr);
    decoder->file.tracks = nullptr;
  }
  const int32_t result = _midiParseMFHeader(midi, params, &decoder->file);
  if (result != MIDI_OK) {
    DecoderCloseStream_MIDI(midi, params, decoder);
    return result;
  }
  _midiInitTime(&decoder->timing, decoder->file.tempo, decoder->file.division, decoder->settings.sampleRate);
  decoder->state = MIDI_STATE_EVENT;
  return MIDI_OK;
}

MIDI_API int32_t DecoderCloseStream_MIDI(MidiStream* midi, const MidiDecoderParams* params,
                                         MidiDecoder* decoder) {
  if (decoder->file.tracks != nullptr) {
    params->callbacks.free(decoder->file.tracks, nullptr);
    decoder->file.tracks = nullptr;
  }
  if (midi->handle != nullptr) midiCloseStream(midi, kMidiOps, &params->callbacks);
  return MIDI_OK;
}

MIDI_API int32_t DecodeStream_MIDI(MidiStream* midi, MidiOutputInfo* output, MidiStream* bank,
                                   const MidiDecoderParams* params, MidiDecoder* decoder) {
  if (decoder->file.tracks == nullptr) return MIDI_ERR_FAILED;  // no file open
  MidiFileState* file = &decoder->file;
  MidiEvent pending = file->pending;
  uint32_t k = 0;

  while (k != decoder->settings.batchesPerCall && decoder->state != MIDI_STATE_END) {
    if (decoder->state == MIDI_STATE_RENDER) {
      render_batch(decoder, output, k++);
      if (!batch_due(decoder)) decoder->state = file->activeTracks != 0 ? MIDI_STATE_EVENT : MIDI_STATE_END;
      continue;
    }
    if (!handle_event(decoder, pending, bank, params)) return MIDI_ERR_FAILED;
    MidiEvent next;
    if (_midiGetMidiEvent(midi, &params->callbacks, file, &next) != MIDI_OK) return MIDI_ERR_FAILED;
    advance(&decoder->timing, next.tick - pending.tick);
    if (batch_due(decoder)) {
      decoder->state = MIDI_STATE_RENDER;
    } else if (file->activeTracks == 0) {
      decoder->state = MIDI_STATE_END;
    }
    pending = next;
  }

  file->pending = pending;
  output->bytes = k * decoder->settings.bytesPerBatch;
  return decoder->state == MIDI_STATE_END ? MIDI_DECODE_END : MIDI_DECODE_MORE;
}

MIDI_API int32_t DecoderEventInit_MIDI(const MidiEventTiming* timing, MidiDecoder* decoder) {
  if (timing->tempo == 0 || timing->division == 0) return MIDI_ERR_FAILED;
  decoder->file.tempo = timing->tempo;
  decoder->file.division = timing->division;
  _midiInitTime(&decoder->timing, timing->tempo, timing->division, decoder->settings.sampleRate);
  decoder->state = MIDI_STATE_EVENT;
  return MIDI_OK;
}

MIDI_API int32_t DecodeEvent_MIDI(MidiEvent event, MidiOutputInfo* output, MidiStream* bank,
                                  const MidiDecoderParams* params, MidiDecoder* decoder) {
  if (event.reserved != 0) return MIDI_ERR_UNSUPPORTED;
  // A channel above 15 would spill into the status nibble of the message word.
  if (event.status >= kFirstChannelStatus && event.channel > 15) return MIDI_ERR_UNSUPPORTED;

  if (decoder->state == MIDI_STATE_EVENT) {
    if (!handle_event(decoder, event, bank, params)) return MIDI_ERR_FAILED;
    advance(&decoder->timing, event.tick);
  }
  if (!batch_due(decoder)) {
    decoder->state = MIDI_STATE_EVENT;
    return MIDI_DECODE_NEED_EVENT;
  }
  decoder->state = MIDI_STATE_RENDER;
  uint32_t k = 0;
  while (k < decoder->settings.batchesPerCall) {
    render_batch(decoder, output, k++);
    if (!batch_due(decoder)) break;
  }
  output->bytes = k * decoder->settings.bytesPerBatch;
  return MIDI_DECODE_MORE;
}

}  // extern "C"
