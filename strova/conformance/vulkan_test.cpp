// The Vulkan backend's instantiation of the conformance suites, on Mesa's lavapipe with the
// Khronos validation layer (synchronization validation included) on for every instance.
// A validation error or synchronization hazard fails the test that caused it. Window
// presentation is tested beside the backend (strova/hal/vulkan/presentation_test.cpp).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/dynamic_library.h"
#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "strova/conformance/draw_cases.h"
#include "strova/hal/vulkan/instance.h"

namespace strova::conformance {
namespace {

namespace vulkan = hal::vulkan;

constexpr const char* kLavapipeManifest = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

bool g_validation_layer = false;

// Lavapipe unless the environment chose a driver; every Vulkan instance of the program
// runs under validation, whose errors fail the running test.
class VulkanEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("VK_DRIVER_FILES") == nullptr && std::getenv("VK_ICD_FILENAMES") == nullptr &&
        std::filesystem::exists(kLavapipeManifest)) {
      setenv("VK_DRIVER_FILES", kLavapipeManifest, 0);
    }
    g_validation_layer = vulkan::SetValidationSinkForTesting([](const vulkan::ValidationMessage& m) {
      const bool error = (m.Severity & vulkan::vk::DebugUtilsMessageSeverityErrorBitExt) != 0;
      const bool hazard = m.Id.starts_with("SYNC-") || m.Text.find("SYNC-") != std::string::npos;
      if (error || hazard) ADD_FAILURE() << "validation: " << m.Id << ": " << m.Text;
    });
    // Loaded once for the program rather than once per instance, so that what the
    // driver and the layer keep for good stays attributable to them in leak reports.
    for (const char* lib : {"libVkLayer_khronos_validation.so", "libvulkan_lvp.so"}) {
      (void)base::DynamicLibrary::Open(lib);
    }
  }
  void TearDown() override { (void)vulkan::SetValidationSinkForTesting(nullptr); }
};

[[maybe_unused]] ::testing::Environment* const vulkanEnvironment =
    ::testing::AddGlobalTestEnvironment(new VulkanEnvironment);

const BackendCase kVulkan{"Vulkan", proxel::Backends::Vulkan, proxel::Backend::Vulkan, proxel::DeviceType::CPU};

class VulkanConformanceTest : public ConformanceTest {};

// The suite ran on lavapipe with validation on, not on another driver or without the layer.
TEST_P(VulkanConformanceTest, RunsOnLavapipeUnderValidation) {
  if (!g_validation_layer) BASE_SKIP_OR_FAIL("VK_LAYER_KHRONOS_validation is not installed");
  EXPECT_NE(adapter_->Info().Name.find("llvmpipe"), std::string::npos) << adapter_->Info().Name;
}

// Textures within every WebGPU limit but beyond the largest resource the driver allows
// are refused as out of memory before the driver sees them (the validation layer would
// report the image).
TEST_P(VulkanConformanceTest, TexturesBeyondTheLargestResourceAreRefused) {
  struct Case {
    std::string_view name;
    TextureDescriptor desc;
  } cases[] = {
      {"8192x8192x256 2D", {"layers", {8192, 8192, 256}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                            TextureUsageTextureBinding | TextureUsageCopyDst, {}}},
      {"2048^3 3D", {"volume", {2048, 2048, 2048}, 1, 1, TextureDimension3D, TextureFormatRGBA8Unorm,
                     TextureUsageTextureBinding | TextureUsageCopyDst, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = device_->CreateTexture(&c.desc);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrOutOfMemory)) << refused.error().Message();
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("more than the device's largest resource"));
  }
}

INSTANTIATE_TEST_SUITE_P(Vulkan, VulkanConformanceTest, ::testing::Values(kVulkan), CaseName);
INSTANTIATE_TEST_SUITE_P(Vulkan, ConformanceTest, ::testing::Values(kVulkan), CaseName);
INSTANTIATE_TEST_SUITE_P(Vulkan, ShaderConformanceTest, ::testing::Values(kVulkan), CaseName);
INSTANTIATE_TEST_SUITE_P(Vulkan, DrawConformanceTest, ::testing::Values(kVulkan), CaseName);

}  // namespace
}  // namespace strova::conformance

// Allocations the driver and the validation layer keep for the life of the process are
// theirs, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return base::testing::kDriverLeakSuppressions;
}
