// The bank writer: record layouts byte for byte, chunk framing, header and index contents, knobs.
#include "mediahost/bank_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace mediahost {
namespace {

// Reads a little-endian value; at + 3 must lie inside the vector, as nothing is checked. The top
// byte is widened to unsigned before the shift because a byte of 0x80 or more, shifted by 24 as an
// int, would reach the sign bit.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Takes exactly four characters with their padding, so shorter ids must be compared with their
// trailing spaces, as in "fmt " or "1   ".
std::string id_at(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// The gaps matter to the tests below. Samples 0 and 5 leave entries 1 to 4 empty and make the
// sample count 6, program 1 leaves instrument entry 0 empty, and the three bytes of sample 0 give
// a chunk of odd size.
BankDescription one_of_each() {
  BankDescription bank;
  bank.bankId = 3;
  bank.samples.push_back({.number = 0, .name = "zero", .data = {1, 2, 3}});
  bank.samples.push_back({.number = 5, .name = "five", .data = {9, 8, 7, 6}});
  BankInstrument piano{.program = 1, .name = "piano"};
  piano.layers[0].push_back({.lowKey = 0, .sample = 0});
  piano.layers[1].push_back({.lowKey = 60, .sample = 5});
  bank.instruments.push_back(piano);
  bank.percussion.push_back({.key = 36, .name = "kick", .sample = 5});
  return bank;
}

// Numbers of more than four digits keep their last four, leading zeros included: 12345 becomes
// "2345" and 10005 becomes "0005", which differs from the "5   " of number 5.
TEST(BankWriter, ItemIdsAreDecimalLeftAlignedAndSpacePadded) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0   "}, {5, "5   "}, {42, "42  "}, {123, "123 "}, {237, "237 "}, {1234, "1234"}, {12345, "2345"},
      {10005, "0005"}};
  for (auto [number, id] : cases) EXPECT_EQ(item_id(number), id) << number;
}

// 'f' is 0x66 and lands in the lowest byte, so writing the value little-endian gives the
// characters in reading order. "5" is 0x35 followed by three spaces of 0x20.
TEST(BankWriter, FourccPacksFirstCharacterLowAndPadsWithSpaces) {
  EXPECT_EQ(fourcc("fmt "), 0x20746D66u);
  EXPECT_EQ(fourcc("5"), 0x20202035u);
}

// The bytes of the region's fields all differ, so two swapped fields, a wrong width or a reversed
// byte order cannot pass unnoticed.
TEST(BankWriter, RegionRecordPutsEveryFieldAtItsOffset) {
  BankInstrument instrument{.program = 7, .name = "n", .aux0 = 0x42};
  // Only the second layer gets a region. The first takes no room in the record, so this region
  // must start right after the fixed part.
  instrument.layers[1].push_back({.lowKey = 0x11,
                                  .aux0 = 0x12,
                                  .interpolate = 0x1314,
                                  .multiplyGain = 0x1516,
                                  .tuningTable = 0x1718,
                                  .level = 0x19,
                                  .oneShot = 0x1A,
                                  .startOffset = 0x21222324,
                                  .loopStart = 0x31323334,
                                  .loopLength = 0x41424344,
                                  .loopFraction = 0x51525354,
                                  .envelope = {0x6162, 0x6364, 0x6566, 0x6768},
                                  .sample = 0x71727374,
                                  .keyOffset = -3});
  std::vector<uint8_t> r = instrument_record(instrument);
  ASSERT_EQ(r.size(), kInstrumentFixedBytes + kRegionBytes);
  EXPECT_EQ(r[2], 'n');
  EXPECT_EQ(r[42], 0x42);
  // Bytes 144 and 145 are the region counts of the two layers, the last two bytes of the 146-byte
  // fixed part. A reader needs them to tell which layer the following regions belong to.
  EXPECT_EQ(r[144], 0);
  EXPECT_EQ(r[145], 1);
  const size_t g = kInstrumentFixedBytes;
  EXPECT_EQ(r[g + 4], 0x11);
  EXPECT_EQ(r[g + 5], 0x12);
  EXPECT_EQ(u16_at(r, g + 6), 0x1314);
  EXPECT_EQ(u16_at(r, g + 8), 0x1516);
  EXPECT_EQ(u16_at(r, g + 10), 0x1718);
  EXPECT_EQ(r[g + 12], 0x19);
  EXPECT_EQ(r[g + 13], 0x1A);
  // startOffset sits at 14, off a four-byte boundary, and two bytes lie between its end at 18 and
  // loopStart at 20. The record cannot be written as a naturally aligned struct.
  EXPECT_EQ(u32_at(r, g + 14), 0x21222324u);
  EXPECT_EQ(u32_at(r, g + 20), 0x31323334u);
  EXPECT_EQ(u32_at(r, g + 24), 0x41424344u);
  EXPECT_EQ(u32_at(r, g + 28), 0x51525354u);
  EXPECT_EQ(u16_at(r, g + 32), 0x6162);
  EXPECT_EQ(u16_at(r, g + 38), 0x6768);
  EXPECT_EQ(u32_at(r, g + 40), 0x71727374u);
  // The key offset is one signed byte: -3 is 0xFD, and the next byte stays 0. Written as a 16-bit
  // number it would put 0xFF there.
  EXPECT_EQ(r[g + 52], 0xFD);
  EXPECT_EQ(r[g + 53], 0);
}

