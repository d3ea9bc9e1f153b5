// Where the bytes of a sound bank or a MIDI file come from: a file, or bytes held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mediahost {

using Bytes = std::vector<uint8_t>;

// Reads a whole file; throws std::runtime_error naming the file and the reason on failure.
Bytes read_file(const std::filesystem::path& path);

// A file path or an image of bytes. Copies are cheap and share state: a file read into memory
// through any copy (bytes()) is read once and shared by all of them.
class Source {
 public:
  static Source file(std::filesystem::path path);
  static Source bytes(Bytes bytes);
  static Source bytes(std::shared_ptr<const Bytes> bytes);
  // Bytes with a name for messages, e.g. "standard input".
  static Source bytes(Bytes bytes, std::string name);

  bool is_file() const;
  const std::filesystem::path& path() const;  // empty for bytes
  // The path, the name given with the bytes, or "<memory>", for messages.
  std::string name() const;
  // The bytes: the image, or the file read whole on first use (throws as read_file does).
  std::shared_ptr<const Bytes> bytes() const;
  // The same source: the same copy family, the same file, or the same image.
  bool same_as(const Source& other) const;

 private:
  struct State;
  explicit Source(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mediahost
