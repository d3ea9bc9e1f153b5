// The stream layer: one set of operations over memory images and callback streams (the lowest
// room: every reader of the bank or the MIDI file goes through it).
#pragma once

#include <cstdint>

#include "midi_decoder.h"

// Ops selectors: which MidiStreamOps set of the callback table a stream operation uses.
// Memory streams ignore the selector and the table.
inline constexpr uint32_t kBankOps = 0;  // the sound bank: bankOps
inline constexpr uint32_t kMidiOps = 1;  // the MIDI file (any non-zero value): midiOps

// A callback stream goes through the callback table; every other type is a memory image.
inline bool stream_is_callback(const MidiStream* stream) { return stream->type == MIDI_STREAM_FILE; }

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

}  // extern "C"
