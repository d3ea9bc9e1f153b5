// The renderer behind `midirender`: a MIDI file or an event script through the decoder into a
// WAV file or raw PCM (a file or standard output), with the figures for its summary line and an
// optional SVG timeline.
//
//   mediahost::RenderJob job{.bank = "default.bank", .input = "song.mid", .output = "song.wav"};
//   const mediahost::RenderReport report = mediahost::render(job);
//   std::cerr << mediahost::summary_line(job, report) << '\n';
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mediahost/decoder.h"

namespace mediahost {

struct RenderJob {
  DecoderOptions options{};  // the format, the effects and how the bank and song reach the library
  std::filesystem::path bank{};
  std::filesystem::path input{};  // "-": the MIDI file on standard input
  bool events = false;   // `input` is an event script (event_script.h), not a MIDI file
  std::string output{};  // a path, or "-" for standard output
  bool raw = false;      // headerless PCM in the WAV data chunk's encoding (8-bit unsigned, 16-bit LE)
  std::optional<std::filesystem::path> plot{};  // where to write the SVG timeline
  // A MIDI file's ring-out: after the song's last event, render on for at most this long until no
  // voice sounds and the output has been silent for a quarter of a second (0: stop at the end).
  uint32_t tail_ms = 0;
  // Note velocities and channel volumes and expressions through square_law (below), as a
  // SoundFont player takes them; otherwise as they are (the library's gains are linear in each).
  bool square_law = false;
  // Whether the report measures the output's level and the voices in use (peak_sample, clipped,
  // peak_voices); without it they stay 0, and the rendering skips a pass over every sample.
  bool measure = true;
};

struct RenderProgress {
  uint64_t frames = 0;        // rendered so far
  uint64_t total_frames = 0;  // expected in all; 0 when unknown
};

struct RenderReport {
  uint64_t frames = 0;
  uint32_t sample_rate = 0;
  double elapsed = 0;  // wall-clock seconds, from creating the decoder to closing the output
  uint32_t peak_voices = 0;
  uint32_t voice_pool = 0;
  uint32_t instruments = 0;  // melodic instruments loaded from the bank
  uint32_t percussion = 0;   // percussion patches loaded
  uint32_t samples = 0;      // wave samples loaded
  // The output's level: the largest sample magnitude, full scale (32768 for 16 bits, 128 for 8),
  // and how many samples sit at either end of the range (a mix that clipped).
  uint32_t peak_sample = 0;
  uint32_t full_scale = 32768;
  uint64_t clipped = 0;
};

// The peak in dB relative to full scale (0 for a sample at the limit), or -infinity for silence.
double peak_dbfs(const RenderReport& report);

// "peak level -3.2 dBFS (no sample clipped)", "peak level 0.0 dBFS, 1234 samples clipped"
std::string level_text(const RenderReport& report);

// The samples of interleaved PCM as the decoder writes it (signed 8 or 16 bits) into the report's
// peak and clipped count.
void measure_level(std::span<const uint8_t> pcm, uint32_t bits, RenderReport& report);

// Renders the job. Every failure is a std::runtime_error (a DecoderError for the library's) whose
// what() is one line naming the file and saying what is wrong. The output and the plot replace
// their targets only when the rendering has succeeded (output_file.h): a failure leaves existing
// files as they were and nothing half written; an output that is one of the inputs is refused.
// `progress` is called after every decode call.
RenderReport render(const RenderJob& job, const std::function<void(const RenderProgress&)>& progress = {});

// The length of a Standard MIDI File in seconds by its tempo map (up to its last end of track),
// or nothing when the file cannot be read that far. An estimate for progress display.
std::optional<double> midi_file_seconds(std::span<const uint8_t> smf);

// The master level (0 to 127, both sides) for a gain in dB, 0 or below: 127 x 10^(dB/20) rounded,
// since a level scales every voice linearly (127: unchanged, 64: -6 dB). "-inf" and gains below
// about -48 dB give 0, silence. Nothing for text that is not such a number.
std::optional<uint32_t> level_for_gain(std::string_view decibels);

// The song with its end moved `tail_ms` later, for a ring-out: at the tick of the song's last
// end-of-track every channel's sustain pedal is lifted and its notes are let go (controllers 64
// and 123), so held notes release as they would at a player's stop, and that end-of-track comes
// `tail_ms` later at the tempo in force there. Everything before the end plays as it did.
// Nothing for a file whose tracks cannot be read that far, or of format 2.
std::optional<Bytes> song_with_tail(std::span<const uint8_t> smf, uint32_t tail_ms);

// A velocity, volume or expression value v (0 to 127) taken to v x v / 127, rounded, and at least 1
// where v is not 0 (so a note-on stays one): the library's gains, linear in each value, then
// follow the square law a SoundFont player applies to them (40 log10(v / 127) dB).
uint8_t square_law(uint8_t value);
// Whether a channel message's second data byte is such a value: a note-on's velocity, a volume's
// or an expression's (controllers 7 and 11). `kind` is the status's upper nibble, as 0x90.
inline bool takes_square_law(uint8_t kind, uint8_t data1) {
  return kind == 0x90 || (kind == 0xB0 && (data1 == 7 || data1 == 11));
}

// The song with every note-on's velocity and every channel volume and expression (controllers 7
// and 11) through square_law; its layout and length stay as they are. Nothing for a file whose
// header or track chunks cannot be found.
std::optional<Bytes> song_with_square_law(std::span<const uint8_t> smf);

// INPUT with its extension replaced by .wav (or .raw), in INPUT's directory.
std::filesystem::path default_output(const std::filesystem::path& input, bool raw);

// "song.mid: 2:31.4 of music rendered in 0.19 s (795x real time), peak 23 voices, peak level
// -3.2 dBFS (no sample clipped), 12 instruments and 9 drum sounds loaded -> song.wav"
std::string summary_line(const RenderJob& job, const RenderReport& report);

// m:ss.s
std::string music_time(double seconds);

}  // namespace mediahost
