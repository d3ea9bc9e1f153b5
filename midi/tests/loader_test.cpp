// Loading instruments, percussion patches and samples: what is read, what is requested from the
// host with which record, what a failure leaves behind, and sharing through alreadyLoaded.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>

#include "bank/loader.h"
#include "decoder/decoder.h"
#include "mediahost/bank_writer.h"
#include "test_host.h"

namespace {

using namespace midi_test;
using mediahost::BankDescription;
using mediahost::BankInstrument;
using mediahost::BankListKind;
using mediahost::BankPercussion;
using mediahost::BankRegion;
using mediahost::BankSample;

// The two ways a bank reaches the decoder; the Loader tests run once with each. The kind affects
// more than reading: a memory bank lends its sample bytes in place, while a callback bank has them
// copied into the sample's own block, so block sizes, data pointers and some result codes differ.
enum class Kind { Memory, Callback };

// Bytes count up from start and wrap after 255, so ramp(33, 7) runs from 7 to 39. Data taken from
// a neighbouring offset then fails the comparison, which a constant fill would not show.
std::vector<uint8_t> ramp(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

// Three samples; program 0 plays sample 0 on both layers, program 1 samples 1 and 2 on layer 0;
// key 36 plays sample 0, key 38 sample 2.
BankDescription sample_bank() {
  BankDescription d;
  // The bank number sits above a nine-bit slot in the object ids: programs take slots 0 to 127,
  // percussion 128 to 174, samples start at 175. For bank 3, program 0 is 1536, key 36 is 1536 +
  // 128 + 1 = 1665 and sample 0 is 1711.
  d.bankId = 3;
  d.samples = {{.number = 0, .name = "zero", .data = ramp(100)},
               {.number = 1, .name = "one", .data = ramp(33, 7)},
               {.number = 2, .name = "0123456789abcdef0123456789ABCDEF", .data = ramp(5)}};
  BankInstrument p0{.program = 0, .name = "shared", .aux0 = 9};
  // The non-zero values tell a field that was read from one left at zero, and the negative key
  // offset shows whether the sign survives the load.
  p0.layers[0] = {{.lowKey = 0, .interpolate = 1, .level = 100, .startOffset = 4, .loopStart = 10,
                   .loopLength = 20, .loopFraction = 0x1234580, .envelope = {1, 2, 3, 4}, .sample = 0,
                   .keyOffset = -12}};
  p0.layers[1] = {{.lowKey = 0, .sample = 0}};
  BankInstrument p1{.program = 1, .name = "two regions"};
  p1.layers[0] = {{.lowKey = 0, .sample = 1}, {.lowKey = 60, .sample = 2}};
  d.instruments = {p0, p1};
  d.percussion = {{.key = 36, .name = "kick", .level = 90, .pan = 20, .rootKey = 60, .sample = 0},
                  {.key = 38, .name = "snare", .sample = 2}};
  return d;
}

// One decoder on a bank built from a description, through a memory or a callback stream.
class Loader : public testing::TestWithParam<Kind> {
 protected:
  // Image, parameters and stream are kept in fixture members because the decoder is freed with the
  // same stream and parameters in TearDown.
  void create(const BankDescription& d) {
    image_ = mediahost::BankWriter(d).build();
    params_ = host_.params();
    bank_ = GetParam() == Kind::Memory ? host_.memory_stream(image_.bytes) : host_.file_stream(image_.bytes);
    ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_, &out_, &params_, &decoder_), MIDI_OK);
    // Init makes host calls of its own. Clearing the log lets a test count what a load alone asks
    // for; the blocks init obtained stay alive and still show in live_blocks.
    host_.reset_log();
  }

  // Goes straight to the loader with the decoder's own tables. The index is the program number for
  // melodic patches and key - 35 for percussion, so key 36 is index 1 and key 38 is index 3.
  int32_t load(uint32_t index, uint16_t kind) {
    return _midiLoadInstrument(&bank_, &params_.callbacks, &decoder_->bank, index, kind, &decoder_->patches);
  }

