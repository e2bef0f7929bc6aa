#include "kiv/text/msdf/generator.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <span>
#include <system_error>
#include <thread>

#include "base/numeric.h"
#include "kiv/text/msdf/overlaps.h"

namespace kiv::text::msdf {

namespace {

constexpr int64_t kWorkers = 4;
using detail::kFlatTolerance;

std::optional<base::Error> validate(const Config& c) {
  auto fail = [](const char* field, const char* reason) {
    return base::MakeError<ConfigError>(field, reason);
  };
  if (c.Size < 8) return fail("Size", "must be at least 8");
  if (c.Size > 4096) return fail("Size", "must be at most 4096");
  if (!(c.Range > 0)) return fail("Range", "must be positive");
  if (!(c.AngleThreshold > 0 && c.AngleThreshold <= std::numbers::pi)) {
    return fail("AngleThreshold", "must be in (0, pi]");
  }
  if (!(c.EdgeThreshold >= 1)) return fail("EdgeThreshold", "must be at least 1.0");
  return std::nullopt;
}

MSDF emptyField(int64_t size) {
  MSDF f;
  f.Data.assign(static_cast<size_t>(size * size * 3), 0);
  f.Width = f.Height = size;
  return f;
}

bool finite(const Rect& r) {
  return std::isfinite(r.MinX) && std::isfinite(r.MinY) && std::isfinite(r.MaxX) &&
         std::isfinite(r.MaxY);
}

}  // namespace

namespace detail {

// The coloured shape as the per-pixel search reads it: every edge in contour order with
// its colour and the box of its control points (which holds the whole edge), and per
// channel the edges that carry it (all edges when none does, as channelDistance falls
// back to); and the outline as drawn, whose winding decides inside.
struct searchIndex {
  struct entry {
    const Edge* edge;
    double minX, minY, maxX, maxY;
  };
  std::vector<entry> edges;
  std::array<std::vector<uint32_t>, 3> channel;
  // Per contour: its winding's sign and, per channel, its edges that carry it (all of
  // its edges when none does).
  struct contour {
    std::array<std::vector<uint32_t>, 3> channel;
  };
  std::vector<contour> contours;
  std::vector<int> windings;
  // The outline as drawn (fill) flattened to segments within kFlatTolerance of its curves,
  // for the exact inside test: (start, end) pairs.
  std::vector<std::pair<Point, Point>> flat;

  // shape: the edges measured; fill: the outline whose non-zero winding is the inside (the
  // same shape, or the outline that shape is the boundary of).
  searchIndex(const Shape& shape, const Shape& fill) {
    const EdgeSelectorFunc select[3] = {SelectRed, SelectGreen, SelectBlue};
    for (const auto& c : fill.Contours) {
      for (const Edge& e : c->Edges) flattenEdge(e, flat);
    }
    for (const auto& c : shape.Contours) {
      windings.push_back(c->Winding > 0 ? 1 : c->Winding < 0 ? -1 : 0);
      contour k;
      const auto first = static_cast<uint32_t>(edges.size());
      const auto last = first + static_cast<uint32_t>(c->Edges.size());
      for (size_t ch = 0; ch < 3; ++ch) {
        for (uint32_t i = first; i < last; ++i) {
          if (select[ch](c->Edges[i - first].Color)) k.channel[ch].push_back(i);
        }
        if (k.channel[ch].empty()) {
          for (uint32_t i = first; i < last; ++i) k.channel[ch].push_back(i);
        }
      }
      contours.push_back(std::move(k));
      for (const Edge& e : c->Edges) {
        const int n = e.Type == EdgeLinear ? 2 : e.Type == EdgeQuadratic ? 3 : 4;
        entry b{&e, e.Points[0].X, e.Points[0].Y, e.Points[0].X, e.Points[0].Y};
        for (int i = 1; i < n; ++i) {
          b.minX = std::min(b.minX, e.Points[i].X);
          b.minY = std::min(b.minY, e.Points[i].Y);
          b.maxX = std::max(b.maxX, e.Points[i].X);
          b.maxY = std::max(b.maxY, e.Points[i].Y);
        }
        edges.push_back(b);
      }
    }
    for (size_t c = 0; c < 3; ++c) {
      for (uint32_t i = 0; i < edges.size(); ++i) {
        if (select[c](edges[i].edge->Color)) channel[c].push_back(i);
      }
      if (channel[c].empty()) {
        for (uint32_t i = 0; i < edges.size(); ++i) channel[c].push_back(i);
      }
    }
  }

