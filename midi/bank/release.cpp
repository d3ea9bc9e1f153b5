// Releasing the loaded bank objects when an instance is freed.
#include "bank/bank.h"

namespace {

// Returns each loaded block of one table through free, with the record it was requested with,
// and empties the slot.
template <typename Object>
void release_all(const MidiCallbackTable* callbacks, Object** slots, MidiAllocRecord* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (slots[i] != nullptr) callbacks->free(slots[i], &records[i]);
    slots[i] = nullptr;
  }
}

}  // namespace

extern "C" {

MIDI_API int32_t _midiFreeAllInstruments(const MidiCallbackTable* callbacks, MidiPatchTables* tables,
                                         MidiBankState* bank) {
  release_all(callbacks, tables->instruments, bank->instrumentRecords, kBankInstruments);
  release_all(callbacks, tables->percussion, bank->percussionRecords, kBankPercussion);
  release_all(callbacks, tables->samples, bank->sampleRecords, kBankSamples);
  return 0;
}

}  // extern "C"
