// Seeded call sequences through the context's public interface with extreme values: the
// steps of a drawing program (drawing_programs_testing.h), each under Push/Pop, with some
// of them changed to carry NaN and infinite coordinates, radii, widths, dashes, font sizes
// and transform entries, far (1e6 to 1e300) and tiny (1e-30) translations and scales,
// singular transforms, zero and negative sizes, empty paths, dash lists of tens of
// thousands of lengths, clips to nothing, thousands of nested Push calls and Pops with
// nothing saved.
//
// Every changed call says what a context must make of it, as a reference sequence that
// holds only tame calls: non-finite input is refused at the call or draws nothing (the
// call is left out), what lies far away draws nothing, what covers the whole target
// draws it whole, a clip to nothing leaves out what its step draws after it. A few
// changes have no simple reference (giant glyphs, strokes under singular transforms):
// they stay in the reference as they are, where they are only drawn, never judged.
//
//   const kiv::testing::ExtremeSequence q = kiv::testing::MakeExtremeSequence(seed);
//   kiv::testing::Replay(q.Calls, *dc);                 // the sequence
//   kiv::testing::Replay(kiv::testing::Reference(q.Calls), *ref);   // what it must draw
//
// Test-only: included by test programs, never by the library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "kiv/context.h"
#include "kiv/drawing_programs_testing.h"

