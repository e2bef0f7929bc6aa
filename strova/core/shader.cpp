// Reflection walks the lowered IR: an entry point's resources are the bound globals that
// its function, or any function it calls, names in an expression; its vertex inputs are
// the location-bound arguments and struct members of its function.
#include "strova/core/shader.h"

#include <algorithm>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "qelm/compiler.h"

namespace strova::core {
namespace {

namespace ir = qelm::ir;

// Kinds outside the three numeric ones become `Other`. The vertex input and fragment output checks
// skip `Other`, while a sampled texture with it fits no layout entry.
NumberKind KindOf(ir::ScalarKind k) {
  switch (k) {
    case ir::ScalarKind::Float: return NumberKind::Float;
    case ir::ScalarKind::Sint: return NumberKind::Sint;
    case ir::ScalarKind::Uint: return NumberKind::Uint;
    default: return NumberKind::Other;
  }
}

// The number kind of a scalar or vector type; Other for anything else.
NumberKind KindOfType(const ir::Module& m, ir::TypeHandle h) {
  // A vector takes the kind of its scalar, so vec4<f32> gives `Float`, just as f32 does.
  const ir::Type* t = ir::At(m.Types, h);
  if (t == nullptr) return NumberKind::Other;
  if (const auto* s = std::get_if<ir::ScalarType>(&t->Inner)) return KindOf(s->Kind);
  if (const auto* v = std::get_if<ir::VectorType>(&t->Inner)) return KindOf(v->Scalar.Kind);
  return NumberKind::Other;
}

// Bytes a value of type `h` spans in a buffer, a runtime-sized array counted with one
// element; `depth` bounds the walk through nested types.
uint64_t SpanOf(const ir::Module& m, ir::TypeHandle h, int depth = 0) {
  const ir::Type* t = ir::At(m.Types, h);
  // An unknown handle or a nesting deeper than 64 adds nothing to the size, which also ends the
  // walk on a type that contains itself.
  if (t == nullptr || depth > 64) return 0;
  // Vectors are counted without padding: a vec3<f32> spans 3 * 4 = 12 bytes.
  auto vec = [](uint64_t n, uint64_t width) { return n * width; };
  return std::visit(
      [&](const auto& k) -> uint64_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ir::ScalarType>) {
          return k.Width;
        } else if constexpr (std::is_same_v<K, ir::AtomicType>) {
          return k.Scalar.Width;
        } else if constexpr (std::is_same_v<K, ir::VectorType>) {
          return vec(static_cast<uint64_t>(k.Size), k.Scalar.Width);
        } else if constexpr (std::is_same_v<K, ir::MatrixType>) {
          // Columns are vectors of Rows, a three-component column padded to four.
          const uint64_t rows = static_cast<uint64_t>(k.Rows);
          // A mat3x3<f32> spans 3 * (4 * 4) = 48 bytes, while four columns of two f32 rows span 4
          // * 8 = 32.
          return static_cast<uint64_t>(k.Columns) * vec(rows == 3 ? 4 : rows, k.Scalar.Width);
        } else if constexpr (std::is_same_v<K, ir::ArrayType>) {
          // The stride already includes the padding between elements, so the element type need not
          // be walked: ten elements of stride 16 give 160 bytes. Without a constant size the count
          // is 1.
          return uint64_t{k.Stride} * k.Size.Constant.value_or(1);
        } else if constexpr (std::is_same_v<K, ir::StructType>) {
          // A runtime-sized last member makes the struct's span too small by its element.
          uint64_t end = k.Span;
          // With a last member at offset 16 that is a runtime-sized array of stride 4, the end is
          // at least 16 + 4 = 20. The maximum keeps `Span` where tail padding makes it larger: a
          // struct holding one vec3<f32> stays at 16, not 12.
          if (!k.Members.empty()) {
            const ir::StructMember& last = k.Members.back();
            end = std::max(end, last.Offset + SpanOf(m, last.Type, depth + 1));
          }
          return end;
        } else {
          // Types without a buffer layout, such as textures and samplers, count as zero bytes.
          return 0;
        }
      },
      t->Inner);
}

// The texture format of a WGSL storage format that a storage texture may have; Undefined
// for the others.
proxel::TextureFormat FormatOf(ir::StorageFormat f) {
  using S = ir::StorageFormat;
  using F = proxel::TextureFormat;
  // `Mismatch` compares the result with the layout entry's format, so a format mapped to
  // `Undefined` does not match an entry that names a real one.
  switch (f) {
    case S::Rgba8Unorm: return F::RGBA8Unorm;
    case S::Rgba8Snorm: return F::RGBA8Snorm;
    case S::Rgba8Uint: return F::RGBA8Uint;
    case S::Rgba8Sint: return F::RGBA8Sint;
    case S::Rgba16Uint: return F::RGBA16Uint;
    case S::Rgba16Sint: return F::RGBA16Sint;
    case S::Rgba16Float: return F::RGBA16Float;
    case S::R32Uint: return F::R32Uint;
    case S::R32Sint: return F::R32Sint;
    case S::R32Float: return F::R32Float;
    case S::Rg32Uint: return F::RG32Uint;
    case S::Rg32Sint: return F::RG32Sint;
    case S::Rg32Float: return F::RG32Float;
    case S::Rgba32Uint: return F::RGBA32Uint;
    case S::Rgba32Sint: return F::RGBA32Sint;
    case S::Rgba32Float: return F::RGBA32Float;
    default: return F::Undefined;
  }
}

