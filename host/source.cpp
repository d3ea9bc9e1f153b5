// Files and byte images as the decoder's inputs.
#include "mediahost/source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace mediahost {

struct Source::State {
  std::filesystem::path path{};
  std::string label{};  // the name of a byte source, if it has one
  std::mutex mutex{};
  std::shared_ptr<const Bytes> image{};  // for a file: set once read
};

Bytes read_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  Bytes bytes;
  // A regular file is read in one go straight into place (a bank is megabytes: growing the buffer
  // chunk by chunk copied it several times over); whatever else there is, or comes, in chunks.
  std::error_code no_size;
  const auto size = std::filesystem::file_size(path, no_size);
  if (!no_size && size > 0) {
    bytes.resize(size);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  }
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) != 0) bytes.insert(bytes.end(), chunk, chunk + got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(error));
  return bytes;
}

Source Source::file(std::filesystem::path path) {
  if (path.empty()) throw std::invalid_argument("a file source needs a path");
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  return Source(std::move(state));
}

Source Source::bytes(Bytes bytes) { return Source::bytes(std::make_shared<const Bytes>(std::move(bytes))); }

Source Source::bytes(std::shared_ptr<const Bytes> bytes) {
  if (bytes == nullptr) throw std::invalid_argument("a byte source needs bytes");
  auto state = std::make_shared<State>();
  state->image = std::move(bytes);
  return Source(std::move(state));
}

Source Source::bytes(Bytes bytes, std::string name) {
  Source source = Source::bytes(std::move(bytes));
  source.state_->label = std::move(name);
  return source;
}

bool Source::is_file() const { return !state_->path.empty(); }

const std::filesystem::path& Source::path() const { return state_->path; }

std::string Source::name() const {
  if (is_file()) return state_->path.string();
  return state_->label.empty() ? std::string("<memory>") : state_->label;
}

std::shared_ptr<const Bytes> Source::bytes() const {
  std::lock_guard lock(state_->mutex);
  if (state_->image == nullptr) state_->image = std::make_shared<const Bytes>(read_file(state_->path));
  return state_->image;
}

bool Source::same_as(const Source& other) const {
  if (state_ == other.state_) return true;
  if (is_file() != other.is_file()) return false;
  if (!is_file()) return bytes() == other.bytes();
  std::error_code ec_a;
  std::error_code ec_b;
  const auto a = std::filesystem::weakly_canonical(path(), ec_a);
  const auto b = std::filesystem::weakly_canonical(other.path(), ec_b);
  return ec_a || ec_b ? path() == other.path() : a == b;
}

}  // namespace mediahost
