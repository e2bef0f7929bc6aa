// The software backend: the HAL on the CPU, always available as the fallback adapter
// "Software Renderer" (variant Empty, device type CPU).
//
// What it executes. No shaders: a render pipeline is accepted only when its compiled
// entry points are one of the forms of forms.h, and each form is drawn by code written
// for it; compute pipelines fail. Encoders record; Submit runs each command buffer's
// copies, clears and passes in order, one submission at a time. Present shows nothing (the
// framework copies the framebuffer out) but keeps a FIFO surface to one frame per refresh.
// It executes buffer-to-buffer and texture-to-buffer copies; queue buffer writes, reads
// and texture writes (at once, as the queue orders them before later submissions);
// colour and depth clears; resolves as byte copies; stores that discard as zeroes. Draws
// honour the first colour target's blend state (with the pass's blend constant) and
// write mask, and the scissor rectangle; triangles also the viewport and culling; sampled
// textures the sampler's filters and address modes. Refused where they are made: target
// formats other than RGBA8Unorm and BGRA8Unorm, depth and stencil state, multisampling,
// textures of more than one mip level, cube views, topologies other than triangle lists,
// per-instance vertex buffers, draws of more than one instance and textured draws through
// a viewport other than the whole target (when recorded). 4 bytes per texel. A submission
// that fails leaves its fence unsignalled. Texels are stored in their
// format's byte order (B, G, R, A for the BGRA formats). Not executed: indexed and
// indirect draws, dispatches, bundles and queries.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "strova/hal/hal.h"
#include "strova/hal/software/forms.h"

namespace strova::hal::software {

inline const base::Error& ErrComputeNotSupported =
    base::Sentinel(base::NewError("software: compute shaders not supported"));

// The largest buffer or texture the device allocates (the adapter's MaxBufferSize).
inline constexpr uint64_t kMaxObjectBytes = 256ull << 20;

// Bytes of one texel as the backend stores it; 0 for formats it cannot hold.
uint32_t TexelSize(proxel::TextureFormat format);
bool IsBGRA(proxel::TextureFormat format);

using Bytes = std::vector<uint8_t>;

class Buffer final : public hal::Buffer {
 public:
  Buffer(uint64_t id, uint64_t size, proxel::BufferUsage usage) : id_(id), data_(size), usage_(usage) {}
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return id_; }
  uint64_t Size() const { return data_.size(); }
  // Out-of-range writes and reads are errors and touch nothing.
  base::Status WriteData(uint64_t offset, std::span<const uint8_t> data);
  base::Status ReadData(uint64_t offset, std::span<uint8_t> out) const;
  uint64_t ID() const { return id_; }

  mutable std::shared_mutex mu;
  Bytes& data() { return data_; }
  const Bytes& data() const { return data_; }

 private:
  uint64_t id_;
  Bytes data_;
  proxel::BufferUsage usage_;
};

class Texture : public hal::Texture {
 public:
  Texture(uint64_t id, std::shared_ptr<Bytes> data, uint32_t width, uint32_t height, uint32_t depth,
          proxel::TextureFormat format, proxel::TextureUsage usage)
      : id_(id), data_(std::move(data)), width_(width), height_(height), depth_(depth), format_(format), usage_(usage) {}
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return id_; }
  uint64_t ID() const { return id_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t Depth() const { return depth_; }
  proxel::TextureFormat Format() const { return format_; }
  // Whether Clear writes the format's texels exactly: the 8-bit four-channel unorm and
  // integer formats and the 32-bit one-channel ones.
  static bool ColourClearable(proxel::TextureFormat format);
  // The attachment operations below change the first layer only: every view starts at
  // it, and an attachment is one layer, so the other layers keep their texels.
  //
  // Fills every texel with the colour in the format's encoding and byte order: unorm
  // channels clamped to 0..1 (NaN as 0), integer channels converted saturating.
  void Clear(const proxel::Color& color);
  // Depth formats hold the depth as 24-bit unorm in each texel's low three bytes
  // (Depth32Float: the texel is the float) and the stencil in its top byte.
  void ClearDepth(double depth);
  void ClearStencil(uint8_t stencil);
  void Zero();

  mutable std::shared_mutex mu;
  // The bytes; a surface texture shares its surface's framebuffer.
  Bytes& data() { return *data_; }
  const Bytes& data() const { return *data_; }

 private:
  // The bytes of the first layer (all of them for a surface's texture).
  size_t firstLayerBytes() const;

  uint64_t id_;
  std::shared_ptr<Bytes> data_;
  uint32_t width_, height_, depth_;
  proxel::TextureFormat format_;
  proxel::TextureUsage usage_;
};

