// The OpenGL backend on Mesa's llvmpipe through the HAL: headless (surfaceless EGL) and
// presenting to a window on a private X server and to a surface of a headless compositor.
#include "strova/hal/gles/gles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>

#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"

// What Mesa's software driver still holds after eglTerminate is the driver's own; the
// driver stays loaded (below) so that leak reports can name it.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name, which is why it is extern "C" and stands
  // outside the namespaces. The returned text must outlive the call, as the runtime reads it later
  // when it builds a report.
  return base::testing::kDriverLeakSuppressions;
}

namespace strova::hal::gles {
namespace {

// Pinned, the driver keeps its name and the roots of its allocations in leak reports.
[[maybe_unused]] const bool driverPinned = base::testing::PinMesaSoftwareDriver();

using proxel::TextureFormat;
using Bytes = std::vector<uint8_t>;

// Records every log record, to fail tests that raised a GL error during replay.
class Capture final : public base::Handler {
 public:
  // Letting all levels through means a test sees a record whatever its severity; a filter here
  // would turn a logged GL error into a silent pass.
  bool Enabled(base::LogLevel) const override { return true; }
  // Keeps the same record twice: the bare message, so that Count can compare whole strings, and a
  // line with the attributes appended as " key=value", which would spoil such a comparison but
  // says which command failed. The lock is needed because tests log from several threads.
  void Handle(const base::Record& r) override {
    std::lock_guard lock(mu);
    messages.push_back(r.message);
    std::string line(r.message);
    for (const auto& a : r.attrs) {
      line += " " + a.key + "=" + std::visit([](const auto& v) { return fmt::format("{}", v); }, a.value);
    }
    lines.push_back(line);
  }
  std::shared_ptr<base::Handler> WithAttrs(const base::Attrs&) const override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string_view) const override { return nullptr; }
  // Matches the whole message, not a part of it, so a caller must pass the text exactly as it is
  // logged. A reworded message would make a check for zero occurrences pass without testing
  // anything.
  int Count(std::string_view m) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(messages.begin(), messages.end(), m));
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> lines;  // with attributes, for failure messages
};

// Fault injection: glGetError answers out-of-memory at its Nth call once armed.
std::atomic<int> oomAt{-1};
// The driver's own function, stored by Wrap when the backend looks the name up. It is one global
// for the process, so contexts opened one after another share the pointer found last.
gl::GLenum (*realGetError)() = nullptr;
// Counts down while oomAt is positive. Armed with 2, the first call sees 2, lowers it to 1 and
// asks the driver; the second sees 1, lowers it to 0 and answers OUT_OF_MEMORY. From then on 0
// keeps the branch shut, so one arming gives one failure. The starting value of -1 means disarmed.
gl::GLenum FakeGetError() {
  int n = oomAt.load();
  if (n > 0 && oomAt.fetch_sub(1) == 1) return gl::OUT_OF_MEMORY;
  // Until the name has been looked up there is no driver function to ask, and the answer is that
  // there is no error.
  return realGetError ? realGetError() : gl::NO_ERROR;
}
// Decorates the loader: names pass through to `plain`, except that glGetError is answered with
// FakeGetError while the real pointer is kept aside. The inner lambda copies `plain`, because it
// is called after Wrap has returned.
gl::ProcAddressFunc Wrap(gl::ProcAddressFunc plain) {
  return [plain](std::string_view name) -> void* {
    void* p = plain(name);
    if (name == "glGetError") {
      realGetError = reinterpret_cast<gl::GLenum (*)()>(p);
      return reinterpret_cast<void*>(&FakeGetError);
    }
    return p;
  };
}

// Members are destroyed in reverse order of declaration, so the device and queue references go
// first, then the adapter, the surface and last the instance. Keep the order when adding members:
// what is made from something else belongs below it.
struct Env {
  std::shared_ptr<hal::Instance> instance;
  std::shared_ptr<hal::Surface> surface;
  ExposedAdapter adapter;
  OpenDevice open;
};

// Create-destroy cycles per object kind: 1000, or STROVA_GLES_CYCLES. A plain build needs
// the thousand to show slow growth (file descriptors, X connections); under
// AddressSanitizer the leak checker names every object left behind after one cycle, so 100
// show as much in a fifth of the time. X11 window surfaces make a context and two X
// connections each, about 55 ms: 100 of them unless STROVA_GLES_CYCLES asks for more.
int Cycles() {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kDefault = 100;
#else
  constexpr int kDefault = 1000;
#endif
  // A value that atoi does not read as a positive number falls back to the default: "25" gives 25
  // cycles, while "0" or "abc" gives kDefault.
  const char* n = std::getenv("STROVA_GLES_CYCLES");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : kDefault;
}
// Whether the variable is set decides here, not its value: with STROVA_GLES_CYCLES=20 both kinds
// of loop run 20 times, and without it window surfaces get 100 even in a build whose other loops
// run 1000.
int WindowSurfaceCycles() { return std::getenv("STROVA_GLES_CYCLES") != nullptr ? Cycles() : 100; }

// Opens instance, surface (window 0: headless), adapter and device; empty on failure.
std::string OpenEnv(Env& e, uintptr_t display, uintptr_t window) {
  // The steps build on each other and fill `e` as they go. After a failure `e` holds what was made
  // up to that point and null for the rest, so cleanup code has to test the members before it uses
  // them.
  auto backend = hal::GetBackend(proxel::Backend::GL);
  if (backend == nullptr) return "GL backend not registered";
  InstanceDescriptor desc;
  auto inst = backend->CreateInstance(&desc);
  if (!inst) return inst.error().Message();
  e.instance = *inst;
  auto surface = e.instance->CreateSurface(display, window);
  if (!surface) return surface.error().Message();
  e.surface = *surface;
  // Enumeration is given the surface because the context lives there. Without one the instance
  // answers with a placeholder adapter that cannot be opened, as AdaptersWithAndWithoutSurface
  // checks.
  auto adapters = e.instance->EnumerateAdapters(e.surface);
  if (adapters.size() != 1) return "no adapter";
  e.adapter = adapters[0];
  auto open = e.adapter.Adapter->Open({}, proxel::DefaultLimits());
  if (!open) return open.error().Message();
  e.open = *open;
  return "";
}

// Paints solid red. The position passes through with w = 1, so vertex coordinates in the tests are
// already normalised device coordinates, with x and y from -1 to 1 across the target.
constexpr std::string_view kColorShader = R"(
@vertex fn vs(@location(0) p: vec3<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
)";

// Derives the texture coordinate from the position and flips y, so that the first texture row
// lands at the top: the corner (-1, 1) gets uv (0, 0) and the corner (1, -1) gets (1, 1).
constexpr std::string_view kSampleShader = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_2d<f32>;
struct VO { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs(@location(0) p: vec3<f32>) -> VO {
  var o: VO;
  o.pos = vec4<f32>(p, 1.0);
  o.uv = vec2<f32>(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return textureSample(t, s, in.uv); }
)";

// A triangle covering the whole target at depth z.
std::vector<float> FullScreen(float z) { return {-1, -1, z, 3, -1, z, -1, 3, z}; }

// One mip level, one sample, and usages for copying, sampling and rendering. Storage binding is
// not among them, so a test that needs it adds it; render attachment is, so a format that cannot
// be rendered to is refused until the test replaces the usage.
TextureDescriptor TextureDesc(uint32_t w, uint32_t h, TextureFormat f, uint32_t layers = 1) {
  TextureDescriptor d;
  d.Size = {w, h, layers};
  d.MipLevelCount = 1;
  d.SampleCount = 1;
  d.Dimension = proxel::TextureDimension::k2D;
  d.Format = f;
  d.Usage = proxel::TextureUsage::CopySrc | proxel::TextureUsage::CopyDst | proxel::TextureUsage::RenderAttachment |
            proxel::TextureUsage::TextureBinding;
  return d;
}

// Dereferences the result unchecked, so it is for calls expected to succeed. Text that does not
// parse still gets through here: RangesAreChecked passes such a module on and sees the parse error
// when the pipeline is made.
std::shared_ptr<hal::ShaderModule> Module(hal::Device& device, std::string_view wgsl) {
  ShaderModuleDescriptor d;
  d.Source.WGSL = std::string(wgsl);
  return *device.CreateShaderModule(&d);
}

std::shared_ptr<hal::BindGroupLayout> GroupLayout(hal::Device& device, std::vector<proxel::BindGroupLayoutEntry> e) {
  BindGroupLayoutDescriptor d;
  d.Entries = std::move(e);
  return *device.CreateBindGroupLayout(&d);
}

// Puts the one group at index 0. A shader that uses another group index needs a layout listing the
// lower groups too, as ComputeWritesStorageTexture builds for itself.
std::shared_ptr<hal::PipelineLayout> Layout(hal::Device& device, std::shared_ptr<hal::BindGroupLayout> group) {
  PipelineLayoutDescriptor d;
  d.BindGroupLayouts = {std::move(group)};
  return *device.CreatePipelineLayout(&d);
}

// One Float32x3 position at location 0.
proxel::VertexBufferLayout PositionLayout() {
  // The stride is 12 bytes, three floats of 4 bytes each, with the attribute at offset 0. Vertex
  // data in these tests is therefore a flat list of x, y, z triples.
  return {12, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x3, 0, 0}}};
}

// Fixture holding a headless device and queue, with helpers for the usual round of a test: make
// objects, record, submit, read back, compare bytes. Helpers that return a value report failure
// with EXPECT and return null or carry on, since gtest's ASSERT macros work only in functions
// returning void.
class GLESTest : public ::testing::Test {
 protected:
  // The order matters. The entry-point wrapper has to be in place before the surface is created,
  // as that is when GL functions are loaded, and fault injection depends on glGetError being
  // swapped then. The logger goes in before it too, so that messages from opening are captured.
  void SetUp() override {
    SetProcAddressWrapper(Wrap);
    capture_ = std::make_shared<Capture>();
    hal::SetLogger(std::make_shared<base::Logger>(capture_));
    if (auto why = OpenEnv(env_, 0, 0); !why.empty()) BASE_SKIP_OR_FAIL("no OpenGL on llvmpipe: " + why);
    ASSERT_NE(env_.adapter.Info.Name.find("llvmpipe"), std::string::npos) << env_.adapter.Info.Name;
    ASSERT_EQ(std::static_pointer_cast<gles::Surface>(env_.surface)->Context()->egl->Kind(),
              egl::WindowKind::WindowKindSurfaceless);
    device_ = env_.open.Device;
    queue_ = env_.open.Queue;
  }
  // Requires that no replayed command raised a GL error, so a test that provokes one must clear
  // the captured messages first. The pointers are tested because SetUp may have stopped early or
  // the test may have dropped the surface. Logger, wrapper and oomAt outlive a test, so they are
  // reset here or they would leak into the next one.
  void TearDown() override {
    if (capture_) {
      EXPECT_EQ(capture_->Count("gles: GL error after command"), 0) << fmt::format("{}", fmt::join(capture_->lines, "\n"));
    }
    oomAt = -1;
    if (device_) device_->Destroy();
    if (env_.surface) env_.surface->Destroy();
    hal::SetLogger(nullptr);
    SetProcAddressWrapper(nullptr);
  }

