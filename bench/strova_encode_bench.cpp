// Recording cost of the public WebGPU interface: validation, conversion and forwarding
// per command, measured on the fake HAL backend in no-op mode (it logs and checks
// nothing), so the figures are this layer's and the core's own. The counter
// "time_per_cmd" is the wall time per recorded command.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "strova/hal/testing/fake.h"
#include "strova/strova.h"

namespace {

using namespace strova;

// Measures the cost of recording commands, creating and releasing objects, and submitting through
// the strova interface, over a fake backend in no-op mode. env() builds one device with its
// buffers, bind group, pipeline and target view on first use, and the benchmarks share them. Each
// benchmark fetches that environment before its timed loop and afterwards hands PerCommand the
// number of commands that one iteration stands for, so a change to a loop body needs a matching
// change to that number.
constexpr int kCommands = 10'000;

// One device on a fresh fake backend in no-op mode, for the whole run.
struct Env {
  Env() : registry({backend}) {
    // No-op mode is set before the first object is created, so neither the set-up nor the
    // benchmarks fill the recorder's log.
    backend->recorder()->SetNoOp(true);
    core::detail::ClearBackendProvidersForTesting();
    instance = *CreateInstance(nullptr);
    adapter = *instance->RequestAdapter(nullptr);
    device = *adapter->RequestDevice(nullptr);

    BufferDescriptor bd{"b", 1 << 16,
                        BufferUsage::CopySrc | BufferUsage::CopyDst | BufferUsage::Vertex |
                            BufferUsage::Uniform};
    src = *device->CreateBuffer(&bd);
    dst = *device->CreateBuffer(&bd);

    proxel::BindGroupLayoutEntry e;
    e.Visibility = ShaderStage::Vertex;
    // One uniform buffer visible to the vertex stage. The bind group and the pipeline layout below
    // both use this layout, which keeps them compatible when a draw is recorded.
    e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
    BindGroupLayoutDescriptor ld{"l", {e}};
    layout = *device->CreateBindGroupLayout(&ld);
    BindGroupEntry entry;
    entry.Buffer = src;
    BindGroupDescriptor gd{"g", layout, {entry}};
    group = *device->CreateBindGroup(&gd);

    ShaderModuleDescriptor md{"m", "@vertex fn vs() {}", {}};
    auto module = *device->CreateShaderModule(&md);
    PipelineLayoutDescriptor pld{"pl", {layout}};
    RenderPipelineDescriptor rd;
    rd.Layout = *device->CreatePipelineLayout(&pld);
    rd.Vertex = {module, "vs", {{16, proxel::VertexStepMode::Vertex,
                                 {{proxel::VertexFormat::Float32x4, 0, 0}}}}};
    rd.Fragment = FragmentState{module, "fs", {{TextureFormat::RGBA8Unorm, {},
                                                proxel::ColorWriteMask::All}}};
    rd.Multisample.Count = 1;
    pipeline = *device->CreateRenderPipeline(&rd);

    TextureDescriptor td{"t", {64, 64, 1}, 1, 1, TextureDimension::k2D,
                         TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment, {}};
    target = *device->CreateTextureView(*device->CreateTexture(&td), nullptr);
  }

  // Must stay declared before registry: members are initialised in declaration order, and the
  // constructor passes backend to registry.
  std::shared_ptr<hal::testing::FakeBackend> backend =
      std::make_shared<hal::testing::FakeBackend>(proxel::Backend::Empty);
  hal::testing::ScopedRegistry registry;
  std::shared_ptr<Instance> instance;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<Device> device;
  std::shared_ptr<Buffer> src, dst;
  std::shared_ptr<BindGroupLayout> layout;
  std::shared_ptr<BindGroup> group;
  std::shared_ptr<RenderPipeline> pipeline;
  std::shared_ptr<TextureView> target;
};

Env& env() {
  // Built on the first call, which a benchmark makes ahead of its timed loop, so the set-up is not
  // counted.
  static Env e;
  return e;
}

void PerCommand(benchmark::State& state, int64_t commands) {
  // The library multiplies the value by the iterations, divides by the time, and the invert flag
  // turns the rate into time per command: 3 ms per iteration for 30,000 commands shows as 100 ns.
  state.counters["time_per_cmd"] = benchmark::Counter(
      static_cast<double>(commands), benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}

void BM_DrawSequence(benchmark::State& state) {
  Env& e = env();
  RenderPassDescriptor rp;
  rp.ColorAttachments.push_back({e.target, nullptr, proxel::LoadOp::Clear,
                                 proxel::StoreOp::Store, {}});
  for (auto _ : state) {
    auto enc = *e.device->CreateCommandEncoder(nullptr);
    auto pass = *enc->BeginRenderPass(&rp);
    pass->SetPipeline(e.pipeline);
    // Three commands per turn make the 30,000 counted below. Beginning and ending the pass,
    // setting the pipeline and finishing are timed but not counted; their cost is spread over the
    // 30,000.
    for (int i = 0; i < kCommands; ++i) {
      pass->SetBindGroup(0, e.group);
      pass->SetVertexBuffer(0, e.src, 0);
      pass->Draw(3, 1, 0, 0);
    }
    (void)pass->End();
    benchmark::DoNotOptimize(enc->Finish());
  }
  PerCommand(state, 3 * kCommands);
}
BENCHMARK(BM_DrawSequence)->Unit(benchmark::kMillisecond);

void BM_CopyBufferToBuffer(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto enc = *e.device->CreateCommandEncoder(nullptr);
    // Each copy reads bytes 0 to 255 of src and writes bytes 256 to 511 of dst, well inside the
    // 65,536 bytes of both buffers.
    for (int i = 0; i < kCommands; ++i) enc->CopyBufferToBuffer(e.src, 0, e.dst, 256, 256);
    benchmark::DoNotOptimize(enc->Finish());
  }
  PerCommand(state, kCommands);
}
BENCHMARK(BM_CopyBufferToBuffer)->Unit(benchmark::kMillisecond);

void BM_CreateReleaseBuffer(benchmark::State& state) {
  Env& e = env();
  BufferDescriptor bd{"b", 4096, BufferUsage::Vertex | BufferUsage::CopyDst};
  for (auto _ : state) {
    auto b = *e.device->CreateBuffer(&bd);
    b->Release();
  }
  // Creation and release count as two commands, so the figure is the mean of the pair.
  PerCommand(state, 2);
}
BENCHMARK(BM_CreateReleaseBuffer);

void BM_CreateReleaseBindGroup(benchmark::State& state) {
  Env& e = env();
  BindGroupEntry entry;
  entry.Buffer = e.src;
  BindGroupDescriptor gd{"g", e.layout, {entry}};
  for (auto _ : state) {
    auto g = *e.device->CreateBindGroup(&gd);
    g->Release();
  }
  PerCommand(state, 2);
}
BENCHMARK(BM_CreateReleaseBindGroup);

void BM_EncodeFinishSubmit(benchmark::State& state) {
  Env& e = env();
  const std::shared_ptr<Queue>& q = e.device->Queue();
  for (auto _ : state) {
    // A WebGPU command buffer can be submitted only once, so every iteration has to encode a new
    // one.
    auto enc = *e.device->CreateCommandEncoder(nullptr);
    enc->CopyBufferToBuffer(e.src, 0, e.dst, 0, 64);
    auto cb = *enc->Finish();
    benchmark::DoNotOptimize(q->Submit({cb}));
  }
  // The whole round of encoder, copy, finish and submit counts as one command.
  PerCommand(state, 1);
}
BENCHMARK(BM_EncodeFinishSubmit);

}  // namespace

BENCHMARK_MAIN();
