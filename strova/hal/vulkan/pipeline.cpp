/*
 * Turns portable descriptors into Vulkan shader modules, render pipelines and compute pipelines,
 * and destroys them again. A shader module is made first, from WGSL compiled here or from SPIR-V
 * as given; a pipeline then takes its modules and a layout, translates the fixed state and asks
 * the driver for the pipeline. Objects hold only a weak reference to their device, and a handle of
 * 0 marks one as destroyed, which the pipeline functions check before they use a module. Shader
 * modules are destroyed at once, while pipelines and layouts go through Retire, since submitted
 * work may still use them. Which bind groups sample 1D textures is found at module creation and
 * carried on into the pipeline.
 */
#include "strova/hal/vulkan/pipeline.h"

#include <string>
#include <vector>

#include "qelm/compiler.h"
#include "qelm/ir/sampled_pairs.h"
#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/render_pass.h"

namespace strova::hal::vulkan {
namespace {

// A factor without a case becomes One with no error, so a new proxel factor has to be added here
// or it blends wrongly in silence.
vk::BlendFactor BlendFactorToVk(proxel::BlendFactor f) {
  using F = proxel::BlendFactor;
  switch (f) {
    case F::Zero: return vk::BlendFactorZero;
    case F::One: return vk::BlendFactorOne;
    case F::Src: return vk::BlendFactorSrcColor;
    case F::OneMinusSrc: return vk::BlendFactorOneMinusSrcColor;
    case F::SrcAlpha: return vk::BlendFactorSrcAlpha;
    case F::OneMinusSrcAlpha: return vk::BlendFactorOneMinusSrcAlpha;
    case F::Dst: return vk::BlendFactorDstColor;
    case F::OneMinusDst: return vk::BlendFactorOneMinusDstColor;
    case F::DstAlpha: return vk::BlendFactorDstAlpha;
    case F::OneMinusDstAlpha: return vk::BlendFactorOneMinusDstAlpha;
    case F::SrcAlphaSaturated: return vk::BlendFactorSrcAlphaSaturate;
    case F::Constant: return vk::BlendFactorConstantColor;
    case F::OneMinusConstant: return vk::BlendFactorOneMinusConstantColor;
    default: return vk::BlendFactorOne;
  }
}

// Add has no case of its own: it and any unknown operation come out of the default.
vk::BlendOp BlendOperationToVk(proxel::BlendOperation op) {
  using O = proxel::BlendOperation;
  switch (op) {
    case O::Subtract: return vk::BlendOpSubtract;
    case O::ReverseSubtract: return vk::BlendOpReverseSubtract;
    case O::Min: return vk::BlendOpMin;
    case O::Max: return vk::BlendOpMax;
    default: return vk::BlendOpAdd;
  }
}

// Triangle lists, and any value not named here, take the default.
vk::PrimitiveTopology PrimitiveTopologyToVk(proxel::PrimitiveTopology t) {
  using T = proxel::PrimitiveTopology;
  switch (t) {
    case T::PointList: return vk::PrimitiveTopologyPointList;
    case T::LineList: return vk::PrimitiveTopologyLineList;
    case T::LineStrip: return vk::PrimitiveTopologyLineStrip;
    case T::TriangleStrip: return vk::PrimitiveTopologyTriangleStrip;
    default: return vk::PrimitiveTopologyTriangleList;
  }
}

vk::Flags CullModeToVk(proxel::CullMode m) {
  if (m == proxel::CullMode::Front) return vk::CullModeFrontBit;
  if (m == proxel::CullMode::Back) return vk::CullModeBackBit;
  return vk::CullModeNone;
}

// No translation by channel: the bits are passed on as they are, so proxel's channel bits must sit
// where Vulkan's do (R 1, G 2, B 4, A 8). Anything above is cut off, so 0x13 becomes 0x3, red and
// green.
vk::Flags ColorWriteMaskToVk(proxel::ColorWriteMask m) {
  return base::ToUnderlying(m) & (vk::ColorComponentRBit | vk::ColorComponentGBit | vk::ColorComponentBBit |
                                  vk::ColorComponentABit);
}

// Returns a pointer into the given string, so the string must outlive the Vulkan call that reads
// it. Callers pass the descriptor's own strings and never a temporary.
const char* EntryPoint(const std::string& name) { return name.empty() ? "main" : name.c_str(); }


}  // namespace

// The weak reference is cleared on destruction, so a second call, or one after the device is gone,
// does nothing. shared_from_this needs the object to be owned by a shared_ptr, as the ones from
// the Create functions are.
void ShaderModule::Destroy() {
  if (auto device = device_.lock()) device->DestroyShaderModule(shared_from_this());
}
void RenderPipeline::Destroy() {
  if (auto device = device_.lock()) device->DestroyRenderPipeline(shared_from_this());
}
void ComputePipeline::Destroy() {
  if (auto device = device_.lock()) device->DestroyComputePipeline(shared_from_this());
}

// Both kinds of source end up in words, and everything after the branch treats them alike. WGSL
// wins when a descriptor carries both.
base::Result<std::shared_ptr<hal::ShaderModule>> Device::CreateShaderModule(const ShaderModuleDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("shader module descriptor", "Vulkan", "CreateShaderModule");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  // Declared outside the branch because words may point into it, and the words must last until
  // vkCreateShaderModule has read them.
  std::vector<uint32_t> compiled;
  std::span<const uint32_t> words;
  uint32_t one_d_sampler_groups = 0;
  const bool wgsl = !desc->Source.WGSL.empty();
  if (wgsl) {
    qelm::CompileOptions options;
    options.SPIRVVersion = qelm::spirv::Version1_3;
    options.Debug = false;
    options.Validate = true;
    // The module does not know whether a point-list pipeline will use it.
    options.PointSize = true;
    options.DemoteToHelper = demote_to_helper_;
    options.UniformBufferStandardLayout = uniform_standard_layout_;
    qelm::ir::Module lowered;
    auto bytes = qelm::CompileWithOptions(desc->Source.WGSL, options, &lowered);
    if (!bytes) return base::Errorf("vulkan: qelm WGSL compilation failed: {}", bytes.error());
    for (const qelm::ir::SampledPair& p : qelm::ir::SampledPairs(lowered)) {
      // The mask has 32 bits, and a shift by 32 or more would be undefined, so higher groups are
      // not recorded. A 1D texture sampled with a sampler of group 2 sets bit 2, value 4.
      if (p.Dim == qelm::ir::ImageDimension::Dim1D && p.Sampler.Group < 32) one_d_sampler_groups |= 1u << p.Sampler.Group;
    }
    // SPIR-V is a stream of 32-bit words; without this check the division below would drop the odd
    // bytes.
    if (bytes->size() % 4 != 0) return base::NewError("vulkan: qelm output size not aligned to 4 bytes");
    compiled.resize(bytes->size() / 4);
    for (size_t i = 0; i < compiled.size(); ++i) {
      const uint8_t* b = bytes->data() + 4 * i;
      // Puts the word together low byte first, whatever the byte order or alignment of the host:
      // the bytes 03 02 23 07 give 0x07230203, the SPIR-V magic number.
      compiled[i] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    words = compiled;
  } else {
    words = desc->Source.SPIRV;
    // Which sampler goes with the 1D image is not worked out for SPIR-V, so all 32 groups are
    // marked.
    if (DeclaresSampledOneDImage(words)) one_d_sampler_groups = ~0u;
  }
  // Covers a descriptor with neither source as well as a compiler result of no words.
  if (words.empty()) return base::NewError("vulkan: shader module requires WGSL or SPIR-V source");
  // Asked before the driver sees the code, so that the caller gets the name of the feature instead
  // of a failure, or undefined behaviour, in the driver.
  if (auto missing = MissingShaderFeature(words, features_, demote_to_helper_)) {
    return base::Errorf("vulkan: the shader needs the device feature {}, which this device lacks", *missing);
  }

  vk::ShaderModuleCreateInfo info;
  // CodeSize counts bytes, not words.
  info.CodeSize = words.size() * 4;
  info.PCode = words.data();
  auto module = std::make_shared<ShaderModule>();
  if (vk::Result r = cmds_.CreateShaderModule(handle_, &info, nullptr, &module->handle_); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateShaderModule failed: {}", r);
  }
  module->one_d_sampler_groups_ = one_d_sampler_groups;
  module->device_ = weak_from_this();
  const char* source = wgsl ? "WGSL" : "SPIR-V";
  // The level is checked first so that the log fields are not built when nobody reads them.
  if (Logger()->Enabled(base::LogLevel::kDebug)) {
    Logger()->Debug("vulkan: shader module compiled", {{"source", source}, {"spirvWords", words.size()}});
  }
  SetObjectName(vk::ObjectTypeShaderModule, module->handle_,
                desc->Label.empty() ? fmt::format("ShaderModule({})", source) : desc->Label);
  return std::shared_ptr<hal::ShaderModule>(module);
}

void Device::DestroyShaderModule(const std::shared_ptr<hal::ShaderModule>& module) {
  auto m = Owned<ShaderModule>(module);
  if (m == nullptr) return;
  // Makes a later Destroy on the module a no-op.
  m->device_.reset();
  // Pipelines made from the module keep their own copy of its code.
  if (m->handle_ != 0) cmds_.DestroyShaderModule(handle_, m->handle_, nullptr);
  // Both pipeline functions refuse a module whose handle is 0, so a destroyed one cannot reach the
  // driver.
  m->handle_ = 0;
}

// Gives the pipeline a share in the layout's handle, not in the layout object, so the caller may
// destroy the layout while the pipeline lives on. The set count is 0 for the empty layout made
// when none is given.
base::Status Device::ResolvePipelineLayout(const std::shared_ptr<hal::PipelineLayout>& layout,
                                           std::shared_ptr<PipelineLayoutHandle>* handle, uint32_t* set_count) {
  if (layout != nullptr) {
    auto l = Owned<PipelineLayout>(layout);
    if (l == nullptr || l->shared_ == nullptr) return base::NewError("vulkan: invalid pipeline layout");
    *handle = l->shared_;
    *set_count = l->set_count_;
    return base::Ok();
  }
  // Vulkan has no pipeline without a layout: a pipeline given none gets an empty one.
  vk::PipelineLayoutCreateInfo info;
  vk::PipelineLayout empty = 0;
  // This layout belongs to the one pipeline it is made for; the PipelineLayoutHandle wrapped
  // around it destroys it when that pipeline lets go.
  if (vk::Result r = cmds_.CreatePipelineLayout(handle_, &info, nullptr, &empty); r != vk::Success) {
    return base::Errorf("vulkan: vkCreatePipelineLayout failed: {}", r);
  }
  *handle = std::make_shared<PipelineLayoutHandle>(empty, weak_from_this());
  *set_count = 0;
  return base::Ok();
}

// Runs when the last owner lets go, be it the layout object or a pipeline. With the device gone or
// already destroyed there is nothing left to call.
PipelineLayoutHandle::~PipelineLayoutHandle() {
  auto device = device_.lock();
  if (device == nullptr || device->Handle() == 0 || handle_ == 0) return;
  // The handle is copied because this object no longer exists when the function runs. The device
  // goes in as a raw pointer, so a waiting destruction does not keep it alive.
  device->Retire([device = device.get(), handle = handle_] {
    device->Commands().DestroyPipelineLayout(device->Handle(), handle, nullptr);
  });
}

// Made on first use; call_once lets several threads create pipelines at the same time and still
// get one cache. The cache is given Retire, so what it destroys can wait for submitted work too.
RenderPassCache* Device::GetRenderPassCache() {
  std::call_once(render_pass_cache_once_, [this] {
    render_pass_cache_ = std::make_unique<RenderPassCache>(
        handle_, &cmds_, [this](std::function<void()> destroy) { Retire(std::move(destroy)); });
  });
  return render_pass_cache_.get();
}

// Collects the state in local structs that point at each other, and info at the end points at them
// all. They must stay in scope, and the vectors must not grow once their data() is taken, until
// vkCreateGraphicsPipelines returns.
base::Result<std::shared_ptr<hal::RenderPipeline>> Device::CreateRenderPipeline(const RenderPipelineDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("render pipeline descriptor", "Vulkan", "CreateRenderPipeline");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  // Made before the checks so that it owns the layout from the start: any early return drops the
  // pipeline and releases the layout with it.
  auto pipeline = std::make_shared<RenderPipeline>();
  if (auto s = ResolvePipelineLayout(desc->Layout, &pipeline->layout_, &pipeline->set_count_); !s) return s.error();
  if (desc->Vertex.Module == nullptr) return base::NewError("vulkan: vertex shader module is required");
  auto vs = Owned<ShaderModule>(desc->Vertex.Module);
  if (vs == nullptr || vs->handle_ == 0) return base::NewError("vulkan: invalid vertex shader module");
  // Stays null for a pipeline without a fragment shader, such as one that writes depth only; it
  // then has just the vertex stage.
  ShaderModule* fs = nullptr;
  if (desc->Fragment && desc->Fragment->Module != nullptr) {
    fs = Owned<ShaderModule>(desc->Fragment->Module);
    if (fs == nullptr || fs->handle_ == 0) return base::NewError("vulkan: invalid fragment shader module");
  }
  // Gives the reference below something that lives as long as the function when there is no
  // fragment state.
  const std::vector<proxel::ColorTargetState> no_targets;
  const std::vector<proxel::ColorTargetState>& targets = desc->Fragment ? desc->Fragment->Targets : no_targets;
  // Render passes here carry one colour attachment; a second target would have nothing
  // to write to.
  if (targets.size() > 1) {
    return base::Errorf("vulkan: render pipelines support one colour target, got {}", targets.size());
  }

  vk::PipelineShaderStageCreateInfo stages[2];
  stages[0].Stage = vk::ShaderStageVertexBit;
  stages[0].Module = vs->handle_;
  stages[0].PName = EntryPoint(desc->Vertex.EntryPoint);
  uint32_t stage_count = 1;
  if (fs != nullptr) {
    stages[1].Stage = vk::ShaderStageFragmentBit;
    stages[1].Module = fs->handle_;
    stages[1].PName = EntryPoint(desc->Fragment->EntryPoint);
    stage_count = 2;
  }

  std::vector<vk::VertexInputBindingDescription> bindings;
  std::vector<vk::VertexInputAttributeDescription> attributes;
  // The buffer's place in the list is its binding number, used by the binding and by its
  // attributes, so the order of the list matters. A buffer without attributes still takes up its
  // number.
  for (size_t i = 0; i < desc->Vertex.Buffers.size(); ++i) {
    const proxel::VertexBufferLayout& b = desc->Vertex.Buffers[i];
    bindings.push_back({.Binding = static_cast<uint32_t>(i),
                        .Stride = static_cast<uint32_t>(b.ArrayStride),
                        .InputRate = b.StepMode == proxel::VertexStepMode::Instance ? vk::VertexInputRateInstance
                                                                                    : vk::VertexInputRateVertex});
    for (const proxel::VertexAttribute& a : b.Attributes) {
      attributes.push_back({.Location = a.ShaderLocation,
                            .Binding = static_cast<uint32_t>(i),
                            .Format = VertexFormatToVk(a.Format),
                            .Offset = static_cast<uint32_t>(a.Offset)});
    }
  }
  vk::PipelineVertexInputStateCreateInfo vertex_input;
  vertex_input.VertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
  vertex_input.PVertexBindingDescriptions = bindings.empty() ? nullptr : bindings.data();
  vertex_input.VertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
  vertex_input.PVertexAttributeDescriptions = attributes.empty() ? nullptr : attributes.data();

  vk::PipelineInputAssemblyStateCreateInfo assembly;
  assembly.Topology = PrimitiveTopologyToVk(desc->Primitive.Topology);
  // The strip index format itself is not used here; its presence alone turns primitive restart on.
  assembly.PrimitiveRestartEnable = desc->Primitive.StripIndexFormat.has_value() ? vk::True : vk::False;

  // Only the counts are given, as the rectangles are dynamic state.
  vk::PipelineViewportStateCreateInfo viewport;
  viewport.ViewportCount = 1;
  viewport.ScissorCount = 1;

  vk::PipelineRasterizationStateCreateInfo raster;
  raster.DepthClampEnable = desc->Primitive.UnclippedDepth ? vk::True : vk::False;
  raster.PolygonMode = vk::PolygonModeFill;
  raster.CullMode = CullModeToVk(desc->Primitive.CullMode);
  raster.FrontFace =
      desc->Primitive.FrontFace == proxel::FrontFace::CW ? vk::FrontFaceClockwise : vk::FrontFaceCounterClockwise;
  raster.LineWidth = 1.0f;

  // A count of 0 means the descriptor left it unset, and one sample is taken. The same number goes
  // into the render pass key, as the two have to agree.
  const uint32_t samples = desc->Multisample.Count == 0 ? 1 : desc->Multisample.Count;
  const vk::SampleMask sample_mask = static_cast<uint32_t>(desc->Multisample.Mask);
  vk::PipelineMultisampleStateCreateInfo multisample;
  multisample.RasterizationSamples = static_cast<vk::SampleCountFlagBits>(samples);
  multisample.MinSampleShading = 1.0f;
  // A mask of 0 also counts as unset: a null pointer makes Vulkan treat all samples as enabled,
  // where a real mask of 0 would discard everything.
  multisample.PSampleMask = desc->Multisample.Mask != 0 ? &sample_mask : nullptr;
  multisample.AlphaToCoverageEnable = desc->Multisample.AlphaToCoverageEnabled ? vk::True : vk::False;

  vk::PipelineDepthStencilStateCreateInfo depth;
  vk::Format depth_format = vk::FormatUndefined;
  if (desc->DepthStencil) {
    const DepthStencilState& ds = *desc->DepthStencil;
    // The test is on whenever depth-stencil state is given. Vulkan writes no depth with the test
    // off, so a pipeline that only writes needs it on too, with a compare function that always
    // passes.
    depth.DepthTestEnable = vk::True;
    depth.DepthWriteEnable = ds.DepthWriteEnabled ? vk::True : vk::False;
    depth.DepthCompareOp = CompareFunctionToVk(ds.DepthCompare);
    // With both masks 0 nothing could be compared or written, so the stencil test stays off.
    if (ds.StencilReadMask != 0 || ds.StencilWriteMask != 0) {
      depth.StencilTestEnable = vk::True;
      depth.Front = StencilFaceStateToVk(ds.StencilFront);
      depth.Back = StencilFaceStateToVk(ds.StencilBack);
      // The descriptor has one pair of masks, while Vulkan wants them per face, so both faces get
      // the same. The reference is dynamic state, and the 0 here is not used.
      for (vk::StencilOpState* face : {&depth.Front, &depth.Back}) {
        face->CompareMask = ds.StencilReadMask;
        face->WriteMask = ds.StencilWriteMask;
        face->Reference = 0;
      }
    }
    // The clamp is left out of the condition because it only limits a bias, and with both terms 0
    // there is none.
    if (ds.DepthBias != 0 || ds.DepthBiasSlopeScale != 0.0f) {
      raster.DepthBiasEnable = vk::True;
      raster.DepthBiasConstantFactor = static_cast<float>(ds.DepthBias);
      raster.DepthBiasSlopeFactor = ds.DepthBiasSlopeScale;
      raster.DepthBiasClamp = ds.DepthBiasClamp;
    }
    depth_format = FormatToVk(ds.Format).value_or(vk::FormatUndefined);
  }

  std::vector<vk::PipelineColorBlendAttachmentState> blends;
  for (const proxel::ColorTargetState& t : targets) {
    vk::PipelineColorBlendAttachmentState b;
    if (t.Blend) {
      b.BlendEnable = vk::True;
      b.SrcColorBlendFactor = BlendFactorToVk(t.Blend->Color.SrcFactor);
      b.DstColorBlendFactor = BlendFactorToVk(t.Blend->Color.DstFactor);
      b.ColorBlendOp = BlendOperationToVk(t.Blend->Color.Operation);
      b.SrcAlphaBlendFactor = BlendFactorToVk(t.Blend->Alpha.SrcFactor);
      b.DstAlphaBlendFactor = BlendFactorToVk(t.Blend->Alpha.DstFactor);
      b.AlphaBlendOp = BlendOperationToVk(t.Blend->Alpha.Operation);
    }
    // Set outside the branch because the write mask also holds for targets that do not blend.
    b.ColorWriteMask = ColorWriteMaskToVk(t.WriteMask);
    blends.push_back(b);
  }
  vk::PipelineColorBlendStateCreateInfo blend;
  blend.AttachmentCount = static_cast<uint32_t>(blends.size());
  blend.PAttachments = blends.empty() ? nullptr : blends.data();

  // A command buffer has to set all four before it draws with the pipeline. The count below must
  // be kept in step with this list.
  static constexpr vk::DynamicState kDynamic[] = {vk::DynamicStateViewport, vk::DynamicStateScissor,
                                                  vk::DynamicStateBlendConstants, vk::DynamicStateStencilReference};
  vk::PipelineDynamicStateCreateInfo dynamic;
  dynamic.DynamicStateCount = 4;
  dynamic.PDynamicStates = kDynamic;

  // Vulkan only needs a pass compatible with the one used for drawing, which depends on formats
  // and sample counts and not on load and store operations or layouts. Those can be fixed here
  // while the real pass uses others.
  RenderPassKey key;
  key.ColorFormat = targets.empty() ? vk::FormatUndefined : FormatToVk(targets[0].Format).value_or(vk::FormatUndefined);
  key.ColorLoadOp = vk::AttachmentLoadOpClear;
  key.ColorStoreOp = vk::AttachmentStoreOpStore;
  key.DepthFormat = depth_format;
  if (depth_format != vk::FormatUndefined) {
    key.DepthLoadOp = vk::AttachmentLoadOpClear;
    key.DepthStoreOp = vk::AttachmentStoreOpDontCare;
    key.StencilLoadOp = vk::AttachmentLoadOpDontCare;
    key.StencilStoreOp = vk::AttachmentStoreOpDontCare;
  }
  key.SampleCount = samples;
  key.ColorFinalLayout = vk::ImageLayoutPresentSrcKhr;
  // With 4 samples the pass gets a resolve attachment, with 1 it does not.
  key.HasResolve = samples > 1;
  auto pass = GetRenderPassCache()->GetOrCreateRenderPass(key);
  if (!pass) return base::Errorf("vulkan: failed to create compatible render pass: {}", pass.error());

  vk::GraphicsPipelineCreateInfo info;
  info.StageCount = stage_count;
  info.PStages = stages;
  info.PVertexInputState = &vertex_input;
  info.PInputAssemblyState = &assembly;
  info.PViewportState = &viewport;
  info.PRasterizationState = &raster;
  info.PMultisampleState = &multisample;
  info.PDepthStencilState = desc->DepthStencil ? &depth : nullptr;
  info.PColorBlendState = &blend;
  info.PDynamicState = &dynamic;
  info.Layout = pipeline->Layout();
  info.RenderPass = *pass;
  info.BasePipelineIndex = 0;
  const vk::Result r = cmds_.CreateGraphicsPipelines(handle_, 0, 1, &info, nullptr, &pipeline->handle_);
  // A driver may report success and still hand back a null handle; that case gets an error of its
  // own instead of a pipeline that fails on first use.
  if (r != vk::Success || pipeline->handle_ == 0) {
    if (r != vk::Success) return base::Errorf("vulkan: vkCreateGraphicsPipelines failed: {}", r);
    return ErrDriverBug;
  }
  // A group counts if either stage samples a 1D texture through it: 0b001 from the vertex stage
  // and 0b100 from the fragment stage give 0b101.
  pipeline->isotropic_sets_ = vs->one_d_sampler_groups_ | (fs != nullptr ? fs->one_d_sampler_groups_ : 0);
  pipeline->device_ = weak_from_this();
  SetObjectName(vk::ObjectTypePipeline, pipeline->handle_, NameOr(desc->Label, "RenderPipeline"));
  return std::shared_ptr<hal::RenderPipeline>(pipeline);
}

// Follows the same order as CreateRenderPipeline with a single stage and no fixed state: the
// layout is resolved into the new pipeline first, so a failure further down releases it.
base::Result<std::shared_ptr<hal::ComputePipeline>> Device::CreateComputePipeline(
    const ComputePipelineDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("compute pipeline descriptor", "Vulkan", "CreateComputePipeline");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  auto pipeline = std::make_shared<ComputePipeline>();
  if (auto s = ResolvePipelineLayout(desc->Layout, &pipeline->layout_, &pipeline->set_count_); !s) return s.error();
  if (desc->Compute.Module == nullptr) return base::NewError("vulkan: compute shader module is required");
  auto cs = Owned<ShaderModule>(desc->Compute.Module);
  if (cs == nullptr || cs->handle_ == 0) return base::NewError("vulkan: invalid compute shader module");
  vk::ComputePipelineCreateInfo info;
  info.Stage.Stage = vk::ShaderStageComputeBit;
  info.Stage.Module = cs->handle_;
  info.Stage.PName = EntryPoint(desc->Compute.EntryPoint);
  info.Layout = pipeline->Layout();
  const vk::Result r = cmds_.CreateComputePipelines(handle_, 0, 1, &info, nullptr, &pipeline->handle_);
  // Same check as for render pipelines, for success with a null handle.
  if (r != vk::Success || pipeline->handle_ == 0) {
    if (r != vk::Success) return base::Errorf("vulkan: vkCreateComputePipelines failed: {}", r);
    return ErrDriverBug;
  }
  pipeline->isotropic_sets_ = cs->one_d_sampler_groups_;
  pipeline->device_ = weak_from_this();
  SetObjectName(vk::ObjectTypePipeline, pipeline->handle_, NameOr(desc->Label, "ComputePipeline"));
  return std::shared_ptr<hal::ComputePipeline>(pipeline);
}

// Pipelines may still be bound by submitted command buffers: their destruction waits.
template <class P>
void Device::RetirePipeline(P& p) {
  // Cuts the tie to the device first, so that a later Destroy on the pipeline does nothing.
  p.device_.reset();
  const vk::Pipeline handle = p.handle_;
  p.handle_ = 0;
  // Holds the handle by value, since the pipeline object may be gone when this runs. A pipeline
  // retired before has handle 0 and queues nothing.
  if (handle != 0) Retire([this, handle] { cmds_.DestroyPipeline(handle_, handle, nullptr); });
  p.layout_.reset();  // after the pipeline's own destruction is queued
}

// Does nothing when Owned gives null, as the test for it shows; the shared part is in
// RetirePipeline.
void Device::DestroyRenderPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) {
  if (auto p = Owned<RenderPipeline>(pipeline)) RetirePipeline(*p);
}

void Device::DestroyComputePipeline(const std::shared_ptr<hal::ComputePipeline>& pipeline) {
  if (auto p = Owned<ComputePipeline>(pipeline)) RetirePipeline(*p);
}

// This backend makes no query sets.
void Device::DestroyQuerySet(const std::shared_ptr<hal::QuerySet>&) {}

}  // namespace strova::hal::vulkan
