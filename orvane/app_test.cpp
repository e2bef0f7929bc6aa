#include "orvane/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/testing/process.h"
#include "orvane/fake_platform_test.h"
#include "orvane/log.h"
#include "strova/hal/testing/fixture.h"

namespace orvane {

class AppTestPeer {
 public:
  static void UsePlatform(App& app, std::shared_ptr<testing::FakePlatform::State> s) {
    app.newPlatform_ = [s] { return std::make_unique<testing::FakePlatform>(s); };
  }
  static int32_t Animations(App& app) { return app.animations_->Count(); }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakePlatform;

// An app on the software backend over the scripted platform, run on its own thread.
class AppLoopTest : public ::testing::Test {
 protected:
  void Start(Config config) {
    config.GraphicsAPI = GraphicsAPISoftware;
    app_ = NewApp(config);
    AppTestPeer::UsePlatform(*app_, fp_);
    app_->OnDraw([this](Context& ctx) {
      {
        std::lock_guard lock(mu_);
        frames_.push_back(ctx.SurfaceSize());
      }
      if (drawHook_) drawHook_();
    });
    app_->onUpdate([this](double dt) {
      std::lock_guard lock(mu_);
      steps_.push_back(dt);
    });
    app_->onResize([this](int64_t w, int64_t h) {
      std::lock_guard lock(mu_);
      resizes_.emplace_back(w, h);
    });
    runner_ = std::thread([this] {
      status_ = app_->Run();
      std::lock_guard lock(fp_->mu);
      ran_ = true;
      fp_->cv.notify_all();
    });
  }
  void TearDown() override {
    if (runner_.joinable()) {
      fp_->Push(testing::Close());
      runner_.join();
    }
  }
  // Until Run has returned (bounded, so that a loop that never ends fails the test).
  bool WaitUntilReturned() {
    std::unique_lock lock(fp_->mu);
    return fp_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran_; });
  }
  size_t Frames() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  std::pair<uint32_t, uint32_t> LastFrameSize() {
    std::lock_guard lock(mu_);
    return frames_.empty() ? std::pair<uint32_t, uint32_t>{} : frames_.back();
  }

  std::shared_ptr<FakePlatform::State> fp_ = std::make_shared<FakePlatform::State>();
  std::function<void()> drawHook_;  // runs in OnDraw, after the frame is counted
  std::unique_ptr<App> app_;
  std::thread runner_;
  base::Status status_;
  bool ran_ = false;  // guarded by fp_->mu
  std::mutex mu_;
  std::vector<std::pair<uint32_t, uint32_t>> frames_;
  std::vector<double> steps_;
  std::vector<std::pair<int64_t, int64_t>> resizes_;
};

TEST_F(AppLoopTest, DrawsOnDemand) {
  Start(DefaultConfig().WithContinuousRender(false));
  // The first iteration draws without any event.
  ASSERT_TRUE(fp_->WaitUntilIdle());
  EXPECT_EQ(Frames(), 1u);
  EXPECT_EQ(LastFrameSize(), std::make_pair(64u, 48u));

  // Two requests while the loop sleeps: one wake-up, one frame. The pause makes the
  // step after it at least 0.1 s long, which is capped.
  int wakeups = fp_->wakeups;
  fp_->Pause();
  app_->RequestRedraw();
  app_->RequestRedraw();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fp_->Resume();
  ASSERT_TRUE(fp_->WaitUntilIdle());
  EXPECT_EQ(fp_->wakeups, wakeups + 1);
  EXPECT_EQ(Frames(), 2u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(steps_.back(), 0.066);
  }

  // Input alone draws nothing.
  fp_->PushFn([this] {
    fp_->key(hessel::Key::Space, {}, true);
    return platform::Event{};
  });
  ASSERT_TRUE(fp_->WaitUntilIdle());
  EXPECT_EQ(Frames(), 2u);
  EXPECT_TRUE(app_->inputState()->Keyboard().Down(input::Key::KeySpace));
}

