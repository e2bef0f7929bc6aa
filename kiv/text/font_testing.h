// Shared pieces of the text package's tests: locating the reference font, a plain
// 16-bit image, FreeType as the oracle, and byte-level font patching.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <gtest/gtest.h>

#include "kiv/internal/image/drawable.h"
#include "kiv/text/font_source.h"
#include "kiv/text/outline.h"

namespace kiv::text::testing {

inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kDejaVuSansBold =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// Fonts of the other outline kinds: CFF, variable (two with equal names), a CJK
// collection and a bitmap-only font.
inline constexpr const char* kFreeSansOTF = "/usr/share/fonts/opentype/freefont/FreeSans.otf";
inline constexpr const char* kInterVar = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";
inline constexpr const char* kInterRoman =
    "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
inline constexpr const char* kInterItalic =
    "/usr/share/fonts/truetype/inter-vf/Inter-italic.var.ttf";
inline constexpr const char* kWQYMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
// Strikes of 12, 14, 16, 18, 20, 22, 24, 28 and 32 pixels.
inline constexpr const char* kTerminusBitmaps =
    "/usr/share/fonts/opentype/terminus/terminus-normal.otb";
// Colour strikes (PNG images) of 109 pixels only.
inline constexpr const char* kNotoColorEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// A test that needs a font fails under CI when the font is missing and skips otherwise.
#define KIV_TEXT_REQUIRE_FONT(path)                                                       \
  do {                                                                                    \
    if (!std::filesystem::exists(path)) {                                                 \
      if (std::getenv("CI") != nullptr) {                                                 \
        FAIL() << "font " << (path) << " is missing; scripts/setup installs it";          \
      }                                                                                   \
      GTEST_SKIP() << "font " << (path) << " not found; scripts/setup installs it";       \
    }                                                                                     \
  } while (0)

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::shared_ptr<FontSource> LoadFont(const std::string& path) {
  auto source = NewFontSourceFromFile(path);
  EXPECT_TRUE(source.has_value()) << (source ? "" : source.error().Message());
  return source ? *source : nullptr;
}

// The unhinted outlines of chars in the font at path, at size pixels, in order (a test
// failure, and none, where the font or an outline cannot be read).
inline std::vector<GlyphOutline> CharOutlines(const std::string& path, std::u32string_view chars,
                                              double size) {
  std::vector<GlyphOutline> out;
  auto source = LoadFont(path);
  if (source == nullptr) return out;
  auto extractor = NewOutlineExtractor();
  for (const char32_t ch : chars) {
    auto o = extractor->ExtractOutline(*source->Parsed(), source->Parsed()->GlyphIndex(ch), size);
    EXPECT_TRUE(o.has_value()) << "char " << static_cast<uint32_t>(ch);
    if (!o.has_value()) return {};
    out.push_back(std::move(*o));
  }
  return out;
}

// A plain image of 16-bit premultiplied pixels.
class TestImage : public image::DrawableImage {
 public:
  TestImage(int64_t w, int64_t h, image::Color16 fill = {})
      : w_(w), h_(h), pix_(static_cast<size_t>(w * h), fill) {}
  image::Rectangle Bounds() const override { return {0, 0, w_, h_}; }
  image::Color16 At(int64_t x, int64_t y) const override {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return {};
    return pix_[static_cast<size_t>(y * w_ + x)];
  }
  void Set(int64_t x, int64_t y, image::Color16 c) override {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    pix_[static_cast<size_t>(y * w_ + x)] = c;
  }
  int64_t Width() const { return w_; }
  int64_t Height() const { return h_; }
  bool operator==(const TestImage& o) const { return w_ == o.w_ && h_ == o.h_ && pix_ == o.pix_; }

 private:
  int64_t w_, h_;
  std::vector<image::Color16> pix_;
};

// A FreeType face opened directly, as the reference the package is compared with.
class FTReference {
 public:
  explicit FTReference(const std::string& path) {
    EXPECT_EQ(FT_Init_FreeType(&lib_), 0);
    EXPECT_EQ(FT_New_Face(lib_, path.c_str(), 0, &face_), 0);
  }
  ~FTReference() {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (lib_ != nullptr) FT_Done_FreeType(lib_);
  }
  FTReference(const FTReference&) = delete;
  FTReference& operator=(const FTReference&) = delete;

