// CPU text drawing: FreeType loads each glyph and its anti-aliasing rasterizer produces
// the glyph's coverage, which is composited over the destination with a uniform colour:
// a kept glyph's whole block in one call, under a clip first scaled by the clip's coverage
// a row at a time.
//
// Fonts of only bitmaps draw their strike bitmaps: as they are at a strike's own size,
// else resampled (bilinear, averaged over the texels a pixel spans when shrinking) by the
// size over the strike's, or under any affine map (DrawStrikes). Colour strikes keep their
// own premultiplied colours, faded by the text colour's alpha.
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

// text with each tab as tab-width spaces: text itself when it has none (no copy), else
// written into out.
std::string_view expandTabs(std::string_view text, std::string& out) {
  if (text.find('\t') == std::string_view::npos) return text;
  const int64_t width = detail::globalTabWidth.load(std::memory_order_relaxed);
  out.clear();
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

// A glyph's image at one pen fraction, placed relative to the pen's whole pixel (or, for a
// strike bitmap as loaded, in the strike's pixels relative to the glyph origin): coverage
// that the text colour is drawn through, or a colour glyph's own colours.
struct glyphCoverage {
  int64_t left = 0, top = 0, width = 0, height = 0;
  bool color = false;
  std::vector<uint8_t> cov;   // width × height, rows top to bottom; coverage glyphs
  std::vector<uint8_t> rgba;  // 4 × width × height premultiplied R, G, B, A; colour glyphs
  size_t bytes() const { return cov.size() + rgba.size(); }
};

// Composites the width × height block of premultiplied RGBA pixels from (x0, y0), rows
// stride bytes apart, over dst, each faded by alpha (16-bit) and the area's clip coverage.
void blendColourBlock(image::DrawableImage& dst, const drawArea& area, int64_t x0, int64_t y0,
                      int64_t width, int64_t height, std::span<const uint8_t> rgba, int64_t stride,
                      uint16_t alpha, clipScratch& scratch) {
  if (alpha == 0) return;
  bool clipped = false;
  if (area.clipped()) {
    // The block's own alpha, so that the clip is not asked where nothing is drawn.
    scratch.scaled.resize(static_cast<size_t>(width * height));
    for (int64_t r = 0; r < height; ++r) {
      for (int64_t i = 0; i < width; ++i) {
        scratch.scaled[static_cast<size_t>(r * width + i)] =
            rgba[static_cast<size_t>(r * stride + 4 * i + 3)];
      }
    }
    clipped = clipCoverage(area, x0, y0, width, height, scratch.scaled, width, scratch.clip);
  }
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t i = 0; i < width; ++i) {
      const uint8_t* p = &rgba[static_cast<size_t>(r * stride + 4 * i)];
      if (p[3] == 0) continue;  // premultiplied: nothing to draw
      uint32_t m = alpha;
      if (clipped) m = m * scratch.clip[static_cast<size_t>(r * width + i)] / 255;
      if (m == 0) continue;
      const image::Color16 src = image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]);
      const int64_t x = x0 + i, y = y0 + r;
      dst.Set(x, y, image::OverMasked(dst.At(x, y), src, m));
    }
  }
}

// The glyph's block cut to the area and blended in one call, for a clipped area or a
// colour glyph; compositeCoverage's common case stays small enough to inline.
[[gnu::noinline]] void compositeBlock(image::DrawableImage& dst, const drawArea& area,
                                      const glyphCoverage& g, int64_t x0, int64_t y0,
                                      int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                                      image::Color16 colour, clipScratch& scratch) {
  if (g.color) {
    blendColourBlock(dst, area, x0 + c0, y0 + r0, c1 - c0, r1 - r0,
                     std::span<const uint8_t>(g.rgba).subspan(
                         static_cast<size_t>(4 * (r0 * g.width + c0))),
                     4 * g.width, colour.A, scratch);
    return;
  }
  blendBlock(dst, area, x0 + c0, y0 + r0, c1 - c0, r1 - r0,
             std::span<const uint8_t>(g.cov).subspan(static_cast<size_t>(r0 * g.width + c0)),
             g.width, colour, scratch);
}

