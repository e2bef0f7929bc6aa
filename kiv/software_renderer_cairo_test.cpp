// Renders a fixed set of scenes with the software renderer and with Cairo's image
// backend at the same settings and compares them pixel by pixel. The scenes' images are
// written to TEST_OUTPUT_DIR/cairo-compare so a person can look at them.
//
// Bounds: pixels that Cairo draws as part of a flat region (a 3 x 3 neighbourhood of one
// value, so at least a pixel away from every edge) must match exactly. Edge pixels may
// differ by what four sub-scanlines per pixel allow (a near-horizontal edge placed to
// 1/8 pixel vertically, up to 32 levels) plus curve approximation and rounding. One
// exception is measured, not assumed: where the filled outline overlaps itself inside a
// pixel (regions of different non-zero winding meet there), the exact-area filler folds
// the pixel's summed signed area with the fill rule while Cairo folds each region's
// winding before summing, so such pixels may differ more.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/internal/stroke/stroke_expander.h"
#include "kiv/software_renderer.h"

namespace kiv {
namespace {

// Both renderers draw on a square canvas of this side, and image vectors here hold kSize * kSize *
// 4 bytes without row padding. Pixel (x, y) starts at (y * kSize + x) * 4, so (3, 2) starts at
// byte 1292.
constexpr int kSize = 160;
// Alpha is 1, so a fully covered pixel is 51, 102, 204, 255 and partial coverage shows undiluted
// in the alpha channel.
constexpr RGBA kColor{0.2, 0.4, 0.8, 1};
// Largest channel difference, out of 255, allowed on an edge pixel. It is also the threshold above
// which a pixel is tested for self-overlap at all.
constexpr int kMaxEdgeDiff = 40;
constexpr int kMaxOverlapDiff = 160;

// One drawing plus the settings handed to both renderers. The name becomes part of the PNG file
// names, so it must be unique and valid in a file name.
struct Scene {
  Scene(std::string name, Path path, bool stroke = false)
      : name(std::move(name)), path(std::move(path)), stroke(stroke) {}

