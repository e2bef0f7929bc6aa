// Pixel comparison of a context's pixmap with Cairo's drawing of the same scene, and the
// Cairo surfaces it reads: the criteria every Cairo comparison of the context shares.
//
//   const kiv::testing::Surface ref = kiv::testing::CairoReference(w, h, scale, draw);
//   kiv::testing::ExpectMatchesCairo(*dc->ResizeTarget(), ref.get(), "scene_1x");
//
// Test-only: included by test programs, never by the library.
#pragma once

#include <cairo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kiv/pixmap.h"

namespace kiv::testing {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Premultiplied RGBA at (x, y) of a Cairo ARGB32 surface.
inline std::array<uint8_t, 4> CairoPixel(cairo_surface_t* s, int x, int y) {
  const uint8_t* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t v;
  std::memcpy(&v, row + 4 * x, 4);
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v),
          static_cast<uint8_t>(v >> 24)};
}

namespace detail {
// Where a reference cut from a larger drawing keeps that drawing (CairoReference).
inline cairo_user_data_key_t aroundKey;
}  // namespace detail

// CairoPixel, read past the surface's edges where it was cut from a drawing one pixel
// larger on every side (as CairoReference makes it), else at the nearest edge pixel.
inline std::array<uint8_t, 4> CairoPixelAround(cairo_surface_t* s, int x, int y) {
  auto* around = static_cast<cairo_surface_t*>(cairo_surface_get_user_data(s, &detail::aroundKey));
  if (around != nullptr) return CairoPixel(around, x + 1, y + 1);
  return CairoPixel(s, std::clamp(x, 0, cairo_image_surface_get_width(s) - 1),
                    std::clamp(y, 0, cairo_image_surface_get_height(s) - 1));
}

inline std::array<uint8_t, 4> PixmapPixel(const Pixmap& pm, int x, int y) {
  const uint8_t* p = pm.Data().data() + 4 * (x + y * pm.Width());
  return {p[0], p[1], p[2], p[3]};
}

