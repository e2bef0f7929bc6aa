/*
 * Draws frames through one device and brings them to the window by one of three routes: the
 * driver's own presentation, a host-memory surface copied out to the platform, or an offscreen
 * target that is read back and blitted. initNative picks the route, and configureSurface,
 * BeginFrame and EndFrame branch on it. A frame runs from BeginFrame through draws into
 * currentView_ to EndFrame, with a requested clear held as pending so that the first draw can take
 * it as its load operation. Submissions are tied to pooled fences where possible, and bind groups
 * that submitted work may still use wait in a deferred list that BeginFrame or Destroy empties.
 * Textures refer to the renderer weakly and tell it when their view goes, so that the bind groups
 * cached for that view go too.
 */
#include "orvane/renderer.h"

#include <bit>
#include <cstring>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/numeric.h"
#include "base/text.h"
#include "orvane/shaders.h"
#include "strova/hal/hal.h"

namespace orvane {
namespace {

// A surface whose frames live in host memory copies them out into `out` (R, G, B, A
// bytes, rows top to bottom); the others present on their own.
bool readFramebuffer(const std::shared_ptr<strova::Surface>& surface, std::vector<uint8_t>& out) {
  if (surface == nullptr) return false;
  // The cast gives null for a surface that presents on its own, so false covers both "no
  // framebuffer to read" and "the read failed".
  auto* sw = dynamic_cast<strova::hal::FramebufferReader*>(surface->HAL().get());
  return sw != nullptr && sw->ReadFramebuffer(out);
}

// The API whose adapter serves a request for api; Auto takes what comes.
std::optional<proxel::Backend> wantedBackend(GraphicsAPI api) {
  switch (api) {
    case GraphicsAPI::GraphicsAPIVulkan: return proxel::Backend::Vulkan;
    case GraphicsAPI::GraphicsAPIGLES: return proxel::Backend::GL;
    case GraphicsAPI::GraphicsAPISoftware: return proxel::Backend::Empty;
    // DX12 and Metal land here as well as Auto, but graphicsAPIAvailable has refused those two
    // before initNative asks.
    default: return std::nullopt;
  }
}

// The way back from wantedBackend, for messages and backend names. Any backend other than GL and
// Empty is reported as Vulkan.
GraphicsAPI apiOf(proxel::Backend backend) {
  switch (backend) {
    case proxel::Backend::GL: return GraphicsAPI::GraphicsAPIGLES;
    case proxel::Backend::Empty: return GraphicsAPI::GraphicsAPISoftware;
    default: return GraphicsAPI::GraphicsAPIVulkan;
  }
}

// A single-level two-dimensional texture of the given size, format and usage.
strova::TextureDescriptor texture2DDescriptor(std::string label, uint32_t width, uint32_t height,
                                              proxel::TextureFormat format, proxel::TextureUsage usage) {
  strova::TextureDescriptor d;
  d.Label = std::move(label);
  d.Size = {width, height, 1};
  d.MipLevelCount = 1;
  d.SampleCount = 1;
  d.Dimension = proxel::TextureDimension::k2D;
  d.Format = format;
  d.Usage = usage;
  return d;
}

// A clamped, single-level sampler: a framework texture's own (linear) or the quad's
// nearest one.
strova::SamplerDescriptor quadSamplerDescriptor(std::string label, proxel::FilterMode filter) {
  strova::SamplerDescriptor d;
  d.Label = std::move(label);
  d.AddressModeU = d.AddressModeV = d.AddressModeW = proxel::AddressMode::ClampToEdge;
  d.MagFilter = d.MinFilter = filter;
  d.MipmapFilter = proxel::FilterMode::Nearest;
  d.LodMaxClamp = 32;
  d.Anisotropy = 1;
  return d;
}

// Whether the adapter draws with the CPU into host memory: a CPU device, or a GL
// renderer that is one of Mesa's software rasterizers (the GL backend reports every
// renderer as a GPU, so only its name tells).
bool drawsOnTheCPU(const proxel::AdapterInfo& info) {
  if (info.DeviceType == proxel::DeviceType::CPU) return true;
  // For the other backends the reported device type is believed, so one that is not a CPU counts
  // as a GPU.
  if (info.Backend != proxel::Backend::GL) return false;
  for (std::string_view rasterizer : {"llvmpipe", "softpipe", "Software Rasterizer"}) {
    // Matches only the start of the name, in this exact case: a name that begins with "llvmpipe"
    // counts, one that mentions it further on does not.
    if (info.Name.starts_with(rasterizer)) return true;
  }
  return false;
}

// The refresh that vertical sync keeps a readback frame to: the X server tells the blit
// no refresh rate, and 60 Hz is the one of Xvfb and of most displays.
constexpr auto kReadbackRefresh = std::chrono::microseconds(16667);

// Stores the float's bits least significant byte first in one of eight 4-byte slots: 1.0f is
// 0x3f800000, so slot 6 gets 00 00 80 3f at bytes 24 to 27. The index must stay below 8, since
// nothing here checks it against the 32 bytes.
void putFloat(std::array<uint8_t, 32>& block, size_t index, float v) {
  auto bits = std::bit_cast<uint32_t>(v);
  for (size_t i = 0; i < 4; ++i) block[index * 4 + i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

std::string_view ToString(Presentation p) {
  switch (p) {
    case Presentation::Driver: return "driver";
    case Presentation::SoftwareBlit: return "software-blit";
    case Presentation::ReadbackBlit: return "readback-blit";
  }
  return "unknown";
}

std::string_view BackendName(GraphicsAPI api) {
  switch (api) {
    case GraphicsAPI::GraphicsAPIGLES: return "Built-in (orvane/strova/gles)";
    case GraphicsAPI::GraphicsAPISoftware: return "Built-in (orvane/strova/software)";
    // Auto is named Vulkan at first; initNative replaces the name when an adapter of another
    // backend came.
    default: return "Built-in (orvane/strova/vulkan)";
  }
}

// initNative asks this before it creates anything, so a refused API leaves nothing to release and
// the message can list the choices.
base::Status graphicsAPIAvailable(GraphicsAPI api) {
  if (api == GraphicsAPI::GraphicsAPIDX12 || api == GraphicsAPI::GraphicsAPIMetal) {
    return base::Errorf("orvane: graphics API {} is not available on Linux (choose one of: {})",
                        gpu::types::ToString(api), gpu::types::kGraphicsAPIChoices);
  }
  return base::Ok();
}

proxel::Backends BackendMask(GraphicsAPI api) {
  switch (api) {
    case GraphicsAPI::GraphicsAPIGLES: return proxel::Backends::GL;
    // Bit 0 stands for the software backend, which the instance keeps whatever the mask.
    case GraphicsAPI::GraphicsAPISoftware: return static_cast<proxel::Backends>(1);
    // Vulkan, else the software backend: naming both makes it an automatic choice, which
    // the WebGPU layer may settle on the software adapter; one backend alone it refuses
    // to replace.
    case GraphicsAPI::GraphicsAPIAuto: return proxel::Backends::Vulkan | static_cast<proxel::Backends>(1);
    // DX12 and Metal would also be turned into Vulkan here, which is why graphicsAPIAvailable has
    // to run before the mask is built.
    default: return proxel::Backends::Vulkan;
  }
}

// ---------------------------------------------------------------------------------------
// Creation.

base::Result<std::shared_ptr<Renderer>> newRenderer(platform::Platform* platform,
                                                   BackendType backend, GraphicsAPI api,
                                                   bool vsync) {
  std::shared_ptr<Renderer> r(new Renderer(platform, vsync));
  if (auto s = r->init(backend, api); !s) {
    // What the attempt made is released here, not left to the process's end.
    r->Destroy();
    return s.error();
  }
  return r;
}

Renderer::~Renderer() { Destroy(); }

base::Status Renderer::init(BackendType backend, GraphicsAPI api) {
  if (backend == BackendType::BackendExternal) {
    return base::Errorf("orvane: requested backend {} is not available in this build",
                        gpu::types::ToString(backend));
  }
  return initNative(api);
}

// Creates instance, surface, adapter and device in that order, because the adapter is requested
// for the surface and the device from the adapter. Each object is stored in its member as soon as
// it exists, so when a later step fails, the Destroy in newRenderer finds and releases what was
// made.
base::Status Renderer::initNative(GraphicsAPI api) {
  if (auto s = graphicsAPIAvailable(api); !s) return s;
  backendName_ = std::string(BackendName(api));
  strova::InstanceDescriptor idesc{BackendMask(api)};
  auto inst = strova::CreateInstance(&idesc);
  if (!inst) return base::Errorf("orvane: failed to create instance: {}", inst.error());
  instance_ = *inst;

  auto [display, window] = platform_->GetHandle();
  auto surface = instance_->CreateSurface(display, window);
  if (!surface) return base::Errorf("orvane: failed to create surface: {}", surface.error());
  surface_ = *surface;

  strova::RequestAdapterOptions opts;
  opts.PowerPreference = strova::PowerPreferenceNone;
  opts.CompatibleSurface = surface_;
  auto adapter = instance_->RequestAdapter(&opts);
  if (!adapter) return base::Errorf("orvane: failed to request adapter: {}", adapter.error());
  adapter_ = *adapter;
  const auto& info = adapter_->Info();
  // An explicit choice is honoured or refused; only Auto takes whatever adapter came.
  if (std::optional<proxel::Backend> want = wantedBackend(api); want && info.Backend != *want) {
    return base::Errorf("orvane: {} was asked for, but the only adapter is {} on {} (is its driver installed?)",
                        gpu::types::ToString(api), base::Quote(info.Name),
                        gpu::types::ToString(apiOf(info.Backend)));
  }
  std::string reason = api == GraphicsAPI::GraphicsAPIAuto ? "auto" : "asked for";
  // The mask for Auto also admits the software backend, so the Vulkan name set at the top may not
  // fit the adapter that came. With a Backend::Empty adapter it becomes the software name.
  if (api == GraphicsAPI::GraphicsAPIAuto && info.Backend != proxel::Backend::Vulkan) {
    backendName_ = std::string(BackendName(apiOf(info.Backend)));
    reason = "auto, no Vulkan adapter";
    base::DefaultLogger()->Warn("no Vulkan adapter, using another backend", {{"backend", backendName_}});
  }
  base::DefaultLogger()->Info("adapter selected", {{"backend", backendName_},
                                                   {"reason", reason},
                                                   {"name", info.Name},
                                                   {"type", proxel::ToString(info.DeviceType)}});

  auto device = adapter_->RequestDevice(nullptr);
  if (!device) return base::Errorf("orvane: failed to request device: {}", device.error());
  device_ = *device;

  fencePool_ = NewFencePool(device_);
  // The readback target and both quad pipelines use this format, while configureSurface names the
  // same one itself, and BlitBGRARows is handed the bytes in this channel order. A change has to
  // reach all of them.
  format_ = proxel::TextureFormat::BGRA8Unorm;
  // Must come before configureSurface, which sets up either the surface or the readback target
  // according to the path chosen here.
  choosePresentation();

  auto [w, h] = platform_->PhysicalSize();
  // A window that has no size yet is no error: the surface stays unconfigured, and BeginFrame
  // returns false while it is.
  if (w > 0 && h > 0) {
    width_ = base::SaturatingCast<uint32_t>(w);
    height_ = base::SaturatingCast<uint32_t>(h);
    if (auto s = configureSurface(); !s) {
      return base::Errorf("orvane: failed to configure surface: {}", s.error());
    }
    surfaceConfigured_ = true;
  }
  return base::Ok();
}

// Needs surface_ and adapter_. A surface with a readable framebuffer is copied out whatever the
// adapter is; after that a GPU keeps the driver's path, and a CPU adapter reads back only if the
// platform can blit and also says that it prefers to. So llvmpipe on a platform that is no
// PixelBlitter still presents through the driver.
void Renderer::choosePresentation() {
  const proxel::AdapterInfo& info = adapter_->Info();
  const auto* blitter = dynamic_cast<const platform::PixelBlitter*>(platform_);
  std::string_view reason;
  if (dynamic_cast<strova::hal::FramebufferReader*>(surface_->HAL().get()) != nullptr) {
    presentation_ = Presentation::SoftwareBlit;
    reason = "software surface";
  } else if (!drawsOnTheCPU(info)) {
    presentation_ = Presentation::Driver;
    reason = "GPU adapter";
  } else if (blitter == nullptr || !blitter->PrefersCPUDeviceFrames()) {
    presentation_ = Presentation::Driver;
    reason = "CPU adapter, and the window system's driver presentation is as cheap as the platform's blit";
  } else {
    presentation_ = Presentation::ReadbackBlit;
    reason = "CPU adapter, whose driver presentation on this window system costs more than the platform's blit";
  }
  base::DefaultLogger()->Info("presentation path", {{"path", ToString(presentation_)}, {"reason", reason}});
}

// Applies width_ and height_ to whatever the chosen path draws into, so callers set both first.
// Resize and BeginFrame put the old values back when it fails.
base::Status Renderer::configureSurface() {
  if (presentation_ == Presentation::ReadbackBlit) return makeReadbackTarget();
  strova::SurfaceConfiguration c;
  c.Width = width_;
  c.Height = height_;
  c.Format = proxel::TextureFormat::BGRA8Unorm;
  c.Usage = proxel::TextureUsage::RenderAttachment;
  c.AlphaMode = proxel::CompositeAlphaMode::Opaque;
  // Fifo holds each frame for a refresh and Immediate does not. The readback path returned above
  // and has no present mode: blitReadback paces its frames itself.
  c.PresentMode = vsync_ ? proxel::PresentMode::Fifo : proxel::PresentMode::Immediate;
  return surface_->Configure(device_, &c);
}

void Renderer::unconfigureSurface() {
  if (presentation_ == Presentation::ReadbackBlit) {
    releaseReadbackTarget();
  } else if (!surface_->released()) {
    surface_->Unconfigure();
  }
}

// Builds the texture that frames are drawn into and the buffer they are copied to, both for the
// current width_ and height_. The old set is released first, so the two sizes do not take up
// memory together.
base::Status Renderer::makeReadbackTarget() {
  releaseReadbackTarget();
  strova::TextureDescriptor desc =
      texture2DDescriptor("Readback Frame", width_, height_, format_,
                          proxel::TextureUsage::RenderAttachment | proxel::TextureUsage::CopySrc);
  auto texture = device_->CreateTexture(&desc);
  if (!texture) return base::Errorf("orvane: failed to create readback frame: {}", texture.error());
  readbackTarget_ = *texture;
  auto view = device_->CreateTextureView(readbackTarget_, nullptr);
  if (!view) return base::Errorf("orvane: failed to create readback frame view: {}", view.error());
  readbackView_ = *view;
  // Rows of a texture-to-buffer copy start at multiples of 256 bytes.
  readbackStride_ = (width_ * 4 + 255) / 256 * 256;
  // The stride is rounded up: 100 pixels are 400 bytes and give 512, while 64 pixels are exactly
  // 256 and stay so. At 100x50 the buffer is therefore 512 * 50 = 25600 bytes. One factor is
  // widened before the product so that it cannot wrap at 32 bits.
  const uint64_t bytes = uint64_t{readbackStride_} * height_;
  // WebGPU allows MapRead to be combined with CopyDst alone, which is the one other usage the copy
  // needs.
  strova::BufferDescriptor bdesc{"Readback Frame Pixels", bytes,
                                 proxel::BufferUsage::MapRead | proxel::BufferUsage::CopyDst, false};
  auto buffer = device_->CreateBuffer(&bdesc);
  if (!buffer) return base::Errorf("orvane: failed to create readback buffer: {}", buffer.error());
  readbackBuffer_ = *buffer;
  // Holds the padding at the row ends too; blitReadback passes the stride along so that the blit
  // can step over it.
  readbackPixels_.resize(bytes);
  return base::Ok();
}

void Renderer::releaseReadbackTarget() {
  // Each frame waits for its copy, so no submitted work still uses them.
  if (readbackView_ != nullptr) readbackView_->Release();
  if (readbackTarget_ != nullptr) readbackTarget_->Release();
  if (readbackBuffer_ != nullptr) readbackBuffer_->Release();
  // With the pointers cleared a second call does nothing, which matters because
  // unconfigureSurface, makeReadbackTarget and Destroy can follow one another.
  readbackView_ = nullptr;
  readbackTarget_ = nullptr;
  readbackBuffer_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Frames.

void Renderer::Resize(int64_t width, int64_t height) {
  // A positive size reconfigures the target, anything else takes it down. Sizes beyond 32 bits are
  // clamped by the cast instead of wrapping to a small number.
  if (width > 0 && height > 0) {
    auto w = base::SaturatingCast<uint32_t>(width);
    auto h = base::SaturatingCast<uint32_t>(height);
    if (w == width_ && h == height_) return;
    auto oldW = width_, oldH = height_;
    width_ = w;
    height_ = h;
    // The old size goes back on failure. If the new one stayed, the next Resize to it would pass
    // for unchanged and never try again.
    if (!configureSurface()) {
      width_ = oldW;
      height_ = oldH;
      return;
    }
    surfaceConfigured_ = true;
    return;
  }
  // Without a usable size the surface is taken down once; repeated calls return here, and
  // BeginFrame refuses frames while the flag is clear.
  if (!surfaceConfigured_) return;
  unconfigureSurface();
  surfaceConfigured_ = false;
}

// Points currentView_ at what this frame is drawn into. On false no frame has begun, and
// drawTexturedQuad does nothing while currentView_ is null.
bool Renderer::BeginFrame() {
  if (!surfaceConfigured_) return false;
  // Runs the queued releases before this frame records anything. While the surface is unconfigured
  // the queue is not drained here and waits for a later frame or for Destroy.
  DrainDeferredDestroys();
  auto prep = platform_->PrepareFrame();
  // A zero in either dimension is ignored, and the frame goes on with the size already configured.
  if (prep.ScaleChanged && prep.PhysicalWidth != 0 && prep.PhysicalHeight != 0) {
    // As Resize: a size the surface cannot take leaves the size it has.
    const uint32_t oldW = width_, oldH = height_;
    width_ = prep.PhysicalWidth;
    height_ = prep.PhysicalHeight;
    if (auto st = configureSurface(); !st) {
      base::DefaultLogger()->Error("surface configure failed", {{"err", st.error()},
                                                                {"width", int64_t{width_}},
                                                                {"height", int64_t{height_}}});
      width_ = oldW;
      height_ = oldH;
    }
  }
  if (presentation_ == Presentation::ReadbackBlit) {
    // makeReadbackTarget drops the old view before it makes the new one, so a failure there can
    // leave none; the frame is then skipped.
    if (readbackView_ == nullptr) return false;
    currentView_ = readbackView_;
    // Each frame starts with no clear done and none pending. A flag left over from the last frame
    // would make the first draw load old contents instead of clearing them.
    frameCleared_ = false;
    hasPendingClear_ = false;
    return true;
  }
  auto frame = surface_->GetCurrentTexture();
  if (!frame) {
    base::DefaultLogger()->Error("surface texture unavailable", {{"err", frame.error()}});
    // The surface may no longer match the window, so it is configured again at the size held. This
    // frame is given up either way, and the next BeginFrame asks for a texture afresh.
    if (width_ != 0 && height_ != 0) (void)configureSurface();
    return false;
  }
  currentSurfaceTexture_ = frame->Texture;
  auto view = currentSurfaceTexture_->CreateView(nullptr);
  if (!view) {
    // The texture was acquired but will not be presented, so it is handed back before the frame is
    // dropped.
    if (!surface_->released()) surface_->DiscardTexture();
    currentSurfaceTexture_ = nullptr;
    return false;
  }
  currentView_ = *view;
  frameCleared_ = false;
  hasPendingClear_ = false;
  return true;
}

// Finishes the frame in a fixed order: the clear that no quad took, then the presentation, then
// the poll for finished submissions, and last the release of the view. The view has to outlive the
// clear, which still draws through it.
void Renderer::EndFrame() {
  flushClear();
  // The readback view belongs to the renderer and serves the next frame as well, so it is only
  // forgotten here, not released like a surface texture's view below.
  if (currentView_ != nullptr && currentView_ == readbackView_) {
    blitReadback();
    if (fencePool_ != nullptr) fencePool_->PollCompleted();
    currentView_ = nullptr;
    return;
  }
  if (currentSurfaceTexture_ != nullptr) {
    // The platform is told only on the driver path, where Present itself brings the frame to the
    // window. FramePresented follows a successful Present alone, so a FramePresenting may remain
    // without its partner.
    if (presentation_ == Presentation::Driver) platform_->FramePresenting(width_, height_);
    if (auto s = surface_->Present(currentSurfaceTexture_); !s) {
      base::DefaultLogger()->Error("present failed", {{"err", s.error()}});
    } else if (presentation_ == Presentation::Driver) {
      platform_->FramePresented();
    }
    // On the driver path the surface has no framebuffer to read, so this returns without a blit;
    // on the software path it is what shows the frame.
    blitSoftwareFramebuffer();
  }
  if (fencePool_ != nullptr) fencePool_->PollCompleted();
  if (currentView_ != nullptr) currentView_->Release();
  currentView_ = nullptr;
  currentSurfaceTexture_ = nullptr;
}

void Renderer::blitSoftwareFramebuffer() {
  auto* blitter = dynamic_cast<platform::PixelBlitter*>(platform_);
  if (blitter == nullptr) return;
  // A framebuffer of another size than the renderer's would be misread by the blit.
  if (!readFramebuffer(surface_, framebufferCopy_) || framebufferCopy_.size() != size_t{width_} * height_ * 4) {
    return;
  }
  (void)blitter->BlitPixels(framebufferCopy_, width_, height_);
}

// Copies the drawn target into readbackBuffer_, reads that into readbackPixels_ and hands them to
// the platform. A failure is logged and costs only this frame's showing; EndFrame carries on. The
// fenced submissions that drew the frame must already be on the queue, which is why EndFrame
// flushes the clear first.
void Renderer::blitReadback() {
  auto* blitter = dynamic_cast<platform::PixelBlitter*>(platform_);
  const auto& queue = device_->Queue();
  if (blitter == nullptr || queue == nullptr) return;
  strova::CommandEncoderDescriptor edesc{"Readback"};
  auto enc = device_->CreateCommandEncoder(&edesc);
  if (!enc) {
    base::DefaultLogger()->Error("present failed", {{"err", enc.error()}});
    return;
  }
  const strova::TextureRange whole{proxel::TextureAspect::All, 0, 1, 0, 1};
  // The frame was drawn with the texture as a render attachment, and a copy needs it as a copy
  // source. The second barrier turns it back, because the next frame draws into the same texture.
  const strova::TextureBarrier toCopy{readbackTarget_, whole,
                                      {proxel::TextureUsage::RenderAttachment, proxel::TextureUsage::CopySrc}};
  (*enc)->TransitionTextures(std::span(&toCopy, 1));
  // The buffer side uses the padded stride: at a width of 100 each row's pixels fill the first 400
  // of 512 bytes.
  const strova::BufferTextureCopy region{{0, readbackStride_, height_},
                                         {readbackTarget_, 0, {0, 0, 0}, proxel::TextureAspect::All},
                                         {width_, height_, 1}};
  (*enc)->CopyTextureToBuffer(readbackTarget_, readbackBuffer_, std::span(&region, 1));
  const strova::TextureBarrier back{readbackTarget_, whole,
                                    {proxel::TextureUsage::CopySrc, proxel::TextureUsage::RenderAttachment}};
  (*enc)->TransitionTextures(std::span(&back, 1));
  auto cb = (*enc)->Finish();
  if (!cb) {
    base::DefaultLogger()->Error("present failed", {{"err", cb.error()}});
    return;
  }
  // Submit waits for the copy, and with it for the frame's drawing.
  if (auto s = queue->Submit({*cb}); !s) {
    base::DefaultLogger()->Error("present failed", {{"err", s.error()}});
    return;
  }
  if (auto s = queue->ReadBuffer(readbackBuffer_, 0, readbackPixels_); !s) {
    base::DefaultLogger()->Error("present failed", {{"err", s.error()}});
    return;
  }
  if (vsync_) {
    // One frame per refresh at most, as a FIFO swapchain shows them.
    auto now = std::chrono::steady_clock::now();
    // With a refresh planned at 100 ms, a frame ready at 95 ms sleeps until 100 and the next is
    // planned for 116.667. Counting from the planned time, not from the waking, keeps late
    // wake-ups from adding up. A frame ready at 130 ms is shown at once and the next is planned
    // for 146.667, so there is no burst to catch up.
    if (now < nextRefresh_) {
      std::this_thread::sleep_until(nextRefresh_);
      now = nextRefresh_;
    }
    nextRefresh_ = now + kReadbackRefresh;
  }
  if (auto s = blitter->BlitBGRARows(readbackPixels_, width_, height_, readbackStride_); !s) {
    base::DefaultLogger()->Error("present failed", {{"err", s.error()}});
  }
}

// Carries out a pending clear that no quad has taken. The render pass holds no draw: its load
// operation does the clearing. The flags change only after the submission, so an early return
// leaves the clear pending.
void Renderer::flushClear() {
  if (!hasPendingClear_ || currentView_ == nullptr) return;
  strova::CommandEncoderDescriptor edesc{"Clear"};
  auto enc = device_->CreateCommandEncoder(&edesc);
  if (!enc) return;
  strova::RenderPassDescriptor pdesc;
  strova::RenderPassColorAttachment att;
  att.View = currentView_;
  att.LoadOp = proxel::LoadOp::Clear;
  att.StoreOp = proxel::StoreOp::Store;
  att.ClearValue = pendingClearColor_;
  pdesc.ColorAttachments.push_back(att);
  auto pass = (*enc)->BeginRenderPass(&pdesc);
  if (!pass || !(*pass)->End()) return;
  auto cb = (*enc)->Finish();
  if (!cb) return;
  submitWithFence(*cb);
  hasPendingClear_ = false;
  frameCleared_ = true;
}

// Submits with a fence when the pool can give one. Without a pool or a fence the work is still
// submitted, but WaitForGPU does not cover it.
void Renderer::submitWithFence(std::shared_ptr<strova::CommandBuffer> cb) {
  const auto& queue = device_->Queue();
  if (queue == nullptr) return;
  std::shared_ptr<strova::Fence> fence;
  if (fencePool_ != nullptr) {
    if (auto f = fencePool_->AcquireFence()) fence = *f;
  }
  if (fence == nullptr) {
    (void)queue->Submit({cb});
    return;
  }
  // The number is used up before the outcome is known, so a refused submission leaves a gap; the
  // indices still rise strictly.
  uint64_t index = ++nextSubmissionIdx_;
  // A refused submission never signals its fence; tracking it would only stall teardown.
  if (!queue->SubmitWithFence({cb}, fence, index)) {
    // The pool takes the fence over only through TrackSubmission, which is not reached here, so
    // this path has to release it.
    fence->Release();
    return;
  }
  fencePool_->TrackSubmission(index, std::move(fence), {std::move(cb)});
}

// The list is swapped out under the lock and run after the lock is gone, so a callback may call
// DeferDestroy itself; what it adds waits for the next drain. The callbacks run in the order they
// were queued.
void Renderer::DrainDeferredDestroys() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(deferredDestroysMu_);
    taken.swap(deferredDestroys_);
  }
  for (auto& f : taken) f();
}

// The lock allows calls from other threads, but f runs later, on the thread that calls BeginFrame
// or Destroy.
void Renderer::DeferDestroy(std::function<void()> f) {
  std::lock_guard lock(deferredDestroysMu_);
  deferredDestroys_.push_back(std::move(f));
}

// Waits for the tracked submissions only, and with a limit of one second, so a return does not
// prove that the device has finished.
void Renderer::WaitForGPU() {
  if (fencePool_ != nullptr) fencePool_->WaitAll(std::chrono::seconds(1));
}

// ---------------------------------------------------------------------------------------
// The textured quad.

base::Status Renderer::initTexturedQuadPipeline() {
  strova::ShaderModuleDescriptor sdesc{"Textured Quad Shader", std::string(shaders::kTexturedQuad), {}};
  auto shader = device_->CreateShaderModule(&sdesc);
  if (!shader) return base::Errorf("orvane: failed to create textured quad shader: {}", shader.error());
  texQuadShader_ = *shader;

  // Each layout entry sets exactly one binding kind.
  auto entry = [](uint32_t binding, proxel::ShaderStage visibility) {
    proxel::BindGroupLayoutEntry e;
    e.Binding = binding;
    e.Visibility = visibility;
    return e;
  };
  strova::BindGroupLayoutDescriptor udesc;
  udesc.Label = "Textured Quad Uniform Layout";
  udesc.Entries = {entry(0, proxel::ShaderStage::Vertex | proxel::ShaderStage::Fragment)};
  // The 32 bytes are the eight floats that drawTexturedQuad writes. This minimum, the buffer's
  // size, the bind group entry's size and the block that putFloat fills go together.
  udesc.Entries[0].Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 32};
  auto ul = device_->CreateBindGroupLayout(&udesc);
  if (!ul) return base::Errorf("orvane: failed to create uniform bind group layout: {}", ul.error());
  texQuadUniformLayout_ = *ul;

  strova::BindGroupLayoutDescriptor tdesc;
  tdesc.Label = "Textured Quad Texture Layout";
  // Binding 0 is the sampler and binding 1 the texture; textureBindGroup fills the same numbers.
  tdesc.Entries = {entry(0, proxel::ShaderStage::Fragment), entry(1, proxel::ShaderStage::Fragment)};
  tdesc.Entries[0].Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  tdesc.Entries[1].Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float,
                                                          proxel::TextureViewDimension::k2D, false};
  auto tl = device_->CreateBindGroupLayout(&tdesc);
  if (!tl) return base::Errorf("orvane: failed to create texture bind group layout: {}", tl.error());
  texQuadTextureLayout_ = *tl;

