// Bank inspection: the bank is read in place as a memory stream and every item goes through the
// library's loaders, so what `check` reports is exactly what a decoder would meet.
#include "mediahost/bank_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <memory>

#include "bank/bank.h"
#include "mediahost/diagnose.h"
#include "bank/loader.h"

namespace mediahost {
namespace {

// Gives every request a fresh zeroed block and ignores the record, so nothing is shared between
// objects. A size of 0 becomes 1, since calloc may return null for an empty request, which would
// then look like a lack of memory.
int32_t heap_alloc(void** block, uint32_t size, MidiAllocRecord*) {
  *block = std::calloc(1, size ? size : 1);
  return *block ? 0 : -1;
}
int32_t heap_free(void* block, MidiAllocRecord*) {
  std::free(block);
  return 0;
}

// The loader state for one bank image: header, index and loaded objects, freed on destruction.
struct Loader {
  MidiStream stream{};
  MidiCallbackTable callbacks{};
  std::unique_ptr<MidiBankState> state = std::make_unique<MidiBankState>();
  std::unique_ptr<MidiPatchTables> tables = std::make_unique<MidiPatchTables>();

  explicit Loader(std::span<const uint8_t> bank) {
    // The stream points into the caller's bytes and copies nothing, so the bank must outlive this
    // object. The cast only drops const to fit the handle's type.
    stream.handle = const_cast<uint8_t*>(bank.data());
    stream.cursor = bank.data();
    // Fits in 32 bits because inspect_bank turns larger banks away before it builds a Loader.
    stream.size = static_cast<uint32_t>(bank.size());
    stream.type = MIDI_STREAM_MEMORY;
    callbacks.alloc = heap_alloc;
    callbacks.free = heap_free;
    std::memset(state.get(), 0, sizeof(MidiBankState));
    std::memset(tables.get(), 0, sizeof(MidiPatchTables));
  }
  // The destructor body runs before the members are destroyed, so the tables, the state and the
  // callbacks are all still there for the library to walk and free.
  ~Loader() { _midiFreeAllInstruments(&callbacks, tables.get(), state.get()); }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
};

// A name may fill its field with no terminating zero, so the search for its end stops at
// kNameBytes.
std::string name_of(const char (&field)[kNameBytes]) { return std::string(field, strnlen(field, kNameBytes)); }

}  // namespace

const char* load_result_text(int32_t code) {
  switch (code) {
    case MIDI_OK: return "loaded";
    case MIDI_ERR_FAILED: return "damaged or missing item (wrong size, too many regions or a bad sample number)";
    case MIDI_ERR_NOMEM: return "no memory for the item";
    case MIDI_ERR_INVALID: return "invalid request";
    case MIDI_ERR_UNSUPPORTED: return "unsupported sample format";
    default: return "unknown result";
  }
}

// Each comparison adds 0 or 1. Items the bank does not have are not in the lists and so do not
// count as failures.
size_t BankReport::failures() const {
  size_t n = 0;
  for (const auto& i : instruments) n += i.result != MIDI_OK;
  for (const auto& p : percussion) n += p.result != MIDI_OK;
  for (const auto& s : samples) n += s.result != MIDI_OK;
  return n;
}

BankReport inspect_bank(std::span<const uint8_t> bank) {
  BankReport report;
  report.bytes = bank.size();
  // Checked before the Loader is built, which would cut a longer size down to 32 bits.
  if (bank.size() > 0xFFFFFFFFu) {
    report.fault = "too large for a sound bank (4 GiB at most)";
    return report;
  }
  Loader loader(bank);
  if (_midiParseBankHeader(&loader.stream, &loader.callbacks, loader.state.get()) != 0) {
    // The library only says that parsing failed, so the bytes themselves are examined again for a
    // reason to show.
    report.fault = diagnose_bank(bank);
    return report;
  }
  report.header_ok = true;
  report.bank_id = static_cast<uint16_t>(bank_header_u16(loader.state.get(), kHeaderBankId));
  report.sample_count = static_cast<uint16_t>(bank_header_u16(loader.state.get(), kHeaderSampleCount));

  // Samples first, each on its own, so a bad sample is reported once under its own number.
  const uint32_t samples = std::min<uint32_t>(report.sample_count, kBankSamples);
  // The count comes from the bank, so it is capped at kBankSamples before it serves as an index
  // into the sample table.
  for (uint32_t s = 0; s < samples; ++s) {
    BankReport::Sample item{.number = s};
    item.result = ssrvGetSample(&loader.stream, &loader.callbacks, loader.state.get(), s, loader.tables->samples);
    // The details depend on the loaded object and not on the result code. When the loader left no
    // object, the entry keeps its empty name but is still listed with its result.
    if (const MidiSample* sample = loader.tables->samples[s]) {
      item.name = name_of(sample->name);
      item.length = sample->length;
    }
    report.samples.push_back(std::move(item));
  }
  for (uint32_t p = 0; p < kBankInstruments; ++p) {
    // An offset of 0 marks a program the bank does not define. It is left out of the report and is
    // not a failure.
    if (loader.state->instrumentOffsets[p] == 0) continue;
    BankReport::Instrument item{.program = p};
    // Gets the same sample table that the loop above filled, along with the instrument table that
    // receives the patch.
    item.result = ssrvGetInstrPatch(&loader.stream, &loader.callbacks, loader.state.get(), p,
                                    loader.tables->samples, loader.tables->instruments);
    if (const MidiInstrPatch* patch = loader.tables->instruments[p]) {
      item.name = name_of(patch->name);
      for (int layer = 0; layer < 2; ++layer) {
        for (const MidiRegion* region : patch->layerRegions[layer]) {
          // The first null pointer ends a layer's list of regions.
          if (!region) break;
          // Still 0 before the first region is counted, so this keeps the low key of the layer's
          // first region.
          if (item.regions[layer] == 0) item.layer_low_keys[layer] = region->lowKey;
          ++item.regions[layer];
          // Holds one number for each region, with repeats, in layer order. A region without a
          // sample shows as 0, the same as sample number 0.
          item.samples.push_back(region->sample ? region->sample->index : 0);
        }
      }
    }
    report.instruments.push_back(std::move(item));
  }
  for (uint32_t i = 0; i < kBankPercussion; ++i) {
    if (loader.state->percussionOffsets[i] == 0) continue;
    // The report speaks of keys while the loader and its tables use the index: index 0 is
    // kFirstPercussionKey.
    BankReport::Percussion item{.key = i + kFirstPercussionKey};
    item.result = ssrvGetPercPatch(&loader.stream, &loader.callbacks, loader.state.get(), i,
                                   loader.tables->samples, loader.tables->percussion);
    if (const MidiPercPatch* patch = loader.tables->percussion[i]) {
      item.name = name_of(patch->name);
      item.level = patch->level;
      item.pan = patch->pan;
      item.root_key = patch->rootKey;
      item.sample = patch->sample ? patch->sample->index : 0;
    }
    report.percussion.push_back(std::move(item));
  }
  return report;
}

BankReport inspect_bank_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(path.string() + ": cannot read");
  // The bytes end with this function. Item names were copied into strings, so they do not point
  // back into the image.
  return inspect_bank(bytes);
}

