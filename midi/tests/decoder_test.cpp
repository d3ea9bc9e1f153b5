// The decoder room: version record, byte helpers, the stream layer over memory and callback
// streams, the buffered track reader, and instance creation and release with every failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "banks.h"
#include "decoder/decoder.h"
#include "mediahost/bank_writer.h"
#include "test_host.h"

namespace {

using midi_test::Call;
using midi_test::Ops;
using midi_test::TestHost;

// Each byte equals its own position plus first, modulo 256, so a wrong byte in a failed comparison
// tells which position was read instead.
std::vector<uint8_t> counting_bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// ---- Version record -----------------------------------------------------------------------------

TEST(Version, SameReadOnlyRecordOnEveryCallBeforeAnyInstance) {
  const MidiVersionInfo* first = _codecGetLibVersion_Midi();
  ASSERT_NE(first, nullptr);
  // The same address must come back, not just equal contents.
  EXPECT_EQ(_codecGetLibVersion_Midi(), first);
  EXPECT_EQ(first->versionWords[0], 5u);
  EXPECT_EQ(first->versionWords[1], 0u);
  EXPECT_EQ(first->versionWords[2], 0u);
  EXPECT_EQ(first->versionWords[3], 17u);
  const uint8_t tag[4] = {0x4D, 0x4F, 0x4E, 0x00};
  // All four bytes are compared, including the final zero, which a string comparison would treat
  // as the end.
  EXPECT_EQ(std::memcmp(first->tag, tag, 4), 0);
  EXPECT_STREQ(first->libraryName, "midi.lib");
  EXPECT_STREQ(first->versionText, "V5.1 Alpha");
  EXPECT_STREQ(first->buildDate, "Mon Aug 29 17:56:24 2005");
}

// ---- Byte helpers --------------------------------------------------------------------------------

TEST(ByteHelpers, MemSetStoresTheLowByteAndIgnoresCountsOfZeroOrLess) {
  std::vector<uint8_t> buffer(6, 0x11);
  // Of 0x1FE only the low byte 0xFE is stored, and the last two bytes keep 0x11, which shows that
  // the count was respected.
  _midiMemSet(buffer.data(), 0x1FE, 4);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0xFE, 0xFE, 0xFE, 0xFE, 0x11, 0x11}));
  _midiMemSet(buffer.data(), 0, 0);
  _midiMemSet(buffer.data(), 0, -3);
  EXPECT_EQ(buffer[0], 0xFE);
}

TEST(ByteHelpers, MemCpyCopiesForwardOneByteAtATime) {
  std::vector<uint8_t> buffer = {1, 2, 3, 4, 5, 6};
  // Each byte written is the source of the next one, so the leading 1 spreads through the buffer.
  // A copy that handled overlap, such as memmove, would give 1, 1, 2, 3, 4, 5.
  _midiMemCpy(buffer.data() + 1, buffer.data(), 5);  // overlapping forward: the first byte repeats
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1}));
  std::vector<uint8_t> target(3, 9);
  const uint8_t source[3] = {7, 8, 9};
  _midiMemCpy(target.data(), source, 0);
  _midiMemCpy(target.data(), source, -1);
  EXPECT_EQ(target, (std::vector<uint8_t>{9, 9, 9}));
  _midiMemCpy(target.data(), source, 2);
  EXPECT_EQ(target, (std::vector<uint8_t>{7, 8, 9}));
}

TEST(ByteHelpers, MemCmpComparesUnsignedBytesUpToTheFirstDifference) {
  struct Case {
    std::vector<uint8_t> a, b;
    int32_t n;
    int32_t expected;
  };
  // The result is exactly -1, 0 or 1 and not a difference of bytes. The pair 0x80 and 0x7F shows
  // the unsigned comparison, since as signed bytes 0x80 would be the smaller; in {1, 9} against
  // {1, 0} the difference lies beyond the count of 1 and is not seen.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0},    {{1, 2, 4}, {1, 2, 3}, 3, 1},   {{1, 2, 3}, {1, 3, 0}, 3, -1},
      {{0x80}, {0x7F}, 1, 1},          {{0x7F}, {0x80}, 1, -1},        {{1, 9}, {1, 0}, 1, 0},
      {{5}, {6}, 0, 0},                {{5}, {6}, -4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_midiMemCmp(c.a.data(), c.b.data(), c.n), c.expected) << "n=" << c.n;
  }
}

TEST(ByteHelpers, StrCpyCopiesUpToTheNulAndWritesNoTerminator) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  _midiStrCpy(buffer, "abc");
  // The string is built with an explicit length because the copy leaves no NUL in the buffer; the
  // x right after "abc" proves that none was written.
  EXPECT_EQ(std::string(buffer, 8), "abcxxxxx");
  _midiStrCpy(buffer, "");
  EXPECT_EQ(buffer[0], 'a');
}

TEST(ByteHelpers, CaseHelpersTouchOnlyAsciiLowerCaseLetters) {
  struct Case {
    int32_t c;
    int32_t lower;
    int32_t upper;
  };
  // The backquote and the brace are the direct neighbours of a and z in ASCII, so they catch a
  // range check that is off by one. The last two cases lie outside ASCII: a code above 127 and the
  // negative of the code of 'a'.
  const Case cases[] = {{'a', 1, 'A'}, {'z', 1, 'Z'}, {'m', 1, 'M'}, {'A', 0, 'A'}, {'`', 0, '`'},
                        {'{', 0, '{'}, {'0', 0, '0'}, {' ', 0, ' '}, {0xE9, 0, 0xE9}, {-97, 0, -97}};
  for (const Case& c : cases) {
    EXPECT_EQ(_midiIsLower(c.c), c.lower) << c.c;
    EXPECT_EQ(_midiToUpper(c.c), c.upper) << c.c;
  }
}

// ---- Memory streams ------------------------------------------------------------------------------

class MemoryStream : public ::testing::Test {
 protected:
  TestHost host;
  MidiCallbackTable table = host.callbacks();
  // With 20 counting bytes the value read at a position is the position itself.
  MidiStream stream = host.memory_stream(counting_bytes(20));
  uint32_t position() const { return midiTellStream(&stream, kBankOps, &table); }
};

TEST_F(MemoryStream, SeekClampsTheTargetToTheImageAndReturnsTheOffsetApplied) {
  struct Case {
    uint32_t start;
    int32_t offset;
    int32_t origin;
    int32_t result;
    uint32_t position;
  };
  // The result is the distance really moved from the origin, not the new position. Seeking 100
  // forward from 7 stops at the end, 20, and returns 13; seeking -25 from the end stops at 0 and
  // returns -20. An origin other than the three known ones returns 0 and leaves the cursor at 7.
  const Case cases[] = {
      {7, -5, MIDI_SEEK_SET, 0, 0},    {7, 30, MIDI_SEEK_SET, 20, 20},  {7, 12, MIDI_SEEK_SET, 12, 12},
      {7, 100, MIDI_SEEK_CUR, 13, 20}, {7, -100, MIDI_SEEK_CUR, -7, 0}, {7, -3, MIDI_SEEK_CUR, -3, 4},
      {7, 5, MIDI_SEEK_END, 0, 20},    {7, -25, MIDI_SEEK_END, -20, 0}, {7, -4, MIDI_SEEK_END, -4, 16},
      {7, 3, 3, 0, 7},                 {7, -1, -1, 0, 7},
  };
  for (const Case& c : cases) {
    // The cursor is set by hand so that each case starts from a known place without relying on the
    // seek being tested. For a memory stream the handle is the start of the image.
    stream.cursor = static_cast<const uint8_t*>(stream.handle) + c.start;
    EXPECT_EQ(midiSeekStream(&stream, kBankOps, &table, c.offset, c.origin), c.result)
        << "offset " << c.offset << " origin " << c.origin;
    EXPECT_EQ(position(), c.position) << "offset " << c.offset << " origin " << c.origin;
  }
}

