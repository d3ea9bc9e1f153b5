// Reverb and chorus run standalone over buffers: impulse responses, scaling of the dry signal,
// saturation of what enters the lines, the chorus sweep, and long runs of noise and silence.
#include "effects/effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int16_t kGuard = 0x5A5A;
constexpr size_t kGuardSamples = 64;

// An effect's memory region with guard samples on both sides, filled with a pattern before the
// initialiser runs so that clearing is visible.
class Region {
 public:
  explicit Region(size_t bytes) : samples_(bytes / 2), data_(samples_ + 2 * kGuardSamples, kGuard) {}
  int16_t* memory() { return data_.data() + kGuardSamples; }
  size_t samples() const { return samples_; }
  bool guards_intact() const {
    return std::all_of(data_.begin(), data_.begin() + kGuardSamples, [](int16_t v) { return v == kGuard; }) &&
           std::all_of(data_.end() - kGuardSamples, data_.end(), [](int16_t v) { return v == kGuard; });
  }
  bool all_zero() const {
    return std::all_of(data_.begin() + kGuardSamples, data_.end() - kGuardSamples,
                       [](int16_t v) { return v == 0; });
  }
  int64_t offset_of(const int16_t* p) const { return p - (data_.data() + kGuardSamples); }

 private:
  size_t samples_;
  std::vector<int16_t> data_;
};

struct Reverb {
  explicit Reverb(uint32_t rate) : region(rate / 22050 * kReverbMemoryBytes22050) {
    _midiInitReverb(&state, region.memory(), rate);
  }
  void run(std::vector<int32_t>& dry, const std::vector<int32_t>& send) {
    _midiProcessReverb(dry.data(), send.data(), &state, static_cast<uint32_t>(dry.size() / 2));
  }
  Region region;
  MidiReverbState state{};
};

struct Chorus {
  explicit Chorus(uint32_t rate) : region(rate / 22050 * kChorusMemoryBytes22050) {
    _midiInitChorus(&state, region.memory(), rate);
  }
  void run(std::vector<int32_t>& dry, const std::vector<int32_t>& send) {
    _midiProcessChorus(dry.data(), send.data(), &state, static_cast<uint32_t>(dry.size() / 2));
  }
  Region region;
  MidiChorusState state{};
};

// Stereo frames, interleaved left and right.
std::vector<int32_t> frames(size_t count) { return std::vector<int32_t>(2 * count, 0); }
int32_t left(const std::vector<int32_t>& v, size_t n) { return v[2 * n]; }
int32_t right(const std::vector<int32_t>& v, size_t n) { return v[2 * n + 1]; }

// FNV-1a over the values' 32-bit patterns, byte order fixed so every target hashes alike.
uint64_t digest(const std::vector<int32_t>& values) {
  uint64_t h = 14695981039346656037ull;
  for (int32_t v : values) {
    const auto u = static_cast<uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= (u >> shift) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

enum Side { kLeft = 0, kRight = 1 };

// ---------------------------------------------------------------------------------------------
// Reverb

TEST(Reverb, DelayTablesHoldTheLengthsTunedFor22050Hz) {
  EXPECT_EQ(std::to_array(CombOrderL), (std::array<uint32_t, 6>{580, 631, 672, 738, 792, 843}));
  EXPECT_EQ(std::to_array(CombOrderR), (std::array<uint32_t, 6>{591, 643, 683, 749, 803, 855}));
  EXPECT_EQ(std::to_array(AllpassOrderL), (std::array<uint32_t, 3>{302, 225, 147}));
  EXPECT_EQ(std::to_array(AllpassOrderR), (std::array<uint32_t, 3>{313, 237, 159}));
}

class ReverbAtRate : public testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Rates, ReverbAtRate, testing::Values(22050u, 44100u));

TEST_P(ReverbAtRate, InitialisationCarvesEighteenLinesInOrderAndClearsThem) {
  const uint32_t rate = GetParam();
  const int32_t k = static_cast<int32_t>(rate / 22050);
  Reverb r(rate);
  const MidiReverbState& s = r.state;
  EXPECT_EQ(s.dryLevel, 704);
  EXPECT_EQ(s.wetLevel, 768);
  EXPECT_EQ(s.width, 1024);
  EXPECT_EQ(s.inputGain, 96);

  int64_t offset = 0;
  for (int c = 0; c < 6; ++c) {
    const MidiReverbComb& comb = s.comb[c];
    EXPECT_EQ(r.region.offset_of(comb.lineLeft), offset) << "comb " << c;
    offset += comb.lengthLeft;
    EXPECT_EQ(r.region.offset_of(comb.lineRight), offset) << "comb " << c;
    offset += comb.lengthRight;
    EXPECT_EQ(comb.lengthLeft, static_cast<int32_t>(CombOrderL[c]) * k);
    EXPECT_EQ(comb.lengthRight, static_cast<int32_t>(CombOrderR[c]) * k);
    EXPECT_EQ(comb.filterLeft, 0);
    EXPECT_EQ(comb.filterRight, 0);
    EXPECT_EQ(comb.indexLeft, 0);
    EXPECT_EQ(comb.indexRight, 0);
    EXPECT_EQ(comb.feedback, 896);
    EXPECT_EQ(comb.lowpassOld, 205);
    EXPECT_EQ(comb.lowpassNew, 819);
  }
  for (int a = 0; a < 3; ++a) {
    const MidiReverbAllpass& allpass = s.allpass[a];
    EXPECT_EQ(r.region.offset_of(allpass.lineLeft), offset) << "allpass " << a;
    offset += allpass.lengthLeft;
    EXPECT_EQ(r.region.offset_of(allpass.lineRight), offset) << "allpass " << a;
    offset += allpass.lengthRight;
    EXPECT_EQ(allpass.lengthLeft, static_cast<int32_t>(AllpassOrderL[a]) * k);
    EXPECT_EQ(allpass.lengthRight, static_cast<int32_t>(AllpassOrderR[a]) * k);
    EXPECT_EQ(allpass.indexLeft, 0);
    EXPECT_EQ(allpass.indexRight, 0);
    EXPECT_EQ(allpass.gain, 512);
  }
  // Comb 1's left line follows comb 0's two lines; the last line ends exactly at the region's end.
  EXPECT_EQ(r.region.offset_of(s.comb[1].lineLeft), 1171 * k);
  EXPECT_EQ(offset, static_cast<int64_t>(r.region.samples()));
  EXPECT_TRUE(r.region.all_zero());
  EXPECT_TRUE(r.region.guards_intact());
}

struct EchoCase {
  uint32_t rate;
  Side side;
  size_t first;   // frames after the impulse: the shortest comb of that side
  size_t second;  // the second-shortest comb
};

class ReverbEcho : public testing::TestWithParam<EchoCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, ReverbEcho,
                         testing::Values(EchoCase{22050, kLeft, 580, 631}, EchoCase{22050, kRight, 591, 643},
                                         EchoCase{44100, kLeft, 1160, 1262},
                                         EchoCase{44100, kRight, 1182, 1286}));

