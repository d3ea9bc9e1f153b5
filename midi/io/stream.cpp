// The stream layer over memory images and callback streams.
#include "io/stream.h"

#include "fixed.h"

namespace {

// Called only for callback streams, so a memory stream never dereferences the table.
const MidiStreamOps& ops_for(const MidiCallbackTable* table, uint32_t selector) {
  return selector == kBankOps ? table->bankOps : table->midiOps;
}

const uint8_t* image_start(const MidiStream* stream) { return static_cast<const uint8_t*>(stream->handle); }

// A memory stream's position: cursor - handle.
uint32_t memory_position(const MidiStream* stream) {
  return static_cast<uint32_t>(stream->cursor - image_start(stream));
}

}  // namespace

extern "C" {

MIDI_API int32_t midiOpenStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table) {
  if (!stream_is_callback(stream)) return 0;
  // Cleared first, so that if open fails without storing a handle, a later midiCloseStream finds
  // null and not a stale value.
  stream->handle = nullptr;
  return ops_for(table, selector).open(stream->source, &stream->handle, "rb");
}

MIDI_API int32_t midiCloseStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table) {
  if (!stream_is_callback(stream)) return 0;
  if (stream->handle == nullptr) return MIDI_ERR_INVALID;
  const int32_t result = ops_for(table, selector).close(stream->handle);
  // A second close then returns MIDI_ERR_INVALID without passing the old handle to the callback
  // again.
  stream->handle = nullptr;
  return result;
}

MIDI_API int32_t midiSeekStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table,
                                int32_t offset, int32_t origin) {
  if (stream_is_callback(stream)) {
    // An offset of 0 returns 0 whether or not seek succeeded, so the result cannot tell the two
    // apart.
    return ops_for(table, selector).seek(stream->handle, offset, origin) == 0 ? offset : 0;
  }
  // Signed bounds in 64 bits: the target stays inside the image whatever offset and size are.
  const int64_t size = stream->size;
  const int64_t position = memory_position(stream);
  int64_t base = 0;
  int64_t low = 0;
  int64_t high = 0;
  switch (origin) {
    case MIDI_SEEK_SET: base = 0; low = 0; high = size; break;
    // With size 100, position 90 and offset 20, high is 10: the cursor stops at 100 and the caller
    // gets 10. An offset of -95 is held to -90, the start.
    case MIDI_SEEK_CUR: base = position; low = -position; high = size - position; break;
    case MIDI_SEEK_END: base = size; low = -size; high = 0; break;
    // Returns before the cursor is touched.
    default: return 0;
  }
  int64_t moved = offset < high ? offset : high;
  if (moved < low) moved = low;
  stream->cursor = image_start(stream) + (base + moved);
  // While the cursor lies inside the image, clamping only brings the offset nearer to zero, so the
  // result fits 32 bits.
  return static_cast<int32_t>(moved);
}

MIDI_API uint32_t midiTellStream(const MidiStream* stream, uint32_t selector, const MidiCallbackTable* table) {
  if (!stream_is_callback(stream)) return memory_position(stream);
  // The caller gets this 0 if tell stores nothing.
  uint32_t position = 0;
  ops_for(table, selector).tell(stream->handle, &position);
  return position;
}

MIDI_API uint32_t midiReadStream(MidiStream* stream, uint32_t selector, const MidiCallbackTable* table,
                                 void* dst, uint32_t size, uint32_t count) {
  // Also keeps the division by size below from dividing by zero.
  if (size == 0) return 0;
  if (stream_is_callback(stream)) {
    // Goes in as the number of elements wanted and is returned as the callback leaves it.
    uint32_t delivered = count;
    ops_for(table, selector).read(dst, size, &delivered, stream->handle);
    return delivered;
  }
  const uint32_t position = memory_position(stream);
  // A cursor at or past the end leaves 0, where the subtraction alone could wrap.
  const uint32_t left = position < stream->size ? stream->size - position : 0;
  // With 10 bytes left, size 4 and count 3, whole is 2: 8 bytes are copied and the last 2 stay
  // unread.
  const uint32_t whole = left / size;
  const uint32_t delivered = count < whole ? count : whole;
  const uint32_t bytes = delivered * size;  // at most left: no wrap
  fx::copy_bytes(static_cast<uint8_t*>(dst), stream->cursor, bytes);
  stream->cursor += bytes;
  return delivered;
}

}  // extern "C"
