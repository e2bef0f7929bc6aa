// The WebGPU programming interface: instances, adapters, devices, resources, command
// encoding, the queue, fences and surfaces, over the validating core and the HAL.
//
//   auto inst = strova::CreateInstance(nullptr);
//   auto adapter = (*inst)->RequestAdapter(nullptr);
//   auto device = (*adapter)->RequestDevice(nullptr);
//   auto enc = (*device)->CreateCommandEncoder(nullptr);
//   ... record ...
//   auto cb = (*enc)->Finish();
//   (void)(*device)->Queue()->Submit({*cb});
//
// Every object carries a released flag: Release lets go of what the object owns once, and
// methods of a released object return ErrReleased or do nothing. A backend object is
// shared by the public object that made it and by everything that uses it (a view its
// texture, a bind group its layout and resources, a pipeline its layout, a command
// buffer what it recorded), and is destroyed when the last of them lets go. Only
// Buffer.Destroy and Texture.Destroy free one early; recording or submitting a use of it
// afterwards is refused. Arguments are checked too: a released, absent or other-device
// argument, an out-of-range size or a missing usage is refused before anything reaches
// the HAL, as is what one backend would refuse and another run with undefined results
// (limits, offset alignments, bindings smaller than the shader reads, a texture sampled
// in the pass that renders to it). Creation and queue calls return the refusal; pass and
// encoder calls record it on the command encoder, so Finish (and a pass's End) fails
// naming the first of them.
// WGSL is compiled once, at CreateShaderModule, whatever the backend: a module that does
// not compile is refused there, and every pipeline is checked against what its entry
// points use (bindings present in the layout, of the right type and visible to the stage;
// vertex inputs provided by the vertex buffers) before a backend sees it.
//
// The layer's locks guard each device's list of live objects and its count of creations
// in progress (Release waits for those, so an object made while the device is released is
// either refused or destroyed with it); its atomics are each queue's submission counter
// and each backend object's destroyed flag. One object is used from one thread at a time.
//
// Linking: the backends register themselves when the program starts, which nothing
// refers to, so their archives must be linked whole. An installed graphics_stack::strova
// does that for all three; in this source tree, link strova_hal_vulkan, strova_hal_gles and
// strova_hal_software with $<LINK_LIBRARY:WHOLE_ARCHIVE,...>. With no backend linked an
// instance offers only a mock adapter named "Mock Adapter", whose devices make nothing.
//
// Choosing a backend: an instance whose mask names one backend (Vulkan, or GL) gives that
// backend's adapter or an error saying why there is none; any other mask (several
// backends, or one with bit 0, the software backend) is an automatic choice, which may
// end on the software adapter and then logs a warning. The GL backend offers its adapter
// only once a surface holds its context: create a surface (CreateSurface(0, 0) is a
// windowless one) and pass it as RequestAdapterOptions::CompatibleSurface.
//
// Not offered by any backend: render bundles, query sets (occlusion queries and
// timestamps), indirect draws and dispatches, copies between textures or from a buffer
// into a texture (Queue::WriteTexture writes textures), and more than one colour
// attachment per pass or pipeline (the adapters report MaxColorAttachments 1, and more is
// refused at CreateRenderPipeline and BeginRenderPass). A GL view of part of a texture, or
// of another dimension than the texture's (a cube view of a six-layer texture), needs
// OpenGL 4.3 texture views over an array texture, and cube array views are refused. A
// software view starts at the first layer and mip level. Device limits are those
// requested (the defaults without a descriptor), except the colour attachments, which never
// exceed the adapter's. RequestDevice refuses, naming the limit, a maximum above the
// adapter's, an alignment below the adapter's and an alignment that is not a power of two.
// Instances, devices and surfaces still alive at exit are released by an exit handler;
// once exit has begun the Vulkan backend calls no driver or layer (their own exit-time
// teardown may have run), and what is still alive goes with the process.
//
// Zero-valued fields: SamplerDescriptor::LodMaxClamp 0 means no upper clamp (all mip
// levels; set it to clamp), MultisampleState::Count 0 one sample and Mask 0 every sample.
//
// TransitionTextures: recorded uses move a texture into the layout they need and back to
// its resting one by themselves, so work recorded here never needs it. It is for a texture
// whose native image is used outside this layer; one moved out of its resting layout must
// be moved back before a bind group samples it.
//
// The software backend (the "Software Renderer" adapter, always present) runs no shaders.
// Work happens when a command buffer is submitted, in the order it was encoded; what is
// never submitted never happens. It draws four forms, recognised from the compiled entry
// points, names aside, and refuses every other pipeline at CreateRenderPipeline:
//   - a colour from a bound buffer: positions from location 0 (vec2<f32>) of vertex
//     buffer 0 mapped by vec4(p, 0, 1); the fragment returns the vec4<f32> member of the
//     uniform struct at group 0 binding 0;
//   - a colour from the vertices: positions as above and a vec4<f32> colour from location
//     1 of buffer 0 (Float32x4 or Unorm8x4), passed through and interpolated;
//   - a texture stretch: one triangle over the whole target from the vertex index, whose
//     fragment samples group 0 (sampler 0, texture 1) at uv (0, 0) top left, (1, 1)
//     bottom right;
//   - the framework's textured quad (orvane/shaders/textured_quad.wgsl).
// hal/software/forms.h holds their WGSL. Targets are RGBA8Unorm or BGRA8Unorm (sRGB and
// float targets are refused), one colour target, triangle lists, no depth, stencil or
// multisampling, one instance, no indexed or indirect draws and no compute. Sampled
// textures are RGBA8Unorm or BGRA8Unorm, filtered by the sampler's filters and address
// modes. A discarded attachment reads zero after its pass. Queue writes and copies take
// the formats of four bytes a texel (of the depth formats, Depth32Float's depth and
// Depth24PlusStencil8's stencil) and refuse the others.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/record_pool.h"
#include "proxel/records.h"
#include "proxel/types.h"
#include "strova/core/command_encoder.h"
#include "strova/core/device.h"
#include "strova/core/errors.h"
#include "strova/core/hub.h"
#include "strova/core/id.h"
#include "strova/core/instance.h"
#include "strova/core/shader.h"
#include "strova/core/surface.h"
#include "strova/hal/hal.h"

