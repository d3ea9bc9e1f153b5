// Raw MIDI messages (as `midiparse` and live MIDI sources carry them in audio/x-midi-event
// buffers) turned into the decoder's event records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "midi_decoder.h"

namespace midisynth {

// Reads a byte stream of MIDI messages, keeping the running status across buffers as a MIDI
// cable does. Channel messages become events with tick 0 (status in the upper nibble, the
// channel apart); system exclusive data, system common and real-time bytes (the 0xF9 timing ticks
// of `midiparse`) are passed over.
class MidiByteReader {
 public:
  // Appends the events of `bytes` to `events`; returns how many bytes could not be used: data
  // bytes with no status before them, or those of a message cut short by the next status byte.
  // A message may continue in the next call.
  size_t read(std::span<const uint8_t> bytes, std::vector<MidiEvent>& events);
  void reset() { *this = MidiByteReader{}; }

 private:
  uint8_t status_ = 0;     // the running status byte, 0 when none
  uint8_t data_[2] = {};   // data bytes of the message being read
  uint8_t have_ = 0;       // how many of them arrived
  bool in_sysex_ = false;  // between 0xF0 and its end
};

// Data bytes a channel message of this status byte carries.
constexpr int data_bytes(uint8_t status) { return (status & 0xE0) == 0xC0 ? 1 : 2; }

}  // namespace midisynth
