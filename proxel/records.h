// WebGPU records passed by value between the public interface, the core, the HAL
// backends, the accelerators and the framework: limits, features, adapter facts, binding
// layouts and resources, pipeline states and the creation records the core and HAL share.
//
//   proxel::DeviceDescriptor desc = proxel::DefaultDeviceDescriptor();
//   desc.RequiredFeatures.push_back(proxel::Feature::ShaderF16);
//
// Records are plain values. Scalar fields start at zero (the "not given" value of their
// enumerations); an absent reference is an empty std::optional. Field types are written
// with their namespace where a field shares its type's name.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proxel/types.h"

namespace proxel {

// Device limits: the 31 WebGPU limits in WebGPU order, then two of our own. A
// default-constructed Limits is all zeros, not the default set; use DefaultLimits().
struct Limits {
  uint32_t MaxTextureDimension1D = 0;
  uint32_t MaxTextureDimension2D = 0;
  uint32_t MaxTextureDimension3D = 0;
  uint32_t MaxTextureArrayLayers = 0;
  uint32_t MaxBindGroups = 0;
  uint32_t MaxBindGroupsPlusVertexBuffers = 0;
  uint32_t MaxBindingsPerBindGroup = 0;
  uint32_t MaxDynamicUniformBuffersPerPipelineLayout = 0;
  uint32_t MaxDynamicStorageBuffersPerPipelineLayout = 0;
  uint32_t MaxSampledTexturesPerShaderStage = 0;
  uint32_t MaxSamplersPerShaderStage = 0;
  uint32_t MaxStorageBuffersPerShaderStage = 0;
  uint32_t MaxStorageTexturesPerShaderStage = 0;
  uint32_t MaxUniformBuffersPerShaderStage = 0;
  uint64_t MaxUniformBufferBindingSize = 0;
  uint64_t MaxStorageBufferBindingSize = 0;
  uint32_t MinUniformBufferOffsetAlignment = 0;
  uint32_t MinStorageBufferOffsetAlignment = 0;
  uint32_t MaxVertexBuffers = 0;
  uint64_t MaxBufferSize = 0;
  uint32_t MaxVertexAttributes = 0;
  uint32_t MaxVertexBufferArrayStride = 0;
  uint32_t MaxInterStageShaderVariables = 0;
  uint32_t MaxColorAttachments = 0;
  uint32_t MaxColorAttachmentBytesPerSample = 0;
  uint32_t MaxComputeWorkgroupStorageSize = 0;
  uint32_t MaxComputeInvocationsPerWorkgroup = 0;
  uint32_t MaxComputeWorkgroupSizeX = 0;
  uint32_t MaxComputeWorkgroupSizeY = 0;
  uint32_t MaxComputeWorkgroupSizeZ = 0;
  uint32_t MaxComputeWorkgroupsPerDimension = 0;
  uint32_t MaxPushConstantSize = 0;
  uint32_t MaxNonSamplerBindings = 0;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// The published WebGPU default limits, no push constants and 1000000 non-sampler
// bindings.
Limits DefaultLimits();

// A set of Feature bits, bit for bit; only the low twenty bits have meaning.
struct Features {
  uint64_t Bits = 0;

  constexpr Features() = default;
  constexpr explicit Features(uint64_t bits) : Bits(bits) {}

  constexpr bool IsEmpty() const { return Bits == 0; }
  // True when the set and `f` have a bit in common.
  constexpr bool Contains(Feature f) const { return (Bits & base::ToUnderlying(f)) != 0; }
  constexpr void Insert(Feature f) { Bits |= base::ToUnderlying(f); }
  // Number of bits set, undefined ones included.
  constexpr int64_t Count() const { return std::popcount(Bits); }

