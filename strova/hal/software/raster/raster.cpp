#include "strova/hal/software/raster/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/panic.h"

namespace strova::hal::software::raster {
namespace {

template <class T>
bool CompareT(CompareFunc f, T a, T b) {
  switch (f) {
    case CompareFunc::CompareNever: return false;
    case CompareFunc::CompareLess: return a < b;
    case CompareFunc::CompareEqual: return a == b;
    case CompareFunc::CompareLessEqual: return a <= b;
    case CompareFunc::CompareGreater: return a > b;
    case CompareFunc::CompareNotEqual: return a != b;
    case CompareFunc::CompareGreaterEqual: return a >= b;
    case CompareFunc::CompareAlways: return true;
  }
  return false;
}

int32_t ClampedSide(int32_t v) { return v < 0 ? 0 : v; }

}  // namespace

bool Compare(CompareFunc f, float a, float b) { return CompareT(f, a, b); }
bool CompareBytes(CompareFunc f, uint8_t a, uint8_t b) { return CompareT(f, a, b); }

uint8_t FloatToByte(double v) {
  const float s = static_cast<float>(v) * 255.0f;
  if (!(s > 0.0f)) return 0;  // also NaN
  if (s >= 255.0f) return 255;
  return static_cast<uint8_t>(s + 0.5f);  // halves up
}

DepthBuffer::DepthBuffer(int32_t width, int32_t height)
    : data_(static_cast<size_t>(ClampedSide(width)) * static_cast<size_t>(ClampedSide(height)), 1.0f),
      width_(ClampedSide(width)),
      height_(ClampedSide(height)) {}

std::shared_ptr<DepthBuffer> NewDepthBuffer(int32_t width, int32_t height) {
  return std::make_shared<DepthBuffer>(width, height);
}

void DepthBuffer::setLocked(int32_t x, int32_t y, float depth) {
  if (inside(x, y)) at(x, y) = depth;
}

bool DepthBuffer::testLocked(int32_t x, int32_t y, CompareFunc compare, float depth) const {
  if (!inside(x, y)) return false;
  return Compare(compare, depth, data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)]);
}

bool DepthBuffer::testAndSetLocked(int32_t x, int32_t y, CompareFunc compare, bool write, float depth) {
  if (!inside(x, y)) return false;
  float& stored = at(x, y);
  if (!Compare(compare, depth, stored)) return false;
  if (write) stored = depth;
  return true;
}

void DepthBuffer::Set(int32_t x, int32_t y, float depth) {
  std::unique_lock lock(mu_);
  setLocked(x, y, depth);
}

float DepthBuffer::Get(int32_t x, int32_t y) const {
  if (!inside(x, y)) return 0;
  std::shared_lock lock(mu_);
  return data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)];
}

bool DepthBuffer::Test(int32_t x, int32_t y, CompareFunc compare, float depth) const {
  std::shared_lock lock(mu_);
  return testLocked(x, y, compare, depth);
}

bool DepthBuffer::TestAndSet(int32_t x, int32_t y, CompareFunc compare, bool write, float depth) {
  std::unique_lock lock(mu_);
  return testAndSetLocked(x, y, compare, write, depth);
}

uint8_t StencilBuffer::Get(int32_t x, int32_t y) const {
  if (!inside(x, y)) return 0;
  std::shared_lock lock(mu_);
  return data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)];
}

void StencilBuffer::Set(int32_t x, int32_t y, uint8_t v) {
  if (!inside(x, y)) return;
  std::unique_lock lock(mu_);
  data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)] = v;
}

bool StencilBuffer::TestAndApply(int32_t x, int32_t y, bool depth_passed, const StencilState& state) {
  std::unique_lock lock(mu_);
  return testAndApplyLocked(x, y, depth_passed, state);
}