  // The position in this list is the group index of SetBindGroup: group 0 holds the uniforms and
  // is the same for every draw, group 1 changes with the texture.
  strova::PipelineLayoutDescriptor pldesc{"Textured Quad Pipeline Layout",
                                          {texQuadUniformLayout_, texQuadTextureLayout_}};
  auto pl = device_->CreatePipelineLayout(&pldesc);
  if (!pl) return base::Errorf("orvane: failed to create pipeline layout: {}", pl.error());
  texQuadPipelineLayout_ = *pl;

  strova::RenderPipelineDescriptor rdesc;
  rdesc.Label = "Textured Quad Pipeline";
  rdesc.Layout = texQuadPipelineLayout_;
  rdesc.Vertex.Module = texQuadShader_;
  rdesc.Vertex.EntryPoint = "vs_main";
  // A draw is six vertices, two triangles that form the quad. No vertex buffer is described, so
  // vs_main has to find the corners from the vertex index and the uniforms.
  rdesc.Primitive.Topology = proxel::PrimitiveTopology::TriangleList;
  rdesc.Primitive.FrontFace = proxel::FrontFace::CCW;
  rdesc.Primitive.CullMode = proxel::CullMode::None;
  rdesc.Multisample.Count = 1;
  rdesc.Multisample.Mask = ~uint64_t{0};
  // The source factor is One, so the shader must put out premultiplied colour. Half-transparent
  // red (0.5, 0, 0, 0.5) over white gives 0.5 + 1 * 0.5 = 1 for red and 0.5 for green and blue.
  proxel::BlendComponent over{proxel::BlendFactor::One, proxel::BlendFactor::OneMinusSrcAlpha,
                              proxel::BlendOperation::Add};
  rdesc.Fragment = strova::FragmentState{
      texQuadShader_, "fs_main", {{format_, proxel::BlendState{over, over}, proxel::ColorWriteMask::All}}};
  auto pipeline = device_->CreateRenderPipeline(&rdesc);
  if (!pipeline) return base::Errorf("orvane: failed to create render pipeline: {}", pipeline.error());
  texQuadPipeline_ = *pipeline;
  // The descriptor is used again with only the label and the blending changed, so what is altered
  // above applies to both pipelines.
  rdesc.Label = "Textured Quad Replace Pipeline";
  rdesc.Fragment->Targets[0].Blend.reset();
  auto replace = device_->CreateRenderPipeline(&rdesc);
  if (!replace) return base::Errorf("orvane: failed to create render pipeline: {}", replace.error());
  texQuadReplacePipeline_ = *replace;

