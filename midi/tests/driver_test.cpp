// The playback driver: which events reach the synthesizer, when, and how many batches and bytes
// each decode call produces, for files and for caller events.
//
// The driver reaches the synthesizer through exported functions; this test defines its own
// `_midiParseSynthMidiMsg`, `_midiMixBatch` and `_midiLoadInstrument`, which the dynamic linker
// prefers over the library's, so every message, load and batch is recorded here. The fake mixer
// writes the batch's number into every frame, so the output shows where each batch landed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bank/loader.h"
#include "banks.h"
#include "decoder/decoder.h"
#include "decoder/driver.h"
#include "render/render.h"
#include "smf_builder.h"
#include "synth/control.h"
#include "test_host.h"

namespace {

// Position of one message on the output timeline: batches_before times the frames per batch (22 at
// 22050 Hz, 44 at 44100 Hz) plus samples_due gives the absolute frame at which it arrived.
struct Message {
  uint32_t word;
  uint32_t batches_before;  // batches rendered (since the recorder was reset) when it arrived
  // Frames owed but too few for another batch when the message arrived; they carry over to the
  // next advance.
  uint32_t samples_due;
};
struct Load {
  uint32_t kind, index, batches_before;
};

// Shared by the replacement functions below, which have C linkage and get no test object. create()
// resets it, so a test must set fail_loads and fill_slots after create(), not before.
struct Recorder {
  std::vector<Message> messages;
  std::vector<Load> loads;
  uint32_t batches = 0;
  int32_t fail_loads = 0;   // non-zero: loads answer this
  bool fill_slots = false;  // loads mark their slot as loaded
};
Recorder g;

// Marks a slot as loaded without any block behind it; cleared again before the instance is freed.
MidiInstrPatch* const kSlotFilled = reinterpret_cast<MidiInstrPatch*>(uintptr_t{16});

}  // namespace

extern "C" {

// Only records. It changes no channel state, so a program change seen here does not select an
// instrument for later notes.
void _midiParseSynthMidiMsg(MidiDecoder* d, uint32_t word) {
  g.messages.push_back({word, g.batches, d->timing.samplesDue});
}

void _midiMixBatch(MidiDecoder* d) {
  // Counting first gives the first batch the number 1, so rendered output differs from a zeroed
  // buffer.
  ++g.batches;
  // Fills the largest possible batch in both channels, whatever the sample rate, so no frame keeps
  // a value from an earlier batch.
  for (uint32_t i = 0; i < 2 * kMaxBatchFrames; ++i) d->dryBuffer[i] = static_cast<int32_t>(g.batches);
}

int32_t _midiLoadInstrument(MidiStream*, const MidiCallbackTable*, MidiBankState*, uint32_t index, uint16_t kind,
                            MidiPatchTables* tables) {
  // Recorded before the failure check, so a load that is made to fail still counts as requested.
  g.loads.push_back({kind, index, g.batches});
  if (g.fail_loads != 0) return g.fail_loads;
  if (g.fill_slots) {
    // The kind decides which table the index refers to; the same index can name an instrument and
    // a percussion patch.
    if (kind == kLoadPercussion) tables->percussion[index] = reinterpret_cast<MidiPercPatch*>(kSlotFilled);
    else tables->instruments[index] = kSlotFilled;
  }
  return MIDI_OK;
}

}  // extern "C"

