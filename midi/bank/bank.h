// The sound bank: RIFF chunk records, the bank header and index kept in the instance, the
// loaded-object tables, and the operations that read them.
#pragma once

#include <cstdint>

#include "midi_decoder.h"

struct MidiInstrPatch;
struct MidiPercPatch;
struct MidiSample;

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

inline constexpr uint32_t kBankInstruments = 128;
inline constexpr uint32_t kBankPercussion = 47;
inline constexpr uint32_t kBankSamples = 238;
inline constexpr uint32_t kBankHeaderBytes = 256;
inline constexpr uint32_t kFirstPercussionKey = 35;  // percussion index 0 is MIDI key 35

// Where the loaders find what they need in the 256-byte bank header (little-endian fields).
inline constexpr uint32_t kHeaderBankId = 0;           // u16
inline constexpr uint32_t kHeaderSampleCount = 6;      // u16
inline constexpr uint32_t kHeaderListOffsets = 8;      // four u32: instrument, percussion, wave, format list

// The bank's header and index, read at creation; zero-filled when the instance is created.
struct MidiBankState {
  RiffChunkInfo form;
  uint8_t header[256];
  uint32_t instrumentOffsets[kBankInstruments];
  uint32_t percussionOffsets[kBankPercussion];
  uint32_t waveOffsets[kBankSamples];
  uint32_t formatOffsets[kBankSamples];
  RiffChunkInfo instrumentList;
  RiffChunkInfo percussionList;
  RiffChunkInfo waveList;
  RiffChunkInfo formatList;
  MidiAllocRecord instrumentRecords[kBankInstruments];
  MidiAllocRecord percussionRecords[kBankPercussion];
  MidiAllocRecord sampleRecords[kBankSamples];
};

// Loaded objects; a null entry is not loaded. The three arrays are contiguous.
struct MidiPatchTables {
  MidiInstrPatch* instruments[kBankInstruments];
  MidiPercPatch* percussion[kBankPercussion];
  MidiSample* samples[kBankSamples];
};

static_assert(sizeof(RiffChunkInfo) == 16, "four words");
// Index tables and chunk fields are read straight from the stream into 32-bit words.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bank's little-endian words are read in place");

// A little-endian field of the bank header.
constexpr uint32_t bank_header_u16(const MidiBankState* bank, uint32_t at) {
  return static_cast<uint32_t>(bank->header[at]) | static_cast<uint32_t>(bank->header[at + 1]) << 8;
}
constexpr uint32_t bank_header_u32(const MidiBankState* bank, uint32_t at) {
  return bank_header_u16(bank, at) | bank_header_u16(bank, at + 2) << 16;
}
// File offset of list k of the header (0 instrument, 1 percussion, 2 wave, 3 format).
constexpr uint32_t bank_list_offset(const MidiBankState* bank, uint32_t k) {
  return bank_header_u32(bank, kHeaderListOffsets + 4 * k);
}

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

// Reads the bank header, the four index tables and the four list headers from the stream's
// current position. 0 on success, MIDI_ERR_FAILED when the bank is damaged or unreadable (an index
// chunk larger than its table included: nothing of it is read).
MIDI_API int32_t _midiParseBankHeader(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* bank);

// Releases every loaded instrument, percussion patch and sample with its allocation record and
// empties every slot. Returns 0.
MIDI_API int32_t _midiFreeAllInstruments(const MidiCallbackTable* callbacks, MidiPatchTables* tables,
                                         MidiBankState* bank);

}  // extern "C"
