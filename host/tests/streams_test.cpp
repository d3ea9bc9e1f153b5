// Stream callbacks over files and over bytes in memory: the callback contract (whole elements,
// short reads, seeks that fail without moving, tell, close), and memory-image descriptors that the
// library reads in place.
#include "mediahost/streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "mediahost/source.h"

#include "io/stream.h"
#include "temp_file.h"

namespace {

using host_test::TempFile;
using mediahost::MemorySource;

enum class Backing { File, Memory };

// Each byte equals its offset, so a value read back tells where it came from; after 255 the values
// start again at 0.
std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

// The same contract checks for both callback sets, over the bytes 0, 1, ..., 8.
class CallbackStream : public testing::TestWithParam<Backing> {
 protected:
  // The file descriptor keeps the path pointer it is given, so the string lives in path_ for as
  // long as the stream does.
  void SetUp() override {
    if (GetParam() == Backing::File) {
      file_ = std::make_unique<TempFile>("streams", bytes_);
      path_ = file_->string();
      ops_ = mediahost::file_ops();
      stream_ = mediahost::file_stream(path_.c_str());
    } else {
      memory_ = MemorySource{bytes_.data(), static_cast<uint32_t>(bytes_.size())};
      ops_ = mediahost::memory_source_ops();
      stream_ = mediahost::callback_stream(&memory_);
    }
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks the
    // handle for null.
    ASSERT_EQ(ops_.open(stream_.source, &stream_.handle, "rb"), 0);
    ASSERT_NE(stream_.handle, nullptr);
  }
  void TearDown() override {
    if (stream_.handle != nullptr) {
      EXPECT_EQ(ops_.close(stream_.handle), 0);
    }
  }

  // The callback takes the number of elements wanted and answers through the same pointer with the
  // number stored.
  uint32_t read(void* dst, uint32_t size, uint32_t count) {
    ops_.read(dst, size, &count, stream_.handle);
    return count;
  }
  int32_t seek(int32_t offset, int32_t origin) { return ops_.seek(stream_.handle, offset, origin); }
  uint32_t tell() {
    uint32_t position = 0;
    ops_.tell(stream_.handle, &position);
    return position;
  }

