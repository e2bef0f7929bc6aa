// The two text pipelines of the accelerator's multisampled pass: MSDF text and glyph-mask
// text (grayscale and LCD). Both draw 16-byte quad vertices with 32-bit indices
// (text_data.h), take their uniform, atlas view and sampler at group 0 and the shared clip
// uniform at group 1, and leave the stencil alone.
//
//   MSDFTextPipeline p(device, queue);
//   p.clipBindLayout = clipLayout;
//   if (auto st = p.ensurePipelineWithStencil(); !st) log(st.error());
//   p.RecordDraws(pass, &resources, clipGroup);
//
// The render session owns both objects and uses them only under the accelerator's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/internal/gpu/shaders.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// One indexed draw over a text kind's shared buffers; an index count of 0 draws nothing.
struct textDrawCall {
  uint32_t indexOffset = 0;  // first index
  uint32_t indexCount = 0;
  std::shared_ptr<strova::BindGroup> bindGroup;  // group 0 of the batch
};
using glyphMaskDrawCall = textDrawCall;

struct textFrameResources {
  std::shared_ptr<strova::Buffer> vertBuf;
  std::shared_ptr<strova::Buffer> idxBuf;  // 32-bit indices
  std::vector<textDrawCall> drawCalls;
};

struct glyphMaskFrameResources {
  std::shared_ptr<strova::Buffer> vertBuf;
  std::shared_ptr<strova::Buffer> idxBuf;  // 32-bit indices
  std::vector<glyphMaskDrawCall> drawCalls;
  bool isLCD = false;  // some batch of the frame is an LCD batch
};

class MSDFTextPipeline {
 public:
  MSDFTextPipeline(std::shared_ptr<strova::Device> device, std::shared_ptr<strova::Queue> queue)
      : device(std::move(device)), queue(std::move(queue)) {}
  MSDFTextPipeline(const MSDFTextPipeline&) = delete;
  MSDFTextPipeline& operator=(const MSDFTextPipeline&) = delete;
  ~MSDFTextPipeline() { Destroy(); }

  // Shader, layouts, sampler and the pipeline the pass draws with, rebuilt once when the
  // clip layout appears after they were made without it.
  base::Status ensurePipelineWithStencil();
  // The shader, layouts, sampler (when absent) and the variant without depth-stencil.
  base::Status createPipeline();
  // The single-sample twin without depth-stencil, after ensurePipelineWithStencil.
  base::Status ensureSingleSample();
  // Draws each call with its bind group (with the single-sample twin when `single`);
  // nothing without resources or a pipeline.
  void RecordDraws(strova::RenderPassEncoder& pass, const textFrameResources* resources,
                   const std::shared_ptr<strova::BindGroup>& clipBindGroup,
                   bool single = false) const;
  // Releases everything; repeated calls do nothing.
  void Destroy();
  // Releases everything but the sampler.
  void destroyPipeline();

  std::shared_ptr<strova::Device> device;
  std::shared_ptr<strova::Queue> queue;
  std::string_view shaderSource = shaders::kMsdfText;
  std::shared_ptr<strova::ShaderModule> shader;
  std::shared_ptr<strova::BindGroupLayout> uniformLayout;
  std::shared_ptr<strova::PipelineLayout> pipeLayout;
  std::shared_ptr<strova::RenderPipeline> pipeline;  // without depth-stencil; never bound
  std::shared_ptr<strova::RenderPipeline> pipelineWithStencil;
  std::shared_ptr<strova::RenderPipeline> singleSample;
  std::shared_ptr<strova::Sampler> sampler;                 // linear, clamped
  std::shared_ptr<strova::BindGroupLayout> clipBindLayout;  // set by the session; may be null
  bool pipeLayoutHasClip = false;
};

class GlyphMaskPipeline {
 public:
  GlyphMaskPipeline(std::shared_ptr<strova::Device> device, std::shared_ptr<strova::Queue> queue)
      : device(std::move(device)), queue(std::move(queue)) {}
  GlyphMaskPipeline(const GlyphMaskPipeline&) = delete;
  GlyphMaskPipeline& operator=(const GlyphMaskPipeline&) = delete;
  ~GlyphMaskPipeline() { Destroy(); }

  base::Status ensurePipelineWithStencil();
  base::Status ensureLCDPipelineWithStencil();
  // The single-sample twins without depth-stencil of the pipelines made so far.
  base::Status ensureSingleSample();
  // The LCD pipeline when the frame has LCD batches and it exists, else the grayscale one;
  // their single-sample twins when `single`.
  void RecordDraws(strova::RenderPassEncoder& pass, const glyphMaskFrameResources* resources,
                   const std::shared_ptr<strova::BindGroup>& clipBindGroup,
                   bool single = false) const;
  void Destroy();
  void destroyPipeline();
  void destroyLCDPipeline();

  std::shared_ptr<strova::Device> device;
  std::shared_ptr<strova::Queue> queue;
  std::string_view shaderSource = shaders::kGlyphMask;
  std::string_view lcdShaderSource = shaders::kGlyphMaskLcd;
  std::shared_ptr<strova::ShaderModule> shader;
  std::shared_ptr<strova::BindGroupLayout> uniformLayout;
  std::shared_ptr<strova::PipelineLayout> pipeLayout;
  std::shared_ptr<strova::RenderPipeline> pipeline;  // no operation makes it
  std::shared_ptr<strova::RenderPipeline> pipelineWithStencil;
  std::shared_ptr<strova::RenderPipeline> singleSample;
  std::shared_ptr<strova::Sampler> sampler;  // nearest, clamped; grayscale and LCD
  std::shared_ptr<strova::ShaderModule> lcdShader;
  std::shared_ptr<strova::BindGroupLayout> lcdUniformLayout;
  std::shared_ptr<strova::PipelineLayout> lcdPipeLayout;
  std::shared_ptr<strova::RenderPipeline> lcdPipelineWithStencil;
  std::shared_ptr<strova::RenderPipeline> lcdSingleSample;
  std::shared_ptr<strova::BindGroupLayout> clipBindLayout;  // set by the session; may be null
  bool pipeLayoutHasClip = false;
  bool lcdPipeLayoutHasClip = false;

 private:
  base::Status ensureSharedResources();
};

}  // namespace kiv::internal::gpu
