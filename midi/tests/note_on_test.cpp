// Voice allocation and note-on: which voice a new note takes, how many voices an instrument's
// layers take, and every value note-on puts into a voice (tuning, region, start, loop, step,
// kernel bits, envelope, level, pan, sends, oscillators), for melodic regions and drums.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bank/loader.h"
#include "decoder/decoder.h"
#include "mediahost/bank_writer.h"
#include "synth/control.h"
#include "synth/synth.h"
#include "test_host.h"

namespace {

using namespace midi_test;
using mediahost::BankDescription;
using mediahost::BankInstrument;
namespace vb = voice_bits;

// The packed layout is status and channel in the low byte, the first data byte above it and the
// second above that: note_on(9, 42, 100) is 0x99 | 42 << 8 | 100 << 16 = 0x642A99. Nothing is
// masked, so a channel above 15 or a data byte above 255 would spill into its neighbour.
constexpr uint32_t word(uint32_t status, uint32_t channel, uint32_t d1 = 0, uint32_t d2 = 0) {
  return status | channel | d1 << 8 | d2 << 16;
}
constexpr uint32_t note_on(uint32_t c, uint32_t key, uint32_t velocity = 100) { return word(0x90, c, key, velocity); }
constexpr uint32_t cc(uint32_t c, uint32_t number, uint32_t value) { return word(0xB0, c, number, value); }

constexpr uint8_t kPercussion = 9;

// Steps are compared as one 32.32 fixed-point number, whole part in the high word, so 1.0 is 1 <<
// 32 and halving a step is a single right shift across both words.
uint64_t step_of(const MidiTuningEntry& e) { return fx::join32_32(e.whole, e.fraction); }
uint64_t base_step(const MidiVoice& v) { return fx::join32_32(v.baseStepInt, v.baseStepFrac); }

// A region with its own sample, built by hand so that every field can take any value; it stays
// where it was made (the region and the layer point into it).
struct HandRegion {
  // The bytes count up and wrap to negative after 127. The level is raised because the zero it
  // starts with would make every computed level 0. All other region fields stay zero: low key 0,
  // tuning table 0, no loop, no one-shot. The layer's remaining entries stay null, which ends the
  // region search after this one region.
  explicit HandRegion(uint32_t length = 1000) : data(length) {
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<int8_t>(i);
    sample.data = data.data();
    sample.format = kSampleFormat8Bit;
    sample.length = length;
    region.level = 127;
    region.sample = &sample;
    layer[0] = &region;
  }
  // A copy would keep pointing at the original's sample and region, so copying is ruled out.
  HandRegion(const HandRegion&) = delete;
  HandRegion& operator=(const HandRegion&) = delete;

  std::vector<int8_t> data;
  MidiSample sample{};
  MidiRegion region{};
  MidiRegion* layer[kMaxLayerRegions] = {};
};

struct HandDrum {
  // The root key stays 0, which makes the drum play at its stored rate. Pan 64 splits the level
  // evenly between the two sides.
  explicit HandDrum(uint32_t length = 1000) : data(length, 1) {
    sample.data = data.data();
    sample.length = length;
    patch.level = 127;
    patch.pan = 64;
    patch.sample = &sample;
  }
  HandDrum(const HandDrum&) = delete;
  HandDrum& operator=(const HandDrum&) = delete;

  std::vector<int8_t> data;
  MidiSample sample{};
  MidiPercPatch patch{};
};

// Tests name only the switches they care about through designated initializers. The defaults give
// 22050 Hz, both effects off and full output level on both sides.
struct Options {
  uint32_t rate_code = MIDI_RATE_22050;
  uint32_t reverb = 0, chorus = 0;
  uint32_t left_level = 127, right_level = 127;
  int32_t polyphony = 24;
};

// One decoder on a bank built by the bank writer (empty unless a test asks for more). Hand-made
// patches put into the instance's tables are taken out again before the instance is freed.
class NoteOn : public testing::Test {
 protected:
  // A test may call this repeatedly to change rate or effects. The old decoder goes first, because
  // freeing it takes the bank_ and params_ that the lines below overwrite. Every call starts from
  // fresh channels, so channel settings have to be made again after it.
  void create(const Options& s = {}, const BankDescription& bank = {}) {
    release();
    image_ = mediahost::BankWriter(bank).build();
    params_ = host_.params();
    params_.rateCode = s.rate_code;
    params_.reverbOn = s.reverb;
    params_.chorusOn = s.chorus;
    params_.leftLevel = s.left_level;
    params_.rightLevel = s.right_level;
    params_.polyphony = s.polyphony;
    bank_ = host_.memory_stream(image_.bytes);
    ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_, &out_, &params_, &decoder_), MIDI_OK);
  }

  void release() {
    if (decoder_ == nullptr) return;
    // The hand-made patches are mostly locals of a test body, already destroyed when TearDown
    // runs. Nulling their slots keeps the free call from following dangling pointers. Only indices
    // are remembered, so the dead patches are not touched here, and an index listed twice is
    // simply cleared twice.
    for (uint32_t p : hand_instruments_) decoder_->patches.instruments[p] = nullptr;
    for (uint32_t i : hand_drums_) decoder_->patches.percussion[i] = nullptr;
    hand_instruments_.clear();
    hand_drums_.clear();
    ASSERT_EQ(DecoderFree_MIDI(&bank_, &params_, &decoder_), MIDI_OK);
  }

  // Every block the decoder took from the host must be returned by release, so the live count is
  // checked after it.
  void TearDown() override {
    release();
    EXPECT_EQ(host_.live_blocks(), 0u);
    EXPECT_TRUE(host_.violations().empty());
  }

  // For percussion the index is the table slot, not the key: key 42 is loaded as 42 - 35 = 7.
  int32_t load(uint32_t index, uint16_t kind) {
    return _midiLoadInstrument(&bank_, &params_.callbacks, &decoder_->bank, index, kind, &decoder_->patches);
  }
  // The slot is overwritten and later nulled, not restored, so a patch that load put there would
  // drop out of the table. Tests therefore use program numbers they have not loaded.
  void put_instrument(uint32_t program, MidiInstrPatch* patch) {
    decoder_->patches.instruments[program] = patch;
    hand_instruments_.push_back(program);
  }
  void put_drum(uint32_t key, MidiPercPatch* patch) {
    // Percussion slots begin at key 35. The subtraction is unsigned, so a key below 35 would wrap
    // to a huge index; callers must stay within 35 to 81.
    decoder_->patches.percussion[key - 35] = patch;
    hand_drums_.push_back(key - 35);
  }

  void send(uint32_t w) { _midiParseSynthMidiMsg(decoder_, w); }
  MidiChannel& channel(uint32_t c) { return decoder_->channels[c]; }
  std::span<MidiVoice> voices() const { return {decoder_->voices, decoder_->voiceCount}; }
  // A reset voice has status 0, which is what active() and the voice choice treat as free.
  void free_all() {
    for (MidiVoice& v : voices()) _midiResetVoice(decoder_, &v);
  }
  // The result is in pool order, not in order of starting. The pointers lead into the decoder's
  // own pool, so they show later changes and end with the next create().
  std::vector<MidiVoice*> active() const {
    std::vector<MidiVoice*> out;
    for (MidiVoice& v : voices()) {
      if (v.status != 0) out.push_back(&v);
    }
    return out;
  }

  // Fills voice 0 (freed first) from a hand-made layer on channel c.
  MidiVoice& fill(const HandRegion& r, uint8_t key = 60, uint8_t velocity = 127, uint8_t c = 0) {
    // This goes straight to the allocation step, past message parsing, the voice choice and the
    // instrument table. Every call reuses voice 0, so a reference from an earlier fill shows the
    // values of the latest one; check the first result before filling again. If the note is
    // dropped, the voice returned is a free one.
    MidiVoice& v = decoder_->voices[0];
    _midiResetVoice(decoder_, &v);
    _midiAllocateMeloVoice(decoder_, &v, r.layer, c, key, velocity);
    return v;
  }
  // A drum note through the handler, with every voice free before it.
  MidiVoice* strike(HandDrum& d, uint8_t key, uint8_t velocity = 127) {
    // With an empty pool there is no group voice to cut and nothing to steal, so the first active
    // voice can only be the new drum.
    free_all();
    put_drum(key, &d.patch);
    _midiHandlePercNoteOn(decoder_, note_on(kPercussion, key, velocity), kPercussion, key, velocity,
                          decoder_->patches.percussion);
    const auto a = active();
    // Null means the handler started nothing. The patch stays in the table after the return, so
    // the drum must live until another replaces it or no more drum notes are sent.
    return a.empty() ? nullptr : a[0];
  }

  TestHost host_;
  mediahost::BankImage image_;
  MidiDecoderParams params_{};
  MidiStream bank_{};
  MidiOutputInfo out_{};
  MidiDecoder* decoder_ = nullptr;
  std::vector<uint32_t> hand_instruments_, hand_drums_;
};