bool StencilBuffer::testAndApplyLocked(int32_t x, int32_t y, bool depth_passed, const StencilState& state) {
  if (!state.Enabled) return true;
  if (!inside(x, y)) return false;
  uint8_t& stored = data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)];
  bool passed = CompareBytes(state.Compare, state.Reference & state.ReadMask, stored & state.ReadMask);
  StencilOp op = !passed ? state.FailOp : (depth_passed ? state.PassOp : state.DepthFailOp);
  uint8_t v;
  switch (op) {
    case StencilOp::StencilOpZero: v = 0; break;
    case StencilOp::StencilOpReplace: v = state.Reference; break;
    case StencilOp::StencilOpIncrementClamp: v = stored == 255 ? 255 : static_cast<uint8_t>(stored + 1); break;
    case StencilOp::StencilOpDecrementClamp: v = stored == 0 ? 0 : static_cast<uint8_t>(stored - 1); break;
    case StencilOp::StencilOpInvert: v = static_cast<uint8_t>(~stored); break;
    case StencilOp::StencilOpIncrementWrap: v = static_cast<uint8_t>(stored + 1); break;
    case StencilOp::StencilOpDecrementWrap: v = static_cast<uint8_t>(stored - 1); break;
    default: return passed;  // Keep
  }
  stored = static_cast<uint8_t>((stored & ~state.WriteMask) | (v & state.WriteMask));
  return passed;
}

Bytes4 BlendFloatToByte(const Bytes4& dst, const Color& src, const BlendState& state) {
  auto bytes = [](const Color& v) {
    return Bytes4{FloatToByte(v[0]), FloatToByte(v[1]), FloatToByte(v[2]), FloatToByte(v[3])};
  };
  const Bytes4 s = bytes(src);
  if (!state.Enabled) return s;
  // At the target's precision, as the GPUs blend 8-bit targets: the source colour and each
  // factor become bytes first (clamped to 0..1 on the way, as the destination already is),
  // each product of a byte and a factor becomes a byte as the drivers' blenders divide by
  // 255, and their sum or difference is clamped.
  // A factor is worked out on the source's and the constant's values as they came, then
  // becomes a byte: 1 - a source value is not always 255 minus its byte.
  auto unit = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  auto factor = [&](BlendFactor f, size_t k) -> int {
    const float sk = unit(src[k]), sa = unit(src[3]), ck = unit(state.Constant[k]);
    switch (f) {
      case BlendFactor::BlendFactorZero: return 0;
      case BlendFactor::BlendFactorOne: return 255;
      case BlendFactor::BlendFactorSrc: return s[k];
      case BlendFactor::BlendFactorOneMinusSrc: return FloatToByte(1.0f - sk);
      case BlendFactor::BlendFactorSrcAlpha: return s[3];
      case BlendFactor::BlendFactorOneMinusSrcAlpha: return FloatToByte(1.0f - sa);
      case BlendFactor::BlendFactorDst: return dst[k];
      case BlendFactor::BlendFactorOneMinusDst: return 255 - dst[k];
      case BlendFactor::BlendFactorDstAlpha: return dst[3];
      case BlendFactor::BlendFactorOneMinusDstAlpha: return 255 - dst[3];
      case BlendFactor::BlendFactorSrcAlphaSaturated:
        return k == 3 ? 255 : FloatToByte(std::min(sa, 1.0f - static_cast<float>(dst[3]) / 255.0f));
      case BlendFactor::BlendFactorConstant: return FloatToByte(ck);
      case BlendFactor::BlendFactorOneMinusConstant: return FloatToByte(1.0f - ck);
    }
    return 255;
  };
  // byte × f / 255 as (p + p / 256 + 128) / 256 with p = byte × f, the drivers' division:
  // the nearest byte but for a dozen products just above a half (223 × 251 / 255 =
  // 219.502 gives 219), which a later blend with the target as a factor can widen to two
  // steps.
  auto times = [](int byte, int f) {
    const int p = byte * f;
    return (p + (p >> 8) + 128) >> 8;
  };
  Bytes4 out;
  for (size_t k = 0; k < 4; ++k) {
    const bool alpha = k == 3;
    const int a = times(s[k], factor(alpha ? state.SrcAlpha : state.SrcColor, k));
    const int b = times(dst[k], factor(alpha ? state.DstAlpha : state.DstColor, k));
    int r = 0;
    switch (alpha ? state.AlphaOp : state.ColorOp) {
      case BlendOperation::BlendOpSubtract: r = a - b; break;
      case BlendOperation::BlendOpReverseSubtract: r = b - a; break;
      case BlendOperation::BlendOpMin: r = std::min(a, b); break;
      case BlendOperation::BlendOpMax: r = std::max(a, b); break;
      default: r = a + b;
    }
    out[k] = static_cast<uint8_t>(std::clamp(r, 0, 255));
  }
  return out;
}

