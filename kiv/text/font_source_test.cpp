/*
 * Checks a font source from raw bytes or a file path through to measured and drawn text. Expected
 * numbers come from FreeType run directly on the same font file, or are worked out by hand from
 * font tables patched in memory. Damaged fonts are made the same way: a test copies a good file's
 * bytes, edits tables by their offsets in the table directory and loads the result. What still
 * parses then goes through exercise(), which measures, draws and extracts outlines from it. A last
 * test covers fallback chains, whose faces must keep their own sizes when the chain is scaled.
 */
#include "kiv/text/font_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <type_traits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/panic.h"
#include "kiv/text/draw.h"
#include "kiv/text/font_testing.h"
#include "kiv/text/outline.h"

namespace kiv::text {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::kDejaVuSans;

// Values are compared for exact equality. That works because FreeType reports 26.6 fixed-point
// numbers, and dividing such an integer by 64 is exact in a double.
TEST(FontSourceTest, DejaVuMatchesFreeType) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto source = testing::LoadFont(kDejaVuSans);
  ASSERT_NE(source, nullptr);
  testing::FTReference ref(kDejaVuSans);
  FT_Face ft = ref.face();
  auto font = source->Parsed();

  EXPECT_EQ(source->Name(), "DejaVu Sans");
  EXPECT_EQ(font->Name(), ft->family_name);
  EXPECT_EQ(font->FullName(), "DejaVu Sans");
  EXPECT_EQ(font->NumGlyphs(), ft->num_glyphs);
  EXPECT_EQ(font->UnitsPerEm(), ft->units_per_EM);

  // The characters cover ASCII, accented Latin, Greek, punctuation, a code point above U+FFFF and
  // one in a private use area. For a character the font lacks, FreeType gives 0, and GlyphIndex
  // must agree.
  for (char32_t r : {U'A', U'g', U' ', U'\u00e9', U'\u03a9', U'\u2014', U'\U0001F600', U'\uE000'}) {
    EXPECT_EQ(font->GlyphIndex(r), FT_Get_Char_Index(ft, r)) << static_cast<uint32_t>(r);
  }
  // 0x110000 is one past the last Unicode code point, so it must map to glyph 0, the missing
  // glyph.
  EXPECT_EQ(font->GlyphIndex(0x110000), 0);

  // 14.5 checks that a fractional size is not rounded: it is passed to FreeType as 14.5 * 64 =
  // 928.
  for (double ppem : {9.0, 14.0, 14.5, 48.0}) {
    SCOPED_TRACE(fmt::format("ppem {}", ppem));
    ref.SetSize(static_cast<FT_F26Dot6>(ppem * 64));
    for (char32_t r : {U'A', U'g', U'W', U'.', U' '}) {
      GlyphID gid = font->GlyphIndex(r);
      // FreeType reuses one glyph slot per face, so the slot's values must be read before the next
      // Load replaces them.
      FT_GlyphSlot slot = ref.Load(gid, testing::ReferenceFlags(Hinting::Full));
      EXPECT_EQ(font->GlyphAdvance(gid, ppem), slot->advance.x / 64.0);
      const FT_Glyph_Metrics& m = slot->metrics;
      // FreeType measures the bearing upwards from the baseline, while Rect's y grows downwards. A
      // glyph 10 pixels high with a bearing of 8 therefore has its top at -8 and its bottom at 10
      // - 8 = 2.
      Rect want{m.horiBearingX / 64.0, -m.horiBearingY / 64.0,
                (m.horiBearingX + m.width) / 64.0, (m.height - m.horiBearingY) / 64.0};
      EXPECT_EQ(font->GlyphBounds(gid, ppem), want);
    }
    const FT_Size_Metrics& sm = ft->size->metrics;
    FontMetrics m = font->Metrics(ppem);
    EXPECT_EQ(m.Ascent, sm.ascender / 64.0);
    // FreeType's descender is negative below the baseline; FontMetrics holds it as a positive
    // distance.
    EXPECT_EQ(m.Descent, -sm.descender / 64.0);
    EXPECT_EQ(m.LineGap, sm.height / 64.0 - m.Ascent - m.Descent);
    // DejaVu's OS/2 table predates x-height and cap height: they are the glyph tops.
    auto top = [&](char32_t r) {
      // Loads at the size last given to SetSize, so the tops belong to the ppem of this round.
      return ref.Load(FT_Get_Char_Index(ft, r), testing::ReferenceFlags(Hinting::Full))
                 ->metrics.horiBearingY /
             64.0;
    };
    EXPECT_EQ(m.XHeight, top(U'x'));
    EXPECT_EQ(m.CapHeight, top(U'H'));
    EXPECT_GT(m.Ascent, 0);
    EXPECT_GT(m.Descent, 0);
  }
}

