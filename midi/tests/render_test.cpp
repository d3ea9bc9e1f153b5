// Rendering: the 64 voice kernels and their table, batch mixing, and conversion to output PCM.
#include "render/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "bank/loader.h"
#include "decoder/decoder.h"
#include "mediahost/bank_synth.h"
#include "mediahost/bank_writer.h"
#include "mediahost/decoder.h"
#include "test_host.h"
#include "test_instance.h"

namespace {

using namespace voice_bits;

// ---- The kernels by name -------------------------------------------------------------------------

struct Kernel {
  // The name comes from stringizing the macro's slot tokens, while the bits and the function come
  // from other macros fed the same tokens. A disagreement between them therefore shows up in the
  // table test.
  const char* name;
  uint16_t bits;
  MidiKernel run;
};

// Each use expands to one braced initializer with its trailing comma, so a list of uses forms an
// array body. The # operator stringizes the tokens exactly as written, which gives names such as
// VoiceC_Lp_Ml_In_xx_Pi.
#define KERNEL_ENTRY5(a, b, c, d, e) \
  {"VoiceC_" #a "_" #b "_" #c "_" #d "_" #e, MIDI_KERNEL_BITS5(a, b, c, d, e), &MIDI_KERNEL_NAME5(a, b, c, d, e)},
// The seven-slot form adds the two send slots. name_from_bits() uses this longer spelling as soon
// as bit 5 or bit 6 is set.
#define KERNEL_ENTRY7(a, b, c, d, e, f, g)                   \
  {"VoiceC_" #a "_" #b "_" #c "_" #d "_" #e "_" #f "_" #g,   \
   MIDI_KERNEL_BITS7(a, b, c, d, e, f, g), &MIDI_KERNEL_NAME7(a, b, c, d, e, f, g)},
// The list macro is handed both entry macros and applies the five-slot or the seven-slot one to
// each kernel. Every test below that walks the kernels iterates over this array, so a kernel left
// out of the list would go untested.
const Kernel kKernels[] = {MIDI_VOICE_KERNELS(KERNEL_ENTRY5, KERNEL_ENTRY7)};
#undef KERNEL_ENTRY5
#undef KERNEL_ENTRY7

// The name a kernel must carry, spelled from its bits.
std::string name_from_bits(uint16_t bits) {
  // The order here is the bit order: Lp is bit 0 and Cr is bit 6. Moving an entry would change the
  // spelling of every kernel that uses that slot.
  static const char* const kSlots[] = {"Lp", "Ml", "In", "Up", "Pi", "Rv", "Cr"};
  std::string name = "VoiceC";
  // A value of 32 or more has Rv or Cr set and needs all seven slots, otherwise five are spelled.
  // For example 23 = 1 + 2 + 4 + 16 gives VoiceC_Lp_Ml_In_xx_Pi, and 33 = 1 + 32 gives
  // VoiceC_Lp_xx_xx_xx_xx_Rv_xx.
  const int slots = bits >= 32 ? 7 : 5;
  for (int i = 0; i < slots; ++i) name += std::string("_") + ((bits >> i) & 1 ? kSlots[i] : "xx");
  return name;
}

// Checks the table from three sides: against the kernels collected by name, against a rule on the
// index bits, and against a few entries written out by hand. An error shared by the macros and the
// table can still be caught by the last two.
TEST(VoiceTable, HoldsTheSixtyFourKernelsAtTheirIndicesAndNullElsewhere) {
  ASSERT_EQ(std::size(kKernels), 64u);
  std::array<MidiKernel, kVoiceTableSize> expected{};
  for (const Kernel& k : kKernels) {
    EXPECT_EQ(k.name, name_from_bits(k.bits));
    // Slots that no kernel claims stay null from the value initialization, so the loop below
    // compares the empty entries as well as the filled ones.
    expected[k.bits] = k.run;
  }
  uint32_t present = 0;
  for (uint32_t i = 0; i < kVoiceTableSize; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gVoiceTable[i], expected[i]);
    // In requires Pi, and Up requires In. That leaves four legal combinations of In, Up and Pi
    // (none, Pi, In+Pi, In+Up+Pi), times four for Lp and Ml, times four for Rv and Cr, which makes
    // the 64 expected below.
    const bool rule = i < 128 && ((i & In) == 0 || (i & Pi) != 0) && ((i & Up) == 0 || (i & In) != 0);
    EXPECT_EQ(gVoiceTable[i] != nullptr, rule);
    present += gVoiceTable[i] != nullptr;
  }
  EXPECT_EQ(present, 64u);
  // These are the forbidden patterns spelled as numbers: 4 and 15 have In without Pi, 24 and 27
  // have Up without In. The same four repeat with 32, 64 and 96 added for the sends, and 128 and
  // 255 lie beyond the seven kernel bits.
  for (uint32_t i : {4u, 15u, 24u, 27u, 36u, 47u, 56u, 59u, 68u, 79u, 88u, 91u, 100u, 111u, 120u, 123u, 128u, 255u}) {
    EXPECT_EQ(gVoiceTable[i], nullptr) << i;
  }
  // These four pairs tie index and function together without going through the bit macros, so a
  // consistent mistake in those macros cannot hide here.
  EXPECT_EQ(gVoiceTable[0], &VoiceC_xx_xx_xx_xx_xx);
  EXPECT_EQ(gVoiceTable[23], &VoiceC_Lp_Ml_In_xx_Pi);
  EXPECT_EQ(gVoiceTable[33], &VoiceC_Lp_xx_xx_xx_xx_Rv_xx);
  EXPECT_EQ(gVoiceTable[127], &VoiceC_Lp_Ml_In_Up_Pi_Rv_Cr);
}

// ---- A voice on a test bench ----------------------------------------------------------------------

constexpr uint32_t kFrames = 44;
using Buffer = std::array<int32_t, 2 * kFrames>;

// One voice over its own wave data, with three mix buffers that start from a pattern so that a
// kernel must add to what is there and leave the frames past its count alone. Positions are kept
// as offsets into the data until place() turns them into the voice's pointers. The buffers lie one
// after another, dry, reverb, chorus, as the instance keeps its own; `apart` lays them out the other
// way round, as buffers of the caller's own may lie.
struct Bench {
  const bool apart;
  std::array<Buffer, 3> storage{};
  Buffer& dry;
  Buffer& reverb;
  Buffer& chorus;

  std::vector<int8_t> wave = std::vector<int8_t>(64, 0);
  MidiVoice voice{};
  ptrdiff_t start = 0;
  std::optional<ptrdiff_t> end;       // default: the data's size
  std::optional<ptrdiff_t> loop_end;  // default: the data's end, far from any batch's reach

