/*
 * Checks that Validate returns an exact, ordered list of problems for small hand-built modules,
 * and an empty list for shapes it accepts. Tables of Case values pair a module builder with the
 * expected texts; ValidateTest runs each builder, passes the module to Texts and compares the two
 * lists element by element. Base fixes types 0 and 1 and Main fixes expression 0, so the handle
 * numbers in the expected texts follow from insertion order. The separate tests at the end cover
 * what the tables cannot express: a null module, the place fields of a problem, and its passage
 * through an error chain.
 */
#include "qelm/ir/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qelm::ir {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Lies past the end of the expression arenas built here, the largest of which holds seven entries
// (0 to 6). If a module using it grew to ten expressions, handle 9 would become valid and the
// expected message would no longer appear.
const ExpressionHandle kBad{9};

// Lets the tables write a statement as S(StmtBreak{}): the argument converts to the kind variant
// first and is then moved into the Statement.
Statement S(StatementKind kind) { return Statement{std::move(kind)}; }

// Supplies two valid types: 0 is f32 and 1 is an unnamed vec4 of f32. The next type pushed gets
// handle 2, which is why so many expected texts say "type 2"; one more type here would shift those
// numbers.
Module Base() {
  Module m;
  m.Types = {{"f32", kF32}, {"", VectorType{VectorSize::Vec4, kF32}}};
  return m;
}

// A module whose function "main" holds a literal at expression 0, then exprs, then body.
Module Main(std::vector<ExpressionKind> exprs, Block body = {}) {
  // Since the literal takes handle 0, exprs[i] ends up at handle i + 1, and a case with a single
  // expression expects "expression 1". With no exprs the arena has size 1, so handle 0 is a valid
  // operand and handle 1 is already one past the end.
  Module m = Base();
  Function f{.Name = "main"};
  f.Expressions.push_back({Literal{LiteralF32{1.0f}}});
  for (auto& e : exprs) f.Expressions.push_back({std::move(e)});
  // The body is checked against the arena filled above, so its statements may use handle 0 as an
  // operand that exists and kBad as one that does not.
  f.Body = std::move(body);
  m.Functions.push_back(std::move(f));
  return m;
}

// The given type lands at handle 2, after the two types of Base. An inner type that contains
// TypeHandle{2} therefore refers to itself.
Module WithType(TypeInner inner) {
  Module m = Base();
  m.Types.push_back({"t", std::move(inner)});
  return m;
}

// Flattens the problems to their Error() texts in the order Validate returned them, so a table can
// pin text, place and order with plain strings.
std::vector<std::string> Texts(const Module& m) {
  auto problems = Validate(&m);
  // A non-fatal check is needed here, because the ASSERT macros of GoogleTest return without a
  // value and so work only in functions returning void.
  EXPECT_TRUE(problems.has_value());
  std::vector<std::string> out;
  // If Validate failed outright, the result stays empty, but the check above has already marked
  // the test as failed. A case that wants no messages therefore cannot pass by accident.
  if (problems) {
    for (const ValidationError& e : *problems) out.push_back(e.Error());
  }
  return out;
}

// One row of a table. build is a function, so the module is made while the test runs and not when
// the suite is registered; want is the full list in order, and an empty want means the module must
// be accepted.
struct Case {
  std::string name;
  std::function<Module()> build;
  std::vector<std::string> want;
};

// GoogleTest finds this overload through the namespace of Case and uses it to print the parameter.
// Without it, the output would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Takes the messages by value and prefixes each one in that copy. For n = 1, "type 9 does not
// exist" becomes "in function main, expression 1: type 9 does not exist". The name is fixed
// because Main calls its function "main".
std::vector<std::string> InExpr(int n, std::vector<std::string> messages) {
  for (auto& m : messages) m = "in function main, expression " + std::to_string(n) + ": " + m;
  return messages;
}

// n is the position within the innermost block that holds the statement, not a count over the
// whole function, so the same n can occur for statements of different blocks.
std::string InStmt(int n, const std::string& message) {
  return "in function main, statement " + std::to_string(n) + ": " + message;
}