// ---- choosing a voice ---------------------------------------------------------------------------

struct Occupant {
  // Position in the voice pool, which also settles ties between otherwise equal voices.
  uint32_t index;
  uint8_t channel;
  uint8_t key;
  uint32_t age;
  bool releasing = false;
};

// The pool is set up in the order full, occupants, freed, so an occupant replaces the busy voice
// at its index and a freed index wins over both.
struct PickCase {
  const char* name;
  bool full;  // every voice busy on channel 3 (priority 5), age 5, keys 0.. in pool order
  std::vector<Occupant> occupants;
  std::vector<uint32_t> freed;
  uint32_t message;
  uint32_t expected;
};

// The order of choice is: for drums, a sounding voice of the same exclusive group; then a free
// voice; then a releasing one; then the highest age. Equal ages go to the channel with the larger
// gMidiChanPriority value, and a full tie to the lower pool index. Within a drum group it is the
// last match that wins, not the first.
TEST_F(NoteOn, BestVoiceFollowsGroupsFreeReleasingThenOldestWithChannelPriority) {
  create();
  // Tie on age: voices 3, 10 and 20 are all age 9 on channels 0, 15 and 9, whose priorities are 2,
  // 16 and 1, so voice 10 goes. Group: with keys 42 and 46 in voices 4 and 9, key 44 takes voice
  // 9, the later of the two, while key 36 in voice 12 belongs to no hi-hat.
  const PickCase cases[] = {
      {"empty pool: the first voice", false, {}, {}, note_on(0, 60), 0},
      {"first free after busy ones", false, {{0, 0, 60, 1}, {1, 0, 61, 1}, {2, 1, 60, 1}}, {}, note_on(0, 60), 3},
      {"melodic key never cuts its own", false, {{0, 0, 60, 9}}, {}, note_on(0, 60), 1},
      {"free before releasing", true, {{7, 0, 60, 0, true}}, {30}, note_on(0, 60), 30},
      {"releasing before older sustaining", true, {{0, 0, 1, 100}, {12, 0, 2, 0, true}, {20, 0, 3, 0, true}}, {},
       note_on(0, 60), 12},
      {"oldest", true, {{33, 3, 1, 6}}, {}, note_on(0, 60), 33},
      {"older beats channel priority", true, {{3, 0, 1, 10}, {10, 15, 1, 9}}, {}, note_on(0, 60), 3},
      {"equal age: channel 15 first", true, {{3, 0, 1, 9}, {10, 15, 1, 9}, {20, 9, 36, 9}}, {}, note_on(0, 60), 10},
      {"equal age: channel 0 before percussion", true, {{3, 9, 36, 9}, {20, 0, 1, 9}}, {}, note_on(0, 60), 20},
      {"equal age: channel 10 before 8", true, {{5, 8, 1, 9}, {6, 10, 1, 9}}, {}, note_on(0, 60), 6},
      {"equal age and channel: pool order", true, {{5, 2, 1, 9}, {8, 2, 1, 9}}, {}, note_on(0, 60), 5},
      {"open hi-hat cuts closed", false, {{4, 9, 42, 3}}, {}, note_on(9, 46), 4},
      {"closed hi-hat cuts pedal", false, {{4, 9, 44, 3}}, {}, note_on(9, 42), 4},
      {"hi-hat takes the last of its group", false, {{4, 9, 42, 3}, {9, 9, 46, 1}, {12, 9, 36, 1}}, {},
       note_on(9, 44), 9},
      {"group voice taken whatever its stage", true, {{2, 0, 1, 0, true}, {4, 9, 42, 0, true}}, {},
       note_on(9, 46), 4},
      {"group voice taken before a free one", false, {{4, 9, 46, 3}}, {}, note_on(9, 46), 4},
      {"key 75 cuts 75", false, {{4, 9, 75, 3}}, {}, note_on(9, 75), 4},
      {"key 75 spares 76", false, {{0, 9, 76, 3}}, {}, note_on(9, 75), 1},
      {"whistles", false, {{4, 9, 71, 3}}, {}, note_on(9, 72), 4},
      {"guiros", false, {{4, 9, 74, 3}}, {}, note_on(9, 73), 4},
      {"cuicas", false, {{4, 9, 78, 3}}, {}, note_on(9, 79), 4},
      {"triangles", false, {{4, 9, 81, 3}}, {}, note_on(9, 80), 4},
      {"hi-hat spares the whistle", false, {{0, 9, 71, 3}}, {}, note_on(9, 42), 1},
      {"groups only on the percussion channel", false, {{0, 0, 42, 3}}, {}, note_on(9, 46), 1},
      {"drum without its group: oldest", true, {{17, 3, 1, 8}}, {}, note_on(9, 36), 17},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one decoder, so whatever the previous case left in the pool has to go first.
    free_all();
    if (c.full) {
      for (uint32_t i = 0; i < decoder_->voiceCount; ++i) {
        decoder_->voices[i].status = 0x93;
        // Keys run from 0 through the pool, so 42 and 46 occur here too, but on channel 3. The
        // drum cases with a full pool thus also show that a matching key on another channel is not
        // in the group.
        decoder_->voices[i].key = static_cast<uint8_t>(i);
        decoder_->voices[i].age = 5;
      }
    }
    for (const Occupant& o : c.occupants) {
      MidiVoice& v = decoder_->voices[o.index];
      v.status = static_cast<uint8_t>(0x90 + o.channel);
      v.key = o.key;
      v.age = o.age;
      // Only the stage is changed; the status still marks the voice as busy, which is what
      // separates a releasing voice from a free one.
      if (o.releasing) v.envelope.stage = EnvelopeStage::Release;
    }
    for (uint32_t i : c.freed) _midiResetVoice(decoder_, &decoder_->voices[i]);
    // The raw bytes of the whole pool are kept to prove that choosing is read-only: freeing and
    // refilling the chosen voice is left to the caller.
    std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(decoder_->voices),
                                reinterpret_cast<const uint8_t*>(decoder_->voices + decoder_->voiceCount));
    MidiVoice* chosen = _midiGetBestVoiceToUse(decoder_, c.message);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen - decoder_->voices, static_cast<ptrdiff_t>(c.expected));
    EXPECT_EQ(std::memcmp(before.data(), decoder_->voices, before.size()), 0) << "the choice changed a voice";
  }
}

// A larger number is given up sooner when ages are equal. Percussion, channel index 9, has the
// lowest value and so is kept longest; channel 0 comes next at 2, and from there the value rises
// with the channel up to 16 for channel 15.
TEST_F(NoteOn, ChannelPriorityTable) {
  const int16_t expected[16] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 11, 12, 13, 14, 15, 16};
  for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(gMidiChanPriority[c], expected[c]) << c;
}

