// The G.711 library against an independent reference, exhaustively: every 16-bit sample encoded
// and every code decoded with both laws, the code conversions against the defining tables, the
// defined edge values, rejected arguments, the version text, and one digest of every output that
// must be the same on x86-64 and on 32-bit ARM.
#include "g711.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "companding.h"

namespace {

// Each library result is held against a second source: the reference coders, the retyped
// conversion tables, fixed edge rows or a recorded digest. The input builders put a code or a
// sample at a predictable index, and the thin vector wrappers run the library on them and check
// the status, so most tests only compare element by element. The reference coders carry the most
// weight, since both the exported calls and the separate companding forms are compared with them.
// Apart from these constant tables nothing is shared, so the tests can run in any order.
constexpr int kALaw = G711_LAW_ALAW;
constexpr int kULaw = G711_LAW_ULAW;

// ---- An independent reference, written from the G.711 rules in the shape of the ITU-T G.191
// ---- reference code: the sample cut to 13 bits (A-law) or 14 bits (µ-law), negative values in
// ---- one's complement, the segment found by shifting until the value fits.

uint8_t reference_alaw_encode(int16_t sample) {
  // The one's complement maps -1 to 0 and -32768 to 32767, so no negation can overflow and each
  // negative sample falls in the same interval as its mirror one step nearer zero.
  int ix = sample < 0 ? (~sample) >> 4 : sample >> 4;  // 12-bit magnitude
  // Values up to 15 stay as they are in segment 0, which has no leading one. Segment 1 has the
  // same step, so 16 to 31 need no shift either.
  if (ix > 15) {
    int exponent = 1;
    // Each halving moves up one segment until the value is in 16 to 31. Sample 1000 gives 62, one
    // shift makes 31 with exponent 2, then 15 + 32 = 0x2F, with the sign bit 0xAF, and after the
    // inversion 0xFA.
    while (ix > 16 + 15) {
      ix >>= 1;
      ++exponent;
    }
    ix -= 16;  // drop the leading one
    ix += exponent << 4;
  }
  if (sample >= 0) ix |= 0x80;
  return static_cast<uint8_t>(ix ^ 0x55);  // even bits inverted
}

int16_t reference_alaw_decode(uint8_t code) {
  // The inversion mask leaves bit 7 alone, so the sign can still be read from the raw code at the
  // end.
  const int ix = (code ^ 0x55) & 0x7F;
  const int exponent = ix >> 4;
  int mantissa = ix & 0x0F;
  if (exponent > 0) mantissa += 16;  // the leading one
  mantissa = (mantissa << 4) + 8;    // middle of the interval
  // Segments 0 and 1 share one step size, so doubling starts at segment 2. Code 0xFA has exponent
  // 2 and mantissa 31, giving 504 and then 1008, the middle of the interval that holds sample
  // 1000.
  if (exponent > 1) mantissa <<= exponent - 1;
  return static_cast<int16_t>(code & 0x80 ? mantissa : -mantissa);
}

uint8_t reference_ulaw_encode(int16_t sample) {
  // The bias makes the smallest magnitude 33, so there is a leading one at bit 5 or above and,
  // unlike A-law, the lowest segment needs no case of its own.
  int magnitude = (sample < 0 ? (~sample) >> 2 : sample >> 2) + 33;  // 14-bit, biased by 33
  // Without this limit 32767 would give 8191 + 33 = 8224, the segment would reach 9 and the high
  // part would become -1. The limit first takes effect at sample 32636.
  if (magnitude > 0x1FFF) magnitude = 0x1FFF;
  int segment = 1;
  // The segment counts how far the leading one lies above bit 5. For sample 1000 the biased
  // magnitude is 283, 283 >> 6 is 4, three rounds follow and the segment is 4.
  for (int i = magnitude >> 6; i != 0; i >>= 1) ++segment;
  const int high = 8 - segment;
  // The mask drops the leading one, and subtracting from 15 stores the bits inverted. For 283 in
  // segment 4 this is 15 - 1 = 14, so the full code is 0xCE.
  const int low = 15 - ((magnitude >> segment) & 0x0F);
  int code = (high << 4) | low;
  if (sample >= 0) code |= 0x80;
  return static_cast<uint8_t>(code);
}

int16_t reference_ulaw_decode(uint8_t code) {
  const int sign = code < 0x80 ? -1 : 1;
  // The complement is computed as an int and comes out negative; the cast keeps just its low eight
  // bits.
  const int inverted = static_cast<uint8_t>(~code);
  const int exponent = (inverted >> 4) & 7;
  const int mantissa = inverted & 0x0F;
  const int step = 4 << (exponent + 1);
  // Half a step puts the value in the middle of its interval, and 4 * 33 takes the bias off again
  // at 16-bit scale. Code 0xFF gives 128 + 0 + 4 - 132 = 0, and 0x80 gives 16384 + 15360 + 512 -
  // 132 = 32124.
  return static_cast<int16_t>(sign * ((0x80 << exponent) + step * mantissa + step / 2 - 4 * 33));
}

uint8_t reference_encode(int law, int16_t sample) {
  // Any law other than A-law is treated as µ-law here, so callers must pass one of the two
  // constants.
  return law == kALaw ? reference_alaw_encode(sample) : reference_ulaw_encode(sample);
}
int16_t reference_decode(int law, uint8_t code) {
  return law == kALaw ? reference_alaw_decode(code) : reference_ulaw_decode(code);
}

// The conversion tables as our definition prints them, typed again here rather than taken from the
// library, with the defining rule for applying them.
// clang-format off
constexpr uint8_t kPartALawToULaw[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,
    36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,
    50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};
// Entries count from 1 to 128, one more than fits in seven bits, which is why the lookup subtracts
// 1 before applying the mask. The table for the other direction stops at 127 and is used as it
// stands.
constexpr uint8_t kPartULawToALaw[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,
    9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,
    25,  27,  29,  31,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,
    46,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,
    64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,
    81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,
    97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,
    113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};
// clang-format on

uint8_t part_alaw_to_ulaw(uint8_t c) {
  // The XOR clears the sign bit and undoes the even-bit inversion, so the index stays within 0 to
  // 127. Code 0xD5 gives index 0, entry 1 and result 0xFE; both codes decode to 8.
  return c & 0x80 ? 0xFF ^ kPartALawToULaw[c ^ 0xD5] : 0x7F ^ kPartALawToULaw[c ^ 0x55];
}
uint8_t part_ulaw_to_alaw(uint8_t c) {
  // Code 0x80 gives index 127, entry 128, then 127, and 0xD5 ^ 0x7F = 0xAA: the loudest positive
  // code of one law becomes that of the other.
  return static_cast<uint8_t>(c & 0x80 ? 0xD5 ^ (kPartULawToALaw[c ^ 0xFF] - 1)
                                       : 0x55 ^ (kPartULawToALaw[c ^ 0x7F] - 1));
}

// ---- Inputs and helpers

std::vector<int16_t> every_sample() {
  std::vector<int16_t> v(65536);
  // Samples rise with the index, from -32768 at index 0 to 32767 at the end. The test of runs and
  // order depends on this.
  for (int i = 0; i < 65536; ++i) v[i] = static_cast<int16_t>(i - 32768);
  return v;
}

std::vector<uint8_t> every_code() {
  std::vector<uint8_t> v(256);
  // The index is the code itself, so after a conversion or a decode, element c is the result for
  // code c.
  for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

std::vector<uint8_t> encode(int law, const std::vector<int16_t>& in) {
  std::vector<uint8_t> out(in.size());
  // EXPECT is needed because ASSERT can only return from a void function. If the call fails, the
  // test goes on with whatever the zero-filled vector holds.
  EXPECT_EQ(Encode_G711(in.data(), static_cast<int>(in.size()), law, out.data()), G711_OK);
  return out;
}

std::vector<int16_t> decode(int law, const std::vector<uint8_t>& in) {
  std::vector<int16_t> out(in.size());
  EXPECT_EQ(Decode_G711(in.data(), static_cast<int>(in.size()), law, out.data()), G711_OK);
  return out;
}

std::vector<uint8_t> alaw_to_ulaw(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size());
  EXPECT_EQ(ALawToULaw_G711(in.data(), static_cast<int>(in.size()), out.data()), G711_OK);
  return out;
}

std::vector<uint8_t> ulaw_to_alaw(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size());
  EXPECT_EQ(ULawToALaw_G711(in.data(), static_cast<int>(in.size()), out.data()), G711_OK);
  return out;
}

