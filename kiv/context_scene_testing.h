// A scene of the drawing context's state, clip and line-style operations, drawn through
// the public interface and, step for step, by Cairo: a translated and rotated dashed
// polyline, fills clipped by a holed square under each fill rule, by a rectangle on the
// pixel grid, by a rounded rectangle, by a circle within a rounded rectangle, by crossing
// convex polygons (with fills between their pushes and pops), a sheared ellipse, caps and
// joins, and text clipped by two overlapping squares under each fill rule, upright (drawn
// from glyph coverage) and rotated (filled as outlines). And curve cases drawn one by one:
// loops of one cubic, joins where curves meet, a sharp turn inside a cubic, and stroked
// rectangles under each join.
//
//   for (const kiv::testing::ScenePart& part : kiv::testing::StateScene()) {
//     part.draw(*dc);
//     part.cairo(cr);
//   }
//
// Test-only: included by test programs, never by the library.
#pragma once

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kiv/context.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"

namespace kiv::testing {

// A rounded rectangle of Cairo arcs added to the path as a subpath of its own, begun
// where the context begins one, at (x + r, y) running towards +x, so that dashes fall
// on both alike.
inline void AddCairoRoundedRectangle(cairo_t* cr, double x, double y, double w, double h,
                                     double r) {
  const double q = std::numbers::pi / 2;
  cairo_move_to(cr, x + r, y);
  cairo_arc(cr, x + w - r, y + r, r, -q, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, q);
  cairo_arc(cr, x + r, y + h - r, r, q, 2 * q);
  cairo_arc(cr, x + r, y + r, r, 2 * q, 3 * q);
  cairo_close_path(cr);
}

// A rounded rectangle of Cairo arcs, alone in a new path.
inline void CairoRoundedRectangle(cairo_t* cr, double x, double y, double w, double h,
                                  double r) {
  cairo_new_path(cr);
  AddCairoRoundedRectangle(cr, x, y, w, h, r);
}

// A square of half-side r with a square of half-side r/2 inside it, both wound the same
// way: the inner one is a hole under the even-odd rule only. Nested, not crossing, so
// that both rasterizers are exact up to their edge sampling.
inline void HoledSquare(Context& dc, double r) {
  for (const double h : {r, r / 2}) {
    dc.MoveTo(-h, -h), dc.LineTo(h, -h), dc.LineTo(h, h), dc.LineTo(-h, h);
    dc.ClosePath();
  }
}

inline void HoledSquare(cairo_t* cr, double r) {
  cairo_new_path(cr);
  for (const double h : {r, r / 2}) {
    cairo_move_to(cr, -h, -h), cairo_line_to(cr, h, -h), cairo_line_to(cr, h, h);
    cairo_line_to(cr, -h, h);
    cairo_close_path(cr);
  }
}

// Two overlapping squares, the second offset by (d, d/2) from the first: the overlap is
// inside under the non-zero rule and a hole under the even-odd rule.
inline void OverlappingSquares(Context& dc, double side, double d) {
  for (const double o : {0.0, d}) {
    dc.MoveTo(o, o / 2), dc.LineTo(o + side, o / 2), dc.LineTo(o + side, o / 2 + side);
    dc.LineTo(o, o / 2 + side);
    dc.ClosePath();
  }
}

inline void OverlappingSquares(cairo_t* cr, double side, double d) {
  cairo_new_path(cr);
  for (const double o : {0.0, d}) cairo_rectangle(cr, o, o / 2, side, side);
}

inline constexpr const char* kSceneFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A font file read by Cairo through FreeType, unhinted; null when it cannot be read.
inline std::shared_ptr<cairo_font_face_t> OpenCairoFont(const char* path) {
  struct Held {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
  };
  auto* held = new Held;
  if (FT_Init_FreeType(&held->lib) != 0 || FT_New_Face(held->lib, path, 0, &held->face) != 0) {
    if (held->lib != nullptr) FT_Done_FreeType(held->lib);
    delete held;
    return nullptr;
  }
  cairo_font_face_t* face;
  {
#if defined(__SANITIZE_ADDRESS__)
    // Cairo keeps the axes of a variable font in a block it never frees.
    __lsan::ScopedDisabler unreported;
#endif
    face = cairo_ft_font_face_create_for_ft_face(held->face,
                                                 FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
  }
  // Cairo may keep the face past the last reference here; the FreeType face goes when
  // Cairo lets it go.
  static cairo_user_data_key_t key;
  cairo_font_face_set_user_data(face, &key, held, [](void* p) {
    auto* h = static_cast<Held*>(p);
    FT_Done_Face(h->face);
    FT_Done_FreeType(h->lib);
    delete h;
  });
  return std::shared_ptr<cairo_font_face_t>(face, cairo_font_face_destroy);
}

// The scene's font, unhinted on both sides: the library's hinting is its own grid fit,
// not FreeType's, so only unhinted outlines are one shape for both. Cairo reads the file
// through FreeType; the library through its own source.
struct SceneFont {
  std::shared_ptr<text::FontSource> source;
  std::shared_ptr<cairo_font_face_t> cairo;

  static std::shared_ptr<SceneFont> Open() {
    auto font = std::make_shared<SceneFont>();
    auto source = text::NewFontSourceFromFile(kSceneFont);
    if (!source) return font;
    font->source = *std::move(source);
    font->cairo = OpenCairoFont(kSceneFont);
    return font;
  }
};

// The glyphs of a text as the context lays them out for a face under cr's matrix (the
// device scale included): the run of the face at the device size under an upright uniform
// scale, else the face's own (text::RunAtScale, which every route draws from), in user
// units from the text's origin, each with the single-source face that maps it.
struct CairoRun {
  struct Placed {
    cairo_glyph_t glyph;
    const text::Face* from;
  };
  text::ScaledRun run;  // holds the faces the glyphs point to
  std::vector<Placed> glyphs;
  double advance = 0;  // where the pen ends, in user units

  static CairoRun Of(cairo_t* cr, const text::Face& face, std::string_view s) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const bool upright = m.xy == 0 && m.yx == 0 && m.xx == m.yy && m.xx > 0;
    CairoRun out;
    out.run = upright ? text::RunAtScale(face, m.xx)
                      : text::ScaledRun{.held = nullptr, .face = &face, .Scale = 1};
    const double k = out.run.Scale;
    text::GlyphsWithSource(*out.run.face, s, [&](const text::Glyph& g, const text::Face& from) {
      out.glyphs.push_back({{g.GID, g.X * k, g.Y * k}, &from});
      out.advance = (g.X + g.Advance) * k;
      return true;
    });
    return out;
  }

  // The glyphs from (x, y) user units as Cairo's current path, from the unhinted outlines
  // of each one's font (cairoFace) at its face's size; filled under the non-zero rule, they
  // are the text.
  void Path(cairo_t* cr, double x, double y,
            const std::function<cairo_font_face_t*(const text::Face&)>& cairoFace) const {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_new_path(cr);
    const text::Face* current = nullptr;
    for (const Placed& p : glyphs) {
      if (p.from != current) {
        current = p.from;
        cairo_set_font_face(cr, cairoFace(*current));
        cairo_set_font_size(cr, current->Size() * run.Scale);
      }
      const cairo_glyph_t g{p.glyph.index, x + p.glyph.x, y + p.glyph.y};
      cairo_glyph_path(cr, &g, 1);
    }
  }
};

// text at size px with its baseline origin at (x, y) user units, turned by angle, under a
// clip of two overlapping squares under rule, in a frame translated to (tx, ty). The
// squares stay on the pixel grid at device scales 1, 1.5 and 2: there the clip's coverage
// is 0 or 1, so the library's coverage mask and Cairo's clipped polygon agree exactly and
// the difference left is the text's. (Where a clip edge and a glyph edge cross one pixel
// side by side, a mask's product of coverages and a polygon's area of intersection differ
// by up to a quarter of full coverage.) The Cairo side fills the same glyph outlines where
// the library lays them out (CairoRun).
struct ClippedText {
  std::shared_ptr<SceneFont> font;
  std::string_view text;
  double size, x, y, tx, ty, angle;
  FillRule rule;