TEST_P(ReverbEcho, FirstEchoesOfImpulseArriveAfterTheTwoShortestCombs) {
  const EchoCase c = GetParam();
  Reverb r(c.rate);
  auto dry = frames(c.second + 1);
  auto send = frames(c.second + 1);
  send[c.side] = 10240;
  r.run(dry, send);

  for (size_t n = 0; n <= c.second; ++n) {
    const int32_t expected = (n == c.first || n == c.second) ? -720 : 0;
    ASSERT_EQ(dry[2 * n + c.side], expected) << "frame " << n;
    ASSERT_EQ(dry[2 * n + (1 - c.side)], 0) << "frame " << n;
  }
}

struct DigestCase {
  uint32_t rate;
  size_t frame_count;
  uint64_t digest;
};

class ReverbImpulse : public testing::TestWithParam<DigestCase> {};
INSTANTIATE_TEST_SUITE_P(Rates, ReverbImpulse,
                         testing::Values(DigestCase{22050, 6000, 0xab71c6703fe81e36ull},
                                         DigestCase{44100, 12000, 0x23bff10bcb8fb6e2ull}));

// The whole response, tail included, is fixed to the bit on every target.
TEST_P(ReverbImpulse, WholeLeftImpulseResponseMatchesItsDigestAndRightStaysSilent) {
  const DigestCase c = GetParam();
  Reverb r(c.rate);
  auto dry = frames(c.frame_count);
  auto send = frames(c.frame_count);
  send[kLeft] = 10240;
  r.run(dry, send);
  for (size_t n = 0; n < c.frame_count; ++n) ASSERT_EQ(right(dry, n), 0) << "frame " << n;
  EXPECT_EQ(digest(dry), c.digest) << std::hex << "0x" << digest(dry);
}

struct ScaleCase {
  int32_t in;
  int32_t out;
};

TEST(Reverb, DrySignalIsScaledBy704Over1024WhenNothingIsSent) {
  // (in * 704 + 512) >> 10, rounding toward minus infinity.
  const ScaleCase cases[] = {{1000, 688},   {-1, -1},       {0, 0},          {1, 1},
                             {-1000, -687}, {32767, 22527}, {-32768, -22528}};
  Reverb r(22050);
  auto dry = frames(std::size(cases));
  auto send = frames(std::size(cases));
  for (size_t n = 0; n < std::size(cases); ++n) dry[2 * n] = dry[2 * n + 1] = cases[n].in;
  r.run(dry, send);
  for (size_t n = 0; n < std::size(cases); ++n) {
    EXPECT_EQ(left(dry, n), cases[n].out) << "in " << cases[n].in;
    EXPECT_EQ(right(dry, n), cases[n].out) << "in " << cases[n].in;
  }
}

TEST(Reverb, SendBeyondSixteenBitsSaturatesSlotZeroOfEveryCombLine) {
  Reverb r(22050);
  auto dry = frames(1);
  auto send = frames(1);
  // (400000 * 96 + 512) >> 10 = 37500, beyond the 16-bit range on both sides.
  send[kLeft] = 400000;
  send[kRight] = -400000;
  r.run(dry, send);
  for (const MidiReverbComb& comb : r.state.comb) {
    EXPECT_EQ(comb.lineLeft[0], 32767);
    EXPECT_EQ(comb.lineRight[0], -32768);
    EXPECT_EQ(comb.indexLeft, 1);
  }
  // The largest send in range: (341333 * 96 + 512) >> 10 = 32000.
  Reverb in_range(22050);
  send[kLeft] = 341333;
  send[kRight] = 0;
  in_range.run(dry, send);
  EXPECT_EQ(in_range.state.comb[0].lineLeft[0], 32000);
}

