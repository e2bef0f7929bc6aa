/*
 * Checks creation descriptors against limits and features, and words the errors that creation can
 * give. A validator returns nullopt when the descriptor passes, or the first failure it meets, so
 * the order of its checks decides which error a caller sees. Failures come either as typed errors,
 * whose Kind selects the sentence and the fields that Message reads, or as ready-made text for
 * rules without a Kind. Whoever builds a typed error must therefore fill the fields its Kind
 * prints. The functions share no state, and those that take limits use the defaults when given
 * null.
 */
#include <algorithm>
#include <bit>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "strova/core/errors.h"
#include "strova/core/formats.h"

namespace strova::core {
namespace {

// The placeholder is quoted just like a real label, so an unnamed object still shows up in the
// text.
std::string QuotedLabel(const std::string& label) {
  return base::Quote(label.empty() ? "<unnamed>" : label);
}

// Covers an error of kind HAL that was built without its cause, so the message can be written
// without reading an empty optional.
std::string HALText(const std::optional<base::Error>& err) {
  return err ? err->Message() : "<nil>";
}

}  // namespace

// Each Kind reads only its own fields: with MaxBufferSize, a RequestedSize of 300 and a MaxSize of
// 256 give "size 300 exceeds maximum 256". A Kind that matches no case falls out of the switch to
// the closing text, and the other Message methods do the same.
std::string CreateBufferError::Message() const {
  std::string l = QuotedLabel(Label);
  switch (Kind) {
    case CreateBufferErrorKind::ZeroSize:
      return fmt::format("buffer {}: size must be greater than 0", l);
    case CreateBufferErrorKind::MaxBufferSize:
      return fmt::format("buffer {}: size {} exceeds maximum {}", l, RequestedSize, MaxSize);
    case CreateBufferErrorKind::EmptyUsage:
      return fmt::format("buffer {}: usage must not be empty", l);
    case CreateBufferErrorKind::InvalidUsage:
      return fmt::format("buffer {}: contains invalid usage flags", l);
    case CreateBufferErrorKind::MapReadWriteExclusive:
      return fmt::format("buffer {}: MAP_READ and MAP_WRITE are mutually exclusive", l);
    case CreateBufferErrorKind::HAL:
      return fmt::format("buffer {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("buffer {}: unknown error", l);
}

std::string CreateTextureError::Message() const {
  std::string l = QuotedLabel(Label);
  using K = CreateTextureErrorKind;
  switch (Kind) {
    case K::ZeroDimension:
      return fmt::format("texture {}: dimensions must be greater than 0 (got {}x{}x{})", l,
                         RequestedWidth, RequestedHeight, RequestedDepth);
    // Prints only the largest of the three sizes. For a 2D texture of 100x9000 over a limit of
    // 8192 that is 9000, the one that broke the limit. Sizes that weren't checked are stored as 0
    // so that they can't win here.
    case K::MaxDimension:
      return fmt::format("texture {}: dimension {} exceeds maximum {}", l,
                         std::max({RequestedWidth, RequestedHeight, RequestedDepth}),
                         MaxDimension);
    // Borrows two fields: the layer count sits in RequestedDepth and the layer limit in
    // MaxDimension, as validateTextureDimLimits fills them.
    case K::MaxArrayLayers:
      return fmt::format("texture {}: array layers {} exceeds maximum {}", l, RequestedDepth,
                         MaxDimension);
    case K::InvalidMipLevelCount:
      // Zero is too few rather than too many, so it gets its own sentence; the one below would
      // claim that 0 exceeds the maximum.
      if (RequestedMips == 0) return fmt::format("texture {}: mip level count must be at least 1", l);
      return fmt::format("texture {}: mip level count {} exceeds maximum {}", l, RequestedMips,
                         MaxMips);
    case K::InvalidSampleCount:
      return fmt::format("texture {}: invalid sample count {} (must be 1 or 4)", l,
                         RequestedSamples);
    case K::MultisampleMipLevel:
      return fmt::format(
          "texture {}: multisampled texture must have mip level count of 1 (got {})", l,
          RequestedMips);
    case K::MultisampleDimension:
      return fmt::format("texture {}: multisampled texture must be 2D", l);
    case K::MultisampleArrayLayers:
      return fmt::format("texture {}: multisampled texture must have 1 array layer (got {})", l,
                         RequestedDepth);
    case K::MultisampleStorageBinding:
      return fmt::format("texture {}: multisampled texture cannot have storage binding", l);
    case K::EmptyUsage:
      return fmt::format("texture {}: usage must not be empty", l);
    case K::InvalidUsage:
      return fmt::format("texture {}: contains invalid usage flags", l);
    case K::InvalidFormat:
      return fmt::format("texture {}: format must not be undefined", l);
    case K::InvalidDimension:
      return fmt::format("texture {}: dimension must not be undefined", l);
    case K::HAL:
      return fmt::format("texture {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("texture {}: unknown error", l);
}

// Clamps print with six decimals, so a LodMinClamp of -0.5 reads as -0.500000. The upper clamp is
// reported together with the lower one, since the rule is about their order and not about a fixed
// bound.
std::string CreateSamplerError::Message() const {
  std::string l = QuotedLabel(Label);
  using K = CreateSamplerErrorKind;
  switch (Kind) {
    case K::InvalidLodMinClamp:
      return fmt::format("sampler {}: LodMinClamp must be >= 0 (got {:.6f})", l, LodMinClamp);
    case K::InvalidLodMaxClamp:
      return fmt::format("sampler {}: LodMaxClamp ({:.6f}) must be >= LodMinClamp ({:.6f})", l,
                         LodMaxClamp, LodMinClamp);
    case K::InvalidAnisotropy:
      return fmt::format("sampler {}: anisotropy must be >= 1 (got {})", l, Anisotropy);
    case K::AnisotropyRequiresLinearFiltering:
      return fmt::format(
          "sampler {}: anisotropy {} requires linear mag, min, and mipmap filtering", l,
          Anisotropy);
    case K::HAL:
      return fmt::format("sampler {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("sampler {}: unknown error", l);
}

// The two source kinds are the two ways to miss the rule of exactly one source: none given, or
// both.
std::string CreateShaderModuleError::Message() const {
  std::string l = QuotedLabel(Label);
  using K = CreateShaderModuleErrorKind;
  switch (Kind) {
    case K::NoSource:
      return fmt::format("shader module {}: must provide either WGSL or SPIRV source", l);
    case K::DualSource:
      return fmt::format("shader module {}: must not provide both WGSL and SPIRV source", l);
    case K::HAL:
      return fmt::format("shader module {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("shader module {}: unknown error", l);
}

// The missing-part kinds need nothing but the label; only the target count and sample count kinds
// read numbers, which ValidateRenderPipelineDescriptor supplies through a filler.
std::string CreateRenderPipelineError::Message() const {
  std::string l = QuotedLabel(Label);
  using K = CreateRenderPipelineErrorKind;
  switch (Kind) {
    case K::MissingVertexModule:
      return fmt::format("render pipeline {}: vertex shader module must not be nil", l);
    case K::MissingVertexEntryPoint:
      return fmt::format("render pipeline {}: vertex entry point must not be empty", l);
    case K::MissingFragmentModule:
      return fmt::format("render pipeline {}: fragment shader module must not be nil", l);
    case K::MissingFragmentEntryPoint:
      return fmt::format("render pipeline {}: fragment entry point must not be empty", l);
    case K::NoFragmentTargets:
      return fmt::format(
          "render pipeline {}: fragment stage must have at least one color target", l);
    case K::TooManyColorTargets:
      return fmt::format("render pipeline {}: color target count {} exceeds maximum {}", l,
                         TargetCount, MaxTargets);
    case K::InvalidSampleCount:
      return fmt::format("render pipeline {}: invalid sample count {} (must be 1 or 4)", l,
                         SampleCount);
    case K::HAL:
      return fmt::format("render pipeline {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("render pipeline {}: unknown error", l);
}

std::string CreateComputePipelineError::Message() const {
  std::string l = QuotedLabel(Label);
  using K = CreateComputePipelineErrorKind;
  switch (Kind) {
    case K::MissingModule:
      return fmt::format("compute pipeline {}: compute shader module must not be nil", l);
    case K::MissingEntryPoint:
      return fmt::format("compute pipeline {}: compute entry point must not be empty", l);
    case K::HAL:
      return fmt::format("compute pipeline {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("compute pipeline {}: unknown error", l);
}

// DuplicateBinding reports the binding number from the entry, not the entry's position in the
// list.
std::string CreateBindGroupLayoutError::Message() const {
  std::string l = QuotedLabel(Label);
  using K = CreateBindGroupLayoutErrorKind;
  switch (Kind) {
    case K::DuplicateBinding:
      return fmt::format("bind group layout {}: duplicate binding number {}", l,
                         DuplicateBinding);
    case K::TooManyBindings:
      return fmt::format("bind group layout {}: binding count {} exceeds maximum {}", l,
                         BindingCount, MaxBindings);
    case K::HAL:
      return fmt::format("bind group layout {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("bind group layout {}: unknown error", l);
}

std::string CreateBindGroupError::Message() const {
  std::string l = QuotedLabel(Label);
  switch (Kind) {
    case CreateBindGroupErrorKind::MissingLayout:
      return fmt::format("bind group {}: layout must not be nil", l);
    case CreateBindGroupErrorKind::HAL:
      return fmt::format("bind group {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("bind group {}: unknown error", l);
}

// HAL is the one Kind with a sentence of its own, so a plain test stands in for the switch.
std::string CreateCommandEncoderError::Message() const {
  std::string l = QuotedLabel(Label);
  if (Kind == CreateCommandEncoderErrorKind::HAL) {
    return fmt::format("command encoder {}: HAL error: {}", l, HALText(HALError));
  }
  return fmt::format("command encoder {}: unknown error", l);
}

namespace {

using TK = CreateTextureErrorKind;

// Builds a typed texture error whose values can all be read from the descriptor. The filler is a
// plain function pointer, so it can't capture; errors that also need a limit, such as the size and
// mip errors, are built by hand instead.
base::Error TextureError(TK kind, const hal::TextureDescriptor& d,
                         void (*fill)(CreateTextureError&, const hal::TextureDescriptor&)) {
  auto e = std::make_shared<CreateTextureError>();
  e->Kind = kind;
  e->Label = d.Label;
  fill(*e, d);
  return base::Error(std::move(e));
}

// For kinds whose sentence holds only the label.
void NoValues(CreateTextureError&, const hal::TextureDescriptor&) {}
void SizeValues(CreateTextureError& e, const hal::TextureDescriptor& d) {
  e.RequestedWidth = d.Size.Width;
  e.RequestedHeight = d.Size.Height;
  e.RequestedDepth = d.Size.DepthOrArrayLayers;
}

// Compares the size with the limits of its dimension. It expects nonzero sizes and a defined
// dimension, which the caller has checked: an unlisted dimension passes here without a look. 1D
// and 2D go on to the layer limit after the switch, while 3D has returned by then.
std::optional<base::Error> validateTextureDimLimits(const hal::TextureDescriptor& d,
                                                    const proxel::Limits& limits) {
  const uint32_t w = d.Size.Width, h = d.Size.Height, depth = d.Size.DepthOrArrayLayers;
  // Takes the sizes as arguments so that each case can pass 0 for those it didn't compare, which
  // keeps them out of the maximum that the message prints.
  auto too_big = [&](uint32_t width, uint32_t height, uint32_t layers, uint32_t max) {
    auto e = std::make_shared<CreateTextureError>();
    e->Kind = TK::MaxDimension;
    e->Label = d.Label;
    e->RequestedWidth = width;
    e->RequestedHeight = height;
    e->RequestedDepth = layers;
    e->MaxDimension = max;
    return base::Error(std::move(e));
  };
  switch (d.Dimension) {
    case proxel::TextureDimension::k1D:
      if (w > limits.MaxTextureDimension1D) return too_big(w, 0, 0, limits.MaxTextureDimension1D);
      break;
    case proxel::TextureDimension::k2D:
      // Depth is left out because for 2D it counts layers, which have a limit of their own below.
      // A 512x512 texture with 300 layers passes here and is measured against
      // MaxTextureArrayLayers.
      if (w > limits.MaxTextureDimension2D || h > limits.MaxTextureDimension2D) {
        return too_big(w, h, 0, limits.MaxTextureDimension2D);
      }
      break;
    case proxel::TextureDimension::k3D:
      if (w > limits.MaxTextureDimension3D || h > limits.MaxTextureDimension3D ||
          depth > limits.MaxTextureDimension3D) {
        return too_big(w, h, depth, limits.MaxTextureDimension3D);
      }
      // Depth is a real extent in 3D and was compared above, so the layer limit must not be
      // applied to it as well.
      return std::nullopt;
    default:
      return std::nullopt;
  }
  if (depth > limits.MaxTextureArrayLayers) {
    auto e = std::make_shared<CreateTextureError>();
    e->Kind = TK::MaxArrayLayers;
    e->Label = d.Label;
    e->RequestedDepth = depth;
    e->MaxDimension = limits.MaxTextureArrayLayers;
    return base::Error(std::move(e));
  }
  return std::nullopt;
}

// Number of bits needed to write v: the most mip levels a size of v admits.
uint32_t BitLength(uint32_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

}  // namespace

// Runs from basic sanity to rules that combine fields. The early checks support the later ones:
// the dimension and the sizes are known to be usable before they are compared, divided into blocks
// or turned into a mip count. Of several faults only the first is reported, so moving a check
// changes the error a caller gets.
std::optional<base::Error> ValidateTextureDescriptor(const hal::TextureDescriptor* desc,
                                                     const proxel::Limits* limits) {
  // Without a descriptor there is no label to print, so this is plain text and not a typed error.
  if (!desc) return base::NewError("texture descriptor is nil");
  const proxel::Limits lim = limits ? *limits : proxel::DefaultLimits();
  const hal::TextureDescriptor& d = *desc;

  // Has to come before the limits, because validateTextureDimLimits lets an undefined dimension
  // through.
  if (d.Dimension == proxel::TextureDimension::Undefined) {
    return TextureError(TK::InvalidDimension, d, NoValues);
  }
  // A format outside the enumeration is as unusable as an undefined one.
  if (d.Format == proxel::TextureFormat::Undefined || ToString(d.Format) == "Unknown") {
    return TextureError(TK::InvalidFormat, d, NoValues);
  }
  // With zero sizes gone, the largest size further down is at least 1, so at least one mip level
  // is possible for the three dimensions.
  if (d.Size.Width == 0 || d.Size.Height == 0 || d.Size.DepthOrArrayLayers == 0) {
    return TextureError(TK::ZeroDimension, d, SizeValues);
  }
  if (auto err = validateTextureDimLimits(d, lim)) return err;
  // An empty usage holds no unknown bits and would slip past the next check, so it is tested by
  // itself.
  if (d.Usage == proxel::TextureUsage::None) return TextureError(TK::EmptyUsage, d, NoValues);
  if (proxel::ContainsUnknownBits(d.Usage)) return TextureError(TK::InvalidUsage, d, NoValues);
  // What the dimension and format admit: a 1D texture is one row, depth and stencil
  // formats are 2D, and each usage needs a format that supports it.
  const std::string label = QuotedLabel(d.Label);
  // Height and depth must be exactly 1, so 256x1x1 passes and 256x2x1 doesn't.
  if (d.Dimension == proxel::TextureDimension::k1D &&
      (d.Size.Height != 1 || d.Size.DepthOrArrayLayers != 1)) {
    return base::Errorf("texture {}: a 1D texture of {}x{}x{}: its height and depth must be 1",
                        label, d.Size.Width, d.Size.Height, d.Size.DepthOrArrayLayers);
  }
  if (proxel::IsDepthStencil(d.Format) && d.Dimension != proxel::TextureDimension::k2D) {
    return base::Errorf("texture {}: depth or stencil format {} needs a 2D texture, not {}", label,
                        proxel::ToString(d.Format), proxel::ToString(d.Dimension));
  }
  // Compressed formats are 2D (no 1D or 3D block layouts are offered), single-sampled,
  // and made of whole blocks, so that every level's copies address whole blocks.
  if (const std::optional<proxel::TextureBlock> block = proxel::CompressedBlock(d.Format)) {
    if (d.Dimension != proxel::TextureDimension::k2D) {
      return base::Errorf("texture {}: compressed format {} needs a 2D texture, not {}", label,
                          proxel::ToString(d.Format), proxel::ToString(d.Dimension));
    }
    // Both remainders must be zero: with 4x4 blocks, 12x8 passes and 10x8 fails, since 10 leaves
    // 2. Only the base size is tested.
    if (d.Size.Width % block->Width != 0 || d.Size.Height % block->Height != 0) {
      return base::Errorf("texture {}: size {}x{} is not a whole number of the {}x{} blocks of format {}",
                          label, d.Size.Width, d.Size.Height, block->Width, block->Height,
                          proxel::ToString(d.Format));
    }
    // Looks for 4 alone, since the sample count check below refuses whatever is neither 1 nor 4.
    if (d.SampleCount == 4) {
      return base::Errorf("texture {}: compressed format {} cannot be multisampled", label,
                          proxel::ToString(d.Format));
    }
  }
  // Either kind of renderable format will do, so a depth or stencil format passes although it
  // isn't a colour format.
  if (proxel::Contains(d.Usage, proxel::TextureUsage::RenderAttachment) &&
      !IsColorRenderable(d.Format) && !proxel::IsDepthStencil(d.Format)) {
    return base::Errorf("texture {}: RenderAttachment usage needs a renderable format, not {}",
                        label, proxel::ToString(d.Format));
  }
  if (proxel::Contains(d.Usage, proxel::TextureUsage::RenderAttachment) &&
      d.Dimension == proxel::TextureDimension::k1D) {
    return base::Errorf("texture {}: RenderAttachment usage needs a 2D or 3D texture, not 1D",
                        label);
  }
  if (proxel::Contains(d.Usage, proxel::TextureUsage::StorageBinding) &&
      !IsStorageFormat(d.Format)) {
    return base::Errorf("texture {}: StorageBinding usage needs a storage format, not {}", label,
                        proxel::ToString(d.Format));
  }

  // Mip levels halve the largest extent until it reaches 1. Array layers don't shrink from level
  // to level, so 2D leaves them out, while 3D includes its depth. A dimension outside the three
  // cases leaves 0, which allows no level at all, so the check below refuses any count.
  uint32_t largest = 0;
  switch (d.Dimension) {
    case proxel::TextureDimension::k1D: largest = d.Size.Width; break;
    case proxel::TextureDimension::k2D: largest = std::max(d.Size.Width, d.Size.Height); break;
    case proxel::TextureDimension::k3D:
      largest = std::max({d.Size.Width, d.Size.Height, d.Size.DepthOrArrayLayers});
      break;
    default: break;
  }
  // For 640x480 the largest is 640, which takes 10 bits, so 10 levels fit: 640, 320, 160, 80, 40,
  // 20, 10, 5, 2 and 1. A 1x1 texture gets exactly one.
  const uint32_t max_mips = BitLength(largest);
  if (d.MipLevelCount == 0 || d.MipLevelCount > max_mips) {
    // Built by hand because max_mips is worked out here and a TextureError filler sees only the
    // descriptor.
    auto e = std::make_shared<CreateTextureError>();
    e->Kind = TK::InvalidMipLevelCount;
    e->Label = d.Label;
    e->RequestedMips = d.MipLevelCount;
    e->MaxMips = max_mips;
    return base::Error(std::move(e));
  }
  // Fills what any of the sample count and multisample sentences print, so one filler serves them
  // all. It must stay without captures to convert to the function pointer that TextureError takes.
  auto samples = [](CreateTextureError& e, const hal::TextureDescriptor& t) {
    e.RequestedSamples = t.SampleCount;
    e.RequestedMips = t.MipLevelCount;
    e.RequestedDepth = t.Size.DepthOrArrayLayers;
  };
  if (d.SampleCount != 1 && d.SampleCount != 4) {
    return TextureError(TK::InvalidSampleCount, d, samples);
  }
  // Four samples narrow the texture to a single level, 2D, one layer and no storage use. A texture
  // with one sample skips these rules.
  if (d.SampleCount == 4) {
    if (d.MipLevelCount != 1) return TextureError(TK::MultisampleMipLevel, d, samples);
    if (d.Dimension != proxel::TextureDimension::k2D) {
      return TextureError(TK::MultisampleDimension, d, samples);
    }
    if (d.Size.DepthOrArrayLayers != 1) {
      return TextureError(TK::MultisampleArrayLayers, d, samples);
    }
    if (proxel::Contains(d.Usage, proxel::TextureUsage::StorageBinding)) {
      return TextureError(TK::MultisampleStorageBinding, d, samples);
    }
  }
  return std::nullopt;
}

// A format that needs no feature passes on any device. The caller names the kind of object in the
// message, so the check isn't tied to textures.
std::optional<base::Error> ValidateFormatFeature(std::string_view object, const std::string& label,
                                                 proxel::TextureFormat format, proxel::Features features) {
  const std::optional<proxel::Feature> needed = RequiredFeature(format);
  if (!needed || features.Contains(*needed)) return std::nullopt;
  return base::Errorf("{} {}: format {} needs feature {}, which the device was not created with", object,
                      QuotedLabel(label), proxel::ToString(format), proxel::ToString(*needed));
}

// Stops at the first f16 entry when the device lacks ShaderF16; with the feature present, or with
// no such entry, the list passes.
std::optional<base::Error> ValidateShaderExtensions(const std::string& label, const std::vector<std::string>& extensions,
                                                    proxel::Features features) {
  for (const std::string& e : extensions) {
    // The compiler refuses every other extension itself.
    if (e != "f16" || features.Contains(proxel::Feature::ShaderF16)) continue;
    return base::Errorf("shader module {}: enable {} needs feature {}, which the device was not created with",
                        QuotedLabel(label), e, proxel::ToString(proxel::Feature::ShaderF16));
  }
  return std::nullopt;
}

// Checks the vertex stage, then the fragment stage if there is one, then the sample count. A
// pipeline without a fragment stage is accepted, but once one is given it needs a module, an entry
// point and at least one target.
std::optional<base::Error> ValidateRenderPipelineDescriptor(
    const hal::RenderPipelineDescriptor* desc, const proxel::Limits* limits) {
  if (!desc) return base::NewError("render pipeline descriptor is nil");
  const proxel::Limits lim = limits ? *limits : proxel::DefaultLimits();
  const hal::RenderPipelineDescriptor& d = *desc;
  using K = CreateRenderPipelineErrorKind;
  // For kinds whose sentence needs only the label; those with numbers call MakeCreationError with
  // a filler.
  auto fail = [&](K kind) { return MakeCreationError<CreateRenderPipelineError>(kind, d.Label); };

  if (!d.Vertex.Module) return fail(K::MissingVertexModule);
  if (d.Vertex.EntryPoint.empty()) return fail(K::MissingVertexEntryPoint);
  if (d.Fragment) {
    const hal::FragmentState& f = *d.Fragment;
    if (!f.Module) return fail(K::MissingFragmentModule);
    if (f.EntryPoint.empty()) return fail(K::MissingFragmentEntryPoint);
    if (f.Targets.empty()) return fail(K::NoFragmentTargets);
    const uint64_t count = f.Targets.size();
    if (count > lim.MaxColorAttachments) {
      return MakeCreationError<CreateRenderPipelineError>(
          K::TooManyColorTargets, d.Label, [&](CreateRenderPipelineError& e) {
            // The error reports the count in 32 bits. Clamping first keeps a larger count at the
            // top of that range, where a bare cast would wrap 4294967297 to 1.
            e.TargetCount = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
            e.MaxTargets = lim.MaxColorAttachments;
          });
    }
  }
  const uint32_t samples = d.Multisample.Count;
  // Unlike a texture, a pipeline may leave the count at 0, which passes just as 1 and 4 do.
  if (samples != 0 && samples != 1 && samples != 4) {
    return MakeCreationError<CreateRenderPipelineError>(
        K::InvalidSampleCount, d.Label,
        [&](CreateRenderPipelineError& e) { e.SampleCount = samples; });
  }
  return std::nullopt;
}

// Checks the number of entries, then each entry by itself, and last the totals per kind of
// binding. The totals are gathered in the same pass that validates, so they are compared only when
// every entry has passed.
std::optional<base::Error> ValidateBindGroupLayoutDescriptor(
    const hal::BindGroupLayoutDescriptor* desc, const proxel::Limits* limits) {
  if (!desc) return base::NewError("bind group layout descriptor is nil");
  const proxel::Limits lim = limits ? *limits : proxel::DefaultLimits();
  const hal::BindGroupLayoutDescriptor& d = *desc;
  using K = CreateBindGroupLayoutErrorKind;

  const uint32_t count = static_cast<uint32_t>(d.Entries.size());
  if (count > lim.MaxBindingsPerBindGroup) {
    return MakeCreationError<CreateBindGroupLayoutError>(
        K::TooManyBindings, d.Label, [&](CreateBindGroupLayoutError& e) {
          e.BindingCount = count;
          e.MaxBindings = lim.MaxBindingsPerBindGroup;
        });
  }

  // Holds the binding numbers met so far. Entries may come in any order and with gaps, since only
  // a repeat is refused.
  std::set<uint32_t> seen;
  uint32_t storage_buffers = 0, uniform_buffers = 0, samplers = 0, sampled = 0, storage = 0;
  for (size_t i = 0; i < d.Entries.size(); ++i) {
    const proxel::BindGroupLayoutEntry& e = d.Entries[i];
    // An entry must say what it binds, once, and be visible only to real stages.
    const int kinds = e.Buffer.has_value() + e.Sampler.has_value() + e.Texture.has_value() +
                      e.StorageTexture.has_value();
    // The sum adds one for each kind present, so an empty entry gives 0 and one with both a buffer
    // and a sampler gives 2; both are refused. Past this point the kinds exclude one another,
    // which the counting below relies on.
    if (kinds != 1) {
      return base::Errorf("bind group layout {}: entry {} must have exactly one binding type",
                          base::Quote(d.Label), i);
    }
    // Masks away the known stages, so whatever remains is an unknown bit. An entry visible to no
    // stage leaves nothing and passes.
    if ((base::ToUnderlying(e.Visibility) & ~base::ToUnderlying(proxel::ShaderStage::All)) != 0) {
      return base::Errorf("bind group layout {}: entry {} has invalid visibility {}",
                          base::Quote(d.Label), i, base::ToUnderlying(e.Visibility));
    }
    // The insertion reports false when the number is already there: bindings 0, 2 and 0 fail at
    // the third entry, with 0 as the reported number.
    if (!seen.insert(e.Binding).second) {
      return MakeCreationError<CreateBindGroupLayoutError>(
          K::DuplicateBinding, d.Label,
          [&](CreateBindGroupLayoutError& r) { r.DuplicateBinding = e.Binding; });
    }
    // Multisampled textures are read texel by texel: never filtered, never layered.
    if (e.Texture && e.Texture->Multisampled &&
        (e.Texture->SampleType == proxel::TextureSampleType::Float ||
         e.Texture->SampleType == proxel::TextureSampleType::Undefined ||
         (e.Texture->ViewDimension != proxel::TextureViewDimension::k2D &&
          e.Texture->ViewDimension != proxel::TextureViewDimension::Undefined))) {
      return base::Errorf(
          "bind group layout {}: entry {} (binding {}): a multisampled texture binding must "
          "be 2D and of sample type UnfilterableFloat, Depth, Sint or Uint (got {} and {})",
          base::Quote(d.Label), i, e.Binding,
          e.Texture->SampleType == proxel::TextureSampleType::Undefined
              ? "Float"
              : proxel::ToString(e.Texture->SampleType),
          proxel::ToString(e.Texture->ViewDimension));
    }
    // Vertex shaders run an unspecified number of times per vertex: they may not write.
    const bool writable =
        (e.Buffer && e.Buffer->Type == proxel::BufferBindingType::Storage) ||
        (e.StorageTexture && e.StorageTexture->Access != proxel::StorageTextureAccess::ReadOnly);
    // Only writing is barred. A read-only storage buffer or texture may be visible to the vertex
    // stage, and a writable one may still serve the other stages.
    if (writable && (base::ToUnderlying(e.Visibility) &
                     base::ToUnderlying(proxel::ShaderStage::Vertex)) != 0) {
      return base::Errorf(
          "bind group layout {}: entry {} (binding {}): a writable storage {} may not be "
          "visible to the vertex stage",
          base::Quote(d.Label), i, e.Binding, e.Buffer ? "buffer" : "texture");
    }
    // Read-only and writable storage buffers draw on the same limit, so both raise one counter. A
    // buffer of another type than the three listed isn't counted.
    if (e.Buffer) {
      switch (e.Buffer->Type) {
        case proxel::BufferBindingType::Storage:
        case proxel::BufferBindingType::ReadOnlyStorage: ++storage_buffers; break;
        case proxel::BufferBindingType::Uniform: ++uniform_buffers; break;
        default: break;
      }
    }
    if (e.Sampler) ++samplers;
    if (e.Texture) ++sampled;
    if (e.StorageTexture) ++storage;
  }

  struct StageLimit {
    uint32_t count;
    uint32_t limit;
    const char* what;
  };
  // Pairs each total with its limit and the words for the message, so one loop serves all five.
  // They are tried in this order, and the first total over its limit is the one reported.
  const StageLimit checks[] = {
      {storage_buffers, lim.MaxStorageBuffersPerShaderStage, "storage buffers"},
      {uniform_buffers, lim.MaxUniformBuffersPerShaderStage, "uniform buffers"},
      {samplers, lim.MaxSamplersPerShaderStage, "samplers"},
      {sampled, lim.MaxSampledTexturesPerShaderStage, "sampled textures"},
      {storage, lim.MaxStorageTexturesPerShaderStage, "storage textures"},
  };
  for (const StageLimit& c : checks) {
    // A limit of 0 turns the comparison off rather than allowing none. Otherwise the limit itself
    // is still allowed: with a limit of 8, eight pass and nine fail.
    if (c.limit != 0 && c.count > c.limit) {
      return base::Errorf("bind group layout {}: {} {} exceeds limit {}", base::Quote(d.Label),
                          c.count, c.what, c.limit);
    }
  }
  return std::nullopt;
}

}  // namespace strova::core
