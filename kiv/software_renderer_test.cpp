#include "kiv/software_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/process.h"
#include "kiv/path_clip.h"

namespace kiv {
namespace {

using Bytes = std::array<uint8_t, 4>;

Bytes PixelAt(const Pixmap& pm, int64_t x, int64_t y) {
  const auto d = pm.Data().subspan(static_cast<size_t>((x + y * pm.Width()) * 4), 4);
  return {d[0], d[1], d[2], d[3]};
}

Paint SolidPaint(RGBA c) {
  Paint p = NewPaint();
  p.SetBrush(SolidBrush{c});
  return p;
}

// Reports a fixed list of pixels and remembers that it was asked.
class FakeFiller : public CoverageFiller {
 public:
  struct Hit {
    int64_t x, y;
    uint8_t coverage;
  };
  explicit FakeFiller(std::vector<Hit> hits = {{1, 1, 255}}) : hits_(std::move(hits)) {}
  void FillCoverage(const Path&, int64_t, int64_t, FillRule rule,
                    const CoverageCallback& cb) override {
    ++calls;
    lastRule = rule;
    for (const Hit& h : hits_) cb(h.x, h.y, h.coverage);
  }
  int calls = 0;
  FillRule lastRule = FillRule::NonZero;

 private:
  std::vector<Hit> hits_;
};

class ForcedFiller : public ForceableFiller {
 public:
  void FillCoverage(const Path& p, int64_t w, int64_t h, FillRule r,
                    const CoverageCallback& cb) override {
    self.FillCoverage(p, w, h, r, cb);
  }
  std::shared_ptr<CoverageFiller> ComputeFiller() override { return compute; }
  std::shared_ptr<CoverageFiller> SparseFiller() override { return sparse; }
  FakeFiller self;
  std::shared_ptr<FakeFiller> sparse = std::make_shared<FakeFiller>();
  std::shared_ptr<FakeFiller> compute;  // none
};

class SoftwareRendererTest : public testing::Test {
 protected:
  void TearDown() override { RegisterCoverageFiller(nullptr); }
};

// A colour that changes across the target, so that a fill cannot take it as solid.
class rampPattern final : public Pattern {
 public:
  RGBA ColorAt(double x, double) const override { return {x / 40, 0.5, 0.2, 0.8}; }
};

// A fill's runs are kept only when all of it was blended as one solid colour's runs
// through the cell filler's bands; blended again, they make the fill's bytes. A fill any
// other way, a second fill or a stroke spoils the record.
TEST_F(SoftwareRendererTest, RecordedRunsBlendAsTheirFillDid) {
  Path curve;
  curve.MoveTo(3.3, 2.7);
  curve.QuadraticTo(30.1, 4.2, 20.6, 27.9);
  curve.LineTo(5.2, 18.4);
  curve.Close();
  Path square;
  square.Rectangle(4, 4, 10, 10);
  const Paint solid = SolidPaint({0.2, 0.4, 0.9, 0.7});
  Paint clipped = solid;
  clipped.ClipCoverage = [](double x, double) -> uint8_t { return x < 12 ? 255 : 90; };
  Paint ramp = NewPaint();
  ramp.Brush.reset();  // the pattern paints
  ramp.Pattern = std::make_shared<rampPattern>();
  struct Case {
    const char* name;
    std::function<void(SoftwareRenderer&, Pixmap&)> draw;
    bool recorded;
  };
  const Case cases[] = {
      {"a curved path", [&](SoftwareRenderer& r, Pixmap& pm) { (void)r.Fill(pm, curve, solid); },
       true},
      {"under a clip", [&](SoftwareRenderer& r, Pixmap& pm) { (void)r.Fill(pm, curve, clipped); },
       false},
      {"in a pattern", [&](SoftwareRenderer& r, Pixmap& pm) { (void)r.Fill(pm, curve, ramp); },
       false},
      {"a rectangle on whole pixels",
       [&](SoftwareRenderer& r, Pixmap& pm) { (void)r.Fill(pm, square, solid); }, false},
      {"two fills",
       [&](SoftwareRenderer& r, Pixmap& pm) {
         (void)r.Fill(pm, curve, solid);
         (void)r.Fill(pm, curve, solid);
       },
       false},
      {"a stroke", [&](SoftwareRenderer& r, Pixmap& pm) { (void)r.Stroke(pm, curve, solid); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareRenderer r(32, 32);
    Pixmap filled = NewPixmap(32, 32);
    filled.Clear({0.9, 0.8, 0.3, 1});
    std::vector<SoftwareRenderer::BlendedRun> runs;
    r.RecordRuns(&runs);
    c.draw(r, filled);
    EXPECT_EQ(r.Recorded(), c.recorded);
    r.RecordRuns(nullptr);
    EXPECT_FALSE(r.Recorded());
    if (!c.recorded) continue;
    Pixmap blended = NewPixmap(32, 32);
    blended.Clear({0.9, 0.8, 0.3, 1});
    ASSERT_TRUE(r.BlendRuns(blended, solid, runs));
    EXPECT_TRUE(std::ranges::equal(filled.Data(), blended.Data()));
    EXPECT_FALSE(r.BlendRuns(blended, clipped, runs)) << "a clip is not a run's to apply";
  }
}

// A fill blends the pixels along its edges a row's few at a time; a fill that records
// its runs blends them span by span, as it did before. The bytes are the same over clear
// pixels, over drawn ones and over rows drawn in part, wherever a row's pixels start.
TEST_F(SoftwareRendererTest, EdgePixelsBlendTogetherAsSpanBySpan) {
  constexpr int64_t kSize = 100;
  std::vector<std::pair<std::string, Path>> shapes;
  for (const double offset : {0.0, 0.25, 0.5, 0.71, 1.0, 2.0, 3.0}) {
    for (const double radius : {0.4, 3.0, 17.3, 44.0}) {
      Path p;
      p.Circle(50 + offset, 50 + offset * 0.6, radius);
      shapes.emplace_back(fmt::format("circle r={} at +{}", radius, offset), p);
    }
    // Shallow edges: more than a row's gathered pixels in a row, and long runs below
    // full coverage along a near-horizontal edge.
    Path sliver;
    sliver.MoveTo(1.3 + offset, 10.2);
    sliver.LineTo(98.7, 14.9 + offset);
    sliver.LineTo(97.1, 40.5);
    sliver.LineTo(2.2 + offset, 40.25);
    sliver.Close();
    shapes.emplace_back(fmt::format("sliver at +{}", offset), sliver);
  }
  struct Background {
    const char* name;
    std::function<void(Pixmap&)> draw;
  };
  const Background backgrounds[] = {
      {"cleared", [](Pixmap& pm) { pm.Clear({0, 0, 0, 0}); }},
      {"opaque", [](Pixmap& pm) { pm.Clear({0.9, 0.8, 0.3, 1}); }},
      {"drawn in part",
       [](Pixmap& pm) {
         pm.Clear({0, 0, 0, 0});
         SoftwareRenderer r(kSize, kSize);
         Path part;
         part.Rectangle(20.5, 0, 31.25, 70);
         (void)r.Fill(pm, part, SolidPaint({0.1, 0.7, 0.2, 0.6}));
       }},
  };
  for (const RGBA color : {RGBA{0.3, 0.5, 0.7, 1}, RGBA{0.8, 0.2, 0.4, 0.55}}) {
    const Paint paint = SolidPaint(color);
    for (const Background& bg : backgrounds) {
      for (const auto& [name, shape] : shapes) {
        SCOPED_TRACE(fmt::format("{} over {}, alpha {}", name, bg.name, color.A));
        SoftwareRenderer r(kSize, kSize);
        Pixmap gathered = NewPixmap(kSize, kSize), bySpan = NewPixmap(kSize, kSize);
        bg.draw(gathered);
        bg.draw(bySpan);
        ASSERT_TRUE(r.Fill(gathered, shape, paint).has_value());
        std::vector<SoftwareRenderer::BlendedRun> runs;
        r.RecordRuns(&runs);
        ASSERT_TRUE(r.Fill(bySpan, shape, paint).has_value());
        ASSERT_TRUE(r.Recorded()) << "the fill took another route";
        r.RecordRuns(nullptr);
        EXPECT_TRUE(std::ranges::equal(gathered.Data(), bySpan.Data()));
      }
    }
  }
}

TEST_F(SoftwareRendererTest, BlendsSourceOverInDoublePrecision) {
  struct Case {
    const char* name;
    RGBA color;
    uint8_t coverage;
    Bytes before;
    Bytes want;
  };
  const Case cases[] = {
      {"opaque, full", {1, 0, 0, 1}, 255, {9, 80, 7, 200}, {255, 0, 0, 255}},
      {"opaque, half", {1, 0, 0, 1}, 128, {0, 0, 0, 0}, {128, 0, 0, 128}},
      {"half alpha truncates", {1, 0, 0, 0.5}, 255, {0, 0, 0, 0}, {127, 0, 0, 127}},
      {"white over blue", {1, 1, 1, 1}, 127, {0, 0, 255, 255}, {127, 127, 255, 255}},
  };
  for (const Case& c : cases) {
    auto filler = std::make_shared<FakeFiller>(std::vector<FakeFiller::Hit>{{1, 1, c.coverage}});
    RegisterCoverageFiller(filler);
    SoftwareRenderer r(4, 4);
    r.SetRasterizerMode(RasterizerMode::SparseStrips);
    Pixmap pm = NewPixmap(4, 4);
    std::copy(c.before.begin(), c.before.end(), pm.Data().begin() + (1 + 4) * 4);
    ASSERT_TRUE(r.Fill(pm, NewPath(), SolidPaint(c.color)).has_value());
    EXPECT_EQ(filler->calls, 1) << c.name;
    EXPECT_EQ(PixelAt(pm, 1, 1), c.want) << c.name;
  }
}

// Source-over as the double-precision formula states it, per channel.
uint8_t OverDouble(double premulSource, double a, uint8_t dst) {
  const double s = (premulSource + dst / 255.0 * (1 - a)) * 255;
  return s > 0 ? (s >= 255 ? 255 : static_cast<uint8_t>(s)) : 0;
}

TEST_F(SoftwareRendererTest, AnalyticFillsBlendExactlyAsTheDoubleFormula) {
  // Many-sided polygons leave every coverage over a background of every byte value.
  constexpr int64_t kSize = 96;
  Path p = NewPath();
  for (int ring = 0; ring < 6; ++ring) {
    const double r = 45 - ring * 7.3, n = 37 + ring * 11;
    for (int i = 0; i < n; ++i) {
      const double t = i * 2 * kPi / n;
      const double x = 48 + r * std::cos(t), y = 48 + r * std::sin(t) * 0.9;
      i == 0 ? p.MoveTo(x, y) : p.LineTo(x, y);
    }
    p.Close();
  }
  std::vector<uint8_t> coverage(kSize * kSize);
  raster::EdgeBuilder eb(2);
  eb.SetFlattenCurves(true);  // the renderer's filler: cells over the flattened lines
  const raster::ScenePathAdapter core = detail::convertKivPathToCorePath(p);
  eb.BuildFromPath(&core, raster::IdentityTransform{});
  raster::CellFiller filler(0, 0);
  raster::FillToBuffer(filler, eb, kSize, kSize, raster::FillRuleEvenOdd, coverage);

  // A clip that changes every few pixels, with stretches of 0 and of 255.
  const auto clipAt = [](int64_t x, int64_t y) -> int {
    const int64_t v = (x / 3 * 37 + y * 11) % 300;
    return v >= 255 ? (v >= 280 ? 0 : 255) : static_cast<int>(v);
  };
  // The clip asked pixel by pixel, or a run at a time (its pixel function then answering
  // 0 everywhere, so that asking it would show).
  enum class clipBy { None, Points, Runs };
  for (const clipBy by : {clipBy::None, clipBy::Points, clipBy::Runs}) {
    const bool clipped = by != clipBy::None;
    SCOPED_TRACE(by == clipBy::None ? "unclipped" : by == clipBy::Points ? "points" : "runs");
    for (const RGBA c : {RGBA{0.2, 0.4, 0.8, 1}, RGBA{1, 1, 1, 1}, RGBA{0.33, 0.66, 0.99, 0.7},
                         RGBA{0, 0.5, 1, 0.2}, RGBA{0.1, 0.3, 0.7, 0.999}}) {
      Pixmap pm = NewPixmap(kSize, kSize);
      std::vector<uint8_t> before(pm.Data().size());
      for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7 + i / 384);
      std::copy(before.begin(), before.end(), pm.Data().begin());
      SoftwareRenderer r(kSize, kSize);
      Paint paint = SolidPaint(c);
      paint.FillRule = FillRule::EvenOdd;
      if (by == clipBy::Points) {
        paint.ClipCoverage = [&](double x, double y) {
          return static_cast<uint8_t>(clipAt(static_cast<int64_t>(x), static_cast<int64_t>(y)));
        };
      } else if (by == clipBy::Runs) {
        paint.ClipCoverage = [](double, double) -> uint8_t { return 0; };
        paint.ClipCoverageSpans = [&](int64_t x0, int64_t x1, int64_t y, const auto& span) {
          for (int64_t x = x0; x < x1;) {
            const int k = clipAt(x, y);
            int64_t end = x + 1;
            while (end < x1 && clipAt(end, y) == k) ++end;
            if (k != 0) span(x, end - x, static_cast<uint8_t>(k));
            x = end;
          }
        };
      }
      ASSERT_TRUE(r.Fill(pm, p, paint).has_value());
      for (size_t px = 0; px < coverage.size(); ++px) {
        const auto x = static_cast<int64_t>(px) % kSize, y = static_cast<int64_t>(px) / kSize;
        const int cov = clipped ? coverage[px] * clipAt(x, y) / 255 : coverage[px];
        if (cov == 0) {
          for (size_t ch = 0; ch < 4; ++ch) ASSERT_EQ(pm.Data()[px * 4 + ch], before[px * 4 + ch]);
          continue;
        }
        if (cov == 255 && c.A == 1) continue;
        const double a = c.A * cov / 255;
        const double src[4] = {c.R * a, c.G * a, c.B * a, a};
        for (size_t ch = 0; ch < 4; ++ch) {
          ASSERT_EQ(pm.Data()[px * 4 + ch], OverDouble(src[ch], a, before[px * 4 + ch]))
              << "pixel " << px << " channel " << ch << " coverage " << cov;
        }
      }
    }
  }
}

// A filler that hands the renderer runs only: per-pixel coverage is a failure.
class RunsOnlyFiller : public CoverageFiller, public SpanCoverageFiller {
 public:
  void FillCoverage(const Path&, int64_t, int64_t, FillRule, const CoverageCallback&) override {
    ADD_FAILURE() << "the renderer should take runs";
  }
};

// Hands the renderer runs of every coverage (row y at coverage y + 1) cut into lengths
// 1 to 9, so that runs start and end at every offset of a group of pixels.
class EveryCoverageFiller : public RunsOnlyFiller {
 public:
  void FillCoverageSpans(const Path&, int64_t width, int64_t height, FillRule,
                         CoverageSpanSink& sink) override {
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0, n = 1 + y % 9; x < width; x += n, n = n % 9 + 1) {
        sink.Run(x, y, std::min(n, width - x), static_cast<uint8_t>(y + 1));
      }
    }
  }
};

TEST_F(SoftwareRendererTest, RunsBlendExactlyAsTheDoubleFormula) {
  // Every coverage over every byte value in every channel, for colours whose sums land on
  // whole numbers (channels of 0 and 1, opaque over opaque, no alpha), colours outside 0..1
  // and random ones.
  RegisterCoverageFiller(std::make_shared<EveryCoverageFiller>());
  constexpr int64_t kWidth = 256 * 3, kHeight = 255;
  const auto before = [](size_t px, size_t ch) {
    const size_t x = px % kWidth, k = x % 256, turn = x / 256;
    const size_t v[4] = {k, 255 - k, k * 7 + px / kWidth, turn == 0 ? 255 : (turn == 1 ? k : 0)};
    return static_cast<uint8_t>(v[(ch + turn) % 4]);
  };
  std::vector<RGBA> colors = {
      {0.2, 0.4, 0.8, 1},   {1, 1, 1, 1},           {0, 0, 0, 1},          {0.33, 0.66, 0.99, 0.7},
      {0, 0.5, 1, 0.2},     {1, 0, 1, 0.5},         {0.1, 0.3, 0.7, 0.999}, {0.9, 0.6, 0.3, 0.3},
      {0.5, 0.5, 0.5, 0},   {1, 1, 1, 1e-300},      {1.5, -0.25, 0.5, 0.6}, {0.5, 0.5, 0.5, 1.25}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 24; ++i) colors.push_back({unit(rng), unit(rng), unit(rng), unit(rng)});
  for (const RGBA& c : colors) {
    SCOPED_TRACE(testing::Message() << "colour " << c.R << " " << c.G << " " << c.B << " " << c.A);
    Pixmap pm = NewPixmap(kWidth, kHeight);
    for (size_t i = 0; i < pm.Data().size(); ++i) pm.Data()[i] = before(i / 4, i % 4);
    SoftwareRenderer r(kWidth, kHeight);
    r.SetRasterizerMode(RasterizerMode::SparseStrips);
    ASSERT_TRUE(r.Fill(pm, NewPath(), SolidPaint(c)).has_value());
    for (size_t px = 0; px < static_cast<size_t>(kWidth * kHeight); ++px) {
      const int cov = static_cast<int>(px / kWidth) + 1;
      const double a = c.A * cov / 255;
      const double src[4] = {c.R * a, c.G * a, c.B * a, a};
      for (size_t ch = 0; ch < 4; ++ch) {
        const uint8_t want = cov == 255 && c.A == 1
                                 ? OverDouble(src[ch], 1, 0)
                                 : OverDouble(src[ch], a, before(px, ch));
        ASSERT_EQ(pm.Data()[px * 4 + ch], want)
            << "pixel " << px % kWidth << " coverage " << cov << " channel " << ch
            << " over " << int{before(px, ch)};
      }
    }
  }
}

// Hands the renderer each row whole as one run, at one coverage.
class WholeRowFiller : public RunsOnlyFiller {
 public:
  explicit WholeRowFiller(uint8_t coverage) : coverage(coverage) {}
  void FillCoverageSpans(const Path&, int64_t width, int64_t height, FillRule,
                         CoverageSpanSink& sink) override {
    for (int64_t y = 0; y < height; ++y) sink.Run(0, y, width, coverage);
  }
  uint8_t coverage;
};

TEST_F(SoftwareRendererTest, LongRunsBlendExactlyAsTheDoubleFormula) {
  // Runs across whole rows, as big flat fills give, over targets flat in every byte value
  // of every channel (transparent and opaque among them), over stretches of two values
  // changing at every offset, and over rows of every value: a run must give each pixel
  // the bytes of the per-pixel formula, however its pixels repeat. Colours whose sums
  // land on whole numbers (half alpha, channels of 0 and 1) come first.
  constexpr int64_t kWidth = 4 * 32 + 3, kFlatRows = 512, kHeight = kFlatRows + 64;
  const auto before = [](int64_t x, int64_t y) -> Bytes {
    const auto b = [](int64_t v) { return static_cast<uint8_t>(v & 255); };
    if (y < 256) return {b(y), b(255 - y), b(y * 7), b(255 - y * 3)};  // flat rows
    if (y < kFlatRows) return {b(y * 5), b(y), b(y * 3), 255};  // flat and opaque
    if (y < kFlatRows + 32) {
      // Two values in stretches of 1 to 9 pixels.
      const int64_t len = 1 + (y - kFlatRows) % 9;
      return (x / len) % 2 == 0 ? Bytes{40, 80, 120, 255} : Bytes{0, 0, 0, 0};
    }
    return {b(x * 2 + y), b(x), b(255 - x), b(x * 2 + 1)};  // every value along the row
  };
  std::vector<RGBA> colors = {{0.2, 0.4, 0.8, 0.5}, {1, 0, 1, 0.5},   {0.5, 0.5, 0.5, 0.5},
                              {0.2, 0.4, 0.8, 1},   {1, 1, 1, 1},     {0, 0, 0, 0.25},
                              {0.3, 0.6, 0.45, 0.35}, {1, 1, 1, 0.999}};
  std::mt19937 rng(59);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 6; ++i) colors.push_back({unit(rng), unit(rng), unit(rng), unit(rng)});
  // Coverage 0 marks the analytic route: a rectangle over the whole target, whose rows
  // come as runs of full coverage.
  for (const int route : {0, 255, 254, 128, 1}) {
    for (const RGBA& c : colors) {
      SCOPED_TRACE(testing::Message() << "coverage " << route << " colour " << c.R << " " << c.G
                                      << " " << c.B << " " << c.A);
      Pixmap pm = NewPixmap(kWidth, kHeight);
      for (int64_t y = 0; y < kHeight; ++y) {
        for (int64_t x = 0; x < kWidth; ++x) {
          const Bytes b = before(x, y);
          std::copy(b.begin(), b.end(), pm.Data().begin() + (x + y * kWidth) * 4);
        }
      }
      SoftwareRenderer r(kWidth, kHeight);
      Path path = NewPath();
      if (route == 0) {
        r.SetRasterizerMode(RasterizerMode::Analytic);
        path.Rectangle(0, 0, kWidth, kHeight);
      } else {
        RegisterCoverageFiller(std::make_shared<WholeRowFiller>(static_cast<uint8_t>(route)));
        r.SetRasterizerMode(RasterizerMode::SparseStrips);
      }
      ASSERT_TRUE(r.Fill(pm, path, SolidPaint(c)).has_value());
      const int cov = route == 0 ? 255 : route;
      const double a = c.A * cov / 255;
      const double src[4] = {c.R * a, c.G * a, c.B * a, a};
      for (int64_t y = 0; y < kHeight; ++y) {
        for (int64_t x = 0; x < kWidth; ++x) {
          const Bytes b = before(x, y);
          Bytes want;
          for (size_t ch = 0; ch < 4; ++ch) {
            want[ch] = cov == 255 && c.A == 1 ? OverDouble(src[ch], 1, 0)
                                              : OverDouble(src[ch], a, b[ch]);
          }
          ASSERT_EQ(PixelAt(pm, x, y), want) << "pixel " << x << ", " << y;
        }
      }
    }
  }
}