  std::string name;
  Path path;
  bool stroke = false;
  FillRule rule = FillRule::NonZero;
  double width = 1;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  double miterLimit = 10;
  // Alternating drawn and skipped lengths along the path; empty means a solid stroke.
  std::vector<double> dash;
  double dashOffset = 0;
};

// Builds one closed subpath. The order of the points sets the winding direction, which the nested
// squares rely on.
Path Polygon(std::initializer_list<Point> pts) {
  Path p = NewPath();
  bool first = true;
  for (const Point& q : pts) {
    if (first) {
      p.MoveTo(q.X, q.Y);
    } else {
      p.LineTo(q.X, q.Y);
    }
    first = false;
  }
  p.Close();
  return p;
}

// Each step turns 144 degrees, starting at the top, so every second corner of a pentagon is
// visited and the edges cross. The centre gets winding 2: filled under the non-zero rule, empty
// under even-odd.
Path Star(double cx, double cy, double r) {
  Path p = NewPath();
  for (int i = 0; i < 5; ++i) {
    const double a = -kPi / 2 + i * 4 * kPi / 5;
    const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
    if (i == 0) {
      p.MoveTo(x, y);
    } else {
      p.LineTo(x, y);
    }
  }
  p.Close();
  return p;
}

// Left open on purpose: a stroke of it shows two caps and two joins, so one path exercises every
// cap and join pair.
Path Zigzag() {
  Path p = NewPath();
  p.MoveTo(20, 40);
  p.LineTo(60, 120);
  p.LineTo(90, 30);
  p.LineTo(140, 110);
  return p;
}

std::vector<Scene> Scenes() {
  std::vector<Scene> s;
  s.push_back({"convex", Polygon({{30, 20}, {130, 35}, {145, 110}, {80, 145}, {15, 90}})});
  s.push_back({"concave", Polygon({{20, 20}, {140, 30}, {70, 70}, {130, 140}, {25, 120}, {50, 75}})});
  {
    // The two star scenes differ only in name and fill rule, so a mismatch in just one of them
    // points at the rule and not at the geometry.
    Scene nz{"star_nonzero", Star(80, 85, 70)};
    Scene eo = nz;
    eo.name = "star_evenodd";
    eo.rule = FillRule::EvenOdd;
    s.push_back(nz);
    s.push_back(eo);
  }
  {
    // Outer square clockwise, inner one counter-clockwise (a hole under both rules), and a
    // third one inside it clockwise again.
    Path p = Polygon({{10, 10}, {150, 10}, {150, 150}, {10, 150}});
    // Fractional coordinates give the edges partial coverage: the left edge at 40.5 leaves half of
    // pixel column 40 filled. Windings from outside in are 1, 0, 1, and crossing counts are 1, 2,
    // 3, so both fill rules should give the same picture.
    Path hole = Polygon({{40.5, 40.25}, {40.5, 120.75}, {120.25, 120.75}, {120.25, 40.25}});
    Path island = Polygon({{70.3, 70.6}, {95.7, 70.6}, {95.7, 95.1}, {70.3, 95.1}});
    // Appends both squares to the outer one as further subpaths of a single path, so that their
    // windings add up. The visitor copies only moves, lines and closes, which is all that Polygon
    // emits; a curve element would be dropped silently.
    for (const Path* q : {&hole, &island}) {
      for (const auto& e : q->Elements()) {
        std::visit(
            [&](const auto& el) {
              using T = std::decay_t<decltype(el)>;
              if constexpr (std::is_same_v<T, MoveTo>) p.MoveTo(el.Point.X, el.Point.Y);
              if constexpr (std::is_same_v<T, LineTo>) p.LineTo(el.Point.X, el.Point.Y);
              if constexpr (std::is_same_v<T, Close>) p.Close();
            },
            e);
      }
    }
    s.push_back({"nested_squares", p});
    Scene eo{"nested_squares_evenodd", p};
    eo.rule = FillRule::EvenOdd;
    s.push_back(eo);
  }
  {
    Path q = NewPath();
    q.MoveTo(20, 140);
    q.QuadraticTo(40, 10, 80, 80);
    q.QuadraticTo(120, 150, 145, 20);
    // Returns to the start point without a Close, so the fill has to treat an open subpath as
    // closed.
    q.QuadraticTo(150, 150, 20, 140);
    s.push_back({"quadratics", q});
    Path c = NewPath();
    c.Circle(80, 80, 55.3);
    c.MoveTo(10, 150);
    c.CubicTo(40, 60, 120, 200, 150, 100);
    c.CubicTo(100, 130, 60, 110, 10, 150);
    s.push_back({"cubics", c});
    // Stroked curves: the vertices that flattening puts inside them get no join geometry.
    Path rings = NewPath();
    rings.Circle(80, 90, 55.3);
    rings.MoveTo(20, 140);
    rings.QuadraticTo(80, 60, 140, 150);
    // Six small circles with radii from 3 to 10.5. With the wide stroke of 7 the half width, 3.5,
    // exceeds the smallest radius, so the inner side of that outline folds over itself.
    for (int i = 0; i < 6; ++i) rings.Circle(25 + i * 22, 20, 3 + i * 1.5);
    for (const auto& [w, join] : {std::pair{2.0, LineJoin::Round}, {7.0, LineJoin::Miter}}) {
      Scene st{w > 2 ? "stroked_curves_wide" : "stroked_curves_thin", rings, true};
      st.width = w;
      st.join = join;
      s.push_back(st);
    }
  }
  const std::pair<LineCap, const char*> caps[] = {
      {LineCap::Butt, "butt"}, {LineCap::Round, "round"}, {LineCap::Square, "square"}};
  const std::pair<LineJoin, const char*> joins[] = {
      {LineJoin::Miter, "miter"}, {LineJoin::Round, "round"}, {LineJoin::Bevel, "bevel"}};
  // Two widths, three caps and three joins give 18 scenes, with names such as wide_round_bevel.
  for (const double w : {1.0, 14.0}) {
    for (const auto& [cap, capName] : caps) {
      for (const auto& [join, joinName] : joins) {
        Scene sc{std::string(w > 1 ? "wide_" : "thin_") + capName + "_" + joinName, Zigzag(), true};
        sc.width = w;
        sc.cap = cap;
        sc.join = join;
        s.push_back(sc);
      }
    }
  }
  {
    // A sharp turn: limit 4 draws the miter, 1.4 turns every corner into a bevel.
    Path sharp = NewPath();
    sharp.MoveTo(20, 140);
    sharp.LineTo(80, 30);
    sharp.LineTo(140, 140);
    // The first edge falls only half a pixel over 120, which tests near-horizontal edges. The turn
    // at (140, 60.5) has a miter ratio of about 8.2, above both limits, so it is bevelled in both
    // scenes; the turn at (80, 30) has about 2.1 and changes between them.
    sharp.MoveTo(20, 60);
    sharp.LineTo(140, 60.5);
    sharp.LineTo(20, 90);
    for (const double limit : {4.0, 1.4}) {
      Scene sc{limit > 2 ? "miter_limit_4" : "miter_limit_1_4", sharp, true};
      sc.width = 10;
      sc.miterLimit = limit;
      s.push_back(sc);
    }
    Scene closed{"closed_square_stroke", Polygon({{30, 30}, {130, 30}, {130, 130}, {30, 130}}),
                 true};
    // Half of 9 puts the stroke's sides at half pixels, such as 25.5 and 34.5 around x = 30. Being
    // closed, the path has four joins and no caps.
    closed.width = 9;
    s.push_back(closed);
  }
  {
    Scene d{"dashed", Zigzag(), true};
    d.width = 6;
    d.dash = {18, 7};
    // The offset starts the pattern 5 units in, so the first dash is 13 long instead of 18.
    d.dashOffset = 5;
    s.push_back(d);
    Scene r = d;
    r.name = "dashed_round";
    r.cap = LineCap::Round;
    r.join = LineJoin::Round;
    // The offset of 5 copied from the scene above now falls in the gap, so the line starts with 5
    // empty units. Each dash of length 1 grows by two round caps of radius 3 into a dot 7 long.
    r.dash = {1, 9};
    s.push_back(r);
    Path curve = NewPath();
    curve.MoveTo(20, 80);
    curve.CubicTo(50, -20, 110, 180, 140, 80);
    Scene c{"dashed_curve", curve, true};
    c.width = 4;
    c.dash = {12, 6, 3, 6};
    s.push_back(c);
    // Dashes along a curve turning sharply within them: each dash is the piece of the curve,
    // with no join inside it.
    Path hairpin = NewPath();
    hairpin.MoveTo(20, 40);
    // Both controls coincide, so the curve runs out to x = 140 at its midpoint and doubles back
    // there.
    hairpin.CubicTo(180, 40, 180, 40, 20, 60);
    Scene h{"dashed_hairpin", hairpin, true};
    h.width = 8;
    h.dash = {60, 10};
    s.push_back(h);
  }
  {
    // Has a corner beyond each of the four canvas sides. Edges outside the canvas still decide
    // what is filled inside it, so clipping must not lose their winding.
    s.push_back({"partly_outside", Polygon({{-40, 30}, {120, -50}, {210, 100}, {60, 230}})});
    Path big = NewPath();
    big.Circle(150, 150, 90);
    s.push_back({"circle_outside", big});
    Scene st{"stroke_outside", Polygon({{-30, 20}, {190, 60}, {80, 200}}), true};
    st.width = 8;
    st.join = LineJoin::Round;
    s.push_back(st);
  }
  return s;
}

// Replays the path into Cairo's current path, unscaled, so one scene unit is one pixel. It tracks
// the last end point itself because Cairo has no quadratic call and the conversion to a cubic
// needs the start point.
void TracePath(cairo_t* cr, const Path& p) {
  Point cur;
  for (const auto& e : p.Elements()) {
    std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, MoveTo>) {
            cairo_move_to(cr, el.Point.X, el.Point.Y);
            cur = el.Point;
          } else if constexpr (std::is_same_v<T, LineTo>) {
            cairo_line_to(cr, el.Point.X, el.Point.Y);
            cur = el.Point;
          } else if constexpr (std::is_same_v<T, QuadTo>) {
            // The quadratic as the cubic with controls 2/3 of the way to its control point.
            const Point c = el.Control, e2 = el.Point;
            // For the curve from (20, 140) with control (40, 10) to (80, 80), the cubic controls
            // come out at about (33.3, 53.3) and (53.3, 33.3). The factor is written 2.0 / 3
            // because integer division would give 0.
            cairo_curve_to(cr, cur.X + 2.0 / 3 * (c.X - cur.X), cur.Y + 2.0 / 3 * (c.Y - cur.Y),
                           e2.X + 2.0 / 3 * (c.X - e2.X), e2.Y + 2.0 / 3 * (c.Y - e2.Y), e2.X,
                           e2.Y);
            cur = e2;
          } else if constexpr (std::is_same_v<T, CubicTo>) {
            cairo_curve_to(cr, el.Control1.X, el.Control1.Y, el.Control2.X, el.Control2.Y,
                           el.Point.X, el.Point.Y);
            cur = el.Point;
          } else {
            cairo_close_path(cr);
          }
        },
        e);
  }
}

