#include "kiv/context.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "kiv/file_write.h"
#include "kiv/internal/clip/clip.h"
#include "kiv/internal/image/image_buf.h"
#include "kiv/path_clip.h"
#include "kiv/shape.h"
#include "kiv/software_renderer.h"
#include "kiv/text/outline.h"

namespace kiv {
namespace {

struct pixelSize {
  int64_t width = 0;
  int64_t height = 0;
};

// Sides beyond this are treated as overflow: GPU targets and clip rectangles carry
// unsigned 32-bit sizes, and the byte count below must stay representable.
constexpr double kMaxPixelSide = std::numeric_limits<int32_t>::max();

// trunc(logical · scale) per side, in double precision; none when a side is negative, NaN
// or too large, or the byte count would overflow: such a target cannot be made.
std::optional<pixelSize> physicalSize(int64_t width, int64_t height, double scale) {
  bool ok = true;
  auto side = [scale, &ok](int64_t logical) -> int64_t {
    const double v = std::trunc(static_cast<double>(logical) * scale);
    if (!(v >= 0 && v <= kMaxPixelSide)) {
      ok = false;
      return 0;
    }
    return static_cast<int64_t>(v);
  };
  pixelSize s{side(width), side(height)};
  if (!ok) return std::nullopt;
  if (s.height != 0 && s.width > std::numeric_limits<int64_t>::max() / 4 / s.height) {
    return std::nullopt;
  }
  return s;
}

// physicalSize for NewContext, which cannot fail: a side that cannot be made is 0, and
// both are when the byte count would overflow.
pixelSize lenientPhysicalSize(int64_t width, int64_t height, double scale) {
  const auto side = [scale](int64_t logical) -> int64_t {
    return physicalSize(logical, 0, scale).value_or(pixelSize{}).width;
  };
  pixelSize s{side(width), side(height)};
  if (s.height != 0 && s.width > std::numeric_limits<int64_t>::max() / 4 / s.height) return {};
  return s;
}

// The pixmap of a target that can be made, or the error saying why not.
base::Result<std::shared_ptr<Pixmap>> newTargetPixmap(int64_t width, int64_t height,
                                                      double scale) {
  const std::optional<pixelSize> px = physicalSize(width, height, scale);
  if (!px) {
    return std::unexpected(base::Errorf(
        "cannot make a target of {}x{} units at device scale {}: too many pixels", width,
        height, scale));
  }
  auto pixmap = std::make_shared<Pixmap>(px->width, px->height);
  if (pixmap->Width() != px->width) {
    return std::unexpected(
        base::Errorf("cannot allocate a {}x{} pixel target", px->width, px->height));
  }
  return pixmap;
}

std::optional<AcceleratedOp> shapeBit(ShapeKind kind) {
  switch (kind) {
    case ShapeKind::Circle:
    case ShapeKind::Ellipse:
      return AcceleratedOp::CircleSDF;
    case ShapeKind::Rect:
    case ShapeKind::RRect:
      return AcceleratedOp::RRectSDF;
    case ShapeKind::Unknown:
      break;
  }
  return std::nullopt;
}

// Device pixels closer than this to a whole number count as on the pixel grid.
constexpr double kGridTolerance = 1e-9;

bool onGrid(double v) { return std::abs(v - std::round(v)) <= kGridTolerance; }

// The pixels of a width x height target that a clip path's mask covers: the path's box,
// rounded out to whole pixels and clamped to the target.
struct maskBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int64_t Width() const { return static_cast<int64_t>(x1 - x0); }
  int64_t Height() const { return static_cast<int64_t>(y1 - y0); }
};

maskBox clipMaskBox(const Path& devicePath, int64_t width, int64_t height) {
  const detail::pathBox b = detail::pathBounds(devicePath);
  maskBox m{0, 0, static_cast<double>(width), static_cast<double>(height)};
  if (std::isfinite(b.MinX) && std::isfinite(b.MinY) && std::isfinite(b.MaxX) &&
      std::isfinite(b.MaxY)) {
    m.x0 = std::clamp(std::floor(b.MinX), m.x0, m.x1);
    m.y0 = std::clamp(std::floor(b.MinY), m.y0, m.y1);
    m.x1 = std::clamp(std::ceil(b.MaxX), m.x0, m.x1);
    m.y1 = std::clamp(std::ceil(b.MaxY), m.y0, m.y1);
  }
  return m;
}

// Writes the path's coverage within box to runs (empty for an empty box). The mask is
// kept as runs, which grow with its outline, not with its area.
base::Status rasterizeClipMask(const Path& devicePath, FillRule rule, const maskBox& box,
                               double deviceScale, clip::CoverageRuns& runs) {
  const auto ox = static_cast<int64_t>(box.x0), oy = static_cast<int64_t>(box.y0);
  runs.Reset(oy);
  if (box.Width() == 0 || box.Height() == 0) {
    runs.Finish();
    return base::Ok();
  }
  try {
    SoftwareRenderer renderer(box.Width(), box.Height());
    if (deviceScale > 1) renderer.SetDeviceScale(static_cast<float>(deviceScale));
    renderer.CoverageSpans(devicePath.Transform(Matrix{.C = -box.x0, .F = -box.y0}), rule,
                           [&](int64_t y, int64_t x, int64_t n, uint8_t coverage) {
                             runs.AddSpan(y + oy, x + ox, n, coverage);
                           });
    runs.Finish();
  } catch (const std::bad_alloc&) {
    runs.Reset(oy);
    runs.Finish();
    return base::Errorf("clip: cannot allocate a {}x{} pixel coverage mask", box.Width(),
                        box.Height());
  }
  return base::Ok();
}

// Polygon clips farther out than this (device pixels) stay masks: their intersections
// are computed in doubles, and the mask's columns are 32-bit.
constexpr double kMaxPolygonCoordinate = 1e9;

// The vertices of a path that is one convex polygon of straight edges (a move, then
// lines, then at most a close); none for any other path.
std::optional<std::vector<clip::Point>> convexPolygon(const Path& devicePath) {
  const std::vector<PathElement>& elements = devicePath.Elements();
  if (elements.empty() || !std::holds_alternative<MoveTo>(elements.front())) return std::nullopt;
  std::vector<clip::Point> polygon;
  polygon.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    Point p;
    if (const auto* m = std::get_if<MoveTo>(&elements[i]); m && i == 0) {
      p = m->Point;
    } else if (const auto* l = std::get_if<LineTo>(&elements[i])) {
      p = l->Point;
    } else if (std::holds_alternative<Close>(elements[i]) && i + 1 == elements.size()) {
      break;
    } else {
      return std::nullopt;
    }
    if (!(std::abs(p.X) <= kMaxPolygonCoordinate && std::abs(p.Y) <= kMaxPolygonCoordinate)) {
      return std::nullopt;
    }
    polygon.push_back({p.X, p.Y});
  }
  if (!clip::IsConvexPolygon(polygon)) return std::nullopt;
  return polygon;
}

