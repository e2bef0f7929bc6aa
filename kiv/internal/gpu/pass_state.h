// Fixed-function state of the accelerator's one multisampled render pass, which every
// pipeline drawn in it must match: 4 samples, one BGRA8Unorm colour target with
// premultiplied source-over blending, a Depth24PlusStencil8 attachment, triangle lists
// without culling. A frame whose every item computes its own coverage at the pixel centre
// is drawn in a pass of one sample without depth-stencil instead, by single-sample twins
// of its pipelines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxel/records.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

inline constexpr uint32_t passSampleCount = 4;

// One BGRA8Unorm target; with `blend`, source one over destination one minus source alpha.
proxel::ColorTargetState passColorTarget(bool blend, proxel::ColorWriteMask mask);
// Triangle list, front face left to the device, no culling.
proxel::PrimitiveState passPrimitive();
// `samples` samples, every sample enabled, no alpha-to-coverage.
proxel::MultisampleState passMultisample(uint32_t samples = passSampleCount);
// Depth24PlusStencil8 with depth writes off and depth compare always; both stencil faces
// compare always and keep every outcome, masks 0: the stencil is left alone.
strova::DepthStencilState passThroughDepthStencil();

// A layout of one uniform buffer at binding 0 for the vertex and fragment stages.
base::Result<std::shared_ptr<strova::BindGroupLayout>> createUniformLayout(
    strova::Device& device, std::string label);
// The clip layout of group 1: the clip uniform at binding 0 for the fragment stage.
base::Result<std::shared_ptr<strova::BindGroupLayout>> createClipLayout(strova::Device& device,
                                                                       std::string label);

// The render pipeline "vs_main"/"fs_main" of `shader` over one vertex buffer.
struct PassPipeline {
  std::string label;
  std::shared_ptr<strova::PipelineLayout> layout;
  std::shared_ptr<strova::ShaderModule> shader;
  proxel::VertexBufferLayout vertex;
  proxel::ColorTargetState target = passColorTarget(true, proxel::ColorWriteMask::All);
  std::optional<strova::DepthStencilState> depthStencil;
  uint32_t samples = passSampleCount;
};
base::Result<std::shared_ptr<strova::RenderPipeline>> createPassPipeline(strova::Device& device,
                                                                         const PassPipeline& p);

// A pipeline's slice of one frame: the persistent vertex buffer, the viewport uniform with
// its bind group (group 0), and the range of vertices to draw.
struct viewportFrameResources {
  std::shared_ptr<strova::Buffer> vertBuf;
  std::shared_ptr<strova::Buffer> uniformBuf;
  std::shared_ptr<strova::BindGroup> bindGroup;
  uint32_t vertCount = 0;
  uint32_t firstVertex = 0;
};

// What tells two pipelines over the viewport uniform apart: the shader, the vertex
// layout, and the labels and error contexts of the objects made for it.
struct ViewportPipelineSpec {
  std::string_view wgsl;
  proxel::VertexBufferLayout vertex;
  std::string emptySource;  // error when the shader text is empty
  std::string shaderLabel, compileContext;
  std::string uniformLayoutLabel, uniformLayoutContext;
  std::string pipeLayoutLabel, pipeLayoutContext;
  std::string pipelineLabel, pipelineContext;
  std::string stencilPipelineLabel, stencilPipelineContext;
};

// A shader drawn over one vertex buffer with the viewport uniform at group 0 and the clip
// uniform at group 1, as the plain pipeline and the one with the pass-through
// depth-stencil state that draws in the pass. Objects are made at the first ensure, made
// again once when a clip layout appears after the pipeline layout was made without it,
// and kept across a failure so that the next ensure continues from there.
class ViewportPipelines {
 public:
  ViewportPipelines(std::shared_ptr<strova::Device> device, std::shared_ptr<strova::Queue> queue,
                    ViewportPipelineSpec spec)
      : device(std::move(device)), queue(std::move(queue)), spec(std::move(spec)) {}
  ViewportPipelines(const ViewportPipelines&) = delete;
  ViewportPipelines& operator=(const ViewportPipelines&) = delete;
  ~ViewportPipelines() { destroyPipeline(); }

  // The clip uniform's layout (group 1); set before each ensure.
  void SetClipBindLayout(std::shared_ptr<strova::BindGroupLayout> layout) {
    clipBindLayout = std::move(layout);
  }
  base::Status ensurePipelineWithStencil();
  // The single-sample twin without depth-stencil, after ensurePipelineWithStencil.
  base::Status ensureSingleSample();
  // Draws `res` (null: nothing) with its bind group at group 0 and `clip` (may be null)
  // at group 1, with the single-sample twin when `single`; nothing without vertices or
  // before the pipeline exists.
  void RecordDraws(strova::RenderPassEncoder& pass, const viewportFrameResources* res,
                   const std::shared_ptr<strova::BindGroup>& clip, bool single = false) const;
  void destroyPipeline();

  // The viewport uniform's layout (group 0), for the session's bind group.
  const std::shared_ptr<strova::BindGroupLayout>& UniformLayout() const { return uniformLayout; }
  const std::shared_ptr<strova::RenderPipeline>& PipelineWithStencil() const {
    return pipelineWithStencil;
  }
  bool PipeLayoutHasClip() const { return pipeLayoutHasClip; }

 private:
  base::Status createPipeline();
  PassPipeline state(std::string label) const;

  std::shared_ptr<strova::Device> device;
  std::shared_ptr<strova::Queue> queue;
  ViewportPipelineSpec spec;
  std::shared_ptr<strova::ShaderModule> shader;
  std::shared_ptr<strova::BindGroupLayout> uniformLayout;
  std::shared_ptr<strova::PipelineLayout> pipeLayout;
  std::shared_ptr<strova::RenderPipeline> pipeline;             // without depth-stencil
  std::shared_ptr<strova::RenderPipeline> pipelineWithStencil;  // the one that draws
  std::shared_ptr<strova::RenderPipeline> singleSample;  // its twin for passes of one sample
  std::shared_ptr<strova::BindGroupLayout> clipBindLayout;
  bool pipeLayoutHasClip = false;
};

// `keep` holding `size` bytes for a vertex builder: kept when its capacity suffices, else
// replaced by a buffer of exactly that size. Returns its data.
inline uint8_t* reuseStaging(std::vector<uint8_t>& keep, size_t size) {
  if (keep.capacity() >= size) {
    keep.resize(size);
  } else {
    keep = std::vector<uint8_t>(size);
  }
  return keep.data();
}

// Releases a GPU object once and forgets it.
template <class T>
void releaseObject(std::shared_ptr<T>& object) {
  if (object) object->Release();
  object.reset();
}

// Writes `bytes` at the start of buf, first replacing it (and its capacity `cap`) by one
// of twice their size labelled `label` when it holds fewer; true when replaced. Errors
// name `what` ("create %s: %w", "write %s: %w").
base::Result<bool> growAndWriteBuffer(strova::Device& device, strova::Queue& queue,
                                      std::shared_ptr<strova::Buffer>& buf, uint64_t& cap,
                                      const std::string& label, proxel::BufferUsage usage,
                                      std::span<const uint8_t> bytes, std::string_view what);

}  // namespace kiv::internal::gpu
