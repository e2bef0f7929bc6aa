#include "kiv/context.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/process.h"
#include "kiv/context_testing.h"
#include "kiv/internal/clip/clip.h"
#include "kiv/path_clip.h"
#include "kiv/sdf.h"
#include "kiv/shape.h"
#include "kiv/software_renderer.h"
#include "kiv/text/draw.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"
#include "kiv/text/glyph_cache.h"

// Huge targets must fail to allocate with an error under the address sanitizer too,
// instead of its out-of-memory report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace kiv {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Peer = ContextTestPeer;

// A log shared by the fakes below, so that tests can check the order of calls.
using Events = std::vector<std::string>;

// A hand-written accelerator with every optional ability the routing consults. It
// accepts an operation when the operation's result is Ok (the default declines all),
// and records each call.
class RecordingAccelerator : public GPUAccelerator,
                             public ClipAware,
                             public RRectClipAware,
                             public ForceSDFAware,
                             public ComputePipelineAware {
 public:
  explicit RecordingAccelerator(Events* events) : events_(events) {}

  Events* events() { return events_; }

  bool CanAccelerate(AcceleratedOp op) override {
    ++canAccelerateCalls;
    return (allowed & op) == op;
  }
  void Close() override {}
  base::Status FillPath(const GPURenderTarget& t, const Path& path, const Paint& paint) override {
    return record("FillPath", t, &path, nullptr, paint, fillPathResult);
  }
  base::Status FillShape(const GPURenderTarget& t, const DetectedShape& shape,
                         const Paint& paint) override {
    return record("FillShape", t, nullptr, &shape, paint, fillShapeResult);
  }
  base::Status Flush(const GPURenderTarget& target) override {
    events_->push_back("Flush");
    flushedData.push_back(target.Data.data());
    pending.clear();
    return flushResult;
  }
  base::Status Init() override { return base::Ok(); }
  std::string Name() const override { return "recording"; }
  base::Status StrokePath(const GPURenderTarget& t, const Path& path,
                          const Paint& paint) override {
    return record("StrokePath", t, &path, nullptr, paint, strokePathResult);
  }
  base::Status StrokeShape(const GPURenderTarget& t, const DetectedShape& shape,
                           const Paint& paint) override {
    return record("StrokeShape", t, nullptr, &shape, paint, strokeShapeResult);
  }

  void ClearClipRect() override { events_->push_back("ClearClipRect"); }
  void SetClipRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) override {
    events_->push_back(fmt::format("SetClipRect({}, {}, {}, {})", x, y, w, h));
  }
  void ClearClipRRect() override { events_->push_back("ClearClipRRect"); }
  void SetClipRRect(float x, float y, float w, float h, float radius) override {
    events_->push_back(fmt::format("SetClipRRect({}, {}, {}, {}, {})", x, y, w, h, radius));
  }
  void SetForceSDF(bool force) override {
    events_->push_back(fmt::format("SetForceSDF({})", force));
  }
  bool CanCompute() override { return canCompute; }

  AcceleratedOp allowed{};
  bool canCompute = false;
  base::Status fillPathResult = ErrFallbackToCPU;
  base::Status fillShapeResult = ErrFallbackToCPU;
  base::Status strokePathResult = ErrFallbackToCPU;
  base::Status strokeShapeResult = ErrFallbackToCPU;
  base::Status flushResult = base::Ok();

  int canAccelerateCalls = 0;
  std::vector<Path> paths;            // arguments of the path operations
  std::vector<DetectedShape> shapes;  // arguments of the shape operations
  std::vector<double> transformScales;
  std::vector<FillRule> fillRules;
  std::vector<const uint8_t*> flushedData;
  std::vector<const uint8_t*> pending;  // targets of accepted work not yet flushed

 private:
  base::Status record(const char* name, const GPURenderTarget& t, const Path* path,
                      const DetectedShape* shape, const Paint& paint,
                      const base::Status& result) {
    events_->push_back(name);
    if (path) paths.push_back(*path);
    if (shape) shapes.push_back(*shape);
    transformScales.push_back(paint.TransformScale);
    fillRules.push_back(paint.FillRule);
    EXPECT_FALSE(paint.ClipCoverage) << "the accelerator must not see the CPU clip function";
    if (result) pending.push_back(t.Data.data());
    return result;
  }

  Events* events_;
};

// A CPU renderer that records its calls into the same log.
class RecordingRenderer : public Renderer {
 public:
  explicit RecordingRenderer(Events* events) : events_(events) {}

  base::Status Fill(Pixmap&, const Path& path, const Paint& paint) override {
    return record("cpu.Fill", path, paint);
  }
  base::Status Stroke(Pixmap&, const Path& path, const Paint& paint) override {
    return record("cpu.Stroke", path, paint);
  }

  base::Status result = base::Ok();
  std::vector<Path> paths;
  std::vector<double> transformScales;
  std::vector<int> clipCoverageAtOrigin;  // -1 when no clip function was set

 private:
  base::Status record(const char* name, const Path& path, const Paint& paint) {
    events_->push_back(name);
    paths.push_back(path);
    transformScales.push_back(paint.TransformScale);
    clipCoverageAtOrigin.push_back(paint.ClipCoverage ? paint.ClipCoverage(0.5, 0.5) : -1);
    return result;
  }

  Events* events_;
};

// Keeps every record written to it.
class RecordingHandler : public base::Handler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::Record& r) override { records->push_back(r); }
  std::shared_ptr<Handler> WithAttrs(const base::Attrs&) const override {
    return std::make_shared<RecordingHandler>(*this);
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override {
    return std::make_shared<RecordingHandler>(*this);
  }

  std::shared_ptr<std::vector<base::Record>> records =
      std::make_shared<std::vector<base::Record>>();
};

std::string AttrText(const base::Record& r) {
  std::string s;
  for (const base::Attr& a : r.attrs) {
    s += a.key + "=";
    std::visit([&s](const auto& v) { s += fmt::format("{}", v); }, a.value);
    s += " ";
  }
  return s;
}

ContextOption WithRenderer(std::shared_ptr<Renderer> r) {
  return [r = std::move(r)](contextOptions& o) { o.renderer = r; };
}

// The accelerator and coverage-filler registries and the library logger are
// process-wide: every test starts and ends with none of them installed.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Accelerator(), nullptr) << "a previous test left an accelerator registered";
    ASSERT_EQ(GetCoverageFiller(), nullptr);
  }
  void TearDown() override {
    CloseAccelerator();
    RegisterCoverageFiller(nullptr);
    SetLogger(nullptr);
  }

  // Installs a recording logger and returns its records.
  std::shared_ptr<std::vector<base::Record>> CaptureLog() {
    auto handler = std::make_shared<RecordingHandler>();
    SetLogger(std::make_shared<base::Logger>(handler));
    return handler->records;
  }

  template <class A = RecordingAccelerator>
  A& Register() {
    auto a = std::make_shared<A>(&events);
    EXPECT_TRUE(RegisterAccelerator(a));
    return *a;
  }

  // A context drawing through a recording renderer.
  std::unique_ptr<Context> NewRecordingContext(double scale = 1) {
    cpu = std::make_shared<RecordingRenderer>(&events);
    return NewContext(100, 100, WithDeviceScale(scale), WithRenderer(cpu));
  }

  Events events;
  std::shared_ptr<RecordingRenderer> cpu;
};

// Construction and state.

TEST_F(ContextTest, NewContextSizesScaleAndHiDPIRecord) {
  struct Case {
    int64_t width, height;
    double scale;
    int64_t pixelW, pixelH;
    double matrixScale;
    bool logged;
  };
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() / 2;
  const Case cases[] = {
      {800, 600, 1.5, 1200, 900, 1.5, true},
      {800, 600, 0, 800, 600, 1, false},
      {800, 600, -2, 800, 600, 1, false},
      {3, 3, 1.5, 4, 4, 1.5, true},  // 4.5 truncated
      {0, 0, 2, 0, 0, 2, true},
      // Negative sizes and pixel sizes that overflow give an empty pixmap.
      {-5, 10, 1, 0, 10, 1, false},
      {kHuge, 10, 4, 0, 40, 4, true},
      {3'000'000'000, 3'000'000'000, 1, 0, 0, 1, false},
      {2'000'000'000, 2'000'000'000, 1, 0, 0, 1, false},  // sides fit, bytes do not
      {100'000, 100'000, 1, 0, 0, 1, false},  // 40 GB: the allocation fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} at {}", c.width, c.height, c.scale));
    auto records = CaptureLog();
    std::unique_ptr<Context> dc = NewContext(c.width, c.height, WithDeviceScale(c.scale));
    EXPECT_EQ(dc->ResizeTarget()->Width(), c.pixelW);
    EXPECT_EQ(dc->ResizeTarget()->Height(), c.pixelH);
    EXPECT_EQ(dc->PixelWidth(), c.pixelW);
    EXPECT_EQ(dc->PixelHeight(), c.pixelH);
    EXPECT_EQ(Peer::deviceMatrix(*dc), (Matrix{.A = c.matrixScale, .E = c.matrixScale}));
    if (c.logged) {
      ASSERT_EQ(records->size(), 1u);
      EXPECT_EQ((*records)[0].message, "NewContext HiDPI");
      EXPECT_EQ((*records)[0].level, base::LogLevel::kInfo);
      EXPECT_EQ(AttrText((*records)[0]),
                fmt::format("logical_w={} logical_h={} scale={} physical_w={} physical_h={} ",
                            c.width, c.height, c.scale, c.pixelW, c.pixelH));
    } else {
      EXPECT_THAT(*records, IsEmpty());
    }
  }
}

TEST_F(ContextTest, PathIsStoredUnderUserMatrixAndScaledOnlyForDrawing) {
  std::unique_ptr<Context> dc = NewContext(100, 100, WithDeviceScale(2));
  dc->MoveTo(10, 10);
  dc->Translate(1, 0);
  dc->Scale(2, 3);
  dc->LineTo(10, 10);
  // A later matrix change does not move what was appended.
  dc->Identity();
  dc->CubicTo(1, 2, 3, 4, 5, 6);
  dc->ClosePath();

  EXPECT_THAT(Peer::path(*dc).Elements(),
              ElementsAre(PathElement(MoveTo{{10, 10}}), PathElement(LineTo{{21, 30}}),
                          PathElement(CubicTo{{1, 2}, {3, 4}, {5, 6}}), PathElement(Close{})));
  EXPECT_THAT(Peer::deviceSpacePath(*dc).Elements(),
              ElementsAre(PathElement(MoveTo{{20, 20}}), PathElement(LineTo{{42, 60}}),
                          PathElement(CubicTo{{2, 4}, {6, 8}, {10, 12}}), PathElement(Close{})));
  EXPECT_EQ(Peer::path(*dc).Elements().front(), PathElement(MoveTo{{10, 10}}));

  // At scale 1 the device path is the current path itself.
  std::unique_ptr<Context> plain = NewContext(10, 10);
  EXPECT_EQ(&Peer::deviceSpacePath(*plain), &Peer::path(*plain));
}

TEST_F(ContextTest, CircleAndRoundedRectangleBuilders) {
  std::unique_ptr<Context> dc = NewContext(100, 100);
  dc->Translate(5, 7);
  dc->Scale(2, 2);
  dc->DrawCircle(10, 20, 5);
  Path circle;
  circle.Circle(10, 20, 5);
  EXPECT_EQ(Peer::path(*dc), circle.Transform(Matrix{.A = 2, .C = 5, .E = 2, .F = 7}));
  dc->ClearPath();
  EXPECT_TRUE(Peer::path(*dc).isEmpty());

  // r = 5 is clamped to r' = 2, half the smaller side.
  dc->Identity();
  dc->DrawRoundedRectangle(0, 0, 10, 4, 5);
  const double d = kKappa * 2;
  EXPECT_THAT(Peer::path(*dc).Elements(),
              ElementsAre(PathElement(MoveTo{{2, 0}}), PathElement(LineTo{{8, 0}}),
                          PathElement(CubicTo{{8 + d, 0}, {10, 2 - d}, {10, 2}}),
                          PathElement(LineTo{{10, 2}}),
                          PathElement(CubicTo{{10, 2 + d}, {8 + d, 4}, {8, 4}}),
                          PathElement(LineTo{{2, 4}}),
                          PathElement(CubicTo{{2 - d, 4}, {0, 2 + d}, {0, 2}}),
                          PathElement(LineTo{{0, 2}}),
                          PathElement(CubicTo{{0, 2 - d}, {2 - d, 0}, {2, 0}}),
                          PathElement(Close{})));
  dc->ClearPath();
  dc->DrawRoundedRectangle(0, 0, 100, 50, 10);
  EXPECT_EQ(DetectShape(Peer::path(*dc)),
            (DetectedShape{.Kind = ShapeKind::RRect,
                           .CenterX = 50,
                           .CenterY = 25,
                           .Width = 100,
                           .Height = 50,
                           .CornerRadius = 10}));
}

