// The App under a headless weston on each backend: a window larger than the output goes
// fullscreen and back again and again. Each fullscreen configure asks for a smaller size
// while the larger frame is shown, which the compositor punishes with a protocol error
// (the end of the connection) unless the configure is acknowledged by the frame of the
// new size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "orvane/app_window_test.h"

namespace orvane {
namespace {

using testing::BackendCase;

constexpr int kOutputWidth = 320, kOutputHeight = 200;
constexpr int64_t kWindowWidth = 400, kWindowHeight = 300;  // larger than the output

class AppWaylandTest : public testing::appFixture, public ::testing::WithParamInterface<BackendCase> {
 protected:
  BackendCase Backend() const override { return GetParam(); }
  void SetUp() override {
    // A small output keeps 200 resizes cheap on the software backend.
    auto session = base::testing::WestonSession::Start(0, kOutputWidth, kOutputHeight);
    if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
    session_ = std::move(*session);
    SetUpBackend();
  }

  // Draws one more frame: the one before has been presented (committed, and the window
  // shown) once it draws. A request that reached weston before that commit would be
  // compared with the state before it, and weston would see nothing to configure.
  void DrawOneMore() {
    size_t drawn = 0;
    {
      std::lock_guard lock(mu_);
      drawn = frames_.size();
    }
    app_->RequestRedraw();
    ASSERT_TRUE(WaitFor([&] { return ended_ || frames_.size() > drawn; }));
  }

  // Runs an App of the window's size on its own thread until its first frame, each frame's
  // size noted; `fullscreen` asks fullscreen from the start.
  void StartApp(bool fullscreen) {
    Config c = DefaultConfig().WithTitle("resize").WithSize(kWindowWidth, kWindowHeight).WithContinuousRender(false);
    c.GraphicsAPI = GetParam().api;
    c.Fullscreen = fullscreen;
    app_ = NewApp(c);
    app_->OnDraw([this](Context& ctx) {
      DrawQuadrants(ctx);
      Note([&] { frames_.push_back(ctx.SurfaceSize()); });
      if (inDraw_) inDraw_(ctx.SurfaceSize());
    });
    app_->OnClose([this] { texture_ = nullptr; });
    app_->OnResize([this](int64_t w, int64_t h) { Note([&] { resizes_.emplace_back(w, h); }); });
    runner_ = std::thread([this] {
      status_ = app_->Run();
      Note([&] { ended_ = true; });
    });
    ASSERT_TRUE(WaitFor([&] { return !frames_.empty() || ended_; })) << "no first frame";
    ASSERT_FALSE(ended_) << status_.error().Message();
    EXPECT_EQ(app_->renderer()->Adapter()->Info().Backend, GetParam().want);
  }

