// The built-in bank's drum kit: its file round trip, damaged files refused with the reason, and
// the committed kit checked against what its generator makes from FluidR3_GM.
#include "mediahost/drum_kit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

namespace mediahost {
namespace {

// Checks the drum kit's file format from both sides: a small hand-made kit is written and parsed
// back, then damaged copies of its bytes must be refused by an exception with the right message.
// The last test writes a kit generated from an installed SoundFont and compares it with the
// built-in bytes. The damage cases depend on the hand-made kit's layout, so changing its drums or
// names can move the offsets they cut or overwrite.
DrumKit two_drums() {
  DrumKit kit;
  kit.percussion = {{.key = 36, .level = 40, .pan = 64, .rootKey = 0, .sample = 0},
                    {.key = 38, .level = 32, .pan = 20, .rootKey = 58, .sample = 1}};
  kit.samples = {{.number = 0, .name = "Kick", .data = {1, 2, 3}},
                 {.number = 1, .name = std::string(32, 's'), .data = {0x80, 0x7F}}};
  return kit;
}

TEST(DrumKit, FileKeepsEveryDrumAndSample) {
  const DrumKit kit = two_drums();
  const DrumKit back = parse_drum_kit(drum_kit_bytes(kit));
  ASSERT_EQ(back.percussion.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The tie covers the five fields that the kit sets; the percussion name is not compared.
    const BankPercussion &a = kit.percussion[i], &b = back.percussion[i];
    EXPECT_EQ(std::tie(a.key, a.level, a.pan, a.rootKey, a.sample),
              std::tie(b.key, b.level, b.pan, b.rootKey, b.sample));
    EXPECT_EQ(back.samples[i].name, kit.samples[i].name);
    EXPECT_EQ(back.samples[i].data, kit.samples[i].data);
  }
}

TEST(DrumKit, DamagedFilesAreRefusedWithTheReason) {
  const std::vector<uint8_t> good = drum_kit_bytes(two_drums());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  std::vector<uint8_t> wrong_magic = good, huge_length = good, trailing = good;
  wrong_magic[0] = 'X';
  // Byte 15 overall. The two samples hold 3 and 2 bytes, so 0x7F here claims more data than the
  // file has.
  huge_length[8 + 4 + 3] = 0x7F;  // the first drum's length
  trailing.push_back(0);
  const Case cases[] = {
      {"empty", {}, "not a drum kit"},
      {"wrong magic", wrong_magic, "not a drum kit"},
      {"table cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40), "table is cut short"},
      {"samples cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), "samples are cut short"},
      {"length past the end", huge_length, "samples are cut short"},
      {"bytes after the last sample", trailing, "bytes after its last sample"},
  };
  for (const Case& c : cases) {
    try {
      parse_drum_kit(c.bytes);
      // Reached only when parsing returns normally. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// The committed kit is reproducible: its generator makes the same bytes from the SoundFont.
TEST(DrumKit, BuiltInKitIsWhatTheGeneratorMakesFromFluidR3) {
  constexpr const char* kFluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  if (!std::filesystem::exists(kFluidR3))
    GTEST_SKIP() << kFluidR3 << " is not installed (package fluid-soundfont-gm)";
  const std::vector<uint8_t> made = drum_kit_bytes(drum_kit_from_sf2_file(kFluidR3));
  const std::span<const uint8_t> committed = built_in_drum_kit();
  // The four-iterator form also compares lengths, so a kit that is merely a prefix of the other
  // counts as different.
  EXPECT_TRUE(std::equal(made.begin(), made.end(), committed.begin(), committed.end()))
      << "host/data/drum_kit.bin differs from `mkbank drum-kit " << kFluidR3 << "`: " << made.size()
      << " bytes made, " << committed.size() << " committed";
}

}  // namespace
}  // namespace mediahost
