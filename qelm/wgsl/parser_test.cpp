/*
 * Checks the parser from source text to tree shape, positions, error texts and limits. Sources go
 * through the lexer and the parser in one helper, which returns the module together with the
 * status error and the collected errors. Two printers turn expression and type trees into short
 * strings, so one comparison can show precedence, associativity and where template lists begin and
 * end. Tables of cases cover expressions, types and first errors. The remaining tests look at
 * nodes directly, at recovery after errors, at nesting limits, and at shader and fuzz inputs read
 * from TESTDATA_DIR.
 */
#include "qelm/wgsl/parser.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qelm/wgsl/lexer.h"

namespace qelm::wgsl {
namespace {

using K = TokenKind;

// Everything a test needs after the parser is gone. error holds the status error and is empty on
// success, while errors lists each failure in the order found.
struct Parsed {
  Module module;
  std::optional<base::Error> error;
  std::vector<ParseError> errors;
};

// The source must live through the call, because tokens are views of text. The results can outlive
// it: Errors() returns a reference into the local parser, so the list is copied, and each copied
// error owns its lexeme.
Parsed ParseSource(const std::string& source) {
  auto tokens = NewLexer(source).Tokenize();
  // Unknown characters are not a lexer failure here. They arrive as tokens of kind Error and are
  // rejected by the parser, as the "?" case in the error table shows.
  EXPECT_TRUE(tokens.has_value());
  Parser parser = NewParser(std::move(*tokens));
  auto [module, status] = parser.Parse();
  Parsed out{std::move(module), std::nullopt, parser.Errors()};
  if (!status) out.error = status.error();
  return out;
}

// Parses source that must be free of errors.
Module ParseOk(const std::string& source) {
  Parsed p = ParseSource(source);
  // A non-fatal check, since gtest's ASSERT macros need a function returning void. The test goes
  // on with whatever was parsed, and the output shows the source with its error.
  EXPECT_FALSE(p.error.has_value()) << source << "\n" << (p.error ? p.error->Message() : "");
  return std::move(p.module);
}

// Declared ahead because the two printers call each other: constructions and bitcasts contain
// types, and array types contain size expressions.
std::string PrintType(const Type* t);

// A compact picture of an expression: infix and prefix operators in parentheses, calls
// as f(args), type constructions as T{args}.
std::string PrintExpr(const Expr* e) {
  // Lets a missing child be printed instead of dereferenced.
  if (e == nullptr) return "<null>";
  if (auto* lit = dynamic_cast<const Literal*>(e)) return lit->Value;
  if (auto* id = dynamic_cast<const Ident*>(e)) return id->Name;
  if (auto* u = dynamic_cast<const UnaryExpr*>(e)) return fmt::format("({}{})", u->Op, PrintExpr(u->Operand.get()));
  if (auto* b = dynamic_cast<const BinaryExpr*>(e)) {
    // Each operator gets its own parentheses, so "a - b - c" prints as "((a - b) - c)" and the
    // grouping is visible without walking the tree.
    return fmt::format("({} {} {})", PrintExpr(b->Left.get()), b->Op, PrintExpr(b->Right.get()));
  }
  auto args = [](const std::vector<ExprPtr>& list) {
    std::vector<std::string> parts;
    for (const auto& a : list) parts.push_back(PrintExpr(a.get()));
    return fmt::format("{}", fmt::join(parts, ", "));
  };
  if (auto* c = dynamic_cast<const CallExpr*>(e)) return fmt::format("{}({})", c->Func->Name, args(c->Args));
  // In the format string the doubled braces print one brace and the inner pair is the placeholder.
  // So "f32(i)" becomes "f32{i}", which cannot be mistaken for a call of a function named f32.
  if (auto* c = dynamic_cast<const ConstructExpr*>(e)) return fmt::format("{}{{{}}}", PrintType(c->Type.get()), args(c->Args));
  if (auto* b = dynamic_cast<const BitcastExpr*>(e)) {
    return fmt::format("bitcast<{}>({})", PrintType(b->Type.get()), PrintExpr(b->Expr.get()));
  }
  if (auto* i = dynamic_cast<const IndexExpr*>(e)) return fmt::format("{}[{}]", PrintExpr(i->Expr.get()), PrintExpr(i->Index.get()));
  if (auto* m = dynamic_cast<const MemberExpr*>(e)) return fmt::format("{}.{}", PrintExpr(m->Expr.get()), m->Member);
  // A node kind unknown to the printer gives text that matches no expected value, so the
  // comparison fails instead of passing by accident.
  return "<?>";
}

std::string PrintType(const Type* t) {
  if (t == nullptr) return "<null>";
  if (auto* n = dynamic_cast<const NamedType*>(t)) {
    if (n->TypeParams.empty()) return n->Name;
    std::vector<std::string> parts;
    for (const auto& p : n->TypeParams) parts.push_back(PrintType(p.get()));
    return fmt::format("{}<{}>", n->Name, fmt::join(parts, ", "));
  }
  if (auto* a = dynamic_cast<const ArrayType*>(t)) {
    // An array without a size has a null Size and prints only its element.
    return a->Size ? fmt::format("array<{}, {}>", PrintType(a->Element.get()), PrintExpr(a->Size.get()))
                   : fmt::format("array<{}>", PrintType(a->Element.get()));
  }
  if (auto* a = dynamic_cast<const BindingArrayType*>(t)) {
    return a->Size ? fmt::format("binding_array<{}, {}>", PrintType(a->Element.get()), PrintExpr(a->Size.get()))
                   : fmt::format("binding_array<{}>", PrintType(a->Element.get()));
  }
  if (auto* p = dynamic_cast<const PtrType*>(t)) {
    // The access mode is printed even when empty, so "ptr<function, f32>" comes out as
    // "ptr<function, f32, >".
    return fmt::format("ptr<{}, {}, {}>", p->AddressSpace, PrintType(p->PointeeType.get()), p->AccessMode);
  }
  return "<?>";
}

// The statements of the body of the only function in source.
const std::vector<StmtPtr>& Body(const Module& m) {
  // The function returns a reference, so the fallback for a wrong function count must outlive the
  // call. Otherwise the reference points into m, which the caller has to keep alive.
  static const std::vector<StmtPtr> kEmpty;
  EXPECT_EQ(m.Functions.size(), 1u);
  if (m.Functions.empty()) return kEmpty;
  return m.Functions[0]->Body->Statements;
}

// ---- Expressions ----

struct ExprCase {
  // The expression as written, placed into a small function by the test.
  const char* expr;
  const char* printed;
};

// Value-parameterised cases run under the suite name Cases/ExpressionTest, which keeps them apart
// from the plain TEST that uses the same name further down.
class ExpressionTest : public testing::TestWithParam<ExprCase> {};

TEST_P(ExpressionTest, Shape) {
  // Assigning to "_" turns any expression into a statement. The doubled braces are fmt's escape
  // for a single one.
  Module m = ParseOk(fmt::format("fn f() {{ _ = {}; }}", GetParam().expr));
  const auto& body = Body(m);
  ASSERT_EQ(body.size(), 1u);
  auto* assign = dynamic_cast<const AssignStmt*>(body[0].get());
  ASSERT_NE(assign, nullptr);
  EXPECT_EQ(PrintExpr(assign->Right.get()), GetParam().printed) << GetParam().expr;
}

// The first rows fix precedence: "a & b == c" groups as "(a & (b == c))", because equality binds
// tighter than "&". Type names make constructions, shown with braces, and only one argument list
// is kept, so "f(1)(2)" prints "f(1)". The last rows cover the template pass. In "a < b || c > d"
// the "||" drops the waiting "<", so the ">" closes nothing and both are comparisons. In
// "array<i32, N - 1>(a) > b" the first ">" closes the list and the second compares.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionTest,
    testing::Values(ExprCase{"a - b - c", "((a - b) - c)"}, ExprCase{"a + b * c", "(a + (b * c))"},
                    ExprCase{"a < b == c", "((a < b) == c)"}, ExprCase{"a << b + c", "(a << (b + c))"},
                    ExprCase{"a || b && c", "(a || (b && c))"}, ExprCase{"a & b == c", "(a & (b == c))"},
                    ExprCase{"a | b ^ c & d", "(a | (b ^ (c & d)))"}, ExprCase{"a % b / c", "((a % b) / c)"},
                    ExprCase{"a >> b", "(a >> b)"}, ExprCase{"a != b >= c", "(a != (b >= c))"},
                    ExprCase{"-x.y[0]", "(-x.y[0])"}, ExprCase{"- -x", "(-(-x))"}, ExprCase{"!!b", "(!(!b))"},
                    ExprCase{"*&p", "(*(&p))"}, ExprCase{"~a * -1", "((~a) * (-1))"},
                    ExprCase{"(a + b) * c", "((a + b) * c)"}, ExprCase{"f(a, b,)", "f(a, b)"},
                    ExprCase{"f()", "f()"}, ExprCase{"S(1, 2)", "S(1, 2)"}, ExprCase{"vec4f(0.0)", "vec4f(0.0)"},
                    ExprCase{"vec3<f32>(1.0)", "vec3<f32>{1.0}"}, ExprCase{"f32", "f32{}"},
                    ExprCase{"f32(i)", "f32{i}"}, ExprCase{"array<f32, 2>(a, b)", "array<f32, 2>{a, b}"},
                    ExprCase{"mat2x2<f32>(a)(b)", "mat2x2<f32>{b}"}, ExprCase{"bitcast<u32>(x)", "bitcast<u32>(x)"},
                    ExprCase{"v.xyz", "v.xyz"}, ExprCase{"c.rgba[i].x", "c.rgba[i].x"},
                    ExprCase{"f(1)(2)", "f(1)"}, ExprCase{"1(2)", "1"}, ExprCase{"a[b[c]]", "a[b[c]]"},
                    ExprCase{"true", "true"}, ExprCase{"0x1Fu + 1.5e3f", "(0x1Fu + 1.5e3f)"},
                    ExprCase{"vec2<vec2<f32>>(a)", "vec2<vec2<f32>>{a}"},
                    // "<" and ">" that no template list takes are comparisons.
                    ExprCase{"a < b || c > d", "((a < b) || (c > d))"}, ExprCase{"(a < b) > c", "((a < b) > c)"},
                    ExprCase{"a < (b > c)", "(a < (b > c))"}, ExprCase{"f(a < b) > c", "(f((a < b)) > c)"},
                    ExprCase{"a[b < c] > d", "(a[(b < c)] > d)"},
                    ExprCase{"array<i32, N - 1>(a) > b", "(array<i32, (N - 1)>{a} > b)"},
                    ExprCase{"a <= b && c >= d", "((a <= b) && (c >= d))"}));

// Columns are counted from 1. On the second line "_" is at 3, "-" at 7, "vec2" at 12 and "true" at
// 27, after two spaces of indent.
TEST(ExpressionTest, LiteralKindsAndPositions) {
  Module m = ParseOk("fn f() {\n  _ = -a + vec2<f32>(1.0, true);\n}");
  auto* assign = dynamic_cast<const AssignStmt*>(Body(m)[0].get());
  ASSERT_NE(assign, nullptr);
  EXPECT_EQ(assign->Pos().Start.Line, 2);
  EXPECT_EQ(assign->Pos().Start.Column, 3);
  auto* sum = dynamic_cast<const BinaryExpr*>(assign->Right.get());
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->Pos().Start.Line, 0);  // infix nodes carry no position
  auto* neg = dynamic_cast<const UnaryExpr*>(sum->Left.get());
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(neg->Pos().Start.Column, 7);
  auto* construct = dynamic_cast<const ConstructExpr*>(sum->Right.get());
  ASSERT_NE(construct, nullptr);
  // A construction is placed at the first character of its type, not at its parenthesis.
  EXPECT_EQ(construct->Pos().Start.Column, 12);
  ASSERT_EQ(construct->Args.size(), 2u);
  auto* one = dynamic_cast<const Literal*>(construct->Args[0].get());
  auto* yes = dynamic_cast<const Literal*>(construct->Args[1].get());
  // Both casts are checked before either pointer is used below.
  ASSERT_TRUE(one && yes);
  EXPECT_EQ(one->Kind, K::TokenFloatLiteral);
  // Words such as true are literals with their own kind, and Value keeps the spelling from the
  // source.
  EXPECT_EQ(yes->Kind, K::TokenBoolLiteral);
  EXPECT_EQ(yes->Value, "true");
  EXPECT_EQ(yes->Pos().Start.Column, 27);
}

