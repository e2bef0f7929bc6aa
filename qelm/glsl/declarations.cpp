// Module-scope declarations: structs, constants, combined texture-sampler uniforms,
// buffer blocks with their std140/std430 placement, images and plain globals.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "qelm/glsl/writer.h"

namespace qelm::glsl::detail {

// Turns a module's types, constants and globals into GLSL declarations. ScanPairs goes first and
// fills combined_, because GLSL samples through one uniform where the IR has a texture and a
// sampler. WriteGlobals then declares those pairs, followed by the other used globals, which it
// sorts by address space and hands to WriteBlock or WriteImage if they are buffers or images.
// WriteGlobals also reads loneTextures_, which is filled while expressions are written, so
// function bodies must be turned into text before it runs. Problems are recorded through Fail,
// which does not stop the writer by itself.
FormatInfo StorageFormatInfo(ir::StorageFormat f) {
  using F = ir::StorageFormat;
  constexpr auto kF = ir::ScalarKind::Float, kS = ir::ScalarKind::Sint, kU = ir::ScalarKind::Uint;
  switch (f) {
    case F::R8Unorm: return {"r8", kF};
    case F::R8Snorm: return {"r8_snorm", kF};
    case F::R8Uint: return {"r8ui", kU};
    case F::R8Sint: return {"r8i", kS};
    case F::R16Uint: return {"r16ui", kU};
    case F::R16Sint: return {"r16i", kS};
    case F::R16Float: return {"r16f", kF};
    case F::Rg8Unorm: return {"rg8", kF};
    case F::Rg8Snorm: return {"rg8_snorm", kF};
    case F::Rg8Uint: return {"rg8ui", kU};
    case F::Rg8Sint: return {"rg8i", kS};
    case F::R32Uint: return {"r32ui", kU};
    case F::R32Sint: return {"r32i", kS};
    case F::R32Float: return {"r32f", kF};
    case F::Rg16Uint: return {"rg16ui", kU};
    case F::Rg16Sint: return {"rg16i", kS};
    case F::Rg16Float: return {"rg16f", kF};
    case F::Rgba8Unorm: return {"rgba8", kF};
    case F::Rgba8Snorm: return {"rgba8_snorm", kF};
    case F::Rgba8Uint: return {"rgba8ui", kU};
    case F::Rgba8Sint: return {"rgba8i", kS};
    case F::Rgb10a2Uint: return {"rgb10_a2ui", kU};
    case F::Rgb10a2Unorm: return {"rgb10_a2", kF};
    case F::Rg11b10Ufloat: return {"r11f_g11f_b10f", kF};
    case F::Rg32Uint: return {"rg32ui", kU};
    case F::Rg32Sint: return {"rg32i", kS};
    case F::Rg32Float: return {"rg32f", kF};
    case F::Rgba16Uint: return {"rgba16ui", kU};
    case F::Rgba16Sint: return {"rgba16i", kS};
    case F::Rgba16Float: return {"rgba16f", kF};
    case F::Rgba32Uint: return {"rgba32ui", kU};
    case F::Rgba32Sint: return {"rgba32i", kS};
    case F::Rgba32Float: return {"rgba32f", kF};
    case F::R16Unorm: return {"r16", kF};
    case F::R16Snorm: return {"r16_snorm", kF};
    case F::Rg16Unorm: return {"rg16", kF};
    case F::Rg16Snorm: return {"rg16_snorm", kF};
    case F::Rgba16Unorm: return {"rgba16", kF};
    case F::Rgba16Snorm: return {"rgba16_snorm", kF};
    default: return {};  // Unknown, Bgra8Unorm
  }
}

// Takes the function as a parameter because ScanPairs calls it for functions other than the one
// being written. Only loads are followed, so a texture reached through an access or passed in as
// an argument gives nullopt. The depth limit ends a chain of loads that leads back to itself.
std::optional<ir::GlobalVariableHandle> Writer::ResolveGlobal(const ir::Function& f, ir::ExpressionHandle h) const {
  for (int depth = 0; depth <= kMaxDepth && h.Index() < f.Expressions.size(); ++depth) {
    const auto& kind = f.Expressions[h.Index()].Kind;
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&kind)) {
      // Checked here so that callers can index module_.GlobalVariables and the per-global vectors
      // with the result directly.
      if (!ir::Contains(module_.GlobalVariables, g->Variable)) return std::nullopt;
      return g->Variable;
    }
    const auto* load = std::get_if<ir::ExprLoad>(&kind);
    if (!load) return std::nullopt;
    h = load->Pointer;
  }
  return std::nullopt;
}

