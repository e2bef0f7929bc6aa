/*
 * Draws filled paths in two steps, first counting windings in the stencil and then painting a
 * coloured quad where the count is not zero, and blends finished BGRA pixels over RGBA memory on
 * the CPU. createPipelines has to succeed first, because the bind group that createBatchBuffers
 * makes needs its uniform layout. createBatchBuffers packs the paths of a flush into shared vertex
 * buffers and returns their vertex ranges, which RecordPath and RecordPaths turn into draws. The
 * recorded draws depend on the stencil being zero beforehand, and the cover draw restores that
 * zero for the next path.
 */
#include "kiv/internal/gpu/stencil_renderer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/numeric.h"

#include "base/panic.h"
#include "kiv/internal/gpu/pass_state.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/internal/gpu/shaders.h"

namespace kiv::internal::gpu {
namespace {

// Float data in the little-endian byte order the GPU reads.
std::span<const uint8_t> bytesOf(std::span<const float> f) {
  // The floats are viewed in place and not swapped, so a big-endian host must fail to build. The
  // span borrows the memory of `f` and dies with it.
  static_assert(std::endian::native == std::endian::little);
  return {reinterpret_cast<const uint8_t*>(f.data()), f.size_bytes()};
}

base::Result<std::shared_ptr<strova::ShaderModule>> compile(strova::Device& device,
                                                           std::string label,
                                                           std::string_view wgsl) {
  // The descriptor holds its own copy of the WGSL text. Errors are passed on as they are;
  // createPipelines adds which shader failed.
  const strova::ShaderModuleDescriptor d{std::move(label), std::string(wgsl), {}};
  return device.CreateShaderModule(&d);
}

// Stencil state of all three pipelines: masks 0xFF, depth untouched; `front` and `back`
// are the pass ops of each face.
strova::DepthStencilState stencilState(proxel::CompareFunction compare, strova::StencilOperation front,
                                       strova::StencilOperation back) {
  strova::DepthStencilState s = passThroughDepthStencil();
  // The two Keep operations cover a failed stencil test and a failed depth test, so a sample's
  // count changes only when it passes both.
  s.StencilFront = {compare, strova::StencilOperationKeep, strova::StencilOperationKeep, front};
  s.StencilBack = {compare, strova::StencilOperationKeep, strova::StencilOperationKeep, back};
  s.StencilReadMask = 0xFF;
  s.StencilWriteMask = 0xFF;
  return s;
}

}  // namespace

// Each vertex takes 6 floats, matching the 24-byte stride: vertex 1 has its position at floats 6
// and 7 and the colour at 8 to 11. The colour thus starts 8 bytes into a vertex, the offset the
// cover pipeline declares.
std::array<float, coverFloatsPerPath> makeCoverVertices(const std::array<float, 12>& quad,
                                                        const std::array<float, 4>& color) {
  std::array<float, coverFloatsPerPath> out{};
  for (size_t v = 0; v < 6; ++v) {
    out[6 * v] = quad[2 * v];
    out[6 * v + 1] = quad[2 * v + 1];
    std::copy(color.begin(), color.end(), out.begin() + static_cast<ptrdiff_t>(6 * v + 2));
  }
  return out;
}

namespace {

// One pixel: premultiplied source over, where every sum fits a byte.
void blendPixel(const uint8_t* p, uint8_t* o) {
  const uint32_t A = p[3];
  // Leaves the destination untouched even if the source colour bytes are not zero.
  if (A == 0) return;
  if (A == 255) {
    o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = 255;
    return;
  }
  // The sums fit because a premultiplied channel is at most A and the scaled destination at most
  // 255 − A. With A = 128, source 100 and destination 200: 200·127/255 truncates to 99, and the
  // result is 199.
  const uint32_t k = 255 - A;
  o[0] = static_cast<uint8_t>(o[0] * k / 255 + p[2]);
  o[1] = static_cast<uint8_t>(o[1] * k / 255 + p[1]);
  o[2] = static_cast<uint8_t>(o[2] * k / 255 + p[0]);
  o[3] = static_cast<uint8_t>(A + o[3] * k / 255);
}

// Eight pixels as blendPixel blends them, without branches, in 16-bit lanes the compiler
// keeps in vector registers: each channel, alpha too, is source + dst·(255 − A)/255, with
// t/255 as (t + 1 + (t >> 8)) >> 8, exact for every t up to 255·255; opaque sources come
// out as themselves, and a pixel of source alpha 0 keeps its bytes.
void blendEight(const uint8_t* s, uint8_t* d) {
  // One lane per channel, already in the RGBA order of the destination: the source value, the
  // factor 255 − A, and a mask that selects the old byte where the source alpha is 0.
  uint16_t src[32], k[32], keep[32];
  for (int px = 0; px < 8; ++px) {
    const uint8_t* p = s + 4 * px;
    const uint16_t a = p[3];
    src[4 * px] = p[2], src[4 * px + 1] = p[1], src[4 * px + 2] = p[0], src[4 * px + 3] = a;
    for (int c = 0; c < 4; ++c) {
      k[4 * px + c] = static_cast<uint16_t>(255 - a);
      keep[4 * px + c] = a == 0 ? 0xFFFF : 0;
    }
  }
  uint8_t out[32];
  for (int j = 0; j < 32; ++j) {
    const uint16_t o = d[j];
    // At most 255·255 = 65025, which fits 16 bits; the sum on the next line is computed in int.
    // For o = 200 and k = 127, t is 25400, and (25400 + 1 + 99) >> 8 gives 99, as blendPixel's
    // division does.
    const auto t = static_cast<uint16_t>(o * k[j]);
    const auto v = static_cast<uint16_t>(src[j] + ((t + 1 + (t >> 8)) >> 8));
    // Without the mask, a pixel with alpha 0 but non-zero colour bytes would have those bytes
    // added to the destination.
    out[j] = static_cast<uint8_t>((v & ~keep[j]) | (o & keep[j]));
  }
  std::memcpy(d, out, sizeof out);
}

}  // namespace

void compositeBGRAOverRGBA(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t n) {
  // Dividing the sizes instead of multiplying n keeps the check free of overflow. It runs before
  // the first write, so a failed call changes no pixel.
  if (src.size() / 4 < n || dst.size() / 4 < n) {
    base::Panic("compositeBGRAOverRGBA: fewer pixels than asked for");
  }
  const uint8_t* s = src.data();
  uint8_t* d = dst.data();
  // Most of a frame drawn over a cleared target is transparent: runs of 8 pixels without
  // alpha are passed over whole, on one 64-bit test per pair; the rest of a run of 8 is
  // blended at once, which costs less than a branch per pixel on the edges of text.
  constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t q[4];
    // memcpy lets the source start at any address. Read as little-endian, the alpha bytes 3 and 7
    // of a pair are the top bytes of the two 32-bit halves, which is where kAlphas has its bits.
    std::memcpy(q, s + 4 * i, sizeof q);
    if (((q[0] | q[1] | q[2] | q[3]) & kAlphas) == 0) continue;
    blendEight(s + 4 * i, d + 4 * i);
  }
  // Takes up where the runs stopped: for n = 19 the loop above handles pixels 0 to 15 and this one
  // 16 to 18.
  for (; i < n; ++i) blendPixel(s + 4 * i, d + 4 * i);
}

