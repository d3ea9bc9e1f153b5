// Fuzz target: event mode on the fuzz bank with arbitrary events (reserved words, channels and data
// bytes out of range, any status), each followed by the batches it makes due.
//
// Input: settings byte (see params_from), batches per call, polyphony, division (2 bytes),
// tempo (3 bytes), then events of 7 bytes: tick code, channel, status, data1, data2, reserved code.
// Tick codes up to 191 are the ticks; up to 254 two more bytes give them; 255 takes four.
#include "fuzz_support.h"

namespace {

// Audio rendered per input at most, in batches.
constexpr uint32_t kMaxBatches = 400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t settings = in.u8();
  MidiDecoderParams params = fuzz::params_from(settings, 1 + in.u8() % 16, 24 + in.u8() % 41);
  MidiEventTiming timing{};
  timing.division = in.u16();
  timing.tempo = in.u24();

  mediahost::MemorySource source;
  MidiStream bank = fuzz::bank_stream(fuzz::fuzz_bank(), (settings & 32) != 0, source, params);
  MidiOutputInfo out{};
  MidiDecoder* decoder = nullptr;
  FUZZ_CHECK(DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder) == MIDI_OK);
  const uint32_t per_batch = fuzz::batch_bytes(out);
  const uint32_t most = params.batchesPerCall * per_batch;

  uint32_t batches = 0;
  // While every event is within the MIDI ranges, every program and drum loads from the fuzz bank.
  bool in_range = true;
  if (DecoderEventInit_MIDI(&timing, decoder) == MIDI_OK) {
    while (!in.empty() && batches < kMaxBatches) {
      MidiEvent event{};
      const uint8_t tick_code = in.u8();
      event.tick = tick_code < 192 ? tick_code : tick_code < 255 ? in.u16() : in.u32();
      event.channel = in.u8();
      event.status = in.u8();
      event.data1 = in.u8();
      event.data2 = in.u8();
      const uint8_t reserved_code = in.u8();
      event.reserved = reserved_code == 0xA5 ? 0x100u | reserved_code : 0;
      if (event.status >= 0x80 && (event.channel > 15 || event.data1 > 127 || event.data2 > 127)) in_range = false;

      while (batches < kMaxBatches) {
        const int32_t rc = DecodeEvent_MIDI(event, &out, &bank, &params, decoder);
        if (rc == MIDI_DECODE_MORE) {
          FUZZ_CHECK(out.bytes > 0 && out.bytes <= most && out.bytes % per_batch == 0);
          batches += out.bytes / per_batch;
          continue;
        }
        if (rc == MIDI_ERR_UNSUPPORTED) {
          // A reserved word, or a channel that would spill into the status nibble.
          FUZZ_CHECK(event.reserved != 0 || (event.status >= 0x80 && event.channel > 15));
        } else if (rc == MIDI_ERR_FAILED) {
          FUZZ_CHECK(!in_range);
        } else {
          FUZZ_CHECK(rc == MIDI_DECODE_NEED_EVENT);
        }
        break;
      }
    }
  }
  FUZZ_CHECK(DecoderFree_MIDI(&bank, &params, &decoder) == MIDI_OK);
  return 0;
}
