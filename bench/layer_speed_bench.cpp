// The WebGPU layer beside the same work written straight against the API underneath:
// OpenGL through EGL on Mesa's llvmpipe (surfaceless) and Vulkan on Mesa's lavapipe
// (through the loader with the backend's own declarations), with the same output bytes
// checked before timing. Each case runs on both sides in one process, interleaved when
// repeated (the defaults: 3 repetitions in random order in each of 5 processes), and the time
// is wall time, as the work is shared with the driver's threads. Peak memory is measured
// apart, in child processes per side and API that run every case a few times. Vulkan
// runs without the validation layer; --validate instead runs each Vulkan case once on
// both sides under the layer (synchronization validation on) and counts its messages.
//
//   layer_speed_bench                       # every case, 5 processes of 3 repetitions
//   layer_speed_bench --benchmark_filter=gl_empty_submit
//   layer_speed_bench --validate            # Vulkan cases under the validation layer
//   layer_speed_bench --processes=1         # time in this process (for profiling)
//
// The timing runs in several fresh processes one after another (5 by default), and the
// ratio given is the median of the processes' ratios. One process is not enough: llvmpipe
// bins every draw into 64 KB blocks of scratch with a 33 KB copy of the draw state, so a
// frame of 10k draws allocates and frees about 640 MB on the thread that calls GL (the raw
// side's main thread, the layer's context thread). Depending on where the allocator
// happened to place those blocks, one thread's heap empties at the end of each batch and
// goes back to the kernel (a trimmed main heap, or a per-thread heap unmapped whole), to be
// faulted in again on the next, and for the rest of that process that side's frames take
// about ten times as long, on either side. The allocator's policy is left as users have
// it; each process's ratios are printed, so such a process shows. --hold_memory instead
// keeps freed memory in every process (no trim, a top pad the size of a per-thread heap),
// which takes that state away; it also takes away the page faults that the raw Vulkan side
// pays for its memory of every buffer, which the layer's pooled blocks do not.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/raw_gl.h"
#include "bench/raw_vulkan.h"
#include "strova/hal/gles/egl/egl.h"
#include "strova/hal/gles/gles.h"
#include "strova/hal/vulkan/instance.h"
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

// ---------------------------------------------------------------------------------------
// Vulkan: creating resources.

namespace vk = strova::hal::vulkan::vk;

constexpr uint32_t kTextureSize = 32;  // width and height of the created textures (RGBA8)
constexpr uint64_t kBufferSize = 256;  // bytes of each created buffer

// What one creation case makes: `buffers` buffers, each with a bind group of its own, and
// `textures` textures, each with a view and a bind group, all reading as zeros once made.
// Storage buffers live in device memory; the others (uniform buffers written by the
// queue) in memory the host sees. Every buffer can be copied from, for the check.
struct Workload {
  uint32_t buffers = 10000;
  uint32_t textures = 2000;
  bool storage = false;
};

class Creator {
 public:
  virtual ~Creator() = default;
  // Makes the workload's objects and waits until they read as zeros.
  virtual void Create(const Workload& w) = 0;
  // The bytes of the last buffer and the last texture made.
  virtual std::vector<uint8_t> Contents() = 0;
  // Lets go of everything Create made.
  virtual void ReleaseAll() = 0;
};

