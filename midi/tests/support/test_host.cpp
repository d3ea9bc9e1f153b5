// The counting callback host: callbacks that record, check and fail on request.
#include "test_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace midi_test {

namespace {

// Every live host of this thread, oldest first; the newest is the current one.
thread_local std::vector<TestHost*> g_hosts;

// Filled into fresh blocks so that a reader of memory it never wrote sees no convenient zeros.
constexpr uint8_t kFreshFill = 0xA5;

}  // namespace

// Each file is allocated on its own, so its address can serve as a stream's source while the list
// of files grows.
struct TestHost::File {
  std::vector<uint8_t> bytes;
};

// The position is a byte offset. Reads and seeks keep it within 0 to the file's size, which lets
// do_read subtract it from the size without wrapping.
struct TestHost::Handle {
  File* file;
  uint32_t position;
};

const char* call_name(Call call) {
  switch (call) {
    case Call::Alloc: return "alloc";
    case Call::Free: return "free";
    case Call::Open: return "open";
    case Call::Close: return "close";
    case Call::Read: return "read";
    case Call::Seek: return "seek";
    case Call::Tell: return "tell";
  }
  return "?";
}

// The C callbacks. Each finds the host that owns what it is handed (the file behind a source,
// the handle, the block), or else the current host, which then records the violation; and names
// the ops set it was reached through.
template <Ops kOps>
struct StreamTrampolines {
  static int32_t open(void* source, void** handle, const char* mode) {
    return TestHost::owner([&](const TestHost* h) { return h->owns_file(source); })
        ->do_open(kOps, source, handle, mode);
  }
  static int32_t close(void* handle) { return by_handle(handle)->do_close(kOps, handle); }
  static int32_t read(void* dst, uint32_t size, uint32_t* count, void* handle) {
    return by_handle(handle)->do_read(kOps, dst, size, count, handle);
  }
  static int32_t seek(void* handle, int32_t offset, int32_t origin) {
    return by_handle(handle)->do_seek(kOps, handle, offset, origin);
  }
  static int32_t tell(void* handle, uint32_t* position) { return by_handle(handle)->do_tell(kOps, handle, position); }
  static MidiStreamOps ops() { return {&open, &close, &read, &seek, &tell}; }

  // The handle is compared by address only, so a stale or foreign pointer can be passed here; it
  // then reaches the current host, whose lookup reports it.
  static TestHost* by_handle(void* handle) {
    return TestHost::owner([&](const TestHost* h) { return h->owns_handle(handle); });
  }
};

struct MemoryTrampolines {
  static int32_t alloc(void** block, uint32_t size, MidiAllocRecord* record) {
    return TestHost::current()->do_alloc(block, size, record);
  }
  static int32_t free(void* block, MidiAllocRecord* record) {
    return TestHost::owner([&](const TestHost* h) { return h->blocks().count(block) != 0; })->do_free(block, record);
  }
};

TestHost::TestHost() { g_hosts.push_back(this); }

// Releases whatever a test left allocated or open, so a failed test does not leak into the next.
// The host is searched for in the list because it need not be the newest one.
TestHost::~TestHost() {
  for (auto& [block, info] : blocks_) std::free(const_cast<void*>(block));
  for (Handle* handle : handles_) delete handle;
  g_hosts.erase(std::find(g_hosts.begin(), g_hosts.end(), this));
}

TestHost* TestHost::current() { return g_hosts.empty() ? nullptr : g_hosts.back(); }

// Searches from the newest host to the oldest. At least one host must be alive on this thread,
// since the callers use the result without a null check.
TestHost* TestHost::owner(const std::function<bool(const TestHost*)>& owns) {
  for (auto it = g_hosts.rbegin(); it != g_hosts.rend(); ++it)
    if (owns(*it)) return *it;
  return current();
}

bool TestHost::owns_file(const void* source) const {
  return std::any_of(files_.begin(), files_.end(), [&](const auto& f) { return f.get() == source; });
}

bool TestHost::owns_handle(const void* handle) const {
  return std::any_of(handles_.begin(), handles_.end(), [&](const Handle* h) { return h == handle; });
}

// The table holds plain static functions and no pointer to this host, so two hosts give the same
// table; the choice of host is made at call time.
MidiCallbackTable TestHost::callbacks() const {
  MidiCallbackTable table{};
  table.bankOps = StreamTrampolines<Ops::Bank>::ops();
  table.midiOps = StreamTrampolines<Ops::Midi>::ops();
  table.alloc = &MemoryTrampolines::alloc;
  table.free = &MemoryTrampolines::free;
  return table;
}

