// SoundFont 2 import: turns a General MIDI SoundFont into a bank of our layout, within its limits
// (238 samples, 12 regions per layer, one sample per percussion key, signed 8-bit data).
//
//   mediahost::Sf2ImportResult result = mediahost::import_sf2_file("gm.sf2", {.rate = 22050});
//   mediahost::BankWriter(result.bank).write_file("gm.bank");
//
// What is imported: bank 0 presets as programs 0-127 and the bank 128 kit as percussion, one
// velocity layer (the zones that sound at velocity 100), two stacked instruments as the two
// layers, key ranges, root keys, tuning and scale tuning (folded into an exact resampling ratio,
// an integer key offset and the nearest tuning table), loops with their 1/256 fraction, the
// volume envelope (baked into the sample for drums, with their loops), attenuation and drum pan.
// Modulators, filters, LFOs, release loops and velocity layers are not; the report says what was
// merged or dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "mediahost/bank_writer.h"

namespace mediahost {

// A SoundFont the importer cannot read or use; what() says what is wrong (without the file name).
class Sf2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Sf2ImportOptions {
  uint32_t rate = 22050;                  // highest stored sample rate: 22050 or 44100
  std::optional<uint64_t> size_budget{};  // bytes the bank may take; lower rates are tried to fit
  // Longest a drum is stored, in seconds; a drum cut shorter than it rings fades out over its
  // last quarter. Without it a drum rings out as its envelope shapes it, up to 4 seconds.
  std::optional<double> drum_seconds{};
  // A drum's tail that stays this many dB below its peak is left out (and the drum fades out as a
  // cut one does). Without it a drum keeps its whole tail.
  std::optional<double> drum_floor_db{};
  bool percussion_only = false;  // import the percussion kit alone, no programs
  // Called after each tone and drum is converted, with how many are done of how many the bank
  // being built takes (a try at a lower rate starts again from 0).
  std::function<void(size_t done, size_t total)> progress{};
};

struct Sf2ImportResult {
  BankDescription bank{};
  uint64_t bytes = 0;              // size of the built bank
  uint32_t rate = 0;               // the highest stored rate that fitted
  std::vector<std::string> notes;  // what was merged or dropped, one line each
};

// Throws Sf2Error for a damaged or unsupported SoundFont, or one that cannot fit the budget.
Sf2ImportResult import_sf2(std::span<const uint8_t> sf2, const Sf2ImportOptions& options = {});
// The same for a file; every error (std::runtime_error) names the file.
Sf2ImportResult import_sf2_file(const std::filesystem::path& path, const Sf2ImportOptions& options = {});

}  // namespace mediahost
