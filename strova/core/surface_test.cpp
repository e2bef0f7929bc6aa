/*
 * Drives a core surface over the fake HAL and checks three things after an operation: the error,
 * the resulting state and the HAL calls recorded. The fixture opens a device, makes a surface from
 * the same fake instance and takes a queue from a second opened device. Reach brings the surface
 * to a starting state and Run performs one operation, which lets a single table cover the state
 * machine; the other tests inject failures, a resize hook and a destroyed device.
 */
#include "strova/core/surface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strova/core/test_device.h"

namespace strova::core {
namespace {

using hal::testing::FakeOp;

enum class Op { Configure, Acquire, Present, Discard, Unconfigure };

class SurfaceTest : public CoreTest {
 protected:
  // OpenDevice has to run first: it adds the instance that instances_.at(0) reads here and in
  // OpenQueue.
  void SetUp() override {
    device_ = OpenDevice();
    auto raw = instances_.at(0)->CreateSurface(1, 2);
    ASSERT_TRUE(raw.has_value());
    surface_ = std::make_unique<Surface>(*raw, "");
    queue_ = OpenQueue();
  }
  // The surface lets go of its texture and configuration while the device still exists, because
  // Unconfigure skips the HAL call once the HAL device can't be had.
  void TearDown() override {
    surface_->Unconfigure();
    device_->Destroy();
    CoreTest::TearDown();
  }

  // A queue of the fake backend; presenting needs one.
  std::shared_ptr<hal::Queue> OpenQueue() {
    auto exposed = instances_.at(0)->EnumerateAdapters(nullptr);
    auto opened = exposed.at(0).Adapter->Open({}, proxel::DefaultLimits());
    extra_device_ = opened->Device;
    return opened->Queue;
  }

  // Expects an unconfigured surface and walks forward from there, so Acquired passes through
  // Configure first. A failed ASSERT leaves only this helper, and the calling test goes on.
  void Reach(SurfaceState s) {
    if (s == SurfaceState::Unconfigured) return;
    ASSERT_TRUE(surface_->Configure(device_, &config_).has_value());
    if (s == SurfaceState::Acquired) {
      ASSERT_TRUE(surface_->AcquireTexture(nullptr).has_value());
    }
  }

