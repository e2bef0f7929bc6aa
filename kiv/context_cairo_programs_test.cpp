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
#include <vector>

#include <fmt/format.h>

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
// edges of opposite winding meet their areas cancel. Where a stroked curve turns tighter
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
  // give about 6·L edge pixels, allowing 31·L. Flat pixels under several translucent layers
  // may differ by 2, each layer rounding its own way.
  const std::vector<int> bounds = EdgeBounds(outlines, w, h);
  const testing::CairoLeeway leeway{
      .inkPerEdgePixel = 0.02,
      .overlapsAdd = true,
      .flatTolerance = 2,
      .edgeTolerance = [&](int x, int y) { return bounds[static_cast<size_t>(y) * w + x]; }};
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
// clip, transforms and single path calls, until nothing more can go.
DrawingProgram CutDown(DrawingProgram p) {
  const int check = FirstFailure(p);
  const auto tryErase = [&](auto& list, size_t i) {
    auto removed = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (FirstFailure(p) == check) return true;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(removed));
    return false;
  };
  for (bool cut = true; cut;) {
    cut = false;
    for (size_t i = p.Steps.size(); i-- > 0;) cut |= tryErase(p.Steps, i);
    for (size_t s = 0; s < p.Steps.size(); ++s) {
      testing::ProgramStep& step = p.Steps[s];
      for (size_t i = step.clip.size(); i-- > 0;) cut |= tryErase(step.clip, i);
      for (size_t i = step.transforms.size(); i-- > 0;) cut |= tryErase(step.transforms, i);
      for (size_t i = step.path.size(); i-- > 0;) {
        if (step.path.size() > 1) cut |= tryErase(step.path, i);
      }
    }
  }
  return p;
}

TEST(ContextCairoProgramsTest, SeededProgramsDrawAsCairoDoes) {
  ASSERT_EQ(Accelerator(), nullptr);
  const uint64_t first = testing::EnvCount("KIV_DRAWING_FIRST", 1),
                 count = testing::EnvCount("KIV_DRAWING_PROGRAMS", 32);
  int failed = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const DrawingProgram p = testing::MakeDrawingProgram(seed);
    if (FirstFailure(p) == 0) continue;
    const DrawingProgram cut = CutDown(p);
    SCOPED_TRACE(fmt::format("drawing program {}, cut down to\n{}", seed, testing::Describe(cut)));
    Compare(cut, fmt::format("drawing_{}_cut", seed));
    Compare(p, fmt::format("drawing_{}", seed));
    if (++failed == 10) break;
  }
}

}  // namespace
}  // namespace kiv
