// The per-batch voice update: pan glide, envelope, shift codes, bend, tremolo and vibrato, the loop
// bit and the frame budget, and the three passes that update, render and free the voices.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "decoder/decoder.h"
#include "render/render.h"
#include "synth/control.h"
#include "synth/synth.h"
#include "synth/update.h"
#include "test_instance.h"

namespace {

using namespace voice_bits;

// An instance on the smallest bank; its voices are filled by hand as note-on would fill them.
class Update : public testing::Test {
 protected:
  void SetUp() override { instance_.create(MIDI_RATE_22050); }
  void TearDown() override { instance_.release(); }

  MidiDecoder* d() const { return instance_.decoder(); }
  uint32_t batch() const { return d()->settings.framesPerBatch; }
  MidiChannel& channel(uint32_t c = 0) { return d()->channels[c]; }

  // Voice `index` sounding on channel 0 at step 1.0 from `start` of `wave`, one-shot, centre pan,
  // gains of a full-level note, no oscillators.
  MidiVoice& sound(uint32_t index, const std::vector<int8_t>& wave, uint32_t start = 0) {
    MidiVoice& v = d()->voices[index];
    _midiResetVoice(d(), &v);
    v.status = 0x90;
    mark_sounding(d(), v);
    v.key = 60;
    v.channel = &d()->channels[0];
    v.position = wave.data() + start;
    v.sampleEnd = wave.data() + wave.size();
    v.frameCount = batch();
    v.dryBuffer = d()->dryBuffer;
    v.reverbBuffer = d()->reverbBuffer;
    v.chorusBuffer = d()->chorusBuffer;
    v.levelLeft = v.levelRight = 0x40000000;
    v.pan = 64;
    v.gainLeft = (v.levelLeft >> 7) * 64;
    v.gainRight = (v.levelRight >> 7) * 64;
    v.pannedLeft = v.gainLeft >> 8;
    v.pannedRight = v.gainRight >> 8;
    v.shiftLeft = _midiToPower(0xFFFFFFFF, v.gainLeft, 0);
    v.shiftRight = _midiToPower(0xFFFFFFFF, v.gainRight, 0);
    set_step(v, 1, 0);
    v.tremolo = MidiLfo{};
    v.vibrato = MidiLfo{};
    return v;
  }
  static void set_step(MidiVoice& v, uint32_t whole, uint32_t fraction) {
    v.baseStepInt = v.stepInt = whole;
    v.baseStepFrac = v.stepFrac = fraction;
    v.baseStepShift = v.stepShift = step_shift(whole, fraction);
    v.flags = static_cast<uint16_t>((v.flags & ~Pi) | (whole == 1 && fraction == 0 ? 0 : Pi));
    voice_update::mark_step(v, true);
  }
  static void set_loop(MidiVoice& v, const std::vector<int8_t>& wave, uint32_t loop_end, uint32_t length) {
    v.loopEnd = wave.data() + loop_end;
    v.loopLength = length;
    v.flags |= Lo;
  }
  // A melodic voice with a running envelope: attack 0, decay 0, full sustain.
  static void give_envelope(MidiVoice& v, uint32_t sustain = 127) {
    v.flags |= kEnvelope;
    _midiResetEnvelope(&v.envelope, 0, 0, sustain, 0);
  }

  void mix() { _midiMixBatch(d()); }
  bool dry_is_silent() const {
    for (uint32_t i = 0; i < 2 * kMaxBatchFrames; ++i) {
      if (d()->dryBuffer[i] != 0) return false;
    }
    return true;
  }

  midi_test::TestInstance instance_;
};

// ---- Age, pan, envelope, shift codes --------------------------------------------------------------

TEST_F(Update, AgeCountsTheUpdatesSinceNoteOn) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  EXPECT_EQ(v.age, 0u);
  for (uint32_t i = 1; i <= 5; ++i) {
    _midiDispatchVoice(d(), &v);
    EXPECT_EQ(v.age, i);
  }
}

struct PanCase {
  uint8_t from, to;
  std::vector<uint8_t> path;  // the voice's pan after each batch
};