// RGBA premultiplied bytes from a Cairo ARGB32 surface.
std::vector<uint8_t> RenderCairo(const Scene& s) {
  // A new image surface starts fully transparent, so pixels that are not drawn keep alpha 0; the
  // count of drawn pixels in the test depends on this.
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surf);
  cairo_set_source_rgba(cr, kColor.R, kColor.G, kColor.B, kColor.A);
  // Fixes the antialiasing mode instead of leaving the choice to Cairo, since the edge bounds
  // depend on how coverage is sampled.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  cairo_set_tolerance(cr, 0.1);
  TracePath(cr, s.path);
  if (s.stroke) {
    cairo_set_line_width(cr, s.width);
    cairo_set_line_cap(cr, s.cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                           : s.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                      : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, s.join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                            : s.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                        : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, s.miterLimit);
    if (!s.dash.empty()) {
      cairo_set_dash(cr, s.dash.data(), static_cast<int>(s.dash.size()), s.dashOffset);
    }
    cairo_stroke(cr);
  } else {
    cairo_set_fill_rule(cr, s.rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD
                                                       : CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
  }
  // Cairo must finish any pending drawing before the pixel memory is read directly.
  cairo_surface_flush(surf);
  std::vector<uint8_t> out(static_cast<size_t>(kSize * kSize * 4));
  const unsigned char* data = cairo_image_surface_get_data(surf);
  // Cairo may pad its rows, so source rows are found by stride while the output is packed tightly.
  const int stride = cairo_image_surface_get_stride(surf);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint32_t v;
      // An ARGB32 pixel is a native-endian 32-bit word with alpha on top, so reading the whole
      // word and shifting works on either byte order. The opaque scene colour reads as 0xFF3366CC
      // and is stored as 33, 66, CC, FF.
      std::memcpy(&v, data + y * stride + x * 4, 4);
      uint8_t* o = &out[static_cast<size_t>((y * kSize + x) * 4)];
      o[0] = static_cast<uint8_t>(v >> 16);
      o[1] = static_cast<uint8_t>(v >> 8);
      o[2] = static_cast<uint8_t>(v);
      o[3] = static_cast<uint8_t>(v >> 24);
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  return out;
}