  explicit Bench(bool apart_ = false)
      : apart(apart_), dry(storage[apart_ ? 2 : 0]), reverb(storage[1]), chorus(storage[apart_ ? 0 : 2]) {
    for (uint32_t i = 0; i < 2 * kFrames; ++i) {
      dry[i] = 1000 + static_cast<int32_t>(i);
      reverb[i] = 2000 + static_cast<int32_t>(i);
      chorus[i] = 3000 + static_cast<int32_t>(i);
    }
    voice.stepInt = 1;
    voice.frameCount = 1;
    voice.loopLength = 1;
    voice.shiftLeft = 8;  // gain 1 by shift ...
    voice.shiftRight = 8;
    voice.gainLeft = 0x01000000;  // ... and by multiplier
    voice.gainRight = 0x01000000;
    voice.status = 0x90;
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Must run after the last change to the wave vector, since assign or resize can move its
  // storage, and before a kernel runs. Unset ends fall back to the vector's current size, so a
  // case that assigns 300 points gets 300 as the default end.
  void place() {
    voice.position = wave.data() + start;
    voice.sampleEnd = wave.data() + end.value_or(static_cast<ptrdiff_t>(wave.size()));
    voice.loopEnd = wave.data() + loop_end.value_or(static_cast<ptrdiff_t>(wave.size()));
    voice.dryBuffer = dry.data();
    voice.reverbBuffer = reverb.data();
    voice.chorusBuffer = chorus.data();
  }
  // The same voice over a copy of the data and buffers (taken before anything ran).
  void copy_from(const Bench& other) {
    wave = other.wave;
    // This brings over the other bench's six pointers as well, and place() below overwrites all of
    // them. The position is rebuilt from the start offset, so progress the other voice has made is
    // not carried over.
    voice = other.voice;
    start = other.start;
    end = other.end;
    loop_end = other.loop_end;
    dry = other.dry;
    reverb = other.reverb;
    chorus = other.chorus;
    place();
  }

  // The whole part of the position only; the fraction has to be checked separately through
  // voice.positionFrac.
  ptrdiff_t offset() const { return voice.position - wave.data(); }
  // What the kernel added to frame n, side 0 (left) or 1 (right), of each buffer.
  static int32_t added(const Buffer& buffer, int32_t base, uint32_t n, uint32_t side) {
    // Takes the slot's starting pattern away from its present value. A dry slot of frame 3, right
    // side, that now holds 1022 gives 1022 - (1000 + 7) = 15.
    return buffer[2 * n + side] - (base + static_cast<int32_t>(2 * n + side));
  }
  // The bases 1000, 2000 and 3000 in these three accessors must stay equal to those the
  // constructor writes, or every stated outcome shifts by the difference.
  int32_t dry_added(uint32_t n, uint32_t side) const { return added(dry, 1000, n, side); }
  int32_t reverb_added(uint32_t n, uint32_t side) const { return added(reverb, 2000, n, side); }
  int32_t chorus_added(uint32_t n, uint32_t side) const { return added(chorus, 3000, n, side); }
};

// The per-frame arithmetic of a kernel written out plainly, with the position as one 64-bit 32.32
// offset and real division for the rounding: the reference the kernels must match.
void reference_render(Bench& b, uint16_t bits) {
  MidiVoice& v = b.voice;
  const int64_t end = v.sampleEnd - b.wave.data();
  const int64_t loop_end = v.loopEnd - b.wave.data();
  // Whole part in the upper 32 bits and fraction in the lower, so carries and borrows between them
  // fall out of plain addition and subtraction. A step of 1.5 is 0x0000000180000000.
  const int64_t step = static_cast<int64_t>((uint64_t{v.stepInt} << 32) | v.stepFrac);
  const int64_t loop = static_cast<int64_t>((uint64_t{v.loopLength} << 32) | v.loopFrac);
  int64_t pos = (int64_t{b.start} << 32) | v.positionFrac;
  auto gain = [&](int32_t s, uint32_t top, uint8_t code) -> int32_t {
    // With Ml the top byte, 0 to 255, is the factor and the lower 24 bits are ignored.
    if ((bits & Ml) != 0) return s * static_cast<int32_t>(top >> 24);
    // Without Ml the factor is a power of two: code 0 gives 256, code 2 gives 64, code 7 gives 2,
    // and codes from 8 up give 1. Multiplying avoids any question about shifting a negative
    // sample.
    return s * (1 << (code <= 7 ? 8 - code : 0));
  };
  // Floor makes negative products round toward minus infinity, as an arithmetic shift right by
  // seven does: -1 at level 64 is -0.5 and becomes -1, while +1 becomes 0. Doubles hold these
  // products and the division by 128 exactly.
  auto send = [](int32_t x, uint8_t level) {
    return static_cast<int32_t>(std::floor(static_cast<double>(x) * level / 128.0));
  };
  for (uint32_t n = 0; n < v.frameCount; ++n) {
    const int64_t i = pos >> 32;
    // Dropping 17 bits keeps the top 15 of the fraction as a value from 0 to 32767/32768. For
    // example 0x80000000 becomes exactly 0.5.
    const double frac = static_cast<double>(static_cast<uint32_t>(pos) >> 17) / 32768.0;
    int32_t s = b.wave[i];
    // The point before the data's end has no neighbour to read, so it is used as it stands. The
    // test is against the data's end and not the loop end, so the last point of a loop blends with
    // whatever follows it in the data.
    if ((bits & In) != 0 && i + 1 != end) s += static_cast<int32_t>(std::floor((b.wave[i + 1] - s) * frac));
    // Gain applies to the interpolated sample, and the sends below take the gained value. Changing
    // this order would change the rounding.
    const int32_t left = gain(s, v.gainLeft, v.shiftLeft);
    const int32_t right = gain(s, v.gainRight, v.shiftRight);
    b.dry[2 * n] += left;
    b.dry[2 * n + 1] += right;
    if ((bits & Rv) != 0) {
      b.reverb[2 * n] += send(left, v.reverbSend);
      b.reverb[2 * n + 1] += send(right, v.reverbSend);
    }
    if ((bits & Cr) != 0) {
      b.chorus[2 * n] += send(left, v.chorusSend);
      b.chorus[2 * n + 1] += send(right, v.chorusSend);
    }
    // The move happens after the frame is mixed, so on return the position is that of the next
    // batch's first frame. Landing exactly on the loop end already wraps, and the wrap repeats
    // because one step can be longer than the loop.
    pos += (bits & Pi) != 0 ? step : int64_t{1} << 32;
    while ((bits & Lp) != 0 && (pos >> 32) >= loop_end) pos -= loop;
  }
  // Only these two fields of the voice are written. The low half of the position is its fraction,
  // which stays as it was in a kernel that has neither a fractional step nor a fractional loop.
  v.position = b.wave.data() + (pos >> 32);
  v.positionFrac = static_cast<uint32_t>(pos);
}

// Runs the kernel on one copy of the bench and the reference on another: buffers and position
// must agree, the frames past the count stay untouched, and nothing else of the voice changes.
void expect_matches_reference(const Bench& bench, const Kernel& kernel) {
  Bench ran(bench.apart), want(bench.apart);
  ran.copy_from(bench);
  want.copy_from(bench);
  const MidiVoice before = ran.voice;
  kernel.run(&ran.voice);
  reference_render(want, kernel.bits);
  EXPECT_EQ(ran.dry, want.dry);
  EXPECT_EQ(ran.reverb, want.reverb);
  EXPECT_EQ(ran.chorus, want.chorus);
  EXPECT_EQ(ran.offset(), want.offset());
  EXPECT_EQ(ran.voice.positionFrac, want.voice.positionFrac);
  MidiVoice after = ran.voice;
  after.position = before.position;
  after.positionFrac = before.positionFrac;
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a kernel writes only the position";
  for (uint32_t n = bench.voice.frameCount; n < kFrames; ++n) {
    for (uint32_t i : {2 * n, 2 * n + 1}) {
      EXPECT_EQ(ran.dry[i], bench.dry[i]) << "frame " << n;
      EXPECT_EQ(ran.reverb[i], bench.reverb[i]) << "frame " << n;
      EXPECT_EQ(ran.chorus[i], bench.chorus[i]) << "frame " << n;
    }
  }
}

// ---- One table of kernel cases, run over every kernel they apply to -------------------------------

struct KernelCase {
  const char* name;
  uint16_t needs = 0;     // the case applies to kernels with all of these bits ...
  uint16_t excludes = 0;  // ... and none of these
  std::function<void(Bench&)> setup;
  std::function<void(const Bench& after, uint16_t bits)> check;  // the stated outcome
};

// GoogleTest finds this overload by argument-dependent lookup and shows a failing parameter by its
// name instead of as raw bytes.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

const KernelCase kKernelCases[] = {
    {"ShiftCodes0And7Give256And2", 0, Ml,
     [](Bench& b) {
       // The lowest sample at the largest shift gives -128 x 256 = -32768 on the left, and code 7
       // gives -128 x 2 = -256 on the right. The sends follow from those: -32768 x 127 / 128 =
       // -32512 for reverb and -256 x 64 / 128 = -128 for chorus.
       b.wave.assign(64, -128);
       b.voice.shiftLeft = 0;
       b.voice.shiftRight = 7;
       b.voice.frameCount = 4;
       b.voice.reverbSend = 127;
       b.voice.chorusSend = 64;
     },
     [](const Bench& b, uint16_t bits) {
       for (uint32_t n = 0; n < 4; ++n) {
         EXPECT_EQ(b.dry_added(n, 0), -32768);
         EXPECT_EQ(b.dry_added(n, 1), -256);
         if ((bits & Rv) != 0) {
           EXPECT_EQ(b.reverb_added(n, 0), -32512);
         }
         if ((bits & Cr) != 0) {
           EXPECT_EQ(b.chorus_added(n, 1), -128);
         }
       }
     }},
    {"ShiftCodes8AndAboveAddTheSampleUnshifted", 0, Ml,
     [](Bench& b) {
       b.wave.assign(64, -128);
       b.voice.shiftLeft = 8;
       // A code far above 8 shows that the range is cut off at gain 1, and that the code is not
       // used directly as a shift count.
       b.voice.shiftRight = 200;
       b.voice.frameCount = 3;
     },
     [](const Bench& b, uint16_t) {
       for (uint32_t n = 0; n < 3; ++n) {
         EXPECT_EQ(b.dry_added(n, 0), -128);
         EXPECT_EQ(b.dry_added(n, 1), -128);
       }
     }},
    {"MultiplyingGainsUseTheTopByteOnly", Ml, 0,
     [](Bench& b) {
       b.wave.assign(64, 100);
       b.wave[1] = -128;
       // A top byte of 0xFF must act as 255 and not as -1, so -128 gives -32640. On the right the
       // top byte is 0 and the full lower bits must contribute nothing.
       b.voice.gainLeft = 0xFF000000;
       b.voice.gainRight = 0x00FFFFFF;
       b.voice.frameCount = 2;
     },
     [](const Bench& b, uint16_t) {
       EXPECT_EQ(b.dry_added(0, 0), 100 * 255);
       EXPECT_EQ(b.dry_added(1, 0), -128 * 255);
       EXPECT_EQ(b.dry_added(0, 1), 0);
       EXPECT_EQ(b.dry_added(1, 1), 0);
     }},
    {"InterpolatesHalfwayUpward", In, 0,
     [](Bench& b) {
       b.wave[0] = 10;
       b.wave[1] = 20;
       b.voice.positionFrac = 0x80000000;
     },
     [](const Bench& b, uint16_t) { EXPECT_EQ(b.dry_added(0, 0), 15); }},
    {"InterpolatesHalfwayDownward", In, 0,
     [](Bench& b) {
       b.wave[0] = 20;
       b.wave[1] = 10;
       b.voice.positionFrac = 0x80000000;
     },
     [](const Bench& b, uint16_t) { EXPECT_EQ(b.dry_added(0, 0), 15); }},
    {"InterpolationRoundsDown", In, 0,
     [](Bench& b) {
       b.wave[0] = 0;
       b.wave[1] = -1;
       // This is one unit of the 15-bit fraction, 1/32768. The product -1/32768 is floored to -1;
       // rounding toward zero would leave 0.
       b.voice.positionFrac = 0x00020000;
     },
     [](const Bench& b, uint16_t) { EXPECT_EQ(b.dry_added(0, 1), -1); }},
    {"InterpolationUsesTheTop15BitsOfTheFraction", In, 0,
     [](Bench& b) {
       b.wave[0] = -128;
       b.wave[1] = 127;
       b.voice.positionFrac = 0x0001FFFF;  // below one unit of f >> 17
     },
     [](const Bench& b, uint16_t) { EXPECT_EQ(b.dry_added(0, 0), -128); }},
    {"TheLastPointOfTheDataInterpolatesWithItself", In, 0,
     [](Bench& b) {
       b.wave.assign(16, 40);
       b.wave[8] = -100;  // past the data's end: never read
       b.start = 7;
       b.end = 8;
       b.loop_end = 16;
       // The fraction is as large as it can be and the step is zero, so all five frames stay on
       // point 7. Blending with point 8 would give 40 + floor(-140 x 32767/32768) = -100 instead
       // of 40.
       b.voice.positionFrac = 0xFFFFFFFF;
       b.voice.stepInt = 0;
       b.voice.frameCount = 5;
     },
     [](const Bench& b, uint16_t) {
       for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(b.dry_added(n, 0), 40);
     }},
    {"AtALoopEndBeforeTheDataEndInterpolatesTowardThePointAfterIt", In | Lp, 0,
     [](Bench& b) {
       b.wave = {0, 0, 0, 0, 10, 50, 0, 0};
       b.start = 4;
       b.loop_end = 5;
       // Halfway from point 4 to point 5 gives 10 + 20 = 30. Blending toward the loop's start,
       // point 5 - 4 = 1 with value 0, would give 5. The small step of 1/16 ends at 4.5625, so no
       // wrap takes part.
       b.voice.positionFrac = 0x80000000;
       b.voice.loopLength = 4;
       b.voice.stepInt = 0;
       b.voice.stepFrac = 0x10000000;
     },
     [](const Bench& b, uint16_t) { EXPECT_EQ(b.dry_added(0, 0), 30); }},
    {"PitchedAdvanceCarriesTheFraction", Pi, 0,
     [](Bench& b) {
       b.wave = {1, 2, 3, 4, 5, 6, 7, 8};
       // Position 0.75 plus step 1.5 is 2.25: the fractions add to 1.25, the carry raises the
       // whole part to 2, and 0x40000000 remains.
       b.voice.positionFrac = 0xC0000000;
       b.voice.stepInt = 1;
       b.voice.stepFrac = 0x80000000;
     },
     [](const Bench& b, uint16_t) {
       EXPECT_EQ(b.offset(), 2);
       EXPECT_EQ(b.voice.positionFrac, 0x40000000u);
       EXPECT_EQ(b.dry_added(0, 0), 1);
     }},
    {"AStepBelowOneReadsThePointUntilTheFractionCarries", Pi, In,
     [](Bench& b) {
       b.wave = {1, 2, 3, 4, 5, 6, 7, 8};
       b.voice.stepInt = 0;
       // A step of a quarter reads each point four times: frames 0 to 3 read point 0, frames 4 to
       // 7 point 1, and frame 8 point 2. Nine steps end at 2.25.
       b.voice.stepFrac = 0x40000000;
       b.voice.frameCount = 9;
     },
     [](const Bench& b, uint16_t) {
       const int32_t want[] = {1, 1, 1, 1, 2, 2, 2, 2, 3};
       for (uint32_t n = 0; n < 9; ++n) EXPECT_EQ(b.dry_added(n, 0), want[n]) << n;
       EXPECT_EQ(b.offset(), 2);
       EXPECT_EQ(b.voice.positionFrac, 0x40000000u);
     }},
    {"WithoutPiThePositionMovesOnePointPerFrameWhateverTheStep", 0, Pi,
     [](Bench& b) {
       for (int i = 0; i < 64; ++i) b.wave[i] = static_cast<int8_t>(i);
       // The step of 5.5 must be ignored, and the odd fraction must come back unchanged, because
       // moving by whole points has nothing to add to it.
       b.voice.stepInt = 5;
       b.voice.stepFrac = 0x80000000;
       b.voice.positionFrac = 0x12345678;
       b.voice.frameCount = 10;
     },
     [](const Bench& b, uint16_t) {
       for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(b.dry_added(n, 0), static_cast<int32_t>(n));
       EXPECT_EQ(b.offset(), 10);
       EXPECT_EQ(b.voice.positionFrac, 0x12345678u);
     }},
    {"LoopWrapBorrowsFromTheWholePart", Lp, 0,
     [](Bench& b) {
       b.wave.assign(300, 0);
       b.loop_end = 250;
       b.start = 249;  // one point before: the first advance lands exactly on the loop end
       // The first advance reaches 250.0625. Taking off the loop of 100.125 leaves 149.9375, so
       // the fraction borrows one from the whole part: offset 149 and fraction 0xF0000000.
       b.voice.positionFrac = 0x10000000;
       b.voice.loopLength = 100;
       b.voice.loopFrac = 0x20000000;
     },
     [](const Bench& b, uint16_t) {
       EXPECT_EQ(b.offset(), 250 - 101);
       EXPECT_EQ(b.voice.positionFrac, 0xF0000000u);
     }},
    {"AStepLongerThanTheLoopWrapsSeveralTimesInOneFrame", Lp | Pi, 0,
     [](Bench& b) {
       for (int i = 30; i < 40; ++i) b.wave[i] = static_cast<int8_t>(i);
       b.start = 35;
       b.loop_end = 40;
       // The loop covers points 30 to 39. In the second frame one of the wraps starts from exactly
       // 40, which shows that the loop end counts as outside the loop.
       b.voice.loopLength = 10;
       b.voice.stepInt = 37;
       b.voice.stepFrac = 0x80000000;
       b.voice.frameCount = 3;
     },
     [](const Bench& b, uint16_t) {
       // 35 -> 72.5 -> 32.5 (four wraps) -> 70 -> 30 (four) -> 67.5 -> 37.5 (three).
       EXPECT_EQ(b.offset(), 37);
       EXPECT_EQ(b.voice.positionFrac, 0x80000000u);
     }},
    {"WithoutFramesNothingMovesEvenPastTheLoopEndAndSilent", Lp, 0,
     [](Bench& b) {
       b.loop_end = 40;
       b.start = 45;  // past the end: only a frame's step is followed by the wrap
       b.voice.loopLength = 10;
       b.voice.frameCount = 0;
       b.voice.gainLeft = 0x00FFFFFF;  // silent by multiplier as well
       b.voice.gainRight = 0;
     },
     [](const Bench& b, uint16_t) {
       EXPECT_EQ(b.offset(), 45);
       EXPECT_EQ(b.voice.positionFrac, 0u);
     }},
    {"ANegativeReverbSendRoundsDown", Rv, 0,
     [](Bench& b) {
       b.wave.assign(64, 1);
       b.wave[0] = -1;
       // Half of -1 is -0.5 and must become -1, while half of +1 must become 0. Two frames at step
       // 1 read the two values in turn.
       b.voice.reverbSend = 64;
       b.voice.frameCount = 2;
     },
     [](const Bench& b, uint16_t) {
       EXPECT_EQ(b.reverb_added(0, 0), -1);
       EXPECT_EQ(b.reverb_added(0, 1), -1);
       EXPECT_EQ(b.reverb_added(1, 0), 0);
     }},
    {"ANegativeChorusSendRoundsDown", Cr, 0,
     [](Bench& b) {
       b.wave.assign(64, 1);
       b.wave[0] = -1;
       b.voice.chorusSend = 64;
       b.voice.frameCount = 2;
     },
     [](const Bench& b, uint16_t) {
       EXPECT_EQ(b.chorus_added(0, 0), -1);
       EXPECT_EQ(b.chorus_added(1, 1), 0);
     }},
    {"SendsFollowTheGainedSignal", Rv | Cr, 0,
     [](Bench& b) {
       b.wave.assign(64, 100);
       b.voice.shiftLeft = 2;  // x 64
       // Code 9 and a top byte of 1 both mean gain 1, so the right side carries 100 and the left
       // 6400. Reverb then gets 6400 x 127 / 128 = 6350 and floor(99.2) = 99; chorus gets 50 and
       // floor(0.78) = 0.
       b.voice.shiftRight = 9;
       b.voice.gainLeft = 0x40000000;  // x 64
       b.voice.gainRight = 0x01FFFFFF;
       b.voice.reverbSend = 127;
       b.voice.chorusSend = 1;
     },
     [](const Bench& b, uint16_t) {
       EXPECT_EQ(b.reverb_added(0, 0), 6350);
       EXPECT_EQ(b.chorus_added(0, 0), 50);
       EXPECT_EQ(b.reverb_added(0, 1), 99);
       EXPECT_EQ(b.chorus_added(0, 1), 0);
     }},
    {"ZeroSendsAddNothingToTheirBuffers", 0, 0,
     [](Bench& b) {
       b.wave.assign(64, 127);
       // The send levels stay at the bench's zero, so kernels with Rv or Cr compute a send of
       // nothing, and kernels without them must leave these buffers alone anyway.
       b.voice.frameCount = 7;
     },
     [](const Bench& b, uint16_t) {
       for (uint32_t n = 0; n < 7; ++n) {
         EXPECT_EQ(b.reverb_added(n, 0), 0);
         EXPECT_EQ(b.chorus_added(n, 1), 0);
       }
     }},
    {"TwentyTwoFramesLeaveFrames22To43Untouched", 0, 0,
     [](Bench& b) {
       b.wave.assign(64, -7);
       b.voice.frameCount = 22;
       // A send of -7 x 100 / 128 = -5.47 rounds down to -6, the value the check expects for
       // kernels with Rv.
       b.voice.reverbSend = 100;
       b.voice.chorusSend = 100;
     },
     [](const Bench& b, uint16_t bits) {
       for (uint32_t n = 0; n < 22; ++n) EXPECT_EQ(b.dry_added(n, 0), -7) << n;
       for (uint32_t n = 0; n < 22 && (bits & Rv) != 0; ++n) EXPECT_EQ(b.reverb_added(n, 1), -6) << n;
       for (uint32_t n = 22; n < kFrames; ++n) {
         EXPECT_EQ(b.dry_added(n, 0), 0) << n;
         EXPECT_EQ(b.dry_added(n, 1), 0) << n;
         EXPECT_EQ(b.reverb_added(n, 0), 0) << n;
         EXPECT_EQ(b.chorus_added(n, 1), 0) << n;
       }
     }},
    {"AFullBatchRendersAll44Frames", 0, 0,
     [](Bench& b) {
       b.wave.assign(64, 3);
       // Uses the whole of each mix buffer, and the 64 points of data leave room for the 44 read.
       b.voice.frameCount = 44;
     },
     [](const Bench& b, uint16_t) {
       for (uint32_t n = 0; n < 44; ++n) EXPECT_EQ(b.dry_added(n, 0), 3) << n;
       EXPECT_EQ(b.offset(), 44);
     }},
};

// Holds no state: each test instance receives one row of the table, so a failure is reported under
// the case's own name.
class KernelCases : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelCases, HoldForEveryKernelTheyApplyTo) {
  const KernelCase& c = GetParam();
  uint32_t applied = 0;
  for (const Kernel& kernel : kKernels) {
    // Skips kernels that lack a needed bit or have an excluded one. With needs Pi and excludes In,
    // for example, kernel 16 runs and kernel 20 does not.
    if ((kernel.bits & c.needs) != c.needs || (kernel.bits & c.excludes) != 0) continue;
    SCOPED_TRACE(kernel.name);
    Bench bench;
    c.setup(bench);
    bench.place();
    // Runs on copies of its own, so the bench is still fresh for the second run below, whose
    // result goes to the case's stated outcome. The reference and the stated numbers thus check
    // the kernel independently.
    expect_matches_reference(bench, kernel);
    Bench ran;
    ran.copy_from(bench);
    kernel.run(&ran.voice);
    c.check(ran, kernel.bits);
    ++applied;
  }
  // A pair of masks that no kernel satisfies would otherwise let the case pass without running
  // anything.
  EXPECT_GT(applied, 0u);
}

// The generator uses the case's name as part of the test name, so each must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Kernels, KernelCases, testing::ValuesIn(kKernelCases),
                         [](const testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

// A random voice that meets a kernel's preconditions: a looping one starts inside its loop (whose
// start, fraction included, lies inside the data); any other stays inside the data for a batch.
void random_voice(Bench& b, uint16_t bits, std::mt19937& rng) {
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  b.wave.resize(4096);
  for (int8_t& x : b.wave) x = static_cast<int8_t>(pick(0, 255));
  MidiVoice& v = b.voice;
  v.frameCount = pick(1, 44);
  v.stepInt = pick(0, 3) == 0 ? pick(0, 40) : pick(0, 3);
  v.stepFrac = pick(0, 1) == 0 ? 0 : pick(0, 0xFFFFFFFF);
  v.positionFrac = pick(0, 0xFFFFFFFF);
  if (pick(0, 3) == 0) {  // a step of one half from a fraction of 0 or one half, as at 44100 Hz
    v.stepInt = 0;
    v.stepFrac = 0x80000000u;
    v.positionFrac = pick(0, 1) << 31;
  }
  // One voice in four silent by multiplier (both gains' top bytes 0), as a fading voice ends.
  const uint32_t top_gain = pick(0, 3) == 0 ? 0xFFFFFF : 0xFFFFFFFF;
  v.gainLeft = pick(0, top_gain);
  v.gainRight = pick(0, top_gain);
  v.shiftLeft = static_cast<uint8_t>(pick(0, 12));
  v.shiftRight = static_cast<uint8_t>(pick(0, 255));
  v.reverbSend = static_cast<uint8_t>(pick(0, 127));
  v.chorusSend = static_cast<uint8_t>(pick(0, 127));
  if ((bits & Lp) != 0) {
    const uint32_t loop_end = pick(3, 4096);
    v.loopFrac = pick(0, 1) == 0 ? 0 : pick(0, 0xFFFFFFFF);
    v.loopLength = pick(1, loop_end - 1 - (v.loopFrac != 0 ? 1 : 0));
    b.loop_end = loop_end;
    b.end = pick(0, 1) == 0 ? loop_end : pick(loop_end, 4096);
    b.start = pick(loop_end - v.loopLength, loop_end - 1);
  } else {
    b.loop_end = 0;
    b.start = pick(0, 4096 - 45 * 42);
    // The data ends right after the last point read, a few points later (within a batch's
    // largest steps), or much later.
    const uint64_t step = (bits & Pi) != 0 ? (uint64_t{v.stepInt} << 32) | v.stepFrac : uint64_t{1} << 32;
    const uint64_t last = (uint64_t{v.frameCount - 1} * step + ((bits & Pi) != 0 ? v.positionFrac : 0)) >> 32;
    const auto tight = static_cast<uint32_t>(b.start + static_cast<ptrdiff_t>(last) + 1);
    const uint32_t near = std::min<uint32_t>(4096, tight + v.frameCount * (v.stepInt + 2));
    const uint32_t choice = pick(0, 2);
    b.end = choice == 0 ? tight : (choice == 1 ? pick(tight, near) : 4096);
  }
  b.place();
}

TEST(Kernels, MatchTheFrameArithmeticOnRandomVoices) {
  std::mt19937 rng(20240601);
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
      Bench bench(round % 2 == 1);  // every other voice with its buffers laid out apart
      random_voice(bench, kernel.bits, rng);
      expect_matches_reference(bench, kernel);
    }
  }
}

