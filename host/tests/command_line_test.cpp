// The tools' option reader: values attached or following, flags, `--`, `-` and the messages for
// misuse.
#include "mediahost/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads `args` the way a tool does: --rate takes one of two numbers, --period a range, --bank a
// value, -q/--quiet is a flag. Returns "name=value" for each option, "+word" for each positional
// argument, or the message of the first misuse.
// -r is --rate's short name and -o takes a value; with `attached_short` "ro", "-r22050" and
// "-oFILE" carry their values.
std::vector<std::string> read(std::vector<std::string> args, std::string_view attached_short = {}) {
  // The first argument is the program's name, as in main. It has to be inserted before the
  // pointers below are taken, since inserting may move the strings.
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must stay unchanged and alive as long as the
  // reader is in use.
  for (std::string& a : args) argv.push_back(a.data());
  mediahost::CommandLine line(static_cast<int>(argv.size()), argv.data(), attached_short);
  std::vector<std::string> out;
  try {
    // Each step stops at an option; plain words met on the way are collected and fetched after the
    // loop. That is why they come last in the result, even where they stood between options.
    while (line.next()) {
      if (line.is("-r", "--rate")) {
        out.push_back("rate=" + std::to_string(line.one_of(22050, 44100)));
      } else if (line.is("--period")) {
        // The words describe the allowed range for the message only; the two numbers are what is
        // checked.
        out.push_back("period=" + std::to_string(line.number(1, 1000, "a number from 1 to 1000")));
      } else if (line.is("--bank")) {
        out.push_back("bank=" + line.value());
      } else if (line.is("-o")) {
        out.push_back("o=" + line.value());
      } else if (line.is("-q", "--quiet")) {
        // Says that the option takes no value, so that "--quiet=yes" becomes an error.
        line.flag();
        out.push_back("quiet");
      } else {
        // An unknown option is no error for the reader; the tool has to handle it. option() gives
        // the name without an attached value, so "--o=x" shows up as "--o".
        out.push_back("unknown " + line.option());
      }
    }
  } catch (const std::invalid_argument& e) {
    // The message replaces everything read before it, so an expected error stands alone in a case.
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
  // A value is taken as it comes, even if it looks like an option: "--bank --rate" makes "--rate"
  // the bank. A lone "-" is a plain word, and after "--" everything is.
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

TEST(CommandLine, TakesAttachedValuesOnlyForTheShortOptionsNamed) {
  // The rest of the word is the value, dashes included, so "-o--rate" gives "--rate". Short flags
  // are not bundled: "-qv" is one unknown option, not -q and -v. The long "--o" is not another
  // spelling of -o.
  const Case cases[] = {
      {{"-r22050", "-ox.wav", "-o", "y.wav", "-r", "44100"}, {"rate=22050", "o=x.wav", "o=y.wav", "rate=44100"}},
      {{"-o-", "-o--rate"}, {"o=-", "o=--rate"}},
      {{"-r48000"}, {"option '-r' takes 22050 or 44100, not '48000'"}},
      {{"-q", "-qv"}, {"quiet", "unknown -qv"}},
      {{"-", "--", "-r22050"}, {"+-", "+-r22050"}},
      {{"--rate=22050", "--o=x"}, {"rate=22050", "unknown --o"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // The letters are given without dashes and apply to options that take values, here -r and -o.
    EXPECT_EQ(read(c.args, "ro"), c.want) << line;
  }
  // Without the letters named, "-r22050" is an option of its own.
  EXPECT_EQ(read({"-r22050", "-ox"}), (std::vector<std::string>{"unknown -r22050", "unknown -ox"}));
}

TEST(ReadSynthesisOption, FillsTheDecoderOptionsAndLeavesOtherOptionsToTheTool) {
  // Mixes separate and attached values and ends with an option the function does not know.
  // --reverb is followed directly by --chorus, which must not be swallowed as its value.
  std::vector<std::string> args = {"tool", "--rate", "22050", "--channels=1", "--bits", "8", "--polyphony", "64",
                                   "--left-level", "0", "--right-level", "64", "--reverb", "--chorus", "--bank", "b"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  mediahost::CommandLine line(static_cast<int>(argv.size()), argv.data());
  mediahost::DecoderOptions options;
  std::vector<std::string> others;
  while (line.next()) {
    // A true result means the option and its value have been used up. On false the option is still
    // the current one, so the tool can ask for its name and value.
    if (!mediahost::read_synthesis_option(line, options)) others.push_back(line.option() + "=" + line.value());
  }
  EXPECT_EQ(options.sample_rate, 22050u);
  EXPECT_EQ(options.channels, 1u);
  EXPECT_EQ(options.bits, 8u);
  EXPECT_EQ(options.polyphony, 64);
  EXPECT_EQ(options.left_level, 0u);
  EXPECT_EQ(options.right_level, 64u);
  EXPECT_TRUE(options.reverb);
  EXPECT_TRUE(options.chorus);
  EXPECT_EQ(others, std::vector<std::string>{"--bank=b"}) << "the tool's own option, with its value";
}

TEST(ParseDecimal, TakesOnlyPlainDigits) {
  // Zero is a valid result and must stay distinct from the empty one that stands for refusal.
  EXPECT_EQ(mediahost::parse_decimal("0"), 0u);
  // Nine digits fit into 32 bits whatever they are, while ten may not (the largest value is
  // 4294967295). Limiting the length makes overflow impossible without a check at each digit.
  EXPECT_EQ(mediahost::parse_decimal("999999999"), 999999999u);
  EXPECT_FALSE(mediahost::parse_decimal(""));
  EXPECT_FALSE(mediahost::parse_decimal("1000000000")) << "ten digits";
  EXPECT_FALSE(mediahost::parse_decimal("+1"));
  EXPECT_FALSE(mediahost::parse_decimal("0x10"));
  EXPECT_FALSE(mediahost::parse_decimal("12 "));
}

}  // namespace
