/*
 * Supplies the fixed render state, bind group layouts and growing buffers that passes are built
 * from, and manages the pipelines of one viewport shader. ViewportPipelines builds its objects
 * lazily in dependency order: shader, uniform layout, pipeline layout, then pipelines.
 * ensurePipelineWithStencil comes first, as it may tear everything down to add the clip layout;
 * ensureSingleSample relies on the shader and layout it leaves behind. RecordDraws then only picks
 * a finished pipeline and issues the draw.
 */
#include "kiv/internal/gpu/pass_state.h"

namespace kiv::internal::gpu {

proxel::ColorTargetState passColorTarget(bool blend, proxel::ColorWriteMask mask) {
  proxel::ColorTargetState t;
  t.Format = proxel::TextureFormat::BGRA8Unorm;
  if (blend) {
    // These factors expect colours already multiplied by alpha. Half-transparent red (0.5, 0, 0,
    // 0.5) over opaque blue (0, 0, 1, 1) gives (0.5, 0, 0.5, 1); unmultiplied colours would come
    // out too bright.
    const proxel::BlendComponent over{proxel::BlendFactor::One,
                                      proxel::BlendFactor::OneMinusSrcAlpha,
                                      proxel::BlendOperation::Add};
    t.Blend = proxel::BlendState{over, over};
  }
  t.WriteMask = mask;
  return t;
}

proxel::PrimitiveState passPrimitive() {
  proxel::PrimitiveState p;
  p.Topology = proxel::PrimitiveTopology::TriangleList;
  p.FrontFace = proxel::FrontFace::Undefined;
  // Nothing is culled, so a transform that mirrors the geometry and flips its winding still draws.
  p.CullMode = proxel::CullMode::None;
  return p;
}

proxel::MultisampleState passMultisample(uint32_t samples) {
  return proxel::MultisampleState{samples, 0xFFFFFFFFu, false};
}

// A pipeline has to declare the depth-stencil format of the pass it is used in, even if it ignores
// the attachment. Here both tests always pass, every stencil operation keeps the value and the
// masks are 0, so drawing leaves depth and stencil contents unchanged.
strova::DepthStencilState passThroughDepthStencil() {
  strova::DepthStencilState s;
  s.Format = proxel::TextureFormat::Depth24PlusStencil8;
  s.DepthWriteEnabled = false;
  s.DepthCompare = proxel::CompareFunction::Always;
  const strova::StencilFaceState keep{proxel::CompareFunction::Always,
                                      strova::StencilOperationKeep, strova::StencilOperationKeep,
                                      strova::StencilOperationKeep};
  s.StencilFront = keep;
  s.StencilBack = keep;
  s.StencilReadMask = 0;
  s.StencilWriteMask = 0;
  return s;
}

base::Result<std::shared_ptr<strova::BindGroupLayout>> createUniformLayout(
    strova::Device& device, std::string label) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = 0;
  e.Visibility = strova::ShaderStageVertex | strova::ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  const strova::BindGroupLayoutDescriptor d{std::move(label), {e}};
  return device.CreateBindGroupLayout(&d);
}

base::Result<std::shared_ptr<strova::BindGroupLayout>> createClipLayout(strova::Device& device,
                                                                       std::string label) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = 0;
  // Unlike the uniform layout, this one is visible to the fragment stage only, so a vertex shader
  // that reads the clip buffer would not match it.
  e.Visibility = strova::ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  const strova::BindGroupLayoutDescriptor d{std::move(label), {e}};
  return device.CreateBindGroupLayout(&d);
}

// Makes sure buf holds at least bytes.size() bytes, then writes them at offset 0. Returns true
// when the buffer was replaced, in which case bind groups made over the old one must be made
// again.
base::Result<bool> growAndWriteBuffer(strova::Device& device, strova::Queue& queue,
                                      std::shared_ptr<strova::Buffer>& buf, uint64_t& cap,
                                      const std::string& label, proxel::BufferUsage usage,
                                      std::span<const uint8_t> bytes, std::string_view what) {
  bool replaced = false;
  if (!buf || cap < bytes.size()) {
    releaseObject(buf);
    // Cleared before the creation, so that a failure does not leave the old capacity standing for
    // a buffer that is gone.
    cap = 0;
    // Doubling leaves room to grow: 600 bytes allocate 1200, a later write of 1000 reuses that
    // buffer and returns false, and one of 1300 replaces it with 2600.
    const strova::BufferDescriptor d{label, 2 * uint64_t{bytes.size()}, usage, false};
    auto made = device.CreateBuffer(&d);
    if (!made) return base::Errorf("create {}: {}", what, made.error());
    buf = *made;
    cap = d.Size;
    replaced = true;
  }
  if (auto st = queue.WriteBuffer(buf, 0, bytes); !st) {
    return base::Errorf("write {}: {}", what, st.error());
  }
  return replaced;
}

base::Result<std::shared_ptr<strova::RenderPipeline>> createPassPipeline(strova::Device& device,
                                                                         const PassPipeline& p) {
  strova::RenderPipelineDescriptor d;
  d.Label = p.label;
  d.Layout = p.layout;
  // Both stages come from one shader module, which therefore has to define vs_main and fs_main.
  d.Vertex = {p.shader, "vs_main", {p.vertex}};
  d.Primitive = passPrimitive();
  d.DepthStencil = p.depthStencil;
  d.Multisample = passMultisample(p.samples);
  d.Fragment = strova::FragmentState{p.shader, "fs_main", {p.target}};
  return device.CreateRenderPipeline(&d);
}


