#include "kiv/internal/gpu/glyph_mask_engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "base/numeric.h"
#include "kiv/internal/gpu/text_data.h"
#include "kiv/text/draw.h"
#include "kiv/text/font_source.h"

namespace kiv::internal::gpu {
namespace {

// LCD masks stop above this device size, where subpixel rendering no longer helps.
constexpr double kMaxHintedSize = 48;

// The quarter-pixel bin (0..3) of a fraction in [0, 1).
uint8_t quarterBin(double fraction) {
  return static_cast<uint8_t>(std::min(3, base::SaturatingCast<int>(4 * fraction)));
}

}  // namespace

text::GlyphMaskAtlasConfig defaultGlyphMaskAtlasConfig() {
  return {.Size = 1024, .Padding = 1, .MaxAtlases = 4, .MaxEntries = 8192};
}

GlyphMaskEngine::GlyphMaskEngine(const text::GlyphMaskAtlasConfig& config,
                                 text::LCDLayout lcdLayout)
    : atlas(std::make_unique<text::GlyphMaskAtlas>(config)),
      rasterizer(text::NewGlyphMaskRasterizer()),
      lcdLayout(lcdLayout),
      lcdFilter(text::DefaultLCDFilter()) {}

base::Result<std::vector<GlyphMaskBatch>> GlyphMaskEngine::LayoutText(
    const text::Face* face, std::string_view s, int64_t viewportW, int64_t viewportH, double x,
    double y, const kiv::RGBA& color, const kiv::Matrix& matrix, double /*deviceScale*/,
    const AtlasesInUse& inUse) {
  if (face == nullptr || s.empty()) return std::vector<GlyphMaskBatch>{};
  if (viewportW <= 0 || viewportH <= 0) {
    return base::Errorf("glyph mask layout: empty viewport {}x{}", viewportW, viewportH);
  }
  if (!finiteLayoutInput(x, y, matrix)) {
    return base::Errorf("glyph mask layout: position or transform is not finite");
  }
  if (base::Status drawable = text::CheckFace(*face); !drawable) {
    return base::Errorf("glyph mask layout: {}", drawable.error());
  }
  // Masks are upright device-pixel images at one size: they cannot follow a rotation,
  // skew or flip, nor stretch one axis more than the other.
  if (matrix.B != 0 || matrix.D != 0 || !(matrix.A > 0) || !(matrix.E > 0)) {
    return base::Errorf("glyph mask layout: transform is not an upright scale");
  }
  if (matrix.A != matrix.E) {
    return base::Errorf("glyph mask layout: transform scales x by {} and y by {}", matrix.A,
                        matrix.E);
  }
  const LayoutRun run = layoutRun(*face, matrix);
  // The device size of the largest face the run draws from, by which text is routed here.
  const double largest = text::LargestSize(*face) * matrix.E;
  if (!(largest > 0) || largest > maxGlyphMaskDeviceSize) {
    return base::Errorf("glyph mask layout: device size {} outside (0, {}]", largest,
                        maxGlyphMaskDeviceSize);
  }
  std::lock_guard lock(mu);

  // What masks of the glyphs of one single-source face share; a run mostly draws from
  // one face, so the last one is kept.
  struct sourceState {
    const text::Face* face = nullptr;
    std::shared_ptr<text::ParsedFont> parsed;
    uint64_t fontID = 0;
    double size = 0;  // device pixels
    text::Hinting hinting = text::Hinting::None;
    bool lcd = false;
    int16_t sizeQ4 = 1;
  } src;
  auto select = [&](const text::Face& from) -> base::Status {
    if (src.face == &from) return base::Ok();
    const std::shared_ptr<text::FontSource> source = from.Source();
    src.parsed = source ? source->Parsed() : nullptr;
    if (src.parsed == nullptr) return base::Errorf("glyph mask layout: the face has no parsed font");
    src.face = &from;
    src.fontID = computeFontID(source.get());
    src.size = from.Size() * run.Scale * matrix.E;
    // Masks are the glyph drawer's, drawn at the face's own size: the run's faces must be
    // at the device size, as layoutRun makes them under a uniform scale.
    if (!(std::abs(from.Size() - src.size) <= 1e-9 * src.size)) {
      return base::Errorf("glyph mask layout: face of {} px does not draw at device size {}",
                          from.Size(), src.size);
    }
    // The face's own hinting, as the CPU glyph drawer draws it.
    src.hinting = text::FaceHinting(from);
    // A strike has one coverage per pixel: a font of only bitmaps gives grayscale masks.
    src.lcd = lcdLayout != text::LCDLayoutNone && src.size <= kMaxHintedSize &&
              !text::HasBitmapOnlyFont(from);
    src.sizeQ4 = static_cast<int16_t>(std::clamp<int32_t>(
        base::SaturatingCast<int32_t>(16 * src.size), 1, INT16_MAX));
    return base::Ok();
  };

  std::map<int64_t, size_t> batchOfPage;  // page index -> position in batches
  std::vector<GlyphMaskBatch> batches;
  size_t current = 0;  // the batch of the last glyph placed
  std::optional<base::Error> failure;
  AtlasKeeper keeper(batchOfPage, inUse);
  const keepPage keep = std::ref(keeper);
  const double em = text::LargestSize(*face);
  text::GlyphsWithSource(*run.face, s, [&](const text::Glyph& glyph, const text::Face& from) {
    switch (placeGlyph(matrix, glyph, run.Scale, x, y, em, viewportW, viewportH)) {
      case glyphPlace::stop:
        return false;
      case glyphPlace::skip:
        return true;
      case glyphPlace::visible:
        break;
    }
    if (base::Status st = select(from); !st) {
      failure = st.error();
      return false;
    }
    // Origin in device pixels, split into a whole pixel and its fraction.
    const double dx = matrix.A * (x + glyph.X * run.Scale) + matrix.C;
    const double dy = matrix.E * (y + glyph.Y * run.Scale) + matrix.F;
    // Hinted masks sit on a whole-pixel baseline: fitted at another fraction, a stroke
    // thinner than a pixel can lose both its edges to one row (the bar of an "e") or
    // gain a row (the foot of a "1").
    const bool snapY = src.hinting != text::Hinting::None;
    const double px = std::floor(dx), py = snapY ? std::round(dy) : std::floor(dy);
    // A mask is rasterized at its quarter-pixel bin's own offset, never at the fraction
    // of whichever request came first, so that every context gets the same pixels.
    const uint8_t binX = quarterBin(dx - px), binY = snapY ? 0 : quarterBin(dy - py);
    const double fx = binX / 4.0, fy = binY / 4.0;
    const text::GlyphMaskKey key{.FontID = src.fontID,
                                 .GlyphID = glyph.GID,
                                 .SizeQ4 = src.sizeQ4,
                                 .SubpixelXQ2 = binX,
                                 .SubpixelYQ2 = binY,
                                 .Hinting = src.hinting};
    // A kept mask is found first; only a new one is rasterized and stored.
    base::Result<text::GlyphMaskRegion> region = text::GlyphMaskRegion{};
    if (auto [kept, found] = atlas->Get(key); found) {
      region = kept;
    } else if (src.lcd) {
      region = rasterizeLCDGlyph(*src.parsed, key, src.size, fx, fy, src.hinting, keep);
    } else {
      region = rasterizeGlyph(from, key, fx, fy, keep);
    }
    if (!region) {
      failure = base::Errorf("glyph mask layout: glyph {}: {}", glyph.GID, region.error());
      return false;
    }
    const text::GlyphMaskRegion& r = *region;
    if (r.Width <= 0 || r.Height <= 0) return true;  // blank glyph
    // The bearings hold the bin's offset; with it they give the mask's whole-pixel offset
    // from the origin pixel.
    const float x0 = static_cast<float>(px + std::round(r.BearingX + fx));
    const float y0 = static_cast<float>(py + std::round(fy - r.BearingY));
    const int64_t width = r.IsLCD ? r.Width / 3 : r.Width;
    // Glyphs of a run mostly lie on the page of the glyph before them.
    if (batches.empty() || batches[current].AtlasPageIndex != r.AtlasIndex) {
      auto [it, added] = batchOfPage.try_emplace(r.AtlasIndex, batches.size());
      if (added) batches.emplace_back().AtlasPageIndex = r.AtlasIndex;
      current = it->second;
    }
    GlyphMaskBatch& batch = batches[current];
    batch.IsLCD = batch.IsLCD || r.IsLCD;
    batch.Quads.push_back(GlyphMaskQuad{.X0 = x0,
                                        .Y0 = y0,
                                        .X1 = x0 + static_cast<float>(width),
                                        .Y1 = y0 + static_cast<float>(r.Height),
                                        .U0 = r.U0,
                                        .V0 = r.V0,
                                        .U1 = r.U1,
                                        .V1 = r.V1});
    return true;
  });
  if (failure) return *failure;

  const kiv::Matrix transform = projectTransform(viewportW, viewportH, kiv::Matrix{});
  const auto pageSize = static_cast<float>(atlas->Config().Size);
  for (GlyphMaskBatch& b : batches) {
    b.Transform = transform;
    b.Color = premultiplied(color);
    b.AtlasWidth = pageSize;
    b.AtlasHeight = pageSize;
  }
  return batches;
}

base::Result<text::GlyphMaskRegion> GlyphMaskEngine::storeEvicting(
    const std::function<base::Result<text::GlyphMaskRegion>()>& put, const keepPage& keep) {
  base::Result<text::GlyphMaskRegion> region = put();
  if (region || base::As<text::GlyphMaskAtlasFullError>(region.error()) == nullptr) return region;
  if (!atlas->EvictLeastRecentPage(keep)) return region;
  return put();
}

base::Result<text::GlyphMaskRegion> GlyphMaskEngine::rasterizeGlyph(
    const text::Face& face, const text::GlyphMaskKey& key, double fx, double fy,
    const keepPage& keep) {
  // The CPU glyph drawer's own rasterization, so that masks carry its coverage at every
  // size (bitmap strikes included).
  auto cov = text::RasterizeGlyph(face, key.GlyphID, std::lround(fx * 64), std::lround(fy * 64));
  if (!cov) return base::Errorf("text: glyph mask rasterization failed: {}", cov.error());
  if (cov->Width < 1 || cov->Height < 1) return text::GlyphMaskRegion{};
  // Bearings as the layout reads them: the left edge and the top less the pen fraction.
  return storeEvicting(
      [&] {
        return atlas->Put(key, cov->Coverage, cov->Width, cov->Height,
                          static_cast<float>(static_cast<double>(cov->Left) - fx),
                          static_cast<float>(fy - static_cast<double>(cov->Top)));
      },
      keep);
}

base::Result<text::GlyphMaskRegion> GlyphMaskEngine::rasterizeLCDGlyph(
    const text::ParsedFont& font, const text::GlyphMaskKey& key, double size, double fx, double fy,
    text::Hinting hinting, const keepPage& keep) {
  auto mask =
      rasterizer->RasterizeLCD(font, key.GlyphID, size, fx, fy, hinting, lcdFilter, lcdLayout);
  if (!mask) return base::Errorf("lcd glyph rasterize: {}", mask.error());
  if (!mask->has_value()) return text::GlyphMaskRegion{};
  const text::LCDMaskResult& m = **mask;
  return storeEvicting(
      [&] { return atlas->PutLCD(key, m.Mask, m.Width, m.Height, m.BearingX, m.BearingY); },
      keep);
}

base::Status GlyphMaskEngine::SyncAtlasTextures(strova::Device& device, strova::Queue& queue) {
  std::lock_guard lock(mu);
  return pages.UploadDirty(
      device, queue, atlas->DirtyPages(),
      [&](int64_t i, std::vector<uint8_t>&) {
        const text::GlyphMaskAtlas::PageData page = atlas->PageR8Data(i);
        return AtlasTextures::Pixels{page.Data,
                                     static_cast<uint32_t>(std::max<int64_t>(page.Width, 0))};
      },
      [&](int64_t i) { atlas->MarkClean(i); });
}

std::shared_ptr<strova::TextureView> GlyphMaskEngine::PageTextureView(int64_t index) {
  std::lock_guard lock(mu);
  return pages.View(index);
}

void GlyphMaskEngine::Destroy() {
  std::lock_guard lock(mu);
  pages.Destroy();
  atlas->Clear();
}

}  // namespace kiv::internal::gpu
