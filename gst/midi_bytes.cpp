// Raw MIDI bytes into event records.
#include "midi_bytes.h"

namespace midisynth {

size_t MidiByteReader::read(std::span<const uint8_t> bytes, std::vector<MidiEvent>& events) {
  size_t unused = 0;
  for (const uint8_t b : bytes) {
    if (b >= 0xF8) continue;  // real time: may sit anywhere, even inside a message
    if (b & 0x80) {
      // A status byte ends any message or system exclusive in progress.
      unused += have_;
      have_ = 0;
      in_sysex_ = b == 0xF0;
      // System common messages cancel the running status; their data bytes are passed over.
      status_ = b < 0xF0 ? b : 0;
      continue;
    }
    if (in_sysex_) continue;
    if (status_ == 0) {
      ++unused;
      continue;
    }
    data_[have_++] = b;
    if (have_ < data_bytes(status_)) continue;
    MidiEvent e{};
    e.status = static_cast<uint8_t>(status_ & 0xF0);
    e.channel = static_cast<uint8_t>(status_ & 0x0F);
    e.data1 = data_[0];
    e.data2 = have_ == 2 ? data_[1] : 0;
    events.push_back(e);
    have_ = 0;
  }
  return unused;
}

}  // namespace midisynth
