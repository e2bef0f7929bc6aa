// The hardware abstraction layer: the contract between the validating core (and the
// public WebGPU interface) above and the Vulkan, OpenGL and software backends below.
//
// A backend registers a stateless Backend value from its package initialisation; the
// core reads the registry at every instance creation and talks to the backend only
// through the interfaces declared here:
//
//   std::shared_ptr<hal::Backend> b = hal::GetBackend(proxel::Backend::Vulkan);
//   if (b) base::Result<std::shared_ptr<hal::Instance>> inst = b->CreateInstance(&desc);
//
// Every HAL object lives in a std::shared_ptr owned by whoever made the call that
// returned it. Resources are destroyed through the Destroy operations of the Device
// that made them, never through their own Destroy. Creation operations take their
// descriptor by pointer; a null descriptor is a gap in the layers above and is answered
// with NilDescriptorError, never a crash.
//
// Operations are declared in name order. Some have no caller; every backend provides
// them anyway, with any behaviour that keeps the signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum.h"
#include "base/error.h"
#include "base/log.h"
#include "proxel/records.h"
#include "proxel/types.h"

namespace strova::hal {

// ---------------------------------------------------------------------------------------
// Fixed errors, compared by identity. The public interface exposes the same values.

inline const base::Error& ErrDeviceOutOfMemory = base::Sentinel(base::NewError("hal: device out of memory"));
inline const base::Error& ErrDeviceLost = base::Sentinel(base::NewError("hal: device lost"));
inline const base::Error& ErrSurfaceLost = base::Sentinel(base::NewError("hal: surface lost"));
inline const base::Error& ErrSurfaceOutdated = base::Sentinel(base::NewError("hal: surface outdated"));
inline const base::Error& ErrTimeout = base::Sentinel(base::NewError("hal: timeout"));
inline const base::Error& ErrNotReady = base::Sentinel(base::NewError("hal: not ready"));
inline const base::Error& ErrZeroArea =
    base::Sentinel(base::NewError("hal: surface width and height must be non-zero"));
inline const base::Error& ErrDriverBug =
    base::Sentinel(base::NewError("hal: driver bug detected (API spec violation)"));

// The error a backend returns when a creation operation receives a null descriptor:
// NilDescriptorError("buffer descriptor", "Vulkan", "CreateBuffer") gives
// "BUG: buffer descriptor is nil in Vulkan.CreateBuffer — core validation gap".
// `backend` is "Vulkan", "GLES" or "Software".
base::Error NilDescriptorError(std::string_view descriptor, std::string_view backend,
                               std::string_view operation);

// ---------------------------------------------------------------------------------------
// Enumerations and bit sets.

enum class DownlevelFlags : uint32_t {
  None = 0,
  ComputeShaders = 1,
  FragmentWritableStorage = 2,
  IndirectFirstInstance = 4,
  BaseVertexBaseInstance = 8,
  ReadOnlyDepthStencil = 16,
  AnisotropicFiltering = 32,
};
BASE_BITSET_OPERATORS(DownlevelFlags)

enum class TextureFormatCapabilityFlags : uint32_t {
  None = 0,
  Sampled = 1,
  Storage = 2,
  StorageReadWrite = 4,
  RenderAttachment = 8,
  Blendable = 16,
  Multisample = 32,
  MultisampleResolve = 64,
};
BASE_BITSET_OPERATORS(TextureFormatCapabilityFlags)

enum class QueryType : uint32_t {
  Occlusion = 0,
  Timestamp = 1,
};

// Also used unchanged by the public interface; note that Keep is 0 here.
enum class StencilOperation : uint8_t {
  Keep = 0,
  Zero = 1,
  Replace = 2,
  Invert = 3,
  IncrementClamp = 4,
  DecrementClamp = 5,
  IncrementWrap = 6,
  DecrementWrap = 7,
};

inline constexpr proxel::PresentMode PresentModeFifo = proxel::PresentMode::Fifo;
inline constexpr proxel::PresentMode PresentModeFifoRelaxed = proxel::PresentMode::FifoRelaxed;
inline constexpr proxel::PresentMode PresentModeImmediate = proxel::PresentMode::Immediate;
inline constexpr proxel::PresentMode PresentModeMailbox = proxel::PresentMode::Mailbox;
inline constexpr proxel::CompositeAlphaMode CompositeAlphaModeAuto =
    proxel::CompositeAlphaMode::Auto;
inline constexpr proxel::CompositeAlphaMode CompositeAlphaModeOpaque =
    proxel::CompositeAlphaMode::Opaque;
inline constexpr proxel::CompositeAlphaMode CompositeAlphaModePremultiplied =
    proxel::CompositeAlphaMode::Premultiplied;
inline constexpr proxel::CompositeAlphaMode CompositeAlphaModeUnpremultiplied =
    proxel::CompositeAlphaMode::Unpremultiplied;
inline constexpr proxel::CompositeAlphaMode CompositeAlphaModeInherit =
    proxel::CompositeAlphaMode::Inherit;

// ---------------------------------------------------------------------------------------
// Object interfaces, declared first so that records can name them.

class Backend;
class Instance;
class Adapter;
class Device;
class Queue;
class Surface;
class CommandEncoder;
class RenderPassEncoder;
class ComputePassEncoder;
class RenderBundleEncoder;

// What every resource, fence and command buffer has. Callers never call it: they
// destroy through the Device that made the object.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void Destroy() = 0;
  // The object's class as its backend names it: the address of a tag of that class, so
  // that a backend tells its own objects from another's with one comparison rather than a
  // cast. Null where the backend names none.
  virtual const void* TypeTag() const { return nullptr; }
};

