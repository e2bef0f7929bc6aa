#include "kiv/internal/raster/alpha_runs.h"

#include <algorithm>

namespace kiv::raster {
namespace {

constexpr int64_t kMaxRun = 65535;

// Saturating add: 256 becomes 255.
uint8_t catchOverflow(int v) {
  v = std::min(v, 256);
  return static_cast<uint8_t>(v - (v >> 8));
}

}  // namespace

AlphaRuns::AlphaRuns(int64_t width)
    : runs(static_cast<size_t>(std::max<int64_t>(width, 0)) + 1),
      alpha(static_cast<size_t>(std::max<int64_t>(width, 0)) + 1),
      width(std::max<int64_t>(width, 0)) {
  Reset();
}

void AlphaRuns::Resize(int64_t w) {
  width = std::max<int64_t>(w, 0);
  runs.resize(static_cast<size_t>(width) + 1);
  alpha.resize(static_cast<size_t>(width) + 1);
  Reset();
}

void AlphaRuns::Reset() {
  offset = 0;
  for (int64_t x = 0; x < width; x += kMaxRun) {
    runs[x] = static_cast<uint16_t>(std::min(kMaxRun, width - x));
    alpha[x] = 0;
  }
  runs[width] = 0;
  alpha[0] = 0;
}

bool AlphaRuns::IsEmpty() const {
  if (runs[0] == 0) return true;
  // Empty when transparent runs that only the length limit split cover the whole row.
  int64_t x = 0;
  while (x < width) {
    const int64_t n = runs[x];
    if (n == 0 || alpha[x] != 0) return n == 0;
    x += n;
    if (x < width && n != kMaxRun) return false;
  }
  return true;
}

void AlphaRuns::AddWithCoverage(int64_t x, uint8_t startAlpha, int64_t middleCount,
                                uint8_t endAlpha, uint8_t maxValue) {
  if (x < 0 || x >= width) return;
  addWithMaxValue(x, startAlpha, middleCount, endAlpha, maxValue);
}

void AlphaRuns::AppendRun(int64_t x, int64_t count, uint8_t a) {
  // Past offset lies one transparent run to the row's end: split it directly, as the
  // search would.
  if (width > kMaxRun || x < offset || x >= width || count <= 0) {
    AddWithCoverage(x, 0, count, 0, a);
    return;
  }
  count = std::min(count, width - x);
  if (x > offset) {
    runs[offset] = static_cast<uint16_t>(x - offset);
    alpha[offset] = 0;
  }
  runs[x] = static_cast<uint16_t>(count);
  alpha[x] = a;
  const int64_t end = x + count;
  if (end < width) {
    runs[end] = static_cast<uint16_t>(width - end);
    alpha[end] = 0;
  }
  offset = end;
}

// Splits the run that pixel pos + x falls inside (walking runs from pos) so that a run
// starts there; returns that position, or -1 when the end marker comes first.
int64_t AlphaRuns::splitAt(int64_t pos, int64_t x) {
  for (;;) {
    const int64_t n = runs[pos];
    if (n == 0) return -1;
    if (x < n) {
      if (x > 0) {
        alpha[pos + x] = alpha[pos];
        runs[pos] = static_cast<uint16_t>(x);
        runs[pos + x] = static_cast<uint16_t>(n - x);
      }
      return pos + x;
    }
    pos += n;
    x -= n;
  }
}

void AlphaRuns::breakRun(int64_t runsOffset, int64_t x, int64_t count) {
  if (count < 1) return;
  const int64_t start = x > 0 ? splitAt(runsOffset, x) : runsOffset;
  if (start < 0) return;
  splitAt(start, count);
}

void AlphaRuns::addWithMaxValue(int64_t x, uint8_t startAlpha, int64_t middleCount,
                                uint8_t endAlpha, uint8_t maxValue) {
  // Additions normally move left to right; one that lies before the last search again
  // from the row's start.
  int64_t pos = x >= offset ? offset : 0;
  int64_t rx = x - pos;
  int64_t last = pos;
  if (startAlpha != 0) {
    breakRun(pos, rx, 1);
    alpha[pos + rx] = catchOverflow(alpha[pos + rx] + startAlpha);
    pos += rx + 1;
    rx = 0;
  }
  if (middleCount > 0) {
    breakRun(pos, rx, middleCount);
    pos += rx;
    rx = 0;
    int64_t left = middleCount;
    while (left > 0 && pos < width) {
      const int64_t n = runs[pos];
      if (n == 0) break;
      alpha[pos] = catchOverflow(alpha[pos] + maxValue);
      pos += n;
      left -= n;
    }
    last = pos;
  }
  if (endAlpha != 0 && pos + rx < width) {
    breakRun(pos, rx, 1);
    pos += rx;
    alpha[pos] = catchOverflow(alpha[pos] + endAlpha);
    last = pos;
  }
  offset = last;
}

void AlphaRuns::CopyTo(std::span<uint8_t> dst) const {
  if (static_cast<int64_t>(dst.size()) < width) return;
  int64_t x = 0;
  while (x < width) {
    const int64_t n = runs[x];
    if (n == 0) break;
    const int64_t end = std::min(width, x + n);
    std::fill(dst.begin() + x, dst.begin() + end, alpha[x]);
    x += n;
  }
  std::fill(dst.begin() + std::min(x, width), dst.begin() + width, uint8_t{0});
}

}  // namespace kiv::raster
