// Conversion of the 2D library's paths, shapes and paints into the compute tier's fills.
//
//   tilecompute::PathDef def = convertPathToPathDef(&path, &paint);
//
// Every subpath is closed; curves are flattened with Euler spirals. Elements with a
// non-finite coordinate are dropped whole (the current point stays), as the analytic
// filler drops them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kiv/internal/gpu/tilecompute/records.h"
#include "kiv/paint.h"
#include "kiv/path.h"
#include "kiv/shape.h"

namespace kiv::internal::gpu {

// The paint's colour with straight alpha: opaque black without a brush, else the
// brush's colour at (0, 0).
RGBA getColorFromPaint(const Paint& paint);
// R, G, B, A bytes: v = c · 255 + 0.5 clamped to 0..255 and truncated; opaque black for
// no paint.
std::array<uint8_t, 4> extractColorU8(const Paint* paint);
// A null or empty path gives the empty PathDef without consulting the paint.
tilecompute::PathDef convertPathToPathDef(const kiv::Path* path, const Paint* paint);
// The shape's outline as a path (circle, ellipse, rectangle, rounded rectangle); none for
// another kind.
std::optional<kiv::Path> shapePath(const DetectedShape& shape);
tilecompute::PathDef convertShapeToPathDef(const DetectedShape& shape, const Paint* paint);

}  // namespace kiv::internal::gpu
