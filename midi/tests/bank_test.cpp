// The bank room: RIFF chunk navigation and the reading of the bank header and index, on memory
// and callback bank streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "bank/bank.h"
#include "io/stream.h"
#include "decoder/decoder.h"
#include "mediahost/bank_writer.h"
#include "midi_decoder.h"
#include "test_host.h"

namespace {

using mediahost::BankDescription;
using mediahost::BankImage;
using mediahost::BankLayout;
using mediahost::BankListKind;
using mediahost::BankPart;
using mediahost::BankWriter;
using mediahost::RiffChunk;

using Bytes = std::vector<uint8_t>;

// Taking a reference to a five-element array makes the compiler accept four-character literals
// alone, the fifth element being the terminating NUL. A shorter identifier therefore has to be
// written out with its padding, as in "out " or "c   ".
uint32_t id_of(const char (&text)[5]) { return riff_fourcc(text); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A given size replaces the size field while the data stays as it is, so a header can claim more
// bytes than follow it. Identifiers shorter than four characters come out padded with spaces:
// "abc" is read back as "abc ". No pad byte follows odd data, so three data bytes make an 11-byte
// chunk.
Bytes chunk(const char* id, Bytes data, std::optional<uint32_t> size = std::nullopt) {
  RiffChunk c = RiffChunk::plain(id, std::move(data));
  c.size = size;
  return mediahost::serialize(c);
}

// The size field of a list counts the four type bytes as well as the children. A list with one
// child of one data byte has size 4 + 9 = 13 and takes 21 bytes of the stream.
Bytes list(const char* type, std::vector<RiffChunk> children) {
  return mediahost::serialize(RiffChunk::list(type, std::move(children)));
}

// ---- Bank streams over the counting host ----------------------------------------------------------

using midi_test::Call;
using midi_test::Ops;
using midi_test::TestHost;

enum class StreamKind { Memory, Callback };

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of StreamKind.
void PrintTo(StreamKind kind, std::ostream* out) { *out << (kind == StreamKind::Memory ? "memory" : "callback"); }

// The result becomes part of the test's name, so it has to differ between the parameters and be
// made of characters GoogleTest accepts there, which rules out spaces and hyphens.
std::string kind_name(const testing::TestParamInfo<StreamKind>& info) {
  return info.param == StreamKind::Memory ? "Memory" : "Callback";
}

// One bank stream of either kind over a byte image, open and at its start, served by its own
// counting host (whose file seeks stay within 0..size and fail otherwise).
class BankStream {
 public:
  BankStream(StreamKind kind, const Bytes& bytes) : callbacks_(host_.callbacks()) {
    stream_ = kind == StreamKind::Memory ? host_.memory_stream(bytes) : host_.file_stream(bytes);
    EXPECT_EQ(midiOpenStream(&stream_, kBankOps, &callbacks_), 0);
  }
  // Closing comes before the checks so that the close itself is covered by them. Reads and seeks
  // must go through the bank's own operations; one that reached the host under Ops::Midi would
  // fail here at the end of whichever test caused it.
  ~BankStream() {
    midiCloseStream(&stream_, kBankOps, &callbacks_);
    EXPECT_EQ(host_.count(Call::Read, Ops::Midi) + host_.count(Call::Seek, Ops::Midi), 0u);  // bank ops only
    EXPECT_TRUE(host_.violations().empty());
  }
  // The destructor closes the stream, so a copy would close the same stream a second time.
  BankStream(const BankStream&) = delete;
  BankStream& operator=(const BankStream&) = delete;

  MidiStream* stream() { return &stream_; }
  const MidiCallbackTable* callbacks() const { return &callbacks_; }
  TestHost& host() { return host_; }
  uint32_t tell() { return midiTellStream(&stream_, kBankOps, &callbacks_); }
  // Origin 0 makes the position absolute, counted from the start of the stream. The cast means
  // that positions from 0x80000000 up would arrive as negative offsets.
  void seek(uint32_t position) { midiSeekStream(&stream_, kBankOps, &callbacks_, static_cast<int32_t>(position), 0); }
  // Returns 0 when a chunk was taken and 1 on failure. On input, c carries the identifier or list
  // type to look for; on success it holds the header that was found.
  int32_t descend(RiffChunkInfo* c, const RiffChunkInfo* parent, uint32_t mode) {
    return riffDescend(&stream_, &callbacks_, c, parent, mode);
  }
  int32_t parse(MidiBankState* bank) { return _midiParseBankHeader(&stream_, &callbacks_, bank); }

 private:
  // The order of these members matters: callbacks_ is initialised from host_, so host_ has to be
  // declared first. It is also destroyed last, after the destructor body has closed the stream
  // through it.
  TestHost host_;
  MidiCallbackTable callbacks_;
  MidiStream stream_{};
};

class RiffDescend : public testing::TestWithParam<StreamKind> {
 protected:
  std::unique_ptr<BankStream> open(Bytes bytes) { return std::make_unique<BankStream>(GetParam(), std::move(bytes)); }
};

// Each TEST_P of the suite runs once per stream kind, so both ways of reading are held to the same
// results and the same stream positions.
INSTANTIATE_TEST_SUITE_P(Streams, RiffDescend, testing::Values(StreamKind::Memory, StreamKind::Callback), kind_name);

// ---- riffDescend, read header ----------------------------------------------------------------------

TEST_P(RiffDescend, ReadHeaderTakesThePlainChunkAtHandWithoutCheckingAnything) {
  auto s = open(concat({chunk("abc", {1, 2, 3}), chunk("next", {})}));
  // The preset type is a marker: reading a plain header must leave it in place, whereas a search
  // by identifier clears it.
  RiffChunkInfo c = {0, 0, id_of("keep"), 0};
  const RiffChunkInfo ended_parent = {0, 0, 0, 0};  // its end lies before the chunk: not consulted
  ASSERT_EQ(s->descend(&c, &ended_parent, RIFF_READ_HEADER), 0);
  EXPECT_EQ(c.id, id_of("abc "));
  EXPECT_EQ(c.size, 3u);
  EXPECT_EQ(c.formType, id_of("keep"));  // a plain chunk leaves the type alone
  EXPECT_EQ(c.dataOffset, 8u);
  EXPECT_EQ(s->tell(), 8u);
}

TEST_P(RiffDescend, ReadHeaderOfAListTakesItsTypeAndStopsAfterIt) {
  auto s = open(concat({chunk("pad", {9}), list("WAVE", {RiffChunk::plain("0", {1})})}));
  // The first chunk takes 8 + 1 = 9 bytes, so the list header starts at 9. Its type then lies at 9
  // + 8 = 17, and the first child at 21.
  s->seek(9);
  RiffChunkInfo c = {};
  ASSERT_EQ(s->descend(&c, nullptr, RIFF_READ_HEADER), 0);
  EXPECT_EQ(c.id, id_of("LIST"));
  // Four type bytes, then a child of 8 header bytes and 1 data byte.
  EXPECT_EQ(c.size, 4u + 9);
  EXPECT_EQ(c.formType, id_of("WAVE"));
  EXPECT_EQ(c.dataOffset, 17u);  // the type's position
  EXPECT_EQ(s->tell(), 21u);
}

TEST_P(RiffDescend, ReadHeaderFailsWhenAFieldIsCutShort) {
  // The cuts fall in different fields: nothing at all, two of the four size bytes, and two of the
  // four type bytes. The last shows that a list header counts as read once its type has been read
  // too.
  const std::pair<Bytes, const char*> cases[] = {
      {{}, "empty stream"},
      {{'a', 'b', 'c', 'd', 1, 0}, "size cut short"},
      {{'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N'}, "list type cut short"},
  };
  for (const auto& [bytes, what] : cases) {
    auto s = open(bytes);
    RiffChunkInfo c = {};
    EXPECT_EQ(s->descend(&c, nullptr, RIFF_READ_HEADER), 1) << what;
  }
}

// ---- riffDescend, find chunk ------------------------------------------------------------------------

TEST_P(RiffDescend, FindChunkPassesAnOddChunkOverByExactlyItsSize) {
  auto s = open(concat({chunk("odd", {1, 2, 3, 4, 5}), chunk("mdat", {7, 7})}));
  // The preset type "MONO" is there to be cleared, which shows that a search by identifier does
  // not treat it as a condition.
  RiffChunkInfo c = {id_of("mdat"), 0, id_of("MONO"), 0};
  ASSERT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 0);
  EXPECT_EQ(c.id, id_of("mdat"));
  EXPECT_EQ(c.size, 2u);
  EXPECT_EQ(c.formType, 0u);  // cleared for a plain chunk found by identifier
  // The odd chunk ends at 8 + 5 = 13, and the next header is read from there without rounding up
  // to 14.
  EXPECT_EQ(c.dataOffset, 13u + 8);
  EXPECT_EQ(s->tell(), 21u);
}

TEST_P(RiffDescend, FindChunkMisreadsTheHeaderAfterAPadByte) {
  // The bank's chunks carry no pad byte: a writer that pads odd chunks hides what follows.
  RiffChunk odd = RiffChunk::plain("odd", {1, 2, 3, 4, 5});
  // The search resumes at 13, on the pad byte, while the real header starts at 14. It takes the
  // pad byte and "mda" as the identifier, and 't', 2, 0, 0 as the size 0x274 = 628. Skipping that
  // far leaves the 24-byte stream.
  odd.pad = true;
  auto s = open(concat({mediahost::serialize(odd), chunk("mdat", {7, 7})}));
  RiffChunkInfo c = {id_of("mdat"), 0, 0, 0};
  EXPECT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 1);
}

