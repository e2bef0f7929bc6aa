/*
 * Checks display names through fmt, and casts 7 and 9, which no enumerator has, to reach the
 * fallback of each enum.
 */
#include "orvane/gpu/types/types.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvane::gpu::types {
namespace {

TEST(Types, DisplayNames) {
  EXPECT_EQ(fmt::format("{}", BackendType::BackendNative), "Native (built-in)");
  EXPECT_EQ(fmt::format("{}", static_cast<BackendType>(7)), "Auto");
  EXPECT_EQ(fmt::format("{}", GraphicsAPI::GraphicsAPIGLES), "GLES");
  EXPECT_EQ(fmt::format("{}", static_cast<GraphicsAPI>(9)), "Auto");
}

}  // namespace
}  // namespace orvane::gpu::types
