// The context's drawing state, clips, paint setters, device scale and PNG output, each
// checked through the pixels that the public interface draws with no accelerator.
#include <cairo.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/text.h"
#include "kiv/accelerator.h"
#include "kiv/context.h"
#include "kiv/text/font_source.h"

namespace kiv {
namespace {

using Pixel = std::array<uint8_t, 4>;

// Returns the four bytes of one pixel in R, G, B, A order, colour premultiplied by alpha. The
// coordinates are device pixels, not user units, and nothing checks them, so the caller must keep
// them inside the pixmap.
Pixel At(const Context& dc, int64_t x, int64_t y) {
  const Pixmap& pm = *dc.ResizeTarget();
  // Rows follow each other without padding, four bytes a pixel: (35, 10) in a pixmap 100 wide
  // starts at byte 4 * (35 + 10 * 100) = 4140.
  const uint8_t* p = pm.Data().data() + 4 * (x + y * pm.Width());
  return {p[0], p[1], p[2], p[3]};
}

// Opaque colours and full transparency have the same bytes premultiplied or straight, so these
// three compare directly with what At returns.
constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 255};
constexpr Pixel kNone{0, 0, 0, 0};

// The alpha-weighted centre of everything drawn, in device pixels.
Point InkCentre(const Context& dc) {
  const Pixmap& pm = *dc.ResizeTarget();
  double sum = 0, sx = 0, sy = 0;
  for (int64_t y = 0; y < pm.Height(); ++y) {
    for (int64_t x = 0; x < pm.Width(); ++x) {
      const double a = pm.Data()[4 * (x + y * pm.Width()) + 3];
      // A pixel's ink counts at its middle, hence the half: a square over pixels 7 to 12 averages
      // 9.5 + 0.5 = 10, its geometric centre.
      sum += a, sx += a * (x + 0.5), sy += a * (y + 0.5);
    }
  }
  // A blank pixmap gives (-1, -1) instead of dividing zero by zero; the tests look for positive
  // coordinates, so a missing drawing fails them.
  return sum == 0 ? Point{-1, -1} : Point{sx / sum, sy / sum};
}

// Appends a closed subpath and leaves any path already there, so two calls build one path of two
// rectangles. With positive sizes both wind the same way, which OverlappingSquares relies on.
void Rect(Context& dc, double x, double y, double w, double h) {
  dc.MoveTo(x, y), dc.LineTo(x + w, y), dc.LineTo(x + w, y + h), dc.LineTo(x, y + h);
  dc.ClosePath();
}

// Paints the target with the current colour through the current clip, so the ink shows where the
// clip lets drawing pass. Push and Pop keep the caller's matrix. A path still pending would be
// filled along with the rectangle, so call this when the path is empty, as Clip and Fill leave it.
void FillAll(Context& dc) {
  dc.Push();
  dc.Identity();
  Rect(dc, 0, 0, static_cast<double>(dc.Width()), static_cast<double>(dc.Height()));
  EXPECT_TRUE(dc.Fill());
  dc.Pop();
}

// A failed assertion in SetUp keeps the test body from running, so no pixel here is judged while
// an accelerator is registered.
class ContextAPITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Accelerator(), nullptr); }
};

// ---------------------------------------------------------------------------------------
// State: the user matrix and Push/Pop.