Bytes4 WriteFragment(const Bytes4& dst, const Color& src, const BlendState& state, uint8_t write_mask) {
  Bytes4 out = BlendFloatToByte(dst, src, state);
  for (int k = 0; k < 4; ++k) {
    if ((write_mask & (1u << k)) == 0) out[static_cast<size_t>(k)] = dst[static_cast<size_t>(k)];
  }
  return out;
}

bool ShouldCull(const Triangle& t, CullMode mode, FrontFace front) {
  if (mode == CullMode::CullNone) return false;
  auto e2 = EdgeFunction::From(t.V0.X, t.V0.Y, t.V1.X, t.V1.Y);
  float area = e2.At(t.V2.X, t.V2.Y);
  bool back = (front == FrontFace::FrontFaceCCW && area < 0) || (front == FrontFace::FrontFaceCW && area > 0);
  if (mode == CullMode::CullFront) return !back;
  if (mode == CullMode::CullBack) return back;
  return false;
}

namespace {

// A triangle ready to walk: its pixel bounds within the viewport and its edge functions,
// oriented so that the inside is positive for either winding (the barycentric ratios are
// unchanged by that).
struct Setup {
  const Triangle* t = nullptr;
  EdgeFunction e[3];
  bool topLeft[3] = {};
  double invA[3] = {};  // 1 / A of each edge (infinite for a horizontal one), to guess crossings
  float invArea = 0;
  int64_t startX = 0, endX = 0, startY = 0, endY = 0;
  // Whether every edge value within the bounds is finite. Then each edge's test is
  // monotonic along a row (float rounding is monotonic), so a row's covered pixels are one
  // run whose ends can be searched for; else every pixel is tested.
  bool monotonic = false;
};

float Centre(int64_t v) { return static_cast<float>(v) + 0.5f; }

// Whether the pixel centre (px, py) is inside edge `e`. The top-left rule: a centre
// exactly on an edge belongs to the triangle only when that edge is a left edge (the
// inside lies towards +x) or a top edge (horizontal, the inside below), so a centre on an
// edge two triangles share is drawn once.
bool InsideEdge(const EdgeFunction& e, bool top_left, float px, float py) {
  const float w = e.At(px, py);
  return w > 0 || (w == 0 && top_left);
}

bool Covers(const Setup& s, float px, float py) {
  for (int i = 0; i < 3; ++i) {
    if (!InsideEdge(s.e[i], s.topLeft[i], px, py)) return false;
  }
  return true;
}

std::optional<Setup> SetUp(const Triangle& t, const Viewport& vp) {
  const ScreenVertex* v[3] = {&t.V0, &t.V1, &t.V2};
  for (const auto* p : v) {
    if (!std::isfinite(p->X) || !std::isfinite(p->Y)) return std::nullopt;
  }
  // Bounds are clamped to the viewport as doubles, so huge coordinates never reach an
  // integer conversion out of range.
  double minX = std::min({t.V0.X, t.V1.X, t.V2.X}), maxX = std::max({t.V0.X, t.V1.X, t.V2.X});
  double minY = std::min({t.V0.Y, t.V1.Y, t.V2.Y}), maxY = std::max({t.V0.Y, t.V1.Y, t.V2.Y});
  double vx0 = vp.X, vy0 = vp.Y, vx1 = static_cast<double>(vp.X) + vp.Width, vy1 = static_cast<double>(vp.Y) + vp.Height;
  double sx = std::clamp(std::floor(minX), vx0, vx1), ex = std::clamp(std::ceil(maxX), vx0, vx1);
  double sy = std::clamp(std::floor(minY), vy0, vy1), ey = std::clamp(std::ceil(maxY), vy0, vy1);
  if (sx >= ex || sy >= ey) return std::nullopt;
  Setup s;
  s.t = &t;
  s.startX = static_cast<int64_t>(sx), s.endX = static_cast<int64_t>(ex);
  s.startY = static_cast<int64_t>(sy), s.endY = static_cast<int64_t>(ey);
  s.e[0] = EdgeFunction::From(t.V1.X, t.V1.Y, t.V2.X, t.V2.Y);
  s.e[1] = EdgeFunction::From(t.V2.X, t.V2.Y, t.V0.X, t.V0.Y);
  s.e[2] = EdgeFunction::From(t.V0.X, t.V0.Y, t.V1.X, t.V1.Y);
  float area = s.e[2].At(t.V2.X, t.V2.Y);
  if (area == 0 || !std::isfinite(area)) return std::nullopt;
  if (area < 0) {
    for (EdgeFunction& f : s.e) f = {-f.A, -f.B, -f.C};
    area = -area;
  }
  for (int i = 0; i < 3; ++i) {
    s.topLeft[i] = s.e[i].A > 0 || (s.e[i].A == 0 && s.e[i].B > 0);
    s.invA[i] = 1.0 / double{s.e[i].A};
  }
  s.invArea = 1.0f / area;
  // A bound on |A·px + B·py + C| over the bounds, far enough below the float range that no
  // product or sum on the way can overflow.
  const double px = std::max(std::abs(sx), std::abs(ex)) + 1, py = std::max(std::abs(sy), std::abs(ey)) + 1;
  s.monotonic = true;
  for (const EdgeFunction& f : s.e) {
    const double bound = std::abs(double{f.A}) * px + std::abs(double{f.B}) * py + std::abs(double{f.C});
    s.monotonic = s.monotonic && std::isfinite(f.A) && std::isfinite(f.B) && std::isfinite(f.C) && bound < 1e36;
  }
  return s;
}

// The first x in [lo, hi) where `pred` holds, or hi; `pred` must be false then true along
// the row. The search starts near `guess` and steps, so a close guess costs a test or two.
template <class Pred>
int64_t FirstWhere(int64_t lo, int64_t hi, double guess, Pred pred) {
  int64_t x = lo;
  if (std::isfinite(guess)) {
    x = static_cast<int64_t>(std::clamp(guess, static_cast<double>(lo), static_cast<double>(hi)));
  }
  while (x > lo && pred(x - 1)) --x;
  while (x < hi && !pred(x)) ++x;
  return x;
}

// Calls span(y, x0, x1) for each run [x0, x1) of covered pixels, rows from the top, runs
// from the left.
template <class Span>
void ForEachSpan(const Setup& s, Span&& span) {
  for (int64_t y = s.startY; y < s.endY; ++y) {
    const float py = Centre(y);
    if (!s.monotonic) {
      int64_t run = -1;
      for (int64_t x = s.startX; x < s.endX; ++x) {
        if (Covers(s, Centre(x), py)) {
          if (run < 0) run = x;
        } else if (run >= 0) {
          span(y, run, x);
          run = -1;
        }
      }
      if (run >= 0) span(y, run, s.endX);
      continue;
    }
    int64_t lo = s.startX, hi = s.endX;
    for (int i = 0; i < 3 && lo < hi; ++i) {
      const EdgeFunction& e = s.e[i];
      const bool tl = s.topLeft[i];
      auto inside = [&](int64_t x) { return InsideEdge(e, tl, Centre(x), py); };
      if (e.A == 0) {  // the same value all along the row
        if (!inside(lo)) hi = lo;
        continue;
      }
      // Where the edge crosses the row, in exact arithmetic: A·(x + ½) + B·py + C = 0 (the
      // first pixel past it, give or take the one the search steps over).
      const double cross = -(double{e.B} * py + double{e.C}) * s.invA[i] + 0.5;
      if (e.A > 0) {
        lo = FirstWhere(lo, hi, cross, inside);
      } else {
        hi = FirstWhere(lo, hi, cross, [&](int64_t x) { return !inside(x); });
      }
    }
    if (lo < hi) span(y, lo, hi);
  }
}

// What a fragment at the centre (px, py) of a covered pixel carries: barycentric weights,
// depth when `depth`, and the first `nattr` attributes.
void Interpolate(const Setup& s, float px, float py, bool depth, size_t nattr, Fragment& f) {
  const Triangle& t = *s.t;
  const float b0 = s.e[0].At(px, py) * s.invArea, b1 = s.e[1].At(px, py) * s.invArea, b2 = s.e[2].At(px, py) * s.invArea;
  f.Bary = {b0, b1, b2};
  if (!depth && nattr == 0) return;
  const float q = b0 * t.V0.W + b1 * t.V1.W + b2 * t.V2.W;
  if (depth) {
    if (q != 0) {
      f.Depth = (b0 * t.V0.Z * t.V0.W + b1 * t.V1.Z * t.V1.W + b2 * t.V2.Z * t.V2.W) / q;
    } else {
      f.Depth = b0 * t.V0.Z + b1 * t.V1.Z + b2 * t.V2.Z;
    }
  }
  // Missing attribute values on the other vertices count as 0.
  auto attr = [](const ScreenVertex& sv, size_t i) { return i < sv.Attributes.size() ? sv.Attributes[i] : 0.0f; };
  for (size_t i = 0; i < nattr; ++i) {
    const float a0 = attr(t.V0, i), a1 = attr(t.V1, i), a2 = attr(t.V2, i);
    f.Attributes[i] = q != 0 ? (b0 * a0 * t.V0.W + b1 * a1 * t.V1.W + b2 * a2 * t.V2.W) / q
                             : b0 * a0 + b1 * a1 + b2 * a2;
  }
}

}  // namespace

