// Reverb and chorus: their records, parameter tables and the four operations that initialise them
// on their memory regions and run them over one batch of the mix buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "midi_decoder.h"

// One allpass of the reverb, both sides. Lines are 16-bit samples inside the reverb memory region.
struct MidiReverbAllpass {
  int16_t* lineLeft;
  int16_t* lineRight;
  int32_t lengthLeft;   // samples
  int32_t lengthRight;  // samples
  int32_t indexLeft;    // slot read and rewritten in the current frame, 0..lengthLeft-1
  int32_t indexRight;
  int32_t gain;  // 1/1024
};

// One comb of the reverb, both sides, with a one-pole low-pass in its feedback path.
struct MidiReverbComb {
  int16_t* lineLeft;
  int16_t* lineRight;
  int16_t filterLeft;  // low-pass state
  int16_t filterRight;
  int32_t lengthLeft;  // samples
  int32_t lengthRight;
  int32_t indexLeft;  // slot read and rewritten in the current frame, 0..lengthLeft-1
  int32_t indexRight;
  int32_t feedback;    // 1/1024
  int32_t lowpassOld;  // weight of the previous filter state, 1/1024
  int32_t lowpassNew;  // weight of the value read from the line, 1/1024
};

struct MidiReverbState {
  int32_t dryLevel;              // 1/1024
  int32_t wetLevel;              // 1/1024
  int32_t width;                 // 1/1024
  int32_t inputGain;             // 1/1024
  MidiReverbAllpass allpass[3];  // in processing order
  MidiReverbComb comb[6];
};

// One swept delay line of the chorus: a left and a right buffer, one interpolated tap on each.
struct VDLine {
  int16_t* bufferLeft;
  int16_t* bufferRight;
  int32_t length;      // samples per buffer
  int32_t writeIndex;  // slot written in the current frame
  int32_t lfoPeriod;   // frames per oscillator cycle
  int32_t sweepStep;   // change of a delay per frame, 1/32768 sample
  int32_t feedback;    // 1/32768
  int32_t delayLeft;   // 17.15 samples
  int32_t delayRight;  // 17.15 samples
  int32_t phaseLeft;   // 0..lfoPeriod-1
  int32_t phaseRight;
};

struct MidiChorusState {
  int32_t dryLevel;  // 1/1024
  int32_t wetLevel;  // a tap enters the mix as wetLevel * tap / 2, in 1/1024
  VDLine lines[2];
};

// The records are shared with the instance record; on the 32-bit target each is its word count.
static_assert(sizeof(void*) != 4 || sizeof(MidiReverbAllpass) == 7 * 4);
static_assert(sizeof(void*) != 4 || sizeof(MidiReverbComb) == 10 * 4);
static_assert(sizeof(void*) != 4 || sizeof(MidiReverbState) == 4 * 4 + 3 * 7 * 4 + 6 * 10 * 4);
static_assert(sizeof(void*) != 4 || sizeof(VDLine) == 11 * 4);
static_assert(sizeof(void*) != 4 || sizeof(MidiChorusState) == 2 * 4 + 2 * 11 * 4);
static_assert(offsetof(MidiReverbComb, filterLeft) == 2 * sizeof(void*));
static_assert(offsetof(MidiReverbComb, lengthLeft) == 2 * sizeof(void*) + 4);
static_assert(offsetof(MidiReverbState, allpass) == 16);
static_assert(offsetof(MidiChorusState, lines) == 8);

// Sizes of the memory regions at 22050 Hz; at 44100 Hz each doubles. A region holds exactly the
// lines its tables describe (checked beside the tables).
inline constexpr uint32_t kReverbMemoryBytes22050 = 19926;
inline constexpr uint32_t kChorusMemoryBytes22050 = 6352;

extern "C" {
// Delay lengths of the reverb, in samples at 22050 Hz (twice these at 44100 Hz).
MIDI_API extern const uint32_t CombOrderL[6];
MIDI_API extern const uint32_t CombOrderR[6];
MIDI_API extern const uint32_t AllpassOrderL[3];
MIDI_API extern const uint32_t AllpassOrderR[3];

// Chorus parameters, entry j for line j; lengths and periods in samples at 22050 Hz.
MIDI_API extern const uint32_t VDLine_MaxDelay[2];  // buffer length
MIDI_API extern const uint32_t VDLine_SwpDepth[2];  // how far a delay travels
MIDI_API extern const uint32_t VDLine_MinDelay[2];  // shortest delay
MIDI_API extern const uint32_t VDLine_LfoCycle[2];  // oscillator period
MIDI_API extern const uint32_t VDLine_Feedback[2];  // 1/32768

// Fills the state for the sample rate (22050 or 44100) and clears the reverb memory, which must
// hold sampleRate / 22050 * kReverbMemoryBytes22050 bytes, 2-byte aligned.
MIDI_API void _midiInitReverb(MidiReverbState* state, void* memory, uint32_t sampleRate);
// Reads `frames` stereo frames of the send buffer and rewrites the dry buffer in place as the
// scaled dry signal plus the reverberation. The state carries over from call to call.
MIDI_API void _midiProcessReverb(int32_t* dry, const int32_t* send, MidiReverbState* state, uint32_t frames);
// Fills the state for the sample rate (22050 or 44100) and clears the chorus memory, which must
// hold sampleRate / 22050 * kChorusMemoryBytes22050 bytes, 2-byte aligned.
MIDI_API void _midiInitChorus(MidiChorusState* state, void* memory, uint32_t sampleRate);
// Reads `frames` stereo frames of the send buffer and rewrites the dry buffer in place as the
// scaled dry signal plus both lines' taps. The state carries over from call to call.
MIDI_API void _midiProcessChorus(int32_t* dry, const int32_t* send, MidiChorusState* state, uint32_t frames);
}
