// The bank writer: item records, the RIFF chunk serializer and the layout of a "MONO" bank.
#include "mediahost/bank_writer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "bank/format.h"

namespace mediahost {
namespace {

// The file's layout as the library's reader sees it: list types, table sizes, record offsets.
namespace bf = bank_format;
constexpr const auto& kListTypes = bf::kListTypes;
constexpr const auto& kTableEntries = bf::kTableEntries;
static_assert(kHeaderBytes == bf::kHeaderBytes, "the writer's header size is the reader's");

size_t slot(BankListKind kind) { return static_cast<size_t>(kind); }

void put_u8(std::vector<uint8_t>& out, uint32_t value) { out.push_back(static_cast<uint8_t>(value)); }

void put_u16(std::vector<uint8_t>& out, uint32_t value) {
  put_u8(out, value);
  put_u8(out, value >> 8);
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  put_u16(out, value);
  put_u16(out, value >> 16);
}

// Overwrites four bytes already in the buffer, low byte first. Indexing is unchecked, so the
// caller must have written at least at + 4 bytes beforehand, as open_chunk does with its zero
// size.
void patch_u32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A name of exactly kNameBytes is accepted and fills the field with no terminating zero. Shorter
// names end in zeros because the records start out zero-filled.
void check_name(const std::string& name) {
  if (name.size() > bf::kNameBytes) throw std::invalid_argument("name longer than 32 bytes: " + name);
}

// Fields of a fixed-size record at the offsets the reader takes them from (little-endian).
void set_u8(std::vector<uint8_t>& record, uint32_t at, uint32_t value) { record.at(at) = static_cast<uint8_t>(value); }
void set_u16(std::vector<uint8_t>& record, uint32_t at, uint32_t value) {
  set_u8(record, at, value);
  set_u8(record, at + 1, value >> 8);
}
void set_u32(std::vector<uint8_t>& record, uint32_t at, uint32_t value) {
  set_u16(record, at, value);
  set_u16(record, at + 2, value >> 16);
}
// The length check has to come first: std::copy writes through a plain iterator and, unlike the
// at() calls in set_u8, would not stop at the end of the record.
void set_name(std::vector<uint8_t>& record, uint32_t at, const std::string& name) {
  check_name(name);
  std::copy(name.begin(), name.end(), record.begin() + at);
}

// Longer identifiers are rejected here because fourcc reads four characters and would silently
// drop the rest. Shorter ones are padded with spaces.
void put_id(std::vector<uint8_t>& out, std::string_view text) {
  if (text.size() > 4) throw std::invalid_argument("chunk identifier longer than four characters: " + std::string(text));
  put_u32(out, fourcc(text));
}

// Guards file positions as well as chunk sizes, since build() passes its layout offsets through
// here before storing them in 32 bits.
uint32_t checked_size(size_t size) {
  if (size > UINT32_MAX) throw std::invalid_argument("chunk larger than 4 GiB");
  return static_cast<uint32_t>(size);
}

// Writes a chunk header whose size is patched by `close_chunk` once the data is known.
size_t open_chunk(std::vector<uint8_t>& out, std::string_view id) {
  // The returned position is that of the identifier: the size field sits at start + 4 and the data
  // begins at start + 8.
  size_t start = out.size();
  put_id(out, id);
  put_u32(out, 0);
  return start;
}

// Without an override the size counts the bytes after the 8-byte header: a chunk opened at 12 in a
// buffer that now ends at 30 gets 10. The real size is checked even when an override replaces it,
// because the argument of value_or is evaluated first.
void close_chunk(std::vector<uint8_t>& out, size_t start, std::optional<uint32_t> size) {
  patch_u32(out, start + 4, size.value_or(checked_size(out.size() - start - 8)));
}

// Takes the record by value so the extra bytes can be appended to a private copy. They count
// towards the computed size, while knobs.size changes only the stored field, not the bytes
// written.
void put_item(std::vector<uint8_t>& out, uint32_t number, const ItemKnobs& knobs, std::vector<uint8_t> record) {
  record.insert(record.end(), knobs.extra.begin(), knobs.extra.end());
  size_t start = open_chunk(out, knobs.id.value_or(item_id(number)));
  out.insert(out.end(), record.begin(), record.end());
  close_chunk(out, start, knobs.size);
}

void put_region(std::vector<uint8_t>& out, const BankRegion& region) {
  namespace r = bf::region;
  std::vector<uint8_t> record(r::kBytes, 0);
  set_u8(record, r::kLowKey, region.lowKey);
  set_u8(record, r::kAux0, region.aux0);
  set_u16(record, r::kInterpolate, region.interpolate);
  set_u16(record, r::kMultiplyGain, region.multiplyGain);
  set_u16(record, r::kTuningTable, region.tuningTable);
  set_u8(record, r::kLevel, region.level);
  set_u8(record, r::kOneShot, region.oneShot);
  set_u32(record, r::kStartOffset, region.startOffset);
  set_u32(record, r::kLoopStart, region.loopStart);
  set_u32(record, r::kLoopLength, region.loopLength);
  set_u32(record, r::kLoopFraction, region.loopFraction);
  for (uint32_t k = 0; k < 4; ++k) set_u16(record, r::kEnvelope + 2 * k, region.envelope[k]);
  set_u32(record, r::kSample, region.sample);
  // The cast keeps the low eight bits, so an offset of -1 is stored as 0xFF.
  set_u8(record, r::kKeyOffset, static_cast<uint8_t>(region.keyOffset));
  out.insert(out.end(), record.begin(), record.end());
}

}  // namespace

// The first character lands in the low byte, so put_u32 writes the text in reading order: "RIFF"
// becomes 0x46464952. Going through uint8_t keeps characters above 127 from sign-extending into
// the other bytes.
uint32_t fourcc(std::string_view text) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '};
    value |= uint32_t{c} << (8 * i);
  }
  return value;
}