// Covers the checks on the type arena. Cases with several messages show that checking goes on
// after the first problem in a type, and cases with an empty list pin down what is deliberately
// accepted.
std::vector<Case> TypeCases() {
  const TypeHandle bad{9};
  // A type handle beyond the few types of each module. Builders that use it capture by value,
  // since they run after this function has returned.
  return {
      {"nil type", [] { return WithType(std::monostate{}); }, {"type 2 has nil inner type"}},
      {"scalar width",
       [] {
         return WithType(ScalarType{ScalarKind::Sint, 3});
       },
       {"type 2: scalar width must be 1, 2, 4, or 8 bytes, got 3"}},
      {"scalar widths 1 2 4 8 accepted",
       [] {
         Module m = Base();
         // Pushes types 2 to 5, all with an empty name. The empty list expected below thus also
         // shows that types may be unnamed and may share that name.
         for (uint8_t w : {1, 2, 4, 8}) m.Types.push_back({"", ScalarType{ScalarKind::Uint, w}});
         return m;
       },
       {}},
      {"vector size and width",
       [] {
         // Size and scalar width are both wrong, and both are reported, the size first.
         return WithType(VectorType{VectorSize{5}, {ScalarKind::Float, 16}});
       },
       {"type 2: vector size must be 2, 3, or 4, got 5",
        "type 2: vector scalar width must be 1, 2, 4, or 8 bytes, got 16"}},
      {"matrix columns rows and kind; width unchecked",
       [] {
         // The scalar is of width 3, which the scalar and vector checks would refuse, yet only its
         // kind is reported. The "got 0" in the last message is the numeric value of
         // ScalarKind::Sint.
         return WithType(MatrixType{VectorSize{1}, VectorSize{5}, {ScalarKind::Sint, 3}});
       },
       {"type 2: matrix columns must be 2, 3, or 4, got 1",
        "type 2: matrix rows must be 2, 3, or 4, got 5",
        "type 2: matrix scalar must be float, got 0"}},
      {"array base missing",
       [=] {
         return WithType(ArrayType{bad, {4}, 4});
       },
       {"type 2: array base type 9 does not exist"}},
      {"array of itself",
       [] {
         // Handle 2 is the array's own handle. It does exist in the arena, so the expected text
         // speaks of a circular reference and not of a type that does not exist.
         return WithType(ArrayType{TypeHandle{2}, {}, 4});
       },
       {"type 2: array has circular reference to itself"}},
      {"struct members",
       [=] {
         // Five members trip separate checks. Member 2 repeats the name "a" and has a bad type, so
         // it yields two messages. Members 0 and 4 are both unnamed: each is reported as empty by
         // its index, and the second also counts as a duplicate of the first, which shows that
         // empty names enter the set of names seen.
         return WithType(StructType{{{"", TypeHandle{0}, {}, 0},
                                     {"a", TypeHandle{0}, {}, 4},
                                     {"a", bad, {}, 8},
                                     {"b", TypeHandle{2}, {}, 12},
                                     {"", TypeHandle{0}, {}, 16}},
                                    20});
       },
       {"type 2: struct member 0 has empty name", "type 2: duplicate struct member name \"a\"",
        "type 2: struct member \"a\" type 9 does not exist",
        "type 2: struct member \"b\" has circular reference",
        "type 2: struct member 4 has empty name", "type 2: duplicate struct member name \"\""}},
      {"pointer base missing",
       [=] {
         return WithType(PointerType{bad, AddressSpace::Function});
       },
       {"type 2: pointer base type 9 does not exist"}},
      {"two-type cycle is not looked for",
       [] {
         // Types 2 and 3 are arrays of each other. The circular check compares a type's operand
         // with its own handle only, so neither is reported here; Backend::emitType later refuses
         // such a cycle when it meets a type still in progress.
         Module m = Base();
         m.Types.push_back({"", ArrayType{TypeHandle{3}, {2}, 4}});
         m.Types.push_back({"", ArrayType{TypeHandle{2}, {2}, 4}});
         return m;
       },
       {}},
      {"image texel kinds",
       [] {
         // The three images become types 2, 3 and 4. Sint texels pass for a sampled image, so the
         // first message names type 3. The numbers in the texts are enum values: kind 3 is Bool
         // and 1 is Uint, class 0 is Sampled and 1 is Depth.
         Module m = Base();
         m.Types.push_back({"", ImageType{ImageDimension::Dim2D, false, ImageClass::Sampled, false,
                                          {}, {}, ScalarKind::Sint}});
         m.Types.push_back({"", ImageType{ImageDimension::Dim2D, false, ImageClass::Sampled, false,
                                          {}, {}, ScalarKind::Bool}});
         m.Types.push_back({"", ImageType{ImageDimension::Dim2D, false, ImageClass::Depth, false,
                                          {}, {}, ScalarKind::Uint}});
         return m;
       },
       {"type 3: image sampled kind 3 is invalid for image class 0",
        "type 4: image sampled kind 1 is invalid for image class 1"}},
      {"other opaque kinds are not checked",
       [=] {
         // Pins down that these kinds pass even with contents refused elsewhere: the atomic holds
         // a scalar of width 3 and the binding array has base type 9, but no message is expected.
         Module m = Base();
         m.Types.push_back({"", SamplerType{true}});
         m.Types.push_back({"", ImageType{ImageDimension::Dim2D}});
         m.Types.push_back({"", AtomicType{{ScalarKind::Sint, 3}}});
         m.Types.push_back({"", BindingArrayType{bad, std::nullopt}});
         return m;
       },
       {}},
  };
}

