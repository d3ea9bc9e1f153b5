// Reading the bank header and index at creation: the "MONO" form, its "mdat" header, the four
// index tables of the "INDX" list and the headers of the four item lists.
#include "bank/bank.h"
#include "io/stream.h"

namespace {

constexpr uint32_t kMono = riff_fourcc("MONO");
constexpr uint32_t kMdat = riff_fourcc("mdat");
constexpr uint32_t kIndx = riff_fourcc("INDX");

// The four index chunks and item lists, in the order the bank stores and the reader reads them.
constexpr uint32_t kListTypes[4] = {riff_fourcc("INST"), riff_fourcc("PERC"), riff_fourcc("WAVE"),
                                    riff_fourcc("fmt ")};

struct IndexTable {
  uint32_t* entries;
  uint32_t bytes;
};

// Reads one index chunk whole into its table, searching from the current position within the
// "INDX" list, then returns to the chunk's header so that the next search starts there. A chunk
// larger than its table is damage: nothing of it is read.
bool read_index(MidiStream* stream, const MidiCallbackTable* callbacks, const RiffChunkInfo* index, uint32_t id,
                IndexTable table) {
  RiffChunkInfo chunk = {id, 0, 0, 0};
  if (riffDescend(stream, callbacks, &chunk, index, RIFF_FIND_CHUNK) != 0) return false;
  if (chunk.size > table.bytes) return false;
  if (midiReadStream(stream, kBankOps, callbacks, table.entries, 1, chunk.size) != chunk.size) return false;
  riffAscend(stream, callbacks, &chunk, 0);
  return true;
}

}  // namespace

extern "C" {

MIDI_API int32_t _midiParseBankHeader(MidiStream* stream, const MidiCallbackTable* callbacks, MidiBankState* bank) {
  bank->form.formType = kMono;
  if (riffDescend(stream, callbacks, &bank->form, nullptr, RIFF_FIND_RIFF) != 0) return MIDI_ERR_FAILED;

  RiffChunkInfo mdat = {kMdat, 0, 0, 0};
  if (riffDescend(stream, callbacks, &mdat, &bank->form, RIFF_FIND_CHUNK) != 0) return MIDI_ERR_FAILED;
  if (midiReadStream(stream, kBankOps, callbacks, bank->header, 1, kBankHeaderBytes) != kBankHeaderBytes)
    return MIDI_ERR_FAILED;
  riffAscend(stream, callbacks, &mdat, 0);

  RiffChunkInfo index = {0, 0, kIndx, 0};
  if (riffDescend(stream, callbacks, &index, &bank->form, RIFF_FIND_LIST) != 0) return MIDI_ERR_FAILED;
  const IndexTable tables[4] = {{bank->instrumentOffsets, sizeof bank->instrumentOffsets},
                                {bank->percussionOffsets, sizeof bank->percussionOffsets},
                                {bank->waveOffsets, sizeof bank->waveOffsets},
                                {bank->formatOffsets, sizeof bank->formatOffsets}};
  for (uint32_t k = 0; k < 4; ++k)
    if (!read_index(stream, callbacks, &index, kListTypes[k], tables[k])) return MIDI_ERR_FAILED;
  riffAscend(stream, callbacks, &index, 0);

  // Each list is reached only through its offset; whatever chunk header stands there is taken as
  // the list, and its extent bounds the searches for the list's items. An offset the stream cannot
  // reach (past the end, or 0x80000000 and above) is damage like an unreadable header: a seek that
  // fails without moving would otherwise have the header read from wherever the stream stands.
  RiffChunkInfo* lists[4] = {&bank->instrumentList, &bank->percussionList, &bank->waveList, &bank->formatList};
  for (uint32_t k = 0; k < 4; ++k) {
    const auto offset = static_cast<int32_t>(bank_list_offset(bank, k));
    if (midiSeekStream(stream, kBankOps, callbacks, offset, MIDI_SEEK_SET) != offset) return MIDI_ERR_FAILED;
    lists[k]->formType = kListTypes[k];
    if (riffDescend(stream, callbacks, lists[k], nullptr, RIFF_READ_HEADER) != 0) return MIDI_ERR_FAILED;
  }
  return MIDI_OK;
}

}  // extern "C"
