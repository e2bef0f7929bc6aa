// Single pass over the source with at most three characters of lookahead ("1.f" against
// "1.fract"). Columns count characters, but a token's column is the current column minus
// its length in bytes, so a token holding multi-byte characters reports a column lower by
// the extra bytes.
#include "qelm/wgsl/lexer.h"

#include <algorithm>

#include "base/text.h"
#include "qelm/wgsl/letter.h"

namespace qelm::wgsl {
namespace {

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char32_t c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char32_t c) { return detail::IsLetter(c); }

bool isAlphaNumeric(char32_t c) { return isAlpha(c) || isDigit(c); }

}  // namespace

// Takes a byte offset of its own because number() has to look at the character after "1.f", one
// further than peekNext() reaches. An offset at or past the end continues nothing, so "1.f" as the
// last text of a source is a suffixed float.
bool Lexer::continuesName(size_t at) const {
  if (at >= source.size()) return false;
  const char32_t c = base::DecodeRune(source.substr(at)).rune;
  return isAlphaNumeric(c) || c == '_';
}

Lexer::Lexer(std::string_view src) : source(src) {
  // Guesses one token per six bytes, with a floor of 16, to spare most regrowth: 600 bytes reserve
  // 100 slots and 30 bytes reserve 16.
  tokens.reserve(std::max<size_t>(16, source.size() / 6));
}

Lexer NewLexer(std::string_view source) { return Lexer(source); }

base::Result<std::vector<Token>> Lexer::Tokenize() {
  while (!isAtEnd()) {
    start = pos;
    scanToken();
  }
  // Tested only after the loop, since blockComment() just records the position and runs to the end
  // of the source. The tokens gathered before the comment are dropped in favour of the error.
  if (unterminated) {
    return base::Errorf("line {}, column {}: unterminated block comment", unterminated->first, unterminated->second);
  }
  tokens.push_back(Token{TokenKind::TokenEOF, {}, line, column});
  // Moves the list out of the lexer, so one Lexer serves one Tokenize call.
  return std::move(tokens);
}

bool Lexer::isAtEnd() const { return pos >= static_cast<int64_t>(source.size()); }

char32_t Lexer::advance() {
  const base::DecodedRune r = base::DecodeRune(source.substr(static_cast<size_t>(pos)));
  pos += static_cast<int64_t>(r.size);
  ++column;
  return r.rune;
}

char32_t Lexer::peek() const {
  // The 0 given at the end is no digit, letter or operator, so loops that scan digits or names
  // stop there without a test of their own. A NUL byte in the source also reads as 0, which is why
  // loops meant to run to the end test isAtEnd().
  if (isAtEnd()) return 0;
  return base::DecodeRune(source.substr(static_cast<size_t>(pos))).rune;
}

char32_t Lexer::peekNext() const {
  const auto p = static_cast<size_t>(pos);
  // With fewer than two bytes left there can be no second character.
  if (p + 1 >= source.size()) return 0;
  const size_t next = p + base::DecodeRune(source.substr(p)).size;
  if (next >= source.size()) return 0;
  return base::DecodeRune(source.substr(next)).rune;
}

bool Lexer::match(char32_t expected) {
  if (isAtEnd() || peek() != expected) return false;
  advance();
  return true;
}

void Lexer::addToken(TokenKind kind) {
  const std::string_view lexeme = source.substr(static_cast<size_t>(start), static_cast<size_t>(pos - start));
  // Must run right after the token's last character is consumed: "abc" begun at column 5 leaves
  // column at 8, and 8 - 3 gives 5 back.
  tokens.push_back(Token{kind, lexeme, line, column - static_cast<int64_t>(lexeme.size())});
}

void Lexer::newline() {
  ++line;
  // The '\n' is already consumed here, so 1 is the column of the next unread character.
  column = 1;
}