TEST_P(RiffDescend, FindChunkAcceptsAHeaderEndingExactlyAtTheParentsEnd) {
  // Parent data: [odd: 3 bytes][last: 0 bytes] = 11 + 8 bytes, starting at 12.
  Bytes bytes = concat({list("PARN", {RiffChunk::plain("odd", {1, 2, 3}), RiffChunk::plain("last", {})}),
                        chunk("past", {})});
  // The parent's data starts at 8 with its type, and its size is 4 + 19 = 23, so it ends at 31.
  // The header of "last" covers 23 to 31 and just fits. With one byte trimmed the end is 30 and
  // the same header crosses it.
  for (uint32_t trim : {0u, 1u}) {
    auto s = open(bytes);
    RiffChunkInfo parent = {};
    ASSERT_EQ(s->descend(&parent, nullptr, RIFF_READ_HEADER), 0);
    parent.size -= trim;
    RiffChunkInfo c = {id_of("last"), 0, 0, 0};
    EXPECT_EQ(s->descend(&c, &parent, RIFF_FIND_CHUNK), trim == 0 ? 0 : 1) << "parent trimmed by " << trim;
    if (trim == 0) {
      EXPECT_EQ(c.dataOffset, 12u + 11 + 8);
    }
  }
}

TEST_P(RiffDescend, FindChunkStopsAfterTheHeaderThatCrossesTheParentsEnd) {
  // The parent ends at 8 + 4 + 9 = 21, exactly where the "out" header begins. The wanted chunk is
  // therefore the very next one, and it is the parent's end that keeps it from being taken.
  Bytes bytes = concat({list("PARN", {RiffChunk::plain("in", {1})}), chunk("out", {})});
  auto s = open(bytes);
  RiffChunkInfo parent = {};
  ASSERT_EQ(s->descend(&parent, nullptr, RIFF_READ_HEADER), 0);
  RiffChunkInfo c = {id_of("out "), 0, 0, 0};
  EXPECT_EQ(s->descend(&c, &parent, RIFF_FIND_CHUNK), 1);
  // A failed search does not restore the position. A caller that wants to look again has to seek
  // first.
  EXPECT_EQ(s->tell(), 21u + 8);  // the crossing header was read
}

TEST_P(RiffDescend, FindChunkWithoutParentSearchesToTheStreamsEnd) {
  auto s = open(concat({chunk("a", {1}), chunk("b", {1, 2}), chunk("c", {})}));
  RiffChunkInfo c = {id_of("zzzz"), 0, 0, 0};
  EXPECT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 1);
  RiffChunkInfo found = {id_of("c   "), 0, 0, 0};
  // The failed search has run to the end of the stream, so without this seek the second one would
  // have nothing left to read.
  s->seek(0);
  EXPECT_EQ(s->descend(&found, nullptr, RIFF_FIND_CHUNK), 0);
}

TEST_P(RiffDescend, FindChunkStartsAtTheCurrentPositionNotAtTheParentsData) {
  auto s = open(concat({chunk("want", {1}), chunk("skip", {}), chunk("want", {2, 2})}));
  // The first "want" takes 9 bytes, so the search starts at the empty "skip" chunk behind it. The
  // match is then the second "want", told apart by its size of 2.
  s->seek(9);
  RiffChunkInfo c = {id_of("want"), 0, 0, 0};
  ASSERT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 0);
  EXPECT_EQ(c.dataOffset, 9u + 8 + 8);
  EXPECT_EQ(c.size, 2u);
}

TEST_P(RiffDescend, FindChunkFailsWhenAChunkClaimsMoreThanTheStreamHolds) {
  // A memory stream clamps the skip at its end; the file host refuses it and stays. Either way the
  // search ends there.
  auto s = open(concat({chunk("big", {1, 2}, 1000), chunk("want", {})}));
  // The stream holds 10 + 8 = 18 bytes, but skipping "big" by its claimed size would lead to 8 +
  // 1000 = 1008.
  RiffChunkInfo c = {id_of("want"), 0, 0, 0};
  EXPECT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 1);
}