// Up must not change the output, so a voice can be given to either kernel of a pair. This compares
// two kernels directly and does not involve the reference.
TEST(Kernels, UpRendersBitForBitAsItsTwinWithoutUp) {
  std::mt19937 rng(77);
  uint32_t pairs = 0;
  for (const Kernel& with_up : kKernels) {
    if ((with_up.bits & Up) == 0) continue;
    // Clearing Up keeps In and Pi set, a combination the table rule allows, so the twin has to
    // exist.
    const MidiKernel twin = gVoiceTable[with_up.bits & ~Up];
    ASSERT_NE(twin, nullptr);
    SCOPED_TRACE(with_up.name);
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
      Bench bench;
      random_voice(bench, with_up.bits, rng);
      Bench a, b;
      a.copy_from(bench);
      b.copy_from(bench);
      with_up.run(&a.voice);
      twin(&b.voice);
      EXPECT_EQ(a.dry, b.dry);
      EXPECT_EQ(a.reverb, b.reverb);
      EXPECT_EQ(a.chorus, b.chorus);
      EXPECT_EQ(a.offset(), b.offset());
      EXPECT_EQ(a.voice.positionFrac, b.voice.positionFrac);
    }
    ++pairs;
  }
  // Up implies In and Pi, which leaves Lp, Ml, Rv and Cr free: 2 to the power 4 is 16 pairs.
  EXPECT_EQ(pairs, 16u);
}

// ---- Conversion to output PCM ---------------------------------------------------------------------

struct Format {
  uint32_t channels, bits;
};
// The conversion test picks these by index, matching the order of the expected columns (stereo16,
// stereo8, mono16, mono8). Reordering them would compare the wrong columns.
const Format kFormats[] = {{2, 16}, {2, 8}, {1, 16}, {1, 8}};

std::string format_name(const Format& f) {
  return std::to_string(f.channels == 2 ? 2 : 1) + "ch" + std::to_string(f.bits) + "bit";
}

// An instance record holding only what the conversion reads: the output settings.
std::unique_ptr<MidiDecoder> converter(const Format& f, uint32_t frames) {
  auto d = std::make_unique<MidiDecoder>();
  d->settings.channels = f.channels;
  d->settings.bitsPerSample = f.bits;
  d->settings.framesPerBatch = frames;
  d->settings.bytesPerFrame = f.channels * f.bits / 8;
  d->settings.bytesPerBatch = frames * d->settings.bytesPerFrame;
  return d;
}