  // On failure it records a test failure and returns null. The error text is read only in that
  // case, because gtest evaluates the streamed part just when the expectation fails.
  std::shared_ptr<hal::Buffer> MakeBuffer(uint64_t size, proxel::BufferUsage usage) {
    BufferDescriptor d{"b", size, usage};
    auto b = device_->CreateBuffer(&d);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b ? *b : nullptr;
  }
  // Sizes are in bytes, 4 for each float, so one triangle of nine floats makes a 36-byte buffer.
  std::shared_ptr<hal::Buffer> VertexBuffer(const std::vector<float>& v) {
    auto b = MakeBuffer(v.size() * 4, proxel::BufferUsage::Vertex | proxel::BufferUsage::CopyDst);
    EXPECT_TRUE(queue_->WriteBuffer(b, 0, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}).has_value());
    return b;
  }
  std::shared_ptr<hal::Texture> MakeTexture(uint32_t w, uint32_t h, TextureFormat f, uint32_t layers = 1) {
    TextureDescriptor d = TextureDesc(w, h, f, layers);
    auto t = device_->CreateTexture(&d);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? *t : nullptr;
  }
  std::shared_ptr<hal::TextureView> View(const std::shared_ptr<hal::Texture>& t) {
    auto v = device_->CreateTextureView(t, nullptr);
    EXPECT_TRUE(v.has_value());
    return v ? *v : nullptr;
  }
  // Ends the recording and submits it with no fence, so returning does not mean that the GPU has
  // finished; a following ReadBuffer does the waiting. Errors made while recording come out of
  // EndEncoding. An ASSERT that fails here leaves this helper, not the test that called it.
  void Submit(const std::shared_ptr<hal::CommandEncoder>& enc) {
    auto cb = enc->EndEncoding();
    ASSERT_TRUE(cb.has_value()) << cb.error().Message();
    std::shared_ptr<hal::CommandBuffer> list[] = {*cb};
    ASSERT_TRUE(queue_->Submit(list, nullptr, 0).has_value());
  }
  // Returns an encoder that has already begun; callers record at once and hand it to Submit, which
  // ends it.
  std::shared_ptr<hal::CommandEncoder> Encoder() {
    auto enc = device_->CreateCommandEncoder(nullptr);
    EXPECT_TRUE((*enc)->BeginEncoding("test").has_value());
    return *enc;
  }
  // Copies a region of a texture into a buffer and reads it back, rows `pitch` apart.
  Bytes Read(const std::shared_ptr<hal::Texture>& t, uint32_t w, uint32_t h, uint32_t texel, uint32_t pitch = 0,
             Origin3D origin = {}, uint32_t layer_count = 1) {
    // A pitch of 0 asks for tightly packed rows, so that the result can be compared with the
    // source bytes directly. With a wider pitch the result includes the padding between rows, and
    // callers must index by pitch.
    if (pitch == 0) pitch = w * texel;
    // Rounds the size up to a multiple of 4. A single R8 texel needs 1 byte: (1 + 3) & ~3 = 4,
    // which is why reading one gives four bytes back. The multiplication is done in 64 bits so
    // that large regions do not wrap.
    uint64_t size = (uint64_t{pitch} * h * layer_count + 3) & ~uint64_t{3};
    auto buf = MakeBuffer(size, proxel::BufferUsage::CopyDst | proxel::BufferUsage::MapRead);
    auto enc = Encoder();
    BufferTextureCopy c{{0, pitch, h}, {t, 0, origin, {}}, {w, h, layer_count}};
    enc->CopyTextureToBuffer(t, buf, {&c, 1});
    Submit(enc);
    Bytes out(size);
    EXPECT_TRUE(queue_->ReadBuffer(buf, 0, out).has_value());
    device_->DestroyBuffer(buf);
    return out;
  }
  // Uses one module for both stages, so the WGSL must name its entry points "vs" and "fs" and take
  // one vec3 position. Shaders with bindings need `layout`; the others leave it null.
  std::shared_ptr<hal::RenderPipeline> Pipeline(std::string_view wgsl, TextureFormat format,
                                                std::optional<DepthStencilState> depth = std::nullopt,
                                                proxel::PrimitiveState prim = {},
                                                proxel::ColorWriteMask mask = proxel::ColorWriteMask::All,
                                                std::shared_ptr<hal::PipelineLayout> layout = nullptr) {
    auto module = Module(*device_, wgsl);
    RenderPipelineDescriptor d;
    d.Layout = layout;
    d.Vertex = {module, "vs", {PositionLayout()}};
    d.Primitive = prim;
    d.DepthStencil = depth;
    d.Fragment = FragmentState{module, "fs", {proxel::ColorTargetState{format, std::nullopt, mask}}};
    auto p = device_->CreateRenderPipeline(&d);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? *p : nullptr;
  }
  // Without a clear colour the pass loads what the texture holds; the result is stored in both
  // cases. The caller must End the returned pass before it ends the encoder.
  std::shared_ptr<hal::RenderPassEncoder> Pass(const std::shared_ptr<hal::CommandEncoder>& enc,
                                               const std::shared_ptr<hal::TextureView>& view,
                                               std::optional<proxel::Color> clear,
                                               std::optional<RenderPassDepthStencilAttachment> depth = std::nullopt) {
    RenderPassDescriptor d;
    d.ColorAttachments = {{view, nullptr, clear ? proxel::LoadOp::Clear : proxel::LoadOp::Load, proxel::StoreOp::Store,
                           clear.value_or(proxel::Color{})}};
    d.DepthStencilAttachment = depth;
    return enc->BeginRenderPass(&d);
  }

  // Headless: the surfaceless platform, whatever the environment has.
  base::testing::ScopedEnv noX_{"DISPLAY", nullptr};
  // Both environment guards are declared above the members that hold GL objects. They take effect
  // before SetUp opens the display, and are undone only after those members have been destroyed.
  base::testing::ScopedEnv noWayland_{"WAYLAND_DISPLAY", nullptr};
  // Declared before env_, so the captured log still exists while the instance, surface and device
  // references are released.
  std::shared_ptr<Capture> capture_;
  Env env_;
  std::shared_ptr<hal::Device> device_;
  std::shared_ptr<hal::Queue> queue_;
};

const proxel::Color kBlue{0, 0, 1, 1};
const Bytes kRed = {255, 0, 0, 255};
const Bytes kBluePx = {0, 0, 255, 255};

// Expects tightly packed texels of 4 bytes, row 0 first. For w = 8 the texel (7, 7) starts at (7 *
// 8 + 7) * 4 = 252, the last four bytes of a 256-byte image. Coordinates are not checked against
// the image size.
Bytes Pixel(const Bytes& img, uint32_t w, uint32_t x, uint32_t y) {
  size_t at = (size_t{y} * w + x) * 4;
  return Bytes(img.begin() + static_cast<ptrdiff_t>(at), img.begin() + static_cast<ptrdiff_t>(at + 4));
}

TEST_F(GLESTest, AdaptersWithAndWithoutSurface) {
  EXPECT_EQ(env_.adapter.Info.DeviceType, proxel::DeviceType::DiscreteGPU);
  EXPECT_EQ(env_.adapter.Info.DriverInfo, "OpenGL 3.3+");
  EXPECT_EQ(env_.adapter.Info.Backend, proxel::Backend::GL);
  auto placeholder = env_.instance->EnumerateAdapters(nullptr);
  ASSERT_EQ(placeholder.size(), 1u);
  EXPECT_EQ(placeholder[0].Info.Name, "OpenGL Adapter");
  EXPECT_EQ(placeholder[0].Info.DeviceType, proxel::DeviceType::Other);
  EXPECT_FALSE(placeholder[0].Adapter->Open({}, proxel::DefaultLimits()).has_value());
  // A headless surface still hands out a texture to render to; it is presenting that needs a
  // window, and the error must be the one a caller can recognise as ErrNoWindow.
  auto acquired = env_.surface->AcquireTexture(nullptr);
  ASSERT_TRUE(acquired.has_value());
  EXPECT_TRUE(base::Is(queue_->Present(env_.surface, acquired->Texture).error(), ErrNoWindow));
  // A width of 0 with a height of 4: one empty side is enough for the configuration to be refused,
  // as happens when a window is minimised or not laid out yet.
  SurfaceConfiguration zero{0, 4, TextureFormat::BGRA8Unorm, {}, {}, {}};
  EXPECT_TRUE(base::Is(env_.surface->Configure(device_, &zero).error(), ErrZeroArea));
}

// A device writes WGSL's discard as demote exactly when its context offers
// GL_EXT_demote_to_helper_invocation, found through glGetStringi (a core profile has no
// extension string); one opened while tests turn that off writes the portable form.
TEST_F(GLESTest, DemoteToHelperWhereTheContextOffersIt) {
  const auto& ctx = std::static_pointer_cast<gles::Surface>(env_.surface)->Context();
  EXPECT_FALSE(ctx->es);
  // The query runs through the context's own call path, because GL functions work only on a thread
  // where the context is current, and the test's thread cannot assume that.
  const auto found = ctx->Call([&]() -> base::Result<std::array<bool, 3>> {
    // GL_ARB_clip is the start of GL_ARB_clip_control and no extension itself. Finding the long
    // name but not the short one shows that whole names are compared rather than prefixes.
    return std::array<bool, 3>{ctx->gl.HasExtension("GL_ARB_clip_control"), ctx->gl.HasExtension("GL_ARB_clip"),
                               ctx->gl.HasExtension("GL_EXT_demote_to_helper_invocation")};
  });
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  const auto [clip, prefix, demote] = *found;
  EXPECT_TRUE(clip);
  EXPECT_FALSE(prefix);
  EXPECT_EQ(ctx->demoteToHelper, demote);
  EXPECT_EQ(std::static_pointer_cast<gles::Device>(device_)->DemoteToHelper(), ctx->demoteToHelper);
  // The switch is global. It is turned back on straight after the open and before the first
  // assertion that could leave the test, so a failure cannot carry the setting into other tests.
  hal::SetNativeDemoteForTesting(false);
  auto portable = env_.adapter.Adapter->Open({}, proxel::DefaultLimits());
  hal::SetNativeDemoteForTesting(true);
  ASSERT_TRUE(portable.has_value()) << portable.error().Message();
  EXPECT_FALSE(std::static_pointer_cast<gles::Device>(portable->Device)->DemoteToHelper());
  portable->Device->Destroy();
  // The text each writes.
  const ShaderSource source{R"(
@fragment fn fs(@location(0) v: f32) -> @location(0) vec4f {
  if v < 0.5 { discard; }
  return vec4f(dpdx(v));
})", {}};
  // The compiler is called directly with the flag given by hand, so both texts are checked
  // whatever the driver offers. The shader takes a derivative after the discard, where demotion
  // matters: a demoted invocation goes on as a helper and keeps dpdx defined.
  auto native = CompileWGSLToGLSL(source, "fs", true);
  ASSERT_TRUE(native.has_value()) << native.error().Message();
  EXPECT_THAT(native->glsl, ::testing::HasSubstr("#extension GL_EXT_demote_to_helper_invocation : require"));
  EXPECT_THAT(native->glsl, ::testing::HasSubstr("demote;"));
  auto flagged = CompileWGSLToGLSL(source, "fs", false);
  ASSERT_TRUE(flagged.has_value()) << flagged.error().Message();
  EXPECT_THAT(flagged->glsl, ::testing::Not(::testing::HasSubstr("demote")));
}