  // The x of every crossing of the horizontal line at y with the flattened outline, with
  // its direction (+1 downwards), sorted by x. Each segment holds its start and not its
  // end, so a line through a vertex counts it once.
  void Crossings(double y, std::vector<std::pair<double, int>>& out) const {
    out.clear();
    for (const auto& [a, b] : flat) {
      if ((a.Y <= y) == (b.Y <= y)) continue;
      out.emplace_back(a.X + (y - a.Y) / (b.Y - a.Y) * (b.X - a.X), b.Y > a.Y ? 1 : -1);
    }
    std::sort(out.begin(), out.end());
  }
};

}  // namespace detail

namespace {

using detail::searchIndex;

// The three channels' nearest edges at one point, as channelDistance finds them: the scan
// in edge order keeps the last edge of the closest class, so a candidate wins when it is
// closer, or as close and later. Edges whose box lies farther than the best so far are
// not measured (their distance is at least the box's), and each measured edge serves
// every channel it carries.
class pixelSearch {
 public:
  explicit pixelSearch(const searchIndex& index)
      : index(index), lowerSq(index.edges.size()), measured(index.edges.size()) {}

  std::array<double, 3> Distances(Point p) {
    point = p;
    for (size_t i = 0; i < index.edges.size(); ++i) {
      const searchIndex::entry& b = index.edges[i];
      const double dx = std::max({b.minX - p.X, 0.0, p.X - b.maxX});
      const double dy = std::max({b.minY - p.Y, 0.0, p.Y - b.maxY});
      lowerSq[i] = dx * dx + dy * dy;
    }
    ++stamp;
    std::array<double, 3> shape{};
    for (size_t c = 0; c < 3; ++c) shape[c] = nearest(index.channel[c]);
    if (index.contours.size() < 2) return shape;
    perContour.resize(index.contours.size());
    for (size_t k = 0; k < index.contours.size(); ++k) {
      for (size_t c = 0; c < 3; ++c) perContour[k][c] = nearest(index.contours[k].channel[c]);
    }
    return detail::combineContours(shape, perContour, index.windings);
  }

 private:
  // The distance to the nearest of cands (a non-empty list in edge order).
  double nearest(const std::vector<uint32_t>& cands) {
    // Start from the edge whose box is nearest: the bound then prunes most others.
    uint32_t seed = cands[0];
    for (const uint32_t i : cands) {
      if (lowerSq[i] < lowerSq[seed]) seed = i;
    }
    SignedDistance best = distance(seed);
    uint32_t bestIndex = seed;
    for (const uint32_t i : cands) {
      if (i == seed) continue;
      // The box bound, with room for the rounding of both sides' arithmetic.
      const double bound = std::abs(best.Distance) * (1 + 1e-9) + 1e-9;
      if (lowerSq[i] > bound * bound) continue;
      const SignedDistance d = distance(i);
      if (d.IsCloserThan(best) || (!best.IsCloserThan(d) && i > bestIndex)) {
        best = d;
        bestIndex = i;
      }
    }
    return best.Distance;
  }

  SignedDistance distance(uint32_t i) {
    measurement& m = measured[i];
    if (m.stamp != stamp) {
      m.stamp = stamp;
      m.d = index.edges[i].edge->SignedDistance(point);
    }
    return m.d;
  }

  struct measurement {
    uint64_t stamp = 0;
    SignedDistance d;
  };
  const searchIndex& index;
  std::vector<double> lowerSq;        // squared distance to each edge's box
  std::vector<measurement> measured;  // this point's distances, by stamp
  std::vector<std::array<double, 3>> perContour;  // each contour's channel distances
  uint64_t stamp = 0;
  Point point;  // where Distances measures
};

}  // namespace

namespace detail {

// Worker threads that compute row bands for every Generate of the generators sharing
// them; started on first use and joined when the last generator goes.
class bandPool {
 public:
  ~bandPool() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
  }

