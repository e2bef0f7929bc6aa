#include "kiv/text/parser_morlen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include FT_TRUETYPE_TABLES_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include "base/numeric.h"
#include "base/text.h"

namespace kiv::text::detail {
namespace {

// FreeType's own descriptions of its error codes (the documented way to get them when
// the library is built without error strings).
#undef FTERRORS_H_
#define FT_ERROR_START_LIST {
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_END_LIST \
  { 0, nullptr }          \
  }                       \
  ;
struct FreeTypeErrorText {
  int code;
  const char* text;
};
const FreeTypeErrorText kFreeTypeErrors[] =
#include FT_ERRORS_H

// One FT_Library for the process. It is never destroyed: parsed fonts may outlive every
// other static object.
struct Library {
  FT_Library lib = nullptr;
  FT_Error initError = 0;
  std::mutex mu;  // FT_New_Face and FT_Done_Face change the library's face lists
};

Library& library() {
  static Library* const lib = [] {
    auto* l = new Library;
    l->initError = FT_Init_FreeType(&l->lib);
    return l;
  }();
  return *lib;
}

// Name-table text: UTF-16BE for the Unicode and Windows platforms, single-byte for
// Macintosh Roman (only its ASCII half is decoded; other bytes become U+FFFD).
std::string decodeName(const FT_SfntName& n) {
  std::string out;
  if (n.platform_id == TT_PLATFORM_MACINTOSH) {
    for (FT_UInt i = 0; i < n.string_len; i++) {
      base::AppendRune(out, n.string[i] < 0x80 ? char32_t{n.string[i]} : base::kReplacementChar);
    }
    return out;
  }
  for (FT_UInt i = 0; i + 1 < n.string_len; i += 2) {
    char32_t u = char32_t{n.string[i]} << 8 | n.string[i + 1];
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < n.string_len) {
      char32_t lo = char32_t{n.string[i + 2]} << 8 | n.string[i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    base::AppendRune(out, u);  // an unpaired surrogate becomes U+FFFD
  }
  return out;
}

// Prefers US English Windows names, then other Unicode records, then Macintosh Roman.
int nameScore(const FT_SfntName& n) {
  if (n.platform_id == TT_PLATFORM_MICROSOFT &&
      (n.encoding_id == TT_MS_ID_UNICODE_CS || n.encoding_id == TT_MS_ID_UCS_4)) {
    return n.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES ? 4 : 3;
  }
  if (n.platform_id == TT_PLATFORM_APPLE_UNICODE) return 2;
  if (n.platform_id == TT_PLATFORM_MACINTOSH && n.encoding_id == TT_MAC_ID_ROMAN) return 1;
  return 0;
}

std::string readName(FT_Face face, FT_UShort nameID) {
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  int best = 0;
  std::string name;
  for (FT_UInt i = 0; i < count; i++) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != nameID) continue;
    int score = nameScore(n);
    if (score <= best) continue;
    best = score;
    name = decodeName(n);
  }
  return name;
}

// ppem × 64 truncated, or -1 when FreeType cannot take that size.
int64_t size26_6(double ppem) {
  int64_t s = base::SaturatingCast<int64_t>(ppem * 64);
  return s > 0 && s <= kMaxSize26_6 ? s : -1;
}

uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// FreeType reads tables lazily and skips directory entries that point past the end of
// the data, so a truncated font would open and then fail glyph by glyph. Checking the
// directory up front turns truncation into a parse error. Formats other than plain sfnt
// and collections (WOFF, WOFF2) are left to FreeType, which checks their sizes itself.
std::optional<std::string> checkTableDirectory(std::span<const uint8_t> d) {
  if (d.size() < 12) return std::nullopt;
  uint64_t dir = 0;
  const uint32_t tag = be32(d, 0);
  if (tag == 0x74746366) {  // "ttcf"
    if (d.size() < 16) return std::nullopt;
    if (be32(d, 8) == 0) return "font collection holds no fonts";
    dir = be32(d, 12);
  } else if (tag != 0x00010000 && tag != 0x74727565 && tag != 0x4F54544F && tag != 0x74797031) {
    return std::nullopt;  // not a TrueType 1.0, "true", "OTTO" or "typ1" font
  }
  if (dir + 12 > d.size()) return "table directory extends past the end of the data";
  const uint64_t count = uint64_t{d[dir + 4]} << 8 | d[dir + 5];
  if (dir + 12 + 16 * count > d.size()) return "table directory extends past the end of the data";
  for (uint64_t i = 0; i < count; i++) {
    const size_t rec = static_cast<size_t>(dir + 12 + 16 * i);
    const uint64_t offset = be32(d, rec + 8), length = be32(d, rec + 12);
    if (offset + length > d.size()) {
      std::string name(reinterpret_cast<const char*>(&d[rec]), 4);
      return fmt::format("table {} extends past the end of the data", base::Quote(name));
    }
  }
  return std::nullopt;
}

}  // namespace