TEST_F(Update, PanGlidesTowardTheChannelByTwoThenOne) {
  const PanCase cases[] = {
      {64, 70, {66, 68, 70, 70}},
      {64, 65, {65, 65}},
      {64, 59, {62, 60, 59, 59}},
      {10, 10, {10}},
  };
  std::vector<int8_t> wave(40000, 1);
  for (const PanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.from} << " -> " << int{c.to});
    MidiVoice& v = sound(0, wave);
    v.pan = c.from;
    channel().pan = c.to;
    for (uint8_t want : c.path) {
      _midiDispatchVoice(d(), &v);
      EXPECT_EQ(v.pan, want);
    }
  }
}

TEST_F(Update, APanJumpAcrossTheWholeRangeTakes64Batches) {
  std::vector<int8_t> wave(40000, 1);
  MidiVoice& v = sound(0, wave);
  v.pan = 0;
  channel().pan = 127;
  uint32_t batches = 0;
  while (v.pan != 127 && batches < 200) {
    _midiDispatchVoice(d(), &v);
    ++batches;
  }
  EXPECT_EQ(batches, 64u);
}

TEST_F(Update, AMovingPanRebuildsTheGainsFromTheLevelsWithoutThePercussionDoubling) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  v.levelLeft = 1000000;
  v.levelRight = 3000000;
  v.gainLeft = v.gainRight = 0x12345678;  // note-on's gains (say, doubled): replaced once pan moves
  channel().pan = 127;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.pan, 66);
  EXPECT_EQ(v.gainLeft, (1000000u >> 7) * (128 - 66));
  EXPECT_EQ(v.gainRight, (3000000u >> 7) * 66);
  EXPECT_EQ(v.pannedLeft, v.gainLeft >> 8);
  EXPECT_EQ(v.pannedRight, v.gainRight >> 8);
  EXPECT_EQ(v.shiftLeft, _midiToPower(0xFFFFFFFF, v.gainLeft, 0));
  EXPECT_EQ(v.shiftRight, _midiToPower(0xFFFFFFFF, v.gainRight, 0));
}

TEST_F(Update, PanAt127SilencesTheLeftSide) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  v.pan = 126;
  channel().pan = 127;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.gainLeft, 0u);
  EXPECT_EQ(v.pannedLeft, 0u);
  EXPECT_EQ(v.gainRight, (v.levelRight >> 7) * 127);
}

TEST_F(Update, AVoiceWithoutEnvelopeKeepsItsGainsWhileThePanRests) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  v.gainLeft = 0x12345678;
  v.gainRight = 0x00ABCDEF;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.gainLeft, 0x12345678u);
  EXPECT_EQ(v.gainRight, 0x00ABCDEFu);
  EXPECT_EQ(v.shiftLeft, _midiToPower(0xFFFFFFFF, 0x12345678, 0));
  EXPECT_EQ(v.shiftRight, _midiToPower(0xFFFFFFFF, 0x00ABCDEF, 0));
}

TEST_F(Update, ShiftCodesAreThoseOfMidiToPowerForEveryGainLength) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  std::vector<uint32_t> gains = {0, 1, 2, 3, 0xFFFFFFFF};
  for (uint32_t bit = 1; bit < 32; ++bit) {
    const uint32_t power = 1u << bit;
    for (uint32_t g : {power - 1, power, power + 1, power | power >> 1, (power | power >> 1) - 1}) gains.push_back(g);
  }
  for (uint32_t gain : gains) {
    v.gainLeft = gain;
    v.gainRight = ~gain;
    _midiDispatchVoice(d(), &v);
    EXPECT_EQ(v.shiftLeft, _midiToPower(0xFFFFFFFF, gain, 0)) << std::hex << gain;
    EXPECT_EQ(v.shiftRight, _midiToPower(0xFFFFFFFF, ~gain, 0)) << std::hex << ~gain;
  }
}

TEST_F(Update, TheEnvelopeOutputScalesThePannedGains) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  give_envelope(v, 100);  // sustain 100: output 200
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.gainLeft, v.pannedLeft * 200);
  EXPECT_EQ(v.gainRight, v.pannedRight * 200);
  EXPECT_EQ(v.shiftLeft, _midiToPower(0xFFFFFFFF, v.gainLeft, 0));
}