  // Runs every task, the first on the calling thread, and returns when all have ended.
  // The caller also takes queued tasks while it waits, so the work finishes even when no
  // worker thread could be started or all of them are busy with other fields.
  void Run(std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    start();
    struct countdown {
      std::mutex mu;
      std::condition_variable done;
      size_t left;
    } count{{}, {}, tasks.size() - 1};
    {
      std::lock_guard lock(mu);
      for (size_t i = 1; i < tasks.size(); ++i) {
        queue.push_back([&count, &task = tasks[i]] {
          task();
          std::lock_guard l(count.mu);
          if (--count.left == 0) count.done.notify_all();
        });
      }
    }
    wake.notify_all();
    tasks[0]();
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu);
        if (!queue.empty()) {
          job = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (!job) break;
      job();
    }
    std::unique_lock l(count.mu);
    count.done.wait(l, [&] { return count.left == 0; });
  }

 private:
  void start() {
    std::call_once(started, [this] {
      for (int64_t i = 1; i < kWorkers; ++i) {
        try {
          threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;  // fewer workers; callers take the rest of the bands themselves
        }
      }
    });
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }

  std::once_flag started;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};

}  // namespace detail

Generator::Generator(Config config)
    : config(config), pool(std::make_shared<detail::bandPool>()) {}

std::array<uint8_t, 3> MSDF::GetPixel(int64_t x, int64_t y) const {
  const auto o = static_cast<size_t>(PixelOffset(x, y));
  return {Data[o], Data[o + 1], Data[o + 2]};
}

void MSDF::SetPixel(int64_t x, int64_t y, std::array<uint8_t, 3> rgb) {
  const auto o = static_cast<size_t>(PixelOffset(x, y));
  Data[o] = rgb[0];
  Data[o + 1] = rgb[1];
  Data[o + 2] = rgb[2];
}

Point MSDF::PixelToOutline(double px, double py) const {
  return {(px - TranslateX) / Scale + Bounds.MinX, (py - TranslateY) / Scale + Bounds.MinY};
}

base::Result<MSDF> Generator::Generate(const GlyphOutline* outline) const {
  if (auto err = validate(config)) return *err;
  const int64_t size = config.Size;
  if (outline == nullptr || outline->Segments.empty()) return emptyField(size);

  Shape shape = FromOutline(outline);
  const int64_t edges = shape.EdgeCount();
  if (edges == 0) return emptyField(size);
  if (edges > MaxGlyphEdges) {
    return base::Errorf("{} ({} edges, at most {})", ErrTooManyEdges, edges, MaxGlyphEdges);
  }
  // Non-finite coordinates have no meaningful field; treat them like a blank glyph.
  if (shape.Bounds.IsEmpty() || !finite(shape.Bounds)) return emptyField(size);
  // Contours that overlap or cross themselves are measured by the boundary of what they
  // fill: their edges inside the fill would pull the distance to zero there.
  std::optional<Shape> boundary = FilledBoundary(shape);
  Shape& measured = boundary ? *boundary : shape;
  if (measured.Bounds.IsEmpty()) return emptyField(size);
  AssignColors(measured, config.AngleThreshold);

  MSDF field;
  field.Width = field.Height = size;
  field.Bounds = measured.Bounds.Expand(config.Range);
  field.Scale = detail::calculateScale(size, field.Bounds, config.Range);
  field.TranslateX = (static_cast<double>(size) - field.Bounds.Width() * field.Scale) / 2;
  field.TranslateY = (static_cast<double>(size) - field.Bounds.Height() * field.Scale) / 2;
  field.Data.assign(static_cast<size_t>(size * size * 3), 0);
  generateDistanceField(field, measured, shape);
  return field;
}

void Generator::generateDistanceField(MSDF& field, const Shape& shape, const Shape& fill) const {
  // Each band writes only its own rows; the shapes and configuration are only read.
  const searchIndex index(shape, fill);
  std::vector<std::function<void()>> bands;
  for (const auto& [start, end] : detail::rowBands(field.Height)) {
    bands.emplace_back([this, &field, &index, start, end] {
      processRows(field, index, start, end, config.Range);
    });
  }
  pool->Run(bands);
}

