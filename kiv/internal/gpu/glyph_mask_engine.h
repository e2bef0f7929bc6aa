// The glyph-mask text engine: small axis-aligned text drawn from coverage masks that the
// CPU glyph drawer rasterizes per glyph in device pixels, with the face's hinting, each
// glyph taken from the face of a fallback chain that maps it, with the glyph origin
// quantised to the start of its quarter pixel across and (hinted) to whole pixels down,
// packed into single-channel atlas pages that are kept on the GPU as one R8 texture per
// page. A mask depends on its key alone, never on which request made it first.
//
//   GlyphMaskEngine engine;
//   base::Result<std::vector<GlyphMaskBatch>> batches =
//       engine.LayoutText(face.get(), "Hello", 800, 600, 10, 40, color, total, 2);
//   engine.SyncAtlasTextures(*device, *queue);
//   // draw batch b with engine.PageTextureView(b.AtlasPageIndex)
//
// Masks are sized by the total matrix (device scale included) and placed on whole device
// pixels, so that nearest sampling maps one texel to one pixel at any scale and
// translation: quads are in target pixels and the batch transform is the projection
// alone. A run yields one batch per atlas page its masks lie on. When every page is full,
// the least recently used page that neither the run nor queued batches (inUse) sample is
// emptied for the new masks. A glyph that cannot be rasterized or stored fails the run,
// so that the caller draws it another way; blank glyphs (spaces) are skipped.
#pragma once

#include <cstdint>
#include <functional>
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
#include "kiv/text/glyph_mask_atlas.h"
#include "kiv/text/glyph_mask_rasterizer.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// Pages of 1024, 1 pixel of padding, at most 4 pages and 8192 masks.
text::GlyphMaskAtlasConfig defaultGlyphMaskAtlasConfig();

// The largest device size whose masks the engine makes: keys hold sixteenths of a pixel
// in 16 bits.
inline constexpr double maxGlyphMaskDeviceSize = 2047;

class GlyphMaskEngine {
 public:
  GlyphMaskEngine() : GlyphMaskEngine(defaultGlyphMaskAtlasConfig(), text::LCDLayoutNone) {}
  // An engine over pages of another valid configuration, with LCD masks in `lcdLayout`
  // (LCDLayoutNone: grayscale only).
  GlyphMaskEngine(const text::GlyphMaskAtlasConfig& config, text::LCDLayout lcdLayout);
  GlyphMaskEngine(const GlyphMaskEngine&) = delete;
  GlyphMaskEngine& operator=(const GlyphMaskEngine&) = delete;

  // The quads of s with its baseline origin at (x, y) in user coordinates; `matrix` maps
  // user coordinates to target pixels and must be an unflipped uniform scale and
  // translation (x scaled as y is).
  // deviceScale is unused: the matrix already carries it. Empty for a null face, an empty
  // string or a string of blank glyphs. inUse names the pages that batches handed out
  // earlier and not yet drawn sample (none when absent).
  base::Result<std::vector<GlyphMaskBatch>> LayoutText(const text::Face* face, std::string_view s,
                                                       int64_t viewportW, int64_t viewportH,
                                                       double x, double y, const kiv::RGBA& color,
                                                       const kiv::Matrix& matrix,
                                                       double deviceScale,
                                                       const AtlasesInUse& inUse = nullptr);

  // Uploads every dirty page to its own texture and marks it clean; stops at the first
  // failure, leaving that page and the later ones dirty.
  base::Status SyncAtlasTextures(strova::Device& device, strova::Queue& queue);
  // The texture view of page `index`, or null before its first upload.
  std::shared_ptr<strova::TextureView> PageTextureView(int64_t index);
  // Releases the page textures and empties the atlas.
  void Destroy();
  // Pages emptied to make room since the engine was made or destroyed.
  uint64_t Evictions() const { return atlas->Evictions(); }

 private:
  using keepPage = std::function<bool(int64_t page)>;
  // Stores through put; when every page is full, evicts the least recently used page that
  // keep spares and stores again. The full error stands when every page is kept.
  base::Result<text::GlyphMaskRegion> storeEvicting(
      const std::function<base::Result<text::GlyphMaskRegion>()>& put, const keepPage& keep);
  // Rasterize the mask of a key the atlas does not hold, from the single-source face that
  // maps its glyph with the pen at (fx, fy) past the pixel grid, and store it; an empty
  // region for a blank glyph.
  base::Result<text::GlyphMaskRegion> rasterizeGlyph(const text::Face& face,
                                                     const text::GlyphMaskKey& key, double fx,
                                                     double fy, const keepPage& keep);
  base::Result<text::GlyphMaskRegion> rasterizeLCDGlyph(const text::ParsedFont& font,
                                                        const text::GlyphMaskKey& key, double size,
                                                        double fx, double fy,
                                                        text::Hinting hinting,
                                                        const keepPage& keep);

  std::mutex mu;
  std::unique_ptr<text::GlyphMaskAtlas> atlas;
  std::unique_ptr<text::GlyphMaskRasterizer> rasterizer;
  text::LCDLayout lcdLayout;
  text::LCDFilter lcdFilter;
  AtlasTextures pages{{"glyph mask atlas", "glyph_mask_atlas", proxel::TextureFormat::R8Unorm, 1}};
};

}  // namespace kiv::internal::gpu
