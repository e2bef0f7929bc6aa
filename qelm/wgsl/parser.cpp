// Declarations, attributes, types and the error machinery of the parser.
#include "qelm/wgsl/parser.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace qelm::wgsl {

// ---- ParseError ----

ParseError::ParseError(std::string message, const wgsl::Token& token) : Msg(std::move(message)), Token(token) {
  // The copied token still views text owned by the caller, so the lexeme is copied into this
  // error, which can then outlive the source.
  adoptLexeme(token.Lexeme);
}

// The implicit copy would leave Token.Lexeme viewing the other error's string, so the view is
// rebuilt on this object's own copy.
ParseError::ParseError(const ParseError& other) : base::ErrorNode(other), Msg(other.Msg), Token(other.Token) {
  adoptLexeme(other.lexeme_);
}

ParseError::ParseError(ParseError&& other) noexcept
    : base::ErrorNode(other), Msg(std::move(other.Msg)), Token(other.Token), lexeme_(std::move(other.lexeme_)) {
  // A short string keeps its characters inside the object, so a move can change their address. The
  // view must be taken again from the new lexeme_.
  Token.Lexeme = lexeme_;
  // The moved-from token would otherwise keep a view of text it no longer owns.
  other.Token.Lexeme = {};
}

// After the plain token copy the view still points into other. adoptLexeme has to come last to
// turn it to this object's string.
ParseError& ParseError::operator=(const ParseError& other) {
  if (this != &other) {
    Msg = other.Msg;
    Token = other.Token;
    adoptLexeme(other.lexeme_);
  }
  return *this;
}

// Same order as the move constructor: take the string, point the view at its new place, then empty
// the view left in other. Without the self check, the last step would clear this error's own
// lexeme.
ParseError& ParseError::operator=(ParseError&& other) noexcept {
  if (this != &other) {
    Msg = std::move(other.Msg);
    Token = other.Token;
    lexeme_ = std::move(other.lexeme_);
    Token.Lexeme = lexeme_;
    other.Token.Lexeme = {};
  }
  return *this;
}

// Keeps the invariant that Token.Lexeme views lexeme_. Whatever changes lexeme_ must reset the
// view afterwards, since assigning may reallocate the buffer.
void ParseError::adoptLexeme(std::string_view lexeme) {
  lexeme_.assign(lexeme.data(), lexeme.size());
  Token.Lexeme = lexeme_;
}

std::string ParseError::Message() const {
  return fmt::format("line {}, column {}: {}", Token.Line, Token.Column, Msg);
}

// ---- Parser: cursor and error machinery ----

Parser::Parser(std::vector<Token> toks) : tokens(std::move(toks)) {
  if (tokens.empty() || tokens.back().Kind != TokenKind::TokenEOF) {
    const int64_t line = tokens.empty() ? 1 : tokens.back().Line;
    const int64_t column = tokens.empty() ? 1 : tokens.back().Column;
    tokens.push_back(Token{TokenKind::TokenEOF, {}, line, column});
  }
  // Runs after the EOF is in place, so that it gets a mark too and templateMarks ends up exactly
  // as long as tokens.
  discoverTemplateLists();
}

namespace {

// A word: an identifier or keyword, which a template list may follow.
bool isWord(const Token& t) {
  // The cast matters because isalpha is undefined for negative values, which a plain char can hold
  // for bytes above 127. A word is judged by its first character, so keywords such as array and
  // vec2 count as well.
  return !t.Lexeme.empty() && t.Kind != TokenKind::TokenIntLiteral && t.Kind != TokenKind::TokenFloatLiteral &&
         (std::isalpha(static_cast<unsigned char>(t.Lexeme[0])) || t.Lexeme[0] == '_');
}

// The four kinds whose text begins with ">", and so the only tokens that can close a template
// list.
bool startsWithGreater(TokenKind k) {
  return k == TokenKind::TokenGreater || k == TokenKind::TokenGreaterGreater || k == TokenKind::TokenGreaterEqual ||
         k == TokenKind::TokenGreaterGreaterEqual;
}

// Gives the kind of what is left after one ">" is cut off: ">>" leaves ">", ">=" leaves "=" and
// ">>=" leaves ">=". An empty rest also falls through to TokenEqual, but the caller drops that
// token before its kind is used.
TokenKind greaterKind(std::string_view lexeme) {
  if (lexeme == ">") return TokenKind::TokenGreater;
  if (lexeme == ">>") return TokenKind::TokenGreaterGreater;
  if (lexeme == ">=") return TokenKind::TokenGreaterEqual;
  return TokenKind::TokenEqual;
}

}  // namespace

