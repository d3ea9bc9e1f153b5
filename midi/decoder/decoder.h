// The decoder room: the instance record, its output settings and timing, and the creation and
// release steps behind the entry points. Includes the record headers of every room the instance
// holds.
#pragma once

#include <cstdint>

#include "bank/bank.h"
#include "decoder/bytes.h"
#include "decoder/stream.h"
#include "effects/effects.h"
#include "midi_decoder.h"
#include "smf/smf.h"
#include "synth/synth.h"

// Playback driver states.
inline constexpr uint32_t MIDI_STATE_RENDER = 0;  // at least one batch is due: render
inline constexpr uint32_t MIDI_STATE_EVENT = 1;   // less than a batch is due: handle the pending event
inline constexpr uint32_t MIDI_STATE_END = 2;     // the file has ended

inline constexpr uint32_t kMaxBatchFrames = 44;  // frames per batch at 44100 Hz, the most a batch holds

// Effect memory at 22050 Hz, in bytes; it scales with the sample rate.
inline constexpr uint32_t kReverbMemoryAt22050 = 19926;
inline constexpr uint32_t kChorusMemoryAt22050 = 6352;

// MIDI time in output samples.
struct MidiTiming {
  int32_t samplesPerTick;       // integer part, -32768..32767
  uint32_t samplesPerTickFrac;  // 1/65536
  uint32_t samplesDue;          // whole frames of MIDI time passed and not yet rendered
  uint32_t samplesDueFrac;      // 1/65536, below 65536 after each advance
  uint32_t tempo;               // microseconds per quarter note
  uint32_t division;            // ticks per quarter note
};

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
};

extern "C" {

// Validates the parameter block (rateCode, channels, bitsPerSample, then levels and polyphony),
// derives the output settings, obtains the work buffer, clears the mix buffers and enters
// MIDI_STATE_EVENT. MIDI_OK, MIDI_ERR_UNSUPPORTED, MIDI_ERR_INVALID or MIDI_ERR_NOMEM.
MIDI_API int32_t _midiParseDecoderParams(MidiDecoder* decoder, const MidiDecoderParams* params);

// Fills the caller's output description from the settings, with the output block's address.
MIDI_API void _midiInitSound(MidiOutputInfo* output, const MidiDecoder* decoder, void* outputBlock);

}  // extern "C"
