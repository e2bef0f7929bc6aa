/*
 * Builds one module by hand that uses the whole IR vocabulary, then checks it from several sides:
 * coverage of the variants, validation, type resolution, deduplication, enum numbering and printed
 * names. KitchenSink fills the module in its constructor, types first, because constants, globals
 * and functions refer to types and to one another by index. Three of the tests construct their own
 * KitchenSink, so what one does to the module never reaches another. The other two pin enum
 * numbers and message text and need no module.
 */
#include "qelm/ir/ir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <type_traits>

#include "qelm/ir/resolve.h"
#include "qelm/ir/type_registry.h"
#include "qelm/ir/validate.h"

namespace qelm::ir {
namespace {

using ::testing::IsEmpty;

// Handles of different arenas must not convert into each other, nor a bare integer into a handle,
// so a type index passed where an expression is wanted fails to compile. The size check keeps a
// handle as small as the uint32_t it is made from.
static_assert(!std::is_convertible_v<TypeHandle, ExpressionHandle>);
static_assert(!std::is_convertible_v<ExpressionHandle, ConstantHandle>);
static_assert(!std::is_convertible_v<uint32_t, FunctionHandle>);
static_assert(sizeof(TypeHandle) == 4);

// Handles need explicit construction; this keeps the operand lists below short enough to read as
// plain indices.
ExpressionHandle E(uint32_t i) { return ExpressionHandle{i}; }
Statement S(StatementKind k) { return Statement{std::move(k)}; }

// A compute shader module that holds every type, expression and statement kind.
struct KitchenSink {
  Module module;
  TypeHandle f32, i32, u32, boolean, vec4, mat4, array4, runtimeArray, out, ptr, sampler, tex,
      storageTex, atomic, texArray, buffer, vec2, vec2i;