TEST_F(ContextTest, SettersClearAndCurrentColor) {
  std::unique_ptr<Context> dc = NewContext(4, 4);
  dc->ResizeTarget()->Clear(RGBA{1, 1, 1, 1});
  dc->Clear();
  for (uint8_t b : dc->ResizeTarget()->Data()) ASSERT_EQ(b, 0);

  dc->SetRGBA(1, 0.5, 0, 0.25);
  const Paint& paint = Peer::paint(*dc);
  EXPECT_EQ(paint.Brush, Brush(SolidBrush{{1, 0.5, 0, 0.25}}));
  auto* solid = dynamic_cast<SolidPattern*>(paint.Pattern.get());
  ASSERT_NE(solid, nullptr);
  EXPECT_EQ(solid->Color, (RGBA{1, 0.5, 0, 0.25}));
  dc->SetLineWidth(3.5);
  EXPECT_EQ(paint.LineWidth, 3.5);
}

TEST_F(ContextTest, ResizeRejectsInvalidSizesAndChangesNothing) {
  std::unique_ptr<Context> dc = NewContext(10, 20, WithDeviceScale(2));
  std::shared_ptr<Pixmap> before = dc->ResizeTarget();
  before->SetPixel(1, 1, RGBA{1, 0, 0, 1});
  dc->MoveTo(1, 2);

  struct Case {
    int64_t w, h;
  };
  for (const Case c : {Case{0, 10}, Case{10, 0}, Case{-3, -4}, Case{-1, 20}}) {
    base::Status st = dc->Resize(c.w, c.h);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              fmt::format("invalid dimensions: width={}, height={} (both must be > 0)", c.w, c.h));
  }
  // Resizing to the current size keeps the pixmap and its contents, and the path.
  ASSERT_TRUE(dc->Resize(10, 20));
  EXPECT_EQ(dc->ResizeTarget(), before);
  EXPECT_EQ(before->getPremul(1, 1), (RGBA{1, 0, 0, 1}));
  EXPECT_EQ(Peer::path(*dc).Elements().size(), 1u);
  EXPECT_EQ(dc->PixelWidth(), 20);
  EXPECT_EQ(dc->PixelHeight(), 40);

  ASSERT_TRUE(dc->Resize(7, 3));
  EXPECT_NE(dc->ResizeTarget(), before);
  EXPECT_EQ(dc->ResizeTarget()->Width(), 14);
  EXPECT_EQ(dc->ResizeTarget()->Height(), 6);
  EXPECT_EQ(dc->PixelWidth(), 14);
  EXPECT_TRUE(Peer::path(*dc).isEmpty());
  for (uint8_t b : dc->ResizeTarget()->Data()) ASSERT_EQ(b, 0);
  // The device matrix stays.
  EXPECT_EQ(Peer::deviceMatrix(*dc), (Matrix{.A = 2, .E = 2}));

  // A target whose bytes cannot be allocated is an error that changes nothing.
  const std::shared_ptr<Pixmap> small = dc->ResizeTarget();
  base::Status huge = dc->Resize(100'000, 100'000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "cannot allocate a 200000x200000 pixel target");
  EXPECT_EQ(dc->ResizeTarget(), small);
  EXPECT_EQ(dc->PixelWidth(), 14);
}

TEST_F(ContextTest, ResizeAlsoResizesTheSoftwareRenderer) {
  std::unique_ptr<Context> dc = NewContext(10, 10, WithDeviceScale(2));
  ASSERT_TRUE(dc->Resize(40, 40));
  dc->DrawRoundedRectangle(20, 20, 10, 10, 0);
  ASSERT_TRUE(dc->Fill());
  // Device pixels 40..59 lie beyond the size the renderer was made for.
  EXPECT_EQ(dc->ResizeTarget()->getPremul(50, 50), Black);
  EXPECT_EQ(dc->ResizeTarget()->getPremul(61, 50), Transparent);
}

TEST_F(ContextTest, ResizeFlushesQueuedWorkIntoTheOldPixmapFirst) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::Fill;
  a.fillPathResult = base::Ok();
  std::unique_ptr<Context> dc = NewContext(10, 10);
  const uint8_t* oldBytes = dc->ResizeTarget()->Data().data();
  dc->MoveTo(1, 1);
  dc->LineTo(5, 1);
  dc->LineTo(5, 5);
  ASSERT_TRUE(dc->Fill());
  ASSERT_EQ(a.pending.size(), 1u);

  ASSERT_TRUE(dc->Resize(20, 20));
  // Nothing queued may still point at the replaced pixmap's bytes.
  EXPECT_THAT(a.pending, IsEmpty());
  EXPECT_THAT(a.flushedData, ElementsAre(oldBytes));
}

TEST_F(ContextTest, CloseFlushesOnceAndDropsThePath) {
  RecordingAccelerator& a = Register();
  a.flushResult = base::NewError("flush failed");  // ignored by Close
  std::unique_ptr<Context> dc = NewContext(10, 10);
  dc->MoveTo(1, 1);
  EXPECT_TRUE(dc->Close());
  EXPECT_TRUE(dc->Close());
  EXPECT_THAT(events, ElementsAre("Flush"));
  EXPECT_TRUE(Peer::path(*dc).isEmpty());
}

// Dispatch.

TEST_F(ContextTest, WithoutAcceleratorFillDrawsOnceOnTheCPU) {
  std::unique_ptr<Context> dc = NewRecordingContext(2);
  dc->DrawCircle(10, 10, 5);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("cpu.Fill"));
  EXPECT_TRUE(Peer::path(*dc).isEmpty());
  // The renderer got the doubled path; the context's own path kept undoubled points.
  Path circle;
  circle.Circle(20, 20, 10);
  ASSERT_EQ(cpu->paths.size(), 1u);
  EXPECT_EQ(cpu->paths[0], circle);
  EXPECT_EQ(cpu->clipCoverageAtOrigin[0], -1);

  // The CPU renderer's error is the caller's.
  cpu->result = base::NewError("cpu failed");
  dc->MoveTo(0, 0);
  base::Status st = dc->Fill();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cpu failed");
  EXPECT_TRUE(Peer::path(*dc).isEmpty());
}

TEST_F(ContextTest, DecliningAcceleratorIsFlushedBeforeEachCPUDraw) {
  RecordingAccelerator& a = Register();  // CanAccelerate answers false for everything
  std::unique_ptr<Context> dc = NewRecordingContext();
  dc->DrawCircle(10, 10, 5);
  ASSERT_TRUE(dc->Fill());
  dc->DrawRoundedRectangle(0, 0, 20, 10, 3);
  ASSERT_TRUE(dc->Fill());
  dc->DrawCircle(10, 10, 5);
  ASSERT_TRUE(dc->Stroke());
  EXPECT_THAT(events, ElementsAre("Flush", "cpu.Fill", "Flush", "cpu.Fill", "Flush",
                                  "cpu.Stroke"));
  EXPECT_GT(a.canAccelerateCalls, 0);
}

TEST_F(ContextTest, AnyAcceleratorErrorReachesTheCPU) {
  const base::Error errors[] = {
      ErrFallbackToCPU,
      base::NewError("device lost"),
      base::Errorf("queue full: {}", base::NewError("out of memory")),
  };
  for (const base::Error& err : errors) {
    SCOPED_TRACE(err.Message());
    events.clear();
    RecordingAccelerator& a = Register();
    a.allowed = AcceleratedOp::Fill | AcceleratedOp::Stroke;
    a.fillPathResult = err;
    a.strokePathResult = err;
    std::unique_ptr<Context> dc = NewRecordingContext();
    dc->MoveTo(0, 0);
    dc->LineTo(10, 3);
    dc->LineTo(3, 10);
    EXPECT_TRUE(dc->Fill());
    dc->MoveTo(0, 0);
    dc->LineTo(10, 3);
    EXPECT_TRUE(dc->Stroke());
    EXPECT_THAT(events, ElementsAre("FillPath", "Flush", "cpu.Fill", "StrokePath", "Flush",
                                    "cpu.Stroke"));
    CloseAccelerator();
  }
}

TEST_F(ContextTest, FailedShapeFallsBackToThePathRoute) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::CircleSDF | AcceleratedOp::Fill;
  a.fillShapeResult = base::NewError("shape too small");
  a.fillPathResult = base::Ok();
  std::unique_ptr<Context> dc = NewRecordingContext(2);
  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Fill());

  EXPECT_THAT(events, ElementsAre("FillShape", "FillPath"));
  ASSERT_EQ(a.shapes.size(), 1u);
  EXPECT_EQ(a.shapes[0].Kind, ShapeKind::Circle);
  EXPECT_DOUBLE_EQ(a.shapes[0].RadiusX, 20);
  Path devicePath;
  devicePath.Circle(60, 60, 20);
  ASSERT_EQ(a.paths.size(), 1u);
  EXPECT_EQ(a.paths[0], devicePath);
  EXPECT_TRUE(Peer::path(*dc).isEmpty());

  // An accepted shape ends the routing.
  events.clear();
  a.fillShapeResult = base::Ok();
  dc->DrawRoundedRectangle(0, 0, 40, 20, 4);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("FillPath")) << "rectangles need AccelRRectSDF";
  events.clear();
  a.allowed = a.allowed | AcceleratedOp::RRectSDF;
  dc->DrawRoundedRectangle(0, 0, 40, 20, 4);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("FillShape"));
  EXPECT_EQ(a.shapes.back().Kind, ShapeKind::RRect);
}

TEST_F(ContextTest, DashedStrokeSkipsTheShapeRoute) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::CircleSDF | AcceleratedOp::RRectSDF | AcceleratedOp::Stroke;
  a.strokeShapeResult = base::Ok();
  a.strokePathResult = base::Ok();
  std::unique_ptr<Context> dc = NewRecordingContext();

  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Stroke());
  EXPECT_THAT(events, ElementsAre("StrokeShape"));

  events.clear();
  dc->SetLineWidth(2);
  ASSERT_TRUE(dc->SetDash({4, 2}));
  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Stroke());
  dc->DrawRoundedRectangle(0, 0, 40, 20, 4);
  ASSERT_TRUE(dc->Stroke());
  EXPECT_THAT(events, ElementsAre("StrokePath", "StrokePath"));
  // Fills ignore the dash.
  events.clear();
  a.allowed = a.allowed | AcceleratedOp::Fill;
  a.fillShapeResult = base::Ok();
  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("FillShape"));
}

TEST_F(ContextTest, StrokeSetsTransformScaleFromTheTotalMatrix) {
  struct Case {
    double deviceScale;
    bool accelerated;
    double want;
  };
  for (const Case c : {Case{1, true, 3}, Case{1, false, 3}, Case{2, true, 6}}) {
    SCOPED_TRACE(fmt::format("scale {} accelerated {}", c.deviceScale, c.accelerated));
    events.clear();
    RecordingAccelerator& a = Register();
    a.allowed = AcceleratedOp::Stroke;
    if (c.accelerated) a.strokePathResult = base::Ok();
    std::unique_ptr<Context> dc = NewRecordingContext(c.deviceScale);
    dc->Scale(2, 3);
    dc->MoveTo(0, 0);
    dc->LineTo(10, 0);
    ASSERT_TRUE(dc->Stroke());
    ASSERT_EQ(a.transformScales.size(), 1u);
    EXPECT_EQ(a.transformScales[0], c.want);
    if (!c.accelerated) {
      EXPECT_THAT(cpu->transformScales, ElementsAre(c.want));
    }
    // It stays set after the stroke.
    EXPECT_EQ(Peer::paint(*dc).TransformScale, c.want);
    CloseAccelerator();
  }
}

