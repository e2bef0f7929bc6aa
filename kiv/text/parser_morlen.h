// The built-in "morlen" parser over FreeType. Private to kiv/text: no public header
// includes this one, and FreeType's include path does not leave the package.
//
// An FT_Face is not thread-safe, so every parsed font guards its face with its own
// mutex; creating and destroying faces also takes the process-wide library lock.
// FreeType works y-up in 26.6 fixed point; this package works y-down in pixels.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "base/error.h"
#include "kiv/text/parser.h"

namespace kiv::text::detail {

// The largest size FreeType accepts, in 26.6 pixels: its ppem is a 16-bit value.
inline constexpr int64_t kMaxSize26_6 = int64_t{0xFFFF} << 6;

// FreeType's load flags for a hinting mode; anything other than Vertical or Full loads
// unhinted.
FT_Int32 loadFlags(Hinting hinting, bool scalable);

// An error carrying FreeType's description of err.
base::Error freetypeError(FT_Error err);

class morlenParsedFont final : public ParsedFont {
 public:
  // Takes ownership of face, which FreeType built over data.
  morlenParsedFont(FontData data, FT_Face face);
  ~morlenParsedFont() override;
  morlenParsedFont(const morlenParsedFont&) = delete;
  morlenParsedFont& operator=(const morlenParsedFont&) = delete;

  std::string FullName() const override { return fullName_; }
  double GlyphAdvance(GlyphID glyph, double ppem) const override;
  Rect GlyphBounds(GlyphID glyph, double ppem) const override;
  GlyphID GlyphIndex(char32_t r) const override;
  FontMetrics Metrics(double ppem) const override;
  std::string Name() const override { return name_; }
  int64_t NumGlyphs() const override { return numGlyphs_; }
  int64_t UnitsPerEm() const override { return unitsPerEm_; }

