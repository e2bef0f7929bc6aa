// The accelerator's life: what it takes, the adoption of a host device, the standalone
// set-up, the compute tier and closing.
#include "kiv/internal/gpu/sdf_accelerator.h"

#include <utility>

#include "kiv/internal/gpu/compute_dispatcher.h"

namespace kiv::internal::gpu {

namespace {

// Fill path, stroke path, text, circle/ellipse and rectangle/rounded rectangle.
constexpr uint32_t kAcceleratedMask = 0xCB;

}  // namespace

bool SDFAccelerator::CanAccelerate(kiv::AcceleratedOp op) {
  return (static_cast<uint32_t>(op) & kAcceleratedMask) != 0;
}

void SDFAccelerator::SetLogger(std::shared_ptr<base::Logger> logger) {
  setLogger(std::move(logger));
}

kiv::GPUWorkScope SDFAccelerator::WorkScope() {
  if (gpuReady.load(std::memory_order_acquire)) return {};
  // shapeLocked's route without a device.
  return (wideForceSDF.load(std::memory_order_relaxed) ? cpuFallbackForced : cpuFallback)
      .WorkScope();
}

bool SDFAccelerator::CanCompute() {
  std::lock_guard lock(mu);
  return tiloraAccel && tiloraAccel->CanCompute();
}

base::Status SDFAccelerator::SetDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider) {
  if (!provider) return base::NewError("gpu-sdf: provider Device is nil");
  const hessel::Adapter adapter = provider->Adapter();
  if (const auto* a = std::any_cast<std::shared_ptr<strova::Adapter>>(&adapter);
      a != nullptr && *a && (*a)->Info().DeviceType == proxel::DeviceType::CPU) {
    Logger()->Info("gpu-sdf: software adapter detected, GPU acceleration disabled");
    return base::Ok();
  }
  const hessel::Device dev = provider->Device();
  if (!dev.has_value()) return base::NewError("gpu-sdf: provider Device is nil");
  const auto* adopted = std::any_cast<std::shared_ptr<strova::Device>>(&dev);
  if (adopted == nullptr) {
    return base::Errorf("gpu-sdf: provider Device is not *strova.Device (got {})",
                        dev.type().name());
  }
  if (!*adopted) return base::NewError("gpu-sdf: provider Device is nil");
  std::shared_ptr<strova::Queue> adoptedQueue = (*adopted)->Queue();
  if (!adoptedQueue) return base::NewError("gpu-sdf: provider Queue is nil");

  std::lock_guard lock(mu);
  if (device && device != *adopted) {
    // Queued work and the text atlases live on the old device. Drawing the work there
    // would be a flush its targets did not ask for: it is reported lost, for their
    // callers to draw, and the engines upload every atlas again on the new device.
    dropQueuedWork(base::NewError("gpu-sdf: the device changed before the queued work was drawn"));
    destroyTextEnginesLocked();
  }
  destroyRenderersLocked();
  if (device && !externalDevice) device->Release();
  if (instance) instance->Release();
  instance.reset();

  device = *adopted;
  queue = std::move(adoptedQueue);
  externalDevice = true;
  buildRenderersLocked();
  gpuReady = true;
  initTiloraAccelerator();
  Logger()->Info("switched to shared GPU device", {{"adapter", "strova::Device"}});
  return base::Ok();
}

void SDFAccelerator::buildRenderersLocked() {
  if (!sdfRenderPipeline) sdfRenderPipeline = std::make_shared<SDFRenderPipeline>(device, queue);
  if (!convexRenderer) convexRenderer = std::make_shared<ConvexRenderer>(device, queue);
  if (!stencilRenderer) stencilRenderer = std::make_shared<StencilRenderer>(device, queue);
  session = std::make_unique<GPURenderSession>(device, queue);
  session->SetSDFPipeline(sdfRenderPipeline);
  session->SetConvexRenderer(convexRenderer);
  session->SetStencilRenderer(stencilRenderer);
}

void SDFAccelerator::destroyRenderersLocked() {
  // The session drains its last submission before anything it drew with goes.
  if (session) {
    if (session->TextPipelineRef()) session->TextPipelineRef()->Destroy();
    session->Destroy();
    session.reset();
  }
  if (sdfRenderPipeline) sdfRenderPipeline->Destroy();
  if (convexRenderer) convexRenderer->Destroy();
  if (stencilRenderer) stencilRenderer->Destroy();
  sdfRenderPipeline.reset();
  convexRenderer.reset();
  stencilRenderer.reset();
}

void SDFAccelerator::destroyTextEnginesLocked() {
  if (textEngine) textEngine->Destroy();
  if (glyphMaskEngine) glyphMaskEngine->Destroy();
  textEngine.reset();
  glyphMaskEngine.reset();
}

void SDFAccelerator::initTiloraAccelerator() {
  if (tiloraAccel) tiloraAccel->Close();
  auto tier = std::make_shared<TiloraAccelerator>();
  // adoptDevice builds and initialises the dispatcher and logs its outcome.
  tier->adoptDevice(device);
  if (tier->CanCompute()) Logger()->Debug("TiloraAccelerator initialized for compute routing");
  tiloraAccel = std::move(tier);
}

base::Status SDFAccelerator::initGPU() {
  // With the compute tier's limits: its dispatcher is built on this device too.
  auto standalone = RequestStandaloneDevice("kiv-sdf");
  if (!standalone) return standalone.error();
  instance = standalone->instance;
  device = standalone->device;
  queue = device->Queue();
  externalDevice = false;
  buildRenderersLocked();
  gpuReady = true;
  initTiloraAccelerator();
  Logger()->Info("GPU accelerator initialized", {{"adapter", standalone->adapter->Info().Name}});
  return base::Ok();
}

void SDFAccelerator::Close() {
  std::lock_guard lock(mu);
  dropQueuedWork(base::NewError("gpu-sdf: closed before the queued work was drawn"));
  wideState = {};
  wideForceSDF = false;
  if (tiloraAccel) tiloraAccel->Close();
  tiloraAccel.reset();
  // The session drains the GPU before the atlas textures it drew from are released.
  destroyRenderersLocked();
  destroyTextEnginesLocked();
  if (!externalDevice) {
    if (device) device->Release();
    if (instance) instance->Release();
  }
  instance.reset();
  device.reset();
  queue.reset();
  gpuReady = false;
  externalDevice = false;
}

}  // namespace kiv::internal::gpu