// The WebGPU side: one lavapipe device.
class StrovaVulkan final : public Creator {
 public:
  StrovaVulkan() {
    InstanceDescriptor id{proxel::Backends::Vulkan};
    instance_ = Get(CreateInstance(&id), "instance");
    auto adapter = Get(instance_->RequestAdapter(nullptr), "adapter");
    Check(adapter != nullptr && adapter->Info().Backend == proxel::Backend::Vulkan &&
              adapter->Info().Name.find("llvmpipe") != std::string::npos,
          "the lavapipe adapter");
    device_ = Get(adapter->RequestDevice(nullptr), "device");
    queue_ = device_->Queue();
    for (int i = 0; i < 3; ++i) {
      proxel::BindGroupLayoutEntry e;
      e.Binding = 0;
      if (i == 0) {
        e.Visibility = ShaderStageFragment;
        e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
      } else if (i == 1) {
        e.Visibility = ShaderStageCompute;
        e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
      } else {
        e.Visibility = ShaderStageFragment;
        e.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::k2D,
                                                 false};
      }
      BindGroupLayoutDescriptor d{"l", {e}};
      layouts_[i] = Get(device_->CreateBindGroupLayout(&d), "group layout");
    }
  }
  ~StrovaVulkan() override {
    ReleaseAll();
    device_->Release();
    instance_->Release();
  }

  void Create(const Workload& w) override {
    const BufferDescriptor bd{"b", kBufferSize,
                              (w.storage ? BufferUsageStorage : BufferUsageUniform | BufferUsageCopyDst) |
                                  BufferUsageCopySrc,
                              false};
    for (uint32_t i = 0; i < w.buffers; ++i) {
      auto b = Get(device_->CreateBuffer(&bd), "buffer");
      BindGroupEntry e;
      e.Binding = 0, e.Buffer = b, e.Size = kBufferSize;
      BindGroupDescriptor gd{"g", layouts_[w.storage ? 1 : 0], {e}};
      groups_.push_back(Get(device_->CreateBindGroup(&gd), "buffer group"));
      buffers_.push_back(std::move(b));
    }
    const TextureDescriptor td{"t",
                               {kTextureSize, kTextureSize, 1},
                               1,
                               1,
                               TextureDimension2D,
                               TextureFormatRGBA8Unorm,
                               TextureUsageTextureBinding | TextureUsageCopySrc,
                               {}};
    for (uint32_t i = 0; i < w.textures; ++i) {
      auto t = Get(device_->CreateTexture(&td), "texture");
      auto v = Get(device_->CreateTextureView(t, nullptr), "view");
      BindGroupEntry e;
      e.Binding = 0, e.TextureView = v;
      BindGroupDescriptor gd{"g", layouts_[2], {e}};
      groups_.push_back(Get(device_->CreateBindGroup(&gd), "texture group"));
      textures_.push_back(std::move(t));
      views_.push_back(std::move(v));
    }
    // The zeroing travels with the next submission: one, waited for, as the raw side
    // waits for its clears.
    auto enc = Get(device_->CreateCommandEncoder(nullptr), "encoder");
    Check(queue_->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
  }
  std::vector<uint8_t> Contents() override {
    const uint64_t texture_bytes = uint64_t{kTextureSize} * kTextureSize * 4;
    BufferDescriptor d{"out", kBufferSize + texture_bytes, BufferUsageMapRead | BufferUsageCopyDst, false};
    auto out = Get(device_->CreateBuffer(&d), "readback");
    auto enc = Get(device_->CreateCommandEncoder(nullptr), "encoder");
    if (!buffers_.empty()) enc->CopyBufferToBuffer(buffers_.back(), 0, out, 0, kBufferSize);
    if (!textures_.empty()) {
      BufferTextureCopy c{{kBufferSize, kTextureSize * 4, kTextureSize}, {textures_.back(), 0, {}, {}},
                          {kTextureSize, kTextureSize, 1}};
      enc->CopyTextureToBuffer(textures_.back(), out, std::span(&c, 1));
    }
    Check(queue_->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
    std::vector<uint8_t> bytes(d.Size);
    Check(queue_->ReadBuffer(out, 0, bytes).has_value(), "read");
    return bytes;
  }
  void ReleaseAll() override {
    groups_.clear();
    views_.clear();
    textures_.clear();
    buffers_.clear();
  }

 private:
  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<BindGroupLayout> layouts_[3];  // uniform buffer, storage buffer, texture
  std::vector<std::shared_ptr<Buffer>> buffers_;
  std::vector<std::shared_ptr<Texture>> textures_;
  std::vector<std::shared_ptr<TextureView>> views_;
  std::vector<std::shared_ptr<BindGroup>> groups_;
};

void Check(vk::Result r, const char* what) {
  if (r != vk::Success) {
    std::fprintf(stderr, "layer_speed_bench: %s failed: %d\n", what, int{r});
    std::exit(1);
  }
}

// The same work as a Vulkan programmer writes it: resources carved out of a few big
// memory blocks, one descriptor pool, the textures cleared (and device-local buffers
// filled) by one submission.
class RawVulkan final : public Creator {
 public:
  explicit RawVulkan(bool validate) {
    if (base::Status s = d_.Open(validate); !s) {
      std::fprintf(stderr, "layer_speed_bench: raw Vulkan device: %s\n", s.error().Message().c_str());
      std::exit(1);
    }
    vk::DescriptorSetLayoutBinding binding;
    binding.Binding = 0;
    binding.DescriptorCount = 1;
    const std::pair<vk::DescriptorType, vk::Flags> kinds[3] = {
        {vk::DescriptorTypeUniformBuffer, vk::ShaderStageFragmentBit},
        {vk::DescriptorTypeStorageBuffer, vk::ShaderStageComputeBit},
        {vk::DescriptorTypeSampledImage, vk::ShaderStageFragmentBit}};
    for (int i = 0; i < 3; ++i) {
      binding.DescriptorType = kinds[i].first;
      binding.StageFlags = kinds[i].second;
      vk::DescriptorSetLayoutCreateInfo li;
      li.BindingCount = 1;
      li.PBindings = &binding;
      Check(d_.cmds.CreateDescriptorSetLayout(d_.device, &li, nullptr, &layouts_[i]), "vkCreateDescriptorSetLayout");
    }
    const Workload w;
    const uint32_t sets = w.buffers + w.textures;
    const vk::DescriptorPoolSize sizes[3] = {{vk::DescriptorTypeUniformBuffer, w.buffers},
                                             {vk::DescriptorTypeStorageBuffer, w.buffers},
                                             {vk::DescriptorTypeSampledImage, w.textures}};
    vk::DescriptorPoolCreateInfo pi;
    pi.MaxSets = sets;
    pi.PoolSizeCount = 3;
    pi.PPoolSizes = sizes;
    Check(d_.cmds.CreateDescriptorPool(d_.device, &pi, nullptr, &pool_), "vkCreateDescriptorPool");
    vk::CommandPoolCreateInfo cpi;
    cpi.Flags = vk::CommandPoolCreateTransientBit;
    cpi.QueueFamilyIndex = d_.family;
    Check(d_.cmds.CreateCommandPool(d_.device, &cpi, nullptr, &commands_), "vkCreateCommandPool");
    vk::CommandBufferAllocateInfo cai;
    cai.CommandPool = commands_;
    cai.Level = vk::CommandBufferLevelPrimary;
    cai.CommandBufferCount = 1;
    Check(d_.cmds.AllocateCommandBuffers(d_.device, &cai, &cb_), "vkAllocateCommandBuffers");
    vk::FenceCreateInfo fci;
    Check(d_.cmds.CreateFence(d_.device, &fci, nullptr, &fence_), "vkCreateFence");
  }
  ~RawVulkan() override {
    ReleaseAll();
    (void)d_.cmds.DeviceWaitIdle(d_.device);
    d_.cmds.DestroyFence(d_.device, fence_, nullptr);
    d_.cmds.DestroyCommandPool(d_.device, commands_, nullptr);
    d_.cmds.DestroyDescriptorPool(d_.device, pool_, nullptr);
    for (vk::DescriptorSetLayout l : layouts_) d_.cmds.DestroyDescriptorSetLayout(d_.device, l, nullptr);
  }
  int Messages() const { return d_.Messages(); }

  void Create(const Workload& w) override {
    const vk::Flags host = vk::MemoryPropertyHostVisibleBit | vk::MemoryPropertyHostCoherentBit;
    std::vector<vk::Buffer> fills;
    for (uint32_t i = 0; i < w.buffers; ++i) {
      vk::BufferCreateInfo bi;
      bi.Size = kBufferSize;
      bi.Usage = (w.storage ? vk::BufferUsageStorageBufferBit
                            : vk::BufferUsageUniformBufferBit | vk::BufferUsageTransferDstBit) |
                 vk::BufferUsageTransferSrcBit;
      bi.SharingMode = vk::SharingModeExclusive;
      if (w.storage) bi.Usage |= vk::BufferUsageTransferDstBit;  // zeroed by a fill
      vk::Buffer b = 0;
      Check(d_.cmds.CreateBuffer(d_.device, &bi, nullptr, &b), "vkCreateBuffer");
      vk::MemoryRequirements req;
      d_.cmds.GetBufferMemoryRequirements(d_.device, b, &req);
      const Piece p = Carve(req, w.storage ? vk::MemoryPropertyDeviceLocalBit : host, /*image=*/false);
      Check(d_.cmds.BindBufferMemory(d_.device, b, p.memory, p.offset), "vkBindBufferMemory");
      if (w.storage) {
        fills.push_back(b);
      } else {
        std::memset(p.mapped, 0, kBufferSize);
      }
      buffers_.push_back(b);
      vk::DescriptorBufferInfo info{b, 0, kBufferSize};
      Write(layouts_[w.storage ? 1 : 0], w.storage ? vk::DescriptorTypeStorageBuffer : vk::DescriptorTypeUniformBuffer,
            &info, nullptr);
    }
    std::vector<vk::ImageMemoryBarrier> to_clear, to_rest;
    for (uint32_t i = 0; i < w.textures; ++i) {
      vk::Image image = 0;
      Check(d_.CreateImage2D(kTextureSize,
                             vk::ImageUsageSampledBit | vk::ImageUsageTransferSrcBit | vk::ImageUsageTransferDstBit,
                             &image),
            "vkCreateImage");
      vk::MemoryRequirements req;
      d_.cmds.GetImageMemoryRequirements(d_.device, image, &req);
      const Piece p = Carve(req, vk::MemoryPropertyDeviceLocalBit, /*image=*/true);
      Check(d_.cmds.BindImageMemory(d_.device, image, p.memory, p.offset), "vkBindImageMemory");
      vk::ImageView view = 0;
      Check(d_.CreateView2D(image, &view), "vkCreateImageView");
      images_.push_back(image);
      views_.push_back(view);
      vk::DescriptorImageInfo info{0, view, vk::ImageLayoutShaderReadOnlyOptimal};
      Write(layouts_[2], vk::DescriptorTypeSampledImage, nullptr, &info);
      vk::ImageMemoryBarrier b;
      b.DstAccessMask = vk::AccessTransferWriteBit;
      b.NewLayout = vk::ImageLayoutTransferDstOptimal;
      b.Image = image;
      b.SubresourceRange = kColour;
      to_clear.push_back(b);
      b.SrcAccessMask = vk::AccessTransferWriteBit;
      b.DstAccessMask = vk::AccessShaderReadBit | vk::AccessTransferReadBit;
      b.OldLayout = vk::ImageLayoutTransferDstOptimal;
      b.NewLayout = vk::ImageLayoutShaderReadOnlyOptimal;
      to_rest.push_back(b);
    }
    // One submission clears every texture and fills every device-local buffer.
    Begin();
    d_.cmds.CmdPipelineBarrier(cb_, vk::PipelineStageTopOfPipeBit, vk::PipelineStageTransferBit, 0, 0, nullptr, 0,
                               nullptr, static_cast<uint32_t>(to_clear.size()), to_clear.data());
    using ClearFn = void (*)(vk::CommandBuffer, vk::Image, vk::ImageLayout, const vk::ClearValue*, uint32_t,
                             const vk::ImageSubresourceRange*);
    using FillFn = void (*)(vk::CommandBuffer, vk::Buffer, vk::DeviceSize, vk::DeviceSize, uint32_t);
    const vk::ClearValue zero;
    for (vk::Image image : images_) {
      reinterpret_cast<ClearFn>(d_.cmds.vkCmdClearColorImage)(cb_, image, vk::ImageLayoutTransferDstOptimal, &zero, 1,
                                                               &kColour);
    }
    for (vk::Buffer b : fills) reinterpret_cast<FillFn>(d_.cmds.vkCmdFillBuffer)(cb_, b, 0, vk::WholeSize, 0);
    vk::MemoryBarrier filled;
    filled.SrcAccessMask = vk::AccessTransferWriteBit;
    filled.DstAccessMask = vk::AccessShaderReadBit | vk::AccessShaderWriteBit | vk::AccessTransferReadBit;
    d_.cmds.CmdPipelineBarrier(cb_, vk::PipelineStageTransferBit,
                               vk::PipelineStageFragmentShaderBit | vk::PipelineStageComputeShaderBit |
                                   vk::PipelineStageTransferBit,
                               0, 1, &filled, 0, nullptr, static_cast<uint32_t>(to_rest.size()), to_rest.data());
    SubmitAndWait();
  }
  std::vector<uint8_t> Contents() override {
    const uint64_t texture_bytes = uint64_t{kTextureSize} * kTextureSize * 4;
    vk::BufferCreateInfo bi;
    bi.Size = kBufferSize + texture_bytes;
    bi.Usage = vk::BufferUsageTransferDstBit;
    bi.SharingMode = vk::SharingModeExclusive;
    vk::Buffer out = 0;
    Check(d_.cmds.CreateBuffer(d_.device, &bi, nullptr, &out), "vkCreateBuffer");
    vk::MemoryRequirements req;
    d_.cmds.GetBufferMemoryRequirements(d_.device, out, &req);
    const Piece p = Carve(req, vk::MemoryPropertyHostVisibleBit | vk::MemoryPropertyHostCoherentBit, false);
    Check(d_.cmds.BindBufferMemory(d_.device, out, p.memory, p.offset), "vkBindBufferMemory");
    Begin();
    if (!buffers_.empty()) {
      const vk::BufferCopy c{0, 0, kBufferSize};
      d_.cmds.CmdCopyBuffer(cb_, buffers_.back(), out, 1, &c);
    }
    if (!images_.empty()) {
      // To the transfer layout for the copy and back.
      vk::ImageMemoryBarrier b;
      b.DstAccessMask = vk::AccessTransferReadBit;
      b.OldLayout = vk::ImageLayoutShaderReadOnlyOptimal;
      b.NewLayout = vk::ImageLayoutTransferSrcOptimal;
      b.Image = images_.back();
      b.SubresourceRange = kColour;
      d_.cmds.CmdPipelineBarrier(cb_, vk::PipelineStageFragmentShaderBit, vk::PipelineStageTransferBit, 0, 0, nullptr,
                                 0, nullptr, 1, &b);
      vk::BufferImageCopy c;
      c.BufferOffset = kBufferSize;
      c.ImageSubresource = {vk::ImageAspectColorBit, 0, 0, 1};
      c.ImageExtent = {kTextureSize, kTextureSize, 1};
      d_.cmds.CmdCopyImageToBuffer(cb_, images_.back(), vk::ImageLayoutTransferSrcOptimal, out, 1, &c);
      std::swap(b.OldLayout, b.NewLayout);
      b.SrcAccessMask = 0;
      b.DstAccessMask = vk::AccessShaderReadBit;
      d_.cmds.CmdPipelineBarrier(cb_, vk::PipelineStageTransferBit, vk::PipelineStageFragmentShaderBit, 0, 0, nullptr,
                                 0, nullptr, 1, &b);
    }
    vk::MemoryBarrier to_host;
    to_host.SrcAccessMask = vk::AccessTransferWriteBit;
    to_host.DstAccessMask = vk::AccessHostReadBit;
    d_.cmds.CmdPipelineBarrier(cb_, vk::PipelineStageTransferBit, vk::PipelineStageHostBit, 0, 1, &to_host, 0, nullptr,
                               0, nullptr);
    SubmitAndWait();
    std::vector<uint8_t> bytes(bi.Size);
    std::memcpy(bytes.data(), p.mapped, bytes.size());
    d_.cmds.DestroyBuffer(d_.device, out, nullptr);
    return bytes;
  }
  void ReleaseAll() override {
    using ResetPoolFn = vk::Result (*)(vk::Device, vk::DescriptorPool, vk::Flags);
    if (!sets_.empty()) {
      Check(reinterpret_cast<ResetPoolFn>(d_.cmds.vkResetDescriptorPool)(d_.device, pool_, 0), "vkResetDescriptorPool");
    }
    sets_.clear();
    for (vk::ImageView v : views_) d_.cmds.DestroyImageView(d_.device, v, nullptr);
    for (vk::Image i : images_) d_.cmds.DestroyImage(d_.device, i, nullptr);
    for (vk::Buffer b : buffers_) d_.cmds.DestroyBuffer(d_.device, b, nullptr);
    for (const Block& b : blocks_) d_.cmds.FreeMemory(d_.device, b.memory, nullptr);
    views_.clear();
    images_.clear();
    buffers_.clear();
    blocks_.clear();
  }

 private:
  static constexpr vk::ImageSubresourceRange kColour{vk::ImageAspectColorBit, 0, 1, 0, 1};
  static constexpr uint64_t kBlockSize = 16 << 20;

  // A block of device memory that resources are carved from, front to back.
  struct Block {
    vk::DeviceMemory memory = 0;
    uint32_t type = 0;
    bool image = false;  // images and buffers never share a block (granularity)
    uint64_t used = 0;
    uint8_t* mapped = nullptr;
  };
  struct Piece {
    vk::DeviceMemory memory;
    uint64_t offset;
    uint8_t* mapped;
  };
  Piece Carve(const vk::MemoryRequirements& req, vk::Flags props, bool image) {
    const uint32_t type = d_.MemoryType(req.MemoryTypeBits, props);
    Check(type != ~0u, "memory type");
    for (Block& b : blocks_) {
      const uint64_t at = (b.used + req.Alignment - 1) / req.Alignment * req.Alignment;
      if (b.type == type && b.image == image && at + req.Size <= kBlockSize) {
        b.used = at + req.Size;
        return {b.memory, at, b.mapped != nullptr ? b.mapped + at : nullptr};
      }
    }
    vk::MemoryAllocateInfo ai;
    ai.AllocationSize = kBlockSize;
    ai.MemoryTypeIndex = type;
    Block b{.type = type, .image = image, .used = req.Size};
    Check(d_.cmds.AllocateMemory(d_.device, &ai, nullptr, &b.memory), "vkAllocateMemory");
    if (d_.memory.MemoryTypes[type].PropertyFlags & vk::MemoryPropertyHostVisibleBit) {
      void* mapped = nullptr;
      Check(d_.cmds.MapMemory(d_.device, b.memory, 0, vk::WholeSize, 0, &mapped), "vkMapMemory");
      b.mapped = static_cast<uint8_t*>(mapped);
    }
    blocks_.push_back(b);
    return {b.memory, 0, b.mapped};
  }
  // Allocates a set of `layout` and writes its one binding.
  void Write(vk::DescriptorSetLayout layout, vk::DescriptorType type, const vk::DescriptorBufferInfo* buffer,
             const vk::DescriptorImageInfo* image) {
    vk::DescriptorSetAllocateInfo ai;
    ai.DescriptorPool = pool_;
    ai.DescriptorSetCount = 1;
    ai.PSetLayouts = &layout;
    vk::DescriptorSet set = 0;
    Check(d_.cmds.AllocateDescriptorSets(d_.device, &ai, &set), "vkAllocateDescriptorSets");
    vk::WriteDescriptorSet w;
    w.DstSet = set;
    w.DescriptorCount = 1;
    w.DescriptorType = type;
    w.PBufferInfo = buffer;
    w.PImageInfo = image;
    d_.cmds.UpdateDescriptorSets(d_.device, 1, &w, 0, nullptr);
    sets_.push_back(set);
  }
  void Begin() {
    Check(d_.cmds.ResetCommandPool(d_.device, commands_, 0), "vkResetCommandPool");
    vk::CommandBufferBeginInfo bi;
    bi.Flags = vk::CommandBufferUsageOneTimeSubmitBit;
    Check(d_.cmds.BeginCommandBuffer(cb_, &bi), "vkBeginCommandBuffer");
  }
  void SubmitAndWait() {
    Check(d_.cmds.EndCommandBuffer(cb_), "vkEndCommandBuffer");
    vk::SubmitInfo si;
    si.CommandBufferCount = 1;
    si.PCommandBuffers = &cb_;
    Check(d_.cmds.QueueSubmit(d_.queue, 1, &si, fence_), "vkQueueSubmit");
    Check(d_.cmds.WaitForFences(d_.device, 1, &fence_, vk::True, ~uint64_t{0}), "vkWaitForFences");
    Check(d_.cmds.ResetFences(d_.device, 1, &fence_), "vkResetFences");
  }

  bench::RawVulkanDevice d_;
  vk::DescriptorSetLayout layouts_[3] = {};  // uniform buffer, storage buffer, texture
  vk::DescriptorPool pool_ = 0;
  vk::CommandPool commands_ = 0;
  vk::CommandBuffer cb_ = 0;
  vk::Fence fence_ = 0;
  std::vector<Block> blocks_;
  std::vector<vk::Buffer> buffers_;
  std::vector<vk::Image> images_;
  std::vector<vk::ImageView> views_;
  std::vector<vk::DescriptorSet> sets_;
};

// The cases, by name, as both sides of one API run them.
template <class S>
struct Case {
  const char* name;
  std::function<void(S&)> run;
};
const std::vector<Case<Side>>& GLCases() {
  static const std::vector<Case<Side>> cases = {
      {"gl_10k_draws_dynamic_offset_and_write", [](Side& s) { s.DynamicOffsetFrame(); }},
      {"gl_10k_draws_group_each", [](Side& s) { s.GroupFrame(); }},
      {"gl_1000_writes", [](Side& s) { s.WriteFrame(); }},
      {"gl_empty_submit_and_wait", [](Side& s) { s.EmptySubmit(); }},
      {"gl_copy_4_bytes_and_read_back", [](Side& s) { (void)s.CopyAndRead(42); }},
  };
  return cases;
}
// Each creates its workload and releases it again.
const std::vector<std::pair<const char*, Workload>>& VulkanWorkloads() {
  static const std::vector<std::pair<const char*, Workload>> workloads = {
      {"vk_create_10k_buffers_2k_textures", {}},
      {"vk_create_same_storage_buffers", {.storage = true}},
      {"vk_create_10k_buffers_alone", {.textures = 0}},
      {"vk_create_10k_storage_buffers_alone", {.textures = 0, .storage = true}},
  };
  return workloads;
}
const std::vector<Case<Creator>>& VulkanCases() {
  static const std::vector<Case<Creator>> cases = [] {
    std::vector<Case<Creator>> out;
    for (const auto& [name, w] : VulkanWorkloads()) {
      out.push_back({name, [w = w](Creator& c) {
                       c.Create(w);
                       c.ReleaseAll();
                     }});
    }
    return out;
  }();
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
void CheckAlike(Creator& ours, Creator& raw) {
  for (const auto& [name, w] : VulkanWorkloads()) {
    ours.Create(w);
    raw.Create(w);
    const std::vector<uint8_t> a = ours.Contents(), b = raw.Contents();
    Check(a == b && std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0; }), "same zeroed contents");
    ours.ReleaseAll();
    raw.ReleaseAll();
  }
}

