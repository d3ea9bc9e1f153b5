// SoundFont 2 import: tuning and loops carried over exactly, drums placed by key, and damaged
// files refused with a clear reason.
#include "mediahost/sf2_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <string>

#include "mediahost/bank_info.h"
#include "test_songs.h"

namespace mediahost {
namespace {

void put16(std::vector<uint8_t>& b, uint32_t v) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); }
void put32(std::vector<uint8_t>& b, uint32_t v) { put16(b, v & 0xFFFF); put16(b, v >> 16); }
void put_name(std::vector<uint8_t>& b, const std::string& name, size_t width = 20) {
  for (size_t i = 0; i < width; ++i) b.push_back(i < name.size() ? name[i] : 0);
}
std::vector<uint8_t> chunk(const std::string& id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b(id.begin(), id.end());
  put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}
std::vector<uint8_t> list(const std::string& type, const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> data(type.begin(), type.end());
  for (const auto& c : chunks) data.insert(data.end(), c.begin(), c.end());
  return chunk("LIST", data);
}

// A SoundFont with a looped sine (44100 Hz, root key 60, 100 cycles in its loop) played by
// program 0 over every key, and a kit (bank 128) whose key 36 plays the same sample unlooped.
constexpr double kSineHz = 261.6255653;
constexpr uint32_t kLoopStart = 1000, kLoopCycles = 100;

struct Sf2Fixture {
  uint32_t loop_end = kLoopStart + static_cast<uint32_t>(std::lround(kLoopCycles * 44100.0 / kSineHz));
  uint32_t points = loop_end + 1000;
  uint32_t sample_id = 0;  // the sample zone 1 names
  std::optional<uint32_t> riff_size{};
  uint32_t rate = 44100;                        // the sample's rate in its header
  uint16_t sample_type = 1;                     // 1 mono, 4 the left side of a stereo pair
  int harmonics = 1;  // the wave: the sine's first harmonics at 1/n^2 of its amplitude (a duller saw)
  std::vector<std::pair<uint16_t, int16_t>> zone0 = {{48, 60}};  // zone 0's own generators: attenuation 60 cB
  std::vector<std::pair<uint16_t, int16_t>> zone1{};             // more generators for zone 1 (the kick)

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> smpl;
    for (uint32_t i = 0; i < points + 46; ++i) {
      double v = 0;
      for (int n = 1; n <= harmonics; ++n) v += std::sin(2 * std::numbers::pi * n * kSineHz * i / 44100.0) / (n * n);
      put16(smpl, static_cast<uint16_t>(static_cast<int16_t>(std::lround(20000 * v))));
    }
    std::vector<uint8_t> phdr, pbag, pgen, inst, ibag, igen, shdr, pmod(10, 0), imod(10, 0);
    // Presets: 0 "Sine" (bank 0, program 0) -> instrument 0; 1 "Kit" (bank 128) -> instrument 1.
    put_name(phdr, "Sine"); put16(phdr, 0); put16(phdr, 0); put16(phdr, 0); put32(phdr, 0); put32(phdr, 0); put32(phdr, 0);
    put_name(phdr, "Kit"); put16(phdr, 0); put16(phdr, 128); put16(phdr, 1); put32(phdr, 0); put32(phdr, 0); put32(phdr, 0);
    put_name(phdr, "EOP"); put16(phdr, 0); put16(phdr, 0); put16(phdr, 2); put32(phdr, 0); put32(phdr, 0); put32(phdr, 0);
    put16(pbag, 0); put16(pbag, 0); put16(pbag, 1); put16(pbag, 0); put16(pbag, 2); put16(pbag, 0);
    put16(pgen, 41); put16(pgen, 0); put16(pgen, 41); put16(pgen, 1); put16(pgen, 0); put16(pgen, 0);
    put_name(inst, "sine"); put16(inst, 0);
    put_name(inst, "kick"); put16(inst, 1);
    put_name(inst, "EOI"); put16(inst, 2);
    const auto zone1 = static_cast<uint16_t>(2 + zone0.size());
    put16(ibag, 0);
    put16(ibag, 0);
    put16(ibag, zone1);
    put16(ibag, 0);
    put16(ibag, static_cast<uint16_t>(zone1 + 3 + this->zone1.size()));
    put16(ibag, 0);
    // Zone 0: looped, attenuated by 60 cB. Zone 1: keys 36-36, unlooped, panned right.
    put16(igen, 54); put16(igen, 1);
    for (const auto& [oper, amount] : zone0) { put16(igen, oper); put16(igen, static_cast<uint16_t>(amount)); }
    put16(igen, 53); put16(igen, 0);
    put16(igen, 43);
    put16(igen, 36 | 36 << 8);
    put16(igen, 17);
    put16(igen, 250);
    for (const auto& [oper, amount] : this->zone1) {
      put16(igen, oper);
      put16(igen, static_cast<uint16_t>(amount));
    }
    put16(igen, 53);
    put16(igen, sample_id);
    put16(igen, 0); put16(igen, 0);
    put_name(shdr, "sine"); put32(shdr, 0); put32(shdr, points); put32(shdr, kLoopStart); put32(shdr, loop_end);
    put32(shdr, rate); shdr.push_back(60); shdr.push_back(0); put16(shdr, 0); put16(shdr, sample_type);
    put_name(shdr, "EOS"); for (int i = 0; i < 26; ++i) shdr.push_back(0);
    std::vector<uint8_t> body = {'s', 'f', 'b', 'k'};
    for (const auto& part : {list("INFO", {chunk("ifil", {2, 0, 1, 0})}), list("sdta", {chunk("smpl", smpl)}),
                             list("pdta", {chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod),
                                           chunk("pgen", pgen), chunk("inst", inst), chunk("ibag", ibag),
                                           chunk("imod", imod), chunk("igen", igen), chunk("shdr", shdr)})})
      body.insert(body.end(), part.begin(), part.end());
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    put32(file, riff_size.value_or(static_cast<uint32_t>(body.size())));
    file.insert(file.end(), body.begin(), body.end());
    return file;
  }
};