// The resource a bound global stands for; none for a kind no layout entry binds.
std::optional<ResourceUse> ResourceOf(const ir::Module& m, const ir::GlobalVariable& g) {
  // Needs `g.Binding` to be set, as it is dereferenced without a test; `ReflectWGSL` skips unbound
  // globals before it calls this.
  ResourceUse use;
  use.Group = g.Binding->Group;
  use.Binding = g.Binding->Binding;
  use.Name = g.Name;
  // For buffers the address space decides the kind, before the type is looked at; the types below
  // matter for textures and samplers.
  if (g.Space == ir::AddressSpace::Uniform || g.Space == ir::AddressSpace::Storage) {
    use.Kind = g.Space == ir::AddressSpace::Uniform ? ResourceKind::UniformBuffer
                                                    : ResourceKind::StorageBuffer;
    // `SizeMismatch` later holds this against the minimum size in the layout entry.
    use.MinBindingSize = SpanOf(m, g.Type);
    return use;
  }
  const ir::Type* t = ir::At(m.Types, g.Type);
  // An array of bindings is checked as one binding of its element type.
  if (t != nullptr) {
    if (const auto* a = std::get_if<ir::BindingArrayType>(&t->Inner)) t = ir::At(m.Types, a->Base);
  }
  // Covers both a global whose type is unknown and a binding array whose element type is.
  if (t == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<ir::SamplerType>(&t->Inner)) {
    use.Kind = s->Comparison ? ResourceKind::ComparisonSampler : ResourceKind::Sampler;
    return use;
  }
  if (const auto* img = std::get_if<ir::ImageType>(&t->Inner)) {
    use.Multisampled = img->Multisampled;
    using VD = proxel::TextureViewDimension;
    // `Arrayed` makes a difference for 2D and cube images; the other dimensions ignore it.
    switch (img->Dim) {
      case ir::ImageDimension::Dim1D: use.Dimension = VD::k1D; break;
      case ir::ImageDimension::Dim2D: use.Dimension = img->Arrayed ? VD::k2DArray : VD::k2D; break;
      case ir::ImageDimension::Dim3D: use.Dimension = VD::k3D; break;
      case ir::ImageDimension::DimCube:
        use.Dimension = img->Arrayed ? VD::CubeArray : VD::Cube;
        break;
    }
    // `Texel` is filled for sampled textures and the format and access for storage textures.
    // Otherwise they keep their defaults, so look at `Kind` before reading them.
    switch (img->Class) {
      case ir::ImageClass::Sampled:
        use.Kind = ResourceKind::SampledTexture;
        use.Texel = KindOf(img->SampledKind);
        break;
      case ir::ImageClass::Depth: use.Kind = ResourceKind::DepthTexture; break;
      case ir::ImageClass::Storage:
        use.Kind = ResourceKind::StorageTexture;
        use.StorageFormat = FormatOf(img->StorageFormat);
        // Access that is neither exactly `Read` nor exactly `Write` is reported as read-write.
        use.Access = img->StorageAccess == ir::StorageAccess::Read
                         ? proxel::StorageTextureAccess::ReadOnly
                     : img->StorageAccess == ir::StorageAccess::Write
                         ? proxel::StorageTextureAccess::WriteOnly
                         : proxel::StorageTextureAccess::ReadWrite;
        break;
    }
    return use;
  }
  // The caller leaves such a global out of the entry point's resources, so no layout entry is
  // demanded for it.
  return std::nullopt;
}

// The functions a block calls, nested blocks included (walked with an explicit stack).
void CalledFunctions(const ir::Block& body, std::vector<ir::FunctionHandle>& out) {
  // The stack holds pointers into the constant IR, which stay valid during the walk. Blocks come
  // off in last-in, first-out order, so `out` does not follow source order, and a function called
  // twice appears twice; `ForEachReachedFunction` copes with both.
  std::vector<const ir::Block*> stack{&body};
  while (!stack.empty()) {
    const ir::Block* b = stack.back();
    stack.pop_back();
    for (const ir::Statement& s : *b) {
      std::visit(
          [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // Statement kinds that neither call nor hold a block match no branch and are passed
            // over.
            if constexpr (std::is_same_v<K, ir::StmtCall>) {
              out.push_back(k.Function);
            } else if constexpr (std::is_same_v<K, ir::StmtBlock>) {
              stack.push_back(&k.Block);
            } else if constexpr (std::is_same_v<K, ir::StmtIf>) {
              // Both arms are followed, whatever the condition: reachability here is static, so a
              // resource used in one arm still counts.
              stack.push_back(&k.Accept);
              stack.push_back(&k.Reject);
            } else if constexpr (std::is_same_v<K, ir::StmtSwitch>) {
              for (const ir::SwitchCase& c : k.Cases) stack.push_back(&c.Body);
            } else if constexpr (std::is_same_v<K, ir::StmtLoop>) {
              stack.push_back(&k.Body);
              stack.push_back(&k.Continuing);
            }
          },
          s.Kind);
    }
  }
}

