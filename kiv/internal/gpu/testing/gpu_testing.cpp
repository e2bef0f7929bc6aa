/*
 * Opens at most one software-rendered device per backend for a whole test program, and supplies
 * the reference images and measures that tests judge their output by. Drivers register during
 * static initialisation; the first SharedDevice call for a backend opens it and stores the
 * outcome, so later calls get the same device or the same reason for having none. GPUTest borrows
 * that device for each test and turns the driver's new validation messages into test failures, and
 * the global environment releases the devices after the last test. One mutex guards the registry
 * behind all of this. Images are brought to R, G, B, A byte order, so the comparisons work byte by
 * byte whichever renderer drew them.
 */
#include "kiv/internal/gpu/testing/gpu_testing.h"

#include "kiv/internal/gpu/compute_dispatcher.h"

#include <cairo.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "kiv/pixmap.h"
#include "kiv/software_renderer.h"
#include "kiv/text/font_source.h"
#include "kiv/text/outline.h"

namespace kiv::internal::gpu::testing {
namespace {

using detail::Driver;
using detail::Opened;

// Both maps are read and written under mu. An entry in opened means that opening was tried, not
// that it worked: after a failure its device is null and why holds the reason.
struct Registry {
  std::mutex mu;
  std::map<proxel::Backend, Driver> drivers;
  std::map<proxel::Backend, Opened> opened;
};

// A function-local static is built on first use, so a driver registered from another source file's
// static initialiser finds the registry ready whatever the initialisation order.
Registry& registry() {
  static Registry* r = new Registry;  // outlives the environment's tear-down
  return *r;
}

Opened OpenGL() {
  Opened o;
  (void)base::testing::PinMesaSoftwareDriver();
  strova::InstanceDescriptor d{strova::BackendsGL};
  auto inst = strova::CreateInstance(&d);
  if (!inst) return detail::Unavailable(inst.error().Message());
  o.instance = *inst;
  // The surface comes before the adapter because the adapter request below names it as the surface
  // to be compatible with.
  auto surface = o.instance->CreateSurface(0, 0);
  if (!surface) return detail::Unavailable("no headless EGL surface: " + surface.error().Message());
  o.surface = *surface;
  strova::RequestAdapterOptions opts;
  opts.CompatibleSurface = o.surface;
  return detail::OpenLlvmpipe(std::move(o), &opts, proxel::Backend::GL);
}

// Initialising this constant registers the driver before main, in time for Backends() to list it
// when googletest expands the parameterised suites. The empty functions are allowed: FailuresSince
// and the environment's TearDown test them before calling.
[[maybe_unused]] const bool glRegistered =
    detail::RegisterDriver(proxel::Backend::GL, {.open = OpenGL, .failuresSince = {}, .shutdown = {}});

// Releases the program's devices after the last test, while the drivers are still loaded.
class DeviceEnvironment : public ::testing::Environment {
 public:
  // The order matters: device, then surface, then instance, each after what was made from it, and
  // the drivers' shutdown last, once no device of the registry remains.
  void TearDown() override {
    std::lock_guard lock(registry().mu);
    for (auto& [backend, o] : registry().opened) {
      if (o.device) o.device->Release();
      if (o.surface) o.surface->Release();
      if (o.instance) o.instance->Release();
      // Drops the registry's shared references now, before any driver is shut down.
      o = {};
    }
    registry().opened.clear();
    for (auto& [backend, d] : registry().drivers) {
      if (d.shutdown) d.shutdown();
    }
  }
};

// Googletest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);

// Cairo's ARGB32 is B, G, R, A bytes on this little-endian machine.
Image FromCairo(cairo_surface_t* surf, int64_t width, int64_t height) {
  static_assert(std::endian::native == std::endian::little);
  // Finishes any drawing Cairo still has pending before the pixels are read directly.
  cairo_surface_flush(surf);
  Image out(width, height);
  const unsigned char* data = cairo_image_surface_get_data(surf);
  // Cairo's rows may be padded, so the source is addressed by its stride, while Image packs rows
  // at 4 * width bytes.
  const int64_t stride = cairo_image_surface_get_stride(surf);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const unsigned char* p = data + y * stride + x * 4;
      uint8_t* q = out.rgba.data() + (y * width + x) * 4;
      // Swaps the first and third bytes: opaque red is 0, 0, 255, 255 in Cairo and becomes 255, 0,
      // 0, 255. Both sides are premultiplied, so the values need no other change.
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = p[3];
    }
  }
  return out;
}

