// The WGSL syntax tree: an unresolved picture of the source. Names stay text, types stay
// as written and operators stay token kinds; resolving them is the lowerer's work.
//
// Four closed node families (Expr, Type, Stmt, Decl) are abstract classes whose
// constructors only the listed kinds may call. A kind is told apart with dynamic_cast:
//
//   if (const auto* call = dynamic_cast<const wgsl::CallExpr*>(expr)) { ... }
//
// Every node is owned by exactly one parent through a unique_ptr and owns copies of its
// text, so a tree outlives the source it was parsed from. VarDecl and ConstDecl are both
// statements and declarations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qelm/wgsl/token.h"

namespace qelm::wgsl {

struct Position {
  int64_t Line = 0;  // from 1; 0 means "no position"
  int64_t Column = 0;
  int64_t Offset = 0;
};

// The parser fills only Start.Line and Start.Column.
struct Span {
  Position Start;
  Position End;
  std::string Source;
};

struct Literal;
struct Ident;
struct UnaryExpr;
struct BinaryExpr;
struct CallExpr;
struct ConstructExpr;
struct BitcastExpr;
struct IndexExpr;
struct MemberExpr;
struct NamedType;
struct ArrayType;
struct BindingArrayType;
struct PtrType;
struct BlockStmt;
struct ReturnStmt;
struct IfStmt;
struct ForStmt;
struct WhileStmt;
struct LoopStmt;
struct SwitchStmt;
struct BreakStmt;
struct ContinueStmt;
struct DiscardStmt;
struct AssignStmt;
struct ExprStmt;
struct VarDecl;
struct ConstDecl;
struct FunctionDecl;
struct StructDecl;
struct AliasDecl;

class Expr {
 public:
  virtual ~Expr() = default;
  virtual const Span& Pos() const = 0;

 private:
  Expr() = default;
  friend Literal;
  friend Ident;
  friend UnaryExpr;
  friend BinaryExpr;
  friend CallExpr;
  friend ConstructExpr;
  friend BitcastExpr;
  friend IndexExpr;
  friend MemberExpr;
};

class Type {
 public:
  virtual ~Type() = default;
  virtual const Span& Pos() const = 0;

 private:
  Type() = default;
  friend NamedType;
  friend ArrayType;
  friend BindingArrayType;
  friend PtrType;
};

class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual const Span& Pos() const = 0;

 private:
  Stmt() = default;
  friend BlockStmt;
  friend ReturnStmt;
  friend IfStmt;
  friend ForStmt;
  friend WhileStmt;
  friend LoopStmt;
  friend SwitchStmt;
  friend BreakStmt;
  friend ContinueStmt;
  friend DiscardStmt;
  friend AssignStmt;
  friend ExprStmt;
  friend VarDecl;
  friend ConstDecl;
};

class Decl {
 public:
  virtual ~Decl() = default;
  virtual const Span& Pos() const = 0;

 private:
  Decl() = default;
  friend FunctionDecl;
  friend StructDecl;
  friend VarDecl;
  friend ConstDecl;
  friend AliasDecl;
};

using ExprPtr = std::unique_ptr<Expr>;
using TypePtr = std::unique_ptr<Type>;
using StmtPtr = std::unique_ptr<Stmt>;

// ---- Expressions ----

