// A file in the temporary directory for one test, removed when the test ends.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "mediahost/bank_writer.h"

namespace host_test {

// Builds a unique path from a stem, the process id and a shared counter; the stem-only constructor
// creates nothing there, so a test can make a file or pipe itself.
class TempFile {
 public:
  explicit TempFile(const std::string& stem)
      : path_(std::filesystem::temp_directory_path() /
              (stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter()++))) {}
  TempFile(const std::string& stem, std::span<const uint8_t> bytes) : TempFile(stem) {
    mediahost::write_bytes(path_, bytes);
  }
  ~TempFile() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which in a destructor
    // would end the program.
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::filesystem::path path_;
};

}  // namespace host_test
