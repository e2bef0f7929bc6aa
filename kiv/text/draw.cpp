// CPU text drawing: FreeType loads each glyph and its anti-aliasing rasterizer produces
// the glyph's coverage, which is composited over the destination with a uniform colour:
// a kept glyph's whole block in one call, under a clip first scaled by the clip's coverage
// a row at a time.
//
// Glyphs are rasterized in glyph-local coordinates (the pen position's 26.6 fraction
// only), so neither a far-away pen nor a huge face can overflow FreeType's coordinates.
// The coverage of glyphs up to a moderate size is kept in a process-wide cache keyed by
// font, size, hinting, glyph and pen fraction, so text drawn again costs its blending
// only (each thread finds the small ones again through its own view of the cache);
// larger glyphs are rasterized clipped to the destination and not kept.
#include "kiv/text/draw.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/numeric.h"
#include "base/text.h"
#include "kiv/text/font_source.h"
#include "kiv/text/parser_morlen.h"
#include "kiv/text/source_face.h"
#include "kiv/text/source_layout.h"

namespace kiv::text {
namespace {

using detail::clampDot;
using detail::kMaxDot;

// A run of equal coverage in destination pixels.
struct Span {
  int64_t y, x, len;
  uint8_t coverage;
};

// FreeType's rasterizer reports spans in 16-bit pixel coordinates; glyphs larger than
// that are not drawn (FreeType's own renderer refuses them too).
constexpr int64_t kMaxGlyphExtent = 0x7FFF;

// a − b clamped to the rasterizer's coordinate range.
int64_t relative(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) d = a < b ? -kMaxDot : kMaxDot;
  return std::clamp<int64_t>(d, -2 * kMaxGlyphExtent, 2 * kMaxGlyphExtent);
}

std::string expandTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  const int64_t width = detail::globalTabWidth.load(std::memory_order_relaxed);
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out.append(static_cast<size_t>(std::max<int64_t>(width, 0)), ' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Where a run may draw: the destination's bounds narrowed by the clip's, and the clip's
// coverage when it has one, a block at a time where it can give that.
struct drawArea {
  image::Rectangle bounds;
  const std::function<uint8_t(double, double)>* coverage = nullptr;
  const std::function<bool(int64_t, int64_t, int64_t, int64_t, std::span<uint8_t>)>*
      coverageRect = nullptr;
  bool clipped() const { return coverage != nullptr || coverageRect != nullptr; }
};

// The area's clip coverage of the width × height block whose first pixel is (x0, y0), into
// clip; false, with clip unwritten, where the clip covers the block fully. cov (rows stride
// bytes apart) is the block's own coverage: the per-pixel clip is not asked where it is 0.
bool clipCoverage(const drawArea& area, int64_t x0, int64_t y0, int64_t width, int64_t height,
                  std::span<const uint8_t> cov, int64_t stride, std::vector<uint8_t>& clip) {
  clip.resize(static_cast<size_t>(width * height));
  if (area.coverageRect != nullptr) return (*area.coverageRect)(x0, y0, width, height, clip);
  for (int64_t r = 0; r < height; ++r) {
    const double cy = static_cast<double>(y0 + r) + 0.5;
    for (int64_t i = 0; i < width; ++i) {
      clip[static_cast<size_t>(r * width + i)] =
          cov[static_cast<size_t>(r * stride + i)] == 0
              ? 0
              : (*area.coverage)(static_cast<double>(x0 + i) + 0.5, cy);
    }
  }
  return true;
}

// The scratch a clipped blend works in: the scaled coverage and the clip's.
struct clipScratch {
  std::vector<uint8_t> scaled, clip;
};

// Blends the width × height block of coverage from (x0, y0), rows stride bytes apart, cut
// to the area by the caller, scaled by the area's clip coverage.
void blendBlock(image::DrawableImage& dst, const drawArea& area, int64_t x0, int64_t y0,
                int64_t width, int64_t height, std::span<const uint8_t> cov, int64_t stride,
                image::Color16 colour, clipScratch& scratch) {
  if (area.clipped() &&
      clipCoverage(area, x0, y0, width, height, cov, stride, scratch.clip)) {
    scratch.scaled.resize(static_cast<size_t>(width * height));
    for (int64_t r = 0; r < height; ++r) {
      for (int64_t i = 0; i < width; ++i) {
        const auto at = static_cast<size_t>(r * width + i);
        scratch.scaled[at] = static_cast<uint8_t>(
            uint32_t{cov[static_cast<size_t>(r * stride + i)]} * scratch.clip[at] / 255);
      }
    }
    cov = scratch.scaled;
    stride = width;
  }
  dst.BlendCoverageRect(x0, y0, width, height, cov, stride, colour);
}

void composite(image::DrawableImage& dst, const drawArea& area, const std::vector<Span>& spans,
               image::Color16 colour) {
  std::vector<uint8_t> row;
  clipScratch scratch;
  const image::Rectangle& bounds = area.bounds;
  for (const Span& s : spans) {
    if (s.coverage == 0 || s.len <= 0 || s.y < bounds.MinY || s.y >= bounds.MaxY) continue;
    const int64_t x0 = std::max(s.x, bounds.MinX), x1 = std::min(s.x + s.len, bounds.MaxX);
    if (x0 >= x1) continue;
    row.assign(static_cast<size_t>(x1 - x0), s.coverage);
    blendBlock(dst, area, x0, s.y, x1 - x0, 1, row, x1 - x0, colour, scratch);
  }
}

// A glyph's coverage at one pen fraction, placed relative to the pen's whole pixel.
struct glyphCoverage {
  int64_t left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> cov;  // width × height, rows top to bottom
};

// The glyph's block cut to the area, blended in one call.
void compositeCoverage(image::DrawableImage& dst, const drawArea& area, const glyphCoverage& g,
                       int64_t ix, int64_t iy, image::Color16 colour, clipScratch& scratch) {
  const int64_t x0 = ix + g.left, y0 = iy + g.top;
  const int64_t r0 = std::max<int64_t>(area.bounds.MinY - y0, 0);
  const int64_t r1 = std::min<int64_t>(area.bounds.MaxY - y0, g.height);
  const int64_t c0 = std::max<int64_t>(area.bounds.MinX - x0, 0);
  const int64_t c1 = std::min<int64_t>(area.bounds.MaxX - x0, g.width);
  if (r0 >= r1 || c0 >= c1) return;
  blendBlock(dst, area, x0 + c0, y0 + r0, c1 - c0, r1 - r0,
             std::span<const uint8_t>(g.cov).subspan(static_cast<size_t>(r0 * g.width + c0)),
             g.width, colour, scratch);
}

// Glyphs at most this many pixels in area are kept; larger ones are rare and costly to
// keep, and are drawn clipped instead.
constexpr int64_t kMaxKeptGlyphArea = 256 * 256;
// The bytes of coverage the cache keeps before it starts over.
constexpr size_t kCoverageCacheBytes = size_t{32} << 20;

// Rendered glyphs of every Draw, shared by all threads.
class coverageCache {
 public:
  struct Key {
    uint64_t font;  // the parsed font's serial
    uint64_t rest;  // 26.6 size, hinting, pen fractions and glyph, packed
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return static_cast<size_t>((k.font * 0x9E3779B97F4A7C15ull) ^ (k.rest * 0xC2B2AE3D27D4EB4Full));
    }
  };

  static Key MakeKey(uint64_t font, int64_t size26_6, Hinting hinting, GlyphID gid, int64_t fx,
                     int64_t fy) {
    return {font, static_cast<uint64_t>(size26_6) << 32 | static_cast<uint64_t>(hinting) << 28 |
                      static_cast<uint64_t>(fx) << 22 | static_cast<uint64_t>(fy) << 16 | gid};
  }

  std::shared_ptr<const glyphCoverage> Find(const Key& k) {
    std::lock_guard lock(mu_);
    const auto it = map_.find(k);
    if (it == map_.end()) {
      misses.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    hits.fetch_add(1, std::memory_order_relaxed);
    return it->second;
  }

  void Put(const Key& k, std::shared_ptr<const glyphCoverage> g) {
    const size_t cost = g->cov.size() + sizeof(glyphCoverage) + 64;
    std::lock_guard lock(mu_);
    if (bytes_ + cost > kCoverageCacheBytes) {
      map_.clear();
      bytes_ = 0;
    }
    if (map_.try_emplace(k, std::move(g)).second) bytes_ += cost;
  }

  std::atomic<uint64_t> hits{0}, misses{0}, threadHits{0};

 private:
  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<const glyphCoverage>, KeyHash> map_;
  size_t bytes_ = 0;
};

coverageCache& globalCoverageCache() {
  static coverageCache* const cache = new coverageCache;  // outlives every Draw
  return *cache;
}

// A thread's own direct-mapped view of the cache's small glyphs, so that drawing text
// again finds each glyph without the cache's lock or a reference count. An entry keeps
// its glyph alive after the cache lets it go; a key names one coverage for good, so
// what an entry holds is never stale.
class coverageMemo {
 public:
  // Glyphs larger than this are not kept here, which bounds what a thread holds (8 MiB).
  static constexpr size_t kMaxBytes = 64 * 64;

  const glyphCoverage* Find(const coverageCache::Key& k) const {
    for (const entry& e : buckets_[slot(k)]) {
      if (e.glyph && e.key == k) return e.glyph.get();
    }
    return nullptr;
  }
  void Put(const coverageCache::Key& k, const std::shared_ptr<const glyphCoverage>& g) {
    if (g->cov.size() > kMaxBytes) return;
    // Four ways, the newest first: a glyph drawn at several sizes or pen fractions, or
    // glyphs whose keys meet, do not push each other out on every line.
    bucket& b = buckets_[slot(k)];
    std::move_backward(b.begin(), b.end() - 1, b.end());
    b[0] = entry{k, g};
  }

 private:
  static constexpr int kBucketBits = 9;
  struct entry {
    coverageCache::Key key{};
    std::shared_ptr<const glyphCoverage> glyph;
  };
  using bucket = std::array<entry, 4>;
  // The hash mixed once more, so that every field of the key reaches the bits taken (the
  // hash's low bits miss the size, its high ones spread pen fractions poorly).
  static size_t slot(const coverageCache::Key& k) {
    uint64_t h = coverageCache::KeyHash{}(k);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h >> (64 - kBucketBits);
  }
  std::array<bucket, size_t{1} << kBucketBits> buckets_;
};

coverageMemo& threadCoverageMemo() {
  thread_local coverageMemo memo;
  return memo;
}

struct SpanSink {
  std::vector<Span>* out;
  int64_t ix, iy;  // the pen's whole-pixel position in the destination
};

// FreeType rows grow upwards from the pen: row r is destination row iy − r − 1.
void collectSpans(int y, int count, const FT_Span* spans, void* user) {
  auto* sink = static_cast<SpanSink*>(user);
  for (int i = 0; i < count; i++) {
    sink->out->push_back(Span{sink->iy - y - 1, sink->ix + spans[i].x, spans[i].len,
                              spans[i].coverage});
  }
}

// The outline in the face's slot moved in place by the pen's fractional position (fx, fy
// in 26.6, y-down) and then by whole pixels so that its box starts at (0, 0): FreeType's
// coverage arithmetic differs slightly for negative coordinates, and its own glyph
// renderer also works from the box's corner. None when the glyph is too large to draw.
struct placedOutline {
  FT_Pos sx, sy;  // the whole pixels moved back, y-up
  FT_Pos w, h;    // the box in pixels
};
std::optional<placedOutline> placeOutline(FT_GlyphSlot slot, FT_Pos fx, FT_Pos fy) {
  FT_Outline* outline = &slot->outline;
  FT_Outline_Translate(outline, fx, -fy);
  FT_BBox cbox;
  FT_Outline_Get_CBox(outline, &cbox);
  constexpr FT_Pos kLimit = kMaxGlyphExtent * 64;
  if (cbox.xMin < -kLimit || cbox.yMin < -kLimit || cbox.xMax > kLimit || cbox.yMax > kLimit ||
      cbox.xMax - cbox.xMin > kLimit || cbox.yMax - cbox.yMin > kLimit) {
    return std::nullopt;
  }
  const FT_Pos sx = cbox.xMin >> 6, sy = cbox.yMin >> 6;
  FT_Outline_Translate(outline, -sx * 64, -sy * 64);
  return placedOutline{sx, sy, ((cbox.xMax + 63) >> 6) - sx, ((cbox.yMax + 63) >> 6) - sy};
}

void renderSpans(FT_GlyphSlot slot, FT_BBox clip, FT_SpanFunc fn, void* user) {
  FT_Raster_Params params{};
  params.source = &slot->outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = fn;
  params.user = user;
  params.clip_box = clip;
  FT_Outline_Render(slot->library, &slot->outline, &params);
}

// Rasterizes a placed outline into spans clipped to bounds; (ix, iy) is the pen's pixel.
void rasterizeClipped(FT_GlyphSlot slot, const placedOutline& p, int64_t ix, int64_t iy,
                      const image::Rectangle& bounds, std::vector<Span>& spans) {
  const int64_t ox = ix + p.sx, oy = iy - p.sy;  // destination pixel of the new origin
  FT_BBox clip;
  clip.xMin = std::max<FT_Pos>(relative(bounds.MinX, ox), 0);
  clip.xMax = std::min<FT_Pos>(relative(bounds.MaxX, ox), p.w);
  clip.yMin = std::max<FT_Pos>(relative(oy, bounds.MaxY), 0);
  clip.yMax = std::min<FT_Pos>(relative(oy, bounds.MinY), p.h);
  if (clip.xMin >= clip.xMax || clip.yMin >= clip.yMax) return;
  SpanSink sink{&spans, ox, oy};
  renderSpans(slot, clip, collectSpans, &sink);
}

// FreeType rows grow upwards from the box's corner: row y is coverage row h − 1 − y.
void fillCoverage(int y, int count, const FT_Span* spans, void* user) {
  auto* g = static_cast<glyphCoverage*>(user);
  uint8_t* row = g->cov.data() + (g->height - 1 - y) * g->width;
  for (int i = 0; i < count; i++) std::fill_n(row + spans[i].x, spans[i].len, spans[i].coverage);
}

// The whole coverage of a placed outline, unclipped.
std::shared_ptr<const glyphCoverage> rasterizeWhole(FT_GlyphSlot slot, const placedOutline& p) {
  auto g = std::make_shared<glyphCoverage>();
  g->left = p.sx;
  g->top = -p.sy - p.h;
  g->width = std::max<FT_Pos>(p.w, 0);
  g->height = std::max<FT_Pos>(p.h, 0);
  if (g->width == 0 || g->height == 0) return g;
  g->cov.assign(static_cast<size_t>(g->width * g->height), 0);
  renderSpans(slot, FT_BBox{0, 0, p.w, p.h}, fillCoverage, g.get());
  return g;
}

// Copies a bitmap glyph (fonts without outlines) into spans at whole-pixel position.
void copyBitmap(FT_GlyphSlot slot, int64_t ix, int64_t iy, std::vector<Span>& spans) {
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO) return;
  for (unsigned row = 0; row < bm.rows; row++) {
    const unsigned char* line = bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch;
    for (unsigned col = 0; col < bm.width; col++) {
      uint8_t cov = bm.pixel_mode == FT_PIXEL_MODE_GRAY
                        ? line[col]
                        : ((line[col / 8] >> (7 - col % 8)) & 1) * 255;
      if (cov == 0) continue;
      spans.push_back(
          Span{iy - slot->bitmap_top + row, ix + slot->bitmap_left + col, 1, cov});
    }
  }
}

void drawFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
              const Face& face, image::Color16 colour, double x, double y);

void drawSourceFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
                    const sourceFace& face, image::Color16 colour, double x, double y) {
  std::shared_ptr<ParsedFont> parsed = face.parsed();
  const detail::morlenParsedFont* font = detail::morlenFont(parsed);
  if (font == nullptr || !CheckFaceSize(face.Size())) return;
  const image::Rectangle& bounds = area.bounds;
  if (bounds.MinX >= bounds.MaxX || bounds.MinY >= bounds.MaxY) return;

  // The pen in 26.6 destination pixels, y-down.
  const int64_t dotX = clampDot(base::SaturatingCast<int64_t>(x * 64));
  const int64_t dotY = clampDot(base::SaturatingCast<int64_t>(y * 64));
  const int64_t iy = dotY >> 6;
  const FT_Pos fy = dotY & 63;
  const int64_t size26_6 = detail::layoutSize26_6(face);
  const FT_Int32 flags = detail::loadFlags(detail::layoutHinting(face), font->scalable());

  const Hinting hinting = detail::layoutHinting(face);
  const uint64_t serial = font->serial();
  coverageCache& cache = globalCoverageCache();
  coverageMemo& memo = threadCoverageMemo();
  uint64_t memoHits = 0;  // counted as the cache's hits once the run is drawn
  std::vector<Span> spans;
  clipScratch scratch;
  (void)detail::layoutSourceFace(text, face, *font, dotX, [&](const detail::laidGlyph& g) {
    const int64_t ix = g.pen >> 6;
    // A glyph whose box lies wholly outside the area is neither loaded nor rasterized,
    // and once the pen is past the right edge, no later glyph comes back.
    if (static_cast<double>(g.pen) / 64 - 2 * face.Size() > static_cast<double>(bounds.MaxX)) {
      return false;
    }
    if (!g.bounds.Empty()) {
      const double gx = static_cast<double>(g.pen) / 64, gy = static_cast<double>(dotY) / 64;
      if (gx + g.bounds.MaxX + 1 < static_cast<double>(bounds.MinX) ||
          gx + g.bounds.MinX - 1 > static_cast<double>(bounds.MaxX) ||
          gy + g.bounds.MaxY + 1 < static_cast<double>(bounds.MinY) ||
          gy + g.bounds.MinY - 1 > static_cast<double>(bounds.MaxY)) {
        return true;
      }
    } else if (g.rune == U' ' || g.rune == U'\t') {
      return true;
    }
    const coverageCache::Key key =
        coverageCache::MakeKey(serial, size26_6, hinting, g.gid, g.pen & 63, fy);
    if (const glyphCoverage* mine = memo.Find(key)) {
      ++memoHits;
      compositeCoverage(dst, area, *mine, ix, iy, colour, scratch);
      return true;
    }
    std::shared_ptr<const glyphCoverage> kept = cache.Find(key);
    if (kept) memo.Put(key, kept);
    if (!kept) {
      spans.clear();
      auto lock = font->Lock();
      if (font->setSizeLocked(size26_6) != 0 || font->loadGlyphLocked(g.gid, flags) != 0) {
        return true;
      }
      const FT_GlyphSlot slot = font->faceLocked()->glyph;
      if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        font->invalidateSlotLocked();  // the outline is moved in place
        const std::optional<placedOutline> placed = placeOutline(slot, g.pen & 63, fy);
        if (!placed) return true;
        if (placed->w * placed->h <= kMaxKeptGlyphArea) {
          kept = rasterizeWhole(slot, *placed);
          cache.Put(key, kept);
          memo.Put(key, kept);
        } else {
          rasterizeClipped(slot, *placed, ix, iy, bounds, spans);
        }
      } else if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
        copyBitmap(slot, ix, iy, spans);
      }
    }
    if (kept) {
      compositeCoverage(dst, area, *kept, ix, iy, colour, scratch);
    } else {
      composite(dst, area, spans, colour);
    }
    return true;
  });
  cache.hits.fetch_add(memoHits, std::memory_order_relaxed);
  cache.threadHits.fetch_add(memoHits, std::memory_order_relaxed);
}

