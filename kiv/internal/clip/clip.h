// The clip stack of a drawing context: rectangles, rounded rectangles and masks whose
// per-pixel coverage the context hands to the CPU renderers, and whose bounds become the
// accelerator's scissor rectangle.
//
//   kiv::clip::ClipStack clips({0, 0, 800, 600});
//   clips.PushRRect({{10, 10, 200, 100}, 12}, /*antiAlias=*/true);
//   uint8_t k = clips.Coverage(x + 0.5, y + 0.5);   // 0..255
//   auto scissor = kiv::clip::ScissorRect(clips.Bounds(), 800, 600);
//
// A stack belongs to one context and serves one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// A coverage mask (its first channel) placed at bounds' top-left corner.
struct MaskClipper {
  std::shared_ptr<const image::ImageBuf> mask;
  Rect bounds;

  uint8_t Coverage(double x, double y) const;
};

class ClipStack {
 public:
  // bounds is the clip with no entry: the target's area.
  explicit ClipStack(Rect bounds) : bounds_(bounds) {}

  // Each push narrows the bounds to their intersection with the entry's rectangle (a
  // mask's placement); Pop restores the bounds from before the push.
  void PushRect(Rect r, bool antiAlias);
  void PushRRect(RRectClip rr, bool antiAlias);
  void PushMask(MaskClipper m, bool antiAlias);
  // Does nothing on an empty stack.
  void Pop();

  Rect Bounds() const { return bounds_; }
  int64_t Depth() const { return static_cast<int64_t>(entries_.size()); }
  // No entry carries a mask or a rounded rectangle.
  bool IsRectOnly() const;
  // No entry carries a mask.
  bool IsRRectOnly() const;
  // The topmost entry's rounded rectangle, if any entry carries one.
  std::optional<RRectClip> RRectBounds() const;

  // 0 outside the bounds; else 255 scaled down by every rounded rectangle and mask on
  // the stack, in integers.
  uint8_t Coverage(double x, double y) const;
  // The coverage of out.size() pixels of row y from column x0 at their centres:
  // out[i] = Coverage(x0 + i + 0.5, y + 0.5), an entry at a time over the whole row.
  void CoverageRow(int64_t x0, int64_t y, std::span<uint8_t> out) const;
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
    bool antiAlias = false;
  };

  void push(clipEntry e, Rect area);

  std::vector<clipEntry> entries_;
  Rect bounds_;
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