// Hands the renderer runs of one to three pixels at changing coverage, as edges give.
class ShortRunFiller : public RunsOnlyFiller {
 public:
  void FillCoverageSpans(const Path&, int64_t width, int64_t height, FillRule,
                         CoverageSpanSink& sink) override {
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width;) {
        const int64_t n = std::min<int64_t>(1 + (x + y) % 3, width - x);
        sink.Run(x, y, n, Coverage(x, y));
        x += n;
      }
    }
  }
  static uint8_t Coverage(int64_t x, int64_t y) {
    return static_cast<uint8_t>(1 + (x * 37 + y * 11) % 255);
  }
};

TEST_F(SoftwareRendererTest, ShortRunsBlendExactlyAsTheDoubleFormulaAfterColourChanges) {
  // Short runs over a few recurring pixel values (as along edges over flat areas) are
  // looked up from earlier results; those must belong to the colour and coverage in use,
  // so colours alternate over the same pixels, each fill checked against the formula.
  constexpr int64_t kWidth = 61, kHeight = 47;
  const Bytes values[3] = {{0, 0, 0, 0}, {200, 180, 160, 255}, {40, 20, 10, 90}};
  Pixmap pm = NewPixmap(kWidth, kHeight);
  for (int64_t y = 0; y < kHeight; ++y) {
    for (int64_t x = 0; x < kWidth; ++x) {
      const Bytes& b = values[(x / 7 + y / 5) % 3];
      std::copy(b.begin(), b.end(), pm.Data().begin() + (x + y * kWidth) * 4);
    }
  }
  RegisterCoverageFiller(std::make_shared<ShortRunFiller>());
  SoftwareRenderer r(kWidth, kHeight);
  r.SetRasterizerMode(RasterizerMode::SparseStrips);
  const RGBA colors[] = {{0.85, 0.4, 0.1, 1}, {0.2, 0.4, 0.8, 0.5}, {0.85, 0.4, 0.1, 1},
                         {0.85, 0.4, 0.1, 0.999}, {1, 1, 1, 0.25}};
  for (const RGBA& c : colors) {
    SCOPED_TRACE(testing::Message() << "colour " << c.R << " " << c.G << " " << c.B << " " << c.A);
    const Pixmap before = pm;
    ASSERT_TRUE(r.Fill(pm, NewPath(), SolidPaint(c)).has_value());
    for (int64_t y = 0; y < kHeight; ++y) {
      for (int64_t x = 0; x < kWidth;) {
        const int64_t n = std::min<int64_t>(1 + (x + y) % 3, kWidth - x);
        const int cov = ShortRunFiller::Coverage(x, y);  // the run's, from its first pixel
        const double a = c.A * cov / 255;
        const double src[4] = {c.R * a, c.G * a, c.B * a, a};
        for (int64_t px = x; px < x + n; ++px) {
          const Bytes b = PixelAt(before, px, y);
          Bytes want;
          for (size_t ch = 0; ch < 4; ++ch) {
            want[ch] = cov == 255 && c.A == 1 ? OverDouble(src[ch], 1, 0)
                                              : OverDouble(src[ch], a, b[ch]);
          }
          ASSERT_EQ(PixelAt(pm, px, y), want) << "pixel " << px << ", " << y;
        }
        x += n;
      }
    }
  }
}

