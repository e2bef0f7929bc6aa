// The clip stack of a drawing context: rectangles, rounded rectangles, convex polygons and
// masks whose per-pixel coverage the context hands to the CPU renderers, and whose bounds
// become the accelerator's scissor rectangle.
//
//   kiv::clip::ClipStack clips({0, 0, 800, 600});
//   clips.PushRRect({{10, 10, 200, 100}, 12}, /*antiAlias=*/true);
//   uint8_t k = clips.Coverage(x + 0.5, y + 0.5);   // 0..255
//   auto scissor = kiv::clip::ScissorRect(clips.Bounds(), 800, 600);
//
// A stack belongs to one context and serves one thread.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kiv/internal/image/image_buf.h"

namespace kiv::clip {

struct Rect {
  double X = 0, Y = 0, W = 0, H = 0;

  bool IsEmpty() const { return W <= 0 || H <= 0; }
  double Right() const { return X + W; }
  double Bottom() const { return Y + H; }
  // Both ends inclusive.
  bool Contains(double x, double y) const {
    return X <= x && x <= Right() && Y <= y && y <= Bottom();
  }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct RRectClip {
  clip::Rect Rect;
  double Radius = 0;
  friend constexpr bool operator==(const RRectClip&, const RRectClip&) = default;
};

// A point in device pixels.
struct Point {
  double X = 0, Y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Whether the closed polygon through these vertices is convex with an area: finite, every
// turn the same way (or straight on) and going round once. Either orientation.
bool IsConvexPolygon(std::span<const Point> polygon);

// The part of subject inside the convex polygon clip (either orientation), as a polygon of
// subject's orientation; empty when they share no area. A convex subject gives a convex
// intersection.
std::vector<Point> IntersectConvex(std::span<const Point> subject, std::span<const Point> clip);

// A coverage mask (its first channel) placed at bounds' top-left corner.
struct MaskClipper {
  std::shared_ptr<const image::ImageBuf> mask;
  Rect bounds;

  uint8_t Coverage(double x, double y) const;
};

// A coverage mask on the device pixel grid kept as runs: for each row from Top(), the
// columns where its coverage changes. Its memory follows the mask's outline (a few runs
// a row for a convex shape), not its area.
//
//   CoverageRuns r(10);                  // rows from y = 10
//   r.AddSpan(10, 4, 3, 255);            // spans row by row, left to right
//   uint8_t k = r.At(5, 10);             // 255
class CoverageRuns {
 public:
  // A run: value from column x up to the next run's x. A row's last run is 0. Packed to
  // five bytes: a deep stack of masks is mostly runs.
  struct __attribute__((packed)) Run {
    int32_t x;
    uint8_t value;
  };

  explicit CoverageRuns(int64_t top) : top_(top) {}

  // Empties the mask for rows from top, keeping its storage for the next one.
  void Reset(int64_t top);

  // Adds n pixels of value from (x, y). Spans come row by row, top to bottom, and left to
  // right within a row; a span overlapping the one before it is cut to start after it.
  void AddSpan(int64_t y, int64_t x, int64_t n, uint8_t value);
  // Adds row y's pixels [xa, xb) as the product a · b / 255 (truncated) of two rows of
  // runs, as AddSpan would add them a run at a time.
  void AddProduct(int64_t y, std::span<const Run> a, std::span<const Run> b, int64_t xa,
                  int64_t xb);
  // Ends the last row; no span may be added after it.
  void Finish();

  int64_t Top() const { return top_; }
  int64_t Rows() const { return static_cast<int64_t>(rowStart_.size()) - 1; }
  // The columns and rows that hold coverage other than 0 (empty when none do).
  Rect Extent() const;
  // The coverage of pixel (x, y); 0 outside the mask.
  uint8_t At(int64_t x, int64_t y) const;
  // The runs of row y (empty outside the mask).
  std::span<const Run> Row(int64_t y) const;
  // out[i] = out[i] · At(x0 + i, y) / 255, truncated.
  void ScaleRow(int64_t x0, int64_t y, std::span<uint8_t> out) const;
  // The bytes held, for memory accounting.
  size_t Bytes() const;

