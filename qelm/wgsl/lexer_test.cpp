/*
 * Checks the lexer by scanning short sources and comparing the kinds, lexemes, positions and error
 * messages that come out. Most inputs sit in one table whose rows run through a single
 * parameterised test, where both the expected and the actual tokens are turned into "Kind:lexeme"
 * strings. Positions, presizing, unterminated comments and very large inputs have tests of their
 * own. The helpers expect the scan to succeed, so the tests for failures call Tokenize directly.
 * Two further tests pin the numbering, display texts and keyword lookup of the token kinds.
 */
#include "qelm/wgsl/lexer.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qelm::wgsl {
namespace {

using K = TokenKind;

// A failed scan is recorded without ending the test, and an empty list comes back. That is why the
// position tests assert the size before they index the tokens. The lexemes are views into source,
// which must stay alive as long as the result is used.
std::vector<Token> Lex(std::string_view source) {
  auto tokens = NewLexer(source).Tokenize();
  EXPECT_TRUE(tokens.has_value());
  return tokens.value_or(std::vector<Token>{});
}

// The tokens as "Kind:lexeme" items, without the final EOF.
std::vector<std::string> Describe(std::string_view source) {
  // The items are formatted into strings of their own, so they do not depend on the storage of
  // source.
  std::vector<std::string> out;
  for (const Token& t : Lex(source)) {
    if (t.Kind == K::TokenEOF) break;
    out.push_back(fmt::format("{}:{}", static_cast<int>(t.Kind), t.Lexeme));
  }
  return out;
}

// Writes an expected item in the same format that Describe uses for an actual one. The two formats
// have to change together, or every row of the table fails.
std::string D(K kind, std::string_view lexeme) { return fmt::format("{}:{}", static_cast<int>(kind), lexeme); }

TEST(TokenKindTest, NumberingAndDisplayTexts) {
  // These values pin the numbering at several points of the enumeration: a kind inserted or
  // removed before one of them shifts its number and fails here.
  EXPECT_EQ(static_cast<int>(K::TokenRightBracket), 50);
  EXPECT_EQ(static_cast<int>(K::TokenWhile), 75);
  EXPECT_EQ(static_cast<int>(K::TokenBool), 82);
  EXPECT_EQ(static_cast<int>(K::TokenTextureDepthMultisampled2d), 119);
  EXPECT_EQ(fmt::format("{}", K::TokenGreaterGreaterEqual), ">>=");
  EXPECT_EQ(fmt::format("{}", K::TokenWhile), "while");
  // A kind may have no display text of its own. Such kinds, and a number like 200, must come out
  // as "Unknown" and not fail or read past a table.
  EXPECT_EQ(fmt::format("{}", K::TokenF32), "Unknown");
  EXPECT_EQ(fmt::format("{}", K::TokenNull), "Unknown");
  EXPECT_EQ(fmt::format("{}", static_cast<K>(200)), "Unknown");
  EXPECT_EQ(fmt::format("{}", K::TokenEOF), "EOF");
  EXPECT_EQ(fmt::format("{}", K::TokenFloatLiteral), "FloatLiteral");
  EXPECT_EQ(fmt::format("{}", K::TokenConstAssert), "const_assert");
  EXPECT_TRUE(IsTypeKeyword(K::TokenBool));
  EXPECT_FALSE(IsTypeKeyword(K::TokenUsing));
}

TEST(TokenKindTest, KeywordsAreExactAndCaseSensitive) {
  EXPECT_EQ(LookupKeyword("fn"), K::TokenFn);
  EXPECT_EQ(LookupKeyword("const_assert"), K::TokenConstAssert);
  EXPECT_EQ(LookupKeyword("texture_depth_multisampled_2d"), K::TokenTextureDepthMultisampled2d);
  EXPECT_EQ(LookupKeyword("sampler_comparison"), K::TokenSamplerComparison);
  // Near misses of keywords: another letter case, a longer word that begins with a keyword, and
  // the empty word. Each has to remain a plain identifier.
  for (const char* word : {"Fn", "F32", "Vec2", "vec4f", "binding_array", "bitcast", "storage", "null", "self",
                           "type", "fn_", ""}) {
    EXPECT_EQ(LookupKeyword(word), K::TokenIdent) << word;
  }
}

TEST(LexerTest, Positions) {
  auto empty = Lex("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Kind, K::TokenEOF);
  EXPECT_EQ(empty[0].Line, 1);
  EXPECT_EQ(empty[0].Column, 1);

  auto two = Lex("a\nb");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].Line, 1);
  EXPECT_EQ(two[0].Column, 1);
  EXPECT_EQ(two[1].Lexeme, "b");
  EXPECT_EQ(two[1].Line, 2);
  EXPECT_EQ(two[1].Column, 1);
  EXPECT_EQ(two[2].Kind, K::TokenEOF);
  EXPECT_EQ(two[2].Line, 2);
  EXPECT_EQ(two[2].Column, 2);
  EXPECT_TRUE(two[2].Lexeme.empty());

