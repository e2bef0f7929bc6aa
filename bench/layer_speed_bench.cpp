// The WebGPU layer beside the same work written straight against the API underneath:
// OpenGL through EGL on Mesa's llvmpipe (surfaceless), with the same output bytes checked
// before timing. Each case runs on both sides in one process, interleaved when repeated
// (the defaults: 5 repetitions in random order, medians compared), and the time is wall
// time, as the work is shared with the driver's threads. Peak memory is measured apart,
// in one child process per side that runs every case a few times.
//
//   layer_speed_bench                       # every case, 5 interleaved repetitions
//   layer_speed_bench --benchmark_filter=gl_empty_submit
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/raw_gl.h"
#include "strova/hal/gles/egl/egl.h"
#include "strova/hal/gles/gles.h"
#include "strova/strova.h"

namespace {

using namespace strova;
namespace gl = strova::hal::gles::gl;
namespace egl = strova::hal::gles::egl;

constexpr uint32_t kSize = 256;     // the render target's width and height
constexpr uint32_t kDraws = 10000;  // draws per frame
constexpr uint32_t kSlot = 256;     // bytes between the draws' uniforms
constexpr uint32_t kWrites = 1000;  // queue writes per frame
constexpr uint64_t kWriteBuffer = 4 << 20;

constexpr std::string_view kShader = R"(
struct U { color: vec4<f32> };
@group(0) @binding(0) var<uniform> u: U;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.color; }
)";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "layer_speed_bench: %s failed\n", what);
    std::exit(1);
  }
}

template <class T>
T Get(base::Result<T> r, const char* what) {
  if (!r) std::fprintf(stderr, "layer_speed_bench: %s: %s\n", what, r.error().Message().c_str());
  Check(r.has_value(), what);
  return std::move(*r);
}

// Triangles of about two pixels each, spread over the target.
std::vector<float> SmallTriangles() {
  std::vector<float> v;
  for (uint32_t i = 0; i < kDraws; ++i) {
    const float x = -1 + 2.0f * static_cast<float>(i % 100) / 100, y = -1 + 2.0f * static_cast<float>(i / 100) / 100;
    v.insert(v.end(), {x, y, x + 0.012f, y, x, y + 0.012f});
  }
  return v;
}

// The colour of draw i, in the uniform slots.
std::vector<uint8_t> Uniforms() {
  std::vector<uint8_t> u(size_t{kDraws} * kSlot, 0);
  for (uint32_t i = 0; i < kDraws; ++i) {
    const float c[4] = {static_cast<float>(i % 7) / 6, static_cast<float>(i % 5) / 4, static_cast<float>(i % 3) / 2, 1};
    std::memcpy(u.data() + size_t{i} * kSlot, c, 16);
  }
  return u;
}

// Write w of a frame: 64 B to 4 KiB, packed one after another.
struct Write {
  uint64_t offset;
  uint32_t size;
};
std::vector<Write> Writes() {
  std::vector<Write> w;
  uint64_t at = 0;
  for (uint32_t i = 0; i < kWrites; ++i) {
    const uint32_t size = 64u << (i % 7);
    w.push_back({at, size});
    at += size;
  }
  Check(at <= kWriteBuffer, "write plan");
  return w;
}

// One side's cases: what both sides do alike.
class Side {
 public:
  virtual ~Side() = default;
  // 10,000 draws, each with a dynamic offset and a 16-byte queue write, submitted and waited for.
  virtual void DynamicOffsetFrame() = 0;
  // 10,000 draws, each with a bind group of its own.
  virtual void GroupFrame() = 0;
  // 1,000 queue writes of 64 B to 4 KiB, submitted and waited for.
  virtual void WriteFrame() = 0;
  // An empty submit and a wait for it.
  virtual void EmptySubmit() = 0;
  // Copy 4 bytes, submit, wait, read them back.
  virtual uint32_t CopyAndRead(uint32_t value) = 0;
  // The target's pixels, top row first.
  virtual std::vector<uint8_t> Pixels() = 0;
  // The written buffer's bytes.
  virtual std::vector<uint8_t> Written() = 0;
};