namespace strova {

// ---------------------------------------------------------------------------------------
// Errors and constants.

inline const base::Error& ErrReleased = base::Sentinel(base::NewError("strova: resource already released"));
// The HAL's values themselves, so identity tests match what a backend returned.
inline const base::Error& ErrDeviceLost = hal::ErrDeviceLost;
inline const base::Error& ErrOutOfMemory = hal::ErrDeviceOutOfMemory;
inline const base::Error& ErrSurfaceLost = hal::ErrSurfaceLost;
inline const base::Error& ErrSurfaceOutdated = hal::ErrSurfaceOutdated;
inline const base::Error& ErrTimeout = hal::ErrTimeout;

// Bind-group slots a pass tracks, whatever the device's MaxBindGroups limit.
inline constexpr uint32_t MaxBindGroups = 8;

// The largest sampler anisotropy: CreateSampler clamps a larger MaxAnisotropy to it, as
// WebGPU does, rather than refusing it.
inline constexpr uint16_t kMaxAnisotropy = 16;
inline constexpr std::chrono::nanoseconds defaultSubmitTimeout = std::chrono::seconds(30);

using proxel::Backend;
using proxel::Backends;
using proxel::BufferUsage;
using proxel::CompositeAlphaMode;
using proxel::PowerPreference;
using proxel::PresentMode;
using proxel::ShaderStage;
using proxel::TextureDimension;
using proxel::TextureFormat;
using proxel::TextureUsage;
using StencilOperation = hal::StencilOperation;
using ErrorFilter = core::ErrorFilter;

inline constexpr Backend BackendVulkan = Backend::Vulkan;
inline constexpr Backend BackendMetal = Backend::Metal;
inline constexpr Backend BackendDX12 = Backend::DX12;
inline constexpr Backend BackendGL = Backend::GL;
inline constexpr Backends BackendsVulkan = Backends::Vulkan;
inline constexpr Backends BackendsMetal = Backends::Metal;
inline constexpr Backends BackendsDX12 = Backends::DX12;
inline constexpr Backends BackendsGL = Backends::GL;
inline constexpr Backends BackendsPrimary = Backends::Primary;
inline constexpr Backends BackendsAll = Backends::All;
inline constexpr BufferUsage BufferUsageMapRead = BufferUsage::MapRead;
inline constexpr BufferUsage BufferUsageMapWrite = BufferUsage::MapWrite;
inline constexpr BufferUsage BufferUsageCopySrc = BufferUsage::CopySrc;
inline constexpr BufferUsage BufferUsageCopyDst = BufferUsage::CopyDst;
inline constexpr BufferUsage BufferUsageIndex = BufferUsage::Index;
inline constexpr BufferUsage BufferUsageVertex = BufferUsage::Vertex;
inline constexpr BufferUsage BufferUsageUniform = BufferUsage::Uniform;
inline constexpr BufferUsage BufferUsageStorage = BufferUsage::Storage;
inline constexpr BufferUsage BufferUsageIndirect = BufferUsage::Indirect;
inline constexpr BufferUsage BufferUsageQueryResolve = BufferUsage::QueryResolve;
inline constexpr TextureUsage TextureUsageCopySrc = TextureUsage::CopySrc;
inline constexpr TextureUsage TextureUsageCopyDst = TextureUsage::CopyDst;
inline constexpr TextureUsage TextureUsageTextureBinding = TextureUsage::TextureBinding;
inline constexpr TextureUsage TextureUsageStorageBinding = TextureUsage::StorageBinding;
inline constexpr TextureUsage TextureUsageRenderAttachment = TextureUsage::RenderAttachment;
inline constexpr TextureFormat TextureFormatRGBA8Unorm = TextureFormat::RGBA8Unorm;
inline constexpr TextureFormat TextureFormatRGBA8UnormSrgb = TextureFormat::RGBA8UnormSrgb;
inline constexpr TextureFormat TextureFormatBGRA8Unorm = TextureFormat::BGRA8Unorm;
inline constexpr TextureFormat TextureFormatBGRA8UnormSrgb = TextureFormat::BGRA8UnormSrgb;
inline constexpr TextureFormat TextureFormatDepth24Plus = TextureFormat::Depth24Plus;
inline constexpr TextureFormat TextureFormatDepth32Float = TextureFormat::Depth32Float;
inline constexpr TextureDimension TextureDimension1D = TextureDimension::k1D;
inline constexpr TextureDimension TextureDimension2D = TextureDimension::k2D;
inline constexpr TextureDimension TextureDimension3D = TextureDimension::k3D;
inline constexpr PowerPreference PowerPreferenceNone = PowerPreference::None;
inline constexpr PowerPreference PowerPreferenceLowPower = PowerPreference::LowPower;
inline constexpr PowerPreference PowerPreferenceHighPerformance =
    PowerPreference::HighPerformance;
inline constexpr PresentMode PresentModeFifo = PresentMode::Fifo;
inline constexpr PresentMode PresentModeFifoRelaxed = PresentMode::FifoRelaxed;
inline constexpr PresentMode PresentModeImmediate = PresentMode::Immediate;
inline constexpr PresentMode PresentModeMailbox = PresentMode::Mailbox;
inline constexpr ShaderStage ShaderStageVertex = ShaderStage::Vertex;
inline constexpr ShaderStage ShaderStageFragment = ShaderStage::Fragment;
inline constexpr ShaderStage ShaderStageCompute = ShaderStage::Compute;
inline constexpr StencilOperation StencilOperationKeep = StencilOperation::Keep;
inline constexpr StencilOperation StencilOperationZero = StencilOperation::Zero;
inline constexpr StencilOperation StencilOperationReplace = StencilOperation::Replace;
inline constexpr StencilOperation StencilOperationInvert = StencilOperation::Invert;
inline constexpr StencilOperation StencilOperationIncrementClamp =
    StencilOperation::IncrementClamp;
inline constexpr StencilOperation StencilOperationDecrementClamp =
    StencilOperation::DecrementClamp;
inline constexpr StencilOperation StencilOperationIncrementWrap = StencilOperation::IncrementWrap;
inline constexpr StencilOperation StencilOperationDecrementWrap = StencilOperation::DecrementWrap;
inline constexpr ErrorFilter ErrorFilterValidation = ErrorFilter::Validation;
inline constexpr ErrorFilter ErrorFilterOutOfMemory = ErrorFilter::OutOfMemory;
inline constexpr ErrorFilter ErrorFilterInternal = ErrorFilter::Internal;

// Hands `logger` to the HAL layer; null installs the silent logger.
void SetLogger(std::shared_ptr<base::Logger> logger);

class Instance;
class Adapter;
class Device;
class Queue;
class Fence;
class Buffer;
class Texture;
class TextureView;
class Sampler;
class ShaderModule;
class BindGroupLayout;
class PipelineLayout;
class BindGroup;
class RenderPipeline;
class ComputePipeline;
class CommandEncoder;
class CommandBuffer;
class RenderPassEncoder;
class ComputePassEncoder;
class Surface;
class SurfaceTexture;

namespace detail {
class SharedHandle;
template <class T>
class Handle;
using HandleRef = std::shared_ptr<SharedHandle>;
// The handles an object uses: a few, so pooled.
using HandleList = std::vector<HandleRef, base::PoolAllocator<HandleRef>>;
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Descriptors. Defaults are the zero values; absent objects are null pointers.

struct InstanceDescriptor {
  proxel::Backends Backends{};
  // Validation or Debug asks the Vulkan backend for the Khronos validation layer, whose
  // messages go to the logger (a warning when the layer is not installed).
  proxel::InstanceFlags Flags{};
};

struct RequestAdapterOptions {
  proxel::PowerPreference PowerPreference{};
  bool ForceFallbackAdapter = false;
  std::shared_ptr<Surface> CompatibleSurface;
};

struct DeviceDescriptor {
  std::string Label;
  proxel::Features RequiredFeatures;
  proxel::Limits RequiredLimits = proxel::DefaultLimits();
};

using BufferDescriptor = hal::BufferDescriptor;

using Extent3D = proxel::Extent3D;

// The public texture, view and sampler records are the HAL's own.
using TextureDescriptor = hal::TextureDescriptor;

using TextureViewDescriptor = hal::TextureViewDescriptor;

using SamplerDescriptor = hal::SamplerDescriptor;

struct ShaderModuleDescriptor {
  std::string Label;
  std::string WGSL;
  std::vector<uint32_t> SPIRV;
};

struct BindGroupLayoutDescriptor {
  std::string Label;
  std::vector<proxel::BindGroupLayoutEntry> Entries;
};

struct PipelineLayoutDescriptor {
  std::string Label;
  std::vector<std::shared_ptr<BindGroupLayout>> BindGroupLayouts;
};

struct BindGroupEntry {
  uint32_t Binding = 0;
  std::shared_ptr<strova::Buffer> Buffer;
  uint64_t Offset = 0;
  uint64_t Size = 0;  // 0: from Offset to the end of the buffer
  std::shared_ptr<strova::Sampler> Sampler;
  std::shared_ptr<strova::TextureView> TextureView;
};

struct BindGroupDescriptor {
  std::string Label;
  std::shared_ptr<BindGroupLayout> Layout;
  std::vector<BindGroupEntry> Entries;
};

struct VertexState {
  std::shared_ptr<ShaderModule> Module;
  std::string EntryPoint;
  std::vector<proxel::VertexBufferLayout> Buffers;
};

struct FragmentState {
  std::shared_ptr<ShaderModule> Module;
  std::string EntryPoint;
  std::vector<proxel::ColorTargetState> Targets;
};

using StencilFaceState = hal::StencilFaceState;

using DepthStencilState = hal::DepthStencilState;

struct RenderPipelineDescriptor {
  std::string Label;
  std::shared_ptr<PipelineLayout> Layout;
  VertexState Vertex;
  proxel::PrimitiveState Primitive;
  std::optional<DepthStencilState> DepthStencil;
  proxel::MultisampleState Multisample;
  std::optional<FragmentState> Fragment;
};

struct ComputePipelineDescriptor {
  std::string Label;
  std::shared_ptr<PipelineLayout> Layout;
  std::shared_ptr<ShaderModule> Module;
  std::string EntryPoint;
};

using Origin3D = hal::Origin3D;

using ImageDataLayout = hal::ImageDataLayout;

struct ImageCopyTexture {
  std::shared_ptr<strova::Texture> Texture;
  uint32_t MipLevel = 0;
  Origin3D Origin;
  proxel::TextureAspect Aspect{};
};

struct BufferTextureCopy {
  ImageDataLayout BufferLayout;
  ImageCopyTexture TextureBase;
  Extent3D Size;
};

struct CommandEncoderDescriptor {
  std::string Label;
};

struct ComputePassDescriptor {
  std::string Label;
};

using RenderPassColorAttachment = core::BasicRenderPassColorAttachment<TextureView>;

using RenderPassDepthStencilAttachment = core::BasicRenderPassDepthStencilAttachment<TextureView>;

using RenderPassDescriptor = core::BasicRenderPassDescriptor<TextureView>;

using TextureRange = hal::TextureRange;

using TextureUsageTransition = hal::TextureUsageTransition;

struct TextureBarrier {
  std::shared_ptr<strova::Texture> Texture;
  TextureRange Range;
  TextureUsageTransition Usage;
};

using SurfaceConfiguration = hal::SurfaceConfiguration;

// ---------------------------------------------------------------------------------------
// Instance, adapter, device.

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  ~Instance();
  // `options` may be null.
  base::Result<std::shared_ptr<Adapter>> RequestAdapter(const RequestAdapterOptions* options);
  // `display` and `window` are the window platform's native handles.
  base::Result<std::shared_ptr<Surface>> CreateSurface(uintptr_t display, uintptr_t window);
  // Destroys the backend instances and adapters, once: now, or when the last device made
  // from them is released, as a device needs its backend instance until it goes.
  void Release();