std::string error_of(const std::vector<uint8_t>& file) {
  try {
    import_sf2(file);
  } catch (const Sf2Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Sf2Import, RootKeySoundsAtItsPitchThroughKeyOffsetAndExactResampling) {
  const Sf2ImportResult result = import_sf2(Sf2Fixture{}.build());
  ASSERT_EQ(result.bank.instruments.size(), 1u);
  const BankRegion& region = result.bank.instruments[0].layers[0].at(0);
  // 44100 Hz with root 60 is stored at 22050 Hz with root 69 - 9: key 60 then plays at step 1.0.
  EXPECT_EQ(region.keyOffset, 9);
  EXPECT_EQ(result.rate, 22050u);
  // The loop keeps its 100 cycles at half the rate, to 1/256 of a point.
  const double loop = region.loopLength + region.loopFraction / 256.0;
  const double expected = (Sf2Fixture{}.loop_end - kLoopStart) / 2.0;
  EXPECT_NEAR(loop, expected, 1.0 / 256);
  EXPECT_EQ(region.loopStart, kLoopStart / 2);
  // And the stored data holds 100 cycles of the sine over that loop: its level at the loop start
  // and one loop later agree.
  const auto& data = result.bank.samples.at(region.sample).data;
  ASSERT_GE(data.size(), region.loopStart + region.loopLength + 2);
  const int a = static_cast<int8_t>(data[region.loopStart]);
  const int b = static_cast<int8_t>(data[region.loopStart + region.loopLength]);
  EXPECT_NEAR(a, b, 6);
}

TEST(Sf2Import, AttenuationLowersTheLevelAndVolumeEnvelopeDefaultsHoldTheNote) {
  const Sf2ImportResult result = import_sf2(Sf2Fixture{}.build());
  const BankRegion& region = result.bank.instruments[0].layers[0].at(0);
  // 60 cB sounds as 24 cB (the generator is read at 0.4 of its value, as SoundFonts are voiced):
  // 0.76 of the amplitude; the sample itself was normalised from about 0.61 of full scale; and
  // every level keeps the importer's headroom of 0.26.
  EXPECT_NEAR(region.level, 127 * 0.61 * 0.759 * 0.26, 1);
  EXPECT_EQ(region.envelope[2], 127);
  EXPECT_EQ(region.interpolate, 1);
}

// A zone's static low-pass filter is baked into its stored sample: the sine held in the loop
// sounds with the filter's gain at its pitch (the region's level times the stored amplitude); a
// filter that an envelope moves, or one over more than two octaves of keys, is not baked.
TEST(Sf2Import, StaticFilterIsBakedIntoTheSampleAndTheLoopHoldsItsSettledGain) {
  const auto level_of = [](std::vector<std::pair<uint16_t, int16_t>> generators) {
    Sf2Fixture f;
    f.zone0 = std::move(generators);
    const Sf2ImportResult result = import_sf2(f.build());
    const BankRegion& region = result.bank.instruments.at(0).layers[0].at(0);
    const auto& data = result.bank.samples.at(region.sample).data;
    // The loop stays seamless: the filter has settled into it.
    EXPECT_NEAR(static_cast<int8_t>(data.at(region.loopStart)), static_cast<int8_t>(data.at(region.loopStart + region.loopLength)), 6);
    int amplitude = 0;
    for (uint32_t i = region.loopStart; i < region.loopStart + region.loopLength; ++i)
      amplitude = std::max(amplitude, std::abs(int{static_cast<int8_t>(data.at(i))}));
    return region.level * amplitude / 127.0;
  };
  const double open = level_of({});
  EXPECT_NEAR(open, 127 * 0.61 * 0.26, 1);
  struct Case {
    std::vector<std::pair<uint16_t, int16_t>> generators;
    double gain;  // at the sine's 261.6 Hz
  };
  // Keys 48 to 72: the filter is baked for key 60, the root, where the sine sounds at 261.6 Hz.
  constexpr std::pair<uint16_t, int16_t> kKeys48To72 = {43, 48 | 72 << 8};
  const Case cases[] = {
      {{kKeys48To72, {8, 13500}}, 1.0},                 // the highest cutoff is no filter
      {{kKeys48To72, {8, 4800}}, 1 / std::sqrt(17.0)},  // an octave below the sine, no resonance: -12.3 dB
      {{kKeys48To72, {8, 6000}, {9, 120}}, std::pow(10.0, (12 - 3.01) / 20)},  // at the sine, 12 dB resonance
      {{kKeys48To72, {8, 4800}, {11, 2400}}, 1.0},      // moved by the modulation envelope: not baked
      {{{43, 47 | 72 << 8}, {8, 4800}}, 1.0},           // a zone wider than two octaves: not baked
  };
  for (const Case& c : cases) EXPECT_NEAR(level_of(c.generators), open * c.gain, 0.05 * open * c.gain + 0.3) << c.generators[1].second;
}

// The 8-bit rounding noise is shaped to follow the sample's spectrum: under a tone whose
// harmonics fall off at 12 dB an octave it gathers low, where they are loud, and above 2 kHz, where
// the tone has nothing, it lies below the flat dither's (rounding and triangular dither together
// leave 1/4 of a step squared per point, spread evenly up to 11025 Hz). The shaping is mild, as
// the noise's power may grow by at most 6 dB: about 2 dB less there.
TEST(Sf2Import, RoundingNoiseFollowsTheSampleSpectrum) {
  Sf2Fixture f;
  f.harmonics = 6;
  const Sf2ImportResult result = import_sf2(f.build());
  const BankRegion& region = result.bank.instruments.at(0).layers[0].at(0);
  const auto& data = result.bank.samples.at(region.sample).data;
  constexpr size_t kPoints = 2048;
  ASSERT_GE(region.loopLength, kPoints);
  std::vector<double> x(kPoints);
  for (size_t i = 0; i < kPoints; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / kPoints);
    x[i] = static_cast<int8_t>(data[region.loopStart + i]) * hann;
  }
  // Power per point above 2 kHz (bins of 22050 / 2048 Hz), the Hann window's power (3/8) taken out.
  double high = 0;
  for (size_t bin = kPoints * 2000 / 22050; bin < kPoints / 2; ++bin) {
    double re = 0, im = 0;
    for (size_t i = 0; i < kPoints; ++i) {
      re += x[i] * std::cos(2 * std::numbers::pi * bin * i / kPoints);
      im -= x[i] * std::sin(2 * std::numbers::pi * bin * i / kPoints);
    }
    high += 2 * (re * re + im * im) / kPoints / kPoints / 0.375;
  }
  const double flat = 0.25 * (11025.0 - 2000.0) / 11025.0;
  EXPECT_LT(10 * std::log10(high / flat), -1.5);
}