TEST(BankWriter, PercussionAndFormatRecordsHaveTheirSizesAndFields) {
  std::vector<uint8_t> p = percussion_record(
      {.key = 40, .name = "snare", .aux0 = 1, .level = 2, .pan = 3, .rootKey = 4, .aux1 = 0x0506, .sample = 0x0708, .aux2 = 9});
  ASSERT_EQ(p.size(), kPercussionBytes);
  // The name starts at offset 2 here and in the instrument record, but at offset 0 in the format
  // record below.
  EXPECT_EQ(std::string(p.begin() + 2, p.begin() + 7), "snare");
  EXPECT_EQ(p[34], 1);
  EXPECT_EQ(p[35], 2);
  EXPECT_EQ(p[36], 3);
  EXPECT_EQ(p[37], 4);
  EXPECT_EQ(u16_at(p, 38), 0x0506);
  EXPECT_EQ(u32_at(p, 40), 0x0708u);
  EXPECT_EQ(p[44], 9);

  std::vector<uint8_t> f = format_record({.number = 2, .name = "w", .data = {1, 2, 3}, .stored = -1, .aux0 = 7, .aux1 = 8});
  ASSERT_EQ(f.size(), kFormatBytes);
  EXPECT_EQ(f[0], 'w');
  EXPECT_EQ(u32_at(f, 36), kSampleFormat);
  // The length is taken from the three data bytes when the description sets none.
  EXPECT_EQ(u32_at(f, 40), 3u);
  // `stored` is signed in the description; -1 comes out as all ones.
  EXPECT_EQ(u32_at(f, 44), 0xFFFFFFFFu);
  EXPECT_EQ(u16_at(f, 48), 7);
  EXPECT_EQ(u16_at(f, 50), 8);
}