std::optional<uint8_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// "#rgb", "#rrggbb" or "#rrggbbaa" as channels in 0..1; none for anything else.
std::optional<RGBA> parseHexColor(std::string_view s) {
  if (s.empty() || s[0] != '#') return std::nullopt;
  s.remove_prefix(1);
  const bool shortForm = s.size() == 3;
  if (!shortForm && s.size() != 6 && s.size() != 8) return std::nullopt;
  std::vector<uint8_t> digits;
  for (char c : s) {
    const std::optional<uint8_t> d = hexDigit(c);
    if (!d) return std::nullopt;
    digits.push_back(*d);
  }
  // A short digit stands for itself twice: f is ff.
  const auto channel = [&](size_t i) -> double {
    const int v = shortForm ? digits[i] * 17 : digits[2 * i] * 16 + digits[2 * i + 1];
    return v / 255.0;
  };
  return RGBA{channel(0), channel(1), channel(2), s.size() == 8 ? channel(3) : 1.0};
}

}  // namespace

ContextOption WithDeviceScale(double scale) {
  return [scale](contextOptions& o) {
    if (scale > 0 && std::isfinite(scale)) o.deviceScale = scale;
  };
}

namespace detail {

std::unique_ptr<Context> newContext(int64_t width, int64_t height,
                                    std::span<const ContextOption> options) {
  contextOptions o;
  for (const ContextOption& apply : options) {
    if (apply) apply(o);
  }
  double scale = o.deviceScale;
  if (!(scale > 0)) scale = 1;
  // A size that cannot be made gives an empty target: NewContext does not fail.
  pixelSize px = lenientPhysicalSize(width, height, scale);

  std::unique_ptr<Context> dc(new Context());
  dc->width_ = width;
  dc->height_ = height;
  dc->pixmap_ = o.pixmap ? std::move(o.pixmap) : std::make_shared<Pixmap>(px.width, px.height);
  // A pixmap whose bytes could not be allocated is empty, as for a bad size.
  if (dc->pixmap_->Width() != px.width) {
    px = {};
    dc->width_ = dc->height_ = 0;
  }
  if (o.renderer) {
    dc->renderer_ = std::move(o.renderer);
  } else {
    auto software = std::make_shared<SoftwareRenderer>(px.width, px.height);
    // Finer curve flattening on dense displays.
    if (scale > 1) software->SetDeviceScale(static_cast<float>(scale));
    dc->renderer_ = std::move(software);
  }
  dc->software_ = dynamic_cast<SoftwareRenderer*>(dc->renderer_.get());
  if (scale != 1) {
    Logger()->Info("NewContext HiDPI", {{"logical_w", width},
                                        {"logical_h", height},
                                        {"scale", scale},
                                        {"physical_w", px.width},
                                        {"physical_h", px.height}});
  }
  dc->deviceScale_ = scale;
  dc->deviceMatrix_ = Matrix{.A = scale, .E = scale};
  dc->stack_.reserve(8);
  dc->clipStackDepth_.reserve(8);
  dc->pipelineMode_ = o.pipelineMode;
  return dc;
}

}  // namespace detail

Context::~Context() {
  // The accelerator's queue for this pixmap is drawn (or redrawn by the CPU) before the
  // pixels go, so nothing is left pointing at them.
  (void)Close();
}

// Path building. A point that is not finite once mapped (a NaN or infinite argument, or
// a matrix that is not finite or overflows) has no place to be drawn: the call that makes
// it appends nothing and leaves the current point where it was, as if it had not been made.

namespace {

bool finitePoint(Point p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

// A matrix whose area scale is below this fraction of its squared scale factor squashes
// one direction to a sliver of the other, or to nothing.
constexpr double kNearlySingular = 1e-3;

// Whether m squashes paths onto a line, or (up to rounding) nearly. A curve there bends
// back on itself far tighter than the pen, and the accelerators' stroke outlines leave
// part of what the pen sweeps uncovered, and cover the folds of lines drawn back and
// forth more than once; the CPU's stroker draws what the pen sweeps.
bool nearlySingular(const Matrix& m) {
  const double det = m.A * m.E - m.B * m.D, s = m.ScaleFactor();
  return std::abs(det) < kNearlySingular * s * s;
}

}  // namespace

void Context::MoveTo(double x, double y) {
  const Point p = matrix_.TransformPoint({x, y});
  if (!finitePoint(p)) return;
  newSubPath_ = false;
  path_.MoveTo(p.X, p.Y);
}

void Context::LineTo(double x, double y) {
  // With no current point a line starts its subpath where it ends.
  if (newSubPath_ || path_.Elements().empty()) return MoveTo(x, y);
  const Point p = matrix_.TransformPoint({x, y});
  if (!finitePoint(p)) return;
  path_.LineTo(p.X, p.Y);
}

void Context::CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
  const Point c1 = matrix_.TransformPoint({c1x, c1y});
  const Point c2 = matrix_.TransformPoint({c2x, c2y});
  const Point p = matrix_.TransformPoint({x, y});
  if (!finitePoint(c1) || !finitePoint(c2) || !finitePoint(p)) return;
  if (newSubPath_ || path_.Elements().empty()) MoveTo(c1x, c1y);
  path_.CubicTo(c1.X, c1.Y, c2.X, c2.Y, p.X, p.Y);
}

void Context::ClosePath() {
  // Without a current point there is nothing to close: a close of its own would stand
  // for a subpath at the origin, which round and square caps draw as a dot.
  if (newSubPath_ || path_.Elements().empty()) return;
  path_.Close();
}

void Context::NewSubPath() { newSubPath_ = true; }

void Context::ClearPath() {
  path_.Clear();
  newSubPath_ = false;
}

void Context::appendShape(const Path& shape) {
  // A shape is appended whole or not at all: what is left of a circle or a rounded
  // rectangle without its non-finite points is some other shape.
  if (!detail::pathFinite(shape)) return;
  newSubPath_ = false;
  for (const PathElement& e : shape.Elements()) detail::appendElement(path_, e);
}

void Context::DrawCircle(double x, double y, double r) {
  const double a = kKappa * r;
  Path shape;
  const auto at = [&](double px, double py) { return matrix_.TransformPoint({px, py}); };
  const auto cubic = [&](Point c1, Point c2, Point p) {
    shape.CubicTo(c1.X, c1.Y, c2.X, c2.Y, p.X, p.Y);
  };
  const Point start = at(x + r, y);
  shape.MoveTo(start.X, start.Y);
  cubic(at(x + r, y + a), at(x + a, y + r), at(x, y + r));
  cubic(at(x - a, y + r), at(x - r, y + a), at(x - r, y));
  cubic(at(x - r, y - a), at(x - a, y - r), at(x, y - r));
  cubic(at(x + a, y - r), at(x + r, y - a), at(x + r, y));
  shape.Close();
  appendShape(shape);
}

