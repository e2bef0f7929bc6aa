/*
 * Compares extracted outlines with FreeType's own reading of the same font, and grid fitting with
 * segment lists written out by hand. The short builders make expected segments, and boxOf
 * recomputes bounds apart from the code under test. Floats are compared exactly, so both sides
 * must arrive at the same bits, not merely close values. Tests that read a font file begin with
 * KIV_TEXT_REQUIRE_FONT; those on foreign fonts, names and grid fitting need none.
 */
#include "kiv/text/outline.h"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/text/font_testing.h"
#include "kiv/text/glyph_scan_converter.h"

namespace kiv::text {
namespace {

using testing::kDejaVuSans;

using Segs = std::vector<OutlineSegment>;

// The builders leave unused points at zero because OutlineSegment's equality compares all three
// points, whatever the op.
OutlineSegment M(float x, float y) { return {OutlineOp::MoveTo, {{{x, y}, {}, {}}}}; }
OutlineSegment L(float x, float y) { return {OutlineOp::LineTo, {{{x, y}, {}, {}}}}; }
OutlineSegment Q(float cx, float cy, float x, float y) {
  return {OutlineOp::QuadTo, {{{cx, cy}, {x, y}, {}}}};
}
OutlineSegment C(float ax, float ay, float bx, float by, float x, float y) {
  return {OutlineOp::CubicTo, {{{ax, ay}, {bx, by}, {x, y}}}};
}

// FreeType's own walk of the unhinted outline, y flipped.
Segs referenceSegments(testing::FTReference& ref, FT_UInt gid, double size) {
  return ref.Outline(gid, size, false).Segments;
}

// The end point is the last one an op uses: QuadTo has two points, so its end is Points[1].
OutlinePoint endPoint(const OutlineSegment& s) {
  return s.Points[static_cast<size_t>(detail::pointCount(s.Op) - 1)];
}

// Starts from an inverted box so that the first point sets all four sides. With no segments the
// inverted box comes back, not Rect{}, so blank glyphs are compared with Rect{} directly.
Rect boxOf(const Segs& segs) {
  Rect r{1e10, 1e10, -1e10, -1e10};
  for (const auto& s : segs) {
    for (int i = 0; i < detail::pointCount(s.Op); i++) {
      const OutlinePoint& p = s.Points[static_cast<size_t>(i)];
      r = {std::min(r.MinX, double{p.X}), std::min(r.MinY, double{p.Y}),
           std::max(r.MaxX, double{p.X}), std::max(r.MaxY, double{p.Y})};
    }
  }
  return r;
}

TEST(OutlineTest, MatchesFreeTypeYDownAndClosed) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto font = testing::LoadFont(kDejaVuSans)->Parsed();
  testing::FTReference ref(kDejaVuSans);
  auto extractor = NewOutlineExtractor();
  // "O" and "é" have several contours, so the closing check below goes past the first one.
  for (char32_t r : {U'A', U'g', U'O', U'&', U'\u00e9'}) {
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<uint32_t>(r)));
    GlyphID gid = font->GlyphIndex(r);
    auto outline = extractor->ExtractOutline(*font, gid, 14.5);
    ASSERT_TRUE(outline) << outline.error().Message();
    EXPECT_EQ(outline->Segments, referenceSegments(ref, gid, 14.5));
    EXPECT_EQ(outline->GID, gid);
    EXPECT_EQ(outline->Type, GlyphType::Outline);
    EXPECT_EQ(outline->LSB, 0);
    EXPECT_EQ(outline->Bounds, boxOf(outline->Segments));
    // No SetSize comes before this load, so it has to follow the reference's Outline call above,
    // which is given the size. FreeType advances count 1/64 pixels.
    EXPECT_EQ(outline->Advance,
              static_cast<float>(ref.Load(gid, FT_LOAD_NO_HINTING)->advance.x / 64.0));

