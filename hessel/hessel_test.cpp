#include "hessel/hessel.h"

#include <any>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

namespace hessel {
namespace {

struct FakeDevice {
  int id = 0;
};

// A host that lends a device and also reports window facts, as the framework does.
class FakeHost : public DeviceProvider, public WindowProvider {
 public:
  hessel::Adapter Adapter() const override { return {}; }
  hessel::Device Device() const override { return device_; }
  hessel::Queue Queue() const override { return {}; }
  proxel::TextureFormat SurfaceFormat() const override {
    return proxel::TextureFormat::BGRA8Unorm;
  }

  void RequestRedraw() override { ++redraws; }
  double ScaleFactor() const override { return 2; }
  std::pair<int64_t, int64_t> Size() const override { return {800, 600}; }

  int redraws = 0;

 private:
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>(FakeDevice{42});
};

static_assert(std::is_abstract_v<TextureUpdater>);

TEST(HesselProviderTest, LentDeviceIsRecoveredByType) {
  FakeHost host;
  const DeviceProvider& provider = host;

  const hessel::Device device = provider.Device();
  const auto* got = std::any_cast<std::shared_ptr<FakeDevice>>(&device);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ((*got)->id, 42);
  // A receiver expecting another kind gets nothing rather than a wrong object.
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(&device), nullptr);
  EXPECT_FALSE(provider.Adapter().has_value());
  EXPECT_EQ(provider.SurfaceFormat(), proxel::TextureFormat::BGRA8Unorm);

  // The canvas binding asks the device provider for window facts at run time.
  const auto* window = dynamic_cast<const WindowProvider*>(&provider);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->ScaleFactor(), 2);
  EXPECT_EQ(window->Size(), (std::pair<int64_t, int64_t>{800, 600}));
}

}  // namespace
}  // namespace hessel