TEST(Reverb, ConstantOverloadSettlesBeyondTheSixteenBitRange) {
  // Every comb line saturates at 32767 and the allpass lines at 32767, -32768 and 32767, but the
  // comb sum and the allpass outputs are not clamped:
  //   comb sum 6 * 32767 = 196602;         allpass 0: 32767 - 196602 = -163835;
  //   allpass 1: -32768 + 163835 = 131067; allpass 2: 32767 - 131067 = -98300;
  //   out = (-98300 * 768 + 512) >> 10 = -73725.
  Reverb r(22050);
  auto dry = frames(4000);
  auto send = frames(4000);
  for (size_t n = 0; n < 4000; ++n) send[2 * n] = 400000;
  r.run(dry, send);
  for (size_t n = 3000; n < 4000; ++n) ASSERT_EQ(left(dry, n), -73725) << "frame " << n;
}

// ---------------------------------------------------------------------------------------------
// Chorus

TEST(Chorus, ParameterTablesHoldTheValuesTunedFor22050Hz) {
  EXPECT_EQ(std::to_array(VDLine_MaxDelay), (std::array<uint32_t, 2>{706, 882}));
  EXPECT_EQ(std::to_array(VDLine_SwpDepth), (std::array<uint32_t, 2>{185, 212}));
  EXPECT_EQ(std::to_array(VDLine_MinDelay), (std::array<uint32_t, 2>{521, 670}));
  EXPECT_EQ(std::to_array(VDLine_LfoCycle), (std::array<uint32_t, 2>{73500, 73500}));
  EXPECT_EQ(std::to_array(VDLine_Feedback), (std::array<uint32_t, 2>{1966, 1966}));
}

class ChorusAtRate : public testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Rates, ChorusAtRate, testing::Values(22050u, 44100u));

TEST_P(ChorusAtRate, InitialisationStartsTheFourOscillatorsAQuarterCycleApart) {
  const uint32_t rate = GetParam();
  const int32_t k = static_cast<int32_t>(rate / 22050);
  const int32_t p = 73500 * k;
  Chorus ch(rate);
  const MidiChorusState& s = ch.state;
  EXPECT_EQ(s.dryLevel, 717);
  EXPECT_EQ(s.wetLevel, 2048);

  struct Expected {
    int32_t length, sweep_step, delay_left, delay_right, phase_left, phase_right;
    int64_t offset;
  };
  const Expected expected[2] = {
      {706 * k, 164, 521 * k, 613 * k, 0, p / 4, 0},
      {882 * k, 189, 882 * k, 776 * k, p / 2, p / 2 + p / 4, 2 * 706 * k},
  };
  for (int j = 0; j < 2; ++j) {
    const VDLine& line = s.lines[j];
    const Expected& e = expected[j];
    EXPECT_EQ(ch.region.offset_of(line.bufferLeft), e.offset) << "line " << j;
    EXPECT_EQ(ch.region.offset_of(line.bufferRight), e.offset + e.length) << "line " << j;
    EXPECT_EQ(line.length, e.length);
    EXPECT_EQ(line.writeIndex, e.length - 1);
    EXPECT_EQ(line.lfoPeriod, p);
    EXPECT_EQ(line.sweepStep, e.sweep_step);
    EXPECT_EQ(line.feedback, 1966);
    EXPECT_EQ(line.delayLeft, e.delay_left * 32768);
    EXPECT_EQ(line.delayRight, e.delay_right * 32768);
    EXPECT_EQ(line.phaseLeft, e.phase_left);
    EXPECT_EQ(line.phaseRight, e.phase_right);
  }
  EXPECT_EQ(ch.region.offset_of(s.lines[1].bufferRight) + s.lines[1].length,
            static_cast<int64_t>(ch.region.samples()));
  EXPECT_TRUE(ch.region.all_zero());
  EXPECT_TRUE(ch.region.guards_intact());
}

struct ChorusEchoCase {
  uint32_t rate;
  Side side;
  size_t line0;  // the impulse returns over this frame and the next through line 0
  size_t line1;  // and through line 1
};

class ChorusEcho : public testing::TestWithParam<ChorusEchoCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, ChorusEcho,
                         testing::Values(ChorusEchoCase{22050, kLeft, 523, 876},
                                         ChorusEchoCase{22050, kRight, 616, 771},
                                         ChorusEchoCase{44100, kLeft, 1047, 1753},
                                         ChorusEchoCase{44100, kRight, 1232, 1543}));

TEST_P(ChorusEcho, ImpulseReturnsSplitOverTwoFramesThroughEachLine) {
  const ChorusEchoCase c = GetParam();
  const int32_t sent = 10000;
  const size_t count = c.line1 + 2;
  Chorus ch(c.rate);
  auto dry = frames(count);
  auto send = frames(count);
  send[c.side] = sent;
  ch.run(dry, send);

  for (size_t n = 0; n < count; ++n) {
    ASSERT_EQ(dry[2 * n + (1 - c.side)], 0) << "frame " << n;
    const bool echo = n == c.line0 || n == c.line0 + 1 || n == c.line1 || n == c.line1 + 1;
    if (echo) {
      EXPECT_GT(dry[2 * n + c.side], 0) << "frame " << n;
    } else {
      ASSERT_EQ(dry[2 * n + c.side], 0) << "frame " << n;
    }
  }
  // The interpolation weights of a pair add up to one sample, give or take a frame's sweep.
  for (size_t first : {c.line0, c.line1}) {
    const int32_t pair = dry[2 * first + c.side] + dry[2 * (first + 1) + c.side];
    EXPECT_NEAR(pair, sent, sent / 100) << "frames " << first << ", " << first + 1;
  }
}