// Calls `visit` once for each function reachable from `root`, through calls with and
// without a result.
template <typename Visit>
void ForEachReachedFunction(const ir::Module& m, ir::FunctionHandle root, Visit visit) {
  // Indices of functions already visited; this also ends the walk if functions call each other in
  // a cycle.
  std::set<uint32_t> seen;
  std::vector<ir::FunctionHandle> work{root};
  while (!work.empty()) {
    const ir::FunctionHandle h = work.back();
    work.pop_back();
    const ir::Function* f = ir::At(m.Functions, h);
    // The null test comes first, so an unknown handle is not recorded as seen. `insert` reports
    // false for a repeated index, which drops functions queued more than once.
    if (f == nullptr || !seen.insert(h.Index()).second) continue;
    for (const ir::Expression& e : f->Expressions) {
      // A call with a result also shows up as an expression, so its function may be queued here
      // and again from the body; `seen` absorbs the repeat.
      if (const auto* c = std::get_if<ir::ExprCallResult>(&e.Kind)) work.push_back(c->Function);
    }
    // Appends to `work` while `f` is in use, which is fine because `f` points into the module and
    // not into `work`.
    CalledFunctions(f->Body, work);
    visit(*f);
  }
}

// The globals reachable from function `root`, in handle order.
std::set<uint32_t> ReachedGlobals(const ir::Module& m, ir::FunctionHandle root) {
  // A set, so a global used by several functions counts once. That matters for the workgroup
  // storage sum, where a repeat would be added twice.
  std::set<uint32_t> globals;
  ForEachReachedFunction(m, root, [&](const ir::Function& f) {
    for (const ir::Expression& e : f.Expressions) {
      // A global that is declared but not named in a reached function is left out, so the pipeline
      // layout need not provide it.
      if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e.Kind)) globals.insert(g->Variable.Index());
    }
  });
  return globals;
}

// The bound global an expression of `f` names, directly or through one load; none else.
std::optional<uint32_t> GlobalOf(const ir::Function& f, ir::ExpressionHandle h) {
  // Two rounds allow a global itself or a load of one: for a load, the first round moves `h` to
  // its pointer and the second finds the global. A load of a load runs out of rounds and gives
  // none.
  for (int hop = 0; hop < 2; ++hop) {
    // Tested in each round, because the pointer taken from a load is looked up in the same
    // expression list.
    if (h.Index() >= f.Expressions.size()) return std::nullopt;
    const auto& kind = f.Expressions[h.Index()].Kind;
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&kind)) return g->Variable.Index();
    const auto* load = std::get_if<ir::ExprLoad>(&kind);
    if (load == nullptr) return std::nullopt;
    h = load->Pointer;
  }
  return std::nullopt;
}

// The texture and sampler globals the sampling calls of the functions reachable from
// `root` name directly; a pair passed through function arguments is not followed.
std::vector<SampledPair> SampledPairs(const ir::Module& m, ir::FunctionHandle root) {
  std::vector<SampledPair> out;
  ForEachReachedFunction(m, root, [&](const ir::Function& f) {
    for (const ir::Expression& e : f.Expressions) {
      const auto* sample = std::get_if<ir::ExprImageSample>(&e.Kind);
      if (sample == nullptr) continue;
      const std::optional<uint32_t> image = GlobalOf(f, sample->Image);
      const std::optional<uint32_t> sampler = GlobalOf(f, sample->Sampler);
      // An image or sampler that is not traced to a global, such as a function argument, drops the
      // pair here instead of failing reflection.
      if (!image || !sampler || *image >= m.GlobalVariables.size() ||
          *sampler >= m.GlobalVariables.size()) {
        continue;
      }
      const auto& ti = m.GlobalVariables[*image].Binding;
      const auto& si = m.GlobalVariables[*sampler].Binding;
      if (!ti || !si) continue;
      // The same pair may be added again for another sampling call; `CheckStage` then just repeats
      // a test with the same outcome.
      out.push_back({ti->Group, ti->Binding, si->Group, si->Binding});
    }
  });
  return out;
}

// Calls visit(location binding, type) for each @location value of an entry-point
// argument or result: the value itself, or the members of its struct.
template <class Visit>
void ForEachLocation(const ir::Module& m, const std::optional<ir::Binding>& binding, ir::TypeHandle type, Visit visit) {
  // A binding on the value itself settles the matter: a location is visited, while a builtin such
  // as the position returns without a visit. Struct members are looked at when the value has no
  // binding of its own.
  if (binding) {
    if (const auto* loc = std::get_if<ir::LocationBinding>(&*binding)) visit(*loc, type);
    return;
  }
  const ir::Type* t = ir::At(m.Types, type);
  if (t == nullptr) return;
  if (const auto* s = std::get_if<ir::StructType>(&t->Inner)) {
    for (const ir::StructMember& member : s->Members) {
      // Goes one level deep: a member without a binding is skipped, not searched for further
      // members.
      if (!member.Binding) continue;
      if (const auto* loc = std::get_if<ir::LocationBinding>(&*member.Binding)) visit(*loc, member.Type);
    }
  }
}

