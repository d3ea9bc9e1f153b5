// Rendering speed: voice-frames per second of the kernels beside floor loops (the least work a loop
// of each kind can do), the per-voice cost of the batch update, and whole songs.
//
//   build/default/bench/render_bench --benchmark_min_time=0.5
//   build/default/bench/render_bench --benchmark_filter=Songs
//
// The counter ns_per_frame is the time of one voice-frame (printed with an "s" after it). Kernels
// are compared with the floor loop of their kind: unpitched kernels with the shifting floor, pitched
// ones with the interpolating floor, and kernels with a send with the same floors feeding both send
// buffers. The update of one voice is compared with its kernel's 22 frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "mediahost/bank_synth.h"
#include "mediahost/bank_writer.h"
#include "mediahost/decoder.h"
#include "render/render.h"
#include "synth/control.h"
#include "synth/synth.h"
#include "synth/update.h"

namespace {

using namespace voice_bits;

constexpr uint32_t kMaxFrames = 44;
constexpr size_t kWaveBytes = 1 << 16;

void report_frames(benchmark::State& state, uint32_t frames) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<int8_t> make_wave() {
  std::vector<int8_t> wave(kWaveBytes);
  uint32_t x = 12345;
  for (int8_t& s : wave) {
    x = x * 1103515245u + 12345u;
    s = static_cast<int8_t>(x >> 24);
  }
  return wave;
}

// ---- Floor loops ----------------------------------------------------------------------------------

// One 8-bit load, two shifts and two 32-bit additions per frame.
[[gnu::noinline]] void floor_shift(const int8_t* src, int32_t* out, uint32_t frames, uint32_t sl, uint32_t sr) {
  for (uint32_t i = 0; i < frames; ++i) {
    const int32_t s = src[i];
    out[2 * i] += static_cast<int32_t>(static_cast<uint32_t>(s) << sl);
    out[2 * i + 1] += static_cast<int32_t>(static_cast<uint32_t>(s) << sr);
  }
}

// A pitched, linearly interpolating loop with two gain multiplies per frame.
[[gnu::noinline]] void floor_pitched(const int8_t* p, uint32_t f, uint32_t step_whole, uint32_t step_frac,
                                     int32_t* out, uint32_t frames, int32_t gl, int32_t gr) {
  for (uint32_t i = 0; i < frames; ++i) {
    const int32_t s0 = p[0];
    const int32_t s = s0 + (((p[1] - s0) * static_cast<int32_t>(f >> 17)) >> 15);
    out[2 * i] += s * gl;
    out[2 * i + 1] += s * gr;
    const uint32_t sum = f + step_frac;
    p += step_whole + (sum < f ? 1 : 0);
    f = sum;
  }
}

// The same two loops feeding the two send buffers as well: the floor of the kernels with Rv and Cr.
[[gnu::noinline]] void floor_shift_sends(const int8_t* src, int32_t* out, int32_t* rv, int32_t* cr, uint32_t frames,
                                         uint32_t sl, uint32_t sr, int32_t rs, int32_t cs) {
  for (uint32_t i = 0; i < frames; ++i) {
    const int32_t s = src[i];
    const auto l = static_cast<int32_t>(static_cast<uint32_t>(s) << sl);
    const auto r = static_cast<int32_t>(static_cast<uint32_t>(s) << sr);
    out[2 * i] += l;
    out[2 * i + 1] += r;
    rv[2 * i] += (l * rs) >> 7;
    rv[2 * i + 1] += (r * rs) >> 7;
    cr[2 * i] += (l * cs) >> 7;
    cr[2 * i + 1] += (r * cs) >> 7;
  }
}

[[gnu::noinline]] void floor_pitched_sends(const int8_t* p, uint32_t f, uint32_t step_whole, uint32_t step_frac,
                                           int32_t* out, int32_t* rv, int32_t* cr, uint32_t frames, int32_t gl,
                                           int32_t gr, int32_t rs, int32_t cs) {
  for (uint32_t i = 0; i < frames; ++i) {
    const int32_t s0 = p[0];
    const int32_t s = s0 + (((p[1] - s0) * static_cast<int32_t>(f >> 17)) >> 15);
    const int32_t l = s * gl;
    const int32_t r = s * gr;
    out[2 * i] += l;
    out[2 * i + 1] += r;
    rv[2 * i] += (l * rs) >> 7;
    rv[2 * i + 1] += (r * rs) >> 7;
    cr[2 * i] += (l * cs) >> 7;
    cr[2 * i + 1] += (r * cs) >> 7;
    const uint32_t sum = f + step_frac;
    p += step_whole + (sum < f ? 1 : 0);
    f = sum;
  }
}

// Times floor(src, out, reverb, chorus, frames). The source moves on by kBytesPerFrame a frame, no
// less than the floor reads, and wraps within the first half of the wave: no call rereads the data
// of the call before it, and no read leaves the wave. The floors without sends ignore both sends.
template <uint32_t kBytesPerFrame, typename Floor>
void time_floor(benchmark::State& state, Floor floor) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  const std::vector<int8_t> wave = make_wave();
  std::array<int32_t, 2 * kMaxFrames> out{}, rv{}, cr{};
  size_t at = 0;
  for (auto _ : state) {
    floor(wave.data() + at, out.data(), rv.data(), cr.data(), frames);
    at = (at + kBytesPerFrame * frames) & (kWaveBytes / 2 - 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report_frames(state, frames);
}

void BM_FloorShift(benchmark::State& state) {
  time_floor<1>(state, [](const int8_t* src, int32_t* out, int32_t*, int32_t*, uint32_t frames) {
    floor_shift(src, out, frames, 5, 3);
  });
}
BENCHMARK(BM_FloorShift)->Arg(22)->Arg(44);

void BM_FloorPitched(benchmark::State& state) {
  time_floor<2>(state, [](const int8_t* src, int32_t* out, int32_t*, int32_t*, uint32_t frames) {
    floor_pitched(src, 0x12345678, 1, 0x306FE097, out, frames, 200, 57);
  });
}
BENCHMARK(BM_FloorPitched)->Arg(22)->Arg(44);

void BM_FloorShiftSends(benchmark::State& state) {
  time_floor<1>(state, [](const int8_t* src, int32_t* out, int32_t* rv, int32_t* cr, uint32_t frames) {
    floor_shift_sends(src, out, rv, cr, frames, 5, 3, 64, 40);
  });
}
BENCHMARK(BM_FloorShiftSends)->Arg(22)->Arg(44);

void BM_FloorPitchedSends(benchmark::State& state) {
  time_floor<2>(state, [](const int8_t* src, int32_t* out, int32_t* rv, int32_t* cr, uint32_t frames) {
    floor_pitched_sends(src, 0x12345678, 1, 0x306FE097, out, rv, cr, frames, 200, 57, 64, 40);
  });
}
BENCHMARK(BM_FloorPitchedSends)->Arg(22)->Arg(44);

// ---- Kernels --------------------------------------------------------------------------------------

// One voice playing a long wave at step 1.0 (or 1.19 with Pi); a loop of 1000 points when Lp is set,
// so that the loop test runs every frame and wraps about once per 20 batches.
struct KernelBench {
  std::vector<int8_t> wave = make_wave();
  std::array<int32_t, 2 * kMaxFrames> dry{}, reverb{}, chorus{};
  MidiVoice voice{};

  KernelBench(uint16_t bits, uint32_t frames) {
    voice.flags = bits;
    voice.frameCount = frames;
    voice.stepInt = 1;
    voice.stepFrac = (bits & Pi) != 0 ? 0x306FE097 : 0;
    voice.gainLeft = 0xC8000000;
    voice.gainRight = 0x39000000;
    voice.shiftLeft = 3;
    voice.shiftRight = 5;
    voice.reverbSend = 64;
    voice.chorusSend = 40;
    voice.dryBuffer = dry.data();
    voice.reverbBuffer = reverb.data();
    voice.chorusBuffer = chorus.data();
    voice.sampleEnd = wave.data() + wave.size();
    voice.loopEnd = wave.data() + 2000;
    voice.loopLength = 1000;
    voice.loopFrac = 0x40000000;
    rewind();
  }
  void rewind() {
    voice.position = wave.data() + 1000;
    voice.positionFrac = 0;
  }
  // Without Lp the position must stay inside the data: start again before it could leave.
  void step(MidiKernel kernel) {
    kernel(&voice);
    if (voice.position >= wave.data() + wave.size() - 2 * kMaxFrames * 2) rewind();
  }
};

void BM_Kernel(benchmark::State& state, uint16_t bits) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  KernelBench bench(bits, frames);
  const MidiKernel kernel = gVoiceTable[bits];
  for (auto _ : state) {
    bench.step(kernel);
    benchmark::ClobberMemory();
  }
  report_frames(state, frames);
}

// The families, then every kernel by name.
BENCHMARK_CAPTURE(BM_Kernel, Shortest_xx_xx_xx_xx_xx, 0)->Arg(22)->Arg(44);
BENCHMARK_CAPTURE(BM_Kernel, Multiplying_xx_Ml_xx_xx_xx, Ml)->Arg(22)->Arg(44);
BENCHMARK_CAPTURE(BM_Kernel, Looping_Lp_xx_xx_xx_xx, Lp)->Arg(22)->Arg(44);
BENCHMARK_CAPTURE(BM_Kernel, Sends_xx_xx_xx_xx_xx_Rv_Cr, Rv | Cr)->Arg(22)->Arg(44);
BENCHMARK_CAPTURE(BM_Kernel, Pitched_xx_xx_xx_xx_Pi, Pi)->Arg(22)->Arg(44);
BENCHMARK_CAPTURE(BM_Kernel, Interpolating_xx_xx_In_Up_Pi, In | Up | Pi)->Arg(22)->Arg(44);
BENCHMARK_CAPTURE(BM_Kernel, InterpolatingMultiplying_xx_Ml_In_Up_Pi, Ml | In | Up | Pi)->Arg(22)->Arg(44);
BENCHMARK_CAPTURE(BM_Kernel, Heaviest_Lp_Ml_In_Up_Pi_Rv_Cr, 127)->Arg(22)->Arg(44);

[[maybe_unused]] const bool kAllKernels = [] {
#define REGISTER5(a, b, c, d, e)                                                                     \
  benchmark::RegisterBenchmark("BM_Kernel/all/" #a "_" #b "_" #c "_" #d "_" #e, BM_Kernel,        \
                               MIDI_KERNEL_BITS5(a, b, c, d, e))                                     \
      ->Arg(22)                                                                                      \
      ->Arg(44);
#define REGISTER7(a, b, c, d, e, f, g)                                                               \
  benchmark::RegisterBenchmark("BM_Kernel/all/" #a "_" #b "_" #c "_" #d "_" #e "_" #f "_" #g,     \
                               BM_Kernel, MIDI_KERNEL_BITS7(a, b, c, d, e, f, g))                    \
      ->Arg(22)                                                                                      \
      ->Arg(44);
  MIDI_VOICE_KERNELS(REGISTER5, REGISTER7)
#undef REGISTER5
#undef REGISTER7
  return true;
}();

// ---- The per-voice update --------------------------------------------------------------------------

enum class UpdateLoad { Plain, Bent, Modulated, OneShot };

// One sounding voice with its envelope in the sustain stage, on a channel whose controls a song
// typically moves: the plain case (pan and bend at rest), a bent one, one with vibrato and tremolo
// running, and a one-shot (no envelope) near no end.
void BM_Update(benchmark::State& state, UpdateLoad load) {
  const std::vector<int8_t> wave = make_wave();
  auto decoder = std::make_unique<MidiDecoder>();
  MidiChannel channel{};
  channel.pan = 64;
  channel.bend = load == UpdateLoad::Bent || load == UpdateLoad::Modulated ? 70 : 64;
  channel.bendRange = 2;
  channel.modulation = load == UpdateLoad::Modulated ? 90 : 0;
  channel.program = 11;  // tremolo and vibrato
  MidiVoice v{};
  v.status = 0x90;
  v.channel = &channel;
  v.pan = 64;
  v.levelLeft = v.levelRight = 0x30000000;
  v.pannedLeft = v.pannedRight = (0x30000000u >> 7) * 64 >> 8;
  v.baseStepInt = 1;
  v.baseStepFrac = 0x306FE097;
  v.baseStepShift = 1;
  v.stepInt = v.baseStepInt;
  v.stepFrac = v.baseStepFrac;
  v.stepShift = v.baseStepShift;
  v.flags = Pi | In | Up;
  v.position = wave.data() + 100;
  v.sampleEnd = wave.data() + wave.size();
  if (load != UpdateLoad::OneShot) {
    v.flags |= kEnvelope;
    _midiResetEnvelope(&v.envelope, 0, 0, 100, 100);
    _midiProcessEnvelope(&v.envelope);
    v.loopEnd = wave.data() + 20000;
    v.loopLength = 5000;
    v.flags |= Lo;
  }
  voice_update::mark_step(v, true);
  v.tremolo = {0, 200, 65536, 0, 60};
  v.vibrato = {0, 170, 65536, 0, 24};
  for (auto _ : state) {
    v.frameCount = 22;
    _midiDispatchVoice(decoder.get(), &v);
    benchmark::ClobberMemory();
  }
  if (v.status == 0) state.SkipWithError("the voice ended");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Update, Plain, UpdateLoad::Plain);
BENCHMARK_CAPTURE(BM_Update, Bent, UpdateLoad::Bent);
BENCHMARK_CAPTURE(BM_Update, Modulated, UpdateLoad::Modulated);
BENCHMARK_CAPTURE(BM_Update, OneShot, UpdateLoad::OneShot);

// ---- Whole songs ------------------------------------------------------------------------------------

// The real songs (Debian package planetblupi-music-midi) with the default bank, polyphony 64, both
// streams in memory. Counters: x_realtime (seconds of audio per second of CPU) and
// ms_cpu_per_s_audio. Instance creation is counted with each song.
struct SongSet {
  std::shared_ptr<const mediahost::Bytes> bank;
  std::vector<std::shared_ptr<const mediahost::Bytes>> songs;