void Lexer::scanToken() {
  using K = TokenKind;
  const char32_t c = advance();
  switch (c) {
    case '\n':
      newline();
      return;
    case ' ':
    case '\t':
    case '\r':
      return;
    case '(': addToken(K::TokenLeftParen); return;
    case ')': addToken(K::TokenRightParen); return;
    case '{': addToken(K::TokenLeftBrace); return;
    case '}': addToken(K::TokenRightBrace); return;
    case '[': addToken(K::TokenLeftBracket); return;
    case ']': addToken(K::TokenRightBracket); return;
    case ',': addToken(K::TokenComma); return;
    case '.': addToken(K::TokenDot); return;
    case ':': addToken(K::TokenColon); return;
    case ';': addToken(K::TokenSemicolon); return;
    case '@': addToken(K::TokenAt); return;
    case '~': addToken(K::TokenTilde); return;
    case '!': addToken(match('=') ? K::TokenBangEqual : K::TokenBang); return;
    case '%': addToken(match('=') ? K::TokenPercentEqual : K::TokenPercent); return;
    case '^': addToken(match('=') ? K::TokenCaretEqual : K::TokenCaret); return;
    case '*': addToken(match('=') ? K::TokenStarEqual : K::TokenStar); return;
    case '=': addToken(match('=') ? K::TokenEqualEqual : K::TokenEqual); return;
    case '&':
      if (match('&')) return addToken(K::TokenAmpAmp);
      if (match('=')) return addToken(K::TokenAmpEqual);
      return addToken(K::TokenAmpersand);
    case '|':
      if (match('|')) return addToken(K::TokenPipePipe);
      if (match('=')) return addToken(K::TokenPipeEqual);
      return addToken(K::TokenPipe);
    case '+':
      if (match('+')) return addToken(K::TokenPlusPlus);
      if (match('=')) return addToken(K::TokenPlusEqual);
      return addToken(K::TokenPlus);
    case '-':
      if (match('-')) return addToken(K::TokenMinusMinus);
      if (match('=')) return addToken(K::TokenMinusEqual);
      if (match('>')) return addToken(K::TokenArrow);
      return addToken(K::TokenMinus);
    case '<':
      // The longest operator wins because match() consumes a character only when it fits: "<<="
      // takes '<', then '<', then '=', while "<<" followed by anything else stops after two.
      if (match('<')) return addToken(match('=') ? K::TokenLessLessEqual : K::TokenLessLess);
      if (match('=')) return addToken(K::TokenLessEqual);
      return addToken(K::TokenLess);
    case '>':
      if (match('>')) return addToken(match('=') ? K::TokenGreaterGreaterEqual : K::TokenGreaterGreater);
      if (match('=')) return addToken(K::TokenGreaterEqual);
      return addToken(K::TokenGreater);
    case '/':
      // The line break itself is left unread, so that the next scanToken() counts the line.
      if (match('/')) {
        while (!isAtEnd() && peek() != '\n') advance();
        return;
      }
      if (match('*')) return blockComment();
      if (match('=')) return addToken(K::TokenSlashEqual);
      return addToken(K::TokenSlash);
    default:
      break;
  }
  // Digits are tested before names, so a digit can continue an identifier but not begin one: "1a"
  // gives the literal "1" and the name "a".
  if (isDigit(c)) return number(c);
  if (isAlpha(c) || c == '_') return identifier();
  // Stray characters, non-letters outside ASCII and undecodable bytes (one byte each).
  addToken(K::TokenError);
}

void Lexer::blockComment() {
  // Nested comments are counted, not recursed into, so any depth is safe.
  const std::pair<int64_t, int64_t> opened{line, column - 2};
  int64_t depth = 1;
  while (depth > 0 && !isAtEnd()) {
    const char32_t c = peek();
    const char32_t n = peekNext();
    if (c == '/' && n == '*') {
      advance();
      ++depth;
    } else if (c == '*' && n == '/') {
      advance();
      --depth;
    } else if (c == '\n') {
      ++line;
      column = 0;
    }
    advance();
  }
  // The first comment left open swallowed the rest of the source.
  if (depth > 0 && !unterminated) unterminated = opened;
}

void Lexer::exponent() {
  // The "e" or "E" is the next character.
  advance();
  if (!match('+')) match('-');
  while (isDigit(peek())) advance();
}

// The first digit is passed in because it already lies behind pos. Prefix, fraction, exponent and
// suffix are tried in that order, and what fits none of them is left for the next token.
void Lexer::number(char32_t first) {
  // Hexadecimal literals take no fraction, so "0x1.5" becomes "0x1", "." and "5". An 'f' here is a
  // digit, not a suffix.
  if (first == '0' && !isAtEnd() && (peek() == 'x' || peek() == 'X')) {
    advance();
    while (isHexDigit(peek())) advance();
    if (!match('i')) match('u');
    return addToken(TokenKind::TokenIntLiteral);
  }
  while (isDigit(peek())) advance();

  if (peek() == '.') {
    const char32_t after = peekNext();
    // "1.f" and "1.h" are suffixed floats; any other letter after the dot ("1.x",
    // "1.e5", "1.fract") starts a member name.
    const bool suffixOnly = (after == 'f' || after == 'h') && !continuesName(static_cast<size_t>(pos) + 2);
    // A digit, punctuation or the end after the dot makes a float, as in "1.5" or "1.". Otherwise
    // the dot stays unread and "1" falls through to the integer case below.
    if (suffixOnly || (!isAlpha(after) && after != '_')) {
      advance();
      while (isDigit(peek())) advance();
      if (peek() == 'e' || peek() == 'E') exponent();
      if (!match('f')) match('h');
      return addToken(TokenKind::TokenFloatLiteral);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    exponent();
    if (!match('f')) match('h');
    return addToken(TokenKind::TokenFloatLiteral);
  }
  if (match('f') || match('h')) return addToken(TokenKind::TokenFloatLiteral);
  // At most one suffix is taken: "1ui" gives "1u" and then the name "i".
  if (!match('i')) match('u');
  addToken(TokenKind::TokenIntLiteral);
}

void Lexer::identifier() {
  while (true) {
    const char32_t c = peek();
    if (!isAlphaNumeric(c) && c != '_') break;
    advance();
  }
  const std::string_view text = source.substr(static_cast<size_t>(start), static_cast<size_t>(pos - start));
  // Keywords are looked up by the whole name, so "fn_" stays an identifier although it starts with
  // "fn".
  addToken(LookupKeyword(text));
}

}  // namespace qelm::wgsl