// Covers constants, global variables, bindings and function headers. Problems found in a named
// function carry an "in function" prefix, while module-level ones name the constant or variable
// itself.
std::vector<Case> DeclarationCases() {
  const TypeHandle bad{9};
  return {
      {"constant type",
       [=] {
         Module m = Base();
         m.Constants.push_back({"k", bad, ScalarValue{}});
         return m;
       },
       {"constant 0 (k): type 9 does not exist"}},
      {"global variables",
       [=] {
         // Variable 1 repeats the name "g" and also has a bad type and a bad init, giving three
         // messages in that order. Variables 3 and 4 are both unnamed without being called
         // duplicates. Variables 0, 2 and 5 share group 0, binding 1, which passes because the
         // module has no entry point that uses them together.
         Module m = Base();
         m.GlobalVariables = {
             {"g", AddressSpace::Uniform, ResourceBinding{0, 1}, TypeHandle{0}, std::nullopt},
             {"g", AddressSpace::Private, std::nullopt, bad, ConstantHandle{3}},
             {"b", AddressSpace::Uniform, ResourceBinding{0, 1}, TypeHandle{0}, std::nullopt},
             {"", AddressSpace::Private, std::nullopt, TypeHandle{0}, std::nullopt},
             {"", AddressSpace::Uniform, ResourceBinding{1, 0}, TypeHandle{0}, std::nullopt},
             {"c", AddressSpace::Uniform, ResourceBinding{0, 1}, TypeHandle{0}, std::nullopt},
         };
         return m;
       },
       {"duplicate global variable name \"g\"", "global variable 1 (g): type 9 does not exist",
        "global variable \"g\": init constant 3 does not exist"}},
      {"a binding shared by the resources of one entry point",
       [] {
         // Entry 0 reads a directly and b through function 1; entry 2 reads only c.
         // Everything sits on @group(0) @binding(1).
         Module m = Base();
         // The variables get handles 0, 1 and 2 in this order, which the calls of reads below rely
         // on.
         for (const char* name : {"a", "b", "c"}) {
           m.GlobalVariables.push_back(
               {name, AddressSpace::Uniform, ResourceBinding{0, 1}, TypeHandle{0}, std::nullopt});
         }
         // Naming the variable in the expression arena is enough to count as a use; the function
         // needs no statement that loads it.
         const auto reads = [](uint32_t g) {
           Function f;
           f.Expressions.push_back({ExprGlobalVariable{GlobalVariableHandle{g}}});
           return f;
         };
         Function first = reads(0);
         first.Name = "first";
         // The call makes the helper's variable b reachable from entry point "first", where it
         // meets a at the same binding. A check that looked at the entry function alone would find
         // no clash.
         first.Body.push_back(S(StmtCall{FunctionHandle{1}, {}, std::nullopt}));
         Function helper = reads(1);
         helper.Name = "helper";
         Function second = reads(2);
         second.Name = "second";
         m.Functions = {first, helper, second};
         // Two entry points share function 0, so the clash of a and b is reachable twice but
         // expected once. Variable c has the same binding and is not reported, since "second"
         // reaches no other variable. The workgroup size of ones keeps the compute check quiet.
         m.EntryPoints = {{"first", ShaderStage::Fragment, FunctionHandle{0}, {}},
                          {"second", ShaderStage::Fragment, FunctionHandle{2}, {}},
                          {"first_again", ShaderStage::Compute, FunctionHandle{0}, {1, 1, 1}}};
         return m;
       },
       {"global variable \"b\": duplicate binding @group(0) @binding(1)"}},
      {"function declarations",
       [=] {
         // The same faulty function is stored twice, so its four messages appear twice, with the
         // duplicate name reported before the second set. The two functions with empty names are
         // not called duplicates. Init expression 5 is out of range because f has no expressions.
         Module m = Base();
         Function f{.Name = "f"};
         f.Arguments = {{"ok", TypeHandle{0}, std::nullopt}, {"a", bad, std::nullopt}};
         f.Result = FunctionResult{bad, std::nullopt};
         f.LocalVars = {{"v", bad, ExpressionHandle{5}}};
         m.Functions = {f, f, Function{}, Function{}};
         return m;
       },
       {"in function f: argument 1 (a): type 9 does not exist",
        "in function f: result type 9 does not exist",
        "in function f: local variable 0 (v): type 9 does not exist",
        "in function f: local variable \"v\": init expression 5 does not exist",
        "duplicate function name \"f\"", "in function f: argument 1 (a): type 9 does not exist",
        "in function f: result type 9 does not exist",
        "in function f: local variable 0 (v): type 9 does not exist",
        "in function f: local variable \"v\": init expression 5 does not exist"}},
      {"problems of an unnamed function show the bare message",
       [] {
         // With no function name, Error() drops the whole place, expression and statement numbers
         // included. The order still shows that expressions are checked before the body.
         Module m = Base();
         Function f;
         f.Expressions.push_back({ExprLoad{ExpressionHandle{4}}});
         f.Body.push_back(S(StmtBreak{}));
         m.Functions.push_back(f);
         return m;
       },
       {"pointer expression 4 does not exist", "break outside of loop"}},
  };
}

