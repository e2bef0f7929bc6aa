// The premultiplied RGBA8 pixel buffer that everything is drawn into, and the 8-bit mask.
//
//   kiv::Pixmap pm = kiv::NewPixmap(640, 480);   // transparent black
//   pm.SetPixel(10, 10, {1, 0.5, 0, 0.5});       // bytes 127, 63, 0, 127
//   std::span<uint8_t> bytes = pm.Data();        // stride 4·width, no padding
//
// Writes outside the pixmap are ignored. Not safe for concurrent writers.
//
// The pixmap knows which of its pixels are clear (all four bytes 0), so that drawers may
// store onto them what a blend over 0 gives without reading them, and Clear(Transparent)
// rewrites only what was drawn since: per row, everything outside one interval that
// covers every write since the pixmap was made or last cleared. Its own writes widen that
// interval; handing its bytes out for writing (the non-const Data()) forgets it all until
// the next Clear(Transparent).
//
// Clear(Transparent) itself writes nothing: the pixels it clears are zeroed when they are
// next read or drawn onto, and not at all where a drawer stores over them whole (a frame's
// first layer over the last frame's). Data() (either one) zeroes what is still owed, so
// bytes read or written through a span taken before a Clear must be taken again (by
// calling Data()) after it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "kiv/internal/image/drawable.h"
#include "kiv/paint.h"

namespace kiv {

namespace detail {
// Pixel storage from calloc: large buffers arrive as zero pages that are touched only
// when drawn, and a failed allocation throws std::bad_alloc (which the pixmap catches)
// rather than aborting the process.
template <class T>
struct zeroedAllocator {
  using value_type = T;
  zeroedAllocator() = default;
  template <class U>
  zeroedAllocator(const zeroedAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  // Value-initialisation is left to calloc's zeroes.
  template <class U>
  void construct(U*) {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const zeroedAllocator&, const zeroedAllocator&) { return true; }
};
// A channel in 0..1 as a pixmap stores it: trunc(clamp(v·255, 0, 255)); NaN (from a NaN
// colour) gives 0, where std::clamp would pass it on to an undefined conversion.
inline uint8_t UnitByte(double v) {
  const double s = v * 255;
  if (!(s > 0)) return 0;
  if (s >= 255) return 255;
  return static_cast<uint8_t>(s);
}

// v / 255.0 for every byte, so blending divides by table lookup with the same result.
inline const std::array<double, 256> kByteToUnit = [] {
  std::array<double, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = i / 255.0;
  return t;
}();

}  // namespace detail

class Pixmap final : public image::DrawableImage {
 public:
  // w·h·4 zero bytes. Panics on a negative size; when the bytes cannot be allocated the
  // pixmap is 0 x 0 (nothing is thrown).
  Pixmap(int64_t width, int64_t height);

  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  // The bytes themselves, not a copy: pixel (x, y) at (x + y·width)·4 as R, G, B, A.
  std::span<uint8_t> Data() {
    forgetClear();
    return data_;
  }
  // Reading them first zeroes what a Clear still owes (so concurrent readers must not race
  // with a Clear's first reader).
  std::span<const uint8_t> Data() const {
    settleAll();
    return data_;
  }

  // Premultiplies the straight colour and stores trunc(clamp(v·255)) per channel.
  void SetPixel(int64_t x, int64_t y, RGBA c);
  // Stores already premultiplied channels in 0..1.
  void setPremul(int64_t x, int64_t y, double r, double g, double b, double a);
  // The pixel's premultiplied channels in 0..1; zero outside the pixmap.
  RGBA getPremul(int64_t x, int64_t y) const;
  // Every pixel gets the bytes SetPixel would write for c. Clearing to transparent
  // rewrites only the pixels written since the last such clear.
  void Clear(RGBA c);

