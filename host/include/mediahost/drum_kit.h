// The built-in bank's drum kit: the 47 General MIDI percussion keys taken from a SoundFont by the
// importer, each cut short, kept in the repository as a small file of its own
// (host/data/drum_kit.bin, made from FluidR3_GM by `mkbank drum-kit`) and compiled into the host
// library, from which the default bank takes its drums.
//
//   mediahost::DrumKit kit = mediahost::drum_kit_from_sf2(sf2_bytes);  // what `mkbank drum-kit` does
//   std::vector<uint8_t> file = mediahost::drum_kit_bytes(kit);
//   mediahost::DrumKit same = mediahost::parse_drum_kit(mediahost::built_in_drum_kit());
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "mediahost/bank_writer.h"

namespace mediahost {

// Every drum is cut to this length, and its tail that stays this far below its peak is left out,
// fading out over the last quarter of what is kept: a sounding drum costs a voice, and its tail
// that far down is masked by the music.
inline constexpr double kDrumKitSeconds = 1.0;
inline constexpr double kDrumKitFloorDb = 50.0;

struct DrumKit {
  std::vector<BankPercussion> percussion{};  // by key; `sample` indexes `samples`
  std::vector<BankSample> samples{};         // numbered from 0, one per drum
};

// The SoundFont's percussion kit as the importer converts it at 22050 Hz, every drum cut short as
// above. Throws Sf2Error as the importer does, and std::runtime_error for a kit without
// all 47 keys.
DrumKit drum_kit_from_sf2(std::span<const uint8_t> sf2);
// The same for a file; every error names the file.
DrumKit drum_kit_from_sf2_file(const std::filesystem::path& path);

// The kit's file: "DKIT", the drum count (u32), then per drum its key, level, pan and root key
// (u8 each), its sample's length (u32) and name (32 bytes, NUL-padded), then the samples' data in
// the same order. Little-endian.
std::vector<uint8_t> drum_kit_bytes(const DrumKit& kit);
// Reads a kit file; throws std::runtime_error saying what is wrong with a damaged one.
DrumKit parse_drum_kit(std::span<const uint8_t> bytes);

// The committed kit the library was built with.
std::span<const uint8_t> built_in_drum_kit();

}  // namespace mediahost
