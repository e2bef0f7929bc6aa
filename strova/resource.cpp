// Resource creation on a device and the one release pattern of all resources.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "base/record_pool.h"
#include "strova/checks.h"
#include "strova/core/formats.h"
#include "strova/strova.h"

namespace strova {
namespace {

using detail::ArgError;

// One overload per HAL type lets Handle<T>::destroy pick the destroy call from the type of its
// object. A new HAL resource type needs an overload here, above that template, and an
// instantiation below it. Buffers have none because core::Buffer destroys itself.
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::Texture>& o) { d.DestroyTexture(o); }
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::TextureView>& o) {
  d.DestroyTextureView(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::Sampler>& o) { d.DestroySampler(o); }
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::ShaderModule>& o) {
  d.DestroyShaderModule(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::BindGroupLayout>& o) {
  d.DestroyBindGroupLayout(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::PipelineLayout>& o) {
  d.DestroyPipelineLayout(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::BindGroup>& o) { d.DestroyBindGroup(o); }
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::RenderPipeline>& o) {
  d.DestroyRenderPipeline(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::ComputePipeline>& o) {
  d.DestroyComputePipeline(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::Fence>& o) { d.DestroyFence(o); }

// Whether `v` lies past `last`, the highest member of its enumeration.
template <class E>
bool Over(E v, E last) {
  // Compares the underlying numbers, so it catches a value cast in from an integer, such as 9 for
  // an enumeration whose last member is 3. It looks at the upper end alone; formats go through
  // detail::InSet instead.
  return base::ToUnderlying(v) > base::ToUnderlying(last);
}

// The first layout entry whose enumerations leave their sets.
std::optional<base::Error> LayoutEnumError(const std::vector<proxel::BindGroupLayoutEntry>& es) {
  for (size_t i = 0; i < es.size(); ++i) {
    const proxel::BindGroupLayoutEntry& e = es[i];
    // The binding kinds are optionals, so a kind's values are read only when it is present. An
    // entry with no kind at all passes here; EntryError refuses it when a bind group tries to fill
    // it.
    const bool bad =
        (e.Buffer && Over(e.Buffer->Type, proxel::BufferBindingType::ReadOnlyStorage)) ||
        (e.Sampler && Over(e.Sampler->Type, proxel::SamplerBindingType::Comparison)) ||
        (e.Texture && (Over(e.Texture->SampleType, proxel::TextureSampleType::Uint) ||
                       Over(e.Texture->ViewDimension, proxel::TextureViewDimension::k3D))) ||
        (e.StorageTexture &&
         (Over(e.StorageTexture->Access, proxel::StorageTextureAccess::ReadWrite) ||
          Over(e.StorageTexture->ViewDimension, proxel::TextureViewDimension::k3D) ||
          !detail::InSet(e.StorageTexture->Format)));
    if (bad) {
      return base::Errorf("strova: CreateBindGroupLayout: entry {} (binding {}) has a value "
                          "outside its set", i, e.Binding);
    }
  }
  return std::nullopt;
}

// Dynamic uniform and storage buffers of one layout entry list.
struct DynamicCounts {
  uint32_t uniform = 0;
  uint32_t storage = 0;
};

// An Undefined buffer type counts as uniform. EntryError and CreateBindGroup apply the same
// default, and the three must agree: otherwise a buffer would be counted against one limit and
// checked by the rules of the other kind.
DynamicCounts CountDynamic(const std::vector<proxel::BindGroupLayoutEntry>& es) {
  DynamicCounts c;
  for (const proxel::BindGroupLayoutEntry& e : es) {
    if (!e.Buffer || !e.Buffer->HasDynamicOffset) continue;
    const bool uniform = e.Buffer->Type == proxel::BufferBindingType::Uniform ||
                         e.Buffer->Type == proxel::BufferBindingType::Undefined;
    ++(uniform ? c.uniform : c.storage);
  }
  return c;
}

// Why `c` exceeds the device's dynamic buffer limits per pipeline layout; none when
// within.
std::optional<std::string> DynamicLimitError(DynamicCounts c, const proxel::Limits& limits) {
  // The text carries no call name, because CreateBindGroupLayout applies it to one layout and
  // CreatePipelineLayout to the sum over several; both put their own prefix before it.
  if (c.uniform > limits.MaxDynamicUniformBuffersPerPipelineLayout) {
    return fmt::format(
        "{} dynamic uniform buffers exceed MaxDynamicUniformBuffersPerPipelineLayout ({})",
        c.uniform, limits.MaxDynamicUniformBuffersPerPipelineLayout);
  }
  if (c.storage > limits.MaxDynamicStorageBuffersPerPipelineLayout) {
    return fmt::format(
        "{} dynamic storage buffers exceed MaxDynamicStorageBuffersPerPipelineLayout ({})",
        c.storage, limits.MaxDynamicStorageBuffersPerPipelineLayout);
  }
  return std::nullopt;
}

// The device-dependent rules of layout entries: binding numbers below
// MaxBindingsPerBindGroup, storage textures of storage formats with an access the format
// allows, and dynamic buffers within their limits.
std::optional<base::Error> LayoutLimitError(const std::vector<proxel::BindGroupLayoutEntry>& es,
                                            const proxel::Limits& limits) {
  for (size_t i = 0; i < es.size(); ++i) {
    const proxel::BindGroupLayoutEntry& e = es[i];
    // Binding numbers start at 0, so a limit of 1000 allows 0 to 999 and refuses 1000 itself.
    if (e.Binding >= limits.MaxBindingsPerBindGroup) {
      return base::Errorf(
          "strova: CreateBindGroupLayout: entry {}: binding {} >= MaxBindingsPerBindGroup ({})", i,
          e.Binding, limits.MaxBindingsPerBindGroup);
    }
    if (!e.StorageTexture) continue;
    const proxel::TextureFormat f = e.StorageTexture->Format;
    if (!core::IsStorageFormat(f)) {
      return base::Errorf(
          "strova: CreateBindGroupLayout: entry {} (binding {}): format {} is not a storage "
          "texture format",
          i, e.Binding, proxel::ToString(f));
    }
    // Read-write access is allowed for fewer formats than storage use as a whole, so a format that
    // passed the test above can still fail here. Read-only and write-only access need nothing
    // further.
    if (e.StorageTexture->Access == proxel::StorageTextureAccess::ReadWrite &&
        !core::IsReadWriteStorageFormat(f)) {
      return base::Errorf(
          "strova: CreateBindGroupLayout: entry {} (binding {}): ReadWrite storage access needs "
          "R32Float, R32Uint or R32Sint, not {}",
          i, e.Binding, proxel::ToString(f));
    }
  }
  // The limits apply to the list as a whole, so the count is taken once the entries have passed
  // one by one.
  if (auto why = DynamicLimitError(CountDynamic(es), limits)) {
    return base::Errorf("strova: CreateBindGroupLayout: {}", *why);
  }
  return std::nullopt;
}

// The vertex buffers' device and layout rules: strides a multiple of 4 and within
// MaxVertexBufferArrayStride, each attribute aligned and inside its stride, locations
// unique and below MaxVertexAttributes.
std::optional<base::Error> VertexLayoutError(const std::vector<proxel::VertexBufferLayout>& buffers,
                                             const proxel::Limits& limits) {
  const char* where = "strova: CreateRenderPipeline";
  if (buffers.size() > limits.MaxVertexBuffers) {
    return base::Errorf("{}: {} vertex buffers exceed MaxVertexBuffers ({})", where, buffers.size(),
                        limits.MaxVertexBuffers);
  }
  // One set for the whole pipeline, declared outside the loop: the vertex stage reads its
  // locations from all buffers together, so location 0 in two different buffers is a clash too.
  std::set<uint32_t> locations;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const proxel::VertexBufferLayout& b = buffers[i];
    // A stride of 0 passes both tests. It is a valid layout, and the attribute check below gives
    // it its own bound.
    if (b.ArrayStride % 4 != 0 || b.ArrayStride > limits.MaxVertexBufferArrayStride) {
      return base::Errorf(
          "{}: vertex buffer {}: stride {} must be a multiple of 4 and at most "
          "MaxVertexBufferArrayStride ({})",
          where, i, b.ArrayStride, limits.MaxVertexBufferArrayStride);
    }
    for (size_t a = 0; a < b.Attributes.size(); ++a) {
      const proxel::VertexAttribute& attr = b.Attributes[a];
      const uint64_t size = proxel::Size(attr.Format);
      // An attribute aligns to its own size, up to 4: a 2-byte format may start at offset 2, a
      // 12-byte one must start at a multiple of 4. The size must not be 0, or this divides by
      // zero; CreateRenderPipeline refuses formats of size 0 before it calls here.
      if (attr.Offset % std::min<uint64_t>(size, 4) != 0) {
        return base::Errorf("{}: vertex buffer {} attribute {}: offset {} is not a multiple of {}",
                            where, i, a, attr.Offset, std::min<uint64_t>(size, 4));
      }
      // A stride of 0 repeats one element; its attributes must still fit the stride limit.
      const uint64_t room = b.ArrayStride ? b.ArrayStride : limits.MaxVertexBufferArrayStride;
      // Written as a subtraction so that offset plus size cannot overflow; the first half keeps
      // `room - attr.Offset` from wrapping below zero. With a stride of 16, 12 bytes at offset 8
      // are refused because only 8 bytes are left, while 8 bytes at offset 8 fit exactly.
      if (attr.Offset > room || size > room - attr.Offset) {
        return base::Errorf(
            "{}: vertex buffer {} attribute {}: {} bytes at offset {} leave the stride of {}",
            where, i, a, size, attr.Offset, room);
      }
      if (attr.ShaderLocation >= limits.MaxVertexAttributes) {
        return base::Errorf(
            "{}: vertex buffer {} attribute {}: location {} >= MaxVertexAttributes ({})", where, i,
            a, attr.ShaderLocation, limits.MaxVertexAttributes);
      }
      // insert() reports false in `second` when the location was already in the set, so lookup and
      // recording are one step.
      if (!locations.insert(attr.ShaderLocation).second) {
        return base::Errorf("{}: vertex buffer {} attribute {}: location {} is given twice", where,
                            i, a, attr.ShaderLocation);
      }
    }
  }
  return std::nullopt;
}

// The targets' and states' format rules: colour targets of colour-renderable formats,
// blending only into blendable ones, a depth-stencil state of a depth or stencil format,
// alpha-to-coverage only when multisampled, and a strip index format only for strip
// topologies.
std::optional<base::Error> PipelineFormatError(const RenderPipelineDescriptor& d) {
  const char* where = "strova: CreateRenderPipeline";
  if (d.Fragment) {
    for (size_t i = 0; i < d.Fragment->Targets.size(); ++i) {
      const proxel::TextureFormat f = d.Fragment->Targets[i].Format;
      // An Undefined format marks an empty target slot, so neither the renderable nor the
      // blendable rule applies to it.
      if (f != proxel::TextureFormat::Undefined && !core::IsColorRenderable(f)) {
        return base::Errorf("{}: colour target {}: format {} is not colour-renderable", where, i,
                            proxel::ToString(f));
      }
      if (f != proxel::TextureFormat::Undefined && d.Fragment->Targets[i].Blend &&
          !core::IsBlendable(f)) {
        return base::Errorf("{}: colour target {}: format {} is not blendable; blending needs "
                            "a format that samples as a filterable float", where, i,
                            proxel::ToString(f));
      }
    }
  }
  if (d.DepthStencil && !proxel::IsDepthStencil(d.DepthStencil->Format)) {
    return base::Errorf("{}: depth-stencil format {} is not a depth or stencil format", where,
                        proxel::ToString(d.DepthStencil->Format));
  }
  // A count of 0 is refused together with 1: CreateRenderPipeline treats an unset count as one
  // sample.
  if (d.Multisample.AlphaToCoverageEnabled && d.Multisample.Count <= 1) {
    return base::Errorf("{}: alpha-to-coverage needs a multisampled pipeline (sample count {})",
                        where, d.Multisample.Count);
  }
  using T = proxel::PrimitiveTopology;
  // An unset topology draws a triangle list, so a strip index format given without a topology is
  // refused as well. The message then names the resolved topology rather than Undefined.
  const T t = d.Primitive.Topology == T::Undefined ? T::TriangleList : d.Primitive.Topology;
  if (d.Primitive.StripIndexFormat &&
      *d.Primitive.StripIndexFormat != proxel::IndexFormat::Undefined && t != T::LineStrip &&
      t != T::TriangleStrip) {
    return base::Errorf("{}: strip index format {} with topology {}, which is not a strip", where,
                        proxel::ToString(*d.Primitive.StripIndexFormat), proxel::ToString(t));
  }
  return std::nullopt;
}

// Works on the descriptor as the caller gave it, before CreateSampler clamps the anisotropy. The
// first broken rule decides the error: LOD range, then anisotropy, then enumeration values.
std::optional<base::Error> SamplerError(const hal::SamplerDescriptor& d) {
  using K = core::CreateSamplerErrorKind;
  // Fills the clamps and the anisotropy into the error whatever its kind, so the message can quote
  // the offending number.
  auto fail = [&](K kind) {
    return core::MakeCreationError<core::CreateSamplerError>(
        kind, d.Label, [&](core::CreateSamplerError& e) {
          e.LodMinClamp = d.LodMinClamp;
          e.LodMaxClamp = d.LodMaxClamp;
          e.Anisotropy = d.Anisotropy;
        });
  };
  if (d.LodMinClamp < 0.0f) return fail(K::InvalidLodMinClamp);
  // Equal clamps are allowed and pin sampling to one level. Since the minimum is known not to be
  // negative here, a negative maximum fails this test too.
  if (d.LodMinClamp > d.LodMaxClamp) return fail(K::InvalidLodMaxClamp);
  const auto linear = proxel::FilterMode::Linear;
  // Anisotropy 0 and 1 pass with any filters. From 2 on, the magnification, minification and
  // mipmap filters must all be linear, so anisotropy 4 with a nearest mipmap filter is refused.
  if (d.Anisotropy >= 2 &&
      (d.MagFilter != linear || d.MinFilter != linear || d.MipmapFilter != linear)) {
    return fail(K::AnisotropyRequiresLinearFiltering);
  }
  const auto mirror = proxel::AddressMode::MirrorRepeat;
  if (Over(d.AddressModeU, mirror) || Over(d.AddressModeV, mirror) ||
      Over(d.AddressModeW, mirror) || Over(d.MagFilter, linear) || Over(d.MinFilter, linear) ||
      Over(d.MipmapFilter, linear) || Over(d.Compare, proxel::CompareFunction::Always)) {
    return base::NewError("strova: CreateSampler: address mode, filter or compare function "
                          "outside its set");
  }
  return std::nullopt;
}

// The binding's entry in `layout`, or null.
const proxel::BindGroupLayoutEntry* FindBinding(const BindGroupLayout& layout, uint32_t binding) {
  // The pointer leads into the layout's own entry list, so it may be used only while the layout is
  // alive.
  for (const proxel::BindGroupLayoutEntry& e : layout.Entries()) {
    if (e.Binding == binding) return &e;
  }
  return nullptr;
}

// Why `entry` (number `i`) does not fit its layout entry `le`; none when it fits.
std::optional<base::Error> EntryError(size_t i, const BindGroupEntry& entry,
                                      const proxel::BindGroupLayoutEntry& le,
                                      const Device* device) {
  // Formatted only on failure: bind groups are made by the thousand.
  const auto where = [&] {
    return fmt::format("CreateBindGroup: entry {} (binding {})", i, entry.Binding);
  };
  auto fail = [&](std::string why) {
    return base::NewError(fmt::format("strova: {}: {}", where(), why));
  };
  // The usual case, a live object of this device, returns without formatting anything. Null,
  // released and foreign objects go to ArgError for the message. It must run before the entry's
  // object is dereferenced below.
  const auto arg_error = [&](std::string_view what,
                             const auto& arg) -> std::optional<base::Error> {
    if (arg && !arg->released() && arg->device().get() == device) return std::nullopt;
    return ArgError(where(), what, arg, device);
  };
  // The layout entry, not the bind group entry, decides which of the checks below apply. Each
  // branch returns, so the rules of one kind do not reach another.
  if (le.Buffer) {
    if (auto err = arg_error("buffer", entry.Buffer)) return err;
    const bool uniform = le.Buffer->Type == proxel::BufferBindingType::Uniform ||
                         le.Buffer->Type == proxel::BufferBindingType::Undefined;
    const proxel::BufferUsage need =
        uniform ? proxel::BufferUsage::Uniform : proxel::BufferUsage::Storage;
    if (!proxel::Contains(entry.Buffer->Usage(), need)) {
      return fail(fmt::format("buffer lacks usage {}", base::ToUnderlying(need)));
    }
    const uint64_t size = entry.Buffer->Size();
    // The range actually bound: a Size of 0 means the rest of the buffer. For 256 bytes, offset 64
    // with size 0 gives 192. Offset 256 gives 0, which the next test refuses, and the comparison
    // keeps an offset past the end from wrapping around.
    const uint64_t range = entry.Size ? entry.Size : (entry.Offset < size ? size - entry.Offset : 0);
    if (range == 0 || !detail::RangeInside(entry.Offset, range, size)) {
      return fail(fmt::format("range offset={} size={} outside the buffer's {} bytes",
                              entry.Offset, entry.Size, size));
    }
    const proxel::Limits& limits = device->Limits();
    // The floor of 1 makes a limit of 0 mean no alignment rule; without it the remainder below
    // would divide by zero.
    const uint64_t align = std::max<uint64_t>(
        uniform ? limits.MinUniformBufferOffsetAlignment : limits.MinStorageBufferOffsetAlignment, 1);
    if (entry.Offset % align != 0) {
      return fail(fmt::format("offset {} is not a multiple of the device's {} alignment {}",
                              entry.Offset, uniform ? "uniform" : "storage", align));
    }
    // Measured on the resolved range, not on entry.Size, so an entry that binds the rest of the
    // buffer with size 0 is judged by the bytes it really covers.
    if (range < le.Buffer->MinBindingSize) {
      return fail(fmt::format("{} bytes bound, below the layout's minimum binding size {}", range,
                              le.Buffer->MinBindingSize));
    }
    if (uniform && range > limits.MaxUniformBufferBindingSize) {
      return fail(fmt::format("uniform range of {} bytes exceeds MaxUniformBufferBindingSize ({})",
                              range, limits.MaxUniformBufferBindingSize));
    }
    // Applies to the resolved range as well: binding the rest of a 30-byte buffer from offset 0 as
    // storage is refused, because 30 is not a multiple of 4.
    if (!uniform && range % 4 != 0) {
      return fail(fmt::format("storage range of {} bytes is not a multiple of 4", range));
    }
    if (!uniform && range > limits.MaxStorageBufferBindingSize) {
      return fail(fmt::format("storage range of {} bytes exceeds MaxStorageBufferBindingSize ({})",
                              range, limits.MaxStorageBufferBindingSize));
    }
    return std::nullopt;
  }
  if (le.Sampler) {
    if (auto err = arg_error("sampler", entry.Sampler)) return err;
    using SB = proxel::SamplerBindingType;
    const SB want = le.Sampler->Type == SB::Undefined ? SB::Filtering : le.Sampler->Type;
    const Sampler& got = *entry.Sampler;
    const char* kind = got.Comparison()  ? "comparison"
                       : got.Filtering() ? "filtering"
                                         : "non-filtering";
    // Comparison must match both ways: a comparison sampler fits only a comparison binding, and
    // that binding takes nothing else. A non-filtering binding refuses a filtering sampler, but a
    // filtering binding accepts a non-filtering one.
    if ((want == SB::Comparison) != got.Comparison() ||
        (want == SB::NonFiltering && got.Filtering())) {
      return fail(fmt::format("sampler binding type {} does not take a {} sampler",
                              proxel::ToString(want), kind));
    }
    return std::nullopt;
  }
  if (le.Texture || le.StorageTexture) {
    if (auto err = arg_error("texture view", entry.TextureView)) return err;
    // The usage is that of the texture behind the view and depends on how the layout binds it:
    // sampled textures need TextureBinding, storage textures StorageBinding.
    const proxel::TextureUsage need = le.Texture ? proxel::TextureUsage::TextureBinding
                                                 : proxel::TextureUsage::StorageBinding;
    const TextureView& view = *entry.TextureView;
    const std::shared_ptr<Texture>& tex = view.Texture();
    if (tex && !proxel::Contains(tex->Usage(), need)) {
      return fail(fmt::format("view's texture lacks usage {}", base::ToUnderlying(need)));
    }
    using VD = proxel::TextureViewDimension;
    VD want = le.Texture ? le.Texture->ViewDimension : le.StorageTexture->ViewDimension;
    // A layout entry that leaves the dimension out expects a 2D view. The view's own dimension was
    // resolved when it was created, so a view made by default from a 2D texture of several layers
    // is an array and does not fit.
    if (want == VD::Undefined) want = VD::k2D;
    if (view.Dimension() != want) {
      return fail(fmt::format("view dimension {} where the layout entry binds {}",
                              proxel::ToString(view.Dimension()), proxel::ToString(want)));
    }
    if (le.Texture) {
      const bool multisampled = view.SampleCount() > 1;
      // Must match in both directions: a 4-sample view needs a multisampled entry, and a 1-sample
      // view is refused by one.
      if (multisampled != le.Texture->Multisampled) {
        return fail(fmt::format("view of {} sample(s) where the layout entry is {}",
                                view.SampleCount(),
                                le.Texture->Multisampled ? "multisampled" : "single-sampled"));
      }
      // The aspect is part of the question because the depth and stencil parts of one format
      // sample as different types. The message names the type the view really samples as.
      if (!core::SampleTypeFits(view.Format(), view.Range().Aspect, le.Texture->SampleType)) {
        return fail(fmt::format(
            "view format {} samples as {}, not the layout entry's sample type {}",
            proxel::ToString(view.Format()),
            proxel::ToString(core::NativeSampleType(view.Format(), view.Range().Aspect)),
            proxel::ToString(le.Texture->SampleType)));
      }
      return std::nullopt;
    }
    // Storage formats must be equal, not merely compatible: a view format that differs from the
    // layout's only in being its sRGB counterpart is refused.
    if (view.Format() != le.StorageTexture->Format) {
      return fail(fmt::format("storage view format {} is not the layout entry's format {}",
                              proxel::ToString(view.Format()),
                              proxel::ToString(le.StorageTexture->Format)));
    }
    if (view.Range().MipLevelCount != 1) {
      return fail(fmt::format("storage view spans {} mip levels; it must view one",
                              view.Range().MipLevelCount));
    }
    return std::nullopt;
  }
  // Reached only by a layout entry that has none of the four kinds.
  return fail("layout entry has no binding kind");
}

// `guard` holds the snatch lock of the entry's device.
proxel::BindGroupEntry EntryToHAL(const BindGroupEntry& e, const core::SnatchGuard& guard) {
  // Reads native handles, so `guard` must outlive the use of the result, not just this call. The
  // size is passed on as given, with 0 still standing for the rest of the buffer. If no HAL object
  // is found, Resource is left unset.
  proxel::BindGroupEntry out;
  out.Binding = e.Binding;
  if (e.Buffer) {
    if (const std::shared_ptr<hal::Buffer>& b = e.Buffer->halBuffer(guard)) {
      out.Resource = proxel::BufferBinding{b->NativeHandle(), e.Offset, e.Size};
    }
  } else if (e.Sampler && e.Sampler->HAL_()) {
    out.Resource = proxel::SamplerBinding{e.Sampler->HAL_()->NativeHandle()};
  } else if (e.TextureView && e.TextureView->HAL_()) {
    out.Resource = proxel::TextureViewBinding{e.TextureView->HAL_()->NativeHandle()};
  }
  return out;
}

// A fragment state without module stays in the descriptor, so validation names it.
hal::RenderPipelineDescriptor RenderPipelineToHAL(const RenderPipelineDescriptor& d) {
  // Translates without judging: a missing layout or vertex module leaves its field at the default,
  // and CreateRenderPipeline runs the validation on the result. The caller must have checked that
  // the objects belong to its device.
  hal::RenderPipelineDescriptor out;
  out.Label = d.Label;
  if (d.Layout) out.Layout = d.Layout->HAL_();
  out.Primitive = d.Primitive;
  out.Multisample = d.Multisample;
  out.DepthStencil = d.DepthStencil;
  if (d.Vertex.Module) {
    out.Vertex = hal::VertexState{d.Vertex.Module->HAL_(), d.Vertex.EntryPoint, d.Vertex.Buffers};
  }
  if (d.Fragment) {
    out.Fragment = hal::FragmentState{d.Fragment->Module ? d.Fragment->Module->HAL_() : nullptr,
                                      d.Fragment->EntryPoint, d.Fragment->Targets};
  }
  return out;
}

// Why a stage of `module` does not fit `layout` (null: no bind groups) and the vertex
// buffers; none when it fits or the module has no reflection.
std::optional<base::Error> StageError(const std::shared_ptr<ShaderModule>& module,
                                      std::string_view entry, ShaderStage stage,
                                      const std::shared_ptr<PipelineLayout>& layout,
                                      const std::vector<proxel::VertexBufferLayout>* buffers) {
  // Modules made from SPIR-V carry no reflection, because CreateShaderModule reflects WGSL alone.
  // Their stages are therefore accepted here without being compared with the layout.
  if (!module || !module->Reflection()) return std::nullopt;
  // A list's position is its group number, so the order of the pipeline layout must be kept. The
  // pointers lead into the layouts' own entries and are used only within this call.
  std::vector<const std::vector<proxel::BindGroupLayoutEntry>*> groups;
  if (layout) {
    for (const std::shared_ptr<BindGroupLayout>& l : *layout->bindGroupLayouts()) {
      groups.push_back(&l->Entries());
    }
  }
  return core::CheckStage(*module->Reflection(), entry, stage, groups, buffers);
}

// Adds the buffers entry point `entry` of `module` reads, with the bytes it reads, to
// `out`; a binding two stages read keeps the larger size.
void AddMinimums(const std::shared_ptr<ShaderModule>& module, std::string_view entry,
                 ShaderStage stage, std::vector<BindingMinimum>& out) {
  if (!module || !module->Reflection()) return;
  const core::EntryPointReflection* ep = core::FindEntryPoint(*module->Reflection(), entry, stage);
  if (ep == nullptr) return;
  for (const core::ResourceUse& use : ep->Resources) {
    // A use without a minimum size has no byte count to enforce, so it gets no record.
    if (use.MinBindingSize == 0) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const BindingMinimum& m) {
      return m.group == use.Group && m.binding == use.Binding;
    });
    if (same == out.end()) {
      out.push_back({use.Group, use.Binding, use.MinBindingSize});
    } else {
      // If the vertex stage reads 64 bytes of a binding and the fragment stage 80, the record ends
      // at 80, whichever stage is added first.
      same->size = std::max(same->size, use.MinBindingSize);
    }
  }
}

}  // namespace