// Records location and number kind, but no component count. `ReflectWGSL` uses it for the vertex
// stage's arguments and also for the fragment stage's results, which share the `VertexInput` type.
void AddInput(const ir::Module& m, const std::optional<ir::Binding>& binding, ir::TypeHandle type,
              std::vector<VertexInput>& out) {
  ForEachLocation(m, binding, type, [&](const ir::LocationBinding& loc, ir::TypeHandle t) {
    out.push_back({loc.Location, KindOfType(m, t)});
  });
}

// The vertex stage's @location results or the fragment stage's @location inputs.
void AddInterStage(const ir::Module& m, const std::optional<ir::Binding>& binding, ir::TypeHandle type,
                   std::vector<InterStageValue>& out) {
  ForEachLocation(m, binding, type, [&](const ir::LocationBinding& loc, ir::TypeHandle t) {
    // Starts as a scalar with WGSL's default interpolation, so a value without the attribute
    // compares equal to one that spells out the default.
    InterStageValue v{loc.Location, KindOfType(m, t), 1, "perspective, center"};
    if (const ir::Type* ty = ir::At(m.Types, t)) {
      if (const auto* vec = std::get_if<ir::VectorType>(&ty->Inner)) v.Components = static_cast<uint32_t>(vec->Size);
    }
    if (loc.Interpolation) {
      using K = ir::InterpolationKind;
      using S = ir::InterpolationSampling;
      const ir::Interpolation how = *loc.Interpolation;
      const std::string_view kind = how.Kind == K::Flat ? "flat" : how.Kind == K::Linear ? "linear" : "perspective";
      const std::string_view sampling = how.Sampling == S::Centroid ? "centroid"
                                        : how.Sampling == S::Sample ? "sample"
                                                                    : "center";
      // Flat values are not interpolated, so their sampling is left out of the string; two flat
      // values match whatever sampling they carry. Others read like "linear, sample".
      v.Interpolation = how.Kind == K::Flat ? std::string(kind) : fmt::format("{}, {}", kind, sampling);
    }
    out.push_back(std::move(v));
  });
}

proxel::ShaderStage StageOf(ir::ShaderStage s) {
  switch (s) {
    case ir::ShaderStage::Vertex: return proxel::ShaderStage::Vertex;
    case ir::ShaderStage::Fragment: return proxel::ShaderStage::Fragment;
    case ir::ShaderStage::Compute: return proxel::ShaderStage::Compute;
  }
  // A stage outside the three becomes `None`, which a lookup for vertex, fragment or compute does
  // not match.
  return proxel::ShaderStage::None;
}

std::string_view StageName(proxel::ShaderStage s) {
  switch (s) {
    case proxel::ShaderStage::Vertex: return "vertex";
    case proxel::ShaderStage::Fragment: return "fragment";
    case proxel::ShaderStage::Compute: return "compute";
    // `ShaderStage` also serves as a bit mask for visibility, so a value may combine stages and
    // have no single name.
    default: return "unknown";
  }
}

// The names carry their article because `Mismatch` places them straight after "the shader
// declares".
std::string_view KindName(ResourceKind k) {
  switch (k) {
    case ResourceKind::UniformBuffer: return "a uniform buffer";
    case ResourceKind::StorageBuffer: return "a storage buffer";
    case ResourceKind::Sampler: return "a sampler";
    case ResourceKind::ComparisonSampler: return "a comparison sampler";
    case ResourceKind::SampledTexture: return "a sampled texture";
    case ResourceKind::DepthTexture: return "a depth texture";
    case ResourceKind::StorageTexture: return "a storage texture";
  }
  return "a resource";
}

// Goes by the spelling of the format's name, so it depends on what `ToString` returns: "Uint8x4"
// is `Uint`, while "Unorm8x4" matches neither prefix and is `Float`.
NumberKind KindOfFormat(proxel::VertexFormat f) {
  const std::string_view name = proxel::ToString(f);
  if (name.starts_with("Uint")) return NumberKind::Uint;
  if (name.starts_with("Sint")) return NumberKind::Sint;
  return NumberKind::Float;  // floats and the normalised integer formats
}

std::string_view NumberName(NumberKind k) {
  switch (k) {
    case NumberKind::Float: return "float";
    case NumberKind::Sint: return "signed integer";
    case NumberKind::Uint: return "unsigned integer";
    case NumberKind::Other: return "other";
  }
  return "other";
}

// A layout entry that names a minimum binding size promises bindings of that size; one
// below what the shader reads promises too little.
std::string SizeMismatch(const ResourceUse& use, const proxel::BufferBindingLayout& b) {
  // A minimum of 0 promises nothing and passes here. A shader that reads 64 bytes is refused by an
  // entry promising 16 and accepted by one promising 64 or more.
  if (b.MinBindingSize == 0 || b.MinBindingSize >= use.MinBindingSize) return {};
  return fmt::format("the layout entry's minimum binding size {} is below the {} bytes the shader reads",
                     b.MinBindingSize, use.MinBindingSize);
}