TEST_F(AppLoopTest, ResizesAndEmptyWindows) {
  Start(DefaultConfig().WithContinuousRender(false));
  ASSERT_TRUE(fp_->WaitUntilIdle());

  // Three resizes in one drain: the last one wins, once.
  fp_->Pause();
  fp_->Push(testing::Resize(100, 80));
  fp_->Push(testing::Resize(120, 90));
  fp_->Push(testing::Resize(130, 70));
  fp_->Resume();
  ASSERT_TRUE(fp_->WaitUntilIdle());
  EXPECT_EQ(Frames(), 2u);
  EXPECT_EQ(LastFrameSize(), std::make_pair(130u, 70u));
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(resizes_, ElementsAre(std::make_pair(130, 70)));
  }

  // A resize to 0 by 5 reaches the callback but not the renderer.
  fp_->Push(testing::Resize(0, 5));
  ASSERT_TRUE(fp_->WaitUntilIdle());
  EXPECT_EQ(Frames(), 3u);
  EXPECT_EQ(LastFrameSize(), std::make_pair(130u, 70u));

  // A window of no area gets no frame.
  {
    std::lock_guard lock(fp_->mu);
    fp_->width = fp_->height = 0;
  }
  fp_->Push(testing::Resize(0, 0));
  app_->RequestRedraw();
  ASSERT_TRUE(fp_->WaitUntilIdle());
  EXPECT_EQ(Frames(), 3u);
}

TEST_F(AppLoopTest, AnimationsDrawUntilStopped) {
  Start(DefaultConfig().WithContinuousRender(false));
  ASSERT_TRUE(fp_->WaitUntilIdle());
  auto token = app_->StartAnimation();
  while (Frames() < 5) std::this_thread::yield();
  token->Stop();
  token->Stop();
  EXPECT_EQ(AppTestPeer::Animations(*app_), 0);
  ASSERT_TRUE(fp_->WaitUntilIdle());
  size_t frames = Frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Frames(), frames);
}

struct Recorder {
  std::vector<std::string>* log;
  std::string name;
  bool raise = false;
  base::Status Close() {
    log->push_back(name);
    if (raise) base::Panic("closer " + name + " broke");
    return base::Ok();
  }
};

TEST_F(AppLoopTest, CloseEndsTheLoopAndTearsDownInOrder) {
  Start(DefaultConfig().WithContinuousRender(false));
  ASSERT_TRUE(fp_->WaitUntilIdle());
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>(Recorder{&log, "a"});
  auto b = std::make_shared<Recorder>(Recorder{&log, "b"});
  app_->TrackResource(a);
  app_->TrackResource(b);
  app_->OnClose([&] { log.push_back("onClose"); });

  // A close and a resize in one drain: the resize still lands and this frame is drawn.
  fp_->Pause();
  fp_->Push(testing::Resize(90, 60));
  fp_->Push(testing::Close());
  fp_->Resume();
  runner_.join();
  ASSERT_TRUE(status_) << status_.error().Message();
  EXPECT_EQ(Frames(), 2u);
  EXPECT_EQ(LastFrameSize(), std::make_pair(90u, 60u));
  EXPECT_THAT(log, ElementsAre("b", "a", "onClose"));
  EXPECT_THAT(fp_->log, ElementsAre("platform.Destroy"));
  EXPECT_EQ(app_->renderer()->Device(), nullptr);
  // After teardown a tracked closer is closed at once.
  app_->TrackResource(std::make_shared<Recorder>(Recorder{&log, "late"}));
  EXPECT_EQ(log.back(), "late");
}

// Close from another thread while the loop waits for events: the loop wakes and ends.
TEST_F(AppLoopTest, CloseFromAnotherThreadEndsAWaitForEvents) {
  Start(DefaultConfig().WithContinuousRender(false));
  ASSERT_TRUE(fp_->WaitUntilIdle());
  std::thread([this] { app_->Close(); }).join();
  ASSERT_TRUE(WaitUntilReturned());
  runner_.join();
  EXPECT_TRUE(status_) << status_.error().Message();
}