// Uploads into a sub-region through a padded layout and reads back through a padded
// layout: rows, origin, format and byte order survive both ways.
TEST_F(GLESTest, TextureRoundTrips) {
  struct Case {
    TextureFormat format;
    uint32_t texel;
  } cases[] = {{TextureFormat::RGBA8Unorm, 4}, {TextureFormat::BGRA8Unorm, 4}, {TextureFormat::R8Unorm, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto t = MakeTexture(16, 16, c.format);
    // The region, its origin and the two paddings all differ: 3 by 4 texels at (5, 6), rows 64
    // bytes apart going in and 32 coming out. A mix-up of width and height, or of the upload and
    // read-back pitch, therefore moves bytes visibly.
    const uint32_t w = 3, h = 4, pitch = 64;
    Bytes data(8 + pitch * h);
    // Steps of 7 taken modulo 256 do not repeat within 256 bytes, so a shift by some bytes or by
    // one row brings up different values. The first 8 bytes lie before the layout's offset and
    // must not show up in the texture.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ImageCopyTexture dst{t, 0, {5, 6, 0}, {}};
    ImageDataLayout layout{8, pitch, h};
    Extent3D size{w, h, 1};
    ASSERT_TRUE(queue_->WriteTexture(&dst, data, &layout, &size).has_value());
    auto back = Read(t, w, h, c.texel, 32, {5, 6, 0});
    for (uint32_t row = 0; row < h; ++row) {
      for (uint32_t b = 0; b < w * c.texel; ++b) {
        // Compares only the texel bytes, each side through its own layout. Row 2, byte 5 is index
        // 69 in the read-back (2 * 32 + 5) and index 141 in the upload (8 + 2 * 64 + 5).
        ASSERT_EQ(back[row * 32 + b], data[8 + row * pitch + b]) << "row " << row << " byte " << b;
      }
    }
    // The rest of the level keeps its size: a read of the far corner is allowed.
    EXPECT_EQ(Read(t, 1, 1, c.texel, 0, {15, 15, 0}).size(), 4u);
    device_->DestroyTexture(t);
  }
}

// Every colour format keeps its bytes through an upload and a read-back (a wrong GL
// format or type would convert them); formats GL does not store are refused at creation,
// and the adapter reports them without a capability; those it cannot render to are
// refused as render attachments alone.
TEST_F(GLESTest, FormatsAreStoredAsThemselvesOrRefused) {
  using F = TextureFormat;
  using C = hal::TextureFormatCapabilityFlags;
  // Counts the formats that were really written and read. Without the lower bound at the end, a
  // change that made the loop skip nearly all formats would still pass.
  int roundTrips = 0;
  // Walks the enumeration by number, from 1 up to BC1RGBAUnorm, which stands for the formats that
  // are refused outright.
  for (uint32_t n = 1; n <= static_cast<uint32_t>(F::BC1RGBAUnorm); ++n) {
    const auto format = static_cast<F>(n);
    SCOPED_TRACE(proxel::ToString(format));
    const auto caps = env_.adapter.Adapter->TextureFormatCapabilities(format).Flags;
    // Depth and stencil formats follow other copy rules, so they are left to the depth tests.
    if (proxel::IsDepthStencil(format)) continue;
    TextureDescriptor d = TextureDesc(2, 2, format);
    auto t = device_->CreateTexture(&d);
    if (format == F::BC1RGBAUnorm) {
      EXPECT_EQ(caps, C::None);
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), "gles: texture format BC1RGBAUnorm is not supported");
      continue;
    }
    EXPECT_NE(caps & C::Sampled, C::None);
    // Such a format is approached in steps. The descriptor from TextureDesc asks for rendering and
    // must be refused with a message naming the reason; then rendering is swapped for storage; and
    // the shared-exponent format, which has no image format either, gets a third try with neither
    // usage.
    if ((caps & C::RenderAttachment) == C::None) {
      // Snorm and shared-exponent textures: never rendered to, but copied from without a
      // framebuffer, and (but for the shared exponent) stored into.
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), fmt::format("gles: {} textures cannot be render attachments: GL cannot render to them", format));
      using U = proxel::TextureUsage;
      d.Usage = U::TextureBinding | U::CopyDst | U::CopySrc | U::StorageBinding;
      t = device_->CreateTexture(&d);
      if (format == F::RGB9E5Ufloat) {
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().Message(),
                  "gles: RGB9E5Ufloat textures cannot be storage bindings: GL has no image format for them");
        d.Usage = U::TextureBinding | U::CopyDst | U::CopySrc;
        t = device_->CreateTexture(&d);
      }
    }
    // Checks whichever attempt came last, so a format refused as a render attachment still goes
    // through the same byte round trip below.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    const uint32_t texel = TextureFormatToGL(format)->texelSize;
    // Small bytes: no float of any width among them is a NaN, which a driver may rewrite.
    Bytes data(4 * texel);
    // The mask keeps bytes at or below 0x3F: i = 4 gives 57, and i = 5 gives 70 & 63 = 6. A 16- or
    // 32-bit float whose top byte is at most 0x3F has no all-ones exponent, which a NaN requires.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 13 + 5) & 0x3F);
    ImageCopyTexture dst{*t, 0, {}, {}};
    // Rows are packed with no gap, and 4 * texel is already a multiple of 4, so Read returns
    // exactly as many bytes as were written and the two arrays compare whole.
    ImageDataLayout layout{0, 2 * texel, 2};
    Extent3D size{2, 2, 1};
    ASSERT_TRUE(queue_->WriteTexture(&dst, data, &layout, &size).has_value());
    EXPECT_EQ(Read(*t, 2, 2, texel), data);
    device_->DestroyTexture(*t);
    ++roundTrips;
  }
  EXPECT_GE(roundTrips, 30);
}

// Depth16Unorm, the depth format the queue may write, keeps its values through a write
// and a copy out.
TEST_F(GLESTest, Depth16UnormWrittenAndReadBack) {
  TextureDescriptor d = TextureDesc(2, 2, TextureFormat::Depth16Unorm);
  auto t = device_->CreateTexture(&d);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Four little-endian 16-bit depths: 0x0000, 0xFFFF, 0x1234 and 0x8000. The two ends of the range
  // would show a scaling error, and 0x1234 a swap of its bytes.
  const Bytes data = {0x00, 0x00, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x80};
  ImageCopyTexture dst{*t, 0, {}, {}};
  ImageDataLayout layout{0, 4, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(queue_->WriteTexture(&dst, data, &layout, &size).has_value());
  EXPECT_EQ(Read(*t, 2, 2, 2), data);
  d.Format = TextureFormat::Depth32Float;
  auto other = device_->CreateTexture(&d);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  dst.Texture = *other;
  // The same write into a 32-bit depth texture must fail because of the format. The message is
  // checked as well, since a 4-byte pitch is also too short for two 4-byte texels and could be
  // refused for that reason instead.
  auto refused = queue_->WriteTexture(&dst, Bytes(16), &layout, &size);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("but Depth16Unorm"));
}

// A context whose flat values would come from a primitive's last vertex (OpenGL ES without
// GL_EXT_provoking_vertex) refuses the pipelines that hand flat values on, and makes the rest.
TEST_F(GLESTest, FlatOutputsRefusedWithoutTheFirstVertexConvention) {
  const auto& ctx = std::static_pointer_cast<gles::Surface>(env_.surface)->Context();
  ASSERT_TRUE(ctx->firstVertexFlat);  // desktop OpenGL
  // Imitates the weaker context by clearing the flag on the live one. The flag is restored right
  // after each pipeline call, before any assertion, so that an early exit does not leave the
  // shared context in the altered state.
  ctx->firstVertexFlat = false;
  constexpr std::string_view kFlat = R"(
struct VO { @builtin(position) pos: vec4<f32>, @location(0) @interpolate(flat) i: u32 };
@vertex fn vs(@location(0) p: vec3<f32>, @builtin(vertex_index) v: u32) -> VO { return VO(vec4<f32>(p, 1.0), v); }
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return vec4<f32>(f32(in.i)); }
)";
  auto module = Module(*device_, kFlat);
  RenderPipelineDescriptor d;
  d.Vertex = {module, "vs", {PositionLayout()}};
  d.Fragment = FragmentState{module, "fs", {proxel::ColorTargetState{TextureFormat::RGBA8Unorm, std::nullopt,
                                                                     proxel::ColorWriteMask::All}}};
  auto refused = device_->CreateRenderPipeline(&d);
  ctx->firstVertexFlat = true;
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("flat vertex outputs need GL_EXT_provoking_vertex"));
  ctx->firstVertexFlat = false;
  auto plain = Module(*device_, kColorShader);
  // The descriptor is reused with only the modules replaced, so the flat output is the one
  // difference that can explain why this pipeline is accepted and the previous one was not.
  d.Vertex = {plain, "vs", {PositionLayout()}};
  d.Fragment->Module = plain;
  auto smooth = device_->CreateRenderPipeline(&d);
  ctx->firstVertexFlat = true;
  EXPECT_TRUE(smooth.has_value()) << smooth.error().Message();
}

TEST_F(GLESTest, ArrayLayersHaveStorage) {
  auto t = MakeTexture(2, 2, TextureFormat::RGBA8Unorm, 3);
  // Three layers of 2 by 2 texels, 48 bytes. With 8 bytes to a row and 2 rows to an image, layer n
  // starts at byte 16 * n, and the byte values count up so that swapped layers would be noticed.
  Bytes data(2 * 2 * 4 * 3);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ImageCopyTexture dst{t, 0, {}, {}};
  ImageDataLayout layout{0, 8, 2};
  Extent3D size{2, 2, 3};
  ASSERT_TRUE(queue_->WriteTexture(&dst, data, &layout, &size).has_value());
  EXPECT_EQ(Read(t, 2, 2, 4, 8, {}, 3), data);
  // A view of the middle layer alone must succeed. With the base left at 1, a count of 3 would end
  // at layer 4 of a 3-layer array, and that one must be refused.
  TextureViewDescriptor part;
  part.BaseArrayLayer = 1;
  part.ArrayLayerCount = 1;
  // A range is a GL texture view over the array's immutable storage (what it reads is
  // checked by the conformance suite's layer view case).
  auto view = device_->CreateTextureView(t, &part);
  EXPECT_TRUE(view.has_value()) << view.error().Message();
  part.ArrayLayerCount = 3;
  EXPECT_FALSE(device_->CreateTextureView(t, &part).has_value());  // past the last layer
}

// Top of the target is NDC +y; culling follows the front face as declared.
TEST_F(GLESTest, TriangleOrientationAndCulling) {
  // The corners run (-1, 1), (1, 1), (-1, -1), which is clockwise with y pointing up. If the
  // backend flipped the image without also flipping the winding, the triangle would be upright but
  // culled the wrong way round.
  auto vb = VertexBuffer({-1, 1, 0, 1, 1, 0, -1, -1, 0});  // top-left half, clockwise
  struct Case {
    proxel::FrontFace front;
    bool drawn;
  } cases[] = {{proxel::FrontFace::CW, true}, {proxel::FrontFace::CCW, false}};
  for (const auto& c : cases) {
    auto t = MakeTexture(8, 8, TextureFormat::RGBA8Unorm);
    auto p = Pipeline(kColorShader, TextureFormat::RGBA8Unorm, std::nullopt,
                      {proxel::PrimitiveTopology::TriangleList, std::nullopt, c.front, proxel::CullMode::Back, false});
    auto enc = Encoder();
    auto pass = Pass(enc, View(t), kBlue);
    pass->SetPipeline(p);
    pass->SetVertexBuffer(0, vb, 0);
    pass->Draw(3, 1, 0, 0);
    pass->End();
    Submit(enc);
    auto img = Read(t, 8, 8, 4);
    // Pixel (0, 0) lies inside the triangle and shows red only when clockwise is the front face,
    // since back faces are culled. Pixel (7, 7) is outside it and must keep the clear colour in
    // both cases, which also rules out a vertical flip.
    EXPECT_EQ(Pixel(img, 8, 0, 0), c.drawn ? kRed : kBluePx);
    EXPECT_EQ(Pixel(img, 8, 7, 7), kBluePx);
  }
}

