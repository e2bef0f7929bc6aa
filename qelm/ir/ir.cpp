/*
 * Turns the kind held by an IR variant into its printed name. Each TypeName overload keeps a table
 * with one string per alternative and passes it to NameOf, which picks the entry at the variant's
 * index. The tables must therefore list the names in the order of the variants in ir.h. The
 * returned views point at string literals, so they stay valid after the variant is gone.
 */
#include "qelm/ir/ir.h"

#include <array>

namespace qelm::ir {

namespace {

template <class Variant, size_t N>
std::string_view NameOf(const Variant& v, const std::array<std::string_view, N>& names) {
  // Compares sizes only. Swapped names still compile, and so does a table with too few strings,
  // whose last entries are then empty.
  static_assert(N == std::variant_size_v<Variant>);
  // A variant left valueless by a throwing assignment has no kind either.
  if (v.valueless_by_exception()) return names[0];
  // A valueless variant must not get this far: its index is variant_npos, far outside the table.
  return names[v.index()];
}

}  // namespace

std::string_view TypeName(const TypeInner& inner) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "<nil>",        "ir.ScalarType", "ir.VectorType",       "ir.MatrixType",
      "ir.ArrayType", "ir.StructType", "ir.PointerType",      "ir.SamplerType",
      "ir.ImageType", "ir.AtomicType", "ir.BindingArrayType",
  };
  return NameOf(inner, kNames);
}

// An ExprLoad, for example, is alternative 12 of ExpressionKind and so takes kNames[12],
// "ir.ExprLoad".
std::string_view TypeName(const ExpressionKind& kind) {
  static constexpr std::array<std::string_view, 26> kNames = {
      "<nil>",
      "ir.Literal",
      "ir.ExprConstant",
      "ir.ExprZeroValue",
      "ir.ExprCompose",
      "ir.ExprAccess",
      "ir.ExprAccessIndex",
      "ir.ExprSplat",
      "ir.ExprSwizzle",
      "ir.ExprFunctionArgument",
      "ir.ExprGlobalVariable",
      "ir.ExprLocalVariable",
      "ir.ExprLoad",
      "ir.ExprImageSample",
      "ir.ExprImageLoad",
      "ir.ExprImageQuery",
      "ir.ExprUnary",
      "ir.ExprBinary",
      "ir.ExprSelect",
      "ir.ExprDerivative",
      "ir.ExprRelational",
      "ir.ExprMath",
      "ir.ExprAs",
      "ir.ExprCallResult",
      "ir.ExprAtomicResult",
      "ir.ExprArrayLength",
  };
  return NameOf(kind, kNames);
}

// A new statement kind needs its string at the same position here, and a larger array size.
std::string_view TypeName(const StatementKind& kind) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "<nil>",
      "ir.StmtEmit",
      "ir.StmtBlock",
      "ir.StmtIf",
      "ir.StmtSwitch",
      "ir.StmtLoop",
      "ir.StmtBreak",
      "ir.StmtContinue",
      "ir.StmtReturn",
      "ir.StmtKill",
      "ir.StmtBarrier",
      "ir.StmtStore",
      "ir.StmtImageStore",
      "ir.StmtAtomic",
      "ir.StmtWorkGroupUniformLoad",
      "ir.StmtCall",
      "ir.StmtRayQuery",
  };
  return NameOf(kind, kNames);
}

std::string_view TypeName(const LiteralValue& value) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "<nil>",
      "ir.LiteralBool",
      "ir.LiteralI32",
      "ir.LiteralU32",
      "ir.LiteralF32",
      "ir.LiteralF64",
      "ir.LiteralI64",
      "ir.LiteralU64",
      "ir.LiteralAbstractInt",
      "ir.LiteralAbstractFloat",
  };
  return NameOf(value, kNames);
}

std::string_view TypeName(const ImageQuery& query) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "<nil>",
      "ir.ImageQuerySize",
      "ir.ImageQueryNumLevels",
      "ir.ImageQueryNumLayers",
      "ir.ImageQueryNumSamples",
  };
  return NameOf(query, kNames);
}

}  // namespace qelm::ir
