// The tools' option reader: values attached or following, flags, `--`, `-` and the messages for
// misuse.
#include "mediahost/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads `args` the way a tool does: --rate takes one of two numbers, --period a range, --bank a
// value, -q/--quiet is a flag. Returns "name=value" for each option, "+word" for each positional
// argument, or the message of the first misuse.
std::vector<std::string> read(std::vector<std::string> args) {
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  mediahost::CommandLine line(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> out;
  try {
    while (line.next()) {
      if (line.is("--rate")) {
        out.push_back("rate=" + std::to_string(line.one_of(22050, 44100)));
      } else if (line.is("--period")) {
        out.push_back("period=" + std::to_string(line.number(1, 1000, "a number from 1 to 1000")));
      } else if (line.is("--bank")) {
        out.push_back("bank=" + line.value());
      } else if (line.is("-q", "--quiet")) {
        line.flag();
        out.push_back("quiet");
      } else {
        out.push_back("unknown " + line.option());
      }
    }
  } catch (const std::invalid_argument& e) {
    return {e.what()};
  }
  for (const std::string& p : line.positional()) out.push_back("+" + p);
  return out;
}

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> want;
};

TEST(CommandLine, ReadsOptionsAndArgumentsAsTheToolsDocumentThem) {
  const Case cases[] = {
      {{"--rate", "22050", "song.mid", "--bank=b.bank"}, {"rate=22050", "bank=b.bank", "+song.mid"}},
      {{"-q", "a", "-", "b"}, {"quiet", "+a", "+-", "+b"}},
      {{"--quiet", "--", "--rate", "-q"}, {"quiet", "+--rate", "+-q"}},
      {{"--period=1000", "--period", "1"}, {"period=1000", "period=1"}},
      {{"--bank", "--rate"}, {"bank=--rate"}},
      {{"-x"}, {"unknown -x"}},
      {{"--rate", "48000"}, {"option '--rate' takes 22050 or 44100, not '48000'"}},
      {{"--rate=fast"}, {"option '--rate' takes 22050 or 44100, not 'fast'"}},
      {{"--period", "0"}, {"option '--period' takes a number from 1 to 1000, not '0'"}},
      {{"--period", "1234567890"}, {"option '--period' takes a number from 1 to 1000, not '1234567890'"}},
      {{"--period", "-5"}, {"option '--period' takes a number from 1 to 1000, not '-5'"}},
      {{"--bank"}, {"option '--bank' needs a value"}},
      {{"--quiet=yes"}, {"option '--quiet' takes no value"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(read(c.args), c.want) << line;
  }
}

TEST(ParseDecimal, TakesOnlyPlainDigits) {
  EXPECT_EQ(mediahost::parse_decimal("0"), 0u);
  EXPECT_EQ(mediahost::parse_decimal("999999999"), 999999999u);
  EXPECT_FALSE(mediahost::parse_decimal(""));
  EXPECT_FALSE(mediahost::parse_decimal("1000000000")) << "ten digits";
  EXPECT_FALSE(mediahost::parse_decimal("+1"));
  EXPECT_FALSE(mediahost::parse_decimal("0x10"));
  EXPECT_FALSE(mediahost::parse_decimal("12 "));
}

}  // namespace
