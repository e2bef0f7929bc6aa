// Constants of the compute tile pipeline and the uniform every compute stage reads at
// binding 0.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "kiv/internal/gpu/tilecompute/encoding.h"

namespace kiv::internal::gpu {

// Threads per work group of every stage but two: coarse and fine run 64, each thread taking
// four tiles (coarse) or four pixels of a row (fine), so their group counts stay as they are.
inline constexpr uint32_t tiloraWGSize = 256;
inline constexpr uint32_t TiloraTileWidth = 16;
inline constexpr uint32_t TiloraTileHeight = 16;
inline constexpr uint32_t TiloraTileSize = 256;
inline constexpr uint32_t tiloraPTCLMaxPerTile = 1024;  // command words per tile
inline constexpr std::chrono::seconds tiloraFenceTimeout{5};

// Fifteen unsigned 32-bit fields, in the order the shaders declare them.
struct TiloraComputeConfig {
  uint32_t WidthInTiles = 0;   // ⌈TargetWidth / 16⌉
  uint32_t HeightInTiles = 0;  // ⌈TargetHeight / 16⌉
  uint32_t TargetWidth = 0;
  uint32_t TargetHeight = 0;
  uint32_t NumDrawObj = 0;
  uint32_t NumPaths = 0;
  uint32_t NumClips = 0;
  uint32_t PathTagBase = 0;  // word indices into the scene buffer
  uint32_t PathDataBase = 0;
  uint32_t DrawTagBase = 0;
  uint32_t DrawDataBase = 0;
  uint32_t TransformBase = 0;
  uint32_t StyleBase = 0;
  uint32_t NumLines = 0;
  uint32_t BgColor = 0;  // straight RGBA8, R in the low byte

  // Fields 5 to 13 from a packed scene's layout.
  void SetLayout(const tilecompute::SceneLayout& l);
  // 60 bytes, little-endian, field k at byte 4·(k − 1).
  std::array<uint8_t, 60> toBytes() const;
};

}  // namespace kiv::internal::gpu