// Two views overlap when they show the same texture and share at least one mip level and at least
// one array layer. Mip 0 and mip 1 of one texture do not overlap; layers 0 to 3 and 3 to 5 do, if
// their mips meet. Views without a texture count as apart.
bool overlaps(const TextureView& a, const TextureView& b) {
  if (!a.Texture() || a.Texture() != b.Texture()) return false;
  const TextureRange& x = a.Range();
  const TextureRange& y = b.Range();
  // Ranges are half-open, so neighbours such as 0+2 and 2+1 do not meet. The 64-bit parameters
  // keep the sum of two 32-bit values from overflowing.
  auto meet = [](uint64_t a0, uint64_t an, uint64_t b0, uint64_t bn) {
    return a0 < b0 + bn && b0 < a0 + an;
  };
  return meet(x.BaseMipLevel, x.MipLevelCount, y.BaseMipLevel, y.MipLevelCount) &&
         meet(x.BaseArrayLayer, x.ArrayLayerCount, y.BaseArrayLayer, y.ArrayLayerCount);
}

// Searches this handle first and then, depth first, the handles it uses, so a bind group leads to
// a buffer it binds. Null entries are skipped. The pointer returned is borrowed and is valid only
// while the handle that was asked keeps its uses.
const detail::SharedHandle* detail::SharedHandle::firstDestroyed() const {
  if (destroyed_) return this;
  for (const HandleRef& h : uses_) {
    if (const SharedHandle* d = h ? h->firstDestroyed() : nullptr) return d;
  }
  return nullptr;
}