TEST(Chorus, LeftImpulseSplitsByTheFractionOfEachDelay) {
  // Line 0 at frame 523: delay 521 + 523 * 164 / 32768 = 523 + 20236 / 32768, so the impulse is s0
  // with weight 12532; at frame 524 it is s1 with weight 20400. Line 1 falls from 882 by 189 a
  // frame: weights 1724 at frame 876 and 30855 at frame 877. tap = (w * 10000 + 16384) >> 15.
  Chorus ch(22050);
  auto dry = frames(878);
  auto send = frames(878);
  send[kLeft] = 10000;
  ch.run(dry, send);
  EXPECT_EQ(left(dry, 523), 3824);
  EXPECT_EQ(left(dry, 524), 6226);
  EXPECT_EQ(left(dry, 876), 526);
  EXPECT_EQ(left(dry, 877), 9416);
}

class ChorusImpulse : public testing::TestWithParam<DigestCase> {};
INSTANTIATE_TEST_SUITE_P(Rates, ChorusImpulse,
                         testing::Values(DigestCase{22050, 6000, 0xe9ac12307857bf84ull},
                                         DigestCase{44100, 12000, 0x862363f4e1dd0b4aull}));

// The whole response, feedback echoes included, is fixed to the bit on every target.
TEST_P(ChorusImpulse, WholeLeftImpulseResponseMatchesItsDigestAndRightStaysSilent) {
  const DigestCase c = GetParam();
  Chorus ch(c.rate);
  auto dry = frames(c.frame_count);
  auto send = frames(c.frame_count);
  send[kLeft] = 10000;
  ch.run(dry, send);
  for (size_t n = 0; n < c.frame_count; ++n) ASSERT_EQ(right(dry, n), 0) << "frame " << n;
  EXPECT_EQ(digest(dry), c.digest) << std::hex << "0x" << digest(dry);
}

TEST(Chorus, DrySignalIsScaledBy717Over1024WhenNothingIsSent) {
  const ScaleCase cases[] = {{1000, 700},   {-1, -1},       {0, 0},          {1, 1},
                             {-1000, -700}, {32767, 22943}, {-32768, -22944}};
  Chorus ch(22050);
  auto dry = frames(std::size(cases));
  auto send = frames(std::size(cases));
  for (size_t n = 0; n < std::size(cases); ++n) dry[2 * n] = dry[2 * n + 1] = cases[n].in;
  ch.run(dry, send);
  for (size_t n = 0; n < std::size(cases); ++n) {
    EXPECT_EQ(left(dry, n), cases[n].out) << "in " << cases[n].in;
    EXPECT_EQ(right(dry, n), cases[n].out) << "in " << cases[n].in;
  }
}

struct WriteCase {
  int32_t send;
  int16_t written;
};

// What one frame's send writes into both lines, with silent taps: clamp16((send * 32768 + 16384) >> 15)
// where the product is taken modulo 2^32.
TEST(Chorus, SendIsSaturatedAndBeyond65535WrapsInTheProductFirst) {
  const WriteCase cases[] = {
      {32767, 32767},    // in range
      {40000, 32767},    // saturated
      {-40000, -32768},  // saturated
      {65535, 32767},    // the largest send whose product fits
      {65536, -32768},   // 2^31 wraps to -2^31
      {100000, -31072},  // 3276800000 wraps to -1018167296; >> 15 after rounding: -31072
      {-65536, -32768},  // exactly -2^31: no wrap
      {-65537, 32767},   // wraps to 2147450880
  };

  for (const WriteCase& c : cases) {
    Chorus ch(22050);
    auto dry = frames(1);
    auto send = frames(1);
    send[kLeft] = c.send;
    const int32_t slot0 = ch.state.lines[0].writeIndex;
    const int32_t slot1 = ch.state.lines[1].writeIndex;
    ch.run(dry, send);
    EXPECT_EQ(ch.state.lines[0].bufferLeft[slot0], c.written) << "send " << c.send;
    EXPECT_EQ(ch.state.lines[1].bufferLeft[slot1], c.written) << "send " << c.send;
    EXPECT_EQ(ch.state.lines[0].writeIndex, 0);
  }
}

TEST(Chorus, FeedbackAddsAFractionOfTheTapToTheSample) {
  // A tap of 30000 under a send of 1000: (1000 * 32768 + 16384 + 1966 * 30000) >> 15 = 2800.
  Chorus ch(22050);
  VDLine& line = ch.state.lines[0];
  const int32_t tapped = line.writeIndex - (line.delayLeft >> 15);
  line.bufferLeft[tapped] = 30000;
  auto dry = frames(1);
  auto send = frames(1);
  send[kLeft] = 1000;
  ch.run(dry, send);
  EXPECT_EQ(line.bufferLeft[line.length - 1], 2800);
  EXPECT_EQ(left(dry, 0), 30000);
}

