/*
 * Turns glyph quads, transforms and colours into the bytes that the text pipelines read, and
 * answers the layout questions that come earlier: whether the input is finite, which run to place
 * glyphs from, and whether a glyph can touch the target. The functions keep no state between
 * calls, but their formats depend on one another. The corner order of the vertex writer has to fit
 * the index pattern, and the field order of the uniforms has to fit the shaders.
 */
#include "kiv/internal/gpu/text_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "kiv/text/parser.h"

namespace kiv::internal::gpu {
namespace {

// Writes each quad's four vertices straight into `out` after its current bytes: one
// resize, then sixteen floats a quad, with no per-value growth checks.
template <class Quad>
void appendQuadVertexData(std::span<const Quad> quads, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + quads.size() * textQuadVertexBytes);
  // Taken after the resize, which may move the storage; a pointer from before it could dangle.
  uint8_t* o = out.data() + at;
  for (const Quad& q : quads) {
    // The corners go round the quad, so the index pattern 0 1 2, 2 3 0 cuts it into two triangles
    // along the diagonal from (X0, Y0) to (X1, Y1).
    const float v[16] = {q.X0, q.Y0, q.U0, q.V0, q.X1, q.Y0, q.U1, q.V0,
                         q.X1, q.Y1, q.U1, q.V1, q.X0, q.Y1, q.U0, q.V1};
    // The buffer format is little-endian, so on such a host the 16 floats already have the right
    // 64 bytes.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o, v, sizeof v);
    } else {
      for (size_t k = 0; k < 16; ++k) putF32(o + 4 * k, v[k]);
    }
    o += textQuadVertexBytes;
  }
}

template <class Quad>
std::vector<uint8_t> buildQuadVertexData(std::span<const Quad> quads) {
  std::vector<uint8_t> out;
  appendQuadVertexData(quads, out);
  return out;
}

// Writes the 2×3 matrix as a 4×4 one, column by column, 64 bytes in all: x' = A·x + B·y + C and y'
// = D·x + E·y + F, with z passed through and w kept at 1.
void appendTransform(std::vector<uint8_t>& out, const kiv::Matrix& m) {
  const double columns[16] = {m.A, m.D, 0, 0, m.B, m.E, 0, 0, 0, 0, 1, 0, m.C, m.F, 0, 1};
  for (double v : columns) appendF32(out, static_cast<float>(v));
}

// Shorter input leaves zeros at the end and longer input is cut off, without an error. A builder's
// appended fields must therefore add up to N, as 64 + 16 + 16 = 96 does for the MSDF uniform.
template <size_t N>
std::array<uint8_t, N> toArray(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), N), out.begin());
  return out;
}

}  // namespace

std::vector<uint8_t> buildTextVertexData(std::span<const TextQuad> quads) {
  return buildQuadVertexData(quads);
}

std::vector<uint8_t> buildGlyphMaskVertexData(std::span<const GlyphMaskQuad> quads) {
  return buildQuadVertexData(quads);
}

void appendTextVertexData(std::span<const TextQuad> quads, std::vector<uint8_t>& out) {
  appendQuadVertexData(quads, out);
}

void appendGlyphMaskVertexData(std::span<const GlyphMaskQuad> quads, std::vector<uint8_t>& out) {
  appendQuadVertexData(quads, out);
}

std::vector<uint32_t> generateQuadIndices(uint64_t n) {
  std::vector<uint32_t> out;
  out.reserve(6 * n);
  for (uint64_t i = 0; i < n; ++i) {
    // Wraps only past 2^30 quads, 64 GiB of vertices, which no buffer holds.
    const uint32_t b = static_cast<uint32_t>(4 * i);
    for (uint32_t k : {0u, 1u, 2u, 2u, 3u, 0u}) out.push_back(b + k);
  }
  return out;
}

std::vector<uint8_t> buildTextIndexData(uint64_t n) {
  std::vector<uint8_t> out(n * textQuadIndexBytes);
  uint8_t* o = out.data();
  for (uint64_t i = 0; i < n; ++i) {
    // Wraps only past 2^30 quads, 64 GiB of vertices, which no buffer holds.
    const uint32_t b = static_cast<uint32_t>(4 * i);
    // Has to stay the same pattern as in generateQuadIndices. Quad 1 gives 4, 5, 6, 6, 7, 4.
    const uint32_t six[6] = {b, b + 1, b + 2, b + 2, b + 3, b};
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o, six, sizeof six);
    } else {
      for (size_t k = 0; k < 6; ++k) {
        // Low byte first: index 65536 becomes 0, 0, 1, 0.
        for (size_t j = 0; j < 4; ++j) o[4 * k + j] = static_cast<uint8_t>(six[k] >> (8 * j));
      }
    }
    o += textQuadIndexBytes;
  }
  return out;
}

kiv::Matrix projectTransform(int64_t viewportW, int64_t viewportH, const kiv::Matrix& m) {
  // On a 256 × 256 target, pixel (0, 0) goes to (-1, 1) and (256, 256) to (1, -1). Both sizes must
  // be non-zero, or the scales become infinite.
  const kiv::Matrix p{2.0 / static_cast<double>(viewportW),  0, -1, 0,
                      -2.0 / static_cast<double>(viewportH), 1};
  return p.Multiply(m);
}

