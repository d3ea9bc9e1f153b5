// The built-in bank's drum kit: taken from a SoundFont, written to and read from its file.
#include "mediahost/drum_kit.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "mediahost/sf2_import.h"
#include "mediahost/source.h"

namespace mediahost {

// The committed kit, compiled in by the build (cmake/embed_bytes.cmake).
extern const uint8_t kBuiltInDrumKit[];
extern const size_t kBuiltInDrumKitSize;

namespace {

// One drum for each key from 35 to 81: 81 - 35 + 1 = 47.
constexpr uint32_t kDrums = 47;
constexpr size_t kNameBytes = 32;
// Four single bytes (key, level, pan, root key), a 32-bit sample length and the name field: 40
// bytes.
constexpr size_t kRecordBytes = 4 + 4 + kNameBytes;

// Lowest byte first whatever the host's byte order; get_u32 reads the same order back.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Does no bounds check: the caller must know that four bytes exist at `at`.
uint32_t get_u32(std::span<const uint8_t> in, size_t at) {
  return in[at] | uint32_t{in[at + 1]} << 8 | uint32_t{in[at + 2]} << 16 | uint32_t{in[at + 3]} << 24;
}

}  // namespace

DrumKit drum_kit_from_sf2(std::span<const uint8_t> sf2) {
  const Sf2ImportResult imported = import_sf2(sf2, {.rate = 22050,
                                                    .drum_seconds = kDrumKitSeconds,
                                                    .drum_floor_db = kDrumKitFloorDb,
                                                    .percussion_only = true});
  DrumKit kit;
  for (const BankPercussion& p : imported.bank.percussion) {
    // A drum refers to its sample by number, not by position, hence the search.
    const auto s = std::find_if(imported.bank.samples.begin(), imported.bank.samples.end(),
                                [&](const BankSample& x) { return x.number == p.sample; });
    if (s == imported.bank.samples.end()) throw std::logic_error("a drum without its sample");
    BankPercussion drum = p;
    // Renumbers the sample to its position in the kit. Drums that share a sample each get their
    // own copy, so percussion[i] always uses samples[i], the pairing parse_drum_kit also produces.
    drum.sample = static_cast<uint32_t>(kit.samples.size());
    kit.samples.push_back({.number = drum.sample, .name = s->name.substr(0, kNameBytes), .data = s->data});
    kit.percussion.push_back(std::move(drum));
  }
  if (kit.percussion.size() != kDrums)
    throw std::runtime_error("the SoundFont's kit lacks some of the keys 35 to 81");
  return kit;
}

DrumKit drum_kit_from_sf2_file(const std::filesystem::path& path) {
  // Read outside the try block, so only import errors get the path put in front here.
  const Bytes bytes = read_file(path);
  try {
    return drum_kit_from_sf2(bytes);
  } catch (const std::exception& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

// Layout: "DKIT", the drum count, one record per drum, then all sample data in the same order. No
// offsets are stored; a reader finds each sample by adding up the lengths before it. With 47 drums
// the data starts at 8 + 47 * 40 = 1888.
std::vector<uint8_t> drum_kit_bytes(const DrumKit& kit) {
  std::vector<uint8_t> out = {'D', 'K', 'I', 'T'};
  put_u32(out, static_cast<uint32_t>(kit.percussion.size()));
  for (const BankPercussion& p : kit.percussion) {
    const BankSample& s = kit.samples.at(p.sample);
    out.insert(out.end(), {static_cast<uint8_t>(p.key), p.level, p.pan, p.rootKey});
    put_u32(out, static_cast<uint32_t>(s.data.size()));
    std::string name = s.name.substr(0, kNameBytes);
    // Zero padding keeps the records at a fixed size. A name that fills all 32 bytes has no
    // terminator.
    name.resize(kNameBytes, '\0');
    out.insert(out.end(), name.begin(), name.end());
  }
  for (const BankPercussion& p : kit.percussion) {
    const auto& data = kit.samples.at(p.sample).data;
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

DrumKit parse_drum_kit(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || !std::equal(bytes.begin(), bytes.begin() + 4, "DKIT"))
    throw std::runtime_error("not a drum kit (no \"DKIT\" at its start)");
  const uint32_t count = get_u32(bytes, 4);
  // The whole table is checked here, so the loop can read any record without further tests.
  if (count > 128 || bytes.size() < 8 + size_t{count} * kRecordBytes)
    throw std::runtime_error("the drum kit's table is cut short");
  DrumKit kit;
  size_t data = 8 + size_t{count} * kRecordBytes;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 8 + size_t{i} * kRecordBytes;
    const uint32_t length = get_u32(bytes, at + 4);
    // `data` never passes the end of the input, so this subtraction cannot wrap, whatever length
    // the record claims.
    if (length > bytes.size() - data) throw std::runtime_error("the drum kit's samples are cut short");
    const auto name = bytes.subspan(at + 8, kNameBytes);
    kit.percussion.push_back({.key = bytes[at],
                              .level = bytes[at + 1],
                              .pan = bytes[at + 2],
                              .rootKey = bytes[at + 3],
                              .sample = i});
    kit.samples.push_back(
        {.number = i,
         .name = std::string(name.begin(), std::find(name.begin(), name.end(), uint8_t{0})),
         .data = std::vector<uint8_t>(bytes.begin() + data, bytes.begin() + data + length)});
    data += length;
  }
  // The lengths must account for every byte, so a file with anything appended is rejected.
  if (data != bytes.size()) throw std::runtime_error("the drum kit has bytes after its last sample");
  return kit;
}

// A view of the compiled-in bytes, not a copy, still in file form.
std::span<const uint8_t> built_in_drum_kit() { return {kBuiltInDrumKit, kBuiltInDrumKitSize}; }

}  // namespace mediahost
