// The tools' command lines: options `--name value` and `--name=value`, flags, short options
// (`-r 22050`, and `-r22050` for those the tool names as taking attached values), `--` to end the
// options, `-` and everything else as positional arguments.
//
//   mediahost::CommandLine args(argc, argv);
//   while (args.next()) {
//     if (args.is("--rate")) rate = args.one_of(22050, 44100);
//     else if (args.is("-q", "--quiet")) { args.flag(); quiet = true; }
//   }
//   for (const std::string& input : args.positional()) ...
// Every misuse is a std::invalid_argument whose what() is the message for the user
// ("option '--rate' takes 22050 or 44100, not '48000'").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mediahost/decoder.h"

namespace mediahost {

// A decimal number of at most nine digits, nothing else.
std::optional<uint32_t> parse_decimal(std::string_view text);

class CommandLine {
 public:
  // `attached_short`: the letters of the short options whose value may follow without a space
  // ("org": -oFILE, -r22050, -g-6); any other "-xyz" is an option of that name.
  CommandLine(int argc, char** argv, std::string_view attached_short = {});

  // Moves to the next option, collecting the positional arguments before it; false at the end.
  bool next();
  const std::string& option() const { return option_; }
  bool is(std::string_view name) const { return option_ == name; }
  bool is(std::string_view short_name, std::string_view long_name) const { return is(short_name) || is(long_name); }

  void flag() const;     // the option takes no value
  std::string value();   // the option's value, attached or the next argument
  uint32_t number(uint32_t low, uint32_t high, const char* what);
  uint32_t one_of(uint32_t first, uint32_t second);  // exactly one of two numbers
  bool one_of(std::string_view first, std::string_view second);  // one of two words: true for the second

  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::vector<std::string> args_;
  std::string attached_short_;
  size_t next_ = 0;
  bool options_done_ = false;
  std::string option_;
  std::optional<std::string> attached_;
  std::vector<std::string> positional_;
};

// The synthesis options midirender and midiplay share: if the current option is one of --rate,
// --channels, --bits, --polyphony, --left-level, --right-level, --reverb or --chorus, reads it into
// `options` and returns true; false for any other option.
bool read_synthesis_option(CommandLine& args, DecoderOptions& options);

}  // namespace mediahost