const char* law_name(int law) { return law == kALaw ? "A-law" : "mu-law"; }

// ---- Exhaustive comparison with the reference

class G711EveryInput : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(BothLaws, G711EveryInput, testing::Values(kALaw, kULaw),
                         [](const testing::TestParamInfo<int>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes, so the hyphenated text of law_name would not do.
                           return std::string(info.param == kALaw ? "ALaw" : "ULaw");
                         });

TEST_P(G711EveryInput, EverySampleEncodesAsTheReferenceDoes) {
  const int law = GetParam();
  const auto samples = every_sample();
  const auto codes = encode(law, samples);
  int mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint8_t want = reference_encode(law, samples[i]);
    // The counter goes up only on a mismatch, so all of them are counted while just the first ten
    // are printed.
    if (codes[i] != want && ++mismatches <= 10) {
      ADD_FAILURE() << law_name(law) << " sample " << samples[i] << ": got " << int(codes[i])
                    << ", reference " << int(want);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_P(G711EveryInput, EveryCodeDecodesAsTheReferenceDoes) {
  const int law = GetParam();
  const auto codes = every_code();
  const auto samples = decode(law, codes);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(samples[c], reference_decode(law, static_cast<uint8_t>(c))) << law_name(law) << " code " << c;
  }
}

TEST_P(G711EveryInput, EveryCodeDecodedAndEncodedAgainGivesItselfExceptULaw7F) {
  const int law = GetParam();
  const auto codes = every_code();
  const auto again = encode(law, decode(law, codes));
  for (int c = 0; c < 256; ++c) {
    // µ-law 0x7F is "negative zero": it decodes to 0, which encodes as 0xFF.
    const int want = law == kULaw && c == 0x7F ? 0xFF : c;
    EXPECT_EQ(again[c], want) << law_name(law) << " code " << c;
  }
}

TEST_P(G711EveryInput, EveryCodeCoversOneRunOfSamplesInOrderOfItsValue) {
  // Going up through the samples, the code changes 255 times and its decoded value never falls.
  const int law = GetParam();
  const auto samples = every_sample();
  const auto codes = encode(law, samples);
  // Indexed by code, this turns each encoded sample back into its level without another library
  // call inside the loop.
  const auto levels = decode(law, every_code());
  int runs = 1;
  for (size_t i = 1; i < codes.size(); ++i) {
    if (codes[i] != codes[i - 1]) ++runs;
    // Equality must be allowed across a change of code: µ-law 0x7F covers -4 to -1 and 0xFF covers
    // 0 to 3, yet both decode to 0.
    ASSERT_LE(levels[codes[i - 1]], levels[codes[i]]) << law_name(law) << " sample " << samples[i];
  }
  EXPECT_EQ(runs, 256);
}

// Every companding form in companding.h, exported or not, agrees with the reference: the benchmark
// may then compare them, and the library may ship any of them.
TEST(G711Forms, EveryEncodeFormMatchesTheReference) {
  using Encode = uint8_t (*)(int16_t);
  // Both laws of one technique share a row and one mismatch count, so a failure names the form but
  // not the law.
  struct Form {
    const char* name;
    Encode alaw;
    Encode ulaw;
  };
  const Form forms[] = {
      {"direct", g711::alaw_encode_direct, g711::ulaw_encode_direct},
      {"bitscan", g711::alaw_encode_bitscan, g711::ulaw_encode_bitscan},
      {"segment table", g711::alaw_encode_segment_table, g711::ulaw_encode_segment_table},
      {"full table", g711::alaw_encode_full_table, g711::ulaw_encode_full_table},
      {"top-bits table", g711::alaw_encode_top_bits_table, g711::ulaw_encode_top_bits_table},
  };
  for (const auto& form : forms) {
    int mismatches = 0;
    // The counter is an int because an int16_t could never pass 32767 and the loop would not end.
    for (int i = -32768; i <= 32767; ++i) {
      const auto x = static_cast<int16_t>(i);
      if (form.alaw(x) != reference_alaw_encode(x)) ++mismatches;
      if (form.ulaw(x) != reference_ulaw_encode(x)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0) << form.name;
  }
}

TEST(G711Forms, EveryDecodeFormMatchesTheReference) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(g711::alaw_decode_direct(code), reference_alaw_decode(code)) << c;
    EXPECT_EQ(g711::alaw_decode_table(code), reference_alaw_decode(code)) << c;
    EXPECT_EQ(g711::ulaw_decode_direct(code), reference_ulaw_decode(code)) << c;
    EXPECT_EQ(g711::ulaw_decode_table(code), reference_ulaw_decode(code)) << c;
  }
}

