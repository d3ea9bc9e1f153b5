// The MIDI file reader: header and track table, the event reader, the merge of the tracks, and
// real files against an independent parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "decoder/decoder.h"
#include "smf_builder.h"
#include "test_host.h"

namespace {

using namespace midi_test;
using namespace midi_test::smf;

// Selects how a test feeds its bytes to the reader: Memory takes host.memory_stream, Callback
// takes host.file_stream. Tests loop over kKinds to run the same input both ways.
enum class Kind { Memory, Callback };
const Kind kKinds[] = {Kind::Memory, Kind::Callback};

// The fields of a MidiEvent that the tests compare. The defaulted equality lets whole vectors of
// events be compared in one EXPECT_EQ.
struct Ev {
  uint32_t tick;
  uint8_t status, channel, data1, data2;
  bool operator==(const Ev&) const = default;
};

// Lets a failed comparison print its events. The int casts matter because a uint8_t would be
// streamed as a character, and std::dec has to follow the status because std::hex stays in force
// on the stream.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{tick " << e.tick << " status 0x" << std::hex << int{e.status} << " ch " << std::dec
            << int{e.channel} << " " << int{e.data1} << " " << int{e.data2} << "}";
}

Ev ev(const MidiEvent& e) { return {e.tick, e.status, e.channel, e.data1, e.data2}; }

// What one complete read of a song produced. The open result and the first read failure are kept
// apart so that a test can tell at which stage the reader gave up.
struct Song {
  int32_t open = MIDI_OK;       // _midiParseMFHeader
  int32_t failure = MIDI_OK;    // the first failing _midiGetMidiEvent, if any
  std::vector<Ev> events;       // every event handed out, empty events left out
  uint32_t table_bytes = 0;     // size of the track table block
};

// Opens bytes as a song and reads every event, through a memory or a callback stream.
Song read_song(const Bytes& bytes, Kind kind) {
  TestHost host;
  MidiDecoderParams params = host.params();
  MidiStream stream = kind == Kind::Memory ? host.memory_stream(bytes) : host.file_stream(bytes);
  MidiFileState file{};
  Song song;
  song.open = _midiParseMFHeader(&stream, &params, &file);
  // The loop overwrites the size each time, so the last allocation logged during the open is the
  // one kept.
  for (const CallRecord& r : host.log()) {
    if (r.call == Call::Alloc) song.table_bytes = r.size;
  }
  if (song.open == MIDI_OK) {
    // Reading starts from the event that the open left in file.pending, and later events come from
    // _midiGetMidiEvent.
    MidiEvent e = file.pending;
    for (;;) {
      // A status of 0 marks an empty event, which is skipped without ending the loop.
      if (e.status != 0) song.events.push_back(ev(e));
      // Tested after the push, so the event that finished the last track is still recorded and no
      // further read is asked for.
      if (file.activeTracks == 0) break;
      const int32_t rc = _midiGetMidiEvent(&stream, &params.callbacks, &file, &e);
      if (rc != MIDI_OK) {
        song.failure = rc;
        break;
      }
    }
  }
  // The track table belongs to the caller once the parse returns, even when the parse failed, so
  // it is released whenever it is set. This must come before the live_blocks check below, which
  // would otherwise count it.
  if (file.tracks != nullptr) params.callbacks.free(file.tracks, nullptr);
  // Only a callback stream that really got a handle needs closing here. After a failed open the
  // handle may still be null.
  if (stream.type == MIDI_STREAM_FILE && stream.handle != nullptr) midiCloseStream(&stream, 1, &params.callbacks);
  // Every call of read_song doubles as a leak and misuse check, including those on malformed
  // input.
  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_TRUE(host.violations().empty());
  return song;
}

// Reads the same bytes both ways and checks the two agree.
Song read_both(const Bytes& bytes) {
  // Each pass gets its own host and stream, so neither can influence the other. table_bytes is not
  // compared, because callback tracks also carry read buffers in that block and the sizes differ.
  Song memory = read_song(bytes, Kind::Memory);
  Song callback = read_song(bytes, Kind::Callback);
  EXPECT_EQ(memory.open, callback.open);
  EXPECT_EQ(memory.failure, callback.failure);
  EXPECT_EQ(memory.events, callback.events);
  return memory;
}

