// Stress: thousands of short-lived instances with a failure injected at a callback chosen at random,
// instances on several threads sharing one bank through the bank cache, and an hour of music in
// constant memory (a two-minute excerpt of a real song, looped). Every case plays the real songs
// of Debian's planetblupi-music-midi with the built-in default bank.
//
// The amount of work depends on the build, so that the whole file stays within about a minute:
//   native:           3000 instances, 6 threads x 2 songs x 8 s, 60 minutes of music
//   ASan + UBSan:      600 instances, 4 threads x 2 songs x 3 s,  4 minutes
//   32-bit ARM (qemu): 300 instances, 4 threads x 2 songs x 2 s,  4 minutes
// Under ASan the tests also ask LeakSanitizer for a leak check when they end (it checks again at
// exit), on top of the block and handle accounting every case does itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mediahost/bank_cache.h"
#include "mediahost/bank_synth.h"
#include "mediahost/bank_writer.h"
#include "mediahost/decoder.h"
#include "smf_builder.h"
#include "test_host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using midi_test::Call;
using midi_test::TestHost;
using Bytes = std::vector<uint8_t>;
namespace smf = midi_test::smf;

struct Workload {
  uint32_t instances;       // churn: instances created, played and freed
  uint32_t threads;         // sharing: threads, each playing two songs one after the other
  uint32_t thread_seconds;  // sharing: seconds of each song
  uint32_t long_minutes;    // the long song
};
#if defined(__SANITIZE_ADDRESS__)
constexpr Workload kWork{600, 4, 3, 4};
#elif defined(__arm__)
constexpr Workload kWork{300, 4, 2, 4};
#else
constexpr Workload kWork{3000, 6, 8, 60};
#endif

const std::filesystem::path kSongDir = "/usr/share/planetblupi/music";
constexpr uint32_t kSongCount = 10;

#define REQUIRE_SONGS()                                                                          \
  if (!std::filesystem::exists(kSongDir / "music000.mid"))                                       \
  GTEST_SKIP() << "needs the Debian package planetblupi-music-midi (CI installs it)"

std::filesystem::path song_path(uint32_t n) { return kSongDir / ("music00" + std::to_string(n) + ".mid"); }

const Bytes& song_bytes(uint32_t n) {
  static const std::vector<Bytes> songs = [] {
    std::vector<Bytes> all;
    for (uint32_t i = 0; i < kSongCount; ++i) all.push_back(mediahost::read_file(song_path(i)));
    return all;
  }();
  return songs.at(n);
}

const std::shared_ptr<const Bytes>& default_bank() {
  static const auto bank = std::make_shared<const Bytes>(
      mediahost::BankWriter(mediahost::default_bank_description()).build().bytes);
  return bank;
}

uint64_t fnv1a(uint64_t hash, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}
constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;

void expect_no_leaks() {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks";
#endif
}

// ---- Churn with injected failures --------------------------------------------------------------

// What one instance does: its settings, the song played, and the failure armed.
struct Plan {
  uint32_t song = 0;
  bool bank_file = false;  // the bank through stream callbacks (else a memory image)
  bool song_file = false;
  uint32_t rate_code = MIDI_RATE_22050;
  uint32_t channels = 2, bits = 16;
  bool reverb = false, chorus = false;
  int32_t polyphony = 32;
  uint32_t batches_per_call = 10;
  uint32_t millis = 200;  // how much of the song is played
  std::optional<Call> fault{};
  uint32_t nth = 0;  // the call of that kind that fails, counted from 1

  MidiDecoderParams params(const TestHost& host) const {
    MidiDecoderParams p = host.params();
    p.rateCode = rate_code;
    p.channels = channels;
    p.bitsPerSample = bits;
    p.reverbOn = reverb;
    p.chorusOn = chorus;
    p.polyphony = polyphony;
    p.batchesPerCall = batches_per_call;
    return p;
  }

  std::string describe() const {
    std::ostringstream out;
    out << "music00" << song << (bank_file ? " file bank" : " memory bank") << (song_file ? " file song" : " memory song")
        << " rate code " << rate_code << ' ' << channels << 'x' << bits << (reverb ? " reverb" : "")
        << (chorus ? " chorus" : "") << " polyphony " << polyphony << " batches " << batches_per_call << ' ' << millis
        << " ms";
    if (fault) out << ", failing " << midi_test::call_name(*fault) << " #" << nth;
    return out.str();
  }
};

