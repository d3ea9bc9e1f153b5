// SoundFont 2 import: a bounds-checked reader of the RIFF "sfbk" form and its preset, instrument
// and sample tables, zone resolution, and the conversion of each used sample (windowed-sinc
// resampling to an exact ratio, loop points kept on the output grid, 8-bit quantisation with dither).
#include "mediahost/sf2_import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace mediahost {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOutputRate = 22050.0;  // the rate the tuning tables assume
constexpr uint32_t kMaxSamples = 238;
constexpr size_t kMaxRegions = 12;

uint16_t u16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t u32(std::span<const uint8_t> b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

// ---------------------------------------------------------------------------------------------
// Reading

struct Chunk {
  std::string id;
  std::span<const uint8_t> data;
};

// The chunks inside `data` (a list's body), each checked against the bytes that remain.
std::vector<Chunk> chunks_of(std::span<const uint8_t> data, const char* where) {
  std::vector<Chunk> out;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    const uint32_t size = u32(data, at + 4);
    if (size > data.size() - at - 8)
      throw Sf2Error(std::string("chunk '") + std::string(reinterpret_cast<const char*>(&data[at]), 4) + "' in " +
                     where + " runs past its end");
    out.push_back({std::string(reinterpret_cast<const char*>(&data[at]), 4), data.subspan(at + 8, size)});
    at += 8 + size + (size & 1);
  }
  return out;
}

struct Generator {
  uint16_t oper;
  uint16_t amount;
  int16_t value() const { return static_cast<int16_t>(amount); }
  uint8_t lo() const { return static_cast<uint8_t>(amount & 0xFF); }
  uint8_t hi() const { return static_cast<uint8_t>(amount >> 8); }
};

struct SampleHeader {
  std::string name;
  uint32_t start, end, loop_start, loop_end, rate;
  uint8_t pitch;
  int8_t correction;
  uint16_t type;
};

enum Gen : uint16_t {
  kStartOffset = 0, kEndOffset = 1, kLoopStartOffset = 2, kLoopEndOffset = 3, kStartCoarse = 4,
  kEndCoarse = 12, kPan = 17, kAttack = 34, kHold = 35, kDecay = 36, kSustain = 37, kRelease = 38,
  kInstrument = 41, kKeyRange = 43, kVelRange = 44, kStartLoopCoarse = 45, kAttenuation = 48,
  kEndLoopCoarse = 50, kCoarseTune = 51, kFineTune = 52, kSampleId = 53, kSampleModes = 54, kRootKey = 58,
  kGenCount = 61
};

struct SoundFont {
  std::span<const uint8_t> samples;  // 16-bit little-endian
  struct Preset { std::string name; uint16_t program, bank, bag; };
  struct Instrument { std::string name; uint16_t bag; };
  std::vector<Preset> presets;           // with the terminal record
  std::vector<Instrument> instruments;   // with the terminal record
  std::vector<uint16_t> pbag, ibag;      // generator index of each zone, with the terminal zone
  std::vector<Generator> pgen, igen;
  std::vector<SampleHeader> headers;

  uint32_t sample_points() const { return static_cast<uint32_t>(samples.size() / 2); }
  double point(int64_t i) const {
    if (i < 0 || i >= sample_points()) return 0.0;
    return static_cast<int16_t>(u16(samples, static_cast<size_t>(i) * 2)) / 32768.0;
  }
};

std::string name20(std::span<const uint8_t> b, size_t at) {
  const char* p = reinterpret_cast<const char*>(&b[at]);
  return std::string(p, strnlen(p, 20));
}

template <typename T, typename F>
std::vector<T> table(std::span<const uint8_t> data, size_t record, const char* what, F read) {
  if (data.size() % record != 0 || data.size() / record < 2)
    throw Sf2Error(std::string("the '") + what + "' table has a size that is not a whole number of records");
  std::vector<T> out;
  for (size_t at = 0; at < data.size(); at += record) out.push_back(read(data, at));
  return out;
}

