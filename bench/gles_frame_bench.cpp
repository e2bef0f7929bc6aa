// Offscreen frames on Mesa's llvmpipe through strova's OpenGL backend beside the same
// frames as plain GL calls on a context of their own: a textured quad, and 10,000 small
// draws.
// Each frame ends with glFinish, and the time counted is the process's CPU time, so the
// rasterizer's worker threads count on both sides. The ratio printed is GL time over
// strova time: 1 means no overhead, 0.91 means strova spends 10% more.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/raw_gl.h"
#include "strova/conformance/shaders.h"
#include "strova/hal/gles/egl/egl.h"
#include "strova/hal/gles/gles.h"
#include "strova/strova.h"

namespace {

using namespace strova;
namespace gl = strova::hal::gles::gl;
namespace egl = strova::hal::gles::egl;

// Width and height of the square target on both sides; clip space spans 2 units over it, so 1 unit
// is 128 pixels.
constexpr uint32_t kSize = 256;
// SmallTriangles lays this many triangles on a grid of 100 columns, so 10,000 fills rows 0 to 99;
// a larger count would start rows at y = 1 and beyond, outside clip space.
constexpr int kDraws = 10000;

using strova::conformance::kSampleShader;  // the textured quad
using strova::conformance::kSolidShader;   // the small draws, entry point "red"

// Two triangles that cover clip space from -1 to 1, as x, y pairs: 12 floats make the 6 vertices
// both sides draw.
const std::vector<float> kQuad = {-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1};

// 10,000 triangles of about two pixels each, spread over the target.
std::vector<float> SmallTriangles() {
  std::vector<float> v;
  for (int i = 0; i < kDraws; ++i) {
    // The integer division picks the row and the remainder the column: i = 250 gives column 50 and
    // row 2, so x = 0 and y = -0.96. Grid steps are 0.02, or 2.56 pixels, and the legs 0.012, or
    // about 1.5 pixels, so neighbours do not overlap.
    const float x = -1 + 2.0f * static_cast<float>(i % 100) / 100, y = -1 + 2.0f * static_cast<float>(i / 100) / 100;
    v.insert(v.end(), {x, y, x + 0.012f, y, x, y + 0.012f});
  }
  return v;
}

// Ends the process at once: std::exit does not unwind the stack, so the scenes living in main are
// not destroyed on this path.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "gles_frame_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Unwraps a result or ends the process. The error's message is printed before Check, which knows
// just the step's name. The value is moved out, so move-only types such as the EGL context's
// unique_ptr work too.
template <class T>
T Get(base::Result<T> r, const char* what) {
  if (!r) std::fprintf(stderr, "gles_frame_bench: %s: %s\n", what, r.error().Message().c_str());
  Check(r.has_value(), what);
  return std::move(*r);
}

size_t CountCovered(const std::vector<uint8_t>& px) {
  size_t n = 0;
  // Steps over RGBA pixels and leaves alpha out, because the clear colour is opaque black: (0, 0,
  // 0, 255) counts 0 and (0, 0, 13, 255) counts 1. The size must be a multiple of 4.
  for (size_t i = 0; i < px.size(); i += 4) n += (px[i] | px[i + 1] | px[i + 2]) != 0;
  return n;
}

// The strova side: one headless OpenGL device with both scenes' objects.
struct StrovaScene {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<Surface> surface;
  std::shared_ptr<Device> device;
  std::shared_ptr<Texture> target, source;  // released with their handles: kept here
  std::shared_ptr<TextureView> targetView;
  std::shared_ptr<RenderPipeline> quad, solid;
  std::shared_ptr<BindGroup> group;
  std::shared_ptr<Buffer> quadVB, smallVB;