  // Nine is not a multiple of 4, so reading 4-byte elements leaves one byte over.
  std::vector<uint8_t> bytes_ = counting_bytes(9);
  std::unique_ptr<TempFile> file_;
  std::string path_;
  MemorySource memory_{};
  MidiStreamOps ops_{};
  MidiStream stream_{};
};

TEST_P(CallbackStream, ReadStoresOnlyTheWholeElementsThatAreLeft) {
  std::array<uint8_t, 40> dst{};
  // 0xEE does not occur in the stream, so a stray write to dst[8] would show.
  dst.fill(0xEE);
  EXPECT_EQ(read(dst.data(), 4, 10), 2u);
  EXPECT_EQ(tell(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[i], i);
  EXPECT_EQ(dst[8], 0xEE) << "no part of an element is stored";
  EXPECT_EQ(read(dst.data(), 1, 5), 1u) << "the byte that did not make an element is still there";
  EXPECT_EQ(dst[0], 8);
}

TEST_P(CallbackStream, ReadAtTheEndOrOfEmptyElementsStoresNothing) {
  uint8_t dst[16] = {};
  ASSERT_EQ(read(dst, 1, 16), 9u);
  EXPECT_EQ(read(dst, 1, 1), 0u);
  ASSERT_EQ(seek(0, MIDI_SEEK_SET), 0);
  // Elements of no bytes count as none read, and the position stays where it was.
  EXPECT_EQ(read(dst, 0, 3), 0u);
  EXPECT_EQ(tell(), 0u);
}

// The steps are 3, then 3 - 1 = 2, then 9 - 2 = 7, where the byte read is 7 as well.
TEST_P(CallbackStream, SeekMovesFromEachOriginAndAnswersZero) {
  EXPECT_EQ(seek(3, MIDI_SEEK_SET), 0);
  EXPECT_EQ(tell(), 3u);
  EXPECT_EQ(seek(-1, MIDI_SEEK_CUR), 0);
  EXPECT_EQ(tell(), 2u);
  EXPECT_EQ(seek(-2, MIDI_SEEK_END), 0);
  EXPECT_EQ(tell(), 7u);
  uint8_t b = 0;
  EXPECT_EQ(read(&b, 1, 1), 1u);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(seek(0, MIDI_SEEK_END), 0) << "the end itself is a position";
  EXPECT_EQ(read(&b, 1, 1), 0u);
}

// From position 4, -5 would lead to -1 and 6 to 10, just outside the valid range of 0 to 9.
TEST_P(CallbackStream, SeekOutsideTheStreamFailsWithoutMoving) {
  ASSERT_EQ(seek(4, MIDI_SEEK_SET), 0);
  EXPECT_NE(seek(-1, MIDI_SEEK_SET), 0);
  EXPECT_NE(seek(-5, MIDI_SEEK_CUR), 0);
  EXPECT_NE(seek(6, MIDI_SEEK_CUR), 0);
  EXPECT_NE(seek(1, MIDI_SEEK_END), 0);
  EXPECT_NE(seek(0, 3), 0) << "unknown origin";
  EXPECT_EQ(tell(), 4u);
}

TEST_P(CallbackStream, OpenRefusesEveryModeButRbAndLeavesTheHandle) {
  // The variable holds its own address, a value that is not null, so the last check shows that no
  // refused open wrote to it.
  void* handle = &handle;
  EXPECT_NE(ops_.open(stream_.source, &handle, "r"), 0);
  EXPECT_NE(ops_.open(stream_.source, &handle, "wb"), 0);
  EXPECT_NE(ops_.open(stream_.source, &handle, nullptr), 0);
  EXPECT_NE(ops_.open(nullptr, &handle, "rb"), 0);
  EXPECT_EQ(handle, &handle);
}

// Both handles come from the same source, so the position has to belong to the handle: moving one
// to 5 leaves the other at 0.
TEST_P(CallbackStream, EachOpenHasItsOwnPosition) {
  void* second = nullptr;
  ASSERT_EQ(ops_.open(stream_.source, &second, "rb"), 0);
  ASSERT_EQ(seek(5, MIDI_SEEK_SET), 0);
  uint32_t position = 0;
  ops_.tell(second, &position);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(ops_.close(second), 0);
}

TEST_P(CallbackStream, CloseOfNoHandleFails) { EXPECT_NE(ops_.close(nullptr), 0); }

// The library's side of closing: the callback is called once, the second close answers -5.
int32_t (*g_real_close)(void*) = nullptr;
// The close callback is a plain function pointer and cannot capture anything, so the count and the
// wrapped function are globals that the test sets before use.
int g_closes = 0;
int32_t counting_close(void* handle) {
  ++g_closes;
  return g_real_close(handle);
}

TEST_P(CallbackStream, ClosingTwiceThroughTheLibraryClosesOnce) {
  MidiCallbackTable table{};
  table.bankOps = ops_;
  g_real_close = ops_.close;
  table.bankOps.close = counting_close;
  g_closes = 0;
  EXPECT_EQ(midiCloseStream(&stream_, kBankOps, &table), 0);
  EXPECT_EQ(midiCloseStream(&stream_, kBankOps, &table), MIDI_ERR_INVALID);
  EXPECT_EQ(g_closes, 1);
  EXPECT_EQ(stream_.handle, nullptr);
  // The closed descriptor can be opened again, which also gives TearDown a live handle to close.
  ASSERT_EQ(midiOpenStream(&stream_, kBankOps, &table), 0);
  // Where the callback answers 0 for success, the library answers 2 here. A result of 0 can
  // therefore mean failure, and the tell below shows that the position is still 2.
  EXPECT_EQ(midiSeekStream(&stream_, kBankOps, &table, 2, MIDI_SEEK_SET), 2);
  EXPECT_EQ(midiSeekStream(&stream_, kBankOps, &table, 20, MIDI_SEEK_SET), 0) << "a failed seek reads as 0";
  EXPECT_EQ(midiTellStream(&stream_, kBankOps, &table), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backings, CallbackStream, testing::Values(Backing::File, Backing::Memory),
                         [](const testing::TestParamInfo<Backing>& info) {
                           // These names replace the parameter's index at the end of each test's
                           // name.
                           return info.param == Backing::File ? "File" : "Memory";
                         });

TEST(FileOps, OpeningAMissingFileFailsAndSaysWhy) {
  const MidiStreamOps ops = mediahost::file_ops();
  MidiStream stream = mediahost::file_stream("/nonexistent/bank.bin");
  EXPECT_NE(ops.open(stream.source, &stream.handle, "rb"), 0);
  EXPECT_EQ(stream.handle, nullptr);
  // The open call only reports that it failed; the reason is fetched separately, straight after
  // it.
  EXPECT_EQ(mediahost::last_open_error(), std::errc::no_such_file_or_directory);
}

// Linux lets a directory be opened for reading and fails only on the read, so the open callback
// has to turn it away itself.
TEST(FileOps, OpeningADirectoryFails) {
  const MidiStreamOps ops = mediahost::file_ops();
  const std::string dir = std::filesystem::temp_directory_path().string();
  MidiStream stream = mediahost::file_stream(dir.c_str());
  EXPECT_NE(ops.open(stream.source, &stream.handle, "rb"), 0);
  EXPECT_EQ(stream.handle, nullptr);
  EXPECT_EQ(mediahost::last_open_error(), std::errc::not_supported);
}

TEST(FileOps, StreamDescriptorNamesThePathAsItsSource) {
  const char* path = "song.mid";
  const MidiStream stream = mediahost::file_stream(path);
  // This compares addresses, not text: the descriptor holds the caller's pointer, so the string
  // must outlive its use.
  EXPECT_EQ(stream.source, path);
  EXPECT_EQ(stream.handle, nullptr);
  EXPECT_EQ(stream.type, uint32_t{MIDI_STREAM_FILE});
}

TEST(MemoryStream, DescriptorCoversTheImageFromItsFirstByte) {
  const std::vector<uint8_t> bytes = counting_bytes(9);
  const MidiStream stream = mediahost::memory_stream(bytes);
  EXPECT_EQ(stream.handle, bytes.data());
  EXPECT_EQ(stream.cursor, bytes.data());
  EXPECT_EQ(stream.size, 9u);
  EXPECT_EQ(stream.type, uint32_t{MIDI_STREAM_MEMORY});
}

TEST(MemoryStream, LibraryReadsTheImageInPlace) {
  const std::vector<uint8_t> bytes = counting_bytes(9);
  MidiStream stream = mediahost::memory_stream(bytes);
  // The callbacks in this table are all null, so the read can only work by copying from the image.
  // Of ten 4-byte elements two fit, which leaves the cursor at 8.
  const MidiCallbackTable table{};
  uint8_t dst[40] = {};
  EXPECT_EQ(midiReadStream(&stream, kBankOps, &table, dst, 4, 10), 2u);
  EXPECT_EQ(stream.cursor, bytes.data() + 8);
  EXPECT_EQ(std::memcmp(dst, bytes.data(), 8), 0);
}

TEST(MemoryStream, EmptyImageIsAnEmptyStream) {
  const MidiStream stream = mediahost::memory_stream({});
  EXPECT_EQ(stream.size, 0u);
  EXPECT_EQ(stream.type, uint32_t{MIDI_STREAM_MEMORY});
}

// A size of 4 promises bytes that a null pointer cannot supply.
TEST(MemorySourceOps, SourceWithoutBytesButWithASizeDoesNotOpen) {
  MemorySource source{nullptr, 4};
  MidiStream stream = mediahost::callback_stream(&source);
  EXPECT_NE(mediahost::memory_source_ops().open(stream.source, &stream.handle, "rb"), 0);
  EXPECT_EQ(stream.handle, nullptr);
}

// A file is read whole: a regular one in one go, a pipe (no size to go by) chunk by chunk.
TEST(ReadFile, RegularFilesAndPipesAreReadWhole) {
  // This is more than the 64 KiB a Linux pipe holds by default, so the writer has to wait for the
  // reader along the way.
  std::vector<uint8_t> bytes(150001);
  // i * 7 alone repeats every 256 bytes; i / 251 breaks that (index 0 gives 0, index 256 gives 1),
  // so a lost or repeated chunk changes the contents.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (const size_t size : {size_t{0}, size_t{1}, bytes.size()}) {
    SCOPED_TRACE(size);
    const std::span<const uint8_t> part(bytes.data(), size);
    const TempFile file("read-file", part);
    EXPECT_EQ(mediahost::read_file(file.path()), std::vector<uint8_t>(part.begin(), part.end()));

    // Only the name is reserved here, because mkfifo fails if the path already exists.
    const TempFile pipe("read-pipe");
    ASSERT_EQ(mkfifo(pipe.string().c_str(), 0600), 0);
    // Opening a FIFO blocks until its other end is opened too, so writing and reading need
    // separate threads.
    std::thread writer([&] {
      std::FILE* out = std::fopen(pipe.string().c_str(), "wb");
      if (out == nullptr) return;
      std::fwrite(part.data(), 1, part.size(), out);
      std::fclose(out);
    });
    const mediahost::Bytes got = mediahost::read_file(pipe.path());
    writer.join();
    EXPECT_EQ(got, std::vector<uint8_t>(part.begin(), part.end()));
  }
}

}  // namespace
