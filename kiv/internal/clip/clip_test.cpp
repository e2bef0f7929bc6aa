#include "kiv/internal/clip/clip.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace kiv::clip {
namespace {

TEST(ClipRectTest, InclusiveContains) {
  const Rect r{10, 20, 30, 40};
  EXPECT_EQ(r.Right(), 40);
  EXPECT_EQ(r.Bottom(), 60);
  EXPECT_TRUE(r.Contains(10, 20));
  EXPECT_TRUE(r.Contains(40, 60));
  EXPECT_FALSE(r.Contains(40.001, 30));
  EXPECT_FALSE(r.Contains(NAN, 30));
  EXPECT_TRUE((Rect{0, 0, 0, 5}).IsEmpty());
  EXPECT_TRUE((Rect{0, 0, 5, -1}).IsEmpty());
}

TEST(ClipStackTest, RectBoundsArePushedAndRestored) {
  ClipStack s({0, 0, 100, 100});
  EXPECT_EQ(s.Depth(), 0);
  s.PushRect({10, 20, 30, 40}, true);
  EXPECT_EQ(s.Bounds(), (Rect{10, 20, 30, 40}));
  EXPECT_EQ(s.Coverage(40, 50), 255);   // on the right edge: inside
  EXPECT_EQ(s.Coverage(40.01, 50), 0);  // just beyond
  s.PushRect({30, 0, 100, 100}, true);
  EXPECT_EQ(s.Bounds(), (Rect{30, 20, 10, 40}));
  EXPECT_TRUE(s.IsRectOnly());
  EXPECT_EQ(s.Depth(), 2);
  s.Pop();
  EXPECT_EQ(s.Bounds(), (Rect{10, 20, 30, 40}));
  s.Pop();
  s.Pop();
  EXPECT_EQ(s.Bounds(), (Rect{0, 0, 100, 100}));
}

TEST(ClipStackTest, RoundedRectangleCoverage) {
  ClipStack s({0, 0, 200, 200});
  const RRectClip rr{{10, 10, 100, 50}, 10};
  s.PushRRect(rr, true);
  EXPECT_FALSE(s.IsRectOnly());
  EXPECT_TRUE(s.IsRRectOnly());
  EXPECT_EQ(s.RRectBounds(), rr);
  EXPECT_EQ(s.Coverage(60, 35), 255);   // well inside
  EXPECT_EQ(s.Coverage(110, 35), 127);  // on the border: d = 0
  EXPECT_EQ(s.Coverage(11, 11), 0);     // in the rounded-off corner
  EXPECT_EQ(s.Coverage(150, 35), 0);    // outside the bounds

  // Off the pixel grid, the pixels that an edge crosses are partly covered, whichever side
  // of it their centres lie, and the scissor is those pixels.
  ClipStack off({0, 0, 200, 200});
  off.PushRRect({{9.7, 10, 100.6, 50}, 10}, true);
  EXPECT_EQ(off.Coverage(110.5, 35), 74);  // centre 0.2 outside the right edge
  EXPECT_EQ(off.Coverage(9.5, 35), 74);
  EXPECT_EQ(off.Coverage(111.5, 35), 0);
  EXPECT_EQ(ScissorRect(off.Bounds(), 200, 200), (Scissor{9, 10, 102, 50}));

  const RRectClip top{{0, 0, 200, 200}, 5};
  s.PushRect({0, 0, 200, 200}, true);
  s.PushRRect(top, true);
  EXPECT_EQ(s.RRectBounds(), top);  // the topmost one
}

TEST(ClipStackTest, MasksMultiplyIn) {
  auto buf = std::make_shared<image::ImageBuf>(4, 4, image::Format::Gray8);
  std::fill(buf->Data().begin(), buf->Data().end(), uint8_t{128});
  buf->PixelBytes(3, 3)[0] = 0;
  const MaskClipper m{buf, {10, 10, 4, 4}};
  EXPECT_EQ(m.Coverage(10, 10), 128);
  EXPECT_EQ(m.Coverage(13.9, 13.9), 0);
  EXPECT_EQ(m.Coverage(9.9, 11), 0);
  EXPECT_EQ(m.Coverage(14, 11), 0);
  EXPECT_EQ(m.Coverage(NAN, 11), 0);

  ClipStack s({0, 0, 100, 100});
  s.PushMask(m, true);
  EXPECT_FALSE(s.IsRRectOnly());
  EXPECT_EQ(s.Bounds(), (Rect{10, 10, 4, 4}));
  s.PushMask(m, true);
  EXPECT_EQ(s.Coverage(11, 11), 64);  // 255·128/255 = 128, then 128·128/255 = 64
  EXPECT_EQ(s.Coverage(13.5, 13.5), 0);
}

// Row y's pixels [x0, x0 + n) as CoverageSpans gives them, with the runs checked to be
// what it promises: left to right, inside the asked pixels, above 0 and maximal.
std::vector<uint8_t> SpanRow(const ClipStack& s, int64_t x0, int64_t y, size_t n) {
  std::vector<uint8_t> row(n, 0);
  int64_t end = INT64_MIN;
  uint8_t last = 0;
  s.CoverageSpans(x0, x0 + static_cast<int64_t>(n), y, [&](int64_t x, int64_t len, uint8_t k) {
    EXPECT_GE(x, std::max(end, x0));
    EXPECT_GT(len, 0);
    EXPECT_LE(x + len, x0 + static_cast<int64_t>(n));
    EXPECT_NE(k, 0);
    EXPECT_FALSE(x == end && k == last) << "a run split in two at " << x;
    for (int64_t i = x; i < x + len && i - x0 < static_cast<int64_t>(n); ++i) {
      row[static_cast<size_t>(i - x0)] = k;
    }
    end = x + len, last = k;
  });
  return row;
}

// A row's coverage is the coverage at each of its pixel centres, whatever the stack
// holds: fractional rectangles, nested and odd rounded rectangles (whose rows are walked
// from both ends only up to full coverage), masks and all of them at once, for rows that
// run into, through and past the bounds.
TEST(ClipStackTest, RowsCoverAsPixelCentresDo) {
  auto buf = std::make_shared<image::ImageBuf>(16, 16, image::Format::Gray8);
  for (size_t i = 0; i < buf->Data().size(); ++i) buf->Data()[i] = static_cast<uint8_t>(i * 37);
  const MaskClipper mask{buf, {30.5, 20, 16, 16}};  // across a rounded corner
  struct Case {
    const char* name;
    std::function<void(ClipStack&)> push;
  };
  const Case cases[] = {
      {"nothing", [](ClipStack&) {}},
      {"fractional rectangle", [](ClipStack& s) { s.PushRect({3.5, 2.25, 30.4, 20}, true); }},
      {"rectangle on pixel centres", [](ClipStack& s) { s.PushRect({3.5, 2.5, 30, 20}, true); }},
      {"rectangle a hair off pixel centres",
       [](ClipStack& s) {
         s.PushRect({std::nextafter(3.5, 4.0), std::nextafter(2.5, 2.0),
                     std::nextafter(30.0, 0.0), 20},
                    true);
       }},
      {"rectangle not a number", [](ClipStack& s) { s.PushRect({2, NAN, NAN, 20}, true); }},
      {"rounded rectangle", [](ClipStack& s) { s.PushRRect({{4, 3, 40, 30}, 9.5}, true); }},
      {"nested rounded rectangles",
       [](ClipStack& s) {
         s.PushRRect({{4, 3, 40, 30}, 9.5}, true);
         s.PushRRect({{10.3, 0, 30, 25.7}, 12}, true);
       }},
      {"centre column on pixel centres",
       [](ClipStack& s) { s.PushRRect({{4.5, 3, 40, 30}, 6}, true); }},
      {"radius larger than the box", [](ClipStack& s) { s.PushRRect({{2, 2, 20, 36}, 30}, true); }},
      {"radius not a number", [](ClipStack& s) { s.PushRRect({{4, 3, 40, 30}, NAN}, true); }},
      {"mask", [&](ClipStack& s) { s.PushMask(mask, true); }},
      {"all at once",
       [&](ClipStack& s) {
         s.PushRect({1, 1, 45, 35}, false);
         s.PushRRect({{4, 3, 40, 30}, 9.5}, true);
         s.PushMask(mask, true);
       }},
  };
  for (const Case& c : cases) {
    ClipStack s({0, 0, 48, 40});
    c.push(s);
    for (int64_t y = -2; y < 42; ++y) {
      std::vector<uint8_t> row(56, 7);
      s.CoverageRow(-4, y, row);
      for (int64_t i = 0; i < 56; ++i) {
        ASSERT_EQ(row[static_cast<size_t>(i)],
                  s.Coverage(static_cast<double>(i - 4) + 0.5, static_cast<double>(y) + 0.5))
            << c.name << " at " << i - 4 << "," << y;
      }
      // Runs give the same, over the row and over pieces of it that start and end inside.
      ASSERT_EQ(SpanRow(s, -4, y, 56), row) << c.name << ", row " << y;
      ASSERT_EQ(SpanRow(s, 9, y, 20), std::vector(row.begin() + 13, row.begin() + 33))
          << c.name << ", row " << y;
      // Asked over a huge stretch, the runs are the same ones.
      const auto runs = [&](int64_t x0, int64_t x1) {
        std::vector<std::tuple<int64_t, int64_t, uint8_t>> out;
        s.CoverageSpans(x0, x1, y, [&](int64_t x, int64_t n, uint8_t k) { out.emplace_back(x, n, k); });
        return out;
      };
      ASSERT_EQ(runs(-4, 52), runs(-(int64_t{1} << 50), int64_t{1} << 50)) << c.name << ", row " << y;
    }
    s.CoverageRow(0, 0, {});  // an empty row asks for nothing
  }
}

// A block's coverage is its rows' coverage, or false with nothing written where every
// pixel of it is fully covered: blocks inside, across and outside rounded corners and
// masks.
TEST(ClipStackTest, BlocksCoverAsTheirRowsDo) {
  auto buf = std::make_shared<image::ImageBuf>(16, 16, image::Format::Gray8);
  std::fill(buf->Data().begin(), buf->Data().end(), uint8_t{255});
  ClipStack rounded({0, 0, 100, 80}), masked({0, 0, 100, 80});
  rounded.PushRRect({{10, 10, 80, 60}, 15}, true);
  rounded.PushRRect({{5, 12, 90, 50}, 8.5}, true);
  masked.PushMask({buf, {20, 20, 16, 16}}, true);
  struct Case {
    const ClipStack* stack;
    int64_t x0, y0, w, h;
    bool full;
  };
  const Case cases[] = {
      {&rounded, 30, 20, 40, 30, true},   // the straight part
      {&rounded, 12, 14, 12, 12, false},  // a corner
      {&rounded, 45, 55, 10, 12, false},  // across the bottom edge
      {&rounded, -5, -5, 4, 4, false},    // outside the bounds
      {&masked, 22, 22, 8, 8, false},     // masks are always asked
      {&rounded, 30, 20, 0, 5, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block(static_cast<size_t>(c.w * c.h), 7);
    const bool wrote = c.stack->CoverageRect(c.x0, c.y0, c.w, c.h, block);
    EXPECT_EQ(wrote, !c.full) << c.x0 << "," << c.y0;
    if (!wrote) {
      EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t k) { return k == 7; }));
      for (int64_t r = 0; r < c.h; ++r) {
        std::vector<uint8_t> row(static_cast<size_t>(c.w));
        c.stack->CoverageRow(c.x0, c.y0 + r, row);
        EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t k) { return k == 255; }));
      }
      continue;
    }
    for (int64_t r = 0; r < c.h; ++r) {
      std::vector<uint8_t> row(static_cast<size_t>(c.w));
      c.stack->CoverageRow(c.x0, c.y0 + r, row);
      EXPECT_TRUE(std::equal(row.begin(), row.end(), block.begin() + r * c.w))
          << c.x0 << "," << c.y0 << " row " << r;
    }
  }
}