// ---- The defined edge values

struct EncodeEdge {
  int law;
  int16_t sample;
  uint8_t code;
};
// The rows for 0 and -1 differ in the sign bit alone, since one's complement gives both the
// magnitude 0. The extreme rows pin the outermost code on each side.
constexpr EncodeEdge kEncodeEdges[] = {
    {kULaw, 0, 0xFF},
    {kULaw, -1, 0x7F},
    {kULaw, 32767, 0x80},
    {kULaw, -32768, 0x00},
    {kALaw, 0, 0xD5},
    {kALaw, -1, 0x55},
    {kALaw, 32767, 0xAA},
    {kALaw, -32768, 0x2A},
    // The µ-law clipping points: the last samples before the magnitude is held at 32767.
    {kULaw, 32634, 0x80},
    {kULaw, 32635, 0x80},
    {kULaw, -32635, 0x00},
    {kULaw, -32636, 0x00},
};

struct DecodeEdge {
  int law;
  uint8_t code;
  int16_t sample;
};
constexpr DecodeEdge kDecodeEdges[] = {
    {kULaw, 0xFF, 0}, {kULaw, 0x7F, 0},  {kULaw, 0x80, 32124}, {kULaw, 0x00, -32124},
    {kALaw, 0xD5, 8}, {kALaw, 0x55, -8}, {kALaw, 0xAA, 32256}, {kALaw, 0x2A, -32256},
};

