// The bank-object cache: reference-counted shared blocks keyed by object id and size, published
// at the end of the scope that loaded them, and the alloc/free callbacks that reach the cache of
// the calling thread.
#include "mediahost/bank_cache.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bank/loader.h"

namespace mediahost {

// One block handed out for a bank object.
struct BankCacheEntry {
  enum class State {
    Loading,  // handed out new; its loader's scope has not ended yet
    Shared,   // complete (bears the mark): handed out to every request for its key
    Private   // never shared: a private copy, or a load that ended without the mark
  };

  uint32_t id;
  uint32_t size;
  void* block;
  State state;
  uint32_t refs;                           // holders: instances, and instruments or patches pinning it
  BankCache::Scope* loader;                // Loading: the scope whose end publishes it
  std::vector<BankCacheEntry*> samples{};  // Shared instrument or patch: the samples it pins
};

namespace {

using State = BankCacheEntry::State;

thread_local BankCache::Scope* t_scope = nullptr;

constexpr uint32_t kSlotMask = 511;
constexpr uint32_t kFirstPercussionSlot = 128;
constexpr uint32_t kFirstSampleSlot = 175;

// Where the completion mark of an object of this kind lies, and the smallest block that holds
// that kind's record.
struct MarkPlace {
  size_t offset;
  size_t record_size;
};

MarkPlace mark_place(BankObjectKind kind) {
  switch (kind) {
    case BankObjectKind::Instrument:
      return {offsetof(MidiInstrPatch, mark), sizeof(MidiInstrPatch)};
    case BankObjectKind::Percussion:
      return {offsetof(MidiPercPatch, mark), sizeof(MidiPercPatch)};
    case BankObjectKind::Sample:
      break;
  }
  return {offsetof(MidiSample, mark), sizeof(MidiSample)};
}

bool bears_mark(const BankCacheEntry& e) {
  const MarkPlace place = mark_place(bank_object_kind(e.id));
  if (e.size < place.record_size) return false;
  uint16_t mark = 0;
  std::memcpy(&mark, static_cast<const uint8_t*>(e.block) + place.offset, sizeof mark);
  return mark == kLoadedMark;
}

// The samples a complete instrument or percussion patch points at (null pointers left out), or
// false when a region pointer leads outside the block, which no loaded instrument does.
bool samples_of(const BankCacheEntry& e, std::vector<const void*>& out) {
  if (bank_object_kind(e.id) == BankObjectKind::Percussion) {
    const auto* patch = static_cast<const MidiPercPatch*>(e.block);
    if (patch->sample != nullptr) out.push_back(patch->sample);
    return true;
  }
  const auto* patch = static_cast<const MidiInstrPatch*>(e.block);
  const auto first = reinterpret_cast<uintptr_t>(e.block) + sizeof(MidiInstrPatch);
  const auto end = reinterpret_cast<uintptr_t>(e.block) + e.size;
  for (const auto& layer : patch->layerRegions) {
    for (const MidiRegion* region : layer) {
      if (region == nullptr) continue;
      const auto at = reinterpret_cast<uintptr_t>(region);
      if (at < first || at > end || end - at < sizeof(MidiRegion)) return false;
      if (region->sample != nullptr) out.push_back(region->sample);
    }
  }
  return true;
}

}  // namespace

BankObjectKind bank_object_kind(uint32_t object_id) {
  const uint32_t slot = object_id & kSlotMask;
  if (slot < kFirstPercussionSlot) return BankObjectKind::Instrument;
  if (slot < kFirstSampleSlot) return BankObjectKind::Percussion;
  return BankObjectKind::Sample;
}

// ---- Scope ---------------------------------------------------------------------------------------

BankCache::Scope::Scope(BankCache* cache) : cache_(cache), outer_(t_scope) { t_scope = this; }

BankCache::Scope::~Scope() {
  if (cache_ != nullptr && !pending_.empty()) cache_->publish(*this);
  t_scope = outer_;
}

// ---- Callbacks -----------------------------------------------------------------------------------

int32_t BankCache::alloc(void** block, uint32_t size, MidiAllocRecord* record) {
  if (block == nullptr) return -1;
  Scope* scope = t_scope;
  if (record != nullptr && scope != nullptr && scope->cache_ != nullptr) {
    try {
      *block = scope->cache_->acquire(size, *record, *scope);
    } catch (...) {  // nothing may unwind into the library
      *block = nullptr;
    }
    return 0;
  }
  if (record != nullptr) record->alreadyLoaded = 0;
  *block = std::malloc(size == 0 ? 1 : size);
  return 0;
}

int32_t BankCache::free(void* block, MidiAllocRecord* record) {
  if (block == nullptr) return 0;
  Scope* scope = t_scope;
  if (record != nullptr && scope != nullptr && scope->cache_ != nullptr) {
    scope->cache_->release(block);
  } else {
    std::free(block);
  }
  return 0;
}

// ---- The cache -----------------------------------------------------------------------------------

BankCache::BankCache() = default;

BankCache::~BankCache() {
  for (auto& [block, entry] : by_block_) std::free(entry->block);
}

void BankCache::attach(const Source& bank, std::shared_ptr<const Bytes> image) {
  std::lock_guard lock(mutex_);
  if (bank_.has_value() && !bank_->same_as(bank)) {
    throw std::invalid_argument("a bank cache serves one bank: " + bank.name() + " is not " + bank_->name());
  }
  if (!bank_.has_value()) bank_ = bank;
  if (image != nullptr && std::find(images_.begin(), images_.end(), image) == images_.end()) {
    images_.push_back(std::move(image));
  }
}

BankCache::Stats BankCache::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::map<uint32_t, uint32_t> BankCache::new_blocks_by_id() const {
  std::lock_guard lock(mutex_);
  return new_blocks_by_id_;
}

void* BankCache::acquire(uint32_t size, MidiAllocRecord& record, Scope& scope) {
  record.alreadyLoaded = 0;
  std::unique_lock lock(mutex_);
  const Key key{record.objectId, size};
  for (;;) {
    const auto found = by_key_.find(key);
    if (found == by_key_.end()) return new_entry(size, record, &scope);
    BankCacheEntry* e = found->second;
    if (e->state == State::Shared) {
      if (!bears_mark(*e)) {  // cannot happen to a published block unless someone wrote over it
        unkey(e);
        e->state = State::Private;
        continue;
      }
      ++e->refs;
      ++stats_.shared;
      record.alreadyLoaded = 1;
      return e->block;
    }
    // Being loaded elsewhere: wait for it, or take a private copy where waiting could deadlock.
    if (!may_wait_for(e->loader)) return new_entry(size, record, nullptr);
    ++stats_.waits;
    ++stats_.waiting;
    const uint64_t seen = generation_;
    published_.wait(lock, [&] { return generation_ != seen; });
    --stats_.waiting;
  }
}

// A request on this thread may wait for `loader`'s scope to end unless that scope is one of this
// thread's own, or a scope of this thread holds loads it has not published yet: another thread
// may be waiting for those. So a thread that waits holds nothing anyone waits for, and no cycle
// of waiting threads can form.
bool BankCache::may_wait_for(const Scope* loader) {
  for (const Scope* s = t_scope; s != nullptr; s = s->outer_) {
    if (s == loader || !s->pending_.empty()) return false;
  }
  return true;
}

// A new block for the record's object: loaded by `loader` and shared after its scope ends, or,
// with no loader, a private copy.
void* BankCache::new_entry(uint32_t size, MidiAllocRecord& record, Scope* loader) {
  auto entry = std::make_unique<BankCacheEntry>(BankCacheEntry{
      record.objectId, size, nullptr, loader != nullptr ? State::Loading : State::Private, 1, loader});
  BankCacheEntry* e = entry.get();
  // Room first, so that nothing below can throw once the block exists.
  if (loader != nullptr) loader->pending_.reserve(loader->pending_.size() + 1);
  const Key key{record.objectId, size};
  if (loader != nullptr) by_key_.emplace(key, nullptr);
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    if (loader != nullptr) by_key_.erase(key);
    return nullptr;
  }
  e->block = block;
  try {
    by_block_.emplace(block, std::move(entry));
  } catch (...) {
    if (loader != nullptr) by_key_.erase(key);
    std::free(block);
    throw;
  }
  if (loader != nullptr) {
    by_key_[key] = e;
    loader->pending_.push_back(e);
  } else {
    ++stats_.private_copies;
  }
  ++stats_.new_blocks;
  ++new_blocks_by_id_[record.objectId];
  ++stats_.live_blocks;
  stats_.live_bytes += size;
  stats_.peak_bytes = std::max(stats_.peak_bytes, stats_.live_bytes);
  return block;
}

