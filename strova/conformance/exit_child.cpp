// A program that gives up as applications do: after making a device and a buffer on the
// backend named by its first argument ("vulkan", with the validation layer, or "gl"), it
// calls exit() with both still alive. It must end with exit status 3, never a crash in a
// driver or layer whose exit-time teardown has already run.
//
// On Vulkan the program stands in for such a teardown: an exit handler of its own, which
// runs before the library's, destroys the VkDevice behind the backend's back. A release
// that still called the driver would use the destroyed device, which the validation layer
// reports (the program then exits with status 4) or crashes on.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/strova.h"

namespace {

namespace vulkan = strova::hal::vulkan;

std::atomic<bool> g_torn_down{false};
vulkan::vk::Device g_vk_device = 0;
const vulkan::vk::Commands* g_vk_commands = nullptr;

void TearDownTheDriver() {
  using DestroyDeviceFn = void (*)(vulkan::vk::Device, const void*);
  reinterpret_cast<DestroyDeviceFn>(g_vk_commands->vkDestroyDevice)(g_vk_device, nullptr);
  g_torn_down = true;
}

[[noreturn]] void Fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace strova;
  const std::string_view backend = argc > 1 ? argv[1] : "";
  const bool gl = backend == "gl";
  if (!gl && backend != "vulkan") {
    std::fprintf(stderr, "usage: %s vulkan|gl\n", argv[0]);
    return 2;
  }
  if (!gl) {
    // Validation with synchronization validation on; what the layer reports once the
    // device is torn down fails the program.
    (void)vulkan::SetValidationSinkForTesting([](const vulkan::ValidationMessage& m) {
      if (!g_torn_down || (m.Severity & vulkan::vk::DebugUtilsMessageSeverityErrorBitExt) == 0) return;
      std::fprintf(stderr, "validation after the teardown: %s: %s\n", m.Id.c_str(), m.Text.c_str());
      _exit(4);
    });
  }
  InstanceDescriptor id{gl ? proxel::Backends::GL : proxel::Backends::Vulkan};
  id.Flags = proxel::InstanceFlags::Validation;
  auto instance = CreateInstance(&id);
  if (!instance) Fail("instance", instance.error());
  RequestAdapterOptions options;
  if (gl) {
    auto surface = (*instance)->CreateSurface(0, 0);
    if (!surface) Fail("surface", surface.error());
    options.CompatibleSurface = *surface;
  }
  auto adapter = (*instance)->RequestAdapter(&options);
  if (!adapter) Fail("adapter", adapter.error());
  if ((*adapter)->Info().Backend != (gl ? proxel::Backend::GL : proxel::Backend::Vulkan)) {
    std::fprintf(stderr, "adapter %s is not of the %s backend\n", (*adapter)->Info().Name.c_str(), argv[1]);
    return 2;
  }
  auto device = (*adapter)->RequestDevice(nullptr);
  if (!device) Fail("device", device.error());
  // Work submitted first, so that the driver and the layer have set up their submission
  // paths, then a buffer whose zeroing is still pending when the program exits.
  BufferDescriptor sd{"source", 256, BufferUsageCopySrc | BufferUsageCopyDst, false};
  auto source = (*device)->CreateBuffer(&sd);
  if (!source) Fail("source", source.error());
  std::vector<uint8_t> bytes(256, 7);
  if (auto s = (*device)->Queue()->WriteBuffer(*source, 0, bytes); !s) Fail("write", s.error());
  ShaderModuleDescriptor md{"store", R"(
var<workgroup> w: u32;
@compute @workgroup_size(1) fn main() { w = 1u; }
)", {}};
  auto module = (*device)->CreateShaderModule(&md);
  if (!module) Fail("module", module.error());
  PipelineLayoutDescriptor ld{"none", {}};
  auto layout = (*device)->CreatePipelineLayout(&ld);
  if (!layout) Fail("layout", layout.error());
  ComputePipelineDescriptor pd{"store", *layout, *module, "main"};
  auto pipeline = (*device)->CreateComputePipeline(&pd);
  if (!pipeline) Fail("pipeline", pipeline.error());
  TextureDescriptor td{"image", {16, 16, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto texture = (*device)->CreateTexture(&td);
  if (!texture) Fail("texture", texture.error());
  auto enc = (*device)->CreateCommandEncoder(nullptr);
  if (!enc) Fail("encoder", enc.error());
  auto cb = (*enc)->Finish();
  if (!cb) Fail("finish", cb.error());
  if (auto s = (*device)->Queue()->Submit({*cb}); !s) Fail("submit", s.error());
  BufferDescriptor bd{"pending", 1024, BufferUsageStorage | BufferUsageCopyDst, false};
  auto buffer = (*device)->CreateBuffer(&bd);
  if (!buffer) Fail("buffer", buffer.error());
  auto texture2 = (*device)->CreateTexture(&td);
  if (!texture2) Fail("texture", texture2.error());
  if (!gl) {
    const std::shared_ptr<core::Device>& dev = (*device)->Core();
    core::SnatchGuard guard = dev->SnatchLock()->Read();
    auto raw = std::dynamic_pointer_cast<vulkan::Device>(dev->Raw(guard));
    guard.Release();
    if (raw == nullptr) {
      std::fprintf(stderr, "not a Vulkan device\n");
      return 2;
    }
    g_vk_device = raw->Handle();
    g_vk_commands = &raw->Commands();
    std::atexit(&TearDownTheDriver);
  }
  std::fprintf(stderr, "giving up with a live device\n");
  std::exit(3);
}
