#include "orvane/hessel_adapter.h"

#include <gtest/gtest.h>

#include "kiv/integration/kivcanvas/canvas.h"

namespace orvane {
namespace {

namespace kivcanvas = kiv::integration::kivcanvas;

// Without a renderer or an app the adapter lends nothing and reports scale 1.
TEST(HesselAdapterTest, EmptyWithoutRenderer) {
  hesselAdapter a(nullptr, nullptr, nullptr);
  EXPECT_FALSE(a.Adapter().has_value());
  EXPECT_FALSE(a.Device().has_value());
  EXPECT_FALSE(a.Queue().has_value());
  EXPECT_EQ(a.ScaleFactor(), 1);
  a.RequestRedraw();  // nothing to ask
}

// A canvas made on the adapter is registered with the framework's tracker, leaves it when
// closed, and is closed by the tracker at teardown otherwise.
TEST(HesselAdapterTest, CanvasJoinsAndLeavesTheTracker) {
  resourceTracker tracker;
  auto provider = std::make_shared<hesselAdapter>(nullptr, &tracker, nullptr);

  auto closedByHand = kivcanvas::New(provider, 20, 10);
  ASSERT_TRUE(closedByHand.has_value()) << closedByHand.error().Message();
  EXPECT_EQ(tracker.size(), 1u);
  ASSERT_TRUE((*closedByHand)->Close().has_value());
  EXPECT_EQ(tracker.size(), 0u);

  auto closedAtTeardown = kivcanvas::New(provider, 20, 10);
  ASSERT_TRUE(closedAtTeardown.has_value());
  EXPECT_EQ(tracker.size(), 1u);
  ASSERT_TRUE(tracker.CloseAll().has_value());
  EXPECT_EQ((*closedAtTeardown)->context(), nullptr);
  EXPECT_TRUE(base::Is((*closedAtTeardown)->Flush().error(), kivcanvas::ErrCanvasClosed));
}

}  // namespace
}  // namespace orvane
