// The WAV writer: header fields for each format, sizes fixed up at the end, 8-bit samples stored
// unsigned, the pad byte of an odd data chunk, and unknown sizes where the output cannot seek.
#include "mediahost/wav_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "mediahost/source.h"
#include "temp_file.h"

namespace {

using host_test::TempFile;
using mediahost::WavFormat;
using mediahost::WavWriter;

// Feeds short PCM buffers to WavWriter and decodes what reaches a file, a temporary stream or a
// pipe, comparing it with the 44-byte header and the expected samples. The helpers pick
// little-endian numbers and four-letter tags out of the bytes at fixed offsets and check no
// bounds, so the vector must reach past the field. Output is examined once finish() or the
// destructor has run, because the sizes at offsets 4 and 40 depend on all the data written.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8; }
std::string text(const std::vector<uint8_t>& b, size_t at) {
  return std::string(b.begin() + at, b.begin() + at + 4);
}

// The expected values are spelled out: block_align is channels * bits / 8 and byte_rate is
// sample_rate * block_align, so 44100 Hz stereo at 16 bits gives 4 and 176400.
struct FormatCase {
  WavFormat format;
  uint32_t block_align;
  uint32_t byte_rate;
};

class WavHeader : public testing::TestWithParam<FormatCase> {};

TEST_P(WavHeader, DescribesTheFormatAndTheDataWritten) {
  const FormatCase c = GetParam();
  TempFile file("wav");
  // Ten frames make an even number of bytes in every format, so no pad byte follows and the file
  // is exactly 44 bytes longer than the data.
  const std::vector<uint8_t> pcm(c.block_align * 10, 0);
  {
    WavWriter wav(file.path(), c.format);
    wav.write(pcm);
    wav.finish();
  }
  const std::vector<uint8_t> b = mediahost::read_file(file.path());
  ASSERT_EQ(b.size(), 44 + pcm.size());
  EXPECT_EQ(text(b, 0), "RIFF");
  // The form size leaves out its own tag and size field: 44 - 8 = 36, plus the data.
  EXPECT_EQ(le32(b, 4), 36 + pcm.size());
  EXPECT_EQ(text(b, 8), "WAVE");
  EXPECT_EQ(text(b, 12), "fmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u) << "PCM";
  EXPECT_EQ(le16(b, 22), c.format.channels);
  EXPECT_EQ(le32(b, 24), c.format.sample_rate);
  EXPECT_EQ(le32(b, 28), c.byte_rate);
  EXPECT_EQ(le16(b, 32), c.block_align);
  EXPECT_EQ(le16(b, 34), c.format.bits);
  EXPECT_EQ(text(b, 36), "data");
  EXPECT_EQ(le32(b, 40), pcm.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, WavHeader,
                         testing::Values(FormatCase{{44100, 2, 16}, 4, 176400},
                                         FormatCase{{44100, 1, 16}, 2, 88200},
                                         FormatCase{{22050, 2, 8}, 2, 44100},
                                         FormatCase{{22050, 1, 8}, 1, 22050}));

TEST(WavWriter, SixteenBitPcmIsStoredAsItComesInChunks) {
  TempFile file("wav");
  // As little-endian samples these are -32767 and 32767, where a sign flip or a byte swap would
  // show.
  const std::vector<uint8_t> a = {0x01, 0x80, 0xFF, 0x7F};
  const std::vector<uint8_t> b = {0x00, 0x00, 0x34, 0x12};
  {
    WavWriter wav(file.path(), {44100, 1, 16});
    wav.write(a);
    // An empty write between two others adds nothing, so the count is 4 + 0 + 4 = 8.
    wav.write({});
    wav.write(b);
    EXPECT_EQ(wav.data_bytes(), 8u);
    EXPECT_TRUE(wav.seekable());
  }  // the destructor finishes
  const std::vector<uint8_t> bytes = mediahost::read_file(file.path());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.end()),
            (std::vector<uint8_t>{0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x34, 0x12}));
  EXPECT_EQ(le32(bytes, 40), 8u);
}

TEST(WavWriter, EightBitSamplesAreStoredUnsignedAndAnOddChunkIsPadded) {
  TempFile file("wav");
  const std::vector<uint8_t> signed_pcm = {0x00, 0x7F, 0x80, 0xFF, 0x01};  // 0, 127, -128, -1, 1
  {
    WavWriter wav(file.path(), {22050, 1, 8});
    wav.write(signed_pcm);
    wav.finish();
  }
  const std::vector<uint8_t> b = mediahost::read_file(file.path());
  ASSERT_EQ(b.size(), 44u + 5 + 1);
  EXPECT_EQ(le32(b, 40), 5u) << "the pad byte is not data";
  EXPECT_EQ(le32(b, 4), 36u + 5 + 1) << "but the form counts it";
  // Each sample moves up by 128, so -128 becomes 0x00 and -1 becomes 0x7F; the last 0x00 is the
  // pad byte.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.end()),
            (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F, 0x81, 0x00}));
}