TEST_F(Update, MultiplyingVoicesKeepTheirShiftCodes) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  v.flags |= Ml;
  give_envelope(v, 100);
  v.shiftLeft = v.shiftRight = 77;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.gainLeft, v.pannedLeft * 200);
  EXPECT_EQ(v.shiftLeft, 77);
  EXPECT_EQ(v.shiftRight, 77);
}

TEST_F(Update, AnAttackStillAtZeroKeepsTheVoice) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  v.flags |= kEnvelope;
  _midiResetEnvelope(&v.envelope, 60000, 0, 127, 0);  // the first attack step is below one unit
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.envelope.stage, EnvelopeStage::Attack);
  EXPECT_NE(v.status, 0);
  EXPECT_EQ(v.gainLeft, 0u);
}

TEST_F(Update, ASustainLevelOfZeroEndsTheVoiceInItsFirstUpdate) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& v = sound(0, wave);
  give_envelope(v, 0);
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.status, 0);
}

TEST_F(Update, AReleaseEndingFreesTheVoiceBeforeItsKernelRuns) {
  std::vector<int8_t> wave(4000, 100);
  MidiVoice& v = sound(0, wave);
  give_envelope(v);
  _midiProcessEnvelope(&v.envelope);
  _midiReleaseEnvelope(&v.envelope);
  v.envelope.count = 1;  // the last step of the release
  mix();
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(dry_is_silent());
}

// ---- Bend and oscillators -------------------------------------------------------------------------

TEST_F(Update, PitchBendScalesTheBaseStepAndCentreRestoresItExactly) {
  std::vector<int8_t> wave(40000, 1);
  MidiVoice& v = sound(0, wave);
  set_step(v, 1, 0x306FE097);
  channel().bend = 127;
  channel().bendRange = 12;
  _midiDispatchVoice(d(), &v);
  uint32_t whole = 0, fraction = 0;
  _midiBendPitch(1, 0x306FE097, &whole, &fraction, 127, 12);
  EXPECT_EQ(v.stepInt, whole);
  EXPECT_EQ(v.stepFrac, fraction);
  EXPECT_EQ(v.stepShift, step_shift(whole, fraction));
  EXPECT_EQ(v.stepInt, 2u);  // an octave up
  channel().bend = 64;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.stepInt, 1u);
  EXPECT_EQ(v.stepFrac, 0x306FE097u);
  EXPECT_EQ(v.stepShift, v.baseStepShift);
}

TEST_F(Update, ModulationAndPressureAtZeroLeaveTheOscillatorsAlone) {
  std::vector<int8_t> wave(40000, 1);
  MidiVoice& v = sound(0, wave);
  v.tremolo = {10, 100, 20, 300, 60};
  v.vibrato = {11, 101, 21, 301, 24};
  const uint32_t gain = v.gainLeft;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.tremolo.phase, 300u);
  EXPECT_EQ(v.tremolo.depth, 60u);
  EXPECT_EQ(v.vibrato.phase, 301u);
  EXPECT_EQ(v.vibrato.fade, 21u);
  EXPECT_EQ(v.gainLeft, gain);
  EXPECT_EQ(v.stepInt, 1u);
  EXPECT_EQ(v.stepFrac, 0u);
}

TEST_F(Update, ASmallModulationSwitchesTheVibratoOffForTheRestOfTheNote) {
  std::vector<int8_t> wave(40000, 1);
  MidiVoice& v = sound(0, wave);
  set_step(v, 1, 0x10000000);
  channel().program = 0;  // vibrato depth 4: 1 x 24 / 127 is 0
  v.vibrato = {0, 172, 65536, 0, 24};
  channel().modulation = 1;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.vibrato.depth, 0u);
  EXPECT_EQ(v.stepFrac, 0x10000000u);  // position 64: no bend
  channel().modulation = 127;
  const uint32_t phase = v.vibrato.phase;
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.vibrato.depth, 0u);
  EXPECT_EQ(v.vibrato.phase, phase);
}