// Follows accesses down to the global they start from, in the current function only, since ExprAt
// reads function_. A load ends the walk with nullopt, unlike in ResolveGlobal, and the handle
// returned has not been checked against the module's globals.
std::optional<ir::GlobalVariableHandle> Writer::RootGlobal(ir::ExpressionHandle h) const {
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const ir::Expression* e = ExprAt(h);
    if (!e) return std::nullopt;
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e->Kind)) return g->Variable;
    if (const auto* a = std::get_if<ir::ExprAccess>(&e->Kind)) {
      h = a->Base;
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&e->Kind)) {
      h = ai->Base;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// An index past the end of blockGlobal_ counts as not a block, so an unchecked handle, such as one
// from RootGlobal, may be passed in.
bool Writer::IsBlockGlobal(ir::GlobalVariableHandle h) const {
  return h.Index() < blockGlobal_.size() && blockGlobal_[h.Index()];
}

// Has to run after globalNames_ is filled, as the pair names are built from it, and before
// expressions are written, as ImageSample looks its pair up in combined_ and GlobalText tests
// globalIsCombined_. Functions not marked in reachable_ add no pairs.
void Writer::ScanPairs() {
  for (size_t fi = 0; fi < module_.Functions.size(); ++fi) {
    if (!reachable_[fi]) continue;
    const ir::Function& f = module_.Functions[fi];
    for (const ir::Expression& e : f.Expressions) {
      const auto* sample = std::get_if<ir::ExprImageSample>(&e.Kind);
      if (!sample) continue;
      auto tex = ResolveGlobal(f, sample->Image);
      auto smp = ResolveGlobal(f, sample->Sampler);
      if (!tex || !smp) continue;  // refused when the sample is written
      auto key = std::make_pair(tex->Index(), smp->Index());
      // Many samples can share a pair, and the first one settles its name and type. One texture
      // used with two samplers still makes two entries.
      if (combined_.contains(key)) continue;
      const ir::GlobalVariable& t = module_.GlobalVariables[tex->Index()];
      const ir::GlobalVariable& s = module_.GlobalVariables[smp->Index()];
      const ir::TypeInner* ti = Inner(t.Type);
      const ir::TypeInner* si = Inner(s.Type);
      const auto* image = ti ? std::get_if<ir::ImageType>(ti) : nullptr;
      const auto* sampler = si ? std::get_if<ir::SamplerType>(si) : nullptr;
      if (!image || !sampler) {
        Fail(base::Errorf("texture sample of {} with {}: not a texture and a sampler", base::Quote(t.Name),
                          base::Quote(s.Name)));
        continue;
      }
      CombinedSampler info;
      // For a texture t and a sampler s the name asked for is t_s. Later uses read info.name
      // instead of joining the two names again.
      info.name = namer_.Call(globalNames_[tex->Index()] + "_" + globalNames_[smp->Index()]);
      info.texture = *tex;
      info.sampler = *smp;
      // The sampler's comparison flag takes part in the type, because GLSL has separate Shadow
      // sampler types. GlobalText later tells the two sorts apart by that suffix.
      info.typeName = ImageName(*image, sampler->Comparison);
      combined_.emplace(key, std::move(info));
      // Marking both halves keeps WriteGlobals from declaring them on their own, unless the
      // texture also ends up in loneTextures_.
      globalIsCombined_[tex->Index()] = true;
      globalIsCombined_[smp->Index()] = true;
    }
  }
}

// Relies on the order of module_.Types: GLSL needs a struct declared before another one names it,
// so member types have to come earlier in the list. The matrix wrappers are written first so that
// whatever follows can use them.
void Writer::WriteTypes() {
  // Two-row matrices as std140 array elements: their columns 8 bytes apart in a struct.
  for (const auto& [name, shape] : matrixWrappers_) {
    WriteLine(fmt::format("struct {} {{", name));
    PushIndent();
    // A shape of 3 columns of vec2 gives the members vec2 c0, vec2 c1 and vec2 c2.
    for (int c = 0; c < shape.first; ++c) WriteLine(fmt::format("{} c{};", shape.second, c));
    PopIndent();
    WriteLine("};");
    WriteLine("");
  }
  for (size_t i = 0; i < module_.Types.size(); ++i) {
    const auto* st = std::get_if<ir::StructType>(&module_.Types[i].Inner);
    // A struct with a runtime-sized array exists only as the members of its buffer block.
    if (!st || ContainsRuntimeArray(ir::TypeHandle(static_cast<uint32_t>(i)))) continue;
    WriteLine(fmt::format("struct {} {{", typeNames_[i]));
    PushIndent();
    for (size_t m = 0; m < st->Members.size(); ++m) {
      const ir::TypeHandle t = st->Members[m].Type;
      // The array part goes after the name, so a member m of four floats is written as float m[4].
      WriteLine(fmt::format("{} {}{};", BaseTypeName(t), memberNames_[i][m], ArraySuffix(t)));
    }
    PopIndent();
    WriteLine("};");
    WriteLine("");
    WriteLaidOutTypes(static_cast<uint32_t>(i));
  }
}

// ConstantValue writes a composite's components out as nested values, not by name, so no constant
// depends on another being declared before it.
void Writer::WriteConstants() {
  for (size_t i = 0; i < module_.Constants.size(); ++i) {
    const ir::Constant& c = module_.Constants[i];
    WriteLine(fmt::format("const {} {}{} = {};", BaseTypeName(c.Type), constantNames_[i], ArraySuffix(c.Type),
                          ConstantValue(c.Type, c.Value)));
  }
  if (!module_.Constants.empty()) WriteLine("");
}

// Recurses through the component handles of a composite. After a failure it returns 0 as filler,
// and the failure shows in error_, not in the text. Bits is 64 bits wide, and the 32-bit kinds
// take its low half.
std::string Writer::ConstantValue(ir::TypeHandle type, const ir::ConstantValue& value, int depth) {
  if (error_) return "0";  // stop a walk that has failed below
  // A composite that reaches itself through its components would recurse without end; the limit
  // turns that into an error.
  if (depth > kMaxDepth) {
    Fail(base::NewError("constants nested too deeply"));
    return "0";
  }
  if (const auto* s = std::get_if<ir::ScalarValue>(&value)) {
    switch (s->Kind) {
      case ir::ScalarKind::Sint: {
        const auto v = static_cast<int32_t>(static_cast<uint32_t>(s->Bits));
        // -2147483648 would be the negation of an out-of-range literal.
        return v == INT32_MIN ? "(-2147483647 - 1)" : fmt::format("{}", v);
      }
      case ir::ScalarKind::Uint:
        return fmt::format("{}u", static_cast<uint32_t>(s->Bits));
      case ir::ScalarKind::Float: {
        const ir::TypeInner* inner = Inner(type);
        const auto* scalar = inner ? std::get_if<ir::ScalarType>(inner) : nullptr;
        // Only a scalar type of width 8 has its bits read as a double. Everything else takes the
        // 32-bit reading, where 0x3F800000 is 1.0.
        if (scalar && scalar->Width == 8) return FormatFloat64(std::bit_cast<double>(s->Bits));
        return FormatFloat(std::bit_cast<float>(static_cast<uint32_t>(s->Bits)));
      }
      case ir::ScalarKind::Bool:
        return s->Bits ? "true" : "false";
    }
    Fail(base::Errorf("constant of scalar kind {}", static_cast<int>(s->Kind)));
    return "0";
  }
  const auto& comp = std::get<ir::CompositeValue>(value);
  std::vector<std::string> parts;
  for (ir::ConstantHandle h : comp.Components) {
    const ir::Constant* c = ir::At(module_.Constants, h);
    if (!c) {
      Fail(base::Errorf("constant handle {} out of range", h));
      return "0";
    }
    parts.push_back(ConstantValue(c->Type, c->Value, depth + 1));
    // Components may share handles, so the text can double with each level: thirty levels of pairs
    // would hold over a billion leaves. Checking after each component stops this long before that.
    if (parts.back().size() > kMaxExpressionText) {
      Fail(base::Errorf("constant {} is too large to write", h));
      return "0";
    }
  }
  return fmt::format("{}({})", TypeName(type), fmt::join(parts, ", "));
}

// Returns the text that goes inside layout(), or an empty string if the variable has no binding or
// the binding is refused. Callers then write the declaration without it, and for a refused binding
// the error is already recorded.
std::string Writer::BindingLayout(const ir::GlobalVariable& var, uint32_t base) {
  if (!var.Binding) return "";
  Require(420, "GL_ARB_shading_language_420pack", "layout(binding)");
  // GL's binding space is flat: each group owns kMaxBindingsPerGroup slots, so a binding
  // past them, or a group past kMaxBindGroups, would land on another resource's slot or
  // beyond GL's units.
  if (var.Binding->Binding >= kMaxBindingsPerGroup) {
    Fail(base::Errorf("resource {}: binding {} is beyond the {} bindings a group has in GL", base::Quote(var.Name),
                      var.Binding->Binding, kMaxBindingsPerGroup));
    return "";
  }
  if (var.Binding->Group >= kMaxBindGroups) {
    Fail(base::Errorf("resource {}: group {} is beyond the {} bind groups GL offers", base::Quote(var.Name),
                      var.Binding->Group, kMaxBindGroups));
    return "";
  }
  // If a group had 16 bindings, group 2 with binding 3 and a base of 0 would give 2 * 16 + 3 = 35.
  // The sum is done in 64 bits so that a large base cannot wrap round to a small slot before the
  // range check.
  const uint64_t slot = uint64_t{var.Binding->Group} * kMaxBindingsPerGroup + var.Binding->Binding + base;
  if (slot > INT32_MAX) {
    Fail(base::Errorf("resource {}: binding slot {} is out of GL's range", base::Quote(var.Name), slot));
    return "";
  }
  return fmt::format("binding = {}", slot);
}

// The constants have to stand earlier in the output, because the initialiser of a private variable
// is written as a constant's name. A failure is recorded for its global and the loop goes on, so
// one run can meet several bad globals.
void Writer::WriteGlobals() {
  bool any = false;
  for (auto& [key, info] : combined_) {
    textureSamplerPairs_.push_back(info.name);
    // The slot comes from the texture, key.first; the sampler's own group and binding are not
    // used.
    const std::string layout = BindingLayout(module_.GlobalVariables[key.first], options_.TextureBindingBase);
    WriteLine(layout.empty() ? fmt::format("uniform {} {};", info.typeName, info.name)
                             : fmt::format("layout({}) uniform {} {};", layout, info.typeName, info.name));
    any = true;
  }
  for (size_t i = 0; i < module_.GlobalVariables.size(); ++i) {
    // Skips globals the shader does not use, and textures and samplers already declared as part of
    // a pair. A paired texture found in loneTextures_ is declared once more under its own name,
    // for fetches and queries that cannot go through a Shadow sampler.
    if (!usedGlobals_[i] || (globalIsCombined_[i] && !loneTextures_.contains(static_cast<uint32_t>(i)))) continue;
    const auto h = ir::GlobalVariableHandle(static_cast<uint32_t>(i));
    const ir::GlobalVariable& g = module_.GlobalVariables[i];
    const std::string& name = globalNames_[i];
    const ir::TypeInner* inner = Inner(g.Type);
    if (!inner) {
      Fail(base::Errorf("global {}: type handle {} out of range", base::Quote(g.Name), g.Type));
      continue;
    }
    any = true;
    switch (g.Space) {
      case ir::AddressSpace::WorkGroup:
        if (module_.EntryPoints[*entry_].Stage != ir::ShaderStage::Compute) {
          Fail(base::Errorf("workgroup variable {} used outside a compute shader", base::Quote(g.Name)));
        }
        // Core GLSL allows no initialiser on a shared variable, so g.Init is not looked at here.
        WriteLine(fmt::format("shared {} {};", TypeName(g.Type), name));
        break;
      case ir::AddressSpace::Uniform:
      case ir::AddressSpace::Storage:
        WriteBlock(g, h, g.Space == ir::AddressSpace::Storage);
        break;
      case ir::AddressSpace::Private: {
        std::optional<std::string> init;
        if (g.Init) {
          const ir::Constant* c = ir::At(module_.Constants, *g.Init);
          if (!c) {
            Fail(base::Errorf("global {}: initialiser constant {} out of range", base::Quote(g.Name), *g.Init));
            break;
          }
          init = constantNames_[g.Init->Index()];
        } else {
          init = ZeroText(g.Type);  // a large zero is filled in at the start of main
        }
        WriteLine(init ? fmt::format("{} {} = {};", TypeName(g.Type), name, *init)
                       : fmt::format("{} {};", TypeName(g.Type), name));
        break;
      }
      case ir::AddressSpace::Handle:
        if (const auto* image = std::get_if<ir::ImageType>(inner)) {
          WriteImage(g, h, *image);
        } else if (!std::holds_alternative<ir::SamplerType>(*inner)) {
          // A sampler outside a pair needs no declaration; its uses are refused.
          Fail(base::Errorf("global {}: {} in the handle space is not supported", base::Quote(g.Name),
                            ir::TypeName(*inner)));
        }
        break;
      case ir::AddressSpace::PushConstant:
        Fail(base::Errorf("global {}: push constants are not supported", base::Quote(g.Name)));
        break;
      default:
        Fail(base::Errorf("global {}: address space {} is not valid for a global", base::Quote(g.Name),
                          static_cast<int>(g.Space)));
    }
  }
  if (any) WriteLine("");
}

// A storage texture becomes an image uniform with a format qualifier, any other texture a sampler
// uniform. Both take their slot from TextureBindingBase.
void Writer::WriteImage(const ir::GlobalVariable& var, ir::GlobalVariableHandle h, const ir::ImageType& image) {
  const std::string& name = globalNames_[h.Index()];
  std::string layout = BindingLayout(var, options_.TextureBindingBase);
  if (image.Class != ir::ImageClass::Storage) {
    // Read only through texel fetches and queries.
    const std::string type = ImageName(image, false);
    WriteLine(layout.empty() ? fmt::format("uniform {} {};", type, name)
                             : fmt::format("layout({}) uniform {} {};", layout, type, name));
    return;
  }
  const FormatInfo format = StorageFormatInfo(image.StorageFormat);
  // A null name is how StorageFormatInfo reports a format that has no entry in its table.
  if (!format.name) {
    Fail(base::Errorf("storage texture {}: format {} has no GLSL image format", base::Quote(var.Name),
                      static_cast<int>(image.StorageFormat)));
    return;
  }
  // Read-write access is what GLSL assumes without a qualifier, hence the empty string.
  const char* access = image.StorageAccess == ir::StorageAccess::Read    ? "readonly "
                       : image.StorageAccess == ir::StorageAccess::Write ? "writeonly "
                                                                         : "";
  // The format rgba8 with slot 2 and write access gives layout(rgba8, binding = 2) writeonly
  // uniform, then the image type and the name.
  WriteLine(fmt::format("layout({}{}{}) uniform {}{} {};", format.name, layout.empty() ? "" : ", ", layout, access,
                        ImageName(image, false), name));
}

// A storage buffer becomes a std430 buffer block if HasCompute() holds. Otherwise it falls back to
// a std140 uniform block, which cannot hold a runtime-sized array and takes its slot from
// UniformBindingBase. GlobalText repeats this test to pick the layout it reads with, so the two
// have to stay in step.
void Writer::WriteBlock(const ir::GlobalVariable& var, ir::GlobalVariableHandle h, bool storage) {
  const std::string& name = globalNames_[h.Index()];
  const bool buffer = storage && HasCompute();
  if (storage && !buffer && ContainsRuntimeArray(var.Type)) {
    Fail(base::Errorf("storage buffer {}: runtime-sized arrays require GLSL 4.30+", base::Quote(var.Name)));
    return;
  }
  const bool std140 = !buffer;
  std::string layout = std140 ? "std140" : "std430";
  const std::string binding =
      BindingLayout(var, buffer ? options_.StorageBindingBase : options_.UniformBindingBase);
  if (!binding.empty()) layout += ", " + binding;
  const char* keyword = buffer ? "buffer" : "uniform";
  const ir::TypeInner* inner = Inner(var.Type);
  // WriteGlobals has already checked that the type exists, so inner is not null here.
  if (const auto* st = std::get_if<ir::StructType>(inner)) {
    const std::string block = namer_.Call(buffer ? fmt::format("{}_block", name) : fmt::format("_{}_ubo", StructName(var.Type)));
    WriteLine(fmt::format("layout({}) {} {} {{", layout, keyword, block));
    PushIndent();
    WriteBlockMembers(*st, var.Type, std140);
    PopIndent();
    // The global's name becomes the instance name, so expressions reach members as name.member,
    // and the block's own name is not used by them.
    WriteLine(fmt::format("}} {};", name));
    return;
  }
  // Blocks are the only buffer-backed declarations; a lone value becomes the block's
  // one member, named like the global so that expressions use the plain name (a split
  // matrix: its columns).
  const Layout l = LayoutOf(var.Type, std140);
  const std::string block = namer_.Call(name + "_block");
  std::string members = fmt::format("{} {}{};", LaidOutBaseName(var.Type, std140), name, ArraySuffix(var.Type));
  // A split matrix has no single member, so the text built above is dropped and each column is
  // declared as a vector. A float matrix of 3 columns and 2 rows gives three vec2 members, named
  // by GlobalColumnNames.
  if (l.split) {
    const auto& m = std::get<ir::MatrixType>(*inner);
    members.clear();
    for (const std::string& column : GlobalColumnNames(h, static_cast<int>(m.Columns))) {
      members += fmt::format("{}{} {};", members.empty() ? "" : " ", VectorName(m.Scalar, static_cast<int>(m.Rows)), column);
    }
  }
  WriteLine(fmt::format("layout({}) {} {} {{ {} }};", layout, keyword, block, members));
}

}  // namespace qelm::glsl::detail
