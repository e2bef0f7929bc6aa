/*
 * Tests quoting, decoding and encoding with tables of inputs and expected results. The quoting
 * cases go through DecodeRune and IsPrintable as well, so a fault in either can show up there.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, FollowsTheQuotedForm) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw strings keep the expected backslashes literal. The input with a NUL is built with an
  // explicit length of 5, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\a del\x7f", R"("bell\x07 del\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
      {"c1 \xc2\x85", R"("c1 \u0085")"},
      {"bom \xef\xbb\xbf", R"("bom \ufeff")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"tag \xf3\xa0\x80\x81", R"("tag \U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DecodeRuneTest, InvalidBytesGiveReplacementAndConsumeOne) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\x80", kReplacementChar, 1},         // stray continuation byte
      {"\xc0\xaf", kReplacementChar, 1},     // overlong
      {"\xe0\x80\xaf", kReplacementChar, 1}, // overlong
      {"\xed\xa0\x80", kReplacementChar, 1}, // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xe2\x82", kReplacementChar, 1},     // truncated
      {"\xc3(", kReplacementChar, 1},        // bad continuation
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    // Quote keeps the failure message readable when the input is not valid UTF-8.
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
  // Size 0 sets empty input apart from an invalid byte, which has size 1.
  EXPECT_EQ(DecodeRune("").size, 0u);
}

TEST(DecodeRuneTest, RoundTripsThroughAppendRune) {
  // The values sit at the edges of the encoded lengths: 0x7FF is the last of two bytes, 0x10000
  // the first of four. 0xFFFD is also the error value, so there the size comparison, 3 against 1,
  // proves a real decode.
  for (char32_t r : {U'x', char32_t{0x7FF}, char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, s.size());
  }
}

}  // namespace
}  // namespace base
