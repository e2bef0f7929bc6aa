// A scene of the drawing context's state, clip and line-style operations, drawn through
// the public interface and, step for step, by Cairo: a translated and rotated dashed
// polyline, fills clipped by a holed square under each fill rule, by a rectangle on the
// pixel grid, by a rounded rectangle, by a circle within a rounded rectangle, a sheared
// ellipse, and caps and joins.
//
//   for (const kiv::testing::ScenePart& part : kiv::testing::StateScene()) {
//     part.draw(*dc);
//     part.cairo(cr);
//   }
//
// Test-only: included by test programs, never by the library.
#pragma once

#include <cairo.h>

#include <gtest/gtest.h>

#include <functional>
#include <numbers>
#include <vector>

#include "kiv/context.h"

namespace kiv::testing {

// A rounded rectangle of Cairo arcs.
inline void CairoRoundedRectangle(cairo_t* cr, double x, double y, double w, double h,
                                  double r) {
  const double q = std::numbers::pi / 2;
  cairo_new_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -q, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, q);
  cairo_arc(cr, x + r, y + h - r, r, q, 2 * q);
  cairo_arc(cr, x + r, y + r, r, 2 * q, 3 * q);
  cairo_close_path(cr);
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

// One step of the scene, in a 400 x 300 logical area. Each leaves the drawing state as
// it found it (Push/Pop, cairo_save/cairo_restore) except for the line style, which
// every step sets itself.
struct ScenePart {
  const char* name;
  std::function<void(Context&)> draw;
  std::function<void(cairo_t*)> cairo;
  // How the GPU route draws it: the accelerator takes every item; or it declines some
  // (dashed strokes), which the CPU draws after a flush; or the clip is one that only the
  // CPU route applies (coverage masks, rounded rectangles within rounded rectangles), so
  // the accelerator declines the step to the CPU.
  enum class Route { Accelerated, Declined, CPUClip };
  Route gpu = Route::Accelerated;
};

inline std::vector<ScenePart> StateScene() {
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
  };
}

}  // namespace kiv::testing
