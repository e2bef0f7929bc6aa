// Blocks and statements of the parser. There is no statement-level recovery: the first
// error in a function abandons the whole function.
#include <fmt/format.h>

#include "qelm/wgsl/parser.h"

namespace qelm::wgsl {
namespace {

// Depends on the declaration order of TokenKind: every enumerator from TokenPlusEqual through
// TokenGreaterGreaterEqual counts as a compound assignment. A kind inserted between those two for
// another purpose would make exprOrAssignStmt() parse it as one, while a new assignment operator
// placed outside them would go unnoticed.
bool isAssignOp(TokenKind kind) {
  return kind == TokenKind::TokenEqual ||
         (kind >= TokenKind::TokenPlusEqual && kind <= TokenKind::TokenGreaterGreaterEqual);
}

}  // namespace

// Parses a braced statement list and returns the concrete BlockStmt, so callers can store it
// directly as a body. It recurses through statement(), and the Depth held for the whole call
// bounds how far input such as {{{{ can drive the native stack.
Parser::PResult<std::unique_ptr<BlockStmt>> Parser::block() {
  Depth nest(*this);
  if (nest.tooDeep()) return std::unexpected(nestingError());
  auto blk = std::make_unique<BlockStmt>();
  blk->Span = spanAt(peek());
  if (auto r = expectErr(TokenKind::TokenLeftBrace); !r) return std::unexpected(std::move(r.error()));
  blk->Statements.reserve(4);
  // The isAtEnd() test ends the loop on an unclosed block. The expectErr() below then fails for
  // want of the right brace, so truncated input becomes an error and not an endless loop.
  while (!check(TokenKind::TokenRightBrace) && !isAtEnd()) {
    auto stmt = statement();
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    blk->Statements.push_back(std::move(*stmt));
  }
  if (auto r = expectErr(TokenKind::TokenRightBrace); !r) return std::unexpected(std::move(r.error()));
  return blk;
}

// Chooses a parser from the next token without consuming it, because the handlers in this file
// take their own leading keyword or brace. Whatever starts with no listed token falls to
// exprOrAssignStmt().
Parser::PResult<StmtPtr> Parser::statement() {
  switch (peek().Kind) {
    case TokenKind::TokenReturn:
      return returnStmt();
    case TokenKind::TokenIf: {
      // ifStmt() yields a pointer to the concrete node, so the result is unwrapped and its pointer
      // converted to StmtPtr by hand. The var, const and block cases do the same.
      auto stmt = ifStmt();
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      return StmtPtr(std::move(*stmt));
    }
    case TokenKind::TokenFor:
      return forStmt();
    case TokenKind::TokenWhile:
      return whileStmt();
    case TokenKind::TokenLoop:
      return loopStmt();
    case TokenKind::TokenBreak:
      return breakStmt();
    case TokenKind::TokenContinue:
      return continueStmt();
    case TokenKind::TokenDiscard:
      return discardStmt();
    case TokenKind::TokenSwitch:
      return switchStmt();
    case TokenKind::TokenVar: {
      auto stmt = varDecl({});
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      return StmtPtr(std::move(*stmt));
    }
    case TokenKind::TokenLet:
      return letStmt();
    case TokenKind::TokenConst: {
      auto stmt = constDecl();
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      return StmtPtr(std::move(*stmt));
    }
    case TokenKind::TokenLeftBrace: {
      auto stmt = block();
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      return StmtPtr(std::move(*stmt));
    }
    default:
      return exprOrAssignStmt();
  }
}

Parser::PResult<StmtPtr> Parser::returnStmt() {
  auto stmt = std::make_unique<ReturnStmt>();
  stmt->Span = spanAt(advance());
  // A right brace also ends a bare return, so { return } parses with Value left unset. Without
  // that test the brace would be handed to expression().
  if (!check(TokenKind::TokenSemicolon) && !check(TokenKind::TokenRightBrace)) {
    auto value = expression();
    if (!value) return std::unexpected(std::move(value.error()));
    stmt->Value = std::move(*value);
  }
  // The semicolon is consumed if present but not demanded; the other simple statements here treat
  // theirs the same way.
  match(TokenKind::TokenSemicolon);
  return stmt;
}

Parser::PResult<std::unique_ptr<IfStmt>> Parser::ifStmt() {
  // An else-if chain recurses once per link.
  Depth nest(*this);
  if (nest.tooDeep()) return std::unexpected(nestingError());
  auto stmt = std::make_unique<IfStmt>();
  stmt->Span = spanAt(advance());
  auto cond = expression();
  if (!cond) return std::unexpected(std::move(cond.error()));
  stmt->Condition = std::move(*cond);
  auto body = block();
  if (!body) return std::unexpected(std::move(body.error()));
  stmt->Body = std::move(*body);
  if (match(TokenKind::TokenElse)) {
    // Else holds either another IfStmt or a BlockStmt. For if a {} else if b {} else {}, the outer
    // Else is the IfStmt for b, and that node's Else is the final block. Each link keeps its Depth
    // until the rest of the chain is parsed, so long chains count as nesting even though they look
    // flat.
    if (check(TokenKind::TokenIf)) {
      auto elseIf = ifStmt();
      if (!elseIf) return std::unexpected(std::move(elseIf.error()));
      stmt->Else = std::move(*elseIf);
    } else {
      auto elseBlock = block();
      if (!elseBlock) return std::unexpected(std::move(elseBlock.error()));
      stmt->Else = std::move(*elseBlock);
    }
  }
  return stmt;
}

// All three header parts are optional and stay unset when left out. In for (;;) the first
// semicolon is taken by the match below, the second by the match after the condition, and the
// right parenthesis then skips the update.
Parser::PResult<StmtPtr> Parser::forStmt() {
  // The initialiser and update are statements that could hold further for statements.
  Depth nest(*this);
  if (nest.tooDeep()) return std::unexpected(nestingError());
  auto stmt = std::make_unique<ForStmt>();
  stmt->Span = spanAt(advance());
  if (auto r = expectErr(TokenKind::TokenLeftParen); !r) return std::unexpected(std::move(r.error()));
  if (!match(TokenKind::TokenSemicolon)) {
    // The initialiser consumes its own semicolon as part of being a statement. For i = 0; i < 4;
    // i++ this call takes i = 0 and the semicolon, leaving the parser at the condition, so no
    // separator is expected here.
    auto init = statement();
    if (!init) return std::unexpected(std::move(init.error()));
    stmt->Init = std::move(*init);
  }
  if (!check(TokenKind::TokenSemicolon)) {
    auto cond = expression();
    if (!cond) return std::unexpected(std::move(cond.error()));
    stmt->Condition = std::move(*cond);
  }
  match(TokenKind::TokenSemicolon);
  if (!check(TokenKind::TokenRightParen)) {
    // The update goes through statement() too, which works because the trailing semicolon is
    // optional: i++ stops in front of the right parenthesis.
    auto update = statement();
    if (!update) return std::unexpected(std::move(update.error()));
    stmt->Update = std::move(*update);
  }
  if (auto r = expectErr(TokenKind::TokenRightParen); !r) return std::unexpected(std::move(r.error()));
  auto body = block();
  if (!body) return std::unexpected(std::move(body.error()));
  stmt->Body = std::move(*body);
  return stmt;
}

// Opens no Depth itself; statements nested in the body are counted by the guard in block().
Parser::PResult<StmtPtr> Parser::whileStmt() {
  auto stmt = std::make_unique<WhileStmt>();
  stmt->Span = spanAt(advance());
  auto cond = expression();
  if (!cond) return std::unexpected(std::move(cond.error()));
  stmt->Condition = std::move(*cond);
  auto body = block();
  if (!body) return std::unexpected(std::move(body.error()));
  stmt->Body = std::move(*body);
  return stmt;
}

// Parses its braces by hand, since block() would not stop at continuing. That is why it needs its
// own Depth and repeats the end-of-input test.
Parser::PResult<StmtPtr> Parser::loopStmt() {
  Depth nest(*this);
  if (nest.tooDeep()) return std::unexpected(nestingError());
  auto stmt = std::make_unique<LoopStmt>();
  const Token& loopToken = advance();
  stmt->Span = spanAt(loopToken);
  auto body = std::make_unique<BlockStmt>();
  body->Span = spanAt(loopToken);
  if (auto r = expectErr(TokenKind::TokenLeftBrace); !r) return std::unexpected(std::move(r.error()));
  body->Statements.reserve(4);
  while (!check(TokenKind::TokenRightBrace) && !check(TokenKind::TokenContinuing) && !isAtEnd()) {
    auto s = statement();
    if (!s) return std::unexpected(std::move(s.error()));
    body->Statements.push_back(std::move(*s));
  }
  stmt->Body = std::move(body);
  // The continuing block must come last: after it only the right brace of the loop is accepted, so
  // a further statement there is an error. Continuing stays unset when the keyword is absent.
  if (match(TokenKind::TokenContinuing)) {
    auto continuing = block();
    if (!continuing) return std::unexpected(std::move(continuing.error()));
    stmt->Continuing = std::move(*continuing);
  }
  if (auto r = expectErr(TokenKind::TokenRightBrace); !r) return std::unexpected(std::move(r.error()));
  return stmt;
}

Parser::PResult<StmtPtr> Parser::switchStmt() {
  Depth nest(*this);
  if (nest.tooDeep()) return std::unexpected(nestingError());
  auto stmt = std::make_unique<SwitchStmt>();
  stmt->Span = spanAt(advance());
  auto selector = expression();
  if (!selector) return std::unexpected(std::move(selector.error()));
  stmt->Selector = std::move(*selector);
  if (auto r = expectErr(TokenKind::TokenLeftBrace); !r) return std::unexpected(std::move(r.error()));
  // Each pass either consumes a case or default keyword or returns an error, so the loop cannot
  // stall on an unexpected token.
  while (!check(TokenKind::TokenRightBrace) && !isAtEnd()) {
    auto clause = switchCaseClause();
    if (!clause) return std::unexpected(std::move(clause.error()));
    stmt->Cases.push_back(std::move(*clause));
  }
  if (auto r = expectErr(TokenKind::TokenRightBrace); !r) return std::unexpected(std::move(r.error()));
  return stmt;
}

// Handles one clause with its body. IsDefault and Selectors are independent: case 1, default, 3
// sets the flag and stores the selectors 1 and 3, while a plain default sets the flag and stores
// none.
Parser::PResult<std::unique_ptr<SwitchCaseClause>> Parser::switchCaseClause() {
  auto clause = std::make_unique<SwitchCaseClause>();
  clause->Span = spanAt(peek());
  if (match(TokenKind::TokenDefault)) {
    clause->IsDefault = true;
  } else if (match(TokenKind::TokenCase)) {
    do {
      if (match(TokenKind::TokenDefault)) {
        // The position of default within the list is not recorded, only that it occurred.
        clause->IsDefault = true;
      } else if (check(TokenKind::TokenColon) || check(TokenKind::TokenLeftBrace)) {
        // Permits a trailing comma. In case 1, 2, { } the comma after 2 starts another round,
        // which finds the left brace and leaves the do loop before expression() can see it.
        break;
      } else {
        auto selector = expression();
        if (!selector) return std::unexpected(std::move(selector.error()));
        clause->Selectors.push_back(std::move(*selector));
      }
    } while (match(TokenKind::TokenComma));
  } else {
    return std::unexpected(errorHere("expected 'case' or 'default'"));
  }
  // The colon is optional, so case 1: { } and case 1 { } give the same clause.
  match(TokenKind::TokenColon);
  auto body = block();
  if (!body) return std::unexpected(std::move(body.error()));
  clause->Body = std::move(*body);
  return clause;
}

Parser::PResult<StmtPtr> Parser::breakStmt() {
  auto stmt = std::make_unique<BreakStmt>();
  stmt->Span = spanAt(advance());
  match(TokenKind::TokenSemicolon);
  return stmt;
}

Parser::PResult<StmtPtr> Parser::continueStmt() {
  auto stmt = std::make_unique<ContinueStmt>();
  stmt->Span = spanAt(advance());
  match(TokenKind::TokenSemicolon);
  return stmt;
}

Parser::PResult<StmtPtr> Parser::discardStmt() {
  auto stmt = std::make_unique<DiscardStmt>();
  stmt->Span = spanAt(advance());
  match(TokenKind::TokenSemicolon);
  return stmt;
}

// Shares the ConstDecl node with const declarations; IsLet is what tells the two apart, so code
// that walks the tree must check it. The type may be omitted, but the equals sign and initialiser
// are required.
Parser::PResult<StmtPtr> Parser::letStmt() {
  auto stmt = std::make_unique<ConstDecl>();
  stmt->IsLet = true;
  stmt->Span = spanAt(advance());
  auto letName = name("expected variable name");
  if (!letName) return std::unexpected(std::move(letName.error()));
  stmt->Name = std::move(*letName);
  if (match(TokenKind::TokenColon)) {
    auto type = typeSpec();
    if (!type) return std::unexpected(std::move(type.error()));
    stmt->Type = std::move(*type);
  }
  if (auto r = expectErr(TokenKind::TokenEqual); !r) return std::unexpected(std::move(r.error()));
  auto init = expression();
  if (!init) return std::unexpected(std::move(init.error()));
  stmt->Init = std::move(*init);
  match(TokenKind::TokenSemicolon);
  return StmtPtr(std::move(stmt));
}

// The left side is parsed as an ordinary expression first, and the token after it decides between
// increment or decrement, assignment and a bare expression.
Parser::PResult<StmtPtr> Parser::exprOrAssignStmt() {
  // Taken before expression() moves the parser on, so the statement's span refers to its first
  // token and not to the operator.
  const Span span = spanAt(peek());
  auto left = expression();
  if (!left) return std::unexpected(std::move(left.error()));

  if (check(TokenKind::TokenPlusPlus) || check(TokenKind::TokenMinusMinus)) {
    // Increment and decrement have no node of their own: i++ becomes the same AssignStmt shape as
    // i += 1, with Op TokenPlusEqual and an integer literal 1 on the right. Later stages need only
    // handle compound assignment.
    const TokenKind op = advance().Kind == TokenKind::TokenPlusPlus ? TokenKind::TokenPlusEqual
                                                                    : TokenKind::TokenMinusEqual;
    match(TokenKind::TokenSemicolon);
    auto one = std::make_unique<Literal>();
    one->Kind = TokenKind::TokenIntLiteral;
    one->Value.assign(1, '1');  // assigning the literal trips a false GCC 12 -Wrestrict warning
    auto stmt = std::make_unique<AssignStmt>();
    stmt->Left = std::move(*left);
    stmt->Op = op;
    stmt->Right = std::move(one);
    stmt->Span = span;
    return stmt;
  }
  if (isAssignOp(peek().Kind) && !isAtEnd()) {
    const TokenKind op = advance().Kind;
    auto right = expression();
    if (!right) return std::unexpected(std::move(right.error()));
    match(TokenKind::TokenSemicolon);
    auto stmt = std::make_unique<AssignStmt>();
    stmt->Left = std::move(*left);
    stmt->Op = op;
    stmt->Right = std::move(*right);
    stmt->Span = span;
    return stmt;
  }
  match(TokenKind::TokenSemicolon);
  // With no assignment operator following, the expression stands as a statement by itself, as in
  // foo();.
  auto stmt = std::make_unique<ExprStmt>();
  stmt->Expr = std::move(*left);
  stmt->Span = span;
  return stmt;
}

}  // namespace qelm::wgsl
