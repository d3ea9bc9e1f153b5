// SoundFont 2 import: a bounds-checked reader of the RIFF "sfbk" form and its preset, instrument
// and sample tables, zone resolution, and the conversion of each used sample (static filters baked
// in, windowed-sinc resampling to an exact ratio, loop points kept on the output grid, 8-bit
// quantisation with noise-shaped dither), a program's tones packed into shared bank samples.
#include "mediahost/sf2_import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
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
  kFilterFc = 8, kFilterQ = 9, kModLfoToFc = 10, kModEnvToFc = 11, kEndCoarse = 12, kPan = 17,
  kAttack = 34, kHold = 35, kDecay = 36, kSustain = 37, kRelease = 38,
  kInstrument = 41, kKeyRange = 43, kVelRange = 44, kStartLoopCoarse = 45, kAttenuation = 48,
  kEndLoopCoarse = 50, kCoarseTune = 51, kFineTune = 52, kSampleId = 53, kSampleModes = 54, kScaleTuning = 56, kRootKey = 58,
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
  size_t preset_zone = 0;  // which of the preset's instrument zones it came from
};

std::array<int32_t, kGenCount> instrument_defaults() {
  std::array<int32_t, kGenCount> g{};
  g[kAttack] = g[kHold] = g[kDecay] = g[kRelease] = -12000;
  g[kRootKey] = -1;
  g[kScaleTuning] = 100;
  g[kFilterFc] = 13500;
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
  for (size_t pzi = 0; pzi < pzones.size(); ++pzi) {
    const RawZone& pz = pzones[pzi];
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
      zone.preset_zone = pzi;
      for (const RawZone* z : {static_cast<const RawZone*>(&iglobal), &iz}) {
        for (const Generator& g : z->gens) {
          if (g.oper == kKeyRange) { zone.key_lo = g.lo(); zone.key_hi = g.hi(); }
          else if (g.oper == kVelRange) { zone.vel_lo = g.lo(); zone.vel_hi = g.hi(); }
          else if (g.oper == kSampleId) zone.sample = g.amount;
          else if (g.oper == kSampleModes || g.oper == kRootKey) zone.g[g.oper] = g.amount & 0xFF;
          else if (g.oper < kGenCount) zone.g[g.oper] = g.value();
        }
      }
      for (uint16_t o : {kAttack, kHold, kDecay, kSustain, kRelease, kAttenuation, kCoarseTune, kFineTune, kPan, kScaleTuning,
                         kFilterFc, kFilterQ, kModLfoToFc, kModEnvToFc})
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

// A zone keeps one sample of a stereo pair and sounds it in the middle: raised by 3 dB it carries
// the power of both sides, which is how loud the pair is beside the mono zones of other programs.
double pair_gain(const SoundFont& sf, const Zone& z) { return (sf.headers[z.sample].type & 6) != 0 ? std::sqrt(2.0) : 1.0; }

// A drum's pan. A pair's sample sounds in the middle, as the pair does: its own pan (hard left
// or right, as SoundFonts voice the two sides) would put the whole drum on one side.
uint8_t drum_pan(const SoundFont& sf, const Zone& z) {
  if ((sf.headers[z.sample].type & 6) != 0) return 64;
  return static_cast<uint8_t>(std::clamp(64L + std::lround(z.g[kPan] * 64.0 / 500.0), 0L, 127L));
}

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
// The gain of an initial attenuation in centibels. SoundFonts are voiced on synthesizers that
// scale this generator by 0.4 (a bank's 100 cB sounds 4 dB down), and so is the peer we are
// measured against; read as plain centibels, attenuated instruments come out up to 20 dB too
// quiet beside the others.
double attenuation_gain(int32_t centibels) { return std::pow(10.0, -0.4 * std::max(0, centibels) / 200.0); }
// Every level is scaled by this on top: a SoundFont's samples are voiced to full scale, and dense
// real songs at full velocity, volume and master level would clip. With it (11.7 dB) none of
// the songs of bench/fidelity peaks above -1 dBFS with TimGM6mb or FluidR3_GM, and their mean
// loudness sits with the reference renderer's.
constexpr double kHeadroom = 0.26;
constexpr double kQuietDrumLevel = 32;

// The volume envelope in batches. The SoundFont's decay and release fall evenly in decibels
// (96 dB over the generator's time), ours in a straight line of amplitude: a line over 0.136 of
// that time carries the same energy. Ours has no hold stage either: a hold at full level before
// the decay carries the energy of a line three times its length, so the decay grows by that
// (a hold folded into the attack instead would start the note faint and slowly).
// The sustain attenuation counts 0.96 dB per 10 cB, as the peer synthesizers read it, and 100 dB
// or more is silence. With no fall to make, or one of only a few batches, the envelope goes
// straight to its sustain level: a straight fall always steps below the sustain level by up to
// one step's drop, which for a short fall is most of the level.
std::array<uint16_t, 4> envelope_of(const Zone& z) {
  constexpr double kFall = 0.136;
  const int32_t sustain_cb = std::clamp(z.g[kSustain], 0, 1000);
  const long sustain = sustain_cb >= 1000 ? 0 : std::lround(127.0 * std::pow(10.0, -0.96 * sustain_cb / 200.0));
  const uint16_t level = static_cast<uint16_t>(sustain_cb < 1000 ? std::clamp(sustain, 1L, 127L) : 0L);
  uint16_t decay = static_cast<uint16_t>(std::min(65535, batches(z.g[kDecay], kFall) + 3 * batches(z.g[kHold])));
  if (level >= 127 || (level > 0 && decay < 10)) decay = 0;
  if (level == 0) decay = std::max<uint16_t>(decay, 1);  // a fall to silence must take a batch
  return {batches(z.g[kAttack]), decay, level, batches(z.g[kRelease], kFall)};
}

// The volume envelope's amplitude `t` seconds into a held note, as the SoundFont shapes it: a
// straight attack, a hold at full level, then a fall of 96 dB per decay time down to the sustain
// attenuation (100 dB or more: to silence).
double seconds(int32_t timecents) { return std::pow(2.0, std::clamp(timecents, -12000, 8000) / 1200.0); }
double drum_envelope(const Zone& z, double t) {
  const double attack = z.g[kAttack] <= -12000 ? 0.0 : seconds(z.g[kAttack]);
  const double hold = z.g[kHold] <= -12000 ? 0.0 : seconds(z.g[kHold]);
  if (t < attack) return t / attack;
  t -= attack + hold;
  if (t <= 0) return 1.0;
  const double floor_db = 0.96 * std::clamp(z.g[kSustain], 0, 1000) / 10.0;
  const double db = std::min(floor_db, 96.0 * t / seconds(z.g[kDecay]));
  return db >= 96.0 ? 0.0 : std::pow(10.0, -db / 20.0);
}
// When that envelope has fallen 60 dB (or the end of its hold, when it sustains above that).
double drum_fade_seconds(const Zone& z) {
  const double before = (z.g[kAttack] <= -12000 ? 0.0 : seconds(z.g[kAttack])) + (z.g[kHold] <= -12000 ? 0.0 : seconds(z.g[kHold]));
  const double floor_db = 0.96 * std::clamp(z.g[kSustain], 0, 1000) / 10.0;
  return before + (floor_db < 60.0 ? 1e9 : seconds(z.g[kDecay]) * 60.0 / 96.0);
}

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

// A zone's low-pass filter, baked into the samples it stores when nothing moves its cutoff (no
// modulation envelope or LFO on it): the cutoff in hertz and the resonance in dB, as the SoundFont
// gives them (13500 cents, about 20 kHz, and more is no filter). The modulators that move a cutoff
// with velocity or a controller are not followed: the bank has no filters.
struct LowPass {
  double cutoff = 0, resonance = 0;  // hertz; dB
  bool on = false;
};
LowPass low_pass_of(const Zone& z) {
  if (z.g[kModEnvToFc] != 0 || z.g[kModLfoToFc] != 0 || z.g[kFilterFc] >= 13500) return {};
  return {8.1757989156 * std::pow(2.0, std::max(z.g[kFilterFc], 1500) / 1200.0), std::clamp(z.g[kFilterQ], 0, 960) / 10.0, true};
}

// The filter as it applies to the sample's own points, where the zone raises their pitch by
// `pitch` and `ratio` output points are stored per source point: its cutoff comes down by the
// pitch. A cutoff near or above the stored band (the resampler's own low-pass) changes nothing
// audible, and is left out.
LowPass source_low_pass(const LowPass& f, double rate, double pitch, double ratio) {
  if (!f.on) return {};
  const double cutoff = f.cutoff / pitch;
  if (cutoff >= 0.45 * rate * std::min(1.0, ratio)) return {};
  return {cutoff, f.resonance, true};
}

// The span's points [start, end) through the two-pole low-pass `f` at the sample's rate: its gain
// at the cutoff is the resonance less 3 dB (no resonance: the flat Butterworth response). A loop
// is filtered as it will be played, round and round: its points are those of a pass once the
// filter has settled into the loop, so the loop stays seamless.
std::vector<double> bake_low_pass(const SoundFont& sf, const Span& s, double rate, const LowPass& f) {
  const double w0 = 2 * kPi * f.cutoff / rate, q = std::pow(10.0, (f.resonance - 3.01) / 20.0);
  const double alpha = std::sin(w0) / (2 * q), a0 = 1 + alpha;
  const double b0 = (1 - std::cos(w0)) / 2 / a0, b1 = (1 - std::cos(w0)) / a0, a1 = -2 * std::cos(w0) / a0, a2 = (1 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::vector<double> out(static_cast<size_t>(s.end - s.start));
  auto run = [&](int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      const double x = sf.point(i), y = b0 * (x + x2) + b1 * x1 - a1 * y1 - a2 * y2;
      x2 = x1; x1 = x; y2 = y1; y1 = y;
      out[static_cast<size_t>(i - s.start)] = y;
    }
  };
  if (!s.loops) {
    run(s.start, s.end);
    return out;
  }
  run(s.start, s.loop_end);
  // Round the loop until a pass ends where the one before it ended (the filter's memory of the
  // attack has died away), for at most about a million points of work.
  const int64_t loop = s.loop_end - s.loop_start;
  for (int64_t done = 0; done < (int64_t{1} << 20); done += loop) {
    const double before1 = y1, before2 = y2;
    run(s.loop_start, s.loop_end);
    if (std::abs(y1 - before1) < 1e-9 && std::abs(y2 - before2) < 1e-9) break;
  }
  return out;
}

// Resamples the span at `ratio` output points per source point with a windowed sinc, placing the
// loop start exactly on output point `first_loop` (source points past a loop's end wrap into it).
// With `baked`, the points are read from it (indexed from the span's start) instead of the sample.
std::vector<double> resample(const SoundFont& sf, const Span& s, double ratio, double origin, size_t count,
                             const std::vector<double>* baked = nullptr) {
  constexpr int kTaps = 8;
  constexpr int kWidth = 2 * kTaps;
  const double cutoff = std::min(1.0, ratio) * 0.92;
  const double loop = static_cast<double>(s.loop_end - s.loop_start);
  // The weights of an output point depend only on its distances to the 16 source points it reads.
  // Where a ratio makes those distances recur (a rate halved, a pitch moved by whole octaves) the
  // weights computed for them before are used again: the same values, without the sines.
  struct Weights {
    std::array<double, kWidth> distance, sinc, window;
    bool filled = false;
  };
  constexpr int kRemembered = 64;
  std::vector<Weights> remembered(kRemembered);
  std::vector<double> out(count);
  for (size_t j = 0; j < count; ++j) {
    double x = origin + static_cast<double>(j) / ratio;
    if (s.loops && x >= s.loop_end) x -= loop * std::floor((x - s.loop_end) / loop + 1.0);
    const int64_t centre = static_cast<int64_t>(std::floor(x));
    const int64_t first = centre - kTaps + 1;
    std::array<double, kWidth> distance;
    for (int t = 0; t < kWidth; ++t) distance[t] = x - static_cast<double>(first + t);
    uint64_t key;
    std::memcpy(&key, &distance[kTaps - 1], sizeof key);
    Weights& w = remembered[(key * 0x9E3779B97F4A7C15ull) >> 58];
    if (!w.filled || std::memcmp(w.distance.data(), distance.data(), sizeof distance) != 0) {
      for (int t = 0; t < kWidth; ++t) {
        const double d = distance[t];
        const double arg = kPi * d * cutoff;
        w.sinc[t] = std::abs(arg) < 1e-9 ? 1.0 : std::sin(arg) / arg;
        w.window[t] = 0.5 + 0.5 * std::cos(kPi * d / kTaps);
      }
      w.distance = distance;
      w.filled = true;
    }
    double acc = 0;
    for (int t = 0; t < kWidth; ++t) {
      int64_t at = first + t;
      if (s.loops && at >= s.loop_end) at -= static_cast<int64_t>(loop);
      if (at < s.start || at >= s.end) continue;
      const double point = baked != nullptr ? (*baked)[static_cast<size_t>(at - s.start)] : sf.point(at);
      acc += point * w.sinc[t] * w.window[t] * cutoff;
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

double peak_of(const std::vector<double>& wave) {
  double peak = 0;
  for (double v : wave) peak = std::max(peak, std::abs(v));
  return peak;
}

// The error filter of 8-bit quantisation for the points around [at, at + kShapeBlock) of `x`
// (already scaled to the 8-bit range): an all-pole envelope of their spectrum, found by linear
// prediction over a Hann window twice the block's length. Returns the coefficients of A (the
// envelope is 1 / A); all zero where the points are too quiet to shape for (below one step).
constexpr size_t kShapeBlock = 512;
constexpr int kShapeOrder = 10;
std::array<double, kShapeOrder + 1> noise_shape(const std::vector<double>& x, size_t at) {
  std::array<double, kShapeOrder + 1> r{}, a{};
  const int64_t from = static_cast<int64_t>(at) - static_cast<int64_t>(kShapeBlock / 2);
  constexpr size_t kWindow = 2 * kShapeBlock;
  std::array<double, kWindow> w;
  for (size_t i = 0; i < kWindow; ++i) {
    const int64_t j = from + static_cast<int64_t>(i);
    const double v = j >= 0 && j < static_cast<int64_t>(x.size()) ? x[static_cast<size_t>(j)] : 0.0;
    w[i] = v * (0.5 - 0.5 * std::cos(2 * kPi * (static_cast<double>(i) + 0.5) / kWindow));
  }
  for (int k = 0; k <= kShapeOrder; ++k)
    for (size_t i = static_cast<size_t>(k); i < kWindow; ++i) r[k] += w[i] * w[i - static_cast<size_t>(k)];
  if (r[0] < 0.375 * kWindow) return a;  // below one step (0.375: the Hann window's power)
  r[0] *= 1.0001;                        // a floor 40 dB down keeps the prediction well-conditioned
  a[0] = 1;
  double error = r[0];
  for (int i = 1; i <= kShapeOrder; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    const double k = -acc / error;
    const auto before = a;
    for (int j = 1; j < i; ++j) a[j] = before[j] + k * before[i - j];
    a[i] = k;
    error *= 1 - k * k;
  }
  return a;
}

// The power of the noise filter's response to one unit error (1 for flat dither), over its first
// 256 points.
double shaped_power(const std::array<double, kShapeOrder>& zeros, const std::array<double, kShapeOrder>& poles) {
  std::array<double, kShapeOrder> n{};
  double power = 0;
  for (int i = 0; i < 256; ++i) {
    double v = i == 0 ? 1.0 : 0.0;
    if (i >= 1 && i <= kShapeOrder) v += zeros[i - 1];
    for (int k = 0; k < kShapeOrder; ++k) v -= poles[k] * n[k];
    std::copy_backward(n.begin(), n.end() - 1, n.end());
    n[0] = v;
    power += v * v;
  }
  return power;
}

// `fill` is the fraction of the 8-bit range the peak is stored at (1: normalised to its peak).
// Each point is rounded with triangular dither, and the rounding errors are fed back so that the
// noise follows the wave's own spectrum, A(z/0.6) / A(z/0.94) of its envelope 1 / A(z): louder
// where the wave is loud and hides it, quieter between and above its partials, where flat noise
// would be heard as hiss. Its average in decibels over the band is that of flat dither.
Converted quantise(const std::vector<double>& wave, uint32_t seed, double fill = 1.0) {
  Converted c;
  c.peak = peak_of(wave);
  const double scale = c.peak > 0 ? 127.0 * fill / c.peak : 0.0;
  uint32_t state = seed * 2654435761u + 1;
  auto noise = [&] {
    state ^= state << 13; state ^= state >> 17; state ^= state << 5;
    return static_cast<double>(state) / 4294967296.0;
  };
  std::vector<double> x(wave.size());
  for (size_t i = 0; i < wave.size(); ++i) x[i] = wave[i] * scale;
  c.data.resize(wave.size());
  // The last kShapeOrder errors e (rounded value less the value rounded) and noise n (rounded
  // value less the wave), newest first; n is e through the filter.
  std::array<double, kShapeOrder> e{}, n{}, zeros{}, poles{};
  for (size_t i = 0; i < x.size(); ++i) {
    if (i % kShapeBlock == 0) {
      // The poles are drawn in until the noise's power is at most 4 times (6 dB over) that of
      // flat dither: a pure tone's envelope is one sharp peak, and all the noise gathered under
      // it would be heard as a rough edge on the tone.
      const auto a = noise_shape(x, i);
      for (double pole = 0.94; pole > 0.6; pole -= 0.04) {
        double g0 = 1, g1 = 1;
        for (int k = 0; k < kShapeOrder; ++k) {
          g0 *= 0.6;
          g1 *= pole;
          zeros[k] = a[k + 1] * g0;
          poles[k] = a[k + 1] * g1;
        }
        if (shaped_power(zeros, poles) <= 4.0) break;
      }
    }
    double feedback = 0;
    for (int k = 0; k < kShapeOrder; ++k) feedback += zeros[k] * e[k] - poles[k] * n[k];
    const double v = x[i] + feedback;
    const double q = std::clamp(std::round(v + noise() - noise()), -127.0, 127.0);
    std::copy_backward(e.begin(), e.end() - 1, e.end());
    std::copy_backward(n.begin(), n.end() - 1, n.end());
    // At full scale the clamp may hold the rounded value back: the feedback carries no more than
    // an ordinary rounding's error, so the filter's memory of it fades as usual.
    e[0] = std::clamp(q - v, -1.5, 1.5);
    n[0] = std::clamp(q - x[i], -32.0, 32.0);
    c.data[i] = static_cast<uint8_t>(static_cast<int8_t>(q));
  }
  return c;
}

// The tuning table nearest the zone's scale tuning (cents from one key to the next): tables 0,
// 5, 3 and 4 space their steps 100, 33 1/3, 50 and 16 2/3 cents apart.
struct Tuning {
  uint16_t table;
  double cents_per_index;
};
Tuning tuning_of(const Zone& z) {
  constexpr Tuning kTables[] = {{0, 100.0}, {3, 50.0}, {5, 100.0 / 3}, {4, 100.0 / 6}};
  const double wanted = std::clamp(z.g[kScaleTuning], 0, 1200);
  return *std::min_element(std::begin(kTables), std::end(kTables), [&](const Tuning& a, const Tuning& b) {
    return std::abs(a.cents_per_index - wanted) < std::abs(b.cents_per_index - wanted);
  });
}

// The rate a melodic sample is stored at for a key offset, for a table of u cents per index: the
// note's index (key + offset) plays it at 2^(u (key - root) / 1200 + cents / 1200) of its own
// pitch when rate = 22050 * 2^(u (offset - 69 + root) / 1200 - cents / 1200).
double tone_rate(const SoundFont& sf, const Zone& z, int key_offset) {
  const double u = tuning_of(z).cents_per_index;
  return kOutputRate * std::pow(2.0, (u * (key_offset - 69 + root_of(sf, z)) - cents_of(sf, z)) / 1200.0);
}

// What makes two zones' stored samples the same: the source sample, the stored rate (to a
// thousandth of a hertz: zones that share a sample but not its root or fine tuning need their own
// copy, or all but the first would play out of tune) and the points played and looped.
// The filter it bakes in counts too (to a thousandth of a hertz and a tenth of a dB).
using ToneKey = std::tuple<uint32_t, int64_t, int64_t, int64_t, int64_t, int64_t, bool, int64_t, int64_t>;

// A tone's filter on its source points. A SoundFont's cutoff stays where it is whatever the key,
// while a baked one moves with the pitch: it is baked for the middle of the zone's keys (within a
// piano's range), and not at all for a zone wider than two octaves, whose ends it would make
// more than an octave too dark or too bright.
constexpr int kWidestBakedZone = 24;
LowPass tone_low_pass(const SoundFont& sf, const Zone& z, int key_offset) {
  const int lo = std::max<int>(z.key_lo, 21), hi = std::min<int>(z.key_hi, 108);
  if (hi - lo > kWidestBakedZone) return {};
  const double middle = lo <= hi ? (lo + hi) / 2.0 : (z.key_lo + z.key_hi) / 2.0;
  const double rate = sf.headers[z.sample].rate;
  const double pitch = std::pow(2.0, ((middle - root_of(sf, z)) * tuning_of(z).cents_per_index + cents_of(sf, z)) / 1200.0);
  return source_low_pass(low_pass_of(z), rate, pitch, tone_rate(sf, z, key_offset) / rate);
}

ToneKey tone_key(const SoundFont& sf, const Zone& z, int key_offset) {
  const Span s = span_of(sf, z);
  const LowPass f = tone_low_pass(sf, z, key_offset);
  return {z.sample, std::llround(tone_rate(sf, z, key_offset) * 1000.0), s.start, s.end, s.loop_start, s.loop_end, s.loops,
          std::llround(f.cutoff * 1000.0), std::llround(f.resonance * 10.0)};
}

// A melodic sample stored for a key offset at tone_rate.
// A stored tone may be denser than its source (a low-rate sample played above its root, or stored
// above the cap to keep its pitch indices in range), but never by more than kMostDensity, and never
// longer than kMostTonePoints (about 47 s at 22050 Hz, far beyond any real instrument's sample).
// Real samples stay well inside both (the densest, an 8000 Hz sample stored at a few times 22050
// Hz, is under 16 times its source); only a hostile header, a sample rate of a few hertz, asks for
// more, and it would make a kilobyte file into megabytes of bank and seconds of work.
constexpr double kMostDensity = 64;
constexpr double kMostTonePoints = 1 << 20;
// And however many tones the programs' zones ask for, the bank takes at most 256 MB (a General
// MIDI SoundFont of 141 MB makes 33 MB at 22050 Hz): a hostile file naming thousands of long
// tones gets fewer regions, as a size budget would give it, instead of gigabytes.
constexpr uint64_t kMostBankBytes = uint64_t{1} << 28;

// How a tone is laid out at its stored rate: `ratio` stored points per source point, at most `most`
// of them, its loop starting at stored point `loop_at` and `loop` points long; `loops` is false for
// a tone that plays once (its zone does not loop, or the loop does not fit the bound: a tone cut
// by the bound keeps its loop only if the loop fits).
struct ToneLayout {
  Span s;
  double ratio, most, loop_at, loop;
  bool loops;
};
ToneLayout tone_layout(const SoundFont& sf, const Zone& z, int key_offset) {
  ToneLayout t;
  t.s = span_of(sf, z);
  t.ratio = tone_rate(sf, z, key_offset) / sf.headers[z.sample].rate;
  t.most = std::min(kMostDensity * (static_cast<double>(t.s.end - t.s.start) + 16.0), kMostTonePoints);
  // Loop start on a whole output point (at least 1: a loop at 0 does not loop).
  t.loop_at = std::max(1.0, std::round(static_cast<double>(t.s.loop_start - t.s.start) * t.ratio));
  t.loop = static_cast<double>(t.s.loop_end - t.s.loop_start) * t.ratio;
  t.loops = t.s.loops && t.loop_at + t.loop + 3.0 <= t.most;
  return t;
}

// The points a melodic tone stores: exactly, for one that plays once; for a looped one, its loop
// rounded up (convert_tone settles the loop's fraction).
size_t tone_points(const ToneLayout& t) {
  if (t.loops) return static_cast<size_t>(t.loop_at) + static_cast<size_t>(t.loop) + 4;
  return std::max<size_t>(1, static_cast<size_t>(std::min(static_cast<double>(t.s.end - t.s.start) * t.ratio, t.most)));
}

Converted convert_tone(const SoundFont& sf, const Zone& z, int key_offset, uint32_t seed) {
  const SampleHeader& h = sf.headers[z.sample];
  const ToneLayout layout = tone_layout(sf, z, key_offset);
  const auto& [s, ratio, most, loop_at, loop, loops] = layout;
  const LowPass filter = tone_low_pass(sf, z, key_offset);
  std::vector<double> baked;
  if (!loops) {
    Span once = s;
    once.loops = false;
    if (filter.on) baked = bake_low_pass(sf, once, h.rate, filter);
    return quantise(resample(sf, once, ratio, static_cast<double>(s.start), tone_points(layout), filter.on ? &baked : nullptr), seed);
  }
  uint32_t whole = static_cast<uint32_t>(loop);
  uint32_t fraction = static_cast<uint32_t>(std::lround((loop - whole) * 256.0));
  if (fraction == 256) { ++whole; fraction = 0; }
  const size_t count = static_cast<size_t>(loop_at) + whole + 3;
  if (filter.on) baked = bake_low_pass(sf, s, h.rate, filter);
  Converted c = quantise(
      resample(sf, s, ratio, static_cast<double>(s.loop_start) - loop_at / ratio, count, filter.on ? &baked : nullptr), seed);
  c.loop_start = static_cast<uint32_t>(loop_at);
  c.loop_length = std::max<uint32_t>(whole, 1);
  c.loop_fraction = fraction;
  return c;
}

// The integer key offset that stores the zone's sample at the highest rate not above `cap` (and
// not above its own rate), moved where needed so that the zone's keys within a piano's range
// (21 to 108) keep pitch indices within 0 to 139: beyond them the index is brought back by whole
// octaves, and a sample whose root lies far above its keys (a bell whose root is key 107, played
// down to key 0) would sound octaves too high there. Such a sample is stored above the cap.
// A zone whose keys all lie below its root plays the sample slower than its stored rate, and
// what the cap cut off would sound below the cap's band: its cap rises by as much as the zone's
// top key lies below its root (up to the sample's own rate), so the band it plays keeps what the
// SoundFont's sample has.
int key_offset_for(const SoundFont& sf, const Zone& z, double cap) {
  const int below = std::max(0, root_of(sf, z) - std::min<int>(z.key_hi, 108));
  const double top = std::min<double>(cap * std::pow(2.0, below / 12.0), sf.headers[z.sample].rate);
  const double u = tuning_of(z).cents_per_index;
  const double exact = (1200.0 * std::log2(top / kOutputRate) + cents_of(sf, z)) / u + 69 - root_of(sf, z);
  int offset = static_cast<int>(std::floor(exact + 1e-9));
  offset = std::min(offset, 139 - std::min<int>(z.key_hi, 108));
  offset = std::max(offset, -std::max<int>(z.key_lo, 21));
  return std::clamp(offset, -127, 127);
}

// Thins a sorted zone list to `limit` zones: the list is cut into `limit` runs of neighbouring
// zones, each run keeps the zone that holds (or lies nearest to) the middle of the keys the run
// covers, and every key goes to the kept zone whose own keys are centred nearest to it (a region
// starts halfway between two kept zones' centres). So no key is played further from its sample's
// root than it must be; a kept zone serving the keys of the dropped ones above it would play its
// top keys with the timbre and loop of a far lower note.
std::vector<Zone> thin(const std::vector<Zone>& zones, size_t limit) {
  if (zones.size() <= limit) return zones;
  auto centre = [](const Zone& z) { return (z.key_lo + z.key_hi) / 2; };
  std::vector<Zone> out;
  for (size_t i = 0; i < limit; ++i) {
    const size_t first = i * zones.size() / limit, end = (i + 1) * zones.size() / limit;
    int high = 0;
    for (size_t j = first; j < end; ++j) high = std::max<int>(high, zones[j].key_hi);
    const int middle = (zones[first].key_lo + high) / 2;
    auto distance = [&](const Zone& z) { return middle < z.key_lo ? z.key_lo - middle : std::max(0, middle - z.key_hi); };
    out.push_back(*std::min_element(zones.begin() + static_cast<std::ptrdiff_t>(first), zones.begin() + static_cast<std::ptrdiff_t>(end),
                                    [&](const Zone& a, const Zone& b) { return distance(a) < distance(b); }));
  }
  out.front().key_lo = zones.front().key_lo;
  for (size_t i = 1; i < out.size(); ++i)
    out[i].key_lo = static_cast<uint8_t>(std::max(out[i - 1].key_lo + 1, (centre(out[i - 1]) + centre(out[i]) + 1) / 2));
  return out;
}

// How a drum is stored for its key at a rate cap: at `store_rate` (about the cap), which its
// root key's step plays as the pitch the SoundFont gives this key (quarter tones from 1.0 at root
// key 60, or exactly 1.0 at root key 0); `step` is that pitch at the sample's own rate, `ratio`
// the stored points per source point, `count` the points stored.
// Percussion voices have neither loop nor envelope: the sample carries both. A looped drum is
// played out until its envelope has faded (2 seconds at most); every drum is shaped by its
// envelope. A drum pitched far down grows long: it is cut at 4 seconds, and an unlooped one at the
// density bound of a melodic tone.
// With a length given (`longest`, in seconds) a drum is cut there too.
struct DrumLayout {
  Span s;
  uint8_t stored_root;
  double store_rate, step, ratio;
  size_t count;
  bool cut;  // shorter than it would be without `longest`
};
DrumLayout drum_layout(const SoundFont& sf, const Zone& z, uint32_t key, double cap, std::optional<double> longest) {
  const SampleHeader& h = sf.headers[z.sample];
  DrumLayout d;
  const int root_key = std::clamp(static_cast<int>(std::lround(60 - 24 * std::log2(cap / kOutputRate))), 1, 127);
  d.stored_root = root_key == 60 ? 0 : static_cast<uint8_t>(root_key);
  d.store_rate = kOutputRate * std::pow(2.0, (60 - root_key) / 24.0);
  d.step = h.rate / kOutputRate * std::pow(2.0, (static_cast<int>(key) - root_of(sf, z)) / 12.0 + cents_of(sf, z) / 1200.0);
  d.ratio = (d.store_rate / kOutputRate) / d.step;
  d.s = span_of(sf, z);
  const double length = static_cast<double>(d.s.end - d.s.start);
  const double natural = d.s.loops ? std::min(drum_fade_seconds(z), 2.0) * d.store_rate
                                   : std::min(length * d.ratio, kMostDensity * (length + 16.0));
  const double most = std::min(natural, 4.0 * d.store_rate);
  const double cut_at = std::max(0.0, longest.value_or(4.0)) * d.store_rate;
  d.cut = longest && most > cut_at;
  d.count = std::max<size_t>(1, static_cast<size_t>(d.cut ? cut_at : most));
  return d;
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
  if (options.percussion_only) melodic.clear();
  for (auto& [program, p] : melodic) {
    plan.names[program] = sf.presets[p].name;
    std::vector<Zone> zones = audible(sf, preset_zones(sf, p));
    // A preset that stacks instruments sounds each of them on every key: the first two become
    // the two layers, zone for zone. Within one instrument, zones that start on the same key
    // sound together, and the second of them goes to layer 1.
    std::vector<size_t> stacked;
    for (const Zone& z : zones)
      if (std::find(stacked.begin(), stacked.end(), z.preset_zone) == stacked.end()) stacked.push_back(z.preset_zone);
    std::sort(stacked.begin(), stacked.end());
    for (const Zone& z : zones) {
      if (stacked.size() >= 2) {
        auto& layer = z.preset_zone == stacked[0] ? plan.programs[program] : plan.layered[program];
        if (z.preset_zone != stacked[0] && z.preset_zone != stacked[1]) continue;
        if (layer.empty() || layer.back().key_lo < z.key_lo) layer.push_back(z);
        continue;
      }
      const bool same_start = !plan.programs[program].empty() && plan.programs[program].back().key_lo == z.key_lo;
      if (!same_start) plan.programs[program].push_back(z);
      else if (plan.layered[program].empty() || plan.layered[program].back().key_lo < z.key_lo) plan.layered[program].push_back(z);
    }
    if (stacked.size() > 2)
      result.notes.push_back("program " + std::to_string(program) + " \"" + sf.presets[p].name + "\": " +
                             std::to_string(stacked.size()) + " stacked instruments, the first two kept");
    if (plan.programs[program].empty()) result.notes.push_back("program " + std::to_string(program) + " \"" + sf.presets[p].name + "\": no zone sounds at velocity 100; left out");
  }
  for (int program = 0; program < 128 && !options.percussion_only; ++program)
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

  // Fit the sample table: every program starts with one region per layer; then, one region at a
  // time, the program whose merged zones stretch some key furthest beyond the SoundFont's own
  // zones gains a region (12 at most), for as long as the samples needed still fit. So the
  // regions go where merging costs most: a piano of twenty zones gets them before a trumpet of
  // six, and a synthesizer that plays one sample over the whole keyboard needs none.
  for (const double cap : {double(options.rate), 16000.0, 11025.0, 8000.0}) {
    std::array<size_t, 128> limit;
    limit.fill(1);
    // The most semitones between a key of a piano's range (21 to 108) and the root of the zone
    // that plays it, with `n` regions per layer.
    auto stretch = [&](int p, size_t n) {
      int most = 0;
      for (const auto* layer : {&plan.programs[p], &plan.layered[p]}) {
        const auto zones = thin(*layer, n);
        for (size_t i = 0; i < zones.size(); ++i) {
          const int lo = std::max(21, i == 0 ? 0 : int{zones[i].key_lo});
          const int hi = std::min(108, i + 1 < zones.size() ? zones[i + 1].key_lo - 1 : 127);
          if (lo > hi) continue;
          const int root = root_of(sf, zones[i]);
          most = std::max({most, std::abs(lo - root), std::abs(hi - root)});
        }
      }
      return most;
    };
    // A bank sample holds the looped tones of one program (both layers) one after another, each
    // region playing its own from a start offset and looping within it, and at most one tone that
    // plays once, last (it plays on to the sample's end). Every further tone that plays once takes
    // a sample of its own, as every drum does. A tone that programs share lives with the first.
    // With a size budget, the bank's bytes count too: its sample data, and a generous allowance for
    // its records (the bank built at the end is measured exactly).
    uint64_t drum_bytes = 0;
    for (uint32_t i = 0; i < 47; ++i)
      if (plan.drums[i]) drum_bytes += drum_layout(sf, *plan.drums[i], 35 + i, cap, options.drum_seconds).count + 200;
    struct Needs {
      size_t samples, converts;  // bank samples; tones and drums to convert
      uint64_t bytes;
    };
    auto needs = [&] {
      std::set<ToneKey> tones;
      Needs n{0, 0, drum_bytes + 4096};
      for (int p = 0; p < 128; ++p) {
        size_t fresh = 0, once = 0;
        for (const auto* layer : {&plan.programs[p], &plan.layered[p]}) {
          for (const Zone& z : thin(*layer, limit[p])) {
            const int offset = key_offset_for(sf, z, cap);
            n.bytes += 64;
            if (!tones.insert(tone_key(sf, z, offset)).second) continue;
            ++fresh;
            const ToneLayout t = tone_layout(sf, z, offset);
            once += !t.loops;
            n.bytes += tone_points(t);
          }
        }
        n.samples += fresh > 0 ? std::max<size_t>(once, 1) : 0;
        n.bytes += fresh > 0 ? 400 : 0;
      }
      size_t drums = 0;
      for (const auto& d : plan.drums) drums += d.has_value();
      n.samples += drums;
      n.converts = tones.size() + drums;
      return n;
    };
    auto fits = [&](const Needs& n) {
      return n.samples <= kMaxSamples && n.bytes <= std::min(options.size_budget.value_or(kMostBankBytes), kMostBankBytes);
    };
    const Needs fewest = needs();
    if (fewest.samples > kMaxSamples)
      throw Sf2Error("the SoundFont needs more than 238 samples even with one region per program");
    if (!fits(fewest)) {
      result.notes.push_back("at " + std::to_string(static_cast<int>(cap)) + " Hz the bank takes about " +
                             std::to_string(fewest.bytes) + " bytes with one region per program, over the budget; trying a lower rate");
      continue;
    }
    std::array<bool, 128> growing;
    std::array<int, 128> own;  // the stretch of the SoundFont's own zones
    for (int p = 0; p < 128; ++p) {
      growing[p] = std::max(plan.programs[p].size(), plan.layered[p].size()) > 1;
      own[p] = stretch(p, kMaxSamples);
    }
    for (;;) {
      int next = -1, widest = std::numeric_limits<int>::min();
      for (int p = 0; p < 128; ++p) {
        if (!growing[p]) continue;
        const int beyond = stretch(p, limit[p]) - own[p];
        if (beyond > widest) { widest = beyond; next = p; }
      }
      if (next < 0) break;
      ++limit[next];
      if (!fits(needs())) {
        --limit[next];
        growing[next] = false;  // this program stops growing
      } else if (limit[next] >= std::min(kMaxRegions, std::max(plan.programs[next].size(), plan.layered[next].size()))) {
        growing[next] = false;
      }
    }
    {
      BankDescription bank;
      bank.bankId = 2;
      std::vector<std::string> notes;
      uint32_t number = 0;
      // Every tone: its data, the bank sample that holds it and where in it the tone starts.
      struct Tone {
        Converted c;
        uint32_t sample = 0, start = 0;
      };
      std::map<ToneKey, Tone> tones;
      uint32_t converted = 0;
      const size_t total = options.progress ? needs().converts : 0;
      size_t done = 0;
      auto report = [&] {
        if (options.progress) options.progress(++done, total);
      };
      for (int p = 0; p < 128; ++p) {
        std::vector<Tone*> looped, once;
        for (const auto* layer : {&plan.programs[p], &plan.layered[p]}) {
          for (const Zone& z : thin(*layer, limit[p])) {
            const int offset = key_offset_for(sf, z, cap);
            auto [it, fresh] = tones.try_emplace(tone_key(sf, z, offset));
            if (!fresh) continue;
            it->second.c = convert_tone(sf, z, offset, ++converted);
            report();
            (it->second.c.loop_length > 0 ? looped : once).push_back(&it->second);
          }
        }
        if (looped.empty() && once.empty()) continue;
        if (!once.empty()) looped.push_back(once.front());  // the one that plays once goes last
        BankSample pack{.number = number++, .name = plan.names[p]};
        // A tone's data moves into its bank sample (the regions read only its peak and loop).
        for (Tone* t : looped) {
          t->sample = pack.number;
          t->start = static_cast<uint32_t>(pack.data.size());
          pack.data.insert(pack.data.end(), t->c.data.begin(), t->c.data.end());
          std::vector<uint8_t>().swap(t->c.data);
        }
        bank.samples.push_back(std::move(pack));
        for (size_t i = 1; i < once.size(); ++i) {
          once[i]->sample = number;
          bank.samples.push_back({.number = number++, .name = plan.names[p], .data = std::move(once[i]->c.data)});
        }
      }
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
            const Tone& tone = tones.at(tone_key(sf, z, offset));
            const Converted* c = &tone.c;
            const double level = 127.0 * c->peak * attenuation_gain(z.g[kAttenuation]) * pair_gain(sf, z) * kHeadroom;
            const auto envelope = envelope_of(z);
            instrument.layers[layer].push_back(BankRegion{
                .lowKey = z.key_lo,
                .interpolate = 1,
                .multiplyGain = 1,
                .tuningTable = tuning_of(z).table,
                .level = static_cast<uint8_t>(std::clamp(std::lround(level), 1L, 127L)),
                .startOffset = tone.start,
                .loopStart = c->loop_length > 0 ? tone.start + c->loop_start : 0,
                .loopLength = c->loop_length,
                .loopFraction = c->loop_fraction,
                .envelope = envelope,
                .sample = tone.sample,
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
        const auto [s, stored_root, store_rate, step, ratio, count, cut] = drum_layout(sf, z, key, cap, options.drum_seconds);
        // Its filter applies at the pitch this key plays it at (the step at the sample's own rate).
        const LowPass filter = source_low_pass(low_pass_of(z), h.rate, step * kOutputRate / h.rate, ratio);
        const std::vector<double> baked = filter.on ? bake_low_pass(sf, s, h.rate, filter) : std::vector<double>{};
        std::vector<double> wave = resample(sf, s, ratio, static_cast<double>(s.start), count, filter.on ? &baked : nullptr);
        for (size_t j = 0; j < wave.size(); ++j) wave[j] *= drum_envelope(z, static_cast<double>(j) / store_rate);
        // A tail that stays far enough below the drum's peak is left out, and a drum cut short of
        // its natural length fades out over its last quarter, ending on silence.
        bool shortened = cut;
        if (options.drum_floor_db) {
          const double floor = peak_of(wave) * std::pow(10.0, -std::max(0.0, *options.drum_floor_db) / 20.0);
          size_t end = wave.size();
          while (end > 1 && std::abs(wave[end - 1]) < floor) --end;
          shortened = shortened || end < wave.size();
          wave.resize(end);
        }
        if (shortened) {
          const size_t fade = std::max<size_t>(1, wave.size() / 4);
          for (size_t j = wave.size() - fade; j < wave.size(); ++j)
            wave[j] *= 0.5 + 0.5 * std::cos(kPi * static_cast<double>(j + 1 - (wave.size() - fade)) / static_cast<double>(fade));
        }
        // A drum's sample is its own, so it can carry part of the level. A voice's gain is coarse
        // at small levels (8 bits, or a power of two for most drums), and after the headroom a
        // quiet drum's level (7 to 30 in TimGM6mb's kit) would play up to 5 dB off its balance:
        // such a drum keeps up to kQuietDrumLevel, never more than its level without headroom,
        // and its stored sample takes the rest.
        const double level = 127.0 * peak_of(wave) * attenuation_gain(z.g[kAttenuation]) * pair_gain(sf, z) * kHeadroom;
        const double stored_level =
            std::clamp(std::max(std::ceil(level), std::min(kQuietDrumLevel, std::ceil(level / kHeadroom))), 1.0, 127.0);
        Converted c = quantise(wave, number + 1, std::min(1.0, level / stored_level));
        report();
        bank.samples.push_back({.number = number, .name = h.name, .data = c.data});
        bank.percussion.push_back({.key = key,
                                   .name = sf.presets[kits.begin()->second].name + " " + std::to_string(key),
                                   .level = static_cast<uint8_t>(stored_level),
                                   .pan = drum_pan(sf, z),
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
