// Two decoders on two threads playing the same song through one bank cache: each instrument,
// percussion patch and sample is loaded once, the bank objects take the memory of one copy, and
// the output is that of two decoders that share nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <thread>

#include "mediahost/decoder.h"
#include "test_songs.h"

namespace {

using host_test::Bytes;
using mediahost::BankCache;
using mediahost::Decoder;
using mediahost::DecoderOptions;
using mediahost::Source;
using mediahost::StreamKind;

constexpr const char* kRealSong = "/usr/share/planetblupi/music/music003.mid";
// Its first eight seconds (22050 Hz, 16-bit stereo) are plenty of instruments to share, and keep
// the test quick under emulation.
constexpr size_t kRealSongBytes = 8 * 22050 * 4;

enum class Song { Built, RealFile };

struct Case {
  StreamKind bank_stream;
  Song song;
};

// The song's PCM, from its start up to at least `limit` bytes (whole decode calls) or its end.
// `after_first_call` runs once, when the first call has returned.
Bytes play(Decoder& decoder, const Source& song, size_t limit,
           const std::function<void()>& after_first_call = {}) {
  Bytes pcm;
  decoder.open_song(song);
  bool first = true;
  while (!decoder.finished() && pcm.size() < limit) {
    const std::span<const uint8_t> chunk = decoder.decode();
    pcm.insert(pcm.end(), chunk.begin(), chunk.end());
    if (first && after_first_call) after_first_call();
    first = false;
  }
  decoder.close_song();
  return pcm;
}

class SharedCache : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().song == Song::RealFile) {
      if (!std::filesystem::exists(kRealSong)) GTEST_SKIP() << kRealSong << " is not installed";
      song_ = Source::bytes(mediahost::read_file(kRealSong));
      limit_ = kRealSongBytes;
    }
    options_.sample_rate = 22050;
    options_.batches_per_call = 4;  // short calls, so that the two threads interleave often
    options_.reverb = true;
    options_.chorus = true;
    options_.bank_stream = GetParam().bank_stream;
  }

  // Two decoders, each on its own thread, started together; their output.
  std::pair<Bytes, Bytes> play_on_two_threads(std::shared_ptr<BankCache> cache_a,
                                              std::shared_ptr<BankCache> cache_b) {
    auto a = std::make_unique<Decoder>(bank_, options_, std::move(cache_a));
    auto b = std::make_unique<Decoder>(bank_, options_, std::move(cache_b));
    std::pair<Bytes, Bytes> out;
    std::latch start(2);
    std::thread ta([&] {
      start.arrive_and_wait();
      out.first = play(*a, song_, limit_);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      out.second = play(*b, song_, limit_);
    });
    ta.join();
    tb.join();
    return out;
  }

  Source bank_ = Source::bytes(host_test::full_bank());
  Source song_ = Source::bytes(host_test::demo_song());
  size_t limit_ = SIZE_MAX;
  DecoderOptions options_;
};

TEST_P(SharedCache, LoadsEachObjectOnceInOneCopysMemoryAndPlaysAsUnsharedDecodersDo) {
  // Reference: two decoders that share nothing.
  const auto [unshared_a, unshared_b] = play_on_two_threads(nullptr, nullptr);
  ASSERT_FALSE(unshared_a.empty());
  ASSERT_EQ(unshared_a, unshared_b);

  // One decoder alone: what it loads and the memory that takes.
  auto alone = std::make_shared<BankCache>();
  {
    Decoder decoder(bank_, options_, alone);
    EXPECT_EQ(play(decoder, song_, limit_), unshared_a);
  }
  const std::map<uint32_t, uint32_t> loaded_alone = alone->new_blocks_by_id();
  const uint64_t one_copy = alone->stats().peak_bytes;
  ASSERT_FALSE(loaded_alone.empty());

  // Two decoders on two threads through one cache.
  auto cache = std::make_shared<BankCache>();
  const auto [shared_a, shared_b] = play_on_two_threads(cache, cache);
  EXPECT_EQ(shared_a, unshared_a);
  EXPECT_EQ(shared_b, unshared_a);

  const std::map<uint32_t, uint32_t> loaded = cache->new_blocks_by_id();
  EXPECT_EQ(loaded, loaded_alone) << "every object loaded once, and the same objects";
  const BankCache::Stats s = cache->stats();
  EXPECT_EQ(s.private_copies, 0u);
  EXPECT_GT(s.shared, 0u);
  EXPECT_EQ(s.peak_bytes, one_copy) << "the bank objects of both decoders take one copy's memory";
  EXPECT_EQ(s.live_blocks, 0u) << "everything went back when the decoders went";
  EXPECT_EQ(s.stray_frees, 0u);
}

TEST_P(SharedCache, DecoderKeepsPlayingAfterTheOneThatLoadedItsInstrumentsIsGone) {
  auto cache = std::make_shared<BankCache>();
  auto first = std::make_unique<Decoder>(bank_, options_, cache);
  const Bytes expected = play(*first, song_, limit_);
  Decoder second(bank_, options_, cache);
  // The first call takes the first decoder's instruments and patches (not their samples, which
  // the first decoder frees when it goes).
  const Bytes played = play(second, song_, limit_, [&] {
    ASSERT_GT(cache->stats().shared, 0u);
    first.reset();
  });
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(played, expected);
}

INSTANTIATE_TEST_SUITE_P(
    BankStreams, SharedCache,
    testing::Values(Case{StreamKind::Memory, Song::Built}, Case{StreamKind::Callbacks, Song::Built},
                    Case{StreamKind::Memory, Song::RealFile}, Case{StreamKind::Callbacks, Song::RealFile}),
    [](const testing::TestParamInfo<Case>& info) {
      return std::string(info.param.bank_stream == StreamKind::Memory ? "MemoryBank" : "CallbackBank") +
             (info.param.song == Song::Built ? "BuiltSong" : "RealSong");
    });

}  // namespace
