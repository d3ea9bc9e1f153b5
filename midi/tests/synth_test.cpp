// Synthesis control: the voice record and its lifecycle, pitch and tuning tables, bends and
// retuning, shift codes, envelopes and the two oscillators.
#include "synth/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <tuple>
#include <vector>

#include "banks.h"
#include "synth/gen/lfo_spans.h"
#include "decoder/decoder.h"
#include "test_host.h"

namespace {

// ---- Reference arithmetic (double precision, from the rules) --------------------------------

// 2^(num / den), whole octaves split off so that exp2 works on an exponent in [0, 1).
double pow2(long num, long den) {
  long q = num / den;
  long r = num % den;
  // C++ division truncates toward zero, so a negative remainder is moved up by one octave: -1/12
  // becomes octave -1 with remainder 11, that is 2^(11/12) / 2.
  if (r < 0) {
    r += den;
    q -= 1;
  }
  return std::ldexp(std::exp2(static_cast<double>(r) / static_cast<double>(den)), static_cast<int>(q));
}

// Distance of v from the nearest rounding tie (x.5).
double tie_distance(double v) { return std::fabs(v - std::floor(v) - 0.5); }

// Joins the two words into one 32.32 fixed-point number, where 1.0 is 2^32, so steps can be
// compared and multiplied as single integers.
uint64_t step64(uint32_t whole, uint32_t fraction) { return (uint64_t{whole} << 32) | fraction; }
uint64_t step64(const MidiTuningEntry& e) { return step64(e.whole, e.fraction); }

// The shift as defined: bit length of the whole part, less 1 when the fraction is 0.
uint16_t shift_by_definition(uint32_t whole, uint32_t fraction) {
  uint16_t length = 0;
  for (uint32_t w = whole; w != 0; w >>= 1) ++length;
  // The length test keeps a step of 0 + 0 at shift 0 instead of wrapping to 65535. For example 4 +
  // 0 has length 3 and gives 2, while 7 + 1 gives 3.
  return length != 0 && fraction == 0 ? length - 1 : length;
}

struct Step {
  uint32_t whole;
  uint32_t fraction;
};

// Every entry of the six tuning tables at both output rates, plus words at the edges.
std::vector<Step> sample_steps() {
  std::vector<Step> steps;
  for (const MidiTuningEntry* table : gTuneTable) {
    for (uint32_t i = 0; i < kTuningEntries; ++i) {
      const uint64_t s = step64(table[i]);
      steps.push_back({table[i].whole, table[i].fraction});
      // Adds half the step as well, split back into two words: 1.5 becomes 0 and 0xC0000000.
      steps.push_back({static_cast<uint32_t>(s >> 33), static_cast<uint32_t>(s >> 1)});
    }
  }
  // 0x1FFF and 0x2000 lie on either side of the lowest step bit that a bend keeps below 1.0. A
  // whole part of 0x7FFFF keeps the step under 2^51, which the exact-product test relies on; a
  // larger one would overflow its 64-bit products.
  for (Step s :
       {Step{0, 1}, Step{0, 0x1FFF}, Step{0, 0x2000}, Step{0, 0xFFFFFFFF}, Step{1, 0}, Step{1, 0xFFFFFFFF},
        Step{3, 0}, Step{63, 0xFFFFFFFF}, Step{1000, 0x12345678}, Step{0x7FFFF, 0xFFFFFFFF}}) {
    steps.push_back(s);
  }
  return steps;
}

// ---- Tables ----------------------------------------------------------------------------------

struct TuningRule {
  const char* name;
  const MidiTuningEntry* table;
  long den;  // entry i = 2^(((i - 69) * scale + offset) / den)
  long scale;
  long offset;
};

// GoogleTest calls this to describe the parameter in its messages; without it, it would print the
// struct's raw bytes.
void PrintTo(const TuningRule& rule, std::ostream* os) { *os << rule.name; }

class TuningTable : public testing::TestWithParam<TuningRule> {};

TEST_P(TuningTable, EveryEntryIsItsRuleRoundedToNearestWithItsShift) {
  const TuningRule& rule = GetParam();
  for (long i = 0; i < static_cast<long>(kTuningEntries); ++i) {
    // Index 69 with offset 0 is a step of 1.0. Index 72 of gTuningTable0 gives 3 / 12, so 2^0.25,
    // or 0x1306FE0A3 in units of 2^-32.
    const long num = (i - 69) * rule.scale + rule.offset;
    const double exact = std::ldexp(pow2(num, rule.den), 32);
    const MidiTuningEntry& e = rule.table[i];
    EXPECT_EQ(step64(e), static_cast<uint64_t>(std::llround(exact))) << rule.name << "[" << i << "]";
    // Shows that the double reference is far enough from a rounding tie to be trusted. The largest
    // values, near 57 x 2^32, have a double spacing of about 0.00003, so 0.00025 leaves several
    // units of room. Whole octaves are exact powers of two and need no such check.
    if (num % rule.den != 0) {
      EXPECT_GT(tie_distance(exact), 0.00025) << rule.name << "[" << i << "]";
    }
    EXPECT_EQ(e.shift, shift_by_definition(e.whole, e.fraction)) << rule.name << "[" << i << "]";
    EXPECT_EQ(e.shift, step_shift(e.whole, e.fraction));
    EXPECT_EQ(e.zero, 0);
  }
}

// The denominator sets how far apart neighbouring entries are: 12 is a semitone, 24 half of one,
// 36 a third and 72 a sixth. The 1200 rows count in cents, which lets them sit 5 cents above or
// below the semitone grid.
INSTANTIATE_TEST_SUITE_P(Tables, TuningTable,
                         testing::Values(TuningRule{"gTuningTable0", gTuningTable0, 12, 1, 0},
                                         TuningRule{"gTuningTable1", gTuningTable1, 1200, 100, 5},
                                         TuningRule{"gTuningTable2", gTuningTable2, 1200, 100, -5},
                                         TuningRule{"gTuningTable3", gTuningTable3, 24, 1, 0},
                                         TuningRule{"gTuningTable4", gTuningTable4, 72, 1, 0},
                                         TuningRule{"gTuningTable5", gTuningTable5, 36, 1, 0},
                                         TuningRule{"gBaseTable", gBaseTable, 12, 1, 0}),
                         [](const testing::TestParamInfo<TuningRule>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores; a new row must keep to that.
                           return std::string(info.param.name);
                         });

TEST(Tables, TuningTablesHoldTheirTellingRows) {
  struct Row {
    const MidiTuningEntry* table;
    int index;
    double step;
  };
  const Row rows[] = {
      {gTuningTable0, 0, 0.018581},   {gTuningTable0, 57, 0.5},        {gTuningTable0, 69, 1.0},
      {gTuningTable0, 81, 2.0},       {gTuningTable0, 139, 57.017518}, {gTuningTable1, 69, 1.002892},
      {gTuningTable2, 69, 0.997116},  {gTuningTable3, 57, 0.707107},   {gTuningTable3, 81, 1.414214},
      {gTuningTable3, 139, 7.550995}, {gTuningTable4, 57, 0.890899},   {gTuningTable4, 139, 1.961860},
      {gTuningTable5, 57, 0.793701},  {gTuningTable5, 139, 3.848895},
  };
  for (const Row& row : rows) {
    // The steps are written to six decimals, so half a unit of the last one is the tolerance.
    EXPECT_NEAR(std::ldexp(static_cast<double>(step64(row.table[row.index])), -32), row.step, 0.5e-6)
        << "index " << row.index;
  }
}

TEST(Tables, TuningEntriesAtTheOctaveAndThirdHoldTheirExactWords) {
  const MidiTuningEntry& e72 = gTuningTable0[72];
  EXPECT_EQ(e72.whole, 1u);
  EXPECT_EQ(e72.fraction, 0x306FE0A3u);  // 2^(3/12) rounded to nearest
  EXPECT_EQ(e72.shift, 1);
  EXPECT_EQ(gTuningTable0[81].whole, 2u);
  EXPECT_EQ(gTuningTable0[81].fraction, 0u);
  EXPECT_EQ(gTuningTable0[81].shift, 1);
  EXPECT_EQ(gTuningTable0[69].whole, 1u);
  EXPECT_EQ(gTuningTable0[69].fraction, 0u);
  EXPECT_EQ(gTuningTable0[69].shift, 0);
}

TEST(Tables, TuneTableListsTheSixTablesInOrderAndBaseTableCopiesTheFirst) {
  const MidiTuningEntry* expected[] = {gTuningTable0, gTuningTable1, gTuningTable2,
                                       gTuningTable3, gTuningTable4, gTuningTable5};
  for (uint32_t t = 0; t < kTuningTables; ++t) EXPECT_EQ(gTuneTable[t], expected[t]) << t;
  // The base table must be separate storage with equal contents, not an alias of the first table.
  // The byte comparison covers the shift and zero fields too.
  EXPECT_NE(static_cast<const void*>(gBaseTable), static_cast<const void*>(gTuningTable0));
  EXPECT_EQ(std::memcmp(gBaseTable, gTuningTable0, sizeof gBaseTable), 0);
}

TEST(Tables, EveryBendFactorIsItsRuleRoundedToNearest) {
  for (long range = 0; range <= 12; ++range) {
    for (long position = 0; position < 128; ++position) {
      const long num = range * (position - 64);
      // There are 64 positions below the centre but only 63 above, so each half has its own
      // denominator (64 x 12 and 63 x 12) and both ends reach the full range. Range 2 at position
      // 0 is 2^(-128/768), times 4096 = 3649.1, stored as 3649.
      const long den = position < 64 ? 768 : 756;
      const double exact = std::ldexp(pow2(num, den), 12);
      EXPECT_EQ(gBendTable[range][position], std::lround(exact)) << range << "/" << position;
      if (num % den != 0) {
        EXPECT_GT(tie_distance(exact), 0.0003) << range << "/" << position;
      }
    }
  }
  const struct {
    int range, position, factor;
  } telling[] = {{2, 0, 3649},    {2, 32, 3866}, {2, 96, 4344},  {2, 127, 4598}, {12, 0, 2048},
                 {12, 127, 8192}, {0, 0, 4096},  {0, 127, 4096}, {7, 64, 4096}};
  for (const auto& t : telling) EXPECT_EQ(gBendTable[t.range][t.position], t.factor);
}

TEST(Tables, EveryCentFactorIsItsRuleRoundedToNearest) {
  for (long cents = 0; cents < static_cast<long>(kCentEntries); ++cents) {
    // Cent factors are scaled so that 2^31 means 1.0. The down table is indexed by the size of the
    // shift, so entry 100 is a semitone down, and both tables start at exactly 2^31.
    const double up = std::ldexp(pow2(cents, 1200), 31);
    const double down = std::ldexp(pow2(-cents, 1200), 31);
    EXPECT_EQ(gCentUpTable[cents], static_cast<uint32_t>(std::llround(up))) << cents;
    EXPECT_EQ(gCentDownTable[cents], static_cast<uint32_t>(std::llround(down))) << cents;
    if (cents != 0) {
      EXPECT_GT(tie_distance(up), 0.0003) << cents;
      EXPECT_GT(tie_distance(down), 0.0003) << cents;
    }
  }
  EXPECT_EQ(gCentUpTable[0], 2147483648u);
  EXPECT_EQ(gCentDownTable[0], 2147483648u);
  EXPECT_EQ(gCentUpTable[100], 2275179671u);
  EXPECT_EQ(gCentDownTable[100], 2026954652u);
}

TEST(Tables, SineTableIsTheFlooredQuarterWave) {
  for (int i = 0; i <= 256; ++i) {
    const double v = 512 * std::sin(i * std::numbers::pi / 512);
    // The table has 257 entries so that the crest at 256 is included. The small addend keeps a
    // sine that comes out a hair under a whole number from being floored one too low; the check
    // below shows that no inner entry is close enough to a whole number for it to matter.
    EXPECT_EQ(sine_table[i], static_cast<int32_t>(std::floor(v + 1e-9))) << i;
    if (i != 0 && i != 256) {
      EXPECT_GT(std::fabs(v - std::round(v)), 1e-6) << i;
    }
  }
  EXPECT_EQ(sine_table[0], 0);
  EXPECT_EQ(sine_table[128], 362);
  EXPECT_EQ(sine_table[256], 512);
}

// Expands spans into 128 rows; programs not named have no oscillator.
template <size_t kCount>
std::vector<MidiLfoRow> expand(const LfoSpan (&spans)[kCount]) {
  std::vector<MidiLfoRow> rows(128, MidiLfoRow{0, 0, 0});
  for (const LfoSpan& s : spans) {
    // The last program is included in a span, and where spans overlap the later one wins.
    for (int p = s.first; p <= s.last; ++p) rows[p] = {s.fade, s.period, s.depth};
  }
  return rows;
}

void expect_rows(const MidiLfoRow* table, const std::vector<MidiLfoRow>& rows) {
  for (int p = 0; p < 128; ++p) {
    EXPECT_EQ(table[p].fadeTime, rows[p].fadeTime) << "program " << p;
    EXPECT_EQ(table[p].period, rows[p].period) << "program " << p;
    EXPECT_EQ(table[p].depth, rows[p].depth) << "program " << p;
  }
}

TEST(Tables, VibratoRowsByProgram) {
  expect_rows(vibrTable, expand(kVibrato));
}

TEST(Tables, TremoloRowsByProgram) {
  expect_rows(tremTable, expand(kTremolo));
}

// These numbers are written out here, so this test does not depend on the spans that the two tests
// above expand.
TEST(Tables, ProgramZeroHasVibratoButNoTremolo) {
  EXPECT_EQ(vibrTable[0].fadeTime, 131u);
  EXPECT_EQ(vibrTable[0].period, 190u);
  EXPECT_EQ(vibrTable[0].depth, 4u);
  EXPECT_EQ(tremTable[0].depth, 0u);
}

// ---- Steps -----------------------------------------------------------------------------------

TEST(Pitch, StepShiftIsBitLengthLessOneForWholeNumbers) {
  const struct {
    uint32_t whole, fraction;
    uint16_t shift;
  } cases[] = {
      {0, 0, 0},          {0, 0x80000000, 0},  {1, 0, 0},           {1, 1, 1},           {2, 0, 1},
      {2, 0x80000000, 2}, {3, 0, 1},           {4, 0, 2},           {5, 0, 2},           {6, 0, 2},
      {7, 1, 3},          {57, 0x047C0E9E, 6}, {0xFFFFFFFF, 0, 31}, {0xFFFFFFFF, 1, 32},
  };
  // Each case is checked against a literal and against the bit-counting definition, so an error in
  // that reference would show up here too. The last two cases mark the limit: a full whole part
  // gives 31, and any fraction raises it to 32.
  for (const auto& c : cases) {
    EXPECT_EQ(step_shift(c.whole, c.fraction), c.shift) << c.whole << "+" << c.fraction;
    EXPECT_EQ(step_shift(c.whole, c.fraction), shift_by_definition(c.whole, c.fraction));
  }
}

Step bend(Step s, uint8_t position, uint8_t range) {
  // The outputs start with a marker value, so a test can tell a call that wrote nothing from one
  // that wrote zeros.
  Step out{0xDEADBEEF, 0xDEADBEEF};
  _midiBendPitch(s.whole, s.fraction, &out.whole, &out.fraction, position, range);
  return out;
}

TEST(Pitch, BendAtCentreReturnsTheStepBitForBit) {
  for (Step s : sample_steps()) {
    // A range of 200 is included because the centre must return the step unchanged even when the
    // range itself is beyond the table.
    for (uint8_t range : {0, 2, 12, 200}) {
      const Step out = bend(s, 64, range);
      ASSERT_EQ(out.whole, s.whole);
      ASSERT_EQ(out.fraction, s.fraction);
    }
  }
}

// An invalid position must be ignored altogether: it is neither clamped to 127 nor treated as the
// centre.
TEST(Pitch, BendPositionsFrom128LeaveTheOutputsUntouched) {
  for (uint8_t position : {128, 129, 200, 255}) {
    const Step out = bend({1, 0x12345678}, position, 2);
    EXPECT_EQ(out.whole, 0xDEADBEEFu);
    EXPECT_EQ(out.fraction, 0xDEADBEEFu);
  }
}

TEST(Pitch, BendRangeAbove12BehavesAs12) {
  for (uint8_t range : {13, 24, 255}) {
    for (uint8_t position = 0; position < 128; ++position) {
      const Step wide = bend({1, 0x40000000}, position, range);
      const Step twelve = bend({1, 0x40000000}, position, 12);
      ASSERT_EQ(wide.whole, twelve.whole);
      ASSERT_EQ(wide.fraction, twelve.fraction);
    }
  }
}

TEST(Pitch, BendScalesByTheTableFactor) {
  // 1.0 and 0.5 down two semitones: exactly 3649/4096 of the step.
  Step out = bend({1, 0}, 0, 2);
  EXPECT_EQ(out.whole, 0u);
  // The factor has 12 fraction bits and the result word 32, hence the shift by 20; for the step of
  // 0.5 it is one less.
  EXPECT_EQ(out.fraction, 3649u << 20);
  out = bend({0, 0x80000000}, 0, 2);
  EXPECT_EQ(out.whole, 0u);
  EXPECT_EQ(out.fraction, 3649u << 19);
  // 1.0 up an octave is exactly 2.0.
  out = bend({1, 0}, 127, 12);
  EXPECT_EQ(out.whole, 2u);
  EXPECT_EQ(out.fraction, 0u);
}

// Below 1.0 the step keeps 19 fraction bits and the factor adds 12, making 31, so bit 0 is clear.
// From 1.0 up, 14 + 12 = 26 bits remain and the low six are clear.
TEST(Pitch, BendKeeps31FractionBitsBelowOneAnd26Above) {
  bool finer_than_26_bits = false;
  for (uint8_t position = 0; position < 128; ++position) {
    if (position == 64) continue;  // the centre returns the step as it is
    const Step low = bend({0, 0x9E3779B9}, position, 2);
    EXPECT_EQ(low.fraction & 1u, 0u);
    // Bits 1 to 5 exist only in the finer format. They need not be set at every position, so it is
    // enough that some position shows them.
    finer_than_26_bits |= (low.fraction & 0x3Eu) != 0;
    const Step high = bend({1, 0x9E3779B9}, position, 2);
    EXPECT_EQ(high.fraction & 0x3Fu, 0u);
  }
  EXPECT_TRUE(finer_than_26_bits);
}

TEST(Pitch, BendOutputsMayBeTheInputWords) {
  uint32_t whole = 3, fraction = 0x40000000;
  // The expected value is computed into separate words first, because the call below overwrites
  // its own inputs. A bend that stored the whole part before it had finished reading the step
  // could differ here.
  const Step expected = bend({whole, fraction}, 100, 2);
  _midiBendPitch(whole, fraction, &whole, &fraction, 100, 2);
  EXPECT_EQ(whole, expected.whole);
  EXPECT_EQ(fraction, expected.fraction);
}

// For every position and range and many steps: the bent step is the step, truncated to 18.14
// (or 0.19 below 1), times the factor, exactly; so it lies below the exact product by less than
// the dropped step bits times the factor. Where the product fits 32 bits the result equals that
// of 32-bit words.
TEST(Pitch, BendStaysWithinItsPrecisionOfTheExactProductForEveryPositionAndRange) {
  long failures = 0;
  for (Step s : sample_steps()) {
    const uint64_t step = step64(s.whole, s.fraction);  // below 2^51, so step * factor fits
    // The bend drops 18 fraction bits of a step from 1.0 up and 13 below 1.0, so the error must
    // stay under that unit times the factor.
    const uint64_t dropped_unit = s.whole != 0 ? (1u << 18) : (1u << 13);
    for (uint8_t range = 0; range <= 12; ++range) {
      for (uint8_t position = 0; position < 128; ++position) {
        const uint64_t factor = gBendTable[range][position];
        const Step out = bend(s, position, range);
        // The result is multiplied by 4096 instead of dividing the exact product, so both sides
        // are whole numbers and nothing is lost to rounding.
        const uint64_t scaled = step64(out.whole, out.fraction) * 4096;
        const uint64_t exact = step * factor;
        if (position != 64 && (scaled > exact || exact - scaled >= dropped_unit * factor)) ++failures;
        // Selects the products that fit in 32 bits. Those must equal the plain 32-bit calculation:
        // x is 18.14, the factor has 12 fraction bits, so p is 6.26 and splits at bit 26. For 1.0
        // and factor 4598, p is 75333632 and the whole part is 1.
        if (position != 64 && s.whole != 0 && ((step >> 18) * factor >> 32) == 0) {
          const uint32_t x = s.whole * 16384u + (s.fraction >> 18);
          const uint32_t p = x * static_cast<uint32_t>(factor);
          if (out.whole != p >> 26 || out.fraction != p << 6) ++failures;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Pitch, BendOfAStepTooLargeFor32BitsKeepsItsTrueValue) {
  // 57.0175 (index 139) up two semitones and 40.0 up an octave: both products need 33 bits.
  const struct {
    Step step;
    uint8_t position, range;
    double expected;
  } cases[] = {
      {{gTuningTable0[139].whole, gTuningTable0[139].fraction}, 127, 2, 57.0175180 * 4598 / 4096},
      {{40, 0}, 127, 12, 80.0},
      {{200, 0}, 0, 12, 100.0},
  };
  for (const auto& c : cases) {
    const Step out = bend(c.step, c.position, c.range);
    EXPECT_NEAR(std::ldexp(static_cast<double>(step64(out.whole, out.fraction)), -32), c.expected, 1e-4);
  }
  // A 6.26 word holds whole parts up to 63, so a product cut to 32 bits would come back as 0 here
  // instead of 64.
  EXPECT_EQ(bend(cases[0].step, 127, 2).whole, 64u);
  // Range 0 multiplies by exactly 1: even the largest step comes back, truncated to 14 fraction bits.
  const Step out = bend({0xFFFFFFFF, 0xFFFFFFFF}, 0, 0);
  EXPECT_EQ(out.whole, 0xFFFFFFFFu);
  EXPECT_EQ(out.fraction, 0xFFFC0000u);
}

// retune goes through the cent lookup, while retune_by passes a factor directly, with 2^31 meaning
// 1.0. Both start from marker outputs so that calls that write nothing can be seen.
Step retune(Step s, int16_t cents) {
  Step out{0xDEADBEEF, 0xDEADBEEF};
  _midiRetune(s.whole, s.fraction, cents, &out.whole, &out.fraction);
  return out;
}

Step retune_by(Step s, uint32_t factor) {
  Step out{0xDEADBEEF, 0xDEADBEEF};
  _midiRetuneTablesEntry(s.whole, s.fraction, factor, &out.whole, &out.fraction);
  return out;
}

TEST(Pitch, RetuneByZeroCentsReturnsTheStep) {
  for (Step s : sample_steps()) {
    const Step out = retune(s, 0);
    ASSERT_EQ(out.whole, s.whole);
    ASSERT_EQ(out.fraction, s.fraction);
  }
}

TEST(Pitch, RetuneOutsidePlusMinus100CentsLeavesTheOutputsUntouched) {
  // 101 and -101 are the first values out of range. -32768 is there because its negation does not
  // fit in 16 bits.
  for (int16_t cents : {101, -101, 1200, -32768, 32767}) {
    const Step out = retune({1, 0}, cents);
    EXPECT_EQ(out.whole, 0xDEADBEEFu) << cents;
    EXPECT_EQ(out.fraction, 0xDEADBEEFu) << cents;
  }
}

TEST(Pitch, RetuneUsesTheCentTables) {
  for (int cents = -100; cents <= 100; ++cents) {
    // Negative cents use the down table by their absolute value; zero comes from the up table.
    const uint32_t factor = cents >= 0 ? gCentUpTable[cents] : gCentDownTable[-cents];
    const Step a = retune({1, 0x9E3779B9}, static_cast<int16_t>(cents));
    const Step b = retune_by({1, 0x9E3779B9}, factor);
    ASSERT_EQ(a.whole, b.whole) << cents;
    ASSERT_EQ(a.fraction, b.fraction) << cents;
  }
}

TEST(Pitch, RetuneOfOneBySemitoneUpGivesTheTwelfthRootOfTwo) {
  const Step out = retune({1, 0}, 100);
  EXPECT_EQ(out.whole, 1u);
  // The tolerance of 2 matches the at most two units by which a retuned step may fall below the
  // exact product.
  EXPECT_NEAR(static_cast<double>(out.fraction), static_cast<double>(0x0F38F92Eu), 2.0);
}

TEST(Pitch, RetuneCarriesFromTheFractionIntoTheWholePart) {
  // The fraction 0xF2000000 is 0.9453125. The product is about 2.061, so the whole part has to go
  // from 1 to 2.
  const Step out = retune_by({1, 0xF2000000}, gCentUpTable[100]);  // 1.9453125 x 1.0594631
  EXPECT_EQ(out.whole, 2u);
  const double exact = 1.9453125 * std::ldexp(static_cast<double>(gCentUpTable[100]), -31);
  EXPECT_NEAR(std::ldexp(static_cast<double>(out.fraction), -32), exact - 2, 1e-9);
  EXPECT_NEAR(exact - 2, 0.061, 0.0005);
}

// The exact product step * factor / 2^31 in units of 2^-32, truncated, modulo 2^64 (the whole part
// of the result is kept to 32 bits).
uint64_t exact_product_floor(Step s, uint32_t factor) {
  // A factor of 2^31 is 1.0, so the whole part contributes factor x 2 in units of 2^-32, with no
  // remainder. Only the fraction's product is truncated, which makes the sum the true floor. The
  // fraction's product fits in 64 bits.
  return uint64_t{s.whole} * factor * 2 + ((uint64_t{s.fraction} * factor) >> 31);
}

TEST(Pitch, RetuneTablesEntryIsNeverAboveTheExactProductAndAtMostTwoUnitsBelow) {
  // Besides the table factors, this list tries zero, the largest word and values next to the 15-
  // and 16-bit boundaries.
  std::vector<uint32_t> factors = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x80000000, 0xFFFFFFFF, 0x9E3779B9};
  for (long c = 0; c < static_cast<long>(kCentEntries); ++c) {
    factors.push_back(gCentUpTable[c]);
    factors.push_back(gCentDownTable[c]);
  }
  std::vector<Step> steps = sample_steps();
  steps.push_back({0xFFFFFFFF, 0xFFFFFFFF});
  steps.push_back({0x12345678, 0xFFFF0000});
  long failures = 0;
  for (uint32_t factor : factors) {
    for (Step s : steps) {
      const Step out = retune_by(s, factor);
      // The subtraction is unsigned, so a result above the exact product wraps to a huge number.
      // The single comparison below therefore checks both bounds: one unit too high gives 2^64 - 1
      // and fails.
      const uint64_t below = exact_product_floor(s, factor) - step64(out.whole, out.fraction);
      if (below > 2) ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Pitch, ToPowerOfTheListedGains) {
  // The extra amount adds to the code: with reference 0xFFFF and gain 0x10000, an extra of 3 moves
  // it from 0 to 3. The last two rows require a stop at 31, with no wrap even for the largest
  // extra.
  const struct {
    uint32_t reference, gain, extra;
    uint8_t code;
  } cases[] = {
      {0xFFFFFFFF, 0, 0, 31},
      {0xFFFFFFFF, 1, 0, 31},
      {0xFFFFFFFF, 2, 0, 31},
      {0xFFFFFFFF, 3, 0, 30},
      {0xFFFFFFFF, 0x80000000, 0, 1},
      {0xFFFFFFFF, 0xBFFFFFFF, 0, 1},
      {0xFFFFFFFF, 0xC0000000, 0, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
      {0xFFFFFFFF, 0x01000000, 0, 8},
      {0xFFFFFFFF, 0x01800000, 0, 7},
      {0xFF, 1, 0, 8},
      {0, 0, 0, 1},
      {0xFFFF, 0x10000, 0, 0},
      {0xFFFF, 0x10000, 3, 3},
      {0xFFFFFFFF, 0, 5, 31},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_midiToPower(c.reference, c.gain, c.extra), c.code) << std::hex << c.gain;
  }
}

TEST(Pitch, ToPowerStepsOncePerRoundedBitLength) {
  // Gains from 2^(m-1) up to just below 1.5 x 2^(m-1) have rounded length m; from 1.5 x 2^(m-1)
  // on, m + 1. The code is 33 minus that length, at most 31 and at least 0.
  for (uint32_t m = 2; m <= 32; ++m) {
    // For m = 2 the gains are 2, 2 and 3, with codes 31, 31 and 30. For m = 32 the last gain is
    // 0xC0000000, whose rounded length of 33 gives code 0.
    const uint32_t low = 1u << (m - 1);
    const uint32_t half = low + (low >> 1);
    // Lengths of 33 or more are handled first because 33 - n is unsigned and would wrap.
    const auto code = [](uint32_t n) { return static_cast<uint8_t>(n >= 33 ? 0 : std::min(33 - n, 31u)); };
    EXPECT_EQ(_midiToPower(0xFFFFFFFF, low, 0), code(m)) << m;
    EXPECT_EQ(_midiToPower(0xFFFFFFFF, half - 1, 0), code(m)) << m;
    EXPECT_EQ(_midiToPower(0xFFFFFFFF, half, 0), code(m + 1)) << m;
  }
}

// ---- Envelope --------------------------------------------------------------------------------

MidiEnvelope envelope(uint16_t attack, uint16_t decay, uint32_t sustain, uint16_t release) {
  MidiEnvelope e;
  // The record is filled with junk first, so a field that the reset forgets to set does not pass
  // as zero.
  std::memset(&e, 0xA5, sizeof e);
  _midiResetEnvelope(&e, attack, decay, sustain, release);
  return e;
}

std::vector<uint32_t> run(MidiEnvelope& e, int steps) {
  std::vector<uint32_t> out;
  for (int i = 0; i < steps; ++i) out.push_back(_midiProcessEnvelope(&e));
  return out;
}

TEST(Envelope, ResetLoadsParametersAndRewinds) {
  const MidiEnvelope e = envelope(10, 20, 100, 300);
  EXPECT_EQ(e.attack, 10);
  EXPECT_EQ(e.decay, 20);
  EXPECT_EQ(e.sustainLevel, 100u);
  EXPECT_EQ(e.release, 300);
  EXPECT_EQ(e.stage, EnvelopeStage::Idle);
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.delta, 0u);
  EXPECT_EQ(e.level, 0u);
}

TEST(Envelope, ReleaseBelow47BehavesAs47) {
  const struct {
    uint16_t given, kept;
  } cases[] = {{0, 47}, {10, 47}, {46, 47}, {47, 47}, {48, 48}, {65535, 65535}};
  for (const auto& c : cases) {
    MidiEnvelope e = envelope(0, 0, 100, c.given);
    EXPECT_EQ(e.release, c.kept);
    // One step is needed first: with no attack or decay it brings the envelope to sustain. A
    // release on a fresh envelope would do nothing, as a later test shows.
    _midiProcessEnvelope(&e);
    _midiReleaseEnvelope(&e);
    EXPECT_EQ(e.count, c.kept);
    // 3276800 is the level at sustain 100, that is 100 x 32768. With 47 steps the fall is 69719
    // per step, rounded down.
    EXPECT_EQ(e.delta, 3276800u / c.kept);
  }
}

TEST(Envelope, AttackRisesToFullLevelThenHoldsSustain) {
  MidiEnvelope e = envelope(10, 0, 100, 0);
  // Full level is 4194303 and the output is the level shifted right by 14. An attack of 10 adds
  // 419430 per step, so step 1 gives 25 and step 10 reaches 4194300, three short of full. That is
  // why an eleventh step belongs to the attack.
  EXPECT_EQ(run(e, 11), (std::vector<uint32_t>{25, 51, 76, 102, 127, 153, 179, 204, 230, 255, 255}));
  EXPECT_EQ(e.stage, EnvelopeStage::Attack);
  EXPECT_EQ(e.level, 0x3FFFFFu);  // the eleventh step is capped at full level
  EXPECT_EQ(run(e, 5), (std::vector<uint32_t>(5, 200)));
  EXPECT_EQ(e.stage, EnvelopeStage::Sustain);
  EXPECT_EQ(e.count, 4);  // steps spent in sustain after entering it
}

TEST(Envelope, NoAttackNoDecayNoSustainGivesZeroInSustain) {
  MidiEnvelope e = envelope(0, 0, 0, 0);
  EXPECT_EQ(_midiProcessEnvelope(&e), 0u);
  // Even at a sustain level of 0 the envelope stays in sustain when there is no decay; only a
  // decay down to zero ends it, as tested below.
  EXPECT_EQ(e.stage, EnvelopeStage::Sustain);
}

TEST(Envelope, DecayMeetsTheSustainLevelAtStep502AndHolds) {
  // The first step gives full level and each later one takes off 4194303 / 1000 = 4194. Step 501
  // stands at 2097303, just above the sustain level of 2097152, and step 502 is the first below
  // it.
  MidiEnvelope e = envelope(0, 1000, 64, 0);
  EXPECT_EQ(_midiProcessEnvelope(&e), 255u);
  EXPECT_EQ(e.stage, EnvelopeStage::Decay);
  run(e, 499);                                // steps 2..500
  EXPECT_EQ(_midiProcessEnvelope(&e), 128u);  // step 501 is still above the sustain level
  EXPECT_EQ(e.stage, EnvelopeStage::Decay);
  EXPECT_EQ(_midiProcessEnvelope(&e), 127u);  // step 502
  EXPECT_EQ(e.stage, EnvelopeStage::Sustain);
  EXPECT_EQ(e.level, 4194303u - 501u * 4194u);  // just below 64 * 32768
  // The level is held where the decay crossed, not moved back up to the sustain level, so the
  // output stays 127 and not the 128 that sustain 64 would give.
  EXPECT_EQ(run(e, 100), (std::vector<uint32_t>(100, 127)));
}

TEST(Envelope, DecayToZeroSustainRunsItsFullLengthAndEnds) {
  // The fall is 41943 per step, so after step 100 the level is 41946 and still audible. One more
  // step leaves 3, less than a full fall, and the envelope must end there at exactly 0.
  MidiEnvelope e = envelope(0, 100, 0, 0);
  const std::vector<uint32_t> out = run(e, 101);
  EXPECT_EQ(out.front(), 255u);
  EXPECT_NE(out[99], 0u);  // step 100: one step of the fall is left
  EXPECT_EQ(out[100], 0u);
  EXPECT_EQ(e.stage, EnvelopeStage::Idle);
  EXPECT_EQ(e.level, 0u);
}

TEST(Envelope, ReleaseFallsInAStraightLineAndEndsAfterItsLength) {
  MidiEnvelope e = envelope(0, 0, 100, 100);
  EXPECT_EQ(_midiProcessEnvelope(&e), 200u);
  _midiReleaseEnvelope(&e);
  EXPECT_EQ(_midiInRelease(&e), 1u);
  // The sustained level of 3276800 spread over 100 steps falls by 32768 each, which is 2 in the
  // output. The values run 198, 196 and so on down to 2, then 0.
  EXPECT_EQ(e.delta, 32768u);
  const std::vector<uint32_t> out = run(e, 100);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(out[i], 198u - 2u * i) << "step " << i + 1;
  EXPECT_EQ(out[99], 0u);
  EXPECT_EQ(e.stage, EnvelopeStage::Idle);
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.delta, 0u);
  EXPECT_EQ(_midiInRelease(&e), 0u);
}

// A release must be harmless in two states: before the first step, when there is no level to fall
// from, and during a release, where starting again would stretch the fall.
TEST(Envelope, ReleaseOfAFreshOrReleasingEnvelopeChangesNothing) {
  MidiEnvelope fresh = envelope(5, 5, 100, 60);
  const MidiEnvelope fresh_before = fresh;
  _midiReleaseEnvelope(&fresh);
  EXPECT_EQ(std::memcmp(&fresh, &fresh_before, sizeof fresh), 0);
  EXPECT_EQ(_midiInRelease(&fresh), 0u);

  MidiEnvelope releasing = envelope(0, 0, 100, 60);
  run(releasing, 3);
  _midiReleaseEnvelope(&releasing);
  run(releasing, 7);
  const MidiEnvelope releasing_before = releasing;
  // After seven release steps a second release must not reload the count or recompute the fall
  // from the lower level, so the whole record is compared.
  _midiReleaseEnvelope(&releasing);
  EXPECT_EQ(std::memcmp(&releasing, &releasing_before, sizeof releasing), 0);
}

TEST(Envelope, ReleaseFromAttackAndDecayStartsAtTheCurrentLevel) {
  // The first case stops after three attack steps, at a level of 1258290, so the fall is 25165 per
  // step. The second is still in its decay, far above the sustain level, after 20 steps.
  for (auto [attack, decay, steps] : {std::tuple{10, 0, 3}, std::tuple{0, 200, 20}}) {
    MidiEnvelope e = envelope(static_cast<uint16_t>(attack), static_cast<uint16_t>(decay), 10, 50);
    run(e, steps);
    const uint32_t level = e.level;
    _midiReleaseEnvelope(&e);
    EXPECT_EQ(e.stage, EnvelopeStage::Release);
    EXPECT_EQ(e.count, 50);
    EXPECT_EQ(e.delta, level / 50);
    EXPECT_EQ(e.level, level);
  }
}

TEST(Envelope, SustainCountWrapsAt16Bits) {
  MidiEnvelope e = envelope(0, 0, 50, 0);
  _midiProcessEnvelope(&e);
  // Puts the counter at its last value so that the next step wraps it. The wrap must affect
  // neither the stage nor the output, which is twice the sustain level.
  e.count = 0xFFFF;
  EXPECT_EQ(_midiProcessEnvelope(&e), 100u);
  EXPECT_EQ(e.count, 0);
}

// ---- Oscillators -----------------------------------------------------------------------------

MidiVoice voice_with_lfo(MidiLfo lfo) {
  MidiVoice v{};
  v.tremolo = lfo;
  v.vibrato = lfo;
  return v;
}

TEST(Lfo, VibratoOfDepth24SwingsBetween40And88) {
  // A fade step of 0 means there is no fade-in, so the full depth applies from the first step. An
  // oscillation is 32768 phase units, so advancing by 1 visits every phase once and must end back
  // at 0.
  MidiVoice v = voice_with_lfo({0, 1, 0, 0, 24});  // full depth, every phase visited
  uint32_t low = 64, high = 64;
  for (int i = 0; i < 32768; ++i) {
    const uint32_t b = _midiUpdateVibrato(&v);
    low = std::min(low, b);
    high = std::max(high, b);
  }
  EXPECT_EQ(low, 40u);
  EXPECT_EQ(high, 88u);
  EXPECT_EQ(v.vibrato.phase, 0u);  // one whole oscillation
  EXPECT_EQ(v.vibrato.depth, 24u);
}

TEST(Lfo, VibratoOfDepthZeroStaysAtCentre) {
  MidiVoice v = voice_with_lfo({0, 97, 0, 0, 0});
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(_midiUpdateVibrato(&v), 64u);
}

// The tremolo can only lower the gain: it moves between 512 and 512 less the depth, not around
// 512.
TEST(Lfo, TremoloOfDepth60ScalesBetween452And512) {
  MidiVoice v = voice_with_lfo({0, 1, 0, 0, 60});
  uint32_t low = 512, high = 0;
  for (int i = 0; i < 32768; ++i) {
    const uint32_t f = _midiUpdateTremolo(&v);
    low = std::min(low, f);
    high = std::max(high, f);
  }
  EXPECT_EQ(low, 452u);
  EXPECT_EQ(high, 512u);
}

TEST(Lfo, PhaseAdvancesBeforeItIsUsed) {
  // A quarter oscillation per step: the first step already sits on the crest.
  MidiVoice v = voice_with_lfo({0, 8192, 0, 0, 24});
  EXPECT_EQ(_midiUpdateVibrato(&v), 88u);
  EXPECT_EQ(_midiUpdateVibrato(&v), 64u);
  EXPECT_EQ(_midiUpdateVibrato(&v), 40u);
  EXPECT_EQ(_midiUpdateVibrato(&v), 64u);
  v = voice_with_lfo({0, 8192, 0, 0, 60});
  // The tremolo is lowest on the crest, where vibrato is highest. At the zero crossings it stands
  // halfway, at 512 - 30 = 482, and it returns to 512 in the trough.
  EXPECT_EQ(_midiUpdateTremolo(&v), 452u);
  EXPECT_EQ(_midiUpdateTremolo(&v), 482u);
  EXPECT_EQ(_midiUpdateTremolo(&v), 512u);
  EXPECT_EQ(_midiUpdateTremolo(&v), 482u);
}

TEST(Lfo, VibratoTruncatesTowardZeroAndClampsToAPosition) {
  // Phase 16384 + 64 * 32: third quarter, table position 64, sine -195; 3 x -195 / 512 = -1.14.
  MidiVoice v = voice_with_lfo({0, 16384 + 64 * 32, 0, 0, 3});
  // Truncation toward zero turns -1.14 into -1 and gives 63; rounding down would give 62.
  EXPECT_EQ(_midiUpdateVibrato(&v), 63u);
  v = voice_with_lfo({0, 8192, 0, 0, 200});
  // The result is used as a bend position, so it must stay within 0 to 127; a position of 128 or
  // more would be ignored by the bend.
  EXPECT_EQ(_midiUpdateVibrato(&v), 127u);  // 64 + 200
  EXPECT_EQ(_midiUpdateVibrato(&v), 64u);
  EXPECT_EQ(_midiUpdateVibrato(&v), 0u);  // 64 - 200
}

TEST(Lfo, FadeInRaisesTheDepthUntilFull) {
  MidiVoice v = voice_with_lfo({65536 / 131, 8192, 0, 0, 24});  // crest every fourth step
  EXPECT_EQ(_midiUpdateVibrato(&v), 64u);                       // (500 x 24) >> 16 = 0
  for (int i = 2; i <= 131; ++i) _midiUpdateVibrato(&v);
  // The fade step is 65536 / 131 = 500 after truncation, so 131 steps reach 65500, still 36 short
  // of full. The next step has to stop at 65536, not 66000, and clear the fade step.
  EXPECT_EQ(v.vibrato.fade, 65500u);
  EXPECT_EQ(v.vibrato.fadeStep, 500u);
  _midiUpdateVibrato(&v);  // step 132 reaches full depth
  EXPECT_EQ(v.vibrato.fade, 65536u);
  EXPECT_EQ(v.vibrato.fadeStep, 0u);
  EXPECT_EQ(v.vibrato.depth, 24u);
  EXPECT_EQ(_midiUpdateVibrato(&v), 88u);  // step 133: phase back on the crest, full depth
  EXPECT_EQ(v.tremolo.fade, 0u);           // the tremolo was not stepped
}

// ---- Voice record and pool -------------------------------------------------------------------

constexpr unsigned char kPattern = 0xA5;

// Tells whether a field still holds the fill pattern throughout. It works only for records filled
// with kPattern beforehand.
bool untouched(const void* p, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != kPattern) return false;
  }
  return true;
}

// The state a freed voice must have: silent, unowned and at a step of 1.0. The envelope is idle
// with full sustain, and its release is 47, the shortest an envelope keeps.
void expect_free_and_reset(const MidiVoice& v) {
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.gainLeft, 0u);
  EXPECT_EQ(v.gainRight, 0u);
  EXPECT_EQ(v.stepInt, 1u);
  EXPECT_EQ(v.stepFrac, 0u);
  EXPECT_EQ(v.baseStepInt, 1u);
  EXPECT_EQ(v.baseStepFrac, 0u);
  EXPECT_EQ(v.flags, 0);
  EXPECT_EQ(v.loopEnd, nullptr);
  EXPECT_EQ(v.loopLength, 0u);
  EXPECT_EQ(v.loopFrac, 0u);
  EXPECT_EQ(v.position, nullptr);
  EXPECT_EQ(v.positionFrac, 0u);
  EXPECT_EQ(v.sampleEnd, nullptr);
  EXPECT_EQ(v.pannedLeft, 0u);
  EXPECT_EQ(v.pannedRight, 0u);
  EXPECT_EQ(v.levelLeft, 0u);
  EXPECT_EQ(v.levelRight, 0u);
  EXPECT_EQ(v.pan, 0);
  EXPECT_EQ(v.reverbSend, 0);
  EXPECT_EQ(v.chorusSend, 0);
  EXPECT_EQ(v.shiftLeft, 0);
  EXPECT_EQ(v.shiftRight, 0);
  EXPECT_EQ(v.key, 0);
  EXPECT_EQ(v.held, 0u);
  EXPECT_EQ(v.age, 0u);
  EXPECT_EQ(v.channel, nullptr);
  EXPECT_EQ(v.envelope.attack, 0);
  EXPECT_EQ(v.envelope.decay, 0);
  EXPECT_EQ(v.envelope.sustainLevel, 127u);
  EXPECT_EQ(v.envelope.release, 47);
  EXPECT_EQ(v.envelope.stage, EnvelopeStage::Idle);
  EXPECT_EQ(v.envelope.level, 0u);
  EXPECT_EQ(v.envelope.count, 0);
  EXPECT_EQ(v.envelope.delta, 0u);
}

// The reset must leave these fields alone, so they still hold the fill pattern. If the reset
// starts to clear one of them, this check has to change with it.
void expect_note_on_fields_untouched(const MidiVoice& v) {
  EXPECT_TRUE(untouched(&v.stepShift, sizeof v.stepShift));
  EXPECT_TRUE(untouched(&v.baseStepShift, sizeof v.baseStepShift));
  EXPECT_TRUE(untouched(&v.frameCount, sizeof v.frameCount));
  EXPECT_TRUE(untouched(&v.dryBuffer, sizeof v.dryBuffer));
  EXPECT_TRUE(untouched(&v.reverbBuffer, sizeof v.reverbBuffer));
  EXPECT_TRUE(untouched(&v.chorusBuffer, sizeof v.chorusBuffer));
  EXPECT_TRUE(untouched(&v.tremolo, sizeof v.tremolo));
  EXPECT_TRUE(untouched(&v.vibrato, sizeof v.vibrato));
}

TEST(Voice, ResetFreesTheVoiceAndLeavesWhatNoteOnSets) {
  MidiVoice v;
  std::memset(&v, kPattern, sizeof v);
  // No instance is passed, so the reset has to work from the voice alone.
  _midiResetVoice(nullptr, &v);
  expect_free_and_reset(v);
  expect_note_on_fields_untouched(v);
}

TEST(Voice, ResettingTwiceChangesNothingTheSecondTime) {
  MidiVoice v;
  std::memset(&v, kPattern, sizeof v);
  // Makes the record look like a sounding voice in release, so that the first reset has real state
  // to clear.
  v.status = 0x93;
  v.envelope.stage = EnvelopeStage::Release;
  _midiResetVoice(nullptr, &v);
  MidiVoice once;
  std::memcpy(&once, &v, sizeof v);
  _midiResetVoice(nullptr, &v);
  // Compares the whole record, including the fields a reset does not write, so the second call
  // must not alter those either.
  EXPECT_EQ(std::memcmp(&once, &v, sizeof v), 0);
}

TEST(Voice, InitStoresThePoolInTheInstanceAndFreesEveryVoice) {
  auto decoder = std::make_unique<MidiDecoder>();
  // One more voice than the count passed in; the last is a guard that shows a write past the end
  // of the pool.
  std::vector<MidiVoice> pool(49);
  std::memset(pool.data(), kPattern, pool.size() * sizeof(MidiVoice));
  _midiInitVoices(decoder.get(), 48, pool.data());
  EXPECT_EQ(decoder->voices, pool.data());
  for (size_t i = 0; i < 48; ++i) {
    SCOPED_TRACE(i);
    expect_free_and_reset(pool[i]);
    expect_note_on_fields_untouched(pool[i]);
  }
  EXPECT_TRUE(untouched(&pool[48], sizeof(MidiVoice)));  // only `count` voices
}

TEST(Voice, AfterCreationEveryVoiceOfThePoolIsFree) {
  midi_test::TestHost host;
  for (int32_t polyphony : {24, 64}) {
    MidiDecoderParams params = host.params();
    params.polyphony = polyphony;
    // The bank bytes are a temporary, which is fine here because memory_stream copies them before
    // the statement ends.
    MidiStream bank = host.memory_stream(midi_test::minimal_bank());
    MidiOutputInfo out{};
    MidiDecoder* decoder = nullptr;
    ASSERT_EQ(DecoderInitAlloc_MIDI(&bank, &out, &params, &decoder), MIDI_OK);
    // The pool holds two voices per unit of polyphony, so 24 gives 48 and 64 gives 128. It must
    // begin at the very start of the work buffer.
    ASSERT_EQ(decoder->voiceCount, 2 * polyphony);
    EXPECT_EQ(static_cast<void*>(decoder->voices), static_cast<void*>(decoder->workBuffer));
    for (uint32_t i = 0; i < decoder->voiceCount; ++i) {
      const MidiVoice& v = decoder->voices[i];
      EXPECT_EQ(v.status, 0) << i;
      EXPECT_EQ(v.stepInt, 1u) << i;
      EXPECT_EQ(v.envelope.release, 47) << i;
      EXPECT_EQ(v.envelope.stage, EnvelopeStage::Idle) << i;
    }
    EXPECT_EQ(DecoderFree_MIDI(&bank, &params, &decoder), MIDI_OK);
  }
  // Checked once both instances are gone; the host outlives the loop, so a block left by either
  // size would still be counted here.
  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_TRUE(host.violations().empty());
}

}  // namespace
