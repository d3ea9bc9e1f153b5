// The G.711 library against a peer: spandsp's G.711 from Debian's libspandsp-dev. Every sample
// and every code, both laws and both conversions. Where the two differ, our definition holds; each
// difference is listed below and anything off the list fails. Without spandsp (not installed, or
// a cross build with no target copy of it) the same test names are registered and skip.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "g711.h"

#if G711_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

#if G711_HAVE_SPANDSP

struct EncodeDifference {
  int16_t sample;
  uint8_t ours;     // ours
  uint8_t spandsp;  // linear_to_ulaw
};

// µ-law encoding, 127 samples. Our definition (like ITU-T G.191) takes a negative sample in one's
// complement, magnitude 131 - x; spandsp in two's complement, magnitude 132 - x. The two differ
// exactly where 132 - x is the lower edge of a quantization interval, x = 132 - (16 + m) * 2^(s + 3)
// for every segment s and mantissa m except s = m = 0 (which is positive): there spandsp gives
// the code of the next larger magnitude and ours the code one step nearer zero.
// clang-format off
constexpr EncodeDifference kULawEncodeDifferences[] = {
    {-31612, 0x01, 0x00}, {-30588, 0x02, 0x01}, {-29564, 0x03, 0x02}, {-28540, 0x04, 0x03},
    {-27516, 0x05, 0x04}, {-26492, 0x06, 0x05}, {-25468, 0x07, 0x06}, {-24444, 0x08, 0x07},
    {-23420, 0x09, 0x08}, {-22396, 0x0A, 0x09}, {-21372, 0x0B, 0x0A}, {-20348, 0x0C, 0x0B},
    {-19324, 0x0D, 0x0C}, {-18300, 0x0E, 0x0D}, {-17276, 0x0F, 0x0E}, {-16252, 0x10, 0x0F},
    {-15740, 0x11, 0x10}, {-15228, 0x12, 0x11}, {-14716, 0x13, 0x12}, {-14204, 0x14, 0x13},
    {-13692, 0x15, 0x14}, {-13180, 0x16, 0x15}, {-12668, 0x17, 0x16}, {-12156, 0x18, 0x17},
    {-11644, 0x19, 0x18}, {-11132, 0x1A, 0x19}, {-10620, 0x1B, 0x1A}, {-10108, 0x1C, 0x1B},
    {-9596, 0x1D, 0x1C},  {-9084, 0x1E, 0x1D},  {-8572, 0x1F, 0x1E},  {-8060, 0x20, 0x1F},
    {-7804, 0x21, 0x20},  {-7548, 0x22, 0x21},  {-7292, 0x23, 0x22},  {-7036, 0x24, 0x23},
    {-6780, 0x25, 0x24},  {-6524, 0x26, 0x25},  {-6268, 0x27, 0x26},  {-6012, 0x28, 0x27},
    {-5756, 0x29, 0x28},  {-5500, 0x2A, 0x29},  {-5244, 0x2B, 0x2A},  {-4988, 0x2C, 0x2B},
    {-4732, 0x2D, 0x2C},  {-4476, 0x2E, 0x2D},  {-4220, 0x2F, 0x2E},  {-3964, 0x30, 0x2F},
    {-3836, 0x31, 0x30},  {-3708, 0x32, 0x31},  {-3580, 0x33, 0x32},  {-3452, 0x34, 0x33},
    {-3324, 0x35, 0x34},  {-3196, 0x36, 0x35},  {-3068, 0x37, 0x36},  {-2940, 0x38, 0x37},
    {-2812, 0x39, 0x38},  {-2684, 0x3A, 0x39},  {-2556, 0x3B, 0x3A},  {-2428, 0x3C, 0x3B},
    {-2300, 0x3D, 0x3C},  {-2172, 0x3E, 0x3D},  {-2044, 0x3F, 0x3E},  {-1916, 0x40, 0x3F},
    {-1852, 0x41, 0x40},  {-1788, 0x42, 0x41},  {-1724, 0x43, 0x42},  {-1660, 0x44, 0x43},
    {-1596, 0x45, 0x44},  {-1532, 0x46, 0x45},  {-1468, 0x47, 0x46},  {-1404, 0x48, 0x47},
    {-1340, 0x49, 0x48},  {-1276, 0x4A, 0x49},  {-1212, 0x4B, 0x4A},  {-1148, 0x4C, 0x4B},
    {-1084, 0x4D, 0x4C},  {-1020, 0x4E, 0x4D},  {-956, 0x4F, 0x4E},   {-892, 0x50, 0x4F},
    {-860, 0x51, 0x50},   {-828, 0x52, 0x51},   {-796, 0x53, 0x52},   {-764, 0x54, 0x53},
    {-732, 0x55, 0x54},   {-700, 0x56, 0x55},   {-668, 0x57, 0x56},   {-636, 0x58, 0x57},
    {-604, 0x59, 0x58},   {-572, 0x5A, 0x59},   {-540, 0x5B, 0x5A},   {-508, 0x5C, 0x5B},
    {-476, 0x5D, 0x5C},   {-444, 0x5E, 0x5D},   {-412, 0x5F, 0x5E},   {-380, 0x60, 0x5F},
    {-364, 0x61, 0x60},   {-348, 0x62, 0x61},   {-332, 0x63, 0x62},   {-316, 0x64, 0x63},
    {-300, 0x65, 0x64},   {-284, 0x66, 0x65},   {-268, 0x67, 0x66},   {-252, 0x68, 0x67},
    {-236, 0x69, 0x68},   {-220, 0x6A, 0x69},   {-204, 0x6B, 0x6A},   {-188, 0x6C, 0x6B},
    {-172, 0x6D, 0x6C},   {-156, 0x6E, 0x6D},   {-140, 0x6F, 0x6E},   {-124, 0x70, 0x6F},
    {-116, 0x71, 0x70},   {-108, 0x72, 0x71},   {-100, 0x73, 0x72},   {-92, 0x74, 0x73},
    {-84, 0x75, 0x74},    {-76, 0x76, 0x75},    {-68, 0x77, 0x76},    {-60, 0x78, 0x77},
    {-52, 0x79, 0x78},    {-44, 0x7A, 0x79},    {-36, 0x7B, 0x7A},    {-28, 0x7C, 0x7B},
    {-20, 0x7D, 0x7C},    {-12, 0x7E, 0x7D},    {-4, 0x7F, 0x7E},
};
// clang-format on

