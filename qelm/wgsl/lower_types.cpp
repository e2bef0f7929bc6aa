// Type resolution: syntax-tree types to registered IR type handles, the inference of a
// constructor's type from its arguments, and the questions member access asks of a type.
#include <fmt/format.h>

#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {
namespace {

// Turns type syntax into handles in the module's type table, and answers what type a lowered
// expression has. resolveType takes each syntax node and sends named types to resolveNamedType,
// which passes those with parameters on to resolveParameterizedType; elements, pointees, aliases
// and scalar parameters come back through resolveType, so one nesting limit covers them. The types
// map remembers resolved aliases, while resolvingAliases holds those still in progress. For
// expressions, exprInner reads the types recorded in currentFunc, sees through a pointer, and
// feeds the scalar hints that give literals their type. The naming functions spell types for error
// messages.
std::optional<ir::VectorSize> sizeDigit(char c) {
  if (c < '2' || c > '4') return std::nullopt;
  return static_cast<ir::VectorSize>(c - '0');
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Tests prefixes, so "cube_array" gives DimCube. The fallback to Dim2D also serves
// "multisampled_2d", the rest of a depth texture's name, which begins with no dimension.
ir::ImageDimension parseTextureDimSuffix(std::string_view rest) {
  if (rest.starts_with("1d")) return ir::ImageDimension::Dim1D;
  if (rest.starts_with("3d")) return ir::ImageDimension::Dim3D;
  if (rest.starts_with("cube")) return ir::ImageDimension::DimCube;
  return ir::ImageDimension::Dim2D;
}

// Width matters for floats alone: two bytes print as f16, another width as f32.
std::string_view scalarName(ir::ScalarType s) {
  switch (s.Kind) {
    case ir::ScalarKind::Sint: return "i32";
    case ir::ScalarKind::Uint: return "u32";
    case ir::ScalarKind::Float: return s.Width == 2 ? "f16" : "f32";
    case ir::ScalarKind::Bool: return "bool";
  }
  return "?";
}

}  // namespace

// Prefers the name the type was registered under and spells out the structure of a nameless one. A
// handle outside the table still gives a text, so an error message can be built from it.
std::string Lowerer::typeName(ir::TypeHandle h) const {
  const ir::Type* t = ir::At(module->Types, h);
  if (!t) return fmt::format("type {}", h);
  if (!t->Name.empty()) return t->Name;
  return innerName(t->Inner);
}

// Works with typeName by mutual recursion: a base type is named through its handle, so an array of
// a named type prints that name and not its contents.
std::string Lowerer::innerName(const ir::TypeInner& inner) const {
  return std::visit(
      [&](const auto& in) -> std::string {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, ir::ScalarType>) {
          return std::string(scalarName(in));
        } else if constexpr (std::is_same_v<T, ir::VectorType>) {
          return fmt::format("vec{}<{}>", static_cast<int>(in.Size), scalarName(in.Scalar));
        } else if constexpr (std::is_same_v<T, ir::MatrixType>) {
          return fmt::format("mat{}x{}<{}>", static_cast<int>(in.Columns), static_cast<int>(in.Rows),
                             scalarName(in.Scalar));
        } else if constexpr (std::is_same_v<T, ir::ArrayType>) {
          // A size without a constant is a runtime-sized array, printed with its element type
          // alone.
          if (in.Size.Constant) return fmt::format("array<{}, {}>", typeName(in.Base), *in.Size.Constant);
          return fmt::format("array<{}>", typeName(in.Base));
        } else if constexpr (std::is_same_v<T, ir::AtomicType>) {
          return fmt::format("atomic<{}>", scalarName(in.Scalar));
        } else if constexpr (std::is_same_v<T, ir::PointerType>) {
          return fmt::format("ptr<{}>", typeName(in.Base));
        } else if constexpr (std::is_same_v<T, ir::SamplerType>) {
          return in.Comparison ? "sampler_comparison" : "sampler";
        } else if constexpr (std::is_same_v<T, ir::ImageType>) {
          // Indexed by the numeric value of Dim, so the order here must follow the enum's; the
          // mask with 3 keeps the index inside the four names.
          static constexpr std::string_view kDims[] = {"1d", "2d", "3d", "cube"};
          const std::string shape = fmt::format("{}{}", in.Multisampled ? "multisampled_2d" : kDims[static_cast<size_t>(in.Dim) & 3],
                                                in.Arrayed ? "_array" : "");
          if (in.Class == ir::ImageClass::Depth) return "texture_depth_" + shape;
          if (in.Class == ir::ImageClass::Storage) return "texture_storage_" + shape;
          // The image stores just the kind of its texels, so a width of 4 is supplied to get f32,
          // i32 or u32 from scalarName.
          return fmt::format("texture_{}<{}>", shape, scalarName(ir::ScalarType{in.SampledKind, 4}));
        } else {
          // Kinds without a branch above, such as structs and binding arrays, get the general name
          // of their kind.
          return std::string(ir::TypeName(inner));
        }
      },
      inner);
}

