// The scene buffer of the compute pipeline: one array of 32-bit words holding path
// tags, path data, draw tags, draw data, transforms and styles, built from a frame's
// fills. The lines themselves travel in a separate line buffer.
//
//   SceneEncoding enc = EncodeScene(paths);
//   PackedScene scene = PackScene(enc);   // scene.Layout gives each section's base
//
// Also the two prefix-sum monoids that the scan stages compute over tag words and draw
// tags.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kiv/internal/gpu/tilecompute/records.h"

namespace kiv::internal::gpu::tilecompute {

// Path tags, one byte each: bits 0-1 points consumed, bit 2 one more point (subpath
// end), bit 3 float32 points, bit 4 path end, bit 5 transform, bit 6 style.
inline constexpr uint8_t PathTagLineToF32 = 0x09;
inline constexpr uint8_t PathTagQuadToF32 = 0x0A;
inline constexpr uint8_t PathTagCubicToF32 = 0x0B;
inline constexpr uint8_t PathTagPath = 0x10;
inline constexpr uint8_t PathTagTransform = 0x20;
inline constexpr uint8_t PathTagStyle = 0x40;

// Draw tags, one word each: bit 0 clip, bits 2-4 draw-data words, bits 6-9 info words.
inline constexpr uint32_t DrawTagNop = 0;
inline constexpr uint32_t DrawTagColor = 0x44;
inline constexpr uint32_t DrawTagBeginClip = 9;
inline constexpr uint32_t DrawTagEndClip = 0x21;

struct SceneEncoding {
  std::vector<uint32_t> PathTags;  // four tag bytes a word, the first in the lowest byte
  std::vector<uint32_t> PathData;
  std::vector<uint32_t> DrawTags;
  std::vector<uint32_t> DrawData;
  std::vector<float> Transforms;
  std::vector<uint32_t> Styles;
  uint32_t NumPaths = 0;
  uint32_t NumDrawObjects = 0;
  uint32_t NumClips = 0;
};

// Where each section starts, in words from the start of the packed array.
struct SceneLayout {
  uint32_t NumDrawObjects = 0;
  uint32_t NumPaths = 0;
  uint32_t NumClips = 0;
  uint32_t PathTagBase = 0;
  uint32_t PathDataBase = 0;
  uint32_t DrawTagBase = 0;
  uint32_t DrawDataBase = 0;
  uint32_t TransformBase = 0;
  uint32_t StyleBase = 0;
  friend constexpr bool operator==(const SceneLayout&, const SceneLayout&) = default;
};

struct PackedScene {
  std::vector<uint32_t> Data;
  SceneLayout Layout;
};

SceneEncoding EncodeScene(std::span<const PathDef> paths);
// The tag section is padded with zero words to a multiple of 256 (at least 256).
PackedScene PackScene(const SceneEncoding& enc);

struct PathMonoid {
  uint32_t TransIx = 0, PathSegIx = 0, PathSegOffset = 0, StyleIx = 0, PathIx = 0;
  friend constexpr bool operator==(const PathMonoid&, const PathMonoid&) = default;
};
struct DrawMonoid {
  uint32_t PathIx = 0, ClipIx = 0, SceneOffset = 0, InfoOffset = 0;
  friend constexpr bool operator==(const DrawMonoid&, const DrawMonoid&) = default;
};

// The monoid of one tag word (four tags) and of one draw tag; combining adds field by
// field with 32-bit wrap-around, and the all-zero value is the identity.
PathMonoid PathMonoidFromTagWord(uint32_t w);
DrawMonoid DrawMonoidFromTag(uint32_t tag);
PathMonoid Combine(const PathMonoid& a, const PathMonoid& b);
DrawMonoid Combine(const DrawMonoid& a, const DrawMonoid& b);

}  // namespace kiv::internal::gpu::tilecompute