// ---- note-on through the messages, on a bank ----------------------------------------------------

BankDescription layered_bank() {
  // Both samples hold the same bytes, so tests tell the layers apart by sample address and by
  // level, not by content. Program 0 has one layer, program 1 has two, and keys 42 and 46 fall
  // into the same hi-hat group.
  BankDescription d;
  std::vector<uint8_t> data(500, 3);
  d.samples = {{.number = 0, .name = "a", .data = data}, {.number = 1, .name = "b", .data = data}};
  const mediahost::BankRegion region{.lowKey = 0, .envelope = {0, 0, 100, 100}, .sample = 0};
  BankInstrument one{.program = 0, .name = "one"};
  one.layers[0] = {region};
  BankInstrument two{.program = 1, .name = "two"};
  two.layers[0] = {region};
  two.layers[1] = {{.lowKey = 0, .level = 50, .envelope = {0, 0, 100, 100}, .sample = 1}};
  d.instruments = {one, two};
  d.percussion = {{.key = 42, .name = "closed", .sample = 0}, {.key = 46, .name = "open", .sample = 1}};
  return d;
}

// Unlike a drum group, a repeated melodic key does not cut the earlier note: the first voice is
// not moved to its release stage, and the second note takes the next free voice.
TEST_F(NoteOn, MelodicRepeatTakesANewVoiceAndTheOldOneSoundsOn) {
  create({}, layered_bank());
  ASSERT_EQ(load(0, kLoadMelodic), MIDI_OK);
  send(note_on(0, 60));
  send(note_on(0, 60));
  const auto a = active();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]->key, 60);
  EXPECT_EQ(a[1]->key, 60);
  EXPECT_EQ(a[0]->envelope.stage, EnvelopeStage::Idle);
}

// With an empty pool the layers take voices in order, so a[0] belongs to layer 0 and a[1] to layer
// 1.
TEST_F(NoteOn, TwoLayerInstrumentTakesTwoVoicesOneFromEachLayer) {
  create({}, layered_bank());
  ASSERT_EQ(load(1, kLoadMelodic), MIDI_OK);
  // A program change carries the program number in its first data byte.
  send(word(0xC0, 0, 1));
  send(note_on(0, 60));
  const auto a = active();
  ASSERT_EQ(a.size(), 2u);
  const MidiInstrPatch* patch = decoder_->patches.instruments[1];
  EXPECT_EQ(a[0]->position, patch->layers[0][0]->sample->data);
  EXPECT_EQ(a[1]->position, patch->layers[1][0]->sample->data);
  EXPECT_GT(a[0]->levelLeft, a[1]->levelLeft);  // layer 1's region has level 50
}

// The first layer decides whether the instrument plays at all, while the second is optional. Each
// step takes something different away from the second layer, and the first must still sound alone
// with exactly one voice.
TEST_F(NoteOn, LayerWithoutRegionOrSampleTakesNoVoice) {
  create({}, layered_bank());
  HandRegion first;
  HandRegion second;
  MidiInstrPatch patch{};
  patch.layers[0] = first.layer;
  patch.layers[1] = second.layer;
  put_instrument(5, &patch);
  send(word(0xC0, 0, 5));

  second.region.sample = nullptr;  // the second layer's region has no sample
  send(note_on(0, 60));
  EXPECT_EQ(active().size(), 1u);

  free_all();
  second.layer[0] = nullptr;  // the second layer has no region
  send(note_on(0, 60));
  EXPECT_EQ(active().size(), 1u);

  free_all();
  patch.layers[1] = nullptr;  // no second layer
  send(note_on(0, 60));
  EXPECT_EQ(active().size(), 1u);

  free_all();
  patch.layers[0] = nullptr;  // no first layer: nothing, whatever the second holds
  // The second layer is given a region that could play, so silence here can only come from the
  // missing first layer.
  patch.layers[1] = first.layer;
  send(note_on(0, 60));
  EXPECT_TRUE(active().empty());
}

TEST_F(NoteOn, StolenVoiceIsFreedAndRefilledOrLeftFreeWhenTheNoteIsDropped) {
  create({}, layered_bank());  // polyphony 24: 48 voices
  ASSERT_EQ(load(0, kLoadMelodic), MIDI_OK);
  // Channel index 9 is redirected to channel 0, because a note there would look for a drum and
  // leave a voice free. The 48 notes have the distinct keys 20 to 67 and fill the pool exactly.
  for (uint32_t i = 0; i < decoder_->voiceCount; ++i) send(note_on(i % 16 == 9 ? 0 : i % 16, 20 + i % 80));
  ASSERT_EQ(active().size(), decoder_->voiceCount);
  // A new note starts at age 0, so ages are set by hand to make voice 40 the single oldest. Its
  // held mark is set to prove that a refill clears what the old note left behind.
  for (MidiVoice& v : voices()) v.age = 7;
  decoder_->voices[40].age = 8;
  decoder_->voices[40].held = 1;
  send(note_on(2, 100));
  EXPECT_EQ(decoder_->voices[40].key, 100);
  EXPECT_EQ(decoder_->voices[40].status, 0x92);
  EXPECT_EQ(decoder_->voices[40].age, 0u);
  EXPECT_EQ(decoder_->voices[40].held, 0u);

  HandRegion silent;
  // The instrument and its region exist, so the note gets as far as taking a voice and fails only
  // when that voice is to be filled.
  silent.region.sample = nullptr;
  MidiInstrPatch patch{};
  patch.layers[0] = silent.layer;
  put_instrument(6, &patch);
  send(word(0xC0, 3, 6));
  decoder_->voices[11].age = 9;
  send(note_on(3, 61));
  // Voice 11 is freed before the fill gives up and stays free: the old note is lost even though no
  // new one replaces it, leaving 47 of 48 voices busy.
  EXPECT_EQ(decoder_->voices[11].status, 0);
  EXPECT_EQ(active().size(), decoder_->voiceCount - 1u);
}

// At volume 0 a note is dropped rather than started silently, so there is nothing for a later
// volume change to bring back. Volume 1, the smallest audible setting, already lets new notes
// start. Melodic and drum notes follow separate paths, and both are checked.
TEST_F(NoteOn, VolumeZeroBlocksNewNotesAndRaisingItDoesNotReviveThem) {
  create({}, layered_bank());
  ASSERT_EQ(load(0, kLoadMelodic), MIDI_OK);
  ASSERT_EQ(load(42 - 35, kLoadPercussion), MIDI_OK);
  send(cc(0, 7, 0));
  send(cc(kPercussion, 7, 0));
  send(note_on(0, 60));
  send(note_on(kPercussion, 42));
  EXPECT_TRUE(active().empty());
  send(cc(0, 7, 1));
  send(cc(kPercussion, 7, 1));
  EXPECT_TRUE(active().empty());
  send(note_on(0, 60));
  send(note_on(kPercussion, 42));
  EXPECT_EQ(active().size(), 2u);
}

TEST_F(NoteOn, NothingStartsWithoutInstrumentVelocityOrKeyInRange) {
  create({}, layered_bank());
  ASSERT_EQ(load(42 - 35, kLoadPercussion), MIDI_OK);
  send(note_on(0, 60));  // program 0 not loaded
  // By MIDI convention a note-on with velocity 0 means note-off, so the handlers are called
  // directly to reach their own velocity check.
  _midiHandleNoteOn(decoder_, note_on(0, 60, 0), decoder_->patches.instruments);
  _midiHandlePercNoteOn(decoder_, note_on(9, 42, 0), 9, 42, 0, decoder_->patches.percussion);
  // Keys 34 and 82 lie just outside the percussion range of 35 to 81; without the range check they
  // would index outside the table.
  _midiHandlePercNoteOn(decoder_, note_on(9, 34), 9, 34, 100, decoder_->patches.percussion);
  _midiHandlePercNoteOn(decoder_, note_on(9, 82), 9, 82, 100, decoder_->patches.percussion);
  send(note_on(kPercussion, 46));  // not loaded
  EXPECT_TRUE(active().empty());
  // The same drum with a normal velocity does start, which shows that the silence above is not
  // caused by the setup.
  send(note_on(kPercussion, 42));
  EXPECT_EQ(active().size(), 1u);
}