TEST(Chorus, TapAtFullBufferLengthReadsTheOldestSample) {
  // Line 1's left delay starts at its buffer length: the tap reads the slot about to be
  // overwritten, with fraction 0, so its newer neighbour does not leak in.
  Chorus ch(22050);
  VDLine& line = ch.state.lines[1];
  ASSERT_EQ(line.delayLeft, line.length * 32768);
  line.bufferLeft[line.writeIndex] = 12345;
  line.bufferLeft[line.writeIndex - 1] = -7000;
  auto dry = frames(1);
  auto send = frames(1);
  ch.run(dry, send);
  EXPECT_EQ(left(dry, 0), 12345);
  EXPECT_EQ(line.bufferLeft[line.length - 1], (1966 * 12345 + 16384) >> 15);
}

class ChorusSweep : public testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Rates, ChorusSweep, testing::Values(22050u, 44100u));

TEST_P(ChorusSweep, DelaysTurnAfterHalfAPeriodAndReturnAfterAWholeOne) {
  const int32_t k = static_cast<int32_t>(GetParam() / 22050);
  Chorus ch(GetParam());
  const VDLine& l0 = ch.state.lines[0];
  const VDLine& l1 = ch.state.lines[1];
  const int32_t period = l0.lfoPeriod;
  const int32_t half = period / 2;
  const int32_t start0 = l0.delayLeft;
  const int32_t start1 = l1.delayLeft;

  auto dry = frames(static_cast<size_t>(half));
  auto send = frames(static_cast<size_t>(half));
  ch.run(dry, send);
  // Line 0 rose by half * 164 / 32768, about 184 samples at 22050 Hz and 368 at 44100 Hz.
  EXPECT_EQ(l0.delayLeft, start0 + half * 164);
  EXPECT_EQ(l1.delayLeft, start1 - half * 189);
  EXPECT_EQ(l0.phaseLeft, half);

  auto one = frames(1);
  auto one_send = frames(1);
  ch.run(one, one_send);
  EXPECT_EQ(l0.delayLeft, start0 + (half - 1) * 164) << "line 0 turns down";
  EXPECT_EQ(l1.delayLeft, start1 - (half - 1) * 189) << "line 1 turns up";

  auto rest = frames(static_cast<size_t>(period - half - 1));
  auto rest_send = frames(static_cast<size_t>(period - half - 1));
  ch.run(rest, rest_send);
  EXPECT_EQ(l0.delayLeft, 521 * 32768 * k);
  EXPECT_EQ(l1.delayLeft, 882 * 32768 * k);
  EXPECT_EQ(l0.phaseLeft, 0);
  EXPECT_EQ(l0.phaseRight, period / 4);
}

// ---------------------------------------------------------------------------------------------
// Both effects

TEST(Effects, ProcessingInOneCallOrInBatchesGivesTheSameOutput) {
  constexpr size_t kFrames = 22 * 100;
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<int32_t>(seed % 65536) - 32768;
  };
  auto dry = frames(kFrames);
  auto send = frames(kFrames);
  for (auto& v : dry) v = noise();
  for (auto& v : send) v = noise();

  Reverb whole_r(22050), batch_r(22050);
  Chorus whole_c(22050), batch_c(22050);
  auto whole = dry;
  whole_c.run(whole, send);
  whole_r.run(whole, send);
  auto batched = dry;
  for (size_t n = 0; n < kFrames; n += 22) {
    _midiProcessChorus(batched.data() + 2 * n, send.data() + 2 * n, &batch_c.state, 22);
    _midiProcessReverb(batched.data() + 2 * n, send.data() + 2 * n, &batch_r.state, 22);
  }
  EXPECT_EQ(whole, batched);
}

// ---- Frame-by-frame models of both effects, written from their definitions: one frame at a time,
// every line read and rewritten in order, all arithmetic wrapping at 32 bits. The library runs the
// same arithmetic in blocks; these must agree to the bit for any state, tuned or not.

int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
int32_t q10(int32_t a, int32_t ga, int32_t b, int32_t gb) {
  return wrap(int64_t{wrap(int64_t{a} * ga)} + wrap(int64_t{b} * gb) + 512) >> 10;
}

void model_reverb(int32_t* dry, const int32_t* send, MidiReverbState& s, uint32_t frames) {
  const int32_t wet1 = wrap(int64_t{s.wetLevel} * (1024 + s.width)) >> 11;
  const int32_t wet2 = wrap(int64_t{s.wetLevel} * (1024 - s.width)) >> 11;
  for (uint32_t n = 0; n < frames; ++n) {
    int32_t out[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const int32_t in = wrap(int64_t{wrap(int64_t{send[2 * n + side]} * s.inputGain)} + 512);
      for (MidiReverbComb& c : s.comb) {
        int16_t* line = side == 0 ? c.lineLeft : c.lineRight;
        int32_t& index = side == 0 ? c.indexLeft : c.indexRight;
        int16_t& filter = side == 0 ? c.filterLeft : c.filterRight;
        const int32_t y = line[index];
        filter = sat16(q10(c.lowpassOld, filter, c.lowpassNew, y));
        line[index] = sat16(wrap(int64_t{in} + wrap(int64_t{filter} * c.feedback)) >> 10);
        index = index + 1 == (side == 0 ? c.lengthLeft : c.lengthRight) ? 0 : index + 1;
        out[side] += y;
      }
      for (MidiReverbAllpass& a : s.allpass) {
        int16_t* line = side == 0 ? a.lineLeft : a.lineRight;
        int32_t& index = side == 0 ? a.indexLeft : a.indexRight;
        const int32_t b = line[index];
        line[index] = sat16(q10(a.gain, b, out[side], 1024));
        index = index + 1 == (side == 0 ? a.lengthLeft : a.lengthRight) ? 0 : index + 1;
        out[side] = wrap(int64_t{b} - out[side]);
      }
    }
    for (int side = 0; side < 2; ++side) {
      const int64_t sum = int64_t{wrap(int64_t{wrap(int64_t{dry[2 * n + side]} * s.dryLevel)} + 512)} +
                          wrap(int64_t{wrap(int64_t{out[side]} * wet1)} + wrap(int64_t{out[1 - side]} * wet2));
      dry[2 * n + side] = wrap(sum) >> 10;
    }
  }
}

