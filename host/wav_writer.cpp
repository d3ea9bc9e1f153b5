// The WAV writer: a canonical 44-byte header, PCM appended, sizes fixed up at the end.
#include "mediahost/wav_writer.h"

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mediahost {
namespace {

static_assert(sizeof(off_t) >= 8, "files are positioned with 64-bit offsets (_FILE_OFFSET_BITS=64)");

constexpr uint32_t kFormatChunkBytes = 16;
constexpr uint16_t kFormatPcm = 1;
// The form size counts "WAVE", the format chunk and the data chunk header: 36 bytes, then the data
// and its pad byte. The data may grow as long as that sum fits 32 bits.
constexpr uint64_t kFormOverhead = kFormatChunkBytes + 20;
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kFormOverhead - 1;

void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void check_format(const WavFormat& f) {
  if (f.sample_rate != 22050 && f.sample_rate != 44100) {
    throw std::invalid_argument("WAV sample rate must be 22050 or 44100, not " +
                                std::to_string(f.sample_rate));
  }
  if (f.channels != 1 && f.channels != 2) {
    throw std::invalid_argument("WAV channel count must be 1 or 2, not " + std::to_string(f.channels));
  }
  if (f.bits != 8 && f.bits != 16) {
    throw std::invalid_argument("WAV sample width must be 8 or 16 bits, not " + std::to_string(f.bits));
  }
}

}  // namespace

std::string WavWriter::header(const WavFormat& f, uint32_t data_bytes) {
  const bool unknown = data_bytes == kUnknownSize;
  const uint32_t pad = data_bytes & 1u;
  const uint32_t frame_bytes = f.channels * f.bits / 8;
  std::string h;
  h.reserve(kHeaderBytes);
  h += "RIFF";
  put_le(h, unknown ? kUnknownSize : static_cast<uint32_t>(kFormOverhead + data_bytes + pad), 4);
  h += "WAVEfmt ";
  put_le(h, kFormatChunkBytes, 4);
  put_le(h, kFormatPcm, 2);
  put_le(h, f.channels, 2);
  put_le(h, f.sample_rate, 4);
  put_le(h, f.sample_rate * frame_bytes, 4);  // bytes per second
  put_le(h, frame_bytes, 2);
  put_le(h, f.bits, 2);
  h += "data";
  put_le(h, data_bytes, 4);
  return h;
}

WavWriter::WavWriter(const std::filesystem::path& path, const WavFormat& format)
    : format_(format), file_(nullptr), owned_(true), name_(path.string()) {
  check_format(format_);
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) fail("cannot create");
  // A renderer hands over a few kilobytes at a time: collect them into large writes, each a system
  // call that costs about as much as producing the audio it carries.
  buffer_ = std::make_unique<char[]>(kFileBuffer);
  std::setvbuf(file_, buffer_.get(), _IOFBF, kFileBuffer);
  try {
    start();
  } catch (...) {
    std::fclose(file_);
    throw;
  }
}

WavWriter::WavWriter(std::FILE* stream, const WavFormat& format, std::string name)
    : format_(format), file_(stream), owned_(false), name_(std::move(name)) {
  check_format(format_);
  if (file_ == nullptr) throw std::invalid_argument("WAV writer needs an open stream");
  start();
}

WavWriter::~WavWriter() {
  if (finished_) return;
  try {
    finish();
  } catch (...) {  // finish() has closed what it owns; the caller did not ask to hear of errors
  }
}

// Writes the header with unknown sizes, after finding out whether it can be fixed up later: an
// output that cannot report and set its position, or that appends every write, cannot.
void WavWriter::start() {
  const off_t at = ftello(file_);
  const int flags = fcntl(fileno(file_), F_GETFL);
  seekable_ = at >= 0 && fseeko(file_, at, SEEK_SET) == 0 && flags != -1 && (flags & O_APPEND) == 0;
  start_ = seekable_ ? static_cast<long long>(at) : 0;
  const std::string h = header(format_, kUnknownSize);
  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) fail("cannot write");
}

void WavWriter::write(std::span<const uint8_t> pcm) {
  if (finished_) throw std::logic_error("WAV writer: write() after finish()");
  if (pcm.size() > kMaxDataBytes - data_bytes_) {
    throw std::runtime_error(name_ + ": the audio does not fit a WAV file (4 GiB at most)");
  }
  if (pcm.empty()) return;
  if (format_.bits == 16) {
    if (std::fwrite(pcm.data(), 1, pcm.size(), file_) != pcm.size()) fail("cannot write");
  } else {
    // WAV stores 8-bit samples unsigned, with silence at 0x80.
    uint8_t chunk[4096];
    for (size_t done = 0; done < pcm.size();) {
      const size_t n = std::min(sizeof chunk, pcm.size() - done);
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(pcm[done + i] ^ 0x80u);
      if (std::fwrite(chunk, 1, n, file_) != n) fail("cannot write");
      done += n;
    }
  }
  data_bytes_ += pcm.size();
}

void WavWriter::finish() {
  if (finished_) return;
  finished_ = true;
  const char* error = nullptr;
  int saved = 0;
  if ((data_bytes_ & 1u) != 0 && std::fputc(0, file_) == EOF) error = "cannot write";
  if (error == nullptr && seekable_) {
    const std::string h = header(format_, static_cast<uint32_t>(data_bytes_));
    const off_t end = static_cast<off_t>(start_ + kHeaderBytes + data_bytes_ + (data_bytes_ & 1u));
    if (fseeko(file_, static_cast<off_t>(start_), SEEK_SET) != 0 ||
        std::fwrite(h.data(), 1, h.size(), file_) != h.size() || fseeko(file_, end, SEEK_SET) != 0) {
      error = "cannot fix up the header of";
    }
  }
  if (error == nullptr && std::fflush(file_) != 0) error = "cannot write";
  if (error != nullptr) saved = errno;
  if (owned_) {
    if (std::fclose(file_) != 0 && error == nullptr) {
      error = "cannot write";
      saved = errno;
    }
    file_ = nullptr;
  }
  if (error != nullptr) {
    errno = saved;
    fail(error);
  }
}

void WavWriter::fail(const char* what) const {
  throw std::runtime_error(std::string(what) + " " + name_ + ": " + std::strerror(errno));
}

}  // namespace mediahost