// Each operand that is checked has its own label in the message, so these rows fix the label as
// well as the order in which the operands of one expression are visited.
std::vector<Case> ExpressionCases() {
  // Wraps one expression kind in a builder that keeps its own copy, so the expression under test
  // always has handle 1.
  const auto one = [](ExpressionKind k) { return [k] { return Main({k}); }; };
  // Absent optional operands are skipped without a message. For swizzles, the number of pattern
  // entries examined follows the stated size even if that size is itself refused: size 1 looks at
  // pattern[0] only, and size 9 stops at the four entries that exist. Components 0 to 3 are valid,
  // so 4 is the first one reported.
  std::vector<Case> cases = {
      {"nil kind", one(std::monostate{}), InExpr(1, {"expression has nil kind"})},
      {"literal and atomic result have nothing to check",
       [] {
         return Main({Literal{}, ExprAtomicResult{}});
       },
       {}},
      {"constant", one(ExprConstant{ConstantHandle{9}}), InExpr(1, {"constant 9 does not exist"})},
      {"zero value", one(ExprZeroValue{TypeHandle{9}}), InExpr(1, {"type 9 does not exist"})},
      {"compose", one(ExprCompose{TypeHandle{9}, {ExpressionHandle{0}, kBad}}),
       InExpr(1, {"type 9 does not exist", "component 1: expression 9 does not exist"})},
      {"access", one(ExprAccess{kBad, ExpressionHandle{8}}),
       InExpr(1, {"base expression 9 does not exist", "index expression 8 does not exist"})},
      {"access index, whose constant index is not checked", one(ExprAccessIndex{kBad, 1000}),
       InExpr(1, {"base expression 9 does not exist"})},
      {"splat", one(ExprSplat{VectorSize{1}, kBad}),
       InExpr(1, {"splat size must be 2, 3, or 4, got 1", "value expression 9 does not exist"})},
      {"swizzle of size 1 checks its vector and first entry",
       one(ExprSwizzle{
           VectorSize{1},
           kBad,
           {SwizzleComponent{7}, SwizzleComponent{8}, SwizzleComponent{9}, SwizzleComponent{9}}}),
       InExpr(1, {"swizzle size must be 2, 3, or 4, got 1", "vector expression 9 does not exist",
                  "pattern[0] invalid component 7"})},
      {"swizzle of size 9 checks four entries",
       one(ExprSwizzle{
           VectorSize{9},
           ExpressionHandle{0},
           {SwizzleComponent{4}, SwizzleComponent{3}, SwizzleComponent{6}, SwizzleComponent{7}}}),
       InExpr(1, {"swizzle size must be 2, 3, or 4, got 9", "pattern[0] invalid component 4",
                  "pattern[2] invalid component 6", "pattern[3] invalid component 7"})},
      {"swizzle ignores entries past its size",
       one(ExprSwizzle{
           VectorSize::Vec2,
           ExpressionHandle{0},
           {SwizzleComponent::X, SwizzleComponent::W, SwizzleComponent{9}, SwizzleComponent{9}}}),
       {}},
      {"function argument", one(ExprFunctionArgument{2}),
       InExpr(1, {"argument index 2 out of range (function has 0 args)"})},
      {"global variable", one(ExprGlobalVariable{GlobalVariableHandle{9}}),
       InExpr(1, {"global variable 9 does not exist"})},
      {"local variable", one(ExprLocalVariable{3}),
       InExpr(1, {"local variable index 3 out of range (function has 0 vars)"})},
      {"load", one(ExprLoad{kBad}), InExpr(1, {"pointer expression 9 does not exist"})},
      {"image sample; level operands and gather are not checked",
       one(ExprImageSample{kBad, ExpressionHandle{10}, SwizzleComponent{9}, ExpressionHandle{11},
                           ExpressionHandle{12}, ExpressionHandle{13},
                           SampleLevelGradient{kBad, kBad}, ExpressionHandle{14}, true}),
       InExpr(1, {"image expression 9 does not exist", "sampler expression 10 does not exist",
                  "coordinate expression 11 does not exist",
                  "array index expression 12 does not exist", "offset expression 13 does not exist",
                  "depth ref expression 14 does not exist"})},
      {"image sample without optional operands",
       one(ExprImageSample{ExpressionHandle{0}, ExpressionHandle{0}, std::nullopt,
                           ExpressionHandle{0}, std::nullopt, std::nullopt, SampleLevelExact{kBad},
                           std::nullopt, false}),
       {}},
      {"image load",
       one(ExprImageLoad{kBad, ExpressionHandle{10}, ExpressionHandle{11}, ExpressionHandle{12},
                         ExpressionHandle{13}}),
       InExpr(1, {"image expression 9 does not exist", "coordinate expression 10 does not exist",
                  "array index expression 11 does not exist", "sample expression 12 does not exist",
                  "level expression 13 does not exist"})},
      {"image query; the size level is not checked",
       one(ExprImageQuery{kBad, ImageQuerySize{kBad}}),
       InExpr(1, {"image expression 9 does not exist"})},
      {"unary", one(ExprUnary{UnaryOperator::Negate, kBad}),
       InExpr(1, {"operand expression 9 does not exist"})},
      {"binary", one(ExprBinary{BinaryOperator::Add, kBad, ExpressionHandle{10}}),
       InExpr(1, {"left expression 9 does not exist", "right expression 10 does not exist"})},
      {"select", one(ExprSelect{kBad, ExpressionHandle{10}, ExpressionHandle{11}}),
       InExpr(1, {"condition expression 9 does not exist", "accept expression 10 does not exist",
                  "reject expression 11 does not exist"})},
      {"derivative", one(ExprDerivative{DerivativeAxis::X, DerivativeControl::None, kBad}),
       InExpr(1, {"expression 9 does not exist"})},
      {"relational", one(ExprRelational{RelationalFunction::All, kBad}),
       InExpr(1, {"argument expression 9 does not exist"})},
      {"math",
       one(ExprMath{MathFunction::Fma, kBad, ExpressionHandle{10}, ExpressionHandle{11},
                    ExpressionHandle{12}}),
       InExpr(1, {"arg expression 9 does not exist", "arg1 expression 10 does not exist",
                  "arg2 expression 11 does not exist", "arg3 expression 12 does not exist"})},
      {"as", one(ExprAs{kBad, ScalarKind::Uint, std::nullopt}),
       InExpr(1, {"expression 9 does not exist"})},
      {"call result", one(ExprCallResult{FunctionHandle{9}}),
       InExpr(1, {"function 9 does not exist"})},
      {"array length", one(ExprArrayLength{kBad}),
       InExpr(1, {"array expression 9 does not exist"})},
      {"operands may point forward inside the arena",
       [] {
         // Expression 1 negates expression 2, which comes after it. The handle is inside the arena
         // of three, and the check is on range only, not on order.
         return Main({ExprUnary{UnaryOperator::Negate, ExpressionHandle{2}}, Literal{}});
       },
       {}},
      {"seven expressions, expression 3 with base 7",
       [] {
         // The literal from Main plus these six make handles 0 to 6, so 7 is exactly one past the
         // end. The access is third in this list and thus expression 3; its index operand 0 is
         // valid and adds no message.
         return Main({Literal{}, Literal{}, ExprAccess{ExpressionHandle{7}, ExpressionHandle{0}},
                      Literal{}, Literal{}, Literal{}});
       },
       {"in function main, expression 3: base expression 7 does not exist"}},
  };
  return cases;
}