  void Draw(Context& dc) const {
    ASSERT_NE(font->source, nullptr) << "missing font " << kSceneFont;
    dc.Push();
    dc.Translate(tx, ty);
    dc.SetFillRule(rule);
    OverlappingSquares(dc, 60, 40);
    ASSERT_TRUE(dc.Clip());
    dc.Rotate(angle);
    dc.SetRGBA(0.15, 0.1, 0.45, 1);
    dc.SetFont(font->source->Face(size, {text::WithHinting(text::Hinting::None)}));
    dc.DrawString(text, x, y);
    dc.Pop();
  }

  void Cairo(cairo_t* cr) const {
    ASSERT_NE(font->source, nullptr) << "missing font " << kSceneFont;
    ASSERT_NE(font->cairo, nullptr) << "missing font " << kSceneFont;
    const std::shared_ptr<text::Face> face =
        font->source->Face(size, {text::WithHinting(text::Hinting::None)});
    cairo_save(cr);
    cairo_translate(cr, tx, ty);
    cairo_set_fill_rule(cr, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD
                                                      : CAIRO_FILL_RULE_WINDING);
    OverlappingSquares(cr, 60, 40);
    cairo_clip(cr);
    cairo_rotate(cr, angle);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_source_rgba(cr, 0.15, 0.1, 0.45, 1);
    CairoRun::Of(cr, *face, text).Path(cr, x, y,
                                       [&](const text::Face&) { return font->cairo.get(); });
    cairo_fill(cr);
    cairo_restore(cr);
  }
};

// One step of the scene, in a 400 x 300 logical area. Each leaves the drawing state as
// it found it (Push/Pop, cairo_save/cairo_restore) except for the line style, which
// every step sets itself.
struct ScenePart {
  const char* name;
  std::function<void(Context&)> draw;
  std::function<void(cairo_t*)> cairo;
  // How the GPU route draws it: the accelerator takes every item; or it declines some
  // (dashed strokes), which the CPU draws after a flush; or the clip is one that only the
  // CPU route applies (coverage masks, polygons, rounded rectangles within rounded
  // rectangles), so
  // the accelerator declines the step to the CPU.
  enum class Route { Accelerated, Declined, CPUClip };
  Route gpu = Route::Accelerated;
};

inline std::vector<ScenePart> StateScene() {
  const std::shared_ptr<SceneFont> font = SceneFont::Open();
  auto clippedText = [&](const char* name, ClippedText t) {
    return ScenePart{name, [t](Context& dc) { t.Draw(dc); }, [t](cairo_t* cr) { t.Cairo(cr); },
                     ScenePart::Route::CPUClip};
  };
  return {
      {"dashed polyline",
       [](Context& dc) {
         dc.Push();
         dc.Translate(110, 150);
         dc.Rotate(std::numbers::pi / 7);
         dc.SetRGBA(0.1, 0.2, 0.7, 1);
         dc.SetLineWidth(6);
         dc.SetLineCap(LineCap::Butt);
         dc.SetLineJoin(LineJoin::Miter);
         ASSERT_TRUE(dc.SetDash({18, 7}));
         dc.SetDashOffset(5);
         dc.MoveTo(-90, -60), dc.LineTo(90, -60), dc.LineTo(90, 60);
         ASSERT_TRUE(dc.Stroke());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         cairo_translate(cr, 110, 150);
         cairo_rotate(cr, std::numbers::pi / 7);
         cairo_set_source_rgba(cr, 0.1, 0.2, 0.7, 1);
         cairo_set_line_width(cr, 6);
         cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
         cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
         cairo_set_miter_limit(cr, 10);
         const double dash[] = {18, 7};
         cairo_set_dash(cr, dash, 2, 5);
         cairo_move_to(cr, -90, -60), cairo_line_to(cr, 90, -60), cairo_line_to(cr, 90, 60);
         cairo_stroke(cr);
         cairo_restore(cr);
       },
       ScenePart::Route::Declined},
      {"holed clip, non-zero",
       [](Context& dc) {
         dc.Push();
         dc.Translate(110, 150);
         dc.Rotate(std::numbers::pi / 7);
         HoledSquare(dc, 55);
         ASSERT_TRUE(dc.Clip());
         dc.SetRGBA(0.9, 0.5, 0.1, 0.8);
         dc.DrawCircle(0, 0, 60);
         ASSERT_TRUE(dc.Fill());
         dc.SetRGBA(0.2, 0.6, 0.2, 1);
         dc.SetLineWidth(9);
         dc.SetLineCap(LineCap::Butt);
         dc.MoveTo(-80, 20), dc.LineTo(80, 20);
         ASSERT_TRUE(dc.Stroke());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         cairo_translate(cr, 110, 150);
         cairo_rotate(cr, std::numbers::pi / 7);
         HoledSquare(cr, 55);
         cairo_clip(cr);
         cairo_set_source_rgba(cr, 0.9, 0.5, 0.1, 0.8);
         cairo_arc(cr, 0, 0, 60, 0, 2 * std::numbers::pi);
         cairo_fill(cr);
         cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 1);
         cairo_set_line_width(cr, 9);
         cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
         cairo_move_to(cr, -80, 20), cairo_line_to(cr, 80, 20);
         cairo_stroke(cr);
         cairo_restore(cr);
       },
       ScenePart::Route::CPUClip},
      {"holed clip, even-odd",
       [](Context& dc) {
         dc.Push();
         dc.Translate(300, 150);
         dc.Rotate(-std::numbers::pi / 9);
         dc.SetFillRule(FillRule::EvenOdd);
         HoledSquare(dc, 55);
         ASSERT_TRUE(dc.Clip());
         dc.SetRGBA(0.6, 0.1, 0.5, 0.9);
         dc.DrawRoundedRectangle(-60, -60, 120, 120, 20);
         ASSERT_TRUE(dc.Fill());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         cairo_translate(cr, 300, 150);
         cairo_rotate(cr, -std::numbers::pi / 9);
         cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
         HoledSquare(cr, 55);
         cairo_clip(cr);
         cairo_set_source_rgba(cr, 0.6, 0.1, 0.5, 0.9);
         CairoRoundedRectangle(cr, -60, -60, 120, 120, 20);
         cairo_fill(cr);
         cairo_restore(cr);
       },
       ScenePart::Route::CPUClip},
      {"rectangle clip",
       [](Context& dc) {
         // On the pixel grid at device scales 1, 1.5 and 2.
         dc.Push();
         dc.MoveTo(20, 240), dc.LineTo(140, 240), dc.LineTo(140, 280), dc.LineTo(20, 280);
         dc.ClosePath();
         ASSERT_TRUE(dc.Clip());
         dc.SetRGBA(0.1, 0.6, 0.8, 1);
         dc.DrawCircle(80, 270, 45);
         ASSERT_TRUE(dc.Fill());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         cairo_rectangle(cr, 20, 240, 120, 40);
         cairo_clip(cr);
         cairo_set_source_rgba(cr, 0.1, 0.6, 0.8, 1);
         cairo_arc(cr, 80, 270, 45, 0, 2 * std::numbers::pi);
         cairo_fill(cr);
         cairo_restore(cr);
       }},
      {"rounded rectangle clip",
       [](Context& dc) {
         dc.Push();
         dc.DrawRoundedRectangle(20, 15, 90, 50, 12);
         ASSERT_TRUE(dc.Clip());
         dc.Translate(65, 40);
         dc.Rotate(0.3);
         dc.SetRGBA(0.5, 0.7, 0.1, 1);
         dc.MoveTo(-40, -40), dc.LineTo(40, -40), dc.LineTo(40, 40), dc.LineTo(-40, 40);
         dc.ClosePath();
         ASSERT_TRUE(dc.Fill());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         CairoRoundedRectangle(cr, 20, 15, 90, 50, 12);
         cairo_clip(cr);
         cairo_translate(cr, 65, 40);
         cairo_rotate(cr, 0.3);
         cairo_set_source_rgba(cr, 0.5, 0.7, 0.1, 1);
         cairo_rectangle(cr, -40, -40, 80, 80);
         cairo_fill(cr);
         cairo_restore(cr);
       }},
      {"rounded rectangle and circle clips",
       [](Context& dc) {
         dc.Push();
         dc.DrawRoundedRectangle(160, 230, 100, 60, 14);
         ASSERT_TRUE(dc.Clip());
         dc.DrawCircle(260, 290, 50);
         ASSERT_TRUE(dc.Clip());
         dc.SetRGBA(0.8, 0.2, 0.2, 1);
         dc.MoveTo(150, 220), dc.LineTo(280, 220), dc.LineTo(280, 300), dc.LineTo(150, 300);
         dc.ClosePath();
         ASSERT_TRUE(dc.Fill());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         CairoRoundedRectangle(cr, 160, 230, 100, 60, 14);
         cairo_clip(cr);
         cairo_arc(cr, 260, 290, 50, 0, 2 * std::numbers::pi);
         cairo_clip(cr);
         cairo_set_source_rgba(cr, 0.8, 0.2, 0.2, 1);
         cairo_rectangle(cr, 150, 220, 130, 80);
         cairo_fill(cr);
         cairo_restore(cr);
       },
       ScenePart::Route::CPUClip},
      {"crossing polygon clips",
       [](Context& dc) {
         // A triangle, a fill under it, then a diamond and a tilted square clipped onto it
         // and a fill under all three; popped back to the triangle for a last fill.
         dc.Push();
         dc.Translate(320, 150);
         dc.Rotate(0.2);
         dc.MoveTo(-55, 45), dc.LineTo(5, -60), dc.LineTo(60, 40), dc.ClosePath();
         ASSERT_TRUE(dc.Clip());
         dc.SetRGBA(0.2, 0.5, 0.9, 0.8);
         dc.DrawCircle(0, 0, 35);
         ASSERT_TRUE(dc.Fill());
         dc.Push();
         dc.MoveTo(0, -50), dc.LineTo(47, 0), dc.LineTo(0, 50), dc.LineTo(-47, 0), dc.ClosePath();
         ASSERT_TRUE(dc.Clip());
         dc.Rotate(0.5);
         dc.MoveTo(-38, -38), dc.LineTo(38, -38), dc.LineTo(38, 38), dc.LineTo(-38, 38);
         dc.ClosePath();
         ASSERT_TRUE(dc.Clip());
         dc.SetRGBA(0.9, 0.6, 0.1, 0.8);
         dc.MoveTo(-80, -80), dc.LineTo(80, -80), dc.LineTo(80, 80), dc.LineTo(-80, 80);
         dc.ClosePath();
         ASSERT_TRUE(dc.Fill());
         dc.Pop();
         dc.SetRGBA(0.1, 0.6, 0.3, 0.4);
         dc.MoveTo(-80, 10), dc.LineTo(80, 10), dc.LineTo(80, 80), dc.LineTo(-80, 80);
         dc.ClosePath();
         ASSERT_TRUE(dc.Fill());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         cairo_translate(cr, 320, 150);
         cairo_rotate(cr, 0.2);
         cairo_move_to(cr, -55, 45), cairo_line_to(cr, 5, -60), cairo_line_to(cr, 60, 40);
         cairo_close_path(cr);
         cairo_clip(cr);
         cairo_set_source_rgba(cr, 0.2, 0.5, 0.9, 0.8);
         cairo_arc(cr, 0, 0, 35, 0, 2 * std::numbers::pi);
         cairo_fill(cr);
         cairo_save(cr);
         cairo_move_to(cr, 0, -50), cairo_line_to(cr, 47, 0), cairo_line_to(cr, 0, 50);
         cairo_line_to(cr, -47, 0);
         cairo_close_path(cr);
         cairo_clip(cr);
         cairo_rotate(cr, 0.5);
         cairo_rectangle(cr, -38, -38, 76, 76);
         cairo_clip(cr);
         cairo_set_source_rgba(cr, 0.9, 0.6, 0.1, 0.8);
         cairo_rectangle(cr, -80, -80, 160, 160);
         cairo_fill(cr);
         cairo_restore(cr);
         cairo_set_source_rgba(cr, 0.1, 0.6, 0.3, 0.4);
         cairo_rectangle(cr, -80, 10, 160, 70);
         cairo_fill(cr);
         cairo_restore(cr);
       },
       ScenePart::Route::CPUClip},
      {"sheared ellipse",
       [](Context& dc) {
         dc.Push();
         dc.Translate(200, 40);
         dc.Shear(0.5, 0);
         dc.Scale(1.6, 0.8);
         dc.SetRGBA(0.3, 0.3, 0.3, 0.7);
         dc.DrawCircle(0, 0, 25);
         ASSERT_TRUE(dc.Fill());
         dc.Pop();
       },
       [](cairo_t* cr) {
         cairo_save(cr);
         cairo_translate(cr, 200, 40);
         cairo_matrix_t shear;
         cairo_matrix_init(&shear, 1, 0, 0.5, 1, 0, 0);
         cairo_transform(cr, &shear);
         cairo_scale(cr, 1.6, 0.8);
         cairo_set_source_rgba(cr, 0.3, 0.3, 0.3, 0.7);
         cairo_arc(cr, 0, 0, 25, 0, 2 * std::numbers::pi);
         cairo_fill(cr);
         cairo_restore(cr);
       }},
      {"caps and joins",
       [](Context& dc) {
         dc.SetRGBA(0, 0, 0, 1);
         dc.SetLineWidth(7);
         dc.SetLineCap(LineCap::Round);
         dc.SetLineJoin(LineJoin::Round);
         dc.MoveTo(300, 230), dc.LineTo(330, 280), dc.LineTo(360, 230);
         ASSERT_TRUE(dc.Stroke());
         dc.SetLineCap(LineCap::Square);
         dc.SetLineJoin(LineJoin::Bevel);
         dc.MoveTo(345, 285), dc.LineTo(375, 255), dc.LineTo(345, 225);
         ASSERT_TRUE(dc.Stroke());
       },
       [](cairo_t* cr) {
         cairo_set_source_rgba(cr, 0, 0, 0, 1);
         cairo_set_line_width(cr, 7);
         cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
         cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
         cairo_move_to(cr, 300, 230), cairo_line_to(cr, 330, 280), cairo_line_to(cr, 360, 230);
         cairo_stroke(cr);
         cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
         cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
         cairo_move_to(cr, 345, 285), cairo_line_to(cr, 375, 255), cairo_line_to(cr, 345, 225);
         cairo_stroke(cr);
       }},
      // Text under a coverage-mask clip is drawn by the CPU route.
      clippedText("upright text clipped, non-zero",
                  {font, "Wave", 26, -4, 44, 262, 2, 0, FillRule::NonZero}),
      clippedText("upright text clipped, even-odd",
                  {font, "Wave", 26, -4, 44, 300, 66, 0, FillRule::EvenOdd}),
      clippedText("rotated text clipped, non-zero",
                  {font, "Quartz", 24, -6, 50, 20, 90, -0.3, FillRule::NonZero}),
      clippedText("rotated text clipped, even-odd",
                  {font, "Quartz", 24, -6, 30, 170, 80, 0.4, FillRule::EvenOdd}),
  };
}

