/*
 * Checks both tables at their end points, the forward one against the formula on either side of
 * its join, and the pair through a round trip.
 */
#include "kiv/internal/color/color.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kiv::color {
namespace {

TEST(ColorTablesTest, EndPointsAndRoundTrip) {
  const auto& to_linear = sRGBToLinearLUT();
  const auto& to_srgb = linearToSRGBLUT();
  EXPECT_EQ(to_linear[0], 0);
  EXPECT_EQ(to_linear[255], 1);
  EXPECT_EQ(to_srgb[0], 0);
  EXPECT_EQ(to_srgb[4095], 255);
  EXPECT_FLOAT_EQ(to_linear[10], static_cast<float>(10 / 255.0 / 12.92));  // linear segment
  EXPECT_FLOAT_EQ(to_linear[128], static_cast<float>(std::pow((128 / 255.0 + 0.055) / 1.055, 2.4)));
  for (int i = 1; i < 256; ++i) EXPECT_GT(to_linear[i], to_linear[i - 1]);
  // Every sRGB code survives the trip through the linear table.
  for (int i = 0; i < 256; ++i) {
    // Rounds to the nearest of the 4096 entries: code 1 is about 0.0003035 linear, times 4095 is
    // 1.24, so index 1.
    const auto idx = static_cast<size_t>(std::lround(to_linear[i] * 4095.0));
    EXPECT_NEAR(to_srgb[idx], i, 1) << i;
  }
}

}  // namespace
}  // namespace kiv::color
