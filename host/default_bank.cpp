// The search for the built-in default bank.
#include "mediahost/default_bank.h"

#include <system_error>
#include <vector>

namespace mediahost {

std::optional<FoundBank> find_default_bank(const DefaultBankPlaces& places) {
  std::vector<FoundBank> candidates;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !self.empty()) {
    const std::filesystem::path dir = self.parent_path();
    candidates.push_back({dir / "default.bank", "next to the executable"});
    candidates.push_back({dir / places.datadir_from_bindir / "mediastack" / "default.bank",
                          "installed beside the executable"});
  }
  if (!places.installed.empty()) candidates.push_back({places.installed, "in the install prefix"});
  if (!places.build.empty()) candidates.push_back({places.build, "in the build tree"});
  for (FoundBank& c : candidates) {
    if (std::filesystem::is_regular_file(c.path, error)) return FoundBank{c.path.lexically_normal(), c.where};
  }
  return std::nullopt;
}

}  // namespace mediahost
