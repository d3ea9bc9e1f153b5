// The raw MIDI byte parser: a table of byte streams and the events they must give.
#include "mediahost/midi_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds raw MIDI bytes to the parser and compares the channel messages it reports with
// hand-written expectations. Each row of the table goes through parse(), which makes a new parser,
// so no running status carries over from row to row; the parameterized test then checks the events
// and the drop count. A separate test feeds one stream in two pieces, at each possible cut, and
// demands the same events as from a single feed, so the parser has to keep its state between
// calls.
struct Ev {
  uint8_t status, channel, data1, data2;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{0x" << std::hex << int(e.status) << std::dec << ", ch " << int(e.channel) << ", " << int(e.data1)
            << ", " << int(e.data2) << "}";
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<Ev> events;
  // Counts data bytes that end up in no event: 62 and 100 after a cancelled running status give 2,
  // the lone 60 of a cut-off note-on gives 1. Real-time bytes, SysEx contents and the data of
  // system common messages do not count.
  uint64_t dropped = 0;
};

std::vector<Ev> parse(const std::vector<uint8_t>& bytes, uint64_t& dropped) {
  mediahost::MidiByteParser parser;
  std::vector<Ev> out;
  // Ev has no room for tick and reserved, so they are checked here: raw bytes carry no time, and
  // both must be 0.
  parser.feed(bytes, [&](const MidiEvent& e) {
    EXPECT_EQ(e.tick, 0u);
    EXPECT_EQ(e.reserved, 0u);
    out.push_back({e.status, e.channel, e.data1, e.data2});
  });
  dropped = parser.dropped();
  return out;
}

// Expected statuses have the channel nibble taken out: 0x83 becomes 0x80 on channel 3. Messages
// with one data byte report data2 as 0.
const Case kCases[] = {
    {"EveryChannelMessageKind",
     {0x83, 60, 64, 0x92, 61, 100, 0xA1, 62, 30, 0xB0, 7, 90, 0xC5, 12, 0xDF, 77, 0xE9, 0x00, 0x40},
     {{0x80, 3, 60, 64}, {0x90, 2, 61, 100}, {0xA0, 1, 62, 30}, {0xB0, 0, 7, 90}, {0xC0, 5, 12, 0},
      {0xD0, 15, 77, 0}, {0xE0, 9, 0, 0x40}}},
    {"RunningStatusRepeatsTwoByteMessages", {0x90, 60, 100, 62, 100, 64, 0}, {{0x90, 0, 60, 100}, {0x90, 0, 62, 100}, {0x90, 0, 64, 0}}},
    {"RunningStatusRepeatsOneByteMessages", {0xC3, 1, 2, 3}, {{0xC0, 3, 1, 0}, {0xC0, 3, 2, 0}, {0xC0, 3, 3, 0}}},
    {"NoteOnVelocityZeroPassesUnchanged", {0x94, 60, 0}, {{0x90, 4, 60, 0}}},
    {"RealTimeBytesInsideAMessageAreDropped",
     {0x90, 0xF8, 60, 0xFE, 100, 0xFA, 62, 0xFC, 0xFB, 101, 0xFF},
     {{0x90, 0, 60, 100}, {0x90, 0, 62, 101}}},
    {"RealTimeBytesKeepRunningStatus", {0xB0, 7, 1, 0xF8, 10, 2}, {{0xB0, 0, 7, 1}, {0xB0, 0, 10, 2}}},
    {"SysExIsSkippedToItsEnd", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x90, 60, 100}, {{0x90, 0, 60, 100}}},
    {"SysExWithRealTimeInsideIsSkipped", {0xF0, 0x43, 0xF8, 0x10, 0xF7, 0x80, 60, 0}, {{0x80, 0, 60, 0}}},
    {"SysExEndedByAStatusByteLetsItsMessageThrough", {0xF0, 0x41, 0x10, 0x91, 60, 100}, {{0x90, 1, 60, 100}}},
    {"SysExCancelsRunningStatus", {0x90, 60, 100, 0xF0, 1, 0xF7, 62, 100}, {{0x90, 0, 60, 100}}, 2},
    {"SystemCommonDataBytesAreSkipped",
     {0xF2, 0x10, 0x20, 0xF3, 5, 0xF1, 0x31, 0xF6, 0x90, 60, 1},
     {{0x90, 0, 60, 1}}},
    {"SystemCommonCancelsRunningStatus", {0x90, 60, 100, 0xF6, 62, 100}, {{0x90, 0, 60, 100}}, 2},
    {"SystemCommonSkipsOnlyItsOwnDataBytes", {0x90, 60, 1, 0xF3, 5, 61, 1}, {{0x90, 0, 60, 1}}, 2},
    {"UndefinedSystemCommonCarriesNoData", {0xF4, 0xF5, 0xB0, 1, 2}, {{0xB0, 0, 1, 2}}},
    {"DataBytesWithoutStatusAreDropped", {60, 100, 0x90, 61, 101}, {{0x90, 0, 61, 101}}, 2},
    {"AStrayEndOfExclusiveIsIgnored", {0xF7, 0x90, 60, 100}, {{0x90, 0, 60, 100}}},
    {"AMessageCutShortByAStatusIsDropped", {0x90, 60, 0x80, 61, 0}, {{0x80, 0, 61, 0}}, 1},
    {"ANewStatusRestartsMidMessage", {0xE0, 1, 0xE1, 2, 3}, {{0xE0, 1, 2, 3}}, 1},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MidiBytes : public testing::TestWithParam<Case> {};

TEST_P(MidiBytes, GivesTheEventsAUsualSynthesizerTakes) {
  const Case& c = GetParam();
  uint64_t dropped = 0;
  EXPECT_EQ(parse(c.bytes, dropped), c.events);
  EXPECT_EQ(dropped, c.dropped);
}

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, MidiBytes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MidiBytesSplit, MessagesSplitAcrossReadsComeOutWhole) {
  const std::vector<uint8_t> bytes = {0xF0, 1, 2, 0xF7, 0x95, 60, 0xF8, 100, 62, 90, 0xC5, 3};
  mediahost::MidiByteParser whole;
  std::vector<MidiEvent> expected;
  whole.feed(bytes, [&](const MidiEvent& e) { expected.push_back(e); });
  ASSERT_EQ(expected.size(), 3u);
  // The first and last cuts leave one piece empty, so feeding nothing must change nothing.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    mediahost::MidiByteParser parser;
    std::vector<MidiEvent> got;
    const auto keep = [&](const MidiEvent& e) { got.push_back(e); };
    parser.feed(std::span(bytes).first(cut), keep);
    parser.feed(std::span(bytes).subspan(cut), keep);
    ASSERT_EQ(got.size(), expected.size()) << "cut at " << cut;
    for (size_t i = 0; i < got.size(); ++i) {
      // Comparing whole structs also covers tick and reserved.
      EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(MidiEvent)), 0) << "cut at " << cut << ", event " << i;
    }
  }
}

}  // namespace