// Which "<" and ">" delimit template lists, found before parsing as WGSL's template-list
// discovery does, on tokens instead of characters: a "<" after a word is a candidate,
// closed by the first ">" at the same parenthesis depth; an assignment, ";", "{" or ":"
// drops every candidate, and ")", "]", "&&" and "||" the candidates opened inside them.
// So `a < b > c` is `a<b>` followed by c, and a ">" inside a template argument goes in
// parentheses: `array<f32, (a > b)>`. A ">>", ">=" or ">>=" whose first ">" closes a list
// is split into that ">" and the rest.
void Parser::discoverTemplateLists() {
  // The list is rebuilt instead of edited because splitting a token adds entries. out and
  // templateMarks grow together, one mark for each token, and that shared index is what
  // atTemplateStart and atTemplateEnd rely on.
  std::vector<Token> out;
  out.reserve(tokens.size());
  templateMarks.assign(0, 0);
  templateMarks.reserve(tokens.size());
  struct Candidate {
    size_t at;  // index of the "<" in out
    int depth;
  };
  // A stack with the innermost open "<" on top. In "vec2<vec2<f32>>" it holds both "<" when ">>"
  // arrives: the first half closes the inner one, the second half the outer one.
  std::vector<Candidate> pending;
  int depth = 0;
  // Compares with the current depth, so it must run before a closing bracket lowers it. In "f(a <
  // b) > c" the "<" waits at depth 1, ")" drops it there, and the later ">" finds no candidate and
  // stays a comparison.
  auto dropInner = [&] {
    while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
  };
  // The depth starts again from 0 too, so a bracket left open in one statement cannot keep later
  // lists from matching.
  auto dropAll = [&] {
    pending.clear();
    depth = 0;
  };
  for (Token t : tokens) {
    bool consumed = false;
    // Each turn closes one list with one ">" and keeps the rest in t, so a single ">>" can close
    // two lists. The loop ends when no candidate waits at this depth or the rest no longer starts
    // with ">".
    while (startsWithGreater(t.Kind) && t.Lexeme.starts_with('>') && !pending.empty() && pending.back().depth == depth) {
      // The index counts positions in out, not in tokens, because earlier splits may have shifted
      // everything after them.
      templateMarks[pending.back().at] = kTemplateStart;
      pending.pop_back();
      Token closing = t;
      closing.Kind = TokenKind::TokenGreater;
      closing.Lexeme = t.Lexeme.substr(0, 1);
      out.push_back(closing);
      templateMarks.push_back(kTemplateEnd);
      t.Lexeme.remove_prefix(1);
      // The rest begins one character further on. For "array<f32>>" with ">>" at column 20, the
      // leftover ">" is reported at column 21.
      t.Column += 1;
      t.Kind = greaterKind(t.Lexeme);
      consumed = t.Lexeme.empty();
      if (consumed) break;
    }
    // A token used up completely is already in out as closing marks. A leftover goes on through
    // the switch like any other token, so the "=" from a split ">=" still drops candidates.
    if (consumed) continue;
    // Has to be read before the push, while out.back() is still the token in front of t.
    const bool afterWord = !out.empty() && isWord(out.back());
    out.push_back(t);
    templateMarks.push_back(0);
    switch (t.Kind) {
      case TokenKind::TokenLess:
        // Only a candidate for now: its mark stays 0 unless a ">" closes it, so an unclosed "<" is
        // left as a comparison.
        if (afterWord) pending.push_back(Candidate{out.size() - 1, depth});
        break;
      case TokenKind::TokenLeftParen:
      case TokenKind::TokenLeftBracket:
        ++depth;
        break;
      case TokenKind::TokenRightParen:
      case TokenKind::TokenRightBracket:
        dropInner();
        // The clamp is needed because dropAll may already have set the depth to 0 inside brackets.
        // In "f(a: vec2<f32>)" the ":" does so, and the ")" would otherwise take it to -1.
        depth = std::max(0, depth - 1);
        break;
      case TokenKind::TokenAmpAmp:
      case TokenKind::TokenPipePipe:
        // Only candidates at this depth or deeper go. An enclosing "<" outside the current
        // brackets may still be closed later.
        dropInner();
        break;
      case TokenKind::TokenLessEqual:
        // After a word "<=" is a comparison; elsewhere its "=" reads as an assignment.
        if (!afterWord) dropAll();
        break;
      case TokenKind::TokenGreaterGreaterEqual:
      case TokenKind::TokenGreaterEqual:
        break;  // a ">" and a comparison ">=" (WGSL reads ">>=" that way too)
      case TokenKind::TokenEqual:
      case TokenKind::TokenSemicolon:
      case TokenKind::TokenLeftBrace:
      case TokenKind::TokenColon:
        dropAll();
        break;
      default:
        // Compares enum values, so it depends on the kinds from TokenPlusEqual to
        // TokenLessLessEqual staying next to each other in the enum.
        if (t.Kind >= TokenKind::TokenPlusEqual && t.Kind <= TokenKind::TokenLessLessEqual) dropAll();
        break;
    }
  }
  // Replaced only after the loop, which still iterates over the old vector. The vector is not
  // resized after this, so references returned by peek() and advance() stay valid during parsing.
  tokens = std::move(out);
}