// Found by fuzzing: through callbacks, a refused skip left the search inside the over-long chunk,
// where a header in its data was taken (the memory stream rejected the same bank).
TEST_P(RiffDescend, SearchesDoNotReadOnInsideAChunkThatClaimsMoreThanTheStreamHolds) {
  // The inner "want" header lies at 8, which is just where the stream stands after the outer
  // header was read. A search that carried on after the refused seek would take it as the next
  // chunk.
  auto s = open(chunk("big", chunk("want", {}), 1000));
  RiffChunkInfo c = {id_of("want"), 0, 0, 0};
  EXPECT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 1);
  // A list search has read the chunk's first four bytes as a type: the header after them.
  auto t = open(chunk("big", concat({Bytes{1, 2, 3, 4}, list("INDX", {})}), 1000));
  // Here the inner list header lies at 12: 8 bytes of outer header plus the 4 bytes read as a
  // type.
  RiffChunkInfo l = {0, 0, id_of("INDX"), 0};
  EXPECT_EQ(t->descend(&l, nullptr, RIFF_FIND_LIST), 1);
}

// A skip by a size of 0x80000000 or more would move backwards; the search gives up instead of
// looping or walking back over the stream.
TEST_P(RiffDescend, FindChunkRefusesToSkipByANegativeSize) {
  // Taken as signed numbers these are -2147483648, -8 and -1. The -8 is the trap for a loop: from
  // 16, after the bad header, it leads back to 8, where the same header would be read again.
  for (uint32_t size : {0x80000000u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
    auto s = open(concat({chunk("want", {}), chunk("bad", {}, size), chunk("want", {})}));
    // Starting behind the first "want" puts a match where a backward skip could reach it. The one
    // after the bad chunk would be found if the size were ignored.
    s->seek(8);
    RiffChunkInfo c = {id_of("want"), 0, 0, 0};
    EXPECT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 1) << std::hex << size;
  }
  // The size is only refused as a skip: the wanted chunk itself may carry it.
  auto s = open(chunk("want", {}, 0x80000000u));
  RiffChunkInfo c = {id_of("want"), 0, 0, 0};
  ASSERT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 0);
  EXPECT_EQ(c.size, 0x80000000u);
}

// ---- riffDescend, find form or list ----------------------------------------------------------------

TEST_P(RiffDescend, FindRiffPassesOtherChunksAndFormsOfAnotherType) {
  Bytes other = mediahost::serialize(RiffChunk::riff("WAVE", {RiffChunk::plain("data", {1, 2, 3})}));
  Bytes mono = mediahost::serialize(RiffChunk::riff("MONO", {RiffChunk::plain("mdat", {})}));
  auto s = open(concat({chunk("junk", {1}), other, mono}));
  RiffChunkInfo form = {0, 0, id_of("MONO"), 0};
  ASSERT_EQ(s->descend(&form, nullptr, RIFF_FIND_RIFF), 0);
  // The leading "junk" chunk takes 9 bytes and the WAVE form 12 + 8 + 3 = 23, so the wanted form
  // starts at 32.
  const uint32_t at = 9 + static_cast<uint32_t>(other.size());
  EXPECT_EQ(form.id, id_of("RIFF"));
  // The size counts the form type and the empty "mdat" header: 4 + 8.
  EXPECT_EQ(form.size, 12u);
  EXPECT_EQ(form.formType, id_of("MONO"));
  EXPECT_EQ(form.dataOffset, at + 8);
  EXPECT_EQ(s->tell(), at + 12);
}

TEST_P(RiffDescend, FindListPassesPlainChunksOfEverySizeIncludingThoseShorterThanAType) {
  // A list search reads four bytes after the header as a type, even in a plain chunk. With size 0
  // those bytes are already the next chunk's "LIST", so the search has to step back by 4 to meet
  // that header; with size 5 it has 1 byte left to skip.
  for (uint32_t size : {0u, 1u, 3u, 4u, 5u}) {
    Bytes plain = chunk("pl", Bytes(size, 0xAB));
    Bytes bytes = concat({plain, list("INST", {}), list("INDX", {RiffChunk::plain("x", {})})});
    auto s = open(bytes);
    RiffChunkInfo c = {0, 0, id_of("INDX"), 0};
    ASSERT_EQ(s->descend(&c, nullptr, RIFF_FIND_LIST), 0) << size;
    // The INST list between them takes 12 bytes. For size 0 the plain chunk ends at 8, so the INDX
    // header is at 20 and its data at 28.
    EXPECT_EQ(c.dataOffset, plain.size() + 12 + 8) << size;
    EXPECT_EQ(c.size, 4u + 8) << size;
  }
}

TEST_P(RiffDescend, FindListTakesNoFormAndFindRiffTakesNoList) {
  // Both chunks have the same type and differ just in their identifier, RIFF or LIST. The wrong
  // one comes first, so a search that compared types alone would stop at it and report offset 8
  // instead of 20.
  Bytes form = mediahost::serialize(RiffChunk::riff("INDX", {}));
  Bytes bytes = concat({form, list("INDX", {})});
  auto s = open(bytes);
  RiffChunkInfo c = {0, 0, id_of("INDX"), 0};
  ASSERT_EQ(s->descend(&c, nullptr, RIFF_FIND_LIST), 0);
  EXPECT_EQ(c.dataOffset, 12u + 8);
  auto t = open(concat({list("MONO", {}), mediahost::serialize(RiffChunk::riff("MONO", {}))}));
  RiffChunkInfo r = {0, 0, id_of("MONO"), 0};
  ASSERT_EQ(t->descend(&r, nullptr, RIFF_FIND_RIFF), 0);
  EXPECT_EQ(r.dataOffset, 12u + 8);
}

TEST_P(RiffDescend, FindListHonoursTheParentsEnd) {
  // The parent ends at 12 + 9 = 21 and the INDX list starts there, as its neighbour and not as its
  // child.
  Bytes bytes = concat({list("PARN", {RiffChunk::plain("a", {1})}), list("INDX", {})});
  auto s = open(bytes);
  RiffChunkInfo parent = {};
  ASSERT_EQ(s->descend(&parent, nullptr, RIFF_READ_HEADER), 0);
  RiffChunkInfo c = {0, 0, id_of("INDX"), 0};
  EXPECT_EQ(s->descend(&c, &parent, RIFF_FIND_LIST), 1);
}