// The advance of the first glyph face lays out for one character (0 when none).
double firstAdvance(const Face& face, std::string_view oneChar) {
  double advance = 0;
  face.Glyphs(oneChar, [&](const Glyph& g) {
    advance = g.Advance;
    return false;
  });
  return advance;
}

void drawMultiFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
                   const MultiFace& face, image::Color16 colour, double x, double y) {
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    std::string_view oneChar = text.substr(i, d.size);
    i += d.size;
    const Face& chosen = face.FaceFor(d.rune);
    double advance = firstAdvance(chosen, oneChar);
    drawFace(dst, area, oneChar, chosen, colour, x, y);
    x += advance;
  }
}

void drawFilteredFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
                      const FilteredFace& face, image::Color16 colour, double x, double y) {
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    std::string_view oneChar = text.substr(i, d.size);
    i += d.size;
    if (!face.Allows(d.rune)) continue;
    double advance = firstAdvance(face.Inner(), oneChar);
    drawFace(dst, area, oneChar, face.Inner(), colour, x, y);
    x += advance;
  }
}

void drawFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
              const Face& face, image::Color16 colour, double x, double y) {
  if (const auto* f = dynamic_cast<const sourceFace*>(&face)) {
    drawSourceFace(dst, area, text, *f, colour, x, y);
  } else if (const auto* f = dynamic_cast<const MultiFace*>(&face)) {
    drawMultiFace(dst, area, text, *f, colour, x, y);
  } else if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) {
    drawFilteredFace(dst, area, text, *f, colour, x, y);
  }
}

}  // namespace