// A resource that bind groups refer to by number. The number is the backend's own name
// for the object, stable for its lifetime and unique among live objects of its kind.
class NativeResource : public Resource {
 public:
  virtual uintptr_t NativeHandle() const = 0;
};

class Buffer : public NativeResource {};
class Texture : public NativeResource {};
class TextureView : public NativeResource {};
class Sampler : public NativeResource {};
// The image acquired from a surface for one frame. Every backend's surface texture is
// also a Texture (the public interface cross-casts it to make its view).
class SurfaceTexture : public NativeResource {};

class BindGroupLayout : public Resource {};
class BindGroup : public Resource {};
class PipelineLayout : public Resource {};
class ShaderModule : public Resource {};
class RenderPipeline : public Resource {};
class ComputePipeline : public Resource {};
class QuerySet : public Resource {};
class RenderBundle : public Resource {};
// A finished recording, submitted with Queue::Submit and given back with
// Device::FreeCommandBuffer.
class CommandBuffer : public Resource {};
// A completion signal with a 64-bit value: 0 when created or reset, the submitted value
// once that submission completed.
class Fence : public Resource {};

// ---------------------------------------------------------------------------------------
// Records of instances, adapters, devices and surfaces.

using InstanceDescriptor = proxel::InstanceDescriptor;
using Extent3D = proxel::Extent3D;

struct Alignments {
  uint64_t BufferCopyOffset = 0;
  uint64_t BufferCopyPitch = 0;
};

struct DownlevelCapabilities {
  uint32_t ShaderModel = 0;
  DownlevelFlags Flags{};
};

struct Capabilities {
  proxel::Limits Limits;
  Alignments AlignmentsMask;
  hal::DownlevelCapabilities DownlevelCapabilities;
};

struct ExposedAdapter {
  std::shared_ptr<hal::Adapter> Adapter;
  proxel::AdapterInfo Info;
  proxel::Features Features;
  hal::Capabilities Capabilities;
};

struct OpenDevice {
  std::shared_ptr<hal::Device> Device;
  std::shared_ptr<hal::Queue> Queue;
};

struct SurfaceConfiguration {
  uint32_t Width = 0;   // pixels
  uint32_t Height = 0;  // pixels
  proxel::TextureFormat Format{};
  proxel::TextureUsage Usage{};
  proxel::PresentMode PresentMode{};
  proxel::CompositeAlphaMode AlphaMode{};
};