FT_Int32 loadFlags(Hinting hinting, bool scalable) {
  FT_Int32 flags = FT_LOAD_NO_HINTING;
  if (hinting == Hinting::Vertical) flags = FT_LOAD_TARGET_LIGHT;
  if (hinting == Hinting::Full) flags = FT_LOAD_TARGET_NORMAL;
  // Scalable fonts are drawn from their outlines even where they carry bitmaps.
  if (scalable) flags |= FT_LOAD_NO_BITMAP;
  return flags;
}

base::Error freetypeError(FT_Error err) {
  for (const FreeTypeErrorText& e : kFreeTypeErrors) {
    if (e.text != nullptr && e.code == FT_ERROR_BASE(err)) return base::NewError(e.text);
  }
  return base::NewError(fmt::format("FreeType error {:#x}", err));
}

namespace {
std::atomic<uint64_t> nextSerial{1};
// Bounds the metrics a font keeps: a few hundred glyphs at a few dozen sizes.
constexpr size_t kMaxKeptMetrics = 16384;
}  // namespace

morlenParsedFont::morlenParsedFont(FontData data, FT_Face face)
    : data_(std::move(data)), face_(face), serial_(nextSerial.fetch_add(1)) {
  name_ = readName(face_, TT_NAME_ID_FONT_FAMILY);
  fullName_ = readName(face_, TT_NAME_ID_FULL_NAME);
  numGlyphs_ = face_->num_glyphs;
  unitsPerEm_ = face_->units_per_EM;
  scalable_ = FT_IS_SCALABLE(face_);
  color_ = FT_HAS_COLOR(face_);
  for (FT_Int i = 0; i < face_->num_fixed_sizes; ++i) {
    strikePpem_.push_back(face_->available_sizes[i].y_ppem);
  }
}

morlenParsedFont::~morlenParsedFont() {
  std::lock_guard lock(library().mu);
  FT_Done_Face(face_);
}

bool morlenParsedFont::exactStrike(int64_t s) const {
  return !scalable_ && std::find(strikePpem_.begin(), strikePpem_.end(), s) != strikePpem_.end();
}

FT_Error morlenParsedFont::setSizeLocked(int64_t s) const {
  if (s <= 0 || s > kMaxSize26_6) return FT_Err_Invalid_Pixel_Size;
  if (s == size26_6_) return 0;
  slotValid_ = false;
  size26_6_ = -1;
  strikeScale_ = 1;
  strikeSize26_6_ = 0;
  if (scalable_ || strikePpem_.empty()) {
    FT_Error err = FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(s), 72, 72);
    if (err == 0) size26_6_ = s;
    return err;
  }
  // The nearest strike, the larger of two equally near: shrinking keeps a glyph's strokes
  // where enlarging would smear them.
  std::optional<size_t> best;
  for (size_t i = 0; i < strikePpem_.size(); ++i) {
    const FT_Pos ppem = strikePpem_[i];
    if (ppem <= 0) continue;
    if (!best) {
      best = i;
      continue;
    }
    const FT_Pos have = strikePpem_[*best];
    const int64_t d = std::abs(ppem - s), dHave = std::abs(have - s);
    if (d < dHave || (d == dHave && ppem > have)) best = i;
  }
  if (!best) return FT_Err_Invalid_Pixel_Size;
  if (FT_Error err = FT_Select_Size(face_, static_cast<FT_Int>(*best)); err != 0) return err;
  strikeSize26_6_ = strikePpem_[*best];
  strikeScale_ = static_cast<double>(s) / static_cast<double>(strikeSize26_6_);
  size26_6_ = s;
  return 0;
}

FT_Pos morlenParsedFont::scaledLocked(FT_Pos v) const {
  if (strikeScale_ == 1) return v;
  return base::SaturatingCast<FT_Pos>(std::round(static_cast<double>(v) * strikeScale_));
}

double morlenParsedFont::pixelsLocked(FT_Pos v) const {
  return static_cast<double>(v) / 64 * strikeScale_;
}

