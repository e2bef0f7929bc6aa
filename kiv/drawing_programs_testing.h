// Seeded drawing programs as an application writes them through the context's public
// interface: a few steps, each a colour, perhaps a transform and a clip under Push/Pop, a
// path of one to three subpaths, a fill under either rule or a stroke of any width, cap,
// join, miter limit and dash, and now and then a string drawn after it (plain or anchored,
// in one of the text tests' fonts at 4 to 100 pixels). Each program is replayed on a
// Context and, step for step with the same geometry, on Cairo:
//
//   const kiv::testing::DrawingProgram p = kiv::testing::MakeDrawingProgram(seed);
//   std::unique_ptr<kiv::Context> dc =
//       kiv::NewContext(p.Width, p.Height, kiv::WithDeviceScale(p.Scale));
//   kiv::testing::Draw(p, *dc);
//   kiv::testing::Draw(p, cr);   // a cairo_t scaled by p.Scale
//
// Curves are the program's own cubics on both sides (quadratics raised to cubics, arcs and
// ellipses as Path builds them), but for the context's circles and rounded rectangles,
// which Cairo builds from its own arcs. Cairo is told what the context documents where the
// two differ by design: the pen is not transformed (a stroke is as wide in device pixels as
// the user width times the transform's larger axis scale, and so are its dashes), and a
// line thinner than a device pixel is drawn one pixel wide and fainter. Strokes keep to
// where Cairo is an exact reference (see makeProgramStroke). Cairo fills the unhinted
// outlines of the glyphs the library lays out, through FreeType (CairoRun).
//
// The strings come from a random stream of their own, so that a seed's program without
// them is the one it was before programs drew text: the seeds that found faults keep
// drawing what they found them with.
//
// Test-only: included by test programs, never by the library.
#pragma once

#include <cairo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/testing/process.h"
#include "base/testing/random.h"
#include "base/text.h"
#include "kiv/context.h"
#include "kiv/context_scene_testing.h"
#include "kiv/matrix.h"
#include "kiv/paint.h"
#include "kiv/path.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"

