#include "orvane/hessel_adapter.h"

#include "orvane/log.h"

#include <gtest/gtest.h>


namespace orvane {
namespace {

// Counts its closes.
struct countingCloser final : hessel::Closer {
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  int closes = 0;
};

// Without a renderer or an app the adapter lends nothing and reports scale 1.
TEST(HesselAdapterTest, EmptyWithoutRenderer) {
  hesselAdapter a(nullptr, nullptr, nullptr);
  EXPECT_FALSE(a.Adapter().has_value());
  EXPECT_FALSE(a.Device().has_value());
  EXPECT_FALSE(a.Queue().has_value());
  EXPECT_EQ(a.ScaleFactor(), 1);
  a.RequestRedraw();  // nothing to ask
}

// What a library registers through the adapter joins the framework's tracker, leaves it
// when untracked, and is closed by the tracker at teardown otherwise; the adapter hands
// libraries the framework logger.
TEST(HesselAdapterTest, ClosersJoinAndLeaveTheTracker) {
  resourceTracker tracker;
  auto provider = std::make_shared<hesselAdapter>(nullptr, &tracker, nullptr);
  hessel::ResourceTracker& host = *provider;

  auto byHand = std::make_shared<countingCloser>();
  host.TrackResource(byHand);
  EXPECT_EQ(tracker.size(), 1u);
  host.UntrackResource(byHand);
  EXPECT_EQ(tracker.size(), 0u);

  auto atTeardown = std::make_shared<countingCloser>();
  host.TrackResource(atTeardown);
  ASSERT_TRUE(tracker.CloseAll().has_value());
  EXPECT_EQ(atTeardown->closes, 1);
  EXPECT_EQ(byHand->closes, 0);

  EXPECT_EQ(static_cast<hessel::LoggerProvider&>(*provider).HostLogger(), slogger());
}

}  // namespace
}  // namespace orvane
