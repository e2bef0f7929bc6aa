// One row of 8-bit coverage, run-length coded.
//
// runs[i] at the start i of a run holds its length and alpha[i] its alpha; entries inside
// a run mean nothing, and runs[width] = 0 ends the row. Lengths are 16-bit, so a row wider
// than 65535 pixels starts as a chain of runs of at most 65535 each: no length is ever
// truncated. Additions saturate at 255 and split runs only where a new value begins.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kiv::raster {

class AlphaRuns {
 public:
  explicit AlphaRuns(int64_t width);

  // One transparent row (a chain of maximal runs).
  void Reset();
  // A transparent row of another width, keeping the storage.
  void Resize(int64_t width);
  bool IsEmpty() const;
  // Adds startAlpha at x, maxValue over the middleCount pixels after it and endAlpha at
  // the pixel after those. Does nothing unless 0 <= x < width.
  void AddWithCoverage(int64_t x, uint8_t startAlpha, int64_t middleCount, uint8_t endAlpha,
                       uint8_t maxValue);
  // AddWithCoverage(x, 0, count, 0, a) without the search, for rows built only by
  // AppendRun since Reset with x at or right of where the previous run ended (spans
  // handed over left to right); other calls take AddWithCoverage.
  void AppendRun(int64_t x, int64_t count, uint8_t a);
  // Writes each run's alpha over its pixels (0 past the last run), the whole row;
  // nothing when dst is shorter than the row.
  void CopyTo(std::span<uint8_t> dst) const;
  // Calls fn(x, alpha) for every pixel x < width of every run whose alpha is not 0.
  template <typename Fn>
  void Iter(Fn&& fn) const {
    int64_t x = 0;
    while (x < width) {
      const int64_t n = runs[x];
      if (n == 0) break;
      const uint8_t a = alpha[x];
      if (a != 0) {
        for (int64_t i = x; i < x + n && i < width; ++i) fn(i, a);
      }
      x += n;
    }
  }

  int64_t Width() const { return width; }
  std::span<const uint16_t> Runs() const { return runs; }
  std::span<const uint8_t> Alpha() const { return alpha; }

 private:
  void addWithMaxValue(int64_t x, uint8_t startAlpha, int64_t middleCount, uint8_t endAlpha,
                       uint8_t maxValue);
  // Splits runs so that pixel x (counted from runsOffset) starts a run and a run boundary
  // lies count pixels after it.
  void breakRun(int64_t runsOffset, int64_t x, int64_t count);
  int64_t splitAt(int64_t pos, int64_t x);

  std::vector<uint16_t> runs;  // width + 1 entries
  std::vector<uint8_t> alpha;  // width + 1 entries
  int64_t width;
  int64_t offset = 0;  // where the last addition ended; the next one searches from here
};

inline AlphaRuns NewAlphaRuns(int64_t width) { return AlphaRuns(width); }

}  // namespace kiv::raster