// Numbers below 10000 are left-aligned and padded with spaces, so 7 gives "7   ". Larger ones keep
// their last four digits with leading zeros, so 10007 gives "0007". Identifiers are therefore not
// unique: 2345 and 12345 both give "2345".
std::string item_id(uint32_t number) {
  std::string digits = std::to_string(number % 10000);
  if (number >= 10000) digits = std::string(4 - std::min<size_t>(digits.size(), 4), '0') + digits;
  digits.resize(4, ' ');
  return digits;
}

RiffChunk RiffChunk::plain(std::string_view id, std::vector<uint8_t> data) {
  RiffChunk chunk;
  chunk.id = std::string(id);
  chunk.data = std::move(data);
  return chunk;
}

RiffChunk RiffChunk::list(std::string_view type, std::vector<RiffChunk> children) {
  RiffChunk chunk;
  chunk.id = "LIST";
  chunk.type = std::string(type);
  chunk.children = std::move(children);
  return chunk;
}

RiffChunk RiffChunk::riff(std::string_view type, std::vector<RiffChunk> children) {
  RiffChunk chunk = list(type, std::move(children));
  chunk.id = "RIFF";
  return chunk;
}

// Writes the chunk depth first: header, list type, children, then its own data. Only "RIFF" and
// "LIST" chunks emit their type, so a type set on another identifier is ignored.
void append_chunk(std::vector<uint8_t>& out, const RiffChunk& chunk) {
  size_t start = open_chunk(out, chunk.id);
  if (chunk.id == "RIFF" || chunk.id == "LIST") put_id(out, chunk.type);
  for (const RiffChunk& child : chunk.children) append_chunk(out, child);
  out.insert(out.end(), chunk.data.begin(), chunk.data.end());
  // Measured before padding, so the pad byte depends on the real length and not on an overridden
  // size. Five data bytes give a stored size of 5 and 14 bytes in the buffer, and an enclosing
  // chunk counts all 14.
  uint32_t true_size = checked_size(out.size() - start - 8);
  close_chunk(out, start, chunk.size);
  if (chunk.pad && true_size % 2 != 0) out.push_back(0);
}

