// The bank-object cache: one loaded copy of each instrument, percussion patch and sample of a bank,
// shared by every decoder instance that uses the cache, on any thread.
//
// The decoder requests each bank object with its MidiAllocRecord; the cache answers through the
// record's `alreadyLoaded` word:
//   - an object nobody holds gets a new block (alreadyLoaded = 0) that the requesting instance
//     fills; it becomes shareable once that instance's entry-point call has returned and the block
//     bears the completion mark 0xABCD (written last by the loader);
//   - an object held complete by the cache is handed out again (alreadyLoaded = 1), one more
//     reference on the same block;
//   - an object that another thread is loading right now: the request waits until that thread's
//     entry-point call returns, then shares its copy. A request that must not wait gets a private
//     copy instead, never shared: one from the loading thread itself (nested scopes), or from a
//     thread holding loads of its own not yet published (waiting there could close a cycle of
//     threads waiting for each other). Two instances playing the same music request objects in
//     the same order and so never need a private copy.
// A block goes back to the heap when its last holder frees it. An instrument or percussion patch
// handed to a second instance points at samples that this instance never requests, so a shareable
// instrument or patch holds a reference on each sample it points at until it is itself freed.
//
// The callbacks carry no user pointer, so they serve the cache of the calling thread's innermost
// Scope; the RAII decoder opens one around every entry-point call. Outside any scope, or inside a
// scope without a cache, every block is an ordinary heap block (alreadyLoaded = 0), so an instance
// must make all its calls inside scopes of one cache, or all outside. Plain blocks (a null record:
// instance, work buffer, track table) are ordinary heap blocks in every case.
//
// One cache serves one bank: object ids (bankId << 9 | slot) are unique only within a bank, and
// with a memory bank stream the samples point into the bank image, so the image must outlive every
// instance that may use them: attach() checks the bank and keeps the images alive. Objects are keyed by id
// and block size, so samples requested through a memory stream (the record alone) and through callbacks
// (record and data) are distinct objects, each shared within its kind.
//
//   auto cache = std::make_shared<mediahost::BankCache>();
//   params.callbacks.alloc = mediahost::BankCache::alloc;
//   params.callbacks.free = mediahost::BankCache::free;
//   { mediahost::BankCache::Scope scope(cache.get()); rc = DecodeStream_MIDI(...); }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mediahost/source.h"
#include "midi_decoder.h"

namespace mediahost {

struct BankCacheEntry;

// The kind of bank object an object id names (slot = id & 511).
enum class BankObjectKind { Instrument, Percussion, Sample };
BankObjectKind bank_object_kind(uint32_t object_id);

class BankCache {
 public:
  // What the cache has done so far and what it holds now.
  struct Stats {
    uint64_t new_blocks = 0;      // requests answered with a new block (alreadyLoaded = 0)
    uint64_t shared = 0;          // requests answered with a complete block (alreadyLoaded = 1)
    uint64_t private_copies = 0;  // new blocks never shared: the object was being loaded elsewhere
    uint64_t waits = 0;           // requests that waited for another thread's load
    uint64_t waiting = 0;         // requests waiting right now
    uint64_t live_blocks = 0;     // object blocks held now (shared and private)
    uint64_t live_bytes = 0;
    uint64_t peak_bytes = 0;
    uint64_t stray_frees = 0;  // frees of blocks this cache never handed out (ignored)
  };

  // Makes `cache` (may be null: plain heap) the one the callbacks serve on this thread until the
  // scope ends. When the scope ends, the objects loaded inside it are published: those that bear
  // the mark become shareable. A scope should span one entry-point call, since other threads may
  // wait for its end.
  class Scope {
   public:
    explicit Scope(BankCache* cache);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class BankCache;
    BankCache* cache_;
    Scope* outer_;
    std::vector<BankCacheEntry*> pending_;  // loaded in this scope, not yet published
  };

  BankCache();
  ~BankCache();  // frees whatever is still held
  BankCache(const BankCache&) = delete;
  BankCache& operator=(const BankCache&) = delete;

  // The alloc and free callbacks of the callback table.
  static int32_t alloc(void** block, uint32_t size, MidiAllocRecord* record);
  static int32_t free(void* block, MidiAllocRecord* record);

  // Ties the cache to one bank. The first call names the bank; later calls must name the same file
  // or the same image (Source::same_as), else std::invalid_argument. `image` is the image an instance
  // reads through a memory stream, or null: the cache keeps it alive, since the samples it shares
  // point into it. The RAII decoder attaches its bank when it is created.
  void attach(const Source& bank, std::shared_ptr<const Bytes> image);

  Stats stats() const;
  // New blocks handed out per object id (private copies included).
  std::map<uint32_t, uint32_t> new_blocks_by_id() const;

 private:
  using Key = std::pair<uint32_t, uint32_t>;  // object id, block size
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(uint64_t{k.first} << 32 | k.second);
    }
  };

  void* acquire(uint32_t size, MidiAllocRecord& record, Scope& scope);
  static bool may_wait_for(const Scope* loader);
  void* new_entry(uint32_t size, MidiAllocRecord& record, Scope* loader);
  void release(void* block);
  void publish(Scope& scope);
  bool pin_samples(BankCacheEntry& entry);
  void drop_reference(BankCacheEntry* entry);
  void unkey(BankCacheEntry* entry);

  mutable std::mutex mutex_;
  std::optional<Source> bank_;
  std::vector<std::shared_ptr<const Bytes>> images_;  // kept alive: shared samples point into them
  std::condition_variable published_;
  std::unordered_map<Key, BankCacheEntry*, KeyHash> by_key_;                   // shareable or loading objects
  std::unordered_map<const void*, std::unique_ptr<BankCacheEntry>> by_block_;  // every live block
  std::map<uint32_t, uint32_t> new_blocks_by_id_;
  uint64_t generation_ = 0;  // advances whenever a load ends (published or abandoned)
  Stats stats_{};
};

}  // namespace mediahost
