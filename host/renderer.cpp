// The renderer: decoder, output (WAV or raw, file or standard output), figures and timeline.
#include "mediahost/renderer.h"

#if defined(__ARM_FEATURE_SIMD32)
#include <arm_acle.h>
#endif

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "mediahost/bank_cache.h"
#include "mediahost/event_script.h"
#include "mediahost/output_file.h"
#include "mediahost/render_timeline.h"
#include "mediahost/voice_census.h"
#include "mediahost/wav_writer.h"

namespace mediahost {
namespace {

// Refuses an input that cannot be opened for reading, in the words of the system.
void check_readable(const std::filesystem::path& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error(path.string() + ": cannot open " + what + " (" + std::strerror(errno) + ")");
  }
  if (S_ISDIR(st.st_mode)) throw std::runtime_error(path.string() + ": is a directory, not " + what);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error(path.string() + ": cannot open " + what + " (" + std::strerror(errno) + ")");
  }
  std::fclose(file);
}

// Where the PCM goes: a WAV writer, or raw bytes in the WAV data chunk's encoding, through an
// output file that replaces its target only once the rendering has succeeded.
class Output {
 public:
  Output(const RenderJob& job, const WavFormat& format) : file_(job.output), bits_(format.bits) {
    if (!job.raw) wav_ = std::make_unique<WavWriter>(file_.stream(), format, file_.name());
  }

  void write(std::span<const uint8_t> pcm) {
    if (wav_) {
      wav_->write(pcm);
      return;
    }
    if (bits_ == 8) {  // the decoder's signed bytes, as the unsigned ones a WAV file holds
      scratch_.assign(pcm.begin(), pcm.end());
      for (uint8_t& b : scratch_) b ^= 0x80;
      pcm = scratch_;
    }
    if (std::fwrite(pcm.data(), 1, pcm.size(), file_.stream()) != pcm.size()) {
      throw std::runtime_error("cannot write " + file_.name() + ": " + std::strerror(errno));
    }
  }

  void finish() {
    if (wav_) wav_->finish();
    file_.commit();
  }

 private:
  OutputFile file_;
  uint32_t bits_;
  std::unique_ptr<WavWriter> wav_;
  std::vector<uint8_t> scratch_;
};

// A ring-out stops once no voice sounds and the output has stayed this long below 1/256 of full
// scale (-48 dBFS): the reverb's integer feedback settles into a faint hum around -50 dBFS rather
// than falling to zero. The stretch is then faded out, so the output ends on silence.
constexpr uint32_t kTailQuietMs = 250;

bool is_quiet(std::span<const uint8_t> pcm, uint32_t bits) {
  RenderReport level;
  measure_level(pcm, bits, level);
  return level.peak_sample <= std::max<uint32_t>(level.full_scale >> 8, 1);
}

// Fades the last `window` frames of the PCM (signed 8 or 16 bits, interleaved) linearly to zero.
void fade_out(Bytes& pcm, uint32_t bits, uint32_t channels, uint64_t window) {
  const uint32_t sample_bytes = bits / 8;
  const uint64_t frames = pcm.size() / (sample_bytes * channels);
  const uint64_t n = std::min(window, frames);
  for (uint64_t f = 0; f < n; ++f) {
    const uint64_t left = n - 1 - f;  // frames after this one: the last frame gets 0
    for (uint32_t c = 0; c < channels; ++c) {
      const size_t at = static_cast<size_t>(((frames - n + f) * channels + c) * sample_bytes);
      if (bits == 16) {
        const auto s = static_cast<int16_t>(pcm[at] | pcm[at + 1] << 8);
        const auto faded = static_cast<int16_t>(static_cast<int64_t>(s) * static_cast<int64_t>(left) /
                                                static_cast<int64_t>(n));
        pcm[at] = static_cast<uint8_t>(faded & 0xFF);
        pcm[at + 1] = static_cast<uint8_t>((faded >> 8) & 0xFF);
      } else {
        const auto s = static_cast<int8_t>(pcm[at]);
        pcm[at] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int64_t>(s) * static_cast<int64_t>(left) /
                                                           static_cast<int64_t>(n)));
      }
    }
  }
}

// The whole of standard input: a song piped or redirected in.
Bytes read_standard_input() {
  Bytes bytes;
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) != 0) bytes.insert(bytes.end(), chunk, chunk + got);
  if (std::ferror(stdin)) throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
  return bytes;
}