Parser NewParser(std::vector<Token> tokens) { return Parser(std::move(tokens)); }

// Returns the token just consumed. At EOF the cursor stays put and the last real token is returned
// again, so calling it too often cannot run off the end.
const Token& Parser::advance() {
  if (!isAtEnd()) ++current;
  return previous();
}

// Consumes on success only. Since check() is false at the end of input, asking for TokenEOF here
// never succeeds.
bool Parser::match(TokenKind kind) {
  if (!check(kind)) return false;
  advance();
  return true;
}

// Handles a ">>" that the template pass left whole. The token is rewritten in place and the cursor
// does not move, so the second ">" is what peek() gives next. Its new lexeme is a literal, so the
// view stays valid.
void Parser::splitGreaterGreater() {
  Token& t = tokens[static_cast<size_t>(current)];
  t.Kind = TokenKind::TokenGreater;
  t.Lexeme = ">";
  t.Column += 1;
}

// Failure consumes nothing and records nothing. Callers that ignore the result accept a missing
// token, while those that must report it use expectErr.
bool Parser::expect(TokenKind kind) {
  if (check(kind)) {
    advance();
    return true;
  }
  if (kind == TokenKind::TokenGreater && check(TokenKind::TokenGreaterGreater)) {
    // The first ">" counts as consumed; the second is still to come.
    splitGreaterGreater();
    return true;
  }
  return false;
}

std::expected<void, ParseError> Parser::expectErr(TokenKind kind) {
  if (expect(kind)) return {};
  // The error sits at the unexpected token, which is left unconsumed for synchronize to skip.
  return std::unexpected(errorHere(fmt::format("expected {}, got {}", kind, peek().Kind)));
}

ParseError Parser::nestingError() const {
  return errorHere(fmt::format("nesting deeper than {} levels", kMaxNestingDepth));
}

// Accepts only TokenIdent, so a keyword in a name's place gives the caller's message. The text is
// copied because the lexeme is just a view of the source.
Parser::PResult<std::string> Parser::name(std::string_view message) {
  if (!check(TokenKind::TokenIdent)) return std::unexpected(errorHere(std::string(message)));
  return std::string(advance().Lexeme);
}

