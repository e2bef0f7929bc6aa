#include <gtest/gtest.h>

#include "kiv/accelerator.h"
#include "kiv/internal/gpu/fillers.h"

namespace kiv::gpu {
namespace {

// Linking the package, with no reference to it, installs the adaptive filler.
TEST(RegistrationTest, AdaptiveFillerInstalledAtStartUp) {
  const std::shared_ptr<CoverageFiller> f = GetCoverageFiller();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(dynamic_cast<internal::gpu::AdaptiveFiller*>(f.get()), nullptr);
}

}  // namespace
}  // namespace kiv::gpu