  KitchenSink() {
    // The registry appends to module.Types, and handles follow creation order: f32 gets 0, i32 1,
    // u32 2 and bool 3. The deduplication test looks up names at positions 0 and 3, so a new type
    // belongs after these four.
    TypeRegistry types(module.Types);
    f32 = types.GetOrCreate("f32", kF32);
    i32 = types.GetOrCreate("i32", kI32);
    u32 = types.GetOrCreate("u32", kU32);
    boolean = types.GetOrCreate("bool", kBool);
    vec4 = types.GetOrCreate("", VectorType{VectorSize::Vec4, kF32});
    mat4 = types.GetOrCreate("", MatrixType{VectorSize::Vec4, VectorSize::Vec4, kF32});
    // The middle field is the length: four elements here, left empty for the runtime-sized array
    // on the next line.
    array4 = types.GetOrCreate("", ArrayType{f32, {4}, 4});
    runtimeArray = types.GetOrCreate("", ArrayType{u32, {}, 4});
    // A vec4 of f32 takes 16 bytes, so uv starts at offset 16 and the struct spans 32.
    out = types.GetOrCreate("Out",
                            StructType{{{"pos", vec4, BuiltinBinding{BuiltinValue::Position}, 0},
                                        {"uv", vec4, LocationBinding{0, Interpolation{}}, 16}},
                                       32});
    ptr = types.GetOrCreate("", PointerType{f32, AddressSpace::Function});
    sampler = types.GetOrCreate("", SamplerType{false});
    tex = types.GetOrCreate("", ImageType{ImageDimension::Dim2D});
    storageTex =
        types.GetOrCreate("", ImageType{ImageDimension::Dim2D, false, ImageClass::Storage, false,
                                        StorageFormat::R32Uint, StorageAccess::Write});
    atomic = types.GetOrCreate("", AtomicType{kI32});
    texArray = types.GetOrCreate("", BindingArrayType{tex, 4u});
    buffer = types.GetOrCreate("Buf", StructType{{{"data", runtimeArray, std::nullopt, 0}}, 0});
    vec2 = types.GetOrCreate("", VectorType{VectorSize::Vec2, kF32});
    vec2i = types.GetOrCreate("", VectorType{VectorSize::Vec2, kI32});

    // Scalars are stored as raw bits: as 32-bit IEEE floats, 0x3F800000 is 1.0 and 0x40000000 is
    // 2.0. The composite names both by index, so they must stay at positions 0 and 1.
    module.Constants = {
        {"one", f32, ScalarValue{0x3F800000, ScalarKind::Float}},
        {"two", f32, ScalarValue{0x40000000, ScalarKind::Float}},
        {"v", vec2, CompositeValue{{ConstantHandle{0}, ConstantHandle{1}}}},
    };
    // Kitchen() picks globals by position, for example 0 for the atomic counter and 4 for the
    // storage buffer. Add a new one at the end, since an insertion would shift those indices.
    module.GlobalVariables = {
        {"counter", AddressSpace::WorkGroup, std::nullopt, atomic, std::nullopt},
        {"tex", AddressSpace::Handle, ResourceBinding{0, 0}, tex, std::nullopt},
        {"samp", AddressSpace::Handle, ResourceBinding{0, 1}, sampler, std::nullopt},
        {"img", AddressSpace::Handle, ResourceBinding{0, 2}, storageTex, std::nullopt},
        {"buf", AddressSpace::Storage, ResourceBinding{0, 3}, buffer, std::nullopt},
        {"texs", AddressSpace::Handle, ResourceBinding{0, 4}, texArray, std::nullopt},
        {"scale", AddressSpace::Private, std::nullopt, f32, ConstantHandle{0}},
    };

    Function helper{.Name = "helper"};
    helper.Arguments = {{"x", f32, std::nullopt}};
    helper.Result = FunctionResult{f32, std::nullopt};
    helper.Expressions = {{ExprFunctionArgument{0}}};
    helper.Body = {S(StmtReturn{E(0)})};

    Function vs{.Name = "vs_main"};
    vs.Arguments = {{"vi", u32, BuiltinBinding{BuiltinValue::VertexIndex}}};
    vs.Result = FunctionResult{out, std::nullopt};
    // Expression 1 builds the output struct from expression 0 used twice, one zero vec4 for each
    // of its two members.
    vs.Expressions = {{ExprZeroValue{vec4}}, {ExprCompose{out, {E(0), E(0)}}}};
    vs.Body = {S(StmtReturn{E(1)})};

    // This order fixes the function indices: the call in Kitchen() expects helper at 0, and the
    // entry points name 1 and 2.
    module.Functions = {helper, vs, Kitchen()};
    module.EntryPoints = {
        {"vs_main", ShaderStage::Vertex, FunctionHandle{1}, {0, 0, 0}},
        {"kitchen", ShaderStage::Compute, FunctionHandle{2}, {64, 1, 1}},
    };
  }

