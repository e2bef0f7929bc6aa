// What the App tests on a real window system share: the backends they run on and the
// drivers kept loaded for the leak checker.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/process.h"
#include "orvane/app.h"

namespace orvane::testing {

struct BackendCase {
  const char* name;
  GraphicsAPI api;
  proxel::Backend want;  // the adapter's backend: the path the frames really took
  // How the frames reached the window on X11: lavapipe and llvmpipe are CPU devices, whose
  // frames the platform's own blit shows there. On Wayland the driver presents them.
  Presentation presentation;
};

inline std::vector<BackendCase> Backends() {
  std::vector<BackendCase> cases = {{"Software", GraphicsAPISoftware, proxel::Backend::Empty, Presentation::SoftwareBlit}};
#ifdef ORVANE_TEST_GLES
  cases.push_back({"GL", GraphicsAPIGLES, proxel::Backend::GL, Presentation::ReadbackBlit});
#endif
#ifdef ORVANE_TEST_VULKAN
  cases.push_back({"Vulkan", GraphicsAPIVulkan, proxel::Backend::Vulkan, Presentation::ReadbackBlit});
#endif
  return cases;
}

// Red, green / blue, white: drawn over the whole window with the textured quad.
inline const std::vector<uint8_t> kQuadrants = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

inline std::string CaseName(const ::testing::TestParamInfo<BackendCase>& info) { return info.param.name; }

// Mesa's drivers keep a few allocations until process exit (X connection replies and
// compiler state), and so does the validation layer. Under the leak checker the drivers are kept loaded, so that those
// reports name them and the suppressions can match them; the framework's own
// allocations are still checked.
inline void keepDriversLoaded() {
  for (const char* lib : {"libvulkan_lvp.so", "libLLVM-15.so.1", "libEGL_mesa.so.0",
                          "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libxcb.so.1",
                          "libVkLayer_khronos_validation.so"}) {
    (void)dlopen(lib, RTLD_NOW | RTLD_NODELETE);
  }
}

// The validation layer stays loaded for the whole test program and keeps writing to the
// log it opened first: every Vulkan App test of the program logs into this one directory.
inline const std::string& ValidationDir() {
  static const base::testing::TempDir dir;
  return dir.Path();
}

}  // namespace orvane::testing
