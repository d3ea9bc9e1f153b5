// RIFF chunk navigation on the bank stream: the chunk record, the search modes and the packing of
// four-character identifiers.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

// One RIFF chunk: identifier, size, form or list type, and the stream position of its data.
struct RiffChunkInfo {
  uint32_t id;          // four characters, the first in the low byte (as riffStringToFOURCC packs them)
  uint32_t size;        // data size as stored in the header
  uint32_t formType;    // "RIFF"/"LIST": the type; 0 after a plain chunk was found by identifier
  uint32_t dataOffset;  // stream position of the data (of the type for "RIFF"/"LIST"): the chunk
                        // ends at dataOffset + size
};

// riffDescend modes: read the header at hand, or search by identifier, by form type, by list type.
inline constexpr uint32_t RIFF_READ_HEADER = 0;
inline constexpr uint32_t RIFF_FIND_CHUNK = 0x10;
inline constexpr uint32_t RIFF_FIND_RIFF = 0x20;
inline constexpr uint32_t RIFF_FIND_LIST = 0x40;

// riffStringToFOURCC flag: upper-case the four characters (in the caller's buffer) first.
inline constexpr uint32_t RIFF_TO_UPPER = 0x10;

// Identifiers as riffStringToFOURCC packs them.
constexpr uint32_t riff_fourcc(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

static_assert(sizeof(RiffChunkInfo) == 16, "four words");

extern "C" {

// Reads or finds a chunk on the bank stream (always through bankOps), starting at the stream's
// current position. RIFF_READ_HEADER reads the header at hand into chunk (and the type of a "RIFF"
// or "LIST"). RIFF_FIND_CHUNK finds the chunk whose identifier is chunk->id, RIFF_FIND_RIFF and
// RIFF_FIND_LIST the form or list whose type is chunk->formType, passing whole chunks over, within
// parent's data (or up to the end of the stream without a parent). 0 when found, the stream then at
// the chunk's data (after the type of a form or list); 1 when not found, on a short read, on an
// unknown mode, or when the search would skip by a size of 0x80000000 or more.
MIDI_API int32_t riffDescend(MidiStream* stream, const MidiCallbackTable* callbacks, RiffChunkInfo* chunk,
                             const RiffChunkInfo* parent, uint32_t mode);

// Moves the stream back to the chunk's header (dataOffset - 8) and returns 0, so that the next
// search passes over this chunk. Non-zero flags: 1, nothing moves.
MIDI_API int32_t riffAscend(MidiStream* stream, const MidiCallbackTable* callbacks, RiffChunkInfo* chunk,
                            uint32_t flags);

// Packs exactly four characters of text, the first in the low byte (a NUL is packed like any other
// byte). With flags RIFF_TO_UPPER, lower-case ASCII letters are upper-cased in text first.
MIDI_API uint32_t riffStringToFOURCC(char* text, uint32_t flags);

// The identifier of bank item `number`: its decimal digits, most significant first, padded with
// spaces to four characters; of a longer number the last four digits.
MIDI_API uint32_t WORD2fourCC(uint32_t number);

}  // extern "C"
