// The WGSL lexer: source text in, tokens with 1-based lines and columns out.
//
// A character that starts no token becomes a TokenError token, which the parser reports
// where it meets it; the only failure of the lexer itself is a block comment still open
// at the end of the source.
//
//   wgsl::Lexer lexer = wgsl::NewLexer(source);
//   auto tokens = lexer.Tokenize();  // on success, always ends with TokenEOF
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "qelm/wgsl/token.h"

namespace qelm::wgsl {

class Lexer {
 public:
  // The tokens borrow source's storage: it must outlive them.
  explicit Lexer(std::string_view source);

  // Scans the whole source. The result ends with one TokenEOF token; it is an error
  // ("line L, column C: unterminated block comment", at the comment's "/*") only when a
  // block comment is not closed.
  base::Result<std::vector<Token>> Tokenize();

 private:
  void scanToken();
  void addToken(TokenKind kind);
  char32_t advance();
  char32_t peek() const;
  char32_t peekNext() const;
  // Whether the character at byte offset at could continue an identifier.
  bool continuesName(size_t at) const;
  bool match(char32_t expected);
  bool isAtEnd() const;
  void newline();
  void blockComment();
  void number(char32_t first);
  void exponent();
  void identifier();

  std::string_view source;
  int64_t pos = 0;     // byte offset of the next unread character
  int64_t line = 1;
  int64_t column = 1;  // column of the next unread character
  int64_t start = 0;   // byte offset where the token being scanned began
  std::vector<Token> tokens;
  // Where the first block comment left open began (line, column).
  std::optional<std::pair<int64_t, int64_t>> unterminated;
};

Lexer NewLexer(std::string_view source);

}  // namespace qelm::wgsl
