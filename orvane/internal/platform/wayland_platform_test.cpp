// The Wayland window platform on a real compositor (weston, headless).
#include "orvane/internal/platform/wayland_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <functional>
#include <thread>

#include <sched.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "orvane/internal/platform/fake_wayland_compositor_test.h"
#include "orvane/internal/platform/wayland/seat.h"

namespace orvane::platform {
namespace {

using base::testing::ScopedEnv;

TEST(WaylandPlatform, NeedsWaylandDisplay) {
  ScopedEnv unset("WAYLAND_DISPLAY", nullptr);
  ScopedEnv x11("DISPLAY", ":1");
  auto p = NewWaylandPlatform(std::chrono::steady_clock::now());
  auto st = p->Init(Config{.Title = "t", .Width = 100, .Height = 100});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wayland: WAYLAND_DISPLAY not set");
  p->Destroy();
}

class WaylandPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = base::testing::WestonSession::Start();
    if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
    session_ = std::move(*session);
  }

  // Polls until an event other than EventNone arrives (or a bounded time passes).
  static Event NextEvent(Platform& p) {
    for (int i = 0; i < 400; ++i) {
      Event ev = p.PollEvents();
      if (ev.Type != EventNone) return ev;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Event{};
  }

  std::unique_ptr<base::testing::WestonSession> session_;
};

TEST_F(WaylandPlatformTest, OpensAWindowWithGpuHandles) {
  auto p = NewWaylandPlatform(std::chrono::steady_clock::now());
  auto init = p->Init(Config{.Title = "orvane test", .Width = 320, .Height = 240});
  ASSERT_TRUE(init.has_value()) << init.error().Message();
  auto [display, surface] = p->GetHandle();
  EXPECT_NE(display, 0u);
  EXPECT_NE(surface, 0u);
  EXPECT_EQ(p->PhysicalSize(), std::make_pair(int64_t{320}, int64_t{240}));
  EXPECT_EQ(p->ScaleFactor(), 1.0);
  EXPECT_FALSE(p->ShouldClose());

  // Five wake-ups are consumed by one wait.
  for (int i = 0; i < 5; ++i) p->WakeUp();
  p->WaitEvents();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p->WakeUp();
  });
  p->WaitEvents();  // returns once woken
  waker.join();

  p->CloseWindow();
  EXPECT_EQ(p->PollEvents().Type, EventClose);
  EXPECT_EQ(p->PollEvents().Type, EventNone);
  EXPECT_TRUE(p->ShouldClose());
  p->Destroy();
  p->Destroy();
}

TEST_F(WaylandPlatformTest, FullscreenConfigureIsOneResize) {
  auto p = NewWaylandPlatform(std::chrono::steady_clock::now());
  ASSERT_TRUE(p->Init(Config{.Title = "full", .Width = 200, .Height = 100, .Resizable = true, .Fullscreen = true})
                  .has_value());
  Event ev = NextEvent(*p);
  ASSERT_EQ(ev.Type, EventResize);
  EXPECT_GT(ev.Width, 200);
  EXPECT_EQ(ev.PhysicalWidth, ev.Width);
  EXPECT_EQ(p->PhysicalSize(), std::make_pair(ev.Width, ev.Height));
  EXPECT_EQ(NextEvent(*p).Type, EventNone);
  p->Destroy();
}

TEST_F(WaylandPlatformTest, SoftwareFramesReachTheWireSurface) {
  auto p = NewWaylandPlatform(std::chrono::steady_clock::now());
  ASSERT_TRUE(p->Init(Config{.Title = "blit", .Width = 64, .Height = 32}).has_value());
  auto* blitter = dynamic_cast<PixelBlitter*>(p.get());
  ASSERT_NE(blitter, nullptr);
  std::vector<uint8_t> frame(64 * 32 * 4, 200);
  EXPECT_TRUE(blitter->BlitPixels(frame, 64, 32).has_value());
  EXPECT_FALSE(blitter->BlitPixels(frame, 64, 33).has_value());  // too few bytes
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(blitter->BlitPixels(frame, 64, 32).has_value());
  EXPECT_EQ(p->PollEvents().Type, EventNone);  // the compositor accepted every request
  p->Destroy();
}

}  // namespace
}  // namespace orvane::platform