 private:
  // Makes row y the one spans are added to; false when it lies above it (closed).
  bool openRow(int64_t y);
  // AddSpan within the row being added to.
  void appendSpan(int64_t x, int64_t n, uint8_t value);
  void closeRow();

  int64_t top_;
  std::vector<uint32_t> rowStart_ = {0};  // row r is runs_[rowStart_[r], rowStart_[r + 1])
  std::vector<Run> runs_;
  int64_t lastEnd_ = INT64_MIN;  // where the last span of that row ended
  int64_t minX_ = INT64_MAX, maxX_ = INT64_MIN;
};

class ClipStack {
 public:
  // Writes a convex polygon's coverage on the pixel grid to out (which it resets first).
  using PolygonRasterizer =
      std::function<base::Status(std::span<const Point> polygon, CoverageRuns& out)>;

  // bounds is the clip with no entry: the target's area. rasterize draws the polygons of
  // PushPolygon; without it PushPolygon panics.
  explicit ClipStack(Rect bounds, PolygonRasterizer rasterize = nullptr)
      : bounds_(bounds), rasterize_(std::move(rasterize)) {
    refresh();
  }

  // Each push narrows the bounds to their intersection with the entry's rectangle (a
  // mask's placement); Pop restores the bounds from before the push.
  void PushRect(Rect r, bool antiAlias);
  void PushRRect(RRectClip rr, bool antiAlias);
  void PushMask(MaskClipper m, bool antiAlias);
  // A mask on the pixel grid. The entry keeps its product with the clip below it at pixel
  // centres, so that however deep the stack, a pixel's coverage reads one mask: the
  // coverage at a point is that of the pixel it lies in for this entry and those below.
  void PushRuns(const CoverageRuns& own, bool antiAlias);
  // A convex polygon (IsConvexPolygon). Pushed onto another polygon entry, the entry keeps
  // the two polygons' intersection instead, so that a run of polygon entries clips by the
  // exact area of their intersection in each pixel, not by the product of their coverages,
  // and costs one polygon clipping a push. The bounds narrow by the polygon's box rounded
  // out to whole pixels, and once it is rasterized, to the pixels it covers. The polygon is
  // rasterized by Materialize, which must come before the stack's coverage is read.
  void PushPolygon(std::vector<Point> polygon, bool antiAlias);
  // Rasterizes the topmost polygon entry, unless it is already. When the rasterizer fails
  // the entry covers nothing (drawing unclipped would put ink where the caller excluded
  // it) and its error is returned.
  base::Status Materialize();
  // The topmost entry is a polygon that waits for Materialize.
  bool Pending() const {
    return !entries_.empty() && entries_.back().polygon && !entries_.back().runs;
  }
  // Does nothing on an empty stack.
  void Pop();

  Rect Bounds() const { return bounds_; }
  int64_t Depth() const { return static_cast<int64_t>(entries_.size()); }
  // No entry carries a mask, a polygon or a rounded rectangle.
  bool IsRectOnly() const;
  // No entry carries a mask or a polygon.
  bool IsRRectOnly() const;
  // The topmost entry's rounded rectangle, if any entry carries one.
  std::optional<RRectClip> RRectBounds() const;

  // The coverage queries below panic while the topmost polygon entry waits for
  // Materialize.
  //
  // 0 outside the bounds; else 255 scaled down by every rounded rectangle and mask on
  // the stack, in integers.
  uint8_t Coverage(double x, double y) const;
  // The coverage of out.size() pixels of row y from column x0 at their centres:
  // out[i] = Coverage(x0 + i + 0.5, y + 0.5), an entry at a time over the whole row.
  void CoverageRow(int64_t x0, int64_t y, std::span<uint8_t> out) const;
  // Called with n pixels from column x at coverage k.
  using SpanFn = std::function<void(int64_t x, int64_t n, uint8_t k)>;
  // The coverage CoverageRow gives pixels [x0, x1) of row y, a run of equal coverage at
  // a time: span is called left to right for each maximal run whose coverage is above 0.
  // The topmost mask's runs and a rounded rectangle's fully covered middle come out whole,
  // with no work per pixel.
  void CoverageSpans(int64_t x0, int64_t x1, int64_t y, const SpanFn& span) const;
  // The coverage of the width × height pixels from (x0, y0), row by row into out (which
  // holds at least width·height bytes), and true; or false, with out untouched, when
  // every one of them is fully covered (255), as a block inside a rounded rectangle's
  // straight part is.
  bool CoverageRect(int64_t x0, int64_t y0, int64_t width, int64_t height,
                    std::span<uint8_t> out) const;

