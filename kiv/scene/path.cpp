/*
 * Records a path as a verb list beside a flat float list. Each drawing call appends its verb, then
 * sends its coordinates through add, which also widens the bounds. MoveTo saves the subpath start
 * that Close later copies back to the cursor.
 */
#include "kiv/scene/path.h"

namespace kiv::scene {
namespace {

// a unless b is smaller; a NaN b therefore wins.
float min32(float a, float b) { return b > a ? a : b; }
float max32(float a, float b) { return b < a ? a : b; }

}  // namespace

Rect Rect::UnionPoint(float x, float y) const {
  // From kEmptyRect the first ordinary point sets all four sides: (1, 2) gives {1, 2, 1, 2}.
  return {min32(MinX, x), min32(MinY, y), max32(MaxX, x), max32(MaxY, y)};
}

Path::Path() {
  verbs_.reserve(16);
  points_.reserve(64);
}

void Path::add(float x, float y) {
  points_.push_back(x);
  points_.push_back(y);
  bounds_ = bounds_.UnionPoint(x, y);
}

Path& Path::MoveTo(float x, float y) {
  verbs_.push_back(PathVerb::MoveTo);
  add(x, y);
  start_[0] = cursor_[0] = x;
  start_[1] = cursor_[1] = y;
  return *this;
}

Path& Path::LineTo(float x, float y) {
  verbs_.push_back(PathVerb::LineTo);
  add(x, y);
  cursor_[0] = x;
  cursor_[1] = y;
  return *this;
}

Path& Path::QuadTo(float cx, float cy, float x, float y) {
  verbs_.push_back(PathVerb::QuadTo);
  add(cx, cy);
  add(x, y);
  cursor_[0] = x;
  cursor_[1] = y;
  return *this;
}

Path& Path::CubicTo(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  verbs_.push_back(PathVerb::CubicTo);
  add(c1x, c1y);
  add(c2x, c2y);
  add(x, y);
  cursor_[0] = x;
  cursor_[1] = y;
  return *this;
}

void Path::Close() {
  // No floats are added, matching VerbPointCount, so readers stay in step.
  verbs_.push_back(PathVerb::Close);
  cursor_[0] = start_[0];
  cursor_[1] = start_[1];
}

}  // namespace kiv::scene