base::Result<GlyphCoverage> RasterizeGlyph(const Face& face, GlyphID gid, int64_t fx,
                                           int64_t fy) {
  const auto* f = dynamic_cast<const sourceFace*>(&face);
  if (f == nullptr) return base::NewError("text: glyph coverage needs a face of one source");
  std::shared_ptr<ParsedFont> parsed = f->parsed();
  const detail::morlenParsedFont* font = detail::morlenFont(parsed);
  if (font == nullptr) return base::NewError("text: glyph coverage: the face has no drawable font");
  if (base::Status st = CheckFaceSize(f->Size()); !st) return st.error();
  fx = std::clamp<int64_t>(fx, 0, 63), fy = std::clamp<int64_t>(fy, 0, 63);
  const int64_t size26_6 = detail::layoutSize26_6(*f);
  const Hinting hinting = detail::layoutHinting(*f);
  const coverageCache::Key key =
      coverageCache::MakeKey(font->serial(), size26_6, hinting, gid, fx, fy);
  coverageCache& cache = globalCoverageCache();
  std::shared_ptr<const glyphCoverage> kept = cache.Find(key);
  std::vector<Span> spans;
  if (!kept) {
    auto lock = font->Lock();
    if (FT_Error err = font->setSizeLocked(size26_6); err != 0) {
      return base::Errorf("text: glyph coverage: {}", detail::freetypeError(err));
    }
    if (FT_Error err = font->loadGlyphLocked(gid, detail::loadFlags(hinting, font->scalable()));
        err != 0) {
      return base::Errorf("text: glyph coverage of glyph {}: {}", gid, detail::freetypeError(err));
    }
    const FT_GlyphSlot slot = font->faceLocked()->glyph;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
      font->invalidateSlotLocked();  // the outline is moved in place
      const std::optional<placedOutline> placed = placeOutline(slot, fx, fy);
      if (!placed || placed->w * placed->h > kMaxKeptGlyphArea) {
        return base::Errorf("text: glyph {} is too large for its coverage to be kept", gid);
      }
      kept = rasterizeWhole(slot, *placed);
      cache.Put(key, kept);
    } else if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
      copyBitmap(slot, 0, 0, spans);
    }
  }
  GlyphCoverage out;
  if (kept) {
    out.Left = kept->left, out.Top = kept->top, out.Width = kept->width, out.Height = kept->height;
    out.Coverage = kept->cov;
    return out;
  }
  if (spans.empty()) return out;
  int64_t minX = spans[0].x, maxX = minX, minY = spans[0].y, maxY = minY;
  for (const Span& sp : spans) {
    minX = std::min(minX, sp.x), maxX = std::max(maxX, sp.x + sp.len);
    minY = std::min(minY, sp.y), maxY = std::max(maxY, sp.y + 1);
  }
  out.Left = minX, out.Top = minY, out.Width = maxX - minX, out.Height = maxY - minY;
  out.Coverage.assign(static_cast<size_t>(out.Width * out.Height), 0);
  for (const Span& sp : spans) {
    std::fill_n(out.Coverage.begin() + (sp.y - minY) * out.Width + (sp.x - minX), sp.len,
                sp.coverage);
  }
  return out;
}