class Surface;

class SurfaceTexture final : public Texture, public hal::SurfaceTexture {
 public:
  SurfaceTexture(std::shared_ptr<Bytes> data, uint32_t width, uint32_t height, proxel::TextureFormat format)
      : Texture(0, std::move(data), width, height, 1, format, proxel::TextureUsage::RenderAttachment) {}
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return 0; }
};

class TextureView final : public hal::TextureView {
 public:
  TextureView(uint64_t id, std::shared_ptr<Texture> texture) : id_(id), texture_(std::move(texture)) {}
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return id_; }
  const std::shared_ptr<Texture>& texture() const { return texture_; }

 private:
  uint64_t id_;
  std::shared_ptr<Texture> texture_;
};

class Sampler final : public hal::Sampler {
 public:
  Sampler(uint64_t id, const SamplerDescriptor& desc) : id_(id), desc_(desc) {}
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return id_; }
  // Bilinear when the filter that applies is linear at `scale` texels a pixel (along the
  // axis that shrinks most): the minification filter where the LOD, log2(scale) within
  // the sampler's clamps, is above 0, else the magnification filter. A LOD clamp above 0
  // minifies a texture drawn larger than it is.
  bool Linear(double scale) const {
    const double most = desc_.LodMaxClamp == 0 ? 32.0 : desc_.LodMaxClamp;  // 0: no upper clamp
    const double lod = std::max(std::min(std::log2(scale), most), static_cast<double>(desc_.LodMinClamp));
    return (lod > 0 ? desc_.MinFilter : desc_.MagFilter) == proxel::FilterMode::Linear;
  }
  proxel::AddressMode AddressU() const { return desc_.AddressModeU; }
  proxel::AddressMode AddressV() const { return desc_.AddressModeV; }

 private:
  uint64_t id_;
  SamplerDescriptor desc_;
};

// Layouts remember only whether a texture is bound: a draw without vertex buffers
// stretches one, so a pipeline whose layout binds none cannot be drawn.
class BindGroupLayout final : public hal::BindGroupLayout {
 public:
  BindGroupLayout(bool texture, std::vector<uint32_t> dynamic) : texture_(texture), dynamic_(std::move(dynamic)) {}
  void Destroy() override {}
  bool BindsTexture() const { return texture_; }
  // The buffer bindings that take a dynamic offset, in ascending order.
  const std::vector<uint32_t>& DynamicBindings() const { return dynamic_; }

 private:
  bool texture_;
  std::vector<uint32_t> dynamic_;
};

class PipelineLayout final : public hal::PipelineLayout {
 public:
  explicit PipelineLayout(bool texture) : texture_(texture) {}
  void Destroy() override {}
  bool BindsTexture() const { return texture_; }

 private:
  bool texture_;
};

class BindGroup final : public hal::BindGroup {
 public:
  struct BufferRange {
    std::shared_ptr<Buffer> buffer;
    uint64_t offset = 0;
    uint64_t size = 0;  // 0: to the end of the buffer
  };
  void Destroy() override {}
  // Ordered by binding number, so the lowest binding is found first.
  std::map<uint32_t, std::shared_ptr<TextureView>> textureViews;
  std::map<uint32_t, BufferRange> buffers;
  std::shared_ptr<Sampler> sampler;  // the lowest-numbered one, or null
  std::vector<uint32_t> dynamicBindings;  // as the layout's
};

class RenderPipeline final : public hal::RenderPipeline {
 public:
  RenderPipeline(hal::RenderPipelineDescriptor desc, software::Form form) : desc(std::move(desc)), form(form) {}
  void Destroy() override {}
  const hal::RenderPipelineDescriptor desc;
  const software::Form form;  // what its draws draw
};

