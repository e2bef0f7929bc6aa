// Measuring and CPU drawing of text with a Face.
//
//   auto [width, height] = text::Measure("Hello", face.get());
//   text::Draw(pixmap, "Hello", face.get(), image::Color16::FromRGBA8(0, 0, 0, 255), 10, 30);
#pragma once

#include <string_view>
#include <utility>

#include "kiv/internal/image/drawable.h"
#include "kiv/text/face.h"

namespace kiv::text {

// (width, height) of text: the face's Advance and its metrics' line height; (0, 0) for
// empty text or a null face. Tabs count as the face's Advance counts them.
std::pair<double, double> Measure(std::string_view text, const Face* face);

// Draws text with its baseline starting at (x, y) pixels, compositing colour (16-bit
// premultiplied) through each glyph's coverage over dst. Tabs become tab-width spaces.
// Nothing is drawn for empty text, a null face or a face whose font cannot be drawn.
void Draw(image::DrawableImage& dst, std::string_view text, const Face* face,
          image::Color16 colour, double x, double y);

}  // namespace kiv::text