// The sizes are zero, negative, not a number, and finite but above the 16-bit limit of 65535. Each
// must give zeros rather than the values of the nearest usable size.
TEST(FontSourceTest, UnusableSizesGiveZeros) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto font = testing::LoadFont(kDejaVuSans)->Parsed();
  GlyphID a = font->GlyphIndex(U'A');
  for (double ppem : {0.0, -5.0, std::nan(""), 1e300, 70000.0}) {
    EXPECT_EQ(font->GlyphAdvance(a, ppem), 0) << ppem;
    EXPECT_EQ(font->GlyphBounds(a, ppem), Rect{}) << ppem;
    EXPECT_EQ(font->Metrics(ppem), FontMetrics{}) << ppem;
  }
  EXPECT_EQ(font->GlyphAdvance(60000, 14), 0);  // past the last glyph
}

// Empty data is refused before a parser is chosen, so this test needs no font on the machine. The
// sentinel itself must come back, not a wrapped copy of its message.
TEST(FontSourceTest, EmptyDataIsAnError) {
  auto source = NewFontSource({});
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), ErrEmptyFontData);
  EXPECT_EQ(source.error().Message(), "text: empty font data");
}

TEST(FontSourceTest, DataFromMemoryHasTheFileSizeLimit) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  // A real font padded with zeros: still a valid font at any length.
  std::vector<uint8_t> data = testing::ReadFile(kDejaVuSans);
  // The limit is 64 << 20 = 67108864 bytes, so the buffer holds 67108865 and the two spans below
  // differ by a single byte at the limit.
  data.resize(static_cast<size_t>(kMaxFontFileSize) + 1);
  const std::span<const uint8_t> bytes(data);
  // Exactly the limit is accepted, since the size check refuses only what is greater.
  EXPECT_TRUE(NewFontSource(bytes.first(static_cast<size_t>(kMaxFontFileSize))));
  auto tooLarge = NewFontSource(bytes);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Message(),
            "text: font data of 67108865 bytes is larger than the 67108864-byte limit for fonts");
}

TEST(FontSourceTest, UnregisteredParserFallsBackToMorlen) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto data = testing::ReadFile(kDejaVuSans);
  // The cache limit is stored and read by nothing; it is passed here to show that several options
  // can be combined.
  auto source = NewFontSource(data, {WithParser("no-such-parser"), WithCacheLimit(7)});
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->Name(), "DejaVu Sans");
}

TEST(FontSourceTest, SourceKeepsItsOwnCopyOfTheBytes) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto data = testing::ReadFile(kDejaVuSans);
  auto source = NewFontSource(data);
  ASSERT_TRUE(source);
  auto face = (*source)->Face(20);
  // Measured while the caller's buffer is still intact, to compare with the result after it is
  // gone.
  const double before = face->Advance("Hello");
  // Overwriting catches a source that still points into the buffer, even where the freed memory
  // would keep its old contents.
  std::fill(data.begin(), data.end(), 0xAB);
  data.clear();
  data.shrink_to_fit();
  EXPECT_EQ(face->Advance("Hello"), before);
  // A face that cannot measure returns 0, and two zeros would pass the comparison above.
  EXPECT_GT(before, 0);
}

// Renames name-table records with the given name ID so the font no longer has them.
void dropName(std::vector<uint8_t>& d, uint16_t nameID) {
  // A failed ASSERT returns from this helper only; the calling test goes on with the bytes
  // unchanged.
  auto name = testing::FindTable(d, "name");
  ASSERT_TRUE(name);
  const size_t base = name->offset;
  // The name table starts with a 6-byte header that has the record count at offset 2. Records of
  // 12 bytes follow, each with its name ID at offset 6, so record 2 starts at base + 30.
  const uint16_t count = testing::Be16(d, base + 2);
  for (size_t i = 0; i < count; i++) {
    size_t rec = base + 6 + 12 * i;
    // Changing the ID in place keeps every length and offset valid, so the rest of the font needs
    // no adjustment.
    if (testing::Be16(d, rec + 6) == nameID) testing::Put16(d, rec + 6, 0x7FFF);
  }
}