TEST(Sf2Import, KitZoneBecomesThePercussionPatchOfItsKeyWithPanAndNoLoop) {
  const Sf2ImportResult result = import_sf2(Sf2Fixture{}.build());
  ASSERT_EQ(result.bank.percussion.size(), 1u);
  const BankPercussion& kick = result.bank.percussion[0];
  EXPECT_EQ(kick.key, 36u);
  EXPECT_EQ(kick.rootKey, 0);
  EXPECT_EQ(kick.pan, 96);  // 25% right
  // Key 36 is two octaves below the root: 44100 Hz pitched down to a quarter, stored at 22050 Hz
  // for a step of 1.0, is twice as long as the source.
  EXPECT_NEAR(static_cast<double>(result.bank.samples.at(kick.sample).data.size()), Sf2Fixture{}.points * 2.0, 4);
  // The drum's level and its stored sample's peak together give the sine's 0.61 of full scale
  // with the headroom of 0.26; the level stays high enough for the voice's gain to be fine. The
  // stored peak carries the shaped dither's noise, up to about three steps of the 8 bits.
  int peak = 0;
  for (uint8_t v : result.bank.samples.at(kick.sample).data) peak = std::max(peak, std::abs(int{static_cast<int8_t>(v)}));
  EXPECT_NEAR(kick.level * peak / 127.0, 127 * 0.61 * 0.26, 3 * kick.level / 127.0);
  EXPECT_GE(kick.level, 32);
  const auto notes = result.notes;
  EXPECT_NE(std::find(notes.begin(), notes.end(), "percussion key 35: no zone in the kit"), notes.end());
}