TEST_P(RiffDescend, FindListRefusesToSkipByANegativeSize) {
  // 0xFFFFFFF8 - 4 would step back 12 bytes onto the same header, for ever.
  for (uint32_t size : {0x80000000u, 0x80000004u, 0xFFFFFFF8u}) {
    // The skip is the size less the four type bytes already read. 0x80000004 gives 0x80000000,
    // which is still negative, while 0x80000000 gives 0x7FFFFFFC, which is positive but far beyond
    // the end of the stream.
    auto s = open(concat({chunk("bad", {}, size), list("INDX", {})}));
    RiffChunkInfo c = {0, 0, id_of("INDX"), 0};
    EXPECT_EQ(s->descend(&c, nullptr, RIFF_FIND_LIST), 1) << std::hex << size;
  }
}

TEST_P(RiffDescend, UnknownModeFailsWithoutTouchingTheStream) {
  auto s = open(chunk("abcd", {1}));
  s->seek(2);
  // The counts are taken after the seek above, so opening and positioning the stream do not blur
  // the comparison below.
  const uint32_t reads = s->host().count(Call::Read);
  const uint32_t seeks = s->host().count(Call::Seek);
  // The mode has to match one of the known values as a whole. The identifier asked for does stand
  // in the stream, though the position 2 is inside its header.
  for (uint32_t mode : {1u, 0x11u, 0x30u, 0x80u, 0xFFFFFFFFu}) {
    RiffChunkInfo c = {id_of("abcd"), 0, 0, 0};
    EXPECT_EQ(s->descend(&c, nullptr, mode), 1) << mode;
  }
  EXPECT_EQ(s->host().count(Call::Read), reads);
  EXPECT_EQ(s->host().count(Call::Seek), seeks);
  EXPECT_EQ(s->tell(), 2u);
}

// ---- riffAscend ---------------------------------------------------------------------------------------

TEST_P(RiffDescend, AscendReturnsToTheHeaderSoTheNextSearchPassesTheChunk) {
  auto s = open(concat({chunk("twin", {1, 2, 3}), chunk("twin", {4})}));
  RiffChunkInfo first = {id_of("twin"), 0, 0, 0};
  ASSERT_EQ(s->descend(&first, nullptr, RIFF_FIND_CHUNK), 0);
  // Ascending seeks to the chunk's data offset less the 8 header bytes, here 8 - 8 = 0. It goes to
  // the chunk's start and not past its end.
  EXPECT_EQ(riffAscend(s->stream(), s->callbacks(), &first, 0), 0);
  EXPECT_EQ(s->tell(), 0u);
  RiffChunkInfo second = {id_of("twin"), 0, 0, 0};
  ASSERT_EQ(s->descend(&second, nullptr, RIFF_FIND_CHUNK), 0);
  EXPECT_EQ(second.dataOffset, first.dataOffset);  // the search starts at the header: finds it again
  RiffChunkInfo other = {id_of("zzzz"), 0, 0, 0};
  s->seek(0);
  // Reading the header again puts the stream at 8, inside the chunk, so that the ascend has
  // something to undo. From 0 the search for "zzzz" can then step over both chunks, 11 and 9 bytes
  // long, and fail at the end.
  ASSERT_EQ(s->descend(&first, nullptr, RIFF_READ_HEADER), 0);
  riffAscend(s->stream(), s->callbacks(), &first, 0);
  EXPECT_EQ(s->descend(&other, nullptr, RIFF_FIND_CHUNK), 1);
}

TEST_P(RiffDescend, AscendWithFlagsFailsWithoutMoving) {
  auto s = open(chunk("abcd", {1, 2}));
  RiffChunkInfo c = {id_of("abcd"), 0, 0, 0};
  ASSERT_EQ(s->descend(&c, nullptr, RIFF_FIND_CHUNK), 0);
  const uint32_t seeks = s->host().count(Call::Seek);
  // Flags have to be zero. With any of these set the call returns 1 before it seeks, so the stream
  // stays at the chunk's data.
  for (uint32_t flags : {1u, 0x10u, 0x80000000u}) EXPECT_EQ(riffAscend(s->stream(), s->callbacks(), &c, flags), 1);
  EXPECT_EQ(s->host().count(Call::Seek), seeks);
  EXPECT_EQ(s->tell(), 8u);
}

// ---- riffStringToFOURCC and WORD2fourCC -----------------------------------------------------------------

TEST(RiffStringToFOURCC, PacksTheFirstCharacterIntoTheLowByteAndLeavesTheBufferAlone) {
  // The text is an array and not a literal because the function takes a writable buffer. In memory
  // order the bytes are 66 6D 74 20, and the first of them ends up lowest in the result.
  char text[] = "fmt ";
  EXPECT_EQ(riffStringToFOURCC(text, 0), 0x20746D66u);
  EXPECT_STREQ(text, "fmt ");
  EXPECT_EQ(riffStringToFOURCC(text, 0x20), 0x20746D66u);  // other flags: unchanged as well
  EXPECT_STREQ(text, "fmt ");
}

TEST(RiffStringToFOURCC, ToUpperRewritesLowerCaseLettersInTheCallersBuffer) {
  char text[] = "fmt ";
  EXPECT_EQ(riffStringToFOURCC(text, RIFF_TO_UPPER), 0x20544D46u);
  EXPECT_STREQ(text, "FMT ");
  // 'a' becomes 0x41, while 'Z' is already upper case. '{' directly follows 'z' in ASCII and tests
  // the upper bound of the range, and 0xE9 lies outside ASCII and passes unchanged. The array has
  // no terminator, so the function must not depend on one.
  char mixed[] = {'a', 'Z', '{', static_cast<char>(0xE9), 'x'};
  EXPECT_EQ(riffStringToFOURCC(mixed, RIFF_TO_UPPER), 0xE97B5A41u);
  EXPECT_EQ(mixed[4], 'x');  // exactly four characters are used
}

TEST(RiffStringToFOURCC, PacksANulLikeAnyOtherByte) {
  // The bytes 61 00 62 63 give 0x63620061. A conversion that stopped at the NUL as the end of a
  // string would lose the last two.
  char text[] = {'a', '\0', 'b', 'c'};
  EXPECT_EQ(riffStringToFOURCC(text, 0), 0x63620061u);
}

TEST(WORD2fourCC, NamesItemsByTheirDecimalDigitsLeftAlignedAndSpacePadded) {
  // Numbers above 9999 keep their last four digits: 10000 becomes "0000" and 12345 becomes "2345".
  // Two numbers that differ by a multiple of 10000 therefore share a name once both have at least
  // four digits.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0   "},    {5, "5   "},    {9, "9   "},    {10, "10  "},   {35, "35  "},
      {42, "42  "},   {100, "100 "},  {123, "123 "},  {127, "127 "},  {237, "237 "},
      {1234, "1234"}, {9999, "9999"}, {10000, "0000"}, {12345, "2345"}, {4294967295u, "7295"},
  };
  for (auto [number, text] : cases) {
    char bytes[4];
    // Copies four characters without the terminator into a writable buffer, as the conversion
    // takes a non-const pointer.
    std::memcpy(bytes, text, 4);
    EXPECT_EQ(WORD2fourCC(number), riffStringToFOURCC(bytes, 0)) << number;
    // The bank writer makes its item identifiers separately. Comparing the two keeps the banks
    // built by these tests in step with the names the decoder looks up.
    EXPECT_EQ(WORD2fourCC(number), mediahost::fourcc(mediahost::item_id(number))) << number;
  }
}