TEST(FontSourceTest, NameFallsBackToFullNameThenUnknown) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto data = testing::ReadFile(kDejaVuSans);
  // Name ID 1 is the family name and 4 the full name. Without ID 1 the parsed font's Name is
  // empty, and the source takes FullName instead.
  dropName(data, 1);
  auto onlyFull = NewFontSource(data);
  ASSERT_TRUE(onlyFull);
  EXPECT_EQ((*onlyFull)->Parsed()->Name(), "");
  EXPECT_EQ((*onlyFull)->Name(), "DejaVu Sans");

  // Starts again from the file, so this case does not depend on the edits made above.
  auto renamed = testing::ReadFile(kDejaVuSans);
  dropName(renamed, 1);
  dropName(renamed, 4);
  auto unknown = NewFontSource(renamed);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)->Name(), "Unknown Font");
  EXPECT_EQ((*unknown)->Parsed()->FullName(), "");
}

TEST(FontSourceTest, LineGapIsHeightLessAscentAndDescent) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  // At 64 pixels an em of 2048 units is 32 units per pixel: ascender 768, descender
  // -192 and no line gap make ascent 24, descent 6 and height 30.
  auto data = testing::ReadFile(kDejaVuSans);
  auto hhea = testing::FindTable(data, "hhea");
  ASSERT_TRUE(hhea);
  // In hhea the ascender is at offset 4, the descender at 6 and the line gap at 8, each a signed
  // 16-bit number.
  testing::Put16(data, hhea->offset + 4, 768);
  // The cast stores -192 in two's complement, as 65536 - 192 = 65344, or 0xFF40.
  testing::Put16(data, hhea->offset + 6, static_cast<uint16_t>(-192));
  testing::Put16(data, hhea->offset + 8, 0);
  auto source = NewFontSource(data);
  ASSERT_TRUE(source);
  FontMetrics m = (*source)->Parsed()->Metrics(64);
  EXPECT_EQ(m.Ascent, 24);
  EXPECT_EQ(m.Descent, 6);
  EXPECT_EQ(m.Height(), 30);
  EXPECT_EQ(m.LineGap, 0);
}

// Copying a source is a compile-time error rather than a run-time panic.
static_assert(!std::is_copy_constructible_v<FontSource>);
static_assert(!std::is_copy_assignable_v<FontSource>);

// base::Panic throws a PanicError, so the message can be checked in full without ending the
// process.
TEST(FontSourceTest, NullSourcePanics) {
  std::shared_ptr<FontSource> none;
  try {
    (void)NewFace(none, 12);
    FAIL() << "no panic";
  } catch (const base::PanicError& e) {
    EXPECT_STREQ(e.what(),
                 "text: FontSource is nil \u2014 did you check the error from "
                 "NewFontSourceFromFile?");
  }
}

TEST(FontSourceTest, FaceOptionsAndClose) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto source = testing::LoadFont(kDejaVuSans);
  auto face = NewFace(source, 14, {WithDirection(Direction::RTL), WithHinting(Hinting::None),
                                   WithLanguage("de")});
  EXPECT_EQ(face->Direction(), Direction::RTL);
  EXPECT_EQ(face->Size(), 14);
  // The face must return the very source it was made from, not an equal one.
  EXPECT_EQ(face->Source(), source);
  // Options belong to one face: another face of the same source starts from the defaults again.
  EXPECT_EQ(source->Face(9)->Direction(), Direction::LTR);

  source->Close();
  EXPECT_EQ(source->Parsed(), nullptr);
  // The name was copied out of the parsed font at creation, so it outlives Close.
  EXPECT_EQ(source->Name(), "DejaVu Sans");
  // A closed source's faces measure and draw nothing rather than crash.
  EXPECT_EQ(face->Advance("abc"), 0);
  EXPECT_EQ(face->Metrics(), Metrics{});
  testing::TestImage img(8, 8);
  Draw(img, "abc", face.get(), {0xFFFF, 0, 0, 0xFFFF}, 0, 6);
  // An untouched image of the same size is the reference: not one pixel may have changed.
  EXPECT_EQ(img, testing::TestImage(8, 8));
}

