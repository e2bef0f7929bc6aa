// Reference scenes drawn offscreen at 256 x 256 through the render session's grouped
// frame, against Cairo and the software renderer on the same paths and outlines. Each
// picture goes to test-output/kiv-gpu/ref_<scene>_<backend>.png, its Cairo reference
// beside it; the measured differences are recorded as test properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "kiv/internal/gpu/fan_tessellator.h"
#include "kiv/internal/gpu/glyph_mask_engine.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/msdf_text_engine.h"
#include "kiv/internal/gpu/path_pass_testing.h"
#include "kiv/internal/gpu/path_def.h"
#include "kiv/internal/gpu/render_session.h"
#include "kiv/internal/gpu/sdf_render.h"
#include "kiv/shape.h"
#include "kiv/text/draw.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"
#include "kiv/text/glyph_mask_rasterizer.h"

namespace kiv::internal::gpu {
namespace {

using testing::Image;

constexpr int64_t kSize = 256;

// Largest channel difference on edge pixels and its mean there. Inside and outside (the
// reference's flat pixels) every scene stays within 2 levels.
struct Bound {
  int edge;
  double mean;
};

// The three pipelines' bounds on edge pixels, in levels of a colour with alpha up to 1.
//  - SDF: a smoothstep of the distance across 1.4 pixels against the pixel's area (sharp
//    corners take the exact area); measured up to 21.
//  - Stencil-then-cover: 4x MSAA against exact area, curves flat within 0.1 pixel;
//    measured up to 66.
//  - Convex: a linear ramp one pixel wide centred on each edge against exact area; most
//    where a sharp corner's fringe tapers (measured 67 at the triangle's tips, mean 2.8).
constexpr Bound kSDF{32, 8}, kConvex{72, 4}, kStencil{80, 16};

struct PathScene {
  std::string name;
  kiv::Path path;  // what the references draw
  kiv::FillRule rule = kiv::FillRule::NonZero;
  kiv::RGBA color;
  double strokeWidth = 0;  // 0: a fill
  ScissorGroup group;      // what the session draws
  Bound bound{};
};

PathScene Scene(std::string name, kiv::Path path, kiv::FillRule rule, const kiv::RGBA& color,
                const Bound& bound) {
  PathScene s;
  s.name = std::move(name);
  s.path = std::move(path);
  s.rule = rule;
  s.color = color;
  s.bound = bound;
  return s;
}

kiv::Paint SolidPaint(const kiv::RGBA& c, double width) {
  kiv::Paint p = kiv::NewPaint();
  p.SetBrush(kiv::SolidBrush{c});
  p.LineWidth = width;
  p.TransformScale = 1;
  return p;
}

kiv::DetectedShape Ellipse(double cx, double cy, double rx, double ry = 0) {
  if (ry == 0) ry = rx;
  return {.Kind = rx == ry ? kiv::ShapeKind::Circle : kiv::ShapeKind::Ellipse,
          .CenterX = cx,
          .CenterY = cy,
          .RadiusX = rx,
          .RadiusY = ry};
}

kiv::DetectedShape Box(double x, double y, double w, double h, double r = 0) {
  return {.Kind = r > 0 ? kiv::ShapeKind::RRect : kiv::ShapeKind::Rect,
          .CenterX = x + w / 2,
          .CenterY = y + h / 2,
          .Width = w,
          .Height = h,
          .CornerRadius = r};
}

PathScene ShapeScene(std::string name, const kiv::DetectedShape& s, double strokeWidth,
                     const kiv::RGBA& color) {
  PathScene scene = Scene(std::move(name), kiv::NewPath(), kiv::FillRule::NonZero, color, kSDF);
  scene.strokeWidth = strokeWidth;
  scene.path = shapePath(s).value_or(kiv::NewPath());
  auto shape = DetectedShapeToRenderShape(s, SolidPaint(color, strokeWidth), strokeWidth > 0);
  EXPECT_TRUE(shape.has_value()) << scene.name;
  if (shape) scene.group.SDFShapes.push_back(*shape);
  return scene;
}

PathScene ConvexScene(std::string name, std::vector<kiv::Point> pts, const kiv::RGBA& color) {
  PathScene scene = Scene(std::move(name), kiv::NewPath(), kiv::FillRule::NonZero, color, kConvex);
  scene.path.MoveTo(pts[0].X, pts[0].Y);
  for (size_t i = 1; i < pts.size(); ++i) scene.path.LineTo(pts[i].X, pts[i].Y);
  scene.path.Close();
  scene.group.ConvexCommands.push_back({std::move(pts), premultiplied(color)});
  return scene;
}

PathScene StencilScene(std::string name, kiv::Path path, kiv::FillRule rule,
                       const kiv::RGBA& color) {
  FanTessellator fan;
  EXPECT_GT(fan.TessellatePath(path.Elements()), 0u) << name;
  PathScene scene =
      Scene(std::move(name) + (rule == kiv::FillRule::EvenOdd ? "_evenodd" : "_nonzero"),
            std::move(path), rule, color, kStencil);
  scene.group.StencilPaths.push_back({fan.Vertices(), fan.CoverQuad(), premultiplied(color), rule});
  return scene;
}

std::vector<PathScene> PathScenes() {
  std::vector<PathScene> out;
  const kiv::RGBA blue{0.1, 0.3, 0.8, 1};
  out.push_back(ShapeScene("sdf_circle", Ellipse(128.3, 128.7, 90.2), 0, blue));
  out.push_back(ShapeScene("sdf_small_circle", Ellipse(40.6, 30.35, 6.3), 0, blue));
  out.push_back(ShapeScene("sdf_ellipse", Ellipse(130.25, 110.5, 100, 42.5), 0, blue));
  out.push_back(ShapeScene("sdf_rect", Box(30.4, 42.2, 185.5, 150.1), 0, blue));
  out.push_back(ShapeScene("sdf_rrect", Box(22.6, 40.3, 200.2, 160.4, 24), 0, blue));
  out.push_back(ShapeScene("sdf_circle_stroke", Ellipse(128.5, 120.25, 85.3), 6, blue));
  out.push_back(ShapeScene("sdf_ellipse_stroke", Ellipse(120.75, 130.5, 95, 50), 3, blue));
  out.push_back(ShapeScene("sdf_rrect_stroke", Box(40.3, 35.6, 170.2, 160.1, 12), 4.5, blue));
  out.push_back(ShapeScene("sdf_rect_stroke", Box(60.5, 70.5, 120, 100), 2, blue));

  const kiv::RGBA teal{0.2, 0.6, 0.9, 0.8};
  std::vector<kiv::Point> hexagon;
  for (int i = 0; i < 6; ++i) {
    const double a = i * std::numbers::pi / 3 + 0.2;
    hexagon.push_back({128.3 + 100 * std::cos(a), 127.6 + 100 * std::sin(a)});
  }
  out.push_back(ConvexScene("convex_hexagon", hexagon, teal));
  out.push_back(
      ConvexScene("convex_triangle", {{20.5, 30.25}, {230.7, 60.1}, {90.2, 220.9}}, teal));
  out.push_back(ConvexScene("convex_rotated_square",
                            {{128, 20.4}, {235.6, 128}, {128, 235.6}, {20.4, 128}}, teal));

  const kiv::RGBA orange{0.9, 0.3, 0.1, 0.85};
  kiv::Path star = kiv::NewPath();
  testing::AddStar(star, 128.4, 130.2, 110);
  kiv::Path holed = kiv::NewPath();
  testing::AddRect(holed, 20.5, 20.5, 235.5, 235.5, true);
  testing::AddRect(holed, 70.25, 70.25, 185.75, 185.75, true);
  holed.Circle(128, 128, 30.3);
  kiv::Path concave = kiv::NewPath();
  concave.MoveTo(20, 20), concave.LineTo(236, 40), concave.LineTo(120, 110.5);
  concave.LineTo(230, 230), concave.LineTo(30, 200), concave.Close();
  kiv::Path curved = kiv::NewPath();
  curved.MoveTo(30, 128);
  curved.CubicTo(30, -40, 226, -40, 226, 128);
  curved.QuadraticTo(128, 300, 128, 128);
  curved.CubicTo(128, 60, 60, 250, 30, 128);
  curved.Close();
  curved.Circle(170.6, 90.3, 40);
  for (kiv::FillRule rule : {kiv::FillRule::NonZero, kiv::FillRule::EvenOdd}) {
    out.push_back(StencilScene("stencil_star", star, rule, orange));
    out.push_back(StencilScene("stencil_holed", holed, rule, orange));
    out.push_back(StencilScene("stencil_concave", concave, rule, orange));
    out.push_back(StencilScene("stencil_curved", curved, rule, orange));
  }
  return out;
}

class ReferenceTest : public testing::SessionTest {
 protected:
  Image Render(std::span<const ScissorGroup> groups) {
    return SessionTest::Render(kSize, kSize, groups);
  }
  Image Render(const ScissorGroup& g) { return SessionTest::Render(kSize, kSize, g); }

