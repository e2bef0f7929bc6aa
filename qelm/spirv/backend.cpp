// The generation driver and the module-level steps: capabilities, types, constants and
// their layout, global and entry-point interface variables, entry points and names.
#include "qelm/spirv/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

#include "qelm/spirv/emitter.h"

namespace qelm::spirv {

// Leaves code that returns a bare id or enum value and so has no way to hand back an error.
// Compile catches the exception and turns the message into an ordinary error result, so it must be
// raised only beneath Compile. Functions that end in this call need no return value after it.
void Abort(std::string message) { throw Unrecoverable{std::move(message)}; }

namespace {

using ir::ScalarKind;

}  // namespace

// The switch has no default, so a value outside the listed spaces falls through to the Abort
// below. emitGlobals and the pointer cases of emitType and emitInlineType all go through this
// mapping, which keeps a variable's class and the class of pointers to it in agreement.
StorageClass addressSpaceToStorageClass(ir::AddressSpace space) {
  switch (space) {
    case ir::AddressSpace::Function: return StorageClassFunction;
    case ir::AddressSpace::Private: return StorageClassPrivate;
    case ir::AddressSpace::WorkGroup: return StorageClassWorkgroup;
    case ir::AddressSpace::Uniform: return StorageClassUniform;
    case ir::AddressSpace::Storage: return StorageClassStorageBuffer;
    case ir::AddressSpace::PushConstant: return StorageClassPushConstant;
    case ir::AddressSpace::Handle: return StorageClassUniformConstant;
  }
  Abort(fmt::format("unknown address space: {}", static_cast<int>(space)));
}

namespace {

// The scalar kind of a storage format's texels.
ScalarKind storageFormatToScalar(ir::StorageFormat f) {
  using F = ir::StorageFormat;
  // Only the integer formats are listed. Normalized and floating-point formats both read as floats
  // in a shader and share the default, so a new integer format must be added to one of the lists
  // above it.
  switch (f) {
    case F::R8Uint: case F::R16Uint: case F::Rg8Uint: case F::R32Uint: case F::Rg16Uint: case F::Rgba8Uint:
    case F::Rgb10a2Uint: case F::Rg32Uint: case F::Rgba16Uint: case F::Rgba32Uint:
      return ScalarKind::Uint;
    case F::R8Sint: case F::R16Sint: case F::Rg8Sint: case F::R32Sint: case F::Rg16Sint: case F::Rgba8Sint:
    case F::Rg32Sint: case F::Rgba16Sint: case F::Rgba32Sint:
      return ScalarKind::Sint;
    default:
      return ScalarKind::Float;
  }
}


// These are the storage formats that the Shader capability already covers. For a storage image of
// another format, emitImageType adds StorageImageExtendedFormats.
bool isBaseStorageFormat(ImageFormat f) {
  switch (f) {
    case ImageFormatRgba32f: case ImageFormatRgba16f: case ImageFormatR32f: case ImageFormatRgba8:
    case ImageFormatRgba8Snorm: case ImageFormatRgba32i: case ImageFormatRgba16i: case ImageFormatRgba8i:
    case ImageFormatR32i: case ImageFormatRgba32ui: case ImageFormatRgba16ui: case ImageFormatRgba8ui:
    case ImageFormatR32ui:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The kind comes from a different place for each class: a storage image derives it from its
// format, a depth image is float whatever SampledKind says, and the rest use SampledKind.
// emitImageType builds both its cache key and the sampled type from this answer.
ScalarKind TexelKind(const ir::ImageType& image) {
  switch (image.Class) {
    case ir::ImageClass::Storage: return storageFormatToScalar(image.StorageFormat);
    case ir::ImageClass::Depth: return ScalarKind::Float;
    default: return image.SampledKind;
  }
}

ImageFormat StorageFormatToImageFormat(ir::StorageFormat f) {
  // Indexed by the numeric value of ir::StorageFormat, so the order must follow that enum exactly;
  // an entry added in one place alone shifts those after it. Positions 18 and 22 both give Rgba8,
  // so two IR formats can end up sharing one image type.
  static constexpr ImageFormat kFormats[] = {
      ImageFormatUnknown,   ImageFormatR8,          ImageFormatR8Snorm,     ImageFormatR8ui,       ImageFormatR8i,
      ImageFormatR16ui,     ImageFormatR16i,        ImageFormatR16f,        ImageFormatRg8,        ImageFormatRg8Snorm,
      ImageFormatRg8ui,     ImageFormatRg8i,        ImageFormatR32ui,       ImageFormatR32i,       ImageFormatR32f,
      ImageFormatRg16ui,    ImageFormatRg16i,       ImageFormatRg16f,       ImageFormatRgba8,      ImageFormatRgba8Snorm,
      ImageFormatRgba8ui,   ImageFormatRgba8i,      ImageFormatRgba8,       ImageFormatRgb10a2ui,  ImageFormatRgb10A2,
      ImageFormatR11fG11fB10f, ImageFormatRg32ui,   ImageFormatRg32i,       ImageFormatRg32f,      ImageFormatRgba16ui,
      ImageFormatRgba16i,   ImageFormatRgba16f,     ImageFormatRgba32ui,    ImageFormatRgba32i,    ImageFormatRgba32f,
      ImageFormatR16,       ImageFormatR16Snorm,    ImageFormatRg16,        ImageFormatRg16Snorm,  ImageFormatRgba16,
      ImageFormatRgba16Snorm};
  const size_t i = static_cast<size_t>(f);
  // Values past the last entry, 40, give Unknown and do not read beyond the table.
  return i < std::size(kFormats) ? kFormats[i] : ImageFormatUnknown;
}

Backend::Backend(Options options) : options_(std::move(options)) {
  typeIDs_.reserve(16);
  constantIDs_.reserve(16);
}

Backend::~Backend() = default;
Backend::Backend(Backend&&) noexcept = default;

Backend NewBackend(Options options) { return Backend(std::move(options)); }

// Brings the two ways of failing together: errors returned by compile and Unrecoverable exceptions
// thrown from deep inside it. Either way the caller gets an error result, and the half-filled
// builder is dropped. Other exception types pass through.
base::Result<std::vector<uint8_t>> Backend::Compile(const ir::Module& module) {
  base::Status st;
  try {
    st = compile(module);
  } catch (const Unrecoverable& u) {
    st = base::NewError(u.message);
  }
  if (!st) {
    builder_.reset();
    return st.error();
  }
  // SPIR-V stores an instruction's word count in the upper 16 bits of its first word, so a longer
  // instruction cannot be encoded. A struct type spends one word on that header and one on its id,
  // which leaves room for 65533 members.
  if (builder_->LongestInstruction() > 0xFFFF) {
    return base::Errorf("instruction of {} words exceeds the 65535-word limit", builder_->LongestInstruction());
  }
  return builder_->Build();
}

// Runs the steps in dependency order: types, then constants, which need types, then variables,
// which need both, then functions, which use all of these. The first error ends the run.
base::Status Backend::compile(const ir::Module& module) {
  module_ = &module;
  // The builder must exist before the first capability is added, because addCapability writes
  // straight into it.
  builder_ = std::make_unique<ModuleBuilder>(options_.Version);
  addCapability(CapabilityShader);
  // Requested capabilities pass through the same set as those found during generation, so one that
  // is asked for and later needed is still declared once.
  for (Capability c : options_.Capabilities) addCapability(c);
  glslExtID_ = builder_->AddExtInstImport("GLSL.std.450");
  builder_->SetMemoryModel(AddressingModelLogical, MemoryModelGLSL450);
  // Going by index reaches every type, but ids need not be given in that order: emitType follows a
  // handle to a later type first, and the loop then finds that type in the cache.
  for (uint32_t i = 0; i < module.Types.size(); ++i) {
    if (auto id = emitType(ir::TypeHandle(i)); !id) return id.error();
  }
  for (uint32_t i = 0; i < module.Constants.size(); ++i) {
    if (auto id = emitConstant(ir::ConstantHandle(i)); !id) return id.error();
  }
  // Needs the struct ids from the loop above. The wrapper structs made by emitGlobals do not pass
  // through here and are decorated where they are created.
  if (auto st = emitStructMemberDecorations(); !st) return st;
  if (auto st = emitGlobals(); !st) return st;
  if (auto st = emitEntryPointInterfaceVars(); !st) return st;
  // When kills are not translated to demotion, a module that contains one gets a private boolean
  // that starts as false. It has to be declared before the functions that refer to it, and its id
  // stays 0 if it is not needed, which emitEntryPoints tests.
  if (!options_.DemoteToHelper && ir::ModuleKills(module)) {
    const uint32_t type = emitScalarType(ir::kBool);
    demotedVarID_ = builder_->AddVariableWithInit(emitPointerType(StorageClassPrivate, type), StorageClassPrivate,
                                                  emitScalarConstant(ir::kBool, 0));
  }
  if (auto st = emitFunctions(); !st) return st;
  // Comes after the functions, since it names only what has an id by then.
  if (options_.Debug) emitDebugNames();
  // Comes last because it looks up function ids, which are handed out while functions are emitted.
  return emitEntryPoints();
}

void Backend::addCapability(Capability c) {
  // insert reports whether the value was new, so callers can ask for a capability wherever they
  // notice the need without repeating the declaration.
  if (usedCapabilities_.insert(c).second) builder_->AddCapability(c);
}

void Backend::addExtension(const std::string& name) {
  if (usedExtensions_.insert(name).second) builder_->AddExtension(name);
}

uint32_t Backend::getVoidType() {
  // Zero is not a valid SPIR-V id and serves as the mark for "not yet declared". Void must have a
  // single declaration, as SPIR-V forbids repeating such a type.
  if (voidTypeID_ == 0) voidTypeID_ = builder_->AddTypeVoid();
  return voidTypeID_;
}

// ---------------------------------------------------------------------------------
// Types

base::Result<uint32_t> Backend::arrayLength(uint32_t count) { return constU32(count); }

// Returns the id for a type handle, declaring the type and everything it depends on at first use.
// Operands are emitted by recursion before the type itself, since SPIR-V wants them defined
// earlier in the module.
base::Result<uint32_t> Backend::emitType(ir::TypeHandle h) {
  if (auto it = typeIDs_.find(h.Index()); it != typeIDs_.end()) return it->second;
  const ir::Type* type = ir::At(module_->Types, h);
  if (type == nullptr) return base::Errorf("type handle {} out of range", h);
  // Operands come before their users; a cycle (which no front end builds) or a chain
  // deeper than the nesting limit is refused rather than followed.
  if (typesInProgress_.contains(h.Index())) return base::Errorf("type {} refers to itself", h);
  // The set holds the handles on the current recursion path, so its size is the nesting depth, and
  // one set serves both the cycle test and the limit.
  if (typesInProgress_.size() >= static_cast<size_t>(kMaxNesting)) return base::Errorf("types nest too deeply");
  typesInProgress_.insert(h.Index());
  // Takes the handle off the path on each way out, early error returns and exceptions included. If
  // it stayed, a later use of the same type would be mistaken for a cycle.
  struct Done {
    std::unordered_set<uint32_t>& set;
    uint32_t key;
    ~Done() { set.erase(key); }
  } done{typesInProgress_, h.Index()};

  base::Result<uint32_t> id = std::visit(
      Overloaded{
          [&](const ir::ScalarType& s) -> base::Result<uint32_t> { return emitScalarType(s); },
          [&](const ir::VectorType& v) -> base::Result<uint32_t> {
            // Unlike a module type, the component has no handle here, so it is declared by shape
            // and shared through the scalar cache.
            return emitVectorType(emitScalarType(v.Scalar), static_cast<uint32_t>(v.Size));
          },
          [&](const ir::MatrixType& m) -> base::Result<uint32_t> {
            return emitMatrixType(emitVectorType(emitScalarType(m.Scalar), static_cast<uint32_t>(m.Rows)),
                                  static_cast<uint32_t>(m.Columns));
          },
          [&](const ir::ArrayType& a) -> base::Result<uint32_t> {
            auto elem = emitType(a.Base);
            if (!elem) return elem;
            uint32_t arr;
            // The length is itself a constant instruction, so constU32 runs before the array is
            // declared. An array without a constant size becomes a runtime array.
            if (a.Size.Constant) {
              arr = builder_->AddTypeArray(*elem, constU32(*a.Size.Constant));
            } else {
              arr = builder_->AddTypeRuntimeArray(*elem);
            }
            // A stride of 0 means that no layout is recorded. Otherwise the decoration belongs to
            // the array's id, which is why emitTypeNoLayout has to declare a separate array to be
            // rid of it.
            if (a.Stride != 0) {
              const uint32_t stride[] = {a.Stride};
              builder_->AddDecorate(arr, DecorationArrayStride, stride);
            }
            return arr;
          },
          [&](const ir::StructType& s) -> base::Result<uint32_t> {
            // Only the member types are declared here. Offsets, matrix layout and member names
            // follow in emitStructMemberDecorations once all types have ids.
            std::vector<uint32_t> members;
            members.reserve(s.Members.size());
            for (const ir::StructMember& m : s.Members) {
              auto id = emitType(m.Type);
              if (!id) return id;
              members.push_back(*id);
            }
            return builder_->AddTypeStruct(members);
          },
          [&](const ir::PointerType& p) -> base::Result<uint32_t> {
            auto base = emitType(p.Base);
            if (!base) return base;
            return emitPointerType(addressSpaceToStorageClass(p.Space), *base);
          },
          [&](const ir::SamplerType&) -> base::Result<uint32_t> {
            // Samplers with different settings in the IR share one declaration, because
            // OpTypeSampler has no operands to tell them apart.
            if (samplerTypeID_ == 0) {
              InstructionBuilder& ib = builder_->NewIB();
              samplerTypeID_ = builder_->AllocID();
              ib.AddWord(samplerTypeID_);
              builder_->AppendType(ib.Build(OpTypeSampler));
            }
            return samplerTypeID_;
          },
          [&](const ir::ImageType& image) -> base::Result<uint32_t> { return emitImageType(image); },
          [&](const ir::AtomicType& a) -> base::Result<uint32_t> { return emitScalarType(a.Scalar); },
          [&](const ir::BindingArrayType& a) -> base::Result<uint32_t> {
            // Differs from the ordinary array above in that no stride is written.
            auto elem = emitType(a.Base);
            if (!elem) return elem;
            if (a.Size) return builder_->AddTypeArray(*elem, constU32(*a.Size));
            return builder_->AddTypeRuntimeArray(*elem);
          },
          [&](const auto&) -> base::Result<uint32_t> {
            return base::Errorf("unsupported type: {}", ir::TypeName(type->Inner));
          },
      },
      type->Inner);
  // Stored after the visit and only on success, so a type that failed has no id that a later
  // lookup could pick up.
  if (id) typeIDs_[h.Index()] = *id;
  return id;
}

// Declares an outermost array afresh, without ArrayStride, and does not enter it in typeIDs_, so
// the decorated version stays the one that emitType returns. Its element still comes from
// emitType, and types other than arrays go there unchanged. emitGlobals uses it for workgroup
// variables.
base::Result<uint32_t> Backend::emitTypeNoLayout(ir::TypeHandle h) {
  const ir::Type* type = ir::At(module_->Types, h);
  const auto* a = type ? std::get_if<ir::ArrayType>(&type->Inner) : nullptr;
  if (a == nullptr) return emitType(h);
  auto elem = emitType(a->Base);
  if (!elem) return elem;
  if (a->Size.Constant) return builder_->AddTypeArray(*elem, constU32(*a->Size.Constant));
  return builder_->AddTypeRuntimeArray(*elem);
}

uint32_t Backend::emitScalarType(ir::ScalarType s) {
  // Booleans have no width in SPIR-V: one declaration serves them all.
  const uint32_t key = (s.Kind == ScalarKind::Bool ? 1u : s.Width) | static_cast<uint32_t>(s.Kind) << 8;
  if (auto it = scalarTypeIDs_.find(key); it != scalarTypeIDs_.end()) return it->second;
  uint32_t id = 0;
  switch (s.Kind) {
    case ScalarKind::Float:
      // The width is checked before anything is declared. 16-bit and 64-bit floats each need a
      // capability of their own, while 32-bit floats need none.
      if (s.Width != 2 && s.Width != 4 && s.Width != 8) Abort(fmt::format("unsupported float width: {}", s.Width));
      if (s.Width == 2) addCapability(CapabilityFloat16);
      if (s.Width == 8) addCapability(CapabilityFloat64);
      id = builder_->AddTypeFloat(8u * s.Width);
      break;
    case ScalarKind::Sint:
    case ScalarKind::Uint:
      if (s.Width != 1 && s.Width != 2 && s.Width != 4 && s.Width != 8) {
        Abort(fmt::format("unsupported integer width: {}", s.Width));
      }
      if (s.Width == 1) addCapability(CapabilityInt8);
      if (s.Width == 2) addCapability(CapabilityInt16);
      if (s.Width == 8) addCapability(CapabilityInt64);
      // The second argument is the signedness, so i32 and u32 become two distinct types.
      id = builder_->AddTypeInt(8u * s.Width, s.Kind == ScalarKind::Sint);
      break;
    case ScalarKind::Bool:
      id = builder_->AddTypeBool();
      break;
    default:
      Abort(fmt::format("unknown scalar kind: {}", static_cast<int>(s.Kind)));
  }
  scalarTypeIDs_[key] = id;
  return id;
}

// Shares one declaration per component and size, as SPIR-V forbids declaring the same vector type
// twice. The count sits in the low 8 bits and the component id above: id 5 with count 4 gives 4 |
// 1280 = 1284.
uint32_t Backend::emitVectorType(uint32_t component, uint32_t count) {
  const uint32_t key = count | component << 8;
  // A single lookup either finds the id or reserves a slot holding 0, which the next line fills.
  // emitMatrixType, emitPointerType and getFuncType work the same way.
  auto [it, fresh] = vectorTypeIDs_.try_emplace(key, 0);
  if (fresh) it->second = builder_->AddTypeVector(component, count);
  return it->second;
}

// column is the id of the column vector type, so the row count is already part of the key through
// that id.
uint32_t Backend::emitMatrixType(uint32_t column, uint32_t count) {
  const uint32_t key = count | column << 8;
  auto [it, fresh] = matrixTypeIDs_.try_emplace(key, 0);
  if (fresh) it->second = builder_->AddTypeMatrix(column, count);
  return it->second;
}

// The storage class is part of the type, so it takes the upper 32 bits of the key, with the
// pointee id below. Sharing matters for correctness: two pointer types with different ids count as
// different types even if their operands agree, and a use would then not match its declaration.
uint32_t Backend::emitPointerType(StorageClass sc, uint32_t base) {
  const uint64_t key = base | uint64_t{sc} << 32;
  auto [it, fresh] = pointerTypeIDs_.try_emplace(key, 0);
  if (fresh) it->second = builder_->AddTypePointer(sc, base);
  return it->second;
}

uint32_t Backend::emitImageType(const ir::ImageType& image) {
  const ScalarKind kind = TexelKind(image);
  // A concrete format is given only for storage images; sampled and depth images leave it Unknown.
  const ImageFormat format =
      image.Class == ir::ImageClass::Storage ? StorageFormatToImageFormat(image.StorageFormat) : ImageFormatUnknown;
  // Packs the whole shape into one number: dimension in bits 0 to 2, arrayed in bit 3,
  // multisampled in bit 4, class in bits 5 to 7, format from bit 8 and texel kind from bit 16.
  // Read or write access is left out, because emitGlobals puts it on the variable, so images that
  // differ in access alone share a type.
  const uint64_t key = (static_cast<uint64_t>(image.Dim) & 7) | uint64_t{image.Arrayed} << 3 |
                       uint64_t{image.Multisampled} << 4 | (static_cast<uint64_t>(image.Class) & 7) << 5 |
                       uint64_t{format} << 8 | static_cast<uint64_t>(kind) << 16;
  if (auto it = imageTypeIDs_.find(key); it != imageTypeIDs_.end()) return it->second;
  // The component type of texels is always 32 bits wide here, whatever the storage format packs.
  // It is declared first, as the image type refers to its id.
  const uint32_t sampled = emitScalarType({kind, 4});
  const bool storage = image.Class == ir::ImageClass::Storage;
  uint32_t dim = Dim2D;
  switch (image.Dim) {
    case ir::ImageDimension::Dim1D:
      dim = Dim1D;
      addCapability(storage ? CapabilityImage1D : CapabilitySampled1D);
      break;
    case ir::ImageDimension::Dim2D: dim = Dim2D; break;
    case ir::ImageDimension::Dim3D: dim = Dim3D; break;
    case ir::ImageDimension::DimCube:
      dim = DimCube;
      // A plain cube needs no further capability; only cube arrays do, and which one depends on
      // whether the image is storage or sampled.
      if (image.Arrayed) addCapability(storage ? CapabilityImageCubeArray : CapabilitySampledCubeArray);
      break;
  }
  if (storage && image.Multisampled) {
    addCapability(CapabilityStorageImageMultisample);
    if (image.Arrayed) addCapability(CapabilityImageMSArray);
  }
  if (storage && !isBaseStorageFormat(format)) addCapability(CapabilityStorageImageExtendedFormats);
  // The depth operand is 1 for a depth image and 0 for one that is not; 2 means that nothing is
  // said about it and remains only for a class the switch does not list.
  uint32_t depth = 2;
  switch (image.Class) {
    case ir::ImageClass::Sampled: depth = 0; break;
    case ir::ImageClass::Depth: depth = 1; break;
    case ir::ImageClass::Storage: depth = 0; break;
  }
  InstructionBuilder& ib = builder_->NewIB();
  const uint32_t id = builder_->AllocID();
  // The words follow the operand order of OpTypeImage: id, sampled type, dimension, depth,
  // arrayed, multisampled, sampled, format. In the sampled word, 1 means use with a sampler and 2
  // means storage access.
  ib.AddWord(id).AddWord(sampled).AddWord(dim).AddWord(depth).AddWord(image.Arrayed ? 1 : 0);
  ib.AddWord(image.Multisampled ? 1 : 0).AddWord(storage ? 2 : 1).AddWord(format);
  builder_->AppendType(ib.Build(OpTypeImage));
  imageTypeIDs_[key] = id;
  return id;
}

// The image's id is a sufficient key, because emitImageType already gives equal shapes the same
// id.
uint32_t Backend::getSampledImageType(const ir::ImageType& image) {
  const uint32_t imageID = emitImageType(image);
  auto [it, fresh] = sampledImageTypeIDs_.try_emplace(imageID, 0);
  if (fresh) {
    InstructionBuilder& ib = builder_->NewIB();
    it->second = builder_->AllocID();
    ib.AddWord(it->second).AddWord(imageID);
    builder_->AppendType(ib.Build(OpTypeSampledImage));
  }
  return it->second;
}

uint32_t Backend::getFuncType(uint32_t ret, const std::vector<uint32_t>& params) {
  // Joins the return type and the parameter types with underscores. The separator matters: return
  // type 2 with parameters 5 and 12 gives "2_5_12", while parameters 51 and 2 give "2_51_2";
  // without it both would read "2512" and share one wrong function type.
  std::string key = std::to_string(ret);
  for (uint32_t p : params) {
    key += '_';
    key += std::to_string(p);
  }
  auto [it, fresh] = funcTypeIDs_.try_emplace(std::move(key), 0);
  if (fresh) it->second = builder_->AddTypeFunction(ret, params);
  return it->second;
}

// Declares a type that has a shape but no handle, as happens for the results of expressions.
// Scalars, vectors, matrices and pointers are fully described by their operands and can be found
// again through the caches. Arrays and structs carry strides and offsets tied to a module type, so
// they and the other kinds are refused.
base::Result<uint32_t> Backend::emitInlineType(const ir::TypeInner& inner) {
  if (const auto* s = std::get_if<ir::ScalarType>(&inner)) return emitScalarType(*s);
  if (const auto* v = std::get_if<ir::VectorType>(&inner)) {
    return emitVectorType(emitScalarType(v->Scalar), static_cast<uint32_t>(v->Size));
  }
  if (const auto* m = std::get_if<ir::MatrixType>(&inner)) {
    return emitMatrixType(emitVectorType(emitScalarType(m->Scalar), static_cast<uint32_t>(m->Rows)),
                          static_cast<uint32_t>(m->Columns));
  }
  if (const auto* p = std::get_if<ir::PointerType>(&inner)) {
    // Only the pointer itself lacks a handle. Its base has one, so the pointee gets the same id as
    // the declared type, layout included.
    auto base = emitType(p->Base);
    if (!base) return base::Errorf("failed to emit pointer base type: {}", base.error());
    return emitPointerType(addressSpaceToStorageClass(p->Space), *base);
  }
  return base::Errorf("cannot emit inline type: {} (should be in module types)", ir::TypeName(inner));
}

// The handle wins when there is one, so the expression shares its id with the declared type. Going
// by shape would fail for structs and arrays, which emitInlineType refuses.
base::Result<uint32_t> Backend::resolveTypeResolution(const ir::TypeResolution& r) {
  if (r.Handle) {
    auto id = emitType(*r.Handle);
    if (!id) return base::Errorf("failed to emit type handle {}: {}", *r.Handle, id.error());
    return id;
  }
  return emitInlineType(r.Value);
}

namespace {

// The first matrix with two-row columns inside type h (itself, or in its members and
// elements), spelled "matCx2<fN>", with its column stride in bytes: WGSL places these
// columns 2 scalars apart, which a uniform buffer allows only under the standard layout.
struct TwoRow {
  std::string name;
  uint32_t stride = 0;
};
std::optional<TwoRow> TwoRowMatrix(const ir::Module& module, ir::TypeHandle h, int depth = 0) {
  const ir::Type* t = ir::At(module.Types, h);
  // A handle that leads nowhere or nesting beyond the limit ends the search with no result; the
  // limit also stops a cycle.
  if (t == nullptr || depth >= kMaxNesting) return std::nullopt;
  if (const auto* m = std::get_if<ir::MatrixType>(&t->Inner)) {
    // Three-row and four-row matrices are spaced 4 scalars apart and raise no conflict, so the
    // search of this branch ends here.
    if (m->Rows != ir::VectorSize::Vec2) return std::nullopt;
    // For three columns of two 4-byte floats this gives the name "mat3x2<f32>" and a stride of 8
    // bytes.
    return TwoRow{fmt::format("mat{}x2<f{}>", static_cast<int>(m->Columns), 8 * m->Scalar.Width), 2u * m->Scalar.Width};
  }
  if (const auto* a = std::get_if<ir::ArrayType>(&t->Inner)) return TwoRowMatrix(module, a->Base, depth + 1);
  if (const auto* s = std::get_if<ir::StructType>(&t->Inner)) {
    for (const auto& member : s->Members) {
      // Goes depth first in member order, so the error in emitGlobals names the first offending
      // matrix even if there are several.
      if (auto found = TwoRowMatrix(module, member.Type, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// SPIR-V wants the column order and stride on the struct member that holds the matrix, not on the
// matrix type. The loop therefore looks through arrays down to the innermost element, and a member
// that ends in something else gets no decoration.
void Backend::addMatrixLayout(uint32_t structID, uint32_t member, ir::TypeHandle type) {
  // A matrix member, or an array (of arrays) of matrices, carries the matrix layout.
  const ir::Type* t = ir::At(module_->Types, type);
  for (int guard = 0; t != nullptr && guard < kMaxNesting; ++guard) {
    if (const auto* a = std::get_if<ir::ArrayType>(&t->Inner)) {
      t = ir::At(module_->Types, a->Base);
      continue;
    }
    if (const auto* m = std::get_if<ir::MatrixType>(&t->Inner)) {
      // Columns are spaced as WGSL lays them out: a three-row column takes four slots.
      const uint32_t rows = m->Rows == ir::VectorSize::Vec2 ? 2 : 4;
      // Gives 8 bytes for a two-row f32 matrix and 16 for three or four rows.
      const uint32_t stride[] = {rows * m->Scalar.Width};
      builder_->AddMemberDecorate(structID, member, DecorationColMajor);
      builder_->AddMemberDecorate(structID, member, DecorationMatrixStride, stride);
    }
    return;
  }
}

// Decorates each struct of the module by its handle, so every member gets its byte offset whether
// or not the struct is ever used in a buffer. Types that are not structs are skipped.
base::Status Backend::emitStructMemberDecorations() {
  for (uint32_t i = 0; i < module_->Types.size(); ++i) {
    const auto* s = std::get_if<ir::StructType>(&module_->Types[i].Inner);
    auto it = typeIDs_.find(i);
    if (s == nullptr || it == typeIDs_.end()) continue;
    for (uint32_t m = 0; m < s->Members.size(); ++m) {
      // The offset is taken from the IR as it stands; nothing is computed or aligned here.
      const uint32_t offset[] = {s->Members[m].Offset};
      builder_->AddMemberDecorate(it->second, m, DecorationOffset, offset);
      addMatrixLayout(it->second, m, s->Members[m].Type);
      if (options_.Debug && !s->Members[m].Name.empty()) {
        builder_->AddMemberName(it->second, m, s->Members[m].Name);
      }
    }
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------------
// Constants

uint32_t Backend::constU32(uint32_t v) {
  // The integer type is requested first and so precedes the constant. Array lengths and the zero
  // index of one-element arrays come from here.
  const uint32_t words[] = {v};
  return builder_->AddConstant(emitScalarType({ScalarKind::Uint, 4}), words);
}

// bits is a raw pattern, not a number to convert: a 4-byte float of 1.0 arrives as 0x3F800000. The
// type decides how many words the constant takes and how the unused upper bits are filled.
uint32_t Backend::emitScalarConstant(ir::ScalarType type, uint64_t bits) {
  const uint32_t typeID = emitScalarType(type);
  switch (type.Kind) {
    case ScalarKind::Sint:
    case ScalarKind::Uint: {
      // 64-bit literals take two words, the low one first: 0x100000002 becomes the words 2 and 1.
      if (type.Width == 8) {
        const uint32_t words[] = {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
        return builder_->AddConstant(typeID, words);
      }
      uint32_t low = static_cast<uint32_t>(bits);
      // Narrow literals take the low bits, sign-extended for signed types.
      if (type.Width < 4) {
        // Moves the wanted bits to the top and back down, so that the second shift fills the rest.
        // For width 1 the shift is 24: the pattern 0xFF becomes 0xFFFFFFFF for a signed type,
        // which is -1, and stays 0xFF, or 255, for an unsigned one.
        const uint32_t shift = 32 - 8u * type.Width;
        low = type.Kind == ScalarKind::Sint ? static_cast<uint32_t>(static_cast<int32_t>(low << shift) >> shift)
                                            : (low << shift) >> shift;
      }
      const uint32_t words[] = {low};
      return builder_->AddConstant(typeID, words);
    }
    case ScalarKind::Float: {
      if (type.Width == 8) {
        const uint32_t words[] = {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
        return builder_->AddConstant(typeID, words);
      }
      if (type.Width == 2) {
        // A half constant holds its 16-bit pattern in the low bits of Bits.
        const uint32_t words[] = {static_cast<uint32_t>(bits & 0xFFFF)};
        return builder_->AddConstant(typeID, words);
      }
      const uint32_t words[] = {static_cast<uint32_t>(bits)};
      return builder_->AddConstant(typeID, words);
    }
    case ScalarKind::Bool: {
      // Boolean constants have no literal word; the opcode itself carries the value, and any
      // nonzero pattern counts as true. The instruction joins the types because SPIR-V keeps
      // types, constants and global variables in one section.
      InstructionBuilder& ib = builder_->NewIB();
      const uint32_t id = builder_->AllocID();
      ib.AddWord(typeID).AddWord(id);
      builder_->AppendType(ib.Build(bits != 0 ? OpConstantTrue : OpConstantFalse));
      return id;
    }
  }
  Abort(fmt::format("unknown scalar kind: {}", static_cast<int>(type.Kind)));
}

// Builds a constant with the same value in each component. For a vector, one scalar constant is
// made and its id repeated, three times for a vec3. Other shapes are refused.
base::Result<uint32_t> Backend::splatConstant(const ir::TypeInner& shape, uint64_t bits) {
  if (const auto* s = std::get_if<ir::ScalarType>(&shape)) return emitScalarConstant(*s, bits);
  if (const auto* v = std::get_if<ir::VectorType>(&shape)) {
    const uint32_t c = emitScalarConstant(v->Scalar, bits);
    std::vector<uint32_t> parts(static_cast<size_t>(v->Size), c);
    auto type = emitInlineType(shape);
    if (!type) return type;
    return builder_->AddConstantComposite(*type, parts);
  }
  return base::Errorf("expected a scalar or vector, got {}", ir::TypeName(shape));
}

// Returns the id of a module constant, emitting it at first use. compile goes through the
// constants by rising index, so the parts of a composite are normally in the cache already, and
// the recursion and its depth limit matter little on that path.
base::Result<uint32_t> Backend::emitConstant(ir::ConstantHandle h, int depth) {
  if (auto it = constantIDs_.find(h.Index()); it != constantIDs_.end()) return it->second;
  const ir::Constant* c = ir::At(module_->Constants, h);
  if (c == nullptr) return base::Errorf("constant not found: {}", h);
  if (depth > kMaxNesting) return base::Errorf("constant {} nests too deeply", h);
  // The type goes first, since the constant instruction names its id.
  auto type = emitType(c->Type);
  if (!type) return type;
  base::Result<uint32_t> id = std::visit(
      Overloaded{
          [&](const ir::ScalarValue& v) -> base::Result<uint32_t> {
            const ir::Type* t = ir::At(module_->Types, c->Type);
            const auto* s = t ? std::get_if<ir::ScalarType>(&t->Inner) : nullptr;
            if (s == nullptr) return base::Errorf("scalar constant {} has a non-scalar type", h);
            return emitScalarConstant(*s, v.Bits);
          },
          [&](const ir::CompositeValue& v) -> base::Result<uint32_t> {
            std::vector<uint32_t> parts;
            parts.reserve(v.Components.size());
            for (ir::ConstantHandle part : v.Components) {
              // Parts must have a smaller index than the composite: constant 4 may use 0 to 3.
              // This rules out a constant that contains itself, directly or through others, so the
              // recursion must end.
              if (part.Index() >= h.Index()) return base::Errorf("constant {} refers to a later constant", h);
              auto id = emitConstant(part, depth + 1);
              if (!id) return id;
              parts.push_back(*id);
            }
            return builder_->AddConstantComposite(*type, parts);
          },
      },
      c->Value);
  if (id) constantIDs_[h.Index()] = *id;
  return id;
}

// ---------------------------------------------------------------------------------
// Global variables

base::Status Backend::emitGlobals() {
  // A struct that is also a member or element of another type cannot carry Block
  // (Block structs may not nest): globals of such a type get a wrapper of their own.
  std::unordered_set<uint32_t> nested;
  // Collects each type handle that some struct member or array element refers to, whether or not a
  // variable uses the outer type. It has to be complete before the first global is handled, as the
  // choice between Block and wrapper rests on it.
  for (const ir::Type& t : module_->Types) {
    if (const auto* s = std::get_if<ir::StructType>(&t.Inner)) {
      for (const auto& m : s->Members) nested.insert(m.Type.Index());
    } else if (const auto* a = std::get_if<ir::ArrayType>(&t.Inner)) {
      nested.insert(a->Base.Index());
    }
  }
  for (uint32_t i = 0; i < module_->GlobalVariables.size(); ++i) {
    const ir::GlobalVariable& g = module_->GlobalVariables[i];
    const ir::Type* type = ir::At(module_->Types, g.Type);
    if (type == nullptr) return base::Errorf("global variable {}: type handle {} out of range", base::Quote(g.Name), g.Type);
    // Refused here with a message that names the variable and the matrix, because the columns
    // would break the 16-byte stride rule for uniform buffers. With the option set, the tighter
    // layout is emitted as it is.
    if (g.Space == ir::AddressSpace::Uniform && !options_.UniformBufferStandardLayout) {
      if (auto m = TwoRowMatrix(*module_, g.Type)) {
        return base::Errorf(
            "uniform buffer {}: {} cannot be laid out as WGSL places it (columns {} bytes apart) without the "
            "uniformBufferStandardLayout device feature",
            base::Quote(g.Name), m->name, m->stride);
      }
    }
    const StorageClass sc = addressSpaceToStorageClass(g.Space);
    // Workgroup memory is not shared with the host, so an array there is declared without its
    // stride.
    auto varType = g.Space == ir::AddressSpace::WorkGroup ? emitTypeNoLayout(g.Type) : emitType(g.Type);
    if (!varType) return varType.error();
    uint32_t typeID = *varType;
    const bool buffer = g.Space == ir::AddressSpace::Uniform || g.Space == ir::AddressSpace::Storage ||
                        g.Space == ir::AddressSpace::PushConstant;
    if (buffer) {
      const bool isStruct = std::holds_alternative<ir::StructType>(type->Inner);
      if (isStruct && !nested.contains(g.Type.Index())) {
        // Several variables may share one struct type, and the set keeps Block from being written
        // on it twice.
        if (blockDecoratedTypes_.insert(typeID).second) builder_->AddDecorate(typeID, DecorationBlock);
      } else {
        const uint32_t members[] = {typeID};
        // Puts the value in a new struct as its single member at offset 0, since a buffer's outer
        // type has to be a Block struct. This also serves buffers whose type is an array, vector
        // or scalar. The wrapper is made anew for each such variable.
        const uint32_t wrapper = builder_->AddTypeStruct(members);
        const uint32_t zero[] = {0};
        builder_->AddDecorate(wrapper, DecorationBlock);
        builder_->AddMemberDecorate(wrapper, 0, DecorationOffset, zero);
        addMatrixLayout(wrapper, 0, g.Type);
        // Records by global index that the value sits one level deeper, so an access to it needs
        // an extra index 0.
        wrappedStorageVars_.insert(i);
        typeID = wrapper;
      }
    }
    const uint32_t ptr = emitPointerType(sc, typeID);
    // Holds the type the variable really has in the output, which is the wrapper where one was
    // made and not the type that the handle maps to.
    globalVarTypeIDs_[i] = typeID;
    uint32_t id;
    // Three cases: an explicit initializer, a private variable without one, which gets a null
    // constant of its type, and the rest, which are declared without an initial value.
    if (g.Init) {
      auto init = emitConstant(*g.Init);
      if (!init) return init.error();
      id = builder_->AddVariableWithInit(ptr, sc, *init);
    } else if (g.Space == ir::AddressSpace::Private) {
      // WGSL variables without initialiser start at zero.
      id = builder_->AddVariableWithInit(ptr, sc, builder_->AddConstantNull(typeID));
    } else {
      id = builder_->AddVariable(ptr, sc);
    }
    globalIDs_[i] = id;
    // Group and binding go on the variable, not its type, so variables of one type can sit at
    // different bindings.
    if (g.Binding) {
      const uint32_t group[] = {g.Binding->Group};
      const uint32_t binding[] = {g.Binding->Binding};
      builder_->AddDecorate(id, DecorationDescriptorSet, group);
      builder_->AddDecorate(id, DecorationBinding, binding);
    }
    // SPIR-V states access by what is forbidden: a write-only image is NonReadable and a read-only
    // one NonWritable. An image with both kinds of access gets neither.
    if (const auto* image = std::get_if<ir::ImageType>(&type->Inner); image && image->Class == ir::ImageClass::Storage) {
      if (image->StorageAccess == ir::StorageAccess::Write) builder_->AddDecorate(id, DecorationNonReadable);
      if (image->StorageAccess == ir::StorageAccess::Read) builder_->AddDecorate(id, DecorationNonWritable);
    }
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------------
// Entry-point interface

namespace {

BuiltIn builtinToSPIRV(ir::BuiltinValue b, bool input) {
  using B = ir::BuiltinValue;
  // Direction matters for the position alone: a vertex shader writes Position, while a fragment
  // shader reads the pixel coordinate as FragCoord.
  switch (b) {
    case B::Position: return input ? BuiltInFragCoord : BuiltInPosition;
    case B::VertexIndex: return BuiltInVertexIndex;
    case B::InstanceIndex: return BuiltInInstanceIndex;
    case B::FrontFacing: return BuiltInFrontFacing;
    case B::FragDepth: return BuiltInFragDepth;
    case B::SampleIndex: return BuiltInSampleId;
    case B::SampleMask: return BuiltInSampleMask;
    case B::LocalInvocationID: return BuiltInLocalInvocationId;
    case B::LocalInvocationIndex: return BuiltInLocalInvocationIndex;
    case B::GlobalInvocationID: return BuiltInGlobalInvocationId;
    case B::WorkGroupID: return BuiltInWorkgroupId;
    case B::NumWorkGroups: return BuiltInNumWorkgroups;
  }
  Abort(fmt::format("unknown built-in value: {}", static_cast<int>(b)));
}

// Tells whether a value has integer components, as a scalar or a vector. interfaceVariable uses it
// to decide on Flat, because integers have no interpolated form.
bool isIntegerShape(const ir::TypeInner& inner) {
  if (const auto* s = std::get_if<ir::ScalarType>(&inner)) return s->Kind == ScalarKind::Sint || s->Kind == ScalarKind::Uint;
  if (const auto* v = std::get_if<ir::VectorType>(&inner)) {
    return v->Scalar.Kind == ScalarKind::Sint || v->Scalar.Kind == ScalarKind::Uint;
  }
  return false;
}

}  // namespace

// Declares one input or output variable for a bound value and decorates it by its binding. The
// stage and the direction together decide on interpolation. The caller records the returned id,
// which functions later load from or store to.
base::Result<uint32_t> Backend::interfaceVariable(ir::TypeHandle type, const ir::Binding& binding, StorageClass sc,
                                                  ir::ShaderStage stage) {
  const ir::Type* t = ir::At(module_->Types, type);
  if (t == nullptr) return base::Errorf("interface type handle {} out of range", type);
  auto typeID = emitType(type);
  if (!typeID) return typeID;
  const auto* builtin = std::get_if<ir::BuiltinBinding>(&binding);
  const bool sampleMask = builtin && builtin->Builtin == ir::BuiltinValue::SampleMask;
  uint32_t varType = *typeID;
  // The sample mask built-in must be an array in SPIR-V, while the IR treats it as a single
  // integer. The variable becomes an array of one, and loadInterface and storeInterface hide the
  // difference.
  if (sampleMask) varType = builder_->AddTypeArray(*typeID, constU32(1));
  const uint32_t var = builder_->AddVariable(emitPointerType(sc, varType), sc);
  // Keeps the pointer type of the element, which the access chain into the array needs later.
  // Being in this map is also what marks a variable as one of these arrays.
  if (sampleMask) arrayOfOneVars_[var] = emitPointerType(sc, *typeID);
  if (builtin) {
    const uint32_t b[] = {builtinToSPIRV(builtin->Builtin, sc == StorageClassInput)};
    builder_->AddDecorate(var, DecorationBuiltIn, b);
    // Reading the sample index makes the shader run per sample, which SPIR-V allows only with this
    // capability.
    if (builtin->Builtin == ir::BuiltinValue::SampleIndex) addCapability(CapabilitySampleRateShading);
    // Integer fragment inputs cannot be interpolated.
    if (stage == ir::ShaderStage::Fragment && sc == StorageClassInput && isIntegerShape(t->Inner) && !sampleMask) {
      builder_->AddDecorate(var, DecorationFlat);
    }
  } else {
    const auto& location = std::get<ir::LocationBinding>(binding);
    const uint32_t loc[] = {location.Location};
    builder_->AddDecorate(var, DecorationLocation, loc);
    // Interpolation is decorated on both ends of the vertex-to-fragment interface, so
    // they match; other stage inputs and outputs take no interpolation decorations.
    const bool interpolated = (stage == ir::ShaderStage::Vertex && sc == StorageClassOutput) ||
                              (stage == ir::ShaderStage::Fragment && sc == StorageClassInput);
    // Without an explicit choice, values are interpolated with perspective correction.
    const ir::Interpolation how = location.Interpolation.value_or(ir::Interpolation{ir::InterpolationKind::Perspective});
    // Integers cannot be interpolated.
    if (interpolated && (how.Kind == ir::InterpolationKind::Flat || isIntegerShape(t->Inner))) {
      builder_->AddDecorate(var, DecorationFlat);
    } else if (interpolated) {
      // Perspective needs no decoration, as it is the SPIR-V default. Kind and sampling are
      // independent, so a linear value may also be Centroid or Sample; the flat branch above takes
      // neither.
      if (how.Kind == ir::InterpolationKind::Linear) builder_->AddDecorate(var, DecorationNoPerspective);
      if (how.Sampling == ir::InterpolationSampling::Centroid) builder_->AddDecorate(var, DecorationCentroid);
      if (how.Sampling == ir::InterpolationSampling::Sample) {
        builder_->AddDecorate(var, DecorationSample);
        addCapability(CapabilitySampleRateShading);
      }
    }
  }
  return var;
}

// Splits the arguments and result of each entry function into separate interface variables and
// records them by function index. It must run before emitFunctions, whose code needs the
// variables, and emitEntryPoints reads the same records to list the interface.
base::Status Backend::emitEntryPointInterfaceVars() {
  for (const ir::EntryPoint& ep : module_->EntryPoints) {
    const ir::Function* f = ir::At(module_->Functions, ep.Function);
    if (f == nullptr) return base::Errorf("entry point function not found: {}", ep.Function);
    std::vector<InterfaceVar> inputs;
    for (const ir::FunctionArgument& arg : f->Arguments) {
      InterfaceVar in;
      auto typeID = emitType(arg.Type);
      if (!typeID) return typeID.error();
      in.typeID = *typeID;
      // The index needs no check of its own, as emitType has just succeeded for the same handle.
      const auto* st = std::get_if<ir::StructType>(&module_->Types[arg.Type.Index()].Inner);
      // A binding on the argument itself gives one variable. A struct with at least one bound
      // member gives a variable per bound member. An argument that is neither still gets a record,
      // with no variables, so records line up with argument positions.
      if (arg.Binding) {
        auto var = interfaceVariable(arg.Type, *arg.Binding, StorageClassInput, ep.Stage);
        if (!var) return var.error();
        in.singleVarID = *var;
        if (options_.Debug && !arg.Name.empty()) builder_->AddName(*var, arg.Name);
      } else if (st != nullptr && std::any_of(st->Members.begin(), st->Members.end(),
                                              [](const ir::StructMember& m) { return m.Binding.has_value(); })) {
        in.isStruct = true;
        // Keeps one slot per struct member, with 0 for members that have no variable, so that a
        // member's index can be used directly.
        in.memberVarIDs.assign(st->Members.size(), 0);
        for (size_t m = 0; m < st->Members.size(); ++m) {
          if (!st->Members[m].Binding) continue;
          auto var = interfaceVariable(st->Members[m].Type, *st->Members[m].Binding, StorageClassInput, ep.Stage);
          if (!var) return var.error();
          in.memberVarIDs[m] = *var;
          if (options_.Debug && !st->Members[m].Name.empty()) builder_->AddName(*var, st->Members[m].Name);
        }
      }
      inputs.push_back(std::move(in));
    }
    entryInputVars_[ep.Function.Index()] = std::move(inputs);
    // The IR result has no field for the point size, so it gets an output of its own, kept in a
    // separate map. This stands ahead of the check for a result, so a vertex function that returns
    // nothing gets it too.
    if (options_.PointSize && ep.Stage == ir::ShaderStage::Vertex) {
      const uint32_t f32 = emitScalarType(ir::ScalarType{ScalarKind::Float, 4});
      const uint32_t var = builder_->AddVariable(emitPointerType(StorageClassOutput, f32), StorageClassOutput);
      const uint32_t b[] = {BuiltInPointSize};
      builder_->AddDecorate(var, DecorationBuiltIn, b);
      pointSizeVars_[ep.Function.Index()] = var;
    }
    // A function without a result leaves no entry in entryOutputVars_, which is why
    // emitEntryPoints looks that map up with find.
    if (!f->Result) continue;
    InterfaceVar out;
    auto typeID = emitType(f->Result->Type);
    if (!typeID) return typeID.error();
    out.typeID = *typeID;
    // Notes that the function writes its depth. emitEntryPoints then has to add the DepthReplacing
    // mode, which SPIR-V requires of a fragment shader that does so.
    auto markDepth = [&](const ir::Binding& b) {
      const auto* bb = std::get_if<ir::BuiltinBinding>(&b);
      if (bb && bb->Builtin == ir::BuiltinValue::FragDepth) writesFragDepth_.insert(ep.Function.Index());
    };
    const auto* st = std::get_if<ir::StructType>(&module_->Types[f->Result->Type.Index()].Inner);
    if (f->Result->Binding) {
      auto var = interfaceVariable(f->Result->Type, *f->Result->Binding, StorageClassOutput, ep.Stage);
      if (!var) return var.error();
      out.singleVarID = *var;
      markDepth(*f->Result->Binding);
    } else if (st != nullptr) {
      out.isStruct = true;
      out.memberVarIDs.assign(st->Members.size(), 0);
      for (size_t m = 0; m < st->Members.size(); ++m) {
        if (!st->Members[m].Binding) continue;
        auto var = interfaceVariable(st->Members[m].Type, *st->Members[m].Binding, StorageClassOutput, ep.Stage);
        if (!var) return var.error();
        out.memberVarIDs[m] = *var;
        markDepth(*st->Members[m].Binding);
        if (options_.Debug && !st->Members[m].Name.empty()) builder_->AddName(*var, st->Members[m].Name);
      }
    }
    entryOutputVars_[ep.Function.Index()] = std::move(out);
  }
  return base::Ok();
}

// Reads an interface variable as the plain value the IR expects. If the variable is an array of
// one, a pointer to element 0 is formed first; type is the value's type in both cases, not the
// array's.
uint32_t Backend::loadInterface(uint32_t var, uint32_t type) {
  if (auto it = arrayOfOneVars_.find(var); it != arrayOfOneVars_.end()) {
    const uint32_t zero[] = {constU32(0)};
    var = builder_->AddAccessChain(it->second, var, zero);
  }
  return builder_->AddLoad(type, var);
}

// The counterpart of loadInterface: the value is written to element 0 where the variable is an
// array of one, and straight to the variable otherwise.
void Backend::storeInterface(uint32_t var, uint32_t value) {
  if (auto it = arrayOfOneVars_.find(var); it != arrayOfOneVars_.end()) {
    const uint32_t zero[] = {constU32(0)};
    var = builder_->AddAccessChain(it->second, var, zero);
  }
  builder_->AddStore(var, value);
}

// ---------------------------------------------------------------------------------
// Functions and entry points

base::Status Backend::emitFunctions() {
  for (uint32_t i = 0; i < module_->Functions.size(); ++i) {
    // A new emitter for each function keeps per-function state apart; what functions share, such
    // as type and constant ids, lives in the Backend passed to it.
    ExpressionEmitter emitter(*this, i, module_->Functions[i]);
    if (auto st = emitter.EmitFunction(); !st) return st;
  }
  return base::Ok();
}

uint32_t Backend::functionID(uint32_t function) {
  // A call may name a function that comes later in the module: it takes its id then.
  auto [it, fresh] = functionIDs_.try_emplace(function, 0);
  // Whoever asks first, a caller or the function's own definition, allocates the id, and later
  // requests get the same one.
  if (fresh) it->second = builder_->AllocID();
  return it->second;
}

// Finds the globals that a function refers to, itself or through the functions it calls. It keeps
// a work list of functions instead of recursing. The ordered set drops repeats and returns rising
// indices, so the interface list comes out the same on each run.
std::set<uint32_t> Backend::reachableGlobals(uint32_t function) {
  std::set<uint32_t> globals;
  std::unordered_set<uint32_t> seen{function};
  std::vector<uint32_t> todo{function};
  while (!todo.empty()) {
    const ir::Function* f = ir::At(module_->Functions, ir::FunctionHandle(todo.back()));
    todo.pop_back();
    if (f == nullptr) continue;
    // Scans the whole expression arena, so a global counts as used even if no statement consumes
    // the expression that names it.
    for (const ir::Expression& e : f->Expressions) {
      if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e.Kind)) globals.insert(g->Variable.Index());
    }
    // Calls are statements and may hide in nested blocks, so each kind of statement that holds
    // blocks adds them to this list. A new such kind must be added to the visit below, or calls
    // inside it would be overlooked by the catch-all case.
    std::vector<const ir::Block*> blocks{&f->Body};
    while (!blocks.empty()) {
      const ir::Block* block = blocks.back();
      blocks.pop_back();
      for (const ir::Statement& s : *block) {
        std::visit(Overloaded{
                       [&](const ir::StmtBlock& b) { blocks.push_back(&b.Block); },
                       [&](const ir::StmtIf& b) {
                         blocks.push_back(&b.Accept);
                         blocks.push_back(&b.Reject);
                       },
                       [&](const ir::StmtSwitch& b) {
                         for (const auto& c : b.Cases) blocks.push_back(&c.Body);
                       },
                       [&](const ir::StmtLoop& b) {
                         blocks.push_back(&b.Body);
                         blocks.push_back(&b.Continuing);
                       },
                       [&](const ir::StmtCall& c) {
                         // A function joins the work list only when first seen, so shared helpers
                         // are scanned once and recursive calls cannot loop forever.
                         if (seen.insert(c.Function.Index()).second) todo.push_back(c.Function.Index());
                       },
                       [](const auto&) {},
                   },
                   s.Kind);
      }
    }
  }
  return globals;
}

// Declares each entry point with its execution model, its interface and the modes its stage needs,
// drawing on the maps filled by the earlier steps.
base::Status Backend::emitEntryPoints() {
  for (const ir::EntryPoint& ep : module_->EntryPoints) {
    auto fn = functionIDs_.find(ep.Function.Index());
    if (fn == functionIDs_.end()) return base::Errorf("entry point function not found: {}", ep.Function);
    ExecutionModel model;
    switch (ep.Stage) {
      case ir::ShaderStage::Vertex: model = ExecutionModelVertex; break;
      case ir::ShaderStage::Fragment: model = ExecutionModelFragment; break;
      case ir::ShaderStage::Compute: model = ExecutionModelGLCompute; break;
      default: return base::Errorf("unsupported shader stage: {}", static_cast<int>(ep.Stage));
    }
    std::vector<uint32_t> interfaces;
    auto add = [&](const InterfaceVar& v) {
      if (v.isStruct) {
        // Skips the zeros that stand for members without a variable, as 0 is not an id that may be
        // listed.
        for (uint32_t id : v.memberVarIDs) {
          if (id != 0) interfaces.push_back(id);
        }
      } else if (v.singleVarID != 0) {
        interfaces.push_back(v.singleVarID);
      }
    };
    for (const InterfaceVar& in : entryInputVars_[ep.Function.Index()]) add(in);
    if (auto out = entryOutputVars_.find(ep.Function.Index()); out != entryOutputVars_.end()) add(out->second);
    if (auto ps = pointSizeVars_.find(ep.Function.Index()); ps != pointSizeVars_.end()) interfaces.push_back(ps->second);
    // From 1.4 on, an entry point lists every global it references.
    if (options_.Version >= Version{1, 4}) {
      // Before 1.4 only input and output variables belong in the list, and these were added above.
      // From 1.4 on, buffers, textures, private and workgroup variables count as well, including
      // those used only by called functions.
      for (uint32_t g : reachableGlobals(ep.Function.Index())) {
        if (auto id = globalIDs_.find(g); id != globalIDs_.end()) interfaces.push_back(id->second);
      }
      // Any function may read or set the flag of the portable discard.
      if (demotedVarID_ != 0) interfaces.push_back(demotedVarID_);
    }
    builder_->AddEntryPoint(model, fn->second, ep.Name, interfaces);
    if (ep.Stage == ir::ShaderStage::Fragment) {
      // Sets the origin of the fragment coordinate to the upper left corner, as WGSL defines it
      // and as Vulkan requires.
      builder_->AddExecutionMode(fn->second, ExecutionModeOriginUpperLeft);
      if (writesFragDepth_.contains(ep.Function.Index())) builder_->AddExecutionMode(fn->second, ExecutionModeDepthReplacing);
    } else if (ep.Stage == ir::ShaderStage::Compute) {
      // The three workgroup dimensions are the operands of LocalSize.
      builder_->AddExecutionMode(fn->second, ExecutionModeLocalSize, ep.Workgroup);
    }
  }
  return base::Ok();
}

// Attaches source names to types, constants, globals and functions. Entries with an empty name or
// without an id are passed over. Struct members and interface variables are not handled here, as
// they are named where they are decorated or created.
void Backend::emitDebugNames() {
  for (uint32_t i = 0; i < module_->Types.size(); ++i) {
    auto it = typeIDs_.find(i);
    if (it != typeIDs_.end() && !module_->Types[i].Name.empty()) builder_->AddName(it->second, module_->Types[i].Name);
  }
  for (uint32_t i = 0; i < module_->Constants.size(); ++i) {
    auto it = constantIDs_.find(i);
    if (it != constantIDs_.end() && !module_->Constants[i].Name.empty()) {
      builder_->AddName(it->second, module_->Constants[i].Name);
    }
  }
  for (uint32_t i = 0; i < module_->GlobalVariables.size(); ++i) {
    auto it = globalIDs_.find(i);
    if (it != globalIDs_.end() && !module_->GlobalVariables[i].Name.empty()) {
      builder_->AddName(it->second, module_->GlobalVariables[i].Name);
    }
  }
  for (uint32_t i = 0; i < module_->Functions.size(); ++i) {
    auto it = functionIDs_.find(i);
    if (it != functionIDs_.end() && !module_->Functions[i].Name.empty()) {
      builder_->AddName(it->second, module_->Functions[i].Name);
    }
  }
}

}  // namespace qelm::spirv