TEST(G711Edges, PartEncodeEdgeValues) {
  for (const auto& e : kEncodeEdges) {
    // No row expects this start value, so a call that reports success without writing is still
    // caught. The decode test does the same with 0x5A5A.
    uint8_t code = 0x5A;
    ASSERT_EQ(Encode_G711(&e.sample, 1, e.law, &code), G711_OK);
    EXPECT_EQ(code, e.code) << law_name(e.law) << " sample " << e.sample;
  }
}

TEST(G711Edges, PartDecodeEdgeValues) {
  for (const auto& e : kDecodeEdges) {
    int16_t sample = 0x5A5A;
    ASSERT_EQ(Decode_G711(&e.code, 1, e.law, &sample), G711_OK);
    EXPECT_EQ(sample, e.sample) << law_name(e.law) << " code " << int(e.code);
  }
}

// ---- Code-to-code conversion

TEST(G711Convert, ALawToULawFollowsThePartTable) {
  const auto out = alaw_to_ulaw(every_code());
  for (int c = 0; c < 256; ++c) EXPECT_EQ(out[c], part_alaw_to_ulaw(static_cast<uint8_t>(c))) << c;
}

TEST(G711Convert, ULawToALawFollowsThePartTable) {
  const auto out = ulaw_to_alaw(every_code());
  for (int c = 0; c < 256; ++c) EXPECT_EQ(out[c], part_ulaw_to_alaw(static_cast<uint8_t>(c))) << c;
}

TEST(G711Convert, RoundTripReturns240Of256CodesEachWay) {
  const auto codes = every_code();
  // The inner call converts first. Each 128-entry table has 120 distinct values, so per sign eight
  // codes share a result with another one, and at most 2 * 120 = 240 codes can come back.
  const auto a_back = ulaw_to_alaw(alaw_to_ulaw(codes));
  const auto u_back = alaw_to_ulaw(ulaw_to_alaw(codes));
  int a_same = 0;
  int u_same = 0;
  for (int c = 0; c < 256; ++c) {
    a_same += a_back[c] == c;
    u_same += u_back[c] == c;
  }
  EXPECT_EQ(a_same, 240);
  EXPECT_EQ(u_same, 240);
}

TEST(G711Convert, TableDiffersFromDecodeThenEncodeFor32ALawAnd46ULawCodes) {
  const auto codes = every_code();
  const auto a_table = alaw_to_ulaw(codes);
  // A-law 0x85 shows the difference: it decodes to 4224, which µ-law encodes as 0xAE, while the
  // table entry 80 gives 0xAF. Replacing the tables with decode and encode would therefore change
  // the output.
  const auto a_via_linear = encode(kULaw, decode(kALaw, codes));
  const auto u_table = ulaw_to_alaw(codes);
  const auto u_via_linear = encode(kALaw, decode(kULaw, codes));
  int a_differ = 0;
  int u_differ = 0;
  for (int c = 0; c < 256; ++c) {
    a_differ += a_table[c] != a_via_linear[c];
    u_differ += u_table[c] != u_via_linear[c];
  }
  EXPECT_EQ(a_differ, 32);
  EXPECT_EQ(u_differ, 46);
}