  strova::SamplerDescriptor nearest = quadSamplerDescriptor("Textured Quad Nearest Sampler", proxel::FilterMode::Nearest);
  auto sampler = device_->CreateSampler(&nearest);
  if (!sampler) return base::Errorf("orvane: failed to create sampler: {}", sampler.error());
  texQuadNearestSampler_ = *sampler;

  // Written with WriteBuffer before each draw: a mapped or map-write buffer could not be
  // bound as a uniform and submitted.
  strova::BufferDescriptor bdesc{"Textured Quad Uniforms", 32,
                                 proxel::BufferUsage::Uniform | proxel::BufferUsage::CopyDst, false};
  auto buffer = device_->CreateBuffer(&bdesc);
  if (!buffer) return base::Errorf("orvane: failed to create uniform buffer: {}", buffer.error());
  texQuadUniformBuffer_ = *buffer;

  strova::BindGroupDescriptor gdesc;
  gdesc.Label = "Textured Quad Uniform Bind Group";
  gdesc.Layout = texQuadUniformLayout_;
  strova::BindGroupEntry be;
  be.Binding = 0;
  be.Buffer = texQuadUniformBuffer_;
  be.Size = 32;
  gdesc.Entries.push_back(be);
  auto group = device_->CreateBindGroup(&gdesc);
  if (!group) return base::Errorf("orvane: failed to create uniform bind group: {}", group.error());
  texQuadUniformBindGrp_ = *group;

