// The raw MIDI byte parser: running status, real-time bytes, system exclusive and common skipped.
#include "mediahost/midi_bytes.h"

namespace mediahost {
namespace {

// Data bytes of the system common messages 0xF1 to 0xF6 (0xF4 and 0xF5 are undefined: none).
constexpr uint8_t common_length(uint8_t status) {
  switch (status) {
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
      return 1;
    case 0xF2:  // song position pointer
      return 2;
    default:
      return 0;
  }
}

}  // namespace

std::optional<MidiEvent> MidiByteParser::push(uint8_t byte) {
  if (byte >= 0xF8) return std::nullopt;  // real time: clock, start, stop, active sensing, reset
  if (byte & 0x80) {
    if (have_ != 0) dropped_ += have_;  // a message cut short
    have_ = 0;
    skip_ = 0;
    sysex_ = byte == 0xF0;
    if (byte < 0xF0) {
      running_ = byte;
    } else {
      running_ = 0;  // system exclusive, its end (0xF7) and system common cancel running status
      skip_ = common_length(byte);
    }
    return std::nullopt;
  }
  if (sysex_) return std::nullopt;
  if (skip_ != 0) {
    --skip_;
    return std::nullopt;
  }
  if (running_ == 0) {
    ++dropped_;
    return std::nullopt;
  }
  data_[have_++] = byte;
  if (have_ < channel_message_length(running_)) return std::nullopt;
  have_ = 0;
  MidiEvent event{};
  event.channel = running_ & 0x0F;
  event.status = running_ & 0xF0;
  event.data1 = data_[0];
  event.data2 = channel_message_length(running_) == 2 ? data_[1] : 0;
  return event;
}

void MidiByteParser::feed(std::span<const uint8_t> bytes, const std::function<void(const MidiEvent&)>& out) {
  for (const uint8_t b : bytes) {
    if (const std::optional<MidiEvent> event = push(b)) out(*event);
  }
}

}  // namespace mediahost
