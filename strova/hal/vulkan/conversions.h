// Conversions from the WebGPU vocabulary to Vulkan values, shared by the backend.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proxel/types.h"
#include "strova/hal/hal.h"
#include "strova/hal/vulkan/vk/types.h"

namespace strova::hal::vulkan {

// Whether a usage set (a buffer's or a texture's) has any of the usages in bit.
template <class Usage>
bool Has(Usage usage, Usage bit) {
  return (static_cast<uint64_t>(usage) & static_cast<uint64_t>(bit)) != 0;
}

// The Vulkan format with the same components, order, widths and encoding; nullopt for
// formats Vulkan has no equal of (Undefined and the 16-bit normalised ones).
std::optional<vk::Format> TextureFormatToVk(proxel::TextureFormat format);
vk::Format VertexFormatToVk(proxel::VertexFormat format);
vk::CompareOp CompareFunctionToVk(proxel::CompareFunction compare);
vk::StencilOpState StencilFaceStateToVk(const StencilFaceState& face);
bool IsDepthStencilFormat(proxel::TextureFormat format);
// The clear value of a colour attachment of `format`: integer formats read the union as
// integers, so their channels are converted (saturating) rather than passed as float bits.
vk::ClearValue ColourClearToVk(const proxel::Color& colour, proxel::TextureFormat format);
// The aspects a view of `format` covers for `aspect` (Undefined and All: every aspect
// the format has).
vk::Flags TextureAspectToVk(proxel::TextureAspect aspect, proxel::TextureFormat format);
vk::Flags BufferUsageToVk(proxel::BufferUsage usage);
vk::Flags TextureUsageToVk(proxel::TextureUsage usage, proxel::TextureFormat format);
vk::Flags ShaderStagesToVk(proxel::ShaderStage stages);

// The copy footprint of a format: bytes of one block of Width x Height texels (1 x 1 for
// uncompressed formats; the stencil-only copy size for Stencil8, 4 bytes for the 24-bit
// depth formats). Bytes is 0 for Undefined and unknown values.
struct TexelBlock {
  uint32_t Bytes = 0;
  uint32_t Width = 1;
  uint32_t Height = 1;
};
TexelBlock TexelBlockOf(proxel::TextureFormat format);

// The device feature a SPIR-V module's capabilities need and the device lacks, by its
// Vulkan name ("sampleRateShading"); nullopt when the enabled features cover them all.
// Only the module's leading OpCapability instructions are read. demoteToHelper tells
// whether the device enabled shaderDemoteToHelperInvocation.
std::optional<std::string_view> MissingShaderFeature(std::span<const uint32_t> words,
                                                     const vk::PhysicalDeviceFeatures& features,
                                                     bool demoteToHelper = false);

// Whether a SPIR-V module declares a sampled (or maybe sampled) 1D image type: its
// samplers must not filter with anisotropy (see Sampler), and without a compiler's view of
// the module every sampler of its pipelines is taken to sample it.
bool DeclaresSampledOneDImage(std::span<const uint32_t> words);

// "VK_ERROR_OUT_OF_DEVICE_MEMORY" and its kin; VK_ERROR_UNKNOWN for codes without a name.
std::string_view ResultToString(int32_t code);

// A failed Vulkan operation: "<op> failed: <result name>".
class VkError : public base::ErrorNode {
 public:
  VkError(int32_t code, std::string op) : code_(code), op_(std::move(op)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*vulkan.vkError"; }
  int32_t code() const { return code_; }

 private:
  int32_t code_;
  std::string op_;
};

}  // namespace strova::hal::vulkan
