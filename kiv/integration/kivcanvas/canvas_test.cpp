#include "kiv/integration/kivcanvas/canvas.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/accelerator.h"

namespace kiv::integration::kivcanvas {
namespace {

// A provider with the optional window and tracker sides, recording what the canvas asks.
class stubProvider final : public hessel::DeviceProvider,
                           public hessel::WindowProvider,
                           public resourceTracker,
                           public hessel::LoggerProvider {
 public:
  explicit stubProvider(double s = 1) : scale(s) {}
  hessel::Adapter Adapter() const override { return {}; }
  hessel::Device Device() const override { return {}; }
  hessel::Queue Queue() const override { return {}; }
  proxel::TextureFormat SurfaceFormat() const override { return proxel::TextureFormat::BGRA8Unorm; }
  void RequestRedraw() override {}
  double ScaleFactor() const override { return scale; }
  std::pair<int64_t, int64_t> Size() const override { return pixels; }
  std::shared_ptr<base::Logger> HostLogger() const override { return logger; }
  void TrackResource(std::shared_ptr<Closer> c) override { tracked.push_back(std::move(c)); }
  void UntrackResource(const std::shared_ptr<Closer>& c) override { std::erase(tracked, c); }

  std::vector<std::shared_ptr<Closer>> tracked;
  std::shared_ptr<base::Logger> logger;  // none: the library keeps its own
  std::pair<int64_t, int64_t> pixels{0, 0};  // the window's pixel size; 0 x 0: not told
  double scale;  // the host may change it while the canvas lives
};

class stubTarget final : public RenderTarget {
 public:
  base::Status PresentTexture(std::any texture) override {
    presented.push_back(std::move(texture));
    return {};
  }
  std::pair<uint32_t, uint32_t> SurfaceSize() const override { return {640, 480}; }
  std::any SurfaceView() const override { return view; }

  std::any view;
  std::vector<std::any> presented;
};

std::shared_ptr<pendingTexture> recordOf(const std::any& t) {
  auto* r = std::any_cast<std::shared_ptr<pendingTexture>>(&t);
  return r != nullptr ? *r : nullptr;
}

// A tracking provider and its canvas hold each other until Close, so every canvas a test
// makes is closed at its end.
class CanvasTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& c : made_) (void)c->Close();
  }

  std::shared_ptr<Canvas> mustNew(std::shared_ptr<hessel::DeviceProvider> p, int64_t w, int64_t h) {
    auto c = New(std::move(p), w, h);
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    made_.push_back(*c);
    return *c;
  }

 private:
  std::vector<std::shared_ptr<Canvas>> made_;
};

// At a fractional scale the logical size is the window's pixels divided by the scale,
// truncated: the frame still covers every pixel of the window, before and after a resize,
// and a pixel size that does not match the logical size leaves the plain scale.
TEST_F(CanvasTest, FramesCoverTheWindowsPixelsExactly) {
  struct Case {
    double scale;
    std::pair<int64_t, int64_t> pixels, logical, want;
  };
  const Case cases[] = {
      {1.5, {1000, 800}, {666, 533}, {1000, 800}},
      {1.5, {1001, 801}, {667, 534}, {1001, 801}},
      {1.25, {1366, 767}, {1092, 613}, {1366, 767}},
      {2, {1001, 800}, {500, 400}, {1001, 800}},
      {2, {1600, 1200}, {800, 600}, {1600, 1200}},
      {1.5, {4000, 3000}, {666, 533}, {999, 799}},  // not this window's logical size
  };
  for (const Case& c : cases) {
    auto provider = std::make_shared<stubProvider>(c.scale);
    provider->pixels = c.pixels;
    auto canvas = mustNew(provider, c.logical.first, c.logical.second);
    ASSERT_NE(canvas, nullptr);
    auto record = recordOf(*canvas->Flush());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::make_pair(record->Width, record->Height), c.want) << c.scale << " " << c.pixels.first;
  }
  // A resize follows the window's pixels, also when only they change.
  auto provider = std::make_shared<stubProvider>(2);
  provider->pixels = {1000, 800};
  auto canvas = mustNew(provider, 500, 400);
  ASSERT_NE(canvas, nullptr);
  for (const auto& [pixels, logical] : {std::pair{std::pair<int64_t, int64_t>{1001, 801}, std::pair<int64_t, int64_t>{500, 400}},
                                        std::pair{std::pair<int64_t, int64_t>{1200, 900}, std::pair<int64_t, int64_t>{600, 450}}}) {
    provider->pixels = pixels;
    ASSERT_TRUE(canvas->Resize(logical.first, logical.second).has_value());
    auto record = recordOf(*canvas->Flush());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::make_pair(record->Width, record->Height), pixels);
  }
}