  // Columns count characters, but a token's column is corrected by its byte length: an
  // identifier of one two-byte letter that begins at column 5 reports column 4.
  auto multi = Lex("a b \xc3\xa9 x");
  ASSERT_EQ(multi.size(), 5u);
  EXPECT_EQ(multi[2].Kind, K::TokenIdent);
  EXPECT_EQ(multi[2].Lexeme, "\xc3\xa9");
  EXPECT_EQ(multi[2].Column, 4);
  // The x is the seventh character. Column is 8 once it is read, and 8 - 1 gives 7, so the shift
  // of the two-byte letter does not carry over to later tokens.
  EXPECT_EQ(multi[3].Column, 7);

  // A block comment counts its lines; the token after it is placed correctly.
  auto comment = Lex("/* a\n  b\n */ x\n  y");
  ASSERT_EQ(comment.size(), 3u);
  EXPECT_EQ(comment[0].Line, 3);
  EXPECT_EQ(comment[0].Column, 5);
  EXPECT_EQ(comment[1].Line, 4);
  EXPECT_EQ(comment[1].Column, 3);
}

// One row of the table: a source and the items Describe must give for it. The source is a C
// string, so a row cannot hold a NUL byte; that case builds its own string further down.
struct LexCase {
  const char* source;
  std::vector<std::string> tokens;
};

class LexerCaseTest : public testing::TestWithParam<LexCase> {};

// The source is printed with a failure, since the generated test names carry only a row number.
TEST_P(LexerCaseTest, Tokens) { EXPECT_EQ(Describe(GetParam().source), GetParam().tokens) << GetParam().source; }

