// The WGSL token vocabulary.
//
// The numbering carries meaning: the compound assignment operators are exactly the range
// TokenPlusEqual..TokenGreaterGreaterEqual and the type keywords exactly
// TokenBool..TokenTextureDepthMultisampled2d, and the parser tests both by range.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/enum.h"

namespace qelm::wgsl {

enum class TokenKind : uint8_t {
  TokenEOF = 0,
  TokenError = 1,
  TokenIdent = 2,
  TokenIntLiteral = 3,
  TokenFloatLiteral = 4,
  TokenBoolLiteral = 5,

  // Operators and punctuation.
  TokenPlus = 6,
  TokenMinus = 7,
  TokenStar = 8,
  TokenSlash = 9,
  TokenPercent = 10,
  TokenAmpersand = 11,
  TokenPipe = 12,
  TokenCaret = 13,
  TokenTilde = 14,
  TokenBang = 15,
  TokenEqual = 16,
  TokenLess = 17,
  TokenGreater = 18,
  TokenDot = 19,
  TokenComma = 20,
  TokenColon = 21,
  TokenSemicolon = 22,
  TokenAt = 23,
  TokenArrow = 24,
  TokenPlusPlus = 25,
  TokenMinusMinus = 26,
  TokenEqualEqual = 27,
  TokenBangEqual = 28,
  TokenLessEqual = 29,
  TokenGreaterEqual = 30,
  TokenAmpAmp = 31,
  TokenPipePipe = 32,
  TokenLessLess = 33,
  TokenGreaterGreater = 34,
  TokenPlusEqual = 35,
  TokenMinusEqual = 36,
  TokenStarEqual = 37,
  TokenSlashEqual = 38,
  TokenPercentEqual = 39,
  TokenAmpEqual = 40,
  TokenPipeEqual = 41,
  TokenCaretEqual = 42,
  TokenLessLessEqual = 43,
  TokenGreaterGreaterEqual = 44,
  TokenLeftParen = 45,
  TokenRightParen = 46,
  TokenLeftBrace = 47,
  TokenRightBrace = 48,
  TokenLeftBracket = 49,
  TokenRightBracket = 50,

  // Language keywords.
  TokenAlias = 51,
  TokenBreak = 52,
  TokenCase = 53,
  TokenConst = 54,
  TokenConstAssert = 55,
  TokenContinue = 56,
  TokenContinuing = 57,
  TokenDefault = 58,
  TokenDiagnostic = 59,
  TokenDiscard = 60,
  TokenElse = 61,
  TokenEnable = 62,
  TokenFalse = 63,
  TokenFn = 64,
  TokenFor = 65,
  TokenIf = 66,
  TokenLet = 67,
  TokenLoop = 68,
  TokenOverride = 69,
  TokenReturn = 70,
  TokenStruct = 71,
  TokenSwitch = 72,
  TokenTrue = 73,
  TokenVar = 74,
  TokenWhile = 75,

  // Reserved: no keyword maps to these, so the lexer never produces them.
  TokenNull = 76,
  TokenSelf = 77,
  TokenSuper = 78,
  TokenTrait = 79,
  TokenType = 80,
  TokenUsing = 81,

  // Type keywords.
  TokenBool = 82,
  TokenF16 = 83,  // kept for its number: f16 is a predeclared name, lexed as an identifier
  TokenF32 = 84,
  TokenI32 = 85,
  TokenU32 = 86,
  TokenVec2 = 87,
  TokenVec3 = 88,
  TokenVec4 = 89,
  TokenMat2x2 = 90,
  TokenMat2x3 = 91,
  TokenMat2x4 = 92,
  TokenMat3x2 = 93,
  TokenMat3x3 = 94,
  TokenMat3x4 = 95,
  TokenMat4x2 = 96,
  TokenMat4x3 = 97,
  TokenMat4x4 = 98,
  TokenArray = 99,
  TokenAtomic = 100,
  TokenPtr = 101,
  TokenSampler = 102,
  TokenSamplerComparison = 103,
  TokenTexture1d = 104,
  TokenTexture2d = 105,
  TokenTexture2dArray = 106,
  TokenTexture3d = 107,
  TokenTextureCube = 108,
  TokenTextureCubeArray = 109,
  TokenTextureMultisampled2d = 110,
  TokenTextureStorage1d = 111,
  TokenTextureStorage2d = 112,
  TokenTextureStorage2dArray = 113,
  TokenTextureStorage3d = 114,
  TokenTextureDepth2d = 115,
  TokenTextureDepth2dArray = 116,
  TokenTextureDepthCube = 117,
  TokenTextureDepthCubeArray = 118,
  TokenTextureDepthMultisampled2d = 119,
};

// The display text: "EOF", "Error", "Ident", "IntLiteral", "FloatLiteral", "BoolLiteral",
// the source text of an operator or keyword, and "Unknown" for the reserved kinds, the
// type keywords and any value above them.
std::string_view ToString(TokenKind kind);

// The keyword kind of an exact, case-sensitive word (the language keywords and the type
// keywords), or TokenIdent.
TokenKind LookupKeyword(std::string_view word);

// Whether kind is one of the type keywords.
constexpr bool IsTypeKeyword(TokenKind kind) {
  return kind >= TokenKind::TokenBool && kind <= TokenKind::TokenTextureDepthMultisampled2d;
}

// One token. Lexeme is the exact stretch of the source that the token covers (suffix
// letters included, empty for TokenEOF) and borrows the source's storage, so a token list
// is valid only while its source lives.
struct Token {
  TokenKind Kind = TokenKind::TokenEOF;
  std::string_view Lexeme;
  int64_t Line = 0;    // from 1
  int64_t Column = 0;  // from 1; lower by the extra bytes of multi-byte characters
};

}  // namespace qelm::wgsl