  static const SongSet& get() {
    static const SongSet set = [] {
      SongSet s;
      s.bank = std::make_shared<const mediahost::Bytes>(
          mediahost::BankWriter(mediahost::default_bank_description()).build().bytes);
      const std::filesystem::path dir = "/usr/share/planetblupi/music";
      if (std::filesystem::exists(dir)) {
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) s.songs.push_back(std::make_shared<const mediahost::Bytes>(mediahost::read_file(path)));
      }
      return s;
    }();
    return set;
  }
};

void BM_Songs(benchmark::State& state, uint32_t rate, bool effects) {
  const SongSet& set = SongSet::get();
  if (set.songs.empty()) {
    state.SkipWithError("needs the Debian package planetblupi-music-midi");
    return;
  }
  mediahost::DecoderOptions options;
  options.sample_rate = rate;
  options.polyphony = 64;
  options.reverb = options.chorus = effects;
  options.batches_per_call = 200;
  options.bank_stream = mediahost::StreamKind::Memory;
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& song : set.songs) {
      mediahost::Decoder decoder(mediahost::Source::bytes(set.bank), options);
      decoder.open_song(mediahost::Source::bytes(song));
      while (!decoder.finished()) bytes += decoder.decode().size();
    }
  }
  const double audio_seconds = static_cast<double>(bytes) / 4.0 / rate;
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  state.counters["ms_cpu_per_s_audio"] =
      benchmark::Counter(audio_seconds / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["audio_s"] = audio_seconds / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_Songs, At22050Stereo16, 22050, false)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Songs, At44100Stereo16, 44100, false)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Songs, At22050Stereo16Effects, 22050, true)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Songs, At44100Stereo16Effects, 44100, true)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