kiv::Paint SolidPaint(const kiv::RGBA& color) {
  kiv::Paint paint = kiv::NewPaint();
  paint.SetBrush(kiv::SolidBrush{color});
  paint.TransformScale = 1;
  return paint;
}

}  // namespace

// Takes o with its instance already set and fills in the device. Every failure returns a fresh
// Opened that carries only the reason.
detail::Opened detail::OpenLlvmpipe(Opened o, const strova::RequestAdapterOptions* options,
                                    proxel::Backend backend) {
  const std::string name = backend == proxel::Backend::GL ? "OpenGL" : "Vulkan";
  auto adapter = o.instance->RequestAdapter(options);
  if (!adapter) return Unavailable("no " + name + " adapter: " + adapter.error().Message());
  const proxel::AdapterInfo& info = (*adapter)->Info();
  // The name is searched for a substring because Mesa appends details to it, and lavapipe's name
  // contains llvmpipe too. A hardware adapter is turned down here, so reference tolerances need
  // not cover other GPUs.
  if (info.Backend != backend || info.Name.find("llvmpipe") == std::string::npos) {
    return Unavailable(name + " adapter is not llvmpipe: " + info.Name);
  }
  // With the limits the compute tier asks of a host's device (nine storage buffers in one
  // stage), as the framework requests them.
  strova::DeviceDescriptor dd;
  dd.RequiredLimits = TiloraDeviceLimits((*adapter)->Limits());
  auto device = (*adapter)->RequestDevice(&dd);
  if (!device) return Unavailable(name + " device: " + device.error().Message());
  o.device = *device;
  return o;
}

// Returns a value only so that a namespace-scope constant can be initialised with the call.
// Registering a backend again replaces its driver.
bool detail::RegisterDriver(proxel::Backend backend, Driver driver) {
  std::lock_guard lock(registry().mu);
  registry().drivers[backend] = std::move(driver);
  return true;
}

// Lists registered drivers without opening them. A backend that is not linked in therefore yields
// no test cases, while one that is linked but fails to open yields cases that SetUp skips or
// fails.
std::vector<BackendCase> Backends() {
  std::lock_guard lock(registry().mu);
  std::vector<BackendCase> out;
  if (registry().drivers.contains(proxel::Backend::GL)) out.push_back({"GL", proxel::Backend::GL});
  if (registry().drivers.contains(proxel::Backend::Vulkan)) {
    out.push_back({"Vulkan", proxel::Backend::Vulkan});
  }
  return out;
}

// The lock is held while the driver opens, so simultaneous first callers open it once. The mutex
// is not recursive: a driver's open function must not call back into the functions here that take
// it.
std::shared_ptr<strova::Device> SharedDevice(proxel::Backend backend, std::string* why) {
  std::lock_guard lock(registry().mu);
  auto it = registry().opened.find(backend);
  if (it == registry().opened.end()) {
    auto driver = registry().drivers.find(backend);
    Opened o = driver == registry().drivers.end() ? detail::Unavailable("backend not linked")
                                                  : driver->second.open();
    // A failed attempt is stored as well, so the driver is not tried again for each test. Only the
    // reason needs keeping, so the instance and surface are let go at once.
    if (o.device == nullptr) {
      if (o.instance) o.instance->Release();
      o.surface.reset();
      o.instance.reset();
    }
    it = registry().opened.emplace(backend, std::move(o)).first;
  }
  if (why != nullptr) *why = it->second.why;
  return it->second.device;
}

namespace {
// Gives an empty list, and leaves the mark alone, for a backend that has no driver or whose driver
// keeps no failure log.
std::vector<std::string> FailuresSince(proxel::Backend backend, size_t* mark) {
  std::lock_guard lock(registry().mu);
  auto it = registry().drivers.find(backend);
  if (it == registry().drivers.end() || !it->second.failuresSince) return {};
  return it->second.failuresSince(mark);
}
}  // namespace

