// The Vulkan side of the accelerator tests' device: lavapipe through the system loader
// with the validation layer (synchronization validation included) watching every call.
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/dynamic_library.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "strova/hal/vulkan/instance.h"

namespace kiv::internal::gpu::testing {
namespace {

namespace vulkan = strova::hal::vulkan;

constexpr const char* kLavapipeManifest = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct Messages {
  std::mutex mu;
  std::vector<vulkan::ValidationMessage> all;
};

Messages& messages() {
  static Messages* m = new Messages;  // the driver may report until the process ends
  return *m;
}

bool Fails(const vulkan::ValidationMessage& m) {
  return (m.Severity & vulkan::vk::DebugUtilsMessageSeverityErrorBitExt) != 0 ||
         m.Id.starts_with("SYNC-") || m.Text.find("SYNC-") != std::string::npos;
}

detail::Opened OpenVulkan() {
  if (std::getenv("VK_DRIVER_FILES") == nullptr && std::getenv("VK_ICD_FILENAMES") == nullptr &&
      std::filesystem::exists(kLavapipeManifest)) {
    setenv("VK_DRIVER_FILES", kLavapipeManifest, 0);
  }
  const bool layer = vulkan::SetValidationSinkForTesting([](const vulkan::ValidationMessage& m) {
    std::lock_guard lock(messages().mu);
    messages().all.push_back(m);
  });
  if (!layer) return detail::Unavailable("Vulkan loader or VK_LAYER_KHRONOS_validation not available");
  detail::Opened o;
  strova::InstanceDescriptor d{strova::BackendsVulkan};
  auto inst = strova::CreateInstance(&d);
  if (!inst) return detail::Unavailable(inst.error().Message());
  o.instance = *inst;
  // The loader unloads the driver and the layer with the last instance; kept loaded, what
  // they allocate for the process stays attributable to them in leak reports.
  for (const char* lib : {"libVkLayer_khronos_validation.so", "libvulkan_lvp.so"}) {
    (void)base::DynamicLibrary::Open(lib);
  }
  return detail::OpenLlvmpipe(std::move(o), nullptr, proxel::Backend::Vulkan);
}

std::vector<std::string> VulkanFailuresSince(size_t* mark) {
  std::lock_guard lock(messages().mu);
  std::vector<std::string> out;
  for (size_t i = *mark; i < messages().all.size(); ++i) {
    const vulkan::ValidationMessage& m = messages().all[i];
    if (Fails(m)) out.push_back(m.Id + ": " + m.Text);
  }
  *mark = messages().all.size();
  return out;
}

[[maybe_unused]] const bool registered = detail::RegisterDriver(
    proxel::Backend::Vulkan,
    {.open = OpenVulkan, .failuresSince = VulkanFailuresSince,
     .shutdown = [] { (void)vulkan::SetValidationSinkForTesting(nullptr); }});

}  // namespace
}  // namespace kiv::internal::gpu::testing