// Key 46 takes the voice of key 42 because they share a group, and that voice is freed before the
// missing data is noticed. The failed drum therefore still silences the one it was meant to
// replace.
TEST_F(NoteOn, DrumWithoutSampleDataFreesTheVoiceOfItsGroup) {
  create();
  HandDrum closed, open;
  put_drum(42, &closed.patch);
  put_drum(46, &open.patch);
  send(note_on(kPercussion, 42));
  ASSERT_EQ(active().size(), 1u);
  open.sample.data = nullptr;
  send(note_on(kPercussion, 46));
  EXPECT_TRUE(active().empty());
}

// ---- melodic voice values -----------------------------------------------------------------------

TEST_F(NoteOn, MelodicVoiceStartsWithItsChannelKeyBuffersAndSampleBounds) {
  // The frame count follows the rate: 22 frames at 22050 Hz and 44 at 44100 Hz, the whole frames
  // in a millisecond.
  for (uint32_t rate : {MIDI_RATE_22050, MIDI_RATE_44100}) {
    create({.rate_code = rate});
    HandRegion r(300);
    // The voice takes its sends from the channel when it is filled, so they are set beforehand,
    // and to different values so that swapping the two would show.
    channel(5).reverbSend = 33;
    channel(5).chorusSend = 44;
    MidiVoice& v = fill(r, 61, 100, 5);
    EXPECT_EQ(v.status, 0x95);
    EXPECT_EQ(v.key, 61);
    EXPECT_EQ(v.frameCount, rate == MIDI_RATE_22050 ? 22u : 44u);
    EXPECT_EQ(v.dryBuffer, decoder_->dryBuffer);
    EXPECT_EQ(v.reverbBuffer, decoder_->reverbBuffer);
    EXPECT_EQ(v.chorusBuffer, decoder_->chorusBuffer);
    EXPECT_EQ(v.channel, &decoder_->channels[5]);
    EXPECT_EQ(v.position, r.data.data());
    EXPECT_EQ(v.positionFrac, 0u);
    EXPECT_EQ(v.sampleEnd, r.data.data() + 300);
    EXPECT_EQ(v.reverbSend, 33);
    EXPECT_EQ(v.chorusSend, 44);
    EXPECT_EQ(v.held, 0u);
    EXPECT_EQ(v.age, 0u);
  }
}

// Each refused call leaves the voice free, so no reset is needed in between. One obstacle is
// removed at a time, until volume 1 with a complete region succeeds.
TEST_F(NoteOn, FillingNeedsVolumeALayerARegionAndASample) {
  create();
  HandRegion r;
  MidiVoice& v = decoder_->voices[0];
  _midiAllocateMeloVoice(decoder_, &v, nullptr, 0, 60, 100);
  EXPECT_EQ(v.status, 0);
  r.region.sample = nullptr;
  _midiAllocateMeloVoice(decoder_, &v, r.layer, 0, 60, 100);
  EXPECT_EQ(v.status, 0);
  r.region.sample = &r.sample;
  channel(0).volume = 0;
  _midiAllocateMeloVoice(decoder_, &v, r.layer, 0, 60, 100);
  EXPECT_EQ(v.status, 0);
  channel(0).volume = 1;
  _midiAllocateMeloVoice(decoder_, &v, r.layer, 0, 60, 100);
  EXPECT_EQ(v.status, 0x90);
}

// The coarse tuning belongs to the channel and the key offset to the region; they are added in
// separate stages with different upper limits.
struct TuneCase {
  uint8_t key;
  int16_t coarse;
  int8_t key_offset;
  uint32_t index;  // into the region's table
};

// First key + coarse is folded by twelves into 0..127, then the key offset is added and the sum
// folded into 0..139. Key 127, coarse 24, offset 127: 151 folds to 139 and then 127; adding 127
// gives 254, and ten octaves down is 134. Folding once at the end would differ: key 120 with
// coarse 24 would give 132 instead of 120.
TEST_F(NoteOn, CoarseTuningAndKeyOffsetFoldIntoRangeByOctaves) {
  create();
  const TuneCase cases[] = {
      {60, 0, 0, 60},     {60, 5, 0, 65},      {120, 24, 0, 120},  // 144 folds down to 120
      {110, 24, 0, 122},  {10, -24, 0, 10},    // -14 folds up to 10
      {30, -24, 0, 6},    {127, 24, 0, 127},   {0, -24, 0, 0},
      {60, 0, 12, 72},    {127, 0, 12, 139},   {127, 0, 13, 128},  // past 139: down an octave
      {127, 0, 127, 134}, {0, 0, -128, 4},     {127, 24, 127, 134},
      {100, 24, 0, 124},  {60, -1, -60, 11},   // -1 folds up to 11
  };
  for (const TuneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << int{c.key} << " coarse " << c.coarse << " offset " << int{c.key_offset});
    HandRegion r;
    r.region.keyOffset = c.key_offset;
    channel(0).coarseTune = c.coarse;
    const MidiVoice& v = fill(r, c.key);
    EXPECT_EQ(base_step(v), step_of(gTuningTable0[c.index]));
    EXPECT_EQ(v.baseStepShift, gTuningTable0[c.index].shift);
    EXPECT_EQ(v.key, c.key);  // as received
  }
}

// The search walks the layer from the start and stops at a null entry or at the first low key
// above the tuned key. With low keys 0, 80, 40 and key 60 it stops at 80 and keeps region 0,
// although region 2 would also fit. Region 0 is taken even for keys below its own low key.
TEST_F(NoteOn, RegionIsTheLastWhoseLowKeyTheTunedKeyReachesStoppingAtTheFirstGap) {
  create();
  HandRegion a, b, c, d;
  MidiRegion* regions[] = {&a.region, &b.region, &c.region, &d.region};
  auto fill_with = [&](std::initializer_list<uint8_t> low_keys, uint8_t key, int gap = -1) {
    MidiRegion* layer[kMaxLayerRegions] = {};
    int i = 0;
    for (uint8_t low : low_keys) {
      regions[i]->lowKey = low;
      // A gap hides every region behind it: with low keys 0, 50, gap, 20 and key 100, region 3 is
      // not reached and region 1 is used.
      layer[i] = i == gap ? nullptr : regions[i];
      ++i;
    }
    MidiVoice& v = decoder_->voices[0];
    _midiResetVoice(decoder_, &v);
    _midiAllocateMeloVoice(decoder_, &v, layer, 0, key, 100);
    for (int j = 0; j < 4; ++j) {
      // Each region has its own sample buffer, so the end pointer in the voice tells which region
      // was chosen.
      if (v.sampleEnd == regions[j]->sample->data + regions[j]->sample->length) return j;
    }
    return -1;
  };
  EXPECT_EQ(fill_with({30, 50, 70}, 10), 0);  // below region 0's own low key
  EXPECT_EQ(fill_with({30, 50, 70}, 49), 0);
  EXPECT_EQ(fill_with({30, 50, 70}, 50), 1);
  EXPECT_EQ(fill_with({30, 50, 70}, 69), 1);
  EXPECT_EQ(fill_with({30, 50, 70}, 127), 2);
  EXPECT_EQ(fill_with({0, 50, 0, 20}, 100, 2), 1);  // the gap ends the search
  EXPECT_EQ(fill_with({0, 80, 40}, 60), 0);         // stops at the first low key above the key
  EXPECT_EQ(fill_with({0, 80, 40}, 90), 2);
  // The region is picked by the key after coarse tuning, not by the key received.
  channel(0).coarseTune = 12;
  EXPECT_EQ(fill_with({0, 50, 70}, 40), 1);  // 40 + 12 = 52
}