TEST_F(Update, VibratoDepthFollowsTheLargerOfModulationAndHalfThePressure) {
  std::vector<int8_t> wave(40000, 1);
  MidiVoice& v = sound(0, wave);
  set_step(v, 1, 0x10000000);
  channel().program = 15;  // vibrato depth 6
  v.vibrato = {0, 8192, 65536, 0, 1};
  channel().modulation = 20;
  channel().pressure = 100;  // half of it, 50, wins
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.vibrato.depth, 50u * 36 / 127);
  // A quarter period in: the crest, 64 + depth x 512 / 512.
  uint32_t whole = 0, fraction = 0;
  _midiBendPitch(1, 0x10000000, &whole, &fraction, static_cast<uint8_t>(64 + 50 * 36 / 127), 1);
  EXPECT_EQ(v.stepInt, whole);
  EXPECT_EQ(v.stepFrac, fraction);
  EXPECT_EQ(v.stepShift, step_shift(whole, fraction));
}

TEST_F(Update, TremoloScalesTheEnvelopeGain) {
  std::vector<int8_t> wave(40000, 1);
  MidiVoice& v = sound(0, wave);
  give_envelope(v);
  channel().program = 44;  // tremolo: no fade, period 149, depth 29
  v.tremolo = {0, 32768 / 149, 0, 0, 58};
  channel().modulation = 127;
  MidiLfo expected_lfo = v.tremolo;
  _midiDispatchVoice(d(), &v);
  MidiVoice probe{};
  probe.tremolo = expected_lfo;
  probe.tremolo.depth = 58;
  const uint32_t factor = _midiUpdateTremolo(&probe);
  EXPECT_EQ(v.gainLeft, ((v.pannedLeft * 254) >> 9) * factor);
  EXPECT_EQ(v.shiftLeft, _midiToPower(0xFFFFFFFF, v.gainLeft, 0));
}

TEST_F(Update, TremoloOfAVoiceWithoutEnvelopeDoesNotCompound) {
  std::vector<int8_t> wave(400000, 1);
  MidiVoice& v = sound(0, wave);
  const uint32_t note_on_gain = 0x20000080;  // low bits set, as note-on leaves them
  v.gainLeft = note_on_gain;
  v.pannedLeft = note_on_gain >> 8;
  channel().program = 44;
  v.tremolo = {0, 32768 / 149, 0, 0, 58};
  channel().modulation = 127;
  MidiVoice probe{};
  probe.tremolo = v.tremolo;
  for (int batch = 0; batch < 1000; ++batch) {
    _midiDispatchVoice(d(), &v);
    const uint32_t factor = _midiUpdateTremolo(&probe);
    // Every batch scales the gain note-on gave, never the previous batch's result; the first is
    // bit for bit (note-on gain >> 9) x factor.
    ASSERT_EQ(v.gainLeft, (note_on_gain >> 9) * factor) << batch;
  }
}

// ---- Frame budget and the loop bit ----------------------------------------------------------------

TEST_F(Update, AOneShotAtStep1RendersItsLast8FramesAndIsFreed) {
  std::vector<int8_t> wave(100, 5);
  MidiVoice& v = sound(0, wave, 100 - 30);
  mix();
  EXPECT_EQ(v.frameCount, 22u);
  EXPECT_NE(v.status, 0);
  mix();
  EXPECT_EQ(v.status, 0);
  // The second batch rendered 8 frames (at shift 0: 8 x 2^(8-c) each side).
  for (uint32_t n = 0; n < 22; ++n) EXPECT_EQ(d()->dryBuffer[2 * n] != 0, n < 8) << n;
}

TEST_F(Update, AOneShotAtStep1Point5Keeps15FramesOf22For30BytesLeft) {
  std::vector<int8_t> wave(30, 5);
  MidiVoice& v = sound(0, wave);
  set_step(v, 1, 0x80000000);
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.frameCount, 22u - 7u);
}

TEST_F(Update, AOneShotWhosePositionReachesTheSampleEndIsFreedAfterItsBatch) {
  std::vector<int8_t> wave(44, 5);
  MidiVoice& v = sound(0, wave, 22);
  mix();
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(d()->dryBuffer[2 * 21], 0);
}

TEST_F(Update, AOneShotWithNothingLeftIsFreedInTheUpdate) {
  std::vector<int8_t> wave(30, 5);
  MidiVoice& v = sound(0, wave, 30);
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.status, 0);
}

struct LoopBitCase {
  uint32_t distance;  // bytes from the position to the loop end
  bool lp;
};

