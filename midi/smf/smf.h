// The MIDI file reader: the file state kept in the instance and the per-track records of the
// track table. The header and event reader functions join this header with the reader itself.
#pragma once

#include <cstdint>

#include "io/stream.h"
#include "midi_decoder.h"

// One track chunk of the open file. The first six members are the buffered reader's state
// (the track reader below owns them once the track is set up).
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

// MIDI time in output samples.
struct MidiTiming {
  int32_t samplesPerTick;       // integer part, -32768..32767
  uint32_t samplesPerTickFrac;  // 1/65536
  uint32_t samplesDue;          // whole frames of MIDI time passed and not yet rendered
  uint32_t samplesDueFrac;      // 1/65536, below 65536 after each advance
  uint32_t tempo;               // microseconds per quarter note
  uint32_t division;            // ticks per quarter note
};

static_assert(sizeof(void*) != 4 || sizeof(MidiTrack) == 36, "six words of reader state and an event");

extern "C" {

// Opens the MIDI file stream, checks the header chunk, builds the track table (allocated through
// the callback table; callback streams get a share of 5120 buffer bytes per track) and takes the
// first event into file->pending. MIDI_OK, MIDI_ERR_INVALID (open failed), MIDI_ERR_FAILED,
// MIDI_ERR_UNSUPPORTED or MIDI_ERR_NOMEM. On failure the stream may be open and the table held:
// the caller closes the stream, which releases both.
MIDI_API int32_t _midiParseMFHeader(MidiStream* stream, const MidiDecoderParams* params, MidiFileState* file);

// Reads a variable-length number of the track into *value: 0, or -2 when a byte is missing.
MIDI_API int32_t GetVarLenData(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track,
                               uint32_t* value);

// Replaces the track's pending event with its next kept event (channel message, tempo, end of
// track), passing over system exclusive data and other meta events: 0, or -2.
MIDI_API int32_t ReadMidiEvent(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track);

// Passes over a text meta event of `length` bytes (at most 255): 0, or -2.
MIDI_API int32_t Dumpstring(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track,
                            uint32_t length);

// Delivers count elements of size bytes of the track (through midiOps for callback streams,
// refilling the track's buffer when it runs dry). A request beyond the track's end, or on a memory
// stream beyond the end of the image, delivers nothing and returns 0; a failed refill ends the request early. Returns the elements delivered;
// the track's state always reflects exactly the bytes delivered.
MIDI_API uint32_t ReadBytesFromBuffer(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track,
                                      void* dst, uint32_t size, uint32_t count);

// Drops n bytes of the track without any stream operation: 0, or -2 (nothing changes) when the
// track holds fewer than n bytes (or, on a memory stream, the image does).
MIDI_API int32_t SkipBytesFromBuffer(const MidiStream* stream, MidiTrack* track, uint32_t n);

// Hands out the song's next event, merging the tracks by format; ended tracks leave the table.
MIDI_API int32_t _midiGetMidiEvent(MidiStream* stream, const MidiCallbackTable* table, MidiFileState* file,
                                   MidiEvent* event);

}  // extern "C"
