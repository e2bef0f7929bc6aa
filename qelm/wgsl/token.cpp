/*
 * Converts token kinds to display text by array index, and words to keyword kinds by binary search
 * in a sorted constant table. Both directions share kTokenNames: its tail, from "alias" on, also
 * supplies the language keywords, so its order must follow the numbering of TokenKind. Type
 * keywords come from a separate list of pairs and therefore have no display text.
 */
#include "qelm/wgsl/token.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace qelm::wgsl {
namespace {

// Display texts of kinds 0 to 75; the later kinds have none.
constexpr std::string_view kTokenNames[] = {
    "EOF", "Error", "Ident", "IntLiteral", "FloatLiteral", "BoolLiteral",
    "+", "-", "*", "/", "%", "&", "|", "^", "~", "!", "=", "<", ">", ".", ",", ":", ";", "@",
    "->", "++", "--", "==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "+=", "-=", "*=", "/=",
    "%=", "&=", "|=", "^=", "<<=", ">>=", "(", ")", "{", "}", "[", "]",
    "alias", "break", "case", "const", "const_assert", "continue", "continuing", "default",
    "diagnostic", "discard", "else", "enable", "false", "fn", "for", "if", "let", "loop",
    "override", "return", "struct", "switch", "true", "var", "while",
};
// 76 is TokenWhile (75) plus one. This checks the count, not the order: two swapped entries would
// still compile, yet give wrong texts and, from index 51 on, wrong keyword kinds.
static_assert(std::size(kTokenNames) == 76);

// f16 is no keyword: it names a type only until a declaration of that name shadows it.
constexpr std::pair<std::string_view, TokenKind> kTypeKeywords[] = {
    {"bool", TokenKind::TokenBool},
    {"f32", TokenKind::TokenF32},
    {"i32", TokenKind::TokenI32},
    {"u32", TokenKind::TokenU32},
    {"vec2", TokenKind::TokenVec2},
    {"vec3", TokenKind::TokenVec3},
    {"vec4", TokenKind::TokenVec4},
    {"mat2x2", TokenKind::TokenMat2x2},
    {"mat2x3", TokenKind::TokenMat2x3},
    {"mat2x4", TokenKind::TokenMat2x4},
    {"mat3x2", TokenKind::TokenMat3x2},
    {"mat3x3", TokenKind::TokenMat3x3},
    {"mat3x4", TokenKind::TokenMat3x4},
    {"mat4x2", TokenKind::TokenMat4x2},
    {"mat4x3", TokenKind::TokenMat4x3},
    {"mat4x4", TokenKind::TokenMat4x4},
    {"array", TokenKind::TokenArray},
    {"atomic", TokenKind::TokenAtomic},
    {"ptr", TokenKind::TokenPtr},
    {"sampler", TokenKind::TokenSampler},
    {"sampler_comparison", TokenKind::TokenSamplerComparison},
    {"texture_1d", TokenKind::TokenTexture1d},
    {"texture_2d", TokenKind::TokenTexture2d},
    {"texture_2d_array", TokenKind::TokenTexture2dArray},
    {"texture_3d", TokenKind::TokenTexture3d},
    {"texture_cube", TokenKind::TokenTextureCube},
    {"texture_cube_array", TokenKind::TokenTextureCubeArray},
    {"texture_multisampled_2d", TokenKind::TokenTextureMultisampled2d},
    {"texture_storage_1d", TokenKind::TokenTextureStorage1d},
    {"texture_storage_2d", TokenKind::TokenTextureStorage2d},
    {"texture_storage_2d_array", TokenKind::TokenTextureStorage2dArray},
    {"texture_storage_3d", TokenKind::TokenTextureStorage3d},
    {"texture_depth_2d", TokenKind::TokenTextureDepth2d},
    {"texture_depth_2d_array", TokenKind::TokenTextureDepth2dArray},
    {"texture_depth_cube", TokenKind::TokenTextureDepthCube},
    {"texture_depth_cube_array", TokenKind::TokenTextureDepthCubeArray},
    {"texture_depth_multisampled_2d", TokenKind::TokenTextureDepthMultisampled2d},
};
// TokenBool to TokenTextureDepthMultisampled2d spans 38 kinds; leaving out TokenF16 makes 37.
// Together with the 25 language keywords that gives the 62 entries of KeywordTable.
static_assert(std::size(kTypeKeywords) == 37);

using KeywordTable = std::array<std::pair<std::string_view, TokenKind>, 62>;

// The 62 keywords (kinds 51 to 75 by their display texts, and the type keywords), sorted
// by word for a binary search. Built at compile time, so it is ready before any lexer runs.
constexpr KeywordTable MakeKeywordTable() {
  // The size must match exactly. One entry too many fails to compile, but one too few would leave
  // an empty word paired with TokenEOF, which sorts first and would match an empty lookup.
  KeywordTable table{};
  size_t n = 0;
  for (int k = static_cast<int>(TokenKind::TokenAlias); k <= static_cast<int>(TokenKind::TokenWhile); ++k) {
    table[n++] = {kTokenNames[k], static_cast<TokenKind>(k)};
  }
  for (const auto& entry : kTypeKeywords) table[n++] = entry;
  // Orders by the same string_view comparison that LookupKeyword searches with; the two must stay
  // in step or the search misses words.
  std::sort(table.begin(), table.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return table;
}

constexpr KeywordTable kKeywords = MakeKeywordTable();

}  // namespace

// Kind 36 gives "-=". The single bound check is enough because the index is unsigned, and it also
// covers values that name no enumerator.
std::string_view ToString(TokenKind kind) {
  const auto index = static_cast<size_t>(kind);
  return index < std::size(kTokenNames) ? kTokenNames[index] : "Unknown";
}

// "true" and "false" come back as TokenTrue and TokenFalse, not as TokenBoolLiteral.
TokenKind LookupKeyword(std::string_view word) {
  const auto* it = std::lower_bound(
      kKeywords.begin(), kKeywords.end(), word,
      [](const std::pair<std::string_view, TokenKind>& entry, std::string_view w) { return entry.first < w; });
  // lower_bound finds only the first entry not less than word, so equality must still be tested:
  // "f16" lands on "f32" and becomes TokenIdent. A word sorting after "while" lands on end(),
  // which must be ruled out before it is dereferenced.
  if (it != kKeywords.end() && it->first == word) return it->second;
  return TokenKind::TokenIdent;
}

}  // namespace qelm::wgsl