// ---- variable-length numbers ------------------------------------------------------------------

TEST(SmfReader, VariableLengthNumbers) {
  // Each byte gives seven bits, high group first, and a set top bit means that another byte
  // follows. So 0x81 0x00 is (1 << 7) | 0 = 128, and four full bytes give 28 bits, 0x0FFFFFFF.
  struct Case {
    Bytes bytes;
    int32_t result;
    uint32_t value;
  } cases[] = {
      {{0x00}, 0, 0},
      {{0x7F}, 0, 127},
      {{0x81, 0x00}, 0, 128},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0, 0x0FFFFFFF},
      {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 0xFFFFFFFF},        // five bytes: 35 bits, the top lost
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 0xFFFFFFFF},  // no limit on the number of bytes
      {{0x81}, MIDI_ERR_FAILED, 0},                            // the track ends inside the number
  };
  for (const Case& c : cases) {
    for (Kind kind : kKinds) {
      TestHost host;
      MidiDecoderParams params = host.params();
      MidiStream stream = kind == Kind::Memory ? host.memory_stream(c.bytes) : host.file_stream(c.bytes);
      ASSERT_EQ(midiOpenStream(&stream, 1, &params.callbacks), 0);
      // Large enough for the longest case, which is six bytes.
      uint8_t buffer[16];
      MidiTrack track{};
      // The length is what stops the {0x81} case: its only byte asks for a successor that the
      // track no longer has.
      track.length = static_cast<uint32_t>(c.bytes.size());
      if (kind == Kind::Memory) {
        // A memory track reads straight from the image at the stream's cursor. The cast is needed
        // because readPtr is not a pointer to const.
        track.readPtr = const_cast<uint8_t*>(stream.cursor);
      } else {
        // Sets up by hand a callback track whose bytes are all buffered already: readPtr at the
        // start of the buffer, bufferFill covering the whole number, and fileOffset just past what
        // was read.
        track.readPtr = buffer;
        track.bufferFill = track.length;
        ASSERT_EQ(midiReadStream(&stream, 1, &params.callbacks, buffer, 1, track.length), track.length);
        track.fileOffset = track.length;
      }
      // A recognisable starting value, so that a failing call that still wrote its output would be
      // noticed.
      uint32_t value = 0xDEADBEEF;
      EXPECT_EQ(GetVarLenData(&stream, &params.callbacks, &track, &value), c.result);
      EXPECT_EQ(value, c.result == 0 ? c.value : 0xDEADBEEF) << "nothing is stored on failure";
      midiCloseStream(&stream, 1, &params.callbacks);
    }
  }
}

// ---- one track's events -----------------------------------------------------------------------

// Handing an event out reads the track's next one, so a read that fails takes the event before it
// down too: `expected` holds the events handed out before the failure.
struct EventCase {
  const char* name;
  Bytes data;                 // the track's events
  std::vector<Ev> expected;   // events handed out before the failure or the end
  int32_t failure;            // MIDI_OK, or the code of the read that fails
};

// Carries no state of its own; it only ties the EventCase parameter to the test body.
class SmfEvents : public testing::TestWithParam<EventCase> {};

TEST_P(SmfEvents, ReadThroughBothStreamKinds) {
  const EventCase& c = GetParam();
  // The case's bytes become the only track of a format 0 file, so no merging affects the order of
  // the events.
  Song song = read_both(file(0, 96, {track_chunk(c.data)}));
  // The first real event is read when the file is opened; a failure there fails the open.
  EXPECT_EQ(song.open != MIDI_OK ? song.open : song.failure, c.failure);
  EXPECT_EQ(song.events, c.expected);
}

// Parentheses, not braces: Bytes{255, 'a'} would be a list of two bytes. The two lengths sit on
// either side of the limit for skipped text, where 255 bytes pass and 256 fail.
const Bytes k255(255, 'a');
const Bytes k256(256, 'a');