SoundFont parse(std::span<const uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "sfbk", 4) != 0)
    throw Sf2Error("not a SoundFont 2 file (no RIFF 'sfbk' form)");
  const uint32_t size = u32(file, 4);
  if (size < 4 || size > file.size() - 8) throw Sf2Error("the file is truncated (its RIFF size runs past the end)");
  SoundFont sf;
  std::map<std::string, std::span<const uint8_t>> pdta;
  bool have_samples = false;
  for (const Chunk& list : chunks_of(file.subspan(12, size - 4), "the sfbk form")) {
    if (list.id != "LIST" || list.data.size() < 4) continue;
    const std::string type(reinterpret_cast<const char*>(list.data.data()), 4);
    for (const Chunk& c : chunks_of(list.data.subspan(4), type.c_str())) {
      if (type == "sdta" && c.id == "smpl") {
        sf.samples = c.data;
        have_samples = true;
      } else if (type == "pdta") {
        pdta[c.id] = c.data;
      }
    }
  }
  if (!have_samples) throw Sf2Error("no sample data ('smpl' chunk)");
  for (const char* id : {"phdr", "pbag", "pgen", "inst", "ibag", "igen", "shdr"})
    if (!pdta.count(id)) throw Sf2Error(std::string("no '") + id + "' table");

  sf.presets = table<SoundFont::Preset>(pdta["phdr"], 38, "phdr", [](auto b, size_t at) {
    return SoundFont::Preset{name20(b, at), u16(b, at + 20), u16(b, at + 22), u16(b, at + 24)};
  });
  sf.instruments = table<SoundFont::Instrument>(pdta["inst"], 22, "inst", [](auto b, size_t at) {
    return SoundFont::Instrument{name20(b, at), u16(b, at + 20)};
  });
  sf.pbag = table<uint16_t>(pdta["pbag"], 4, "pbag", [](auto b, size_t at) { return u16(b, at); });
  sf.ibag = table<uint16_t>(pdta["ibag"], 4, "ibag", [](auto b, size_t at) { return u16(b, at); });
  auto gen = [](auto b, size_t at) { return Generator{u16(b, at), u16(b, at + 2)}; };
  sf.pgen = table<Generator>(pdta["pgen"], 4, "pgen", gen);
  sf.igen = table<Generator>(pdta["igen"], 4, "igen", gen);
  sf.headers = table<SampleHeader>(pdta["shdr"], 46, "shdr", [](auto b, size_t at) {
    return SampleHeader{name20(b, at),     u32(b, at + 20), u32(b, at + 24), u32(b, at + 28), u32(b, at + 32),
                        u32(b, at + 36),   b[at + 40],      static_cast<int8_t>(b[at + 41]), u16(b, at + 44)};
  });
  // Every index must stay inside the table it points into, and run forwards.
  auto check_bags = [](const auto& owners, const std::vector<uint16_t>& bags, const char* what) {
    for (size_t i = 0; i + 1 < owners.size(); ++i)
      if (owners[i].bag > owners[i + 1].bag || owners[i + 1].bag >= bags.size())
        throw Sf2Error(std::string("the '") + what + "' zone indices are out of order or out of range");
  };
  check_bags(sf.presets, sf.pbag, "phdr");
  check_bags(sf.instruments, sf.ibag, "inst");
  for (size_t i = 0; i + 1 < sf.pbag.size(); ++i)
    if (sf.pbag[i] > sf.pbag[i + 1] || sf.pbag[i + 1] > sf.pgen.size()) throw Sf2Error("the 'pbag' generator indices are out of range");
  for (size_t i = 0; i + 1 < sf.ibag.size(); ++i)
    if (sf.ibag[i] > sf.ibag[i + 1] || sf.ibag[i + 1] > sf.igen.size()) throw Sf2Error("the 'ibag' generator indices are out of range");
  return sf;
}

// ---------------------------------------------------------------------------------------------
// Zones

