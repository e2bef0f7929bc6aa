/*
 * Checks the scene's helpers by their return values and whole frames by their pixels, then replays
 * frame and key sequences against the animation state. Frames are drawn into a plain context
 * without a window, and CheckScene must report nothing about the resulting image. Temporary files
 * stand in for fonts where only existence or a failed load matters, so just one test needs a real
 * font. The animation test swaps the framework's token for one that counts.
 */
#include "kiv/examples/orvane_integration/scene.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/process.h"
#include "kiv/examples/orvane_integration/animation.h"
#include "kiv/examples/orvane_integration/scene_testing.h"

namespace kiv::examples::orvane_integration {
namespace {

using ::testing::IsEmpty;

TEST(HsvToRGBTest, Sectors) {
  struct Case {
    double h, s, v;
    RGB want;
  };
  // The negative hue traces as h6 = -0.6, floor -1, f = 0.4, so q = 1 - 0.4 = 0.6 ends up in blue.
  const Case cases[] = {
      {0.3, 0, 0.4, {0.4, 0.4, 0.4}},        // grey
      {0, 1, 1, {1, 0, 0}},                  // sector 0
      {1.0 / 6, 1, 1, {1, 1, 0}},            // sector 1 starts at yellow
      {2.0 / 6, 1, 1, {0, 1, 0}},
      {3.0 / 6, 1, 1, {0, 1, 1}},
      {4.0 / 6, 1, 1, {0, 0, 1}},
      {5.0 / 6, 1, 1, {1, 0, 1}},
      {1, 1, 1, {1, 0, 0}},                  // 6 mod 6 wraps to red
      {0.5 / 12, 0.85, 1, {1, 0.3625, 0.15}},  // within sector 0: u = v(1 - (1-f)s)
      {-0.1, 1, 1, {1, 0, 0.6}},             // negative sector: the last case (v, p, q)
  };
  for (const Case& c : cases) {
    const RGB got = hsvToRGB(c.h, c.s, c.v);
    EXPECT_NEAR(got.r, c.want.r, 1e-9) << c.h;
    EXPECT_NEAR(got.g, c.want.g, 1e-9) << c.h;
    EXPECT_NEAR(got.b, c.want.b, 1e-9) << c.h;
  }
  const RGB nan = hsvToRGB(std::nan(""), 1, 1);
  // Only red is checked, since it is v itself; blue is q, which is computed from the NaN fraction.
  EXPECT_EQ(nan.r, 1);
}

TEST(FindSystemFontTest, FirstExistingPathInOrder) {
  base::testing::TempDir dir;
  const std::string a = dir.Path() + "/a.ttf";
  const std::string b = dir.Path() + "/b.ttf";
  ASSERT_TRUE(base::testing::WriteFile(b, "x").has_value());
  ASSERT_TRUE(base::testing::WriteFile(a, "x").has_value());
  const std::string missing = dir.Path() + "/missing.ttf";
  // Both b and a exist, with b listed first, so a search that sorted the names would return the
  // wrong one. The views own nothing, hence the named strings above.
  const std::string_view list[] = {missing, b, a};
  EXPECT_EQ(findSystemFont(list), b);
  const std::string_view none[] = {missing};
  EXPECT_EQ(findSystemFont(none), "");
}

TEST(LoadFontSourceTest, NothingForNoPathOrABadFile) {
  EXPECT_EQ(loadFontSource(""), nullptr);
  base::testing::TempDir dir;
  const std::string bad = dir.Path() + "/bad.ttf";
  // The file exists but holds no font, so this reaches the failed load and not the empty path
  // tested above.
  ASSERT_TRUE(base::testing::WriteFile(bad, "not a font").has_value());
  EXPECT_EQ(loadFontSource(bad), nullptr);
  EXPECT_FALSE(MakeFaces(nullptr).loaded());
}

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Takes the size from the pixmap, not from the caller, so a scaled context is measured in its real
// pixels.
Image imageOf(const Context& dc) {
  const Pixmap& pm = *dc.ResizeTarget();
  return {pm.Width(), pm.Height(), 4, pm.Data()};
}

TEST(RenderFrameTest, WithoutFontRingAndPanelOnly) {
  auto dc = NewContext(800, 600);
  // At 1.25 s the ring has turned by exactly 0.8 * 1.25 = 1 radian, which puts dot 0 near (264.8,
  // 401.0). Empty faces make renderFrame return before any text.
  renderFrame(*dc, 1.25, 800, 600, 3, Faces{});
  EXPECT_THAT(CheckScene(imageOf(*dc), {.elapsed = 1.25, .text = false}), IsEmpty());
}

TEST(RenderFrameTest, WithFontTitleAndPanelText) {
  const std::string_view list[] = {kDejaVu};
  if (findSystemFont(list).empty()) BASE_SKIP_OR_FAIL(std::string("font not found: ") + kDejaVu);
  const Faces faces = MakeFaces(loadFontSource(kDejaVu));
  ASSERT_TRUE(faces.loaded());

  auto dc = NewContext(800, 600);
  renderFrame(*dc, 1.25, 800, 600, 3, faces);
  const Image img = imageOf(*dc);
  EXPECT_THAT(CheckScene(img, {.elapsed = 1.25, .text = true}), IsEmpty());
  // The panel's first line and the frame line in the lower left corner.
  EXPECT_GT(brightPixels(img, 444, 55, 700, 85), 200);
  // The frame line is drawn at (10, 590), and the title above starts at x = 800 / 2 + 44 = 444;
  // both boxes follow from the 800x600 layout and must move with it.
  EXPECT_GT(brightPixels(img, 8, 575, 160, 595), 50);
}

// A scale of 2 lays the scene out for the logical size and draws it at twice the pixels.
TEST(RenderFrameTest, DeviceScaleKeepsTheLogicalLayout) {
  auto dc = NewContext(800, 600, WithDeviceScale(2));
  // The size passed stays logical: the ring's centre is still (200, 300) here and lands on pixel
  // (400, 600).
  renderFrame(*dc, 0.5, 800, 600, 0, Faces{});
  SceneExpectation e{.elapsed = 0.5, .text = false, .width = 800, .height = 600, .scale = 2};
  EXPECT_THAT(CheckScene(imageOf(*dc), e), IsEmpty());
}

}  // namespace
}  // namespace kiv::examples::orvane_integration

