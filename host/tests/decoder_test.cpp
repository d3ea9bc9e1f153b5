// The RAII decoder: options turned into the parameter block, errors that name the input and say
// what is wrong, file playback and event mode over memory and callback streams, and every block
// given back when it goes.
#include "mediahost/decoder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "temp_file.h"
#include "test_songs.h"

namespace {

using host_test::Bytes;
using host_test::TempFile;
using mediahost::BankCache;
using mediahost::Decoder;
using mediahost::DecoderError;
using mediahost::DecoderOptions;
using mediahost::DecoderStep;
using mediahost::Source;
using mediahost::StreamKind;

// Built on first use and shared by the tests, as building a full bank for each would be repeated
// work.
const Bytes& bank_bytes() {
  static const Bytes bytes = host_test::full_bank();
  return bytes;
}

// Small calls make songs run through many of them: eight batches of 22 frames are 176 frames, so
// three seconds at 22050 take about 376 calls.
DecoderOptions small_options() {
  DecoderOptions o;
  o.sample_rate = 22050;
  o.batches_per_call = 8;
  return o;
}

// play opens the song itself and runs it to the end, handing out the sound piece by piece; the
// pieces are joined here so whole outputs can be compared.
Bytes play_all(Decoder& decoder, const Source& song) {
  Bytes pcm;
  decoder.play(song,
               [&](std::span<const uint8_t> chunk) { pcm.insert(pcm.end(), chunk.begin(), chunk.end()); });
  return pcm;
}

// Runs `f` and returns the DecoderError it throws (failing the test when it throws none).
template <typename F>
DecoderError decoder_error(F f) {
  try {
    f();
  } catch (const DecoderError& e) {
    return e;
  }
  // The non-fatal form is needed because FAIL() returns without a value and this function has to
  // return an error object. Exceptions of other types are not caught and fail the test on their
  // own.
  ADD_FAILURE() << "no DecoderError";
  return DecoderError(0, DecoderStep::Create, "");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Except for chorus, which stays off as a contrast to reverb, the settings get distinct values so
// a mixed-up field shows. The rate becomes a code and is not passed on in hertz.
TEST(DecoderOptions, BecomeTheParameterBlock) {
  DecoderOptions o;
  o.sample_rate = 22050;
  o.channels = 1;
  o.bits = 8;
  o.polyphony = 40;
  o.left_level = 10;
  o.right_level = 20;
  o.reverb = true;
  o.batches_per_call = 3;
  const MidiDecoderParams p = mediahost::decoder_params(o);
  EXPECT_EQ(p.rateCode, uint32_t{MIDI_RATE_22050});
  EXPECT_EQ(p.channels, 1u);
  EXPECT_EQ(p.bitsPerSample, 8u);
  EXPECT_EQ(p.polyphony, 40);
  EXPECT_EQ(p.leftLevel, 10u);
  EXPECT_EQ(p.rightLevel, 20u);
  EXPECT_EQ(p.reverbOn, 1u);
  EXPECT_EQ(p.chorusOn, 0u);
  EXPECT_EQ(p.batchesPerCall, 3u);
  EXPECT_EQ(mediahost::decoder_params({}).rateCode, uint32_t{MIDI_RATE_44100});
}

TEST(DecoderOptions, OutOfRangeSettingsAreRefusedByName) {
  struct Case {
    DecoderOptions options;
    const char* words;
  };
  // Each case changes one setting of otherwise default options, so the refusal must come from that
  // setting and its message must name it.
  std::vector<Case> cases(6);
  cases[0].options.sample_rate = 48000, cases[0].words = "sample rate";
  cases[1].options.channels = 0, cases[1].words = "channel count";
  cases[2].options.bits = 12, cases[2].words = "sample width";
  cases[3].options.polyphony = 65, cases[3].words = "polyphony";
  cases[4].options.right_level = 128, cases[4].words = "levels";
  cases[5].options.batches_per_call = 0, cases[5].words = "batch";
  for (const Case& c : cases) {
    try {
      mediahost::decoder_params(c.options);
      ADD_FAILURE() << "accepted: " << c.words;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(contains(e.what(), c.words)) << e.what();
    }
  }
}

TEST(ResultText, EveryCodeHasWordsInEveryStep) {
  // The last number is no defined code; it must still get words of its own.
  const int32_t codes[] = {MIDI_OK,          MIDI_ERR_FAILED,      MIDI_ERR_NOMEM,
                           MIDI_ERR_INVALID, MIDI_ERR_UNSUPPORTED, MIDI_DECODE_NEED_EVENT,
                           MIDI_DECODE_END,  MIDI_DECODE_MORE,     12345};
  for (DecoderStep step : {DecoderStep::Create, DecoderStep::OpenSong, DecoderStep::Decode,
                           DecoderStep::StartEvents, DecoderStep::Event, DecoderStep::Release}) {
    // A new set for each step: texts must differ between codes within a step, but may repeat from
    // one step to another.
    std::set<std::string> seen;
    for (int32_t code : codes) {
      const std::string words = mediahost::result_text(code, step);
      EXPECT_FALSE(words.empty());
      EXPECT_TRUE(seen.insert(words).second) << "two codes read alike: " << words;
    }
  }
  // The same code means different things by step: a failed creation points to the bank, a failed
  // open to the MIDI file.
  EXPECT_STREQ(mediahost::result_text(MIDI_ERR_FAILED, DecoderStep::Create),
               "the sound bank is damaged or unreadable");
  EXPECT_STREQ(mediahost::result_text(MIDI_ERR_FAILED, DecoderStep::OpenSong),
               "the MIDI file is damaged or unreadable");
  EXPECT_STREQ(mediahost::result_text(MIDI_ERR_NOMEM, DecoderStep::Decode), "out of memory");
}

TEST(Decoder, ReportsTheOutputFormatOfItsOptions) {
  DecoderOptions o = small_options();
  o.channels = 1;
  o.bits = 8;
  Decoder decoder(Source::bytes(bank_bytes()), o);
  EXPECT_NE(decoder.instance(), nullptr);
  EXPECT_EQ(decoder.output_info().sampleRate, 22050u);
  EXPECT_EQ(decoder.output_info().channels, 1u);
  EXPECT_EQ(decoder.output_info().bitsPerSample, 8u);
  EXPECT_EQ(decoder.frame_bytes(), 1u);
  // Capacity is in bytes: 8 batches of 22 frames, one byte each for 8-bit mono, make 176.
  EXPECT_EQ(decoder.capacity(), 8u * 22 * 1);
}

// The bank is examined during construction, so a bad one never yields a decoder. Input given as
// bytes has no path and is called "<memory>" in messages.
TEST(Decoder, DamagedBankFailsCreationWithWordsForIt) {
  const DecoderError e = decoder_error([] { Decoder d(Source::bytes(Bytes{1, 2, 3}), small_options()); });
  EXPECT_EQ(e.code(), MIDI_ERR_FAILED);
  EXPECT_EQ(e.step(), DecoderStep::Create);
  EXPECT_STREQ(e.what(), "<memory>: not a sound bank (no RIFF form of type \"MONO\")");
}

TEST(Decoder, MissingBankFileFailsCreationNamingTheFileAndTheReason) {
  const DecoderError e =
      decoder_error([] { Decoder d(Source::file("/nonexistent/bank.bin"), small_options()); });
  // A file that cannot be opened is told apart from a damaged one, which gives MIDI_ERR_FAILED.
  EXPECT_EQ(e.code(), MIDI_ERR_INVALID);
  EXPECT_TRUE(contains(e.what(), "/nonexistent/bank.bin")) << e.what();
  EXPECT_TRUE(contains(e.what(), "No such file")) << e.what();
  EXPECT_TRUE(contains(e.what(), "cannot be opened")) << e.what();
}

// With a memory stream the file has to be read whole first, so the failure is checked as a plain
// runtime error with the path, without a code or step.
TEST(Decoder, MissingBankFileReadIntoMemoryFailsNamingTheFile) {
  DecoderOptions o = small_options();
  o.bank_stream = StreamKind::Memory;
  try {
    Decoder d(Source::file("/nonexistent/bank.bin"), o);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "/nonexistent/bank.bin")) << e.what();
  }
}