// Covers statement operands and the rules on where break, continue, return and kill may stand. The
// larger statements are built first, as named values, and then placed in the table.
std::vector<Case> StatementCases() {
  // Both lambdas copy the block, so a builder does not depend on the local statements of this
  // function once the table has been returned.
  const auto body = [](Block b) { return [b] { return Main({}, b); }; };
  // Three defaults give two messages, one for every default after the first. Both carry statement
  // position 0, because the problem belongs to the switch and not to a case.
  StmtSwitch threeDefaults{ExpressionHandle{0},
                           {{SwitchValueDefault{}, {}},
                            {SwitchValueI32{1}, {}},
                            {SwitchValueDefault{}, {}},
                            {SwitchValueDefault{}, {}}}};
  // Neither statement is inside a loop. The break leaves the switch and is accepted; the continue
  // needs an enclosing loop, so it is reported at position 1 of the case body.
  StmtSwitch breakAndContinue{
      ExpressionHandle{0},
      {{SwitchValueU32{1}, {S(StmtBreak{}), S(StmtContinue{})}}, {SwitchValueDefault{}, {}}}};
  // The body shows that break and continue are fine in a loop, also inside an if. In the
  // continuing block, the first four statements are reported at positions 0 to 3. The switch then
  // adds its continue at 1, the inner loop its return at 2 and the kill of its own continuing
  // block at 0. The bad break-if comes last, at position 0, which is the place of the outer loop.
  StmtLoop badContinuing{
      {S(StmtBreak{}), S(StmtContinue{}), S(StmtIf{ExpressionHandle{0}, {S(StmtBreak{})}, {}})},
      {S(StmtReturn{}), S(StmtKill{}), S(StmtBreak{}), S(StmtContinue{}),
       // A switch's break stays inside the continuing block; a continue would leave it.
       S(StmtSwitch{ExpressionHandle{0}, {{SwitchValueDefault{}, {S(StmtBreak{}), S(StmtContinue{})}}}}),
       // A loop of its own: its break and continue stay inside the continuing block,
       // a return or kill anywhere inside would leave it.
       S(StmtLoop{{S(StmtBreak{}), S(StmtContinue{}), S(StmtReturn{})}, {S(StmtKill{})}, std::nullopt})},
      kBad};
  // The arena here holds expression 0 alone. An emit range excludes its end, so 0 to 1 covers
  // everything, 0 to 0 is empty, and 5 to 6 has both ends out of range. For the range 2 to 1, the
  // end is acceptable but the start is both out of range and past the end. Operands are reported
  // before the contents of nested blocks, as the if and switch rows show.
  return {
      {"nil kind", body({S(std::monostate{})}), {InStmt(0, "statement has nil kind")}},
      {"emit of an empty range",
       body({S(StmtEmit{{ExpressionHandle{0}, ExpressionHandle{0}}})}),
       {InStmt(0, "emit range start 0 >= end 0")}},
      {"emit past the arena",
       body({S(StmtEmit{{ExpressionHandle{5}, ExpressionHandle{6}}})}),
       {InStmt(0, "emit range start 5 out of range"), InStmt(0, "emit range end 6 out of range")}},
      {"emit reversed",
       body({S(StmtEmit{{ExpressionHandle{2}, ExpressionHandle{1}}})}),
       {InStmt(0, "emit range start 2 out of range"), InStmt(0, "emit range start 2 >= end 1")}},
      {"emit of the whole arena",
       body({S(StmtEmit{{ExpressionHandle{0}, ExpressionHandle{1}}})}),
       {}},
      {"nested blocks count positions from 0",
       body({S(StmtReturn{}),
             S(StmtBlock{{S(StmtReturn{ExpressionHandle{0}}), S(StmtReturn{kBad})}})}),
       {InStmt(1, "return value expression 9 does not exist")}},
      {"if",
       body({S(StmtIf{kBad, {S(StmtBreak{})}, {S(StmtKill{}), S(StmtContinue{})}})}),
       {InStmt(0, "condition expression 9 does not exist"), InStmt(0, "break outside of loop"),
        InStmt(1, "continue outside of loop")}},
      {"switch without default",
       body({S(StmtSwitch{kBad, {{SwitchValueI32{1}, {}}}})}),
       {InStmt(0, "selector expression 9 does not exist"),
        InStmt(0, "switch missing default case")}},
      {"switch with three defaults",
       body({S(threeDefaults)}),
       {InStmt(0, "switch has multiple default cases"),
        InStmt(0, "switch has multiple default cases")}},
      {"break in a switch case needs no loop; continue does",
       body({S(breakAndContinue)}),
       {InStmt(1, "continue outside of loop")}},
      {"break and continue at top level",
       body({S(StmtBreak{}), S(StmtContinue{})}),
       {InStmt(0, "break outside of loop"), InStmt(1, "continue outside of loop")}},
      {"continuing blocks",
       body({S(badContinuing)}),
       {InStmt(0, "return in continuing block"), InStmt(1, "kill in continuing block"),
        InStmt(2, "break in continuing block"), InStmt(3, "continue in continuing block"),
        InStmt(1, "continue in continuing block"), InStmt(2, "return in continuing block"),
        InStmt(0, "kill in continuing block"), InStmt(0, "break-if expression 9 does not exist")}},
      {"context is restored after a loop",
       body({S(StmtLoop{{}, {S(StmtKill{})}, std::nullopt}), S(StmtKill{}), S(StmtBreak{})}),
       {InStmt(0, "kill in continuing block"), InStmt(2, "break outside of loop")}},
      {"return value",
       body({S(StmtReturn{kBad})}),
       {InStmt(0, "return value expression 9 does not exist")}},
      {"barrier", body({S(StmtBarrier{BarrierFlags::WorkGroup})}), {}},
      {"store",
       body({S(StmtStore{kBad, ExpressionHandle{10}})}),
       {InStmt(0, "pointer expression 9 does not exist"),
        InStmt(0, "value expression 10 does not exist")}},
      {"image store",
       body({S(StmtImageStore{kBad, ExpressionHandle{10}, ExpressionHandle{11},
                              ExpressionHandle{12}})}),
       {InStmt(0, "image expression 9 does not exist"),
        InStmt(0, "coordinate expression 10 does not exist"),
        InStmt(0, "array index expression 11 does not exist"),
        InStmt(0, "value expression 12 does not exist")}},
      {"atomic compare-exchange",
       body({S(StmtAtomic{kBad, AtomicExchange{ExpressionHandle{20}}, ExpressionHandle{10},
                          ExpressionHandle{11}})}),
       {InStmt(0, "pointer expression 9 does not exist"),
        InStmt(0, "value expression 10 does not exist"),
        InStmt(0, "compare expression 20 does not exist"),
        InStmt(0, "result expression 11 does not exist")}},
      {"workgroup uniform load",
       body({S(StmtWorkGroupUniformLoad{kBad, ExpressionHandle{10}})}),
       {InStmt(0, "pointer expression 9 does not exist"),
        InStmt(0, "result expression 10 does not exist")}},
      {"call",
       body({S(StmtCall{FunctionHandle{9}, {ExpressionHandle{0}, kBad}, ExpressionHandle{10}})}),
       {InStmt(0, "function 9 does not exist"), InStmt(0, "argument 1 expression 9 does not exist"),
        InStmt(0, "result expression 10 does not exist")}},
      {"ray query",
       body({S(StmtRayQuery{kBad, {}})}),
       {InStmt(0, "query expression 9 does not exist")}},
  };
}

