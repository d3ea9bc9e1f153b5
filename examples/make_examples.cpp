// Writes the example songs: short Standard MIDI Files composed in code, so that every note, pedal,
// bend and tempo change can be read here. The same program always writes the same bytes.
//
//   make_examples <output directory>
//
// Standard library only: a small MIDI file writer sits at the top of this file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDivision = 480;  // ticks per quarter note
constexpr uint32_t kQuarter = kDivision;
constexpr uint32_t kEighth = kDivision / 2;
constexpr uint32_t kSixteenth = kDivision / 4;
constexpr uint32_t kBar = 4 * kDivision;  // every song is in 4/4
constexpr uint8_t kDrums = 9;             // the percussion channel (channel 10 counted from 1)

// ---- A tiny MIDI file writer -------------------------------------------------------------------

struct Event {
  uint32_t tick;
  int rank;      // order among events at the same tick: note-offs, then set-up, then note-ons
  uint32_t seq;  // order of insertion, the last tie-breaker
  Bytes bytes;
};

class Track {
 public:
  void meta(uint32_t tick, uint8_t type, const Bytes& data) {
    Bytes b{0xFF, type};
    append_varlen(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    add(tick, 1, std::move(b));
  }
  void name(const std::string& text) { meta(0, 0x03, Bytes(text.begin(), text.end())); }
  void tempo(uint32_t tick, uint32_t bpm) {
    const uint32_t us = 60000000 / bpm;
    meta(tick, 0x51, {uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)});
  }
  void time_signature(uint32_t tick, uint8_t beats, uint8_t beat_power_of_two) {
    meta(tick, 0x58, {beats, beat_power_of_two, 24, 8});
  }
  void program(uint32_t tick, uint8_t channel, uint8_t number) {
    add(tick, 1, {uint8_t(0xC0 | channel), number});
  }
  void control(uint32_t tick, uint8_t channel, uint8_t controller, uint8_t value) {
    add(tick, 1, {uint8_t(0xB0 | channel), controller, value});
  }
  // value: 0..16383, 8192 is the centre.
  void bend(uint32_t tick, uint8_t channel, uint32_t value) {
    add(tick, 1, {uint8_t(0xE0 | channel), uint8_t(value & 0x7F), uint8_t((value >> 7) & 0x7F)});
  }
  // The bend range in semitones, through registered parameter 0, then the parameter is closed.
  void bend_range(uint32_t tick, uint8_t channel, uint8_t semitones) {
    control(tick, channel, 101, 0);
    control(tick, channel, 100, 0);
    control(tick, channel, 6, semitones);
    control(tick, channel, 38, 0);
    control(tick, channel, 101, 127);
    control(tick, channel, 100, 127);
  }
  void note(uint32_t tick, uint32_t length, uint8_t channel, uint8_t key, uint8_t velocity) {
    add(tick, 2, {uint8_t(0x90 | channel), key, velocity});
    add(tick + length, 0, {uint8_t(0x80 | channel), key, 0});
  }
  // The track's data with an end-of-track at `end` (or right after the last event).
  Bytes data(uint32_t end) const {
    std::vector<Event> events = events_;
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      if (a.tick != b.tick) return a.tick < b.tick;
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.seq < b.seq;
    });
    Bytes out;
    uint32_t now = 0;
    for (const Event& e : events) {
      append_varlen(out, e.tick - now);
      out.insert(out.end(), e.bytes.begin(), e.bytes.end());
      now = e.tick;
    }
    append_varlen(out, std::max(end, now) - now);
    out.insert(out.end(), {0xFF, 0x2F, 0x00});
    return out;
  }

 private:
  static void append_varlen(Bytes& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
      groups[n++] = value & 0x7F;
      value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(groups[--n] | 0x80);
    out.push_back(groups[0]);
  }
  void add(uint32_t tick, int rank, Bytes bytes) {
    events_.push_back({tick, rank, static_cast<uint32_t>(events_.size()), std::move(bytes)});
  }
  std::vector<Event> events_;
};