TEST(Decoder, PlaysASongToTheEndInWholeFramesOfAtMostOneCallsCapacity) {
  Decoder decoder(Source::bytes(bank_bytes()), small_options());
  decoder.open_song(Source::bytes(host_test::demo_song()));
  uint64_t total = 0;
  int calls = 0;
  while (!decoder.finished()) {
    const std::span<const uint8_t> pcm = decoder.decode();
    EXPECT_LE(pcm.size(), decoder.capacity());
    EXPECT_EQ(pcm.size() % decoder.frame_bytes(), 0u);
    total += pcm.size();
    // Stops the loop if `finished` never becomes true; a correct run needs a few hundred calls.
    ASSERT_LT(++calls, 100000) << "the song never ends";
  }
  // Decoding past the end is allowed and gives an empty span, unlike decoding with no song open,
  // which throws.
  EXPECT_TRUE(decoder.decode().empty()) << "nothing more after the end";
  // The song lasts 576 ticks of 1/192 s: 3 s, of which at most one batch is left unrendered.
  const uint64_t frames = total / decoder.frame_bytes();
  // 3 * 22050 is 66150 frames, and one batch is 22, so anything from 66128 to 66150 is accepted.
  EXPECT_GE(frames, 22050u * 3 - 22);
  EXPECT_LE(frames, 22050u * 3);
  decoder.close_song();
}

