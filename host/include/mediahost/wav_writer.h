// A WAV writer for the decoder's PCM: 8- or 16-bit, mono or stereo, 22050 or 44100 Hz.
//
//   mediahost::WavWriter wav("out.wav", {.sample_rate = 44100, .channels = 2, .bits = 16});
//   decoder.play(song, [&](std::span<const uint8_t> pcm) { wav.write(pcm); });
//   wav.finish();  // sizes fixed up in the header; errors reported here
//
// PCM goes in as the decoder writes it: 16-bit signed little-endian, or 8-bit signed, which the
// writer turns into the unsigned bytes a WAV file holds. The header is written first with the
// sizes unknown and fixed up by finish(). When the output cannot seek (a pipe, a terminal), the
// header keeps the sizes that mean "unknown": 0xFFFFFFFF for the RIFF form and for the data chunk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace mediahost {

struct WavFormat {
  uint32_t sample_rate = 44100;  // 22050 or 44100
  uint32_t channels = 2;         // 1 or 2
  uint32_t bits = 16;            // 8 or 16
};

class WavWriter {
 public:
  static constexpr uint32_t kHeaderBytes = 44;
  static constexpr uint32_t kUnknownSize = 0xFFFFFFFF;
  static constexpr size_t kFileBuffer = 256 * 1024;  // bytes gathered per write to a file

  // Creates (or truncates) the file. Throws std::invalid_argument for a format outside the list
  // above and std::runtime_error naming the file when it cannot be created.
  WavWriter(const std::filesystem::path& path, const WavFormat& format);
  // Writes to an open stream (not closed by the writer), e.g. stdout; `name` is for messages. The
  // header goes at the stream's current position, which is where it is fixed up if it can seek.
  WavWriter(std::FILE* stream, const WavFormat& format, std::string name = "standard output");
  // Finishes if finish() was not called, swallowing errors: call finish() to see them.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends PCM (whole frames or not: the bytes are stored as they come). Throws
  // std::runtime_error when the output fails or the data would outgrow the 32-bit sizes, and
  // std::logic_error after finish().
  void write(std::span<const uint8_t> pcm);

  // Pads the data to an even length, fixes up the sizes when the output can seek, flushes, and
  // closes a file the writer opened. Throws std::runtime_error on any output error.
  void finish();

  uint64_t data_bytes() const { return data_bytes_; }
  bool seekable() const { return seekable_; }

  // The 44-byte header for `data_bytes` of PCM (kUnknownSize: sizes unknown).
  static std::string header(const WavFormat& format, uint32_t data_bytes);

 private:
  void start();
  [[noreturn]] void fail(const char* what) const;

  WavFormat format_;
  std::unique_ptr<char[]> buffer_;  // the stdio buffer of a file the writer opened; outlives it
  std::FILE* file_;
  bool owned_;
  std::string name_;
  bool seekable_ = false;
  long long start_ = 0;  // where the header begins
  uint64_t data_bytes_ = 0;
  bool finished_ = false;
};

}  // namespace mediahost
