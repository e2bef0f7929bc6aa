// Buffer layouts: how a type in a uniform (std140) or storage (std430) block is declared
// so that GLSL places every part at the offset WGSL gives it, and how such parts are read
// as values and written from them.
//
// WGSL and GLSL agree on most placements; they part where WGSL has @align and @size
// (gaps GLSL would close), where std140 rounds what WGSL does not (a two-row matrix's
// columns lie 16 bytes apart there, 8 in WGSL), and in a struct's size. The plain
// declaration serves wherever it agrees; elsewhere the type gets a laid-out form (see
// Writer::Layout), and the reads and writes of its parts convert at the point where a
// reference becomes a value or a value is stored.
#include <algorithm>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "qelm/glsl/writer.h"

namespace qelm::glsl::detail {
namespace {

// Rounds v up to a multiple of align, so AlignTo(20, 16) gives 32 and AlignTo(32, 16) stays 32. An
// align of 0 returns v unchanged instead of dividing by zero.
uint32_t AlignTo(uint32_t v, uint32_t align) { return align ? (v + align - 1) / align * align : v; }

const char* LayoutWord(bool std140) { return std140 ? "std140" : "std430"; }
const char* BlockWord(bool std140) { return std140 ? "uniform (std140)" : "std430"; }

}  // namespace

// Alignment, size and form of a type under one of the two layouts. ComputeLayout comes back here
// for elements and members, and depth bounds that recursion. After a failure the result still has
// a nonzero alignment, so the callers' arithmetic can go on.
Writer::Layout Writer::LayoutOf(ir::TypeHandle h, bool std140, int depth) {
  const ir::TypeInner* inner = Inner(h);
  if (!inner || depth > kMaxDepth) {
    Fail(base::Errorf("type handle {} out of range", h));
    return {4, 4};
  }
  // The layout belongs in the key because one type can differ between the two: a struct holding a
  // mat2x2<f32> is plain under std430, but needs a laid-out form under std140, where the matrix is
  // split.
  const auto key = std::make_pair(h.Index(), std140);
  if (auto it = layouts_.find(key); it != layouts_.end()) return it->second;
  const Layout l = ComputeLayout(h, inner, std140, depth);
  layouts_[key] = l;
  return l;
}

// Besides the layout, this records what has to be declared for it: wrapper structs for matrices in
// matrixWrappers_ and laid-out structs in variantsUsed_. A result cached by LayoutOf skips this
// recording, so both must keep their entries as long as layouts_ does.
Writer::Layout Writer::ComputeLayout(ir::TypeHandle h, const ir::TypeInner* inner, bool std140, int depth) {
  auto vectorLayout = [](int n, uint32_t w) {
    // Three components align like four but take only their own size: a vec3 of 4-byte scalars gets
    // alignment 16 and size 12, which lets a following scalar sit at byte 12.
    return Layout{n == 2 ? 2 * w : 4 * w, static_cast<uint32_t>(n) * w};
  };
  if (const auto* s = std::get_if<ir::ScalarType>(inner)) return {s->Width, s->Width};
  if (const auto* a = std::get_if<ir::AtomicType>(inner)) return {a->Scalar.Width, a->Scalar.Width};
  if (const auto* v = std::get_if<ir::VectorType>(inner)) return vectorLayout(static_cast<int>(v->Size), v->Scalar.Width);
  if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    const Layout column = vectorLayout(static_cast<int>(m->Rows), m->Scalar.Width);
    const auto columns = static_cast<uint32_t>(m->Columns);
    // std140 rounds a column's alignment up to 16; one column per member keeps WGSL's.
    if (std140 && column.align < 16) return {column.align, column.align * columns, false, true};
    const uint32_t align = std140 ? AlignTo(column.align, 16) : column.align;
    // For a mat3x3<f32> the 12-byte columns are rounded to a stride of 16, 48 bytes in all.
    const uint32_t stride = AlignTo(column.size, align);
    if (stride != column.align) {
      Fail(base::Errorf("{} in a {} block: its columns lie {} bytes apart there, {} in the shader", TypeName(h),
                        BlockWord(std140), stride, column.align));
    }
    return {align, stride * columns};
  }
  if (const auto* arr = std::get_if<ir::ArrayType>(inner)) {
    Layout element = LayoutOf(arr->Base, std140, depth + 1);
    bool variant = element.variant;
    if (element.split) {
      // An array element cannot be a run of members: its columns go into a struct.
      const auto& m = std::get<ir::MatrixType>(*Inner(arr->Base));
      matrixWrappers_.try_emplace(LaidOutBaseName(arr->Base, std140), static_cast<int>(m.Columns),
                                  VectorName(m.Scalar, static_cast<int>(m.Rows)));
      // The wrapper is a struct, which std140 aligns to 16: a mat2x2<f32> keeps its 16 bytes,
      // while a mat3x2<f32> grows from 24 to 32 and fails the stride check below if the shader's
      // stride is 24.
      element = {16, AlignTo(element.size, 16)};
      variant = true;
    } else if (element.variant && std::holds_alternative<ir::StructType>(*Inner(arr->Base))) {
      variantsUsed_.emplace(arr->Base.Index(), std140);
    }
    const uint32_t align = std140 ? AlignTo(element.align, 16) : element.align;
    // std140 makes each stride a multiple of 16, so an array<f32, 4> has stride 16 there against 4
    // in the shader. Padding cannot bring elements closer, hence the error. A Stride of 0 skips
    // the comparison.
    const uint32_t stride = AlignTo(element.size, align);
    if (arr->Stride != 0 && arr->Stride != stride) {
      Fail(base::Errorf("{} in a {} block: element stride {} there, {} in the shader", TypeName(h), BlockWord(std140),
                        stride, arr->Stride));
    }
    // An array without a constant size counts as 0 bytes, which is why the struct case below must
    // not compare its end with Span when it contains one.
    return {align, arr->Size.Constant ? stride * *arr->Size.Constant : 0, variant};
  }
  if (const auto* st = std::get_if<ir::StructType>(inner)) {
    uint32_t align = 1, pos = 0;
    bool variant = false;
    for (const auto& member : st->Members) {
      const Layout l = LayoutOf(member.Type, std140, depth + 1);
      if (l.variant && std::holds_alternative<ir::StructType>(*Inner(member.Type))) {
        variantsUsed_.emplace(member.Type.Index(), std140);
      }
      // Padding members fill a gap before a member; nothing moves one nearer.
      const uint32_t natural = AlignTo(pos, l.align);
      if (member.Offset < natural || member.Offset % std::max<uint32_t>(l.align, 1) != 0) {
        Fail(base::Errorf("struct {} in a {} block: member {} at offset {} there, {} in the shader", StructName(h),
                          BlockWord(std140), base::Quote(member.Name), natural, member.Offset));
      }
      // A split matrix also forces the laid-out form on its struct, because the plain struct has
      // one matrix member where the block needs one member for each column.
      variant = variant || l.variant || l.split || member.Offset != natural;
      align = std::max(align, l.align);
      pos = member.Offset + l.size;
    }
    if (std140) align = AlignTo(align, 16);
    // An @size on the last member makes WGSL's struct larger than its members: padding at
    // the end keeps an array of it at WGSL's stride.
    if (AlignTo(pos, align) < st->Span && !ContainsRuntimeArray(h)) {
      variant = true;
      pos = st->Span;
    }
    return {align, AlignTo(pos, align), variant};
  }
  Fail(base::Errorf("{} cannot be stored in a buffer", ir::TypeName(*inner)));
  return {4, 4};
}