namespace {

using namespace midi_test;
using namespace midi_test::smf;

// Packs a message with the status in the lowest byte: word(0x90, 60, 100) is 0x643C90, and the top
// byte stays 0.
uint32_t word(uint8_t status, uint8_t d1, uint8_t d2) { return status | uint32_t{d1} << 8 | uint32_t{d2} << 16; }

// One decoder on the minimal bank, with a song or in event mode.
class Driver : public testing::Test {
 protected:
  // Builds a decoder with its output block. It clears the recorder, and the stream, output and
  // decoder it fills are members because later calls take their addresses.
  void create(uint32_t rate_code, uint32_t batches_per_call, uint32_t channels = 2, uint32_t bits = 16) {
    g = Recorder{};
    params_ = host_.params();
    params_.rateCode = rate_code;
    params_.batchesPerCall = batches_per_call;
    params_.channels = channels;
    params_.bitsPerSample = bits;
    bank_ = host_.memory_stream(minimal_bank());
    ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_, &out_, &params_, &decoder_), MIDI_OK);
    // Kept because a test may point out_.buffer at its own memory and has to put this block back.
    block_ = out_.buffer;
    // After allocation out_.bytes holds the capacity; decode calls overwrite it with the bytes
    // they produced, so the capacity is saved here.
    capacity_ = out_.bytes;
  }

  // With callback set, the song is read through the host's file handles, which open_handles()
  // counts; otherwise it is read from memory.
  void open(const Bytes& song, bool callback = false) {
    song_ = callback ? host_.file_stream(song) : host_.memory_stream(song);
    ASSERT_EQ(DecoderOpenStream_MIDI(&song_, &params_, decoder_), MIDI_OK);
  }

  int32_t decode() { return DecodeStream_MIDI(&song_, &out_, &bank_, &params_, decoder_); }
  // Takes the status before the channel, as the message builders read, while MidiEvent stores the
  // channel first; the initialiser below swaps them.
  int32_t event(uint32_t tick, uint8_t status, uint8_t channel, uint8_t d1, uint8_t d2 = 0, uint32_t reserved = 0) {
    return DecodeEvent_MIDI(MidiEvent{tick, channel, status, d1, d2, reserved}, &out_, &bank_, &params_, decoder_);
  }

  // Decodes to the end: the bytes of every call, in order.
  std::vector<uint32_t> decode_all(int32_t* last = nullptr) {
    std::vector<uint32_t> bytes;
    for (int i = 0; i < 1000000; ++i) {
      const int32_t rc = decode();
      // Any other answer is a failure. Its byte count is not collected, because a failing call
      // leaves out_.bytes as it was.
      if (rc != MIDI_DECODE_MORE && rc != MIDI_DECODE_END) {
        if (last) *last = rc;
        return bytes;
      }
      bytes.push_back(out_.bytes);
      if (rc == MIDI_DECODE_END) break;
    }
    if (last) *last = MIDI_DECODE_END;
    return bytes;
  }

  void TearDown() override {
    if (decoder_ == nullptr) return;
    DecoderCloseStream_MIDI(&song_, &params_, decoder_);
    // Must come before the free: kSlotFilled is address 16, not a block the host handed out, and
    // freeing must not follow it.
    _midiMemSet(&decoder_->patches, 0, sizeof decoder_->patches);  // forget the marks
    EXPECT_EQ(DecoderFree_MIDI(&bank_, &params_, &decoder_), MIDI_OK);
    // Checked after the free, so any block or handle still counted here was leaked by the decoder
    // or by a song left open.
    EXPECT_EQ(host_.live_blocks(), 0u);
    EXPECT_EQ(host_.open_handles(), 0u);
    EXPECT_TRUE(host_.violations().empty());
  }

  TestHost host_;
  MidiDecoderParams params_{};
  MidiStream bank_{};
  MidiStream song_{};
  MidiOutputInfo out_{};
  MidiDecoder* decoder_ = nullptr;
  void* block_ = nullptr;
  uint32_t capacity_ = 0;
};

// ---- timing -------------------------------------------------------------------------------------

TEST(Timing, SamplesPerTickIn16Dot16) {
  // The expected value is tempo * rate / (division * 1000000), split into whole samples and
  // 65536ths, rounded down. For 500000, 480 and 44100 that is 45.9375: whole 45, fraction 0.9375 *
  // 65536 = 61440.
  struct Case {
    uint32_t tempo, division, rate;
    int32_t whole;
    uint32_t frac;
  } cases[] = {
      {500000, 480, 44100, 45, 61440},
      {500000, 480, 22050, 22, 63488},
      {500000, 96, 22050, 114, 55296},
      {1, 32767, 22050, 0, 0},
      {0, 480, 44100, 0, 0},
      {1000000, 1, 44100, 32767, 0xFFFF},            // 44100 samples per tick: saturated
      {0xFFFFFFFFu, 1, 44100, 32767, 0xFFFF},        // beyond the signed 64-bit product
      {0xFFFFFFFFu, 0xFFFFFFFFu, 44100, 0, 2890},    // huge tempo over huge division: exact quotient
  };
  for (const Case& c : cases) {
    MidiTiming t{};
    _midiInitTime(&t, c.tempo, c.division, c.rate);
    EXPECT_EQ(t.samplesPerTick, c.whole) << c.tempo << "/" << c.division;
    EXPECT_EQ(t.samplesPerTickFrac, c.frac) << c.tempo << "/" << c.division;
    EXPECT_EQ(t.samplesDue, 0u);
  }
}

