// The bank-object cache with fake records: what a request is answered with (a new block, the
// shared block with alreadyLoaded = 1, a private copy), where the completion mark is read, how
// references are counted and samples pinned, and what concurrent requests do.
#include "mediahost/bank_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include "bank/loader.h"

namespace {

using mediahost::BankCache;
using mediahost::BankObjectKind;

// An object id is the bank number shifted left by 9 plus the slot. The three object slots below
// fall in different kinds: 5 is an instrument, 130 percussion and 200 a sample.
constexpr uint32_t kBankId = 3;
constexpr uint32_t kInstrumentSlot = 5;
constexpr uint32_t kPercussionSlot = 130;
constexpr uint32_t kSampleSlot = 200;
// The sample record with 16 bytes of data behind it, so that a request for the bare record differs
// in size.
constexpr uint32_t kSampleBytes = sizeof(MidiSample) + 16;
constexpr uint32_t kPercussionBytes = sizeof(MidiPercPatch);
// The patch is followed by the two regions that load_instrument fills in.
constexpr uint32_t kInstrumentBytes = sizeof(MidiInstrPatch) + 2 * sizeof(MidiRegion);

// For slot 200 in bank 3 the id is 3 * 512 + 200 = 1736.
MidiAllocRecord record_for(uint32_t slot) {
  // alreadyLoaded holds a stale value: the cache must always write it.
  return MidiAllocRecord{(kBankId << 9) + slot, 1, 0x5A5A, 0};
}

// The three records keep their mark at different places, so the offset is chosen by the same kind
// function that is tested below.
size_t mark_offset(uint32_t slot) {
  switch (mediahost::bank_object_kind(slot)) {
    case BankObjectKind::Instrument:
      return offsetof(MidiInstrPatch, mark);
    case BankObjectKind::Percussion:
      return offsetof(MidiPercPatch, mark);
    case BankObjectKind::Sample:
      break;
  }
  return offsetof(MidiSample, mark);
}

// Copied as bytes, so the offset may be any place in the block, including the wrong one that a
// test below uses on purpose.
void write_mark(void* block, size_t offset) {
  const uint16_t mark = kLoadedMark;
  std::memcpy(static_cast<uint8_t*>(block) + offset, &mark, sizeof mark);
}

// One request, as the loader makes it: the block and the record it came with.
struct Held {
  void* block = nullptr;
  MidiAllocRecord record{};
};

// alloc is static and takes its cache from the scope open on the calling thread. It fills in both
// the block and the record's alreadyLoaded, and the callers judge the answer by these two.
Held request(uint32_t slot, uint32_t size) {
  Held h{nullptr, record_for(slot)};
  BankCache::alloc(&h.block, size, &h.record);
  return h;
}

// Run this under a scope for the cache that handed out the block. The pointer in h isn't cleared,
// so each Held is given back once.
void give_back(Held& h) { BankCache::free(h.block, &h.record); }

// Loads an object the way the loader does inside one entry-point call: the block is filled, the
// mark written last unless `complete` is false; the scope's end publishes it.
Held load(BankCache& cache, uint32_t slot, uint32_t size, bool complete = true) {
  BankCache::Scope scope(&cache);
  Held h = request(slot, size);
  // A block that comes back as loaded has other holders, so it must not be cleared or written
  // again.
  if (h.record.alreadyLoaded == 0) {
    std::memset(h.block, 0, size);
    if (complete) write_mark(h.block, mark_offset(slot));
  }
  return h;
}

// For use outside a scope: this one opens its own just for the free.
void give_back(BankCache& cache, Held& h) {
  BankCache::Scope scope(&cache);
  give_back(h);
}

TEST(BankObjectKind, FollowsTheSlotWhateverTheBank) {
  struct Case {
    uint32_t id;
    BankObjectKind kind;
  };
  // Both sides of each border are tried: 127 and 128, 174 and 175. The kind depends on the low 9
  // bits alone: (7 << 9) + 127 is 3711, and 3711 modulo 512 is 127 again.
  const Case cases[] = {{0, BankObjectKind::Instrument},
                        {127, BankObjectKind::Instrument},
                        {128, BankObjectKind::Percussion},
                        {174, BankObjectKind::Percussion},
                        {175, BankObjectKind::Sample},
                        {412, BankObjectKind::Sample},
                        {(7u << 9) + 127, BankObjectKind::Instrument},
                        {(7u << 9) + 128, BankObjectKind::Percussion},
                        {(0xFFFFu << 9) + 175, BankObjectKind::Sample}};
  for (const Case& c : cases) EXPECT_EQ(mediahost::bank_object_kind(c.id), c.kind) << c.id;
}

TEST(BankCache, PlainBlocksAreOrdinaryHeapBlocks) {
  BankCache cache;
  BankCache::Scope scope(&cache);
  void* block = nullptr;
  // A null record asks for a plain block. The cache leaves it out of its counts even with a scope
  // open, and the free must pass null as well.
  BankCache::alloc(&block, 100, nullptr);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 100);
  BankCache::free(block, nullptr);
  EXPECT_EQ(cache.stats().new_blocks, 0u);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

TEST(BankCache, OutsideAnyScopeObjectsAreNewHeapBlocks) {
  Held a = request(kSampleSlot, kSampleBytes);
  // The block is marked as complete, so it is the lack of a scope, not of a mark, that keeps b
  // from sharing it.
  write_mark(a.block, mark_offset(kSampleSlot));
  Held b = request(kSampleSlot, kSampleBytes);
  EXPECT_NE(a.block, b.block);
  EXPECT_EQ(a.record.alreadyLoaded, 0u);
  EXPECT_EQ(b.record.alreadyLoaded, 0u);
  give_back(a);
  give_back(b);
}

TEST(BankCache, ScopeWithoutACacheHandsOutHeapBlocks) {
  BankCache cache;
  BankCache::Scope outer(&cache);
  // The innermost scope decides, so the null one hides the cache until it ends. The block is given
  // back while it is still open, matching how it was allocated.
  BankCache::Scope inner(nullptr);
  Held a = request(kSampleSlot, kSampleBytes);
  EXPECT_EQ(a.record.alreadyLoaded, 0u);
  EXPECT_EQ(cache.stats().new_blocks, 0u);
  give_back(a);
}

TEST(BankCache, FirstRequestGetsANewBlockToFill) {
  BankCache cache;
  Held a = load(cache, kSampleSlot, kSampleBytes);
  EXPECT_EQ(a.record.alreadyLoaded, 0u);
  const BankCache::Stats s = cache.stats();
  EXPECT_EQ(s.new_blocks, 1u);
  EXPECT_EQ(s.live_blocks, 1u);
  // Bytes are counted as requested, with no overhead of the cache's own added.
  EXPECT_EQ(s.live_bytes, kSampleBytes);
  give_back(cache, a);
  EXPECT_EQ(cache.stats().live_bytes, 0u);
}

// The parameter is a slot and a block size; the tests run once for each of the three kinds.
class MarkedObject : public testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(MarkedObject, IsHandedToLaterRequestsAsAlreadyLoaded) {
  const auto [slot, size] = GetParam();
  BankCache cache;
  Held first = load(cache, slot, size);
  Held second = load(cache, slot, size);
  EXPECT_EQ(second.block, first.block);
  EXPECT_EQ(second.record.alreadyLoaded, 1u);
  // Two holders but one block: the second request adds to shared, not to live_blocks.
  EXPECT_EQ(cache.stats().shared, 1u);
  EXPECT_EQ(cache.stats().live_blocks, 1u);
  give_back(cache, first);
  give_back(cache, second);
}

TEST_P(MarkedObject, WithTheMarkElsewhereIsNotHandedOutAsLoaded) {
  const auto [slot, size] = GetParam();
  BankCache cache;
  Held first;
  {
    // Spelled out instead of calling load, which would put the mark in the right place. The memset
    // leaves zero where the cache does look.
    BankCache::Scope scope(&cache);
    first = request(slot, size);
    std::memset(first.block, 0, size);
    write_mark(first.block, mark_offset(slot) + 2);  // a kind's mark is read at that kind's offset
  }
  Held second = load(cache, slot, size);
  EXPECT_NE(second.block, first.block);
  EXPECT_EQ(second.record.alreadyLoaded, 0u);
  // The unmarked first block doesn't stand in the way for good: the second load was complete, so
  // it becomes the copy that later requests get.
  Held third = load(cache, slot, size);
  EXPECT_EQ(third.block, second.block) << "the complete copy is the one shared";
  EXPECT_EQ(third.record.alreadyLoaded, 1u);
  // A block that was never shared still counts as live until its holder gives it back.
  for (Held* h : {&first, &second, &third}) give_back(cache, *h);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MarkedObject,
                         testing::Values(std::pair{kInstrumentSlot, kInstrumentBytes},
                                         std::pair{kPercussionSlot, kPercussionBytes},
                                         std::pair{kSampleSlot, kSampleBytes}),
                         [](const testing::TestParamInfo<std::pair<uint32_t, uint32_t>>& info) {
                           // Gives the test cases readable names in place of numbers.
                           switch (mediahost::bank_object_kind(info.param.first)) {
                             case BankObjectKind::Instrument:
                               return "Instrument";
                             case BankObjectKind::Percussion:
                               return "Percussion";
                             case BankObjectKind::Sample:
                               break;
                           }
                           return "Sample";
                         });

TEST(BankCache, BlockTooSmallForItsKindIsNeverShared) {
  BankCache cache;
  // Holds an instrument's mark, not its region tables.
  const uint32_t size = static_cast<uint32_t>(mark_offset(kInstrumentSlot) + 2);
  // Guards the setup: if the mark became the last field, this size would reach the full record and
  // the test would no longer try a short block.
  ASSERT_LT(size, sizeof(MidiInstrPatch));
  Held first = load(cache, kInstrumentSlot, size);
  Held second = load(cache, kInstrumentSlot, size);
  EXPECT_NE(second.block, first.block);
  EXPECT_EQ(second.record.alreadyLoaded, 0u);
  give_back(cache, first);
  give_back(cache, second);
}

TEST(BankCache, BlockIsFreedWhenItsLastHolderFreesIt) {
  BankCache cache;
  // A braced list is evaluated from left to right, so the first entry loads the object and the
  // other two share it.
  Held holders[3] = {load(cache, kSampleSlot, kSampleBytes), load(cache, kSampleSlot, kSampleBytes),
                     load(cache, kSampleSlot, kSampleBytes)};
  // The loader leaves first, which shows that the block belongs to its holders together and not to
  // whoever filled it.
  give_back(cache, holders[0]);
  give_back(cache, holders[2]);
  EXPECT_EQ(cache.stats().live_blocks, 1u);
  const MidiSample* sample = static_cast<const MidiSample*>(holders[1].block);
  EXPECT_EQ(sample->mark, kLoadedMark) << "still readable by its last holder";
  give_back(cache, holders[1]);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
  Held again = load(cache, kSampleSlot, kSampleBytes);
  EXPECT_EQ(again.record.alreadyLoaded, 0u) << "a freed object is loaded afresh";
  give_back(cache, again);
}

TEST(BankCache, ObjectsAreKeyedByIdAndSize) {
  BankCache cache;
  Held with_data = load(cache, kSampleSlot, kSampleBytes);
  // Same id, smaller size. If the two were mixed, a request for the sample data could be given a
  // block that ends before it.
  Held record_only = load(cache, kSampleSlot, sizeof(MidiSample));
  EXPECT_NE(record_only.block, with_data.block);
  EXPECT_EQ(record_only.record.alreadyLoaded, 0u);
  // Bank 4 with the same slot has id 4 * 512 + 200 = 2248, not 1736. The block is neither filled
  // nor marked, since only the answer to the request matters here.
  Held other_bank{nullptr, MidiAllocRecord{((kBankId + 1) << 9) + kSampleSlot, 1, 0, 0}};
  {
    BankCache::Scope scope(&cache);
    BankCache::alloc(&other_bank.block, kSampleBytes, &other_bank.record);
  }
  EXPECT_EQ(other_bank.record.alreadyLoaded, 0u);
  for (Held* h : {&with_data, &record_only, &other_bank}) give_back(cache, *h);
}

TEST(BankCache, SecondRequestInsideTheLoadingScopeGetsAPrivateCopy) {
  BankCache cache;
  Held first;
  Held copy;
  {
    BankCache::Scope scope(&cache);
    first = request(kSampleSlot, kSampleBytes);
    write_mark(first.block, mark_offset(kSampleSlot));
    // The first block already has its mark, but its scope is still open. The mark alone doesn't
    // make it shareable; the end of the scope does.
    copy = request(kSampleSlot, kSampleBytes);
    // The copy is marked too, so it is kept from later requests because it is private and not
    // because it looks incomplete.
    write_mark(copy.block, mark_offset(kSampleSlot));
  }
  EXPECT_NE(copy.block, first.block);
  EXPECT_EQ(copy.record.alreadyLoaded, 0u);
  EXPECT_EQ(cache.stats().private_copies, 1u);
  Held later = load(cache, kSampleSlot, kSampleBytes);
  EXPECT_EQ(later.block, first.block) << "the private copy is never handed out";
  // Freeing the copy leaves the first block alone, although both have the same id and size.
  give_back(cache, copy);
  EXPECT_EQ(cache.stats().live_blocks, 1u);
  give_back(cache, first);
  give_back(cache, later);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

TEST(BankCache, LoadFreedInsideItsScopeLeavesNothingBehind) {
  BankCache cache;
  {
    BankCache::Scope scope(&cache);
    Held failed = request(kInstrumentSlot, kInstrumentBytes);
    // Freed before the scope ends, as when a load fails halfway, so there is nothing left to
    // publish and the next request starts anew.
    give_back(failed);
  }
  EXPECT_EQ(cache.stats().live_blocks, 0u);
  Held next = load(cache, kInstrumentSlot, kInstrumentBytes);
  EXPECT_EQ(next.record.alreadyLoaded, 0u);
  // new_blocks counts up over the cache's life: the failed load and the one after it make 2.
  EXPECT_EQ(cache.stats().new_blocks, 2u);
  give_back(cache, next);
}

TEST(BankCache, FreeOfABlockItNeverHandedOutIsCountedAndIgnored) {
  BankCache cache;
  void* foreign = std::malloc(16);
  MidiAllocRecord record = record_for(kSampleSlot);
  {
    BankCache::Scope scope(&cache);
    // The id is a valid one but the pointer is unknown to the cache. The test frees the block
    // itself below, which would be a double free if the cache had released it.
    BankCache::free(foreign, &record);
  }
  EXPECT_EQ(cache.stats().stray_frees, 1u);
  std::free(foreign);
}

TEST(BankCache, PeakBytesRemainAfterTheBlocksAreFreed) {
  BankCache cache;
  Held a = load(cache, kSampleSlot, kSampleBytes);
  Held b = load(cache, kPercussionSlot, kPercussionBytes);
  give_back(cache, a);
  give_back(cache, b);
  // Both blocks were alive together before the first was freed, so the peak is their sum.
  EXPECT_EQ(cache.stats().peak_bytes, kSampleBytes + kPercussionBytes);
  EXPECT_EQ(cache.stats().live_bytes, 0u);
}

// ---- Instruments and patches pin the samples they point at ------------------------------------

// An instrument loaded in one scope with the given samples in its two regions.
Held load_instrument(BankCache& cache, std::vector<Held*> samples_to_load, MidiSample* first,
                     MidiSample* second) {
  // The samples and the instrument are requested under one scope, so they are published together
  // when it ends. The sample blocks go back to the caller through samples_to_load; the instrument
  // is returned.
  BankCache::Scope scope(&cache);
  for (uint32_t i = 0; i < samples_to_load.size(); ++i) {
    Held& s = *samples_to_load[i];
    // Slots from 210 on, apart from slot 200, which tests use for samples of their own.
    s = request(kSampleSlot + 10 + i, kSampleBytes);
    std::memset(s.block, 0, kSampleBytes);
    write_mark(s.block, mark_offset(kSampleSlot));
  }
  Held instrument = request(kInstrumentSlot, kInstrumentBytes);
  std::memset(instrument.block, 0, kInstrumentBytes);
  auto* patch = static_cast<MidiInstrPatch*>(instrument.block);
  // The regions lie inside the instrument's block, behind the patch, and the tables below point at
  // them there.
  MidiRegion* regions = instrument_regions(patch);
  patch->layers[0] = patch->layerRegions[0];
  patch->layerRegions[0][0] = &regions[0];
  patch->layerRegions[0][1] = &regions[1];
  // A null argument takes the first loaded sample here and the last one below. With one sample
  // loaded, both regions point at the same block.
  regions[0].sample = first != nullptr ? first : static_cast<MidiSample*>(samples_to_load[0]->block);
  regions[1].sample = second != nullptr ? second : static_cast<MidiSample*>(samples_to_load.back()->block);
  // Written last, after all the pointers are in place.
  patch->mark = kLoadedMark;
  return instrument;
}

TEST(BankCache, SharedInstrumentKeepsItsSamplesAfterTheirLoaderFreedThem) {
  BankCache cache;
  Held s0;
  Held s1;
  Held loaded = load_instrument(cache, {&s0, &s1}, nullptr, nullptr);
  Held shared = load(cache, kInstrumentSlot, kInstrumentBytes);
  ASSERT_EQ(shared.record.alreadyLoaded, 1u);
  // The loading instance goes away: it frees its instrument and its samples.
  for (Held* h : {&loaded, &s0, &s1}) give_back(cache, *h);
  EXPECT_EQ(cache.stats().live_blocks, 3u) << "the shared instrument still points at both samples";
  const auto* patch = static_cast<const MidiInstrPatch*>(shared.block);
  EXPECT_EQ(patch->layerRegions[0][1]->sample->mark, kLoadedMark);
  // The last free of the instrument also lets go of its pins, and with them both samples.
  give_back(cache, shared);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

TEST(BankCache, InstrumentSharingOneSampleInTwoRegionsPinsItOnce) {
  BankCache cache;
  Held s0;
  Held instrument = load_instrument(cache, {&s0}, nullptr, nullptr);
  give_back(cache, s0);
  // The instrument and its one sample remain. Had each region taken a pin and the free released
  // just one, the last check would find a block left over.
  EXPECT_EQ(cache.stats().live_blocks, 2u);
  give_back(cache, instrument);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

TEST(BankCache, InstrumentPointingAtAPrivateSampleIsNotShared) {
  BankCache cache;
  Held shared_sample;
  Held private_sample;
  {
    BankCache::Scope scope(&cache);
    shared_sample = request(kSampleSlot, kSampleBytes);
    write_mark(shared_sample.block, mark_offset(kSampleSlot));
    // Sample blocks of the same id now exist twice, but only the first can be given to others.
    private_sample = request(kSampleSlot, kSampleBytes);  // same scope: a private copy
    write_mark(private_sample.block, mark_offset(kSampleSlot));
  }
  Held other;
  // The first region points at the private copy and the second at the shareable sample, so one
  // unsuitable pointer is enough to keep the whole instrument from being shared.
  Held instrument = load_instrument(cache, {&other}, static_cast<MidiSample*>(private_sample.block),
                                    static_cast<MidiSample*>(shared_sample.block));
  Held next = load(cache, kInstrumentSlot, kInstrumentBytes);
  EXPECT_EQ(next.record.alreadyLoaded, 0u);
  EXPECT_NE(next.block, instrument.block);
  for (Held* h : {&shared_sample, &private_sample, &other, &instrument, &next}) give_back(cache, *h);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

TEST(BankCache, InstrumentWhoseRegionLiesOutsideItsBlockIsNotShared) {
  BankCache cache;
  Held s0;
  Held instrument = load_instrument(cache, {&s0}, nullptr, nullptr);
  // The well-formed instrument is dropped first, so the malformed one below is a new block under
  // the same id.
  give_back(cache, instrument);
  // Lives on the test's stack and is declared outside the scope, so it still exists when the scope
  // ends and the instrument's pointers are looked at.
  MidiRegion elsewhere{};
  {
    BankCache::Scope scope(&cache);
    instrument = request(kInstrumentSlot, kInstrumentBytes);
    std::memset(instrument.block, 0, kInstrumentBytes);
    auto* patch = static_cast<MidiInstrPatch*>(instrument.block);
    patch->layerRegions[0][0] = &elsewhere;
    // The mark is valid, so only the region pointer can be the reason for not sharing.
    patch->mark = kLoadedMark;
  }
  Held next = load(cache, kInstrumentSlot, kInstrumentBytes);
  EXPECT_EQ(next.record.alreadyLoaded, 0u);
  for (Held* h : {&s0, &instrument, &next}) give_back(cache, *h);
}

TEST(BankCache, SharedPercussionPatchKeepsItsSample) {
  BankCache cache;
  Held sample;
  Held patch;
  {
    BankCache::Scope scope(&cache);
    sample = request(kSampleSlot, kSampleBytes);
    write_mark(sample.block, mark_offset(kSampleSlot));
    patch = request(kPercussionSlot, kPercussionBytes);
    std::memset(patch.block, 0, kPercussionBytes);
    // A percussion patch points at its sample directly, with no region tables between, so this
    // tries a different way of finding what to pin.
    static_cast<MidiPercPatch*>(patch.block)->sample = static_cast<MidiSample*>(sample.block);
    static_cast<MidiPercPatch*>(patch.block)->mark = kLoadedMark;
  }
  Held shared = load(cache, kPercussionSlot, kPercussionBytes);
  ASSERT_EQ(shared.record.alreadyLoaded, 1u);
  give_back(cache, patch);
  give_back(cache, sample);
  // The patch has one holder left and the sample none but the patch's pin.
  EXPECT_EQ(cache.stats().live_blocks, 2u);
  give_back(cache, shared);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

// ---- Concurrent requests ---------------------------------------------------------------------

// Holds an object loading on its own thread until released, as a long entry-point call does.
class LoaderThread {
 public:
  LoaderThread(BankCache& cache, uint32_t slot, bool fail)
      : thread_([this, &cache, slot, fail] {
          BankCache::Scope scope(&cache);
          held_ = request(slot, kSampleBytes);
          write_mark(held_.block, mark_offset(slot));
          loaded_.release();
          go_.acquire();
          // Giving the block back inside the scope plays a load that failed; otherwise the scope's
          // end publishes it.
          if (fail) give_back(held_);
        }) {
    // The constructor returns only once the block is requested and marked. The scope on the thread
    // is still open, so the object is then loading and not yet published. The semaphore also makes
    // the write to held_ visible to the test thread.
    loaded_.acquire();
  }
  // Must be called once before the object goes away: destroying a thread that hasn't been joined
  // ends the program.
  void finish() {
    go_.release();
    thread_.join();
  }
  Held& held() { return held_; }

 private:
  std::binary_semaphore loaded_{0};
  std::binary_semaphore go_{0};
  Held held_{};
  // Declared last because members are initialised in this order: the thread starts at once and
  // uses the semaphores and held_.
  std::thread thread_;
};

// Without this the loader could finish before the requester asks, and the test would pass without
// any wait. It spins for ever if no request comes to wait.
void wait_until_waiting(const BankCache& cache) {
  while (cache.stats().waiting == 0) std::this_thread::yield();
}

TEST(BankCacheThreads, RequestWaitsForTheLoaderAndSharesItsCopy) {
  BankCache cache;
  LoaderThread loader(cache, kSampleSlot, false);
  Held waited;
  std::thread requester([&] { waited = load(cache, kSampleSlot, kSampleBytes); });
  wait_until_waiting(cache);
  loader.finish();
  requester.join();
  EXPECT_EQ(waited.block, loader.held().block);
  EXPECT_EQ(waited.record.alreadyLoaded, 1u);
  EXPECT_EQ(cache.stats().waits, 1u);
  // The waiting request got the loader's block and made none of its own.
  EXPECT_EQ(cache.stats().new_blocks, 1u);
  give_back(cache, loader.held());
  give_back(cache, waited);
}

TEST(BankCacheThreads, RequestWaitingForAFailedLoadLoadsItself) {
  BankCache cache;
  LoaderThread loader(cache, kSampleSlot, true);
  Held waited;
  std::thread requester([&] { waited = load(cache, kSampleSlot, kSampleBytes); });
  wait_until_waiting(cache);
  loader.finish();
  requester.join();
  // The loader gave its block back, so the waiting request is answered with a new block and takes
  // over the loading.
  EXPECT_EQ(waited.record.alreadyLoaded, 0u);
  EXPECT_EQ(cache.stats().live_blocks, 1u);
  Held later = load(cache, kSampleSlot, kSampleBytes);
  EXPECT_EQ(later.block, waited.block);
  give_back(cache, waited);
  give_back(cache, later);
}

TEST(BankCacheThreads, RequesterHoldingItsOwnUnpublishedLoadGetsAPrivateCopyInsteadOfWaiting) {
  BankCache cache;
  LoaderThread loader(cache, kSampleSlot, false);
  Held own;
  Held copy;
  {
    BankCache::Scope scope(&cache);
    // This load is unpublished while the scope is open. Two threads that each held one and waited
    // for the other's would never go on, so such a thread isn't made to wait.
    own = request(kSampleSlot + 1, kSampleBytes);
    copy = request(kSampleSlot, kSampleBytes);  // would wait for the loader, who might wait for `own`
  }
  EXPECT_EQ(copy.record.alreadyLoaded, 0u);
  EXPECT_NE(copy.block, loader.held().block);
  EXPECT_EQ(cache.stats().private_copies, 1u);
  EXPECT_EQ(cache.stats().waits, 0u);
  loader.finish();
  for (Held* h : {&own, &copy, &loader.held()}) give_back(cache, *h);
  EXPECT_EQ(cache.stats().live_blocks, 0u);
}

TEST(BankCacheThreads, InnerScopeAskingForWhatItsOuterScopeIsLoadingGetsAPrivateCopy) {
  BankCache cache;
  BankCache::Scope outer(&cache);
  Held loading = request(kSampleSlot, kSampleBytes);
  Held copy;
  {
    BankCache::Scope inner(&cache);
    // Publishing needs the outer scope to end, which can't happen while this thread is blocked.
    copy = request(kSampleSlot, kSampleBytes);  // waiting here would wait for this very thread
  }
  EXPECT_NE(copy.block, loading.block);
  EXPECT_EQ(cache.stats().private_copies, 1u);
  give_back(loading);
  give_back(copy);
}

TEST(BankCacheThreads, ThreadHoldingLoadsInAnOuterScopeDoesNotWaitInAnInnerOne) {
  BankCache cache;
  BankCache other;
  LoaderThread loader(cache, kSampleSlot, false);
  BankCache::Scope outer(&other);
  // This load belongs to the other cache, so the rule against waiting has to look at everything
  // the thread holds, across caches and scopes.
  Held own = request(kSampleSlot + 1, kSampleBytes);
  Held copy;
  {
    BankCache::Scope inner(&cache);
    copy = request(kSampleSlot, kSampleBytes);
    EXPECT_EQ(copy.record.alreadyLoaded, 0u);
    // Given back under the inner scope, since the copy came from that cache; own is freed later,
    // under the outer scope.
    give_back(copy);
  }
  EXPECT_EQ(cache.stats().waits, 0u);
  give_back(own);
  loader.finish();
  give_back(cache, loader.held());
}

TEST(BankCacheThreads, ManyThreadsLoadingAndFreeingInRandomOrderNeverDeadlockAndShareOnlyMarkedBlocks) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr uint32_t kSlots = 6;
  BankCache cache;
  std::atomic<int> unmarked_shares{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed for each thread repeats its choices from run to run, though not how the
      // threads interleave.
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      std::vector<Held> held;
      for (int round = 0; round < kRounds; ++round) {
        // Each round is one scope with three requests, published together at its end. Six slots
        // among four threads make it likely that they meet.
        BankCache::Scope scope(&cache);
        for (int k = 0; k < 3; ++k) {
          Held h = request(kSampleSlot + random() % kSlots, kSampleBytes);
          if (h.record.alreadyLoaded == 1) {
            // The cache must hand out as loaded only blocks whose mark is in place. The counter is
            // atomic because all the threads may add to it.
            if (static_cast<const MidiSample*>(h.block)->mark != kLoadedMark) ++unmarked_shares;
          } else {
            std::memset(h.block, 0, kSampleBytes);
            // About one load in eight stays unmarked, so incomplete blocks keep turning up among
            // the ones that can be shared.
            if (random() % 8 != 0) write_mark(h.block, mark_offset(kSampleSlot));
          }
          held.push_back(h);
        }
        // At most 4 blocks are carried into the next round, so up to 7 are held before this loop.
        // References are thus dropped in random order, some within the loading scope and some in
        // later ones.
        while (held.size() > 4) {
          const size_t i = random() % held.size();
          give_back(held[i]);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      // The scopes of the rounds are closed by now, and the blocks left over must go back to the
      // cache through a new one.
      BankCache::Scope scope(&cache);
      for (Held& h : held) give_back(h);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unmarked_shares.load(), 0);
  // Any reference or pin that was lost or counted twice would show here or as a stray free.
  EXPECT_EQ(cache.stats().live_blocks, 0u);
  EXPECT_EQ(cache.stats().stray_frees, 0u);
}

}  // namespace