// The GLSL type name to declare h with, stripped of array dimensions; callers append ArraySuffix
// themselves. A split matrix yields the name of its wrapper struct, the same string that keys
// matrixWrappers_, and a type that agrees with GLSL keeps its ordinary name.
std::string Writer::LaidOutBaseName(ir::TypeHandle h, bool std140) {
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const ir::TypeInner* inner = Inner(h);
    if (const auto* arr = inner ? std::get_if<ir::ArrayType>(inner) : nullptr) {
      h = arr->Base;
      continue;
    }
    const Layout l = inner ? LayoutOf(h, std140) : Layout{};
    if (l.split) return fmt::format("_qelm_{}_{}", TypeName(h), LayoutWord(std140));
    if (!l.variant) return TypeName(h);
    // Only a struct can be a variant at this point, since arrays were unwrapped above. Its name is
    // requested from namer_ once and kept, so that declarations, helpers and uses agree on it.
    auto [it, added] = variantNames_.try_emplace(std::make_pair(h.Index(), std140));
    if (added) it->second = namer_.Call(fmt::format("{}_{}", StructName(h), LayoutWord(std140)));
    return it->second;
  }
  Fail(base::NewError("array types nested too deeply"));
  return "int";
}

// Names of the members that replace a split matrix in a struct, chosen on the first request and
// then reused. memberNames_ must already hold the struct's names. If the struct has members m and
// m_c0, the first column of m becomes m_c0_.
const std::vector<std::string>& Writer::ColumnNames(ir::TypeHandle structType, uint32_t member) {
  const auto key = std::make_pair(structType.Index(), member);
  if (auto it = columnNames_.find(key); it != columnNames_.end()) return it->second;
  const auto& st = std::get<ir::StructType>(*Inner(structType));
  const auto& m = std::get<ir::MatrixType>(*Inner(st.Members[member].Type));
  // Apart from the struct's member names and the other matrices' columns.
  std::set<std::string> taken(memberNames_[structType.Index()].begin(), memberNames_[structType.Index()].end());
  for (const auto& [k, names] : columnNames_) {
    if (k.first == structType.Index()) taken.insert(names.begin(), names.end());
  }
  std::vector<std::string> names;
  for (int c = 0; c < static_cast<int>(m.Columns); ++c) {
    std::string name = fmt::format("{}_c{}", memberNames_[structType.Index()][member], c);
    while (taken.contains(name)) name += "_";
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return columnNames_[key] = std::move(names);
}

// The same for a uniform that is itself a split matrix, whose columns are names of their own at
// global scope. The columns argument counts only on the first call for a variable; later calls
// return the stored list.
const std::vector<std::string>& Writer::GlobalColumnNames(ir::GlobalVariableHandle h, int columns) {
  auto [it, added] = globalColumns_.try_emplace(h.Index());
  if (added) {
    for (int c = 0; c < columns; ++c) it->second.push_back(namer_.Call(fmt::format("{}_c{}", globalNames_[h.Index()], c)));
  }
  return it->second;
}

// Declares the members of a struct at the shader's offsets, with padding between them. With root
// set they form the block itself, otherwise a struct that can be nested or repeated in an array,
// which also needs its tail padded.
std::vector<std::string> Writer::LaidOutMembers(const ir::StructType& st, ir::TypeHandle type, bool std140, bool root) {
  std::vector<std::string> lines;
  std::set<std::string> taken(memberNames_[type.Index()].begin(), memberNames_[type.Index()].end());
  for (uint32_t m = 0; m < st.Members.size(); ++m) {
    // Column names are collected before any padding is named, so that a _pad name cannot collide
    // with a column declared further down.
    if (LayoutOf(st.Members[m].Type, std140).split) {
      const auto& names = ColumnNames(type, m);
      taken.insert(names.begin(), names.end());
    }
  }
  int pad = 0;
  auto padName = [&] {
    for (;;) {
      std::string n = fmt::format("_pad{}", pad++);
      if (!taken.contains(n)) return n;
    }
  };
  // Padding from pos until the next member, placed at its alignment, lands at offset.
  // std430 structs pad with words alone: a vector would raise the struct's alignment.
  uint32_t pos = 0;
  auto padUntil = [&](uint32_t offset, uint32_t align) {
    uint32_t words = 0;
    // Padding stops as soon as the next member's own alignment covers the rest. From pos 4 to a
    // vec2<f32> at 16, two words bring pos to 12, which GLSL rounds up to 16 by itself.
    while (offset > AlignTo(pos, align) && pos < offset) {
      // A uvec4 needs a 16-byte boundary and 16 free bytes, or it would itself be moved or
      // overshoot. Under std140 the rest goes into single uints, because a uint array there would
      // take 16 bytes for each element.
      if ((root || std140) && pos % 16 == 0 && offset - pos >= 16) {
        lines.push_back(fmt::format("uvec4 {};", padName()));
        pos += 16;
      } else if (root || std140) {
        lines.push_back(fmt::format("uint {};", padName()));
        pos += 4;
      } else {
        ++words;
        pos += 4;
      }
    }
    if (words == 1) lines.push_back(fmt::format("uint {};", padName()));
    if (words > 1) lines.push_back(fmt::format("uint {}[{}];", padName(), words));
  };
  for (uint32_t m = 0; m < st.Members.size(); ++m) {
    const ir::StructMember& member = st.Members[m];
    const Layout l = LayoutOf(member.Type, std140);
    if (error_) return {};
    padUntil(member.Offset, l.align);
    if (l.split) {
      const auto& matrix = std::get<ir::MatrixType>(*Inner(member.Type));
      for (const std::string& column : ColumnNames(type, m)) {
        lines.push_back(fmt::format("{} {};", VectorName(matrix.Scalar, static_cast<int>(matrix.Rows)), column));
      }
    } else {
      lines.push_back(fmt::format("{} {}{};", LaidOutBaseName(member.Type, std140), memberNames_[type.Index()][m],
                                  ArraySuffix(member.Type)));
    }
    pos = member.Offset + l.size;
  }
  // For the struct with one f32 under @size(32), std430 gets a uint array of 7 words and std140
  // gets three uints and a uvec4. A root block needs no tail, since nothing follows it.
  if (!root && AlignTo(pos, LayoutOf(type, std140).align) < st.Span) padUntil(st.Span, 4);
  return lines;
}

void Writer::WriteBlockMembers(const ir::StructType& st, ir::TypeHandle type, bool std140) {
  for (const std::string& line : LaidOutMembers(st, type, std140, true)) WriteLine(line);
}

// Declares the laid-out forms of one struct, up to two if both layouts use it. It relies on
// variantsUsed_, so the layouts of the types that contain the struct must have been computed
// before this runs.
void Writer::WriteLaidOutTypes(uint32_t structIndex) {
  const ir::TypeHandle h(structIndex);
  const auto& st = std::get<ir::StructType>(module_.Types[structIndex].Inner);
  for (bool std140 : {true, false}) {
    if (!variantsUsed_.contains(std::make_pair(structIndex, std140))) continue;
    WriteLine(fmt::format("struct {} {{", LaidOutBaseName(h, std140)));
    PushIndent();
    for (const std::string& line : LaidOutMembers(st, h, std140, false)) WriteLine(line);
    PopIndent();
    WriteLine("};");
    WriteLine("");
  }
}

// Follows accesses and loads back to the global variable they start from. True means the
// expression lies in a std140 block, false in a std430 block, and nullopt that it is in no buffer
// and has the plain type.
std::optional<bool> Writer::BlockLayoutOf(ir::ExpressionHandle h) {
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const ir::Expression* e = ExprAt(h);
    // An expression listed in named_ counts as a plain value, even if it was read from a buffer.
    if (!e || named_.contains(h.Index())) return std::nullopt;
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e->Kind)) {
      const ir::GlobalVariable* var = ir::At(module_.GlobalVariables, g->Variable);
      if (!var || (var->Space != ir::AddressSpace::Uniform && var->Space != ir::AddressSpace::Storage)) return std::nullopt;
      // Storage variables use std430 only if HasCompute() holds; otherwise they are laid out with
      // std140, like uniforms.
      return var->Space == ir::AddressSpace::Uniform || !HasCompute();
    }
    if (const auto* a = std::get_if<ir::ExprAccess>(&e->Kind)) {
      h = a->Base;
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&e->Kind)) {
      h = ai->Base;
    } else if (const auto* load = std::get_if<ir::ExprLoad>(&e->Kind)) {
      h = load->Pointer;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Two rows of 4-byte scalars make 8-byte columns, which std140 would spread apart. Two rows of
// 8-byte scalars already fill 16 bytes, so such a matrix stays whole.
bool Writer::IsSplitMatrix(ir::ExpressionHandle h) {
  const ir::TypeInner* inner = ExprInner(h);
  const auto* m = inner ? std::get_if<ir::MatrixType>(inner) : nullptr;
  if (!m || m->Rows != ir::VectorSize::Vec2 || 2 * m->Scalar.Width >= 16) return false;
  const std::optional<bool> std140 = BlockLayoutOf(h);
  return std140 && *std140;
}

// GLSL texts for the columns of a split matrix, which h must denote. They take three shapes:
// separate names for a global, base.m_c0 for a struct member m, and base[i].c0 for an array
// element held in a wrapper struct.
base::Result<std::vector<std::string>> Writer::ColumnTexts(ir::ExpressionHandle h) {
  const int columns = static_cast<int>(std::get<ir::MatrixType>(*ExprInner(h)).Columns);
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const ir::Expression* e = ExprAt(h);
    if (const auto* load = std::get_if<ir::ExprLoad>(&e->Kind)) {
      h = load->Pointer;
      continue;
    }
    // The matrix's element of an array: the columns of the struct that holds them.
    std::string element;
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e->Kind)) {
      return GlobalColumnNames(g->Variable, columns);
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&e->Kind)) {
      // The base is written as a reference, which keeps its laid-out form. Read as a value it
      // would be converted to the plain type, which has no column members.
      auto base = Expr(ai->Base, true);
      if (!base) return base.error();
      const ir::TypeInner* baseInner = ExprInner(ai->Base);
      if (baseInner && std::holds_alternative<ir::StructType>(*baseInner)) {
        auto handle = ExprTypeHandle(ai->Base);
        const auto* st = handle ? std::get_if<ir::StructType>(Inner(*handle)) : nullptr;
        if (!st || ai->Index >= st->Members.size()) return base::Errorf("struct member index {} out of range", ai->Index);
        std::vector<std::string> out;
        for (const std::string& column : ColumnNames(*handle, ai->Index)) out.push_back(*base + "." + column);
        return out;
      }
      element = fmt::format("{}[{}]", *base, ai->Index);
    } else if (const auto* a = std::get_if<ir::ExprAccess>(&e->Kind)) {
      auto base = Expr(a->Base, true);
      if (!base) return base.error();
      auto index = Expr(a->Index);
      if (!index) return index.error();
      element = *base + "[" + *index + "]";
    } else {
      return base::Errorf("expression {} is not a reference to a matrix in a buffer", h);
    }
    std::vector<std::string> out;
    for (int c = 0; c < columns; ++c) out.push_back(fmt::format("{}.c{}", element, c));
    return out;
  }
  return base::NewError("expressions nested too deeply");
}