// The host's scale changes while the canvas lives (a new Xft.dpi): the window keeps its
// pixels and the app resizes the canvas to the new logical size, which must then cover
// those pixels at the new scale rather than keep the old scale and draw a smaller frame.
// A canvas given its scale explicitly keeps it.
TEST_F(CanvasTest, ResizeFollowsTheHostsScaleOfTheMoment) {
  struct Case {
    double from, to;
    std::pair<int64_t, int64_t> pixels, before, after;
  };
  const Case cases[] = {
      {1, 2, {160, 120}, {160, 120}, {80, 60}},
      {2, 1, {160, 120}, {80, 60}, {160, 120}},
      {1, 1.5, {1000, 800}, {1000, 800}, {666, 533}},
  };
  for (const Case& c : cases) {
    auto provider = std::make_shared<stubProvider>(c.from);
    provider->pixels = c.pixels;
    auto canvas = mustNew(provider, c.before.first, c.before.second);
    ASSERT_NE(canvas, nullptr);
    provider->scale = c.to;
    ASSERT_TRUE(canvas->Resize(c.after.first, c.after.second).has_value());
    auto record = recordOf(*canvas->Flush());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::make_pair(record->Width, record->Height), c.pixels) << c.from << " -> " << c.to;
    EXPECT_NEAR(canvas->context()->DeviceScale(), c.to, 0.01) << c.from << " -> " << c.to;  // covering the pixels
  }
  auto provider = std::make_shared<stubProvider>(1);
  auto fixed = NewWithScale(provider, 100, 50, 3);
  ASSERT_TRUE(fixed.has_value());
  provider->scale = 2;
  ASSERT_TRUE((*fixed)->Resize(40, 20).has_value());
  EXPECT_EQ((*fixed)->context()->DeviceScale(), 3);
  (void)(*fixed)->Close();
}

// One scene gives one picture whichever frame draws it (the first, or a repaint after
// part of the window was uncovered): a scene whose anti-aliased edges only partly cover
// their pixels is not blended over the frame before. Draws within one frame still add up.
TEST_F(CanvasTest, ARepaintOfTheSameSceneGivesTheSamePixels) {
  for (double scale : {1.0, 2.0}) {
    auto canvas = mustNew(std::make_shared<stubProvider>(scale), 120, 80);
    ASSERT_NE(canvas, nullptr);
    auto background = [](Context& dc) {
      dc.SetRGBA(0.95, 0.95, 0.97, 1);
      dc.DrawRoundedRectangle(0, 0, 120, 80, 0);
      ASSERT_TRUE(dc.Fill());
    };
    auto panel = [](Context& dc) {
      dc.SetRGBA(0.2, 0.4, 0.8, 0.7);
      dc.DrawRoundedRectangle(10.3, 10.6, 60, 40, 9);
      ASSERT_TRUE(dc.Fill());
    };
    std::vector<std::vector<uint8_t>> frames;
    for (int frame = 0; frame < 3; ++frame) {
      ASSERT_TRUE(canvas->Draw(background).has_value());
      ASSERT_TRUE(canvas->Draw(panel).has_value());
      auto record = recordOf(*canvas->Flush());
      ASSERT_NE(record, nullptr);
      frames.emplace_back(record->Pixels.begin(), record->Pixels.end());
    }
    EXPECT_TRUE(frames[1] == frames[0]) << "scale " << scale << ": the repaint differs from the first frame";
    EXPECT_TRUE(frames[2] == frames[0]) << "scale " << scale;
    // The panel of the frame's second Draw is there, over the first Draw's background.
    const size_t w = static_cast<size_t>(canvas->context()->PixelWidth());
    const auto red = [&](size_t x, size_t y) { return frames[0][(y * w + x) * 4]; };
    const size_t s = static_cast<size_t>(scale);
    EXPECT_LT(red(30 * s, 30 * s), red(100 * s, 70 * s)) << "the second Draw of the frame is missing";
  }
}