// Covers entry point names, the function they refer to, and the rules of each stage. Entry points
// are checked after functions, so a bad result type is first reported by the function and then
// leads to the message about the position.
std::vector<Case> EntryPointCases() {
  // Function 0 "vs" returns out (its kind chosen per case); function 1 "cs" returns nothing.
  const auto module = [](std::optional<FunctionResult> result, std::vector<EntryPoint> eps) {
    // Copies result and eps into the builder, which outlives the call that made it.
    return [=] {
      Module m = Base();
      // Becomes type 2: two vec4 members at offsets 0 and 16, giving a span of 32. Its position
      // member is what lets a vertex function satisfy the rule by returning a struct.
      m.Types.push_back(
          {"Out", StructType{{{"uv", TypeHandle{1}, LocationBinding{0}, 0},
                              {"pos", TypeHandle{1}, BuiltinBinding{BuiltinValue::Position}, 16}},
                             32}});
      m.Functions.push_back(Function{.Name = "vs", .Result = result});
      m.Functions.push_back(Function{.Name = "cs"});
      m.EntryPoints = eps;
      return m;
    };
  };
  const FunctionHandle vs{0}, cs{1};
  // Captures vs by reference, which works because it is called only while the table below is being
  // built.
  const auto vertex = [&](std::string name) {
    return EntryPoint{name, ShaderStage::Vertex, vs, {}};
  };
  // The result itself has no binding, so the position has to be found among the members of type 2.
  const FunctionResult structResult{TypeHandle{2}, std::nullopt};
  // Empty names are treated as names too: two of them give two messages about emptiness and one
  // about the duplicate. When the function handle is bad, the stage rules are not applied, so that
  // row expects one message, not a second one about the return value.
  return {
      {"names",
       module(structResult,
              {EntryPoint{"", ShaderStage::Fragment, cs, {}},
               EntryPoint{"", ShaderStage::Fragment, cs, {}}, vertex("main"), vertex("main")}),
       {"entry point 0 has empty name", "entry point 1 has empty name",
        "duplicate entry point name \"\"", "duplicate entry point name \"main\""}},
      {"missing function skips the stage checks",
       module(std::nullopt, {EntryPoint{"vs", ShaderStage::Vertex, FunctionHandle{9}, {}}}),
       {"entry point \"vs\": function 9 does not exist"}},
      {"vertex without result",
       module(std::nullopt, {vertex("vs")}),
       {"entry point \"vs\" (@vertex): must have a return value"}},
      {"vertex returning a location",
       module(FunctionResult{TypeHandle{1}, LocationBinding{0}}, {vertex("vs")}),
       {"entry point \"vs\" (@vertex): must return @builtin(position)"}},
      {"vertex returning a struct with a position member",
       module(structResult, {vertex("vs")}),
       {}},
      {"vertex returning a bound position",
       module(FunctionResult{TypeHandle{1}, BuiltinBinding{BuiltinValue::Position}},
              {vertex("vs")}),
       {}},
      {"vertex result of a missing type",
       module(FunctionResult{TypeHandle{9}, std::nullopt}, {vertex("vs")}),
       {"in function vs: result type 9 does not exist",
        "entry point \"vs\" (@vertex): must return @builtin(position)"}},
      {"call of an entry point",
       [] {
         Module m = Base();
         m.Functions.push_back(Function{.Name = "fs"});
         // The callee is function 0, which the entry point below uses. The problem is placed at
         // the calling statement in "helper" and names the entry point, not the handle.
         m.Functions.push_back(Function{.Name = "helper", .Body = {S(StmtCall{FunctionHandle{0}, {}, std::nullopt})}});
         m.EntryPoints = {{"fs", ShaderStage::Fragment, FunctionHandle{0}, {}}};
         return m;
       },
       {"in function helper, statement 0: call of entry point \"fs\": an entry point cannot be called"}},
      {"compute with a zero workgroup dimension",
       module(std::nullopt, {EntryPoint{"cs", ShaderStage::Compute, cs, {64, 1, 0}}}),
       {"entry point \"cs\" (@compute): workgroup size must be non-zero"}},
      {"compute and fragment that pass",
       module(std::nullopt, {EntryPoint{"cs", ShaderStage::Compute, cs, {64, 1, 1}},
                             EntryPoint{"fs", ShaderStage::Fragment, cs, {}}}),
       {}},
  };
}