void Rasterize(const Triangle& t, const Viewport& vp, const RasterCallback& callback) {
  const std::optional<Setup> s = SetUp(t, vp);
  if (!s) return;
  const size_t nattr = t.V0.Attributes.size();
  Fragment f;
  f.Attributes.resize(nattr);
  ForEachSpan(*s, [&](int64_t y, int64_t x0, int64_t x1) {
    f.Y = static_cast<int32_t>(y);
    for (int64_t x = x0; x < x1; ++x) {
      f.X = static_cast<int32_t>(x);
      Interpolate(*s, Centre(x), Centre(y), true, nattr, f);
      callback(f);
    }
  });
}

Pipeline::Pipeline(int32_t width, int32_t height)
    : viewport_{0, 0, ClampedSide(width), ClampedSide(height), 0, 1},
      ownPixels_(static_cast<size_t>(ClampedSide(width)) * static_cast<size_t>(ClampedSide(height)) * 4),
      pixels_(ownPixels_),
      width_(ClampedSide(width)),
      height_(ClampedSide(height)) {}

Pipeline::Pipeline(std::span<uint8_t> pixels, int32_t width, int32_t height, PixelOrder order)
    : viewport_{0, 0, ClampedSide(width), ClampedSide(height), 0, 1},
      pixels_(pixels),
      order_(order),
      width_(ClampedSide(width)),
      height_(ClampedSide(height)) {
  if (pixels.size() / 4 / static_cast<size_t>(std::max(width_, 1)) < static_cast<size_t>(height_)) {
    base::Panicf("raster: {} bytes hold no {}x{} colour buffer", pixels.size(), width_, height_);
  }
}