TEST(FontSourceTest, DisplayNames) {
  EXPECT_EQ(fmt::format("{}", Hinting::Vertical), "Vertical");
  // 3 and 4 lie outside the named values; formatting them must give a word rather than fail.
  EXPECT_EQ(fmt::format("{}", static_cast<Hinting>(3)), "Unknown");
  EXPECT_EQ(fmt::format("{}", Direction::BTT), "BTT");
  EXPECT_EQ(fmt::format("{}", static_cast<Direction>(4)), "Unknown");
  EXPECT_TRUE(IsHorizontal(Direction::RTL));
  EXPECT_TRUE(IsVertical(Direction::TTB));
  EXPECT_EQ(ErrUnsupportedFontType.Message(), "text: unsupported font type for outline extraction");
  EXPECT_TRUE(base::As<FontError>(ErrUnsupportedFontType));
  EXPECT_TRUE((UnicodeRange{65, 90}.Contains(65)));
  // Both ends of a range belong to it: 65 to 90 holds 'A' to 'Z', and 91 is the first character
  // outside.
  EXPECT_TRUE((UnicodeRange{65, 90}.Contains(90)));
  EXPECT_FALSE((UnicodeRange{65, 90}.Contains(91)));
}

class FontFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("kiv_text_test_{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  // Also removes the FIFO, without which a later mkfifo at the same path would fail.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FontFileTest, UntrustedPathsGiveErrors) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file one byte over the limit: refused before anything is read.
  const std::string huge = dir_ / "huge.ttf";
  { std::ofstream(huge).put('x'); }
  // The stream above was a temporary, so the file is already closed with its one byte written.
  // Extending it sets the length that fstat reports, 67108865, which is what the size check looks
  // at.
  std::filesystem::resize_file(huge, static_cast<uintmax_t>(kMaxFontFileSize) + 1);
  const std::string garbage = dir_ / "garbage.ttf";
  { std::ofstream(garbage) << "this is not a font at all, just some words in a file"; }

  struct Case {
    std::string path, message;
  };
  // The missing file fails in open(). The directory, the FIFO and the device can all be opened for
  // reading, so it is the file type from fstat that refuses them.
  const Case cases[] = {
      {dir_ / "missing.ttf", "No such file or directory"},
      {dir_, "not a regular file"},
      {fifo, "not a regular file"},  // must not block waiting for a writer
      {"/dev/zero", "not a regular file"},
      {huge, "larger than the 67108864-byte limit for font files"},
  };
  for (const Case& c : cases) {
    auto source = NewFontSourceFromFile(c.path);
    ASSERT_FALSE(source) << c.path;
    EXPECT_THAT(source.error().Message(), StartsWith("text: failed to read font file: "));
    EXPECT_THAT(source.error().Message(), HasSubstr(c.message));
  }
  // This file is regular and small, so reading succeeds and the parser refuses it; hence the
  // different message prefix.
  auto bad = NewFontSourceFromFile(garbage);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("text: failed to parse font: "));
}

// Uses everything a parsed font offers; a malformed font must give zeros or errors here,
// never crash or read out of bounds (the asan build checks the latter).
void exercise(const std::shared_ptr<FontSource>& source) {
  // The text measured below has a tab, a two-byte character and the byte 0xFF, which no valid
  // UTF-8 contains, so decoding is tested along with the font.
  auto face = source->Face(17.5);
  (void)Measure("Hello, wörld\t\xff!", face.get());
  testing::TestImage img(64, 24);
  Draw(img, "Hag\u00e9", face.get(), {0x8000, 0, 0, 0x8000}, 2.3, 17.6);
  auto font = source->Parsed();
  auto extractor = NewOutlineExtractor();
  // The count comes from the damaged font and may be tiny or huge. The cap of 64 keeps the many
  // calls to this function short.
  const int64_t n = std::min<int64_t>(font->NumGlyphs(), 64);
  for (int64_t g = 0; g < n; g++) {
    (void)extractor->ExtractOutlineHinted(*font, static_cast<GlyphID>(g), Hinting::Full, 13);
    (void)font->GlyphBounds(static_cast<GlyphID>(g), 13);
  }
}