// Draws the scene with the renderer under test and returns bytes in the same layout as
// RenderCairo, so the two vectors can be compared index by index.
std::vector<uint8_t> RenderKiv(const Scene& s) {
  Pixmap pm = NewPixmap(kSize, kSize);
  SoftwareRenderer r(kSize, kSize);
  Paint paint = NewPaint();
  paint.SetBrush(SolidBrush{kColor});
  paint.FillRule = s.rule;
  paint.LineWidth = s.width;
  paint.LineCap = s.cap;
  paint.LineJoin = s.join;
  paint.MiterLimit = s.miterLimit;
  paint.TransformScale = 1;
  if (!s.dash.empty()) {
    // Dashes are passed through a complete Stroke, which repeats the width, cap, join and miter
    // limit set above so that both descriptions agree.
    paint.Stroke = Stroke{s.width, s.cap, s.join, s.miterLimit, Dash{s.dash, s.dashOffset}};
  }
  // A failed draw is recorded but does not stop the function, so the images are still written and
  // compared. A fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE((s.stroke ? r.Stroke(pm, s.path, paint) : r.Fill(pm, s.path, paint)).has_value());
  return {pm.Data().begin(), pm.Data().end()};
}

void WritePng(const std::string& file, const std::vector<uint8_t>& rgba) {
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_surface_flush(surf);
  unsigned char* data = cairo_image_surface_get_data(surf);
  const int stride = cairo_image_surface_get_stride(surf);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const uint8_t* p = &rgba[static_cast<size_t>((y * kSize + x) * 4)];
      // Reverses the unpacking in RenderCairo. Widening to uint32_t first keeps a byte of 128 or
      // more from being shifted into the sign bit of an int.
      const uint32_t v = uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      std::memcpy(data + y * stride + x * 4, &v, 4);
    }
  }
  // Tells Cairo that the pixels were changed directly, which it must know before it reads the
  // surface to write the file.
  cairo_surface_mark_dirty(surf);
  cairo_surface_write_to_png(surf, file.c_str());
  cairo_surface_destroy(surf);
}

