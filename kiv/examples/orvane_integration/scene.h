// The demonstration's animated scene and its font set-up, kept apart from the program so
// that its tests and the frame benchmark draw exactly what the window shows.
//
//   kiv::examples::orvane_integration::Faces faces =
//       MakeFaces(loadFontSource(findSystemFont()));
//   renderFrame(*dc, elapsed, 800, 600, frame, faces);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kiv/context.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"

namespace kiv::examples::orvane_integration {

// The faces the scene writes with; all null when no font was loaded.
struct Faces {
  std::shared_ptr<text::Face> title;    // 28 px
  std::shared_ptr<text::Face> heading;  // 18 px
  std::shared_ptr<text::Face> body;     // 14 px

  bool loaded() const { return title != nullptr; }
};

struct RGB {
  double r = 0, g = 0, b = 0;
};

// Hue, saturation and value in 0..1 to red, green and blue in 0..1.
RGB hsvToRGB(double h, double s, double v);

// The fonts looked for, in order.
inline constexpr std::array<std::string_view, 10> kFontSearchList = {
    "C:\\Windows\\Fonts\\arial.ttf",
    "C:\\Windows\\Fonts\\calibri.ttf",
    "C:\\Windows\\Fonts\\segoeui.ttf",
    "/Library/Fonts/Arial.ttf",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "/System/Library/Fonts/Supplemental/Courier New.ttf",
    "/System/Library/Fonts/Monaco.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/liberation/LiberationSans-Regular.ttf",
};

// The first path of candidates that exists, or "".
std::string findSystemFont(std::span<const std::string_view> candidates = kFontSearchList);

// Loads the font at path, logging the outcome; null for an empty path or a failed load.
std::shared_ptr<text::FontSource> loadFontSource(const std::string& path);

// The scene's three faces of source; empty for a null source.
Faces MakeFaces(const std::shared_ptr<text::FontSource>& source);

// Draws one frame into dc at logical size width x height, elapsed seconds after start.
void renderFrame(Context& dc, double elapsed, int64_t width, int64_t height, int64_t frame,
                 const Faces& faces);

// Where the scene puts things, for checks of the drawn pixels (logical units).
struct RingDot {
  double x = 0, y = 0;  // centre
  double angle = 0;     // radians around the ring
  double radius = 0;
};
inline constexpr double kRingRadius = 120;
RingDot ringDot(int64_t i, double elapsed, int64_t width, int64_t height);

}  // namespace kiv::examples::orvane_integration