TEST_F(ContextAPITest, TransformsComposeBeforeTheUserMatrix) {
  // The call made last acts on the point first. Translate then rotate turns (10, 5) into (-5, 10)
  // and then adds 50 to each, giving (45, 60); rotate then translate moves it to (30, -55) first
  // and then turns it to (55, 30).
  struct Case {
    const char* name;
    std::function<void(Context&)> apply;
    Point want;  // where user point (10, 5) lands
  } cases[] = {
      {"none", [](Context&) {}, {10, 5}},
      {"translate", [](Context& dc) { dc.Translate(20, 30); }, {30, 35}},
      {"scale", [](Context& dc) { dc.Scale(2, 3); }, {20, 15}},
      {"translate then rotate",
       [](Context& dc) { dc.Translate(50, 50), dc.Rotate(std::numbers::pi / 2); }, {45, 60}},
      {"translate, scale, rotate",
       [](Context& dc) { dc.Translate(50, 50), dc.Scale(2, 2), dc.Rotate(std::numbers::pi / 2); },
       {40, 70}},
      {"rotate then translate",
       [](Context& dc) { dc.Rotate(std::numbers::pi / 2), dc.Translate(20, -60); }, {55, 30}},
      {"shear x", [](Context& dc) { dc.Translate(20, 20), dc.Shear(0.5, 0); }, {32.5, 25}},
      {"shear y", [](Context& dc) { dc.Shear(0, 1); }, {10, 15}},
      {"invert y", [](Context& dc) { dc.InvertY(); }, {10, 95}},
      {"identity", [](Context& dc) { dc.Translate(30, 30), dc.Scale(3, 3), dc.Identity(); }, {10, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Context> dc = NewContext(100, 100);
    // The transform must come before Rect, since points take the matrix in force when they are
    // added.
    c.apply(*dc);
    Rect(*dc, 7, 2, 6, 6);  // a square centred on (10, 5)
    ASSERT_TRUE(dc->Fill());
    // An affine map carries the centre of a square to the centre of its image, so the centre of
    // the ink is where (10, 5) went. This holds only while the whole image stays on the 100 x 100
    // target; a cut shape would shift the centre.
    const Point got = InkCentre(*dc);
    EXPECT_NEAR(got.X, c.want.X, 0.02);
    EXPECT_NEAR(got.Y, c.want.Y, 0.02);
  }
}

// The line runs from (10, 10) to (60, 10) and, two units wide, covers rows 9 and 10. Were the
// matrix applied at Stroke instead, both points would land on (60, 10) and pixel 35 would stay
// blank.
TEST_F(ContextAPITest, PointsKeepTheMatrixTheyWereAddedUnder) {
  std::unique_ptr<Context> dc = NewContext(100, 100);
  dc->MoveTo(10, 10);
  dc->Translate(50, 0);
  dc->LineTo(10, 10);  // (60, 10)
  dc->SetLineWidth(2);
  ASSERT_TRUE(dc->Stroke());
  EXPECT_EQ(At(*dc, 35, 10)[3], 255);
  EXPECT_EQ(At(*dc, 35, 12)[3], 0);
}

TEST_F(ContextAPITest, PopRestoresMatrixPaintAndClipThatPushSaved) {
  std::unique_ptr<Context> dc = NewContext(100, 100);
  dc->SetRGBA(1, 0, 0, 1);
  dc->Push();
  dc->Translate(50, 0);
  dc->SetRGBA(0, 0, 1, 1);
  dc->SetFillRule(FillRule::EvenOdd);
  ASSERT_TRUE(dc->SetDash({2, 2}));
  // Under the translation this covers device x from 50 to 100. The clip stays there when FillAll
  // switches to the identity matrix for its own rectangle.
  Rect(*dc, 0, 0, 50, 100);
  ASSERT_TRUE(dc->Clip());
  FillAll(*dc);
  EXPECT_EQ(At(*dc, 25, 50), kNone) << "clipped to the right half";
  EXPECT_EQ(At(*dc, 75, 50), kBlue);
  dc->Pop();
  EXPECT_FALSE(dc->IsDashed());
  Rect(*dc, 0, 0, 10, 10);  // under the restored identity matrix
  ASSERT_TRUE(dc->Fill());
  EXPECT_EQ(At(*dc, 5, 5), kRed) << "colour and matrix restored, clip gone";
  // Pops without a Push change nothing.
  dc->Translate(50, 0);
  // The saved states are used up by now, so both calls must leave the translation alone: the next
  // square lands at x 50 to 60 and not at 0 to 10.
  dc->Pop();
  dc->Pop();
  Rect(*dc, 0, 20, 10, 10);
  ASSERT_TRUE(dc->Fill());
  EXPECT_EQ(At(*dc, 55, 25), kRed);
  EXPECT_EQ(At(*dc, 5, 25), kNone);
}

// The outer clip spans x 0 to 60 and the inner one 40 to 100, so both together leave 40 to 60. Ink
// stays on the pixmap between the steps, so each Pop is judged by a pixel that the fills before it
// could not reach: 30 after the first, 70 after the second.
TEST_F(ContextAPITest, NestedPushesRestoreTheirOwnClipDepth) {
  std::unique_ptr<Context> dc = NewContext(100, 100);
  dc->SetRGBA(1, 0, 0, 1);
  dc->Push();
  Rect(*dc, 0, 0, 60, 100);
  ASSERT_TRUE(dc->Clip());
  dc->Push();
  Rect(*dc, 40, 0, 60, 100);
  ASSERT_TRUE(dc->Clip());
  FillAll(*dc);
  EXPECT_EQ(At(*dc, 50, 50), kRed);
  EXPECT_EQ(At(*dc, 30, 50), kNone);
  EXPECT_EQ(At(*dc, 70, 50), kNone);
  dc->Pop();
  FillAll(*dc);
  EXPECT_EQ(At(*dc, 30, 50), kRed) << "the outer clip alone";
  EXPECT_EQ(At(*dc, 70, 50), kNone);
  dc->Pop();
  FillAll(*dc);
  EXPECT_EQ(At(*dc, 70, 50), kRed);
}

// ---------------------------------------------------------------------------------------
// Clips.

// Two overlapping squares wound the same way: the overlap is inside under the non-zero
// rule and outside under even-odd.
void OverlappingSquares(Context& dc) {
  Rect(dc, 10, 10, 40, 40);
  Rect(dc, 30, 30, 40, 40);
}

TEST_F(ContextAPITest, ClipFollowsTheFillRule) {
  for (const FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
    SCOPED_TRACE(rule == FillRule::NonZero ? "non-zero" : "even-odd");
    std::unique_ptr<Context> dc = NewContext(100, 100);
    dc->SetRGBA(1, 0, 0, 1);
    // The rule has to be set before Clip, which reads it. It also holds for FillAll, but a single
    // rectangle fills alike under both rules, so the differences below come from the clip.
    dc->SetFillRule(rule);
    OverlappingSquares(*dc);
    ASSERT_TRUE(dc->Clip());
    FillAll(*dc);
    EXPECT_EQ(At(*dc, 20, 20), kRed);
    EXPECT_EQ(At(*dc, 60, 60), kRed);
    EXPECT_EQ(At(*dc, 40, 40), rule == FillRule::NonZero ? kRed : kNone);
    EXPECT_EQ(At(*dc, 80, 20), kNone);
  }
}

TEST_F(ContextAPITest, ClipEmptiesThePathAndClipPreserveKeepsIt) {
  std::unique_ptr<Context> dc = NewContext(100, 100);
  dc->SetRGBA(1, 0, 0, 1);
  dc->DrawCircle(50, 50, 30);
  ASSERT_TRUE(dc->ClipPreserve());
  ASSERT_TRUE(dc->Fill());
  EXPECT_EQ(At(*dc, 50, 50), kRed) << "the kept path is filled";
  // Wiping the red of the first half matters: the centre can then turn red again only if the last
  // Fill still finds a path.
  dc->Clear();
  dc->DrawCircle(50, 50, 30);
  ASSERT_TRUE(dc->Clip());
  ASSERT_TRUE(dc->Fill());
  EXPECT_EQ(At(*dc, 50, 50), kNone) << "nothing left to fill";
}

// Clips that leave no common area, an empty path among them, must block all drawing and not count
// as having no clip. Each case lists points with whether ink may reach them.
TEST_F(ContextAPITest, ClipsIntersectAndResetClipDropsThem) {
  struct Case {
    const char* name;
    std::function<void(Context&)> clip;
    std::vector<std::pair<Point, bool>> inked;
  } cases[] = {
      {"two rectangles",
       [](Context& dc) {
         Rect(dc, 0, 0, 60, 60); EXPECT_TRUE(dc.Clip());
         Rect(dc, 40, 40, 60, 60); EXPECT_TRUE(dc.Clip());
       },
       {{{50, 50}, true}, {{20, 20}, false}, {{80, 80}, false}}},
      {"disjoint rectangles",
       [](Context& dc) {
         Rect(dc, 0, 0, 40, 40); EXPECT_TRUE(dc.Clip());
         Rect(dc, 60, 60, 40, 40); EXPECT_TRUE(dc.Clip());
       },
       {{{20, 20}, false}, {{80, 80}, false}, {{50, 50}, false}}},
      {"an empty path", [](Context& dc) { EXPECT_TRUE(dc.Clip()); }, {{{50, 50}, false}}},
      {"a path outside the target",
       [](Context& dc) { Rect(dc, 200, 200, 10, 10); EXPECT_TRUE(dc.Clip()); }, {{{50, 50}, false}}},
      {"a rotated square",
       [](Context& dc) {
         dc.Translate(50, 50), dc.Rotate(std::numbers::pi / 4);
         // The bounding box of the turned square spans about 21.7 to 78.3 and holds (30, 30) and
         // (68, 68), while the square itself does not. Those points catch a clip that is cut to
         // the box.
         Rect(dc, -20, -20, 40, 40); EXPECT_TRUE(dc.Clip());
         // FillAll would put the rotated matrix back afterwards, and the line stroked through the
         // clip below is meant in device coordinates.
         dc.Identity();
       },
       // The square's corners point up, down, left and right, 28.3 from the centre.
       {{{50, 24}, true}, {{74, 50}, true}, {{30, 30}, false}, {{68, 68}, false}}},
      {"a circle and a rounded rectangle",
       [](Context& dc) {
         dc.DrawCircle(50, 50, 30); EXPECT_TRUE(dc.Clip());
         // (60, 50) is in both shapes; (30, 50) is in the circle but left of the rectangle; (60,
         // 15) is in the rectangle but about 36 from the circle's centre, beyond its radius of 30.
         dc.DrawRoundedRectangle(40, 0, 60, 100, 10); EXPECT_TRUE(dc.Clip());
       },
       {{{60, 50}, true}, {{30, 50}, false}, {{60, 15}, false}}},
      {"reset", [](Context& dc) { Rect(dc, 0, 0, 10, 10); EXPECT_TRUE(dc.Clip()); dc.ResetClip(); },
       {{{50, 50}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Context> dc = NewContext(100, 100);
    dc->SetRGBA(1, 0, 0, 1);
    c.clip(*dc);
    FillAll(*dc);
    // A stroke goes through the same clip as the fill. It covers rows 45 to 54, so the points at y
    // = 50 that must stay blank also show that strokes are cut.
    dc->SetLineWidth(10);
    dc->MoveTo(0, 50), dc->LineTo(100, 50);
    ASSERT_TRUE(dc->Stroke());
    for (const auto& [p, inked] : c.inked) {
      EXPECT_EQ(At(*dc, static_cast<int64_t>(p.X), static_cast<int64_t>(p.Y)), inked ? kRed : kNone)
          << "at " << p.X << "," << p.Y;
    }
  }
}

// Text is cut like any fill, under both rules.
TEST_F(ContextAPITest, TextStaysInsideTheClip) {
  constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  auto source = text::NewFontSourceFromFile(kFont);
  // The test fails, and is not skipped, on a machine where this font is not installed.
  ASSERT_TRUE(source) << "missing font " << kFont;
  for (const FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
    std::unique_ptr<Context> dc = NewContext(200, 60);
    dc->SetFont((*source)->Face(40));
    dc->SetFillRule(rule);
    OverlappingSquares(*dc);
    ASSERT_TRUE(dc->Clip());
    dc->DrawString("HHHHHH", 0, 50);
    for (int64_t y = 0; y < 60; ++y) {
      for (int64_t x = 0; x < 200; ++x) {
        const bool inA = x >= 10 && x < 50 && y >= 10 && y < 50;
        const bool inB = x >= 30 && x < 70 && y >= 30 && y < 70;
        // Even-odd keeps what lies in exactly one square, so the inequality acts as an exclusive
        // or: (40, 40) is in both and counts as outside. The clip's edges lie on whole pixels, so
        // no pixel is partly covered and alpha outside must be exactly zero.
        const bool inside = rule == FillRule::NonZero ? inA || inB : inA != inB;
        if (!inside) {
          ASSERT_EQ(At(*dc, x, y)[3], 0) << x << "," << y;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Paths and paint.

TEST_F(ContextAPITest, NewSubPathStartsASeparateSubpath) {
  std::unique_ptr<Context> dc = NewContext(100, 100);
  dc->SetLineWidth(2);
  dc->MoveTo(10, 10), dc->LineTo(50, 10);
  dc->NewSubPath();
  // With no current point the first LineTo only sets the start, (10, 30). A line joining it to the
  // previous end, (50, 10), would pass through (30, 20), which is checked to be blank.
  dc->LineTo(10, 30), dc->LineTo(50, 30);
  dc->NewSubPath();
  // The given points share y = 60, so the curve is a flat line there if it starts from its own
  // points. A join from (50, 30) to (10, 60) would cross the blank pixel checked at (30, 45).
  dc->CubicTo(10, 60, 30, 60, 50, 60);
  ASSERT_TRUE(dc->Stroke());
  EXPECT_EQ(At(*dc, 30, 10)[3], 255);
  EXPECT_EQ(At(*dc, 30, 30)[3], 255);
  EXPECT_EQ(At(*dc, 30, 60)[3], 255);
  EXPECT_EQ(At(*dc, 30, 20)[3], 0) << "no segment joins the subpaths";
  EXPECT_EQ(At(*dc, 30, 45)[3], 0);
}

TEST_F(ContextAPITest, PreservingDrawsKeepThePath) {
  struct Case {
    const char* name;
    bool fillFirst;
  } cases[] = {{"FillPreserve then Stroke", true}, {"StrokePreserve then Fill", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Context> dc = NewContext(100, 100);
    dc->SetLineWidth(6);
    Rect(*dc, 20, 20, 60, 60);
    if (c.fillFirst) {
      dc->SetRGBA(1, 0, 0, 1);
      ASSERT_TRUE(dc->FillPreserve());
      dc->SetRGBA(0, 0, 1, 1);
      ASSERT_TRUE(dc->Stroke());
    } else {
      dc->SetRGBA(0, 0, 1, 1);
      ASSERT_TRUE(dc->StrokePreserve());
      dc->SetRGBA(1, 0, 0, 1);
      ASSERT_TRUE(dc->Fill());
    }
    // The stroke of the top edge covers rows 17 to 22 and the fill starts at row 20. So row 50 has
    // only the fill, row 18 only the stroke, and row 21 both, where the order shows.
    EXPECT_EQ(At(*dc, 50, 50), kRed);
    EXPECT_EQ(At(*dc, 50, 18), kBlue);
    EXPECT_EQ(At(*dc, 50, 21), c.fillFirst ? kBlue : kRed) << "the later draw is on top";
    // Both consumed the path in the end.
    ASSERT_TRUE(dc->Fill());
  }
}

TEST_F(ContextAPITest, HexColours) {
  // In the short form each digit is doubled, so 8 becomes 88 in hexadecimal, 136. In the
  // eight-digit form the last pair is alpha. The refused inputs "#ggg", "#12 456", "##12345" and
  // "#+12" have an accepted length, so they test the check on the characters, which a lenient
  // number parser might let through.
  struct Case {
    const char* hex;
    RGBA want;  // ignored for errors
    bool ok;
  } cases[] = {
      {"#f80", {1, 136 / 255.0, 0, 1}, true},
      {"#F80", {1, 136 / 255.0, 0, 1}, true},
      {"#1e90ff", {30 / 255.0, 144 / 255.0, 1, 1}, true},
      {"#1E90FF80", {30 / 255.0, 144 / 255.0, 1, 128 / 255.0}, true},
      {"#00000000", {0, 0, 0, 0}, true},
      {"", {}, false},
      {"#", {}, false},
      {"#12", {}, false},
      {"#1234", {}, false},
      {"#12345", {}, false},
      {"#1234567", {}, false},
      {"#123456789", {}, false},
      {"123456", {}, false},
      {"#ggg", {}, false},
      {"#12 456", {}, false},
      {"##12345", {}, false},
      {"#+12", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // The second context gets the expected colour as numbers, so comparing the pixels of both
    // leaves rounding out of the matter.
    std::unique_ptr<Context> dc = NewContext(4, 4), ref = NewContext(4, 4);
    // Both start with the same unusual colour; after a refused string the first must still paint
    // with it.
    dc->SetRGBA(0.2, 0.4, 0.6, 0.8);
    ref->SetRGBA(0.2, 0.4, 0.6, 0.8);
    const base::Status st = dc->SetHexColor(c.hex);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      ref->SetRGBA(c.want.R, c.want.G, c.want.B, c.want.A);
    } else {
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(base::Quote(c.hex)));
    }
    FillAll(*dc);
    FillAll(*ref);
    EXPECT_EQ(At(*dc, 1, 1), At(*ref, 1, 1)) << "an error leaves the colour";
  }
}

// A horizontal dashed line two units wide on row 9 and 10: which of the first pixels are
// inked.
std::string DashRow(Context& dc) {
  // Clearing first keeps dashes of an earlier call from filling the gaps. The caller must have set
  // a line width of 2, or row 9 is not fully covered.
  dc.Clear();
  dc.MoveTo(0, 10), dc.LineTo(40, 10);
  EXPECT_TRUE(dc.Stroke());
  std::string row;
  // Only full alpha counts as ink, so a partly covered pixel reads as a gap. Twelve pixels are two
  // periods of the six-unit patterns used here.
  for (int64_t x = 0; x < 12; ++x) row += At(dc, x, 9)[3] == 255 ? '#' : '.';
  return row;
}

TEST_F(ContextAPITest, DashSetters) {
  std::unique_ptr<Context> dc = NewContext(50, 20);
  dc->SetLineWidth(2);
  EXPECT_FALSE(dc->IsDashed());
  EXPECT_EQ(DashRow(*dc), "############");
  ASSERT_TRUE(dc->SetDash({4, 2}));
  EXPECT_TRUE(dc->IsDashed());
  EXPECT_EQ(DashRow(*dc), "####..####..");
  // The offset is where in the pattern the line starts: one unit in, three units of the first dash
  // are left.
  dc->SetDashOffset(1);
  EXPECT_EQ(DashRow(*dc), "###..####..#");
  ASSERT_TRUE(dc->SetDash({3}));  // an odd list: 3 on, 3 off; the offset stays
  EXPECT_EQ(DashRow(*dc), "##...###...#");
  // Line style set after the dash still applies to dashed strokes.
  dc->SetLineCap(LineCap::Square);
  // Square caps add half the width, one unit, to both ends of a dash. The dashes at 0 to 2, 5 to 8
  // and 11 to 14 grow to cover pixels 0 to 2, 4 to 8 and 10 onwards, leaving gaps at 3 and 9.
  EXPECT_EQ(DashRow(*dc), "###.#####.##");
  dc->SetLineCap(LineCap::Butt);
  for (const std::vector<double>& bad :
       {std::vector<double>{-1, 2}, {2, std::numeric_limits<double>::quiet_NaN()},
        {std::numeric_limits<double>::infinity()}}) {
    EXPECT_FALSE(dc->SetDash(bad));
  }
  EXPECT_EQ(DashRow(*dc), "##...###...#") << "a refused dash leaves the old one";
  // A pattern of total length zero is accepted and turns dashing off, unlike the lists refused
  // above.
  ASSERT_TRUE(dc->SetDash({0, 0}));
  EXPECT_FALSE(dc->IsDashed());
  EXPECT_EQ(DashRow(*dc), "############");
  ASSERT_TRUE(dc->SetDash({4, 2}));
  dc->ClearDash();
  EXPECT_FALSE(dc->IsDashed());
  EXPECT_EQ(DashRow(*dc), "############");
  // An offset set before the dash is kept for it; ClearDash dropped the old one.
  ASSERT_TRUE(dc->SetDash({4, 2}));
  EXPECT_EQ(DashRow(*dc), "####..####..");
  dc->ClearDash();
  dc->SetDashOffset(2);
  EXPECT_FALSE(dc->IsDashed());
  ASSERT_TRUE(dc->SetDash({4, 2}));
  EXPECT_EQ(DashRow(*dc), "##..####..##");
}

// The fill rule is for fills and clips: a stroke covers everything its pen sweeps, even
// where its outline overlaps itself.
TEST_F(ContextAPITest, StrokesIgnoreTheFillRule) {
  for (const FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
    SCOPED_TRACE(rule == FillRule::NonZero ? "non-zero" : "even-odd");
    std::unique_ptr<Context> dc = NewContext(100, 100);
    dc->SetFillRule(rule);
    dc->SetLineWidth(10);
    // The outline overlaps itself at (50, 50), so even-odd filling would leave a hole there. The
    // pixel at (88, 50) lies inside the band of the upright segment, x 85 to 95, and serves as a
    // plain control.
    dc->MoveTo(10, 10), dc->LineTo(90, 90), dc->LineTo(90, 10), dc->LineTo(10, 90);
    ASSERT_TRUE(dc->Stroke());
    EXPECT_EQ(At(*dc, 50, 50)[3], 255) << "where the two diagonals cross";
    EXPECT_EQ(At(*dc, 88, 50)[3], 255);
  }
}

TEST_F(ContextAPITest, LineWidthCapJoinAndMiterLimitReachTheStroke) {
  // A sharp V: its miter is about 6.1 widths long, cut to a bevel by limits below that.
  const auto tipInk = [](double limit, LineJoin join) {
    std::unique_ptr<Context> dc = NewContext(100, 100);
    dc->SetLineWidth(6);
    dc->SetLineJoin(join);
    dc->SetMiterLimit(limit);
    // Each arm leans 10 across for 60 down, so the miter reaches about 18 above the vertex, to y
    // near 12, and fully covers pixel (50, 20). A round join reaches only half the width, to y =
    // 27, and a bevel less.
    dc->MoveTo(40, 90), dc->LineTo(50, 30), dc->LineTo(60, 90);
    EXPECT_TRUE(dc->Stroke());
    return At(*dc, 50, 20)[3];  // beyond the bevel, inside the miter
  };
  EXPECT_EQ(tipInk(10, LineJoin::Miter), 255);
  EXPECT_EQ(tipInk(4, LineJoin::Miter), 0);
  EXPECT_EQ(tipInk(10, LineJoin::Bevel), 0);
  EXPECT_EQ(tipInk(10, LineJoin::Round), 0);
  // Caps: a round cap reaches past the end on the axis, a square one at the corner too.
  const auto capInk = [](LineCap cap, int64_t x, int64_t y) {
    std::unique_ptr<Context> dc = NewContext(100, 100);
    dc->SetLineWidth(10);
    dc->SetLineCap(cap);
    // The line ends at x = 80 with half width 5. Pixel (83, 50) lies wholly within the round cap,
    // its farthest corner 4.1 from the end. The nearest corner of (84, 46) is 4 across and 3 up,
    // exactly 5 away, so only the square cap covers it.
    dc->MoveTo(20, 50), dc->LineTo(80, 50);
    EXPECT_TRUE(dc->Stroke());
    return At(*dc, x, y)[3];
  };
  EXPECT_EQ(capInk(LineCap::Butt, 83, 50), 0);
  EXPECT_EQ(capInk(LineCap::Round, 83, 50), 255);
  EXPECT_EQ(capInk(LineCap::Round, 84, 46), 0);
  EXPECT_EQ(capInk(LineCap::Square, 84, 46), 255);
}

// ---------------------------------------------------------------------------------------
// Size, device scale and PNG output.

TEST_F(ContextAPITest, DeviceScaleReplacesThePixmapAndKeepsThePath) {
  std::unique_ptr<Context> dc = NewContext(80, 60);
  EXPECT_EQ(dc->Width(), 80);
  EXPECT_EQ(dc->Height(), 60);
  EXPECT_EQ(dc->DeviceScale(), 1);
  Rect(*dc, 0, 0, 10, 10);
  ASSERT_TRUE(dc->Clip());
  dc->DrawCircle(40, 30, 10);
  // The new pixmap comes without the clip, while the pending circle is carried to the new scale:
  // (40, 30) becomes (60, 45). Had the clip survived, the circle would lie outside its 10 x 10
  // corner and InkCentre would give (-1, -1).
  ASSERT_TRUE(dc->SetDeviceScale(1.5));
  EXPECT_EQ(dc->DeviceScale(), 1.5);
  // Width stays in user units, while the pixel sizes grow: 80 * 1.5 = 120 and 60 * 1.5 = 90.
  EXPECT_EQ(dc->Width(), 80);
  EXPECT_EQ(dc->PixelWidth(), 120);
  EXPECT_EQ(dc->ResizeTarget()->Width(), 120);
  EXPECT_EQ(dc->ResizeTarget()->Height(), 90);
  ASSERT_TRUE(dc->Fill());
  const Point c = InkCentre(*dc);
  EXPECT_NEAR(c.X, 60, 0.02) << "the path drawn at the new scale, unclipped";
  EXPECT_NEAR(c.Y, 45, 0.02);
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(dc->SetDeviceScale(bad)) << bad;
    EXPECT_EQ(dc->DeviceScale(), 1.5);
  }
  const Pixmap* before = dc->ResizeTarget().get();
  ASSERT_TRUE(dc->SetDeviceScale(1.5));
  EXPECT_EQ(dc->ResizeTarget().get(), before) << "the same scale keeps the pixmap";
}

std::filesystem::path OutputDir() {
  std::filesystem::path dir = std::filesystem::path(TEST_OUTPUT_DIR) / "kiv";
  // A directory that already exists is no error here; one that cannot be made throws.
  std::filesystem::create_directories(dir);
  return dir;
}

TEST_F(ContextAPITest, SavePNGWritesThePixelsWithStraightAlpha) {
  std::unique_ptr<Context> dc = NewContext(64, 48);
  dc->SetRGBA(0.9, 0.5, 0.1, 1);
  dc->DrawCircle(24, 24, 20);
  ASSERT_TRUE(dc->Fill());
  dc->SetRGBA(0.1, 0.3, 0.9, 0.35);
  // This translucent shape lies partly on the opaque circle and partly on nothing, so the file
  // holds pixels of both full and partial alpha, where straight and premultiplied colour differ.
  dc->DrawRoundedRectangle(20, 10, 40, 30, 6);
  ASSERT_TRUE(dc->Fill());
  const std::string path = (OutputDir() / "api_save.png").string();
  ASSERT_TRUE(dc->SavePNG(path));

  // Cairo reads it back premultiplied, as the pixmap holds it: equal but for rounding.
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports a failed read through the status of the surface it returns, not by a null
  // pointer, so this must come before the surface is used.
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(s), 64);
  ASSERT_EQ(cairo_image_surface_get_height(s), 48);
  ASSERT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_ARGB32) << "an alpha channel";
  const uint8_t* data = cairo_image_surface_get_data(s);
  // Cairo chooses its own row length, so rows are found by the stride and not by four times the
  // width.
  const int stride = cairo_image_surface_get_stride(s);
  int worst = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      const uint8_t* q = data + y * stride + 4 * x;  // B, G, R, A in memory
      const Pixel got{q[2], q[1], q[0], q[3]};
      const Pixel want = At(*dc, x, y);
      // Keeping only the largest difference gives one result for the picture instead of one for
      // each of its 12288 channel values.
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(got[c] - want[c]));
    }
  }
  cairo_surface_destroy(s);
  EXPECT_LE(worst, 1);

  const base::Status unwritable = dc->SavePNG("/nonexistent-directory/out.png");
  ASSERT_FALSE(unwritable);
  EXPECT_THAT(unwritable.error().Message(), ::testing::HasSubstr("/nonexistent-directory/out.png"));
  EXPECT_FALSE(dc->SavePNG(OutputDir().string())) << "a directory";
  EXPECT_FALSE(NewContext(0, 0)->SavePNG((OutputDir() / "api_empty.png").string()));
}

// A failed save leaves what was there: the old file whole, no temporary file beside it,
// a device node in place; and the error says why.
TEST_F(ContextAPITest, AFailedSaveKeepsTheFileItWasToReplace) {
  std::unique_ptr<Context> dc = NewContext(256, 256);
  // Many overlapping translucent circles in fixed, varied colours make a picture that compresses
  // badly, so its file goes well past the size limit set below. The arithmetic keeps it the same
  // on each run.
  for (int i = 0; i < 200; ++i) {
    dc->SetRGBA((i * 37 % 255) / 255.0, (i * 91 % 255) / 255.0, 0.5, 0.8);
    dc->DrawCircle(i * 13 % 256, i * 29 % 256, 5 + i % 17);
    ASSERT_TRUE(dc->Fill());
  }
  const std::filesystem::path dir = OutputDir() / "api_failed_save";
  // Leftovers of an earlier run would spoil the count of directory entries below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "kept.png").string();
  // A file that cannot be opened reads as an empty string, so the content is checked for being
  // non-empty before it serves as the reference.
  const auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  {
    std::unique_ptr<Context> small = NewContext(4, 4);
    ASSERT_TRUE(small->SavePNG(path));
  }
  ::chmod(path.c_str(), 0640);
  const std::string before = read(path);
  ASSERT_FALSE(before.empty());

  // A file-size limit below the new picture's size: the write fails part way.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const base::Status st = dc->SavePNG(path);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the handler are put back before the result is judged: a failed ASSERT returns at
  // once and would leave both in force for later tests.
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("File too large"));
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("kept.png"));
  EXPECT_EQ(read(path), before);
  // The one entry is kept.png itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file";

  // Without the limit the same save replaces it, keeping its permissions.
  ASSERT_TRUE(dc->SavePNG(path));
  EXPECT_NE(read(path), before);
  struct stat st2{};
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // A device is written in place and stays.
  const base::Status full = dc->SavePNG("/dev/full");
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Message(), ::testing::HasSubstr("No space left on device"));
  struct stat dev{};
  ASSERT_EQ(::stat("/dev/full", &dev), 0);
  EXPECT_TRUE(S_ISCHR(dev.st_mode));
}

// A size or scale that cannot be made is an error from every setter, and the context
// keeps its size, scale and pixmap; an option's impossible scale is ignored as a
// non-positive one is.
TEST_F(ContextAPITest, SizesAndScalesThatCannotBeMadeAreErrorsAndChangeNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  // NewContext returns a context and no status, so an impossible scale in the option leaves the
  // default of 1.
  EXPECT_EQ(NewContext(10, 10, WithDeviceScale(inf))->DeviceScale(), 1);
  EXPECT_EQ(NewContext(10, 10, WithDeviceScale(std::nan("")))->DeviceScale(), 1);
  struct Case {
    const char* name;
    std::function<base::Status(Context&)> call;
  } cases[] = {
      {"scale inf", [&](Context& dc) { return dc.SetDeviceScale(inf); }},
      {"scale NaN", [](Context& dc) { return dc.SetDeviceScale(std::nan("")); }},
      {"scale 0", [](Context& dc) { return dc.SetDeviceScale(0); }},
      {"scale 1e9", [](Context& dc) { return dc.SetDeviceScale(1e9); }},
      {"resize 2^40", [](Context& dc) { return dc.Resize(int64_t{1} << 40, int64_t{1} << 40); }},
      {"resize 2^31 wide", [](Context& dc) { return dc.Resize(int64_t{1} << 31, 1); }},
      {"resize 0", [](Context& dc) { return dc.Resize(0, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 1.5 and not from 1 shows a setter that falls back to the default scale; 100 x
    // 60 gives 150 x 90 pixels.
    std::unique_ptr<Context> dc = NewContext(100, 60, WithDeviceScale(1.5));
    // Holding a reference keeps the old pixmap alive, so a replacement could not take its address
    // and pass as the same one.
    const std::shared_ptr<Pixmap> before = dc->ResizeTarget();
    EXPECT_FALSE(c.call(*dc));
    EXPECT_EQ(dc->ResizeTarget(), before);
    EXPECT_EQ(dc->DeviceScale(), 1.5);
    EXPECT_EQ(dc->Width(), 100);
    EXPECT_EQ(dc->PixelWidth(), 150);
    EXPECT_EQ(dc->PixelHeight(), 90);
  }
}

// A colour with a NaN or infinite channel is refused: what is drawn next has the colour
// set before it.
TEST_F(ContextAPITest, NonFiniteColoursAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each case puts the bad value in a different channel, so each of the four has to be checked,
  // alpha included.
  for (const std::array<double, 4>& bad : {std::array<double, 4>{inf, 0, 0, 1},
                                           {0, -inf, 0, 1},
                                           {0, 0, std::nan(""), 1},
                                           {0, 0, 0, inf}}) {
    std::unique_ptr<Context> dc = NewContext(10, 10);
    dc->SetRGBA(0, 0.5, 1, 1);
    dc->SetRGBA(bad[0], bad[1], bad[2], bad[3]);
    // The last side is left open, since a fill closes open subpaths itself.
    dc->MoveTo(0, 0), dc->LineTo(10, 0), dc->LineTo(10, 10), dc->LineTo(0, 10);
    ASSERT_TRUE(dc->Fill());
    // Half of 255 is 127.5 and is stored as 127, so the exact comparison also depends on this
    // rounding.
    EXPECT_EQ(At(*dc, 5, 5), (Pixel{0, 127, 255, 255}));
  }
}

}  // namespace
}  // namespace kiv