TEST_F(ContextTest, ForcedSDFTriesTwiceThenTheCPU) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::CircleSDF | AcceleratedOp::Fill;
  std::unique_ptr<Context> dc = NewRecordingContext();
  Peer::setRasterizerMode(*dc, RasterizerMode::SDF);
  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events,
              ElementsAre("SetForceSDF(true)", "FillShape", "FillPath", "SetForceSDF(false)",
                          "FillShape", "FillPath", "Flush", "cpu.Fill"));

  // An accepted forced attempt is the only one.
  events.clear();
  a.fillShapeResult = base::Ok();
  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("SetForceSDF(true)", "FillShape", "SetForceSDF(false)"));
}

TEST_F(ContextTest, ForcedCPURasterizerNeverAsksTheAccelerator) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::Fill | AcceleratedOp::CircleSDF;
  a.fillPathResult = base::Ok();
  a.fillShapeResult = base::Ok();
  std::unique_ptr<Context> dc = NewRecordingContext();
  for (RasterizerMode mode : {RasterizerMode::Analytic, RasterizerMode::SparseStrips,
                              RasterizerMode::TileCompute}) {
    events.clear();
    Peer::setRasterizerMode(*dc, mode);
    dc->DrawCircle(30, 30, 10);
    ASSERT_TRUE(dc->Fill());
    EXPECT_THAT(events, ElementsAre("Flush", "cpu.Fill"));
  }
  EXPECT_EQ(a.canAccelerateCalls, 0);
}

// Counts the pixels it is asked to cover; the software renderer only calls it in the
// sparse-strip and tile-compute modes for a path this small.
class CountingFiller : public ForceableFiller {
 public:
  void FillCoverage(const Path&, int64_t, int64_t, FillRule, const CoverageCallback&) override {
    ++calls;
  }
  std::shared_ptr<CoverageFiller> ComputeFiller() override { return nullptr; }
  std::shared_ptr<CoverageFiller> SparseFiller() override { return sparse; }

  int calls = 0;
  std::shared_ptr<CountingFiller> sparse;
};

TEST_F(ContextTest, SoftwareRendererModeIsSetForOneCallOnly) {
  auto filler = std::make_shared<CountingFiller>();
  filler->sparse = std::make_shared<CountingFiller>();
  RegisterCoverageFiller(filler);
  std::unique_ptr<Context> dc = NewContext(50, 50);
  auto drawTriangle = [&dc] {
    dc->MoveTo(1, 1);
    dc->LineTo(20, 1);
    dc->LineTo(1, 20);
  };

  Peer::setRasterizerMode(*dc, RasterizerMode::SparseStrips);
  drawTriangle();
  ASSERT_TRUE(dc->Fill());
  EXPECT_EQ(filler->sparse->calls, 1);
  EXPECT_EQ(filler->calls, 0);

  // Back in automatic mode: the renderer used on its own fills analytically.
  Path triangle;
  triangle.MoveTo(1, 1);
  triangle.LineTo(20, 1);
  triangle.LineTo(1, 20);
  ASSERT_TRUE(Peer::renderer(*dc)->Fill(*dc->ResizeTarget(), triangle, Paint{}));
  EXPECT_EQ(filler->sparse->calls, 1);
  EXPECT_EQ(filler->calls, 0);

  // A forced SDF attempt that nothing takes ends on the CPU in automatic mode.
  Peer::setRasterizerMode(*dc, RasterizerMode::SDF);
  drawTriangle();
  ASSERT_TRUE(dc->Fill());
  EXPECT_EQ(filler->sparse->calls, 1);
  EXPECT_EQ(filler->calls, 0);
  EXPECT_GT(dc->ResizeTarget()->getPremul(3, 3).A, 0);
}

TEST_F(ContextTest, ComputeRouteSkipsShapeDetection) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::Fill | AcceleratedOp::CircleSDF;
  a.canCompute = true;
  a.fillPathResult = base::NewError("compute failed");
  a.fillShapeResult = base::Ok();
  std::unique_ptr<Context> dc = NewRecordingContext();
  Peer::setPipelineMode(*dc, PipelineMode::Compute);
  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Fill());
  // The compute route's result decides, even a failure.
  EXPECT_THAT(events, ElementsAre("FillPath", "Flush", "cpu.Fill"));

  // Without compute support the ordinary routes apply.
  events.clear();
  a.canCompute = false;
  dc->DrawCircle(30, 30, 10);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("FillShape"));
}

TEST_F(ContextTest, ClipIsHandedOverAndClearedAfterEachDraw) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::Fill;
  std::unique_ptr<Context> dc = NewRecordingContext();
  Peer::clipStack(*dc).PushRect(clip::Rect{10.5, 20.2, 30, 40}, true);
  dc->MoveTo(0, 0);
  dc->LineTo(50, 0);
  dc->LineTo(50, 50);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("SetClipRect(10, 20, 31, 41)", "FillPath", "Flush",
                                  "cpu.Fill", "ClearClipRect"));
  // The CPU renderer got the clip's coverage (0 outside its bounds); the function is
  // gone after the draw.
  EXPECT_THAT(cpu->clipCoverageAtOrigin, ElementsAre(0));
  EXPECT_FALSE(Peer::paint(*dc).ClipCoverage);

  events.clear();
  a.fillPathResult = base::Ok();
  dc->MoveTo(0, 0);
  dc->LineTo(50, 0);
  dc->LineTo(50, 50);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("SetClipRect(10, 20, 31, 41)", "FillPath", "ClearClipRect"));

  // A rounded rectangle goes over as well and is cleared after the rectangle.
  events.clear();
  Peer::clipStack(*dc).PushRRect(clip::RRectClip{{12, 22, 20, 10}, 3}, true);
  dc->MoveTo(0, 0);
  dc->LineTo(50, 50);
  ASSERT_TRUE(dc->Stroke());
  EXPECT_THAT(events, ElementsAre("SetClipRect(12, 22, 20, 10)", "SetClipRRect(12, 22, 20, 10, 3)",
                                  "Flush", "cpu.Stroke", "ClearClipRect", "ClearClipRRect"));

  // A mask cannot be handed over: the accelerator is not asked, and the CPU draws under
  // the mask.
  events.clear();
  auto mask = std::make_shared<image::ImageBuf>(4, 4, image::Format::Gray8);
  Peer::clipStack(*dc).PushMask(clip::MaskClipper{mask, {12, 22, 4, 4}}, true);
  dc->MoveTo(0, 0);
  dc->LineTo(50, 0);
  dc->LineTo(50, 50);
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("Flush", "cpu.Fill"));

  // Resize drops the clip stack.
  ASSERT_TRUE(dc->Resize(50, 50));
  EXPECT_FALSE(Peer::hasClipStack(*dc));
}

// An accelerator that takes its clips per target, recording each state it is given.
class PerTargetAccelerator : public RecordingAccelerator, public TargetStateAware {
 public:
  using RecordingAccelerator::RecordingAccelerator;
  void SetTargetState(const GPURenderTarget&, const GPUTargetState& state) override {
    events()->push_back(state == GPUTargetState{} ? "SetTargetState(default)"
                                                  : "SetTargetState(clip)");
  }
};

TEST_F(ContextTest, AbilitiesFollowTheRegisteredAcceleratorAndTargetStatesAreNotRepeated) {
  PerTargetAccelerator& a = Register<PerTargetAccelerator>();
  std::unique_ptr<Context> dc = NewRecordingContext();
  const auto fill = [&] {
    events.clear();
    dc->MoveTo(0, 0);
    dc->LineTo(50, 0);
    dc->LineTo(50, 50);
    EXPECT_TRUE(dc->Fill());
  };
  // The default state is given once; while nothing changes it, it is not given again.
  fill();
  EXPECT_THAT(events, ElementsAre("SetTargetState(default)", "Flush", "cpu.Fill"));
  fill();
  EXPECT_THAT(events, ElementsAre("Flush", "cpu.Fill"));
  Peer::clipStack(*dc).PushRect(clip::Rect{10, 20, 30, 40}, true);
  fill();
  EXPECT_THAT(events, ElementsAre("SetTargetState(clip)", "Flush", "cpu.Fill",
                                  "SetTargetState(default)"));
  Peer::clipStack(*dc).Pop();
  fill();
  EXPECT_THAT(events, ElementsAre("Flush", "cpu.Fill"));

  // A newly registered accelerator without per-target state gets the accelerator-wide
  // clip, the one before it nothing more.
  Register();
  Peer::clipStack(*dc).PushRect(clip::Rect{10, 20, 30, 40}, true);
  fill();
  EXPECT_THAT(events, ElementsAre("SetClipRect(10, 20, 30, 40)", "Flush", "cpu.Fill",
                                  "ClearClipRect"));
  (void)a;
}

// An accelerator that says what it takes, as one without a device does: shapes of 16
// pixels and more, nothing queued.
template <class Accelerator>
class Scoped : public Accelerator, public WorkScopeAware {
 public:
  using Accelerator::Accelerator;
  GPUWorkScope WorkScope() override { return scope; }
  GPUWorkScope scope{.Queues = false, .MinShapeSide = 16};
};
using ScopedAccelerator = Scoped<PerTargetAccelerator>;

TEST_F(ContextTest, WorkOutsideTheAcceleratorsScopeIsNeitherOfferedNorFlushed) {
  ScopedAccelerator& a = Register<ScopedAccelerator>();
  a.allowed = AcceleratedOp::CircleSDF | AcceleratedOp::RRectSDF | AcceleratedOp::Fill |
              AcceleratedOp::Stroke;
  a.fillShapeResult = a.strokeShapeResult = base::Ok();
  std::unique_ptr<Context> dc = NewRecordingContext();
  const auto dashed = [&] { (void)dc->SetDash({4, 2}); };
  struct Case {
    const char* name;
    std::function<void()> draw;
    bool stroke;
    Events want;
  } cases[] = {
      // No offer, no clip hand-over, no flush: the accelerator hears nothing.
      {"tiny circle", [&] { dc->DrawCircle(50, 50, 0.3); }, false, {"cpu.Fill"}},
      {"circle under the side", [&] { dc->DrawCircle(50, 50, 7.99); }, false, {"cpu.Fill"}},
      {"thin rectangle", [&] { dc->DrawRoundedRectangle(0, 0, 80, 10, 0); }, false, {"cpu.Fill"}},
      {"triangle", [&] { dc->MoveTo(0, 0), dc->LineTo(90, 0), dc->LineTo(0, 90); }, false,
       {"cpu.Fill"}},
      // A shape it takes is offered as before.
      {"circle at the side", [&] { dc->DrawCircle(50, 50, 8); }, false,
       {"SetTargetState(default)", "FillShape"}},
      // What it took is drawn when it returns: the context holds nothing to flush.
      {"tiny circle after taken work", [&] { dc->DrawCircle(50, 50, 0.3); }, false,
       {"cpu.Fill"}},
      {"stroked circle", [&] { dc->DrawCircle(50, 50, 20); }, true, {"StrokeShape"}},
      // Dashed strokes take the path route, which is out of scope.
      {"dashed circle", [&] { dashed(), dc->DrawCircle(50, 50, 20); }, true, {"cpu.Stroke"}},
  };
  for (const Case& c : cases) {
    events.clear();
    dc->ClearDash();
    c.draw();
    EXPECT_TRUE(c.stroke ? dc->Stroke() : dc->Fill());
    EXPECT_EQ(events, c.want) << c.name;
  }

  // Forced SDF takes shapes of any size.
  events.clear();
  Peer::setRasterizerMode(*dc, RasterizerMode::SDF);
  dc->DrawCircle(50, 50, 0.3);
  EXPECT_TRUE(dc->Fill());
  EXPECT_THAT(events, ::testing::Contains("FillShape"));
  Peer::setRasterizerMode(*dc, RasterizerMode::Auto);
  ASSERT_TRUE(dc->FlushGPU());

  // A lent device widens the scope: everything is offered again.
  a.scope = GPUWorkScope{};
  events.clear();
  dc->MoveTo(0, 0), dc->LineTo(90, 0), dc->LineTo(0, 90);
  EXPECT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("FillPath", "Flush", "cpu.Fill"));
}