void Context::DrawRoundedRectangle(double x, double y, double w, double h, double r) {
  const double maxR = std::min(w, h) / 2;
  if (r > maxR) r = maxR;
  // Corner control points sit κ·r along the tangents.
  const double d = kKappa * r;
  Path shape;
  const Point start = matrix_.TransformPoint({x + r, y});
  shape.MoveTo(start.X, start.Y);
  const auto line = [&](double px, double py) {
    const Point p = matrix_.TransformPoint({px, py});
    shape.LineTo(p.X, p.Y);
  };
  const auto cubic = [&](double c1x, double c1y, double c2x, double c2y, double px, double py) {
    const Point c1 = matrix_.TransformPoint({c1x, c1y});
    const Point c2 = matrix_.TransformPoint({c2x, c2y});
    const Point p = matrix_.TransformPoint({px, py});
    shape.CubicTo(c1.X, c1.Y, c2.X, c2.Y, p.X, p.Y);
  };
  line(x + w - r, y);
  cubic(x + w - r + d, y, x + w, y + r - d, x + w, y + r);
  line(x + w, y + h - r);
  cubic(x + w, y + h - r + d, x + w - r + d, y + h, x + w - r, y + h);
  line(x + r, y + h);
  cubic(x + r - d, y + h, x, y + h - r + d, x, y + h - r);
  line(x, y + r);
  cubic(x, y + r - d, x + r - d, y, x + r, y);
  shape.Close();
  appendShape(shape);
}

// State.

void Context::Clear() {
  pixmap_->Clear(Transparent);
  // Work the accelerator still holds lands on the pixmap later, behind its record of
  // clear pixels.
  if (!gpuLog_.empty()) pixmap_->forgetClear();
}

void Context::SetRGBA(double r, double g, double b, double a) {
  if (!(std::isfinite(r) && std::isfinite(g) && std::isfinite(b) && std::isfinite(a))) {
    // No route could agree on what such a colour draws.
    Logger()->Warn("SetRGBA: a channel is not finite; the colour is unchanged",
                   {{"r", r}, {"g", g}, {"b", b}, {"a", a}});
    return;
  }
  paint_.SetBrush(SolidBrush{{r, g, b, a}});
}

base::Status Context::SetHexColor(std::string_view hex) {
  const std::optional<RGBA> c = parseHexColor(hex);
  if (!c) {
    return base::Errorf("invalid hex colour {}: want #rgb, #rrggbb or #rrggbbaa",
                        base::Quote(hex));
  }
  paint_.SetBrush(SolidBrush{*c});
  return base::Ok();
}

void Context::syncStroke() {
  if (!paint_.Stroke) return;
  paint_.Stroke->Width = paint_.LineWidth;
  paint_.Stroke->Cap = paint_.LineCap;
  paint_.Stroke->Join = paint_.LineJoin;
  paint_.Stroke->MiterLimit = paint_.MiterLimit;
}

// The line style's numbers: one that is NaN or infinite is refused, as a colour's is.
bool Context::refuseNonFinite(const char* setter, double v) const {
  if (std::isfinite(v)) return false;
  Logger()->Warn(fmt::format("{}: the value is not finite; the line style is unchanged", setter),
                 {{"value", v}});
  return true;
}

void Context::SetLineWidth(double w) {
  if (refuseNonFinite("SetLineWidth", w)) return;
  paint_.LineWidth = w;
  syncStroke();
}

void Context::SetLineCap(LineCap cap) {
  paint_.LineCap = cap;
  syncStroke();
}

void Context::SetLineJoin(LineJoin join) {
  paint_.LineJoin = join;
  syncStroke();
}

void Context::SetMiterLimit(double limit) {
  if (refuseNonFinite("SetMiterLimit", limit)) return;
  paint_.MiterLimit = limit;
  syncStroke();
}

base::Status Context::SetDash(std::span<const double> lengths) {
  for (double v : lengths) {
    if (!(v >= 0 && std::isfinite(v))) {
      return base::Errorf("invalid dash length {}: lengths must be finite and not negative",
                          v);
    }
  }
  // The dash lives in the paint's Stroke, which then carries the line fields too.
  const double offset = paint_.Stroke && paint_.Stroke->Dash ? paint_.Stroke->Dash->Offset : 0;
  paint_.Stroke = kiv::Stroke{.Dash = Dash{.Array = {lengths.begin(), lengths.end()},
                                           .Offset = offset}};
  syncStroke();
  return base::Ok();
}

void Context::SetDashOffset(double offset) {
  if (refuseNonFinite("SetDashOffset", offset)) return;
  if (!paint_.Stroke) {
    paint_.Stroke = kiv::Stroke{};
    syncStroke();
  }
  if (!paint_.Stroke->Dash) paint_.Stroke->Dash = Dash{};
  paint_.Stroke->Dash->Offset = offset;
}

void Context::ClearDash() { paint_.Stroke.reset(); }

void Context::SetFillRule(FillRule rule) { paint_.FillRule = rule; }

void Context::SetFont(std::shared_ptr<text::Face> face) { face_ = std::move(face); }

int64_t Context::PixelWidth() const {
  return lenientPhysicalSize(width_, height_, deviceScale_).width;
}

int64_t Context::PixelHeight() const {
  return lenientPhysicalSize(width_, height_, deviceScale_).height;
}

base::Status Context::Resize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) {
    return base::Errorf("invalid dimensions: width={}, height={} (both must be > 0)", width,
                        height);
  }
  if (width == width_ && height == height_) return base::Ok();

  // The accelerator may hold queued work aimed at the current pixmap's bytes; let it
  // land there before those bytes can be freed.
  flushGPUAccelerator();

  auto made = newTargetPixmap(width, height, deviceScale_);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<Pixmap> pixmap = std::move(*made);
  const pixelSize px{pixmap->Width(), pixmap->Height()};
  width_ = width;
  height_ = height;
  pixmap_ = std::move(pixmap);
  if (auto* software = dynamic_cast<SoftwareRenderer*>(renderer_.get())) {
    software->Resize(px.width, px.height);
  }
  clipStack_.reset();
  ClearPath();
  return base::Ok();
}