MidiDecoderParams TestHost::params() const {
  MidiDecoderParams params{};
  params.channels = 2;
  params.bitsPerSample = 16;
  params.rateCode = MIDI_RATE_44100;
  params.batchesPerCall = 10;
  params.polyphony = 32;
  params.leftLevel = 127;
  params.rightLevel = 127;
  params.reverbOn = 0;
  params.chorusOn = 0;
  params.callbacks = callbacks();
  return params;
}

MidiStream TestHost::file_stream(std::span<const uint8_t> bytes) {
  files_.push_back(std::make_unique<File>(File{{bytes.begin(), bytes.end()}}));
  MidiStream stream{};
  stream.source = files_.back().get();
  stream.type = MIDI_STREAM_FILE;
  return stream;
}

// The image is not resized after this point, so the raw pointers in the stream stay valid until
// the host is destroyed.
MidiStream TestHost::memory_stream(std::span<const uint8_t> bytes) {
  images_.push_back(std::make_unique<std::vector<uint8_t>>(bytes.begin(), bytes.end()));
  std::vector<uint8_t>& image = *images_.back();
  MidiStream stream{};
  stream.handle = image.data();
  stream.cursor = image.data();
  stream.size = static_cast<uint32_t>(image.size());
  stream.type = MIDI_STREAM_MEMORY;
  return stream;
}

// Turns the relative number into an absolute one: after two reads, fail_at(Call::Read, 3) arms
// read number 5. Bank and MIDI reads share that numbering.
void TestHost::fail_at(Call call, uint32_t nth) { failures_.emplace(call, count(call) + nth); }

// Armed failures are dropped with the counters, because their absolute numbers mean nothing once
// counting restarts at 0. Recorded violations are kept.
void TestHost::reset_log() {
  log_.clear();
  ops_counts_.clear();
  failures_.clear();
  std::fill(std::begin(counts_), std::end(counts_), 0u);
}

// Only the stream callbacks fill this tally, so asking for alloc or free here gives 0; use the
// overload without ops for those.
uint32_t TestHost::count(Call call, Ops ops) const {
  const auto found = ops_counts_.find({call, ops});
  return found == ops_counts_.end() ? 0 : found->second;
}

bool TestHost::should_fail(Call call) {
  // Called once the call has been counted: its number is count(call).
  const auto [first, last] = failures_.equal_range(call);
  for (auto it = first; it != last; ++it) {
    if (it->second == count(call)) {
      // Erasing invalidates the iterator, so the function must return at once instead of
      // continuing the loop.
      failures_.erase(it);
      return true;
    }
  }
  return false;
}

void TestHost::note(const CallRecord& record) { log_.push_back(record); }

// The pointer is looked up in the set before anyone dereferences it, which is how use after close
// is reported without touching freed memory.
TestHost::Handle* TestHost::lookup(void* handle, const char* what) {
  auto* h = static_cast<Handle*>(handle);
  if (handles_.count(h) == 0) {
    violations_.push_back(std::string(what) + " on a handle that is not open");
    return nullptr;
  }
  return h;
}

int32_t TestHost::do_alloc(void** block, uint32_t size, MidiAllocRecord* record) {
  ++counts_[static_cast<size_t>(Call::Alloc)];
  CallRecord entry{Call::Alloc, Ops::None};
  entry.size = size;
  entry.record = record;
  // A failed alloc still answers 0; the null block is the sign of failure. The block is not
  // entered in the live list, and on_alloc is not called.
  if (should_fail(Call::Alloc)) {
    *block = nullptr;
    note(entry);
    return 0;
  }
  // malloc(0) may return null, which would look like an injected failure, so an empty request
  // still gets a byte. The recorded size stays 0.
  void* fresh = std::malloc(size != 0 ? size : 1);
  std::memset(fresh, kFreshFill, size);
  blocks_[fresh] = LiveBlock{size, record};
  *block = fresh;
  entry.block = fresh;
  note(entry);
  // Runs after the block is registered and logged, so the hook can already find it in blocks() and
  // overwrite the fill bytes.
  if (on_alloc) on_alloc(record, fresh, size);
  return 0;
}

int32_t TestHost::do_free(void* block, MidiAllocRecord* record) {
  ++counts_[static_cast<size_t>(Call::Free)];
  CallRecord entry{Call::Free, Ops::None};
  entry.record = record;
  entry.block = block;
  // Logged before the checks, so a bad free shows up in the log as well as in the violations.
  note(entry);
  const auto found = blocks_.find(block);
  if (found == blocks_.end()) {
    violations_.push_back("free of a block that is not live");
    return 0;
  }
  // A wrong record is reported but the block is still released, so one mistake does not also count
  // as a leak.
  if (found->second.record != record) {
    violations_.push_back("free with a record other than the one the block was obtained with");
  }
  std::free(block);
  blocks_.erase(found);
  return 0;
}