// A path filled or stroked alone in a 200 x 200 logical area, where Cairo's rules for curves
// and corners decide the result: a loop of one cubic is filled; joins are made between
// elements, with a curve's own end directions, and never inside a curve; a rectangle's
// corners take the stroke's join.
struct CurveCase {
  std::string name;
  Path path = NewPath();  // user units
  bool stroke = false;
  double width = 1;
  LineJoin join = LineJoin::Miter;
  double miterLimit = 10;
  // The accelerator draws it as a detected shape (true) or by the path route.
  bool gpuShape = false;
  // The largest share by which its ink may differ from Cairo's: a small loop flattened
  // within 0.1 pixel loses up to 2% of its area, where Cairo flattens within 0.01.
  double ink = 0.003;
  // The most an edge pixel may differ from Cairo's. In a sharp corner's notch the two legs'
  // bands overlap, and the exact-area fill folds the summed area of a pixel where regions
  // of winding 1 and 2 meet, where Cairo folds each region's winding first.
  int edge = 40;

  void Draw(Context& dc) const {
    for (const PathElement& e : path.Elements()) {
      if (const auto* m = std::get_if<MoveTo>(&e)) {
        dc.MoveTo(m->Point.X, m->Point.Y);
      } else if (const auto* l = std::get_if<LineTo>(&e)) {
        dc.LineTo(l->Point.X, l->Point.Y);
      } else if (const auto* c = std::get_if<CubicTo>(&e)) {
        dc.CubicTo(c->Control1.X, c->Control1.Y, c->Control2.X, c->Control2.Y, c->Point.X,
                   c->Point.Y);
      } else if (std::holds_alternative<Close>(e)) {
        dc.ClosePath();
      }
    }
    dc.SetRGBA(0.1, 0.3, 0.7, 1);
    if (stroke) {
      dc.SetLineWidth(width), dc.SetLineCap(LineCap::Butt), dc.SetLineJoin(join);
      dc.SetMiterLimit(miterLimit);
      ASSERT_TRUE(dc.Stroke());
    } else {
      ASSERT_TRUE(dc.Fill());
    }
  }
  void Cairo(cairo_t* cr) const {
    cairo_new_path(cr);
    for (const PathElement& e : path.Elements()) {
      if (const auto* m = std::get_if<MoveTo>(&e)) {
        cairo_move_to(cr, m->Point.X, m->Point.Y);
      } else if (const auto* l = std::get_if<LineTo>(&e)) {
        cairo_line_to(cr, l->Point.X, l->Point.Y);
      } else if (const auto* c = std::get_if<CubicTo>(&e)) {
        cairo_curve_to(cr, c->Control1.X, c->Control1.Y, c->Control2.X, c->Control2.Y,
                       c->Point.X, c->Point.Y);
      } else if (std::holds_alternative<Close>(e)) {
        cairo_close_path(cr);
      }
    }
    cairo_set_source_rgba(cr, 0.1, 0.3, 0.7, 1);
    if (stroke) {
      cairo_set_line_width(cr, width);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
      cairo_set_line_join(cr, join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                              : join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                        : CAIRO_LINE_JOIN_MITER);
      cairo_set_miter_limit(cr, miterLimit);
      cairo_stroke(cr);
    } else {
      cairo_fill(cr);
    }
  }
};

