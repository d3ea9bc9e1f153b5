// Events read per second by the MIDI file reader, through a memory image and through callbacks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low bytes of v, highest first, as MIDI files store numbers: 480 in two bytes becomes
// 0x01 0xE0.
void put_be(Bytes& b, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A format-1 song of `tracks` tracks, each with `notes` note on/off pairs under running status.
Bytes make_song(uint32_t tracks, uint32_t notes) {
  Bytes song{'M', 'T', 'h', 'd'};
  put_be(song, 6, 4);
  put_be(song, 1, 2);
  put_be(song, tracks, 2);
  put_be(song, 480, 2);
  for (uint32_t t = 0; t < tracks; ++t) {
    // The first delta time and the only status byte of the track. The track number goes into the
    // channel bits, so tracks may not exceed 16.
    Bytes data{0x00, static_cast<uint8_t>(0x90 | t)};
    for (uint32_t n = 0; n < notes; ++n) {
      // Keys stay within 36 to 95 and step by 7, so 60 notes pass before one repeats.
      const auto key = static_cast<uint8_t>(36 + (n * 7 + t) % 60);
      // The first note already has its delta time from the line that created data; a second one
      // would shift every byte after it.
      if (n) data.push_back(0x00);
      data.insert(data.end(), {key, 100, 0x78, key, 0x00});  // on, then off 120 ticks later
    }
    // End of track, due at once. A track's data comes to 6 * notes + 5 bytes.
    data.insert(data.end(), {0x00, 0xFF, 0x2F, 0x00});
    song.insert(song.end(), {'M', 'T', 'r', 'k'});
    put_be(song, static_cast<uint32_t>(data.size()), 4);
    song.insert(song.end(), data.begin(), data.end());
  }
  return song;
}

// An open handle: created by cb_open, deleted by cb_close. The bytes are borrowed, and pos never
// passes their end.
struct File {
  const Bytes* bytes;
  uint32_t pos;
};

int32_t cb_open(void* source, void** handle, const char*) {
  *handle = new File{static_cast<const Bytes*>(source), 0};
  return 0;
}
int32_t cb_close(void* handle) {
  delete static_cast<File*>(handle);
  return 0;
}
// Reads whole items of size bytes, which must not be 0, and lowers *count to what is there. With
// 10 bytes left, 5 items of 4 become 2 and pos moves by 8.
int32_t cb_read(void* dst, uint32_t size, uint32_t* count, void* handle) {
  auto* f = static_cast<File*>(handle);
  const uint32_t whole = static_cast<uint32_t>(f->bytes->size() - f->pos) / size;
  if (*count > whole) *count = whole;
  std::memcpy(dst, f->bytes->data() + f->pos, *count * size);
  f->pos += *count * size;
  return 0;
}
int32_t cb_seek(void* handle, int32_t offset, int32_t origin) {
  auto* f = static_cast<File*>(handle);
  // Origin 0 is the start, 1 the current position, anything else the end. The sum is made in 64
  // bits so that a target before the start shows as negative.
  const int64_t base = origin == 0 ? 0 : origin == 1 ? f->pos : static_cast<int64_t>(f->bytes->size());
  const int64_t target = base + offset;
  // The end itself is a valid target. A refused seek leaves the position as it was.
  if (target < 0 || target > static_cast<int64_t>(f->bytes->size())) return -1;
  f->pos = static_cast<uint32_t>(target);
  return 0;
}
int32_t cb_tell(void* handle, uint32_t* position) {
  *position = static_cast<File*>(handle)->pos;
  return 0;
}
int32_t cb_alloc(void** block, uint32_t size, MidiAllocRecord*) {
  *block = std::malloc(size);
  return 0;
}
int32_t cb_free(void* block, MidiAllocRecord*) {
  std::free(block);
  return 0;
}

// The song is built once, outside the timing, while each pass starts with a fresh stream and
// reader state. Opening and closing are therefore timed along with the events, spread over 16
// tracks of 20000 pairs.
void read_events(benchmark::State& state, bool callback) {
  const Bytes song = make_song(16, 20000);
  MidiDecoderParams params{};
  params.callbacks.midiOps = {cb_open, cb_close, cb_read, cb_seek, cb_tell};
  params.callbacks.alloc = cb_alloc;
  params.callbacks.free = cb_free;
  uint64_t events = 0;
  for (auto _ : state) {
    MidiStream stream{};
    if (callback) {
      // The const is cast away only to fit the field; the callbacks never write to the song.
      stream.source = const_cast<Bytes*>(&song);
      stream.type = MIDI_STREAM_FILE;
    } else {
      stream.handle = const_cast<uint8_t*>(song.data());
      stream.cursor = song.data();
      stream.size = static_cast<uint32_t>(song.size());
    }
    MidiFileState file{};
    if (_midiParseMFHeader(&stream, &params, &file) != MIDI_OK) state.SkipWithError("open failed");
    MidiEvent e;
    while (file.activeTracks > 0 && _midiGetMidiEvent(&stream, &params.callbacks, &file, &e) == MIDI_OK) ++events;
    benchmark::DoNotOptimize(e);
    cb_free(file.tracks, nullptr);
    midiCloseStream(&stream, 1, &params.callbacks);
  }
  // The counter runs over all passes, which is the total the library expects here.
  state.SetItemsProcessed(static_cast<int64_t>(events));
}

void BM_EventsFromMemory(benchmark::State& state) { read_events(state, false); }
void BM_EventsThroughCallbacks(benchmark::State& state) { read_events(state, true); }

BENCHMARK(BM_EventsFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsThroughCallbacks)->Unit(benchmark::kMillisecond);

}  // namespace
