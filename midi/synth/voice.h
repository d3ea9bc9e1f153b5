// The voice record with its envelope and oscillators, the kernel selection bits, and the pool's
// lifecycle operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "midi_decoder.h"

struct MidiDecoder;
struct MidiChannel;

// Kernel selection bits (low byte of MidiVoice::flags, the index into gVoiceTable), the
// envelope, loop and step bits. Pi, In, Up, Ml, Rv, Cr and Lo are fixed at note-on; Lp is set per
// batch.
namespace voice_bits {
inline constexpr uint16_t Lp = 0x01;  // the loop end may be reached in this batch
inline constexpr uint16_t Ml = 0x02;  // gains multiply by the top byte of gainLeft/gainRight
inline constexpr uint16_t In = 0x04;  // linear interpolation (only with Pi)
inline constexpr uint16_t Up = 0x08;  // step of 1 or more (only with In); renders as without it
inline constexpr uint16_t Pi = 0x10;  // pitched: the position advances by the step
inline constexpr uint16_t Rv = 0x20;  // also feed the reverb send
inline constexpr uint16_t Cr = 0x40;  // also feed the chorus send
inline constexpr uint16_t kKernelMask = 0xFF;
inline constexpr uint16_t kEnvelope = 0x100;  // the update steps the envelope and applies it
inline constexpr uint16_t Lo = 0x800;         // the voice loops: loopEnd is not null and loopLength not 0
// Kept by voice_update::mark_step wherever the step changes:
inline constexpr uint16_t Bf = 0x200;  // with Pi, a batch may read further than frameCount << stepShift
inline constexpr uint16_t Sb = 0x400;  // the step is not the base step: bent or under vibrato
}  // namespace voice_bits

// The feature combinations that have a kernel (the present entries of gVoiceTable, which the
// renderer checks against this): index below 128, In only with Pi, Up only with In.
constexpr bool kernel_present(uint32_t index) {
  using namespace voice_bits;
  if (index >= 128) return false;
  if ((index & In) != 0 && (index & Pi) == 0) return false;
  if ((index & Up) != 0 && (index & In) == 0) return false;
  return true;
}

// `frames` steps of step_whole.step_frac (32.32) from fraction `frac`: the whole source bytes they
// move (the whole part of frames x step + frac), in `Bytes`, and the fraction they end on.
// frames <= 44 keeps every term below 2^38, so the sum is exact in 64 bits for any step; a
// position's own width (uintptr_t) keeps the kernels' arithmetic at 32 bits on 32-bit cores.
template <typename Bytes>
struct Stepped {
  Bytes bytes;
  uint32_t fraction;
};
template <typename Bytes>
constexpr Stepped<Bytes> stepped_by(uint32_t frames, uint32_t step_whole, uint32_t step_frac, uint32_t frac) {
  const uint64_t sum = uint64_t{frames} * step_frac + frac;
  return {static_cast<Bytes>(Bytes{frames} * step_whole + static_cast<Bytes>(sum >> 32)),
          static_cast<uint32_t>(sum)};
}

enum class EnvelopeStage : uint32_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

// Amplitude envelope. Times are in batches; `level` is 22 bits (0..0x3FFFFF) and its output is
// bits 14..21. Loaded only through _midiResetEnvelope, which keeps `release` at 47 or more.
struct MidiEnvelope {
  uint16_t attack;        // attack length in steps
  uint16_t decay;         // steps for a fall over the full range
  uint32_t sustainLevel;  // 0..127; its level is sustainLevel * 32768
  uint16_t release;       // release length in steps, at least 47
  EnvelopeStage stage;
  uint16_t count;  // steps left in the stage; in the sustain stage, steps spent there (wrapping)
  uint32_t delta;  // level change per step
  uint32_t level;
};

// Tremolo or vibrato oscillator, stepped once per batch while the channel's modulation runs.
struct MidiLfo {
  uint32_t fadeStep;   // fade-in increment per batch; 0 once the fade-in is over
  uint32_t phaseStep;  // phase increment per batch (32768 units per oscillation)
  uint32_t fade;       // fade-in accumulator, 0..65536
  uint32_t phase;      // 15-bit phase
  uint32_t depth;      // current depth; 0 switches the oscillator off
};