  // Reads the type handles of the struct, so it must run after the constructor has created the
  // types. Operands and tests use the numbers written before the expressions, so a new expression
  // goes at the end and the emit range grows with it.
  Function Kitchen() const {
    Function f{.Name = "kitchen"};
    f.Arguments = {{"p", ptr, std::nullopt}};
    f.LocalVars = {{"acc", f32, E(0)}};
    // Operands may lie further down the list: 17 takes its coordinate from 35, but resolving 17
    // reads only its image, so its type does not wait for 35. The atomic results 28 and 36 have no
    // operands; their type comes from the StmtAtomic that names them.
    std::vector<ExpressionKind> exprs = {
        /*0*/ Literal{LiteralF32{1.0f}},
        /*1*/ Literal{LiteralI32{2}},
        /*2*/ Literal{LiteralU32{3}},
        /*3*/ Literal{LiteralBool{true}},
        /*4*/ ExprConstant{ConstantHandle{0}},
        /*5*/ ExprZeroValue{vec4},
        /*6*/ ExprCompose{vec4, {E(0), E(0), E(0), E(4)}},
        /*7*/ ExprAccess{E(5), E(1)},
        /*8*/ ExprAccessIndex{E(6), 2},
        /*9*/ ExprSplat{VectorSize::Vec4, E(0)},
        /*10*/ ExprSwizzle{VectorSize::Vec2, E(6), {SwizzleComponent::Z, SwizzleComponent::X}},
        /*11*/ ExprFunctionArgument{0},
        /*12*/ ExprGlobalVariable{GlobalVariableHandle{1}},
        /*13*/ ExprGlobalVariable{GlobalVariableHandle{2}},
        /*14*/ ExprLocalVariable{0},
        /*15*/ ExprLoad{E(11)},
        /*16*/
        ExprImageSample{E(12), E(13), std::nullopt, E(10), std::nullopt, std::nullopt,
                        SampleLevelExact{E(0)}, std::nullopt, false},
        /*17*/ ExprImageLoad{E(12), E(35), std::nullopt, std::nullopt, E(1)},
        /*18*/ ExprImageQuery{E(12), ImageQuerySize{E(1)}},
        /*19*/ ExprUnary{UnaryOperator::Negate, E(0)},
        /*20*/ ExprBinary{BinaryOperator::Multiply, E(5), E(0)},
        /*21*/ ExprSelect{E(3), E(0), E(7)},
        /*22*/ ExprDerivative{DerivativeAxis::X, DerivativeControl::Fine, E(0)},
        /*23*/ ExprRelational{RelationalFunction::IsNan, E(5)},
        /*24*/ ExprMath{MathFunction::Clamp, E(0), E(7), E(8), std::nullopt},
        /*25*/ ExprAs{E(0), ScalarKind::Sint, 4},
        /*26*/ ExprCallResult{FunctionHandle{0}},
        /*27*/ ExprGlobalVariable{GlobalVariableHandle{0}},
        /*28*/ ExprAtomicResult{},
        /*29*/ ExprGlobalVariable{GlobalVariableHandle{4}},
        /*30*/ ExprAccessIndex{E(29), 0},
        /*31*/ ExprArrayLength{E(30)},
        /*32*/ ExprGlobalVariable{GlobalVariableHandle{3}},
        /*33*/ ExprGlobalVariable{GlobalVariableHandle{5}},
        /*34*/ ExprAccess{E(33), E(1)},
        /*35*/ ExprCompose{vec2i, {E(1), E(1)}},
        /*36*/ ExprAtomicResult{},
    };
    for (auto& e : exprs) f.Expressions.push_back({std::move(e)});
    // The end of the emit range is one past the last expression: 37 expressions have indices 0 to
    // 36.
    f.Body = {
        S(StmtEmit{{E(0), E(37)}}),
        S(StmtBlock{{S(StmtStore{E(14), E(0)})}}),
        S(StmtIf{E(3), {S(StmtKill{})}, {}}),
        S(StmtSwitch{E(1),
                     {{SwitchValueI32{1}, {S(StmtBreak{})}, true},
                      {SwitchValueU32{2}, {}},
                      {SwitchValueDefault{}, {}}}}),
        S(StmtLoop{{S(StmtIf{E(3), {S(StmtBreak{})}, {}}), S(StmtContinue{})},
                   {S(StmtStore{E(14), E(7)})},
                   E(3)}),
        S(StmtBarrier{BarrierFlags::WorkGroup | BarrierFlags::Storage}),
        S(StmtImageStore{E(32), E(35), std::nullopt, E(2)}),
        S(StmtAtomic{E(27), AtomicAdd{}, E(1), E(28)}),
        S(StmtAtomic{E(27), AtomicExchange{E(1)}, E(1), E(36)}),
        S(StmtAtomic{E(27), AtomicStore{}, E(1), std::nullopt}),
        S(StmtWorkGroupUniformLoad{E(27), E(1)}),
        S(StmtCall{FunctionHandle{0}, {E(0)}, E(26)}),
        S(StmtRayQuery{E(0), {}}),
        S(StmtReturn{}),
    };
    return f;
  }
};

TEST(ModuleTest, KitchenSinkCoversEveryKindAndIsValid) {
  KitchenSink k;
  const Module& m = k.module;

  // The first alternative of the variant stands for "no kind", so full coverage is one less than
  // the variant's size.
  std::set<size_t> typeKinds;
  for (const Type& t : m.Types) typeKinds.insert(t.Inner.index());
  EXPECT_EQ(typeKinds.size(), std::variant_size_v<TypeInner> - 1);  // all but "no kind"

  const Function& f = m.Functions[2];
  std::set<size_t> exprKinds;
  for (const Expression& e : f.Expressions) exprKinds.insert(e.Kind.index());
  EXPECT_EQ(exprKinds.size(), std::variant_size_v<ExpressionKind> - 1);
  // The count alone would also pass if index 0 were present and one real kind absent, so both
  // checks are needed.
  EXPECT_EQ(exprKinds.count(0), 0u);

  std::set<size_t> stmtKinds;
  // Statements nest, so a worklist visits the bodies inside them. The order is irrelevant because
  // only the set of kinds counts. A new statement kind that holds blocks needs its own branch
  // here, or the statements inside it go unseen.
  std::vector<const Block*> blocks{&f.Body};
  while (!blocks.empty()) {
    const Block* b = blocks.back();
    blocks.pop_back();
    for (const Statement& s : *b) {
      stmtKinds.insert(s.Kind.index());
      if (const auto* x = std::get_if<StmtBlock>(&s.Kind)) blocks.push_back(&x->Block);
      if (const auto* x = std::get_if<StmtIf>(&s.Kind)) {
        blocks.push_back(&x->Accept);
        blocks.push_back(&x->Reject);
      }
      if (const auto* x = std::get_if<StmtLoop>(&s.Kind)) {
        blocks.push_back(&x->Body);
        blocks.push_back(&x->Continuing);
      }
      if (const auto* x = std::get_if<StmtSwitch>(&s.Kind)) {
        for (const SwitchCase& c : x->Cases) blocks.push_back(&c.Body);
      }
    }
  }
  EXPECT_EQ(stmtKinds.size(), std::variant_size_v<StatementKind> - 1);
  EXPECT_EQ(stmtKinds.count(0), 0u);

  auto problems = Validate(&m);
  // Validate can fail as a whole, which is separate from returning a list of problems. Once it has
  // run, each problem becomes a failure of its own, so one run prints them all.
  ASSERT_TRUE(problems.has_value());
  for (const ValidationError& e : *problems) ADD_FAILURE() << e.Error();
}

TEST(ModuleTest, KitchenSinkResolvesEveryExpression) {
  KitchenSink k;
  for (const Function& f : k.module.Functions) {
    // One resolver serves the whole function and reuses earlier answers, while the call at the end
    // of the loop starts from nothing. Comparing them catches an answer that depends on the
    // visiting order.
    TypeResolver resolver(k.module, f);
    for (uint32_t i = 0; i < f.Expressions.size(); ++i) {
      auto r = resolver.Resolve(E(i));
      ASSERT_TRUE(r.has_value()) << f.Name << " expression " << i << ": " << r.error().Message();
      EXPECT_TRUE(r->Handle.has_value() || r->Value.index() != 0) << f.Name << " expression " << i;
      // Also catches a handle that points outside the type arena, which the previous check would
      // accept.
      ASSERT_NE(TypeResInner(k.module, *r), nullptr);
      // A fresh resolution of one expression agrees with the memoised walk.
      EXPECT_EQ(*ResolveExpressionType(k.module, f, E(i)), *r);
    }
  }
  const Function& f = k.module.Functions[2];
  const auto resolve = [&](uint32_t i) { return *ResolveExpressionType(k.module, f, E(i)); };
  // Expression 28 is the result of the atomic add on 27, the global counter of type atomic<i32>,
  // so it resolves to an inline i32. The next three name declared types and come back as handles:
  // the element of the binding array, member 0 of the buffer struct, and the pointee of argument
  // p.
  EXPECT_EQ(resolve(28), (TypeResolution{std::nullopt, kI32}));  // atomic<i32>
  EXPECT_EQ(resolve(34), (TypeResolution{k.tex, {}}));
  EXPECT_EQ(resolve(30), (TypeResolution{k.runtimeArray, {}}));
  EXPECT_EQ(resolve(15), (TypeResolution{k.f32, {}}));
}

TEST(ModuleTest, RegistryDeduplicatedTheKitchenSink) {
  KitchenSink k;
  // A second registry over the same list has to recognise the types already in it. The struct is
  // requested under a new name and still yields k.out, so lookup goes by shape, and the unchanged
  // size shows that nothing was appended.
  TypeRegistry again(k.module.Types);
  const size_t before = k.module.Types.size();
  EXPECT_EQ(again.GetOrCreate("Renamed", k.module.Types[k.out.Index()].Inner), k.out);
  EXPECT_EQ(again.GetOrCreate("", VectorType{VectorSize::Vec4, kF32}), k.vec4);
  EXPECT_EQ(k.module.Types.size(), before);
  EXPECT_EQ(k.module.Types[0].Name, "f32");
  EXPECT_EQ(k.module.Types[3].Name, "bool");
}

TEST(ModuleTest, NumberingThatKeysAndBackEndsRelyOn) {
  // An enumerator inserted in the middle shifts the later ones and fails here. GreaterEqual
  // matters to type resolution too, as IsComparison uses it as the upper end of a range.
  EXPECT_EQ(base::ToUnderlying(StorageFormat::Rgba8Unorm), 18);
  EXPECT_EQ(base::ToUnderlying(StorageFormat::Rgba32Float), 34);
  EXPECT_EQ(base::ToUnderlying(StorageFormat::R16Unorm), 35);
  EXPECT_EQ(base::ToUnderlying(StorageFormat::Rgba16Snorm), 40);
  EXPECT_EQ(base::ToUnderlying(MathFunction::Determinant), 53);
  EXPECT_EQ(base::ToUnderlying(MathFunction::Unpack4xU8), 78);
  EXPECT_EQ(base::ToUnderlying(BinaryOperator::GreaterEqual), 10);
  EXPECT_EQ(base::ToUnderlying(BinaryOperator::ShiftRight), 17);
  EXPECT_EQ(base::ToUnderlying(BuiltinValue::NumWorkGroups), 11);
  EXPECT_EQ(base::ToUnderlying(BarrierFlags::Texture), 8u);
  EXPECT_EQ(sizeof(BarrierFlags), 4u);
  EXPECT_EQ(sizeof(MathFunction), 1u);
}

TEST(ModuleTest, KindNamesAsMessagesPrintThem) {
  // These names end up in error text, such as "cannot index into type ir.SamplerType".
  EXPECT_EQ(TypeName(TypeInner{}), "<nil>");
  EXPECT_EQ(TypeName(TypeInner{SamplerType{}}), "ir.SamplerType");
  EXPECT_EQ(TypeName(TypeInner{BindingArrayType{}}), "ir.BindingArrayType");
  EXPECT_EQ(TypeName(ExpressionKind{ExprArrayLength{}}), "ir.ExprArrayLength");
  EXPECT_EQ(TypeName(ExpressionKind{Literal{}}), "ir.Literal");
  EXPECT_EQ(TypeName(StatementKind{StmtRayQuery{}}), "ir.StmtRayQuery");
  EXPECT_EQ(TypeName(LiteralValue{LiteralAbstractFloat{}}), "ir.LiteralAbstractFloat");
  EXPECT_EQ(TypeName(ImageQuery{ImageQueryNumSamples{}}), "ir.ImageQueryNumSamples");
  // A handle prints as its bare index, which messages such as "type handle 42 out of range" count
  // on.
  EXPECT_EQ(fmt::format("{}", TypeHandle{42}), "42");
}

}  // namespace
}  // namespace qelm::ir