TEST(BankWriter, DefaultBankFramesEveryChunkAndFillsHeaderAndIndex) {
  BankImage image = BankWriter(one_of_each()).build();
  const auto& b = image.bytes;
  const BankLayout& l = image.layout;
  // Layout positions count from the start of the image, so they can be used directly as subscripts
  // into the bytes.
  ASSERT_EQ(l.end, b.size());
  EXPECT_EQ(id_at(b, 0), "RIFF");
  // A RIFF size leaves out the id and the size field itself, which are 8 bytes.
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  EXPECT_EQ(id_at(b, 8), "MONO");
  ASSERT_EQ(l.header, 12u);
  EXPECT_EQ(id_at(b, 12), "mdat");
  EXPECT_EQ(u32_at(b, 16), kHeaderBytes);
  // The header chunk starts at 12, after "RIFF", the size and the form type; its own id and size
  // take 8 more, so the fields start at 20.
  const size_t h = 20;
  EXPECT_EQ(u16_at(b, h), 3);      // bankId
  EXPECT_EQ(u16_at(b, h + 6), 6);  // sampleCount: highest number + 1
  // Four list positions follow at payload offsets 8, 12, 16 and 20, in the order instruments,
  // percussion, waves, formats. They are positions in the whole file, unlike the index entries,
  // which count from a list.
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(u32_at(b, h + 8 + 4 * k), l.lists[k].value()) << k;

  // The index follows the header directly: 12 for the form, 8 for the chunk header and 256 for the
  // payload give 276.
  ASSERT_EQ(l.index, 12u + 8 + 256);
  EXPECT_EQ(id_at(b, *l.index + 8), "INDX");
  const char* ids[] = {"INST", "PERC", "WAVE", "fmt "};
  // Each table has a fixed length of four bytes per slot, however few are used: 128 programs give
  // 512, the 47 keys from 35 to 81 give 188, and 238 samples give 952 for both waves and formats.
  const uint32_t sizes[] = {512, 188, 952, 952};
  // The first table comes after the index's id, size and type, 12 bytes in all.
  uint32_t at = *l.index + 12;
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(l.index_chunks[k], at);
    EXPECT_EQ(id_at(b, at), ids[k]);
    EXPECT_EQ(u32_at(b, at + 4), sizes[k]);
    at += 8 + sizes[k];
  }
  EXPECT_EQ(u32_at(b, *l.index + 4), at - *l.index - 8);

  // Each index entry locates its item from the list header; items carry their decimal names.
  auto entry = [&](BankListKind kind, uint32_t e) { return u32_at(b, *l.index_chunks[size_t(kind)] + 8 + 4 * e); };
  auto list = [&](BankListKind kind) { return *l.list(kind); };
  // An entry is a distance from the list's own header. Program 1 is the first child, so its entry
  // is 12: id, size and list type come before it.
  EXPECT_EQ(entry(BankListKind::Instruments, 1) + list(BankListKind::Instruments), l.item(BankListKind::Instruments, 1));
  // Zero marks a slot without an item; no item can have that distance, as the list header is
  // there.
  EXPECT_EQ(entry(BankListKind::Instruments, 0), 0u);
  // Percussion slots start at key 35, so key 36 is in slot 1, while its chunk carries the key
  // number itself as its id.
  EXPECT_EQ(entry(BankListKind::Percussion, 1) + list(BankListKind::Percussion), l.item(BankListKind::Percussion, 36));
  EXPECT_EQ(entry(BankListKind::Waves, 5) + list(BankListKind::Waves), l.item(BankListKind::Waves, 5));
  EXPECT_EQ(entry(BankListKind::Formats, 0) + list(BankListKind::Formats), l.item(BankListKind::Formats, 0));
  EXPECT_EQ(id_at(b, l.item(BankListKind::Instruments, 1)), "1   ");
  // Two regions, one for each layer, make 146 + 2 * 54 = 254 bytes.
  EXPECT_EQ(u32_at(b, l.item(BankListKind::Instruments, 1) + 4), kInstrumentFixedBytes + 2 * kRegionBytes);
  EXPECT_EQ(id_at(b, l.item(BankListKind::Percussion, 36)), "36  ");
  EXPECT_EQ(id_at(b, list(BankListKind::Formats) + 8), "fmt ");
  EXPECT_EQ(l.item(BankListKind::Instruments, 1), list(BankListKind::Instruments) + 12);
}

