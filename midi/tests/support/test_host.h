// A counting callback host for the synthesizer's tests.
//
// TestHost supplies every callback of a MidiCallbackTable (bank and MIDI stream ops, alloc, free)
// and records each call. It can
//   - count calls by kind and by stream (bank ops vs MIDI ops) and keep a log of them all;
//   - hand out blocks, remember the size and allocation record each was obtained with, and check
//     that every free names a live block with that same record (violations are collected, never
//     thrown, so a test asserts `host.violations()` is empty);
//   - serve "files" held in memory through the stream callbacks (callback streams), and build
//     memory-image streams;
//   - inject a failure at the Nth call of any callback kind.
//
//   midi_test::TestHost host;                          // becomes the current host of this thread
//   MidiDecoderParams params = host.params();          // valid defaults, callbacks filled in
//   MidiStream bank = host.file_stream(bank_bytes);    // or host.memory_stream(bank_bytes)
//   host.fail_at(midi_test::Call::Read, 3);            // the third read delivers nothing
//   MidiOutputInfo out{}; MidiDecoder* decoder = nullptr;
//   EXPECT_EQ(DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder), MIDI_ERR_FAILED);
//   EXPECT_EQ(host.live_blocks(), 0u);
//   EXPECT_EQ(host.open_handles(), 0u);
//   EXPECT_TRUE(host.violations().empty());
//
// The alloc callback carries no context, so the host that answers it is the current host of the
// calling thread: the most recently constructed TestHost still alive. The other callbacks go to
// the host that owns what they are handed (the file named by a stream's source, an open handle, a
// block), so several hosts may live side by side, each serving its own streams, and die in any
// order; what no live host owns goes to the current host, which records the violation.
//
// Behaviour of the served files (callback streams):
//   open   looks up the stream's `source` (set by file_stream) and stores a fresh handle; the mode
//          must be "rb". A source the host does not know fails with -1.
//   read   delivers min(count, whole elements left) elements and advances the position.
//   seek   moves to a target within 0..file size and answers 0; a target outside fails with -1
//          and nothing moves.
//   tell   stores the position.
//   close  ends the handle and answers 0.
// Injected failures: alloc stores a null block; open answers -1 and stores nothing; read delivers
// 0 elements; seek answers -1 without moving; tell leaves the position word untouched; close ends
// the handle (as a failing fclose does) but answers -3. free cannot fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "midi_decoder.h"

namespace midi_test {

enum class Call { Alloc, Free, Open, Close, Read, Seek, Tell };
inline constexpr size_t kCallKinds = 7;

// Which stream ops a stream callback came through.
enum class Ops { None, Bank, Midi };

const char* call_name(Call call);

// One recorded callback.
struct CallRecord {
  Call call;
  Ops ops;               // Bank or Midi for stream callbacks, None for alloc and free
  uint32_t size = 0;     // alloc: bytes; read: element size
  uint32_t count = 0;    // read: elements asked for
  uint32_t delivered = 0;  // read: elements delivered
  int32_t offset = 0;    // seek
  int32_t origin = 0;    // seek
  int32_t result = 0;    // open, close, seek: the answer
  const MidiAllocRecord* record = nullptr;  // alloc and free
  const void* block = nullptr;              // alloc (the block handed out) and free
};

// A block handed out and not yet freed.
struct LiveBlock {
  uint32_t size;
  const MidiAllocRecord* record;
};

class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // The host answering alloc on this thread (null when none exists).
  static TestHost* current();

  // The callback table of this host.
  MidiCallbackTable callbacks() const;
  // A valid parameter block: stereo, 16-bit, 44100 Hz, 10 batches per call, polyphony 32, both
  // levels 127, reverb and chorus off, this host's callbacks.
  MidiDecoderParams params() const;

  // A callback stream (type MIDI_STREAM_FILE) over a copy of bytes; its source names the file.
  MidiStream file_stream(std::span<const uint8_t> bytes);
  // A memory stream over a copy of bytes kept alive by the host (handle = cursor = first byte).
  MidiStream memory_stream(std::span<const uint8_t> bytes);

  // Makes the nth call (counted from 1, from now on) of the given kind fail. Several failures may
  // be armed; each fires once.
  void fail_at(Call call, uint32_t nth);
  // Clears the log and the counters (blocks and handles stay as they are).
  void reset_log();

  // Called after a successful alloc with the record and the fresh block, e.g. to answer
  // alreadyLoaded or to fill a shared object.
  std::function<void(MidiAllocRecord* record, void* block, uint32_t size)> on_alloc;

  uint32_t count(Call call) const { return counts_[static_cast<size_t>(call)]; }
  uint32_t count(Call call, Ops ops) const;
  const std::vector<CallRecord>& log() const { return log_; }

  // Blocks handed out and not freed, by address.
  const std::map<const void*, LiveBlock>& blocks() const { return blocks_; }
  size_t live_blocks() const { return blocks_.size(); }
  // Callback stream handles opened and not closed.
  size_t open_handles() const { return handles_.size(); }
  // Contract violations seen so far (bad free, wrong record, unknown handle, wrong open mode).
  const std::vector<std::string>& violations() const { return violations_; }

 private:
  struct File;
  struct Handle;
  template <Ops kOps>
  friend struct StreamTrampolines;
  friend struct MemoryTrampolines;

  // The newest live host for which owns() holds, else the current host.
  static TestHost* owner(const std::function<bool(const TestHost*)>& owns);
  bool owns_file(const void* source) const;
  bool owns_handle(const void* handle) const;
  bool should_fail(Call call);
  void note(const CallRecord& record);
  Handle* lookup(void* handle, const char* what);

  int32_t do_alloc(void** block, uint32_t size, MidiAllocRecord* record);
  int32_t do_free(void* block, MidiAllocRecord* record);
  int32_t do_open(Ops ops, void* source, void** handle, const char* mode);
  int32_t do_close(Ops ops, void* handle);
  int32_t do_read(Ops ops, void* dst, uint32_t size, uint32_t* count, void* handle);
  int32_t do_seek(Ops ops, void* handle, int32_t offset, int32_t origin);
  int32_t do_tell(Ops ops, void* handle, uint32_t* position);

  uint32_t counts_[kCallKinds] = {};
  std::map<std::pair<Call, Ops>, uint32_t> ops_counts_;
  std::vector<CallRecord> log_;
  std::multimap<Call, uint32_t> failures_;  // call kind -> absolute call number that fails
  std::map<const void*, LiveBlock> blocks_;
  std::set<Handle*> handles_;
  std::vector<std::unique_ptr<File>> files_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> images_;
  std::vector<std::string> violations_;
};

}  // namespace midi_test
