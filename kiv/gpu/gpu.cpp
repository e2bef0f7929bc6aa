// Linking this package turns the GPU accelerator package on: its start-up registers the
// adaptive coverage filler with the 2D library (and, once it exists, the accelerator).
// The library is linked whole-archive, so nothing needs to refer to this file.
#include "base/init_order.h"
#include "kiv/accelerator.h"
#include "kiv/internal/gpu/fillers.h"

namespace kiv::gpu {
namespace {

struct registrar {
  registrar() {
    // The accelerator registers here too, before the filler, when it is built.
    RegisterCoverageFiller(std::make_shared<internal::gpu::AdaptiveFiller>());
  }
};

__attribute__((init_priority(base::init_order::kGpuAccelerator))) const registrar registered;

}  // namespace
}  // namespace kiv::gpu