  // Writes ours and the reference, records the difference and checks it.
  void Check(const std::string& name, const Image& ours, const Image& ref, const Bound& bound,
             const std::string& refName) {
    const testing::Diff d = testing::Compare(ours, ref);
    RecordProperty(name + "_" + refName + "_edge", d.edge);
    RecordProperty(name + "_" + refName + "_mean", std::to_string(d.edgeMean));
    EXPECT_LE(d.flat, 2) << refName << " at " << d.flatX << "," << d.flatY;
    EXPECT_LE(d.edge, bound.edge) << refName << " at " << d.worstX << "," << d.worstY;
    EXPECT_LE(d.edgeMean, bound.mean) << refName;
  }

  // No pixel more opaque than the colour: coverage never exceeds 1.
  static void ExpectNoMoreOpaqueThan(const Image& ours, double alpha) {
    uint8_t most = 0;
    for (size_t i = 3; i < ours.rgba.size(); i += 4) most = std::max(most, ours.rgba[i]);
    EXPECT_LE(static_cast<int>(most), std::lround(alpha * 255) + 1);
  }

  std::string Name(const std::string& what) const { return "ref_" + what + "_" + GetParam().name; }
};

// Shapes, convex polygons and stencilled paths, each alone in a frame. Against the
// software renderer the bound also allows that renderer's own distance from Cairo.
TEST_P(ReferenceTest, ShapesAndPathsMatchCairoAndTheSoftwareRenderer) {
  for (const PathScene& s : PathScenes()) {
    SCOPED_TRACE(s.name);
    const Image ours = Render(s.group);
    ExpectNoMoreOpaqueThan(ours, s.color.A);
    const bool stroke = s.strokeWidth > 0;
    const Image cairo = stroke ? testing::CairoStroke(kSize, kSize, s.path, s.strokeWidth, s.color)
                               : testing::CairoFill(kSize, kSize, s.path, s.rule, s.color);
    const Image cpu = stroke ? testing::SoftwareStroke(kSize, kSize, s.path, s.strokeWidth, s.color)
                             : testing::SoftwareFill(kSize, kSize, s.path, s.rule, s.color);
    testing::WritePNG(Name(s.name + "_cairo"), cairo);
    Check(s.name, ours, cairo, s.bound, "cairo");
    const testing::Diff cpuVsCairo = testing::Compare(cpu, cairo);
    Check(s.name, ours, cpu, {s.bound.edge + cpuVsCairo.edge, s.bound.mean}, "cpu");
    testing::WritePNG(Name(s.name), ours);
  }
}

// A large square cut by a rounded clip, a circle cut by a scissor rectangle and an
// unclipped circle, in three groups of one frame; Cairo draws the square times the
// rounded rectangle's coverage and the circle cut to the scissor's pixels.
TEST_P(ReferenceTest, RoundedClipAndScissorGroupsMatchCairo) {
  const kiv::RGBA color{0.9, 0.4, 0.1, 1};
  const auto shape = [&](const kiv::DetectedShape& d) {
    return DetectedShapeToRenderShape(d, SolidPaint(color, 1), false).value_or(SDFRenderShape{});
  };
  std::vector<ScissorGroup> groups(3);
  groups[0].ClipRRect = ClipParams{20.5f, 20.5f, 120.5f, 110.5f, 24, 1};
  groups[0].SDFShapes.push_back(shape(Box(10, 10, 130, 120)));
  // The circle crosses the scissor's left, top and right edges.
  groups[1].Rect = ScissorRect{150, 90, 60, 130};
  groups[1].SDFShapes.push_back(shape(Ellipse(185, 120, 45)));
  groups[2].SDFShapes.push_back(shape(Ellipse(60, 200, 30.5)));
  const Image ours = Render(groups);
  testing::WritePNG(Name("clip_groups"), ours);

  kiv::Path rr = kiv::NewPath();
  rr.RoundedRectangle(20.5, 20.5, 100, 90, 24);
  kiv::Path square = kiv::NewPath();
  square.Rectangle(10, 10, 130, 120);
  Image ref = testing::CairoFill(kSize, kSize, square, kiv::FillRule::NonZero, color);
  const Image clipMask = testing::CairoFill(kSize, kSize, rr, kiv::FillRule::NonZero, kiv::Black);
  for (size_t i = 0; i < ref.rgba.size(); ++i) {
    ref.rgba[i] = static_cast<uint8_t>((ref.rgba[i] * clipMask.rgba[i - i % 4 + 3] + 127) / 255);
  }
  kiv::Path circle = kiv::NewPath();
  circle.Circle(185, 120, 45);
  Image c = testing::CairoFill(kSize, kSize, circle, kiv::FillRule::NonZero, color);
  for (int64_t y = 0; y < kSize; ++y) {
    for (int64_t x = 0; x < kSize; ++x) {
      if (x < 150 || x >= 210 || y < 90 || y >= 220) {
        std::memset(&c.rgba[(y * kSize + x) * 4], 0, 4);
      }
    }
  }
  kiv::Path small = kiv::NewPath();
  small.Circle(60, 200, 30.5);
  const Image s = testing::CairoFill(kSize, kSize, small, kiv::FillRule::NonZero, color);
  for (size_t i = 0; i < ref.rgba.size(); ++i) {
    ref.rgba[i] = std::max({ref.rgba[i], c.rgba[i], s.rgba[i]});
  }
  testing::WritePNG(Name("clip_groups_cairo"), ref);
  Check("clip_groups", ours, ref, kSDF, "cairo");
  // Nothing of the circle outside the scissor.
  EXPECT_EQ(ours.At(149, 120)[3], 0);
  EXPECT_EQ(ours.At(210, 120)[3], 0);
  EXPECT_EQ(ours.At(185, 89)[3], 0);
  EXPECT_EQ(ours.At(150, 120)[3], 255);
  EXPECT_EQ(ours.At(185, 90)[3], 255);
}

// The MSDF fragment stage evaluated on the CPU for an upright batch, composited in quad
// order: the mean of four distances bilinearly read a quarter pixel around each pixel
// centre from the atlas's bytes, darkened and ramped over the screen range.
Image MSDFModel(const TextBatch& b, const kiv::Matrix& m, std::span<const uint8_t> atlas,
                int64_t atlasSize) {
  Image out(kSize, kSize);
  const auto texel = [&](int64_t x, int64_t y, int c) {
    x = std::clamp<int64_t>(x, 0, atlasSize - 1), y = std::clamp<int64_t>(y, 0, atlasSize - 1);
    return atlas[static_cast<size_t>((y * atlasSize + x) * 4 + c)] / 255.0;
  };
  const auto sampleSD = [&](double u, double v) {
    const double tx = u * static_cast<double>(atlasSize) - 0.5;
    const double ty = v * static_cast<double>(atlasSize) - 0.5;
    const double fx = tx - std::floor(tx), fy = ty - std::floor(ty);
    const auto x0 = static_cast<int64_t>(tx - fx), y0 = static_cast<int64_t>(ty - fy);
    double ch[3];
    for (int c = 0; c < 3; ++c) {
      ch[c] = (texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx) * (1 - fy) +
              (texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx) * fy;
    }
    return std::max(std::min(ch[0], ch[1]), std::min(std::max(ch[0], ch[1]), ch[2])) - 0.5;
  };
  for (TextQuad q : b.Quads) {
    q.X0 = static_cast<float>(m.A * q.X0 + m.C), q.X1 = static_cast<float>(m.A * q.X1 + m.C);
    q.Y0 = static_cast<float>(m.E * q.Y0 + m.F), q.Y1 = static_cast<float>(m.E * q.Y1 + m.F);
    const double dudx = (q.U1 - q.U0) / (q.X1 - q.X0), dvdy = (q.V1 - q.V0) / (q.Y1 - q.Y0);
    const double unit = b.PxRange / b.AtlasSize;
    const double r = std::max(0.5 * (unit / std::abs(dudx) + unit / std::abs(dvdy)), 1.5);
    const double dark = std::max(0.0, 0.08 * (1 - (r - 2) / 6));
    const double ox = std::abs(dudx) * 0.25, oy = std::abs(dvdy) * 0.25;
    for (auto y = static_cast<int64_t>(q.Y0); y <= static_cast<int64_t>(q.Y1); ++y) {
      for (auto x = static_cast<int64_t>(q.X0); x <= static_cast<int64_t>(q.X1); ++x) {
        const double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
        if (cx < q.X0 || cx > q.X1 || cy < q.Y0 || cy > q.Y1) continue;
        if (x < 0 || y < 0 || x >= kSize || y >= kSize) continue;
        const double u = q.U0 + (cx - q.X0) * dudx, v = q.V0 + (cy - q.Y0) * dvdy;
        const double d = 0.25 * (sampleSD(u - ox, v - oy) + sampleSD(u + ox, v - oy) +
                                 sampleSD(u - ox, v + oy) + sampleSD(u + ox, v + oy));
        const double a = std::clamp(r * (d + dark) + 0.5, 0.0, 1.0);
        uint8_t* px = out.rgba.data() + (y * kSize + x) * 4;
        px[3] = static_cast<uint8_t>(std::lround(a * 255 + px[3] * (1 - a)));
      }
    }
  }
  return out;
}

// DejaVu Sans MSDF text from 12 to 96 pixels, one run at a fractional origin and one
// rotated, against its outlines filled by Cairo: coverage IoU and the mean alpha
// difference over the run's box. Upright runs are also checked pixel by pixel against the
// fragment stage computed on the CPU from the atlas's bytes, which tells a fault of the
// field's sampling from the field's own distance to the outlines.
TEST_P(ReferenceTest, MSDFTextMatchesItsOutlines) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kDejaVuSans);
  const auto source = text::testing::LoadFont(text::testing::kDejaVuSans);
  ASSERT_NE(source, nullptr);
  // The shader's darkening moves every edge out by r·0.08·(1 − (r − 2)/6) pixels, r being
  // the field's range in screen pixels (1.5 to 8 below about 64 pixels): 0.13 to 0.15 pixels
  // at 12, about 0.2 at 24 to 28, 0.07 to 0.2 at 48, none from about 64 up. Stems one or two
  // pixels wide come out a fifth heavier than their outlines (ink +23% at 12 pixels, +19% at
  // 24, +8% at 48), which the coverage threshold turns into whole columns: undarkened, the
  // same field reaches IoU 0.972, 0.986, 0.987 and 0.985 (rotated), mean 5.0, 1.2, 1.1 and
  // 1.4 (the software renderer and Cairo agree to 0.948 at 12 pixels). At 96 pixels the
  // bounds are the plain ones.
  //
  // Against the CPU's fragment stage the bound is 4 levels, more where the ramp is steep
  // (r up to 15 at 96 pixels), since the sampler resolves texel weights more coarsely than
  // double precision: measured 2, 2, 6 and 10. A sampler that averages the field over the
  // pixel's footprint (anisotropic filtering does on lavapipe) is 40 to 64 levels off.
  struct Case {
    const char* name;
    double size;
    kiv::Matrix m;
    double minIoU = 0.95, maxMean = 8;
    int model = 4;
  };
  const double a = 20 * std::numbers::pi / 180;
  const Case cases[] = {
      {"msdf_12px", 12, {}, 0.82, 12.5},                      // measured 0.837, 11.6
      {"msdf_24px", 24, {1, 0, 0.37, 0, 1, 0.61}, 0.79, 11},  // 0.808, 10.3
      {"msdf_48px", 48, {}, 0.9, 8, 8},                       // 0.920, 4.7
      {"msdf_96px", 96, {}, 0.95, 8, 14},                     // 0.987, 1.2
      {"msdf_rotated", 28, {std::cos(a), -std::sin(a), 60, std::sin(a), std::cos(a), 40}, 0.83,
       8}};  // 0.844, 3.8
  const kiv::RGBA color{0.1, 0.2, 0.6, 1};
  GPUTextEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto face = source->Face(c.size);
    const std::string s = c.size > 60 ? "Rag" : "Quartz Glyphs";
    const double y = c.size + 20;
    auto batches = engine.LayoutText(face.get(), s, kSize, kSize, 8, y, color, c.m, 1);
    ASSERT_TRUE(batches.has_value()) << batches.error().Message();
    ASSERT_TRUE(engine.SyncAtlasTextures(*Device(), *Queue()).has_value());
    for (const TextBatch& b : *batches) {
      session->SetTextAtlasView(b.AtlasIndex, engine.AtlasTextureView(b.AtlasIndex));
    }
    ScissorGroup g;
    g.TextBatches = *batches;
    const Image ours = Render(g);
    const Image ref = testing::CairoFill(kSize, kSize, testing::RunOutline(*face, s, 8, y, c.m),
                                         kiv::FillRule::NonZero, color);
    testing::WritePNG(Name(c.name), ours);
    testing::WritePNG(Name(std::string(c.name) + "_cairo"), ref);
    const double iou = testing::IoU(ours, ref), mean = testing::MeanAlphaDiffOverBox(ours, ref);
    RecordProperty(std::string(c.name) + "_iou", std::to_string(iou));
    RecordProperty(std::string(c.name) + "_mean", std::to_string(mean));
    EXPECT_GE(iou, c.minIoU);
    EXPECT_LE(mean, c.maxMean);