TEST_F(Driver, FirstNoteAt480TicksFollows501SilentBatchesWithThreeFramesCarried) {
  // The limit of 2000 batches exceeds the song's length, so a single call plays it all.
  create(MIDI_RATE_22050, 2000);
  open(file(0, 480, {track({on(480, 0, 60, 100), end_of_track(480)})}));
  ASSERT_EQ(decode(), MIDI_DECODE_END);
  ASSERT_EQ(g.messages.size(), 1u);
  EXPECT_EQ(g.messages[0].word, word(0x90, 60, 100));
  // 480 ticks at 22.96875 samples are 11025 frames, which is 501 batches of 22 and 3 frames over.
  EXPECT_EQ(g.messages[0].batches_before, 501u);
  EXPECT_EQ(g.messages[0].samples_due, 3u);
  // 11025 + 3 frames after the note: 501 more batches, 11 frames dropped at the end.
  EXPECT_EQ(g.batches, 1002u);
  // A 16-bit stereo frame takes 4 bytes, so a batch of 22 frames takes 88.
  EXPECT_EQ(out_.bytes, 1002u * 22 * 4);
}

TEST_F(Driver, LongPauseKeepsEveryFrame) {
  // 100000 ticks at 45 + 61440/65536 samples: the fraction product passes 2^32.
  create(MIDI_RATE_44100, 110000);
  open(file(0, 480, {track({on(0, 0, 60, 100), on(100000, 0, 61, 100), end_of_track(0)})}));
  ASSERT_EQ(decode(), MIDI_DECODE_END);
  ASSERT_EQ(g.messages.size(), 2u);
  // 100000 * 45.9375 = 4593750, an exact product, so a single lost frame or a wrapped fraction
  // shows. It is 104403 batches of 44 and 18 frames over.
  EXPECT_EQ(uint64_t{g.messages[1].batches_before} * 44 + g.messages[1].samples_due, 4593750u);
}

TEST_F(Driver, TempoChangeAppliesFromTheNextAdvance) {
  create(MIDI_RATE_22050, 100000);
  // Tempo halves at tick 480: the second 480 ticks owe half as many samples as the first.
  open(file(0, 480, {track({tempo(480, 250000), on(0, 0, 60, 1), on(480, 0, 61, 1), end_of_track(0)})}));
  ASSERT_EQ(decode(), MIDI_DECODE_END);
  ASSERT_EQ(g.messages.size(), 2u);
  const uint32_t first = g.messages[0].batches_before * 22 + g.messages[0].samples_due;
  const uint32_t second = g.messages[1].batches_before * 22 + g.messages[1].samples_due;
  // The first note has a delta of 0 after the tempo event, so both sit at tick 480 and the wait
  // before them is still measured at the old tempo.
  EXPECT_EQ(first, 11025u);
  EXPECT_EQ(second - first, 5512u);  // 480 x (11 + 31744/65536), 0.5 frame carried
}

TEST_F(Driver, NotesAtOneTickReachTheSynthesizerWithoutABatchBetween) {
  create(MIDI_RATE_22050, 100);
  open(file(0, 96, {track({on(96, 0, 60, 1), on(0, 0, 64, 1), on(0, 0, 67, 1), end_of_track(96)})}));
  decode_all();
  ASSERT_EQ(g.messages.size(), 3u);
  // The batch count never falls, so equal counts at the first and last note cover the middle one
  // too.
  EXPECT_EQ(g.messages[0].batches_before, g.messages[2].batches_before);
}

// ---- calls, batches and bytes -------------------------------------------------------------------

TEST_F(Driver, EndOfSongShapes) {
  // The final end of track after the last batches are due: the call rendering them says END.
  create(MIDI_RATE_22050, 501);
  open(file(0, 480, {track({on(0, 0, 60, 100), end_of_track(480)})}));
  EXPECT_EQ(decode(), MIDI_DECODE_END);
  EXPECT_EQ(out_.bytes, 501u * 88);
  // Decoding past the end may be repeated: it answers END again and reports zero bytes rather than
  // the previous call's count.
  EXPECT_EQ(decode(), MIDI_DECODE_END);
  EXPECT_EQ(out_.bytes, 0u);
  EXPECT_EQ(decode(), MIDI_DECODE_END);
  EXPECT_EQ(out_.bytes, 0u);
}