  StrovaScene() {
    InstanceDescriptor id{proxel::Backends::GL};
    instance = Get(CreateInstance(&id), "instance");
    surface = Get(instance->CreateSurface(0, 0), "surface");
    RequestAdapterOptions opts;
    opts.CompatibleSurface = surface;
    auto adapter = Get(instance->RequestAdapter(&opts), "adapter");
    // Without this a different backend could be timed against plain GL.
    Check(adapter->Info().Backend == proxel::Backend::GL, "the OpenGL adapter");
    std::fprintf(stderr, "adapter: %s\n", adapter->Info().Name.c_str());
    device = Get(adapter->RequestDevice(nullptr), "device");
    // CopySrc is there for Covered, which copies the target into a buffer; Frame needs the render
    // attachment usage alone.
    TextureDescriptor td{"target", {kSize, kSize, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                         TextureUsageRenderAttachment | TextureUsageCopySrc, {}};
    target = Get(device->CreateTexture(&td), "target");
    targetView = Get(device->CreateTextureView(target, nullptr), "view");
    TextureDescriptor sd{"source", {64, 64, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                         TextureUsageTextureBinding | TextureUsageCopyDst, {}};
    source = Get(device->CreateTexture(&sd), "source");
    std::vector<uint8_t> texels(64 * 64 * 4);
    // Must stay the same pattern as in RawScene. A row is 256 bytes and 256 * 13 wraps to 0, so
    // the rows are identical and the image looks the same upside down. Green bytes sit at i = 4k +
    // 1 and come out odd, so no texel is black and CountCovered can tell the quad from the clear
    // colour.
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 13);
    ImageCopyTexture dst{source, 0, {}, {}};
    // 64 texels of 4 bytes make the 256 bytes per row, over 64 rows.
    ImageDataLayout layout{0, 256, 64};
    Extent3D size{64, 64, 1};
    Check(device->Queue()->WriteTexture(&dst, texels, &layout, &size).has_value(), "texture upload");

    proxel::BindGroupLayoutEntry se, te;
    // The filtering binding type goes with the linear sampler created below.
    se.Binding = 0, se.Visibility = ShaderStageFragment, se.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
    te.Binding = 1, te.Visibility = ShaderStageFragment;
    te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::k2D, false};
    BindGroupLayoutDescriptor bld{"l", {se, te}};
    auto bgl = Get(device->CreateBindGroupLayout(&bld), "group layout");
    SamplerDescriptor smp;
    smp.MagFilter = smp.MinFilter = proxel::FilterMode::Linear;
    BindGroupEntry e0, e1;
    e0.Binding = 0, e0.Sampler = Get(device->CreateSampler(&smp), "sampler");
    e1.Binding = 1, e1.TextureView = Get(device->CreateTextureView(source, nullptr), "source view");
    BindGroupDescriptor gd{"g", bgl, {e0, e1}};
    group = Get(device->CreateBindGroup(&gd), "group");
    // Built from the same group layout as the bind group, which is what lets Frame bind that group
    // with the quad pipeline.
    PipelineLayoutDescriptor pld{"pl", {bgl}};
    quad = Pipeline(kSampleShader, "fs", Get(device->CreatePipelineLayout(&pld), "layout"));
    // No explicit layout: the small draws bind no group.
    solid = Pipeline(kSolidShader, "red", nullptr);
    quadVB = Vertices(kQuad);
    smallVB = Vertices(SmallTriangles());
  }
  // Releases the device before the surface and instance it came from. The body runs before the
  // members are destroyed, so the handles to textures, pipelines and buffers are still held at
  // this point.
  ~StrovaScene() {
    device->Release();
    surface->Release();
    instance->Release();
  }

