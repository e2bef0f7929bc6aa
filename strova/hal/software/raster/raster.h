// A CPU triangle rasterizer into an RGBA8 colour buffer, with the fixed-function stages
// of one draw: viewport, scissor, depth, stencil, blending, colour write mask and face
// culling.
//
// Coverage is decided at pixel centres with edge functions and a top-left rule; depth
// and attributes are interpolated perspective-correctly from the vertices' W (1 for
// screen-space input, which makes it linear). A triangle is walked as one run of covered
// pixels per row, its ends searched for (each pixel is tested only where edge values could
// overflow); a draw locks its buffers once and fills a run of one flat colour as a block,
// with the same bytes as pixel-by-pixel work would leave.
//
//   auto p = raster::NewPipeline(64, 64);
//   p->DrawTriangles({tri}, {1, 0, 0, 1});
//   auto [r, g, b, a] = p->GetPixel(10, 10);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

namespace strova::hal::software::raster {

enum class CompareFunc : uint8_t {
  CompareNever = 0,
  CompareLess = 1,
  CompareEqual = 2,
  CompareLessEqual = 3,
  CompareGreater = 4,
  CompareNotEqual = 5,
  CompareGreaterEqual = 6,
  CompareAlways = 7,
};
enum class CullMode : uint8_t { CullNone = 0, CullFront = 1, CullBack = 2 };
enum class FrontFace : uint8_t { FrontFaceCCW = 0, FrontFaceCW = 1 };
enum class StencilOp : uint8_t {
  StencilOpKeep = 0,
  StencilOpZero = 1,
  StencilOpReplace = 2,
  StencilOpIncrementClamp = 3,
  StencilOpDecrementClamp = 4,
  StencilOpInvert = 5,
  StencilOpIncrementWrap = 6,
  StencilOpDecrementWrap = 7,
};
enum class BlendFactor : uint8_t {
  BlendFactorZero = 0,
  BlendFactorOne = 1,
  BlendFactorSrc = 2,
  BlendFactorOneMinusSrc = 3,
  BlendFactorSrcAlpha = 4,
  BlendFactorOneMinusSrcAlpha = 5,
  BlendFactorDst = 6,
  BlendFactorOneMinusDst = 7,
  BlendFactorDstAlpha = 8,
  BlendFactorOneMinusDstAlpha = 9,
  BlendFactorSrcAlphaSaturated = 10,
  BlendFactorConstant = 11,
  BlendFactorOneMinusConstant = 12,
};
enum class BlendOperation : uint8_t { BlendOpAdd = 0, BlendOpSubtract = 1, BlendOpReverseSubtract = 2, BlendOpMin = 3, BlendOpMax = 4 };

struct ScreenVertex {
  float X = 0, Y = 0;  // pixels, y down
  float Z = 0;         // depth
  float W = 1;         // 1 / clip w, for perspective-correct interpolation
  std::vector<float> Attributes;
};

struct Triangle {
  ScreenVertex V0, V1, V2;
};

struct Fragment {
  int32_t X = 0, Y = 0;
  float Depth = 0;
  std::array<float, 3> Bary{};
  std::vector<float> Attributes;
};

using RasterCallback = std::function<void(const Fragment&)>;

struct EdgeFunction {
  float A = 0, B = 0, C = 0;
  static EdgeFunction From(float ax, float ay, float bx, float by) {
    return {ay - by, bx - ax, ax * by - ay * bx};
  }
  float At(float x, float y) const { return A * x + B * y + C; }
};

struct Viewport {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  float MinDepth = 0, MaxDepth = 1;
};

struct Rect {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

class Pipeline;

class DepthBuffer {
 public:
  DepthBuffer(int32_t width, int32_t height);
  void Set(int32_t x, int32_t y, float depth);
  bool Test(int32_t x, int32_t y, CompareFunc compare, float depth) const;
  bool TestAndSet(int32_t x, int32_t y, CompareFunc compare, bool write, float depth);
  float Get(int32_t x, int32_t y) const;

 private:
  friend class Pipeline;  // locks once per draw and uses the unlocked forms
  bool inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  float& at(int32_t x, int32_t y) {
    return data_[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)];
  }
  bool testLocked(int32_t x, int32_t y, CompareFunc compare, float depth) const;
  bool testAndSetLocked(int32_t x, int32_t y, CompareFunc compare, bool write, float depth);
  void setLocked(int32_t x, int32_t y, float depth);
  mutable std::shared_mutex mu_;
  std::vector<float> data_;
  int32_t width_, height_;
};
std::shared_ptr<DepthBuffer> NewDepthBuffer(int32_t width, int32_t height);

struct StencilState {
  bool Enabled = false;
  uint8_t ReadMask = 0xFF;
  uint8_t WriteMask = 0xFF;
  CompareFunc Compare = CompareFunc::CompareAlways;
  StencilOp FailOp = StencilOp::StencilOpKeep;
  StencilOp DepthFailOp = StencilOp::StencilOpKeep;
  StencilOp PassOp = StencilOp::StencilOpKeep;
  uint8_t Reference = 0;
};
inline constexpr StencilState DefaultStencilState{};

class StencilBuffer {
 public:
  StencilBuffer(int32_t width, int32_t height) : data_(static_cast<size_t>(width) * static_cast<size_t>(height)), width_(width), height_(height) {}
  bool TestAndApply(int32_t x, int32_t y, bool depth_passed, const StencilState& state);
  uint8_t Get(int32_t x, int32_t y) const;
  void Set(int32_t x, int32_t y, uint8_t v);