// Draw parameters reach GL: an instance count of 0 draws nothing, strips are strips,
// and indexed draws add the base vertex.
TEST_F(GLESTest, DrawParameters) {
  // Vertices 0..2: a small triangle off-target; 3..6: a full-target quad as a strip.
  auto vb = VertexBuffer({5, 5, 0, 6, 5, 0, 5, 6, 0, -1, 1, 0, 1, 1, 0, -1, -1, 0, 1, -1, 0});
  // Four 16-bit indices, 8 bytes. They count from 0, so only a base vertex of 3 moves them on to
  // the quad's vertices 3 to 6. Without it the strip would use vertices 0 to 3, which all lie at y
  // >= 1 and leave the checked pixel blue.
  auto ib = MakeBuffer(8, proxel::BufferUsage::Index | proxel::BufferUsage::CopyDst);
  const uint16_t idx[] = {0, 1, 2, 3};
  ASSERT_TRUE(queue_->WriteBuffer(ib, 0, {reinterpret_cast<const uint8_t*>(idx), 8}).has_value());
  struct Case {
    // The checked pixel is the bottom right one, covered by the second triangle of the quad. A
    // strip of four vertices reaches it, a list drawing three of the same vertices stops after the
    // top left half, and zero instances draw nothing.
    const char* name;
    proxel::PrimitiveTopology topology;
    std::function<void(hal::RenderPassEncoder&)> draw;
    bool bottomRightDrawn;
  } cases[] = {
      {"no instances", proxel::PrimitiveTopology::TriangleStrip, [](auto& p) { p.Draw(4, 0, 3, 0); }, false},
      {"strip", proxel::PrimitiveTopology::TriangleStrip, [](auto& p) { p.Draw(4, 1, 3, 0); }, true},
      {"list", proxel::PrimitiveTopology::TriangleList, [](auto& p) { p.Draw(3, 1, 3, 0); }, false},
      {"base vertex", proxel::PrimitiveTopology::TriangleStrip, [](auto& p) { p.DrawIndexed(4, 1, 0, 3, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
    // Culling is off so that the winding of the triangles cannot decide the outcome; what counts
    // is which vertices were drawn.
    auto p = Pipeline(kColorShader, TextureFormat::RGBA8Unorm, std::nullopt,
                      {c.topology, std::nullopt, proxel::FrontFace::CCW, proxel::CullMode::None, false});
    auto enc = Encoder();
    auto pass = Pass(enc, View(t), kBlue);
    pass->SetPipeline(p);
    pass->SetVertexBuffer(0, vb, 0);
    pass->SetIndexBuffer(ib, proxel::IndexFormat::Uint16, 0);
    c.draw(*pass);
    pass->End();
    Submit(enc);
    EXPECT_EQ(Pixel(Read(t, 4, 4, 4), 4, 3, 3), c.bottomRightDrawn ? kRed : kBluePx);
  }
}

// Depth runs 0..1 for every depth format: with a clear of 0.5 and Less, z 0.25 passes
// and z 0.75 does not.
TEST_F(GLESTest, DepthFormats) {
  const TextureFormat formats[] = {TextureFormat::Depth16Unorm, TextureFormat::Depth24Plus,
                                   TextureFormat::Depth24PlusStencil8, TextureFormat::Depth32Float,
                                   TextureFormat::Depth32FloatStencil8};
  for (TextureFormat f : formats) {
    for (float z : {0.25f, 0.75f}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(f) << " z " << z);
      auto color = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
      auto depth = MakeTexture(4, 4, f);
      DepthStencilState ds;
      // Depth writes are on, so a fragment that passes replaces the stored depth. The read-back
      // further down depends on that.
      ds.Format = f, ds.DepthWriteEnabled = true, ds.DepthCompare = proxel::CompareFunction::Less;
      // The stencil comparison passes always, on both faces, so that in the formats with a stencil
      // part the depth test alone decides.
      ds.StencilFront.Compare = ds.StencilBack.Compare = proxel::CompareFunction::Always;
      auto p = Pipeline(kColorShader, TextureFormat::RGBA8Unorm, ds);
      auto vb = VertexBuffer(FullScreen(z));
      auto enc = Encoder();
      RenderPassDepthStencilAttachment da;
      da.View = View(depth), da.DepthLoadOp = proxel::LoadOp::Clear, da.DepthStoreOp = proxel::StoreOp::Store;
      da.DepthClearValue = 0.5f, da.StencilLoadOp = proxel::LoadOp::Clear;
      auto pass = Pass(enc, View(color), kBlue, da);
      pass->SetPipeline(p);
      pass->SetVertexBuffer(0, vb, 0);
      pass->Draw(3, 1, 0, 0);
      pass->End();
      Submit(enc);
      EXPECT_EQ(Pixel(Read(color, 4, 4, 4), 4, 1, 1), z < 0.5f ? kRed : kBluePx);
      // Only the 32-bit float format is read back as numbers. A triangle at 0.25 passes against
      // 0.5 and leaves 0.25; one at 0.75 fails and leaves the clear value of 0.5. A depth range of
      // -1 to 1 mapped onto 0 to 1 would store 0.625 for the first.
      if (f == TextureFormat::Depth32Float) {
        auto d = Read(depth, 1, 1, 4);
        float v = 0;
        std::memcpy(&v, d.data(), 4);
        EXPECT_FLOAT_EQ(v, z < 0.5f ? z : 0.5f);
      }
    }
  }
}

// A sampler at one binding and the texture at another: the texture's unit samples with
// that sampler (nearest with a mipmap filter on a one-level texture), rows top first.
TEST_F(GLESTest, SamplingThroughPairedSampler) {
  auto src = MakeTexture(2, 2, TextureFormat::RGBA8Unorm);
  // The top row is red and green, the bottom row blue and white, so each corner of the target has
  // its own expected colour and a flip along either axis is noticed.
  const Bytes texels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  ImageCopyTexture dst{src, 0, {}, {}};
  ImageDataLayout layout{0, 8, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(queue_->WriteTexture(&dst, texels, &layout, &size).has_value());
  proxel::BindGroupLayoutEntry se, te;
  // The sampler sits at binding 0 and the texture at binding 1. GL samples through texture units,
  // so the backend has to attach the sampler to the unit of the texture the shader uses it with.
  se.Binding = 0, se.Sampler = proxel::SamplerBindingLayout{};
  te.Binding = 1, te.Texture = proxel::TextureBindingLayout{};
  auto bgl = GroupLayout(*device_, {se, te});
  auto layoutObj = Layout(*device_, bgl);
  auto vb = VertexBuffer(FullScreen(0));
  for (auto filter : {proxel::FilterMode::Nearest, proxel::FilterMode::Linear}) {
    SamplerDescriptor sd;
    sd.MagFilter = sd.MinFilter = filter;
    sd.MipmapFilter = proxel::FilterMode::Nearest;
    auto sampler = *device_->CreateSampler(&sd);
    auto view = View(src);
    BindGroupDescriptor bd{"g", bgl, {{0, proxel::SamplerBinding{sampler->NativeHandle()}},
                                      {1, proxel::TextureViewBinding{view->NativeHandle()}}}};
    auto group = device_->CreateBindGroup(&bd);
    ASSERT_TRUE(group.has_value()) << group.error().Message();
    auto target = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
    auto p = Pipeline(kSampleShader, TextureFormat::RGBA8Unorm, std::nullopt, {}, proxel::ColorWriteMask::All, layoutObj);
    auto enc = Encoder();
    auto pass = Pass(enc, View(target), kBlue);
    pass->SetPipeline(p);
    pass->SetBindGroup(0, *group, {});
    pass->SetVertexBuffer(0, vb, 0);
    pass->Draw(3, 1, 0, 0);
    pass->End();
    Submit(enc);
    auto img = Read(target, 4, 4, 4);
    if (filter == proxel::FilterMode::Nearest) {
      // In a 4-pixel target the pixel centres lie at 0.125, 0.375, 0.625 and 0.875. Over two
      // texels, nearest filtering gives the first two pixels of a row to texel 0 and the last two
      // to texel 1, so pixel (1, 0) is still plain red.
      EXPECT_EQ(Pixel(img, 4, 0, 0), (Bytes{255, 0, 0, 255}));
      EXPECT_EQ(Pixel(img, 4, 3, 0), (Bytes{0, 255, 0, 255}));
      EXPECT_EQ(Pixel(img, 4, 0, 3), (Bytes{0, 0, 255, 255}));
      EXPECT_EQ(Pixel(img, 4, 3, 3), (Bytes{255, 255, 255, 255}));
      EXPECT_EQ(Pixel(img, 4, 1, 0), (Bytes{255, 0, 0, 255}));
    } else {
      // The pixel's u is 0.375, which is 0.375 * 2 - 0.5 = 0.25 of the way between the texel
      // centres. Along x that mixes to about 191 red and 64 green; the limits of 150 and 20 leave
      // room for rounding, yet plain red would fail on green.
      Bytes px = Pixel(img, 4, 1, 0);  // a quarter of the way from red to green
      EXPECT_GT(px[0], 150);
      EXPECT_GT(px[1], 20);
    }
  }
}

// Scissor and masks of one pass do not reach the next: its clear covers everything,
// and a scissor counts from the top.
TEST_F(GLESTest, PassesStartFromCleanState) {
  auto t = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
  auto vb = VertexBuffer(FullScreen(0));
  // With a write mask of None this pipeline changes no pixels. Its purpose is the GL state it
  // leaves behind: glClear obeys both the colour mask and the scissor, so either one still in
  // force would spoil the clear of the second pass.
  auto masked = Pipeline(kColorShader, TextureFormat::RGBA8Unorm, std::nullopt, {}, proxel::ColorWriteMask::None);
  auto plain = Pipeline(kColorShader, TextureFormat::RGBA8Unorm);
  auto enc = Encoder();
  auto first = Pass(enc, View(t), kBlue);
  first->SetPipeline(masked);
  first->SetScissorRect(0, 0, 1, 1);
  first->SetVertexBuffer(0, vb, 0);
  first->Draw(3, 1, 0, 0);
  first->End();
  auto second = Pass(enc, View(t), proxel::Color{0, 1, 0, 1});
  second->SetPipeline(plain);
  // Two pixels wide and one high, at the origin. Counted from the top this leaves (0, 0) and (1,
  // 0) red; with GL's own bottom-left origin the red would appear in row 3 instead.
  second->SetScissorRect(0, 0, 2, 1);
  second->SetVertexBuffer(0, vb, 0);
  second->Draw(3, 1, 0, 0);
  second->End();
  Submit(enc);
  auto img = Read(t, 4, 4, 4);
  const Bytes green = {0, 255, 0, 255};
  EXPECT_EQ(Pixel(img, 4, 0, 0), kRed);
  EXPECT_EQ(Pixel(img, 4, 1, 0), kRed);
  EXPECT_EQ(Pixel(img, 4, 2, 0), green);
  EXPECT_EQ(Pixel(img, 4, 0, 1), green);
  EXPECT_EQ(Pixel(img, 4, 3, 3), green);
}

// A uniform block bound by range, moved by a dynamic offset; and a multisampled target
// resolved into a texture.
TEST_F(GLESTest, UniformOffsetsAndResolve) {
  constexpr std::string_view kShader = R"(
struct U { color: vec4<f32> };
@group(0) @binding(0) var<uniform> u: U;
@vertex fn vs(@location(0) p: vec3<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.color; }
)";
  using U = proxel::BufferUsage;
  // Two slots 256 bytes apart: red at offset 0 and green at 256. The distance matters, because a
  // dynamic uniform offset has to be a multiple of the device's alignment, which is 256 by default
  // in WebGPU.
  auto ub = MakeBuffer(512, U::Uniform | U::CopyDst);
  const float colors[2][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}};
  ASSERT_TRUE(queue_->WriteBuffer(ub, 0, {reinterpret_cast<const uint8_t*>(colors[0]), 16}).has_value());
  ASSERT_TRUE(queue_->WriteBuffer(ub, 256, {reinterpret_cast<const uint8_t*>(colors[1]), 16}).has_value());
  proxel::BindGroupLayoutEntry e;
  e.Binding = 0, e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, true, 16};
  auto bgl = GroupLayout(*device_, {e});
  // The group itself binds 16 bytes at offset 0, the red slot. Green in the result therefore
  // proves that the dynamic offset passed to SetBindGroup was added.
  BindGroupDescriptor bd{"g", bgl, {{0, proxel::BufferBinding{ub->NativeHandle(), 0, 16}}}};
  auto group = *device_->CreateBindGroup(&bd);
  auto p = Pipeline(kShader, TextureFormat::RGBA8Unorm, std::nullopt, {}, proxel::ColorWriteMask::All,
                    Layout(*device_, bgl));
  TextureDescriptor md = TextureDesc(4, 4, TextureFormat::RGBA8Unorm);
  // Only the render target has four samples. The test reads the single-sample texture that it is
  // resolved into, so the pixels checked have passed through the resolve at the end of the pass.
  md.SampleCount = 4;
  auto msaa = *device_->CreateTexture(&md);
  auto resolved = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
  auto vb = VertexBuffer({-1, 1, 0, 1, 1, 0, -1, -1, 0});  // top-left half
  auto enc = Encoder();
  RenderPassDescriptor rp;
  rp.ColorAttachments = {{View(msaa), View(resolved), proxel::LoadOp::Clear, proxel::StoreOp::Store, kBlue}};
  auto pass = enc->BeginRenderPass(&rp);
  pass->SetPipeline(p);
  const uint32_t offsets[] = {256};
  pass->SetBindGroup(0, group, offsets);
  pass->SetVertexBuffer(0, vb, 0);
  pass->Draw(3, 1, 0, 0);
  pass->End();
  Submit(enc);
  auto img = Read(resolved, 4, 4, 4);
  EXPECT_EQ(Pixel(img, 4, 0, 0), (Bytes{0, 255, 0, 255}));
  EXPECT_EQ(Pixel(img, 4, 3, 3), kBluePx);
}

