// The bridge against a real compositor (weston, headless), and its records against the
// client library's published layout.
#include "orvane/internal/platform/wayland/libwayland.h"

#include <gtest/gtest.h>
#include <wayland-util.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "orvane/internal/platform/wayland/registry.h"

namespace orvane::platform::wayland {
namespace {

TEST(LibwaylandLayout, RecordsMatchTheLibrary) {
  EXPECT_EQ(sizeof(cWlMessage), sizeof(wl_message));
  EXPECT_EQ(offsetof(cWlMessage, signature), offsetof(wl_message, signature));
  EXPECT_EQ(offsetof(cWlMessage, types), offsetof(wl_message, types));
  EXPECT_EQ(sizeof(cWlInterface), sizeof(wl_interface));
  EXPECT_EQ(offsetof(cWlInterface, version), offsetof(wl_interface, version));
  EXPECT_EQ(offsetof(cWlInterface, method_count), offsetof(wl_interface, method_count));
  EXPECT_EQ(offsetof(cWlInterface, methods), offsetof(wl_interface, methods));
  EXPECT_EQ(offsetof(cWlInterface, event_count), offsetof(wl_interface, event_count));
  EXPECT_EQ(offsetof(cWlInterface, events), offsetof(wl_interface, events));
  EXPECT_EQ(sizeof(cWlArray), sizeof(wl_array));
  EXPECT_EQ(offsetof(cWlArray, data), offsetof(wl_array, data));
  EXPECT_EQ(sizeof(wl_argument), 8u);
}

// Every declared request and event the bridge can send or receive is in its tables.
TEST(LibwaylandLayout, DeclaredInterfaces) {
  struct Case {
    const cWlInterface& iface;
    int requests, events;
  } cases[] = {{XdgWmBaseInterface(), 4, 1},
               {XdgSurfaceInterface(), 5, 1},
               {XdgToplevelInterface(), 14, 4},
               {ZxdgDecorationManagerInterface(), 2, 0},
               {ZxdgToplevelDecorationInterface(), 3, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.iface.method_count, c.requests) << c.iface.name;
    EXPECT_EQ(c.iface.event_count, c.events) << c.iface.name;
  }
  EXPECT_STREQ(XdgToplevelInterface().methods[11].name, "set_fullscreen");
  EXPECT_STREQ(XdgToplevelInterface().events[0].signature, "iia");
}

class LibwaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = base::testing::WestonSession::Start();
    if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
    session_ = std::move(*session);
    auto d = Display::Connect();
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    wire_ = std::move(*d);
    auto reg = wire_->GetRegistry();
    ASSERT_TRUE(reg.has_value());
    registry_ = *reg;
    ASSERT_TRUE(registry_->WaitForGlobals({"wl_compositor", "xdg_wm_base"}, 5).has_value());
  }

  LibwaylandGlobals Globals() {
    auto comp = registry_->GetGlobalByInterface("wl_compositor");
    auto wm = registry_->GetGlobalByInterface("xdg_wm_base");
    return LibwaylandGlobals{comp->Name, comp->Version, wm->Name, wm->Version};
  }

  std::unique_ptr<base::testing::WestonSession> session_;
  std::unique_ptr<Display> wire_;
  Registry* registry_ = nullptr;
};

TEST_F(LibwaylandTest, OpensASurfaceWithTheToplevelRole) {
  auto h = OpenLibwayland(Globals());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_NE((*h)->Display(), nullptr);
  EXPECT_NE((*h)->Surface(), nullptr);
  EXPECT_GT((*h)->SurfaceID(), 0u);
  EXPECT_FALSE((*h)->HasDecoration());
  EXPECT_GE((*h)->Fd(), 0);

  // The compositor answers a fullscreen request with a configure of the output's size,
  // which the bridge acknowledges and reports.
  int32_t width = -1, height = -1;
  LibwaylandCallbacks cb;
  cb.OnToplevelConfigure = [&](int32_t w, int32_t h2, bool) {
    width = w;
    height = h2;
  };
  (*h)->SetCallbacks(cb);
  (*h)->SetTitle("bridge test");
  (*h)->SetAppID("orvane");
  (*h)->SetFullscreen();
  for (int i = 0; i < 200 && width <= 0; ++i) {
    ASSERT_TRUE((*h)->PollEvents().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);

  (*h)->Close();
  EXPECT_EQ((*h)->Display(), nullptr);
  EXPECT_EQ((*h)->Fd(), -1);
  (*h)->Close();
}

// A failed set-up releases its proxies before disconnecting (the sanitizer build's leak
// check fails otherwise).
TEST_F(LibwaylandTest, FailedSetupLeavesNothingBehind) {
  LibwaylandGlobals g = Globals();
  g.CompositorName = 0xFFFF;  // the compositor answers with a protocol error
  auto h = OpenLibwayland(g);
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().Message().find("roundtrip"), std::string::npos) << h.error().Message();
}

}  // namespace
}  // namespace orvane::platform::wayland