// Why a layout entry of view dimension `layout` (Undefined: 2D) cannot bind the texture
// `use` declares; empty when it can.
std::string DimensionMismatch(const ResourceUse& use, proxel::TextureViewDimension layout) {
  if (layout == proxel::TextureViewDimension::Undefined) layout = proxel::TextureViewDimension::k2D;
  if (layout == use.Dimension) return {};
  return fmt::format("the shader's texture is {} where the layout entry's view dimension is {}",
                     proxel::ToString(use.Dimension), proxel::ToString(layout));
}

// Why layout entry `e` cannot bind `use`; empty when it can.
std::string Mismatch(const ResourceUse& use, const proxel::BindGroupLayoutEntry& e) {
  // Builds the message for an entry of the wrong sort; `what` has to read as a noun phrase after
  // "holds".
  const auto wants = [&](std::string_view what) {
    return fmt::format("the shader declares {} where the layout entry holds {}", KindName(use.Kind), what);
  };
  // Each kind first needs the matching member of the entry to be set, because the tests after it
  // dereference that member. The first difference found is the one reported.
  switch (use.Kind) {
    case ResourceKind::UniformBuffer:
      if (!e.Buffer) return wants("no buffer");
      // An `Undefined` buffer type passes as uniform here; a storage buffer below needs its type
      // stated.
      if (e.Buffer->Type != proxel::BufferBindingType::Uniform &&
          e.Buffer->Type != proxel::BufferBindingType::Undefined) {
        return wants("a storage buffer");
      }
      return SizeMismatch(use, *e.Buffer);
    case ResourceKind::StorageBuffer:
      if (!e.Buffer) return wants("no buffer");
      if (e.Buffer->Type != proxel::BufferBindingType::Storage &&
          e.Buffer->Type != proxel::BufferBindingType::ReadOnlyStorage) {
        return wants("a uniform buffer");
      }
      return SizeMismatch(use, *e.Buffer);
    case ResourceKind::Sampler:
    case ResourceKind::ComparisonSampler: {
      if (!e.Sampler) return wants("no sampler");
      // Separates comparison samplers from the others and nothing more; whether a filtering
      // sampler suits its texture depends on the pair, which `CheckStage` tests later.
      const bool comparison = e.Sampler->Type == proxel::SamplerBindingType::Comparison;
      if (comparison != (use.Kind == ResourceKind::ComparisonSampler)) {
        return wants(comparison ? "a comparison sampler" : "a filtering sampler");
      }
      return {};
    }
    case ResourceKind::SampledTexture:
    case ResourceKind::DepthTexture: {
      if (!e.Texture) return wants("no sampled texture");
      if (std::string why = DimensionMismatch(use, e.Texture->ViewDimension); !why.empty())
        return why;
      if (e.Texture->Multisampled != use.Multisampled) {
        return wants(e.Texture->Multisampled ? "a multisampled texture" : "a single-sampled texture");
      }
      using T = proxel::TextureSampleType;
      const T t = e.Texture->SampleType;
      // A depth texture needs a `Depth` entry. A float texture takes `Float`, `UnfilterableFloat`,
      // `Depth` or an unset type, and integer textures need their exact kind: a u32 texture with a
      // `Float` entry is refused. Texels of kind `Other` fit nothing.
      const bool fits =
          use.Kind == ResourceKind::DepthTexture
              ? t == T::Depth
              : (use.Texel == NumberKind::Float && (t == T::Float || t == T::UnfilterableFloat ||
                                                   t == T::Depth || t == T::Undefined)) ||
                    (use.Texel == NumberKind::Sint && t == T::Sint) ||
                    (use.Texel == NumberKind::Uint && t == T::Uint);
      if (!fits) {
        return fmt::format("the shader's texels are {} where the layout's sample type is {}",
                           use.Kind == ResourceKind::DepthTexture ? "depth" : NumberName(use.Texel),
                           proxel::ToString(t));
      }
      return {};
    }
    case ResourceKind::StorageTexture:
      if (!e.StorageTexture) return wants("no storage texture");
      // Format and access must both be equal; there is no fallback for an entry that leaves one of
      // them unset.
      if (use.StorageFormat != e.StorageTexture->Format || use.Access != e.StorageTexture->Access) {
        return fmt::format(
            "the shader's storage texture is {} with {} access where the layout entry's is {} with "
            "{} access",
            proxel::ToString(use.StorageFormat), proxel::ToString(use.Access),
            proxel::ToString(e.StorageTexture->Format), proxel::ToString(e.StorageTexture->Access));
      }
      return DimensionMismatch(use, e.StorageTexture->ViewDimension);
  }
  return {};
}

}  // namespace