// Scissor rectangles come from floor/ceil of bounds that may lie partly or wholly off
// the target, or be NaN; they are clamped before the conversion to unsigned.
// A mask on the pixel grid from (x0, y0), as runs and as an image: value(x, y) at each
// of its w x h pixels.
struct GridMask {
  CoverageRuns runs;
  MaskClipper image;
};
GridMask MakeGridMask(int64_t x0, int64_t y0, int64_t w, int64_t h,
                      const std::function<uint8_t(int64_t, int64_t)>& value) {
  auto buf = std::make_shared<image::ImageBuf>(w, h, image::Format::Gray8);
  CoverageRuns runs(y0);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t v = value(x0 + x, y0 + y);
      buf->Data()[static_cast<size_t>(y * w + x)] = v;
      runs.AddSpan(y0 + y, x0 + x, 1, v);
    }
  }
  runs.Finish();
  return {std::move(runs), MaskClipper{buf, {static_cast<double>(x0), static_cast<double>(y0),
                                             static_cast<double>(w), static_cast<double>(h)}}};
}

TEST(ClipStackTest, RunMasksCoverAsImageMasksDoAtPixelCentres) {
  // Diamonds with soft edges, a ring and a stripe pattern, nested under rectangles and
  // rounded rectangles: the runs stack (whose masks keep their product with what is
  // below) must give every pixel centre what the image stack gives.
  const auto diamond = [](double cx, double cy, double r) {
    return [=](int64_t x, int64_t y) -> uint8_t {
      const double d = std::abs(x + 0.5 - cx) + std::abs(y + 0.5 - cy) - r;
      return static_cast<uint8_t>(std::clamp(0.5 - d / 2, 0.0, 1.0) * 255);
    };
  };
  const GridMask masks[] = {
      MakeGridMask(5, 4, 50, 52, diamond(30, 30, 24)),
      MakeGridMask(0, 0, 64, 64, diamond(33, 28, 20)),
      MakeGridMask(10, 10, 40, 40,
                   [](int64_t x, int64_t y) {
                     const double d = std::hypot(x + 0.5 - 30, y + 0.5 - 30);
                     return static_cast<uint8_t>(d > 8 && d < 18 ? 200 : 0);
                   }),
      MakeGridMask(3, 7, 50, 40, [](int64_t x, int64_t) { return static_cast<uint8_t>(x % 7 * 40); }),
  };
  ClipStack runs({0, 0, 64, 64}), images({0, 0, 64, 64});
  const auto same = [&](const char* when) {
    std::vector<uint8_t> rowR(70), rowI(70);
    for (int64_t y = -2; y < 66; ++y) {
      runs.CoverageRow(-3, y, rowR);
      images.CoverageRow(-3, y, rowI);
      ASSERT_EQ(rowR, rowI) << when << ", row " << y;
      ASSERT_EQ(SpanRow(runs, -3, y, 70), rowI) << when << ", row " << y;
      for (int64_t x = -3; x < 67; ++x) {
        ASSERT_EQ(runs.Coverage(x + 0.5, y + 0.5), images.Coverage(x + 0.5, y + 0.5))
            << when << " at " << x << ", " << y;
      }
    }
    EXPECT_EQ(runs.Bounds().IsEmpty(), images.Bounds().IsEmpty()) << when;
  };
  const auto push = [&](size_t i) {
    runs.PushRuns(masks[i].runs, true);
    images.PushMask(masks[i].image, true);
  };
  push(0);
  same("one mask");
  push(1);
  same("two masks");
  for (ClipStack* s : {&runs, &images}) s->PushRRect({{8, 6, 44, 50}, 9}, true);
  push(2);
  same("a mask over a rounded rectangle");
  for (ClipStack* s : {&runs, &images}) s->PushRect({12, 0, 30, 60}, true);
  push(3);
  same("a mask over a rectangle");
  EXPECT_FALSE(runs.IsRRectOnly());
  for (int i = 0; i < 3; ++i) {
    runs.Pop();
    images.Pop();
  }
  same("popped to two masks and the rounded rectangle");
  runs.Pop(), images.Pop();
  runs.Pop(), images.Pop();
  same("popped to one mask");
}

