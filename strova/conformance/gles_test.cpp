// The OpenGL backend's instantiation of the conformance suites, on Mesa's llvmpipe through
// surfaceless EGL. The GL-only cases (depth formats, pass state, windows) live in
// strova/hal/gles/gles_test.cpp.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "strova/conformance/draw_cases.h"

namespace strova::conformance {
namespace {

// Fails the running test on every GL error that replay reports; the report comes from
// Submit, on the test's own thread.
class GLErrorsFail final : public base::Handler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::Record& r) override {
    if (r.message == "gles: GL error after command") ADD_FAILURE() << r.message;
  }
  std::shared_ptr<base::Handler> WithAttrs(const base::Attrs&) const override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string_view) const override { return nullptr; }
};

// Headless llvmpipe for the whole program: no window system, software GL, and the HAL's
// log checked for GL errors.
class GLEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    display_.emplace("DISPLAY", nullptr);
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
    software_.emplace("LIBGL_ALWAYS_SOFTWARE", "1");
    SetLogger(std::make_shared<base::Logger>(std::make_shared<GLErrorsFail>()));
  }
  void TearDown() override {
    SetLogger(nullptr);
    software_.reset();
    wayland_.reset();
    display_.reset();
  }

 private:
  std::optional<base::testing::ScopedEnv> display_, wayland_, software_;
};

[[maybe_unused]] ::testing::Environment* const glesEnvironment =
    ::testing::AddGlobalTestEnvironment(new GLEnvironment);

[[maybe_unused]] const bool driverPinned = base::testing::PinMesaSoftwareDriver();

const BackendCase kGL{"GL", proxel::Backends::GL, proxel::Backend::GL, proxel::DeviceType::DiscreteGPU};

// The adapter is Mesa's software rasterizer, not a placeholder or another driver.
class GLConformanceTest : public ConformanceTest {};

TEST_P(GLConformanceTest, RunsOnLlvmpipe) {
  EXPECT_NE(adapter_->Info().Name.find("llvmpipe"), std::string::npos) << adapter_->Info().Name;
  EXPECT_EQ(adapter_->Info().DriverInfo, "OpenGL 3.3+");
}

// A fence is reached when the GPU has finished the submission, not when it was flushed:
// a long draw (llvmpipe rasterizes after the flush, on threads of its own) still runs
// right after its submit, and once a wait returns, its pixels are there.
class GLFenceTest : public ShaderConformanceTest {};