TEST_F(ContextTest, FlushGPURecordsAndReturnsTheAcceleratorsError) {
  auto records = CaptureLog();
  std::unique_ptr<Context> dc = NewContext(10, 5, WithDeviceScale(2));
  records->clear();
  EXPECT_TRUE(dc->FlushGPU());
  EXPECT_THAT(*records, IsEmpty());

  RecordingAccelerator& a = Register();
  a.flushResult = base::NewError("device lost");
  base::Status st = dc->FlushGPU();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "device lost");
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].message, "FlushGPU");
  EXPECT_EQ((*records)[0].level, base::LogLevel::kDebug);
  EXPECT_EQ(AttrText((*records)[0]), "target_w=20 target_h=10 stride=80 ");
  EXPECT_THAT(a.flushedData, ElementsAre(dc->ResizeTarget()->Data().data()));
}

// Text.

// Both GPU text abilities on top of the recording accelerator.
class RecordingTextAccelerator : public RecordingAccelerator,
                                 public GPUTextAccelerator,
                                 public GPUGlyphMaskAccelerator {
 public:
  using RecordingAccelerator::RecordingAccelerator;

  struct TextCall {
    double x, y;
    RGBA colour;
    Matrix matrix;
    double deviceScale;
  };

  base::Status DrawText(const GPURenderTarget&, const std::any& face, std::string_view,
                        double x, double y, RGBA colour, const Matrix& matrix,
                        double deviceScale) override {
    EXPECT_TRUE(std::any_cast<std::shared_ptr<text::Face>>(&face));
    textCalls.push_back({x, y, colour, matrix, deviceScale});
    events()->push_back("DrawText");
    return textResult;
  }
  base::Status DrawGlyphMaskText(const GPURenderTarget&, const std::any& face, std::string_view,
                                 double x, double y, RGBA colour, const Matrix& matrix,
                                 double deviceScale) override {
    EXPECT_TRUE(std::any_cast<std::shared_ptr<text::Face>>(&face));
    textCalls.push_back({x, y, colour, matrix, deviceScale});
    events()->push_back("DrawGlyphMaskText");
    return glyphMaskResult;
  }

  base::Status textResult = base::Ok();
  base::Status glyphMaskResult = base::Ok();
  std::vector<TextCall> textCalls;
};

constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::shared_ptr<text::FontSource> LoadTestFont() {
  static const std::shared_ptr<text::FontSource> source = [] {
    base::Result<std::shared_ptr<text::FontSource>> r = text::NewFontSourceFromFile(kFontPath);
    return r ? *r : nullptr;
  }();
  return source;
}

// A test that needs the font fails under CI when it is missing and skips otherwise.
#define REQUIRE_TEST_FONT(source)                                              \
  auto source = LoadTestFont();                                                \
  if (!source) {                                                               \
    if (std::getenv("CI") != nullptr) FAIL() << "missing font " << kFontPath;  \
    GTEST_SKIP() << "missing font " << kFontPath;                              \
  }

int64_t DrawnPixels(const Pixmap& pm) {
  int64_t n = 0;
  for (size_t i = 3; i < pm.Data().size(); i += 4) n += pm.Data()[i] != 0;
  return n;
}

TEST_F(ContextTest, TextWithoutFaceDrawsNothing) {
  RecordingTextAccelerator& a = Register<RecordingTextAccelerator>();
  a.allowed = AcceleratedOp::Text;
  std::unique_ptr<Context> dc = NewContext(100, 100);
  Peer::clipStack(*dc).PushRect(clip::Rect{10, 10, 20, 20}, true);
  dc->DrawString("Hello", 10, 50);
  dc->DrawStringAnchored("Hello", 10, 50, 0.5, 0.5);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(DrawnPixels(*dc->ResizeTarget()), 0);
}

using ScopedTextAccelerator = Scoped<RecordingTextAccelerator>;

TEST_F(ContextTest, TextGoesStraightToTheCPUWhileTheAcceleratorTakesNone) {
  REQUIRE_TEST_FONT(source);
  ScopedTextAccelerator& a = Register<ScopedTextAccelerator>();
  a.allowed = AcceleratedOp::Text | AcceleratedOp::Fill;
  std::unique_ptr<Context> dc = NewRecordingContext();
  dc->SetFont(source->Face(14));
  Peer::clipStack(*dc).PushRect(clip::Rect{0, 0, 50, 50}, true);
  for (const TextMode mode : {TextMode::Auto, TextMode::GlyphMask, TextMode::Bitmap}) {
    Peer::setTextMode(*dc, mode);
    dc->DrawString("Hi", 10, 20);
  }
  // Neither offered nor flushed nor handed the clip, and drawn all the same.
  EXPECT_THAT(events, IsEmpty());
  const std::span<const uint8_t> px = dc->ResizeTarget()->Data();
  EXPECT_TRUE(std::any_of(px.begin(), px.end(), [](uint8_t b) { return b != 0; }));

  // Once it takes work (a device was lent), text is offered again.
  a.scope = GPUWorkScope{};
  Peer::setTextMode(*dc, TextMode::Auto);
  dc->DrawString("Hi", 10, 20);
  EXPECT_THAT(events, ElementsAre("SetClipRect(0, 0, 50, 50)", "DrawGlyphMaskText",
                                  "ClearClipRect"));
}

TEST_F(ContextTest, TextRoutes) {
  REQUIRE_TEST_FONT(source);
  struct Case {
    const char* name;
    double faceSize, deviceScale;
    Matrix matrix;
    TextMode mode;
    bool allowText;        // the accelerator allows AccelText
    bool glyphMaskFails;   // DrawGlyphMaskText declines
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"small face", 14, 1, {}, TextMode::Auto, true, false, {"DrawGlyphMaskText"}},
      {"face above 48", 50, 1, {}, TextMode::Auto, true, false, {"DrawText"}},
      {"device size above 48", 14, 4, {}, TextMode::Auto, true, false, {"DrawText"}},
      {"vertical scale", 14, 1, {.A = 1, .E = 4}, TextMode::Auto, true, false, {"DrawText"}},
      {"skew", 14, 1, {.B = 0.2}, TextMode::Auto, true, false, {"DrawText"}},
      {"glyph mask declines", 14, 1, {}, TextMode::Auto, true, true,
       {"DrawGlyphMaskText", "DrawText"}},
      {"both decline", 14, 1, {}, TextMode::Auto, false, true, {"DrawGlyphMaskText", "Flush"}},
      {"MSDF declines", 50, 1, {}, TextMode::Auto, false, false, {"Flush"}},
      {"bitmap mode", 14, 1, {}, TextMode::Bitmap, true, false, {"Flush", "Flush"}},
      {"explicit glyph mask", 60, 1, {}, TextMode::GlyphMask, true, false,
       {"DrawGlyphMaskText"}},
      {"vector mode", 14, 1, {}, TextMode::Vector, true, false, {"FillPath"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    RecordingTextAccelerator& a = Register<RecordingTextAccelerator>();
    a.allowed = AcceleratedOp::Fill;
    if (c.allowText) a.allowed = a.allowed | AcceleratedOp::Text;
    if (c.glyphMaskFails) a.glyphMaskResult = base::NewError("atlas full");
    a.fillPathResult = base::Ok();
    std::unique_ptr<Context> dc = NewContext(200, 100, WithDeviceScale(c.deviceScale));
    dc->SetFont(source->Face(c.faceSize));
    Peer::setMatrix(*dc, c.matrix);
    Peer::setTextMode(*dc, c.mode);
    dc->DrawString("Hi", 10, 50);
    EXPECT_EQ(events, c.want);
    CloseAccelerator();
  }
}

// The box and amount of a pixmap's ink (alpha summed, in whole pixels).
struct PixmapInk {
  double amount = 0;
  int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = -1, maxY = -1;
};
PixmapInk InkOf(const Pixmap& pm) {
  PixmapInk ink;
  const std::span<const uint8_t> data = pm.Data();
  for (int64_t y = 0; y < pm.Height(); ++y) {
    for (int64_t x = 0; x < pm.Width(); ++x) {
      const uint8_t a = data[static_cast<size_t>((y * pm.Width() + x) * 4 + 3)];
      if (a == 0) continue;
      ink.amount += a / 255.0;
      ink.minX = std::min(ink.minX, x), ink.maxX = std::max(ink.maxX, x);
      ink.minY = std::min(ink.minY, y), ink.maxY = std::max(ink.maxY, y);
    }
  }
  return ink;
}

// A font of only bitmaps draws at every size and under every transform: CheckText passes,
// upright text takes the glyph masks up to their size and is centred on its anchor by its
// measured width (the nearest strike scaled by device size / strike size), and text the
// masks cannot draw goes to the CPU without being offered to the MSDF route, which has no
// outlines to draw it from; rotated, it draws as much ink as upright at the transform's
// area scale.
TEST_F(ContextTest, BitmapOnlyFontsDrawAtAnySizeUnderAnyTransform) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kTerminusBitmaps);
  auto bitmaps = text::testing::LoadFont(text::testing::kTerminusBitmaps);
  ASSERT_NE(bitmaps, nullptr);
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  struct Case {
    const char* name;
    double faceSize, deviceScale;
    Matrix matrix;
    TextMode mode;
    std::vector<std::string> offered;  // with both GPU text abilities registered
  };
  const std::vector<std::string> masks{"DrawGlyphMaskText"}, cpu{"Flush"};
  const Case cases[] = {
      {"strike", 16, 1, {}, TextMode::Auto, masks},
      {"between strikes", 13, 1, {}, TextMode::Auto, masks},
      {"device size between strikes", 16, 1.3, {}, TextMode::Auto, masks},
      {"above every strike", 40, 1, {}, TextMode::Auto, masks},
      {"above the masks' sizes", 60, 1, {}, TextMode::Auto, cpu},
      {"rotated 30 degrees", 16, 1, {.A = c, .B = -s, .D = s, .E = c}, TextMode::Auto, cpu},
      {"stretched", 16, 1, {.A = 2, .E = 1}, TextMode::Auto, cpu},
      {"flipped", 16, 1, {.A = 1, .E = -1}, TextMode::Auto, cpu},
      {"as outlines", 16, 1, {}, TextMode::Vector, cpu},
  };
  constexpr std::string_view kText = "Hello bitmaps";
  // The ink of the text drawn upright at size.
  auto uprightInk = [&](double size) {
    std::unique_ptr<Context> dc = NewContext(500, 200);
    dc->SetFont(bitmaps->Face(size));
    dc->DrawStringAnchored(kText, 250, 100, 0.5, 0.5);
    EXPECT_TRUE(dc->FlushGPU());
    return InkOf(*dc->ResizeTarget()).amount;
  };

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool isUpright = k.matrix == Matrix{} && k.mode == TextMode::Auto;
    for (const bool accelerated : {true, false}) {
      events.clear();
      if (accelerated) Register<RecordingTextAccelerator>().allowed =
                           AcceleratedOp::Fill | AcceleratedOp::Text;
      std::unique_ptr<Context> dc = NewContext(500, 200, WithDeviceScale(k.deviceScale));
      dc->SetFont(bitmaps->Face(k.faceSize));
      Peer::setMatrix(*dc, k.matrix);
      Peer::setTextMode(*dc, k.mode);
      ASSERT_TRUE(dc->CheckText());
      if (isUpright) {
        dc->DrawStringAnchored(kText, 250, 100, 0.5, 0.5);
      } else {
        // The middle of the text at the pixmap's, whatever the matrix does to it.
        const std::optional<Matrix> inverse = k.matrix.Invert();
        ASSERT_TRUE(inverse);
        const Point at = inverse->TransformPoint({250, 100});
        dc->DrawString(kText, at.X - 50, at.Y + 4);
      }
      if (accelerated) {
        EXPECT_EQ(events, k.offered);
        CloseAccelerator();
        continue;
      }
      ASSERT_TRUE(dc->FlushGPU());
      const PixmapInk ink = InkOf(*dc->ResizeTarget());
      ASSERT_GT(ink.amount, 0);
      if (isUpright) {
        // Anchored by its measured width (at the device size, from the run that draws
        // it): the ink, the measure less the glyphs' outer bearings, starts at the anchor
        // less half of it.
        const double deviceSize = k.faceSize * k.deviceScale;
        const double width = text::Measure(kText, bitmaps->Face(deviceSize).get()).first;
        const double inkWidth = static_cast<double>(ink.maxX + 1 - ink.minX);
        EXPECT_NEAR(inkWidth, width, 0.1 * width);
        EXPECT_NEAR(static_cast<double>(ink.minX), 250 * k.deviceScale - width / 2,
                    1 + deviceSize / 16);
      } else {
        const Matrix& m = k.matrix;
        const double areaScale = std::sqrt(std::abs(m.A * m.E - m.B * m.D));
        EXPECT_NEAR(ink.amount / uprightInk(k.faceSize * areaScale), 1, 0.08);
      }
    }
  }
}