using CallCounts = std::array<uint32_t, midi_test::kCallKinds>;

// The failed callback, once it has fired: its kind and the stream it served.
struct Failure {
  Call call;
  midi_test::Ops ops;
};

// Watches for the armed failure, right after each entry-point call.
class FaultWatch {
 public:
  FaultWatch(const TestHost& host, const Plan& plan) : host_(host), plan_(plan) {}
  // The failure, when it fired during the call that just returned. A failed seek by 0 bytes goes
  // unnoticed (the stream layer answers a failed callback seek with 0 moved, all that was asked
  // for), so the call counts as one without failure.
  std::optional<Failure> fired_now() {
    if (!plan_.fault || fired_ || host_.count(*plan_.fault) < plan_.nth) return std::nullopt;
    fired_ = true;
    uint32_t seen = 0;
    for (const midi_test::CallRecord& r : host_.log()) {
      if (r.call != *plan_.fault || ++seen != plan_.nth) continue;
      if (r.call == Call::Seek && r.offset == 0) return std::nullopt;
      return Failure{r.call, r.ops};
    }
    return std::nullopt;
  }
  bool fired() const { return fired_; }

 private:
  const TestHost& host_;
  const Plan& plan_;
  bool fired_ = false;
};

enum class Step { Create, OpenSong, Decode, CloseSong, Free };

// The codes a step may answer, without a failure or with one during that step. The bank reader
// skips chunks with seeks whose result it does not examine (a skip that did not happen shows up
// later, as a header that is not the one sought, or not at all), so a failed bank seek may end in
// success or in a failure; every other failure has exactly one answer.
std::vector<int32_t> allowed_codes(Step step, const std::optional<Failure>& failure) {
  const bool decode = step == Step::Decode;
  if (!failure) return decode ? std::vector<int32_t>{MIDI_DECODE_MORE, MIDI_DECODE_END} : std::vector<int32_t>{MIDI_OK};
  switch (failure->call) {
    case Call::Alloc:
      return {decode ? MIDI_ERR_FAILED : MIDI_ERR_NOMEM};
    case Call::Open:
      return {MIDI_ERR_INVALID};
    case Call::Read:
      return {MIDI_ERR_FAILED};
    case Call::Seek:
      if (failure->ops == midi_test::Ops::Bank) {
        return decode ? std::vector<int32_t>{MIDI_DECODE_MORE, MIDI_DECODE_END, MIDI_ERR_FAILED}
                      : std::vector<int32_t>{MIDI_OK, MIDI_ERR_FAILED};
      }
      return {MIDI_ERR_FAILED};
    case Call::Close:
      return {step == Step::CloseSong ? MIDI_OK : MIDI_ERR_FAILED};
    default:
      return {};
  }
}

// Checks the code of a step; true when it says the step worked.
bool check_code(int32_t rc, Step step, FaultWatch& watch, const std::string& what) {
  const std::vector<int32_t> allowed = allowed_codes(step, watch.fired_now());
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), rc), allowed.end())
      << what << ": step " << static_cast<int>(step) << " answered " << rc;
  return step == Step::Decode ? rc == MIDI_DECODE_MORE || rc == MIDI_DECODE_END : rc == MIDI_OK;
}

struct InstanceResult {
  CallCounts counts{};
  bool fired = false;
};