base::Status Context::SetDeviceScale(double scale) {
  if (!(scale > 0 && std::isfinite(scale))) {
    return base::Errorf("invalid device scale {} (must be a positive finite number)", scale);
  }
  if (scale == deviceScale_) return base::Ok();
  auto made = newTargetPixmap(width_, height_, scale);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<Pixmap> pixmap = std::move(*made);
  const pixelSize px{pixmap->Width(), pixmap->Height()};
  // Queued accelerator work lands in the pixmap it was aimed at.
  flushGPUAccelerator();
  pixmap_ = std::move(pixmap);
  deviceScale_ = scale;
  deviceMatrix_ = Matrix{.A = scale, .E = scale};
  if (auto* software = dynamic_cast<SoftwareRenderer*>(renderer_.get())) {
    // Resize rebuilds the edge builder with the new scale's flattening tolerance.
    software->SetDeviceScale(static_cast<float>(scale));
    software->Resize(px.width, px.height);
  }
  // Clips are held in device pixels of the old scale.
  clipStack_.reset();
  return base::Ok();
}

base::Status Context::SavePNG(const std::string& path) {
  flushGPUAccelerator();
  const int64_t w = pixmap_->Width(), h = pixmap_->Height();
  if (w == 0 || h == 0) {
    return base::Errorf("save PNG {}: the target is empty ({}x{} pixels)", base::Quote(path), w,
                        h);
  }
  if (w > std::numeric_limits<png_uint_32>::max() / 4 || h > std::numeric_limits<int32_t>::max()) {
    return base::Errorf("save PNG {}: {}x{} pixels is too large", base::Quote(path), w, h);
  }
  // PNG holds straight alpha; the pixmap is premultiplied.
  std::vector<uint8_t> rgba;
  try {
    const Pixmap& pm = *pixmap_;  // read only: the record of clear pixels stays
    rgba.assign(pm.Data().begin(), pm.Data().end());
  } catch (const std::bad_alloc&) {
    return base::Errorf("save PNG {}: cannot allocate {} bytes", base::Quote(path),
                        pixmap_->Data().size());
  }
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const int a = rgba[i + 3];
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c) {
      rgba[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (rgba[i + c] * 255 + a / 2) / a));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  // Encoded in memory and written by ReplaceFileContents, which keeps the old file until
  // the new one is whole: libpng's own file writer removes the target when a write fails.
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(4 * w);
  if (png_image_write_get_memory_size(image, size, 0, rgba.data(), stride, nullptr) == 0) {
    const std::string why = image.message;
    png_image_free(&image);
    return base::Errorf("save PNG {}: {}", base::Quote(path), why);
  }
  std::vector<uint8_t> encoded;
  try {
    encoded.resize(size);
  } catch (const std::bad_alloc&) {
    return base::Errorf("save PNG {}: cannot allocate {} bytes", base::Quote(path), size);
  }
  if (png_image_write_to_memory(&image, encoded.data(), &size, 0, rgba.data(), stride,
                                nullptr) == 0) {
    const std::string why = image.message;
    png_image_free(&image);
    return base::Errorf("save PNG {}: {}", base::Quote(path), why);
  }
  encoded.resize(size);
  if (auto st = detail::ReplaceFileContents(path, encoded); !st) {
    return base::Errorf("save PNG: {}", st.error());
  }
  return base::Ok();
}

base::Status Context::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  flushGPUAccelerator();
  ClearPath();
  stack_ = {};
  clipStackDepth_ = {};
  mask_.reset();
  maskStack_ = {};
  paintStack_ = {};
  return base::Ok();
}

// Saved state.

void Context::Push() {
  stack_.push_back(matrix_);
  clipStackDepth_.push_back(clipStack_ ? clipStack_->Depth() : 0);
  maskStack_.push_back(mask_);
  paintStack_.push_back(paint_);
}

void Context::Pop() {
  if (stack_.empty()) return;
  matrix_ = stack_.back();
  stack_.pop_back();
  // Clips dropped since (ResetClip, Resize) stay dropped.
  const int64_t depth = clipStackDepth_.back();
  clipStackDepth_.pop_back();
  while (clipStack_ && clipStack_->Depth() > depth) clipStack_->Pop();
  mask_ = std::move(maskStack_.back());
  maskStack_.pop_back();
  paint_ = std::move(paintStack_.back());
  paintStack_.pop_back();
}

// Transforms.

void Context::transform(const Matrix& m) { matrix_ = matrix_.Multiply(m); }

void Context::Identity() { matrix_ = Matrix{}; }

void Context::Translate(double x, double y) { transform(Matrix{.C = x, .F = y}); }

void Context::Scale(double x, double y) { transform(Matrix{.A = x, .E = y}); }

void Context::Rotate(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  transform(Matrix{.A = c, .B = -s, .D = s, .E = c});
}

void Context::Shear(double sx, double sy) { transform(Matrix{.B = sx, .D = sy}); }

void Context::InvertY() {
  Translate(0, static_cast<double>(height_));
  Scale(1, -1);
}

// Clips.

base::Status Context::Clip() {
  base::Status result = clipToPath();
  ClearPath();
  return result;
}

base::Status Context::ClipPreserve() { return clipToPath(); }

void Context::ResetClip() { clipStack_.reset(); }

std::unique_ptr<clip::ClipStack> Context::newClipStack() const {
  // The stack is dropped when the target's size or scale changes, so both are its own.
  const int64_t pw = pixmap_->Width(), ph = pixmap_->Height();
  return std::make_unique<clip::ClipStack>(
      clip::Rect{0, 0, static_cast<double>(pw), static_cast<double>(ph)},
      [pw, ph, scale = deviceScale_](std::span<const clip::Point> polygon,
                                     clip::CoverageRuns& out) {
        Path path;
        path.MoveTo(polygon[0].X, polygon[0].Y);
        for (const clip::Point p : polygon.subspan(1)) path.LineTo(p.X, p.Y);
        path.Close();
        return rasterizeClipMask(path, FillRule::NonZero, clipMaskBox(path, pw, ph), scale, out);
      });
}