TEST_F(Update, TheLoopBitAtStep2AndFullBatchesTurnsOn88BytesBeforeTheLoopEnd) {
  instance_.create(MIDI_RATE_44100);
  std::vector<int8_t> wave(1000, 1);
  for (const LoopBitCase c : {LoopBitCase{200, false}, {89, false}, {88, true}, {2, true}}) {
    SCOPED_TRACE(c.distance);
    MidiVoice& v = sound(0, wave, 900 - c.distance);
    set_step(v, 2, 0);
    set_loop(v, wave, 900, 400);
    v.flags |= Lp;
    _midiDispatchVoice(d(), &v);
    EXPECT_EQ((v.flags & Lp) != 0, c.lp);
    EXPECT_EQ(v.frameCount, 44u);
  }
}

// Whole steps that are no power of two read further than frameCount << stepShift: the exact
// position decides as well, so that no read leaves the data and no loop end is passed unwrapped.
struct WholeStepCase {
  uint32_t step;
  uint32_t left;    // bytes from the position to the end of the data
  uint32_t frames;  // frames whose read lies before the end
};

TEST_F(Update, WholeStepsThatAreNoPowerOfTwoStopBeforeTheSampleEnd) {
  const WholeStepCase cases[] = {
      {3, 50, 17},  // u = 44 < 50 would keep 22 frames reading up to byte 63
      {3, 66, 22},  // byte 63 is the last read: all 22 fit
      {3, 64, 22},
      {3, 63, 21},
      {5, 100, 20},  // u = 88 < 100 would keep 22 reading up to byte 105
      {5, 106, 22},
      {5, 30, 6},
  };
  for (const WholeStepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << ", " << c.left << " bytes left");
    // The data, then bytes that must never be heard.
    std::vector<int8_t> wave(c.left + 200, 0);
    for (uint32_t i = c.left; i < wave.size(); ++i) wave[i] = 100;
    MidiVoice& v = sound(0, wave);
    v.sampleEnd = wave.data() + c.left;
    set_step(v, c.step, 0);
    mix();
    EXPECT_TRUE(dry_is_silent()) << "a read past the sample's end";
    MidiVoice& w = sound(0, wave);
    w.sampleEnd = wave.data() + c.left;
    set_step(w, c.step, 0);
    _midiDispatchVoice(d(), &w);
    EXPECT_EQ(w.frameCount, c.frames);
  }
}

TEST_F(Update, ABendToAWholeStepThatIsNoPowerOfTwoStopsBeforeTheSampleEnd) {
  // Bend range 0 keeps the step to 2^-14: 3 + 2^-32, whose bound 22 << 2 holds, becomes 3.0, whose
  // bound 22 << 1 does not. 50 bytes hold the reads of 17 frames.
  std::vector<int8_t> wave(50 + 200, 0);
  for (uint32_t i = 50; i < wave.size(); ++i) wave[i] = 100;
  channel().bendRange = 0;
  channel().bend = 100;
  MidiVoice& v = sound(0, wave);
  v.sampleEnd = wave.data() + 50;
  set_step(v, 3, 1);
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(fx::join32_32(v.stepInt, v.stepFrac), fx::join32_32(3, 0));
  EXPECT_EQ(v.frameCount, 17u);
  MidiVoice& w = sound(0, wave);
  w.sampleEnd = wave.data() + 50;
  set_step(w, 3, 1);
  mix();
  EXPECT_TRUE(dry_is_silent()) << "a read past the sample's end";
}

TEST_F(Update, AShiftBelowTheStepsLogarithmStillStopsBeforeTheSampleEnd) {
  // Step 1.5 carried with shift 0 (as halving 3.0 for 44100 Hz would leave it): the bound 22 is
  // below the 31.5 bytes the batch reads; 30 bytes hold the reads of 20 frames.
  std::vector<int8_t> wave(30 + 100, 0);
  for (uint32_t i = 30; i < wave.size(); ++i) wave[i] = 100;
  MidiVoice& v = sound(0, wave);
  v.sampleEnd = wave.data() + 30;
  set_step(v, 1, 0x80000000);
  v.baseStepShift = v.stepShift = 0;
  voice_update::mark_step(v, true);
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.frameCount, 20u);
  mix();
  EXPECT_TRUE(dry_is_silent());
}