  explicit Instance(std::shared_ptr<core::Instance> core) : core_(std::move(core)) {}

 private:
  friend class Adapter;
  friend class Device;
  // Counts the devices made from the instance that are not released yet; the last one
  // destroys a released instance's backend objects.
  void deviceOpened();
  void deviceReleased();
  bool releasedLocked();

  std::shared_ptr<core::Instance> core_;
  // Guards released_ and liveDevices_: a device may be released on another thread.
  std::mutex mu_;
  bool released_ = false;
  int liveDevices_ = 0;
};

// Never fails; `desc` null asks for the primary backends.
base::Result<std::shared_ptr<Instance>> CreateInstance(const InstanceDescriptor* desc);

class Adapter : public std::enable_shared_from_this<Adapter> {
 public:
  // `desc` may be null: no features, the default limits. RequiredFeatures must be among
  // the adapter's Features(); a texture format that needs a feature is refused on a
  // device created without it.
  base::Result<std::shared_ptr<Device>> RequestDevice(const DeviceDescriptor* desc);
  // The snapshot taken at request time, also after Release.
  const proxel::AdapterInfo& Info() const { return info_; }
  proxel::Features Features() const { return features_; }
  const proxel::Limits& Limits() const { return limits_; }
  void Release() { released_ = true; }

  Adapter(core::ID<core::adapterMarker> id, core::Adapter core, proxel::AdapterInfo info,
          proxel::Features features, proxel::Limits limits, std::shared_ptr<Instance> instance)
      : id_(id), core_(std::move(core)), info_(std::move(info)), features_(features),
        limits_(limits), instance_(std::move(instance)) {}

 private:
  friend class Device;
  base::Result<std::shared_ptr<Device>> requestHAL(const DeviceDescriptor* desc);
  base::Result<std::shared_ptr<Device>> requestCore(const DeviceDescriptor* desc);

  core::ID<core::adapterMarker> id_;
  core::Adapter core_;
  proxel::AdapterInfo info_;
  proxel::Features features_;
  proxel::Limits limits_;
  std::shared_ptr<Instance> instance_;
  bool released_ = false;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  ~Device();

  // Null for a device made without a HAL adapter.
  const std::shared_ptr<strova::Queue>& Queue() const { return queue_; }
  base::Status WaitIdle();
  // Waits for the device, destroys every backend object still made from it (resources,
  // command buffers and unfinished encoders, newest first), the queue's fence and the
  // core device. The caller's objects stay valid to release, as no-ops.
  void Release();

  // The rules each call checks, against this device's Limits, before a backend sees it
  // (besides released, absent and other-device arguments and values outside their sets):
  //
  // CreateBuffer: size above 0 and within MaxBufferSize; usage not empty; MapRead only
  // with CopyDst, MapWrite only with CopySrc.
  base::Result<std::shared_ptr<Buffer>> CreateBuffer(const BufferDescriptor* desc);
  // CreateTexture: sizes above 0 and within the dimension's MaxTextureDimension and
  // MaxTextureArrayLayers; a 1D texture of height and depth 1; depth and stencil formats
  // only 2D; mip levels from 1 to what the size admits; 1 or 4 samples, multisampled
  // textures 2D, of one level and layer and without StorageBinding; RenderAttachment only
  // on colour-renderable or depth-stencil formats; StorageBinding only on storage formats;
  // ViewFormats only the format or its sRGB counterpart. Compressed formats (BC, ETC2 and
  // EAC, ASTC) and Depth32FloatStencil8 only on a device created with their feature
  // (TextureCompressionBC, -ETC2, -ASTC, Depth32FloatStencil8), checked before any other
  // rule; compressed textures 2D, single-sampled, of whole blocks, neither rendered to
  // nor used as storage.
  base::Result<std::shared_ptr<Texture>> CreateTexture(const TextureDescriptor* desc);
  // CreateTextureView: the format the texture's or one of its ViewFormats; a dimension
  // that fits the texture (1D of a 1D texture, 2D, 2DArray, Cube, CubeArray of a 2D one,
  // 3D of a 3D one; 2D views one layer, Cube six, CubeArray a multiple of six); an aspect
  // that the format has; mips and layers inside the texture; a texture with a usage other
  // than copies; a format whose feature the device has (as for CreateTexture). Omitted values resolve as WebGPU resolves them: the texture's dimension
  // (2DArray for a 2D texture of several layers), the remaining mip levels, one layer for
  // 1D, 2D and 3D views, six for Cube, the remaining layers for arrays. `desc` may be null
  // (the texture's defaults).
  base::Result<std::shared_ptr<TextureView>> CreateTextureView(
      const std::shared_ptr<Texture>& texture, const TextureViewDescriptor* desc);
  // CreateSampler: LodMinClamp >= 0 and <= LodMaxClamp; an anisotropy above 1 only with
  // linear mag, min and mipmap filters. As WebGPU does, an anisotropy above
  // kMaxAnisotropy is clamped to it, not refused. `desc` may be null (all fields zero).
  base::Result<std::shared_ptr<Sampler>> CreateSampler(const SamplerDescriptor* desc);
  // CreateShaderModule: one source; WGSL that compiles.
  base::Result<std::shared_ptr<ShaderModule>> CreateShaderModule(
      const ShaderModuleDescriptor* desc);
  // CreateBindGroupLayout: one binding type per entry, unique binding numbers below
  // MaxBindingsPerBindGroup, visibility of real stages, per-stage counts within their
  // limits, dynamic uniform and storage buffers within
  // MaxDynamic{Uniform,Storage}BuffersPerPipelineLayout, storage textures of storage
  // formats, ReadWrite access only for R32Float, R32Uint and R32Sint.
  base::Result<std::shared_ptr<BindGroupLayout>> CreateBindGroupLayout(
      const BindGroupLayoutDescriptor* desc);
  // CreatePipelineLayout: at most MaxBindGroups layouts, whose dynamic buffers together
  // stay within MaxDynamic{Uniform,Storage}BuffersPerPipelineLayout.
  base::Result<std::shared_ptr<PipelineLayout>> CreatePipelineLayout(
      const PipelineLayoutDescriptor* desc);
  // CreateBindGroup: every layout entry bound once and nothing else; buffers with the
  // Uniform or Storage usage their entry needs, ranges inside the buffer at the device's
  // offset alignment and at least the entry's minimum binding size, uniform ranges within
  // MaxUniformBufferBindingSize, storage ranges a multiple of 4 within
  // MaxStorageBufferBindingSize; samplers of the entry's kind (Filtering: not comparison;
  // NonFiltering: neither linear nor comparison; Comparison: comparison); views with
  // TextureBinding or StorageBinding usage, of the entry's view dimension, sampled views
  // of the entry's multisampling and of a format whose sample type fits (filterable float
  // as Float or UnfilterableFloat, 32-bit float as UnfilterableFloat, depth as Depth or
  // UnfilterableFloat, integers as Sint or Uint), storage views of the entry's format and
  // one mip level.
  base::Result<std::shared_ptr<BindGroup>> CreateBindGroup(const BindGroupDescriptor* desc);
  // CreateRenderPipeline: the stages' modules and entry points present; each entry
  // point's resources in the layout, of a fitting type, visible to the stage and within
  // the entry's minimum binding size; every vertex input provided by an attribute of its
  // number kind; at most MaxVertexBuffers buffers, strides a multiple of 4 within
  // MaxVertexBufferArrayStride, each attribute aligned, inside its stride, at a unique
  // location below MaxVertexAttributes; fragment outputs of the number kind their
  // target's format stores; 1 to MaxColorAttachments colour-renderable targets; a
  // depth-stencil state of a depth or stencil format; 1 or 4 samples, alpha-to-coverage
  // only when multisampled; a strip index format only with a strip topology.
  base::Result<std::shared_ptr<RenderPipeline>> CreateRenderPipeline(
      const RenderPipelineDescriptor* desc);
  // CreateComputePipeline: module and entry point present; the entry point's resources
  // as for render pipelines; @workgroup_size within MaxComputeWorkgroupSizeX/Y/Z and
  // MaxComputeInvocationsPerWorkgroup.
  base::Result<std::shared_ptr<ComputePipeline>> CreateComputePipeline(
      const ComputePipelineDescriptor* desc);
  // `desc` may be null (empty label).
  base::Result<std::shared_ptr<CommandEncoder>> CreateCommandEncoder(
      const CommandEncoderDescriptor* desc);