void model_chorus(int32_t* dry, const int32_t* send, MidiChorusState& s, uint32_t frames) {
  for (uint32_t n = 0; n < frames; ++n) {
    int32_t taps[2][2];
    for (int j = 0; j < 2; ++j) {
      VDLine& l = s.lines[j];
      for (int side = 0; side < 2; ++side) {
        int16_t* buffer = side == 0 ? l.bufferLeft : l.bufferRight;
        int32_t& delay = side == 0 ? l.delayLeft : l.delayRight;
        int32_t& phase = side == 0 ? l.phaseLeft : l.phaseRight;
        int32_t i = l.writeIndex - (delay >> 15);
        if (i < 0) i += l.length;
        const int32_t f = delay & 0x7FFF;
        const int32_t tap = ((32768 - f) * buffer[i] + f * buffer[i == 0 ? l.length - 1 : i - 1] + 16384) >> 15;
        if (phase <= (l.lfoPeriod >> 1) - 1) {
          delay = wrap(int64_t{delay} + l.sweepStep);
        } else if (phase >= (l.lfoPeriod + 1) >> 1) {
          delay = wrap(int64_t{delay} - l.sweepStep);
        }
        phase = phase + 1 == l.lfoPeriod ? 0 : phase + 1;
        buffer[l.writeIndex] =
            sat16(wrap(int64_t{wrap(int64_t{send[2 * n + side]} * 32768)} + 16384 + wrap(int64_t{l.feedback} * tap)) >> 15);
        taps[j][side] = tap;
      }
      l.writeIndex = l.writeIndex + 1 == l.length ? 0 : l.writeIndex + 1;
    }
    for (int side = 0; side < 2; ++side) {
      const int32_t wet = wrap(int64_t{wrap(int64_t{s.wetLevel} * taps[0][side]) / 2} +
                               wrap(int64_t{s.wetLevel} * taps[1][side]) / 2);
      dry[2 * n + side] = wrap(int64_t{wrap(int64_t{dry[2 * n + side]} * s.dryLevel)} + wet + 512) >> 10;
    }
  }
}

