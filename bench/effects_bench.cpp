// Cost per frame of the reverb and the chorus, one batch (rate / 1000 frames) per call, at both rates;
// and of the chorus fed silence, as in songs that send nothing to it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "effects/effects.h"

namespace {

constexpr int kBatches = 64;

// Full-scale noise for the sends and the dry signal, kBatches batches long.
std::vector<int32_t> noise(size_t values) {
  std::vector<int32_t> v(values);
  uint32_t seed = 0x2545F491u;
  for (auto& x : v) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    x = static_cast<int32_t>(seed % 65535) - 32767;
  }
  return v;
}

template <typename State, void (*Init)(State*, void*, uint32_t),
          void (*Process)(int32_t*, const int32_t*, State*, uint32_t)>
void run_effect(benchmark::State& bench, uint32_t memory_bytes_22050, bool silent_send = false) {
  const auto rate = static_cast<uint32_t>(bench.range(0));
  const uint32_t batch = rate / 1000;
  std::vector<int16_t> memory(rate / 22050 * memory_bytes_22050 / 2);
  State state{};
  Init(&state, memory.data(), rate);
  const std::vector<int32_t> send = silent_send ? std::vector<int32_t>(2 * batch * kBatches) : noise(2 * batch * kBatches);
  std::vector<int32_t> dry = noise(2 * batch * kBatches);

  int b = 0;
  for (auto _ : bench) {
    Process(dry.data() + 2 * batch * b, send.data() + 2 * batch * b, &state, batch);
    benchmark::DoNotOptimize(dry.data());
    benchmark::ClobberMemory();
    b = b + 1 == kBatches ? 0 : b + 1;
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * batch);
}

void BM_Reverb(benchmark::State& bench) {
  run_effect<MidiReverbState, _midiInitReverb, _midiProcessReverb>(bench, kReverbMemoryBytes22050);
}
void BM_Chorus(benchmark::State& bench) {
  run_effect<MidiChorusState, _midiInitChorus, _midiProcessChorus>(bench, kChorusMemoryBytes22050);
}
void BM_ChorusFedSilence(benchmark::State& bench) {
  run_effect<MidiChorusState, _midiInitChorus, _midiProcessChorus>(bench, kChorusMemoryBytes22050, true);
}

BENCHMARK(BM_Reverb)->ArgName("rate")->Arg(22050)->Arg(44100);
BENCHMARK(BM_Chorus)->ArgName("rate")->Arg(22050)->Arg(44100);
BENCHMARK(BM_ChorusFedSilence)->ArgName("rate")->Arg(22050)->Arg(44100);

}  // namespace