TEST(ConvexPolygonTest, ConvexMeansOneWayRoundOnce) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Point> polygon;
    bool convex;
  };
  const Case cases[] = {
      {"triangle", {{0, 0}, {10, 0}, {0, 10}}, true},
      {"square, clockwise on screen", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true},
      {"square, the other way", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, true},
      {"a point on an edge", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, true},
      {"repeated points", {{0, 0}, {0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true},
      {"concave", {{0, 0}, {10, 0}, {5, 3}, {10, 10}, {0, 10}}, false},
      {"pentagram: one way, twice round",
       {{0, -10}, {5.9, 8.1}, {-9.5, -3.1}, {9.5, -3.1}, {-5.9, 8.1}},
       false},
      {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, false},
      {"a spike back along an edge", {{0, 0}, {10, 0}, {20, 0}, {10, 0}, {10, 10}}, false},
      {"a line", {{0, 0}, {5, 5}, {10, 10}}, false},
      {"two points", {{0, 0}, {10, 0}}, false},
      {"no points", {}, false},
      {"not a number", {{0, 0}, {10, nan}, {0, 10}}, false},
      {"infinite", {{0, 0}, {INFINITY, 0}, {0, 10}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsConvexPolygon(c.polygon), c.convex) << c.name;
}

// Whether two polygons are the same up to where their vertex lists start.
bool SamePolygon(const std::vector<Point>& got, const std::vector<Point>& want) {
  if (got.size() != want.size()) return false;
  if (got.empty()) return true;
  for (size_t start = 0; start < got.size(); ++start) {
    bool same = true;
    for (size_t i = 0; i < got.size() && same; ++i) {
      const Point a = got[(start + i) % got.size()], b = want[i];
      same = std::abs(a.X - b.X) < 1e-9 && std::abs(a.Y - b.Y) < 1e-9;
    }
    if (same) return true;
  }
  return false;
}

TEST(ConvexPolygonTest, IntersectionsKeepWhatBothCover) {
  const std::vector<Point> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  struct Case {
    const char* name;
    std::vector<Point> subject, clip, want;
  };
  const Case cases[] = {
      {"overlapping squares", square, {{5, 5}, {15, 5}, {15, 15}, {5, 15}},
       {{5, 5}, {10, 5}, {10, 10}, {5, 10}}},
      {"clip of the other orientation", square, {{5, 5}, {5, 15}, {15, 15}, {15, 5}},
       {{5, 5}, {10, 5}, {10, 10}, {5, 10}}},
      {"a diamond cutting the corners", square, {{5, -2}, {12, 5}, {5, 12}, {-2, 5}},
       {{3, 0}, {7, 0}, {10, 3}, {10, 7}, {7, 10}, {3, 10}, {0, 7}, {0, 3}}},
      {"inside", square, {{2, 2}, {4, 2}, {2, 4}}, {{2, 2}, {4, 2}, {2, 4}}},
      {"around", square, {{-5, -5}, {20, -5}, {20, 20}, {-5, 20}}, square},
      {"the same", square, square, square},
      {"disjoint", square, {{20, 20}, {30, 20}, {20, 30}}, {}},
      {"sharing an edge only", square, {{10, 0}, {20, 0}, {20, 10}, {10, 10}}, {}},
      {"sharing a corner only", square, {{10, 10}, {20, 10}, {20, 20}}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Point> got = IntersectConvex(c.subject, c.clip);
    EXPECT_TRUE(SamePolygon(got, c.want)) << c.name << ": " << got.size() << " vertices";
    if (!got.empty()) {
      EXPECT_TRUE(IsConvexPolygon(got)) << c.name;
    }
  }
}

// A rasterizer of its own for the stack's polygons: 16 x 16 samples a pixel, over the
// polygon's box rounded out, each sample inside when on the inner side of every edge.
base::Status SampleRasterizer(std::span<const Point> polygon, CoverageRuns& out) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  double area = 0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
    x0 = std::min(x0, a.X), y0 = std::min(y0, a.Y), x1 = std::max(x1, a.X), y1 = std::max(y1, a.Y);
    area += a.X * b.Y - b.X * a.Y;
  }
  const auto inside = [&](double x, double y) {
    for (size_t i = 0; i < polygon.size(); ++i) {
      const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
      if (((b.X - a.X) * (y - a.Y) - (b.Y - a.Y) * (x - a.X)) * area < 0) return false;
    }
    return true;
  };
  const auto top = static_cast<int64_t>(std::floor(y0));
  out.Reset(top);
  for (int64_t y = top; y < static_cast<int64_t>(std::ceil(y1)); ++y) {
    for (auto x = static_cast<int64_t>(std::floor(x0)); x < static_cast<int64_t>(std::ceil(x1)); ++x) {
      int n = 0;
      for (int sy = 0; sy < 16; ++sy) {
        for (int sx = 0; sx < 16; ++sx) n += inside(x + (sx + 0.5) / 16, y + (sy + 0.5) / 16);
      }
      out.AddSpan(y, x, 1, static_cast<uint8_t>(n * 255 / 256));
    }
  }
  out.Finish();
  return base::Ok();
}

// The polygon's coverage as the rasterizer gives it, for PushRuns.
CoverageRuns Rasterized(std::span<const Point> polygon) {
  CoverageRuns runs(0);
  EXPECT_TRUE(SampleRasterizer(polygon, runs));
  return runs;
}

// Fails unless the two stacks have the same bounds and give every pixel of the 64 x 64
// target, and around it, the same coverage through each query.
void ExpectSameCoverage(const ClipStack& got, const ClipStack& want, const std::string& when) {
  EXPECT_EQ(got.Bounds(), want.Bounds()) << when;
  std::vector<uint8_t> rowG(72), rowW(72);
  for (int64_t y = -4; y < 68; ++y) {
    got.CoverageRow(-4, y, rowG);
    want.CoverageRow(-4, y, rowW);
    ASSERT_EQ(rowG, rowW) << when << ", row " << y;
    ASSERT_EQ(SpanRow(got, -4, y, 72), rowW) << when << ", row " << y;
    for (int64_t x = -4; x < 68; x += 3) {
      ASSERT_EQ(got.Coverage(x + 0.5, y + 0.5), want.Coverage(x + 0.5, y + 0.5))
          << when << " at " << x << ", " << y;
    }
  }
}

// Three convex polygons that cross one another, and masks and rounded rectangles to mix
// them with.
const std::vector<Point> kTriangle{{4.3, 60.2}, {33.7, 1.4}, {61.1, 58.9}};
const std::vector<Point> kDiamond{{32.2, 6.6}, {58.7, 33.1}, {32.2, 59.6}, {5.7, 33.1}};
const std::vector<Point> kTilted{{12.5, 18.25}, {50.1, 9.9}, {55.3, 47.6}, {17.7, 55.9}};

TEST(ClipStackTest, NestedPolygonsCoverAsTheirIntersectionDoes) {
  const std::vector<Point> two = IntersectConvex(kTriangle, kDiamond);
  const std::vector<Point> three = IntersectConvex(two, kTilted);
  ASSERT_GT(three.size(), 4u);
  auto mask = std::make_shared<image::ImageBuf>(64, 64, image::Format::Gray8);
  for (size_t i = 0; i < mask->Data().size(); ++i) mask->Data()[i] = static_cast<uint8_t>(100 + i % 151);
  // What lies below the polygons, the same in both stacks.
  struct Base {
    const char* name;
    std::function<void(ClipStack&)> push;
  };
  const Base bases[] = {
      {"nothing", [](ClipStack&) {}},
      {"a rectangle", [](ClipStack& s) { s.PushRect({3.5, 2, 55, 60}, true); }},
      {"a rounded rectangle and a mask",
       [&](ClipStack& s) {
         s.PushRRect({{2, 3, 58, 56}, 14}, true);
         s.PushMask({mask, {0, 0, 64, 64}}, true);
       }},
      {"runs and a polygon under a rectangle",
       [&](ClipStack& s) {
         s.PushRuns(Rasterized(kTilted), true);
         s.PushPolygon(kDiamond, true);
         s.PushRect({0, 0, 60, 64}, true);
       }},
  };
  for (const Base& base : bases) {
    SCOPED_TRACE(base.name);
    ClipStack nested({0, 0, 64, 64}, SampleRasterizer), single({0, 0, 64, 64}, SampleRasterizer);
    base.push(nested), base.push(single);
    const auto expectAs = [&](const std::vector<Point>& polygon, const char* when) {
      ClipStack want = single;
      want.PushPolygon(polygon, true);
      ASSERT_TRUE(want.Materialize());
      ASSERT_TRUE(nested.Materialize());
      ExpectSameCoverage(nested, want, when);
    };
    nested.PushPolygon(kTriangle, true);
    nested.PushPolygon(kDiamond, true);
    nested.PushPolygon(kTilted, true);
    expectAs(three, "three pushed");
    // Popped back to a polygon that was never rasterized, then to one that was.
    nested.Pop();
    expectAs(two, "popped to two");
    nested.PushPolygon(kTilted, true);
    ASSERT_TRUE(nested.Materialize());  // as a draw between pushes does
    nested.PushRect({0, 0, 40, 64}, true);
    nested.PushPolygon(kTriangle, true);
    nested.Pop();
    nested.Pop();
    expectAs(three, "a rectangle and a polygon pushed onto three and popped");
    nested.Pop();
    nested.Pop();
    expectAs(kTriangle, "popped to one");
    nested.Pop();
    if (std::string(base.name) != "nothing") {
      ExpectSameCoverage(nested, single, "all popped");
    }
  }
}

// Polygons that are not directly on one another multiply as masks do: each level gives
// what the mask of its own polygon gave it, through rectangles, rounded rectangles and
// masks between them, and back down as they are popped.
TEST(ClipStackTest, PolygonsAmongOtherEntriesCoverAsTheirMasksDo) {
  auto mask = std::make_shared<image::ImageBuf>(40, 40, image::Format::Gray8);
  for (size_t i = 0; i < mask->Data().size(); ++i) mask->Data()[i] = static_cast<uint8_t>(i * 7);
  ClipStack polygons({0, 0, 64, 64}, SampleRasterizer), masks({0, 0, 64, 64});
  struct Level {
    const char* name;
    std::function<void(ClipStack&)> both;
    const std::vector<Point>* polygon = nullptr;  // else both
  };
  const Level levels[] = {
      {"triangle", nullptr, &kTriangle},
      {"rectangle", [](ClipStack& s) { s.PushRect({2.5, 0, 58, 62}, true); }},
      {"diamond", nullptr, &kDiamond},
      {"rounded rectangle", [](ClipStack& s) { s.PushRRect({{4, 5, 50, 52}, 11}, true); }},
      {"tilted square", nullptr, &kTilted},
      {"mask", [&](ClipStack& s) { s.PushMask({mask, {10, 12, 40, 40}}, true); }},
      {"diamond again", nullptr, &kDiamond},
  };
  for (const Level& level : levels) {
    if (level.polygon) {
      polygons.PushPolygon(*level.polygon, true);
      masks.PushRuns(Rasterized(*level.polygon), true);
    } else {
      level.both(polygons), level.both(masks);
    }
    ASSERT_TRUE(polygons.Materialize());
    ExpectSameCoverage(polygons, masks, std::string("pushed ") + level.name);
  }
  for (size_t i = std::size(levels); i > 1; --i) {
    polygons.Pop(), masks.Pop();
    ASSERT_TRUE(polygons.Materialize());
    ExpectSameCoverage(polygons, masks, std::string("popped to ") + levels[i - 2].name);
  }
}

// A polygon is rasterized by Materialize, before anything reads the stack; a copy made
// after it keeps its coverage whatever the stack it came from does next.
TEST(ClipStackTest, PolygonsAreRasterizedOnceBeforeReadsAndCopiesKeepThem) {
  int rasterized = 0;
  ClipStack s({0, 0, 64, 64}, [&](std::span<const Point> p, CoverageRuns& out) {
    ++rasterized;
    return SampleRasterizer(p, out);
  });
  for (int i = 0; i < 50; ++i) {
    s.PushPolygon(i % 2 == 0 ? kTriangle : kDiamond, true);
    s.PushPolygon(kTilted, true);
  }
  EXPECT_EQ(rasterized, 0);
  EXPECT_FALSE(s.IsRRectOnly());
  std::vector<uint8_t> row(8);
  EXPECT_THROW(s.Coverage(30, 30), base::PanicError);
  EXPECT_THROW(s.CoverageRow(28, 30, row), base::PanicError);
  EXPECT_THROW(s.CoverageRect(28, 30, 8, 1, row), base::PanicError);
  EXPECT_THROW(s.CoverageSpans(28, 36, 30, [](int64_t, int64_t, uint8_t) {}), base::PanicError);
  ASSERT_TRUE(s.Materialize());
  ASSERT_TRUE(s.Materialize());
  EXPECT_EQ(rasterized, 1) << "the chain's intersection, once";

  const ClipStack copy = s;
  ClipStack want({0, 0, 64, 64}, SampleRasterizer);
  want.PushPolygon(IntersectConvex(IntersectConvex(kTriangle, kDiamond), kTilted), true);
  ASSERT_TRUE(want.Materialize());
  s.Pop();
  s.PushRect({0, 0, 20, 20}, true);  // rasterizes the diamond under it first
  EXPECT_EQ(rasterized, 2);
  ExpectSameCoverage(copy, want, "the copy, after the stack changed");
}

// A polygon its rasterizer fails on covers nothing, and neither do polygons pushed onto
// it; popping it leaves the polygon below as it was.
TEST(ClipStackTest, AFailedPolygonCoversNothing) {
  bool fail = false;
  ClipStack s({0, 0, 64, 64}, [&](std::span<const Point> p, CoverageRuns& out) {
    if (fail) return base::Status(base::NewError("out of memory"));
    return SampleRasterizer(p, out);
  });
  ClipStack want({0, 0, 64, 64}, SampleRasterizer);
  want.PushPolygon(kTriangle, true);
  ASSERT_TRUE(want.Materialize());
  s.PushPolygon(kTriangle, true);
  ASSERT_TRUE(s.Materialize());
  s.PushPolygon(kDiamond, true);
  fail = true;
  EXPECT_FALSE(s.Materialize());
  const auto inked = [](const ClipStack& stack) {
    int n = 0;
    std::vector<uint8_t> row(64);
    for (int64_t y = 0; y < 64; ++y) {
      stack.CoverageRow(0, y, row);
      n += static_cast<int>(std::count_if(row.begin(), row.end(), [](uint8_t k) { return k != 0; }));
    }
    return n;
  };
  EXPECT_EQ(inked(s), 0);
  fail = false;
  s.PushPolygon(kTilted, true);
  ASSERT_TRUE(s.Materialize());
  EXPECT_EQ(inked(s), 0);
  s.Pop();
  s.Pop();
  ExpectSameCoverage(s, want, "popped to the triangle");
  EXPECT_THROW(ClipStack({0, 0, 64, 64}).PushPolygon(kTriangle, true), base::PanicError);
}

TEST(CoverageRunsTest, MemoryFollowsTheOutline) {
  // A 2000 x 2000 disc: about five runs a row, not four million bytes.
  CoverageRuns disc(0);
  for (int64_t y = 0; y < 2000; ++y) {
    const double dy = y + 0.5 - 1000, half = std::sqrt(std::max(0.0, 1000.0 * 1000 - dy * dy));
    const auto x0 = static_cast<int64_t>(1000 - half), x1 = static_cast<int64_t>(1000 + half);
    if (x1 - x0 < 3) continue;
    disc.AddSpan(y, x0, 1, 128);
    disc.AddSpan(y, x0 + 1, x1 - x0 - 2, 255);
    disc.AddSpan(y, x1 - 1, 1, 128);
  }
  disc.Finish();
  EXPECT_LT(disc.Bytes(), 2000u * 5 * sizeof(CoverageRuns::Run) + 16000);
  EXPECT_EQ(disc.At(1000, 1000), 255);
  EXPECT_EQ(disc.At(0, 0), 0);
  EXPECT_EQ(disc.At(1000, 2500), 0);
  EXPECT_EQ(disc.Extent(), (Rect{0, 0, 1999, 2000}));
  // Overlapping and out-of-order spans are cut, not added twice.
  CoverageRuns r(5);
  r.AddSpan(5, 0, 4, 10);
  r.AddSpan(5, 2, 4, 20);
  r.AddSpan(4, 0, 9, 30);
  r.Finish();
  EXPECT_EQ(r.At(3, 5), 10);
  EXPECT_EQ(r.At(4, 5), 20);
  EXPECT_EQ(r.At(6, 5), 0);
  EXPECT_EQ(r.At(1, 4), 0);
  // Reset keeps nothing of the old mask but its storage.
  r.Reset(2);
  r.AddSpan(3, 7, 2, 40);
  r.Finish();
  EXPECT_EQ(r.Rows(), 2);
  EXPECT_EQ(r.At(3, 5), 0);
  EXPECT_EQ(r.At(8, 3), 40);
  EXPECT_EQ(r.Extent(), (Rect{7, 2, 2, 2}));
}

TEST(ScissorRectTest, ClampedToTheTarget) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Rect bounds;
    std::optional<Scissor> want;
  };
  const Case cases[] = {
      {{10.5, 20.2, 30, 40}, Scissor{10, 20, 31, 41}},
      {{-5.5, -3, 20, 10}, Scissor{0, 0, 15, 7}},
      {{90, 95, 50, 50}, Scissor{90, 95, 10, 5}},
      {{-1e300, -1e300, 2e300, 2e300}, Scissor{0, 0, 100, 100}},
      {{200, 10, 10, 10}, std::nullopt},
      {{-50, 10, 10, 10}, std::nullopt},
      {{10, 10, 0, 10}, std::nullopt},
      {{nan, 10, 10, 10}, std::nullopt},
      {{10, 10, 10, nan}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScissorRect(c.bounds, 100, 100), c.want) << c.bounds.X << "," << c.bounds.Y;
  }
  EXPECT_EQ(ScissorRect({0, 0, 10, 10}, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace kiv::clip
