// The single-precision path that the CPU coverage fillers flatten: a verb list, a flat
// list of float coordinates and a running bounding box that includes control points.
//
//   kiv::scene::Path p;
//   p.MoveTo(1, 2).QuadTo(10, -5, 4, 4).Close();
//   // Verbs(): MoveTo, QuadTo, Close; Points(): 1, 2, 10, -5, 4, 4
//
// Readers walk Verbs() and Points() together, consuming each verb's count of floats
// (VerbPointCount). Any sequence of calls is accepted.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kiv::scene {

enum class PathVerb : uint8_t { MoveTo = 0, LineTo = 1, QuadTo = 2, CubicTo = 3, Close = 4 };

// Floats that follow a verb in Points(): 2, 2, 4, 6 and 0.
constexpr int VerbPointCount(PathVerb v) {
  switch (v) {
    case PathVerb::MoveTo:
    case PathVerb::LineTo: return 2;
    case PathVerb::QuadTo: return 4;
    case PathVerb::CubicTo: return 6;
    case PathVerb::Close: return 0;
  }
  return 0;
}

enum class FillStyle : uint32_t { NonZero = 0, EvenOdd = 1 };

struct Rect {
  float MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;

  // Widened by (x, y). A NaN coordinate replaces the side it is compared with.
  Rect UnionPoint(float x, float y) const;

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// The bounds of a path with no points yet.
inline constexpr Rect kEmptyRect{3.4028235e38f, 3.4028235e38f, -3.4028235e38f, -3.4028235e38f};

// (x, y) -> (A·x + B·y + C, D·x + E·y + F) in single precision.
struct Affine {
  float A = 0, B = 0, C = 0, D = 0, E = 0, F = 0;

  std::pair<float, float> TransformPoint(float x, float y) const {
    return {A * x + B * y + C, D * x + E * y + F};
  }
  friend constexpr bool operator==(const Affine&, const Affine&) = default;
};

inline constexpr Affine IdentityAffine{1, 0, 0, 0, 1, 0};

class Path {
 public:
  // Room for 16 verbs and 64 floats; empty bounds; start and cursor at (0, 0).
  Path();

  Path& MoveTo(float x, float y);
  Path& LineTo(float x, float y);
  Path& QuadTo(float cx, float cy, float x, float y);
  Path& CubicTo(float c1x, float c1y, float c2x, float c2y, float x, float y);
  // The cursor returns to the subpath's start; the bounds do not change.
  void Close();

  bool IsEmpty() const { return verbs_.empty(); }
  const std::vector<PathVerb>& Verbs() const { return verbs_; }
  const std::vector<float>& Points() const { return points_; }
  // Union of every point appended, control points included.
  Rect Bounds() const { return bounds_; }
  float StartX() const { return start_[0]; }
  float StartY() const { return start_[1]; }
  float CursorX() const { return cursor_[0]; }
  float CursorY() const { return cursor_[1]; }

 private:
  void add(float x, float y);

  std::vector<PathVerb> verbs_;
  std::vector<float> points_;
  Rect bounds_ = kEmptyRect;
  float start_[2] = {0, 0};
  float cursor_[2] = {0, 0};
};

inline Path NewPath() { return Path(); }

}  // namespace kiv::scene
