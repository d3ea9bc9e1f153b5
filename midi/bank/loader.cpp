// The loaders: an item is found in its list by its decimal name, read field by field with every
// size check, and its block obtained through alloc with the object's allocation record, so that a
// host may hand several instances one shared copy.
#include "fixed.h"
#include "bank/loader.h"

#include "io/bytes.h"
#include "io/stream.h"

namespace {

namespace fi = bank_format::instrument;
namespace fr = bank_format::region;
namespace fp = bank_format::percussion;
namespace ff = bank_format::format;
constexpr uint32_t kSampleSlotBase = 175;
constexpr uint32_t kPercussionSlotBase = 128;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t{le16(p + 2)} << 16; }

// Copies a NUL-padded name up to its first NUL, never beyond the field, into a zeroed field.
void copy_name(char* dst, const uint8_t* src) {
  for (uint32_t i = 0; i < kNameBytes && src[i] != 0; ++i) dst[i] = static_cast<char>(src[i]);
}

// Reads an item's bytes in file order and counts what arrived; pad bytes are passed over with a
// one-byte seek and count one each. The item is whole when the count equals its chunk size.
class ItemReader {
 public:
  ItemReader(MidiStream* stream, const MidiCallbackTable* callbacks) : stream_(stream), callbacks_(callbacks) {}

  void read(uint8_t* dst, uint32_t n) { count_ += midiReadStream(stream_, kBankOps, callbacks_, dst, 1, n); }
  void pad() {
    if (midiSeekStream(stream_, kBankOps, callbacks_, 1, MIDI_SEEK_CUR) == 1) ++count_;
  }
  uint64_t count() const { return count_; }

 private:
  MidiStream* stream_;
  const MidiCallbackTable* callbacks_;
  uint64_t count_ = 0;
};

// Positions the stream on the data of item `number`: the search starts at list offset + entry and
// stays within the list. False when the item is not there.
bool locate(MidiStream* stream, const MidiCallbackTable* callbacks, const RiffChunkInfo* list, uint32_t list_offset,
            uint32_t entry, uint32_t number, RiffChunkInfo* item) {
  const auto target = static_cast<int32_t>(list_offset + entry);
  if (midiSeekStream(stream, kBankOps, callbacks, target, MIDI_SEEK_SET) != target) return false;
  *item = RiffChunkInfo{};
  item->id = WORD2fourCC(number);
  return riffDescend(stream, callbacks, item, list, RIFF_FIND_CHUNK) == 0;
}

// Asks the host for an object's block with its record prepared. Null when none came.
void* request(const MidiCallbackTable* callbacks, MidiAllocRecord* record, uint32_t object_id, uint32_t size) {
  record->objectId = object_id;
  record->flags = 1;
  record->reserved = 0;
  void* block = nullptr;
  callbacks->alloc(&block, size, record);
  return block;
}

bool shared_copy(const MidiAllocRecord* record) { return record->alreadyLoaded == 1; }

// A block the host reports as already loaded: it fills the slot when it bears the completion
// mark; without the mark it is no usable object and goes straight back with its record.
template <typename Object>
int32_t take_shared(const MidiCallbackTable* callbacks, Object* block, MidiAllocRecord* record, Object** slot) {
  if (block->mark != kLoadedMark) {
    callbacks->free(block, record);
    return MIDI_ERR_FAILED;
  }
  *slot = block;
  return MIDI_OK;
}

uint32_t bank_id_base(const MidiBankState* state) { return bank_header_u16(state, kHeaderBankId) << 9; }

// A sample number the bank and the sample table both allow.
bool valid_sample(const MidiBankState* state, uint32_t s) {
  return s < bank_header_u16(state, kHeaderSampleCount) && s < kBankSamples;
}

// The slot's sample, loaded first when it is not yet: 0 or the sample loader's failure.
int32_t need_sample(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* state, uint32_t s,
                    MidiSample** samples) {
  if (samples[s] != nullptr) return MIDI_OK;
  return ssrvGetSample(stream, callbacks, state, s, samples);
}

// Copies one 54-byte region record (its pad byte excluded) into a region.
void parse_region(const uint8_t* r, MidiRegion* region) {
  region->lowKey = r[fr::kLowKey];
  region->aux0 = r[fr::kAux0];
  region->interpolate = le16(r + fr::kInterpolate);
  region->multiplyGain = le16(r + fr::kMultiplyGain);
  region->tuningTable = le16(r + fr::kTuningTable);
  region->level = r[fr::kLevel];
  region->oneShot = r[fr::kOneShot];
  region->startOffset = le32(r + fr::kStartOffset);
  region->loopStart = le32(r + fr::kLoopStart);
  region->loopLength = le32(r + fr::kLoopLength);
  region->loopFraction = le32(r + fr::kLoopFraction);
  for (uint32_t k = 0; k < 4; ++k) region->envelope[k] = le16(r + fr::kEnvelope + 2 * k);
  region->keyOffset = static_cast<int8_t>(r[fr::kKeyOffset]);
}

}  // namespace

