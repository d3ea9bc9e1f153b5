// Loading instruments, percussion patches and samples from the bank the first time the music needs
// them: the loaded records and the loaders.
#pragma once

#include <cstdint>

#include "bank/bank.h"

inline constexpr uint16_t kLoadMelodic = 0;
inline constexpr uint16_t kLoadPercussion = 1;

inline constexpr uint16_t kLoadedMark = 0xABCD;        // written last: the object is complete
inline constexpr uint32_t kSampleFormat8Bit = bank_format::kSampleFormat8Bit;
inline constexpr uint32_t kMaxLayerRegions = 12;
inline constexpr uint32_t kNameBytes = bank_format::kNameBytes;

// A loaded sample. With a file bank stream its data follows the record in the same block; with a
// memory stream `data` points into the caller's bank image.
struct MidiSample {
  const int8_t* data;
  uint32_t format;  // always kSampleFormat8Bit
  uint32_t length;  // bytes (= sample points); data + length is the end
  uint16_t aux0;
  uint16_t aux1;
  char name[kNameBytes];
  uint16_t index;  // the sample's own number
  uint16_t mark;   // kLoadedMark once complete
};

// One key range of an instrument layer.
struct MidiRegion {
  uint8_t lowKey;
  uint8_t aux0;
  uint8_t level;         // level factor in the note-on gain
  uint8_t oneShot;       // non-zero: no loop, no envelope
  int8_t keyOffset;      // semitones added to the key
  uint16_t interpolate;  // non-zero: interpolating kernels
  uint16_t multiplyGain; // non-zero: gain-multiplying kernels
  uint16_t tuningTable;  // 0..5; other values mean 0
  uint16_t envelope[4];  // attack, decay, sustain level, release
  uint32_t reserved;
  uint32_t startOffset;  // sample points
  uint32_t loopStart;    // sample points
  uint32_t loopLength;   // whole sample points
  uint32_t loopFraction; // low byte: 1/256 sample point
  MidiSample* sample;    // not owned: the instance's sample table (or the sharing host) owns it
};

// A loaded instrument: this record, then its regions (layer 0's first) in the same block.
struct MidiInstrPatch {
  MidiRegion** layers[2];  // layers[k] = layerRegions[k] when layer k is linked, else null
  char name[kNameBytes];
  uint8_t aux0;
  uint16_t mark;
  MidiRegion* layerRegions[2][kMaxLayerRegions];  // file order; null past the layer's count
};

// The regions that follow an instrument record in its block.
inline MidiRegion* instrument_regions(MidiInstrPatch* patch) { return reinterpret_cast<MidiRegion*>(patch + 1); }
static_assert(sizeof(MidiInstrPatch) % alignof(MidiRegion) == 0, "regions follow the record aligned");

// A loaded percussion patch.
struct MidiPercPatch {
  uint8_t aux0;
  uint8_t level;    // level factor
  uint8_t pan;      // 0..127
  uint8_t rootKey;  // 0: play at the stored rate
  uint16_t aux1;
  char name[kNameBytes];
  MidiSample* sample;  // not owned
  uint8_t aux2;
  uint16_t mark;
};

extern "C" {

// Loads instrument `index` (kind 0, up to 127) or percussion patch `index` (kind 1, up to 46) into
// its empty slot, with the samples it needs. -10 for an index out of range, -5 for another kind,
// else the loader's result (0, -2, -4 or -10).
MIDI_API int32_t _midiLoadInstrument(MidiStream* bank, const MidiCallbackTable* callbacks, MidiBankState* state,
                                     uint32_t index, uint16_t kind, MidiPatchTables* tables);

// Load one object into its empty slot: 0, -2 (damaged or missing item), -4 (no block), -10.
MIDI_API int32_t ssrvGetInstrPatch(MidiStream* bank, const MidiCallbackTable* callbacks, MidiBankState* state,
                                   uint32_t program, MidiSample** samples, MidiInstrPatch** instruments);
MIDI_API int32_t ssrvGetPercPatch(MidiStream* bank, const MidiCallbackTable* callbacks, MidiBankState* state,
                                  uint32_t index, MidiSample** samples, MidiPercPatch** percussion);
MIDI_API int32_t ssrvGetSample(MidiStream* bank, const MidiCallbackTable* callbacks, MidiBankState* state,
                               uint32_t number, MidiSample** samples);

// Return a block with its record; a null block does nothing.
MIDI_API void ssrvFreeInstrPatch(const MidiCallbackTable* callbacks, MidiInstrPatch* block, MidiAllocRecord* record);
MIDI_API void ssrvFreePercPatch(const MidiCallbackTable* callbacks, MidiPercPatch* block, MidiAllocRecord* record);
MIDI_API void ssrvFreeSample(const MidiCallbackTable* callbacks, MidiSample* block, MidiAllocRecord* record);

}  // extern "C"
