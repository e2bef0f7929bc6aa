#include "strova/hal/software/raster/raster.h"

#include <algorithm>
#include <cmath>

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

uint8_t FloatToByte(float v) {
  float s = v * 255.0f;
  if (!(s > 0.0f)) return 0;  // also NaN
  if (s >= 255.0f) return 255;
  // Allow for a blend's rounding error (a few single-precision steps at 255, about 1e-5),
  // so 1 - 128/255 over white gives 127, not 126; halves still truncate.
  return static_cast<uint8_t>(s + 0x1p-10f);
}

DepthBuffer::DepthBuffer(int32_t width, int32_t height)
    : data_(static_cast<size_t>(ClampedSide(width)) * static_cast<size_t>(ClampedSide(height)), 1.0f),
      width_(ClampedSide(width)),
      height_(ClampedSide(height)) {}

std::shared_ptr<DepthBuffer> NewDepthBuffer(int32_t width, int32_t height) {
  return std::make_shared<DepthBuffer>(width, height);
}

void DepthBuffer::Set(int32_t x, int32_t y, float depth) {
  if (!inside(x, y)) return;
  std::unique_lock lock(mu_);
  data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)] = depth;
}

float DepthBuffer::Get(int32_t x, int32_t y) const {
  if (!inside(x, y)) return 0;
  std::shared_lock lock(mu_);
  return data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)];
}

bool DepthBuffer::Test(int32_t x, int32_t y, CompareFunc compare, float depth) const {
  if (!inside(x, y)) return false;
  std::shared_lock lock(mu_);
  return Compare(compare, depth, data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)]);
}

bool DepthBuffer::TestAndSet(int32_t x, int32_t y, CompareFunc compare, bool write, float depth) {
  if (!inside(x, y)) return false;
  std::unique_lock lock(mu_);
  float& stored = data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)];
  if (!Compare(compare, depth, stored)) return false;
  if (write) stored = depth;
  return true;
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
  if (!state.Enabled) return true;
  if (!inside(x, y)) return false;
  std::unique_lock lock(mu_);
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

Color Blend(const Color& s, const Color& d, const BlendState& state) {
  if (!state.Enabled) return s;
  const Color& c = state.Constant;
  auto colorFactor = [&](BlendFactor f, int k) -> float {
    switch (f) {
      case BlendFactor::BlendFactorZero: return 0;
      case BlendFactor::BlendFactorOne: return 1;
      case BlendFactor::BlendFactorSrc: return s[k];
      case BlendFactor::BlendFactorOneMinusSrc: return 1 - s[k];
      case BlendFactor::BlendFactorSrcAlpha: return s[3];
      case BlendFactor::BlendFactorOneMinusSrcAlpha: return 1 - s[3];
      case BlendFactor::BlendFactorDst: return d[k];
      case BlendFactor::BlendFactorOneMinusDst: return 1 - d[k];
      case BlendFactor::BlendFactorDstAlpha: return d[3];
      case BlendFactor::BlendFactorOneMinusDstAlpha: return 1 - d[3];
      case BlendFactor::BlendFactorSrcAlphaSaturated: return k == 3 ? 1.0f : std::min(s[3], 1 - d[3]);
      case BlendFactor::BlendFactorConstant: return c[k];
      case BlendFactor::BlendFactorOneMinusConstant: return 1 - c[k];
    }
    return 1;
  };
  auto op = [](BlendOperation o, float a, float b) {
    switch (o) {
      case BlendOperation::BlendOpSubtract: return a - b;
      case BlendOperation::BlendOpReverseSubtract: return b - a;
      case BlendOperation::BlendOpMin: return std::min(a, b);
      case BlendOperation::BlendOpMax: return std::max(a, b);
      default: return a + b;
    }
  };
  Color out;
  for (int k = 0; k < 3; ++k) {
    out[k] = op(state.ColorOp, colorFactor(state.SrcColor, k) * s[k], colorFactor(state.DstColor, k) * d[k]);
  }
  out[3] = op(state.AlphaOp, colorFactor(state.SrcAlpha, 3) * s[3], colorFactor(state.DstAlpha, 3) * d[3]);
  for (float& v : out) v = std::clamp(v, 0.0f, 1.0f);
  return out;
}

Bytes4 BlendFloatToByte(const Bytes4& dst, const Color& src, const BlendState& state) {
  Color d{dst[0] / 255.0f, dst[1] / 255.0f, dst[2] / 255.0f, dst[3] / 255.0f};
  Color r = Blend(src, d, state);
  return {FloatToByte(r[0]), FloatToByte(r[1]), FloatToByte(r[2]), FloatToByte(r[3])};
}