// ---- _midiParseBankHeader ----------------------------------------------------------------------------

BankDescription small_bank() {
  BankDescription bank;
  bank.bankId = 0x1234;
  bank.samples.push_back({.number = 0, .name = "zero", .data = {1, 2, 3}});
  bank.samples.push_back({.number = 7, .name = "seven", .data = {4, 5}});
  mediahost::BankInstrument piano{.program = 0, .name = "piano"};
  piano.layers[0].push_back({.lowKey = 0, .sample = 0});
  bank.instruments.push_back(piano);
  mediahost::BankInstrument organ{.program = 19, .name = "organ"};
  organ.layers[0].push_back({.lowKey = 0, .sample = 7});
  bank.instruments.push_back(organ);
  bank.percussion.push_back({.key = 36, .name = "kick", .sample = 7});
  bank.percussion.push_back({.key = 81, .name = "triangle", .sample = 0});
  return bank;
}

uint32_t list_at(const BankImage& image, BankListKind kind) { return image.layout.list(kind).value(); }

// Runs the header parser on bank images and keeps both the filled state and the stream. The stream
// lives until the next parse or the end of the test, when its destructor makes the host checks.
class ParseBankHeader : public testing::TestWithParam<StreamKind> {
 protected:
  // Parses a bank into a zero-filled state and returns the result.
  int32_t parse(const Bytes& bytes) {
    stream_.reset();  // hosts must end in the reverse order of their making
    stream_ = std::make_unique<BankStream>(GetParam(), bytes);
    return stream_->parse(&state_);
  }
  int32_t parse(const BankDescription& bank) { return parse(BankWriter(bank).build().bytes); }

  // Zeroed when a test starts, but parse() does not clear it again. Tests that parse several banks
  // reset it themselves where leftovers would matter, and one fills the tables with a pattern
  // beforehand.
  MidiBankState state_{};
  std::unique_ptr<BankStream> stream_;
};

INSTANTIATE_TEST_SUITE_P(Streams, ParseBankHeader, testing::Values(StreamKind::Memory, StreamKind::Callback),
                         kind_name);

TEST_P(ParseBankHeader, ReadsFormHeaderIndexTablesAndListHeaders) {
  BankImage image = BankWriter(small_bank()).build();
  ASSERT_EQ(parse(image.bytes), 0);
  const auto& l = image.layout;

  EXPECT_EQ(state_.form.id, id_of("RIFF"));
  EXPECT_EQ(state_.form.formType, id_of("MONO"));
  // A RIFF size leaves out the 8 bytes of identifier and size, and in this bank nothing stands
  // before or after the form.
  EXPECT_EQ(state_.form.size, image.bytes.size() - 8);
  EXPECT_EQ(state_.form.dataOffset, 8u);

  EXPECT_EQ(0, std::memcmp(state_.header, image.bytes.data() + *l.header + 8, kBankHeaderBytes));
  EXPECT_EQ(bank_header_u16(&state_, kHeaderBankId), 0x1234u);
  // The count is the highest sample number plus one, 7 + 1, and not the two samples that exist.
  EXPECT_EQ(bank_header_u16(&state_, kHeaderSampleCount), 8u);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(bank_list_offset(&state_, k), l.lists[k].value()) << k;

  // Index entries count from the start of the list's own chunk header, not from the start of the
  // file. The first item of a list comes after 8 header bytes and 4 type bytes, at 12, which
  // leaves 0 free to mean that there is no such item.
  auto entry = [&](BankListKind kind, uint32_t number) {
    return l.item(kind, number) - list_at(image, kind);
  };
  EXPECT_EQ(state_.instrumentOffsets[0], entry(BankListKind::Instruments, 0));
  EXPECT_EQ(state_.instrumentOffsets[19], entry(BankListKind::Instruments, 19));
  EXPECT_EQ(state_.instrumentOffsets[1], 0u);
  EXPECT_EQ(state_.percussionOffsets[36 - kFirstPercussionKey], entry(BankListKind::Percussion, 36));
  // Key 81 less the first percussion key gives 46, the last slot of the table.
  EXPECT_EQ(state_.percussionOffsets[46], entry(BankListKind::Percussion, 81));
  EXPECT_EQ(state_.waveOffsets[7], entry(BankListKind::Waves, 7));
  EXPECT_EQ(state_.formatOffsets[0], entry(BankListKind::Formats, 0));
  EXPECT_EQ(state_.formatOffsets[237], 0u);

  const RiffChunkInfo* lists[] = {&state_.instrumentList, &state_.percussionList, &state_.waveList,
                                  &state_.formatList};
  const char* types[] = {"INST", "PERC", "WAVE", "fmt "};
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t at = l.lists[k].value();
    EXPECT_EQ(lists[k]->id, id_of("LIST")) << k;
    // The cast is sound because flag 0 leaves the buffer alone. With RIFF_TO_UPPER this would
    // write into a string literal.
    EXPECT_EQ(lists[k]->formType, riffStringToFOURCC(const_cast<char*>(types[k]), 0)) << k;
    EXPECT_EQ(lists[k]->dataOffset, at + 8) << k;
    // The four lists lie back to back, so one ends where the next begins and the last ends at the
    // layout's end.
    const uint32_t end = k < 3 ? l.lists[k + 1].value() : l.end;
    EXPECT_EQ(lists[k]->dataOffset + lists[k]->size, end) << k;
  }
}

TEST_P(ParseBankHeader, FindsTheMonoFormBehindOtherChunksAndForms) {
  BankDescription bank = small_bank();
  // A plain chunk and a form of another type come first, and the form contains a "fmt " chunk of
  // its own. The parser must step over that form as a whole. List offsets in the header count from
  // the start of the stream, so they include these leading chunks.
  bank.before_form = {RiffChunk::plain("junk", {1, 2, 3}), RiffChunk::riff("WAVE", {RiffChunk::plain("fmt ", {})})};
  BankImage image = BankWriter(bank).build();
  ASSERT_EQ(parse(image.bytes), 0);
  EXPECT_EQ(state_.form.dataOffset, image.layout.form + 8);
  EXPECT_EQ(state_.formatList.dataOffset, list_at(image, BankListKind::Formats) + 8);
}

