// Shader modules and pipelines. WGSL is compiled to SPIR-V once, when the module is
// made; pipelines take viewport, scissor, blend constants and stencil reference as
// dynamic state, so one pipeline serves every target size.
#pragma once

#include <memory>

#include "strova/hal/hal.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/vk/types.h"

namespace strova::hal::vulkan {

class Device;

class ShaderModule final : public hal::ShaderModule, public std::enable_shared_from_this<ShaderModule> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<ShaderModule>; }
  vk::ShaderModule Handle() const { return handle_; }

 private:
  friend class Device;
  vk::ShaderModule handle_ = 0;
  // Bit g: the module samples a 1D texture with a sampler of bind group g (WGSL modules
  // only: nothing is known of SPIR-V given as it is).
  uint32_t one_d_sampler_groups_ = 0;
  std::weak_ptr<Device> device_;
};

// What render and compute pipelines share: the pipeline, the layout it was made with
// (kept alive with the pipeline) and the bind groups that layout takes.
template <class HalPipeline>
class PipelineRecord : public HalPipeline {
 public:
  vk::Pipeline Handle() const { return handle_; }
  vk::PipelineLayout Layout() const { return layout_ != nullptr ? layout_->Get() : 0; }
  // Bind groups the layout takes (sets 0 .. SetCount-1).
  uint32_t SetCount() const { return set_count_; }
  // Bit g: the shaders sample a 1D texture with a sampler of group g, which is bound as
  // its set for 1D textures (BindGroup::IsotropicHandle) when it has one.
  uint32_t IsotropicSets() const { return isotropic_sets_; }

 protected:
  friend class Device;
  vk::Pipeline handle_ = 0;
  std::shared_ptr<PipelineLayoutHandle> layout_;
  uint32_t set_count_ = 0;
  uint32_t isotropic_sets_ = 0;
  std::weak_ptr<Device> device_;
};

class RenderPipeline final : public PipelineRecord<hal::RenderPipeline>,
                             public std::enable_shared_from_this<RenderPipeline> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<RenderPipeline>; }
};

class ComputePipeline final : public PipelineRecord<hal::ComputePipeline>,
                              public std::enable_shared_from_this<ComputePipeline> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<ComputePipeline>; }
};

}  // namespace strova::hal::vulkan
