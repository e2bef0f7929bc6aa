#include "strova/hal/software/raster/raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "base/panic.h"

namespace strova::hal::software::raster {
namespace {

ScreenVertex V(float x, float y, float z = 0, std::vector<float> attrs = {}) { return {x, y, z, 1, std::move(attrs)}; }

std::vector<std::pair<int, int>> Covered(const Triangle& t, Viewport vp) {
  std::vector<std::pair<int, int>> out;
  Rasterize(t, vp, [&](const Fragment& f) { out.push_back({f.X, f.Y}); });
  return out;
}

TEST(Rasterize, Coverage) {
  Viewport vp{0, 0, 8, 8};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  struct Case {
    const char* name;
    Triangle t;
    size_t count;
  } cases[] = {
      {"collinear", {V(0, 0), V(4, 4), V(8, 8)}, 0},
      {"left of the viewport", {V(-5, 0), V(-1, 0), V(-3, 4)}, 0},
      {"right of the viewport", {V(9, 0), V(12, 0), V(10, 4)}, 0},
      // Clipped at x = 8; the centre (7.5, 1.5) lies on the right edge.
      {"straddling the edge", {V(6, 0), V(12, 0), V(6, 2)}, 3},
      {"non-finite", {V(0, 0), V(inf, 0), V(0, 4)}, 0},
      {"NaN", {V(0, 0), V(nan, 0), V(0, 4)}, 0},
      {"overflowing area", {V(-3e38f, -3e38f), V(3e38f, -3e38f), V(0, 3e38f)}, 0},
      {"huge", {V(-1e15f, -1e15f), V(1e15f, -1e15f), V(0, 1e15f)}, 64},
      // The 8 centres on the hypotenuse lie on a right edge.
      {"full square half", {V(0, 0), V(8, 0), V(0, 8)}, 28},
      {"clockwise", {V(0, 0), V(0, 8), V(8, 0)}, 28},
  };
  for (const auto& c : cases) EXPECT_EQ(Covered(c.t, vp).size(), c.count) << c.name;

  auto one = Covered({V(0, 0), V(2, 0), V(0, 2)}, {0, 0, 1, 1});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], std::make_pair(0, 0));
}

// Triangles that tile a square, their shared edges through pixel centres (diagonals both
// ways, a horizontal and a vertical edge), cover each pixel exactly once.
TEST(Rasterize, SharedEdgesThroughCentres) {
  Viewport vp{0, 0, 4, 4};
  const std::vector<std::vector<Triangle>> tilings = {
      {{V(0, 0), V(4, 0), V(4, 4)}, {V(0, 0), V(4, 4), V(0, 4)}},
      {{V(4, 0), V(0, 4), V(0, 0)}, {V(4, 0), V(4, 4), V(0, 4)}},
      // Split at y = 1.5 and x = 2.5, each part a rectangle of two triangles.
      {{V(0, 0), V(4, 0), V(4, 1.5f)}, {V(0, 0), V(4, 1.5f), V(0, 1.5f)},
       {V(0, 1.5f), V(2.5f, 1.5f), V(2.5f, 4)}, {V(0, 1.5f), V(2.5f, 4), V(0, 4)},
       {V(2.5f, 1.5f), V(4, 1.5f), V(4, 4)}, {V(2.5f, 1.5f), V(4, 4), V(2.5f, 4)}},
  };
  for (size_t i = 0; i < tilings.size(); ++i) {
    std::multiset<std::pair<int, int>> seen;
    for (const auto& t : tilings[i]) {
      for (auto p : Covered(t, vp)) seen.insert(p);
    }
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) EXPECT_EQ(seen.count({x, y}), 1u) << "tiling " << i << " at " << x << "," << y;
    }
  }
}