TEST_P(ParseBankHeader, PassesAnOddSizedChunkBeforeTheHeaderByExactlyItsSize) {
  BankDescription bank = small_bank();
  // Seven data bytes make 15 in all, so the header chunk starts at an odd offset. Rounding up to
  // an even one would miss it.
  bank.form.insert(bank.form.begin(), RiffChunk::plain("odd", {1, 2, 3, 4, 5, 6, 7}));
  BankImage image = BankWriter(bank).build();
  ASSERT_EQ(parse(image.bytes), 0);
  EXPECT_EQ(bank_header_u16(&state_, kHeaderBankId), 0x1234u);
  EXPECT_EQ(state_.instrumentOffsets[19], image.layout.item(BankListKind::Instruments, 19) -
                                              list_at(image, BankListKind::Instruments));
}

TEST_P(ParseBankHeader, UsesTheFirstHeaderFound) {
  BankDescription bank = small_bank();
  // A second "mdat" of the right size directly after the real one, filled with 0xEE so that taking
  // it would show in the bank id and in the comparison below.
  bank.form.insert(bank.form.begin() + 1, RiffChunk::plain("mdat", Bytes(256, 0xEE)));
  BankImage image = BankWriter(bank).build();
  ASSERT_EQ(parse(image.bytes), 0);
  EXPECT_EQ(bank_header_u16(&state_, kHeaderBankId), 0x1234u);
  EXPECT_EQ(0, std::memcmp(state_.header, image.bytes.data() + *image.layout.header + 8, kBankHeaderBytes));
}

TEST_P(ParseBankHeader, ReadsTheHeaderFromTheChunksDataWithoutCheckingItsSize) {
  // An empty "mdat" chunk: the 256 header bytes are the next chunk's header and data, whose data
  // starts with the four list offsets (header bytes 8 to 23).
  BankDescription bank = small_bank();
  bank.header_length = 0;
  bank.form.insert(bank.form.begin() + 1, RiffChunk::plain("tail", Bytes(256, 0)));
  // The first build serves to learn where the lists end up. The offsets are then written into the
  // filler without changing its length, so the layout still holds for the second build.
  const BankLayout layout = BankWriter(bank).build().layout;
  Bytes offsets;
  for (uint32_t k = 0; k < 4; ++k)
    for (uint32_t i = 0; i < 4; ++i) offsets.push_back(static_cast<uint8_t>(*layout.lists[k] >> (8 * i)));
  // Filler data starts at header byte 8, since the filler's own chunk header supplies bytes 0 to
  // 7. Each offset is stored low byte first.
  std::copy(offsets.begin(), offsets.end(), std::get<RiffChunk>(bank.form[1]).data.begin());
  BankImage image = BankWriter(bank).build();

  ASSERT_EQ(parse(image.bytes), 0);
  EXPECT_EQ(0, std::memcmp(state_.header, image.bytes.data() + *image.layout.header + 8, kBankHeaderBytes));
  // The bank id is the first two header bytes, which here are the start of the identifier "tail":
  // 0x6174.
  EXPECT_EQ(bank_header_u16(&state_, kHeaderBankId), uint32_t{'t'} | uint32_t{'a'} << 8);
  EXPECT_EQ(state_.instrumentList.dataOffset, *layout.lists[0] + 8);
  EXPECT_EQ(state_.formatList.dataOffset, *layout.lists[3] + 8);
  EXPECT_NE(state_.instrumentOffsets[19], 0u);  // the index list was found after both chunks
}

TEST_P(ParseBankHeader, AcceptsIndexChunksInOrderWithUnrelatedChunksBetween) {
  BankDescription bank = small_bank();
  // The chunks in between are near misses: "fmt!" differs from "fmt " in one character, and the
  // WAVE list carries the name as its type while its identifier is LIST. Neither may be taken for
  // an index chunk.
  bank.index_order = {RiffChunk::plain("lead", {1}), BankListKind::Instruments, RiffChunk::plain("fmt!", {1, 2, 3}),
                      BankListKind::Percussion, RiffChunk::list("WAVE", {}), BankListKind::Waves,
                      RiffChunk::plain("x", {}), BankListKind::Formats, RiffChunk::plain("tail", {9})};
  ASSERT_EQ(parse(bank), 0);
  EXPECT_NE(state_.waveOffsets[7], 0u);
  EXPECT_NE(state_.formatOffsets[7], 0u);
}

TEST_P(ParseBankHeader, ShortIndexChunkFillsOnlyTheEntriesItCovers) {
  BankDescription bank = small_bank();
  // Eight bytes cover entries 0 and 1, so program 19 has no entry although the bank contains the
  // instrument.
  bank.index_of(BankListKind::Instruments).bytes = 8;
  // An arbitrary value for a program that does not exist. It arrives in the table as it stands, so
  // reading the index does not check offsets against the list.
  bank.index_of(BankListKind::Instruments).entries[1] = mediahost::IndexEntry::raw(0x01020304);
  bank.index_of(BankListKind::Waves).bytes = 3;  // an odd size: the next chunk follows directly
  ASSERT_EQ(parse(bank), 0);
  EXPECT_NE(state_.instrumentOffsets[0], 0u);
  EXPECT_EQ(state_.instrumentOffsets[1], 0x01020304u);
  EXPECT_EQ(state_.instrumentOffsets[19], 0u);
  // The entry is stored as 0C 00 00 00. Three bytes are read, and the fourth comes from the state,
  // which is zero here.
  EXPECT_EQ(state_.waveOffsets[0], 12u);  // three bytes of the first entry, whose value is below 256
  EXPECT_NE(state_.formatOffsets[7], 0u);
}

// Each table is read whole and exactly: a table-sized chunk is accepted, one byte more is damage
// and leaves the table untouched.
TEST_P(ParseBankHeader, IndexChunkLargerThanItsTableFailsAndReadsNothing) {
  // Four bytes per entry: 128 programs, 47 percussion keys, and 238 entries each for the waves and
  // the formats.
  const uint32_t table_bytes[] = {512, 188, 952, 952};
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t extra : {0u, 1u, 4u}) {
      BankDescription bank = small_bank();
      bank.index[k].bytes = table_bytes[k] + extra;
      state_ = {};
      // A pattern that is neither zero nor a plausible offset, so that even a partial read before
      // the size check would leave a trace in the table.
      std::memset(state_.instrumentOffsets, 0x5A, sizeof state_.instrumentOffsets);
      std::memset(state_.percussionOffsets, 0x5A, sizeof state_.percussionOffsets);
      std::memset(state_.waveOffsets, 0x5A, sizeof state_.waveOffsets);
      std::memset(state_.formatOffsets, 0x5A, sizeof state_.formatOffsets);
      const int32_t result = parse(bank);
      if (extra == 0) {
        EXPECT_EQ(result, 0) << k;
        continue;
      }
      EXPECT_EQ(result, MIDI_ERR_FAILED) << k << " +" << extra;
      const uint32_t* tables[] = {state_.instrumentOffsets, state_.percussionOffsets, state_.waveOffsets,
                                  state_.formatOffsets};
      for (uint32_t e = 0; e < table_bytes[k] / 4; ++e) ASSERT_EQ(tables[k][e], 0x5A5A5A5Au) << k << " entry " << e;
    }
  }
}