  base::Result<std::shared_ptr<Fence>> CreateFence();
  base::Status ResetFence(const std::shared_ptr<Fence>& fence);
  base::Result<bool> GetFenceStatus(const std::shared_ptr<Fence>& fence);
  // True once the fence reached `value`; false without error when `timeout_ns` passed.
  base::Result<bool> WaitForFence(const std::shared_ptr<Fence>& fence, uint64_t value,
                                  int64_t timeout_ns);
  // For a buffer submitted with SubmitWithFence, once its fence reached the value.
  void FreeCommandBuffer(const std::shared_ptr<CommandBuffer>& buffer);

  const proxel::Limits& Limits() const { return core_->Limits; }
  // The features the device was created with: its RequiredFeatures.
  proxel::Features Features() const { return core_->Features; }
  const std::shared_ptr<core::Device>& Core() const { return core_; }

  explicit Device(std::shared_ptr<core::Device> core) : core_(std::move(core)) {}

 private:
  friend class Adapter;
  friend class Buffer;
  friend class CommandEncoder;
  friend class RenderPassEncoder;
  friend class Queue;
  friend class Surface;
  friend class SurfaceTexture;
  template <class, class>
  friend class HALResource;
  template <class>
  friend class detail::Handle;
  friend class detail::SharedHandle;

  // One creation of an object in progress. Release waits until none is (so that what each
  // made is tracked and destroyed with the rest) before it destroys anything, and none is
  // admitted once Release began.
  class Creation {
   public:
    explicit Creation(Device& device);
    ~Creation();
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;
    bool admitted() const { return admitted_; }

   private:
    void end();

    Device& device_;
    bool admitted_ = false;
  };

  std::shared_ptr<hal::Device> halDevice() const;
  // ErrReleased for a released device, else the HAL device or ErrReleased without one.
  base::Result<std::shared_ptr<hal::Device>> usable() const;
  // usable(), and ErrReleased for an absent, released or other-device fence.
  base::Result<std::shared_ptr<hal::Device>> fenceTarget(const std::shared_ptr<Fence>& fence) const;

  // Remembers what Release must destroy before the device.
  void track(const std::shared_ptr<detail::SharedHandle>& handle);
  // A core encoder, once: a spare one restarted stays tracked.
  void track(const std::shared_ptr<core::CoreCommandEncoder>& encoder);
  void track(const std::shared_ptr<CommandBuffer>& buffer);
  void track(const std::shared_ptr<Surface>& surface);
  // A spare core encoder, to be restarted, or null.
  std::shared_ptr<core::CoreCommandEncoder> spareEncoder();
  // Keeps `core`, the core encoder of a public encoder going away, when it can record again.
  void recycle(std::shared_ptr<core::CoreCommandEncoder> core);

  std::shared_ptr<core::Device> core_;
  std::shared_ptr<strova::Queue> queue_;
  // Keeps the adapter and its instance, whose HAL objects the device was made from,
  // alive until the device is gone.
  std::shared_ptr<Adapter> adapter_;
  std::atomic<bool> released_ = false;
  // Creations under way, admitted or not. A creation counts itself before it looks at
  // released_, and Release sets released_ before it waits for none: one of them sees the
  // other.
  std::atomic<int> creations_ = 0;
  // Objects made from the device, in creation order; expired entries are swept as new
  // ones arrive. Guarded by liveMu_, as objects are made on several threads.
  std::mutex liveMu_;
  std::vector<std::weak_ptr<detail::SharedHandle>> liveHandles_;
  // Entries of liveHandles_ that expired since it was last swept. An expired entry keeps
  // its handle's memory (made with its reference counts in one piece), so the list is
  // swept once half of it expired.
  size_t expiredHandles_ = 0;
  // Tracked handles whose destroy has not finished, on whatever thread it runs; Release
  // waits for none before the device goes (handlesDestroyed_ is told at each).
  size_t undestroyedHandles_ = 0;
  std::condition_variable handlesDestroyed_;
  std::vector<std::weak_ptr<core::CoreCommandEncoder>> liveEncoders_;
  std::vector<std::weak_ptr<CommandBuffer>> liveBuffers_;
  // Core encoders whose recording finished and whose public encoder is gone, kept to
  // record again (core::CoreCommandEncoder::Restart) rather than made anew; guarded by
  // liveMu_.
  std::vector<std::shared_ptr<core::CoreCommandEncoder>> spareEncoders_;
  // Surfaces configured with this device: their swapchains go before it.
  std::vector<std::weak_ptr<Surface>> liveSurfaces_;
};

// ---------------------------------------------------------------------------------------
// Resources.

namespace detail {

// The shared part of a backend object: what it uses and whether it was destroyed.
// Holders keep it in a shared_ptr; it is destroyed when the last lets go, or earlier
// through Destroy. What it uses is let go only after it is destroyed, so a bind group
// goes before its buffers and a view before its texture.
class SharedHandle {
 public:
  SharedHandle(std::string_view kind, HandleList uses)
      : kind_data_(kind.data()), uses_(std::move(uses)), kind_size_(static_cast<uint32_t>(kind.size())) {}
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;
  virtual ~SharedHandle() = default;

  // Destroys the backend object now; once.
  void Destroy() {
    if (!destroyed_.exchange(true)) {
      destroy();
      if (tracker_ != nullptr) destroyedTracked();
    }
  }
  bool destroyed() const { return destroyed_.load(); }
  bool tracked() const { return tracker_ != nullptr; }
  // This handle or the first handle it uses, directly or not, that was destroyed; null
  // when all live.
  const SharedHandle* firstDestroyed() const;
  // The same for a handle that was destroyed or is a mapped buffer: what a submission
  // may not use.
  const SharedHandle* firstUnsubmittable() const;
  // A buffer created mapped, which nothing unmaps.
  bool mapped() const { return mapped_; }
  // "buffer", "texture", "bind group", ...
  std::string_view kind() const { return {kind_data_, kind_size_}; }

 private:
  virtual void destroy() = 0;

  friend class strova::Device;
  // Tells the device that tracks this handle that its destroy finished.
  void destroyedTracked();
  // Tells the tracking device, from the handle's destructor (while the handle's own
  // reference keeps that device alive), that its entry in the device's list expired and,
  // when `destroyed`, that the destroy the destructor ran finished: one hold of its lock.
  void expiredTracked(bool destroyed);