// The same walk as firstDestroyed, but it stops at a mapped handle too. Queue::check asks
// destroyed() on the result to tell the two cases apart, so a handle that is both is reported as
// destroyed.
const detail::SharedHandle* detail::SharedHandle::firstUnsubmittable() const {
  if (destroyed_ || mapped_) return this;
  for (const HandleRef& h : uses_) {
    if (const SharedHandle* d = h ? h->firstUnsubmittable() : nullptr) return d;
  }
  return nullptr;
}

template <class T>
void detail::Handle<T>::destroy() {
  // Does nothing when the device is already without its HAL device. The local shared pointer keeps
  // that device alive until the object is destroyed.
  if (!device_ || !object_) return;
  if (std::shared_ptr<hal::Device> d = device_->halDevice()) DestroyOn(*d, object_);
}

// The core takes the HAL buffer out under its snatch lock and stops once the device is
// gone.
template <>
void detail::Handle<core::Buffer>::destroy() {
  if (object_) object_->Destroy();
}

// destroy() is defined in this source file, so other sources can link against it only for the
// types listed here. The list must come after the core::Buffer specialization: a specialization
// declared after its instantiation is ill-formed.
template class detail::Handle<hal::Texture>;
template class detail::Handle<hal::TextureView>;
template class detail::Handle<hal::Sampler>;
template class detail::Handle<hal::ShaderModule>;
template class detail::Handle<hal::BindGroupLayout>;
template class detail::Handle<hal::PipelineLayout>;
template class detail::Handle<hal::BindGroup>;
template class detail::Handle<hal::RenderPipeline>;
template class detail::Handle<hal::ComputePipeline>;
template class detail::Handle<hal::Fence>;
template class detail::Handle<core::Buffer>;

