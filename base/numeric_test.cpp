/*
 * Checks both SaturatingCast overloads: floating-point inputs that are NaN, infinite, fractional
 * or out of range, and integers that don't fit the target. Many inputs sit right at a range's end,
 * where rounding matters.
 */
#include "base/numeric.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(SaturatingCastTest, ClampsAndTruncates) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(SaturatingCast<int32_t>(nan), 0);
  EXPECT_EQ(SaturatingCast<int32_t>(inf), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SaturatingCast<int32_t>(-inf), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(SaturatingCast<int32_t>(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SaturatingCast<int32_t>(-2.7), -2);
  EXPECT_EQ(SaturatingCast<int32_t>(2.7), 2);
  EXPECT_EQ(SaturatingCast<uint8_t>(-1.0), 0);
  EXPECT_EQ(SaturatingCast<uint8_t>(255.9), 255);
  // 2^63 is about 9.22e18, so this is just too large; 1.8e19 below still fits under 2^64, about
  // 1.84e19.
  EXPECT_EQ(SaturatingCast<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingCast<uint64_t>(1.8e19), 18000000000000000000ull);
  // An int argument picks the integer overload, which clamps without going through floating point.
  EXPECT_EQ(SaturatingCast<int16_t>(70000), std::numeric_limits<int16_t>::max());
  EXPECT_EQ(SaturatingCast<uint32_t>(-5), 0u);
  // At and just inside the ends of each range.
  EXPECT_EQ(SaturatingCast<int64_t>(0x1p63), std::numeric_limits<int64_t>::max());
  // Doubles just below 2^63 are 1024 apart, so this is the largest one that int64_t can hold.
  EXPECT_EQ(SaturatingCast<int64_t>(0x1p63 - 1024), int64_t{0x7FFFFFFFFFFFFC00});
  EXPECT_EQ(SaturatingCast<int64_t>(-0x1p63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SaturatingCast<uint64_t>(0x1p64), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(SaturatingCast<int32_t>(2147483647.9), 2147483647);
  EXPECT_EQ(SaturatingCast<int32_t>(-2147483648.9), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(SaturatingCast<int32_t>(-2147483647.9), -2147483647);
  // This float is exactly 2^31, one past the maximum.
  EXPECT_EQ(SaturatingCast<int32_t>(2147483648.0f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SaturatingCast<uint8_t>(-0.9), 0);
}

}  // namespace
}  // namespace base