TEST_F(Update, WholeStepsThatAreNoPowerOfTwoSetTheLoopBitWhenTheLoopEndIsReached) {
  for (const uint32_t step : {3u, 5u}) {
    SCOPED_TRACE(step);
    std::vector<int8_t> wave(1000, 0);
    // 22 frames at step s end at 22 s; the bound 22 << shift (44 or 88) is shorter.
    for (const uint32_t distance : {22 * step - 1, 22 * step, 22 * step + 1}) {
      SCOPED_TRACE(distance);
      MidiVoice& v = sound(0, wave, 600 - distance);
      set_step(v, step, 0);
      set_loop(v, wave, 600, 100);
      _midiDispatchVoice(d(), &v);
      EXPECT_EQ((v.flags & Lp) != 0, distance <= 22 * step);
    }
  }
}

TEST_F(Update, ALoopingVoiceRendersPastItsLoopEndWithoutReadingBeyondIt) {
  std::vector<int8_t> wave(1000, 0);
  for (uint32_t i = 500; i < 1000; ++i) wave[i] = 100;  // past the loop end: never heard
  MidiVoice& v = sound(0, wave, 500 - 60);
  set_step(v, 3, 0);
  set_loop(v, wave, 500, 200);
  mix();
  EXPECT_TRUE(dry_is_silent());
  EXPECT_LT(v.position, v.loopEnd);
  EXPECT_NE(v.status, 0) << "looping voices are not freed by the end-of-sample pass";
}

TEST_F(Update, AVoiceWhoseBitsNameNoKernelIsFreed) {
  std::vector<int8_t> wave(1000, 1);
  MidiVoice& v = sound(0, wave);
  v.flags = In;  // interpolation without Pi
  _midiDispatchVoice(d(), &v);
  EXPECT_EQ(v.status, 0);
}

TEST_F(Update, LoopingVoicesAreNeverFreedAtTheEndOfTheirSample) {
  std::vector<int8_t> wave(100, 1);
  MidiVoice& v = sound(0, wave, 90);
  set_loop(v, wave, 100, 50);
  for (int i = 0; i < 20; ++i) mix();
  EXPECT_NE(v.status, 0);
  EXPECT_GE(v.position, wave.data() + 50);
  EXPECT_LT(v.position, wave.data() + 100);
}

// ---- The three passes -----------------------------------------------------------------------------

TEST_F(Update, OnlySoundingVoicesAreUpdatedAndRendered) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& a = sound(0, wave);
  MidiVoice& b = sound(5, wave);
  b.status = 0;
  b.age = 7;
  mix();
  EXPECT_EQ(a.age, 1u);
  EXPECT_EQ(b.age, 7u);
  EXPECT_EQ(a.position, wave.data() + batch());
  EXPECT_EQ(b.position, wave.data());
}

TEST_F(Update, ThePassLooksAsFarAsTheLastSoundingVoicesAndANoteOnLooksFurther) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice* const pool = d()->voices;
  EXPECT_EQ(d()->soundingEnd, pool + d()->voiceCount) << "a new pool is looked at whole";
  MidiVoice& near = sound(2, wave);
  mix();
  EXPECT_GT(d()->soundingEnd, &near);
  EXPECT_LE(d()->soundingEnd, pool + 4) << "the free voices behind the sounding ones are left out";
  // A voice that starts past the part looked at is rendered from its first batch.
  MidiVoice& far = sound(d()->voiceCount - 1, wave);
  mix();
  EXPECT_EQ(far.position, wave.data() + batch());
  EXPECT_EQ(near.position, wave.data() + 2 * batch());
  EXPECT_EQ(d()->soundingEnd, pool + d()->voiceCount);
  _midiResetVoice(d(), &near);
  _midiResetVoice(d(), &far);
  mix();
  EXPECT_EQ(d()->soundingEnd, pool) << "nothing sounds: nothing is looked at";
}

TEST_F(Update, EveryVoiceAddsIntoTheSameDryBuffer) {
  std::vector<int8_t> wave(4000, 1);
  MidiVoice& a = sound(0, wave);
  MidiVoice& b = sound(1, wave);
  a.flags |= Ml;
  a.gainLeft = 0x01000000;  // x 1
  mix();
  EXPECT_EQ(b.shiftLeft, 3);  // gain 0x20000000
  EXPECT_EQ(d()->dryBuffer[0], 1 + 32);
}

}  // namespace
