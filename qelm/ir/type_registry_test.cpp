/*
 * Checks that the registry gives different shapes different handles and equal shapes the same one,
 * and that handles, names and the arena survive lookups and moves. A table of shape pairs drives
 * the first part, each pair run against a fresh registry seeded with two scalar types. The
 * remaining tests check exact handles and arena sizes, so the order of registrations within a test
 * matters.
 */
#include "qelm/ir/type_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelm::ir {
namespace {

// Two shapes that must not share a key. The name becomes part of the test's name, so it must be
// unique in the table and hold just letters, digits and underscores.
struct Pair {
  std::string name;
  TypeInner a;
  TypeInner b;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure instead of
// the object's raw bytes.
void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

// Registered after f32 (0) and i32 (1), so shapes may refer to them.
TypeRegistry Seeded() {
  TypeRegistry r = NewTypeRegistry();
  // The order fixes the handles: the first registration gets 0 and the second 1, which the handle
  // constants below rely on.
  r.GetOrCreate("f32", kF32);
  r.GetOrCreate("i32", kI32);
  return r;
}

// These are plain indexes, right for a registry that was filled in the order Seeded uses.
const TypeHandle kF32H{0};
const TypeHandle kI32H{1};

ImageType Storage(StorageFormat format) {
  return ImageType{ImageDimension::Dim2D, false, ImageClass::Storage, false, format,
                   StorageAccess::Write};
}

// Member a is an f32 at offset 0 and b an i32 at offsetB. A test can vary one name, one offset or
// the span while the rest of the key stays equal.
StructType TwoMembers(std::string a, uint32_t offsetB, uint32_t span = 32) {
  return StructType{{{std::move(a), kF32H, std::nullopt, 0}, {"b", kI32H, std::nullopt, offsetB}},
                    span};
}

// The single member is the same for each call except for its binding; nullopt leaves the binding
// out of the key.
StructType BoundMember(std::optional<Binding> binding) {
  return StructType{{{"c", kF32H, binding, 0}}, 16};
}

LocationBinding Location(uint32_t n, std::optional<Interpolation> i = std::nullopt) {
  return LocationBinding{n, i};
}

class DistinctShapesTest : public ::testing::TestWithParam<Pair> {};

// The expected size is the two seeded types plus one entry per shape. Neither shape of a pair may
// thus be f32 or i32 itself: that one would return its seeded handle and leave the arena at three.
TEST_P(DistinctShapesTest, GetTwoHandles) {
  TypeRegistry r = Seeded();
  TypeHandle a = r.GetOrCreate("", GetParam().a);
  TypeHandle b = r.GetOrCreate("", GetParam().b);
  EXPECT_NE(a, b);
  EXPECT_EQ(r.GetTypes().size(), 4u);
}

// Most pairs differ in one field, so a key that lost that field would fail under the pair's name.
// Others guard against look-alikes: array_runtime sets a missing count against a count of 0,
// matrix_shape swaps columns and rows, and binding_array_vs_array has equal base and count,
// leaving the kind to tell them apart. For vector_scalar, the i32 vector gets handle 2 and the f32
// vector handle 3.
INSTANTIATE_TEST_SUITE_P(
    Registry, DistinctShapesTest,
    ::testing::Values(
        Pair{"scalar_kind", ScalarType{ScalarKind::Uint, 4}, ScalarType{ScalarKind::Bool, 4}},
        Pair{"scalar_width", ScalarType{ScalarKind::Float, 2}, ScalarType{ScalarKind::Float, 8}},
        Pair{"vector_size", VectorType{VectorSize::Vec3, kF32}, VectorType{VectorSize::Vec4, kF32}},
        Pair{"vector_scalar", VectorType{VectorSize::Vec4, kI32},
             VectorType{VectorSize::Vec4, kF32}},
        Pair{"vector_vs_scalar", VectorType{VectorSize::Vec2, {ScalarKind::Uint, 1}},
             ScalarType{ScalarKind::Uint, 1}},
        Pair{"matrix_shape", MatrixType{VectorSize::Vec2, VectorSize::Vec3, kF32},
             MatrixType{VectorSize::Vec3, VectorSize::Vec2, kF32}},
        Pair{"array_base", ArrayType{kF32H, {4}, 4}, ArrayType{kI32H, {4}, 4}},
        Pair{"array_count", ArrayType{kF32H, {4}, 4}, ArrayType{kF32H, {5}, 4}},
        Pair{"array_runtime", ArrayType{kF32H, {}, 4}, ArrayType{kF32H, {0}, 4}},
        Pair{"array_stride", ArrayType{kF32H, {4}, 4}, ArrayType{kF32H, {4}, 16}},
        Pair{"struct_member_name", TwoMembers("a", 4), TwoMembers("c", 4)},
        Pair{"struct_offset", TwoMembers("a", 4), TwoMembers("a", 8)},
        Pair{"struct_span", TwoMembers("a", 4, 8), TwoMembers("a", 4, 16)},
        Pair{"struct_member_count", TwoMembers("a", 4),
             StructType{{{"a", kF32H, std::nullopt, 0}}, 32}},
        Pair{"struct_location", BoundMember(Location(0)), BoundMember(Location(1))},
        Pair{"struct_binding_vs_none", BoundMember(Location(0)), BoundMember(std::nullopt)},
        Pair{"struct_builtin", BoundMember(BuiltinBinding{BuiltinValue::Position}),
             BoundMember(Location(0))},
        Pair{"struct_interpolation",
             BoundMember(Location(0, Interpolation{InterpolationKind::Flat})),
             BoundMember(Location(0))},
        Pair{"pointer_space", PointerType{kF32H, AddressSpace::Function},
             PointerType{kF32H, AddressSpace::Private}},
        Pair{"pointer_base", PointerType{kF32H, AddressSpace::Storage},
             PointerType{kI32H, AddressSpace::Storage}},
        Pair{"sampler_comparison", SamplerType{false}, SamplerType{true}},
        Pair{"storage_format", Storage(StorageFormat::Rgba8Unorm),
             Storage(StorageFormat::R32Float)},
        Pair{"image_arrayed", ImageType{ImageDimension::Dim2D, false},
             ImageType{ImageDimension::Dim2D, true}},
        Pair{"image_dim", ImageType{ImageDimension::Dim2D}, ImageType{ImageDimension::DimCube}},
        Pair{"image_class", ImageType{ImageDimension::Dim2D, false, ImageClass::Sampled},
             ImageType{ImageDimension::Dim2D, false, ImageClass::Depth}},
        Pair{"image_multisampled",
             ImageType{ImageDimension::Dim2D, false, ImageClass::Sampled, false},
             ImageType{ImageDimension::Dim2D, false, ImageClass::Sampled, true}},
        Pair{"image_sampled_kind", ImageType{ImageDimension::Dim2D},
             ImageType{ImageDimension::Dim2D, false, ImageClass::Sampled, false, {}, {},
                       ScalarKind::Uint}},
        Pair{"atomic_scalar", AtomicType{kI32}, AtomicType{{ScalarKind::Uint, 4}}},
        Pair{"atomic_vs_scalar", AtomicType{{ScalarKind::Uint, 4}},
             ScalarType{ScalarKind::Uint, 4}},
        Pair{"binding_array_base", BindingArrayType{kF32H, std::nullopt},
             BindingArrayType{kI32H, std::nullopt}},
        Pair{"binding_array_size", BindingArrayType{kF32H, 4u},
             BindingArrayType{kF32H, std::nullopt}},
        Pair{"binding_array_vs_array", BindingArrayType{kF32H, 4u}, ArrayType{kF32H, {4}, 0}},
        Pair{"nil_vs_scalar", std::monostate{}, ScalarType{ScalarKind::Sint, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(TypeRegistryTest, EqualShapesShareTheFirstEntryAndName) {
  TypeRegistry r = Seeded();
  const VectorType vec4{VectorSize::Vec4, kF32};
  TypeHandle first = r.GetOrCreate("", vec4);
  TypeHandle again = r.GetOrCreate("vec4f", vec4);
  EXPECT_EQ(first, again);
  // Handles 0 and 1 are taken by the seeded types.
  EXPECT_EQ(first, TypeHandle{2});
  // The second call's "vec4f" is dropped, even though the first name was empty.
  EXPECT_EQ(r.Lookup(first)->Name, "");

  // Names do not tell structs apart.
  StructType a = TwoMembers("a", 4);
  // The binding is set before the copy, so both structs carry it and the match covers the binding
  // part of the key too.
  a.Members[0].Binding = LocationBinding{3};
  StructType b = a;
  TypeHandle s1 = r.GetOrCreate("A", a);
  TypeHandle s2 = r.GetOrCreate("B", b);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(r.Lookup(s2)->Name, "A");
  // The stored type keeps the whole shape, binding included, not just what a lookup needs.
  EXPECT_EQ(r.Lookup(s2)->Inner, TypeInner{a});

  // Every kind registers once.
  const TypeInner shapes[] = {kF32,
                              ScalarType{ScalarKind::Bool, 1},
                              MatrixType{VectorSize::Vec4, VectorSize::Vec4, kF32},
                              ArrayType{kF32H, {}, 4},
                              PointerType{kF32H, AddressSpace::Function},
                              SamplerType{true},
                              Storage(StorageFormat::Rgba16Unorm),
                              AtomicType{kI32},
                              BindingArrayType{kF32H, 2u},
                              std::monostate{}};
  for (const TypeInner& s : shapes) {
    TypeHandle h = r.GetOrCreate("x", s);
    // The second call uses another name, so a match here can come from the shape alone.
    EXPECT_EQ(r.GetOrCreate("y", s), h);
    EXPECT_EQ(r.Lookup(h)->Inner, s);
  }
  // Two seeded types, the vector and the struct make 4; nine of the ten shapes in the list are
  // new, which gives 13.
  EXPECT_EQ(r.GetTypes().size(), 13u);  // f32 was there already
}

TEST(TypeRegistryTest, HandlesCountFromZeroAndLookupChecksTheArena) {
  TypeRegistry r = NewTypeRegistry();
  EXPECT_EQ(r.GetOrCreate("f32", kF32), TypeHandle{0});
  EXPECT_EQ(r.GetOrCreate("i32", kI32), TypeHandle{1});
  EXPECT_EQ(r.GetOrCreate("u32", ScalarType{ScalarKind::Uint, 4}), TypeHandle{2});
  EXPECT_EQ(r.GetOrCreate("bool", ScalarType{ScalarKind::Bool, 1}), TypeHandle{3});
  // An assertion that stops the test, since the next line dereferences the pointer.
  ASSERT_NE(r.Lookup(TypeHandle{3}), nullptr);
  EXPECT_EQ(r.Lookup(TypeHandle{3})->Name, "bool");
  // With four types the last valid handle is 3, so 4 is the first one past the end.
  EXPECT_EQ(r.Lookup(TypeHandle{4}), nullptr);
  // The largest index must fail the bounds check as well, without wrapping round to a valid entry.
  EXPECT_EQ(r.Lookup(TypeHandle{UINT32_MAX}), nullptr);
}

TEST(TypeRegistryTest, SharesTheModuleArena) {
  Module m;
  m.Types.push_back({"f32", kF32});
  m.Types.push_back({"again", kF32});  // a duplicate built by hand: the first one wins
  // The registry is built after both entries are in place, since its constructor is what keys the
  // types already there.
  TypeRegistry r(m.Types);
  EXPECT_EQ(r.GetOrCreate("", kF32), TypeHandle{0});
  TypeHandle v = r.GetOrCreate("v", VectorType{VectorSize::Vec2, kF32});
  // The duplicate at index 1 still takes up a slot, so the next new type gets 2 and not 1.
  EXPECT_EQ(v, TypeHandle{2});
  // Stops the test if the type did not reach the module, as m.Types[2] would then be out of range.
  ASSERT_EQ(m.Types.size(), 3u);
  EXPECT_EQ(m.Types[2].Name, "v");

  // Moving the registry keeps it writing into the module.
  TypeRegistry moved = std::move(r);
  // The sampler is a new shape, so the module's arena grows from three to four only if the moved
  // registry still points at it.
  moved.GetOrCreate("", SamplerType{});
  EXPECT_EQ(m.Types.size(), 4u);
}

// Here the arena lives inside the registry, so each move has to carry the vector over and aim the
// pointer at its new place.
TEST(TypeRegistryTest, MovedOwningRegistryKeepsItsTypes) {
  TypeRegistry r = Seeded();
  TypeRegistry moved = std::move(r);
  // Getting 1 back shows that the key map moved along with the arena; with an empty map, i32 would
  // be appended again as handle 2.
  EXPECT_EQ(moved.GetOrCreate("", kI32), kI32H);
  EXPECT_EQ(moved.GetOrCreate("", SamplerType{}), TypeHandle{2});
  EXPECT_EQ(moved.GetTypes().size(), 3u);
  TypeRegistry assigned;
  // Assignment replaces the arena and the map of a registry that already exists, a separate path
  // from the move constructor above.
  assigned = std::move(moved);
  // The sampler was registered before the assignment, so it must be found at 2 and the size must
  // stay at three.
  EXPECT_EQ(assigned.GetOrCreate("", SamplerType{}), TypeHandle{2});
  EXPECT_EQ(assigned.GetTypes().size(), 3u);
}

}  // namespace
}  // namespace qelm::ir
