/*
 * Copies a packed scene's layout into the compute stages' uniform and serialises the whole uniform
 * to bytes; SetLayout leaves the target size, tile grid, line count and background to the caller.
 */
#include "kiv/internal/gpu/compute_config.h"

namespace kiv::internal::gpu {

void TiloraComputeConfig::SetLayout(const tilecompute::SceneLayout& l) {
  NumDrawObj = l.NumDrawObjects;
  NumPaths = l.NumPaths;
  NumClips = l.NumClips;
  PathTagBase = l.PathTagBase;
  PathDataBase = l.PathDataBase;
  DrawTagBase = l.DrawTagBase;
  DrawDataBase = l.DrawDataBase;
  TransformBase = l.TransformBase;
  StyleBase = l.StyleBase;
}

std::array<uint8_t, 60> TiloraComputeConfig::toBytes() const {
  const uint32_t fields[15] = {WidthInTiles, HeightInTiles, TargetWidth, TargetHeight, NumDrawObj,
                               NumPaths,     NumClips,      PathTagBase, PathDataBase, DrawTagBase,
                               DrawDataBase, TransformBase, StyleBase,   NumLines,     BgColor};
  std::array<uint8_t, 60> out{};
  for (size_t k = 0; k < 15; ++k) {
    // Shifts put the low byte first on any host: 0x01020304 becomes 04 03 02 01.
    for (size_t b = 0; b < 4; ++b) out[4 * k + b] = static_cast<uint8_t>(fields[k] >> (8 * b));
  }
  return out;
}

}  // namespace kiv::internal::gpu