void Parser::synchronize() {
  // Always skips one token first, so Parse moves forward even when the failing rule consumed
  // nothing. For "const bad = ;" the error is at ";", which this call eats, and the loop then
  // returns at once.
  advance();
  while (!isAtEnd()) {
    if (previous().Kind == TokenKind::TokenSemicolon) return;
    switch (peek().Kind) {
      case TokenKind::TokenAlias:
      case TokenKind::TokenConst:
      case TokenKind::TokenFn:
      case TokenKind::TokenLet:
      case TokenKind::TokenStruct:
      case TokenKind::TokenVar:
        // The keyword stays unconsumed so that declaration() can start from it.
        return;
      default:
        advance();
    }
  }
}

namespace {

// Moves a declaration of a known kind out of its family pointer.
template <class T>
std::unique_ptr<T> Take(std::unique_ptr<Decl>& decl) {
  // The cast is unchecked: the caller must have confirmed the kind with dynamic_cast. Ownership
  // moves out and decl is left null.
  return std::unique_ptr<T>(static_cast<T*>(decl.release()));
}

}  // namespace

// ---- Module and declarations ----

std::pair<Module, base::Status> Parser::Parse() {
  // Each turn handles one directive or declaration. A failure is recorded and followed by
  // synchronize, so the module collects only nodes that came back whole.
  Module module;
  while (!isAtEnd()) {
    // Stray semicolons are allowed between declarations. This also absorbs one left behind by a
    // struct, whose rule ends at the brace.
    while (match(TokenKind::TokenSemicolon)) {
    }
    if (isAtEnd()) break;
    if (check(TokenKind::TokenEnable)) {
      // Directives lead the module: an extension is on for all of it or for none.
      const bool late = !module.Structs.empty() || !module.Functions.empty() || !module.GlobalVars.empty() ||
                        !module.Aliases.empty() || !module.Constants.empty();
      // Taken before the directive is consumed, so that a late one is reported at its "enable"
      // token.
      const Token& at = peek();
      auto directive = enableDirective();
      if (directive && late) directive = std::unexpected(ParseError("enable directive after a declaration", at));
      if (!directive) {
        errors.push_back(directive.error());
        synchronize();
        continue;
      }
      module.Enables.push_back(std::move(*directive));
      continue;
    }
    auto decl = declaration();
    if (!decl) {
      errors.push_back(decl.error());
      synchronize();
      continue;
    }
    std::unique_ptr<Decl>& d = *decl;
    if (!d) continue;
    if (dynamic_cast<StructDecl*>(d.get())) {
      module.Structs.push_back(Take<StructDecl>(d));
    } else if (dynamic_cast<FunctionDecl*>(d.get())) {
      module.Functions.push_back(Take<FunctionDecl>(d));
    } else if (dynamic_cast<VarDecl*>(d.get())) {
      module.GlobalVars.push_back(Take<VarDecl>(d));
    } else if (dynamic_cast<AliasDecl*>(d.get())) {
      module.Aliases.push_back(Take<AliasDecl>(d));
    } else if (dynamic_cast<ConstDecl*>(d.get())) {
      // Module-level const and let both arrive here, as valueDecl builds a ConstDecl for either.
      module.Constants.push_back(Take<ConstDecl>(d));
    }
  }
  if (errors.empty()) return {std::move(module), base::Ok()};
  // Wraps a copy of the first error, so Errors() still returns the full list.
  base::Error first = base::MakeError<ParseError>(errors.front());
  return {std::move(module), base::Errorf("parsing failed with {} error(s): {}", errors.size(), first)};
}

Parser::PResult<std::unique_ptr<Decl>> Parser::declaration() {
  // Attributes come before the keyword, so they are read before the kind of declaration is known.
  // Each rule called below checks its keyword again and takes its span from that token, not from
  // the first "@".
  std::vector<Attribute> attrs = attributes();
  switch (peek().Kind) {
    case TokenKind::TokenFn:
      return functionDecl(std::move(attrs));
    case TokenKind::TokenStruct:
      return structDecl(std::move(attrs));
    case TokenKind::TokenVar:
      return varDecl(std::move(attrs));
    case TokenKind::TokenConst:
      return constDecl();
    case TokenKind::TokenLet:
      return letDecl();
    case TokenKind::TokenAlias:
      return aliasDecl();
    default:
      return std::unexpected(errorHere(fmt::format("unexpected token {}, expected declaration", peek().Kind)));
  }
}