 protected:
  // From the last holder's release: destroys the object unless that happened before, and
  // tells the tracking device.
  void expire() {
    const bool destroying = !destroyed_.exchange(true);
    if (destroying) destroy();
    if (tracker_ != nullptr) expiredTracked(destroying);
  }

 private:
  // The kind's text (a literal), split so that its length fills the flag's padding.
  const char* kind_data_;
  HandleList uses_;
  // The device whose Release destroys this handle, set once before it is shared.
  Device* tracker_ = nullptr;
  // Atomic: holders on other threads may read it while one destroys.
  std::atomic<bool> destroyed_{false};

 protected:
  bool mapped_ = false;  // set by the buffer's handle as it is made

 private:
  uint32_t kind_size_;
};

// A handle over one object: a HAL object, destroyed through its device's HAL device, or
// a core buffer, destroyed through the core. Nothing is destroyed once the device is.
template <class T>
class Handle final : public SharedHandle {
 public:
  Handle(std::string_view kind, std::shared_ptr<T> object, std::shared_ptr<Device> device,
         HandleList uses = {})
      : SharedHandle(kind, std::move(uses)), object_(std::move(object)),
        device_(std::move(device)) {
    if constexpr (std::is_same_v<T, core::Buffer>) {
      mapped_ = object_ && object_->mapState() != core::BufferMapState::Idle;
    }
  }
  ~Handle() override { expire(); }

  // Null once destroyed.
  std::shared_ptr<T> get() const { return destroyed() ? nullptr : object_; }

 private:
  void destroy() override;

  std::shared_ptr<T> object_;
  std::shared_ptr<Device> device_;
};

template <>
void Handle<core::Buffer>::destroy();
extern template class Handle<hal::Texture>;
extern template class Handle<hal::TextureView>;
extern template class Handle<hal::Sampler>;
extern template class Handle<hal::ShaderModule>;
extern template class Handle<hal::BindGroupLayout>;
extern template class Handle<hal::PipelineLayout>;
extern template class Handle<hal::BindGroup>;
extern template class Handle<hal::RenderPipeline>;
extern template class Handle<hal::ComputePipeline>;
extern template class Handle<hal::Fence>;
extern template class Handle<core::Buffer>;

// The handles a recording uses, each once, in the order of first use.
class UseList {
 public:
  void add(const HandleRef& h) {
    if (!h) return;
    // A copy uses two handles, a pass a few more: one allocation for them.
    if (list_.capacity() == 0) list_.reserve(4);
    // A short list (most recordings) is searched; a long one keeps a set.
    if (list_.size() < kShort) {
      for (const HandleRef& u : list_) {
        if (u == h) return;
      }
    } else {
      if (seen_.empty()) {
        for (const HandleRef& u : list_) seen_.insert(u.get());
      }
      if (!seen_.insert(h.get()).second) return;
    }
    list_.push_back(h);
  }
  std::span<const HandleRef> list() const { return list_; }
  void clear() {
    list_.clear();
    seen_.clear();
  }

 private:
  static constexpr size_t kShort = 16;
  std::vector<HandleRef, base::PoolAllocator<HandleRef>> list_;  // mostly a few: pooled
  std::unordered_set<const SharedHandle*> seen_;  // filled once the list is long
};

}  // namespace detail

// What every resource but the buffer shares: the handle of its HAL object, its device and
// the flag.
template <class Self, class HAL>
class HALResource {
 public:
  HALResource(std::shared_ptr<HAL> hal, std::shared_ptr<Device> device,
              std::string_view kind = "object", detail::HandleList uses = {})
      : handle_(base::MakePooled<detail::Handle<HAL>>(kind, std::move(hal), device,
                                                      std::move(uses))),
        device_(std::move(device)) {
    if (device_) device_->track(handle_);
  }
  HALResource(const HALResource&) = delete;
  HALResource& operator=(const HALResource&) = delete;
  ~HALResource() { Release(); }

  // Lets go of the HAL object, once: it is destroyed now unless a view, bind group,
  // pipeline or command buffer still uses it, and then when the last of them goes.
  void Release() {
    if (released_) return;
    released_ = true;
    handle_.reset();
  }
  bool released() const { return released_; }
  // Null once released, or destroyed.
  std::shared_ptr<HAL> HAL_() const { return handle_ ? handle_->get() : nullptr; }
  // Null once released.
  const std::shared_ptr<detail::Handle<HAL>>& handle() const { return handle_; }
  const std::shared_ptr<Device>& device() const { return device_; }