void BankCache::release(void* block) {
  std::lock_guard lock(mutex_);
  const auto found = by_block_.find(block);
  if (found == by_block_.end()) {
    ++stats_.stray_frees;
    return;
  }
  BankCacheEntry* e = found->second.get();
  if (e->state == State::Loading) {
    // A failed load gives its block back before its scope ends: waiters may load it themselves.
    auto& pending = e->loader->pending_;
    pending.erase(std::remove(pending.begin(), pending.end(), e), pending.end());
    ++generation_;
    published_.notify_all();
  }
  drop_reference(e);
}

void BankCache::drop_reference(BankCacheEntry* e) {
  if (--e->refs != 0) return;
  unkey(e);
  const std::vector<BankCacheEntry*> samples = std::move(e->samples);
  void* const block = e->block;
  --stats_.live_blocks;
  stats_.live_bytes -= e->size;
  by_block_.erase(block);  // destroys e
  std::free(block);
  for (BankCacheEntry* sample : samples) drop_reference(sample);
}

void BankCache::unkey(BankCacheEntry* e) {
  const auto found = by_key_.find(Key{e->id, e->size});
  if (found != by_key_.end() && found->second == e) by_key_.erase(found);
}

// A shareable instrument or patch takes a reference on every sample it points at, so that the
// samples outlive the instance that loaded them for as long as the instrument is shared. All of
// them must be shared samples of this cache; otherwise the instrument stays private.
bool BankCache::pin_samples(BankCacheEntry& e) try {
  std::vector<const void*> pointers;
  if (!samples_of(e, pointers)) return false;
  std::sort(pointers.begin(), pointers.end());
  pointers.erase(std::unique(pointers.begin(), pointers.end()), pointers.end());
  std::vector<BankCacheEntry*> samples;
  for (const void* p : pointers) {
    const auto found = by_block_.find(p);
    if (found == by_block_.end() || found->second->state != State::Shared ||
        bank_object_kind(found->second->id) != BankObjectKind::Sample) {
      return false;
    }
    samples.push_back(found->second.get());
  }
  for (BankCacheEntry* sample : samples) ++sample->refs;
  e.samples = std::move(samples);
  return true;
} catch (const std::bad_alloc&) {  // publishing runs in a destructor: an unpinned object stays private
  return false;
}

// The loads of a scope that has ended: the loader's entry-point call has returned, so the blocks
// are as complete as they will ever be, and the mutex hands them over to other threads.
void BankCache::publish(Scope& scope) {
  std::lock_guard lock(mutex_);
  // Samples first: instruments and patches pin samples that are shared.
  std::stable_partition(scope.pending_.begin(), scope.pending_.end(), [](const BankCacheEntry* e) {
    return bank_object_kind(e->id) == BankObjectKind::Sample;
  });
  for (BankCacheEntry* e : scope.pending_) {
    e->loader = nullptr;
    const bool shareable =
        bears_mark(*e) && (bank_object_kind(e->id) == BankObjectKind::Sample || pin_samples(*e));
    if (shareable) {
      e->state = State::Shared;
    } else {  // stays with its one holder; the next request loads afresh
      unkey(e);
      e->state = State::Private;
    }
  }
  scope.pending_.clear();
  ++generation_;
  published_.notify_all();
}

}  // namespace mediahost