// Works in order of dependency: shaders, bind group layout, pipeline layouts, pipelines. Each
// object goes into its member as soon as it exists, so destroyPipelines can release what a failed
// attempt made.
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
  // Pushed second, so the clip becomes group 1, the index at which the record methods bind it.
  if (clipBindLayout) coverDesc.BindGroupLayouts.push_back(clipBindLayout);
  auto coverLayout = device->CreatePipelineLayout(&coverDesc);
  if (!coverLayout) return base::Errorf("create cover pipeline layout: {}", coverLayout.error());
  coverPipeLayout = *coverLayout;
  // Records what this layout was built with; a later SetClipBindLayout does not change the
  // existing pipelines.
  coverPipeLayoutHasClip = clipBindLayout != nullptr;

  // One description serves all three pipelines. A field that is not assigned again keeps its value
  // from the pipeline before, so the order of the blocks matters.
  PassPipeline p;
  p.vertex = {vertexStride, proxel::VertexStepMode::Vertex,
              {{proxel::VertexFormat::Float32x2, 0, 0}}};
  p.layout = stencilPipeLayout;
  p.shader = stencilFillShader;
  // With no colour channel written, the fans leave their mark in the stencil alone.
  p.target = passColorTarget(false, proxel::ColorWriteMask::None);

  p.label = "stencil_fill_pipeline";
  // Front faces add and back faces subtract, so opposite triangles cancel. Wrapping makes the
  // order irrelevant: 0 − 1 gives 255, and the matching + 1 returns it to 0.
  p.depthStencil = stencilState(proxel::CompareFunction::Always,
                                strova::StencilOperationIncrementWrap,
                                strova::StencilOperationDecrementWrap);
  auto nonZero = createPassPipeline(*device, p);
  if (!nonZero) return base::Errorf("create stencil fill pipeline: {}", nonZero.error());
  nonZeroStencilPipeline = *nonZero;

  p.label = "stencil_fill_even_odd_pipeline";
  // Inverting flips all 8 bits, 0 to 255 and back, so an odd number of hits leaves a non-zero
  // value. That lets the even-odd rule share the cover pipeline's test against 0.
  p.depthStencil = stencilState(proxel::CompareFunction::Always, strova::StencilOperationInvert,
                                strova::StencilOperationInvert);
  auto evenOdd = createPassPipeline(*device, p);
  if (!evenOdd) return base::Errorf("create even-odd stencil fill pipeline: {}", evenOdd.error());
  evenOddStencilPipeline = *evenOdd;

  // Not equal to reference 0, then zero: paints the counted samples and leaves every
  // sample it touched at 0 for the next path.
  p.label = "cover_pipeline";
  p.vertex = {coverVertexStride, proxel::VertexStepMode::Vertex,
              {{proxel::VertexFormat::Float32x2, 0, 0}, {proxel::VertexFormat::Float32x4, 8, 1}}};
  p.layout = coverPipeLayout;
  p.shader = coverShader;
  p.target = passColorTarget(true, proxel::ColorWriteMask::All);
  // Both faces get the same operations, so the stencil outcome does not depend on which way round
  // the quad's points run.
  p.depthStencil = stencilState(proxel::CompareFunction::NotEqual, strova::StencilOperationZero,
                                strova::StencilOperationZero);
  auto coverPipe = createPassPipeline(*device, p);
  if (!coverPipe) return base::Errorf("create cover pipeline: {}", coverPipe.error());
  nonZeroCoverPipeline = *coverPipe;
  return {};
}