// A frame whose present waits on the window system for good (an idle compositor sends no
// frame callbacks) does not keep the window's close request unread: the main thread
// takes it in while it waits for the frame, cuts the present's wait, and Run returns.
TEST_F(AppLoopTest, ACloseRequestIsReadWhileAFrameWaitsOnTheWindowSystem) {
  bool drawing = false, cut = false;
  drawHook_ = [&] {
    std::unique_lock lock(fp_->mu);
    if (drawing) return;  // only the first frame hangs
    drawing = true;
    fp_->cv.notify_all();
    cut = fp_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return fp_->interrupts > 0; });
  };
  Start(DefaultConfig());
  {
    std::unique_lock lock(fp_->mu);
    ASSERT_TRUE(fp_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return drawing; }));
  }
  fp_->RequestClose();
  ASSERT_TRUE(WaitUntilReturned());
  runner_.join();
  EXPECT_TRUE(status_) << status_.error().Message();
  EXPECT_TRUE(cut) << "the frame ended by itself, not by the close";
  EXPECT_EQ(fp_->interrupts, 1);
  EXPECT_EQ(Frames(), 1u);
}

TEST(App, PlatformInitFailureReturnsBeforeAnythingStarts) {
  auto fp = std::make_shared<FakePlatform::State>();
  fp->initError = base::NewError("no display");
  auto app = NewApp(DefaultConfig());
  AppTestPeer::UsePlatform(*app, fp);
  auto s = app->Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no display");
  EXPECT_EQ(app->renderer(), nullptr);
  EXPECT_TRUE(fp->log.empty());  // Destroy is not called
}

TEST(App, ExternalBackendIsRefusedAndThePlatformDestroyed) {
  auto fp = std::make_shared<FakePlatform::State>();
  Config c = DefaultConfig();
  c.Backend = BackendExternal;
  auto app = NewApp(c);
  AppTestPeer::UsePlatform(*app, fp);
  auto s = app->Run();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("not available in this build"));
  EXPECT_THAT(fp->log, ElementsAre("platform.Destroy"));
}

// A failure escaping the draw callback on the render thread ends the process with its
// message and status 1, without running static destructors under the main thread.
TEST(AppDeathTest, APanicInTheDrawCallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fp = std::make_shared<FakePlatform::State>();
        Config c = DefaultConfig();
        c.GraphicsAPI = GraphicsAPISoftware;
        auto app = NewApp(c);
        AppTestPeer::UsePlatform(*app, fp);
        app->OnDraw([](Context&) { base::Panic("draw exploded"); });
        (void)app->Run();
      },
      ::testing::ExitedWithCode(1), "orvane: render thread: draw exploded");
}

TEST(Config, DefaultsAndEnvironment) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Title, "Orvane Application");
  EXPECT_EQ(c.Width, 800);
  EXPECT_EQ(c.Height, 600);
  EXPECT_TRUE(c.Resizable && c.VSync && c.ContinuousRender);
  EXPECT_FALSE(c.Fullscreen || c.Frameless);
  auto d = c.WithTitle("t").WithSize(3, 4).WithContinuousRender(false);
  EXPECT_EQ(d.Title, "t");
  EXPECT_EQ(d.Width, 3);
  EXPECT_FALSE(d.ContinuousRender);
  EXPECT_EQ(c.Title, "Orvane Application");

  struct Case {
    const char* value;
    GraphicsAPI want;
  } cases[] = {{"VK", GraphicsAPIVulkan},   {"vulkan", GraphicsAPIVulkan}, {"D3D12", GraphicsAPIDX12},
               {"directx", GraphicsAPIDX12}, {"Metal", GraphicsAPIMetal},  {"OpenGL", GraphicsAPIGLES},
               {"gl", GraphicsAPIGLES},      {"CPU", GraphicsAPISoftware}, {"sw", GraphicsAPISoftware},
               {" vk", GraphicsAPIAuto},     {"", GraphicsAPIVulkan},      {"glx", GraphicsAPIAuto},
               {"AUTO", GraphicsAPIAuto}};
  for (const auto& c : cases) {
    base::testing::ScopedEnv env("ORVANE_GRAPHICS_API", c.value);
    EXPECT_EQ(DefaultConfig().GraphicsAPI, c.want) << c.value;
  }
  // Nothing chosen is Vulkan, as the README says; only "auto" may fall back.
  base::testing::ScopedEnv unset("ORVANE_GRAPHICS_API", nullptr);
  EXPECT_EQ(DefaultConfig().GraphicsAPI, GraphicsAPIVulkan);
  EXPECT_EQ(Config{}.GraphicsAPI, GraphicsAPIVulkan);
}