  // The object ids of the blocks requested since the log was reset.
  std::vector<uint32_t> requested_ids() const {
    std::vector<uint32_t> ids;
    for (const CallRecord& r : host_.log()) {
      if (r.call == Call::Alloc && r.record != nullptr) ids.push_back(r.record->objectId);
    }
    return ids;
  }

  size_t loaded_samples() const {
    size_t n = 0;
    for (MidiSample* s : decoder_->patches.samples) n += s != nullptr;
    return n;
  }

  // Some tests call this by hand between two banks, so it must leave nothing of the old decoder
  // behind. The null check lets it run when there is no decoder to free; the leak checks below run
  // either way.
  void TearDown() override {
    if (decoder_ != nullptr) {
      EXPECT_EQ(DecoderFree_MIDI(&bank_, &params_, &decoder_), MIDI_OK);
    }
    EXPECT_EQ(host_.live_blocks(), 0u);
    EXPECT_EQ(host_.open_handles(), 0u);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(host_.violations().empty()) << host_.violations().front();
  }

  TestHost host_;
  mediahost::BankImage image_;
  MidiDecoderParams params_{};
  MidiStream bank_{};
  MidiOutputInfo out_{};
  MidiDecoder* decoder_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Streams, Loader, testing::Values(Kind::Memory, Kind::Callback),
                         [](const testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::Memory ? "Memory" : "Callback";
                         });

// Each bad argument is one past a limit: 127 is the last program and 46 the last percussion index
// (key 81). A wrong kind has a code of its own. The refusal must come before any block is
// requested or any byte read.
TEST_P(Loader, IndexAndKindOutOfRange) {
  create(sample_bank());
  EXPECT_EQ(load(128, kLoadMelodic), MIDI_ERR_UNSUPPORTED);
  EXPECT_EQ(load(47, kLoadPercussion), MIDI_ERR_UNSUPPORTED);
  EXPECT_EQ(load(0, 2), MIDI_ERR_INVALID);
  EXPECT_EQ(host_.count(Call::Alloc) + host_.count(Call::Read), 0u);
}

