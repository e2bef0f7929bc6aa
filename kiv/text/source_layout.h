// The one layout of a single-source face: what Face::Glyphs yields, what Advance and
// Measure sum and where Draw puts each glyph. Private to kiv/text.
//
// Per character the glyph is loaded with the face's hinting, kerned against the previous
// glyph and placed at the pen, which then moves by the glyph's advance; all in 26.6
// pixels, as the font reader works, so that every route lands glyphs on the same
// positions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/numeric.h"
#include "base/text.h"
#include "kiv/text/parser_morlen.h"
#include "kiv/text/source_face.h"

namespace kiv::text::detail {

// One laid-out glyph.
struct laidGlyph {
  char32_t rune = 0;
  GlyphID gid = 0;
  int64_t pen = 0;      // 26.6 x of the origin, kerning applied
  int64_t advance = 0;  // 26.6; a tab's is the space's times the tab width
  Rect bounds;          // relative to the origin; empty for a tab
  int64_t index = 0;    // byte offsets as Glyph::Index and Glyph::Cluster count them
  int64_t cluster = 0;
};

// Pen positions stay far inside int64 so that position arithmetic cannot overflow.
inline constexpr int64_t kMaxDot = int64_t{1} << 50;
inline int64_t clampDot(int64_t v) { return std::clamp(v, -kMaxDot, kMaxDot); }

// The hinting a face's configuration asks for, as one of the three known modes.
inline Hinting layoutHinting(const sourceFace& face) {
  const Hinting h = face.config().hinting;
  return h == Hinting::None ? Hinting::None : h == Hinting::Vertical ? Hinting::Vertical
                                                                      : Hinting::Full;
}

// The face's size in 26.6 pixels, rounded, at least 1/64.
inline int64_t layoutSize26_6(const sourceFace& face) {
  return std::max<int64_t>(1, base::SaturatingCast<int64_t>(face.Size() * 64 + 0.5));
}

// Lays text out from the pen at dotX (26.6), calling onGlyph(const laidGlyph&) for each
// glyph with no lock held; onGlyph returns false to stop. Characters below 32 other than
// the tab give no glyph; a tab is one glyph with tab-width spaces' advance. Returns the
// final pen, or none when the font cannot take the face's size.
//
// Glyphs are laid out a batch at a time under one hold of the font's lock, ASCII from
// the font's tables, and handed to onGlyph after the lock is released.
template <class OnGlyph>
std::optional<int64_t> layoutSourceFace(std::string_view text, const sourceFace& face,
                                        const morlenParsedFont& font, int64_t dotX,
                                        OnGlyph&& onGlyph) {
  const int64_t size26_6 = layoutSize26_6(face);
  const Hinting hinting = layoutHinting(face);
  const int64_t tabWidth =
      std::max<int64_t>(0, detail::globalTabWidth.load(std::memory_order_relaxed));
  constexpr size_t kBatch = 32;
  // Left uninitialised: each glyph is written whole before it is read, and a short label
  // need not clear the whole batch.
  union slot {
    slot() {}
    laidGlyph glyph;
  };
  slot slots[kBatch];
  bool havePrev = false;
  GlyphID prev = 0;
  char32_t prevRune = 0;  // the character looked up for prev
  int64_t index = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    bool sizeFailed = false;
    {
      std::unique_lock<std::mutex> lock;
      morlenParsedFont::asciiTables* ascii = nullptr;  // valid while the lock is held
      while (n < kBatch && i < text.size()) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        const base::DecodedRune d =
            b0 < 0x80 ? base::DecodedRune{b0, 1} : base::DecodeRune(text.substr(i));
        const size_t offset = i;
        i += d.size;
        const int64_t runeBytes =
            d.rune < 0x80 ? 1 : d.rune < 0x800 ? 2 : d.rune < 0x10000 ? 3 : 4;
        if (d.rune < 32 && d.rune != U'\t') {
          index += runeBytes;
          continue;
        }
        if (!lock.owns_lock()) {
          lock = font.Lock();
          if (font.setSizeLocked(size26_6) != 0) {
            sizeFailed = true;
            break;
          }
        }
        slots[n].glyph = laidGlyph{};
        laidGlyph& g = slots[n].glyph;
        const char32_t looked = d.rune == U'\t' ? U' ' : d.rune;
        // The glyph's metrics: the ASCII table's own, or those looked up into other.
        const morlenParsedFont::GlyphMetrics* m = nullptr;
        std::optional<morlenParsedFont::GlyphMetrics> other;
        if (looked < 128) {
          if (ascii == nullptr) ascii = &font.asciiTablesLocked(hinting);
          const morlenParsedFont::asciiGlyph& a = ascii->Glyph(font, looked);
          g.gid = a.gid;
          if (havePrev) {
            dotX = clampDot(dotX + (prevRune < 128 ? ascii->Kerning(font, prevRune, looked)
                                                   : font.kerningLocked(prev, g.gid, hinting)));
          }
          if (a.metrics) m = &*a.metrics;
        } else {
          g.gid = font.glyphIndexLocked(looked);
          if (havePrev) dotX = clampDot(dotX + font.kerningLocked(prev, g.gid, hinting));
          other = font.glyphMetricsLocked(g.gid, hinting);
          if (other) m = &*other;
        }
        if (m == nullptr) {
          index += runeBytes;
          continue;
        }
        g.advance = m->advance;
        if (d.rune == U'\t') {
          g.advance *= tabWidth;
        } else {
          g.bounds = m->bounds;
        }
        g.rune = d.rune;
        g.pen = dotX;
        g.index = index;
        g.cluster = static_cast<int64_t>(offset);
        ++n;
        index += runeBytes;
        dotX = clampDot(dotX + g.advance);
        prev = g.gid;
        prevRune = looked;
        havePrev = true;
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const laidGlyph& g = slots[k].glyph;
      if (!onGlyph(g)) return g.pen;
    }
    if (sizeFailed) return std::nullopt;
  }
  return dotX;
}

inline const morlenParsedFont* morlenFont(const std::shared_ptr<ParsedFont>& parsed) {
  return dynamic_cast<const morlenParsedFont*>(parsed.get());
}

}  // namespace kiv::text::detail