namespace kiv::testing {

// One path-building call of the context, in user units.
struct ProgramOp {
  enum class Kind { MoveTo, LineTo, CubicTo, ClosePath, NewSubPath, Circle, RoundedRectangle };
  Kind kind;
  // MoveTo, LineTo: x, y. CubicTo: c1, c2, end. Circle: x, y, r. RoundedRectangle: x, y,
  // w, h, r (r at most half the smaller side, as the context clamps it).
  std::array<double, 6> v{};
};

struct ProgramTransform {
  enum class Kind { Translate, Rotate, Scale, Shear };
  Kind kind;
  double a = 0, b = 0;  // Rotate: a radians
};

struct ProgramStroke {
  double width = 1;  // user units
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  double miterLimit = 10;
  std::vector<double> dash;  // empty: solid
  double dashOffset = 0;
};

// A string drawn after a step's path, in its colour, under its transform and clip.
struct ProgramText {
  size_t font = 0;   // into ProgramFonts()
  double size = 12;  // the face's size, in user units
  std::string s;
  double x = 0, y = 0;  // the baseline origin; with an anchor, the point the anchor lands on
  std::optional<std::array<double, 2>> anchor;  // DrawStringAnchored's (ax, ay)
};

struct ProgramStep {
  double r = 0, g = 0, b = 0, a = 1;
  // Push before the step and Pop after it: set when it transforms or clips.
  bool push = false;
  std::vector<ProgramTransform> transforms;
  std::vector<ProgramOp> clip;  // empty: no clip
  FillRule clipRule = FillRule::NonZero;
  std::vector<ProgramOp> path;
  FillRule fillRule = FillRule::NonZero;
  std::optional<ProgramStroke> stroke;  // absent: a fill
  std::optional<ProgramText> text;
};

// What the Cairo replay notes for the comparison, in device pixels: where two portions of a
// filled or clipped outline cross or come within a pixel of each other (and how far from
// there they share pixels), and so of a stroke, the edges of every clip, where a stroke
// folds, and the boxes of the text's glyph contours.
struct ProgramOutlines {
  struct Crossing {
    double x, y, reach;
  };
  struct Segment {
    double x0, y0, x1, y1;
  };
  struct Box {
    double minX, minY, maxX, maxY;
  };
  std::vector<Crossing> crossings;
  std::vector<Segment> clipEdges;
  // Where a stroked curve turns tighter than half the pen's width, and how far from there
  // its stroke's inner side folds over.
  std::vector<Crossing> folds;
  std::vector<Box> text;
};

struct DrawingProgram {
  uint64_t Seed = 0;
  int64_t Width = 160, Height = 120;  // user units
  double Scale = 1;                   // the device scale
  std::vector<ProgramStep> Steps;
};

// The fonts of the text tests: a TrueType font and its bold, a CFF font, a variable font,
// a CJK collection, and a fallback chain whose CJK glyphs come from its second font.
struct ProgramFont {
  const char* name;
  std::vector<const char*> files;  // more than one: a fallback chain, in order
};

inline const std::vector<ProgramFont>& ProgramFonts() {
  namespace fonts = text::testing;
  static const std::vector<ProgramFont> list{
      {"DejaVu Sans", {fonts::kDejaVuSans}},
      {"DejaVu Sans Bold", {fonts::kDejaVuSansBold}},
      {"FreeSans (CFF)", {fonts::kFreeSansOTF}},
      {"Inter (variable)", {fonts::kInterVar}},
      {"WenQuanYi Micro Hei (collection)", {fonts::kWQYMicroHei}},
      {"DejaVu Sans, then WenQuanYi Micro Hei", {fonts::kDejaVuSans, fonts::kWQYMicroHei}},
  };
  return list;
}

// Strings as users write them: words, digits and punctuation, numbers with signs and
// decimals, spaces leading, trailing and repeated, a tab, accented Latin, characters that
// some fonts or all of them lack (drawn as the font's missing glyph), a newline (which
// draws nothing), an empty string and a label that runs off the canvas.
inline constexpr const char* kProgramStrings[] = {
    "Hello",
    "Quartz",
    "Wave To",
    "AVATAR office",
    "Typography",
    "0123456789",
    "3.14159",
    "-42",
    "+7.5",
    "-0.001",
    "1,234,567.89",
    "+12.5%",
    "(x, y) = [3; -4]",
    "a/b: c! d? e...",
    "#1 & @2 $9.99 \u00a75 \u20ac3",
    "  leading",
    "trailing   ",
    "two  spaces   three",
    " ",
    "Tab\there",
    "Caf\u00e9",
    "na\u00efve cr\u00e8me br\u00fbl\u00e9e",
    "\u00c5ngstr\u00f6m \u00d1and\u00fa",
    "\u0141\u00f3d\u017a Stra\u00dfe \u00c6r\u00f8",
    "\u4f60\u597d, world",
    "smile \U0001F600",
    "\ue000 private use",
    "first line\nsecond",
    "",
    "The quick brown fox jumps over the lazy dog, 1234567890 times and more",
};

namespace detail {

// The shared seeded stream, with the picks the programs make.
class programRandom : public ::base::testing::Rng {
 public:
  using Rng::Rng;
  int Pick(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool Chance(double p) { return Uniform(0, 1) < p; }
};

// Where a step's shapes lie, in its user units: about size around (cx, cy).
struct programFrame {
  double cx, cy, size;
};

inline ProgramOp programOp(ProgramOp::Kind kind, std::initializer_list<double> v) {
  ProgramOp op{kind};
  std::copy(v.begin(), v.end(), op.v.begin());
  return op;
}

// Path's cubics (an arc or an ellipse), its first point a MoveTo.
inline void appendPathOps(const Path& p, std::vector<ProgramOp>& ops) {
  for (const PathElement& e : p.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      ops.push_back(programOp(ProgramOp::Kind::MoveTo, {m->Point.X, m->Point.Y}));
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      ops.push_back(programOp(ProgramOp::Kind::LineTo, {l->Point.X, l->Point.Y}));
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      ops.push_back(programOp(
          ProgramOp::Kind::CubicTo,
          {c->Control1.X, c->Control1.Y, c->Control2.X, c->Control2.Y, c->Point.X, c->Point.Y}));
    } else if (std::holds_alternative<Close>(e)) {
      ops.push_back(programOp(ProgramOp::Kind::ClosePath, {}));
    }
  }
}

// One subpath (or a closed shape) in frame f.
inline void appendSubPath(programRandom& rng, const programFrame& f, std::vector<ProgramOp>& ops) {
  using K = ProgramOp::Kind;
  const auto at = [&](double u, double v) {
    return std::array<double, 2>{f.cx + f.size * u, f.cy + f.size * v};
  };
  const auto any = [&] { return at(rng.Uniform(-1, 1), rng.Uniform(-1, 1)); };
  switch (rng.Pick(9)) {
    case 0: {  // a polygon or polyline
      const int n = 3 + rng.Pick(5);
      for (int i = 0; i < n; ++i) {
        const auto p = any();
        ops.push_back(programOp(i == 0 ? K::MoveTo : K::LineTo, {p[0], p[1]}));
      }
      if (rng.Chance(0.7)) ops.push_back(programOp(K::ClosePath, {}));
      break;
    }
    case 1: {  // a star, crossing itself
      const int n = rng.Chance(0.5) ? 5 : 7;
      const double turn = rng.Uniform(0, 2 * std::numbers::pi), r = rng.Uniform(0.4, 1);
      const auto c = at(rng.Uniform(-0.3, 0.3), rng.Uniform(-0.3, 0.3));
      for (int i = 0; i < n; ++i) {
        const double a = turn + 2 * std::numbers::pi * 2 * i / n;
        ops.push_back(programOp(i == 0 ? K::MoveTo : K::LineTo, {c[0] + f.size * r * std::cos(a),
                                                                 c[1] + f.size * r * std::sin(a)}));
      }
      ops.push_back(programOp(K::ClosePath, {}));
      break;
    }
    case 2: {  // lines, quadratics and cubics
      auto cur = any();
      ops.push_back(programOp(K::MoveTo, {cur[0], cur[1]}));
      const int n = 2 + rng.Pick(4);
      for (int i = 0; i < n; ++i) {
        const auto p = any();
        switch (rng.Pick(3)) {
          case 0: ops.push_back(programOp(K::LineTo, {p[0], p[1]})); break;
          case 1: {
            // A quadratic, raised to the cubic with the same curve.
            const auto c = any();
            ops.push_back(programOp(
                K::CubicTo,
                {cur[0] + 2.0 / 3 * (c[0] - cur[0]), cur[1] + 2.0 / 3 * (c[1] - cur[1]),
                 p[0] + 2.0 / 3 * (c[0] - p[0]), p[1] + 2.0 / 3 * (c[1] - p[1]), p[0], p[1]}));
            break;
          }
          default: {
            const auto c1 = any(), c2 = any();
            ops.push_back(programOp(K::CubicTo, {c1[0], c1[1], c2[0], c2[1], p[0], p[1]}));
            break;
          }
        }
        cur = p;
      }
      if (rng.Chance(0.5)) ops.push_back(programOp(K::ClosePath, {}));
      break;
    }
    case 3: {  // an arc, open or a pie slice
      const auto c = at(rng.Uniform(-0.5, 0.5), rng.Uniform(-0.5, 0.5));
      const double r = f.size * rng.Uniform(0.2, 0.9);
      const double a1 = rng.Uniform(-std::numbers::pi, std::numbers::pi);
      Path arc = NewPath();
      arc.Arc(c[0], c[1], r, a1, a1 + rng.Uniform(0.3, 2 * std::numbers::pi));
      appendPathOps(arc, ops);
      if (rng.Chance(0.4)) {
        ops.push_back(programOp(K::LineTo, {c[0], c[1]}));
        ops.push_back(programOp(K::ClosePath, {}));
      }
      break;
    }
    case 4: {  // a rectangle, either way round
      const auto p = any();
      const double w = f.size * rng.Uniform(0.2, 1.2) * (rng.Chance(0.2) ? -1 : 1);
      const double h = f.size * rng.Uniform(0.2, 1.2);
      ops.push_back(programOp(K::MoveTo, {p[0], p[1]}));
      ops.push_back(programOp(K::LineTo, {p[0] + w, p[1]}));
      ops.push_back(programOp(K::LineTo, {p[0] + w, p[1] + h}));
      ops.push_back(programOp(K::LineTo, {p[0], p[1] + h}));
      ops.push_back(programOp(K::ClosePath, {}));
      break;
    }
    case 5: {
      const auto p = at(rng.Uniform(-1, 0.3), rng.Uniform(-1, 0.3));
      const double w = f.size * rng.Uniform(0.3, 1.5), h = f.size * rng.Uniform(0.3, 1.5);
      const double r = rng.Uniform(1, std::min(w, h) / 2);
      ops.push_back(programOp(K::RoundedRectangle, {p[0], p[1], w, h, r}));
      break;
    }
    case 6: {
      const auto c = any();
      ops.push_back(programOp(K::Circle, {c[0], c[1], f.size * rng.Uniform(0.1, 0.8)}));
      break;
    }
    case 7: {
      const auto c = any();
      Path e = NewPath();
      e.Ellipse(c[0], c[1], f.size * rng.Uniform(0.1, 0.9), f.size * rng.Uniform(0.1, 0.9));
      appendPathOps(e, ops);
      break;
    }
    default: {  // a subpath begun without a move: by a line, or by a cubic at its first control
      ops.push_back(programOp(K::NewSubPath, {}));
      const int n = 2 + rng.Pick(3);
      for (int i = 0; i < n; ++i) {
        const auto p = any();
        if (i == 1 && rng.Chance(0.5)) {
          const auto c1 = any(), c2 = any();
          ops.push_back(programOp(K::CubicTo, {c1[0], c1[1], c2[0], c2[1], p[0], p[1]}));
        } else {
          ops.push_back(programOp(K::LineTo, {p[0], p[1]}));
        }
      }
      if (rng.Chance(0.3)) ops.push_back(programOp(K::ClosePath, {}));
      break;
    }
  }
  // Now and then lines on from where a closed subpath returned to.
  if (ops.back().kind == K::ClosePath && rng.Chance(0.1)) {
    for (int i = 0; i < 2; ++i) {
      const auto p = any();
      ops.push_back(programOp(K::LineTo, {p[0], p[1]}));
    }
  }
}

inline std::vector<ProgramOp> makeProgramPath(programRandom& rng, const programFrame& f) {
  std::vector<ProgramOp> ops;
  const int n = rng.Chance(0.6) ? 1 : 2 + rng.Pick(2);
  for (int i = 0; i < n; ++i) appendSubPath(rng, f, ops);
  return ops;
}

inline std::vector<ProgramOp> makeProgramClip(programRandom& rng, const programFrame& f) {
  using K = ProgramOp::Kind;
  switch (rng.Pick(4)) {
    case 0: {  // a rectangle, on whole units half of the time
      double x = f.cx + f.size * rng.Uniform(-1.2, 0), y = f.cy + f.size * rng.Uniform(-1.2, 0);
      double w = f.size * rng.Uniform(0.5, 1.8), h = f.size * rng.Uniform(0.5, 1.8);
      if (rng.Chance(0.5))
        x = std::round(x), y = std::round(y), w = std::round(w), h = std::round(h);
      return {programOp(K::MoveTo, {x, y}), programOp(K::LineTo, {x + w, y}),
              programOp(K::LineTo, {x + w, y + h}), programOp(K::LineTo, {x, y + h}),
              programOp(K::ClosePath, {})};
    }
    case 1: {
      const double x = f.cx + f.size * rng.Uniform(-1.2, 0),
                   y = f.cy + f.size * rng.Uniform(-1.2, 0);
      const double w = f.size * rng.Uniform(0.5, 1.8), h = f.size * rng.Uniform(0.5, 1.8);
      return {programOp(K::RoundedRectangle, {x, y, w, h, rng.Uniform(1, std::min(w, h) / 2)})};
    }
    case 2:
      return {programOp(K::Circle,
                        {f.cx + f.size * rng.Uniform(-0.5, 0.5),
                         f.cy + f.size * rng.Uniform(-0.5, 0.5), f.size * rng.Uniform(0.4, 1.2)})};
    default: {
      const programFrame wider{f.cx, f.cy, f.size * 1.2};
      std::vector<ProgramOp> ops;
      appendSubPath(rng, wider, ops);
      return ops;
    }
  }
}

// A stroke for path. Two limits keep to where Cairo is an exact reference:
// - The pen is at most as wide as the path's tightest circle or rounded corner: on the
//   inner side of a turn tighter than half the width, both stroke outlines fold over and
//   cover less than the pen sweeps, each in its own way.
// - Only paths of straight segments are dashed: Cairo dashes the chords of its flattened
//   curves, so that its dash ends and dots on a curve face along a chord, turned from the
//   tangent that the context follows by up to a few degrees, which moves the corner of a
//   wide cap or square by more than a pixel's edge tolerance.
inline ProgramStroke makeProgramStroke(programRandom& rng, const std::vector<ProgramOp>& path) {
  using K = ProgramOp::Kind;
  double tightest = std::numeric_limits<double>::infinity();
  bool curved = false;
  for (const ProgramOp& op : path) {
    if (op.kind == K::Circle) tightest = std::min(tightest, op.v[2]);
    if (op.kind == K::RoundedRectangle) tightest = std::min(tightest, op.v[4]);
    curved |= op.kind == K::Circle || op.kind == K::RoundedRectangle || op.kind == K::CubicTo;
  }
  ProgramStroke s;
  s.width = std::min(rng.Chance(0.25) ? rng.Uniform(0.3, 1.2) : rng.Uniform(1, 12), 2 * tightest);
  s.cap = static_cast<LineCap>(rng.Pick(3));
  s.join = static_cast<LineJoin>(rng.Pick(3));
  constexpr double kLimits[] = {1, 1.4, 2, 4, 10, 30};
  s.miterLimit = kLimits[rng.Pick(6)];
  if (rng.Chance(curved ? 0 : 0.4)) {
    const int n = 1 + rng.Pick(4);
    double total = 0;
    for (int i = 0; i < n; ++i) {
      // Some patterns begin with a dash of no length, which round and square caps show as a
      // dot. Cairo draws no dot for one anywhere else in the pattern, and a sliver of one
      // under butt caps at a curve's start, where there is no area.
      s.dash.push_back(i == 0 && s.cap != LineCap::Butt && rng.Chance(0.2) ? 0
                                                                           : rng.Uniform(0.5, 16));
      total += s.dash.back();
    }
    if (total < 4) s.dash.push_back(4);
    // Round and square caps reach half the width into each gap: gaps narrower than the
    // width would have neighbouring dashes overlap, whose coverage the context adds up in
    // each pixel (a dense run of dashes looks bolder, as a dense polyline does).
    if (s.cap != LineCap::Butt) {
      for (size_t i = 0; i < s.dash.size(); ++i) {
        if (i % 2 == 1 || s.dash.size() % 2 == 1) s.dash[i] = std::max(s.dash[i], s.width + 0.5);
      }
    }
    if (rng.Chance(0.5)) s.dashOffset = rng.Uniform(-10, 30);
  }
  return s;
}

// A string in frame f: any font of the list at a size from 4 to 100 pixels, half of the
// time one that users pick, in the frame or by its edge, anchored now and then.
inline ProgramText makeProgramText(programRandom& rng, const programFrame& f) {
  constexpr double kSizes[] = {4,  6,  8,  9,  10, 11, 12, 13, 14, 16,
                               18, 20, 24, 28, 32, 36, 48, 64, 72, 100};
  ProgramText t;
  t.font = static_cast<size_t>(rng.Pick(static_cast<int>(ProgramFonts().size())));
  t.size = rng.Chance(0.5) ? kSizes[rng.Pick(static_cast<int>(std::size(kSizes)))]
                           : std::exp(rng.Uniform(std::log(4.0), std::log(100.0)));
  t.s = kProgramStrings[rng.Pick(static_cast<int>(std::size(kProgramStrings)))];
  t.x = f.cx + f.size * rng.Uniform(-1, 0.5);
  t.y = f.cy + f.size * rng.Uniform(-0.5, 1);
  if (rng.Chance(0.3)) {
    const auto fraction = [&] { return rng.Chance(0.5) ? 0.5 * rng.Pick(3) : rng.Uniform(0, 1); };
    const double ax = fraction();
    t.anchor = std::array<double, 2>{ax, fraction()};
  }
  return t;
}

// Each font file read once for the process, by the library and, for the Cairo replay, by
// Cairo; null when it cannot be read.
inline std::shared_ptr<text::FontSource> programFontSource(const char* file) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<text::FontSource>, std::less<>> opened;
  std::lock_guard lock(mu);
  auto [at, added] = opened.try_emplace(file);
  if (added) {
    if (auto source = text::NewFontSourceFromFile(file)) at->second = *std::move(source);
  }
  return at->second;
}
inline cairo_font_face_t* programCairoFont(const char* file) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<cairo_font_face_t>, std::less<>> opened;
  std::lock_guard lock(mu);
  auto [at, added] = opened.try_emplace(file);
  if (added) at->second = OpenCairoFont(file);
  return at->second.get();
}

}  // namespace detail

