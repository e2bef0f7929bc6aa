// The window's GPU objects (instance, adapter, device, surface) and the frame cycle over
// them: BeginFrame acquires the surface texture and a view, EndFrame presents it and, on
// the software backend, copies the framebuffer to the window. Created, driven and
// destroyed on the render thread only.
//
//   auto r = newRenderer(platform, BackendType::BackendAuto, GraphicsAPI::GraphicsAPIAuto, true);
//   if ((*r)->BeginFrame()) { draw into (*r)->CurrentView(); (*r)->EndFrame(); }
//   (*r)->Destroy();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "hessel/hessel.h"
#include "orvane/fence_pool.h"
#include "orvane/gpu/types/types.h"
#include "orvane/internal/platform/platform.h"
#include "strova/strova.h"

namespace orvane {

using gpu::types::BackendType;
using gpu::types::GraphicsAPI;

class Renderer;

// How the renderer's frames reach the window.
enum class Presentation : uint8_t {
  // The driver's own swapchain or EGL window surface.
  Driver,
  // The software surface's framebuffer, shown by the platform's blit.
  SoftwareBlit,
  // Drawn into a texture of the renderer's own, copied into a host-readable buffer and
  // shown by the platform's blit: for a CPU device on a window system where the driver's
  // presentation costs more (PixelBlitter::PrefersCPUDeviceFrames).
  ReadbackBlit,
};
std::string_view ToString(Presentation p);

// A framework texture that orvane::Context::PresentTexture draws with the textured quad:
// RGBA8Unorm, sampled with linear filtering, clamped at the edges.
class Texture : public hessel::TextureUpdater {
 public:
  // Uploads `pixels` (width × height × 4 bytes, rows top to bottom) with WriteTexture.
  static base::Result<std::shared_ptr<Texture>> NewFromRGBA(
      const std::shared_ptr<Renderer>& renderer, int64_t width, int64_t height,
      std::span<const uint8_t> pixels, bool premultiplied = true);

  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture() override { Destroy(); }

  // Replaces every pixel (width × height × 4 bytes).
  base::Status UpdateData(std::span<const uint8_t> data) override;
  // Releases the GPU objects and drops the renderer's bind group of this texture's view.
  // Idempotent.
  void Destroy();

  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  proxel::TextureFormat Format() const { return format_; }
  bool Premultiplied() const { return premultiplied_; }
  const std::shared_ptr<strova::TextureView>& View() const { return view_; }
  const std::shared_ptr<strova::Sampler>& Sampler() const { return sampler_; }

 private:
  Texture() = default;

  std::shared_ptr<strova::Texture> texture_;
  std::shared_ptr<strova::TextureView> view_;
  std::shared_ptr<strova::Sampler> sampler_;
  int64_t width_ = 0, height_ = 0;
  proxel::TextureFormat format_ = proxel::TextureFormat::RGBA8Unorm;
  bool premultiplied_ = true;
  std::weak_ptr<Renderer> renderer_;
};

class Renderer : public std::enable_shared_from_this<Renderer> {
 public:
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // A non-positive side unconfigures the surface and keeps the stored size.
  void Resize(int64_t width, int64_t height);
  // Whether a frame may be drawn; call EndFrame only after true.
  bool BeginFrame();
  void EndFrame();
  void DrainDeferredDestroys();
  // Queues `f` to run at the start of the next frame (or at Destroy).
  void DeferDestroy(std::function<void()> f);
  void WaitForGPU();
  // Releases everything, in dependency order. Idempotent.
  void Destroy();

  // Draws `texture` into the current view at (x, y) with size (w, h) in pixels.
  base::Status drawTexturedQuad(const Texture& texture, float x, float y, float w, float h,
                                float alpha);

  const std::string& Backend() const { return backendName_; }
  std::pair<uint32_t, uint32_t> Size() const { return {width_, height_}; }
  proxel::TextureFormat Format() const { return format_; }
  bool SurfaceConfigured() const { return surfaceConfigured_; }
  orvane::Presentation Presentation() const { return presentation_; }
  const std::shared_ptr<strova::TextureView>& CurrentView() const { return currentView_; }
  const std::shared_ptr<strova::Instance>& Instance() const { return instance_; }
  const std::shared_ptr<strova::Adapter>& Adapter() const { return adapter_; }
  const std::shared_ptr<strova::Device>& Device() const { return device_; }
  const std::shared_ptr<strova::Surface>& Surface() const { return surface_; }
  FencePool* fencePool() const { return fencePool_.get(); }
  size_t texBindGroupCacheSize() const;

 private:
  friend class Texture;
  friend base::Result<std::shared_ptr<Renderer>> newRenderer(platform::Platform*, BackendType,
                                                            GraphicsAPI, bool);
  Renderer(platform::Platform* platform, bool vsync) : platform_(platform), vsync_(vsync) {}

