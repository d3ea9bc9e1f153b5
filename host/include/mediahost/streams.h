// Streams for the decoder: stream callbacks over files and over bytes in memory, and memory-image
// stream descriptors.
//
//   MidiDecoderParams params{};
//   params.callbacks.bankOps = mediahost::file_ops();
//   MidiStream bank = mediahost::file_stream("/usr/share/sounds/bank.bin");  // source: the path
//   MidiStream song = mediahost::memory_stream(song_bytes);                 // read in place
//
// The callbacks keep the callback contract exactly: open takes the stream's `source` and mode "rb"
// and answers 0 with the handle stored, or -1 with the handle untouched; read stores only whole
// elements and reports how many; seek answers 0 when it moved and -1 (without moving) for a target
// before the start or past the end; tell stores the position; close answers 0, or -1 when the file
// could not be closed cleanly (the handle is gone either way). Positions are 32-bit, so a file
// whose size does not fit 32 bits is refused at open.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

#include "midi_decoder.h"

namespace mediahost {

// Stream callbacks over files: `source` is a NUL-terminated path. Only regular files open.
MidiStreamOps file_ops();

// A callback stream descriptor whose source is `path`; the text must outlive the stream.
MidiStream file_stream(const char* path);

// Why the calling thread's last failed open through file_ops() failed (an errno value, or
// std::errc::file_too_large / not_supported / invalid_argument for the refusals above).
std::error_code last_open_error();

// Bytes in memory served through stream callbacks as a file would be: the same contract as
// file_ops(), so tests can drive the callback path without touching the file system.
struct MemorySource {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Stream callbacks whose `source` is a `MemorySource*`; the source and its bytes must outlive every
// handle opened on them.
MidiStreamOps memory_source_ops();

// A callback stream descriptor over `source` (for memory_source_ops()).
MidiStream callback_stream(MemorySource* source);

// A memory stream over `bytes`, read in place: the bytes must stay unchanged while the decoder uses
// the stream (for a bank, the instance's whole life: loaded samples point into them). Throws
// std::length_error when the image does not fit the descriptor's 32-bit size.
MidiStream memory_stream(std::span<const uint8_t> bytes);

}  // namespace mediahost
