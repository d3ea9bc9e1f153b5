// Inspecting a sound bank through the library's own loaders: what the bank holds (`mkbank info`)
// and which of its instruments, percussion patches and samples fail to load (`mkbank check`).
//
//   mediahost::BankReport report = mediahost::inspect_bank_file("default.bank");
//   mediahost::print_check(std::cout, report, "default.bank");
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace mediahost {

// The words for a loader's result code: "loaded", "damaged or missing item", ...
const char* load_result_text(int32_t code);

struct BankReport {
  // The header and index: when they cannot be read nothing else is looked at.
  bool header_ok = false;
  std::string fault{};  // when the header or index cannot be read: what is wrong (diagnose.h)
  uint64_t bytes = 0;
  uint16_t bank_id = 0;
  uint16_t sample_count = 0;

  struct Instrument {
    uint32_t program = 0;
    int32_t result = 0;  // the loader's result code
    std::string name{};
    std::array<uint32_t, 2> regions{};        // per layer
    std::array<uint8_t, 2> layer_low_keys{};  // lowest key of each layer's first region
    std::vector<uint32_t> samples{};          // sample numbers in region order
  };
  struct Percussion {
    uint32_t key = 0;
    int32_t result = 0;
    std::string name{};
    uint32_t level = 0, pan = 0, root_key = 0, sample = 0;
  };
  struct Sample {
    uint32_t number = 0;
    int32_t result = 0;
    std::string name{};
    uint32_t length = 0;
  };
  // Only the items whose index entry is set; an entry of 0 means the bank leaves that item out.
  std::vector<Instrument> instruments{};
  std::vector<Percussion> percussion{};
  std::vector<Sample> samples{};  // every sample number below the header's count (at most 238)

  // Items that failed to load (0 when the header could not be read: see header_ok).
  size_t failures() const;
};

// Reads the header and index of the bank image, then loads every listed instrument, percussion
// patch and sample, each on its own, recording the loader's result.
BankReport inspect_bank(std::span<const uint8_t> bank);
// The same for a bank file; throws std::runtime_error naming the file when it cannot be read.
BankReport inspect_bank_file(const std::filesystem::path& path);

// The first item that fails to load, in words, and how many more do ("instrument 5 \"Piano\" fails
// to load: ..."); empty when every item loads or the header could not be read.
std::string describe_failures(const BankReport& report);

// `mkbank info`: one line per instrument, percussion patch and sample, then a summary.
void print_info(std::ostream& out, const BankReport& report, const std::string& name);
// `mkbank check`: one line per failure naming the item and the result in words.
void print_check(std::ostream& out, const BankReport& report, const std::string& name);

}  // namespace mediahost