// The WebGPU side: one headless OpenGL device.
class StrovaGL final : public Side {
 public:
  StrovaGL() {
    InstanceDescriptor id{proxel::Backends::GL};
    instance_ = Get(CreateInstance(&id), "instance");
    surface_ = Get(instance_->CreateSurface(0, 0), "surface");
    RequestAdapterOptions opts;
    opts.CompatibleSurface = surface_;
    auto adapter = Get(instance_->RequestAdapter(&opts), "adapter");
    Check(adapter->Info().Backend == proxel::Backend::GL, "the OpenGL adapter");
    device_ = Get(adapter->RequestDevice(nullptr), "device");
    queue_ = device_->Queue();
    TextureDescriptor td{"target", {kSize, kSize, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                         TextureUsageRenderAttachment | TextureUsageCopySrc, {}};
    target_ = Get(device_->CreateTexture(&td), "target");
    view_ = Get(device_->CreateTextureView(target_, nullptr), "view");
    const std::vector<float> v = SmallTriangles();
    vertices_ = MakeBuffer(v.size() * 4, BufferUsageVertex | BufferUsageCopyDst);
    Check(queue_->WriteBuffer(vertices_, 0, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}).has_value(),
          "vertices");
    uniforms_ = Uniforms();
    uniform_ = MakeBuffer(uniforms_.size(), BufferUsageUniform | BufferUsageCopyDst);
    Check(queue_->WriteBuffer(uniform_, 0, uniforms_).has_value(), "uniforms");
    written_ = MakeBuffer(kWriteBuffer, BufferUsageCopyDst | BufferUsageCopySrc);
    writeData_.resize(4096);
    for (size_t i = 0; i < writeData_.size(); ++i) writeData_[i] = static_cast<uint8_t>(i * 7 + 3);
    src_ = MakeBuffer(4, BufferUsageCopySrc | BufferUsageCopyDst);
    dst_ = MakeBuffer(4, BufferUsageCopyDst | BufferUsageMapRead);

    ShaderModuleDescriptor md{"m", std::string(kShader), {}};
    auto module = Get(device_->CreateShaderModule(&md), "module");
    std::shared_ptr<BindGroupLayout> layouts[2];
    for (bool dynamic : {false, true}) {
      proxel::BindGroupLayoutEntry e;
      e.Binding = 0, e.Visibility = ShaderStageFragment;
      e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, dynamic, 16};
      BindGroupLayoutDescriptor bld{"l", {e}};
      auto bgl = Get(device_->CreateBindGroupLayout(&bld), "group layout");
      PipelineLayoutDescriptor pld{"pl", {bgl}};
      RenderPipelineDescriptor d;
      d.Layout = Get(device_->CreatePipelineLayout(&pld), "layout");
      d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
      d.Multisample.Count = 1;
      d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
      (dynamic ? dynamicPipeline_ : pipeline_) = Get(device_->CreateRenderPipeline(&d), "pipeline");
      layouts[dynamic] = bgl;
    }
    BindGroupEntry e;
    e.Binding = 0, e.Buffer = uniform_, e.Offset = 0, e.Size = 16;
    BindGroupDescriptor dd{"dynamic", layouts[1], {e}};
    dynamicGroup_ = Get(device_->CreateBindGroup(&dd), "dynamic group");
    for (uint32_t i = 0; i < kDraws; ++i) {
      e.Offset = uint64_t{i} * kSlot;
      BindGroupDescriptor gd{"g", layouts[0], {e}};
      groups_.push_back(Get(device_->CreateBindGroup(&gd), "group"));
    }
  }
  ~StrovaGL() override {
    groups_.clear();
    device_->Release();
    surface_->Release();
    instance_->Release();
  }

  void DynamicOffsetFrame() override {
    for (uint32_t i = 0; i < kDraws; ++i) {
      Check(queue_->WriteBuffer(uniform_, uint64_t{i} * kSlot, {uniforms_.data() + size_t{i} * kSlot, 16}).has_value(),
            "uniform write");
    }
    Draw([&](RenderPassEncoder& p, uint32_t i) {
      const uint32_t offset = i * kSlot;
      p.SetBindGroup(0, dynamicGroup_, {&offset, 1});
    }, dynamicPipeline_);
  }
  void GroupFrame() override {
    Draw([&](RenderPassEncoder& p, uint32_t i) { p.SetBindGroup(0, groups_[i]); }, pipeline_);
  }
  void WriteFrame() override {
    for (const Write& w : writes_) {
      Check(queue_->WriteBuffer(written_, w.offset, {writeData_.data(), w.size}).has_value(), "write");
    }
    Check(queue_->Submit({}).has_value(), "submit");
  }
  void EmptySubmit() override { Check(queue_->Submit({}).has_value(), "submit"); }
  uint32_t CopyAndRead(uint32_t value) override {
    Check(queue_->WriteBuffer(src_, 0, {reinterpret_cast<const uint8_t*>(&value), 4}).has_value(), "write");
    auto enc = Get(device_->CreateCommandEncoder(nullptr), "encoder");
    enc->CopyBufferToBuffer(src_, 0, dst_, 0, 4);
    Check(queue_->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
    uint32_t out = 0;
    Check(queue_->ReadBuffer(dst_, 0, {reinterpret_cast<uint8_t*>(&out), 4}).has_value(), "read");
    return out;
  }
  std::vector<uint8_t> Pixels() override {
    auto out = MakeBuffer(uint64_t{kSize} * kSize * 4, BufferUsageMapRead | BufferUsageCopyDst);
    auto enc = Get(device_->CreateCommandEncoder(nullptr), "encoder");
    BufferTextureCopy c{{0, kSize * 4, kSize}, {target_, 0, {}, {}}, {kSize, kSize, 1}};
    enc->CopyTextureToBuffer(target_, out, std::span(&c, 1));
    Check(queue_->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
    return Read(out, size_t{kSize} * kSize * 4);
  }
  std::vector<uint8_t> Written() override {
    auto out = MakeBuffer(kWriteBuffer, BufferUsageMapRead | BufferUsageCopyDst);
    auto enc = Get(device_->CreateCommandEncoder(nullptr), "encoder");
    enc->CopyBufferToBuffer(written_, 0, out, 0, kWriteBuffer);
    Check(queue_->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
    return Read(out, kWriteBuffer);
  }

 private:
  std::shared_ptr<Buffer> MakeBuffer(uint64_t size, BufferUsage usage) {
    BufferDescriptor d{"b", size, usage, false};
    return Get(device_->CreateBuffer(&d), "buffer");
  }
  std::vector<uint8_t> Read(const std::shared_ptr<Buffer>& b, size_t size) {
    std::vector<uint8_t> px(size);
    Check(queue_->ReadBuffer(b, 0, px).has_value(), "read");
    return px;
  }
  void Draw(const std::function<void(RenderPassEncoder&, uint32_t)>& bind,
            const std::shared_ptr<RenderPipeline>& pipeline) {
    auto enc = Get(device_->CreateCommandEncoder(nullptr), "encoder");
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back({view_, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 0, 1}});
    auto pass = Get(enc->BeginRenderPass(&rp), "pass");
    pass->SetPipeline(pipeline);
    pass->SetVertexBuffer(0, vertices_, 0);
    for (uint32_t i = 0; i < kDraws; ++i) {
      bind(*pass, i);
      pass->Draw(3, 1, i * 3, 0);
    }
    Check(pass->End().has_value(), "pass end");
    Check(queue_->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
  }

  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Surface> surface_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Texture> target_;
  std::shared_ptr<TextureView> view_;
  std::shared_ptr<Buffer> vertices_, uniform_, written_, src_, dst_;
  std::shared_ptr<RenderPipeline> pipeline_, dynamicPipeline_;
  std::shared_ptr<BindGroup> dynamicGroup_;
  std::vector<std::shared_ptr<BindGroup>> groups_;
  std::vector<uint8_t> uniforms_, writeData_;
  std::vector<Write> writes_ = Writes();
};

// The same work as plain GL calls on a context of its own, current on this thread.
class RawGL final : public Side {
 public:
  RawGL() {
    Check(egl::Init().has_value(), "EGL");
    ctx_ = Get(egl::NewContext(egl::DefaultContextConfig()), "EGL context");
    Check(ctx_->MakeCurrent().has_value(), "make current");
    Check(g.Load(egl::GetGLProcAddress).has_value(), "GL table");
    target_ = g.GenTextures(1);
    g.BindTexture(gl::TEXTURE_2D, target_);
    g.TexImage2D(gl::TEXTURE_2D, 0, gl::RGBA8, kSize, kSize, 0, gl::RGBA, gl::UNSIGNED_BYTE, nullptr);
    g.TexParameteri(gl::TEXTURE_2D, gl::TEXTURE_MAX_LEVEL, 0);
    fbo_ = g.GenFramebuffers(1);
    g.BindFramebuffer(gl::FRAMEBUFFER, fbo_);
    g.FramebufferTexture2D(gl::FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_2D, target_, 0);
    Check(g.CheckFramebufferStatus(gl::FRAMEBUFFER) == gl::FRAMEBUFFER_COMPLETE, "framebuffer");
    program_ = Program();
    vao_ = g.GenVertexArrays(1);
    g.BindVertexArray(vao_);
    const std::vector<float> v = SmallTriangles();
    vertices_ = Buffer(gl::ARRAY_BUFFER, v.size() * 4, v.data());
    g.EnableVertexAttribArray(0);
    g.VertexAttribPointer(0, 2, gl::FLOAT, 0, 8, nullptr);
    uniforms_ = Uniforms();
    uniform_ = Buffer(gl::UNIFORM_BUFFER, uniforms_.size(), uniforms_.data());
    written_ = Buffer(gl::COPY_WRITE_BUFFER, kWriteBuffer, nullptr);
    std::vector<uint8_t> zeros(kWriteBuffer, 0);
    g.BufferSubData(gl::COPY_WRITE_BUFFER, 0, kWriteBuffer, zeros.data());
    writeData_.resize(4096);
    for (size_t i = 0; i < writeData_.size(); ++i) writeData_[i] = static_cast<uint8_t>(i * 7 + 3);
    src_ = Buffer(gl::COPY_READ_BUFFER, 4, nullptr);
    dst_ = Buffer(gl::COPY_WRITE_BUFFER, 4, nullptr);
  }
  ~RawGL() override {
    g.DeleteFramebuffers({fbo_});
    g.DeleteTextures({target_});
    g.DeleteProgram(program_);
    g.DeleteVertexArrays({vao_});
    g.DeleteBuffers({vertices_, uniform_, written_, src_, dst_});
  }

  void DynamicOffsetFrame() override {
    g.BindBuffer(gl::UNIFORM_BUFFER, uniform_);
    for (uint32_t i = 0; i < kDraws; ++i) {
      g.BufferSubData(gl::UNIFORM_BUFFER, gl::GLintptr{i} * kSlot, 16, uniforms_.data() + size_t{i} * kSlot);
    }
    GroupFrame();
  }
  void GroupFrame() override {
    g.BindFramebuffer(gl::FRAMEBUFFER, fbo_);
    g.Viewport(0, 0, kSize, kSize);
    g.ClearColor(0, 0, 0, 1);
    g.Clear(gl::COLOR_BUFFER_BIT);
    g.UseProgram(program_);
    g.BindVertexArray(vao_);
    for (uint32_t i = 0; i < kDraws; ++i) {
      g.BindBufferRange(gl::UNIFORM_BUFFER, 0, uniform_, gl::GLintptr{i} * kSlot, 16);
      g.DrawArrays(gl::TRIANGLES, static_cast<gl::GLint>(i * 3), 3);
    }
    g.Finish();
  }
  void WriteFrame() override {
    g.BindBuffer(gl::COPY_WRITE_BUFFER, written_);
    for (const Write& w : writes_) {
      g.BufferSubData(gl::COPY_WRITE_BUFFER, static_cast<gl::GLintptr>(w.offset), w.size, writeData_.data());
    }
    g.Finish();
  }
  void EmptySubmit() override { g.Finish(); }
  uint32_t CopyAndRead(uint32_t value) override {
    g.BindBuffer(gl::COPY_READ_BUFFER, src_);
    g.BufferSubData(gl::COPY_READ_BUFFER, 0, 4, &value);
    g.BindBuffer(gl::COPY_WRITE_BUFFER, dst_);
    g.CopyBufferSubData(gl::COPY_READ_BUFFER, gl::COPY_WRITE_BUFFER, 0, 0, 4);
    g.Finish();
    uint32_t out = 0;
    g.GetBufferSubData(gl::COPY_WRITE_BUFFER, 0, 4, &out);
    return out;
  }
  std::vector<uint8_t> Pixels() override {
    std::vector<uint8_t> px(size_t{kSize} * kSize * 4), flipped(px.size());
    g.BindFramebuffer(gl::FRAMEBUFFER, fbo_);
    g.PixelStorei(gl::PACK_ALIGNMENT, 1);
    g.ReadPixels(0, 0, kSize, kSize, gl::RGBA, gl::UNSIGNED_BYTE, px.data());
    // GL's rows are bottom-up; the layer's textures store their top row first.
    for (uint32_t y = 0; y < kSize; ++y) {
      std::memcpy(flipped.data() + size_t{y} * kSize * 4, px.data() + size_t{kSize - 1 - y} * kSize * 4, kSize * 4);
    }
    return flipped;
  }
  std::vector<uint8_t> Written() override {
    std::vector<uint8_t> out(kWriteBuffer);
    g.BindBuffer(gl::COPY_WRITE_BUFFER, written_);
    g.GetBufferSubData(gl::COPY_WRITE_BUFFER, 0, kWriteBuffer, out.data());
    return out;
  }

 private:
  // Dynamic, as each is written again (a static one has the driver format a warning at
  // every write).
  gl::GLuint Buffer(gl::GLenum target, size_t size, const void* data) {
    gl::GLuint b = g.GenBuffers(1);
    g.BindBuffer(target, b);
    g.BufferData(target, static_cast<gl::GLsizeiptr>(size), data, gl::DYNAMIC_DRAW);
    return b;
  }
  gl::GLuint Program() { return Get(bench::LinkWGSLProgram(g, kShader, "vs", "fs"), "program"); }

  std::unique_ptr<egl::Context> ctx_;
  gl::Context g;
  gl::GLuint target_ = 0, fbo_ = 0, program_ = 0, vao_ = 0;
  gl::GLuint vertices_ = 0, uniform_ = 0, written_ = 0, src_ = 0, dst_ = 0;
  std::vector<uint8_t> uniforms_, writeData_;
  std::vector<Write> writes_ = Writes();
};

// The cases, by name, as both sides run them.
struct Case {
  const char* name;
  std::function<void(Side&)> run;
};
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"gl_10k_draws_dynamic_offset_and_write", [](Side& s) { s.DynamicOffsetFrame(); }},
      {"gl_10k_draws_group_each", [](Side& s) { s.GroupFrame(); }},
      {"gl_1000_writes", [](Side& s) { s.WriteFrame(); }},
      {"gl_empty_submit_and_wait", [](Side& s) { s.EmptySubmit(); }},
      {"gl_copy_4_bytes_and_read_back", [](Side& s) { (void)s.CopyAndRead(42); }},
  };
  return cases;
}

