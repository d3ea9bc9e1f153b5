// The built-in default bank: melodic timbres built from harmonic spectra with seamless loops, one
// set of key regions per timbre shared by the programs that use it, and the drum kit taken from
// FluidR3_GM (drum_kit.h).
#include "mediahost/bank_synth.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mediahost/drum_kit.h"

namespace mediahost {

// The measured timbres' and programs' tables, compiled in by the build (cmake/embed_bytes.cmake).
extern const uint8_t kTimbreSpectra[];
extern const size_t kTimbreSpectraSize;
extern const uint8_t kProgramLevels[];
extern const size_t kProgramLevelsSize;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = kDefaultBankRate;

// Every melodic timbre is stored at these root keys; a region serves the keys around its root, so
// no note is pitched more than 7 semitones from a stored sample.
constexpr std::array<int, 5> kRoots = {36, 50, 64, 78, 92};
constexpr std::array<uint8_t, 5> kRegionLowKeys = {0, 43, 57, 71, 85};
// Harmonics above kBandTop at three semitones above a region's root are left out (at key 108 and
// above, the highest fundamental this holds for). A region serves up to 6 semitones above its
// root: there, at a 22050 Hz output, the highest harmonics fold back above 10 kHz, where they are
// faint; keeping the band up to the top key instead would leave the lower keys a region serves
// without their upper harmonics (a tone 5 dB short above 5 kHz in real songs).
constexpr int kBandKey = 108;
constexpr int kBandAboveRoot = 3;
constexpr double kBandTop = 10000.0;  // Hz
constexpr double kMinLoop = 600.0;   // samples: loops hold whole cycles, at least this many samples
// The programs' levels below are their balance; every level is scaled by this when it is stored,
// so that dense real songs at full velocity, volume and master level peak below full scale instead
// of clipping (measured by bench/fidelity: the loudest of its songs peaks 1.4 dB below it). The
// drums follow the programs (drum_gain). The balance's median region sets the overall level
// (measured_balance), and it moved 0.45 dB when programs took other timbres; this factor, 0.23
// before, brings it back, so that every other program keeps its level.
constexpr double kHeadroom = 0.243;
// A balance of 127 becomes 36.83 and is stored as 37; 80 becomes 23. The floor of 1 keeps a very
// small balance from rounding to silence.
uint8_t stored_level(uint8_t balance) { return static_cast<uint8_t>(std::max(1L, std::lround(balance * kHeadroom))); }

// Indexed by program number from 0, so the order has to match kPrograms: the instrument at index p
// takes its name here and its sound there.
const std::array<const char*, 128> kProgramNames = {
    "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano",
    "Electric Piano 1", "Electric Piano 2", "Harpsichord", "Clavinet", "Celesta", "Glockenspiel",
    "Music Box", "Vibraphone", "Marimba", "Xylophone", "Tubular Bells", "Dulcimer", "Drawbar Organ",
    "Percussive Organ", "Rock Organ", "Church Organ", "Reed Organ", "Accordion", "Harmonica",
    "Tango Accordion", "Acoustic Guitar (nylon)", "Acoustic Guitar (steel)", "Electric Guitar (jazz)",
    "Electric Guitar (clean)", "Electric Guitar (muted)", "Overdriven Guitar", "Distortion Guitar",
    "Guitar Harmonics", "Acoustic Bass", "Electric Bass (finger)", "Electric Bass (pick)",
    "Fretless Bass", "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2", "Violin", "Viola",
    "Cello", "Contrabass", "Tremolo Strings", "Pizzicato Strings", "Orchestral Harp", "Timpani",
    "String Ensemble 1", "String Ensemble 2", "Synth Strings 1", "Synth Strings 2", "Choir Aahs",
    "Voice Oohs", "Synth Voice", "Orchestra Hit", "Trumpet", "Trombone", "Tuba", "Muted Trumpet",
    "French Horn", "Brass Section", "Synth Brass 1", "Synth Brass 2", "Soprano Sax", "Alto Sax",
    "Tenor Sax", "Baritone Sax", "Oboe", "English Horn", "Bassoon", "Clarinet", "Piccolo", "Flute",
    "Recorder", "Pan Flute", "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina", "Lead 1 (square)",
    "Lead 2 (sawtooth)", "Lead 3 (calliope)", "Lead 4 (chiff)", "Lead 5 (charang)", "Lead 6 (voice)",
    "Lead 7 (fifths)", "Lead 8 (bass + lead)", "Pad 1 (new age)", "Pad 2 (warm)", "Pad 3 (polysynth)",
    "Pad 4 (choir)", "Pad 5 (bowed)", "Pad 6 (metallic)", "Pad 7 (halo)", "Pad 8 (sweep)",
    "FX 1 (rain)", "FX 2 (soundtrack)", "FX 3 (crystal)", "FX 4 (atmosphere)", "FX 5 (brightness)",
    "FX 6 (goblins)", "FX 7 (echoes)", "FX 8 (sci-fi)", "Sitar", "Banjo", "Shamisen", "Koto",
    "Kalimba", "Bag pipe", "Fiddle", "Shanai", "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock",
    "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal", "Guitar Fret Noise", "Breath Noise",
    "Seashore", "Bird Tweet", "Telephone Ring", "Helicopter", "Applause", "Gunshot"};

// Entry 0 is key 35 and entry 46 is key 81, so every lookup subtracts 35 from the key.
const std::array<const char*, 47> kPercussionNames = {
    "Acoustic Bass Drum", "Bass Drum 1", "Side Stick", "Acoustic Snare", "Hand Clap",
    "Electric Snare", "Low Floor Tom", "Closed Hi-Hat", "High Floor Tom", "Pedal Hi-Hat", "Low Tom",
    "Open Hi-Hat", "Low-Mid Tom", "Hi-Mid Tom", "Crash Cymbal 1", "High Tom", "Ride Cymbal 1",
    "Chinese Cymbal", "Ride Bell", "Tambourine", "Splash Cymbal", "Cowbell", "Crash Cymbal 2",
    "Vibraslap", "Ride Cymbal 2", "Hi Bongo", "Low Bongo", "Mute Hi Conga", "Open Hi Conga",
    "Low Conga", "High Timbale", "Low Timbale", "High Agogo", "Low Agogo", "Cabasa", "Maracas",
    "Short Whistle", "Long Whistle", "Short Guiro", "Long Guiro", "Claves", "Hi Wood Block",
    "Low Wood Block", "Mute Cuica", "Open Cuica", "Mute Triangle", "Open Triangle"};

// A reproducible white-noise source, uniform in [-1, 1).
class Noise {
 public:
  // A state of 0 would stay 0 through every shift and XOR below, so a zero seed is replaced by 1.
  explicit Noise(uint32_t seed) : state_(seed ? seed : 1) {}
  double next() {
    // Each step feeds the next, and bits shifted past 32 drop out. The same seed therefore gives
    // the same sequence on every platform, which keeps the generated noise repeatable.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // The state runs from 1 to 2^32 - 1, so dividing by 2^31 gives more than 0 and less than 2,
    // and the subtraction centres it: a state of 2147483648 gives exactly 0.
    return static_cast<double>(state_) / 2147483648.0 - 1.0;
  }