// Recursion through pointees, elements, aliases and type parameters passes here, so the nesting
// check at the top stops deeply nested source before it exhausts the stack.
base::Result<ir::TypeHandle> Lowerer::resolveType(const Type& type) {
  Nest nest(*this);
  if (nest.tooDeep()) return nestingError();
  if (const auto* named = dynamic_cast<const NamedType*>(&type)) return resolveNamedType(*named);
  if (const auto* ptr = dynamic_cast<const PtrType*>(&type)) {
    if (!ptr->PointeeType) return base::NewError("pointer type without a pointee");
    auto base = resolveType(*ptr->PointeeType);
    if (!base) return base;
    auto space = LookupAddressSpace(ptr->AddressSpace);
    if (!space) return base::Errorf("unknown address space '{}'", ptr->AddressSpace);
    // The access mode is checked against the address space and then dropped: the registered
    // pointer records its base and space, nothing more.
    if (auto access = accessMode(*space, ptr->AccessMode); !access) return access.error();
    return registerType("", ir::PointerType{*base, *space});
  }
  // Both array forms share the element and size steps below. These pointers borrow from the syntax
  // node, which keeps ownership.
  const Type* elementNode = nullptr;
  const Expr* sizeNode = nullptr;
  if (const auto* arr = dynamic_cast<const ArrayType*>(&type)) {
    elementNode = arr->Element.get();
    sizeNode = arr->Size.get();
  } else if (const auto* barr = dynamic_cast<const BindingArrayType*>(&type)) {
    elementNode = barr->Element.get();
    sizeNode = barr->Size.get();
  } else {
    return base::NewError("unsupported type: <nil>");
  }
  if (!elementNode) return base::NewError("array type without an element type");
  auto element = resolveType(*elementNode);
  if (!element) return element;
  std::optional<uint32_t> size;
  // Without a size node the size stays empty, which means runtime-sized. Zero is refused, so a
  // size that is present is at least 1.
  if (sizeNode) {
    auto n = evalAttributeU32(*sizeNode, "array size");
    if (!n) return n.error();
    if (*n == 0) return base::NewError("array size must be greater than 0");
    size = *n;
  }
  // Must come before the checks below: a binding array may hold textures and samplers, and it has
  // no stride to compute.
  if (dynamic_cast<const BindingArrayType*>(&type)) return registerType("", ir::BindingArrayType{*element, size});
  // Elements are memory: textures and samplers come in binding arrays.
  if (const ir::TypeInner* in = typeInner(*element); in && (isOpaque(*in) || isPointer(*in))) {
    return base::Errorf("an array element cannot be {}", innerName(*in));
  }
  Layout e = layoutOf(*element);
  // The stride is the element size rounded up to its alignment: size 12 with alignment 16 gives
  // (12 + 15) / 16 * 16 = 16. An alignment of 0 skips the rounding, which would divide by zero.
  uint64_t stride = e.align == 0 ? e.size : (e.size + e.align - 1) / e.align * e.align;
  // The stride is tested first, so the 64-bit product of two values below 2^32 cannot wrap. With a
  // stride of 16, 268435455 elements fit in 32 bits and one more is refused.
  if (stride > UINT32_MAX || (size && stride * *size > UINT32_MAX)) return base::NewError("array type is too large");
  const ir::TypeHandle h = registerType("", ir::ArrayType{*element, ir::ArraySize{size}, static_cast<uint32_t>(stride)});
  // A name already in the types map resolves in one step, so the nesting count in resolveType
  // misses the depth behind it. The depth of the finished type is therefore checked too.
  if (auto s = checkTypeDepth(h); !s) return s.error();
  return h;
}

