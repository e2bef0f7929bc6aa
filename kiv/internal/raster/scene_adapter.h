// A PathLike over verb and point lists built elsewhere.
#pragma once

#include <span>
#include <vector>

#include "kiv/internal/raster/path_like.h"

namespace kiv::raster {

// Owns both lists and lends views of them: a span from Points or Verbs is valid only while this
// adapter lives and is not assigned to.
class ScenePathAdapter final : public PathLike {
 public:
  ScenePathAdapter(bool isEmpty, std::vector<PathVerb> verbs, std::vector<float> points)
      : isEmpty_(isEmpty), verbs_(std::move(verbs)), points_(std::move(points)) {}

  // Returns the caller's flag as given; it is not derived from the lists, so the caller keeps them
  // in agreement.
  bool IsEmpty() const override { return isEmpty_; }
  std::span<const float> Points() const override { return points_; }
  std::span<const PathVerb> Verbs() const override { return verbs_; }

 private:
  bool isEmpty_;
  std::vector<PathVerb> verbs_;
  std::vector<float> points_;  // x, y pairs in device pixels
};

// Lists passed as rvalues are moved through to the adapter; an lvalue is copied once.
inline ScenePathAdapter NewScenePathAdapter(bool isEmpty, std::vector<PathVerb> verbs,
                                            std::vector<float> points) {
  return ScenePathAdapter(isEmpty, std::move(verbs), std::move(points));
}

}  // namespace kiv::raster