  friend constexpr bool operator==(Features, Features) = default;
};

struct AdapterInfo {
  std::string Name;
  std::string Vendor;
  uint32_t VendorID = 0;  // PCI vendor id, 0 where none
  uint32_t DeviceID = 0;  // PCI device id, 0 where none
  proxel::DeviceType DeviceType{};
  std::string Driver;
  std::string DriverInfo;
  proxel::Backend Backend{};
};

struct BufferBindingLayout {
  BufferBindingType Type{};
  bool HasDynamicOffset = false;
  uint64_t MinBindingSize = 0;  // 0: no minimum
};

struct SamplerBindingLayout {
  SamplerBindingType Type{};
};

struct TextureBindingLayout {
  TextureSampleType SampleType{};
  TextureViewDimension ViewDimension{};
  bool Multisampled = false;
};

struct StorageTextureBindingLayout {
  StorageTextureAccess Access{};
  TextureFormat Format{};
  TextureViewDimension ViewDimension{};
};

// One binding of a bind-group layout. Exactly one of the four layouts is set; backends
// test them in field order and take the first that is set.
struct BindGroupLayoutEntry {
  uint32_t Binding = 0;
  ShaderStage Visibility{};
  std::optional<BufferBindingLayout> Buffer;
  std::optional<SamplerBindingLayout> Sampler;
  std::optional<TextureBindingLayout> Texture;
  std::optional<StorageTextureBindingLayout> StorageTexture;
};

// Binding resources name backend objects by the number their NativeHandle gives.
struct BufferBinding {
  uintptr_t Buffer = 0;
  uint64_t Offset = 0;  // bytes
  uint64_t Size = 0;    // bytes; 0 binds from Offset to the end of the buffer
};

struct SamplerBinding {
  uintptr_t Sampler = 0;
};

struct TextureViewBinding {
  uintptr_t TextureView = 0;
};

// The closed set of resources a bind-group entry can carry.
using BindingResource = std::variant<BufferBinding, SamplerBinding, TextureViewBinding>;

// One bind-group entry as it reaches a backend.
struct BindGroupEntry {
  uint32_t Binding = 0;
  BindingResource Resource;
};

struct VertexAttribute {
  VertexFormat Format{};
  uint64_t Offset = 0;  // bytes from the element start
  uint32_t ShaderLocation = 0;
};

struct VertexBufferLayout {
  uint64_t ArrayStride = 0;  // bytes between consecutive elements
  VertexStepMode StepMode{};
  std::vector<VertexAttribute> Attributes;
};

struct BlendComponent {
  BlendFactor SrcFactor{};
  BlendFactor DstFactor{};
  BlendOperation Operation{};
};

struct BlendState {
  BlendComponent Color;
  BlendComponent Alpha;
};

struct ColorTargetState {
  TextureFormat Format{};
  std::optional<BlendState> Blend;  // empty: the source replaces the target
  ColorWriteMask WriteMask{};
};

struct PrimitiveState {
  PrimitiveTopology Topology{};
  std::optional<IndexFormat> StripIndexFormat;  // empty when strips are not indexed
  proxel::FrontFace FrontFace{};
  proxel::CullMode CullMode{};
  bool UnclippedDepth = false;
};

struct MultisampleState {
  uint32_t Count = 0;  // samples per pixel
  uint64_t Mask = 0;   // sample mask
  bool AlphaToCoverageEnabled = false;
};

// A clear colour.
struct Color {
  double R = 0;
  double G = 0;
  double B = 0;
  double A = 0;
};

struct Extent3D {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t DepthOrArrayLayers = 0;
};

struct InstanceDescriptor {
  proxel::Backends Backends{};
  InstanceFlags Flags{};
  proxel::Dx12ShaderCompiler Dx12ShaderCompiler{};
  proxel::GLBackend GLBackend{};
};

struct RequestAdapterOptions {
  proxel::PowerPreference PowerPreference{};
  bool ForceFallbackAdapter = false;
  uintptr_t CompatibleSurface = 0;  // surface handle, 0 for none
};

struct DeviceDescriptor {
  std::string Label;
  std::vector<Feature> RequiredFeatures;
  Limits RequiredLimits;
  proxel::MemoryHints MemoryHints{};
};

struct BufferDescriptor {
  std::string Label;
  uint64_t Size = 0;  // bytes
  BufferUsage Usage{};
  bool MappedAtCreation = false;
};

// An empty label, no required features, the default limits and MemoryHints::Performance.
DeviceDescriptor DefaultDeviceDescriptor();

}  // namespace proxel