// The one parser of API names: any case, and an unknown name is an error that names it
// and lists the choices (the variable's reading above falls back to Auto, and Run refuses).
TEST(Config, GraphicsAPINames) {
  EXPECT_EQ(ParseGraphicsAPI("GL"), GraphicsAPIGLES);
  EXPECT_EQ(ParseGraphicsAPI("Auto"), GraphicsAPIAuto);
  EXPECT_EQ(ParseGraphicsAPI(""), GraphicsAPIVulkan);
  for (const char* bad : {"garbage", " vk", "glx"}) {
    auto api = ParseGraphicsAPI(bad);
    ASSERT_FALSE(api) << bad;
    EXPECT_EQ(api.error().Message(),
              fmt::format("unknown graphics API \"{}\" (choose one of: auto, vulkan, gl, software)", bad));
  }
  base::testing::ScopedEnv env("ORVANE_GRAPHICS_API", "garbage");
  App app(DefaultConfig());
  auto st = app.Run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("ORVANE_GRAPHICS_API: unknown graphics API \"garbage\""));
  EXPECT_EQ(app.platform(), nullptr);  // refused before any window
}

TEST(Invalidator, OnePendingRequestWakesOnce) {
  int wakes = 0;
  Invalidator inv([&] { ++wakes; });
  EXPECT_FALSE(inv.Consume());
  inv.Invalidate();
  inv.Invalidate();
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(inv.Consume());
  EXPECT_FALSE(inv.Consume());
  inv.Invalidate();
  EXPECT_EQ(wakes, 2);
}

TEST(Tracker, ClosesInReverseAndReportsTheFirstFailure) {
  std::vector<std::string> log;
  resourceTracker t;
  auto a = std::make_shared<Recorder>(Recorder{&log, "a"});
  auto b = std::make_shared<Recorder>(Recorder{&log, "b", true});
  auto c = std::make_shared<Recorder>(Recorder{&log, "c"});
  auto d = std::make_shared<Recorder>(Recorder{&log, "d"});
  t.Track(MakeCloser(a), "");
  t.Track(MakeCloser(b), "");
  t.Track(MakeCloser(c), "");
  t.Track(MakeCloser(c), "");
  t.Track(MakeCloser(d), "");
  t.Track(Closer{}, "");  // ignored
  // Removing one of two records of c moves d into its slot.
  t.Untrack(c);
  t.Untrack(std::make_shared<Recorder>(Recorder{&log, "stranger"}));
  EXPECT_EQ(t.size(), 4u);
  auto s = t.CloseAll();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "panic during Close: closer b broke");
  EXPECT_THAT(log, ElementsAre("c", "d", "b", "a"));
  EXPECT_TRUE(t.CloseAll());
}