base::Status Context::clipToPath() {
  const int64_t pw = pixmap_->Width(), ph = pixmap_->Height();
  if (!clipStack_) clipStack_ = newClipStack();
  const Path& devicePath = deviceSpacePath();

  // Shapes that the clip stack holds exactly stay rectangles and rounded rectangles, which
  // the accelerator can apply itself; convex polygons stay polygons, so that nested ones
  // intersect exactly; anything else becomes a coverage mask.
  const DetectedShape shape = DetectShape(devicePath);
  const clip::Rect box{shape.CenterX - shape.Width / 2, shape.CenterY - shape.Height / 2,
                       shape.Width, shape.Height};
  const bool gridRect = shape.Kind == ShapeKind::Rect && onGrid(box.X) && onGrid(box.Y) &&
                        onGrid(box.Right()) && onGrid(box.Bottom());
  if (!gridRect && shape.Kind != ShapeKind::RRect && shape.Kind != ShapeKind::Circle) {
    if (std::optional<std::vector<clip::Point>> polygon = convexPolygon(devicePath)) {
      clipStack_->PushPolygon(std::move(*polygon), true);
      return base::Ok();
    }
  }
  // Any other clip ends the run of polygons below it, which is rasterized now so that its
  // failure is reported here.
  const base::Status below = clipStack_->Materialize();
  switch (shape.Kind) {
    case ShapeKind::Rect:
      // A rectangle clip covers whole pixel centres only, which is exact on the grid.
      if (gridRect) {
        clipStack_->PushRect(box, true);
        return below;
      }
      break;
    case ShapeKind::RRect:
      clipStack_->PushRRect(clip::RRectClip{box, shape.CornerRadius}, true);
      return below;
    case ShapeKind::Circle:
      clipStack_->PushRRect(
          clip::RRectClip{{shape.CenterX - shape.RadiusX, shape.CenterY - shape.RadiusX,
                           2 * shape.RadiusX, 2 * shape.RadiusX},
                          shape.RadiusX},
          true);
      return below;
    default:
      break;
  }

  const maskBox mask = clipMaskBox(devicePath, pw, ph);
  // Nothing is inside an empty path.
  const auto pushEmpty = [&] { clipStack_->PushRect(clip::Rect{mask.x0, mask.y0, 0, 0}, true); };
  if (devicePath.isEmpty() || mask.Width() == 0 || mask.Height() == 0) {
    pushEmpty();
    return below;
  }
  // The clip stack keeps its own copy: this storage serves the next clip too.
  thread_local clip::CoverageRuns runs(0);
  if (base::Status st = rasterizeClipMask(devicePath, paint_.FillRule, mask, deviceScale_, runs);
      !st) {
    // Drawing unclipped would put ink where the caller excluded it.
    pushEmpty();
    return st;
  }
  clipStack_->PushRuns(runs, true);
  return below;
}

bool Context::clipIsEmpty() const { return isClipActive() && clipStack_->Bounds().IsEmpty(); }

// Internal state.

Matrix Context::totalMatrix() const {
  if (deviceMatrix_.IsIdentity()) return matrix_;
  return deviceMatrix_.Multiply(matrix_);
}

const Path& Context::deviceSpacePath() {
  if (deviceMatrix_.IsIdentity()) return path_;
  devicePath_ = path_.Transform(deviceMatrix_);
  return devicePath_;
}

void Context::noteAcceleratorWrites(const Path* drawnFill) {
  // Past the path's box by the widest soft edge an accelerator draws a fill with.
  constexpr double kEdge = 2;
  if (drawnFill != nullptr && detail::pathFinite(*drawnFill) && !drawnFill->isEmpty()) {
    const detail::pathBox b = detail::pathBounds(*drawnFill);
    const auto w = static_cast<double>(pixmap_->Width()), h = static_cast<double>(pixmap_->Height());
    const auto x0 = static_cast<int64_t>(std::clamp(std::floor(b.MinX) - kEdge, 0.0, w));
    const auto x1 = static_cast<int64_t>(std::clamp(std::ceil(b.MaxX) + kEdge, 0.0, w));
    const auto y0 = static_cast<int64_t>(std::clamp(std::floor(b.MinY) - kEdge, 0.0, h));
    const auto y1 = static_cast<int64_t>(std::clamp(std::ceil(b.MaxY) + kEdge, 0.0, h));
    if (x0 < x1) {
      for (int64_t y = y0; y < y1; ++y) pixmap_->markWritten(x0, x1, y);
    }
    return;
  }
  pixmap_->forgetClear();
}

GPURenderTarget Context::gpuRenderTarget(bool settled) const {
  // The bytes without forgetting which are clear: what an accelerator may have written
  // through them is forgotten (noteAcceleratorWrites) after each offer and flush. The const
  // Data() zeroes what a Clear still owes.
  const size_t bytes =
      settled ? std::as_const(*pixmap_).Data().size()
              : static_cast<size_t>(pixmap_->Width()) * static_cast<size_t>(pixmap_->Height()) * 4;
  return GPURenderTarget{
      .Data = std::span<uint8_t>(pixmap_->pixels(), bytes),
      .Width = pixmap_->Width(),
      .Height = pixmap_->Height(),
      .Stride = 4 * pixmap_->Width(),
  };
}

bool Context::isClipActive() const { return clipStack_ && clipStack_->Depth() >= 1; }

const Context::acceleratorView& Context::accelerator() const {
  // Read before the registry: a registration in between only makes the next call look again.
  const uint64_t generation = detail::AcceleratorGeneration();
  if (generation == accelGeneration_) return accel_;
  accelGeneration_ = generation;
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  if (a != accel_.a) {
    GPUAccelerator* p = a.get();
    accel_ = {.a = std::move(a),
              .perTarget = dynamic_cast<TargetStateAware*>(p),
              .clip = dynamic_cast<ClipAware*>(p),
              .rrect = dynamic_cast<RRectClipAware*>(p),
              .forceSDF = dynamic_cast<ForceSDFAware*>(p),
              .compute = dynamic_cast<ComputePipelineAware*>(p),
              .text = dynamic_cast<GPUTextAccelerator*>(p),
              .glyphMask = dynamic_cast<GPUGlyphMaskAccelerator*>(p),
              .scope = dynamic_cast<WorkScopeAware*>(p)};
    defaultStateTarget_ = nullptr;
  }
  return accel_;
}

image::StraightColor8 Context::currentColor() const {
  if (auto* solid = dynamic_cast<const SolidPattern*>(paint_.Pattern.get())) {
    return solid->Color.Color();
  }
  return image::StraightColor8{0, 0, 0, 255};
}

// Dispatch.

base::Status Context::Fill() {
  base::Status result = FillPreserve();
  ClearPath();
  return result;
}

base::Status Context::Stroke() {
  base::Status result = StrokePreserve();
  ClearPath();
  return result;
}

base::Status Context::FillPreserve() {
  if (clipIsEmpty()) return base::Ok();
  return doFill();
}

base::Status Context::StrokePreserve() {
  if (clipIsEmpty()) return base::Ok();
  return doStroke();
}

base::Status Context::doFill() { return drawPath(&Context::tryGPUFillWithMode, &Renderer::Fill); }

base::Status Context::doStroke() {
  // Both the accelerator and the CPU stroker turn user-space widths and dash lengths
  // into device pixels with this; it stays set after the stroke.
  paint_.TransformScale = totalMatrix().ScaleFactor();
  // A matrix of no scale at all draws the pen with no width: nothing on any route (a
  // renderer reads a TransformScale of 0 as one not set).
  if (paint_.TransformScale == 0) return base::Ok();
  return drawPath(&Context::tryGPUStrokeWithMode, &Renderer::Stroke);
}