struct Literal final : Expr {
  TokenKind Kind = TokenKind::TokenIntLiteral;  // TokenIntLiteral, TokenFloatLiteral or TokenBoolLiteral
  std::string Value;                            // the token text with its suffix, or "true" / "false"
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct Ident final : Expr {
  std::string Name;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// Prefix operators: TokenMinus, TokenBang, TokenTilde, TokenAmpersand (address-of),
// TokenStar (dereference).
struct UnaryExpr final : Expr {
  TokenKind Op = TokenKind::TokenMinus;
  ExprPtr Operand;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// Infix operators; no position. A chain of one precedence (a + b + c ...) is a
// left-deep tree of any length, so it is destroyed and walked along its left side
// without recursion.
struct BinaryExpr final : Expr {
  BinaryExpr() = default;
  ~BinaryExpr() override;
  BinaryExpr(const BinaryExpr&) = delete;
  BinaryExpr& operator=(const BinaryExpr&) = delete;

  ExprPtr Left;
  TokenKind Op = TokenKind::TokenPlus;
  ExprPtr Right;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// 'name(args)': user and built-in functions, struct constructors and short type names
// such as vec4f; no position.
struct CallExpr final : Expr {
  std::unique_ptr<Ident> Func;
  std::vector<ExprPtr> Args;
  bool CalledAgain = false;  // f(a)(b): the later list was dropped
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// A type keyword used in an expression, with the arguments of a following "(...)".
struct ConstructExpr final : Expr {
  TypePtr Type;
  std::vector<ExprPtr> Args;
  bool CalledAgain = false;  // i32(a)(b): Args holds the later list
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct BitcastExpr final : Expr {
  TypePtr Type;
  ExprPtr Expr;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// "e[i]"; no position.
struct IndexExpr final : Expr {
  ExprPtr Expr;
  ExprPtr Index;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// "e.name", swizzles included; no position.
struct MemberExpr final : Expr {
  ExprPtr Expr;
  std::string Member;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// ---- Types ----

// A type keyword or identifier used as a type, with its "<...>" parameters, all parsed as
// types (texel formats and access modes included); also a bare "array".
struct NamedType final : Type {
  std::string Name;
  std::vector<TypePtr> TypeParams;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct ArrayType final : Type {
  TypePtr Element;
  ExprPtr Size;  // null for a runtime-sized array
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct BindingArrayType final : Type {
  TypePtr Element;
  ExprPtr Size;  // null when not written
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct PtrType final : Type {
  std::string AddressSpace;
  TypePtr PointeeType;
  std::string AccessMode;  // empty when not written
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// ---- Statements ----

struct BlockStmt final : Stmt {
  std::vector<StmtPtr> Statements;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct ReturnStmt final : Stmt {
  ExprPtr Value;  // null for a bare "return"
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct IfStmt final : Stmt {
  ExprPtr Condition;
  std::unique_ptr<BlockStmt> Body;
  StmtPtr Else;  // null, an IfStmt for "else if", or a BlockStmt
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct ForStmt final : Stmt {
  StmtPtr Init;       // null when not written
  ExprPtr Condition;  // null when not written
  StmtPtr Update;     // null when not written
  std::unique_ptr<BlockStmt> Body;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct WhileStmt final : Stmt {
  ExprPtr Condition;
  std::unique_ptr<BlockStmt> Body;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct LoopStmt final : Stmt {
  std::unique_ptr<BlockStmt> Body;  // the statements before "continuing"
  std::unique_ptr<BlockStmt> Continuing;  // null when not written
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct SwitchCaseClause {
  std::vector<ExprPtr> Selectors;  // empty for "default"
  bool IsDefault = false;          // "default" was written, alone or among the selectors
  std::unique_ptr<BlockStmt> Body;
  wgsl::Span Span;
};

struct SwitchStmt final : Stmt {
  ExprPtr Selector;
  std::vector<std::unique_ptr<SwitchCaseClause>> Cases;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct BreakStmt final : Stmt {
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct ContinueStmt final : Stmt {
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct DiscardStmt final : Stmt {
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// "a = b", "a op= b", and "a++" / "a--" as TokenPlusEqual / TokenMinusEqual with the
// literal 1 on the right.
struct AssignStmt final : Stmt {
  ExprPtr Left;
  TokenKind Op = TokenKind::TokenEqual;  // TokenEqual or a compound operator
  ExprPtr Right;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct ExprStmt final : Stmt {
  ExprPtr Expr;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// ---- Declarations ----

struct Attribute {
  std::string Name;  // the word after "@"
  std::vector<ExprPtr> Args;
  wgsl::Span Span;
};

struct Parameter {
  std::string Name;
  TypePtr Type;
  std::vector<Attribute> Attributes;
  wgsl::Span Span;
};

struct FunctionDecl final : Decl {
  std::string Name;
  std::vector<std::unique_ptr<Parameter>> Params;
  TypePtr ReturnType;  // null when no "->" is written
  std::vector<Attribute> ReturnAttrs;
  std::vector<Attribute> Attributes;
  std::unique_ptr<BlockStmt> Body;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct StructMember {
  std::string Name;
  TypePtr Type;
  std::vector<Attribute> Attributes;
  wgsl::Span Span;
};

struct StructDecl final : Decl {
  std::string Name;
  std::vector<std::unique_ptr<StructMember>> Members;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// "var" at module scope and as a statement (whose Attributes are always empty).
struct VarDecl final : Stmt, Decl {
  std::string Name;
  TypePtr Type;  // null when not written
  ExprPtr Init;  // null when not written
  std::string AddressSpace;
  std::string AccessMode;
  std::vector<Attribute> Attributes;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// "const" and "let", at module scope and as statements.
struct ConstDecl final : Stmt, Decl {
  bool IsLet = false;  // written with "let"
  std::string Name;
  TypePtr Type;  // null when not written
  ExprPtr Init;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

struct AliasDecl final : Decl {
  std::string Name;
  TypePtr Type;
  wgsl::Span Span;
  const wgsl::Span& Pos() const override { return Span; }
};

// An "enable" directive: the extensions it names, in order.
struct Enable {
  std::vector<std::string> Extensions;
  wgsl::Span Span;
};

// Never made by the parser.
struct Diagnostic {
  std::string Severity;
  std::string Rule;
  wgsl::Span Span;
};

// A parsed module: the declarations of each kind in source order within that kind.
struct Module {
  std::vector<Enable> Enables;
  std::vector<Diagnostic> Diagnostics;  // always empty
  std::vector<std::unique_ptr<StructDecl>> Structs;
  std::vector<std::unique_ptr<FunctionDecl>> Functions;
  std::vector<std::unique_ptr<VarDecl>> GlobalVars;
  std::vector<std::unique_ptr<AliasDecl>> Aliases;
  std::vector<std::unique_ptr<ConstDecl>> Constants;  // module-scope "const" and "let"
};

}  // namespace qelm::wgsl