  // For the library's own drawers, which keep the record of clear pixels themselves: the
  // bytes, without forgetting it. Every read or write through them goes after a takeClear,
  // markWritten or storeWhole of its pixels.
  uint8_t* pixels() { return data_.data(); }
  // Whether pixels [x0, x1) of row y (inside the pixmap, x0 < x1) are all clear; they are
  // counted as written from here on, and hold their bytes (zero where clear).
  [[gnu::always_inline]] bool takeClear(int64_t x0, int64_t x1, int64_t y) {
    return take(x0, x1, y, /*zero=*/true);
  }
  // Whether they are all clear, without counting them as written. Their bytes may still be
  // owed to a Clear: only a drawer that reads nothing may skip takeClear on this answer.
  bool isClear(int64_t x0, int64_t x1, int64_t y) const {
    if (!clearKnown_) return false;
    const written& w = writtenRows_[static_cast<size_t>(y)];
    return static_cast<int32_t>(x1) <= w.begin || static_cast<int32_t>(x0) >= w.end;
  }
  // Whether a Clear still owes any of pixels [x0, x1) of row y (inside the pixmap): where
  // it owes none, one markWritten of a row's span does what one per piece of it would.
  bool owes(int64_t x0, int64_t x1, int64_t y) const {
    if (!anyOwed_) return false;
    const written& w = writtenRows_[static_cast<size_t>(y)];
    return static_cast<int32_t>(x0) < w.owedEnd && static_cast<int32_t>(x1) > w.owedBegin;
  }
  // Whether the record is kept at all (markWritten does nothing otherwise).
  bool keepsClear() const { return clearKnown_; }
  // Whether pixels [x0, x1) of rows [y0, y1) (inside the pixmap) count as written already,
  // with nothing owed to a Clear anywhere: a drawer may then skip their marks, which would
  // change nothing. True when no record is kept.
  bool writtenOver(int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
    if (!clearKnown_) return true;
    if (anyOwed_) return false;
    // A row's written pixels only grow until a Clear: the first rows found written whole
    // stay so, and are not looked at again.
    for (; wholeRows_ < height_; ++wholeRows_) {
      const written& w = writtenRows_[static_cast<size_t>(wholeRows_)];
      if (w.begin > 0 || w.end < width_) break;
    }
    if (wholeRows_ == height_) return true;
    const auto b = static_cast<int32_t>(x0), e = static_cast<int32_t>(x1);
    for (int64_t y = std::max(y0, wholeRows_); y < y1; ++y) {
      const written& w = writtenRows_[static_cast<size_t>(y)];
      if (w.begin > b || w.end < e) return false;
    }
    return true;
  }
  void markWritten(int64_t x0, int64_t x1, int64_t y) {
    if (clearKnown_) (void)takeClear(x0, x1, y);
  }
  // takeClear for pixels that the caller is about to store over, every one of them, without
  // reading them: what a Clear owes there is not zeroed first.
  void storeWhole(int64_t x0, int64_t x1, int64_t y) { (void)take(x0, x1, y, /*zero=*/false); }
  // Forgets which pixels are clear: every pixel counts as written.
  void forgetClear() {
    settleAll();
    clearKnown_ = false;
  }

  // The drawable-image interface through which the CPU glyph drawer writes text.
  image::Rectangle Bounds() const override { return {0, 0, width_, height_}; }
  image::Color16 At(int64_t x, int64_t y) const override;
  void Set(int64_t x, int64_t y, image::Color16 c) override { SetPixel(x, y, FromColor(c)); }
  // The bytes a Set per pixel writes, in integers where they are exact.
  void BlendCoverageRow(int64_t x0, int64_t y, std::span<const uint8_t> coverage,
                        image::Color16 colour) override;
  // The same bytes as a row blend per row; panics when coverage is shorter than the block.
  // Both blends may rewrite up to three pixels past a row's end with their own bytes.
  void BlendCoverageRect(int64_t x0, int64_t y0, int64_t width, int64_t height,
                         std::span<const uint8_t> coverage, int64_t stride,
                         image::Color16 colour) override;