TEST_F(Driver, CallStoppingAtItsLimitAfterTheLastBatchSaysMoreThenEndWithNothing) {
  create(MIDI_RATE_22050, 501);
  open(file(0, 480, {track({on(0, 0, 60, 100), off(480, 0, 60), end_of_track(0)})}));
  // The 480 ticks owe 501 batches, exactly this call's limit, so it stops before it has handled
  // the end of track. The 3 frames left are less than a batch, which leaves the next call nothing
  // to render.
  EXPECT_EQ(decode(), MIDI_DECODE_MORE);
  EXPECT_EQ(out_.bytes, 501u * 88);
  EXPECT_EQ(decode(), MIDI_DECODE_END);
  EXPECT_EQ(out_.bytes, 0u);
  EXPECT_EQ(g.messages.size(), 2u);
}

TEST_F(Driver, BatchesLandBackToBackAndNeverPastTheReportedCapacity) {
  create(MIDI_RATE_44100, 7);
  // 44 frames of 4 bytes make 176 bytes a batch.
  ASSERT_EQ(capacity_, 7u * 176);
  std::vector<uint8_t> own(capacity_);  // a caller's block of exactly the capacity
  out_.buffer = own.data();
  open(file(0, 480, {track({on(0, 0, 60, 100), end_of_track(480)})}));
  ASSERT_EQ(decode(), MIDI_DECODE_MORE);
  ASSERT_EQ(out_.bytes, capacity_);
  for (uint32_t k = 0; k < 7; ++k) {
    int16_t sample;
    // Offset 174 is the right sample of the batch's frame 43. Reading the last sample shows that
    // the batch was written in full and that its successor did not start early; memcpy avoids
    // reading bytes through an int16_t pointer.
    std::memcpy(&sample, own.data() + k * 176 + 174, 2);  // last sample of batch k
    EXPECT_EQ(sample, static_cast<int16_t>(k + 1));
  }
  // The local vector dies with the test body, so out_ must not keep pointing at it during
  // TearDown.
  out_.buffer = block_;
}

TEST_F(Driver, OneBatchPerCallAndZeroBatchesPerCall) {
  create(MIDI_RATE_22050, 1);
  open(file(0, 480, {track({on(0, 0, 60, 100), end_of_track(480)})}));
  const std::vector<uint32_t> calls = decode_all();
  ASSERT_EQ(calls.size(), 501u);  // one batch each; the last call says END
  for (uint32_t bytes : calls) EXPECT_EQ(bytes, 88u);

  // Called by hand to free and check the first decoder before create() replaces it; the framework
  // calls it again for the second.
  TearDown();
  create(MIDI_RATE_22050, 0);
  EXPECT_EQ(capacity_, 0u);
  open(file(0, 480, {track({on(0, 0, 60, 100), end_of_track(480)})}));
  // A fixed number of calls, since with no batches allowed the song never advances and MORE would
  // come back forever. Even the note at tick 0 stays undelivered.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(decode(), MIDI_DECODE_MORE);
    EXPECT_EQ(out_.bytes, 0u);
  }
  EXPECT_TRUE(g.messages.empty());
}

TEST_F(Driver, HourLongSongDecodesInConstantMemory) {
  create(MIDI_RATE_22050, 1000);
  // A note, an hour of silence (two quarters a second), another note.
  open(file(0, 480, {track({on(0, 0, 60, 1), on(3600 * 960, 0, 61, 1), end_of_track(0)})}), true);
  // Taken after opening, so what the open song itself holds is part of the baseline and only
  // growth during decoding shows.
  const size_t blocks = host_.live_blocks();
  int32_t last = 0;
  uint64_t total = 0;
  for (uint32_t b : decode_all(&last)) total += b;
  EXPECT_EQ(last, MIDI_DECODE_END);
  // Divides before multiplying because only whole batches are rendered: 79380000 frames give
  // 3608181 batches, and the last 18 frames are not output.
  EXPECT_EQ(total, uint64_t{3600} * 22050 / 22 * 88);
  EXPECT_EQ(host_.live_blocks(), blocks);
}