TEST_P(ParseBankHeader, FailsWhenAnIndexChunkIsMissing) {
  for (uint32_t k = 0; k < 4; ++k) {
    BankDescription bank = small_bank();
    // The other three index chunks stay in their order, so each round shows that this one chunk is
    // required.
    bank.index_order.erase(bank.index_order.begin() + k);
    EXPECT_EQ(parse(bank), MIDI_ERR_FAILED) << k;
  }
}

TEST_P(ParseBankHeader, FailsWhenIndexChunksAreOutOfOrder) {
  BankDescription bank = small_bank();
  // The search for PERC steps over WAVE, and the search for WAVE then starts behind PERC. It goes
  // forward and does not return to the start of the list, so it runs out at the list's end.
  bank.index_order = {BankListKind::Instruments, BankListKind::Waves, BankListKind::Percussion,
                      BankListKind::Formats};
  EXPECT_EQ(parse(bank), MIDI_ERR_FAILED);
}

TEST_P(ParseBankHeader, FailsWhenAnIndexChunkLiesOutsideTheIndexList) {
  BankDescription bank = small_bank();
  bank.index_order = {BankListKind::Instruments, BankListKind::Percussion, BankListKind::Waves,
                      RiffChunk::plain("fill", {})};
  // The chunk has the right identifier and the full size of its table, and directly follows the
  // index list. The end of the list is what makes the search stop short of it.
  bank.form.insert(bank.form.begin() + 2, RiffChunk::plain("fmt ", Bytes(952, 0)));  // right after the list
  EXPECT_EQ(parse(bank), MIDI_ERR_FAILED);
}

TEST_P(ParseBankHeader, FailsWithoutTheFormTheHeaderOrTheIndexList) {
  struct Case {
    const char* what;
    // The cases use lambdas without captures, which convert to plain function pointers. Each one
    // changes a fresh copy of the small bank.
    void (*damage)(BankDescription&);
  };
  const Case cases[] = {
      {"form of another type", [](BankDescription& b) { b.form_type = "MONA"; }},
      {"no header", [](BankDescription& b) { b.form.erase(b.form.begin()); }},
      {"header outside the form",
       [](BankDescription& b) {
         b.form.erase(b.form.begin());
         b.after_form = {RiffChunk::plain("mdat", Bytes(256, 0))};
       }},
      {"no index list", [](BankDescription& b) { b.form.erase(b.form.begin() + 1); }},
      {"index list before the header",
       [](BankDescription& b) {
         // Everything is present here, but the search for the index goes on from the header and
         // does not look back.
         b.form = {BankPart::Index, BankPart::Header, BankPart::Instruments, BankPart::Percussion, BankPart::Waves,
                   BankPart::Formats};
       }},
      {"index list outside the form",
       [](BankDescription& b) {
         b.form = {BankPart::Header, BankPart::Instruments, BankPart::Percussion, BankPart::Waves,
                   BankPart::Formats};
         b.after_form = {RiffChunk::list("INDX", {})};
       }},
  };
  for (const Case& c : cases) {
    BankDescription bank = small_bank();
    c.damage(bank);
    state_ = {};
    EXPECT_EQ(parse(bank), MIDI_ERR_FAILED) << c.what;
  }
}

TEST_P(ParseBankHeader, FailsWhenAListHeaderCannotBeRead) {
  for (uint32_t k = 0; k < 4; ++k) {
    BankDescription bank = small_bank();
    // Seven bytes remain at that offset: four for the identifier and three of the four for the
    // size.
    bank.lists[k].offset = BankWriter(small_bank()).build().layout.end - 7;  // a size field cut short
    EXPECT_EQ(parse(bank), MIDI_ERR_FAILED) << k;
    // Offsets the stream cannot seek to: past the end (a memory stream clamps the seek, the file
    // host refuses it and stays put), or negative as a seek offset.
    for (uint32_t offset : {0x7FFFFFF0u, 0x80000000u, 0xFFFFFFFFu}) {
      bank.lists[k].offset = offset;
      EXPECT_EQ(parse(bank), MIDI_ERR_FAILED) << k << " at " << std::hex << offset;
    }
  }
  BankDescription missing = small_bank();
  missing.form.pop_back();  // no format list: its offset is the end of the file
  EXPECT_EQ(parse(missing), MIDI_ERR_FAILED);
}

TEST_P(ParseBankHeader, TakesWhateverChunkStandsAtAListOffset) {
  BankDescription bank = small_bank();
  BankImage plain = BankWriter(bank).build();
  bank.lists[1].offset = *plain.layout.header;  // the percussion list "is" the header chunk
  bank.lists[2].offset = 0;                     // the wave list "is" the whole form
  // The parser takes the header at each list offset as it is, without comparing identifier or
  // type. Code that uses these lists later cannot assume that they are of the kind their field
  // names say.
  ASSERT_EQ(parse(bank), 0);
  EXPECT_EQ(state_.percussionList.id, id_of("mdat"));
  EXPECT_EQ(state_.percussionList.formType, id_of("PERC"));  // preset, kept for a plain chunk
  EXPECT_EQ(state_.percussionList.dataOffset, *plain.layout.header + 8);
  EXPECT_EQ(state_.percussionList.size, 256u);
  EXPECT_EQ(state_.waveList.id, id_of("RIFF"));
  // A RIFF chunk has a type of its own, so this one replaces the preset, unlike the plain chunk
  // above.
  EXPECT_EQ(state_.waveList.formType, id_of("MONO"));
}

// Cutting the bank anywhere before the end of the last list header makes the reading fail; the
// items themselves are not read at creation.
TEST_P(ParseBankHeader, FailsForEveryTruncationBeforeTheLastListHeaderEnds) {
  BankImage image = BankWriter(small_bank()).build();
  // The format list comes last, and its header takes 12 bytes: identifier, size and type. Nothing
  // behind them is needed for the parse to succeed.
  const uint32_t needed = list_at(image, BankListKind::Formats) + 12;
  for (uint32_t length = 0; length <= image.layout.end; ++length) {
    // The size fields still claim the uncut length, so a success from the needed length on also
    // shows that the form's size is not compared with what the stream holds.
    Bytes cut(image.bytes.begin(), image.bytes.begin() + length);
    state_ = {};
    const int32_t expected = length >= needed ? 0 : MIDI_ERR_FAILED;
    ASSERT_EQ(parse(cut), expected) << "length " << length;
  }
}