// In the expected events the status byte is split, so 0x93 becomes status 0x90 on channel 3. End
// of track is status 0x20. Tempo is status 0x10 with its bytes 07 A1 20 spread as data1 = 0x07,
// data2 = 0xA1, channel = 0x20. Skipped events still advance the time: in the sysex case 10 + 10 +
// 10 + 10 puts the first event at tick 40. Text leaves the running status in place, while after a
// tempo event a bare data byte fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmfEvents,
    testing::Values(
        EventCase{"RunningStatus",
                  join({event(0, {0x93, 0x3C, 0x40}), event(0, {0x3E, 0x40}), end_of_track(5)}),
                  {{0, 0x90, 3, 0x3C, 0x40}, {0, 0x90, 3, 0x3E, 0x40}, {5, 0x20, 0, 0, 0}},
                  MIDI_OK},
        EventCase{"TextKeepsRunningStatus",
                  join({event(1, {0x92, 60, 1}), meta(2, 0x01, {'h', 'i'}), event(3, {61, 2}), end_of_track(0)}),
                  {{1, 0x90, 2, 60, 1}, {6, 0x90, 2, 61, 2}, {6, 0x20, 0, 0, 0}},
                  MIDI_OK},
        EventCase{"SysexAndUnknownMetaPassedOverAddingTheirDeltas",
                  join({sysex(10, Bytes(300, 0x11)), sysex(10, {}), meta(10, 0x7F, Bytes(40, 1)),
                        event(10, {0xC5, 0x85}), event(1, {0xD5, 0x20}), event(1, {0xE5, 0x01, 0xFF}),
                        end_of_track(0)}),
                  {{40, 0xC0, 5, 0x05, 0}, {41, 0xD0, 5, 0x20, 0}, {42, 0xE0, 5, 0x01, 0x7F}, {42, 0x20, 0, 0, 0}},
                  MIDI_OK},
        EventCase{"TempoEventCarriesItsThreeBytes",
                  join({event(0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}), end_of_track(0)}),
                  {{0, 0x10, 0x20, 0x07, 0xA1}, {0, 0x20, 0, 0, 0}},
                  MIDI_OK},
        EventCase{"Text255PassedOver", join({meta(0, 0x03, k255), end_of_track(7)}), {{7, 0x20, 0, 0, 0}}, MIDI_OK},
        EventCase{"Text256Fails", join({meta(0, 0x03, k256), end_of_track(7)}), {}, MIDI_ERR_FAILED},
        EventCase{"DataByteFirstFails", join({event(0, {0x3C, 0x40}), end_of_track(0)}), {}, MIDI_ERR_FAILED},
        EventCase{"RunningStatusAfterTempoFails",
                  join({tempo(0, 500000), event(0, {0x3C, 0x40}), end_of_track(0)}),
                  {}, MIDI_ERR_FAILED},
        EventCase{"SystemStatusByteFails", join({event(0, {0xF1, 0x01}), end_of_track(0)}), {}, MIDI_ERR_FAILED},
        EventCase{"TrackWithoutEndFails", join({event(0, {0x90, 1, 2}), event(0, {3, 4})}), {{0, 0x90, 0, 1, 2}}, MIDI_ERR_FAILED},
        EventCase{"DataBytesMaskedTo7Bits", join({event(0, {0x80, 0xFF, 0xC0}), end_of_track(0)}),
                  {{0, 0x80, 0, 0x7F, 0x40}, {0, 0x20, 0, 0, 0}}, MIDI_OK},
        EventCase{"EventsAfterEndOfTrackNeverRead", join({end_of_track(3), event(0, {0xF1})}),
                  {{3, 0x20, 0, 0, 0}}, MIDI_OK},
        EventCase{"HugeDeltaWrapsTheTick", join({event(0x0FFFFFFF, {0x90, 1, 1}), event(0x0FFFFFFF, {1, 1}),
                                                   end_of_track(0x0FFFFFFF)}),
                  {{0x0FFFFFFF, 0x90, 0, 1, 1}, {0x1FFFFFFE, 0x90, 0, 1, 1}, {0x2FFFFFFD, 0x20, 0, 0, 0}},
                  MIDI_OK}),
    [](const testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// ---- header and track table ----------------------------------------------------------------------

const Bytes kTrack = track({on(0, 0, 60, 100), end_of_track(10)});

// Some rows break two rules at once to pin down which check wins. Format 3 with division 0x8000
// answers UNSUPPORTED, so the SMPTE bit is tested before the format, which alone would give
// FAILED.
TEST(SmfHeader, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
  } cases[] = {
      {"Valid", file(1, 96, {kTrack, kTrack}), MIDI_OK},
      {"HeaderLength10", file(0, 96, {kTrack}, 10), MIDI_OK},
      {"HeaderLength5", file(0, 96, {kTrack}, 5), MIDI_ERR_FAILED},
      {"NotMThd", [] { Bytes b = file(0, 96, {kTrack}); b[3] = 'x'; return b; }(), MIDI_ERR_FAILED},
      {"Format0TwoTracks", file(0, 96, {kTrack, kTrack}), MIDI_ERR_FAILED},
      {"Format3", file(3, 96, {kTrack}), MIDI_ERR_FAILED},
      {"Smpte", file(1, 0xE728, {kTrack}), MIDI_ERR_UNSUPPORTED},
      {"SmpteBeforeFormat", file(3, 0x8000, {kTrack}), MIDI_ERR_UNSUPPORTED},
      {"DivisionZero", file(1, 0, {kTrack}), MIDI_ERR_FAILED},
      {"NoTracks", file(1, 96, {}), MIDI_ERR_FAILED},
      {"NegativeTrackCount", file(1, 96, {kTrack}, 6, 0x8001), MIDI_ERR_FAILED},
      {"OneHundredOneTracks", file(1, 96, std::vector<Bytes>(101, kTrack)), MIDI_ERR_UNSUPPORTED},
      {"OtherChunkBetweenTracks",
       [] { Bytes b = file(1, 96, {kTrack, kTrack}); Bytes junk{'J', 'U', 'N', 'K', 0, 0, 0, 0};
            // The first 14 bytes are the MThd chunk, 8 of chunk header and 6 of data, so this
            // offset lands exactly between the two tracks. The inserted chunk is well formed with
            // length 0, and is refused because a track must stand there.
            b.insert(b.begin() + 14 + static_cast<long>(kTrack.size()), junk.begin(), junk.end());
            return b; }(),
       MIDI_ERR_FAILED},
      {"FewerTracksThanAnnounced", file(1, 96, {kTrack}, 6, 2), MIDI_ERR_FAILED},
      {"TruncatedHeader", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, MIDI_ERR_FAILED},
      {"Empty", Bytes{}, MIDI_ERR_FAILED},
      {"FirstEventUnreadable", file(0, 96, {track_chunk({0x00, 0x3C})}), MIDI_ERR_FAILED},
      {"ZeroLengthTrack", file(0, 96, {track_chunk({})}), MIDI_ERR_FAILED},
      {"ZeroLengthSecondTrack", file(1, 96, {kTrack, track_chunk({})}), MIDI_OK},  // read when it comes up
  };
  for (const Case& c : cases) {
    for (Kind kind : kKinds) {
      // Only the open result is checked here, but read_song goes on to read the events of files
      // that open, and it checks for leaks in every row.
      EXPECT_EQ(read_song(c.bytes, kind).open, c.result) << c.name << (kind == Kind::Memory ? " memory" : " callback");
    }
  }
}