TEST_F(SoftwareRendererTest, RectanglesOnWholePixelsFillAsTheSameOutlineWithMorePoints) {
  // A rectangle on whole pixels is filled by rows without the cell filler; the same
  // outline with an extra point on its top side goes through the filler, and both must
  // give the same bytes, inside and outside the target, for either rule and colour.
  constexpr int64_t kWidth = 40, kHeight = 30;
  struct Case {
    const char* name;
    double x, y, w, h;
    bool whole;  // whether the rectangle is on whole pixels
  };
  const Case cases[] = {
      {"inside", 3, 4, 10, 7, true},          {"the target", 0, 0, 40, 30, true},
      {"overhanging", -5, -3, 20, 50, true},  {"outside", 50, 2, 5, 5, true},
      {"drawn backwards", 20, 20, -8, -6, true}, {"huge", -1e9, -1e9, 2e9, 2e9, true},
      {"no width", 5, 5, 0, 10, true},        {"half pixels", 3.5, 4, 10, 7, false},
  };
  const RGBA colors[] = {{0.85, 0.4, 0.1, 1}, {0.2, 0.4, 0.8, 0.5}};
  for (const Case& t : cases) {
    Path rect = NewPath();
    rect.Rectangle(t.x, t.y, t.w, t.h);
    Path more = NewPath();
    more.MoveTo(t.x, t.y);
    more.LineTo(t.x + t.w / 3, t.y);
    more.LineTo(t.x + t.w, t.y);
    more.LineTo(t.x + t.w, t.y + t.h);
    more.LineTo(t.x, t.y + t.h);
    more.Close();
    std::vector<raster::PathVerb> verbs;
    std::vector<float> points;
    detail::appendCorePath(rect, verbs, points);
    EXPECT_EQ(detail::pixelRectangle(verbs, points, kWidth, kHeight).has_value(), t.whole)
        << t.name;
    verbs.clear();
    points.clear();
    detail::appendCorePath(more, verbs, points);
    EXPECT_FALSE(detail::pixelRectangle(verbs, points, kWidth, kHeight).has_value()) << t.name;
    for (const RGBA& c : colors) {
      for (const FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
        SCOPED_TRACE(testing::Message() << t.name << " alpha " << c.A << " rule "
                                        << static_cast<int>(rule));
        Pixmap got = NewPixmap(kWidth, kHeight), want = NewPixmap(kWidth, kHeight);
        for (size_t i = 0; i < got.Data().size(); ++i) {
          got.Data()[i] = want.Data()[i] = static_cast<uint8_t>(i * 7 + i / 160);
        }
        SoftwareRenderer r(kWidth, kHeight);
        r.SetRasterizerMode(RasterizerMode::Analytic);
        Paint paint = SolidPaint(c);
        paint.FillRule = rule;
        ASSERT_TRUE(r.Fill(got, rect, paint).has_value());
        ASSERT_TRUE(r.Fill(want, more, paint).has_value());
        ASSERT_TRUE(std::equal(got.Data().begin(), got.Data().end(), want.Data().begin()));
      }
    }
  }
}

TEST_F(SoftwareRendererTest, RectangleFoundInAPathIsTheOneFoundInItsFloatCopy) {
  // A fill looks for a rectangle in the path's own points; what it finds must be what
  // axisRectangle finds in the float32 copy the edge builder gets, for paths that are
  // rectangles and paths that only nearly are, and nothing where a point lies outside the
  // rectangle the fill keeps the path within.
  const detail::clipRect within{-100, -100, 200, 200};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Path&)> build;
  };
  const Case cases[] = {
      {"rectangle", [](Path& p) { p.Rectangle(3.25, 4.5, 10.125, 7); }},
      {"backwards", [](Path& p) { p.Rectangle(20, 20, -8.5, -6.25); }},
      {"unclosed", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(9, 2);
         p.LineTo(9, 5);
         p.LineTo(1, 5);
       }},
      {"back to the start", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(1, 5);
         p.LineTo(9, 5);
         p.LineTo(9, 2);
         p.LineTo(1, 2);
         p.Close();
       }},
      {"rounded, radius 0", [](Path& p) { p.RoundedRectangle(2.3, 4.7, 15.37, 15.37, 0); }},
      {"rounded, radius 1", [](Path& p) { p.RoundedRectangle(2.3, 4.7, 15.37, 15.37, 1); }},
      {"curve off its corner", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(9, 2);
         p.CubicTo(9, 2, 9, 2.0001, 9, 2);
         p.LineTo(9, 5);
         p.LineTo(1, 5);
         p.Close();
       }},
      {"quad on its corner", [](Path& p) {
         p.MoveTo(1, 2);
         p.QuadraticTo(1, 2, 1, 2);
         p.LineTo(9, 2);
         p.LineTo(9, 5);
         p.LineTo(1, 5);
         p.Close();
       }},
      {"same in float32", [](Path& p) { p.Rectangle(1 + 1e-9, 2, 8 - 1e-9, 3); }},
      {"extra point", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(4, 2);
         p.LineTo(9, 2);
         p.LineTo(9, 5);
         p.LineTo(1, 5);
         p.Close();
       }},
      {"slanted", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(9, 2.5);
         p.LineTo(9, 5);
         p.LineTo(1, 5);
         p.Close();
       }},
      {"two subpaths", [](Path& p) {
         p.Rectangle(1, 2, 3, 4);
         p.Rectangle(10, 2, 3, 4);
       }},
      {"close inside", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(9, 2);
         p.Close();
         p.LineTo(9, 5);
         p.LineTo(1, 5);
       }},
      {"no move", [](Path& p) {
         p.LineTo(9, 2);
         p.LineTo(9, 5);
         p.LineTo(1, 5);
         p.LineTo(1, 2);
       }},
      {"three corners", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(9, 2);
         p.LineTo(9, 5);
         p.Close();
       }},
      {"not a number", [nan](Path& p) { p.Rectangle(1, nan, 3, 4); }},
      {"beyond", [](Path& p) { p.Rectangle(150, 2, 100, 4); }},
      {"control point beyond", [](Path& p) {
         p.MoveTo(1, 2);
         p.LineTo(9, 2);
         p.CubicTo(9, 2, 900, 2, 9, 2);
         p.LineTo(9, 5);
         p.LineTo(1, 5);
         p.Close();
       }},
      {"empty", [](Path&) {}},
  };
  int found = 0;
  for (const Case& t : cases) {
    Path path = NewPath();
    t.build(path);
    std::vector<raster::PathVerb> verbs;
    std::vector<float> points;
    detail::appendCorePath(path, verbs, points);
    std::optional<std::array<float, 4>> want = detail::axisRectangle(verbs, points);
    if (!detail::pathWithin(path, within)) want.reset();
    EXPECT_EQ(detail::axisRectangleWithin(path, within), want) << t.name;
    found += want.has_value() ? 1 : 0;
  }
  EXPECT_EQ(found, 7);
}

// A colour that changes from pixel to pixel, so that no run of one colour is taken.
class StripesPattern final : public Pattern {
 public:
  RGBA ColorAt(double x, double y) const override {
    return {std::fmod(x * 0.37, 1), 0.5, std::fmod(y * 0.21, 1), 0.75};
  }
};

// A rectangle in both layouts the library builds rectangles in (four lines, and a rounded
// rectangle of radius 0 as the context builds one, whose corner curves stay on their
// corners), and the same outline with one more point on its top side, which no rectangle
// detector takes: the cell filler draws it.
struct RectanglePaths {
  Path lines, rounded, more;
};
RectanglePaths RectangleLayouts(double x, double y, double w, double h) {
  RectanglePaths p{NewPath(), NewPath(), NewPath()};
  p.lines.Rectangle(x, y, w, h);
  p.rounded.MoveTo(x, y);
  const double corners[][2] = {{x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}};
  for (const auto& c : corners) {
    p.rounded.LineTo(c[0], c[1]);
    p.rounded.CubicTo(c[0], c[1], c[0], c[1], c[0], c[1]);
  }
  p.rounded.Close();
  p.more.MoveTo(x, y);
  p.more.LineTo(x + w / 3, y);
  p.more.LineTo(x + w, y);
  p.more.LineTo(x + w, y + h);
  p.more.LineTo(x, y + h);
  p.more.Close();
  return p;
}

TEST_F(SoftwareRendererTest, FractionalRectanglesFillAsTheCellFillerDoes) {
  // An axis-aligned rectangle is filled by edge columns and rows without the cell filler;
  // the same outline with an extra point on its top side goes through the filler. At every
  // subpixel alignment, in both layouts the library builds rectangles in, reaching past
  // each side of the target, under opaque, translucent, clipped and varying paints over a
  // varied target, and over a target that knows which of its pixels are clear: the same
  // bytes.
  // Small rectangles (at most 16 pixel columns and rows, 20 in an opaque colour) are
  // blended a row at a time from their sides' coverages; the sizes below take them on
  // either side of both.
  constexpr int64_t kW = 48, kH = 40;
  const double offsets[] = {0,     1.0 / 256, 0.125, 0.25,      0.375, 0.5, 0.625,
                            0.75,  0.875,     0.73,  0.5000001, 0.999};
  const double sizes[][2] = {{0.3, 0.2}, {0.3, 0.3}, {0.9, 30}, {1, 1},      {1.7, 2.3},
                             {3.7, 3.7}, {5.5, 8},   {8, 8},    {15.9, 15.9}, {16, 16},
                             {18.9, 18.9}, {19.9, 19.5}, {20, 20}, {40.25, 3}};
  const double origins[][2] = {{5, 6}, {-3, 30}, {40, -2}, {44, 35}};
  const auto clip = [](double x, double y) {
    return static_cast<uint8_t>(static_cast<int64_t>(x * 13 + y * 7) % 256);
  };
  struct Look {
    const char* name;
    std::function<void(Paint&)> set;
  } looks[] = {
      {"opaque", [](Paint& p) { p.SetBrush(SolidBrush{{0.85, 0.4, 0.1, 1}}); }},
      {"translucent", [](Paint& p) { p.SetBrush(SolidBrush{{0.2, 0.4, 0.8, 0.3}}); }},
      {"clipped", [&](Paint& p) {
         p.SetBrush(SolidBrush{{0.2, 0.6, 0.3, 1}});
         p.ClipCoverage = clip;
       }},
      {"pattern", [](Paint& p) {
         p.Brush.reset();
         p.Pattern = std::make_shared<StripesPattern>();
       }},
  };
  // A target of ever-changing bytes, and one of five colours in bands that change down
  // even and odd columns at different rows (so that a column's pixels repeat, and a pair's
  // one pixel changes while the other repeats). Two of the colours are the opaque and the
  // translucent look's own pixels, and one is white: over those a channel whose byte is
  // whole (0.4 · 255 = 102, 0.2 · 255 = 51) gives whole sums, which the double formula
  // decides.
  Pixmap varied = NewPixmap(kW, kH), banded = NewPixmap(kW, kH), sparse = NewPixmap(kW, kH);
  // Clear but for a diagonal band and a few pixels, which it knows.
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = y; x < std::min(kW, y + 6); ++x) sparse.SetPixel(x, y, {0.1, 0.7, 0.4, 0.6});
    if (y % 7 == 0) sparse.SetPixel(kW - 1 - y, y, {1, 1, 1, 1});
  }
  for (size_t i = 0; i < varied.Data().size(); ++i) {
    varied.Data()[i] = static_cast<uint8_t>(i * 7 + i / 192);
  }
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) {
      const RGBA bands[] = {{0.9, 0.9, 0.92, 1}, {0.85, 0.4, 0.1, 1}, {1, 1, 1, 1},
                            {0.3, 0.6, 0.2, 0.8}, {0.2, 0.4, 0.8, 0.3}};
      banded.SetPixel(x, y, bands[(x % 2 == 0 ? y / 3 : y / 5) % std::size(bands)]);
    }
  }
  SoftwareRenderer r(kW, kH);
  int filled = 0;
  for (const auto& size : sizes) {
    for (const auto& origin : origins) {
      for (const double ox : offsets) {
        for (const double oy : offsets) {
          const double x = origin[0] + ox, y = origin[1] + oy, w = size[0], h = size[1];
          const auto [lines, rounded, more] = RectangleLayouts(x, y, w, h);
          for (const Path* shape : {&lines, &rounded}) {
            std::vector<raster::PathVerb> verbs;
            std::vector<float> points;
            detail::appendCorePath(*shape, verbs, points);
            ASSERT_TRUE(detail::axisRectangle(verbs, points).has_value());
          }
          std::vector<raster::PathVerb> verbs;
          std::vector<float> points;
          detail::appendCorePath(more, verbs, points);
          ASSERT_FALSE(detail::axisRectangle(verbs, points).has_value());
          const Look& look = looks[static_cast<size_t>(filled) % std::size(looks)];
          const Pixmap& base = filled % 3 == 0 ? varied : filled % 3 == 1 ? banded : sparse;
          Paint paint = NewPaint();
          look.set(paint);
          Pixmap want = base;
          (void)want.Data();  // knowing nothing clear, every pixel is blended
          ASSERT_TRUE(r.Fill(want, more, paint).has_value());
          for (const Path* shape : {&lines, &rounded}) {
            Pixmap got = base;
            ASSERT_TRUE(r.Fill(got, *shape, paint).has_value());
            ASSERT_TRUE(std::equal(got.Data().begin(), got.Data().end(), want.Data().begin()))
                << look.name << " " << x << "," << y << " " << w << "x" << h
                << (shape == &lines ? " lines" : " rounded") << " on target " << filled % 3;
          }
          ++filled;
        }
      }
    }
  }
  EXPECT_EQ(filled, static_cast<int>(std::size(sizes) * std::size(origins) * std::size(offsets) *
                                     std::size(offsets)));
}

