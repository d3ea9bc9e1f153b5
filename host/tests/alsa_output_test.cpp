// The ALSA glue without sound hardware: the playback device through ALSA's `file` plugin over its
// `null` device (every byte written is kept in a file), and the sequencer where there is none.
#include <gtest/gtest.h>

#if MEDIA_TEST_HAVE_ALSA
#include <sys/stat.h>

#include "mediahost/alsa_output.h"
#include "mediahost/source.h"
#include "temp_file.h"

namespace {

using mediahost::AlsaFormat;
using mediahost::AlsaSink;
using mediahost::Bytes;

// The quotes keep the path one argument of the plugin, and raw stores the samples without a
// header, so the file can be compared byte for byte.
std::string capture_device(const host_test::TempFile& file) { return "file:'" + file.string() + "',raw"; }

TEST(AlsaSink, WritesEveryByteAndEightBitSamplesUnsigned) {
  struct Case {
    uint32_t channels, bits;
    Bytes in, out;
  };
  // 16-bit samples pass unchanged. Signed 8-bit samples move up by 0x80 modulo 256: 0x00 becomes
  // 0x80, 0x7F becomes 0xFF and 0x80 becomes 0x00.
  const Case cases[] = {
      {2, 16, {0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x34, 0x12}, {0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x34, 0x12}},
      {1, 8, {0x00, 0x7F, 0x80, 0xFF}, {0x80, 0xFF, 0x00, 0x7F}},
  };
  for (const Case& c : cases) {
    host_test::TempFile file("alsa-capture");
    Bytes pcm;
    for (int i = 0; i < 1000; ++i) pcm.insert(pcm.end(), c.in.begin(), c.in.end());
    {
      // The sink lives in its own block so that it is gone, and the capture file finished, before
      // the file is read back.
      AlsaSink sink(capture_device(file), AlsaFormat{22050, c.channels, c.bits, 10});
      sink.write(pcm);
      sink.drain();
      // The stereo case writes 8000 bytes at 4 per frame, 2000 frames; the mono case writes 4000
      // bytes at 1 per frame, 4000 frames.
      EXPECT_EQ(sink.frames_written(), pcm.size() * 8 / (c.channels * c.bits));
    }
    const Bytes got = mediahost::read_file(file.path());
    ASSERT_EQ(got.size(), pcm.size()) << c.bits << " bits";
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], c.out[i % c.out.size()]) << c.bits << " bits, byte " << i;
    }
  }
}

TEST(AlsaSink, TheNullDeviceCountsNoQueueSoTheClockPacesIt) {
  host_test::TempFile file("alsa-capture");
  AlsaSink sink(capture_device(file), AlsaFormat{44100, 2, 16, 10});
  EXPECT_GT(sink.period_frames(), 0u);
  EXPECT_GE(sink.buffer_frames(), 2 * sink.period_frames());
  EXPECT_FALSE(sink.queued_frames().has_value());
  // Two channels of 16 bits make 4 bytes a frame, so this is exactly one period of silence.
  const Bytes period(sink.period_frames() * 4, 0);
  sink.write(period);
  EXPECT_FALSE(sink.queued_frames().has_value()) << "the null device takes all at once: no pace of its own";
}

TEST(AlsaSink, NamesTheDeviceItCannotOpen) {
  try {
    AlsaSink sink("no_such_device_here", AlsaFormat{});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 can match only at the start, so this is a prefix test. The text after
    // the bracket is left open.
    EXPECT_EQ(std::string(e.what()).rfind("no_such_device_here: cannot open the sound device (", 0), 0u) << e.what();
  }
}

TEST(AlsaSeqInput, WithoutTheSequencerDeviceSaysWhatIsMissing) {
  struct stat st {};
  // Where the device exists the constructor may succeed, and there would be no error to look at.
  if (::stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  mediahost::EventQueue queue;
  mediahost::SteadyClock clock;
  try {
    mediahost::AlsaSeqInput input("midiplay-test", queue, clock);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("ALSA sequencer: cannot open the sequencer"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("/dev/snd/seq is missing"), std::string::npos) << e.what();
  }
}

}  // namespace
#else
// Without ALSA the suite still reports a skipped test instead of silently having none.
TEST(AlsaSink, NeedsAlsa) { GTEST_SKIP() << "ALSA's development files are missing (Debian package libasound2-dev)"; }
#endif
