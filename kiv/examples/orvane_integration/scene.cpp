/*
 * Builds each frame from its arguments alone: twelve coloured dots circle a ring on the left, a
 * dark panel sits on the right, and text goes on last. Fonts are prepared beforehand in a chain,
 * from a path search to a loaded source to three sized faces. Each link passes an empty result on,
 * so a machine without fonts still gets the shapes. No state is kept between frames, which lets a
 * test work out where a dot must be from the time alone.
 */
#include "kiv/examples/orvane_integration/scene.h"

#include <cmath>
#include <numbers>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/numeric.h"

namespace kiv::examples::orvane_integration {

// One channel holds v, one the minimum p, and the third ramps between them, rising as u or falling
// as q. For h = 0.25, s = 0.85, v = 1: h6 = 1.5, so sector 1 with f = 0.5, giving {0.575, 1,
// 0.15}.
RGB hsvToRGB(double h, double s, double v) {
  if (s == 0) return {v, v, v};
  const double h6 = h * 6;
  const double i = std::floor(h6);
  const double f = h6 - i;
  const double p = v * (1 - s);
  const double q = v * (1 - f * s);
  const double u = v * (1 - (1 - f) * s);
  // A truncating remainder: a negative sector, like NaN, takes the last case.
  const int64_t sector = std::isnan(i) ? 5 : base::SaturatingCast<int64_t>(i) % 6;
  switch (sector) {
    case 0: return {v, u, p};
    case 1: return {q, v, p};
    case 2: return {p, v, u};
    case 3: return {p, q, v};
    case 4: return {u, p, v};
    default: return {v, p, q};
  }
}

std::string findSystemFont(std::span<const std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    // stat needs a terminated string, which a string_view does not promise.
    const std::string path(candidate);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

std::shared_ptr<text::FontSource> loadFontSource(const std::string& path) {
  if (path.empty()) {
    base::DefaultLogger()->Warn("no system font found, the scene is drawn without text");
    return nullptr;
  }
  auto source = text::NewFontSourceFromFile(path);
  if (!source) {
    base::DefaultLogger()->Warn("font not loaded, the scene is drawn without text",
                                {{"path", path}, {"err", source.error()}});
    return nullptr;
  }
  base::DefaultLogger()->Info("font loaded", {{"name", (*source)->Name()}, {"path", path}});
  return *source;
}

Faces MakeFaces(const std::shared_ptr<text::FontSource>& source) {
  if (!source) return {};
  return {source->Face(28), source->Face(18), source->Face(14)};
}

// Dots sit pi/6 apart and turn 0.8 radians a second, a full turn in about 7.85 s. The radius
// swings between 10 and 22, offset by i so the dots pulse out of step. At 800x600 and time 0, dot
// 3 has its centre at (200, 420).
RingDot ringDot(int64_t i, double elapsed, int64_t width, int64_t height) {
  const double t = 0.8 * elapsed;
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const double a = std::numbers::pi * static_cast<double>(i) / 6 + t;
  return {w / 4 + kRingRadius * std::cos(a), h / 2 + kRingRadius * std::sin(a), a,
          16 + 6 * std::sin(2 * t + static_cast<double>(i))};
}

namespace {

struct textLine {
  int face;  // 0 title, 1 heading, 2 body
  double r, g, b, a;
  std::string_view text;
  double y;
};

// Rows within a group are 22 apart, a heading stands 28 above its first row, and groups are 32
// apart.
constexpr textLine kPanelText[] = {
    {0, 1, 1, 1, 1, "Widget Demo Title", 80},
    {1, 0.85, 0.85, 0.85, 1, "Checkboxes", 120},
    {2, 1, 1, 1, 1, "Enable notifications", 148},
    {2, 1, 1, 1, 1, "Dark mode", 170},
    {2, 1, 1, 1, 1, "Disabled checkbox", 192},
    {1, 0.85, 0.85, 0.85, 1, "Radio Buttons", 224},
    {2, 1, 1, 1, 1, "Small", 252},
    {2, 1, 1, 1, 1, "Medium", 274},
    {2, 1, 1, 1, 1, "Large", 296},
    {2, 0.7, 0.7, 0.7, 1, "Horizontal Radio", 328},
    {2, 0.7, 0.7, 0.7, 1, "Light    Dark    System", 350},
    {2, 1, 1, 1, 1, "The quick brown fox jumps over the lazy dog", 382},
};

}  // namespace

// The drawing calls' errors only say that a shape fell back or failed on the CPU; a frame
// with a missing shape is still worth showing, so they are not acted on.
void renderFrame(Context& dc, double elapsed, int64_t width, int64_t height, int64_t frame,
                 const Faces& faces) {
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);

  dc.SetRGBA(0, 0, 0, 0);
  dc.Clear();

  for (int64_t i = 0; i < 12; ++i) {
    const RingDot dot = ringDot(i, elapsed, width, height);
    const RGB c = hsvToRGB(static_cast<double>(i) / 12, 0.85, 1);
    dc.SetRGBA(c.r, c.g, c.b, 0.9);
    dc.DrawCircle(dot.x, dot.y, dot.radius);
    (void)dc.Fill();
  }

  dc.SetRGBA(1, 1, 1, 0.3);
  dc.SetLineWidth(1.5);
  dc.DrawCircle(w / 4, h / 2, kRingRadius);
  (void)dc.Stroke();

  dc.SetRGBA(0.12, 0.12, 0.14, 1);
  // Spans x from w / 2 + 20 to w - 30, so 420 to 770 at a width of 800.
  dc.DrawRoundedRectangle(w / 2 + 20, 30, w / 2 - 50, h - 60, 12);
  (void)dc.Fill();

  if (!faces.loaded()) return;

  // The order must match the numbers in textLine::face, which index this array unchecked.
  const std::shared_ptr<text::Face>* byIndex[] = {&faces.title, &faces.heading, &faces.body};
  for (const textLine& line : kPanelText) {
    dc.SetFont(*byIndex[line.face]);
    dc.SetRGBA(line.r, line.g, line.b, line.a);
    dc.DrawString(line.text, w / 2 + 44, line.y);
  }

  dc.SetFont(faces.title);
  dc.SetRGBA(1, 1, 1, 1);
  dc.DrawStringAnchored("Four-Tier GPU Rendering", w / 4, 30, 0.5, 0);

  dc.SetFont(faces.body);
  dc.SetRGBA(0.7, 0.7, 0.7, 0.8);
  dc.DrawString(fmt::format("Frame {} | {:.1f}s", frame, elapsed), 10, h - 10);
}

}  // namespace kiv::examples::orvane_integration
