// Expressions of the parser: a precedence ladder of left-associative infix levels over
// prefix operators, postfix calls, indexing and member access, and primaries.
//
// Every expression result carries the height of its tree. The infix and postfix loops
// build left-deep trees without recursing, so the height is checked where each node is
// made; recursion itself is bounded by Depth. Each link of an infix chain is a level of
// the height, though its links are walked in a loop everywhere, never recursively.
#include <algorithm>

#include <fmt/format.h>

#include "qelm/wgsl/parser.h"

namespace qelm::wgsl {

BinaryExpr::~BinaryExpr() {
  // Detach the left side link by link, so each node dies with an empty Left.
  ExprPtr next = std::move(Left);
  while (auto* b = dynamic_cast<BinaryExpr*>(next.get())) next = std::move(b->Left);
}

Parser::PResult<ExprPtr> Parser::expression() {
  auto e = expressionH();
  if (!e) return std::unexpected(std::move(e.error()));
  return std::move(e->node);
}

Parser::PResult<Parser::ExprH> Parser::expressionH() {
  Depth nest(*this);
  if (nest.tooDeep()) return std::unexpected(nestingError());
  return logicalOr();
}

template <class Next>
Parser::PResult<Parser::ExprH> Parser::infix(Next next, std::initializer_list<TokenKind> ops) {
  auto left = (this->*next)();
  if (!left) return left;
  // A "<" or ">" that delimits a template list is no operator.
  while (std::find(ops.begin(), ops.end(), peek().Kind) != ops.end() && !isAtEnd() && !atTemplateStart() &&
         !atTemplateEnd()) {
    const TokenKind op = advance().Kind;
    auto right = (this->*next)();
    if (!right) return right;
    // Each link of a chain is a level: the drivers' compilers recurse through a + b + c
    // as through a + (b + c).
    const int height = std::max(left->height, right->height) + 1;
    if (height > kMaxNestingDepth) return std::unexpected(nestingError());
    auto bin = std::make_unique<BinaryExpr>();
    bin->Left = std::move(left->node);
    bin->Op = op;
    bin->Right = std::move(right->node);
    left = ExprH{std::move(bin), height};
  }
  return left;
}

Parser::PResult<Parser::ExprH> Parser::logicalOr() {
  return infix(&Parser::logicalAnd, {TokenKind::TokenPipePipe});
}

Parser::PResult<Parser::ExprH> Parser::logicalAnd() {
  return infix(&Parser::bitwiseOr, {TokenKind::TokenAmpAmp});
}

Parser::PResult<Parser::ExprH> Parser::bitwiseOr() {
  return infix(&Parser::bitwiseXor, {TokenKind::TokenPipe});
}

Parser::PResult<Parser::ExprH> Parser::bitwiseXor() {
  return infix(&Parser::bitwiseAnd, {TokenKind::TokenCaret});
}

Parser::PResult<Parser::ExprH> Parser::bitwiseAnd() {
  return infix(&Parser::equality, {TokenKind::TokenAmpersand});
}

Parser::PResult<Parser::ExprH> Parser::equality() {
  return infix(&Parser::comparison, {TokenKind::TokenEqualEqual, TokenKind::TokenBangEqual});
}

Parser::PResult<Parser::ExprH> Parser::comparison() {
  return infix(&Parser::shift, {TokenKind::TokenLess, TokenKind::TokenGreater, TokenKind::TokenLessEqual,
                                TokenKind::TokenGreaterEqual});
}

Parser::PResult<Parser::ExprH> Parser::shift() {
  return infix(&Parser::additive, {TokenKind::TokenLessLess, TokenKind::TokenGreaterGreater});
}

Parser::PResult<Parser::ExprH> Parser::additive() {
  return infix(&Parser::multiplicative, {TokenKind::TokenPlus, TokenKind::TokenMinus});
}

Parser::PResult<Parser::ExprH> Parser::multiplicative() {
  return infix(&Parser::unary, {TokenKind::TokenStar, TokenKind::TokenSlash, TokenKind::TokenPercent});
}

Parser::PResult<Parser::ExprH> Parser::unary() {
  switch (peek().Kind) {
    case TokenKind::TokenMinus:
    case TokenKind::TokenBang:
    case TokenKind::TokenTilde:
    case TokenKind::TokenAmpersand:
    case TokenKind::TokenStar: {
      Depth nest(*this);
      if (nest.tooDeep()) return std::unexpected(nestingError());
      const Token& opToken = advance();
      auto node = std::make_unique<UnaryExpr>();
      node->Op = opToken.Kind;
      node->Span = spanAt(opToken);
      auto operand = unary();
      if (!operand) return operand;
      const int height = operand->height + 1;
      if (height > kMaxNestingDepth) return std::unexpected(nestingError());
      node->Operand = std::move(operand->node);
      return ExprH{std::move(node), height};
    }
    default:
      return postfix();
  }
}

Parser::PResult<Parser::ExprH> Parser::postfix() {
  auto expr = primary();
  if (!expr) return expr;
  for (bool first = true;; first = false) {
    if (match(TokenKind::TokenLeftParen)) {
      std::vector<ExprPtr> args;
      args.reserve(4);
      int argHeight = 0;
      while (!check(TokenKind::TokenRightParen) && !isAtEnd()) {
        auto arg = expressionH();
        if (!arg) return arg;
        argHeight = std::max(argHeight, arg->height);
        args.push_back(std::move(arg->node));
        if (!match(TokenKind::TokenComma)) break;
      }
      expect(TokenKind::TokenRightParen);
      if (auto* ident = dynamic_cast<Ident*>(expr->node.get())) {
        auto call = std::make_unique<CallExpr>();
        expr->node.release();
        call->Func.reset(ident);
        call->Args = std::move(args);
        expr->height = std::max(expr->height, argHeight) + 1;
        expr->node = std::move(call);
      } else if (auto* construct = dynamic_cast<ConstructExpr*>(expr->node.get())) {
        // i32(a)(b): the later list replaces the earlier one, which lowering refuses.
        construct->CalledAgain = !first;
        construct->Args = std::move(args);
        expr->height = std::max(expr->height, argHeight + 1);
      } else if (auto* call = dynamic_cast<CallExpr*>(expr->node.get())) {
        call->CalledAgain = true;  // f(a)(b): lowering refuses it
      }
      // Any other callee: the arguments are dropped and the expression stays as it was.
    } else if (match(TokenKind::TokenLeftBracket)) {
      const Span at = spanAt(previous());
      auto index = expressionH();
      if (!index) return index;
      // A missing "]" is an error, unlike a missing ")": what follows would silently
      // become part of the index.
      if (auto r = expectErr(TokenKind::TokenRightBracket); !r) return std::unexpected(std::move(r.error()));
      auto node = std::make_unique<IndexExpr>();
      node->Span = at;
      node->Expr = std::move(expr->node);
      node->Index = std::move(index->node);
      expr->height = std::max(expr->height, index->height) + 1;
      expr->node = std::move(node);
    } else if (match(TokenKind::TokenDot)) {
      auto member = name("expected member name");
      if (!member) return std::unexpected(std::move(member.error()));
      auto node = std::make_unique<MemberExpr>();
      node->Expr = std::move(expr->node);
      node->Member = std::move(*member);
      expr->height += 1;
      expr->node = std::move(node);
    } else {
      break;
    }
    if (expr->height > kMaxNestingDepth) return std::unexpected(nestingError());
  }
  return expr;
}

Parser::PResult<Parser::ExprH> Parser::primary() {
  const Token& t = peek();
  switch (t.Kind) {
    case TokenKind::TokenIdent: {
      if (t.Lexeme == "bitcast") {
        auto node = std::make_unique<BitcastExpr>();
        node->Span = spanAt(advance());
        if (auto r = expectErr(TokenKind::TokenLess); !r) return std::unexpected(std::move(r.error()));
        auto type = typeSpecH();
        if (!type) return std::unexpected(std::move(type.error()));
        node->Type = std::move(type->node);
        if (auto r = expectErr(TokenKind::TokenGreater); !r) return std::unexpected(std::move(r.error()));
        if (auto r = expectErr(TokenKind::TokenLeftParen); !r) return std::unexpected(std::move(r.error()));
        auto operand = expressionH();
        if (!operand) return operand;
        node->Expr = std::move(operand->node);
        if (auto r = expectErr(TokenKind::TokenRightParen); !r) return std::unexpected(std::move(r.error()));
        const int height = std::max(type->height, operand->height) + 1;
        if (height > kMaxNestingDepth) return std::unexpected(nestingError());
        return ExprH{std::move(node), height};
      }
      auto node = std::make_unique<Ident>();
      node->Name = std::string(t.Lexeme);
      node->Span = spanAt(advance());
      if (atTemplateStart()) {
        // `a<b>`: only types and bitcast take template lists here.
        return std::unexpected(errorHere(fmt::format("'{}' takes no template list", node->Name)));
      }
      return ExprH{std::move(node), 1};
    }
    case TokenKind::TokenIntLiteral:
    case TokenKind::TokenFloatLiteral: {
      auto node = std::make_unique<Literal>();
      node->Kind = t.Kind;
      node->Value = std::string(t.Lexeme);
      node->Span = spanAt(advance());
      return ExprH{std::move(node), 1};
    }
    case TokenKind::TokenTrue:
    case TokenKind::TokenFalse:
    case TokenKind::TokenBoolLiteral: {
      auto node = std::make_unique<Literal>();
      node->Kind = TokenKind::TokenBoolLiteral;
      node->Value = t.Kind == TokenKind::TokenFalse ? "false" : "true";
      if (t.Kind == TokenKind::TokenBoolLiteral) node->Value = std::string(t.Lexeme);
      node->Span = spanAt(advance());
      return ExprH{std::move(node), 1};
    }
    case TokenKind::TokenLeftParen: {
      advance();
      auto inner = expressionH();
      if (!inner) return inner;
      if (auto r = expectErr(TokenKind::TokenRightParen); !r) return std::unexpected(std::move(r.error()));
      return inner;
    }
    default:
      break;
  }
  if (IsTypeKeyword(t.Kind)) {
    auto node = std::make_unique<ConstructExpr>();
    node->Span = spanAt(t);
    auto type = typeSpecH();
    if (!type) return std::unexpected(std::move(type.error()));
    node->Type = std::move(type->node);
    const int height = type->height + 1;
    if (height > kMaxNestingDepth) return std::unexpected(nestingError());
    return ExprH{std::move(node), height};
  }
  return std::unexpected(errorHere(fmt::format("unexpected token {} in expression", t.Kind)));
}

}  // namespace qelm::wgsl
