#include <gtest/gtest.h>

#include "kiv/accelerator.h"
#include "kiv/internal/gpu/fillers.h"
#include "kiv/internal/gpu/sdf_accelerator.h"

namespace kiv::gpu {
namespace {

// Linking the package, with no reference to it, installs the accelerator, GPU side off,
// and the adaptive filler.
TEST(RegistrationTest, AcceleratorAndFillerInstalledAtStartUp) {
  const std::shared_ptr<GPUAccelerator> a = Accelerator();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(dynamic_cast<internal::gpu::SDFAccelerator*>(a.get()), nullptr);
  EXPECT_EQ(a->Name(), "sdf-gpu");
  EXPECT_FALSE(AcceleratorCanRenderDirect());
  const std::shared_ptr<CoverageFiller> f = GetCoverageFiller();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(dynamic_cast<internal::gpu::AdaptiveFiller*>(f.get()), nullptr);
}

}  // namespace
}  // namespace kiv::gpu