// Takes the snatch lock itself, so a caller that already holds a guard must use the overload
// below: a second shared hold can block behind a waiting writer. The result is a counted copy and
// stays valid after the lock is let go.
std::shared_ptr<hal::Buffer> Buffer::halBuffer() const {
  if (!handle_ || handle_->destroyed()) return nullptr;
  if (!core_ || !core_->device() || !core_->device()->SnatchLock()) return nullptr;
  core::SnatchGuard guard = core_->device()->SnatchLock()->Read();
  return core_->Raw(guard);
}

// Returns a reference to save copying the shared pointer. It may be used only while `guard` is
// held, and the guard must come from the lock of this buffer's own device.
const std::shared_ptr<hal::Buffer>& Buffer::halBuffer(const core::SnatchGuard& guard) const {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  static const std::shared_ptr<hal::Buffer> none;
  if (!handle_ || handle_->destroyed() || !core_) return none;
  return core_->Raw(guard);
}

// The layout holds the handles of its bind group layouts, so they outlast their callers' releases.
// The lambda runs while the base is built, before `layouts_` moves from the parameter, so it still
// reads a full list. `layouts` must not be null.
PipelineLayout::PipelineLayout(std::shared_ptr<hal::PipelineLayout> hal,
                               std::shared_ptr<Device> device, BindGroupLayoutList layouts)
    : HALResource(std::move(hal), std::move(device), "pipeline layout",
                  [&] {
                    detail::HandleList uses;
                    for (const std::shared_ptr<BindGroupLayout>& l : *layouts) {
                      uses.push_back(l->handle());
                    }
                    return uses;
                  }()),
      layouts_(std::move(layouts)) {}

BindGroupLayout::BindGroupLayout(std::shared_ptr<hal::BindGroupLayout> hal,
                                 std::shared_ptr<Device> device,
                                 std::vector<proxel::BindGroupLayoutEntry> entries)
    : HALResource(std::move(hal), std::move(device), "bind group layout"),
      entries_(std::move(entries)) {
  // The count is taken once here, since the entries are fixed from construction on.
  for (const proxel::BindGroupLayoutEntry& e : entries_) {
    if (e.Buffer && e.Buffer->HasDynamicOffset) ++dynamic_offsets_;
  }
}

bool bindGroupLayoutEntriesEqual(const proxel::BindGroupLayoutEntry& a,
                                 const proxel::BindGroupLayoutEntry& b) {
  // Two optionals are the same when both are empty, or when both are set and `eq` accepts their
  // values. The values are dereferenced only after both are known to be set.
  auto same = [](const auto& x, const auto& y, auto&& eq) {
    if (x.has_value() != y.has_value()) return false;
    return !x || eq(*x, *y);
  };
  return a.Binding == b.Binding && a.Visibility == b.Visibility &&
         same(a.Buffer, b.Buffer,
              [](const auto& x, const auto& y) {
                return x.Type == y.Type && x.HasDynamicOffset == y.HasDynamicOffset &&
                       x.MinBindingSize == y.MinBindingSize;
              }) &&
         same(a.Sampler, b.Sampler, [](const auto& x, const auto& y) { return x.Type == y.Type; }) &&
         same(a.Texture, b.Texture,
              [](const auto& x, const auto& y) {
                return x.SampleType == y.SampleType && x.ViewDimension == y.ViewDimension &&
                       x.Multisampled == y.Multisampled;
              }) &&
         same(a.StorageTexture, b.StorageTexture, [](const auto& x, const auto& y) {
           return x.Access == y.Access && x.Format == y.Format &&
                  x.ViewDimension == y.ViewDimension;
         });
}

bool BindGroupLayout::isCompatibleWith(const BindGroupLayout& other) const {
  // The same object needs no comparison, which is the quick way out when a pipeline and a bind
  // group were made from one layout.
  if (this == &other) return true;
  // Besides deciding the result, equal sizes keep the index into other.entries_ within bounds.
  if (entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!bindGroupLayoutEntriesEqual(entries_[i], other.entries_[i])) return false;
  }
  return true;
}