// Seeded sequences of axis-aligned rectangles through one renderer, as a chart draws its
// bars, markers and cells: each filled in both layouts the library builds rectangles in and
// checked, fill by fill, against the same outline with one more point, which the cell
// filler takes through its own renderer. Thin, small, 16 px and large rectangles at eighths
// of a pixel and anywhere, partly off the target, often the last one again moved or in
// another colour; colours opaque, translucent, nearly opaque and at random, some with a
// channel whose byte over transparent black lies a hair from a whole number at the
// rectangle's left side; over transparent black that the target knows is clear, flat
// colour with a few pixels of others over it, bands, and every byte. KIV_RECT_SEQUENCES
// sets how many sequences and KIV_RECT_FIRST the first seed.
TEST_F(SoftwareRendererTest, SeededRectangleSequencesFillAsTheCellFillerDoes) {
  const uint64_t sequences = ::base::testing::EnvCount("KIV_RECT_SEQUENCES", 300),
                 first = ::base::testing::EnvCount("KIV_RECT_FIRST", 1);
  for (uint64_t seed = first; seed < first + sequences; ++seed) {
    std::mt19937_64 rng(seed);
    const auto uniform = [&](double lo, double hi) {
      return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    const int64_t w = pick(5) == 0 ? 250 + pick(60) : 16 + pick(90);
    const int64_t h = 16 + pick(80);
    const uint32_t palette[] = {0, static_cast<uint32_t>(rng()), 0xFFFFFFFFu, 0xFF336699u};
    const int ground = pick(5);
    Pixmap base = NewPixmap(w, h);  // clear, and known to be
    if (ground != 0) {
      const std::span<uint8_t> bytes = base.Data();
      for (int64_t i = 0; i < w * h; ++i) {
        const int64_t x = i % w, y = i / w;
        uint32_t v = palette[1];
        switch (ground) {
          case 1: v = pick(30) == 0 ? palette[static_cast<size_t>(pick(4))] : palette[1]; break;
          case 2: v = palette[static_cast<size_t>((x % 2 == 0 ? y / 3 : y / 5) % 4)]; break;
          case 3: v = static_cast<uint32_t>(rng()); break;
          default: v = pick(6) == 0 ? palette[3] : 0; break;
        }
        std::memcpy(bytes.data() + 4 * i, &v, 4);
      }
    }
    Pixmap lines = base, rounded = base, want = base;
    (void)want.Data();  // knowing nothing clear, every pixel is blended
    SoftwareRenderer r(w, h), cells(w, h);
    double x = 0, y = 0, rw = 1, rh = 1;
    RGBA colour{0.2, 0.4, 0.8, 1};
    const int fills = 1 + pick(20);
    for (int f = 0; f < fills; ++f) {
      if (f == 0 || pick(3) != 0) {
        const auto side = [&] {
          switch (pick(5)) {
            case 0: return 0.9;
            case 1: return 1.0 + pick(15);
            case 2: return std::floor(uniform(0.1, 24) * 8) / 8;
            case 3: return 16.0;
            default: return uniform(0.1, 0.9 * static_cast<double>(w));
          }
        };
        rw = side();
        rh = pick(3) == 0 ? rw : side();
        const auto at = [&](double limit, double extent) {
          const double v = uniform(-extent / 2, limit);
          switch (pick(3)) {
            case 0: return std::floor(v);
            case 1: return std::floor(v * 8) / 8;
            default: return v;
          }
        };
        x = at(static_cast<double>(w), rw);
        y = at(static_cast<double>(h), rh);
      } else {
        // The last one moved by whole pixels (a row of cells), or where it was.
        x += pick(2) == 0 ? rw : 0;
        y += pick(3) - 1;
      }
      if (f == 0 || pick(2) == 0) {
        double alpha = 1;
        switch (pick(4)) {
          case 0: alpha = uniform(0, 1); break;
          case 1: alpha = 0.999; break;
          default: break;
        }
        // The left side's coverage, for a channel a hair below a whole byte over 0 there.
        const double left = std::min(rw, std::ceil(x) - x);
        const auto channel = [&] {
          const double sa = alpha * left;
          switch (pick(5)) {
            case 0: return 0.0;
            case 1: return 1.0;
            case 2: {
              const double c = (1 + pick(254) - std::ldexp(1.0, -18 - pick(24))) / 255 / sa;
              return sa > 0 && c <= 1 ? c : uniform(0, 1);
            }
            default: return uniform(0, 1);
          }
        };
        colour = {channel(), channel(), channel(), alpha};
      }
      const RectanglePaths paths = RectangleLayouts(x, y, rw, rh);
      const Paint paint = SolidPaint(colour);
      ASSERT_TRUE(r.Fill(lines, paths.lines, paint).has_value());
      ASSERT_TRUE(r.Fill(rounded, paths.rounded, paint).has_value());
      ASSERT_TRUE(cells.Fill(want, paths.more, paint).has_value());
      const auto same = [&](const Pixmap& got) {
        return std::ranges::equal(got.Data(), std::as_const(want).Data());
      };
      ASSERT_TRUE(same(lines) && same(rounded))
          << "seed " << seed << " fill " << f << ": " << std::hexfloat << x << "," << y << " "
          << rw << "x" << rh << " colour " << colour.R << " " << colour.G << " " << colour.B
          << " " << colour.A << std::defaultfloat << " target " << w << "x" << h << " ground "
          << ground << (same(lines) ? " (corners)" : " (lines)");
    }
  }
}

// Straight lines along the axes of a 40 x 36 target, both ways round, one past its sides.
struct AxisLine {
  double x0, y0, x1, y1;
};
constexpr AxisLine kAxisLines[] = {
    {2, 5, 30, 5}, {31, 4, 6, 4}, {7, 2, 7, 33}, {20, 40, 20, -3}, {-4, 30, 50, 30}};

// A w x h target of ever-changing bytes.
Pixmap VariedPixmap(int64_t w, int64_t h) {
  Pixmap pm = NewPixmap(w, h);
  for (size_t i = 0; i < pm.Data().size(); ++i) pm.Data()[i] = static_cast<uint8_t>(i * 5 + i / 160);
  return pm;
}

TEST_F(SoftwareRendererTest, AxisAlignedStrokesFillAsTheCellFillerDoes) {
  // A straight stroke along an axis outlines a rectangle and is filled by its edge columns
  // and rows; the same line through a point in its middle is stroked through the cell
  // filler. Every alignment, width and cap that outlines a rectangle: the same bytes.
  constexpr int64_t kW = 40, kH = 36;
  const double offsets[] = {0, 0.2, 0.5, 0.75};
  const double widths[] = {0.4, 1, 1.5, 3};
  const Pixmap base = VariedPixmap(kW, kH);
  SoftwareRenderer r(kW, kH);
  for (const AxisLine& l : kAxisLines) {
    for (const double o : offsets) {
      for (const double width : widths) {
        for (const LineCap cap : {LineCap::Butt, LineCap::Square}) {
          Paint paint = SolidPaint({0.1, 0.3, 0.7, 0.6});
          paint.LineWidth = width;
          paint.LineCap = cap;
          Path straight = NewPath();
          straight.MoveTo(l.x0 + o, l.y0 + o);
          straight.LineTo(l.x1 + o, l.y1 + o);
          Path through = NewPath();
          through.MoveTo(l.x0 + o, l.y0 + o);
          through.LineTo((l.x0 + l.x1) / 2 + o, (l.y0 + l.y1) / 2 + o);
          through.LineTo(l.x1 + o, l.y1 + o);
          Pixmap got = base, want = base;
          ASSERT_TRUE(r.Stroke(got, straight, paint).has_value());
          ASSERT_TRUE(r.Stroke(want, through, paint).has_value());
          ASSERT_TRUE(std::equal(got.Data().begin(), got.Data().end(), want.Data().begin()))
              << l.x0 << "," << l.y0 << " to " << l.x1 << "," << l.y1 << " offset " << o
              << " width " << width << " cap " << static_cast<int>(cap);
        }
      }
    }
  }
}

TEST_F(SoftwareRendererTest, DashedAxisAlignedStrokesFillAsTheCellFillerDoes) {
  // The dashes of a straight stroke along an axis outline rectangles, filled one by one
  // when no two reach a common pixel; the cell filler adds the coverage of dashes that
  // share one. The whole outline filled through the cell filler is the reference, at every
  // alignment, pattern (gaps under a pixel among them), offset, hairline width, cap,
  // direction, on and off the target, translucent, opaque and under a clip.
  constexpr int64_t kW = 40, kH = 36;
  const double alignments[] = {0, 0.25, 0.5, 0.8};
  const double widths[] = {0.5, 1, 1.5};
  const std::vector<double> patterns[] = {{3, 3}, {2, 0.5}, {1, 0.25}, {4, 1}, {0.5, 0.5},
                                          {3, 0.9}, {0, 2}, {2.5, 1.7, 0.3, 1.1}};
  const double dashOffsets[] = {0, 1.3};
  const Pixmap base = VariedPixmap(kW, kH);
  SoftwareRenderer r(kW, kH);
  int separate = 0, cases = 0;
  for (const AxisLine& l : kAxisLines) {
    for (const double a : alignments) {
      for (const double width : widths) {
        for (const std::vector<double>& pattern : patterns) {
          for (const double dashOffset : dashOffsets) {
            for (const LineCap cap : {LineCap::Butt, LineCap::Square}) {
              // Translucent, opaque and clipped in turn.
              const int look = cases++ % 3;
              Paint paint = SolidPaint({0.1, 0.3, 0.7, look == 1 ? 1 : 0.6});
              if (look == 2) {
                paint.ClipCoverage = [](double x, double y) -> uint8_t {
                  return static_cast<uint8_t>(x * 7 + y * 3);
                };
              }
              paint.Stroke = kiv::Stroke{.Width = width, .Cap = cap, .Join = LineJoin::Miter,
                                         .MiterLimit = 10,
                                         .Dash = kiv::Dash{.Array = pattern, .Offset = dashOffset}};
              Path line = NewPath();
              line.MoveTo(l.x0 + a, l.y0 + a);
              line.LineTo(l.x1 + a, l.y1 + a);
              Pixmap got = base, want = base;
              ASSERT_TRUE(r.Stroke(got, line, paint).has_value());
              // The reference: the stroke's outline, as the renderer makes it, filled whole.
              const detail::strokeWidth sw = detail::deviceStrokeWidth(paint);
              Paint fill = detail::withCoverage(paint, sw.coverage);
              std::vector<stroke::PathElement> input;
              detail::appendStrokeInput(line, fill, sw.geometry, kW, kH, input);
              stroke::StrokeExpander e({.Width = sw.geometry,
                                        .Cap = cap == LineCap::Butt ? stroke::LineCapButt
                                                                    : stroke::LineCapSquare,
                                        .Join = stroke::LineJoinMiter,
                                        .MiterLimit = 10});
              const Path outline = detail::convertStrokeElementsToPath(e.Expand(input));
              fill.Stroke.reset();
              fill.FillRule = FillRule::NonZero;
              ASSERT_TRUE(r.Fill(want, outline, fill).has_value());
              const auto trace = [&] {
                return testing::Message()
                       << l.x0 << "," << l.y0 << " to " << l.x1 << "," << l.y1 << " aligned "
                       << a << " width " << width << " pattern " << testing::PrintToString(pattern)
                       << " offset " << dashOffset << " cap " << static_cast<int>(cap)
                       << " look " << look;
              };
              ASSERT_TRUE(std::ranges::equal(std::as_const(got).Data(), std::as_const(want).Data()))
                  << trace();
              // Butt dashes with gaps of a pixel and more keep apart: those are filled one by
              // one. (A square cap outlines its rectangle with more points: the cell filler.)
              const raster::ScenePathAdapter core = detail::convertKivPathToCorePath(outline);
              std::vector<std::array<float, 4>> rects;
              const bool apart = detail::separateAxisRectangles(core.Verbs(), core.Points(), kW,
                                                                kH, rects);
              double minGap = pattern[1];
              for (size_t i = 3; i < pattern.size(); i += 2) minGap = std::min(minGap, pattern[i]);
              if (cap == LineCap::Butt && minGap >= 1) {
                EXPECT_TRUE(apart) << trace();
              }
              separate += apart;
            }
          }
        }
      }
    }
  }
  // Gaps under a pixel put dashes on common pixels: some strokes take the cell filler.
  EXPECT_GT(separate, cases / 3);
  EXPECT_LT(separate, cases);
}

TEST_F(SoftwareRendererTest, StreamedRunsStoreTheSameBytes) {
  // On a target large enough to stream long opaque runs, rectangles at every alignment
  // of a run's start and end against the streamed 64-byte lines (and runs too short to
  // stream) store the colour on exactly their pixels, and a shape through the cell
  // filler gives the bytes it gives on a target too small to stream.
  // The least size streamed follows the processor's last-level cache: here the least of all.
  struct leastStreamed {
    leastStreamed() : setting(detail::setStreamedTargetBytes(detail::kStreamedTargetBytes)) {}
    ~leastStreamed() { detail::setStreamedTargetBytes(setting); }
    leastStreamed(const leastStreamed&) = delete;
    leastStreamed& operator=(const leastStreamed&) = delete;
    size_t setting;
  } const least;
  constexpr int64_t kWidth = 2048, kHeight = 1100, kSmallWidth = 1000, kQuadRows = kHeight;
  ASSERT_GE(static_cast<size_t>(kWidth * kHeight * 4), detail::streamedTargetBytes());
  ASSERT_LT(static_cast<size_t>(kSmallWidth * kHeight * 4), detail::streamedTargetBytes());
  const auto bytes = [](const Pixmap& pm) { return std::as_const(pm).Data().data(); };
  // Rows [y0, y1) of a and b (of kWidth pixels) hold the same bytes.
  const auto sameRows = [&](const Pixmap& a, const Pixmap& b, int64_t y0, int64_t y1) {
    return std::equal(bytes(a) + y0 * kWidth * 4, bytes(a) + y1 * kWidth * 4,
                      bytes(b) + y0 * kWidth * 4);
  };
  // Pixels [x0, x1) of row y of a (kWidth pixels across) are those from `from` on.
  const auto samePixels = [&](const Pixmap& a, int64_t y, int64_t x0, int64_t x1,
                              const uint8_t* from) {
    const uint8_t* row = bytes(a) + (y * kWidth + x0) * 4;
    return std::equal(row, row + (x1 - x0) * 4, from);
  };
  const RGBA colour{0.85, 0.4, 0.1, 1};
  const auto background = [](Pixmap& pm) {
    for (size_t i = 0; i < pm.Data().size(); ++i) {
      pm.Data()[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
  };
  Pixmap pm = NewPixmap(kWidth, kHeight), before = NewPixmap(kWidth, kHeight);
  background(before);
  const Bytes solid = {OverDouble(colour.R, 1, 0), OverDouble(colour.G, 1, 0),
                       OverDouble(colour.B, 1, 0), 255};
  struct Case {
    int64_t x, y, w, h;
  };
  const int64_t runPixels = detail::kStreamedRunBytes / 4;
  const Case cases[] = {
      {0, 0, runPixels, 3},                 // from a line's start, exactly long enough
      {1, 5, runPixels, 2},                 // a line's start missed by a pixel
      {15, 9, runPixels + 1, 2},            // ending a pixel into a line
      {3, 20, 1000, 4},                     // odd start and length
      {16, 30, runPixels - 1, 2},           // one pixel too short to stream
      {1, 40, kWidth - 1, 3},               // to the end of the row, not its start
      {0, 50, kWidth - 17, 2},              // from the row's start, not to its end
      {kWidth - 300, kHeight - 2, 300, 2},  // the target's last pixels
  };
  SoftwareRenderer r(kWidth, kHeight);
  r.SetRasterizerMode(RasterizerMode::Analytic);
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << "rectangle " << t.x << ", " << t.y << ", " << t.w << " x "
                                    << t.h);
    std::copy(before.Data().begin(), before.Data().end(), pm.Data().begin());
    Path rect = NewPath();
    rect.Rectangle(static_cast<double>(t.x), static_cast<double>(t.y), static_cast<double>(t.w),
                   static_cast<double>(t.h));
    ASSERT_TRUE(r.Fill(pm, rect, SolidPaint(colour)).has_value());
    ASSERT_TRUE(sameRows(pm, before, 0, t.y));
    ASSERT_TRUE(sameRows(pm, before, t.y + t.h, kHeight));
    std::vector<uint8_t> solidRow;
    for (int64_t x = 0; x < t.w; ++x) solidRow.insert(solidRow.end(), solid.begin(), solid.end());
    for (int64_t y = t.y; y < t.y + t.h; ++y) {
      const uint8_t* was = bytes(before) + y * kWidth * 4;
      ASSERT_TRUE(samePixels(pm, y, 0, t.x, was)) << "row " << y;
      ASSERT_TRUE(samePixels(pm, y, t.x, t.x + t.w, solidRow.data())) << "row " << y;
      ASSERT_TRUE(samePixels(pm, y, t.x + t.w, kWidth, was + (t.x + t.w) * 4)) << "row " << y;
    }
  }
  // A quadrilateral within the small target's columns: runs at every start and length.
  Path quad = NewPath();
  quad.MoveTo(10.3, 20.7);
  quad.LineTo(980.2, 3.1);
  quad.LineTo(930.6, 1090.4);
  quad.LineTo(40.9, 1000.5);
  quad.Close();
  std::copy(before.Data().begin(), before.Data().end(), pm.Data().begin());
  ASSERT_TRUE(r.Fill(pm, quad, SolidPaint(colour)).has_value());
  Pixmap small = NewPixmap(kSmallWidth, kQuadRows);
  for (int64_t y = 0; y < kQuadRows; ++y) {
    std::copy_n(bytes(before) + y * kWidth * 4, kSmallWidth * 4,
                small.Data().begin() + y * kSmallWidth * 4);
  }
  SoftwareRenderer smallRenderer(kSmallWidth, kQuadRows);
  smallRenderer.SetRasterizerMode(RasterizerMode::Analytic);
  ASSERT_TRUE(smallRenderer.Fill(small, quad, SolidPaint(colour)).has_value());
  ASSERT_TRUE(sameRows(pm, before, kQuadRows, kHeight));
  for (int64_t y = 0; y < kQuadRows; ++y) {
    ASSERT_TRUE(samePixels(pm, y, 0, kSmallWidth, bytes(small) + y * kSmallWidth * 4))
        << "row " << y;
    ASSERT_TRUE(samePixels(pm, y, kSmallWidth, kWidth, bytes(before) + (y * kWidth + kSmallWidth) * 4))
        << "row " << y;
  }
}

TEST_F(SoftwareRendererTest, ClipCoverageScalesOrSkips) {
  auto filler = std::make_shared<FakeFiller>(
      std::vector<FakeFiller::Hit>{{0, 0, 255}, {1, 0, 255}, {9, 9, 255}, {-1, 0, 255}});
  RegisterCoverageFiller(filler);
  SoftwareRenderer r(4, 4);
  r.SetRasterizerMode(RasterizerMode::TileCompute);  // not forceable: used directly
  Pixmap pm = NewPixmap(4, 4);
  pm.Clear({0, 0, 1, 1});
  Paint paint = SolidPaint({1, 0, 0, 1});
  paint.ClipCoverage = [](double x, double y) -> uint8_t {
    return x == 0.5 && y == 0.5 ? 128 : 0;
  };
  ASSERT_TRUE(r.Fill(pm, NewPath(), paint).has_value());
  EXPECT_EQ(PixelAt(pm, 0, 0), (Bytes{128, 0, 127, 255}));
  EXPECT_EQ(PixelAt(pm, 1, 0), (Bytes{0, 0, 255, 255}));
}

TEST_F(SoftwareRendererTest, ChoosesTheFiller) {
  // 40 elements in a 100 x 100 box exceed the threshold of 32; 30 do not.
  const auto polygon = [](int n) {
    Path p = NewPath();
    p.MoveTo(100, 50);
    for (int i = 1; i < n; ++i) {
      const double a = i * 2 * kPi / (n - 1);
      p.LineTo(50 + 50 * std::cos(a), 50 + 50 * std::sin(a));
    }
    return p;
  };
  const Path big = polygon(40), small = polygon(30);
  EXPECT_EQ(big.Elements().size(), 40u);
  EXPECT_EQ(detail::adaptiveThreshold(100 * 100), 32);
  EXPECT_EQ(detail::adaptiveThreshold(16 * 32), 90);
  EXPECT_EQ(detail::adaptiveThreshold(0), 256);
  EXPECT_TRUE(detail::shouldUseTileRasterizer(big));
  EXPECT_FALSE(detail::shouldUseTileRasterizer(small));

  Pixmap pm = NewPixmap(120, 120);
  SoftwareRenderer r(120, 120);
  ASSERT_TRUE(r.Fill(pm, big, SolidPaint({1, 0, 0, 1})).has_value());  // no filler: analytic
  EXPECT_EQ(PixelAt(pm, 50, 50), (Bytes{255, 0, 0, 255}));

  auto filler = std::make_shared<FakeFiller>();
  RegisterCoverageFiller(filler);
  Paint eo = SolidPaint({1, 0, 0, 1});
  eo.FillRule = FillRule::EvenOdd;
  ASSERT_TRUE(r.Fill(pm, big, eo).has_value());
  EXPECT_EQ(filler->calls, 1);
  EXPECT_EQ(filler->lastRule, FillRule::EvenOdd);
  ASSERT_TRUE(r.Fill(pm, small, eo).has_value());
  EXPECT_EQ(filler->calls, 1);
  r.SetRasterizerMode(RasterizerMode::Analytic);
  ASSERT_TRUE(r.Fill(pm, big, eo).has_value());
  EXPECT_EQ(filler->calls, 1);

  // A forceable filler hands over its sparse filler; a missing compute filler falls back.
  auto forced = std::make_shared<ForcedFiller>();
  RegisterCoverageFiller(forced);
  r.SetRasterizerMode(RasterizerMode::SparseStrips);
  ASSERT_TRUE(r.Fill(pm, small, eo).has_value());
  EXPECT_EQ(forced->sparse->calls, 1);
  EXPECT_EQ(forced->self.calls, 0);
  r.SetRasterizerMode(RasterizerMode::TileCompute);
  Pixmap fresh = NewPixmap(120, 120);
  ASSERT_TRUE(r.Fill(fresh, small, eo).has_value());
  EXPECT_EQ(forced->self.calls, 0);
  EXPECT_EQ(PixelAt(fresh, 50, 50), (Bytes{255, 0, 0, 255}));

  // In automatic mode a forceable filler is never used: its fillers are slower than the
  // cell filler on every measured path, thousands of lines crossing many columns included.
  forced->compute = std::make_shared<FakeFiller>();
  const auto zigzag = [](int n, double dx) {
    Path p = NewPath();
    p.MoveTo(0, 0);
    for (int i = 1; i < n; ++i) p.LineTo(i % 2 == 0 ? 0 : dx, i * 0.02);
    p.Close();
    return p;
  };
  struct Case {
    const char* name;
    Path path;
    bool stroke;
    int64_t insideX = 1, insideY = 1;  // a pixel the outline covers
  };
  const Case cases[] = {
      {"complex by the element rule", big, false, 50, 50},
      {"many long lines", zigzag(4000, 100), false},
      {"too few long lines", zigzag(3000, 100), false},
      {"many short lines", zigzag(4000, 10), false},
      {"stroked long lines", zigzag(4000, 100), true},
      {"stroked short lines", zigzag(4000, 2), true},
  };
  r.SetRasterizerMode(RasterizerMode::Auto);
  for (const Case& c : cases) {
    forced->compute->calls = 0;
    Pixmap target = NewPixmap(120, 120);
    Paint paint = SolidPaint({1, 0, 0, 1});
    ASSERT_TRUE(c.stroke ? r.Stroke(target, c.path, paint) : r.Fill(target, c.path, paint));
    EXPECT_EQ(forced->compute->calls, 0) << c.name;
    EXPECT_EQ(forced->self.calls, 0) << c.name;
    EXPECT_EQ(forced->sparse->calls, 1) << c.name;
    // Declined, the fill is the cell filler's.
    EXPECT_NE(PixelAt(target, c.insideX, c.insideY)[3], 0) << c.name;
  }
}

TEST_F(SoftwareRendererTest, FillsAnalyticallyWithTheFillRule) {
  Path p = NewPath();
  p.Rectangle(0, 0, 6, 6);
  p.Rectangle(3, 3, 6, 6);
  for (const auto& [rule, want] : {std::pair{FillRule::NonZero, 255}, {FillRule::EvenOdd, 0}}) {
    Pixmap pm = NewPixmap(10, 10);
    SoftwareRenderer r(10, 10);
    Paint paint = SolidPaint({0, 1, 0, 1});
    paint.FillRule = rule;
    ASSERT_TRUE(r.Fill(pm, p, paint).has_value());
    EXPECT_EQ(PixelAt(pm, 4, 4)[1], want);
    EXPECT_EQ(PixelAt(pm, 1, 1)[1], 255);
    EXPECT_EQ(PixelAt(pm, 9, 1)[3], 0);
  }
  // A square partly outside the pixmap: the inside part is drawn, nothing wraps.
  Pixmap pm = NewPixmap(10, 10);
  SoftwareRenderer r(10, 10);
  Path out = NewPath();
  out.Rectangle(-50, 7, 200, 500);
  ASSERT_TRUE(r.Fill(pm, out, SolidPaint({0, 0, 1, 1})).has_value());
  for (int64_t x = 0; x < 10; ++x) {
    EXPECT_EQ(PixelAt(pm, x, 6)[3], 0);
    EXPECT_EQ(PixelAt(pm, x, 7)[2], 255);
  }
}

// The exact area of the disk (cx, cy, r) inside pixel (px, py), by midpoint
// integration of its chord over thin columns.
double DiskAreaInPixel(double cx, double cy, double r, int64_t px, int64_t py) {
  constexpr int kSteps = 4000;
  double area = 0;
  for (int i = 0; i < kSteps; ++i) {
    const double x = static_cast<double>(px) + (i + 0.5) / kSteps;
    const double h2 = r * r - (x - cx) * (x - cx);
    if (h2 <= 0) continue;
    const double h = std::sqrt(h2);
    const double lo = std::max(cy - h, static_cast<double>(py));
    const double hi = std::min(cy + h, static_cast<double>(py) + 1);
    if (hi > lo) area += (hi - lo) / kSteps;
  }
  return area;
}

// Where a circle's curves end (its top, bottom, left and right points), the segments on
// either side meet inside one sub-scanline; continuing either past its end would cross
// the other and cancel coverage that lies inside the circle.
TEST_F(SoftwareRendererTest, CircleExtremePointsMatchTheExactArea) {
  struct Circle {
    double cx, cy, r;
  };
  const Circle circles[] = {{212.84, 109.168, 10.484}, {60.5, 40.25, 3.3},
                            {100.125, 80.9, 25.7},     {130.01, 70.99, 60.2},
                            {40.3, 120.62, 7.77},      {180.77, 50.06, 15.5}};
  constexpr int kTolerance = 32;
  SoftwareRenderer r(256, 200);  // one renderer: each fill must leave its filler clean
  for (const Circle& c : circles) {
    Pixmap pm = NewPixmap(256, 200);
    Path p = NewPath();
    p.Circle(c.cx, c.cy, c.r);
    ASSERT_TRUE(r.Fill(pm, p, SolidPaint({1, 1, 1, 1})).has_value());
    const auto cell = [](double v) { return static_cast<int64_t>(std::floor(v)); };
    const std::pair<int64_t, int64_t> extremes[] = {
        {cell(c.cx), cell(c.cy - c.r)}, {cell(c.cx), cell(c.cy + c.r)},
        {cell(c.cx - c.r), cell(c.cy)}, {cell(c.cx + c.r), cell(c.cy)}};
    for (const auto& [x, y] : extremes) {
      // The pixel itself and its horizontal neighbours, which share the end segments.
      for (int64_t dx = -1; dx <= 1; ++dx) {
        const double exact = DiskAreaInPixel(c.cx, c.cy, c.r, x + dx, y) * 255;
        EXPECT_NEAR(PixelAt(pm, x + dx, y)[3], exact, kTolerance)
            << "circle (" << c.cx << ", " << c.cy << ", " << c.r << ") pixel (" << x + dx
            << ", " << y << ")";
      }
    }
  }
}

// The horizontal line from (x0, y) to (x1, y) stroked black with the paint's stroke into
// a w x 10 pixmap.
Pixmap StrokedLine(double x0, double x1, double y, int64_t w, Paint paint) {
  Path line = NewPath();
  line.MoveTo(x0, y);
  line.LineTo(x1, y);
  Pixmap pm = NewPixmap(w, 10);
  SoftwareRenderer r(w, 10);
  paint.SetBrush(SolidBrush{{0, 0, 0, 1}});
  EXPECT_TRUE(r.Stroke(pm, line, paint).has_value());
  return pm;
}

// A stroke thinner than a pixel keeps a one-pixel outline and carries the ink of its
// width, as exact area coverage gives it (black over white: 229, 191, 127, 63).
TEST_F(SoftwareRendererTest, ThinStrokesAreOnePixelWideAndAsFaintAsTheirWidth) {
  for (const double w : {0.1, 0.25, 0.3, 0.5, 0.75, 1.0}) {
    Paint paint = NewPaint();
    paint.LineWidth = w;
    paint.TransformScale = 1;
    const Pixmap pm = StrokedLine(1, 9, 5.5, 10, paint);
    EXPECT_NEAR(PixelAt(pm, 5, 5)[3], 255 * w, 1) << w;
    EXPECT_EQ(PixelAt(pm, 5, 4)[3], 0) << w;
    EXPECT_EQ(PixelAt(pm, 5, 6)[3], 0) << w;
  }
  // The scale of the transform counts: 0.25 user units at scale 2 are half a pixel.
  Paint paint = NewPaint();
  paint.LineWidth = 0.25;
  paint.TransformScale = 2;
  EXPECT_NEAR(PixelAt(StrokedLine(1, 9, 5.5, 10, paint), 5, 5)[3], 128, 1);
}

std::vector<std::pair<char, Point>> Describe(const Path& p) {
  std::vector<std::pair<char, Point>> out;
  for (const auto& e : p.Elements()) {
    if (const auto* m = std::get_if<MoveTo>(&e)) out.push_back({'M', m->Point});
    else if (const auto* l = std::get_if<LineTo>(&e)) out.push_back({'L', l->Point});
    else out.push_back({'?', {}});
  }
  return out;
}

TEST(DashPathTest, PatternsAndOffsets) {
  Path line = NewPath();
  line.MoveTo(0, 0);
  line.LineTo(40, 0);
  const Dash odd{{10}, 0};
  const Dash even{{10, 10}, 0};
  EXPECT_EQ(Describe(detail::dashPath(line, &odd)), Describe(detail::dashPath(line, &even)));

  const Dash offset{{10, 5}, 12};
  using D = std::vector<std::pair<char, Point>>;
  const D want = {{'M', {3, 0}},  {'L', {13, 0}}, {'M', {18, 0}},
                  {'L', {28, 0}}, {'M', {33, 0}}, {'L', {40, 0}}};
  EXPECT_EQ(Describe(detail::dashPath(line, &offset)), want);

  // A second subpath restarts the pattern at the offset.
  Path two = line;
  two.MoveTo(0, 10);
  two.LineTo(40, 10);
  const D got = Describe(detail::dashPath(two, &offset));
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[6], (std::pair<char, Point>{'M', {3, 10}}));

  const auto [index, position, inDash] = detail::dashStateAtOffset({10, 5}, -3);
  EXPECT_EQ(index, 1u);
  EXPECT_DOUBLE_EQ(position, 2);
  EXPECT_FALSE(inDash);
  EXPECT_EQ(detail::dashPath(line, nullptr), line);
  const Dash zeros{{0, 0}, 0};
  EXPECT_EQ(detail::dashPath(line, &zeros), line);
}

