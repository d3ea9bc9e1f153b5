// The named fixed-point operations: their results at the edges of their stated ranges, and, in the
// checking build (MIDI_FIXED_CHECK), a trap as soon as an operand leaves the range.
#include "fixed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace {

TEST(Fixed, ExactOperationsAtTheEdgesOfTheirRanges) {
  EXPECT_EQ(fx::mul(-46341, 46340), -2147441940);
  EXPECT_EQ(fx::add(INT32_MAX - 1, 1), INT32_MAX);
  EXPECT_EQ(fx::add(INT32_MIN + 1, -1), INT32_MIN);
  EXPECT_EQ(fx::umul(65535u, 65537u), UINT32_MAX);
  EXPECT_EQ(fx::umul64(4294967295u, 4294967297u), UINT64_MAX);
  EXPECT_EQ(fx::uadd(UINT32_MAX - 5, 5u), UINT32_MAX);
  EXPECT_EQ(fx::shl(-1, 31), INT32_MIN);
  EXPECT_EQ(fx::shl(0x7FFF, 16), 0x7FFF0000);
  EXPECT_EQ(fx::asr(-3, 1), -2);
  EXPECT_EQ(fx::clamp(70000, -32768, 32767), 32767);
  EXPECT_EQ(fx::clamp16(-70000), -32768);
  // The product's top bits, rounded toward minus infinity, on every target (ARM: one instruction).
  EXPECT_EQ(fx::add_mul_hi16(0, -1, 1), -1);
  EXPECT_EQ(fx::add_mul_hi16(0, 1, 1), 0);
  EXPECT_EQ(fx::add_mul_hi16(5, -(1 << 24), 255), 5 - 65280);
  EXPECT_EQ(fx::add_mul_hi16(-1, INT32_MIN, -32768), 1073741823);
  EXPECT_EQ(fx::add_mul_hi16(0, INT32_MAX, 32767), 1073709055);
  // Shifts by 32 and more give 0 (ARM: a shift by a register, which looks at 8 bits of it, after the
  // count saturated to 255).
  for (uint32_t n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(fx::shl_or_zero(0x80000001u, n), n == 0 ? 0x80000001u : n == 1 ? 2u : n < 32 ? 1u << n : 0u);
    EXPECT_EQ(fx::shr_or_zero(0x80000001u, n), n == 0 ? 0x80000001u : n < 32 ? 0x80000000u >> n : 0u);
  }
  EXPECT_EQ(fx::shl_or_zero(1, 256), 0u);
  EXPECT_EQ(fx::shr_or_zero(0x80000000u, 0xFFFF), 0u);
  EXPECT_EQ(fx::shl_or_zero(1, 0x7FFFFFFF), 0u);
}

TEST(Fixed, WrappingOperationsWrapWithoutComplaint) {
  EXPECT_EQ(fx::add_wrap(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(fx::sub_wrap(INT32_MIN, 1), INT32_MAX);
  EXPECT_EQ(fx::mul_wrap(65536, 65536), 0);
  EXPECT_EQ(fx::shl_wrap(3, 31), INT32_MIN);
}

#if defined(MIDI_FIXED_CHECK)
// Each case leaves the stated range of one operation by the smallest step.
const std::function<void()> kOutOfRange[] = {
    [] { static_cast<void>(fx::mul(46341, 46341)); },
    [] { static_cast<void>(fx::add(INT32_MAX, 1)); },
    [] { static_cast<void>(fx::umul(65536u, 65536u)); },
    [] { static_cast<void>(fx::umul64(uint64_t{1} << 32, uint64_t{1} << 32)); },
    [] { static_cast<void>(fx::uadd(UINT32_MAX, 1u)); },
    [] { static_cast<void>(fx::shl(0x8000, 16)); },
    [] { static_cast<void>(fx::shl(1, 32)); },
    [] { static_cast<void>(fx::asr(1, 32)); },
    [] { static_cast<void>(fx::shl_wrap(1, 32)); },
    [] { static_cast<void>(fx::clamp(0, 1, -1)); },
    [] { static_cast<void>(fx::add_mul_hi16(0, 1, 32768)); },
    [] { static_cast<void>(fx::add_mul_hi16(INT32_MAX, 65536, 1)); },
    [] { static_cast<void>(fx::shl_or_zero(1, 0x80000000u)); },
    [] { static_cast<void>(fx::shr_or_zero(1, 0x80000000u)); },
};
#endif

TEST(FixedCheck, EveryOperationTrapsOutsideItsRange) {
#if defined(MIDI_FIXED_CHECK)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t i = 0; i < std::size(kOutOfRange); ++i) {
    EXPECT_DEATH(kOutOfRange[i](), "") << "case " << i;
  }
#else
  GTEST_SKIP() << "the range checks are built with -DMIDI_FIXED_CHECK=ON (the fixedcheck preset)";
#endif
}

}  // namespace