  std::shared_ptr<RenderPipeline> Pipeline(std::string_view wgsl, const char* fragment,
                                           std::shared_ptr<PipelineLayout> layout) {
    ShaderModuleDescriptor md{"m", std::string(wgsl), {}};
    auto module = Get(device->CreateShaderModule(&md), "module");
    RenderPipelineDescriptor d;
    d.Layout = std::move(layout);
    // The stride of 8 bytes is one x, y pair of floats, read at location 0; RawScene::Frame
    // describes the same layout to GL.
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Multisample.Count = 1;
    // No blend state, so a fragment replaces the cleared colour, as in GL, where blending is off
    // by default.
    d.Fragment = FragmentState{module, fragment, {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    return Get(device->CreateRenderPipeline(&d), "pipeline");
  }
  std::shared_ptr<Buffer> Vertices(const std::vector<float>& v) {
    // Four bytes per float: 48 for the quad, 240,000 for the small triangles. WriteBuffer needs
    // the CopyDst usage.
    BufferDescriptor d{"vb", v.size() * 4, BufferUsageVertex | BufferUsageCopyDst, false};
    auto b = Get(device->CreateBuffer(&d), "vertex buffer");
    Check(device->Queue()->WriteBuffer(b, 0, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}).has_value(),
          "vertex upload");
    return b;
  }

  // Pixels of the target that are not black after a frame.
  size_t Covered(bool textured) {
    // Draws first, so the copy below reads this scene and not whatever frame came before.
    Frame(textured);
    BufferDescriptor d{"read", uint64_t{kSize} * kSize * 4, BufferUsageMapRead | BufferUsageCopyDst, false};
    auto out = Get(device->CreateBuffer(&d), "readback");
    auto enc = Get(device->CreateCommandEncoder(nullptr), "encoder");
    // Rows are 256 * 4 = 1024 bytes, a multiple of the 256 WebGPU requires for such copies, so
    // they need no padding and CountCovered can walk the buffer from end to end.
    BufferTextureCopy c{{0, kSize * 4, kSize}, {target, 0, {}, {}}, {kSize, kSize, 1}};
    enc->CopyTextureToBuffer(target, out, std::span(&c, 1));
    Check(device->Queue()->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
    std::vector<uint8_t> px(d.Size);
    Check(device->Queue()->ReadBuffer(out, 0, px).has_value(), "read");
    return CountCovered(px);
  }

  // Encoder, pass and command buffer are made anew each frame, so their cost is part of the time
  // measured.
  void Frame(bool textured) {
    auto enc = Get(device->CreateCommandEncoder(nullptr), "encoder");
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back({targetView, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 0, 1}});
    auto pass = Get(enc->BeginRenderPass(&rp), "pass");
    if (textured) {
      pass->SetPipeline(quad);
      pass->SetBindGroup(0, group);
      pass->SetVertexBuffer(0, quadVB, 0);
      pass->Draw(6, 1, 0, 0);
    } else {
      pass->SetPipeline(solid);
      pass->SetVertexBuffer(0, smallVB, 0);
      // Each triangle is a draw call of its own, starting at its first vertex: i = 2 starts at
      // vertex 6.
      for (uint32_t i = 0; i < kDraws; ++i) pass->Draw(3, 1, i * 3, 0);
    }
    // The pass has to end before the encoder can be finished.
    Check(pass->End().has_value(), "pass end");
    Check(device->Queue()->Submit({Get(enc->Finish(), "finish")}).has_value(), "submit");
    // The counterpart of glFinish in RawScene::Frame: without the wait, an iteration could end
    // with its rendering still under way.
    Check(device->WaitIdle().has_value(), "wait");
  }
};

// The same frames as plain GL calls on a context of its own, current on this thread
// (strova's context is current on a thread of its own).
struct RawScene {
  std::unique_ptr<egl::Context> ctx;
  gl::Context g;
  gl::GLuint fbo = 0, target = 0, source = 0, sampler = 0, quadProgram = 0, solidProgram = 0;
  gl::GLuint vao = 0, quadVB = 0, smallVB = 0;

  RawScene() {
    // The order matters: a context has to be current and the function table loaded before the GL
    // calls below.
    Check(egl::Init().has_value(), "EGL");
    ctx = Get(egl::NewContext(egl::DefaultContextConfig()), "EGL context");
    Check(ctx->MakeCurrent().has_value(), "make current");
    Check(g.Load(egl::GetGLProcAddress).has_value(), "GL table");
    // No data, so the contents start undefined; Frame clears them before drawing.
    target = Texture(kSize, nullptr);
    fbo = g.GenFramebuffers(1);
    g.BindFramebuffer(gl::FRAMEBUFFER, fbo);
    g.FramebufferTexture2D(gl::FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_2D, target, 0);
    Check(g.CheckFramebufferStatus(gl::FRAMEBUFFER) == gl::FRAMEBUFFER_COMPLETE, "framebuffer");
    std::vector<uint8_t> texels(64 * 64 * 4);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 13);
    source = Texture(64, texels.data());
    sampler = g.GenSamplers(1);
    g.SamplerParameteri(sampler, gl::TEXTURE_MIN_FILTER, gl::LINEAR);
    g.SamplerParameteri(sampler, gl::TEXTURE_MAG_FILTER, gl::LINEAR);
    quadProgram = Program(kSampleShader, "fs");
    solidProgram = Program(kSolidShader, "red");
    vao = g.GenVertexArrays(1);
    quadVB = Vertices(kQuad);
    smallVB = Vertices(SmallTriangles());
  }
  // The objects are deleted here while the context still exists; the members, ctx among them, are
  // destroyed after this body.
  ~RawScene() {
    g.DeleteFramebuffers({fbo});
    g.DeleteTextures({target, source});
    g.DeleteSamplers({sampler});
    g.DeleteProgram(quadProgram);
    g.DeleteProgram(solidProgram);
    g.DeleteVertexArrays({vao});
    g.DeleteBuffers({quadVB, smallVB});
  }

