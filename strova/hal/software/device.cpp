/*
 * Implements the CPU rendering device: it keeps buffers and textures as byte arrays, refuses what
 * it cannot draw when an object is created, and runs submitted work on the calling thread. A
 * static registrar enters the backend in the registry, and an adapter opens a device and a queue.
 * The device maps numeric handles to weak references of buffers, views and samplers, and bind
 * groups turn those handles back into objects. Submit runs the command buffers before it raises
 * the fence. A surface hands out its framebuffer as a texture, so Present has nothing to copy and
 * just paces frames.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "base/init_order.h"
#include "base/numeric.h"
#include "base/text.h"
#include "strova/hal/software/raster/raster.h"
#include "strova/hal/software/software.h"

namespace strova::hal::software {
namespace {

// Identifiers of buffers, textures and views: 1, 2, 3, ... across every device.
std::atomic<uint64_t> nextResourceID{0};
// fetch_add returns the old count, so the first caller gets 1 and 0 stays free; the device's
// lookups read handle 0 as no object.
uint64_t NextID() { return nextResourceID.fetch_add(1) + 1; }

// The limit is tested before allocating, so an oversized request fails with the same out-of-memory
// error as a real exhaustion, and no exception reaches the caller.
base::Result<std::shared_ptr<Bytes>> Allocate(uint64_t bytes, std::string_view what) {
  if (bytes > kMaxObjectBytes) {
    return base::Errorf("software: {} of {} bytes exceeds {} bytes: {}", what, bytes, kMaxObjectBytes,
                        ErrDeviceOutOfMemory);
  }
  try {
    return std::make_shared<Bytes>(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return base::Errorf("software: allocating {} bytes for a {}: {}", bytes, what, ErrDeviceOutOfMemory);
  }
}

using detail::Mul;

struct Registrar {
  Registrar() { hal::RegisterBackend(std::make_shared<API>()); }
};
// C++ leaves the order of static objects in different source files open; the priority fixes when
// this registration runs among them.
__attribute__((init_priority(base::init_order::kHalBackendSoftware))) Registrar registrar;

}  // namespace

// Divides before it multiplies, so the product never wraps. With {4294967295, 4294967295, 2, 4}
// the first two factors still fit, but the running product exceeds UINT64_MAX / 2 and the result
// is none. A zero factor gives 0, unless the factors before it have already overflowed.
std::optional<uint64_t> detail::Mul(std::initializer_list<uint64_t> factors) {
  uint64_t r = 1;
  for (uint64_t f : factors) {
    if (f != 0 && r > UINT64_MAX / f) return std::nullopt;
    r *= f;
  }
  return r;
}

// Zero marks a format that cannot be written, copied or advertised, and callers test for it. The
// supported formats all take 4 bytes, and CreateTexture and the clears count on that with a
// literal 4, so a wider format cannot be added here alone.
uint32_t TexelSize(proxel::TextureFormat format) {
  using F = proxel::TextureFormat;
  switch (format) {
    case F::R32Float: case F::R32Uint: case F::R32Sint:
    case F::RG16Unorm: case F::RG16Snorm: case F::RG16Uint: case F::RG16Sint: case F::RG16Float:
    case F::RGBA8Unorm: case F::RGBA8UnormSrgb: case F::RGBA8Snorm: case F::RGBA8Uint: case F::RGBA8Sint:
    case F::BGRA8Unorm: case F::BGRA8UnormSrgb:
    case F::RGB10A2Uint: case F::RGB10A2Unorm: case F::RG11B10Ufloat: case F::RGB9E5Ufloat:
    case F::Depth24Plus: case F::Depth24PlusStencil8: case F::Depth32Float:
      return 4;
    default:
      return 0;
  }
}

bool IsBGRA(proxel::TextureFormat format) {
  return format == proxel::TextureFormat::BGRA8Unorm || format == proxel::TextureFormat::BGRA8UnormSrgb;
}

base::Status Buffer::WriteData(uint64_t offset, std::span<const uint8_t> data) {
  std::unique_lock lock(mu);
  // Comparing the offset first keeps the subtraction from wrapping. In a 100-byte buffer, 20 bytes
  // at offset 90 fail because 20 > 10, and offset 101 fails before 100 - 101 is formed. An empty
  // write at offset 100 passes.
  if (offset > data_.size() || data.size() > data_.size() - offset) {
    return base::Errorf("software: write of {} bytes at {} past a {}-byte buffer", data.size(), offset, data_.size());
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(data_.data() + offset, data.data(), data.size());
  return {};
}

base::Status Buffer::ReadData(uint64_t offset, std::span<uint8_t> out) const {
  // A shared lock: reads may run side by side, but not during a write.
  std::shared_lock lock(mu);
  if (offset > data_.size() || out.size() > data_.size() - offset) {
    return base::Errorf("software: read of {} bytes at {} past a {}-byte buffer", out.size(), offset, data_.size());
  }
  if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
  return {};
}

// Must agree with the cases in Clear. The default branch there writes four 8-bit normalised
// channels, which would be wrong bytes for a format such as RG16Float. The command encoder asks
// here when a render pass begins and refuses the other formats.
bool Texture::ColourClearable(proxel::TextureFormat format) {
  using F = proxel::TextureFormat;
  switch (format) {
    case F::RGBA8Unorm: case F::BGRA8Unorm: case F::RGBA8Uint: case F::RGBA8Sint:
    case F::R32Float: case F::R32Uint: case F::R32Sint:
      return true;
    default:
      return false;
  }
}

// Encodes the colour into one texel before taking the lock, then stamps that texel over the first
// layer. Later layers keep their contents.
void Texture::Clear(const proxel::Color& color) {
  using F = proxel::TextureFormat;
  const double c[4] = {color.R, color.G, color.B, color.A};
  uint8_t px[4] = {};
  switch (format_) {
    case F::RGBA8Uint:
      for (int i = 0; i < 4; ++i) px[i] = base::SaturatingCast<uint8_t>(c[i]);
      break;
    case F::RGBA8Sint:
      // Saturates as a signed value first and then keeps the bit pattern: -1 is stored as 0xFF,
      // where a direct cast to unsigned would clamp it to 0.
      for (int i = 0; i < 4; ++i) px[i] = static_cast<uint8_t>(base::SaturatingCast<int8_t>(c[i]));
      break;
    case F::R32Float: {
      // Single-channel formats take the red component and ignore the other three.
      const auto v = static_cast<float>(c[0]);
      std::memcpy(px, &v, 4);
      break;
    }
    case F::R32Uint: {
      const auto v = base::SaturatingCast<uint32_t>(c[0]);
      std::memcpy(px, &v, 4);
      break;
    }
    case F::R32Sint: {
      const auto v = base::SaturatingCast<int32_t>(c[0]);
      std::memcpy(px, &v, 4);
      break;
    }
    default:
      for (int i = 0; i < 4; ++i) px[i] = raster::FloatToByte(c[i]);
      if (IsBGRA(format_)) std::swap(px[0], px[2]);
  }
  std::unique_lock lock(mu);
  Bytes& d = *data_;
  // The bound i + 3 admits whole texels only, so a trailing fragment of fewer than four bytes is
  // never written past.
  for (size_t i = 0; i + 3 < firstLayerBytes(); i += 4) std::memcpy(d.data() + i, px, 4);
}

void Texture::ClearDepth(double depth) {
  uint8_t px[4] = {};
  // Depth24 texels keep depth in their low three bytes. Copying just those leaves the fourth, the
  // stencil, as it was.
  size_t bytes = 3;
  if (format_ == proxel::TextureFormat::Depth32Float) {
    const auto v = static_cast<float>(depth);
    std::memcpy(px, &v, 4);
    bytes = 4;
  } else {
    // NaN is replaced first, because clamp would let it through and lround has no defined result
    // for it. A depth of 0.5 gives 8388607.5, rounded to 8388608 or 0x800000, stored as the bytes
    // 00 00 80.
    const auto v = static_cast<uint32_t>(std::lround(std::clamp(std::isnan(depth) ? 0.0 : depth, 0.0, 1.0) * 0xFFFFFF));
    px[0] = static_cast<uint8_t>(v), px[1] = static_cast<uint8_t>(v >> 8), px[2] = static_cast<uint8_t>(v >> 16);
  }
  std::unique_lock lock(mu);
  Bytes& d = *data_;
  for (size_t i = 0; i + 3 < firstLayerBytes(); i += 4) std::memcpy(d.data() + i, px, bytes);
}

void Texture::ClearStencil(uint8_t stencil) {
  if (format_ != proxel::TextureFormat::Depth24PlusStencil8) return;
  std::unique_lock lock(mu);
  Bytes& d = *data_;
  // Starts at byte 3 and steps by whole texels, so the depth bytes that ClearDepth writes are not
  // touched.
  for (size_t i = 3; i < firstLayerBytes(); i += 4) d[i] = stencil;
}

void Texture::Zero() {
  std::unique_lock lock(mu);
  std::fill_n(data_->begin(), firstLayerBytes(), 0);
}

// Bytes of layer 0, capped by what is really stored. A 4x2 texture with three layers holds 96
// bytes, of which this gives 32. Widening the width first makes the product 64-bit on 64-bit
// platforms.
size_t Texture::firstLayerBytes() const {
  return std::min(data_->size(), size_t{width_} * height_ * 4);
}

ExposedAdapter SoftwareAdapter() {
  ExposedAdapter a;
  a.Adapter = std::make_shared<Adapter>();
  a.Info.Name = "Software Renderer";
  a.Info.Vendor = "Orvane";
  a.Info.DeviceType = proxel::DeviceType::CPU;
  a.Info.Driver = "software-1.0";
  a.Info.DriverInfo = "CPU-based software rendering backend";
  a.Info.Backend = proxel::Backend::Empty;
  a.Capabilities.Limits = proxel::DefaultLimits();
  a.Capabilities.Limits.MaxBufferSize = kMaxObjectBytes;
  a.Capabilities.Limits.MaxColorAttachments = 1;  // draws write the first colour target only
  a.Capabilities.AlignmentsMask = {4, 256};
  // No optional feature: neither compressed formats nor Depth32FloatStencil8 are stored.
  return a;
}

std::vector<ExposedAdapter> Instance::EnumerateAdapters(const std::shared_ptr<hal::Surface>&) {
  return {SoftwareAdapter()};
}

// The requested features and limits are not looked at. The queue gets no link to the device, since
// it works on the objects passed to each call.
base::Result<OpenDevice> Adapter::Open(proxel::Features, const proxel::Limits&) {
  return OpenDevice{std::make_shared<Device>(), std::make_shared<Queue>()};
}

std::optional<hal::SurfaceCapabilities> Adapter::SurfaceCapabilities(const std::shared_ptr<hal::Surface>& surface) {
  // The cast also yields null for a null surface, so both that and another backend's surface
  // report no capabilities.
  if (dynamic_cast<Surface*>(surface.get()) == nullptr) return std::nullopt;
  return hal::SurfaceCapabilities{{proxel::TextureFormat::BGRA8Unorm, proxel::TextureFormat::RGBA8Unorm},
                                  {proxel::PresentMode::Fifo, proxel::PresentMode::Immediate},
                                  {proxel::CompositeAlphaMode::Opaque}};
}

hal::TextureFormatCapabilities Adapter::TextureFormatCapabilities(proxel::TextureFormat format) {
  if (TexelSize(format) == 0) return {};
  return {TextureFormatCapabilityFlags::Sampled | TextureFormatCapabilityFlags::RenderAttachment};
}

base::Result<std::shared_ptr<hal::Buffer>> Device::CreateBuffer(const BufferDescriptor* desc) {
  if (desc == nullptr) return std::unexpected(NilDescriptorError("buffer descriptor", "Software", "CreateBuffer"));
  if (desc->Size > kMaxObjectBytes) {
    return base::Errorf("software: buffer of {} bytes exceeds {} bytes: {}", desc->Size, kMaxObjectBytes,
                        ErrDeviceOutOfMemory);
  }
  std::shared_ptr<Buffer> b;
  try {
    // The buffer is built before the device lock is taken, so a large allocation does not hold up
    // lookups on other threads.
    b = std::make_shared<Buffer>(NextID(), desc->Size, desc->Usage);
  } catch (const std::bad_alloc&) {
    return base::Errorf("software: allocating a buffer of {} bytes: {}", desc->Size, ErrDeviceOutOfMemory);
  }
  std::unique_lock lock(mu_);
  // The map holds a weak reference: the caller owns the buffer, and the entry exists so that a
  // bind group can find it by handle.
  buffers_[b->NativeHandle()] = b;
  return b;
}

base::Result<std::shared_ptr<hal::Texture>> Device::CreateTexture(const TextureDescriptor* desc) {
  if (desc == nullptr) return std::unexpected(NilDescriptorError("texture descriptor", "Software", "CreateTexture"));
  // Counts of 0 and 1 both pass as single-sampled, and the mip level check below treats 0 the same
  // way.
  if (desc->SampleCount > 1) {
    return base::Errorf("software: CreateTexture {}: {} samples: multisampling is not supported",
                        base::Quote(desc->Label), desc->SampleCount);
  }
  if (desc->MipLevelCount > 1) {
    return base::Errorf("software: CreateTexture {}: {} mip levels: only one is supported", base::Quote(desc->Label),
                        desc->MipLevelCount);
  }
  // Space for every layer in one block: 256 x 256 with 6 layers takes 1572864 bytes. Allocate then
  // applies the size limit, so this step needs to catch nothing but 64-bit overflow.
  auto bytes = Mul({desc->Size.Width, desc->Size.Height, desc->Size.DepthOrArrayLayers, 4});
  if (!bytes) return base::Errorf("software: texture size overflows: {}", ErrDeviceOutOfMemory);
  auto data = Allocate(*bytes, "texture");
  if (!data) return std::unexpected(data.error());
  return std::make_shared<Texture>(NextID(), std::move(*data), desc->Size.Width, desc->Size.Height,
                                   desc->Size.DepthOrArrayLayers, desc->Format, desc->Usage);
}

base::Result<std::shared_ptr<hal::TextureView>> Device::CreateTextureView(const std::shared_ptr<hal::Texture>& texture,
                                                                          const TextureViewDescriptor* desc) {
  // Null when the texture is missing or belongs to another backend; both are refused. A null
  // descriptor, by contrast, is accepted and means a plain view.
  auto t = std::dynamic_pointer_cast<Texture>(texture);
  if (t == nullptr) return std::unexpected(base::NewError("software: CreateTextureView: invalid texture type"));
  // Draws sample a texture's first layer as a 2D image.
  using VD = proxel::TextureViewDimension;
  if (desc != nullptr && (desc->Dimension == VD::Cube || desc->Dimension == VD::CubeArray)) {
    return base::Errorf("software: CreateTextureView: {} views are not supported", desc->Dimension);
  }
  if (desc != nullptr && (desc->BaseArrayLayer != 0 || desc->BaseMipLevel != 0)) {
    // A view of a later layer or level would read the first one: refused rather than wrong.
    return base::Errorf("software: CreateTextureView: views from layer {} and mip level {} are not supported",
                        desc->BaseArrayLayer, desc->BaseMipLevel);
  }
  auto v = std::make_shared<TextureView>(NextID(), t);
  std::unique_lock lock(mu_);
  textureViews_[v->NativeHandle()] = v;
  // Views dropped without Destroy leave expired entries: sweep them now and then.
  if (textureViews_.size() % 64 == 0) std::erase_if(textureViews_, [](auto& e) { return e.second.expired(); });
  return v;
}

base::Result<std::shared_ptr<hal::Sampler>> Device::CreateSampler(const SamplerDescriptor* desc) {
  if (desc != nullptr && desc->Compare != proxel::CompareFunction::Undefined) {
    return std::unexpected(base::NewError("software: comparison samplers are not supported"));
  }
  auto s = std::make_shared<Sampler>(NextID(), desc != nullptr ? *desc : SamplerDescriptor{});
  std::unique_lock lock(mu_);
  samplers_[s->NativeHandle()] = s;
  // The same sweep as for views: it runs when the table, new entry included, reaches a multiple of
  // 64, which spreads the cost of the scan. The new sampler survives it because `s` still holds
  // it.
  if (samplers_.size() % 64 == 0) std::erase_if(samplers_, [](auto& e) { return e.second.expired(); });
  return s;
}
base::Result<std::shared_ptr<hal::BindGroupLayout>> Device::CreateBindGroupLayout(const BindGroupLayoutDescriptor* desc) {
  bool texture = false;
  std::vector<uint32_t> dynamic;
  if (desc != nullptr) {
    for (const auto& e : desc->Entries) {
      texture = texture || e.Texture.has_value();
      if (e.Buffer && e.Buffer->HasDynamicOffset) dynamic.push_back(e.Binding);
    }
  }
  // Dynamic offsets are matched by position to the dynamic bindings in ascending order, whatever
  // order the entries came in. If bindings 5 and 2 are dynamic, the list becomes {2, 5}, and
  // offsets {256, 512} move binding 2 by 256 and binding 5 by 512.
  std::sort(dynamic.begin(), dynamic.end());
  return std::make_shared<BindGroupLayout>(texture, std::move(dynamic));
}
base::Result<std::shared_ptr<hal::PipelineLayout>> Device::CreatePipelineLayout(const PipelineLayoutDescriptor* desc) {
  bool texture = false;
  if (desc != nullptr) {
    for (const auto& l : desc->BindGroupLayouts) {
      auto sl = std::dynamic_pointer_cast<BindGroupLayout>(l);
      // One layout that binds a texture is enough to set the flag; null layouts and those of
      // another backend are passed over.
      texture = texture || (sl != nullptr && sl->BindsTexture());
    }
  }
  return std::make_shared<PipelineLayout>(texture);
}
base::Result<std::shared_ptr<hal::ShaderModule>> Device::CreateShaderModule(const ShaderModuleDescriptor* desc) {
  if (desc == nullptr) return std::unexpected(NilDescriptorError("shader module descriptor", "Software", "CreateShaderModule"));
  auto m = CompileShader(*desc);
  if (!m) return std::unexpected(m.error());
  return *m;
}

namespace {

// Why the backend cannot draw what `desc` describes; none when it can.
std::optional<std::string> UnsupportedPipeline(const RenderPipelineDescriptor& desc) {
  if (desc.DepthStencil) return "depth and stencil tests are not supported";
  if (desc.Multisample.Count > 1) return fmt::format("{} samples: multisampling is not supported", desc.Multisample.Count);
  const auto topology = desc.Primitive.Topology;
  // An undefined topology is accepted and drawn as a triangle list.
  if (topology != proxel::PrimitiveTopology::Undefined && topology != proxel::PrimitiveTopology::TriangleList) {
    return fmt::format("topology {}: only triangle lists are drawn", proxel::ToString(topology));
  }
  if (desc.Fragment && desc.Fragment->Targets.size() > 1) return "more than one colour target is not supported";
  for (const auto& b : desc.Vertex.Buffers) {
    if (b.StepMode == proxel::VertexStepMode::Instance) return "per-instance vertex buffers are not supported";
  }
  if (desc.Fragment) {
    for (const auto& t : desc.Fragment->Targets) {
      // The draw code refuses other target formats as well; testing here reports the problem at
      // creation, with the pipeline's label.
      if (t.Format != proxel::TextureFormat::RGBA8Unorm && t.Format != proxel::TextureFormat::BGRA8Unorm) {
        return fmt::format("target format {}: only RGBA8Unorm and BGRA8Unorm targets are written",
                           proxel::ToString(t.Format));
      }
    }
  }
  return std::nullopt;
}

// Why the vertex buffers do not feed `form` as its drawing code reads them; none when
// they do.
std::optional<std::string> UnsupportedVertexInput(const RenderPipelineDescriptor& desc, Form form) {
  const auto& buffers = desc.Vertex.Buffers;
  // These two forms take their rectangle from the target's size or from a uniform, so their vertex
  // layout does not matter.
  if (form == Form::Stretch || form == Form::TexturedQuad) return std::nullopt;  // no vertex input
  using F = proxel::VertexFormat;
  auto at = [&](uint32_t location) -> const proxel::VertexAttribute* {
    // Only buffer 0 is searched, because the draw code fetches vertices from no other slot.
    if (buffers.empty()) return nullptr;
    for (const auto& a : buffers[0].Attributes) {
      if (a.ShaderLocation == location) return &a;
    }
    return nullptr;
  };
  const auto* position = at(0);
  // The draw code relies on this check: it looks up location 0 again and reads two floats per
  // position.
  if (position == nullptr || position->Format != F::Float32x2) {
    return "positions must come from location 0 of vertex buffer 0 as Float32x2";
  }
  if (form == Form::VertexColour) {
    const auto* colour = at(1);
    if (colour == nullptr || (colour->Format != F::Float32x4 && colour->Format != F::Unorm8x4)) {
      return "vertex colours must come from location 1 of vertex buffer 0 as Float32x4 or Unorm8x4";
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::shared_ptr<hal::RenderPipeline>> Device::CreateRenderPipeline(const RenderPipelineDescriptor* desc) {
  if (desc == nullptr) {
    return std::unexpected(NilDescriptorError("render pipeline descriptor", "Software", "CreateRenderPipeline"));
  }
  if (auto why = UnsupportedPipeline(*desc)) {
    return base::Errorf("software: CreateRenderPipeline {}: {}", base::Quote(desc->Label), *why);
  }
  // The form must be known before the vertex input can be judged, since each form reads different
  // attributes. It is stored with the pipeline, and the draw code picks its path by it.
  auto form = PipelineForm(*desc);
  if (!form) return base::Errorf("software: CreateRenderPipeline {}: {}", base::Quote(desc->Label), form.error());
  if (auto why = UnsupportedVertexInput(*desc, *form)) {
    return base::Errorf("software: CreateRenderPipeline {}: {}", base::Quote(desc->Label), *why);
  }
  return std::make_shared<RenderPipeline>(*desc, *form);
}

base::Result<std::shared_ptr<hal::BindGroup>> Device::CreateBindGroup(const BindGroupDescriptor* desc) {
  auto g = std::make_shared<BindGroup>();
  if (desc == nullptr) return g;
  // A layout of another type leaves the list of dynamic bindings untouched.
  if (auto layout = std::dynamic_pointer_cast<BindGroupLayout>(desc->Layout)) g->dynamicBindings = layout->DynamicBindings();
  for (const auto& e : desc->Entries) {
    if (auto* b = std::get_if<proxel::BufferBinding>(&e.Resource)) {
      // A handle that no longer resolves is skipped without an error; a draw that needs the
      // binding reports it missing when it runs. A resolved buffer is held by a strong reference,
      // so it outlives DestroyBuffer for as long as the group does.
      if (auto buf = lookupBuffer(b->Buffer)) g->buffers[e.Binding] = {buf, b->Offset, b->Size};
    } else if (auto* v = std::get_if<proxel::TextureViewBinding>(&e.Resource)) {
      if (auto view = lookupTextureView(v->TextureView)) g->textureViews[e.Binding] = view;
    } else if (auto* sb = std::get_if<proxel::SamplerBinding>(&e.Resource)) {
      // A group has room for one sampler: the first that resolves is kept, whatever its binding
      // number.
      if (g->sampler == nullptr) g->sampler = lookupSampler(sb->Sampler);
    }
  }
  return g;
}

// Removes the handle, not the memory. Bind groups and recorded commands that share the buffer go
// on using it, and the bytes are freed with the last reference.
void Device::DestroyBuffer(const std::shared_ptr<hal::Buffer>& buffer) {
  if (buffer == nullptr) return;
  std::unique_lock lock(mu_);
  buffers_.erase(buffer->NativeHandle());
}

void Device::DestroyTextureView(const std::shared_ptr<hal::TextureView>& view) {
  if (view == nullptr) return;
  std::unique_lock lock(mu_);
  textureViews_.erase(view->NativeHandle());
}

std::shared_ptr<Buffer> Device::lookupBuffer(uintptr_t handle) {
  if (handle == 0) return nullptr;
  std::shared_lock lock(mu_);
  auto it = buffers_.find(handle);
  // lock() gives null for an entry whose buffer is already gone, so a stale handle looks the same
  // as an unknown one.
  return it == buffers_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Sampler> Device::lookupSampler(uintptr_t handle) {
  if (handle == 0) return nullptr;
  std::shared_lock lock(mu_);
  auto it = samplers_.find(handle);
  return it == samplers_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<TextureView> Device::lookupTextureView(uintptr_t handle) {
  if (handle == 0) return nullptr;
  std::shared_lock lock(mu_);
  auto it = textureViews_.find(handle);
  return it == textureViews_.end() ? nullptr : it->second.lock();
}

// Counts map entries, including those of dropped objects that have not been swept yet. Samplers
// are left out.
size_t Device::RegisteredCount() {
  std::shared_lock lock(mu_);
  return buffers_.size() + textureViews_.size();
}

base::Result<bool> Device::GetFenceStatus(const std::shared_ptr<hal::Fence>& fence) {
  auto f = std::dynamic_pointer_cast<Fence>(fence);
  // Any non-zero value counts as signalled. A null or foreign fence reads as not signalled here,
  // whereas Wait reports it as reached.
  return f != nullptr && f->value.load() != 0;
}

base::Status Device::ResetFence(const std::shared_ptr<hal::Fence>& fence) {
  if (auto f = std::dynamic_pointer_cast<Fence>(fence)) f->value.store(0);
  return {};
}

// Does not block and ignores the timeout. Submit has already run its work and raised the fence by
// the time it returns, so comparing the values is enough.
base::Result<bool> Device::Wait(const std::shared_ptr<hal::Fence>& fence, uint64_t value, std::chrono::nanoseconds) {
  auto f = std::dynamic_pointer_cast<Fence>(fence);
  return f == nullptr || f->value.load() >= value;
}

base::Status Queue::Submit(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers,
                           const std::shared_ptr<hal::Fence>& fence, uint64_t fence_value) {
  std::optional<base::Error> first;
  {
    // Held for the whole batch, so the command buffers of two submissions never interleave.
    std::lock_guard lock(submitMu_);
    for (const auto& b : buffers) {
      auto cb = std::dynamic_pointer_cast<CommandBuffer>(b);
      if (cb == nullptr) {
        if (!first) first = base::NewError("software: Submit: invalid command buffer type");
        continue;
      }
      // A failure does not stop the command buffers after it. They still run, and the first error
      // is the one returned.
      if (auto st = cb->Run(); !st && !first) first = st.error();
    }
  }
  // Work that failed did not run: its fence is not signalled.
  if (first) return std::unexpected(*first);
  // Submissions may reach the queue out of the order their values were drawn in; the
  // fence keeps the highest value, so a later value never hides an earlier completion.
  if (auto f = std::dynamic_pointer_cast<Fence>(fence)) {
    uint64_t seen = f->value.load();
    // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
    // thread has stored one at least as high. With the fence at 5, submitting value 3 leaves it at
    // 5.
    while (seen < fence_value && !f->value.compare_exchange_weak(seen, fence_value)) {
    }
  }
  return {};
}

base::Status Queue::WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                                std::span<const uint8_t> data) {
  auto b = std::dynamic_pointer_cast<Buffer>(buffer);
  if (b == nullptr) return std::unexpected(base::NewError("software: WriteBuffer: invalid buffer type"));
  return b->WriteData(offset, data);
}

base::Status Queue::ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, std::span<uint8_t> data) {
  auto b = std::dynamic_pointer_cast<Buffer>(buffer);
  if (b == nullptr) return std::unexpected(base::NewError("software: ReadBuffer: invalid buffer type"));
  return b->ReadData(offset, data);
}

base::Status Queue::WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data,
                                 const ImageDataLayout* layout, const Extent3D* size) {
  if (dst == nullptr || layout == nullptr || size == nullptr) {
    return std::unexpected(base::NewError("software: WriteTexture: missing argument"));
  }
  auto t = std::dynamic_pointer_cast<Texture>(dst->Texture);
  if (t == nullptr) return std::unexpected(base::NewError("software: WriteTexture: invalid texture type"));
  uint32_t texel = TexelSize(t->Format());
  if (texel == 0) return base::Errorf("software: WriteTexture: format {} is not supported", t->Format());
  if (dst->MipLevel != 0) return std::unexpected(base::NewError("software: WriteTexture: only mip level 0 exists"));
  uint64_t row_bytes = static_cast<uint64_t>(size->Width) * texel;
  // Zero means tightly packed: 10 texels of 4 bytes give a pitch of 40. RowsPerImage falls back to
  // the copied height in the same way.
  uint64_t pitch = layout->BytesPerRow != 0 ? layout->BytesPerRow : row_bytes;
  uint64_t rows_per_image = layout->RowsPerImage != 0 ? layout->RowsPerImage : size->Height;
  uint64_t tex_pitch = static_cast<uint64_t>(t->Width()) * texel;
  // The sums are made in 64 bits. In 32 bits an origin of 4294967295 plus a width of 2 would wrap
  // to 1 and pass.
  if (static_cast<uint64_t>(dst->Origin.X) + size->Width > t->Width() ||
      static_cast<uint64_t>(dst->Origin.Y) + size->Height > t->Height() ||
      static_cast<uint64_t>(dst->Origin.Z) + size->DepthOrArrayLayers > t->Depth()) {
    return std::unexpected(base::NewError("software: WriteTexture: region outside the texture"));
  }
  // CopyRows takes no lock itself, so the texture's has to be held around the call.
  std::unique_lock lock(t->mu);
  Bytes& bytes = t->data();
  // Whole layers, then rows, then texels. In a texture 8 texels wide, origin (1, 2, 0) lies at 2 *
  // 32 + 1 * 4 = 68.
  uint64_t dst_offset = (static_cast<uint64_t>(dst->Origin.Z) * t->Height() + dst->Origin.Y) * tex_pitch +
                        static_cast<uint64_t>(dst->Origin.X) * texel;
  return detail::CopyRows(data.data(), data.size(), layout->Offset, pitch, rows_per_image, bytes.data(), bytes.size(),
                  dst_offset, tex_pitch, t->Height(), row_bytes, size->Height, size->DepthOrArrayLayers);
}

// Decides whether a copy of `layers` images of `rows` rows stays inside both blocks, without
// touching memory. The encoder calls it while recording, and CopyRows calls it again before
// copying.
base::Status detail::CheckRows(size_t src_size, uint64_t src_offset, uint64_t src_pitch, uint64_t src_rows,
                               size_t dst_size, uint64_t dst_offset, uint64_t dst_pitch, uint64_t dst_rows,
                               uint64_t row_bytes, uint64_t rows, uint64_t layers) {
  // An empty region passes whatever its offsets are. Leaving here also keeps layers - 1 and rows -
  // 1 below from wrapping.
  if (rows == 0 || layers == 0 || row_bytes == 0) return {};
  // A pitch shorter than a row, or an image with fewer rows than are copied, would make
  // neighbouring rows or layers overlap.
  if (src_pitch < row_bytes || dst_pitch < row_bytes || src_rows < rows || dst_rows < rows) {
    return std::unexpected(base::NewError("software: copy layout smaller than the copied region"));
  }
  // The end of the last byte used, or none on overflow. The last row counts without its padding:
  // with offset 0, pitch 256, 4 rows per image, 2 layers, 3 rows and 40-byte rows, the end is 1024
  // + 512 + 40 = 1576.
  auto last = [&](uint64_t offset, uint64_t pitch, uint64_t image_rows) -> std::optional<uint64_t> {
    auto image = Mul({pitch, image_rows, layers - 1});
    auto row = Mul({pitch, rows - 1});
    if (!image || !row) return std::nullopt;
    uint64_t end = offset;
    for (uint64_t part : {*image, *row, row_bytes}) {
      if (end > UINT64_MAX - part) return std::nullopt;
      end += part;
    }
    return end;
  };
  auto src_end = last(src_offset, src_pitch, src_rows);
  auto dst_end = last(dst_offset, dst_pitch, dst_rows);
  if (!src_end || *src_end > src_size) return std::unexpected(base::NewError("software: copy source too small"));
  if (!dst_end || *dst_end > dst_size) return std::unexpected(base::NewError("software: copy destination too small"));
  return {};
}

base::Status detail::CopyRows(const uint8_t* src, size_t src_size, uint64_t src_offset, uint64_t src_pitch,
                              uint64_t src_rows, uint8_t* dst, size_t dst_size, uint64_t dst_offset, uint64_t dst_pitch,
                              uint64_t dst_rows, uint64_t row_bytes, uint64_t rows, uint64_t layers) {
  // Returns before any pointer is formed, since CheckRows accepts an empty region even when its
  // offset lies outside the block.
  if (rows == 0 || layers == 0 || row_bytes == 0) return {};
  if (auto st = CheckRows(src_size, src_offset, src_pitch, src_rows, dst_size, dst_offset, dst_pitch, dst_rows,
                          row_bytes, rows, layers);
      !st) {
    return st;
  }
  for (uint64_t z = 0; z < layers; ++z) {
    for (uint64_t y = 0; y < rows; ++y) {
      // The products cannot overflow here, because CheckRows has worked out the largest of them.
      // Source and destination must not overlap, as memcpy requires.
      std::memcpy(dst + dst_offset + z * dst_pitch * dst_rows + y * dst_pitch,
                  src + src_offset + z * src_pitch * src_rows + y * src_pitch, row_bytes);
    }
  }
  return {};
}

base::Status Surface::Configure(const std::shared_ptr<hal::Device>&, const SurfaceConfiguration* config) {
  if (config == nullptr) return std::unexpected(NilDescriptorError("surface configuration", "Software", "Configure"));
  if (config->Width == 0 || config->Height == 0) return std::unexpected(ErrZeroArea);
  auto bytes = Mul({config->Width, config->Height, 4});
  if (!bytes) return base::Errorf("software: surface size overflows: {}", ErrDeviceOutOfMemory);
  // Allocated before the lock and before any member changes, so a failed Configure leaves the
  // previous configuration in place.
  auto fb = Allocate(*bytes, "surface framebuffer");
  if (!fb) return std::unexpected(fb.error());
  std::unique_lock lock(mu_);
  configured_ = true;
  width_ = config->Width;
  height_ = config->Height;
  format_ = config->Format;
  presentMode_ = config->PresentMode;
  alphaMode_ = config->AlphaMode;
  framebuffer_ = std::move(*fb);
  return {};
}

// Dropping the framebuffer is what makes AcquireTexture and ReadFramebuffer fail afterwards. The
// width and height stay, so Size goes on reporting the last configured ones.
void Surface::Unconfigure(const std::shared_ptr<hal::Device>&) {
  std::unique_lock lock(mu_);
  configured_ = false;
  framebuffer_.reset();
}

base::Result<AcquiredSurfaceTexture> Surface::AcquireTexture(const std::shared_ptr<hal::Fence>&) {
  std::shared_lock lock(mu_);
  if (framebuffer_ == nullptr) return std::unexpected(base::NewError("software: surface is not configured"));
  // The texture is built from the framebuffer's own pointer, with no new pixel storage allocated
  // for the frame.
  return AcquiredSurfaceTexture{std::make_shared<SurfaceTexture>(framebuffer_, width_, height_, format_), false};
}

std::vector<uint8_t> Surface::GetFramebuffer() {
  std::vector<uint8_t> out;
  ReadFramebuffer(out);
  return out;
}

// Gives the pixels in R, G, B, A order for both formats the adapter offers, swapping red and blue
// for BGRA. The caller's vector is reused, so reading frame after frame at one size need not
// allocate. Without a framebuffer it empties the vector and returns false.
bool Surface::ReadFramebuffer(std::vector<uint8_t>& out) {
  std::shared_lock lock(mu_);
  if (framebuffer_ == nullptr) {
    out.clear();
    return false;
  }
  const Bytes& fb = *framebuffer_;
  // Only a growing frame is zero-filled; the next lines overwrite every byte anyway.
  out.resize(fb.size());
  if (IsBGRA(format_)) {
    detail::SwapRedBlueRow(fb.data(), out.data(), fb.size() / 4);
  } else {
    std::memcpy(out.data(), fb.data(), fb.size());
  }
  return true;
}

base::Status Queue::Present(const std::shared_ptr<hal::Surface>& surface, const std::shared_ptr<hal::SurfaceTexture>&) {
  if (auto* s = dynamic_cast<Surface*>(surface.get())) s->WaitForRefresh();
  return {};
}

void Surface::WaitForRefresh() {
  proxel::PresentMode mode;
  {
    // The mode is copied out so that the surface lock is not held during the sleep, when Configure
    // or a read may want it.
    std::shared_lock lock(mu_);
    mode = presentMode_;
  }
  if (mode != proxel::PresentMode::Fifo && mode != proxel::PresentMode::FifoRelaxed) return;
  // Held while sleeping, so threads presenting at once queue up and each waits for a refresh of
  // its own.
  std::lock_guard lock(paceMu_);
  auto now = std::chrono::steady_clock::now();
  if (now < nextRefresh_) {
    std::this_thread::sleep_until(nextRefresh_);
    // Counts from the planned time, not from the actual wake-up, so oversleeping does not add up.
    // If the next refresh is due at 100 ms, a frame at 95 ms sets the following one to 100 ms plus
    // the interval, and a frame at 130 ms sets it to 130 ms plus the interval.
    now = nextRefresh_;
  }
  // A frame that comes late starts the count anew rather than letting the next ones catch up.
  nextRefresh_ = now + kRefreshInterval;
}

std::pair<uint32_t, uint32_t> Surface::Size() {
  std::shared_lock lock(mu_);
  return {width_, height_};
}

}  // namespace strova::hal::software