// Every pixel centre of the viewport tested on its own: the coverage rule without runs.
std::vector<std::pair<int, int>> CoveredOneByOne(const Triangle& t, Viewport vp) {
  EdgeFunction e[3] = {EdgeFunction::From(t.V1.X, t.V1.Y, t.V2.X, t.V2.Y),
                       EdgeFunction::From(t.V2.X, t.V2.Y, t.V0.X, t.V0.Y),
                       EdgeFunction::From(t.V0.X, t.V0.Y, t.V1.X, t.V1.Y)};
  const float area = e[2].At(t.V2.X, t.V2.Y);
  if (area == 0 || !std::isfinite(area)) return {};
  if (area < 0) {
    for (EdgeFunction& f : e) f = {-f.A, -f.B, -f.C};
  }
  std::vector<std::pair<int, int>> out;
  for (int y = vp.Y; y < vp.Y + vp.Height; ++y) {
    for (int x = vp.X; x < vp.X + vp.Width; ++x) {
      bool in = true;
      for (const EdgeFunction& f : e) {
        const float w = f.At(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
        in = in && (w > 0 || (w == 0 && (f.A > 0 || (f.A == 0 && f.B > 0))));
      }
      if (in) out.push_back({x, y});
    }
  }
  return out;
}

// Rows are walked as runs between searched ends; they must hold exactly the pixels whose
// centres pass the test: vertices on pixel centres and edges (where the top-left rule
// decides), anywhere, beyond the viewport, and so large that every pixel is tested.
TEST(Rasterize, RunsHoldExactlyTheCoveredCentres) {
  const Viewport vp{3, 2, 24, 20};
  std::vector<Triangle> triangles = {
      {V(-1e18f, -1e18f), V(1e18f, -1e18f), V(0, 1e18f)},
      {V(3, 2), V(27, 2), V(3, 22)},
      {V(10.5f, -40), V(11.5f, 60), V(10.5f, 60)},  // a sliver one pixel wide
  };
  uint32_t state = 7;
  auto next = [&](float lo, float hi, bool snap) {
    state = state * 1664525u + 1013904223u;
    const float v = lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
    return snap ? std::round(v * 2) / 2 : v;
  };
  for (int i = 0; i < 300; ++i) {
    const bool snap = i % 2 == 0;
    triangles.push_back({V(next(-6, 34, snap), next(-6, 28, snap)), V(next(-6, 34, snap), next(-6, 28, snap)),
                         V(next(-6, 34, snap), next(-6, 28, snap))});
  }
  for (size_t i = 0; i < triangles.size(); ++i) {
    EXPECT_EQ(Covered(triangles[i], vp), CoveredOneByOne(triangles[i], vp)) << "triangle " << i;
  }
}

TEST(Cull, ByWindingAndMode) {
  Triangle ccw{V(0, 0), V(4, 0), V(0, 4)};  // doubled area > 0 in y-down pixels
  Triangle cw{V(0, 0), V(0, 4), V(4, 0)};
  EXPECT_FALSE(ShouldCull(ccw, CullMode::CullBack, FrontFace::FrontFaceCCW));
  EXPECT_TRUE(ShouldCull(cw, CullMode::CullBack, FrontFace::FrontFaceCCW));
  EXPECT_TRUE(ShouldCull(ccw, CullMode::CullFront, FrontFace::FrontFaceCCW));
  EXPECT_FALSE(ShouldCull(cw, CullMode::CullFront, FrontFace::FrontFaceCCW));
  EXPECT_FALSE(ShouldCull(cw, CullMode::CullNone, FrontFace::FrontFaceCCW));
}

TEST(Pipeline, ClearPixelsAndConversion) {
  auto p = NewPipeline(2, 2);
  p->Clear(0.5f, 0, 1.5f, -1);
  EXPECT_EQ(p->GetPixel(1, 1), (Bytes4{128, 0, 255, 0}));
  p->Clear(std::nanf(""), 2, 0, 1);
  EXPECT_EQ(p->GetPixel(0, 0), (Bytes4{0, 255, 0, 255}));
  EXPECT_EQ(p->GetPixel(-1, 0), (Bytes4{0, 0, 0, 0}));
  p->SetPixel(-1, 0, 1, 2, 3, 4);
  p->SetPixel(1, 0, 1, 2, 3, 4);
  EXPECT_EQ(p->GetPixel(1, 0), (Bytes4{1, 2, 3, 4}));
}

TEST(Pipeline, DepthTestAndDefaults) {
  auto p = NewPipeline(1, 1);
  Triangle at1{V(0, 0, 1), V(2, 0, 1), V(0, 2, 1)};
  // A new pipeline writes depth without testing it.
  p->DrawTriangles({at1}, {1, 0, 0, 1});
  EXPECT_EQ(p->GetPixel(0, 0), (Bytes4{255, 0, 0, 255}));
  p->SetDepthTest(true, true, CompareFunc::CompareLess);
  p->DrawTriangles({at1}, {0, 1, 0, 1});
  EXPECT_EQ(p->GetPixel(0, 0), (Bytes4{255, 0, 0, 255}));
  Triangle nearer{V(0, 0, 0.999f), V(2, 0, 0.999f), V(0, 2, 0.999f)};
  p->DrawTriangles({nearer}, {0, 1, 0, 1});
  EXPECT_EQ(p->GetPixel(0, 0), (Bytes4{0, 255, 0, 255}));
  EXPECT_FLOAT_EQ(p->Depth().Get(0, 0), 0.999f);
}

TEST(Pipeline, InterpolatedColoursNeedFourValues) {
  auto p = NewPipeline(4, 4);
  std::vector<float> red = {1, 0, 0, 1};
  p->DrawTrianglesInterpolated({{V(0, 0, 0, red), V(8, 0, 0, red), V(0, 8, 0, red)}});
  EXPECT_EQ(p->GetPixel(0, 0), (Bytes4{255, 0, 0, 255}));
  p->DrawTrianglesInterpolated({{V(0, 0, 0, {0, 0}), V(8, 0, 0, {0, 0}), V(0, 8, 0, {0, 0})}});
  EXPECT_EQ(p->GetPixel(1, 1), (Bytes4{255, 255, 255, 255}));
  // Missing values on later vertices are read as 0, never past the list.
  p->DrawTrianglesInterpolated({{V(0, 0, 0, red), V(8, 0, 0, {}), V(0, 8, 0, {})}});
}

TEST(Stencil, Operations) {
  struct Case {
    StencilOp op;
    uint8_t stored, want;
    uint8_t write_mask = 0xFF;
  } cases[] = {
      {StencilOp::StencilOpIncrementClamp, 255, 255}, {StencilOp::StencilOpIncrementWrap, 255, 0},
      {StencilOp::StencilOpDecrementWrap, 0, 255},    {StencilOp::StencilOpDecrementClamp, 0, 0},
      {StencilOp::StencilOpInvert, 0x0F, 0xF0},       {StencilOp::StencilOpZero, 9, 0},
      {StencilOp::StencilOpReplace, 0x50, 0x5B, 0x0F}, {StencilOp::StencilOpKeep, 7, 7},
  };
  for (const auto& c : cases) {
    StencilBuffer b(1, 1);
    b.Set(0, 0, c.stored);
    StencilState s;
    s.Enabled = true;
    s.PassOp = c.op;
    s.WriteMask = c.write_mask;
    s.Reference = 0xAB;
    EXPECT_TRUE(b.TestAndApply(0, 0, true, s));
    EXPECT_EQ(b.Get(0, 0), c.want) << static_cast<int>(c.op);
  }
  StencilBuffer b(1, 1);
  StencilState s;
  s.Enabled = true;
  s.Compare = CompareFunc::CompareNever;
  s.FailOp = StencilOp::StencilOpReplace;
  s.Reference = 3;
  EXPECT_FALSE(b.TestAndApply(0, 0, true, s));
  EXPECT_EQ(b.Get(0, 0), 3);
  EXPECT_FALSE(b.TestAndApply(1, 0, true, s));
}

TEST(Blend, SourceOverDestination) {
  BlendState st;
  st.Enabled = true;
  st.SrcColor = BlendFactor::BlendFactorSrcAlpha;
  st.DstColor = BlendFactor::BlendFactorOneMinusSrcAlpha;
  st.SrcAlpha = BlendFactor::BlendFactorOne;
  st.DstAlpha = BlendFactor::BlendFactorOneMinusSrcAlpha;
  EXPECT_EQ(BlendFloatToByte({0, 0, 255, 255}, {1, 0, 0, 0.5f}, st), (Bytes4{128, 0, 128, 255}));
  EXPECT_EQ(BlendFloatToByte({255, 255, 255, 255}, {0.2f, 0.3f, 0.4f, 0.5f}, BlendDisabled), (Bytes4{51, 77, 102, 128}));
  st.ColorOp = BlendOperation::BlendOpReverseSubtract;
  st.AlphaOp = BlendOperation::BlendOpMin;
  EXPECT_EQ(BlendFloatToByte({0, 0, 0, 0}, {1, 1, 1, 1}, st), (Bytes4{0, 0, 0, 0}));  // clamped below at 0
}

// Results that are exact bytes survive the float arithmetic and the rounding: every
// premultiplied grey over white leaves 255 - alpha.
TEST(Blend, ExactResultsKeepTheirByte) {
  BlendState over{true, BlendFactor::BlendFactorOne, BlendFactor::BlendFactorOneMinusSrcAlpha,
                  BlendOperation::BlendOpAdd, BlendFactor::BlendFactorOne, BlendFactor::BlendFactorOneMinusSrcAlpha,
                  BlendOperation::BlendOpAdd, {}};
  for (int a = 0; a < 256; ++a) {
    auto v = static_cast<uint8_t>(255 - a);
    EXPECT_EQ(BlendFloatToByte({255, 255, 255, 255}, {0, 0, 0, a / 255.0f}, over), (Bytes4{v, v, v, 255})) << a;
  }
}

// Floats become bytes rounded to the nearest step, as GPUs store normalised channels:
// anything within half a step of a byte value gives that byte.
TEST(FloatToByte, RoundsToTheNearestStep) {
  for (int b = 0; b < 256; ++b) {
    for (double d : {-0.49, -0.25, 0.0, 0.25, 0.49}) {
      const double v = (b + d) / 255.0;
      EXPECT_EQ(FloatToByte(v), b) << b << " " << d;
      EXPECT_EQ(FloatToByte(static_cast<float>(v)), b) << b << " " << d << " as float";
    }
  }
  EXPECT_EQ(FloatToByte(0.5), 128);  // halves go up
  EXPECT_EQ(FloatToByte(0.5 / 255.0), 1);
  EXPECT_EQ(FloatToByte(0.441176474f), 113);  // 112.5 in single precision, 112.4999999 in double
  EXPECT_EQ(FloatToByte(-0.001), 0);
  EXPECT_EQ(FloatToByte(1.001), 255);
  EXPECT_EQ(FloatToByte(std::nan("")), 0);
  EXPECT_EQ(FloatToByte(-std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(FloatToByte(std::numeric_limits<double>::infinity()), 255);
}

// Targets are normalised, so a source colour or constant outside 0..1 is clamped before
// it meets the factors: (-0.5 + 0.4 × 1.5 would give 26 for red, 0.5 + 0.4 × -0.5 gives 77
// for alpha).
TEST(Blend, SourceAndConstantAreClampedFirst) {
  BlendState st{true, BlendFactor::BlendFactorOne, BlendFactor::BlendFactorOneMinusSrc, BlendOperation::BlendOpAdd,
                BlendFactor::BlendFactorOne, BlendFactor::BlendFactorOneMinusConstant, BlendOperation::BlendOpAdd,
                {0, 0, 0, 1.5f}};
  EXPECT_EQ(BlendFloatToByte({102, 102, 0, 102}, {-0.5f, 0.25f, 2, 0.5f}, st), (Bytes4{102, 140, 255, 128}));
}

// Blending works at the target's precision, as the GPUs blend 8-bit targets: the source
// and the factors become bytes, each product of a byte and a factor is rounded to a byte
// (the nearest but for a few just above a half, see below), and the sum is clamped. So a
// result is within two steps of the exact blend, for every factor pair over a spread of
// sources and destinations.
TEST(Blend, BytesFollowTheTargetsPrecision) {
  const BlendFactor factors[] = {BlendFactor::BlendFactorSrcAlpha, BlendFactor::BlendFactorOneMinusSrcAlpha,
                                 BlendFactor::BlendFactorDst, BlendFactor::BlendFactorOneMinusDstAlpha,
                                 BlendFactor::BlendFactorConstant};
  const double constant = 0.3;
  const int constantByte = 77, alphaByte = 94, dstAlpha = 156;  // 0.3 and 0.37 as bytes
  auto factor = [&](BlendFactor f, double sa, double d, double da) {
    switch (f) {
      case BlendFactor::BlendFactorSrcAlpha: return sa;
      case BlendFactor::BlendFactorOneMinusSrcAlpha: return 1 - sa;
      case BlendFactor::BlendFactorDst: return d;
      case BlendFactor::BlendFactorOneMinusDstAlpha: return 1 - da;
      default: return constant;
    }
  };
  auto byteFactor = [&](BlendFactor f, int d) {
    switch (f) {
      case BlendFactor::BlendFactorSrcAlpha: return alphaByte;
      case BlendFactor::BlendFactorOneMinusSrcAlpha: return 255 - alphaByte;
      case BlendFactor::BlendFactorDst: return d;
      case BlendFactor::BlendFactorOneMinusDstAlpha: return 255 - dstAlpha;
      default: return constantByte;
    }
  };
  for (BlendFactor sf : factors) {
    for (BlendFactor df : factors) {
      BlendState st{true, sf, df, BlendOperation::BlendOpAdd, BlendFactor::BlendFactorOne,
                    BlendFactor::BlendFactorZero, BlendOperation::BlendOpAdd,
                    {static_cast<float>(constant), static_cast<float>(constant), static_cast<float>(constant),
                     static_cast<float>(constant)}};
      for (int s = 0; s <= 255; s += 17) {
        for (int d = 3; d <= 255; d += 23) {
          const float src = static_cast<float>(s) / 259.0f, sa = 0.37f;
          const double dd = d / 255.0;
          const Bytes4 dst{static_cast<uint8_t>(d), 0, 0, static_cast<uint8_t>(dstAlpha)};
          const double exact =
              std::clamp(src * factor(sf, sa, dd, dstAlpha / 255.0) + dd * factor(df, sa, dd, dstAlpha / 255.0), 0.0,
                         1.0) *
              255;
          const int srcByte = FloatToByte(src);
          auto product = [](int a, int b) { return (a * b + (a * b >> 8) + 128) >> 8; };
          const double inBytes = product(srcByte, byteFactor(sf, d)) + product(d, byteFactor(df, d));
          const Bytes4 got = BlendFloatToByte(dst, {src, 0, 0, sa}, st);
          EXPECT_EQ(got[0], std::min(inBytes, 255.0)) << s << " over " << d;
          EXPECT_LE(std::abs(got[0] - exact), 2.0) << s << " over " << d;
        }
      }
    }
  }
}

// A product of two bytes divided by 255 becomes a byte as the drivers' blenders divide:
// (p + p / 256 + 128) / 256, the nearest byte except for the dozen products that lie just
// above a half, which go down. With the target as its own factor a step lost there can
// come back as two after the next blend.
TEST(Blend, ProductsJustAboveAHalfRoundDownAsTheDriversDivide) {
  const BlendState dstTimesSrc{true, BlendFactor::BlendFactorDst, BlendFactor::BlendFactorZero,
                               BlendOperation::BlendOpAdd, BlendFactor::BlendFactorDstAlpha,
                               BlendFactor::BlendFactorZero, BlendOperation::BlendOpAdd, {}};
  struct Case {
    uint8_t src, dst, want;  // src × dst / 255
  };
  const Case cases[] = {
      {223, 251, 219},  // 219.502
      {152, 229, 136},  // 136.502
      {197, 244, 188},  // 188.502
      {200, 100, 78},   // 78.431: the nearest byte
      {255, 255, 255}, {255, 1, 1}, {128, 128, 64},
  };
  for (const Case& c : cases) {
    const Bytes4 got = BlendFloatToByte({c.dst, 0, 0, c.dst}, {c.src / 255.0f, 0, 0, c.src / 255.0f}, dstTimesSrc);
    EXPECT_EQ(got[0], c.want) << int{c.src} << " x " << int{c.dst};
    EXPECT_EQ(got[3], c.want) << int{c.src} << " x " << int{c.dst} << " in alpha";
  }
  // Subtracting the target's share of itself after such a product: 223 over 251 with
  // src × dst - dst × (1 - dst) leaves 215 (219 - 4), not 216.
  const BlendState lessOwnShare{true, BlendFactor::BlendFactorDst, BlendFactor::BlendFactorOneMinusDst,
                              BlendOperation::BlendOpSubtract, BlendFactor::BlendFactorOne,
                              BlendFactor::BlendFactorZero, BlendOperation::BlendOpAdd, {}};
  EXPECT_EQ(BlendFloatToByte({0, 251, 0, 0}, {0, 0.8735466f, 0, 1}, lessOwnShare)[1], 215);
}

TEST(Pipeline, ColorWriteMask) {
  auto p = NewPipeline(2, 2);
  p->Clear(0, 0, 1, 0);
  p->SetColorWriteMask(ColorWriteGreen | ColorWriteAlpha);
  p->DrawTriangles({{V(0, 0), V(4, 0), V(0, 4)}}, {1, 0.5f, 0, 1});
  EXPECT_EQ(p->GetPixel(0, 0), (Bytes4{0, 128, 255, 255}));
}

// Drawing into borrowed bytes in either order leaves what a pipeline with its own buffer
// leaves, byte-swapped for B, G, R, A; runs are clipped by the buffer's edges and the
// scissor rectangle (here inside a larger viewport), whatever way a pixel is written (a filled run, a masked or blended
// flat colour, interpolated colours).
TEST(Pipeline, BorrowedBuffersAndClippedRuns) {
  BlendState over{true, BlendFactor::BlendFactorSrcAlpha, BlendFactor::BlendFactorOneMinusSrcAlpha,
                  BlendOperation::BlendOpAdd, BlendFactor::BlendFactorOne, BlendFactor::BlendFactorOneMinusSrcAlpha,
                  BlendOperation::BlendOpAdd, {}};
  struct Case {
    const char* name;
    BlendState blend;
    uint8_t mask;
    bool interpolated;
  } cases[] = {
      {"filled", BlendDisabled, ColorWriteAll, false},
      {"masked", BlendDisabled, ColorWriteRed | ColorWriteAlpha, false},
      {"blended", over, ColorWriteAll, false},
      {"interpolated", over, ColorWriteAll, true},
  };
  const Triangle t{V(-3, -2, 0, {1, 0, 0, 0.5f}), V(14, 3, 0, {0, 1, 0, 1}), V(2, 15, 0, {0, 0, 1, 0.25f})};
  for (const auto& c : cases) {
    for (const std::optional<Rect>& scissor : {std::optional<Rect>{}, std::optional<Rect>{Rect{1, 2, 5, 4}}}) {
      const std::string name = std::string(c.name) + (scissor ? " with a scissor" : "");
      auto own = NewPipeline(10, 9);
      std::vector<uint8_t> borrowed(10 * 9 * 4);
      Pipeline bgra(borrowed, 10, 9, PixelOrder::BGRA);
      for (Pipeline* p : {own.get(), &bgra}) {
        for (int y = 0; y < 9; ++y) {
          for (int x = 0; x < 10; ++x) {
            p->SetPixel(x, y, static_cast<uint8_t>(x * 25), static_cast<uint8_t>(y * 28), 90, 200);
          }
        }
        p->SetBlend(c.blend);
        p->SetColorWriteMask(c.mask);
        p->SetScissor(scissor);
        p->SetViewport({-4, -3, 30, 30});
        if (c.interpolated) {
          p->DrawTrianglesInterpolated({t});
        } else {
          p->DrawTriangles({t}, {0.9f, 0.5f, 0.1f, 0.6f});
        }
      }
      // Each pixel against the one fragment the rasterizer gives it.
      std::vector<Bytes4> want(10 * 9);
      for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 10; ++x) want[static_cast<size_t>(y * 10 + x)] = {static_cast<uint8_t>(x * 25), static_cast<uint8_t>(y * 28), 90, 200};
      }
      Rasterize(t, {-4, -3, 30, 30}, [&](const Fragment& f) {
        if (f.X < 0 || f.Y < 0 || f.X >= 10 || f.Y >= 9) return;
        if (scissor && !(f.X >= scissor->X && f.X < scissor->X + scissor->Width && f.Y >= scissor->Y &&
                         f.Y < scissor->Y + scissor->Height)) {
          return;
        }
        Bytes4& px = want[static_cast<size_t>(f.Y * 10 + f.X)];
        const Color colour = c.interpolated ? Color{f.Attributes[0], f.Attributes[1], f.Attributes[2], f.Attributes[3]}
                                            : Color{0.9f, 0.5f, 0.1f, 0.6f};
        px = WriteFragment(px, colour, c.blend, c.mask);
      });
      for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 10; ++x) {
          const Bytes4 w = want[static_cast<size_t>(y * 10 + x)];
          EXPECT_EQ(own->GetPixel(x, y), w) << name << " at " << x << "," << y;
          const uint8_t* b = borrowed.data() + (y * 10 + x) * 4;
          EXPECT_EQ((Bytes4{b[2], b[1], b[0], b[3]}), w) << name << " at " << x << "," << y;
        }
      }
    }
  }
  std::vector<uint8_t> small(10 * 9 * 4 - 1);
  EXPECT_THROW(Pipeline(small, 10, 9, PixelOrder::RGBA), base::PanicError);
}

}  // namespace
}  // namespace strova::hal::software::raster