  texQuadUniformData_.fill(0);
  // Set last, so that no draw uses a half-built pipeline; after a failure the next draw runs this
  // function again.
  texQuadPipelineInited_ = true;
  return base::Ok();
}

// Finds or creates the group for one texture view and one way of sampling it. The key is the
// view's raw address, so the entry has to go before the view does: otherwise a new view at the
// same address could be given the old group. Texture::Destroy sees to that through
// forgetTextureView.
base::Result<std::shared_ptr<strova::BindGroup>> Renderer::textureBindGroup(const Texture& texture, bool nearest) {
  // Held during the creation too, so that two callers cannot both miss and create the same group.
  std::lock_guard lock(texBindGroupCacheMu_);
  const auto key = std::make_pair(texture.View().get(), nearest);
  auto it = texBindGroupCache_.find(key);
  if (it != texBindGroupCache_.end()) return it->second;
  strova::BindGroupDescriptor desc;
  desc.Label = "Textured Quad Texture Bind Group";
  desc.Layout = texQuadTextureLayout_;
  strova::BindGroupEntry s;
  s.Binding = 0;
  s.Sampler = nearest ? texQuadNearestSampler_ : texture.Sampler();
  strova::BindGroupEntry v;
  v.Binding = 1;
  v.TextureView = texture.View();
  desc.Entries = {s, v};
  auto group = device_->CreateBindGroup(&desc);
  if (!group) return group.error();
  texBindGroupCache_.emplace(key, *group);
  return *group;
}

// Looks under both sampling ways, since one texture may have been drawn blended and replacing. The
// groups are moved out under the cache lock and queued after it is released, so this function does
// not hold the two mutexes together.
void Renderer::forgetTextureView(const strova::TextureView* view) {
  std::vector<std::shared_ptr<strova::BindGroup>> groups;
  {
    std::lock_guard lock(texBindGroupCacheMu_);
    for (bool nearest : {false, true}) {
      auto it = texBindGroupCache_.find(std::make_pair(view, nearest));
      if (it == texBindGroupCache_.end()) continue;
      groups.push_back(std::move(it->second));
      texBindGroupCache_.erase(it);
    }
  }
  // A submitted draw may still use a group: release them with the next frame's
  // deferred destroys, after the device has caught up or at Destroy.
  for (auto& group : groups) DeferDestroy([group] { group->Release(); });
}

size_t Renderer::texBindGroupCacheSize() const {
  std::lock_guard lock(texBindGroupCacheMu_);
  return texBindGroupCache_.size();
}

// Draws the texture into the rectangle x, y, w, h, given in pixels of the frame, as a render pass
// and a submission of its own. Outside a frame it does nothing and returns Ok, and the first draw
// builds the pipelines.
base::Status Renderer::drawTexturedQuad(const Texture& texture, float x, float y, float w, float h,
                                        float alpha) {
  if (currentView_ == nullptr) return base::Ok();
  if (texture.View() == nullptr) return base::NewError("orvane: texture was destroyed");
  if (!texQuadPipelineInited_) {
    if (auto s = initTexturedQuadPipeline(); !s) return s;
  }

  // A premultiplied texture drawn 1:1 over the whole of a frame not drawn yet: blended
  // over the opaque black the frame would be cleared to, it keeps its own colours, and the
  // surface is opaque, so its alpha is never shown. The quad then replaces every pixel
  // (with no clear before it), sampling the nearest texel (each pixel centre lies on a
  // texel centre, where linear sampling reads that texel alone), so that a backend can
  // copy the texture instead of clearing, filtering and blending.
  const bool replaces = !hasPendingClear_ && !frameCleared_ && texture.Premultiplied() && alpha == 1.0f &&
                        x == 0 && y == 0 && w == static_cast<float>(width_) && h == static_cast<float>(height_) &&
                        texture.Width() == int64_t{width_} && texture.Height() == int64_t{height_};

  // In an 800x600 frame, a premultiplied 800x600 texture drawn first at 0, 0 with alpha 1 replaces
  // and gets the nearest sampler. Moved by one pixel, or drawn second, it is blended with its own
  // linear sampler.
  auto group = textureBindGroup(texture, replaces);
  if (!group) return base::Errorf("orvane: failed to get texture bind group: {}", group.error());

  strova::CommandEncoderDescriptor edesc{"DrawTexturedQuad"};
  auto enc = device_->CreateCommandEncoder(&edesc);
  if (!enc) return base::Errorf("orvane: failed to create command encoder: {}", enc.error());

  // The order is a contract with the shader's uniform block: rectangle, frame size, alpha in slot
  // 6, and 1 or 0 for premultiplied in slot 7.
  const float values[8] = {x, y, w, h, static_cast<float>(width_), static_cast<float>(height_), alpha,
                           texture.Premultiplied() ? 1.0f : 0.0f};
  for (size_t i = 0; i < 8; ++i) putFloat(texQuadUniformData_, i, values[i]);
  // All quads share this one buffer. Queue writes and submissions take effect in order, so each
  // draw sees its own values only because it is submitted before the next write; several draws
  // gathered into one submission would all use the last values.
  if (auto s = device_->Queue()->WriteBuffer(texQuadUniformBuffer_, 0, texQuadUniformData_); !s) {
    return base::Errorf("orvane: WriteBuffer uniform failed: {}", s.error());
  }

  strova::RenderPassColorAttachment att;
  att.View = currentView_;
  att.StoreOp = proxel::StoreOp::Store;
  if (hasPendingClear_) {
    att.LoadOp = proxel::LoadOp::Clear;
    att.ClearValue = pendingClearColor_;
    // The quad's own pass does the clearing, so the flag is taken back; left set, flushClear would
    // wipe the quad at the end of the frame.
    hasPendingClear_ = false;
  } else if (frameCleared_ || replaces) {
    // A replacing quad writes every pixel: clearing them first would be wasted work.
    att.LoadOp = proxel::LoadOp::Load;
  } else {
    // First draw of a frame for which no clear was asked: what the quad leaves uncovered becomes
    // opaque black, not whatever the texture held before.
    att.LoadOp = proxel::LoadOp::Clear;
    att.ClearValue = {0, 0, 0, 1};
  }
  strova::RenderPassDescriptor pdesc;
  pdesc.ColorAttachments.push_back(att);
  auto pass = (*enc)->BeginRenderPass(&pdesc);
  if (!pass) return base::Errorf("orvane: failed to begin render pass: {}", pass.error());
  (*pass)->SetPipeline(replaces ? texQuadReplacePipeline_ : texQuadPipeline_);
  (*pass)->SetBindGroup(0, texQuadUniformBindGrp_);
  (*pass)->SetBindGroup(1, *group);
  (*pass)->Draw(6, 1, 0, 0);
  if (auto s = (*pass)->End(); !s) return base::Errorf("orvane: failed to end render pass: {}", s.error());
  auto cb = (*enc)->Finish();
  if (!cb) return base::Errorf("orvane: failed to finish encoding: {}", cb.error());
  submitWithFence(*cb);
  // Set after a replacing quad too, so that the next quad of the frame loads these pixels and
  // blends over them.
  frameCleared_ = true;
  return base::Ok();
}

// ---------------------------------------------------------------------------------------
// Teardown.

void Renderer::Destroy() {
  // Runs at most once, whether the caller, a failed newRenderer or the destructor comes first. It
  // must also cope with a renderer whose init stopped halfway, hence the null checks on members
  // that may never have been set.
  if (destroyed_) return;
  destroyed_ = true;
  // The releases below take for granted that no submitted work still uses the objects, so the wait
  // comes first.
  if (device_ != nullptr) (void)device_->WaitIdle();
  if (fencePool_ != nullptr) {
    fencePool_->Destroy();
    fencePool_ = nullptr;
  }
  // The readback view is left to releaseReadbackTarget below; releasing it here as well would do
  // it twice.
  if (currentView_ != nullptr && currentView_ != readbackView_) currentView_->Release();
  currentView_ = nullptr;
  currentSurfaceTexture_ = nullptr;
  releaseReadbackTarget();
  {
    std::lock_guard lock(texBindGroupCacheMu_);
    for (auto& [view, group] : texBindGroupCache_) group->Release();
    texBindGroupCache_.clear();
  }
  // Releases the groups that destroyed textures left in the queue. It has to happen while device_
  // still exists.
  DrainDeferredDestroys();
  auto release = [](auto& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
  };
  release(texQuadUniformBindGrp_);
  release(texQuadUniformBuffer_);
  release(texQuadPipelineLayout_);
  release(texQuadTextureLayout_);
  release(texQuadUniformLayout_);
  release(texQuadShader_);
  release(texQuadPipeline_);
  release(texQuadReplacePipeline_);
  release(texQuadNearestSampler_);
  texQuadPipelineInited_ = false;
  release(surface_);
  // What was made from the device has gone by now, and the instance goes last. The null left in
  // device_ is what NewFromRGBA and UpdateData test, so they return an error on a destroyed
  // renderer that someone still holds.
  release(device_);
  release(adapter_);
  release(instance_);
  surfaceConfigured_ = false;
}

// ---------------------------------------------------------------------------------------
// Framework textures.

base::Result<std::shared_ptr<Texture>> Texture::NewFromRGBA(const std::shared_ptr<Renderer>& renderer,
                                                            int64_t width, int64_t height,
                                                            std::span<const uint8_t> pixels,
                                                            bool premultiplied) {
  if (renderer == nullptr || renderer->device_ == nullptr) {
    return base::NewError("orvane: texture needs a renderer with a device");
  }
  // The limit also bounds the arithmetic below: 16384 * 16384 * 4 is 1073741824, so neither the
  // byte count nor the 32-bit casts can overflow.
  if (width < 1 || height < 1 || width > 16384 || height > 16384) {
    return base::Errorf("orvane: invalid texture size {}x{}", width, height);
  }
  // The count must match exactly, as 16 bytes for 2x2, and is checked before any device object is
  // created.
  if (pixels.size() != static_cast<size_t>(width * height * 4)) {
    return base::Errorf("orvane: texture data is {} bytes, want {}", pixels.size(), width * height * 4);
  }
  const auto& device = renderer->device_;
  std::shared_ptr<Texture> t(new Texture());
  t->width_ = width;
  t->height_ = height;
  t->premultiplied_ = premultiplied;
  // Held weakly and locked at each use, so a texture does not keep its renderer alive.
  t->renderer_ = renderer;

  strova::TextureDescriptor desc =
      texture2DDescriptor("Orvane Texture", static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          t->format_, proxel::TextureUsage::TextureBinding | proxel::TextureUsage::CopyDst);
  auto texture = device->CreateTexture(&desc);
  if (!texture) return base::Errorf("orvane: failed to create texture: {}", texture.error());
  t->texture_ = *texture;
  auto view = device->CreateTextureView(t->texture_, nullptr);
  if (!view) return base::Errorf("orvane: failed to create texture view: {}", view.error());
  t->view_ = *view;
  strova::SamplerDescriptor sdesc = quadSamplerDescriptor("Orvane Texture Sampler", proxel::FilterMode::Linear);
  auto sampler = device->CreateSampler(&sdesc);
  if (!sampler) return base::Errorf("orvane: failed to create sampler: {}", sampler.error());
  t->sampler_ = *sampler;
  // The first upload goes the same way as later ones, so the size, renderer and texture members
  // that UpdateData reads must be set by now.
  if (auto s = t->UpdateData(pixels); !s) return s.error();
  return t;
}

// Overwrites the whole image. The byte count must fit the size given at creation, so neither a
// part nor another size is accepted, and a texture that was destroyed or lost its renderer gives
// an error.
base::Status Texture::UpdateData(std::span<const uint8_t> data) {
  if (texture_ == nullptr) return base::NewError("orvane: texture was destroyed");
  auto renderer = renderer_.lock();
  if (renderer == nullptr || renderer->device_ == nullptr) {
    return base::NewError("orvane: texture's renderer is gone");
  }
  if (data.size() != static_cast<size_t>(width_ * height_ * 4)) {
    return base::Errorf("orvane: texture data is {} bytes, want {}", data.size(), width_ * height_ * 4);
  }
  strova::ImageCopyTexture dst;
  dst.Texture = texture_;
  dst.Aspect = proxel::TextureAspect::All;
  strova::ImageDataLayout layout;
  // Rows are packed tightly, 8 bytes for a width of 2: WebGPU's 256-byte row rule binds copies
  // between buffers and textures, not queue writes.
  layout.BytesPerRow = static_cast<uint32_t>(width_ * 4);
  layout.RowsPerImage = static_cast<uint32_t>(height_);
  strova::Extent3D size{static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), 1};
  if (auto s = renderer->device_->Queue()->WriteTexture(&dst, data, &layout, &size); !s) {
    return base::Errorf("orvane: failed to upload texture: {}", s.error());
  }
  return base::Ok();
}

void Texture::Destroy() {
  // All three are null after the first call, so a second one returns here.
  if (view_ == nullptr && texture_ == nullptr && sampler_ == nullptr) return;
  // Comes before the view's release, because the cached groups refer to the view and are found by
  // its address. If the renderer no longer exists, its own Destroy has already released them.
  if (auto renderer = renderer_.lock()) renderer->forgetTextureView(view_.get());
  if (view_ != nullptr) view_->Release();
  if (texture_ != nullptr) texture_->Release();
  if (sampler_ != nullptr) sampler_->Release();
  view_ = nullptr;
  texture_ = nullptr;
  sampler_ = nullptr;
}

}  // namespace orvane