TEST_F(Driver, DecodeWithoutAnOpenFileFails) {
  create(MIDI_RATE_22050, 10);
  EXPECT_EQ(decode(), MIDI_ERR_FAILED);
  // Four bytes that are no MIDI file header. The refused open must leave the decoder as if no song
  // had been given.
  song_ = host_.memory_stream(Bytes{'n', 'o', 'p', 'e'});
  EXPECT_EQ(DecoderOpenStream_MIDI(&song_, &params_, decoder_), MIDI_ERR_FAILED);
  EXPECT_EQ(decode(), MIDI_ERR_FAILED);
}

TEST_F(Driver, OpenFailuresCloseTheStreamAndReleaseTheTable) {
  create(MIDI_RATE_22050, 10);
  const Bytes good = file(1, 96, {track({on(0, 0, 60, 1), end_of_track(1)}), track({end_of_track(1)})});
  const size_t blocks = host_.live_blocks();
  for (Call call : {Call::Open, Call::Read, Call::Alloc}) {
    song_ = host_.file_stream(good);
    // Failing the third read rather than the first makes the error arrive when the handle is
    // already open and part of the file has been read.
    host_.fail_at(call, call == Call::Read ? 3 : 1);
    EXPECT_NE(DecoderOpenStream_MIDI(&song_, &params_, decoder_), MIDI_OK) << call_name(call);
    EXPECT_EQ(host_.open_handles(), 0u) << call_name(call);
    EXPECT_EQ(host_.live_blocks(), blocks) << call_name(call);
  }
}

TEST_F(Driver, ReadFailureMidSongFailsTheCallAndKeepsThePendingEvent) {
  create(MIDI_RATE_22050, 100000);
  // The last event uses running status and has one data byte where a note needs two, so the track
  // runs out in the middle of it. The smf:: prefix is needed because the fixture's own event()
  // hides the builder.
  open(file(0, 96, {track({on(0, 0, 60, 1), on(96, 0, 61, 1), smf::event(96, {62})})}));  // no end of track
  const MidiEvent before = decoder_->file.pending;
  // An arbitrary marker: finding it again shows that a failing call does not write the byte count.
  out_.bytes = 12345;
  EXPECT_EQ(decode(), MIDI_ERR_FAILED);
  EXPECT_EQ(out_.bytes, 12345u);
  EXPECT_EQ(decoder_->file.pending.tick, before.tick);
}

TEST_F(Driver, RealSongsPlayToTheirEndThroughBothStreamKinds) {
  const std::filesystem::path dir = "/usr/share/planetblupi/music";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "needs the Debian package planetblupi-music-midi (CI installs it)";
  create(MIDI_RATE_22050, 10000);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint32_t>> words;
    std::vector<uint64_t> totals;
    for (bool callback : {false, true}) {
      // The decoder is reused for each song and stream kind, so the messages of the previous pass
      // must go before this one is compared.
      g.messages.clear();
      open(bytes, callback);
      int32_t last = 0;
      uint64_t total = 0;
      for (uint32_t b : decode_all(&last)) total += b;
      EXPECT_EQ(last, MIDI_DECODE_END) << entry.path();
      // The same decoder opens the next song, so this one is closed here instead of waiting for
      // TearDown.
      DecoderCloseStream_MIDI(&song_, &params_, decoder_);
      std::vector<uint32_t> w;
      for (const Message& m : g.messages) w.push_back(m.word);
      words.push_back(w);
      totals.push_back(total);
    }
    EXPECT_EQ(words[0], words[1]) << entry.path();
    EXPECT_EQ(totals[0], totals[1]) << entry.path();
    EXPECT_GT(totals[0], 22050u * 4 * 10) << entry.path() << " plays for more than ten seconds";
  }
}

// ---- loading before messages ----------------------------------------------------------------------

TEST_F(Driver, InstrumentsLoadBeforeTheMessagesThatNeedThem) {
  create(MIDI_RATE_22050, 1000);
  // Marks make a loaded slot look occupied, so a repeated request for the same patch shows up as
  // no second load.
  g.fill_slots = true;
  open(file(1, 96, {track({program(0, 3, 20), on(0, 3, 60, 1), on(0, 3, 62, 1), program(0, 9, 5),
                           on(0, 9, 34, 1), on(0, 9, 35, 1), on(0, 9, 81, 1), on(0, 9, 82, 1),
                           program(0, 0, 127), smf::event(0, {0xC0, 0x7F}), end_of_track(10)})}));
  decode_all();
  struct L {
    uint32_t kind, index;
  };
  // Program 20 loads at once, but the recording parser never applies it, so the first note on
  // channel 3 asks for instrument 0 and the second finds it loaded. On channel 9 key 35 maps to
  // percussion 0 and key 81 to 46, while 34 and 82 lie outside and load nothing. The second
  // program 127 is already loaded.
  const std::vector<L> expected = {{0, 20}, {0, 0}, {0, 5}, {1, 0}, {1, 46}, {0, 127}};
  ASSERT_EQ(g.loads.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g.loads[i].kind, expected[i].kind) << i;
    EXPECT_EQ(g.loads[i].index, expected[i].index) << i;
  }
  EXPECT_EQ(g.messages.size(), 10u);  // every channel message is passed, keys 34 and 82 included
}