// Standard RIFF rounds odd chunks up to an even length. This format does not by default, and a pad
// byte would shift all later items and the index entries that point to them.
TEST(BankWriter, OddSizedChunksGetNoPadByteUnlessAsked) {
  BankImage image = BankWriter(one_of_each()).build();
  const auto& l = image.layout;
  // Sample 0 has 3 bytes: sample 5's wave chunk follows directly after them.
  EXPECT_EQ(l.item(BankListKind::Waves, 5), l.item(BankListKind::Waves, 0) + 8 + 3);
  EXPECT_EQ(u32_at(image.bytes, l.item(BankListKind::Waves, 0) + 4), 3u);

  RiffChunk odd = RiffChunk::plain("odd", {1, 2, 3});
  EXPECT_EQ(serialize(odd).size(), 11u);
  // Padding adds a zero byte after the data but the stated size stays 3, as in standard RIFF.
  odd.pad = true;
  EXPECT_EQ(serialize(odd), (std::vector<uint8_t>{'o', 'd', 'd', ' ', 3, 0, 0, 0, 1, 2, 3, 0}));
}

TEST(BankWriter, ListChunksCountTheirTypeAndChildren) {
  RiffChunk list = RiffChunk::list("abcd", {RiffChunk::plain("x", {7}), RiffChunk::plain("y", {})});
  std::vector<uint8_t> b = serialize(list);
  // The list header with its type takes 12 bytes, the one-byte child 9 and the empty child 8. The
  // stated size counts the type but not the first 8 bytes, so it is 21 of the 29.
  ASSERT_EQ(b.size(), 12u + 9 + 8);
  EXPECT_EQ(id_at(b, 0), "LIST");
  EXPECT_EQ(u32_at(b, 4), 4u + 9 + 8);
  EXPECT_EQ(id_at(b, 8), "abcd");
  EXPECT_EQ(id_at(b, 12), "x   ");
  // A size set by hand replaces the computed one and the children are still written, which lets
  // tests describe chunks that lie about their length.
  list.size = 0x80000000u;
  EXPECT_EQ(u32_at(serialize(list), 4), 0x80000000u);
}

// Builds a damaged bank with several knobs at once and then checks that each one changed only its
// own bytes, and that the layout still tells where everything really lies.
TEST(BankWriter, KnobsDamageSizesOrderAndEntries) {
  BankDescription bank = one_of_each();
  bank.instruments.push_back({.program = 2, .name = "second"});
  // `size` changes the number in the chunk header, while `extra` adds real bytes after the record.
  // Together they make stated and actual length disagree.
  bank.instruments[0].knobs.size = 7;
  bank.instruments[0].knobs.extra = {0xEE};
  // Cuts the instrument table from 512 bytes to two slots; the following chunk moves up.
  bank.index_of(BankListKind::Instruments).bytes = 8;
  // An item entry is resolved to the distance of that program when the bank is built; a raw entry
  // is written as the number given. Slot 0 therefore leads to program 2.
  bank.index_of(BankListKind::Instruments).entries[0] = IndexEntry::item(2);
  bank.index_of(BankListKind::Instruments).entries[1] = IndexEntry::raw(12);
  bank.index_order = {BankListKind::Instruments, BankListKind::Waves, RiffChunk::plain("junk", {1}),
                      BankListKind::Percussion, BankListKind::Formats};
  // The index comes before the header and the percussion list is left out, so positions must be
  // known before either can be filled in.
  bank.form = {BankPart::Index, BankPart::Header, BankPart::Instruments, BankPart::Waves, BankPart::Formats};
  // An empty RIFF form takes 12 bytes, which is why the bank's own form starts at 12 below.
  bank.before_form = {RiffChunk::riff("WAVE", {})};
  BankImage image = BankWriter(bank).build();
  const auto& b = image.bytes;
  const auto& l = image.layout;

  EXPECT_EQ(l.form, 12u);
  ASSERT_TRUE(l.index && l.header);
  EXPECT_LT(*l.index, *l.header);
  // index_chunks is addressed by list kind, not by place in the file: 2 is waves and 1 is
  // percussion, which this order puts later.
  EXPECT_LT(*l.index_chunks[2], *l.index_chunks[1]);
  uint32_t inst_index = *l.index_chunks[0];
  EXPECT_EQ(u32_at(b, inst_index + 4), 8u);
  EXPECT_EQ(id_at(b, inst_index + 16), "WAVE");  // the next chunk follows the 8 bytes directly
  uint32_t inst_list = *l.list(BankListKind::Instruments);
  EXPECT_EQ(u32_at(b, inst_index + 8), l.item(BankListKind::Instruments, 2) - inst_list);
  EXPECT_EQ(u32_at(b, inst_index + 12), 12u);
  EXPECT_EQ(u32_at(b, l.item(BankListKind::Instruments, 1) + 4), 7u);
  // The next item starts after the real bytes, 8 + 146 + 108 + 1 = 263 further on, and not after
  // the stated 7.
  EXPECT_EQ(l.item(BankListKind::Instruments, 2), l.item(BankListKind::Instruments, 1) + 8 + 146 + 108 + 1);
  // The missing percussion list: its header offset is the end of the file.
  EXPECT_FALSE(l.list(BankListKind::Percussion));
  EXPECT_EQ(u32_at(b, *l.header + 8 + 12), l.end);
}

