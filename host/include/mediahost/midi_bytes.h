// Raw MIDI bytes (a serial MIDI stream, a FIFO, standard input) into event-mode MidiEvents.
//
//   mediahost::MidiByteParser parser;
//   parser.feed(bytes, [&](const MidiEvent& e) { queue.push(e); });
//
// What a synthesizer listening on a MIDI cable expects:
//   - channel messages with running status (a data byte after a complete message repeats its
//     status); a note-on with velocity 0 is passed on as it is (the synthesizer ends the note);
//   - system real-time bytes (0xF8 to 0xFF) may appear anywhere, even inside a message: they are
//     dropped without disturbing it;
//   - system exclusive (0xF0 ... 0xF7) is skipped up to its end, or up to any other status byte;
//   - system common messages (0xF1 to 0xF6) are skipped with their data bytes and cancel running
//     status, as does system exclusive;
//   - data bytes with no status to apply them to are dropped, and so is a message cut short by a
//     new status byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "midi_decoder.h"

namespace mediahost {

class MidiByteParser {
 public:
  // The event completed by `byte`, if any: `status` is the message kind (upper nibble), `tick` 0.
  std::optional<MidiEvent> push(uint8_t byte);
  void feed(std::span<const uint8_t> bytes, const std::function<void(const MidiEvent&)>& out);

  uint64_t dropped() const { return dropped_; }  // data bytes that belonged to no channel message

 private:
  uint8_t running_ = 0;   // the channel status byte data bytes apply to, or 0
  uint8_t data_[2]{};     // data bytes of the message in progress
  uint8_t have_ = 0;      // how many of them have arrived
  uint8_t skip_ = 0;      // data bytes of a system common message still to drop
  bool sysex_ = false;    // inside system exclusive
  uint64_t dropped_ = 0;
};

// The data bytes a channel message of `status` (0x80 to 0xEF) carries: 1 or 2.
constexpr uint8_t channel_message_length(uint8_t status) {
  const uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

}  // namespace mediahost
