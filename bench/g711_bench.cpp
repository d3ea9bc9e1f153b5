// G.711 throughput in samples per second: every companding form of g711/companding.h over a
// one-second 8 kHz buffer, and the library's exports as shipped. Two inputs for encoding: a 440 Hz
// tone with a little hiss (what a line carries) and uniform noise over all 65536 values (every
// line of the 64 KiB tables). EncodeColdFrame times one 20 ms frame with the tables out of cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "companding.h"
#include "g711.h"

namespace {

// One second at 8 kHz and the sample count given to the codec on each pass of the uncached-free
// loops, whatever the vector's own size, so an input must hold at least this many values. It is
// also a multiple of kFrame (8000 / 160 = 50), which run_cold_frame needs to step through an input
// without reading past its end.
constexpr int kSamples = 8000;

// Fixed seeds here and in the two generators below make the engines give the same numbers on each
// run, so results of different forms and runs are taken over the same data.
std::vector<int16_t> tone() {
  std::vector<int16_t> v(kSamples);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> hiss(-64, 64);
  for (int i = 0; i < kSamples; ++i) {
    const double phase = 2 * std::numbers::pi * 440.0 * i / 8000.0;
    // The sum stays within 12000 + 64 = 12064 either side of zero, so the narrowing cast never
    // wraps. A second of 440 Hz is 440 whole periods, so the buffer holds no partial cycle.
    v[i] = static_cast<int16_t>(std::lround(12000 * std::sin(phase)) + hiss(rng));
  }
  return v;
}

std::vector<int16_t> noise() {
  std::vector<int16_t> v(kSamples);
  std::mt19937 rng(2);
  // Both ends are inclusive, so -32768 can occur too: the one value whose negation does not fit in
  // int16_t, which an encoder working on magnitudes has to handle.
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (auto& s : v) s = static_cast<int16_t>(any(rng));
  return v;
}

std::vector<uint8_t> any_codes() {
  std::vector<uint8_t> v(kSamples);
  std::mt19937 rng(3);
  // Drawn as int and then narrowed, because the standard does not allow uint8_t as the type of
  // uniform_int_distribution.
  std::uniform_int_distribution<int> any(0, 255);
  for (auto& c : v) c = static_cast<uint8_t>(any(rng));
  return v;
}

// Kernel is a template argument rather than a function pointer, so the compiler knows which one it
// is inside apply and can inline it into the loop. The only indirect call is the one that enters
// run_form, outside the timed loop.
template <auto Kernel, typename In, typename Out>
void run_form(benchmark::State& state, const std::vector<In>& input) {
  std::vector<Out> output(input.size());
  for (auto _ : state) {
    g711::apply<Kernel>(input.data(), kSamples, output.data());
    // Taking the pointer and then clobbering memory makes the compiler treat the output as read,
    // so it cannot drop the stores or merge passes that write the same bytes.
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

// Times the exported function, where the law is a run-time argument and a status comes back,
// against forms that have the law fixed at compile time. The status test is part of the timed
// loop, at one comparison per 8000 samples.
void run_export_encode(benchmark::State& state, int law, const std::vector<int16_t>& input) {
  std::vector<uint8_t> output(input.size());
  for (auto _ : state) {
    if (Encode_G711(input.data(), kSamples, law, output.data()) != G711_OK)
      state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void run_export_decode(benchmark::State& state, int law, const std::vector<uint8_t>& input) {
  std::vector<int16_t> output(input.size());
  for (auto _ : state) {
    if (Decode_G711(input.data(), kSamples, law, output.data()) != G711_OK)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

// A 20 ms frame (160 samples) whose tables and input are not in any cache, as on a device where
// the codec runs between other jobs: what the tables' misses cost. Only the frame is timed (manual
// time, a steady_clock pair around it); the "none" form measures that clock pair alone.
constexpr int kFrame = 160;

// Drops a range from the caches before a timed frame. It walks in steps of 64 bytes, one flush per
// cache line, so 320 bytes of input take five flushes.
void evict(const void* data, size_t size) {
#if defined(__x86_64__) || defined(__i386__)
  const auto* p = static_cast<const char*>(data);
  for (size_t i = 0; i < size; i += 64) _mm_clflush(p + i);
  // The fence makes the flushes finish before later loads and stores; without it they could still
  // be under way when the clock starts.
  _mm_mfence();
#else
  (void)data;
  (void)size;
  // Static, so that the 32 MiB are allocated and zeroed once. Each step both reads and writes a
  // line, which brings it into the cache in place of older data.
  static std::vector<uint8_t> scratch(32 << 20);  // no flush instruction: push everything out
  for (size_t i = 0; i < scratch.size(); i += 64) scratch[i] = static_cast<uint8_t>(scratch[i] + 1);
#endif
  benchmark::ClobberMemory();
}

// Each pass moves to another frame, evicts its samples and the form's table, and only then starts
// the clock, so the cost of evicting stays out of the result. The output array is left in cache:
// what is measured is misses on input and table, not on the destination.
template <auto Kernel>
void run_cold_frame(benchmark::State& state, const std::vector<int16_t>& input, const void* table,
                    size_t table_size) {
  uint8_t output[kFrame];
  int offset = 0;
  for (auto _ : state) {
    // Wraps from the last frame to the first: 7840 + 160 = 8000 gives 0. The offset therefore
    // never exceeds 7840 and a full frame always fits. The first pass uses offset 160.
    offset = (offset + kFrame) % kSamples;
    evict(input.data() + offset, kFrame * sizeof(int16_t));
    // A size of 0 marks a form without a table, whose data pointer is null.
    if (table_size != 0) evict(table, table_size);
    const auto start = std::chrono::steady_clock::now();
    g711::apply<Kernel>(input.data() + offset, kFrame, output);
    benchmark::DoNotOptimize(output);
    benchmark::ClobberMemory();
    const auto end = std::chrono::steady_clock::now();
    // With UseManualTime the library takes this value as the duration of the pass and ignores its
    // own timer.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}

// Takes the same parameters as run_cold_frame, unused, so that it fits ColdRun and can stand as a
// row of the same table. Its result is the clock overhead contained in the other cold figures.
void run_cold_nothing(benchmark::State& state, const std::vector<int16_t>&, const void*, size_t) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

using EncodeRun = void (*)(benchmark::State&, const std::vector<int16_t>&);
using DecodeRun = void (*)(benchmark::State&, const std::vector<uint8_t>&);

struct EncodeForm {
  const char* name;
  EncodeRun alaw;
  EncodeRun ulaw;
};
struct DecodeForm {
  const char* name;
  DecodeRun alaw;
  DecodeRun ulaw;
};

// Fixes the sample types for one direction, leaving the kernel as the only choice, so
// instantiations for different kernels all convert to one function pointer type and can share a
// table.
template <auto Kernel>
constexpr EncodeRun encode_run = run_form<Kernel, int16_t, uint8_t>;
template <auto Kernel>
constexpr DecodeRun decode_run = run_form<Kernel, uint8_t, int16_t>;

const EncodeForm kEncodeForms[] = {
    {"direct", encode_run<g711::alaw_encode_direct>, encode_run<g711::ulaw_encode_direct>},
    {"bitscan", encode_run<g711::alaw_encode_bitscan>, encode_run<g711::ulaw_encode_bitscan>},
    {"segment_table", encode_run<g711::alaw_encode_segment_table>,
     encode_run<g711::ulaw_encode_segment_table>},
    {"full_table", encode_run<g711::alaw_encode_full_table>, encode_run<g711::ulaw_encode_full_table>},
    {"top_bits_table", encode_run<g711::alaw_encode_top_bits_table>,
     encode_run<g711::ulaw_encode_top_bits_table>},
};
using ColdRun = void (*)(benchmark::State&, const std::vector<int16_t>&, const void*, size_t);
struct Table {  // the table a form reads, evicted before each frame
  const void* data;
  size_t size;
};
// Takes the array by reference so that sizeof gives its full size; passed as a pointer it would
// give the size of a pointer. Only the address is kept, so the argument must outlive the Table.
template <typename T>
constexpr Table table_of(const T& t) {
  return {&t, sizeof t};
}
struct ColdForm {
  const char* name;
  ColdRun alaw;
  ColdRun ulaw;
  Table alaw_table;
  Table ulaw_table;
};
// The tables named here have to match what each kernel reads, since nothing checks it: a wrong
// entry would leave the real table warm and make the form look cheaper. The segment form uses one
// table for both laws, while the full and top-bits forms have one per law.
const ColdForm kColdEncodeForms[] = {
    {"none", run_cold_nothing, run_cold_nothing, {}, {}},
    {"direct", run_cold_frame<g711::alaw_encode_direct>, run_cold_frame<g711::ulaw_encode_direct>, {}, {}},
    {"bitscan", run_cold_frame<g711::alaw_encode_bitscan>, run_cold_frame<g711::ulaw_encode_bitscan>, {}, {}},
    {"segment_table", run_cold_frame<g711::alaw_encode_segment_table>,
     run_cold_frame<g711::ulaw_encode_segment_table>, table_of(g711::kSegmentByHighBits),
     table_of(g711::kSegmentByHighBits)},
    {"full_table", run_cold_frame<g711::alaw_encode_full_table>, run_cold_frame<g711::ulaw_encode_full_table>,
     table_of(g711::FullEncodeTable<0>::kTable), table_of(g711::FullEncodeTable<1>::kTable)},
    {"top_bits_table", run_cold_frame<g711::alaw_encode_top_bits_table>,
     run_cold_frame<g711::ulaw_encode_top_bits_table>, table_of(g711::TopBitsEncodeTable<0>::kTable),
     table_of(g711::TopBitsEncodeTable<1>::kTable)},
};
const DecodeForm kDecodeForms[] = {
    {"direct", decode_run<g711::alaw_decode_direct>, decode_run<g711::ulaw_decode_direct>},
    {"table", decode_run<g711::alaw_decode_table>, decode_run<g711::ulaw_decode_table>},
};

// The initialiser runs before main and registers 54 benchmarks: for each of the two inputs 10
// forms, 2 exports and 12 cold runs, then 6 for decoding. It stands below the form tables because
// it reads them.
const bool kRegistered = [] {
  // Static, because the registered lambdas run long after this function has returned and still
  // refer to these vectors.
  static const auto tone_samples = tone();
  static const auto noise_samples = noise();
  static const auto codes = any_codes();
  struct Input {
    const char* name;
    const std::vector<int16_t>* samples;
  };
  const Input inputs[] = {{"tone", &tone_samples}, {"noise", &noise_samples}};
  for (const auto& in : inputs) {
    for (const auto& form : kEncodeForms) {
      for (int law : {G711_LAW_ALAW, G711_LAW_ULAW}) {
        const std::string name =
            std::string("Encode/") + (law == G711_LAW_ALAW ? "alaw/" : "ulaw/") + in.name + "/" + form.name;
        const EncodeRun run = law == G711_LAW_ALAW ? form.alaw : form.ulaw;
        // The function pointer and the sample pointer are captured by value: form and in are loop
        // variables, and inputs itself is gone by the time the benchmark runs.
        benchmark::RegisterBenchmark(name.c_str(),
                                     [run, samples = in.samples](benchmark::State& s) { run(s, *samples); });
      }
    }
    for (int law : {G711_LAW_ALAW, G711_LAW_ULAW}) {
      const std::string name =
          std::string("Encode/") + (law == G711_LAW_ALAW ? "alaw/" : "ulaw/") + in.name + "/Encode_G711";
      benchmark::RegisterBenchmark(name.c_str(), [law, samples = in.samples](benchmark::State& s) {
        run_export_encode(s, law, *samples);
      });
    }
    // The iteration count is fixed at 2000, or 40 rounds of the 50 frames. Left to itself the
    // library would repeat until the manual times added up to its minimum, and the evictions,
    // which those times leave out, would make that very long.
    for (const auto& form : kColdEncodeForms) {
      for (int law : {G711_LAW_ALAW, G711_LAW_ULAW}) {
        const std::string name = std::string("EncodeColdFrame/") +
                                 (law == G711_LAW_ALAW ? "alaw/" : "ulaw/") + in.name + "/" + form.name;
        const ColdRun run = law == G711_LAW_ALAW ? form.alaw : form.ulaw;
        const Table table = law == G711_LAW_ALAW ? form.alaw_table : form.ulaw_table;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [run, samples = in.samples, table](benchmark::State& s) {
                                       run(s, *samples, table.data, table.size);
                                     })
            ->UseManualTime()
            ->Iterations(2000);
      }
    }
  }
  for (int law : {G711_LAW_ALAW, G711_LAW_ULAW}) {
    const char* law_name = law == G711_LAW_ALAW ? "alaw/" : "ulaw/";
    for (const auto& form : kDecodeForms) {
      const DecodeRun run = law == G711_LAW_ALAW ? form.alaw : form.ulaw;
      benchmark::RegisterBenchmark((std::string("Decode/") + law_name + form.name).c_str(),
                                   [run](benchmark::State& s) { run(s, codes); });
    }
    benchmark::RegisterBenchmark((std::string("Decode/") + law_name + "Decode_G711").c_str(),
                                 [law](benchmark::State& s) { run_export_decode(s, law, codes); });
  }
  return true;
}();

}  // namespace