// Builds one line that names the first failing item and counts the others. It is empty when
// nothing failed, and also when the header could not be read, which report.fault covers.
std::string describe_failures(const BankReport& report) {
  const size_t failures = report.failures();
  if (!report.header_ok || failures == 0) return {};
  std::string first;
  int32_t code = MIDI_OK;
  // Keeps the first failure it meets across all three calls: once `first` is filled, later items
  // are skipped. The order of the calls is therefore the order of preference, with an instrument
  // named ahead of a sample that fails too.
  const auto pick = [&](const auto& items, const char* kind, auto number) {
    for (const auto& item : items) {
      if (!first.empty() || item.result == MIDI_OK) continue;
      first = std::string(kind) + " " + std::to_string(number(item)) + (item.name.empty() ? "" : " \"" + item.name + "\"");
      code = item.result;
    }
  };
  pick(report.instruments, "instrument", [](const BankReport::Instrument& i) { return i.program; });
  pick(report.percussion, "percussion key", [](const BankReport::Percussion& p) { return p.key; });
  pick(report.samples, "sample", [](const BankReport::Sample& s) { return s.number; });
  std::string text = first + " fails to load: " + load_result_text(code);
  // The named item is taken off the count: with 3 failures the text goes on with "2 more items
  // fail".
  if (failures > 1) text += "; " + std::to_string(failures - 1) + " more items fail ('mkbank check' lists them)";
  return text;
}

