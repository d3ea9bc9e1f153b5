// The output file's contract: a regular target is replaced only by commit(), anything else is
// written in place and left where it is, and an input named as the output is refused.
#include "mediahost/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the output file against real files in a directory made for each test, where counting the
// entries reveals a temporary file left behind. Regular targets are checked before, without and
// after commit(); a FIFO is checked for being written directly, with a reader on another thread.
// The last test covers the separate check that compares an output path with the inputs by the file
// they reach, not by spelling.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. Leftovers under the
    // same name are removed first, as they would upset entries().
    dir_ = fs::temp_directory_path() / ("output-file-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  size_t entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(OutputFileTest, RegularTargetIsReplacedOnlyByCommit) {
  const fs::path target = dir_ / "out.bin";
  std::ofstream(target) << "old";
  {
    // The inner scope makes the destructor run before the checks below it, which is the path of a
    // rendering that fails halfway.
    mediahost::OutputFile out(target);
    EXPECT_FALSE(out.in_place());
    std::fputs("new", out.stream());
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(), 2u);  // the target and the temporary file beside it
  }  // dropped without commit()
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), 1u);
  {
    mediahost::OutputFile out(target);
    std::fputs("new", out.stream());
    out.commit();
  }
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, FifoIsWrittenInPlaceAndStays) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, so the reader must already be on its
  // own thread. It reads until the writer closes, hence get() comes after the scope.
  auto reader = std::async(std::launch::async, [&] { return read(fifo); });
  {
    mediahost::OutputFile out(fifo);
    EXPECT_TRUE(out.in_place());
    std::fputs("through the pipe", out.stream());
    out.commit();
  }
  EXPECT_EQ(reader.get(), "through the pipe");
  // lstat looks at the directory entry itself, so a regular file renamed over the FIFO would show
  // up here.
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, AnInputUnderAnotherNameIsRefused) {
  const fs::path input = dir_ / "song.mid";
  std::ofstream(input) << "MThd";
  // A hard link shares the inode under another name, so comparing path strings would not catch it.
  fs::create_hard_link(input, dir_ / "same.mid");
  EXPECT_THROW(mediahost::refuse_same_file(dir_ / "same.mid", {{input, "the song"}}), std::runtime_error);
  EXPECT_THROW(mediahost::refuse_same_file(dir_ / "." / "song.mid", {{input, "the song"}}), std::runtime_error);
  EXPECT_NO_THROW(mediahost::refuse_same_file(dir_ / "new.wav", {{input, "the song"}}));
  EXPECT_NO_THROW(mediahost::refuse_same_file("-", {{input, "the song"}}));
  try {
    // The "-" entry must be passed over for the search to reach the second input, whose label then
    // goes into the message.
    mediahost::refuse_same_file(input, {{"-", "standard input"}, {input, "the MIDI file being rendered"}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), input.string() + ": is the MIDI file being rendered; name another output file");
  }
}

}  // namespace