TEST_F(NoteOn, TuningTableNumberSelectsTheTableAndLargeNumbersMeanTheFirst) {
  create();
  // The tables are numbered 0 to 5. The values 6 and 65535 test the first number out of range and
  // the largest the field can hold; both must fall back to table 0 instead of reading past the
  // list.
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 65535u}) {
    HandRegion r;
    r.region.tuningTable = static_cast<uint16_t>(n);
    const MidiVoice& v = fill(r, 64);
    EXPECT_EQ(base_step(v), step_of(gTuneTable[n <= 5 ? n : 0][64])) << n;
  }
}

TEST_F(NoteOn, StepAt44100IsExactlyHalfTheStepAt22050ForEveryTableAndIndex) {
  // One entry for each of the 140 indices in 6 tables. The 22050 Hz pass fills them and the 44100
  // Hz pass compares against them, so the order of the rates matters.
  std::vector<uint64_t> low(6 * 140), low_shift(6 * 140);
  for (uint32_t rate : {MIDI_RATE_22050, MIDI_RATE_44100}) {
    create({.rate_code = rate});
    for (uint16_t t = 0; t < 6; ++t) {
      for (uint32_t index = 0; index < 140; ++index) {
        HandRegion r(10);
        r.region.tuningTable = t;
        // A key stops at 127, so indices 128 to 139 are reached through the region's offset: index
        // 130 is key 118 plus 12.
        r.region.keyOffset = static_cast<int8_t>(index > 127 ? 12 : 0);
        const MidiVoice& v = fill(r, static_cast<uint8_t>(index > 127 ? index - 12 : index));
        const size_t i = t * 140 + index;
        if (rate == MIDI_RATE_22050) {
          low[i] = base_step(v);
          low_shift[i] = v.baseStepShift;
          EXPECT_EQ(base_step(v), step_of(gTuneTable[t][index]));
        } else {
          EXPECT_EQ(base_step(v), low[i] >> 1) << "table " << t << " index " << index;
          // Halving the step lowers its shift by one, but a shift that is already 0 stays 0.
          EXPECT_EQ(v.baseStepShift, low_shift[i] == 0 ? 0 : low_shift[i] - 1);
          EXPECT_EQ(v.stepShift, v.baseStepShift);
          EXPECT_EQ(fx::join32_32(v.stepInt, v.stepFrac), base_step(v));
          // The shift still bounds the step: 2^shift is at least the whole part.
          EXPECT_GE(uint64_t{1} << v.baseStepShift, uint64_t{v.baseStepInt});
        }
      }
    }
  }
}

// The order is part of the result: the table step is halved for 44100 Hz first and then retuned,
// and rounding could differ the other way round. The shift is worked out again from the retuned
// step, since even a small detune can carry it across a power of two.
TEST_F(NoteOn, FineTuningRetunesTheHalvedStepAndRecomputesItsShift) {
  for (uint32_t rate : {MIDI_RATE_22050, MIDI_RATE_44100}) {
    create({.rate_code = rate});
    for (int16_t cents : {-100, -1, 1, 37, 100}) {
      HandRegion r;
      channel(0).fineTune = cents;
      const MidiVoice& v = fill(r, 80);
      uint64_t table = step_of(gTuningTable0[80]);
      if (rate == MIDI_RATE_44100) table >>= 1;
      uint32_t whole = static_cast<uint32_t>(table >> 32), fraction = static_cast<uint32_t>(table);
      _midiRetune(whole, fraction, cents, &whole, &fraction);
      EXPECT_EQ(v.baseStepInt, whole) << cents;
      EXPECT_EQ(v.baseStepFrac, fraction) << cents;
      EXPECT_EQ(v.baseStepShift, step_shift(whole, fraction)) << cents;
      EXPECT_EQ(v.stepShift, v.baseStepShift);
    }
  }
  // A semitone up from index 80 lands within the table's precision of index 81 (2.0).
  create();
  HandRegion r;
  channel(0).fineTune = 100;
  const MidiVoice& v = fill(r, 80);
  // The tolerance is 40 millionths of 2.0 in 32.32 units, about 343597 out of 2 << 32.
  EXPECT_NEAR(static_cast<double>(base_step(v)), static_cast<double>(step_of(gTuningTable0[81])), 2.0 * 40e-6 * 4294967296.0);
}

struct StartCase {
  uint32_t start_offset, loop_start, loop_length, length;
  uint32_t expected;
};

// The sample length is checked first, then the loop start. Offset 500 with loop start 50 in 100
// bytes becomes 0 and stays there, while offset 60 becomes 50. The loop start limits the offset
// even when the loop length is 0, but a loop start of 0 sets no limit: offset 40 stays 40.
TEST_F(NoteOn, StartOffsetBeyondTheSampleOrTheLoopStartIsPulledBack) {
  create();
  const StartCase cases[] = {
      {0, 0, 0, 100, 0},    {40, 0, 0, 100, 40},    {99, 0, 0, 100, 99},
      {100, 0, 0, 100, 0},  {5000, 0, 0, 100, 0},   // beyond the sample: its first byte
      {60, 50, 20, 100, 50}, {40, 50, 20, 100, 40}, // beyond the loop start: the loop start
      {500, 50, 20, 100, 0}, {60, 50, 0, 100, 50},
  };
  for (const StartCase& c : cases) {
    HandRegion r(c.length);
    r.region.startOffset = c.start_offset;
    r.region.loopStart = c.loop_start;
    r.region.loopLength = c.loop_length;
    const MidiVoice& v = fill(r);
    EXPECT_EQ(v.position - r.data.data(), static_cast<ptrdiff_t>(c.expected)) << c.start_offset << " " << c.loop_start;
    EXPECT_EQ(v.positionFrac, 0u);
  }
}

// When the region is expected to play once, the end and fraction columns are 0 and the voice's
// loop fields must all be cleared.
struct LoopCase {
  const char* name;
  uint32_t loop_start, loop_length, loop_fraction;
  uint8_t one_shot;
  bool loops;
  uint32_t end;       // offset of loopEnd when it loops
  uint32_t fraction;  // loopFrac
};

