// The CPU renderer: fills and strokes device-space paths into a Pixmap.
//
// A fill goes either to the registered coverage filler (large, complex paths, or when a
// rasterizer mode forces it) or through the edge builder and the accumulated-cell
// filler (exact-area coverage, like the analytic filler's); every covered pixel is blended source-over, with the bytes of the
// double-precision formula (solid spans reach them in fixed point). Targets wider than
// the edges' fixed point reaches are filled in bands. A stroke is dashed when the paint
// asks for it, expanded into its outline and filled with the same paint under the
// non-zero rule (an outline that overlaps itself gets no holes). Non-finite coordinates
// are dropped before they reach dashing, stroking or the fixed-point edges.
//
//   kiv::SoftwareRenderer r(pm.Width(), pm.Height());
//   r.Fill(pm, path, paint);   // never fails
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "kiv/accelerator.h"
#include "kiv/internal/raster/cell_filler.h"
#include "kiv/internal/raster/edge_builder.h"
#include "kiv/internal/raster/scene_adapter.h"
#include "kiv/internal/stroke/stroke_expander.h"
#include "kiv/paint.h"
#include "kiv/path.h"
#include "kiv/path_clip.h"
#include "kiv/pixmap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {

namespace detail {
class spanBlendCache;
}  // namespace detail

class SoftwareRenderer final : public Renderer {
 public:
  SoftwareRenderer(int64_t width, int64_t height);
  ~SoftwareRenderer() override;

  // Device pixels per logical unit; <= 0 counts as 1. Above 1 it tightens flattening.
  void SetDeviceScale(float scale);
  void Resize(int64_t width, int64_t height);
  // Set by the drawing context before each fill or stroke.
  void SetRasterizerMode(RasterizerMode mode) { rasterizerMode = mode; }

  // The coverage of the device-space path on this renderer's width x height, as spans
  // of n pixels of one coverage other than 0 from (x, y), left to right along each row and
  // the rows top to bottom (band by band on targets wider than a band).
  using SpanSink = std::function<void(int64_t y, int64_t x, int64_t n, uint8_t coverage)>;
  void CoverageSpans(const Path& path, FillRule rule, const SpanSink& span);

  // A run of n pixels from (x, y) that a fill blended at one coverage.
  struct BlendedRun {
    int32_t y, x;
    uint16_t n;
    uint8_t coverage;
  };
  // While into is set, fills append to it the runs they blend, so that a path drawn again
  // can be blended from them without being filled (BlendRuns). Recorded() tells whether
  // exactly one fill ran since, through the cell filler's bands, and blended all of its
  // pixels as runs of a solid colour without a clip: a fill any other way (another
  // filler or route, a clip, a pattern), a stroke or a run too long to keep makes the
  // record unusable.
  void RecordRuns(std::vector<BlendedRun>* into);
  bool Recorded() const {
    return recording != nullptr && recordingOK && recordedFills == 1 && recordedBands > 0;
  }
  // Blends runs a recorded fill gave in paint's solid colour, making the bytes the fill
  // makes with paint; false, drawing nothing, for a paint that is not a solid colour or
  // has a clip.
  bool BlendRuns(Pixmap& pixmap, const Paint& paint, std::span<const BlendedRun> runs);

  // Never fail.
  base::Status Fill(Pixmap& pixmap, const Path& path, const Paint& paint) override;
  base::Status Stroke(Pixmap& pixmap, const Path& path, const Paint& paint) override;