// The generators in effect for one sample zone of one preset: instrument values (global zone,
// then local), with the preset zone's values added where the format adds them.
struct Zone {
  std::array<int32_t, kGenCount> g{};
  uint8_t key_lo = 0, key_hi = 127, vel_lo = 0, vel_hi = 127;
  uint32_t sample = 0;
  std::string instrument;
};

std::array<int32_t, kGenCount> instrument_defaults() {
  std::array<int32_t, kGenCount> g{};
  g[kAttack] = g[kHold] = g[kDecay] = g[kRelease] = -12000;
  g[kRootKey] = -1;
  return g;
}

// Zones (with ranges) of generators in bag range [first, last) of a bag/generator table pair.
struct RawZone {
  std::vector<Generator> gens;
  bool has(uint16_t oper) const {
    return std::any_of(gens.begin(), gens.end(), [&](const Generator& g) { return g.oper == oper; });
  }
};

std::vector<RawZone> raw_zones(const std::vector<uint16_t>& bags, const std::vector<Generator>& gens, uint16_t first,
                               uint16_t last) {
  std::vector<RawZone> out;
  for (uint16_t b = first; b < last; ++b) {
    RawZone zone;
    for (uint16_t i = bags[b]; i < bags[b + 1]; ++i) zone.gens.push_back(gens[i]);
    out.push_back(std::move(zone));
  }
  return out;
}

std::vector<Zone> preset_zones(const SoundFont& sf, size_t preset) {
  std::vector<Zone> out;
  auto pzones = raw_zones(sf.pbag, sf.pgen, sf.presets[preset].bag, sf.presets[preset + 1].bag);
  RawZone pglobal;
  if (!pzones.empty() && !pzones.front().has(kInstrument)) pglobal = pzones.front();
  for (const RawZone& pz : pzones) {
    if (!pz.has(kInstrument)) continue;
    std::array<int32_t, kGenCount> add{};
    uint8_t pk_lo = 0, pk_hi = 127, pv_lo = 0, pv_hi = 127;
    uint32_t inst = 0;
    for (const RawZone* z : {static_cast<const RawZone*>(&pglobal), &pz}) {
      for (const Generator& g : z->gens) {
        if (g.oper == kKeyRange) { pk_lo = g.lo(); pk_hi = g.hi(); }
        else if (g.oper == kVelRange) { pv_lo = g.lo(); pv_hi = g.hi(); }
        else if (g.oper == kInstrument) inst = g.amount;
        else if (g.oper < kGenCount) add[g.oper] = g.value();
      }
    }
    if (inst + 1 >= sf.instruments.size()) throw Sf2Error("a preset names an instrument that does not exist");
    auto izones = raw_zones(sf.ibag, sf.igen, sf.instruments[inst].bag, sf.instruments[inst + 1].bag);
    RawZone iglobal;
    if (!izones.empty() && !izones.front().has(kSampleId)) iglobal = izones.front();
    for (const RawZone& iz : izones) {
      if (!iz.has(kSampleId)) continue;
      Zone zone;
      zone.g = instrument_defaults();
      zone.instrument = sf.instruments[inst].name;
      for (const RawZone* z : {static_cast<const RawZone*>(&iglobal), &iz}) {
        for (const Generator& g : z->gens) {
          if (g.oper == kKeyRange) { zone.key_lo = g.lo(); zone.key_hi = g.hi(); }
          else if (g.oper == kVelRange) { zone.vel_lo = g.lo(); zone.vel_hi = g.hi(); }
          else if (g.oper == kSampleId) zone.sample = g.amount;
          else if (g.oper == kSampleModes || g.oper == kRootKey) zone.g[g.oper] = g.amount & 0xFF;
          else if (g.oper < kGenCount) zone.g[g.oper] = g.value();
        }
      }
      for (uint16_t o : {kAttack, kHold, kDecay, kSustain, kRelease, kAttenuation, kCoarseTune, kFineTune, kPan})
        zone.g[o] += add[o];
      zone.key_lo = std::max(zone.key_lo, pk_lo);
      zone.key_hi = std::min(zone.key_hi, pk_hi);
      zone.vel_lo = std::max(zone.vel_lo, pv_lo);
      zone.vel_hi = std::min(zone.vel_hi, pv_hi);
      if (zone.key_lo > zone.key_hi || zone.vel_lo > zone.vel_hi) continue;
      if (zone.sample + 1 >= sf.headers.size()) throw Sf2Error("a zone names a sample that does not exist");
      out.push_back(zone);
    }
  }
  return out;
}

