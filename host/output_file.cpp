// Outputs written beside their target and renamed into place, and the signal handler that removes
// what an interrupted tool leaves half written.
#include "mediahost/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace mediahost {
namespace {

// The temporary files alive now, where a signal handler can read them: a handler may only call
// async-signal-safe functions, so the names sit in fixed buffers, published by a flag set after the
// name is complete and cleared before the buffer is reused.
constexpr int kSlots = 16;
constexpr size_t kPathBytes = 4096;
char g_paths[kSlots][kPathBytes];
volatile std::sig_atomic_t g_used[kSlots];
std::mutex g_slots_mutex;  // between threads registering at once; never taken by the handler

int register_temporary(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= kPathBytes) return -1;  // not removed on a signal; a name this long is unheard of
  std::lock_guard lock(g_slots_mutex);
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) continue;
    std::memcpy(g_paths[i], text.c_str(), text.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_used[i] = 1;
    return i;
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(g_slots_mutex);
  g_used[slot] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

extern "C" void remove_temporaries_and_exit(int signal_number) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) ::unlink(g_paths[i]);
  }
  ::_exit(128 + signal_number);
}

[[noreturn]] void fail(const char* what, const std::string& name, int error) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + name);
}

// ".NAME.PID-N.tmp" beside the target: hidden, and never a name a user chose.
std::filesystem::path temporary_name(const std::filesystem::path& target, unsigned n) {
  std::string stem = target.filename().string().substr(0, 200);  // room left under NAME_MAX
  const std::string name = "." + stem + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
  const std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(name) : dir / name;
}

constexpr size_t kFileBuffer = 256 * 1024;  // bytes gathered per write: a system call is not free

// The signals whose handler removes the temporary files.
constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ};

// Holds the cleanup signals back in this thread while it lives: a temporary file is created and
// registered under it, so that a signal cannot arrive between the two and leave the file behind.
// (Threads the host starts run with these signals blocked: they reach the thread that holds this.)
class SignalsHeldBack {
 public:
  SignalsHeldBack() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeldBack() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path) {
  if (path == "-") {
    name_ = "standard output";
    file_ = stdout;
    return;
  }
  name_ = path.string();
  target_ = path;
  struct stat existing {};
  bool replace = false;
  if (::stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) fail("cannot create", name_, EISDIR);
    if (!S_ISREG(existing.st_mode)) {  // a device, a FIFO: written where it is, never replaced
      file_ = std::fopen(path.c_str(), "wb");
      if (file_ == nullptr) fail("cannot open", name_, errno);
      owned_ = true;
      return;
    }
    replace = true;
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (!error) target_ = real;  // a link: replace the file it points to, not the link
  } else if (errno != ENOENT) {
    fail("cannot create", name_, errno);
  }

  static std::atomic<unsigned> counter{0};
  int fd = -1;
  const SignalsHeldBack held_back;
  for (;;) {
    temporary_ = temporary_name(target_, counter++);
    fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) {
      temporary_.clear();
      fail("cannot create", name_, errno);
    }
  }
  slot_ = register_temporary(temporary_);
  if (replace) {  // the replacement keeps the old file's permissions and, where allowed, its owner
    (void)!::fchown(fd, existing.st_uid, existing.st_gid);
    (void)!::fchmod(fd, existing.st_mode & 07777);
  }
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    discard();
    fail("cannot create", name_, error);
  }
  owned_ = true;
  buffer_ = std::make_unique<char[]>(kFileBuffer);
  std::setvbuf(file_, buffer_.get(), _IOFBF, kFileBuffer);
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  if (file_ != nullptr && owned_) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  unregister_temporary(slot_);
  slot_ = -1;
}

void OutputFile::commit() {
  if (file_ == nullptr) throw std::logic_error("OutputFile: commit() twice");
  int error = 0;
  if (std::fflush(file_) != 0) error = errno;
  // The data reaches the disk before the name does, so that a crash cannot leave an empty file
  // where the old one was.
  if (error == 0 && !temporary_.empty() && ::fsync(fileno(file_)) != 0) error = errno;
  if (owned_) {
    if (std::fclose(file_) != 0 && error == 0) error = errno;
    file_ = nullptr;
  }
  if (error == 0 && !temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      error = errno;
    } else {
      temporary_.clear();  // it is the target now
    }
  }
  file_ = nullptr;
  discard();
  if (error != 0) fail("cannot write", name_, error);
}

void write_output(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  OutputFile out(path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), out.stream()) != bytes.size()) {
    fail("cannot write", out.name(), errno);
  }
  out.commit();
}

void refuse_same_file(const std::filesystem::path& output,
                      std::initializer_list<std::pair<std::filesystem::path, const char*>> inputs) {
  struct stat out {};
  if (output.empty() || output == "-" || ::stat(output.c_str(), &out) != 0) return;
  for (const auto& [path, what] : inputs) {
    struct stat in {};
    if (path.empty() || path == "-" || ::stat(path.c_str(), &in) != 0) continue;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      throw std::runtime_error(output.string() + ": is " + what + "; name another output file");
    }
  }
}

void remove_temporary_files_on_signals() {
  for (const int signal_number : kCleanupSignals) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_exit;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace mediahost