  gl::GLuint Texture(uint32_t size, const void* data) {
    gl::GLuint t = g.GenTextures(1);
    g.BindTexture(gl::TEXTURE_2D, t);
    g.TexImage2D(gl::TEXTURE_2D, 0, gl::RGBA8, static_cast<gl::GLsizei>(size), static_cast<gl::GLsizei>(size), 0, gl::RGBA,
                 gl::UNSIGNED_BYTE, data);
    // Just level 0 is allocated. Ending the level range there keeps the texture complete even with
    // the default minifying filter, which expects mipmaps.
    g.TexParameteri(gl::TEXTURE_2D, gl::TEXTURE_MAX_LEVEL, 0);
    return t;
  }
  gl::GLuint Vertices(const std::vector<float>& v) {
    gl::GLuint b = g.GenBuffers(1);
    g.BindBuffer(gl::ARRAY_BUFFER, b);
    g.BufferData(gl::ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(v.size() * 4), v.data(), gl::STATIC_DRAW);
    return b;
  }
  gl::GLuint Program(std::string_view wgsl, const char* fragment) {
    // Takes the same WGSL and entry points as the strova pipelines, so both sides run the same
    // shaders.
    return Get(bench::LinkWGSLProgram(g, wgsl, "vs", fragment), "program");
  }

  size_t Covered(bool textured) {
    Frame(textured);
    std::vector<uint8_t> px(size_t{kSize} * kSize * 4);
    g.BindFramebuffer(gl::FRAMEBUFFER, fbo);
    g.PixelStorei(gl::PACK_ALIGNMENT, 1);
    // GL returns the bottom row first, which does not matter here because the pixels are just
    // counted.
    g.ReadPixels(0, 0, kSize, kSize, gl::RGBA, gl::UNSIGNED_BYTE, px.data());
    return CountCovered(px);
  }

  void Frame(bool textured) {
    g.BindFramebuffer(gl::FRAMEBUFFER, fbo);
    g.Viewport(0, 0, kSize, kSize);
    g.ClearColor(0, 0, 0, 1);
    g.Clear(gl::COLOR_BUFFER_BIT);
    g.BindVertexArray(vao);
    g.BindBuffer(gl::ARRAY_BUFFER, textured ? quadVB : smallVB);
    g.EnableVertexAttribArray(0);
    // Captures the buffer bound to ARRAY_BUFFER at this moment, so the bind must come first. One
    // vertex array serves both scenes, which is why the attribute is set again each frame.
    g.VertexAttribPointer(0, 2, gl::FLOAT, 0, 8, nullptr);
    if (textured) {
      g.UseProgram(quadProgram);
      g.ActiveTexture(gl::TEXTURE0 + 1);  // the texture's binding point, with its sampler
      g.BindTexture(gl::TEXTURE_2D, source);
      // Takes the unit's plain number, unlike ActiveTexture; the sampler object's linear filters
      // override the texture's own.
      g.BindSampler(1, sampler);
      g.DrawArrays(gl::TRIANGLES, 0, 6);
    } else {
      g.UseProgram(solidProgram);
      for (int i = 0; i < kDraws; ++i) g.DrawArrays(gl::TRIANGLES, i * 3, 3);
    }
    g.Finish();
  }
};

// Benchmark functions receive just the state, so they reach the scenes through these pointers.
// They do not own them: main sets them to its locals before the benchmarks run.
StrovaScene* strovaScene = nullptr;
RawScene* rawScene = nullptr;

// One iteration is a whole frame, from encoding to the wait for its end.
void Strova_Quad(benchmark::State& state) {
  for (auto _ : state) strovaScene->Frame(true);
}
void GL_Quad(benchmark::State& state) {
  for (auto _ : state) rawScene->Frame(true);
}
void Strova_Draws(benchmark::State& state) {
  for (auto _ : state) strovaScene->Frame(false);
}
void GL_Draws(benchmark::State& state) {
  for (auto _ : state) rawScene->Frame(false);
}

// The part before the slash is the side and the rest the case; PrintRatios in main looks them up
// by these strings, so rename both together.
BENCHMARK(Strova_Quad)->Name("strova/textured_quad")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GL_Quad)->Name("gl/textured_quad")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Strova_Draws)->Name("strova/10000_draws")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GL_Draws)->Name("gl/10000_draws")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Headless llvmpipe: the surfaceless platform and the software driver.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Set before the scenes are built, since the driver is chosen when EGL starts up.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  benchmark::Initialize(&argc, argv);
  // The raw context is made first and released last: its display outlives strova's.
  RawScene r;
  StrovaScene s;
  strovaScene = &s;
  rawScene = &r;
  // Both sides draw the same pixels, or the times compare different work.
  for (bool textured : {false, true}) {
    const size_t ours = s.Covered(textured), theirs = r.Covered(textured);
    std::fprintf(stderr, "%s: %zu pixels drawn by strova, %zu by GL\n", textured ? "textured quad" : "10000 draws", ours,
                 theirs);
    // The test for more than 0 matters because two blank targets would also agree.
    Check(ours == theirs && ours > 0, "equal coverage");
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after the benchmarks, as the reporter has to have collected their times first.
  reporter.PrintRatios({"textured_quad", "10000_draws"}, "strova", "gl", "ms");
  benchmark::Shutdown();
}