TEST_F(MemoryStream, ReadDeliversOnlyWholeElementsThatFit) {
  stream.cursor = static_cast<const uint8_t*>(stream.handle) + 11;  // 9 bytes left
  uint8_t out[40] = {};
  // Nine bytes hold two elements of 4, so the cursor moves by 8, from 11 to 19, and the ninth byte
  // stays unread.
  EXPECT_EQ(midiReadStream(&stream, kMidiOps, &table, out, 4, 10), 2u);
  EXPECT_EQ(position(), 19u);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[7], 18);
  EXPECT_EQ(out[8], 0);
  // The one byte left can't fill an element of 4, so nothing is delivered and the cursor stays,
  // while the next line still gets that byte as an element of size 1.
  EXPECT_EQ(midiReadStream(&stream, kMidiOps, &table, out, 4, 1), 0u);
  EXPECT_EQ(midiReadStream(&stream, kMidiOps, &table, out, 1, 5), 1u);
  EXPECT_EQ(position(), 20u);
}

// A size of zero has to be caught before the number of fitting elements is worked out, as that
// would mean dividing by zero.
TEST_F(MemoryStream, ReadWithElementSizeZeroReturnsZeroAndStays) {
  uint8_t out[4] = {};
  EXPECT_EQ(midiReadStream(&stream, kBankOps, &table, out, 0, 4), 0u);
  EXPECT_EQ(position(), 0u);
}

TEST_F(MemoryStream, OpenAndCloseSucceedWithoutAnyCallback) {
  EXPECT_EQ(midiOpenStream(&stream, kBankOps, &table), 0);
  EXPECT_EQ(midiCloseStream(&stream, kBankOps, &table), 0);
  EXPECT_EQ(midiCloseStream(&stream, kMidiOps, &table), 0);
  // An empty host log shows that a memory stream needs none of the callbacks, although a full
  // table was passed in.
  EXPECT_TRUE(host.log().empty());
}

// ---- Callback streams ----------------------------------------------------------------------------

class CallbackStream : public ::testing::Test {
 protected:
  TestHost host;
  MidiCallbackTable table = host.callbacks();
  MidiStream stream = host.file_stream(counting_bytes(20));
};

TEST_F(CallbackStream, OpenHandsSourceAndModeToTheSelectedOpsAndStoresTheHandle) {
  stream.handle = &stream;  // stale value: open must start from null
  ASSERT_EQ(midiOpenStream(&stream, kBankOps, &table), 0);
  EXPECT_NE(stream.handle, nullptr);
  // The stale value must have been replaced by the handle that the callback supplied.
  EXPECT_NE(stream.handle, &stream);
  EXPECT_EQ(host.count(Call::Open, Ops::Bank), 1u);
  EXPECT_EQ(host.open_handles(), 1u);
  EXPECT_TRUE(host.violations().empty());  // the mode was "rb"
  EXPECT_EQ(midiCloseStream(&stream, kBankOps, &table), 0);
}

TEST_F(CallbackStream, FailedOpenReturnsTheCallbacksValueAndLeavesTheHandleNull) {
  stream.handle = &stream;
  // The second argument counts calls from here on, so 1 makes the very next open fail.
  host.fail_at(Call::Open, 1);
  EXPECT_EQ(midiOpenStream(&stream, kMidiOps, &table), -1);
  EXPECT_EQ(stream.handle, nullptr);
  EXPECT_EQ(host.open_handles(), 0u);
}

// The first close sets the handle to null, and a null handle is what the second close recognises.
// The host therefore never sees the same handle closed twice.
TEST_F(CallbackStream, SecondCloseReturnsMinusFiveWithoutCallingBack) {
  ASSERT_EQ(midiOpenStream(&stream, kMidiOps, &table), 0);
  EXPECT_EQ(midiCloseStream(&stream, kMidiOps, &table), 0);
  EXPECT_EQ(stream.handle, nullptr);
  EXPECT_EQ(midiCloseStream(&stream, kMidiOps, &table), -5);
  EXPECT_EQ(host.count(Call::Close), 1u);
}

// The handle is dropped even though the callback reported an error, so a retry answers -5 instead
// of calling back again. The release of a decoder whose bank close failed builds on this.
TEST_F(CallbackStream, FailingCloseReturnsTheCallbacksValueAndForgetsTheHandle) {
  ASSERT_EQ(midiOpenStream(&stream, kBankOps, &table), 0);
  host.fail_at(Call::Close, 1);
  EXPECT_EQ(midiCloseStream(&stream, kBankOps, &table), -3);
  EXPECT_EQ(stream.handle, nullptr);
  EXPECT_EQ(midiCloseStream(&stream, kBankOps, &table), -5);
  EXPECT_EQ(host.count(Call::Close), 1u);
}

TEST_F(CallbackStream, SelectorZeroUsesBankOpsAndAnyOtherUsesMidiOps) {
  const std::pair<uint32_t, Ops> cases[] = {{0, Ops::Bank}, {1, Ops::Midi}, {7, Ops::Midi}};
  for (const auto& [selector, ops] : cases) {
    // The table comes from the fixture's host, but its callbacks act on whichever host is current.
    // Creating this one makes it current, so the counts of each selector start from zero.
    TestHost local;
    MidiStream s = local.file_stream(counting_bytes(8));
    ASSERT_EQ(midiOpenStream(&s, selector, &table), 0);
    uint8_t out[2];
    midiReadStream(&s, selector, &table, out, 1, 2);
    midiSeekStream(&s, selector, &table, 1, MIDI_SEEK_SET);
    midiTellStream(&s, selector, &table);
    midiCloseStream(&s, selector, &table);
    for (Call call : {Call::Open, Call::Read, Call::Seek, Call::Tell, Call::Close}) {
      // The count for the expected set and the count over both sets are each 1, so together they
      // prove that the other set was not called.
      EXPECT_EQ(local.count(call, ops), 1u) << "selector " << selector << " " << midi_test::call_name(call);
      EXPECT_EQ(local.count(call), 1u) << "selector " << selector << " " << midi_test::call_name(call);
    }
  }
}

TEST_F(CallbackStream, SeekReturnsTheRequestedOffsetOnSuccessAndZeroOnFailure) {
  ASSERT_EQ(midiOpenStream(&stream, kMidiOps, &table), 0);
  // Unlike a memory stream, which reports the distance after clamping, a callback stream hands
  // back the offset that was asked for.
  EXPECT_EQ(midiSeekStream(&stream, kMidiOps, &table, 7, MIDI_SEEK_SET), 7);
  EXPECT_EQ(midiTellStream(&stream, kMidiOps, &table), 7u);
  EXPECT_EQ(midiSeekStream(&stream, kMidiOps, &table, -2, MIDI_SEEK_CUR), -2);
  EXPECT_EQ(midiTellStream(&stream, kMidiOps, &table), 5u);
  // A successful seek to 0 answers 0, which is also the failure value.
  EXPECT_EQ(midiSeekStream(&stream, kMidiOps, &table, 0, MIDI_SEEK_SET), 0);
  // The file has only 20 bytes. No clamping takes place here, and the host's refusal turns into 0.
  EXPECT_EQ(midiSeekStream(&stream, kMidiOps, &table, 50, MIDI_SEEK_SET), 0);  // the host refuses
  host.fail_at(Call::Seek, 1);
  EXPECT_EQ(midiSeekStream(&stream, kMidiOps, &table, 3, MIDI_SEEK_SET), 0);
  // Neither the refused nor the failed seek moved the stream, so it still stands where the
  // successful seek to 0 put it.
  EXPECT_EQ(midiTellStream(&stream, kMidiOps, &table), 0u);
  EXPECT_EQ(midiCloseStream(&stream, kMidiOps, &table), 0);
}

