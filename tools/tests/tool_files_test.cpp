// The tools never destroy what they did not create: midirender, mkbank and midiplay run as child
// processes against a device node, an existing file whose replacement fails to write, an output
// that is the input, and a signal in the middle of a render or of live play.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// TOOL_EMULATOR: the emulator prefix of a cross build (comma-separated), or empty.
std::vector<std::string> tool_command(const char* tool) {
  std::vector<std::string> command;
  std::stringstream emulator(TOOL_EMULATOR);
  for (std::string word; std::getline(emulator, word, ',');)
    if (!word.empty()) command.push_back(word);
  command.emplace_back(tool);
  return command;
}

struct Outcome {
  int status = 0;  // as waitpid reports it
  std::string err;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

class Child {
 public:
  // Starts `tool` with `args` in `dir`; `setup` runs in the child before exec.
  Child(const char* tool, const std::vector<std::string>& args, const fs::path& dir,
        const std::function<void()>& setup = {}) {
    std::vector<std::string> command = tool_command(tool);
    command.insert(command.end(), args.begin(), args.end());
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDERR_FILENO);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(126);
      if (setup) setup();
      std::vector<char*> argv;
      for (auto& word : command) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());  // the emulator of a cross build is found on PATH
      _exit(127);
    }
    close(pipe_fds[1]);
    err_fd_ = pipe_fds[0];
  }
  pid_t pid() const { return pid_; }
  Outcome wait() {
    Outcome run;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_fd_, buffer, sizeof buffer)) > 0) run.err.append(buffer, static_cast<size_t>(n));
    close(err_fd_);
    waitpid(pid_, &run.status, 0);
    return run;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

Outcome run(const char* tool, const std::vector<std::string>& args, const fs::path& dir,
        const std::function<void()>& setup = {}) {
  return Child(tool, args, dir, setup).wait();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Waits until `dir` holds a file of at least `min_size` bytes whose name starts with `prefix` (a
// tool's temporary file); false if the child ends first.
bool wait_for_file(const fs::path& dir, const std::string& prefix, pid_t child, uintmax_t min_size) {
  for (;;) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::error_code error;
      const uintmax_t size = fs::file_size(entry.path(), error);
      if (entry.path().filename().string().starts_with(prefix) && !error && size >= min_size) return true;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A fresh directory under the build tree (not /tmp, which may forbid device nodes), with a short
// event script; removed with everything in it.
class ToolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::current_path() / ("tool-files-" + std::to_string(getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_text(dir_ / "song.events", "0 0xC0 0 0 0\n0 0x90 0 60 100\n500 0x80 0 60 0\n1000 end\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

constexpr const char* kOld = "the old content, which must survive\n";

TEST_F(ToolFiles, DeviceNodeIsWrittenInPlaceAndNeverRemoved) {
  // A node of the kernel's "full" device: every write fails with ENOSPC.
  if (mknod((dir_ / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno) << ")";
  }
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {MIDIRENDER, {"--events", "song.events", "full"}, "full: No space left on device"},
      {MIDIRENDER, {"--raw", "--events", "song.events", "full"}, "full: No space left on device"},
      {MKBANK, {"synth", "-o", "full"}, "full: No space left on device"},
      {MIDIPLAY, {"--output", "full", EXAMPLE_SONG}, "full: cannot write (No space left on device)"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.tool, c.args, dir_);
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat((dir_ / "full").c_str(), &st), 0) << "the device node is gone after " << c.args[0];
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"full", "song.events"}));
  }
}

TEST_F(ToolFiles, FailedWriteLeavesTheOldFileUntouched) {
  // The child may write 8 KiB per file: the replacement fails part way with EFBIG.
  const auto limit = [] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &small);
  };
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* target;
    const char* message;
  } cases[] = {
      {MIDIRENDER, {"--events", "song.events", "out.wav"}, "out.wav", "out.wav: File too large"},
      {MIDIRENDER, {"--raw", "--events", "song.events", "out.raw"}, "out.raw", "out.raw: File too large"},
      {MKBANK, {"synth", "-o", "out.bank"}, "out.bank", "out.bank: File too large"},
      {MIDIPLAY, {"-q", "--output", "out.raw", EXAMPLE_SONG}, "out.raw", "out.raw: cannot write (File too large)"},
  };
  for (const auto& c : cases) {
    write_text(dir_ / c.target, kOld);
    const Outcome r = run(c.tool, c.args, dir_, limit);
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_text(dir_ / c.target), kOld);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{c.target, "song.events"}));  // no temporary file left
    fs::remove(dir_ / c.target);
  }
}