// Creates, plays and frees one instance as planned, checking every result code against the
// failure (if any) that fired in that call, and afterwards that every block went back with its
// bytes and every stream was closed.
InstanceResult run_instance(const Plan& plan, const Bytes& bank_image) {
  TestHost host;
  if (plan.fault) host.fail_at(*plan.fault, plan.nth);
  FaultWatch watch(host, plan);
  const std::string what = plan.describe();

  MidiDecoderParams params = plan.params(host);
  MidiStream bank = plan.bank_file ? host.file_stream(bank_image) : host.memory_stream(bank_image);
  MidiOutputInfo out{};
  MidiDecoder* decoder = nullptr;

  if (!check_code(DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder), Step::Create, watch, what)) {
    EXPECT_EQ(decoder, nullptr) << what;
  } else {
    const uint32_t capacity = out.bytes;
    const Bytes& song_image = song_bytes(plan.song);
    MidiStream song = plan.song_file ? host.file_stream(song_image) : host.memory_stream(song_image);
    if (check_code(DecoderOpenStream_MIDI(&song, &params, decoder), Step::OpenSong, watch, what)) {
      const uint32_t rate = plan.rate_code == MIDI_RATE_22050 ? 22050 : 44100;
      const uint64_t wanted = uint64_t{rate} * plan.millis / 1000 * plan.channels * plan.bits / 8;
      uint64_t played = 0;
      while (played < wanted) {
        const int32_t rc = DecodeStream_MIDI(&song, &out, &bank, &params, decoder);
        if (!check_code(rc, Step::Decode, watch, what)) break;
        EXPECT_LE(out.bytes, capacity) << what;
        played += out.bytes;
        if (rc == MIDI_DECODE_END) break;
      }
      check_code(DecoderCloseStream_MIDI(&song, &params, decoder), Step::CloseSong, watch, what);
    }
    if (!check_code(DecoderFree_MIDI(&bank, &params, &decoder), Step::Free, watch, what)) {
      // The instance stays when the bank does not close; the handle is gone all the same.
      EXPECT_NE(decoder, nullptr) << what;
      EXPECT_EQ(DecoderFree_MIDI(&bank, &params, &decoder), MIDI_OK) << what;
    }
    EXPECT_EQ(decoder, nullptr) << what;
  }

  // Every block obtained went back, bytes for bytes; no stream is left open.
  std::map<const void*, uint32_t> sizes;
  uint64_t obtained = 0, returned = 0, allocs = 0, frees = 0;
  for (const midi_test::CallRecord& r : host.log()) {
    if (r.call == Call::Alloc && r.block != nullptr) {
      ++allocs;
      obtained += r.size;
      sizes[r.block] = r.size;
    } else if (r.call == Call::Free) {
      ++frees;
      returned += sizes[r.block];
    }
  }
  EXPECT_EQ(frees, allocs) << what;
  EXPECT_EQ(returned, obtained) << what;
  EXPECT_EQ(host.live_blocks(), 0u) << what;
  EXPECT_EQ(host.open_handles(), 0u) << what;
  EXPECT_TRUE(host.violations().empty()) << what << ": " << host.violations().front();

  InstanceResult result;
  for (size_t k = 0; k < midi_test::kCallKinds; ++k) result.counts[k] = host.count(static_cast<Call>(k));
  result.fired = watch.fired();
  return result;
}

TEST(Stress, ThousandsOfInstancesFailingAtRandomCallbacksEndCleanly) {
  REQUIRE_SONGS();
  const Bytes& bank = *default_bank();
  std::mt19937 random(20261216);  // the engine's sequence is the same everywhere
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  constexpr std::array<Call, 5> kFailing = {Call::Alloc, Call::Open, Call::Read, Call::Seek, Call::Close};
  // The calls a fault-free run of the same song and streams makes, by kind: the
  // failing call is drawn from them (a tenth more, so that some armed failures never fire).
  std::map<std::tuple<uint32_t, bool, bool>, CallCounts> clean;
  std::map<std::string, uint32_t> fired_by_kind;
  uint32_t fired = 0;

  for (uint32_t i = 0; i < kWork.instances && !HasFailure(); ++i) {
    Plan plan;
    plan.song = below(kSongCount);
    plan.bank_file = below(2) == 1;
    plan.song_file = below(2) == 1;
    plan.rate_code = below(2) == 0 ? MIDI_RATE_22050 : MIDI_RATE_44100;
    plan.channels = 1 + below(2);
    plan.bits = below(2) == 0 ? 8 : 16;
    plan.reverb = below(2) == 1;
    plan.chorus = below(2) == 1;
    plan.polyphony = 24 + static_cast<int32_t>(below(41));
    plan.batches_per_call = 1 + below(60);
    plan.millis = std::array<uint32_t, 3>{100, 400, 1000}[plan.song % 3];
    // The callbacks depend on the music played, not on the rate or format it is rendered in.
    const auto key = std::make_tuple(plan.song, plan.bank_file, plan.song_file);
    const auto known = clean.find(key);
    if (known == clean.end()) {
      clean[key] = run_instance(plan, bank).counts;
      continue;
    }
    if (below(10) != 0) {
      std::vector<Call> possible;
      for (Call c : kFailing)
        if (known->second[static_cast<size_t>(c)] != 0) possible.push_back(c);
      plan.fault = possible[below(static_cast<uint32_t>(possible.size()))];
      const uint32_t calls = known->second[static_cast<size_t>(*plan.fault)];
      plan.nth = 1 + below(calls + calls / 10 + 1);
    }
    if (run_instance(plan, bank).fired) {
      ++fired;
      ++fired_by_kind[midi_test::call_name(*plan.fault)];
    }
  }
  // Every kind of failure fired, and most instances had one.
  for (Call c : kFailing) EXPECT_GT(fired_by_kind[midi_test::call_name(c)], 0u) << midi_test::call_name(c);
  EXPECT_GT(fired, kWork.instances / 2);
  expect_no_leaks();
}