TEST_P(Loader, InstrumentFieldsRegionsAndSharedSample) {
  create(sample_bank());
  ASSERT_EQ(load(0, kLoadMelodic), MIDI_OK);
  // The sample the two layers share is requested once; the instrument first.
  EXPECT_EQ(requested_ids(), (std::vector<uint32_t>{(3u << 9) + 0, (3u << 9) + 175}));
  for (const CallRecord& r : host_.log()) {
    if (r.call != Call::Alloc) continue;
    EXPECT_EQ(r.record->flags, 1u);
    EXPECT_EQ(r.record->reserved, 0u);
  }
  const MidiInstrPatch* p = decoder_->patches.instruments[0];
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->mark, kLoadedMark);
  EXPECT_STREQ(p->name, "shared");
  EXPECT_EQ(p->aux0, 9);
  // A layer that has regions is linked to the pointer array inside the patch itself, and the first
  // null pointer in that array ends its list of regions.
  ASSERT_EQ(p->layers[0], p->layerRegions[0]);
  ASSERT_EQ(p->layers[1], p->layerRegions[1]);
  EXPECT_EQ(p->layerRegions[0][1], nullptr);
  const MidiRegion* r = p->layerRegions[0][0];
  EXPECT_EQ(r->interpolate, 1);
  EXPECT_EQ(r->level, 100);
  EXPECT_EQ(r->startOffset, 4u);
  EXPECT_EQ(r->loopStart, 10u);
  EXPECT_EQ(r->loopLength, 20u);
  EXPECT_EQ(r->loopFraction, 0x1234580u);
  EXPECT_EQ(r->envelope[3], 4);
  EXPECT_EQ(r->keyOffset, -12);
  // Both layers name sample 0, so they must hold the same pointer and not two copies of it.
  EXPECT_EQ(r->sample, p->layerRegions[1][0]->sample);

  const MidiSample* s = decoder_->patches.samples[0];
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(r->sample, s);
  EXPECT_EQ(s->length, 100u);
  EXPECT_EQ(s->mark, kLoadedMark);
  EXPECT_STREQ(s->name, "zero");
  EXPECT_EQ(std::memcmp(s->data, ramp(100).data(), 100), 0);
  // For a memory bank the data pointer must be the handle plus this offset, so the stream has to
  // outlive the loaded sample. For a callback bank the bytes start right behind the sample record,
  // in the same block.
  const auto data_at = image_.layout.item_data(BankListKind::Waves, 0);
  if (GetParam() == Kind::Memory) {
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(s->data), static_cast<const uint8_t*>(bank_.handle) + data_at);
  } else {
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(s->data), reinterpret_cast<const uint8_t*>(s + 1));
  }
  // Block sizes: the record and its regions; the sample record alone in memory, with its data else.
  for (const CallRecord& rec : host_.log()) {
    if (rec.call != Call::Alloc) continue;
    if (rec.record->objectId == (3u << 9)) {
      EXPECT_EQ(rec.size, sizeof(MidiInstrPatch) + 2 * sizeof(MidiRegion));
    }
    if (rec.record->objectId == (3u << 9) + 175) {
      EXPECT_EQ(rec.size, sizeof(MidiSample) + (GetParam() == Kind::Memory ? 0 : 100));
    }
  }

  // A percussion patch on the same sample takes the loaded one and requests no block for it.
  host_.reset_log();
  ASSERT_EQ(load(1, kLoadPercussion), MIDI_OK);
  EXPECT_EQ(requested_ids(), (std::vector<uint32_t>{(3u << 9) + 128 + 1}));
  const MidiPercPatch* kick = decoder_->patches.percussion[1];
  EXPECT_EQ(kick->sample, s);
  EXPECT_EQ(kick->level, 90);
  EXPECT_EQ(kick->pan, 20);
  EXPECT_EQ(kick->rootKey, 60);
  EXPECT_STREQ(kick->name, "kick");
  EXPECT_EQ(kick->mark, kLoadedMark);
}

// A name that fills all 32 bytes leaves no room for a zero byte, so it has to be read by length.
// Treating it as a C string would run on into the fields behind it.
TEST_P(Loader, NameOfThirtyTwoBytesHasNoTerminator) {
  create(sample_bank());
  ASSERT_EQ(load(1, kLoadMelodic), MIDI_OK);
  EXPECT_EQ(std::string(decoder_->patches.samples[2]->name, 32), "0123456789abcdef0123456789ABCDEF");
}

// Regions are resolved in order: sample 1 of the first region is already loaded when the second
// region fails. The instrument's block goes back to the host, while the sample stays in the table,
// where a later load can share it.
TEST_P(Loader, BadSampleNumberFailsButKeepsEarlierSamples) {
  BankDescription d = sample_bank();
  d.instruments[1].layers[0][1].sample = 3;  // == sampleCount
  create(d);
  EXPECT_EQ(load(1, kLoadMelodic), MIDI_ERR_FAILED);
  EXPECT_EQ(decoder_->patches.instruments[1], nullptr);
  EXPECT_NE(decoder_->patches.samples[1], nullptr);
  EXPECT_EQ(host_.live_blocks(), 3u);  // instance, work buffer, sample 1
  // With a count of 300, number 238 passes a check against the count, so the size of the sample
  // table has to refuse it.
  d.sampleCount = 300;
  d.instruments[1].layers[0][1].sample = 238;  // beyond the table, however large the count
  // The first decoder is freed here because create overwrites the pointer, stream and image that
  // freeing it needs.
  TearDown();
  create(d);
  EXPECT_EQ(load(1, kLoadMelodic), MIDI_ERR_FAILED);
}

