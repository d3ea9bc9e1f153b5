// Writes the bank_load seeds into the directory named on the command line: the fuzz bank, the
// smallest bank an instance accepts, a slice of the default bank, and banks damaged on purpose.
// Each file is one settings byte followed by the bank image.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "mediahost/bank_synth.h"

namespace {

void write_seed(const std::filesystem::path& dir, const std::string& name, uint8_t settings,
                const mediahost::BankDescription& bank) {
  std::vector<uint8_t> bytes{settings};
  const std::vector<uint8_t> image = mediahost::BankWriter(bank).build().bytes;
  bytes.insert(bytes.end(), image.begin(), image.end());
  mediahost::write_bytes(dir / name, bytes);
}

// A few programs and drums of the default bank with the samples they play, cut short.
mediahost::BankDescription default_slice() {
  const mediahost::BankDescription full = mediahost::default_bank_description();
  mediahost::BankDescription slice;
  slice.bankId = full.bankId;
  std::set<uint32_t> samples;
  for (const auto& instrument : full.instruments) {
    if (instrument.program != 0 && instrument.program != 33 && instrument.program != 73) continue;
    slice.instruments.push_back(instrument);
    for (const auto& layer : instrument.layers)
      for (const auto& region : layer) samples.insert(region.sample);
  }
  for (const auto& drum : full.percussion) {
    if (drum.key != 36 && drum.key != 42) continue;
    slice.percussion.push_back(drum);
    samples.insert(drum.sample);
  }
  for (const auto& sample : full.samples) {
    if (samples.count(sample.number)) slice.samples.push_back(sample);
  }
  return slice;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bank_seeds DIRECTORY\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  write_seed(dir, "fuzz_bank", 0x00, fuzz::fuzz_bank_description());
  // The damaged banks start from the first programs and drums of the fuzz bank, to stay small.
  mediahost::BankDescription fuzz_bank = fuzz::fuzz_bank_description();
  fuzz_bank.instruments.resize(12);
  fuzz_bank.percussion.resize(10);
  write_seed(dir, "small_callbacks_44k_effects", 0x3F, fuzz_bank);
  write_seed(dir, "empty_bank", 0x21, mediahost::BankDescription{});
  write_seed(dir, "default_slice", 0xA2, default_slice());

  mediahost::BankDescription lying = fuzz_bank;
  lying.samples[0].length = 100000;
  lying.instruments[3].knobs.size = 20;
  lying.percussion[1].knobs.size = 4000;
  lying.samples[1].wave_knobs.size = 50;
  write_seed(dir, "lying_sizes", 0x20, lying);

  mediahost::BankDescription pointers = fuzz_bank;
  pointers.index_of(mediahost::BankListKind::Instruments).entries[5] = mediahost::IndexEntry::item(9);
  pointers.index_of(mediahost::BankListKind::Waves).entries[1] = mediahost::IndexEntry::raw(12);
  pointers.index_of(mediahost::BankListKind::Formats).entries[2] = mediahost::IndexEntry::raw(0);
  pointers.instruments[7].layers[0][0].sample = 200;
  pointers.instruments[8].layers[0][0].loopStart = 1000;
  pointers.instruments[9].layers[0][0].startOffset = 0xFFFFFFF0u;
  pointers.samples[2].write_wave = false;
  pointers.sampleCount = 238;
  write_seed(dir, "bad_pointers", 0x01, pointers);

  mediahost::BankDescription reordered = fuzz_bank;
  reordered.form = {mediahost::BankPart::Header, mediahost::BankPart::Index, mediahost::BankPart::Formats,
                    mediahost::BankPart::Waves, mediahost::BankPart::Percussion};
  reordered.list_of(mediahost::BankListKind::Waves).before.push_back(mediahost::RiffChunk::plain("junk", {1, 2, 3}));
  write_seed(dir, "reordered_lists", 0x24, reordered);
  return 0;
}