TEST_F(Driver, FailedLoadEndsTheCallBeforeTheMessage) {
  create(MIDI_RATE_22050, 1000);
  g.fail_loads = MIDI_ERR_UNSUPPORTED;
  open(file(0, 96, {track({control(0, 0, 7, 100), on(0, 0, 60, 1), end_of_track(96)})}));
  // The loader's own code, MIDI_ERR_UNSUPPORTED, does not come through: file decoding reports a
  // failed load as MIDI_ERR_FAILED.
  EXPECT_EQ(decode(), MIDI_ERR_FAILED);
  // The controller needs no instrument and was passed on before the note's load failed; the note
  // itself never arrived.
  ASSERT_EQ(g.messages.size(), 1u);
  EXPECT_EQ(g.messages[0].word, word(0xB0, 7, 100));
}

// ---- event mode ---------------------------------------------------------------------------------

TEST_F(Driver, EventInitRejectsZeroTimingAndKeepsTheOldOne) {
  create(MIDI_RATE_44100, 10);
  MidiEventTiming ok{480, 500000};
  ASSERT_EQ(DecoderEventInit_MIDI(&ok, decoder_), MIDI_OK);
  const MidiTiming before = decoder_->timing;
  for (MidiEventTiming bad : {MidiEventTiming{0, 0}, MidiEventTiming{480, 0}, MidiEventTiming{0, 500000}}) {
    EXPECT_EQ(DecoderEventInit_MIDI(&bad, decoder_), MIDI_ERR_FAILED);
    // Comparing all bytes shows that the refused values were not partly stored.
    EXPECT_EQ(std::memcmp(&before, &decoder_->timing, sizeof before), 0);
  }
}

TEST_F(Driver, EventModeQuarterNoteAt44100) {
  create(MIDI_RATE_44100, 10);
  MidiEventTiming timing{480, 500000};
  ASSERT_EQ(DecoderEventInit_MIDI(&timing, decoder_), MIDI_OK);
  out_.bytes = 777;
  // The tick of an event is the time since the previous one. Zero ticks owe nothing, so this call
  // renders nothing and leaves out_.bytes alone.
  EXPECT_EQ(event(0, 0xB0, 0, 7, 100), MIDI_DECODE_NEED_EVENT);
  EXPECT_EQ(out_.bytes, 777u);
  uint32_t batches = 0;
  int32_t rc;
  int calls = 0;
  // While the answer is MORE, the caller must pass the same event again. Its 480 ticks are charged
  // once: 480 * 45.9375 = 22050 frames, or 501 batches of 44 and 6 over.
  while ((rc = event(480, 0x90, 2, 60, 100)) == MIDI_DECODE_MORE) {
    batches += out_.bytes / 176;
    ++calls;
  }
  EXPECT_EQ(rc, MIDI_DECODE_NEED_EVENT);
  EXPECT_EQ(batches, 501u);
  // Fifty calls of ten batches and one call with the last batch all say MORE; the call after them
  // delivers the note and asks for the next event.
  EXPECT_EQ(calls, 51);
  EXPECT_EQ(decoder_->timing.samplesDue, 6u);
  ASSERT_EQ(g.messages.size(), 2u);  // applied once, however many calls it took
  EXPECT_EQ(g.messages[1].word, word(0x92, 60, 100));
}

