// Outlines whose contours overlap one another or cross themselves (variable fonts draw
// strokes so) fill by the non-zero rule, but a distance field measured to all of their
// edges falls to zero along the edges that run through the fill, which the field's median
// then draws as a soft line. FilledBoundary turns such an outline into the boundary of the
// region it fills, whose distances have no such line.
//
//   Shape shape = FromOutline(&outline);
//   std::optional<Shape> boundary = FilledBoundary(shape);
//   const Shape& measured = boundary ? *boundary : shape;
#pragma once

#include <optional>

#include "kiv/text/msdf/shape.h"

namespace kiv::text::msdf {

// The boundary of the region that shape fills by the non-zero rule, when that is not the
// shape itself: its edges cut where they cross one another (or themselves), the pieces
// with fill on both sides or on neither dropped, the others turned so that the fill lies
// on their positive side, and all joined into closed contours (each piece keeps its
// edge's colour: colour the boundary afresh). An outline that fills nothing gives a shape
// without contours. None when no piece is dropped (the contours do not overlap: the
// shape is its own boundary), and none too where the boundary cannot be found soundly: a
// contour that does not close, more crossings or work than the glyph-sized budgets
// allow, or pieces that do not join up.
std::optional<Shape> FilledBoundary(const Shape& shape);

namespace detail {
// The part of e from t0 to t1 (in 0..1) as an edge of the same kind and colour; with
// t0 > t1 it runs backwards.
Edge subEdge(const Edge& e, double t0, double t1);
}  // namespace detail

}  // namespace kiv::text::msdf