namespace detail {
CoverageCacheStats coverageCacheStats() {
  const coverageCache& c = globalCoverageCache();
  return {c.hits.load(std::memory_order_relaxed), c.misses.load(std::memory_order_relaxed),
          c.threadHits.load(std::memory_order_relaxed)};
}
}  // namespace detail

std::pair<double, double> Measure(std::string_view text, const Face* face) {
  if (text.empty() || face == nullptr) return {0, 0};
  // Tabs expanded as Draw expands them; a single-source face's Advance is the layout
  // that draws it, kerned and hinted, so that measured text ends where its drawing does.
  return {face->Advance(expandTabs(text)), face->Metrics().LineHeight()};
}

void Draw(image::DrawableImage& dst, std::string_view text, const Face* face,
          image::Color16 colour, double x, double y, const DrawClip* clip) {
  if (text.empty() || face == nullptr) return;
  drawArea area{dst.Bounds()};
  if (clip != nullptr) {
    area.bounds.MinX = std::max(area.bounds.MinX, clip->Bounds.MinX);
    area.bounds.MinY = std::max(area.bounds.MinY, clip->Bounds.MinY);
    area.bounds.MaxX = std::min(area.bounds.MaxX, clip->Bounds.MaxX);
    area.bounds.MaxY = std::min(area.bounds.MaxY, clip->Bounds.MaxY);
    if (clip->Coverage) area.coverage = &clip->Coverage;
    if (clip->CoverageRect) area.coverageRect = &clip->CoverageRect;
  }
  drawFace(dst, area, expandTabs(text), *face, colour, x, y);
}

}  // namespace kiv::text