struct AcquiredSurfaceTexture {
  std::shared_ptr<SurfaceTexture> Texture;
  bool Suboptimal = false;  // usable, but the surface should be reconfigured
};

struct SurfaceCapabilities {
  std::vector<proxel::TextureFormat> Formats;
  std::vector<proxel::PresentMode> PresentModes;
  std::vector<proxel::CompositeAlphaMode> AlphaModes;
};

struct TextureFormatCapabilities {
  TextureFormatCapabilityFlags Flags{};
};

// ---------------------------------------------------------------------------------------
// Creation descriptors. Labels only name objects for debugging.

struct BufferDescriptor {
  std::string Label;
  uint64_t Size = 0;  // bytes; the core passes a multiple of 4
  proxel::BufferUsage Usage{};
  bool MappedAtCreation = false;
};

struct TextureDescriptor {
  std::string Label;
  Extent3D Size;
  uint32_t MipLevelCount = 0;
  uint32_t SampleCount = 0;  // 1 or 4
  proxel::TextureDimension Dimension{};
  proxel::TextureFormat Format{};
  proxel::TextureUsage Usage{};
  std::vector<proxel::TextureFormat> ViewFormats;
};

// Zero Format or Dimension: the texture's own. Aspect Undefined or All: every aspect.
// Zero MipLevelCount or ArrayLayerCount: every level or layer from the base on. A null
// descriptor means the same as an all-zero one.
struct TextureViewDescriptor {
  std::string Label;
  proxel::TextureFormat Format{};
  proxel::TextureViewDimension Dimension{};
  proxel::TextureAspect Aspect{};
  uint32_t BaseMipLevel = 0;
  uint32_t MipLevelCount = 0;
  uint32_t BaseArrayLayer = 0;
  uint32_t ArrayLayerCount = 0;
};

struct SamplerDescriptor {
  std::string Label;
  proxel::AddressMode AddressModeU{};
  proxel::AddressMode AddressModeV{};
  proxel::AddressMode AddressModeW{};
  proxel::FilterMode MagFilter{};
  proxel::FilterMode MinFilter{};
  proxel::FilterMode MipmapFilter{};
  float LodMinClamp = 0.0f;
  float LodMaxClamp = 0.0f;
  proxel::CompareFunction Compare{};  // Undefined: no comparison
  uint16_t Anisotropy = 0;
};

// Exactly one of the two is non-empty; backends compile WGSL themselves.
struct ShaderSource {
  std::string WGSL;
  std::vector<uint32_t> SPIRV;
};

struct ShaderModuleDescriptor {
  std::string Label;
  ShaderSource Source;
};

struct BindGroupLayoutDescriptor {
  std::string Label;
  std::vector<proxel::BindGroupLayoutEntry> Entries;
};

// Entries name buffers, samplers and views by their NativeHandle numbers.
struct BindGroupDescriptor {
  std::string Label;
  std::shared_ptr<BindGroupLayout> Layout;
  std::vector<proxel::BindGroupEntry> Entries;
};

struct Range {
  uint32_t Start = 0;  // bytes
  uint32_t End = 0;    // bytes
};

struct PushConstantRange {
  proxel::ShaderStage Stages{};
  hal::Range Range;
};

struct PipelineLayoutDescriptor {
  std::string Label;
  std::vector<std::shared_ptr<BindGroupLayout>> BindGroupLayouts;  // in group order
  std::vector<PushConstantRange> PushConstantRanges;
};

struct VertexState {
  std::shared_ptr<ShaderModule> Module;
  std::string EntryPoint;
  std::vector<proxel::VertexBufferLayout> Buffers;
};

struct StencilFaceState {
  proxel::CompareFunction Compare{};
  StencilOperation FailOp{};
  StencilOperation DepthFailOp{};
  StencilOperation PassOp{};
};