// Many rows pair inputs that share a beginning, to show where a token ends: ">>=" against ">>",
// "1.f" against "1.fx", "1e5f" against "1.e5". The long operator row separates its items by
// blanks, so each operator is tried with nothing after it that could extend it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexerCaseTest,
    testing::Values(
        LexCase{"a>>=b", {D(K::TokenIdent, "a"), D(K::TokenGreaterGreaterEqual, ">>="), D(K::TokenIdent, "b")}},
        LexCase{"a>>b", {D(K::TokenIdent, "a"), D(K::TokenGreaterGreater, ">>"), D(K::TokenIdent, "b")}},
        LexCase{"x->y", {D(K::TokenIdent, "x"), D(K::TokenArrow, "->"), D(K::TokenIdent, "y")}},
        LexCase{"<<= <= << < >= > && &= & || |= | ++ += + -- -= -> - != ! == = %= ^= *= /=",
                {D(K::TokenLessLessEqual, "<<="), D(K::TokenLessEqual, "<="), D(K::TokenLessLess, "<<"),
                 D(K::TokenLess, "<"), D(K::TokenGreaterEqual, ">="), D(K::TokenGreater, ">"),
                 D(K::TokenAmpAmp, "&&"), D(K::TokenAmpEqual, "&="), D(K::TokenAmpersand, "&"),
                 D(K::TokenPipePipe, "||"), D(K::TokenPipeEqual, "|="), D(K::TokenPipe, "|"),
                 D(K::TokenPlusPlus, "++"), D(K::TokenPlusEqual, "+="), D(K::TokenPlus, "+"),
                 D(K::TokenMinusMinus, "--"), D(K::TokenMinusEqual, "-="), D(K::TokenArrow, "->"),
                 D(K::TokenMinus, "-"), D(K::TokenBangEqual, "!="), D(K::TokenBang, "!"),
                 D(K::TokenEqualEqual, "=="), D(K::TokenEqual, "="), D(K::TokenPercentEqual, "%="),
                 D(K::TokenCaretEqual, "^="), D(K::TokenStarEqual, "*="), D(K::TokenSlashEqual, "/=")}},
        LexCase{"(){}[],.:;@~", {D(K::TokenLeftParen, "("), D(K::TokenRightParen, ")"), D(K::TokenLeftBrace, "{"),
                                 D(K::TokenRightBrace, "}"), D(K::TokenLeftBracket, "["),
                                 D(K::TokenRightBracket, "]"), D(K::TokenComma, ","), D(K::TokenDot, "."),
                                 D(K::TokenColon, ":"), D(K::TokenSemicolon, ";"), D(K::TokenAt, "@"),
                                 D(K::TokenTilde, "~")}},
        LexCase{"a // c", {D(K::TokenIdent, "a")}},
        LexCase{"/* a /* b */ c */ d", {D(K::TokenIdent, "d")}},
        LexCase{"-1", {D(K::TokenMinus, "-"), D(K::TokenIntLiteral, "1")}},
        LexCase{"0x1Fu", {D(K::TokenIntLiteral, "0x1Fu")}},
        LexCase{"0x", {D(K::TokenIntLiteral, "0x")}},
        LexCase{"0xFFi 0XaBf", {D(K::TokenIntLiteral, "0xFFi"), D(K::TokenIntLiteral, "0XaBf")}},
        LexCase{"0x1.5", {D(K::TokenIntLiteral, "0x1"), D(K::TokenDot, "."), D(K::TokenIntLiteral, "5")}},
        LexCase{"1.", {D(K::TokenFloatLiteral, "1.")}},
        LexCase{"1.f 2.h 3.f;", {D(K::TokenFloatLiteral, "1.f"), D(K::TokenFloatLiteral, "2.h"),
                                 D(K::TokenFloatLiteral, "3.f"), D(K::TokenSemicolon, ";")}},
        LexCase{"1.fx", {D(K::TokenIntLiteral, "1"), D(K::TokenDot, "."), D(K::TokenIdent, "fx")}},
        LexCase{"1.x", {D(K::TokenIntLiteral, "1"), D(K::TokenDot, "."), D(K::TokenIdent, "x")}},
        LexCase{"1.e5", {D(K::TokenIntLiteral, "1"), D(K::TokenDot, "."), D(K::TokenIdent, "e5")}},
        LexCase{"1._", {D(K::TokenIntLiteral, "1"), D(K::TokenDot, "."), D(K::TokenIdent, "_")}},
        LexCase{"1e5f", {D(K::TokenFloatLiteral, "1e5f")}},
        LexCase{"1.5f 2h 1e-3f 7u 3i 2.5e+2h .",
                {D(K::TokenFloatLiteral, "1.5f"), D(K::TokenFloatLiteral, "2h"), D(K::TokenFloatLiteral, "1e-3f"),
                 D(K::TokenIntLiteral, "7u"), D(K::TokenIntLiteral, "3i"), D(K::TokenFloatLiteral, "2.5e+2h"),
                 D(K::TokenDot, ".")}},
        LexCase{"1ui", {D(K::TokenIntLiteral, "1u"), D(K::TokenIdent, "i")}},
        LexCase{"012", {D(K::TokenIntLiteral, "012")}},
        LexCase{"1a", {D(K::TokenIntLiteral, "1"), D(K::TokenIdent, "a")}},
        LexCase{"_ _a1", {D(K::TokenIdent, "_"), D(K::TokenIdent, "_a1")}},
        LexCase{"true false fn Fn vec2 vec4f",
                {D(K::TokenTrue, "true"), D(K::TokenFalse, "false"), D(K::TokenFn, "fn"), D(K::TokenIdent, "Fn"),
                 D(K::TokenVec2, "vec2"), D(K::TokenIdent, "vec4f")}},
        // Letters of any script start and continue identifiers; digits are ASCII only.
        LexCase{"\xce\xb1\xce\xb2" "1 \xe6\x97\xa5\xe6\x9c\xac", {D(K::TokenIdent, "\xce\xb1\xce\xb2" "1"),
                                                               D(K::TokenIdent, "\xe6\x97\xa5\xe6\x9c\xac")}},
        // Stray characters, non-letters outside ASCII and undecodable bytes are error
        // tokens, one per character, and the scan goes on.
        LexCase{"?", {D(K::TokenError, "?")}},
        LexCase{"a ? # $ \"'\\ b", {D(K::TokenIdent, "a"), D(K::TokenError, "?"), D(K::TokenError, "#"),
                                     D(K::TokenError, "$"), D(K::TokenError, "\""), D(K::TokenError, "'"),
                                     D(K::TokenError, "\\"), D(K::TokenIdent, "b")}},
        LexCase{"x\xff\xfey", {D(K::TokenIdent, "x"), D(K::TokenError, "\xff"), D(K::TokenError, "\xfe"),
                               D(K::TokenIdent, "y")}},
        LexCase{"\xe2\x82\xac\x01", {D(K::TokenError, "\xe2\x82\xac"), D(K::TokenError, "\x01")}},
        LexCase{"\xc3", {D(K::TokenError, "\xc3")}}));