// The last call's result is dropped on purpose: it only sets the mark, so that failures raised
// before this test are not charged to it.
void GPUTest::SetUp() {
  std::string why;
  device_ = SharedDevice(GetParam().backend, &why);
  if (device_ == nullptr) BASE_SKIP_OR_FAIL(GetParam().name + ": " + why);
  (void)FailuresSince(GetParam().backend, &firstMessage_);
}

// Googletest runs this even when SetUp skipped or failed, hence the null check. Waiting for the
// device first lets messages from work still in flight count for this test.
void GPUTest::TearDown() {
  if (device_ == nullptr) return;
  (void)device_->WaitIdle();
  for (const std::string& f : FailuresSince(GetParam().backend, &firstMessage_)) {
    ADD_FAILURE() << "validation: " << f;
  }
}

void SessionTest::SetUp() {
  GPUTest::SetUp();
  // A skip or fatal failure returns only from the base SetUp, not from this one. Without the
  // check, Queue() would go through a null device.
  if (IsSkipped() || HasFatalFailure()) return;
  session = std::make_unique<GPURenderSession>(Device(), Queue());
}

// The session goes before the base class collects messages, so whatever its destruction raises
// still fails this test. It is null when SetUp stopped early.
void SessionTest::TearDown() {
  if (session) session->Destroy();
  session.reset();
  GPUTest::TearDown();
}

Image SessionTest::Render(int64_t w, int64_t h, std::span<const ScissorGroup> groups) {
  Image img(w, h);
  const kiv::GPURenderTarget t{img.rgba, w, h, 4 * w};
  auto st = session->RenderFrameGrouped(t, groups);
  // The text after the check is evaluated only when it fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return img;
}

void WritePNG(const std::string& name, const Image& image) {
  const std::filesystem::path dir = std::filesystem::path(TEST_OUTPUT_DIR) / "kiv-gpu";
  // With an error code the call does not throw. Neither this result nor that of the PNG write is
  // checked: the picture is an aid for a person and does not decide the test.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  cairo_surface_t* surf = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height));
  // Cairo requires a flush before its pixels are written directly and a mark_dirty afterwards, so
  // that it does not go on using stale contents.
  cairo_surface_flush(surf);
  unsigned char* data = cairo_image_surface_get_data(surf);
  const int64_t stride = cairo_image_surface_get_stride(surf);
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.At(x, y);
      unsigned char* q = data + y * stride + x * 4;
      // The reverse of the swap in FromCairo.
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = p[3];
    }
  }
  cairo_surface_mark_dirty(surf);
  cairo_surface_write_to_png(surf, (dir / (name + ".png")).c_str());
  cairo_surface_destroy(surf);
}

namespace {
// Cairo's fill (line_width 0) or stroke of the path, grey anti-aliasing, tolerance 0.01.
Image CairoDraw(int64_t width, int64_t height, const kiv::Path& path, kiv::FillRule rule,
                double line_width, const kiv::RGBA& color,
                const std::function<void(void*)>& setup) {
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                     static_cast<int>(height));
  cairo_t* cr = cairo_create(surf);
  // Runs before the path is built, so a clip or transform set here applies to it. The colour,
  // antialiasing, tolerance and fill rule set below override any that it chose.
  if (setup) setup(cr);
  cairo_set_source_rgba(cr, color.R, color.G, color.B, color.A);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  cairo_set_tolerance(cr, 0.01);
  cairo_set_fill_rule(cr, rule == kiv::FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD
                                                         : CAIRO_FILL_RULE_WINDING);
  // Cairo has no quadratic curves, so the end of the last element is kept as the start point
  // needed to convert one.
  kiv::Point cur;
  for (const kiv::PathElement& e : path.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      cur = m->Point;
      cairo_move_to(cr, cur.X, cur.Y);
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      cur = l->Point;
      cairo_line_to(cr, cur.X, cur.Y);
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      const kiv::Point c = q->Control, p = q->Point;
      // Raises the quadratic to the identical cubic, whose controls lie two thirds of the way from
      // each end to the quadratic's control. From (0, 0) with control (3, 6) to (6, 0), they are
      // (2, 4) and (4, 4).
      cairo_curve_to(cr, (cur.X + 2 * c.X) / 3, (cur.Y + 2 * c.Y) / 3, (p.X + 2 * c.X) / 3,
                     (p.Y + 2 * c.Y) / 3, p.X, p.Y);
      cur = p;
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      cur = c->Point;
      cairo_curve_to(cr, c->Control1.X, c->Control1.Y, c->Control2.X, c->Control2.Y, cur.X,
                     cur.Y);
    } else {
      cairo_close_path(cr);
    }
  }
  if (line_width > 0) {
    cairo_set_line_width(cr, line_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    cairo_stroke(cr);
  } else {
    cairo_fill(cr);
  }
  // Copies the pixels out, so the surface can be destroyed afterwards.
  Image out = FromCairo(surf, width, height);
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  return out;
}
}  // namespace