// Both effects against their models over overloaded noise in calls of uneven length, tuned and
// with states no initialiser makes: low-pass weights that overflow 16 bits, feedbacks beyond 16
// bits, lines shorter than a batch.
TEST(Effects, BlockwiseProcessingMatchesTheFrameByFrameDefinition) {
  struct Case {
    const char* name;
    uint32_t rate;
    void (*tweak_reverb)(MidiReverbState&);
    void (*tweak_chorus)(MidiChorusState&);
  };
  const Case cases[] = {
      {"tuned 22050", 22050, [](MidiReverbState&) {}, [](MidiChorusState&) {}},
      {"tuned 44100", 44100, [](MidiReverbState&) {}, [](MidiChorusState&) {}},
      {"untuned", 22050,
       [](MidiReverbState& s) {
         s.comb[1].lowpassOld = -700;
         s.comb[4].lowpassNew = 1500;
         s.comb[2].feedback = 70000;
         s.comb[3].lengthRight = 5;
         s.allpass[1].lengthLeft = 3;
         s.allpass[2].gain = 40000;
         s.width = 300;
       },
       [](MidiChorusState& s) {
         s.wetLevel = 3001;  // odd: each tap's product halves with rounding toward zero
         s.lines[0].feedback = 50000;
         s.lines[0].lfoPeriod = 40;  // its right phase lies past the period: it never wraps
         s.lines[1].lfoPeriod = 37;  // odd: the middle phase holds still
         s.lines[1].phaseLeft = 5;
         s.lines[1].phaseRight = 18;
         s.lines[1].sweepStep = 900;
         // Whole delays that change every few dozen frames, and one shorter than eight frames.
         s.lines[1].delayLeft = 300 * 32768 + 32000;
         s.lines[1].delayRight = 5 * 32768 + 30000;
       }},
      {"untuned within 16 bits", 22050,
       [](MidiReverbState& s) {
         s.comb[1].lowpassOld = -700;
         s.comb[4].lowpassNew = 1500;  // with the old weight, more than unity: the low-pass saturates
         s.comb[2].feedback = -30000;
         s.comb[3].lengthRight = 5;
         s.allpass[1].lengthLeft = 3;
         s.allpass[2].gain = 32767;
         s.width = 300;  // the sides mix
         s.inputGain = 5000;
         s.dryLevel = -3;
       },
       [](MidiChorusState&) {}},
      {"weights beyond 16 bits", 22050,
       [](MidiReverbState& s) {
         s.comb[5].lowpassOld = 40000;  // the low-pass saturates, one frame after another
         s.allpass[0].gain = -70000;
       },
       [](MidiChorusState& s) { s.lines[1].feedback = -40000; }},
      {"chorus taps at the ends of a line", 22050, [](MidiReverbState&) {},
       [](MidiChorusState& s) {
         // Left: a whole delay of the full length, whose older sample is the one written a frame
         // before. Right: falling from eight frames to seven, where a tap reads a sample written
         // a few frames earlier.
         VDLine& line = s.lines[0];
         line.sweepStep = 1;
         line.delayLeft = (line.length * 32768) + 5000;
         line.phaseLeft = 0;
         line.delayRight = (8 * 32768) + 100;
         line.phaseRight = 40000;
         // Line 1, left: one sample short of the full length, so that the older sample is the
         // slot the frame itself writes (read first), rising onto the full length.
         VDLine& other = s.lines[1];
         other.delayLeft = ((other.length - 1) * 32768) + 100;
         other.phaseLeft = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reverb reverb(c.rate), reverb_model(c.rate);
    Chorus chorus(c.rate), chorus_model(c.rate);
    c.tweak_reverb(reverb.state);
    c.tweak_reverb(reverb_model.state);
    c.tweak_chorus(chorus.state);
    c.tweak_chorus(chorus_model.state);
    uint32_t seed = 777;
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<int32_t>(seed >> 14) - (1 << 17);  // up to four times full scale
    };
    constexpr uint32_t kCalls[] = {1, 22, 44, 7, 45, 100, 3, 2000};
    // Two rounds of silence in the middle let the lines fall silent, as in a song without chorus,
    // and the last two wake them again.
    for (int round = 0; round < 5; ++round) {
      const bool silent = round == 1 || round == 2;
      for (uint32_t count : kCalls) {
        std::vector<int32_t> send(2 * count), dry(2 * count);
        for (auto& v : send) v = silent ? 0 : noise();
        // Waking, the first frame sends to the left side only: the right side is fed all the same.
        if (round == 3) send[1] = 0;
        for (auto& v : dry) v = noise();
        auto expected = dry;
        auto got = dry;
        model_chorus(expected.data(), send.data(), chorus_model.state, count);
        model_reverb(expected.data(), send.data(), reverb_model.state, count);
        _midiProcessChorus(got.data(), send.data(), &chorus.state, count);
        _midiProcessReverb(got.data(), send.data(), &reverb.state, count);
        ASSERT_EQ(got, expected) << "call of " << count << " frames, round " << round;
      }
    }
    EXPECT_TRUE(reverb.region.guards_intact());
    EXPECT_TRUE(chorus.region.guards_intact());
  }
}

// A chorus fed silence still plays what its lines hold: one sample left anywhere a tap reaches in
// the next call, with the delay between whole samples and moving either way, comes out as the
// frame-by-frame definition says.
TEST(Effects, ChorusFedSilenceStillPlaysWhatItsLinesHold) {
  constexpr uint32_t kFrames = 22;
  for (const bool rising : {true, false}) {
    for (int32_t offset = -3; offset <= static_cast<int32_t>(kFrames) + 2; ++offset) {
      SCOPED_TRACE(testing::Message() << (rising ? "rising" : "falling") << ", sample at " << offset);
      Chorus chorus(22050), model(22050);
      for (Chorus* c : {&chorus, &model}) {
        VDLine& line = c->state.lines[0];
        line.delayLeft = (600 * 32768) + 20000;
        line.phaseLeft = rising ? 0 : line.lfoPeriod / 2;
        // The slot the first frame's tap reads as its newer sample is writeIndex - 600.
        const int32_t slot = (line.writeIndex - 600 + offset + line.length) % line.length;
        line.bufferLeft[slot] = 1000;
      }
      const std::vector<int32_t> send(2 * kFrames, 0);
      for (int call = 0; call < 3; ++call) {
        std::vector<int32_t> got(2 * kFrames);  // a dry signal to scale and add the taps to
        for (uint32_t i = 0; i < got.size(); ++i) got[i] = static_cast<int32_t>(i * 1237) - 20000;
        std::vector<int32_t> expected = got;
        model_chorus(expected.data(), send.data(), model.state, kFrames);
        _midiProcessChorus(got.data(), send.data(), &chorus.state, kFrames);
        ASSERT_EQ(got, expected) << "call " << call;
      }
    }
  }
}

// An hour of alternating loud noise, overloaded noise and silence through the chorus and then the
// reverb, as a batch runs them. The state stays inside its lines and sweeps, nothing is written
// outside the regions, the output stays within what the structure allows, and silence settles.
class EffectsLongRun : public testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Rates, EffectsLongRun, testing::Values(22050u, 44100u));