// The glyph's block cut to the area, blended in one call.
inline void compositeCoverage(image::DrawableImage& dst, const drawArea& area,
                              const glyphCoverage& g, int64_t ix, int64_t iy,
                              image::Color16 colour, clipScratch& scratch) {
  const int64_t x0 = ix + g.left, y0 = iy + g.top;
  const int64_t r0 = std::max<int64_t>(area.bounds.MinY - y0, 0);
  const int64_t r1 = std::min<int64_t>(area.bounds.MaxY - y0, g.height);
  const int64_t c0 = std::max<int64_t>(area.bounds.MinX - x0, 0);
  const int64_t c1 = std::min<int64_t>(area.bounds.MaxX - x0, g.width);
  if (r0 >= r1 || c0 >= c1) return;
  if (g.color || area.clipped()) [[unlikely]] {
    compositeBlock(dst, area, g, x0, y0, r0, r1, c0, c1, colour, scratch);
    return;
  }
  const auto from = static_cast<size_t>(r0 * g.width + c0);
  dst.BlendCoverageRect(x0 + c0, y0 + r0, c1 - c0, r1 - r0,
                        {g.cov.data() + from, g.cov.size() - from}, g.width, colour);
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
    return WithGlyph(RunKey(font, size26_6, hinting, fy), gid, fx);
  }
  // A run's key without its glyph and x fraction, which WithGlyph adds per glyph.
  static Key RunKey(uint64_t font, int64_t size26_6, Hinting hinting, int64_t fy) {
    return {font, static_cast<uint64_t>(size26_6) << 32 | static_cast<uint64_t>(hinting) << 28 |
                      static_cast<uint64_t>(fy) << 16};
  }
  static Key WithGlyph(const Key& run, GlyphID gid, int64_t fx) {
    return {run.font, run.rest | static_cast<uint64_t>(fx) << 22 | gid};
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
    const size_t cost = g->bytes() + sizeof(glyphCoverage) + 64;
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

// A thread's own set-associative view of the cache's small glyphs, so that drawing text
// again finds each glyph without the cache's lock or a reference count. An entry keeps
// its glyph alive after the cache lets it go; a key names one coverage for good, so
// what an entry holds is never stale. Labels at arbitrary places meet a glyph at many of
// its 64 × 64 pen fractions: the view has room for tens of thousands of glyphs, and
// starts over once the glyphs it holds pass its byte budget.
class coverageMemo {
 public:
  // Glyphs larger than this are not kept here.
  static constexpr size_t kMaxBytes = 64 * 64;
  // What the glyphs a thread holds may take before its view starts over.
  static constexpr size_t kMaxHeldBytes = detail::kThreadViewBytes;

  const glyphCoverage* Find(const coverageCache::Key& k) const {
    const size_t i = slot(k);
    const bucket& b = buckets_[i];
    for (size_t w = 0; w < kWays; ++w) {
      if (b.keys[w] == k) return glyphs_[i * kWays + w];
    }
    return nullptr;
  }
  // Starts fetching what Find(k) reads.
  void Prefetch(const coverageCache::Key& k) const {
    const size_t i = slot(k);
    __builtin_prefetch(&buckets_[i]);
    __builtin_prefetch(&glyphs_[i * kWays]);
  }
  void Put(const coverageCache::Key& k, const std::shared_ptr<const glyphCoverage>& g) {
    const size_t cost = held(g.get());
    if (g->bytes() > kMaxBytes) return;
    if (heldBytes_ + cost > kMaxHeldBytes) {
      buckets_.assign(kBuckets, bucket{});
      glyphs_.assign(kBuckets * kWays, nullptr);
      owners_.assign(kBuckets * kWays, nullptr);
      heldBytes_ = 0;
    }
    // Four ways, the newest first: a glyph drawn at several sizes or pen fractions, or
    // glyphs whose keys meet, do not push each other out on every line.
    const size_t i = slot(k);
    bucket& b = buckets_[i];
    const auto own = owners_.begin() + static_cast<ptrdiff_t>(i * kWays);
    const auto raw = glyphs_.begin() + static_cast<ptrdiff_t>(i * kWays);
    heldBytes_ -= held(raw[kWays - 1]);
    std::move_backward(b.keys.begin(), b.keys.end() - 1, b.keys.end());
    std::move_backward(own, own + kWays - 1, own + kWays);
    std::move_backward(raw, raw + kWays - 1, raw + kWays);
    b.keys[0] = k;
    own[0] = g;
    raw[0] = g.get();
    heldBytes_ += cost;
  }

 private:
  static constexpr int kBucketBits = 13;
  static constexpr size_t kWays = 4;
  static constexpr size_t kBuckets = size_t{1} << kBucketBits;
  // A bucket's keys fill one cache line, so a lookup reads one line of keys and one
  // pointer; the owning references, touched only on a miss, lie apart. An empty way's
  // key matches nothing: no font has serial 0.
  struct alignas(64) bucket {
    std::array<coverageCache::Key, kWays> keys{};
  };
  // The hash mixed once more, so that every field of the key reaches the bits taken (the
  // hash's low bits miss the size, its high ones spread pen fractions poorly).
  static size_t slot(const coverageCache::Key& k) {
    uint64_t h = coverageCache::KeyHash{}(k);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h >> (64 - kBucketBits);
  }
  // The bytes an entry holding g counts against the budget.
  static size_t held(const glyphCoverage* g) {
    return g == nullptr ? 0 : g->bytes() + sizeof(glyphCoverage) + 64;
  }
  // On the heap, made on a thread's first text: no thread's static storage grows by them.
  std::vector<bucket> buckets_ = std::vector<bucket>(kBuckets);
  std::vector<const glyphCoverage*> glyphs_ = std::vector<const glyphCoverage*>(kBuckets * kWays);
  std::vector<std::shared_ptr<const glyphCoverage>> owners_ =
      std::vector<std::shared_ptr<const glyphCoverage>>(kBuckets * kWays);
  size_t heldBytes_ = 0;

 public:
  size_t HeldBytes() const { return heldBytes_; }
};

coverageMemo& threadCoverageMemo() {
  thread_local std::unique_ptr<coverageMemo> memo;
  if (!memo) memo = std::make_unique<coverageMemo>();
  return *memo;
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

// A strike bitmap as an image in the strike's pixels, its top-left corner (left, top) from
// the glyph origin, y down: coverage from 1-, 2-, 4- and 8-bit bitmaps, colour from
// premultiplied BGRA ones (a channel above its alpha is cut to it). None for a bitmap too
// large to draw or whose bytes do not hold its rows.
std::optional<glyphCoverage> strikeFrom(const detail::StrikeBitmap& b) {
  if (b.Width < 0 || b.Height < 0 || b.Width > kMaxGlyphExtent || b.Height > kMaxGlyphExtent) {
    return std::nullopt;
  }
  glyphCoverage g;
  g.left = b.Left, g.top = -b.Top, g.width = b.Width, g.height = b.Height;
  const int64_t bits = b.Pixels == detail::StrikePixels::Mono    ? 1
                       : b.Pixels == detail::StrikePixels::Gray2 ? 2
                       : b.Pixels == detail::StrikePixels::Gray4 ? 4
                       : b.Pixels == detail::StrikePixels::Gray8 ? 8
                                                                 : 32;
  const int64_t stride = b.Pitch < 0 ? -b.Pitch : b.Pitch;
  if (stride < (b.Width * bits + 7) / 8 ||
      static_cast<uint64_t>(stride) * static_cast<uint64_t>(b.Height) > b.Bytes.size()) {
    return std::nullopt;
  }
  // A negative pitch stores the rows from the bottom up.
  auto line = [&](int64_t r) {
    return b.Bytes.data() + (b.Pitch < 0 ? (b.Height - 1 - r) : r) * stride;
  };
  const auto n = static_cast<size_t>(g.width * g.height);
  if (b.Pixels == detail::StrikePixels::BGRA) {
    g.color = true;
    g.rgba.resize(4 * n);
    for (int64_t r = 0; r < g.height; ++r) {
      const uint8_t* in = line(r);
      uint8_t* out = g.rgba.data() + 4 * r * g.width;
      for (int64_t c = 0; c < g.width; ++c) {
        const uint8_t a = in[4 * c + 3];
        out[4 * c + 0] = std::min(in[4 * c + 2], a);
        out[4 * c + 1] = std::min(in[4 * c + 1], a);
        out[4 * c + 2] = std::min(in[4 * c + 0], a);
        out[4 * c + 3] = a;
      }
    }
    return g;
  }
  g.cov.resize(n);
  const int64_t perByte = 8 / bits;
  const uint32_t mask = (1u << bits) - 1, unit = 255 / mask;
  for (int64_t r = 0; r < g.height; ++r) {
    const uint8_t* in = line(r);
    uint8_t* out = g.cov.data() + r * g.width;
    for (int64_t c = 0; c < g.width; ++c) {
      // Pixels fill each byte from its high bits.
      const int64_t shift = 8 - bits * (c % perByte + 1);
      out[c] = static_cast<uint8_t>(((uint32_t{in[c / perByte]} >> shift) & mask) * unit);
    }
  }
  return g;
}

// The strike bitmap in the slot as loaded; none for a kind that is not drawn (LCD).
std::optional<glyphCoverage> copyStrike(FT_GlyphSlot slot) {
  const FT_Bitmap& bm = slot->bitmap;
  detail::StrikePixels kind;
  switch (bm.pixel_mode) {
    case FT_PIXEL_MODE_MONO: kind = detail::StrikePixels::Mono; break;
    case FT_PIXEL_MODE_GRAY2: kind = detail::StrikePixels::Gray2; break;
    case FT_PIXEL_MODE_GRAY4: kind = detail::StrikePixels::Gray4; break;
    case FT_PIXEL_MODE_GRAY: kind = detail::StrikePixels::Gray8; break;
    case FT_PIXEL_MODE_BGRA: kind = detail::StrikePixels::BGRA; break;
    default: return std::nullopt;
  }
  const auto stride = static_cast<size_t>(std::abs(static_cast<int64_t>(bm.pitch)));
  return strikeFrom({.Pixels = kind,
                     .Width = bm.width,
                     .Height = bm.rows,
                     .Pitch = bm.pitch,
                     .Bytes = {bm.buffer, bm.buffer == nullptr ? 0 : stride * bm.rows},
                     .Left = slot->bitmap_left,
                     .Top = slot->bitmap_top});
}

// The whole pixels that the box (x0, y0)–(x1, y1) covers once mapped by m. None when the
// map is not finite or not invertible.
std::optional<image::Rectangle> mappedBox(double x0, double y0, double x1, double y1,
                                          const Affine& m) {
  const double det = m.A * m.E - m.B * m.D;
  if (!std::isfinite(det) || det == 0 || !std::isfinite(m.C) || !std::isfinite(m.F)) {
    return std::nullopt;
  }
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (const auto& [px, py] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
    const double dx = m.A * px + m.B * py + m.C, dy = m.D * px + m.E * py + m.F;
    minX = std::min(minX, dx), maxX = std::max(maxX, dx);
    minY = std::min(minY, dy), maxY = std::max(maxY, dy);
  }
  auto at = [](double v) {
    return base::SaturatingCast<int64_t>(std::clamp(v, -double(kMaxDot), double(kMaxDot)));
  };
  return image::Rectangle{at(std::floor(minX)), at(std::floor(minY)), at(std::ceil(maxX)),
                          at(std::ceil(maxY))};
}

// The pixels that strike, mapped by m from its own pixels (relative to the glyph origin)
// to destination pixels, can touch: its box grown by the half texel that bilinear
// sampling reaches beyond it.
std::optional<image::Rectangle> strikeBox(const glyphCoverage& strike, const Affine& m) {
  return mappedBox(static_cast<double>(strike.left) - 0.5, static_cast<double>(strike.top) - 0.5,
                   static_cast<double>(strike.left + strike.width) + 0.5,
                   static_cast<double>(strike.top + strike.height) + 0.5, m);
}

image::Rectangle intersect(const image::Rectangle& a, const image::Rectangle& b) {
  return {std::max(a.MinX, b.MinX), std::max(a.MinY, b.MinY), std::min(a.MaxX, b.MaxX),
          std::min(a.MaxY, b.MaxY)};
}

int64_t areaOf(const image::Rectangle& r) {
  if (r.MinX >= r.MaxX || r.MinY >= r.MaxY) return 0;
  int64_t w, h, a;
  if (__builtin_sub_overflow(r.MaxX, r.MinX, &w) || __builtin_sub_overflow(r.MaxY, r.MinY, &h) ||
      __builtin_mul_overflow(w, h, &a)) {
    return INT64_MAX;
  }
  return a;
}

// strike resampled under m (see strikeBox) into the destination pixels of part, a part of
// its box: each pixel the mean of n × n bilinear samples, n the texels a pixel spans
// along either axis (at least 1, at most 8), so that shrinking does not skip texels.
std::shared_ptr<glyphCoverage> resampleStrike(const glyphCoverage& strike, const Affine& m,
                                              const image::Rectangle& part) {
  auto out = std::make_shared<glyphCoverage>();
  out->color = strike.color;
  if (areaOf(part) == 0 || strike.width == 0 || strike.height == 0) return out;
  out->left = part.MinX, out->top = part.MinY;
  out->width = part.MaxX - part.MinX, out->height = part.MaxY - part.MinY;
  const double det = m.A * m.E - m.B * m.D;
  const double ia = m.E / det, ib = -m.B / det, id = -m.D / det, ie = m.A / det;
  const int64_t n =
      std::clamp<int64_t>(base::SaturatingCast<int64_t>(std::ceil(std::max(
                              std::hypot(ia, id), std::hypot(ib, ie)))),
                          1, 8);
  const int channels = strike.color ? 4 : 1;
  const std::vector<uint8_t>& src = strike.color ? strike.rgba : strike.cov;
  std::vector<uint8_t>& dst = strike.color ? out->rgba : out->cov;
  dst.assign(static_cast<size_t>(out->width * out->height * channels), 0);
  const auto w = static_cast<double>(strike.width), h = static_cast<double>(strike.height);
  auto texel = [&](int64_t c, int64_t r, int ch) -> double {
    if (c < 0 || r < 0 || c >= strike.width || r >= strike.height) return 0;
    return src[static_cast<size_t>((r * strike.width + c) * channels + ch)];
  };
  const double step = 1.0 / static_cast<double>(n);
  const double samples = static_cast<double>(n * n);
  for (int64_t py = 0; py < out->height; ++py) {
    for (int64_t px = 0; px < out->width; ++px) {
      double acc[4] = {0, 0, 0, 0};
      for (int64_t j = 0; j < n; ++j) {
        const double dy =
            static_cast<double>(out->top + py) + (static_cast<double>(j) + 0.5) * step - m.F;
        for (int64_t i = 0; i < n; ++i) {
          const double dx =
              static_cast<double>(out->left + px) + (static_cast<double>(i) + 0.5) * step - m.C;
          // Texel coordinates with texel (c, r)'s centre at (c, r).
          const double u = ia * dx + ib * dy - static_cast<double>(strike.left) - 0.5;
          const double v = id * dx + ie * dy - static_cast<double>(strike.top) - 0.5;
          if (!(u > -1 && u < w && v > -1 && v < h)) continue;
          const double cu = std::floor(u), cv = std::floor(v);
          const double fu = u - cu, fv = v - cv;
          const auto c = static_cast<int64_t>(cu), r = static_cast<int64_t>(cv);
          for (int ch = 0; ch < channels; ++ch) {
            acc[ch] += (texel(c, r, ch) * (1 - fu) + texel(c + 1, r, ch) * fu) * (1 - fv) +
                       (texel(c, r + 1, ch) * (1 - fu) + texel(c + 1, r + 1, ch) * fu) * fv;
          }
        }
      }
      uint8_t* o = &dst[static_cast<size_t>((py * out->width + px) * channels)];
      for (int ch = 0; ch < channels; ++ch) {
        o[ch] = static_cast<uint8_t>(std::clamp(std::round(acc[ch] / samples), 0.0, 255.0));
      }
      if (strike.color) {
        for (int ch = 0; ch < 3; ++ch) o[ch] = std::min(o[ch], o[3]);
      }
    }
  }
  return out;
}

// The image of the bitmap glyph in the font's slot, drawn at the current size with the
// pen at fraction (fx, fy) (26.6) of its whole pixel, relative to that pixel: the strike
// as it is at its own size (the fraction is not used: strikes sit on whole pixels), else
// resampled by the size over the strike's. Whole when it is all of the glyph and small
// enough to keep; otherwise only what falls inside part (relative to the pen's pixel),
// and nothing without part. Null for a strike that cannot be drawn.
struct strikeImage {
  std::shared_ptr<glyphCoverage> image;
  bool whole = false;
};
strikeImage strikeGlyphLocked(const detail::morlenParsedFont& font, FT_GlyphSlot slot,
                              int64_t fx, int64_t fy, const image::Rectangle* part) {
  std::optional<glyphCoverage> strike = copyStrike(slot);
  if (!strike) return {};
  const double scale = font.strikeScaleLocked();
  if (scale == 1) return {std::make_shared<glyphCoverage>(std::move(*strike)), true};
  const Affine m{.A = scale,
                 .B = 0,
                 .C = static_cast<double>(fx) / 64,
                 .D = 0,
                 .E = scale,
                 .F = static_cast<double>(fy) / 64};
  const std::optional<image::Rectangle> box = strikeBox(*strike, m);
  if (!box) return {};
  if (areaOf(*box) <= kMaxKeptGlyphArea) return {resampleStrike(*strike, m, *box), true};
  if (part == nullptr) return {};
  return {resampleStrike(*strike, m, intersect(*box, *part)), false};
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
  // A strike at its own size sits on whole pixels: one image serves every pen fraction.
  const bool wholePixels = font->exactStrike(size26_6);
  const int64_t fxMask = wholePixels ? 0 : 63;
  const coverageCache::Key runKey =
      coverageCache::RunKey(serial, size26_6, hinting, wholePixels ? 0 : fy);
  const double twoSizes = 2 * face.Size();
  coverageCache& cache = globalCoverageCache();
  coverageMemo& memo = threadCoverageMemo();
  uint64_t memoHits = 0;  // counted as the cache's hits once the run is drawn
  std::vector<Span> spans;
  clipScratch scratch;
  // Glyphs are drawn a few at a time, in stages, so that the memory each needs (its
  // place in the thread's view, then its coverage) is fetched for all of them at once
  // rather than waited for glyph by glyph.
  struct pendingGlyph {
    GlyphID gid;
    int64_t pen;
    coverageCache::Key key;
    const glyphCoverage* mine;
  };
  constexpr size_t kChunk = 16;
  std::array<pendingGlyph, kChunk> chunk;
  size_t pending = 0;
  // Whether the view took a glyph since the chunk's were found: that may have let one of
  // them go, so each is found again.
  bool viewChanged = false;
  const auto drawGlyph = [&](const pendingGlyph& g) {
    const int64_t ix = g.pen >> 6;
    const coverageCache::Key& key = g.key;
    const glyphCoverage* mine = viewChanged ? memo.Find(key) : g.mine;
    if (mine != nullptr) {
      ++memoHits;
      compositeCoverage(dst, area, *mine, ix, iy, colour, scratch);
      return;
    }
    std::shared_ptr<const glyphCoverage> kept = cache.Find(key);
    if (kept) {
      memo.Put(key, kept);
      viewChanged = true;
    }
    std::shared_ptr<const glyphCoverage> part;  // a large strike's part inside the area
    if (!kept) {
      spans.clear();
      auto lock = font->Lock();
      if (font->setSizeLocked(size26_6) != 0 || font->loadGlyphLocked(g.gid, flags) != 0) {
        return;
      }
      const FT_GlyphSlot slot = font->faceLocked()->glyph;
      if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        font->invalidateSlotLocked();  // the outline is moved in place
        const std::optional<placedOutline> placed = placeOutline(slot, g.pen & 63, fy);
        if (!placed) return;
        if (placed->w * placed->h <= kMaxKeptGlyphArea) {
          kept = rasterizeWhole(slot, *placed);
          cache.Put(key, kept);
          memo.Put(key, kept);
          viewChanged = true;
        } else {
          rasterizeClipped(slot, *placed, ix, iy, bounds, spans);
        }
      } else if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
        // Both the area and the pen lie within ±kMaxDot: no difference overflows.
        const image::Rectangle inArea{bounds.MinX - ix, bounds.MinY - iy, bounds.MaxX - ix,
                                      bounds.MaxY - iy};
        strikeImage img = strikeGlyphLocked(*font, slot, g.pen & 63, fy, &inArea);
        if (!img.image) return;
        if (img.whole) {
          kept = std::move(img.image);
          cache.Put(key, kept);
          memo.Put(key, kept);
          viewChanged = true;
        } else {
          part = std::move(img.image);
        }
      }
    }
    if (kept) {
      compositeCoverage(dst, area, *kept, ix, iy, colour, scratch);
    } else if (part) {
      compositeCoverage(dst, area, *part, ix, iy, colour, scratch);
    } else {
      composite(dst, area, spans, colour);
    }
  };
  const auto drawPending = [&] {
    viewChanged = false;
    for (size_t i = 0; i < pending; ++i) memo.Prefetch(chunk[i].key);
    for (size_t i = 0; i < pending; ++i) {
      chunk[i].mine = memo.Find(chunk[i].key);
      if (chunk[i].mine != nullptr) __builtin_prefetch(chunk[i].mine);
    }
    for (size_t i = 0; i < pending; ++i) {
      if (const glyphCoverage* m = chunk[i].mine) {
        __builtin_prefetch(m->cov.data());
      }
    }
    for (size_t i = 0; i < pending; ++i) drawGlyph(chunk[i]);
    pending = 0;
  };
  (void)detail::layoutSourceFace(text, face, *font, dotX, [&](const detail::laidGlyph& g) {
    // A glyph whose box lies wholly outside the area is neither loaded nor rasterized,
    // and once the pen is past the right edge, no later glyph comes back.
    if (static_cast<double>(g.pen) / 64 - twoSizes > static_cast<double>(bounds.MaxX)) {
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
    chunk[pending++] = {g.gid, g.pen, coverageCache::WithGlyph(runKey, g.gid, g.pen & fxMask),
                        nullptr};
    if (pending == kChunk) drawPending();
    return true;
  });
  drawPending();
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
  if (font->exactStrike(size26_6)) fx = fy = 0;  // as Draw keys a strike at its own size
  const coverageCache::Key key =
      coverageCache::MakeKey(font->serial(), size26_6, hinting, gid, fx, fy);
  coverageCache& cache = globalCoverageCache();
  std::shared_ptr<const glyphCoverage> kept = cache.Find(key);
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
    } else if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
      strikeImage img = strikeGlyphLocked(*font, slot, fx, fy, nullptr);
      if (!img.image) {
        return base::Errorf("text: glyph {}'s bitmap is too large for its coverage to be kept "
                            "or of a kind that cannot be drawn",
                            gid);
      }
      kept = std::move(img.image);
    } else {
      return base::Errorf("text: glyph {} is neither an outline nor a bitmap", gid);
    }
    cache.Put(key, kept);
  }
  if (kept->color) {
    return base::Errorf("text: glyph {}: {}", gid, ErrColorGlyph);
  }
  GlyphCoverage out;
  out.Left = kept->left, out.Top = kept->top, out.Width = kept->width, out.Height = kept->height;
  out.Coverage = kept->cov;
  return out;
}