TEST(MalformedFontTest, TruncatedAndCorruptedBytesGiveErrors) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  const std::vector<uint8_t> good = testing::ReadFile(kDejaVuSans);
  // The end of the last table, which may lie before the end of the file. Cutting one byte from
  // here is sure to damage a table, not just padding after it.
  size_t tablesEnd = 0;
  // The directory follows a 12-byte header in 16-byte records, with the table's offset at +8 and
  // its length at +12. Record 2 starts at 44, so these are read at 52 and 56.
  for (size_t i = 0; i < testing::Be16(good, 4); i++) {
    tablesEnd = std::max<size_t>(tablesEnd, testing::Be32(good, 12 + 16 * i + 8) +
                                                testing::Be32(good, 12 + 16 * i + 12));
  }
  auto truncate = [](size_t n) { return [n](std::vector<uint8_t>& d) { d.resize(n); }; };
  // Wraps a change to one table. The function gets the position of the table's directory record,
  // to falsify what the directory claims, and the position of the table itself, to damage its
  // contents.
  auto table = [](const char* tag, std::function<void(std::vector<uint8_t>&, size_t, size_t)> f) {
    return [tag, f](std::vector<uint8_t>& d) {
      auto t = testing::FindTable(d, tag);
      ASSERT_TRUE(t) << tag;
      f(d, t->recordAt, t->offset);
    };
  };
  // kSurvives: FreeType reads this damage as empty glyphs; nothing may crash.
  enum Expect { kParseError, kGlyphError, kSurvives };
  // kParseError means that NewFontSource itself must fail. With kGlyphError the font loads but the
  // outline of 'A' must fail. Fonts of the last two kinds are then exercised.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    Expect expect;
  };
  const Case cases[] = {
      {"four bytes", truncate(4), kParseError},
      {"header only", truncate(12), kParseError},
      {"half the directory", truncate(12 + 16 * 10), kParseError},
      {"directory only", truncate(12 + 16 * testing::Be16(good, 4)), kParseError},
      {"half the file", truncate(good.size() / 2), kParseError},
      {"last table one byte short", truncate(tablesEnd - 1), kParseError},
      {"bad magic", [](auto& d) { std::memcpy(d.data(), "junk", 4); }, kParseError},
      {"table count beyond the data", [](auto& d) { testing::Put16(d, 4, 0xFFFF); }, kParseError},
      {"glyf offset near 4 GiB",
       table("glyf", [](auto& d, size_t rec, size_t) { testing::Put32(d, rec + 8, 0xFFFFFFF0); }),
       kParseError},
      {"loca length near 4 GiB",
       table("loca", [](auto& d, size_t rec, size_t) { testing::Put32(d, rec + 12, 0xFFFFFFF0); }),
       kParseError},
      {"head table zeroed",
       table("head", [](auto& d, size_t, size_t at) { std::fill_n(d.begin() + at, 54, 0); }),
       kParseError},
      {"empty collection",
       [](auto& d) {
         // A collection header with version 1.0 and a font count of 0. The offset of 16 after it
         // is not covered by the count, so there is no first font to open.
         d.assign({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16});
       },
       kParseError},
      {"collection pointing past the end",
       [](auto& d) {
         // Here the count is 1, but the font's offset is 0x7FFFFFF0 in data of 16 bytes.
         d.assign({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xF0});
       },
       kParseError},
      {"loca pointing past glyf",
       table("loca",
             [](auto& d, size_t rec, size_t at) {
               // The length is read from the directory record, which stays intact, so the fill
               // covers this table and stops before the next.
               std::fill_n(d.begin() + at, testing::Be32(d, rec + 12), 0xFF);
             }),
       kSurvives},
      {"cmap overwritten with 0xff",
       table("cmap",
             [](auto& d, size_t rec, size_t at) {
               std::fill_n(d.begin() + at, testing::Be32(d, rec + 12), 0xFF);
             }),
       kSurvives},
      {"glyf overwritten with 0xff",
       table("glyf",
             [](auto& d, size_t rec, size_t at) {
               // A glyph now starts with the contour count 0xFFFF, that is -1, which marks a
               // composite glyph. Its component index is 65535, a glyph no font can have, so
               // loading it fails.
               std::fill_n(d.begin() + at, testing::Be32(d, rec + 12), 0xFF);
             }),
       kGlyphError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so damage does not add up from one case to the next.
    std::vector<uint8_t> bytes = good;
    c.mutate(bytes);
    auto source = NewFontSource(bytes);
    if (c.expect == kParseError) {
      ASSERT_FALSE(source);
      EXPECT_THAT(source.error().Message(), StartsWith("text: failed to parse font: "));
      continue;
    }
    ASSERT_TRUE(source) << source.error().Message();
    auto font = (*source)->Parsed();
    if (c.expect == kGlyphError) {
      // The cmap is intact in this case, so 'A' still maps to its glyph and the failure comes from
      // the outline data.
      EXPECT_FALSE(NewOutlineExtractor()->ExtractOutline(*font, font->GlyphIndex(U'A'), 14));
    }
    exercise(*source);
  }
}