TEST_P(GLFenceTest, ReachedWhenTheWorkIsDone) {
  constexpr std::string_view kShader = R"(
struct P { n: u32 };
@group(0) @binding(0) var<uniform> p: P;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4<f32>(uv * 2.0 - 1.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<u32> {
  var x: u32 = u32(pos.x) + u32(pos.y) * 512u;
  for (var i: u32 = 0u; i < p.n; i = i + 1u) { x = x * 1664525u + 1013904223u; }
  return vec4<u32>(x, 0u, 0u, 0u);
}
)";
  constexpr uint32_t kSize = 512;
  constexpr uint32_t kRounds = 5000;   // the driver caps a loop at 65535 turns
  constexpr uint64_t kBytes = uint64_t{kSize} * kSize * 4;
  auto params = MakeBuffer(16, BufferUsageUniform | BufferUsageCopyDst);
  const uint32_t n[4] = {kRounds, 0, 0, 0};
  ASSERT_TRUE(device_->Queue()->WriteBuffer(params, 0, {reinterpret_cast<const uint8_t*>(n), 16}).has_value());
  proxel::BindGroupLayoutEntry e;
  e.Binding = 0, e.Visibility = ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  auto bgl = GroupLayout({e});
  auto module = Module(kShader);
  RenderPipelineDescriptor pd;
  pd.Layout = Layout({bgl});
  pd.Vertex = {module, "vs", {}};
  pd.Fragment = FragmentState{module, "fs", {{TextureFormat::R32Uint, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = Must(device_->CreateRenderPipeline(&pd));
  ASSERT_NE(pipeline, nullptr);
  BindGroupEntry b;
  b.Binding = 0, b.Buffer = params, b.Offset = 0, b.Size = 16;
  BindGroupDescriptor gd{"g", bgl, {b}};
  auto group = Must(device_->CreateBindGroup(&gd));
  TextureDescriptor td{"t", {kSize, kSize, 1}, 1, 1, TextureDimension2D, TextureFormat::R32Uint,
                       TextureUsageRenderAttachment | TextureUsageCopySrc, {}};
  auto target = Must(device_->CreateTexture(&td));
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  RenderPassDescriptor rp;
  rp.ColorAttachments.push_back({Must(device_->CreateTextureView(target, nullptr)), nullptr, proxel::LoadOp::Clear,
                                 proxel::StoreOp::Store, {}});
  auto pass = Must(enc->BeginRenderPass(&rp));
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->Draw(3, 1, 0, 0);
  ASSERT_TRUE(pass->End().has_value());
  auto cb = Must(enc->Finish());
  auto fence = Must(device_->CreateFence());

  ASSERT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, 1).has_value());
  EXPECT_FALSE(Must(device_->GetFenceStatus(fence))) << "signalled while the draw still runs";
  EXPECT_FALSE(Must(device_->WaitForFence(fence, 1, 0)));
  EXPECT_FALSE(Must(device_->WaitForFence(fence, 2, 0))) << "no submission reaches 2";
  EXPECT_TRUE(Must(device_->WaitForFence(fence, 1, int64_t{120} * 1000 * 1000 * 1000)));
  EXPECT_TRUE(Must(device_->GetFenceStatus(fence)));
  EXPECT_TRUE(Must(device_->WaitForFence(fence, 1, 0)));

  auto readback = MakeBuffer(kBytes, BufferUsageMapRead | BufferUsageCopyDst);
  auto copy = Must(device_->CreateCommandEncoder(nullptr));
  BufferTextureCopy r{{0, kSize * 4, kSize}, {target, 0, {}, {}}, {kSize, kSize, 1}};
  copy->CopyTextureToBuffer(target, readback, std::span(&r, 1));
  SubmitOne(copy);
  std::vector<uint32_t> got(size_t{kSize} * kSize);
  std::memcpy(got.data(), Read(readback, kBytes).data(), kBytes);
  for (auto [x, y] : {std::pair{0u, 0u}, {1u, 0u}, {300u, 17u}, {kSize - 1, kSize - 1}}) {
    uint32_t v = x + y * kSize;
    for (uint32_t i = 0; i < kRounds; ++i) v = v * 1664525u + 1013904223u;
    EXPECT_EQ(got[size_t{y} * kSize + x], v) << x << "," << y;
  }
  ASSERT_TRUE(device_->ResetFence(fence).has_value());
  EXPECT_FALSE(Must(device_->GetFenceStatus(fence)));
  fence->Release();
}

INSTANTIATE_TEST_SUITE_P(GL, GLFenceTest, ::testing::Values(kGL), CaseName);

// A program that draws on GL and exits ends cleanly, however loaded the machine: the
// context's thread has ended before the driver's libraries unload at exit.
TEST(GLExitTest, ChildrenExitCleanlyUnderLoad) {
  // Busy threads beside ten children at a time load the machine, so that a child's exit
  // and its context thread's end interleave as they do under load.
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  int failed = 0;
  std::string first;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> children;
    std::mutex mu;
    for (int i = 0; i < 10; ++i) {
      children.emplace_back([&] {
        // The driver unloads in the child, so neither what it keeps for good nor its own
        // races can be told apart there (the suppressions name a loaded driver): the child
        // checks its exit, not its memory or threads.
        auto r = base::testing::RunProcess({GL_EXIT_CHILD}, {}, std::chrono::seconds(120),
                                           {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0", "TSAN_OPTIONS=report_bugs=0"});
        std::lock_guard lock(mu);
        if (!r || r->ExitCode != 0) {
          ++failed;
          if (first.empty()) first = r ? fmt::format("exit {}: {}", r->ExitCode, r->Stderr) : r.error().Message();
        }
      });
    }
    for (auto& c : children) c.join();
  }
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failed, 0) << "of 50 runs; the first: " << first;
}

INSTANTIATE_TEST_SUITE_P(GL, GLConformanceTest, ::testing::Values(kGL), CaseName);
INSTANTIATE_TEST_SUITE_P(GL, ConformanceTest, ::testing::Values(kGL), CaseName);
INSTANTIATE_TEST_SUITE_P(GL, ShaderConformanceTest, ::testing::Values(kGL), CaseName);
INSTANTIATE_TEST_SUITE_P(GL, DrawConformanceTest, ::testing::Values(kGL), CaseName);

}  // namespace
}  // namespace strova::conformance