// ---- Threads sharing one bank ------------------------------------------------------------------

// The digest of the first `seconds` of a song (or all of it, if shorter) and the bytes digested.
std::pair<uint64_t, uint64_t> render_digest(mediahost::Decoder& decoder, const mediahost::Source& song,
                                            uint32_t seconds) {
  const uint64_t wanted = uint64_t{seconds} * decoder.options().sample_rate * decoder.frame_bytes();
  uint64_t digest = kFnvStart, bytes = 0;
  decoder.open_song(song);
  while (bytes < wanted && !decoder.finished()) {
    std::span<const uint8_t> pcm = decoder.decode();
    pcm = pcm.first(std::min<uint64_t>(pcm.size(), wanted - bytes));
    digest = fnv1a(digest, pcm);
    bytes += pcm.size();
  }
  decoder.close_song();
  return {digest, bytes};
}

// The settings of thread t: rates, formats, effects, polyphony and both bank stream kinds rotate.
mediahost::DecoderOptions thread_options(uint32_t t) {
  mediahost::DecoderOptions o;
  o.sample_rate = t % 2 == 0 ? 22050 : 44100;
  o.channels = 1 + (t / 2) % 2;
  o.bits = t % 3 == 0 ? 8 : 16;
  o.reverb = t % 4 < 2;
  o.chorus = t % 3 != 1;
  o.polyphony = 24 + static_cast<int32_t>(t * 8 % 41);
  o.batches_per_call = 3 + t * 5;  // short calls: the threads interleave often
  o.bank_stream = t % 2 == 0 ? mediahost::StreamKind::Memory : mediahost::StreamKind::Callbacks;
  o.song_stream = t % 3 == 0 ? mediahost::StreamKind::Callbacks : mediahost::StreamKind::Memory;
  return o;
}

