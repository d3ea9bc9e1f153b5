// Channel messages: what every status and controller does to the channel records and to the voices
// of the channel, from packed message words, and a song played through the decoder whose notes
// start, are held by the pedal and are released.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bank/loader.h"
#include "decoder/decoder.h"
#include "mediahost/bank_writer.h"
#include "smf_builder.h"
#include "synth/control.h"
#include "synth/synth.h"
#include "test_host.h"

namespace {

using namespace midi_test;
using mediahost::BankDescription;
using mediahost::BankInstrument;

// ---- packed message words -----------------------------------------------------------------------

constexpr uint32_t word(uint32_t status, uint32_t channel, uint32_t d1 = 0, uint32_t d2 = 0) {
  // The status and channel share the low byte, the first data byte sits in bits 8-15 and the
  // second in bits 16-23. For example note_on(0, 60) is 0x90 | 0x3C00 | 0x640000 = 0x643C90.
  // Nothing is masked here, so a test can pass bytes above 127 on purpose and see what the handler
  // does with the extra bits.
  return status | channel | d1 << 8 | d2 << 16;
}
constexpr uint32_t note_on(uint32_t c, uint32_t key, uint32_t velocity = 100) { return word(0x90, c, key, velocity); }
constexpr uint32_t note_off(uint32_t c, uint32_t key, uint32_t velocity = 64) { return word(0x80, c, key, velocity); }
constexpr uint32_t cc(uint32_t c, uint32_t number, uint32_t value) { return word(0xB0, c, number, value); }
constexpr uint32_t program(uint32_t c, uint32_t number) { return word(0xC0, c, number); }
constexpr uint32_t pedal_down(uint32_t c) { return cc(c, 64, 127); }
constexpr uint32_t pedal_up(uint32_t c) { return cc(c, 64, 0); }
// The low nibble of a system status is part of the message and not a channel, so this constant is
// combined with other bits directly instead of going through word().
constexpr uint32_t kSystem = 0xF0;

// Channels count from 0, so percussion notes carry status 0x99 in their voice records.
constexpr uint32_t kPercussion = 9;
constexpr uint16_t kAttack = 10;
// The envelope works on a finer scale than this 7-bit value: a voice in its sustain stage stands
// at 100 * 32768 = 3276800, against the 4194303 that the attack climbs towards.
constexpr uint16_t kSustainLevel = 100;
constexpr uint16_t kRelease = 30000;  // long enough that no voice ends while a test looks at it

// The values wrap modulo 256, giving a sawtooth-like pattern instead of silence. The tests look at
// voice records and not at the audio, so the exact shape doesn't matter.
std::vector<uint8_t> wave(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

// Program 0: one looping layer with an envelope. Program 1: two such layers. Drums on keys 36
// (kick), 42/44/46 (hi-hats) and 75, all on one long sample.
BankDescription test_bank() {
  BankDescription d;
  d.samples = {{.number = 0, .name = "loop", .data = wave(4000)}};
  // The loop covers sample positions 1000 to 3000 and so stays inside the 4000 bytes of data.
  // Because it loops, a melodic voice doesn't end by running out of sample; only its release or an
  // all sound off ends it.
  const mediahost::BankRegion sustained{.lowKey = 0,
                                        .interpolate = 1,
                                        .loopStart = 1000,
                                        .loopLength = 2000,
                                        .envelope = {kAttack, 0, kSustainLevel, kRelease},
                                        .sample = 0};
  BankInstrument one{.program = 0, .name = "one layer"};
  one.layers[0] = {sustained};
  BankInstrument two{.program = 1, .name = "two layers"};
  two.layers[0] = {sustained};
  // Two layers over the same keys make one note on start two voices, which is why the program 1
  // cases expect counts of 2.
  two.layers[1] = {sustained};
  d.instruments = {one, two};
  // The drums get neither a loop nor an envelope. Their voices therefore have no release phase of
  // their own, and several tests below depend on that difference from the melodic programs.
  for (uint32_t key : {36u, 42u, 44u, 46u, 75u}) d.percussion.push_back({.key = key, .name = "drum", .sample = 0});
  return d;
}

// What a voice is doing, from the record alone.
enum class State { Free, Sounding, Held, Releasing };

// The order of the checks matters. A free record may still contain old envelope data, so status
// comes first; release is tested before the held flag, so a voice is counted under one state only.
State state_of(const MidiVoice& v) {
  if (v.status == 0) return State::Free;
  if (_midiInRelease(&v.envelope) != 0) return State::Releasing;
  return v.held != 0 ? State::Held : State::Sounding;
}

// The fields are in the order used by the brace lists in the tests: {0, 0, 1} means one releasing
// voice and {0, 2, 0} two held ones.
struct Tally {
  int sounding = 0, held = 0, releasing = 0;
  bool operator==(const Tally&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it when an EXPECT_EQ on two
// tallies fails; without it the report would show raw bytes.
void PrintTo(const Tally& t, std::ostream* os) {
  *os << "{sounding " << t.sounding << ", held " << t.held << ", releasing " << t.releasing << "}";
}

// One decoder on the test bank with its programs and drums loaded; messages go straight to the
// handler.
class Channel : public testing::Test {
 protected:
  void SetUp() override {
    image_ = mediahost::BankWriter(test_bank()).build();
    params_ = host_.params();
    // One batch per decode call lets the song test take a snapshot after each batch. The other
    // tests never render at all.
    params_.batchesPerCall = 1;
    bank_ = host_.memory_stream(image_.bytes);
    ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_, &out_, &params_, &decoder_), MIDI_OK);
    // Messages here bypass the song loading that would normally fetch the patches, so both
    // programs must be loaded before a note on can find them.
    for (uint32_t p : {0u, 1u}) ASSERT_EQ(load(p, kLoadMelodic), MIDI_OK);
    // Percussion patches are indexed from key 35, so key 36 loads index 1 and key 75 loads index
    // 40.
    for (uint32_t key : {36u, 42u, 44u, 46u, 75u}) ASSERT_EQ(load(key - 35, kLoadPercussion), MIDI_OK);
  }

  void TearDown() override {
    // The song stream must be closed while the decoder still exists, as the call takes it as an
    // argument. Only the song test opens one; elsewhere the handle is still null and this is
    // skipped.
    if (song_.handle != nullptr) DecoderCloseStream_MIDI(&song_, &params_, decoder_);
    ASSERT_EQ(DecoderFree_MIDI(&bank_, &params_, &decoder_), MIDI_OK);
    // These host checks come after the decoder is freed, since before that its blocks and streams
    // are rightly still in use.
    EXPECT_EQ(host_.live_blocks(), 0u);
    EXPECT_EQ(host_.open_handles(), 0u);
    EXPECT_TRUE(host_.violations().empty());
  }

  int32_t load(uint32_t index, uint16_t kind) {
    // This reads from the bank stream that DecoderInitAlloc_MIDI opened, so it can only be called
    // between creation and release of the decoder.
    return _midiLoadInstrument(&bank_, &params_.callbacks, &decoder_->bank, index, kind, &decoder_->patches);
  }

  void send(uint32_t w) { _midiParseSynthMidiMsg(decoder_, w); }
  void send(const std::vector<uint32_t>& words) {
    for (uint32_t w : words) send(w);
  }

  // The span refers to the decoder's own records, so changes made through it are seen by the
  // decoder. It must not be kept across DecoderFree_MIDI.
  std::span<MidiVoice> voices() const { return {decoder_->voices, decoder_->voiceCount}; }
  const MidiChannel& channel(uint32_t c) const { return decoder_->channels[c]; }

  // A negative channel counts voices of all channels. Otherwise the low nibble of the voice's
  // status selects them: 0x91 & 0x0F is 1, so that voice counts for channel 1.
  Tally tally(int channel = -1) const {
    Tally t;
    for (const MidiVoice& v : voices()) {
      if (channel >= 0 && v.status != 0 && (v.status & 0x0F) != channel) continue;
      switch (state_of(v)) {
        case State::Sounding: ++t.sounding; break;
        case State::Held: ++t.held; break;
        case State::Releasing: ++t.releasing; break;
        case State::Free: break;
      }
    }
    return t;
  }

  // The pointers come out in record order and not in the order of the notes. They go on pointing
  // at the same record even if its voice is freed or the record is taken by another note, so tests
  // with several voices search by key.
  std::vector<MidiVoice*> active() const {
    std::vector<MidiVoice*> out;
    for (MidiVoice& v : voices()) {
      if (v.status != 0) out.push_back(&v);
    }
    return out;
  }

  // What one batch update does to a voice's lifecycle: it ages and steps the envelope.
  static void pass_batch(MidiVoice& v) {
    // Age 0 marks a voice that has not been through a batch yet, and a release treats such a voice
    // differently. This helper moves a voice past that point without rendering any sound.
    ++v.age;
    // Drum voices lack this flag, so their envelope stays Idle however many batches pass.
    if ((v.flags & voice_bits::kEnvelope) != 0) _midiProcessEnvelope(&v.envelope);
  }

  // Being the first member, the host is destroyed last, after the streams and parameters that were
  // obtained from it.
  TestHost host_;
  mediahost::BankImage image_;
  MidiDecoderParams params_{};
  MidiStream bank_{};
  MidiStream song_{};
  MidiOutputInfo out_{};
  MidiDecoder* decoder_ = nullptr;
};

// ---- notes, pedal, all notes off ------------------------------------------------------------------

struct VoiceCase {
  const char* name;
  std::vector<uint32_t> words;
  Tally expected;
};

TEST_F(Channel, NoteEndingMessagesHoldOrReleaseTheirVoices) {
  // No batch is rendered in any of these cases, so a released voice remains in its release phase
  // and is counted as releasing instead of vanishing. The stray bits in the masking case lie above
  // the two 7-bit data fields, at bit 15 and from bit 23 up.
  const VoiceCase cases[] = {
      {"note off releases", {note_on(0, 60), note_off(0, 60)}, {0, 0, 1}},
      {"velocity 0 note on releases like note off", {note_on(0, 60), note_on(0, 60, 0)}, {0, 0, 1}},
      {"note off of another key", {note_on(0, 60), note_off(0, 61)}, {1, 0, 0}},
      {"note off on another channel", {note_on(0, 60), note_off(1, 60)}, {1, 0, 0}},
      {"bits 15 and 23-31 are ignored", {note_on(0, 60), note_off(0, 60) | 0x8000u | 0xFF800000u}, {0, 0, 1}},
      {"percussion ignores note off", {note_on(kPercussion, 36), note_off(kPercussion, 36)}, {1, 0, 0}},
      {"percussion ignores velocity 0", {note_on(kPercussion, 36), note_on(kPercussion, 36, 0)}, {1, 0, 0}},
      {"pedal holds", {pedal_down(0), note_on(0, 60), note_off(0, 60)}, {0, 1, 0}},
      {"pedal at 64 is down", {cc(0, 64, 64), note_on(0, 60), note_off(0, 60)}, {0, 1, 0}},
      {"pedal at 63 is up", {cc(0, 64, 63), note_on(0, 60), note_off(0, 60)}, {0, 0, 1}},
      {"pedal up releases", {pedal_down(0), note_on(0, 60), note_off(0, 60), pedal_up(0)}, {0, 0, 1}},
      {"pedal up keeps notes still down", {pedal_down(0), note_on(0, 60), pedal_up(0)}, {1, 0, 0}},
      {"pedal again does not re-hold",
       {pedal_down(0), note_on(0, 60), note_off(0, 60), pedal_up(0), pedal_down(0)},
       {0, 0, 1}},
      {"pedal on another channel", {pedal_down(1), note_on(0, 60), note_off(0, 60)}, {0, 0, 1}},
      {"repeated key: both released", {note_on(0, 60), note_on(0, 60), note_off(0, 60)}, {0, 0, 2}},
      {"two layers: both released", {program(0, 1), note_on(0, 60), note_off(0, 60)}, {0, 0, 2}},
      {"two layers: both held", {program(0, 1), pedal_down(0), note_on(0, 60), note_off(0, 60)}, {0, 2, 0}},
      {"all notes off releases", {note_on(0, 60), note_on(0, 64), cc(0, 123, 0)}, {0, 0, 2}},
      {"all notes off holds under the pedal", {pedal_down(0), note_on(0, 60), cc(0, 123, 0)}, {0, 1, 0}},
      {"omni off", {note_on(0, 60), cc(0, 124, 0)}, {0, 0, 1}},
      {"omni on", {note_on(0, 60), cc(0, 125, 0)}, {0, 0, 1}},
      {"mono on", {note_on(0, 60), cc(0, 126, 1)}, {0, 0, 1}},
      {"poly on", {note_on(0, 60), cc(0, 127, 0)}, {0, 0, 1}},
      {"controller 122 is ignored", {note_on(0, 60), cc(0, 122, 0)}, {1, 0, 0}},
      {"all notes off reaches percussion", {note_on(kPercussion, 36), cc(kPercussion, 123, 0)}, {0, 0, 1}},
      {"reset all controllers releases held", {pedal_down(0), note_on(0, 60), note_off(0, 60), cc(0, 121, 0)}, {0, 0, 1}},
      {"reset all controllers leaves notes down", {note_on(0, 60), cc(0, 121, 0)}, {1, 0, 0}},
      {"all sound off frees", {note_on(0, 60), note_on(0, 64), note_off(0, 64), cc(0, 120, 0)}, {0, 0, 0}},
      {"all sound off on another channel", {note_on(0, 60), cc(1, 120, 0)}, {1, 0, 0}},
      {"key pressure is ignored", {note_on(0, 60), word(0xA0, 0, 60, 0)}, {1, 0, 0}},
  };
  for (const VoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Voices outlive a reset of the channel records, so those of the previous case have to be
    // freed by message. Notes are only played on channel 0 and on percussion, hence the two all
    // sound off messages.
    send(cc(0, 120, 0));
    send(cc(kPercussion, 120, 0));
    // This brings back program 0 and lifts the pedal; otherwise a case that selected program 1 or
    // left the pedal down would alter the next one's counts.
    _midiInitChannels(decoder_, kMidiChannelCount);
    send(c.words);
    EXPECT_EQ(tally(), c.expected);
  }
}

TEST_F(Channel, AllSoundOffFreesEveryVoiceOfTheChannelAtOnce) {
  send({note_on(0, 60), note_on(0, 64), note_on(1, 60)});
  send(cc(0, 120, 0));
  const std::vector<MidiVoice*> left = active();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->status, 0x91);
  // Status 0 alone would not show that a voice was cut off instead of released, so the envelope of
  // each other record must be back at Idle too. Records that never played satisfy this as well.
  for (const MidiVoice& v : voices()) {
    if (&v != left[0]) {
      EXPECT_EQ(v.envelope.stage, EnvelopeStage::Idle);
    }
  }
}

TEST_F(Channel, ReleaseBeforeTheFirstBatchStepsTheEnvelopeOnceThenReleases) {
  send(note_on(0, 60));
  // With at() a missing voice throws and fails the test, where operator[] would read past the end
  // of an empty vector.
  MidiVoice& v = *active().at(0);
  ASSERT_EQ(v.age, 0u);
  ASSERT_EQ(v.envelope.stage, EnvelopeStage::Idle);
  send(note_off(0, 60));
  // One attack step (level 4194303 / 10), then a fall from there over the release length.
  EXPECT_EQ(v.envelope.stage, EnvelopeStage::Release);
  // The attack step is an integer division: 4194303 / 10 gives 419430. Without that one step the
  // release would begin at level 0, and the note would be over before it was heard.
  EXPECT_EQ(v.envelope.level, 419430u);
  EXPECT_EQ(v.envelope.count, kRelease);
  // Also an integer division: 419430 / 30000 gives a fall of 13 per step.
  EXPECT_EQ(v.envelope.delta, 419430u / kRelease);
}

TEST_F(Channel, ReleaseAfterABatchDoesNotStepTheEnvelopeAgain) {
  send(note_on(0, 60));
  MidiVoice& v = *active().at(0);
  // Three batches are fewer than the ten steps of the attack, so the level is still climbing and
  // one extra step during the note off would show as a changed level.
  for (int i = 0; i < 3; ++i) pass_batch(v);
  const uint32_t level = v.envelope.level;
  send(note_off(0, 60));
  EXPECT_EQ(v.envelope.stage, EnvelopeStage::Release);
  EXPECT_EQ(v.envelope.level, level);
}

TEST_F(Channel, ReleasesBeforeTheFirstBatchEveryWayStillRelease) {
  const std::vector<uint32_t> endings[] = {
      {note_off(0, 60)},
      {note_on(0, 60, 0)},
      {cc(0, 123, 0)},
      {pedal_down(0), note_off(0, 60), pedal_up(0)},
      {pedal_down(0), note_off(0, 60), cc(0, 121, 0)},
  };
  // The note is struck before each ending, so in the pedal endings the pedal goes down on a voice
  // that is already sounding. No batch passes in between, which means the voice is held and then
  // released while its age is still 0.
  for (const auto& ending : endings) {
    send(cc(0, 120, 0));
    _midiInitChannels(decoder_, kMidiChannelCount);
    send(note_on(0, 60));
    send(ending);
    EXPECT_EQ(tally(), (Tally{0, 0, 1})) << "ending of " << ending.size() << " messages";
  }
}

TEST_F(Channel, SecondReleaseOfAReleasingVoiceChangesNothing) {
  send({note_on(0, 60), note_off(0, 60)});
  MidiVoice& v = *active().at(0);
  // One step into the release moves count and level away from their starting values, so a release
  // that started over would be noticed: the count would jump back to 30000.
  pass_batch(v);
  const MidiEnvelope before = v.envelope;
  send({note_off(0, 60), cc(0, 123, 0)});
  EXPECT_EQ(v.envelope.count, before.count);
  EXPECT_EQ(v.envelope.level, before.level);
  EXPECT_EQ(v.envelope.delta, before.delta);
}

// Age makes the difference between the two drums. The first has been through a batch when all
// notes off arrives and is left alone; the second is still at age 0 and is moved to Release,
// although neither has an envelope flag.
TEST_F(Channel, DrumAfterItsFirstBatchIgnoresReleaseButOneNotYetRenderedIsMarkedReleasing) {
  send(note_on(kPercussion, 36));
  MidiVoice& drum = *active().at(0);
  pass_batch(drum);
  send(cc(kPercussion, 123, 0));
  EXPECT_EQ(drum.envelope.stage, EnvelopeStage::Idle);  // no envelope: nothing to release
  send(note_on(kPercussion, 42));
  MidiVoice* fresh = nullptr;
  for (MidiVoice* v : active()) {
    if (v->key == 42) fresh = v;
  }
  ASSERT_NE(fresh, nullptr);
  // The message reaches both drums at once, so the two checks after it compare an old and a new
  // voice under the same conditions.
  send(cc(kPercussion, 123, 0));
  EXPECT_EQ(fresh->envelope.stage, EnvelopeStage::Release);  // a preferred victim from now on
  EXPECT_EQ(drum.envelope.stage, EnvelopeStage::Idle);
}

TEST_F(Channel, HeldVoiceKeepsItsEnvelopeRunningUntilThePedalComesUp) {
  send({pedal_down(0), note_on(0, 60), note_off(0, 60)});
  MidiVoice& v = *active().at(0);
  // Twenty batches exceed the 10 attack steps, and the decay length is 0, so the envelope has
  // settled at its sustain level while the voice was held.
  for (int i = 0; i < 20; ++i) pass_batch(v);
  EXPECT_EQ(v.envelope.stage, EnvelopeStage::Sustain);
  EXPECT_EQ(v.held, 1u);
  send(pedal_up(0));
  EXPECT_EQ(v.held, 0u);
  EXPECT_EQ(v.envelope.stage, EnvelopeStage::Release);
  // The pedal only starts the release and no batch follows, so the level is still the full sustain
  // value, 100 * 32768 = 3276800.
  EXPECT_EQ(v.envelope.level, uint32_t{kSustainLevel} * 32768);
}

// ---- controllers and the other statuses -------------------------------------------------------

struct FieldCase {
  const char* name;
  std::vector<uint32_t> words;
  // The return type int turns the small record fields into plain numbers, so that they compare and
  // print as such, and it allows a case to add up several fields.
  std::function<int(const MidiChannel&)> field;
  int expected;
};

TEST_F(Channel, MessagesSetTheirChannelFields) {
  // Most cases use channel 3 instead of 0, so a handler that ignored the channel nibble would
  // fail. In the 7-bit case the controller byte 7 | 0x80 must be read as 7 and the value 0xFF as
  // 127.
  const FieldCase cases[] = {
      {"modulation", {cc(3, 1, 99)}, [](auto& c) { return c.modulation; }, 99},
      {"volume", {cc(3, 7, 12)}, [](auto& c) { return c.volume; }, 12},
      {"pan", {cc(3, 10, 127)}, [](auto& c) { return c.pan; }, 127},
      {"expression", {cc(3, 11, 5)}, [](auto& c) { return c.expression; }, 5},
      {"reverb send", {cc(3, 91, 0)}, [](auto& c) { return c.reverbSend; }, 0},
      {"chorus send", {cc(3, 93, 77)}, [](auto& c) { return c.chorusSend; }, 77},
      {"sustain down", {cc(3, 64, 100)}, [](auto& c) { return static_cast<int>(c.sustain); }, 1},
      {"sustain up", {cc(3, 64, 100), cc(3, 64, 10)}, [](auto& c) { return static_cast<int>(c.sustain); }, 0},
      {"program", {program(3, 42)}, [](auto& c) { return c.program; }, 42},
      {"program on percussion is ignored", {program(kPercussion, 42)}, [](auto& c) { return c.program; }, 0},
      {"channel pressure", {word(0xD0, 3, 88)}, [](auto& c) { return c.pressure; }, 88},
      {"bend takes the MSB", {word(0xE0, 3, 0x7F, 0x50)}, [](auto& c) { return c.bend; }, 0x50},
      {"bend drops the LSB", {word(0xE0, 3, 0x00, 0x50)}, [](auto& c) { return c.bend; }, 0x50},
      {"data bytes are 7 bits", {word(0xB0, 3, 7 | 0x80, 0xFF)}, [](auto& c) { return c.volume; }, 127},
      {"bank select is ignored", {cc(3, 0, 5), cc(3, 32, 5)}, [](auto& c) { return c.program; }, 0},
      {"data increment is ignored", {cc(3, 101, 0), cc(3, 100, 0), cc(3, 96, 0)}, [](auto& c) { return c.bendRange; }, 2},
      {"key pressure is ignored", {word(0xA0, 3, 60, 50)}, [](auto& c) { return c.pressure; }, 0},
      {"reset all controllers", {cc(3, 1, 9), cc(3, 11, 9), word(0xD0, 3, 9), word(0xE0, 3, 0, 9), cc(3, 121, 0)},
       [](auto& c) { return c.modulation + c.expression + c.pressure + c.bend; }, 0 + 127 + 0 + 64},
      {"reset all controllers keeps volume, pan, program and sends",
       {cc(3, 7, 9), cc(3, 10, 9), program(3, 9), cc(3, 91, 9), cc(3, 93, 9), cc(3, 121, 0)},
       [](auto& c) { return c.volume + c.pan + c.program + c.reverbSend + c.chorusSend; }, 5 * 9},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    _midiInitChannels(decoder_, kMidiChannelCount);
    send(c.words);
    // The first word's low nibble names the channel for the whole case, so all words of one case
    // must address the same channel.
    const int channel_number = c.words[0] & 0x0F;
    EXPECT_EQ(c.field(channel(channel_number)), c.expected);
    for (uint32_t other = 0; other < kMidiChannelCount; ++other) {
      if (other != static_cast<uint32_t>(channel_number)) {
        // The defaults are modulation 0 and volume 100, so a sum of 100 shows that neither was
        // touched on the other channels.
        EXPECT_EQ(channel(other).modulation + channel(other).volume, 100);
      }
    }
  }
}

// The registered-parameter state machine, from a channel at its defaults.
struct RpnCase {
  const char* name;
  std::vector<uint32_t> words;
  // These are the record's contents after the last word. The data and selection fields tell
  // whether a data entry was stored, even where the tuning itself did not change.
  int bend_range, bend_range_cents, fine, coarse, data_msb, data_lsb, rpn;
};

// Data bytes end at 127 and the largest parameter number is 127 * 128 + 127 = 16383, so 128 and
// 16385 can't be mistaken for a value that was really sent.
constexpr int kNone = 128;
constexpr int kNoRpn = 16385;

TEST_F(Channel, RegisteredParametersSetBendRangeAndTuning) {
  // Controller 101 carries the upper and 100 the lower seven bits of the number. The parameter
  // becomes msb * 128 + lsb, so select(0, 2) gives 2, and an MSB of 1 with LSB 0 gives 128.
  auto select = [](uint32_t msb, uint32_t lsb) { return std::vector<uint32_t>{cc(0, 101, msb), cc(0, 100, lsb)}; };
  auto with = [](std::vector<uint32_t> a, std::initializer_list<uint32_t> b) {
    a.insert(a.end(), b);
    return a;
  };
  // Coarse tuning is the data MSB minus 64, limited to 24 either way: 67 gives 3, while 127 would
  // be 63 and gives 24. Fine tuning is centred on 64 * 128 = 8192: MSB 65 lies 128 above it, about
  // 1.56 hundredths of a semitone, and counts as 1; MSB 63 mirrors that with -1. A missing LSB
  // counts as 0 and a missing MSB as 64.
  const RpnCase cases[] = {
      // name                             words                                  range cents fine coarse msb lsb rpn
      {"bend range 24", with(select(0, 0), {cc(0, 6, 24)}), 24, 0, 0, 0, 24, kNone, 0},
      {"bend range cents kept", with(select(0, 0), {cc(0, 38, 50)}), 2, 50, 0, 0, kNone, 50, 0},
      {"selection in the other order", {cc(0, 100, 0), cc(0, 101, 0), cc(0, 6, 7)}, 7, 0, 0, 0, 7, kNone, 0},
      {"selection stays after data entry", with(select(0, 0), {cc(0, 6, 5), cc(0, 6, 12)}), 12, 0, 0, 0, 12, kNone, 0},
      {"coarse 127 gives +24", with(select(0, 2), {cc(0, 6, 127)}), 2, 0, 0, 24, 127, kNone, 2},
      {"coarse 0 gives -24", with(select(0, 2), {cc(0, 6, 0)}), 2, 0, 0, -24, 0, kNone, 2},
      {"coarse 67 gives +3", with(select(0, 2), {cc(0, 6, 67)}), 2, 0, 0, 3, 67, kNone, 2},
      {"coarse ignores data LSB", with(select(0, 2), {cc(0, 38, 5)}), 2, 0, 0, 0, kNone, kNone, 2},
      {"fine 0/0 gives -100", with(select(0, 1), {cc(0, 6, 0), cc(0, 38, 0)}), 2, 0, -100, 0, 0, 0, 1},
      {"fine 127/127 gives +100", with(select(0, 1), {cc(0, 6, 127), cc(0, 38, 127)}), 2, 0, 100, 0, 127, 127, 1},
      {"fine MSB 65 alone gives 1", with(select(0, 1), {cc(0, 6, 65)}), 2, 0, 1, 0, 65, kNone, 1},
      {"fine MSB 63 alone gives -1", with(select(0, 1), {cc(0, 6, 63)}), 2, 0, -1, 0, 63, kNone, 1},
      {"fine LSB alone centres the MSB", with(select(0, 1), {cc(0, 38, 127)}), 2, 0, 1, 0, kNone, 127, 1},
      {"fine centre gives 0", with(select(0, 1), {cc(0, 6, 64), cc(0, 38, 0)}), 2, 0, 0, 0, 64, 0, 1},
      {"data entry with nothing selected", {cc(0, 6, 24), cc(0, 38, 9)}, 2, 0, 0, 0, kNone, kNone, kNoRpn},
      {"only the MSB selected", {cc(0, 101, 0), cc(0, 6, 24)}, 2, 0, 0, 0, kNone, kNone, kNoRpn},
      {"only the LSB selected", {cc(0, 100, 0), cc(0, 6, 24)}, 2, 0, 0, 0, kNone, kNone, kNoRpn},
      {"NRPN MSB deselects", with(select(0, 0), {cc(0, 99, 0), cc(0, 6, 24)}), 2, 0, 0, 0, kNone, kNone, kNoRpn},
      {"NRPN LSB deselects", with(select(0, 0), {cc(0, 98, 0), cc(0, 6, 24)}), 2, 0, 0, 0, kNone, kNone, kNoRpn},
      {"NRPN clears entered data", with(select(0, 0), {cc(0, 6, 24), cc(0, 99, 0)}), 24, 0, 0, 0, kNone, kNone, kNoRpn},
      {"RPN 127/127 selects a parameter nobody has", with(select(127, 127), {cc(0, 6, 24)}), 2, 0, 0, 0, kNone, kNone, 16383},
      {"RPN 3 is ignored", with(select(0, 3), {cc(0, 6, 24), cc(0, 38, 24)}), 2, 0, 0, 0, kNone, kNone, 3},
      {"reset all controllers deselects, keeps the tuning",
       with(select(0, 2), {cc(0, 6, 70), cc(0, 121, 0), cc(0, 6, 0)}), 2, 0, 0, 6, kNone, kNone, kNoRpn},
      {"new MSB reselects with the kept LSB", with(select(0, 0), {cc(0, 101, 1), cc(0, 6, 24)}), 2, 0, 0, 0, kNone,
       kNone, 128},
  };
  for (const RpnCase& c : cases) {
    SCOPED_TRACE(c.name);
    _midiInitChannels(decoder_, kMidiChannelCount);
    send(c.words);
    const MidiChannel& ch = channel(0);
    EXPECT_EQ(ch.bendRange, c.bend_range);
    EXPECT_EQ(ch.bendRangeCents, c.bend_range_cents);
    EXPECT_EQ(ch.fineTune, c.fine);
    EXPECT_EQ(ch.coarseTune, c.coarse);
    EXPECT_EQ(ch.dataMsb, c.data_msb);
    EXPECT_EQ(ch.dataLsb, c.data_lsb);
    EXPECT_EQ(ch.rpn, c.rpn);
  }
}

TEST_F(Channel, SystemMessageClearsHalfMadeSelectionsOnEveryChannelAndKeepsTheTuning) {
  send({cc(0, 101, 0), cc(0, 100, 2), cc(0, 6, 127)});  // coarse +24, parameter 2 still selected
  send({cc(4, 101, 0), cc(4, 100, 0), cc(4, 6, 12)});    // bend range 12
  // Channel 5 now has an upper half and channel 15 a lower half; neither makes a complete
  // selection yet.
  send({cc(5, 101, 0), cc(15, 100, 1)});                 // half made
  send(kSystem | 0x07u | 0x0A0B00u);                     // any system word: channel and data don't matter
  for (uint32_t c = 0; c < kMidiChannelCount; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(channel(c).rpn, kRpnNone);
    EXPECT_EQ(channel(c).rpnMsb, kDataNone);
    EXPECT_EQ(channel(c).rpnLsb, kDataNone);
    EXPECT_EQ(channel(c).dataMsb, kDataNone);
    EXPECT_EQ(channel(c).dataLsb, kDataNone);
  }
  EXPECT_EQ(channel(0).coarseTune, 24);
  EXPECT_EQ(channel(4).bendRange, 12);
  // The halves given before no longer count: the other half alone selects nothing.
  send({cc(5, 100, 0), cc(5, 6, 24), cc(15, 101, 0), cc(15, 6, 0)});
  EXPECT_EQ(channel(5).bendRange, 2);
  EXPECT_EQ(channel(15).fineTune, 0);
}

TEST_F(Channel, VolumeAndTuningChangesReachOnlyLaterNotes) {
  send(note_on(0, 60));
  MidiVoice& first = *active().at(0);
  // A copy, not a reference: the original record may be changed by the messages that follow, and
  // the comparison needs the earlier values.
  const MidiVoice before = first;
  // Parameter 2 with data 76 is a coarse tuning of 76 - 64 = +12 semitones.
  send({cc(0, 7, 20), cc(0, 11, 20), cc(0, 91, 0), cc(0, 101, 0), cc(0, 100, 2), cc(0, 6, 76)});
  EXPECT_EQ(first.levelLeft, before.levelLeft);
  EXPECT_EQ(first.baseStepInt, before.baseStepInt);
  EXPECT_EQ(first.baseStepFrac, before.baseStepFrac);
  EXPECT_EQ(first.reverbSend, before.reverbSend);
  send(note_on(0, 48));  // 48 + 12 plays the pitch of 60, at a lower level
  MidiVoice* second = nullptr;
  for (MidiVoice* v : active()) {
    // The record stores the key as it was sent, before the tuning is applied, so the second voice
    // is found under 48 and not under 60.
    if (v->key == 48) second = v;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->baseStepInt, before.baseStepInt);
  EXPECT_EQ(second->baseStepFrac, before.baseStepFrac);
  EXPECT_LT(second->levelLeft, before.levelLeft);
}

// ---- a song through the decoder -------------------------------------------------------------

// A song on program 0 with a kick: the first note is held by the pedal after its note off, a second
// note joins it under the pedal, and lifting the pedal releases both. Snapshots are taken after
// every batch; each phase lasts 480 ticks, about 501 batches at 44100 Hz.
TEST_F(Channel, SongThroughTheDecoderStartsHoldsAndReleasesItsNotes) {
  using namespace midi_test::smf;
  // The song loads what it needs itself.
  DecoderFree_MIDI(&bank_, &params_, &decoder_);
  // Releasing the decoder closed the bank stream, so a new one is needed before the second
  // creation. This decoder starts without any patch, and the checks after the song can show that
  // opening it loaded them.
  bank_ = host_.memory_stream(image_.bytes);
  ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_, &out_, &params_, &decoder_), MIDI_OK);

  // The first number of each event is its delay in ticks after the previous event. Key 67 goes
  // down and up at the same tick under the pedal, so it never counts as sounding.
  const Bytes song = file(0, 480,
                          {track({on(0, 0, 60, 100), on(0, 9, 36, 100),       // phase 1: both sound
                                  control(480, 0, 64, 127),                   // phase 2: pedal down
                                  off(480, 0, 60),                            // phase 3: held
                                  on(480, 0, 67, 90), off(0, 0, 67),          // phase 4: two held
                                  control(480, 0, 64, 0),                     // phase 5: released
                                  end_of_track(480)})});
  song_ = host_.memory_stream(song);
  ASSERT_EQ(DecoderOpenStream_MIDI(&song_, &params_, decoder_), MIDI_OK);

  std::map<uint32_t, Tally> melodic;  // by batches rendered
  uint32_t batches = 0;
  bool drum_started = false;
  int32_t rc = MIDI_DECODE_MORE;
  // The upper limit only keeps a decoder that never reports the end from looping forever; the song
  // needs about 2500 calls.
  for (int call = 0; call < 10000 && rc == MIDI_DECODE_MORE; ++call) {
    rc = DecodeStream_MIDI(&song_, &out_, &bank_, &params_, decoder_);
    ASSERT_TRUE(rc == MIDI_DECODE_MORE || rc == MIDI_DECODE_END) << rc;
    // Derived from the bytes delivered, so the keys of the map follow the audio and not the number
    // of calls. With one batch per call each count gets its own entry, which the at() lookups
    // below need.
    batches += out_.bytes / decoder_->settings.bytesPerBatch;
    melodic[batches] = tally(0);
    if (batches == 1) {
      // The kick is looked for right after the first batch because its sample doesn't loop, and
      // the voice may be gone later on.
      for (MidiVoice* v : active()) drum_started |= v->status == 0x99 && v->key == 36;
    }
  }
  ASSERT_EQ(rc, MIDI_DECODE_END);
  EXPECT_TRUE(drum_started);
  EXPECT_NE(decoder_->patches.instruments[0], nullptr);
  EXPECT_NE(decoder_->patches.percussion[36 - 35], nullptr);
  EXPECT_EQ(decoder_->channels[0].sustain, 0u);

  // The pedal and note events fall near batches 501, 1002, 1503 and 2004, so each of these five
  // looks is close to the middle of its phase and a batch more or less at a boundary doesn't
  // matter.
  EXPECT_EQ(melodic.at(250), (Tally{1, 0, 0}));
  EXPECT_EQ(melodic.at(750), (Tally{1, 0, 0}));
  EXPECT_EQ(melodic.at(1250), (Tally{0, 1, 0}));
  EXPECT_EQ(melodic.at(1750), (Tally{0, 2, 0}));
  EXPECT_EQ(melodic.at(2250), (Tally{0, 0, 2}));
  // The release takes 30000 batches and the song ends near 2505, so both notes are still fading at
  // the end.
  EXPECT_EQ(melodic.rbegin()->second, (Tally{0, 0, 2}));

  std::vector<uint8_t> keys;
  for (MidiVoice* v : active()) {
    // Status 0x90 leaves out a kick that might still be playing, whose status is 0x99.
    if (v->status == 0x90) keys.push_back(v->key);
  }
  EXPECT_EQ(keys, (std::vector<uint8_t>{60, 67}));
}

}  // namespace