struct DepthStencilState {
  proxel::TextureFormat Format{};
  bool DepthWriteEnabled = false;
  proxel::CompareFunction DepthCompare{};
  StencilFaceState StencilFront;
  StencilFaceState StencilBack;
  uint32_t StencilReadMask = 0;
  uint32_t StencilWriteMask = 0;
  int32_t DepthBias = 0;
  float DepthBiasSlopeScale = 0.0f;
  float DepthBiasClamp = 0.0f;
};

struct FragmentState {
  std::shared_ptr<ShaderModule> Module;
  std::string EntryPoint;
  std::vector<proxel::ColorTargetState> Targets;
};

struct RenderPipelineDescriptor {
  std::string Label;
  std::shared_ptr<PipelineLayout> Layout;
  VertexState Vertex;
  proxel::PrimitiveState Primitive;
  std::optional<DepthStencilState> DepthStencil;  // empty: none
  proxel::MultisampleState Multisample;
  std::optional<FragmentState> Fragment;  // empty: none
};

struct ComputeState {
  std::shared_ptr<ShaderModule> Module;
  std::string EntryPoint;
};

struct ComputePipelineDescriptor {
  std::string Label;
  std::shared_ptr<PipelineLayout> Layout;
  ComputeState Compute;
};

struct CommandEncoderDescriptor {
  std::string Label;
};

struct QuerySetDescriptor {
  std::string Label;
  QueryType Type{};
  uint32_t Count = 0;
};

struct RenderBundleEncoderDescriptor {
  std::string Label;
  std::vector<proxel::TextureFormat> ColorFormats;
  proxel::TextureFormat DepthStencilFormat{};
  uint32_t SampleCount = 0;
  bool DepthReadOnly = false;
  bool StencilReadOnly = false;
};

// ---------------------------------------------------------------------------------------
// Pass records.

struct RenderPassColorAttachment {
  std::shared_ptr<TextureView> View;
  std::shared_ptr<TextureView> ResolveTarget;  // null: no resolve
  proxel::LoadOp LoadOp{};
  proxel::StoreOp StoreOp{};
  proxel::Color ClearValue;  // used when LoadOp clears
};

struct RenderPassDepthStencilAttachment {
  std::shared_ptr<TextureView> View;
  proxel::LoadOp DepthLoadOp{};
  proxel::StoreOp DepthStoreOp{};
  float DepthClearValue = 0.0f;
  bool DepthReadOnly = false;
  proxel::LoadOp StencilLoadOp{};
  proxel::StoreOp StencilStoreOp{};
  uint32_t StencilClearValue = 0;
  bool StencilReadOnly = false;
};

struct RenderPassTimestampWrites {
  std::shared_ptr<hal::QuerySet> QuerySet;
  std::optional<uint32_t> BeginningOfPassWriteIndex;
  std::optional<uint32_t> EndOfPassWriteIndex;
};

struct ComputePassTimestampWrites {
  std::shared_ptr<hal::QuerySet> QuerySet;
  std::optional<uint32_t> BeginningOfPassWriteIndex;
  std::optional<uint32_t> EndOfPassWriteIndex;
};

struct RenderPassDescriptor {
  std::string Label;
  std::vector<RenderPassColorAttachment> ColorAttachments;
  std::optional<RenderPassDepthStencilAttachment> DepthStencilAttachment;  // empty: none
  std::optional<RenderPassTimestampWrites> TimestampWrites;                // never set
};

struct ComputePassDescriptor {
  std::string Label;
  std::optional<ComputePassTimestampWrites> TimestampWrites;  // never set
};

// ---------------------------------------------------------------------------------------
// Copy, upload and barrier records.

struct Origin3D {
  uint32_t X = 0;
  uint32_t Y = 0;
  uint32_t Z = 0;
};

// Rows are rows of texel blocks: of texels for uncompressed formats, of 4x4 (or an
// ASTC size) blocks for compressed ones.
struct ImageDataLayout {
  uint64_t Offset = 0;  // bytes to the first texel
  uint32_t BytesPerRow = 0;   // bytes from one row of blocks to the next; 0: tightly packed
  uint32_t RowsPerImage = 0;  // rows of blocks from one image to the next; 0: the copy's
};

