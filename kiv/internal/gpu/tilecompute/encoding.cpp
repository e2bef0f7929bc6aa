/*
 * Serialises fills into parallel streams and then into one word array. EncodeScene walks each path
 * once, pushing tag bytes in step with the words they stand for, so a reader can find its place in
 * every stream from the tags alone. PackScene lays the streams end to end and records their bases.
 * The monoid functions do the reverse bookkeeping: summed over the preceding tags, they give the
 * offsets into those streams.
 */
#include "kiv/internal/gpu/tilecompute/encoding.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace kiv::internal::gpu::tilecompute {
namespace {

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// trunc(c · a + 0.5) of a colour byte times an alpha in 0..1: always within 0..255.
uint32_t premul(uint8_t c, float a) {
  return static_cast<uint32_t>(static_cast<float>(c) * a + 0.5f);
}

}  // namespace

SceneEncoding EncodeScene(std::span<const PathDef> paths) {
  SceneEncoding enc;
  std::vector<uint8_t> tags;
  // The first point of a subpath gets the same tag as the others. Each tag stands for two data
  // words, which is what PathMonoidFromTagWord counts for 0x09.
  const auto point = [&](const std::array<float, 2>& p) {
    tags.push_back(PathTagLineToF32);
    enc.PathData.push_back(bits(p[0]));
    enc.PathData.push_back(bits(p[1]));
  };
  for (const PathDef& def : paths) {
    tags.push_back(PathTagTransform);
    // Identity transform, six words per path.
    enc.Transforms.insert(enc.Transforms.end(), {1, 0, 0, 1, 0, 0});
    tags.push_back(PathTagStyle);
    enc.Styles.push_back(def.FillRule == FillRuleEvenOdd ? 2 : 0);
    for (size_t i = 0; i < def.Lines.size(); ++i) {
      const LineSoup& l = def.Lines[i];
      // A line starts a new subpath unless it continues the previous one exactly; the
      // comparison is false for NaN, so such a line starts anew.
      if (i == 0 || !(l.P0[0] == def.Lines[i - 1].P1[0] && l.P0[1] == def.Lines[i - 1].P1[1])) {
        point(l.P0);
      }
      point(l.P1);
    }
    tags.push_back(PathTagPath);
    enc.DrawTags.push_back(DrawTagColor);
    const float a = static_cast<float>(def.Color[3]) / 255.0f;
    // Only the colour channels are multiplied; alpha goes in as it is. {255, 128, 0, 128} packs to
    // 0x80004080.
    enc.DrawData.push_back(premul(def.Color[0], a) | premul(def.Color[1], a) << 8 |
                           premul(def.Color[2], a) << 16 | uint32_t{def.Color[3]} << 24);
    ++enc.NumPaths;
    ++enc.NumDrawObjects;
  }
  // Rounded up to whole words, so five tags take two. Spare bytes stay zero and add nothing to any
  // monoid field.
  enc.PathTags.assign((tags.size() + 3) / 4, 0);
  for (size_t i = 0; i < tags.size(); ++i)
    enc.PathTags[i / 4] |= uint32_t{tags[i]} << (8 * (i % 4));
  return enc;
}

PackedScene PackScene(const SceneEncoding& enc) {
  PackedScene out;
  SceneLayout& l = out.Layout;
  // 257 words become 512; an empty stream needs the next line to reach 256.
  uint32_t padded = (static_cast<uint32_t>(enc.PathTags.size()) + 255) / 256 * 256;
  if (padded == 0) padded = 256;
  l.NumDrawObjects = enc.NumDrawObjects;
  l.NumPaths = enc.NumPaths;
  l.NumClips = enc.NumClips;
  l.PathTagBase = 0;
  l.PathDataBase = padded;
  l.DrawTagBase = l.PathDataBase + static_cast<uint32_t>(enc.PathData.size());
  l.DrawDataBase = l.DrawTagBase + static_cast<uint32_t>(enc.DrawTags.size());
  l.TransformBase = l.DrawDataBase + static_cast<uint32_t>(enc.DrawData.size());
  l.StyleBase = l.TransformBase + static_cast<uint32_t>(enc.Transforms.size());
  // The zero fill also supplies the padding behind the tags, which scans as the identity.
  out.Data.assign(l.StyleBase + enc.Styles.size(), 0);
  std::copy(enc.PathTags.begin(), enc.PathTags.end(), out.Data.begin());
  std::copy(enc.PathData.begin(), enc.PathData.end(), out.Data.begin() + l.PathDataBase);
  std::copy(enc.DrawTags.begin(), enc.DrawTags.end(), out.Data.begin() + l.DrawTagBase);
  std::copy(enc.DrawData.begin(), enc.DrawData.end(), out.Data.begin() + l.DrawDataBase);
  for (size_t i = 0; i < enc.Transforms.size(); ++i) {
    out.Data[l.TransformBase + i] = bits(enc.Transforms[i]);
  }
  std::copy(enc.Styles.begin(), enc.Styles.end(), out.Data.begin() + l.StyleBase);
  return out;
}

PathMonoid PathMonoidFromTagWord(uint32_t w) {
  PathMonoid m;
  const uint32_t pointCount = w & 0x03030303u;
  // Times 7, a count of 1, 2 or 3 becomes 7, 14 or 21, each with bit 2 set and none spilling into
  // the next byte, so popcount gives the number of segments.
  m.PathSegIx = static_cast<uint32_t>(std::popcount((pointCount * 7) & 0x04040404u));
  m.TransIx = static_cast<uint32_t>(std::popcount(w & 0x20202020u));
  m.PathIx = static_cast<uint32_t>(std::popcount(w & 0x10101010u));
  m.StyleIx = static_cast<uint32_t>(std::popcount(w & 0x40404040u));
  uint32_t n = pointCount + ((w >> 2) & 0x01010101u);
  n += n & (((w >> 3) & 0x01010101u) * 15);  // float points take two words
  // Folds the four byte sums into the lowest byte; the largest total, 4 · 8 = 32, fits. The word
  // 0x09094020 yields one transform, one style, two segments and an offset of 4.
  n += n >> 8;
  n += n >> 16;
  m.PathSegOffset = n & 0xff;
  return m;
}

DrawMonoid DrawMonoidFromTag(uint32_t tag) {
  // DrawTagColor, 0x44, gives {1, 0, 1, 1}: one object, no clip, one data word, one info word.
  return {tag != 0 ? 1u : 0u, tag & 1, (tag >> 2) & 7, (tag >> 6) & 15};
}

PathMonoid Combine(const PathMonoid& a, const PathMonoid& b) {
  // Positional initialisers: they must follow the declaration order of the fields.
  return {a.TransIx + b.TransIx, a.PathSegIx + b.PathSegIx, a.PathSegOffset + b.PathSegOffset,
          a.StyleIx + b.StyleIx, a.PathIx + b.PathIx};
}

DrawMonoid Combine(const DrawMonoid& a, const DrawMonoid& b) {
  return {a.PathIx + b.PathIx, a.ClipIx + b.ClipIx, a.SceneOffset + b.SceneOffset,
          a.InfoOffset + b.InfoOffset};
}

}  // namespace kiv::internal::gpu::tilecompute
