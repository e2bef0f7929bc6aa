// What the render-pass accelerator queues for a frame, and what its render session, its
// pipelines and its compute tier share: the package logger, paint colours, the five queue
// records, the rounded-rectangle clip with its 32-byte uniform, and the scissor group
// that a flush hands to the render session. A paint's colour is getColorFromPaint
// (path_def.h).
//
//   SDFRenderShape s{.Kind = 0, .CenterX = 50, .CenterY = 50, .Param1 = 10, .Param2 = 10};
//   ScissorGroup g;
//   g.ClipRRect = ClipParams{.RectX1 = 0, .RectY1 = 0, .RectX2 = 64, .RectY2 = 64,
//                            .Radius = 8, .Enabled = 1};
//   g.SDFShapes.push_back(s);
//
// Coordinates are target pixels; colours in the records are premultiplied float32 unless
// a field says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/log.h"
#include "kiv/internal/stroke/stroke_expander.h"
#include "kiv/matrix.h"
#include "kiv/paint.h"
#include "kiv/path.h"

namespace kiv::internal::gpu {

// Package logger: silent until setLogger installs one. Every log line of the package
// goes through it.
std::shared_ptr<base::Logger> Logger();
// Stores `logger` (null: a silent one) for the package and hands it to the HAL, so that
// the accelerator and the backends log through the same logger.
void setLogger(std::shared_ptr<base::Logger> logger);

// One signed-distance shape; six vertices of the SDF pipeline.
struct SDFRenderShape {
  uint32_t Kind = 0;  // 0 circle or ellipse, 1 rectangle or rounded rectangle
  float CenterX = 0, CenterY = 0;
  // Kind 0: radius x, radius y, 0. Kind 1: half width, half height, corner radius.
  float Param1 = 0, Param2 = 0, Param3 = 0;
  float HalfStroke = 0;  // 0 for a fill
  float IsStroked = 0;   // 1 or 0
  float ColorR = 0, ColorG = 0, ColorB = 0, ColorA = 0;

  friend bool operator==(const SDFRenderShape&, const SDFRenderShape&) = default;
};

// One convex polygon: the path's MoveTo point and its LineTo points, in order.
struct ConvexDrawCommand {
  std::vector<kiv::Point> Points;
  std::array<float, 4> Color{};
};

// One path for stencil-then-cover.
struct StencilPathCommand {
  std::vector<float> Vertices;       // x, y pairs of the fan triangles
  std::array<float, 12> CoverQuad{};  // two triangles over the fan's bounds
  std::array<float, 4> Color{};
  kiv::FillRule FillRule = kiv::FillRule::NonZero;
};

struct TextQuad {
  float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  float U0 = 0, V0 = 0, U1 = 0, V1 = 0;
  friend bool operator==(const TextQuad&, const TextQuad&) = default;
};

// One MSDF text run.
struct TextBatch {
  std::vector<TextQuad> Quads;
  kiv::RGBA Color;  // straight alpha
  kiv::Matrix Transform;
  int64_t AtlasIndex = 0;
  float PxRange = 0;
  float AtlasSize = 0;
};

struct GlyphMaskQuad {
  float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  float U0 = 0, V0 = 0, U1 = 0, V1 = 0;
  friend bool operator==(const GlyphMaskQuad&, const GlyphMaskQuad&) = default;
};

// One glyph-mask text run.
struct GlyphMaskBatch {
  std::vector<GlyphMaskQuad> Quads;
  kiv::Matrix Transform;
  std::array<float, 4> Color{};
  bool IsLCD = false;
  float AtlasWidth = 0, AtlasHeight = 0;
  int64_t AtlasPageIndex = 0;
};

// Bytes of the clip uniform at group 1, binding 0 of every render shader.
inline constexpr uint64_t clipParamsSize = 32;

// The rounded-rectangle clip in target pixels.
struct ClipParams {
  float RectX1 = 0, RectY1 = 0;  // left, top
  float RectX2 = 0, RectY2 = 0;  // right, bottom
  float Radius = 0;
  float Enabled = 0;  // 1 on, 0 off

  // The six values as little-endian float32, then 8 zero bytes.
  std::array<uint8_t, clipParamsSize> Bytes() const;
  friend bool operator==(const ClipParams&, const ClipParams&) = default;
};

// The all-zero clip, whose uniform switches the clip off.
inline constexpr ClipParams NoClipParams{};

// A pixel rectangle: x, y, width, height.
using ScissorRect = std::array<uint32_t, 4>;

// The unit of work that a flush hands to the render session: one clip state and the items
// queued under it, in queue order.
struct ScissorGroup {
  std::optional<ScissorRect> Rect;  // none: the whole target
  std::optional<ClipParams> ClipRRect;
  std::vector<SDFRenderShape> SDFShapes;
  std::vector<ConvexDrawCommand> ConvexCommands;
  std::vector<StencilPathCommand> StencilPaths;
  std::vector<TextBatch> TextBatches;
  std::vector<GlyphMaskBatch> GlyphMaskBatches;
};

// Channels times alpha in double precision, then each stored as float32.
std::array<float, 4> premultiplied(const kiv::RGBA& c);

// One stroke-expander element per MoveTo, LineTo, QuadTo, CubicTo and Close, in order.
std::vector<stroke::PathElement> convertPathToStrokeElements(
    std::span<const kiv::PathElement> elements);
// The same, appended to `out`.
void appendStrokeElements(std::span<const kiv::PathElement> elements,
                          std::vector<stroke::PathElement>& out);

// Appends v as little-endian float32 / uint32 / uint16 bytes.
void appendF32(std::vector<uint8_t>& out, float v);
void appendU32(std::vector<uint8_t>& out, uint32_t v);
void appendU16(std::vector<uint8_t>& out, uint16_t v);
// Writes v as little-endian float32 at out[0..4).
void putF32(uint8_t* out, float v);

}  // namespace kiv::internal::gpu
