// Linking this package turns GPU acceleration on: its start-up registers the GPU
// accelerator with the 2D library, GPU side off until a host lends it a device, and then
// the adaptive coverage filler. The library is linked whole-archive, so nothing needs to
// refer to this file.
#include "base/init_order.h"
#include "kiv/accelerator.h"
#include "kiv/internal/gpu/fillers.h"
#include "kiv/internal/gpu/sdf_accelerator.h"

namespace kiv::gpu {
namespace {

struct registrar {
  registrar() {
    if (auto st = RegisterAccelerator(std::make_shared<internal::gpu::SDFAccelerator>()); !st) {
      kiv::Logger()->Warn("GPU accelerator not available", {{"err", st.error()}});
    }
    RegisterCoverageFiller(std::make_shared<internal::gpu::AdaptiveFiller>());
  }
};

__attribute__((init_priority(base::init_order::kGpuAccelerator))) const registrar registered;

}  // namespace
}  // namespace kiv::gpu
