// The built-in default bank: complete General MIDI coverage, loop points that keep pitch and
// seams, regions that put every root key at its pitch, a small size, and a clean load.
#include "mediahost/bank_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "mediahost/bank_info.h"
#include "mediahost/bank_writer.h"
#include "mediahost/decoder.h"
#include "mediahost/drum_kit.h"
#include "test_songs.h"

namespace mediahost {

// The measured timbres' table, as the build compiles it in.
extern const uint8_t kTimbreSpectra[];
extern const size_t kTimbreSpectraSize;
// The programs' measured loudness and decay.
extern const uint8_t kProgramLevels[];
extern const size_t kProgramLevelsSize;

namespace {

const BankDescription& bank() {
  static const BankDescription description = default_bank_description();
  return description;
}

const BankSample& sample_of(uint32_t number) {
  for (const BankSample& s : bank().samples)
    if (s.number == number) return s;
  throw std::out_of_range("no sample " + std::to_string(number));
}

double key_hz(double key) { return 440.0 * std::pow(2.0, (key - 69.0) / 12.0); }

// The kit's samples follow the melodic ones, from this sample number on.
uint32_t first_drum_sample() {
  static const uint32_t first = [] {
    uint32_t lowest = UINT32_MAX;
    for (const BankPercussion& p : bank().percussion) lowest = std::min(lowest, p.sample);
    return lowest;
  }();
  return first;
}

// A region that plays a drum of the kit belongs to a percussive program, which plays it at the
// key's pitch.
bool plays_drum(const BankRegion& region) { return region.sample >= first_drum_sample(); }

// Guitar Harmonics sounds an octave above its key, so its key offsets do not map a root to its
// stored rate; the strings' tones it plays are checked through the programs that play them as keyed.
constexpr uint32_t kGuitarHarmonics = 31;

// The regions whose tones sound at their root key: every region but the percussive programs' and
// the transposed program's.
std::vector<const BankRegion*> keyed_tone_regions(int layer) {
  std::vector<const BankRegion*> regions;
  for (const BankInstrument& instrument : bank().instruments) {
    if (instrument.program == kGuitarHarmonics) continue;
    for (const BankRegion& region : instrument.layers[layer])
      if (!plays_drum(region) && !sample_of(region.sample).name.starts_with("noise"))
        regions.push_back(&region);
  }
  return regions;
}

// One note through the library at 22050 Hz, mono ((left + right) / 2, full scale 1), for
// `seconds`: a program's key on channel 0, or (program -1) a percussion key.
std::vector<double> render_note(const Bytes& bank_bytes, int program, uint8_t key, double seconds) {
  const uint8_t channel = program < 0 ? 9 : 0;
  const auto held = static_cast<uint32_t>(960 * seconds);  // ticks: 480 a beat at 120 bpm
  const Bytes song = host_test::midi_file(
      480, {host_test::track({host_test::program(0, 0, static_cast<uint8_t>(std::max(program, 0))),
                              host_test::note_on(0, channel, key), host_test::note_off(held, channel, key),
                              host_test::end_of_track(960)})});
  Decoder decoder(Source::bytes(bank_bytes), {.sample_rate = 22050});
  decoder.open_song(Source::bytes(song));
  const auto frames = static_cast<size_t>(22050 * seconds);
  std::vector<double> mono;
  while (!decoder.finished() && mono.size() < frames) {
    const std::span<const uint8_t> pcm = decoder.decode();
    for (size_t i = 0; i + 3 < pcm.size(); i += 4) {
      const int left = static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8);
      const int right = static_cast<int16_t>(pcm[i + 2] | pcm[i + 3] << 8);
      mono.push_back((left + right) / 65536.0);
    }
  }
  mono.resize(frames);
  return mono;
}

// A region's loop length in samples, with its 1/256 fraction.
double loop_length(const BankRegion& region) { return region.loopLength + region.loopFraction / 256.0; }

// A tone region's loop: the rate its sample is stored at (the key offset maps the root key, the
// last word of the sample's name, to pitch index 69 at 22050 Hz, or to 57 at 11025 Hz), and how
// many cycles of each copy of the tone it holds, to the nearest whole: one copy, or an ensemble's
// flat and sharp ones (a loop of n and n + 1 cycles holds sqrt(n (n + 1)) cycles of the pitch
// between them).
struct ToneLoop {
  double rate = 0;
  std::vector<double> cycles;  // exact
  std::vector<int> whole;      // nearest whole
};
ToneLoop tone_loop(const BankRegion& region, const BankSample& s) {
  ToneLoop loop;
  const int root = std::stoi(s.name.substr(s.name.rfind(' ') + 1));
  loop.rate = kDefaultBankRate / std::exp2((69 - root - region.keyOffset) / 12.0);
  const double at_root = loop_length(region) * key_hz(root) / loop.rate;
  if (s.name.find(" ensemble ") == std::string::npos) {
    loop.cycles = {at_root};
  } else {
    const double ratio = (std::floor(at_root) + 1) / std::floor(at_root);
    loop.cycles = {at_root / std::sqrt(ratio), at_root * std::sqrt(ratio)};
  }
  for (const double c : loop.cycles) loop.whole.push_back(static_cast<int>(std::lround(c)));
  return loop;
}

// The amplitude of the sinusoid that runs `cycles` whole cycles over the region's loop.
double loop_amplitude(const BankRegion& region, const BankSample& s, double cycles) {
  double re = 0, im = 0;
  const double step = 2.0 * std::acos(-1.0) * cycles / loop_length(region);
  for (uint32_t i = 0; i < region.loopLength; ++i) {
    const double v = static_cast<int8_t>(s.data[region.loopStart + i]);
    re += v * std::cos(step * i);
    im += v * std::sin(step * i);
  }
  return std::hypot(re, im) * 2 / region.loopLength;
}

TEST(DefaultBank, HasEveryProgramWithItsName) {
  ASSERT_EQ(bank().instruments.size(), 128u);
  for (uint32_t p = 0; p < 128; ++p) {
    EXPECT_EQ(bank().instruments[p].program, p);
    EXPECT_EQ(bank().instruments[p].name, gm_program_name(p));
    EXPECT_FALSE(bank().instruments[p].layers[0].empty()) << p;
  }
  EXPECT_STREQ(gm_program_name(0), "Acoustic Grand Piano");
  EXPECT_STREQ(gm_program_name(127), "Gunshot");
}

TEST(DefaultBank, DenseRealSongsPlayBelowFullScaleAtDefaultSettings) {
  host_test::expect_dense_songs_below_full_scale(Source::bytes(BankWriter(bank()).build().bytes));
}

TEST(DefaultBank, HasEveryPercussionKeyFrom35To81) {
  std::set<uint32_t> keys;
  for (const BankPercussion& p : bank().percussion) {
    keys.insert(p.key);
    EXPECT_EQ(p.name, gm_percussion_name(p.key));
    EXPECT_LE(p.pan, 127);
  }
  EXPECT_EQ(keys.size(), 47u);
  EXPECT_EQ(*keys.begin(), 35u);
  EXPECT_EQ(*keys.rbegin(), 81u);
  EXPECT_STREQ(gm_percussion_name(38), "Acoustic Snare");
}

TEST(DefaultBank, FitsTheSampleTableAndStaysUnderOneMegabyte) {
  EXPECT_LE(bank().samples.size(), 238u);
  const BankImage image = BankWriter(bank()).build();
  EXPECT_LT(image.bytes.size(), 1000u * 1000u);
}

TEST(DefaultBank, IsTheSameOnEveryBuild) {
  EXPECT_EQ(BankWriter(default_bank_description()).build().bytes, BankWriter(bank()).build().bytes);
}

TEST(DefaultBank, RegionsAscendAndStayWithinTheLayerLimit) {
  for (const BankInstrument& instrument : bank().instruments) {
    for (const auto& layer : instrument.layers) {
      EXPECT_LE(layer.size(), 12u);
      for (size_t r = 1; r < layer.size(); ++r) EXPECT_LT(layer[r - 1].lowKey, layer[r].lowKey) << instrument.name;
    }
  }
}

// A looping region starts its loop after the first sample (a loop at 0 does not loop), ends it
// inside the data, and its envelope releases (release 0 would mean the shortest release anyway).
// A percussive program's region plays its drum once, with an envelope that releases it.
TEST(DefaultBank, LoopsLieInsideTheirSamples) {
  for (const BankInstrument& instrument : bank().instruments) {
    for (const auto& layer : instrument.layers) {
      for (const BankRegion& region : layer) {
        const BankSample& s = sample_of(region.sample);
        EXPECT_EQ(region.oneShot, 0);
        EXPECT_GT(region.envelope[3], 0) << instrument.name;
        if (plays_drum(region)) {
          EXPECT_EQ(region.loopStart + region.loopLength, 0u) << instrument.name;
          continue;
        }
        EXPECT_GT(region.loopStart, 0u) << instrument.name;
        EXPECT_GT(region.loopLength, 0u) << instrument.name;
        EXPECT_LT(region.loopFraction, 256u);
        // Two samples past the loop end are kept for interpolation across the wrap.
        EXPECT_LE(region.loopStart + region.loopLength + 2, s.data.size()) << instrument.name;
      }
    }
  }
}

// The sample of each tone region holds a whole number of cycles of its root key in its loop
// (of each of an ensemble's two copies), counting the 1/256 fraction: so the loop is seamless and
// the region's key offset, which maps the root to the stored rate, sounds the root at its pitch.
// An ensemble's copies lie 10 to 20 cents apart, and every sample is stored at 22050 Hz or at half
// of it.
TEST(DefaultBank, ToneLoopsHoldWholeCyclesOfTheRootKey) {
  size_t checked = 0, ensembles = 0;
  for (const BankRegion* region : keyed_tone_regions(0)) {
    const BankSample& s = sample_of(region->sample);
    const ToneLoop loop = tone_loop(*region, s);
    EXPECT_TRUE(loop.rate == kDefaultBankRate || loop.rate == kDefaultBankRate / 2) << s.name;
    for (size_t c = 0; c < loop.cycles.size(); ++c)
      EXPECT_NEAR(loop.cycles[c], loop.whole[c], 0.01) << s.name;
    if (loop.cycles.size() == 2) {
      EXPECT_EQ(loop.whole[1], loop.whole[0] + 1) << s.name;
      const double cents = 1200 * std::log2(loop.cycles[1] / loop.cycles[0]);
      EXPECT_GE(cents, 9.9) << s.name;
      EXPECT_LE(cents, 20.0) << s.name;
      ++ensembles;
    }
    ++checked;
  }
  EXPECT_GT(checked, 500u);
  EXPECT_GT(ensembles, 0u);
}

// Apart from the lowest region (which also serves every lower key), no key is played more than 7
// semitones away from a stored root below key 100.
TEST(DefaultBank, EachRootServesTheKeysAroundIt) {
  const auto& layer = bank().instruments[0].layers[0];
  for (size_t r = 0; r < layer.size(); ++r) {
    const int root = 69 - layer[r].keyOffset;
    EXPECT_LE(layer[r].lowKey, root);
    if (r > 0) {
      EXPECT_LE(root - layer[r].lowKey, 7) << "region from key " << int(layer[r].lowKey);
    }
    const int top = r + 1 < layer.size() ? layer[r + 1].lowKey - 1 : 99;
    EXPECT_LE(top - root, 7) << "region from key " << int(layer[r].lowKey);
  }
}

// A doubled program sounds two copies of its timbre, 5 cents flat and 5 cents sharp, beating
// against each other: two layers on tuning tables 2 and 1, or (the strings and pads) one layer
// whose ensemble sample holds both copies at the same strength.
TEST(DefaultBank, DoubledProgramsBeatTwoCopiesAgainstEachOther) {
  const BankInstrument& brass = bank().instruments[61];  // Brass Section
  ASSERT_FALSE(brass.layers[1].empty());
  EXPECT_EQ(brass.layers[0][0].tuningTable, 2);
  EXPECT_EQ(brass.layers[1][0].tuningTable, 1);
  EXPECT_TRUE(bank().instruments[0].layers[1].empty());
  for (const uint32_t program : {48u, 49u, 89u}) {  // String Ensembles 1 and 2, Warm Pad
    const BankInstrument& instrument = bank().instruments[program];
    EXPECT_TRUE(instrument.layers[1].empty()) << instrument.name;
    for (const BankRegion& region : instrument.layers[0]) {
      const BankSample& s = sample_of(region.sample);
      EXPECT_EQ(region.tuningTable, 0) << s.name;
      const ToneLoop loop = tone_loop(region, s);
      ASSERT_EQ(loop.whole.size(), 2u) << instrument.name << ": " << s.name;
      const double flat = loop_amplitude(region, s, loop.whole[0]);
      const double sharp = loop_amplitude(region, s, loop.whole[1]);
      EXPECT_NEAR(sharp / flat, 1.0, 0.02) << s.name;
      EXPECT_GT(flat, 2.0) << s.name;  // a fundamental, not rounding noise
    }
  }
}

// The largest magnitude of signed 8-bit sample bytes.
int peak_of(std::span<const uint8_t> bytes) {
  int peak = 0;
  for (uint8_t b : bytes) peak = std::max(peak, std::abs(static_cast<int>(static_cast<int8_t>(b))));
  return peak;
}

// A drum's stored sample carries part of its level (drum_kit.h), so only the melodic samples
// reach the top of the range.
TEST(DefaultBank, MelodicSamplesUseTheirRangeAndAreNotSilent) {
  for (const BankSample& s : bank().samples) {
    if (s.number >= first_drum_sample()) continue;
    const int peak = peak_of(s.data);
    EXPECT_GE(peak, 100) << s.name;
    EXPECT_LE(peak, 127) << s.name;
  }
  // Nor does a region's loop fall silent after the attack (as a tone of a key the measured
  // instrument does not play would): it keeps at least an eighth of the range.
  for (const BankInstrument& instrument : bank().instruments) {
    for (const auto& layer : instrument.layers) {
      for (const BankRegion& region : layer) {
        if (plays_drum(region)) continue;  // the drums' test checks their samples
        const BankSample& s = sample_of(region.sample);
        const size_t start = std::min<size_t>(region.loopStart, s.data.size());
        const size_t length = std::min<size_t>(region.loopLength, s.data.size() - start);
        EXPECT_GE(peak_of(std::span(s.data).subspan(start, length)), 16) << instrument.name << ": " << s.name;
      }
    }
  }
}

// The drums are the committed kit's, each with a sample of its own after the melodic ones, cut to
// the kit's length and ending on silence, and named by their General MIDI key; their levels are
// the kit's scaled alike, by a power of two (which keeps their balance: most drums' gains are
// powers of two).
TEST(DefaultBank, DrumsAreTheKitsAndDieAwayWithinItsLength) {
  const DrumKit kit = parse_drum_kit(built_in_drum_kit());
  ASSERT_EQ(bank().percussion.size(), kit.percussion.size());
  ASSERT_GT(kit.percussion[0].level, 0);
  const uint32_t scale = bank().percussion[0].level / kit.percussion[0].level;
  EXPECT_TRUE(scale != 0 && (scale & (scale - 1)) == 0) << "drum levels scaled by " << scale;
  std::set<uint32_t> samples;
  for (size_t i = 0; i < kit.percussion.size(); ++i) {
    const BankPercussion& p = bank().percussion[i];
    const BankPercussion& k = kit.percussion[i];
    EXPECT_EQ(std::tie(p.key, p.pan, p.rootKey), std::tie(k.key, k.pan, k.rootKey));
    EXPECT_EQ(p.level, std::min<uint32_t>(127, k.level * scale)) << p.name;
    EXPECT_EQ(sample_of(p.sample).data, kit.samples.at(k.sample).data) << p.name;
    samples.insert(p.sample);
    const BankSample& s = sample_of(p.sample);
    EXPECT_LE(s.data.size(), kDrumKitSeconds * kDefaultBankRate) << p.name;
    EXPECT_LE(std::abs(int{static_cast<int8_t>(s.data.back())}), 2) << p.name << " ends on a step";
    int peak = 0;
    for (uint8_t b : s.data) peak = std::max(peak, std::abs(int{static_cast<int8_t>(b)}));
    EXPECT_GE(peak * p.level, 127 * 127 / 32) << p.name << " peaks more than 30 dB below full scale";
  }
  EXPECT_EQ(samples.size(), kit.percussion.size());
}

// The measured timbres' loops carry the committed table's spectra: every table line names a tone
// of the bank, and its lower harmonics (below the band's fade, on the roots up to key 64) have the
// table's amplitudes relative to each other. The overdriven guitar is left out: clipping reshapes
// its spectrum on purpose.
TEST(DefaultBank, MeasuredTonesHaveTheirTablesSpectra) {
  const std::string table(reinterpret_cast<const char*>(kTimbreSpectra), kTimbreSpectraSize);
  std::istringstream lines(table);
  size_t checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string name;
    int root = 0;
    words >> name >> root;
    std::vector<double> want;
    for (double a; want.size() < 8 && words >> a;) want.push_back(a);
    const auto tone = std::find_if(bank().samples.begin(), bank().samples.end(), [&](const BankSample& s) {
      const std::string key = std::to_string(root);
      return s.name == name + " " + key || s.name == name + " ensemble " + key;
    });
    ASSERT_NE(tone, bank().samples.end())
        << "the table's " << name << " " << root << " is no tone of the bank";
    if (name == "drive" || root > 64) continue;
    const BankRegion* region = nullptr;
    for (const BankRegion* r : keyed_tone_regions(0))
      if (r->sample == tone->number) region = r;
    ASSERT_NE(region, nullptr) << tone->name;
    // Each harmonic's amplitude (of an ensemble's flat copy), projected over the loop's whole cycles.
    const ToneLoop loop = tone_loop(*region, *tone);
    std::vector<double> got(want.size());
    for (size_t h = 1; h <= got.size(); ++h) got[h - 1] = loop_amplitude(*region, *tone, h * loop.whole[0]);
    const double got_top = *std::max_element(got.begin(), got.end());
    const double want_top = *std::max_element(want.begin(), want.end());
    for (size_t h = 0; h < got.size(); ++h)
      EXPECT_NEAR(got[h] / got_top, want[h] / want_top, 0.03) << tone->name << ", harmonic " << h + 1;
    ++checked;
  }
  EXPECT_GE(checked, 40u);
}