std::vector<Attribute> Parser::attributes() {
  std::vector<Attribute> attrs;
  // Never fails, and returns an empty list when there is no "@". An "@" without an identifier is
  // swallowed alone, so "@diagnostic(off, x) fn f() {}" is reported by declaration() at column 2,
  // the word after it.
  while (check(TokenKind::TokenAt)) {
    const Token& at = advance();
    if (!check(TokenKind::TokenIdent)) continue;
    Attribute attr;
    attr.Span = spanAt(at);
    attr.Name = std::string(advance().Lexeme);
    if (match(TokenKind::TokenLeftParen)) {
      while (!check(TokenKind::TokenRightParen) && !isAtEnd()) {
        auto arg = expression();
        if (!arg) break;  // the error is dropped and ends the list
        attr.Args.push_back(std::move(*arg));
        if (!match(TokenKind::TokenComma)) break;
      }
      // The result is ignored: a missing ")" is not reported here and shows up only if the next
      // rule cannot use the token it finds.
      expect(TokenKind::TokenRightParen);
    }
    attrs.push_back(std::move(attr));
  }
  return attrs;
}

Parser::PResult<std::unique_ptr<FunctionDecl>> Parser::functionDecl(std::vector<Attribute> attrs) {
  auto fn = std::make_unique<FunctionDecl>();
  fn->Span = spanAt(peek());
  if (!match(TokenKind::TokenFn)) return std::unexpected(errorHere("expected 'fn'"));
  auto fnName = name("expected function name");
  if (!fnName) return std::unexpected(std::move(fnName.error()));
  fn->Name = std::move(*fnName);

  if (auto r = expectErr(TokenKind::TokenLeftParen); !r) return std::unexpected(std::move(r.error()));
  fn->Params.reserve(4);
  // Testing for ")" before each parameter allows both an empty list and a trailing comma. In "fn
  // f(a: i32 b: i32)" the missing comma ends the loop, and expectErr then reports column 13, where
  // b stands.
  while (!check(TokenKind::TokenRightParen) && !isAtEnd()) {
    auto param = parameter();
    if (!param) return std::unexpected(std::move(param.error()));
    fn->Params.push_back(std::move(*param));
    if (!match(TokenKind::TokenComma)) break;
  }
  if (auto r = expectErr(TokenKind::TokenRightParen); !r) return std::unexpected(std::move(r.error()));

  if (match(TokenKind::TokenArrow)) {
    // These belong to the return value, as in "-> @location(0) f32", and are kept apart from the
    // function's own attributes.
    fn->ReturnAttrs = attributes();
    auto type = typeSpec();
    if (!type) return std::unexpected(std::move(type.error()));
    fn->ReturnType = std::move(*type);
  }
  auto body = block();
  if (!body) return std::unexpected(std::move(body.error()));
  fn->Body = std::move(*body);
  fn->Attributes = std::move(attrs);
  return fn;
}

// Parameters and struct members share one form: attributes name ':' type.
template <class Node>
Parser::PResult<std::unique_ptr<Node>> Parser::typedName(std::string_view missingName) {
  auto node = std::make_unique<Node>();
  node->Attributes = attributes();
  // Read after the attributes, so the node's position is that of its name.
  node->Span = spanAt(peek());
  auto nodeName = name(missingName);
  if (!nodeName) return std::unexpected(std::move(nodeName.error()));
  node->Name = std::move(*nodeName);
  if (auto r = expectErr(TokenKind::TokenColon); !r) return std::unexpected(std::move(r.error()));
  auto type = typeSpec();
  if (!type) return std::unexpected(std::move(type.error()));
  node->Type = std::move(*type);
  return node;
}

Parser::PResult<std::unique_ptr<Parameter>> Parser::parameter() {
  return typedName<Parameter>("expected parameter name");
}

