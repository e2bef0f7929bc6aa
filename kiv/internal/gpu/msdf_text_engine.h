// The MSDF text engine: lays a string out as quads over 64-pixel multi-channel distance
// fields that the MSDF atlas manager generates once per font and glyph and that serve
// every size, rotation and skew; keeps one RGBA texture per atlas on the GPU.
//
//   GPUTextEngine engine;
//   base::Result<std::vector<TextBatch>> batches =
//       engine.LayoutText(face.get(), "Hello", 800, 600, 10, 40, color, total, 1);
//   engine.SyncAtlasTextures(*device, *queue);
//   // draw batch b with engine.AtlasTextureView(b.AtlasIndex)
//
// A run whose glyphs lie in several atlases yields one batch per atlas (in the order the
// atlases first appear), each naming its atlas. When every atlas is full, the least
// recently used atlas that neither the run nor queued batches (inUse) sample is emptied
// for the new fields. A glyph that cannot be drawn (outline or atlas failure, every atlas
// full and in use) fails the whole run, so that the caller draws it another way instead
// of leaving the glyph out; blank glyphs (spaces) are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/internal/gpu/atlas_textures.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/matrix.h"
#include "kiv/paint.h"
#include "kiv/text/face.h"
#include "kiv/text/msdf/atlas_manager.h"
#include "kiv/text/outline.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// Size 1024, glyph cells of 64 pixels, 2 pixels apart, at most 8 atlases.
text::msdf::AtlasConfig defaultMSDFAtlasConfig();

class GPUTextEngine {
 public:
  GPUTextEngine() : GPUTextEngine(defaultMSDFAtlasConfig()) {}
  // An engine over atlases of another valid configuration (smaller ones fill sooner).
  explicit GPUTextEngine(const text::msdf::AtlasConfig& config);
  GPUTextEngine(const GPUTextEngine&) = delete;
  GPUTextEngine& operator=(const GPUTextEngine&) = delete;

  // The quads of s with its baseline origin at (x, y) in user coordinates; `matrix` maps
  // user coordinates to target pixels (device scale included), so deviceScale is unused.
  // Empty for a null face, an empty string or a string of blank glyphs. inUse names the
  // atlases that batches handed out earlier and not yet drawn sample (none when absent).
  base::Result<std::vector<TextBatch>> LayoutText(const text::Face* face, std::string_view s,
                                                  int64_t viewportW, int64_t viewportH, double x,
                                                  double y, const kiv::RGBA& color,
                                                  const kiv::Matrix& matrix, double deviceScale,
                                                  const AtlasesInUse& inUse = nullptr);

  std::vector<int64_t> DirtyAtlases();
  struct AtlasData {
    std::vector<uint8_t> RGBA;
    int64_t Width = 0, Height = 0;
  };
  // The atlas's pixels as RGBA8, or no data and 0 × 0 for an index without an atlas.
  AtlasData AtlasRGBAData(int64_t index);
  void MarkClean(int64_t index);

  // Uploads every dirty atlas to its own texture and marks it clean; stops at the first
  // failure, leaving that atlas and the later ones dirty.
  base::Status SyncAtlasTextures(strova::Device& device, strova::Queue& queue);
  // The texture view of atlas `index`, or null before its first upload.
  std::shared_ptr<strova::TextureView> AtlasTextureView(int64_t index);
  // Releases the atlas textures and empties the atlases.
  void Destroy();
  // Atlases emptied to make room since the engine was made or destroyed.
  uint64_t Evictions() const { return atlasManager->Evictions(); }

 private:
  std::mutex mu;
  std::unique_ptr<text::msdf::AtlasManager> atlasManager;
  std::unique_ptr<text::OutlineExtractor> extractor;
  int64_t msdfSize = 64;  // pixel size of extraction and of the atlas keys
  // Distance range of the fields: the generator encodes distances of ±fieldRange atlas
  // pixels over 0..1, so the shader's pixel range (the span of 0..1) is twice that.
  double fieldRange = 4;
  float pxRange = 8.0f;
  AtlasTextures textures{{"atlas", "msdf_atlas", proxel::TextureFormat::RGBA8Unorm, 4}};
};

}  // namespace kiv::internal::gpu