using ::base::testing::EnvCount;

// The face t draws with, unhinted; null when a file of its font cannot be read.
inline std::shared_ptr<text::Face> ProgramFace(const ProgramText& t) {
  std::vector<std::shared_ptr<text::Face>> faces;
  for (const char* file : ProgramFonts()[t.font].files) {
    const std::shared_ptr<text::FontSource> source = detail::programFontSource(file);
    if (!source) return nullptr;
    faces.push_back(source->Face(t.size, {text::WithHinting(text::Hinting::None)}));
  }
  if (faces.size() == 1) return faces[0];
  base::Result<std::shared_ptr<text::MultiFace>> chain = text::NewMultiFace(std::move(faces));
  return chain ? *std::move(chain) : nullptr;
}

// The program of seed: 3 to 8 steps on a 160 x 120 canvas at device scale 1, 1.5 or 2, a
// third of them drawing a string too.
inline DrawingProgram MakeDrawingProgram(uint64_t seed) {
  detail::programRandom rng(seed);
  detail::programRandom textRng(seed ^ 0x7465787420726e67);
  DrawingProgram p;
  p.Seed = seed;
  if (rng.Chance(0.25)) p.Scale = rng.Chance(0.5) ? 2 : 1.5;
  const int steps = 3 + rng.Pick(6);
  for (int i = 0; i < steps; ++i) {
    ProgramStep s;
    s.r = rng.Uniform(0, 1), s.g = rng.Uniform(0, 1), s.b = rng.Uniform(0, 1);
    s.a = rng.Chance(0.5) ? 1 : rng.Uniform(0.2, 0.95);
    detail::programFrame f{rng.Uniform(-10, 170), rng.Uniform(-10, 130), rng.Uniform(10, 70)};
    if (rng.Chance(0.45)) {
      s.push = true;
      using T = ProgramTransform::Kind;
      s.transforms.push_back({T::Translate, rng.Uniform(20, 140), rng.Uniform(15, 105)});
      double grow = 1;
      const int n = 1 + rng.Pick(2);
      for (int k = 0; k < n; ++k) {
        switch (rng.Pick(7)) {
          case 0:
          case 1:
          case 2:
            s.transforms.push_back({T::Rotate, rng.Uniform(-std::numbers::pi, std::numbers::pi)});
            break;
          case 3:
          case 4: {
            const double v = rng.Uniform(0.5, 2);
            s.transforms.push_back({T::Scale, v, v});
            grow *= v;
            break;
          }
          case 5: {
            const double sx = rng.Uniform(0.4, 2.5), sy = rng.Uniform(0.4, 2.5);
            s.transforms.push_back({T::Scale, sx, rng.Chance(0.1) ? -sy : sy});
            grow *= std::max(sx, sy);
            break;
          }
          default:
            if (rng.Chance(0.5)) {
              s.transforms.push_back({T::Shear, rng.Uniform(-0.7, 0.7), 0});
            } else {
              s.transforms.push_back({T::Shear, 0, rng.Uniform(-0.7, 0.7)});
            }
            grow *= 1.3;
            break;
        }
      }
      f = {0, 0, rng.Uniform(15, 60) / grow};
    }
    if (rng.Chance(0.3)) {
      s.push = true;
      s.clip = detail::makeProgramClip(rng, f);
      s.clipRule = static_cast<FillRule>(rng.Pick(2));
    }
    s.path = detail::makeProgramPath(rng, f);
    s.fillRule = static_cast<FillRule>(rng.Pick(2));
    if (rng.Chance(0.5)) s.stroke = detail::makeProgramStroke(rng, s.path);
    if (textRng.Chance(0.3)) s.text = detail::makeProgramText(textRng, f);
    p.Steps.push_back(std::move(s));
  }
  return p;
}