// The value starts at zero before the callback runs, so a failing tell gives 0 instead of an
// undefined number. The next call works again and finds the position unchanged at 9.
TEST_F(CallbackStream, TellReportsZeroWhenTheCallbackStoresNothing) {
  ASSERT_EQ(midiOpenStream(&stream, kMidiOps, &table), 0);
  midiSeekStream(&stream, kMidiOps, &table, 9, MIDI_SEEK_SET);
  host.fail_at(Call::Tell, 1);
  EXPECT_EQ(midiTellStream(&stream, kMidiOps, &table), 0u);
  EXPECT_EQ(midiTellStream(&stream, kMidiOps, &table), 9u);
  midiCloseStream(&stream, kMidiOps, &table);
}

TEST_F(CallbackStream, ReadReturnsTheCountTheCallbackLeaves) {
  ASSERT_EQ(midiOpenStream(&stream, kMidiOps, &table), 0);
  // Nine bytes remain after position 11, which is enough for two whole elements of 4.
  midiSeekStream(&stream, kMidiOps, &table, 11, MIDI_SEEK_SET);
  uint8_t out[40] = {};
  EXPECT_EQ(midiReadStream(&stream, kMidiOps, &table, out, 4, 10), 2u);
  EXPECT_EQ(host.log().back().count, 10u);  // the callback was asked for all ten
  EXPECT_EQ(out[0], 11);
  host.fail_at(Call::Read, 1);
  EXPECT_EQ(midiReadStream(&stream, kMidiOps, &table, out, 1, 1), 0u);
  midiCloseStream(&stream, kMidiOps, &table);
}

// The count of reads staying 0 shows that the size is checked before the host is involved.
TEST_F(CallbackStream, ReadWithElementSizeZeroReturnsZeroWithoutCallingBack) {
  ASSERT_EQ(midiOpenStream(&stream, kMidiOps, &table), 0);
  uint8_t out[4];
  EXPECT_EQ(midiReadStream(&stream, kMidiOps, &table, out, 0, 4), 0u);
  EXPECT_EQ(host.count(Call::Read), 0u);
  midiCloseStream(&stream, kMidiOps, &table);
}

// ---- Buffered track reader -----------------------------------------------------------------------

// A file of 64 counting bytes whose track occupies bytes [kTrackStart, kTrackStart + length).
constexpr uint32_t kTrackStart = 5;

// One track set up over a memory or a callback stream as the MIDI file reader sets it up: a
// callback track's buffer holds the track's first min(share, length) bytes and the stream stands
// right after them.
class TrackReader : public ::testing::TestWithParam<bool> {
 protected:
  bool callback() const { return GetParam(); }

  // The length may exceed the share, which forces refills, or be smaller, in which case the whole
  // track is buffered at once. Tests call this in their body, because each needs its own sizes.
  void set_up(uint32_t length, uint32_t share) {
    const std::vector<uint8_t> file = counting_bytes(64);
    track = MidiTrack{};
    track.length = length;
    if (callback()) {
      stream = host.file_stream(file);
      ASSERT_EQ(midiOpenStream(&stream, kMidiOps, &table), 0);
      // The guard bytes let guard_intact() detect a refill that writes past the share.
      buffer.assign(share + 8, 0xEE);  // 8 guard bytes behind the share
      track.readPtr = buffer.data();
      // With a share of 320 and a length of 10 only 10 bytes are loaded, so that the buffer never
      // contains data of whatever follows the track in the file.
      track.bufferFill = std::min(share, length);
      midiSeekStream(&stream, kMidiOps, &table, kTrackStart, MIDI_SEEK_SET);
      ASSERT_EQ(midiReadStream(&stream, kMidiOps, &table, buffer.data(), 1, track.bufferFill), track.bufferFill);
      // The offset names the first byte that is not yet buffered: with a share of 4 it is 5 + 4 =
      // 9. Later refills seek to it.
      track.fileOffset = midiTellStream(&stream, kMidiOps, &table);
    } else {
      stream = host.memory_stream(file);
      // A memory track has no buffer of its own and reads straight from the image, starting at its
      // first byte. The const_cast is needed only because readPtr is not a pointer to const.
      track.readPtr = const_cast<uint8_t*>(stream.cursor) + kTrackStart;
    }
    // The calls made during the setup are forgotten, so the counts in the tests cover only what
    // the reader itself does.
    host.reset_log();
  }

  uint32_t read(void* dst, uint32_t size, uint32_t count) {
    return ReadBytesFromBuffer(&stream, &table, &track, dst, size, count);
  }

  uint32_t stream_calls() const { return static_cast<uint32_t>(host.log().size()); }

  bool guard_intact() const {
    return !callback() || std::all_of(buffer.end() - 8, buffer.end(), [](uint8_t b) { return b == 0xEE; });
  }

  void TearDown() override {
    // Closing an already closed stream does no harm: it answers -5 without calling back. That
    // allows a test to run TearDown itself before the framework does.
    if (callback()) midiCloseStream(&stream, kMidiOps, &table);
    EXPECT_TRUE(guard_intact());
    EXPECT_TRUE(host.violations().empty());
  }

  TestHost host;
  MidiCallbackTable table = host.callbacks();
  MidiStream stream{};
  MidiTrack track{};
  std::vector<uint8_t> buffer;
};

INSTANTIATE_TEST_SUITE_P(Streams, TrackReader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Callback" : "Memory"; });

TEST_P(TrackReader, RequestBeyondTheTracksEndDeliversNothing) {
  set_up(10, 4);
  uint8_t out[8] = {};
  // Skipping 8 of the 10 bytes leaves 2. Both requests for 3 bytes are then refused as a whole;
  // the reader does not hand out the 2 it has.
  ASSERT_EQ(SkipBytesFromBuffer(&stream, &track, 8), 0);
  const MidiTrack before = track;
  EXPECT_EQ(read(out, 1, 3), 0u);
  EXPECT_EQ(read(out, 3, 1), 0u);
  EXPECT_EQ(out[0], 0);
  // Comparing the whole record shows that a refused request leaves the track as it was, so the
  // following read of 2 bytes still succeeds.
  EXPECT_EQ(std::memcmp(&before, &track, sizeof track), 0);
  EXPECT_EQ(stream_calls(), 0u);
  EXPECT_EQ(read(out, 1, 2), 2u);
  EXPECT_EQ(out[0], kTrackStart + 8);
  EXPECT_EQ(out[1], kTrackStart + 9);
}

TEST_P(TrackReader, RequestWhoseByteCountWouldWrapPast32BitsDeliversNothing) {
  set_up(10, 4);
  uint8_t out[4] = {};
  // A length check on the wrapped product 0 would let this request through, although it asks for
  // far more than the track holds.
  EXPECT_EQ(read(out, 0x10000, 0x10000), 0u);  // 2^32 bytes: wraps to 0 in 32 bits
  EXPECT_EQ(track.consumed, 0u);
}

TEST_P(TrackReader, ByteByByteReadDeliversTheWholeTrackInOrder) {
  set_up(23, 4);
  std::vector<uint8_t> out;
  uint8_t byte = 0;
  while (read(&byte, 1, 1) == 1) out.push_back(byte);
  EXPECT_EQ(out, counting_bytes(23, kTrackStart));
  EXPECT_EQ(track.consumed, 23u);
  if (callback()) {
    // 19 bytes after the first buffer, 4 at a time: five refills of one seek and one read each.
    EXPECT_EQ(host.count(Call::Seek), 5u);
    EXPECT_EQ(host.count(Call::Read), 5u);
    // The reader keeps the file position in the track record itself and doesn't need to ask the
    // stream for it.
    EXPECT_EQ(host.count(Call::Tell), 0u);
    EXPECT_EQ(host.log().back().count, 3u);  // the last refill asks only for what the track has left
  }
}

// The share is much larger than the track, so everything was buffered by the setup and the end of
// the track has to be recognised by its length and not by a failing stream.
TEST_P(TrackReader, TrackShorterThanItsShareIsReadToItsEndWithoutStreamCalls) {
  set_up(10, 320);
  uint8_t out[10] = {};
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(read(out + i, 1, 1), 1u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 10), counting_bytes(10, kTrackStart));
  EXPECT_EQ(stream_calls(), 0u);
  uint8_t more = 0;
  EXPECT_EQ(read(&more, 1, 1), 0u);
}

