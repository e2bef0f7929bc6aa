// The chart benchmark's scenes drawn as a data-visualisation program draws them, built
// twice: linked with kiv_gpu as the README tells applications to, with no device lent (so
// every shape of 16 px or more goes to the CPU signed-distance drawer), and with kiv alone.
// Every call succeeds, each scene's pixels are the recorded ones for its link, a second
// frame on the same canvas draws the first frame's pixels again, and the program ends
// through its ordinary exit, under the sanitizers in CI.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench/chart_scenes.h"
#include "kiv/accelerator.h"

namespace {

#if defined(CHART_TEST_LINKED)
constexpr bool kLinked = true;
#else
constexpr bool kLinked = false;
#endif

// Each scene's pixel hash (chart::PixelHash) with kiv_gpu linked and with kiv alone. Only
// a mended fault may change one, and its commit says which and why. They differ wherever
// a shape of 16 px or more is drawn (the linked route's soft edge): the scenes whose hashes
// agree draw none. The labels scenes' follow the DejaVu Sans that scripts/setup installs.
struct recorded {
  uint64_t linked, alone;
};
const std::map<std::string, recorded>& Recorded() {
  static const std::map<std::string, recorded> hashes = {
      {"bars/1200x800", {0x3080db25d3ba1960, 0xd7f286781646b662}},
      {"bars/2400x1600", {0xde2c59f28fd2f18b, 0x2cc5ed6a0becd03d}},
      {"grid/800x600", {0xcf017575f3de386d, 0xbf73b56d6318580e}},
      {"grid/1600x1200", {0x937d1da463ca2157, 0x4720719c3273fb34}},
      {"labels300/800x600", {0x01ebddc8c8d61684, 0x446b1176e29fcfdc}},
      {"labels2000/1600x1200", {0xbc5e41eef494d2ca, 0xf6470213228df823}},
      {"squares10k/opaque", {0xac741a2fe5559e2b, 0x71674c3cb8b53bcc}},
      {"squares10k/alpha30", {0xe2fce6780f74b870, 0xd448a3bee43bed90}},
      {"squares100k/opaque", {0x1a1477abaae9304f, 0xf86a6b487160d37e}},
      {"squares100k/alpha30", {0xed0a22dc6fa616f1, 0x57bc7d9056b8a18b}},
      {"heatmap/whole16", {0x90762b0123c92106, 0x8be697f6f4144725}},
      {"heatmap/fractional", {0x72f1487f95f5238a, 0xdefbe9e77705923a}},
      {"circles1k", {0x7e3425d722232a55, 0xad967d4747a54c10}},
      {"zoom100", {0x1006f7234c105eb7, 0xa9ada07cf0f471c6}},
      {"zoom1000", {0x8a553346cfe3098a, 0x307b2ef680f251b7}},
      {"lines1k/w1", {0x8ac0bcf64ffa0a8b, 0x7f43e7c9f027ce5a}},
      {"lines1k/w2", {0x73edc56fee0d04be, 0x01a1508cbfffb823}},
      {"lines1k/w3", {0x7c1e165d96bba810, 0x64a478e7cb51adc1}},
      {"segments10k", {0x8eb66fef4ddaffca, 0x48c42e5e3059c107}},
      {"layer/rect/1024", {0x5f93cbbe400f08e5, 0x2e9aa9aea9822325}},
      {"layer/circle/1024", {0xd10d2d8d8c884f9d, 0xc8ccf1f68efe7e4d}},
      {"layer/quarter/1024", {0x8309ab2473d0204d, 0x8309ab2473d0204d}},
      {"clear/1024", {0xf8e3e56ce9222325, 0xf8e3e56ce9222325}},
      {"layer/rect/1920", {0x29dce24264ad7875, 0x46287d36955b3b25}},
      {"layer/circle/1920", {0xaf67d78e63625a1d, 0x8003de6f120cf5f1}},
      {"layer/quarter/1920", {0xf41a9405a59da8ca, 0xf41a9405a59da8ca}},
      {"clear/1920", {0x97d30483e5dd6325, 0x97d30483e5dd6325}},
  };
  return hashes;
}

// The first pixel (x, y) where two frames of a w x h canvas differ, leaving out the outermost
// ring of pixels when `ring` is false; "" where none does.
std::string FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t w,
                            int64_t h, bool ring) {
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      if (!ring && (x == 0 || y == 0 || x == w - 1 || y == h - 1)) continue;
      const size_t i = static_cast<size_t>(4 * (y * w + x));
      if (std::memcmp(&a[i], &b[i], 4) != 0) {
        return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
      }
    }
  }
  return "";
}

TEST(ChartScenesTest, TheProgramIsLinkedAsItSays) {
  // The linked program's accelerator is registered at start-up with no device; the other
  // has none.
  EXPECT_EQ(kiv::Accelerator() != nullptr, kLinked);
}

TEST(ChartScenesTest, EveryScenesPixelsAreTheRecordedOnesFrameAfterFrame) {
  ASSERT_NE(chart::KivFace(), nullptr) << chart::kFont << " is not installed";
  for (const chart::Scene& scene : chart::Scenes()) {
    SCOPED_TRACE(scene.name);
    chart::KivCanvas c(scene.w, scene.h);
    scene.draw(c);
    EXPECT_EQ(c.Failure(), "");
    const uint64_t first = chart::PixelHash(c.Pixels());
    const auto it = Recorded().find(scene.name);
    ASSERT_NE(it, Recorded().end()) << "no recorded hash; drawn: " << std::hex << first;
    EXPECT_EQ(first, kLinked ? it->second.linked : it->second.alone) << std::hex << first;
    // Every scene starts with its background or a Clear: what the first frame left behind
    // (planned rows, kept products, the record of clear pixels) must not show. Linked, a
    // background's soft edge lies on the canvas's sides and covers the outermost pixels
    // by less than 1 (alpha 240 over a new canvas), so there each frame blends over the
    // last one's.
    const std::vector<uint8_t> firstFrame(c.Pixels().begin(), c.Pixels().end());
    scene.draw(c);
    EXPECT_EQ(c.Failure(), "");
    EXPECT_EQ(FirstDifference(firstFrame, c.Pixels(), scene.w, scene.h, /*ring=*/!kLinked), "")
        << "second frame";
  }
}

}  // namespace