// A 100-byte sample played at step 1.0 with interpolation asked for: a voice that loops with a
// fraction is pitched, one that plays once is not.
TEST_F(NoteOn, LoopIsCutBackToTheSampleAndDroppedWhenItWouldReachBeforeTheData) {
  create();
  // The end is start + length, cut back to 100. Start 50 with length 100 gives 150, cut to 100,
  // and the loop just fits; a fraction needs one more point before the data, so it is dropped.
  // Start 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits, so the expected end of 100 requires a
  // wider sum. The low byte of the loop fraction becomes the top byte of loopFrac: 0x80 gives
  // 0x80000000.
  const LoopCase cases[] = {
      {"whole loop", 10, 20, 0, 0, true, 30, 0},
      {"fractional loop", 10, 20, 0x80, 0, true, 30, 0x80000000},
      {"only the low byte is the fraction", 10, 20, 0x1234540, 0, true, 30, 0x40000000},
      {"loop starting at 0 plays once", 0, 20, 0, 0, false, 0, 0},
      {"no loop length plays once", 10, 0, 0, 0, false, 0, 0},
      {"one-shot plays once", 10, 20, 0, 1, false, 0, 0},
      {"end cut back to the sample's end", 90, 20, 0, 0, true, 100, 0},
      {"cut back to a loop of the whole sample", 50, 100, 0, 0, true, 100, 0},
      {"cut back, fraction reaching before the data", 50, 100, 0x40, 0, false, 0, 0},
      {"cut back, loop reaching before the data", 50, 150, 0, 0, false, 0, 0},
      {"start beyond 32 bits", 0xFFFFFFFFu, 2, 0, 0, true, 100, 0},
      {"length beyond 32 bits", 10, 0xFFFFFFFFu, 0, 0, false, 0, 0},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandRegion r(100);
    r.region.loopStart = c.loop_start;
    r.region.loopLength = c.loop_length;
    r.region.loopFraction = c.loop_fraction;
    r.region.oneShot = c.one_shot;
    r.region.interpolate = 1;
    // A value other than zero, so that the later check can tell a loaded envelope from an
    // untouched one.
    r.region.envelope[0] = 3;
    const MidiVoice& v = fill(r, 69);  // step 1.0
    if (c.loops) {
      EXPECT_EQ(v.loopEnd, r.data.data() + c.end);
      EXPECT_EQ(v.loopLength, c.loop_length);
      EXPECT_EQ(v.loopFrac, c.fraction);
      // The wrap never reaches before the first sample point.
      EXPECT_GE(c.end, uint64_t{c.loop_length} + (c.fraction != 0));
      // The low byte holds the kernel bits; the loop and envelope bits lie above it, so a
      // whole-number loop at step 1.0 leaves it at 0.
      EXPECT_EQ(v.flags & 0xFF, c.fraction != 0 ? vb::Pi | vb::In | vb::Up : 0);
    } else {
      EXPECT_EQ(v.loopEnd, nullptr);
      EXPECT_EQ(v.loopLength, 0u);
      EXPECT_EQ(v.loopFrac, 0u);
      EXPECT_EQ(v.flags & 0xFF, 0);  // plain one-to-one playback
    }
    // Only a one-shot region loses its envelope; a dropped loop keeps it.
    EXPECT_EQ((v.flags & vb::kEnvelope) != 0, c.one_shot == 0);
    if (c.one_shot == 0) {
      EXPECT_EQ(v.envelope.attack, 3);
    }
  }
}

// The index is passed as the key; without tuning or offset the two are equal.
struct BitsCase {
  const char* name;
  uint8_t index;  // table 0 at 22050 Hz: 69 is 1.0, 57 is 0.5, 72 is 1.19, 81 is 2.0, 84 is 2.38
  uint16_t interpolate;
  uint32_t loop_fraction;  // with a loop of 20 from 10 when `looping`
  bool looping;
  uint8_t one_shot;
  uint16_t expected;
};

// Step 1.0 needs no pitching unless a fractional loop moves the position off the sample points.
// Steps below 1.0 get In without Up, other interpolated steps get both. At exactly 2.0 with no
// fractional loop every position lands on a sample point, so interpolation is left out although
// the region asks for it; 2.38 keeps it.
TEST_F(NoteOn, KernelBitsFollowTheStepInterpolationAndFractionalLoop) {
  create();
  constexpr uint16_t Pi = vb::Pi, In = vb::In, Up = vb::Up;
  const BitsCase cases[] = {
      {"1.0", 69, 1, 0, false, 0, 0},
      {"1.0 plain", 69, 0, 0, false, 0, 0},
      {"1.0 whole loop", 69, 1, 0, true, 0, 0},
      {"1.0 fractional loop", 69, 1, 0x80, true, 0, Pi | In | Up},
      {"1.0 fractional loop, no interpolation", 69, 0, 0x80, true, 0, Pi},
      {"1.0 fractional loop, one-shot", 69, 1, 0x80, true, 1, 0},
      {"0.5 fractional loop", 57, 1, 0x80, true, 0, Pi | In},
      {"0.5", 57, 1, 0, false, 0, Pi | In},
      {"0.5 plain", 57, 0, 0, false, 0, Pi},
      {"1.19", 72, 1, 0, false, 0, Pi | In | Up},
      {"1.19 plain", 72, 0, 0, false, 0, Pi},
      {"2.0", 81, 1, 0, false, 0, Pi},
      {"2.0 fractional loop", 81, 1, 0x80, true, 0, Pi | In | Up},
      {"2.0 plain", 81, 0, 0, false, 0, Pi},
      {"2.38", 84, 1, 0, true, 0, Pi | In | Up},
      {"2.38 one-shot", 84, 1, 0, false, 1, Pi | In | Up},
      {"2.38 plain", 84, 0, 0, false, 0, Pi},
  };
  for (const BitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandRegion r(100);
    r.region.interpolate = c.interpolate;
    r.region.oneShot = c.one_shot;
    if (c.looping) {
      r.region.loopStart = 10;
      r.region.loopLength = 20;
      r.region.loopFraction = c.loop_fraction;
    }
    const uint16_t envelope = c.one_shot ? 0 : vb::kEnvelope;
    // A one-shot region loses its loop and its envelope together, even when loop fields are set.
    const uint16_t loops = c.looping && c.one_shot == 0 ? vb::Lo : 0;
    EXPECT_EQ(fill(r, c.index).flags, c.expected | envelope | loops);
    // Multiplying the gain adds its own bit and must leave the choice of all the others as it was.
    r.region.multiplyGain = 1;
    EXPECT_EQ(fill(r, c.index).flags, c.expected | envelope | loops | vb::Ml);
  }
}

// A send bit needs both conditions: an effect switched on with send 0 leaves it clear, and so does
// a send of 127 with the effect off. The send value itself is stored in the voice either way, as
// the last check on the drum shows.
TEST_F(NoteOn, SendBitsNeedTheEffectSwitchedOnAndANonZeroSend) {
  for (uint32_t reverb : {0u, 1u}) {
    for (uint32_t chorus : {0u, 1u}) {
      create({.reverb = reverb, .chorus = chorus});
      for (uint8_t send : {0, 1, 127}) {
        HandRegion r;
        HandDrum d;
        channel(0).reverbSend = send;
        channel(0).chorusSend = send;
        // Melodic voices read the sends of channel 0 and drums those of the percussion channel, so
        // both are set.
        channel(kPercussion).reverbSend = send;
        channel(kPercussion).chorusSend = send;
        const uint16_t expected = (reverb && send ? vb::Rv : 0) | (chorus && send ? vb::Cr : 0);
        EXPECT_EQ(fill(r).flags & (vb::Rv | vb::Cr), expected);
        MidiVoice* drum = strike(d, 50);
        ASSERT_NE(drum, nullptr);
        EXPECT_EQ(drum->flags & (vb::Rv | vb::Cr), expected);
        EXPECT_EQ(drum->reverbSend, send);
      }
    }
  }
}