TEST_P(TrackReader, SkipPastTheBufferedBytesThenReadRefillsFromTheFirstByteAfterThem) {
  set_up(30, 8);
  uint8_t byte = 0;
  ASSERT_EQ(read(&byte, 1, 1), 1u);
  ASSERT_EQ(SkipBytesFromBuffer(&stream, &track, 12), 0);  // 7 buffered, 5 more dropped
  // The skip only adjusts the record. The stream is moved later, by the refill that the next read
  // needs.
  EXPECT_EQ(stream_calls(), 0u);
  EXPECT_EQ(track.consumed, 13u);
  ASSERT_EQ(read(&byte, 1, 1), 1u);
  EXPECT_EQ(byte, kTrackStart + 13);
  if (callback()) {
    ASSERT_EQ(host.count(Call::Seek), 1u);
    // The refill seeks to an absolute position: the track's start 5 plus the 13 bytes consumed,
    // which is 18. It doesn't depend on where the stream stood before, so several tracks can share
    // one stream.
    EXPECT_EQ(host.log().front().offset, static_cast<int32_t>(kTrackStart + 13));
    EXPECT_EQ(host.log().front().origin, MIDI_SEEK_SET);
  }
}

TEST_P(TrackReader, SkipWithinTheBufferMovesNoStream) {
  set_up(30, 8);
  // Six of the eight buffered bytes are dropped, so the next read finds its byte at offset 6 still
  // in the buffer.
  ASSERT_EQ(SkipBytesFromBuffer(&stream, &track, 6), 0);
  uint8_t byte = 0;
  ASSERT_EQ(read(&byte, 1, 1), 1u);
  EXPECT_EQ(byte, kTrackStart + 6);
  EXPECT_EQ(stream_calls(), 0u);
}

TEST_P(TrackReader, SkipBeyondTheTrackFailsAndChangesNothing) {
  set_up(10, 4);
  const MidiTrack before = track;
  // One byte more than the track holds is refused with -2 and nothing is skipped, while skipping
  // exactly to the end is allowed.
  EXPECT_EQ(SkipBytesFromBuffer(&stream, &track, 11), -2);
  EXPECT_EQ(std::memcmp(&before, &track, sizeof track), 0);
  EXPECT_EQ(SkipBytesFromBuffer(&stream, &track, 10), 0);
  EXPECT_EQ(track.consumed, 10u);
}

TEST_P(TrackReader, MultiByteElementsStraddlingARefillArriveInOrder) {
  set_up(24, 6);
  uint8_t byte = 0;
  ASSERT_EQ(read(&byte, 1, 1), 1u);  // 5 bytes left in the buffer
  uint8_t out[12] = {};
  // The first element takes 4 of the 5 buffered bytes. The second needs the last one plus 3 from
  // the file, so the refill must keep that byte and put the new data behind it.
  ASSERT_EQ(read(out, 4, 3), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), counting_bytes(12, kTrackStart + 1));
  EXPECT_EQ(track.consumed, 13u);
}

// A refill that fails (seek or read) ends the request with what was delivered, and the track still
// describes exactly those bytes: once the stream works again, reading resumes at the right byte.
TEST_P(TrackReader, FailedRefillEndsEarlyAndReadingResumesAtTheNextByte) {
  // A refill is a seek followed by a read, so each of the two can fail separately.
  for (Call failing : {Call::Seek, Call::Read}) {
    set_up(24, 6);
    uint8_t two[2] = {};
    ASSERT_EQ(read(two, 1, 1), 1u);
    ASSERT_EQ(read(two, 1, 2), 2u);  // 3 bytes left in the buffer
    host.fail_at(failing, 1);
    uint8_t out[8] = {};
    const uint32_t delivered = read(out, 2, 4);
    if (callback()) {
      // Three bytes were left: the first element of 2 is delivered, and the second needs a refill,
      // which fails with one byte still in the buffer. With the 3 bytes read before, consumed is 3
      // + 2 = 5; the spare byte isn't counted.
      EXPECT_EQ(delivered, 1u) << midi_test::call_name(failing);
      EXPECT_EQ(track.consumed, 5u);
      // The injected failure applied to one call only. The remaining three elements begin with the
      // byte that was left over, so losing it would shift everything after it.
      ASSERT_EQ(read(out + 2, 2, 3), 3u);
    } else {
      // A memory track never refills, so the injected failure isn't met and all four elements
      // arrive.
      EXPECT_EQ(delivered, 4u);
    }
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), counting_bytes(8, kTrackStart + 3)) << midi_test::call_name(failing);
    // This closes the stream so that the next round can open a fresh one, and it checks the guard
    // bytes for this round.
    TearDown();
  }
}

// Found by fuzzing: a track whose length claims more than the file holds. Both kinds of stream
// deliver every byte up to the file's end, in whatever pieces, and nothing after it (a buffer
// refill that met the end used to fail outright, so through callbacks a song stopped with an error
// a little before the end-of-track event that a memory image reached).
TEST_P(TrackReader, TrackRunningPastTheFileEndIsReadUpToTheFileEnd) {
  constexpr uint32_t kInFile = 64 - kTrackStart;
  // The track claims 59 + 40 = 99 bytes, of which only 59 are in the file, so its length alone
  // cannot stop the reader in time.
  set_up(kInFile + 40, 6);
  std::vector<uint8_t> got(kInFile + 2, 0);
  uint32_t at = 0;
  for (uint32_t piece : {1u, 4u, 3u}) {
    while (at + piece <= kInFile) {
      ASSERT_EQ(read(got.data() + at, 1, piece), piece) << "at " << at;
      at += piece;
    }
  }
  ASSERT_EQ(at, kInFile);
  // Both requests are still within the claimed length of the track; it is the end of the file that
  // makes them return 0.
  EXPECT_EQ(read(got.data() + at, 1, 2), 0u);
  EXPECT_EQ(read(got.data() + at, 1, 1), 0u);
  got.resize(kInFile);
  EXPECT_EQ(got, counting_bytes(kInFile, kTrackStart));
}

TEST_P(TrackReader, ElementLargerThanTheBufferIsRefusedWithoutOverrunningIt) {
  set_up(20, 4);
  uint8_t out[8] = {};
  const uint32_t delivered = read(out, 8, 1);
  if (callback()) {
    // An element of 8 bytes can never be assembled in a buffer of 4, so the request is turned down
    // before any seek or read. A memory track has no such limit and delivers it.
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(track.consumed, 0u);
    EXPECT_EQ(stream_calls(), 0u);
  } else {
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), counting_bytes(8, kTrackStart));
  }
}

TEST_P(TrackReader, ZeroElementsDeliverNothing) {
  set_up(10, 4);
  uint8_t out[1] = {};
  EXPECT_EQ(read(out, 1, 0), 0u);
  EXPECT_EQ(track.consumed, 0u);
}

// ---- Instance creation and release ---------------------------------------------------------------

enum class BankKind { Memory, Callback };

class Instance : public ::testing::TestWithParam<BankKind> {
 protected:
  // Only the bank stream is prepared here. Creating and releasing the instance is left to the
  // tests, as many of them change the parameters first.
  void SetUp() override { bank = make_bank(midi_test::minimal_bank()); }

  // A bank stream served by the current host (tests that loop make a host per case).
  MidiStream make_bank(const std::vector<uint8_t>& bytes) {
    // The most recently made host is the current one, so a bank made inside a loop belongs to that
    // loop's local host and its calls are counted there.
    TestHost& current = *TestHost::current();
    return GetParam() == BankKind::Memory ? current.memory_stream(bytes) : current.file_stream(bytes);
  }