TEST(DashPathTest, ClosedSquareDashesItsClosingSide) {
  Path sq = NewPath();
  sq.Rectangle(0, 0, 10, 10);  // perimeter 40
  const Dash d{{6, 4}, 0};
  const Path dashed = detail::dashPath(sq, &d);
  int moves = 0;
  bool closingSideDashed = false;
  for (const auto& [kind, p] : Describe(dashed)) {
    ASSERT_NE(kind, '?');
    moves += kind == 'M';
    closingSideDashed |= kind == 'L' && p.X == 0 && p.Y > 0 && p.Y < 10;
  }
  EXPECT_EQ(moves, 4);
  EXPECT_TRUE(closingSideDashed);
  // The dash from 10 to 16 starts exactly at the corner (10, 0).
  EXPECT_EQ(Describe(dashed)[2], (std::pair<char, Point>{'M', {10, 0}}));
  EXPECT_EQ(Describe(dashed)[3], (std::pair<char, Point>{'L', {10, 6}}));
}

TEST_F(SoftwareRendererTest, DashesScaleWithTheTransform) {
  Path line = NewPath();
  line.MoveTo(0, 5);
  line.LineTo(60, 5);
  const auto render = [&](double dash, double width, double scale) {
    Pixmap pm = NewPixmap(64, 10);
    SoftwareRenderer r(64, 10);
    Paint paint = SolidPaint({0, 0, 0, 1});
    paint.Stroke = kiv::Stroke{width, LineCap::Butt, LineJoin::Miter, 10, Dash{{dash, dash}, 0}};
    paint.TransformScale = scale;
    EXPECT_TRUE(r.Stroke(pm, line, paint).has_value());
    return std::vector<uint8_t>(pm.Data().begin(), pm.Data().end());
  };
  EXPECT_EQ(render(4, 1, 2), render(8, 2, 1));
  EXPECT_EQ(render(4, 2, 0.5), render(2, 1, 1));
  EXPECT_NE(render(4, 1, 1), render(8, 1, 1));
}