namespace orvane::platform {
namespace {

using testing::FakeWaylandCompositor;
namespace wl = orvane::platform::wayland;

// The platform against a scripted compositor: both connections, input, pings, close and
// shared-memory frames.
class WaylandPlatformFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.emplace("XDG_RUNTIME_DIR", fake_.RuntimeDir().c_str());
    display_.emplace("WAYLAND_DISPLAY", fake_.SocketName().c_str());
    x_.emplace("DISPLAY", nullptr);
    platform_ = NewWaylandPlatform(std::chrono::steady_clock::now());
    ASSERT_TRUE(platform_->Init(Config{.Title = "fake", .Width = 320, .Height = 200, .Resizable = true}).has_value());
    ASSERT_EQ(fake_.ClientCount(), 2u);  // the wire connection, then the library's
    platform_->SetPointerCallback([this](const hessel::PointerEvent& e) { pointer_.push_back(e); });
    platform_->SetScrollCallback([this](const hessel::ScrollEvent& e) { scroll_.push_back(e); });
    platform_->SetKeyCallback([this](hessel::Key k, hessel::Modifiers, bool down) { keys_.push_back({k, down}); });
    platform_->SetCharCallback([this](int32_t c) { chars_.push_back(c); });
  }
  void TearDown() override {
    if (platform_) platform_->Destroy();
  }

  uint32_t Id(size_t client, const char* iface) {
    return fake_.With([&](auto& clients) { return clients[client].Find(iface); });
  }

