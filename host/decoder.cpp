// The RAII decoder over the library's entry points, its options and the words for result codes.
#include "mediahost/decoder.h"

#include <utility>

#include "mediahost/bank_info.h"
#include "mediahost/diagnose.h"

namespace mediahost {
namespace {

// The words for codes that read the same in every step.
const char* common_text(int32_t code) {
  switch (code) {
    case MIDI_OK:
      return "success";
    case MIDI_ERR_FAILED:
      return "the data is damaged or could not be read";
    case MIDI_ERR_NOMEM:
      return "out of memory";
    case MIDI_ERR_INVALID:
      return "a stream could not be opened, or a setting is invalid";
    case MIDI_ERR_UNSUPPORTED:
      return "a setting or a piece of data is not supported";
    case MIDI_DECODE_NEED_EVENT:
      return "the event is applied and the next one is wanted";
    case MIDI_DECODE_END:
      return "the song has ended";
    case MIDI_DECODE_MORE:
      return "more output follows";
    default:
      return "unknown result code";
  }
}

std::string with_reason(const std::string& input, int32_t code, DecoderStep step, const std::string& detail) {
  std::string text = input + ": " + result_text(code, step);
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

// Why a file behind the open callback did not open, when it is known.
std::string open_failure(int32_t code, const std::string& path) {
  // Only the file callbacks branch of prepare() fills the path. For other inputs no detail is
  // added and the last open error is not consulted.
  return code == MIDI_ERR_INVALID && !path.empty() ? mediahost::last_open_error().message() : std::string();
}

// The bytes of an input for a diagnosis, or nothing when they cannot be had.
std::shared_ptr<const Bytes> bytes_of(const std::optional<Source>& source) {
  if (!source) return nullptr;
  // An error is already being built when this runs, so a failed read is swallowed. The library's
  // code is then reported without a diagnosis instead of being replaced by the read error.
  try {
    return source->bytes();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The error for a failed call, naming the fault found in the input when the library called it
// damaged: the song's structure first, then the bank's frame, then the bank's items.
DecoderError failure(int32_t code, DecoderStep step, const std::optional<Source>& song,
                     const std::optional<Source>& bank, const std::string& input, const std::string& detail = "") {
  // MIDI_ERR_UNSUPPORTED leads to a look at the data only when a song is opened, where it can mean
  // SMPTE timing or too many tracks. When the checks below find nothing, control reaches the last
  // return, which builds the message from the input's name and result_text().
  if (code == MIDI_ERR_FAILED || (code == MIDI_ERR_UNSUPPORTED && step == DecoderStep::OpenSong)) {
    const bool song_step = step == DecoderStep::OpenSong || step == DecoderStep::Decode;
    if (song_step) {
      if (const auto bytes = bytes_of(song)) {
        if (std::string why = diagnose_midi_file(*bytes); !why.empty()) {
          return DecoderError(code, step, DecoderError::Diagnosis{song->name() + ": " + why});
        }
      }
    }
    if (step == DecoderStep::Create || step == DecoderStep::Decode || step == DecoderStep::Event) {
      if (const auto bytes = bytes_of(bank)) {
        if (std::string why = diagnose_bank(*bytes); !why.empty()) {
          return DecoderError(code, step, DecoderError::Diagnosis{bank->name() + ": " + why});
        }
        // At Create only the bank's frame is checked. Instruments are loaded from the bank during
        // Decode and Event, so there a single damaged item can be the cause as well.
        if (step != DecoderStep::Create) {
          if (std::string why = describe_failures(inspect_bank(*bytes)); !why.empty()) {
            return DecoderError(code, step, DecoderError::Diagnosis{bank->name() + ": " + why});
          }
        }
      }
    }
  }
  return DecoderError(code, step, input, detail);
}

}  // namespace

// Prefers words that fit the step; a code with none there leaves the switch by its break and gets
// common_text(). MIDI_ERR_INVALID, for example, speaks of the sound bank at Create and of the MIDI
// file at OpenSong, but has the common wording at Decode.
const char* result_text(int32_t code, DecoderStep step) {
  switch (step) {
    case DecoderStep::Create:
      if (code == MIDI_ERR_FAILED) return "the sound bank is damaged or unreadable";
      if (code == MIDI_ERR_INVALID) return "the sound bank cannot be opened, or a level is above 127";
      if (code == MIDI_ERR_UNSUPPORTED) {
        return "the output settings are not supported (sample rate, channels, bits or polyphony)";
      }
      break;
    case DecoderStep::OpenSong:
      if (code == MIDI_ERR_FAILED) return "the MIDI file is damaged or unreadable";
      if (code == MIDI_ERR_INVALID) return "the MIDI file cannot be opened";
      if (code == MIDI_ERR_UNSUPPORTED) return "the MIDI file uses SMPTE timing or has more than 100 tracks";
      break;
    case DecoderStep::Decode:
      if (code == MIDI_ERR_FAILED) {
        return "the MIDI file could not be read on, or an instrument failed to load from the sound bank";
      }
      break;
    case DecoderStep::StartEvents:
      if (code == MIDI_ERR_FAILED) return "event timing needs a non-zero division and tempo";
      break;
    case DecoderStep::Event:
      if (code == MIDI_ERR_FAILED) return "an instrument failed to load from the sound bank";
      if (code == MIDI_ERR_UNSUPPORTED) return "the event's reserved word is not zero";
      break;
    case DecoderStep::Release:
      if (code == MIDI_ERR_FAILED) return "the sound bank could not be closed";
      break;
  }
  return common_text(code);
}

DecoderError::DecoderError(int32_t code, DecoderStep step, const std::string& input,
                           const std::string& detail)
    : std::runtime_error(with_reason(input, code, step, detail)), code_(code), step_(step) {}

// The diagnosis is the whole message, since failure() has already put the input's name in front.
// The code and step still tell a caller what the library reported.
DecoderError::DecoderError(int32_t code, DecoderStep step, const Diagnosis& diagnosis)
    : std::runtime_error(diagnosis.text), code_(code), step_(step) {}

// Throws std::invalid_argument for the first setting found out of range, so a bad one is refused
// before the library is called. The callbacks are left zeroed here; the Decoder constructor and
// prepare() fill them in.
MidiDecoderParams decoder_params(const DecoderOptions& o) {
  MidiDecoderParams params{};
  if (o.sample_rate == 22050) {
    params.rateCode = MIDI_RATE_22050;
  } else if (o.sample_rate == 44100) {
    params.rateCode = MIDI_RATE_44100;
  } else {
    throw std::invalid_argument("the sample rate must be 22050 or 44100, not " +
                                std::to_string(o.sample_rate));
  }
  if (o.channels != 1 && o.channels != 2) {
    throw std::invalid_argument("the channel count must be 1 or 2, not " + std::to_string(o.channels));
  }
  if (o.bits != 8 && o.bits != 16) {
    throw std::invalid_argument("the sample width must be 8 or 16 bits, not " + std::to_string(o.bits));
  }
  if (o.polyphony < 24 || o.polyphony > 64) {
    throw std::invalid_argument("the polyphony must be 24 to 64, not " + std::to_string(o.polyphony));
  }
  if (o.left_level > 127 || o.right_level > 127) {
    throw std::invalid_argument("the levels must be 0 to 127");
  }
  if (o.batches_per_call == 0) throw std::invalid_argument("a decode call must render at least one batch");
  params.channels = o.channels;
  params.bitsPerSample = o.bits;
  params.batchesPerCall = o.batches_per_call;
  params.polyphony = o.polyphony;
  params.leftLevel = o.left_level;
  params.rightLevel = o.right_level;
  params.reverbOn = o.reverb ? 1 : 0;
  params.chorusOn = o.chorus ? 1 : 0;
  return params;
}

// ---- Decoder -----------------------------------------------------------------------------------

void Decoder::prepare(Input& input, Source source, StreamKind kind, MidiStream& stream, MidiStreamOps& ops) {
  // Clears what the last input left, so that an old path cannot reach open_failure(). A stream
  // over the old input must be closed before this, which is why open_song() starts with
  // close_song().
  input = Input{};
  if (kind == StreamKind::Memory) {
    // The stream is built over these bytes, and the shared pointer in the Input is what keeps them
    // alive while the stream is in use.
    input.image = source.bytes();
    stream = memory_stream(*input.image);
  } else if (source.is_file()) {
    input.path = source.path().string();
    ops = file_ops();
    // The pointer leads into the member string, which outlives this call. Neither input.path nor
    // input.memory may be changed or moved while a stream made from it is open.
    stream = file_stream(input.path.c_str());
  } else {
    input.image = source.bytes();
    const MidiStream checked = memory_stream(*input.image);  // the same 32-bit size limit
    input.memory = MemorySource{checked.cursor, checked.size};
    ops = memory_source_ops();
    stream = callback_stream(&input.memory);
  }
  // This comes last because the branches above still read from source.
  input.source = std::move(source);
}

Decoder::Decoder(Source bank, const DecoderOptions& options, std::shared_ptr<BankCache> cache)
    : options_(options), cache_(std::move(cache)), params_(decoder_params(options)) {
  // The allocator pair must be in params_ before DecoderInitAlloc_MIDI receives it. Every library
  // call on the instance in this class runs inside a BankCache::Scope over cache_, which may be
  // null; a new call needs the same.
  params_.callbacks.alloc = BankCache::alloc;
  params_.callbacks.free = BankCache::free;
  prepare(bank_input_, std::move(bank), options_.bank_stream, bank_, params_.callbacks.bankOps);
  if (cache_ != nullptr) {
    // The source is set only by prepare(), so attaching has to follow it. The image is handed over
    // just for a memory stream; a bank read through callbacks passes null, even when prepare()
    // loaded its bytes.
    cache_->attach(*bank_input_.source,
                   options_.bank_stream == StreamKind::Memory ? bank_input_.image : nullptr);
  }
  int32_t rc;
  {
    BankCache::Scope scope(cache_.get());
    rc = DecoderInitAlloc_MIDI(&bank_, &output_, &params_, &instance_);
  }
  if (rc != MIDI_OK) {
    throw failure(rc, DecoderStep::Create, std::nullopt, bank_input_.source, bank_input_.source->name(),
                  open_failure(rc, bank_input_.path));
  }
  // Kept apart because output_.bytes is read after each later call as the size of that call's
  // output.
  capacity_ = output_.bytes;
}

Decoder::~Decoder() { release(); }

void Decoder::release() noexcept {
  if (instance_ == nullptr) return;
  BankCache::Scope scope(cache_.get());
  // The song goes first, as closing it still needs the instance that is freed below.
  if (song_open_) {
    DecoderCloseStream_MIDI(&song_, &params_, instance_);
    song_open_ = false;
  }
  // A failed bank close keeps the instance; the second call completes the release.
  if (DecoderFree_MIDI(&bank_, &params_, &instance_) != MIDI_OK)
    DecoderFree_MIDI(&bank_, &params_, &instance_);
}

void Decoder::open_song(Source song) {
  close_song();
  // Opening a song ends event mode, even if the open then fails: send() throws until
  // start_events() has succeeded again.
  events_ready_ = false;
  prepare(song_input_, std::move(song), options_.song_stream, song_, params_.callbacks.midiOps);
  int32_t rc;
  {
    BankCache::Scope scope(cache_.get());
    rc = DecoderOpenStream_MIDI(&song_, &params_, instance_);
  }
  if (rc != MIDI_OK) {  // the library has closed the stream again
    throw failure(rc, DecoderStep::OpenSong, song_input_.source, bank_input_.source, song_input_.source->name(),
                  open_failure(rc, song_input_.path));
  }
  // Set only on success, so that after a failed open neither close_song() nor release() closes a
  // stream the library has already closed.
  song_open_ = true;
  finished_ = false;
}

// Renders the next stretch of the song. The span looks into output_.buffer, which the next
// decode() or send() hands to the library again, so the caller must use or copy the data before
// then. A failure throws but leaves the song open.
std::span<const uint8_t> Decoder::decode() {
  if (!song_open_) throw std::logic_error("decode() needs an open song");
  if (finished_) return {};
  int32_t rc;
  {
    BankCache::Scope scope(cache_.get());
    rc = DecodeStream_MIDI(&song_, &output_, &bank_, &params_, instance_);
  }
  if (rc != MIDI_DECODE_MORE && rc != MIDI_DECODE_END) {
    throw failure(rc, DecoderStep::Decode, song_input_.source, bank_input_.source, song_input_.source->name());
  }
  // The call that reports the end may still carry output, so its span is returned like the others.
  // The decode() after it returns an empty span without calling the library.
  finished_ = rc == MIDI_DECODE_END;
  return {static_cast<const uint8_t*>(output_.buffer), output_.bytes};
}

void Decoder::close_song() {
  if (!song_open_) return;
  BankCache::Scope scope(cache_.get());
  DecoderCloseStream_MIDI(&song_, &params_, instance_);  // always MIDI_OK
  song_open_ = false;
}

uint64_t Decoder::play(Source song, const Sink& sink) {
  // This stands outside the try because a failed open leaves no song to close.
  open_song(std::move(song));
  uint64_t total = 0;
  try {
    while (!finished_) {
      const std::span<const uint8_t> pcm = decode();
      // An empty result does not end the song; only finished_ stops the loop. The total counts
      // bytes, not samples.
      if (!pcm.empty()) sink(pcm);
      total += pcm.size();
    }
  } catch (...) {
    close_song();
    throw;
  }
  close_song();
  return total;
}

void Decoder::start_events(uint32_t division, uint32_t tempo) {
  // Songs and events share one instance, so an open song is closed before event timing is set.
  close_song();
  const MidiEventTiming timing{division, tempo};
  int32_t rc;
  {
    BankCache::Scope scope(cache_.get());
    rc = DecoderEventInit_MIDI(&timing, instance_);
  }
  // There is no input to examine for this step, so the error is built directly, with "event mode"
  // in place of an input's name.
  if (rc != MIDI_OK) throw DecoderError(rc, DecoderStep::StartEvents, "event mode");
  events_ready_ = true;
}

void Decoder::send(const MidiEvent& event, const Sink& sink) {
  if (!events_ready_) throw std::logic_error("send() needs start_events() first");
  // The same event is passed again after each MIDI_DECODE_MORE, and that call's output goes to the
  // sink, until MIDI_DECODE_NEED_EVENT says it has been applied. The scope ends before the sink
  // runs, so the caller's code is not executed under it.
  for (;;) {
    int32_t rc;
    {
      BankCache::Scope scope(cache_.get());
      rc = DecodeEvent_MIDI(event, &output_, &bank_, &params_, instance_);
    }
    if (rc == MIDI_DECODE_NEED_EVENT) return;
    if (rc != MIDI_DECODE_MORE) throw failure(rc, DecoderStep::Event, std::nullopt, bank_input_.source, "event");
    if (output_.bytes != 0) sink({static_cast<const uint8_t*>(output_.buffer), output_.bytes});
  }
}

}  // namespace mediahost
