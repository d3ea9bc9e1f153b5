// The buffered per-track reader through which the MIDI file reader takes its bytes: a memory
// stream's track is read in place, a callback stream's through the track's private buffer.
#include "fixed.h"
#include "io/stream.h"
#include "smf/smf.h"

namespace {

// Moves n bytes to a lower address within one buffer (front-to-back, so overlap is safe).
void move_down(uint8_t* dst, const uint8_t* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Moves n bytes to a higher address within one buffer (back-to-front, so overlap is safe).
void move_up(uint8_t* dst, const uint8_t* src, uint32_t n) {
  for (uint32_t i = n; i > 0; --i) dst[i - 1] = src[i - 1];
}

uint32_t track_remaining(const MidiTrack* track) { return track->length - track->consumed; }

// Bytes of a memory stream's image from p to its end. Nothing checks a track's declared length
// against the image, so the track reader asks this before it touches the image.
uint64_t image_left(const MidiStream* stream, const uint8_t* p) {
  const auto start = reinterpret_cast<uintptr_t>(stream->handle);
  const auto at = reinterpret_cast<uintptr_t>(p);
  if (at < start || at - start > stream->size) return 0;
  return stream->size - (at - start);
}

// Refills a callback track's buffer: the a unread bytes move to its front and the free space
// behind them is filled with the track's next bytes from fileOffset. Returns false when the seek
// fails or the read delivers nothing; the track's state and its unread bytes are then as they were.
// A read that stops short has met the end of the stream inside the track (a length that claims
// more than the file holds): the track is cut there, as a memory image cuts it at its end, so that
// both kinds of stream play such a file alike, to its last whole event.
bool refill(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track) {
  uint8_t* buffer = track->readPtr;
  const uint32_t unread = track->bufferFill - track->bufferPos;
  const auto offset = static_cast<int32_t>(track->fileOffset);
  if (midiSeekStream(stream, kMidiOps, table, offset, MIDI_SEEK_SET) != offset) return false;
  move_down(buffer, buffer + track->bufferPos, unread);
  uint32_t wanted = track_remaining(track) - unread;
  if (track->bufferPos < wanted) wanted = track->bufferPos;
  const uint32_t got = midiReadStream(stream, kMidiOps, table, buffer + unread, 1, wanted);
  if (got == 0 && wanted != 0) {
    // Put the unread bytes back where the state says they are (the read may have written over
    // them when they overlapped the free space).
    move_up(buffer + track->bufferPos, buffer, unread);
    return false;
  }
  if (got < wanted) {
    track->length = track->consumed + unread + got;
    wanted = got;
  }
  track->bufferPos = 0;
  track->fileOffset += wanted;
  return true;
}

}  // namespace

extern "C" {

MIDI_API uint32_t ReadBytesFromBuffer(MidiStream* stream, const MidiCallbackTable* table, MidiTrack* track,
                                      void* dst, uint32_t size, uint32_t count) {
  // The request in 64 bits, so that a huge size x count cannot wrap past the bounds check.
  const uint64_t total = static_cast<uint64_t>(size) * count;
  if (total > track_remaining(track)) return 0;
  auto* out = static_cast<uint8_t*>(dst);
  if (!stream_is_callback(stream)) {
    if (total > image_left(stream, track->readPtr)) return 0;  // would reach past the image
    const auto bytes = static_cast<uint32_t>(total);
    fx::copy_bytes(out, track->readPtr, bytes);
    track->readPtr += bytes;
    track->consumed += bytes;
    return count;
  }
  for (uint32_t delivered = 0; delivered < count; ++delivered) {
    if (track->bufferFill - track->bufferPos < size) {
      // An element larger than the whole buffer can never be served from it: stop rather than
      // read past the buffer.
      if (track->bufferFill < size || !refill(stream, table, track)) return delivered;
    }
    fx::copy_bytes(out, track->readPtr + track->bufferPos, size);
    out += size;
    track->bufferPos += size;
    track->consumed += size;
  }
  return count;
}

MIDI_API int32_t SkipBytesFromBuffer(const MidiStream* stream, MidiTrack* track, uint32_t n) {
  if (n > track_remaining(track)) return MIDI_ERR_FAILED;
  if (!stream_is_callback(stream)) {
    if (n > image_left(stream, track->readPtr)) return MIDI_ERR_FAILED;  // would pass the image's end
    track->readPtr += n;
    track->consumed += n;
    return 0;
  }
  const uint32_t buffered = track->bufferFill - track->bufferPos;
  if (n <= buffered) {
    track->bufferPos += n;
  } else {
    track->bufferPos = track->bufferFill;
    track->fileOffset += n - buffered;
  }
  track->consumed += n;
  return 0;
}

}  // extern "C"