// Random byte damage inside one table at a time (including the hinting programs, which
// FreeType's bytecode interpreter runs): whatever parses must survive every use.
TEST(MalformedFontTest, RandomDamageNeverCrashes) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  const std::vector<uint8_t> good = testing::ReadFile(kDejaVuSans);
  const char* const tags[] = {"head", "hhea", "maxp", "OS/2", "cmap", "loca", "glyf", "hmtx",
                              "kern", "name", "cvt ", "fpgm", "prep", "post"};
  // The fixed seed repeats the same damage on every run with the same standard library, so a crash
  // can be reproduced.
  std::mt19937 rng(1234);
  // Draws int and narrows later, because the standard does not allow uint8_t as the type of this
  // distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  int parsed = 0, rounds = 0;
  for (int round = 0; round < 10; round++) {
    for (const char* tag : tags) {
      auto t = testing::FindTable(good, tag);
      ASSERT_TRUE(t) << tag;
      // glyf is large: aim at the glyphs that exercise() reads.
      const size_t span = std::string_view(tag) == "glyf" ? std::min<size_t>(t->length, 8192)
                                                          : t->length;
      // Both bounds are inclusive, hence the -1: an offset of 1000 and a span of 8192 give
      // positions 1000 to 9191.
      std::uniform_int_distribution<size_t> pos(t->offset, t->offset + span - 1);
      std::vector<uint8_t> bytes = good;
      // Positions may repeat and a new value may equal the old one, so up to eight bytes change.
      for (int i = 0; i < 8; i++) bytes[pos(rng)] = static_cast<uint8_t>(byte(rng));
      rounds++;
      auto source = NewFontSource(bytes);
      // A refusal is a valid outcome and ends the round; only fonts that parse can be exercised.
      if (!source) continue;
      parsed++;
      exercise(*source);
    }
  }
  // Ten rounds over 14 tables make 140 fonts, of which more than 70 must parse. With fewer, the
  // test would mostly check refusals and hardly reach the glyph code.
  EXPECT_GT(parsed, rounds / 2);
}

}  // namespace
}  // namespace kiv::text

namespace kiv::text {
namespace {

// A fallback chain scaled for a device keeps each face's own size: the CJK face of 24
// pixels is 48 at scale 2, not the first face's 28, so the run measures alike at every
// scale (hinted advances move it by a few pixels at most).
TEST(MultiFaceTest, FallbackFacesKeepTheirSizesAtEveryScale) {
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  KIV_TEXT_REQUIRE_FONT(testing::kWQYMicroHei);
  auto latin = testing::LoadFont(testing::kDejaVuSans);
  auto cjk = testing::LoadFont(testing::kWQYMicroHei);
  ASSERT_TRUE(latin && cjk);
  auto multi = NewMultiFace({latin->Face(14), cjk->Face(24)});
  ASSERT_TRUE(multi);
  // Mixes characters from both faces and ends in a pair that fonts commonly kern.
  const std::string s = "Hi \u4f60\u597d\u4e16\u754c AV";
  const double atOne = (*multi)->Advance(s);
  for (const double scale : {1.5, 2.0, 3.0}) {
    SCOPED_TRACE(scale);
    const ScaledRun run = RunAtScale(**multi, scale);
    // held is set only when a resized face was made, so this rules out a fall back to the face's
    // own run.
    ASSERT_NE(run.held, nullptr);
    // Multiplying by Scale turns device pixels back into user units: at scale 2 the run is laid
    // out at 28 and 48 pixels and its advance is halved.
    EXPECT_NEAR(run.face->Advance(s) * run.Scale, atOne, 3);
    const auto* resized = dynamic_cast<const MultiFace*>(run.face);
    ASSERT_NE(resized, nullptr);
    EXPECT_DOUBLE_EQ(resized->Faces()[0]->Size(), 14 * scale);
    EXPECT_DOUBLE_EQ(resized->Faces()[1]->Size(), 24 * scale);
  }
  // Each glyph comes with the face that maps it.
  std::vector<double> sizes;
  GlyphsWithSource(**multi, "H\u4f60", [&](const Glyph&, const Face& from) {
    sizes.push_back(from.Size());
    // The callback must get the single-source face behind the chain, since the chain's own Size()
    // is that of its first face.
    EXPECT_EQ(dynamic_cast<const MultiFace*>(&from), nullptr);
    // Returning false would stop the sequence after the first glyph and leave one size in the
    // list.
    return true;
  });
  EXPECT_EQ(sizes, (std::vector<double>{14, 24}));
}

}  // namespace
}  // namespace kiv::text