TEST_F(CanvasTest, ScaleFactorSetsThePhysicalSizeOfTheFirstRecord) {
  struct Case {
    double scale;
    int64_t wantW, wantH;
  };
  const Case cases[] = {
      {1, 200, 100},
      {2, 400, 200},
      {1.5, 300, 150},
      {0, 200, 100},
      {-2, 200, 100},
      {std::numeric_limits<double>::quiet_NaN(), 200, 100},
      {std::numeric_limits<double>::infinity(), 200, 100},
  };
  for (const Case& c : cases) {
    auto canvas = mustNew(std::make_shared<stubProvider>(c.scale), 200, 100);
    ASSERT_NE(canvas, nullptr);
    auto texture = canvas->Flush();
    ASSERT_TRUE(texture.has_value());
    auto record = recordOf(*texture);
    ASSERT_NE(record, nullptr) << c.scale;
    EXPECT_EQ(record->Width, c.wantW) << c.scale;
    EXPECT_EQ(record->Height, c.wantH) << c.scale;
    EXPECT_EQ(record->Pixels.size(), static_cast<size_t>(c.wantW * c.wantH * 4)) << c.scale;
    EXPECT_TRUE(canvas->Close().has_value());
  }
}

TEST_F(CanvasTest, CreationErrors) {
  auto nil = NewWithScale(nullptr, 10, 10, 1);
  ASSERT_FALSE(nil.has_value());
  EXPECT_TRUE(base::Is(nil.error(), ErrNilProvider));

  auto bad = NewWithScale(std::make_shared<stubProvider>(), 0, 5, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidDimensions));
  EXPECT_EQ(bad.error().Message(), "kivcanvas: invalid dimensions: width=0, height=5");
}

TEST_F(CanvasTest, ResizeMarksOnlyARealChange) {
  auto canvas = mustNew(std::make_shared<stubProvider>(), 100, 50);
  ASSERT_TRUE(canvas->Flush().has_value());
  ASSERT_FALSE(canvas->dirty());

  EXPECT_TRUE(canvas->Resize(100, 50).has_value());
  EXPECT_FALSE(canvas->dirty());
  EXPECT_FALSE(canvas->sizeChanged());

  auto bad = canvas->Resize(100, -1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "kivcanvas: invalid dimensions: width=100, height=-1");

  EXPECT_TRUE(canvas->Resize(120, 60).has_value());
  EXPECT_TRUE(canvas->dirty());
  EXPECT_TRUE(canvas->sizeChanged());
  EXPECT_EQ(canvas->Size(), (std::pair<int64_t, int64_t>{120, 60}));
}

// The record shares the pixmap; a resize gives a new record and the old one keeps its
// bytes alive until the next replacement, then the host's upload goes with it.
TEST_F(CanvasTest, RecordsAcrossResizes) {
  auto canvas = mustNew(std::make_shared<stubProvider>(), 100, 50);
  auto first = recordOf(*canvas->Flush());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Owner, canvas->context()->ResizeTarget());

  std::weak_ptr<int> firstHost;
  {
    auto host = std::make_shared<int>(1);
    firstHost = host;
    first->Host = std::move(host);
  }
  ASSERT_TRUE(canvas->Draw([](Context&) {}).has_value());
  EXPECT_EQ(recordOf(*canvas->Flush()), first);  // same size: same record

  ASSERT_TRUE(canvas->Resize(80, 40).has_value());
  auto second = recordOf(*canvas->Flush());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Width, 80);
  EXPECT_EQ(first->Pixels.size(), 100u * 50 * 4);  // still readable
  first.reset();
  EXPECT_FALSE(firstHost.expired());  // kept as the old texture

  ASSERT_TRUE(canvas->Resize(60, 30).has_value());
  ASSERT_TRUE(canvas->Flush().has_value());
  EXPECT_TRUE(firstHost.expired());
}

