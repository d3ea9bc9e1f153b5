// An instance of the synthesizer on the minimal bank, for tests that set its state by hand.
//
//   midi_test::TestInstance instance;        // parameters: the host's defaults
//   instance.params().reverbOn = 1;
//   instance.create();                       // or create(MIDI_RATE_44100): the defaults at that rate
//   _midiMixBatch(instance.decoder());
//   instance.release();
//
// The owner releases the instance itself (a fixture in TearDown), so that a failing free is
// reported against the test that made it.
#pragma once

#include <cstdint>
#include <vector>

#include "banks.h"
#include "midi_decoder.h"
#include "test_host.h"

namespace midi_test {

class TestInstance {
 public:
  TestInstance();
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  // Releases the instance held, if any, and creates one with the parameters as they stand.
  void create();
  // Resets the parameters to the host's defaults at the given rate code, then creates as above.
  void create(uint32_t rate_code);
  // Frees the instance, if one is held; afterwards decoder() is null.
  void release();

  TestHost& host() { return host_; }
  MidiDecoderParams& params() { return params_; }
  MidiStream& bank() { return bank_; }
  MidiOutputInfo& output() { return output_; }
  MidiDecoder* decoder() const { return decoder_; }

 private:
  TestHost host_;
  std::vector<uint8_t> bank_bytes_ = minimal_bank();
  MidiDecoderParams params_{};
  MidiStream bank_{};
  MidiOutputInfo output_{};
  MidiDecoder* decoder_ = nullptr;
};

}  // namespace midi_test
