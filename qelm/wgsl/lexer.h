// The WGSL lexer: source text in, tokens with 1-based lines and columns out.
//
// The lexer never fails: a character that starts no token becomes a TokenError token,
// which the parser reports where it meets it.
//
//   wgsl::Lexer lexer = wgsl::NewLexer(source);
//   std::vector<wgsl::Token> tokens = *lexer.Tokenize();  // always ends with TokenEOF
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qelm/wgsl/token.h"

namespace qelm::wgsl {

class Lexer {
 public:
  // The tokens borrow source's storage: it must outlive them.
  explicit Lexer(std::string_view source);

  // Scans the whole source. The result always ends with one TokenEOF token and is never
  // an error.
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
};

Lexer NewLexer(std::string_view source);

}  // namespace qelm::wgsl