base::Result<std::shared_ptr<Buffer>> Device::CreateBuffer(const BufferDescriptor* desc) {
  // A named object, so it lasts until the call returns, past the point where the new resource is
  // made. As an unnamed temporary it would end on this very line. The other creation calls open
  // the same way.
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: buffer descriptor is nil");
  const proxel::BufferDescriptor d{desc->Label, desc->Size, desc->Usage, desc->MappedAtCreation};
  // A mappable buffer is a staging buffer: it takes part in copies in one direction only.
  using U = proxel::BufferUsage;
  const U read_ok = U::MapRead | U::CopyDst, write_ok = U::MapWrite | U::CopySrc;
  // Clears the allowed bits and refuses whatever is left: MapRead with CopyDst leaves nothing,
  // MapRead with Vertex leaves Vertex. When both map flags are set, neither this test nor the next
  // applies and the usage goes on to core_->CreateBuffer.
  if (proxel::Contains(desc->Usage, U::MapRead) && !proxel::Contains(desc->Usage, U::MapWrite) &&
      (desc->Usage & ~read_ok) != U{}) {
    return base::Errorf("strova: CreateBuffer: buffer {}: MapRead may be combined only with "
                        "CopyDst (usage {})", base::Quote(desc->Label), base::ToUnderlying(desc->Usage));
  }
  if (proxel::Contains(desc->Usage, U::MapWrite) && !proxel::Contains(desc->Usage, U::MapRead) &&
      (desc->Usage & ~write_ok) != U{}) {
    return base::Errorf("strova: CreateBuffer: buffer {}: MapWrite may be combined only with "
                        "CopySrc (usage {})", base::Quote(desc->Label), base::ToUnderlying(desc->Usage));
  }
  base::Result<std::shared_ptr<core::Buffer>> b = core_->CreateBuffer(&d);
  if (!b) return b.error();
  // The buffer keeps a reference to this device, so the device object lives at least as long as
  // the resources made from it.
  return base::MakePooled<Buffer>(std::move(*b), shared_from_this());
}

base::Result<std::shared_ptr<Texture>> Device::CreateTexture(const TextureDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: texture descriptor is nil");
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  // A copy, because the texture keeps it: it is moved into the Texture once the HAL has used it,
  // and CreateTextureView later reads format, size and usage from there.
  hal::TextureDescriptor hd = *desc;
  // A format the device was not created for is refused first, as WebGPU does, whatever
  // else the descriptor says.
  if (auto err = core::ValidateFormatFeature("texture", desc->Label, desc->Format, core_->Features)) return *err;
  for (proxel::TextureFormat f : desc->ViewFormats) {
    if (auto err = core::ValidateFormatFeature("texture", desc->Label, f, core_->Features)) return *err;
  }
  if (auto err = core::ValidateTextureDescriptor(&hd, &core_->Limits)) return *err;
  for (proxel::TextureFormat f : desc->ViewFormats) {
    if (f == proxel::TextureFormat::Undefined || !detail::InSet(f)) {
      return base::Errorf("strova: CreateTexture: view format {} outside its set",
                          base::ToUnderlying(f));
    }
    // Runs after the set test above, so ToString in the message is given a known format.
    if (!core::ViewFormatCompatible(desc->Format, f)) {
      return base::Errorf(
          "strova: CreateTexture: view format {} is not compatible with format {} "
          "(only its sRGB counterpart is)",
          proxel::ToString(f), proxel::ToString(desc->Format));
    }
  }
  base::Result<std::shared_ptr<hal::Texture>> t = (*d)->CreateTexture(&hd);
  if (!t) return base::Errorf("strova: failed to create texture: {}", t.error());
  return base::MakePooled<Texture>(std::move(*t), shared_from_this(), std::move(hd));
}

base::Result<std::shared_ptr<TextureView>> Device::CreateTextureView(
    const std::shared_ptr<Texture>& texture, const TextureViewDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!texture) return base::NewError("strova: texture is nil");
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  // Refuses a released or foreign texture before its HAL object is read, so this device does not
  // pass the HAL an object that belongs to another.
  if (auto err = ArgError("CreateTextureView", "texture", texture, this)) return *err;
  if (!texture->HAL_()) return base::NewError("strova: CreateTextureView: texture is destroyed");
  // No descriptor means all defaults, which the steps below resolve to a view of the whole texture
  // for 1D, 2D and 3D textures.
  const hal::TextureViewDescriptor hd = desc ? *desc : hal::TextureViewDescriptor{};
  if (Over(hd.Dimension, proxel::TextureViewDimension::k3D) ||
      Over(hd.Aspect, proxel::TextureAspect::DepthOnly) || !detail::InSet(hd.Format)) {
    return base::NewError("strova: CreateTextureView: format, dimension or aspect outside its set");
  }
  const hal::TextureDescriptor& td = texture->Descriptor();
  // Holds the format the view really has: the texture's own unless another is requested, and then
  // only one that was listed in ViewFormats when the texture was created.
  proxel::TextureFormat format = td.Format;
  if (hd.Format != proxel::TextureFormat::Undefined && hd.Format != td.Format) {
    if (std::find(td.ViewFormats.begin(), td.ViewFormats.end(), hd.Format) ==
        td.ViewFormats.end()) {
      return base::Errorf(
          "strova: CreateTextureView: view format {} is neither the texture's format {} nor "
          "one of its view formats",
          base::ToUnderlying(hd.Format), base::ToUnderlying(td.Format));
    }
    format = hd.Format;
  }
  if (auto err = core::ValidateFormatFeature("texture view", hd.Label, format, core_->Features)) return *err;
  const uint32_t mips = std::max<uint32_t>(td.MipLevelCount, 1);
  // A 3D texture's DepthOrArrayLayers is its depth, not a layer count, so it has one layer however
  // deep it is. A value of 0 counts as 1.
  const uint32_t layers = td.Dimension == proxel::TextureDimension::k3D
                              ? 1
                              : std::max<uint32_t>(td.Size.DepthOrArrayLayers, 1);
  // Omitted values resolve as WebGPU resolves them: the dimension from the texture's
  // (a 2D texture of several layers views as an array), the remaining mip levels, and
  // one layer for 1D, 2D and 3D views, six for a cube, the remaining ones for arrays.
  using VD = proxel::TextureViewDimension;
  VD dim = hd.Dimension;
  if (dim == VD::Undefined) {
    switch (td.Dimension) {
      case proxel::TextureDimension::k1D: dim = VD::k1D; break;
      case proxel::TextureDimension::k3D: dim = VD::k3D; break;
      default: dim = layers > 1 ? VD::k2DArray : VD::k2D; break;
    }
  }
  // For a texture of 5 mip levels, a base of 2 with no count gives 3. An explicit count is kept as
  // it is and is checked against the texture further down.
  const uint32_t mip_count =
      hd.MipLevelCount ? hd.MipLevelCount : (hd.BaseMipLevel < mips ? mips - hd.BaseMipLevel : 0);
  uint32_t layer_count = hd.ArrayLayerCount;
  if (layer_count == 0) {
    // A 2D array view of an 8-layer texture from base layer 3 gets the remaining 5 layers; a cube
    // view gets 6 whatever the texture has, and the range check below then tests them.
    layer_count = dim == VD::Cube ? 6
                  : dim == VD::k2DArray || dim == VD::CubeArray
                      ? (hd.BaseArrayLayer < layers ? layers - hd.BaseArrayLayer : 0)
                      : 1;
  }
  const bool square = td.Dimension == proxel::TextureDimension::k2D && td.Size.Width == td.Size.Height;
  // Tests the resolved dimension and layer count against the kind of texture, so an explicit
  // request and a default go through the same rules. For example, a 2D view that asks for 2 layers
  // does not fit; it has to be an array view.
  const bool fits = [&] {
    switch (dim) {
      case VD::k1D: return td.Dimension == proxel::TextureDimension::k1D && layer_count == 1;
      case VD::k2D: return td.Dimension == proxel::TextureDimension::k2D && layer_count == 1;
      case VD::k2DArray: return td.Dimension == proxel::TextureDimension::k2D;
      // Cube faces are square.
      case VD::Cube: return square && layer_count == 6;
      // Six layers make one cube, so 12 layers are two cubes and 8 layers are refused.
      case VD::CubeArray: return square && layer_count % 6 == 0;
      case VD::k3D: return td.Dimension == proxel::TextureDimension::k3D && layer_count == 1;
      default: return false;
    }
  }();
  // `fits` is already false in this case. It is tested first to give the real reason, the face
  // size, instead of the general message about layers.
  if ((dim == VD::Cube || dim == VD::CubeArray) && td.Dimension == proxel::TextureDimension::k2D && !square) {
    return base::Errorf("strova: CreateTextureView: a {} view needs square layers, the texture's are {}x{}",
                        proxel::ToString(dim), td.Size.Width, td.Size.Height);
  }
  if (!fits) {
    return base::Errorf(
        "strova: CreateTextureView: view dimension {} of {} layer(s) does not fit a {} "
        "texture",
        proxel::ToString(dim), layer_count, proxel::ToString(td.Dimension));
  }
  // Checks the aspect against the texture's own format: a depth-only view of a colour format is
  // refused, as is a stencil-only view of a format without stencil.
  if ((hd.Aspect == proxel::TextureAspect::DepthOnly && !proxel::HasDepth(td.Format)) ||
      (hd.Aspect == proxel::TextureAspect::StencilOnly && !proxel::HasStencil(td.Format))) {
    return base::Errorf("strova: CreateTextureView: aspect {} is not an aspect of format {}",
                        proxel::ToString(hd.Aspect), proxel::ToString(td.Format));
  }
  if (!detail::RangeInside(hd.BaseMipLevel, mip_count, mips) ||
      !detail::RangeInside(hd.BaseArrayLayer, layer_count, layers)) {
    return base::Errorf(
        "strova: CreateTextureView: mips {}+{} or layers {}+{} outside the texture's {} and {}",
        hd.BaseMipLevel, hd.MipLevelCount, hd.BaseArrayLayer, hd.ArrayLayerCount, mips, layers);
  }
  using TU = proxel::TextureUsage;
  // Masks out the two copy bits. If nothing remains, the texture has no usage that reaches it
  // through a view; CopyDst with TextureBinding leaves a bit and passes.
  if ((td.Usage & ~(TU::CopySrc | TU::CopyDst)) == TU::None) {
    return base::Errorf("strova: CreateTextureView: texture usage {} allows copies only; a view "
                        "needs TextureBinding, StorageBinding or RenderAttachment",
                        base::ToUnderlying(td.Usage));
  }
  // The HAL receives explicit dimension and counts, so backends need not resolve the defaults
  // again. `hd` stays as the caller wrote it and serves the error messages.
  hal::TextureViewDescriptor resolved = hd;
  resolved.Dimension = dim;
  resolved.MipLevelCount = mip_count;
  resolved.ArrayLayerCount = layer_count;
  base::Result<std::shared_ptr<hal::TextureView>> v =
      (*d)->CreateTextureView(texture->HAL_(), &resolved);
  if (!v) return base::Errorf("strova: failed to create texture view: {}", v.error());
  // The size of the view's first mip level: each level halves the extent, rounded down but not
  // below 1. A 5x3 texture viewed from level 1 gives 2x1.
  const Extent3D size{std::max<uint32_t>(td.Size.Width >> hd.BaseMipLevel, 1),
                      std::max<uint32_t>(td.Size.Height >> hd.BaseMipLevel, 1), 1};
  const TextureRange range{hd.Aspect, hd.BaseMipLevel, mip_count, hd.BaseArrayLayer, layer_count};
  return base::MakePooled<TextureView>(std::move(*v), shared_from_this(), texture, format, size,
                                       std::max<uint32_t>(td.SampleCount, 1), range, dim);
}