  base::Status init(BackendType backend, GraphicsAPI api);
  base::Status initNative(GraphicsAPI api);
  // The window's frame target at the renderer's size: the surface, or the readback
  // target and buffer.
  base::Status configureSurface();
  void unconfigureSurface();
  void choosePresentation();
  base::Status makeReadbackTarget();
  void releaseReadbackTarget();
  void flushClear();
  void blitSoftwareFramebuffer();
  void blitReadback();
  void submitWithFence(std::shared_ptr<strova::CommandBuffer> cb);
  base::Status initTexturedQuadPipeline();
  // The texture's group with its own sampler, or with the nearest one for a 1:1 draw.
  base::Result<std::shared_ptr<strova::BindGroup>> textureBindGroup(const Texture& texture, bool nearest);
  // A texture's view is going away: its cached bind group goes with it.
  void forgetTextureView(const strova::TextureView* view);

  std::shared_ptr<strova::Instance> instance_;
  std::shared_ptr<strova::Adapter> adapter_;
  std::shared_ptr<strova::Device> device_;
  std::shared_ptr<strova::Surface> surface_;
  std::string backendName_;
  proxel::TextureFormat format_ = proxel::TextureFormat::BGRA8Unorm;
  uint32_t width_ = 0, height_ = 0;
  bool surfaceConfigured_ = false;
  std::shared_ptr<strova::SurfaceTexture> currentSurfaceTexture_;
  std::shared_ptr<strova::TextureView> currentView_;
  bool frameCleared_ = false;
  proxel::Color pendingClearColor_;
  bool hasPendingClear_ = false;
  std::unique_ptr<FencePool> fencePool_;
  uint64_t nextSubmissionIdx_ = 0;

  std::shared_ptr<strova::RenderPipeline> texQuadPipeline_;
  // The same quad without blending, for a texture that replaces the whole cleared frame.
  std::shared_ptr<strova::RenderPipeline> texQuadReplacePipeline_;
  // Samples a texture drawn 1:1 over the whole frame (see drawTexturedQuad).
  std::shared_ptr<strova::Sampler> texQuadNearestSampler_;
  std::shared_ptr<strova::ShaderModule> texQuadShader_;
  std::shared_ptr<strova::BindGroupLayout> texQuadUniformLayout_, texQuadTextureLayout_;
  std::shared_ptr<strova::PipelineLayout> texQuadPipelineLayout_;
  std::shared_ptr<strova::Buffer> texQuadUniformBuffer_;
  std::shared_ptr<strova::BindGroup> texQuadUniformBindGrp_;
  std::array<uint8_t, 32> texQuadUniformData_{};
  bool texQuadPipelineInited_ = false;
  // Keyed by the view's address; an entry leaves with its texture (Texture::Destroy), so
  // a later view at the same address never finds a stale group.
  mutable std::mutex texBindGroupCacheMu_;
  std::map<std::pair<const strova::TextureView*, bool>, std::shared_ptr<strova::BindGroup>> texBindGroupCache_;

  // The software surface's last frame, read for the window's blit; kept so that each
  // frame reuses its storage.
  std::vector<uint8_t> framebufferCopy_;

  orvane::Presentation presentation_ = orvane::Presentation::Driver;
  // ReadbackBlit: the frame's target (BGRA8, the surface's format), the buffer it is
  // copied into (rows readbackStride_ bytes apart, as copies need), the frame read
  // back from it, and when the next frame may be shown with vertical sync.
  std::shared_ptr<strova::Texture> readbackTarget_;
  std::shared_ptr<strova::TextureView> readbackView_;
  std::shared_ptr<strova::Buffer> readbackBuffer_;
  uint32_t readbackStride_ = 0;
  std::vector<uint8_t> readbackPixels_;
  std::chrono::steady_clock::time_point nextRefresh_;

  std::mutex deferredDestroysMu_;
  std::vector<std::function<void()>> deferredDestroys_;

  platform::Platform* platform_ = nullptr;
  bool vsync_ = true;
  bool destroyed_ = false;
};

// Creates the renderer on the calling (render) thread. On failure, everything the attempt
// made is released before the error is returned.
base::Result<std::shared_ptr<Renderer>> newRenderer(platform::Platform* platform,
                                                   BackendType backend, GraphicsAPI api,
                                                   bool vsync);

// Display name of the backend that `api` asks for, and the backend bit set requested.
std::string_view BackendName(GraphicsAPI api);
proxel::Backends BackendMask(GraphicsAPI api);
// An error for an API that no renderer on this system has (DX12, Metal).
base::Status graphicsAPIAvailable(GraphicsAPI api);

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Presentation> : fmt::formatter<std::string_view> {
  auto format(orvane::Presentation p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane::ToString(p), ctx);
  }
};