// The first of the pair is the stream kind of the bank, the second that of the song.
class StreamKinds : public testing::TestWithParam<std::pair<StreamKind, StreamKind>> {};

TEST_P(StreamKinds, FilesAndBytesPlayTheSameThroughEitherStreamKind) {
  // The files are declared before the decoders and so outlive them; a callback stream may still
  // read from its file while playing.
  TempFile bank_file("bank", bank_bytes());
  const Bytes song = host_test::demo_song();
  TempFile song_file("song", song);
  DecoderOptions reference_options = small_options();
  Decoder reference(Source::bytes(bank_bytes()), reference_options);
  const Bytes expected = play_all(reference, Source::bytes(song));
  // Without this, two decoders that both produced nothing would count as equal.
  ASSERT_FALSE(expected.empty());

  DecoderOptions o = small_options();
  o.bank_stream = GetParam().first;
  o.song_stream = GetParam().second;
  Decoder from_files(Source::file(bank_file.path()), o);
  EXPECT_EQ(play_all(from_files, Source::file(song_file.path())), expected);
  Decoder from_bytes(Source::bytes(bank_bytes()), o);
  EXPECT_EQ(play_all(from_bytes, Source::bytes(song)), expected);
}

INSTANTIATE_TEST_SUITE_P(BankAndSong, StreamKinds,
                         testing::Values(std::pair{StreamKind::Memory, StreamKind::Memory},
                                         std::pair{StreamKind::Memory, StreamKind::Callbacks},
                                         std::pair{StreamKind::Callbacks, StreamKind::Memory},
                                         std::pair{StreamKind::Callbacks, StreamKind::Callbacks}),
                         [](const testing::TestParamInfo<std::pair<StreamKind, StreamKind>>& info) {
                           // These become test names such as MemoryBankCallbacksSong; GoogleTest
                           // needs them unique and made of letters, digits and underscores.
                           const auto name = [](StreamKind k) {
                             return k == StreamKind::Memory ? "Memory" : "Callbacks";
                           };
                           return std::string(name(info.param.first)) + "Bank" + name(info.param.second) +
                                  "Song";
                         });

TEST(Decoder, DamagedSongFailsToOpenAndTheDecoderPlaysTheNextOne) {
  Decoder decoder(Source::bytes(bank_bytes()), small_options());
  const DecoderError e = decoder_error([&] {
    // Five bytes of a header that needs 14: four for the id, four for the length and six of
    // content.
    decoder.open_song(Source::bytes(Bytes{'M', 'T', 'h', 'd', 0}));
  });
  EXPECT_EQ(e.code(), MIDI_ERR_FAILED);
  EXPECT_EQ(e.step(), DecoderStep::OpenSong);
  EXPECT_STREQ(e.what(), "<memory>: the header is cut short: the file ends after 5 bytes, 14 are needed");
  // The failed open leaves no song behind. Decoding then is a mistake of the caller, so it throws
  // a logic error and not a DecoderError.
  EXPECT_THROW(decoder.decode(), std::logic_error);
  // The same decoder goes on to play a good song, so one bad file does not call for a new decoder
  // or for loading the bank again.
  EXPECT_GT(play_all(decoder, Source::bytes(host_test::demo_song())).size(), 0u);
}

TEST(Decoder, MissingSongFileFailsToOpenNamingIt) {
  DecoderOptions o = small_options();
  // The callback stream opens the file as part of opening the song, so the failure arrives as a
  // DecoderError with a code.
  o.song_stream = StreamKind::Callbacks;
  Decoder decoder(Source::bytes(bank_bytes()), o);
  const DecoderError e = decoder_error([&] { decoder.open_song(Source::file("/nonexistent/song.mid")); });
  EXPECT_EQ(e.code(), MIDI_ERR_INVALID);
  EXPECT_TRUE(contains(e.what(), "/nonexistent/song.mid: the MIDI file cannot be opened")) << e.what();
}

TEST(Decoder, InstrumentMissingFromTheBankFailsTheDecodeCall) {
  mediahost::BankDescription d = host_test::full_bank_description();
  // Removes the instrument at position 5, the one the song below selects with its program change.
  d.instruments.erase(d.instruments.begin() + 5);
  Decoder decoder(Source::bytes(mediahost::BankWriter(d).build().bytes), small_options());
  using namespace host_test;
  // Opening must succeed, as it stands outside the error check. The missing instrument shows up
  // only once decoding reaches the events that need it.
  decoder.open_song(
      Source::bytes(midi_file(96, {track({program(0, 0, 5), note_on(0, 0, 60), end_of_track(96)})})));
  const DecoderError e = decoder_error([&] { decoder.decode(); });
  EXPECT_EQ(e.code(), MIDI_ERR_FAILED);
  EXPECT_EQ(e.step(), DecoderStep::Decode);
  EXPECT_TRUE(contains(e.what(), "an instrument failed to load")) << e.what();
}