extern "C" {

MIDI_API void ssrvFreeInstrPatch(const MidiCallbackTable* callbacks, MidiInstrPatch* block, MidiAllocRecord* record) {
  if (block != nullptr) callbacks->free(block, record);
}

MIDI_API void ssrvFreePercPatch(const MidiCallbackTable* callbacks, MidiPercPatch* block, MidiAllocRecord* record) {
  if (block != nullptr) callbacks->free(block, record);
}

MIDI_API void ssrvFreeSample(const MidiCallbackTable* callbacks, MidiSample* block, MidiAllocRecord* record) {
  if (block != nullptr) callbacks->free(block, record);
}

MIDI_API int32_t ssrvGetSample(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* state,
                               uint32_t s, MidiSample** samples) {
  RiffChunkInfo item;
  if (!locate(stream, callbacks, &state->formatList, bank_list_offset(state, 3), state->formatOffsets[s], s, &item)) {
    return MIDI_ERR_FAILED;
  }
  uint8_t f[ff::kBytes] = {};
  ItemReader reader(stream, callbacks);
  reader.read(f, ff::kBytes);
  if (reader.count() != item.size) return MIDI_ERR_FAILED;
  const auto length = static_cast<int32_t>(le32(f + ff::kLength));
  const auto stored = static_cast<int32_t>(le32(f + ff::kStored));
  if (length < 0 || stored < 0) return MIDI_ERR_FAILED;
  if (le32(f + ff::kFormat) != kSampleFormat8Bit) return MIDI_ERR_UNSUPPORTED;
  // The block holds `length` data bytes: a larger stored count cannot be kept.
  if (stored > length) return MIDI_ERR_FAILED;

  const bool file_stream = stream->type == MIDI_STREAM_FILE;
  MidiAllocRecord* record = &state->sampleRecords[s];
  const uint64_t size = sizeof(MidiSample) + (file_stream ? static_cast<uint64_t>(length) : 0);
  if (size > 0xFFFFFFFFu) return MIDI_ERR_NOMEM;
  auto* sample = static_cast<MidiSample*>(
      request(callbacks, record, bank_id_base(state) + kSampleSlotBase + s, static_cast<uint32_t>(size)));
  if (sample == nullptr) return MIDI_ERR_NOMEM;
  if (shared_copy(record)) return take_shared(callbacks, sample, record, &samples[s]);

  fx::zero_bytes(sample, sizeof(MidiSample));
  copy_name(sample->name, f + ff::kName);
  sample->format = kSampleFormat8Bit;
  sample->length = static_cast<uint32_t>(length);
  sample->aux0 = le16(f + ff::kAux0);
  sample->aux1 = le16(f + ff::kAux1);

  if (!locate(stream, callbacks, &state->waveList, bank_list_offset(state, 2), state->waveOffsets[s], s, &item)) {
    ssrvFreeSample(callbacks, sample, record);
    return MIDI_ERR_FAILED;
  }
  if (!file_stream) {
    // The data stays in the caller's image; all `length` bytes of it must lie inside.
    const auto start = reinterpret_cast<uintptr_t>(stream->handle);
    const auto at = reinterpret_cast<uintptr_t>(stream->cursor);
    if (at < start || at - start > stream->size || static_cast<uint32_t>(length) > stream->size - (at - start)) {
      ssrvFreeSample(callbacks, sample, record);
      return MIDI_ERR_FAILED;
    }
    sample->data = reinterpret_cast<const int8_t*>(stream->cursor);
  } else {
    auto* data = reinterpret_cast<uint8_t*>(sample + 1);
    fx::zero_bytes(data, static_cast<uint32_t>(length));
    sample->data = reinterpret_cast<const int8_t*>(data);
    const auto want = static_cast<uint32_t>(stored);
    if (midiReadStream(stream, kBankOps, callbacks, data, 1, want) != want) {
      ssrvFreeSample(callbacks, sample, record);
      return MIDI_ERR_FAILED;
    }
  }
  samples[s] = sample;
  sample->index = static_cast<uint16_t>(s);
  sample->mark = kLoadedMark;
  return MIDI_OK;
}

MIDI_API int32_t ssrvGetInstrPatch(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* state,
                                   uint32_t p, MidiSample** samples, MidiInstrPatch** instruments) {
  // The whole item is read into scratch first so that the block is requested once, at its size.
  uint8_t header[fi::kBytes] = {};
  uint8_t regions[2 * kMaxLayerRegions][fr::kBytes] = {};

  RiffChunkInfo item;
  if (!locate(stream, callbacks, &state->instrumentList, bank_list_offset(state, 0), state->instrumentOffsets[p], p,
              &item)) {
    return MIDI_ERR_FAILED;
  }
  ItemReader reader(stream, callbacks);
  reader.read(header, fi::kParams - 1);
  reader.pad();
  reader.read(header + fi::kParams, fi::kBytes - fi::kParams);
  const uint32_t counts[2] = {header[fi::kCounts], header[fi::kCounts + 1]};
  if (counts[0] > kMaxLayerRegions || counts[1] > kMaxLayerRegions) return MIDI_ERR_FAILED;
  const uint32_t total = counts[0] + counts[1];
  for (uint32_t r = 0; r < total; ++r) {
    reader.read(regions[r], fr::kBytes - 1);
    reader.pad();
  }
  if (reader.count() != item.size) return MIDI_ERR_FAILED;

  MidiAllocRecord* record = &state->instrumentRecords[p];
  const uint32_t size = sizeof(MidiInstrPatch) + total * sizeof(MidiRegion);
  auto* patch = static_cast<MidiInstrPatch*>(request(callbacks, record, bank_id_base(state) + p, size));
  if (patch == nullptr) return MIDI_ERR_NOMEM;
  if (shared_copy(record)) return take_shared(callbacks, patch, record, &instruments[p]);

  fx::zero_bytes(patch, size);
  copy_name(patch->name, header + fi::kName);
  patch->aux0 = header[fi::kAux0];
  MidiRegion* next = instrument_regions(patch);
  uint32_t r = 0;
  for (uint32_t k = 0; k < 2; ++k) {
    if (counts[k] == 0) break;  // a layer links only behind linked layers
    patch->layers[k] = patch->layerRegions[k];
    for (uint32_t j = 0; j < counts[k]; ++j, ++r, ++next) {
      patch->layerRegions[k][j] = next;
      parse_region(regions[r], next);
      const uint32_t s = le32(regions[r] + fr::kSample);
      if (!valid_sample(state, s)) {
        ssrvFreeInstrPatch(callbacks, patch, record);
        return MIDI_ERR_FAILED;
      }
      const int32_t rc = need_sample(stream, callbacks, state, s, samples);
      if (rc != MIDI_OK) {
        ssrvFreeInstrPatch(callbacks, patch, record);
        return rc;
      }
      next->sample = samples[s];
    }
  }
  instruments[p] = patch;
  patch->mark = kLoadedMark;
  return MIDI_OK;
}

MIDI_API int32_t ssrvGetPercPatch(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* state,
                                  uint32_t i, MidiSample** samples, MidiPercPatch** percussion) {
  MidiAllocRecord* record = &state->percussionRecords[i];
  auto* patch = static_cast<MidiPercPatch*>(
      request(callbacks, record, bank_id_base(state) + kPercussionSlotBase + i, sizeof(MidiPercPatch)));
  if (patch == nullptr) return MIDI_ERR_NOMEM;
  if (shared_copy(record)) return take_shared(callbacks, patch, record, &percussion[i]);
  fx::zero_bytes(patch, sizeof(MidiPercPatch));

  RiffChunkInfo item;
  if (!locate(stream, callbacks, &state->percussionList, bank_list_offset(state, 1), state->percussionOffsets[i],
              i + kFirstPercussionKey, &item)) {
    ssrvFreePercPatch(callbacks, patch, record);
    return MIDI_ERR_FAILED;
  }
  uint8_t f[fp::kBytes] = {};
  ItemReader reader(stream, callbacks);
  reader.read(f, fp::kBytes - 1);
  reader.pad();
  if (reader.count() != item.size) {
    ssrvFreePercPatch(callbacks, patch, record);
    return MIDI_ERR_FAILED;
  }
  copy_name(patch->name, f + fp::kName);
  patch->aux0 = f[fp::kAux0];
  patch->level = f[fp::kLevel];
  patch->pan = f[fp::kPan];
  patch->rootKey = f[fp::kRootKey];
  patch->aux1 = le16(f + fp::kAux1);
  patch->aux2 = f[fp::kAux2];
  const uint32_t s = le16(f + fp::kSample);
  if (!valid_sample(state, s)) {
    ssrvFreePercPatch(callbacks, patch, record);
    return MIDI_ERR_FAILED;
  }
  const int32_t rc = need_sample(stream, callbacks, state, s, samples);
  if (rc != MIDI_OK) {
    ssrvFreePercPatch(callbacks, patch, record);
    return rc;
  }
  patch->sample = samples[s];
  percussion[i] = patch;
  patch->mark = kLoadedMark;
  return MIDI_OK;
}

MIDI_API int32_t _midiLoadInstrument(MidiStream* bank, const MidiCallbackTable* callbacks, MidiBankState* state,
                                     uint32_t index, uint16_t kind, MidiPatchTables* tables) {
  if (kind == kLoadMelodic) {
    if (index >= kBankInstruments) return MIDI_ERR_UNSUPPORTED;
    return ssrvGetInstrPatch(bank, callbacks, state, index, tables->samples, tables->instruments);
  }
  if (kind == kLoadPercussion) {
    if (index >= kBankPercussion) return MIDI_ERR_UNSUPPORTED;
    return ssrvGetPercPatch(bank, callbacks, state, index, tables->samples, tables->percussion);
  }
  return MIDI_ERR_INVALID;
}

}  // extern "C"
