// Seeded drawing programs (drawing_programs_testing.h) drawn by a context with no
// accelerator registered, so on the CPU route, and by Cairo, compared as every Cairo
// comparison of the context is. KIV_DRAWING_PROGRAMS sets how many (scripts/fuzz drawing
// runs many more) and KIV_DRAWING_FIRST the first seed. A failing program is cut down to
// the steps and calls that still fail; its seed and the calls left are printed with what
// fails in both, and the pictures of each are written (drawing_SEED_cut.png,
// drawing_SEED_cut_cairo.png, drawing_SEED.png, drawing_SEED_cairo.png).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "kiv/accelerator.h"
#include "kiv/cairo_compare_testing.h"
#include "kiv/context.h"
#include "kiv/drawing_programs_testing.h"

namespace kiv {
namespace {

using testing::DrawingProgram;

// The most an edge pixel may differ from Cairo's elsewhere: more than a hand-made scene's
// bound, since random programs put the edges of two shapes (each placed within the
// rasterizers' own precision) in one pixel, and stroke thick curves whose outlines the two
// flatten differently.
constexpr int kProgramEdgeTolerance = 64;

// Where the Cairo replay's outlines loosen the bound on an edge pixel, for a w x h target.
// Where two portions of a filled outline cross or pass within a pixel of each other, the
// context adds their coverage in each pixel by design: more where they overlap, and where
// edges of opposite winding meet their areas cancel. So it is where two portions of one
// stroke meet: the inner sides of a corner sharper than a right angle (which the context's
// outline covers twice), a cap or a dot over another portion, two subpaths' bands side by
// side; over an opaque drawing the overlap shows in the colour, where the forgiveness of
// more coverage, which reads alpha, cannot see it. Where a stroked curve turns tighter
// than half the pen's width, the inner side of both stroke outlines folds over, and each
// covers less than the pen sweeps in its own way. Any difference is forgiven there.
// Within a pixel of a clip's edge, the context multiplies the drawing's coverage by the
// clip's, where Cairo takes the area of their intersection: the two differ by up to a
// quarter of full coverage.
std::vector<int> EdgeBounds(const testing::ProgramOutlines& outlines, int w, int h) {
  std::vector<int> bounds(static_cast<size_t>(w) * h, kProgramEdgeTolerance);
  const auto raise = [&](double px, double py, int r, int bound) {
    for (int y = static_cast<int>(std::floor(py)) - r; y <= static_cast<int>(std::floor(py)) + r;
         ++y) {
      for (int x = static_cast<int>(std::floor(px)) - r; x <= static_cast<int>(std::floor(px)) + r;
           ++x) {
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        int& b = bounds[static_cast<size_t>(y) * w + x];
        b = std::max(b, bound);
      }
    }
  };
  for (const testing::ProgramOutlines::Segment& e : outlines.clipEdges) {
    const double length = std::hypot(e.x1 - e.x0, e.y1 - e.y0);
    const int n = static_cast<int>(std::min(4096.0, std::ceil(length * 4))) + 1;
    for (int i = 0; i <= n; ++i) {
      raise(e.x0 + (e.x1 - e.x0) * i / n, e.y0 + (e.y1 - e.y0) * i / n, 1,
            testing::kEdgeTolerance + 64);  // 104
    }
  }
  for (const std::vector<testing::ProgramOutlines::Crossing>* list :
       {&outlines.crossings, &outlines.folds}) {
    for (const testing::ProgramOutlines::Crossing& c : *list) {
      const int r = static_cast<int>(std::ceil(c.reach));
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          if (std::hypot(dx, dy) <= c.reach) raise(c.x + dx, c.y + dy, 0, 255);
        }
      }
    }
  }
  return bounds;
}

// Flat pixels under several translucent layers may differ by 2, each layer rounding its
// own way.
constexpr int kProgramFlatTolerance = 2;

// The bound on flat pixels, for a w x h target: two more where text lies. The context draws
// text in the paint's colour quantised to 8-bit straight channels, premultiplied into 16
// bits and stored, each step truncating (Context::currentColor), where Cairo and fills
// take the colour as it is: inside a glyph a translucent colour is up to 3 levels darker,
// and one more where a small glyph covers a run of pixels alike but in part, its coverage
// rounded by its own drawer.
std::vector<int> FlatBounds(const testing::ProgramOutlines& outlines, int w, int h) {
  std::vector<int> bounds(static_cast<size_t>(w) * h, kProgramFlatTolerance);
  for (const testing::ProgramOutlines::Box& b : outlines.text) {
    const int x0 = std::max(0, static_cast<int>(std::floor(b.minX)) - 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(b.minY)) - 1);
    const int x1 = std::min(w - 1, static_cast<int>(std::floor(b.maxX)) + 1);
    const int y1 = std::min(h - 1, static_cast<int>(std::floor(b.maxY)) + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        bounds[static_cast<size_t>(y) * w + x] = kProgramFlatTolerance + 2;
      }
    }
  }
  return bounds;
}