namespace detail {

inline void buildPath(const std::vector<ProgramOp>& ops, Context& dc) {
  using K = ProgramOp::Kind;
  for (const ProgramOp& op : ops) {
    const auto& v = op.v;
    switch (op.kind) {
      case K::MoveTo: dc.MoveTo(v[0], v[1]); break;
      case K::LineTo: dc.LineTo(v[0], v[1]); break;
      case K::CubicTo: dc.CubicTo(v[0], v[1], v[2], v[3], v[4], v[5]); break;
      case K::ClosePath: dc.ClosePath(); break;
      case K::NewSubPath: dc.NewSubPath(); break;
      case K::Circle: dc.DrawCircle(v[0], v[1], v[2]); break;
      case K::RoundedRectangle: dc.DrawRoundedRectangle(v[0], v[1], v[2], v[3], v[4]); break;
    }
  }
}

inline void buildPath(const std::vector<ProgramOp>& ops, cairo_t* cr) {
  using K = ProgramOp::Kind;
  cairo_new_path(cr);
  for (const ProgramOp& op : ops) {
    const auto& v = op.v;
    switch (op.kind) {
      case K::MoveTo: cairo_move_to(cr, v[0], v[1]); break;
      case K::LineTo: cairo_line_to(cr, v[0], v[1]); break;
      case K::CubicTo: cairo_curve_to(cr, v[0], v[1], v[2], v[3], v[4], v[5]); break;
      case K::ClosePath: cairo_close_path(cr); break;
      case K::NewSubPath: cairo_new_sub_path(cr); break;
      case K::Circle:
        cairo_new_sub_path(cr);
        cairo_arc(cr, v[0], v[1], v[2], 0, 2 * std::numbers::pi);
        cairo_close_path(cr);
        break;
      case K::RoundedRectangle: AddCairoRoundedRectangle(cr, v[0], v[1], v[2], v[3], v[4]); break;
    }
  }
}

// The current path flattened in device pixels with every subpath closed, as a fill
// closes it; with firsts, also the index of each subpath's first segment. With closed,
// the path as a stroke takes it: only the subpaths closed by a close are closed (each
// noted in closed), and one closed on its start alone is a segment of no length (a dot).
inline std::vector<ProgramOutlines::Segment> flatOutline(cairo_t* cr,
                                                         std::vector<size_t>* firsts = nullptr,
                                                         std::vector<bool>* closed = nullptr) {
  std::vector<ProgramOutlines::Segment> segments;
  cairo_path_t* flat = cairo_copy_path_flat(cr);
  double sx = 0, sy = 0, cx = 0, cy = 0;
  size_t first = 0;
  bool open = false;  // a subpath has started and not been closed
  const auto close = [&](bool explicitly) {
    if (closed && !explicitly) {
      if (open) closed->push_back(false);
    } else if (cx != sx || cy != sy) {
      segments.push_back({cx, cy, sx, sy});
    } else if (closed && open && segments.size() == first) {
      segments.push_back({sx, sy, sx, sy});
    }
    if (closed && explicitly && open) closed->push_back(true);
    open = false;
    cx = sx, cy = sy;
  };
  for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
    const cairo_path_data_t& d = flat->data[i];
    if (d.header.type == CAIRO_PATH_CLOSE_PATH) {
      close(true);
      continue;
    }
    double x = flat->data[i + 1].point.x, y = flat->data[i + 1].point.y;
    cairo_user_to_device(cr, &x, &y);
    if (d.header.type == CAIRO_PATH_MOVE_TO) {
      close(false);
      first = segments.size();
      open = true;
      if (firsts) firsts->push_back(first);
      sx = cx = x, sy = cy = y;
    } else if (x != cx || y != cy) {
      segments.push_back({cx, cy, x, y});
      cx = x, cy = y;
    }
  }
  close(false);
  cairo_path_destroy(flat);
  return segments;
}