// The zones heard at velocity 100, one sample of a stereo pair (the left, or the mono one).
std::vector<Zone> audible(const SoundFont& sf, std::vector<Zone> zones) {
  std::erase_if(zones, [](const Zone& z) { return z.vel_lo > 100 || z.vel_hi < 100; });
  const bool has_mono_or_left = std::any_of(zones.begin(), zones.end(), [&](const Zone& z) {
    return (sf.headers[z.sample].type & 2) == 0;
  });
  if (has_mono_or_left) std::erase_if(zones, [&](const Zone& z) { return (sf.headers[z.sample].type & 2) != 0; });
  std::erase_if(zones, [&](const Zone& z) { return (sf.headers[z.sample].type & 0x8000) != 0; });  // ROM samples
  std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) { return a.key_lo < b.key_lo; });
  return zones;
}

// ---------------------------------------------------------------------------------------------
// Conversion

int root_of(const SoundFont& sf, const Zone& z) {
  const int root = z.g[kRootKey] >= 0 && z.g[kRootKey] <= 127 ? z.g[kRootKey] : sf.headers[z.sample].pitch;
  return root <= 127 ? root : 60;
}
// The tuning generators count only within their defined ranges (120 semitones, 99 cents each
// way): beyond them a tone's rate leaves the range of a double.
double cents_of(const SoundFont& sf, const Zone& z) {
  return std::clamp(z.g[kCoarseTune], -120, 120) * 100.0 + std::clamp(z.g[kFineTune], -99, 99) +
         sf.headers[z.sample].correction;
}
uint16_t batches(int32_t timecents, double scale = 1.0) {
  const double ms = 1000.0 * std::pow(2.0, std::clamp(timecents, -12000, 8000) / 1200.0) * scale;
  return static_cast<uint16_t>(std::clamp(std::lround(ms), 0L, 65535L));
}
double gain_of_cb(int32_t centibels) { return std::pow(10.0, -std::max(0, centibels) / 200.0); }

// The sample's points [start, end), with loop points, after the zone's address offsets.
struct Span {
  int64_t start, end, loop_start, loop_end;
  bool loops;
};

Span span_of(const SoundFont& sf, const Zone& z) {
  const SampleHeader& h = sf.headers[z.sample];
  // Offsets may be negative: add them in 64 bits.
  auto at = [&](uint32_t base, Gen fine, Gen coarse) {
    return static_cast<int64_t>(base) + z.g[fine] + 32768LL * z.g[coarse];
  };
  Span s{at(h.start, kStartOffset, kStartCoarse), at(h.end, kEndOffset, kEndCoarse),
         at(h.loop_start, kLoopStartOffset, kStartLoopCoarse), at(h.loop_end, kLoopEndOffset, kEndLoopCoarse),
         (z.g[kSampleModes] & 1) != 0};
  s.end = std::min<int64_t>(s.end, sf.sample_points());
  s.start = std::clamp<int64_t>(s.start, 0, s.end);
  if (s.loops && !(s.start <= s.loop_start && s.loop_start + 2 < s.loop_end && s.loop_end <= s.end)) s.loops = false;
  return s;
}