TEST(G711Convert, InPlaceConversionGivesTheSameCodes) {
  auto a = every_code();
  auto u = every_code();
  // The expected codes must be computed before the in-place calls, which overwrite their own
  // input.
  const auto a_want = alaw_to_ulaw(a);
  const auto u_want = ulaw_to_alaw(u);
  ASSERT_EQ(ALawToULaw_G711(a.data(), 256, a.data()), G711_OK);
  ASSERT_EQ(ULawToALaw_G711(u.data(), 256, u.data()), G711_OK);
  EXPECT_EQ(a, a_want);
  EXPECT_EQ(u, u_want);
}

// ---- Rejected arguments: -5 and the output untouched

constexpr uint8_t kSentinel = 0xA5;

// Each row breaks exactly one argument and keeps the others valid, so a rejection can be traced to
// that argument.
struct BadCall {
  const char* what;
  int count;
  bool null_input;
  bool null_output;
  int law;
};
constexpr BadCall kBadCalls[] = {
    {"count 0", 0, false, false, kALaw},
    {"count -1", -1, false, false, kULaw},
    {"most negative count", INT32_MIN, false, false, kALaw},
    {"null input", 4, true, false, kALaw},
    {"null output", 4, false, true, kULaw},
    {"law 2", 4, false, false, 2},
    {"law -1", 4, false, false, -1},
    {"most negative law", 4, false, false, INT32_MIN},
};

TEST(G711Arguments, EncodeAndDecodeRejectBadArgumentsAndWriteNothing) {
  for (const auto& bad : kBadCalls) {
    SCOPED_TRACE(bad.what);
    int16_t pcm[4] = {1000, -1000, 0, 32767};
    uint8_t codes[4] = {0x11, 0x22, 0x33, 0x44};
    // The outputs are longer than the four inputs, so a write past the requested count would also
    // show up.
    uint8_t code_out[8];
    int16_t pcm_out[8];
    std::memset(code_out, kSentinel, sizeof code_out);
    std::memset(pcm_out, kSentinel, sizeof pcm_out);
    EXPECT_EQ(
        Encode_G711(bad.null_input ? nullptr : pcm, bad.count, bad.law, bad.null_output ? nullptr : code_out),
        G711_ERR_ARGUMENT);
    EXPECT_EQ(Decode_G711(bad.null_input ? nullptr : codes, bad.count, bad.law,
                          bad.null_output ? nullptr : pcm_out),
              G711_ERR_ARGUMENT);
    for (uint8_t b : code_out) EXPECT_EQ(b, kSentinel);
    // As a signed value the fill pattern is -23131, which would not equal 0xA5A5 once both are
    // promoted to int; the cast compares the bits instead.
    for (int16_t s : pcm_out) EXPECT_EQ(static_cast<uint16_t>(s), 0xA5A5);
  }
}

TEST(G711Arguments, ConversionsRejectBadArgumentsAndWriteNothing) {
  for (const auto& bad : kBadCalls) {
    // Without their law these rows hold a count of 4 and two good pointers, a call the conversions
    // would accept.
    if (bad.law != kALaw && bad.law != kULaw) continue;  // the conversions take no law
    SCOPED_TRACE(bad.what);
    uint8_t codes[4] = {0x11, 0x22, 0x33, 0x44};
    uint8_t out[8];
    std::memset(out, kSentinel, sizeof out);
    const uint8_t* in = bad.null_input ? nullptr : codes;
    uint8_t* dst = bad.null_output ? nullptr : out;
    EXPECT_EQ(ALawToULaw_G711(in, bad.count, dst), G711_ERR_ARGUMENT);
    EXPECT_EQ(ULawToALaw_G711(in, bad.count, dst), G711_ERR_ARGUMENT);
    for (uint8_t b : out) EXPECT_EQ(b, kSentinel);
  }
}

