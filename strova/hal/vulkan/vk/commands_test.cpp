/*
 * Checks the command table through its observable results: what empty slots return, what loading
 * reports on zero handles or a wrong library, and when timeline semaphores count as available. It
 * also pins the byte layout of clear values and the printed names of results. No test needs a
 * Vulkan driver, since the calls are made on empty tables, and the loader tests use library names
 * meant to fail.
 */
#include "strova/hal/vulkan/vk/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace strova::hal::vulkan::vk {
namespace {

TEST(CommandsTest, EmptySlotsGiveInitializationFailedOrNothing) {
  Commands cmds;
  DebugUtilsObjectNameInfoEXT info;
  EXPECT_EQ(cmds.SetDebugUtilsObjectNameEXT(1, &info), ErrorInitializationFailed);
  uint32_t count = 0;
  EXPECT_EQ(cmds.EnumerateInstanceLayerProperties(&count, nullptr), ErrorInitializationFailed);
  cmds.CmdWriteTimestamp(1, PipelineStageTopOfPipeBit, 2, 0);  // nothing to call: no crash
  EXPECT_FALSE(cmds.HasTimelineSemaphore());
}

TEST(CommandsTest, ClearValueBytes) {
  const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};
  ClearValue ds = ClearValueDepthStencil(1.0f, 0);
  EXPECT_EQ(0, std::memcmp(ds.Bytes, one, 4));
  // Bytes 4 to 7 hold the stencil value 0, and the rest stay zero from initialization.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(ds.Bytes[i], 0) << i;
  ClearValue c = ClearValueColor(0, 0, 0, 1);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c.Bytes[i], 0) << i;
  EXPECT_EQ(0, std::memcmp(c.Bytes + 12, one, 4));
}

TEST(CommandsTest, LoadWithNullHandlesLoadsNothing) {
  Commands cmds;
  auto s = cmds.LoadInstance(0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "invalid instance handle");
  auto d = cmds.LoadDevice(0);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "invalid device handle");
  // A failed load must leave the slots null.
  EXPECT_EQ(cmds.vkDestroyInstance, nullptr);
  EXPECT_EQ(cmds.vkQueueSubmit, nullptr);
}

TEST(CommandsTest, MissingLoaderNamesLibraryAndCause) {
  auto s = OpenLoaderForTesting("libvulkan-missing.so.9");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("failed to load Vulkan library libvulkan-missing.so.9: "))
      << s.error().Message();
  EXPECT_EQ(s.error().Causes().size(), 1u);
  // A library that loads but is no Vulkan loader.
  auto notLoader = OpenLoaderForTesting("libm.so.6");
  // The math library opens, so the failure comes from the later symbol lookup.
  ASSERT_FALSE(notLoader.has_value());
  EXPECT_TRUE(notLoader.error().Message().starts_with("vkGetInstanceProcAddr not found: "))
      << notLoader.error().Message();
}

TEST(CommandsTest, HasTimelineSemaphoreNeedsAllThree) {
  // Unary plus turns the lambda into a plain function pointer, which the cast needs. It only fills
  // slots and is not called here.
  const VoidFunction f = reinterpret_cast<VoidFunction>(+[] {});
  for (int missing = 0; missing < 3; ++missing) {
    Commands cmds;
    cmds.vkGetSemaphoreCounterValue = missing == 0 ? nullptr : f;
    cmds.vkWaitSemaphores = missing == 1 ? nullptr : f;
    cmds.vkSignalSemaphore = missing == 2 ? nullptr : f;
    EXPECT_FALSE(cmds.HasTimelineSemaphore()) << missing;
  }
}

// Results print as Vulkan names them; a code the backend does not declare keeps its number.
TEST(CommandsTest, ResultsPrintByName) {
  EXPECT_EQ(fmt::format("{}", ErrorSurfaceLostKhr), "VK_ERROR_SURFACE_LOST_KHR");
  EXPECT_EQ(fmt::format("{}", ErrorOutOfDateKhr), "VK_ERROR_OUT_OF_DATE_KHR");
  EXPECT_EQ(fmt::format("{}", Success), "VK_SUCCESS");
  // An undeclared value, so the numeric form is expected.
  EXPECT_EQ(fmt::format("{}", static_cast<Result>(-1000012000)), "VkResult(-1000012000)");
}

}  // namespace
}  // namespace strova::hal::vulkan::vk
