/*
 * Builds the render pipelines for MSDF and glyph-mask text and records their draws. The ensure
 * methods create what is missing, from shader and layouts to sampler and pipeline, and rebuild
 * when a clip layout turns up after the pipeline layout was made without it. Pipelines for a
 * single-sample pass are made separately, from objects the stencil ensure methods leave behind, so
 * those have to run first. RecordDraws creates nothing: if its pipeline or buffers are missing, it
 * records no draws. Both classes share the helpers below, which fix the group numbers, bindings
 * and vertex format.
 */
#include "kiv/internal/gpu/text_pipeline.h"

#include <fmt/format.h>

#include <string>

#include "kiv/internal/gpu/pass_state.h"
#include "kiv/internal/gpu/text_data.h"

namespace kiv::internal::gpu {
namespace {

// Releases in argument order, so callers list pipelines before the layouts and shader they were
// made from. Null members are skipped. Release is called even if someone else still holds the
// object, and the reset is what lets the ensure methods see it as missing.
template <class... T>
void releaseAll(std::shared_ptr<T>&... objects) {
  auto release = [](auto& o) {
    if (o) o->Release();
    o.reset();
  };
  (release(objects), ...);
}

base::Result<std::shared_ptr<strova::ShaderModule>> compileShader(strova::Device& device,
                                                                  std::string label,
                                                                  std::string_view source) {
  const strova::ShaderModuleDescriptor d{std::move(label), std::string(source), {}};
  return device.CreateShaderModule(&d);
}

// Binding 0 the uniform (vertex and fragment), 1 the atlas texture, 2 its sampler.
base::Result<std::shared_ptr<strova::BindGroupLayout>> createTextUniformLayout(
    strova::Device& device, std::string label) {
  proxel::BindGroupLayoutEntry uniform;
  uniform.Binding = 0;
  uniform.Visibility = proxel::ShaderStage::Vertex | proxel::ShaderStage::Fragment;
  uniform.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  proxel::BindGroupLayoutEntry atlas;
  atlas.Binding = 1;
  atlas.Visibility = proxel::ShaderStage::Fragment;
  atlas.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float,
                                               proxel::TextureViewDimension::k2D, false};
  proxel::BindGroupLayoutEntry sampler;
  sampler.Binding = 2;
  sampler.Visibility = proxel::ShaderStage::Fragment;
  // One layout serves both kinds: the linear sampler of MSDF text and the nearest one of glyph
  // masks.
  sampler.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  const strova::BindGroupLayoutDescriptor d{std::move(label), {uniform, atlas, sampler}};
  return device.CreateBindGroupLayout(&d);
}

// The uniform layout, then the clip layout. The shaders read the clip uniform, so a
// pipeline made before the session's clip layout exists gets a layout of its own with the
// same entry (the pipeline layout keeps it); it is made again with the session's one.
base::Result<std::shared_ptr<strova::PipelineLayout>> createTextPipeLayout(
    strova::Device& device, std::string label,
    const std::shared_ptr<strova::BindGroupLayout>& uniformLayout,
    const std::shared_ptr<strova::BindGroupLayout>& clipLayout) {
  // The position in this list is the group number: 0 for the uniform layout, 1 for the clip
  // layout, as recordTextDraws binds them.
  strova::PipelineLayoutDescriptor d{label, {uniformLayout}};
  if (clipLayout) {
    d.BindGroupLayouts.push_back(clipLayout);
  } else {
    auto own = createClipLayout(device, label + "_clip");
    if (!own) return std::unexpected(own.error());
    d.BindGroupLayouts.push_back(*own);
  }
  return device.CreatePipelineLayout(&d);
}

// The shader and layouts of one text kind, made where missing: objects "<kind>_shader",
// "<kind>_uniform_layout" and "<kind>_pipe_layout", with errors named the same way.
base::Status ensureTextObjects(strova::Device& device, std::string_view kind,
                               std::string_view source,
                               const std::shared_ptr<strova::BindGroupLayout>& clipLayout,
                               std::shared_ptr<strova::ShaderModule>& shader,
                               std::shared_ptr<strova::BindGroupLayout>& uniformLayout,
                               std::shared_ptr<strova::PipelineLayout>& pipeLayout,
                               bool& pipeLayoutHasClip) {
  // Checked before anything is created, so an empty source leaves no half-built set behind.
  if (source.empty()) return base::Errorf("{} shader source is empty", kind);
  // Each object is stored as soon as it exists. If a later step fails, the next call carries on
  // from there instead of starting again.
  if (!shader) {
    auto m = compileShader(device, fmt::format("{}_shader", kind), source);
    if (!m) return base::Errorf("compile {} shader: {}", kind, m.error());
    shader = *m;
  }
  if (!uniformLayout) {
    auto l = createTextUniformLayout(device, fmt::format("{}_uniform_layout", kind));
    if (!l) return base::Errorf("create {} uniform layout: {}", kind, l.error());
    uniformLayout = *l;
  }
  // An existing pipeline layout is kept even if clipLayout has been set since, so callers have to
  // destroy it first to have the clip layout taken up.
  if (!pipeLayout) {
    auto l = createTextPipeLayout(device, fmt::format("{}_pipe_layout", kind), uniformLayout,
                                  clipLayout);
    if (!l) return base::Errorf("create {} pipeline layout: {}", kind, l.error());
    pipeLayout = *l;
    // Records which clip layout went in; the ensure methods read it to decide on a rebuild.
    pipeLayoutHasClip = clipLayout != nullptr;
  }
  return {};
}

base::Result<std::shared_ptr<strova::Sampler>> createTextSampler(strova::Device& device,
                                                                 std::string label,
                                                                 proxel::FilterMode filter,
                                                                 uint16_t anisotropy) {
  strova::SamplerDescriptor d;
  d.Label = std::move(label);
  // Clamped, so that sampling at the border of an atlas does not wrap round to glyphs on the
  // opposite side.
  d.AddressModeU = d.AddressModeV = d.AddressModeW = proxel::AddressMode::ClampToEdge;
  d.MagFilter = d.MinFilter = d.MipmapFilter = filter;
  d.Anisotropy = anisotropy;
  return device.CreateSampler(&d);
}

base::Result<std::shared_ptr<strova::RenderPipeline>> createTextPipeline(
    strova::Device& device, std::string label,
    const std::shared_ptr<strova::PipelineLayout>& layout,
    const std::shared_ptr<strova::ShaderModule>& shader, bool withStencil,
    uint32_t samples = passSampleCount) {
  PassPipeline p;
  p.label = std::move(label);
  p.layout = layout;
  p.shader = shader;
  // Has to match the bytes of appendQuadVertexData: 16 a vertex, position at offset 0 for location
  // 0, atlas coordinate at offset 8 for location 1.
  p.vertex = {textVertexStride,
              proxel::VertexStepMode::Vertex,
              {{proxel::VertexFormat::Float32x2, 0, 0}, {proxel::VertexFormat::Float32x2, 8, 1}}};
  // A pipeline has to declare the same attachments and sample count as the pass it is used in,
  // hence separate variants with and without depth-stencil.
  if (withStencil) p.depthStencil = passThroughDepthStencil();
  p.samples = samples;
  return createPassPipeline(device, p);
}

void recordTextDraws(strova::RenderPassEncoder& pass,
                     const std::shared_ptr<strova::RenderPipeline>& pipeline,
                     const std::shared_ptr<strova::Buffer>& vertBuf,
                     const std::shared_ptr<strova::Buffer>& idxBuf,
                     const std::vector<textDrawCall>& calls,
                     const std::shared_ptr<strova::BindGroup>& clipBindGroup) {
  // A missing pipeline or buffer is not an error here; the text is simply not drawn.
  if (calls.empty() || !pipeline || !vertBuf || !idxBuf) return;
  pass.SetPipeline(pipeline);
  // Bound once, since group 1 stays the same while group 0 changes from call to call.
  if (clipBindGroup) pass.SetBindGroup(1, clipBindGroup);
  pass.SetVertexBuffer(0, vertBuf, 0);
  pass.SetIndexBuffer(idxBuf, textIndexFormat, 0);
  for (const textDrawCall& call : calls) {
    if (call.indexCount == 0 || !call.bindGroup) continue;
    pass.SetBindGroup(0, call.bindGroup);
    // indexOffset counts indices, not bytes. The base vertex is 0 because the indices already
    // number the vertices of the whole shared buffer.
    pass.DrawIndexed(call.indexCount, 1, call.indexOffset, 0, 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// MSDF text.

base::Status MSDFTextPipeline::createPipeline() {
  if (!device) return base::Errorf("msdf_text pipeline has no device");
  if (auto st = ensureTextObjects(*device, "msdf_text", shaderSource, clipBindLayout, shader,
                                  uniformLayout, pipeLayout, pipeLayoutHasClip);
      !st) {
    return st;
  }
  // destroyPipeline leaves the sampler alone, so a rebuild finds it here and keeps it.
  if (!sampler) {
    // No anisotropy: a distance field is read bilinearly at a point. Anisotropic filtering
    // averages it over the pixel's footprint (lavapipe does so even for square footprints),
    // which at small sizes takes in the far side of a stem and thins it.
    auto s = createTextSampler(*device, "msdf_text_sampler", proxel::FilterMode::Linear, 1);
    if (!s) return base::Errorf("create msdf_text sampler: {}", s.error());
    sampler = *s;
  }
  if (!pipeline) {
    auto p = createTextPipeline(*device, "msdf_text_pipeline", pipeLayout, shader, false);
    if (!p) return base::Errorf("create msdf_text pipeline: {}", p.error());
    pipeline = *p;
  }
  return {};
}

// Works in three steps: create the base objects, replace them if they were made without the clip
// layout, then add the stencil variant. Calls after that find everything in place and return at
// once.
base::Status MSDFTextPipeline::ensurePipelineWithStencil() {
  if (!shader || !uniformLayout || !pipeLayout) {
    if (auto st = createPipeline(); !st) return st;
  }
  if (clipBindLayout && !pipeLayoutHasClip) {
    // This drops uniformLayout too, so bind groups should be made from the layout as it stands
    // after this method returns.
    destroyPipeline();
    if (auto st = createPipeline(); !st) return st;
  }
  if (!pipelineWithStencil) {
    auto p =
        createTextPipeline(*device, "msdf_text_pipeline_with_stencil", pipeLayout, shader, true);
    if (!p) return base::Errorf("create MSDF text pipeline with stencil: {}", p.error());
    pipelineWithStencil = *p;
  }
  return {};
}

// Needs the shader and pipeline layout from ensurePipelineWithStencil. A rebuild there also drops
// singleSample, so this has to be called again afterwards.
base::Status MSDFTextPipeline::ensureSingleSample() {
  if (singleSample) return {};
  if (!shader || !pipeLayout) return base::Errorf("msdf_text pipeline has no shader");
  auto p = createTextPipeline(*device, "msdf_text_pipeline_single_sample", pipeLayout, shader,
                              false, 1);
  if (!p) return base::Errorf("create MSDF text pipeline of one sample: {}", p.error());
  singleSample = *p;
  return {};
}

void MSDFTextPipeline::RecordDraws(strova::RenderPassEncoder& pass,
                                   const textFrameResources* resources,
                                   const std::shared_ptr<strova::BindGroup>& clipBindGroup,
                                   bool single) const {
  if (resources == nullptr) return;
  // Being const, it picks a pipeline but cannot build one; the matching ensure method must have
  // succeeded before.
  recordTextDraws(pass, single ? singleSample : pipelineWithStencil, resources->vertBuf,
                  resources->idxBuf, resources->drawCalls, clipBindGroup);
}

void MSDFTextPipeline::destroyPipeline() {
  if (!device) return;
  // The sampler is left out because it does not depend on the clip layout.
  releaseAll(singleSample, pipelineWithStencil, pipeline, pipeLayout, uniformLayout, shader);
  // Keeps the flag in step with pipeLayout, which is now null.
  pipeLayoutHasClip = false;
}

// Can be called repeatedly, and since device stays set, a later ensure call can build everything
// again.
void MSDFTextPipeline::Destroy() {
  destroyPipeline();
  releaseAll(sampler);
}

// ---------------------------------------------------------------------------------------
// Glyph-mask text.

base::Status GlyphMaskPipeline::ensureSharedResources() {
  // The usual path once built; the device is needed just for creating something.
  if (shader && uniformLayout && pipeLayout && sampler) return {};
  if (!device) return base::Errorf("glyph_mask pipeline has no device");
  if (auto st = ensureTextObjects(*device, "glyph_mask", shaderSource, clipBindLayout, shader,
                                  uniformLayout, pipeLayout, pipeLayoutHasClip);
      !st) {
    return st;
  }
  if (!sampler) {
    // Nearest, so that a mask texel is read as stored, without blending in its neighbours.
    auto s = createTextSampler(*device, "glyph_mask_sampler", proxel::FilterMode::Nearest, 1);
    if (!s) return base::Errorf("create glyph_mask sampler: {}", s.error());
    sampler = *s;
  }
  return {};
}

base::Status GlyphMaskPipeline::ensurePipelineWithStencil() {
  if (auto st = ensureSharedResources(); !st) return st;
  if (clipBindLayout && !pipeLayoutHasClip) {
    // Replaces the grayscale objects alone. The LCD set has its own layouts and flag and is
    // renewed in ensureLCDPipelineWithStencil.
    destroyPipeline();
    if (auto st = ensureSharedResources(); !st) return st;
  }
  if (!pipelineWithStencil) {
    auto p =
        createTextPipeline(*device, "glyph_mask_pipeline_with_stencil", pipeLayout, shader, true);
    if (!p) return base::Errorf("create glyph mask pipeline with stencil: {}", p.error());
    pipelineWithStencil = *p;
  }
  return {};
}

base::Status GlyphMaskPipeline::ensureLCDPipelineWithStencil() {
  // Checks the device and supplies the sampler, which the LCD set does not create for itself.
  if (auto st = ensureSharedResources(); !st) return st;
  // Has to come before the early return below, which would otherwise keep a pipeline made without
  // the clip layout.
  if (clipBindLayout && !lcdPipeLayoutHasClip) destroyLCDPipeline();
  if (lcdPipelineWithStencil) return {};
  if (auto st = ensureTextObjects(*device, "glyph_mask_lcd", lcdShaderSource, clipBindLayout,
                                  lcdShader, lcdUniformLayout, lcdPipeLayout, lcdPipeLayoutHasClip);
      !st) {
    return st;
  }
  auto p = createTextPipeline(*device, "glyph_mask_lcd_pipeline_with_stencil", lcdPipeLayout,
                              lcdShader, true);
  if (!p) return base::Errorf("create glyph mask LCD pipeline with stencil: {}", p.error());
  lcdPipelineWithStencil = *p;
  return {};
}

// Builds the one-sample variants from what already exists. The LCD one is made if the LCD stencil
// pipeline is there, so for LCD text call this after ensureLCDPipelineWithStencil.
base::Status GlyphMaskPipeline::ensureSingleSample() {
  if (!singleSample && shader && pipeLayout) {
    auto p = createTextPipeline(*device, "glyph_mask_pipeline_single_sample", pipeLayout, shader,
                                false, 1);
    if (!p) return base::Errorf("create glyph mask pipeline of one sample: {}", p.error());
    singleSample = *p;
  }
  if (!lcdSingleSample && lcdPipelineWithStencil) {
    auto p = createTextPipeline(*device, "glyph_mask_lcd_pipeline_single_sample", lcdPipeLayout,
                                lcdShader, false, 1);
    if (!p) return base::Errorf("create glyph mask LCD pipeline of one sample: {}", p.error());
    lcdSingleSample = *p;
  }
  // The first block passes over a missing shader or layout silently; this is where that becomes an
  // error.
  if (!singleSample) return base::Errorf("glyph_mask pipeline has no shader");
  return {};
}

void GlyphMaskPipeline::RecordDraws(strova::RenderPassEncoder& pass,
                                    const glyphMaskFrameResources* resources,
                                    const std::shared_ptr<strova::BindGroup>& clipBindGroup,
                                    bool single) const {
  if (resources == nullptr) return;
  // LCD resources fall back to the grayscale pipelines while no LCD stencil pipeline exists.
  const bool lcd = resources->isLCD && lcdPipelineWithStencil;
  // The lcd choice rests on the stencil pipeline even for a single-sample pass. If lcdSingleSample
  // has not been built by then, p is null and nothing is drawn.
  const std::shared_ptr<strova::RenderPipeline>& p =
      single ? (lcd ? lcdSingleSample : singleSample)
             : (lcd ? lcdPipelineWithStencil : pipelineWithStencil);
  recordTextDraws(pass, p, resources->vertBuf, resources->idxBuf, resources->drawCalls,
                  clipBindGroup);
}

void GlyphMaskPipeline::destroyPipeline() {
  if (!device) return;
  releaseAll(singleSample, pipelineWithStencil, pipeline, pipeLayout, uniformLayout, shader);
  pipeLayoutHasClip = false;
}

// Mirrors destroyPipeline for the LCD set, so that either set can be rebuilt without touching the
// other.
void GlyphMaskPipeline::destroyLCDPipeline() {
  if (!device) return;
  releaseAll(lcdSingleSample, lcdPipelineWithStencil, lcdPipeLayout, lcdUniformLayout, lcdShader);
  lcdPipeLayoutHasClip = false;
}

void GlyphMaskPipeline::Destroy() {
  destroyLCDPipeline();
  destroyPipeline();
  // Released last, after both sets of pipelines, because it is shared and outlives their rebuilds.
  releaseAll(sampler);
}

}  // namespace kiv::internal::gpu