TEST(EventSource, FansInputOutByPointerType) {
  eventSourceAdapter es(nullptr);
  std::vector<std::string> log;
  es.OnMousePress([&](hessel::MouseButton b, double x, double y) {
    log.push_back(fmt::format("press {} {} {}", static_cast<int>(b), x, y));
  });
  es.OnMouseMove([&](double x, double y) { log.push_back(fmt::format("move {} {}", x, y)); });
  es.OnPointer([&](const hessel::PointerEvent&) { log.push_back("pointer"); });
  es.OnScroll([&](double dx, double dy) { log.push_back(fmt::format("scroll {} {}", dx, dy)); });
  es.OnKeyPress([&](hessel::Key k, hessel::Modifiers) { log.push_back(fmt::format("key {}", static_cast<int>(k))); });
  es.OnTextInput([&](const std::string& s) { log.push_back("text " + s); });
  int gestures = 0;
  double zoom = 0;
  es.OnGesture([&](const hessel::GestureEvent& g) {
    ++gestures;
    zoom = g.ZoomDelta;
  });

  hessel::PointerEvent e;
  e.Type = hessel::PointerEventType::PointerDown;
  e.PointerType = hessel::PointerType::Mouse;
  e.Button = hessel::Button::Right;
  e.X = 1;
  e.Y = 2;
  es.dispatchPointerEvent(e);
  e.Type = hessel::PointerEventType::PointerMove;
  es.dispatchPointerEvent(e);
  // Touches reach the pointer callback and the recognizer, never the mouse callbacks.
  e.PointerType = hessel::PointerType::Touch;
  e.Type = hessel::PointerEventType::PointerDown;
  e.PointerID = 7;
  es.dispatchPointerEvent(e);
  es.dispatchEndFrame();  // one touch and the mouse: the mouse counts as a pointer too
  hessel::ScrollEvent sc;
  sc.DeltaX = 3;
  sc.DeltaY = -1;
  es.dispatchScrollEventDetailed(sc);
  es.dispatchKey(hessel::Key::Unknown, {}, true);
  es.dispatchKey(hessel::Key::A, {}, false);
  es.dispatchChar(0xE9);
  EXPECT_THAT(log, ElementsAre("pointer", "press 1 1 2", "pointer", "move 1 2", "pointer", "scroll 3 -1",
                               "key 0", "text \xC3\xA9"));
  EXPECT_EQ(gestures, 1);
  EXPECT_EQ(zoom, 1);
}

TEST(Logging, LevelFromEnvironment) {
  struct Case {
    const char* value;
    std::optional<base::LogLevel> want;
  } cases[] = {{"", std::nullopt},
               {"DEBUG", base::LogLevel::kDebug},
               {"Warn", base::LogLevel::kWarn},
               {"error", base::LogLevel::kError},
               {"verbose", base::LogLevel::kInfo},
               {"warning", base::LogLevel::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(LogLevelFromEnv(c.value), c.want) << c.value;
}

// Prints one debug line through the window platform's logger; run as a child below.
TEST(Logging, DISABLED_ChildPrintsThroughThePlatformLogger) {
  platform::logger()->Debug("platform debug line");
  base::DefaultLogger()->Info("default line");
}

TEST(Logging, InstalledAtStartUp) {
  auto run = [](const char* level) {
    base::testing::ScopedEnv unset("ORVANE_LOG", nullptr);
    std::vector<std::string> env;
    if (level != nullptr) env.push_back(std::string("ORVANE_LOG=") + level);
    auto r = base::testing::RunProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=Logging.DISABLED_ChildPrintsThroughThePlatformLogger"},
                                       {}, std::chrono::seconds(60), env);
    EXPECT_TRUE(r.has_value());
    return r ? r->Stderr : std::string();
  };
  std::string debug = run("DEBUG");
  EXPECT_THAT(debug, HasSubstr(" DEBUG platform debug line"));
  // The framework's records and the process default logger's share one line format.
  EXPECT_THAT(debug, ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} DEBUG platform debug line\n"
                                              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} INFO default line\n$"));
  std::string quiet = run(nullptr);
  EXPECT_THAT(quiet, ::testing::Not(HasSubstr("platform debug line")));
  EXPECT_THAT(quiet, HasSubstr("INFO default line"));
  EXPECT_THAT(run("verbose"), ::testing::Not(HasSubstr("platform debug line")));
}

}  // namespace
}  // namespace orvane