std::string Writer::MatrixFromColumns(ir::TypeHandle h, const std::vector<std::string>& columns) {
  return fmt::format("{}({})", TypeName(h), fmt::join(columns, ", "));
}

// Writes a read from a buffer whose declared form differs from the plain type. Nullopt means that
// no conversion is needed here and the caller should write the expression in the ordinary way.
std::optional<base::Result<std::string>> Writer::LaidOutRead(ir::ExpressionHandle h, bool asRef) {
  const ir::ExpressionKind& kind = ExprAt(h)->Kind;
  const auto* global = std::get_if<ir::ExprGlobalVariable>(&kind);
  if (!global && !std::holds_alternative<ir::ExprAccess>(kind) && !std::holds_alternative<ir::ExprAccessIndex>(kind)) {
    return std::nullopt;
  }
  if (IsSplitMatrix(h)) {
    // No GLSL variable holds the matrix, so even a reference reads it whole (a uniform
    // is never written).
    auto columns = ColumnTexts(h);
    if (!columns) return columns.error();
    const ir::TypeInner* inner = ExprInner(h);
    return fmt::format("{}({})", InnerName(*inner), fmt::join(*columns, ", "));
  }
  // A block global read whole is rebuilt member by member (GlobalText).
  if (asRef || (global && IsBlockGlobal(global->Variable))) return std::nullopt;
  const std::optional<bool> std140 = BlockLayoutOf(h);
  const std::optional<ir::TypeHandle> type = std140 ? ExprTypeHandle(h) : std::nullopt;
  if (!type || !LayoutOf(*type, *std140).variant) return std::nullopt;
  // The text of the reference comes first, still in laid-out form, and the conversion wraps only
  // the part being read, not the struct or array around it.
  auto text = ExprKind(h, true);
  if (!text) return text;
  return FromLayout(*type, *std140, *text);
}