// Where recording and replay report a problem: the first one is kept.
class ErrorSink {
 public:
  void Record(base::Error e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<base::Error> First() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

// One recorded copy, clear or pass, carried out when its command buffer is submitted.
using Command = std::function<void(ErrorSink&)>;

// A finished recording: the encoder's calls, run in order by Queue::Submit.
class CommandBuffer final : public hal::CommandBuffer {
 public:
  explicit CommandBuffer(std::vector<Command> commands) : commands_(std::move(commands)) {}
  void Destroy() override {}
  // Runs every command; the first problem is the result.
  base::Status Run() const;

 private:
  std::vector<Command> commands_;
};

class Fence final : public hal::Fence {
 public:
  void Destroy() override {}
  std::atomic<uint64_t> value{0};
};

class Device final : public hal::Device {
 public:
  base::Result<std::shared_ptr<hal::BindGroup>> CreateBindGroup(const BindGroupDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::BindGroupLayout>> CreateBindGroupLayout(const BindGroupLayoutDescriptor*) override;
  base::Result<std::shared_ptr<hal::Buffer>> CreateBuffer(const BufferDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::CommandEncoder>> CreateCommandEncoder(const CommandEncoderDescriptor*) override;
  base::Result<std::shared_ptr<hal::ComputePipeline>> CreateComputePipeline(const ComputePipelineDescriptor*) override {
    return std::unexpected(ErrComputeNotSupported);
  }
  base::Result<std::shared_ptr<hal::Fence>> CreateFence() override { return std::make_shared<Fence>(); }
  base::Result<std::shared_ptr<hal::PipelineLayout>> CreatePipelineLayout(const PipelineLayoutDescriptor*) override;
  base::Result<std::shared_ptr<hal::QuerySet>> CreateQuerySet(const QuerySetDescriptor*) override {
    return std::unexpected(base::NewError("software: query sets are not supported"));
  }
  base::Result<std::shared_ptr<hal::RenderBundleEncoder>> CreateRenderBundleEncoder(
      const RenderBundleEncoderDescriptor*) override {
    return std::unexpected(base::NewError("software: render bundles are not supported"));
  }
  base::Result<std::shared_ptr<hal::RenderPipeline>> CreateRenderPipeline(const RenderPipelineDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Sampler>> CreateSampler(const SamplerDescriptor*) override;
  base::Result<std::shared_ptr<hal::ShaderModule>> CreateShaderModule(const ShaderModuleDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Texture>> CreateTexture(const TextureDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::TextureView>> CreateTextureView(const std::shared_ptr<hal::Texture>& texture,
                                                                    const TextureViewDescriptor* desc) override;
  void Destroy() override {}
  void DestroyBindGroup(const std::shared_ptr<hal::BindGroup>&) override {}
  void DestroyBindGroupLayout(const std::shared_ptr<hal::BindGroupLayout>&) override {}
  void DestroyBuffer(const std::shared_ptr<hal::Buffer>& buffer) override;
  void DestroyComputePipeline(const std::shared_ptr<hal::ComputePipeline>&) override {}
  void DestroyFence(const std::shared_ptr<hal::Fence>&) override {}
  void DestroyPipelineLayout(const std::shared_ptr<hal::PipelineLayout>&) override {}
  void DestroyQuerySet(const std::shared_ptr<hal::QuerySet>&) override {}
  void DestroyRenderBundle(const std::shared_ptr<hal::RenderBundle>&) override {}
  void DestroyRenderPipeline(const std::shared_ptr<hal::RenderPipeline>&) override {}
  void DestroySampler(const std::shared_ptr<hal::Sampler>&) override {}
  void DestroyShaderModule(const std::shared_ptr<hal::ShaderModule>&) override {}
  void DestroyTexture(const std::shared_ptr<hal::Texture>&) override {}
  void DestroyTextureView(const std::shared_ptr<hal::TextureView>& view) override;
  void FreeCommandBuffer(const std::shared_ptr<hal::CommandBuffer>&) override {}
  base::Result<bool> GetFenceStatus(const std::shared_ptr<hal::Fence>& fence) override;
  base::Status ResetFence(const std::shared_ptr<hal::Fence>& fence) override;
  base::Result<bool> Wait(const std::shared_ptr<hal::Fence>& fence, uint64_t value,
                          std::chrono::nanoseconds timeout) override;
  base::Status WaitIdle() override { return {}; }

  std::shared_ptr<Buffer> lookupBuffer(uintptr_t handle);
  std::shared_ptr<TextureView> lookupTextureView(uintptr_t handle);
  std::shared_ptr<Sampler> lookupSampler(uintptr_t handle);
  // Registered objects (for tests of the registry's size).
  size_t RegisteredCount();

 private:
  std::shared_mutex mu_;
  std::map<uintptr_t, std::weak_ptr<TextureView>> textureViews_;
  std::map<uintptr_t, std::weak_ptr<Buffer>> buffers_;
  std::map<uintptr_t, std::weak_ptr<Sampler>> samplers_;
};

class Queue final : public hal::Queue {
 public:
  float GetTimestampPeriod() override { return 1; }
  // Waits for the surface's next refresh when its present mode is FIFO (vsync).
  base::Status Present(const std::shared_ptr<hal::Surface>& surface,
                       const std::shared_ptr<hal::SurfaceTexture>& texture) override;
  base::Status ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, std::span<uint8_t> data) override;
  base::Status Submit(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers,
                      const std::shared_ptr<hal::Fence>& fence, uint64_t fence_value) override;
  base::Status WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                           std::span<const uint8_t> data) override;
  base::Status WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data, const ImageDataLayout* layout,
                            const Extent3D* size) override;

 private:
  // Submissions run one at a time, each buffer's commands in order.
  std::mutex submitMu_;
};

class Surface final : public hal::Surface, public hal::FramebufferReader {
 public:
  base::Result<AcquiredSurfaceTexture> AcquireTexture(const std::shared_ptr<hal::Fence>& fence) override;
  base::Status Configure(const std::shared_ptr<hal::Device>& device, const SurfaceConfiguration* config) override;
  void Destroy() override {}
  void DiscardTexture(const std::shared_ptr<hal::SurfaceTexture>&) override {}
  void Unconfigure(const std::shared_ptr<hal::Device>& device) override;
  std::vector<uint8_t> GetFramebuffer() override;
  bool ReadFramebuffer(std::vector<uint8_t>& out) override;
  std::pair<uint32_t, uint32_t> Size();
  // A FIFO surface shows at most one frame per refresh of a 60 Hz display: returns once
  // one refresh has passed since the previous presentation (at once for other modes).
  void WaitForRefresh();

  static constexpr std::chrono::microseconds kRefreshInterval{16667};

 private:
  std::shared_mutex mu_;
  std::mutex paceMu_;  // the present side only, apart from the framebuffer's lock
  std::chrono::steady_clock::time_point nextRefresh_{};
  bool configured_ = false;
  uint32_t width_ = 0, height_ = 0;
  proxel::TextureFormat format_{};
  std::shared_ptr<Bytes> framebuffer_;
  proxel::PresentMode presentMode_{};
  proxel::CompositeAlphaMode alphaMode_{};
};

class Adapter final : public hal::Adapter {
 public:
  void Destroy() override {}
  base::Result<OpenDevice> Open(proxel::Features features, const proxel::Limits& limits) override;
  std::optional<hal::SurfaceCapabilities> SurfaceCapabilities(const std::shared_ptr<hal::Surface>& surface) override;
  hal::TextureFormatCapabilities TextureFormatCapabilities(proxel::TextureFormat format) override;
};

class Instance final : public hal::Instance {
 public:
  base::Result<std::shared_ptr<hal::Surface>> CreateSurface(uintptr_t, uintptr_t) override {
    return std::make_shared<Surface>();
  }
  void Destroy() override {}
  std::vector<ExposedAdapter> EnumerateAdapters(const std::shared_ptr<hal::Surface>& surface_hint) override;
};

class API final : public hal::Backend {
 public:
  base::Result<std::shared_ptr<hal::Instance>> CreateInstance(const InstanceDescriptor*) override {
    return std::make_shared<Instance>();
  }
  proxel::Backend Variant() const override { return proxel::Backend::Empty; }
};

// The exposed adapter's record.
ExposedAdapter SoftwareAdapter();

namespace detail {
// Whether CopyRows with the same arguments would stay within both arrays.
base::Status CheckRows(size_t src_size, uint64_t src_offset, uint64_t src_pitch, uint64_t src_rows, size_t dst_size,
                       uint64_t dst_offset, uint64_t dst_pitch, uint64_t dst_rows, uint64_t row_bytes, uint64_t rows,
                       uint64_t layers);
// Copies `layers` images of `rows` rows of `row_bytes` each between two pitched layouts,
// checking every byte range first (64-bit, overflow-safe); nothing is written on failure.
base::Status CopyRows(const uint8_t* src, size_t src_size, uint64_t src_offset, uint64_t src_pitch, uint64_t src_rows,
                      uint8_t* dst, size_t dst_size, uint64_t dst_offset, uint64_t dst_pitch, uint64_t dst_rows,
                      uint64_t row_bytes, uint64_t rows, uint64_t layers);
// Checked product of the factors; nullopt on overflow.
std::optional<uint64_t> Mul(std::initializer_list<uint64_t> factors);
// Copies n texels from `src` to `dst` (which do not overlap), swapping red and blue.
void SwapRedBlueRow(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n);
}  // namespace detail

}  // namespace strova::hal::software
