// Where a tool's output goes without ever destroying what the tool did not create.
//
//   mediahost::refuse_same_file("song.mid", {{"in.mid", "the MIDI file being rendered"}});
//   mediahost::OutputFile out("song.wav");   // a temporary file beside song.wav
//   std::fwrite(data, 1, size, out.stream());
//   out.commit();                              // renamed over song.wav only now
//
// A regular file (or a name not yet taken) is written to a temporary file in the same directory,
// which commit() renames over the target: until then an existing file keeps its old content, and
// a failure, an exception or a signal (see remove_temporary_files_on_signals) leaves nothing
// behind. Anything else (a device, a FIFO, a socket, and "-" for standard output) is written in
// place and never removed. A target that is a symbolic link to a regular file is replaced where
// the link points; the link stays.
#pragma once

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace mediahost {

class OutputFile {
 public:
  // Opens `path` ("-": standard output). Throws std::system_error "cannot create PATH: reason"
  // (the reason's errno in code()) when neither the temporary file nor the target can be opened.
  explicit OutputFile(const std::filesystem::path& path);
  // Without commit(): closes and removes the temporary file; an in-place output is closed as it is.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The stream to write to; owned by this object (standard output is flushed, never closed).
  std::FILE* stream() const { return file_; }
  // The target as the user named it ("standard output" for "-"), for messages.
  const std::string& name() const { return name_; }
  // True when the output is written where it is (standard output, a device, a FIFO).
  bool in_place() const { return temporary_.empty(); }

  // Flushes and closes, then renames the temporary file over the target. Throws std::system_error
  // "cannot write PATH: reason" on any error (and the temporary file is removed).
  void commit();

 private:
  void discard() noexcept;

  std::string name_;
  std::filesystem::path target_;     // where the temporary file goes on commit()
  std::filesystem::path temporary_;  // empty for an in-place output
  std::FILE* file_ = nullptr;
  bool owned_ = false;  // file_ is ours to close
  int slot_ = -1;       // the signal handler's record of temporary_
  std::unique_ptr<char[]> buffer_;  // the stdio buffer of file_; outlives it
};

// Writes `bytes` as the whole of `path` through an OutputFile: all of it, or the target untouched.
// Throws std::system_error "cannot create|write PATH: reason".
void write_output(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Throws std::runtime_error "OUTPUT: is WHAT; name another output file" when `output` is the same
// file (device and inode) as one of the inputs: {path, what it is, e.g. "the MIDI file being
// rendered"}. Names that do not exist, and "-", are never the same file.
void refuse_same_file(const std::filesystem::path& output,
                      std::initializer_list<std::pair<std::filesystem::path, const char*>> inputs);

// Installs handlers for SIGHUP, SIGINT, SIGPIPE, SIGTERM and SIGXFSZ (each unless it is ignored,
// as under nohup) that remove every OutputFile's temporary file and exit with 128 + the signal
// number, the status a shell reports for a program stopped by a signal.
void remove_temporary_files_on_signals();

}  // namespace mediahost