TEST_F(CanvasTest, RenderPresentsOncePerDrawnFrame) {
  auto canvas = mustNew(std::make_shared<stubProvider>(), 64, 32);
  stubTarget target;
  ASSERT_TRUE(canvas->Render(target).has_value());
  ASSERT_TRUE(canvas->Render(target).has_value());
  ASSERT_EQ(target.presented.size(), 1u);
  auto record = recordOf(target.presented[0]);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Width, 64);

  ASSERT_TRUE(canvas->Draw([](Context& dc) { dc.SetRGBA(1, 0, 0, 1); dc.Clear(); }).has_value());
  ASSERT_TRUE(canvas->Render(target).has_value());
  EXPECT_EQ(target.presented.size(), 2u);
}

TEST_F(CanvasTest, CloseUntracksAndRefusesEverything) {
  auto provider = std::make_shared<stubProvider>();
  auto canvas = mustNew(provider, 10, 10);
  // Last, so that a host closing in reverse order closes it before the accelerator's lease.
  ASSERT_FALSE(provider->tracked.empty());
  EXPECT_EQ(provider->tracked.back(), canvas);
  const size_t others = provider->tracked.size() - 1;

  EXPECT_TRUE(canvas->Close().has_value());
  EXPECT_EQ(provider->tracked.size(), others);
  EXPECT_EQ(canvas->context(), nullptr);

  stubTarget target;
  EXPECT_TRUE(base::Is(canvas->Draw([](Context&) {}).error(), ErrCanvasClosed));
  EXPECT_TRUE(base::Is(canvas->Resize(5, 5).error(), ErrCanvasClosed));
  EXPECT_TRUE(base::Is(canvas->Flush().error(), ErrCanvasClosed));
  EXPECT_TRUE(base::Is(canvas->Render(target).error(), ErrCanvasClosed));
  EXPECT_TRUE(base::Is(canvas->RenderDirect(std::any(1), 5, 5).error(), ErrCanvasClosed));
  EXPECT_TRUE(canvas->Close().has_value());
}

// An accelerator that renders directly. Each frame's first flush fails when failFirst is
// set; a successful flush writes the frame's number into every red byte, standing in for
// the frame's queued shapes.
class directAccelerator final : public GPUAccelerator,
                                public DirectRenderCapable,
                                public SurfaceTargetAware,
                                public FrameAware {
 public:
  bool CanAccelerate(AcceleratedOp) override { return false; }
  void Close() override {}
  base::Status FillPath(const GPURenderTarget&, const Path&, const Paint&) override {
    return std::unexpected(ErrFallbackToCPU);
  }
  base::Status FillShape(const GPURenderTarget&, const DetectedShape&, const Paint&) override {
    return std::unexpected(ErrFallbackToCPU);
  }
  base::Status StrokePath(const GPURenderTarget&, const Path&, const Paint&) override {
    return std::unexpected(ErrFallbackToCPU);
  }
  base::Status StrokeShape(const GPURenderTarget&, const DetectedShape&, const Paint&) override {
    return std::unexpected(ErrFallbackToCPU);
  }
  base::Status Flush(const GPURenderTarget& target) override {
    ++flushes;
    if (failFirst && !failedThisFrame) {
      failedThisFrame = true;
      return std::unexpected(base::NewError("device lost"));
    }
    if (!view.has_value() || failFirst) {
      for (size_t i = 0; i < target.Data.size(); i += 4) target.Data[i] = frame;
    }
    return {};
  }
  base::Status Init() override { return {}; }
  std::string Name() const override { return "direct"; }
  bool CanRenderDirect() override { return true; }
  void SetSurfaceTarget(std::any v, uint32_t w, uint32_t h) override {
    view = std::move(v);
    width = w;
    height = h;
  }
  void BeginFrame() override {
    ++frame;
    failedThisFrame = false;
  }

  bool failFirst = false;
  bool failedThisFrame = false;
  uint8_t frame = 0;
  int flushes = 0;
  std::any view;
  uint32_t width = 0, height = 0;
};