// A font of colour strikes draws in its own colours at its strike's size, scaled to other
// sizes and under a rotation, measured as drawn, and is never offered to the glyph masks,
// which carry one colour.
TEST_F(ContextTest, ColourStrikesDrawInTheirOwnColoursAtAnySize) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kNotoColorEmoji);
  auto emoji = text::testing::LoadFont(text::testing::kNotoColorEmoji);
  ASSERT_NE(emoji, nullptr);
  constexpr std::string_view kFace = "\U0001F600";  // a smiling face: yellow, with dark eyes
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  struct Case {
    const char* name;
    double size;
    Matrix matrix;
  };
  const Case cases[] = {
      {"its strike", 109, {}},
      {"scaled down", 24, {}},
      {"scaled up", 150, {}},
      {"rotated", 40, {.A = c, .B = -s, .D = s, .E = c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    events.clear();
    Register<RecordingTextAccelerator>().allowed = AcceleratedOp::Fill | AcceleratedOp::Text;
    std::unique_ptr<Context> dc = NewContext(300, 300);
    dc->SetFont(emoji->Face(k.size));
    Peer::setMatrix(*dc, k.matrix);
    ASSERT_TRUE(dc->CheckText());
    const double width = text::Measure(kFace, emoji->Face(k.size).get()).first;
    EXPECT_NEAR(width / k.size, 1.17, 0.1);  // an emoji is a little wider than its size
    const std::optional<Matrix> inverse = k.matrix.Invert();
    ASSERT_TRUE(inverse);
    const Point at = inverse->TransformPoint({150, 150});
    dc->SetRGBA(0, 0, 0, 1);
    dc->DrawString(kFace, at.X - width / 2, at.Y + k.size * 0.35);
    EXPECT_EQ(std::count(events.begin(), events.end(), "DrawGlyphMaskText"), 0);
    CloseAccelerator();
    ASSERT_TRUE(dc->FlushGPU());
    const Pixmap& pm = *dc->ResizeTarget();
    const PixmapInk ink = InkOf(pm);
    // About the face's disc: a circle of about the size, whatever the rotation.
    const double side = std::min(k.size, 300.0);
    EXPECT_NEAR(ink.amount / (side * side), 0.75, 0.2);
    // Drawn in the strike's colours, not the text colour: mostly yellow pixels (red and
    // green well above blue), with dark ones for the eyes and mouth.
    int64_t yellow = 0, opaque = 0;
    const std::span<const uint8_t> d = pm.Data();
    for (size_t i = 0; i + 3 < d.size(); i += 4) {
      if (d[i + 3] != 255) continue;
      ++opaque;
      if (d[i] > 180 && d[i + 1] > 120 && d[i + 2] < 100) ++yellow;
    }
    ASSERT_GT(opaque, 0);
    EXPECT_GT(static_cast<double>(yellow) / static_cast<double>(opaque), 0.5);
  }
}

TEST_F(ContextTest, GPUTextGetsUserPointsTotalMatrixAndQuantisedColour) {
  REQUIRE_TEST_FONT(source);
  RecordingTextAccelerator& a = Register<RecordingTextAccelerator>();
  std::unique_ptr<Context> dc = NewContext(200, 100, WithDeviceScale(2));
  dc->SetFont(source->Face(14));
  dc->Translate(5, 7);
  dc->SetRGBA(1, 0.5, 0.25, 0.5);
  dc->DrawString("Hi", 10, 50);
  ASSERT_EQ(a.textCalls.size(), 1u);
  const RecordingTextAccelerator::TextCall& call = a.textCalls[0];
  EXPECT_EQ(call.x, 10);
  EXPECT_EQ(call.y, 50);
  EXPECT_EQ(call.matrix, (Matrix{.A = 2, .C = 10, .E = 2, .F = 14}));
  EXPECT_EQ(call.deviceScale, 2);
  // 8-bit straight (255, 127, 63, 127), premultiplied into 16 bits and read back.
  const double a16 = 127 * 257;
  EXPECT_EQ(call.colour, (RGBA{std::floor(255.0 * 257 * 127 / 255) / a16,
                               std::floor(127.0 * 257 * 127 / 255) / a16,
                               std::floor(63.0 * 257 * 127 / 255) / a16, 127.0 / 255}));
}

TEST_F(ContextTest, TextAnchors) {
  REQUIRE_TEST_FONT(source);
  RecordingTextAccelerator& a = Register<RecordingTextAccelerator>();
  std::unique_ptr<Context> dc = NewContext(200, 100);
  std::shared_ptr<text::Face> face = source->Face(14);
  dc->SetFont(face);
  const double w = text::Measure("Anchor", face.get()).first;
  const text::Metrics m = face->Metrics();
  ASSERT_GT(w, 0);
  dc->DrawStringAnchored("Anchor", 100, 50, 0.5, 0.5);
  dc->DrawStringAnchored("Anchor", 100, 50, 0, 0);
  dc->DrawStringAnchored("Anchor", 100, 50, 1, 1);
  ASSERT_EQ(a.textCalls.size(), 3u);
  EXPECT_DOUBLE_EQ(a.textCalls[0].x, 100 - w / 2);
  EXPECT_DOUBLE_EQ(a.textCalls[0].y, 50 + m.Ascent - (m.Ascent + m.Descent) / 2);
  EXPECT_DOUBLE_EQ(a.textCalls[1].x, 100);
  EXPECT_DOUBLE_EQ(a.textCalls[1].y, 50 + m.Ascent);
  EXPECT_DOUBLE_EQ(a.textCalls[2].x, 100 - w);
  EXPECT_DOUBLE_EQ(a.textCalls[2].y, 50 - m.Descent);
}

TEST_F(ContextTest, CPUTextRoutesByUserMatrix) {
  REQUIRE_TEST_FONT(source);
  struct Case {
    const char* name;
    double faceSize;
    Matrix matrix;
    double referenceSize;  // the face the glyph drawer must have used; 0: outlines
    double deviceScale = 1;
  };
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Case cases[] = {
      {"identity", 20, {}, 20},
      {"translation", 20, {.C = 3, .F = 4}, 20},
      {"uniform scale", 20, {.A = 2, .E = 2}, 40},
      // Large faces are drawn by the glyph drawer too, with the run that measures them.
      {"uniform scale to 400 pixels", 200, {.A = 2, .E = 2}, 400},
      {"uniform scale to 400 pixels at device scale 1.5", 200, {.A = 4.0 / 3, .E = 4.0 / 3}, 400,
       1.5},
      // An 18,000-pixel "H" with its left stem over the target.
      {"uniform scale past the glyph drawer", 9000, {.A = 2, .C = -2020, .E = 2, .F = 880}, 0},
      {"scale (2, 3)", 20, {.A = 2, .E = 3}, 0},
      {"rotation", 20, {.A = c, .B = -s, .D = s, .E = c}, 0},
      // The device scale enlarges the face, not only the baseline point.
      {"identity at device scale 2", 20, {}, 40, 2},
      {"translation at device scale 1.5", 20, {.C = 3, .F = 4}, 30, 1.5},
      {"uniform scale at device scale 2", 20, {.A = 2, .E = 2}, 80, 2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    events.clear();
    // Declines text and records fills, so the outline route shows as a FillPath.
    RecordingAccelerator& a = Register();
    a.allowed = AcceleratedOp::Fill;
    std::unique_ptr<Context> dc = NewContext(300, 300, WithDeviceScale(cs.deviceScale));
    dc->SetFont(source->Face(cs.faceSize));
    dc->SetRGBA(0, 0, 1, 1);
    Peer::setMatrix(*dc, cs.matrix);
    dc->DrawString("Hg", 10, 60);
    const Pixmap& pm = *dc->ResizeTarget();
    if (cs.referenceSize == 0) {
      EXPECT_EQ(events, (Events{"FillPath", "Flush"}));
      ASSERT_EQ(a.fillRules.size(), 1u);
      EXPECT_EQ(a.fillRules[0], FillRule::NonZero);
      EXPECT_GT(DrawnPixels(pm), 50);
    } else {
      EXPECT_EQ(events, (Events{"Flush"}));
      Pixmap want(pm.Width(), pm.Height());
      const Matrix device{.A = cs.deviceScale, .E = cs.deviceScale};
      const Point origin = device.Multiply(cs.matrix).TransformPoint({10, 60});
      text::Draw(want, "Hg", source->Face(cs.referenceSize).get(),
                 image::Color16{0, 0, 65535, 65535}, origin.X, origin.Y);
      EXPECT_GT(DrawnPixels(want), 50);
      EXPECT_TRUE(std::equal(pm.Data().begin(), pm.Data().end(), want.Data().begin()))
          << "drawn with a face other than " << cs.referenceSize << " pixels";
    }
    CloseAccelerator();
  }
}

TEST_F(ContextTest, OutlineTextKeepsThePathAndFillRule) {
  REQUIRE_TEST_FONT(source);
  std::unique_ptr<Context> dc = NewContext(200, 100, WithDeviceScale(2));
  dc->SetFont(source->Face(20));
  Peer::setTextMode(*dc, TextMode::Vector);
  dc->SetFillRule(FillRule::EvenOdd);
  dc->MoveTo(1, 2);
  dc->LineTo(3, 4);
  dc->DrawString("Hg", 10, 60);
  EXPECT_THAT(Peer::path(*dc).Elements(),
              ElementsAre(PathElement(MoveTo{{1, 2}}), PathElement(LineTo{{3, 4}})));
  EXPECT_EQ(Peer::paint(*dc).FillRule, FillRule::EvenOdd);
  // Drawn at device scale: the glyphs reach below y = 100 device pixels.
  const Pixmap& pm = *dc->ResizeTarget();
  int64_t low = 0;
  for (int64_t y = 100; y < pm.Height(); ++y) {
    for (int64_t x = 0; x < pm.Width(); ++x) low += pm.getPremul(x, y).A > 0;
  }
  EXPECT_GT(low, 100);
}

// A parsed font with a fixed name and glyph count.
class NamedFont : public text::ParsedFont {
 public:
  std::string FullName() const override { return ""; }
  double GlyphAdvance(text::GlyphID, double) const override { return 0; }
  text::Rect GlyphBounds(text::GlyphID, double) const override { return {}; }
  text::GlyphID GlyphIndex(char32_t) const override { return 0; }
  text::FontMetrics Metrics(double) const override { return {}; }
  std::string Name() const override { return "Test Font"; }
  int64_t NumGlyphs() const override { return 42; }
  int64_t UnitsPerEm() const override { return 1000; }
};

TEST(ComputeTextFontIDTest, FontsAreKnownByTheirBytes) {
  EXPECT_EQ(computeTextFontID(nullptr), 0u);
  KIV_TEXT_REQUIRE_FONT(text::testing::kDejaVuSans);
  std::vector<uint8_t> bytes = text::testing::ReadFile(text::testing::kDejaVuSans);
  auto one = text::NewFontSource(bytes), two = text::NewFontSource(bytes);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(computeTextFontID(one->get()), computeTextFontID(two->get()));
  // One byte changed where the parser does not look (the last table's padding or data)
  // is another font: names and glyph count alike do not make it the same.
  bytes[bytes.size() - 1] ^= 1;
  auto changed = text::NewFontSource(bytes);
  ASSERT_TRUE(changed);
  EXPECT_NE(computeTextFontID(changed->get()), computeTextFontID(one->get()));
  // Sources without bytes are each their own font.
  auto named = text::detail::NewFontSourceFromParsed(std::make_shared<NamedFont>());
  auto again = text::detail::NewFontSourceFromParsed(std::make_shared<NamedFont>());
  EXPECT_NE(computeTextFontID(named.get()), 0u);
  EXPECT_NE(computeTextFontID(again.get()), computeTextFontID(named.get()));
}

// Fonts whose names are equal (the styles of a family; Inter's roman and italic even
// share their full name and glyph count) never share outlines: each draws as alone.
TEST(ComputeTextFontIDTest, FontsWithEqualNamesDoNotShareOutlines) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
       "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"},
      {text::testing::kInterRoman, text::testing::kInterItalic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    KIV_TEXT_REQUIRE_FONT(c.first);
    KIV_TEXT_REQUIRE_FONT(c.second);
    auto first = text::testing::LoadFont(c.first), second = text::testing::LoadFont(c.second);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->Name(), second->Name());
    EXPECT_NE(computeTextFontID(first.get()), computeTextFontID(second.get()));
    auto draw = [](const std::vector<std::shared_ptr<text::FontSource>>& faces) {
      std::unique_ptr<Context> dc = NewContext(240, 50);
      Peer::setTextMode(*dc, TextMode::Vector);
      dc->SetRGBA(0, 0, 0, 1);
      for (const auto& f : faces) {
        dc->Clear();
        dc->SetFont(f->Face(31.25));
        dc->DrawString("Outline cache", 4, 36);
      }
      return std::vector<uint8_t>(dc->ResizeTarget()->Data().begin(),
                                  dc->ResizeTarget()->Data().end());
    };
    const std::vector<uint8_t> alone = draw({second});
    EXPECT_TRUE(alone == draw({first, second}));
  }
}