struct ImageCopyTexture {
  std::shared_ptr<hal::Texture> Texture;
  uint32_t MipLevel = 0;
  Origin3D Origin;
  proxel::TextureAspect Aspect{};
};

struct BufferCopy {
  uint64_t SrcOffset = 0;
  uint64_t DstOffset = 0;
  uint64_t Size = 0;
};

struct BufferTextureCopy {
  ImageDataLayout BufferLayout;
  ImageCopyTexture TextureBase;
  Extent3D Size;
};

struct TextureCopy {
  ImageCopyTexture SrcBase;
  ImageCopyTexture DstBase;
  Extent3D Size;
};

struct BufferUsageTransition {
  proxel::BufferUsage OldUsage{};
  proxel::BufferUsage NewUsage{};
};

struct BufferBarrier {
  std::shared_ptr<hal::Buffer> Buffer;
  BufferUsageTransition Usage;
};

struct TextureRange {
  proxel::TextureAspect Aspect{};
  uint32_t BaseMipLevel = 0;
  uint32_t MipLevelCount = 0;
  uint32_t BaseArrayLayer = 0;
  uint32_t ArrayLayerCount = 0;
};

struct TextureUsageTransition {
  proxel::TextureUsage OldUsage{};
  proxel::TextureUsage NewUsage{};
};

struct TextureBarrier {
  std::shared_ptr<hal::Texture> Texture;
  TextureRange Range;
  TextureUsageTransition Usage;
};

// ---------------------------------------------------------------------------------------
// Interfaces.

// A stateless value per backend, registered once from package initialisation.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<std::shared_ptr<Instance>> CreateInstance(
      const InstanceDescriptor* desc) = 0;
  // Fixed and cheap: asked by the registry and on every enumeration.
  virtual proxel::Backend Variant() const = 0;
};