// The distance from (x, y) to segment b.
inline double distanceToSegment(const ProgramOutlines::Segment& b, double x, double y) {
  const double bx = b.x1 - b.x0, by = b.y1 - b.y0, l2 = bx * bx + by * by;
  const double t = l2 > 0 ? std::clamp(((x - b.x0) * bx + (y - b.y0) * by) / l2, 0.0, 1.0) : 0;
  return std::hypot(b.x0 + t * bx - x, b.y0 + t * by - y);
}

// Where two portions of the current path, as flatOutline gives it, cross, touch or pass within
// a pixel of each other: two segments of different subpaths, or of one subpath unless they
// meet at a vertex or the way between them either way round is short and turns little (the
// chords of one smooth curve).
inline void addCrossings(cairo_t* cr, ProgramOutlines& out) {
  constexpr double kNear = 1.2, kApart = 4;  // device pixels
  constexpr double kSmooth = std::numbers::pi / 3;
  std::vector<size_t> firsts;
  const std::vector<ProgramOutlines::Segment> segments = flatOutline(cr, &firsts);
  firsts.push_back(segments.size());
  // Each segment's subpath, and the distance along it and the turning from its first
  // segment to where the segment starts; each subpath's length and whole turning.
  struct place {
    size_t subpath = 0;
    double along = 0, turned = 0;
  };
  struct loop {
    double perimeter = 0, turning = 0;
  };
  std::vector<place> at(segments.size());
  std::vector<loop> loops(firsts.size());
  const auto heading = [&](size_t i) {
    return std::atan2(segments[i].y1 - segments[i].y0, segments[i].x1 - segments[i].x0);
  };
  const auto turn = [&](size_t i, size_t j) {
    return std::abs(std::remainder(heading(j) - heading(i), 2 * std::numbers::pi));
  };
  for (size_t k = 0; k + 1 < firsts.size(); ++k) {
    double d = 0, t = 0;
    for (size_t i = firsts[k]; i < firsts[k + 1]; ++i) {
      if (i > firsts[k]) t += turn(i - 1, i);
      at[i] = {k, d, t};
      d += std::hypot(segments[i].x1 - segments[i].x0, segments[i].y1 - segments[i].y0);
    }
    loops[k] = {d, firsts[k + 1] > firsts[k] ? t + turn(firsts[k + 1] - 1, firsts[k]) : 0};
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const ProgramOutlines::Segment& a = segments[i];
    const double ax = a.x1 - a.x0, ay = a.y1 - a.y0, la = std::hypot(ax, ay);
    for (size_t j = i + 1; j < segments.size(); ++j) {
      const ProgramOutlines::Segment& b = segments[j];
      if (at[i].subpath == at[j].subpath) {
        const size_t k = at[i].subpath;
        if (j == i + 1 || (i == firsts[k] && j + 1 == firsts[k + 1])) continue;  // a vertex
        const double between = at[j].along - at[i].along;
        const double gap = between - la;
        const double around = loops[k].perimeter - between - std::hypot(b.x1 - b.x0, b.y1 - b.y0);
        const double turnBetween = at[j].turned - at[i].turned;
        if ((gap < kApart && turnBetween < kSmooth) ||
            (around < kApart && loops[k].turning - turnBetween < kSmooth)) {
          continue;
        }
      }
      if (std::max(a.x0, a.x1) + kNear < std::min(b.x0, b.x1) ||
          std::max(b.x0, b.x1) + kNear < std::min(a.x0, a.x1) ||
          std::max(a.y0, a.y1) + kNear < std::min(b.y0, b.y1) ||
          std::max(b.y0, b.y1) + kNear < std::min(a.y0, a.y1)) {
        continue;
      }
      const double bx = b.x1 - b.x0, by = b.y1 - b.y0;
      const double cross = ax * by - ay * bx;
      if (cross != 0) {
        const double t = ((b.x0 - a.x0) * by - (b.y0 - a.y0) * bx) / cross;
        const double u = ((b.x0 - a.x0) * ay - (b.y0 - a.y0) * ax) / cross;
        if (t >= 0 && t <= 1 && u >= 0 && u <= 1) {
          // The shallower the crossing, the further its two edges share pixels.
          const double sine = std::abs(cross) / (la * std::hypot(bx, by));
          out.crossings.push_back({a.x0 + t * ax, a.y0 + t * ay, std::min(8.0, 1.5 + 1 / sine)});
        }
      }
      const int n = static_cast<int>(std::ceil(la * 2));
      for (int k = 0; k <= n; ++k) {
        const double x = a.x0 + ax * k / std::max(n, 1), y = a.y0 + ay * k / std::max(n, 1);
        if (distanceToSegment(b, x, y) < kNear) out.crossings.push_back({x, y, 1.5});
      }
    }
  }
}