TEST(SmfHeader, FailedOpenIsInvalid) {
  TestHost host;
  MidiDecoderParams params = host.params();
  MidiStream stream = host.file_stream(file(0, 96, {kTrack}));
  // Makes the first open callback fail. That has its own code, INVALID, distinct from the FAILED
  // given for bad contents.
  host.fail_at(Call::Open, 1);
  MidiFileState file_state{};
  EXPECT_EQ(_midiParseMFHeader(&stream, &params, &file_state), MIDI_ERR_INVALID);
}

TEST(SmfHeader, ShortReadOrFailedSeekAnywhereFails) {
  const Bytes bytes = file(1, 96, {kTrack, kTrack, kTrack});
  // Fails the first call of one kind, then the second, and so on, each time with a fresh host, so
  // that each step of the open gets its turn as the one that breaks.
  for (Call call : {Call::Read, Call::Seek, Call::Alloc}) {
    for (uint32_t nth = 1; nth <= 12; ++nth) {
      TestHost host;
      MidiDecoderParams params = host.params();
      MidiStream stream = host.file_stream(bytes);
      host.fail_at(call, nth);
      MidiFileState state{};
      const int32_t rc = _midiParseMFHeader(&stream, &params, &state);
      // A callback seek by 0 that fails answers 0, which is also its success value: undetectable.
      const uint32_t calls = host.count(call);
      // Walks the log to the nth call of this kind, the one that was made to fail, to learn
      // whether it was a seek by 0.
      uint32_t seen = 0;
      bool zero_seek = false;
      for (const CallRecord& r : host.log()) {
        if (r.call == call && ++seen == nth) zero_seek = call == Call::Seek && r.offset == 0;
      }
      // If the open made fewer than nth such calls, the planned failure never happened and there
      // is no result to check. The cleanup below is still verified.
      if (calls >= nth && !zero_seek) {
        EXPECT_EQ(rc, call == Call::Alloc ? MIDI_ERR_NOMEM : MIDI_ERR_FAILED) << call_name(call) << nth;
      }
      // The parse may return an error with the table already allocated, so it is freed whatever rc
      // says.
      if (state.tracks != nullptr) params.callbacks.free(state.tracks, nullptr);
      midiCloseStream(&stream, 1, &params.callbacks);
      EXPECT_EQ(host.live_blocks(), 0u);
    }
  }
}