// Under any uniform device scale the CPU route draws with the glyph drawer at the device
// size, not only where 1/s · s happens to be exactly 1.
TEST_F(ContextTest, CPUTextUsesTheGlyphDrawerAtEveryUniformScale) {
  REQUIRE_TEST_FONT(source);
  for (const double scale : {1.27, 1.58, 1.99, 3.03}) {
    SCOPED_TRACE(scale);
    std::unique_ptr<Context> dc = NewContext(200, 50, WithDeviceScale(scale));
    Peer::setTextMode(*dc, TextMode::Bitmap);
    dc->SetRGBA(0, 0, 0, 1);
    dc->SetFont(source->Face(12));
    const text::detail::CoverageCacheStats before = text::detail::coverageCacheStats();
    dc->DrawString("Scaled", 10, 30);
    const text::detail::CoverageCacheStats after = text::detail::coverageCacheStats();
    EXPECT_GE(after.Hits + after.Misses - before.Hits - before.Misses, 6u)
        << "the glyph drawer drew the run";
    EXPECT_GT(DrawnPixels(*dc->ResizeTarget()), 0);
  }
}

// The outline route reads and fills only the glyphs whose box meets the target: a long
// rotated run costs what its visible part does.
TEST_F(ContextTest, OutlineTextSkipsGlyphsOffTheTarget) {
  REQUIRE_TEST_FONT(source);
  std::unique_ptr<Context> dc = NewContext(400, 100);
  Peer::setTextMode(*dc, TextMode::Vector);
  dc->SetRGBA(0, 0, 0, 1);
  dc->SetFont(source->Face(14));
  dc->Rotate(0.5 * std::numbers::pi / 180);
  const std::string run(10000, 'a');
  text::GlyphCache& cache = text::GlobalGlyphCache();
  const text::GlyphCacheStats before = cache.Stats();
  dc->DrawString(run, 10, 50);
  const text::GlyphCacheStats after = cache.Stats();
  const uint64_t looked = after.Hits + after.Misses - before.Hits - before.Misses;
  EXPECT_GT(looked, 30u);
  EXPECT_LT(looked, 100u) << "about 50 glyphs reach the 400-pixel target";
  EXPECT_GT(DrawnPixels(*dc->ResizeTarget()), 500);
}

// Traces a closed polygon of user points.
void TracePolygon(Context& dc, const std::vector<Point>& polygon) {
  dc.MoveTo(polygon[0].X, polygon[0].Y);
  for (size_t i = 1; i < polygon.size(); ++i) dc.LineTo(polygon[i].X, polygon[i].Y);
  dc.ClosePath();
}

// Fills the target, then a circle, each translucent, so that every clip level shows.
void FillUnderClip(Context& dc, double r, double g, double b) {
  dc.SetRGBA(r, g, b, 0.6);
  dc.MoveTo(0, 0), dc.LineTo(100, 0), dc.LineTo(100, 80), dc.LineTo(0, 80), dc.ClosePath();
  ASSERT_TRUE(dc.Fill());
  dc.SetRGBA(b, r, g, 0.5);
  dc.DrawCircle(45, 40, 25);
  ASSERT_TRUE(dc.Fill());
}

bool SamePixels(const Context& a, const Context& b) {
  return a.ResizeTarget()->Data().size() == b.ResizeTarget()->Data().size() &&
         std::equal(a.ResizeTarget()->Data().begin(), a.ResizeTarget()->Data().end(),
                    b.ResizeTarget()->Data().begin());
}

// A convex polygon clip draws the pixels its coverage mask drew (the same path with a
// second, empty subpath is still a mask), whatever its orientation, fill rule, transform
// and device scale; text under it as well.
TEST_F(ContextTest, AConvexClipDrawsWhatItsMaskDrew) {
  REQUIRE_TEST_FONT(source);
  struct Case {
    const char* name;
    std::vector<Point> polygon;
    double scale = 1, angle = 0;
    FillRule rule = FillRule::NonZero;
  };
  const Case cases[] = {
      {"triangle", {{5.3, 70.2}, {48.7, 3.1}, {93.2, 66.6}}},
      {"the triangle the other way", {{93.2, 66.6}, {48.7, 3.1}, {5.3, 70.2}}},
      {"even-odd, at device scale 1.5", {{5.3, 70.2}, {48.7, 3.1}, {93.2, 66.6}}, 1.5, 0,
       FillRule::EvenOdd},
      {"a rectangle off the pixel grid", {{10.5, 8.25}, {80.75, 8.25}, {80.75, 60.5}, {10.5, 60.5}}},
      {"a rotated square, its start repeated", {{-25, -25}, {25, -25}, {25, 25}, {-25, 25}, {-25, -25}},
       2, 0.4},
      {"a hexagon partly off the target",
       {{60, -10}, {110, 5}, {115, 50}, {80, 75}, {40, 60}, {35, 15}}, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draw = [&](bool asMask) {
      std::unique_ptr<Context> dc = NewContext(100, 80, WithDeviceScale(c.scale));
      dc->SetFillRule(c.rule);
      if (c.angle != 0) dc->Translate(50, 40), dc->Rotate(c.angle);
      TracePolygon(*dc, c.polygon);
      if (asMask) dc->MoveTo(0, 0);
      EXPECT_TRUE(dc->Clip());
      EXPECT_EQ(Peer::clipStack(*dc).Pending(), !asMask) << "the clip the context made";
      dc->Identity();
      FillUnderClip(*dc, 0.9, 0.3, 0.1);
      dc->SetFont(source->Face(20));
      dc->SetRGBA(0, 0, 0, 1);
      dc->DrawString("Convex", 8, 50);
      return dc;
    };
    const std::unique_ptr<Context> polygon = draw(false), mask = draw(true);
    EXPECT_TRUE(SamePixels(*polygon, *mask));
    EXPECT_GT(DrawnPixels(*polygon->ResizeTarget()), 1000);
  }
}

// Outline text drawn again in the same place is blended from the coverage runs its first
// fill kept, byte for byte as a context that never drew it fills it: rotated, skewed and
// stretched labels at fractional places, at device scale 1.5, in translucent colours that
// change between the draws.
TEST_F(ContextTest, KeptOutlineTextDrawsAsFreshText) {
  REQUIRE_TEST_FONT(source);
  struct Case {
    const char* name;
    Matrix m;
    double scale = 1;
  };
  const double c = std::cos(-std::numbers::pi / 4), s = std::sin(-std::numbers::pi / 4);
  const Case cases[] = {
      {"rotated by -45 degrees", {c, -s, 0, s, c, 0}},
      {"rotated by -90 degrees", {0, 1, 0, -1, 0, 0}},
      {"skewed", {1, 0.3, 0, 0, 1, 0}},
      {"stretched", {1.7, 0, 0, 0, 0.8, 0}},
      {"rotated, at device scale 1.5", {c, -s, 0, s, c, 0}, 1.5},
  };
  const std::shared_ptr<text::Face> face = source->Face(11);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto draw = [&](Context& dc, int pass) {
      dc.SetRGBA(0.95, 0.96, 1, 1);
      dc.MoveTo(0, 0), dc.LineTo(160, 0), dc.LineTo(160, 120), dc.LineTo(0, 120), dc.ClosePath();
      ASSERT_TRUE(dc.Fill());
      for (int i = 0; i < 12; ++i) {
        dc.SetRGBA(0.1 + 0.3 * pass, 0.2, 0.6, 0.55 + 0.02 * i);
        dc.Push();
        Peer::setMatrix(dc, {k.m.A, k.m.B, 9.3 + 11.37 * i, k.m.D, k.m.E, 30.7 + 6.11 * i});
        dc.DrawString("-12.5e3", 0.27 * i, 0.41 * i);
        dc.Pop();
      }
    };
    for (int pass = 0; pass < 2; ++pass) {
      std::unique_ptr<Context> fresh = NewContext(160, 120, WithDeviceScale(k.scale));
      fresh->SetFont(face);
      draw(*fresh, pass);
      std::unique_ptr<Context> again = NewContext(160, 120, WithDeviceScale(k.scale));
      again->SetFont(face);
      draw(*again, 1 - pass);
      const uint64_t before = Peer::outlineMemoStats(*again).Hits;
      draw(*again, pass);
      EXPECT_EQ(Peer::outlineMemoStats(*again).Hits - before, 12u) << "every label was kept";
      EXPECT_TRUE(SamePixels(*fresh, *again)) << "pass " << pass;
      EXPECT_GT(DrawnPixels(*again->ResizeTarget()), 1000);
    }
  }
}

// The kept runs stay within their budget however many labels are drawn: the memo starts
// over, and keeps serving what is drawn again after that.
TEST_F(ContextTest, KeptOutlineTextIsBounded) {
  REQUIRE_TEST_FONT(source);
  std::unique_ptr<Context> dc = NewContext(1000, 1000);
  dc->SetFont(source->Face(24));
  dc->SetRGBA(0, 0, 0, 1);
  const auto label = [&](int i) {
    dc->Push();
    dc->Translate(20 + (i % 40) * 24.3, 60 + (i / 40) * 19.7);
    dc->Rotate(-std::numbers::pi / 4);
    dc->DrawString("Measured value 0123456789", 0, 0);
    dc->Pop();
  };
  bool startedOver = false;
  size_t entries = 0;
  for (int i = 0; i < 2000 && !startedOver; ++i) {
    label(i);
    const detail::OutlineTextMemoStats st = Peer::outlineMemoStats(*dc);
    ASSERT_LE(st.Bytes, detail::kOutlineTextMemoBytes);
    startedOver = st.Entries <= entries;
    entries = st.Entries;
  }
  EXPECT_TRUE(startedOver) << "2,000 long rotated labels exceed the budget";
  const uint64_t before = Peer::outlineMemoStats(*dc).Hits;
  label(1999);
  EXPECT_EQ(Peer::outlineMemoStats(*dc).Hits, before) << "a label drawn only once";
  label(7);
  label(7);
  EXPECT_EQ(Peer::outlineMemoStats(*dc).Hits, before + 1);
}