TEST(LexerTest, TokenListIsPresizedFromTheSourceLength) {
  // Blanks produce no tokens besides EOF, so the capacity seen is the one reserved at the start:
  // 30 / 6 = 5 is raised to 16, and 600 / 6 = 100 is used as it is. The move out of the lexer has
  // to keep the buffer for this to hold.
  const std::string small(30, ' ');
  const std::string large(600, ' ');
  EXPECT_EQ(NewLexer(small).Tokenize()->capacity(), 16u);
  EXPECT_EQ(NewLexer(large).Tokenize()->capacity(), 100u);
}

TEST(LexerTest, ErrorTokensKeepTheirPositions) {
  // "\xff" is one character: the next token is one column further.
  auto tokens = Lex("\xff\xff" "a");
  // Two error tokens, the name and EOF. An undecodable byte is one character of one byte, so its
  // column needs no correction.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[1].Kind, K::TokenError);
  EXPECT_EQ(tokens[1].Column, 2);
  EXPECT_EQ(tokens[2].Column, 3);
}

// Block comments nest, so one is closed only when every "/*" inside it is; a comment
// still open at the end is an error at its "/*", never a silent end of the module.
TEST(LexerTest, UnterminatedBlockCommentsAreErrors) {
  // The reported place is that of the outermost comment left open. In the first row the inner
  // comment is closed and the outer one at column 1 is not; in the third, the closed comment
  // before it does not count, and the open one starts at column 13.
  for (const auto& [source, message] : std::vector<std::pair<std::string, std::string>>{
           {"/* /* */ x", "line 1, column 1: unterminated block comment"},
           {"fn f() {\n} /* /* /*", "line 2, column 3: unterminated block comment"},
           {"a /* b */ c /* d\n\n", "line 1, column 13: unterminated block comment"},
           {"/*", "line 1, column 1: unterminated block comment"},
           {"x /*/", "line 1, column 3: unterminated block comment"},
       }) {
    auto tokens = NewLexer(source).Tokenize();
    ASSERT_FALSE(tokens) << source;
    EXPECT_EQ(tokens.error().Message(), message);
  }
  EXPECT_EQ(Describe("/**/ a /* /* */ */ b /***/"), (std::vector<std::string>{D(K::TokenIdent, "a"), D(K::TokenIdent, "b")}));
}

TEST(LexerTest, NulBytesAndDeepCommentsDoNotStopTheScan) {
  // The explicit length 3 keeps the NUL byte, where a plain C string would end at it. The 10000
  // slashes form one line comment, and the parentheses on the next line give 5000 tokens.
  const std::string source = std::string("a\0b", 3) + std::string(10000, '/') + "\n" + std::string(5000, '(');
  auto tokens = Lex(source);
  EXPECT_EQ(tokens.front().Lexeme, "a");
  EXPECT_EQ(tokens.back().Kind, K::TokenEOF);

  std::string nested;
  // Nesting this deep would strain the stack of a recursive scanner; a counter goes up to 20000
  // and back to 0.
  for (int i = 0; i < 20000; ++i) nested += "/*";
  for (int i = 0; i < 20000; ++i) nested += "*/";
  nested += " z";
  EXPECT_EQ(Describe(nested), std::vector<std::string>{D(K::TokenIdent, "z")});
  nested.erase(40000, 2);  // one "*/" short
  EXPECT_FALSE(NewLexer(nested).Tokenize());
}

}  // namespace
}  // namespace qelm::wgsl