// Parses, lowers and validates the source in turn, returning the error of the first step that
// fails, and then builds a reflection for each entry point. Reflection comes after validation
// because it walks the IR on the assumption that it is well formed.
base::Result<std::shared_ptr<const ShaderReflection>> ReflectWGSL(std::string_view source) {
  base::Result<qelm::wgsl::Module> tree = qelm::Parse(source);
  if (!tree) return tree.error();
  base::Result<ir::Module> lowered = qelm::LowerWithSource(*tree, source);
  if (!lowered) return lowered.error();
  const ir::Module& m = *lowered;
  base::Result<std::vector<ir::ValidationError>> problems = qelm::Validate(&m);
  if (!problems) return problems.error();
  // Validation may find several problems, but the error carries just the first.
  if (!problems->empty()) {
    return base::Errorf("validation error: {}", problems->front().AsError());
  }

  auto out = std::make_shared<ShaderReflection>();
  // Flattens the names from the `enable` directives into one list, in source order and with
  // repeats kept.
  for (const qelm::wgsl::Enable& e : tree->Enables) {
    out->Extensions.insert(out->Extensions.end(), e.Extensions.begin(), e.Extensions.end());
  }
  for (const ir::EntryPoint& ep : m.EntryPoints) {
    EntryPointReflection r;
    r.Name = ep.Name;
    r.Stage = StageOf(ep.Stage);
    // Works per entry point, so two entry points in one module can need different resources and
    // pass against different layouts.
    for (uint32_t g : ReachedGlobals(m, ep.Function)) {
      const ir::GlobalVariable& var = m.GlobalVariables[g];
      if (var.Space == ir::AddressSpace::WorkGroup) {
        // Each variable is rounded up to a multiple of 16 before it is added: 4 bytes count as 16
        // and 20 as 32, so two 4-byte variables take 32 together, not 16.
        r.WorkgroupStorageSize += (SpanOf(m, var.Type) + 15) / 16 * 16;
      }
      // Private and workgroup variables have no binding and stop here; `ResourceOf` relies on this
      // test.
      if (!var.Binding) continue;
      if (std::optional<ResourceUse> use = ResourceOf(m, var)) r.Resources.push_back(std::move(*use));
    }
    // The vertex stage's arguments are fed by vertex buffers and its results go on to the fragment
    // stage, hence `Inputs` and `InterStage`.
    if (ep.Stage == ir::ShaderStage::Vertex) {
      if (const ir::Function* f = ir::At(m.Functions, ep.Function)) {
        for (const ir::FunctionArgument& a : f->Arguments) AddInput(m, a.Binding, a.Type, r.Inputs);
        if (f->Result) AddInterStage(m, f->Result->Binding, f->Result->Type, r.InterStage);
      }
    }
    // The reverse of the vertex case: arguments arrive from the vertex stage and results go to
    // colour targets. Either may be absent, as with a depth-only shader that returns nothing.
    if (ep.Stage == ir::ShaderStage::Fragment) {
      const ir::Function* f = ir::At(m.Functions, ep.Function);
      if (f != nullptr && f->Result) AddInput(m, f->Result->Binding, f->Result->Type, r.Outputs);
      if (f != nullptr) {
        for (const ir::FunctionArgument& a : f->Arguments) AddInterStage(m, a.Binding, a.Type, r.InterStage);
      }
    }
    r.Workgroup = ep.Workgroup;
    r.Sampled = SampledPairs(m, ep.Function);
    out->EntryPoints.push_back(std::move(r));
  }
  return std::shared_ptr<const ShaderReflection>(std::move(out));
}

// Finds an entry point by stage and name. With an empty name it succeeds if the stage has exactly
// one entry point, and gives null for none or several. The result points into `module`, so it must
// not outlive it.
const EntryPointReflection* FindEntryPoint(const ShaderReflection& module, std::string_view entry,
                                           proxel::ShaderStage stage) {
  const EntryPointReflection* ep = nullptr;
  int candidates = 0;
  for (const EntryPointReflection& e : module.EntryPoints) {
    if (e.Stage != stage) continue;
    if (entry.empty()) {
      ++candidates;
      ep = &e;
    } else if (e.Name == entry) {
      ep = &e;
    }
  }
  // With two vertex entry points and an empty name, `ep` holds the second one by now; it is
  // discarded because the choice would be arbitrary.
  return entry.empty() && candidates > 1 ? nullptr : ep;
}

// Checks the sizes per axis, then their product, then the workgroup memory, and returns the first
// limit exceeded. Being equal to a limit is allowed.
std::optional<base::Error> CheckWorkgroup(const EntryPointReflection& ep,
                                          const proxel::Limits& limits) {
  const std::array<uint32_t, 3> max = {limits.MaxComputeWorkgroupSizeX,
                                       limits.MaxComputeWorkgroupSizeY,
                                       limits.MaxComputeWorkgroupSizeZ};
  const char* axis[] = {"x", "y", "z"};
  // Held in 64 bits because two axes of 65536 already give 2^32, which would wrap to 0 in 32 bits
  // and pass the limit.
  uint64_t invocations = 1;
  for (size_t i = 0; i < 3; ++i) {
    // A size of 0 counts as 1, so an unset axis does not turn the product into zero.
    const uint32_t n = std::max<uint32_t>(ep.Workgroup[i], 1);
    if (n > max[i]) {
      return base::Errorf(
          "compute entry point {}: @workgroup_size {} {} exceeds MaxComputeWorkgroupSize{} ({})",
          base::Quote(ep.Name), axis[i], n, char('X' + i), max[i]);
    }
    invocations *= n;
  }
  // Needed on top of the axis limits: 16 x 16 x 2 is 512 invocations, too many for a limit of 256
  // even though each axis is small.
  if (invocations > limits.MaxComputeInvocationsPerWorkgroup) {
    return base::Errorf(
        "compute entry point {}: @workgroup_size of {} invocations exceeds "
        "MaxComputeInvocationsPerWorkgroup ({})",
        base::Quote(ep.Name), invocations, limits.MaxComputeInvocationsPerWorkgroup);
  }
  if (ep.WorkgroupStorageSize > limits.MaxComputeWorkgroupStorageSize) {
    return base::Errorf(
        "compute entry point {}: {} bytes of workgroup variables exceed "
        "MaxComputeWorkgroupStorageSize ({})",
        base::Quote(ep.Name), ep.WorkgroupStorageSize, limits.MaxComputeWorkgroupStorageSize);
  }
  return std::nullopt;
}