Parser::PResult<std::unique_ptr<StructDecl>> Parser::structDecl(std::vector<Attribute> /*attrs*/) {
  auto decl = std::make_unique<StructDecl>();
  decl->Span = spanAt(peek());
  if (!match(TokenKind::TokenStruct)) return std::unexpected(errorHere("expected 'struct'"));
  auto structName = name("expected struct name");
  if (!structName) return std::unexpected(std::move(structName.error()));
  decl->Name = std::move(*structName);
  if (auto r = expectErr(TokenKind::TokenLeftBrace); !r) return std::unexpected(std::move(r.error()));
  decl->Members.reserve(4);
  while (!check(TokenKind::TokenRightBrace) && !isAtEnd()) {
    auto member = structMember();
    if (!member) return std::unexpected(std::move(member.error()));
    decl->Members.push_back(std::move(*member));
    // The comma between members is optional, so "a: f32 b: f32" gives two members. A ";" is not
    // skipped and fails in the next turn as a missing member name.
    match(TokenKind::TokenComma);
  }
  if (auto r = expectErr(TokenKind::TokenRightBrace); !r) return std::unexpected(std::move(r.error()));
  return decl;
}

Parser::PResult<std::unique_ptr<StructMember>> Parser::structMember() {
  return typedName<StructMember>("expected member name");
}

Parser::PResult<std::unique_ptr<VarDecl>> Parser::varDecl(std::vector<Attribute> attrs) {
  auto var = std::make_unique<VarDecl>();
  var->Span = spanAt(peek());
  if (!match(TokenKind::TokenVar)) return std::unexpected(errorHere("expected 'var'"));
  if (match(TokenKind::TokenLess)) {
    // Template lists may end with a comma: var<storage, read,>.
    if (check(TokenKind::TokenIdent)) var->AddressSpace = std::string(advance().Lexeme);
    if (match(TokenKind::TokenComma) && check(TokenKind::TokenIdent)) {
      var->AccessMode = std::string(advance().Lexeme);
      match(TokenKind::TokenComma);
    }
    // Lenient on purpose of the name check that follows: for "var<1> x;" nothing inside the list
    // matches, and the error appears at column 5 as a missing variable name.
    expect(TokenKind::TokenGreater);
  }
  auto varName = name("expected variable name");
  if (!varName) return std::unexpected(std::move(varName.error()));
  var->Name = std::move(*varName);
  if (match(TokenKind::TokenColon)) {
    auto type = typeSpec();
    if (!type) return std::unexpected(std::move(type.error()));
    var->Type = std::move(*type);
  }
  if (match(TokenKind::TokenEqual)) {
    auto init = expression();
    if (!init) return std::unexpected(std::move(init.error()));
    var->Init = std::move(*init);
  }
  // The semicolon is optional. In "var a: array<f32, a > b>;" the type ends at the first ">", the
  // variable is complete, and b at column 23 is reported as the start of a new declaration.
  match(TokenKind::TokenSemicolon);
  var->Attributes = std::move(attrs);
  return var;
}

Parser::PResult<std::unique_ptr<ConstDecl>> Parser::constDecl() {
  return valueDecl(TokenKind::TokenConst, "expected 'const'", "expected constant name");
}

Parser::PResult<std::unique_ptr<ConstDecl>> Parser::letDecl() {
  return valueDecl(TokenKind::TokenLet, "expected 'let'", "expected variable name");
}

// `const` and `let` share one form: keyword name (':' type)? '=' expression ';'.
Parser::PResult<std::unique_ptr<ConstDecl>> Parser::valueDecl(TokenKind keyword,
                                                            std::string_view missingKeyword,
                                                            std::string_view missingName) {
  auto decl = std::make_unique<ConstDecl>();
  // Apart from the messages, this flag is the only thing that tells the two forms apart
  // afterwards.
  decl->IsLet = keyword == TokenKind::TokenLet;
  decl->Span = spanAt(peek());
  if (!match(keyword)) return std::unexpected(errorHere(std::string(missingKeyword)));
  auto declName = name(missingName);
  if (!declName) return std::unexpected(std::move(declName.error()));
  decl->Name = std::move(*declName);
  if (match(TokenKind::TokenColon)) {
    auto type = typeSpec();
    if (!type) return std::unexpected(std::move(type.error()));
    decl->Type = std::move(*type);
  }
  // Unlike a var, a const or let must have an initializer.
  if (auto r = expectErr(TokenKind::TokenEqual); !r) return std::unexpected(std::move(r.error()));
  auto init = expression();
  if (!init) return std::unexpected(std::move(init.error()));
  decl->Init = std::move(*init);
  match(TokenKind::TokenSemicolon);
  return decl;
}