 private:
  friend class Pipeline;  // locks once per draw and uses the unlocked form
  bool inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  bool testAndApplyLocked(int32_t x, int32_t y, bool depth_passed, const StencilState& state);
  mutable std::shared_mutex mu_;
  std::vector<uint8_t> data_;
  int32_t width_, height_;
};

struct BlendState {
  bool Enabled = false;
  BlendFactor SrcColor = BlendFactor::BlendFactorZero;
  BlendFactor DstColor = BlendFactor::BlendFactorZero;
  BlendOperation ColorOp = BlendOperation::BlendOpAdd;
  BlendFactor SrcAlpha = BlendFactor::BlendFactorZero;
  BlendFactor DstAlpha = BlendFactor::BlendFactorZero;
  BlendOperation AlphaOp = BlendOperation::BlendOpAdd;
  std::array<float, 4> Constant{};
};
inline constexpr BlendState BlendDisabled{};

using Color = std::array<float, 4>;
using Bytes4 = std::array<uint8_t, 4>;

// Colour write mask bits: a fragment changes only the channels whose bit is set.
inline constexpr uint8_t ColorWriteRed = 1, ColorWriteGreen = 2, ColorWriteBlue = 4, ColorWriteAlpha = 8;
inline constexpr uint8_t ColorWriteAll = 0xF;

bool Compare(CompareFunc f, float a, float b);
bool CompareBytes(CompareFunc f, uint8_t a, uint8_t b);
// A normalised channel value as a byte: v × 255 in single precision, rounded to the
// nearest whole number (halves up), clamped to 0..255; NaN gives 0, as the GPUs convert.
// Every float written to an 8-bit channel goes through it: clears, fragment writes and
// the colours and factors that blending takes in.
uint8_t FloatToByte(double v);
// The pixel a fragment of colour `src` leaves over `dst` under `state`, blended in bytes
// (see the implementation); `src` converted when blending is off.
Bytes4 BlendFloatToByte(const Bytes4& dst, const Color& src, const BlendState& state);
// The pixel a fragment of colour `src` leaves over `dst`: blended when the state is
// enabled, else converted; channels outside `write_mask` keep their `dst` byte.
Bytes4 WriteFragment(const Bytes4& dst, const Color& src, const BlendState& state, uint8_t write_mask);

// Calls back once per covered pixel, row by row from the top. Triangles with non-finite
// coordinates produce nothing.
void Rasterize(const Triangle& t, const Viewport& viewport, const RasterCallback& callback);
bool ShouldCull(const Triangle& t, CullMode mode, FrontFace front);

// The byte order of a colour buffer's pixels.
enum class PixelOrder : uint8_t { RGBA = 0, BGRA = 1 };

class Pipeline {
 public:
  // A pipeline with a colour buffer of its own, cleared to zero.
  Pipeline(int32_t width, int32_t height);
  // A pipeline drawing into `pixels` (width × height × 4 bytes, top row first, in
  // `order`), which the caller keeps alive and leaves alone while a draw runs. Panics when
  // `pixels` is smaller than that.
  //
  //   raster::Pipeline p(texture_bytes, 1920, 1080, raster::PixelOrder::BGRA);
  //   p.DrawTriangles(triangles, {0.2f, 0.4f, 0.6f, 1});
  Pipeline(std::span<uint8_t> pixels, int32_t width, int32_t height, PixelOrder order);

  void Clear(float r, float g, float b, float a);
  // Pixels in R, G, B, A order whatever the buffer's order.
  void SetPixel(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  Bytes4 GetPixel(int32_t x, int32_t y) const;
  void DrawTriangles(const std::vector<Triangle>& triangles, const Color& color);
  void DrawTrianglesInterpolated(const std::vector<Triangle>& triangles);

  // State setters (the software backend draws with the defaults).
  void SetViewport(const Viewport& v);
  void SetDepthTest(bool test, bool write, CompareFunc compare);
  void SetCull(CullMode mode, FrontFace front);
  void SetBlend(const BlendState& state);
  void SetColorWriteMask(uint8_t mask);
  void SetStencil(std::shared_ptr<StencilBuffer> buffer, const StencilState& state);
  void SetScissor(std::optional<Rect> rect);

  // The colour buffer: width × height × 4 bytes in the pipeline's pixel order, top row first.
  std::span<uint8_t> ColorBuffer() { return pixels_; }
  // The depth buffer, made (cleared to 1) when first needed.
  const DepthBuffer& Depth() const;
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

 private:
  void draw(const std::vector<Triangle>& triangles, const Color* flat);
  DepthBuffer& depthLocked() const;
  size_t offset(int32_t x, int32_t y) const {
    return (static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_)) * 4;
  }
  Bytes4 load(const uint8_t* p) const;
  void store(const Bytes4& v, uint8_t* p) const;

  mutable std::mutex mu_;
  Viewport viewport_;
  bool depthTest_ = false, depthWrite_ = true;
  CompareFunc depthCompare_ = CompareFunc::CompareLess;
  CullMode cullMode_ = CullMode::CullNone;
  FrontFace frontFace_ = FrontFace::FrontFaceCCW;
  BlendState blendState_ = BlendDisabled;
  uint8_t colorWriteMask_ = ColorWriteAll;
  std::shared_ptr<StencilBuffer> stencilBuffer_;
  StencilState stencilState_ = DefaultStencilState;
  std::optional<Rect> scissorRect_;
  std::vector<uint8_t> ownPixels_;  // the colour buffer when the pipeline has its own
  std::span<uint8_t> pixels_;
  PixelOrder order_ = PixelOrder::RGBA;
  mutable std::shared_ptr<DepthBuffer> depthBuffer_;  // guarded by mu_; null until needed
  int32_t width_, height_;
};

std::unique_ptr<Pipeline> NewPipeline(int32_t width, int32_t height);

}  // namespace strova::hal::software::raster