TEST_P(Loader, EmptyLayerZeroLinksNothingAndLoadsNoSample) {
  BankDescription d = sample_bank();
  d.instruments[1].layers[1] = d.instruments[1].layers[0];
  d.instruments[1].layers[0].clear();
  // Layer 1 now names samples 1, 2 and 0, so a count of zero loaded samples proves that none of
  // its regions was followed.
  d.instruments[1].layers[1].push_back({.lowKey = 90, .sample = 0});
  create(d);
  ASSERT_EQ(load(1, kLoadMelodic), MIDI_OK);
  EXPECT_EQ(decoder_->patches.instruments[1]->layers[0], nullptr);
  EXPECT_EQ(decoder_->patches.instruments[1]->layers[1], nullptr);
  EXPECT_EQ(loaded_samples(), 0u);
}

// Twelve regions in a layer are accepted, even in both layers at once; a thirteenth fails the
// instrument. The limit holds for each layer by itself, since program 0 has a single region in its
// other layer.
TEST_P(Loader, RegionCountLimits) {
  BankDescription d = sample_bank();
  d.instruments[1].layers[0] = std::vector<BankRegion>(12, BankRegion{.sample = 1});
  d.instruments[1].layers[1] = std::vector<BankRegion>(12, BankRegion{.sample = 2});
  d.instruments[0].layers[1] = std::vector<BankRegion>(13, BankRegion{.sample = 2});
  create(d);
  EXPECT_EQ(load(1, kLoadMelodic), MIDI_OK);
  EXPECT_EQ(load(0, kLoadMelodic), MIDI_ERR_FAILED);
  EXPECT_EQ(decoder_->patches.instruments[0], nullptr);
}

TEST_P(Loader, ItemSizeMustMatchWhatWasRead) {
  BankDescription d = sample_bank();
  // One trailing byte makes the item longer than its regions account for. The percussion item gets
  // a false size instead, and sample 2's format record two extra bytes, which must fail the patch
  // that plays it.
  d.instruments[0].knobs.extra = {0};
  d.percussion[0].knobs.size = 45;
  d.samples[2].format_knobs.extra = {1, 2};
  create(d);
  EXPECT_EQ(load(0, kLoadMelodic), MIDI_ERR_FAILED);
  EXPECT_EQ(load(1, kLoadPercussion), MIDI_ERR_FAILED);
  EXPECT_EQ(load(3, kLoadPercussion), MIDI_ERR_FAILED);  // key 38 plays sample 2
  EXPECT_EQ(decoder_->patches.percussion[3], nullptr);
  EXPECT_EQ(load(2, kLoadPercussion), MIDI_ERR_FAILED);  // key 37: no item in the bank
  // The instance and the work buffer are what remains, so each failed load gave back the blocks it
  // had obtained.
  EXPECT_EQ(host_.live_blocks(), 2u);
}

TEST_P(Loader, FormatRecordChecks) {
  struct Case {
    // An empty optional keeps the value the writer derives from the data, so a row overrides just
    // the fields it is about.
    std::optional<int32_t> length, stored;
    uint32_t format;
    int32_t result;
  } cases[] = {
      {-1, std::nullopt, mediahost::kSampleFormat, MIDI_ERR_FAILED},
      {std::nullopt, -1, mediahost::kSampleFormat, MIDI_ERR_FAILED},
      {std::nullopt, std::nullopt, 0x01000008, MIDI_ERR_UNSUPPORTED},
      {2, std::nullopt, 0x01000008, MIDI_ERR_UNSUPPORTED},  // the format is checked first
      {4, 5, mediahost::kSampleFormat, MIDI_ERR_FAILED},    // more stored than the block holds
      {5, 4, mediahost::kSampleFormat, MIDI_OK},
  };
  for (const Case& c : cases) {
    BankDescription d = sample_bank();
    d.samples[2].length = c.length;
    d.samples[2].stored = c.stored;
    d.samples[2].format = c.format;
    create(d);
    EXPECT_EQ(_midiLoadInstrument(&bank_, &params_.callbacks, &decoder_->bank, 3, kLoadPercussion, &decoder_->patches),
              c.result);
    EXPECT_EQ(decoder_->patches.samples[2] != nullptr, c.result == MIDI_OK);
    TearDown();
    // The fixture's own TearDown still runs after the last case; the null pointer keeps it from
    // freeing that decoder again.
    decoder_ = nullptr;
  }
}