// Clips of convex polygons on one another cut by their intersection, pixel for pixel as
// one clip of the intersection polygon does: with draws between them, several in one
// Push, and back as they are popped.
TEST_F(ContextTest, NestedConvexClipsCutByTheirIntersection) {
  constexpr double kScale = 1.5;
  const std::vector<Point> triangle{{5.3, 75.2}, {48.7, 3.1}, {93.2, 71.6}};
  const std::vector<Point> diamond{{50.2, 4.4}, {88.7, 42.9}, {50.2, 81.4}, {11.7, 42.9}};
  const std::vector<Point> tilted{{20.5, 20.25}, {78.1, 11.9}, {85.3, 60.6}, {27.7, 68.9}};
  // In device pixels.
  const auto device = [](const std::vector<Point>& polygon) {
    std::vector<clip::Point> out;
    for (const Point p : polygon) out.push_back({p.X * kScale, p.Y * kScale});
    return out;
  };
  const auto meet = [&](const std::vector<std::vector<Point>>& polygons) {
    std::vector<clip::Point> out = device(polygons[0]);
    for (size_t i = 1; i < polygons.size(); ++i) out = clip::IntersectConvex(out, device(polygons[i]));
    return out;
  };
  std::unique_ptr<Context> nested = NewContext(100, 80, WithDeviceScale(kScale));
  std::unique_ptr<Context> single = NewContext(100, 80, WithDeviceScale(kScale));
  const auto under = [&](const std::vector<std::vector<Point>>& polygons, double r, double g,
                         double b) {
    if (!polygons.empty()) Peer::clipStack(*single).PushPolygon(meet(polygons), true);
    FillUnderClip(*single, r, g, b);
    if (!polygons.empty()) Peer::clipStack(*single).Pop();
    FillUnderClip(*nested, r, g, b);
  };
  nested->Push();
  TracePolygon(*nested, triangle);
  ASSERT_TRUE(nested->Clip());
  under({triangle}, 0.9, 0.3, 0.1);
  nested->Push();
  TracePolygon(*nested, diamond);
  ASSERT_TRUE(nested->Clip());
  TracePolygon(*nested, tilted);
  ASSERT_TRUE(nested->Clip());
  EXPECT_TRUE(Peer::clipStack(*nested).Pending());
  under({triangle, diamond, tilted}, 0.2, 0.7, 0.3);
  nested->Pop();
  under({triangle}, 0.1, 0.4, 0.9);
  nested->Push();
  TracePolygon(*nested, tilted);
  ASSERT_TRUE(nested->Clip());
  nested->Push();
  TracePolygon(*nested, diamond);
  ASSERT_TRUE(nested->Clip());
  nested->Pop();
  under({triangle, tilted}, 0.8, 0.8, 0.1);
  nested->Pop();
  nested->Pop();
  under({}, 0.5, 0.1, 0.6);
  EXPECT_TRUE(SamePixels(*nested, *single));
}

// An accelerator with accelerator-wide clips is not asked to draw under a polygon clip:
// the CPU draws under it.
TEST_F(ContextTest, PolygonClipsAreLeftToTheCPU) {
  RecordingAccelerator& a = Register();
  a.allowed = AcceleratedOp::Fill;
  a.fillPathResult = base::Ok();
  std::unique_ptr<Context> dc = NewRecordingContext();
  dc->MoveTo(0, 0), dc->LineTo(60, 0), dc->LineTo(0, 60), dc->ClosePath();
  ASSERT_TRUE(dc->Clip());
  dc->MoveTo(10, 10), dc->LineTo(90, 10), dc->LineTo(90, 90), dc->ClosePath();
  ASSERT_TRUE(dc->Clip());
  events.clear();
  dc->MoveTo(0, 0), dc->LineTo(50, 0), dc->LineTo(50, 50), dc->ClosePath();
  ASSERT_TRUE(dc->Fill());
  EXPECT_THAT(events, ElementsAre("Flush", "cpu.Fill"));
  EXPECT_THAT(cpu->clipCoverageAtOrigin, ElementsAre(0)) << "outside the second triangle";
}