// Runs every case a few times on one side in a child process; its peak resident size in KiB.
template <class S>
long PeakMemory(const std::function<std::unique_ptr<S>()>& make, const std::vector<Case<S>>& cases) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    {
      std::unique_ptr<S> side = make();
      for (const Case<S>& c : cases) {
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

// The median of three children's peaks: where the allocator placed the drivers' blocks
// moves a peak by a few MiB.
template <class S>
long MedianPeakMemory(const std::function<std::unique_ptr<S>()>& make, const std::vector<Case<S>>& cases) {
  std::array<long, 3> peaks{};
  for (long& p : peaks) p = PeakMemory<S>(make, cases);
  std::sort(peaks.begin(), peaks.end());
  return peaks[0] < 0 ? -1 : peaks[1];
}

// Runs each Vulkan case once on both sides under the validation layer; the number of
// messages either side received.
int Validate() {
  std::atomic<int> ours_messages{0};
  const bool layer = strova::hal::vulkan::SetValidationSinkForTesting([&](const strova::hal::vulkan::ValidationMessage& m) {
    ours_messages.fetch_add(1);
    std::fprintf(stderr, "strova vulkan: %s\n", m.Text.c_str());
  });
  Check(layer, "the validation layer");
  int raw_messages = 0;
  {
    RawVulkan raw(/*validate=*/true);
    StrovaVulkan ours;
    CheckAlike(ours, raw);
    for (const Case<Creator>& c : VulkanCases()) {
      c.run(ours);
      c.run(raw);
    }
    raw_messages = raw.Messages();
  }
  (void)strova::hal::vulkan::SetValidationSinkForTesting(nullptr);
  std::printf("validation messages on the Vulkan cases: strova %d, raw %d\n", ours_messages.load(), raw_messages);
  return ours_messages.load() + raw_messages;
}

std::unique_ptr<Side> ours, raw;
std::unique_ptr<Creator> oursVk, rawVk;

template <class S>
void Register(const std::vector<Case<S>>& cases, std::unique_ptr<S>* mine, std::unique_ptr<S>* peer) {
  for (const Case<S>& c : cases) {
    for (auto [side, who] : {std::pair{mine, "strova"}, std::pair{peer, "raw"}}) {
      benchmark::RegisterBenchmark((std::string(who) + "/" + c.name).c_str(),
                                   [&c, side = side](benchmark::State& state) {
                                     for (auto _ : state) c.run(**side);
                                   })
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

void PrintMemory(const char* what, long ours_kib, long raw_kib) {
  std::printf("%-36s %14.1f %14.1f %8.2f\n", what, static_cast<double>(ours_kib) / 1024,
              static_cast<double>(raw_kib) / 1024,
              raw_kib > 0 ? static_cast<double>(ours_kib) / static_cast<double>(raw_kib) : 0.0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Per case: the medians over the processes of each side's time, each process's ratio and
// the median of those ratios.
void PrintProcessRatios(const std::vector<std::string>& names, const std::map<std::string, std::vector<double>>& times,
                        int processes) {
  std::printf("\n%-36s %12s %12s %8s   ratio in each of %d processes\n", "case", "strova us", "raw us", "ratio",
              processes);
  for (const std::string& c : names) {
    const auto k = times.find("strova/" + c), r = times.find("raw/" + c);
    if (k == times.end() || r == times.end() || k->second.size() != r->second.size()) continue;
    std::vector<double> ratios;
    for (size_t i = 0; i < k->second.size(); ++i) ratios.push_back(k->second[i] / r->second[i]);
    std::printf("%-36s %12.2f %12.2f %8.2f  ", c.c_str(), Median(k->second), Median(r->second), Median(ratios));
    for (double x : ratios) std::printf(" %.2f", x);
    std::printf("\n");
  }
  std::printf("ratio = median of the processes' strova time / raw time (below 1: strova is faster)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Headless llvmpipe: the surfaceless platform and the software driver; Vulkan on lavapipe.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  if (std::getenv("VK_DRIVER_FILES") == nullptr) setenv("VK_DRIVER_FILES", kLavapipe, 0);
  std::vector<char*> args(argv, argv + argc);
  const auto flag = [&](const char* name) {
    const auto it = std::find_if(args.begin(), args.end(), [&](const char* a) { return std::strcmp(a, name) == 0; });
    if (it == args.end()) return false;
    args.erase(it);
    return true;
  };
  if (flag("--hold_memory")) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
  }
  if (flag("--validate")) return Validate() == 0 ? 0 : 1;
  int processes = 5;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (std::strncmp(*it, "--processes=", 12) == 0) {
      processes = std::max(1, std::atoi(*it + 12));
      args.erase(it);
      break;
    }
  }
  // --skip_memory: no child processes (for profiling the cases alone).
  // Sides are made only for APIs whose cases the filter selects (the filter a regular
  // expression over "<side>/<case>", as the library matches it).
  std::string filter;
  for (const char* a : args) {
    if (std::strncmp(a, "--benchmark_filter=", 19) == 0) filter = a + 19;
  }
  const auto selected = [&](const auto& cases) {
    std::remove_cvref_t<decltype(cases)> out;
    const std::regex re(filter.empty() || filter == "all" ? "." : filter);
    std::copy_if(cases.begin(), cases.end(), std::back_inserter(out), [&](const auto& c) {
      return std::regex_search("strova/" + std::string(c.name), re) ||
             std::regex_search("raw/" + std::string(c.name), re);
    });
    return out;
  };
  const std::vector<Case<Side>> glCases = selected(GLCases());
  const std::vector<Case<Creator>> vulkanCases = selected(VulkanCases());
  const bool gl = !glCases.empty(), vulkan = !vulkanCases.empty();
  // Forked before any driver thread exists.
  const bool memory = !flag("--skip_memory");
  const long oursKiB = memory && gl ? MedianPeakMemory<Side>([] { return std::make_unique<StrovaGL>(); }, glCases) : 0;
  const long rawKiB = memory && gl ? MedianPeakMemory<Side>([] { return std::make_unique<RawGL>(); }, glCases) : 0;
  const long oursVkKiB =
      memory && vulkan ? MedianPeakMemory<Creator>([] { return std::make_unique<StrovaVulkan>(); }, vulkanCases) : 0;
  const long rawVkKiB =
      memory && vulkan ? MedianPeakMemory<Creator>([] { return std::make_unique<RawVulkan>(false); }, vulkanCases) : 0;

  // Five repetitions in one process, or three in each of several.
  std::string reps = processes > 1 ? "--benchmark_repetitions=3" : "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (args.size() == 1) args.insert(args.end(), {reps.data(), interleave.data(), aggregates.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::vector<std::string> names;
  if (gl) {
    for (const Case<Side>& c : GLCases()) names.push_back(c.name);
  }
  if (vulkan) {
    for (const Case<Creator>& c : VulkanCases()) names.push_back(c.name);
  }
  // Times every selected case on both sides in this process.
  const auto timeHere = [&](bench::RatioReporter& reporter) {
    if (gl) {
      // The raw context is made first and released last: its display outlives the layer's.
      raw = std::make_unique<RawGL>();
      ours = std::make_unique<StrovaGL>();
      CheckAlike(*ours, *raw);
      Register(GLCases(), &ours, &raw);
    }
    if (vulkan) {
      rawVk = std::make_unique<RawVulkan>(false);
      oursVk = std::make_unique<StrovaVulkan>();
      CheckAlike(*oursVk, *rawVk);
      Register(VulkanCases(), &oursVk, &rawVk);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    oursVk.reset();
    rawVk.reset();
    ours.reset();
    raw.reset();
  };
  if (processes <= 1) {
    bench::RatioReporter reporter(true);
    timeHere(reporter);
    reporter.PrintRatios(names, "strova", "raw", "us", 1, /*ours_over_peer=*/true);
  } else {
    // Each child times the cases without printing them and sends back "<name> <us>"
    // lines; forked before this process has made any driver thread.
    std::map<std::string, std::vector<double>> times;
    for (int p = 0; p < processes; ++p) {
      int fds[2];
      Check(pipe(fds) == 0, "pipe");
      std::fflush(nullptr);
      const pid_t child = fork();
      Check(child >= 0, "fork");
      if (child == 0) {
        close(fds[0]);
        bench::RatioReporter reporter(true, /*quiet=*/true);
        timeHere(reporter);
        std::string out;
        for (const auto& [name, us] : reporter.Times()) out += name + " " + std::to_string(us) + "\n";
        const bool sent = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        std::_Exit(sent ? 0 : 1);
      }
      close(fds[1]);
      std::string in;
      char buf[4096];
      for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(got));
      close(fds[0]);
      int status = 0;
      Check(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, "timing process");
      for (size_t at = 0, end; (end = in.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = in.substr(at, end - at);
        const size_t space = line.rfind(' ');
        if (space != std::string::npos) times[line.substr(0, space)].push_back(std::stod(line.substr(space + 1)));
      }
    }
    PrintProcessRatios(names, times, processes);
  }
  if (memory) {
    std::printf("\n%-36s %14s %14s %8s\n", "peak memory (median of 3 children)", "strova MiB", "raw MiB", "ratio");
    if (gl) PrintMemory("gl: each selected case 3 times", oursKiB, rawKiB);
    if (vulkan) PrintMemory("vulkan: each selected case 3 times", oursVkKiB, rawVkKiB);
    std::printf("memory ratio = strova / raw (the target: at most 1.2)\n");
  }
  benchmark::Shutdown();
}