namespace detail {
void DrawStrikeBitmap(image::DrawableImage& dst, const StrikeBitmap& b, const Affine& m,
                      image::Color16 colour) {
  const std::optional<glyphCoverage> strike = strikeFrom(b);
  if (!strike) return;
  const drawArea area{dst.Bounds()};
  const std::optional<image::Rectangle> box = strikeBox(*strike, m);
  if (!box) return;
  clipScratch scratch;
  compositeCoverage(dst, area, *resampleStrike(*strike, m, intersect(*box, area.bounds)), 0, 0,
                    colour, scratch);
}

CoverageCacheStats coverageCacheStats() {
  const coverageCache& c = globalCoverageCache();
  return {c.hits.load(std::memory_order_relaxed), c.misses.load(std::memory_order_relaxed),
          c.threadHits.load(std::memory_order_relaxed), threadCoverageMemo().HeldBytes()};
}
}  // namespace detail

std::pair<double, double> Measure(std::string_view text, const Face* face) {
  if (text.empty() || face == nullptr) return {0, 0};
  // Tabs expanded as Draw expands them; a single-source face's Advance is the layout
  // that draws it, kerned and hinted, so that measured text ends where its drawing does.
  std::string expanded;
  return {face->Advance(expandTabs(text, expanded)), face->Metrics().LineHeight()};
}

