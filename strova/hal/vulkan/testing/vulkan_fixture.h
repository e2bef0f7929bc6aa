// A GoogleTest fixture over the real Vulkan backend on Mesa's lavapipe, with the Khronos
// validation layer (synchronization validation included) on for every instance. Every
// validation message goes to a sink; at the end of each test an error-level message or
// a synchronization hazard ("SYNC-" ids) fails the test, unless the test claimed it with
// ExpectValidationMessage.
//
//   class MyTest : public strova::hal::vulkan::testing::VulkanTest {};
//   TEST_F(MyTest, X) {
//     auto device = OpenDevice();
//     ASSERT_NE(device.Device, nullptr);
//   }
//
// A missing driver or layer skips the test (fails it under CI).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strova/hal/hal.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/hal/vulkan/queue.h"

namespace strova::hal::vulkan::testing {

class VulkanTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a device on the llvmpipe adapter of the fixture's instance. Fails the test
  // (and returns an empty pair) when that does not work.
  hal::OpenDevice OpenDevice();
  static std::shared_ptr<vulkan::Device> AsDevice(const hal::OpenDevice& open) {
    return std::dynamic_pointer_cast<vulkan::Device>(open.Device);
  }

  // Claims the first unclaimed message whose text or id contains `needle`; false when
  // there is none.
  bool ExpectValidationMessage(const std::string& needle);
  std::vector<ValidationMessage> Messages();

  std::shared_ptr<vulkan::Instance> instance_;
  std::shared_ptr<vulkan::Adapter> adapter_;
  hal::ExposedAdapter exposed_;

 private:
  struct Sink {
    std::mutex mu;
    std::vector<ValidationMessage> messages;
    std::vector<bool> claimed;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// A VulkanTest with a device and its queue open for every test, destroyed after it.
class DeviceTest : public VulkanTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  hal::OpenDevice open_;
  std::shared_ptr<vulkan::Device> device_;
  std::shared_ptr<vulkan::Queue> queue_;
};

}  // namespace strova::hal::vulkan::testing
