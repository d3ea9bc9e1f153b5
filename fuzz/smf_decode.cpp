// Fuzz target: a MIDI file opened and played to its end on the fuzz bank, once through memory
// streams and once through callback streams with another batch count; both must give the same PCM.
// The host's own looks at the file (its length, the ring-out's copy, the square law's copy) run on
// it too.
//
// Input: settings byte (see params_from), batches per call, polyphony, then the MIDI file.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "mediahost/renderer.h"

namespace {

// Audio rendered per pass at most, in batches: a long song is cut off there, a long pause still
// has to come out batch by batch within it.
constexpr uint32_t kMaxBatches = 500;

enum class Ending { End, Failed, OpenFailed, Budget };

struct Pass {
  Ending ending = Ending::Budget;
  std::vector<uint8_t> pcm{};
};

Pass play(std::span<const uint8_t> song, bool callbacks, MidiDecoderParams params) {
  Pass pass;
  mediahost::MemorySource bank_source, song_source;
  MidiStream bank = fuzz::bank_stream(fuzz::fuzz_bank(), callbacks, bank_source, params);
  MidiStream midi = mediahost::memory_stream(song);
  if (callbacks) {
    song_source = {song.data(), static_cast<uint32_t>(song.size())};
    params.callbacks.midiOps = mediahost::memory_source_ops();
    midi = mediahost::callback_stream(&song_source);
  }
  MidiOutputInfo out{};
  MidiDecoder* decoder = nullptr;
  FUZZ_CHECK(DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder) == MIDI_OK);
  const uint32_t per_batch = fuzz::batch_bytes(out);
  const uint32_t most = params.batchesPerCall * per_batch;
  FUZZ_CHECK(out.bytes >= most);

  if (DecoderOpenStream_MIDI(&midi, &params, decoder) != MIDI_OK) {
    pass.ending = Ending::OpenFailed;
  } else {
    const size_t budget = size_t{kMaxBatches} * per_batch;
    while (pass.pcm.size() < budget) {
      const int32_t rc = DecodeStream_MIDI(&midi, &out, &bank, &params, decoder);
      if (rc == MIDI_ERR_FAILED) {
        pass.ending = Ending::Failed;
        break;
      }
      FUZZ_CHECK(rc == MIDI_DECODE_MORE || rc == MIDI_DECODE_END);
      FUZZ_CHECK(out.bytes <= most && out.bytes % per_batch == 0);
      const auto* pcm = static_cast<const uint8_t*>(out.buffer);
      pass.pcm.insert(pass.pcm.end(), pcm, pcm + out.bytes);
      if (rc == MIDI_DECODE_END) {
        pass.ending = Ending::End;
        // An ended song stays ended and writes nothing more.
        FUZZ_CHECK(DecodeStream_MIDI(&midi, &out, &bank, &params, decoder) == MIDI_DECODE_END);
        FUZZ_CHECK(out.bytes == 0);
        break;
      }
    }
    pass.pcm.resize(std::min(pass.pcm.size(), budget));
    FUZZ_CHECK(DecoderCloseStream_MIDI(&midi, &params, decoder) == MIDI_OK);
  }
  FUZZ_CHECK(DecoderFree_MIDI(&bank, &params, &decoder) == MIDI_OK);
  FUZZ_CHECK(decoder == nullptr);
  return pass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t settings = in.u8();
  const uint8_t batches = in.u8();
  const int32_t polyphony = 24 + in.u8() % 41;
  const std::span<const uint8_t> song = in.rest();

  // None of the host's looks reads outside the file; the square law changes bytes, never the size.
  (void)mediahost::midi_file_seconds(song);
  (void)mediahost::song_with_tail(song, 1000);
  if (const auto curved = mediahost::song_with_square_law(song)) FUZZ_CHECK(curved->size() == song.size());

  const Pass memory = play(song, false, fuzz::params_from(settings, 1 + batches % 64, polyphony));
  const Pass callback = play(song, true, fuzz::params_from(settings, 1 + (batches / 64 * 17 + batches) % 23, polyphony));

  // The batch count only splits the same audio into calls. A failing call leaves its batches
  // unreported, so after a failure only the common part is compared.
  const size_t common = std::min(memory.pcm.size(), callback.pcm.size());
  FUZZ_CHECK(std::equal(memory.pcm.begin(), memory.pcm.begin() + common, callback.pcm.begin()));
  // Opening through callbacks reads each track's first bytes (up to its share of the buffers)
  // while a memory stream only checks that the tracks before the last one lie in the image: a cut
  // track can fail at open through callbacks and only when it is reached in memory.
  if (callback.ending != Ending::OpenFailed) FUZZ_CHECK(memory.ending != Ending::OpenFailed);
  if (callback.ending == Ending::OpenFailed) return 0;
  if (memory.ending == Ending::End || callback.ending == Ending::End) {
    FUZZ_CHECK(memory.ending == callback.ending || memory.ending == Ending::Budget ||
               callback.ending == Ending::Budget);
  }
  if (memory.ending == Ending::End && callback.ending == Ending::End) {
    FUZZ_CHECK(memory.pcm.size() == callback.pcm.size());
  }
  return 0;
}