 private:
  void fillWithFiller(CoverageFiller& filler, Pixmap& pixmap, const Path& path,
                      const Paint& paint);
  void fillAnalytic(Pixmap& pixmap, const Path& path, const Paint& paint);
  // The registered coverage filler (GetCoverageFiller), without the registry's lock per fill.
  const std::shared_ptr<CoverageFiller>& registered();
  // The registered filler as ForceableFiller, or null; the cast is made once per filler,
  // as it costs about as much as filling a tiny shape.
  ForceableFiller* forceable(const std::shared_ptr<CoverageFiller>& filler);
  // Builds the edges of the path held in coreVerbs and corePoints for each band of a
  // pw x ph target that the path reaches and calls fillBandAt(bandX, bandW) with them.
  void forEachBand(int64_t pw, int64_t ph, const std::function<void(int64_t, int64_t)>& fillBandAt);
  // Fills the path held in coreVerbs and corePoints through the cell filler.
  void fillCore(Pixmap& pixmap, const Paint& paint, raster::FillRule rule);
  // Fills the axis-aligned rectangle with float32 bounds r (as axisRectangle finds them in
  // the path being filled) as the cell filler would: whole pixels as runs, others through
  // fillAxisRectangle; false, drawing nothing, where that refuses it.
  bool fillRectangle(Pixmap& pixmap, const Paint& paint, const std::array<float, 4>& r);
  // Fills the axis-aligned rectangle with float32 bounds r with the coverage the cell
  // filler gives it (one coverage per edge column and row from its 24.8 sides), without
  // edges or cells; false, drawing nothing, where that filler would cut it into bands.
  bool fillAxisRectangle(Pixmap& pixmap, const Paint& paint, const std::array<float, 4>& r);
  // Whether the cell filler takes the pixmap in one band, as fillAxisRectangle needs.
  bool axisRectanglesFit(const Pixmap& pixmap) const;
  // fillAxisRectangle's drawing, with solid (the paint's colour, if it is one) already set
  // in blendCache.
  void drawAxisRectangle(Pixmap& pixmap, const Paint& paint, const std::optional<RGBA>& solid,
                         const std::array<float, 4>& r);
  // Fills the rectangles in axisRects (as detail::axisRectangleRun gathers them: no two
  // reach a common pixel) one by one as fillAxisRectangle does.
  void drawAxisRectangles(Pixmap& pixmap, const Paint& paint);
  // Blends the paint over pixels [begin, end) of row y (inside the pixmap) at coverage
  // alpha; solid is the paint's colour, if it is one, already set in blendCache.
  void fillSpan(Pixmap& pixmap, const Paint& paint, const std::optional<RGBA>& solid,
                int64_t begin, int64_t end, int64_t y, uint8_t alpha);
  // Fills the built lines, which are relative to device X bandX, into bandW pixels.
  // Appends the run [begin, end) of row y to the record, or spoils the record when the
  // run does not fit one.
  void record(int64_t y, int64_t begin, int64_t end, uint8_t coverage) {
    if (end - begin > UINT16_MAX || y > INT32_MAX || end > INT32_MAX) {
      recordingOK = false;
      return;
    }
    recording->push_back({static_cast<int32_t>(y), static_cast<int32_t>(begin),
                          static_cast<uint16_t>(end - begin), coverage});
  }
  void fillBand(Pixmap& pixmap, const Paint& paint, raster::FillRule rule, int64_t bandX,
                int64_t bandW);

  // Wider targets are filled in bands of this many pixels, keeping the cell filler's
  // fixed point (and the edges' 16.16 at four sub-pixels, which reaches 8192) in range.
  static constexpr int64_t kBandWidth = 8000;

  std::unique_ptr<raster::EdgeBuilder> edgeBuilder;        // aaShift 2, reused per fill
  std::unique_ptr<raster::CellFiller> cellFiller;          // band width x height
  std::unique_ptr<detail::spanBlendCache> blendCache;      // the last solid colour's blends
  int64_t width;
  int64_t height;
  float deviceScale = 1;
  RasterizerMode rasterizerMode = RasterizerMode::Auto;
  std::vector<BlendedRun>* recording = nullptr;  // see RecordRuns
  bool recordingOK = false;
  int recordedFills = 0;
  int recordedBands = 0;  // bands fillBand blended while recording
  std::shared_ptr<CoverageFiller> castFiller;  // the filler forceable() last cast
  ForceableFiller* castForceable = nullptr;    // and what the cast gave
  // The registered filler as of fillerGeneration, read from the registry only when that
  // changes (the read takes a lock).
  std::shared_ptr<CoverageFiller> registeredFiller;
  uint64_t fillerGeneration = 0;
  // The float32 copy of the path being filled, kept so its storage is reused.
  std::vector<raster::PathVerb> coreVerbs;
  std::vector<float> corePoints;  // x, y pairs in device pixels
  // A stroke's input and outline elements and its expander, kept so their storage is
  // reused.
  std::vector<stroke::PathElement> strokeInput;
  std::vector<stroke::PathElement> strokeOutline;
  // fillAxisRectangles' rectangles, {minX, minY, maxX, maxY} in device pixels.
  std::vector<std::array<float, 4>> axisRects;
  stroke::StrokeExpander strokeExpander{stroke::Stroke{}};
};

