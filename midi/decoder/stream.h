// The stream layer: one set of operations over memory images and callback streams, and the
// buffered per-track reader through which the MIDI file reader takes its bytes.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiTrack;

// Ops selectors: which MidiStreamOps set of the callback table a stream operation uses.
// Memory streams ignore the selector and the table.
inline constexpr uint32_t kBankOps = 0;  // the sound bank: bankOps
inline constexpr uint32_t kMidiOps = 1;  // the MIDI file (any non-zero value): midiOps

extern "C" {

// A memory stream (any type but MIDI_STREAM_FILE) needs no opening: 0. A callback stream: handle is
// set to null, then open(source, &handle, "rb") decides; its result is returned unchanged.
MIDI_API int32_t midiOpenStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table);

// A memory stream: 0. A callback stream with a null handle: -5 without calling back. Otherwise
// close(handle), after which handle is null whatever close answered; close's result is returned.
MIDI_API int32_t midiCloseStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table);

// Moves the position by offset from origin (MIDI_SEEK_*). A memory stream clamps the target to the
// image and returns the offset actually applied (0 for an unknown origin). A callback stream
// returns offset when seek answered 0, else 0: callers compare the result with what they asked.
MIDI_API int32_t midiSeekStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table,
                                int32_t offset, int32_t origin);

// The position in bytes from the stream's start.
MIDI_API uint32_t midiTellStream(const MidiStream* stream, uint32_t selector, const MidiCallbackTable* table);

// Reads up to count whole elements of size bytes into dst and returns how many arrived. A short
// count is the only sign of failure. Element size 0 reads nothing and returns 0.
MIDI_API uint32_t midiReadStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table,
                                 void* dst, uint32_t size, uint32_t count);

// Delivers count elements of size bytes of the track (through midiOps for callback streams,
// refilling the track's buffer when it runs dry). A request beyond the track's end, or on a memory
// stream beyond the end of the image, delivers nothing and returns 0; a failed refill ends the request early. Returns the elements delivered;
// the track's state always reflects exactly the bytes delivered.
MIDI_API uint32_t ReadBytesFromBuffer(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track,
                                      void* dst, uint32_t size, uint32_t count);

// Drops n bytes of the track without any stream operation: 0, or -2 (nothing changes) when the
// track holds fewer than n bytes (or, on a memory stream, the image does).
MIDI_API int32_t SkipBytesFromBuffer(const MidiStream* stream, MidiTrack* track, uint32_t n);

}  // extern "C"