TEST(SmfHeader, CallbackTrackTableSharesFiveKilobytesOfBuffers) {
  // The share is 5120 divided by the number of tracks, rounded down: 5120 / 16 = 320 and 5120 /
  // 100 = 51.
  struct Case {
    size_t tracks;
    uint32_t share;
  } cases[] = {{1, 5120}, {16, 320}, {100, 51}};
  // The 200-byte sysex makes the track longer than a 51-byte share, so skipping it has to cross
  // several refills when there are 100 tracks.
  const Bytes long_track = track({on(0, 0, 60, 100), sysex(0, Bytes(200, 1)), end_of_track(10)});
  for (const Case& c : cases) {
    const Bytes bytes = file(1, 96, std::vector<Bytes>(c.tracks, long_track));
    const auto n = static_cast<uint32_t>(c.tracks);
    // Table and buffers come from a single allocation, hence one size per track covering both. A
    // memory stream needs no buffers, so its block holds the MidiTrack entries alone.
    EXPECT_EQ(read_song(bytes, Kind::Callback).table_bytes, n * (sizeof(MidiTrack) + c.share));
    EXPECT_EQ(read_song(bytes, Kind::Memory).table_bytes, n * sizeof(MidiTrack));
    Song song = read_both(bytes);  // many refills of 51-byte buffers read the same as the image
    EXPECT_EQ(song.failure, MIDI_OK);
    // Each track hands out its note and its end of track; the sysex is passed over.
    EXPECT_EQ(song.events.size(), 2 * c.tracks);
  }
}

TEST(SmfHeader, ShortTrackIsBufferedWholeAndNeverTouchesTheStreamAgain) {
  TestHost host;
  MidiDecoderParams params = host.params();
  const Bytes data = join({on(0, 0, 60, 100), end_of_track(10)});
  // Four bytes for the note (delta, status, two data bytes) and four for the end of track (delta,
  // FF 2F 00).
  ASSERT_EQ(data.size(), 8u);
  MidiStream stream = host.file_stream(file(0, 96, {track_chunk(data)}));
  MidiFileState state{};
  ASSERT_EQ(_midiParseMFHeader(&stream, &params, &state), MIDI_OK);
  EXPECT_EQ(state.tracks[0].bufferFill, 8u);
  // Drops the calls made by the open, so the counts below cover only the reading of events.
  host.reset_log();
  MidiEvent e;
  while (state.activeTracks > 0) ASSERT_EQ(_midiGetMidiEvent(&stream, &params.callbacks, &state, &e), MIDI_OK);
  EXPECT_EQ(host.count(Call::Read) + host.count(Call::Seek) + host.count(Call::Tell), 0u);
  params.callbacks.free(state.tracks, nullptr);
  midiCloseStream(&stream, 1, &params.callbacks);
}