// The pixmap as a Cairo surface, for writing a PNG.
inline Surface ToCairo(const Pixmap& pm) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pm.Width()),
                                       static_cast<int>(pm.Height())),
            cairo_surface_destroy);
  cairo_surface_flush(s.get());
  uint8_t* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < pm.Height(); ++y) {
    for (int x = 0; x < pm.Width(); ++x) {
      const auto [r, g, b, a] = PixmapPixel(pm, x, y);
      const uint32_t v = uint32_t{a} << 24 | uint32_t{r} << 16 | uint32_t{g} << 8 | b;
      std::memcpy(data + y * stride + 4 * x, &v, 4);
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

inline std::filesystem::path OutputDir() {
  std::filesystem::path dir = std::filesystem::path(TEST_OUTPUT_DIR) / "kiv";
  std::filesystem::create_directories(dir);
  return dir;
}

// Both pictures for a person to look at: name.png and name_cairo.png.
inline void WriteBothPNGs(const Pixmap& pm, cairo_surface_t* ref, const std::string& name) {
  const std::filesystem::path dir = OutputDir();
  cairo_surface_write_to_png(ToCairo(pm).get(), (dir / (name + ".png")).c_str());
  cairo_surface_write_to_png(ref, (dir / (name + "_cairo.png")).c_str());
}

// The most a pixel on an edge may differ from Cairo's, in any channel.
inline constexpr int kEdgeTolerance = 40;

// What a comparison forgives beyond the usual bounds, for drawings that the library draws
// differently by design. Each portion of one path adds its coverage within a pixel, where
// Cairo covers the union: where portions overlap (a stroke's segments in a sharp join, a tight
// curve's inner side, a fill's regions of winding 1 and 2) the pixmap has more coverage,
// at most twice Cairo's for two portions, and where edges of opposite winding cross in a
// pixel their areas cancel.
struct CairoLeeway {
  // Coverage, in full pixels, that each edge pixel may add to the difference in ink: for
  // drawings too small for a share of their ink to say much.
  double inkPerEdgePixel = 0;
  // More coverage than Cairo's, by up to Cairo's own, counts as none.
  bool overlapsAdd = false;
  // The most a flat pixel that Cairo drew may differ: more than 1 where translucent layers
  // each round the other way.
  int flatTolerance = 1;
  // The bound on a flat pixel at (x, y) in place of flatTolerance, where that is known to
  // be looser (under text, whose colour the library quantises).
  std::function<int(int, int)> flatToleranceAt;
  // The bound on the pixel at (x, y) in place of edgeTolerance, where that is known to be
  // looser (where a filled outline crosses itself, or a clip's edge passes); such a pixel
  // counts as an edge pixel even where Cairo's 3x3 neighbourhood is one value.
  std::function<int(int, int)> edgeTolerance;
};

// Bounds how far the pixmap is from Cairo's drawing of the same scene: no edge pixel by
// more than edgeTolerance, the total coverage by inkTolerance of Cairo's. Writes both
// pictures first unless writePNGs is false.
inline void ExpectMatchesCairo(const Pixmap& pm, cairo_surface_t* ref, const std::string& name,
                               int edgeTolerance = kEdgeTolerance, double inkTolerance = 0.003,
                               bool writePNGs = true, const CairoLeeway& leeway = {}) {
  const int w = static_cast<int>(pm.Width()), h = static_cast<int>(pm.Height());
  ASSERT_EQ(cairo_image_surface_get_width(ref), w);
  ASSERT_EQ(cairo_image_surface_get_height(ref), h);
  if (writePNGs) WriteBothPNGs(pm, ref, name);

  // A pixel is flat when Cairo gives its 3x3 neighbourhood one value: there the two
  // must agree but for colour quantisation (Cairo rounds channels, the library
  // truncates), and exactly where nothing was drawn. At edges the rasterizers differ:
  // Cairo's is close to exact, while the library samples edges on quarter-pixel rows,
  // so a near-horizontal edge (the circles' top and bottom) may be placed up to 1/8
  // pixel off. Each edge pixel is bounded by that; the average, the share of large
  // differences and the total coverage much more tightly, so that a misplaced, missing
  // or wrongly scaled shape fails.
  int worstFlat = 0, worstEdge = 0, edgePixels = 0, edgeOver32 = 0;
  double edgeDiffSum = 0, oursAlpha = 0, cairoAlpha = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto want = CairoPixel(ref, x, y);
      const auto got = PixmapPixel(pm, x, y);
      oursAlpha += got[3];
      cairoAlpha += want[3];
      bool flat = true;
      for (int dy = -1; dy <= 1 && flat; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (CairoPixelAround(ref, x + dx, y + dy) != want) {
            flat = false;
            break;
          }
        }
      }
      // A pixel whose bound the leeway loosens is an edge pixel, wherever Cairo's lie.
      const int bound = leeway.edgeTolerance ? leeway.edgeTolerance(x, y) : edgeTolerance;
      if (bound > edgeTolerance) flat = false;
      int diff = 0;
      for (int c = 0; c < 4; ++c) diff = std::max(diff, std::abs(got[c] - want[c]));
      if (leeway.overlapsAdd && !flat && got[3] > want[3]) {
        const int forgiven = std::min(got[3] - want[3], int{want[3]});
        diff = std::max(0, diff - forgiven);
        oursAlpha -= forgiven;
      }
      if (flat) {
        const bool empty = want == std::array<uint8_t, 4>{};
        ASSERT_LE(diff, empty                    ? 0
                        : leeway.flatToleranceAt ? leeway.flatToleranceAt(x, y)
                                                 : leeway.flatTolerance)
            << "flat pixel (" << x << ", " << y << ") differs from Cairo";
        worstFlat = std::max(worstFlat, diff);
      } else {
        ++edgePixels;
        edgeDiffSum += diff;
        if (diff > 32) ++edgeOver32;
        ASSERT_LE(diff, bound) << "edge pixel (" << x << ", " << y << ")";
        worstEdge = std::max(worstEdge, diff);
      }
    }
  }
  // Where Cairo drew nothing at all, every pixel was flat and empty, checked above.
  if (edgePixels == 0) return;
  const double meanEdge = edgeDiffSum / edgePixels;
  EXPECT_LT(meanEdge, 6) << "over " << edgePixels << " edge pixels";
  EXPECT_LT(edgeOver32, edgePixels / 40) << "of " << edgePixels << " edge pixels";
  EXPECT_NEAR(oursAlpha, cairoAlpha,
              inkTolerance * cairoAlpha + leeway.inkPerEdgePixel * 255 * edgePixels)
      << "ink " << oursAlpha / cairoAlpha << " of Cairo's";
  ::testing::Test::RecordProperty(name + "_worst_flat", worstFlat);
  ::testing::Test::RecordProperty(name + "_worst_edge", worstEdge);
  ::testing::Test::RecordProperty(name + "_mean_edge", fmt::format("{:.2f}", meanEdge));
}

// A Cairo surface of w x h pixels with draw run on it at the device scale, curves
// flattened within tolerance device pixels. It is cut from a drawing one pixel larger on
// every side (CairoPixelAround reads it), so that a pixel on the target's edge is known
// to be flat only where Cairo's drawing past the edge agrees.
inline Surface CairoReference(int w, int h, double scale, const std::function<void(cairo_t*)>& draw,
                              double tolerance = 0.01) {
  cairo_surface_t* around = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w + 2, h + 2);
  // Device space stays the target's, as draw may read it (cairo_user_to_device).
  cairo_surface_set_device_offset(around, 1, 1);
  cairo_t* cr = cairo_create(around);
  cairo_scale(cr, scale, scale);
  cairo_set_tolerance(cr, tolerance);
  draw(cr);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  cairo_surface_flush(around);
  const int stride = cairo_image_surface_get_stride(around);
  Surface ref(cairo_image_surface_create_for_data(cairo_image_surface_get_data(around) + stride + 4,
                                                  CAIRO_FORMAT_ARGB32, w, h, stride),
              cairo_surface_destroy);
  // The cut holds the drawing it shows.
  cairo_surface_set_user_data(ref.get(), &detail::aroundKey, around, [](void* p) {
    cairo_surface_destroy(static_cast<cairo_surface_t*>(p));
  });
  return ref;
}

}  // namespace kiv::testing
