// Seeded call sequences with extreme values (extreme_calls_testing.h) drawn by a context
// with no accelerator registered, so on the CPU route, each against its reference
// sequence of tame calls: what is refused or lies out of reach draws nothing, what covers
// the target draws as a rectangle over it. KIV_EXTREME_SEQUENCES sets how many
// (scripts/fuzz extreme-calls runs many more) and KIV_EXTREME_FIRST the first seed. A
// failing sequence is cut down to the calls that still fail; its seed and the calls left
// are printed, and the pictures of both are written (extreme_SEED.png and
// extreme_SEED_reference.png).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/testing/process.h"
#include "kiv/accelerator.h"
#include "kiv/cairo_compare_testing.h"
#include "kiv/context.h"
#include "kiv/extreme_calls_testing.h"

namespace kiv {
namespace {

using testing::ExtremeCall;
using testing::ExtremeSequence;

// Both pictures come from the same rasterizer, but a shape the reference draws whole may be
// drawn by the sequence as a path that merely covers the same pixels (a rectangle over the
// target against a far circle), whose edge pixels round their own way.
constexpr int kTolerance = 8;

std::unique_ptr<Context> Drawn(const ExtremeSequence& q, const std::vector<ExtremeCall>& calls) {
  std::unique_ptr<Context> dc = NewContext(q.Width, q.Height, WithDeviceScale(q.Scale));
  testing::Replay(calls, *dc);
  return dc;
}

// The sequence against its reference; writes both pictures under name unless it is empty.
void Compare(const ExtremeSequence& q, const std::string& name = "") {
  std::unique_ptr<Context> dc = Drawn(q, q.Calls);
  std::unique_ptr<Context> ref = Drawn(q, testing::Reference(q.Calls));
  const Pixmap &ours = *dc->ResizeTarget(), &theirs = *ref->ResizeTarget();
  ASSERT_EQ(ours.Width(), theirs.Width());
  ASSERT_EQ(ours.Height(), theirs.Height());
  if (!name.empty()) {
    const std::filesystem::path dir = testing::OutputDir();
    cairo_surface_write_to_png(testing::ToCairo(ours).get(), (dir / (name + ".png")).c_str());
    cairo_surface_write_to_png(testing::ToCairo(theirs).get(),
                               (dir / (name + "_reference.png")).c_str());
  }
  int64_t differ = 0, firstX = -1, firstY = -1;
  int worst = 0;
  const std::span<const uint8_t> a = ours.Data(), b = theirs.Data();
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    worst = std::max(worst, d);
    if (d <= kTolerance) continue;
    if (differ++ == 0) {
      firstX = static_cast<int64_t>(i / 4) % ours.Width();
      firstY = static_cast<int64_t>(i / 4) / ours.Width();
    }
  }
  EXPECT_EQ(differ, 0) << "channels differing from the reference by more than " << kTolerance
                       << ", the first at " << firstX << "," << firstY << ", by up to "
                       << worst;
}

// The source line of the first check that q fails, without reporting it; 0 when it passes.
int FirstFailure(const ExtremeSequence& q) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter quiet(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    Compare(q);
  }
  return results.size() > 0 ? std::max(1, results.GetTestPartResult(0).line_number()) : 0;
}

// q with every call that it still fails the same check without left out: runs of calls,
// halved down to single ones, each with the calls linked to it.
ExtremeSequence CutDown(ExtremeSequence q) {
  const int check = FirstFailure(q);
  for (size_t run = std::max<size_t>(1, q.Calls.size() / 2);; run /= 2) {
    for (size_t at = q.Calls.size(); at-- > 0;) {
      const size_t from = at >= run ? at + 1 - run : 0;
      std::set<int> links;
      for (size_t i = from; i <= at; ++i) links.insert(q.Calls[i].link);
      links.erase(0);
      std::vector<ExtremeCall> kept = q.Calls, shorter;
      for (size_t i = 0; i < kept.size(); ++i) {
        if ((i < from || i > at) && !links.contains(kept[i].link)) shorter.push_back(kept[i]);
      }
      q.Calls = std::move(shorter);
      if (FirstFailure(q) != check) q.Calls = std::move(kept);
      at = std::min(from, q.Calls.size());
    }
    if (run == 1) break;
  }
  return q;
}

void Judge(uint64_t seed, int& failed) {
  const ExtremeSequence q = testing::MakeExtremeSequence(seed);
  if (FirstFailure(q) == 0) return;
  const ExtremeSequence cut = CutDown(q);
  SCOPED_TRACE(fmt::format("extreme call sequence {}, cut down to\n{}", seed,
                           testing::Describe(cut, cut.Calls)));
  Compare(cut, fmt::format("extreme_{}", seed));
  ++failed;
}

TEST(ContextExtremeCallsTest, SeededSequencesDrawAsTheirReferences) {
  ASSERT_EQ(Accelerator(), nullptr);
  for (const testing::ProgramFont& font : testing::ProgramFonts()) {
    for (const char* file : font.files) KIV_TEXT_REQUIRE_FONT(file);
  }
  const uint64_t first = ::base::testing::EnvCount("KIV_EXTREME_FIRST", 1),
                 count = ::base::testing::EnvCount("KIV_EXTREME_SEQUENCES", 24);
  int failed = 0;
  for (uint64_t seed = first; seed < first + count && failed < 10; ++seed) Judge(seed, failed);
  // Sequences that found faults, judged whatever the range: 69, a far point whose stroke
  // came back across the target, and a stroke under a zero scale drawn as a dot; 78 and 82,
  // rounded rectangles of an infinite width and a NaN height drawn as the slivers their
  // finite points made; 100, a string at a NaN anchor; 114, 133, 192 and 284, far points
  // whose segments were cut at the target from the far end; 68, 485 and 1045, strings
  // shrunk far below a pixel by a scale or a face size, drawn at the pixel the font reader
  // sizes them up to; 488, a closed path under a dash on all the way round, whose last
  // dash ended a rounding away from the start and turned a join there; 15140, a dashed line
  // back from a far point, whose dashes began where its entry into the target, reckoned
  // from the far end, had lost every digit: at the origin. (Judged wrongly before: 491, a
  // move the reference left out that a close after it made a dot; 800, a circle of
  // negative radius stroked under a singular transform; 1209 and 1437, calls a change
  // added to a step that another had made draw nothing; 1399, a far point whose line on a
  // later change had left out; 1873, a far point's tame stand-in too near; 13518, a circle
  // of negative radius under a dash, which starts where its positive twin's does not.)
  // (In the range: 3 and 16, strokes drawn at a width of -inf and NaN; 15, a lone close
  // stroked as a dot at the origin.)
  for (const uint64_t seed : {68, 69, 78, 82, 100, 114, 133, 192, 284, 485, 488, 491, 800, 1045,
                              1209, 1399, 1437, 1873, 13518, 15140}) {
    if (seed < first || seed >= first + count) Judge(seed, failed);
  }
}

}  // namespace
}  // namespace kiv