// A dashed line mostly off the target draws, on the target, what the same pattern draws
// along just the visible part (started in phase); a pattern far finer than a pixel
// strokes solid.
TEST_F(SoftwareRendererTest, DashesOffTheTargetAndFinerThanAPixel) {
  const auto render = [&](Point from, Point to, std::vector<double> dash) {
    Pixmap pm = NewPixmap(200, 40);
    SoftwareRenderer r(200, 40);
    Paint paint = SolidPaint({0, 0, 0, 1});
    paint.Stroke = kiv::Stroke{3, LineCap::Square, LineJoin::Miter, 10, Dash{dash, 0}};
    paint.TransformScale = 1;
    Path line = NewPath();
    line.MoveTo(from.X, from.Y);
    line.LineTo(to.X, to.Y);
    EXPECT_TRUE(r.Stroke(pm, line, paint).has_value());
    return std::vector<uint8_t>(pm.Data().begin(), pm.Data().end());
  };
  // 1e6 is 76923 patterns of 13 and 1: the long line is in phase with one from -1.
  const std::vector<uint8_t> far = render({-1e6, 20.5}, {1e6, 20.5}, {9, 4});
  const std::vector<uint8_t> near = render({-1, 20.5}, {300, 20.5}, {9, 4});
  int worst = 0;
  for (size_t i = 0; i < far.size(); ++i) worst = std::max(worst, std::abs(far[i] - near[i]));
  EXPECT_LE(worst, 1);
  EXPECT_NE(near, render({-1, 20.5}, {300, 20.5}, {}));  // it is dashed
  EXPECT_EQ(render({10, 20}, {190, 20}, {1e-9, 1e-9}), render({10, 20}, {190, 20}, {}));
}