TEST(Stress, ThreadsSharingOneBankCachePlayAsUnsharedDecodersDoAndLeaveItEmpty) {
  REQUIRE_SONGS();
  const mediahost::Source bank = mediahost::Source::bytes(default_bank());
  constexpr uint32_t kRounds = 2;  // each thread plays two songs, a new decoder for each
  auto song_of = [](uint32_t t, uint32_t round) { return (t * kRounds + round) % kSongCount; };

  // Reference: each song with its thread's settings, alone on this thread and sharing nothing.
  std::vector<std::array<std::pair<uint64_t, uint64_t>, kRounds>> expected(kWork.threads);
  for (uint32_t t = 0; t < kWork.threads; ++t) {
    for (uint32_t r = 0; r < kRounds; ++r) {
      mediahost::Decoder decoder(bank, thread_options(t));
      expected[t][r] = render_digest(decoder, mediahost::Source::file(song_path(song_of(t, r))), kWork.thread_seconds);
      ASSERT_GT(expected[t][r].second, 0u);
    }
  }

  auto cache = std::make_shared<mediahost::BankCache>();
  std::vector<std::array<std::pair<uint64_t, uint64_t>, kRounds>> shared(kWork.threads);
  std::vector<std::string> errors(kWork.threads);
  {
    std::latch start(kWork.threads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kWork.threads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        try {
          for (uint32_t r = 0; r < kRounds; ++r) {
            mediahost::Decoder decoder(bank, thread_options(t), cache);
            shared[t][r] = render_digest(decoder, mediahost::Source::file(song_path(song_of(t, r))),
                                         kWork.thread_seconds);
          }
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (uint32_t t = 0; t < kWork.threads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    for (uint32_t r = 0; r < kRounds; ++r) {
      EXPECT_EQ(shared[t][r], expected[t][r]) << "thread " << t << ", music00" << song_of(t, r);
    }
  }
  const mediahost::BankCache::Stats s = cache->stats();
  EXPECT_GT(s.shared, 0u) << "the threads shared loaded objects";
  EXPECT_EQ(s.live_blocks, 0u) << "the cache is empty once every decoder is gone";
  EXPECT_EQ(s.live_bytes, 0u);
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.stray_frees, 0u);
  expect_no_leaks();
}

// ---- An hour of music --------------------------------------------------------------------------

uint32_t read_varlen(const Bytes& b, size_t& at) {
  uint32_t value = 0;
  for (int i = 0; i < 4 && at < b.size(); ++i) {
    const uint8_t byte = b[at++];
    value = value << 7 | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

uint32_t read_be(const Bytes& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b.at(at + i);
  return v;
}

// One track of a MIDI file: its events up to (not including) the end-of-track event or the first
// event after `limit` ticks, the delta time before the track's end, and the tick at which it ends.
struct TrackBody {
  Bytes events;
  uint32_t end_delta = 0;
  uint64_t end_tick = 0;
};

TrackBody track_body(const Bytes& file, size_t data, size_t size, uint64_t limit) {
  TrackBody body;
  size_t at = data;
  uint8_t status = 0;
  while (at < data + size) {
    const size_t start = at;
    const uint32_t delta = read_varlen(file, at);
    if (body.end_tick + delta > limit) {  // cut here: the track ends at the limit
      body.end_delta = static_cast<uint32_t>(limit - body.end_tick);
      body.end_tick = limit;
      return body;
    }
    if (file.at(at) >= 0x80) status = file[at++];
    if (status == 0xFF) {
      const uint8_t type = file.at(at++);
      const uint32_t length = read_varlen(file, at);
      if (type == 0x2F) {
        body.end_delta = delta;
        body.end_tick += delta;
        return body;
      }
      at += length;
    } else if (status == 0xF0 || status == 0xF7) {
      at += read_varlen(file, at);
    } else {
      at += (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    }
    body.end_tick += delta;
    body.events.insert(body.events.end(), file.begin() + static_cast<ptrdiff_t>(start),
                       file.begin() + static_cast<ptrdiff_t>(at));
  }
  body.end_delta = 0;
  return body;
}

// The song's first `quarters` quarter notes played `copies` times in a row as one file: every
// track repeats its events, each copy padded to the longest track with empty text events, so the
// tracks stay in step.
Bytes looped(const Bytes& file, uint32_t quarters, uint32_t copies) {
  const uint64_t limit = uint64_t{quarters} * read_be(file, 12, 2);
  const uint32_t tracks = read_be(file, 10, 2);
  std::vector<TrackBody> bodies;
  size_t at = 8 + read_be(file, 4, 4);
  for (uint32_t t = 0; t < tracks; ++t) {
    const uint32_t size = read_be(file, at + 4, 4);
    bodies.push_back(track_body(file, at + 8, size, limit));
    at += 8 + size;
  }
  uint64_t length = 0;
  for (const TrackBody& b : bodies) length = std::max(length, b.end_tick);
  Bytes out(file.begin(), file.begin() + 8 + static_cast<ptrdiff_t>(read_be(file, 4, 4)));
  for (const TrackBody& b : bodies) {
    Bytes data;
    for (uint32_t c = 0; c < copies; ++c) {
      const bool last = c + 1 == copies;
      const Bytes tail = last ? smf::end_of_track(b.end_delta)
                              : smf::join({smf::meta(b.end_delta, 0x01, {}),
                                           smf::meta(static_cast<uint32_t>(length - b.end_tick), 0x01, {})});
      data.insert(data.end(), b.events.begin(), b.events.end());
      data.insert(data.end(), tail.begin(), tail.end());
    }
    const Bytes chunk = smf::track_chunk(data);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

TEST(Stress, LongSongPlaysInBoundedCallsAndConstantMemory) {
  REQUIRE_SONGS();
  // About two minutes of music005 (at its tempo of 129 quarters a minute), looped for the
  // workload's minutes.
  constexpr uint32_t kSong = 5;
  constexpr uint32_t kQuarters = 256;
  const Bytes& bank = *default_bank();
  TestHost host;
  MidiDecoderParams params =
      Plan{.rate_code = MIDI_RATE_22050, .reverb = true, .chorus = true, .polyphony = 64, .batches_per_call = 500}
          .params(host);
  MidiStream bank_stream = host.file_stream(bank);
  MidiOutputInfo out{};
  MidiDecoder* decoder = nullptr;
  ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_stream, &out, &params, &decoder), MIDI_OK);
  const uint32_t capacity = out.bytes;
  constexpr uint32_t kFrameBytes = 4;

  // Decodes the open song to its end: the bytes, and the loudest 16-bit sample from `tail` bytes
  // on. When `mark` bytes have been played, `at_mark` runs once.
  auto play = [&](MidiStream& song, uint64_t tail, uint64_t mark, const std::function<void()>& at_mark) {
    uint64_t bytes = 0;
    int32_t peak = 0;
    for (;;) {
      const int32_t rc = DecodeStream_MIDI(&song, &out, &bank_stream, &params, decoder);
      if (rc != MIDI_DECODE_MORE && rc != MIDI_DECODE_END) {
        ADD_FAILURE() << "decode answered " << rc;
        break;
      }
      EXPECT_LE(out.bytes, capacity);
      if (bytes < mark && bytes + out.bytes >= mark && at_mark) at_mark();
      const auto* pcm = static_cast<const uint8_t*>(out.buffer);
      for (uint64_t i = tail > bytes ? (tail - bytes) & ~uint64_t{1} : 0; i + 1 < out.bytes; i += 2) {
        peak = std::max(peak, std::abs(int32_t{static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8)}));
      }
      bytes += out.bytes;
      if (rc == MIDI_DECODE_END) break;
    }
    return std::make_pair(bytes, peak);
  };

  // The excerpt once, for its length.
  MidiStream once = host.memory_stream(looped(song_bytes(kSong), kQuarters, 1));
  ASSERT_EQ(DecoderOpenStream_MIDI(&once, &params, decoder), MIDI_OK);
  const uint64_t song_bytes_once = play(once, UINT64_MAX, UINT64_MAX, {}).first;
  DecoderCloseStream_MIDI(&once, &params, decoder);
  ASSERT_GT(song_bytes_once, 100u * 22050 * kFrameBytes) << "the excerpt lasts about two minutes";

  const uint64_t wanted = uint64_t{kWork.long_minutes} * 60 * 22050 * kFrameBytes;
  const auto copies = static_cast<uint32_t>((wanted + song_bytes_once - 1) / song_bytes_once);
  ASSERT_GE(copies, 2u);
  MidiStream song = host.file_stream(looped(song_bytes(kSong), kQuarters, copies));
  ASSERT_EQ(DecoderOpenStream_MIDI(&song, &params, decoder), MIDI_OK);
  // After the first copy every instrument is loaded: nothing is allocated or freed any more.
  size_t blocks = 0;
  uint32_t allocs = 0, frees = 0;
  const auto [total, peak] = play(song, (copies - 1) * song_bytes_once, song_bytes_once + capacity, [&] {
    blocks = host.live_blocks();
    allocs = host.count(Call::Alloc);
    frees = host.count(Call::Free);
  });
  EXPECT_EQ(host.live_blocks(), blocks);
  EXPECT_EQ(host.count(Call::Alloc), allocs);
  EXPECT_EQ(host.count(Call::Free), frees);
  EXPECT_GE(total, wanted) << copies << " copies of " << song_bytes_once << " bytes";
  EXPECT_LE(total, uint64_t{copies} * (song_bytes_once + 2 * 44 * kFrameBytes));
  EXPECT_GT(peak, 1000) << "the last copy is heard";

  DecoderCloseStream_MIDI(&song, &params, decoder);
  EXPECT_EQ(DecoderFree_MIDI(&bank_stream, &params, &decoder), MIDI_OK);
  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_EQ(host.open_handles(), 0u);
  EXPECT_TRUE(host.violations().empty());
  expect_no_leaks();
}

}  // namespace
