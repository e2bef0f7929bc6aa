/*
 * Turns a string into textured quads over distance-field atlases and keeps the GPU copies of those
 * atlases current. LayoutText walks the glyphs, finds each one's field in the atlas manager or has
 * it generated, and groups the quads by atlas. New fields change atlas pixels, so
 * SyncAtlasTextures has to run after layout and before the batches are drawn. The atlas manager,
 * the outline extractor and the textures are shared state, and the methods defined here hold one
 * mutex for as long as they use them.
 */
#include "kiv/internal/gpu/msdf_text_engine.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "kiv/internal/gpu/float32.h"
#include "kiv/internal/gpu/text_data.h"
#include "kiv/text/font_source.h"

namespace kiv::internal::gpu {

text::msdf::AtlasConfig defaultMSDFAtlasConfig() {
  return {.Size = 1024, .GlyphSize = 64, .Padding = 2, .MaxAtlases = 8};
}

GPUTextEngine::GPUTextEngine(const text::msdf::AtlasConfig& config)
    : atlasManager(std::make_unique<text::msdf::AtlasManager>(config)),
      extractor(text::NewOutlineExtractor()) {
  // Only Range is replaced; the other generator settings are read back and kept. This has to
  // happen before the first field is generated, because LayoutText gives every batch the pxRange
  // that is paired with this range.
  text::msdf::Config generator = atlasManager->Generator().GetConfig();
  generator.Range = fieldRange;
  atlasManager->Generator().SetConfig(generator);
}

base::Result<std::vector<TextBatch>> GPUTextEngine::LayoutText(
    const text::Face* face, std::string_view s, int64_t viewportW, int64_t viewportH, double x,
    double y, const kiv::RGBA& color, const kiv::Matrix& matrix, double /*deviceScale*/,
    const AtlasesInUse& inUse) {
  // Tested before the viewport, so having nothing to draw is a success with no batches even when
  // the viewport is 0x0.
  if (face == nullptr || s.empty()) return std::vector<TextBatch>{};
  if (viewportW <= 0 || viewportH <= 0) {
    return base::Errorf("msdf layout: empty viewport {}x{}", viewportW, viewportH);
  }
  if (!finiteLayoutInput(x, y, matrix)) {
    return base::Errorf("msdf layout: position or transform is not finite");
  }
  // Fields are made from outlines, which a font of only bitmaps does not have: such text
  // is left to the routes that draw strikes.
  if (base::Status drawable = text::CheckFace(*face, false); !drawable) {
    return base::Errorf("msdf layout: {}", drawable.error());
  }
  // Held to the end of the run, so no other thread can evict or clear an atlas between two of its
  // glyphs. The mutex is not recursive: nothing called from here on, inUse included, may call a
  // locking method of this engine.
  std::lock_guard lock(mu);
  const LayoutRun run = layoutRun(*face, matrix);

  // The font of the single-source face a glyph comes from; a run mostly draws from one
  // face, so the last one is kept.
  struct sourceState {
    const text::Face* face = nullptr;
    // Shared ownership keeps the parsed font alive while later glyphs of the run read outlines
    // from it.
    std::shared_ptr<text::ParsedFont> parsed;
    uint64_t fontID = 0;
    double g = 0;  // user units per pixel of the 64-pixel outline
  } src;

  int64_t glyphs = 0, quads = 0, outlineSkip = 0, boundsSkip = 0;
  std::map<int64_t, size_t> batchOfAtlas;  // atlas index -> position in batches
  std::vector<TextBatch> batches;
  std::optional<base::Error> failure;
  AtlasKeeper keep(batchOfAtlas, inUse);
  const double em = text::LargestSize(*face);
  text::GlyphsWithSource(*run.face, s, [&](const text::Glyph& glyph, const text::Face& from) {
    ++glyphs;
    switch (placeGlyph(matrix, glyph, run.Scale, x, y, em, viewportW, viewportH)) {
      case glyphPlace::stop:
        // Ends the walk without setting failure, so the quads gathered so far are still returned
        // as a success.
        return false;
      case glyphPlace::skip:
        ++boundsSkip;
        return true;
      case glyphPlace::visible:
        break;
    }
    if (src.face != &from) {
      const std::shared_ptr<text::FontSource> source = from.Source();
      src.parsed = source ? source->Parsed() : nullptr;
      if (src.parsed == nullptr) {
        failure = base::Errorf("msdf layout: the face has no parsed font");
        return false;
      }
      src.face = &from;
      src.fontID = computeFontID(source.get());
      // Plane bounds are pixels of the 64-pixel outline; the face's user size turns them
      // into user units.
      src.g = from.Size() * run.Scale / static_cast<double>(msdfSize);
    }
    // With a face size of 32 and a run scale of 0.5, g is 32 * 0.5 / 64 = 0.25, so plane bounds of
    // -2 to 42 pixels reach from 0.5 user units before the pen to 10.5 after it.
    const double g = src.g;
    const text::ParsedFont* parsed = src.parsed.get();
    const uint64_t fontID = src.fontID;
    const text::msdf::GlyphKey key{fontID, glyph.GID, static_cast<int16_t>(msdfSize)};
    // The outline is read only for a glyph the atlas does not hold yet.
    std::optional<text::msdf::Region> held = atlasManager->Lookup(key);
    base::Result<text::GlyphOutline> outline = text::GlyphOutline{};
    if (!held) {
      outline = extractor->ExtractOutline(*parsed, glyph.GID, static_cast<double>(msdfSize));
      if (!outline) {
        failure = base::Errorf("msdf layout: outline of glyph {}: {}", glyph.GID, outline.error());
        return false;
      }
      if (outline->IsEmpty()) {
        ++outlineSkip;
        return true;
      }
    }
    base::Result<text::msdf::Region> region =
        held ? base::Result<text::msdf::Region>(*held) : atlasManager->Get(key, &*outline);
    // Every atlas full: empty the least recently used one that nothing drawn later samples.
    if (!region && base::As<text::msdf::AtlasFullError>(region.error()) != nullptr &&
        atlasManager->EvictLeastRecentAtlas(std::ref(keep))) {
      // Tried once more only. Other errors skip the eviction, and when no atlas may be emptied
      // region still holds the full-atlas error, which fails the run just below.
      region = atlasManager->Get(key, &*outline);
    }
    if (!region) {
      failure = base::Errorf("msdf layout: atlas for glyph {}: {}", glyph.GID, region.error());
      return false;
    }
    const text::msdf::Region& r = *region;
    if (r.PlaneMinX >= r.PlaneMaxX || r.PlaneMinY >= r.PlaneMaxY) {
      ++boundsSkip;
      return true;
    }
    // The map turns an atlas index into a position in batches. Glyphs from atlases 0, 2, 0 give
    // batches[0] for atlas 0 with two quads and batches[1] for atlas 2 with one; for an atlas
    // already present the size passed here is ignored.
    auto [it, added] = batchOfAtlas.try_emplace(r.AtlasIndex, batches.size());
    if (added) batches.emplace_back().AtlasIndex = r.AtlasIndex;
    const double penX = x + glyph.X * run.Scale;
    const double penY = y + glyph.Y * run.Scale;
    batches[it->second].Quads.push_back(TextQuad{
        .X0 = toFloat32(penX + r.PlaneMinX * g),
        .Y0 = toFloat32(penY + r.PlaneMinY * g),
        .X1 = toFloat32(penX + r.PlaneMaxX * g),
        .Y1 = toFloat32(penY + r.PlaneMaxY * g),
        .U0 = r.U0,
        .V0 = r.V0,
        .U1 = r.U1,
        .V1 = r.V1,
    });
    ++quads;
    return true;
  });
  // The quads are dropped as a whole, but fields generated before the failure are not taken back
  // out of the atlases.
  if (failure) return *failure;

  const std::shared_ptr<base::Logger> log = Logger();
  // Failed runs have returned by now, so the counts describe complete results. atlasSkip is a
  // constant 0 because an atlas failure ends the run instead of skipping the glyph.
  if (log->Enabled(base::LogLevel::kInfo)) {
    log->Info("LayoutText result", {{"text", s},
                                    {"glyphs", glyphs},
                                    {"quads", quads},
                                    {"outlineSkip", outlineSkip},
                                    {"atlasSkip", int64_t{0}},
                                    {"boundsSkip", boundsSkip},
                                    {"viewport", fmt::format("{}x{}", viewportW, viewportH)}});
  }
  const kiv::Matrix transform = projectTransform(viewportW, viewportH, matrix);
  const auto atlasSize = static_cast<float>(atlasManager->Config().Size);
  for (TextBatch& b : batches) {
    b.Color = color;
    b.Transform = transform;
    b.PxRange = pxRange;
    b.AtlasSize = atlasSize;
  }
  return batches;
}

std::vector<int64_t> GPUTextEngine::DirtyAtlases() {
  // The result is a snapshot: a layout on another thread can dirty more atlases as soon as the
  // lock is released.
  std::lock_guard lock(mu);
  return atlasManager->DirtyAtlases();
}

GPUTextEngine::AtlasData GPUTextEngine::AtlasRGBAData(int64_t index) {
  std::lock_guard lock(mu);
  const text::msdf::Atlas* atlas = atlasManager->GetAtlas(index);
  if (atlas == nullptr) return {};
  return {rgbToRGBA(atlas->Data, atlas->Size, atlas->Size), atlas->Size, atlas->Size};
}

void GPUTextEngine::MarkClean(int64_t index) {
  std::lock_guard lock(mu);
  atlasManager->MarkClean(index);
}

base::Status GPUTextEngine::SyncAtlasTextures(strova::Device& device, strova::Queue& queue) {
  // One lock spans reading the pixels, uploading them and marking the atlas clean. Otherwise a
  // field added between the read and the mark would be flagged clean without ever reaching the
  // texture.
  std::lock_guard lock(mu);
  return textures.UploadDirty(
      device, queue, atlasManager->DirtyAtlases(),
      [&](int64_t i, std::vector<uint8_t>& rgba) {
        const text::msdf::Atlas* atlas = atlasManager->GetAtlas(i);
        if (atlas == nullptr || atlas->Size <= 0) return AtlasTextures::Pixels{};
        // Converted into the buffer that UploadDirty supplies, so the pixels outlive this
        // callback.
        rgba = rgbToRGBA(atlas->Data, atlas->Size, atlas->Size);
        return AtlasTextures::Pixels{rgba, static_cast<uint32_t>(atlas->Size)};
      },
      [&](int64_t i) { atlasManager->MarkClean(i); });
}

std::shared_ptr<strova::TextureView> GPUTextEngine::AtlasTextureView(int64_t index) {
  std::lock_guard lock(mu);
  return textures.View(index);
}

void GPUTextEngine::Destroy() {
  // Textures and atlases go under the same lock, so no layout or upload sees one without the
  // other. Batches laid out earlier must not be drawn afterwards, since their atlas coordinates
  // refer to emptied atlases.
  std::lock_guard lock(mu);
  textures.Destroy();
  atlasManager->Clear();
}

}  // namespace kiv::internal::gpu
