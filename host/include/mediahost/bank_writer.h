// The bank writer: builds a sound bank (a RIFF form of type "MONO") from an in-memory description.
//
// A description with its defaults gives a well-formed bank: the form holds the 256-byte "mdat"
// header, the "INDX" list with its four index chunks, then the instrument, percussion, wave and
// format lists, and every index entry and header offset is filled in from where the items land.
// Every part can also be damaged on purpose (sizes that lie, missing or reordered chunks, entries
// that point elsewhere, unrelated chunks in between) so that tests can build the banks a reader
// must reject or tolerate.
//
//   mediahost::BankDescription bank;
//   bank.samples.push_back({.number = 0, .name = "sine", .data = sine_bytes});
//   mediahost::BankInstrument piano{.program = 0, .name = "piano"};
//   piano.layers[0].push_back({.lowKey = 0, .sample = 0});
//   bank.instruments.push_back(piano);
//   mediahost::BankImage image = mediahost::BankWriter(bank).build();
//   // image.bytes is the bank; image.layout says where each chunk landed.
//
// All numbers are written little-endian. Chunks follow one another with no pad byte unless a
// chunk asks for one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mediahost {

// Packs four characters, the first in the low byte (shorter text is padded with spaces).
uint32_t fourcc(std::string_view text);

// The identifier under which the bank stores item `number`: its decimal digits, left-aligned and
// padded with spaces to four characters; a longer number keeps its last four digits.
std::string item_id(uint32_t number);

// One RIFF chunk of any kind. A plain chunk holds `data`; a "RIFF" or "LIST" chunk holds its
// four-character `type` followed by its `children` (and then `data`, normally empty).
struct RiffChunk {
  std::string id{};    // four characters (shorter text is padded with spaces)
  std::string type{};  // "RIFF"/"LIST" only: the form or list type
  std::vector<uint8_t> data{};
  std::vector<RiffChunk> children{};
  std::optional<uint32_t> size{};  // the size written in the header; default: the true size
  bool pad = false;              // append a zero byte after an odd-sized chunk (the bank uses none)

  static RiffChunk plain(std::string_view id, std::vector<uint8_t> data);
  static RiffChunk list(std::string_view type, std::vector<RiffChunk> children);
  static RiffChunk riff(std::string_view type, std::vector<RiffChunk> children);
};

// Serializes one chunk (with its children) onto `out`.
void append_chunk(std::vector<uint8_t>& out, const RiffChunk& chunk);
std::vector<uint8_t> serialize(const RiffChunk& chunk);

// Damage that any item chunk can carry.
struct ItemKnobs {
  std::optional<uint32_t> size{};  // the size written in the item's header; default: the true size
  std::vector<uint8_t> extra{};    // bytes appended to the item's data (counted in the true size)
  std::optional<std::string> id{};  // identifier to write instead of item_id(number)
};

// One region of an instrument layer (54 bytes in the file). Fields the reader does not interpret
// are written as zeros.
struct BankRegion {
  uint8_t lowKey = 0;  // lowest key served
  uint8_t aux0 = 0;    // second key byte, kept by the reader, not consulted
  uint16_t interpolate = 0;
  uint16_t multiplyGain = 0;
  uint16_t tuningTable = 0;
  uint8_t level = 127;
  uint8_t oneShot = 0;
  uint32_t startOffset = 0;
  uint32_t loopStart = 0;
  uint32_t loopLength = 0;
  uint32_t loopFraction = 0;  // low byte: 1/256 sample
  std::array<uint16_t, 4> envelope{};  // attack, decay, sustain level, release
  uint32_t sample = 0;
  int8_t keyOffset = 0;
};

inline constexpr uint32_t kRegionBytes = 54;
inline constexpr uint32_t kInstrumentFixedBytes = 146;
inline constexpr uint32_t kPercussionBytes = 46;
inline constexpr uint32_t kFormatBytes = 52;
inline constexpr uint32_t kHeaderBytes = 256;
inline constexpr uint32_t kSampleFormat = 0x01000010;

// An instrument item, named by its program number. The region counts written are the sizes of
// the two layers (up to 255; more than 12 makes a bank the reader rejects).
struct BankInstrument {
  uint32_t program = 0;
  std::string name{};  // up to 32 bytes, NUL-padded
  uint8_t aux0 = 0;  // offset 42, kept by the reader, not consulted
  std::array<std::array<uint8_t, 50>, 2> params{};  // the two parameter blocks, not interpreted
  std::array<std::vector<BankRegion>, 2> layers{};
  ItemKnobs knobs{};
};

// A percussion item, named by its MIDI key (35 to 81); its index entry is key - 35.
struct BankPercussion {
  uint32_t key = 35;
  std::string name{};
  uint8_t aux0 = 0;
  uint8_t level = 127;
  uint8_t pan = 64;
  uint8_t rootKey = 0;
  uint16_t aux1 = 0;
  uint32_t sample = 0;
  uint8_t aux2 = 0;
  ItemKnobs knobs{};
};

// A sample: its format record (in the format list) and its wave chunk (in the wave list), both
// named by the sample number.
struct BankSample {
  uint32_t number = 0;
  std::string name{};
  std::vector<uint8_t> data{};  // signed 8-bit PCM, the wave chunk's data
  uint32_t format = kSampleFormat;
  std::optional<int32_t> length{};  // default: data.size()
  std::optional<int32_t> stored{};  // bytes stored in the wave chunk; default: data.size()
  uint16_t aux0 = 0;
  uint16_t aux1 = 0;
  bool write_format = true;  // false: no format record for this sample
  bool write_wave = true;    // false: no wave chunk for this sample
  ItemKnobs format_knobs{};
  ItemKnobs wave_knobs{};
};

