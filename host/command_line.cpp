// The tools' option reader.
#include "mediahost/command_line.h"

#include <algorithm>
#include <stdexcept>

namespace mediahost {

// Nine digits at most keep the result at or below 999999999, so the sum cannot overflow 32 bits.
// Signs and spaces are refused; leading zeros pass, so "007" gives 7.
std::optional<uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

CommandLine::CommandLine(int argc, char** argv, std::string_view attached_short)
    : args_(argv + 1, argv + argc), attached_short_(attached_short) {}

// Advances to the next option and gathers the positional arguments it passes on the way, so
// positional_ is complete only once this has returned false.
bool CommandLine::next() {
  while (next_ < args_.size()) {
    std::string a = args_[next_++];
    if (options_done_ || a == "-" || a.empty() || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done_ = true;
      continue;
    }
    // A value attached to the previous option must not carry over to this one.
    attached_.reset();
    if (a.rfind("--", 0) == 0) {
      // "--rate=22050" becomes option "--rate" with "22050" attached. "--rate=" attaches an empty
      // value, which still counts as given.
      if (const size_t eq = a.find('='); eq != std::string::npos) {
        attached_ = a.substr(eq + 1);
        a.erase(eq);
      }
    } else if (a.size() > 2 && attached_short_.find(a[1]) != std::string::npos) {
      // With 'o' among the attached_short_ letters, "-ofile" splits into "-o" and "file"; with
      // other letters the argument stays whole as the option's name.
      attached_ = a.substr(2);
      a.erase(2);
    }
    option_ = a;
    return true;
  }
  return false;
}

void CommandLine::flag() const {
  if (attached_) throw std::invalid_argument("option '" + option_ + "' takes no value");
}

// Without an attached value this consumes the next argument, even one that starts with a dash, so
// call it once per option.
std::string CommandLine::value() {
  if (attached_) return *attached_;
  if (next_ >= args_.size()) throw std::invalid_argument("option '" + option_ + "' needs a value");
  return args_[next_++];
}

uint32_t CommandLine::number(uint32_t low, uint32_t high, const char* what) {
  const std::string v = value();
  const std::optional<uint32_t> n = parse_decimal(v);
  if (!n || *n < low || *n > high) {
    throw std::invalid_argument("option '" + option_ + "' takes " + what + ", not '" + v + "'");
  }
  return *n;
}

uint32_t CommandLine::one_of(uint32_t first, uint32_t second) {
  const std::string words = std::to_string(first) + " or " + std::to_string(second);
  // The range is all that parse_decimal can return, which leaves the choice between the two
  // numbers to the test below.
  const uint32_t n = number(0, 999999999, words.c_str());
  if (n != first && n != second) {
    throw std::invalid_argument("option '" + option_ + "' takes " + words + ", not '" + std::to_string(n) + "'");
  }
  return n;
}

bool CommandLine::one_of(std::string_view first, std::string_view second) {
  const std::string v = value();
  if (v != first && v != second) {
    throw std::invalid_argument("option '" + option_ + "' takes " + std::string(first) + " or " + std::string(second) +
                                ", not '" + v + "'");
  }
  // True stands for the second word, false for the first.
  return v == second;
}

bool read_synthesis_option(CommandLine& args, DecoderOptions& options) {
  if (args.is("--rate")) {
    options.sample_rate = args.one_of(22050, 44100);
  } else if (args.is("--channels")) {
    options.channels = args.number(1, 2, "1 or 2");
  } else if (args.is("--bits")) {
    options.bits = args.one_of(8, 16);
  } else if (args.is("--polyphony")) {
    options.polyphony = static_cast<int32_t>(args.number(24, 64, "a number from 24 to 64"));
  } else if (args.is("--left-level")) {
    options.left_level = args.number(0, 127, "a level from 0 to 127");
  } else if (args.is("--right-level")) {
    options.right_level = args.number(0, 127, "a level from 0 to 127");
  } else if (args.is("--reverb")) {
    args.flag();
    options.reverb = true;
  } else if (args.is("--chorus")) {
    args.flag();
    options.chorus = true;
  } else {
    // Nothing has been consumed here, so the caller can still test the same option against its own
    // names.
    return false;
  }
  return true;
}

}  // namespace mediahost