inline std::unique_ptr<SoftwareRenderer> NewSoftwareRenderer(int64_t width, int64_t height) {
  return std::make_unique<SoftwareRenderer>(width, height);
}

namespace detail {

// A stroke's device width (the user width times paint.TransformScale) as every route
// draws it: outlines at least one pixel wide, and for thinner strokes the colour's
// coverage scaled by the true width, so that a stroke carries the ink of its width.
struct strokeWidth {
  double geometry = 1;  // max(1, device width)
  double coverage = 1;  // device width clamped to 0..1
};
strokeWidth deviceStrokeWidth(const Paint& paint);
// paint with its colour's alpha times coverage; paint itself when coverage is 1.
Paint withCoverage(const Paint& paint, double coverage);

// Bounds of a path's points, control points included; all zero for no elements.
struct pathBox {
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
};
pathBox pathBounds(const Path& path);
// Element count above which a path of this bounding-box area counts as complex.
int64_t adaptiveThreshold(double area);
// Whether a fill goes to the registered coverage filler in automatic mode.
bool shouldUseTileRasterizer(const Path& path);
// The path as float32 verbs and points for the edge builder.
raster::ScenePathAdapter convertKivPathToCorePath(const Path& path);
// The same conversion, appended to the given lists.
void appendCorePath(const Path& path, std::vector<raster::PathVerb>& verbs,
                    std::vector<float>& points);
// The pixels [x0, x1) x [y0, y1) of a path that is one rectangle (as axisRectangle finds
// them) with sides on whole pixels, clipped to w x h: every pixel inside is covered fully,
// under either rule, and no other. Null for any other path.
std::optional<std::array<int64_t, 4>> pixelRectangle(const std::vector<raster::PathVerb>& verbs,
                                                     const std::vector<float>& points, int64_t w,
                                                     int64_t h);
// The bounds {minX, minY, maxX, maxY} of a path that is one axis-aligned rectangle: a
// move, three or four lines (the fourth back to the start), perhaps a close, and curves
// that stay on the point they start from (a rounded rectangle of radius 0). Null for any
// other path or one with a point that is not finite.
std::optional<std::array<float, 4>> axisRectangle(std::span<const raster::PathVerb> verbs,
                                                  std::span<const float> points);
// axisRectangle of the path's float32 copy (as appendCorePath makes it) when every point
// of the path lies within r (pathWithin), a rectangle of finite sides within the float
// range; null otherwise, and for paths of more than 12 elements (a rounded rectangle of
// radius 0 has 10).
std::optional<std::array<float, 4>> axisRectangleWithin(const Path& path, const clipRect& r);
// Gathers, one subpath at a time, the bounds (as axisRectangle finds them) of the
// rectangles that make up one path on a w x h target, as long as no two of them reach a
// common pixel as the cell filler places their sides: each lies past the one before in
// one direction, the same for all. Rectangles with no pixel on the target are left out.
// Filled one by one, they give the bytes the cell filler gives the whole path, whose
// coverage adds only where subpaths share a pixel.
class axisRectangleRun {
 public:
  axisRectangleRun(int64_t w, int64_t h, std::vector<std::array<float, 4>>& out)
      : w(w), h(h), out(out) {}
  // Adds one subpath (float32 verbs and points); false when it is no rectangle or reaches
  // a pixel of another.
  bool Add(std::span<const raster::PathVerb> verbs, std::span<const float> points);
  // Adds a rectangle by its bounds {minX, minY, maxX, maxY}.
  bool Add(const std::array<float, 4>& bounds);