// One entry of an index table: by default the offset of the item's own chunk header from its
// list's header. Overrides point it at another item's chunk (any earlier chunk makes the reader
// search forward) or give the raw value (0 points at the list header, 12 at the list's first chunk).
struct IndexEntry {
  enum class Kind { Item, Raw };
  Kind kind = Kind::Raw;
  uint32_t value = 0;

  static IndexEntry item(uint32_t number) { return {Kind::Item, number}; }
  static IndexEntry raw(uint32_t value) { return {Kind::Raw, value}; }
};

enum class BankListKind { Instruments, Percussion, Waves, Formats };

// One index chunk ("INST", "PERC", "WAVE" or "fmt ") inside the "INDX" list.
struct BankIndex {
  std::optional<uint32_t> bytes{};  // the chunk's data size; default: the whole table (512, 188, 952, 952).
                                  // Bytes past the table are zeros.
  std::map<uint32_t, IndexEntry> entries{};  // overrides by table entry
  std::optional<uint32_t> size{};            // the size written in the header; default: `bytes`
};

// One item list ("LIST" of type "INST", "PERC", "WAVE" or "fmt ").
struct BankList {
  std::optional<std::string> type{};  // default: the list's own type
  std::vector<RiffChunk> before{};    // unrelated chunks before the items
  std::vector<RiffChunk> after{};     // unrelated chunks after the items
  std::optional<uint32_t> size{};     // the size written in the header; default: the true size
  std::optional<uint32_t> offset{};   // the header's offset for this list; default: where it lands
                                    // (a list left out of the form defaults to the end of the file)
};

// The parts of the "MONO" form; `form` lists them in file order and may leave any out or add
// unrelated chunks between them.
enum class BankPart { Header, Index, Instruments, Percussion, Waves, Formats };
using FormEntry = std::variant<BankPart, RiffChunk>;
using IndexListEntry = std::variant<BankListKind, RiffChunk>;

struct BankDescription {
  uint16_t bankId = 0;
  std::optional<uint16_t> sampleCount{};  // default: highest sample number + 1 (0 without samples)
  uint32_t header_length = kHeaderBytes;  // bytes of the header the "mdat" chunk holds

  std::vector<BankInstrument> instruments{};  // written in this order
  std::vector<BankPercussion> percussion{};
  std::vector<BankSample> samples{};

  std::array<BankIndex, 4> index{};  // by BankListKind
  std::array<BankList, 4> lists{};   // by BankListKind

  std::string form_type = "MONO";
  std::vector<FormEntry> form = {BankPart::Header,      BankPart::Index, BankPart::Instruments,
                                 BankPart::Percussion,  BankPart::Waves, BankPart::Formats};
  std::vector<IndexListEntry> index_order = {BankListKind::Instruments, BankListKind::Percussion,
                                             BankListKind::Waves, BankListKind::Formats};
  std::optional<uint32_t> form_size{};    // the size written in the form header
  std::vector<RiffChunk> before_form{};   // top-level chunks before the form
  std::vector<RiffChunk> after_form{};    // top-level chunks after the form

  BankIndex& index_of(BankListKind kind) { return index[static_cast<size_t>(kind)]; }
  BankList& list_of(BankListKind kind) { return lists[static_cast<size_t>(kind)]; }
};

// Where each part of a built bank landed: file offsets of chunk headers.
struct BankLayout {
  uint32_t form = 0;
  std::optional<uint32_t> header{};  // the "mdat" chunk
  std::optional<uint32_t> index{};   // the "INDX" list
  std::array<std::optional<uint32_t>, 4> index_chunks{};  // by BankListKind
  std::array<std::optional<uint32_t>, 4> lists{};         // by BankListKind
  std::array<std::map<uint32_t, uint32_t>, 4> items{};    // by BankListKind: item number -> offset
  uint32_t end = 0;  // size of the file

  std::optional<uint32_t> list(BankListKind kind) const { return lists[static_cast<size_t>(kind)]; }
  // Offset of the item's chunk header; throws std::out_of_range if it was not written.
  uint32_t item(BankListKind kind, uint32_t number) const { return items[static_cast<size_t>(kind)].at(number); }
  // File offset of the first data byte of the item's chunk.
  uint32_t item_data(BankListKind kind, uint32_t number) const { return item(kind, number) + 8; }
};

struct BankImage {
  std::vector<uint8_t> bytes{};
  BankLayout layout{};
};

// The bytes of one item record, as the bank stores them (without the chunk header).
std::vector<uint8_t> instrument_record(const BankInstrument& instrument);
std::vector<uint8_t> percussion_record(const BankPercussion& percussion);
std::vector<uint8_t> format_record(const BankSample& sample);

class BankWriter {
 public:
  explicit BankWriter(BankDescription description) : description_(std::move(description)) {}

  const BankDescription& description() const { return description_; }
  BankDescription& description() { return description_; }

  // Builds the bank. Throws std::invalid_argument for a description that cannot be written
  // (an identifier longer than four characters, an item or region count beyond what a field holds).
  BankImage build() const;

  // Builds the bank and writes it to `path`; throws std::runtime_error naming the file on failure.
  void write_file(const std::filesystem::path& path) const;

 private:
  BankDescription description_{};
};

// Writes bytes to a file; throws std::runtime_error naming the file on failure.
void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace mediahost