std::unique_ptr<Pipeline> NewPipeline(int32_t width, int32_t height) { return std::make_unique<Pipeline>(width, height); }

Bytes4 Pipeline::load(const uint8_t* p) const {
  return order_ == PixelOrder::BGRA ? Bytes4{p[2], p[1], p[0], p[3]} : Bytes4{p[0], p[1], p[2], p[3]};
}

void Pipeline::store(const Bytes4& v, uint8_t* p) const {
  const bool bgra = order_ == PixelOrder::BGRA;
  p[0] = v[bgra ? 2 : 0], p[1] = v[1], p[2] = v[bgra ? 0 : 2], p[3] = v[3];
}

DepthBuffer& Pipeline::depthLocked() const {
  if (depthBuffer_ == nullptr) depthBuffer_ = NewDepthBuffer(width_, height_);
  return *depthBuffer_;
}

const DepthBuffer& Pipeline::Depth() const {
  std::lock_guard lock(mu_);
  return depthLocked();
}

void Pipeline::Clear(float r, float g, float b, float a) {
  uint8_t px[4];
  store({FloatToByte(r), FloatToByte(g), FloatToByte(b), FloatToByte(a)}, px);
  std::lock_guard lock(mu_);
  for (size_t i = 0; i + 4 <= pixels_.size(); i += 4) std::copy(px, px + 4, pixels_.begin() + static_cast<ptrdiff_t>(i));
}