 private:
  int64_t w, h;
  std::vector<std::array<float, 4>>& out;
  // Whether each rectangle so far lies wholly past the last one's pixels to the right,
  // left, below or above.
  std::array<bool, 4> apart{true, true, true, true};
  std::optional<std::array<int64_t, 4>> last;  // the last one's pixels {x0, y0, x1, y1}, inclusive
};
// The bounds of a path (float32 verbs and points) each of whose subpaths is an
// axis-aligned rectangle as axisRectangle finds them, in out, when no two of them reach a
// common pixel of a w x h target as the cell filler places their sides (they lie one past
// another in one direction), leaving out those with no pixel there; false for any other
// path. Filled one by one, they give the bytes the cell filler gives the whole path.
bool separateAxisRectangles(std::span<const raster::PathVerb> verbs,
                            std::span<const float> points, int64_t w, int64_t h,
                            std::vector<std::array<float, 4>>& out);
// Bounds from axisRectangle that lie on whole pixels, as pixelRectangle gives them.
std::optional<std::array<int64_t, 4>> wholePixels(const std::array<float, 4>& bounds, int64_t w,
                                                  int64_t h);

// A fill of an opaque colour into a target of at least streamedTargetBytes() writes the
// whole cache lines of its runs of full coverage from kStreamedRunBytes long with streaming
// stores, unless its rows are whole rows of the target, which follow one another in
// memory. A target that fits in the last-level cache stays there from one fill to the
// next, where ordinary stores are faster: streamed stores ran at under half their speed on
// a 15 MB target with a 32 MB cache (a bar chart's page took 3.9 ms streamed, 2.6 ms not).
// Only a target beyond the cache, whose lines would have to be read for ownership from
// memory, is streamed. kStreamedTargetBytes is the least size streamed, and the size where
// the cache's is not known.
inline constexpr size_t kStreamedTargetBytes = size_t{8} << 20;
inline constexpr ptrdiff_t kStreamedRunBytes = 1024;
size_t streamedTargetBytes();
// Sets what streamedTargetBytes() gives (0: as the cache makes it), so that tests reach
// streaming on targets smaller than a large cache; returns the setting it replaces.
size_t setStreamedTargetBytes(size_t bytes);

// Stores one pixel word over the pixels from d to stop (on 4-byte boundaries), reading
// nothing. With `stream`, runs of kStreamedRunBytes and more take streaming stores, which
// the caller orders before later stores with fenceStreamedRuns.
void storePixelRun(uint8_t* d, uint8_t* stop, uint32_t word, bool stream);
// storePixelRun on `rows` rows from d, `stride` bytes apart, each `bytes` long.
void storePixelRows(uint8_t* d, ptrdiff_t stride, int64_t rows, ptrdiff_t bytes, uint32_t word,
                    bool stream);
void fenceStreamedRuns();

// The path cut into dashes: open subpaths of MoveTo and LineTo only. Each subpath
// restarts the pattern at the dash's offset. A path too long for its pattern (more
// than kMaxDashSteps dash and gap pieces) is left undashed from that point on. With a
// visible rectangle, only the dashes inside it are made (cut at its border).
Path dashPath(const Path& path, const Dash* dash, const clipRect* visible = nullptr);
inline constexpr int64_t kMaxDashSteps = int64_t{1} << 18;
// Device patterns shorter than this are stroked undashed: dashPath would give up on them
// within their first pixel.
inline constexpr double kMinDashPeriod = 2.0 / static_cast<double>(kMaxDashSteps);
// The device-space path a stroke with this paint outlines: cut into dashes (the pattern
// scaled to device pixels) when the paint is dashed, else nullopt for the path itself.
std::optional<Path> dashedForStroke(const Path& path, const Paint& paint,
                                    const clipRect* visible = nullptr);
// What a stroke of this device width outlines on a target of the given size, as stroke
// elements appended to out: the path dashed and cut to what can reach the target. Both
// the CPU and the GPU routes stroke this.
void appendStrokeInput(const Path& path, const Paint& paint, double deviceWidth,
                       int64_t targetWidth, int64_t targetHeight,
                       std::vector<stroke::PathElement>& out);
// Drops from elements[from...] what a stroke cannot show within r (a stroke clip
// rectangle): the lines of open polylines whose two ends lie beyond one side of r (the
// polyline split there), and whole subpaths of any other kind lying beyond one side. What
// is left outlines the same edges within r.
void dropStrokeLinesBeyond(std::vector<stroke::PathElement>& elements, size_t from,
                           const clipRect& r);
// (index, position within the entry, inside a dash) at a distance into the pattern.
std::tuple<size_t, double, bool> dashStateAtOffset(const std::vector<double>& pattern,
                                                   double offset);

// Path elements as stroke elements; elements with a non-finite coordinate are dropped.
std::vector<stroke::PathElement> convertPathToStrokeElements(const Path& path);
// The same, appended to out.
void appendStrokeElements(const Path& path, std::vector<stroke::PathElement>& out);
Path convertStrokeElementsToPath(const std::vector<stroke::PathElement>& elements);
// The same, appended to p (a path kept from call to call keeps its room).
void appendStrokeElementsToPath(const std::vector<stroke::PathElement>& elements, Path& p);

// The fixed-point blend the renderer and the signed-distance drawer share: a byte value
// times 2^23, whose sums stay below 2^32. A sum within kFixedWindow units of a whole byte
// value may truncate otherwise than the double formula it stands for, which decides there.
inline constexpr int kFixedShift = 23;
inline constexpr uint32_t kFixedFraction = (uint32_t{1} << kFixedShift) - 1;
inline constexpr uint32_t kFixedWindow = 256;

#if defined(__SSE2__)
// The sums fixed + d·fixedI + kFixedWindow for the bytes d of the four pixels px, into w
// (a 32-bit lane per byte, bytes 0-3 in w[0] and so on). fixedI is split at bit 16 into
// 16-bit lanes, each half twice in its 32-bit lane: pixels 0 and 1 take low[0] and high[0],
// pixels 2 and 3 low[1] and high[1] (the high half is at most 128). Pixel k takes
// fixedWindow[k], fixed plus kFixedWindow per channel. d·fixedI is made from 16-bit
// products: its low half is d·low's, its high half d·low's high half plus d·high (below
// 2^15, as d·fixedI < 2^31).
[[gnu::always_inline]] inline void fixedSums(__m128i px, const __m128i (&low)[2],
                                             const __m128i (&high)[2],
                                             const __m128i (&fixedWindow)[4], __m128i (&w)[4]) {
  const __m128i zero = _mm_setzero_si128();
  for (int h = 0; h < 2; ++h) {
    const __m128i d16 = h == 0 ? _mm_unpacklo_epi8(px, zero) : _mm_unpackhi_epi8(px, zero);
    const __m128i lo = _mm_mullo_epi16(d16, low[h]);
    const __m128i hi = _mm_add_epi16(_mm_mulhi_epu16(d16, low[h]), _mm_mullo_epi16(d16, high[h]));
    w[2 * h] = _mm_add_epi32(_mm_unpacklo_epi16(lo, hi), fixedWindow[2 * h]);
    w[2 * h + 1] = _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), fixedWindow[2 * h + 1]);
  }
}