// Draws p both ways and compares; writes both pictures as name.png and name_cairo.png
// unless name is empty.
void Compare(const DrawingProgram& p, const std::string& name = "") {
  std::unique_ptr<Context> dc = NewContext(p.Width, p.Height, WithDeviceScale(p.Scale));
  testing::Draw(p, *dc);
  const int w = static_cast<int>(dc->PixelWidth()), h = static_cast<int>(dc->PixelHeight());
  testing::ProgramOutlines outlines;
  const testing::Surface ref =
      testing::CairoReference(w, h, p.Scale, [&](cairo_t* cr) { testing::Draw(p, cr, &outlines); });
  const Pixmap& pm = *dc->ResizeTarget();
  if (!name.empty()) testing::WriteBothPNGs(pm, ref.get(), name);
  // Where portions of one path overlap in a pixel the context draws more coverage than Cairo,
  // by design: more by up to Cairo's own is forgiven (so none where Cairo has none). The
  // context flattens curves within 0.1 pixel and its chords cut off up to 0.07 pixel of
  // area for each pixel of a curve's length, where Cairo's, within the same tolerance, lie
  // much closer: in a small drawing of curves that is more than 0.3% of its ink, so each
  // edge pixel may add 2% of full coverage to the difference. A sliver of a pixel's width
  // missing along an edge of length L still fails: it takes 255·L of ink, and its two edges
  // give about 6·L edge pixels, allowing 31·L.
  const std::vector<int> edgeBounds = EdgeBounds(outlines, w, h);
  const std::vector<int> flatBounds = FlatBounds(outlines, w, h);
  const testing::CairoLeeway leeway{
      .inkPerEdgePixel = 0.02,
      .overlapsAdd = true,
      .flatToleranceAt = [&](int x, int y) { return flatBounds[static_cast<size_t>(y) * w + x]; },
      .edgeTolerance = [&](int x, int y) { return edgeBounds[static_cast<size_t>(y) * w + x]; }};
  testing::ExpectMatchesCairo(pm, ref.get(), fmt::format("drawing_{}", p.Seed),
                              kProgramEdgeTolerance, 0.003, false, leeway);
}

// The source line of the first check that p fails, without reporting it; 0 when it passes.
int FirstFailure(const DrawingProgram& p) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter quiet(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    Compare(p);
  }
  return results.size() > 0 ? std::max(1, results.GetTestPartResult(0).line_number()) : 0;
}

// p without whatever it still fails the same check without: whole steps, then each step's
// clip, transforms, single path calls (all of them where a string is left), string, its
// anchor and single characters, until nothing more can go.
DrawingProgram CutDown(DrawingProgram p) {
  const int check = FirstFailure(p);
  const auto tryChange = [&](auto& field, auto changed) {
    auto kept = std::exchange(field, std::move(changed));
    if (FirstFailure(p) == check) return true;
    field = std::move(kept);
    return false;
  };
  const auto tryErase = [&](auto& list, size_t i) {
    auto shorter = list;
    shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
    return tryChange(list, std::move(shorter));
  };
  for (bool cut = true; cut;) {
    cut = false;
    for (size_t i = p.Steps.size(); i-- > 0;) cut |= tryErase(p.Steps, i);
    for (size_t s = 0; s < p.Steps.size(); ++s) {
      testing::ProgramStep& step = p.Steps[s];
      for (size_t i = step.clip.size(); i-- > 0;) cut |= tryErase(step.clip, i);
      for (size_t i = step.transforms.size(); i-- > 0;) cut |= tryErase(step.transforms, i);
      for (size_t i = step.path.size(); i-- > 0;) {
        if (step.path.size() > 1 || step.text) cut |= tryErase(step.path, i);
      }
      if (!step.text) continue;
      if (!step.path.empty()) cut |= tryChange(step.text, std::nullopt);
      if (!step.text) continue;
      if (step.text->anchor) cut |= tryChange(step.text->anchor, std::nullopt);
      std::vector<size_t> starts;  // of each character
      for (size_t at = 0; at < step.text->s.size();) {
        starts.push_back(at);
        at += base::DecodeRune(std::string_view(step.text->s).substr(at)).size;
      }
      for (size_t i = starts.size(); i-- > 0;) {
        std::string shorter = step.text->s;
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : shorter.size();
        shorter.erase(starts[i], end - starts[i]);
        cut |= tryChange(step.text->s, std::move(shorter));
      }
    }
  }
  return p;
}

void Judge(uint64_t seed, int& failed) {
  const DrawingProgram p = testing::MakeDrawingProgram(seed);
  if (FirstFailure(p) == 0) return;
  const DrawingProgram cut = CutDown(p);
  SCOPED_TRACE(fmt::format("drawing program {}, cut down to\n{}", seed, testing::Describe(cut)));
  Compare(cut, fmt::format("drawing_{}_cut", seed));
  Compare(p, fmt::format("drawing_{}", seed));
  ++failed;
}

TEST(ContextCairoProgramsTest, SeededProgramsDrawAsCairoDoes) {
  ASSERT_EQ(Accelerator(), nullptr);
  for (const testing::ProgramFont& font : testing::ProgramFonts()) {
    for (const char* file : font.files) KIV_TEXT_REQUIRE_FONT(file);
  }
  const uint64_t first = testing::EnvCount("KIV_DRAWING_FIRST", 1),
                 count = testing::EnvCount("KIV_DRAWING_PROGRAMS", 32);
  int failed = 0;
  for (uint64_t seed = first; seed < first + count && failed < 10; ++seed) Judge(seed, failed);
  // Programs judged wrongly before, judged whatever the range, where two portions of one
  // stroke meet over an opaque drawing: 10040, two subpaths' bands side by side; 10698, a
  // corner turning nearly straight back; 10941, a round cap over a later segment's band;
  // 11537, a dot under the next subpath's round cap; 13297, a square cap's end along
  // another segment's edge.
  for (const uint64_t seed : {10040, 10698, 10941, 11537, 13297}) {
    if (seed < first || seed >= first + count) Judge(seed, failed);
  }
}

}  // namespace
}  // namespace kiv