// Both sides give the same bytes for every case, or the times compare different work.
void CheckAlike(Side& ours, Side& raw) {
  ours.GroupFrame();
  raw.GroupFrame();
  Check(ours.Pixels() == raw.Pixels(), "same pixels (a bind group each)");
  ours.DynamicOffsetFrame();
  raw.DynamicOffsetFrame();
  Check(ours.Pixels() == raw.Pixels(), "same pixels (dynamic offsets)");
  ours.WriteFrame();
  raw.WriteFrame();
  Check(ours.Written() == raw.Written(), "same written bytes");
  for (uint32_t v : {7u, 0xDEADBEEFu}) Check(ours.CopyAndRead(v) == v && raw.CopyAndRead(v) == v, "copied bytes");
}

// Runs every case a few times on one side in a child process; its peak resident size in KiB.
long PeakMemory(const std::function<std::unique_ptr<Side>()>& make) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    {
      std::unique_ptr<Side> side = make();
      for (const Case& c : Cases()) {
        for (int i = 0; i < 3; ++i) c.run(*side);
      }
    }
    std::_Exit(0);
  }
  int status = 0;
  struct rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

std::unique_ptr<Side> ours, raw;

}  // namespace

int main(int argc, char** argv) {
  // Headless llvmpipe: the surfaceless platform and the software driver.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  std::vector<char*> args(argv, argv + argc);
  // --skip_memory: no child processes (for profiling the cases alone).
  const auto skip = std::find_if(args.begin(), args.end(), [](const char* a) { return std::strcmp(a, "--skip_memory") == 0; });
  const bool memory = skip == args.end();
  if (!memory) args.erase(skip);
  // Forked before any driver thread exists.
  const long oursKiB = memory ? PeakMemory([] { return std::make_unique<StrovaGL>(); }) : 0;
  const long rawKiB = memory ? PeakMemory([] { return std::make_unique<RawGL>(); }) : 0;

  std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (args.size() == 1) args.insert(args.end(), {reps.data(), interleave.data(), aggregates.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // The raw context is made first and released last: its display outlives the layer's.
  raw = std::make_unique<RawGL>();
  ours = std::make_unique<StrovaGL>();
  CheckAlike(*ours, *raw);
  for (const Case& c : Cases()) {
    for (auto [side, who] : {std::pair{&ours, "strova"}, std::pair{&raw, "raw"}}) {
      benchmark::RegisterBenchmark((std::string(who) + "/" + c.name).c_str(),
                                   [&c, side = side](benchmark::State& state) {
                                     for (auto _ : state) c.run(**side);
                                   })
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  bench::RatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::string> names;
  for (const Case& c : Cases()) names.push_back(c.name);
  reporter.PrintRatios(names, "strova", "raw", "us");
  std::printf("\n%-36s %14s %14s %8s\n", "peak memory (child per side)", "strova MiB", "raw MiB", "ratio");
  std::printf("%-36s %14.1f %14.1f %8.2f\n", "gl: every case 3 times", static_cast<double>(oursKiB) / 1024,
              static_cast<double>(rawKiB) / 1024, rawKiB > 0 ? static_cast<double>(oursKiB) / static_cast<double>(rawKiB) : 0.0);
  std::printf("memory ratio = strova / raw (the issue's bound: at most 1.2)\n");
  ours.reset();
  raw.reset();
  benchmark::Shutdown();
}