// Notes of the default bank stand to each other in loudness as the reference's notes do in the
// committed program table its levels are set from: within 1.5 dB, for plucked and held programs,
// slow attacks, two detuned layers and ensembles (one stored at half the rate), drums played as
// programs (one far below its recorded pitch), low and high keys (each note held for a second at
// velocity 100, its mean power over that second, played through the library).
TEST(DefaultBank, NotesStandToEachOtherAsTheProgramTableSays) {
  const std::string table(reinterpret_cast<const char*>(kProgramLevels), kProgramLevelsSize);
  std::map<std::pair<int, int>, double> reference;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    int program = 0, key = 0;
    std::string db;
    if (line.empty() || line.front() == '#' || !(words >> program >> key >> db) || db == "-") continue;
    reference[{program, key}] = std::stod(db);
  }
  const Bytes bank_bytes = BankWriter(bank()).build().bytes;
  const std::pair<int, int> notes[] = {{0, 36},  {0, 78},  {24, 64}, {33, 36}, {16, 50},  {48, 64},  {56, 64},
                                       {81, 78}, {88, 50}, {61, 64}, {89, 36}, {117, 50}, {116, 36}};
  std::vector<double> excess;
  for (const auto& [program_number, key] : notes) {
    ASSERT_TRUE(reference.count({program_number, key})) << program_number << " at " << key;
    const std::vector<double> mono = render_note(bank_bytes, program_number, static_cast<uint8_t>(key), 1.0);
    double power = 0;
    for (double v : mono) power += v * v;
    excess.push_back(10 * std::log10(power / mono.size() + 1e-20) - reference.at({program_number, key}));
  }
  std::vector<double> sorted = excess;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < excess.size(); ++i)
    EXPECT_NEAR(excess[i], sorted[sorted.size() / 2], 1.5)
        << "program " << notes[i].first << " at key " << notes[i].second;
}