// For the sums w (each plus kFixedWindow; a 32-bit lane per byte of four pixels, bytes 0-3
// in w[0] and so on), 0xFF in the bytes whose sum lies near a whole number: the bits from
// 2·kFixedWindow up to the byte are all zero. Masked and packed down with saturation (so
// what is not zero stays so), one compare finds them.
inline __m128i nearWholeBytes(const __m128i (&w)[4]) {
  static_assert((kFixedWindow & (kFixedWindow - 1)) == 0);
  const __m128i fraction =
      _mm_set1_epi32(static_cast<int32_t>(kFixedFraction & ~(2 * kFixedWindow - 1)));
  const auto masked = [&](__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_and_si128(a, fraction), _mm_and_si128(b, fraction));
  };
  return _mm_cmpeq_epi8(_mm_packs_epi16(masked(w[0], w[1]), masked(w[2], w[3])),
                        _mm_setzero_si128());
}

// The bytes of the sums w (as nearWholeBytes takes them): away from whole numbers adding
// kFixedWindow leaves the byte as it is. Shifted down, the lanes hold 0..511; the packs
// saturate them to bytes as the double formula's clamp does.
inline __m128i fixedSumBytes(const __m128i (&w)[4]) {
  const auto shifted = [](__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_srli_epi32(a, kFixedShift), _mm_srli_epi32(b, kFixedShift));
  };
  return _mm_packus_epi16(shifted(w[0], w[1]), shifted(w[2], w[3]));
}
#endif

}  // namespace detail
}  // namespace kiv