 protected:
  std::shared_ptr<detail::Handle<HAL>> handle_;
  std::shared_ptr<Device> device_;
  bool released_ = false;
};

class Buffer {
 public:
  Buffer(std::shared_ptr<core::Buffer> core, std::shared_ptr<Device> device)
      : core_(core),
        handle_(base::MakePooled<detail::Handle<core::Buffer>>("buffer", core, device)),
        device_(std::move(device)) {
    if (device_) device_->track(handle_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // Lets go of the buffer, once; see HALResource::Release.
  void Release() {
    if (released_) return;
    released_ = true;
    handle_.reset();
  }
  // Frees the HAL buffer now, whoever still uses it; recording or submitting a use of it
  // afterwards is refused. Nothing once released.
  void Destroy() {
    if (handle_) handle_->Destroy();
  }
  bool released() const { return released_; }
  uint64_t Size() const { return core_->size(); }
  proxel::BufferUsage Usage() const { return core_->usage(); }
  const std::shared_ptr<Device>& device() const { return device_; }
  const std::shared_ptr<core::Buffer>& Core() const { return core_; }
  // The HAL buffer, or null once released or destroyed.
  std::shared_ptr<hal::Buffer> halBuffer() const;
  // The same under a hold the caller has of the device's snatch lock, valid while the
  // hold lasts (nothing destroys the HAL buffer until then).
  const std::shared_ptr<hal::Buffer>& halBuffer(const core::SnatchGuard& guard) const;
  // Null once released.
  const std::shared_ptr<detail::Handle<core::Buffer>>& handle() const { return handle_; }

 private:
  std::shared_ptr<core::Buffer> core_;
  std::shared_ptr<detail::Handle<core::Buffer>> handle_;
  std::shared_ptr<Device> device_;
  bool released_ = false;
};

class Texture : public HALResource<Texture, hal::Texture> {
 public:
  Texture(std::shared_ptr<hal::Texture> hal, std::shared_ptr<Device> device,
          hal::TextureDescriptor desc)
      : HALResource(std::move(hal), std::move(device), "texture"), desc_(std::move(desc)) {}
  // Frees the HAL texture now, whatever views still use it; recording or submitting a
  // use of it afterwards is refused. Nothing once released.
  void Destroy() {
    if (handle_) handle_->Destroy();
  }
  proxel::TextureFormat Format() const { return desc_.Format; }
  proxel::TextureUsage Usage() const { return desc_.Usage; }
  const hal::TextureDescriptor& Descriptor() const { return desc_; }

 private:
  hal::TextureDescriptor desc_;
};

class TextureView : public HALResource<TextureView, hal::TextureView> {
 public:
  // `texture` is null for a surface texture's view; `format` and `size` describe the
  // viewed mip level; `range` the mip levels and layers viewed (counts at least 1).
  TextureView(std::shared_ptr<hal::TextureView> hal, std::shared_ptr<Device> device,
              std::shared_ptr<strova::Texture> texture, proxel::TextureFormat format,
              Extent3D size, uint32_t samples, TextureRange range = {{}, 0, 1, 0, 1},
              proxel::TextureViewDimension dimension = proxel::TextureViewDimension::k2D)
      : HALResource(std::move(hal), std::move(device), "texture view",
                    {texture ? texture->handle() : nullptr}),
        texture_(std::move(texture)), format_(format), size_(size), samples_(samples),
        range_(range), dimension_(dimension) {}
  const std::shared_ptr<strova::Texture>& Texture() const { return texture_; }
  proxel::TextureFormat Format() const { return format_; }
  const Extent3D& Size() const { return size_; }
  uint32_t SampleCount() const { return samples_; }
  const TextureRange& Range() const { return range_; }
  // The view's dimension as resolved at creation (never Undefined).
  proxel::TextureViewDimension Dimension() const { return dimension_; }

 private:
  std::shared_ptr<strova::Texture> texture_;
  proxel::TextureFormat format_;
  Extent3D size_;
  uint32_t samples_;
  TextureRange range_;
  proxel::TextureViewDimension dimension_;
};

// Whether views `a` and `b` reach a common mip level and layer of one texture.
bool overlaps(const TextureView& a, const TextureView& b);

class Sampler : public HALResource<Sampler, hal::Sampler> {
 public:
  Sampler(std::shared_ptr<hal::Sampler> hal, std::shared_ptr<Device> device, bool comparison,
          bool filtering)
      : HALResource(std::move(hal), std::move(device), "sampler"),
        comparison_(comparison), filtering_(filtering) {}
  // A comparison sampler has a compare function; a filtering one a linear filter.
  bool Comparison() const { return comparison_; }
  bool Filtering() const { return filtering_; }

 private:
  bool comparison_;
  bool filtering_;
};

class ShaderModule : public HALResource<ShaderModule, hal::ShaderModule> {
 public:
  ShaderModule(std::shared_ptr<hal::ShaderModule> hal, std::shared_ptr<Device> device,
               std::shared_ptr<const core::ShaderReflection> reflection)
      : HALResource(std::move(hal), std::move(device), "shader module"),
        reflection_(std::move(reflection)) {}
  // What the compiled WGSL declares; null for a SPIR-V module, which is not checked.
  const std::shared_ptr<const core::ShaderReflection>& Reflection() const { return reflection_; }

 private:
  std::shared_ptr<const core::ShaderReflection> reflection_;
};

class BindGroupLayout : public HALResource<BindGroupLayout, hal::BindGroupLayout> {
 public:
  BindGroupLayout(std::shared_ptr<hal::BindGroupLayout> hal, std::shared_ptr<Device> device,
                  std::vector<proxel::BindGroupLayoutEntry> entries);
  // Same object, or the same entries in the same order.
  bool isCompatibleWith(const BindGroupLayout& other) const;
  const std::vector<proxel::BindGroupLayoutEntry>& Entries() const { return entries_; }
  uint32_t DynamicOffsetCount() const { return dynamic_offsets_; }

 private:
  std::vector<proxel::BindGroupLayoutEntry> entries_;
  uint32_t dynamic_offsets_ = 0;
};

bool bindGroupLayoutEntriesEqual(const proxel::BindGroupLayoutEntry& a,
                                 const proxel::BindGroupLayoutEntry& b);

using BindGroupLayoutList = std::shared_ptr<const std::vector<std::shared_ptr<BindGroupLayout>>>;

class PipelineLayout : public HALResource<PipelineLayout, hal::PipelineLayout> {
 public:
  // Uses the layouts' HAL layouts until it is destroyed.
  PipelineLayout(std::shared_ptr<hal::PipelineLayout> hal, std::shared_ptr<Device> device,
                 BindGroupLayoutList layouts);
  uint32_t bindGroupCount() const { return static_cast<uint32_t>(layouts_->size()); }
  const BindGroupLayoutList& bindGroupLayouts() const { return layouts_; }

 private:
  BindGroupLayoutList layouts_;
};

class BindGroup : public HALResource<BindGroup, hal::BindGroup> {
 public:
  // A buffer binding that takes a dynamic offset: its bound range and its buffer's size.
  struct DynamicRange {
    uint32_t binding = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t bufferSize = 0;
    bool uniform = false;  // else storage: the offset's alignment limit
  };
  // A buffer binding's bound bytes, for the shaders' minimum binding sizes, and how it
  // uses the buffer, for usage conflicts within a draw or dispatch.
  struct BufferSize {
    uint32_t binding = 0;
    uint64_t size = 0;
    const core::Buffer* buffer = nullptr;
    bool writable = false;  // a read-write storage binding
  };
  // What the group binds beyond its handles: buffer ranges and texture views.
  struct Bound {
    std::vector<DynamicRange> dynamic;  // in binding order
    std::vector<BufferSize, base::PoolAllocator<BufferSize>> buffers;  // a few: pooled
    std::vector<std::shared_ptr<TextureView>> views;
  };
  // `uses`: the handles of the layout and of the bound buffers, samplers and views.
  BindGroup(std::shared_ptr<hal::BindGroup> hal, std::shared_ptr<Device> device,
            std::shared_ptr<BindGroupLayout> layout, detail::HandleList uses,
            Bound bound = {})
      : HALResource(std::move(hal), std::move(device), "bind group", std::move(uses)),
        layout_(std::move(layout)), bound_(std::move(bound)) {}
  const std::shared_ptr<BindGroupLayout>& Layout() const { return layout_; }
  const std::vector<DynamicRange>& DynamicRanges() const { return bound_.dynamic; }
  const auto& BufferSizes() const { return bound_.buffers; }
  const std::vector<std::shared_ptr<TextureView>>& Views() const { return bound_.views; }

 private:
  std::shared_ptr<BindGroupLayout> layout_;
  Bound bound_;
};

// A buffer a pipeline's shaders read: the bytes its binding must hold at a draw or
// dispatch.
struct BindingMinimum {
  uint32_t group = 0;
  uint32_t binding = 0;
  uint64_t size = 0;
};

// What a render pass checks against: the pipeline's targets and vertex layouts.
struct RenderPipelineState {
  uint32_t bindGroupCount = 0;
  BindGroupLayoutList bindGroupLayouts;
  uint32_t requiredVertexBuffers = 0;
  std::vector<proxel::VertexBufferLayout> vertexBuffers;
  std::vector<proxel::TextureFormat> colorFormats;  // Undefined for a hole
  proxel::TextureFormat depthFormat{};
  uint32_t sampleCount = 1;
  std::vector<BindingMinimum> bindingMinimums;
  // A strip pipeline's index format; DrawIndexed needs an index buffer of it.
  std::optional<proxel::IndexFormat> stripIndexFormat;
  // Whether draws write the depth or the stencil aspect, which a read-only attachment
  // forbids.
  bool writesDepth = false;
  bool writesStencil = false;
};

class RenderPipeline : public HALResource<RenderPipeline, hal::RenderPipeline> {
 public:
  // `layout`: the pipeline layout's handle, or null.
  RenderPipeline(std::shared_ptr<hal::RenderPipeline> hal, std::shared_ptr<Device> device,
                 RenderPipelineState state, detail::HandleRef layout)
      : HALResource(std::move(hal), std::move(device), "render pipeline", {std::move(layout)}),
        state_(std::move(state)) {}
  const RenderPipelineState& State() const { return state_; }

 private:
  RenderPipelineState state_;
};

class ComputePipeline : public HALResource<ComputePipeline, hal::ComputePipeline> {
 public:
  // `layout`: the pipeline layout's handle, or null.
  ComputePipeline(std::shared_ptr<hal::ComputePipeline> hal, std::shared_ptr<Device> device,
                  uint32_t count, BindGroupLayoutList layouts, detail::HandleRef layout,
                  std::vector<BindingMinimum> minimums = {})
      : HALResource(std::move(hal), std::move(device), "compute pipeline", {std::move(layout)}),
        count_(count), layouts_(std::move(layouts)), minimums_(std::move(minimums)) {}
  uint32_t bindGroupCount() const { return count_; }
  const BindGroupLayoutList& bindGroupLayouts() const { return layouts_; }
  const std::vector<BindingMinimum>& bindingMinimums() const { return minimums_; }

 private:
  uint32_t count_;
  BindGroupLayoutList layouts_;
  std::vector<BindingMinimum> minimums_;
};

class Fence : public HALResource<Fence, hal::Fence> {
 public:
  using HALResource::HALResource;
};

// ---------------------------------------------------------------------------------------
// Command encoding.

class CommandBuffer {
 public:
  // `used`: what the recording uses, kept until the buffer is freed.
  CommandBuffer(core::CoreCommandBuffer core, std::shared_ptr<Device> device,
                detail::UseList used)
      : core_(std::move(core)), device_(std::move(device)), used_(std::move(used)) {}
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // Finished until submitted, then Consumed.
  core::CommandEncoderStatus Status() const { return status_; }
  bool freed() const { return freed_; }

 private:
  friend class Queue;
  friend class Device;
  // Frees the HAL buffer once and lets go of what it used.
  void free(hal::Device& device);

  core::CoreCommandBuffer core_;
  std::shared_ptr<Device> device_;
  detail::UseList used_;
  core::CommandEncoderStatus status_ = core::CommandEncoderStatus::Finished;
  // Atomic: the device sweeps its list of buffers on other threads.
  std::atomic<bool> freed_{false};
};

class CommandEncoder : public std::enable_shared_from_this<CommandEncoder> {
 public:
  CommandEncoder(std::shared_ptr<core::CoreCommandEncoder> core, std::shared_ptr<Device> device)
      : core_(std::move(core)), device_(std::move(device)) {}
  CommandEncoder(const CommandEncoder&) = delete;
  CommandEncoder& operator=(const CommandEncoder&) = delete;
  // An encoder dropped unfinished gives its HAL recording back.
  ~CommandEncoder();

  // Encoder and pass calls return nothing: a refused call records why on the encoder,
  // whose Finish then fails naming the first refusal.
  //
  // BeginRenderPass: at least one attachment, at most MaxColorAttachments colour ones;
  // views with RenderAttachment usage, all of one size, each of one mip level and one
  // layer and not 3D; colour views of colour-renderable formats with defined load and
  // store operations; a resolve target only for a multisampled colour view, a
  // single-sampled other view of the same format and size; a depth-stencil view of a
  // depth or stencil format, with both operations for each aspect that it has and writes
  // and none for one it lacks or only reads. A null `desc` has no attachment.
  base::Result<std::shared_ptr<RenderPassEncoder>> BeginRenderPass(
      const RenderPassDescriptor* desc);
  base::Result<std::shared_ptr<ComputePassEncoder>> BeginComputePass(
      const ComputePassDescriptor* desc);
  // CopyBufferToBuffer: CopySrc and CopyDst usages; ranges inside both buffers; offsets
  // and size multiples of 4; no overlap within one buffer; no pass open.
  void CopyBufferToBuffer(const std::shared_ptr<Buffer>& src, uint64_t src_offset,
                          const std::shared_ptr<Buffer>& dst, uint64_t dst_offset,
                          uint64_t size);
  // CopyTextureToBuffer: CopySrc and CopyDst usages; a single-sampled source; a copyable
  // aspect (not Depth24Plus depth, one aspect of a depth-stencil format); each region
  // inside its mip level; BytesPerRow 0 only for a single row, else at least a row and a
  // whole number of texels; RowsPerImage 0 (the height) or at least the height; the
  // buffer holding the footprint, its offset a whole texel (a multiple of 4 for depth and
  // stencil); no pass open. A texel of the stencil aspect is one byte, of Depth16Unorm
  // depth two, of the other depths four (a combined format's depth without its stencil).
  // A compressed format copies whole blocks: origin and size multiples of the block's
  // width and height, reaching at most the level's size rounded up to whole blocks;
  // BytesPerRow a whole number of blocks, RowsPerImage and the footprint in rows of
  // blocks, the offset a whole block.
  void CopyTextureToBuffer(const std::shared_ptr<Texture>& src, const std::shared_ptr<Buffer>& dst,
                           std::span<const BufferTextureCopy> regions);
  void TransitionTextures(std::span<const TextureBarrier> barriers);
  void DiscardEncoding();
  base::Result<std::shared_ptr<CommandBuffer>> Finish();

  const std::shared_ptr<core::CoreCommandEncoder>& Core() const { return core_; }
  // Puts the encoder into its error state with `err`.
  void record(base::Error err) const;
  // Keeps `h` (may be null) alive until the command buffer is freed; records a refusal
  // and returns false when it, or something it uses, was destroyed.
  bool use(std::string_view method, const detail::HandleRef& h);

 private:
  // The HAL encoder for an out-of-pass command, or null after recording why not.
  std::shared_ptr<hal::CommandEncoder> outOfPass(std::string_view method) const;
  // Whether no pass is open and the encoder still records; records why not for a pass.
  bool recording(std::string_view method) const;

  friend class RenderPassEncoder;
  friend class ComputePassEncoder;

  std::shared_ptr<core::CoreCommandEncoder> core_;
  std::shared_ptr<Device> device_;
  detail::UseList used_;
  bool released_ = false;
};

// The bind-group layouts a pipeline expects against those last set, per slot.
class binder {
 public:
  void loadExpectations(const BindGroupLayoutList& layouts);
  // Sets the group at `index`; false, changing nothing, when it is the one set there.
  bool assign(uint32_t index, std::shared_ptr<BindGroup> group);
  // The group set at `index`, or null.
  const BindGroup* at(uint32_t index) const {
    return index < MaxBindGroups ? groups_[index].get() : nullptr;
  }
  std::optional<base::Error> checkCompatibility() const;
  // Whether every buffer the pipeline's shaders read is bound with at least the bytes
  // they read.
  std::optional<base::Error> checkMinimums(const std::vector<BindingMinimum>& minimums) const;
  // Whether a buffer that a group below `groups` binds writable is also read in the same
  // draw or dispatch: by another binding or as one of `reads` (vertex and index buffers).
  std::optional<base::Error> checkUsageConflicts(uint32_t groups,
                                                 std::span<const core::Buffer* const> reads) const;

 private:
  std::array<std::shared_ptr<BindGroup>, MaxBindGroups> groups_;
  std::array<std::shared_ptr<BindGroupLayout>, MaxBindGroups> assigned_;
  std::array<std::shared_ptr<BindGroupLayout>, MaxBindGroups> expected_;
  uint32_t maxSlots_ = 0;
};

class RenderPassEncoder {
 public:
  // The attachments' formats and sample count, for pipeline checks.
  struct Targets {
    std::vector<proxel::TextureFormat> colorFormats;
    proxel::TextureFormat depthFormat{};
    uint32_t sampleCount = 1;
    // Aspects of the depth-stencil attachment the pass only reads: no pipeline may write them.
    bool depthReadOnly = false;
    bool stencilReadOnly = false;
    // The attachments the pass writes, which its bind groups may not also bind.
    std::vector<std::shared_ptr<TextureView>> written;
    Extent3D size{};  // the attachments' size, which scissor rectangles stay inside
  };
  RenderPassEncoder(std::shared_ptr<core::CoreRenderPassEncoder> core,
                    std::shared_ptr<CommandEncoder> encoder, Targets targets);

  // Every call on an ended pass is refused, End included. End after the device's
  // release returns ErrReleased.
  //
  // SetPipeline: colour formats, depth format and sample count of the pass's attachments;
  // no depth or stencil writes into an aspect the pass holds read-only.
  void SetPipeline(const std::shared_ptr<RenderPipeline>& pipeline);
  // SetBindGroup: an index below MaxBindGroups, whatever the current pipeline's layout
  // holds; one dynamic offset per dynamic entry, each a multiple of the device's uniform
  // or storage offset alignment, keeping its binding inside its buffer; no view of a
  // texture the pass writes as an attachment.
  void SetBindGroup(uint32_t index, const std::shared_ptr<BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets = {});
  // SetVertexBuffer: a slot below MaxVertexBuffers, Vertex usage, an offset inside the
  // buffer and a multiple of 4.
  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer, uint64_t offset);
  // SetIndexBuffer: Uint16 or Uint32, Index usage, an offset inside the buffer and a
  // multiple of the index size.
  void SetIndexBuffer(const std::shared_ptr<Buffer>& buffer, proxel::IndexFormat format,
                      uint64_t offset);
  // SetViewport: finite values, width and height above 0 and within
  // MaxTextureDimension2D, x and y from -2 to 2 times it, 0 <= min_depth <= max_depth <= 1.
  void SetViewport(float x, float y, float width, float height, float min_depth,
                   float max_depth);
  // SetScissorRect: the rectangle inside the attachments.
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void SetStencilReference(uint32_t reference);
  // Draw: a pipeline set; every group it uses set with a compatible layout, binding at
  // least what its shaders read; its vertex buffers set and holding the vertices and
  // instances drawn; no buffer bound writable and also read (by another binding or as a
  // vertex buffer) in the draw.
  void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
            uint32_t first_instance);
  // DrawIndexed: as Draw, and an index buffer set, holding the indices drawn, of the
  // pipeline's strip index format when it has one.
  void DrawIndexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                   int32_t base_vertex, uint32_t first_instance);
  base::Status End();