// The order of the lookups is the hiding rule: locals first, then recorded types, then aliases,
// and the predeclared names last. Moving a predeclared name up would stop a declaration from
// hiding it.
base::Result<ir::TypeHandle> Lowerer::resolveNamedType(const NamedType& type) {
  // A local hides a type of its name.
  if (locals.contains(type.Name)) return base::Errorf("{} is a value, not a type", type.Name);
  if (!type.TypeParams.empty()) return resolveParameterizedType(type);
  if (auto it = types.find(type.Name); it != types.end()) return it->second;
  // A type alias resolves to its type wherever it is declared; the name is then
  // recorded like any other type name. It hides a predeclared type of its name.
  for (const auto& alias : tree.Aliases) {
    if (!alias || alias->Name != type.Name || !alias->Type) continue;
    // Catches cycles: with A an alias of B and B of A, resolving A enters A, then B, then meets A
    // again and fails here.
    if (resolvingAliases.contains(alias->Name)) return base::Errorf("type alias {} refers to itself", alias->Name);
    resolvingAliases.insert(alias->Name);
    auto t = resolveType(*alias->Type);
    // Erased before the result is tested, so a failed alias does not stay marked and get reported
    // as referring to itself at its next use.
    resolvingAliases.erase(alias->Name);
    if (!t) return base::Errorf("type alias {}: {}", alias->Name, t.error());
    types[alias->Name] = *t;
    return *t;
  }
  if (type.Name == "sampler") return registerType("sampler", ir::SamplerType{false});
  if (type.Name == "sampler_comparison") return registerType("sampler_comparison", ir::SamplerType{true});
  if (type.Name == "f16") {
    if (!f16Enabled) return ErrF16NotEnabled;
    return registerType("f16", ir::ScalarType{ir::ScalarKind::Float, 2});
  }
  // Depth textures are complete without parameters and resolve here. A sampled or storage texture
  // written without them gets its error from parseTextureType.
  if (type.Name.size() > 7 && type.Name.starts_with("texture")) {
    auto img = parseTextureType(type);
    if (!img) return img.error();
    return registerType("", *img);
  }
  // A short name is rewritten as its long form, vec3f as vec3 with the parameter f32, and resolved
  // like one written out. A scalar of f16 thus still meets the f16Enabled check.
  if (const ShortTypeAlias* alias = LookupShortTypeAlias(type.Name)) {
    NamedType expanded;
    expanded.Name = std::string(alias->baseName);
    auto param = std::make_unique<NamedType>();
    param->Name = std::string(alias->scalarName);
    expanded.TypeParams.push_back(std::move(param));
    return resolveParameterizedType(expanded);
  }
  return base::Errorf("unknown type: {}", type.Name);
}

// Needs at least one type parameter, since scalarParam reads the first without looking at the
// count. Both calls in resolveNamedType ensure it.
base::Result<ir::TypeHandle> Lowerer::resolveParameterizedType(const NamedType& type) {
  const std::string& name = type.Name;
  // Goes through resolveType, so an alias of a scalar is accepted as well as the scalar's own
  // name.
  auto scalarParam = [&]() -> base::Result<ir::ScalarType> {
    auto h = resolveType(*type.TypeParams[0]);
    if (!h) return h.error();
    const ir::TypeInner* inner = typeInner(*h);
    if (!inner) return base::Errorf("scalar type handle {} not found in registry", *h);
    const auto* s = std::get_if<ir::ScalarType>(inner);
    if (!s) return base::Errorf("{} needs a scalar type parameter, got {}", name, typeName(*h));
    return *s;
  };
  if (name.size() == 4 && name.starts_with("vec")) {
    auto n = sizeDigit(name[3]);
    if (!n) return base::Errorf("unknown type: {}", name);
    auto s = scalarParam();
    if (!s) return s.error();
    return registerType("", ir::VectorType{*n, *s});
  }
  if (name.starts_with("mat")) {
    // Columns come before rows: mat4x3 has 4 columns and 3 rows. The length is tested first, which
    // keeps the character reads inside the name.
    auto c = name.size() == 6 && name[4] == 'x' ? sizeDigit(name[3]) : std::nullopt;
    auto r = name.size() == 6 && name[4] == 'x' ? sizeDigit(name[5]) : std::nullopt;
    if (!c || !r) return base::Errorf("unknown type: {}", name);
    auto s = scalarParam();
    if (!s) return s.error();
    if (s->Kind != ir::ScalarKind::Float) return base::Errorf("{} needs a floating-point type parameter", name);
    return registerType("", ir::MatrixType{*c, *r, *s});
  }
  if (name.size() > 7 && name.starts_with("texture")) {
    auto img = parseTextureType(type);
    if (!img) return img.error();
    return registerType("", *img);
  }
  if (name == "atomic") {
    if (type.TypeParams.size() != 1) return base::NewError("atomic type requires exactly one type parameter");
    auto s = scalarParam();
    if (!s) return s.error();
    if (s->Width != 4 || (s->Kind != ir::ScalarKind::Sint && s->Kind != ir::ScalarKind::Uint)) {
      return base::NewError("atomic type parameter must be i32 or u32");
    }
    return registerType("", ir::AtomicType{*s});
  }
  return base::Errorf("unsupported parameterized type: {}", name);
}