// Storage buffers are shader-storage blocks: a prefix sum and atomics by several
// invocations.
TEST_F(GLESTest, ComputeOnStorageBuffers) {
  constexpr std::string_view kShader = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@group(0) @binding(1) var<storage, read_write> counter: atomic<u32>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x == 0u) {
    var sum: u32 = 0u;
    for (var i: u32 = 0u; i < 8u; i = i + 1u) {
      sum = sum + data[i];
      data[i] = sum;
    }
  }
  atomicAdd(&counter, 3u);
}
)";
  using U = proxel::BufferUsage;
  // MapRead lets the test read the storage buffers directly, with no copy in between, so the read
  // has to wait for the dispatch and see the shader's writes.
  auto data = MakeBuffer(32, U::Storage | U::CopyDst | U::MapRead);
  auto counter = MakeBuffer(4, U::Storage | U::CopyDst | U::MapRead);
  const uint32_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(queue_->WriteBuffer(data, 0, {reinterpret_cast<const uint8_t*>(in), 32}).has_value());
  const uint32_t zero = 0;
  ASSERT_TRUE(queue_->WriteBuffer(counter, 0, {reinterpret_cast<const uint8_t*>(&zero), 4}).has_value());
  proxel::BindGroupLayoutEntry e0, e1;
  e0.Binding = 0, e0.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
  // The second entry copies the first and changes only the binding number, so both are writable
  // storage buffers with no minimum size.
  e1 = e0;
  e1.Binding = 1;
  auto bgl = GroupLayout(*device_, {e0, e1});
  ComputePipelineDescriptor cd{"c", Layout(*device_, bgl), {Module(*device_, kShader), "main"}};
  auto pipeline = device_->CreateComputePipeline(&cd);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  // A size of 0 here binds the buffer whole: the shader reads and writes all 32 bytes of `data`
  // through such a binding.
  BindGroupDescriptor bd{"g", bgl, {{0, proxel::BufferBinding{data->NativeHandle(), 0, 0}},
                                    {1, proxel::BufferBinding{counter->NativeHandle(), 0, 0}}}};
  auto group = *device_->CreateBindGroup(&bd);
  auto enc = Encoder();
  auto pass = enc->BeginComputePass(nullptr);
  pass->SetPipeline(*pipeline);
  pass->SetBindGroup(0, group, {});
  // Four workgroups of one invocation each. Only the one with id.x = 0 touches `data`, so the
  // prefix sum has no competing writers, while all four add 3 to the counter and bring it to 12.
  pass->Dispatch(4, 1, 1);
  pass->End();
  Submit(enc);
  uint32_t out[8] = {};
  ASSERT_TRUE(queue_->ReadBuffer(data, 0, {reinterpret_cast<uint8_t*>(out), 32}).has_value());
  EXPECT_EQ(std::vector<uint32_t>(out, out + 8), (std::vector<uint32_t>{1, 3, 6, 10, 15, 21, 28, 36}));
  uint32_t count = 0;
  ASSERT_TRUE(queue_->ReadBuffer(counter, 0, {reinterpret_cast<uint8_t*>(&count), 4}).has_value());
  EXPECT_EQ(count, 12u);
}

// A storage texture is an image unit at its binding point: a compute pass writes each
// texel from its coordinates, rows top first.
TEST_F(GLESTest, ComputeWritesStorageTexture) {
  constexpr std::string_view kShader = R"(
@group(1) @binding(2) var img: texture_storage_2d<rgba8unorm, write>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  textureStore(img, vec2<i32>(id.xy), vec4<f32>(f32(id.x) / 255.0, f32(id.y) / 255.0, 1.0, 1.0));
}
)";
  // The texture is 4 by 3 rather than square, so exchanging x and y, in the dispatch or in the
  // store, could not produce the expected bytes.
  TextureDescriptor td = TextureDesc(4, 3, TextureFormat::RGBA8Unorm);
  td.Usage = td.Usage | proxel::TextureUsage::StorageBinding;
  auto tex = *device_->CreateTexture(&td);
  proxel::BindGroupLayoutEntry e;
  e.Binding = 2;
  e.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::WriteOnly,
                                                         TextureFormat::RGBA8Unorm, proxel::TextureViewDimension::k2D};
  // The shader uses group 1 only, but pipeline layouts list groups by index, so an empty layout
  // has to fill place 0. Nothing is bound to group 0 when the pass is recorded.
  auto empty = GroupLayout(*device_, {});
  auto bgl = GroupLayout(*device_, {e});
  PipelineLayoutDescriptor pld;
  pld.BindGroupLayouts = {empty, bgl};
  ComputePipelineDescriptor cd{"c", *device_->CreatePipelineLayout(&pld), {Module(*device_, kShader), "main"}};
  auto pipeline = device_->CreateComputePipeline(&cd);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  BindGroupDescriptor bd{"g", bgl, {{2, proxel::TextureViewBinding{View(tex)->NativeHandle()}}}};
  auto group = device_->CreateBindGroup(&bd);
  ASSERT_TRUE(group.has_value()) << group.error().Message();
  auto enc = Encoder();
  auto pass = enc->BeginComputePass(nullptr);
  pass->SetPipeline(*pipeline);
  pass->SetBindGroup(1, *group, {});
  pass->Dispatch(4, 3, 1);
  pass->End();
  Submit(enc);
  auto img = Read(tex, 4, 3, 4);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      // The shader stores x / 255 and y / 255, which the 8-bit normalised format turns back into
      // the bytes x and y: texel (3, 2) reads 3, 2, 255, 255.
      EXPECT_EQ(Pixel(img, 4, x, y), (Bytes{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 255, 255})) << x << "," << y;
    }
  }
}

// Out-of-range offsets and lengths are errors, however large.
TEST_F(GLESTest, RangesAreChecked) {
  using U = proxel::BufferUsage;
  // The 16-byte buffer is probed at its edges: 8 + 8 ends exactly at 16 and is allowed, while 12 +
  // 8 ends at 20 and is not. The largest 64-bit offset plus 8 wraps round to 7, so a check that
  // simply adds the two would let it through. An empty write may start at 16 but not at 17.
  auto b = MakeBuffer(16, U::CopySrc | U::CopyDst | U::MapRead);
  Bytes eight(8);
  struct Case {
    uint64_t offset;
    size_t length;
    bool ok;
  } cases[] = {{8, 8, true}, {12, 8, false}, {~uint64_t{0}, 8, false}, {16, 0, true}, {17, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes data(c.length);
    EXPECT_EQ(queue_->WriteBuffer(b, c.offset, data).has_value(), c.ok);
    if (c.length > 0) {
      EXPECT_EQ(queue_->ReadBuffer(b, c.offset, data).has_value(), c.ok);
    }
  }
  auto enc = Encoder();
  // Reads from offset 8 for 16 bytes, up to byte 24 of a 16-byte buffer. Recording calls return
  // nothing, so the encoder remembers the error and EndEncoding is where it appears.
  BufferCopy past{8, 0, 16};
  enc->CopyBufferToBuffer(b, b, {&past, 1});
  EXPECT_FALSE(enc->EndEncoding().has_value());

  auto t = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
  // Two texels by four rows need 8 bytes in each row, 16 bytes apart. The last row needs no
  // padding, so 16 * 3 + 8 = 56 bytes are enough and 55 are one short.
  ImageCopyTexture dst{t, 0, {2, 0, 0}, {}};
  ImageDataLayout layout{0, 16, 4};
  Extent3D size{2, 4, 1};
  EXPECT_FALSE(queue_->WriteTexture(&dst, Bytes(16 * 3 + 7), &layout, &size).has_value());  // short data
  EXPECT_TRUE(queue_->WriteTexture(&dst, Bytes(16 * 3 + 8), &layout, &size).has_value());
  Extent3D wide{3, 4, 1};
  EXPECT_FALSE(queue_->WriteTexture(&dst, Bytes(64), &layout, &wide).has_value());  // past the right edge
  // A pitch of 4 bytes is less than the 8 that two texels take up, so the rows would overlap.
  ImageDataLayout shortRows{0, 4, 4};
  EXPECT_FALSE(queue_->WriteTexture(&dst, Bytes(64), &shortRows, &size).has_value());

  auto enc2 = Encoder();
  BufferTextureCopy tooBig{{0, 16, 4}, {t, 0, {}, {}}, {4, 4, 1}};
  enc2->CopyTextureToBuffer(t, b, {&tooBig, 1});  // 64 bytes into 16
  EXPECT_FALSE(enc2->EndEncoding().has_value());

  // One buffer of 2^40 bytes and one texture 2^20 texels wide, sizes the device is expected to
  // refuse with an error rather than pass on as if they had succeeded.
  BufferDescriptor huge{"huge", uint64_t{1} << 40, U::CopyDst};
  EXPECT_FALSE(device_->CreateBuffer(&huge).has_value());
  TextureDescriptor big = TextureDesc(1u << 20, 1, TextureFormat::RGBA8Unorm);
  EXPECT_FALSE(device_->CreateTexture(&big).has_value());
  RenderPipelineDescriptor pd;
  pd.Vertex = {Module(*device_, "fn ("), "vs", {}};
  auto p = device_->CreateRenderPipeline(&pd);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("gles: vertex shader: gles: WGSL parse error"), std::string::npos)
      << p.error().Message();
}

// Arms the false glGetError so that a chosen check fails, and expects the failure to arrive as
// ErrDeviceOutOfMemory from buffer creation, texture creation and a submission.
TEST_F(GLESTest, OutOfMemoryIsReported) {
  using U = proxel::BufferUsage;
  oomAt = 2;  // the check after the allocation
  BufferDescriptor d{"b", 64, U::CopyDst};
  auto b = device_->CreateBuffer(&d);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrDeviceOutOfMemory));
  // Armed again because the earlier countdown has run down to 0. As with the buffer, the first
  // check comes before the allocation and the second one after it.
  oomAt = 2;
  TextureDescriptor td = TextureDesc(4, 4, TextureFormat::RGBA8Unorm);
  auto t = device_->CreateTexture(&td);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), ErrDeviceOutOfMemory));

  auto target = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
  auto enc = Encoder();
  Pass(enc, View(target), kBlue)->End();
  auto cb = *enc->EndEncoding();
  auto fence = *device_->CreateFence();
  // The very next check fails, and that one belongs to the replay of the submitted pass. It is
  // armed this late so that making the target, the recording and the fence is not disturbed.
  oomAt = 1;
  std::shared_ptr<hal::CommandBuffer> list[] = {cb};
  auto st = queue_->Submit(list, fence, 7);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrDeviceOutOfMemory));
  // The submission failed, but its fence must reach 7 all the same; otherwise anyone waiting for
  // that value would hang until the timeout.
  EXPECT_EQ(*device_->Wait(fence, 7, std::chrono::seconds(30)), true);
  EXPECT_EQ(capture_->Count("gles: GL error after command"), 1);
  // The error was provoked on purpose, so its record is removed before TearDown checks that there
  // are none.
  capture_->messages.clear();
}

// An entry point the backend cannot do without fails surface creation by name.
TEST_F(GLESTest, MissingEntryPointFailsSurface) {
  // Replaces the fixture's wrapper for surfaces created from here on, hiding a single name. The
  // fixture's own context loaded its functions earlier and is not touched, and TearDown removes
  // the wrapper again.
  SetProcAddressWrapper([](gl::ProcAddressFunc plain) -> gl::ProcAddressFunc {
    return [plain](std::string_view name) { return name == "glClipControl" ? nullptr : plain(name); };
  });
  auto surface = env_.instance->CreateSurface(0, 0);
  ASSERT_FALSE(surface.has_value());
  EXPECT_EQ(surface.error().Message(), "gles: failed to load GL functions: glClipControl is missing");
}

// The device outlives the surface that made the context, and keeps working.
TEST_F(GLESTest, DeviceOutlivesSurface) {
  // Destroys the surface, drops the last reference the fixture has to it and clears the adapter
  // too, so that the work below rests on the device and queue. TearDown copes with the null
  // surface.
  env_.surface->Destroy();
  env_.surface.reset();
  env_.adapter = {};
  auto t = MakeTexture(2, 2, TextureFormat::RGBA8Unorm);
  auto enc = Encoder();
  Pass(enc, View(t), proxel::Color{1, 0, 0, 1})->End();
  Submit(enc);
  EXPECT_EQ(Pixel(Read(t, 2, 2, 4), 2, 1, 1), kRed);
}