  int32_t create() { return DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder); }
  int32_t release() { return DecoderFree_MIDI(&bank, &params, &decoder); }

  // Nothing the host handed out is still held.
  void expect_nothing_left() {
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(host.live_blocks(), 0u);
    EXPECT_EQ(host.open_handles(), 0u);
    EXPECT_TRUE(host.violations().empty());
  }

  // The work buffer's request: the second allocation a host saw.
  static midi_test::CallRecord work_buffer_request(const TestHost& from) {
    // The first allocation is the instance record itself, so the second is the work buffer. The
    // count covers the whole log, and a test that creates more than once has to reset the log
    // first.
    uint32_t seen = 0;
    for (const auto& entry : from.log())
      if (entry.call == Call::Alloc && ++seen == 2) return entry;
    // The test is marked as failed, but a value still has to be returned; the empty record just
    // lets the caller carry on.
    ADD_FAILURE() << "no work buffer was requested";
    return midi_test::CallRecord{Call::Alloc, Ops::None};
  }

  TestHost host;
  MidiDecoderParams params = host.params();
  MidiStream bank{};
  MidiOutputInfo out{};
  MidiDecoder* decoder = reinterpret_cast<MidiDecoder*>(&out);  // creation must overwrite it
};

INSTANTIATE_TEST_SUITE_P(Banks, Instance, ::testing::Values(BankKind::Memory, BankKind::Callback),
                         [](const auto& info) { return info.param == BankKind::Memory ? "Memory" : "Callback"; });

TEST_P(Instance, MakesExactlyTwoPlainAllocationsAndFreesBothWithTheirRecords) {
  ASSERT_EQ(create(), MIDI_OK);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(host.count(Call::Alloc), 2u);
  for (const auto& entry : host.log())
    if (entry.call == Call::Alloc) {
      EXPECT_EQ(entry.record, nullptr);
    }
  EXPECT_EQ(host.log().front().call, Call::Alloc);
  // The instance record is requested before anything else is done, since the parameters and the
  // bank are examined only with that record in hand.
  EXPECT_EQ(host.log().front().size, sizeof(MidiDecoder));
  EXPECT_EQ(host.live_blocks(), 2u);
  EXPECT_EQ(host.count(Call::Free), 0u);
  ASSERT_EQ(release(), MIDI_OK);
  EXPECT_EQ(host.count(Call::Free), 2u);
  expect_nothing_left();
}

TEST_P(Instance, BankStreamIsOpenExactlyFromCreationToRelease) {
  ASSERT_EQ(create(), MIDI_OK);
  // A memory bank is used in place and never reaches the open callback, so it expects 0 where a
  // callback bank expects 1.
  const uint32_t expected_opens = GetParam() == BankKind::Callback ? 1u : 0u;
  EXPECT_EQ(host.count(Call::Open, Ops::Bank), expected_opens);
  EXPECT_EQ(host.open_handles(), expected_opens);
  EXPECT_EQ(host.count(Call::Close), 0u);
  EXPECT_EQ(host.count(Call::Open, Ops::Midi) + host.count(Call::Read, Ops::Midi), 0u);
  ASSERT_EQ(release(), MIDI_OK);
  EXPECT_EQ(host.count(Call::Close, Ops::Bank), expected_opens);
  EXPECT_EQ(host.count(Call::Open), expected_opens);
  // The work buffer goes first, then the bank stream closes, then the instance record goes.
  std::vector<Call> tail;
  // The release ends with two frees, plus one close for a callback bank, so that many entries are
  // taken from the end of the log.
  for (auto it = host.log().end() - (2 + expected_opens); it != host.log().end(); ++it) tail.push_back(it->call);
  if (expected_opens == 1) {
    EXPECT_EQ(tail, (std::vector<Call>{Call::Free, Call::Close, Call::Free}));
  }
  expect_nothing_left();
}

TEST_P(Instance, ReportsTheOutputFormatAndCapacity) {
  struct Case {
    uint32_t rateCode, channels, bits, batches;
    uint32_t sampleRate, framesPerBatch, bytesPerBatch, bytes;
  };
  // A batch is a thousandth of a second rounded down to whole frames: 44 at 44100 Hz and 22 at
  // 22050 Hz. In the first case 44 frames * 2 channels * 2 bytes are 176 bytes, and ten batches
  // give 1760. Zero batches per call are accepted and simply give a capacity of 0.
  const Case cases[] = {
      {MIDI_RATE_44100, 2, 16, 10, 44100, 44, 176, 1760}, {MIDI_RATE_22050, 1, 8, 10, 22050, 22, 22, 220},
      {MIDI_RATE_22050, 2, 8, 3, 22050, 22, 44, 132},     {MIDI_RATE_44100, 1, 16, 1, 44100, 44, 88, 88},
      {MIDI_RATE_44100, 2, 16, 0, 44100, 44, 176, 0},
  };
  for (const Case& c : cases) {
    TestHost local;
    params = local.params();
    params.rateCode = c.rateCode;
    params.channels = c.channels;
    params.bitsPerSample = c.bits;
    params.batchesPerCall = c.batches;
    bank = make_bank(midi_test::minimal_bank());
    ASSERT_EQ(create(), MIDI_OK);
    EXPECT_EQ(out.sampleRate, c.sampleRate);
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.bitsPerSample, c.bits);
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(decoder->settings.framesPerBatch, c.framesPerBatch);
    EXPECT_EQ(decoder->settings.bytesPerBatch, c.bytesPerBatch);
    // Sixteen bits on two channels make 16 * 2 / 8 = 4 bytes per frame.
    EXPECT_EQ(decoder->settings.bytesPerFrame, c.bits * c.channels / 8);
    EXPECT_EQ(decoder->settings.batchesPerCall, c.batches);
    // The instance must be released before the local host goes out of scope, because its memory
    // belongs to that host.
    ASSERT_EQ(release(), MIDI_OK);
    EXPECT_EQ(local.live_blocks(), 0u);
  }
}

// The work buffer: voice records, then reverb memory and chorus memory when switched on, then the
// output block, each region starting where the previous one ends.
TEST_P(Instance, WorkBufferHoldsOnlyTheRegionsSwitchedOnInOrder) {
  struct Case {
    uint32_t rateCode;
    uint32_t reverbOn, chorusOn;
    uint32_t reverbBytes, chorusBytes;
  };
  // The effect memory doubles with the sample rate, from 19926 to 39852 bytes for reverb and from
  // 6352 to 12704 for chorus. The switches 5 and 9 show that a value other than 0 means on; the
  // decoder stores it as 1.
  const Case cases[] = {
      {MIDI_RATE_22050, 0, 0, 0, 0},         {MIDI_RATE_22050, 1, 0, 19926, 0},
      {MIDI_RATE_22050, 0, 1, 0, 6352},      {MIDI_RATE_22050, 1, 1, 19926, 6352},
      {MIDI_RATE_44100, 5, 9, 39852, 12704}, {MIDI_RATE_44100, 0, 1, 0, 12704},
  };
  for (const Case& c : cases) {
    TestHost local;
    params = local.params();
    params.rateCode = c.rateCode;
    params.polyphony = 24;
    params.reverbOn = c.reverbOn;
    params.chorusOn = c.chorusOn;
    bank = make_bank(midi_test::minimal_bank());
    ASSERT_EQ(create(), MIDI_OK);
    // A polyphony of 24 gives 48 voice records, which is why the factor is 48 here.
    const uint32_t voices = 48 * sizeof(MidiVoice);
    const auto* work = reinterpret_cast<const uint8_t*>(decoder->voices);
    const midi_test::CallRecord request = work_buffer_request(local);
    // The voice records begin exactly at the start of the block, so this pointer can serve as the
    // base for the offsets of the other regions.
    EXPECT_EQ(work, request.block);
    EXPECT_EQ(request.size, voices + c.reverbBytes + c.chorusBytes + out.bytes);
    // The output block is last and starts right behind the effect regions that are present; a
    // region that is switched off takes up no space.
    EXPECT_EQ(static_cast<const uint8_t*>(out.buffer), work + voices + c.reverbBytes + c.chorusBytes);
    EXPECT_EQ(decoder->reverbOn, c.reverbOn != 0 ? 1u : 0u);
    EXPECT_EQ(decoder->chorusOn, c.chorusOn != 0 ? 1u : 0u);
    // An effect that is off is left untouched (all zero); one that is on has been initialised.
    const MidiReverbState zero_reverb{};
    const MidiChorusState zero_chorus{};
    EXPECT_EQ(std::memcmp(&decoder->reverb, &zero_reverb, sizeof zero_reverb) != 0, c.reverbOn != 0);
    EXPECT_EQ(std::memcmp(&decoder->chorus, &zero_chorus, sizeof zero_chorus) != 0, c.chorusOn != 0);
    ASSERT_EQ(release(), MIDI_OK);
    EXPECT_EQ(local.live_blocks(), 0u);
  }
}