// Opaque grey levels of the largest per-channel difference at each pixel.
std::vector<uint8_t> DiffImage(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> d(a.size());
  for (size_t i = 0; i < a.size(); i += 4) {
    int m = 0;
    for (size_t c = 0; c < 4; ++c) m = std::max(m, std::abs(a[i + c] - b[i + c]));
    // Differences are magnified four times to be visible: 40 becomes 160, and anything from 64 up
    // is white.
    const auto v = static_cast<uint8_t>(std::min(255, m * 4));
    d[i] = d[i + 1] = d[i + 2] = v;
    d[i + 3] = 255;
  }
  return d;
}

// Clamping repeats the border pixels outward, so the canvas edge alone does not make a pixel count
// as an edge. The test passes in Cairo's image only; an error in the other renderer therefore
// cannot move a pixel out of the strict class.
bool FlatAt(const std::vector<uint8_t>& img, int x, int y) {
  const auto px = [&](int xx, int yy) {
    xx = std::clamp(xx, 0, kSize - 1);
    yy = std::clamp(yy, 0, kSize - 1);
    const uint8_t* p = &img[static_cast<size_t>((yy * kSize + xx) * 4)];
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  const uint32_t c = px(x, y);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (px(x + dx, y + dy) != c) return false;
    }
  }
  return true;
}

