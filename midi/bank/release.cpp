// Releasing the loaded bank objects when an instance is freed.
#include "bank/bank.h"
#include "bank/loader.h"

extern "C" {

// Walks the three slot tables, handing back each block with its allocation record and nulling the
// slot, so a repeated call passes only null blocks, which do nothing.
MIDI_API int32_t _midiFreeAllInstruments(const MidiCallbackTable* callbacks, MidiPatchTables* tables,
                                         MidiBankState* bank) {
  for (uint32_t p = 0; p < kBankInstruments; ++p) {
    ssrvFreeInstrPatch(callbacks, tables->instruments[p], &bank->instrumentRecords[p]);
    tables->instruments[p] = nullptr;
  }
  for (uint32_t i = 0; i < kBankPercussion; ++i) {
    ssrvFreePercPatch(callbacks, tables->percussion[i], &bank->percussionRecords[i]);
    tables->percussion[i] = nullptr;
  }
  // Samples go last: the instrument regions and percussion patches released above can point to
  // these blocks without owning them.
  for (uint32_t s = 0; s < kBankSamples; ++s) {
    ssrvFreeSample(callbacks, tables->samples[s], &bank->sampleRecords[s]);
    tables->samples[s] = nullptr;
  }
  return 0;
}

}  // extern "C"