void Generator::processRows(MSDF& field, const searchIndex& index, int64_t startRow,
                            int64_t endRow, double pixelRange) const {
  pixelSearch search(index);
  std::vector<std::pair<double, int>> crossings;
  for (int64_t y = startRow; y < endRow; ++y) {
    const double py =
        (static_cast<double>(y) + 0.5 - field.TranslateY) / field.Scale + field.Bounds.MinY;
    index.Crossings(py, crossings);
    // The winding number right of the pen: every crossing at first, less those passed.
    int winding = 0;
    for (const auto& c : crossings) winding += c.second;
    size_t passed = 0;
    for (int64_t x = 0; x < field.Width; ++x) {
      const Point p{
          (static_cast<double>(x) + 0.5 - field.TranslateX) / field.Scale + field.Bounds.MinX,
          py};
      for (; passed < crossings.size() && crossings[passed].first <= p.X; ++passed) {
        winding -= crossings[passed].second;
      }
      std::array<double, 3> d = search.Distances(p);
      // Where the nearest edges misjudge the side (an edge of a contour that crosses
      // itself runs through the fill), the non-zero winding number decides: the channels
      // are negated, so the median takes its side with its distance. Points nearer the
      // outline than the flattening's error are left as measured.
      const double m = detail::median3(d);
      if (std::abs(m) > 2 * kFlatTolerance && (m > 0) != (winding != 0)) {
        for (double& v : d) v = -v;
      }
      field.SetPixel(x, y,
                     {detail::distanceToPixel(d[0], pixelRange, field.Scale),
                      detail::distanceToPixel(d[1], pixelRange, field.Scale),
                      detail::distanceToPixel(d[2], pixelRange, field.Scale)});
    }
  }
}

std::optional<MSDF> MedianFilter(const MSDF* field) {
  if (field == nullptr) return std::nullopt;
  MSDF out;
  out.Width = field->Width;
  out.Height = field->Height;
  out.Bounds = field->Bounds;
  out.Scale = field->Scale;
  out.TranslateX = field->TranslateX;
  out.TranslateY = field->TranslateY;
  out.Data.assign(field->Data.size(), 0);
  const int64_t w = field->Width, h = field->Height;
  if (w <= 0 || h <= 0 || field->Data.size() < static_cast<size_t>(w * h * 3)) return out;

  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      for (int64_t ch = 0; ch < 3; ++ch) {
        // collectNeighborhood: row by row, coordinates limited to the field.
        std::array<uint8_t, 9> v{};
        size_t i = 0;
        for (int64_t dy = -1; dy <= 1; ++dy) {
          for (int64_t dx = -1; dx <= 1; ++dx) {
            const int64_t sx = detail::clampInt(x + dx, 0, w - 1);
            const int64_t sy = detail::clampInt(y + dy, 0, h - 1);
            v[i++] = field->Data[static_cast<size_t>(field->PixelOffset(sx, sy) + ch)];
          }
        }
        out.Data[static_cast<size_t>(out.PixelOffset(x, y) + ch)] = detail::median9(v);
      }
    }
  }
  return out;
}

void ErrorCorrection(MSDF* field, double threshold) {
  if (field == nullptr) return;
  const double limit = 255 * threshold;
  const size_t pixels = field->Data.size() / 3;
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* px = &field->Data[i * 3];
    const int64_t med = detail::median3Byte(px[0], px[1], px[2]);
    double maxDev = 0;
    for (int c = 0; c < 3; ++c) {
      maxDev = std::max(maxDev, static_cast<double>(std::abs(px[c] - med)));
    }
    if (maxDev <= limit) continue;
    for (int c = 0; c < 3; ++c) {
      const int64_t v = px[c];
      if (!(static_cast<double>(std::abs(v - med)) > limit)) continue;
      // correctChannel: med ± limit, truncated.
      const double target = v > med ? static_cast<double>(med) + limit
                                    : static_cast<double>(med) - limit;
      px[c] = static_cast<uint8_t>(detail::clampInt(base::SaturatingCast<int64_t>(target), 0, 255));
    }
  }
}