TEST_P(Instance, PolyphonyGivesTwiceAsManyVoiceRecords) {
  for (int32_t polyphony : {24, 40, 64}) {
    TestHost local;
    params = local.params();
    params.polyphony = polyphony;
    bank = make_bank(midi_test::minimal_bank());
    ASSERT_EQ(create(), MIDI_OK);
    EXPECT_EQ(decoder->voiceCount, 2 * polyphony);
    // The host's default parameters leave both effects off, so the request consists of the voice
    // records and the output block only.
    EXPECT_EQ(work_buffer_request(local).size, 2 * polyphony * sizeof(MidiVoice) + out.bytes);
    ASSERT_EQ(release(), MIDI_OK);
  }
}

TEST_P(Instance, StartsWithDefaultChannelsClearMixBuffersAndTheEventState) {
  ASSERT_EQ(create(), MIDI_OK);
  EXPECT_EQ(decoder->state, MIDI_STATE_EVENT);
  EXPECT_EQ(decoder->leftLevel, 127);
  EXPECT_EQ(decoder->rightLevel, 127);
  // The mix buffers are checked for two entries per frame of a batch.
  for (uint32_t i = 0; i < 2 * decoder->settings.framesPerBatch; ++i) {
    EXPECT_EQ(decoder->dryBuffer[i], 0);
    EXPECT_EQ(decoder->reverbBuffer[i], 0);
    EXPECT_EQ(decoder->chorusBuffer[i], 0);
  }
  for (uint32_t c = 0; c < 16; ++c) {
    const MidiChannel& channel = decoder->channels[c];
    EXPECT_EQ(channel.number, c);
    EXPECT_EQ(channel.volume, 100);
    EXPECT_EQ(channel.expression, 127);
    EXPECT_EQ(channel.bend, 64);
    EXPECT_EQ(channel.rpn, kRpnNone);
  }
  // Creation reads the bank's structure but loads no patches or samples; those tables are filled
  // later, when an instrument is loaded.
  for (const MidiInstrPatch* patch : decoder->patches.instruments) EXPECT_EQ(patch, nullptr);
  for (const MidiSample* sample : decoder->patches.samples) EXPECT_EQ(sample, nullptr);
  EXPECT_EQ(release(), MIDI_OK);
}

// Parameters are examined in the order rateCode, channels, bitsPerSample, leftLevel, rightLevel,
// polyphony; the first violation decides, and nothing survives it.
TEST_P(Instance, RejectsParametersInTheirFixedOrderLeavingNothingBehind) {
  struct Case {
    const char* name;
    void (*change)(MidiDecoderParams&);
    int32_t expected;
  };
  // The last three cases break two rules at once, and the error code shows which was examined
  // first. A bad rate with a bad level gives the rate's MIDI_ERR_UNSUPPORTED, while a bad level
  // with a bad polyphony gives the level's MIDI_ERR_INVALID.
  const Case cases[] = {
      {"rate 5", [](MidiDecoderParams& p) { p.rateCode = 5; }, MIDI_ERR_UNSUPPORTED},
      {"rate 0", [](MidiDecoderParams& p) { p.rateCode = 0; }, MIDI_ERR_UNSUPPORTED},
      {"channels 0", [](MidiDecoderParams& p) { p.channels = 0; }, MIDI_ERR_UNSUPPORTED},
      {"channels 3", [](MidiDecoderParams& p) { p.channels = 3; }, MIDI_ERR_UNSUPPORTED},
      {"bits 24", [](MidiDecoderParams& p) { p.bitsPerSample = 24; }, MIDI_ERR_UNSUPPORTED},
      {"polyphony 23", [](MidiDecoderParams& p) { p.polyphony = 23; }, MIDI_ERR_UNSUPPORTED},
      {"polyphony 65", [](MidiDecoderParams& p) { p.polyphony = 65; }, MIDI_ERR_UNSUPPORTED},
      {"polyphony -1", [](MidiDecoderParams& p) { p.polyphony = -1; }, MIDI_ERR_UNSUPPORTED},
      {"left 128", [](MidiDecoderParams& p) { p.leftLevel = 128; }, MIDI_ERR_INVALID},
      {"right 128", [](MidiDecoderParams& p) { p.rightLevel = 128; }, MIDI_ERR_INVALID},
      {"rate and level", [](MidiDecoderParams& p) { p.rateCode = 6; p.leftLevel = 200; }, MIDI_ERR_UNSUPPORTED},
      {"bits and level", [](MidiDecoderParams& p) { p.bitsPerSample = 12; p.rightLevel = 128; }, MIDI_ERR_UNSUPPORTED},
      {"level and polyphony", [](MidiDecoderParams& p) { p.rightLevel = 128; p.polyphony = 2; }, MIDI_ERR_INVALID},
  };
  for (const Case& c : cases) {
    TestHost local;
    params = local.params();
    c.change(params);
    bank = make_bank(midi_test::minimal_bank());
    // A non-null junk value, so the null check below shows that a failed creation really clears
    // the reference.
    decoder = reinterpret_cast<MidiDecoder*>(&out);
    EXPECT_EQ(create(), c.expected) << c.name;
    EXPECT_EQ(decoder, nullptr) << c.name;
    // The one allocation is the instance record, and the next check shows that it was given back.
    EXPECT_EQ(local.count(Call::Alloc), 1u) << c.name << ": no work buffer is requested";
    EXPECT_EQ(local.live_blocks(), 0u) << c.name;
    EXPECT_EQ(local.open_handles(), 0u) << c.name;
    EXPECT_TRUE(local.violations().empty()) << c.name;
  }
}

TEST_P(Instance, AcceptsTheEdgesOfEveryRange) {
  params.leftLevel = 127;
  params.rightLevel = 0;
  params.polyphony = 64;
  params.batchesPerCall = 0;
  ASSERT_EQ(create(), MIDI_OK);
  EXPECT_EQ(out.bytes, 0u);
  EXPECT_EQ(decoder->leftLevel, 127);
  EXPECT_EQ(decoder->rightLevel, 0);
  // The highest polyphony, 64, doubles to 128 records. The lowest, 24, is covered by the polyphony
  // test above.
  EXPECT_EQ(decoder->voiceCount, 128);
  EXPECT_EQ(release(), MIDI_OK);
  expect_nothing_left();
}

