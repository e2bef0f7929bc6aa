// Font parsers and parsed fonts: the one door through which the package reads a font.
//
// A process-wide registry maps parser names to parsers. It holds one parser, "morlen",
// backed by the platform's TrueType/OpenType reader, and is read-only after start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/text/text.h"

namespace kiv::text {

// Font bytes shared, immutable, between a FontSource and the font parsed from them.
using FontData = std::shared_ptr<const std::vector<uint8_t>>;

// One parsed font. Sizes (ppem) are in pixels. Failures inside these methods are not
// reported: they give empty text, glyph 0 or zeros. Safe to use from several threads.
class ParsedFont {
 public:
  virtual ~ParsedFont() = default;

  // The full name (name-table entry 4), or empty text.
  virtual std::string FullName() const = 0;
  virtual double GlyphAdvance(GlyphID glyph, double ppem) const = 0;
  virtual Rect GlyphBounds(GlyphID glyph, double ppem) const = 0;
  // 0 when the font has no glyph for r.
  virtual GlyphID GlyphIndex(char32_t r) const = 0;
  virtual FontMetrics Metrics(double ppem) const = 0;
  // The family name (name-table entry 1), or empty text.
  virtual std::string Name() const = 0;
  virtual int64_t NumGlyphs() const = 0;
  virtual int64_t UnitsPerEm() const = 0;
};

class FontParser {
 public:
  virtual ~FontParser() = default;
  // The parsed font may keep data alive for as long as it lives.
  virtual base::Result<std::shared_ptr<ParsedFont>> Parse(FontData data) const = 0;
};

namespace detail {
// The registered parser of that name, or the "morlen" parser when none is.
const FontParser& getParser(std::string_view name);
}  // namespace detail

}  // namespace kiv::text