 private:
  struct BoundBuffer {
    uint64_t size = 0;  // bytes from the offset to the end
    bool set = false;
    const core::Buffer* buffer = nullptr;
  };
  // False, after recording why on the encoder, when the pass has ended.
  bool open(std::string_view method);
  bool validateDrawState(std::string_view method);
  // Whether `count` elements from `first` of every slot stepping by `mode` fit.
  bool checkVertexRange(std::string_view method, proxel::VertexStepMode mode, uint64_t first,
                        uint64_t count);

  std::shared_ptr<core::CoreRenderPassEncoder> core_;
  std::shared_ptr<CommandEncoder> encoder_;
  Targets targets_;
  bool pipelineSet_ = false;
  strova::binder binder_;
  std::shared_ptr<RenderPipeline> pipeline_;
  std::vector<BoundBuffer> vertexBuffers_;
  BoundBuffer indexBuffer_;
  proxel::IndexFormat indexFormat_{};
  // The draw kinds (1: Draw, 2: DrawIndexed) whose state checks passed since the
  // pipeline, a group or a vertex or index buffer last changed: draws in between pay them
  // once.
  uint8_t checkedDraws_ = 0;
  // The vertex and index buffers a draw reads, kept to be filled again at the next check.
  std::vector<const core::Buffer*> reads_;
  // How many vertices and instances (counted from 0) every bound vertex buffer holds for
  // the pipeline, known since the pipeline or a vertex buffer last changed: a draw within
  // them needs no look at each slot.
  std::array<uint64_t, 2> fits_{};
  bool fitsKnown_ = false;
};