// The outline that the renderer fills for a scene (the path, or its dashed stroke
// outline), flattened finely into closed polygons.
std::vector<std::vector<Point>> FilledOutline(const Scene& s) {
  std::vector<stroke::PathElement> elements;
  if (s.stroke) {
    Path src = s.path;
    if (!s.dash.empty()) {
      const Dash dash{s.dash, s.dashOffset};
      // Dashing comes before expansion, so the expander sees each dash as a piece of path of its
      // own and gives it caps.
      src = detail::dashPath(s.path, &dash);
    }
    stroke::Stroke style;
    style.Width = std::max(1.0, s.width);
    style.Cap = s.cap == LineCap::Round    ? stroke::LineCapRound
                : s.cap == LineCap::Square ? stroke::LineCapSquare
                                           : stroke::LineCapButt;
    style.Join = s.join == LineJoin::Round   ? stroke::LineJoinRound
                 : s.join == LineJoin::Bevel ? stroke::LineJoinBevel
                                             : stroke::LineJoinMiter;
    style.MiterLimit = s.miterLimit;
    stroke::StrokeExpander expander = stroke::NewStrokeExpander(style);
    // The same curve tolerance as set for Cairo.
    expander.SetTolerance(0.1);
    elements = expander.Expand(detail::convertPathToStrokeElements(src));
  } else {
    elements = detail::convertPathToStrokeElements(s.path);
  }
  constexpr int kPieces = 64;
  std::vector<std::vector<Point>> polys;
  stroke::Point cur{}, start{};
  // Appends a vertex to the current polygon and moves the current point. If nothing has been
  // started yet, it opens a polygon at the start point, so polys.back() is valid.
  const auto add = [&](stroke::Point p) {
    if (polys.empty()) polys.push_back({{start.X, start.Y}});
    polys.back().push_back({p.X, p.Y});
    cur = p;
  };
  for (const stroke::PathElement& e : elements) {
    if (const auto* m = std::get_if<stroke::MoveTo>(&e)) {
      polys.push_back({{m->Point.X, m->Point.Y}});
      cur = start = m->Point;
    } else if (const auto* l = std::get_if<stroke::LineTo>(&e)) {
      add(l->Point);
    } else if (const auto* q = std::get_if<stroke::QuadTo>(&e)) {
      // A copy is needed because add overwrites cur on every piece. The loop starts at 1 since p0
      // is already the last vertex, and at i = 64 the parameter is exactly 1, so the curve ends on
      // its end point.
      const stroke::Point p0 = cur;
      for (int i = 1; i <= kPieces; ++i) {
        const double t = static_cast<double>(i) / kPieces, u = 1 - t;
        add({u * u * p0.X + 2 * u * t * q->Control.X + t * t * q->Point.X,
             u * u * p0.Y + 2 * u * t * q->Control.Y + t * t * q->Point.Y});
      }
    } else if (const auto* c = std::get_if<stroke::CubicTo>(&e)) {
      const stroke::Point p0 = cur;
      for (int i = 1; i <= kPieces; ++i) {
        const double t = static_cast<double>(i) / kPieces, u = 1 - t;
        const double a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, f = t * t * t;
        add({a * p0.X + b * c->Control1.X + d * c->Control2.X + f * c->Point.X,
             a * p0.Y + b * c->Control1.Y + d * c->Control2.Y + f * c->Point.Y});
      }
    } else {
      // No closing vertex is added, because WindingAt joins the last point back to the first.
      cur = start;
    }
  }
  return polys;  // every polygon is closed implicitly
}

// Casts a ray from (x, y) towards larger x and adds 1 for each edge crossed with y increasing,
// minus 1 for each with y decreasing. In the nested squares, (60, 50) gets +1 from the outer right
// side and -1 from the hole's right side, so 0.
int WindingAt(const std::vector<std::vector<Point>>& polys, double x, double y) {
  int w = 0;
  for (const std::vector<Point>& poly : polys) {
    for (size_t i = 0; i < poly.size(); ++i) {
      const Point a = poly[i], b = poly[(i + 1) % poly.size()];
      // Counting an end point with Y equal to y on one side only means a ray through a shared
      // vertex is not counted twice. It also skips horizontal edges, so the division below never
      // has a zero divisor.
      if ((a.Y <= y) == (b.Y <= y)) continue;
      const double cx = a.X + (y - a.Y) / (b.Y - a.Y) * (b.X - a.X);
      if (cx > x) w += b.Y > a.Y ? 1 : -1;
    }
  }
  return w;
}

// Whether regions of two different non-zero windings meet inside pixel (x, y), sampled
// on a 16 x 16 grid.
bool OverlapsItselfAt(const std::vector<std::vector<Point>>& polys, int x, int y) {
  int first = 0;
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < 16; ++i) {
      const int w = WindingAt(polys, x + (i + 0.5) / 16, y + (j + 0.5) / 16);
      // Empty space is ignored because filled meeting empty is an ordinary edge. It also lets 0 in
      // first mean that no filled sample has been seen yet.
      if (w == 0) continue;
      if (first == 0) first = w;
      if (w != first) return true;
    }
  }
  return false;
}