// A work buffer whose size does not fit 32 bits is refused before any request; the largest
// batchesPerCall that fits is requested at its exact size.
TEST_P(Instance, WorkBufferBeyond32BitsIsRefusedAsOutOfMemory) {
  params.rateCode = MIDI_RATE_22050;
  params.channels = 1;
  params.bitsPerSample = 8;  // 22 bytes per batch
  params.polyphony = 24;
  // Computed in 64 bits, because the sums in this test go up to and beyond the limit of 32 bits.
  const uint64_t voices = 48 * sizeof(MidiVoice);
  // The division rounds down, so this many batches of 22 bytes still fit next to the voice records
  // and one more batch does not.
  const auto largest = static_cast<uint32_t>((UINT32_MAX - voices) / 22);

  params.batchesPerCall = largest + 1;
  EXPECT_EQ(create(), MIDI_ERR_NOMEM);
  // Only the instance record was requested, so the size was refused without asking the host for
  // the work buffer.
  EXPECT_EQ(host.count(Call::Alloc), 1u);
  expect_nothing_left();

  // In 32-bit arithmetic 22 * UINT32_MAX wraps to -22, and the total would come out slightly below
  // the size of the voice records alone. A host would grant that small block, and the output would
  // then lie outside it.
  params.batchesPerCall = UINT32_MAX;
  bank = make_bank(midi_test::minimal_bank());
  EXPECT_EQ(create(), MIDI_ERR_NOMEM);
  expect_nothing_left();

  // The two refused creations each logged an allocation. Without the reset, work_buffer_request()
  // would count those and return the wrong entry.
  host.reset_log();
  params.batchesPerCall = largest;
  bank = make_bank(midi_test::minimal_bank());
  host.fail_at(Call::Alloc, 2);  // the host cannot give 4 GiB; the request size is what counts
  EXPECT_EQ(create(), MIDI_ERR_NOMEM);
  EXPECT_EQ(work_buffer_request(host).size, voices + uint64_t{largest} * 22);
  expect_nothing_left();
}

TEST_P(Instance, BankWithoutPercussionIndexIsRejectedAndItsStreamClosed) {
  mediahost::BankDescription description;
  // The index lists three of the bank's parts and leaves out percussion, which is enough for the
  // bank to be refused.
  description.index_order = {mediahost::BankListKind::Instruments, mediahost::BankListKind::Waves,
                             mediahost::BankListKind::Formats};
  bank = make_bank(mediahost::BankWriter(description).build().bytes);
  EXPECT_EQ(create(), MIDI_ERR_FAILED);
  // The bank is examined before the work buffer is requested, so the instance record is the only
  // allocation.
  EXPECT_EQ(host.count(Call::Alloc), 1u);
  // For a callback bank this is one close for one open; for a memory bank both counts are 0.
  EXPECT_EQ(host.count(Call::Close), host.count(Call::Open));
  expect_nothing_left();
}

TEST_P(Instance, BankThatIsNoBankIsRejected) {
  // The bytes count up from 0 and start again after 255, so there is no valid header anywhere near
  // the start.
  bank = make_bank(counting_bytes(300));
  EXPECT_EQ(create(), MIDI_ERR_FAILED);
  expect_nothing_left();
  bank = make_bank(std::vector<uint8_t>{});
  EXPECT_EQ(create(), MIDI_ERR_FAILED);
  expect_nothing_left();
}

TEST_P(Instance, FreeWithoutAnInstanceFails) {
  decoder = nullptr;
  EXPECT_EQ(release(), MIDI_ERR_FAILED);
  // The first call passes a reference that contains null, this one passes no reference at all.
  // Both are refused before any callback runs.
  EXPECT_EQ(DecoderFree_MIDI(&bank, &params, nullptr), MIDI_ERR_FAILED);
  EXPECT_TRUE(host.log().empty());
}

TEST_P(Instance, TwoInstancesShareNothing) {
  MidiDecoder* first = nullptr;
  MidiOutputInfo first_out{};
  MidiStream first_bank = make_bank(midi_test::minimal_bank());
  ASSERT_EQ(DecoderInitAlloc_MIDI(&first_bank, &first_out, &params, &first), MIDI_OK);
  ASSERT_EQ(create(), MIDI_OK);
  EXPECT_NE(first, decoder);
  EXPECT_NE(first_out.buffer, out.buffer);
  // Each instance owns two blocks, its record and its work buffer, so two instances hold four.
  EXPECT_EQ(host.live_blocks(), 4u);
  EXPECT_EQ(DecoderFree_MIDI(&first_bank, &params, &first), MIDI_OK);
  EXPECT_EQ(first, nullptr);
  // Freeing the first must leave both blocks of the second alone, which is then released normally.
  EXPECT_EQ(host.live_blocks(), 2u);
  EXPECT_EQ(release(), MIDI_OK);
  expect_nothing_left();
}

// ---- Failure injection ---------------------------------------------------------------------------

// Every callback of a successful creation, made to fail in turn: the result is the one for that
// callback (a failed seek or tell may go unnoticed by the bank reader, and creation then
// succeeds), and whatever the result, nothing stays allocated or open once the instance is gone.
TEST_P(Instance, FailureAtEachCallbackOfCreationLeavesNothingBehind) {
  ASSERT_EQ(create(), MIDI_OK);
  ASSERT_EQ(release(), MIDI_OK);
  struct Kind {
    Call call;
    std::vector<int32_t> allowed;
  };
  // A failed allocation or open is reported with its own code, and a failed read always makes the
  // bank unusable. Seek and tell may also end in MIDI_OK, because their failure value 0 can happen
  // to be the right answer.
  const Kind kinds[] = {
      {Call::Alloc, {MIDI_ERR_NOMEM}},
      {Call::Open, {MIDI_ERR_INVALID}},
      {Call::Read, {MIDI_ERR_FAILED}},
      {Call::Seek, {MIDI_ERR_FAILED, MIDI_OK}},
      {Call::Tell, {MIDI_ERR_FAILED, MIDI_OK}},
  };
  uint32_t injected = 0;
  for (const Kind& kind : kinds) {
    TestHost counting;
    params = counting.params();
    bank = make_bank(midi_test::minimal_bank());
    ASSERT_EQ(create(), MIDI_OK);
    // The count is taken before the release, so it covers the creation only, and this is how many
    // failures the inner loop goes through.
    const uint32_t calls = counting.count(kind.call);
    ASSERT_EQ(release(), MIDI_OK);
    for (uint32_t nth = 1; nth <= calls; ++nth) {
      TestHost local;
      params = local.params();
      bank = make_bank(midi_test::minimal_bank());
      local.fail_at(kind.call, nth);
      decoder = reinterpret_cast<MidiDecoder*>(&out);
      const int32_t result = create();
      const std::string where = std::string(midi_test::call_name(kind.call)) + " #" + std::to_string(nth);
      EXPECT_NE(std::find(kind.allowed.begin(), kind.allowed.end(), result), kind.allowed.end())
          << where << " gave " << result;
      // Where the failure went unnoticed there is a live instance that has to be released, or the
      // checks for remaining blocks would fail for the wrong reason.
      if (result == MIDI_OK) {
        EXPECT_EQ(release(), MIDI_OK) << where;
      }
      EXPECT_EQ(decoder, nullptr) << where;
      EXPECT_EQ(local.live_blocks(), 0u) << where;
      EXPECT_EQ(local.open_handles(), 0u) << where;
      EXPECT_TRUE(local.violations().empty()) << where;
      ++injected;
    }
  }
  // This makes sure that the loops did inject something. A memory bank offers just the two
  // allocations, while a callback bank adds its open, reads, seeks and tells.
  EXPECT_GE(injected, GetParam() == BankKind::Callback ? 10u : 2u);
}

// The bank stream's close can fail only for a callback stream: a memory stream always closes.
class CallbackInstance : public Instance {};
// Parameters given to the base fixture are not passed on to a derived one, so this suite needs its
// own instantiation. It leaves out the memory bank, whose close involves no callback.
INSTANTIATE_TEST_SUITE_P(Banks, CallbackInstance, ::testing::Values(BankKind::Callback),
                         [](const auto&) { return "Callback"; });