// Walks the fragment inputs and looks for a vertex output for each. Vertex outputs that the
// fragment stage does not read are therefore accepted, and builtins play no part because
// reflection records just locations.
std::optional<base::Error> CheckInterStage(const EntryPointReflection& vertex, const EntryPointReflection& fragment) {
  auto typeName = [](const InterStageValue& v) {
    const std::string_view scalar = v.Kind == NumberKind::Float  ? "f32"
                                    : v.Kind == NumberKind::Sint ? "i32"
                                    : v.Kind == NumberKind::Uint ? "u32"
                                                                 : "?";
    // One component prints as the bare scalar, such as f32, and three as vec3<f32>.
    return v.Components == 1 ? std::string(scalar) : fmt::format("vec{}<{}>", v.Components, scalar);
  };
  for (const InterStageValue& in : fragment.InterStage) {
    const std::string where = fmt::format("fragment entry point {}: input @location({})", base::Quote(fragment.Name), in.Location);
    // Pairs values by location number, so neither their order nor their names in the two stages
    // matter.
    const auto out = std::find_if(vertex.InterStage.begin(), vertex.InterStage.end(),
                                  [&](const InterStageValue& o) { return o.Location == in.Location; });
    if (out == vertex.InterStage.end()) {
      return base::Errorf("{} has no output at that location in vertex entry point {}", where, base::Quote(vertex.Name));
    }
    if (out->Kind != in.Kind || out->Components != in.Components) {
      return base::Errorf("{} is {} but vertex entry point {} outputs {} there", where, typeName(in),
                          base::Quote(vertex.Name), typeName(*out));
    }
    // Comparing text works because `AddInterStage` writes the default out in full and strips the
    // sampling from flat values.
    if (out->Interpolation != in.Interpolation) {
      return base::Errorf("{} is interpolated {} but vertex entry point {} outputs it interpolated {}", where,
                          in.Interpolation, base::Quote(vertex.Name), out->Interpolation);
    }
  }
  return std::nullopt;
}

// Compares the number kind of each fragment output with that of the colour target at the same
// index; component counts are not compared.
std::optional<base::Error> CheckFragmentOutputs(
    const EntryPointReflection& ep, const std::vector<proxel::ColorTargetState>& targets) {
  for (const VertexInput& out : ep.Outputs) {
    if (out.Location >= targets.size()) continue;  // WebGPU drops outputs without a target
    const proxel::TextureFormat f = targets[out.Location].Format;
    // A target without a format has nothing to compare with, and an output of kind `Other` has no
    // number kind to hold against it.
    if (f == proxel::TextureFormat::Undefined || out.Kind == NumberKind::Other) continue;
    const std::string_view name = proxel::ToString(f);
    // Decided by the end of the format's name: RGBA8Uint stores unsigned integers, while
    // RGBA8Unorm has neither suffix and is read as float.
    const NumberKind want = name.ends_with("Uint")   ? NumberKind::Uint
                            : name.ends_with("Sint") ? NumberKind::Sint
                                                     : NumberKind::Float;
    if (want != out.Kind) {
      return base::Errorf(
          "fragment entry point {}: output @location({}) is {} but colour target {} "
          "has format {}, which stores {} values",
          base::Quote(ep.Name), out.Location, NumberName(out.Kind), out.Location, name,
          NumberName(want));
    }
  }
  return std::nullopt;
}

