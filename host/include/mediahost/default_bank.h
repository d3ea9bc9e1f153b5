// Where a tool finds the built-in default sound bank: next to the executable (the build tree),
// relative to it as installed (<prefix>/bin -> <prefix>/share/mediastack), then at the paths
// compiled in for the install prefix and for the build tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mediahost {

struct DefaultBankPlaces {
  std::string datadir_from_bindir = "../share";  // the data directory relative to the binaries
  std::string installed;  // the bank's path in the configured install prefix, or empty
  std::string build;      // the bank's path in the build tree, or empty
};

struct FoundBank {
  std::filesystem::path path;
  std::string where;  // "next to the executable", "in the install prefix", ...
};

std::optional<FoundBank> find_default_bank(const DefaultBankPlaces& places);

}  // namespace mediahost