TEST(SmfHeader, MemoryTrackLongerThanTheImageFailsWithoutReadingPastIt) {
  // The last track claims 1000 bytes; the image ends after its first event.
  Bytes bytes = file(0, 96, {track_chunk(join({on(0, 0, 60, 100), on(0, 0, 61, 100)}))});
  // The length field of the first track starts at 18, after the 14-byte header chunk and the four
  // letters MTrk. It is big-endian, so its last two bytes 03 E8 make 1000.
  bytes[18 + 3] = 0xE8;
  bytes[18 + 2] = 0x03;
  Song song = read_song(bytes, Kind::Memory);
  // For a memory stream the open does not hold the claimed length against the image. The lack of
  // data shows only once the reading gets there.
  EXPECT_EQ(song.open, MIDI_OK);
  EXPECT_EQ(song.failure, MIDI_ERR_FAILED);
  // Handing out the second note reads past the image's end: that read fails instead.
  EXPECT_EQ(song.events, (std::vector<Ev>{{0, 0x90, 0, 60, 100}}));
  // Through callbacks the track's buffer cannot be filled at open.
  EXPECT_EQ(read_song(bytes, Kind::Callback).open, MIDI_ERR_FAILED);
}

// ---- merging the tracks -------------------------------------------------------------------------

TEST(SmfMerge, Format1TakesTheSmallestTickAndTheEarlierTrackOnTies) {
  // The absolute ticks are 10, 20, 20 for the first track and 10, 15, 115 for the second. At tick
  // 10 both are due and the first track goes first; then 15 comes before 20, although it belongs
  // to the later track.
  Song song = read_both(file(1, 96, {track({on(10, 0, 1, 1), on(10, 0, 2, 1), end_of_track(0)}),
                                     track({on(10, 1, 3, 1), on(5, 1, 4, 1), end_of_track(100)})}));
  EXPECT_EQ(song.events, (std::vector<Ev>{{10, 0x90, 0, 1, 1},
                                          {10, 0x90, 1, 3, 1},
                                          {15, 0x90, 1, 4, 1},
                                          {20, 0x90, 0, 2, 1},
                                          {20, 0x20, 0, 0, 0},
                                          {115, 0x20, 0, 0, 0}}));
}

TEST(SmfMerge, Format2PlaysPatternsOneAfterAnother) {
  // The second pattern counts from where the first one ended, at 960, so its deltas of 10 and 5
  // give ticks 970 and 975.
  Song song = read_both(file(2, 96, {track({on(0, 0, 1, 1), end_of_track(960)}),
                                     track({on(10, 0, 2, 1), end_of_track(5)})}));
  EXPECT_EQ(song.events, (std::vector<Ev>{{0, 0x90, 0, 1, 1}, {960, 0x20, 0, 0, 0}, {970, 0x90, 0, 2, 1},
                                          {975, 0x20, 0, 0, 0}}));
}

TEST(SmfMerge, EveryTruncationFailsCleanly) {
  // Mixes channel messages, text, sysex and tempo over two tracks, so that the cuts fall inside
  // many kinds of element: chunk headers, deltas, lengths and data.
  const Bytes whole = file(1, 96, {track({program(0, 0, 5), on(0, 0, 60, 100), meta(0, 1, {'x'}),
                                          sysex(3, {1, 2, 3}), tempo(4, 400000), end_of_track(10)}),
                                   track({on(1, 9, 36, 100), end_of_track(10)})});
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    for (Kind kind : kKinds) {
      Song song = read_song(cut, kind);
      // A cut may be refused at the open with whatever code applies, but if the file opens,
      // reading must stop with FAILED and not run to a normal end.
      EXPECT_TRUE(song.open != MIDI_OK || song.failure == MIDI_ERR_FAILED) << "cut at " << n;
    }
  }
  // The uncut file shows that the failures came from the cuts. Program, note, tempo and end make
  // four events, and the second track adds two; text and sysex are not handed out.
  EXPECT_EQ(read_both(whole).events.size(), 6u);
}

// ---- real files against an independent parser --------------------------------------------------