base::Result<std::shared_ptr<Sampler>> Device::CreateSampler(const SamplerDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  hal::SamplerDescriptor hd = desc ? *desc : hal::SamplerDescriptor{};
  // Must come before the clamp, so the linear-filter rule and the error message see the anisotropy
  // the caller asked for.
  if (auto err = SamplerError(hd)) return *err;
  // As WebGPU does, a larger anisotropy is clamped to the most every backend samples.
  hd.Anisotropy = std::min<uint16_t>(hd.Anisotropy, kMaxAnisotropy);
  base::Result<std::shared_ptr<hal::Sampler>> s = (*d)->CreateSampler(&hd);
  if (!s) return base::Errorf("strova: failed to create sampler: {}", s.error());
  const auto linear = proxel::FilterMode::Linear;
  // One linear filter is enough to make the sampler filtering. EntryError uses this flag to keep
  // it out of non-filtering bindings, and the comparison flag to match comparison bindings.
  const bool filtering =
      hd.MagFilter == linear || hd.MinFilter == linear || hd.MipmapFilter == linear;
  return base::MakePooled<Sampler>(std::move(*s), shared_from_this(),
                                   hd.Compare != proxel::CompareFunction::Undefined, filtering);
}

base::Result<std::shared_ptr<ShaderModule>> Device::CreateShaderModule(
    const ShaderModuleDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: shader module descriptor is nil");
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  using K = core::CreateShaderModuleErrorKind;
  const bool wgsl = !desc->WGSL.empty();
  const bool spirv = !desc->SPIRV.empty();
  // A module has exactly one source. Both given and none given are separate errors, so past these
  // two tests one of the strings is empty and the other is not.
  if (wgsl && spirv) {
    return core::MakeCreationError<core::CreateShaderModuleError>(K::DualSource, desc->Label);
  }
  if (!wgsl && !spirv) {
    return core::MakeCreationError<core::CreateShaderModuleError>(K::NoSource, desc->Label);
  }
  // WGSL is compiled here once for every backend, so a bad module is refused at this call
  // whichever backend runs it, and pipelines are checked against what it declares.
  std::shared_ptr<const core::ShaderReflection> reflection;
  if (wgsl) {
    base::Result<std::shared_ptr<const core::ShaderReflection>> r = core::ReflectWGSL(desc->WGSL);
    if (!r) return base::Errorf("strova: CreateShaderModule: {}", r.error());
    reflection = std::move(*r);
    // A feature that the source enables must be one the device was created with. This is known
    // only after reflection, and it is tested before the backend sees the module.
    if (auto err = core::ValidateShaderExtensions(desc->Label, reflection->Extensions, core_->Features)) {
      return base::Errorf("strova: CreateShaderModule: {}", *err);
    }
  }
  const hal::ShaderModuleDescriptor hd{desc->Label, {desc->WGSL, desc->SPIRV}};
  base::Result<std::shared_ptr<hal::ShaderModule>> m = (*d)->CreateShaderModule(&hd);
  if (!m) return base::Errorf("strova: failed to create shader module: {}", m.error());
  // For SPIR-V the reflection is null here. The pipeline calls test for that and skip the checks
  // that need declared bindings, stage inputs and outputs.
  return std::make_shared<ShaderModule>(std::move(*m), shared_from_this(), std::move(reflection));
}

base::Result<std::shared_ptr<BindGroupLayout>> Device::CreateBindGroupLayout(
    const BindGroupLayoutDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: bind group layout descriptor is nil");
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  const hal::BindGroupLayoutDescriptor hd{desc->Label, desc->Entries};
  if (auto err = core::ValidateBindGroupLayoutDescriptor(&hd, &core_->Limits)) return *err;
  // Comes before the limit rules, which look formats up and print them, so those work on values
  // inside their sets.
  if (auto err = LayoutEnumError(desc->Entries)) return *err;
  if (auto err = LayoutLimitError(desc->Entries, core_->Limits)) return *err;
  base::Result<std::shared_ptr<hal::BindGroupLayout>> l = (*d)->CreateBindGroupLayout(&hd);
  if (!l) return base::Errorf("strova: failed to create bind group layout: {}", l.error());
  // The layout keeps its own copy of the entries. Bind groups are checked against it and pipeline
  // layouts count its dynamic buffers, so the descriptor need not outlive this call.
  return std::make_shared<BindGroupLayout>(std::move(*l), shared_from_this(), desc->Entries);
}

base::Result<std::shared_ptr<PipelineLayout>> Device::CreatePipelineLayout(
    const PipelineLayoutDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: pipeline layout descriptor is nil");
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  hal::PipelineLayoutDescriptor hd;
  hd.Label = desc->Label;
  if (desc->BindGroupLayouts.size() > core_->Limits.MaxBindGroups) {
    return base::Errorf(
        "strova: CreatePipelineLayout: {} bind group layouts exceed MaxBindGroups ({})",
        desc->BindGroupLayouts.size(), core_->Limits.MaxBindGroups);
  }
  // Summed over the layouts because the limit is per pipeline layout. If 8 dynamic uniform buffers
  // are allowed, two layouts with 5 each pass on their own but are refused together, at 10.
  DynamicCounts dynamic;
  for (size_t i = 0; i < desc->BindGroupLayouts.size(); ++i) {
    const std::shared_ptr<BindGroupLayout>& l = desc->BindGroupLayouts[i];
    if (!l) return base::Errorf("strova: bind group layout at index {} is nil", i);
    if (auto err = ArgError(fmt::format("CreatePipelineLayout: layout {}", i), "bind group layout",
                            l, this)) {
      return *err;
    }
    // Pushed in the caller's order, since the position of a layout is its group number.
    hd.BindGroupLayouts.push_back(l->HAL_());
    const DynamicCounts c = CountDynamic(l->Entries());
    dynamic.uniform += c.uniform;
    dynamic.storage += c.storage;
  }
  if (auto why = DynamicLimitError(dynamic, core_->Limits)) {
    return base::Errorf("strova: CreatePipelineLayout: {}", *why);
  }
  base::Result<std::shared_ptr<hal::PipelineLayout>> p = (*d)->CreatePipelineLayout(&hd);
  if (!p) return base::Errorf("strova: failed to create pipeline layout: {}", p.error());
  // The list is stored as a shared immutable vector, so pipelines made from this layout can hold
  // the same list by pointer instead of copying it.
  return std::make_shared<PipelineLayout>(
      std::move(*p), shared_from_this(),
      std::make_shared<const std::vector<std::shared_ptr<BindGroupLayout>>>(
          desc->BindGroupLayouts));
}