// The percussive programs play a drum of the kit, every region the same: the timpani, the taiko
// and the melodic tom a tom, the agogo an agogo, the woodblock a wood block, the synth drum a bass
// drum. At the key where it plays at its recorded rate the note is the drum's own sound (its
// percussion key's, at another level); an octave up it lasts half as long.
TEST(DefaultBank, PercussiveProgramsPlayTheKitsDrumsAtTheKeysPitch) {
  const std::map<uint32_t, std::string> kinds = {{47, "Tom"},  {113, "Agogo"}, {115, "Wood Block"},
                                                 {116, "Tom"}, {117, "Tom"},   {118, "Bass Drum"}};
  const Bytes bank_bytes = BankWriter(bank()).build().bytes;
  const auto sounding = [](const std::vector<double>& x) {
    size_t last = 0;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i] != 0) last = i;
    return static_cast<double>(last);
  };
  std::set<uint32_t> percussive;
  for (const BankInstrument& instrument : bank().instruments) {
    const auto& layer = instrument.layers[0];
    if (layer.empty() || !plays_drum(layer[0])) continue;
    percussive.insert(instrument.program);
    EXPECT_TRUE(instrument.layers[1].empty()) << instrument.name;
    for (const BankRegion& region : layer) {
      EXPECT_EQ(region.sample, layer[0].sample) << instrument.name;
      EXPECT_EQ(region.keyOffset, layer[0].keyOffset) << instrument.name;
    }
    const auto drum = std::find_if(bank().percussion.begin(), bank().percussion.end(),
                                   [&](const BankPercussion& p) { return p.sample == layer[0].sample; });
    ASSERT_NE(drum, bank().percussion.end()) << instrument.name;
    ASSERT_TRUE(kinds.count(instrument.program)) << instrument.name << " plays " << drum->name;
    EXPECT_NE(drum->name.find(kinds.at(instrument.program)), std::string::npos)
        << instrument.name << " plays " << drum->name;
    const auto root = static_cast<uint8_t>(69 - layer[0].keyOffset);
    const std::vector<double> note = render_note(bank_bytes, static_cast<int>(instrument.program), root, 1.5);
    const std::vector<double> hit = render_note(bank_bytes, -1, static_cast<uint8_t>(drum->key), 1.5);
    double both = 0, notes = 0, hits = 0;
    for (size_t i = 0; i < note.size(); ++i) {
      both += note[i] * hit[i];
      notes += note[i] * note[i];
      hits += hit[i] * hit[i];
    }
    EXPECT_GT(both / std::sqrt(notes * hits + 1e-30), 0.99) << instrument.name << " against " << drum->name;
    const double length = sounding(note);
    EXPECT_GT(length, 0.05 * 22050) << instrument.name;
    EXPECT_NEAR(sounding(render_note(bank_bytes, static_cast<int>(instrument.program), root + 12, 1.5)),
                length / 2, 0.02 * length + 50)
        << instrument.name;
  }
  EXPECT_EQ(percussive.size(), kinds.size());
}