TEST_P(Loader, SampleRunningPastTheImage) {
  // The last wave chunk of the file claims 50 bytes of data but only 5 follow.
  BankDescription d = sample_bank();
  d.samples[2].length = 50;
  d.samples[2].stored = 5;
  // Putting the waves last leaves nothing behind sample 2's five bytes. In another order its false
  // length would still fall inside the image, on the chunks that follow.
  d.form = {mediahost::BankPart::Header, mediahost::BankPart::Index, mediahost::BankPart::Instruments,
            mediahost::BankPart::Percussion, mediahost::BankPart::Formats, mediahost::BankPart::Waves};
  create(d);
  // A memory sample would point past the image; a file sample reads its 5 stored bytes.
  EXPECT_EQ(load(3, kLoadPercussion), GetParam() == Kind::Memory ? MIDI_ERR_FAILED : MIDI_OK);
  d.samples[2].stored = 50;  // more stored bytes than the stream holds
  TearDown();
  create(d);
  EXPECT_EQ(load(3, kLoadPercussion), MIDI_ERR_FAILED);
}

TEST_P(Loader, NoBlockFromTheHost) {
  create(sample_bank());
  // Program 0 needs two blocks, the instrument's and then the sample's, hence two positions to
  // fail. The slot must be empty after each failure, and the load below shows that a retry starts
  // afresh.
  for (uint32_t nth = 1; nth <= 2; ++nth) {
    host_.fail_at(Call::Alloc, nth);
    EXPECT_EQ(load(0, kLoadMelodic), MIDI_ERR_NOMEM);
    EXPECT_EQ(decoder_->patches.instruments[0], nullptr);
  }
  EXPECT_EQ(load(0, kLoadMelodic), MIDI_OK);
}

TEST_P(Loader, HostSharedCopiesAreUsedOnlyWithTheirMark) {
  create(sample_bank());
  // The host hands back blocks it says are loaded; the mark decides whether they are usable.
  bool marked = true;
  host_.on_alloc = [&](MidiAllocRecord* record, void* block, uint32_t size) {
    record->alreadyLoaded = 1;
    std::memset(block, 0, size);
    // The low nine bits of the id tell which kind of record the block is for, and so where its
    // mark lies: slot 129 is a percussion patch, slot 175 the first sample.
    const uint32_t slot = record->objectId & 511;
    const size_t mark_at = slot < 128   ? offsetof(MidiInstrPatch, mark)
                           : slot < 175 ? offsetof(MidiPercPatch, mark)
                                        : offsetof(MidiSample, mark);
    const uint16_t mark = marked ? kLoadedMark : 0;
    std::memcpy(static_cast<uint8_t*>(block) + mark_at, &mark, 2);
  };
  ASSERT_EQ(load(0, kLoadMelodic), MIDI_OK);
  if (GetParam() == Kind::Callback) {
    EXPECT_GT(host_.count(Call::Read), 0u);  // the item is still read and checked
  }
  EXPECT_EQ(loaded_samples(), 0u);         // but its samples are the host's business
  host_.reset_log();
  ASSERT_EQ(load(1, kLoadPercussion), MIDI_OK);
  EXPECT_EQ(host_.count(Call::Read) + host_.count(Call::Seek), 0u);  // the stream is not touched

  marked = false;
  host_.reset_log();
  EXPECT_EQ(load(3, kLoadPercussion), MIDI_ERR_FAILED);
  EXPECT_EQ(load(1, kLoadMelodic), MIDI_ERR_FAILED);
  EXPECT_EQ(decoder_->patches.percussion[3], nullptr);
  EXPECT_EQ(decoder_->patches.instruments[1], nullptr);
  // Two loads failed, each on the first block it was handed, so two frees account for both.
  EXPECT_EQ(host_.count(Call::Free), 2u);  // each unmarked block went straight back
  // The callback refers to a local variable of this test, so it is removed before that variable
  // goes out of scope; the host itself lives on into TearDown.
  host_.on_alloc = nullptr;
}