  // Folds the different return types into one optional error, so the table can compare them alike.
  // The two void operations can't fail and give nullopt.
  std::optional<base::Error> Run(Op op) {
    switch (op) {
      case Op::Configure:
        if (auto st = surface_->Configure(device_, &config_); !st) return st.error();
        return std::nullopt;
      case Op::Acquire:
        if (auto r = surface_->AcquireTexture(nullptr); !r) return r.error();
        return std::nullopt;
      case Op::Present:
        if (auto st = surface_->Present(queue_); !st) return st.error();
        return std::nullopt;
      case Op::Discard:
        surface_->DiscardTexture();
        return std::nullopt;
      case Op::Unconfigure:
        surface_->Unconfigure();
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::shared_ptr<Device> device_;
  std::shared_ptr<hal::Device> extra_device_;
  std::shared_ptr<hal::Queue> queue_;
  std::unique_ptr<Surface> surface_;
  hal::SurfaceConfiguration config_{640, 480, proxel::TextureFormat::BGRA8Unorm,
                                    proxel::TextureUsage::RenderAttachment,
                                    proxel::PresentMode::Fifo, proxel::CompositeAlphaMode::Opaque};
};

// Three states times five operations make the fifteen rows. An empty err means the operation
// succeeds, and an empty hal list means it must not reach the HAL.
TEST_F(SurfaceTest, StateTable) {
  using S = SurfaceState;
  struct Case {
    S from;
    Op op;
    std::optional<base::Error> err;
    S to;
    std::vector<std::string> hal;  // HAL calls of the operation, in order
  };
  const std::vector<Case> cases = {
      {S::Unconfigured, Op::Configure, {}, S::Configured, {"Configure 640x480"}},
      {S::Unconfigured, Op::Acquire, ErrSurfaceNotConfigured, S::Unconfigured, {}},
      {S::Unconfigured, Op::Present, ErrSurfaceNoTextureAcquired, S::Unconfigured, {}},
      {S::Unconfigured, Op::Discard, {}, S::Unconfigured, {}},
      {S::Unconfigured, Op::Unconfigure, {}, S::Unconfigured, {}},
      {S::Configured, Op::Configure, {}, S::Configured, {"Configure 640x480"}},
      {S::Configured, Op::Acquire, {}, S::Acquired, {"AcquireTexture"}},
      {S::Configured, Op::Present, ErrSurfaceNoTextureAcquired, S::Configured, {}},
      {S::Configured, Op::Discard, {}, S::Configured, {}},
      {S::Configured, Op::Unconfigure, {}, S::Unconfigured, {"Unconfigure"}},
      {S::Acquired, Op::Configure, ErrSurfaceConfigureWhileAcquired, S::Acquired, {}},
      {S::Acquired, Op::Acquire, ErrSurfaceAlreadyAcquired, S::Acquired, {}},
      {S::Acquired, Op::Present, {}, S::Configured, {"Present"}},
      {S::Acquired, Op::Discard, {}, S::Configured, {"DiscardTexture"}},
      {S::Acquired, Op::Unconfigure, {}, S::Unconfigured, {"DiscardTexture", "Unconfigure"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // The rows share one surface, so each starts by undoing what the row before left behind.
    surface_->Unconfigure();
    Reach(c.from);
    // Drops the calls made while reaching the start state. Without this, the row that presents
    // from Acquired would also list its configure and acquire.
    recorder().ClearCalls();
    std::optional<base::Error> err = Run(c.op);
    EXPECT_EQ(err.has_value(), c.err.has_value()) << (err ? err->Message() : "");
    if (err && c.err) {
      // Matches by error identity, not by message text.
      EXPECT_TRUE(base::Is(*err, *c.err)) << err->Message();
    }
    EXPECT_EQ(surface_->State(), c.to);
    EXPECT_EQ(recorder().Calls(), c.hal);
  }
}

TEST_F(SurfaceTest, HALFailuresKeepTheState) {
  // A zero-area configure leaves a never-configured surface unconfigured.
  hal::SurfaceConfiguration zero = config_;
  zero.Width = 0;
  auto st = surface_->Configure(device_, &zero);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), hal::ErrZeroArea));
  EXPECT_EQ(surface_->State(), SurfaceState::Unconfigured);

  // The refused configure left the surface unconfigured, which is the start Reach needs.
  Reach(SurfaceState::Configured);
  recorder().SetFailure(FakeOp::AcquireTexture, hal::ErrSurfaceOutdated);
  auto got = surface_->AcquireTexture(nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), hal::ErrSurfaceOutdated));
  EXPECT_EQ(surface_->State(), SurfaceState::Configured);
  // The injected failure has to go before the next acquire, which must succeed to give Present a
  // texture.
  recorder().ClearFailure(FakeOp::AcquireTexture);

  // A failed present still gives the texture back.
  ASSERT_TRUE(surface_->AcquireTexture(nullptr).has_value());
  recorder().SetFailure(FakeOp::Present, hal::ErrSurfaceLost);
  EXPECT_FALSE(surface_->Present(queue_).has_value());
  EXPECT_EQ(surface_->State(), SurfaceState::Configured);

  // Null arguments are refused ahead of any HAL call; here the surface is configured, so the state
  // isn't what stops them.
  EXPECT_FALSE(surface_->Configure(nullptr, &config_).has_value());
  EXPECT_FALSE(surface_->Configure(device_, nullptr).has_value());
}

TEST_F(SurfaceTest, PrepareFrameReconfiguresBeforeAcquire) {
  Reach(SurfaceState::Configured);
  // The size differs from the 640x480 of config_, so the recorded configure can only come from the
  // hook.
  surface_->SetPrepareFrame([] { return PrepareFrameResult{800, 600, true}; });
  recorder().ClearCalls();
  ASSERT_TRUE(surface_->AcquireTexture(nullptr).has_value());
  EXPECT_THAT(recorder().Calls(), testing::ElementsAre("Configure 800x600", "AcquireTexture"));
}

TEST_F(SurfaceTest, DestroyedDeviceIsRefused) {
  // The device pointer stays valid after Destroy, so this exercises the lookup of the HAL device
  // and not the null check.
  device_->Destroy();
  auto st = surface_->Configure(device_, &config_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrDeviceDestroyed));
}

}  // namespace
}  // namespace strova::core