// Resamples the span at `ratio` output points per source point with a windowed sinc, placing the
// loop start exactly on output point `first_loop` (source points past a loop's end wrap into it).
std::vector<double> resample(const SoundFont& sf, const Span& s, double ratio, double origin, size_t count) {
  constexpr int kTaps = 8;
  const double cutoff = std::min(1.0, ratio) * 0.92;
  const double loop = static_cast<double>(s.loop_end - s.loop_start);
  std::vector<double> out(count);
  for (size_t j = 0; j < count; ++j) {
    double x = origin + static_cast<double>(j) / ratio;
    if (s.loops && x >= s.loop_end) x -= loop * std::floor((x - s.loop_end) / loop + 1.0);
    const int64_t centre = static_cast<int64_t>(std::floor(x));
    double acc = 0;
    for (int64_t k = centre - kTaps + 1; k <= centre + kTaps; ++k) {
      const double d = x - static_cast<double>(k);
      const double arg = kPi * d * cutoff;
      const double sinc = std::abs(arg) < 1e-9 ? 1.0 : std::sin(arg) / arg;
      const double window = 0.5 + 0.5 * std::cos(kPi * d / kTaps);
      int64_t at = k;
      if (s.loops && at >= s.loop_end) at -= static_cast<int64_t>(loop);
      if (at < s.start || at >= s.end) continue;
      acc += sf.point(at) * sinc * window * cutoff;
    }
    out[j] = acc;
  }
  return out;
}

struct Converted {
  std::vector<uint8_t> data;
  double peak = 0;  // of the resampled data, full scale 1.0
  uint32_t loop_start = 0, loop_length = 0, loop_fraction = 0;
};

Converted quantise(const std::vector<double>& wave, uint32_t seed) {
  Converted c;
  for (double v : wave) c.peak = std::max(c.peak, std::abs(v));
  const double scale = c.peak > 0 ? 127.0 / c.peak : 0.0;
  uint32_t state = seed * 2654435761u + 1;
  auto noise = [&] {
    state ^= state << 13; state ^= state >> 17; state ^= state << 5;
    return static_cast<double>(state) / 4294967296.0;
  };
  c.data.resize(wave.size());
  for (size_t i = 0; i < wave.size(); ++i) {
    const long q = std::clamp(std::lround(wave[i] * scale + noise() - noise()), -127L, 127L);
    c.data[i] = static_cast<uint8_t>(static_cast<int8_t>(q));
  }
  return c;
}

// A melodic sample stored for a key offset: rate = 22050 * 2^((offset - 69 + root)/12 - cents/1200).
Converted convert_tone(const SoundFont& sf, const Zone& z, int key_offset, uint32_t seed) {
  const SampleHeader& h = sf.headers[z.sample];
  const Span s = span_of(sf, z);
  const double rate = kOutputRate * std::pow(2.0, (key_offset - 69 + root_of(sf, z)) / 12.0 - cents_of(sf, z) / 1200.0);
  const double ratio = rate / h.rate;
  // The key offset keeps the stored rate at or below the sample's own, so a tone has no more points
  // than its source. Only a key offset pinned at its limit (a sample rate of a few hertz) breaks
  // that: such a tone is cut at the source's length, and keeps its loop only if the loop fits.
  const double most = static_cast<double>(s.end - s.start) + 16.0;
  // Loop start on a whole output point (at least 1: a loop at 0 does not loop).
  const double loop_at = std::max(1.0, std::round(static_cast<double>(s.loop_start - s.start) * ratio));
  const double loop = static_cast<double>(s.loop_end - s.loop_start) * ratio;
  if (!s.loops || loop_at + loop + 3.0 > most) {
    const double points = std::min(static_cast<double>(s.end - s.start) * ratio, most);
    Span once = s;
    once.loops = false;
    const size_t count = static_cast<size_t>(points);
    return quantise(resample(sf, once, ratio, static_cast<double>(s.start), std::max<size_t>(count, 1)), seed);
  }
  uint32_t whole = static_cast<uint32_t>(loop);
  uint32_t fraction = static_cast<uint32_t>(std::lround((loop - whole) * 256.0));
  if (fraction == 256) { ++whole; fraction = 0; }
  const size_t count = static_cast<size_t>(loop_at) + whole + 3;
  Converted c = quantise(resample(sf, s, ratio, static_cast<double>(s.loop_start) - loop_at / ratio, count), seed);
  c.loop_start = static_cast<uint32_t>(loop_at);
  c.loop_length = std::max<uint32_t>(whole, 1);
  c.loop_fraction = fraction;
  return c;
}