std::vector<uint8_t> serialize(const RiffChunk& chunk) {
  std::vector<uint8_t> out;
  append_chunk(out, chunk);
  return out;
}

std::vector<uint8_t> instrument_record(const BankInstrument& instrument) {
  namespace i = bf::instrument;
  static_assert(i::kParams + sizeof(instrument.params) == i::kCounts, "two parameter blocks fill the header");
  std::vector<uint8_t> out(i::kBytes, 0);
  set_name(out, i::kName, instrument.name);
  set_u8(out, i::kAux0, instrument.aux0);
  uint32_t at = i::kParams;
  // The blocks are laid end to end from kParams; the assertion above ensures that they stop
  // exactly where the region counts begin.
  for (const auto& block : instrument.params) {
    std::copy(block.begin(), block.end(), out.begin() + at);
    at += static_cast<uint32_t>(block.size());
  }
  for (uint32_t k = 0; k < 2; ++k) {
    const auto& layer = instrument.layers[k];
    // Each count is stored in one byte, so 256 regions would be recorded as 0.
    if (layer.size() > 255) throw std::invalid_argument("more than 255 regions in a layer");
    set_u8(out, i::kCounts + k, static_cast<uint32_t>(layer.size()));
  }
  // Regions follow the fixed header, first layer then second, with no separator. Only the counts
  // written above tell where the second layer starts.
  for (const auto& layer : instrument.layers)
    for (const BankRegion& region : layer) put_region(out, region);
  return out;
}

std::vector<uint8_t> percussion_record(const BankPercussion& percussion) {
  namespace p = bf::percussion;
  std::vector<uint8_t> out(p::kBytes, 0);
  set_name(out, p::kName, percussion.name);
  set_u8(out, p::kAux0, percussion.aux0);
  set_u8(out, p::kLevel, percussion.level);
  set_u8(out, p::kPan, percussion.pan);
  set_u8(out, p::kRootKey, percussion.rootKey);
  set_u16(out, p::kAux1, percussion.aux1);
  set_u32(out, p::kSample, percussion.sample);
  set_u8(out, p::kAux2, percussion.aux2);
  return out;
}

std::vector<uint8_t> format_record(const BankSample& sample) {
  namespace f = bf::format;
  std::vector<uint8_t> out(f::kBytes, 0);
  // Both fields default to the byte size of the data, and each can be overridden separately
  // without changing the wave data that is written.
  int32_t length = sample.length.value_or(static_cast<int32_t>(sample.data.size()));
  int32_t stored = sample.stored.value_or(static_cast<int32_t>(sample.data.size()));
  set_name(out, f::kName, sample.name);
  set_u32(out, f::kFormat, sample.format);
  set_u32(out, f::kLength, static_cast<uint32_t>(length));
  set_u32(out, f::kStored, static_cast<uint32_t>(stored));
  set_u16(out, f::kAux0, sample.aux0);
  set_u16(out, f::kAux1, sample.aux1);
  return out;
}