FT_Error morlenParsedFont::loadGlyphLocked(GlyphID glyph, FT_Int32 flags) const {
  if (colorBitmaps()) flags |= FT_LOAD_COLOR;
  if (slotValid_ && slotGlyph_ == glyph && slotFlags_ == flags) return 0;
  slotValid_ = false;
  FT_Error err = FT_Load_Glyph(face_, glyph, flags);
  if (err != 0) return err;
  slotValid_ = true;
  slotGlyph_ = glyph;
  slotFlags_ = flags;
  return 0;
}

std::optional<morlenParsedFont::GlyphMetrics> morlenParsedFont::glyphMetricsLocked(
    GlyphID glyph, Hinting hinting) const {
  const uint64_t key = static_cast<uint64_t>(size26_6_) << 20 |
                       static_cast<uint64_t>(hinting) << 16 | glyph;
  if (auto it = metrics_.find(key); it != metrics_.end()) return it->second;
  if (loadGlyphLocked(glyph, loadFlags(hinting, scalable_)) != 0) return std::nullopt;
  const FT_GlyphSlot slot = face_->glyph;
  const FT_Glyph_Metrics& m = slot->metrics;
  GlyphMetrics out;
  out.advance = scaledLocked(slot->advance.x);
  out.bounds = Rect{
      .MinX = pixelsLocked(m.horiBearingX),
      .MinY = pixelsLocked(-m.horiBearingY),
      .MaxX = pixelsLocked(m.horiBearingX + m.width),
      .MaxY = pixelsLocked(m.height - m.horiBearingY),
  };
  if (metrics_.size() >= kMaxKeptMetrics) metrics_.clear();
  metrics_.emplace(key, out);
  return out;
}

morlenParsedFont::asciiTables& morlenParsedFont::asciiTablesLocked(Hinting hinting) const {
  if (ascii_[0] && ascii_[0]->size26_6_ == size26_6_ && ascii_[0]->hinting_ == hinting) {
    return *ascii_[0];
  }
  size_t i = 1;
  while (i < kAsciiTables && ascii_[i] &&
         (ascii_[i]->size26_6_ != size26_6_ || ascii_[i]->hinting_ != hinting)) {
    ++i;
  }
  if (i == kAsciiTables || !ascii_[i]) {
    // Not kept: a fresh table in the least recently used place.
    i = std::min(i, kAsciiTables - 1);
    ascii_[i] = std::make_unique<asciiTables>();
    ascii_[i]->size26_6_ = size26_6_;
    ascii_[i]->hinting_ = hinting;
  }
  std::rotate(ascii_, ascii_ + i, ascii_ + i + 1);  // the last used first
  return *ascii_[0];
}

void morlenParsedFont::asciiTables::fill(const morlenParsedFont& font, char32_t r) {
  glyphs_[r].gid = font.glyphIndexLocked(r);
  glyphs_[r].metrics = font.glyphMetricsLocked(glyphs_[r].gid, hinting_);
  known_[r] = true;
}

FT_Pos morlenParsedFont::asciiTables::kerningSlow(const morlenParsedFont& font, char32_t left,
                                                  char32_t right) {
  if (!FT_HAS_KERNING(font.face_)) return 0;
  const FT_Pos k = font.kerningLocked(Glyph(font, left).gid, Glyph(font, right).gid, hinting_);
  // Values an int16 cannot hold, and pairs with a control character, are asked for each
  // time.
  if (left < kFirstKerned || right < kFirstKerned || k <= kUnknown ||
      k > std::numeric_limits<int16_t>::max()) {
    return k;
  }
  if (!kerning_) {
    kerning_ = std::make_unique<int16_t[]>(kKerned * kKerned);
    std::fill_n(kerning_.get(), kKerned * kKerned, kUnknown);
  }
  kerning_[(left - kFirstKerned) * kKerned + (right - kFirstKerned)] = static_cast<int16_t>(k);
  return k;
}

FT_Pos morlenParsedFont::kerningLocked(GlyphID left, GlyphID right, Hinting hinting) const {
  if (!FT_HAS_KERNING(face_)) return 0;
  FT_Vector kern;
  const FT_UInt mode = hinting == Hinting::None ? FT_KERNING_UNFITTED : FT_KERNING_DEFAULT;
  if (FT_Get_Kerning(face_, left, right, mode, &kern) != 0) return 0;
  return scaledLocked(kern.x);
}