 private:
  struct clipEntry {
    Rect prevBounds{};
    std::optional<MaskClipper> mask{};
    std::optional<RRectClip> rrect{};
    // A PushRuns mask times everything below it; or a materialized polygon entry's
    // polygon times everything below its chain.
    std::shared_ptr<const CoverageRuns> runs{};
    int64_t prevTopRuns = -1;  // topRuns_ before this entry
    // A polygon entry: the intersection of the polygons of its chain, the polygon entries
    // from chainStart up to it, in device pixels (empty when they share no area).
    std::optional<std::vector<Point>> polygon{};
    size_t chainStart = 0;
    int64_t chainRuns = -1;  // the topmost entry with runs below the chain, or -1
    bool antiAlias = false;
  };

  // What lies above the topmost runs (or over the whole stack without runs): nothing but
  // rectangles, exactly one rounded rectangle (and rectangles), or anything else.
  enum class aboveRuns : uint8_t { Rects, OneRRect, Other };
  struct layers {
    aboveRuns above = aboveRuns::Rects;
    size_t rrect = 0;  // the rounded rectangle's entry, for OneRRect
  };
  // What entries (runs, end) hold, runs being the topmost entry with runs below end.
  layers describe(int64_t runs, size_t end) const;

  void push(clipEntry e, Rect area);
  // own times the coverage of entries [0, end), whose topmost runs are entry runs, on the
  // pixels inside the bounds.
  std::shared_ptr<const CoverageRuns> product(const CoverageRuns& own, int64_t runs,
                                              size_t end) const;
  void checkMaterialized() const;
  // The pixels of [x0, x1) on row y whose centres lie inside the bounds.
  std::pair<int64_t, int64_t> insideRow(int64_t x0, int64_t x1, int64_t y) const;
  // Scales out, row y's pixels from column x0, by the coverage at their centres of entries
  // [0, end), whose topmost runs are entry runs (the bounds aside).
  void scaleRow(int64_t x0, int64_t y, std::span<uint8_t> out, int64_t runs, size_t end) const;

  // Recomputes what the row queries take from the entries and bounds, after each change.
  void refresh();

  std::vector<clipEntry> entries_;
  Rect bounds_;
  PolygonRasterizer rasterize_;
  int64_t topRuns_ = -1;  // the topmost entry with runs, or -1

  // The rows and columns within ±kNear whose pixel centres lie inside the bounds, as
  // [first, last) (empty when none do); rows and columns beyond are computed when asked.
  static constexpr int64_t kNear = int64_t{1} << 40;
  std::pair<int64_t, int64_t> rowsInside_{0, 0}, colsInside_{0, 0};
  // What lies above the topmost runs.
  aboveRuns above_ = aboveRuns::Rects;
  size_t rrectAbove_ = 0;
};

// An integer scissor rectangle in device pixels.
struct Scissor {
  uint32_t X = 0, Y = 0, W = 0, H = 0;
  friend constexpr bool operator==(const Scissor&, const Scissor&) = default;
};

// The pixels that bounds touch (floor of the top-left, ceiling of the bottom-right),
// clamped to a width × height target before they become integers, so negative, huge
// or NaN bounds cannot wrap. None when nothing of the target is left.
std::optional<Scissor> ScissorRect(Rect bounds, int64_t width, int64_t height);

}  // namespace kiv::clip
