// The RAII decoder: one synthesizer instance with its bank and song streams, playing MIDI files or
// events into PCM, and turning result codes into errors that say what went wrong.
//
//   mediahost::Decoder decoder(mediahost::Source::file("bank.bin"), {.sample_rate = 22050});
//   decoder.play(mediahost::Source::file("song.mid"), [&](std::span<const uint8_t> pcm) { wav.write(pcm); });
//
// Several decoders on one bank share its loaded instruments and samples through a BankCache:
//
//   auto cache = std::make_shared<mediahost::BankCache>();
//   mediahost::Decoder a(bank, options, cache), b(bank, options, cache);  // a and b on two threads
//
// A decoder is used by one thread at a time; different decoders may run on different threads.
// It stays where it was created (the library keeps pointers to its stream descriptors), so it can
// be neither copied nor moved; hold it in a std::unique_ptr to pass it around.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "mediahost/bank_cache.h"
#include "mediahost/source.h"
#include "mediahost/streams.h"
#include "midi_decoder.h"

namespace mediahost {

// How the library reads an input: in place from an image in memory, or through stream callbacks
// (over the file, or over the bytes of a byte source).
enum class StreamKind { Memory, Callbacks };

struct DecoderOptions {
  uint32_t sample_rate = 44100;  // 22050 or 44100
  uint32_t channels = 2;         // 1 or 2
  uint32_t bits = 16;            // 8 (signed) or 16 (signed little-endian)
  int32_t polyphony = 32;        // 24 to 64 notes at once
  uint32_t left_level = 127;     // 0 to 127
  uint32_t right_level = 127;    // 0 to 127
  bool reverb = false;
  bool chorus = false;
  uint32_t batches_per_call = 10;  // batches (about 1 ms each) one decode call renders, at least 1
  StreamKind bank_stream = StreamKind::Callbacks;
  StreamKind song_stream = StreamKind::Memory;
};

// The parameter block for `options`, callbacks left empty. Throws std::invalid_argument naming the
// first setting out of range.
MidiDecoderParams decoder_params(const DecoderOptions& options);

// The step of the decoder's life a result code came from; the same code means different things in
// different steps (-2 at creation is a damaged bank, at opening a damaged MIDI file).
enum class DecoderStep { Create, OpenSong, Decode, StartEvents, Event, Release };

// The words for a result code in a step, e.g. "the sound bank is damaged or unreadable".
const char* result_text(int32_t code, DecoderStep step);

// A failed entry-point call: the step, the code and, in what(), the input, the words and any
// detail ("bank.bin: the sound bank cannot be opened (No such file or directory)").
//
// When the library calls an input damaged, the decoder reads the input itself (diagnose.h,
// bank_info.h) and what() names the fault instead: "song.mid: track 2 of 3 is cut short: ...",
// "x.bank: not a sound bank (no RIFF form of type "MONO")".
class DecoderError : public std::runtime_error {
 public:
  DecoderError(int32_t code, DecoderStep step, const std::string& input, const std::string& detail = "");
  struct Diagnosis {
    std::string text;  // the whole message: "FILE: what is wrong"
  };
  DecoderError(int32_t code, DecoderStep step, const Diagnosis& diagnosis);
  int32_t code() const { return code_; }
  DecoderStep step() const { return step_; }

 private:
  int32_t code_;
  DecoderStep step_;
};

class Decoder {
 public:
  using Sink = std::function<void(std::span<const uint8_t>)>;

  // Creates the instance on `bank`. With a cache, the bank's objects are shared with the other
  // decoders of that cache (which must all use this bank). Throws std::invalid_argument for bad
  // options or a cache of another bank, std::runtime_error when the bank file cannot be read
  // into memory, and DecoderError when the library refuses the bank or the settings.
  explicit Decoder(Source bank, const DecoderOptions& options = {},
                   std::shared_ptr<BankCache> cache = nullptr);
  ~Decoder();  // closes the song and releases the instance
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) = delete;
  Decoder& operator=(Decoder&&) = delete;

  const DecoderOptions& options() const { return options_; }
  const MidiOutputInfo& output_info() const { return output_; }
  uint32_t frame_bytes() const { return options_.channels * options_.bits / 8; }
  uint32_t capacity() const { return capacity_; }  // the most bytes one call yields

  // File playback. open_song replaces a song still open.
  void open_song(Source song);
  // Plays on by one call's worth: the PCM it wrote (valid until the next call on this decoder),
  // possibly empty; once the song has ended, always empty with finished() true.
  std::span<const uint8_t> decode();
  bool finished() const { return finished_; }
  void close_song();
  // Opens, plays to the end handing every chunk to `sink`, closes; the bytes played.
  uint64_t play(Source song, const Sink& sink);

  // Event mode (closes any open song): timing first, then one event at a time; `sink` receives
  // every chunk rendered before the decoder wants the next event.
  void start_events(uint32_t division, uint32_t tempo);
  void send(const MidiEvent& event, const Sink& sink);

  // The C-level pieces, for hosts and tests that go beyond this class.
  MidiDecoder* instance() const { return instance_; }
  const MidiDecoderParams& params() const { return params_; }
  MidiStream& bank_stream() { return bank_; }
  const std::shared_ptr<BankCache>& cache() const { return cache_; }

 private:
  // One input and what its stream descriptor points at; lives as long as the stream uses it.
  struct Input {
    std::optional<Source> source{};
    std::shared_ptr<const Bytes> image{};  // Memory, or Callbacks over bytes
    std::string path{};                    // Callbacks over a file: the open callback's source
    MemorySource memory{};                 // Callbacks over bytes: the open callback's source
  };
  static void prepare(Input& input, Source source, StreamKind kind, MidiStream& stream, MidiStreamOps& ops);
  void release() noexcept;

  DecoderOptions options_;
  std::shared_ptr<BankCache> cache_;
  MidiDecoderParams params_{};
  Input bank_input_;
  Input song_input_;
  MidiStream bank_{};
  MidiStream song_{};
  MidiOutputInfo output_{};
  MidiDecoder* instance_ = nullptr;
  uint32_t capacity_ = 0;
  bool song_open_ = false;
  bool events_ready_ = false;
  bool finished_ = false;
};

}  // namespace mediahost