// Refuses outputs that would overwrite an input, or each other, before anything is created.
void check_outputs(const RenderJob& job) {
  const char* input_kind = job.events ? "the event script being rendered" : "the MIDI file being rendered";
  refuse_same_file(job.output, {{job.input, input_kind}, {job.bank, "the sound bank"}});
  if (!job.plot) return;
  refuse_same_file(*job.plot, {{job.input, input_kind}, {job.bank, "the sound bank"}});
  std::error_code ignored;
  if (job.output != "-" && std::filesystem::weakly_canonical(*job.plot, ignored) ==
                               std::filesystem::weakly_canonical(job.output, ignored)) {
    throw std::runtime_error(job.plot->string() + ": is the audio output too; name another plot file");
  }
}

}  // namespace

std::optional<uint32_t> level_for_gain(std::string_view decibels) {
  const std::string text(decibels);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double db = std::strtod(text.c_str(), &end);
  if (*end != 0 || std::isnan(db) || db > 0) return std::nullopt;
  return static_cast<uint32_t>(std::lround(127 * std::pow(10.0, db / 20)));
}

std::filesystem::path default_output(const std::filesystem::path& input, bool raw) {
  std::filesystem::path out = input;
  out.replace_extension(raw ? ".raw" : ".wav");
  return out;
}

std::string music_time(double seconds) {
  const auto tenths = static_cast<uint64_t>(seconds * 10 + 0.5);
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 600),
                static_cast<unsigned long long>(tenths / 10 % 60),
                static_cast<unsigned long long>(tenths % 10));
  return text;
}

