#include "kiv/internal/gpu/stencil_renderer.h"

#include <bit>
#include <tuple>

#include "base/numeric.h"

#include "base/panic.h"
#include "kiv/internal/gpu/pass_state.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/internal/gpu/shaders.h"

namespace kiv::internal::gpu {
namespace {

// Float data in the little-endian byte order the GPU reads.
std::span<const uint8_t> bytesOf(std::span<const float> f) {
  static_assert(std::endian::native == std::endian::little);
  return {reinterpret_cast<const uint8_t*>(f.data()), f.size_bytes()};
}

base::Result<std::shared_ptr<strova::ShaderModule>> compile(strova::Device& device,
                                                           std::string label,
                                                           std::string_view wgsl) {
  const strova::ShaderModuleDescriptor d{std::move(label), std::string(wgsl), {}};
  return device.CreateShaderModule(&d);
}

// Stencil state of all three pipelines: masks 0xFF, depth untouched; `front` and `back`
// are the pass ops of each face.
strova::DepthStencilState stencilState(proxel::CompareFunction compare, strova::StencilOperation front,
                                       strova::StencilOperation back) {
  strova::DepthStencilState s = passThroughDepthStencil();
  s.StencilFront = {compare, strova::StencilOperationKeep, strova::StencilOperationKeep, front};
  s.StencilBack = {compare, strova::StencilOperationKeep, strova::StencilOperationKeep, back};
  s.StencilReadMask = 0xFF;
  s.StencilWriteMask = 0xFF;
  return s;
}

}  // namespace

std::array<uint8_t, coverUniformSize> makeCoverUniform(uint32_t w, uint32_t h,
                                                       const std::array<float, 4>& color) {
  std::array<uint8_t, coverUniformSize> out{};
  putF32(out.data(), static_cast<float>(w));
  putF32(out.data() + 4, static_cast<float>(h));
  for (size_t i = 0; i < 4; ++i) putF32(out.data() + 16 + 4 * i, color[i]);
  return out;
}

void compositeBGRAOverRGBA(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t n) {
  if (src.size() / 4 < n || dst.size() / 4 < n) {
    base::Panic("compositeBGRAOverRGBA: fewer pixels than asked for");
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = src.data() + 4 * i;
    uint8_t* d = dst.data() + 4 * i;
    const uint32_t A = s[3];
    if (A == 0) continue;
    if (A == 255) {
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
      continue;
    }
    // Premultiplied source over: every sum fits a byte when the source is premultiplied.
    const uint32_t k = 255 - A;
    d[0] = static_cast<uint8_t>(d[0] * k / 255 + s[2]);
    d[1] = static_cast<uint8_t>(d[1] * k / 255 + s[1]);
    d[2] = static_cast<uint8_t>(d[2] * k / 255 + s[0]);
    d[3] = static_cast<uint8_t>(A + d[3] * k / 255);
  }
}

void stencilCoverBuffers::destroy() {
  releaseObject(coverBindGroup);
  releaseObject(stencilBindGroup);
  releaseObject(coverUniBuf);
  releaseObject(stencilUniBuf);
  releaseObject(coverVertBuf);
  releaseObject(fanVertBuf);
}

base::Status StencilRenderer::createPipelines() {
  if (!device) return base::Errorf("stencil renderer has no device");
  auto fill = compile(*device, "stencil_fill_shader", shaders::kStencilFill);
  if (!fill) return base::Errorf("compile stencil fill shader: {}", fill.error());
  stencilFillShader = *fill;
  auto cover = compile(*device, "cover_shader", shaders::kCover);
  if (!cover) return base::Errorf("compile cover shader: {}", cover.error());
  coverShader = *cover;

  auto layout = createUniformLayout(*device, "stencil_cover_uniform_layout");
  if (!layout) return base::Errorf("create uniform bind group layout: {}", layout.error());
  uniformLayout = *layout;
  const strova::PipelineLayoutDescriptor fillDesc{"stencil_fill_pipe_layout", {uniformLayout}};
  auto fillLayout = device->CreatePipelineLayout(&fillDesc);
  if (!fillLayout) return base::Errorf("create stencil pipeline layout: {}", fillLayout.error());
  stencilPipeLayout = *fillLayout;
  strova::PipelineLayoutDescriptor coverDesc{"cover_pipe_layout", {uniformLayout}};
  if (clipBindLayout) coverDesc.BindGroupLayouts.push_back(clipBindLayout);
  auto coverLayout = device->CreatePipelineLayout(&coverDesc);
  if (!coverLayout) return base::Errorf("create cover pipeline layout: {}", coverLayout.error());
  coverPipeLayout = *coverLayout;
  coverPipeLayoutHasClip = clipBindLayout != nullptr;

  PassPipeline p;
  p.vertex = {vertexStride, proxel::VertexStepMode::Vertex,
              {{proxel::VertexFormat::Float32x2, 0, 0}}};
  p.layout = stencilPipeLayout;
  p.shader = stencilFillShader;
  p.target = passColorTarget(false, proxel::ColorWriteMask::None);

  p.label = "stencil_fill_pipeline";
  p.depthStencil = stencilState(proxel::CompareFunction::Always,
                                strova::StencilOperationIncrementWrap,
                                strova::StencilOperationDecrementWrap);
  auto nonZero = createPassPipeline(*device, p);
  if (!nonZero) return base::Errorf("create stencil fill pipeline: {}", nonZero.error());
  nonZeroStencilPipeline = *nonZero;

  p.label = "stencil_fill_even_odd_pipeline";
  p.depthStencil = stencilState(proxel::CompareFunction::Always, strova::StencilOperationInvert,
                                strova::StencilOperationInvert);
  auto evenOdd = createPassPipeline(*device, p);
  if (!evenOdd) return base::Errorf("create even-odd stencil fill pipeline: {}", evenOdd.error());
  evenOddStencilPipeline = *evenOdd;

  // Not equal to reference 0, then zero: paints the counted samples and leaves every
  // sample it touched at 0 for the next path.
  p.label = "cover_pipeline";
  p.layout = coverPipeLayout;
  p.shader = coverShader;
  p.target = passColorTarget(true, proxel::ColorWriteMask::All);
  p.depthStencil = stencilState(proxel::CompareFunction::NotEqual, strova::StencilOperationZero,
                                strova::StencilOperationZero);
  auto coverPipe = createPassPipeline(*device, p);
  if (!coverPipe) return base::Errorf("create cover pipeline: {}", coverPipe.error());
  nonZeroCoverPipeline = *coverPipe;
  return {};
}

void StencilRenderer::destroyPipelines() {
  if (!device) return;
  releaseObject(nonZeroCoverPipeline);
  releaseObject(evenOddStencilPipeline);
  releaseObject(nonZeroStencilPipeline);
  releaseObject(coverPipeLayout);
  coverPipeLayoutHasClip = false;
  releaseObject(stencilPipeLayout);
  releaseObject(uniformLayout);
  releaseObject(coverShader);
  releaseObject(stencilFillShader);
}

base::Result<std::shared_ptr<strova::Buffer>> StencilRenderer::createAndUploadVertexBuffer(
    const std::string& label, std::span<const uint8_t> bytes) {
  return createFilledBuffer(label, label + " buffer",
                            strova::BufferUsageVertex | strova::BufferUsageCopyDst, bytes.size(),
                            bytes);
}

base::Result<std::shared_ptr<strova::Buffer>> StencilRenderer::createFilledBuffer(
    std::string label, const std::string& what, proxel::BufferUsage usage, uint64_t size,
    std::span<const uint8_t> bytes) {
  const strova::BufferDescriptor d{std::move(label), size, usage, false};
  auto buf = device->CreateBuffer(&d);
  if (!buf) return base::Errorf("create {}: {}", what, buf.error());
  if (auto st = queue->WriteBuffer(*buf, 0, bytes); !st) {
    (*buf)->Release();
    return base::Errorf("write {}: {}", what, st.error());
  }
  return *buf;
}

base::Result<std::pair<std::shared_ptr<strova::Buffer>, std::shared_ptr<strova::BindGroup>>>
StencilRenderer::createUniformAndBindGroup(const std::string& label,
                                           std::span<const uint8_t> bytes, uint64_t size) {
  auto buf = createFilledBuffer(label + "_uniform", label + " uniform",
                                strova::BufferUsageUniform | strova::BufferUsageCopyDst, size,
                                bytes);
  if (!buf) return std::unexpected(buf.error());
  strova::BindGroupEntry e;
  e.Binding = 0;
  e.Buffer = *buf;
  e.Offset = 0;
  e.Size = size;
  const strova::BindGroupDescriptor gd{label + "_bind", uniformLayout, {e}};
  auto group = device->CreateBindGroup(&gd);
  if (!group) {
    (*buf)->Release();
    return base::Errorf("create {} bind group: {}", label, group.error());
  }
  return std::pair{*buf, *group};
}

base::Result<stencilCoverBuffers> StencilRenderer::createRenderBuffers(
    uint32_t w, uint32_t h, std::span<const float> fan, const std::array<float, 4>& color,
    const std::array<float, 12>& quad) {
  if (!device || !queue) return base::Errorf("stencil renderer has no device");
  stencilCoverBuffers set;
  set.fanVertexCount = base::SaturatingCast<uint32_t>(fan.size() / 2);
  const auto fail = [&](base::Error err) -> base::Result<stencilCoverBuffers> {
    set.destroy();
    return std::unexpected(std::move(err));
  };
  auto fanBuf = createAndUploadVertexBuffer("stencil_fan_verts", bytesOf(fan));
  if (!fanBuf) return fail(fanBuf.error());
  set.fanVertBuf = *fanBuf;
  auto coverBuf = createAndUploadVertexBuffer("stencil_cover_verts",
                                              bytesOf(quad));
  if (!coverBuf) return fail(coverBuf.error());
  set.coverVertBuf = *coverBuf;

  const std::array<uint8_t, coverUniformSize> coverBytes = makeCoverUniform(w, h, color);
  auto fillUni = createUniformAndBindGroup(
      "stencil_fill", std::span(coverBytes).first<stencilFillUniformSize>(),
      stencilFillUniformSize);
  if (!fillUni) return fail(fillUni.error());
  std::tie(set.stencilUniBuf, set.stencilBindGroup) = *fillUni;
  auto coverUni = createUniformAndBindGroup("cover", coverBytes, coverUniformSize);
  if (!coverUni) return fail(coverUni.error());
  std::tie(set.coverUniBuf, set.coverBindGroup) = *coverUni;
  return set;
}

void StencilRenderer::RecordPath(strova::RenderPassEncoder& pass, const stencilCoverBuffers& set,
                                 kiv::FillRule rule,
                                 const std::shared_ptr<strova::BindGroup>& clip) const {
  pass.SetPipeline(rule == kiv::FillRule::EvenOdd ? evenOddStencilPipeline
                                                  : nonZeroStencilPipeline);
  pass.SetBindGroup(0, set.stencilBindGroup);
  pass.SetVertexBuffer(0, set.fanVertBuf, 0);
  pass.Draw(set.fanVertexCount, 1, 0, 0);

  pass.SetPipeline(nonZeroCoverPipeline);
  pass.SetBindGroup(0, set.coverBindGroup);
  if (clip) pass.SetBindGroup(1, clip);
  pass.SetVertexBuffer(0, set.coverVertBuf, 0);
  pass.SetStencilReference(0);
  pass.Draw(6, 1, 0, 0);
}

}  // namespace kiv::internal::gpu
