// Stream callbacks over files and over bytes in memory, and memory-image stream descriptors.
#include "mediahost/streams.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace mediahost {
namespace {

// file_open compares st_size with 4 GiB - 1 and file_seek hands fseeko targets up to that size. A
// 32-bit off_t could hold neither, so such a build stops here.
static_assert(sizeof(off_t) >= 8, "files are positioned with 64-bit offsets (_FILE_OFFSET_BITS=64)");

constexpr int32_t kFailed = -1;

// Each thread has its own value, so a failed open elsewhere can't replace the reason a caller is
// about to read. A successful open leaves the old value in place: it means something only right
// after file_open has failed.
thread_local int t_last_open_errno = 0;

// The match is exact, so "r" and "r+b" are refused as well; null is tested before strcmp could
// read it.
bool read_only_mode(const char* mode) { return mode != nullptr && std::strcmp(mode, "rb") == 0; }

// Where a seek would land, or -1 for an unknown origin. Worked in 64 bits: no 32-bit sum can wrap.
int64_t seek_target(uint32_t position, uint32_t size, int32_t offset, int32_t origin) {
  // With position 10 and size 100, -20 from the current position gives -10 and -4 from the end
  // gives 96. The callers do the range check, so a negative result of any cause is refused there.
  switch (origin) {
    case MIDI_SEEK_SET:
      return offset;
    case MIDI_SEEK_CUR:
      return int64_t{position} + offset;
    case MIDI_SEEK_END:
      return int64_t{size} + offset;
    default:
      return -1;
  }
}

// Whole elements of `size` bytes that fit in `left` bytes, at most `wanted`.
uint32_t whole_elements(uint32_t left, uint32_t size, uint32_t wanted) {
  // size must not be 0; both read callbacks refuse that first. With 10 bytes left, elements of 4
  // and 5 wanted, 2 fit. The result times size is at most left, so that product fits 32 bits.
  const uint32_t fit = left / size;
  return wanted < fit ? wanted : fit;
}

// ---- Files -------------------------------------------------------------------------------------

struct FileHandle {
  std::FILE* file;
  uint32_t position;  // mirrors the file position, so tell never asks the C library
  uint32_t size;      // fixed at open: the stream ends there
};

int32_t file_open(void* source, void** handle, const char* mode) {
  if (source == nullptr || handle == nullptr || !read_only_mode(mode)) {
    t_last_open_errno = EINVAL;
    return kFailed;
  }
  std::FILE* file = std::fopen(static_cast<const char*>(source), "rb");
  if (file == nullptr) {
    t_last_open_errno = errno;
    return kFailed;
  }
  struct stat info {};
  int refusal = 0;
  // The open file is examined, not the path, so what is checked is what will be read. errno is
  // copied at once because the fclose below may change it.
  if (fstat(fileno(file), &info) != 0) {
    refusal = errno;
  } else if (!S_ISREG(info.st_mode)) {
    refusal = static_cast<int>(std::errc::not_supported);
  } else if (info.st_size > off_t{std::numeric_limits<uint32_t>::max()}) {
    refusal = static_cast<int>(std::errc::file_too_large);
  }
  // A refused file and a failed allocation both end with a null h, so one branch closes the file
  // for both.
  auto* h =
      refusal == 0 ? new (std::nothrow) FileHandle{file, 0, static_cast<uint32_t>(info.st_size)} : nullptr;
  if (h == nullptr) {
    // No refusal here means that only the allocation can have failed.
    t_last_open_errno = refusal != 0 ? refusal : ENOMEM;
    std::fclose(file);
    return kFailed;
  }
  *handle = h;
  return 0;
}

int32_t file_close(void* handle) {
  if (handle == nullptr) return kFailed;
  auto* h = static_cast<FileHandle*>(handle);
  // fclose ends the FILE even when it reports an error, so the handle is deleted either way and
  // must not be used again.
  const int rc = std::fclose(h->file);
  delete h;
  return rc == 0 ? 0 : kFailed;
}

int32_t file_read(void* dst, uint32_t size, uint32_t* count, void* handle) {
  // count goes in as the elements wanted and comes out as the whole elements read.
  if (count == nullptr) return kFailed;
  auto* h = static_cast<FileHandle*>(handle);
  if (h == nullptr || size == 0 || dst == nullptr) {
    *count = 0;
    return kFailed;
  }
  // Reads and seeks keep position at or below size, so the subtraction can't wrap. A file that
  // grows after open is still read only up to its size at open.
  const uint32_t n = whole_elements(h->size - h->position, size, *count);
  // Reading in units of one byte makes a short read exact: with elements of 4, 10 bytes got move
  // position by 10 and report 2 elements, so the mirror stays true to the file.
  const size_t got = std::fread(dst, 1, size_t{n} * size, h->file);
  h->position += static_cast<uint32_t>(got);
  *count = static_cast<uint32_t>(got / size);
  return 0;
}

int32_t file_seek(void* handle, int32_t offset, int32_t origin) {
  auto* h = static_cast<FileHandle*>(handle);
  if (h == nullptr) return kFailed;
  const int64_t target = seek_target(h->position, h->size, offset, origin);
  // A target equal to size is allowed: it is the end, where the next read succeeds with a count of
  // 0.
  if (target < 0 || target > int64_t{h->size}) return kFailed;
  if (fseeko(h->file, static_cast<off_t>(target), SEEK_SET) != 0) return kFailed;
  // Set only after fseeko succeeds, so a failed seek leaves the mirror as it was.
  h->position = static_cast<uint32_t>(target);
  return 0;
}

int32_t file_tell(void* handle, uint32_t* position) {
  auto* h = static_cast<FileHandle*>(handle);
  if (h == nullptr || position == nullptr) return kFailed;
  *position = h->position;
  return 0;
}

// ---- Bytes in memory behind callbacks ---------------------------------------------------------

struct MemoryHandle {
  // Borrowed: memory_close deletes the handle alone, so the source and its bytes must outlive it.
  const MemorySource* source;
  uint32_t position;
};

int32_t memory_open(void* source, void** handle, const char* mode) {
  const auto* s = static_cast<const MemorySource*>(source);
  // Null data is accepted when size is 0, which makes an empty stream.
  if (s == nullptr || handle == nullptr || !read_only_mode(mode) || (s->data == nullptr && s->size != 0)) {
    return kFailed;
  }
  auto* h = new (std::nothrow) MemoryHandle{s, 0};
  if (h == nullptr) return kFailed;
  *handle = h;
  return 0;
}

int32_t memory_close(void* handle) {
  if (handle == nullptr) return kFailed;
  delete static_cast<MemoryHandle*>(handle);
  return 0;
}

int32_t memory_read(void* dst, uint32_t size, uint32_t* count, void* handle) {
  if (count == nullptr) return kFailed;
  auto* h = static_cast<MemoryHandle*>(handle);
  if (h == nullptr || size == 0 || dst == nullptr) {
    *count = 0;
    return kFailed;
  }
  const uint32_t n = whole_elements(h->source->size - h->position, size, *count);
  // An empty source may have null data, which memcpy must not be given even for 0 bytes.
  if (n != 0) std::memcpy(dst, h->source->data + h->position, size_t{n} * size);
  h->position += n * size;
  *count = n;
  return 0;
}

int32_t memory_seek(void* handle, int32_t offset, int32_t origin) {
  auto* h = static_cast<MemoryHandle*>(handle);
  if (h == nullptr) return kFailed;
  const int64_t target = seek_target(h->position, h->source->size, offset, origin);
  if (target < 0 || target > int64_t{h->source->size}) return kFailed;
  h->position = static_cast<uint32_t>(target);
  return 0;
}

int32_t memory_tell(void* handle, uint32_t* position) {
  auto* h = static_cast<MemoryHandle*>(handle);
  if (h == nullptr || position == nullptr) return kFailed;
  *position = h->position;
  return 0;
}

}  // namespace

