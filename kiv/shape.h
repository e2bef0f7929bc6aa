// Structural recognition of the library's own circle, ellipse, rectangle and rounded-
// rectangle layouts in a device-space path, so that they can be drawn analytically.
//
//   kiv::DetectedShape s = kiv::DetectShape(device_path);
//   if (s.Kind == kiv::ShapeKind::Circle) DrawDisc(s.CenterX, s.CenterY, s.RadiusX);
//
// Only the builders' orientation under axis scaling and translation is accepted; one
// absolute tolerance of 0.001 (device pixels) applies to every comparison.
#pragma once

#include <cstdint>

#include "kiv/path.h"

namespace kiv {

enum class ShapeKind : int64_t { Unknown = 0, Circle = 1, Ellipse = 2, Rect = 3, RRect = 4 };

struct DetectedShape {
  ShapeKind Kind = ShapeKind::Unknown;
  double CenterX = 0, CenterY = 0;  // centre, or centre of the bounds
  double RadiusX = 0, RadiusY = 0;  // circle and ellipse
  double Width = 0, Height = 0;     // rectangle and rounded rectangle
  double CornerRadius = 0;          // rounded rectangle

  friend constexpr bool operator==(const DetectedShape&, const DetectedShape&) = default;
};

// Never fails and never changes the path; anything not recognised is ShapeKind::Unknown
// with every other field 0.
DetectedShape DetectShape(const Path& path);

// False when DetectShape(path) certainly finds no shape whose width and height both reach
// minSide (device pixels); true otherwise. A bounds check a fraction of DetectShape's
// cost, for callers that take only shapes of some size.
bool MayDetectShapeOfSide(const Path& path, double minSide);

}  // namespace kiv