inline std::vector<CurveCase> CurveCases() {
  std::vector<CurveCase> cases;
  const auto fill = [&](std::string name, Path p) {
    cases.push_back({.name = std::move(name), .path = std::move(p)});
  };
  const auto stroke = [&](std::string name, Path p, double width, LineJoin join, double limit,
                          bool gpuShape = false) {
    cases.push_back({std::move(name), std::move(p), true, width, join, limit, gpuShape});
  };

  // Loops of one cubic, ending where they start: a large one and a dot.
  Path loop = NewPath();
  loop.MoveTo(10, 10), loop.CubicTo(10, 200, 200, 200, 10, 10);
  fill("loop of one cubic", std::move(loop));
  Path dot = NewPath();
  dot.MoveTo(170, 30), dot.CubicTo(170, 40, 180, 40, 170, 30), dot.Close();
  fill("dot of one cubic", std::move(dot));
  cases.back().ink = 0.02;

  // Two cubics meeting at (30.5, 100.5) with end directions whose miter ratio is 4.05, both
  // curving away from the corner's inside so that their flattened pieces meet wider: a
  // limit of 4 bevels the corner, 4.1 mitres it. Legs of length leg, at two sizes.
  const double h = std::asin(1 / 4.05);
  for (const double leg : {150.0, 45.0}) {
    const Point e1{std::cos(h), -std::sin(h)}, n1{-std::sin(h), -std::cos(h)};
    const Point e2{std::cos(h), std::sin(h)}, n2{-std::sin(h), std::cos(h)};
    const auto at = [&](Point e, double a, Point n, double b) {
      return Point{30.5 + leg * (a * e.X + b * n.X), 100.5 + leg * (a * e.Y + b * n.Y)};
    };
    Path corner = NewPath();
    const Point s = at(e1, 1, n1, 0.3), c1 = at(e1, 0.5, n1, 0.5), c2 = at(e1, 0.2, n1, 0);
    const Point d1 = at(e2, 0.2, n2, 0), d2 = at(e2, 0.5, n2, 0.5), t = at(e2, 1, n2, 0.3);
    corner.MoveTo(s.X, s.Y);
    corner.CubicTo(c1.X, c1.Y, c2.X, c2.Y, 30.5, 100.5);
    corner.CubicTo(d1.X, d1.Y, d2.X, d2.Y, t.X, t.Y);
    const double width = leg / 18;
    for (const double limit : {4.0, 4.1}) {
      stroke(fmt::format("corner of two cubics, legs {}, miter limit {}", leg, limit), corner,
             width, LineJoin::Miter, limit);
      if (leg < 100) cases.back().edge = 56;  // measured 53 in the notch of the thin one
    }
  }

  // A sharp turn inside one cubic is gone round, under every join.
  Path turn = NewPath();
  turn.MoveTo(20, 60), turn.CubicTo(190, 60, 190, 60, 20, 95);
  // A cubic leaving a line at 45 degrees and bending at once, its first flattened piece
  // well off its own start direction.
  Path bend = NewPath();
  bend.MoveTo(20, 170), bend.LineTo(90, 170), bend.CubicTo(100, 160, 150, 165, 185, 130);
  for (const auto& [join, name] : {std::pair{LineJoin::Miter, "miter"},
                                   {LineJoin::Round, "round"}, {LineJoin::Bevel, "bevel"}}) {
    stroke(fmt::format("turn inside a cubic, {} join", name), turn, 10, join, 10);
    stroke(fmt::format("cubic after a line, {} join", name), bend, 12, join, 10);
  }

  // Stroked rectangles: their corners are the stroke's joins. Only the mitred one is a
  // shape for the accelerator; a miter limit below sqrt(2) bevels it.
  Path rect = NewPath();
  rect.MoveTo(40, 50), rect.LineTo(160, 50), rect.LineTo(160, 150), rect.LineTo(40, 150);
  rect.Close();
  stroke("rectangle, miter join", rect, 14, LineJoin::Miter, 10, true);
  stroke("rectangle, round join", rect, 14, LineJoin::Round, 10);
  stroke("rectangle, bevel join", rect, 14, LineJoin::Bevel, 10);
  stroke("rectangle, miter limit 1.2", rect, 14, LineJoin::Miter, 1.2);
  // Corners rounded by less than a pixel, which the pen goes round.
  Path rounded = NewPath();
  rounded.RoundedRectangle(40, 50, 120, 100, 0.4);
  stroke("rectangle rounded by 0.4", rounded, 14, LineJoin::Miter, 10);
  return cases;
}

}  // namespace kiv::testing