Image CairoFill(int64_t width, int64_t height, const kiv::Path& path, kiv::FillRule rule,
                const kiv::RGBA& color, const std::function<void(void*)>& setup) {
  return CairoDraw(width, height, path, rule, 0, color, setup);
}

Image CairoStroke(int64_t width, int64_t height, const kiv::Path& path, double line_width,
                  const kiv::RGBA& color) {
  // The fill rule is only a placeholder, as Cairo does not consult it when stroking.
  return CairoDraw(width, height, path, kiv::FillRule::NonZero, line_width, color, {});
}

namespace {
// The software renderer's fill (line_width 0) or stroke of the path.
Image SoftwareDraw(int64_t width, int64_t height, const kiv::Path& path, kiv::FillRule rule,
                   double line_width, const kiv::RGBA& color) {
  kiv::Pixmap pm = kiv::NewPixmap(width, height);
  kiv::SoftwareRenderer r(width, height);
  kiv::Paint paint = SolidPaint(color);
  paint.FillRule = rule;
  paint.LineWidth = line_width;
  // The line width picks one of the two calls, and only that one runs. An error is recorded
  // without ending the test, and the image is still returned.
  EXPECT_TRUE((line_width > 0 ? r.Stroke(pm, path, paint) : r.Fill(pm, path, paint)).has_value());
  Image out(width, height);
  // Relies on the pixmap holding unpadded four-byte pixels in the same channel order as Image.
  std::memcpy(out.rgba.data(), pm.Data().data(), out.rgba.size());
  return out;
}
}  // namespace

Image SoftwareFill(int64_t width, int64_t height, const kiv::Path& path, kiv::FillRule rule,
                   const kiv::RGBA& color) {
  return SoftwareDraw(width, height, path, rule, 0, color);
}

Image SoftwareStroke(int64_t width, int64_t height, const kiv::Path& path, double line_width,
                     const kiv::RGBA& color) {
  return SoftwareDraw(width, height, path, kiv::FillRule::NonZero, line_width, color);
}

// Flat and edge pixels are judged apart because renderers may fairly differ in antialiasing along
// an edge but hardly inside a solid area. The reference alone decides which kind a pixel is.
Diff Compare(const Image& ours, const Image& ref, std::span<const uint8_t> skip) {
  Diff d;
  if (ours.width != ref.width || ours.height != ref.height) {
    ADD_FAILURE() << "image sizes differ";
    // The largest possible difference, so that a caller's tolerance checks fail too.
    d.flat = d.edge = 255;
    return d;
  }
  int64_t edges = 0;
  double sum = 0;
  for (int64_t y = 0; y < ref.height; ++y) {
    for (int64_t x = 0; x < ref.width; ++x) {
      if (!skip.empty() && skip[static_cast<size_t>(y * ref.width + x)] != 0) continue;
      // No image shows a border pixel's outer neighbours: an edge may lie just past it.
      bool flat = x > 0 && y > 0 && x + 1 < ref.width && y + 1 < ref.height;
      // Flat means that all nine reference pixels match in all four bytes; both loops stop at the
      // first that does not. Skipped pixels still take part as neighbours.
      for (int64_t dy = -1; dy <= 1 && flat; ++dy) {
        for (int64_t dx = -1; dx <= 1 && flat; ++dx) {
          const int64_t nx = std::clamp<int64_t>(x + dx, 0, ref.width - 1);
          const int64_t ny = std::clamp<int64_t>(y + dy, 0, ref.height - 1);
          flat = std::memcmp(ref.At(nx, ny), ref.At(x, y), 4) == 0;
        }
      }
      int worst = 0;
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(ours.At(x, y)[c] - ref.At(x, y)[c]));
      if (flat) {
        // The strict comparison keeps the first of equally bad pixels in row order, and leaves the
        // position at -1 when nothing differs.
        if (worst > d.flat) d.flat = worst, d.flatX = x, d.flatY = y;
      } else {
        ++edges;
        sum += worst;
        if (worst > d.edge) {
          d.edge = worst;
          d.worstX = x;
          d.worstY = y;
        }
      }
    }
  }
  // Averages the worst channel of each edge pixel, matching ones included: worsts of 4, 0 and 2
  // give 2.
  d.edgeMean = edges > 0 ? sum / static_cast<double>(edges) : 0;
  return d;
}

