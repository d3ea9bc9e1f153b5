// RIFF chunk navigation on the bank stream: finding chunks, returning to a chunk's header, and
// the identifiers of chunks and bank items.
#include "io/riff.h"

#include "io/bytes.h"
#include "io/stream.h"

namespace {

constexpr uint32_t kRiff = riff_fourcc("RIFF");
constexpr uint32_t kList = riff_fourcc("LIST");
constexpr uint32_t kHeaderBytes = 8;

// Reads one 4-byte header field; false when the stream did not deliver it.
bool read_field(MidiStream* stream, const MidiCallbackTable* callbacks, uint32_t* field) {
  return midiReadStream(stream, kBankOps, callbacks, field, 4, 1) == 1;
}

// Moves by a chunk's extent; false when the stream cannot. A memory stream clamps a skip past its
// end there, where the next read fails anyway; a callback stream's seek fails without moving, and
// the next header would be read from inside the chunk's data (a chunk that claims more than the
// bank holds could then hide a header the search takes): so a skip that falls short ends the search.
bool step(MidiStream* stream, const MidiCallbackTable* callbacks, int32_t offset) {
  return midiSeekStream(stream, kBankOps, callbacks, offset, MIDI_SEEK_CUR) == offset;
}

// Skips n bytes forward from the current position. A size of 0x80000000 or more would be a
// backward seek as a signed offset (and could send the search round in a loop): refused.
bool skip(MidiStream* stream, const MidiCallbackTable* callbacks, uint32_t n) {
  const auto offset = static_cast<int32_t>(n);
  if (offset < 0) return false;
  return step(stream, callbacks, offset);
}

int32_t read_header(MidiStream* stream, const MidiCallbackTable* callbacks, RiffChunkInfo* chunk) {
  if (!read_field(stream, callbacks, &chunk->id) || !read_field(stream, callbacks, &chunk->size)) return 1;
  chunk->dataOffset = midiTellStream(stream, kBankOps, callbacks);
  if ((chunk->id == kRiff || chunk->id == kList) && !read_field(stream, callbacks, &chunk->formType)) return 1;
  return 0;
}

int32_t find_chunk(MidiStream* stream, const MidiCallbackTable* callbacks, RiffChunkInfo* chunk, uint32_t end) {
  for (;;) {
    uint32_t id = 0;
    uint32_t size = 0;
    if (!read_field(stream, callbacks, &id) || !read_field(stream, callbacks, &size)) return 1;
    const uint32_t position = midiTellStream(stream, kBankOps, callbacks);
    if (end < position) return 1;
    if (id == chunk->id) {
      chunk->size = size;
      chunk->formType = 0;
      chunk->dataOffset = position;
      return 0;
    }
    if (!skip(stream, callbacks, size)) return 1;
  }
}

// Finds a "RIFF" or "LIST" (`kind`) of type chunk->formType. Every chunk met has its first four
// data bytes read as a type, so the skip is size - 4 (which for a plain chunk smaller than 4 bytes
// is a small step back over bytes that belong to the next header).
int32_t find_typed(MidiStream* stream, const MidiCallbackTable* callbacks, RiffChunkInfo* chunk, uint32_t end,
                   uint32_t kind) {
  for (;;) {
    uint32_t id = 0;
    uint32_t size = 0;
    uint32_t type = 0;
    if (!read_field(stream, callbacks, &id) || !read_field(stream, callbacks, &size) ||
        !read_field(stream, callbacks, &type))
      return 1;
    const uint32_t position = midiTellStream(stream, kBankOps, callbacks);
    if (end < position) return 1;
    if (id == kind && type == chunk->formType) {
      chunk->id = id;
      chunk->size = size;
      chunk->dataOffset = position - 4;
      return 0;
    }
    if (static_cast<int32_t>(size) < 0) return 1;
    if (!step(stream, callbacks, static_cast<int32_t>(size - 4))) return 1;
  }
}

}  // namespace

extern "C" {

MIDI_API int32_t riffDescend(MidiStream* stream, const MidiCallbackTable* callbacks, RiffChunkInfo* chunk,
                             const RiffChunkInfo* parent, uint32_t mode) {
  // The end of the search region wraps through unsigned arithmetic like every position here.
  const uint32_t end = parent != nullptr ? parent->dataOffset + parent->size : UINT32_MAX;
  switch (mode) {
    case RIFF_READ_HEADER: return read_header(stream, callbacks, chunk);
    case RIFF_FIND_CHUNK: return find_chunk(stream, callbacks, chunk, end);
    case RIFF_FIND_RIFF: return find_typed(stream, callbacks, chunk, end, kRiff);
    case RIFF_FIND_LIST: return find_typed(stream, callbacks, chunk, end, kList);
    default: return 1;
  }
}

MIDI_API int32_t riffAscend(MidiStream* stream, const MidiCallbackTable* callbacks, RiffChunkInfo* chunk,
                            uint32_t flags) {
  if (flags != 0) return 1;
  midiSeekStream(stream, kBankOps, callbacks, static_cast<int32_t>(chunk->dataOffset - kHeaderBytes), MIDI_SEEK_SET);
  return 0;
}

MIDI_API uint32_t riffStringToFOURCC(char* text, uint32_t flags) {
  uint32_t packed = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (flags == RIFF_TO_UPPER) {
      const int32_t c = static_cast<uint8_t>(text[i]);
      if (_midiIsLower(c) != 0) text[i] = static_cast<char>(_midiToUpper(c));
    }
    packed |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  }
  return packed;
}

MIDI_API uint32_t WORD2fourCC(uint32_t number) {
  // Digits go in from the right, least significant first, at most four; a shorter number then
  // moves to the front and the places behind it become spaces.
  char text[4] = {' ', ' ', ' ', ' '};
  uint32_t digits = 0;
  do {
    text[3 - digits] = static_cast<char>('0' + number % 10);
    number /= 10;
    ++digits;
  } while (number != 0 && digits < 4);
  const uint32_t shift = 4 - digits;
  for (uint32_t i = 0; i < 4; ++i) text[i] = i < digits ? text[i + shift] : ' ';
  return riffStringToFOURCC(text, 0);
}

}  // extern "C"