// The more specific prefixes are tested first, because the last branch would take a storage or
// depth name for a sampled one. The substr offsets are the lengths of those prefixes and must
// change with them.
base::Result<ir::ImageType> Lowerer::parseTextureType(const NamedType& type) {
  std::string_view name = type.Name;
  ir::ImageType img{};
  // Placeholders that sampled and depth textures keep; the storage branch overwrites both.
  img.StorageFormat = ir::StorageFormat::Unknown;
  img.StorageAccess = ir::StorageAccess::Read;
  if (name.starts_with("texture_storage_")) {
    std::string_view rest = name.substr(16);
    img.Dim = parseTextureDimSuffix(rest);
    img.Arrayed = contains(rest, "_array");
    img.Class = ir::ImageClass::Storage;
    // Both are required: the format decides the texel type, the access what calls may do.
    if (type.TypeParams.size() != 2) {
      return base::Errorf("{} needs two type parameters, a texel format and an access mode, got {}", name,
                          type.TypeParams.size());
    }
    // Format and access are plain words, not types, so they are read straight from the nodes. A
    // parameter of another form leaves a null pointer and ends in the unknown format or access
    // error.
    const auto* f = dynamic_cast<const NamedType*>(type.TypeParams[0].get());
    auto fmt = f ? LookupStorageFormat(f->Name) : std::nullopt;
    if (!fmt) return base::Errorf("unknown texel format for {}", name);
    img.StorageFormat = *fmt;
    const auto* a = dynamic_cast<const NamedType*>(type.TypeParams[1].get());
    const std::string_view access = a ? std::string_view(a->Name) : std::string_view();
    if (access == "read") {
      img.StorageAccess = ir::StorageAccess::Read;
    } else if (access == "read_write") {
      img.StorageAccess = ir::StorageAccess::ReadWrite;
    } else if (access == "write") {
      img.StorageAccess = ir::StorageAccess::Write;
    } else {
      return base::Errorf("unknown access mode for {}", name);
    }
  } else if (name.starts_with("texture_depth_")) {
    std::string_view rest = name.substr(14);
    img.Dim = parseTextureDimSuffix(rest);
    img.Arrayed = contains(rest, "_array");
    img.Class = ir::ImageClass::Depth;
    img.Multisampled = contains(rest, "multisampled");
    if (!type.TypeParams.empty()) return base::Errorf("{} takes no type parameters", name);
  } else {
    if (name.starts_with("texture_multisampled_")) {
      img.Dim = parseTextureDimSuffix(name.substr(21));
      img.Multisampled = true;
    } else {
      // Callers pass names longer than 7 characters, so an offset of 8 is at most the length and
      // substr does not throw.
      std::string_view rest = name.substr(8);
      img.Dim = parseTextureDimSuffix(rest);
      img.Arrayed = contains(rest, "_array");
    }
    img.Class = ir::ImageClass::Sampled;
    // The texel type decides what loads and gathers return.
    const auto* texel = type.TypeParams.size() == 1 ? dynamic_cast<const NamedType*>(type.TypeParams[0].get()) : nullptr;
    if (!texel || !texel->TypeParams.empty() ||
        (texel->Name != "f32" && texel->Name != "i32" && texel->Name != "u32")) {
      return base::Errorf("{} needs one texel type parameter: f32, i32 or u32", name);
    }
    // f32 sets nothing and relies on the default SampledKind of ImageType, so changing that
    // default would change float textures.
    if (texel->Name == "i32") img.SampledKind = ir::ScalarKind::Sint;
    if (texel->Name == "u32") img.SampledKind = ir::ScalarKind::Uint;
  }
  return img;
}