namespace kiv::examples::orvane_integration {
namespace {

// Counts running animations the way the framework does: each token adds one until stopped.
struct countingToken {
  explicit countingToken(int* running) : running_(running) { ++*running_; }
  void Stop() {
    // A repeated Stop must not count down twice, or the total would fall below the animations
    // really running.
    if (!stopped_) --*running_;
    stopped_ = true;
  }
  // Borrowed: the counter has to outlive the token, so the test declares it before the animation
  // state.
  int* running_;
  bool stopped_ = false;
};

TEST(AnimationStateTest, AtMostOneAnimationAndSpaceStillPauses) {
  enum Step { kFrame, kSpace };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int wantRunning;
  };
  // A space before the first frame counts as a pause: the frame then starts nothing, the next
  // space starts one animation and a further one stops it. Repeated frames stand for draws that
  // returned early, and must not add a second animation.
  const Case cases[] = {
      {"frame, space", {kFrame, kSpace}, 0},
      {"frame, space, space", {kFrame, kSpace, kSpace}, 1},
      {"space before the first frame, space twice", {kSpace, kFrame, kSpace, kSpace}, 0},
      {"space before the first frame, space", {kSpace, kFrame, kSpace}, 1},
      {"first draw returns early and starts again, space", {kFrame, kFrame, kSpace}, 0},
      {"early return, space twice, space", {kFrame, kFrame, kSpace, kSpace, kSpace}, 0},
  };
  for (const Case& c : cases) {
    int running = 0;
    animationState<countingToken> anim([&] { return std::make_shared<countingToken>(&running); });
    for (Step s : c.steps) {
      if (s == kFrame) {
        anim.firstFrame();
      } else {
        anim.toggle();
      }
      // Checked after each step, because a second animation that was stopped again would not show
      // in the final count.
      EXPECT_LE(running, 1) << c.name;
    }
    EXPECT_EQ(running, c.wantRunning) << c.name;
    // Some cases arrive here already paused, so stop must leave a count of 0 alone as well as end
    // a running animation.
    anim.stop();
    EXPECT_EQ(running, 0) << c.name;
  }
}

}  // namespace
}  // namespace kiv::examples::orvane_integration