// Where two portions of the current path's stroke, halfWidth device pixels to either side,
// meet: the edge of one flattened segment's band, of its cap or of the pen's round end at
// a join passing within a pixel of the other's. That is for two segments of different
// subpaths (a dot of its own among them), of one subpath with a turn of more than a sixth
// of a circle between them, or on either side of a vertex turning by more than 80 degrees,
// where the inner sides of the two bands cross with much of each band's pixel under the
// other. A join is taken as round, whatever the stroke's.
inline void addStrokeMeetings(cairo_t* cr, double halfWidth, LineCap cap, ProgramOutlines& out) {
  using Segment = ProgramOutlines::Segment;
  constexpr double kNear = 1.2, kStep = 0.5;  // device pixels
  constexpr double kSmooth = std::numbers::pi / 3, kSharp = 4 * std::numbers::pi / 9;
  std::vector<size_t> firsts;
  std::vector<bool> closed;
  const std::vector<Segment> segments = flatOutline(cr, &firsts, &closed);
  firsts.push_back(segments.size());
  std::vector<size_t> subpath(segments.size());
  std::vector<double> turned(segments.size());  // from the subpath's first segment
  const auto turn = [&](size_t i, size_t j) {
    const Segment &a = segments[i], &b = segments[j];
    if (a.x0 == a.x1 && a.y0 == a.y1) return 0.0;
    if (b.x0 == b.x1 && b.y0 == b.y1) return 0.0;
    return std::abs(std::remainder(
        std::atan2(b.y1 - b.y0, b.x1 - b.x0) - std::atan2(a.y1 - a.y0, a.x1 - a.x0),
        2 * std::numbers::pi));
  };
  std::vector<double> loopTurning(closed.size());
  for (size_t k = 0; k + 1 < firsts.size(); ++k) {
    double t = 0;
    for (size_t i = firsts[k]; i < firsts[k + 1]; ++i) {
      if (i > firsts[k]) t += turn(i - 1, i);
      subpath[i] = k;
      turned[i] = t;
    }
    if (closed[k] && firsts[k + 1] > firsts[k]) t += turn(firsts[k + 1] - 1, firsts[k]);
    loopTurning[k] = t;
  }
  // The segment before and after i along its subpath, if any.
  const auto neighbour = [&](size_t i, bool after) -> std::optional<size_t> {
    const size_t k = subpath[i], lo = firsts[k], hi = firsts[k + 1];
    if (after) {
      if (i + 1 < hi) return i + 1;
      return closed[k] && hi - lo > 1 ? std::optional<size_t>(lo) : std::nullopt;
    }
    if (i > lo) return i - 1;
    return closed[k] && hi - lo > 1 ? std::optional<size_t>(hi - 1) : std::nullopt;
  };
  // The pen's shape along segment i, as segment j sees it: its band (from and to along
  // it, a square cap's half width past its ends) and a round end at a round cap, a dot,
  // and a join that is not smooth, but for the join with j.
  struct shape {
    double x0, y0, x1, y1, ux, uy;  // the ends, and the unit direction (none for a dot)
    double from, to;
    std::array<bool, 2> round;
  };
  const auto shapeOf = [&](size_t i, size_t j) {
    const Segment& a = segments[i];
    const double ax = a.x1 - a.x0, ay = a.y1 - a.y0, la = std::hypot(ax, ay);
    shape p{a.x0, a.y0, a.x1, a.y1, la > 0 ? ax / la : 0, la > 0 ? ay / la : 0,
            0,    la,   {false, false}};
    for (const bool after : {false, true}) {
      const std::optional<size_t> next = neighbour(i, after);
      if (!next) {
        p.round[after] = la == 0 || cap == LineCap::Round;
        if (la > 0 && cap == LineCap::Square) {
          (after ? p.to : p.from) += after ? halfWidth : -halfWidth;
        }
      } else {
        p.round[after] = next != j && turn(after ? i : *next, after ? *next : i) >= kSmooth;
      }
    }
    return p;
  };
  // The signed distance from (x, y) to the edge of p's shape, negative inside.
  const auto distance = [&](const shape& p, double x, double y) {
    double d = std::numeric_limits<double>::infinity();
    if (p.ux != 0 || p.uy != 0) {
      const double dx = x - p.x0, dy = y - p.y0;
      const double along = dx * p.ux + dy * p.uy, across = dy * p.ux - dx * p.uy;
      const double ex = std::abs(along - (p.from + p.to) / 2) - (p.to - p.from) / 2;
      const double ey = std::abs(across) - halfWidth;
      d = std::hypot(std::max(ex, 0.0), std::max(ey, 0.0)) + std::min(std::max(ex, ey), 0.0);
    }
    if (p.round[0]) d = std::min(d, std::hypot(x - p.x0, y - p.y0) - halfWidth);
    if (p.round[1]) d = std::min(d, std::hypot(x - p.x1, y - p.y1) - halfWidth);
    return d;
  };
  // Notes the points of the edge of a's shape within a pixel of b's.
  const auto meet = [&](const shape& a, const shape& b) {
    const auto near = [&](double x, double y) {
      if (std::abs(distance(b, x, y)) < kNear) out.crossings.push_back({x, y, 1.5});
    };
    const double nx = -a.uy * halfWidth, ny = a.ux * halfWidth;
    if (a.ux != 0 || a.uy != 0) {
      const int n = static_cast<int>(std::ceil((a.to - a.from) / kStep));
      for (int k = 0; k <= n; ++k) {
        const double along = a.from + (a.to - a.from) * k / n;
        const double x = a.x0 + a.ux * along, y = a.y0 + a.uy * along;
        near(x + nx, y + ny);
        near(x - nx, y - ny);
      }
    }
    const int round =
        std::max(8, static_cast<int>(std::ceil(2 * std::numbers::pi * halfWidth / kStep)));
    const int across = static_cast<int>(std::ceil(2 * halfWidth / kStep));
    for (const bool after : {false, true}) {
      const double cx = after ? a.x1 : a.x0, cy = after ? a.y1 : a.y0;
      if (a.round[after]) {
        for (int k = 0; k < round; ++k) {
          const double angle = 2 * std::numbers::pi * k / round;
          near(cx + halfWidth * std::cos(angle), cy + halfWidth * std::sin(angle));
        }
      } else if (a.ux != 0 || a.uy != 0) {
        // The band's flat end.
        const double along = after ? a.to : a.from;
        const double x = a.x0 + a.ux * along, y = a.y0 + a.uy * along;
        for (int k = 0; k <= across; ++k) {
          const double f = 2.0 * k / across - 1;
          near(x + nx * f, y + ny * f);
        }
      }
    }
  };
  const double reach = 3 * halfWidth + kNear;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& a = segments[i];
    for (size_t j = i + 1; j < segments.size(); ++j) {
      const Segment& b = segments[j];
      if (std::max(a.x0, a.x1) + reach < std::min(b.x0, b.x1) ||
          std::max(b.x0, b.x1) + reach < std::min(a.x0, a.x1) ||
          std::max(a.y0, a.y1) + reach < std::min(b.y0, b.y1) ||
          std::max(b.y0, b.y1) + reach < std::min(a.y0, a.y1)) {
        continue;
      }
      if (subpath[i] == subpath[j]) {
        const size_t k = subpath[i];
        if (neighbour(i, true) == j) {
          if (turn(i, j) < kSharp) continue;
        } else if (neighbour(j, true) == i) {
          if (turn(j, i) < kSharp) continue;
        } else {
          const double between = turned[j] - turned[i];
          if (between < kSmooth || (closed[k] && loopTurning[k] - between < kSmooth)) continue;
        }
      }
      const shape si = shapeOf(i, j), sj = shapeOf(j, i);
      meet(si, sj);
      meet(sj, si);
    }
  }
}

