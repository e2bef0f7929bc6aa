// The lowerer's vocabulary: WGSL words and operator tokens and the IR values they map
// to. Every table is built once, on first use, and only read afterwards, so any number
// of lowerings may consult them at once.
//
//   if (const ShortTypeAlias* a = LookupShortTypeAlias("vec3f")) { /* "vec3", "f32" */ }
#pragma once

#include <optional>
#include <string_view>

#include "qelm/ir/ir.h"
#include "qelm/wgsl/token.h"

namespace qelm::wgsl {

// A short type name such as vec3f: the generic name and its one scalar parameter.
struct ShortTypeAlias {
  std::string_view baseName;
  std::string_view scalarName;
};

const ShortTypeAlias* LookupShortTypeAlias(std::string_view name);
std::optional<ir::MathFunction> LookupMathFunction(std::string_view name);
// The value of a name written in @builtin(...).
std::optional<ir::BuiltinValue> LookupBuiltin(std::string_view name);
// The word for a built-in value, as written in @builtin(...).
std::string_view BuiltinName(ir::BuiltinValue builtin);
std::optional<ir::AddressSpace> LookupAddressSpace(std::string_view word);
// The WGSL word for an address space.
std::string_view AddressSpaceName(ir::AddressSpace space);
// The texel format of a storage texture; Unknown has no word.
std::optional<ir::StorageFormat> LookupStorageFormat(std::string_view word);
std::optional<ir::BinaryOperator> LookupBinaryOp(TokenKind op);
std::optional<ir::UnaryOperator> LookupUnaryOp(TokenKind op);
// The operator of a compound assignment such as "+=".
std::optional<ir::BinaryOperator> LookupAssignOp(TokenKind op);

}  // namespace qelm::wgsl