Bytes4 WriteFragment(const Bytes4& dst, const Color& src, const BlendState& state, uint8_t write_mask) {
  Bytes4 out = state.Enabled
                   ? BlendFloatToByte(dst, src, state)
                   : Bytes4{FloatToByte(src[0]), FloatToByte(src[1]), FloatToByte(src[2]), FloatToByte(src[3])};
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

void Rasterize(const Triangle& t, const Viewport& vp, const RasterCallback& callback) {
  const ScreenVertex* v[3] = {&t.V0, &t.V1, &t.V2};
  for (const auto* p : v) {
    if (!std::isfinite(p->X) || !std::isfinite(p->Y)) return;
  }
  // Bounds are clamped to the viewport as doubles, so huge coordinates never reach an
  // integer conversion out of range.
  double minX = std::min({t.V0.X, t.V1.X, t.V2.X}), maxX = std::max({t.V0.X, t.V1.X, t.V2.X});
  double minY = std::min({t.V0.Y, t.V1.Y, t.V2.Y}), maxY = std::max({t.V0.Y, t.V1.Y, t.V2.Y});
  double vx0 = vp.X, vy0 = vp.Y, vx1 = static_cast<double>(vp.X) + vp.Width, vy1 = static_cast<double>(vp.Y) + vp.Height;
  double sx = std::clamp(std::floor(minX), vx0, vx1), ex = std::clamp(std::ceil(maxX), vx0, vx1);
  double sy = std::clamp(std::floor(minY), vy0, vy1), ey = std::clamp(std::ceil(maxY), vy0, vy1);
  if (sx >= ex || sy >= ey) return;
  auto startX = static_cast<int64_t>(sx), endX = static_cast<int64_t>(ex);
  auto startY = static_cast<int64_t>(sy), endY = static_cast<int64_t>(ey);

  EdgeFunction e[3] = {EdgeFunction::From(t.V1.X, t.V1.Y, t.V2.X, t.V2.Y),
                       EdgeFunction::From(t.V2.X, t.V2.Y, t.V0.X, t.V0.Y),
                       EdgeFunction::From(t.V0.X, t.V0.Y, t.V1.X, t.V1.Y)};
  float area = e[2].At(t.V2.X, t.V2.Y);
  if (area == 0 || !std::isfinite(area)) return;
  // Oriented so that the inside is positive for either winding; the barycentric ratios
  // are unchanged.
  if (area < 0) {
    for (EdgeFunction& f : e) f = {-f.A, -f.B, -f.C};
    area = -area;
  }
  // The top-left rule: a pixel centre exactly on an edge belongs to the triangle only
  // when that edge is a left edge (the inside lies towards +x) or a top edge (horizontal,
  // the inside below), so a centre on an edge two triangles share is drawn once.
  bool top_left[3];
  for (int i = 0; i < 3; ++i) top_left[i] = e[i].A > 0 || (e[i].A == 0 && e[i].B > 0);
  float inv_area = 1.0f / area;
  size_t nattr = t.V0.Attributes.size();
  // Missing attribute values on the other vertices count as 0.
  auto attr = [](const ScreenVertex& sv, size_t i) { return i < sv.Attributes.size() ? sv.Attributes[i] : 0.0f; };
  for (int64_t y = startY; y < endY; ++y) {
    for (int64_t x = startX; x < endX; ++x) {
      float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
      float w[3] = {e[0].At(px, py), e[1].At(px, py), e[2].At(px, py)};
      bool covered = true;
      for (int i = 0; i < 3; ++i) covered = covered && (w[i] > 0 || (w[i] == 0 && top_left[i]));
      if (!covered) continue;
      Fragment f;
      f.X = static_cast<int32_t>(x);
      f.Y = static_cast<int32_t>(y);
      float b0 = w[0] * inv_area, b1 = w[1] * inv_area, b2 = w[2] * inv_area;
      f.Bary = {b0, b1, b2};
      float q = b0 * t.V0.W + b1 * t.V1.W + b2 * t.V2.W;
      if (q != 0) {
        f.Depth = (b0 * t.V0.Z * t.V0.W + b1 * t.V1.Z * t.V1.W + b2 * t.V2.Z * t.V2.W) / q;
      } else {
        f.Depth = b0 * t.V0.Z + b1 * t.V1.Z + b2 * t.V2.Z;
      }
      f.Attributes.resize(nattr);
      for (size_t i = 0; i < nattr; ++i) {
        float a0 = attr(t.V0, i), a1 = attr(t.V1, i), a2 = attr(t.V2, i);
        f.Attributes[i] = q != 0 ? (b0 * a0 * t.V0.W + b1 * a1 * t.V1.W + b2 * a2 * t.V2.W) / q
                                 : b0 * a0 + b1 * a1 + b2 * a2;
      }
      callback(f);
    }
  }
}

Pipeline::Pipeline(int32_t width, int32_t height)
    : viewport_{0, 0, ClampedSide(width), ClampedSide(height), 0, 1},
      colorBuffer_(static_cast<size_t>(ClampedSide(width)) * static_cast<size_t>(ClampedSide(height)) * 4),
      depthBuffer_(NewDepthBuffer(width, height)),
      width_(ClampedSide(width)),
      height_(ClampedSide(height)) {}

std::unique_ptr<Pipeline> NewPipeline(int32_t width, int32_t height) { return std::make_unique<Pipeline>(width, height); }

void Pipeline::Clear(float r, float g, float b, float a) {
  uint8_t px[4] = {FloatToByte(r), FloatToByte(g), FloatToByte(b), FloatToByte(a)};
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < colorBuffer_.size(); i += 4) std::copy(px, px + 4, colorBuffer_.begin() + static_cast<ptrdiff_t>(i));
}

