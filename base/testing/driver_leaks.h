// What Mesa's drivers, the Vulkan loader, the validation layer and libxcb keep for the
// life of the process, as leak-checker suppressions. A test program that loads a driver
// returns this from its __lsan_default_suppressions hook:
//
//   extern "C" const char* __lsan_default_suppressions() {
//     return base::testing::kDriverLeakSuppressions;
//   }
#pragma once

#include <dlfcn.h>

namespace base::testing {

inline constexpr const char* kDriverLeakSuppressions =
    "leak:swrast_dri.so\n"
    "leak:libgallium\n"
    "leak:libLLVM-15\n"
    "leak:libEGL_mesa\n"
    "leak:libGLX_mesa\n"
    "leak:libvulkan_lvp.so\n"
    "leak:libvulkan.so.1\n"
    "leak:libVkLayer_khronos_validation.so\n"
    "leak:libxcb.so\n";

// Mesa unloads its software driver at the last eglTerminate, and with it the names of
// what the driver still holds, so that leak reports cannot name it; pinned, they name
// swrast_dri.so, which the suppressions above list. True when the driver was found.
inline bool PinMesaSoftwareDriver() {
  for (const char* lib : {"swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    if (dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr) return true;
  }
  return false;
}

}  // namespace base::testing