void StencilRenderer::destroyPipelines() {
  if (!device) return;
  // The bind group is of the uniform layout that goes with the pipelines.
  releaseObject(viewportGroup);
  // Users go before what they were built from: pipelines, then their layouts, then the shaders.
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

void StencilRenderer::destroyBuffers() {
  // The group refers to uniformBuf, so it goes along with it; the next createBatchBuffers makes a
  // new one.
  releaseObject(viewportGroup);
  releaseObject(uniformBuf);
  releaseObject(quadBuf);
  releaseObject(fanBuf);
  // The capacities describe the buffers just released and must return to 0 with them.
  fanCap = quadCap = uniformCap = 0;
}

base::Result<std::shared_ptr<strova::BindGroup>> StencilRenderer::uniformBindGroup(
    const std::string& label, const std::shared_ptr<strova::Buffer>& buf, uint64_t offset,
    uint64_t size) {
  strova::BindGroupEntry e;
  e.Binding = 0;
  e.Buffer = buf;
  e.Offset = offset;
  e.Size = size;
  const strova::BindGroupDescriptor gd{label + "_bind", uniformLayout, {e}};
  auto group = device->CreateBindGroup(&gd);
  if (!group) return base::Errorf("create {} bind group: {}", label, group.error());
  return *group;
}

// Joins all fans and all cover quads in the staging vectors, noting where each path starts, then
// uploads both with the frame size. Paths with 6 and 12 fan floats get fan ranges of 3 vertices
// from 0 and 6 from 3, and covers starting at 0 and 6.
base::Result<std::vector<stencilCoverBuffers>> StencilRenderer::createBatchBuffers(
    uint32_t w, uint32_t h, std::span<const StencilPathCommand> paths) {
  if (!device || !queue) return base::Errorf("stencil renderer has no device");
  std::vector<stencilCoverBuffers> out;
  if (paths.empty()) return out;
  std::vector<float>& fans = fanStaging;
  std::vector<float>& quads = quadStaging;
  fans.clear();
  quads.clear();
  out.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const StencilPathCommand& p = paths[i];
    // Read before this path's vertices are appended, so it is the path's own start. Two floats
    // make a vertex.
    out[i].fanFirstVertex = base::SaturatingCast<uint32_t>(fans.size() / 2);
    out[i].fanVertexCount = base::SaturatingCast<uint32_t>(p.Vertices.size() / 2);
    out[i].coverFirstVertex = base::SaturatingCast<uint32_t>(6 * i);
    fans.insert(fans.end(), p.Vertices.begin(), p.Vertices.end());
    const auto cover = makeCoverVertices(p.CoverQuad, p.Color);
    quads.insert(quads.end(), cover.begin(), cover.end());
  }
  // A buffer may not be empty: paths without fan vertices still get one.
  if (fans.empty()) fans.assign(2, 0.f);
  // Only the first 8 bytes are filled; the rest stays zero as the uniform's padding.
  std::array<uint8_t, viewportUniformSize> uniform{};
  putF32(uniform.data(), static_cast<float>(w));
  putF32(uniform.data() + 4, static_cast<float>(h));
  const auto vertex = strova::BufferUsageVertex | strova::BufferUsageCopyDst;
  auto fanWritten = growAndWriteBuffer(*device, *queue, fanBuf, fanCap, "stencil_fan_verts",
                                       vertex, bytesOf(fans), "stencil_fan_verts buffer");
  if (!fanWritten) return std::unexpected(fanWritten.error());
  auto quadWritten = growAndWriteBuffer(*device, *queue, quadBuf, quadCap, "stencil_cover_verts",
                                        vertex, bytesOf(quads), "stencil_cover_verts buffer");
  if (!quadWritten) return std::unexpected(quadWritten.error());
  auto uniWritten = growAndWriteBuffer(*device, *queue, uniformBuf, uniformCap,
                                       "stencil_cover_uniform",
                                       strova::BufferUsageUniform | strova::BufferUsageCopyDst,
                                       uniform, "stencil cover uniform");
  if (!uniWritten) return std::unexpected(uniWritten.error());
  // A true result means the uniform buffer was made anew, so the old group would still point at
  // its predecessor.
  if (*uniWritten) releaseObject(viewportGroup);
  if (!viewportGroup) {
    auto made = uniformBindGroup("stencil_viewport", uniformBuf, 0, viewportUniformSize);
    if (!made) return std::unexpected(made.error());
    viewportGroup = *made;
  }
  for (stencilCoverBuffers& set : out) {
    set.fanVertBuf = fanBuf;
    set.coverVertBuf = quadBuf;
    set.viewportGroup = viewportGroup;
  }
  return out;
}

