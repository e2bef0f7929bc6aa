// The bridge against a real compositor (weston, headless), and its records against the
// client library's published layout.
#include "orvane/internal/platform/wayland/libwayland.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <wayland-util.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/dynamic_library.h"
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
  (*h)->SetFullscreen(true);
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

// A graphics driver presenting through the connection reads it on its own queue, and
// takes the window's events off the socket with its own: they wait in the bridge's queues,
// where only HasPending (not a wait on the descriptor) sees them, and PollEvents
// delivers them.
TEST_F(LibwaylandTest, EventsAnotherReaderTookArePendingAndDelivered) {
  auto h = OpenLibwayland(Globals());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  auto lib = base::DynamicLibrary::Open("libwayland-client.so.0");
  ASSERT_TRUE(lib.has_value()) << lib.error().Message();
  auto createQueue = (*lib)->Lookup<void* (*)(void*)>("wl_display_create_queue");
  auto destroyQueue = (*lib)->Lookup<void (*)(void*)>("wl_event_queue_destroy");
  auto prepareRead = (*lib)->Lookup<int (*)(void*, void*)>("wl_display_prepare_read_queue");
  auto readEvents = (*lib)->Lookup<int (*)(void*)>("wl_display_read_events");
  auto cancelRead = (*lib)->Lookup<void (*)(void*)>("wl_display_cancel_read");
  ASSERT_TRUE(createQueue && destroyQueue && prepareRead && readEvents && cancelRead);
  int32_t width = -1;
  LibwaylandCallbacks cb;
  cb.OnToplevelConfigure = [&](int32_t w, int32_t, bool) { width = w; };
  (*h)->SetCallbacks(cb);
  EXPECT_TRUE((*h)->PollEvents().has_value());
  EXPECT_FALSE((*h)->HasPending());

  // The other reader, on another thread as a driver's would be, reads until the
  // fullscreen configure has come off the socket.
  (*h)->SetFullscreen(true);
  ASSERT_TRUE((*h)->Flush().has_value());
  void* display = (*h)->Display();
  void* queue = createQueue(display);
  ASSERT_NE(queue, nullptr);
  std::thread([&] {
    ASSERT_EQ(prepareRead(display, queue), 0);
    pollfd p{(*h)->Fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      cancelRead(display);
      FAIL() << "no configure within 5 s";
    }
    EXPECT_EQ(readEvents(display), 0);
  }).join();
  destroyQueue(queue);
  pollfd p{(*h)->Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the socket still has data: nothing was taken";
  EXPECT_TRUE((*h)->HasPending());
  EXPECT_TRUE((*h)->PollEvents().has_value());
  EXPECT_GT(width, 0);
  EXPECT_FALSE((*h)->HasPending());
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