// Pins two properties of calls: a missing ")" before ";" raises no error and keeps both arguments,
// and the call node has no position of its own, so its line stays 0.
TEST(ExpressionTest, UnclosedCallIsAccepted) {
  Module m = ParseOk("fn g() { f(a, b; }");
  auto* stmt = dynamic_cast<const ExprStmt*>(Body(m)[0].get());
  ASSERT_NE(stmt, nullptr);
  EXPECT_EQ(PrintExpr(stmt->Expr.get()), "f(a, b)");
  EXPECT_EQ(stmt->Expr->Pos().Start.Line, 0);
}

// ---- Statements ----

TEST(StatementTest, Assignments) {
  // The statement forms share one rule, so the six results show how it chooses between an
  // assignment and a bare expression.
  Module m = ParseOk("fn f() { x++; y--; x <<= 2; x; 1 = 2; _ = g(); }");
  const auto& body = Body(m);
  ASSERT_EQ(body.size(), 6u);
  auto* inc = dynamic_cast<const AssignStmt*>(body[0].get());
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(PrintExpr(inc->Left.get()), "x");
  // There is no node for "++": "x++" is stored as "x += 1", and "y--" likewise with "-=".
  EXPECT_EQ(inc->Op, K::TokenPlusEqual);
  auto* one = dynamic_cast<const Literal*>(inc->Right.get());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Kind, K::TokenIntLiteral);
  EXPECT_EQ(one->Value, "1");
  // The 1 was made by the parser and is not in the source, so it has no position.
  EXPECT_EQ(one->Pos().Start.Line, 0);
  // A cast to a reference throws std::bad_cast on the wrong kind, which fails the test without a
  // separate null check.
  EXPECT_EQ(dynamic_cast<const AssignStmt&>(*body[1]).Op, K::TokenMinusEqual);
  EXPECT_EQ(dynamic_cast<const AssignStmt&>(*body[2]).Op, K::TokenLessLessEqual);
  EXPECT_NE(dynamic_cast<const ExprStmt*>(body[3].get()), nullptr);
  // The parser does not ask whether the left side can be assigned to, so "1 = 2" is still an
  // assignment.
  EXPECT_EQ(dynamic_cast<const AssignStmt&>(*body[4]).Op, K::TokenEqual);
  // The discard target is an ordinary Ident whose name is "_".
  EXPECT_EQ(PrintExpr(dynamic_cast<const AssignStmt&>(*body[5]).Left.get()), "_");
}