namespace kiv::testing {

struct ExtremeCall {
  enum class Kind {
    MoveTo, LineTo, CubicTo, ClosePath, NewSubPath, Circle, RoundedRectangle,
    Push, Pop, Identity, Translate, Scale, Rotate, Shear,
    SetRGBA, SetLineWidth, SetLineCap, SetLineJoin, SetMiterLimit, SetDash, SetDashOffset,
    ClearDash, SetFillRule, Fill, Stroke, Clip, SetFont, DrawString, DrawStringAnchored,
    SetDeviceScale,
  };
  // What the reference sequence makes of the call.
  enum class Ref { Keep, Drop, Replace };
  Kind kind = Kind::MoveTo;
  std::array<double, 6> v{};
  std::vector<double> dash;  // SetDash
  std::string s;             // DrawString, DrawStringAnchored
  size_t font = 0;           // SetFont: into ProgramFonts(), at size v[0]
  Ref ref = Ref::Keep;
  std::vector<ExtremeCall> alt;  // Replace: the calls that stand for it
  // Refused at the call with an error (SetDash, SetDeviceScale).
  bool refused = false;
  // The change that made or marked the call, for the description.
  std::string why;
  // Calls of one change that stand or go together (a transform and what it makes draw
  // nothing, a clip and what it hides): a cut-down leaves out all of them or none. 0: none.
  int link = 0;
};

struct ExtremeSequence {
  uint64_t Seed = 0;
  int64_t Width = 160, Height = 120;  // user units
  double Scale = 1;                   // 1 or 2: user units times it are exact device pixels
  std::vector<ExtremeCall> Calls;
};

namespace detail {

using K = ExtremeCall::Kind;

inline ExtremeCall call(K kind, std::initializer_list<double> v = {}) {
  ExtremeCall c;
  c.kind = kind;
  std::copy(v.begin(), v.end(), c.v.begin());
  return c;
}

inline ExtremeCall pathCall(const ProgramOp& op) {
  using P = ProgramOp::Kind;
  ExtremeCall c;
  c.v = op.v;
  switch (op.kind) {
    case P::MoveTo: c.kind = K::MoveTo; break;
    case P::LineTo: c.kind = K::LineTo; break;
    case P::CubicTo: c.kind = K::CubicTo; break;
    case P::ClosePath: c.kind = K::ClosePath; break;
    case P::NewSubPath: c.kind = K::NewSubPath; break;
    case P::Circle: c.kind = K::Circle; break;
    case P::RoundedRectangle: c.kind = K::RoundedRectangle; break;
  }
  return c;
}

// A step of a drawing program as parts that changes can reach.
struct extremeStep {
  std::vector<ExtremeCall> before;      // Push, colour
  std::vector<ExtremeCall> transforms;
  std::vector<ExtremeCall> clip;        // the clip's path and its Clip; empty: no clip
  std::vector<ExtremeCall> path;
  std::vector<ExtremeCall> style;       // the setters before the draw
  std::vector<ExtremeCall> draw;        // Fill or Stroke
  std::vector<ExtremeCall> text;        // SetFont and a string
  std::vector<ExtremeCall> after;       // Pop
  bool stroke = false, dashed = false;
  // Every call after the clip draws nothing in the reference (a clip to nothing), linked
  // to the clip.
  bool clipsToNothing = false;
  int clipLink = 0;
  int nextLink = 1;  // the link the next change takes
  // What drawsNothing made draw nothing, made so again once every change is made: calls
  // that a later change adds to the path or the string draw nothing too.
  struct nothing {
    int link;
    std::string why;
    bool strokesToo;
  };
  std::vector<nothing> drawsNothing;
  bool exclusive = false;  // no other change may follow the one made
};

inline extremeStep stepCalls(const ProgramStep& s) {
  extremeStep e;
  e.before = {call(K::Push), call(K::SetRGBA, {s.r, s.g, s.b, s.a})};
  for (const ProgramTransform& t : s.transforms) {
    switch (t.kind) {
      case ProgramTransform::Kind::Translate: e.transforms.push_back(call(K::Translate, {t.a, t.b})); break;
      case ProgramTransform::Kind::Rotate: e.transforms.push_back(call(K::Rotate, {t.a})); break;
      case ProgramTransform::Kind::Scale: e.transforms.push_back(call(K::Scale, {t.a, t.b})); break;
      case ProgramTransform::Kind::Shear: e.transforms.push_back(call(K::Shear, {t.a, t.b})); break;
    }
  }
  if (!s.clip.empty()) {
    for (const ProgramOp& op : s.clip) e.clip.push_back(pathCall(op));
    e.clip.push_back(call(K::SetFillRule, {static_cast<double>(s.clipRule)}));
    e.clip.push_back(call(K::Clip));
  }
  for (const ProgramOp& op : s.path) e.path.push_back(pathCall(op));
  if (s.stroke) {
    e.stroke = true;
    e.style = {call(K::SetLineWidth, {s.stroke->width}),
               call(K::SetLineCap, {static_cast<double>(s.stroke->cap)}),
               call(K::SetLineJoin, {static_cast<double>(s.stroke->join)}),
               call(K::SetMiterLimit, {s.stroke->miterLimit})};
    if (s.stroke->dash.empty()) {
      e.style.push_back(call(K::ClearDash));
    } else {
      e.dashed = true;
      ExtremeCall d = call(K::SetDash);
      d.dash = s.stroke->dash;
      e.style.push_back(std::move(d));
      e.style.push_back(call(K::SetDashOffset, {s.stroke->dashOffset}));
    }
    e.draw = {call(K::Stroke)};
  } else {
    e.style = {call(K::SetFillRule, {static_cast<double>(s.fillRule)})};
    e.draw = {call(K::Fill)};
  }
  if (s.text) {
    ExtremeCall f = call(K::SetFont, {s.text->size});
    f.font = s.text->font;
    e.text.push_back(std::move(f));
    ExtremeCall d = call(s.text->anchor ? K::DrawStringAnchored : K::DrawString,
                         {s.text->x, s.text->y});
    if (s.text->anchor) d.v[2] = (*s.text->anchor)[0], d.v[3] = (*s.text->anchor)[1];
    d.s = s.text->s;
    e.text.push_back(std::move(d));
  }
  e.after = {call(K::Pop)};
  return e;
}

inline bool isPathCall(K k) {
  return k == K::MoveTo || k == K::LineTo || k == K::CubicTo || k == K::ClosePath ||
         k == K::NewSubPath || k == K::Circle || k == K::RoundedRectangle;
}

inline void markAll(std::vector<ExtremeCall>& calls, const std::string& why, int link = 0) {
  for (ExtremeCall& c : calls) {
    // What stands for a call is drawn without what made it draw nothing: gone too.
    if (c.ref != ExtremeCall::Ref::Drop) c.ref = ExtremeCall::Ref::Drop, c.why = why;
    if (link != 0 && c.link == 0) c.link = link;
  }
}

// Everything the step draws becomes nothing: its path and string are left out of the
// reference (Fill and Stroke then draw an empty path), and under a clip everything from
// the clip's path on.
// The calls of the change are linked to cause, which takes a link of its own.
inline void drawsNothing(extremeStep& e, ExtremeCall& cause, const std::string& why,
                         bool strokesToo = true) {
  const int link = cause.link = e.nextLink++;
  e.drawsNothing.push_back({link, why, strokesToo});
  if (!e.clip.empty()) {
    e.clipsToNothing = true;
    if (e.clipLink == 0) e.clipLink = link;
    markAll(e.clip, why, link);
  }
  if (strokesToo || !e.stroke) markAll(e.path, why, link);
  for (ExtremeCall& c : e.text) {
    if (c.kind != K::SetFont && c.ref != ExtremeCall::Ref::Drop) {
      c.ref = ExtremeCall::Ref::Drop, c.why = why;
    }
    if (c.link == 0) c.link = link;
  }
}

inline double nonFinite(programRandom& rng) {
  constexpr double kValues[] = {std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  return kValues[rng.Pick(3)];
}

// A magnitude from 1e6 to 1e300, of either sign.
inline double far(programRandom& rng) {
  constexpr double kExponents[] = {6, 8, 12, 15, 20, 30, 100, 300};
  const double v = std::pow(10.0, kExponents[rng.Pick(8)]) * rng.Uniform(1, 9);
  return rng.Chance(0.5) ? v : -v;
}

// The changes, each to one step.

// A path call with one argument that is not finite, anywhere in the path: left out.
inline void nonFinitePathCall(programRandom& rng, extremeStep& e, const programFrame& f) {
  constexpr K kKinds[] = {K::MoveTo, K::LineTo, K::CubicTo, K::Circle, K::RoundedRectangle};
  const K kind = kKinds[rng.Pick(5)];
  ExtremeCall c = call(kind);
  for (double& v : c.v) v = f.cx + f.size * rng.Uniform(-1, 1);
  if (kind == K::Circle) c.v[2] = f.size * rng.Uniform(0.1, 0.8);
  if (kind == K::RoundedRectangle) {
    c.v[2] = f.size * rng.Uniform(0.3, 1.5), c.v[3] = f.size * rng.Uniform(0.3, 1.5);
    c.v[4] = rng.Uniform(1, 8);
  }
  const int args = kind == K::CubicTo ? 6 : kind == K::Circle ? 3 : kind == K::RoundedRectangle ? 5 : 2;
  c.v[static_cast<size_t>(rng.Pick(args))] = nonFinite(rng);
  if (rng.Chance(0.3)) c.v[static_cast<size_t>(rng.Pick(args))] = nonFinite(rng);
  c.ref = ExtremeCall::Ref::Drop;
  c.why = "a non-finite argument";
  if (kind == K::RoundedRectangle && c.v[4] == std::numeric_limits<double>::infinity() &&
      std::all_of(c.v.begin(), c.v.begin() + 4, [](double v) { return std::isfinite(v); })) {
    // A radius is clamped to half the smaller side, an infinite one too.
    ExtremeCall clamped = c;
    clamped.v[4] = std::min(c.v[2], c.v[3]) / 2;
    c.ref = ExtremeCall::Ref::Replace, c.why = "an infinite radius, clamped";
    c.alt = {clamped};
  }
  e.path.insert(e.path.begin() + rng.Pick(static_cast<int>(e.path.size()) + 1), std::move(c));
  // Now and then a close right after it, where a call before it gives both sequences a
  // current point: after a lone move that the reference leaves out (an empty path), the
  // close would make the move a dot.
  const bool kept = std::any_of(e.path.begin(), e.path.end(),
                                [](const ExtremeCall& x) { return x.ref == ExtremeCall::Ref::Keep; });
  if (rng.Chance(0.2) && kept) {
    ExtremeCall close = call(K::ClosePath);
    const auto at = std::find_if(e.path.begin(), e.path.end(),
                                 [](const ExtremeCall& x) { return x.ref != ExtremeCall::Ref::Keep; });
    e.path.insert(at + 1, close);
  }
}

// A transform entry that is not finite: every point after it is not finite.
inline void nonFiniteTransform(programRandom& rng, extremeStep& e) {
  constexpr K kKinds[] = {K::Translate, K::Scale, K::Rotate, K::Shear};
  ExtremeCall c = call(kKinds[rng.Pick(4)], {rng.Uniform(0.5, 2), rng.Uniform(0.5, 2)});
  if (c.kind == K::Shear) c.v = {0, 0};
  c.v[static_cast<size_t>(c.kind == K::Rotate ? 0 : rng.Pick(2))] = nonFinite(rng);
  c.ref = ExtremeCall::Ref::Drop;
  c.why = "a non-finite transform";
  drawsNothing(e, c, "under a non-finite transform");
  e.transforms.insert(e.transforms.begin() + rng.Pick(static_cast<int>(e.transforms.size()) + 1),
                      std::move(c));
}

// A translation 1e6 to 1e300 away: everything lands far off the target.
inline void farTranslation(programRandom& rng, extremeStep& e) {
  ExtremeCall c = call(K::Translate, {far(rng), far(rng)});
  if (rng.Chance(0.4)) c.v[static_cast<size_t>(rng.Pick(2))] = rng.Uniform(0, 100);
  c.ref = ExtremeCall::Ref::Drop;
  c.why = "far away";
  drawsNothing(e, c, "far away");
  e.transforms.insert(e.transforms.begin(), std::move(c));
}

// A uniform scale of 0 or a tiny one: everything shrinks to a speck.
inline void tinyScale(programRandom& rng, extremeStep& e) {
  constexpr double kScales[] = {0, 1e-30, -1e-20, 1e-12, 1e-9, 5e-300};
  const double s = kScales[rng.Pick(6)];
  ExtremeCall c = call(K::Scale, {s, rng.Chance(0.3) ? -s : s});
  c.ref = ExtremeCall::Ref::Drop;
  c.why = "a zero or tiny scale";
  drawsNothing(e, c, "under a zero or tiny scale");
  e.transforms.push_back(std::move(c));
}

// A singular transform that keeps one direction: fills, clips and strings cover no area,
// strokes are drawn (and not judged).
inline void singularTransform(programRandom& rng, extremeStep& e) {
  ExtremeCall c = call(K::Scale);
  switch (rng.Pick(3)) {
    case 0: c.v = {0, rng.Uniform(0.5, 2)}; break;
    case 1: c.v = {rng.Uniform(0.5, 2), 0}; break;
    default: {
      const double k = rng.Uniform(0.5, 2);
      c = call(K::Shear, {k, 1 / k});
      // 1 - k·(1/k) may round to a tiny determinant: no longer singular, but a sliver.
      if (1 - k * (1 / k) != 0) c.v = {1, 1};
      break;
    }
  }
  c.ref = ExtremeCall::Ref::Keep;
  c.why = "a singular transform";
  drawsNothing(e, c, "under a singular transform", /*strokesToo=*/false);
  e.transforms.push_back(std::move(c));
}

// Under a translation within the target and a scale of 1e6 to 1e300 (the y axis perhaps
// flipped), a rectangle with corners at -2..2 units or a circle about the origin or off
// it: the rectangle's edges at 0 land on the translation and the rest far beyond the
// target, so that the fill covers a quadrant, a half or all of it; the circle covers all
// of the target or none.
inline void hugeScaleFill(programRandom& rng, extremeStep& e, const ExtremeSequence& q) {
  if (e.stroke || !e.clip.empty()) return;
  for (auto* part : {&e.transforms, &e.path, &e.style}) {
    for (const ExtremeCall& c : *part) {
      if (c.ref != ExtremeCall::Ref::Keep || !c.why.empty()) return;
    }
  }
  const double tx = std::round(rng.Uniform(0, static_cast<double>(q.Width)));
  const double ty = std::round(rng.Uniform(0, static_cast<double>(q.Height)));
  const double s = std::abs(far(rng)) / 10;
  const double sy = rng.Chance(0.3) ? -s : s;
  const int link = e.nextLink++;
  e.transforms.push_back(call(K::Identity));
  for (ExtremeCall c : {call(K::Translate, {tx, ty}), call(K::Scale, {s, sy})}) {
    c.ref = ExtremeCall::Ref::Drop, c.why = "a huge scale", c.link = link;
    e.transforms.push_back(std::move(c));
  }
  e.text.clear();
  e.path.clear();
  e.exclusive = true;
  // Where a user coordinate lands, in the reference's user units (device / scale).
  const double margin = 8, w = static_cast<double>(q.Width), h = static_cast<double>(q.Height);
  const auto landX = [&](double u) { return u == 0 ? tx : u > 0 ? w + margin : -margin; };
  const auto landY = [&](double u) {
    return u == 0 ? ty : (u > 0) == (sy > 0) ? h + margin : -margin;
  };
  const auto rect = [](double x0, double y0, double x1, double y1) {
    return std::vector<ExtremeCall>{call(K::MoveTo, {x0, y0}), call(K::LineTo, {x1, y0}),
                                    call(K::LineTo, {x1, y1}), call(K::LineTo, {x0, y1}),
                                    call(K::ClosePath)};
  };
  if (rng.Chance(0.6)) {
    constexpr double kCorners[] = {-2, -1, 0, 1, 2};
    const double x0 = kCorners[rng.Pick(5)], y0 = kCorners[rng.Pick(5)];
    const double x1 = x0 + 1 + rng.Pick(3), y1 = y0 + 1 + rng.Pick(3);
    std::vector<ExtremeCall> calls = rect(x0, y0, x1, y1);
    for (ExtremeCall& c : calls) c.ref = ExtremeCall::Ref::Drop, c.why = "a huge rectangle", c.link = link;
    // The reference's rectangle stands for the whole shape.
    calls[0].ref = ExtremeCall::Ref::Replace;
    calls[0].alt = rect(landX(x0), landY(y0), landX(x1), landY(y1));
    e.path.insert(e.path.end(), calls.begin(), calls.end());
  } else {
    const bool covers = rng.Chance(0.6);
    ExtremeCall c =
        call(K::Circle, {covers ? rng.Uniform(-0.5, 0.5) : 2.5, rng.Uniform(-0.5, 0.5), 1});
    c.why = "a huge circle";
    c.link = link;
    c.ref = covers ? ExtremeCall::Ref::Replace : ExtremeCall::Ref::Drop;
    if (covers) c.alt = rect(-margin, -margin, w + margin, h + margin);
    e.path.push_back(std::move(c));
  }
}

// Circles of no or negative radius, rounded rectangles of no width or height.
inline void degenerateSizes(programRandom& rng, extremeStep& e) {
  for (ExtremeCall& c : e.path) {
    if (c.ref != ExtremeCall::Ref::Keep) continue;
    if (c.kind == K::Circle && rng.Chance(0.7)) {
      if (rng.Chance(0.4)) {
        c.v[2] = 0;
        if (!e.stroke) c.ref = ExtremeCall::Ref::Drop, c.why = "a circle of no radius";
      } else {
        ExtremeCall positive = c;
        c.v[2] = -c.v[2];
        c.ref = ExtremeCall::Ref::Replace, c.why = "a negative radius";
        c.alt = {positive};
      }
    } else if (c.kind == K::RoundedRectangle && rng.Chance(0.7)) {
      c.v[rng.Chance(0.5) ? 2 : 3] = 0;
      if (!e.stroke) c.ref = ExtremeCall::Ref::Drop, c.why = "a rectangle of no area";
    }
  }
  if (rng.Chance(0.3)) {
    ExtremeCall c = call(K::Circle, {10, 10, rng.Chance(0.5) ? 0 : -1e-30});
    c.ref = e.stroke ? ExtremeCall::Ref::Keep : ExtremeCall::Ref::Drop;
    c.why = "a circle of no radius";
    e.path.push_back(std::move(c));
  }
}

// A path of nothing, of a lone close, a lone move or NewSubPath.
inline void emptyPath(programRandom& rng, extremeStep& e, const programFrame& f) {
  markAll(e.path, "an empty path");
  switch (rng.Pick(4)) {
    case 0: e.path.clear(); break;
    case 1: e.path = {call(K::ClosePath)}; break;
    case 2: e.path = {call(K::MoveTo, {f.cx, f.cy})}; break;
    default: e.path = {call(K::NewSubPath), call(K::ClosePath)}; break;
  }
  markAll(e.path, "an empty path");
}

// A clip to nothing: an empty path, a non-finite or far one, or one of no area.
inline void clipToNothing(programRandom& rng, extremeStep& e, const programFrame& f) {
  e.clip.clear();
  switch (rng.Pick(5)) {
    case 0: break;
    case 1: e.clip = {call(K::Circle, {f.cx, nonFinite(rng), f.size})}; break;
    case 2: {
      const double x = far(rng), y = far(rng);
      e.clip = {call(K::MoveTo, {x, y}), call(K::LineTo, {x + 100, y}),
                call(K::LineTo, {x + 100, y + 100}), call(K::ClosePath)};
      break;
    }
    case 3:
      e.clip = {call(K::MoveTo, {f.cx, f.cy}), call(K::LineTo, {f.cx + f.size, f.cy}),
                call(K::LineTo, {f.cx + f.size, f.cy}), call(K::ClosePath)};
      break;
    default: e.clip = {call(K::RoundedRectangle, {f.cx, f.cy, f.size, 0, 2})}; break;
  }
  e.clip.push_back(call(K::Clip));
  drawsNothing(e, e.clip.back(), "clipped to nothing");
}

// Setters given what they must refuse: the value before stays.
inline void nonFiniteSetter(programRandom& rng, extremeStep& e) {
  ExtremeCall c = call(K::SetRGBA, {0.5, 0.5, 0.5, 1});
  switch (rng.Pick(7)) {
    case 0: c.v[static_cast<size_t>(rng.Pick(4))] = nonFinite(rng); break;
    case 1: c = call(K::SetLineWidth, {nonFinite(rng)}); break;
    case 2: c = call(K::SetMiterLimit, {nonFinite(rng)}); break;
    case 3: c = call(K::SetDashOffset, {nonFinite(rng)}); break;
    case 4:
      c = call(K::SetDash);
      c.dash = {4, 2, 3};
      c.dash[static_cast<size_t>(rng.Pick(3))] = rng.Chance(0.8) ? nonFinite(rng) : -1;
      c.refused = true;
      break;
    case 5:
      c = call(K::SetDeviceScale, {rng.Chance(0.7) ? nonFinite(rng) : -2});
      c.refused = true;
      break;
    default: c = call(K::SetRGBA, {nonFinite(rng), nonFinite(rng), 0, nonFinite(rng)}); break;
  }
  c.ref = ExtremeCall::Ref::Drop;
  c.why = "refused";
  e.style.push_back(std::move(c));
}

// Dash lists: tens of thousands of lengths, lengths of 1e-30, all zero, or a first dash
// longer than any path.
inline void extremeDash(programRandom& rng, extremeStep& e) {
  if (!e.stroke) return;
  ExtremeCall c = call(K::SetDash);
  c.why = "an extreme dash";
  switch (rng.Pick(4)) {
    case 0: {
      const int n = 10000 + rng.Pick(90000);
      for (int i = 0; i < n; ++i) c.dash.push_back(rng.Uniform(0.5, 16));
      break;
    }
    case 1: c.dash = {1e-30, 1e-30}; break;
    case 2:
      c.dash.assign(static_cast<size_t>(1 + rng.Pick(5)), 0.0);
      c.ref = ExtremeCall::Ref::Replace;
      c.alt = {call(K::ClearDash)};
      break;
    default:
      c.dash = {1e30, 1};
      c.ref = ExtremeCall::Ref::Replace;
      c.alt = {call(K::ClearDash)};
      break;
  }
  e.style.push_back(std::move(c));
  e.style.push_back(call(K::SetDashOffset, {0}));
  e.dashed = true;
}

// A string at a size no face takes, at a non-finite or far origin or anchor, or tiny.
inline void extremeText(programRandom& rng, extremeStep& e) {
  if (e.text.empty()) return;
  ExtremeCall& font = e.text[0];
  ExtremeCall& draw = e.text[1];
  switch (rng.Pick(5)) {
    case 0: {
      constexpr double kSizes[] = {0, -12, 1e-30, 1e-300};
      font.v[0] = rng.Chance(0.5) ? nonFinite(rng) : kSizes[rng.Pick(4)];
      break;
    }
    case 1: draw.v[static_cast<size_t>(rng.Pick(2))] = nonFinite(rng); break;
    case 2: draw.v[static_cast<size_t>(rng.Pick(2))] = far(rng); break;
    case 3:
      draw.kind = K::DrawStringAnchored;
      draw.v[2] = rng.Chance(0.5) ? nonFinite(rng) : 0.5;
      draw.v[3] = std::isfinite(draw.v[2]) ? nonFinite(rng) : 0.5;
      break;
    default:
      // A giant string: drawn, not judged.
      font.v[0] = rng.Chance(0.5) ? 1e6 : 1e30;
      font.why = "a giant face";
      return;
  }
  if (draw.ref == ExtremeCall::Ref::Keep) draw.ref = ExtremeCall::Ref::Drop, draw.why = "extreme text";
  if (font.link == 0) font.link = draw.link = e.nextLink++;
}

// A point 1e6 to 1e300 away in the middle of a polygon: near the target its two edges run
// off along one ray, as they do to a point 1e6 units along that ray.
inline void farPoint(programRandom& rng, extremeStep& e, double scale) {
  if (!e.transforms.empty() || e.dashed) return;
  std::vector<size_t> lines;
  for (size_t i = 1; i + 1 < e.path.size(); ++i) {
    if (e.path[i].kind == K::LineTo && e.path[i + 1].kind == K::LineTo &&
        (e.path[i - 1].kind == K::LineTo || e.path[i - 1].kind == K::MoveTo) &&
        e.path[i].ref == ExtremeCall::Ref::Keep) {
      lines.push_back(i);
    }
  }
  if (lines.empty()) return;
  const size_t at = lines[static_cast<size_t>(rng.Pick(static_cast<int>(lines.size())))];
  const ExtremeCall& from = e.path[at];
  const double angle = rng.Uniform(0, 2 * std::numbers::pi), d = std::abs(far(rng));
  ExtremeCall c = call(K::LineTo, {from.v[0] + d * std::cos(angle), from.v[1] + d * std::sin(angle)});
  const double dx = c.v[0] - from.v[0], dy = c.v[1] - from.v[1], len = std::hypot(dx, dy);
  if (!(len > 0) || !std::isfinite(len)) return;
  // 1e8 device pixels out: the edge back from there runs within a thousandth of a pixel
  // of the far one across the target.
  const double tame = 1e8 / scale;
  c.ref = ExtremeCall::Ref::Replace, c.why = "a far point";
  c.alt = {call(K::LineTo, {from.v[0] + dx / len * tame, from.v[1] + dy / len * tame})};
  // The tame point lies along the ray from the call before, and the edge to the call
  // after runs back as the far one's does: the three go together.
  c.link = e.path[at].link = e.path[at].link != 0 ? e.path[at].link : e.nextLink++;
  if (e.path[at + 1].link == 0) e.path[at + 1].link = c.link;
  e.path.insert(e.path.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(c));
}

}  // namespace detail

// The sequence of seed: the steps of the drawing program of the same seed, at device
// scale 1 or 2, each changed by up to two of the changes above, with now and then
// thousands of nested Push calls about a step and Pops with nothing saved between steps.
inline ExtremeSequence MakeExtremeSequence(uint64_t seed) {
  using namespace detail;
  DrawingProgram p = MakeDrawingProgram(seed);
  programRandom rng(seed ^ 0x65787472656d6521);
  ExtremeSequence q;
  q.Seed = seed;
  q.Width = p.Width, q.Height = p.Height;
  q.Scale = p.Scale == 1 ? 1 : 2;
  for (const ProgramStep& s : p.Steps) {
    extremeStep e = stepCalls(s);
    e.nextLink = static_cast<int>(q.Calls.size()) * 16 + 1;
    const programFrame f{s.transforms.empty() ? rng.Uniform(0, 160) : 0,
                         s.transforms.empty() ? rng.Uniform(0, 120) : 0, 30};
    const int changes = rng.Chance(0.2) ? 0 : 1 + rng.Pick(2);
    for (int i = 0; i < changes && !e.exclusive; ++i) {
      switch (rng.Pick(13)) {
        case 0: nonFinitePathCall(rng, e, f); break;
        case 1: nonFiniteTransform(rng, e); break;
        case 2: farTranslation(rng, e); break;
        case 3: tinyScale(rng, e); break;
        case 4: singularTransform(rng, e); break;
        case 5: hugeScaleFill(rng, e, q); break;
        case 6: degenerateSizes(rng, e); break;
        case 7: emptyPath(rng, e, f); break;
        case 8: clipToNothing(rng, e, f); break;
        case 9: nonFiniteSetter(rng, e); break;
        case 10: extremeDash(rng, e); break;
        case 11: extremeText(rng, e); break;
        default: farPoint(rng, e, q.Scale); break;
      }
    }
    // A far point stands for a tame one only where a line leaves it: a curve from it (a
    // later change may have left out the line between) bends by where it starts.
    for (size_t i = 0; i < e.path.size(); ++i) {
      ExtremeCall& c = e.path[i];
      if (c.ref != ExtremeCall::Ref::Replace || c.why != "a far point") continue;
      const auto next = std::find_if(e.path.begin() + static_cast<std::ptrdiff_t>(i) + 1, e.path.end(),
                                     [](const ExtremeCall& x) { return x.ref == ExtremeCall::Ref::Keep; });
      if (next != e.path.end() && next->kind == K::CubicTo) {
        c.ref = ExtremeCall::Ref::Keep, c.alt.clear(), c.why = "a far point before a curve";
      }
    }
    for (const extremeStep::nothing& n : e.drawsNothing) {
      if (n.strokesToo || !e.stroke) markAll(e.path, n.why, n.link);
      for (ExtremeCall& c : e.text) {
        if (c.kind == K::SetFont) continue;
        if (c.ref != ExtremeCall::Ref::Drop) c.ref = ExtremeCall::Ref::Drop, c.why = n.why;
      }
    }
    if (e.clipsToNothing) {
      for (auto* part : {&e.path, &e.style, &e.draw, &e.text}) {
        markAll(*part, "clipped to nothing", e.clipLink);
      }
    }
    const auto parts = {&e.before, &e.transforms, &e.clip, &e.path, &e.style, &e.draw, &e.text, &e.after};
    // Under a singular transform a stroke is drawn, not judged: a circle of negative
    // radius starts where its positive twin does not, which such a stroke shows. So does a
    // dash that the reference draws too: its pattern starts there.
    const char* twinDiffers = nullptr;
    if (std::any_of(e.transforms.begin(), e.transforms.end(),
                    [](const ExtremeCall& c) { return c.why == "a singular transform"; })) {
      twinDiffers = "a negative radius under a singular transform";
    } else if (std::any_of(e.style.begin(), e.style.end(), [](const ExtremeCall& c) {
                 return c.kind == K::SetDash && c.ref == ExtremeCall::Ref::Keep;
               })) {
      twinDiffers = "a negative radius under a dash";
    }
    if (twinDiffers != nullptr) {
      for (ExtremeCall& c : e.path) {
        if (c.ref == ExtremeCall::Ref::Replace && c.why == "a negative radius") {
          c.ref = ExtremeCall::Ref::Keep, c.alt.clear();
          c.why = twinDiffers;
        }
      }
    }
    // The step's Push and Pop go together, and with every call of the step that the
    // reference leaves out and that leaves state behind (a transform, a clip): a cut-down
    // that kept one without the other would carry that state into the steps after, where
    // only the sequence has it.
    std::set<int> leaves;
    for (auto* part : {&e.transforms, &e.clip}) {
      for (const ExtremeCall& c : *part) {
        if (c.ref != ExtremeCall::Ref::Keep && c.link != 0) leaves.insert(c.link);
      }
    }
    const int stepLink = leaves.empty() ? e.nextLink++ : *leaves.begin();
    for (auto* part : parts) {
      for (ExtremeCall& c : *part) {
        if (leaves.contains(c.link)) c.link = stepLink;
      }
    }
    e.before.front().link = e.after.front().link = stepLink;
    const int nested = rng.Chance(0.08) ? 50 + rng.Pick(3000) : 0;
    const int extraPops = rng.Chance(0.08) ? 1 + rng.Pick(5) : 0;
    ExtremeCall push = call(K::Push), pop = call(K::Pop);
    push.ref = pop.ref = ExtremeCall::Ref::Drop;
    push.why = pop.why = "nested";
    push.link = pop.link = e.nextLink++;  // so that every Pop left has nothing saved
    for (int i = 0; i < extraPops; ++i) {
      q.Calls.push_back(pop);
      q.Calls.back().why = "nothing saved", q.Calls.back().link = 0;
    }
    for (int i = 0; i < nested; ++i) q.Calls.push_back(push);
    for (auto* part : parts) {
      q.Calls.insert(q.Calls.end(), part->begin(), part->end());
    }
    for (int i = 0; i < nested; ++i) q.Calls.push_back(pop);
  }
  return q;
}

// The calls a context must draw alike: the tame ones as they are, the others left out or
// replaced.
inline std::vector<ExtremeCall> Reference(const std::vector<ExtremeCall>& calls) {
  std::vector<ExtremeCall> out;
  for (const ExtremeCall& c : calls) {
    if (c.ref == ExtremeCall::Ref::Keep) {
      out.push_back(c);
      out.back().why.clear();
    } else if (c.ref == ExtremeCall::Ref::Replace) {
      out.insert(out.end(), c.alt.begin(), c.alt.end());
    }
  }
  return out;
}

// The face of a SetFont call: a program font at the call's size, unhinted.
inline std::shared_ptr<text::Face> ExtremeFace(const ExtremeCall& c) {
  ProgramText t;
  t.font = c.font;
  t.size = c.v[0];
  return ProgramFace(t);
}

// Makes the calls on dc, checking what each returns: refused calls an error, every other
// call that returns one success.
inline void Replay(const std::vector<ExtremeCall>& calls, Context& dc) {
  using K = ExtremeCall::Kind;
  for (const ExtremeCall& c : calls) {
    const auto& v = c.v;
    const auto expect = [&](const base::Status& st) {
      if (c.refused) {
        EXPECT_FALSE(st) << "not refused";
      } else {
        EXPECT_TRUE(st) << st.error().Message();
      }
    };
    switch (c.kind) {
      case K::MoveTo: dc.MoveTo(v[0], v[1]); break;
      case K::LineTo: dc.LineTo(v[0], v[1]); break;
      case K::CubicTo: dc.CubicTo(v[0], v[1], v[2], v[3], v[4], v[5]); break;
      case K::ClosePath: dc.ClosePath(); break;
      case K::NewSubPath: dc.NewSubPath(); break;
      case K::Circle: dc.DrawCircle(v[0], v[1], v[2]); break;
      case K::RoundedRectangle: dc.DrawRoundedRectangle(v[0], v[1], v[2], v[3], v[4]); break;
      case K::Push: dc.Push(); break;
      case K::Pop: dc.Pop(); break;
      case K::Identity: dc.Identity(); break;
      case K::Translate: dc.Translate(v[0], v[1]); break;
      case K::Scale: dc.Scale(v[0], v[1]); break;
      case K::Rotate: dc.Rotate(v[0]); break;
      case K::Shear: dc.Shear(v[0], v[1]); break;
      case K::SetRGBA: dc.SetRGBA(v[0], v[1], v[2], v[3]); break;
      case K::SetLineWidth: dc.SetLineWidth(v[0]); break;
      case K::SetLineCap: dc.SetLineCap(static_cast<LineCap>(v[0])); break;
      case K::SetLineJoin: dc.SetLineJoin(static_cast<LineJoin>(v[0])); break;
      case K::SetMiterLimit: dc.SetMiterLimit(v[0]); break;
      case K::SetDash: expect(dc.SetDash(c.dash)); break;
      case K::SetDashOffset: dc.SetDashOffset(v[0]); break;
      case K::ClearDash: dc.ClearDash(); break;
      case K::SetFillRule: dc.SetFillRule(static_cast<FillRule>(v[0])); break;
      case K::Fill: expect(dc.Fill()); break;
      case K::Stroke: expect(dc.Stroke()); break;
      case K::Clip: expect(dc.Clip()); break;
      case K::SetFont: {
        std::shared_ptr<text::Face> face = ExtremeFace(c);
        EXPECT_NE(face, nullptr) << "missing font " << ProgramFonts()[c.font].name;
        dc.SetFont(face);
        // A size no face takes is refused by name, and the string then draws nothing.
        const base::Status st = dc.CheckText();
        if (std::isfinite(v[0]) && v[0] >= text::kMinFaceSize && v[0] <= text::kMaxFaceSize) {
          EXPECT_TRUE(st) << st.error().Message();
        }
        break;
      }
      case K::DrawString: dc.DrawString(c.s, v[0], v[1]); break;
      case K::DrawStringAnchored: dc.DrawStringAnchored(c.s, v[0], v[1], v[2], v[3]); break;
      case K::SetDeviceScale: expect(dc.SetDeviceScale(v[0])); break;
    }
  }
}

// The calls as a program writes them, runs of one call written once with a count, the
// changed ones marked with what the reference makes of them.
inline std::string Describe(const ExtremeSequence& q, const std::vector<ExtremeCall>& calls) {
  constexpr const char* kNames[] = {
      "MoveTo", "LineTo", "CubicTo", "ClosePath", "NewSubPath", "DrawCircle",
      "DrawRoundedRectangle", "Push", "Pop", "Identity", "Translate", "Scale", "Rotate", "Shear",
      "SetRGBA", "SetLineWidth", "SetLineCap", "SetLineJoin", "SetMiterLimit", "SetDash",
      "SetDashOffset", "ClearDash", "SetFillRule", "Fill", "Stroke", "Clip", "SetFont",
      "DrawString", "DrawStringAnchored", "SetDeviceScale"};
  constexpr int kArgs[] = {2, 2, 6, 0, 0, 3, 5, 0, 0, 0, 2, 2, 1, 2, 4, 1, 1, 1, 1, 0,
                           1, 0, 1, 0, 0, 0, 1, 2, 4, 1};
  using K = ExtremeCall::Kind;
  std::string out = fmt::format("seed {}: NewContext({}, {}, WithDeviceScale({}))\n", q.Seed,
                                q.Width, q.Height, q.Scale);
  const auto line = [&](const ExtremeCall& c) {
    const auto k = static_cast<size_t>(c.kind);
    std::vector<double> args(c.v.begin(), c.v.begin() + kArgs[k]);
    std::string s = fmt::format("{}({})", kNames[k], fmt::join(args, ", "));
    if (c.kind == K::SetDash) {
      s = c.dash.size() > 8 ? fmt::format("SetDash({} lengths: {}, ...)", c.dash.size(),
                                          fmt::join(c.dash.begin(), c.dash.begin() + 4, ", "))
                            : fmt::format("SetDash({{{}}})", fmt::join(c.dash, ", "));
    }
    if (c.kind == K::SetFont) s = fmt::format("SetFont({}, {} px)", ProgramFonts()[c.font].name, c.v[0]);
    if (c.kind == K::DrawString || c.kind == K::DrawStringAnchored) {
      s.insert(s.find('(') + 1, base::Quote(c.s) + ", ");
    }
    if (c.ref == ExtremeCall::Ref::Drop) s += fmt::format("   // {}: draws nothing", c.why);
    if (c.ref == ExtremeCall::Ref::Replace) s += fmt::format("   // {}: as {} calls", c.why, c.alt.size());
    if (c.ref == ExtremeCall::Ref::Keep && !c.why.empty()) s += fmt::format("   // {}: not judged", c.why);
    return s;
  };
  for (size_t i = 0; i < calls.size();) {
    const std::string s = line(calls[i]);
    size_t n = 1;
    while (i + n < calls.size() && line(calls[i + n]) == s) ++n;
    out += n > 1 ? fmt::format("  {} x{}\n", s, n) : fmt::format("  {}\n", s);
    i += n;
  }
  return out;
}

}  // namespace kiv::testing