TEST(Decoder, EventModeRendersWhatEachEventMakesDue) {
  Decoder decoder(Source::bytes(bank_bytes()), small_options());
  // Events need a time base first; sending one before start_events is misuse and throws a logic
  // error.
  EXPECT_THROW(decoder.send(MidiEvent{}, [](std::span<const uint8_t>) {}), std::logic_error);
  // 96 ticks to the quarter note and 500000 microseconds per quarter, so 96 ticks last half a
  // second.
  decoder.start_events(96, 500000);
  uint64_t bytes = 0;
  const auto count = [&](std::span<const uint8_t> pcm) { bytes += pcm.size(); };
  // The first field is the delay in ticks since the previous event, then come status and data
  // bytes: program change to 3 at once, and 96 ticks later key 60 with velocity 100. The sound of
  // that wait is delivered by the second call.
  decoder.send(MidiEvent{0, 0, 0xC0, 3, 0, 0}, count);
  decoder.send(MidiEvent{96, 0, 0x90, 60, 100, 0}, count);  // then half a second passes
  // Half a second is 11025 frames, again with up to one batch of 22 still outstanding.
  EXPECT_GE(bytes / decoder.frame_bytes(), 22050u / 2 - 22);
  EXPECT_LE(bytes / decoder.frame_bytes(), 22050u / 2);
  // The last field is reserved and must be 0; a 1 there is refused as unsupported.
  const DecoderError e = decoder_error([&] { decoder.send(MidiEvent{0, 0, 0x80, 60, 0, 1}, count); });
  EXPECT_EQ(e.code(), MIDI_ERR_UNSUPPORTED);
  EXPECT_TRUE(contains(e.what(), "reserved word")) << e.what();
}

TEST(Decoder, EventTimingOfZeroIsRefused) {
  Decoder decoder(Source::bytes(bank_bytes()), small_options());
  // With zero microseconds per quarter a tick would have no length, so no event could ever become
  // due.
  const DecoderError e = decoder_error([&] { decoder.start_events(96, 0); });
  EXPECT_EQ(e.code(), MIDI_ERR_FAILED);
  EXPECT_EQ(e.step(), DecoderStep::StartEvents);
}

TEST(Decoder, GivesEveryObjectBackToItsCacheWhenItGoes) {
  // The test keeps its own reference to the cache, so the counters can still be read after the
  // decoder is gone.
  auto cache = std::make_shared<BankCache>();
  {
    Decoder decoder(Source::bytes(bank_bytes()), small_options(), cache);
    play_all(decoder, Source::bytes(host_test::demo_song()));
    EXPECT_GT(cache->stats().live_blocks, 0u) << "loaded objects stay until the instance goes";
  }
  EXPECT_EQ(cache->stats().live_blocks, 0u);
  EXPECT_EQ(cache->stats().stray_frees, 0u);
}

// Loaded samples point into the bank's image, so decoders sharing a cache must share that image
// too. The same Source object qualifies; a second one made from equal bytes does not.
TEST(Decoder, CacheServesOnlyTheBankItWasFirstUsedWith) {
  auto cache = std::make_shared<BankCache>();
  const Source bank = Source::bytes(bank_bytes());
  Decoder first(bank, small_options(), cache);
  Decoder same(bank, small_options(), cache);
  EXPECT_THROW(Decoder(Source::bytes(bank_bytes()), small_options(), cache), std::invalid_argument)
      << "equal bytes in another image: samples would point into two images";
  // This path does not exist, yet the expected error is the one for a mismatched cache, so that
  // check has to come before the file is opened.
  EXPECT_THROW(Decoder(Source::file("/elsewhere/bank.bin"), small_options(), cache), std::invalid_argument);
}

TEST(Decoder, CopiesOfAFileSourceReadTheFileIntoMemoryOnce) {
  TempFile bank_file("bank", bank_bytes());
  const Source bank = Source::file(bank_file.path());
  DecoderOptions o = small_options();
  o.bank_stream = StreamKind::Memory;
  auto cache = std::make_shared<BankCache>();
  Decoder a(bank, o, cache);
  Decoder b(bank, o, cache);
  // Equal handles show that both decoders read from one image. Reading the file a second time
  // would give another image, which a shared cache cannot serve.
  EXPECT_EQ(a.bank_stream().handle, b.bank_stream().handle);
}

}  // namespace