 private:
  uint32_t state_;
};

// A second-order filter section (low-, high- or band-pass) at a corner or centre frequency in Hz.
class Biquad {
 public:
  enum class Kind { LowPass, HighPass, BandPass };
  Biquad(Kind kind, double hz, double q, double rate = kRate) {
    const double w = 2.0 * kPi * std::min(hz, rate * 0.45) / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    double b0 = 0, b1 = 0, b2 = 0;
    switch (kind) {
      case Kind::LowPass: b0 = (1 - c) / 2; b1 = 1 - c; b2 = b0; break;
      case Kind::HighPass: b0 = (1 + c) / 2; b1 = -(1 + c); b2 = b0; break;
      case Kind::BandPass: b0 = alpha; b1 = 0; b2 = -alpha; break;
    }
    const double a0 = 1 + alpha;
    b0_ = b0 / a0; b1_ = b1 / a0; b2_ = b2 / a0;
    a1_ = -2 * c / a0; a2_ = (1 - alpha) / a0;
  }
  double operator()(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_; x1_ = x; y2_ = y1_; y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

double key_hz(double key) { return 440.0 * std::pow(2.0, (key - 69.0) / 12.0); }

// Scales a waveform to the 8-bit range (its peak at 120) and rounds it, with triangular dither
// where asked, so that quiet parts fade into noise instead of stepping. A region's level sets the
// loudness instead. A tone needs no dither: it is stored at full level and only its voice's
// envelope makes it quiet, and rounding alone leaves a third of the noise power that rounding
// with dither does.
std::vector<uint8_t> to_8bit(const std::vector<double>& wave, uint32_t seed, bool dithered) {
  double peak = 0;
  for (double v : wave) peak = std::max(peak, std::abs(v));
  const double scale = peak > 0 ? 120.0 / peak : 0.0;
  Noise dither(seed * 2654435761u + 17);
  std::vector<uint8_t> out(wave.size());
  for (size_t i = 0; i < wave.size(); ++i) {
    const double d = dithered ? (dither.next() + dither.next()) * 0.5 : 0.0;
    const long q = std::clamp(std::lround(wave[i] * scale + d), -127L, 127L);
    out[i] = static_cast<uint8_t>(static_cast<int8_t>(q));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Melodic timbres

enum class Timbre {
  Piano, EPiano, Harpsichord, Bell, Mallet, Organ, Reed, NylonGuitar, SteelGuitar, Overdrive, Bass,
  SynthBass, Strings, Brass, Sax, Clarinet, DoubleReed, Flute, Square, Saw, Pad, Choir, Sine, Violin, Harp,
  Slap, Count
};

struct TimbreSpec {
  const char* name;      // sample names are this plus the root key
  double attack_ms;      // length of the unlooped attack
  double bright;         // strength of the extra upper harmonics in the attack
  double breath;         // strength of the noise in the attack
  double drive;          // >0: the waveform is soft-clipped by this gain
  double breath_hz = 0;  // the noise's band (Hz); 0: four times the fundamental, up to 5 kHz
};

constexpr std::array<TimbreSpec, static_cast<size_t>(Timbre::Count)> kTimbres = {{
    {"piano", 60, 1.0, 0.15, 0},      {"epiano", 40, 0.8, 0.0, 0},   {"harpsi", 30, 0.8, 0.1, 0},
    {"bell", 50, 1.2, 0.0, 0},        {"mallet", 25, 1.0, 0.3, 0},   {"organ", 0, 0, 0, 0},
    {"reed", 20, 0.3, 0.1, 0},        {"nylon", 40, 1.0, 0.2, 0},    {"steel", 40, 1.2, 0.2, 0},
    {"drive", 20, 0.5, 0.1, 4.0},     {"bass", 30, 1.0, 0.1, 0},     {"synbass", 20, 0.6, 0.0, 0},
    {"strings", 40, 0.2, 0.15, 0},    {"brass", 40, 0.3, 0.1, 0},    {"sax", 30, 0.3, 0.2, 0},
    {"clarinet", 30, 0.2, 0.2, 0},    {"dblreed", 30, 0.2, 0.2, 0},  {"flute", 60, 0.0, 0.6, 0},
    {"square", 0, 0, 0, 0},           {"saw", 0, 0, 0, 0},           {"pad", 0, 0, 0, 0},
    {"choir", 40, 0.0, 0.2, 0},       {"sine", 0, 0, 0, 0},          {"violin", 40, 0.2, 0.15, 0},
    {"harp", 40, 1.0, 0.2, 0},        {"slap", 160, 1.0, 1.0, 0, 2000},
}};

// A bump of height 1 at `centre` that falls to about 0.37 one `width` away on either side.
double gauss(double x, double centre, double width) {
  const double d = (x - centre) / width;
  return std::exp(-d * d);
}

// Amplitude of harmonic h (1 = fundamental) of a timbre whose fundamental is f Hz, by formula.
double harmonic(Timbre t, int h, double f) {
  const double hd = h;
  const bool odd = h % 2 == 1;
  switch (t) {
    case Timbre::Piano: return std::pow(hd, -1.3) * (1.0 + 0.5 * gauss(hd * f, 1200, 600));
    case Timbre::EPiano: return h == 1 ? 1.0 : h == 2 ? 0.12 : h == 3 ? 0.05 : 0.0;
    case Timbre::Harpsichord: return std::abs(std::sin(kPi * hd / 7.0)) / std::pow(hd, 0.7);
    case Timbre::Bell: return h == 1 ? 1.0 : h == 2 ? 0.3 : h == 3 ? 0.25 : h == 5 ? 0.12 : h == 8 ? 0.06 : 0.0;
    case Timbre::Mallet: return h == 1 ? 1.0 : h == 4 ? 0.15 : h == 10 ? 0.05 : 0.0;
    case Timbre::Organ:
      switch (h) {
        case 1: return 1.0; case 2: return 0.8; case 3: return 0.6; case 4: return 0.45;
        case 6: return 0.3; case 8: return 0.25; case 10: return 0.1; default: return 0.0;
      }
    case Timbre::Reed: return (odd ? 1.0 : 0.55) / hd;
    case Timbre::NylonGuitar: return std::abs(std::sin(kPi * hd / 5.0)) / (hd * hd) * 4.0;
    case Timbre::SteelGuitar: return std::abs(std::sin(kPi * hd / 6.0)) / std::pow(hd, 1.2);
    case Timbre::Overdrive: return 1.0 / hd / (1.0 + std::pow(hd * f / 3000.0, 2.0));
    case Timbre::Bass: return std::pow(hd, -1.8) / (1.0 + std::pow(hd * f / 1200.0, 2.0));
    case Timbre::SynthBass: return (1.0 / hd) * (1.0 + 2.0 * gauss(hd * f, 500, 250)) / (1.0 + std::pow(hd * f / 1500.0, 4.0));
    case Timbre::Strings: return (1.0 / hd) * (1.0 + 0.6 * gauss(hd * f, 2500, 900)) / (1.0 + std::pow(hd * f / 5000.0, 2.0));
    case Timbre::Brass: return std::pow(hd, -0.6) * (0.3 + gauss(hd * f, 1200, 700)) / (1.0 + std::pow(hd * f / 4000.0, 2.0));
    case Timbre::Sax: return (1.0 / hd) * (0.5 + gauss(hd * f, 1500, 800));
    case Timbre::Clarinet: return odd ? 1.0 / hd : 0.04 / hd;
    case Timbre::DoubleReed: return std::pow(hd, -0.5) * (0.1 + gauss(hd * f, 1300, 500));
    case Timbre::Flute: return h == 1 ? 1.0 : h == 2 ? 0.25 : h == 3 ? 0.12 : h == 4 ? 0.04 : 0.0;
    case Timbre::Square: return odd ? 1.0 / hd : 0.0;
    case Timbre::Saw: return 1.0 / hd;
    case Timbre::Pad: return 1.0 / (hd * hd) + 0.1 / hd;
    case Timbre::Choir:
      return std::pow(hd, -0.7) * (0.08 + gauss(hd * f, 700, 250) + 0.6 * gauss(hd * f, 1150, 300) +
                                   0.2 * gauss(hd * f, 2800, 400));
    case Timbre::Sine: return h == 1 ? 1.0 : 0.0;
    // Measured: the table's spectra serve, and these only a root the reference does not play.
    case Timbre::Violin: return harmonic(Timbre::Strings, h, f);
    case Timbre::Slap: return harmonic(Timbre::Bass, h, f);
    // Plucked nearer the middle than the guitar, and darker: the reference's harp is much darker than
    // its nylon guitar, and this measured closer in a real song than the harp's measured spectrum.
    case Timbre::Harp: return std::abs(std::sin(kPi * hd / 7.0)) / std::pow(hd, 2.5) * 4.0;
    case Timbre::Count: break;
  }
  return 0.0;
}

// The measured timbres: harmonic amplitudes by timbre name and root key, from the committed table
// (data/timbre_spectra.txt, written by data/measure_timbres.py: "NAME ROOT a1 a2 ..." per line).
// The committed tables are text: one entry per line, words separated by spaces; lines that start
// with # are comments.
void for_each_table_line(
    std::string_view text,
    const std::function<void(const std::vector<std::string_view>&, std::string_view)>& use) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
      const size_t next = std::min(line.find(' ', at), line.size());
      if (next > at) words.push_back(line.substr(at, next - at));
      at = next + 1;
    }
    use(words, line);
  }
}

template <typename T>
T table_number(std::string_view word, std::string_view line) {
  T value{};
  if (std::from_chars(word.data(), word.data() + word.size(), value).ptr != word.data() + word.size())
    throw std::logic_error("a built-in table has a bad number: " + std::string(line));
  return value;
}

using Spectra = std::map<std::pair<std::string, int>, std::vector<double>>;
Spectra parse_spectra(std::string_view text) {
  Spectra spectra;
  for_each_table_line(text, [&](const std::vector<std::string_view>& words, std::string_view line) {
    if (words.size() < 3) throw std::logic_error("the timbre table has a short line: " + std::string(line));
    std::vector<double> amps;
    for (size_t i = 2; i < words.size(); ++i) amps.push_back(table_number<double>(words[i], line));
    spectra[{std::string(words[0]), table_number<int>(words[1], line)}] = std::move(amps);
  });
  return spectra;
}

const Spectra& measured_spectra() {
  static const Spectra spectra =
      parse_spectra(std::string_view(reinterpret_cast<const char*>(kTimbreSpectra), kTimbreSpectraSize));
  return spectra;
}

struct LoopedSample {
  std::vector<uint8_t> data;
  uint32_t loopStart = 0;
  uint32_t loopLength = 0;
  uint32_t loopFraction = 0;
  double rate = kRate;  // the rate the sample is stored at
};

// Ensembles: a program that doubles its timbre a few cents apart, as two copies 5 cents flat and
// 5 cents sharp beating gently against each other, sounds both copies from one sample that holds
// their sum, so that each note takes one voice instead of two. The sum repeats once the sharp copy
// has gained one whole cycle on the flat one: 173 cycles of the flat copy and 174 of the sharp are
// 10.0 cents apart. Below the key where that loop outgrows kEnsembleLoop samples, the loop takes
// fewer cycles and the copies lie further apart (so beat faster). A sample whose harmonics all lie
// below a quarter of kRate is stored at half of it: it loses nothing, and takes half the bytes.
constexpr int kEnsembleCycles = 173;
constexpr double kEnsembleLoop = 16384.0;  // samples
// The timbres whose doubled programs sound as ensembles: the strings and pads, the commonest
// doubled sounds; a looped ensemble costs ten times the bytes of a plain loop, so only these fit in
// the bank's size.
constexpr bool ensemble_timbre(Timbre t) { return t == Timbre::Strings || t == Timbre::Pad; }

// One timbre at one root key: an attack that settles into the steady spectrum, then a loop of whole
// cycles whose length (with its 1/256 fraction) matches the period exactly, so the loop is seamless
// and the pitch exact. An ensemble holds the timbre's two copies (above), and may be stored at half
// the rate.
LoopedSample make_tone(Timbre timbre, int root, uint32_t seed, bool ensemble = false) {
  const TimbreSpec& spec = kTimbres[static_cast<size_t>(timbre)];
  const double f = key_hz(root);
  const double band_f = key_hz(std::min(root + kBandAboveRoot, kBandKey));
  const int harmonics = std::clamp(static_cast<int>(kBandTop / band_f), 1, 80);

  // A measured timbre takes its harmonics from the table (none past its last); the others from
  // their formula, and so does a root the measured instrument does not play (a silent line).
  const auto found = measured_spectra().find({spec.name, root});
  const std::vector<double>* measured =
      found != measured_spectra().end() &&
              std::any_of(found->second.begin(), found->second.end(), [](double a) { return a > 0; })
          ? &found->second
          : nullptr;
  Noise phases(seed);
  std::vector<double> amp(harmonics + 1), phase(harmonics + 1);
  for (int h = 1; h <= harmonics; ++h) {
    // Fade the last third of the band out so the cut is not heard as a step between regions.
    const double edge = std::clamp((harmonics + 1.0 - h) / (harmonics / 3.0 + 1.0), 0.0, 1.0);
    const double a = !measured                                 ? harmonic(timbre, h, f)
                     : h <= static_cast<int>(measured->size()) ? (*measured)[h - 1]
                                                               : 0.0;
    amp[h] = a * edge;
    phase[h] = kPi * phases.next();
  }

  double amp_sum = 0;
  for (int h = 1; h <= harmonics; ++h) amp_sum += amp[h];
  if (amp_sum <= 0) amp_sum = 1;

  // The copies' frequencies, and the loop: whole cycles of each.
  std::vector<double> tones = {f};
  double rate = kRate, loop = 0;
  if (ensemble) {
    // The sharp copy lies under 9 cents (0.5 %) above the pitch at the lowest root: 1 % covers it.
    if (harmonics * f * 1.01 < kRate / 4) rate = kRate / 2;
    const int cycles = std::min(kEnsembleCycles, static_cast<int>(kEnsembleLoop * f / rate));
    const double apart = std::sqrt((cycles + 1.0) / cycles);
    tones = {f / apart, f * apart};
    loop = cycles * rate / tones[0];
  } else {
    const double period = kRate / f;
    loop = std::max(1, static_cast<int>(std::ceil(kMinLoop / period))) * period;
  }
  uint32_t whole = static_cast<uint32_t>(loop);
  uint32_t fraction = static_cast<uint32_t>(std::lround((loop - whole) * 256.0));
  if (fraction == 256) {
    ++whole;
    fraction = 0;
  }
  // The loop may not start at 0 (a loop starting there does not loop): at least one cycle first.
  const size_t attack = std::max(static_cast<size_t>(spec.attack_ms / 1000.0 * rate),
                                 static_cast<size_t>(std::ceil(rate / tones[0])));
  const size_t length = attack + whole + 4;

  Noise breath(seed ^ 0x5bd1e995u);
  const double breath_hz = spec.breath_hz > 0 ? spec.breath_hz : std::min(4.0 * f, 5000.0);
  Biquad breath_filter(Biquad::Kind::BandPass, breath_hz, 1.0, rate);
  std::vector<double> wave(length);
  for (size_t i = 0; i < length; ++i) {
    // The attack's share: 1 at the start, 0 from the loop on.
    const double left = i < attack ? 1.0 - static_cast<double>(i) / attack : 0.0;
    const double noise = i < attack && spec.breath > 0 ? breath_filter(breath.next()) : 0.0;
    double sum = 0;
    for (const double tone : tones) {
      const double t = 2.0 * kPi * tone * static_cast<double>(i) / rate;
      double steady = 0, upper = 0;
      for (int h = 1; h <= harmonics; ++h) {
        const double s = std::sin(h * t + phase[h]);
        steady += amp[h] * s;
        upper += amp[h] * std::sqrt(static_cast<double>(h)) * s;
      }
      double v = steady;
      if (i < attack && (spec.bright > 0 || spec.breath > 0)) {
        const double w = left * left;
        v += w * (spec.bright * (upper - steady) + spec.breath * 3.0 * noise);
      }
      if (spec.drive > 0) v = std::tanh(spec.drive * v / amp_sum);  // clipping keeps the period
      sum += v;
    }
    wave[i] = sum;
  }
  return {to_8bit(wave, seed, false), static_cast<uint32_t>(attack), whole, fraction, rate};
}

// Looped noise for the sound effects: `bright` keeps the highs, otherwise a soft low-passed hiss.
// The loop's last samples cross-fade into those just before its start, so the wrap is seamless.
LoopedSample make_noise_loop(bool bright, uint32_t seed) {
  constexpr size_t kFade = 512;
  constexpr size_t kStart = kFade;
  constexpr size_t kLoop = 8192;
  Noise noise(seed);
  Biquad soft(Biquad::Kind::LowPass, 1200.0, 0.7);
  std::vector<double> raw(kStart + kLoop);
  for (double& v : raw) v = bright ? noise.next() : soft(noise.next());
  std::vector<double> wave(raw);
  for (size_t j = 0; j < kFade; ++j) {
    const double w = static_cast<double>(j) / kFade;
    const size_t at = kStart + kLoop - kFade + j;
    wave[at] = raw[at] * (1.0 - w) + raw[kStart - kFade + j] * w;
  }
  // Two samples past the loop end repeat its start, for interpolation across the wrap.
  wave.push_back(wave[kStart]);
  wave.push_back(wave[kStart + 1]);
  return {to_8bit(wave, seed, true), static_cast<uint32_t>(kStart), static_cast<uint32_t>(kLoop), 0};
}

// ---------------------------------------------------------------------------------------------
// Programs

struct Envelope {
  // Kept in the order the bank region expects. Times count batches, so a decay of 5000 lasts about
  // 5 seconds.
  uint16_t attack, decay, sustain, release;  // batches (about 1 ms), sustain 0..127
};

// Envelope shapes: a note that dies away by itself (sustain 0 ends it after the decay), and one that
// holds while the key is down.
constexpr Envelope plucked(uint16_t decay, uint16_t release = 150) { return {1, decay, 0, release}; }
// The release is the second parameter but the last field, so arguments do not line up with the
// members. With the defaults the note stays at full level; held(2, 60, 800, 90) falls to 90 over
// 800 batches and waits there for the key to be let go.
constexpr Envelope held(uint16_t attack, uint16_t release, uint16_t decay = 0, uint16_t sustain = 127) {
  return {attack, decay, sustain, release};
}

// The sound-effect programs use one of two noise loops instead of a timbre, and the percussive
// programs a drum of the kit, played at the key's pitch.
enum class Material { Tone, BrightNoise, SoftNoise, Drum };

struct Program {
  Timbre timbre;
  Envelope envelope;
  uint8_t level;
  bool detuned = false;  // a second layer 5 cents sharp of the first, which is 5 cents flat
  Material source = Material::Tone;
  uint8_t drum = 0;       // Material::Drum: the percussion key whose sample the program plays,
  uint8_t drumRoot = 0;   // and the key at which it sounds as recorded
  int8_t transpose = 0;   // semitones the program sounds above the key
};

// A percussive program: the kit's drum for percussion key `drum`, recorded pitch at key `root`, held
// while the key is down (a drum's sample dies away by itself).
constexpr Program pitched_drum(uint8_t drum, uint8_t root) {
  return {Timbre::Sine, held(1, 150), 127, false, Material::Drum, drum, root};
}

// A doubled program of an ensemble timbre sounds one layer, its sample holding both copies.
bool ensemble(const Program& program) {
  return program.detuned && program.source == Material::Tone && ensemble_timbre(program.timbre);
}

// The order in which the timbres' tones and the two noise loops are generated. Each sample takes
// the next seed (its waveform's phases, its attack's noise), so this is the order they were first
// added in, and a new timbre goes at the end: adding a timbre, or giving a program another, leaves
// every other waveform as it was.
struct Source {
  Material material;
  Timbre timbre = Timbre::Sine;
};
constexpr Source tone(Timbre timbre) { return {Material::Tone, timbre}; }
using T = Timbre;
constexpr std::array<Source, static_cast<size_t>(Timbre::Count) + 2> kGenerationOrder = {{
    tone(T::Piano),          tone(T::EPiano),         tone(T::Bell),           tone(T::Harpsichord),
    tone(T::Mallet),         tone(T::SteelGuitar),    tone(T::Organ),          tone(T::Reed),
    tone(T::NylonGuitar),    tone(T::Overdrive),      tone(T::Sine),           tone(T::Bass),
    tone(T::SynthBass),      tone(T::Saw),            tone(T::Strings),        tone(T::Pad),
    tone(T::Choir),          tone(T::Flute),          tone(T::Brass),          tone(T::DoubleReed),
    tone(T::Sax),            tone(T::Clarinet),       tone(T::Square),         {Material::BrightNoise},
    {Material::SoftNoise},   tone(T::Slap),           tone(T::Violin),         tone(T::Harp),
}};

const std::array<Program, 128> kPrograms = {{
    // Pianos
    {T::Piano, plucked(5000, 250), 127}, {T::Piano, plucked(4500, 250), 122}, {T::Piano, plucked(4500, 250), 120},
    {T::Piano, plucked(4000, 250), 120, true}, {T::EPiano, plucked(3500, 250), 127}, {T::Bell, plucked(3500, 250), 115},
    {T::Harpsichord, plucked(2500, 120), 110}, {T::Harpsichord, plucked(1200, 80), 110},
    // Chromatic percussion
    {T::Bell, plucked(1500, 300), 110}, {T::Bell, plucked(1800, 400), 105}, {T::Bell, plucked(1200, 300), 105},
    {T::EPiano, plucked(2500, 400), 110}, {T::Mallet, plucked(700, 150), 120}, {T::Mallet, plucked(450, 100), 115},
    {T::Bell, plucked(4000, 800), 105}, {T::SteelGuitar, plucked(1800, 300), 110},
    // Organs
    {T::Organ, held(5, 60), 100}, {T::NylonGuitar, held(2, 60, 800, 90), 100}, {T::Flute, held(5, 60), 100},
    {T::Brass, held(40, 300), 100, true}, {T::Reed, held(30, 150), 95}, {T::Reed, held(20, 120), 100, true},
    {T::Reed, held(20, 100), 100}, {T::Reed, held(20, 120), 100, true},
    // Guitars
    {T::NylonGuitar, plucked(2500), 127}, {T::SteelGuitar, plucked(3000), 120}, {T::SteelGuitar, plucked(2500), 120},
    {T::SteelGuitar, plucked(2500), 115}, {T::SteelGuitar, plucked(300, 80), 120}, {T::Overdrive, held(2, 150, 4000, 80), 100},
    {T::Overdrive, held(2, 150, 5000, 90), 100},
    {T::Strings, plucked(2000, 300), 115, false, Material::Tone, 0, 0, 12},
    // Basses
    {T::Bass, plucked(2500, 100), 127}, {T::Bass, plucked(2500, 100), 127}, {T::SteelGuitar, plucked(2000, 100), 120},
    {T::Bass, held(5, 120, 3000, 60), 127}, {T::Slap, plucked(1500, 100), 120}, {T::Slap, plucked(1200, 100), 120},
    {T::SynthBass, held(2, 80, 600, 80), 120}, {T::Saw, held(2, 80, 800, 70), 110},
    // Strings
    {T::Violin, held(40, 250), 115}, {T::Violin, held(45, 250), 115}, {T::Strings, held(50, 250), 120},
    {T::Strings, held(60, 250), 125}, {T::Strings, held(40, 250), 110, true}, {T::Strings, plucked(400, 80), 120},
    {T::Harp, plucked(2500, 500), 120}, pitched_drum(43, 60),
    // Ensembles
    {T::Strings, held(90, 400), 105, true}, {T::Strings, held(180, 500), 100, true}, {T::Piano, held(120, 500), 90, true},
    {T::Pad, held(200, 600), 100, true}, {T::Choir, held(120, 500), 105, true}, {T::Flute, held(100, 400), 105, true},
    {T::Choir, held(80, 400), 100}, {T::Brass, plucked(600, 200), 120, true},
    // Brass
    {T::Brass, held(25, 150, 400, 110), 115}, {T::Brass, held(35, 150, 400, 110), 115}, {T::Bass, held(35, 150, 400, 110), 120},
    {T::Saw, held(20, 120, 300, 100), 100}, {T::Brass, held(50, 200, 300, 115), 110}, {T::Brass, held(40, 200), 105, true},
    {T::Saw, held(30, 200, 500, 100), 100, true}, {T::Brass, held(60, 250), 105, true},
    // Reeds
    {T::Sax, held(20, 120), 110}, {T::Sax, held(20, 120), 110}, {T::Sax, held(25, 120), 110}, {T::Saw, held(25, 120), 115},
    {T::DoubleReed, held(20, 100), 105}, {T::DoubleReed, held(25, 120), 105}, {T::DoubleReed, held(25, 120), 110},
    {T::Clarinet, held(20, 100), 115},
    // Pipes
    {T::Flute, held(25, 100), 105}, {T::Flute, held(30, 120), 110}, {T::Flute, held(20, 100), 110}, {T::Flute, held(40, 150), 110},
    {T::Flute, held(60, 150), 115}, {T::Flute, held(40, 150), 110}, {T::Sine, held(20, 100), 105}, {T::Bass, held(30, 120), 115},
    // Synth leads
    {T::Square, held(3, 100), 95}, {T::Saw, held(3, 100), 95}, {T::Flute, held(10, 120), 105}, {T::Flute, held(3, 100, 300, 90), 105},
    {T::Overdrive, held(3, 120), 95}, {T::Choir, held(20, 150), 105}, {T::Saw, held(5, 100), 95, true}, {T::Saw, held(3, 100), 95},
    // Synth pads
    {T::Pad, held(300, 800), 105, true}, {T::Pad, held(400, 900), 110, true}, {T::Violin, held(150, 600), 90, true},
    {T::Choir, held(300, 800), 105, true}, {T::Strings, held(400, 800), 100, true}, {T::Violin, held(200, 900), 100, true},
    {T::Choir, held(400, 1000), 105, true}, {T::Flute, held(800, 1000), 90, true},
    // Synth effects
    {T::Bell, plucked(3000, 800), 100, true}, {T::Pad, held(300, 1000), 100, true}, {T::Bell, plucked(4000, 1000), 105, true},
    {T::Flute, plucked(4000, 800), 105, true}, {T::Bell, held(100, 800), 95, true}, {T::Choir, held(600, 1000), 100, true},
    {T::Bell, plucked(5000, 1500), 100, true}, {T::Square, held(200, 800), 90, true},
    // Ethnic
    {T::Harpsichord, plucked(3000, 200), 110}, {T::SteelGuitar, plucked(1200, 150), 115}, {T::Harpsichord, plucked(1500, 150), 110},
    {T::Piano, plucked(2500, 200), 120}, {T::Mallet, plucked(1000, 200), 120}, {T::Harpsichord, held(30, 150), 100, true},
    {T::Violin, held(30, 200), 115}, {T::DoubleReed, held(20, 120), 105},
    // Percussive
    {T::Bell, plucked(2000, 400), 105}, pitched_drum(68, 72), {T::Harp, plucked(1500, 300), 115},
    pitched_drum(77, 48), pitched_drum(50, 96), pitched_drum(41, 44), pitched_drum(35, 48),
    {T::Sine, held(1500, 60, 0, 127), 100, false, Material::BrightNoise},
    // Sound effects
    {T::Sine, plucked(200, 60), 90, false, Material::SoftNoise}, {T::Sine, held(60, 200), 90, false, Material::SoftNoise},
    {T::Sine, held(1000, 1500), 100, false, Material::SoftNoise}, {T::Sine, held(10, 60, 150, 60), 100},
    {T::Square, held(2, 60), 90}, {T::Sine, held(200, 600), 100, false, Material::SoftNoise},
    {T::Sine, held(400, 800), 95, false, Material::BrightNoise}, {T::Sine, plucked(600, 150), 127, false, Material::BrightNoise},
}};

// The programs' measured loudness and decay: every program of FluidR3_GM at each root key, as
// FluidSynth plays it (data/program_levels.txt, written by data/measure_timbres.py --programs:
// "PROGRAM ROOT DB MS" per line, "- -" for a key the instrument does not play).
struct ProgramMeasure {
  double loudness = 0;  // dB: the note's mean power over its first second
  double decay_ms = 0;  // the straight fade to silence that falls as fast; 0: no fall
};
// Percussion keys are lines "drum KEY DB 0", kept as program -1.
constexpr int kDrumProgram = -1;
using ProgramMeasures = std::map<std::pair<int, int>, ProgramMeasure>;
ProgramMeasures parse_program_levels(std::string_view text) {
  ProgramMeasures measures;
  for_each_table_line(text, [&](const std::vector<std::string_view>& words, std::string_view line) {
    if (words.size() != 4) throw std::logic_error("the program table has a bad line: " + std::string(line));
    if (words[2] == "-") return;
    if (words[0] == "drum") {
      measures[{kDrumProgram, table_number<int>(words[1], line)}] = {table_number<double>(words[2], line), 0};
      return;
    }
    measures[{table_number<int>(words[0], line), table_number<int>(words[1], line)}] = {
        table_number<double>(words[2], line), table_number<double>(words[3], line)};
  });
  return measures;
}

// A plucked program's fade is this many times the measured straight fade: a straight fade matched
// to the first second of a note dies long before the reference's exponential one. Of the stretches
// from 1.0 to 2.4 tried on real songs, 1.3 measured closest to the reference (docs/fidelity.md).
constexpr double kDecayStretch = 1.3;

// The mean power of an envelope (batches of about 1 ms: a straight attack, a straight decay to the
// sustain level, then the sustain) over a note's first second, as the measurement takes it.
double envelope_power(uint16_t attack, uint16_t decay, uint16_t sustain) {
  double sum = 0;
  const double hold = sustain / 127.0;
  for (int t = 0; t < 1000; ++t) {
    double g = 0;
    if (t < attack) {
      g = (t + 0.5) / attack;
    } else if (decay != 0 && t < attack + decay) {
      g = 1.0 - (1.0 - hold) * (t - attack + 0.5) / decay;
    } else {
      g = decay != 0 || sustain != 0 ? hold : 1.0;
    }
    sum += g * g;
  }
  return sum / 1000;
}

// The sum of the squares of signed 8-bit samples, full scale 1.
double sum_of_squares(std::span<const uint8_t> data) {
  double sum = 0;
  for (uint8_t b : data) sum += std::pow(static_cast<int8_t>(b) / 127.0, 2);
  return sum;
}

// The median of `values` (which it reorders); not empty.
double median(std::vector<double>& values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// What each region of a program stores: its level and (for a plucked program) its decay.
struct RegionBalance {
  uint8_t level = 0;
  uint16_t decay = 0;
};
using ProgramBalance = std::array<RegionBalance, kRoots.size()>;

const ProgramMeasures& program_measures() {
  static const ProgramMeasures measures = parse_program_levels(
      std::string_view(reinterpret_cast<const char*>(kProgramLevels), kProgramLevelsSize));
  return measures;
}

struct MeasuredBalance {
  std::array<ProgramBalance, 128> programs{};
  double offset = 0;  // dB: a region's predicted loudness less the reference's, at the median
};

// Every program's regions take the loudness of the reference's notes at their root keys, relative
// to each other, and plucked programs its decay. A region's loudness is predicted from its loop's
// power, its envelope and its level (a voice's gain is proportional to the level) and the level
// set so that it stands to the others as the reference's note does; the balance numbers of the
// program table keep the overall loudness (the median region stays where its balance puts it) and
// serve the sound effects, which are not measured, and any key the reference's instrument does not
// play (such a region takes the mean correction of its program's others). The balance numbers are
// those of the plain tones: an ensemble counts as two plain layers there, and its own loop sets its
// level. `sound_of(program, root, plain)` gives what a region plays, or its timbre's plain loop.
struct Heard {
  std::span<const uint8_t> data;  // a loop, or the part of a drum heard in a note's first second
  double samples = 0;             // the stored samples its power is the mean over
};
// A drum's first second played at `speed` times its recorded rate: the stored samples read in that
// time (fewer when the drum is shorter), its power the mean over all it would read.
Heard drum_second(std::span<const uint8_t> data, double speed) {
  const double read = kRate * speed;
  return {data.first(std::min(data.size(), static_cast<size_t>(read))), read};
}
MeasuredBalance measured_balance(const std::function<Heard(uint32_t, size_t, bool)>& sound_of) {
  const ProgramMeasures& measures = program_measures();
  MeasuredBalance balance;
  auto& out = balance.programs;
  struct Entry {
    double before, after, reference;  // dB: predicted with the old level and envelope, with the new envelope
  };
  std::map<std::pair<uint32_t, size_t>, Entry> entries;
  std::vector<double> offsets;
  for (uint32_t p = 0; p < kPrograms.size(); ++p) {
    const Program& program = kPrograms[p];
    const Envelope& e = program.envelope;
    for (size_t r = 0; r < kRoots.size(); ++r) {
      out[p][r] = {stored_level(program.level), e.decay};
      const Heard heard = sound_of(p, r, false);
      if (heard.data.empty()) continue;
      const auto found = measures.find({static_cast<int>(p), kRoots[r]});
      if (found == measures.end()) continue;
      if (e.sustain == 0 && found->second.decay_ms > 0)
        out[p][r].decay = static_cast<uint16_t>(
            std::clamp(std::lround(kDecayStretch * found->second.decay_ms), 50L, 60000L));
      const Heard plain = ensemble(program) ? sound_of(p, r, true) : heard;
      const double plain_power = sum_of_squares(plain.data) * (program.detuned ? 2.0 : 1.0) / plain.samples;
      const double power = ensemble(program) ? sum_of_squares(heard.data) / heard.samples : plain_power;
      const double level_db = 20 * std::log10(static_cast<double>(stored_level(program.level)));
      const auto predicted = [&](double with_power, uint16_t decay) {
        return level_db + 10 * std::log10(with_power * envelope_power(e.attack, decay, e.sustain) + 1e-20);
      };
      const Entry entry{predicted(plain_power, e.decay), predicted(power, out[p][r].decay),
                        found->second.loudness};
      entries[{p, r}] = entry;
      offsets.push_back(entry.before - entry.reference);
    }
  }
  if (offsets.empty()) return balance;
  const double offset = median(offsets);
  balance.offset = offset;
  for (uint32_t p = 0; p < kPrograms.size(); ++p) {
    std::array<std::optional<double>, kRoots.size()> change{};
    double sum = 0;
    int count = 0;
    for (size_t r = 0; r < kRoots.size(); ++r) {
      const auto found = entries.find({p, r});
      if (found == entries.end()) continue;
      change[r] = found->second.reference + offset - found->second.after;
      sum += *change[r];
      ++count;
    }
    if (count == 0) continue;
    for (size_t r = 0; r < kRoots.size(); ++r) {
      const double db = change[r].value_or(sum / count);
      const double level = out[p][r].level * std::pow(10.0, db / 20.0);
      out[p][r].level = static_cast<uint8_t>(std::clamp(std::lround(level), 1L, 127L));
    }
  }
  return balance;
}

// The kit's drums keep their balance among themselves (the importer's), and stand to the melodic
// programs as the reference's drums do: the median over the drums of how much louder the reference
// plays them than they are predicted to sound (from their level and their sample's power over its
// first second, as the measurement takes it), in whole powers of two. A drum's gain other than the
// bass and snare drums' is a power of two, so that only a power of two moves every drum alike.
double drum_gain(const DrumKit& kit, double offset) {
  std::vector<double> change;
  for (const BankPercussion& p : kit.percussion) {
    const auto found = program_measures().find({kDrumProgram, static_cast<int>(p.key)});
    if (found == program_measures().end() || p.sample >= kit.samples.size() || p.level == 0) continue;
    const Heard heard = drum_second(kit.samples[p.sample].data, 1.0);
    const double power = sum_of_squares(heard.data) / heard.samples;
    const double predicted =
        20 * std::log10(static_cast<double>(p.level)) + 10 * std::log10(power + 1e-20);
    change.push_back(found->second.loudness + offset - predicted);
  }
  if (change.empty()) return 1.0;
  return std::pow(2.0, std::round(median(change) / (20 * std::log10(2.0))));
}

// The sample's number is its place in the list. Callers that need it must read the size before
// this call, and must copy the loop points out too, because the sample is handed over.
void add_sample(BankDescription& bank, std::string name, LoopedSample&& s) {
  BankSample sample;
  sample.number = static_cast<uint32_t>(bank.samples.size());
  sample.name = std::move(name);
  sample.data = std::move(s.data);
  bank.samples.push_back(std::move(sample));
}

}  // namespace

// A number past the table gives an empty string, so callers may print the result without testing
// for null.
const char* gm_program_name(uint32_t program) { return program < kProgramNames.size() ? kProgramNames[program] : ""; }

const char* gm_percussion_name(uint32_t key) {
  // The range check comes before the subtraction, which would wrap to a huge index for keys below
  // 35.
  return key >= 35 && key <= 81 ? kPercussionNames[key - 35] : "";
}

BankDescription default_bank_description() {
  BankDescription bank;
  bank.bankId = kDefaultBankId;
  // The drum kit: its samples follow the melodic ones, and the percussive programs play them too.
  const DrumKit kit = parse_drum_kit(built_in_drum_kit());
  const auto kit_drum = [&kit](uint8_t key) -> const BankPercussion& {
    const auto found = std::find_if(kit.percussion.begin(), kit.percussion.end(),
                                    [key](const BankPercussion& d) { return d.key == key; });
    if (found == kit.percussion.end() || found->sample >= kit.samples.size())
      throw std::logic_error("the drum kit has no sample for a program's percussion key");
    return *found;
  };

  // One set of looped samples per timbre in use, plain and as an ensemble, with the region loop
  // points that go with them.
  struct Stored {
    uint32_t sample;
    uint32_t loopStart, loopLength, loopFraction;
    int keyShift;  // added to a region's key offset: -12 for a sample stored at half the rate
  };
  const auto store = [&bank](std::string name, LoopedSample&& s) {
    const Stored stored{static_cast<uint32_t>(bank.samples.size()), s.loopStart, s.loopLength,
                        s.loopFraction, s.rate < kRate ? -12 : 0};
    add_sample(bank, std::move(name), std::move(s));
    return stored;
  };
  using RootSet = std::array<Stored, kRoots.size()>;
  std::map<int, RootSet> timbre_samples, ensemble_samples;
  std::map<int, std::array<LoopedSample, kRoots.size()>> unstored;  // plain tones no program plays
  std::map<Material, Stored> noise_samples;
  uint32_t seed = 1;
  for (const Source& source : kGenerationOrder) {
    const auto plays = [&](const Program& q) { return q.source == source.material; };
    if (source.material != Material::Tone) {
      const bool bright = source.material == Material::BrightNoise;
      LoopedSample s = make_noise_loop(bright, seed++);
      if (std::any_of(kPrograms.begin(), kPrograms.end(), plays))
        noise_samples[source.material] = store(bright ? "noise bright" : "noise soft", std::move(s));
      continue;
    }
    // A timbre that no program plays plain (only as an ensemble) is not stored, but its plain
    // tones still take their seeds, and still serve the balance (measured_balance).
    const int t = static_cast<int>(source.timbre);
    const bool plain = std::any_of(kPrograms.begin(), kPrograms.end(), [&](const Program& q) {
      return plays(q) && q.timbre == source.timbre && !ensemble(q);
    });
    RootSet set{};
    for (size_t r = 0; r < kRoots.size(); ++r) {
      LoopedSample s = make_tone(source.timbre, kRoots[r], seed++);
      if (plain)
        set[r] = store(std::string(kTimbres[t].name) + " " + std::to_string(kRoots[r]), std::move(s));
      else
        unstored[t][r] = std::move(s);
    }
    if (plain) timbre_samples[t] = set;
  }
  // The ensembles come after all the others, so that every other waveform stays as it was.
  for (const Source& source : kGenerationOrder) {
    const Timbre timbre = source.timbre;
    const int t = static_cast<int>(timbre);
    if (source.material != Material::Tone || !ensemble_timbre(timbre) ||
        std::none_of(kPrograms.begin(), kPrograms.end(),
                     [&](const Program& q) { return ensemble(q) && q.timbre == timbre; }))
      continue;
    RootSet set{};
    for (size_t r = 0; r < kRoots.size(); ++r)
      set[r] = store(std::string(kTimbres[t].name) + " ensemble " + std::to_string(kRoots[r]),
                     make_tone(timbre, kRoots[r], seed++, true));
    ensemble_samples[t] = set;
  }
  const auto samples_of_program = [&](const Program& program) -> const RootSet& {
    return (ensemble(program) ? ensemble_samples : timbre_samples).at(static_cast<int>(program.timbre));
  };

  const MeasuredBalance measured = measured_balance([&](uint32_t p, size_t r, bool plain) -> Heard {
    const Program& program = kPrograms[p];
    const auto loop = [](std::span<const uint8_t> data, uint32_t start, uint32_t length) {
      return Heard{data.subspan(start, length), static_cast<double>(length)};
    };
    if (program.source == Material::Drum)  // a second of the drum at the root's pitch
      return drum_second(kit.samples[kit_drum(program.drum).sample].data,
                         std::pow(2.0, (kRoots[r] - program.drumRoot) / 12.0));
    if (program.source != Material::Tone) return {};
    const int t = static_cast<int>(program.timbre);
    if (plain && unstored.count(t)) {
      const LoopedSample& s = unstored.at(t)[r];
      return loop(s.data, s.loopStart, s.loopLength);
    }
    const Stored& s = (plain ? timbre_samples.at(t) : samples_of_program(program))[r];
    return loop(bank.samples[s.sample].data, s.loopStart, s.loopLength);
  });
  const auto first_drum = static_cast<uint32_t>(bank.samples.size());
  for (uint32_t p = 0; p < kPrograms.size(); ++p) {
    const Program& program = kPrograms[p];
    BankInstrument instrument{.program = p, .name = kProgramNames[p]};
    // A region from `low_key` up, its level and decay those of root kRoots[r], its sample sounding
    // as stored at key `root`.
    auto region = [&](uint8_t low_key, size_t r, int root, const Stored& s, uint16_t table) {
      const RegionBalance& balance = measured.programs[p][r];
      return BankRegion{.lowKey = low_key,
                        .interpolate = 1,
                        .multiplyGain = 1,
                        .tuningTable = table,
                        .level = balance.level,
                        .oneShot = 0,
                        .loopStart = s.loopStart,
                        .loopLength = s.loopLength,
                        .loopFraction = s.loopFraction,
                        .envelope = {program.envelope.attack, balance.decay, program.envelope.sustain,
                                     program.envelope.release},
                        .sample = s.sample,
                        // Key + offset = 69 plays the sample at its stored rate (57 one stored at
                        // half the rate): the root sounds.
                        .keyOffset = static_cast<int8_t>(69 - root + s.keyShift)};
    };
    // Tuning tables 2 and 1 are 5 cents flat and sharp: the two layers beat gently against each other.
    const bool doubled = program.detuned && !ensemble(program);
    const uint16_t first_table = doubled ? 2 : 0;
    for (int layer = 0; layer < (doubled ? 2 : 1); ++layer) {
      const uint16_t table = layer == 0 ? first_table : 1;
      std::vector<BankRegion>& regions = instrument.layers[layer];
      if (program.source == Material::Drum) {
        const Stored drum{first_drum + kit_drum(program.drum).sample, 0, 0, 0, 0};
        for (size_t r = 0; r < kRoots.size(); ++r)
          regions.push_back(region(kRegionLowKeys[r], r, program.drumRoot, drum, table));
      } else if (program.source != Material::Tone) {
        regions.push_back(region(0, 0, 69, noise_samples.at(program.source), table));
      } else {
        // A transposed program plays each key on the region of the key it sounds.
        const RootSet& set = samples_of_program(program);
        for (size_t r = 0; r < kRoots.size(); ++r) {
          const int low_key = r == 0 ? 0 : std::max(0, kRegionLowKeys[r] - program.transpose);
          regions.push_back(
              region(static_cast<uint8_t>(low_key), r, kRoots[r] - program.transpose, set[r], table));
        }
      }
    }
    bank.instruments.push_back(std::move(instrument));
  }

  // The drums: the committed kit, whose samples follow the melodic ones.
  for (BankSample sample : kit.samples) {
    sample.number += first_drum;
    bank.samples.push_back(std::move(sample));
  }
  const double gain = drum_gain(kit, measured.offset);
  for (BankPercussion drum : kit.percussion) {
    drum.name = gm_percussion_name(drum.key);
    drum.sample += first_drum;
    drum.level = static_cast<uint8_t>(std::clamp(std::lround(drum.level * gain), 1L, 127L));
    bank.percussion.push_back(std::move(drum));
  }
  return bank;
}

}  // namespace mediahost