void append_be(Bytes& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

// A whole file; every track ends at `end`.
Bytes smf(uint16_t format, const std::vector<Track>& tracks, uint32_t end) {
  Bytes out{'M', 'T', 'h', 'd'};
  append_be(out, 6, 4);
  append_be(out, format, 2);
  append_be(out, static_cast<uint32_t>(tracks.size()), 2);
  append_be(out, kDivision, 2);
  for (const Track& t : tracks) {
    const Bytes data = t.data(end);
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    append_be(out, static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// ---- Music helpers -----------------------------------------------------------------------------

// A track that starts with the song's name, 4/4 time and its tempo: the conductor of a format 1
// file, or the one track of a format 0 file.
Track opening(const char* title, uint32_t bpm) {
  Track t;
  t.name(title);
  t.time_signature(0, 4, 2);
  t.tempo(0, bpm);
  return t;
}

// A note in a bar, in the units above: start and length in ticks from the bar's start.
struct Note {
  uint32_t at;
  uint32_t length;
  uint8_t key;
};

void play_bar(Track& t, uint32_t bar_start, uint8_t channel, uint8_t velocity,
              std::initializer_list<Note> notes) {
  for (const Note& n : notes) t.note(bar_start + n.at, n.length, channel, n.key, velocity);
}

// A channel's program, volume, pan, and reverb and chorus send levels, at the start of the song.
void set_up(Track& t, uint8_t channel, uint8_t program, uint8_t volume, uint8_t pan, uint8_t reverb,
            uint8_t chorus) {
  t.program(0, channel, program);
  t.control(0, channel, 7, volume);
  t.control(0, channel, 10, pan);
  t.control(0, channel, 91, reverb);
  t.control(0, channel, 93, chorus);
}

// Velocities that breathe a little: a fixed pattern, so the output never changes.
uint8_t humanize(uint8_t velocity, uint32_t i) {
  static constexpr int kWobble[7] = {0, -6, 3, -3, 5, -4, 2};
  return uint8_t(std::clamp(int(velocity) + kWobble[i % 7], 1, 127));
}

// ---- The songs ---------------------------------------------------------------------------------

// A piano nocturne (format 0): melody over arpeggiated chords in C major held by the sustain
// pedal, slowing down for the last bar. About 25 seconds.
Bytes piano_nocturne() {
  Track t = opening("Nocturne in C", 84);
  set_up(t, 0, 0, 110, 64, 50, 0);  // acoustic grand piano

  // Left hand: four chord tones, low to high, and an arpeggio over them in eighths.
  struct Chord {
    uint8_t tones[4];
  };
  const Chord chords[8][2] = {
      {{48, 55, 60, 64}, {48, 55, 60, 64}},  // C
      {{45, 52, 57, 60}, {45, 52, 57, 60}},  // Am
      {{41, 48, 53, 57}, {41, 48, 53, 57}},  // F
      {{43, 50, 55, 59}, {43, 50, 55, 59}},  // G
      {{40, 47, 52, 55}, {40, 47, 52, 55}},  // Em
      {{45, 52, 57, 60}, {45, 52, 57, 60}},  // Am
      {{38, 45, 50, 53}, {43, 50, 53, 59}},  // Dm7 | G7
      {{36, 43, 48, 52}, {36, 43, 48, 52}},  // C
  };
  static constexpr int kArpeggio[4] = {0, 1, 2, 3};
  uint32_t count = 0;
  for (uint32_t bar = 0; bar < 7; ++bar) {
    const uint32_t start = bar * kBar;
    for (uint32_t half = 0; half < 2; ++half) {
      for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t key = chords[bar][half].tones[kArpeggio[i]];
        t.note(start + half * 2 * kQuarter + i * kEighth, kEighth, 0, key, humanize(58, count++));
      }
    }
    // The pedal goes down just after each bar begins and comes up just before the next.
    t.control(start + 20, 0, 64, 127);
    t.control(start + kBar - 20, 0, 64, 0);
  }
  // The last bar: a rolled chord, held by the pedal.
  const uint32_t last = 7 * kBar;
  t.control(last + 20, 0, 64, 127);
  for (uint32_t i = 0; i < 4; ++i) {
    t.note(last + i * 60, 3 * kQuarter, 0, chords[7][0].tones[i], 62);
  }
  t.control(last + kBar + kQuarter, 0, 64, 0);
  t.tempo(last, 66);  // ritardando into the last bar

  const uint8_t rh = 88;
  play_bar(t, 0 * kBar, 0, rh, {{0, kQuarter, 79}, {kQuarter, kQuarter, 76}, {2 * kQuarter, kQuarter, 72}, {3 * kQuarter, kQuarter, 76}});
  play_bar(t, 1 * kBar, 0, rh, {{0, 2 * kQuarter, 81}, {2 * kQuarter, kQuarter, 79}, {3 * kQuarter, kQuarter, 76}});
  play_bar(t, 2 * kBar, 0, rh, {{0, kQuarter, 77}, {kQuarter, kQuarter, 81}, {2 * kQuarter, kQuarter, 84}, {3 * kQuarter, kQuarter, 81}});
  play_bar(t, 3 * kBar, 0, rh, {{0, 3 * kQuarter, 79}, {3 * kQuarter, kQuarter, 74}});
  play_bar(t, 4 * kBar, 0, rh, {{0, kQuarter, 76}, {kQuarter, kQuarter, 79}, {2 * kQuarter, kQuarter, 83}, {3 * kQuarter, kQuarter, 79}});
  play_bar(t, 5 * kBar, 0, rh, {{0, kQuarter + kEighth, 81}, {kQuarter + kEighth, kEighth, 79}, {2 * kQuarter, 2 * kQuarter, 76}});
  play_bar(t, 6 * kBar, 0, rh, {{0, kQuarter, 77}, {kQuarter, kQuarter, 74}, {2 * kQuarter, kQuarter, 79}, {3 * kQuarter, kQuarter, 77}});
  play_bar(t, 7 * kBar, 0, 80, {{240, 3 * kQuarter, 72}, {240, 3 * kQuarter, 76}});

  return smf(0, {t}, last + kBar + 2 * kQuarter);
}

// A band groove (format 1): drums, fingered bass, electric piano comping and a saxophone line in
// A minor, with a tempo change that lifts the last bars from 100 to 120 beats per minute. About
// 28 seconds.
Bytes band_groove() {
  constexpr uint8_t kPiano = 0, kBass = 1, kSax = 2;
  constexpr uint32_t kBars = 12;

  Track conductor = opening("Band groove", 100);
  conductor.tempo(8 * kBar, 120);

  // The harmony, one chord a bar: bass root and an electric piano voicing.
  struct Harmony {
    uint8_t root;      // bass register
    uint8_t voicing[4];
  };
  const Harmony harmony[kBars] = {
      {33, {55, 60, 64, 67}},  // Am7
      {29, {57, 60, 64, 65}},  // Fmaj7
      {36, {55, 60, 64, 67}},  // C
      {31, {55, 59, 62, 67}},  // G
      {33, {55, 60, 64, 67}},  // Am7
      {29, {57, 60, 64, 65}},  // Fmaj7
      {38, {57, 60, 62, 65}},  // Dm7
      {28, {56, 59, 62, 64}},  // E7
      {33, {57, 60, 64, 69}},  // Am
      {29, {57, 60, 65, 69}},  // F
      {31, {59, 62, 67, 71}},  // G
      {33, {57, 60, 64, 69}},  // Am
  };

  Track drums, bass, piano, sax;
  drums.name("Drums");
  bass.name("Bass");
  piano.name("Electric piano");
  sax.name("Alto sax");
  // Channel volumes leave headroom for when everyone plays at once.
  set_up(drums, kDrums, 0, 104, 64, 30, 0);  // standard kit
  set_up(bass, kBass, 33, 100, 64, 20, 0);   // electric bass (finger)
  set_up(piano, kPiano, 4, 88, 44, 40, 0);   // electric piano 1
  set_up(sax, kSax, 65, 96, 80, 60, 0);      // alto sax

  uint32_t n = 0;
  for (uint32_t bar = 0; bar < kBars - 1; ++bar) {
    const uint32_t s = bar * kBar;
    // Drums: kick on 1, the and of 2 and 3; snare on 2 and 4; closed hi-hat in eighths.
    for (uint32_t i = 0; i < 8; ++i) {
      const bool open = (bar % 2 == 1) && i == 7;
      drums.note(s + i * kEighth, kEighth, kDrums, open ? 46 : 42, humanize(i % 2 ? 62 : 84, n++));
    }
    drums.note(s, kEighth, kDrums, 36, 110);
    drums.note(s + 3 * kEighth, kEighth, kDrums, 36, 86);
    drums.note(s + 2 * kQuarter, kEighth, kDrums, 36, 104);
    drums.note(s + kQuarter, kEighth, kDrums, 38, 104);
    if (bar == 7) {
      // A fill into the faster section: snare sixteenths and toms down the kit.
      static constexpr uint8_t kFill[8] = {38, 38, 50, 50, 47, 47, 43, 41};
      for (uint32_t i = 0; i < 8; ++i)
        drums.note(s + 2 * kQuarter + i * kSixteenth, kSixteenth, kDrums, kFill[i], uint8_t(80 + 4 * i));
    } else {
      drums.note(s + 3 * kQuarter, kEighth, kDrums, 38, 108);
      drums.note(s + 3 * kQuarter + kEighth + kSixteenth, kSixteenth, kDrums, 38, 40);  // ghost note
    }
    if (bar == 0 || bar == 8) drums.note(s, kQuarter, kDrums, 49, 112);

    // Bass: root, octave on the and of 2, fifth on 3, and a note leading to the next root.
    const Harmony& h = harmony[bar];
    const uint8_t next = harmony[bar + 1].root;
    bass.note(s, kQuarter + kEighth - 30, kBass, h.root, 104);
    bass.note(s + 3 * kEighth, kEighth - 20, kBass, uint8_t(h.root + 12), 92);
    bass.note(s + 2 * kQuarter, kQuarter - 30, kBass, uint8_t(h.root + 7), 98);
    bass.note(s + 3 * kQuarter, kEighth - 20, kBass, uint8_t(h.root + 7), 84);
    bass.note(s + 3 * kQuarter + kEighth, kEighth - 20, kBass, uint8_t(next > h.root ? next - 1 : next + 1), 90);

    // Electric piano: a syncopated comp, on 1, the and of 2, and a short stab on 4.
    for (uint8_t key : h.voicing) {
      piano.note(s, kQuarter + kEighth - 40, kPiano, key, 74);
      piano.note(s + 3 * kEighth, kQuarter, kPiano, key, 68);
      piano.note(s + 3 * kQuarter, kEighth - 40, kPiano, key, 64);
    }
  }
  // The last bar: one hit, with a crash, held for half a bar.
  const uint32_t last = (kBars - 1) * kBar;
  drums.note(last, kQuarter, kDrums, 49, 120);
  drums.note(last, kQuarter, kDrums, 36, 120);
  bass.note(last, 2 * kQuarter, kBass, harmony[kBars - 1].root, 110);
  for (uint8_t key : harmony[kBars - 1].voicing) piano.note(last, 2 * kQuarter, kPiano, key, 84);

  // The saxophone enters in bar 5.
  const uint8_t v = 96;
  play_bar(sax, 4 * kBar, kSax, v, {{kQuarter, kEighth, 76}, {kQuarter + kEighth, kEighth, 79}, {2 * kQuarter, kQuarter, 81}, {3 * kQuarter, kEighth, 79}, {3 * kQuarter + kEighth, kEighth, 76}});
  play_bar(sax, 5 * kBar, kSax, v, {{0, 2 * kQuarter, 76}, {2 * kQuarter, kQuarter, 72}, {3 * kQuarter, kQuarter, 74}});
  play_bar(sax, 6 * kBar, kSax, v, {{0, kQuarter, 77}, {kQuarter, kEighth, 76}, {kQuarter + kEighth, kEighth, 74}, {2 * kQuarter, kQuarter, 72}, {3 * kQuarter, kQuarter, 74}});
  play_bar(sax, 7 * kBar, kSax, v, {{0, kQuarter, 76}, {kQuarter, kQuarter, 74}, {2 * kQuarter, kQuarter, 71}, {3 * kQuarter, kQuarter, 68}});
  play_bar(sax, 8 * kBar, kSax, 104, {{0, kQuarter, 69}, {kQuarter, kQuarter, 72}, {2 * kQuarter, kQuarter, 76}, {3 * kQuarter, kQuarter, 81}});
  play_bar(sax, 9 * kBar, kSax, 104, {{0, kQuarter + kEighth, 84}, {kQuarter + kEighth, kEighth, 81}, {2 * kQuarter, 2 * kQuarter, 77}});
  play_bar(sax, 10 * kBar, kSax, 104, {{0, kQuarter, 79}, {kQuarter, kQuarter, 83}, {2 * kQuarter, kQuarter, 86}, {3 * kQuarter, kQuarter, 83}});
  play_bar(sax, 11 * kBar, kSax, 108, {{0, 2 * kQuarter, 81}});

  return smf(1, {conductor, drums, bass, piano, sax}, last + kBar);
}

// Pad and bends (format 1): a warm pad in C minor under a sawtooth lead that slides into its
// notes with the pitch wheel and sings with the modulation wheel; at the end the pad's B-flat
// chord is bent up a whole tone to C major. About 27 seconds.
Bytes pad_bends() {
  constexpr uint8_t kPad = 0, kLead = 1, kBass = 2;
  constexpr uint32_t kCentre = 8192;

  const Track conductor = opening("Pad and bends", 76);

  Track pad, lead, bass;
  pad.name("Warm pad");
  lead.name("Saw lead");
  bass.name("Synth bass");
  set_up(pad, kPad, 89, 84, 64, 90, 60);    // pad 2 (warm)
  set_up(lead, kLead, 81, 92, 76, 70, 0);   // lead 2 (sawtooth)
  set_up(bass, kBass, 38, 96, 64, 20, 0);   // synth bass 1
  pad.bend_range(0, kPad, 2);
  lead.bend_range(0, kLead, 2);

  struct Chord {
    uint8_t root;
    uint8_t tones[4];
  };
  const Chord chords[7] = {
      {36, {55, 58, 62, 63}},  // Cm9 (G Bb D Eb)
      {32, {55, 60, 63, 67}},  // Abmaj7
      {39, {55, 58, 62, 63}},  // Ebmaj7
      {34, {53, 58, 62, 65}},  // Bb
      {36, {55, 58, 62, 63}},  // Cm9
      {32, {55, 60, 63, 67}},  // Abmaj7
      {34, {53, 58, 62, 65}},  // Bb, bent up to C
  };
  for (uint32_t bar = 0; bar < 7; ++bar) {
    const uint32_t s = bar * kBar;
    const uint32_t length = bar == 6 ? 2 * kBar : kBar;
    for (uint8_t key : chords[bar].tones) pad.note(s, length, kPad, key, 72);
    // A swell on the expression controller through each bar.
    for (uint32_t i = 0; i < 8; ++i) pad.control(s + i * kEighth, kPad, 11, uint8_t(90 + 4 * (i < 4 ? i : 7 - i)));
    bass.note(s, 2 * kQuarter - 40, kBass, chords[bar].root, 96);
    bass.note(s + 2 * kQuarter + kEighth, kQuarter + kEighth - 40, kBass, chords[bar].root, 80);
  }
  // The bend: from the middle of bar 7, up by the whole range over two beats.
  const uint32_t bend_start = 6 * kBar + 2 * kQuarter;
  for (uint32_t i = 0; i <= 16; ++i) {
    pad.bend(bend_start + i * (2 * kQuarter / 16), kPad, std::min<uint32_t>(kCentre + i * 512, 16383));
  }
  bass.note(7 * kBar, kBar, kBass, 36, 100);
  pad.bend(8 * kBar + kQuarter, kPad, kCentre);

  // The lead: each phrase slides up into its first note from a semitone below.
  auto slide_in = [&](uint32_t at, uint32_t length, uint8_t key, uint8_t velocity) {
    lead.bend(at, kLead, kCentre - 4096);
    lead.note(at, length, kLead, key, velocity);
    for (uint32_t i = 1; i <= 8; ++i) lead.bend(at + i * 15, kLead, kCentre - 4096 + i * 512);
  };
  const uint8_t v = 92;
  slide_in(1 * kBar, kQuarter + kEighth, 72, v);
  play_bar(lead, 1 * kBar, kLead, v, {{kQuarter + kEighth, kEighth, 70}, {2 * kQuarter, 2 * kQuarter, 67}});
  slide_in(2 * kBar, kQuarter, 70, v);
  play_bar(lead, 2 * kBar, kLead, v, {{kQuarter, kQuarter, 72}, {2 * kQuarter, kQuarter, 74}, {3 * kQuarter, kQuarter, 75}});
  slide_in(3 * kBar, 2 * kQuarter, 77, v);
  play_bar(lead, 3 * kBar, kLead, v, {{2 * kQuarter, kQuarter, 74}, {3 * kQuarter, kQuarter, 70}});
  slide_in(4 * kBar, kQuarter, 79, v);
  play_bar(lead, 4 * kBar, kLead, v, {{kQuarter, kQuarter, 75}, {2 * kQuarter, kQuarter + kEighth, 74}, {3 * kQuarter + kEighth, kEighth, 72}});
  slide_in(5 * kBar, 3 * kQuarter, 75, v);
  play_bar(lead, 5 * kBar, kLead, v, {{3 * kQuarter, kQuarter, 74}});
  // The last note: held over the pad's bend with vibrato from the modulation wheel.
  slide_in(6 * kBar, 2 * kQuarter, 72, v);
  lead.note(6 * kBar + 2 * kQuarter, 6 * kQuarter, kLead, 72, 84);
  for (uint32_t i = 0; i <= 8; ++i) lead.control(6 * kBar + 2 * kQuarter + i * kEighth, kLead, 1, uint8_t(i * 12));
  lead.control(8 * kBar, kLead, 1, 0);

  return smf(1, {conductor, pad, lead, bass}, 8 * kBar + 2 * kQuarter);
}

// A bossa nova (format 0, four instruments on one track): nylon guitar chords on the bossa
// rhythm, acoustic bass on roots and fifths, a flute tune, and side stick, shaker and kick on the
// percussion channel. About 22 seconds.
Bytes bossa() {
  constexpr uint8_t kGuitar = 0, kBass = 1, kFlute = 2;
  constexpr uint32_t kBars = 12;

  Track t = opening("Little bossa", 132);
  // Channel set-up: program, volume, pan, reverb and chorus sends.
  set_up(t, kGuitar, 24, 100, 48, 40, 40);  // acoustic guitar (nylon)
  set_up(t, kBass, 32, 110, 64, 30, 0);     // acoustic bass
  set_up(t, kFlute, 73, 100, 82, 70, 0);    // flute
  set_up(t, kDrums, 0, 100, 64, 20, 0);     // standard kit

  struct Harmony {
    uint8_t root;  // bass register
    uint8_t fifth;
    uint8_t voicing[4];
  };
  const Harmony harmony[kBars] = {
      {36, 43, {52, 55, 59, 64}},  // Cmaj7
      {36, 43, {52, 55, 59, 64}},  // Cmaj7
      {38, 45, {54, 57, 60, 66}},  // D7
      {38, 45, {54, 57, 60, 66}},  // D7
      {38, 45, {53, 57, 60, 65}},  // Dm7
      {31, 38, {53, 57, 59, 65}},  // G7
      {40, 47, {55, 59, 62, 67}},  // Em7
      {33, 40, {55, 57, 61, 64}},  // A7
      {38, 45, {53, 57, 60, 65}},  // Dm7
      {31, 38, {53, 57, 59, 65}},  // G7
      {36, 43, {52, 55, 59, 64}},  // Cmaj7
      {36, 43, {52, 55, 57, 64}},  // C6
  };
  // The bossa rhythm for the guitar, in eighths of the bar: 1, the and of 2, the and of 3... over
  // a two-bar cycle.
  static constexpr uint32_t kCycle[2][3] = {{0, 3, 6}, {1, 4, 6}};
  uint32_t n = 0;
  for (uint32_t bar = 0; bar < kBars; ++bar) {
    const uint32_t s = bar * kBar;
    const Harmony& h = harmony[bar];
    const bool last = bar == kBars - 1;
    // Bass: root on 1 and fifth on 3, each anticipated by an eighth, the bossa way.
    if (!last) {
      t.note(s, kQuarter + kEighth, kBass, h.root, 100);
      t.note(s + 3 * kEighth, kEighth, kBass, h.fifth, 80);
      t.note(s + 2 * kQuarter, kQuarter + kEighth, kBass, h.fifth, 94);
      t.note(s + 7 * kEighth, kEighth, kBass, h.root, 80);
      for (uint32_t step : kCycle[bar % 2]) {
        for (uint8_t key : h.voicing) t.note(s + step * kEighth, kEighth + 60, kGuitar, key, humanize(66, n++));
      }
      // Percussion: shaker in eighths, side stick on the bossa clave, kick on 1 and 3.
      for (uint32_t i = 0; i < 8; ++i) t.note(s + i * kEighth, kSixteenth, kDrums, 70, humanize(i % 2 ? 50 : 70, n++));
      for (uint32_t step : kCycle[bar % 2]) t.note(s + step * kEighth, kSixteenth, kDrums, 37, 80);
      t.note(s, kEighth, kDrums, 36, 90);
      t.note(s + 2 * kQuarter, kEighth, kDrums, 36, 80);
    } else {
      t.note(s, kBar, kBass, h.root, 100);
      for (uint32_t i = 0; i < 4; ++i) t.note(s + i * 40, kBar, kGuitar, h.voicing[i], 70);
      t.note(s, kEighth, kDrums, 36, 90);
      t.note(s, kSixteenth, kDrums, 37, 70);
    }
  }

  // The flute: two four-bar phrases and an ending.
  const uint8_t v = 90;
  play_bar(t, 0 * kBar, kFlute, v, {{kQuarter, kQuarter, 76}, {2 * kQuarter, kEighth, 79}, {2 * kQuarter + kEighth, kQuarter + kEighth, 76}});
  play_bar(t, 1 * kBar, kFlute, v, {{0, kQuarter, 74}, {kQuarter, kQuarter, 72}, {2 * kQuarter, 2 * kQuarter, 71}});
  play_bar(t, 2 * kBar, kFlute, v, {{kQuarter, kQuarter, 78}, {2 * kQuarter, kEighth, 81}, {2 * kQuarter + kEighth, kQuarter + kEighth, 78}});
  play_bar(t, 3 * kBar, kFlute, v, {{0, kQuarter, 76}, {kQuarter, kQuarter, 74}, {2 * kQuarter, 2 * kQuarter, 72}});
  play_bar(t, 4 * kBar, kFlute, v, {{0, kQuarter, 77}, {kQuarter, kEighth, 76}, {kQuarter + kEighth, kQuarter + kEighth, 74}, {3 * kQuarter, kQuarter, 72}});
  play_bar(t, 5 * kBar, kFlute, v, {{0, 2 * kQuarter, 71}, {2 * kQuarter, kQuarter, 74}, {3 * kQuarter, kQuarter, 77}});
  play_bar(t, 6 * kBar, kFlute, v, {{0, kQuarter + kEighth, 79}, {kQuarter + kEighth, kEighth, 78}, {2 * kQuarter, 2 * kQuarter, 74}});
  play_bar(t, 7 * kBar, kFlute, v, {{0, kQuarter, 73}, {kQuarter, kQuarter, 76}, {2 * kQuarter, 2 * kQuarter, 79}});
  play_bar(t, 8 * kBar, kFlute, v, {{0, kQuarter + kEighth, 81}, {kQuarter + kEighth, kEighth, 77}, {2 * kQuarter, 2 * kQuarter, 74}});
  play_bar(t, 9 * kBar, kFlute, v, {{0, kQuarter, 77}, {kQuarter, kQuarter, 74}, {2 * kQuarter, kQuarter, 71}, {3 * kQuarter, kQuarter, 67}});
  play_bar(t, 10 * kBar, kFlute, v, {{0, 3 * kQuarter, 72}, {3 * kQuarter, kQuarter, 76}});
  play_bar(t, 11 * kBar, kFlute, 84, {{0, 3 * kQuarter, 79}});

  return smf(0, {t}, kBars * kBar + kQuarter);  // a beat for the last chord's release
}

struct Song {
  const char* file;
  Bytes (*make)();
};

constexpr Song kSongs[] = {
    {"piano_nocturne.mid", piano_nocturne},
    {"band_groove.mid", band_groove},
    {"pad_bends.mid", pad_bends},
    {"bossa.mid", bossa},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: make_examples <output directory>\n");
    return argc == 2 ? 0 : 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "make_examples: %s: %s\n", dir.string().c_str(), ec.message().c_str());
    return 1;
  }
  for (const Song& song : kSongs) {
    const Bytes bytes = song.make();
    const std::filesystem::path path = dir / song.file;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "make_examples: %s: cannot be written\n", path.string().c_str());
      return 1;
    }
  }
  std::printf("make_examples: wrote %zu songs to %s\n", std::size(kSongs), dir.string().c_str());
  return 0;
}