TEST_F(ContextTest, CPUTextIsClippedLikeAFill) {
  REQUIRE_TEST_FONT(source);
  struct Case {
    const char* name;
    double deviceScale;
    TextMode mode;
    bool rounded;
  };
  const Case cases[] = {
      {"glyph drawer, rect", 1, TextMode::Bitmap, false},
      {"glyph drawer, rounded rect", 1, TextMode::Bitmap, true},
      {"scaled glyph drawer, rect", 1.5, TextMode::Bitmap, false},
      {"scaled glyph drawer, rounded rect", 2, TextMode::Bitmap, true},
      {"outlines, rounded rect", 1, TextMode::Vector, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto draw = [&](bool clipped) {
      std::unique_ptr<Context> dc = NewContext(160, 60, WithDeviceScale(c.deviceScale));
      dc->SetFont(source->Face(24));
      dc->SetRGBA(0, 0, 0, 1);
      Peer::setTextMode(*dc, c.mode);
      const double s = c.deviceScale;
      if (clipped && c.rounded) {
        Peer::clipStack(*dc).PushRRect(clip::RRectClip{{30 * s, 10 * s, 70 * s, 35 * s}, 12 * s},
                                       true);
      } else if (clipped) {
        Peer::clipStack(*dc).PushRect(clip::Rect{30 * s, 10 * s, 70 * s, 35 * s}, true);
      }
      dc->DrawString("Clipped text", 4, 40);
      return std::make_pair(dc->ResizeTarget(), std::move(dc));
    };
    auto [whole, wholeDC] = draw(false);
    auto [clipped, clippedDC] = draw(true);
    clip::ClipStack stack(clip::Rect{0, 0, 1e6, 1e6});
    const double s = c.deviceScale;
    if (c.rounded) {
      stack.PushRRect(clip::RRectClip{{30 * s, 10 * s, 70 * s, 35 * s}, 12 * s}, true);
    } else {
      stack.PushRect(clip::Rect{30 * s, 10 * s, 70 * s, 35 * s}, true);
    }
    int64_t inside = 0, outside = 0, off = 0;
    for (int64_t y = 0; y < whole->Height(); ++y) {
      for (int64_t x = 0; x < whole->Width(); ++x) {
        const int k = stack.Coverage(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
        const size_t at = static_cast<size_t>(4 * (y * whole->Width() + x) + 3);
        const int want = whole->Data()[at] * k / 255;
        const int got = clipped->Data()[at];
        if (k == 0) {
          outside += got != 0;
        } else {
          inside += got != 0;
        }
        off += std::abs(got - want) > 1;
      }
    }
    EXPECT_EQ(outside, 0) << "pixels drawn outside the clip";
    EXPECT_GT(inside, 100);
    EXPECT_EQ(off, 0);
  }
}

TEST_F(ContextTest, FaceSizesNoRouteCanDrawAreRefusedOnEveryRoute) {
  REQUIRE_TEST_FONT(source);
  // Below a pixel the font reader draws and measures every size as a pixel.
  const double sizes[] = {-12, 0, 1e-300, 0.5, 0.99, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 65536, 1e9};
  for (double size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(text::CheckFaceSize(size));
    std::shared_ptr<text::Face> face = source->Face(size);
    EXPECT_EQ(text::Measure("Size", face.get()).first, 0);
    for (TextMode mode : {TextMode::Auto, TextMode::Bitmap, TextMode::Vector}) {
      events.clear();
      RecordingTextAccelerator& a = Register<RecordingTextAccelerator>();
      a.allowed = AcceleratedOp::Text;
      std::unique_ptr<Context> dc = NewContext(100, 60, WithDeviceScale(1.5));
      dc->SetFont(face);
      Peer::setTextMode(*dc, mode);
      dc->DrawString("Size", 10, 40);
      dc->DrawStringAnchored("Size", 10, 40, 0.5, 0.5);
      EXPECT_THAT(events, IsEmpty()) << "offered to the accelerator";
      EXPECT_EQ(DrawnPixels(*dc->ResizeTarget()), 0);
      CloseAccelerator();
    }
  }
  EXPECT_TRUE(text::CheckFaceSize(65535));
  EXPECT_TRUE(text::CheckFaceSize(1));
}

// A face the reader takes under a scale that shrinks it far below a pixel: no route asks
// the reader for the device size (it would draw a pixel-sized face), and the string draws
// nothing, as Cairo draws it.
// A closed subpath under a dash that stays on all the way round is stroked as it is
// undashed, with a join where it closes, as Cairo strokes it.
TEST_F(ContextTest, ADashOnAllTheWayRoundStrokesAsTheUndashedPath) {
  const std::vector<std::vector<Point>> polygons = {
      {{110.7442655860824, 5.378735944883029}, {84.42836838324662, 52.84746887199969}},
      {{20.3, 30.7}, {130.1, 41.9}, {70.3, 101.1}},
  };
  for (const std::vector<Point>& polygon : polygons) {
    for (const double width : {1.0, 6.0}) {
      SCOPED_TRACE(fmt::format("{} points, width {}", polygon.size(), width));
      const auto stroke = [&](bool dashed) {
        std::unique_ptr<Context> dc = NewContext(160, 120);
        dc->MoveTo(polygon[0].X, polygon[0].Y);
        for (size_t i = 1; i < polygon.size(); ++i) dc->LineTo(polygon[i].X, polygon[i].Y);
        dc->ClosePath();
        dc->SetLineWidth(width);
        const std::vector<double> dash = {1e30, 1};
        if (dashed) EXPECT_TRUE(dc->SetDash(dash));
        EXPECT_TRUE(dc->Stroke());
        const std::span<const uint8_t> px = dc->ResizeTarget()->Data();
        return std::vector<uint8_t>(px.begin(), px.end());
      };
      EXPECT_EQ(stroke(true), stroke(false));
    }
  }
}

TEST_F(ContextTest, TextShrunkFarBelowAPixelDrawsNothing) {
  REQUIRE_TEST_FONT(source);
  for (const double scale : {1e-12, 5e-300}) {
    for (TextMode mode : {TextMode::Auto, TextMode::Bitmap, TextMode::Vector}) {
      SCOPED_TRACE(fmt::format("scale {} mode {}", scale, static_cast<int>(mode)));
      std::unique_ptr<Context> dc = NewContext(100, 60, WithDeviceScale(2));
      dc->SetFont(source->Face(14));
      Peer::setTextMode(*dc, mode);
      dc->Translate(20, 30);
      dc->Scale(scale, scale);
      dc->DrawString("  Shrunk", 0, 0);
      dc->DrawStringAnchored("Shrunk", 0, 0, 0.5, 0.5);
      EXPECT_EQ(DrawnPixels(*dc->ResizeTarget()), 0);
    }
  }
}

TEST_F(ContextTest, AnchoredTextIsCentredByTheRunThatDrawsIt) {
  REQUIRE_TEST_FONT(source);
  for (double scale : {1.0, 1.5}) {
    for (TextMode mode : {TextMode::Bitmap, TextMode::Vector}) {
      SCOPED_TRACE(fmt::format("scale {} mode {}", scale, static_cast<int>(mode)));
      std::unique_ptr<Context> dc = NewContext(600, 100, WithDeviceScale(scale));
      dc->SetFont(source->Face(48));
      dc->SetRGBA(0, 0, 0, 1);
      Peer::setTextMode(*dc, mode);
      dc->DrawStringAnchored("AVAVAVAV To Wa LT", 300, 50, 0.5, 0.5);
      const Pixmap& pm = *dc->ResizeTarget();
      int64_t minX = pm.Width(), maxX = -1;
      for (int64_t y = 0; y < pm.Height(); ++y) {
        for (int64_t x = 0; x < pm.Width(); ++x) {
          if (pm.Data()[static_cast<size_t>(4 * (y * pm.Width() + x) + 3)] > 64) {
            minX = std::min(minX, x), maxX = std::max(maxX, x);
          }
        }
      }
      ASSERT_GE(maxX, minX);
      // The ink's centre, less the side bearings' difference ("A" and "T" start and end
      // within a pixel of their advance box at this size), lies on the anchor.
      EXPECT_NEAR((static_cast<double>(minX + maxX + 1)) / 2 / scale, 300, 1.5);
    }
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST_F(ContextTest, PathsBeyondOneSideOfTheTargetAreNeitherOfferedNorDrawn) {
  // A spike pointing at the target, its tip just beyond what its fill or stroke can reach
  // past each side: the renderer never gets it, and drawn by the renderer itself it changes
  // no pixel. A pixel further in, it is drawn.
  struct Case {
    const char* name;
    bool stroke;
    double width;
    LineJoin join;
    LineCap cap;
    double miterLimit;
  };
  const Case cases[] = {
      {"fill", false, 1, LineJoin::Miter, LineCap::Butt, 10},
      {"hairline mitre", true, 1, LineJoin::Miter, LineCap::Butt, 10},
      {"wide square", true, 6, LineJoin::Miter, LineCap::Square, 4},
      {"round", true, 3, LineJoin::Round, LineCap::Round, 10},
      {"thin bevel", true, 0.4, LineJoin::Bevel, LineCap::Square, 10},
  };
  // Sides as maps of a point left of the target (x < 0) to beyond each side.
  const std::function<Point(Point)> sides[] = {
      [](Point p) { return p; },
      [](Point p) { return Point{100 - p.X, p.Y}; },
      [](Point p) { return Point{p.Y, p.X}; },
      [](Point p) { return Point{p.Y, 100 - p.X}; },
  };
  for (const Case& c : cases) {
    Paint paint = NewPaint();
    paint.LineWidth = c.width;
    paint.LineJoin = c.join;
    paint.LineCap = c.cap;
    paint.MiterLimit = c.miterLimit;
    paint.TransformScale = 1;
    const detail::clipRect reach =
        c.stroke ? detail::strokeClipRect(100, 100, paint, detail::deviceStrokeWidth(paint).geometry)
                 : detail::fillClipRect(100, 100);
    for (size_t side = 0; side < std::size(sides); ++side) {
      for (const double in : {-0.01, 1.0}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", side " << side << ", tip at " << in);
        // A narrow spike along +x (its mitre at the limit's edge) with its tip at x = tip.
        const double tip = reach.MinX + in;
        const Point spike[] = {{tip - 60, 40}, {tip, 50}, {tip - 60, 55}, {tip - 61, 52}};
        events.clear();
        std::unique_ptr<Context> dc = NewRecordingContext();
        dc->SetLineWidth(c.width);
        dc->SetLineJoin(c.join);
        dc->SetLineCap(c.cap);
        dc->SetMiterLimit(c.miterLimit);
        Path path = NewPath();
        for (const Point& p : spike) {
          const Point q = sides[side](p);
          dc->LineTo(q.X, q.Y);
          if (path.Elements().empty()) {
            path.MoveTo(q.X, q.Y);
          } else {
            path.LineTo(q.X, q.Y);
          }
        }
        ASSERT_TRUE(c.stroke ? dc->Stroke() : dc->Fill());
        EXPECT_EQ(events.size(), in < 0 ? 0u : 1u);
        if (in > 0) continue;
        Pixmap pm = NewPixmap(100, 100);
        SoftwareRenderer r(100, 100);
        ASSERT_TRUE(c.stroke ? r.Stroke(pm, path, paint) : r.Fill(pm, path, paint));
        EXPECT_TRUE(std::ranges::all_of(std::as_const(pm).Data(), [](uint8_t b) { return b == 0; }));
      }
    }
  }
}

// A fill the signed-distance drawer has drawn (as linking the GPU package does without a
// device) leaves the target's record of clear pixels true: CPU fills over and around it
// give the bytes they give on a target that knows nothing clear, and Clear clears it all,
// also where the drawer draws over pixels that a clear has not zeroed yet.
TEST_F(ContextTest, FillDrawnByTheSignedDistanceDrawerKeepsTheClearRecordTrue) {
  struct shapeCase {
    const char* name;
    std::function<void(Context&)> shape;
  };
  const shapeCase cases[] = {
      {"circle", [](Context& dc) { dc.DrawCircle(50.3, 40.7, 20); }},
      {"rectangle", [](Context& dc) { dc.DrawRoundedRectangle(10.2, 60.6, 30.5, 25.2, 0); }},
      {"rounded rectangle", [](Context& dc) { dc.DrawRoundedRectangle(60.5, 55.25, 40, 30, 6); }},
  };
  const auto draw = [](Context& dc, const shapeCase& c, bool forget) {
    const auto maybeForget = [&] {
      if (forget) (void)dc.ResizeTarget()->Data();  // the writable bytes: nothing is known clear
    };
    dc.Clear();
    maybeForget();
    dc.SetRGBA(0.2, 0.4, 0.8, 0.9);
    c.shape(dc);
    ASSERT_TRUE(dc.Fill());
    maybeForget();
    // Small squares (drawn by the CPU) along and across the shape's soft edge, and a
    // triangle over all of it.
    dc.SetRGBA(0.9, 0.3, 0.1, 0.5);
    for (int i = 0; i < 120; i += 3) {
      dc.DrawRoundedRectangle(i + 0.3, i * 0.9 + 0.6, 5.5, 4.25, 0);
      ASSERT_TRUE(dc.Fill());
    }
    maybeForget();
    dc.SetRGBA(0.1, 0.8, 0.3, 0.4);
    dc.MoveTo(0, 0);
    dc.LineTo(119, 10);
    dc.LineTo(30, 119);
    dc.ClosePath();
    ASSERT_TRUE(dc.Fill());
  };
  const auto bytes = [](Context& dc) {
    const std::span<const uint8_t> d = std::as_const(*dc.ResizeTarget()).Data();
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  std::vector<std::vector<uint8_t>> withoutDrawer;
  for (const shapeCase& c : cases) {
    std::unique_ptr<Context> dc = NewContext(120, 120);
    draw(*dc, c, false);
    withoutDrawer.push_back(bytes(*dc));
  }
  ASSERT_TRUE(RegisterAccelerator(std::make_shared<SDFAccelerator>()));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::unique_ptr<Context> known = NewContext(120, 120), unknown = NewContext(120, 120);
    // Another case first, so that the clear at the start of this one owes its pixels.
    const shapeCase& before = cases[(i + 1) % std::size(cases)];
    draw(*known, before, false);
    draw(*known, cases[i], false);
    draw(*unknown, before, true);
    draw(*unknown, cases[i], true);
    EXPECT_NE(bytes(*known), withoutDrawer[i]) << "the shape was not drawn by the signed-distance drawer";
    EXPECT_EQ(bytes(*known), bytes(*unknown));
    known->Clear();
    EXPECT_TRUE(std::ranges::all_of(bytes(*known), [](uint8_t b) { return b == 0; }));
  }
}

// Seeded sequences of what a program draws, each drawn twice: on a context whose target
// keeps its record of clear pixels, and on one whose target forgets it after every call (so
// that every pixel is blended over its bytes). Clears; backgrounds, bars, cells, markers
// and large rectangles on whole pixels and anywhere; circles, rounded rectangles, triangles
// and strokes; opaque, translucent and nearly opaque colours; with the signed-distance
// drawer registered (as linking the GPU package without a device gives) and without. The
// same bytes in the end, and a Clear clears them all. KIV_CLEAR_SEQUENCES sets how many and
// KIV_CLEAR_FIRST the first seed.
TEST_F(ContextTest, SeededDrawingKeepsTheClearRecordTrue) {
  const uint64_t sequences = ::base::testing::EnvCount("KIV_CLEAR_SEQUENCES", 200),
                 first = ::base::testing::EnvCount("KIV_CLEAR_FIRST", 1);
  const auto bytes = [](Context& dc) {
    const std::span<const uint8_t> d = std::as_const(*dc.ResizeTarget()).Data();
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  for (uint64_t seed = first; seed < first + sequences; ++seed) {
    std::mt19937_64 rng(seed);
    const auto uniform = [&](double lo, double hi) {
      return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    const int w = pick(4) == 0 ? 260 + pick(60) : 30 + pick(120), h = 24 + pick(90);
    const bool drawer = seed % 2 == 0;
    if (drawer) {
      ASSERT_TRUE(RegisterAccelerator(std::make_shared<SDFAccelerator>()));
    }
    // The calls, each made on both contexts.
    std::vector<std::function<void(Context&)>> calls;
    std::string log;
    const auto at = [&](double limit, double extent) {
      const double v = uniform(-extent / 2, limit);
      return pick(2) == 0 ? std::floor(v) : v;
    };
    const int n = 4 + pick(36);
    for (int i = 0; i < n; ++i) {
      const int kind = pick(20);
      if (kind < 2) {
        calls.push_back([](Context& dc) { dc.Clear(); });
        log += " clear";
      } else if (kind < 6) {
        const double a = pick(3) == 0 ? uniform(0, 1) : pick(2) == 0 ? 1 : 0.999;
        const double r = uniform(0, 1), g = uniform(0, 1), b = uniform(0, 1);
        calls.push_back([=](Context& dc) { dc.SetRGBA(r, g, b, a); });
        log += fmt::format(" rgba({},{},{},{})", r, g, b, a);
      } else if (kind < 13) {
        double rw = 0, rh = 0;
        switch (pick(5)) {
          case 0: rw = w, rh = h; break;  // a background
          case 1: rw = 0.9, rh = uniform(1, h); break;
          case 2: rw = rh = 16; break;
          case 3: rw = 3 + pick(6), rh = 3 + pick(6); break;
          default: rw = uniform(1, w), rh = uniform(1, h); break;
        }
        const double x = rw == w ? 0 : at(w, rw), y = rh == h ? 0 : at(h, rh);
        const bool stroke = pick(6) == 0;
        const double width = 0.5 + pick(8) / 2.0;
        calls.push_back([=](Context& dc) {
          dc.DrawRoundedRectangle(x, y, rw, rh, 0);
          if (stroke) dc.SetLineWidth(width);
          ASSERT_TRUE(stroke ? dc.Stroke() : dc.Fill());
        });
        log += fmt::format(" {}({},{},{},{})", stroke ? "strokeRect" : "rect", x, y, rw, rh);
      } else if (kind < 15) {
        const double r = pick(2) == 0 ? uniform(1, 12) : uniform(8, h / 2.0);
        const double x = at(w, 2 * r), y = at(h, 2 * r);
        calls.push_back([=](Context& dc) {
          dc.DrawCircle(x, y, r);
          ASSERT_TRUE(dc.Fill());
        });
        log += fmt::format(" circle({},{},{})", x, y, r);
      } else if (kind < 17) {
        const double rw = uniform(8, w), rh = uniform(8, h), x = at(w, rw), y = at(h, rh);
        const double r = uniform(0, std::min(rw, rh) / 2);
        calls.push_back([=](Context& dc) {
          dc.DrawRoundedRectangle(x, y, rw, rh, r);
          ASSERT_TRUE(dc.Fill());
        });
        log += fmt::format(" rrect({},{},{},{},{})", x, y, rw, rh, r);
      } else {
        double p[6];
        for (int k = 0; k < 6; k += 2) {
          p[k] = uniform(-10, w + 10);
          p[k + 1] = uniform(-10, h + 10);
        }
        const bool stroke = kind == 19;
        calls.push_back([=](Context& dc) {
          dc.MoveTo(p[0], p[1]);
          dc.LineTo(p[2], p[3]);
          dc.LineTo(p[4], p[5]);
          dc.ClosePath();
          if (stroke) dc.SetLineWidth(1.5);
          ASSERT_TRUE(stroke ? dc.Stroke() : dc.Fill());
        });
        log += stroke ? " strokeTriangle" : " triangle";
      }
    }
    std::unique_ptr<Context> known = NewContext(w, h), unknown = NewContext(w, h);
    for (const auto& call : calls) {
      call(*known);
      call(*unknown);
      (void)unknown->ResizeTarget()->Data();  // the writable bytes: nothing is known clear
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(bytes(*known), bytes(*unknown))
        << "seed " << seed << (drawer ? " with" : " without") << " the drawer, " << w << "x" << h
        << ":" << log;
    known->Clear();
    ASSERT_TRUE(std::ranges::all_of(bytes(*known), [](uint8_t b) { return b == 0; }))
        << "seed " << seed;
    if (drawer) CloseAccelerator();
  }
}

}  // namespace
}  // namespace kiv