TEST_F(SoftwareRendererTest, StrokeOutlinesFillNonZeroWhateverThePaintsRule) {
  // Two overlapping parallel strokes: the overlap has winding 2 and must stay covered.
  Path p = NewPath();
  p.MoveTo(0, 5);
  p.LineTo(10, 5);
  p.MoveTo(0, 5.5);
  p.LineTo(10, 5.5);
  for (const bool viaFiller : {false, true}) {
    for (const FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
      auto filler = std::make_shared<FakeFiller>();
      RegisterCoverageFiller(viaFiller ? filler : nullptr);
      SCOPED_TRACE(testing::Message() << "filler " << viaFiller << " rule " << int(rule));
      Pixmap pm = NewPixmap(10, 10);
      SoftwareRenderer r(10, 10);
      r.SetRasterizerMode(viaFiller ? RasterizerMode::SparseStrips : RasterizerMode::Auto);
      Paint paint = SolidPaint({0, 0, 0, 1});
      paint.LineWidth = 2;
      paint.FillRule = rule;
      ASSERT_TRUE(r.Stroke(pm, p, paint).has_value());
      if (viaFiller) {
        EXPECT_EQ(filler->calls, 1);
        EXPECT_EQ(filler->lastRule, FillRule::NonZero);
        continue;
      }
      const std::array<int, 3> rows4to6 = {255, 255, 127};
      for (int i = 0; i < 3; ++i) EXPECT_EQ(PixelAt(pm, 5, 4 + i)[3], rows4to6[i]) << i;
    }
  }
}

TEST_F(SoftwareRendererTest, WideTargetsDrawAcrossTheirWholeWidth) {
  for (const auto& [w, h] : {std::pair<int64_t, int64_t>{10000, 16}, {70000, 4}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Pixmap pm = NewPixmap(w, h);
    SoftwareRenderer r(w, h);
    Path full = NewPath();
    full.Rectangle(0, 0, static_cast<double>(w), static_cast<double>(h));
    ASSERT_TRUE(r.Fill(pm, full, SolidPaint({0, 0, 1, 1})).has_value());
    for (const int64_t x : {int64_t{0}, int64_t{8191}, int64_t{8192}, w / 2, w - 1}) {
      EXPECT_EQ(PixelAt(pm, x, h - 1), (Bytes{0, 0, 255, 255})) << x;
    }
  }
  // A disc across the band seams and 8192 matches the same disc near the origin.
  const auto disc = [](int64_t w, double cx) {
    Pixmap pm = NewPixmap(w, 24);
    SoftwareRenderer r(w, 24);
    Path p = NewPath();
    p.Circle(cx, 12, 9.5);
    p.Circle(cx + 192, 12, 9.5);
    EXPECT_TRUE(r.Fill(pm, p, SolidPaint({1, 0, 0, 1})).has_value());
    return pm;
  };
  const Pixmap wide = disc(17000, 8000.25), near = disc(400, 100.25);
  for (int64_t y = 0; y < 24; ++y) {
    for (int64_t x = 0; x < 220; ++x) {
      const int got = PixelAt(wide, x + 7900, y)[3], want = PixelAt(near, x, y)[3];
      ASSERT_LE(std::abs(got - want), 1) << x << "," << y;
    }
  }
}

// A narrow target's outlines go into the edge builder as the expander makes them; one
// wider than a band lists them first and fills band by band. Both draw the same pixels.
TEST_F(SoftwareRendererTest, StrokesDrawTheSameOnNarrowAndWideTargets) {
  Path p = NewPath();
  p.Circle(30, 30, 12.5);
  p.MoveTo(50, 50);
  p.LineTo(70, 10);
  p.QuadraticTo(100, 5, 95, 40);
  p.CubicTo(80, 70, 60, 20, 110, 55);
  p.Close();
  p.MoveTo(5, 55);
  p.LineTo(40, 56.3);
  for (const LineJoin join : {LineJoin::Round, LineJoin::Miter}) {
    Paint paint = SolidPaint({0.2, 0.4, 0.8, 1});
    paint.LineWidth = 3.5;
    paint.LineJoin = join;
    paint.LineCap = LineCap::Round;
    const auto draw = [&](int64_t w) {
      Pixmap pm = NewPixmap(w, 60);
      SoftwareRenderer r(w, 60);
      EXPECT_TRUE(r.Stroke(pm, p, paint).has_value());
      return pm;
    };
    const Pixmap narrow = draw(120), wide = draw(8100);
    int64_t drawn = 0;
    for (int64_t y = 0; y < 60; ++y) {
      for (int64_t x = 0; x < 120; ++x) {
        ASSERT_EQ(PixelAt(wide, x, y), PixelAt(narrow, x, y)) << x << "," << y;
        drawn += PixelAt(narrow, x, y)[3] != 0 ? 1 : 0;
      }
    }
    EXPECT_GT(drawn, 500);
  }
}

TEST_F(SoftwareRendererTest, PatternTooFineToDrawStrokesUndashed) {
  Paint paint = NewPaint();
  paint.Stroke = kiv::Stroke{2, LineCap::Butt, LineJoin::Miter, 10, Dash{{1e-9, 1e-9}, 0}};
  const Pixmap pm = StrokedLine(0, 700, 5, 710, paint);
  for (const int x : {1, 350, 698}) EXPECT_EQ(PixelAt(pm, x, 5)[3], 255) << x;
  EXPECT_EQ(PixelAt(pm, 702, 5)[3], 0);
}

TEST_F(SoftwareRendererTest, NonFiniteAndHugePathsDrawWithoutHanging) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  Path p = NewPath();
  p.MoveTo(2, 2);
  p.LineTo(nan, 5);
  p.LineTo(18, 2);
  p.QuadraticTo(inf, 3, 18, 18);
  p.CubicTo(1, -inf, 4, nan, 18, 18);
  p.LineTo(18, 18);
  p.LineTo(2, 18);
  p.LineTo(1e300, -1e300);
  p.Close();
  Pixmap pm = NewPixmap(20, 20);
  SoftwareRenderer r(20, 20);
  Paint paint = SolidPaint({1, 0, 0, 1});
  ASSERT_TRUE(r.Fill(pm, p, paint).has_value());
  EXPECT_EQ(PixelAt(pm, 3, 10)[0], 255);
  paint.LineWidth = 3;
  paint.LineJoin = LineJoin::Round;
  paint.LineCap = LineCap::Round;
  ASSERT_TRUE(r.Stroke(pm, p, paint).has_value());
  paint.Stroke = kiv::Stroke{2, LineCap::Square, LineJoin::Miter, 4, Dash{{1e-300, 3}, nan}};
  ASSERT_TRUE(r.Stroke(pm, p, paint).has_value());

  // Dash flattening of a curve whose control point no tolerance can reach is bounded.
  Path wild = NewPath();
  wild.MoveTo(0, 0);
  wild.QuadraticTo(1e300, 1e300, 10, 10);
  wild.CubicTo(-1e300, 5, 5, 1e300, 20, 0);
  const Dash coarse{{1e299, 1e299}, 0};
  EXPECT_GT(detail::dashPath(wild, &coarse).Elements().size(), 0u);

  // A dash far too fine for a very long line stops after a bounded number of pieces.
  Path longLine = NewPath();
  longLine.MoveTo(0, 0);
  longLine.LineTo(1e15, 0);
  const Dash fine{{1, 1}, 0};
  EXPECT_LE(detail::dashPath(longLine, &fine).Elements().size(),
            static_cast<size_t>(detail::kMaxDashSteps) + 2);
}