  // Polls until `done` holds or a bounded time passes; returns the window events seen.
  std::vector<Event> PollUntil(const std::function<bool()>& done) {
    std::vector<Event> events;
    for (int i = 0; i < 200 && !done(); ++i) {
      for (Event e = platform_->PollEvents(); e.Type != EventNone; e = platform_->PollEvents()) events.push_back(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (Event e = platform_->PollEvents(); e.Type != EventNone; e = platform_->PollEvents()) events.push_back(e);
    return events;
  }

  // Pointer enter at (10.5, 20.25), a left press, a vertical scroll, then key A with its focus.
  void SendInput(size_t client) {
    uint32_t surface = Id(client, "wl_surface"), ptr = Id(client, "wl_pointer"), kb = Id(client, "wl_keyboard");
    ASSERT_NE(ptr, 0u);
    ASSERT_NE(kb, 0u);
    fake_.Send(client, ptr, 0, {1, surface, 10 * 256 + 128, 20 * 256 + 64});
    fake_.Send(client, ptr, 3, {2, 0, 272, 1});
    fake_.Send(client, ptr, 4, {0, 0, static_cast<uint32_t>(-3 * 256)});
    fake_.Send(client, kb, 1, {3, surface, 0});  // enter with no keys held
    fake_.Send(client, kb, 3, {4, 0, 30, 1});
  }

  FakeWaylandCompositor fake_;
  std::optional<ScopedEnv> runtime_, display_, x_;
  std::unique_ptr<Platform> platform_;
  std::vector<hessel::PointerEvent> pointer_;
  std::vector<hessel::ScrollEvent> scroll_;
  std::vector<std::pair<hessel::Key, bool>> keys_;
  std::vector<int32_t> chars_;
};

TEST_F(WaylandPlatformFakeTest, InputOnEitherConnectionReachesTheCallbacks) {
  for (size_t client : {0u, 1u}) {
    pointer_.clear(), scroll_.clear(), keys_.clear(), chars_.clear();
    SendInput(client);
    PollUntil([&] { return !chars_.empty(); });
    ASSERT_EQ(pointer_.size(), 2u) << "client " << client;
    EXPECT_EQ(pointer_[0].Type, hessel::PointerEventType::PointerEnter);
    EXPECT_EQ(pointer_[0].X, 10.5);
    EXPECT_EQ(pointer_[0].Y, 20.25);
    EXPECT_EQ(pointer_[1].Type, hessel::PointerEventType::PointerDown);
    EXPECT_EQ(pointer_[1].Button, hessel::Button::Left);
    ASSERT_EQ(scroll_.size(), 1u);
    EXPECT_EQ(scroll_[0].DeltaY, -3);
    ASSERT_EQ(keys_.size(), 1u);
    EXPECT_EQ(keys_[0], std::make_pair(hessel::Key::A, true));
    EXPECT_EQ(chars_, std::vector<int32_t>{'a'});
    // Release the button so the next connection starts from no buttons held.
    fake_.Send(client, Id(client, "wl_pointer"), 3, {5, 0, 272, 0});
    PollUntil([&] { return pointer_.size() == 3; });
  }
}

// The compositor sends the releases of keys held when the keyboard's focus leaves to
// the client that has it next: at the leave the window reports them released, and the
// modifiers it held are gone from later pointer events.
TEST_F(WaylandPlatformFakeTest, KeysHeldWhenTheKeyboardLeavesAreReleased) {
  using K = hessel::Key;
  for (size_t client : {0u, 1u}) {
    keys_.clear(), pointer_.clear();
    const uint32_t surface = Id(client, "wl_surface"), kb = Id(client, "wl_keyboard"), ptr = Id(client, "wl_pointer");
    fake_.Send(client, kb, 1, {10, surface, 0});  // enter with no keys held
    fake_.Send(client, kb, 4, {11, 1, 0, 0, 0});  // Shift held
    fake_.Send(client, kb, 3, {12, 0, 42, 1});    // left Shift
    fake_.Send(client, kb, 3, {13, 0, 30, 1});    // A
    fake_.Send(client, kb, 3, {14, 0, 30, 0});
    fake_.Send(client, kb, 3, {15, 0, 17, 1});  // W
    fake_.Send(client, kb, 2, {16, surface});
    fake_.Send(client, ptr, 0, {17, surface, 5 * 256, 6 * 256});
    PollUntil([&] { return keys_.size() >= 6 && !pointer_.empty(); });
    const std::vector<std::pair<K, bool>> want = {{K::LeftShift, true}, {K::A, true},  {K::A, false},
                                                  {K::W, true},         {K::W, false}, {K::LeftShift, false}};
    EXPECT_EQ(keys_, want) << "client " << client;
    ASSERT_FALSE(pointer_.empty());
    EXPECT_EQ(pointer_.back().Modifiers, hessel::Modifiers{}) << "client " << client;
    // Reported once: a second focus finds nothing held.
    keys_.clear();
    fake_.Send(client, kb, 1, {18, surface, 0});
    fake_.Send(client, kb, 2, {19, surface});
    fake_.Send(client, ptr, 1, {20, surface});
    PollUntil([&] { return pointer_.size() >= 2; });
    EXPECT_TRUE(keys_.empty()) << "client " << client;
  }
}

TEST_F(WaylandPlatformFakeTest, PingsOnBothConnectionsAreAnswered) {
  for (size_t client : {0u, 1u}) fake_.Send(client, Id(client, "xdg_wm_base"), 0, {4242});
  auto answered = [&] {
    return fake_.With([](auto& c) {
      auto has = [](const auto& v) { return std::find(v.begin(), v.end(), 4242u) != v.end(); };
      return has(c[0].pongs) && has(c[1].pongs);
    });
  };
  PollUntil(answered);
  EXPECT_TRUE(answered());
}

TEST_F(WaylandPlatformFakeTest, TheShownToplevelDecidesSizeAndClose) {
  // Before any software frame the library's toplevel is the window: the wire one's close
  // is acknowledged but not acted on.
  fake_.Send(0, Id(0, "xdg_toplevel"), 1, {});
  wl::Encoder cfg;
  cfg.PutInt32(640);
  cfg.PutInt32(480);
  cfg.PutUint32(0);
  fake_.SendArgs(1, Id(1, "xdg_toplevel"), 0, cfg.Bytes());
  auto events = PollUntil([&] { return platform_->PhysicalSize().first == 640; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, EventResize);
  EXPECT_EQ(events[0].Width, 640);
  EXPECT_FALSE(platform_->ShouldClose());

  fake_.Send(1, Id(1, "xdg_toplevel"), 1, {});
  events = PollUntil([&] { return platform_->ShouldClose(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, EventClose);
  EXPECT_EQ(platform_->PollEvents().Type, EventNone);
}

// While a frame is drawn the platform takes in only the shown toplevel's size and close:
// no input callback runs and no ping is answered; PollEvents then reports both.
TEST_F(WaylandPlatformFakeTest, PollWindowStateTakesInOnlyTheToplevelsSizeAndClose) {
  PollUntil([&] { return Id(1, "wl_pointer") != 0 && Id(1, "wl_keyboard") != 0; });  // the library's seat
  for (size_t client : {0u, 1u}) {
    SendInput(client);
    fake_.Send(client, Id(client, "xdg_wm_base"), 0, {4343});
  }
  wl::Encoder cfg;
  cfg.PutInt32(640);
  cfg.PutInt32(480);
  cfg.PutUint32(0);
  fake_.SendArgs(1, Id(1, "xdg_toplevel"), 0, cfg.Bytes());
  fake_.Send(1, Id(1, "xdg_toplevel"), 1, {});
  for (int i = 0; i < 200 && !platform_->ShouldClose(); ++i) {
    platform_->PollWindowState();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(platform_->ShouldClose());
  EXPECT_TRUE(pointer_.empty());
  EXPECT_TRUE(keys_.empty());
  auto pongs = [&] {
    return fake_.With([](auto& c) {
      return std::count(c[0].pongs.begin(), c[0].pongs.end(), 4343u) +
             std::count(c[1].pongs.begin(), c[1].pongs.end(), 4343u);
    });
  };
  EXPECT_EQ(pongs(), 0);
  EXPECT_EQ(platform_->PhysicalSize().first, 320);  // reported, and applied, by PollEvents

  // A closing window dispatches nothing more: what waited is dropped with it.
  std::vector<Event> events;
  for (Event e = platform_->PollEvents(); e.Type != EventNone; e = platform_->PollEvents()) events.push_back(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, EventResize);
  EXPECT_EQ(events[0].Width, 640);
  EXPECT_EQ(events[1].Type, EventClose);
  EXPECT_EQ(platform_->PhysicalSize().first, 640);
}

// A seat's devices may come and go while the window is open (a keyboard plugged in): on
// both connections a device that comes later is taken and delivers input, one that goes is
// released, and one that comes back is taken afresh. weston's headless backend adds no
// devices at run time, so the scripted compositor changes the seat's capabilities.
class WaylandPlatformLateSeatTest : public WaylandPlatformFakeTest {
 protected:
  WaylandPlatformLateSeatTest() { fake_.SetSeatCapabilities(0); }
};

TEST_F(WaylandPlatformLateSeatTest, DevicesAddedToTheSeatLaterDeliverInput) {
  PollUntil([&] { return Id(0, "wl_seat") != 0 && Id(1, "wl_seat") != 0; });
  for (size_t client : {0u, 1u}) {
    EXPECT_EQ(Id(client, "wl_pointer"), 0u) << "client " << client;
    EXPECT_EQ(Id(client, "wl_keyboard"), 0u) << "client " << client;
  }
  auto devices = [&](size_t client) { return Id(client, "wl_pointer") != 0 && Id(client, "wl_keyboard") != 0; };
  for (int round = 0; round < 2; ++round) {
    for (size_t client : {0u, 1u}) {
      SCOPED_TRACE(fmt::format("round {} client {}", round, client));
      fake_.Send(client, Id(client, "wl_seat"), 0, {wl::SeatCapabilityPointer | wl::SeatCapabilityKeyboard});
      PollUntil([&] { return devices(client); });
      ASSERT_TRUE(devices(client)) << "no devices were taken when the seat offered them";
      pointer_.clear(), scroll_.clear(), keys_.clear(), chars_.clear();
      SendInput(client);
      PollUntil([&] { return !chars_.empty(); });
      ASSERT_EQ(pointer_.size(), 2u);
      EXPECT_EQ(pointer_[1].Type, hessel::PointerEventType::PointerDown);
      EXPECT_EQ(keys_, (std::vector<std::pair<hessel::Key, bool>>{{hessel::Key::A, true}}));
      EXPECT_EQ(chars_, std::vector<int32_t>{'a'});
      fake_.Send(client, Id(client, "wl_pointer"), 3, {5, 0, 272, 0});
      fake_.Send(client, Id(client, "wl_keyboard"), 3, {6, 0, 30, 0});
      PollUntil([&] { return keys_.size() == 2; });
      // The devices go: each is released.
      fake_.Send(client, Id(client, "wl_seat"), 0, {0});
      PollUntil([&] { return Id(client, "wl_pointer") == 0 && Id(client, "wl_keyboard") == 0; });
      EXPECT_EQ(Id(client, "wl_pointer"), 0u) << "the pointer was not released";
      EXPECT_EQ(Id(client, "wl_keyboard"), 0u) << "the keyboard was not released";
    }
  }
}

// A kiosk compositor answers the first buffer at once with a maximized configure. The
// render thread commits that buffer while the main thread dispatches: however the two
// interleave, the configure sizes the window, and the frame of that size acknowledges it.
// Keeps the calling thread, and the threads it starts, on one processor while it lives.
class onOneProcessor {
 public:
  onOneProcessor() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~onOneProcessor() {
    if (pinned_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

TEST(WaylandPlatformFirstConfigure, AConfigureRightAfterTheFirstBufferIsFollowed) {
  // On one processor the compositor's thread, woken by the commit, and then the main
  // thread, woken by its configure, tend to run before the committing thread goes on: the
  // configure is taken in while the blit has not yet returned.
  onOneProcessor pinned;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    FakeWaylandCompositor fake;
    fake.ConfigureOnFirstBuffer(64, 48);
    ScopedEnv rt("XDG_RUNTIME_DIR", fake.RuntimeDir().c_str()), wd("WAYLAND_DISPLAY", fake.SocketName().c_str());
    ScopedEnv x("DISPLAY", nullptr);
    auto p = NewWaylandPlatform(std::chrono::steady_clock::now());
    ASSERT_TRUE(p->Init(Config{.Title = "kiosk", .Width = 32, .Height = 16, .Resizable = true}).has_value());
    auto* blitter = dynamic_cast<PixelBlitter*>(p.get());
    ASSERT_NE(blitter, nullptr);
    // The main thread's loop, dispatching while the first frame is committed.
    std::mutex mu;
    std::vector<Event> events;
    std::atomic<bool> stop{false};
    std::thread main([&] {
      while (!stop.load()) {
        p->WaitEvents();
        for (Event e = p->PollEvents(); e.Type != EventNone; e = p->PollEvents()) {
          std::lock_guard lock(mu);
          events.push_back(e);
        }
      }
    });
    // The main thread goes on dispatching while the frame of the new size is committed, as
    // an application's does: the toplevel's size and the surface's configure may be read
    // apart, so the configure may still be unread when the resize is seen.
    auto stopMain = [&] {
      if (!main.joinable()) return;
      stop = true;
      p->WakeUp();
      main.join();
    };
    struct onExit {
      std::function<void()> f;
      ~onExit() { f(); }
    } joinOnExit{stopMain};  // a failed assertion returns with the thread still running
    ASSERT_TRUE(blitter->BlitPixels(std::vector<uint8_t>(32 * 16 * 4, 90), 32, 16).has_value());
    auto resized = [&] {
      std::lock_guard lock(mu);
      return !events.empty();
    };
    for (int i = 0; i < 400 && !resized(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto eventsNow = [&] {
      std::lock_guard lock(mu);
      return events;
    };
    ASSERT_EQ(eventsNow().size(), 1u) << "the configure after the first buffer was lost";
    const Event resize = eventsNow()[0];
    EXPECT_EQ(resize.Type, EventResize);
    EXPECT_EQ(std::make_pair(resize.Width, resize.Height), std::make_pair(int64_t{64}, int64_t{48}));
    // The frame of the new size carries the acknowledgement.
    ASSERT_TRUE(blitter->BlitPixels(std::vector<uint8_t>(64 * 48 * 4, 90), 64, 48).has_value());
    auto acked = [&] {
      return fake.With([](auto& c) {
        const auto& w = c[0];
        return w.firstBufferSerial != 0 &&
               std::find(w.ackedSerials.begin(), w.ackedSerials.end(), w.firstBufferSerial) != w.ackedSerials.end() &&
               w.sizes.count(w.attached) != 0 && w.sizes.at(w.attached) == std::make_pair(64u, 48u);
      });
    };
    for (int i = 0; i < 400 && !acked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopMain();
    EXPECT_TRUE(acked()) << "the configure was not acknowledged by a frame of its size";
    EXPECT_EQ(eventsNow().size(), 1u) << "a configure came after the acknowledged one";
    p->Destroy();
  }
}

TEST(WaylandPlatformScale, OutputsThenTheEnvironment) {
  FakeWaylandCompositor fake;
  ScopedEnv rt("XDG_RUNTIME_DIR", fake.RuntimeDir().c_str()), wd("WAYLAND_DISPLAY", fake.SocketName().c_str());
  ScopedEnv gdk("GDK_SCALE", "abc"), qt("QT_SCALE_FACTOR", "1.5");
  auto p = NewWaylandPlatform(std::chrono::steady_clock::now());
  ASSERT_TRUE(p->Init(Config{.Title = "scale", .Width = 100, .Height = 100}).has_value());
  EXPECT_EQ(p->ScaleFactor(), 1.5);  // every output at 1: a GDK_SCALE that does not parse falls through
  uint32_t output = fake.With([](auto& c) { return c[0].Find("wl_output"); });
  ASSERT_NE(output, 0u);
  fake.Send(0, output, 3, {3});  // wl_output.scale
  for (int i = 0; i < 100 && p->ScaleFactor() != 3; ++i) {
    p->PollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(p->ScaleFactor(), 3);
  EXPECT_EQ(p->PrepareFrame().ScaleFactor, 3);
  p->Destroy();
}

TEST_F(WaylandPlatformFakeTest, SoftwareFramesAttachABufferHoldingTheFrame) {
  auto* blitter = dynamic_cast<PixelBlitter*>(platform_.get());
  ASSERT_NE(blitter, nullptr);
  std::vector<uint8_t> frame = {10, 20, 30, 255, 40, 50, 60, 255};
  ASSERT_TRUE(blitter->BlitPixels(frame, 2, 1).has_value());
  auto attached = [&] { return fake_.With([](auto& c) { return c[0].commitsAfterAttach > 0; }); };
  PollUntil(attached);
  ASSERT_TRUE(attached());
  auto pixels = fake_.With([](auto& c) {
    auto& w = c[0];
    auto [pool, offset] = w.buffers.at(w.attached);
    int fd = w.poolFds.at(pool);
    std::vector<uint8_t> out(8);
    void* map = ::mmap(nullptr, offset + 8, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::memcpy(out.data(), static_cast<uint8_t*>(map) + offset, 8);
      ::munmap(map, offset + 8);
    }
    return out;
  });
  EXPECT_EQ(pixels, (std::vector<uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));
  // The wire toplevel is now the window: its close is the one that counts.
  fake_.Send(0, Id(0, "xdg_toplevel"), 1, {});
  auto events = PollUntil([&] { return platform_->ShouldClose(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, EventClose);
}

}  // namespace
}  // namespace orvane::platform