namespace detail {

double median3(const std::array<double, 3>& d) {
  return std::max(std::min(d[0], d[1]), std::min(std::max(d[0], d[1]), d[2]));
}

std::array<double, 3> combineContours(const std::array<double, 3>& shape,
                                      std::span<const std::array<double, 3>> perContour,
                                      std::span<const int> windings) {
  // The nearest contour the point lies inside (of those winding positively) and the
  // nearest it lies outside of (of the holes).
  constexpr double kFar = std::numeric_limits<double>::max();
  double innerScalar = -kFar, outerScalar = kFar;
  std::array<double, 3> inner{}, outer{};
  for (size_t k = 0; k < windings.size(); ++k) {
    const double m = median3(perContour[k]);
    if (windings[k] > 0 && m >= 0 && std::abs(m) < std::abs(innerScalar)) {
      innerScalar = m, inner = perContour[k];
    }
    if (windings[k] < 0 && m <= 0 && std::abs(m) < std::abs(outerScalar)) {
      outerScalar = m, outer = perContour[k];
    }
  }
  std::array<double, 3> d{};
  int winding = 0;
  if (innerScalar >= 0 && std::abs(innerScalar) <= std::abs(outerScalar)) {
    // Inside: the deepest filling contour nearer than the nearest hole decides.
    d = inner, winding = 1;
    for (size_t k = 0; k < windings.size(); ++k) {
      if (windings[k] <= 0) continue;
      const double m = median3(perContour[k]);
      if (std::abs(m) < std::abs(outerScalar) && m > median3(d)) d = perContour[k];
    }
  } else if (outerScalar <= 0 && std::abs(outerScalar) < std::abs(innerScalar)) {
    d = outer, winding = -1;
    for (size_t k = 0; k < windings.size(); ++k) {
      if (windings[k] >= 0) continue;
      const double m = median3(perContour[k]);
      if (std::abs(m) < std::abs(innerScalar) && m < median3(d)) d = perContour[k];
    }
  } else {
    return shape;
  }
  // Contours of the other kind that lie nearer on the same side keep their edges sharp.
  for (size_t k = 0; k < windings.size(); ++k) {
    if (windings[k] == winding) continue;
    const double m = median3(perContour[k]), cur = median3(d);
    if (m * cur >= 0 && std::abs(m) < std::abs(cur)) d = perContour[k];
  }
  if (median3(d) == median3(shape)) return shape;
  return d;
}

SignedDistance channelDistance(const Shape& shape, Point p, EdgeSelectorFunc selector) {
  constexpr double kMax = std::numeric_limits<double>::max();
  SignedDistance best{kMax, 0};
  auto scan = [&](bool all) {
    for (const auto& contour : shape.Contours) {
      for (const Edge& e : contour->Edges) {
        if (!all && !selector(e.Color)) continue;
        const SignedDistance d = e.SignedDistance(p);
        if (!best.IsCloserThan(d)) best = d;
      }
    }
  };
  scan(false);
  if (best.Distance == kMax) scan(true);  // no edge carries the channel
  return best;
}

uint8_t distanceToPixel(double d, double pixelRange, double scale) {
  double n = scale * d / (2 * pixelRange) + 0.5;
  n = std::clamp(n, 0.0, 1.0);
  return static_cast<uint8_t>(clampInt(base::SaturatingCast<int64_t>(std::round(255 * n)), 0, 255));
}

double calculateScale(int64_t size, const Rect& bounds, double range) {
  double available = static_cast<double>(size) - 2 * range;
  if (available <= 0) available = static_cast<double>(size);
  const double w = bounds.Width(), h = bounds.Height();
  if (w > 0 && h > 0) return std::min(available / w, available / h);
  if (w > 0) return available / w;
  if (h > 0) return available / h;
  return 1;
}

std::vector<std::pair<int64_t, int64_t>> rowBands(int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> bands;
  const int64_t rowsPerWorker = (size + 3) / 4;
  for (int64_t w = 0; w < kWorkers; ++w) {
    const int64_t start = w * rowsPerWorker;
    const int64_t end = std::min(size, (w + 1) * rowsPerWorker);
    if (start < end) bands.emplace_back(start, end);
  }
  return bands;
}

uint8_t median3Byte(uint8_t a, uint8_t b, uint8_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

uint8_t median9(std::array<uint8_t, 9> v) {
  std::sort(v.begin(), v.end());
  return v[4];
}

int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace detail

}  // namespace kiv::text::msdf
