// The sound bank: the bank header and index kept in the instance, the loaded-object tables, and
// the operations that read them.
#pragma once

#include <cstdint>

#include "bank/format.h"
#include "io/riff.h"
#include "midi_decoder.h"

struct MidiInstrPatch;
struct MidiPercPatch;
struct MidiSample;

inline constexpr uint32_t kBankInstruments = bank_format::kInstruments;
inline constexpr uint32_t kBankPercussion = bank_format::kPercussion;
inline constexpr uint32_t kBankSamples = bank_format::kSamples;
inline constexpr uint32_t kBankHeaderBytes = bank_format::kHeaderBytes;
inline constexpr uint32_t kFirstPercussionKey = 35;  // percussion index 0 is MIDI key 35

// Where the loaders find what they need in the 256-byte bank header (little-endian fields).
inline constexpr uint32_t kHeaderBankId = bank_format::kHeaderBankId;
inline constexpr uint32_t kHeaderSampleCount = bank_format::kHeaderSampleCount;
inline constexpr uint32_t kHeaderListOffsets = bank_format::kHeaderListOffsets;

// The bank's header and index, read at creation; zero-filled when the instance is created.
struct MidiBankState {
  RiffChunkInfo form;
  uint8_t header[kBankHeaderBytes];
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

// Reads the bank header, the four index tables and the four list headers from the stream's
// current position. 0 on success, MIDI_ERR_FAILED when the bank is damaged or unreadable (an index
// chunk larger than its table included: nothing of it is read).
MIDI_API int32_t _midiParseBankHeader(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* bank);

// Releases every loaded instrument, percussion patch and sample with its allocation record and
// empties every slot. Returns 0.
MIDI_API int32_t _midiFreeAllInstruments(const MidiCallbackTable* callbacks, MidiPatchTables* tables,
                                         MidiBankState* bank);

}  // extern "C"