// Finds the entry point, then checks its resources against the bind group layouts, its texture and
// sampler pairs, and for the vertex stage its inputs against the vertex buffers. The first problem
// is returned. `groups` is indexed by group number and may hold null for an unused group.
std::optional<base::Error> CheckStage(
    const ShaderReflection& module, std::string_view entry, proxel::ShaderStage stage,
    const std::vector<const std::vector<proxel::BindGroupLayoutEntry>*>& groups,
    const std::vector<proxel::VertexBufferLayout>* vertex_buffers) {
  const std::string_view stage_name = StageName(stage);
  const EntryPointReflection* ep = FindEntryPoint(module, entry, stage);
  // `FindEntryPoint` gives null both for no match and for an ambiguous empty name, so the
  // candidates are counted again to choose the message.
  if (ep == nullptr && entry.empty()) {
    int candidates = 0;
    for (const EntryPointReflection& e : module.EntryPoints) candidates += e.Stage == stage;
    if (candidates > 1) {
      return base::Errorf("the module has {} {} entry points: name one", candidates, stage_name);
    }
  }
  if (ep == nullptr) {
    return base::Errorf("{} entry point {} is not in the module", stage_name, base::Quote(entry));
  }
  const std::string where = fmt::format("{} entry point {}", stage_name, base::Quote(ep->Name));
  for (const ResourceUse& use : ep->Resources) {
    const std::string name =
        fmt::format("@group({}) @binding({}) {}", use.Group, use.Binding, base::Quote(use.Name));
    // The size test guards the index, and a null group is reported like one past the end.
    if (use.Group >= groups.size() || groups[use.Group] == nullptr) {
      return base::Errorf("{}: {} is not in the pipeline layout, which has {} bind group(s)", where,
                          name, groups.size());
    }
    const proxel::BindGroupLayoutEntry* found = nullptr;
    // Searched by binding number, since entries need not be sorted or contiguous.
    for (const proxel::BindGroupLayoutEntry& e : *groups[use.Group]) {
      if (e.Binding == use.Binding) found = &e;
    }
    if (found == nullptr) {
      return base::Errorf("{}: {} is not in bind group layout {}", where, name, use.Group);
    }
    // Visibility is a set of stage bits, so an entry for vertex and fragment passes for either but
    // not for compute.
    if ((found->Visibility & stage) == proxel::ShaderStage::None) {
      return base::Errorf("{}: {} is not visible to the {} stage (visibility {})", where, name,
                          stage_name, proxel::ToString(found->Visibility));
    }
    if (std::string why = Mismatch(use, *found); !why.empty()) {
      return base::Errorf("{}: {}: {}", where, name, why);
    }
  }
  // A filtering sampler reads only filterable textures.
  auto entry_of = [&](uint32_t group, uint32_t binding) -> const proxel::BindGroupLayoutEntry* {
    // Gives null instead of an error, so the loop below can pass over a pair it cannot resolve.
    if (group >= groups.size() || groups[group] == nullptr) return nullptr;
    for (const proxel::BindGroupLayoutEntry& e : *groups[group]) {
      if (e.Binding == binding) return &e;
    }
    return nullptr;
  };
  for (const SampledPair& p : ep->Sampled) {
    const proxel::BindGroupLayoutEntry* t = entry_of(p.TextureGroup, p.TextureBinding);
    const proxel::BindGroupLayoutEntry* s = entry_of(p.SamplerGroup, p.SamplerBinding);
    // The pair rule needs a sampled texture entry and a sampler entry; a pair where either is
    // something else has no sample type or sampler type to compare.
    if (t == nullptr || s == nullptr || !t->Texture || !s->Sampler) continue;
    using T = proxel::TextureSampleType;
    // A sampler entry without a type counts as filtering.
    const bool filtering = s->Sampler->Type == proxel::SamplerBindingType::Filtering ||
                           s->Sampler->Type == proxel::SamplerBindingType::Undefined;
    // This is where a float texture with a `Depth` or `UnfilterableFloat` entry can still fail:
    // `Mismatch` accepts it on its own, but not every sampler may read it.
    if (filtering &&
        (t->Texture->SampleType == T::UnfilterableFloat || t->Texture->SampleType == T::Depth)) {
      return base::Errorf(
          "{}: the Filtering sampler @group({}) @binding({}) samples @group({}) @binding({}), "
          "whose sample type {} is not filterable",
          where, p.SamplerGroup, p.SamplerBinding, p.TextureGroup, p.TextureBinding,
          proxel::ToString(t->Texture->SampleType));
    }
  }
  // What follows concerns vertex inputs; passing null for `vertex_buffers` skips it.
  if (stage != proxel::ShaderStage::Vertex || vertex_buffers == nullptr) return std::nullopt;
  for (const VertexInput& in : ep->Inputs) {
    const proxel::VertexAttribute* attr = nullptr;
    // Searches the attributes of all buffers, because a shader location belongs to the pipeline
    // and not to one buffer.
    for (const proxel::VertexBufferLayout& b : *vertex_buffers) {
      for (const proxel::VertexAttribute& a : b.Attributes) {
        if (a.ShaderLocation == in.Location) attr = &a;
      }
    }
    // Only the shader's needs are checked: an attribute that no input reads raises no error.
    if (attr == nullptr) {
      return base::Errorf("{}: vertex input @location({}) is not provided by any vertex buffer", where,
                          in.Location);
    }
    // Compares number kinds and not widths, so a two-component float attribute may feed a
    // vec4<f32>, while a `Uint` format feeding an f32 input is refused.
    if (in.Kind != NumberKind::Other && KindOfFormat(attr->Format) != in.Kind) {
      return base::Errorf("{}: vertex input @location({}) is {} but its attribute's format {} is not",
                          where, in.Location, NumberName(in.Kind), proxel::ToString(attr->Format));
    }
  }
  return std::nullopt;
}

}  // namespace strova::core