// One side of a stereo pair sounds in the middle, as the pair does, whatever its own pan.
TEST(Sf2Import, DrumFromAStereoPairSoundsInTheMiddle) {
  Sf2Fixture pair;
  pair.sample_type = 4;
  EXPECT_EQ(import_sf2(pair.build()).bank.percussion.at(0).pan, 64);
}

// A drum cut to the longest length asked for keeps its level and wave up to its last quarter,
// then fades out to silence; with the percussion alone asked for, no program is imported.
TEST(Sf2Import, DrumCutShortFadesOutAndTheKitCanComeAlone) {
  const Sf2ImportResult whole = import_sf2(Sf2Fixture{}.build());
  const Sf2ImportResult cut = import_sf2(Sf2Fixture{}.build(), {.drum_seconds = 0.5, .percussion_only = true});
  EXPECT_TRUE(cut.bank.instruments.empty());
  ASSERT_EQ(cut.bank.percussion.size(), 1u);
  EXPECT_EQ(cut.bank.percussion[0].level, whole.bank.percussion.at(0).level);
  const auto& a = whole.bank.samples.at(whole.bank.percussion[0].sample).data;
  const auto& b = cut.bank.samples.at(cut.bank.percussion[0].sample).data;
  ASSERT_EQ(b.size(), 11025u);  // 0.5 s at 22050 Hz, where the whole drum takes 1.6 s
  const auto at = [](const std::vector<uint8_t>& v, size_t i) { return int{static_cast<int8_t>(v[i])}; };
  // The same wave, but for the shaped dither's noise (its feedback follows each sample's own data).
  double off = 0;
  for (size_t i = 0; i < b.size() * 3 / 4; ++i) {
    ASSERT_NEAR(at(b, i), at(a, i), 6) << i;
    off += std::abs(at(b, i) - at(a, i)) / (b.size() * 0.75);
  }
  EXPECT_LT(off, 1.5);
  double early = 0, late = 0;  // mean size at the fade's start and over its last tenth
  for (size_t i = 0; i < 1000; ++i) early += std::abs(at(b, b.size() * 3 / 4 + i)) / 1000.0;
  for (size_t i = b.size() - b.size() / 40; i < b.size(); ++i) late += std::abs(at(b, i)) / (b.size() / 40.0);
  EXPECT_LT(late, early / 20);
  EXPECT_LE(std::abs(at(b, b.size() - 1)), 1);
  // The uncut drum is unchanged by asking for a length it does not reach.
  EXPECT_EQ(import_sf2(Sf2Fixture{}.build(), {.drum_seconds = 2.0}).bank.samples.at(1).data, a);
}