class DirectRenderTest : public CanvasTest {
 protected:
  void SetUp() override {
    previous_ = Accelerator();
    accel_ = std::make_shared<directAccelerator>();
    ASSERT_TRUE(RegisterAccelerator(accel_).has_value());
  }
  void TearDown() override {
    CanvasTest::TearDown();
    // The registry as start-up left it (the program links the GPU accelerator).
    if (previous_ == nullptr || !RegisterAccelerator(previous_)) CloseAccelerator();
  }

  std::shared_ptr<directAccelerator> accel_;
  std::shared_ptr<GPUAccelerator> previous_;
};

// A tracking host closes what was registered in reverse order at its teardown: the canvas,
// then the accelerator's use of the host's device, before the host releases the device.
// The host's logger is the library's from the canvas's creation on.
TEST_F(DirectRenderTest, HostTeardownEndsTheAcceleratorsUseOfTheDevice) {
  auto provider = std::make_shared<stubProvider>();
  provider->logger = std::make_shared<base::Logger>(base::NewDiscardHandler());
  auto canvas = mustNew(provider, 10, 10);
  EXPECT_EQ(Logger(), provider->logger);
  SetLogger(nullptr);
  ASSERT_EQ(provider->tracked.size(), 2u);
  EXPECT_EQ(provider->tracked.back(), canvas);
  const std::vector<std::shared_ptr<Closer>> tracked = provider->tracked;
  for (auto it = tracked.rbegin(); it != tracked.rend(); ++it) EXPECT_TRUE((*it)->Close().has_value());
  EXPECT_EQ(canvas->context(), nullptr);
  EXPECT_EQ(Accelerator(), nullptr);
}

TEST_F(DirectRenderTest, RendersIntoTheViewWithoutPresenting) {
  auto canvas = mustNew(std::make_shared<stubProvider>(), 32, 16);
  stubTarget target;
  target.view = std::string("surface view");
  ASSERT_TRUE(canvas->Draw([](Context&) {}).has_value());
  ASSERT_TRUE(canvas->Render(target).has_value());
  EXPECT_TRUE(target.presented.empty());
  EXPECT_FALSE(canvas->dirty());
  ASSERT_NE(std::any_cast<std::string>(&accel_->view), nullptr);
  EXPECT_EQ(accel_->width, 640u);
  EXPECT_EQ(accel_->height, 480u);

  ASSERT_TRUE(canvas->Close().has_value());
  EXPECT_FALSE(accel_->view.has_value());  // the surface target is cleared
  EXPECT_EQ(accel_->width, 0u);
}

// A failed direct render leaves the frame dirty, so the fallback presents this frame
// and not the previous one.
TEST_F(DirectRenderTest, FailedDirectRenderFallsBackToThisFrame) {
  accel_->failFirst = true;
  auto canvas = mustNew(std::make_shared<stubProvider>(), 8, 4);
  stubTarget target;
  target.view = std::string("surface view");
  for (uint8_t frame = 1; frame <= 3; ++frame) {
    ASSERT_TRUE(canvas->Draw([](Context&) {}).has_value());
    ASSERT_TRUE(canvas->Render(target).has_value());
    ASSERT_EQ(target.presented.size(), frame);
    auto record = recordOf(target.presented.back());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Pixels[0], frame) << "frame " << int(frame) << " showed a stale frame";
  }
}

}  // namespace
}  // namespace kiv::integration::kivcanvas