// Fills in what the pipelines here have in common. Depth-stencil, sample count and colour target
// stay at the PassPipeline defaults for the caller to override.
PassPipeline ViewportPipelines::state(std::string label) const {
  PassPipeline p;
  p.label = std::move(label);
  p.layout = pipeLayout;
  p.shader = shader;
  p.vertex = spec.vertex;
  return p;
}

// Each step runs only if its object is still null, so a call after a failure resumes with the
// objects already made.
base::Status ViewportPipelines::createPipeline() {
  if (spec.wgsl.empty()) return base::NewError(spec.emptySource);
  if (!shader) {
    const strova::ShaderModuleDescriptor d{spec.shaderLabel, std::string(spec.wgsl), {}};
    auto m = device->CreateShaderModule(&d);
    if (!m) return base::Errorf("{}: {}", spec.compileContext, m.error());
    shader = *m;
  }
  if (!uniformLayout) {
    auto l = createUniformLayout(*device, spec.uniformLayoutLabel);
    if (!l) return base::Errorf("{}: {}", spec.uniformLayoutContext, l.error());
    uniformLayout = *l;
  }
  if (!pipeLayout) {
    strova::PipelineLayoutDescriptor d{spec.pipeLayoutLabel, {uniformLayout}};
    // Order decides the group index: uniforms are group 0 and the clip, when there is one, group
    // 1. RecordDraws binds by the same numbers.
    if (clipBindLayout) d.BindGroupLayouts.push_back(clipBindLayout);
    auto l = device->CreatePipelineLayout(&d);
    if (!l) return base::Errorf("{}: {}", spec.pipeLayoutContext, l.error());
    pipeLayout = *l;
    pipeLayoutHasClip = clipBindLayout != nullptr;
  }
  if (!pipeline) {
    auto p = createPassPipeline(*device, state(spec.pipelineLabel));
    if (!p) return base::Errorf("{}: {}", spec.pipelineContext, p.error());
    pipeline = *p;
  }
  return {};
}

base::Status ViewportPipelines::ensurePipelineWithStencil() {
  if (!device) return base::Errorf("{}: no device", spec.pipelineContext);
  if (!shader || !uniformLayout || !pipeLayout) {
    if (auto st = createPipeline(); !st) return st;
  }
  // A pipeline layout cannot be changed once made, so a clip layout that arrives after it forces a
  // full rebuild. For example, a first call without a clip makes a one-group layout; once
  // clipBindLayout is set, the next call discards it and makes one with two groups.
  if (clipBindLayout && !pipeLayoutHasClip) {
    destroyPipeline();
    if (auto st = createPipeline(); !st) return st;
  }
  if (!pipelineWithStencil) {
    PassPipeline p = state(spec.stencilPipelineLabel);
    p.depthStencil = passThroughDepthStencil();
    auto made = createPassPipeline(*device, p);
    if (!made) return base::Errorf("{}: {}", spec.stencilPipelineContext, made.error());
    pipelineWithStencil = *made;
  }
  return {};
}

base::Status ViewportPipelines::ensureSingleSample() {
  if (singleSample) return {};
  // Does not build the missing parts itself: ensurePipelineWithStencil must have succeeded first.
  // A rebuild there also drops this pipeline, so it has to be ensured again afterwards.
  if (!shader || !pipeLayout) return base::Errorf("{}: no shader", spec.pipelineContext);
  PassPipeline p = state(spec.pipelineLabel + "_single_sample");
  p.samples = 1;
  auto made = createPassPipeline(*device, p);
  if (!made) return base::Errorf("{} of one sample: {}", spec.pipelineContext, made.error());
  singleSample = *made;
  return {};
}

void ViewportPipelines::RecordDraws(strova::RenderPassEncoder& pass,
                                    const viewportFrameResources* res,
                                    const std::shared_ptr<strova::BindGroup>& clip,
                                    bool single) const {
  const std::shared_ptr<strova::RenderPipeline>& p = single ? singleSample : pipelineWithStencil;
  // Without vertices or a finished pipeline nothing is recorded and no error is reported, so the
  // ensure method for the chosen variant has to be called beforehand.
  if (res == nullptr || res->vertCount == 0 || !p) return;
  pass.SetPipeline(p);
  pass.SetBindGroup(0, res->bindGroup);
  if (clip) pass.SetBindGroup(1, clip);
  pass.SetVertexBuffer(0, res->vertBuf, 0);
  // The buffer is bound at offset 0 and firstVertex selects the range, so draws can share one
  // buffer: firstVertex 12 with vertCount 6 reads vertices 12 to 17.
  pass.Draw(res->vertCount, 1, res->firstVertex, 0);
}

// Releases dependents before what they were built from. The device and clipBindLayout are kept,
// which lets createPipeline rebuild straight away with the clip group included.
void ViewportPipelines::destroyPipeline() {
  if (!device) return;
  releaseObject(singleSample);
  releaseObject(pipelineWithStencil);
  releaseObject(pipeline);
  releaseObject(pipeLayout);
  pipeLayoutHasClip = false;
  releaseObject(uniformLayout);
  releaseObject(shader);
}

}  // namespace kiv::internal::gpu