    // Every contour starts with a move and ends where it started.
    const Segs& s = outline->Segments;
    ASSERT_FALSE(s.empty());
    ASSERT_EQ(s.front().Op, OutlineOp::MoveTo);
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i].Op != OutlineOp::MoveTo) continue;
      // Stops one past the contour's final segment: a move at 0, lines at 1 to 3 and the next move
      // at 4 give last = 4 and the end point in s[3].
      size_t last = i + 1;
      while (last < s.size() && s[last].Op != OutlineOp::MoveTo) last++;
      // A contour of a lone MoveTo would otherwise be compared with itself and pass.
      ASSERT_GT(last - 1, i);
      EXPECT_EQ(endPoint(s[last - 1]), s[i].Points[0]);
    }
  }
  // y grows downwards: capitals rise above the baseline, "g" descends below it.
  auto a = extractor->ExtractOutline(*font, font->GlyphIndex(U'A'), 20);
  auto g = extractor->ExtractOutline(*font, font->GlyphIndex(U'g'), 20);
  ASSERT_TRUE(a && g);
  // With y downwards the top of a capital is MinY, so "higher than 12 pixels" reads as less than
  // -12.
  EXPECT_LT(a->Bounds.MinY, -12);
  EXPECT_EQ(a->Bounds.MaxY, 0);
  EXPECT_GT(g->Bounds.MaxY, 3);
}

TEST(OutlineTest, SpaceIsEmptyButAdvances) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto font = testing::LoadFont(kDejaVuSans)->Parsed();
  testing::FTReference ref(kDejaVuSans);
  GlyphID space = font->GlyphIndex(U' ');
  auto outline = NewOutlineExtractor()->ExtractOutlineHinted(*font, space, Hinting::Full, 14);
  ASSERT_TRUE(outline);
  EXPECT_TRUE(outline->IsEmpty());
  EXPECT_EQ(outline->SegmentCount(), 0u);
  EXPECT_EQ(outline->Bounds, Rect{});
  ref.SetSize(14 * 64);
  EXPECT_EQ(outline->Advance,
            ref.Load(space, testing::ReferenceFlags(Hinting::Full))->advance.x / 64.0f);
  EXPECT_GT(outline->Advance, 0);
}

TEST(OutlineTest, HintedExtractionGridFitsAndUsesHintedAdvance) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto font = testing::LoadFont(kDejaVuSans)->Parsed();
  testing::FTReference ref(kDejaVuSans);
  auto extractor = NewOutlineExtractor();
  GlyphID h = font->GlyphIndex(U'H');
  auto plain = extractor->ExtractOutline(*font, h, 13.3);
  auto full = extractor->ExtractOutlineHinted(*font, h, Hinting::Full, 13.3);
  ASSERT_TRUE(plain && full);
  // The fitted shape is the package's own grid fitting applied to the plain outline, not
  // FreeType's hinted outline; only the advance is checked against a hinted load.
  GlyphOutline expected = *plain;
  detail::gridFitOutline(expected, Hinting::Full);
  EXPECT_EQ(full->Segments, expected.Segments);
  // Guards against a size at which fitting moves nothing, where the comparison above would prove
  // little.
  EXPECT_NE(full->Segments, plain->Segments);
  // The cast truncates as size26_6 does: 13.3 × 64 = 851.2 becomes 851.
  ref.SetSize(static_cast<FT_F26Dot6>(13.3 * 64));
  EXPECT_EQ(full->Advance, ref.Load(h, testing::ReferenceFlags(Hinting::Full))->advance.x / 64.0f);
  // The top and bottom of H's bars land on whole pixels.
  EXPECT_EQ(full->Bounds.MinY, std::round(full->Bounds.MinY));
  EXPECT_EQ(full->Bounds.MaxY, 0);
}