TEST(BankWriter, OverridesOfIndexSizeHeaderAndOffsets) {
  BankDescription bank = one_of_each();
  // One slot more than the 47 keys need: 188 + 4 bytes. `bytes` changes how much is written,
  // `size` on the next line only what the chunk header says.
  bank.index_of(BankListKind::Percussion).bytes = 192;
  bank.index_of(BankListKind::Formats).size = 2000;
  bank.list_of(BankListKind::Waves).offset = 99;
  bank.sampleCount = 1;
  bank.header_length = 10;
  bank.form_size = 5;
  BankImage image = BankWriter(bank).build();
  const auto& b = image.bytes;
  const auto& l = image.layout;
  EXPECT_EQ(u32_at(b, 4), 5u);
  EXPECT_EQ(u32_at(b, *l.header + 4), 10u);
  EXPECT_EQ(u16_at(b, *l.header + 8 + 6), 1);
  EXPECT_EQ(u32_at(b, *l.index_chunks[1] + 4), 192u);
  EXPECT_EQ(u32_at(b, *l.index_chunks[1] + 8 + 188), 0u);  // past the table: zeros
  EXPECT_EQ(u32_at(b, *l.index_chunks[3] + 4), 2000u);
  // The formats table claims 2000 bytes but still takes up 952, so the instrument list follows
  // where it would without the override.
  EXPECT_EQ(*l.index_chunks[3] + 8 + 952, *l.list(BankListKind::Instruments));
}

// Each case starts from a fresh description, so the exception can only come from the one thing
// changed in it.
TEST(BankWriter, UnwritableDescriptionsAreRejected) {
  BankDescription bank = one_of_each();
  bank.instruments[0].name = std::string(33, 'x');
  EXPECT_THROW(BankWriter(bank).build(), std::invalid_argument);
  bank = one_of_each();
  // An item entry needs an existing item to compute its distance from, and there is no sample 77.
  // A raw entry would have been the way to write an arbitrary number.
  bank.index_of(BankListKind::Waves).entries[3] = IndexEntry::item(77);
  EXPECT_THROW(BankWriter(bank).build(), std::invalid_argument);
  bank = one_of_each();
  // A chunk id has room for four characters; a longer one is refused, not cut.
  bank.before_form = {RiffChunk::plain("toolong", {})};
  EXPECT_THROW(BankWriter(bank).build(), std::invalid_argument);
}

TEST(BankWriter, WriteFileStoresTheBuiltBytes) {
  // The process id keeps test runs going on at the same time from writing to the same file.
  auto path = std::filesystem::temp_directory_path() / ("bank_writer_test_" + std::to_string(::getpid()) + ".bnk");
  BankWriter writer(one_of_each());
  writer.write_file(path);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  // Also shows that a writer can be used again: a build after write_file gives the same bytes.
  EXPECT_EQ(read, writer.build().bytes);
  EXPECT_THROW(writer.write_file("/nonexistent-dir/bank.bnk"), std::runtime_error);
}

}  // namespace
}  // namespace mediahost