// Runs all scenes in one test with non-fatal checks, so one bad scene does not hide the rest. The
// images are written before the checks and are there to look at when a check fails.
TEST(CairoCompareTest, EveryScene) {
  const std::filesystem::path dir = std::filesystem::path(TEST_OUTPUT_DIR) / "cairo-compare";
  std::filesystem::create_directories(dir);
  int worstEdge = 0;
  double worstMean = 0;
  for (const Scene& s : Scenes()) {
    const std::vector<uint8_t> ours = RenderKiv(s);
    const std::vector<uint8_t> ref = RenderCairo(s);
    WritePng((dir / (s.name + "_kiv.png")).string(), ours);
    WritePng((dir / (s.name + "_cairo.png")).string(), ref);
    WritePng((dir / (s.name + "_diff.png")).string(), DiffImage(ours, ref));

    const std::vector<std::vector<Point>> outline = FilledOutline(s);
    // The positions stay at -1 when no pixel of that class differs.
    int maxFlat = 0, maxEdge = 0, flatX = -1, flatY = -1, edgeX = -1, edgeY = -1;
    int maxOverlap = 0, overlapPixels = 0;
    double sum = 0;
    int64_t drawn = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const size_t i = static_cast<size_t>((y * kSize + x) * 4);
        int m = 0;
        for (size_t c = 0; c < 4; ++c) {
          const int d = std::abs(ours[i + c] - ref[i + c]);
          m = std::max(m, d);
          sum += d;
        }
        drawn += ref[i + 3] != 0 ? 1 : 0;
        // Each pixel falls into exactly one class: flat, self-overlapping or edge. The overlap
        // check takes up to 256 winding samples, so it runs only for pixels already over the edge
        // limit; smaller differences count as edge pixels even where the outline overlaps.
        if (FlatAt(ref, x, y)) {
          // The position must be stored before the maximum is raised, or the comparison could
          // never be true. Being strict, it keeps the first pixel that reaches the maximum.
          if (m > maxFlat) flatX = x, flatY = y;
          maxFlat = std::max(maxFlat, m);
        } else if (m > kMaxEdgeDiff && OverlapsItselfAt(outline, x, y)) {
          maxOverlap = std::max(maxOverlap, m);
          ++overlapPixels;
        } else {
          if (m > maxEdge) edgeX = x, edgeY = y;
          maxEdge = std::max(maxEdge, m);
        }
      }
    }
    // Averages over every channel of the whole canvas, blank areas included. The limit of 0.25
    // below therefore allows a total difference of 25600 and catches many small errors that the
    // per-pixel limits let through.
    const double mean = sum / (kSize * kSize * 4);
    std::printf("%-26s max %3d at (%3d, %3d)  mean %.4f", s.name.c_str(), maxEdge, edgeX, edgeY,
                mean);
    if (overlapPixels != 0) {
      std::printf("  %d self-overlapping pixels up to %d", overlapPixels, maxOverlap);
    }
    if (maxFlat != 0) std::printf("  flat pixels differ by %d at (%d, %d)", maxFlat, flatX, flatY);
    std::printf("\n");
    // Two blank images would match perfectly, so the reference must contain a minimum of drawn
    // pixels.
    EXPECT_GT(drawn, 100) << s.name << ": the scene must draw something";
    EXPECT_EQ(maxFlat, 0) << s.name << ": inside and outside must match exactly";
    EXPECT_LE(maxEdge, kMaxEdgeDiff)
        << s.name << " at (" << edgeX << ", " << edgeY << ")";
    EXPECT_LE(maxOverlap, kMaxOverlapDiff) << s.name;
    EXPECT_LE(mean, 0.25) << s.name;
    // The closing summary covers edge pixels and means; flat and overlap differences appear only
    // on each scene's own line.
    worstEdge = std::max(worstEdge, maxEdge);
    worstMean = std::max(worstMean, mean);
  }
  std::printf("worst edge difference %d, worst mean %.4f; images in %s\n", worstEdge, worstMean,
              dir.string().c_str());
}

}  // namespace
}  // namespace kiv
