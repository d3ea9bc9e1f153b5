// The MIDI file reader: the file state kept in the instance and the per-track records of the
// track table. The header and event reader functions join this header with the reader itself.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

// One track chunk of the open file. The first six members are the buffered reader's state
// (decoder/stream.h owns them once the track is set up).
struct MidiTrack {
  // Memory stream: the track's next unread byte inside the caller's image (read only).
  // Callback stream: the track's private buffer inside the track table (fixed).
  uint8_t* readPtr;
  uint32_t bufferPos;   // callback stream: offset in the buffer of the next unread byte
  uint32_t bufferFill;  // callback stream: bytes the buffer spans, min(buffer share, length)
  uint32_t consumed;    // bytes of the track delivered or dropped so far, never above length
  uint32_t length;      // data length of the track chunk
  uint32_t fileOffset;  // callback stream: stream position from which the next refill reads
  MidiEvent pending;    // the track's next event, not yet handed out
};

// The open file; cleared whenever a file is opened.
struct MidiFileState {
  uint16_t format;
  uint16_t activeTracks;  // tracks set up and not yet ended
  uint32_t division;      // ticks per quarter note
  uint32_t tempo;         // microseconds per quarter note
  MidiEvent pending;      // the event the playback driver handles next
  MidiTrack* tracks;      // the track table, or null
};

static_assert(sizeof(void*) != 4 || sizeof(MidiTrack) == 36, "six words of reader state and an event");