// Where the cubics of path, stroked halfWidth device pixels to either side, turn tighter
// than that, sampled along each in device pixels.
inline void addFolds(cairo_t* cr, const std::vector<ProgramOp>& path, double halfWidth,
                     ProgramOutlines& out) {
  using K = ProgramOp::Kind;
  std::optional<std::array<double, 2>> current, start;
  const auto device = [&](double x, double y) {
    cairo_user_to_device(cr, &x, &y);
    return std::array<double, 2>{x, y};
  };
  for (const ProgramOp& op : path) {
    const auto& v = op.v;
    switch (op.kind) {
      case K::MoveTo: current = start = std::array<double, 2>{v[0], v[1]}; break;
      case K::LineTo:
        if (!current) start = std::array<double, 2>{v[0], v[1]};
        current = std::array<double, 2>{v[0], v[1]};
        break;
      case K::ClosePath: current = start; break;
      case K::NewSubPath: current.reset(); break;
      case K::Circle:
      case K::RoundedRectangle: current.reset(); break;
      case K::CubicTo: {
        const std::array<double, 2> from = current ? *current : std::array<double, 2>{v[0], v[1]};
        if (!current) start = from;
        const std::array<std::array<double, 2>, 4> c{device(from[0], from[1]), device(v[0], v[1]),
                                                     device(v[2], v[3]), device(v[4], v[5])};
        constexpr int kSamples = 64;
        for (int i = 0; i <= kSamples; ++i) {
          const double t = static_cast<double>(i) / kSamples, u = 1 - t;
          double p[2], d1[2], d2[2];
          for (int a = 0; a < 2; ++a) {
            p[a] = u * u * u * c[0][a] + 3 * u * u * t * c[1][a] + 3 * u * t * t * c[2][a] +
                   t * t * t * c[3][a];
            d1[a] = 3 * (u * u * (c[1][a] - c[0][a]) + 2 * u * t * (c[2][a] - c[1][a]) +
                         t * t * (c[3][a] - c[2][a]));
            d2[a] =
                6 * (u * (c[2][a] - 2 * c[1][a] + c[0][a]) + t * (c[3][a] - 2 * c[2][a] + c[1][a]));
          }
          const double speed = std::hypot(d1[0], d1[1]);
          const double bend = std::abs(d1[0] * d2[1] - d1[1] * d2[0]);
          // The radius of curvature, speed³ / bend, below the half width.
          if (speed * speed * speed < halfWidth * bend)
            out.folds.push_back({p[0], p[1], halfWidth + 1.5});
        }
        current = std::array<double, 2>{v[4], v[5]};
        break;
      }
    }
  }
}

inline cairo_fill_rule_t cairoFillRule(FillRule rule) {
  return rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
}

// The string as the context places it: at its origin, or with the anchor's fraction of
// the run's advance and of the face's ascent plus descent on its point. With outlines,
// also notes the device box of each glyph contour.
inline void drawText(const ProgramText& t, cairo_t* cr, ProgramOutlines* outlines) {
  const std::shared_ptr<text::Face> face = ProgramFace(t);
  if (face == nullptr) return;  // the context's replay reports it
  const CairoRun run = CairoRun::Of(cr, *face, t.s);
  double x = t.x, y = t.y;
  if (t.anchor) {
    const text::Metrics m = face->Metrics();
    x -= (*t.anchor)[0] * run.advance;
    y += m.Ascent - (*t.anchor)[1] * (m.Ascent + m.Descent);
  }
  const std::vector<const char*>& files = ProgramFonts()[t.font].files;
  run.Path(cr, x, y, [&](const text::Face& from) {
    // The file whose source maps the glyph.
    const auto file = std::find_if(files.begin(), files.end(), [&](const char* f) {
      return programFontSource(f) == from.Source();
    });
    EXPECT_NE(file, files.end()) << "a glyph from a font that is not "
                                 << ProgramFonts()[t.font].name;
    const char* path = file == files.end() ? files[0] : *file;
    cairo_font_face_t* font = programCairoFont(path);
    EXPECT_NE(font, nullptr) << "Cairo cannot read " << path;
    return font;
  });
  if (outlines) {
    std::vector<size_t> firsts;
    const std::vector<ProgramOutlines::Segment> segments = flatOutline(cr, &firsts);
    firsts.push_back(segments.size());
    for (size_t k = 0; k + 1 < firsts.size(); ++k) {
      ProgramOutlines::Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
      for (size_t i = firsts[k]; i < firsts[k + 1]; ++i) {
        for (const auto& [px, py] : {std::pair{segments[i].x0, segments[i].y0},
                                     std::pair{segments[i].x1, segments[i].y1}}) {
          b = {std::min(b.minX, px), std::min(b.minY, py), std::max(b.maxX, px),
               std::max(b.maxY, py)};
        }
      }
      if (firsts[k + 1] > firsts[k]) outlines->text.push_back(b);
    }
  }
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
}

}  // namespace detail

inline void Draw(const DrawingProgram& p, Context& dc) {
  for (const ProgramStep& s : p.Steps) {
    if (s.push) dc.Push();
    dc.SetRGBA(s.r, s.g, s.b, s.a);
    for (const ProgramTransform& t : s.transforms) {
      switch (t.kind) {
        case ProgramTransform::Kind::Translate: dc.Translate(t.a, t.b); break;
        case ProgramTransform::Kind::Rotate: dc.Rotate(t.a); break;
        case ProgramTransform::Kind::Scale: dc.Scale(t.a, t.b); break;
        case ProgramTransform::Kind::Shear: dc.Shear(t.a, t.b); break;
      }
    }
    if (!s.clip.empty()) {
      detail::buildPath(s.clip, dc);
      dc.SetFillRule(s.clipRule);
      EXPECT_TRUE(dc.Clip());
    }
    detail::buildPath(s.path, dc);
    if (s.stroke) {
      dc.SetLineWidth(s.stroke->width);
      dc.SetLineCap(s.stroke->cap);
      dc.SetLineJoin(s.stroke->join);
      dc.SetMiterLimit(s.stroke->miterLimit);
      if (s.stroke->dash.empty()) {
        dc.ClearDash();
      } else {
        EXPECT_TRUE(dc.SetDash(s.stroke->dash));
        dc.SetDashOffset(s.stroke->dashOffset);
      }
      EXPECT_TRUE(dc.Stroke());
    } else {
      dc.SetFillRule(s.fillRule);
      EXPECT_TRUE(dc.Fill());
    }
    if (s.text) {
      const ProgramText& t = *s.text;
      const std::shared_ptr<text::Face> face = ProgramFace(t);
      EXPECT_NE(face, nullptr) << "missing font " << ProgramFonts()[t.font].name;
      dc.SetFont(face);
      EXPECT_TRUE(dc.CheckText());
      if (t.anchor) {
        dc.DrawStringAnchored(t.s, t.x, t.y, (*t.anchor)[0], (*t.anchor)[1]);
      } else {
        dc.DrawString(t.s, t.x, t.y);
      }
    }
    if (s.push) dc.Pop();
  }
}