Parser::PResult<Enable> Parser::enableDirective() {
  Enable directive;
  directive.Span = spanAt(peek());
  if (!match(TokenKind::TokenEnable)) return std::unexpected(errorHere("expected 'enable'"));
  do {
    // At least one name is needed: "enable f16,;" is accepted, while "enable ;" goes on to name()
    // and fails there.
    if (check(TokenKind::TokenSemicolon) && !directive.Extensions.empty()) break;  // a trailing comma
    auto extension = name("expected an extension name");
    if (!extension) return std::unexpected(std::move(extension.error()));
    directive.Extensions.push_back(std::move(*extension));
  } while (match(TokenKind::TokenComma));
  // Here the semicolon is required, unlike at the end of var, const, let and alias.
  if (auto r = expectErr(TokenKind::TokenSemicolon); !r) return std::unexpected(std::move(r.error()));
  return directive;
}

Parser::PResult<std::unique_ptr<AliasDecl>> Parser::aliasDecl() {
  auto decl = std::make_unique<AliasDecl>();
  decl->Span = spanAt(peek());
  if (!match(TokenKind::TokenAlias)) return std::unexpected(errorHere("expected 'alias'"));
  auto aliasName = name("expected alias name");
  if (!aliasName) return std::unexpected(std::move(aliasName.error()));
  decl->Name = std::move(*aliasName);
  if (auto r = expectErr(TokenKind::TokenEqual); !r) return std::unexpected(std::move(r.error()));
  auto type = typeSpec();
  if (!type) return std::unexpected(std::move(type.error()));
  decl->Type = std::move(*type);
  match(TokenKind::TokenSemicolon);
  return decl;
}

// ---- Types ----

Parser::PResult<TypePtr> Parser::typeSpec() {
  // The height matters only while an enclosing tree is being built, so callers that just store the
  // type get the node alone.
  auto type = typeSpecH();
  if (!type) return std::unexpected(std::move(type.error()));
  return std::move(type->node);
}