 private:
  // The row and block blends' work, cut to the pixmap; coverage's bytes end at coverageEnd.
  void blendCoverage(int64_t x0, int64_t y0, int64_t width, int64_t height,
                     const uint8_t* coverage, int64_t stride, const uint8_t* coverageEnd,
                     image::Color16 colour);
  bool inside(int64_t x, int64_t y) const {
    return x >= 0 && x < width_ && y >= 0 && y < height_;
  }
  // Every pixel is clear now.
  void knowClear();
  // Whether pixel (x, y) is owed to a Clear (it reads as 0).
  bool owed(int64_t x, int64_t y) const;

  // The pixels [begin, end) of a row that may have been written since it was clear; an
  // empty interval (begin above end) when none were. The pixels [owedBegin, owedEnd) are
  // clear but their bytes are not yet zeroed (a Clear owes them); no write since that
  // Clear reached them.
  struct written {
    int32_t begin = std::numeric_limits<int32_t>::max();
    int32_t end = std::numeric_limits<int32_t>::min();
    int32_t owedBegin = 0, owedEnd = 0;
  };
  // Takes pixels [b, e) of row y out of what w's Clear owes, zeroing them first when `zero`;
  // where they lie inside it, the shorter of the parts left either side is zeroed too.
  void settle(written& w, int32_t b, int32_t e, int64_t y, bool zero);
  // settle, with the common case in line: a shape drawn again row by row from the left
  // takes the owed pixels' left end a few at a time.
  [[gnu::always_inline]] void takeOwed(written& w, int32_t b, int32_t e, int64_t y, bool zero) {
    if (b >= w.owedEnd || e <= w.owedBegin) return;
    if (b <= w.owedBegin && e < w.owedEnd && e - w.owedBegin <= 8) {
      if (zero) zeroPixels(y, w.owedBegin, e);
      w.owedBegin = e;
      return;
    }
    settle(w, b, e, y, zero);
  }
  // takeClear's work; with `zero` false the pixels are about to be stored whole.
  [[gnu::always_inline]] bool take(int64_t x0, int64_t x1, int64_t y, bool zero) {
    if (!clearKnown_) return false;
    written& w = writtenRows_[static_cast<size_t>(y)];
    const auto b = static_cast<int32_t>(x0), e = static_cast<int32_t>(x1);
    takeOwed(w, b, e, y, zero);
    const bool clear = e <= w.begin || b >= w.end;
    anyWritten_ = true;
    w.begin = std::min(w.begin, b);
    w.end = std::max(w.end, e);
    return clear;
  }
  // Zeroes everything a Clear owes.
  void settleAll() const;
  // Zeroes pixels [b, e) of row y: a shape's edge takes a few at a time, stored here, as a
  // call costs more than they do.
  void zeroPixels(int64_t y, int32_t b, int32_t e) const {
    uint8_t* p = data_.data() + (y * width_ + b) * 4;
    if (e - b > 8) return zeroRun(p, e - b);
    for (int32_t x = b; x < e; ++x, p += 4) std::memset(p, 0, 4);
  }
  static void zeroRun(uint8_t* p, int32_t n);

  int64_t width_;
  int64_t height_;
  // Mutable: a const read zeroes what a Clear owes first (settleAll).
  mutable std::vector<uint8_t, detail::zeroedAllocator<uint8_t>> data_;
  // Per row, while clearKnown_: calloc's bytes start clear.
  mutable std::vector<written> writtenRows_;
  bool clearKnown_ = false;
  bool anyWritten_ = false;  // whether a row's written interval is not empty
  int64_t wholeRows_ = 0;  // rows [0, wholeRows_) are written whole (writtenOver)
  mutable bool anyOwed_ = false;  // whether a row's owed interval is not empty
};

inline Pixmap NewPixmap(int64_t width, int64_t height) { return Pixmap(width, height); }

// One byte of coverage per pixel, row-major.
class Mask {
 public:
  // w·h zero bytes. Panics on a negative size.
  Mask(int64_t width, int64_t height);

  image::Rectangle Bounds() const { return {0, 0, width_, height_}; }

 private:
  int64_t width_;
  int64_t height_;
  std::vector<uint8_t> data_;
};

}  // namespace kiv