base::Result<std::shared_ptr<BindGroup>> Device::CreateBindGroup(const BindGroupDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: bind group descriptor is nil");
  // One shared hold of the snatch lock covers the device and the buffers the entries
  // bind; nothing below takes it again.
  core::SnatchLock* snatch = core_->SnatchLock();
  if (released_ || snatch == nullptr) return ErrReleased;
  core::SnatchGuard guard = snatch->Read();
  const std::shared_ptr<hal::Device> d = core_->Raw(guard);
  if (!d) return ErrReleased;
  if (!desc->Layout) {
    return core::MakeCreationError<core::CreateBindGroupError>(
        core::CreateBindGroupErrorKind::MissingLayout, desc->Label);
  }
  if (auto err = ArgError("CreateBindGroup", "layout", desc->Layout, this)) return *err;
  hal::BindGroupDescriptor hd;
  hd.Label = desc->Label;
  hd.Layout = desc->Layout->HAL_();
  detail::HandleList uses;
  uses.reserve(desc->Entries.size() + 1);
  // The group keeps its layout alive as well as its resources, hence the one extra place reserved
  // above.
  uses.push_back(desc->Layout->handle());
  hd.Entries.reserve(desc->Entries.size());
  BindGroup::Bound bound;
  for (size_t i = 0; i < desc->Entries.size(); ++i) {
    const BindGroupEntry& e = desc->Entries[i];
    // `le` points into the layout's entries, which desc->Layout keeps alive through this call.
    const proxel::BindGroupLayoutEntry* le = FindBinding(*desc->Layout, e.Binding);
    if (!le) {
      return base::Errorf("strova: CreateBindGroup: entry {}: binding {} is not in the layout", i,
                          e.Binding);
    }
    // Compares with the earlier entries alone, so a pair is reported once, lower index first. The
    // count test after the loop relies on bindings being unique.
    for (size_t j = 0; j < i; ++j) {
      if (desc->Entries[j].Binding == e.Binding) {
        return base::Errorf("strova: CreateBindGroup: entries {} and {} both bind binding {}", j,
                            i, e.Binding);
      }
    }
    if (auto err = EntryError(i, e, *le, this)) return *err;
    if (le->Buffer) {
      const uint64_t size = e.Buffer->Size();
      // The subtraction cannot wrap: EntryError has already refused an entry of size 0 whose
      // offset is at or past the end of the buffer.
      const uint64_t range = e.Size ? e.Size : size - e.Offset;
      const bool uniform = le->Buffer->Type == proxel::BufferBindingType::Uniform ||
                           le->Buffer->Type == proxel::BufferBindingType::Undefined;
      // Records the resolved range rather than the requested size, and whether the binding is
      // writable, which is true for Storage and false for ReadOnlyStorage and uniform. The core
      // buffer is a raw pointer and adds no ownership.
      bound.buffers.push_back({e.Binding, range, e.Buffer->Core().get(),
                               le->Buffer->Type == proxel::BufferBindingType::Storage});
      if (le->Buffer->HasDynamicOffset) {
        // A dynamic offset shifts the bound range when the group is set, so the base offset, the
        // range and the whole buffer size are kept together: 64 bytes bound at 0 of a 256-byte
        // buffer can move by at most 192.
        bound.dynamic.push_back({e.Binding, e.Offset, range, size, uniform});
      }
    }
    if (le->Texture || le->StorageTexture) bound.views.push_back(e.TextureView);
    // The entry carries native handles read under `guard`. They stay good only while the lock is
    // held, which is why it is not released before the HAL has made the group.
    hd.Entries.push_back(EntryToHAL(e, guard));
    // The resource EntryToHAL bound, which the group must keep.
    if (e.Buffer) {
      uses.push_back(e.Buffer->handle());
    } else if (e.Sampler) {
      uses.push_back(e.Sampler->handle());
    } else if (e.TextureView) {
      uses.push_back(e.TextureView->handle());
    }
  }
  // Every binding of the layout is bound: entries are unique and in the layout, so equal
  // counts mean none is left out.
  if (desc->Entries.size() != desc->Layout->Entries().size()) {
    for (const proxel::BindGroupLayoutEntry& le : desc->Layout->Entries()) {
      const bool given = std::any_of(desc->Entries.begin(), desc->Entries.end(),
                                     [&](const BindGroupEntry& e) { return e.Binding == le.Binding; });
      if (!given) {
        return base::Errorf("strova: CreateBindGroup: binding {} of the layout has no entry",
                            le.Binding);
      }
    }
  }
  base::Result<std::shared_ptr<hal::BindGroup>> g = d->CreateBindGroup(&hd);
  // The HAL has used the native handles by now, so the lock need not be held while the error is
  // formatted or the group object is built.
  guard.Release();
  if (!g) return base::Errorf("strova: failed to create bind group: {}", g.error());
  // WebGPU takes dynamic offsets in the order of binding numbers, not in the order of the entries.
  // A group given as bindings 3 and 1 is therefore stored as 1, 3, and the first offset belongs to
  // binding 1.
  std::sort(bound.dynamic.begin(), bound.dynamic.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  return base::MakePooled<BindGroup>(std::move(*g), shared_from_this(), desc->Layout,
                                     std::move(uses), std::move(bound));
}

base::Result<std::shared_ptr<RenderPipeline>> Device::CreateRenderPipeline(
    const RenderPipelineDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: render pipeline descriptor is nil");
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  const char* where = "CreateRenderPipeline";
  // The layout may be left out, and so may modules at this point. What is given must be alive and
  // of this device before RenderPipelineToHAL reads its HAL object.
  if (desc->Layout) {
    if (auto err = ArgError(where, "layout", desc->Layout, this)) return *err;
  }
  if (desc->Vertex.Module) {
    if (auto err = ArgError(where, "vertex module", desc->Vertex.Module, this)) return *err;
  }
  if (desc->Fragment && desc->Fragment->Module) {
    if (auto err = ArgError(where, "fragment module", desc->Fragment->Module, this)) return *err;
  }
  // Shares the HAL objects but copies the states, and serves both the validation below and the
  // creation further down, so what was checked is what the backend gets.
  const hal::RenderPipelineDescriptor hd = RenderPipelineToHAL(*desc);
  if (auto err = core::ValidateRenderPipelineDescriptor(&hd, &core_->Limits)) return *err;
  for (size_t i = 0; i < desc->Vertex.Buffers.size(); ++i) {
    const proxel::VertexBufferLayout& b = desc->Vertex.Buffers[i];
    if (base::ToUnderlying(b.StepMode) > base::ToUnderlying(proxel::VertexStepMode::Instance)) {
      return base::Errorf("strova: CreateRenderPipeline: vertex buffer {}: step mode {} outside "
                          "its set", i, base::ToUnderlying(b.StepMode));
    }
    for (size_t a = 0; a < b.Attributes.size(); ++a) {
      // VertexLayoutError takes a remainder by the attribute size, so a format of size 0 has to be
      // refused before that call.
      if (proxel::Size(b.Attributes[a].Format) == 0) {
        return base::Errorf("strova: CreateRenderPipeline: vertex buffer {} attribute {}: "
                            "format {} outside its set", i, a,
                            base::ToUnderlying(b.Attributes[a].Format));
      }
    }
  }
  // Runs ahead of the layout and format rules, so those compare and print values that lie inside
  // their sets.
  if (auto bad = detail::PipelineEnumError(*desc)) {
    return base::Errorf("strova: CreateRenderPipeline: {} outside its set", *bad);
  }
  if (auto err = VertexLayoutError(desc->Vertex.Buffers, core_->Limits)) return *err;
  if (auto err = PipelineFormatError(*desc)) return *err;
  // Compares what the fragment entry point writes with the colour targets. Without reflection, or
  // when no fragment entry point of that name is found, there is nothing to compare and the step
  // is skipped.
  if (desc->Fragment && desc->Fragment->Module && desc->Fragment->Module->Reflection()) {
    if (const core::EntryPointReflection* ep =
            core::FindEntryPoint(*desc->Fragment->Module->Reflection(), desc->Fragment->EntryPoint,
                                 ShaderStage::Fragment)) {
      if (auto err = core::CheckFragmentOutputs(*ep, desc->Fragment->Targets)) {
        return base::Errorf("strova: CreateRenderPipeline: {}", *err);
      }
    }
  }
  // The vertex stage is also given the vertex buffers, to compare its inputs with the attributes.
  // The fragment stage below passes null because its inputs come from the vertex stage, and
  // CheckInterStage covers those.
  if (auto err = StageError(desc->Vertex.Module, desc->Vertex.EntryPoint, ShaderStage::Vertex,
                            desc->Layout, &desc->Vertex.Buffers)) {
    return base::Errorf("strova: CreateRenderPipeline: {}", *err);
  }
  if (desc->Fragment) {
    if (auto err = StageError(desc->Fragment->Module, desc->Fragment->EntryPoint,
                              ShaderStage::Fragment, desc->Layout, nullptr)) {
      return base::Errorf("strova: CreateRenderPipeline: {}", *err);
    }
    const core::EntryPointReflection* vertex =
        desc->Vertex.Module && desc->Vertex.Module->Reflection()
            ? core::FindEntryPoint(*desc->Vertex.Module->Reflection(), desc->Vertex.EntryPoint, ShaderStage::Vertex)
            : nullptr;
    const core::EntryPointReflection* fragment =
        desc->Fragment->Module && desc->Fragment->Module->Reflection()
            ? core::FindEntryPoint(*desc->Fragment->Module->Reflection(), desc->Fragment->EntryPoint,
                                   ShaderStage::Fragment)
            : nullptr;
    // Needs the declarations of both sides, so a pipeline that mixes a WGSL module with a SPIR-V
    // one skips this comparison.
    if (vertex && fragment) {
      if (auto err = core::CheckInterStage(*vertex, *fragment)) {
        return base::Errorf("strova: CreateRenderPipeline: {}", *err);
      }
    }
  }
  base::Result<std::shared_ptr<hal::RenderPipeline>> p = (*d)->CreateRenderPipeline(&hd);
  if (!p) return base::Errorf("strova: failed to create render pipeline: {}", p.error());

  // What the pipeline must remember of its descriptor, which need not outlive this call. It is
  // filled only after the HAL pipeline exists, so a refused descriptor does none of this work.
  RenderPipelineState state;
  if (desc->Layout) {
    state.bindGroupCount = desc->Layout->bindGroupCount();
    state.bindGroupLayouts = desc->Layout->bindGroupLayouts();
  }
  state.requiredVertexBuffers = static_cast<uint32_t>(desc->Vertex.Buffers.size());
  state.vertexBuffers = desc->Vertex.Buffers;
  if (desc->Fragment) {
    for (const proxel::ColorTargetState& t : desc->Fragment->Targets) {
      // Undefined formats are pushed too, so an index in colorFormats remains the number of the
      // target slot even when a slot before it is empty.
      state.colorFormats.push_back(t.Format);
    }
  }
  if (const auto& ds = desc->DepthStencil) {
    state.depthFormat = ds->Format;
    // Depth writing enabled on a stencil-only format writes no depth, so the format is asked as
    // well as the flag.
    state.writesDepth = ds->DepthWriteEnabled && proxel::HasDepth(ds->Format);
    // A face culled away never reaches its stencil operations.
    auto writes = [](const hal::StencilFaceState& f) {
      return f.FailOp != StencilOperationKeep || f.DepthFailOp != StencilOperationKeep ||
             f.PassOp != StencilOperationKeep;
    };
    const proxel::CullMode cull = desc->Primitive.CullMode;
    // Three things must hold: the format has stencil, the write mask is not 0, and a face that is
    // not culled has an operation other than Keep. With front faces culled and the back face at
    // Keep throughout, the pipeline writes no stencil even if the front face says Replace.
    state.writesStencil = proxel::HasStencil(ds->Format) && ds->StencilWriteMask != 0 &&
                          ((cull != proxel::CullMode::Front && writes(ds->StencilFront)) ||
                           (cull != proxel::CullMode::Back && writes(ds->StencilBack)));
  }
  // An explicit Undefined is stored as no strip format, so a reader of the state has one way to
  // see that none was given.
  if (desc->Primitive.StripIndexFormat &&
      *desc->Primitive.StripIndexFormat != proxel::IndexFormat::Undefined) {
    state.stripIndexFormat = desc->Primitive.StripIndexFormat;
  }
  // An unset count of 0 becomes 1, matching how CreateTextureView records the sample count of its
  // views.
  state.sampleCount = std::max<uint32_t>(desc->Multisample.Count, 1);
  // Both stages add to one list, where AddMinimums merges a binding they share into a single
  // record with the larger size.
  AddMinimums(desc->Vertex.Module, desc->Vertex.EntryPoint, ShaderStage::Vertex,
              state.bindingMinimums);
  if (desc->Fragment) {
    AddMinimums(desc->Fragment->Module, desc->Fragment->EntryPoint, ShaderStage::Fragment,
                state.bindingMinimums);
  }
  // The pipeline is given the layout's handle, which in turn uses the handles of the bind group
  // layouts, so the caller may release its layout. Without a layout there is no handle to keep.
  return std::make_shared<RenderPipeline>(std::move(*p), shared_from_this(), std::move(state),
                                          desc->Layout ? desc->Layout->handle() : nullptr);
}

base::Result<std::shared_ptr<ComputePipeline>> Device::CreateComputePipeline(
    const ComputePipelineDescriptor* desc) {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  if (!desc) return base::NewError("strova: compute pipeline descriptor is nil");
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  using K = core::CreateComputePipelineErrorKind;
  // A missing module is reported as its own kind of error, and this must precede the calls below
  // that dereference desc->Module.
  if (!desc->Module) {
    return core::MakeCreationError<core::CreateComputePipelineError>(K::MissingModule,
                                                                     desc->Label);
  }
  if (desc->EntryPoint.empty()) {
    return core::MakeCreationError<core::CreateComputePipelineError>(K::MissingEntryPoint,
                                                                     desc->Label);
  }
  if (auto err = ArgError("CreateComputePipeline", "module", desc->Module, this)) return *err;
  if (desc->Layout) {
    if (auto err = ArgError("CreateComputePipeline", "layout", desc->Layout, this)) return *err;
  }
  // The same check as for render stages, with null for the vertex buffers, which a compute stage
  // does not have.
  if (auto err = StageError(desc->Module, desc->EntryPoint, ShaderStage::Compute, desc->Layout,
                            nullptr)) {
    return base::Errorf("strova: CreateComputePipeline: {}", *err);
  }
  if (desc->Module->Reflection()) {
    if (const core::EntryPointReflection* ep = core::FindEntryPoint(
            *desc->Module->Reflection(), desc->EntryPoint, ShaderStage::Compute)) {
      // The workgroup limits belong to the device, so they are tested here and not when the module
      // is made. A module without reflection, or without a compute entry point of that name, skips
      // the test.
      if (auto err = core::CheckWorkgroup(*ep, core_->Limits)) {
        return base::Errorf("strova: CreateComputePipeline: {}", *err);
      }
    }
  }
  const hal::ComputePipelineDescriptor hd{desc->Label,
                                          desc->Layout ? desc->Layout->HAL_() : nullptr,
                                          {desc->Module->HAL_(), desc->EntryPoint}};
  base::Result<std::shared_ptr<hal::ComputePipeline>> p = (*d)->CreateComputePipeline(&hd);
  if (!p) return base::Errorf("strova: failed to create compute pipeline: {}", p.error());
  std::vector<BindingMinimum> minimums;
  // One stage alone, so the list is simply what this entry point reads; it stays empty when the
  // module has no reflection.
  AddMinimums(desc->Module, desc->EntryPoint, ShaderStage::Compute, minimums);
  // Without a layout the pipeline records 0 bind groups, a null layout list and no handle, so code
  // that reads the list must allow for null.
  return std::make_shared<ComputePipeline>(
      std::move(*p), shared_from_this(), desc->Layout ? desc->Layout->bindGroupCount() : 0,
      desc->Layout ? desc->Layout->bindGroupLayouts() : nullptr,
      desc->Layout ? desc->Layout->handle() : nullptr, std::move(minimums));
}

}  // namespace strova