void Pipeline::SetPixel(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::lock_guard lock(mu_);
  store({r, g, b, a}, pixels_.data() + offset(x, y));
}

Bytes4 Pipeline::GetPixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  std::lock_guard lock(mu_);
  return load(pixels_.data() + offset(x, y));
}

void Pipeline::SetViewport(const Viewport& v) {
  std::lock_guard lock(mu_);
  viewport_ = v;
}
void Pipeline::SetDepthTest(bool test, bool write, CompareFunc compare) {
  std::lock_guard lock(mu_);
  depthTest_ = test, depthWrite_ = write, depthCompare_ = compare;
}
void Pipeline::SetCull(CullMode mode, FrontFace front) {
  std::lock_guard lock(mu_);
  cullMode_ = mode, frontFace_ = front;
}
void Pipeline::SetBlend(const BlendState& state) {
  std::lock_guard lock(mu_);
  blendState_ = state;
}
void Pipeline::SetColorWriteMask(uint8_t mask) {
  std::lock_guard lock(mu_);
  colorWriteMask_ = mask;
}
void Pipeline::SetStencil(std::shared_ptr<StencilBuffer> buffer, const StencilState& state) {
  std::lock_guard lock(mu_);
  stencilBuffer_ = std::move(buffer), stencilState_ = state;
}
void Pipeline::SetScissor(std::optional<Rect> rect) {
  std::lock_guard lock(mu_);
  scissorRect_ = rect;
}

void Pipeline::DrawTriangles(const std::vector<Triangle>& triangles, const Color& color) { draw(triangles, &color); }
void Pipeline::DrawTrianglesInterpolated(const std::vector<Triangle>& triangles) { draw(triangles, nullptr); }

