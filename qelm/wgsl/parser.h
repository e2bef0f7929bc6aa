// The WGSL parser: recursive descent with one token of lookahead over the lexer's tokens.
//
// A failing rule abandons the whole declaration it is in; Parse records the error,
// skips ahead to the next likely declaration and goes on, so every declaration that
// parses completely is in the module and every error is collected.
//
//   wgsl::Parser parser = wgsl::NewParser(*wgsl::NewLexer(source).Tokenize());
//   auto [module, status] = parser.Parse();  // the module is returned even on error
//
// Nesting (parentheses, prefix operators, blocks, else-if chains, type parameters) and
// the height of every expression and type tree are limited to kMaxNestingDepth, so no
// input can exhaust the stack here or in whatever walks the tree later.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "qelm/wgsl/ast.h"
#include "qelm/wgsl/token.h"

namespace qelm::wgsl {

inline constexpr int kMaxNestingDepth = 256;

// A parse failure at a token. Its text is "line %d, column %d: %s".
class ParseError : public base::ErrorNode {
 public:
  ParseError(std::string message, const wgsl::Token& token);
  ParseError(const ParseError& other);
  ParseError(ParseError&& other) noexcept;
  ParseError& operator=(const ParseError& other);
  ParseError& operator=(ParseError&& other) noexcept;
  ~ParseError() override = default;

  std::string Message() const override;
  std::string_view TypeName() const override { return "wgsl.ParseError"; }

  // What was wrong (named apart from Message(), which gives the positioned text).
  std::string Msg;
  // A copy of the token where the rule stopped; its lexeme is owned by this error.
  wgsl::Token Token;

 private:
  void adoptLexeme(std::string_view lexeme);
  std::string lexeme_;
};

class Parser {
 public:
  // tokens should end with TokenEOF, as the lexer's do; one is added when missing.
  explicit Parser(std::vector<Token> tokens);

  // Parses the whole token list once. With any error the status is "parsing failed with
  // %d error(s): %w" wrapping the first ParseError, and the module holds the
  // declarations that parsed completely.
  [[nodiscard]] std::pair<Module, base::Status> Parse();

  // The errors collected by Parse, in the order found.
  const std::vector<ParseError>& Errors() const { return errors; }

 private:
  template <class T>
  using PResult = std::expected<T, ParseError>;

  // A tree with its height, so that loops that build left-deep trees stay bounded too.
  struct ExprH {
    ExprPtr node;
    int height = 1;
  };
  struct TypeH {
    TypePtr node;
    int height = 1;
  };
  // Counts one level of nesting for as long as it lives.
  class Depth {
   public:
    explicit Depth(Parser& p) : p_(p) { ++p_.depth; }
    ~Depth() { --p_.depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    bool tooDeep() const { return p_.depth > kMaxNestingDepth; }

   private:
    Parser& p_;
  };

  static Span spanAt(const Token& t) {
    Span s;
    s.Start.Line = t.Line;
    s.Start.Column = t.Column;
    return s;
  }

  // Token cursor.
  const Token& peek() const { return tokens[static_cast<size_t>(current)]; }
  const Token& previous() const { return tokens[static_cast<size_t>(current > 0 ? current - 1 : 0)]; }
  bool isAtEnd() const { return peek().Kind == TokenKind::TokenEOF; }
  bool check(TokenKind kind) const { return !isAtEnd() && peek().Kind == kind; }
  const Token& advance();
  bool match(TokenKind kind);
  bool expect(TokenKind kind);
  std::expected<void, ParseError> expectErr(TokenKind kind);
  void splitGreaterGreater();
  void synchronize();
  void discoverTemplateLists();
  // Whether the current token opens or closes a template list (`array<` ... `>`).
  bool atTemplateStart() const { return templateMarks[static_cast<size_t>(current)] == kTemplateStart; }
  bool atTemplateEnd() const { return templateMarks[static_cast<size_t>(current)] == kTemplateEnd; }

  ParseError errorHere(std::string message) const { return ParseError(std::move(message), peek()); }
  ParseError nestingError() const;
  PResult<std::string> name(std::string_view message);

  // Declarations, attributes and types.
  PResult<std::unique_ptr<Decl>> declaration();
  std::vector<Attribute> attributes();
  PResult<std::unique_ptr<FunctionDecl>> functionDecl(std::vector<Attribute> attrs);
  PResult<std::unique_ptr<Parameter>> parameter();
  PResult<std::unique_ptr<StructDecl>> structDecl(std::vector<Attribute> attrs);
  PResult<std::unique_ptr<StructMember>> structMember();
  PResult<std::unique_ptr<VarDecl>> varDecl(std::vector<Attribute> attrs);
  PResult<std::unique_ptr<ConstDecl>> constDecl();
  PResult<std::unique_ptr<ConstDecl>> letDecl();
  template <class Node>
  PResult<std::unique_ptr<Node>> typedName(std::string_view missingName);
  PResult<std::unique_ptr<ConstDecl>> valueDecl(TokenKind keyword, std::string_view missingKeyword,
                                                std::string_view missingName);
  PResult<std::unique_ptr<AliasDecl>> aliasDecl();
  PResult<Enable> enableDirective();
  PResult<TypePtr> typeSpec();
  PResult<TypeH> typeSpecH();

  // Statements.
  PResult<std::unique_ptr<BlockStmt>> block();
  PResult<StmtPtr> statement();
  PResult<StmtPtr> returnStmt();
  PResult<std::unique_ptr<IfStmt>> ifStmt();
  PResult<StmtPtr> forStmt();
  PResult<StmtPtr> whileStmt();
  PResult<StmtPtr> loopStmt();
  PResult<StmtPtr> switchStmt();
  PResult<std::unique_ptr<SwitchCaseClause>> switchCaseClause();
  PResult<StmtPtr> breakStmt();
  PResult<StmtPtr> continueStmt();
  PResult<StmtPtr> discardStmt();
  PResult<StmtPtr> letStmt();
  PResult<StmtPtr> exprOrAssignStmt();

  // Expressions, loosest binding first.
  PResult<ExprPtr> expression();
  PResult<ExprH> expressionH();
  PResult<ExprH> logicalOr();
  PResult<ExprH> logicalAnd();
  PResult<ExprH> bitwiseOr();
  PResult<ExprH> bitwiseXor();
  PResult<ExprH> bitwiseAnd();
  PResult<ExprH> equality();
  PResult<ExprH> comparison();
  PResult<ExprH> shift();
  PResult<ExprH> additive();
  PResult<ExprH> multiplicative();
  PResult<ExprH> unary();
  PResult<ExprH> postfix();
  PResult<ExprH> primary();
  template <class Next>
  PResult<ExprH> infix(Next next, std::initializer_list<TokenKind> ops);

  std::vector<Token> tokens;
  // Per token: kTemplateStart for a "<" that opens a template list, kTemplateEnd for the
  // ">" that closes one, else 0.
  static constexpr uint8_t kTemplateStart = 1, kTemplateEnd = 2;
  std::vector<uint8_t> templateMarks;
  int64_t current = 0;
  std::vector<ParseError> errors;
  int depth = 0;  // active nesting, bounded by kMaxNestingDepth
};

Parser NewParser(std::vector<Token> tokens);

}  // namespace qelm::wgsl
