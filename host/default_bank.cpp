// The search for the built-in default bank.
#include "mediahost/default_bank.h"

#include <stdexcept>
#include <system_error>
#include <vector>

namespace mediahost {

// Collects candidates in order of preference and returns the first that is a regular file. File
// system errors go into the error code instead of being thrown, and such a place simply drops out.
std::optional<FoundBank> find_default_bank(const DefaultBankPlaces& places) {
  std::vector<FoundBank> candidates;
  std::error_code error;
  // Canonical, so that the installed bank is found relative to where the binary really lies.
  std::filesystem::path dir;
  if (places.binary_dir.empty()) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) dir = self.parent_path();
  } else {
    dir = std::filesystem::weakly_canonical(places.binary_dir, error);
    if (error) dir.clear();
  }
  const bool in_build_tree =
      !dir.empty() && !places.build_dir.empty() && std::filesystem::equivalent(dir, places.build_dir, error);
  // A binary run from the build directory looks only at the build tree's bank, so an installed one
  // cannot stand in for it unnoticed.
  if (in_build_tree) {
    if (!places.build.empty()) candidates.push_back({places.build, "in the build tree"});
  } else {
    if (!dir.empty()) {
      candidates.push_back({dir / "default.bank", "next to " + places.binary});
      candidates.push_back({dir / places.datadir_from_bindir / "mediastack" / "default.bank",
                            "installed beside " + places.binary});
    }
    if (!places.installed.empty()) candidates.push_back({places.installed, "in the install prefix"});
    if (!places.build.empty()) candidates.push_back({places.build, "in the build tree"});
  }
  for (FoundBank& c : candidates) {
    // Normalizing removes the ".." steps of a relative data directory:
    // /usr/bin/../share/mediastack/default.bank becomes /usr/share/mediastack/default.bank.
    if (std::filesystem::is_regular_file(c.path, error)) return FoundBank{c.path.lexically_normal(), c.where};
  }
  return std::nullopt;
}

std::string default_bank_missing(const DefaultBankPlaces& places) {
  return "the built-in default bank (default.bank) was not found next to the program, in " + places.installed +
         " or in " + places.build + "; name one with --bank";
}

FoundBank choose_bank(const std::optional<std::string>& given, const DefaultBankPlaces& places) {
  // A named bank is returned without checking that it exists, and the search is skipped; a wrong
  // path shows up when the bank is opened.
  if (given) return {*given, "given with --bank"};
  std::optional<FoundBank> found = find_default_bank(places);
  if (!found) throw std::runtime_error(default_bank_missing(places));
  found->where = "the built-in default bank, found " + found->where;
  return *found;
}

}  // namespace mediahost