struct ConvertDifference {
  uint8_t code;
  uint8_t ours;     // ours
  uint8_t spandsp;  // ulaw_to_alaw
};

// µ-law to A-law, 2 codes. Our table gives 81 at index 80, spandsp's table 80 (the entry
// that Sun's reference g711.c marks "corrected"): µ-law 0x2F and 0xAF (index 0x7F ^ 0x2F and
// 0xFF ^ 0xAF = 80) map to A-law 0x05 and 0x85 by ours, 0x1A and 0x9A by spandsp.
constexpr ConvertDifference kULawToALawDifferences[] = {{0x2F, 0x05, 0x1A}, {0xAF, 0x85, 0x9A}};

// A-law encoding, both decodings and A-law to µ-law: no differences.

std::vector<int16_t> every_sample() {
  std::vector<int16_t> v(65536);
  for (int i = 0; i < 65536; ++i) v[i] = static_cast<int16_t>(i - 32768);
  return v;
}

std::vector<uint8_t> every_code() {
  std::vector<uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(G711Spandsp, ALawEncodingAgreesForEverySample) {
  const auto samples = every_sample();
  std::vector<uint8_t> ours(samples.size());
  ASSERT_EQ(Encode_G711(samples.data(), 65536, G711_LAW_ALAW, ours.data()), G711_OK);
  int differences = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (ours[i] != linear_to_alaw(samples[i]) && ++differences <= 10) {
      ADD_FAILURE() << "sample " << samples[i] << ": ours " << int(ours[i]) << ", spandsp "
                    << int(linear_to_alaw(samples[i]));
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(G711Spandsp, ULawEncodingAgreesExceptTheListedSamples) {
  const auto samples = every_sample();
  std::vector<uint8_t> ours(samples.size());
  ASSERT_EQ(Encode_G711(samples.data(), 65536, G711_LAW_ULAW, ours.data()), G711_OK);
  // What spandsp should give: its own code everywhere except at the listed samples.
  std::vector<const EncodeDifference*> listed(65536, nullptr);
  for (const auto& d : kULawEncodeDifferences) listed[d.sample + 32768] = &d;
  int differences = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint8_t peer = linear_to_ulaw(samples[i]);
    if (const auto* d = listed[i]) {
      ++differences;
      EXPECT_EQ(ours[i], d->ours) << "sample " << samples[i];
      EXPECT_EQ(peer, d->spandsp) << "sample " << samples[i];
    } else {
      EXPECT_EQ(ours[i], peer) << "sample " << samples[i] << " differs but is not listed";
    }
  }
  EXPECT_EQ(differences, 127);
}

TEST(G711Spandsp, ListedULawEncodingDifferencesFollowTheirRule) {
  // The table above, rebuilt from the rule in its comment.
  std::vector<int> from_rule;
  for (int s = 7; s >= 0; --s) {
    for (int m = 15; m >= 0; --m) {
      if (s == 0 && m == 0) continue;
      from_rule.push_back(132 - (16 + m) * (1 << (s + 3)));
    }
  }
  std::vector<int> listed;
  for (const auto& d : kULawEncodeDifferences) {
    listed.push_back(d.sample);
    EXPECT_EQ(d.ours, d.spandsp + 1) << d.sample;  // one step nearer zero
  }
  EXPECT_EQ(listed, from_rule);
}

TEST(G711Spandsp, DecodingAgreesForEveryCode) {
  const auto codes = every_code();
  std::vector<int16_t> alaw(256);
  std::vector<int16_t> ulaw(256);
  ASSERT_EQ(Decode_G711(codes.data(), 256, G711_LAW_ALAW, alaw.data()), G711_OK);
  ASSERT_EQ(Decode_G711(codes.data(), 256, G711_LAW_ULAW, ulaw.data()), G711_OK);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(alaw[c], alaw_to_linear(static_cast<uint8_t>(c))) << "A-law code " << c;
    EXPECT_EQ(ulaw[c], ulaw_to_linear(static_cast<uint8_t>(c))) << "mu-law code " << c;
  }
}

TEST(G711Spandsp, ALawToULawAgreesForEveryCode) {
  const auto codes = every_code();
  std::vector<uint8_t> ours(256);
  ASSERT_EQ(ALawToULaw_G711(codes.data(), 256, ours.data()), G711_OK);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(ours[c], alaw_to_ulaw(static_cast<uint8_t>(c))) << "code " << c;
}

TEST(G711Spandsp, ULawToALawAgreesExceptTheListedCodes) {
  const auto codes = every_code();
  std::vector<uint8_t> ours(256);
  ASSERT_EQ(ULawToALaw_G711(codes.data(), 256, ours.data()), G711_OK);
  int differences = 0;
  for (int c = 0; c < 256; ++c) {
    const uint8_t peer = ulaw_to_alaw(static_cast<uint8_t>(c));
    const ConvertDifference* listed = nullptr;
    for (const auto& d : kULawToALawDifferences) {
      if (d.code == c) listed = &d;
    }
    if (listed) {
      ++differences;
      EXPECT_EQ(ours[c], listed->ours) << "code " << c;
      EXPECT_EQ(peer, listed->spandsp) << "code " << c;
    } else {
      EXPECT_EQ(ours[c], peer) << "code " << c << " differs but is not listed";
    }
  }
  EXPECT_EQ(differences, 2);
}

#else  // no spandsp: the same names, skipped with the reason

constexpr const char* kMissing =
    "spandsp is missing: " G711_SPANDSP_MISSING " -- the peer comparison did not run";

TEST(G711Spandsp, ALawEncodingAgreesForEverySample) { GTEST_SKIP() << kMissing; }
TEST(G711Spandsp, ULawEncodingAgreesExceptTheListedSamples) { GTEST_SKIP() << kMissing; }
TEST(G711Spandsp, ListedULawEncodingDifferencesFollowTheirRule) { GTEST_SKIP() << kMissing; }
TEST(G711Spandsp, DecodingAgreesForEveryCode) { GTEST_SKIP() << kMissing; }
TEST(G711Spandsp, ALawToULawAgreesForEveryCode) { GTEST_SKIP() << kMissing; }
TEST(G711Spandsp, ULawToALawAgreesExceptTheListedCodes) { GTEST_SKIP() << kMissing; }

#endif

}  // namespace