TEST_F(ToolFiles, ReplacedFileKeepsItsPermissionsAndLinksStay) {
  write_text(dir_ / "out.wav", kOld);
  chmod((dir_ / "out.wav").c_str(), 0640);
  fs::create_symlink("out.wav", dir_ / "link.wav");
  const Outcome r = run(MIDIRENDER, {"-q", "--events", "song.events", "link.wav"}, dir_);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.wav"));
  EXPECT_EQ(read_text(dir_ / "out.wav").substr(0, 4), "RIFF");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "out.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"link.wav", "out.wav", "song.events"}));
}

TEST_F(ToolFiles, OutputThatIsAnInputIsRefused) {
  write_text(dir_ / "a.sf2", kOld);
  fs::create_directories(dir_ / "sub");
  fs::create_hard_link(dir_ / "song.events", dir_ / "hard.events");
  const std::string script = read_text(dir_ / "song.events");
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {MIDIRENDER, {"--events", "song.events", "song.events"}, "song.events: is the event script being rendered"},
      {MIDIRENDER, {"--events", "song.events", "sub/../hard.events"}, "is the event script being rendered"},
      {MIDIRENDER, {"--events", "song.events", "--plot", "song.events", "x.wav"}, "is the event script"},
      {MIDIRENDER, {"--events", "song.events", "--plot", "x.wav", "x.wav"}, "x.wav: is the audio output too"},
      {MKBANK, {"import-sf2", "a.sf2", "-o", "sub/../a.sf2"}, "a.sf2: is the SoundFont being imported"},
      {MIDIPLAY, {"--output", "sub/../hard.events", "song.events"}, "is the MIDI file being played"},
      {MIDIPLAY, {"--midi-in", "song.events", "--output", "song.events"}, "song.events: is the MIDI input"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.tool, c.args, dir_);
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_text(dir_ / "song.events"), script);
    EXPECT_EQ(read_text(dir_ / "a.sf2"), kOld);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.sf2", "hard.events", "song.events", "sub"}));
  }
  // The bank is an input too.
  write_text(dir_ / "x.bank", kOld);
  const Outcome r = run(MIDIRENDER, {"--bank", "x.bank", "--events", "song.events", "x.bank"}, dir_);
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_NE(r.err.find("x.bank: is the sound bank"), std::string::npos) << r.err;
  EXPECT_EQ(read_text(dir_ / "x.bank"), kOld);
}

TEST_F(ToolFiles, SignalMidRenderRemovesTheTemporaryFileAndKeepsTheOldOne) {
  // Half an hour of music: long enough to be caught in the middle, at the smallest format.
  write_text(dir_ / "long.events", "0 0xC0 0 0 0\n0 0x90 0 60 100\n1800000 end\n");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    write_text(dir_ / "out.wav", kOld);
    Child child(MIDIRENDER, {"--rate", "22050", "--channels", "1", "--bits", "8", "--plot", "out.svg", "--events",
                             "long.events", "out.wav"},
                dir_);
    // Waits until the temporary file holds audio: the render is under way.
    ASSERT_TRUE(wait_for_file(dir_, ".out.wav.", child.pid(), 1)) << "the render ended before the signal";
    kill(child.pid(), signal_number);
    const Outcome r = child.wait();
    EXPECT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(r.exit_code(), 128 + signal_number) << r.err;
    EXPECT_EQ(read_text(dir_ / "out.wav"), kOld);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"long.events", "out.wav", "song.events"}));
  }
}

TEST_F(ToolFiles, LivePlayKeepsItsFileWhenStoppedAndRemovesItOnOtherSignals) {
  // Ctrl-C and SIGTERM are how live play ends: the file is finished and kept. Any other signal
  // that stops the player leaves the old file as it was and no temporary file.
  const struct {
    int signal_number;
    int code;
    bool kept;
  } cases[] = {{SIGINT, 130, true}, {SIGTERM, 143, true}, {SIGHUP, 128 + SIGHUP, false}};
  // Live input on standard input that never ends: the player holds the pipe's write end itself.
  const auto endless_input = [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(125);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  };
  for (const auto& c : cases) {
    write_text(dir_ / "out.raw", kOld);
    Child child(MIDIPLAY, {"-q", "--midi-in", "-", "--output", "out.raw"}, dir_, endless_input);
    ASSERT_TRUE(wait_for_file(dir_, ".out.raw.", child.pid(), 0)) << "the player ended before the signal";
    kill(child.pid(), c.signal_number);
    const Outcome r = child.wait();
    EXPECT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(r.exit_code(), c.code) << r.err;
    EXPECT_EQ(read_text(dir_ / "out.raw") != kOld, c.kept) << strsignal(c.signal_number);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"out.raw", "song.events"})) << strsignal(c.signal_number);
  }
}

}  // namespace