class ComputePassEncoder {
 public:
  ComputePassEncoder(std::shared_ptr<core::CoreComputePassEncoder> core,
                     std::shared_ptr<CommandEncoder> encoder)
      : core_(std::move(core)), encoder_(std::move(encoder)) {}

  // As for a render pass: every call on an ended pass is refused, End included, and
  // SetBindGroup checks what RenderPassEncoder.SetBindGroup does.
  void SetPipeline(const std::shared_ptr<ComputePipeline>& pipeline);
  void SetBindGroup(uint32_t index, const std::shared_ptr<BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets = {});
  // Dispatch: a pipeline set; its groups set, compatible and large enough; counts within
  // MaxComputeWorkgroupsPerDimension; no buffer bound both writable and read-only.
  void Dispatch(uint32_t x, uint32_t y, uint32_t z);
  base::Status End();

 private:
  // False, after recording why on the encoder, when the pass has ended.
  bool open(std::string_view method);

  std::shared_ptr<core::CoreComputePassEncoder> core_;
  std::shared_ptr<CommandEncoder> encoder_;
  bool pipelineSet_ = false;
  strova::binder binder_;
  std::shared_ptr<ComputePipeline> pipeline_;
  // The state checks passed since the pipeline or a group last changed.
  bool checkedDispatch_ = false;
};

// ---------------------------------------------------------------------------------------
// Queue.

class Queue {
 public:
  Queue(std::shared_ptr<hal::Queue> hal, std::shared_ptr<hal::Device> hal_device,
        std::shared_ptr<hal::Fence> fence, std::shared_ptr<core::Device> device)
      : hal_(std::move(hal)), halDevice_(std::move(hal_device)), fence_(std::move(fence)),
        device_(std::move(device)) {}

  // Submits, waits up to defaultSubmitTimeout and frees the buffers. Checks that each
  // buffer is present, finished, of this device, given once, not yet submitted and uses
  // nothing destroyed and no mapped buffer. A submission consumes its buffers whether it
  // is accepted or refused: none is submitted twice. An empty list is valid and has
  // nothing to wait for.
  base::Status Submit(const std::vector<std::shared_ptr<CommandBuffer>>& buffers);
  // Submits with `fence` (may be null) signalled to `value`; the caller waits and frees.
  // Checked and consumed as Submit.
  base::Status SubmitWithFence(const std::vector<std::shared_ptr<CommandBuffer>>& buffers,
                               const std::shared_ptr<Fence>& fence, uint64_t value);
  // WriteBuffer: CopyDst usage; not mapped; the bytes inside the buffer; offset and size
  // multiples of 4.
  base::Status WriteBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                           std::span<const uint8_t> data);
  base::Status ReadBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                          std::span<uint8_t> data);
  // WriteTexture: CopyDst usage; a colour format (depth and stencil come from passes)
  // and its All aspect; the region inside its mip level; BytesPerRow and RowsPerImage as
  // for CopyTextureToBuffer, except that rows may start anywhere (no whole number of
  // texels apart, at any offset; a compressed format's rows are still whole blocks
  // apart); the footprint inside `data`.
  base::Status WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data,
                            const ImageDataLayout* layout, const Extent3D* size);

 private:
  friend class Device;
  friend class Surface;
  // The HAL buffers of a submission: a view of a single buffer's own, else a list.
  struct RawBuffers {
    std::vector<std::shared_ptr<hal::CommandBuffer>> list;
    std::span<const std::shared_ptr<hal::CommandBuffer>> all;
  };
  // Marks `buffers` consumed, then, when they pass `check`, gives their HAL buffers in
  // `out`.
  base::Status take(const std::vector<std::shared_ptr<CommandBuffer>>& buffers, RawBuffers& out);
  // Why `buffers` may not be submitted; none when they may.
  base::Status check(const std::vector<std::shared_ptr<CommandBuffer>>& buffers) const;
  base::Status usable() const;

  std::shared_ptr<hal::Queue> hal_;
  std::shared_ptr<hal::Device> halDevice_;
  std::shared_ptr<hal::Fence> fence_;
  std::atomic<uint64_t> fenceValue_{0};
  // Held from taking a fence value to handing the work to the HAL, so that submissions
  // from several threads reach the fence in the order of their values: a later value
  // signalled first would be lowered again by the earlier one, and its waiter time out.
  std::mutex submitMu_;
  std::shared_ptr<core::Device> device_;
};

// ---------------------------------------------------------------------------------------
// Surfaces.

class Surface : public std::enable_shared_from_this<Surface> {
 public:
  Surface(std::shared_ptr<core::Surface> core, std::shared_ptr<Instance> instance)
      : core_(std::move(core)), instance_(std::move(instance)) {}
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface() { Release(); }

  base::Status Configure(const std::shared_ptr<Device>& device,
                         const SurfaceConfiguration* config);
  struct Frame {
    std::shared_ptr<SurfaceTexture> Texture;
    bool Suboptimal = false;
  };
  base::Result<Frame> GetCurrentTexture();
  base::Status Present(const std::shared_ptr<SurfaceTexture>& texture);
  void Unconfigure();
  void DiscardTexture();
  // Null after Release.
  std::shared_ptr<hal::Surface> HAL() const;
  // Gives back an acquired texture and unconfigures while the device lives, then
  // destroys the HAL surface.
  void Release();
  bool released() const { return released_; }

 private:
  friend class Device;
  std::shared_ptr<core::Surface> core_;
  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Device> device_;
  SurfaceConfiguration config_;
  bool released_ = false;
};

class SurfaceTexture {
 public:
  SurfaceTexture(std::shared_ptr<hal::SurfaceTexture> hal, std::shared_ptr<Surface> surface,
                 std::shared_ptr<Device> device, Extent3D size, proxel::TextureFormat format)
      : hal_(std::move(hal)), surface_(std::move(surface)), device_(std::move(device)),
        size_(size), format_(format) {}
  // `desc` may be null: the backend's defaults.
  base::Result<std::shared_ptr<TextureView>> CreateView(const TextureViewDescriptor* desc);
  const std::shared_ptr<hal::SurfaceTexture>& HAL() const { return hal_; }

 private:
  std::shared_ptr<hal::SurfaceTexture> hal_;
  std::shared_ptr<Surface> surface_;
  std::shared_ptr<Device> device_;
  Extent3D size_;
  proxel::TextureFormat format_;
};

}  // namespace strova