// The context is current on one thread, yet buffers and textures made, written, drawn
// into and read back from several threads at once all hold their own bytes.
TEST_F(GLESTest, ObjectsFromSeveralThreads) {
  using U = proxel::BufferUsage;
  constexpr int kThreads = 6, kRounds = 8;
  // One counter for each thread, as separate ints: the threads write to different elements and
  // need no lock, and they are read only after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The value differs for each thread and round, from 1 to 48, so bytes that belong to
        // another thread's object are recognised. It is never 0, so memory that was not written
        // cannot pass for a result either.
        const auto v = static_cast<uint8_t>(t * kRounds + r + 1);
        auto b = MakeBuffer(16, U::CopySrc | U::CopyDst | U::MapRead);
        // The 16 bytes serve twice: as the buffer's contents and as a 2 by 2 texture of 4-byte
        // texels.
        const Bytes data(16, v);
        EXPECT_TRUE(queue_->WriteBuffer(b, 0, data).has_value());
        Bytes back(16);
        EXPECT_TRUE(queue_->ReadBuffer(b, 0, back).has_value());
        wrong[t] += back != data;
        // A texture written, then one cleared by a pass, each read back.
        auto written = MakeTexture(2, 2, TextureFormat::RGBA8Unorm);
        ImageCopyTexture dst{written, 0, {}, {}};
        ImageDataLayout layout{0, 8, 2};
        Extent3D size{2, 2, 1};
        EXPECT_TRUE(queue_->WriteTexture(&dst, data, &layout, &size).has_value());
        wrong[t] += Read(written, 2, 2, 4) != data;
        auto cleared = MakeTexture(2, 2, TextureFormat::RGBA8Unorm);
        auto enc = Encoder();
        // Clearing to v / 255 in all four channels stores the byte v again, so the cleared texture
        // can be compared with the same array as the written one.
        const float c = static_cast<float>(v) / 255.0f;
        Pass(enc, View(cleared), proxel::Color{c, c, c, c})->End();
        Submit(enc);
        wrong[t] += Read(cleared, 2, 2, 4) != data;
        device_->DestroyTexture(written);
        device_->DestroyTexture(cleared);
        device_->DestroyBuffer(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// While the GPU has no work pending, queue writes and reads, empty submissions and
// copies between buffers are made on the caller's thread with no hand-off. While it has,
// writes are queued and travel with the next task, ahead of it and in order with the
// writes too large to queue, and a backlog past its limit goes at once.
// A recording longer than the command list's blocks replays every command, in order: each
// copy moves the word the copy before it wrote. Made on the caller's thread while the
// context is idle, and on the context's thread while it is busy.
TEST_F(GLESTest, LongRecordingsReplayInOrder) {
  using U = proxel::BufferUsage;
  const SharedContext& ctx = *std::static_pointer_cast<gles::Surface>(env_.surface)->Context();
  constexpr uint32_t kCopies = 3000;
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    auto b = MakeBuffer(uint64_t{kCopies + 1} * 4, U::CopySrc | U::CopyDst | U::MapRead);
    // The two rounds use different values, so words left over from the first cannot be counted in
    // the second.
    const uint32_t seed = busy ? 0xBEEF : 0xCAFE;
    // Waiting first gives both rounds the same starting point. Only the busy round then makes a
    // texture, which counts as pending work, and the check of Idle below confirms that the
    // intended path is the one being tested.
    ASSERT_TRUE(device_->WaitIdle().has_value());
    ASSERT_TRUE(queue_->WriteBuffer(b, 0, {reinterpret_cast<const uint8_t*>(&seed), 4}).has_value());
    std::shared_ptr<hal::Texture> work;
    if (busy) work = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
    EXPECT_EQ(ctx.Idle(), !busy);
    auto enc = Encoder();
    for (uint32_t i = 0; i < kCopies; ++i) {
      // Copy i moves word i to word i + 1, so the seed travels from word 0 through all 3001 words
      // only if the copies run in order. If copy 1000 were lost or came too early, the words from
      // 1001 on would not receive it.
      BufferCopy next{uint64_t{i} * 4, uint64_t{i + 1} * 4, 4};
      enc->CopyBufferToBuffer(b, b, {&next, 1});
    }
    auto cb = enc->EndEncoding();
    ASSERT_TRUE(cb.has_value());
    std::shared_ptr<hal::CommandBuffer> list[] = {*cb};
    auto fence = *device_->CreateFence();
    ASSERT_TRUE(queue_->Submit(list, fence, 1).has_value());
    ASSERT_TRUE(*device_->Wait(fence, 1, std::chrono::seconds(30)));
    std::vector<uint32_t> got(kCopies + 1);
    ASSERT_TRUE(queue_->ReadBuffer(b, 0, {reinterpret_cast<uint8_t*>(got.data()), got.size() * 4}).has_value());
    EXPECT_EQ(std::count(got.begin(), got.end(), seed), kCopies + 1);
  }
}

// Tells the two paths apart by ContextThread::Handed(), the number of tasks given to the context's
// thread, taken before and after each step. The contents are compared as well, since writes that
// overlap show whether their order was kept.
TEST_F(GLESTest, QueueWorkWithAndWithoutHandOffs) {
  using U = proxel::BufferUsage;
  const SharedContext& ctx = *std::static_pointer_cast<gles::Surface>(env_.surface)->Context();
  const ContextThread& thread = ctx.thread;
  constexpr uint64_t kSize = 5 << 20;
  auto b = MakeBuffer(kSize, U::CopySrc | U::CopyDst | U::MapRead);
  auto out = MakeBuffer(kSize, U::CopyDst | U::MapRead);
  auto fence = *device_->CreateFence();
  // Mirrors what `b` should hold. It starts as zeros and whole buffers are compared with it, so a
  // new buffer is expected to read as zeros where nothing was written.
  Bytes want(kSize, 0);
  // Applies the same bytes to the buffer and to the mirror, in the order of the calls. Where two
  // writes overlap, the later one must win on both sides.
  auto write = [&](uint64_t at, const Bytes& bytes) {
    ASSERT_TRUE(queue_->WriteBuffer(b, at, bytes).has_value());
    std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<ptrdiff_t>(at));
  };
  // Copies the whole of `b` into `out` on the GPU, so reading `out` afterwards shows what the
  // buffer held when the submission ran, queued writes included.
  auto submitCopy = [&](uint64_t value) {
    auto enc = Encoder();
    BufferCopy all{0, 0, kSize};
    enc->CopyBufferToBuffer(b, out, {&all, 1});
    auto cb = enc->EndEncoding();
    ASSERT_TRUE(cb.has_value());
    std::shared_ptr<hal::CommandBuffer> list[] = {*cb};
    ASSERT_TRUE(queue_->Submit(list, fence, value).has_value());
  };
  // Compares inside EXPECT_TRUE, because EXPECT_EQ would try to print two arrays of 5 MiB when
  // they differ.
  auto readBack = [&](const std::shared_ptr<hal::Buffer>& from) {
    Bytes got(kSize);
    EXPECT_TRUE(queue_->ReadBuffer(from, 0, got).has_value());
    EXPECT_TRUE(got == want);
  };

  ASSERT_TRUE(device_->WaitIdle().has_value());
  ASSERT_TRUE(ctx.Idle());
  // The count is taken once the context is idle; the creation of the buffers and the fence above
  // may have handed over tasks of its own.
  uint64_t before = thread.Handed();
  write(0, Bytes(16, 0x11));
  write(512, Bytes(300 << 10, 0xEE));
  submitCopy(1);
  EXPECT_EQ(*device_->Wait(fence, 1, std::chrono::seconds(0)), true) << "reached at the submit";
  readBack(out);
  // An empty submission: the array exists only to form a span of length 0. It carries no commands
  // but must still move the fence on to 2.
  std::shared_ptr<hal::CommandBuffer> none[1];
  ASSERT_TRUE(queue_->Submit(std::span(none, 0), fence, 2).has_value());
  EXPECT_EQ(*device_->GetFenceStatus(fence), true);
  EXPECT_EQ(*device_->Wait(fence, 2, std::chrono::seconds(0)), true);
  EXPECT_EQ(thread.Handed(), before) << "idle: nothing went to the context's thread";

  // A texture made is work with no sync behind it: from here the GPU may be busy.
  auto busy = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
  EXPECT_FALSE(ctx.Idle());
  before = thread.Handed();
  // A hundred writes of 16 bytes cover bytes 0 to 1599. Those from i = 32 on (32 * 16 = 512) lie
  // in the range of the large write that follows, so the final contents show whether the queued
  // ones went first.
  for (uint8_t i = 0; i < 100; ++i) write(uint64_t{i} * 16, Bytes(16, static_cast<uint8_t>(i + 1)));
  EXPECT_EQ(thread.Handed(), before) << "small writes wait for the next task";
  write(512, Bytes(300 << 10, 0xDD));  // made at once, after the queued ones
  // One task in all: the large write takes the waiting small ones along instead of handing each of
  // them over.
  EXPECT_EQ(thread.Handed(), before + 1);
  // Lies inside the range of the large write just made, and is queued again. If it were applied
  // before that write, the 0x77 bytes would be missing from the copy.
  write(1024, Bytes(16, 0x77));
  EXPECT_EQ(thread.Handed(), before + 1);
  submitCopy(3);
  EXPECT_EQ(thread.Handed(), before + 2) << "the submit carries the queued write";
  EXPECT_EQ(*device_->Wait(fence, 3, std::chrono::seconds(30)), true);
  readBack(out);

  // 25 writes of 200 KiB while busy pass the backlog's limit once.
  busy = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
  const uint64_t backlog = thread.Handed();
  // 25 * 200 KiB is 5000 KiB, which still fits in the 5120 KiB buffer. One extra hand-off means
  // that the backlog went over its limit a single time; the writes after that stay queued until
  // the read below needs them.
  for (uint8_t i = 0; i < 25; ++i) write(uint64_t{i} * (200 << 10), Bytes(200 << 10, static_cast<uint8_t>(0x80 + i)));
  EXPECT_EQ(thread.Handed(), backlog + 1);
  readBack(b);
  EXPECT_TRUE(ctx.Idle()) << "a read that waited leaves the GPU idle";
  device_->DestroyFence(fence);
}

// Tasks handed from many threads at once each run once, on the thread, in the order
// each thread handed them; a stop while others hand ends every wait, and later tasks
// do not run.
TEST(ContextThread, HandsOffFromManyThreads) {
  constexpr int kThreads = 8, kTasks = 3000;
  auto thread = std::make_unique<ContextThread>();
  std::vector<std::vector<int>> seen(kThreads);
  // A plain int and plain vectors, with no lock: tasks run one after another on a single thread,
  // and the results are read after the joins. If tasks ever ran side by side, a thread sanitizer
  // would report it here.
  int offThread = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        // The task refers to the loop variable `i` by reference, which is sound only because Run
        // does not return before the task has finished.
        EXPECT_TRUE(thread->Run([&] {
          seen[t].push_back(i);
          offThread += !thread->OnThread();
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(offThread, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The size shows a task that was lost or ran twice, and the sorted check one that overtook an
    // earlier task of the same thread. The order between different threads is left open.
    ASSERT_EQ(seen[t].size(), size_t{kTasks});
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
  }
  EXPECT_EQ(thread->Handed(), uint64_t{kThreads} * kTasks);

  std::atomic<int> ran{0}, refused{0};
  std::atomic<bool> stopped{false};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Read before the task is handed over, which gives the check its meaning: a task handed
        // while Stop is under way may run or be refused, but one handed after `stopped` was seen
        // to be set must be refused.
        const bool late = stopped.load();
        if (thread->Run([&] { ran++; })) {
          EXPECT_FALSE(late) << "a task handed after the stop ran";
        } else {
          refused++;
        }
      }
    });
  }
  // Gives the threads a moment to start, so that the stop is likely to fall among their calls. The
  // checks hold wherever it falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool lastRan = false;
  // Stop takes a last task, which must have run by the time Stop returns; that is why a plain bool
  // is enough. `stopped` is set only after that, so it never claims too much.
  thread->Stop([&] { lastRan = true; });
  stopped = true;
  for (auto& th : threads) th.join();
  EXPECT_TRUE(lastRan);
  // Each of the 4000 calls either ran its task or reported a refusal. That the joins return at all
  // shows that no caller was left waiting for a thread that had stopped.
  EXPECT_EQ(ran + refused, kThreads * 500);
  EXPECT_FALSE(thread->Run([] {}));
}