  std::unique_ptr<base::testing::WestonSession> session_;
  // Called on the render thread with each frame's size, after the frame was drawn and
  // before it is presented; set before StartApp.
  std::function<void(std::pair<uint32_t, uint32_t>)> inDraw_;
};

TEST_P(AppWaylandTest, SurvivesResizesIntoASmallerFullscreenSize) {
  constexpr int kResizes = 200;
  StartApp(false);
  if (HasFatalFailure()) return;
  // On Wayland every GPU backend presents through the driver.
  EXPECT_EQ(app_->renderer()->Presentation(),
            GetParam().api == GraphicsAPISoftware ? Presentation::SoftwareBlit : Presentation::Driver);
  const std::pair<uint32_t, uint32_t> own{kWindowWidth, kWindowHeight};
  EXPECT_EQ(frames_.front(), own);

  DrawOneMore();
  for (int i = 0; i < kResizes; ++i) {
    const bool on = i % 2 == 0;
    app_->platform()->SetFullscreen(on);
    // The next resize arrives and a frame of its size follows, without any input.
    ASSERT_TRUE(WaitFor([&] {
      return ended_ || (resizes_.size() == static_cast<size_t>(i + 1) && !frames_.empty() &&
                        frames_.back().first == resizes_.back().first &&
                        frames_.back().second == resizes_.back().second);
    })) << "resize " << i << ": " << resizes_.size() << " resizes, last frame " << frames_.back().first << "x"
        << frames_.back().second;
    ASSERT_FALSE(ended_) << "resize " << i << ": " << status_.error().Message() << "\n" << session_->weston().Log();
    DrawOneMore();
    std::lock_guard lock(mu_);
    if (on) {
      // The output is smaller than the window: a fullscreen size shrinks it.
      ASSERT_EQ(resizes_.back(), std::make_pair(int64_t{kOutputWidth}, int64_t{kOutputHeight}));
    } else {
      ASSERT_EQ(resizes_.back(), std::make_pair(kWindowWidth, kWindowHeight));
    }
  }
  // Still connected, and the last frame has the final (own) size.
  EXPECT_TRUE(app_->platform()->Lost());
  EXPECT_FALSE(app_->platform()->ShouldClose());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(frames_.back(), own);
  }
  app_->Close();
  runner_.join();
  EXPECT_TRUE(status_) << status_.error().Message();
}

// A window asked fullscreen from the start is drawn at the output's size from its first
// frame on: the first configure the compositor sends is already the fullscreen one. On
// OpenGL the window surface then changes size before its first frame: at a new size the
// driver once went on writing rows of the old width, and weston ended the connection.
TEST_P(AppWaylandTest, StartsFullscreenAtTheOutputsSize) {
  StartApp(true);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) DrawOneMore();
  {
    std::lock_guard lock(mu_);
    for (const auto& f : frames_) EXPECT_EQ(f, std::make_pair(uint32_t{kOutputWidth}, uint32_t{kOutputHeight}));
  }
  app_->Close();
  runner_.join();
  EXPECT_TRUE(status_) << status_.error().Message() << "\n" << session_->weston().Log();
}

// A change of the fullscreen state asked for while the frame that shows the last one is
// drawn, after its configure was acknowledged and before its commit: weston compares such
// a request with the state from before that commit, sees nothing to change and drops it.
// The window must still end in the state asked for last. Cases: leaving fullscreen in the
// first frame of a window started fullscreen, and going fullscreen again in the first
// frame at the window's own size after leaving it.
TEST_P(AppWaylandTest, TakesAFullscreenChangeAskedForBeforeTheFrameIsCommitted) {
  const std::pair<uint32_t, uint32_t> own{kWindowWidth, kWindowHeight}, full{kOutputWidth, kOutputHeight};
  for (const bool startFullscreen : {true, false}) {
    SCOPED_TRACE(startFullscreen ? "started fullscreen" : "started at its own size");
    // Asks for `on` in the first frame of the size `at`, once armed.
    std::atomic<bool> armed = startFullscreen;
    std::pair<uint32_t, uint32_t> at = full;
    bool on = false;
    inDraw_ = [&](std::pair<uint32_t, uint32_t> size) {
      if (armed.load() && size == at && armed.exchange(false)) app_->platform()->SetFullscreen(on);
    };
    StartApp(startFullscreen);
    if (HasFatalFailure()) return;
    if (!startFullscreen) {
      app_->platform()->SetFullscreen(true);
      ASSERT_TRUE(WaitFor([&] { return ended_ || frames_.back() == full; })) << LastFrame();
      DrawOneMore();
      at = own;
      on = true;
      armed = true;
      app_->platform()->SetFullscreen(false);
    }
    const auto want = on ? full : own;
    // A frame of the size asked for last, and it stays so.
    ASSERT_TRUE(WaitFor([&] { return ended_ || (!armed && frames_.back() == want); })) << LastFrame();
    for (int i = 0; i < 3; ++i) DrawOneMore();
    EXPECT_TRUE(WaitFor([&] { return ended_ || frames_.back() == want; })) << LastFrame();
    app_->Close();
    runner_.join();
    EXPECT_TRUE(status_) << status_.error().Message() << "\n" << session_->weston().Log();
    inDraw_ = nullptr;
    frames_.clear();
    resizes_.clear();
    ended_ = false;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AppWaylandTest, ::testing::ValuesIn(testing::Backends()), testing::CaseName);

}  // namespace
}  // namespace orvane