GlyphID morlenParsedFont::glyphIndexLocked(char32_t r) const {
  if (r > base::kMaxRune) return 0;
  FT_UInt g = FT_Get_Char_Index(face_, r);
  return g <= std::numeric_limits<GlyphID>::max() ? static_cast<GlyphID>(g) : 0;
}

GlyphID morlenParsedFont::GlyphIndex(char32_t r) const {
  auto lock = Lock();
  return glyphIndexLocked(r);
}

double morlenParsedFont::GlyphAdvance(GlyphID glyph, double ppem) const {
  auto lock = Lock();
  if (setSizeLocked(size26_6(ppem)) != 0) return 0;
  if (loadGlyphLocked(glyph, loadFlags(Hinting::Full, scalable_)) != 0) return 0;
  return pixelsLocked(face_->glyph->advance.x);
}

Rect morlenParsedFont::GlyphBounds(GlyphID glyph, double ppem) const {
  auto lock = Lock();
  if (setSizeLocked(size26_6(ppem)) != 0) return {};
  if (loadGlyphLocked(glyph, loadFlags(Hinting::Full, scalable_)) != 0) return {};
  const FT_Glyph_Metrics& m = face_->glyph->metrics;
  // FreeType's bearings are y-up; the box is y-down.
  return Rect{
      .MinX = pixelsLocked(m.horiBearingX),
      .MinY = pixelsLocked(-m.horiBearingY),
      .MaxX = pixelsLocked(m.horiBearingX + m.width),
      .MaxY = pixelsLocked(m.height - m.horiBearingY),
  };
}

FontMetrics morlenParsedFont::Metrics(double ppem) const {
  auto lock = Lock();
  if (setSizeLocked(size26_6(ppem)) != 0) return {};
  const FT_Size_Metrics& sm = face_->size->metrics;
  FontMetrics m;
  m.Ascent = pixelsLocked(sm.ascender);
  m.Descent = pixelsLocked(-sm.descender);
  m.LineGap = pixelsLocked(sm.height) - m.Ascent - m.Descent;

  // x-height and cap height come from OS/2 version 2 and later; older fonts measure the
  // tops of "x" and "H".
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face_, FT_SFNT_OS2));
  auto fromTable = [&](FT_Short units) {
    FT_Pos v = FT_MulFix(units, sm.y_scale);
    return pixelsLocked((v + 32) & -64);
  };
  auto fromGlyph = [&](char32_t r) {
    GlyphID g = glyphIndexLocked(r);
    if (g == 0 || loadGlyphLocked(g, loadFlags(Hinting::Full, scalable_)) != 0) return 0.0;
    return pixelsLocked(face_->glyph->metrics.horiBearingY);
  };
  bool hasHeights = os2 != nullptr && os2->version >= 2 && os2->version != 0xFFFF;
  m.XHeight = hasHeights && os2->sxHeight > 0 ? fromTable(os2->sxHeight) : fromGlyph(U'x');
  m.CapHeight = hasHeights && os2->sCapHeight > 0 ? fromTable(os2->sCapHeight) : fromGlyph(U'H');
  return m;
}

base::Result<std::shared_ptr<ParsedFont>> morlenParser::Parse(FontData data) const {
  if (!data || data->empty()) {
    return base::Errorf("text: failed to parse font: {}", ErrEmptyFontData);
  }
  if (data->size() > static_cast<size_t>(std::numeric_limits<FT_Long>::max())) {
    return base::Errorf("text: failed to parse font: {}", freetypeError(FT_Err_Invalid_Argument));
  }
  if (auto problem = checkTableDirectory(*data)) {
    return base::Errorf("text: failed to parse font: {}", base::NewError(*problem));
  }
  Library& lib = library();
  FT_Face face = nullptr;
  {
    std::lock_guard lock(lib.mu);
    if (lib.initError != 0) {
      return base::Errorf("text: failed to parse font: {}", freetypeError(lib.initError));
    }
    FT_Error err = FT_New_Memory_Face(lib.lib, data->data(), static_cast<FT_Long>(data->size()),
                                      0, &face);
    if (err != 0) return base::Errorf("text: failed to parse font: {}", freetypeError(err));
    if (!FT_IS_SFNT(face)) {
      FT_Done_Face(face);
      return base::Errorf("text: failed to parse font: {}",
                          base::NewError("not a TrueType or OpenType font"));
    }
  }
  return std::make_shared<morlenParsedFont>(std::move(data), face);
}

}  // namespace kiv::text::detail