  // Every use of the face below needs the lock from Lock().
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mu_); }
  FT_Face faceLocked() const { return face_; }
  bool scalable() const { return scalable_; }
  // Whether the font has only bitmaps and they are colour (premultiplied BGRA) ones.
  bool colorBitmaps() const { return !scalable_ && color_; }
  // Whether a font of only bitmaps has a strike of exactly size26_6 (pixels × 64), which
  // it draws unscaled.
  bool exactStrike(int64_t size26_6) const;
  // Sizes the face to size26_6 (pixels × 64) at 72 dpi unless it is already that size. A
  // font of only bitmaps takes its strike nearest to that size (the larger of two equally
  // near), and every metric read through this class is scaled by strikeScaleLocked(), so
  // that the font measures at the size asked for; only the slot's own bitmap and metrics
  // stay in the strike's pixels.
  FT_Error setSizeLocked(int64_t size26_6) const;
  // The asked size over the strike's (1 for outline fonts and exact strikes).
  double strikeScaleLocked() const { return strikeScale_; }
  // The size of the selected strike in 26.6 pixels (0 for outline fonts).
  int64_t strikeSize26_6Locked() const { return strikeSize26_6_; }
  // Loads glyph into the face's slot at the current size, unless it is already there.
  // Colour bitmaps load as colour (FT_LOAD_COLOR).
  FT_Error loadGlyphLocked(GlyphID glyph, FT_Int32 flags) const;
  // Marks the slot as changed by the caller (an outline moved in place).
  void invalidateSlotLocked() const { slotValid_ = false; }
  GlyphID glyphIndexLocked(char32_t r) const;
  // A 26.6 metric of the current strike at the asked size (rounded), and in pixels.
  FT_Pos scaledLocked(FT_Pos v) const;
  double pixelsLocked(FT_Pos v) const;

  // What layout needs of a glyph at the current size, loaded with flags.
  struct GlyphMetrics {
    FT_Pos advance = 0;  // 26.6 pixels
    Rect bounds;         // pixels, y-down, relative to the origin
  };
  // The glyph's metrics at the current size with hinting's load flags, loaded once and
  // then kept (bounded), so that laying text out again does not reload its glyphs. None
  // when the glyph cannot be loaded.
  std::optional<GlyphMetrics> glyphMetricsLocked(GlyphID glyph, Hinting hinting) const;
  // The kerning of the pair at the current size in 26.6 pixels (unfitted without
  // hinting); 0 for fonts without kerning.
  FT_Pos kerningLocked(GlyphID left, GlyphID right, Hinting hinting) const;
  // What layout needs of ASCII characters (below 128) at one size with one hinting's
  // load flags: each one's glyph and metrics (none when the glyph cannot be loaded), and
  // the kerning of pairs, filled as asked for. asciiTablesLocked keeps them for the last
  // few (size, hinting) pairs used, so that laying ASCII text out reads tables; a table
  // stays valid while the lock is held and the face is not resized.
  struct asciiGlyph {
    GlyphID gid = 0;
    std::optional<GlyphMetrics> metrics;
  };
  class asciiTables {
   public:
    // r and the right and left characters are below 128.
    const asciiGlyph& Glyph(const morlenParsedFont& font, char32_t r) {
      if (!known_[r]) fill(font, r);
      return glyphs_[r];
    }
    FT_Pos Kerning(const morlenParsedFont& font, char32_t left, char32_t right) {
      if (kerning_ && left >= kFirstKerned && right >= kFirstKerned) {
        const int16_t k = kerning_[(left - kFirstKerned) * kKerned + (right - kFirstKerned)];
        if (k != kUnknown) return k;
      }
      return kerningSlow(font, left, right);
    }

   private:
    friend class morlenParsedFont;
    // Pairs of printable characters are kept, as 16-bit values (kerning is small).
    static constexpr char32_t kFirstKerned = 32;
    static constexpr size_t kKerned = 128 - kFirstKerned;
    static constexpr int16_t kUnknown = INT16_MIN;
    void fill(const morlenParsedFont& font, char32_t r);
    FT_Pos kerningSlow(const morlenParsedFont& font, char32_t left, char32_t right);
    int64_t size26_6_ = -1;
    Hinting hinting_ = Hinting::None;
    bool known_[128] = {};
    asciiGlyph glyphs_[128];
    std::unique_ptr<int16_t[]> kerning_;  // [left · kKerned + right]; kUnknown until asked
  };
  // The tables of the current size (set by setSizeLocked) and hinting.
  asciiTables& asciiTablesLocked(Hinting hinting) const;
  // A number no other parsed font of this process carries, for cache keys that must
  // not outlive the font or be confused with another font at the same address.
  uint64_t serial() const { return serial_; }

 private:
  FontData data_;  // FreeType reads from these bytes for the face's whole life
  FT_Face face_;
  std::string name_, fullName_;
  int64_t numGlyphs_ = 0, unitsPerEm_ = 0;
  bool scalable_ = false, color_ = false;
  // Each strike's y ppem in 26.6 pixels, in the face's own order (FT_Select_Size's index).
  std::vector<FT_Pos> strikePpem_;

  mutable std::mutex mu_;
  // What the face currently holds, so repeated queries at one size neither re-run the
  // font's size program nor reload the same glyph.
  mutable int64_t size26_6_ = -1;
  mutable double strikeScale_ = 1;
  mutable int64_t strikeSize26_6_ = 0;
  mutable bool slotValid_ = false;
  mutable GlyphID slotGlyph_ = 0;
  mutable FT_Int32 slotFlags_ = 0;
  // Glyph metrics by (26.6 size, hinting, glyph); emptied when it grows past its limit.
  mutable std::unordered_map<uint64_t, GlyphMetrics> metrics_;
  // The ASCII tables of the last few (size, hinting) pairs, the last used first.
  static constexpr size_t kAsciiTables = 4;
  mutable std::unique_ptr<asciiTables> ascii_[kAsciiTables];
  const uint64_t serial_;
};

class morlenParser final : public FontParser {
 public:
  base::Result<std::shared_ptr<ParsedFont>> Parse(FontData data) const override;
};

}  // namespace kiv::text::detail
