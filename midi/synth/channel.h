// The channel record: one per MIDI channel in the instance, and its reset operations.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiDecoder;

inline constexpr uint32_t kMidiChannelCount = 16;
inline constexpr uint32_t kPercussionChannel = 9;
inline constexpr uint8_t kDataNone = 128;   // no 7-bit data value: "none" for the byte fields
inline constexpr uint16_t kRpnNone = 16385;  // no 14-bit parameter number: no RPN selected

// The packed channel message: channel in bits 0-3, status nibble in 4-7, first data byte in 8-14,
// second in 16-22; bit 15 and bits 23-31 are ignored.
struct MidiMessage {
  uint8_t channel;  // 0..15
  uint8_t status;   // 0x8 note off ... 0xF system
  uint8_t data1;    // 0..127
  uint8_t data2;    // 0..127

  static constexpr MidiMessage unpack(uint32_t word) {
    return {static_cast<uint8_t>(word & 0x0Fu), static_cast<uint8_t>((word >> 4) & 0x0Fu),
            static_cast<uint8_t>((word >> 8) & 0x7Fu), static_cast<uint8_t>((word >> 16) & 0x7Fu)};
  }
};

struct MidiChannel {
  uint16_t number;         // the channel's own index 0..15
  uint8_t volume;          // controller 7
  uint8_t pan;             // controller 10: 0 left, 64 centre, 127 right
  uint8_t expression;      // controller 11
  uint8_t program;         // 0..127
  uint8_t modulation;      // controller 1
  uint8_t pressure;        // channel pressure
  uint8_t bend;            // pitch-bend MSB only, 64 = centre
  uint8_t bendRange;       // semitones (RPN 0, data entry MSB)
  uint8_t bendRangeCents;  // RPN 0 data entry LSB; stored, never applied
  uint8_t dataMsb;         // last data entry MSB, kDataNone = none
  uint8_t dataLsb;         // last data entry LSB, kDataNone = none
  uint32_t sustain;        // 1 while the damper pedal is down
  uint8_t rpnMsb;          // controller 101, kDataNone = none
  uint8_t rpnLsb;          // controller 100, kDataNone = none
  uint16_t rpn;            // rpnMsb * 128 + rpnLsb, or kRpnNone
  uint8_t reverbSend;      // controller 91
  uint8_t chorusSend;      // controller 93
  int16_t fineTune;        // cents, -100..100 (RPN 1)
  int16_t coarseTune;      // semitones, -24..24 (RPN 2)
};

extern "C" {
// Sets channels 0..count-1 (at most the 16 the instance holds) to their defaults, controllers
// included. A count of 0 does nothing.
MIDI_API void _midiInitChannels(MidiDecoder* decoder, uint32_t count);
// Resets one channel's controllers: expression, modulation, pressure, bend, data entry, sustain
// and the RPN selection. Touches no voice.
MIDI_API void _midiHandleResetAllControllers(MidiChannel* channel);
}