// A drum's tail below the floor asked for is left out: a kick whose envelope falls 96 dB in
// 0.5 s to silence passes 50 dB down after 0.26 s, where it now ends, faded out.
TEST(Sf2Import, DrumTailBelowTheFloorIsLeftOut) {
  Sf2Fixture decaying;
  decaying.zone1 = {{36, -1200}, {37, 1000}};  // decay 0.5 s, sustain at 100 dB: silence
  const auto kick = [&](std::optional<double> floor) {
    const Sf2ImportResult r = import_sf2(decaying.build(), {.drum_floor_db = floor});
    return r.bank.samples.at(r.bank.percussion.at(0).sample).data;
  };
  const std::vector<uint8_t> whole = kick({}), cut = kick(50.0);
  EXPECT_GT(whole.size(), 22050u);
  EXPECT_NEAR(cut.size() / 22050.0, 0.26, 0.01);
  EXPECT_LE(std::abs(int{static_cast<int8_t>(cut.back())}), 1);
}

// Progress counts every tone and drum the bank takes, once each, up to the total.
TEST(Sf2Import, ProgressCountsEveryToneAndDrumOnce) {
  std::vector<std::pair<size_t, size_t>> calls;
  const Sf2ImportResult result =
      import_sf2(Sf2Fixture{}.build(), {.progress = [&](size_t done, size_t total) { calls.emplace_back(done, total); }});
  ASSERT_EQ(calls.size(), 2u);  // the sine's tone and the kick
  EXPECT_EQ(calls[0], std::make_pair(size_t{1}, size_t{2}));
  EXPECT_EQ(calls[1], std::make_pair(size_t{2}, size_t{2}));
}

TEST(Sf2Import, ImportedBankLoadsWholeThroughTheLibrary) {
  const Sf2ImportResult result = import_sf2(Sf2Fixture{}.build());
  const BankReport report = inspect_bank(BankWriter(result.bank).build().bytes);
  ASSERT_TRUE(report.header_ok);
  EXPECT_EQ(report.failures(), 0u);
  EXPECT_EQ(report.instruments.size(), 1u);
  EXPECT_EQ(report.percussion.size(), 1u);
}

TEST(Sf2Import, HigherQualityKeepsTheSourceRateAndStoresDrumsAnOctaveUp) {
  const Sf2ImportResult result = import_sf2(Sf2Fixture{}.build(), {.rate = 44100});
  EXPECT_EQ(result.bank.instruments[0].layers[0][0].keyOffset, 21);
  EXPECT_EQ(result.bank.percussion[0].rootKey, 36);
}

TEST(Sf2Import, SizeBudgetLowersTheRate) {
  const uint64_t full = import_sf2(Sf2Fixture{}.build()).bytes;
  const Sf2ImportResult result = import_sf2(Sf2Fixture{}.build(), {.size_budget = full * 3 / 4});
  EXPECT_LT(result.rate, 22050u);
  EXPECT_LE(result.bytes, full * 3 / 4);
  EXPECT_THROW(import_sf2(Sf2Fixture{}.build(), {.size_budget = 100}), Sf2Error);
}

// Found by fuzzing: a coarse tune of -32768 semitones took a tone's rate past the range of a double,
// and its point count with it.
TEST(Sf2Import, TuningBeyondItsRangeCountsAsTheRangeLimit) {
  const auto bank_for = [](int16_t coarse) {
    Sf2Fixture f;
    f.zone0 = {{51, coarse}};
    return BankWriter(import_sf2(f.build()).bank).build().bytes;
  };
  const auto lowest = bank_for(-120);
  EXPECT_EQ(bank_for(-32768), lowest);
  EXPECT_EQ(bank_for(32767), bank_for(120));
  EXPECT_NE(lowest, bank_for(0));
}

// A sample rate of a few hertz would make a stored tone or drum thousands of times longer than its
// source (found by fuzzing: a kilobyte file made a 4 MB bank in seconds): it is cut at 64 times its
// source's points (plus 16) instead, and the bank still loads whole. A long source is cut at a
// million points (about 47 s at 22050 Hz), a drum at 4 seconds.
TEST(Sf2Import, SampleOfAFewHertzTakesABoundedNumberOfPoints) {
  struct Stored {
    size_t tone, drum;
  };
  const auto stored_points = [](uint32_t rate, uint32_t points) {
    Sf2Fixture f;
    f.rate = rate;
    f.points = points;
    const Sf2ImportResult result = import_sf2(f.build());
    EXPECT_EQ(inspect_bank(BankWriter(result.bank).build().bytes).failures(), 0u);
    const BankRegion& region = result.bank.instruments.at(0).layers[0].at(0);
    return Stored{result.bank.samples.at(region.sample).data.size(),
                  result.bank.samples.at(result.bank.percussion.at(0).sample).data.size()};
  };
  const Stored short_source = stored_points(1, 100), long_source = stored_points(1, 20000);
  EXPECT_EQ(short_source.tone, size_t{64} * (100 + 16));
  EXPECT_EQ(short_source.drum, size_t{64} * (100 + 16));
  EXPECT_EQ(long_source.tone, size_t{1} << 20);
  EXPECT_EQ(long_source.drum, size_t{4 * 22050});
}