base::Status Context::drawPath(GPUTryWithMode gpuTry, CPUOp cpuOp) {
  const Path& devicePath = deviceSpacePath();
  // A path wholly beyond one side of the target (and of what its stroke can reach) draws
  // nothing on any route: it is neither offered nor drawn, however far off it lies.
  // (A mitre limit that is not above 0 leaves the limit to each route: those are drawn.)
  const int64_t pw = pixmap_->Width(), ph = pixmap_->Height();
  const bool stroke = cpuOp == &Renderer::Stroke;
  if (!stroke || paint_.EffectiveLineJoin() != LineJoin::Miter ||
      paint_.EffectiveMiterLimit() > 0) {
    const detail::clipRect reach =
        stroke ? detail::strokeClipRect(pw, ph, paint_, detail::deviceStrokeWidth(paint_).geometry)
               : detail::fillClipRect(pw, ph);
    if (detail::pathMisses(devicePath, reach)) return base::Ok();
  }
  // The view serves only until the offer, which may look the accelerator up again; idle
  // is what it takes while it queues nothing, asked once before the offer.
  const acceleratorView& view = accelerator();
  bool idle = false;
  if (!offerMayBeTaken(view, devicePath, cpuOp == &Renderer::Stroke && paint_.IsDashed(), idle)) {
    const RasterizerMode cpuMode =
        rasterizerMode_ == RasterizerMode::SDF ? RasterizerMode::Auto : rasterizerMode_;
    // Nothing is queued either (flushGPUAccelerator's test, known here already).
    return drawOnCPU(cpuOp, cpuMode, devicePath, !gpuLog_.empty());
  }
  RestoreAction restore = setGPUClipRect(view);
  // An accelerator that queues nothing has drawn what it took when it returns: with nothing
  // logged before, there is nothing to draw again. Asked before (above) and after, so that a
  // device lent meanwhile is not missed.
  const bool idleBefore = gpuLog_.empty() && idle;
  offeredWithRecord_ = false;
  const gpuAttempt attempt = (this->*gpuTry)(rasterizerMode_, devicePath);
  const bool drawn = attempt.handled && idleBefore && isIdle(accelerator());
  // A drawer lent the pixmap's record of clear pixels kept it as it drew (or declined and
  // drew nothing); what was queued meanwhile is forgotten as ever.
  if (!(offeredWithRecord_ && (drawn || !attempt.handled))) {
    noteAcceleratorWrites(drawn && cpuOp == &Renderer::Fill ? &devicePath : nullptr);
  }
  base::Status result = base::Ok();
  if (attempt.handled) {
    if (!drawn) logGPUPath(cpuOp, attempt.cpuMode, devicePath);
  } else {
    result = drawOnCPU(cpuOp, attempt.cpuMode, devicePath);
  }
  restore();
  return result;
}

base::Status Context::drawOnCPU(CPUOp op, RasterizerMode cpuMode, const Path& devicePath,
                                bool flush) {
  // Queued GPU work must be in the pixmap before the CPU draws over it.
  if (flush) flushGPUAccelerator();
  if (base::Status st = materializeClip(); !st) return st;
  applyClipToPaint();
  base::Status result = renderOnCPU(op, cpuMode, devicePath, paint_);
  paint_.ClipCoverage = nullptr;
  paint_.ClipCoverageSpans = nullptr;
  return result;
}

base::Status Context::renderOnCPU(CPUOp op, RasterizerMode mode, const Path& devicePath,
                                  const Paint& paint) {
  if (software_) software_->SetRasterizerMode(mode);
  base::Status result = ((*renderer_).*op)(*pixmap_, devicePath, paint);
  if (software_) software_->SetRasterizerMode(RasterizerMode::Auto);
  return result;
}

std::optional<GPUWorkScope> Context::idleScope() const { return idleScope(accelerator()); }

std::optional<GPUWorkScope> Context::idleScope(const acceleratorView& view) {
  if (!view.a) {
    return GPUWorkScope{.Queues = false, .MinShapeSide = std::numeric_limits<double>::infinity()};
  }
  return idleScope(view.scope);
}

std::optional<GPUWorkScope> Context::idleScope(WorkScopeAware* scopeAware) {
  if (!scopeAware) return std::nullopt;
  const GPUWorkScope scope = scopeAware->WorkScope();
  if (scope.Queues) return std::nullopt;
  return scope;
}

bool Context::isIdle(const acceleratorView& view) {
  return !view.a || (view.scope != nullptr && !view.scope->WorkScope().Queues);
}

bool Context::offerMayBeTaken(const Path& devicePath, bool dashedStroke) const {
  bool idle = false;
  return offerMayBeTaken(accelerator(), devicePath, dashedStroke, idle);
}

bool Context::offerMayBeTaken(const acceleratorView& view, const Path& devicePath,
                              bool dashedStroke, bool& idle) const {
  // Redrawing logged work keeps its own route (which never takes an offer).
  if (cpuOnly_) return true;
  if (!view.a) return false;
  // The scope is read field by field, not kept whole: an optional copy of it, made from
  // byte stores, waited on them before every fill.
  if (view.scope == nullptr) return true;
  const GPUWorkScope scope = view.scope->WorkScope();
  if (scope.Queues) return true;
  idle = true;
  switch (rasterizerMode_) {
    case RasterizerMode::Auto:
      // Only shapes are taken, and a dashed stroke is offered as a path.
      return !dashedStroke && MayDetectShapeOfSide(devicePath, scope.MinShapeSide);
    case RasterizerMode::SDF:
      // Forced: shapes of any size are taken.
      return true;
    default:
      // A forced CPU rasterizer asks nothing.
      return false;
  }
}

Context::gpuAttempt Context::tryGPUFillWithMode(RasterizerMode mode, const Path& devicePath) {
  return tryGPUWithMode(&Context::tryGPUFill, mode, devicePath);
}

Context::gpuAttempt Context::tryGPUStrokeWithMode(RasterizerMode mode, const Path& devicePath) {
  return tryGPUWithMode(&Context::tryGPUStroke, mode, devicePath);
}

Context::gpuAttempt Context::tryGPUWithMode(GPUTry gpuTry, RasterizerMode mode,
                                            const Path& devicePath) {
  if (cpuOnly_) return {false, mode};
  // An accelerator with accelerator-wide clips cannot take a mask clip.
  if (isClipActive() && !clipStack_->IsRRectOnly() && !accelerator().perTarget) {
    return {false, mode == RasterizerMode::SDF ? RasterizerMode::Auto : mode};
  }
  if (mode == RasterizerMode::SDF) {
    setForceSDF(true);
    const bool ok = offerGPU(gpuTry, devicePath).has_value();
    setForceSDF(false);
    if (ok) return {true, RasterizerMode::SDF};
    mode = RasterizerMode::Auto;
  }
  // A forced CPU rasterizer never asks the accelerator.
  if (mode != RasterizerMode::Auto) return {false, mode};
  return {offerGPU(gpuTry, devicePath).has_value(), RasterizerMode::Auto};
}