// The first output frame, as signed values of the format (one per channel).
std::vector<int32_t> convert_frame(const Format& f, int32_t left, int32_t right) {
  // Converts a whole batch of 22 frames, of which only the first is not zero, and then decodes
  // that one. The output array is sized for the largest case, 44 frames of four bytes.
  auto d = converter(f, 22);
  std::array<int32_t, 2 * kFrames> dry{};
  dry[0] = left;
  dry[1] = right;
  std::array<uint8_t, 4 * kFrames> out{};
  _midiBatchToBuffer(dry.data(), out.data(), d.get());
  std::vector<int32_t> values;
  for (uint32_t c = 0; c < f.channels; ++c) {
    if (f.bits == 16) {
      // Builds the value from low byte then high byte, whatever the machine's own order, and the
      // cast to int16_t restores the sign.
      values.push_back(static_cast<int16_t>(out[2 * c] | out[2 * c + 1] << 8));
    } else {
      // The 8-bit output is read as signed, with silence at 0 and not at 128.
      values.push_back(static_cast<int8_t>(out[c]));
    }
  }
  return values;
}

struct ConversionCase {
  int32_t left, right;
  std::vector<int32_t> stereo16, stereo8, mono16, mono8;
};

// The expected values fix the order of operations: mono adds both sides, halves with rounding down
// and saturates last. In the first row 40000 and -40000 give 0, where saturating first would give
// -1. In the row (65535, 1) the sum halves to 32768 and is cut to 32767. The 8-bit values are the
// 16-bit scale shifted right by eight, so 300 gives 1 and -1 stays -1.
TEST(Output, ConvertsEachFormatWithArithmeticShiftsAndSaturation) {
  const ConversionCase cases[] = {
      {40000, -40000, {32767, -32768}, {127, -128}, {0}, {0}},
      {-1, 0, {-1, 0}, {-1, 0}, {-1}, {-1}},
      {300, 300, {300, 300}, {1, 1}, {300}, {1}},
      {0, 0, {0, 0}, {0, 0}, {0}, {0}},
      {32767, 32767, {32767, 32767}, {127, 127}, {32767}, {127}},
      {-32768, -32769, {-32768, -32768}, {-128, -128}, {-32768}, {-128}},
      {65535, 1, {32767, 1}, {127, 0}, {32767}, {127}},
      {255, -256, {255, -256}, {0, -1}, {-1}, {-1}},
      {INT32_MAX, INT32_MAX, {32767, 32767}, {127, 127}, {32767}, {127}},
      {INT32_MIN, INT32_MIN, {-32768, -32768}, {-128, -128}, {-32768}, {-128}},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.left << ", " << c.right << ")");
    EXPECT_EQ(convert_frame(kFormats[0], c.left, c.right), c.stereo16);
    EXPECT_EQ(convert_frame(kFormats[1], c.left, c.right), c.stereo8);
    EXPECT_EQ(convert_frame(kFormats[2], c.left, c.right), c.mono16);
    EXPECT_EQ(convert_frame(kFormats[3], c.left, c.right), c.mono8);
  }
}

TEST(Output, SixteenBitSamplesAreLittleEndianAndFramesLieBackToBack) {
  for (const uint32_t frames : {22u, 44u}) {
    for (const Format& f : kFormats) {
      SCOPED_TRACE(format_name(f) + " " + std::to_string(frames));
      auto d = converter(f, frames);
      std::array<int32_t, 2 * kFrames> dry{};
      for (uint32_t i = 0; i < frames; ++i) {
        // Every frame gets its own odd multiple of 256, up to 43 x 512 + 256 = 22272, so a frame
        // in the wrong place is noticed and nothing saturates. The right side is the negative of
        // the left, so the mono mean is 0.
        dry[2 * i] = static_cast<int32_t>(i * 512 + 256);
        dry[2 * i + 1] = -static_cast<int32_t>(i * 512 + 256);
      }
      // The 16 extra bytes and the fill value show a write past the batch even in stereo 16-bit at
      // 44 frames, where the output takes all of the first 176 bytes.
      std::vector<uint8_t> out(4 * kFrames + 16, 0xEE);
      _midiBatchToBuffer(dry.data(), out.data(), d.get());
      const uint32_t bytes = d->settings.bytesPerBatch;
      for (uint32_t i = bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " past the batch";
      for (uint32_t i = 0; i < frames; ++i) {
        const int32_t l = static_cast<int32_t>(i * 512 + 256), r = -l;
        if (f.channels == 2 && f.bits == 16) {
          // Checks the low and the high byte separately, so swapped bytes cannot pass.
          EXPECT_EQ(out[4 * i], static_cast<uint8_t>(l & 0xFF));
          EXPECT_EQ(out[4 * i + 1], static_cast<uint8_t>((l >> 8) & 0xFF));
          EXPECT_EQ(static_cast<int16_t>(out[4 * i + 2] | out[4 * i + 3] << 8), r);
        } else if (f.channels == 2) {
          // The 8-bit value is the high byte of the dry sample, 2 x i + 1, at most 87 here, so the
          // bounds in these two lines do not come into play.
          EXPECT_EQ(static_cast<int8_t>(out[2 * i]), std::min(l >> 8, 127));
          EXPECT_EQ(static_cast<int8_t>(out[2 * i + 1]), std::max(r >> 8, -128));
        } else if (f.bits == 16) {
          EXPECT_EQ(static_cast<int16_t>(out[2 * i] | out[2 * i + 1] << 8), 0);
        } else {
          EXPECT_EQ(static_cast<int8_t>(out[i]), 0);
        }
      }
    }
  }
}

// ---- Batch mixing on an instance ------------------------------------------------------------------

class Mixing : public testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { instance_.params().rateCode = GetParam(); }
  void TearDown() override { instance_.release(); }
  void create() { instance_.create(); }
  MidiDecoderParams& params() { return instance_.params(); }
  MidiDecoder* d() const { return instance_.decoder(); }
  uint32_t frames() const { return d()->settings.framesPerBatch; }

  midi_test::TestInstance instance_;
};

TEST_P(Mixing, WithoutVoicesOrEffectsEveryFormatIsSilence) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(format_name(f));
    params().channels = f.channels;
    params().bitsPerSample = f.bits;
    create();
    // Old content that was not cleared would come through as sound in the output, and the 0x55
    // fill below shows any byte that is not written.
    for (int32_t& x : d()->dryBuffer) x = 12345;
    _midiMixBatch(d());
    std::vector<uint8_t> out(d()->settings.bytesPerBatch, 0x55);
    _midiBatchToBuffer(d()->dryBuffer, out.data(), d());
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x00));
    // Releases this format's instance before the next pass creates another. The framework calls
    // TearDown() again at the end of the test, so release() runs once more after the last pass.
    TearDown();
  }
}

TEST_P(Mixing, OnlyTheBatchsFramesAreClearedRenderedAndConverted) {
  create();
  const uint32_t n = frames();
  // Both rates give a batch of about one millisecond: 22 / 22050 and 44 / 44100.
  EXPECT_EQ(n, GetParam() == MIDI_RATE_22050 ? 22u : 44u);
  for (int32_t& x : d()->dryBuffer) x = 777;
  // One voice at full length: it renders exactly the batch's frames.
  std::vector<int8_t> wave(1000, 3);
  // Fills in a voice by hand instead of sending a note, so the expected mix is simply the constant
  // sample 3.
  MidiVoice& v = d()->voices[0];
  v.status = 0x90;
  v.channel = &d()->channels[0];
  v.pan = 64;
  v.position = wave.data();
  v.sampleEnd = wave.data() + wave.size();
  v.frameCount = n;
  v.dryBuffer = d()->dryBuffer;
  v.gainLeft = v.gainRight = 1;  // shift code 31: the sample unshifted
  _midiMixBatch(d());
  // Entries are interleaved, so the batch covers the first 2 x n of them. At 22 frames the entries
  // from 44 on must still hold 777, and the value 3 also shows that the old 777 was cleared before
  // the voice was added.
  for (uint32_t i = 0; i < 2 * kFrames; ++i) EXPECT_EQ(d()->dryBuffer[i], i < 2 * n ? 3 : 777) << i;
  EXPECT_EQ(v.position, wave.data() + n);
}

TEST_P(Mixing, WithReverbOnAndChorusOffTheChorusSendIsNeitherClearedNorRead) {
  params().reverbOn = 1;
  create();
  // If the unused send were read, 31337 would turn up in the dry buffer; if it were cleared, the
  // marker would be gone. The loop below checks both.
  for (int32_t& x : d()->chorusBuffer) x = 31337;
  for (int32_t& x : d()->reverbBuffer) x = 4242;
  _midiMixBatch(d());
  for (uint32_t i = 0; i < 2 * kFrames; ++i) {
    EXPECT_EQ(d()->chorusBuffer[i], 31337) << i;
    // The send that is in use is cleared too, but only as far as the batch reaches. At 22050 Hz
    // the second half of the buffer keeps its marker.
    EXPECT_EQ(d()->reverbBuffer[i], i < 2 * frames() ? 0 : 4242) << i;
    EXPECT_EQ(d()->dryBuffer[i], 0) << i;  // silence in, silence out
  }
}

// The mirror image of the previous test, so that neither effect's switch can stand in for the
// other's.
TEST_P(Mixing, WithChorusOnAndReverbOffTheReverbSendIsNeitherClearedNorRead) {
  params().chorusOn = 1;
  create();
  for (int32_t& x : d()->chorusBuffer) x = 31337;
  for (int32_t& x : d()->reverbBuffer) x = 4242;
  _midiMixBatch(d());
  for (uint32_t i = 0; i < 2 * kFrames; ++i) {
    EXPECT_EQ(d()->reverbBuffer[i], 4242) << i;
    EXPECT_EQ(d()->chorusBuffer[i], i < 2 * frames() ? 0 : 31337) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Mixing, testing::Values(MIDI_RATE_22050, MIDI_RATE_44100),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return info.param == MIDI_RATE_22050 ? "At22050" : "At44100";
                         });

// ---- Out-of-bounds proof ------------------------------------------------------------------------
//
// A host whose alloc places every sample block so that it ends exactly at an inaccessible page, and
// (for memory streams) the bank image likewise, so that any read past a sample's data faults. A
// bank made for the purpose (tiny and empty samples, loops at the very end, loops cut back to the
// sample's end, fractional loops of the whole sample, start offsets past the end, every tuning
// table, key offsets at their limits, drums at every root key) is played at every key with extreme
// bends, full modulation and pressure, extreme tunings, sustain and releases, at both rates.
// Before and after every batch each sounding voice is checked to lie inside its sample (reads
// before the data cannot fault, the record precedes it).