TEST_F(Driver, EventModeRefusesWhatItCannotCarry) {
  create(MIDI_RATE_22050, 10);
  MidiEventTiming timing{96, 500000};
  ASSERT_EQ(DecoderEventInit_MIDI(&timing, decoder_), MIDI_OK);
  // A non-zero reserved field, and below it a channel above 15, are refused before the 1000 ticks
  // are charged, so no frames become due.
  EXPECT_EQ(event(1000, 0x90, 0, 60, 100, 1), MIDI_ERR_UNSUPPORTED);
  EXPECT_EQ(event(1000, 0x90, 16, 60, 100), MIDI_ERR_UNSUPPORTED);
  EXPECT_TRUE(g.messages.empty());
  EXPECT_EQ(decoder_->timing.samplesDue, 0u);
  // Data bytes above 127 pass as given; a tempo event uses the channel as its low byte.
  EXPECT_EQ(event(0, 0x90, 1, 200, 255), MIDI_DECODE_NEED_EVENT);
  EXPECT_EQ(g.messages.back().word, 0x91u | 200u << 8 | 255u << 16);
  // Status 0x10 carries a tempo whose high byte is the first data byte, then the second, then the
  // channel: 0x07, 0xA1, 0x20 make 0x07A120, which is 500000.
  EXPECT_EQ(event(0, 0x10, 0x20, 0x07, 0xA1), MIDI_DECODE_NEED_EVENT);
  EXPECT_EQ(decoder_->timing.tempo, 500000u);
  EXPECT_EQ(g.messages.size(), 1u);  // a tempo event is not passed on
  // Channel bits in the status: passed on without loading.
  g.loads.clear();
  EXPECT_EQ(event(0, 0x91, 0, 60, 100), MIDI_DECODE_NEED_EVENT);
  EXPECT_TRUE(g.loads.empty());
  EXPECT_EQ(g.messages.back().word, word(0x91, 60, 100));
}

TEST_F(Driver, EventModeFailedLoadRendersNothingAndAdvancesNothing) {
  create(MIDI_RATE_22050, 10);
  MidiEventTiming timing{96, 500000};
  ASSERT_EQ(DecoderEventInit_MIDI(&timing, decoder_), MIDI_OK);
  g.fail_loads = MIDI_ERR_FAILED;
  // The load comes before the time is charged, so the 96 ticks, worth 11025 frames, leave no trace
  // when it fails.
  EXPECT_EQ(event(96, 0x90, 0, 60, 100), MIDI_ERR_FAILED);
  EXPECT_TRUE(g.messages.empty());
  EXPECT_EQ(decoder_->timing.samplesDue, 0u);
  EXPECT_EQ(g.batches, 0u);
}

// ---- output conversion ----------------------------------------------------------------------------

TEST(BatchToBuffer, EveryFormatSaturates) {
  // Expected bytes are little-endian. Samples clamp to 16 bits, and 8-bit output keeps the signed
  // high byte: 300 becomes 0x01. Mono averages both sides rounding down, so -1 and 0 give -1, and
  // two INT32_MAX must not wrap when added.
  struct Case {
    uint32_t channels, bits;
    int32_t left, right;
    std::vector<uint8_t> expected;  // the first output frame
  } cases[] = {
      {2, 16, 40000, -40000, {0xFF, 0x7F, 0x00, 0x80}},
      {2, 8, 40000, -40000, {0x7F, 0x80}},
      {1, 16, -1, 0, {0xFF, 0xFF}},
      {1, 8, -1, 0, {0xFF}},
      {1, 16, 300, 300, {0x2C, 0x01}},
      {1, 8, 300, 300, {0x01}},
      {1, 16, INT32_MAX, INT32_MAX, {0xFF, 0x7F}},
      {1, 8, INT32_MIN, INT32_MIN, {0x80}},
      {2, 8, 0, 0, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    MidiDecoder d{};
    d.settings.channels = c.channels;
    d.settings.bitsPerSample = c.bits;
    d.settings.framesPerBatch = 22;
    int32_t dry[2 * kMaxBatchFrames] = {};
    for (uint32_t i = 0; i < 22; ++i) {
      dry[2 * i] = c.left;
      dry[2 * i + 1] = c.right;
    }
    const size_t frame = c.channels * c.bits / 8;
    // One byte more than the batch needs, filled with a marker that reveals a write past the end.
    std::vector<uint8_t> out(22 * frame + 1, 0xEE);
    _midiBatchToBuffer(dry, out.data(), &d);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(frame)), c.expected);
    // Frame 21 is the last of the batch; the end is moved back by one to leave out the marker
    // byte.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(21 * frame), out.end() - 1), c.expected);
    EXPECT_EQ(out.back(), 0xEE) << "nothing past the batch";
  }
}

}  // namespace
