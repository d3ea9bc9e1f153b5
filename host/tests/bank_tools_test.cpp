// Bank inspection: what info and check report for good banks, damaged items and non-banks.
#include "mediahost/bank_info.h"

#include <gtest/gtest.h>

#include <sstream>

#include "mediahost/bank_writer.h"

namespace mediahost {
namespace {

// Program 0 and percussion key 36 on sample 0, program 5 on samples 0 and 1.
BankDescription small_bank() {
  // Numbers are spread out on purpose: programs 0 and 5 and key 36 leave gaps, so a report that
  // mixed up positions and numbers would show it.
  BankDescription bank;
  bank.bankId = 7;
  // Sample bytes are signed, so 216 is -40 and 176 is -80. The eight bytes here and the four of
  // the next sample make up the 12 bytes of sample data in the summary line.
  bank.samples.push_back({.number = 0, .name = "sine", .data = {0, 40, 80, 40, 0, 216, 176, 216}});
  bank.samples.push_back({.number = 1, .name = "square", .data = {100, 100, 156, 156}});
  BankInstrument piano{.program = 0, .name = "piano"};
  piano.layers[0].push_back({.lowKey = 0, .sample = 0});
  BankInstrument organ{.program = 5, .name = "organ"};
  // A region runs from its lowKey up to the next region's lowKey, so in this layer keys 0 to 59
  // take sample 0 and keys from 60 take sample 1. With the one region of the second layer this
  // gives the "2 + 1 regions" and, read layer by layer, the samples 0 1 1.
  organ.layers[0].push_back({.lowKey = 0, .sample = 0});
  organ.layers[0].push_back({.lowKey = 60, .sample = 1});
  organ.layers[1].push_back({.lowKey = 0, .sample = 1});
  bank.instruments = {piano, organ};
  bank.percussion.push_back({.key = 36, .name = "kick", .level = 100, .pan = 30, .rootKey = 60, .sample = 0});
  return bank;
}

// Goes through the written bytes, never straight from the description, so a damaged field counts
// only if it reaches the image and the reader notices it there.
BankReport inspect(const BankDescription& bank) { return inspect_bank(BankWriter(bank).build().bytes); }

// The name passed here becomes the prefix of the printed lines; tests compare against "b.bank:
// ...".
std::string check_text(const BankReport& report) {
  std::ostringstream out;
  print_check(out, report, "b.bank");
  return out.str();
}

TEST(BankInspection, ListsOnlyTheItemsTheIndexNames) {
  const BankReport report = inspect(small_bank());
  ASSERT_TRUE(report.header_ok);
  EXPECT_EQ(report.bank_id, 7);
  // The count comes from the highest sample number plus one, here 1 + 1, and not from how many
  // samples are listed. The two agree only because numbers 0 and 1 leave no gap.
  EXPECT_EQ(report.sample_count, 2);
  ASSERT_EQ(report.instruments.size(), 2u);
  // Position 1 holds program 5: the report is a compact list, so look at the program field and do
  // not index it by program number.
  EXPECT_EQ(report.instruments[1].program, 5u);
  EXPECT_EQ(report.instruments[1].name, "organ");
  EXPECT_EQ(report.instruments[1].regions, (std::array<uint32_t, 2>{2, 1}));
  EXPECT_EQ(report.instruments[1].samples, (std::vector<uint32_t>{0, 1, 1}));
  ASSERT_EQ(report.percussion.size(), 1u);
  EXPECT_EQ(report.percussion[0].key, 36u);
  EXPECT_EQ(report.percussion[0].pan, 30u);
  EXPECT_EQ(report.percussion[0].root_key, 60u);
  ASSERT_EQ(report.samples.size(), 2u);
  EXPECT_EQ(report.samples[1].name, "square");
  EXPECT_EQ(report.samples[1].length, 4u);
  EXPECT_EQ(report.failures(), 0u);
  // A bank with nothing wrong prints nothing at all.
  EXPECT_EQ(check_text(report), "");
}

TEST(BankInspection, InfoNamesEveryItemAndEndsWithASummary) {
  std::ostringstream out;
  print_info(out, inspect(small_bank()), "b.bank");
  const std::string text = out.str();
  EXPECT_NE(text.find("instrument 5 \"organ\": 2 + 1 regions, samples 0 1 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("percussion 36 \"kick\": sample 0, level 100, pan 30, root key 60\n"), std::string::npos);
  EXPECT_NE(text.find("sample 1 \"square\": 4 bytes\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("b.bank: 2 instruments, 1 percussion patches, 2 samples (12 bytes of sample data), 0 failing\n"))
      << text;
}

// A bad reference is charged to the instrument that makes it. Program 0 still loads, and no
// failing entry is made up for the absent sample 2, so the count is one.
TEST(BankInspection, RegionWithSampleBeyondTheCountFailsItsInstrumentOnly) {
  BankDescription bank = small_bank();
  bank.instruments[1].layers[1][0].sample = 2;  // the bank holds samples 0 and 1
  const BankReport report = inspect(bank);
  EXPECT_EQ(report.instruments[0].result, 0);
  EXPECT_EQ(report.instruments[1].result, -2);
  EXPECT_EQ(report.failures(), 1u);
  EXPECT_EQ(check_text(report), "b.bank: instrument 5: damaged or missing item (wrong size, too many regions or a bad "
                                "sample number) (-2)\n");
}

// A sample's failure spreads to what refers to it: program 5 uses sample 1 and takes over its -10,
// while the kick plays sample 0 and stays at 0. The check output therefore has a line for the
// sample and another for the instrument.
TEST(BankInspection, UnsupportedSampleFormatIsReportedInWordsAndFailsItsUsers) {
  BankDescription bank = small_bank();
  bank.samples[1].format = 0x01000008;
  const BankReport report = inspect(bank);
  EXPECT_EQ(report.samples[1].result, -10);
  EXPECT_EQ(report.instruments[1].result, -10);
  EXPECT_EQ(report.percussion[0].result, 0);
  const std::string text = check_text(report);
  EXPECT_NE(text.find("b.bank: sample 1: unsupported sample format (-10)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("b.bank: instrument 5: unsupported sample format (-10)\n"), std::string::npos) << text;
}

TEST(BankInspection, PercussionItemOfWrongSizeFails) {
  BankDescription bank = small_bank();
  // One byte appended after the record makes the item longer than the fixed percussion size; the
  // fields themselves are still correct.
  bank.percussion[0].knobs.extra = {0};
  const BankReport report = inspect(bank);
  EXPECT_EQ(report.percussion[0].result, -2);
  EXPECT_NE(check_text(report).find("percussion key 36: damaged or missing item"), std::string::npos);
}

TEST(BankInspection, NegativeSampleLengthFails) {
  BankDescription bank = small_bank();
  // Replaces only the length stated in the format record; the eight data bytes are still written.
  bank.samples[0].length = -1;
  EXPECT_EQ(inspect(bank).samples[0].result, -2);
}

TEST(BankInspection, BytesThatAreNoBankHaveNoHeader) {
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  const BankReport report = inspect_bank(text);
  EXPECT_FALSE(report.header_ok);
  // Without a header there are no items that could fail, so the count is 0 even though the input
  // is unusable. Test header_ok before relying on failures().
  EXPECT_EQ(report.failures(), 0u);
  EXPECT_EQ(check_text(report), "b.bank: not a sound bank (no RIFF form of type \"MONO\")\n");
  // Empty input takes the same path as other non-banks: a report without a header, not an
  // exception.
  EXPECT_FALSE(inspect_bank({}).header_ok);
}

// Bad content ends up in the report, but a file that cannot be opened has no content to report on
// and so throws.
TEST(BankInspection, MissingFileThrowsNamingIt) {
  try {
    inspect_bank_file("/nonexistent/dir/x.bank");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/x.bank: cannot open"), std::string::npos) << e.what();
  }
}

TEST(LoadResultText, SaysEachCodeInWords) {
  EXPECT_STREQ(load_result_text(0), "loaded");
  EXPECT_STREQ(load_result_text(-4), "no memory for the item");
  EXPECT_STREQ(load_result_text(-10), "unsupported sample format");
  // A code outside the known set still gets a text, so callers can print the result of a newer or
  // corrupt code without checking it first.
  EXPECT_STREQ(load_result_text(-77), "unknown result");
}

}  // namespace
}  // namespace mediahost
