// An instance of the synthesizer on the minimal bank, for tests that set its state by hand.
#include "test_instance.h"

#include <gtest/gtest.h>

namespace midi_test {

TestInstance::TestInstance() : params_(host_.params()) {}

void TestInstance::create() {
  release();
  bank_ = host_.memory_stream(bank_bytes_);
  ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_, &output_, &params_, &decoder_), MIDI_OK);
}

void TestInstance::create(uint32_t rate_code) {
  // The free goes out with the parameters the instance was created with.
  release();
  params_ = host_.params();
  params_.rateCode = rate_code;
  create();
}

void TestInstance::release() {
  if (decoder_ != nullptr) {
    EXPECT_EQ(DecoderFree_MIDI(&bank_, &params_, &decoder_), MIDI_OK);
  }
}

}  // namespace midi_test
