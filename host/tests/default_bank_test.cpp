// The search for the built-in default bank, in a tree of directories made for each case: a build
// tree, an installed prefix, and the prefix configured at build time.
#include "mediahost/default_bank.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One row describes a tree and the answer expected from it. The test creates the files under a
// fresh root, points the search at binary_dir and compares the path and wording it gets back. Rows
// that expect no bank can leave out `where`, because the test returns before comparing it.
struct Case {
  const char* name;
  std::vector<const char*> banks;  // files made, relative to the tree
  const char* binary_dir;          // relative to the tree
  const char* expected;            // the bank found, relative to the tree, or "" for none
  const char* where = "";
  // Made at a path where a bank could be, so that the search must tell a regular file from a
  // directory of the same name.
  const char* directories = "";    // a directory made, relative to the tree, or ""
};

constexpr const char* kBuildDir = "build/gst";
constexpr const char* kBuildBank = "build/tools/default.bank";
constexpr const char* kInstalledBank = "configured/share/mediastack/default.bank";
constexpr const char* kPluginDir = "prefix/lib/gstreamer-1.0";
constexpr const char* kBesidePlugin = "prefix/share/mediastack/default.bank";

// Rows also hold banks from later places in the search, so a wrong order shows up as a wrong path.
// The third row has three banks and accepts only the one in the plugin's own directory. Each name
// becomes part of a test name, so it must be unique and free of spaces and punctuation.
const Case kCases[] = {
    {"BuildTreeBinaryTakesTheBuildBankOverAnInstalledOne",
     {kBuildBank, kInstalledBank, "build/gst/default.bank"}, kBuildDir, kBuildBank, "in the build tree"},
    {"BuildTreeBinaryWithoutItsBankFindsNone", {kInstalledBank}, kBuildDir, ""},
    {"InstalledBinaryLooksNextToItselfFirst",
     {"prefix/lib/gstreamer-1.0/default.bank", kBesidePlugin, kInstalledBank}, kPluginDir,
     "prefix/lib/gstreamer-1.0/default.bank", "next to the plugin"},
    {"InstalledBinaryFindsTheBankRelativeToItself", {kBesidePlugin, kInstalledBank, kBuildBank}, kPluginDir,
     kBesidePlugin, "installed beside the plugin"},
    {"ThenTheConfiguredPrefix", {kInstalledBank, kBuildBank}, kPluginDir, kInstalledBank, "in the install prefix"},
    {"ThenTheBuildTree", {kBuildBank}, kPluginDir, kBuildBank, "in the build tree"},
    {"ALinkedDirectoryCountsFromWhereItPoints", {kBesidePlugin}, "linked-plugins", kBesidePlugin,
     "installed beside the plugin"},
    {"ADirectoryIsNoBank", {kInstalledBank}, kPluginDir, kInstalledBank, "in the install prefix",
     "prefix/share/mediastack/default.bank"},
    {"NothingAnywhereFindsNone", {}, kPluginDir, ""},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DefaultBank : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to live in a writable string. If it
    // fails, the assertion returns while root_ is still empty, and TearDown then removes nothing.
    std::string dir = (fs::temp_directory_path() / "default-bank-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
    fs::create_directories(root_ / kBuildDir);
    fs::create_directories(root_ / kPluginDir);
    // The link sits directly under the root, so cutting "linked-plugins/../../share" as text would
    // leave the tree. Only resolving the link first leads to prefix/lib/gstreamer-1.0 and from
    // there to prefix/share.
    fs::create_directory_symlink(root_ / kPluginDir, root_ / "linked-plugins");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_P(DefaultBank, IsFoundInTheFirstPlaceThatHasIt) {
  const Case& c = GetParam();
  for (const char* bank : c.banks) {
    fs::create_directories((root_ / bank).parent_path());
    std::ofstream(root_ / bank) << "bank";
  }
  if (*c.directories) fs::create_directories(root_ / c.directories);
  const mediahost::DefaultBankPlaces places{.datadir_from_bindir = "../../share",
                                            .installed = (root_ / kInstalledBank).string(),
                                            .build = (root_ / kBuildBank).string(),
                                            .binary_dir = root_ / c.binary_dir,
                                            .binary = "the plugin",
                                            .build_dir = root_ / kBuildDir};
  const auto found = mediahost::find_default_bank(places);
  // An empty string, not a null pointer, marks "none". The early return keeps the dereferences
  // below away from an empty result; the message's own dereference runs only when a bank was
  // found.
  if (!*c.expected) {
    EXPECT_FALSE(found) << found->path;
    return;
  }
  ASSERT_TRUE(found);
  // Compares file identity, so a temporary directory reached through a link still matches. The
  // next check separately requires that no ".." from datadir_from_bindir is left in the path.
  EXPECT_TRUE(fs::equivalent(found->path, root_ / c.expected)) << found->path;
  EXPECT_EQ(found->path, found->path.lexically_normal());
  EXPECT_EQ(found->where, c.where);
}

INSTANTIATE_TEST_SUITE_P(Places, DefaultBank, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DefaultBankMissing, NamesThePlacesCompiledInAndTheWayOut) {
  EXPECT_EQ(mediahost::default_bank_missing({.installed = "/usr/share/mediastack/default.bank",
                                             .build = "/src/build/tools/default.bank"}),
            "the built-in default bank (default.bank) was not found next to the program, in "
            "/usr/share/mediastack/default.bank or in /src/build/tools/default.bank; name one with --bank");
}

TEST(ChooseBank, TakesTheGivenBankElseTheDefaultElseSaysWhereItLooked) {
  const mediahost::DefaultBankPlaces nowhere{.installed = "/no-such-prefix/default.bank",
                                             .build = "/no-such-build/default.bank",
                                             .binary_dir = "/no-such-bin"};
  // The test creates no my.bank, so this also shows that a given name is returned as it stands,
  // without a search.
  const mediahost::FoundBank given = mediahost::choose_bank("my.bank", nowhere);
  EXPECT_EQ(given.path, "my.bank");
  EXPECT_EQ(given.where, "given with --bank");
  try {
    mediahost::choose_bank(std::nullopt, nowhere);
    FAIL() << "a bank from nowhere";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), mediahost::default_bank_missing(nowhere));
  }
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::path(testing::TempDir()) / ("choose-bank-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "default.bank") << "bank";
  // Only binary_dir differs from the places that just failed, so the bank can have come from
  // nowhere else.
  mediahost::DefaultBankPlaces beside = nowhere;
  beside.binary_dir = dir;
  const mediahost::FoundBank found = mediahost::choose_bank(std::nullopt, beside);
  // The expected path is made canonical because the search resolves links in binary_dir, and the
  // temporary directory may itself lie behind one.
  EXPECT_EQ(found.path, (fs::weakly_canonical(dir) / "default.bank").lexically_normal());
  EXPECT_EQ(found.where, "the built-in default bank, found next to the executable");
  fs::remove_all(dir);
}

}  // namespace