    if (c.m.B != 0 || c.m.D != 0 || batches->size() != 1) continue;
    const GPUTextEngine::AtlasData atlas = engine.AtlasRGBAData((*batches)[0].AtlasIndex);
    const Image model = MSDFModel((*batches)[0], c.m, atlas.RGBA, atlas.Width);
    int worst = 0;
    for (size_t i = 3; i < ours.rgba.size(); i += 4) {
      worst = std::max(worst, std::abs(ours.rgba[i] - model.rgba[i]));
    }
    RecordProperty(std::string(c.name) + "_model", worst);
    EXPECT_LE(worst, c.model) << "alpha against the fragment stage on the CPU";
  }
}

// Glyph masks at device scales 1, 1.5 and 2 with fractional origins: within 2 levels of
// the same masks blitted on the CPU, and their hinted coverage close to the outlines.
TEST_P(ReferenceTest, GlyphMasksMatchTheCPUBlitAndTheOutlines) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kDejaVuSans);
  const auto source = text::testing::LoadFont(text::testing::kDejaVuSans);
  ASSERT_NE(source, nullptr);
  const std::string s = "Jumpy Vex";  // no glyph twice, so every mask is made for its spot
  const kiv::RGBA color{0.8, 0.1, 0.1, 1};
  const auto pm = premultiplied(color);
  auto face = source->Face(18);
  ASSERT_TRUE(session->ensureClipBindLayout().has_value());
  ASSERT_TRUE(session->ensureGlyphMaskPipeline(false).has_value());
  for (const double scale : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(scale);
    const std::string name = "glyph_mask_x" + std::to_string(static_cast<int>(scale * 10));
    const kiv::Matrix m{scale, 0, 0.3, 0, scale, 0.55};
    GlyphMaskEngine engine;
    auto batches = engine.LayoutText(face.get(), s, kSize, kSize, 6.2, 40.7, color, m, scale);
    ASSERT_TRUE(batches.has_value()) << batches.error().Message();
    ASSERT_TRUE(engine.SyncAtlasTextures(*Device(), *Queue()).has_value());
    for (size_t k = 0; k < batches->size(); ++k) {
      const GlyphMaskBatch& b = (*batches)[k];
      session->SetGlyphMaskAtlasView(static_cast<int64_t>(k),
                                     engine.PageTextureView(b.AtlasPageIndex), b.IsLCD);
    }
    ScissorGroup g;
    g.GlyphMaskBatches = *batches;
    const Image ours = Render(g);
    testing::WritePNG(Name(name), ours);

    // The CPU blit: each glyph's coverage from the glyph drawer at the start of its
    // origin's quarter-pixel bin across (so that it does not depend on which request made
    // it first), placed at the whole pixel, on the nearest whole-pixel baseline (hinted
    // masks are made for one). Glyphs advance as a face at the device size lays them out,
    // as the CPU text route does.
    const std::shared_ptr<text::Face> device = source->Face(18 * scale);
    kiv::Point origin = m.TransformPoint({6.2, 40.7});
    origin.Y = std::round(origin.Y);
    Image blit(kSize, kSize);
    device->Glyphs(s, [&](const text::Glyph& gl) {
      const kiv::Point d{origin.X + gl.X, origin.Y + gl.Y};
      const auto fx = 16 * static_cast<int64_t>(std::floor(4 * (d.X - std::floor(d.X))));
      auto r = text::RasterizeGlyph(*device, gl.GID, fx, 0);
      if (!r || r->Width == 0) return true;
      const auto x0 = static_cast<int64_t>(std::floor(d.X)) + r->Left;
      const auto y0 = static_cast<int64_t>(std::floor(d.Y)) + r->Top;
      for (int64_t j = 0; j < r->Height; ++j) {
        for (int64_t i = 0; i < r->Width; ++i) {
          const int64_t x = x0 + i, y = y0 + j;
          if (x < 0 || y < 0 || x >= kSize || y >= kSize) continue;
          const double cov = r->Coverage[static_cast<size_t>(j * r->Width + i)] / 255.0;
          uint8_t* px = blit.rgba.data() + (y * kSize + x) * 4;
          for (int k = 0; k < 4; ++k) {
            px[k] =
                static_cast<uint8_t>(std::lround(pm[k] * cov * 255 + px[k] * (1 - pm[3] * cov)));
          }
        }
      }
      return true;
    });
    const testing::Diff d = testing::Compare(ours, blit);
    EXPECT_LE(std::max(d.flat, d.edge), 2) << "at " << d.worstX << "," << d.worstY;
    const Image ref = testing::CairoFill(
        kSize, kSize, testing::RunOutline(*device, s, origin.X, origin.Y, kiv::Matrix{}),
        kiv::FillRule::NonZero, color);
    // FreeType's hinting moves stems and extremes onto the target's pixel boundaries, as
    // on the CPU route: measured 0.874 at 18 pixels, more at the larger sizes.
    const double iou = testing::IoU(ours, ref);
    RecordProperty(name + "_iou", std::to_string(iou));
    EXPECT_GE(iou, 0.86);
  }
}

KIV_GPU_INSTANTIATE(ReferenceTest);

}  // namespace
}  // namespace kiv::internal::gpu
