// Test support of the accelerator tests: one strova device per backend for the whole test
// program, a fixture parameterised by backend that asserts the adapter it runs on
// (llvmpipe through EGL for OpenGL, lavapipe for Vulkan with the validation layer on and
// every validation message checked after each test), the same with a render session
// (SessionTest), and image helpers: PNGs under the build's test-output/, Cairo and
// software-renderer references, text outlines, and comparisons.
//
//   class MyTest : public kiv::internal::gpu::testing::GPUTest {};
//   TEST_P(MyTest, Draws) { auto dev = Device(); ... }
//   KIV_GPU_INSTANTIATE(MyTest);
//
// Test-only: compiled into the package's test program, never into the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/internal/gpu/render_session.h"
#include "kiv/matrix.h"
#include "kiv/paint.h"
#include "kiv/path.h"
#include "kiv/text/face.h"
#include "proxel/types.h"
#include "strova/strova.h"

namespace kiv::internal::gpu::testing {

// ---------------------------------------------------------------------------------------
// Images: premultiplied RGBA8, 4·width bytes per row, no padding.

struct Image {
  int64_t width = 0, height = 0;
  std::vector<uint8_t> rgba;

  Image() = default;
  Image(int64_t w, int64_t h) : width(w), height(h), rgba(static_cast<size_t>(w * h * 4), 0) {}
  const uint8_t* At(int64_t x, int64_t y) const {
    return rgba.data() + static_cast<size_t>((y * width + x) * 4);
  }
};

struct BackendCase {
  std::string name;
  proxel::Backend backend;
};

inline std::ostream& operator<<(std::ostream& os, const BackendCase& c) { return os << c.name; }

// The backends the accelerator tests run on.
std::vector<BackendCase> Backends();
inline std::string CaseName(const ::testing::TestParamInfo<BackendCase>& info) {
  return info.param.name;
}

// The program's one device for `backend`, made on first use: null with `*why` set when the
// driver is missing or the adapter is not the expected one.
std::shared_ptr<strova::Device> SharedDevice(proxel::Backend backend, std::string* why);

class GPUTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  // Skips (fails under CI) without the device; on Vulkan starts watching validation.
  void SetUp() override;
  // Fails the test for any validation error or synchronization hazard it raised.
  void TearDown() override;

  const std::shared_ptr<strova::Device>& Device() const { return device_; }
  const std::shared_ptr<strova::Queue>& Queue() const { return device_->Queue(); }
  bool IsVulkan() const { return GetParam().backend == proxel::Backend::Vulkan; }

 private:
  std::shared_ptr<strova::Device> device_;
  size_t firstMessage_ = 0;
};

// A render session on the test's device, drawing frames offscreen.
class SessionTest : public GPUTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The groups composited over a transparent w x h pixmap.
  Image Render(int64_t w, int64_t h, std::span<const ScissorGroup> groups);
  Image Render(int64_t w, int64_t h, const ScissorGroup& g) {
    return Render(w, h, std::span(&g, 1));
  }

  std::unique_ptr<GPURenderSession> session;
};

#define KIV_GPU_INSTANTIATE(Suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                           \
                           ::testing::ValuesIn(::kiv::internal::gpu::testing::Backends()), \
                           ::kiv::internal::gpu::testing::CaseName)

namespace detail {
// What opening a backend gave: the device, or null with the reason.
struct Opened {
  std::shared_ptr<strova::Instance> instance;
  std::shared_ptr<strova::Surface> surface;  // GL: the headless surface the adapter needs
  std::shared_ptr<strova::Device> device;
  std::string why;
};
inline Opened Unavailable(std::string why) {
  Opened o;
  o.why = std::move(why);
  return o;
}
// Requests the adapter of o.instance, asserts it is `backend`'s llvmpipe (lavapipe for
// Vulkan), and opens its device into o.
Opened OpenLlvmpipe(Opened o, const strova::RequestAdapterOptions* options,
                    proxel::Backend backend);
// How a backend whose support lives in its own file opens its device, reports the
// validation failures raised since a mark, and stops watching.
struct Driver {
  std::function<Opened()> open;
  std::function<std::vector<std::string>(size_t* mark)> failuresSince;
  std::function<void()> shutdown;
};
bool RegisterDriver(proxel::Backend backend, Driver driver);
}  // namespace detail

// Writes the image as TEST_OUTPUT_DIR/kiv-gpu/<name>.png.
void WritePNG(const std::string& name, const Image& image);

// A path filled by Cairo (grey anti-aliasing, tolerance 0.01) in a straight-alpha colour
// over transparent black; `draw` may add more Cairo calls first (clips), given the
// cairo_t* as void*.
Image CairoFill(int64_t width, int64_t height, const kiv::Path& path, kiv::FillRule rule,
                const kiv::RGBA& color, const std::function<void(void*)>& setup = {});
// A stroke of the path by Cairo with the given device-pixel width, butt caps and miter
// joins (limit 10), as the software renderer strokes by default.
Image CairoStroke(int64_t width, int64_t height, const kiv::Path& path, double line_width,
                  const kiv::RGBA& color);
// The same path drawn by the 2D library's software renderer.
Image SoftwareFill(int64_t width, int64_t height, const kiv::Path& path, kiv::FillRule rule,
                   const kiv::RGBA& color);
// A stroke of the path by the software renderer with the given device-pixel width.
Image SoftwareStroke(int64_t width, int64_t height, const kiv::Path& path, double line_width,
                     const kiv::RGBA& color);

// Largest channel differences from the reference: `flat` where the reference's 3x3
// neighbourhood is uniform (inside and outside), `edge` elsewhere (the image's border
// included, whose outer neighbours no image shows), and the mean over edge pixels. Pixels
// whose byte in `skip` (one a pixel, row by row) is not 0 are left out.
struct Diff {
  int flat = 0, edge = 0;
  double edgeMean = 0;
  int64_t worstX = -1, worstY = -1;  // the worst edge pixel
  int64_t flatX = -1, flatY = -1;    // the worst flat pixel
};
Diff Compare(const Image& ours, const Image& ref, std::span<const uint8_t> skip = {});

// Mean absolute alpha difference over the box of the reference's covered pixels.
double MeanAlphaDiffOverBox(const Image& ours, const Image& ref);

// The glyph outlines of a run set at (x, y), unhinted, mapped to target pixels by m.
kiv::Path RunOutline(const kiv::text::Face& face, std::string_view s, double x, double y,
                     const kiv::Matrix& m);

// Intersection over union of the pixels whose alpha is at least `threshold`, leaving out
// those whose byte in `skip` is not 0.
double IoU(const Image& a, const Image& b, uint8_t threshold = 128,
           std::span<const uint8_t> skip = {});

}  // namespace kiv::internal::gpu::testing