// Every region, tuning, rate and switch note-on can meet gives an index with a kernel: below 128,
// In only with Pi, Up only with In.
TEST_F(NoteOn, KernelIndexOfEveryCombinationNamesAPresentKernel) {
  auto present = [](uint16_t flags) {
    const uint16_t i = flags & 0xFF;
    return i < 128 && ((i & vb::In) == 0 || (i & vb::Pi) != 0) && ((i & vb::Up) == 0 || (i & vb::In) != 0);
  };
  uint32_t checked = 0;
  for (uint32_t rate : {MIDI_RATE_22050, MIDI_RATE_44100}) {
    create({.rate_code = rate, .reverb = 1, .chorus = 1});
    channel(0).chorusSend = 10;
    for (int16_t fine : {0, -100, 37}) {
      channel(0).fineTune = fine;
      for (uint32_t shape = 0; shape < 32; ++shape) {
        // The low three bits of shape are the on/off switches and the upper two choose the loop,
        // giving 8 x 4 combinations.
        HandRegion r(100);
        r.region.interpolate = shape & 1;
        r.region.multiplyGain = (shape >> 1) & 1;
        r.region.oneShot = (shape >> 2) & 1;
        const uint32_t loop = shape >> 3;  // none, whole, fractional, reaching before the data
        // Loop kind 0 keeps a length of 20 but starts at 0, which plays once. Kind 3 asks for 200
        // points in a 100-byte sample, so the loop is dropped when its end is cut back.
        r.region.loopStart = loop == 0 ? 0 : 10;
        r.region.loopLength = loop == 3 ? 200 : 20;
        r.region.loopFraction = loop >= 2 ? 0x80 : 0;
        for (uint16_t table = 0; table < 6; ++table) {
          r.region.tuningTable = table;
          for (int8_t offset : {0, 12}) {
            r.region.keyOffset = offset;
            for (uint32_t key = 0; key < 128; ++key) {
              const MidiVoice& v = fill(r, static_cast<uint8_t>(key));
              ASSERT_TRUE(present(v.flags)) << "flags " << v.flags << " key " << key << " table " << table;
              ++checked;
            }
          }
        }
      }
    }
    HandDrum d;
    // Every possible root key byte is tried, including those whose distance from the table's
    // centre wraps as a signed byte. Keys 35 and 36 multiply their gains, 37 and 81 do not.
    for (uint32_t root = 0; root < 256; ++root) {
      d.patch.rootKey = static_cast<uint8_t>(root);
      for (uint8_t key : {35, 36, 37, 81}) {
        MidiVoice* v = strike(d, key);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(present(v->flags)) << "flags " << v->flags << " root " << root;
        ASSERT_EQ(v->flags & vb::kEnvelope, 0);
        ++checked;
      }
    }
  }
  // Guards against loops that quietly stop covering anything: the melodic part makes 2 x 3 x 32 x
  // 6 x 2 x 128 = 294912 checks and the drums add 2048.
  EXPECT_GT(checked, 100000u);
}

// Attack, decay and sustain level arrive as stored, but release is converted: 10 in the region
// becomes 47 in the voice.
TEST_F(NoteOn, EnvelopeIsLoadedFromTheRegionUnlessItIsOneShot) {
  create();
  HandRegion r;
  r.region.envelope[0] = 5;
  r.region.envelope[1] = 6;
  r.region.envelope[2] = 7;
  r.region.envelope[3] = 10;
  const MidiVoice& v = fill(r);
  EXPECT_NE(v.flags & vb::kEnvelope, 0);
  EXPECT_EQ(v.envelope.attack, 5);
  EXPECT_EQ(v.envelope.decay, 6);
  EXPECT_EQ(v.envelope.sustainLevel, 7u);
  EXPECT_EQ(v.envelope.release, 47);
  EXPECT_EQ(v.envelope.stage, EnvelopeStage::Idle);
  r.region.oneShot = 1;
  // This refills the same voice that v refers to, so the checks on v have to come before it.
  const MidiVoice& once = fill(r);
  EXPECT_EQ(once.flags & vb::kEnvelope, 0);
  EXPECT_EQ(once.envelope.stage, EnvelopeStage::Idle);
}

// ---- levels and pan ------------------------------------------------------------------------------

struct LevelCase {
  const char* name;
  uint8_t velocity, level, volume, expression, pan;
  uint32_t left_level, right_level;
  uint32_t level_left, level_right, gain_left, gain_right;
};

// Velocity, region level, volume and expression are each doubled and multiplied, then divided by
// 128 and scaled by the output level. For 100, 90, 100, 127 that is 200 x 180 x 200 x 254 / 128 =
// 14287500, times 127 on the left. Four factors of 254 still fit in 32 bits, but scaling before
// dividing would overflow. Four factors of 1 give 16 / 128 = 0, which is silence.
TEST_F(NoteOn, LevelIsTheProductOfDoubledFactorsOver128TimesTheOutputLevel) {
  constexpr uint32_t kTop = 254u * 254 * 254 * 254 / 128 * 127;  // 4129796160
  // Panning divides the level by 128 and then multiplies by 128 - pan on the left and pan on the
  // right, so pan 32 gives 96 and 32. Pan 127 is an exception: the left weight would be 1 but is
  // taken as 0. Dividing first avoids overflow and drops the remainder, so even full left can end
  // slightly below the level.
  const LevelCase cases[] = {
      {"largest level", 127, 127, 127, 127, 64, 127, 127, kTop, kTop, kTop / 128 * 64, kTop / 128 * 64},
      {"level above 127 counts as 127", 127, 255, 127, 127, 64, 127, 127, kTop, kTop, kTop / 128 * 64, kTop / 128 * 64},
      {"full left", 127, 127, 127, 127, 0, 127, 127, kTop, kTop, kTop / 128 * 128, 0},
      {"full right silences the left", 127, 127, 127, 127, 127, 127, 127, kTop, kTop, 0, kTop / 128 * 127},
      {"one below full right", 127, 127, 127, 127, 126, 127, 127, kTop, kTop, kTop / 128 * 2, kTop / 128 * 126},
      {"output levels", 100, 90, 100, 127, 64, 127, 0, 14287500u * 127, 0, 14287500u * 127 / 128 * 64, 0},
      {"velocity 1", 1, 1, 1, 1, 64, 1, 1, 0, 0, 0, 0},
      {"small product", 10, 10, 10, 10, 32, 100, 50, 1250u * 100, 1250u * 50, 1250u * 100 / 128 * 96,
       1250u * 50 / 128 * 32},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Output levels are decoder parameters given at creation, so each case needs its own decoder.
    create({.left_level = c.left_level, .right_level = c.right_level});
    HandRegion r;
    r.region.level = c.level;
    channel(0).volume = c.volume;
    channel(0).expression = c.expression;
    channel(0).pan = c.pan;
    const MidiVoice& v = fill(r, 60, c.velocity);
    EXPECT_EQ(v.levelLeft, c.level_left);
    EXPECT_EQ(v.levelRight, c.level_right);
    EXPECT_EQ(v.pan, c.pan);
    EXPECT_EQ(v.gainLeft, c.gain_left);
    EXPECT_EQ(v.gainRight, c.gain_right);
    EXPECT_EQ(v.pannedLeft, c.gain_left / 256);
    EXPECT_EQ(v.pannedRight, c.gain_right / 256);
    EXPECT_EQ(v.shiftLeft, _midiToPower(0xFFFFFFFFu, c.gain_left, 0));
    EXPECT_EQ(v.shiftRight, _midiToPower(0xFFFFFFFFu, c.gain_right, 0));
  }
}

// ---- oscillators -------------------------------------------------------------------------------

TEST_F(NoteOn, OscillatorsStartFromTheRowsOfTheChannelsProgram) {
  create();
  struct Expected {
    uint8_t program;
    MidiLfo tremolo, vibrato;  // fadeStep, phaseStep, fade, phase, depth
  } cases[] = {
      {0, {0, 0, 0, 0, 0}, {65536 / 131, 32768 / 190, 0, 0, 24}},
      {22, {65536 / 2631, 32768 / 172, 0, 0, 152}, {65536 / 526, 32768 / 190, 0, 0, 24}},
      {44, {0, 32768 / 149, 0, 0, 58}, {65536 / 250, 32768 / 190, 0, 0, 18}},
      {47, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(int{c.program});
    channel(0).program = c.program;
    HandRegion r;
    MidiVoice& v = fill(r);
    for (auto [got, want] : {std::pair{&v.tremolo, &c.tremolo}, std::pair{&v.vibrato, &c.vibrato}}) {
      EXPECT_EQ(got->depth, want->depth);
      // An oscillator of depth 0 has no effect, so its other fields are left open.
      if (want->depth == 0) continue;
      EXPECT_EQ(got->fadeStep, want->fadeStep);
      EXPECT_EQ(got->phaseStep, want->phaseStep);
      EXPECT_EQ(got->fade, 0u);
      EXPECT_EQ(got->phase, 0u);
    }
  }
}

// ---- drums --------------------------------------------------------------------------------------

TEST_F(NoteOn, DrumPlaysItsWholeSampleOnceWithoutEnvelopeOrOscillators) {
  create();
  // A length other than the default, so that the end pointer must come from this sample.
  HandDrum d(321);
  channel(kPercussion).program = 22;  // tremolo and vibrato rows, which drums do not use
  MidiVoice* v = strike(d, 50, 90);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->status, 0x99);
  EXPECT_EQ(v->key, 50);
  EXPECT_EQ(v->position, d.data.data());
  EXPECT_EQ(v->sampleEnd, d.data.data() + 321);
  EXPECT_EQ(v->loopEnd, nullptr);
  EXPECT_EQ(v->loopLength, 0u);
  EXPECT_EQ(v->loopFrac, 0u);
  EXPECT_EQ(v->flags & vb::kEnvelope, 0);
  EXPECT_EQ(v->tremolo.depth, 0u);
  EXPECT_EQ(v->vibrato.depth, 0u);
  EXPECT_EQ(v->channel, &decoder_->channels[kPercussion]);
  EXPECT_EQ(v->frameCount, 22u);
}