TEST_P(EffectsLongRun, HourOfNoiseAndSilenceKeepsStateInRangeAndOutputBounded) {
  const uint32_t rate = GetParam();
  const int32_t k = static_cast<int32_t>(rate / 22050);
#if defined(__arm__) || defined(__SANITIZE_ADDRESS__)
  // Emulated and instrumented builds are many times slower; two minutes of sound still cover
  // dozens of oscillator periods and every line's wrap thousands of times.
  const int64_t seconds = 120;
#else
  // Native builds run the hour at 22050 Hz. At 44100 Hz the same arithmetic runs on lines and
  // periods twice as long, at twice the cost per second: ten minutes cover it.
  const int64_t seconds = rate == 22050 ? 3600 : 600;
#endif
  constexpr size_t kChunk = 4096;
  constexpr size_t kNoiseFrames = 1 << 16;
  constexpr int32_t kFull = 32767;

  uint32_t seed = 0x9E3779B9u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  // Noise at four times full scale; the loud stretches divide it down to full scale.
  std::vector<int32_t> overload(2 * (kNoiseFrames + kChunk));
  for (auto& v : overload) v = static_cast<int32_t>(next() % (8u * kFull + 1)) - 4 * kFull;
  std::vector<int32_t> loud(overload.size());
  for (size_t i = 0; i < overload.size(); ++i) loud[i] = overload[i] / 4;
  const std::vector<int32_t> silence(2 * kChunk, 0);

  Chorus ch(rate);
  Reverb r(rate);
  std::vector<int32_t> dry(2 * kChunk);
  int32_t peak = 0;
  int32_t tail = 0;

  auto check_state = [&] {
    for (const MidiReverbComb& c : r.state.comb) {
      ASSERT_TRUE(c.indexLeft >= 0 && c.indexLeft < c.lengthLeft);
      ASSERT_TRUE(c.indexRight >= 0 && c.indexRight < c.lengthRight);
    }
    for (const MidiReverbAllpass& a : r.state.allpass) {
      ASSERT_TRUE(a.indexLeft >= 0 && a.indexLeft < a.lengthLeft);
      ASSERT_TRUE(a.indexRight >= 0 && a.indexRight < a.lengthRight);
    }
    for (int j = 0; j < 2; ++j) {
      const VDLine& l = ch.state.lines[j];
      const int32_t lo = static_cast<int32_t>(VDLine_MinDelay[j]) * 32768 * k;
      const int32_t hi = static_cast<int32_t>(VDLine_MinDelay[j] + VDLine_SwpDepth[j]) * 32768 * k;
      ASSERT_TRUE(l.writeIndex >= 0 && l.writeIndex < l.length);
      ASSERT_TRUE(l.delayLeft >= lo && l.delayLeft <= hi) << l.delayLeft;
      ASSERT_TRUE(l.delayRight >= lo && l.delayRight <= hi) << l.delayRight;
      ASSERT_TRUE(l.phaseLeft >= 0 && l.phaseLeft < l.lfoPeriod);
      ASSERT_TRUE(l.phaseRight >= 0 && l.phaseRight < l.lfoPeriod);
    }
  };

  // Each minute: 20 s of full-scale noise, 10 s at four times full scale, 30 s of silence.
  const int64_t total = seconds * rate;
  const int64_t minute = 60 * static_cast<int64_t>(rate);
  size_t offset = 0;
  for (int64_t done = 0; done < total; done += kChunk) {
    const int64_t second = (done % minute) / rate;
    const std::vector<int32_t>& source = second < 20 ? loud : second < 30 ? overload : silence;
    const int32_t* in = source.data() + (second < 30 ? 2 * offset : 0);
    std::copy(in, in + 2 * kChunk, dry.begin());
    _midiProcessChorus(dry.data(), in, &ch.state, kChunk);
    _midiProcessReverb(dry.data(), in, &r.state, kChunk);
    for (int32_t v : dry) peak = std::max(peak, std::abs(v));
    if (second == 59) {
      for (int32_t v : dry) tail = std::max(tail, std::abs(v));
    }
    offset = (offset + 7919 * 13) % kNoiseFrames;
    check_state();
    if (HasFatalFailure()) return;
  }

  // Bounds from the structure, for dry and sends up to 4 x 32767: the chorus adds two 16-bit taps to
  // 717/1024 of the dry signal; the reverb adds 768/1024 of three allpasses (each at most one
  // 16-bit line value beyond its input) over six 16-bit comb outputs to 704/1024 of that.
  const int64_t chorus_max = (4 * kFull * 717 + 2 * 1024 * 32768 + 512) / 1024 + 1;
  const int64_t allpass_max = 6 * 32768 + 3 * 32768;
  const int64_t bound = (chorus_max * 704 + allpass_max * 768 + 512) / 1024 + 1;
  EXPECT_LE(peak, bound);
  EXPECT_GT(peak, 4 * kFull / 2) << "the noise reached the output";
  // The run ends on half a minute of silence. The chorus has emptied: its feedback rounds a lone
  // small tap to 0. The reverb has not: with a loop gain of 896/1024 and rounding to nearest, a comb
  // line value v in -3..4 comes back as itself, so the combs keep circulating a pattern in that dead
  // band and the output settles into a small limit cycle instead of silence. It stays small: a comb
  // sum within +-24, each allpass at most 2.5 times its input peak, 768/1024 of that is 281, plus
  // a little for the rounding inside the allpasses.
  for (const VDLine& l : ch.state.lines) {
    for (int32_t i = 0; i < l.length; ++i) {
      ASSERT_EQ(l.bufferLeft[i], 0);
      ASSERT_EQ(l.bufferRight[i], 0);
    }
  }
  for (const MidiReverbComb& c : r.state.comb) {
    for (int32_t i = 0; i < c.lengthLeft; ++i) ASSERT_TRUE(c.lineLeft[i] >= -3 && c.lineLeft[i] <= 4);
    for (int32_t i = 0; i < c.lengthRight; ++i) ASSERT_TRUE(c.lineRight[i] >= -3 && c.lineRight[i] <= 4);
  }
  EXPECT_LE(tail, 300);
  EXPECT_TRUE(ch.region.guards_intact());
  EXPECT_TRUE(r.region.guards_intact());
}

}  // namespace