// Works in two passes. The first appends every chunk and notes its position in the layout, leaving
// the header and index tables as zeros; the second fills those in place. The split is needed
// because either may precede the lists it points to. Nothing may be inserted into the buffer after
// the first pass, or the recorded positions would be wrong.
BankImage BankWriter::build() const {
  const BankDescription& d = description_;
  BankImage image;
  std::vector<uint8_t>& out = image.bytes;
  BankLayout& layout = image.layout;

  auto write_list = [&](BankListKind kind) {
    const BankList& list = d.lists[slot(kind)];
    auto& items = layout.items[slot(kind)];
    size_t start = open_chunk(out, "LIST");
    layout.lists[slot(kind)] = checked_size(start);
    put_id(out, list.type.value_or(kListTypes[slot(kind)]));
    for (const RiffChunk& chunk : list.before) append_chunk(out, chunk);
    // Must run before put_item so that the position is that of the item's chunk header. Items are
    // keyed by number even when a knob changes the written identifier, and emplace keeps the first
    // position if a number repeats.
    auto record_item = [&](uint32_t number) { items.emplace(number, checked_size(out.size())); };
    switch (kind) {
      case BankListKind::Instruments:
        for (const BankInstrument& instrument : d.instruments) {
          record_item(instrument.program);
          put_item(out, instrument.program, instrument.knobs, instrument_record(instrument));
        }
        break;
      case BankListKind::Percussion:
        for (const BankPercussion& percussion : d.percussion) {
          record_item(percussion.key);
          put_item(out, percussion.key, percussion.knobs, percussion_record(percussion));
        }
        break;
      case BankListKind::Waves:
        for (const BankSample& sample : d.samples) {
          // A skipped sample is not recorded either, so its table entry stays zero unless
          // overridden, and an override that refers to it as an item throws.
          if (!sample.write_wave) continue;
          record_item(sample.number);
          put_item(out, sample.number, sample.wave_knobs, sample.data);
        }
        break;
      case BankListKind::Formats:
        for (const BankSample& sample : d.samples) {
          if (!sample.write_format) continue;
          record_item(sample.number);
          put_item(out, sample.number, sample.format_knobs, format_record(sample));
        }
        break;
    }
    for (const RiffChunk& chunk : list.after) append_chunk(out, chunk);
    close_chunk(out, start, list.size);
  };

  auto write_index = [&]() {
    size_t start = open_chunk(out, "LIST");
    layout.index = checked_size(start);
    put_id(out, "INDX");
    for (const IndexListEntry& entry : d.index_order) {
      if (const RiffChunk* chunk = std::get_if<RiffChunk>(&entry)) {
        append_chunk(out, *chunk);
        continue;
      }
      BankListKind kind = std::get<BankListKind>(entry);
      const BankIndex& index = d.index[slot(kind)];
      // The table is named after the default list type, even when the list itself is written with
      // an overridden one.
      size_t chunk_start = open_chunk(out, kListTypes[slot(kind)]);
      layout.index_chunks[slot(kind)] = checked_size(chunk_start);
      // The entries are filled in once every list has landed.
      out.insert(out.end(), index.bytes.value_or(kTableEntries[slot(kind)] * 4), 0);
      close_chunk(out, chunk_start, index.size);
    }
    close_chunk(out, start, std::nullopt);
  };

  // Layout positions count from the start of the buffer, so chunks placed before the form shift
  // all of them.
  for (const RiffChunk& chunk : d.before_form) append_chunk(out, chunk);
  size_t form_start = open_chunk(out, "RIFF");
  layout.form = checked_size(form_start);
  put_id(out, d.form_type);
  // Parts are written in the order given, and a part that is not listed is left out of the bank.
  for (const FormEntry& entry : d.form) {
    if (const RiffChunk* chunk = std::get_if<RiffChunk>(&entry)) {
      append_chunk(out, *chunk);
      continue;
    }
    switch (std::get<BankPart>(entry)) {
      case BankPart::Header: {
        size_t start = open_chunk(out, "mdat");
        layout.header = checked_size(start);
        out.insert(out.end(), d.header_length, 0);
        close_chunk(out, start, std::nullopt);
        break;
      }
      case BankPart::Index: write_index(); break;
      case BankPart::Instruments: write_list(BankListKind::Instruments); break;
      case BankPart::Percussion: write_list(BankListKind::Percussion); break;
      case BankPart::Waves: write_list(BankListKind::Waves); break;
      case BankPart::Formats: write_list(BankListKind::Formats); break;
    }
  }
  close_chunk(out, form_start, d.form_size);
  for (const RiffChunk& chunk : d.after_form) append_chunk(out, chunk);
  layout.end = checked_size(out.size());

  // The header: bank number, sample count and the four list offsets.
  std::array<uint32_t, 4> list_offsets{};
  // An explicit offset wins, then the position where the list was written; a list that was never
  // written points at the end of the file.
  for (size_t k = 0; k < 4; ++k) list_offsets[k] = d.lists[k].offset.value_or(layout.lists[k].value_or(layout.end));
  if (layout.header) {
    uint32_t highest = 0;
    // The default is the highest sample number plus one, not the number of samples: samples 0 and
    // 3 give 4, and no samples give 0.
    for (const BankSample& sample : d.samples) highest = std::max(highest, sample.number + 1);
    std::vector<uint8_t> header(kHeaderBytes, 0);
    set_u16(header, bf::kHeaderBankId, d.bankId);
    set_u16(header, bf::kHeaderSampleCount, d.sampleCount.value_or(static_cast<uint16_t>(highest)));
    for (uint32_t k = 0; k < 4; ++k) set_u32(header, bf::kHeaderListOffsets + 4 * k, list_offsets[k]);
    // A header chunk shorter than kHeaderBytes receives only the leading fields, and a longer one
    // keeps zeros after them. The 8 skips the chunk's identifier and size.
    std::copy_n(header.begin(), std::min(d.header_length, kHeaderBytes), out.begin() + *layout.header + 8);
  }

  // The index tables: each item's chunk offset from its list's header, then the overrides.
  for (size_t k = 0; k < 4; ++k) {
    if (!layout.index_chunks[k]) continue;
    auto kind = static_cast<BankListKind>(k);
    std::vector<uint32_t> table(kTableEntries[k], 0);
    // Percussion items are named by their key and indexed from key 35.
    auto entry_of = [&](uint32_t number) -> std::optional<uint32_t> {
      // Key 35 maps to entry 0 and key 38 to entry 3. Items below the first key or past the table
      // are still in the bank but get no entry.
      uint32_t first = kind == BankListKind::Percussion ? 35 : 0;
      if (number < first || number - first >= table.size()) return std::nullopt;
      return number - first;
    };
    auto offset_of = [&](uint32_t number) {
      auto found = layout.items[k].find(number);
      if (found == layout.items[k].end())
        throw std::invalid_argument("index entry points at item " + std::to_string(number) + ", which is not written");
      // Offsets count from the list's "LIST" identifier, so an item directly after the 12-byte
      // list header gets 12 and a written item never gets 0. Reading the list position is valid
      // here because a recorded item implies that its list was written.
      return found->second - *layout.lists[k];
    };
    for (const auto& [number, offset] : layout.items[k])
      if (auto e = entry_of(number)) table[*e] = offset - *layout.lists[k];
    // Runs after the automatic entries so that overrides win. The map key is a table position,
    // whereas an Item value is an item number: for percussion, position 0 with value 38 points the
    // entry of key 35 at item 38.
    for (const auto& [e, entry] : d.index[k].entries) {
      if (e >= table.size()) throw std::invalid_argument("index entry beyond its table");
      table[e] = entry.kind == IndexEntry::Kind::Item ? offset_of(entry.value) : entry.value;
    }
    std::vector<uint8_t> bytes;
    for (uint32_t value : table) put_u32(bytes, value);
    uint32_t data_size = d.index[k].bytes.value_or(kTableEntries[k] * 4);
    // A chunk with an overridden byte count shorter than the table truncates it, and a longer one
    // keeps its trailing zeros.
    std::copy_n(bytes.begin(), std::min<size_t>(data_size, bytes.size()), out.begin() + *layout.index_chunks[k] + 8);
  }
  return image;
}

// The bank is built completely before the file is opened, so an exception from build() leaves an
// existing file untouched.
void BankWriter::write_file(const std::filesystem::path& path) const { write_bytes(path, build().bytes); }

void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error(path.string() + ": cannot open for writing");
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the check after it catches failures of both the write
  // and the flush.
  file.close();
  if (!file) throw std::runtime_error(path.string() + ": write failed");
}

}  // namespace mediahost