Parser::PResult<Parser::TypeH> Parser::typeSpecH() {
  // Counts active recursion in the same counter for every rule that uses Depth, and its destructor
  // gives the level back on each return, errors included.
  Depth nest(*this);
  if (nest.tooDeep()) return std::unexpected(nestingError());
  const Token& first = peek();
  const Span span = spanAt(first);

  // The second limit, on the finished tree. A size expression built by a loop can be tall without
  // deep recursion: one of height 256 makes an array of height 257, which is refused here.
  auto finish = [this](TypePtr node, int height) -> PResult<TypeH> {
    if (height > kMaxNestingDepth) return std::unexpected(nestingError());
    return TypeH{std::move(node), height};
  };

  if (first.Kind == TokenKind::TokenArray) {
    advance();
    // A bare "array" without a list becomes a NamedType, so an ArrayType always has an element.
    if (!match(TokenKind::TokenLess)) {
      auto named = std::make_unique<NamedType>();
      named->Name = "array";
      named->Span = span;
      return TypeH{std::move(named), 1};
    }
    auto array = std::make_unique<ArrayType>();
    array->Span = span;
    auto element = typeSpecH();
    if (!element) return std::unexpected(std::move(element.error()));
    int height = element->height;
    array->Element = std::move(element->node);
    // A comma right before the closing ">" is only a trailing one, and Size stays null.
    if (match(TokenKind::TokenComma) && !check(TokenKind::TokenGreater) && !check(TokenKind::TokenGreaterGreater)) {
      auto size = expressionH();
      if (!size) return std::unexpected(std::move(size.error()));
      // The tallest child counts, not the sum. In "array<vec4<f32>, N>" the element has height 2
      // and N height 1, so the array has height 3.
      height = std::max(height, size->height);
      array->Size = std::move(size->node);
      match(TokenKind::TokenComma);
    }
    if (auto r = expectErr(TokenKind::TokenGreater); !r) return std::unexpected(std::move(r.error()));
    return finish(std::move(array), height + 1);
  }

  // Recognised by its text because it arrives as a plain identifier. Unlike "array", it must be
  // followed by a template list.
  if (first.Kind == TokenKind::TokenIdent && first.Lexeme == "binding_array") {
    advance();
    auto array = std::make_unique<BindingArrayType>();
    array->Span = span;
    if (auto r = expectErr(TokenKind::TokenLess); !r) return std::unexpected(std::move(r.error()));
    auto element = typeSpecH();
    if (!element) return std::unexpected(std::move(element.error()));
    int height = element->height;
    array->Element = std::move(element->node);
    if (match(TokenKind::TokenComma) && !check(TokenKind::TokenGreater) && !check(TokenKind::TokenGreaterGreater)) {
      auto size = expressionH();
      if (!size) return std::unexpected(std::move(size.error()));
      height = std::max(height, size->height);
      array->Size = std::move(size->node);
      match(TokenKind::TokenComma);
    }
    if (auto r = expectErr(TokenKind::TokenGreater); !r) return std::unexpected(std::move(r.error()));
    return finish(std::move(array), height + 1);
  }

  if (first.Kind == TokenKind::TokenPtr) {
    advance();
    auto ptr = std::make_unique<PtrType>();
    ptr->Span = span;
    if (auto r = expectErr(TokenKind::TokenLess); !r) return std::unexpected(std::move(r.error()));
    auto space = name("expected address space");
    if (!space) return std::unexpected(std::move(space.error()));
    ptr->AddressSpace = std::move(*space);
    if (auto r = expectErr(TokenKind::TokenComma); !r) return std::unexpected(std::move(r.error()));
    auto pointee = typeSpecH();
    if (!pointee) return std::unexpected(std::move(pointee.error()));
    const int height = pointee->height;
    ptr->PointeeType = std::move(pointee->node);
    // The access mode is optional, and "ptr<function, f32,>" also passes: the comma is consumed,
    // no identifier follows, and AccessMode is left unset.
    if (match(TokenKind::TokenComma) && check(TokenKind::TokenIdent)) {
      ptr->AccessMode = std::string(advance().Lexeme);
      match(TokenKind::TokenComma);
    }
    if (auto r = expectErr(TokenKind::TokenGreater); !r) return std::unexpected(std::move(r.error()));
    return finish(std::move(ptr), height + 1);
  }

  // Names are not looked up, so an unknown identifier is accepted as a type here.
  if (!IsTypeKeyword(first.Kind) && first.Kind != TokenKind::TokenIdent) {
    return std::unexpected(errorHere("expected type"));
  }
  auto named = std::make_unique<NamedType>();
  named->Name = std::string(advance().Lexeme);
  named->Span = span;
  // Starts at 0 so that a name without parameters gets height 1.
  int height = 0;
  if (match(TokenKind::TokenLess)) {
    while (!check(TokenKind::TokenGreater) && !check(TokenKind::TokenGreaterGreater) && !isAtEnd()) {
      // Parameters are parsed as types even where they name something else: in
      // "texture_storage_2d<rgba8unorm, write>" both become NamedType nodes. A number in such a
      // list is an "expected type" error.
      auto param = typeSpecH();
      if (!param) return std::unexpected(std::move(param.error()));
      height = std::max(height, param->height);
      named->TypeParams.push_back(std::move(param->node));
      if (!match(TokenKind::TokenComma)) break;
    }
    expect(TokenKind::TokenGreater);
  }
  return finish(std::move(named), height + 1);
}

}  // namespace qelm::wgsl