double peak_dbfs(const RenderReport& r) {
  if (r.peak_sample == 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(static_cast<double>(r.peak_sample) / r.full_scale);
}

std::string level_text(const RenderReport& r) {
  if (r.peak_sample == 0) return "silent (no sample clipped)";
  char text[96];
  // -0.0 would read oddly: a peak at the limit is 0.0 dBFS.
  std::snprintf(text, sizeof text, "peak level %.1f dBFS", std::min(0.0, peak_dbfs(r)) + 0.0);
  std::string line = text;
  if (r.clipped == 0) return line + " (no sample clipped)";
  return line + ", " + std::to_string(r.clipped) + (r.clipped == 1 ? " sample clipped" : " samples clipped");
}

// The lowest and highest sample of one chunk of PCM (16-bit little-endian or 8-bit signed), both
// starting from silence. Kept in locals: a store through the report could alias the PCM bytes and
// make every sample reload them.
template <typename Sample>
int32_t sample_at(const uint8_t* p) {
  if constexpr (sizeof(Sample) == 2 && std::endian::native == std::endian::little) {
    Sample v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else if constexpr (sizeof(Sample) == 2) {
    return static_cast<int16_t>(p[0] | p[1] << 8);
  } else {
    return static_cast<int8_t>(p[0]);
  }
}

template <typename Sample>
std::pair<int32_t, int32_t> sample_range(const uint8_t* pcm, size_t count) {
  int32_t low = 0, high = 0;
  size_t i = 0;
#if defined(__ARM_FEATURE_SIMD32) && defined(__ARMEL__)
  if constexpr (sizeof(Sample) == 2) {
    // Two samples a word: a halfword subtraction sets the lanes' GE flags and SEL keeps the
    // larger (or smaller) lane, two instructions for two samples where the comparison and the
    // conditional move take four.
    uint32_t highs = 0, lows = 0;
    const auto keep = [&](uint32_t pair) {
      const auto word = static_cast<int16x2_t>(pair);
      __ssub16(word, static_cast<int16x2_t>(highs));
      highs = static_cast<uint32_t>(__sel(word, static_cast<int16x2_t>(highs)));
      __ssub16(word, static_cast<int16x2_t>(lows));
      lows = static_cast<uint32_t>(__sel(static_cast<int16x2_t>(lows), word));
    };
    // Eight samples a step: one load of four words, and the loop's own two instructions spread
    // over sixteen.
    const uint8_t* p = pcm;
    for (const uint8_t* end = pcm + 2 * (count & ~size_t{7}); p != end; p += 16) {
      uint32_t w0, w1, w2, w3;
      std::memcpy(&w0, p, 4);
      std::memcpy(&w1, p + 4, 4);
      std::memcpy(&w2, p + 8, 4);
      std::memcpy(&w3, p + 12, 4);
      keep(w0);
      keep(w1);
      keep(w2);
      keep(w3);
    }
    i = count & ~size_t{7};
    high = std::max<int32_t>(static_cast<int16_t>(highs), static_cast<int16_t>(highs >> 16));
    low = std::min<int32_t>(static_cast<int16_t>(lows), static_cast<int16_t>(lows >> 16));
  }
#endif
  for (; i < count; ++i) {
    const int32_t s = sample_at<Sample>(pcm + i * sizeof(Sample));
    low = std::min(low, s);
    high = std::max(high, s);
  }
  return {low, high};
}

// The loudest sample and the samples at either rail of one chunk, added to the report. The rails
// are counted in a second pass, only over a chunk that reaches one.
template <typename Sample>
void measure_samples(std::span<const uint8_t> pcm, RenderReport& r) {
  constexpr int32_t kMax = std::numeric_limits<Sample>::max();
  const size_t count = pcm.size() / sizeof(Sample);
  const auto [low, high] = sample_range<Sample>(pcm.data(), count);
  r.full_scale = static_cast<uint32_t>(kMax) + 1;
  r.peak_sample = std::max({r.peak_sample, static_cast<uint32_t>(high), static_cast<uint32_t>(-low)});
  if (high < kMax && low > -kMax - 1) return;
  for (size_t i = 0; i < count; ++i) {
    const int32_t s = sample_at<Sample>(pcm.data() + i * sizeof(Sample));
    r.clipped += s == kMax || s == -kMax - 1;
  }
}

void measure_level(std::span<const uint8_t> pcm, uint32_t bits, RenderReport& r) {
  if (bits == 16) {
    measure_samples<int16_t>(pcm, r);
  } else {
    measure_samples<int8_t>(pcm, r);
  }
}

std::string summary_line(const RenderJob& job, const RenderReport& r) {
  const double music = r.sample_rate != 0 ? static_cast<double>(r.frames) / r.sample_rate : 0;
  char speed[96];
  if (r.elapsed > 0) {
    std::snprintf(speed, sizeof speed, "%.2f s (%.0fx real time)", r.elapsed, music / r.elapsed);
  } else {
    std::snprintf(speed, sizeof speed, "%.2f s", r.elapsed);
  }
  std::string line = (job.input == "-" ? std::string("standard input") : job.input.string()) + ": " + music_time(music) + " of music rendered in " + speed +
                     ", peak " + std::to_string(r.peak_voices) + " voices, " + level_text(r) + ", " +
                     std::to_string(r.instruments) +
                     (r.instruments == 1 ? " instrument" : " instruments") + " and " +
                     std::to_string(r.percussion) + (r.percussion == 1 ? " drum sound" : " drum sounds") +
                     " loaded -> " + (job.output == "-" ? std::string("standard output") : job.output);
  if (job.plot) line += ", plot " + job.plot->string();
  return line;
}

RenderReport render(const RenderJob& job, const std::function<void(const RenderProgress&)>& progress) {
  const auto started = std::chrono::steady_clock::now();
  // Inputs first, so that nothing is created for a job that cannot start.
  std::optional<EventScript> script;
  if (job.events) {
    script = read_event_script(job.input);
  } else {
    if (job.input != "-") check_readable(job.input, "the MIDI file");
  }
  check_readable(job.bank, "the sound bank");
  check_outputs(job);

  auto cache = std::make_shared<BankCache>();
  Decoder decoder(Source::file(job.bank), job.options, cache);
  const WavFormat format{job.options.sample_rate, job.options.channels, job.options.bits};

  RenderProgress done;
  std::optional<uint64_t> song_end;  // with a ring-out: the frame after which the rendering may stop
  if (script) {
    done.total_frames = static_cast<uint64_t>(script->end_tick) * job.options.sample_rate / 1000;
    decoder.start_events(EventScript::kDivision, EventScript::kTempo);
  } else {
    Source song = job.input == "-" ? Source::bytes(read_standard_input(), "standard input") : Source::file(job.input);
    if (job.options.song_stream == StreamKind::Memory || job.tail_ms != 0) {
      if (const auto seconds = midi_file_seconds(*song.bytes())) {
        done.total_frames = static_cast<uint64_t>(*seconds * job.options.sample_rate);
      }
    }
    // The square law: the host's copy of the song carries the curved values.
    if (job.square_law) {
      if (std::optional<Bytes> curved = song_with_square_law(*song.bytes())) {
        song = Source::bytes(std::move(*curved), song.name());
      }
    }
    // The ring-out: the host's copy of the song ends later (song_with_tail), and the rendering
    // stops once everything has fallen silent after the original end.
    if (job.tail_ms != 0 && done.total_frames != 0) {
      if (std::optional<Bytes> longer = song_with_tail(*song.bytes(), job.tail_ms)) {
        song = Source::bytes(std::move(*longer), song.name());
        // The estimate is exact but for rounding: the driver may end a few frames later.
        song_end = done.total_frames + 2 * (job.options.sample_rate / 1000) + 16;
      }
    }
    decoder.open_song(song);
  }
  if (done.total_frames == 0 && !script) {  // callbacks: look at the file on the side for the estimate
    try {
      if (const auto seconds = midi_file_seconds(job.input == "-" ? Bytes{} : read_file(job.input))) {
        done.total_frames = static_cast<uint64_t>(*seconds * job.options.sample_rate);
      }
    } catch (const std::exception&) {
    }
  }

  RenderReport report;
  report.sample_rate = job.options.sample_rate;
  const VoiceCensus empty = voice_census(decoder.instance());
  report.voice_pool = empty.pool;
  RenderTimeline timeline(job.options.sample_rate, empty.pool);

  // The outputs are opened before the rendering, so that a bad path fails at once; each replaces
  // its target only when it is complete (output_file.h), so a failure leaves the old files as they
  // were and nothing half written.
  std::optional<OutputFile> plot_file;
  if (job.plot) {
    try {
      plot_file.emplace(*job.plot);
    } catch (const std::system_error& e) {
      throw std::runtime_error(job.plot->string() + ": cannot create the plot (" + e.code().message() + ")");
    }
  }
  Output output(job, format);
  const uint32_t frame_bytes = decoder.frame_bytes();
  auto take = [&](std::span<const uint8_t> pcm) {
    output.write(pcm);
    if (job.measure) measure_level(pcm, job.options.bits, report);
    const VoiceCensus census = job.measure || job.plot ? voice_census(decoder.instance()) : VoiceCensus{};
    if (job.measure) report.peak_voices = std::max(report.peak_voices, census.active);
    if (job.plot) {
      float low = 0, high = 0;
      RenderTimeline::pcm_range(pcm.data(), pcm.size(), job.options.bits, low, high);
      timeline.record(pcm.size() / frame_bytes, low, high, census);
    }
    done.frames += pcm.size() / frame_bytes;
    if (progress) progress(done);
  };
  if (script) {
    for (MidiEvent event : script->events) {
      if (job.square_law && takes_square_law(event.status & 0xF0, event.data1)) event.data2 = square_law(event.data2);
      decoder.send(event, take);
    }
  } else {
    // A ring-out is held back once the song's end has passed, so that its last quarter of a
    // second can fade to silence before it is written; everything before is written as it comes.
    Bytes tail;
    uint64_t rendered = 0, quiet_frames = 0;
    const uint64_t window = uint64_t{job.options.sample_rate} * kTailQuietMs / 1000;
    while (!decoder.finished()) {
      const std::span<const uint8_t> pcm = decoder.decode();
      const uint64_t frames = pcm.size() / frame_bytes;
      if (!song_end || rendered < *song_end) {
        if (!pcm.empty()) take(pcm);
        rendered += frames;
        continue;
      }
      tail.insert(tail.end(), pcm.begin(), pcm.end());
      rendered += frames;
      quiet_frames = is_quiet(pcm, job.options.bits) ? quiet_frames + frames : 0;
      if (quiet_frames >= window && voice_census(decoder.instance()).active == 0) break;
    }
    if (!tail.empty()) {
      fade_out(tail, job.options.bits, job.options.channels, window);
      take(tail);
    }
    decoder.close_song();
  }
  output.finish();
  if (plot_file) {
    const std::string name = job.input == "-" ? "standard input" : job.input.filename().string();
    timeline.write_svg(*plot_file, name + ": " + level_text(report));
  }
  report.frames = done.frames;
  for (const auto& [id, blocks] : cache->new_blocks_by_id()) {
    switch (bank_object_kind(id)) {
      case BankObjectKind::Instrument:
        ++report.instruments;
        break;
      case BankObjectKind::Percussion:
        ++report.percussion;
        break;
      case BankObjectKind::Sample:
        ++report.samples;
        break;
    }
  }
  report.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace mediahost