// Holds no state of its own; it exists to give TEST_P a Case as its parameter.
class ValidateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTest, ReportsExactlyTheseProblems) {
  // ElementsAreArray demands the same length and order as well as equal texts, so an extra, lost
  // or reordered message fails the case.
  EXPECT_THAT(Texts(GetParam().build()), ElementsAreArray(GetParam().want));
}

// GoogleTest does not accept spaces or punctuation in parameter names, so every character that is
// not alphanumeric becomes an underscore: "array of itself" turns into "array_of_itself". Names
// must stay distinct within a suite after this change, so two cases may not differ in punctuation
// alone.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  // The cast matters because std::isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The first argument becomes a prefix of the test names. It keeps the tables apart, so that "nil
// kind" can occur among both the expressions and the statements.
INSTANTIATE_TEST_SUITE_P(Types, ValidateTest, ::testing::ValuesIn(TypeCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Declarations, ValidateTest, ::testing::ValuesIn(DeclarationCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Expressions, ValidateTest, ::testing::ValuesIn(ExpressionCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Statements, ValidateTest, ::testing::ValuesIn(StatementCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(EntryPoints, ValidateTest, ::testing::ValuesIn(EntryPointCases()),
                         CaseName);

// A null module is a failure of the call itself and comes back as an error, whereas faults inside
// a module come back as a list in a successful result.
TEST(ValidateModuleTest, AbsentModuleIsAnError) {
  auto problems = Validate(nullptr);
  ASSERT_FALSE(problems.has_value());
  EXPECT_EQ(problems.error().Message(), "module is nil");
}

// No types, functions or entry points are required: a default Module succeeds with an empty list.
TEST(ValidateModuleTest, EmptyModuleHasNoProblems) {
  Module m;
  auto problems = Validate(&m);
  ASSERT_TRUE(problems.has_value());
  EXPECT_THAT(*problems, IsEmpty());
}

TEST(ValidateModuleTest, ProblemsCarryTheirPlace) {
  // Gives one problem of each sort: the load is expression 1 and the break stands at position 0 of
  // the reject block.
  Module m = Main({ExprLoad{kBad}}, {S(StmtIf{ExpressionHandle{0}, {}, {S(StmtBreak{})}})});
  // Appended after Main has run, this type is number 2, but its problem still comes first because
  // types are checked before functions.
  m.Types.push_back({"", std::monostate{}});
  auto problems = Validate(&m);
  ASSERT_TRUE(problems.has_value());
  // Must stop the test on failure, since the lines below index the first three entries.
  ASSERT_EQ(problems->size(), 3u);
  const ValidationError& type = (*problems)[0];
  EXPECT_EQ(type.Function, "");
  EXPECT_FALSE(type.Expression.has_value());
  // -1 stands for "no statement", because 0 is a real position, as the last check of this test
  // shows.
  EXPECT_EQ(type.Statement, -1);
  const ValidationError& expr = (*problems)[1];
  EXPECT_EQ(expr.Function, "main");
  EXPECT_EQ(expr.Expression, ExpressionHandle{1});
  EXPECT_EQ(expr.Statement, -1);
  const ValidationError& stmt = (*problems)[2];
  // Message holds the bare text; the function and position are kept in separate fields and are
  // joined to it only by Error().
  EXPECT_EQ(stmt.Message, "break outside of loop");
  EXPECT_FALSE(stmt.Expression.has_value());
  EXPECT_EQ(stmt.Statement, 0);
}

// Shows which fields win. An empty function name hides every place; otherwise an expression is
// printed in preference to a statement, even when both are set; and statement 0 is printed while
// -1 is not.
TEST(ValidationErrorTest, ErrorText) {
  struct Row {
    ValidationError e;
    std::string want;
  };
  const Row rows[] = {
      {{"m", "", ExpressionHandle{3}, 4}, "m"},
      {{"m", "f", ExpressionHandle{3}, 4}, "in function f, expression 3: m"},
      {{"m", "f", std::nullopt, -1}, "in function f: m"},
      {{"m", "f", std::nullopt, 0}, "in function f, statement 0: m"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.e.Error(), r.want);
}

TEST(ValidationErrorTest, AsErrorIsFoundInAChain) {
  ValidationError v{"bad", "f", std::nullopt, 2};
  // Formatting the error as an argument does two things that are checked below: its text becomes
  // part of the message, and it stays reachable as a typed node in the chain.
  base::Error wrapped = base::Errorf("validation failed: {}", v.AsError());
  EXPECT_EQ(wrapped.Message(), "validation failed: in function f, statement 2: bad");
  const auto* node = base::As<ValidationErrorNode>(wrapped);
  // Has to be fatal, because the next line dereferences the pointer.
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Value().Statement, 2);
}

}  // namespace
}  // namespace qelm::ir
