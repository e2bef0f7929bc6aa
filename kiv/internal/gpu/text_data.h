// CPU-side data of the two text pipelines (MSDF and glyph masks): the shared quad vertex
// and index format, the uniforms, and the projection from target pixels to clip space.
//
//   std::vector<uint8_t> verts = buildTextVertexData(batch.Quads);   // 64 bytes a quad
//   std::vector<uint8_t> idx = buildTextIndexData(batch.Quads.size());  // 24 bytes a quad
//   std::array<uint8_t, textUniformSize> u =
//       makeTextUniform(batch.Color, batch.Transform, batch.PxRange, batch.AtlasSize);
//
// A vertex is 16 bytes: position float32×2 (location 0) and atlas coordinate float32×2
// (location 1); a quad is four vertices (X0,Y0), (X1,Y0), (X1,Y1), (X0,Y1) and six indices
// 4i, 4i+1, 4i+2, 4i+2, 4i+3, 4i. Indices are 32-bit: 16-bit ones would wrap after 16,384
// quads, which one long run or one busy frame easily exceeds.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/internal/gpu/records.h"
#include "kiv/matrix.h"
#include "kiv/paint.h"
#include "kiv/text/font_source.h"
#include "proxel/types.h"

namespace kiv::internal::gpu {

inline constexpr uint64_t textVertexStride = 16;
inline constexpr uint64_t textQuadVertexBytes = 4 * textVertexStride;
inline constexpr uint64_t textQuadIndexBytes = 6 * sizeof(uint32_t);
inline constexpr proxel::IndexFormat textIndexFormat = proxel::IndexFormat::Uint32;

inline constexpr uint64_t textUniformSize = 96;
inline constexpr uint64_t glyphMaskUniformSize = 80;
inline constexpr uint64_t glyphMaskLCDUniformSize = 96;

// The vertex bytes of the quads, 64 a quad; empty for no quads.
std::vector<uint8_t> buildTextVertexData(std::span<const TextQuad> quads);
std::vector<uint8_t> buildGlyphMaskVertexData(std::span<const GlyphMaskQuad> quads);
// The same bytes appended to `out`, so that a frame's batches fill one reused vector.
void appendTextVertexData(std::span<const TextQuad> quads, std::vector<uint8_t>& out);
void appendGlyphMaskVertexData(std::span<const GlyphMaskQuad> quads, std::vector<uint8_t>& out);

// The six indices of each of n quads.
std::vector<uint32_t> generateQuadIndices(uint64_t n);
// generateQuadIndices as little-endian bytes, 24 a quad; both glyph kinds share it.
std::vector<uint8_t> buildTextIndexData(uint64_t n);
inline std::vector<uint8_t> buildGlyphMaskIndexData(uint64_t n) { return buildTextIndexData(n); }

// P × m, where P maps target pixels of a viewportW × viewportH target to clip space
// (y down on the target): A = 2/W, E = -2/H, C = -1, F = 1.
kiv::Matrix projectTransform(int64_t viewportW, int64_t viewportH, const kiv::Matrix& m);

// TextUniforms: transform columns (A, D, 0, 0), (B, E, 0, 0), (0, 0, 1, 0), (C, F, 0, 1);
// the colour premultiplied; pxRange, atlasSize, 0, 0.
std::array<uint8_t, textUniformSize> makeTextUniform(const kiv::RGBA& color,
                                                     const kiv::Matrix& transform, float pxRange,
                                                     float atlasSize);
// GlyphMaskUniforms: transform as above, then the already premultiplied colour.
std::array<uint8_t, glyphMaskUniformSize> makeGlyphMaskUniform(const kiv::Matrix& transform,
                                                               const std::array<float, 4>& color);
// GlyphMaskLCDUniforms: as the grayscale one, then atlas width and height and 8 zero bytes.
std::array<uint8_t, glyphMaskLCDUniformSize> makeGlyphMaskLCDUniform(
    const kiv::Matrix& transform, float atlasWidth, float atlasHeight,
    const std::array<float, 4>& color);

// RGB8 pixels to RGBA8 with opaque alpha; reads 3·width·height bytes of rgb, and gives an
// empty result when rgb is shorter or a size is not positive.
std::vector<uint8_t> rgbToRGBA(std::span<const uint8_t> rgb, int64_t width, int64_t height);

// Whether a run's origin and transform are all finite, as layout needs them.
bool finiteLayoutInput(double x, double y, const kiv::Matrix& m);

// The glyph run to place a string's glyphs from, as every route places them: under an
// upright uniform scale m.A, text::RunAtScale's run; any other transform keeps the face's
// own run (Scale 1).
struct LayoutRun {
  std::shared_ptr<text::Face> held;  // the rebuilt face, when there is one
  const text::Face* face = nullptr;
  double Scale = 1;
};
LayoutRun layoutRun(const text::Face& face, const kiv::Matrix& m);

// Where a glyph lies against a viewportW × viewportH target, so that off-target glyphs
// cost neither a mask, a field nor a quad: visible (or near enough to be drawn), skip
// (wholly outside), or stop (outside, and so is every later glyph of a left-to-right run
// under a matrix that keeps x increasing). g is a glyph of a run with that Scale whose
// origin is at (x, y) user units; em is the face's size in user units, the most a glyph
// reaches left of its pen or kerning moves it back.
enum class glyphPlace { visible, skip, stop };
glyphPlace placeGlyph(const kiv::Matrix& m, const text::Glyph& g, double scale, double x,
                      double y, double em, int64_t viewportW, int64_t viewportH);

// The 64-bit identity of a font in the text atlases' keys: text::FontID.
uint64_t computeFontID(const text::FontSource* source);

}  // namespace kiv::internal::gpu