base::Status Context::offerGPU(GPUTry gpuTry, const Path& devicePath) {
  base::Status st = (this->*gpuTry)(devicePath);
  if (!st && base::Is(st.error(), ErrFlushFirst)) {
    flushGPUAccelerator();
    st = (this->*gpuTry)(devicePath);
  }
  return st;
}

base::Status Context::tryGPUFill(const Path& devicePath) {
  const std::shared_ptr<GPUAccelerator> a = accelerator().a;
  if (!a) return ErrFallbackToCPU;
  return tryGPUOp(*a, &GPUAccelerator::FillShape, &GPUAccelerator::FillPath,
                  AcceleratedOp::Fill, devicePath);
}

base::Status Context::tryGPUStroke(const Path& devicePath) {
  const std::shared_ptr<GPUAccelerator> a = accelerator().a;
  if (!a || nearlySingular(totalMatrix())) return ErrFallbackToCPU;
  return tryGPUOp(*a, &GPUAccelerator::StrokeShape, &GPUAccelerator::StrokePath,
                  AcceleratedOp::Stroke, devicePath);
}

base::Status Context::tryGPUOp(GPUAccelerator& a, ShapeOp shapeOp, PathOp pathOp,
                               AcceleratedOp pathBit, const Path& devicePath) {
  // A drawer that keeps the pixmap's record of clear pixels gets the bytes as they are:
  // what a Clear owes is zeroed as it draws, and not where it stores over it.
  // Asked of the accelerator offered to, as each offer is made.
  WorkScopeAware* scopeAware =
      accel_.a.get() == &a ? accel_.scope : dynamic_cast<WorkScopeAware*>(&a);
  bool keepsRecord = false;
  if (scopeAware != nullptr) {
    const GPUWorkScope scope = scopeAware->WorkScope();
    keepsRecord = !scope.Queues && scope.KeepsClearRecord;
  }
  GPURenderTarget target = gpuRenderTarget(!keepsRecord);
  if (keepsRecord) target.Record = pixmap_.get();
  offeredWithRecord_ = offeredWithRecord_ || keepsRecord;

  if (pipelineMode_ == PipelineMode::Compute) {
    ComputePipelineAware* compute = accel_.a.get() == &a ? accel_.compute
                                                          : dynamic_cast<ComputePipelineAware*>(&a);
    if (compute && compute->CanCompute() && a.CanAccelerate(pathBit)) {
      return (a.*pathOp)(target, devicePath, paint_);
    }
  }

  // Shape strokes are drawn solid, so a dashed stroke goes the path route.
  const bool dashedStroke = pathBit == AcceleratedOp::Stroke && paint_.IsDashed();
  if (!dashedStroke) {
    const DetectedShape shape = DetectShape(devicePath);
    if (const std::optional<AcceleratedOp> bit = shapeBit(shape.Kind);
        bit && a.CanAccelerate(*bit)) {
      base::Status st = (a.*shapeOp)(target, shape, paint_);
      if (st || base::Is(st.error(), ErrFlushFirst)) return st;
      // A shape declined otherwise still gets the path route.
    }
  }

  if (a.CanAccelerate(pathBit)) return (a.*pathOp)(target, devicePath, paint_);
  return ErrFallbackToCPU;
}

GPUTargetState Context::gpuTargetState(bool forceSDF) const {
  GPUTargetState state;
  state.ForceSDF = forceSDF;
  state.Pipeline = pipelineMode_;
  if (!isClipActive()) return state;
  const bool rectOnly = clipStack_->IsRectOnly();
  const std::optional<clip::Scissor> scissor =
      clip::ScissorRect(clipStack_->Bounds(), pixmap_->Width(), pixmap_->Height());
  std::optional<clip::RRectClip> rr;
  // The accelerator takes one rounded rectangle within the scissor.
  if (!rectOnly && clipStack_->IsRRectOnly() && clipStack_->Depth() == 1) {
    rr = clipStack_->RRectBounds();
  }
  // Masks, rounded rectangles over other clips and an empty clip (which the CPU draws as
  // nothing) stay with the CPU.
  if (!scissor || (!rectOnly && !rr)) {
    state.ClipUnsupported = true;
    return state;
  }
  state.ClipRect = std::array<uint32_t, 4>{scissor->X, scissor->Y, scissor->W, scissor->H};
  if (rr) {
    state.ClipRRect = std::array<float, 5>{
        static_cast<float>(rr->Rect.X), static_cast<float>(rr->Rect.Y),
        static_cast<float>(rr->Rect.W), static_cast<float>(rr->Rect.H),
        static_cast<float>(rr->Radius)};
  }
  return state;
}

Context::RestoreAction Context::setGPUClipRect() { return setGPUClipRect(accelerator()); }

Context::RestoreAction Context::setGPUClipRect(const acceleratorView& view) {
  const RestoreAction nothing = [] {};
  const std::shared_ptr<GPUAccelerator>& a = view.a;
  if (!a) return nothing;
  if (TargetStateAware* perTarget = view.perTarget) {
    // The default again, where this context left it, changes nothing (gpuTargetState
    // without a clip is the default but for the pipeline mode).
    if (!isClipActive() && pipelineMode_ == GPUTargetState{}.Pipeline &&
        defaultStateTarget_ == pixmap_->pixels()) {
      return nothing;
    }
    const GPURenderTarget target = gpuRenderTarget(false);  // names the target: reads nothing
    const GPUTargetState state = gpuTargetState(false);
    // The default again, where this context left it, changes nothing.
    if (state == GPUTargetState{} && defaultStateTarget_ == target.Data.data()) return nothing;
    perTarget->SetTargetState(target, state);
    if (state == GPUTargetState{}) {
      defaultStateTarget_ = target.Data.data();
      return nothing;
    }
    defaultStateTarget_ = nullptr;
    // Back to the default, which lets the accelerator forget an idle target.
    return [this, a, perTarget, target] {
      perTarget->SetTargetState(target, {});
      if (accel_.a == a) defaultStateTarget_ = target.Data.data();
    };
  }
  if (!isClipActive()) return nothing;

  const bool rectOnly = clipStack_->IsRectOnly();
  const bool rrectOnly = clipStack_->IsRRectOnly();
  // An accelerator with accelerator-wide clips gets scissors only; masks are declined by
  // tryGPUWithMode.
  if (!rectOnly && !rrectOnly) return nothing;
  ClipAware* clipAware = view.clip;
  if (!clipAware) return nothing;

  const std::optional<clip::Scissor> scissor =
      clip::ScissorRect(clipStack_->Bounds(), pixmap_->Width(), pixmap_->Height());
  if (!scissor) return nothing;
  clipAware->SetClipRect(scissor->X, scissor->Y, scissor->W, scissor->H);

  if (rrectOnly && !rectOnly) {
    RRectClipAware* rrectAware = view.rrect;
    if (rrectAware) {
      if (const std::optional<clip::RRectClip> rr = clipStack_->RRectBounds()) {
        rrectAware->SetClipRRect(static_cast<float>(rr->Rect.X), static_cast<float>(rr->Rect.Y),
                                 static_cast<float>(rr->Rect.W), static_cast<float>(rr->Rect.H),
                                 static_cast<float>(rr->Radius));
        return [a, clipAware, rrectAware] {
          clipAware->ClearClipRect();
          rrectAware->ClearClipRRect();
        };
      }
    }
  }
  return [a, clipAware] { clipAware->ClearClipRect(); };
}