// Fills in the parameter a constructor left out: vec3 with an f32 scalar becomes vec3<f32>. A name
// with a bad size digit falls through to the error at the end.
base::Result<ir::TypeHandle> Lowerer::inferConstructorTypeFromScalar(const NamedType& type, ir::ScalarType scalar) {
  const std::string& n = type.Name;
  if (n.size() == 4 && n.starts_with("vec")) {
    if (auto size = sizeDigit(n[3])) return registerType("", ir::VectorType{*size, scalar});
  }
  if (n.size() == 6 && n.starts_with("mat") && n[4] == 'x') {
    auto c = sizeDigit(n[3]);
    auto r = sizeDigit(n[5]);
    if (c && r) return registerType("", ir::MatrixType{*c, *r, scalar});
  }
  return base::Errorf("cannot infer type for {}", n);
}

// A recorded handle is returned as it is; a type held inline is registered first to get one.
// Unlike exprInner, this keeps a pointer type as a pointer.
base::Result<ir::TypeHandle> Lowerer::inferTypeFromExpression(ir::ExpressionHandle h) {
  if (h.Index() >= currentFunc.ExpressionTypes.size()) return base::Errorf("expression {} has no resolved type", h);
  const ir::TypeResolution& r = currentFunc.ExpressionTypes[h.Index()];
  if (r.Handle) return *r.Handle;
  if (std::holds_alternative<std::monostate>(r.Value)) return base::Errorf("expression {} has empty type resolution", h);
  return registerType("", r.Value);
}

// Has three outcomes: an error for a handle outside the table, an empty optional when no type was
// recorded, and otherwise the type itself.
base::Result<std::optional<ir::TypeInner>> Lowerer::resolveTypeInner(const ir::TypeResolution& res) const {
  std::optional<ir::TypeInner> inner;
  if (res.Handle) {
    const ir::TypeInner* t = typeInner(*res.Handle);
    if (!t) return base::Errorf("type handle {} out of range", *res.Handle);
    inner = *t;
  } else if (!std::holds_alternative<std::monostate>(res.Value)) {
    inner = res.Value;
  } else {
    return std::optional<ir::TypeInner>();
  }
  // Removes one level of pointer, so an expression that refers to a variable is judged by the type
  // of the value stored there.
  if (const auto* p = std::get_if<ir::PointerType>(&*inner)) {
    const ir::TypeInner* b = typeInner(p->Base);
    if (!b) return base::Errorf("pointer base type {} out of range", p->Base);
    inner = *b;
  }
  return inner;
}

// Folds errors and unrecorded types into nullopt, so callers must decide what an unknown type
// means. The result is a copy, and pointers into it stay valid while further expressions are
// lowered.
std::optional<ir::TypeInner> Lowerer::exprInner(ir::ExpressionHandle h) const {
  if (h.Index() >= currentFunc.ExpressionTypes.size()) return std::nullopt;
  auto r = resolveTypeInner(currentFunc.ExpressionTypes[h.Index()]);
  if (!r) return std::nullopt;
  return *r;
}

// Descends to the component scalar: array<vec4<f32>, 3> leads to vec4<f32> and then f32. Types
// without a single scalar, such as structs, samplers and images, give nullopt.
std::optional<ir::ScalarType> Lowerer::scalarOf(const ir::Module& m, const ir::TypeInner& inner) {
  if (const auto* s = std::get_if<ir::ScalarType>(&inner)) return *s;
  if (const auto* v = std::get_if<ir::VectorType>(&inner)) return v->Scalar;
  if (const auto* mt = std::get_if<ir::MatrixType>(&inner)) return mt->Scalar;
  if (const auto* a = std::get_if<ir::AtomicType>(&inner)) return a->Scalar;
  if (const auto* arr = std::get_if<ir::ArrayType>(&inner)) {
    // Arrays of arrays are bounded by the type nesting limit.
    if (const ir::Type* e = ir::At(m.Types, arr->Base)) return scalarOf(m, e->Inner);
  }
  if (const auto* p = std::get_if<ir::PointerType>(&inner)) {
    if (const ir::Type* e = ir::At(m.Types, p->Base)) return scalarOf(m, e->Inner);
  }
  return std::nullopt;
}

// The hint is the scalar an abstract literal should take; nullopt leaves the literal without one.
ScalarHint Lowerer::hintFor(ir::TypeHandle h) const {
  const ir::TypeInner* t = typeInner(h);
  return t ? scalarOf(*module, *t) : std::nullopt;
}

// A pointer needs no care here, as exprInner has already replaced it with its pointee.
ScalarHint Lowerer::hintForExpr(ir::ExpressionHandle h) const {
  auto t = exprInner(h);
  return t ? scalarOf(*module, *t) : std::nullopt;
}

}  // namespace qelm::wgsl
