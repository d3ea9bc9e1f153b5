// Fuzz target: a damaged sound bank. Every sample, instrument and percussion patch goes through the
// library's loaders over a memory stream and over a callback stream, then an instance on the bank
// plays a note on every channel in event mode. A memory stream keeps the sample data in the image,
// which must hold all of it; a callback stream copies what is stored and fills the rest with
// silence. So what loads from memory also loads through callbacks, unless the copy is refused.
//
// Input: settings byte (see params_from; bit 5: the instance reads the bank through callbacks,
// bits 6 and 7 pick the programs played), then the bank image.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "bank/bank.h"
#include "bank/loader.h"
#include "fuzz_support.h"

namespace {

struct LoadResults {
  int32_t header = 0;
  std::array<int32_t, kBankSamples> samples{};
  std::array<int32_t, kBankInstruments> instruments{};
  std::array<int32_t, kBankPercussion> percussion{};
};

LoadResults load_everything(std::span<const uint8_t> image, bool callbacks) {
  LoadResults results;
  MidiDecoderParams params = fuzz::params_from(0, 1, 24);
  mediahost::MemorySource source;
  MidiStream stream = fuzz::bank_stream(image, callbacks, source, params);
  auto state = std::make_unique<MidiBankState>();
  auto tables = std::make_unique<MidiPatchTables>();
  std::memset(state.get(), 0, sizeof(MidiBankState));
  std::memset(tables.get(), 0, sizeof(MidiPatchTables));
  if (callbacks && params.callbacks.bankOps.open(stream.source, &stream.handle, "rb") != 0) {
    results.header = MIDI_ERR_INVALID;
    return results;
  }
  results.header = _midiParseBankHeader(&stream, &params.callbacks, state.get());
  if (results.header == MIDI_OK) {
    const uint32_t count = std::min<uint32_t>(bank_header_u16(state.get(), kHeaderSampleCount), kBankSamples);
    for (uint32_t s = 0; s < count; ++s) {
      results.samples[s] = ssrvGetSample(&stream, &params.callbacks, state.get(), s, tables->samples);
    }
    for (uint32_t p = 0; p < kBankInstruments; ++p) {
      results.instruments[p] =
          ssrvGetInstrPatch(&stream, &params.callbacks, state.get(), p, tables->samples, tables->instruments);
    }
    for (uint32_t i = 0; i < kBankPercussion; ++i) {
      results.percussion[i] =
          ssrvGetPercPatch(&stream, &params.callbacks, state.get(), i, tables->samples, tables->percussion);
    }
    // Every loaded sample's data lies within what was read for it: touch every byte.
    volatile uint8_t sink = 0;
    for (const MidiSample* sample : tables->samples) {
      if (!sample) continue;
      for (uint32_t k = 0; k < sample->length; ++k) sink = sink ^ static_cast<uint8_t>(sample->data[k]);
    }
  }
  _midiFreeAllInstruments(&params.callbacks, tables.get(), state.get());
  if (callbacks) params.callbacks.bankOps.close(stream.handle);
  return results;
}

// Sends one event and renders what it makes due, batch by batch.
void send(const MidiEvent& event, MidiOutputInfo& out, MidiStream& bank, const MidiDecoderParams& params,
          MidiDecoder* decoder) {
  for (int calls = 0; calls < 1000; ++calls) {
    const int32_t rc = DecodeEvent_MIDI(event, &out, &bank, &params, decoder);
    if (rc != MIDI_DECODE_MORE) {
      FUZZ_CHECK(rc == MIDI_DECODE_NEED_EVENT || rc == MIDI_ERR_FAILED);
      return;
    }
  }
  FUZZ_CHECK(!"an event of a few ticks renders in a few calls");
}

void play(std::span<const uint8_t> image, uint8_t settings) {
  MidiDecoderParams params = fuzz::params_from(settings, 8, 32);
  mediahost::MemorySource source;
  MidiStream bank = fuzz::bank_stream(image, (settings & 32) != 0, source, params);
  MidiOutputInfo out{};
  MidiDecoder* decoder = nullptr;
  if (DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder) != MIDI_OK) {
    FUZZ_CHECK(decoder == nullptr);
    return;
  }
  const MidiEventTiming timing{.division = 96, .tempo = 500000};
  FUZZ_CHECK(DecoderEventInit_MIDI(&timing, decoder) == MIDI_OK);
  const uint32_t first_program = (settings >> 6) * 32u;
  for (uint8_t channel = 0; channel < 16; ++channel) {
    if (channel != 9) {
      const auto program = static_cast<uint8_t>(first_program + channel * 2);
      send({.tick = 0, .channel = channel, .status = 0xC0, .data1 = program, .data2 = 0, .reserved = 0}, out, bank,
           params, decoder);
    }
    const uint8_t key = channel == 9 ? static_cast<uint8_t>(35 + (first_program + channel) % 47)
                                     : static_cast<uint8_t>(channel * 8 + 4);
    send({.tick = 0, .channel = channel, .status = 0x90, .data1 = key, .data2 = 100, .reserved = 0}, out, bank, params,
         decoder);
  }
  for (const uint8_t key : {35, 36, 42, 81}) {
    send({.tick = 1, .channel = 9, .status = 0x90, .data1 = key, .data2 = 127, .reserved = 0}, out, bank, params,
         decoder);
  }
  send({.tick = 12, .channel = 0, .status = 0xE0, .data1 = 0, .data2 = 127, .reserved = 0}, out, bank, params,
       decoder);
  for (uint8_t channel = 0; channel < 16; ++channel) {
    send({.tick = 0, .channel = channel, .status = 0xB0, .data1 = 123, .data2 = 0, .reserved = 0}, out, bank, params,
         decoder);
  }
  send({.tick = 6, .channel = 0, .status = 0, .data1 = 0, .data2 = 0, .reserved = 0}, out, bank, params, decoder);
  FUZZ_CHECK(DecoderFree_MIDI(&bank, &params, &decoder) == MIDI_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t settings = in.u8();
  // A copy of exactly the image's bytes, so that any read past its end is caught.
  const std::vector<uint8_t> image(in.rest().begin(), in.rest().end());

  const LoadResults memory = load_everything(image, false);
  const LoadResults callback = load_everything(image, true);
  FUZZ_CHECK(memory.header == callback.header);
  const auto implies = [](const auto& from_memory, const auto& through_callbacks) {
    for (size_t i = 0; i < from_memory.size(); ++i) {
      FUZZ_CHECK(from_memory[i] != MIDI_OK || through_callbacks[i] == MIDI_OK || through_callbacks[i] == MIDI_ERR_NOMEM);
    }
  };
  implies(memory.samples, callback.samples);
  implies(memory.instruments, callback.instruments);
  implies(memory.percussion, callback.percussion);

  play(image, settings);
  return 0;
}
