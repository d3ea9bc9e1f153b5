// Opening a Standard MIDI File: the header chunk, the track table with its read buffers, and the
// first event of the song.
#include "fixed.h"
#include "io/bytes.h"
#include "io/stream.h"
#include "smf/smf.h"

namespace {

// The total is divided evenly by track count: 4 tracks get 1280 bytes each, and the limit of 100
// tracks still leaves 51 each, so a share is never zero.
constexpr uint32_t kTrackBufferTotal = 5120;  // callback streams: all track buffers together
constexpr int32_t kMaxTracks = 100;
constexpr uint32_t kDefaultTempo = 500000;    // microseconds per quarter note

// The bytes are widened before shifting, because a top byte of 0x80 or more would overflow a
// signed int. 00 00 01 2C gives 300.
uint32_t big_endian32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint16_t big_endian16(const uint8_t* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

// Reads a chunk header: a 4-byte id and a big-endian length.
bool read_chunk_header(MidiStream* stream, const MidiCallbackTable* table, uint8_t id[4], uint32_t* length) {
  uint8_t size[4];
  // The result counts elements, not bytes: the id is four elements of one byte, the length one
  // element of four.
  if (midiReadStream(stream, kMidiOps, table, id, 1, 4) != 4) return false;
  if (midiReadStream(stream, kMidiOps, table, size, 4, 1) != 1) return false;
  *length = big_endian32(size);
  return true;
}

bool read_u16(MidiStream* stream, const MidiCallbackTable* table, uint16_t* value) {
  uint8_t b[2];
  if (midiReadStream(stream, kMidiOps, table, b, 2, 1) != 1) return false;
  *value = big_endian16(b);
  return true;
}

// Seeks forward from the current position; true when the stream moved by exactly that much.
bool skip_forward(MidiStream* stream, const MidiCallbackTable* table, uint32_t n) {
  const auto offset = static_cast<int32_t>(n);
  return midiSeekStream(stream, kMidiOps, table, offset, MIDI_SEEK_CUR) == offset;
}

}  // namespace

extern "C" {

MIDI_API int32_t _midiParseMFHeader(MidiStream* stream, const MidiDecoderParams* params, MidiFileState* file) {
  const MidiCallbackTable* table = &params->callbacks;
  // Cleared before anything can fail, so every early return leaves a null track table.
  fx::zero_bytes(file, sizeof *file);

  if (midiOpenStream(stream, kMidiOps, table) != 0) return MIDI_ERR_INVALID;

  uint8_t id[4];
  uint32_t header_length;
  if (!read_chunk_header(stream, table, id, &header_length)) return MIDI_ERR_FAILED;
  if (_midiMemCmp(id, "MThd", 4) != 0 || header_length < 6) return MIDI_ERR_FAILED;

  uint16_t format, track_word, division_word;
  if (!read_u16(stream, table, &format) || !read_u16(stream, table, &track_word) ||
      !read_u16(stream, table, &division_word)) {
    return MIDI_ERR_FAILED;
  }
  // Read as signed, words from 0x8000 up turn negative: such a track count fails the check below
  // 1, and such a division is the time code form. 0x01E0 stays 480 ticks.
  const auto track_count = static_cast<int16_t>(track_word);
  const auto division = static_cast<int16_t>(division_word);
  if (division < 0) return MIDI_ERR_UNSUPPORTED;  // SMPTE time code
  if (division == 0) return MIDI_ERR_FAILED;
  if (format > 2) return MIDI_ERR_FAILED;
  if (track_count > kMaxTracks) return MIDI_ERR_UNSUPPORTED;
  if (track_count < 1) return MIDI_ERR_FAILED;
  if (format == 0 && track_count != 1) return MIDI_ERR_FAILED;

  file->format = format;
  file->division = static_cast<uint32_t>(division);
  file->tempo = kDefaultTempo;

  // A longer header is accepted and its extra bytes passed over; a length of 8 skips 2. The
  // earlier check against 6 keeps the subtraction from wrapping.
  if (header_length > 6 && !skip_forward(stream, table, header_length - 6)) return MIDI_ERR_FAILED;

  const bool callback_stream = stream->type == MIDI_STREAM_FILE;
  const auto tracks = static_cast<uint32_t>(track_count);
  const uint32_t share = kTrackBufferTotal / tracks;
  // One block holds all track records, followed by the buffers for callback streams only.
  const uint32_t table_size = tracks * (sizeof(MidiTrack) + (callback_stream ? share : 0));
  void* block = nullptr;
  table->alloc(&block, table_size, nullptr);
  if (block == nullptr) return MIDI_ERR_NOMEM;
  fx::zero_bytes(block, static_cast<uint32_t>(table_size));
  // Stored before the loop, so that a failure on a later track still leaves the block reachable
  // for release.
  file->tracks = static_cast<MidiTrack*>(block);
  uint8_t* next_buffer = static_cast<uint8_t*>(block) + tracks * sizeof(MidiTrack);

  for (uint32_t i = 0; i < tracks; ++i) {
    MidiTrack* track = &file->tracks[i];
    uint32_t length;
    if (!read_chunk_header(stream, table, id, &length) || _midiMemCmp(id, "MTrk", 4) != 0) {
      return MIDI_ERR_FAILED;
    }
    // No chunk header follows the last track, so its data is not skipped.
    const bool last = i + 1 == tracks;
    track->length = length;
    track->consumed = 0;
    if (!callback_stream) {
      // Read in place from the caller's image.
      track->readPtr = const_cast<uint8_t*>(stream->cursor);
      track->bufferPos = track->bufferFill = track->fileOffset = 0;
      if (!last && !skip_forward(stream, table, length)) return MIDI_ERR_FAILED;
    } else {
      // A track shorter than its share takes only its length, and the next buffer starts right
      // behind it.
      track->bufferFill = length < share ? length : share;
      track->readPtr = next_buffer;
      next_buffer += track->bufferFill;
      if (midiReadStream(stream, kMidiOps, table, track->readPtr, 1, track->bufferFill) != track->bufferFill) {
        return MIDI_ERR_FAILED;
      }
      track->bufferPos = 0;
      // Taken after the read but before the skip, since refills continue from here.
      track->fileOffset = midiTellStream(stream, kMidiOps, table);
      if (!last && !skip_forward(stream, table, length - track->bufferFill)) return MIDI_ERR_FAILED;
    }
    // The blank event starts the track at tick 0 with no running status, so a first message
    // lacking a status byte is refused.
    track->pending = MidiEvent{};
    file->activeTracks = static_cast<uint16_t>(file->activeTracks + 1);
  }

  // This hands out track 0's blank event and reads its first real one behind it; other tracks'
  // blanks come out likewise when the merge reaches them.
  if (_midiGetMidiEvent(stream, table, file, &file->pending) != MIDI_OK) return MIDI_ERR_FAILED;
  return MIDI_OK;
}

}  // extern "C"