class GuardedMemory {
 public:
  // The allocation callbacks are static functions without a context argument of their own, so they
  // find the object through this static pointer. Only one GuardedMemory may therefore exist at a
  // time.
  GuardedMemory() { current_ = this; }
  ~GuardedMemory() {
    // Unmaps what is still mapped at the end, which includes a bank image placed by a test, since
    // the decoder does not own that block.
    for (auto& [block, mapping] : mappings_) munmap(mapping.base, mapping.bytes);
    current_ = nullptr;
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  // `size` bytes ending where an inaccessible page begins.
  uint8_t* at_page_end(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages and adds one for the guard. With pages of 4096 bytes, a
    // block of 100 bytes takes two pages and starts at offset 3996. A size of 0 takes just the
    // guard page, and the block's address is the guard itself.
    const size_t pages = (size + page - 1) / page + 1;
    void* base = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    uint8_t* guard = static_cast<uint8_t*>(base) + (pages - 1) * page;
    mprotect(guard, page, PROT_NONE);
    uint8_t* block = guard - size;
    // The block seldom starts where its mapping does, so the base and length are kept for munmap
    // under the address that was handed out.
    mappings_[block] = {base, pages * page};
    return block;
  }

  // Takes the table by value and replaces just the two memory functions, so the stream functions
  // of the host stay in use.
  MidiCallbackTable callbacks(MidiCallbackTable streams) const {
    streams.alloc = &alloc;
    streams.free = &release;
    return streams;
  }
  uint32_t guarded_samples() const { return guarded_samples_; }
  size_t live_blocks() const { return mappings_.size() + plain_.size(); }

 private:
  // Samples are told apart by the low nine bits of the object id. A request without a record
  // counts as an ordinary block.
  static bool is_sample(const MidiAllocRecord* record) { return record != nullptr && (record->objectId & 511) >= 175; }

  // The result is 0 on every path; a failed mapping shows as a null block. Each block is entered
  // in one of two containers, and release() uses that to decide how to give it back.
  static int32_t alloc(void** block, uint32_t size, MidiAllocRecord* record) {
    GuardedMemory& self = *current_;
    if (is_sample(record)) {
      uint8_t* b = self.at_page_end(size);
      // The sample record comes first in the block: its alignment needs a size it divides.
      if (b != nullptr && reinterpret_cast<uintptr_t>(b) % alignof(MidiSample) != 0) {
        ADD_FAILURE() << "sample block of " << size << " bytes cannot both end at the page and be aligned";
      }
      self.guarded_samples_ += b != nullptr;
      *block = b;
      return 0;
    }
    // aligned_alloc takes a size that is a multiple of the alignment, so 1 to 16 bytes become 16
    // and 17 become 32.
    void* b = std::aligned_alloc(16, (size + 15) / 16 * 16);
    self.plain_.insert(b);
    *block = b;
    return 0;
  }
  static int32_t release(void* block, MidiAllocRecord*) {
    GuardedMemory& self = *current_;
    // The address alone decides between munmap and free. Removing the entry means that a second
    // release of the same address falls through to the failure below.
    if (auto it = self.mappings_.find(block); it != self.mappings_.end()) {
      munmap(it->second.base, it->second.bytes);
      self.mappings_.erase(it);
    } else if (self.plain_.erase(block) == 1) {
      std::free(block);
    } else {
      ADD_FAILURE() << "free of a block never handed out";
    }
    return 0;
  }

  struct Mapping {
    void* base;
    size_t bytes;
  };
  std::map<void*, Mapping> mappings_;
  std::set<void*> plain_;
  uint32_t guarded_samples_ = 0;
  static inline GuardedMemory* current_ = nullptr;
};

// Sample lengths are multiples of 8 so that each sample block (record, then data) can both start
// aligned and end at the guard page.
std::vector<uint8_t> edge_wave(uint32_t length, uint32_t seed) {
  std::vector<uint8_t> data(length);
  // Every third point is the lowest sample value and the rest vary, which gives large jumps
  // between neighbours. The seed is the sample number, so samples differ from each other.
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((i + seed) % 3 == 0 ? 0x80 : (i * 37 + seed) & 0xFF);
  // The last point gets the highest value. The length check matters for the empty sample, where
  // length - 1 would wrap around to a huge index.
  if (length != 0) data[length - 1] = 0x7F;
  return data;
}

constexpr uint32_t kEdgeSamples = 7;
// The index is the sample number. Sample 4 is empty and sample 0 has just 8 points, less than one
// batch at step 1.
constexpr uint32_t kEdgeLengths[kEdgeSamples] = {8, 64, 16, 1024, 0, 40, 4000};
// Every program that edge_bank() defines is listed; the bounds test plays the first on channel 0,
// the second on channel 1 and so on.
constexpr uint8_t kEdgePrograms[] = {0, 11, 44, 47, 127};

// A plain region with nothing looped, offset or interpolated. The callers add exactly the property
// that they want to stress.
mediahost::BankRegion edge_region(uint8_t low_key, uint32_t sample) {
  mediahost::BankRegion r;
  r.lowKey = low_key;
  r.sample = sample;
  r.level = 127;
  r.envelope = {0, 0, 127, 0};
  return r;
}

// The bank made for the purpose; `last` is the sample whose wave chunk closes the file.
mediahost::BankImage edge_bank(uint32_t last) {
  using mediahost::BankPart;
  using mediahost::BankRegion;
  mediahost::BankDescription bank;
  for (uint32_t i = 0; i < kEdgeSamples; ++i) {
    // Starts writing after the chosen sample and goes round, so that one comes last. With last = 2
    // the order is 3, 4, 5, 6, 0, 1, 2.
    const uint32_t s = (last + 1 + i) % kEdgeSamples;
    bank.samples.push_back({.number = s, .name = "edge", .data = edge_wave(kEdgeLengths[s], s)});
  }
  // The waves must be the final part of the form; otherwise the last sample's data would not end
  // the image and the guard page would sit behind something else.
  bank.form = {BankPart::Header, BankPart::Index, BankPart::Instruments, BankPart::Percussion, BankPart::Formats,
               BankPart::Waves};

  // Looping regions at the edges of their samples.
  std::vector<BankRegion> loops;
  // Each region starts again from edge_region(), so no setting carries over from the one before.
  // The low keys rise in steps of 11 and spread the twelve regions across the keyboard.
  BankRegion r = edge_region(0, 0);  // the whole 8-byte sample, fractional: starts at point 0
  r.loopStart = 1, r.loopLength = 7, r.loopFraction = 0xFF, r.interpolate = 1;
  loops.push_back(r);
  r = edge_region(11, 1);  // one point at the very end, half a point more
  r.loopStart = 63, r.loopLength = 1, r.loopFraction = 0x80, r.interpolate = 1, r.multiplyGain = 1;
  loops.push_back(r);
  r = edge_region(22, 3);  // start past the end, loop cut back to the end
  r.startOffset = 5000, r.loopStart = 500, r.loopLength = 600, r.loopFraction = 0x01, r.tuningTable = 3;
  loops.push_back(r);
  r = edge_region(33, 4);  // no data at all
  r.loopStart = 1, r.loopLength = 1;
  loops.push_back(r);
  r = edge_region(44, 5);  // starts on the last point, loops it
  r.startOffset = 39, r.loopStart = 39, r.loopLength = 1, r.keyOffset = 127, r.interpolate = 1;
  loops.push_back(r);
  r = edge_region(55, 6);  // fractional loop of the whole sample from its second point
  r.loopStart = 3999, r.loopLength = 3999, r.loopFraction = 0xFF, r.keyOffset = -128, r.interpolate = 1;
  loops.push_back(r);
  r = edge_region(66, 1);  // key 69 at 22050 Hz: step 1.0 and a whole loop, so no Pi
  r.loopStart = 32, r.loopLength = 32, r.multiplyGain = 1;
  loops.push_back(r);
  r = edge_region(77, 1);  // loop start past the end
  r.loopStart = 100, r.loopLength = 64, r.tuningTable = 4, r.interpolate = 1;
  loops.push_back(r);
  r = edge_region(88, 2);  // long loop of a short sample, start inside
  r.startOffset = 15, r.loopStart = 2, r.loopLength = 14, r.loopFraction = 0x7F, r.tuningTable = 1;
  loops.push_back(r);
  // This loop ends exactly with the data, 10 + 3990 = 4000, and has no fraction.
  r = edge_region(99, 6);
  r.loopStart = 10, r.loopLength = 3990, r.tuningTable = 2, r.multiplyGain = 1;
  loops.push_back(r);
  // A loop on the last point, nearly two points long once the fraction is added: it ends at 1024
  // and begins just after 1022.
  r = edge_region(110, 3);
  r.loopStart = 1023, r.loopLength = 1, r.loopFraction = 0xFF, r.interpolate = 1, r.tuningTable = 9;
  loops.push_back(r);
  // 39 points and a quarter, ending at 40, so the loop begins at 0.75, still inside the data.
  r = edge_region(121, 5);
  r.loopStart = 1, r.loopLength = 39, r.loopFraction = 0x40, r.interpolate = 1, r.multiplyGain = 1, r.keyOffset = 60;
  loops.push_back(r);

  // The same samples played once, with and without interpolation.
  std::vector<BankRegion> once;
  for (uint32_t i = 0; i < 12; ++i) {
    // The sample number cycles through all seven while the key steps by 11, so the empty sample
    // gets a one-shot region too.
    BankRegion o = edge_region(static_cast<uint8_t>(i * 11), i % kEdgeSamples);
    o.oneShot = 1;
    o.interpolate = i % 2;
    o.multiplyGain = i % 3 == 0;
    o.tuningTable = static_cast<uint16_t>(i % 6);
    // Offsets from 0 to 77 points; region 7 asks for point 49 of the 8-point sample 0, far past
    // its end.
    o.startOffset = i * 7;
    // Alternates between the two ends of the signed range: region 2 gets 125, region 3 gets -125.
    o.keyOffset = static_cast<int8_t>(i % 2 == 0 ? 127 - i : -128 + i);
    once.push_back(o);
  }
  std::vector<BankRegion> enveloped = loops;
  for (size_t i = 0; i < enveloped.size(); ++i) {
    enveloped[i].envelope = {static_cast<uint16_t>(i), static_cast<uint16_t>(i % 2), static_cast<uint16_t>(i * 13 % 128),
                             static_cast<uint16_t>(i * 50)};
  }

  BankRegion& wraps_before = enveloped[6];  // would wrap before the first point: plays once
  // The data has 8 points, so the loop end comes back from 4 + 8 = 12 to 8, while the loop is 8 +
  // 1/16 points long. Its start would be -1/16, in front of the data.
  wraps_before.sample = 0, wraps_before.loopStart = 4, wraps_before.loopLength = 8, wraps_before.loopFraction = 0x10;
  wraps_before.tuningTable = 5;

  bank.instruments.push_back({.program = 0, .name = "loops", .layers = {loops, once}});
  // The second layer is empty on purpose, so this program also covers a layer without regions.
  bank.instruments.push_back({.program = 11, .name = "once", .layers = {once, {}}});
  bank.instruments.push_back({.program = 44, .name = "enveloped", .layers = {enveloped, loops}});
  bank.instruments.push_back({.program = 47, .name = "plain", .layers = {once, enveloped}});
  bank.instruments.push_back({.program = 127, .name = "mixed", .layers = {enveloped, once}});

  const uint8_t root_keys[] = {0, 1, 60, 127, 200, 255, 69, 12};
  const uint8_t pans[] = {0, 64, 127, 200};
  const uint8_t levels[] = {127, 255, 1};
  // The four properties repeat with periods 3, 4, 8 and 7, so they combine differently from key to
  // key. Key 35 gets level 1, pan 200, root key 127 and sample 0.
  for (uint32_t key = 35; key <= 81; ++key) {
    bank.percussion.push_back({.key = key,
                               .name = "drum",
                               .level = levels[key % 3],
                               .pan = pans[key % 4],
                               .rootKey = root_keys[key % 8],
                               .sample = key % kEdgeSamples});
  }
  return mediahost::BankWriter(bank).build();
}

enum class BankStream { File, Memory };

struct BoundsCase {
  uint32_t rate_code;
  BankStream stream;
  uint32_t last_sample;  // memory streams: the sample at the end of the image
};

std::string bounds_case_name(const testing::TestParamInfo<BoundsCase>& info) {
  const BoundsCase& c = info.param;
  return std::string(c.rate_code == MIDI_RATE_22050 ? "At22050" : "At44100") +
         (c.stream == BankStream::File ? "FileStream" : "MemoryStreamEndingWithSample" + std::to_string(c.last_sample));
}

class Bounds : public testing::TestWithParam<BoundsCase> {
 protected:
  // Order matters: the callbacks must be in the parameters before the decoder is created, because
  // it takes its blocks from them, and the image must be in place before the stream that points at
  // it.
  void SetUp() override {
    const BoundsCase& c = GetParam();
    image_ = edge_bank(c.last_sample);
    params_ = host_.params();
    params_.rateCode = c.rate_code;
    params_.polyphony = 64;
    // With one batch per call, check_voices() sees the voices after each batch and not just at the
    // end of a longer run.
    params_.batchesPerCall = 1;
    params_.reverbOn = 1;
    params_.chorusOn = 1;
    params_.callbacks = memory_.callbacks(host_.callbacks());
    if (c.stream == BankStream::File) {
      bank_ = host_.file_stream(image_.bytes);
    } else {
      // The image ends at the guard page, and with it the last sample's data.
      const uint32_t size = static_cast<uint32_t>(image_.bytes.size());
      // Confirms the premise of the memory cases: the chosen sample's data closes the image with
      // nothing after it, so the first byte past the sample is on the guard page.
      ASSERT_EQ(image_.layout.item_data(mediahost::BankListKind::Waves, c.last_sample) + kEdgeLengths[c.last_sample],
                size);
      uint8_t* at = memory_.at_page_end(size);
      std::memcpy(at, image_.bytes.data(), size);
      bank_ = MidiStream{nullptr, at, size, at, 0, MIDI_STREAM_MEMORY};
    }
    ASSERT_EQ(DecoderInitAlloc_MIDI(&bank_, &output_, &params_, &d_), MIDI_OK);
    const MidiEventTiming timing{1000, 1000000};  // one tick is one millisecond
    ASSERT_EQ(DecoderEventInit_MIDI(&timing, d_), MIDI_OK);
  }
  void TearDown() override {
    // TearDown() also runs after SetUp() has failed, when no decoder may exist.
    if (d_ != nullptr) {
      EXPECT_EQ(DecoderFree_MIDI(&bank_, &params_, &d_), MIDI_OK);
    }
    // Every block the decoder took must have come back. For memory streams one remains: the image
    // that SetUp() placed, which the fixture's GuardedMemory unmaps later.
    EXPECT_EQ(memory_.live_blocks(), GetParam().stream == BankStream::Memory ? 1u : 0u);
  }