TEST(OutlineTest, ReaderFailuresAreErrors) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto font = testing::LoadFont(kDejaVuSans)->Parsed();
  auto extractor = NewOutlineExtractor();
  GlyphID a = font->GlyphIndex(U'A');
  EXPECT_FALSE(extractor->ExtractOutline(*font, 65000, 12));
  for (double size : {0.0, -3.0, std::nan(""), 1e12}) {
    auto o = extractor->ExtractOutline(*font, a, size);
    ASSERT_FALSE(o) << size;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(o.error().Message().rfind("text: load glyph ", 0), 0u) << o.error().Message();
  }
  EXPECT_TRUE(extractor->ExtractOutline(*font, a, 12));  // the extractor is still usable
}

// A ParsedFont of another type. Glyph 1 lies within its two glyphs, so a refusal can't be put down
// to a missing glyph.
class NotMorlen : public ParsedFont {
 public:
  std::string FullName() const override { return ""; }
  double GlyphAdvance(GlyphID, double) const override { return 0; }
  Rect GlyphBounds(GlyphID, double) const override { return {}; }
  GlyphID GlyphIndex(char32_t) const override { return 1; }
  FontMetrics Metrics(double) const override { return {}; }
  std::string Name() const override { return ""; }
  int64_t NumGlyphs() const override { return 2; }
  int64_t UnitsPerEm() const override { return 1000; }
};

TEST(OutlineTest, ForeignFontIsUnsupported) {
  NotMorlen font;
  auto o = NewOutlineExtractor()->ExtractOutlineHinted(font, 1, Hinting::Full, 12);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), ErrUnsupportedFontType);
  detail::GlyphScanConverter scan;
  // Must stay false: the font's type is refused before place is asked for a position.
  bool placed = false;
  base::Status s = NewOutlineExtractor()->ScanOutline(
      font, 1, 12,
      [&](const Rect&) {
        placed = true;
        return std::optional<OutlinePlacement>(OutlinePlacement{});
      },
      scan);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrUnsupportedFontType);
  EXPECT_FALSE(placed);
}

// One outline filled glyph after glyph holds each glyph as a fresh extraction gives it,
// nothing of the one before (a larger glyph, a blank one, a fitted one); an error
// leaves it empty.
TEST(OutlineTest, ExtractingIntoAReusedOutline) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto font = testing::LoadFont(kDejaVuSans)->Parsed();
  auto extractor = NewOutlineExtractor();
  GlyphOutline out;
  struct Case {
    char32_t ch;
    Hinting hinting;
    double size;
  };
  for (const Case& c : {Case{U'@', Hinting::None, 30}, Case{U'.', Hinting::Full, 12},
                        Case{U' ', Hinting::None, 12}, Case{U'g', Hinting::Vertical, 17}}) {
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<uint32_t>(c.ch)));
    const GlyphID gid = font->GlyphIndex(c.ch);
    ASSERT_TRUE(extractor->ExtractOutlineInto(*font, gid, c.hinting, c.size, out));
    // A new extractor each time, so the expected outline can't share state left in the reused one.
    auto fresh = NewOutlineExtractor()->ExtractOutlineHinted(*font, gid, c.hinting, c.size);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(out.Segments, fresh->Segments);
    EXPECT_EQ(out.Bounds, fresh->Bounds);
    EXPECT_EQ(out.Advance, fresh->Advance);
    EXPECT_EQ(out.GID, gid);
  }
  const GlyphID a = font->GlyphIndex(U'A');
  EXPECT_FALSE(extractor->ExtractOutlineInto(*font, a, Hinting::None, -1, out));
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(out.Bounds, Rect{});
  NotMorlen foreign;
  // Fills out again first; it is already empty from the failed call above, and the last check
  // would otherwise show nothing about the foreign font.
  ASSERT_TRUE(extractor->ExtractOutlineInto(*font, a, Hinting::None, 12, out));
  const base::Status s = extractor->ExtractOutlineInto(foreign, 1, Hinting::None, 12, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrUnsupportedFontType);
  EXPECT_TRUE(out.IsEmpty());
}

