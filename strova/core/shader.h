// Shader modules in the core: WGSL is compiled once, at module creation, with the
// project's compiler (parse, lower, validate), whatever the backend, and what the module
// declares is kept as a reflection that pipelines are checked against before any
// backend sees them.
//
//   auto r = core::ReflectWGSL(source);  // fails with the compiler's message
//   if (auto err = core::CheckStage(**r, "vs", proxel::ShaderStage::Vertex, groups, &buffers))
//     ... refuse the pipeline with *err ...
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxel/records.h"
#include "proxel/types.h"

namespace strova::core {

// What a resource variable needs from its bind-group layout entry.
enum class ResourceKind : uint8_t {
  UniformBuffer,
  StorageBuffer,
  Sampler,
  ComparisonSampler,
  SampledTexture,  // float, sint or uint texels
  DepthTexture,
  StorageTexture,
};

// The scalar kind of a vertex input or a sampled texture's texels.
enum class NumberKind : uint8_t { Float, Sint, Uint, Other };

struct ResourceUse {
  uint32_t Group = 0;
  uint32_t Binding = 0;
  std::string Name;
  ResourceKind Kind{};
  NumberKind Texel = NumberKind::Float;  // sampled textures only
  bool Multisampled = false;             // textures only
  proxel::TextureViewDimension Dimension{};  // textures only
  // Storage textures only: the declared format (Undefined for one that is no storage
  // format) and access.
  proxel::TextureFormat StorageFormat{};
  proxel::StorageTextureAccess Access{};
  // Buffers only: the bytes the declared type spans, with one element for a runtime-sized
  // array; a smaller binding leaves reads past its end undefined.
  uint64_t MinBindingSize = 0;
};

// A texture and the sampler a sampling call reads it with, by group and binding.
struct SampledPair {
  uint32_t TextureGroup = 0;
  uint32_t TextureBinding = 0;
  uint32_t SamplerGroup = 0;
  uint32_t SamplerBinding = 0;
};

struct VertexInput {
  uint32_t Location = 0;
  NumberKind Kind = NumberKind::Float;
};

// A user-defined value that the vertex stage passes to the fragment stage.
struct InterStageValue {
  uint32_t Location = 0;
  NumberKind Kind = NumberKind::Float;
  uint32_t Components = 1;    // 1 for a scalar
  std::string Interpolation;  // "perspective, center", "linear, sample", "flat", ...
};

struct EntryPointReflection {
  std::string Name;
  proxel::ShaderStage Stage{};
  // The resources the entry point reaches, directly or through the functions it calls.
  std::vector<ResourceUse> Resources;
  std::vector<SampledPair> Sampled;  // pairs of bound globals sampled together
  std::vector<VertexInput> Inputs;  // vertex stage only
  std::vector<VertexInput> Outputs;     // fragment stage only: the @location results
  // Vertex stage: its @location results; fragment stage: its @location inputs.
  std::vector<InterStageValue> InterStage;
  std::array<uint32_t, 3> Workgroup{};  // compute stage only
  // The workgroup variables the entry point reaches: the sum of their sizes, each rounded
  // up to 16 bytes, as MaxComputeWorkgroupStorageSize counts them.
  uint64_t WorkgroupStorageSize = 0;
};

struct ShaderReflection {
  std::vector<EntryPointReflection> EntryPoints;
  std::vector<std::string> Extensions;  // what the module's "enable" directives name
};

// Compiles `source`; a module that does not parse, lower or validate is refused with the
// compiler's message (line and column where the compiler knows them).
base::Result<std::shared_ptr<const ShaderReflection>> ReflectWGSL(std::string_view source);

// The entry point `entry` of `stage` (an empty name: the stage's only one), or null.
const EntryPointReflection* FindEntryPoint(const ShaderReflection& module, std::string_view entry,
                                           proxel::ShaderStage stage);

// Checks a compute entry point's @workgroup_size against the device's
// MaxComputeWorkgroupSizeX/Y/Z and MaxComputeInvocationsPerWorkgroup, and its workgroup
// variables against MaxComputeWorkgroupStorageSize. None when it fits.
std::optional<base::Error> CheckWorkgroup(const EntryPointReflection& ep,
                                          const proxel::Limits& limits);

// Checks the fragment stage's @location inputs against the vertex stage's outputs: each
// input has an output at its location of the same type and interpolation. None when they
// match.
std::optional<base::Error> CheckInterStage(const EntryPointReflection& vertex, const EntryPointReflection& fragment);

// Checks a fragment entry point's @location outputs against the colour targets' formats:
// each output's number kind is the kind its target's format stores (float for the
// normalised and float formats), and a target without an output is written as zero.
// None when they fit.
std::optional<base::Error> CheckFragmentOutputs(
    const EntryPointReflection& ep, const std::vector<proxel::ColorTargetState>& targets);

// Checks entry point `entry` of `stage` against the pipeline's bind-group layouts (one
// list of entries per group) and, for the vertex stage, its vertex buffers: every
// resource it uses is in the layout, of a fitting type and view dimension and visible to
// the stage, a storage texture's of the entry's format and access, a buffer's layout entry asks no
// smaller minimum binding size than the shader, and no Filtering sampler samples an
// UnfilterableFloat or Depth texture; every vertex input is provided with a format of the same
// number kind. None when it fits.
std::optional<base::Error> CheckStage(
    const ShaderReflection& module, std::string_view entry, proxel::ShaderStage stage,
    const std::vector<const std::vector<proxel::BindGroupLayoutEntry>*>& groups,
    const std::vector<proxel::VertexBufferLayout>* vertex_buffers);

}  // namespace strova::core