  // One event, then the milliseconds that pass after it, batch by batch.
  void send(uint8_t status, uint8_t channel, uint8_t data1, uint8_t data2, uint32_t ms = 0) {
    const MidiEvent event{ms, channel, status, data1, data2, 0};
    int32_t result;
    do {
      // The sound itself is not examined, so each call starts with an empty output and overwrites
      // the last batch.
      output_.bytes = 0;
      result = DecodeEvent_MIDI(event, &output_, &bank_, &params_, d_);
      ASSERT_TRUE(result == MIDI_DECODE_MORE || result == MIDI_DECODE_NEED_EVENT) << result;
      check_voices();
      ++batches_;
    } while (result == MIDI_DECODE_MORE && !HasFatalFailure());
  }
  void control(uint8_t channel, uint8_t controller, uint8_t value, uint32_t ms = 0) {
    send(0xB0, channel, controller, value, ms);
  }
  // MIDI selects a registered parameter with controllers 101 and 100 and then writes its value
  // with 6 and 38, so the selection has to come first.
  void rpn(uint8_t channel, uint8_t number, uint8_t msb, uint8_t lsb) {
    control(channel, 101, 0);
    control(channel, 100, number);
    control(channel, 6, msb);
    control(channel, 38, lsb);
  }

  // Every sounding voice lies inside its sample: position and loop start not before the data,
  // the loop end not past it, and a looping voice before its loop end.
  void check_voices() {
    for (uint32_t i = 0; i < d_->voiceCount; ++i) {
      const MidiVoice& v = d_->voices[i];
      if (v.status == 0) continue;
      const MidiSample* sample = nullptr;
      // A voice is matched to its sample by the end address, since data plus length must equal the
      // voice's sampleEnd. A voice whose end agrees with no loaded sample fails below.
      for (const MidiSample* s : d_->patches.samples) {
        if (s != nullptr && s->data + s->length == v.sampleEnd) sample = s;
      }
      ASSERT_NE(sample, nullptr) << "voice " << i << " plays no loaded sample";
      heard_.insert(sample);
      kernels_.insert(static_cast<uint16_t>(v.flags & kKernelMask));
      ++voice_batches_;
      ASSERT_GE(v.position, sample->data) << "voice " << i;
      // A voice without a loop end or with length 0 is treated as playing once, and only the start
      // of the data is checked for it. Reads past the end are left to the guard page.
      if (v.loopEnd != nullptr && v.loopLength != 0) {
        ASSERT_LE(v.loopEnd, v.sampleEnd) << "voice " << i;
        ASSERT_LT(v.position, v.loopEnd) << "voice " << i;
        // A wrap takes off the loop length from a position at or after the loop end, so this
        // distance keeps it from landing in front of the data. A loop of 1.5 points needs the loop
        // end at least 2 points in.
        ASSERT_GE(v.loopEnd - sample->data, int64_t{v.loopLength} + (v.loopFrac != 0 ? 1 : 0)) << "voice " << i;
      }
    }
  }

  midi_test::TestHost host_;
  GuardedMemory memory_;
  mediahost::BankImage image_;
  MidiDecoderParams params_{};
  MidiStream bank_{};
  MidiOutputInfo output_{};
  MidiDecoder* d_ = nullptr;
  uint64_t batches_ = 0;
  uint64_t voice_batches_ = 0;
  std::set<const MidiSample*> heard_;
  // Holds the distinct kernel indices met, taken from the flags of sounding voices, and the test
  // uses it to judge its coverage.
  std::set<uint16_t> kernels_;
};

TEST_P(Bounds, EveryRegionAtEveryKeyStaysInsideItsSample) {
  struct Tuning {
    uint8_t bend_range, coarse, fine_msb, fine_lsb;
  };
  // Highest tuning with a range of 12, lowest with a range of 24, and the centre with 2. Together
  // with full bends these drive the step to its extremes in both directions.
  const Tuning tunings[] = {{12, 127, 127, 127}, {24, 0, 0, 0}, {2, 64, 64, 0}};
  const uint8_t reverb_sends[] = {0, 127, 64};
  const uint8_t chorus_sends[] = {0, 127, 1};
  for (uint32_t pass = 0; pass < 3; ++pass) {
    const Tuning& t = tunings[pass];
    for (uint8_t c = 0; c < 16; ++c) {
      rpn(c, 0, t.bend_range, 0);
      rpn(c, 1, t.fine_msb, t.fine_lsb);
      rpn(c, 2, t.coarse, 0);
      // Reverb moves by one place per channel and chorus by two, so channels 0, 1 and 2 over the
      // three passes meet all nine pairs of the two levels.
      control(c, 91, reverb_sends[(pass + c) % 3]);
      control(c, 93, chorus_sends[(pass + 2 * c) % 3]);
    }
    for (uint8_t ch = 0; ch < std::size(kEdgePrograms); ++ch) {
      send(0xC0, ch, kEdgePrograms[ch], 0);
      // Sixteen keys at a time, eight groups in all, so that every key sounds while the bends,
      // pressure and pedal below are applied to it.
      for (uint32_t first = 0; first < 128 && !HasFatalFailure(); first += 16) {
        for (uint32_t key = first; key < first + 16; ++key) send(0x90, ch, static_cast<uint8_t>(key), 127);
        // Bend to the top, then modulation and pressure at full, then bend to the bottom, each
        // with a few milliseconds to sound. The voices thus change pitch in the middle of a loop
        // and are not only started at an extreme.
        send(0xE0, ch, 0, 127, 3);
        control(ch, 1, 127);
        send(0xD0, ch, 127, 0, 3);
        send(0xE0, ch, 0, 0, 3);
        // The pedal goes down before half the keys are released, so those notes are held by it
        // until controller 64 returns to 0. The other half end with controller 123.
        control(ch, 64, 127);
        for (uint32_t key = first; key < first + 16; key += 2) send(0x80, ch, static_cast<uint8_t>(key), 0);
        send(0xE0, ch, 0, 100, 4);
        control(ch, 64, 0, 6);
        control(ch, 123, 0, 20);
        // Modulation, pressure and bend go back to rest so that the next group starts its notes
        // from a neutral state.
        control(ch, 1, 0);
        send(0xD0, ch, 0, 0);
        send(0xE0, ch, 0, 64, 2);
      }
      control(ch, 120, 0);
    }
    for (uint32_t key = 0; key < 128 && !HasFatalFailure(); ++key) {
      // Channel 9 is the tenth channel, which MIDI uses for drums. The bank has drums for keys 35
      // to 81 only, so this also plays keys without one.
      send(0x90, 9, static_cast<uint8_t>(key), static_cast<uint8_t>(key % 2 == 0 ? 127 : 1));
      send(0xE0, 9, 0, static_cast<uint8_t>(key % 3 == 0 ? 0 : 127), 1);
      control(9, 1, 127, 1);
    }
    send(0x00, 0, 0, 0, 300);  // let the drums run out
    control(9, 120, 0);
  }
  // Each sample gets one guarded block, the empty one included. A smaller count would mean that
  // some sample was never placed in front of a guard page.
  EXPECT_EQ(memory_.guarded_samples(), kEdgeSamples);
  EXPECT_GT(batches_, 10000u);
  // Every sample with data was heard, looping and not, through a good part of the kernels.
  EXPECT_EQ(heard_.size(), kEdgeSamples);
  EXPECT_GT(voice_batches_, 100000u);
  // Every pitched family (with and without Lp, Ml, In, Up), in most send combinations; at 22050
  // Hz steps of exactly 1.0 add the unpitched ones.
  std::set<uint16_t> families;
  // Removes the two send bits, so that kernels differing only in their sends count as one family.
  for (const uint16_t k : kernels_) families.insert(static_cast<uint16_t>(k & (Lp | Ml | In | Up | Pi)));
  for (uint16_t family = 16; family < 32; ++family) {
    // The range 16 to 31 also holds Up without In, for which there is no kernel. The 12 families
    // that remain must all have been met.
    if (kernel_present(family)) {
      EXPECT_EQ(families.count(family), 1u) << name_from_bits(family);
    }
  }
  if (GetParam().rate_code == MIDI_RATE_22050) {
    // Families without Pi: plain, Ml, and Lp with Ml. The last comes from the looping region at
    // key 66, which has multiplyGain set.
    for (const uint16_t family : {0, 2, 3}) EXPECT_EQ(families.count(family), 1u) << name_from_bits(family);
  }
  EXPECT_GE(kernels_.size(), 40u);
}

// For each rate there is one file stream and one memory stream per sample, so 2 x (1 + 7) = 16
// cases. Each sample has its turn in front of the image's guard page.
std::vector<BoundsCase> bounds_cases() {
  std::vector<BoundsCase> cases;
  for (const uint32_t rate : {MIDI_RATE_22050, MIDI_RATE_44100}) {
    cases.push_back({rate, BankStream::File, 0});
    for (uint32_t s = 0; s < kEdgeSamples; ++s) cases.push_back({rate, BankStream::Memory, s});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(GuardPages, Bounds, testing::ValuesIn(bounds_cases()), bounds_case_name);

// ---- Whole songs -----------------------------------------------------------------------------------
//
// The real songs rendered with a bank of every program and drum, built here from integer formulas
// (so the bank is the same bytes everywhere), in every output format and at both rates, with and
// without the effects. The digests of the PCM are recorded below and must come out the same on
// every platform: the synthesizer is integer-only.

// A 32-bit linear congruential generator: the same numbers everywhere.
struct Lcg {
  uint32_t state;
  int32_t next() {
    // Unsigned arithmetic wraps modulo 2 to the power 32 by definition, which keeps the sequence
    // portable. The result comes from the top byte, giving -128 to 127.
    state = state * 1664525u + 1013904223u;
    return static_cast<int32_t>(state >> 24) - 128;
  }
};

// Waves at a third of full scale, so that a song's mix seldom saturates and the digests see it.
std::vector<uint8_t> to_bytes(const std::vector<int32_t>& values) {
  std::vector<uint8_t> bytes;
  // Clamps first and then divides toward zero, so the bytes run from -42 to 42. The cast stores a
  // negative value in two's complement, -42 as 0xD6.
  for (const int32_t v : values) bytes.push_back(static_cast<uint8_t>(std::clamp(v, -128, 127) / 3));
  return bytes;
}

// Periodic waves (looped by whole periods) and decaying one-shots.
struct SongSample {
  std::vector<uint8_t> data;
  uint32_t period;      // 0 for one-shots
  int8_t key_offset;    // brings the wave's own pitch to its key at step 1.0
};

std::vector<SongSample> song_samples() {
  std::vector<SongSample> samples;
  // Writes whole periods only, so a loop whose length is a multiple of the period joins without a
  // jump. The shape receives the place within the period and the period itself.
  auto periodic = [&](uint32_t period, uint32_t periods, int8_t key_offset, auto shape) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < period * periods; ++i) v.push_back(shape(i % period, period));
    samples.push_back({to_bytes(v), period, key_offset});
  };
  periodic(100, 30, 12, [](uint32_t i, uint32_t p) { return static_cast<int32_t>(i * 255 / p) - 128; });  // saw
  periodic(80, 40, 8, [](uint32_t i, uint32_t p) { return i < p / 2 ? 100 : -100; });                    // square
  periodic(64, 50, 4, [](uint32_t i, uint32_t p) {  // triangle
    const auto x = static_cast<int32_t>(i * 512 / p);
    return x < 256 ? x - 128 : 383 - x;
  });
  periodic(128, 25, 16, [](uint32_t i, uint32_t p) {  // parabolic sine
    const auto x = static_cast<int32_t>(i * 256 / p) - 128;  // -128..127
    // The value is a parabola for each half of the period: x = -128 and x = 0 give 0, x = -64
    // gives -128, and x = 64 gives 128, which to_bytes() clamps to 127.
    const int32_t h = x < 0 ? x + 64 : 64 - x;              // peaks at +-64
    return x < 0 ? -(4096 - h * h) / 32 + 0 : (4096 - h * h) / 32;
  });
  periodic(90, 30, 11, [](uint32_t i, uint32_t p) { return i < p / 4 ? 110 : -40; });  // pulse
  periodic(150, 20, 19, [](uint32_t i, uint32_t p) {                                  // organ
    return (i < p / 2 ? 60 : -60) + static_cast<int32_t>(i * 120 / p) - 60;
  });
  // The shape is called once per point in rising order, which the noise shapes rely on because
  // they keep state from one call to the next.
  auto once = [&](uint32_t length, auto shape) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < length; ++i) v.push_back(shape(i, length));
    samples.push_back({to_bytes(v), 0, 0});
  };
  // One generator serves all the noise samples in turn. Reordering the samples or changing a
  // length would alter every later one, and with it the recorded digests.
  Lcg noise{12345};
  once(3001, [&](uint32_t i, uint32_t n) { return noise.next() * static_cast<int32_t>(n - i) / static_cast<int32_t>(n); });
  int32_t previous = 0;
  once(1499, [&](uint32_t i, uint32_t n) {  // hat: differentiated noise
    const int32_t x = noise.next();
    const int32_t y = (x - previous) / 2;
    previous = x;
    return y * static_cast<int32_t>(n - i) / static_cast<int32_t>(n);
  });
  once(4000, [](uint32_t i, uint32_t n) {  // kick: a falling square sweep
    // The period grows from 40 points at the start to 199 at the end, so the pitch drops while the
    // factor (n - i) / n fades it out.
    const uint32_t period = 40 + i / 25;
    return ((i / (period / 2)) % 2 == 0 ? 120 : -120) * static_cast<int32_t>(n - i) / static_cast<int32_t>(n);
  });
  once(6003, [&](uint32_t i, uint32_t n) {  // pluck: a repeated noise burst, fading
    // The burst is static and outlives the call, so it is filled afresh at the first point each
    // time the samples are built. Its 101 values then repeat, which gives the noise a pitch.
    static std::vector<int32_t> burst;
    if (i == 0) {
      burst.clear();
      for (int k = 0; k < 101; ++k) burst.push_back(noise.next());
    }
    return burst[i % 101] * static_cast<int32_t>(n - i) / static_cast<int32_t>(n);
  });
  once(201, [](uint32_t i, uint32_t) { return i < 4 ? 127 : (i % 2 == 0 ? 20 : -20); });  // click
  return samples;
}