int32_t TestHost::do_open(Ops ops, void* source, void** handle, const char* mode) {
  ++counts_[static_cast<size_t>(Call::Open)];
  ++ops_counts_[{Call::Open, ops}];
  CallRecord entry{Call::Open, ops};
  if (mode == nullptr || std::strcmp(mode, "rb") != 0) violations_.push_back("open with a mode other than \"rb\"");
  const bool known = owns_file(source);
  // should_fail comes first so that an armed failure is used up even when the source is unknown.
  // The caller's handle word is left as it was.
  if (should_fail(Call::Open) || !known) {
    entry.result = -1;
    note(entry);
    return -1;
  }
  auto* h = new Handle{static_cast<File*>(source), 0};
  handles_.insert(h);
  *handle = h;
  note(entry);
  return 0;
}

int32_t TestHost::do_close(Ops ops, void* handle) {
  ++counts_[static_cast<size_t>(Call::Close)];
  ++ops_counts_[{Call::Close, ops}];
  CallRecord entry{Call::Close, ops};
  Handle* h = lookup(handle, "close");
  if (h != nullptr) {
    handles_.erase(h);
    delete h;
  }
  // The handle is already gone here, so an injected failure changes the answer alone and
  // open_handles() still drops.
  entry.result = should_fail(Call::Close) ? -3 : 0;
  note(entry);
  return entry.result;
}

int32_t TestHost::do_read(Ops ops, void* dst, uint32_t size, uint32_t* count, void* handle) {
  ++counts_[static_cast<size_t>(Call::Read)];
  ++ops_counts_[{Call::Read, ops}];
  CallRecord entry{Call::Read, ops};
  entry.size = size;
  entry.count = *count;
  Handle* h = lookup(handle, "read");
  uint32_t delivered = 0;
  // An unknown handle or an injected failure leaves delivered at 0, and the answer is 0 either
  // way, so the count is what the caller must check. should_fail is not reached for an unknown
  // handle, so the armed failure then stays armed.
  if (h != nullptr && !should_fail(Call::Read) && size != 0) {
    const auto left = static_cast<uint32_t>(h->file->bytes.size()) - h->position;
    // Only whole elements are delivered: with 10 bytes left, size 4 and count 5, two elements are
    // copied, the position moves by 8 and the last 2 bytes remain.
    delivered = std::min(*count, left / size);
    if (delivered != 0) std::memcpy(dst, h->file->bytes.data() + h->position, size_t{delivered} * size);
    h->position += delivered * size;
  }
  *count = delivered;
  entry.delivered = delivered;
  note(entry);
  return 0;
}

int32_t TestHost::do_seek(Ops ops, void* handle, int32_t offset, int32_t origin) {
  ++counts_[static_cast<size_t>(Call::Seek)];
  ++ops_counts_[{Call::Seek, ops}];
  CallRecord entry{Call::Seek, ops};
  entry.offset = offset;
  entry.origin = origin;
  entry.result = -1;
  Handle* h = lookup(handle, "seek");
  if (h != nullptr && !should_fail(Call::Seek)) {
    const auto size = static_cast<int64_t>(h->file->bytes.size());
    // A base of -1 marks an unknown origin and makes the seek fail. The sum is formed in 64 bits
    // so that a large offset cannot wrap into range. In a 100-byte file, moving 10 on from
    // position 90 lands on the end and succeeds, while 11 fails.
    int64_t base = -1;
    if (origin == MIDI_SEEK_SET) base = 0;
    if (origin == MIDI_SEEK_CUR) base = h->position;
    if (origin == MIDI_SEEK_END) base = size;
    const int64_t target = base + offset;
    if (base >= 0 && target >= 0 && target <= size) {
      h->position = static_cast<uint32_t>(target);
      entry.result = 0;
    }
  }
  note(entry);
  return entry.result;
}

// The answer is 0 even on an injected failure or an unknown handle; the caller can notice only
// that its position word did not change.
int32_t TestHost::do_tell(Ops ops, void* handle, uint32_t* position) {
  ++counts_[static_cast<size_t>(Call::Tell)];
  ++ops_counts_[{Call::Tell, ops}];
  CallRecord entry{Call::Tell, ops};
  Handle* h = lookup(handle, "tell");
  if (h != nullptr && !should_fail(Call::Tell)) *position = h->position;
  note(entry);
  return 0;
}

}  // namespace midi_test