// Guitar Harmonics sounds each key an octave up: key k plays the tone, and at the pitch, that key
// k + 12 plays on the cello (the same strings timbre, keyed as usual).
TEST(DefaultBank, GuitarHarmonicsSoundsAnOctaveAboveItsKey) {
  const auto region_for = [](const std::vector<BankRegion>& layer, int key) -> const BankRegion& {
    size_t r = 0;
    while (r + 1 < layer.size() && layer[r + 1].lowKey <= key) ++r;
    return layer[r];
  };
  const auto& harmonics = bank().instruments[kGuitarHarmonics].layers[0];
  const auto& cello = bank().instruments[42].layers[0];
  for (int key = 0; key + 12 <= 127; ++key) {
    const BankRegion& played = region_for(harmonics, key);
    const BankRegion& octave = region_for(cello, key + 12);
    EXPECT_EQ(played.sample, octave.sample) << "key " << key;
    EXPECT_EQ(key + played.keyOffset, key + 12 + octave.keyOffset) << "key " << key;
  }
}

TEST(DefaultBank, LoadsWholeThroughTheLibrary) {
  const BankImage image = BankWriter(bank()).build();
  const BankReport report = inspect_bank(image.bytes);
  ASSERT_TRUE(report.header_ok);
  EXPECT_EQ(report.bank_id, kDefaultBankId);
  EXPECT_EQ(report.instruments.size(), 128u);
  EXPECT_EQ(report.percussion.size(), 47u);
  EXPECT_EQ(report.samples.size(), bank().samples.size());
  EXPECT_EQ(report.failures(), 0u);
}

}  // namespace
}  // namespace mediahost