// Nothing is written and finish() is not called, so the constructor and destructor alone must
// leave a complete header.
TEST(WavWriter, NoDataMakesAnEmptyDataChunk) {
  TempFile file("wav");
  { WavWriter wav(file.path(), {44100, 2, 16}); }
  const std::vector<uint8_t> b = mediahost::read_file(file.path());
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(le32(b, 4), 36u);
  EXPECT_EQ(le32(b, 40), 0u);
}

TEST(WavWriter, SeekableStreamGetsItsHeaderFixedWhereItBegan) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  std::fputs("xy", stream);  // the header goes after whatever the stream already holds
  {
    WavWriter wav(stream, {44100, 2, 16}, "temporary file");
    const std::vector<uint8_t> pcm(8, 1);
    wav.write(pcm);
    wav.finish();
  }
  // The writer leaves a stream it was handed open, so the test can still read it and closes it
  // itself.
  std::rewind(stream);
  // The buffer is larger than the 54 bytes expected, so surplus output would show in the size.
  std::vector<uint8_t> b(60);
  b.resize(std::fread(b.data(), 1, b.size(), stream));
  std::fclose(stream);
  ASSERT_EQ(b.size(), 2u + 44 + 8);
  EXPECT_EQ(text(b, 2), "RIFF");
  // The header starts at offset 2, so its sizes belong at 6 and 42; counting from the start of the
  // stream would overwrite other fields.
  EXPECT_EQ(le32(b, 2 + 4), 36u + 8);
  EXPECT_EQ(le32(b, 2 + 40), 8u);
}

TEST(WavWriter, PipeGetsTheSizesThatMeanUnknown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "wb");
  ASSERT_NE(out, nullptr);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
  });
  {
    WavWriter wav(out, {22050, 1, 8}, "pipe");
    EXPECT_FALSE(wav.seekable());
    const std::vector<uint8_t> pcm = {1, 2, 3};
    wav.write(pcm);
    wav.finish();
  }
  // The reader's loop ends only when the write end is closed, so closing must come before the join
  // or the join would wait forever.
  std::fclose(out);
  reader.join();
  close(fds[0]);
  // The pad byte needs no seeking, so three data bytes are still followed by one.
  ASSERT_EQ(received.size(), 44u + 3 + 1);
  EXPECT_EQ(le32(received, 4), WavWriter::kUnknownSize);
  EXPECT_EQ(le32(received, 40), WavWriter::kUnknownSize);
  EXPECT_EQ(received[44], 0x81);
}

// Each case changes one field of an accepted format: the rate, the channels, then the bits.
TEST(WavWriter, RefusesFormatsOutsideTheDecodersOutput) {
  TempFile file("wav");
  EXPECT_THROW(WavWriter(file.path(), {48000, 2, 16}), std::invalid_argument);
  EXPECT_THROW(WavWriter(file.path(), {44100, 3, 16}), std::invalid_argument);
  EXPECT_THROW(WavWriter(file.path(), {44100, 2, 24}), std::invalid_argument);
}

TEST(WavWriter, UncreatableFileIsNamedInTheError) {
  try {
    WavWriter wav("/nonexistent/dir/out.wav", {44100, 2, 16});
    // FAIL() returns from the test and throws nothing, so the handler below does not catch it.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/out.wav"), std::string::npos) << e.what();
  }
}

TEST(WavWriter, WriteAfterFinishIsALogicError) {
  TempFile file("wav");
  WavWriter wav(file.path(), {44100, 2, 16});
  wav.finish();
  wav.finish();  // once is enough; again does nothing
  const std::vector<uint8_t> pcm(4, 0);
  EXPECT_THROW(wav.write(pcm), std::logic_error);
}

TEST(WavWriter, FullDeviceIsReportedByFinish) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this system";
  // /dev/full opens normally and fails writes for lack of space. Buffering can delay that error
  // until a flush, so both write() and finish() are inside the try.
  WavWriter wav("/dev/full", {44100, 2, 16});
  const std::vector<uint8_t> pcm(4, 0);
  try {
    wav.write(pcm);
    wav.finish();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
  }
}

}  // namespace