MidiStreamOps file_ops() { return {file_open, file_close, file_read, file_seek, file_tell}; }

// Only the pointer is kept, so the path must stay alive until the stream has been opened.
MidiStream file_stream(const char* path) {
  MidiStream stream{};
  stream.source = const_cast<char*>(path);  // handed to open, which only reads it
  stream.type = MIDI_STREAM_FILE;
  return stream;
}

std::error_code last_open_error() { return {t_last_open_errno, std::generic_category()}; }

MidiStreamOps memory_source_ops() {
  return {memory_open, memory_close, memory_read, memory_seek, memory_tell};
}

// The type is the same as for a file because the bytes are reached through callbacks; pair it with
// memory_source_ops, whose open expects a MemorySource here.
MidiStream callback_stream(MemorySource* source) {
  MidiStream stream{};
  stream.source = source;
  stream.type = MIDI_STREAM_FILE;
  return stream;
}

MidiStream memory_stream(std::span<const uint8_t> bytes) {
  // Checked before the cast to 32 bits below, which would turn a size of exactly 4 GiB into 0. The
  // bytes aren't copied, so they must outlive the stream.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("a memory stream holds at most 4 GiB - 1 bytes");
  }
  MidiStream stream{};
  // The library reads the image and never writes through these pointers.
  stream.handle = const_cast<uint8_t*>(bytes.data());
  stream.cursor = bytes.data();
  stream.size = static_cast<uint32_t>(bytes.size());
  stream.type = MIDI_STREAM_MEMORY;
  return stream;
}

}  // namespace mediahost