mediahost::BankDescription song_bank() {
  const std::vector<SongSample> samples = song_samples();
  // Must equal the number of periodic() calls in song_samples(). A larger value would let a
  // one-shot with period 0 be used as a looping wave.
  const uint32_t periodic = 6;  // samples 0..5 loop; 6.. are one-shots
  mediahost::BankDescription bank;
  bank.bankId = 7;
  for (uint32_t s = 0; s < samples.size(); ++s) bank.samples.push_back({.number = s, .name = "song", .data = samples[s].data});
  for (uint32_t p = 0; p < 128; ++p) {
    mediahost::BankInstrument instrument{.program = p, .name = "program"};
    for (uint32_t layer = 0; layer < (p % 8 == 3 ? 2u : 1u); ++layer) {
      const uint8_t low_keys[] = {0, 48, 72, 96};
      for (uint32_t r = 0; r < 4; ++r) {
        mediahost::BankRegion region;
        region.lowKey = low_keys[r];
        const bool effect = p >= 112 && p < 120;
        // Programs 112 to 119 draw on the five one-shots. The others take one of the six waves,
        // and a second layer uses the wave three places on: program 3 at region 0 has sample 3 on
        // one layer and sample 0 on the other.
        const uint32_t s = effect ? periodic + (p + r) % 5 : (p + r + layer * 3) % periodic;
        region.sample = s;
        region.keyOffset = samples[s].key_offset;
        region.interpolate = (p + layer) % 2;
        region.multiplyGain = (p / 2) % 2;
        // Only second layers use a tuning table other than 0. Program 11, for instance, gets table
        // (11 / 4) % 6 = 2.
        region.tuningTable = static_cast<uint16_t>(layer == 0 ? 0 : (p / 4) % 6);
        region.level = static_cast<uint8_t>(90 + (p * 7 + r) % 38);
        region.oneShot = effect;
        if (!effect) {
          const uint32_t period = samples[s].period;
          // A loop starts at most 5 periods in and is at most 8 long, so it ends by period 13. The
          // shortest wave has 20 periods, so each loop fits inside its data.
          region.loopStart = period * (2 + r);
          region.loopLength = period * (4 + p % 5);
          // Adds nothing, a quarter, a half or three quarters of a point to the loop, depending on
          // the program.
          region.loopFraction = (p % 4) * 0x40 % 256;
          region.startOffset = p % 3 == 0 ? period / 2 : 0;
        }
        region.envelope = {static_cast<uint16_t>(p % 5 * 10), static_cast<uint16_t>(p % 7 * 100),
                           static_cast<uint16_t>(40 + p % 88), static_cast<uint16_t>(47 + p % 9 * 50)};
        instrument.layers[layer].push_back(region);
      }
    }
    bank.instruments.push_back(instrument);
  }
  for (uint32_t key = 35; key <= 81; ++key) {
    uint32_t s = periodic + key % 5;
    // Keys 35 and 36 take the falling sweep, 38 and 40 the fading noise, 42, 44 and 46 the
    // differentiated noise. The other keys keep the rotation above.
    if (key == 35 || key == 36) s = periodic + 2;
    if (key == 38 || key == 40) s = periodic;
    if (key == 42 || key == 44 || key == 46) s = periodic + 1;
    const uint8_t roots[] = {0, 60, 48, 72, 66};
    bank.percussion.push_back({.key = key,
                               .name = "drum",
                               .level = static_cast<uint8_t>(100 + key % 28),
                               .pan = static_cast<uint8_t>(key * 29 % 128),
                               .rootKey = roots[key % 5],
                               .sample = s});
  }
  return bank;
}

// FNV-1a: XOR with the byte, then multiply, modulo 2 to the power 64. The running hash goes in and
// out, so data hashed in pieces gives the same result as in one go.
uint64_t fnv1a(uint64_t hash, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

// The digest belongs to the exact combination of the other fields and to the bytes of the song
// bank. A change to any of them calls for a new value.
struct SongCase {
  const char* file;
  uint32_t rate;
  uint32_t channels, bits;
  bool reverb, chorus;
  uint64_t digest;
};

constexpr uint32_t kSongSeconds = 30;  // rendered from the start of each song

// Every song at both rates; the formats and effects rotate so that each appears at each rate.
const SongCase kSongCases[] = {
    {"music000.mid", 22050, 2, 16, false, false, 0xC6B0C46697BD5555ull},
    {"music001.mid", 22050, 2, 8, true, false, 0x6644DE5029418003ull},
    {"music002.mid", 22050, 1, 16, false, true, 0x34E75467CC862FB2ull},
    {"music003.mid", 22050, 1, 8, true, true, 0x5A5077D5012265DFull},
    {"music004.mid", 22050, 2, 16, true, true, 0xC335C2D047F6F018ull},
    {"music005.mid", 22050, 2, 8, false, false, 0x7D5BFD8D1D30EC06ull},
    {"music006.mid", 22050, 1, 16, true, false, 0xBDF6C95B18519300ull},
    {"music007.mid", 22050, 1, 8, false, true, 0x6FD15C741DCCF5B2ull},
    {"music008.mid", 22050, 2, 16, false, true, 0x553FB9416DD9A0E5ull},
    {"music009.mid", 22050, 2, 8, true, true, 0xDDC8810F2E784D3Bull},
    {"music000.mid", 44100, 1, 8, true, true, 0xC3AD062ADCB622C9ull},
    {"music001.mid", 44100, 1, 16, false, false, 0x9F3D69151393824Bull},
    {"music002.mid", 44100, 2, 8, true, false, 0x00B320EFEDB36709ull},
    {"music003.mid", 44100, 2, 16, false, true, 0x47B056ED957D20BAull},
    {"music004.mid", 44100, 1, 8, false, false, 0x379D0D785951FDFBull},
    {"music005.mid", 44100, 1, 16, true, true, 0x3274AB9C1F4D2489ull},
    {"music006.mid", 44100, 2, 8, false, true, 0x985A71B5725F045Cull},
    {"music007.mid", 44100, 2, 16, true, false, 0x3BF2C21F2E7752A7ull},
    {"music008.mid", 44100, 1, 16, true, true, 0x61127612A3CDA2A2ull},
    {"music009.mid", 44100, 2, 16, false, false, 0x77AF22A2843D8B17ull},
};

std::string song_case_name(const testing::TestParamInfo<SongCase>& info) {
  const SongCase& c = info.param;
  std::string name = std::string(c.file).substr(0, 8) + "At" + std::to_string(c.rate) +
                     format_name({c.channels, c.bits});
  if (c.reverb) name += "Reverb";
  if (c.chorus) name += "Chorus";
  return name;
}

// The first `seconds` of the decoder's open song: the digest of the PCM, its bytes, and how many of
// them are not zero.
struct Rendered {
  uint64_t digest, bytes, loud;
};

Rendered render_seconds(mediahost::Decoder& decoder, uint32_t seconds) {
  // Widened to 64 bits before multiplying. 30 seconds at 22050 Hz with four bytes per frame come
  // to 2646000 bytes.
  const uint64_t wanted = uint64_t{seconds} * decoder.options().sample_rate * decoder.frame_bytes();
  // The first value is the standard 64-bit FNV offset basis, the same start that the bank digests
  // use.
  Rendered r{0xCBF29CE484222325ull, 0, 0};
  while (r.bytes < wanted && !decoder.finished()) {
    std::span<const uint8_t> pcm = decoder.decode();
    // Cuts the last piece to the bytes still wanted, so the digest does not depend on how much one
    // decode() call delivers.
    pcm = pcm.first(std::min<uint64_t>(pcm.size(), wanted - r.bytes));
    r.digest = fnv1a(r.digest, pcm);
    r.bytes += pcm.size();
    for (const uint8_t b : pcm) r.loud += b != 0;
  }
  // A song that finishes early fails here, and its digest then covers less than the stated time.
  EXPECT_EQ(r.bytes, wanted);
  return r;
}

// Writes 16 upper-case digits after 0x, the form used in the tables apart from the suffix, so that
// the printed value can be compared with them directly.
std::string hex(uint64_t digest) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << std::setfill('0') << std::setw(16) << digest;
  return out.str();
}

class Songs : public testing::TestWithParam<SongCase> {};

TEST_P(Songs, RenderToTheirRecordedDigests) {
  const SongCase& c = GetParam();
  const std::filesystem::path path = std::filesystem::path("/usr/share/planetblupi/music") / c.file;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "needs the Debian package planetblupi-music-midi (CI installs it)";
  // Built once per process and shared by every case. Each decoder gets a reference to the same
  // constant bytes.
  static const auto bank = std::make_shared<const mediahost::Bytes>(mediahost::BankWriter(song_bank()).build().bytes);
  mediahost::DecoderOptions options;
  options.sample_rate = c.rate;
  options.channels = c.channels;
  options.bits = c.bits;
  options.polyphony = 64;
  options.reverb = c.reverb;
  options.chorus = c.chorus;
  options.batches_per_call = 50;
  // The rate also selects how the bank is read, so the recorded digests at 22050 Hz go through a
  // memory stream and those at 44100 Hz through callbacks.
  options.bank_stream = c.rate == 22050 ? mediahost::StreamKind::Memory : mediahost::StreamKind::Callbacks;
  mediahost::Decoder decoder(mediahost::Source::bytes(bank), options);
  decoder.open_song(mediahost::Source::file(path));
  const Rendered r = render_seconds(decoder, kSongSeconds);
  // Guards against recording or accepting the digest of near silence: more than a quarter of the
  // bytes must differ from zero.
  EXPECT_GT(r.loud, r.bytes / 4) << "the song is heard";
  EXPECT_EQ(r.digest, c.digest) << hex(r.digest);
}

INSTANTIATE_TEST_SUITE_P(RealSongs, Songs, testing::ValuesIn(kSongCases), song_case_name);

// ---- Golden digests --------------------------------------------------------------------------------
//
// Determinism beyond the whole-song digests above: two more banks (the built-in default bank, and a
// small bank written with odd layouts) beside the formula bank, polyphony at both ends, uneven
// levels, and every case played twice, with other batches per call and the other stream kinds for
// bank and song, to the one recorded digest: the PCM depends on neither. The banks' own bytes have
// recorded digests as well, so that a mismatch on some platform points at the bank rather than at
// the renderer.