// The bits are those at 22050 Hz; the halved steps at 44100 Hz are checked by a rule instead.
struct DrumPitchCase {
  uint8_t root_key;
  uint64_t step;  // at 22050 Hz
  uint16_t bits;
};

// The table index is 60 plus 69 - root taken as a signed byte. Root 72 gives 57; root 200 gives
// -131, which wraps to 125, so 185, folded by twelves to 137. Root 0 skips the table. The key
// struck plays no part in the pitch: every case strikes key 50.
TEST_F(NoteOn, DrumPitchComesFromTheQuarterToneTableAroundRootKey60) {
  constexpr uint16_t Pi = vb::Pi, In = vb::In, Up = vb::Up;
  const DrumPitchCase cases[] = {
      {0, uint64_t{1} << 32, 0},                      // stored rate
      {60, uint64_t{1} << 32, 0},                     // index 69: 1.0
      {72, step_of(gTuningTable3[57]), Pi | In},      // six semitones... twelve quarter tones down
      {48, step_of(gTuningTable3[81]), Pi | In | Up}, // twelve quarter tones up
      {12, step_of(gTuningTable3[117]), Pi},          // 4.0 exactly
      {13, step_of(gTuningTable3[116]), Pi | In | Up},
      {1, step_of(gTuningTable3[128]), Pi | In | Up},
      {200, step_of(gTuningTable3[137]), Pi | In | Up},  // 69 - 200 as a signed byte is 125: 185 folds to 137
      {255, step_of(gTuningTable3[130]), Pi | In | Up},  // -186 is 70: 130
      {127, step_of(gTuningTable3[2]), Pi | In},         // -58: index 2
  };
  // Filled in the order of the cases during the 22050 Hz pass and read by the same index in the
  // next one, so that rate has to come first.
  std::vector<uint64_t> at22050;
  for (uint32_t rate : {MIDI_RATE_22050, MIDI_RATE_44100}) {
    create({.rate_code = rate});
    for (size_t i = 0; i < std::size(cases); ++i) {
      const DrumPitchCase& c = cases[i];
      SCOPED_TRACE(int{c.root_key});
      HandDrum d;
      d.patch.rootKey = c.root_key;
      MidiVoice* v = strike(d, 50);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(fx::join32_32(v->stepInt, v->stepFrac), base_step(*v));
      EXPECT_EQ(v->stepShift, v->baseStepShift);
      if (rate == MIDI_RATE_22050) {
        EXPECT_EQ(base_step(*v), c.step);
        EXPECT_EQ(v->baseStepShift, step_shift(v->baseStepInt, v->baseStepFrac));
        EXPECT_EQ(v->flags & 0xFF, c.bits);
        at22050.push_back(base_step(*v));
      } else {
        // Every drum step is halved, the stored-rate one included: 0.5 is pitched and interpolated.
        EXPECT_EQ(base_step(*v), at22050[i] >> 1);
        // Whole part 0 means a step below 1.0, where a drum is interpolated without Up.
        if (base_step(*v) >> 32 == 0) {
          EXPECT_EQ(v->flags & 0xFF, Pi | In);
        }
      }
    }
  }
}

// Keys 35, 36, 38 and 40 get the Ml bit from their key number alone: the patch is the same for
// every key in the loop.
TEST_F(NoteOn, BassAndSnareDrumsMultiplyTheirGains) {
  create();
  HandDrum d;
  for (uint8_t key = 35; key <= 81; ++key) {
    MidiVoice* v = strike(d, key);
    ASSERT_NE(v, nullptr);
    const bool multiply = key == 35 || key == 36 || key == 38 || key == 40;
    EXPECT_EQ((v->flags & vb::Ml) != 0, multiply) << int{key};
  }
}

// A drum is panned twice, by its patch and by the channel. The levels hold the result of the first
// split, the gains that of both.
struct DrumLevelCase {
  const char* name;
  uint8_t patch_pan, channel_pan, patch_level;
  uint32_t level_left, level_right, gain_left, gain_right;
};

// The patch pan weights the level before the output level is applied: centre gives 64 x 32518080 /
// 128 x 127 = 2064898080 on each side. The channel pan brings that to 1032449024, which is below 2
// to the 31 and is doubled. Hard left on hard left gives 4129796096, already above that limit, so
// it stays as it is; doubling would overflow 32 bits.
TEST_F(NoteOn, DrumLevelIsSplitByThePatchPanThenPannedAndDoubledBelow2To31) {
  constexpr uint32_t a = 254u * 254 * 254 * 254 / 128;  // 32518080
  const DrumLevelCase cases[] = {
      {"centre on centre", 64, 64, 127, 64 * a / 128 * 127, 64 * a / 128 * 127,
       2 * (64 * a / 128 * 127 / 128 * 64), 2 * (64 * a / 128 * 127 / 128 * 64)},
      {"hard left on hard left: not doubled", 0, 0, 127, a * 127, 0, a * 127 / 128 * 128, 0},
      {"patch pan 127 under channel pan 0 is silent", 127, 0, 127, 0, 127 * a / 128 * 127, 0, 0},
      {"patch pan above 127 counts as 127", 200, 0, 127, 0, 127 * a / 128 * 127, 0, 0},
      {"patch level above 127 counts as 127", 64, 64, 255, 64 * a / 128 * 127, 64 * a / 128 * 127,
       2 * (64 * a / 128 * 127 / 128 * 64), 2 * (64 * a / 128 * 127 / 128 * 64)},
      {"channel pan 127 silences the left", 0, 127, 127, a * 127, 0, 0, 0},
  };
  create();
  for (const DrumLevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandDrum d;
    d.patch.pan = c.patch_pan;
    d.patch.level = c.patch_level;
    // The expected numbers need all four factors at 254. Volume is raised here, velocity is passed
    // as 127, and expression keeps its starting value, which therefore has to be 127.
    channel(kPercussion).volume = 127;
    channel(kPercussion).pan = c.channel_pan;
    MidiVoice* v = strike(d, 50, 127);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->levelLeft, c.level_left);
    EXPECT_EQ(v->levelRight, c.level_right);
    EXPECT_EQ(v->gainLeft, c.gain_left);
    EXPECT_EQ(v->gainRight, c.gain_right);
    EXPECT_EQ(v->pannedLeft, c.gain_left / 256);
    EXPECT_EQ(v->pannedRight, c.gain_right / 256);
    EXPECT_EQ(v->shiftLeft, _midiToPower(0xFFFFFFFFu, c.gain_left, 0));
    EXPECT_EQ(v->pan, c.channel_pan);
  }
}

}  // namespace