// Both images must have the same size. Anything ours paints outside the reference's box is not
// counted.
double MeanAlphaDiffOverBox(const Image& ours, const Image& ref) {
  // The box starts inside out, so the first covered pixel sets all four sides, and x1 stays -1 if
  // there is none.
  int64_t x0 = ref.width, y0 = ref.height, x1 = -1, y1 = -1;
  for (int64_t y = 0; y < ref.height; ++y) {
    for (int64_t x = 0; x < ref.width; ++x) {
      if (ref.At(x, y)[3] == 0) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  // A blank reference gives the worst score, so it cannot pass as a match.
  if (x1 < 0) return 255;
  double sum = 0;
  for (int64_t y = y0; y <= y1; ++y) {
    for (int64_t x = x0; x <= x1; ++x) {
      sum += std::abs(ours.At(x, y)[3] - ref.At(x, y)[3]);
    }
  }
  // Both ends are inclusive, hence the + 1: columns 10 to 19 are 10 wide.
  return sum / static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
}

kiv::Path RunOutline(const kiv::text::Face& face, std::string_view s, double x, double y,
                     const kiv::Matrix& m) {
  kiv::Path path = kiv::NewPath();
  auto extractor = kiv::text::NewOutlineExtractor();
  const std::shared_ptr<kiv::text::ParsedFont> parsed = face.Source()->Parsed();
  face.Glyphs(s, [&](const kiv::text::Glyph& g) {
    auto outline = extractor->ExtractOutline(*parsed, g.GID, face.Size());
    // A glyph without an outline, as a space may be, adds nothing, and the run goes on.
    if (!outline) return true;
    auto pt = [&](const kiv::text::OutlinePoint& p) {
      // The run's origin, the glyph's offset and the outline point are summed first, so m
      // transforms the finished layout as a whole.
      return m.TransformPoint({x + g.X + p.X, y + g.Y + p.Y});
    };
    for (const kiv::text::OutlineSegment& seg : outline->Segments) {
      // All three points are mapped whatever the operation; each case below uses only those it
      // needs, the last of them being the segment's end.
      const kiv::Point a = pt(seg.Points[0]), b = pt(seg.Points[1]), c = pt(seg.Points[2]);
      switch (seg.Op) {
        case kiv::text::OutlineOp::MoveTo:
          path.MoveTo(a.X, a.Y);
          break;
        case kiv::text::OutlineOp::LineTo:
          path.LineTo(a.X, a.Y);
          break;
        case kiv::text::OutlineOp::QuadTo:
          path.QuadraticTo(a.X, a.Y, b.X, b.Y);
          break;
        case kiv::text::OutlineOp::CubicTo:
          path.CubicTo(a.X, a.Y, b.X, b.Y, c.X, c.Y);
          break;
      }
    }
    return true;
  });
  return path;
}

double IoU(const Image& a, const Image& b, uint8_t threshold, std::span<const uint8_t> skip) {
  int64_t both = 0, either = 0;
  const size_t n = std::min(a.rgba.size(), b.rgba.size());
  // Visits the alpha bytes only, so i / 4 is the pixel's index: byte 7 belongs to pixel 1.
  for (size_t i = 3; i < n; i += 4) {
    if (!skip.empty() && skip[i / 4] != 0) continue;
    const bool inA = a.rgba[i] >= threshold, inB = b.rgba[i] >= threshold;
    both += inA && inB;
    either += inA || inB;
  }
  // Two images with nothing above the threshold count as identical. Otherwise 90 shared pixels out
  // of 120 covered by either give 0.75.
  return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

}  // namespace kiv::internal::gpu::testing

// What the drivers and the validation layer keep for the life of the process is theirs.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled C name, so the name and linkage must stay as
  // they are.
  return base::testing::kDriverLeakSuppressions;
}
