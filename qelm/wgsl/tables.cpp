/*
 * Translates WGSL words and operator tokens into IR values, and for address spaces and built-in
 * values also back into words. Word lookups go through hash maps held in function-local statics:
 * each accessor builds its map on the first call and returns the same one from then on. Operator
 * lookups are plain switches with no state. A word or token without an entry is an ordinary
 * result, reported as null or an empty optional, so callers must test before use. Two maps take
 * their IR values from a word's position in a list, which ties the order of those lists to the IR
 * enums.
 */
#include "qelm/wgsl/tables.h"

#include <array>
#include <string>
#include <unordered_map>

namespace qelm::wgsl {
namespace {

using ir::BinaryOperator;

// The map stores views and owns no text, so whatever a key points at must outlive the map. String
// literals do; a key assembled at run time needs storage of its own, as in shortTypeAliases.
template <class V>
using WordMap = std::unordered_map<std::string_view, V>;

// Generates the aliases by joining each base name to a one-letter scalar suffix, then splits every
// key again to get its two halves. "vec3f" gives baseName "vec3" and scalarName "f32"; "mat4x3h"
// gives "mat4x3" and "f16".
const WordMap<ShortTypeAlias>& shortTypeAliases() {
  static const WordMap<ShortTypeAlias> table = [] {
    WordMap<ShortTypeAlias> m;
    static constexpr std::array<std::string_view, 3> kVecs = {"vec2", "vec3", "vec4"};
    static constexpr std::array<std::string_view, 9> kMats = {
        "mat2x2", "mat2x3", "mat2x4", "mat3x2", "mat3x3", "mat3x4", "mat4x2", "mat4x3", "mat4x4"};
    // Keys are views into these strings, which live as long as the table.
    static const std::array<std::string, 30> kKeys = [] {
      // Four suffixes on 3 vectors give 12 keys and two suffixes on 9 matrices give 18, which
      // fills the 30 slots exactly. A new suffix or shape must change the array size too, since i
      // is not checked against it.
      std::array<std::string, 30> keys;
      size_t i = 0;
      for (char s : std::string_view("iufh")) {
        for (std::string_view v : kVecs) keys[i++] = std::string(v) + s;
      }
      // Matrices take only the floating-point suffixes, because WGSL has no integer matrices.
      for (char s : std::string_view("fh")) {
        for (std::string_view mat : kMats) keys[i++] = std::string(mat) + s;
      }
      return keys;
    }();
    // The default branch stands for 'h', the one suffix left. A suffix added to the lists above
    // without a case here would silently become f16.
    auto scalarOf = [](char c) -> std::string_view {
      switch (c) {
        case 'i': return "i32";
        case 'u': return "u32";
        case 'f': return "f32";
        default: return "f16";
      }
    };
    // Iterate by reference: a copied string would die at the end of each pass and leave the map's
    // key and baseName dangling.
    for (const std::string& key : kKeys) {
      std::string_view k = key;
      // baseName is a view of the key without its last letter, so it is not null-terminated: the
      // suffix follows it in memory. Use its length and never its data() as a C string.
      m.emplace(k, ShortTypeAlias{k.substr(0, k.size() - 1), scalarOf(k.back())});
    }
    return m;
  }();
  return table;
}

// A name's position is its enum value: "abs" becomes 0, "clamp" 3 and "unpack4xU8" 78. The list
// must therefore follow the order of ir::MathFunction from 0; inserting or moving a name on one
// side only would shift the meaning of the names after it without a compile error.
const WordMap<ir::MathFunction>& mathFuncTable() {
  static const WordMap<ir::MathFunction> table = [] {
    static constexpr std::array<std::string_view, 79> kNames = {
        "abs", "min", "max", "clamp", "saturate", "cos", "cosh", "sin", "sinh", "tan", "tanh",
        "acos", "asin", "atan", "atan2", "asinh", "acosh", "atanh", "radians", "degrees", "ceil",
        "floor", "round", "fract", "trunc", "modf", "frexp", "ldexp", "exp", "exp2", "log", "log2",
        "pow", "dot", "dot4I8Packed", "dot4U8Packed", "outerProduct", "cross", "distance",
        "length", "normalize", "faceForward", "reflect", "refract", "sign", "fma", "mix", "step",
        "smoothstep", "sqrt", "inverseSqrt", "inverse", "transpose", "determinant",
        "quantizeToF16", "countTrailingZeros", "countLeadingZeros", "countOneBits",
        "reverseBits", "extractBits", "insertBits", "firstTrailingBit", "firstLeadingBit",
        "pack4x8snorm", "pack4x8unorm", "pack2x16snorm", "pack2x16unorm", "pack2x16float",
        "pack4xI8", "pack4xU8", "pack4xI8Clamp", "pack4xU8Clamp", "unpack4x8snorm",
        "unpack4x8unorm", "unpack2x16snorm", "unpack2x16unorm", "unpack2x16float", "unpack4xI8",
        "unpack4xU8"};
    WordMap<ir::MathFunction> m;
    for (size_t i = 0; i < kNames.size(); ++i) m.emplace(kNames[i], static_cast<ir::MathFunction>(i));
    return m;
  }();
  return table;
}

// Read in both directions, by LookupBuiltin and BuiltinName, so each value should keep exactly one
// word.
const WordMap<ir::BuiltinValue>& builtinTable() {
  using B = ir::BuiltinValue;
  static const WordMap<B> table = {
      {"position", B::Position},
      {"vertex_index", B::VertexIndex},
      {"instance_index", B::InstanceIndex},
      {"front_facing", B::FrontFacing},
      {"frag_depth", B::FragDepth},
      {"sample_index", B::SampleIndex},
      {"sample_mask", B::SampleMask},
      {"local_invocation_id", B::LocalInvocationID},
      {"local_invocation_index", B::LocalInvocationIndex},
      {"global_invocation_id", B::GlobalInvocationID},
      {"workgroup_id", B::WorkGroupID},
      {"num_workgroups", B::NumWorkGroups},
  };
  return table;
}

// Also read both ways. The lookup accepts all seven words, "handle" and "push_constant" included,
// and does not check whether a word is allowed where it was written.
const WordMap<ir::AddressSpace>& addressSpaceTable() {
  using S = ir::AddressSpace;
  static const WordMap<S> table = {
      {"function", S::Function}, {"private", S::Private},
      {"workgroup", S::WorkGroup}, {"uniform", S::Uniform},
      {"storage", S::Storage}, {"push_constant", S::PushConstant},
      {"handle", S::Handle},
  };
  return table;
}

const WordMap<ir::StorageFormat>& storageFormatTable() {
  static const WordMap<ir::StorageFormat> table = [] {
    static constexpr std::array<std::string_view, 40> kWords = {
        "r8unorm", "r8snorm", "r8uint", "r8sint", "r16uint", "r16sint", "r16float", "rg8unorm",
        "rg8snorm", "rg8uint", "rg8sint", "r32uint", "r32sint", "r32float", "rg16uint",
        "rg16sint", "rg16float", "rgba8unorm", "rgba8snorm", "rgba8uint", "rgba8sint",
        "bgra8unorm", "rgb10a2uint", "rgb10a2unorm", "rg11b10float", "rg32uint", "rg32sint",
        "rg32float", "rgba16uint", "rgba16sint", "rgba16float", "rgba32uint", "rgba32sint",
        "rgba32float", "r16unorm", "r16snorm", "rg16unorm", "rg16snorm", "rgba16unorm",
        "rgba16snorm"};
    WordMap<ir::StorageFormat> m;
    for (size_t i = 0; i < kWords.size(); ++i) {
      // Values start at 1, so "r8unorm" is 1 and "rgba16snorm" is 40; no word maps to 0. As with
      // the math functions, the list order must match the enum.
      m.emplace(kWords[i], static_cast<ir::StorageFormat>(i + 1));
    }
    return m;
  }();
  return table;
}

// Returns a copy of the mapped value, so the result does not depend on the map; an absent key
// gives nullopt instead of inserting an entry.
template <class Map, class Key>
auto find(const Map& m, const Key& k) -> std::optional<typename Map::mapped_type> {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The word that a table maps to v.
template <class Map>
std::string_view wordFor(const Map& m, const typename Map::mapped_type& v) {
  // A linear scan, as the map is indexed by word only. Iteration order is unspecified, so the
  // answer is definite only while no two words share a value. The returned view refers to a
  // literal and stays valid.
  for (const auto& [word, value] : m) {
    if (value == v) return word;
  }
  return "unknown";
}

}  // namespace

// Returns a pointer into the static table rather than a copy. The table is not changed after it is
// built, so the pointer stays valid and callers need not free it. Null means the name is no short
// alias, as for "vec3" or "vec3b".
const ShortTypeAlias* LookupShortTypeAlias(std::string_view name) {
  const auto& m = shortTypeAliases();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

std::optional<ir::MathFunction> LookupMathFunction(std::string_view name) {
  return find(mathFuncTable(), name);
}

std::optional<ir::BuiltinValue> LookupBuiltin(std::string_view name) {
  return find(builtinTable(), name);
}

std::optional<ir::AddressSpace> LookupAddressSpace(std::string_view word) {
  return find(addressSpaceTable(), word);
}

// A space without an entry gives "unknown" rather than an error, which suits message text.
std::string_view AddressSpaceName(ir::AddressSpace space) { return wordFor(addressSpaceTable(), space); }

std::string_view BuiltinName(ir::BuiltinValue builtin) { return wordFor(builtinTable(), builtin); }

std::optional<ir::StorageFormat> LookupStorageFormat(std::string_view word) {
  return find(storageFormatTable(), word);
}

// Assumes the caller already knows the token stands between two operands: TokenMinus is Subtract
// here but Negate in LookupUnaryOp, and TokenAmpersand is bitwise And here. Compound assignments
// yield nullopt and belong to LookupAssignOp.
std::optional<ir::BinaryOperator> LookupBinaryOp(TokenKind op) {
  switch (op) {
    case TokenKind::TokenPlus: return BinaryOperator::Add;
    case TokenKind::TokenMinus: return BinaryOperator::Subtract;
    case TokenKind::TokenStar: return BinaryOperator::Multiply;
    case TokenKind::TokenSlash: return BinaryOperator::Divide;
    case TokenKind::TokenPercent: return BinaryOperator::Modulo;
    case TokenKind::TokenEqualEqual: return BinaryOperator::Equal;
    case TokenKind::TokenBangEqual: return BinaryOperator::NotEqual;
    case TokenKind::TokenLess: return BinaryOperator::Less;
    case TokenKind::TokenLessEqual: return BinaryOperator::LessEqual;
    case TokenKind::TokenGreater: return BinaryOperator::Greater;
    case TokenKind::TokenGreaterEqual: return BinaryOperator::GreaterEqual;
    case TokenKind::TokenAmpAmp: return BinaryOperator::LogicalAnd;
    case TokenKind::TokenPipePipe: return BinaryOperator::LogicalOr;
    case TokenKind::TokenAmpersand: return BinaryOperator::And;
    case TokenKind::TokenPipe: return BinaryOperator::InclusiveOr;
    case TokenKind::TokenCaret: return BinaryOperator::ExclusiveOr;
    case TokenKind::TokenLessLess: return BinaryOperator::ShiftLeft;
    case TokenKind::TokenGreaterGreater: return BinaryOperator::ShiftRight;
    default: return std::nullopt;
  }
}

// The prefix forms of & and * are not value operators in this table and yield nullopt, so a caller
// has to handle address-of and indirection itself.
std::optional<ir::UnaryOperator> LookupUnaryOp(TokenKind op) {
  switch (op) {
    case TokenKind::TokenMinus: return ir::UnaryOperator::Negate;
    case TokenKind::TokenBang: return ir::UnaryOperator::LogicalNot;
    case TokenKind::TokenTilde: return ir::UnaryOperator::BitwiseNot;
    default: return std::nullopt;
  }
}

// Gives the operation inside the assignment, so "a <<= b" yields ShiftLeft. Plain "=" yields
// nullopt, as it has no operation to apply. The ten cases cover the whole range TokenPlusEqual to
// TokenGreaterGreaterEqual.
std::optional<ir::BinaryOperator> LookupAssignOp(TokenKind op) {
  switch (op) {
    case TokenKind::TokenPlusEqual: return BinaryOperator::Add;
    case TokenKind::TokenMinusEqual: return BinaryOperator::Subtract;
    case TokenKind::TokenStarEqual: return BinaryOperator::Multiply;
    case TokenKind::TokenSlashEqual: return BinaryOperator::Divide;
    case TokenKind::TokenPercentEqual: return BinaryOperator::Modulo;
    case TokenKind::TokenAmpEqual: return BinaryOperator::And;
    case TokenKind::TokenPipeEqual: return BinaryOperator::InclusiveOr;
    case TokenKind::TokenCaretEqual: return BinaryOperator::ExclusiveOr;
    case TokenKind::TokenLessLessEqual: return BinaryOperator::ShiftLeft;
    case TokenKind::TokenGreaterGreaterEqual: return BinaryOperator::ShiftRight;
    default: return std::nullopt;
  }
}

}  // namespace qelm::wgsl
