// The instance record: what the control side (channels, voices), the renderer (mix buffers, output
// settings, levels) and the entry points share, with the records of the rooms below it (bank, file,
// effects). It is defined here, in the lowest room that works on the instance as a whole; the
// renderer and the entry points build on it, and nothing below synth/ knows it.
#pragma once

#include <cstdint>

#include "bank/bank.h"
#include "effects/effects.h"
#include "midi_decoder.h"
#include "smf/smf.h"
#include "synth/synth.h"

inline constexpr uint32_t kMaxBatchFrames = 44;  // frames per batch at 44100 Hz, the most a batch holds

// Derived from the parameter block at creation; never change afterwards.
struct MidiOutputSettings {
  uint32_t sampleRate;      // 22050 or 44100
  uint32_t bitsPerSample;   // 8 or 16
  uint32_t channels;        // 1 or 2
  uint32_t bytesPerFrame;   // 1, 2 or 4
  uint32_t bytesPerBatch;   // framesPerBatch * bytesPerFrame, 22..176
  uint32_t framesPerBatch;  // sampleRate / 1000: 22 or 44
  uint32_t batchesPerCall;  // the parameter as given
};

// The instance. One block from alloc (null record) plus one work buffer.
struct MidiDecoder {
  MidiVoice* voices;                       // first voice record, at the start of the work buffer
  MidiChannel channels[kMidiChannelCount]; // MIDI channels 0..15
  int32_t dryBuffer[kMaxBatchFrames * 2];    // one batch, left/right interleaved, 16-bit PCM units
  int32_t reverbBuffer[kMaxBatchFrames * 2]; // reverb send
  int32_t chorusBuffer[kMaxBatchFrames * 2]; // chorus send
  MidiOutputSettings settings;
  uint16_t leftLevel;  // 0..127
  uint16_t rightLevel; // 0..127
  uint32_t reverbOn;   // 0 or 1
  uint32_t chorusOn;   // 0 or 1
  uint16_t voiceCount; // 2 * polyphony: 48..128
  uint32_t state;      // MIDI_STATE_*
  uint8_t* workBuffer; // null until allocated, and again once released
  MidiTiming timing;
  MidiChorusState chorus;
  MidiReverbState reverb;
  MidiBankState bank;
  MidiPatchTables patches;
  MidiFileState file;
  // Set when a release found the bank stream's close failing: the stream is closed from then on,
  // and a later release may complete without it.
  uint32_t bankCloseFailed;
  // Every voice from here to the end of the pool is free: a note-on moves it past the voice it
  // starts, and the voice pass brings it back to the last sounding voices it saw, so that the
  // pass looks only at the part of the pool that has sounded lately (new voices take the first
  // free record, so the sounding voices gather at the front). Null while no pool is held.
  MidiVoice* soundingEnd;
};

// Keeps soundingEnd past a voice that is about to sound.
inline void mark_sounding(MidiDecoder* decoder, MidiVoice& voice) {
  if (&voice >= decoder->soundingEnd) decoder->soundingEnd = &voice + 1;
}

// The effects, each described once: the instance's switch, state and send buffer, the channel's
// send level, the voice's send level and buffer and the kernel bit that feeds it, its memory at
// 22050 Hz (doubled at 44100 Hz), and its two operations. Listed in the order the mixer runs them;
// the work buffer holds their regions in the opposite order (the reverb's first).
struct MidiEffectSlot {
  uint32_t MidiDecoder::*on;
  int32_t (MidiDecoder::*send)[kMaxBatchFrames * 2];
  uint8_t MidiChannel::*channelSend;
  uint8_t MidiVoice::*voiceSend;
  int32_t* MidiVoice::*voiceBuffer;
  uint16_t voiceBit;
  uint32_t memoryAt22050;
  void (*init)(MidiDecoder* decoder, void* memory);
  void (*process)(MidiDecoder* decoder, uint32_t frames);
};

inline constexpr MidiEffectSlot kEffects[] = {
    {&MidiDecoder::chorusOn, &MidiDecoder::chorusBuffer, &MidiChannel::chorusSend, &MidiVoice::chorusSend,
     &MidiVoice::chorusBuffer, voice_bits::Cr, kChorusMemoryBytes22050,
     [](MidiDecoder* d, void* memory) { _midiInitChorus(&d->chorus, memory, d->settings.sampleRate); },
     [](MidiDecoder* d, uint32_t frames) { _midiProcessChorus(d->dryBuffer, d->chorusBuffer, &d->chorus, frames); }},
    {&MidiDecoder::reverbOn, &MidiDecoder::reverbBuffer, &MidiChannel::reverbSend, &MidiVoice::reverbSend,
     &MidiVoice::reverbBuffer, voice_bits::Rv, kReverbMemoryBytes22050,
     [](MidiDecoder* d, void* memory) { _midiInitReverb(&d->reverb, memory, d->settings.sampleRate); },
     [](MidiDecoder* d, uint32_t frames) { _midiProcessReverb(d->dryBuffer, d->reverbBuffer, &d->reverb, frames); }},
};
inline constexpr uint32_t kEffectCount = sizeof(kEffects) / sizeof(kEffects[0]);

// Bytes of an effect's region at the instance's rate (at most 44100 Hz: far below 2^32).
inline uint32_t effect_memory_bytes(const MidiEffectSlot& effect, const MidiDecoder* decoder) {
  return decoder->settings.sampleRate * effect.memoryAt22050 / 22050;
}