void Context::setForceSDF(bool force) {
  const acceleratorView& view = accelerator();
  if (TargetStateAware* perTarget = view.perTarget) {
    const GPUTargetState state = gpuTargetState(force);
    perTarget->SetTargetState(gpuRenderTarget(false), state);
    defaultStateTarget_ = state == GPUTargetState{} ? gpuRenderTarget(false).Data.data() : nullptr;
  } else if (ForceSDFAware* aware = view.forceSDF) {
    aware->SetForceSDF(force);
  }
}

bool Context::offerGPUText(const std::function<base::Status()>& offer, std::string_view s,
                           double x, double y) {
  if (cpuOnly_) return false;
  base::Status st = offer();
  if (!st && base::Is(st.error(), ErrFlushFirst)) {
    flushGPUAccelerator();
    st = offer();
  }
  noteAcceleratorWrites(nullptr);
  if (st) logGPUText(s, x, y);
  return st.has_value();
}

base::Status Context::materializeClip() const {
  if (!isClipActive()) return base::Ok();
  return clipStack_->Materialize();
}

std::shared_ptr<clip::ClipStack> Context::clipSnapshot() const {
  if (!isClipActive()) return nullptr;
  // The copy is read later, as it is: its polygon is rasterized once, here.
  if (base::Status st = materializeClip(); !st) {
    Logger()->Warn("clip rasterization failed, drawing nothing under it", {{"err", st.error()}});
  }
  return std::make_shared<clip::ClipStack>(*clipStack_);
}

void Context::logGPUWork(std::function<base::Status()> redraw) {
  std::shared_ptr<GPUAccelerator> a = accelerator().a;
  if (gpuLogOwner_ != a) {
    // Work taken by an accelerator that has since been replaced was dropped with it; it
    // comes before the work just queued on this one.
    std::vector<std::function<base::Status()>> dropped = std::move(gpuLog_);
    gpuLog_.clear();
    if (base::Status st = redrawOnCPU(dropped); !st) {
      Logger()->Warn("redrawing dropped GPU work failed", {{"err", st.error()}});
    }
    gpuLogOwner_ = std::move(a);
  }
  gpuLog_.push_back(std::move(redraw));
}

void Context::logGPUPath(CPUOp op, RasterizerMode cpuMode, const Path& devicePath) {
  Paint paint = paint_;
  if (std::shared_ptr<clip::ClipStack> clip = clipSnapshot()) {
    paint.ClipCoverage = [clip](double x, double y) { return clip->Coverage(x, y); };
    paint.ClipCoverageSpans = [clip](int64_t x0, int64_t x1, int64_t y,
                                     const clip::ClipStack::SpanFn& span) {
      clip->CoverageSpans(x0, x1, y, span);
    };
  }
  logGPUWork([this, op, cpuMode, path = devicePath, paint = std::move(paint)] {
    return renderOnCPU(op, cpuMode, path, paint);
  });
}

void Context::logGPUText(std::string_view s, double x, double y) {
  logGPUWork([this, s = std::string(s), x, y, face = face_, paint = paint_, matrix = matrix_,
              clip = clipSnapshot()]() mutable {
    // The text is drawn under the state it was drawn with, then the state is restored.
    std::swap(face_, face);
    std::swap(paint_, paint);
    std::swap(matrix_, matrix);
    std::unique_ptr<clip::ClipStack> saved = std::move(clipStack_);
    if (clip) clipStack_ = std::make_unique<clip::ClipStack>(*clip);
    drawStringCPU(s, x, y);
    clipStack_ = std::move(saved);
    std::swap(face_, face);
    std::swap(paint_, paint);
    std::swap(matrix_, matrix);
    return base::Ok();
  });
}

void Context::applyClipToPaint() {
  if (!isClipActive()) return;
  paint_.ClipCoverage = [stack = clipStack_.get()](double x, double y) {
    return stack->Coverage(x, y);
  };
  paint_.ClipCoverageSpans = [stack = clipStack_.get()](int64_t x0, int64_t x1, int64_t y,
                                                        const clip::ClipStack::SpanFn& span) {
    stack->CoverageSpans(x0, x1, y, span);
  };
}

void Context::flushGPUAccelerator() {
  // Nothing queued and nothing of this context's to draw again: no flush is needed.
  if (gpuLog_.empty() && idleScope()) return;
  (void)flushGPUQueue();
}

base::Status Context::flushGPUQueue() {
  std::shared_ptr<GPUAccelerator> a = accelerator().a;
  base::Status flushed = base::Ok();
  if (a) {
    flushed = a->Flush(gpuRenderTarget());
    noteAcceleratorWrites(nullptr);
  }
  std::vector<std::function<base::Status()>> log = std::move(gpuLog_);
  gpuLog_.clear();
  const bool sameOwner = a == gpuLogOwner_;
  gpuLogOwner_.reset();
  if (flushed && sameOwner) return base::Ok();
  if (!flushed) {
    // Nothing of ours to draw again: the failure itself is the answer.
    if (log.empty()) return flushed;
    Logger()->Warn("GPU flush failed, drawing its work on the CPU",
                   {{"items", log.size()}, {"err", flushed.error()}});
  }
  // The accelerator drew none of it (a failed flush draws nothing, a replaced one dropped
  // its queue): the CPU draws all of it, in call order.
  return redrawOnCPU(log);
}

base::Status Context::redrawOnCPU(std::span<const std::function<base::Status()>> log) {
  // Nothing redrawn may be offered to the accelerator again: it would land after the rest.
  const bool wasCPUOnly = std::exchange(cpuOnly_, true);
  base::Status result = base::Ok();
  for (const std::function<base::Status()>& redraw : log) {
    if (base::Status st = redraw(); !st && result) result = st;
  }
  cpuOnly_ = wasCPUOnly;
  return result;
}

base::Status Context::FlushGPU() {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  std::shared_ptr<base::Logger> log = Logger();
  if (a && log->Enabled(base::LogLevel::kDebug)) {
    const GPURenderTarget target = gpuRenderTarget(false);
    log->Debug("FlushGPU", {{"target_w", target.Width},
                            {"target_h", target.Height},
                            {"stride", target.Stride}});
  }
  return flushGPUQueue();
}

}  // namespace kiv
