// libFuzzer target: any bytes through the lexer and the parser. Besides crashes and
// sanitizer reports it traps on broken lexer invariants. scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qelm/wgsl/lexer.h"
#include "qelm/wgsl/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm::wgsl;
  const std::string_view source(reinterpret_cast<const char*>(data), size);

  auto tokens = NewLexer(source).Tokenize();
  // The lexer fails only for a block comment left open.
  if (!tokens) {
    if (tokens.error().Message().find("unterminated block comment") == std::string::npos) __builtin_trap();
    return 0;
  }
  if (tokens->empty() || tokens->back().Kind != TokenKind::TokenEOF) __builtin_trap();
  for (const Token& t : *tokens) {
    // Lexemes are stretches of the source; lines count from 1.
    if (t.Line < 1) __builtin_trap();
    if (!t.Lexeme.empty() &&
        (t.Lexeme.data() < source.data() || t.Lexeme.data() + t.Lexeme.size() > source.data() + source.size())) {
      __builtin_trap();
    }
  }

  Parser parser = NewParser(std::move(*tokens));
  auto [module, status] = parser.Parse();
  if (status.has_value() != parser.Errors().empty()) __builtin_trap();
  if (!status) {
    volatile size_t n = status.error().Message().size();
    (void)n;
  }
  return 0;
}