void Pipeline::SetPixel(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::lock_guard lock(mu_);
  size_t o = (static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)) * 4;
  colorBuffer_[o] = r, colorBuffer_[o + 1] = g, colorBuffer_[o + 2] = b, colorBuffer_[o + 3] = a;
}

Bytes4 Pipeline::GetPixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  std::lock_guard lock(mu_);
  size_t o = (static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)) * 4;
  return {colorBuffer_[o], colorBuffer_[o + 1], colorBuffer_[o + 2], colorBuffer_[o + 3]};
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
  Viewport vp;
  bool depth_test, depth_write;
  CompareFunc depth_compare;
  CullMode cull;
  FrontFace front;
  BlendState blend;
  uint8_t write_mask;
  std::shared_ptr<StencilBuffer> stencil;
  StencilState stencil_state;
  std::optional<Rect> scissor;
  {
    std::lock_guard lock(mu_);
    vp = viewport_, depth_test = depthTest_, depth_write = depthWrite_, depth_compare = depthCompare_;
    cull = cullMode_, front = frontFace_, blend = blendState_, write_mask = colorWriteMask_;
    stencil = stencilBuffer_;
    stencil_state = stencilState_, scissor = scissorRect_;
  }
  auto fragment = [&](const Fragment& f) {
    if (f.X < 0 || f.Y < 0 || f.X >= width_ || f.Y >= height_) return;
    if (scissor && !(f.X >= scissor->X && f.X < scissor->X + scissor->Width && f.Y >= scissor->Y &&
                     f.Y < scissor->Y + scissor->Height)) {
      return;
    }
    if (stencil != nullptr && stencil_state.Enabled) {
      bool depth_passed = !depth_test || depthBuffer_->Test(f.X, f.Y, depth_compare, f.Depth);
      bool stencil_passed = stencil->TestAndApply(f.X, f.Y, depth_passed, stencil_state);
      if (!(depth_passed && stencil_passed)) return;
      if (depth_write) depthBuffer_->Set(f.X, f.Y, f.Depth);
    } else if (depth_test) {
      if (!depthBuffer_->TestAndSet(f.X, f.Y, depth_compare, depth_write, f.Depth)) return;
    } else if (depth_write) {
      depthBuffer_->Set(f.X, f.Y, f.Depth);
    }
    Color c;
    if (flat != nullptr) {
      c = *flat;
    } else if (f.Attributes.size() >= 4) {
      c = {f.Attributes[0], f.Attributes[1], f.Attributes[2], f.Attributes[3]};
    } else {
      c = {1, 1, 1, 1};
    }
    size_t o = (static_cast<size_t>(f.X) + static_cast<size_t>(f.Y) * static_cast<size_t>(width_)) * 4;
    std::lock_guard lock(mu_);
    uint8_t* px = colorBuffer_.data() + o;
    Bytes4 out = WriteFragment({px[0], px[1], px[2], px[3]}, c, blend, write_mask);
    std::copy(out.begin(), out.end(), px);
  };
  for (const auto& t : triangles) {
    if (ShouldCull(t, cull, front)) continue;
    Rasterize(t, vp, fragment);
  }
}

}  // namespace strova::hal::software::raster