TEST_F(SoftwareRendererTest, ManyTinySegments) {
  const auto circle = [](int n) {
    Path p = NewPath();
    p.MoveTo(50, 10);
    for (int i = 1; i < n; ++i) {
      const double a = i * 2 * kPi / n;
      p.LineTo(50 + 40 * std::sin(a), 50 - 40 * std::cos(a));
    }
    p.Close();
    return p;
  };
  SoftwareRenderer r(100, 100);
  Pixmap pm = NewPixmap(100, 100);
  ASSERT_TRUE(r.Fill(pm, circle(1000000), SolidPaint({0, 0, 1, 1})).has_value());
  EXPECT_EQ(PixelAt(pm, 50, 50)[2], 255);
  Pixmap stroked = NewPixmap(100, 100);
  ASSERT_TRUE(r.Stroke(stroked, circle(200000), SolidPaint({0, 0, 1, 1})).has_value());
  EXPECT_EQ(PixelAt(stroked, 50, 50)[2], 0);
  EXPECT_GT(PixelAt(stroked, 50, 10)[2], 100);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A colour that varies per pixel, so that no solid-colour path is taken.
class VaryingAlphaStripes final : public Pattern {
 public:
  RGBA ColorAt(double x, double y) const override {
    return {std::fmod(x, 7) / 7, 0.5, std::fmod(y, 5) / 5, 0.3 + std::fmod(x + y, 3) / 5};
  }
};

TEST_F(SoftwareRendererTest, StoresOntoClearPixelsTheBytesOfABlendOverThem) {
  // A pixmap that knows it is clear stores what a blend over clear pixels gives; one with
  // the same zero bytes that has forgotten it blends. Every paint kind, shapes at every
  // quarter-pixel alignment, a second shape partly over the first, and a clear between.
  constexpr int64_t kSize = 96;
  Paint pattern = NewPaint();
  pattern.Brush.reset();
  pattern.Pattern = std::make_shared<VaryingAlphaStripes>();
  Paint clipped = SolidPaint({0.3, 0.6, 0.9, 0.7});
  clipped.ClipCoverage = [](double x, double y) {
    return static_cast<uint8_t>(x < 40 ? 255 : (x < 60 ? static_cast<int>(y) * 2 : 0));
  };
  Paint dashed = SolidPaint({0.1, 0.2, 0.3, 0.6});
  dashed.Stroke = kiv::Stroke{.Width = 0.6, .Dash = kiv::Dash{.Array = {3.5, 1.25}}};
  const struct {
    const char* name;
    Paint paint;
  } paints[] = {
      {"opaque", SolidPaint({0.8, 0.25, 0.1, 1})},
      {"half", SolidPaint({0.2, 0.4, 0.8, 0.5})},
      {"faint", SolidPaint({1, 0, 0.5, 0.004})},
      {"channel above 1", SolidPaint({1.5, 0.3, 0.2, 0.6})},
      {"pattern", pattern},
      {"clipped", clipped},
      {"thin dashed stroke", dashed},
  };
  for (const auto& p : paints) {
    for (int align = 0; align < 16; ++align) {
      SCOPED_TRACE(testing::Message() << p.name << ", alignment " << align);
      const double ox = (align % 4) * 0.25, oy = (align / 4) * 0.25;
      Path first = NewPath(), second = NewPath();
      first.Rectangle(10 + ox, 12 + oy, 50.5, 40);
      second.MoveTo(30 + oy, 5 + ox);
      second.LineTo(90.3, 40 + ox);
      second.LineTo(20, 90 - oy);
      second.Close();
      second.Rectangle(70 + ox, 70, 10, 10 + oy);
      Pixmap known = NewPixmap(kSize, kSize), forgotten = NewPixmap(kSize, kSize);
      (void)forgotten.Data();
      SoftwareRenderer r(kSize, kSize);
      const auto draw = [&](Pixmap& pm, const Path& path) {
        ASSERT_TRUE((p.paint.Stroke ? r.Stroke(pm, path, p.paint) : r.Fill(pm, path, p.paint))
                        .has_value());
      };
      for (const Path* path : {&first, &second}) {
        draw(known, *path);
        draw(forgotten, *path);
        ASSERT_TRUE(std::ranges::equal(std::as_const(known).Data(),
                                       std::as_const(forgotten).Data()));
      }
      known.Clear(Transparent);
      ASSERT_TRUE(std::ranges::all_of(std::as_const(known).Data(), [](uint8_t b) { return b == 0; }));
      std::ranges::fill(forgotten.Data(), uint8_t{0});
      draw(known, second);
      draw(forgotten, second);
      ASSERT_TRUE(
          std::ranges::equal(std::as_const(known).Data(), std::as_const(forgotten).Data()));
    }
  }
}

TEST_F(SoftwareRendererTest, PixelsWrittenBehindTheRecordOfClearOnesAreBlendedOver) {
  // Bytes written through Data() after a clear, through the pixmap's own setters, and
  // through the text drawer's block blend are blended over by the next fill, and the next
  // clear makes them 0 again.
  const Paint paint = SolidPaint({0.2, 0.4, 0.8, 0.5});
  Path rect = NewPath();
  rect.Rectangle(0.5, 0.5, 31, 31);
  const std::vector<uint8_t> block(16 * 16, 200);
  const std::function<void(Pixmap&)> writes[] = {
      [](Pixmap& pm) { pm.Data()[(5 + 7 * 32) * 4 + 3] = 90; },
      [](Pixmap& pm) { pm.SetPixel(31, 31, {1, 1, 1, 0.5}); },
      [&](Pixmap& pm) { pm.BlendCoverageRect(3, 4, 16, 16, block, 16, {60000, 0, 0, 60000}); },
  };
  for (size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i);
    Pixmap pm = NewPixmap(32, 32), reference = NewPixmap(32, 32);
    pm.Clear(Transparent);
    writes[i](pm);
    std::ranges::copy(std::as_const(pm).Data(), reference.Data().begin());  // forgets
    SoftwareRenderer r(32, 32);
    ASSERT_TRUE(r.Fill(pm, rect, paint).has_value());
    ASSERT_TRUE(r.Fill(reference, rect, paint).has_value());
    ASSERT_TRUE(std::ranges::equal(std::as_const(pm).Data(), std::as_const(reference).Data()));
    writes[i](pm);
    pm.Clear(Transparent);
    ASSERT_TRUE(std::ranges::all_of(std::as_const(pm).Data(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(SoftwareRendererTest, PixelsAClearStillOwesReadAndDrawAsZero) {
  // A clear zeroes nothing until its pixels are read or drawn onto. Seeded sequences of
  // fills (opaque and translucent, whole and fractional, rectangles over whole rows and
  // parts of rows, shapes with edges, over what was drawn before and between), strokes,
  // pixel and block writes and clears give, pixel for pixel, the bytes of the same
  // sequence on a pixmap that keeps no record and zeroes its bytes at each clear.
  constexpr int64_t kW = 80, kH = 48;
  const Paint paints[] = {SolidPaint({0.8, 0.25, 0.1, 1}), SolidPaint({0.2, 0.4, 0.8, 0.5}),
                          SolidPaint({0.1, 0.7, 0.3, 1})};
  const std::vector<uint8_t> block(12 * 12, 170);
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const auto in = [&](double lo, double hi) {
      return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    Pixmap lazy = NewPixmap(kW, kH), plain = NewPixmap(kW, kH);
    (void)plain.Data();  // forgets: every draw blends, every clear is a fill of zeroes
    SoftwareRenderer r(kW, kH);
    std::string trace;
    for (int step = 0; step < 40; ++step) {
      const int op = pick(10);
      trace += std::to_string(op) + " ";
      const Paint& paint = paints[pick(3)];
      Path path = NewPath();
      const bool whole = pick(2) == 0;
      const auto at = [&](double lo, double hi) {
        const double v = in(lo, hi);
        return whole ? std::floor(v) : v;
      };
      switch (op) {
        case 0:
        case 1:
          lazy.Clear(Transparent);
          std::ranges::fill(plain.Data(), uint8_t{0});
          continue;
        case 2:  // whole rows
          path.Rectangle(0, at(-5, kH), kW, at(1, 20));
          break;
        case 3:
        case 4:  // part of rows: left, right, middle of what was drawn
          path.Rectangle(at(-5, kW), at(-5, kH), at(1, 60), at(1, 30));
          break;
        case 5: {
          const double cx = in(0, kW), cy = in(0, kH), rr = in(3, 30);
          path.MoveTo(cx + rr, cy);
          path.CubicTo(cx + rr, cy + 0.55 * rr, cx + 0.55 * rr, cy + rr, cx, cy + rr);
          path.CubicTo(cx - 0.55 * rr, cy + rr, cx - rr, cy + 0.55 * rr, cx - rr, cy);
          path.LineTo(cx, cy - rr);
          path.Close();
          break;
        }
        case 6: {
          Paint stroke = paint;
          stroke.Stroke = kiv::Stroke{};
          stroke.Stroke->Width = in(0.5, 4);
          path.MoveTo(in(0, kW), in(0, kH));
          path.LineTo(in(0, kW), in(0, kH));
          ASSERT_TRUE(r.Stroke(lazy, path, stroke).has_value());
          ASSERT_TRUE(r.Stroke(plain, path, stroke).has_value());
          continue;
        }
        case 7: {
          const int64_t x = pick(kW), y = pick(kH);
          lazy.SetPixel(x, y, {1, 1, 1, 0.5});
          plain.SetPixel(x, y, {1, 1, 1, 0.5});
          continue;
        }
        case 8: {
          const int64_t x = pick(kW) - 6, y = pick(kH) - 6;
          lazy.BlendCoverageRect(x, y, 12, 12, block, 12, {60000, 0, 0, 60000});
          plain.BlendCoverageRect(x, y, 12, 12, block, 12, {60000, 0, 0, 60000});
          continue;
        }
        default: {  // a read of single pixels, which settles nothing
          for (int k = 0; k < 20; ++k) {
            const int64_t x = pick(kW), y = pick(kH);
            ASSERT_EQ(lazy.At(x, y), plain.At(x, y)) << trace << "at " << x << ", " << y;
            ASSERT_EQ(lazy.getPremul(x, y), plain.getPremul(x, y)) << trace;
          }
          continue;
        }
      }
      ASSERT_TRUE(r.Fill(lazy, path, paint).has_value());
      ASSERT_TRUE(r.Fill(plain, path, paint).has_value());
    }
    ASSERT_TRUE(std::ranges::equal(std::as_const(lazy).Data(), std::as_const(plain).Data()))
        << trace;
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A fill's path reduced to a rectangle round the target (as one reaching far beyond it is)
// fills the same bytes: every contour's edges beyond the rectangle are folded onto it, the
// edge that closes an open contour too, also one drawn on after a Close from the closed
// contour's start.
TEST_F(SoftwareRendererTest, FillsReducedToARectangleRoundTheTargetKeepTheirPixels) {
  constexpr int64_t kSize = 64;
  const detail::clipRect round{-2, -2, kSize + 2, kSize + 2};
  const auto triangleThenOn = [](Path& p) {
    p.MoveTo(10, 10);
    p.LineTo(30, 12);
    p.LineTo(20, 30);
    p.Close();
  };
  Path afterClose = NewPath();
  triangleThenOn(afterClose);
  afterClose.LineTo(300, 50);  // from (10, 10), back to it when filled
  Path curveAfterClose = NewPath();
  triangleThenOn(curveAfterClose);
  curveAfterClose.CubicTo(100, -80, 200, 140, 40, 90);
  Path open = NewPath();
  open.MoveTo(5, 40);
  open.LineTo(120, 20);
  open.LineTo(50, 60);
  const Path* paths[] = {&afterClose, &curveAfterClose, &open};
  for (size_t i = 0; i < std::size(paths); ++i) {
    const Path* path = paths[i];
    SCOPED_TRACE(testing::Message() << "path " << i);
    for (const FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
      Paint paint = SolidPaint({0.2, 0.3, 0.9, 0.8});
      paint.FillRule = rule;
      SoftwareRenderer r(kSize, kSize);
      Pixmap whole = NewPixmap(kSize, kSize), reduced = NewPixmap(kSize, kSize);
      ASSERT_TRUE(r.Fill(whole, *path, paint));
      ASSERT_TRUE(r.Fill(reduced, detail::reducePathForFill(*path, round), paint));
      EXPECT_TRUE(std::ranges::equal(reduced.Data(), whole.Data()));
    }
  }
}

TEST_F(SoftwareRendererTest, StrokeLinesBeyondTheTargetAreDroppedWithoutChangingAPixel) {
  // Polylines running in and out of the target across every side, with lines of no length,
  // a straight turn back across the border, a closed ring round the target and a curve
  // beyond it: their outlines with and without the lines beyond the stroke's reach fill
  // the same bytes, dashed or not, at every join and cap.
  constexpr int64_t kSize = 64;
  Path paths = NewPath();
  paths.MoveTo(-40, 10);
  paths.LineTo(-30.5, 12);
  paths.LineTo(20.25, 14);
  paths.LineTo(110, 30);
  paths.LineTo(140, 31);
  paths.LineTo(140, 31);
  paths.LineTo(150, 80);
  paths.LineTo(30, 120);
  paths.LineTo(33, 40.5);
  paths.LineTo(-70, 41);
  paths.LineTo(-70, -50);
  paths.LineTo(25, -60);
  paths.LineTo(25, -20);
  paths.LineTo(25, -90);  // straight back above the target
  paths.LineTo(26, 30);
  paths.LineTo(20, -20);
  paths.LineTo(21.2, -10);  // straight back from beyond the top
  paths.LineTo(40, -30);
  paths.MoveTo(-10, -10);  // a closed ring round the target
  paths.LineTo(80, -10);
  paths.LineTo(80, 80);
  paths.LineTo(-10, 80);
  paths.Close();
  paths.MoveTo(-50, 5);
  paths.CubicTo(-60, 20, -40, 40, -55, 60);
  struct Case {
    LineJoin join;
    LineCap cap;
    double width;
    bool dashed;
  };
  const Case cases[] = {{LineJoin::Miter, LineCap::Butt, 1, false},
                        {LineJoin::Miter, LineCap::Square, 7, false},
                        {LineJoin::Round, LineCap::Round, 3.5, false},
                        {LineJoin::Bevel, LineCap::Butt, 2, true},
                        {LineJoin::Miter, LineCap::Square, 1.5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", join "
                                    << static_cast<int>(c.join) << ", dashed " << c.dashed);
    Paint paint = SolidPaint({0.2, 0.3, 0.9, 0.8});
    paint.LineJoin = c.join;
    paint.LineCap = c.cap;
    paint.LineWidth = c.width;
    if (c.dashed) paint.Stroke = kiv::Stroke{.Width = c.width, .Cap = c.cap, .Join = c.join,
                                             .MiterLimit = 10, .Dash = kiv::Dash{.Array = {9, 4}}};
    const std::optional<Path> dashed = detail::dashedForStroke(paths, paint);
    const std::vector<stroke::PathElement> all =
        detail::convertPathToStrokeElements(dashed ? *dashed : paths);
    std::vector<stroke::PathElement> kept = all;
    detail::dropStrokeLinesBeyond(kept, 0,
                                  detail::strokeClipRect(kSize, kSize, paint, c.width));
    ASSERT_LT(kept.size(), all.size());
    stroke::StrokeExpander e({.Width = c.width,
                              .Cap = static_cast<stroke::LineCap>(c.cap),
                              .Join = static_cast<stroke::LineJoin>(c.join),
                              .MiterLimit = 10});
    Paint fill = paint;
    fill.Stroke.reset();
    SoftwareRenderer r(kSize, kSize);
    Pixmap want = NewPixmap(kSize, kSize), got = NewPixmap(kSize, kSize);
    ASSERT_TRUE(r.Fill(want, detail::convertStrokeElementsToPath(e.Expand(all)), fill));
    ASSERT_TRUE(r.Fill(got, detail::convertStrokeElementsToPath(e.Expand(kept)), fill));
    EXPECT_TRUE(std::ranges::equal(std::as_const(want).Data(), std::as_const(got).Data()));
    EXPECT_FALSE(std::ranges::all_of(std::as_const(got).Data(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace kiv