// With outlines, also notes where the portions of each outline filled, stroked or clipped
// meet, the edges of the clips and the boxes of the glyphs.
inline void Draw(const DrawingProgram& p, cairo_t* cr, ProgramOutlines* outlines = nullptr) {
  for (const ProgramStep& s : p.Steps) {
    if (s.push) cairo_save(cr);
    cairo_set_source_rgba(cr, s.r, s.g, s.b, s.a);
    for (const ProgramTransform& t : s.transforms) {
      switch (t.kind) {
        case ProgramTransform::Kind::Translate: cairo_translate(cr, t.a, t.b); break;
        case ProgramTransform::Kind::Rotate: cairo_rotate(cr, t.a); break;
        case ProgramTransform::Kind::Scale: cairo_scale(cr, t.a, t.b); break;
        case ProgramTransform::Kind::Shear: {
          cairo_matrix_t m;
          cairo_matrix_init(&m, 1, t.b, t.a, 1, 0, 0);
          cairo_transform(cr, &m);
          break;
        }
      }
    }
    if (!s.clip.empty()) {
      detail::buildPath(s.clip, cr);
      cairo_set_fill_rule(cr, detail::cairoFillRule(s.clipRule));
      if (outlines) {
        detail::addCrossings(cr, *outlines);
        for (const ProgramOutlines::Segment& e : detail::flatOutline(cr))
          outlines->clipEdges.push_back(e);
      }
      cairo_clip(cr);
    }
    detail::buildPath(s.path, cr);
    if (s.stroke) {
      // The context's pen: the path in device pixels stroked as wide as the user width
      // times the larger axis scale of the whole transform (device scale included), and
      // at least one pixel wide, fainter by what it lacks.
      cairo_matrix_t m;
      cairo_get_matrix(cr, &m);
      const double scale = std::max(std::hypot(m.xx, m.yx), std::hypot(m.xy, m.yy));
      const double width = scale * s.stroke->width;
      if (outlines) {
        detail::addFolds(cr, s.path, std::max(1.0, width) / 2, *outlines);
        detail::addStrokeMeetings(cr, std::max(1.0, width) / 2, s.stroke->cap, *outlines);
      }
      cairo_save(cr);
      cairo_identity_matrix(cr);
      if (width < 1) cairo_set_source_rgba(cr, s.r, s.g, s.b, s.a * width);
      cairo_set_line_width(cr, std::max(1.0, width));
      cairo_set_line_cap(cr, s.stroke->cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                             : s.stroke->cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                                : CAIRO_LINE_CAP_BUTT);
      cairo_set_line_join(cr, s.stroke->join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                              : s.stroke->join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                  : CAIRO_LINE_JOIN_MITER);
      cairo_set_miter_limit(cr, s.stroke->miterLimit);
      std::vector<double> dash = s.stroke->dash;
      for (double& d : dash) d *= scale;
      cairo_set_dash(cr, dash.data(), static_cast<int>(dash.size()), s.stroke->dashOffset * scale);
      cairo_stroke(cr);
      cairo_restore(cr);
    } else {
      cairo_set_fill_rule(cr, detail::cairoFillRule(s.fillRule));
      if (outlines) detail::addCrossings(cr, *outlines);
      cairo_fill(cr);
    }
    if (s.text) detail::drawText(*s.text, cr, outlines);
    if (s.push) cairo_restore(cr);
  }
}

// The total matrix of step s of p, device scale included, as the context composes it.
inline Matrix StepMatrix(const DrawingProgram& p, const ProgramStep& s) {
  Matrix m{.A = p.Scale, .E = p.Scale};
  for (const ProgramTransform& t : s.transforms) {
    switch (t.kind) {
      case ProgramTransform::Kind::Translate: m = m.Multiply({.C = t.a, .F = t.b}); break;
      case ProgramTransform::Kind::Rotate: {
        const double c = std::cos(t.a), sn = std::sin(t.a);
        m = m.Multiply({.A = c, .B = -sn, .D = sn, .E = c});
        break;
      }
      case ProgramTransform::Kind::Scale: m = m.Multiply({.A = t.a, .E = t.b}); break;
      case ProgramTransform::Kind::Shear: m = m.Multiply({.B = t.a, .D = t.b}); break;
    }
  }
  return m;
}

// The program as the context calls that draw it, for a person to replay.
inline std::string Describe(const DrawingProgram& p) {
  using K = ProgramOp::Kind;
  std::string out = fmt::format("seed {}: NewContext({}, {}, WithDeviceScale({}))\n", p.Seed,
                                p.Width, p.Height, p.Scale);
  const auto ops = [&](const std::vector<ProgramOp>& path) {
    for (const ProgramOp& op : path) {
      const auto& v = op.v;
      switch (op.kind) {
        case K::MoveTo: out += fmt::format("  MoveTo({}, {})\n", v[0], v[1]); break;
        case K::LineTo: out += fmt::format("  LineTo({}, {})\n", v[0], v[1]); break;
        case K::CubicTo:
          out += fmt::format("  CubicTo({}, {}, {}, {}, {}, {})\n", v[0], v[1], v[2], v[3], v[4],
                             v[5]);
          break;
        case K::ClosePath: out += "  ClosePath()\n"; break;
        case K::NewSubPath: out += "  NewSubPath()\n"; break;
        case K::Circle: out += fmt::format("  DrawCircle({}, {}, {})\n", v[0], v[1], v[2]); break;
        case K::RoundedRectangle:
          out += fmt::format("  DrawRoundedRectangle({}, {}, {}, {}, {})\n", v[0], v[1], v[2], v[3],
                             v[4]);
          break;
      }
    }
  };
  constexpr const char* kTransforms[] = {"Translate", "Rotate", "Scale", "Shear"};
  for (const ProgramStep& s : p.Steps) {
    if (s.push) out += "  Push()\n";
    out += fmt::format("  SetRGBA({}, {}, {}, {})\n", s.r, s.g, s.b, s.a);
    for (const ProgramTransform& t : s.transforms) {
      out += t.kind == ProgramTransform::Kind::Rotate
                 ? fmt::format("  Rotate({})\n", t.a)
                 : fmt::format("  {}({}, {})\n", kTransforms[static_cast<int>(t.kind)], t.a, t.b);
    }
    if (!s.clip.empty()) {
      ops(s.clip);
      out += fmt::format("  SetFillRule({})\n  Clip()\n", static_cast<int>(s.clipRule));
    }
    ops(s.path);
    if (s.stroke) {
      out += fmt::format("  SetLineWidth({}), SetLineCap({}), SetLineJoin({}), SetMiterLimit({})\n",
                         s.stroke->width, static_cast<int>(s.stroke->cap),
                         static_cast<int>(s.stroke->join), s.stroke->miterLimit);
      if (!s.stroke->dash.empty()) {
        out += fmt::format("  SetDash({{{}}}), SetDashOffset({})\n",
                           fmt::join(s.stroke->dash, ", "), s.stroke->dashOffset);
      }
      out += "  Stroke()\n";
    } else {
      out += fmt::format("  SetFillRule({})\n  Fill()\n", static_cast<int>(s.fillRule));
    }
    if (s.text) {
      const ProgramText& t = *s.text;
      out += fmt::format("  SetFont({}, {} px, unhinted)\n", ProgramFonts()[t.font].name, t.size);
      out += t.anchor ? fmt::format("  DrawStringAnchored({}, {}, {}, {}, {})\n", base::Quote(t.s),
                                    t.x, t.y, (*t.anchor)[0], (*t.anchor)[1])
                      : fmt::format("  DrawString({}, {}, {})\n", base::Quote(t.s), t.x, t.y);
    }
    if (s.push) out += "  Pop()\n";
  }
  return out;
}

}  // namespace kiv::testing