// A failed creation ignores a failing close of the bank stream: nothing stays allocated or open
// and the instance reference ends null.
TEST_P(CallbackInstance, FailedCreationIgnoresAFailingBankClose) {
  // The unary plus turns both lambdas into plain function pointers. Without it the two would have
  // different types and could not stand in one list.
  for (auto change : {+[](MidiDecoderParams& p) { p.leftLevel = 128; }, +[](MidiDecoderParams& p) { p.rateCode = 1; }}) {
    TestHost local;
    params = local.params();
    change(params);
    bank = make_bank(midi_test::minimal_bank());
    local.fail_at(Call::Close, 1);
    decoder = reinterpret_cast<MidiDecoder*>(&out);
    EXPECT_NE(create(), MIDI_OK);
    // The close is attempted once and not repeated after its failure.
    EXPECT_EQ(local.count(Call::Close), 1u);
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(local.live_blocks(), 0u);
    // The host considers the handle closed even though the callback reported an error, so nothing
    // counts as open.
    EXPECT_EQ(local.open_handles(), 0u);
  }
  // A damaged bank too.
  TestHost local;
  params = local.params();
  bank = make_bank(counting_bytes(64));
  local.fail_at(Call::Close, 1);
  EXPECT_EQ(create(), MIDI_ERR_FAILED);
  EXPECT_EQ(decoder, nullptr);
  EXPECT_EQ(local.live_blocks(), 0u);
}

// When the bank close fails the instance stays (its work buffer already gone); a later release
// finds the stream closed by that attempt and completes.
TEST_P(CallbackInstance, FailingBankCloseKeepsTheInstanceUntilALaterFreeCompletes) {
  ASSERT_EQ(create(), MIDI_OK);
  // Kept for comparison, as the failed release must leave the very same pointer in place.
  MidiDecoder* const created = decoder;
  host.fail_at(Call::Close, 1);
  EXPECT_EQ(release(), MIDI_ERR_FAILED);
  EXPECT_EQ(decoder, created);
  EXPECT_EQ(host.live_blocks(), 1u);  // the instance record only
  EXPECT_EQ(host.blocks().count(created), 1u);
  EXPECT_EQ(host.open_handles(), 0u);
  // The failed close has already cleared the handle. In the second release the stream layer
  // therefore answers -5, which is accepted there, and only the instance record remains to be
  // freed.
  EXPECT_EQ(bank.handle, nullptr);

  EXPECT_EQ(release(), MIDI_OK);
  EXPECT_EQ(host.count(Call::Close), 1u);  // the stream was not closed twice
  expect_nothing_left();
}

// A -5 from the bank close is only forgiven when an earlier release left the stream closed: a
// close callback that itself answers -5 the first time still keeps the instance.
TEST_P(CallbackInstance, CloseAnsweringMinusFiveFirstTimeStillFailsTheRelease) {
  // The replacement does the real close through the current host and then reports -5, the same
  // value the stream layer gives for a stream that is already closed. The lambda captures nothing,
  // so it fits the plain function pointer in the table.
  params.callbacks.bankOps.close = [](void* handle) {
    midi_test::TestHost::current()->callbacks().bankOps.close(handle);
    return int32_t{-5};
  };
  ASSERT_EQ(create(), MIDI_OK);
  // The value alone cannot decide, so the release must tell a stream that was still open from one
  // closed earlier.
  EXPECT_EQ(release(), MIDI_ERR_FAILED);
  EXPECT_NE(decoder, nullptr);
  // By now the handle is null and the replaced callback isn't reached; the -5 comes from the
  // stream layer and the release completes.
  EXPECT_EQ(release(), MIDI_OK);
  expect_nothing_left();
}

// ---- Channels ------------------------------------------------------------------------------------

TEST(Channels, InitSetsDefaultsOnlyForTheCountGiven) {
  auto decoder = std::make_unique<MidiDecoder>();
  // The pattern 0xCC differs from all the defaults, so it shows both that each field of the first
  // three records is written and that the fourth is left alone.
  std::memset(decoder->channels, 0xCC, sizeof decoder->channels);
  _midiInitChannels(decoder.get(), 3);
  for (uint32_t c = 0; c < 3; ++c) {
    const MidiChannel& ch = decoder->channels[c];
    EXPECT_EQ(ch.number, c);
    EXPECT_EQ(ch.volume, 100);
    EXPECT_EQ(ch.pan, 64);
    EXPECT_EQ(ch.expression, 127);
    EXPECT_EQ(ch.program, 0);
    EXPECT_EQ(ch.modulation, 0);
    EXPECT_EQ(ch.pressure, 0);
    EXPECT_EQ(ch.bend, 64);
    EXPECT_EQ(ch.bendRange, 2);
    EXPECT_EQ(ch.bendRangeCents, 0);
    EXPECT_EQ(ch.dataMsb, 128);
    EXPECT_EQ(ch.dataLsb, 128);
    EXPECT_EQ(ch.sustain, 0u);
    EXPECT_EQ(ch.rpnMsb, 128);
    EXPECT_EQ(ch.rpnLsb, 128);
    EXPECT_EQ(ch.rpn, 16385);
    EXPECT_EQ(ch.reverbSend, 64);
    EXPECT_EQ(ch.chorusSend, 0);
    EXPECT_EQ(ch.fineTune, 0);
    EXPECT_EQ(ch.coarseTune, 0);
  }
  EXPECT_EQ(decoder->channels[3].volume, 0xCC);
  _midiInitChannels(decoder.get(), 0);
  EXPECT_EQ(decoder->channels[3].volume, 0xCC);
  // The count is limited to the sixteen records; without that limit the loop would write over the
  // decoder's fields behind them.
  _midiInitChannels(decoder.get(), 1000);  // never past the sixteen records
  EXPECT_EQ(decoder->channels[15].number, 15);
}

TEST(Channels, ResetAllControllersKeepsVolumePanProgramTuningAndSends) {
  // Each field gets a value other than its default, so a field that was reset can be told from one
  // that was kept.
  MidiChannel channel{};
  channel.number = 4;
  channel.volume = 90;
  channel.pan = 10;
  channel.expression = 3;
  channel.program = 33;
  channel.modulation = 50;
  channel.pressure = 60;
  channel.bend = 0;
  channel.bendRange = 12;
  channel.bendRangeCents = 7;
  channel.dataMsb = 5;
  channel.dataLsb = 6;
  channel.sustain = 1;
  channel.rpnMsb = 0;
  channel.rpnLsb = 1;
  channel.rpn = 1;
  channel.reverbSend = 20;
  channel.chorusSend = 30;
  channel.fineTune = -50;
  channel.coarseTune = 12;
  // The function receives only the channel record and so has no access to the voices. Releasing
  // the notes that the pedal held is a separate step when controller 121 arrives as a message.
  _midiHandleResetAllControllers(&channel);
  EXPECT_EQ(channel.expression, 127);
  EXPECT_EQ(channel.modulation, 0);
  EXPECT_EQ(channel.pressure, 0);
  EXPECT_EQ(channel.bend, 64);
  EXPECT_EQ(channel.dataMsb, 128);
  EXPECT_EQ(channel.dataLsb, 128);
  EXPECT_EQ(channel.sustain, 0u);
  EXPECT_EQ(channel.rpnMsb, 128);
  EXPECT_EQ(channel.rpnLsb, 128);
  // The selection is dropped, but the bend range and the tunings that were set through it are
  // kept, as the checks below show.
  EXPECT_EQ(channel.rpn, kRpnNone);
  EXPECT_EQ(channel.number, 4);
  EXPECT_EQ(channel.volume, 90);
  EXPECT_EQ(channel.pan, 10);
  EXPECT_EQ(channel.program, 33);
  EXPECT_EQ(channel.bendRange, 12);
  EXPECT_EQ(channel.bendRangeCents, 7);
  EXPECT_EQ(channel.reverbSend, 20);
  EXPECT_EQ(channel.chorusSend, 30);
  EXPECT_EQ(channel.fineTune, -50);
  EXPECT_EQ(channel.coarseTune, 12);
}

}  // namespace