// Events of a file as the midicsv tool reads them, merged in the reader's order.
std::vector<Ev> events_from_midicsv(const std::string& path, bool* ok) {
  *ok = false;
  const std::string command = "midicsv '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  // A non-zero exit leaves *ok false, which separates a failed conversion from a file without
  // events.
  if (pclose(pipe) != 0) return {};

  // An event with the track it came from, which the sort needs to settle equal ticks.
  struct Tagged {
    Ev ev;
    int track;
    size_t order;
  };
  std::vector<Tagged> all;
  int format = 1;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, ',')) f.push_back(item.substr(item.find_first_not_of(' ')));
    // An event line starts with track, tick and type name, and anything shorter cannot be one. The
    // arguments of the type follow from index 3.
    if (f.size() < 3) continue;
    const int track = std::stoi(f[0]);
    const auto tick = static_cast<uint32_t>(std::stoul(f[1]));
    const std::string& type = f[2];
    auto num = [&](size_t i) { return static_cast<uint32_t>(std::stoul(f[i])); };
    Ev e{tick, 0, 0, 0, 0};
    // Fills in a message from channel, first data byte and, if there is one, second. One-byte
    // messages get data2 = 0, as the reader gives them.
    auto channel_message = [&](uint8_t status, bool two) {
      e.status = status;
      e.channel = static_cast<uint8_t>(num(3));
      e.data1 = static_cast<uint8_t>(num(4));
      e.data2 = two ? static_cast<uint8_t>(num(5)) : 0;
    };
    if (type == "Header") {
      format = static_cast<int>(num(3));
      continue;
    } else if (type == "Note_off_c") channel_message(0x80, true);
    else if (type == "Note_on_c") channel_message(0x90, true);
    else if (type == "Poly_aftertouch_c") channel_message(0xA0, true);
    else if (type == "Control_c") channel_message(0xB0, true);
    else if (type == "Program_c") channel_message(0xC0, false);
    else if (type == "Channel_aftertouch_c") channel_message(0xD0, false);
    else if (type == "Pitch_bend_c") {
      e.status = 0xE0;
      e.channel = static_cast<uint8_t>(num(3));
      // The bend is a single 14-bit number, while the event holds two 7-bit halves, low half
      // first: 8192 becomes data1 = 0 and data2 = 64.
      e.data1 = static_cast<uint8_t>(num(4) & 0x7F);
      e.data2 = static_cast<uint8_t>(num(4) >> 7);
    } else if (type == "Tempo") {
      const uint32_t t = num(3);
      // Spreads the tempo the way the reader does: 500000 is 0x07A120, giving channel 0x20, data1
      // 0x07 and data2 0xA1.
      e = {tick, 0x10, static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8)};
    } else if (type == "End_track") {
      e.status = 0x20;
    } else {
      // Other line types, such as text and sysex, have no counterpart in the reader's output.
      // Ticks here are absolute, so dropping a line shifts nothing.
      continue;
    }
    all.push_back({e, track, all.size()});
  }
  // Sorting by tick would interleave patterns that format 2 plays in sequence. *ok is still false
  // here, so such a file stops the test instead of being compared wrongly.
  if (format == 2) return {};  // none of the packaged songs uses it
  // Tick first, then track, is the merge order of format 1. The sort has to be stable, because
  // events of one track at the same tick must stay in file order.
  std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
    return std::tie(a.ev.tick, a.track) < std::tie(b.ev.tick, b.track);
  });
  std::vector<Ev> out;
  for (const Tagged& t : all) out.push_back(t.ev);
  *ok = true;
  return out;
}

TEST(SmfRealFiles, EventStreamsMatchAnIndependentParser) {
  const std::filesystem::path dir = "/usr/share/planetblupi/music";
  if (!std::filesystem::exists(dir) || std::system("command -v midicsv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs the Debian packages planetblupi-music-midi and midicsv (CI installs them)";
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".mid") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool ok = false;
    const std::vector<Ev> expected = events_from_midicsv(entry.path().string(), &ok);
    ASSERT_TRUE(ok) << entry.path();
    Song song = read_both(bytes);
    ASSERT_EQ(song.open, MIDI_OK) << entry.path();
    EXPECT_EQ(song.failure, MIDI_OK) << entry.path();
    EXPECT_EQ(song.events, expected) << entry.path();
    ++files;
  }
  // Without this, a directory holding no .mid files would let the test pass with nothing compared.
  EXPECT_GT(files, 0);
}

}  // namespace