// Create and destroy every object kind many times; ASan and the X connection count tell
// whether anything is left behind.
TEST_F(GLESTest, CreateDestroyCycles) {
  using U = proxel::BufferUsage;
  const int cycles = Cycles();
  proxel::BindGroupLayoutEntry entry;
  entry.Binding = 0, entry.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  for (int i = 0; i < cycles; ++i) {
    auto b = MakeBuffer(64, U::Vertex | U::Uniform | U::CopyDst);
    auto t = MakeTexture(4, 4, TextureFormat::RGBA8Unorm);
    auto v = View(t);
    SamplerDescriptor samp{};
    auto s = *device_->CreateSampler(&samp);
    auto m = Module(*device_, kColorShader);
    auto f = *device_->CreateFence();
    auto bgl = GroupLayout(*device_, {entry});
    auto pl = Layout(*device_, bgl);
    BindGroupDescriptor bd{"g", bgl, {{0, proxel::BufferBinding{b->NativeHandle(), 0, 0}}}};
    auto g = *device_->CreateBindGroup(&bd);
    auto enc = Encoder();
    // Records a pass that is never submitted, so the command buffer has to give up what it holds
    // without having been replayed.
    Pass(enc, v, kBlue)->End();
    auto cb = *enc->EndEncoding();
    device_->FreeCommandBuffer(cb);
    cb->Destroy();
    // Objects go before those they were made from: the bind group before its layout and buffer,
    // the pipeline layout before the group layout, the view before its texture.
    device_->DestroyBindGroup(g);
    device_->DestroyPipelineLayout(pl);
    device_->DestroyBindGroupLayout(bgl);
    device_->DestroyTextureView(v);
    device_->DestroyBuffer(b);
    device_->DestroyTexture(t);
    device_->DestroySampler(s);
    device_->DestroyShaderModule(m);
    device_->DestroyFence(f);
  }
  // Pipelines have a loop of their own because each one also compiles and links its shaders. The
  // module made inside Pipeline is released through its shared pointer.
  for (int i = 0; i < cycles; ++i) {
    device_->DestroyRenderPipeline(Pipeline(kColorShader, TextureFormat::RGBA8Unorm));
  }
  // Headless surfaces, each with its own context, adapter and device.
  for (int i = 0; i < cycles; ++i) {
    Env e;
    ASSERT_EQ(OpenEnv(e, 0, 0), "");
    // The device is destroyed before the surface that its context came from, the same order that
    // TearDown uses.
    e.open.Device->Destroy();
    e.surface->Destroy();
  }
  // The other surfaces shared this one's display and context stack: it still works.
  auto b = MakeBuffer(4, U::CopyDst | U::MapRead);
  const Bytes four = {1, 2, 3, 4};
  ASSERT_TRUE(queue_->WriteBuffer(b, 0, four).has_value());
  Bytes back(4);
  ASSERT_TRUE(queue_->ReadBuffer(b, 0, back).has_value());
  EXPECT_EQ(back, four);
}

// ---------------------------------------------------------------------------------------
// A window on a private X server.

// Test-side Xlib, to make the window a platform would make. Never unloaded, so that
// leak reports can name it.
struct Xlib {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // The caller supplies the function's type and the cast is not checked, so it must match the C
  // prototype exactly. The result is null when the library or the symbol is not there.
  template <class F>
  F Get(const char* name) {
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
  }
};

// Counts directory entries, which include "." and ".." as well as the descriptor opendir uses.
// That surplus is the same on each call, so compare two counts rather than reading one as a number
// of files. If the directory cannot be opened the count is 0.
size_t OpenFiles() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The window's pixels as RGB bytes, through ImageMagick.
base::Result<Bytes> Screenshot(const base::testing::Xvfb& x, unsigned long window, uint32_t w, uint32_t h) {
  // ImageMagick's "rgb:-" writes raw samples to standard output with no header; at depth 8 that is
  // 3 bytes for each pixel, top row first.
  auto r = base::testing::RunProcess({"import", "-window", fmt::format("0x{:x}", window), "-depth", "8", "rgb:-"}, {},
                                     std::chrono::seconds(60), x.Env());
  if (!r) return std::unexpected(r.error());
  if (r->ExitCode != 0) return base::Errorf("import failed: {}", r->Stderr);
  Bytes out(r->Stdout.begin(), r->Stdout.end());
  // With no header to read, the length is the only sign of a window with the wrong size: 64 by 48
  // must give 9216 bytes.
  if (out.size() != size_t{w} * h * 3) return base::Errorf("screenshot has {} bytes", out.size());
  return out;
}

