// Test and benchmark support of the GPU accelerator: a peer reaching its queues and
// internal steps, a host's device provider and a BGRA8Unorm texture standing in for a
// window surface, read back as RGBA.
//
//   auto provider = std::make_shared<testing::LentDevice>(std::any(), std::any(device));
//   accel.SetDeviceProvider(provider);
//   auto surface = testing::SurfaceTexture(*device, 64, 64);
//
// Test-only: included by test and benchmark programs, never by the library.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hessel/hessel.h"
#include "kiv/internal/gpu/render_session.h"
#include "kiv/internal/gpu/sdf_accelerator.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// Reaches the accelerator's queues and internal steps under its mutex.
class SDFAcceleratorTestPeer {
 public:
  explicit SDFAcceleratorTestPeer(SDFAccelerator& a) : a_(a) {}

  struct Lengths {
    size_t sdf = 0, convex = 0, stencil = 0, text = 0, glyph = 0;
    friend bool operator==(const Lengths&, const Lengths&) = default;
  };
  // Summed over every target's queues.
  Lengths lengths() {
    std::lock_guard lock(a_.mu);
    Lengths l;
    for (const auto& [key, q] : a_.targets) {
      l.sdf += q.shapes.size(), l.convex += q.convex.size(), l.stencil += q.stencil.size();
      l.text += q.text.size(), l.glyph += q.glyphs.size();
    }
    return l;
  }
  // Items queued in all five queues.
  size_t queued() {
    const Lengths l = lengths();
    return l.sdf + l.convex + l.stencil + l.text + l.glyph;
  }
  // Targets with a queue or a state of their own.
  size_t targets() {
    std::lock_guard lock(a_.mu);
    return a_.targets.size();
  }
  // The groups, statistics and items of the one target that has a queue (none: empty).
  std::vector<ScissorGroup> groups() {
    std::lock_guard lock(a_.mu);
    const SDFAccelerator::targetQueue* q = only();
    return q ? a_.buildScissorGroups(*q) : std::vector<ScissorGroup>{};
  }
  kiv::SceneStats stats() {
    std::lock_guard lock(a_.mu);
    const SDFAccelerator::targetQueue* q = only();
    return q ? q->sceneStats : kiv::SceneStats{};
  }
  std::vector<ConvexDrawCommand> convex() {
    std::lock_guard lock(a_.mu);
    const SDFAccelerator::targetQueue* q = only();
    return q ? q->convex : std::vector<ConvexDrawCommand>{};
  }
  std::vector<StencilPathCommand> stencil() {
    std::lock_guard lock(a_.mu);
    const SDFAccelerator::targetQueue* q = only();
    return q ? q->stencil : std::vector<StencilPathCommand>{};
  }
  base::Status initGPU() {
    std::lock_guard lock(a_.mu);
    return a_.initGPU();
  }
  bool standalone() {
    std::lock_guard lock(a_.mu);
    return a_.gpuReady && a_.device && a_.instance && !a_.externalDevice;
  }
  std::shared_ptr<TiloraAccelerator> tier() {
    std::lock_guard lock(a_.mu);
    return a_.tiloraAccel;
  }
  // The render session (null before a device is adopted); the accelerator's mutex must
  // not be contended while it is used.
  GPURenderSession* session() {
    std::lock_guard lock(a_.mu);
    return a_.session.get();
  }
  void setBudget(uint64_t bytes) {
    std::lock_guard lock(a_.mu);
    a_.budgetForTesting = bytes;
  }
  // Engines of other atlas sizes; null: the accelerator makes a default one when needed.
  void setTextEngine(std::unique_ptr<GPUTextEngine> e) {
    std::lock_guard lock(a_.mu);
    a_.textEngine = std::move(e);
  }
  void setGlyphMaskEngine(std::unique_ptr<GlyphMaskEngine> e) {
    std::lock_guard lock(a_.mu);
    a_.glyphMaskEngine = std::move(e);
  }

 private:
  const SDFAccelerator::targetQueue* only() const {
    return a_.targets.size() == 1 ? &a_.targets.begin()->second : nullptr;
  }
  SDFAccelerator& a_;
};

}  // namespace kiv::internal::gpu

namespace kiv::internal::gpu::testing {

// Lends the given adapter and device values. Tests of the GPU route lend no adapter: the
// CPU adapter that lavapipe reports would keep the accelerator's GPU side off.
class LentDevice final : public hessel::DeviceProvider {
 public:
  LentDevice(std::any adapter, std::any device)
      : adapter_(std::move(adapter)), device_(std::move(device)) {}
  hessel::Adapter Adapter() const override { return adapter_; }
  hessel::Device Device() const override { return device_; }
  hessel::Queue Queue() const override { return {}; }
  proxel::TextureFormat SurfaceFormat() const override {
    return proxel::TextureFormat::BGRA8Unorm;
  }

 private:
  std::any adapter_, device_;
};

// A single-sample w x h texture of `format` that a render pass can resolve into and that
// can be copied out, with its view.
struct Surface {
  std::shared_ptr<strova::Texture> texture;
  std::shared_ptr<strova::TextureView> view;
};
inline base::Result<Surface> SurfaceTexture(
    strova::Device& device, uint32_t w, uint32_t h,
    proxel::TextureFormat format = proxel::TextureFormat::BGRA8Unorm) {
  const strova::TextureDescriptor d{"surface", {w, h, 1}, 1, 1, proxel::TextureDimension::k2D,
                                    format,
                                    proxel::TextureUsage::RenderAttachment |
                                        proxel::TextureUsage::CopySrc,
                                    {}};
  auto tex = device.CreateTexture(&d);
  if (!tex) return std::unexpected(tex.error());
  auto view = device.CreateTextureView(*tex, nullptr);
  if (!view) return std::unexpected(view.error());
  return Surface{*tex, *view};
}

// The BGRA8 texels of a surface texture as premultiplied RGBA bytes, 4·w per row.
inline base::Result<std::vector<uint8_t>> ReadSurface(strova::Device& device,
                                                      const std::shared_ptr<strova::Texture>& tex,
                                                      uint32_t w, uint32_t h) {
  const uint64_t pitch = readbackRowPitch(w);
  const strova::BufferDescriptor bd{"surface_read", pitch * h,
                                    strova::BufferUsageMapRead | strova::BufferUsageCopyDst, false};
  auto buf = device.CreateBuffer(&bd);
  if (!buf) return std::unexpected(buf.error());
  auto enc = device.CreateCommandEncoder(nullptr);
  if (!enc) return std::unexpected(enc.error());
  const strova::BufferTextureCopy r{
      {0, static_cast<uint32_t>(pitch), h}, {tex, 0, {}, {}}, {w, h, 1}};
  (*enc)->CopyTextureToBuffer(tex, *buf, std::span(&r, 1));
  auto cb = (*enc)->Finish();
  if (!cb) return std::unexpected(cb.error());
  if (auto st = device.Queue()->Submit({*cb}); !st) return std::unexpected(st.error());
  std::vector<uint8_t> bytes(pitch * h);
  auto read = device.Queue()->ReadBuffer(*buf, 0, bytes);
  (*buf)->Release();
  if (!read) return std::unexpected(read.error());
  std::vector<uint8_t> rgba(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = bytes.data() + y * pitch + x * 4;
      uint8_t* q = rgba.data() + (size_t{y} * w + x) * 4;
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
    }
  }
  return rgba;
}

}  // namespace kiv::internal::gpu::testing