// ---- _midiFreeAllInstruments -------------------------------------------------------------------------

TEST(FreeAllInstruments, ReturnsEveryLoadedBlockWithItsRecordAndEmptiesEverySlot) {
  TestHost host;
  const MidiCallbackTable callbacks = host.callbacks();
  MidiBankState bank{};
  MidiPatchTables tables{};
  // Stands in for loading an item: the pointer goes into the decoder's tables, while the
  // allocation record stays in the bank state. The test does not look inside the blocks, so 16
  // bytes do for any slot type. The slots used below include the ends of the tables, where a wrong
  // loop bound would show.
  auto load = [&](auto*& slot, MidiAllocRecord* record) {
    void* block = nullptr;
    callbacks.alloc(&block, 16, record);
    slot = static_cast<std::remove_reference_t<decltype(slot)>>(block);
  };
  load(tables.instruments[0], &bank.instrumentRecords[0]);
  load(tables.instruments[127], &bank.instrumentRecords[127]);
  load(tables.percussion[46], &bank.percussionRecords[46]);
  load(tables.samples[0], &bank.sampleRecords[0]);
  load(tables.samples[237], &bank.sampleRecords[237]);
  // Drops the five allocations from the log, so that what is counted and ordered below are the
  // frees.
  host.reset_log();

  EXPECT_EQ(_midiFreeAllInstruments(&callbacks, &tables, &bank), 0);

  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_TRUE(host.violations().empty());  // each block went back with the record it came with
  // Instruments, then percussion, then samples, each in slot order.
  const MidiAllocRecord* order[] = {&bank.instrumentRecords[0], &bank.instrumentRecords[127],
                                    &bank.percussionRecords[46], &bank.sampleRecords[0], &bank.sampleRecords[237]};
  ASSERT_EQ(host.log().size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(host.log()[i].record, order[i]) << i;
  const MidiPatchTables empty{};
  // Compares the tables as a whole, so a slot that was not cleared shows up wherever it is.
  EXPECT_EQ(0, std::memcmp(&tables, &empty, sizeof tables));
}

// ---- Instance creation on good and damaged banks --------------------------------------------------

class CreateInstance : public testing::TestWithParam<StreamKind> {
 protected:
  MidiStream make_bank(const Bytes& bytes) {
    return GetParam() == StreamKind::Memory ? host.memory_stream(bytes) : host.file_stream(bytes);
  }

  // The host has to be declared before params, which is initialised from it.
  TestHost host;
  MidiDecoderParams params = host.params();
  MidiOutputInfo out{};
  MidiDecoder* decoder = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Streams, CreateInstance, testing::Values(StreamKind::Memory, StreamKind::Callback),
                         kind_name);

TEST_P(CreateInstance, ReadsTheBankIndexIntoTheInstanceAndKeepsTheStreamOpenUntilRelease) {
  BankImage image = BankWriter(small_bank()).build();
  MidiStream bank = make_bank(image.bytes);
  ASSERT_EQ(DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder), MIDI_OK);
  ASSERT_NE(decoder, nullptr);

  MidiBankState expected{};
  {
    // A memory stream serves as the reference for both kinds, as the parsed state does not depend
    // on how the bytes are read. The block ends this second host before the fixture's host is used
    // again for the release.
    BankStream direct(StreamKind::Memory, image.bytes);  // its own host, gone before the release
    ASSERT_EQ(direct.parse(&expected), 0);
  }
  // The comparison covers the complete bank state, so it also shows that creating an instance
  // leaves nothing in it beyond what the header parse puts there.
  EXPECT_EQ(0, std::memcmp(&decoder->bank, &expected, sizeof expected));
  // A memory stream opens nothing in the host, so there is a handle to count for the callback kind
  // alone.
  if (GetParam() == StreamKind::Callback) {
    EXPECT_EQ(host.open_handles(), 1u);
  }

  EXPECT_EQ(DecoderFree_MIDI(&bank, &params, &decoder), MIDI_OK);
  EXPECT_EQ(decoder, nullptr);
  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_EQ(host.open_handles(), 0u);
  EXPECT_TRUE(host.violations().empty());
}

TEST_P(CreateInstance, DamagedBankFailsWithNothingLeftAllocatedOrOpen) {
  struct Case {
    const char* what;
    void (*damage)(BankDescription&);
  };
  // The oversized indexes are one entry too long (512 + 4 = 516) and one byte too long (952 + 1 =
  // 953). The form type "mono" shows that the comparison is case-sensitive.
  const Case cases[] = {
      {"index list lacks PERC",
       [](BankDescription& b) {
         b.index_order = {BankListKind::Instruments, BankListKind::Waves, BankListKind::Formats};
       }},
      {"INST index larger than its table", [](BankDescription& b) { b.index_of(BankListKind::Instruments).bytes = 516; }},
      {"fmt index larger than its table", [](BankDescription& b) { b.index_of(BankListKind::Formats).bytes = 953; }},
      {"no MONO form", [](BankDescription& b) { b.form_type = "mono"; }},
      {"index list before the header",
       [](BankDescription& b) {
         b.form = {BankPart::Index, BankPart::Header, BankPart::Instruments, BankPart::Percussion, BankPart::Waves,
                   BankPart::Formats};
       }},
      {"no wave list", [](BankDescription& b) { b.form.erase(b.form.begin() + 4); }},
  };
  for (const Case& c : cases) {
    BankDescription description = small_bank();
    c.damage(description);
    MidiStream bank = make_bank(BankWriter(description).build().bytes);
    // The call counts below are per case, so the log has to start empty in each round.
    host.reset_log();
    EXPECT_EQ(DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder), MIDI_ERR_FAILED) << c.what;
    EXPECT_EQ(decoder, nullptr) << c.what;
    EXPECT_EQ(host.count(Call::Alloc), 1u) << c.what;  // the instance only: no work buffer
    EXPECT_EQ(host.live_blocks(), 0u) << c.what;
    EXPECT_EQ(host.open_handles(), 0u) << c.what;
    // Each successful open has to be matched by a close, also when creation fails halfway.
    EXPECT_EQ(host.count(Call::Close, Ops::Bank), host.count(Call::Open, Ops::Bank)) << c.what;
    // After the failure a callback stream has its handle cleared, while a memory stream keeps its
    // own.
    EXPECT_EQ(bank.handle == nullptr, GetParam() == StreamKind::Callback) << c.what;
  }
  EXPECT_TRUE(host.violations().empty());
}

}  // namespace