TEST(G711Arguments, OneSampleIsTheSmallestAcceptedCountAndNothingBeyondItIsWritten) {
  const int16_t pcm[2] = {0, 0};
  uint8_t out[2] = {kSentinel, kSentinel};
  ASSERT_EQ(Encode_G711(pcm, 1, kALaw, out), G711_OK);
  EXPECT_EQ(out[0], 0xD5);
  EXPECT_EQ(out[1], kSentinel);
}

// ---- Version text

constexpr char kVersionText[] = "g711_TRESKA_TAG_TRESKA_12_WW07_REV2945_BUILD_Feb 15 2012";
// The size includes the terminating NUL, so 56 characters need 57 bytes. The limits 56 and 57 in
// the tests below rest on this.
static_assert(sizeof kVersionText == 57);

TEST(G711Version, BufferOf56BytesIsTooSmallAndUntouched) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetLibVersion_G711(buffer, 56), G711_ERR_BUFFER_SIZE);
  EXPECT_EQ(GetLibVersion_G711(buffer, 0), G711_ERR_BUFFER_SIZE);
  // A negative size must not be taken by its absolute value or as a huge unsigned number, either
  // of which would let the text through.
  EXPECT_EQ(GetLibVersion_G711(buffer, -57), G711_ERR_BUFFER_SIZE);
  for (char ch : buffer) EXPECT_EQ(ch, 'x');
  EXPECT_EQ(GetLibVersion_G711(nullptr, 57), G711_ERR_BUFFER_SIZE);
}

TEST(G711Version, BufferOf57BytesGetsTheExactTextAndItsNul) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(GetLibVersion_G711(buffer, 57), G711_OK);
  // Comparing all 57 bytes covers the NUL too, and the loop further down checks that nothing after
  // it was written.
  EXPECT_EQ(std::memcmp(buffer, kVersionText, 57), 0);
  EXPECT_EQ(buffer[56], '\0');
  for (size_t i = 57; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'x') << i;
  EXPECT_EQ(std::string(buffer), "g711_TRESKA_TAG_TRESKA_12_WW07_REV2945_BUILD_Feb 15 2012");
}

// ---- Concurrency: no state, so threads calling at once see the single-threaded results

TEST(G711Threads, ConcurrentCallersGetIdenticalResults) {
  const auto samples = every_sample();
  const auto want_a = encode(kALaw, samples);
  const auto want_u = encode(kULaw, samples);
  // Each thread increments only its own element and the vector is never resized, so no lock is
  // needed; the values are read after the joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run.
    // Everything captured by reference outlives the joins.
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out(samples.size());
      for (int round = 0; round < 8; ++round) {
        // This passes 0 or 1 as the law, so the test depends on the two constants having those
        // values. In each round two threads use one law and two the other, which mixes the laws
        // between concurrent calls.
        const int law = (t + round) % 2;
        if (Encode_G711(samples.data(), 65536, law, out.data()) != G711_OK ||
            out != (law == kALaw ? want_a : want_u)) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// ---- One digest of every output, identical on every architecture

struct Fnv1a {
  // The start value and the multiplier are those of 64-bit FNV-1a. The XOR comes before the
  // multiplication, and the digest depends on the order of the bytes as well as on their values.
  uint64_t h = 0xcbf29ce484222325ull;
  void byte(uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  void sample(int16_t s) {  // little-endian, whatever the host
    byte(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    // The unsigned cast makes the shift bring in zeros for negative samples as well.
    byte(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
};

TEST(G711Digest, EveryOutputHashesToTheRecordedDigest) {
  const auto samples = every_sample();
  const auto codes = every_code();
  Fnv1a fnv;
  // The feeding order is part of the digest: for each law 65536 codes and then 256 samples of two
  // bytes, followed by the two conversions, 132608 bytes in all. Reordering these loops changes
  // the result even if every output is right.
  for (int law : {kALaw, kULaw}) {
    for (uint8_t c : encode(law, samples)) fnv.byte(c);
    for (int16_t s : decode(law, codes)) fnv.sample(s);
  }
  for (uint8_t c : alaw_to_ulaw(codes)) fnv.byte(c);
  for (uint8_t c : ulaw_to_alaw(codes)) fnv.byte(c);
  // Recorded from the reference-checked build; x86-64 and 32-bit ARM must both give it.
  EXPECT_EQ(fnv.h, 0x1e50ff989cdb0bc0ull) << std::hex << "digest 0x" << fnv.h;
}

}  // namespace