TEST(OutlineTest, DisplayNames) {
  EXPECT_EQ(fmt::format("{}", OutlineOp::QuadTo), "QuadTo");
  // 4 is one past the last enumerator of both enums.
  EXPECT_EQ(fmt::format("{}", static_cast<OutlineOp>(4)), "Unknown");
  EXPECT_EQ(fmt::format("{}", GlyphType::COLR), "COLR");
  EXPECT_EQ(fmt::format("{}", static_cast<GlyphType>(4)), "Unknown");
}

TEST(GridFitTest, SnapsByHinting) {
  struct Case {
    const char* name;
    Segs in;
    Hinting hinting;
    Segs want;
  };
  // Snapping in y goes by value, not by segment: once the line from 5 to 4.9 snaps 4.9 to 5, a
  // curve's control point at 4.9 moves too. In x, 3.2 and 2.8 go to 3 while 3.4 stays, and curve
  // points at 3.2 stay because only MoveTo and LineTo points move. Halves follow std::round, so
  // -9.5 gives -10, where floor(y + 0.5) would give -9.
  const Case cases[] = {
      {"near-horizontal stem edge", {M(1, -9.8f), L(6, -9.85f), L(6, -2)}, Hinting::Vertical,
       {M(1, -10), L(6, -10), L(6, -2)}},
      {"stem edge with full hinting", {M(1, -9.8f), L(6, -9.85f), L(6, -2)}, Hinting::Full,
       {M(1, -10), L(6, -10), L(6, -2)}},
      {"no hinting keeps everything", {M(1.2f, -9.8f), L(6, -9.85f), Q(2, 0.25f, 4, 3)},
       Hinting::None, {M(1.2f, -9.8f), L(6, -9.85f), Q(2, 0.25f, 4, 3)}},
      {"half a pixel rounds away from zero", {M(1, -9.5f), L(6, -9.5f), M(1, 9.5f), L(6, 9.5f)},
       Hinting::Vertical, {M(1, -10), L(6, -10), M(1, 10), L(6, 10)}},
      {"near the baseline, control points too", {M(0, 0.25f), Q(2, 0.25f, 4, 3), L(4, 7)},
       Hinting::Vertical, {M(0, 0), Q(2, 0, 4, 3), L(4, 7)}},
      {"every point with a snapped y moves", {M(0, 5), L(4, 4.9f), C(5, 5, 6, 4.9f, 7, 8)},
       Hinting::Vertical, {M(0, 5), L(4, 5), C(5, 5, 6, 5, 7, 8)}},
      {"full hinting snaps line points in x",
       {M(3.2f, 5), L(3.4f, 8), Q(3.2f, 10, 3.2f, 12), L(2.8f, 15)}, Hinting::Full,
       {M(3, 5), L(3.4f, 8), Q(3.2f, 10, 3.2f, 12), L(3, 15)}},
      {"vertical hinting leaves x alone", {M(3.2f, 5), L(3.4f, 8)}, Hinting::Vertical,
       {M(3.2f, 5), L(3.4f, 8)}},
      {"unknown hinting changes no point", {M(3.2f, 0.1f), L(3.4f, 8)}, static_cast<Hinting>(7),
       {M(3.2f, 0.1f), L(3.4f, 8)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlyphOutline o;
    o.Segments = c.in;
    o.Advance = 9.5f;
    // Wrong on purpose: Bounds must be recomputed even in the cases where no point moves.
    o.Bounds = {-100, -100, 100, 100};
    detail::gridFitOutline(o, c.hinting);
    EXPECT_EQ(o.Segments, c.want);
    EXPECT_EQ(o.Bounds, boxOf(c.want));  // recomputed from the snapped points
    EXPECT_EQ(o.Advance, 9.5f);
  }
}

}  // namespace
}  // namespace kiv::text
