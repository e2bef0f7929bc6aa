#include "strova/hal/vulkan/testing/vulkan_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "base/dynamic_library.h"
#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"

namespace strova::hal::vulkan::testing {
namespace {

constexpr const char* kLavapipeManifest = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Points the loader at lavapipe when the environment has not chosen a driver, so that
// the tests run the same outside the test script.
void ChooseLavapipe() {
  if (std::getenv("VK_DRIVER_FILES") == nullptr && std::getenv("VK_ICD_FILENAMES") == nullptr &&
      std::filesystem::exists(kLavapipeManifest)) {
    setenv("VK_DRIVER_FILES", kLavapipeManifest, 0);
  }
}

// The loader unloads the driver and the layer with the last instance; kept loaded, they
// are opened once per process instead of once per test, and what they allocate stays
// attributable to them in leak reports.
void KeepDriverLoaded() {
  for (const char* lib : {"libVkLayer_khronos_validation.so", "libvulkan_lvp.so"}) {
    (void)base::DynamicLibrary::Open(lib);
  }
}

bool Fails(const ValidationMessage& m) {
  return (m.Severity & vk::DebugUtilsMessageSeverityErrorBitExt) != 0 || m.Id.starts_with("SYNC-") ||
         m.Text.find("SYNC-") != std::string::npos;
}

}  // namespace

void VulkanTest::SetUp() {
  ChooseLavapipe();
  std::weak_ptr<Sink> weak = sink_;
  const bool layer = SetValidationSinkForTesting([weak](const ValidationMessage& m) {
    if (auto sink = weak.lock()) {
      std::lock_guard lock(sink->mu);
      sink->messages.push_back(m);
      sink->claimed.push_back(false);
    }
  });
  if (!layer) BASE_SKIP_OR_FAIL("Vulkan loader or VK_LAYER_KHRONOS_validation not available");
  std::shared_ptr<hal::Backend> backend = GetBackend(proxel::Backend::Vulkan);
  ASSERT_NE(backend, nullptr) << "the Vulkan backend is not registered";
  auto instance = backend->CreateInstance(nullptr);
  if (!instance) BASE_SKIP_OR_FAIL("no Vulkan instance: " + instance.error().Message());
  instance_ = std::dynamic_pointer_cast<vulkan::Instance>(*instance);
  ASSERT_NE(instance_, nullptr);
  KeepDriverLoaded();
  ASSERT_TRUE(instance_->DebugEnabled()) << "validation must be on in tests";
  for (ExposedAdapter& a : instance_->EnumerateAdapters(nullptr)) {
    if (a.Info.DeviceType == proxel::DeviceType::CPU && a.Info.Name.find("llvmpipe") != std::string::npos) {
      exposed_ = a;
      adapter_ = std::dynamic_pointer_cast<vulkan::Adapter>(a.Adapter);
      break;
    }
  }
  if (adapter_ == nullptr) BASE_SKIP_OR_FAIL("no llvmpipe (lavapipe) Vulkan adapter");
}

void DeviceTest::SetUp() {
  VulkanTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  open_ = OpenDevice();
  device_ = AsDevice(open_);
  ASSERT_NE(device_, nullptr);
  queue_ = std::dynamic_pointer_cast<vulkan::Queue>(open_.Queue);
}

void DeviceTest::TearDown() {
  queue_.reset();
  if (device_ != nullptr) device_->Destroy();
  device_.reset();
  open_ = {};
  VulkanTest::TearDown();
}

hal::OpenDevice VulkanTest::OpenDevice() {
  if (adapter_ == nullptr) {
    ADD_FAILURE() << "no adapter";
    return {};
  }
  auto open = adapter_->Open({}, proxel::DefaultLimits());
  if (!open) {
    ADD_FAILURE() << open.error().Message();
    return {};
  }
  return *open;
}

bool VulkanTest::ExpectValidationMessage(const std::string& needle) {
  std::lock_guard lock(sink_->mu);
  for (size_t i = 0; i < sink_->messages.size(); ++i) {
    const ValidationMessage& m = sink_->messages[i];
    if (!sink_->claimed[i] && (m.Text.find(needle) != std::string::npos || m.Id.find(needle) != std::string::npos)) {
      sink_->claimed[i] = true;
      return true;
    }
  }
  return false;
}

std::vector<ValidationMessage> VulkanTest::Messages() {
  std::lock_guard lock(sink_->mu);
  return sink_->messages;
}

void VulkanTest::TearDown() {
  adapter_.reset();
  if (instance_ != nullptr) instance_->Destroy();
  instance_.reset();
  (void)SetValidationSinkForTesting(nullptr);
  std::lock_guard lock(sink_->mu);
  for (size_t i = 0; i < sink_->messages.size(); ++i) {
    const ValidationMessage& m = sink_->messages[i];
    if (!sink_->claimed[i] && Fails(m)) ADD_FAILURE() << "validation: " << m.Id << ": " << m.Text;
  }
}

}  // namespace strova::hal::vulkan::testing

// Allocations the driver and the validation layer keep for the life of the process are
// theirs, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return base::testing::kDriverLeakSuppressions;
}