// One sounding wave sample. The first block is everything a rendering kernel reads (one 64-byte
// line on the 32-bit target); the control code prepares it once per batch. Steps are 32.32
// (whole part, fraction in 2^-32); stepShift and baseStepShift are step_shift() of their steps.
// A kernel writes only `position` and `positionFrac`.
struct MidiVoice {
  // --- read by the kernels ---
  const int8_t* position;   // the sample byte being played
  const int8_t* sampleEnd;  // first byte past the sample data
  const int8_t* loopEnd;    // first byte past the loop; null when the voice does not loop
  uint32_t positionFrac;    // 2^-32
  uint32_t stepInt;         // effective step after bend and vibrato
  uint32_t stepFrac;
  uint32_t loopLength;  // whole samples; 0 when the voice does not loop
  uint32_t loopFrac;    // 2^-32
  uint32_t gainLeft;    // panned level x envelope x tremolo; Ml kernels use bits 24..31
  uint32_t gainRight;
  uint32_t frameCount;  // frames to render in this batch, 1..frames per batch
  int32_t* dryBuffer;   // the instance's mix buffers: frames of (left, right)
  int32_t* reverbBuffer;
  int32_t* chorusBuffer;
  uint8_t shiftLeft;  // shift codes of the gains (_midiToPower) for kernels without Ml
  uint8_t shiftRight;
  uint8_t reverbSend;  // 0..127, applied as send/128
  uint8_t chorusSend;
  uint16_t flags;  // voice_bits
  uint8_t status;  // 0 free, else 0x90 + channel number
  uint8_t key;     // key as received in the note-on

  // --- read by the control code only ---
  uint32_t baseStepInt;  // step of the note before bend and vibrato
  uint32_t baseStepFrac;
  uint32_t pannedLeft;  // gain after pan, / 256: before envelope and tremolo
  uint32_t pannedRight;
  uint32_t levelLeft;  // level of the note times the output level, before pan
  uint32_t levelRight;
  uint32_t held;  // 1 while a release waits for the sustain pedal
  uint32_t age;   // batch updates since note-on
  MidiChannel* channel;
  uint16_t stepShift;
  uint16_t baseStepShift;
  uint8_t pan;  // 0..127, follows the channel's pan by at most 2 per batch
  MidiEnvelope envelope;
  MidiLfo tremolo;
  MidiLfo vibrato;
};

static_assert(sizeof(MidiEnvelope) == 28);
static_assert(sizeof(MidiLfo) == 20);
static_assert(offsetof(MidiVoice, baseStepInt) == 6 * sizeof(void*) + 40, "no padding among kernel fields");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MidiVoice, baseStepInt) == 64, "kernel fields fill one 64-byte line");
static_assert(offsetof(MidiVoice, envelope) == 108);
static_assert(sizeof(MidiVoice) == 176, "44 words on the 32-bit target");
#endif

extern "C" {
// Stores `first` as the instance's voice array and frees each of the `count` voices.
MIDI_API void _midiInitVoices(MidiDecoder* decoder, uint32_t count, MidiVoice* first);
// Frees the voice at once, without release. Leaves the shifts, frameCount, the buffer pointers
// and the oscillators alone: note-on sets them before they are read.
MIDI_API void _midiResetVoice(MidiDecoder* decoder, MidiVoice* voice);

// Loads the parameters (a release below 47 becomes 47) and rewinds to stage Idle, level 0.
MIDI_API void _midiResetEnvelope(MidiEnvelope* envelope, uint16_t attack, uint16_t decay,
                                 uint32_t sustainLevel, uint16_t release);
// Advances one step; returns the output 0..255 (bits 14..21 of the new level).
MIDI_API uint32_t _midiProcessEnvelope(MidiEnvelope* envelope);
// From attack, decay or sustain: a straight fall to 0 over `release` steps. Otherwise nothing.
MIDI_API void _midiReleaseEnvelope(MidiEnvelope* envelope);
// 1 in the release stage, else 0.
MIDI_API uint32_t _midiInRelease(const MidiEnvelope* envelope);
// Steps the voice's tremolo; returns the gain factor, 512 = unity, 512 - depth at the crest.
MIDI_API uint32_t _midiUpdateTremolo(MidiVoice* voice);
// Steps the voice's vibrato; returns a bend position 0..127 for range 1, 64 = no change.
MIDI_API uint32_t _midiUpdateVibrato(MidiVoice* voice);
}