namespace {

std::string header_fault(const BankReport& report) {
  return report.fault.empty() ? "not a readable sound bank (no bank header or index)" : report.fault;
}

void print_failure(std::ostream& out, const std::string& name, const std::string& what, int32_t code) {
  out << name << ": " << what << ": " << load_result_text(code) << " (" << code << ")\n";
}

}  // namespace

void print_info(std::ostream& out, const BankReport& report, const std::string& name) {
  if (!report.header_ok) {
    out << name << ": " << header_fault(report) << '\n';
    return;
  }
  // This line gives the sample count from the header. The closing line counts the samples that
  // were tried, which is smaller when the header claims more than kBankSamples.
  out << name << ": bank " << report.bank_id << ", " << report.bytes << " bytes, " << report.instruments.size()
      << " instruments, " << report.percussion.size() << " percussion patches, " << report.sample_count
      << " samples\n";
  for (const auto& i : report.instruments) {
    out << "instrument " << i.program << " \"" << i.name << "\"";
    if (i.result != MIDI_OK) {
      out << ": " << load_result_text(i.result) << " (" << i.result << ")\n";
      continue;
    }
    // The second layer appears when it has regions: "5 + 5 regions" for two layers of five, "5
    // regions" for one.
    out << ": " << i.regions[0] << (i.regions[1] ? " + " + std::to_string(i.regions[1]) : std::string()) << " regions, samples";
    for (uint32_t s : i.samples) out << ' ' << s;
    out << '\n';
  }
  for (const auto& p : report.percussion) {
    out << "percussion " << p.key << " \"" << p.name << "\"";
    if (p.result != MIDI_OK) {
      out << ": " << load_result_text(p.result) << " (" << p.result << ")\n";
      continue;
    }
    out << ": sample " << p.sample << ", level " << p.level << ", pan " << p.pan << ", root key " << p.root_key
        << '\n';
  }
  uint64_t sample_bytes = 0;
  for (const auto& s : report.samples) {
    out << "sample " << s.number << " \"" << s.name << "\"";
    if (s.result != MIDI_OK) {
      out << ": " << load_result_text(s.result) << " (" << s.result << ")\n";
      continue;
    }
    out << ": " << s.length << " bytes\n";
    // Failed samples have left the loop by now, so the total covers loaded data.
    sample_bytes += s.length;
  }
  out << name << ": " << report.instruments.size() << " instruments, " << report.percussion.size()
      << " percussion patches, " << report.samples.size() << " samples (" << sample_bytes << " bytes of sample data), "
      << report.failures() << " failing\n";
}

// Prints failures and nothing else, so a bank that loads in full gives no output. Samples come
// first, ahead of the instruments and percussion that may fail because of them.
void print_check(std::ostream& out, const BankReport& report, const std::string& name) {
  if (!report.header_ok) {
    out << name << ": " << header_fault(report) << '\n';
    return;
  }
  for (const auto& s : report.samples)
    if (s.result != MIDI_OK) print_failure(out, name, "sample " + std::to_string(s.number), s.result);
  for (const auto& i : report.instruments)
    if (i.result != MIDI_OK) print_failure(out, name, "instrument " + std::to_string(i.program), i.result);
  for (const auto& p : report.percussion)
    if (p.result != MIDI_OK) print_failure(out, name, "percussion key " + std::to_string(p.key), p.result);
}

}  // namespace mediahost
