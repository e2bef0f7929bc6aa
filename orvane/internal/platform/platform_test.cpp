/*
 * Exercises platform selection, the wake pipe and the X11 adapter through their public calls. New
 * picks an implementation from WAYLAND_DISPLAY and DISPLAY, so the tests set both before calling
 * it. The pipe test pairs a WakePipe with a silent socket to tell wake-ups from connection input.
 * The X11 test runs a window against a private Xvfb server, from Init through events and a resize
 * to Destroy.
 */
#include "orvane/internal/platform/platform.h"

#include <gtest/gtest.h>

#include <typeinfo>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/xvfb.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

using base::testing::ScopedEnv;

TEST(NewTest, ChoosesTheWindowSystemFromTheEnvironment) {
  // An empty variable counts as unset, so "" with ":0" selects X11. With neither set the choice is
  // still not X11, and the failure only shows up in Init.
  struct Case {
    const char* wayland;
    const char* display;
    bool x11;
  } cases[] = {
      {"wayland-0", ":0", false},
      {"", ":0", true},
      {nullptr, ":0", true},
      {nullptr, nullptr, false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland), d("DISPLAY", c.display);
    std::unique_ptr<Platform> p = New();
    ASSERT_NE(p, nullptr);
    // Both platforms show software frames; the type's name tells them apart.
    EXPECT_NE(dynamic_cast<PixelBlitter*>(p.get()), nullptr);
    // typeid on the dereferenced pointer gives the dynamic type. Its name may be mangled, so the
    // check below searches for a substring.
    std::string type = typeid(*p).name();
    EXPECT_EQ(type.find("x11Platform") != std::string::npos, c.x11) << (c.wayland ? c.wayland : "-") << " " << type;
  }
  ScopedEnv w("WAYLAND_DISPLAY", nullptr), d("DISPLAY", nullptr);
  auto s = New()->Init({.Title = "x", .Width = 10, .Height = 10});
  ASSERT_FALSE(s);
  // Neither variable is set: the message names both.
  EXPECT_EQ(s.error().Message(), "wayland: WAYLAND_DISPLAY not set (and DISPLAY not set for X11)");
}

TEST(WakePipeTest, WakeUpsAreConsumedByOneWait) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);  // a quiet connection
  WakePipe pipe;
  EXPECT_EQ(pipe.ReadFd(), -1);
  ASSERT_TRUE(pipe.Open());
  EXPECT_GE(pipe.ReadFd(), 0);
  for (int i = 0; i < 5; ++i) pipe.WakeUp();
  auto start = std::chrono::steady_clock::now();
  pipe.Wait(sp[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Nothing left: the next wait blocks until a WakeUp from another thread.
  auto waiter = std::async(std::launch::async, [&] { pipe.Wait(sp[0]); });
  // Had the first Wait consumed only one of the five wake-ups, this one would return at once
  // instead of timing out.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  pipe.WakeUp();
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);

  // Connection input also ends the wait; no connection means no wait at all.
  ASSERT_EQ(write(sp[1], "x", 1), 1);
  pipe.Wait(sp[0]);
  pipe.Wait(-1);
  pipe.Close();
  EXPECT_EQ(pipe.ReadFd(), -1);
  pipe.Close();
  close(sp[0]);
  close(sp[1]);
}

TEST(X11AdapterTest, EventsSizesAndWakeUpUnderXvfb) {
  if (!base::testing::FindProgram("Xvfb")) BASE_SKIP_OR_FAIL("Xvfb not found");
  auto x = base::testing::Xvfb::Start();
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  // WAYLAND_DISPLAY has to be unset here, since a non-empty value would make New choose the other
  // platform.
  ScopedEnv w("WAYLAND_DISPLAY", nullptr), d("DISPLAY", (*x)->Display().c_str());
  ScopedEnv a("XAUTHORITY", (*x)->Authority().c_str());

  // Destroy without Init touches no descriptor.
  New()->Destroy();

  std::unique_ptr<Platform> p = New();
  ASSERT_TRUE(p->Init({.Title = "adapter", .Width = 200, .Height = 100, .Resizable = true}));
  EXPECT_EQ(p->PhysicalSize(), (std::pair<int64_t, int64_t>{200, 100}));
  const PrepareFrameResult f = p->PrepareFrame();
  EXPECT_FALSE(f.ScaleChanged);
  EXPECT_EQ(f.PhysicalWidth, 200u);
  EXPECT_GT(f.ScaleFactor, 0);
  for (int i = 0; i < 5; ++i) p->WakeUp();
  p->WaitEvents();
  // Drains whatever creating the window queued, so that the poll after the loop must report
  // EventNone.
  for (Event ev = p->PollEvents(); ev.Type != EventNone; ev = p->PollEvents()) {
  }
  const Event none = p->PollEvents();
  EXPECT_EQ(none.Type, EventNone);
  EXPECT_EQ(none.Width + none.Height + none.PhysicalWidth + none.PhysicalHeight, 0);

  if (base::testing::FindProgram("xdotool")) {
    const std::string id = std::to_string(p->GetHandle().second);
    auto r = base::testing::RunProcess({"xdotool", "windowsize", id, "1024", "768"}, {}, 20s, (*x)->Env());
    ASSERT_TRUE(r && r->ExitCode == 0);
    Event ev;
    // The resize reaches the window asynchronously through the X server, so poll up to 200 times
    // with 5 ms pauses, about one second of sleeping in all.
    for (int i = 0; i < 200 && ev.Type == EventNone; ++i) {
      ev = p->PollEvents();
      if (ev.Type == EventNone) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ev.Type, EventResize);
    EXPECT_EQ(ev.Width, 1024);
    EXPECT_EQ(ev.Height, 768);
    EXPECT_EQ(ev.PhysicalWidth, 1024);
    EXPECT_EQ(ev.PhysicalHeight, 768);
  }
  p->CloseWindow();
  EXPECT_TRUE(p->ShouldClose());
  p->Destroy();
  unsetenv("XAUTHORITY");
}

}  // namespace
}  // namespace orvane::platform