enum class GoldenBank { Formula, Default, Odd };

// Every program and drum on five samples of odd lengths with sparse numbers, items written in
// reverse order, the lists in another order than usual with unrelated chunks among them, some index
// entries pointing at a list's first chunk (the reader then searches forward), layers of one to
// twelve regions, one-shots, loop fractions and every tuning table, and a bank number above 255.
mediahost::BankDescription odd_bank() {
  mediahost::BankDescription bank;
  bank.bankId = 300;
  const uint32_t numbers[] = {0, 3, 7, 11, 12};
  const uint32_t lengths[] = {777, 1001, 333, 2049, 65};
  // Each period divides its length: 777 = 21 x 37, 1001 = 11 x 91, 333 = 3 x 111, 2049 = 3 x 683
  // and 65 = 5 x 13.
  const uint32_t periods[] = {37, 91, 111, 683, 13};
  for (uint32_t i = 0; i < 5; ++i) {
    std::vector<int32_t> wave;
    for (uint32_t n = 0; n < lengths[i]; ++n) {
      const auto x = static_cast<int32_t>(n % periods[i] * 256 / periods[i]);
      // Samples with an even place in the list are saws from -128 up. Those with an odd place are
      // triangles that rise to 126, turn at 127 and fall to -127.
      wave.push_back(i % 2 == 0 ? x - 128 : (x < 128 ? 2 * x - 128 : 383 - 2 * x));
    }
    bank.samples.push_back({.number = numbers[i], .name = "odd " + std::to_string(i), .data = to_bytes(wave)});
  }
  // Counts down from 127 to 0: the comparison sees the value before the decrement, so the unsigned
  // counter stops after 0 has been handled.
  for (uint32_t p = 128; p-- > 0;) {
    mediahost::BankInstrument instrument{.program = p, .name = "odd"};
    // Every fourth program has twelve regions, the others one to three. The low keys below divide
    // the keyboard evenly, so three regions begin at 0, 42 and 85.
    const uint32_t regions = p % 4 == 0 ? 12 : 1 + p % 3;
    for (uint32_t layer = 0; layer < (p % 4 == 1 ? 2u : 1u); ++layer) {
      for (uint32_t r = 0; r < regions; ++r) {
        const uint32_t i = (p + r + layer) % 5;
        mediahost::BankRegion region;
        region.lowKey = static_cast<uint8_t>(r * 128 / regions);
        region.sample = numbers[i];
        region.keyOffset = static_cast<int8_t>(static_cast<int32_t>(p % 7) - 3);
        region.interpolate = (p + r) % 2;
        region.multiplyGain = (p / 3) % 2;
        region.tuningTable = static_cast<uint16_t>((p + r) % 7);  // 6 plays as table 0
        region.level = static_cast<uint8_t>(60 + (p * 5 + r) % 68);
        region.oneShot = p % 4 == 2;
        if (!region.oneShot) {
          region.loopStart = lengths[i] / 3;
          // The loop ends one point before the data does: for 777 points it starts at 259, is 517
          // long and ends at 776. Unlike in the formula bank, it is not a whole number of periods.
          region.loopLength = lengths[i] - lengths[i] / 3 - 1;
          region.loopFraction = (p * 37) % 256;
        }
        region.envelope = {static_cast<uint16_t>(p % 3 * 7), static_cast<uint16_t>(p % 5 * 60),
                           static_cast<uint16_t>(30 + p % 97), static_cast<uint16_t>(20 + p % 11 * 30)};
        instrument.layers[layer].push_back(region);
      }
    }
    bank.instruments.push_back(instrument);
  }
  for (uint32_t key = 82; key-- > 35;) {
    bank.percussion.push_back({.key = key,
                               .name = "odd drum",
                               .level = static_cast<uint8_t>(80 + key % 48),
                               .pan = static_cast<uint8_t>(key * 53 % 128),
                               .rootKey = static_cast<uint8_t>(key % 3 == 0 ? 0 : 40 + key % 40),
                               .sample = numbers[key % 5]});
  }
  using mediahost::BankListKind;
  using mediahost::BankPart;
  // Payloads of 5 and 3 bytes have odd lengths, for which the RIFF format adds a pad byte, so a
  // reader that forgets it loses its place.
  bank.form = {BankPart::Header, mediahost::RiffChunk::plain("JUNK", {1, 2, 3, 4, 5}), BankPart::Index,
               BankPart::Formats, BankPart::Percussion, BankPart::Waves, BankPart::Instruments};
  for (auto& list : bank.lists) {
    list.before.push_back(mediahost::RiffChunk::plain("junk", {9, 8, 7}));
    list.after.push_back(mediahost::RiffChunk::plain("tail", {}));
  }
  // Affects programs 0, 9, 18 and so on up to 126. The first chunk of the list is the junk chunk
  // inserted above, so following the entry does not lead straight to the instrument.
  for (uint32_t p = 0; p < 128; p += 9) bank.index_of(BankListKind::Instruments).entries[p] = mediahost::IndexEntry::raw(12);
  bank.index_of(BankListKind::Percussion).entries[1] = mediahost::IndexEntry::raw(12);  // key 36
  bank.index_of(BankListKind::Waves).entries[7] = mediahost::IndexEntry::raw(12);
  // Sends the format lookup of sample 11 to the first item of the format list instead of its own.
  bank.index_of(BankListKind::Formats).entries[11] = mediahost::IndexEntry::item(0);
  return bank;
}

std::shared_ptr<const mediahost::Bytes> golden_bank(GoldenBank which) {
  // All three banks are built on the first call, whichever one is asked for, and then kept for the
  // whole run. The callers share constant bytes and cannot change a bank for each other.
  static const auto formula = std::make_shared<const mediahost::Bytes>(mediahost::BankWriter(song_bank()).build().bytes);
  static const auto built_in =
      std::make_shared<const mediahost::Bytes>(mediahost::BankWriter(mediahost::default_bank_description()).build().bytes);
  static const auto odd = std::make_shared<const mediahost::Bytes>(mediahost::BankWriter(odd_bank()).build().bytes);
  return which == GoldenBank::Formula ? formula : which == GoldenBank::Default ? built_in : odd;
}

const char* golden_bank_name(GoldenBank which) {
  return which == GoldenBank::Formula ? "FormulaBank" : which == GoldenBank::Default ? "DefaultBank" : "OddBank";
}

TEST(GoldenBanks, BytesHaveTheirRecordedDigests) {
  const std::pair<GoldenBank, uint64_t> banks[] = {
      {GoldenBank::Formula, 0x185A8F026D248219ull},
      {GoldenBank::Default, 0xA65482EB20CF9C68ull},
      {GoldenBank::Odd, 0x4C6F9859F1DA9E8Full},
  };
  for (const auto& [which, digest] : banks) {
    const uint64_t got = fnv1a(0xCBF29CE484222325ull, *golden_bank(which));
    EXPECT_EQ(got, digest) << golden_bank_name(which) << " " << hex(got);
  }
}

struct GoldenCase {
  const char* file;
  GoldenBank bank;
  uint32_t rate, channels, bits;
  bool reverb, chorus;
  int32_t polyphony;
  uint32_t left, right;
  // A change from many batches per call to one, or from 1 to 37, moves every boundary between
  // decode calls.
  uint32_t batches;  // the first play; the second takes 1, or 37 when this is 1
  mediahost::StreamKind bank_stream, song_stream;  // the first play; the second takes the others
  uint64_t digest;
};

constexpr uint32_t kGoldenSeconds = 12;

using enum mediahost::StreamKind;
const GoldenCase kGoldenCases[] = {
    {"music000.mid", GoldenBank::Default, 22050, 2, 16, true, true, 64, 127, 127, 50, Memory, Memory, 0xF65C2442B9748734ull},
    {"music003.mid", GoldenBank::Default, 44100, 1, 8, false, false, 24, 100, 100, 1, Callbacks, Memory, 0x213D1EE25791FE0Full},
    {"music006.mid", GoldenBank::Default, 44100, 2, 8, true, false, 24, 127, 40, 7, Memory, Callbacks, 0xB0F1A46C46B17B94ull},
    {"music009.mid", GoldenBank::Default, 22050, 1, 16, false, true, 64, 90, 0, 200, Callbacks, Callbacks, 0x20C7BBBDCF891271ull},
    {"music001.mid", GoldenBank::Formula, 22050, 2, 16, true, true, 24, 127, 127, 3, Callbacks, Memory, 0xAF7F4CA083EF8D99ull},
    {"music004.mid", GoldenBank::Formula, 44100, 2, 16, false, true, 24, 64, 127, 1, Memory, Callbacks, 0x133E666C7D012AE0ull},
    {"music007.mid", GoldenBank::Formula, 22050, 1, 8, true, false, 64, 0, 127, 64, Memory, Memory, 0x9AE9A95598DDC50Aull},
    {"music002.mid", GoldenBank::Odd, 22050, 2, 16, true, true, 64, 127, 127, 10, Memory, Callbacks, 0x22F0F4BF8A788187ull},
    {"music005.mid", GoldenBank::Odd, 44100, 1, 16, false, false, 24, 127, 127, 1, Callbacks, Memory, 0xE2A5F26F36688E8Eull},
    {"music008.mid", GoldenBank::Odd, 22050, 2, 8, true, false, 40, 33, 99, 23, Callbacks, Callbacks, 0x75C3BFF7EF147546ull},
    {"music003.mid", GoldenBank::Odd, 44100, 2, 16, false, true, 64, 127, 127, 5, Memory, Memory, 0xF23BBE5F79A3F770ull},
};

std::string golden_case_name(const testing::TestParamInfo<GoldenCase>& info) {
  const GoldenCase& c = info.param;
  std::string name = std::string(c.file).substr(0, 8) + golden_bank_name(c.bank) + "At" + std::to_string(c.rate) +
                     format_name({c.channels, c.bits}) + "Polyphony" + std::to_string(c.polyphony) + "Levels" +
                     std::to_string(c.left) + "_" + std::to_string(c.right);
  if (c.reverb) name += "Reverb";
  if (c.chorus) name += "Chorus";
  return name;
}

// The digest of the first kGoldenSeconds of a case played with the given batches and streams.
uint64_t golden_digest(const GoldenCase& c, uint32_t batches, mediahost::StreamKind bank_stream,
                       mediahost::StreamKind song_stream) {
  mediahost::DecoderOptions options;
  options.sample_rate = c.rate;
  options.channels = c.channels;
  options.bits = c.bits;
  options.reverb = c.reverb;
  options.chorus = c.chorus;
  options.polyphony = c.polyphony;
  options.left_level = c.left;
  options.right_level = c.right;
  options.batches_per_call = batches;
  options.bank_stream = bank_stream;
  options.song_stream = song_stream;
  mediahost::Decoder decoder(mediahost::Source::bytes(golden_bank(c.bank)), options);
  decoder.open_song(mediahost::Source::file(std::filesystem::path("/usr/share/planetblupi/music") / c.file));
  const Rendered r = render_seconds(decoder, kGoldenSeconds);
  EXPECT_GT(r.loud, r.bytes / 8) << "the song is heard";
  return r.digest;
}

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, RendersToItsRecordedDigestWhateverTheBatchesPerCallAndStreamKinds) {
  const GoldenCase& c = GetParam();
  if (!std::filesystem::exists(std::filesystem::path("/usr/share/planetblupi/music") / c.file)) {
    GTEST_SKIP() << "needs the Debian package planetblupi-music-midi (CI installs it)";
  }
  // Swaps each stream kind for the other, so a case with both in memory is played a second time
  // with both through callbacks.
  auto other = [](mediahost::StreamKind k) { return k == Memory ? Callbacks : Memory; };
  const uint64_t first = golden_digest(c, c.batches, c.bank_stream, c.song_stream);
  const uint64_t second = golden_digest(c, c.batches == 1 ? 37 : 1, other(c.bank_stream), other(c.song_stream));
  EXPECT_EQ(first, c.digest) << hex(first);
  // The second play is compared with the first and not with the recorded value. If only the check
  // above fails, the sound itself has changed; if this one fails, the output depends on batching
  // or on the stream kind.
  EXPECT_EQ(second, first) << "batches per call and stream kinds change nothing";
}

INSTANTIATE_TEST_SUITE_P(RealSongs, Golden, testing::ValuesIn(kGoldenCases), golden_case_name);

}  // namespace