TEST(GLESWindow, PresentsToAnX11Window) {
  BASE_REQUIRE_PROGRAM("import");
  auto x = base::testing::Xvfb::Start({"-screen", "0", "320x240x24"});
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  base::testing::ScopedEnv display("DISPLAY", (*x)->Display().c_str());
  base::testing::ScopedEnv auth("XAUTHORITY", (*x)->Authority().c_str());
  // Hides a Wayland session of the person running the test, so that the surface is made on the
  // private X server.
  base::testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  Xlib xl;
  auto openDisplay = xl.Get<void* (*)(const char*)>("XOpenDisplay");
  if (openDisplay == nullptr) BASE_SKIP_OR_FAIL("no libX11");
  auto closeDisplay = xl.Get<int (*)(void*)>("XCloseDisplay");
  auto rootWindow = xl.Get<unsigned long (*)(void*, int)>("XRootWindow");
  auto create = xl.Get<unsigned long (*)(void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long,
                                         unsigned long)>("XCreateSimpleWindow");
  auto map = xl.Get<int (*)(void*, unsigned long)>("XMapWindow");
  auto resize = xl.Get<int (*)(void*, unsigned long, unsigned, unsigned)>("XResizeWindow");
  auto sync = xl.Get<int (*)(void*, int)>("XSync");
  // Null makes Xlib take the display name from DISPLAY, which the guard above has pointed at the
  // private server.
  void* dpy = openDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  unsigned long win = create(dpy, rootWindow(dpy, 0), 0, 0, 64, 48, 0, 0, 0);
  map(dpy, win);
  // XSync sends the buffered requests and waits until the server has handled them. Other X
  // connections, such as those of the backend and of the screenshot tool, can rely on the window
  // only after that.
  sync(dpy, 0);
  // Taken after the test's own connection is open and before the first surface exists, so that the
  // same count at the end means the surfaces left no descriptor behind.
  const size_t fdsBefore = OpenFiles();

  {
    // The inner scope ends the life of the environment, pipeline and buffers before the
    // descriptors are counted again.
    Env env;
    if (auto why = OpenEnv(env, reinterpret_cast<uintptr_t>(dpy), win); !why.empty()) {
      closeDisplay(dpy);
      BASE_SKIP_OR_FAIL("no OpenGL window surface: " + why);
    }
    auto capture = std::make_shared<Capture>();
    hal::SetLogger(std::make_shared<base::Logger>(capture));
    auto& device = env.open.Device;
    auto& queue = env.open.Queue;
    auto module = Module(*device, kColorShader);
    RenderPipelineDescriptor pd;
    pd.Vertex = {module, "vs", {PositionLayout()}};
    pd.Fragment = FragmentState{
        module, "fs", {proxel::ColorTargetState{TextureFormat::BGRA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    auto pipeline = *device->CreateRenderPipeline(&pd);
    const float tri[] = {-1, 1, 0, 1, 1, 0, -1, -1, 0};  // top-left half
    BufferDescriptor bd{"vb", sizeof(tri), proxel::BufferUsage::Vertex | proxel::BufferUsage::CopyDst};
    auto vb = *device->CreateBuffer(&bd);
    ASSERT_TRUE(queue->WriteBuffer(vb, 0, {reinterpret_cast<const uint8_t*>(tri), sizeof(tri)}).has_value());

    // Draws one frame in the order the surface needs: configure to the size, acquire, record,
    // submit, and present only after the submission. Configuring each time is what lets the same
    // lambda follow the resize.
    auto frame = [&](uint32_t w, uint32_t h, proxel::Color clear) {
      SurfaceConfiguration cfg{w, h, TextureFormat::BGRA8Unorm, proxel::TextureUsage::RenderAttachment, {}, {}};
      ASSERT_TRUE(env.surface->Configure(device, &cfg).has_value());
      auto acquired = *env.surface->AcquireTexture(nullptr);
      // The surface returns its texture under another interface type, while CreateTextureView
      // takes a hal::Texture, hence the cast.
      std::shared_ptr<hal::Texture> asTexture = std::dynamic_pointer_cast<hal::Texture>(acquired.Texture);
      auto view = *device->CreateTextureView(asTexture, nullptr);
      auto enc = *device->CreateCommandEncoder(nullptr);
      ASSERT_TRUE(enc->BeginEncoding("frame").has_value());
      RenderPassDescriptor rp;
      rp.ColorAttachments = {{view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, clear}};
      auto pass = enc->BeginRenderPass(&rp);
      pass->SetPipeline(pipeline);
      pass->SetVertexBuffer(0, vb, 0);
      pass->SetScissorRect(0, 0, w, h / 2);  // the top half only
      pass->Draw(3, 1, 0, 0);
      pass->End();
      std::shared_ptr<hal::CommandBuffer> list[] = {*enc->EndEncoding()};
      ASSERT_TRUE(queue->Submit(list, nullptr, 0).has_value());
      ASSERT_TRUE(queue->Present(env.surface, acquired.Texture).has_value());
      // Waits until the work is finished before a screenshot can be taken. value() throws if the
      // wait failed, so an error does not go unnoticed.
      device->WaitIdle().value();
    };
    auto at = [](const Bytes& img, uint32_t w, uint32_t px, uint32_t py) {
      size_t i = (size_t{py} * w + px) * 3;
      return Bytes{img[i], img[i + 1], img[i + 2]};
    };
    frame(64, 48, proxel::Color{0, 0, 1, 1});
    auto shot = Screenshot(**x, win, 64, 48);
    ASSERT_TRUE(shot.has_value()) << shot.error().Message();
    std::filesystem::create_directories(TEST_OUTPUT_DIR);
    (void)base::testing::RunProcess({"import", "-window", fmt::format("0x{:x}", win), TEST_OUTPUT_DIR "/gles_window.png"},
                                    {}, std::chrono::seconds(60), (*x)->Env());
    // The triangle covers the points with x / w + y / h below 1, and the scissor ends at y = 24.
    // Pixel (2, 30) lies inside the triangle at 0.66, so only the scissor can keep it blue; pixel
    // (60, 44) lies outside both.
    EXPECT_EQ(at(*shot, 64, 2, 2), (Bytes{255, 0, 0}));      // triangle, top left
    EXPECT_EQ(at(*shot, 64, 2, 30), (Bytes{0, 0, 255}));     // below the scissor
    EXPECT_EQ(at(*shot, 64, 60, 44), (Bytes{0, 0, 255}));    // outside the triangle

    resize(dpy, win, 96, 72);
    sync(dpy, 0);
    frame(96, 72, proxel::Color{0, 1, 0, 1});
    frame(96, 72, proxel::Color{0, 1, 0, 1});
    auto big = Screenshot(**x, win, 96, 72);
    ASSERT_TRUE(big.has_value()) << big.error().Message();
    // At 96 by 72 the scissor ends at y = 36. Pixel (4, 40) lies inside the triangle, at about
    // 0.60, and is green because of the scissor alone, which shows that both the size and the flip
    // of y follow the new height.
    EXPECT_EQ(at(*big, 96, 2, 2), (Bytes{255, 0, 0}));
    EXPECT_EQ(at(*big, 96, 92, 68), (Bytes{0, 255, 0}));
    EXPECT_EQ(at(*big, 96, 4, 40), (Bytes{0, 255, 0}));  // below the new scissor

    EXPECT_EQ(capture->Count("gles: GL error after command"), 0);
    hal::SetLogger(nullptr);
    device->Destroy();
    env.surface->Destroy();
  }
  // Uses the same window over and over. EGL allows one window surface for a native window at a
  // time, so opening the next one works only if the last was fully released.
  for (int i = 0; i < WindowSurfaceCycles(); ++i) {
    Env again;
    ASSERT_EQ(OpenEnv(again, reinterpret_cast<uintptr_t>(dpy), win), "");
    again.open.Device->Destroy();
    again.surface->Destroy();
  }
  EXPECT_EQ(OpenFiles(), fdsBefore);  // every X connection of the surfaces is closed
  // The surfaces were made with this connection's handle, so it is closed after the last of them
  // is gone.
  closeDisplay(dpy);
}

// ---------------------------------------------------------------------------------------
// A window on a headless compositor.

// Test-side Wayland client: a connection with one role-less surface, which is all an EGL
// window needs. Never unloaded, so that leak reports can name it.
class WaylandClient {
 public:
  // Releases in reverse order of creation and disconnects last, since the proxies belong to the
  // connection. The null checks allow for Open stopping half way; the function pointers are set
  // whenever an object exists, because Open checks them before it connects.
  ~WaylandClient() {
    if (surface_ != nullptr) destroy_(surface_);
    if (compositor_ != nullptr) destroy_(compositor_);
    if (registry_ != nullptr) destroy_(registry_);
    if (display_ != nullptr) disconnect_(display_);
  }
  // Empty on success, else why not.
  std::string Open() {
    void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (lib == nullptr) return "no libwayland-client";
    auto sym = [&](const char* n) { return dlsym(lib, n); };
    auto connect = reinterpret_cast<void* (*)(const char*)>(sym("wl_display_connect"));
    disconnect_ = reinterpret_cast<void (*)(void*)>(sym("wl_display_disconnect"));
    roundtrip_ = reinterpret_cast<int (*)(void*)>(sym("wl_display_roundtrip"));
    destroy_ = reinterpret_cast<void (*)(void*)>(sym("wl_proxy_destroy"));
    // The usual calls, such as wl_display_get_registry, are inline functions of the client header
    // and not exported, so requests are marshalled by opcode through these general functions.
    auto construct = reinterpret_cast<void* (*)(void*, uint32_t, const void*, ...)>(sym("wl_proxy_marshal_constructor"));
    auto bind = reinterpret_cast<void* (*)(void*, uint32_t, const void*, uint32_t, ...)>(
        sym("wl_proxy_marshal_constructor_versioned"));
    auto listen = reinterpret_cast<int (*)(void*, void (**)(), void*)>(sym("wl_proxy_add_listener"));
    const void* registryIface = sym("wl_registry_interface");
    const void* compositorIface = sym("wl_compositor_interface");
    const void* surfaceIface = sym("wl_surface_interface");
    // All symbols are checked together before the first one is called, so nothing has been opened
    // yet when this return is taken.
    if (!connect || !disconnect_ || !roundtrip_ || !destroy_ || !construct || !bind || !listen || !registryIface ||
        !compositorIface || !surfaceIface) {
      return "libwayland-client lacks a function";
    }
    // Null selects the socket named by WAYLAND_DISPLAY, or the library's default name when that is
    // not set.
    display_ = connect(nullptr);
    if (display_ == nullptr) return "no compositor";
    // The number is the request's opcode on wl_display, and the trailing null holds the place of
    // the new object's id, which the library fills in.
    registry_ = construct(display_, 1, registryIface, nullptr);  // wl_display.get_registry
    static void (*const listener[2])() = {reinterpret_cast<void (*)()>(&OnGlobal),
                                          reinterpret_cast<void (*)()>(&OnGlobalRemove)};
    // The listener must be attached before the round trip, or the announcements would be
    // dispatched with nobody to hear them. The table is static because the library keeps the
    // pointer, and its two entries stand in the order of the wl_registry events.
    listen(registry_, const_cast<void (**)()>(listener), this);
    // Blocks until the server has answered all that was sent, so the announcements have arrived
    // and OnGlobal has stored the compositor's name. A value still 0 after this means that no
    // suitable compositor was announced.
    roundtrip_(display_);
    if (compositorName_ == 0) return "no wl_compositor";
    const char* name = *static_cast<const char* const*>(compositorIface);  // wl_interface.name
    // Version 4 is passed twice: once for the proxy the library creates and once as an argument of
    // the request itself. The two must agree and may not exceed what the server offers, which
    // OnGlobal has made sure of.
    compositor_ = bind(registry_, 0, compositorIface, 4, compositorName_, name, 4u, nullptr);  // wl_registry.bind
    surface_ = construct(compositor_, 0, surfaceIface, nullptr);  // wl_compositor.create_surface
    roundtrip_(display_);
    return surface_ != nullptr ? "" : "no surface";
  }
  // Handles in the integer form that OpenEnv takes. Both are 0 until Open succeeds, and OpenEnv
  // reads a window of 0 as headless, so they are to be used only after a successful Open.
  uintptr_t Display() const { return reinterpret_cast<uintptr_t>(display_); }
  uintptr_t Surface() const { return reinterpret_cast<uintptr_t>(surface_); }

 private:
  // Called by the library during the round trip, with the client as its data pointer. `name` is
  // the server's number for the object, needed later to bind it. Compositors below version 4 are
  // passed over, because Open binds version 4.
  static void OnGlobal(void* self, void*, uint32_t name, const char* iface, uint32_t version) {
    if (std::string_view(iface) == "wl_compositor" && version >= 4) static_cast<WaylandClient*>(self)->compositorName_ = name;
  }
  // Does nothing but has to exist: libwayland aborts when an event arrives for which the listener
  // table holds a null entry.
  static void OnGlobalRemove(void*, void*, uint32_t) {}

  void (*disconnect_)(void*) = nullptr;
  int (*roundtrip_)(void*) = nullptr;
  void (*destroy_)(void*) = nullptr;
  void* display_ = nullptr;
  void* registry_ = nullptr;
  void* compositor_ = nullptr;
  void* surface_ = nullptr;
  uint32_t compositorName_ = 0;
};

// Standard error sent to a file for a while (the client library's protocol trace).
class stderrToFile {
 public:
  // Flushes first, so that text already buffered still goes to the old target. The original
  // descriptor is kept in saved_, and after dup2 the number 2 refers to the file by itself, so the
  // extra descriptor can be closed.
  explicit stderrToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~stderrToFile() { Restore(); }
  // May be called early and again by the destructor: saved_ becomes -1 after the first time and
  // the second call returns at once. The flush comes before the switch, so that buffered trace
  // text ends up in the file and not on the real standard error.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// A file that is missing or empty gives an empty string, so the caller has to check that it found
// what it was looking for.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sizes of the wl_shm buffers a protocol trace shows being made, in order.
std::vector<std::pair<int, int>> createdBuffers(const std::string& trace) {
  // The pattern steps over the new object's id and the offset, then captures width and height. A
  // line with "create_buffer(new id wl_buffer@12, 0, 64, 32, 256, 1)" yields the pair (64, 32).
  std::vector<std::pair<int, int>> sizes;
  static const std::regex kCreate(R"(create_buffer\(new id wl_buffer@\d+, -?\d+, (\d+), (\d+),)");
  for (std::sregex_iterator it(trace.begin(), trace.end(), kCreate), end; it != end; ++it) {
    sizes.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  return sizes;
}

// A frame presented to a Wayland surface through the window's own wl_display, before
// and after a resize. The first buffer the compositor gets is a whole frame of the
// configured size, never a placeholder that it would place the window by.
TEST(GLESWindow, PresentsToAWaylandSurface) {
  auto session = base::testing::WestonSession::Start();
  if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
  base::testing::TempDir traceDir;
  const std::string tracePath = traceDir.Path() + "/trace.log";
  // Must be set before the client connects, because libwayland reads it while connecting and then
  // prints each message to standard error, which the next line sends to the file.
  base::testing::ScopedEnv debug("WAYLAND_DEBUG", "client");
  stderrToFile trace(tracePath);
  WaylandClient client;
  if (auto why = client.Open(); !why.empty()) BASE_SKIP_OR_FAIL("no Wayland surface: " + why);
  auto capture = std::make_shared<Capture>();
  hal::SetLogger(std::make_shared<base::Logger>(capture));
  // Declared after the client and therefore destroyed before it, so the surface and its context
  // are released while the wl_surface and the connection they were made from still exist.
  Env env;
  if (auto why = OpenEnv(env, client.Display(), client.Surface()); !why.empty()) {
    hal::SetLogger(nullptr);
    FAIL() << "no OpenGL window surface on Wayland: " << why << "\n" << (*session)->weston().Log();
  }
  auto surface = std::static_pointer_cast<gles::Surface>(env.surface);
  EXPECT_EQ(surface->Context()->egl->Kind(), egl::WindowKind::WindowKindWayland);
  EXPECT_TRUE(surface->HasWindow());
  auto& device = env.open.Device;
  // Clears a newly acquired frame to colour and submits it; the frame is presented later.
  auto clearFrame = [&](proxel::Color colour) {
    // The acquired texture is returned to the caller, who presents it after submission and can
    // look at the frame in between, as the transparency check does.
    auto acquired = *env.surface->AcquireTexture(nullptr);
    auto view = *device->CreateTextureView(std::dynamic_pointer_cast<hal::Texture>(acquired.Texture), nullptr);
    auto enc = *device->CreateCommandEncoder(nullptr);
    EXPECT_TRUE(enc->BeginEncoding("frame").has_value());
    RenderPassDescriptor rp;
    rp.ColorAttachments = {{view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, colour}};
    enc->BeginRenderPass(&rp)->End();
    std::shared_ptr<hal::CommandBuffer> list[] = {*enc->EndEncoding()};
    EXPECT_TRUE(env.open.Queue->Submit(list, nullptr, 0).has_value());
    return acquired;
  };
  // The height is half the width, so the two rounds configure 64 by 32 and then 96 by 48, the only
  // sizes the trace may contain.
  for (uint32_t w : {64u, 96u}) {
    // Without a role the surface gets no frame callbacks, which a synchronised swap
    // would wait for.
    SurfaceConfiguration cfg{w, w / 2, TextureFormat::BGRA8Unorm, proxel::TextureUsage::RenderAttachment,
                             proxel::PresentMode::Immediate, {}};
    ASSERT_TRUE(env.surface->Configure(device, &cfg).has_value());
    auto acquired = clearFrame(proxel::Color{0, 1, 0, 1});
    auto st = env.open.Queue->Present(env.surface, acquired.Texture);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // Ends the redirection before the file is read, which flushes what is still buffered. What the
  // client library prints from here on goes to the real standard error.
  trace.Restore();
  {
    const std::vector<std::pair<int, int>> buffers = createdBuffers(ReadFileText(tracePath));
    ASSERT_FALSE(buffers.empty()) << "no wl_shm buffer in the protocol trace";
    // The first buffer must already have the configured 64 by 32, and the loop below allows no
    // size but the two configured ones, so a small provisional buffer is caught wherever it turns
    // up.
    EXPECT_EQ(buffers.front(), std::make_pair(64, 32));
    for (const auto& [w, h] : buffers) EXPECT_TRUE((w == 64 && h == 32) || (w == 96 && h == 48)) << w << "x" << h;
  }
  // A frame cleared to transparent still reads back opaque: the compositor would
  // otherwise show what lies below the window.
  {
    auto acquired = clearFrame(proxel::Color{0, 0, 0, 0});
    const gl::Context& g = surface->Context()->gl;
    // Filled with ones, which match neither the clear colour nor the expected result, so a read
    // that wrote nothing would fail the comparison.
    std::array<uint8_t, 4> px{1, 1, 1, 1};
    // Raw GL calls have to run where the context is current, so they go through Run. Framebuffer 0
    // is the window's own, and it is read before presenting because a swap leaves the back
    // buffer's contents undefined.
    ASSERT_TRUE(surface->Context()->Run([&] {
      g.BindFramebuffer(gl::READ_FRAMEBUFFER, 0);
      g.ReadPixels(0, 0, 1, 1, gl::RGBA, gl::UNSIGNED_BYTE, px.data());
    }));
    EXPECT_EQ(px, (std::array<uint8_t, 4>{0, 0, 0, 255}));
    ASSERT_TRUE(env.open.Queue->Present(env.surface, acquired.Texture).has_value());
  }
  // Checked by hand, since this test has no fixture whose TearDown would do it. The logger is
  // global and is reset before the test's objects are destroyed.
  EXPECT_EQ(capture->Count("gles: GL error after command"), 0) << fmt::format("{}", fmt::join(capture->lines, "\n"));
  hal::SetLogger(nullptr);
  device->Destroy();
  env.surface->Destroy();
}

}  // namespace
}  // namespace strova::hal::gles