// A real General MIDI SoundFont from Debian's timgm6mb-soundfont.
constexpr const char* kGmSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

TEST(Sf2Import, DenseRealSongsPlayBelowFullScaleAtDefaultSettings) {
  if (!std::filesystem::exists(kGmSoundFont)) GTEST_SKIP() << kGmSoundFont << " is not installed (package timgm6mb-soundfont)";
  host_test::expect_dense_songs_below_full_scale(Source::bytes(BankWriter(import_sf2_file(kGmSoundFont).bank).build().bytes));
}

// A program's looped tones share one bank sample, each region starting at its own tone and
// looping inside it; a tone that plays once plays on to the sample's end, so it is the last in
// its sample and no looped tone lies beyond it. So every program keeps its zones (up to 12 per
// layer) within the 238 samples.
TEST(Sf2Import, ProgramsKeepTheirZonesInSharedSamplesWithEveryToneWhole) {
  if (!std::filesystem::exists(kGmSoundFont)) GTEST_SKIP() << kGmSoundFont << " is not installed (package timgm6mb-soundfont)";
  const Sf2ImportResult result = import_sf2_file(kGmSoundFont);
  EXPECT_LE(result.bank.samples.size(), 238u);
  for (const std::string& note : result.notes) EXPECT_EQ(note.find("merged into") != std::string::npos, note.ends_with("into 12")) << note;
  std::map<uint32_t, uint32_t> looped_end, once_start;  // by sample: where its looped tones end, where a once tone starts
  size_t regions = 0;
  for (const BankInstrument& instrument : result.bank.instruments) {
    for (const auto& layer : instrument.layers) {
      for (const BankRegion& r : layer) {
        ++regions;
        const size_t length = result.bank.samples.at(r.sample).data.size();
        ASSERT_LT(r.startOffset, length) << instrument.name;
        if (r.loopLength == 0) {
          once_start[r.sample] = std::max(once_start[r.sample], r.startOffset);
          continue;
        }
        EXPECT_GT(r.loopStart, r.startOffset) << instrument.name;
        EXPECT_LE(r.loopStart + r.loopLength + 2, length) << instrument.name;  // the interpolation reads one further
        looped_end[r.sample] = std::max(looped_end[r.sample], r.loopStart + r.loopLength);
      }
    }
  }
  for (const auto& [sample, start] : once_start) EXPECT_LE(looped_end[sample], start) << "sample " << sample;
  EXPECT_GT(regions, 2 * result.bank.samples.size());
}

TEST(Sf2Import, DamagedFilesAreRefusedWithTheReason) {
  EXPECT_EQ(error_of({'h', 'e', 'l', 'l', 'o'}), "not a SoundFont 2 file (no RIFF 'sfbk' form)");
  std::vector<uint8_t> file = Sf2Fixture{}.build();
  file.resize(file.size() / 2);
  EXPECT_EQ(error_of(file), "the file is truncated (its RIFF size runs past the end)");
  Sf2Fixture lying;
  lying.riff_size = 4;
  EXPECT_EQ(error_of(lying.build()), "no sample data ('smpl' chunk)");
  Sf2Fixture bad_sample;
  bad_sample.sample_id = 7;
  EXPECT_EQ(error_of(bad_sample.build()), "a zone names a sample that does not exist");
  EXPECT_THROW(import_sf2(Sf2Fixture{}.build(), {.rate = 32000}), Sf2Error);
}

TEST(Sf2Import, MissingFileIsNamed) {
  try {
    import_sf2_file("/nonexistent/gm.sf2");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/gm.sf2: cannot open"), std::string::npos);
  }
}

}  // namespace
}  // namespace mediahost
