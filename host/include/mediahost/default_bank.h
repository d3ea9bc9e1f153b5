// Where a tool or plugin finds the built-in default sound bank: for a binary running in the build
// tree, the build tree's; otherwise next to the binary, relative to it as installed
// (<prefix>/bin -> <prefix>/share/mediastack), then at the paths compiled in for the install prefix
// and for the build tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mediahost {

struct DefaultBankPlaces {
  std::string datadir_from_bindir = "../share";  // the data directory relative to the binary's directory
  std::string installed;  // the bank's path in the configured install prefix, or empty
  std::string build;      // the bank's path in the build tree, or empty
  // The directory of the binary that looks, or empty for the running executable's (a plugin passes
  // its own, from dladdr); `binary` names it in FoundBank::where.
  std::filesystem::path binary_dir{};
  std::string binary = "the executable";
  // The binary's directory in the build tree, or empty: a binary running from there takes the
  // build tree's bank only, never one installed in the prefix that may be older.
  std::filesystem::path build_dir{};
};

struct FoundBank {
  std::filesystem::path path;
  std::string where;  // "next to the executable", "in the install prefix", ...
};

std::optional<FoundBank> find_default_bank(const DefaultBankPlaces& places);

// What a tool says when find_default_bank finds nothing: "the built-in default bank
// (default.bank) was not found next to the program, in INSTALLED or in BUILD; name one with --bank".
std::string default_bank_missing(const DefaultBankPlaces& places);

// The bank a tool uses: `given` (its --bank), else the built-in default bank; `where` says which
// for --verbose ("given with --bank", "the built-in default bank, found next to the executable").
// Throws std::runtime_error with default_bank_missing's message when there is none.
FoundBank choose_bank(const std::optional<std::string>& given, const DefaultBankPlaces& places);

}  // namespace mediahost
