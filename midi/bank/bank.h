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
  uint32_t id;
  uint32_t size;
  uint32_t formType;
  uint32_t dataOffset;
};

inline constexpr uint32_t kBankInstruments = 128;
inline constexpr uint32_t kBankPercussion = 47;
inline constexpr uint32_t kBankSamples = 238;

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

extern "C" {

// Reads the bank header, the four index tables and the four list headers from the stream's
// current position. 0 on success, non-zero when the bank is damaged or unreadable.
MIDI_API int32_t _midiParseBankHeader(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* bank);

// Releases every loaded instrument, percussion patch and sample with its allocation record and
// empties every slot. Returns 0.
MIDI_API int32_t _midiFreeAllInstruments(const MidiCallbackTable* callbacks, MidiPatchTables* tables,
                                         MidiBankState* bank);

}  // extern "C"
