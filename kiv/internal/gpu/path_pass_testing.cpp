/*
 * Draws whatever a test records into an offscreen four-sample pass and returns the resolved
 * pixels. The constructor makes the attachments and the clip layout once, and they are reused by
 * each Render; the group and buffer helpers supply what the recording callback binds. Render then
 * encodes the pass, copies the resolved texture to a staging buffer, submits and reads back in one
 * call. A failed creation is reported as a test failure and carried on as a null pointer, so
 * callers test for null before using a result.
 */
#include "kiv/internal/gpu/path_pass_testing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kiv/internal/gpu/stencil_renderer.h"

namespace kiv::internal::gpu::testing {
namespace {

// ADD_FAILURE is non-fatal and works in functions that return a value, which the ASSERT macros do
// not allow; the test goes on with a null pointer.
template <class T>
std::shared_ptr<T> must(base::Result<std::shared_ptr<T>> r, const char* what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().Message();
  return r ? *r : nullptr;
}

}  // namespace

// The winding names hold for x0 < x1 and y0 < y1 with y pointing down; swapping one pair of
// coordinates reverses them. Under the non-zero rule, a rectangle inside another of opposite
// winding cuts a hole.
void AddRect(kiv::Path& p, double x0, double y0, double x1, double y1, bool clockwise) {
  p.MoveTo(x0, y0);
  if (clockwise) {
    p.LineTo(x1, y0), p.LineTo(x1, y1), p.LineTo(x0, y1);
  } else {
    p.LineTo(x0, y1), p.LineTo(x1, y1), p.LineTo(x1, y0);
  }
  p.Close();
}

// Steps of 144 degrees starting at -90 visit every second corner of a pentagon, beginning at (cx,
// cy - r). The five steps make two full turns, so the middle has winding number 2: filled under
// non-zero, empty under even-odd.
void AddStar(kiv::Path& p, double cx, double cy, double r) {
  for (int i = 0; i < 5; ++i) {
    const double a = -kiv::kHalfPi + i * 4 * kiv::kPi / 5;
    const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
    i == 0 ? p.MoveTo(x, y) : p.LineTo(x, y);
  }
  p.Close();
}

PathPass::PathPass(std::shared_ptr<strova::Device> device, uint32_t width, uint32_t height)
    : device_(std::move(device)), width_(width), height_(height) {
  const auto texture = [&](const char* label, proxel::TextureFormat format, uint32_t samples,
                           proxel::TextureUsage usage) {
    strova::TextureDescriptor d;
    d.Label = label;
    d.Size = {width_, height_, 1};
    d.MipLevelCount = 1;
    d.SampleCount = samples;
    d.Dimension = proxel::TextureDimension::k2D;
    d.Format = format;
    d.Usage = usage;
    return must(device_->CreateTexture(&d), label);
  };
  // Colour and depth-stencil need equal sample counts within a pass, and both must match the
  // pipelines drawn in it.
  msaa_ = texture("test_msaa", proxel::TextureFormat::BGRA8Unorm, 4,
                  strova::TextureUsageRenderAttachment);
  depth_ = texture("test_depth_stencil", proxel::TextureFormat::Depth24PlusStencil8, 4,
                   strova::TextureUsageRenderAttachment);
  // CopySrc is needed because Render copies this texture out; the multisampled one cannot be
  // copied to a buffer directly.
  resolve_ = texture("test_resolve", proxel::TextureFormat::BGRA8Unorm, 1,
                     strova::TextureUsageRenderAttachment | strova::TextureUsageCopySrc);
  proxel::BindGroupLayoutEntry e;
  e.Binding = 0;
  e.Visibility = strova::ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  const strova::BindGroupLayoutDescriptor d{"test_clip_layout", {e}};
  clipLayout_ = must(device_->CreateBindGroupLayout(&d), "clip layout");
}

std::shared_ptr<strova::BindGroup> PathPass::UniformGroup(
    const std::shared_ptr<strova::BindGroupLayout>& layout, std::span<const uint8_t> bytes) {
  const strova::BufferDescriptor bd{"test_uniform", bytes.size(),
                                    strova::BufferUsageUniform | strova::BufferUsageCopyDst,
                                    false};
  auto buf = must(device_->CreateBuffer(&bd), "uniform buffer");
  if (!buf) return nullptr;
  // Held until the PathPass is destroyed, so a group made here must not be drawn after that.
  uniforms_.push_back(buf);
  EXPECT_TRUE(device_->Queue()->WriteBuffer(buf, 0, bytes));
  strova::BindGroupEntry e;
  e.Buffer = buf;
  const strova::BindGroupDescriptor gd{"test_uniform_bind", layout, {e}};
  return must(device_->CreateBindGroup(&gd), "uniform bind group");
}

std::shared_ptr<strova::BindGroup> PathPass::ClipGroup(const ClipParams& params) {
  const auto bytes = params.Bytes();
  return UniformGroup(clipLayout_, bytes);
}

// Unlike a uniform buffer, this one is not kept here: the caller holds it until Render has
// returned.
std::shared_ptr<strova::Buffer> PathPass::VertexBuffer(std::span<const uint8_t> bytes) {
  const strova::BufferDescriptor bd{"test_vertices", bytes.size(),
                                    strova::BufferUsageVertex | strova::BufferUsageCopyDst, false};
  auto buf = must(device_->CreateBuffer(&bd), "vertex buffer");
  if (buf) {
    EXPECT_TRUE(device_->Queue()->WriteBuffer(buf, 0, bytes));
  }
  return buf;
}

Image PathPass::Render(const std::function<void(strova::RenderPassEncoder&)>& record) {
  Image out(width_, height_);
  auto enc = must(device_->CreateCommandEncoder(nullptr), "encoder");
  if (!enc || !msaa_ || !depth_ || !resolve_) return out;
  strova::RenderPassDescriptor pd;
  pd.Label = "test_path_pass";
  strova::RenderPassColorAttachment color;
  color.View = must(device_->CreateTextureView(msaa_, nullptr), "msaa view");
  color.ResolveTarget = must(device_->CreateTextureView(resolve_, nullptr), "resolve view");
  // Clearing on load, here and for depth and stencil below, keeps one Render from seeing what an
  // earlier one left in the shared attachments.
  color.LoadOp = proxel::LoadOp::Clear;
  color.StoreOp = proxel::StoreOp::Store;
  pd.ColorAttachments.push_back(color);
  strova::RenderPassDepthStencilAttachment ds;
  ds.View = must(device_->CreateTextureView(depth_, nullptr), "depth view");
  ds.DepthLoadOp = proxel::LoadOp::Clear;
  ds.DepthStoreOp = proxel::StoreOp::Discard;
  ds.DepthClearValue = 1.0f;
  ds.StencilLoadOp = proxel::LoadOp::Clear;
  ds.StencilStoreOp = proxel::StoreOp::Store;
  pd.DepthStencilAttachment = ds;
  auto pass = must(enc->BeginRenderPass(&pd), "begin pass");
  if (!pass) return out;
  pass->SetViewport(0, 0, static_cast<float>(width_), static_cast<float>(height_), 0, 1);
  pass->SetScissorRect(0, 0, width_, height_);
  record(*pass);
  // The resolve into resolve_ belongs to the end of the pass, and copies may only be encoded
  // outside a pass, so this comes before the transition and the copy.
  EXPECT_TRUE(pass->End());

  // Rows of a texture-to-buffer copy must start at multiples of 256 bytes, so the row size is
  // rounded up: width 100 needs 400 bytes and gets 512, while width 64 needs exactly 256 and keeps
  // it.
  const uint32_t pitch = (width_ * 4 + 255) / 256 * 256;
  const strova::BufferDescriptor sd{"test_staging", uint64_t{pitch} * height_,
                                    strova::BufferUsageMapRead | strova::BufferUsageCopyDst,
                                    false};
  auto staging = must(device_->CreateBuffer(&sd), "staging");
  if (!staging) return out;
  const strova::TextureBarrier toCopy{resolve_, {}, {strova::TextureUsageRenderAttachment,
                                                     strova::TextureUsageCopySrc}};
  enc->TransitionTextures({&toCopy, 1});
  strova::BufferTextureCopy region;
  region.BufferLayout = {0, pitch, height_};
  region.TextureBase.Texture = resolve_;
  region.Size = {width_, height_, 1};
  enc->CopyTextureToBuffer(resolve_, staging, {&region, 1});
  auto cb = must(enc->Finish(), "finish");
  if (!cb) return out;
  EXPECT_TRUE(device_->Queue()->Submit({cb}));
  // Zero-filled, so a failed read reports a test failure and composites only zeros.
  std::vector<uint8_t> bytes(static_cast<size_t>(pitch) * height_);
  EXPECT_TRUE(device_->Queue()->ReadBuffer(staging, 0, bytes));
  // Over transparent black the composite is the BGRA to RGBA swizzle.
  for (uint32_t y = 0; y < height_; ++y) {
    // Drops the row padding: for width 100, row 1 starts at byte 512 of the staging data but at
    // byte 400 of the image.
    compositeBGRAOverRGBA(std::span(bytes).subspan(size_t{y} * pitch, size_t{width_} * 4),
                          std::span(out.rgba).subspan(size_t{y} * width_ * 4), width_);
  }
  return out;
}

}  // namespace kiv::internal::gpu::testing