  FT_Face face() const { return face_; }
  void SetSize(FT_F26Dot6 size26_6) { ASSERT_EQ(FT_Set_Char_Size(face_, 0, size26_6, 72, 72), 0); }
  FT_GlyphSlot Load(FT_UInt gid, FT_Int32 flags) {
    EXPECT_EQ(FT_Load_Glyph(face_, gid, flags), 0);
    return face_->glyph;
  }
  // FreeType's own walk of the unhinted outline at size (see DecomposedOutline): scaled
  // by FreeType to 26.6, or, with fontUnits, loaded in font units and scaled in float by
  // size rounded to 1/64 pixel.
  GlyphOutline Outline(FT_UInt gid, double size, bool fontUnits);

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// FreeType's own walk of an outline, its points times unit (pixels per outline unit) with
// y flipped to point down, and the bounds of those points; none when FreeType refuses the
// outline.
inline std::optional<GlyphOutline> DecomposedOutline(const FT_Outline& o, float unit) {
  struct walk {
    GlyphOutline out;
    float unit;
    OutlinePoint at(const FT_Vector* v) {
      const OutlinePoint q{static_cast<float>(v->x) * unit, -static_cast<float>(v->y) * unit};
      out.Bounds = {std::min(out.Bounds.MinX, double{q.X}), std::min(out.Bounds.MinY, double{q.Y}),
                    std::max(out.Bounds.MaxX, double{q.X}), std::max(out.Bounds.MaxY, double{q.Y})};
      return q;
    }
    void add(OutlineOp op, OutlinePoint a, OutlinePoint b = {}, OutlinePoint c = {}) {
      out.Segments.push_back({op, {a, b, c}});
    }
  } w{{}, unit};
  w.out.Bounds = {1e10, 1e10, -1e10, -1e10};
  FT_Outline_Funcs funcs{};
  funcs.move_to = [](const FT_Vector* to, void* u) {
    auto* w = static_cast<walk*>(u);
    w->add(OutlineOp::MoveTo, w->at(to));
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* u) {
    auto* w = static_cast<walk*>(u);
    w->add(OutlineOp::LineTo, w->at(to));
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) {
    auto* w = static_cast<walk*>(u);
    const OutlinePoint q = w->at(c);
    w->add(OutlineOp::QuadTo, q, w->at(to));
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* a, const FT_Vector* b, const FT_Vector* to, void* u) {
    auto* w = static_cast<walk*>(u);
    const OutlinePoint qa = w->at(a), qb = w->at(b);
    w->add(OutlineOp::CubicTo, qa, qb, w->at(to));
    return 0;
  };
  if (FT_Outline_Decompose(const_cast<FT_Outline*>(&o), &funcs, &w) != 0) return std::nullopt;
  return std::move(w.out);
}

inline GlyphOutline FTReference::Outline(FT_UInt gid, double size, bool fontUnits) {
  const auto size26_6 = static_cast<FT_F26Dot6>(size * 64);
  SetSize(size26_6);
  FT_GlyphSlot slot =
      Load(gid, fontUnits ? FT_LOAD_NO_SCALE : FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
  const float unit = fontUnits
                         ? static_cast<float>(static_cast<double>(size26_6) / 64 / face_->units_per_EM)
                         : 1.0f / 64;
  std::optional<GlyphOutline> out = DecomposedOutline(slot->outline, unit);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  out->GID = static_cast<GlyphID>(gid);
  return std::move(*out);
}

inline FT_Int32 ReferenceFlags(Hinting h) {
  FT_Int32 flags = FT_LOAD_NO_HINTING;
  if (h == Hinting::Vertical) flags = FT_LOAD_TARGET_LIGHT;
  if (h == Hinting::Full) flags = FT_LOAD_TARGET_NORMAL;
  return flags | FT_LOAD_NO_BITMAP;
}

// Big-endian reads and writes into font bytes.
inline uint32_t Be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}
inline uint16_t Be16(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}
inline void Put16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) d[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct TableRecord {
  size_t recordAt;  // where the directory entry is
  uint32_t offset, length;
};

// The directory entry of an sfnt table.
inline std::optional<TableRecord> FindTable(const std::vector<uint8_t>& d, const char tag[4]) {
  const uint16_t n = Be16(d, 4);
  for (size_t i = 0; i < n; i++) {
    size_t rec = 12 + 16 * i;
    if (std::memcmp(&d[rec], tag, 4) == 0) return TableRecord{rec, Be32(d, rec + 8), Be32(d, rec + 12)};
  }
  return std::nullopt;
}

}  // namespace kiv::text::testing
