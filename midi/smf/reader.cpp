// The event reader: variable-length numbers, one track's next kept event, and the merge of the
// tracks into one song in time order.
#include "io/stream.h"
#include "smf/smf.h"

namespace {

constexpr uint8_t kStatusTempo = 0x10;
constexpr uint8_t kStatusEndOfTrack = 0x20;
constexpr uint32_t kMaxTextLength = 255;

// One byte of the track, or false when the track has run out or a refill failed.
bool read_byte(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track, uint8_t* byte) {
  return ReadBytesFromBuffer(stream, table, track, byte, 1, 1) == 1;
}

// Whether a channel-message status (upper nibble) takes a second data byte.
bool has_second_data_byte(uint8_t status) {
  return status == 0x80 || status == 0x90 || status == 0xA0 || status == 0xB0 || status == 0xE0;
}

bool is_channel_status(uint8_t status) { return status >= 0x80 && status <= 0xE0; }

}  // namespace

extern "C" {

MIDI_API int32_t GetVarLenData(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track,
                               uint32_t* value) {
  uint32_t sum = 0;
  for (;;) {
    uint8_t byte;
    if (!read_byte(stream, table, track, &byte)) return MIDI_ERR_FAILED;
    sum += byte & 0x7Fu;
    if ((byte & 0x80u) == 0) break;
    sum <<= 7;  // bits shifted past 32 are lost
  }
  *value = sum;
  return MIDI_OK;
}

MIDI_API int32_t Dumpstring(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track,
                            uint32_t length) {
  if (length > kMaxTextLength) return MIDI_ERR_FAILED;
  uint8_t scratch[kMaxTextLength + 1];
  if (ReadBytesFromBuffer(stream, table, track, scratch, 1, length) != length) return MIDI_ERR_FAILED;
  return MIDI_OK;  // nothing in the system shows text
}

MIDI_API int32_t ReadMidiEvent(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track) {
  const uint8_t running_status = track->pending.status;
  const uint8_t running_channel = track->pending.channel;
  uint32_t tick = track->pending.tick;
  MidiEvent event{};

  for (;;) {
    uint32_t delta;
    uint8_t b;
    if (GetVarLenData(stream, table, track, &delta) != MIDI_OK) return MIDI_ERR_FAILED;
    tick += delta;
    if (!read_byte(stream, table, track, &b)) return MIDI_ERR_FAILED;

    if (b == 0xF0 || b == 0xF7) {  // system exclusive: passed over
      uint32_t length;
      if (GetVarLenData(stream, table, track, &length) != MIDI_OK) return MIDI_ERR_FAILED;
      if (SkipBytesFromBuffer(stream, track, length) != 0) return MIDI_ERR_FAILED;
      continue;
    }

    if (b == 0xFF) {  // meta event
      uint8_t type;
      uint32_t length;
      if (!read_byte(stream, table, track, &type)) return MIDI_ERR_FAILED;
      if (GetVarLenData(stream, table, track, &length) != MIDI_OK) return MIDI_ERR_FAILED;
      if (type <= 0x0F) {  // text
        if (Dumpstring(stream, table, track, length) != MIDI_OK) return MIDI_ERR_FAILED;
        continue;
      }
      if (type == 0x2F) {
        event.status = kStatusEndOfTrack;
        break;
      }
      if (type == 0x51) {  // set tempo: exactly three bytes, whatever the length says
        uint8_t t[3];
        if (ReadBytesFromBuffer(stream, table, track, t, 1, 3) != 3) return MIDI_ERR_FAILED;
        event.status = kStatusTempo;
        event.data1 = t[0];
        event.data2 = t[1];
        event.channel = t[2];
        break;
      }
      if (SkipBytesFromBuffer(stream, track, length) != 0) return MIDI_ERR_FAILED;
      continue;
    }

    // A channel message, with its own status byte or under running status.
    if (b & 0x80u) {
      event.status = b & 0xF0u;
      event.channel = b & 0x0Fu;
      uint8_t data1;
      if (!read_byte(stream, table, track, &data1)) return MIDI_ERR_FAILED;
      event.data1 = data1 & 0x7Fu;
    } else {
      event.status = running_status & 0xF0u;
      event.channel = running_channel & 0x0Fu;
      event.data1 = b;
    }
    if (!is_channel_status(event.status)) return MIDI_ERR_FAILED;
    if (has_second_data_byte(event.status)) {
      uint8_t data2;
      if (!read_byte(stream, table, track, &data2)) return MIDI_ERR_FAILED;
      event.data2 = data2 & 0x7Fu;
    }
    break;
  }

  event.tick = tick;
  event.reserved = 0;
  track->pending = event;
  return MIDI_OK;
}

MIDI_API int32_t _midiGetMidiEvent(MidiStream* stream, const MidiCallbackTable* table, MidiFileState* file,
                                   MidiEvent* event) {
  if (file->tracks == nullptr || file->activeTracks == 0) return MIDI_ERR_FAILED;
  MidiTrack* tracks = file->tracks;

  uint32_t chosen = 0;
  if (file->format == 1 && file->activeTracks > 1) {
    for (uint32_t i = 1; i < file->activeTracks; ++i) {
      // Ticks compare as signed 32-bit numbers; ties go to the track earliest in the table.
      if (static_cast<int32_t>(tracks[i].pending.tick) < static_cast<int32_t>(tracks[chosen].pending.tick)) {
        chosen = i;
      }
    }
  }

  *event = tracks[chosen].pending;
  if (event->status != kStatusEndOfTrack) return ReadMidiEvent(stream, table, &tracks[chosen]);

  // The track has ended: the ones after it move up, keeping their order.
  for (uint32_t i = chosen; i + 1 < file->activeTracks; ++i) tracks[i] = tracks[i + 1];
  file->activeTracks = static_cast<uint16_t>(file->activeTracks - 1);
  if (file->format == 2 && file->activeTracks > 0) {
    tracks[0].pending.tick += event->tick;  // the next pattern begins where this one ended
  }
  return MIDI_OK;
}

}  // extern "C"