class Instance {
 public:
  virtual ~Instance() = default;
  // `display` and `window` are the window platform's native handles, unchanged.
  virtual base::Result<std::shared_ptr<Surface>> CreateSurface(uintptr_t display,
                                                               uintptr_t window) = 0;
  virtual void Destroy() = 0;
  // `surface_hint` may be null. The returned list is the caller's to keep.
  virtual std::vector<ExposedAdapter> EnumerateAdapters(
      const std::shared_ptr<Surface>& surface_hint) = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual void Destroy() = 0;
  virtual base::Result<OpenDevice> Open(proxel::Features features,
                                        const proxel::Limits& limits) = 0;
  virtual std::optional<hal::SurfaceCapabilities> SurfaceCapabilities(
      const std::shared_ptr<Surface>& surface) = 0;
  virtual hal::TextureFormatCapabilities TextureFormatCapabilities(
      proxel::TextureFormat format) = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual base::Result<std::shared_ptr<BindGroup>> CreateBindGroup(
      const BindGroupDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<BindGroupLayout>> CreateBindGroupLayout(
      const BindGroupLayoutDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<Buffer>> CreateBuffer(const BufferDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<CommandEncoder>> CreateCommandEncoder(
      const CommandEncoderDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<ComputePipeline>> CreateComputePipeline(
      const ComputePipelineDescriptor* desc) = 0;
  // A new fence, unsignalled, value 0.
  virtual base::Result<std::shared_ptr<Fence>> CreateFence() = 0;
  virtual base::Result<std::shared_ptr<PipelineLayout>> CreatePipelineLayout(
      const PipelineLayoutDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<QuerySet>> CreateQuerySet(
      const QuerySetDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<RenderBundleEncoder>> CreateRenderBundleEncoder(
      const RenderBundleEncoderDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<RenderPipeline>> CreateRenderPipeline(
      const RenderPipelineDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<Sampler>> CreateSampler(
      const SamplerDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<ShaderModule>> CreateShaderModule(
      const ShaderModuleDescriptor* desc) = 0;
  virtual base::Result<std::shared_ptr<Texture>> CreateTexture(
      const TextureDescriptor* desc) = 0;
  // `texture` may be a surface texture of this backend; a null `desc` means all zero.
  virtual base::Result<std::shared_ptr<TextureView>> CreateTextureView(
      const std::shared_ptr<Texture>& texture, const TextureViewDescriptor* desc) = 0;

  // Called once, under the device's exclusive snatch lock; nothing reaches the device
  // afterwards.
  virtual void Destroy() = 0;
  // Each is called at most once per object and ignores objects of another backend.
  virtual void DestroyBindGroup(const std::shared_ptr<BindGroup>& group) = 0;
  virtual void DestroyBindGroupLayout(const std::shared_ptr<BindGroupLayout>& layout) = 0;
  virtual void DestroyBuffer(const std::shared_ptr<Buffer>& buffer) = 0;
  virtual void DestroyComputePipeline(const std::shared_ptr<ComputePipeline>& pipeline) = 0;
  virtual void DestroyFence(const std::shared_ptr<Fence>& fence) = 0;
  virtual void DestroyPipelineLayout(const std::shared_ptr<PipelineLayout>& layout) = 0;
  virtual void DestroyQuerySet(const std::shared_ptr<QuerySet>& set) = 0;
  virtual void DestroyRenderBundle(const std::shared_ptr<RenderBundle>& bundle) = 0;
  virtual void DestroyRenderPipeline(const std::shared_ptr<RenderPipeline>& pipeline) = 0;
  virtual void DestroySampler(const std::shared_ptr<Sampler>& sampler) = 0;
  virtual void DestroyShaderModule(const std::shared_ptr<ShaderModule>& module) = 0;
  // Never called for a surface texture.
  virtual void DestroyTexture(const std::shared_ptr<Texture>& texture) = 0;
  // Also for views of surface textures.
  virtual void DestroyTextureView(const std::shared_ptr<TextureView>& view) = 0;

  // Called once the buffer's submission completed; the backend may recycle its parts.
  virtual void FreeCommandBuffer(const std::shared_ptr<CommandBuffer>& buffer) = 0;
  // True once signalled; never blocks. ErrDeviceLost when the device is lost.
  virtual base::Result<bool> GetFenceStatus(const std::shared_ptr<Fence>& fence) = 0;
  // Back to unsignalled, value 0.
  virtual base::Status ResetFence(const std::shared_ptr<Fence>& fence) = 0;
  // True once the fence reached `value`; false without error when `timeout` passed
  // first; a negative timeout waits without limit. ErrDeviceLost when the device is lost.
  virtual base::Result<bool> Wait(const std::shared_ptr<Fence>& fence, uint64_t value,
                                  std::chrono::nanoseconds timeout) = 0;
  virtual base::Status WaitIdle() = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual float GetTimestampPeriod() = 0;
  // ErrSurfaceOutdated tells the caller to reconfigure.
  virtual base::Status Present(const std::shared_ptr<Surface>& surface,
                               const std::shared_ptr<SurfaceTexture>& texture) = 0;
  // Fills `data` from `offset` of a host-readable buffer, after all submitted work.
  virtual base::Status ReadBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                                  std::span<uint8_t> data) = 0;
  // Signals `fence` (may be null) with `fence_value` once every buffer completed. The
  // caller keeps the buffers until it hands them to Device::FreeCommandBuffer.
  virtual base::Status Submit(std::span<const std::shared_ptr<CommandBuffer>> buffers,
                              const std::shared_ptr<Fence>& fence, uint64_t fence_value) = 0;
  // Seen by work submitted after the call.
  virtual base::Status WriteBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                                   std::span<const uint8_t> data) = 0;
  virtual base::Status WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data,
                                    const ImageDataLayout* layout, const Extent3D* size) = 0;
};

// Calls come in the order configure, then per frame one acquire followed by one present
// or discard; unconfigure or reconfigure only while no texture is acquired.
class Surface {
 public:
  virtual ~Surface() = default;
  // `fence` may be null. ErrNotReady when no image came in time, ErrSurfaceOutdated
  // when the surface must be reconfigured; an unconfigured surface is an error.
  virtual base::Result<AcquiredSurfaceTexture> AcquireTexture(
      const std::shared_ptr<Fence>& fence) = 0;
  // ErrZeroArea for a zero width or height.
  virtual base::Status Configure(const std::shared_ptr<hal::Device>& device,
                                 const SurfaceConfiguration* config) = 0;
  virtual void Destroy() = 0;
  virtual void DiscardTexture(const std::shared_ptr<SurfaceTexture>& texture) = 0;
  virtual void Unconfigure(const std::shared_ptr<hal::Device>& device) = 0;
};

// Offered by a surface whose presented frames live in host memory, for a window system
// to show them itself; asked for with dynamic_cast.
class FramebufferReader {
 public:
  virtual ~FramebufferReader() = default;
  // A copy of the framebuffer as R, G, B, A bytes, rows top to bottom, whatever the
  // surface format; empty when the surface has no framebuffer.
  virtual std::vector<uint8_t> GetFramebuffer() = 0;
  // The same into `out`, whose storage is reused from frame to frame; false (and `out`
  // empty) when the surface has no framebuffer.
  virtual bool ReadFramebuffer(std::vector<uint8_t>& out) = 0;
};

// Called in the order BeginEncoding, then copies, barriers and passes (nothing else
// between a pass's begin and its End), then EndEncoding or DiscardEncoding. Only
// BeginEncoding and EndEncoding report errors; a backend remembers a recording problem
// and reports it from EndEncoding or at submission.
class CommandEncoder {
 public:
  virtual ~CommandEncoder() = default;
  virtual std::shared_ptr<ComputePassEncoder> BeginComputePass(
      const ComputePassDescriptor* desc) = 0;
  virtual base::Status BeginEncoding(std::string_view label) = 0;
  virtual std::shared_ptr<RenderPassEncoder> BeginRenderPass(
      const RenderPassDescriptor* desc) = 0;
  virtual void ClearBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                           uint64_t size) = 0;
  virtual void CopyBufferToBuffer(const std::shared_ptr<Buffer>& src,
                                  const std::shared_ptr<Buffer>& dst,
                                  std::span<const BufferCopy> regions) = 0;
  virtual void CopyBufferToTexture(const std::shared_ptr<Buffer>& src,
                                   const std::shared_ptr<Texture>& dst,
                                   std::span<const BufferTextureCopy> regions) = 0;
  virtual void CopyTextureToBuffer(const std::shared_ptr<Texture>& src,
                                   const std::shared_ptr<Buffer>& dst,
                                   std::span<const BufferTextureCopy> regions) = 0;
  virtual void CopyTextureToTexture(const std::shared_ptr<Texture>& src,
                                    const std::shared_ptr<Texture>& dst,
                                    std::span<const TextureCopy> regions) = 0;
  virtual void DiscardEncoding() = 0;
  virtual base::Result<std::shared_ptr<CommandBuffer>> EndEncoding() = 0;
  virtual void ResetAll(std::span<const std::shared_ptr<CommandBuffer>> buffers) = 0;
  virtual void ResolveQuerySet(const std::shared_ptr<QuerySet>& set, uint32_t first_query,
                               uint32_t query_count, const std::shared_ptr<Buffer>& dst,
                               uint64_t dst_offset) = 0;
  virtual void TransitionBuffers(std::span<const BufferBarrier> barriers) = 0;
  virtual void TransitionTextures(std::span<const TextureBarrier> barriers) = 0;
  // Whether BeginEncoding may start a new recording once EndEncoding has handed the last
  // one over, so that one encoder serves recording after recording. Otherwise each
  // recording needs an encoder of its own.
  virtual bool Reusable() const { return false; }
};

// Every call comes between BeginRenderPass and End, with arguments already validated.
class RenderPassEncoder {
 public:
  virtual ~RenderPassEncoder() = default;
  virtual void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                    uint32_t first_instance) = 0;
  virtual void DrawIndexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                           int32_t base_vertex, uint32_t first_instance) = 0;
  virtual void DrawIndexedIndirect(const std::shared_ptr<Buffer>& buffer, uint64_t offset) = 0;
  virtual void DrawIndirect(const std::shared_ptr<Buffer>& buffer, uint64_t offset) = 0;
  virtual void End() = 0;
  virtual void ExecuteBundle(const std::shared_ptr<RenderBundle>& bundle) = 0;
  virtual void SetBindGroup(uint32_t index, const std::shared_ptr<BindGroup>& group,
                            std::span<const uint32_t> dynamic_offsets) = 0;
  virtual void SetBlendConstant(const proxel::Color* color) = 0;
  virtual void SetIndexBuffer(const std::shared_ptr<Buffer>& buffer, proxel::IndexFormat format,
                              uint64_t offset) = 0;
  virtual void SetPipeline(const std::shared_ptr<RenderPipeline>& pipeline) = 0;
  virtual void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) = 0;
  virtual void SetStencilReference(uint32_t reference) = 0;
  virtual void SetVertexBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer,
                               uint64_t offset) = 0;
  virtual void SetViewport(float x, float y, float width, float height, float min_depth,
                           float max_depth) = 0;
};

class ComputePassEncoder {
 public:
  virtual ~ComputePassEncoder() = default;
  virtual void Dispatch(uint32_t x, uint32_t y, uint32_t z) = 0;
  virtual void DispatchIndirect(const std::shared_ptr<Buffer>& buffer, uint64_t offset) = 0;
  virtual void End() = 0;
  virtual void SetBindGroup(uint32_t index, const std::shared_ptr<BindGroup>& group,
                            std::span<const uint32_t> dynamic_offsets) = 0;
  virtual void SetPipeline(const std::shared_ptr<ComputePipeline>& pipeline) = 0;
};

// Nothing creates one; declared for completeness of the device interface.
class RenderBundleEncoder {
 public:
  virtual ~RenderBundleEncoder() = default;
  virtual void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                    uint32_t first_instance) = 0;
  virtual void DrawIndexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                           int32_t base_vertex, uint32_t first_instance) = 0;
  virtual std::shared_ptr<RenderBundle> Finish() = 0;
  virtual void SetBindGroup(uint32_t index, const std::shared_ptr<BindGroup>& group,
                            std::span<const uint32_t> dynamic_offsets) = 0;
  virtual void SetIndexBuffer(const std::shared_ptr<Buffer>& buffer, proxel::IndexFormat format,
                              uint64_t offset) = 0;
  virtual void SetPipeline(const std::shared_ptr<RenderPipeline>& pipeline) = 0;
  virtual void SetVertexBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer,
                               uint64_t offset) = 0;
};

// ---------------------------------------------------------------------------------------
// Backend registry and logger. Safe from any thread.

// Stores `backend` under its Variant, replacing an earlier entry of that variant.
void RegisterBackend(std::shared_ptr<Backend> backend);
// The backend registered for `variant`, or null.
std::shared_ptr<Backend> GetBackend(proxel::Backend variant);
// The registered variants, in no promised order.
std::vector<proxel::Backend> AvailableBackends();

// A null logger installs a silent one again.
void SetLogger(std::shared_ptr<base::Logger> logger);
// The current logger; never null.
std::shared_ptr<base::Logger> Logger();

// Whether devices may use the driver's own demote-to-helper invocations for WGSL's
// discard (true unless a test turned it off). Backends read it when a device opens; a
// device opened while it is false compiles discard to its portable form, as on a driver
// without the feature.
bool NativeDemoteAllowed();
// For tests: reaches the portable form of discard on drivers that have the native one.
void SetNativeDemoteForTesting(bool allowed);

namespace detail {
using BackendMap = std::map<proxel::Backend, std::shared_ptr<Backend>>;
// Replaces the whole registry and returns what it held; for scoped test registries.
BackendMap ExchangeRegistry(BackendMap entries);
}  // namespace detail

}  // namespace strova::hal