TEST(StatementTest, ControlFlow) {
  // The first function ends in "return}" to show that a return directly before the brace needs
  // neither a value nor a semicolon. The statements in g are checked by index below, so a new one
  // belongs at the end.
  Module m = ParseOk(R"(fn f() {
    return}
    fn g() {
      for (;;) {}
      for (var i = 0; i < 4; i++) { continue; }
      switch x { case 1, 2, default: {} case 3 {} default {} }
      loop { if c { break; } continuing { i = i + 1; } }
      loop { discard; }
      if a {} else if b {} else {}
      while i < 3 { let k: i32 = 1; const z = 2; var w: f32; { } }
    })");
  ASSERT_EQ(m.Functions.size(), 2u);
  const auto& f = m.Functions[0]->Body->Statements;
  ASSERT_EQ(f.size(), 1u);
  auto* ret = dynamic_cast<const ReturnStmt*>(f[0].get());
  ASSERT_NE(ret, nullptr);
  EXPECT_EQ(ret->Value, nullptr);

  const auto& g = m.Functions[1]->Body->Statements;
  ASSERT_EQ(g.size(), 7u);
  auto* forEver = dynamic_cast<const ForStmt*>(g[0].get());
  ASSERT_NE(forEver, nullptr);
  // Each of the three clauses may be left out and is then null, so code walking a loop has to test
  // them.
  EXPECT_TRUE(!forEver->Init && !forEver->Condition && !forEver->Update);

  auto* counted = dynamic_cast<const ForStmt*>(g[1].get());
  ASSERT_NE(counted, nullptr);
  EXPECT_NE(dynamic_cast<const VarDecl*>(counted->Init.get()), nullptr);
  EXPECT_EQ(PrintExpr(counted->Condition.get()), "(i < 4)");
  auto* update = dynamic_cast<const AssignStmt*>(counted->Update.get());
  ASSERT_NE(update, nullptr);
  // The update clause is rewritten in the same way as a statement, so "i++" is an assignment here
  // too.
  EXPECT_EQ(update->Op, K::TokenPlusEqual);
  EXPECT_NE(dynamic_cast<const ContinueStmt*>(counted->Body->Statements.at(0).get()), nullptr);

  auto* sw = dynamic_cast<const SwitchStmt*>(g[2].get());
  ASSERT_NE(sw, nullptr);
  ASSERT_EQ(sw->Cases.size(), 3u);
  // In "case 1, 2, default" the word default sets IsDefault and is not counted as a selector,
  // which leaves two.
  EXPECT_EQ(sw->Cases[0]->Selectors.size(), 2u);
  EXPECT_TRUE(sw->Cases[0]->IsDefault);
  EXPECT_EQ(sw->Cases[1]->Selectors.size(), 1u);
  EXPECT_FALSE(sw->Cases[1]->IsDefault);
  // A plain "default" clause has no selectors at all, so IsDefault is the only sign of it.
  EXPECT_TRUE(sw->Cases[2]->Selectors.empty());
  EXPECT_TRUE(sw->Cases[2]->IsDefault);

  auto* loop = dynamic_cast<const LoopStmt*>(g[3].get());
  ASSERT_NE(loop, nullptr);
  ASSERT_NE(loop->Continuing, nullptr);
  // The continuing block is stored apart from the body. The body therefore holds just the if,
  // although the source has two items between the braces.
  EXPECT_EQ(loop->Body->Statements.size(), 1u);
  EXPECT_EQ(loop->Continuing->Statements.size(), 1u);
  // The loop's body block takes the position of the "loop" token.
  EXPECT_EQ(loop->Body->Pos().Start.Column, loop->Pos().Start.Column);
  EXPECT_EQ(loop->Body->Pos().Start.Line, loop->Pos().Start.Line);
  auto* bare = dynamic_cast<const LoopStmt*>(g[4].get());
  ASSERT_NE(bare, nullptr);
  // Without a continuing block the pointer is null, not an empty block.
  EXPECT_EQ(bare->Continuing, nullptr);
  EXPECT_NE(dynamic_cast<const DiscardStmt*>(bare->Body->Statements.at(0).get()), nullptr);

  auto* chain = dynamic_cast<const IfStmt*>(g[5].get());
  ASSERT_NE(chain, nullptr);
  // An else-if is an IfStmt stored in Else of the one before it, so a chain nests one level for
  // each link. The final else is a block.
  auto* elseIf = dynamic_cast<const IfStmt*>(chain->Else.get());
  ASSERT_NE(elseIf, nullptr);
  EXPECT_NE(dynamic_cast<const BlockStmt*>(elseIf->Else.get()), nullptr);

  auto* wh = dynamic_cast<const WhileStmt*>(g[6].get());
  ASSERT_NE(wh, nullptr);
  const auto& inner = wh->Body->Statements;
  ASSERT_EQ(inner.size(), 4u);
  // Inside a body, let and const are both ConstDecl nodes, just as at module level.
  auto* let = dynamic_cast<const ConstDecl*>(inner[0].get());
  ASSERT_NE(let, nullptr);
  EXPECT_EQ(PrintType(let->Type.get()), "i32");
  EXPECT_NE(dynamic_cast<const ConstDecl*>(inner[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<const VarDecl*>(inner[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<const BlockStmt*>(inner[3].get()), nullptr);
}

// ---- Declarations and types ----

TEST(DeclarationTest, ModuleLists) {
  Module m = ParseOk(R"(;;
    enable f16;
    let k = 2;
    const c: f32 = 1.0;
    alias V = vec4<f32>;
    @group(0) @binding(1) var<storage, read_write> buf: array<u32>;
    var<storage,> s: f32;
    var x;
    @align(16) struct S { a: f32 b: f32, @size(8) c: vec2f, };
    @compute @workgroup_size(8, 8, 1)
    fn f(@builtin(global_invocation_id) id: vec3<u32>, b: i32,) -> @location(0) @interpolate(flat) u32 { return 1u; }
  )");
  ASSERT_EQ(m.Enables.size(), 1u);
  EXPECT_EQ(m.Enables[0].Extensions, std::vector<std::string>{"f16"});
  EXPECT_TRUE(m.Diagnostics.empty());
  // k comes from a let and c from a const; both land in Constants in source order.
  ASSERT_EQ(m.Constants.size(), 2u);
  EXPECT_EQ(m.Constants[0]->Name, "k");
  EXPECT_EQ(m.Constants[0]->Type, nullptr);
  EXPECT_EQ(PrintType(m.Constants[1]->Type.get()), "f32");
  ASSERT_EQ(m.Aliases.size(), 1u);
  EXPECT_EQ(PrintType(m.Aliases[0]->Type.get()), "vec4<f32>");

  ASSERT_EQ(m.GlobalVars.size(), 3u);
  const VarDecl& buf = *m.GlobalVars[0];
  EXPECT_EQ(buf.AddressSpace, "storage");
  EXPECT_EQ(buf.AccessMode, "read_write");
  EXPECT_EQ(PrintType(buf.Type.get()), "array<u32>");
  ASSERT_EQ(buf.Attributes.size(), 2u);
  EXPECT_EQ(buf.Attributes[1].Name, "binding");
  EXPECT_EQ(PrintExpr(buf.Attributes[1].Args.at(0).get()), "1");
  EXPECT_EQ(buf.Attributes[0].Span.Start.Line, 6);
  EXPECT_EQ(buf.Attributes[0].Span.Start.Column, 5);
  EXPECT_EQ(buf.Pos().Start.Column, 27);  // the "var" token
  EXPECT_EQ(m.GlobalVars[1]->AddressSpace, "storage");
  // The comma in "var<storage,>" is only a trailing one, so the access mode stays empty.
  EXPECT_EQ(m.GlobalVars[1]->AccessMode, "");
  // A var may have neither type nor initializer as far as the parser is concerned.
  EXPECT_TRUE(m.GlobalVars[2]->Type == nullptr && m.GlobalVars[2]->Init == nullptr);

  ASSERT_EQ(m.Structs.size(), 1u);
  const StructDecl& s = *m.Structs[0];
  // No comma separates a and b in the source, yet all three members are found.
  ASSERT_EQ(s.Members.size(), 3u);
  EXPECT_EQ(s.Members[1]->Name, "b");
  EXPECT_EQ(s.Members[2]->Attributes.at(0).Name, "size");
  // The position is that of the "struct" keyword, after "@align(16) ", which takes up columns 5 to
  // 15.
  EXPECT_EQ(s.Pos().Start.Column, 16);

  ASSERT_EQ(m.Functions.size(), 1u);
  const FunctionDecl& f = *m.Functions[0];
  ASSERT_EQ(f.Attributes.size(), 2u);
  EXPECT_EQ(f.Attributes[1].Name, "workgroup_size");
  EXPECT_EQ(f.Attributes[1].Args.size(), 3u);
  // The comma after the last parameter adds no third entry.
  ASSERT_EQ(f.Params.size(), 2u);
  EXPECT_EQ(f.Params[0]->Attributes.at(0).Name, "builtin");
  // Attribute arguments are parsed as expressions, so a builtin's name is stored as an Ident.
  EXPECT_EQ(PrintExpr(f.Params[0]->Attributes.at(0).Args.at(0).get()), "global_invocation_id");
  EXPECT_EQ(PrintType(f.Params[0]->Type.get()), "vec3<u32>");
  ASSERT_EQ(f.ReturnAttrs.size(), 2u);
  EXPECT_EQ(f.ReturnAttrs[1].Name, "interpolate");
  EXPECT_EQ(PrintType(f.ReturnType.get()), "u32");
  EXPECT_EQ(f.Pos().Start.Line, 11);
  EXPECT_EQ(f.Pos().Start.Column, 5);
}

TEST(DeclarationTest, Types) {
  // Pairs of a type as written and as printed. In "array<array<f32, N << 1u>, (M >> 1u)>" the ">>"
  // stands at depth 1 while the outer "<" waits at depth 0, so it is not split and remains a
  // shift. In "vec2<vec2<vec2<f32>>>" the run of ">" closes three lists.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"array<f32>", "array<f32>"},
      {"array", "array"},
      {"array<vec4<f32>>", "array<vec4<f32>>"},
      {"array<f32, N>", "array<f32, N>"},
      {"array<f32, (2 * N)>", "array<f32, (2 * N)>"},
      {"array<f32, N - 2u>", "array<f32, (N - 2u)>"},
      {"array<i32, 2 * K>", "array<i32, (2 * K)>"},
      {"array<u32, (N)>", "array<u32, N>"},
      {"array<u32, (a > b) + c[d > 1]>", "array<u32, ((a > b) + c[(d > 1)])>"},
      {"array<array<f32, N << 1u>, (M >> 1u)>", "array<array<f32, (N << 1u)>, (M >> 1u)>"},
      {"array<array<i32, 4u>, 2>", "array<array<i32, 4u>, 2>"},
      {"binding_array<texture_2d<f32>>", "binding_array<texture_2d<f32>>"},
      {"binding_array<sampler, 4>", "binding_array<sampler, 4>"},
      {"ptr<function, f32>", "ptr<function, f32, >"},
      {"ptr<storage, array<u32>, read_write>", "ptr<storage, array<u32>, read_write>"},
      {"texture_storage_2d<rgba8unorm, write>", "texture_storage_2d<rgba8unorm, write>"},
      {"mat4x4<f32>", "mat4x4<f32>"},
      {"atomic<u32>", "atomic<u32>"},
      {"MyStruct", "MyStruct"},
      {"vec2<vec2<vec2<f32>>>", "vec2<vec2<vec2<f32>>>"},
  };
  // An alias is the shortest declaration that holds a type and nothing else.
  for (const auto& [source, printed] : cases) {
    Module m = ParseOk(fmt::format("alias T = {};", source));
    ASSERT_EQ(m.Aliases.size(), 1u) << source;
    EXPECT_EQ(PrintType(m.Aliases[0]->Type.get()), printed) << source;
  }
  Module m = ParseOk("alias T = array<f32>;");
  // The printed text alone would not tell an ArrayType from a NamedType called array with one
  // parameter, so the node kind is checked here.
  EXPECT_NE(dynamic_cast<const ArrayType*>(m.Aliases[0]->Type.get()), nullptr);
  EXPECT_EQ(m.Aliases[0]->Type->Pos().Start.Column, 11);
}

// Sources holding only semicolons, comments or nothing give an empty module and no error.
TEST(DeclarationTest, EmptyInputs) {
  for (const char* source : {"", ";;;", "  // nothing\n", "/* */"}) {
    Parsed p = ParseSource(source);
    EXPECT_FALSE(p.error.has_value()) << source;
    EXPECT_TRUE(p.module.Functions.empty() && p.module.Constants.empty());
  }
  Parser parser = NewParser({});  // a token list without its EOF still ends
  auto [module, status] = parser.Parse();
  EXPECT_TRUE(status.has_value());
}

// ---- Errors ----

struct ErrorCase {
  const char* source;
  const char* first;  // "line %d, column %d: %s" of the first error
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

// Later errors depend on where recovery resumes, so the table fixes only the first one. The count
// in the status text is compared with the size of the list.
TEST_P(ParseErrorTest, FirstError) {
  Parsed p = ParseSource(GetParam().source);
  ASSERT_TRUE(p.error.has_value()) << GetParam().source;
  ASSERT_FALSE(p.errors.empty());
  EXPECT_EQ(p.errors[0].Message(), GetParam().first) << GetParam().source;
  EXPECT_EQ(p.error->Message(),
            fmt::format("parsing failed with {} error(s): {}", p.errors.size(), GetParam().first));
  // The first error is kept as a typed, wrapped cause.
  const ParseError* typed = base::As<ParseError>(*p.error);
  // The status keeps the ParseError itself and not just its text, so a caller can get the token
  // and position back through base::As.
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Message(), GetParam().first);
}

// In "_ = g(a < b, c > d)" a comma does not drop a waiting "<", so "a<b, c>" is a template list
// and the error falls on the "<" at column 18. The row with the two-byte Greek letter shows that
// columns count characters: the bad byte is at column 11, though it is the twelfth byte of its
// line. At the end of input the column is one past the last character, 27 for the unclosed
// function.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorTest,
    testing::Values(
        ErrorCase{"diagnostic(off, x);", "line 1, column 1: unexpected token diagnostic, expected declaration"},
        ErrorCase{"@diagnostic(off, x) fn f() {}", "line 1, column 2: unexpected token diagnostic, expected declaration"},
        ErrorCase{"override x = 1;", "line 1, column 1: unexpected token override, expected declaration"},
        ErrorCase{"f32", "line 1, column 1: unexpected token Unknown, expected declaration"},
        ErrorCase{"x = 1;", "line 1, column 1: unexpected token Ident, expected declaration"},
        ErrorCase{"?", "line 1, column 1: unexpected token Error, expected declaration"},
        ErrorCase{"fn f(a: i32 b: i32) {}", "line 1, column 13: expected ), got Ident"},
        ErrorCase{"struct S { a: f32; }", "line 1, column 18: expected member name"},
        ErrorCase{"const c: f32 1.0;", "line 1, column 14: expected =, got FloatLiteral"},
        // Template lists are found as WGSL finds them: the first ">" at the depth of the
        // "<" after a word closes the list.
        ErrorCase{"var a: array<f32, a > b>;", "line 1, column 23: unexpected token Ident, expected declaration"},
        ErrorCase{"fn f() { _ = a < b > c; }", "line 1, column 16: 'a' takes no template list"},
        ErrorCase{"fn f() { _ = g(a < b, c > d); }", "line 1, column 18: 'a' takes no template list"},
        ErrorCase{"fn f(p: ptr<f32>) {}", "line 1, column 13: expected address space"},
        ErrorCase{"const a = ; const b = ;", "line 1, column 11: unexpected token ; in expression"},
        ErrorCase{"fn f() { switch x { case 1: x = 1; } }", "line 1, column 29: expected {, got Ident"},
        ErrorCase{"fn f() { switch x { x } }", "line 1, column 21: expected 'case' or 'default'"},
        ErrorCase{"fn f() { loop { continuing { break if c; } } }", "line 1, column 40: expected {, got ;"},
        ErrorCase{"fn f() { a.0; }", "line 1, column 12: expected member name"},
        ErrorCase{"fn f() { ; }", "line 1, column 10: unexpected token ; in expression"},
        ErrorCase{"fn f() { @a x; }", "line 1, column 10: unexpected token @ in expression"},
        ErrorCase{"fn f() { --x; }", "line 1, column 10: unexpected token -- in expression"},
        ErrorCase{"fn f() { let x = $; }", "line 1, column 18: unexpected token Error in expression"},
        ErrorCase{"fn f() {\n  let \xce\xb1 = \xff;\n}", "line 2, column 11: unexpected token Error in expression"},
        ErrorCase{"var<1> x;", "line 1, column 5: expected variable name"},
        ErrorCase{"fn () {}", "line 1, column 4: expected function name"},
        ErrorCase{"fn f(: i32) {}", "line 1, column 6: expected parameter name"},
        ErrorCase{"struct { }", "line 1, column 8: expected struct name"},
        ErrorCase{"alias = f32;", "line 1, column 7: expected alias name"},
        ErrorCase{"const = 1;", "line 1, column 7: expected constant name"},
        ErrorCase{"let = 1;", "line 1, column 5: expected variable name"},
        ErrorCase{"var x: ;", "line 1, column 8: expected type"},
        ErrorCase{"fn f() { let y = bitcast(x); }", "line 1, column 25: expected <, got ("},
        ErrorCase{"fn f() -> f32 { return 1.0", "line 1, column 27: expected }, got EOF"},
        ErrorCase{"fn f() { if (a { } }", "line 1, column 16: expected ), got {"},
        // The first ">" of a split ">>" closes the type; the second stays one column on.
        ErrorCase{"alias A = array<f32>>;", "line 1, column 21: unexpected token >, expected declaration"}));

// Uses no parser. The lexeme is a single character, short enough for common string implementations
// to store inside the object, where a view not renewed after a copy or move would point at the
// wrong place.
TEST(ParseErrorTest, TextOfARecord) {
  const std::string lexeme = "b";
  ParseError err("expected ), got Ident", Token{K::TokenIdent, lexeme, 3, 7});
  EXPECT_EQ(err.Message(), "line 3, column 7: expected ), got Ident");
  EXPECT_EQ(err.Msg, "expected ), got Ident");
  // The error owns its token's text.
  ParseError copy = err;
  // The move comes after the copy because err is not to be read once it has been moved from.
  ParseError moved = std::move(err);
  EXPECT_EQ(copy.Token.Lexeme, "b");
  EXPECT_EQ(moved.Token.Lexeme, "b");
  // Equal text at a different address proves that the error holds its own copy and not a view of
  // the local string.
  EXPECT_NE(copy.Token.Lexeme.data(), lexeme.data());
}

TEST(ParseErrorTest, RecoveryCollectsEveryErrorAndKeepsLaterDeclarations) {
  // The "=" at column 14 fails the let and with it the whole of a. Recovery skips to just after
  // the ";" at column 17, so the "}" at 19 is taken as a declaration and fails too. The next skip
  // stops at "fn", and b parses normally.
  Parsed p = ParseSource("fn a() { let = 1; } fn b() {}");
  ASSERT_TRUE(p.error.has_value());
  ASSERT_EQ(p.errors.size(), 2u);
  EXPECT_EQ(p.errors[0].Message(), "line 1, column 14: expected variable name");
  // The stored token is the one where the rule stopped, not the start of the declaration.
  EXPECT_EQ(p.errors[0].Token.Kind, K::TokenEqual);
  EXPECT_EQ(p.errors[1].Message(), "line 1, column 19: unexpected token }, expected declaration");
  ASSERT_EQ(p.module.Functions.size(), 1u);
  EXPECT_EQ(p.module.Functions[0]->Name, "b");

  // Two independent faults: both reported, and every declaration around them kept.
  Parsed two = ParseSource(R"(struct A { x: f32 }
const bad = ;
struct B { y: f32 }
@group(0) @binding(0) var<uniform> u: 1;
fn after() -> f32 { return 1.0; }
const good = 2;
)");
  ASSERT_TRUE(two.error.has_value());
  EXPECT_EQ(two.error->Message(), "parsing failed with 2 error(s): line 2, column 13: unexpected token ; in expression");
  // Each fault has a ";" on its own line where recovery stops, so neither causes a second error,
  // unlike the case above.
  ASSERT_EQ(two.errors.size(), 2u);
  EXPECT_EQ(two.errors[1].Message(), "line 4, column 39: expected type");
  ASSERT_EQ(two.module.Structs.size(), 2u);
  EXPECT_EQ(two.module.Structs[1]->Name, "B");
  ASSERT_EQ(two.module.Functions.size(), 1u);
  EXPECT_EQ(two.module.Functions[0]->Name, "after");
  ASSERT_EQ(two.module.Constants.size(), 1u);
  EXPECT_EQ(two.module.Constants[0]->Name, "good");
  // The type of u is faulty, so the variable is dropped as a whole, including the attributes and
  // address space already read.
  EXPECT_TRUE(two.module.GlobalVars.empty());
}

// ---- Nesting limits ----

TEST(NestingTest, DeepInputGivesAPositionedErrorInsteadOfOverflowingTheStack) {
  // Builds the long inputs by appending the same piece n times.
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string deep = fmt::format("nesting deeper than {} levels", kMaxNestingDepth);
  // Some inputs are never closed. The limit is reached long before the end, so the nesting error
  // still comes first. Chains such as "a + a + a" need no brackets to grow, because each operator
  // puts the tree built so far under a new node.
  const std::vector<std::string> sources = {
      "const c = " + repeat("(", 10000) + "1" + repeat(")", 10000) + ";",
      "const c = " + repeat("- ", 10000) + "1;",
      "const c = " + repeat("!~", 5000) + "b;",
      "fn f() { " + repeat("{", 10000) + repeat("}", 10000) + " }",
      "fn f() { " + repeat("loop { ", 10000) + " }",
      "fn f() { " + repeat("if a {} else ", 10000) + "{} }",
      "fn f() { " + repeat("for (", 10000) + " }",
      "alias T = " + repeat("vec2<", 10000) + "f32" + repeat(">", 10000) + ";",
      "alias T = " + repeat("array<", 10000) + "f32" + repeat(">", 10000) + ";",
      "alias T = " + repeat("ptr<function, ", 10000) + "f32" + repeat(">", 10000) + ";",
      // Left-deep trees built by loops are bounded by their height.
      "const c = a" + repeat("[0]", 100000) + ";",
      "const c = a" + repeat(".b", 100000) + ";",
      "const c = " + repeat("f(", 10000) + repeat(")", 10000) + ";",
      "const c = a" + repeat(" + (a", 300) + repeat(")", 300) + ";",
      // Each link of a chain is a level, whatever its precedence.
      "const c = a" + repeat(" + a", 100000) + ";",
      "const c = a" + repeat(" * a - a << 1u", 50000) + ";",
      "const c = " + repeat("a[", 10000) + "0" + repeat("]", 10000) + ";",
      "const c = " + repeat("bitcast<u32>(", 10000) + "1" + repeat(")", 10000) + ";",
      "const c = " + repeat("array<f32, (", 10000) + ";",
  };
  for (const std::string& source : sources) {
    Parsed p = ParseSource(source);
    ASSERT_TRUE(p.error.has_value()) << source.substr(0, 40);
    ASSERT_FALSE(p.errors.empty());
    // Looks at Msg without the position, since the column differs from source to source. Only the
    // first 40 characters of a source are printed, as some have hundreds of thousands.
    EXPECT_THAT(p.errors[0].Msg, testing::HasSubstr("nesting deeper")) << source.substr(0, 40);
    EXPECT_EQ(p.errors[0].Token.Line, 1);
    EXPECT_GE(p.errors[0].Token.Column, 1);
  }

  // The exact position for 10,000 parentheses: at the 257th "(".
  Parsed parens = ParseSource("const c = " + repeat("(", 10000) + "1" + repeat(")", 10000) + ";");
  // "const c = " takes ten columns, so the first "(" is at 11 and the 257th at 11 + 256 = 267.
  EXPECT_EQ(parens.errors.at(0).Message(), "line 1, column 267: " + deep);

  // Nesting within the limit parses.
  ParseOk("const c = " + repeat("(", 200) + "1" + repeat(")", 200) + ";");
  // Exactly at the limit: one operand and 255 additions give a tree of height 256.
  ParseOk("const c = a" + repeat(" + a", kMaxNestingDepth - 1) + ";");
  // Holds 160 operators, which is under the limit however they are grouped.
  ParseOk("const c = a" + repeat(" * a - a", 80) + ";");
  ParseOk("const c = f" + repeat("(x)", 100000) + ";");  // later argument lists are dropped: no depth
  // The braces of the function body are a level as well, so this is 201 blocks deep.
  ParseOk("fn f() { " + repeat("{", 200) + repeat("}", 200) + " }");
  // 200 nested vec2 around f32 make a type of height 201.
  ParseOk("alias T = " + repeat("vec2<", 200) + "f32" + repeat(">", 200) + ";");
}

// ---- Whole shaders ----

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode passes the bytes on unchanged, line endings included. A file that cannot be opened
  // gives an empty string, which is why the shader tests first check that the source is not empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The counts and indexes describe textured_quad.wgsl as it stands, so adding or moving a
// declaration there means changing them here.
TEST(ShaderTest, VertexFragmentPair) {
  const std::string source = ReadFile(std::filesystem::path(TESTDATA_DIR) / "shaders" / "textured_quad.wgsl");
  ASSERT_FALSE(source.empty());
  Module m = ParseOk(source);
  EXPECT_EQ(m.Structs.size(), 3u);
  EXPECT_EQ(m.GlobalVars.size(), 4u);
  EXPECT_EQ(m.Constants.size(), 1u);
  EXPECT_EQ(m.Aliases.size(), 1u);
  ASSERT_EQ(m.Functions.size(), 3u);
  // Indexes follow source order. The vertex and fragment entry points are the second and third
  // functions.
  EXPECT_EQ(m.Functions[1]->Attributes.at(0).Name, "vertex");
  EXPECT_EQ(m.Functions[2]->Attributes.at(0).Name, "fragment");
  EXPECT_EQ(m.Functions[2]->ReturnAttrs.at(0).Name, "location");
  EXPECT_EQ(m.Structs[2]->Members[2]->Attributes.size(), 2u);
  EXPECT_EQ(PrintType(m.GlobalVars[1]->Type.get()), "texture_2d<f32>");
}

// Tied to the contents of histogram.wgsl in the same way, with attention to nested types and
// address spaces.
TEST(ShaderTest, ComputeWithAtomicsBarriersLoopsAndSwitch) {
  const std::string source = ReadFile(std::filesystem::path(TESTDATA_DIR) / "shaders" / "histogram.wgsl");
  ASSERT_FALSE(source.empty());
  Module m = ParseOk(source);
  EXPECT_EQ(m.Structs.size(), 1u);
  EXPECT_EQ(m.Constants.size(), 2u);
  ASSERT_EQ(m.GlobalVars.size(), 7u);
  // The size is kept as the name BINS. The parser does not replace a constant with its value.
  EXPECT_EQ(PrintType(m.GlobalVars[2]->Type.get()), "array<atomic<u32>, BINS>");
  EXPECT_EQ(m.GlobalVars[4]->AddressSpace, "workgroup");
  EXPECT_EQ(PrintType(m.GlobalVars[5]->Type.get()), "array<array<f32, 4>, WG>");
  ASSERT_EQ(m.Functions.size(), 3u);
  // The third part is empty because the pointer in the source gives no access mode.
  EXPECT_EQ(PrintType(m.Functions[1]->Params.at(0)->Type.get()), "ptr<function, u32, >");
  const FunctionDecl& main = *m.Functions[2];
  EXPECT_EQ(main.Attributes.at(1).Name, "workgroup_size");
  EXPECT_EQ(main.Params.size(), 3u);
}

// ---- Saved fuzz cases ----

TEST(FuzzRegressionTest, SavedInputsParseWithoutCrashing) {
  const std::filesystem::path dir = std::filesystem::path(TESTDATA_DIR) / "fuzz";
  // Fatal, because directory_iterator would throw on a missing directory.
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string source = ReadFile(entry.path());
    Parsed p = ParseSource(source);
    // The inputs are arbitrary, so no tree is expected. What must hold for each of them is that
    // the status reports an error exactly when the error list is not empty.
    EXPECT_EQ(p.error.has_value(), !p.errors.empty()) << entry.path();
    ++replayed;
  }
  // Keeps the test from passing without having replayed a single file.
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace qelm::wgsl