// Wraps text in a call that yields the plain value, creating the helper when needed. A split
// matrix is not a variant and comes back unchanged, so callers must handle its columns before
// calling this or ToLayout.
std::string Writer::FromLayout(ir::TypeHandle h, bool std140, const std::string& text) {
  if (!LayoutOf(h, std140).variant) return text;
  return LayoutHelper(h, std140, true) + "(" + text + ")";
}

std::string Writer::ToLayout(ir::TypeHandle h, bool std140, const std::string& text) {
  if (!LayoutOf(h, std140).variant) return text;
  return LayoutHelper(h, std140, false) + "(" + text + ")";
}

// "S _qelm_from_std430_t6(S_std430 v)" rebuilds the plain value of a laid-out one, and
// "S_std430 _qelm_to_std430_t6(S v)" lays one out, leaving its padding members unset
// (WGSL gives padding no value). Arrays go element by element.
std::string Writer::LayoutHelper(ir::TypeHandle h, bool std140, bool from) {
  const std::string name = fmt::format("_qelm_{}_{}_t{}", from ? "from" : "to", LayoutWord(std140), h.Index());
  if (layoutHelperNames_.contains(name)) return name;
  const std::string plain = TypeName(h), laid = LaidOutBaseName(h, std140) + ArraySuffix(h);
  std::string body;
  if (const auto* st = std::get_if<ir::StructType>(Inner(h))) {
    std::vector<std::string> parts;
    for (uint32_t m = 0; m < st->Members.size(); ++m) {
      const ir::TypeHandle type = st->Members[m].Type;
      const std::string& member = memberNames_[h.Index()][m];
      if (LayoutOf(type, std140).split) {
        const auto& columns = ColumnNames(h, m);
        if (from) {
          std::vector<std::string> texts;
          // A member m of type mat2x2<f32> is put together from v.m_c0 and v.m_c1 as one
          // constructor argument, keeping the arguments in the order of the plain struct's
          // members.
          for (const std::string& c : columns) texts.push_back("v." + c);
          parts.push_back(MatrixFromColumns(type, texts));
        } else {
          for (size_t c = 0; c < columns.size(); ++c) body += fmt::format("    r.{} = v.{}[{}];\n", columns[c], member, c);
        }
      } else if (from) {
        parts.push_back(FromLayout(type, std140, "v." + member));
      } else {
        // Assigning members one by one lets the padding be skipped; a constructor of the laid-out
        // struct would demand an argument for it.
        body += fmt::format("    r.{} = {};\n", member, ToLayout(type, std140, "v." + member));
      }
    }
    if (from) body = fmt::format("    return {}({});\n", plain, fmt::join(parts, ", "));
  } else if (const auto* arr = std::get_if<ir::ArrayType>(Inner(h))) {
    const ir::TypeHandle element = arr->Base;
    std::string value;
    if (LayoutOf(element, std140).split) {
      const int columns = static_cast<int>(std::get<ir::MatrixType>(*Inner(element)).Columns);
      std::vector<std::string> texts;
      for (int c = 0; c < columns; ++c) texts.push_back(from ? fmt::format("v[i].c{}", c) : fmt::format("v[i][{}]", c));
      // The wrapper struct holds nothing but the columns, so its constructor can take v[i][0],
      // v[i][1] and so on directly.
      value = from ? MatrixFromColumns(element, texts)
                   : fmt::format("{}({})", LaidOutBaseName(element, std140), fmt::join(texts, ", "));
    } else {
      value = from ? FromLayout(element, std140, "v[i]") : ToLayout(element, std140, "v[i]");
    }
    body = fmt::format("    for (int i = 0; i < {}; i++) {{\n        r[i] = {};\n    }}\n", arr->Size.Constant.value_or(0), value);
  }
  if (!from || std::holds_alternative<ir::ArrayType>(*Inner(h))) {
    body = fmt::format("    {} r;\n{}    return r;\n", from ? plain : laid, body);
  }
  // GLSL spells an array parameter with its size after the name, a result type before.
  const std::string param = from ? LaidOutBaseName(h, std140) + " v" + ArraySuffix(h) : BaseTypeName(h) + " v" + ArraySuffix(h);
  // Helpers for nested members and elements were added while body was built, so they come earlier
  // in the list. GLSL needs a function declared before it is called, so this order must be kept.
  layoutHelpers_.push_back(fmt::format("{} {}({}) {{\n{}}}\n", from ? plain : laid, name, param, body));
  layoutHelperNames_.insert(name);
  return name;
}

}  // namespace qelm::glsl::detail