// The integer key offset that stores the zone's sample at the highest rate not above `cap` (and
// not above its own rate).
int key_offset_for(const SoundFont& sf, const Zone& z, double cap) {
  const double top = std::min<double>(cap, sf.headers[z.sample].rate);
  const double exact = 12.0 * std::log2(top / kOutputRate) + 69 - root_of(sf, z) + cents_of(sf, z) / 100.0;
  return std::clamp(static_cast<int>(std::floor(exact + 1e-9)), -127, 127);
}

// Thins a sorted zone list to `limit` zones, keeping the first and spreading the rest evenly; each
// kept zone then also serves the keys of the dropped ones after it.
std::vector<Zone> thin(const std::vector<Zone>& zones, size_t limit) {
  if (zones.size() <= limit) return zones;
  std::vector<Zone> out;
  for (size_t i = 0; i < limit; ++i) out.push_back(zones[i * zones.size() / limit]);
  return out;
}

struct Plan {
  std::array<std::vector<Zone>, 128> programs;  // layer 0 zones per program
  std::array<std::vector<Zone>, 128> layered;   // layer 1 zones per program
  std::array<std::optional<Zone>, 47> drums;
  std::array<std::string, 128> names;
};

}  // namespace

Sf2ImportResult import_sf2(std::span<const uint8_t> file, const Sf2ImportOptions& options) {
  if (options.rate != 22050 && options.rate != 44100) throw Sf2Error("the quality rate must be 22050 or 44100");
  const SoundFont sf = parse(file);
  for (size_t i = 0; i + 1 < sf.headers.size(); ++i)
    if (sf.headers[i].rate == 0 && (sf.headers[i].type & 0x8000) == 0)
      throw Sf2Error("sample '" + sf.headers[i].name + "' has a rate of 0");
  Sf2ImportResult result;
  Plan plan;

  // Presets: bank 0 by program (another melodic bank fills a gap), bank 128 program 0 for drums.
  std::map<uint16_t, size_t> melodic, kits;
  for (size_t p = 0; p + 1 < sf.presets.size(); ++p) {
    const auto& preset = sf.presets[p];
    if (preset.program > 127) continue;
    if (preset.bank == 128) {
      kits.emplace(preset.program, p);
    } else if (!melodic.count(preset.program) || preset.bank == 0) {
      if (!melodic.count(preset.program) || sf.presets[melodic[preset.program]].bank != 0) melodic[preset.program] = p;
    }
  }
  if (melodic.empty() && kits.empty()) throw Sf2Error("no presets");
  for (auto& [program, p] : melodic) {
    plan.names[program] = sf.presets[p].name;
    std::vector<Zone> zones = audible(sf, preset_zones(sf, p));
    for (const Zone& z : zones) {
      const bool same_start = !plan.programs[program].empty() && plan.programs[program].back().key_lo == z.key_lo;
      if (!same_start) plan.programs[program].push_back(z);
      else if (plan.layered[program].empty() || plan.layered[program].back().key_lo < z.key_lo) plan.layered[program].push_back(z);
    }
    if (plan.programs[program].empty()) result.notes.push_back("program " + std::to_string(program) + " \"" + sf.presets[p].name + "\": no zone sounds at velocity 100; left out");
  }
  for (int program = 0; program < 128; ++program)
    if (!melodic.count(static_cast<uint16_t>(program))) result.notes.push_back("program " + std::to_string(program) + ": not in the SoundFont");
  if (!kits.empty()) {
    const size_t kit = kits.begin()->second;
    const std::vector<Zone> zones = audible(sf, preset_zones(sf, kit));
    for (uint32_t key = 35; key <= 81; ++key) {
      for (const Zone& z : zones) {
        if (z.key_lo <= key && key <= z.key_hi) {
          plan.drums[key - 35] = z;
          break;
        }
      }
      if (!plan.drums[key - 35]) result.notes.push_back("percussion key " + std::to_string(key) + ": no zone in the kit");
    }
  } else {
    result.notes.push_back("no percussion kit (bank 128) in the SoundFont");
  }

  // Fit the sample table: every program starts with one region per layer, then programs gain
  // regions in turns (12 at most) for as long as the distinct samples they need still fit.
  for (const double cap : {double(options.rate), 16000.0, 11025.0, 8000.0}) {
    std::array<size_t, 128> limit;
    limit.fill(1);
    auto samples_needed = [&] {
      std::set<std::pair<uint32_t, int>> tones;
      for (int p = 0; p < 128; ++p)
        for (const auto* layer : {&plan.programs[p], &plan.layered[p]})
          for (const Zone& z : thin(*layer, limit[p])) tones.insert({z.sample, key_offset_for(sf, z, cap)});
      size_t drums = 0;
      for (const auto& d : plan.drums) drums += d.has_value();
      return tones.size() + drums;
    };
    if (samples_needed() > kMaxSamples)
      throw Sf2Error("the SoundFont needs more than 238 samples even with one region per program");
    for (size_t round = 2; round <= kMaxRegions; ++round) {
      for (int p = 0; p < 128; ++p) {
        if (limit[p] != round - 1 || std::max(plan.programs[p].size(), plan.layered[p].size()) < round) continue;
        limit[p] = round;
        if (samples_needed() > kMaxSamples) limit[p] = round - 1;  // and this program stops growing
      }
    }
    {
      BankDescription bank;
      bank.bankId = 2;
      std::map<std::pair<uint32_t, int>, uint32_t> tone_samples;  // (sf2 sample, key offset) -> bank sample
      std::vector<std::string> notes;
      uint32_t number = 0;
      std::map<std::pair<uint32_t, int>, Converted> cache;
      auto add_tone = [&](const Zone& z, int offset) -> std::pair<uint32_t, const Converted*> {
        auto key = std::make_pair(z.sample, offset);
        auto found = tone_samples.find(key);
        if (found == tone_samples.end()) {
          Converted c = convert_tone(sf, z, offset, number + 1);
          bank.samples.push_back({.number = number, .name = sf.headers[z.sample].name, .data = c.data});
          tone_samples[key] = number++;
          cache[key] = std::move(c);
        }
        return {static_cast<uint32_t>(tone_samples[key]), &cache[key]};
      };
      for (int p = 0; p < 128; ++p) {
        if (plan.programs[p].empty()) continue;
        BankInstrument instrument{.program = static_cast<uint32_t>(p), .name = plan.names[p].substr(0, 31)};
        for (int layer = 0; layer < 2; ++layer) {
          const auto& source = layer == 0 ? plan.programs[p] : plan.layered[p];
          const auto zones = thin(source, limit[p]);
          if (zones.size() < source.size())
            notes.push_back("program " + std::to_string(p) + " layer " + std::to_string(layer) + ": " +
                            std::to_string(source.size()) + " zones merged into " + std::to_string(zones.size()));
          for (const Zone& z : zones) {
            const int offset = key_offset_for(sf, z, cap);
            auto [sample, c] = add_tone(z, offset);
            const double level = 127.0 * c->peak * gain_of_cb(z.g[kAttenuation]);
            const int32_t sustain_cb = std::clamp(z.g[kSustain], 0, 1440);
            instrument.layers[layer].push_back(BankRegion{
                .lowKey = z.key_lo,
                .interpolate = 1,
                .multiplyGain = 1,
                .tuningTable = 0,
                .level = static_cast<uint8_t>(std::clamp(std::lround(level), 1L, 127L)),
                .loopStart = c->loop_start,
                .loopLength = c->loop_length,
                .loopFraction = c->loop_fraction,
                // No hold stage: it lengthens the attack. The decay falls in a straight line, so
                // it is given half the time the SoundFont's logarithmic fall takes to fade out.
                .envelope = {static_cast<uint16_t>(std::min(65535, batches(z.g[kAttack]) + batches(z.g[kHold]))),
                             batches(z.g[kDecay], 0.5),
                             static_cast<uint16_t>(sustain_cb >= 960 ? 0 : std::lround(127.0 * gain_of_cb(sustain_cb))),
                             batches(z.g[kRelease], 0.5)},
                .sample = sample,
                .keyOffset = static_cast<int8_t>(offset)});
          }
        }
        bank.instruments.push_back(std::move(instrument));
      }
      for (uint32_t i = 0; i < 47; ++i) {
        if (!plan.drums[i]) continue;
        const Zone& z = *plan.drums[i];
        const SampleHeader& h = sf.headers[z.sample];
        const uint32_t key = 35 + i;
        // Stored so that its root key's step (quarter tones from 1.0 at root key 60, or exactly 1.0
        // at root key 0) plays it at the pitch the SoundFont gives this key, at about the rate cap.
        const int root_key = std::clamp(static_cast<int>(std::lround(60 - 24 * std::log2(cap / kOutputRate))), 1, 127);
        const uint8_t stored_root = root_key == 60 ? 0 : static_cast<uint8_t>(root_key);
        const double store_rate = kOutputRate * std::pow(2.0, (60 - root_key) / 24.0);
        const double step = h.rate / kOutputRate * std::pow(2.0, (static_cast<int>(key) - root_of(sf, z)) / 12.0 + cents_of(sf, z) / 1200.0);
        const double ratio = (store_rate / kOutputRate) / step;
        Span s = span_of(sf, z);
        s.loops = false;
        // A drum pitched far down grows long: it is cut at 4 seconds.
        const double points = std::min(static_cast<double>(s.end - s.start) * ratio, 4.0 * store_rate);
        const size_t count = std::max<size_t>(1, static_cast<size_t>(points));
        Converted c = quantise(resample(sf, s, ratio, static_cast<double>(s.start), count), number + 1);
        bank.samples.push_back({.number = number, .name = h.name, .data = c.data});
        const double level = 127.0 * c.peak * gain_of_cb(z.g[kAttenuation]);
        bank.percussion.push_back({.key = key,
                                   .name = sf.presets[kits.begin()->second].name + " " + std::to_string(key),
                                   .level = static_cast<uint8_t>(std::clamp(std::lround(level), 1L, 127L)),
                                   .pan = static_cast<uint8_t>(std::clamp(64L + std::lround(z.g[kPan] * 64.0 / 500.0), 0L, 127L)),
                                   .rootKey = stored_root,
                                   .sample = number++});
      }
      const uint64_t bytes = BankWriter(bank).build().bytes.size();
      if (options.size_budget && bytes > *options.size_budget) {
        result.notes.push_back("at " + std::to_string(static_cast<int>(cap)) + " Hz the bank takes " +
                               std::to_string(bytes) + " bytes, over the budget; trying a lower rate");
        continue;
      }
      result.bank = std::move(bank);
      result.bytes = bytes;
      result.rate = static_cast<uint32_t>(cap);
      result.notes.insert(result.notes.end(), notes.begin(), notes.end());
      return result;
    }
  }
  throw Sf2Error("the SoundFont does not fit the size budget even at 8000 Hz");
}

Sf2ImportResult import_sf2_file(const std::filesystem::path& path, const Sf2ImportOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot open: " + std::strerror(errno));
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(path.string() + ": cannot read");
  try {
    return import_sf2(bytes, options);
  } catch (const Sf2Error& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

}  // namespace mediahost
