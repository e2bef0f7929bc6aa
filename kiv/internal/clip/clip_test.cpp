#include "kiv/internal/clip/clip.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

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