std::array<uint8_t, textUniformSize> makeTextUniform(const kiv::RGBA& color,
                                                     const kiv::Matrix& transform, float pxRange,
                                                     float atlasSize) {
  std::vector<uint8_t> out;
  out.reserve(textUniformSize);
  appendTransform(out, transform);
  for (float c : premultiplied(color)) appendF32(out, c);
  for (float v : {pxRange, atlasSize, 0.0f, 0.0f}) appendF32(out, v);
  return toArray<textUniformSize>(out);
}

std::array<uint8_t, glyphMaskUniformSize> makeGlyphMaskUniform(const kiv::Matrix& transform,
                                                               const std::array<float, 4>& color) {
  std::vector<uint8_t> out;
  out.reserve(glyphMaskUniformSize);
  appendTransform(out, transform);
  for (float c : color) appendF32(out, c);
  return toArray<glyphMaskUniformSize>(out);
}

std::array<uint8_t, glyphMaskLCDUniformSize> makeGlyphMaskLCDUniform(
    const kiv::Matrix& transform, float atlasWidth, float atlasHeight,
    const std::array<float, 4>& color) {
  std::vector<uint8_t> out;
  out.reserve(glyphMaskLCDUniformSize);
  appendTransform(out, transform);
  for (float c : color) appendF32(out, c);
  for (float v : {atlasWidth, atlasHeight, 0.0f, 0.0f}) appendF32(out, v);
  return toArray<glyphMaskLCDUniformSize>(out);
}

std::vector<uint8_t> rgbToRGBA(std::span<const uint8_t> rgb, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return {};
  // Divides instead of multiplying, since 3·width·height could overflow. With 14 bytes and height
  // 2, 14 / 3 / 2 = 2, so width 2 passes and width 3, which needs 18 bytes, does not. The check
  // above keeps height from being a zero divisor.
  if (static_cast<uint64_t>(width) > rgb.size() / 3 / static_cast<uint64_t>(height)) return {};
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  std::vector<uint8_t> out;
  out.reserve(4 * pixels);
  for (uint64_t i = 0; i < pixels; ++i) {
    out.insert(out.end(), rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3);
    out.push_back(255);
  }
  return out;
}

bool finiteLayoutInput(double x, double y, const kiv::Matrix& m) {
  // A NaN in the corner loop of placeGlyph would lose its comparisons and leave that axis at its
  // starting infinities, so the glyph would count as off the target.
  for (double v : {x, y, m.A, m.B, m.C, m.D, m.E, m.F}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

LayoutRun layoutRun(const text::Face& face, const kiv::Matrix& m) {
  // Turned, sheared, unevenly scaled, mirrored and zero-scale matrices keep the caller's face,
  // which then has to outlive the result.
  if (m.B != 0 || m.D != 0 || m.A != m.E || !(m.A > 0)) return {.held = nullptr, .face = &face};
  text::ScaledRun run = text::RunAtScale(face, m.A);
  // The run's face may belong to held, so the two travel together.
  return {.held = std::move(run.held), .face = run.face, .Scale = run.Scale};
}

glyphPlace placeGlyph(const kiv::Matrix& m, const text::Glyph& g, double scale, double x,
                      double y, double em, int64_t viewportW, int64_t viewportH) {
  const double penX = x + g.X * scale, penY = y + g.Y * scale;
  const text::Rect box{penX + g.Bounds.MinX * scale, penY + g.Bounds.MinY * scale,
                       penX + g.Bounds.MaxX * scale, penY + g.Bounds.MaxY * scale};
  const auto w = static_cast<double>(viewportW), h = static_cast<double>(viewportH);
  // Past the right edge with x growing along the run: nothing later comes back.
  if (m.B == 0 && m.D == 0 && m.A > 0 && m.A * (penX - 2 * em) + m.C > w + 2) {
    // With the identity matrix, em 10 and a 256-pixel target, this is reached once penX exceeds
    // 278: 20 units of slack and 2 pixels.
    return glyphPlace::stop;
  }
  // Tested after the stop check, so a glyph with an empty box can still end the run.
  if (box.Empty()) return glyphPlace::visible;
  // The device box of the user box grown by a quarter em (fields and masks reach past
  // the outline) and two pixels.
  const double grow = em / 4;
  // Starts inverted, so the first corner sets both ends.
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  // All four corners are needed, because under a rotation any of them can become an extreme.
  for (const kiv::Point p : {kiv::Point{box.MinX - grow, box.MinY - grow},
                             kiv::Point{box.MaxX + grow, box.MinY - grow},
                             kiv::Point{box.MinX - grow, box.MaxY + grow},
                             kiv::Point{box.MaxX + grow, box.MaxY + grow}}) {
    const kiv::Point d = m.TransformPoint(p);
    minX = std::min(minX, d.X), maxX = std::max(maxX, d.X);
    minY = std::min(minY, d.Y), maxY = std::max(maxY, d.Y);
  }
  // With the identity matrix and em 16 the box grows by 4: a right edge at -7 lands on -3 and is
  // skipped, one at -6 lands on -2 and stays visible.
  if (maxX < -2 || maxY < -2 || minX > w + 2 || minY > h + 2) return glyphPlace::skip;
  return glyphPlace::visible;
}

uint64_t computeFontID(const text::FontSource* source) { return text::FontID(source); }

}  // namespace kiv::internal::gpu