TEST_P(Loader, IndexEntryPointingAtAnEarlierChunkStillFindsTheItem) {
  BankDescription d = sample_bank();
  // Program 1's entry now leads to the chunk of program 0, from which the right item can still be
  // reached. The percussion entry leads to offset 0, where no item starts.
  d.index_of(BankListKind::Instruments).entries[1] = mediahost::IndexEntry::item(0);
  d.index_of(BankListKind::Percussion).entries[1] = mediahost::IndexEntry::raw(0);  // the list header
  create(d);
  EXPECT_EQ(load(1, kLoadMelodic), MIDI_OK);
  EXPECT_EQ(load(1, kLoadPercussion), MIDI_ERR_FAILED);
}

// Every byte of every item damaged in turn, and the bank cut at every chunk boundary: loading
// everything never crashes, leaks nothing and answers only the loaders' codes.
TEST_P(Loader, DamagedBanksNeverCrash) {
  const mediahost::BankImage clean = mediahost::BankWriter(sample_bank()).build();
  std::vector<std::vector<uint8_t>> banks;
  for (const auto& items : clean.layout.items) {
    for (const auto& [number, offset] : items) {
      // The item's size is a 16-bit little-endian number four bytes into its eight-byte header:
      // bytes 0x10, 0x01 give 272. The loop below starts at that field, so sizes are damaged as
      // well as contents.
      const uint32_t size = clean.bytes[offset + 4] | clean.bytes[offset + 5] << 8;
      for (uint32_t at = offset + 4; at < offset + 8 + size && at < clean.bytes.size(); ++at) {
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
          std::vector<uint8_t> b = clean.bytes;
          b[at] = value;
          banks.push_back(std::move(b));
        }
      }
      // One bank ends just before the item and one just after its header, which leaves a header
      // that promises data that is not there.
      banks.emplace_back(clean.bytes.begin(), clean.bytes.begin() + offset);
      banks.emplace_back(clean.bytes.begin(), clean.bytes.begin() + offset + 8);
    }
  }
  // Out of memory and invalid argument are left out: the host refuses no block here, and the kinds
  // passed are valid.
  const std::set<int32_t> codes = {MIDI_OK, MIDI_ERR_FAILED, MIDI_ERR_UNSUPPORTED};
  for (const std::vector<uint8_t>& bytes : banks) {
    // A new host for each bank keeps a leak or violation from being carried over to the banks
    // after it.
    TestHost host;
    MidiDecoderParams params = host.params();
    MidiStream bank = GetParam() == Kind::Memory ? host.memory_stream(bytes) : host.file_stream(bytes);
    MidiOutputInfo out{};
    MidiDecoder* decoder = nullptr;
    if (DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder) != MIDI_OK) continue;
    for (uint32_t p = 0; p < 3; ++p) {
      EXPECT_TRUE(codes.count(_midiLoadInstrument(&bank, &params.callbacks, &decoder->bank, p, kLoadMelodic,
                                                  &decoder->patches)));
    }
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(codes.count(_midiLoadInstrument(&bank, &params.callbacks, &decoder->bank, i, kLoadPercussion,
                                                  &decoder->patches)));
    }
    EXPECT_EQ(DecoderFree_MIDI(&bank, &params, &decoder), MIDI_OK);
    EXPECT_EQ(host.live_blocks(), 0u);
    EXPECT_TRUE(host.violations().empty());
  }
}

}  // namespace