namespace {

struct quadBox {
  float x0, y0, x1, y1;
};

quadBox boxOf(const std::array<float, 12>& quad) {
  // Starting from the first point rather than from zero gives correct bounds for any point order
  // and for negative coordinates.
  quadBox b{quad[0], quad[1], quad[0], quad[1]};
  for (size_t k = 2; k < quad.size(); k += 2) {
    b.x0 = std::min(b.x0, quad[k]), b.x1 = std::max(b.x1, quad[k]);
    b.y0 = std::min(b.y0, quad[k + 1]), b.y1 = std::max(b.y1, quad[k + 1]);
  }
  return b;
}

// Boxes that share as much as an edge may both own a sample on it.
bool touches(const quadBox& a, const quadBox& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// Paths stencilled by one draw at most; bounds the quadratic overlap test.
constexpr size_t kMaxPathsPerFanDraw = 64;

}  // namespace

void StencilRenderer::RecordPaths(strova::RenderPassEncoder& pass,
                                  std::span<const stencilCoverBuffers> sets,
                                  std::span<const StencilPathCommand> paths,
                                  const std::shared_ptr<strova::BindGroup>& clip) const {
  // Entries beyond the shorter of the two spans are not drawn.
  const size_t n = std::min(sets.size(), paths.size());
  std::vector<quadBox> boxes;
  for (size_t i = 0; i < n;) {
    // Paths i to j - 1: one rule, adjacent fan and cover ranges, no two cover quads
    // touching, so no sample takes windings from two of them and each cover paints only
    // its own.
    const stencilCoverBuffers& first = sets[i];
    boxes.assign(1, boxOf(paths[i].CoverQuad));
    uint32_t fanVertices = first.fanVertexCount;
    size_t j = i + 1;
    for (; j < n && j - i < kMaxPathsPerFanDraw; ++j) {
      const auto k = static_cast<uint32_t>(j - i);
      // A single draw covers one contiguous range, so the next path must begin where the last
      // ended: after a first fan of 3 vertices at 0, the next has to start at 3, and its cover at
      // 6.
      if (paths[j].FillRule != paths[i].FillRule || sets[j].fanVertBuf != first.fanVertBuf ||
          sets[j].fanFirstVertex != first.fanFirstVertex + fanVertices ||
          sets[j].coverVertBuf != first.coverVertBuf ||
          sets[j].coverFirstVertex != first.coverFirstVertex + 6 * k ||
          sets[j].viewportGroup != first.viewportGroup) {
        break;
      }
      const quadBox b = boxOf(paths[j].CoverQuad);
      // The group ends here instead of skipping the path, which keeps the painting order. The
      // touching path is stencilled only after this group's cover has zeroed its samples.
      if (std::any_of(boxes.begin(), boxes.end(), [&](const quadBox& o) { return touches(o, b); })) {
        break;
      }
      boxes.push_back(b);
      fanVertices += sets[j].fanVertexCount;
    }
    pass.SetPipeline(paths[i].FillRule == kiv::FillRule::EvenOdd ? evenOddStencilPipeline
                                                                 : nonZeroStencilPipeline);
    pass.SetBindGroup(0, first.viewportGroup);
    pass.SetVertexBuffer(0, first.fanVertBuf, 0);
    pass.Draw(fanVertices, 1, first.fanFirstVertex, 0);
    pass.SetPipeline(nonZeroCoverPipeline);
    pass.SetBindGroup(0, first.viewportGroup);
    if (clip) pass.SetBindGroup(1, clip);
    pass.SetStencilReference(0);
    pass.SetVertexBuffer(0, first.coverVertBuf, 0);
    pass.Draw(6 * static_cast<uint32_t>(j - i), 1, first.coverFirstVertex, 0);
    // j is at least i + 1, so the loop advances even when a path could not be grouped.
    i = j;
  }
}

// The cover quad must enclose the fans: samples counted outside it would not be reset and would
// show up in a later path's cover.
void StencilRenderer::RecordPath(strova::RenderPassEncoder& pass, const stencilCoverBuffers& set,
                                 kiv::FillRule rule,
                                 const std::shared_ptr<strova::BindGroup>& clip) const {
  pass.SetPipeline(rule == kiv::FillRule::EvenOdd ? evenOddStencilPipeline
                                                  : nonZeroStencilPipeline);
  pass.SetBindGroup(0, set.viewportGroup);
  pass.SetVertexBuffer(0, set.fanVertBuf, 0);
  pass.Draw(set.fanVertexCount, 1, set.fanFirstVertex, 0);

  pass.SetPipeline(nonZeroCoverPipeline);
  pass.SetBindGroup(0, set.viewportGroup);
  if (clip) pass.SetBindGroup(1, clip);
  pass.SetVertexBuffer(0, set.coverVertBuf, 0);
  pass.SetStencilReference(0);
  pass.Draw(6, 1, set.coverFirstVertex, 0);
}

}  // namespace kiv::internal::gpu