namespace {
drawArea areaFor(const image::DrawableImage& dst, const DrawClip* clip) {
  drawArea area{dst.Bounds()};
  if (clip != nullptr) {
    area.bounds = intersect(area.bounds, clip->Bounds);
    if (clip->Coverage) area.coverage = &clip->Coverage;
    if (clip->CoverageRect) area.coverageRect = &clip->CoverageRect;
  }
  return area;
}
}  // namespace

void Draw(image::DrawableImage& dst, std::string_view text, const Face* face,
          image::Color16 colour, double x, double y, const DrawClip* clip) {
  if (text.empty() || face == nullptr) return;
  std::string expanded;
  drawFace(dst, areaFor(dst, clip), expandTabs(text, expanded), *face, colour, x, y);
}

void DrawStrikes(image::DrawableImage& dst, std::string_view text, const Face* face,
                 image::Color16 colour, const Affine& toDst, const DrawClip* clip) {
  if (text.empty() || face == nullptr) return;
  const drawArea area = areaFor(dst, clip);
  if (areaOf(area.bounds) == 0) return;
  const double det = toDst.A * toDst.E - toDst.B * toDst.D;
  if (!std::isfinite(det) || det == 0 || !std::isfinite(toDst.C) || !std::isfinite(toDst.F)) {
    return;
  }
  const double areaScale = std::sqrt(std::abs(det));
  clipScratch scratch;
  std::string expanded;
  GlyphsWithSource(*face, expandTabs(text, expanded), [&](const Glyph& g, const Face& from) {
    const auto* f = dynamic_cast<const sourceFace*>(&from);
    if (f == nullptr) return true;
    const std::shared_ptr<ParsedFont> parsed = f->parsed();
    const detail::morlenParsedFont* font = detail::morlenFont(parsed);
    if (font == nullptr || font->scalable()) return true;
    // Glyphs whose layout box (grown for the strike chosen below) misses the area are
    // not loaded.
    if (!g.Bounds.Empty()) {
      const double grow = from.Size() / 8 + 1;
      const std::optional<image::Rectangle> reach =
          mappedBox(g.X + g.Bounds.MinX - grow, g.Y + g.Bounds.MinY - grow,
                    g.X + g.Bounds.MaxX + grow, g.Y + g.Bounds.MaxY + grow, toDst);
      if (!reach || areaOf(intersect(*reach, area.bounds)) == 0) return true;
    }
    // The strike nearest to the size the glyph is drawn at.
    const double drawn = std::clamp(from.Size() * areaScale, 1.0 / 64, kMaxFaceSize);
    const int64_t size26_6 = base::SaturatingCast<int64_t>(std::round(drawn * 64));
    std::optional<glyphCoverage> strike;
    double unit = 0;  // layout pixels per strike pixel
    {
      auto lock = font->Lock();
      const FT_Int32 flags = detail::loadFlags(detail::layoutHinting(*f), font->scalable());
      if (font->setSizeLocked(size26_6) != 0 || font->strikeSize26_6Locked() <= 0 ||
          font->loadGlyphLocked(g.GID, flags) != 0) {
        return true;
      }
      const FT_GlyphSlot slot = font->faceLocked()->glyph;
      if (slot->format != FT_GLYPH_FORMAT_BITMAP) return true;
      strike = copyStrike(slot);
      unit = from.Size() * 64 / static_cast<double>(font->strikeSize26_6Locked());
    }
    if (!strike) return true;
    const Affine m{.A = toDst.A * unit,
                   .B = toDst.B * unit,
                   .C = toDst.A * g.X + toDst.B * g.Y + toDst.C,
                   .D = toDst.D * unit,
                   .E = toDst.E * unit,
                   .F = toDst.D * g.X + toDst.E * g.Y + toDst.F};
    const std::optional<image::Rectangle> box = strikeBox(*strike, m);
    if (!box) return true;
    const image::Rectangle part = intersect(*box, area.bounds);
    if (areaOf(part) == 0) return true;
    compositeCoverage(dst, area, *resampleStrike(*strike, m, part), 0, 0, colour, scratch);
    return true;
  });
}

}  // namespace kiv::text