void Pipeline::draw(const std::vector<Triangle>& triangles, const Color* flat) {
  // Each buffer is locked once for the whole draw, always in this order: the state and
  // colour buffer, the depth buffer, the stencil buffer.
  std::lock_guard lock(mu_);
  DepthBuffer* depth = depthTest_ || depthWrite_ ? &depthLocked() : nullptr;
  std::unique_lock<std::shared_mutex> depth_lock;
  if (depth != nullptr) depth_lock = std::unique_lock(depth->mu_);
  StencilBuffer* stencil = stencilBuffer_ != nullptr && stencilState_.Enabled ? stencilBuffer_.get() : nullptr;
  std::unique_lock<std::shared_mutex> stencil_lock;
  if (stencil != nullptr) stencil_lock = std::unique_lock(stencil->mu_);

  const BlendState& blend = blendState_;
  const uint8_t mask = colorWriteMask_;
  // A flat colour without blending leaves the same bytes on every pixel it reaches; with
  // no depth or stencil test either, a run is filled from a row of them.
  Bytes4 flat_bytes{};
  if (flat != nullptr) {
    flat_bytes = {FloatToByte((*flat)[0]), FloatToByte((*flat)[1]), FloatToByte((*flat)[2]), FloatToByte((*flat)[3])};
  }
  const bool constant = flat != nullptr && !blend.Enabled;
  const bool fill = constant && (mask & ColorWriteAll) == ColorWriteAll && depth == nullptr && stencil == nullptr;
  // The row of flat pixels, filled as far as the longest run so far needs.
  constexpr int64_t kPatternPixels = 2048;
  uint8_t pattern[kPatternPixels * 4];
  int64_t patterned = 0;
  // A flat colour blended over the pixel it meets depends on that pixel alone: runs of
  // equal pixels reuse the last result.
  Bytes4 last_dst{}, last_out{};
  bool have_last = false;

  Fragment f;
  f.Attributes.resize(4);
  const Rect* scissor = scissorRect_ ? &*scissorRect_ : nullptr;
  for (const auto& t : triangles) {
    if (ShouldCull(t, cullMode_, frontFace_)) continue;
    const std::optional<Setup> s = SetUp(t, viewport_);
    if (!s) continue;
    // Colours come from the first four attributes when the first vertex has them.
    const size_t nattr = flat == nullptr && t.V0.Attributes.size() >= 4 ? 4 : 0;
    const bool interpolate = depth != nullptr || nattr != 0;
    ForEachSpan(*s, [&](int64_t y, int64_t x0, int64_t x1) {
      // The target and the scissor rectangle clip the run.
      if (y < 0 || y >= height_) return;
      x0 = std::max<int64_t>(x0, 0), x1 = std::min<int64_t>(x1, width_);
      if (scissor != nullptr) {
        if (y < scissor->Y || y >= int64_t{scissor->Y} + scissor->Height) return;
        x0 = std::max<int64_t>(x0, scissor->X), x1 = std::min<int64_t>(x1, int64_t{scissor->X} + scissor->Width);
      }
      if (x0 >= x1) return;
      uint8_t* row = pixels_.data() + offset(0, static_cast<int32_t>(y));
      if (fill) {
        for (; patterned < std::min(kPatternPixels, x1 - x0); ++patterned) store(flat_bytes, pattern + patterned * 4);
        for (int64_t x = x0; x < x1; x += kPatternPixels) {
          std::memcpy(row + x * 4, pattern, static_cast<size_t>(std::min(kPatternPixels, x1 - x)) * 4);
        }
        return;
      }
      const float py = Centre(y);
      const auto yi = static_cast<int32_t>(y);
      for (int64_t x = x0; x < x1; ++x) {
        const auto xi = static_cast<int32_t>(x);
        if (interpolate) Interpolate(*s, Centre(x), py, depth != nullptr, nattr, f);
        if (stencil != nullptr) {
          const bool depth_passed = !depthTest_ || depth->testLocked(xi, yi, depthCompare_, f.Depth);
          const bool stencil_passed = stencil->testAndApplyLocked(xi, yi, depth_passed, stencilState_);
          if (!(depth_passed && stencil_passed)) continue;
          if (depthWrite_) depth->setLocked(xi, yi, f.Depth);
        } else if (depthTest_) {
          if (!depth->testAndSetLocked(xi, yi, depthCompare_, depthWrite_, f.Depth)) continue;
        } else if (depthWrite_) {
          depth->setLocked(xi, yi, f.Depth);
        }
        uint8_t* px = row + x * 4;
        const Bytes4 dst = load(px);
        Bytes4 out;
        if (constant) {
          out = flat_bytes;
          for (size_t k = 0; k < 4; ++k) {
            if ((mask & (1u << k)) == 0) out[k] = dst[k];
          }
        } else if (flat != nullptr) {
          if (!have_last || dst != last_dst) {
            last_dst = dst, last_out = WriteFragment(dst, *flat, blend, mask), have_last = true;
          }
          out = last_out;
        } else {
          const Color c = nattr != 0 ? Color{f.Attributes[0], f.Attributes[1], f.Attributes[2], f.Attributes[3]}
                                     : Color{1, 1, 1, 1};
          out = WriteFragment(dst, c, blend, mask);
        }
        store(out, px);
      }
    });
  }
}

}  // namespace strova::hal::software::raster
