// The software backend's two draws beside Cairo doing the same work, in one run:
//   blit      a 1280 x 720 RGBA8Unorm texture stretched (nearest) over a 1920 x 1080
//             BGRA8Unorm target, against Cairo painting an image surface scaled with
//             CAIRO_FILTER_NEAREST;
//   triangles one full-target triangle in a flat colour, against Cairo filling the target;
//   copy      a 1920 x 1080 RGBA8Unorm texture over the BGRA8Unorm target one to one
//             (rows copied with red and blue swapped), against Cairo painting an image
//             surface of the target's size unscaled.
// Prints the ratio Cairo time / ours (above 1: the software backend is faster).
//
//   build/release/bench/software_blit_bench [--benchmark_repetitions=3]
//   build/release/bench/software_blit_bench --hash
//
// --hash times nothing: it draws the two cases and scenes around them (many overlapping
// triangles, blending, write masks, scissor, viewport, culling, vertex colours, tilings
// whose shared edges pass through pixel centres, blended and bilinear stretches), hashes
// each target and compares the hash with the one recorded before the draws were made
// fast, so a speed change that moves a single byte shows. Exit status 1 on a mismatch.
// The stretches' hashes are those of sampling at pixel centres, as the GPU backends do.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "bench/ratio_reporter.h"
#include "strova/hal/software/software.h"

namespace {

namespace hal = strova::hal;
namespace sw = strova::hal::software;

// Times the software backend and Cairo on matching work or, with --hash, checks that the backend
// still draws the recorded bytes. Both modes draw through Fixture, which opens a software device,
// creates the textures, pipelines and bind groups, and records and submits one render pass per
// call of Pass. The benchmark functions create their fixture or Cairo surfaces before the timed
// loop, so set-up is not measured. The hash mode gives each scene a fresh fixture, fills the
// target with a pattern, draws and compares. These sizes feed both modes, so changing one also
// changes the hashed images.
constexpr uint32_t kSrcW = 1280, kSrcH = 720, kDstW = 1920, kDstH = 1080;

// The constructor's order matters: the helpers it calls use device and queue, and TextureGroup
// falls back to srcView, so these must be set before blitGroup is made.
struct Fixture {
  Fixture() {
    auto open = sw::SoftwareAdapter().Adapter->Open({}, proxel::DefaultLimits()).value();
    device = open.Device;
    queue = open.Queue;
    hal::TextureDescriptor td;
    td.Size = {kSrcW, kSrcH, 1};
    td.Format = proxel::TextureFormat::RGBA8Unorm;
    src = device->CreateTexture(&td).value();
    std::vector<uint8_t> pixels(size_t{kSrcW} * kSrcH * 4);
    // The cast keeps the value modulo 256: the first pixel is 0, 7, 14, 21, and byte 37 (259)
    // wraps to 3.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    hal::ImageCopyTexture dst{src, 0, {}, {}};
    hal::ImageDataLayout layout{0, kSrcW * 4, kSrcH};
    hal::Extent3D size{kSrcW, kSrcH, 1};
    (void)queue->WriteTexture(&dst, pixels, &layout, &size);
    td.Size = {kDstW, kDstH, 1};
    td.Format = proxel::TextureFormat::BGRA8Unorm;
    target = device->CreateTexture(&td).value();
    srcView = device->CreateTextureView(src, nullptr).value();
    td.Size = {kDstW, kDstH, 1};
    td.Format = proxel::TextureFormat::RGBA8Unorm;
    frame = device->CreateTexture(&td).value();
    frameView = device->CreateTextureView(frame, nullptr).value();
    targetView = device->CreateTextureView(target, nullptr).value();
    blitGroup = TextureGroup(proxel::FilterMode::Nearest);
    blitPipeline = Pipeline(sw::Form::Stretch, Target(std::nullopt));
    hal::RenderPipelineDescriptor tri = Target(std::nullopt);
    tri.Vertex.Buffers = {{8, {}, {{proxel::VertexFormat::Float32x2, 0, 0}}}};
    triPipeline = Pipeline(sw::Form::UniformColour, tri);
    white = ColourGroup({1, 1, 1, 1});
    hal::BufferDescriptor bd{"v", 24, proxel::BufferUsage::Vertex | proxel::BufferUsage::CopyDst};
    vertices = device->CreateBuffer(&bd).value();
    // Clip-space corners of one triangle that covers the whole target: its long edge x + y = 2
    // passes through the corner (1, 1), and the parts beyond the target are clipped. Six floats
    // make the 24 bytes of the buffer, 8 per vertex.
    const float v[6] = {-1, -1, 3, -1, -1, 3};
    (void)queue->WriteBuffer(vertices, 0, std::span(reinterpret_cast<const uint8_t*>(v), 24));
  }

  // A descriptor drawing into the BGRA8 target with `blend` and `mask`.
  static hal::RenderPipelineDescriptor Target(std::optional<proxel::BlendState> blend,
                                              proxel::ColorWriteMask mask = proxel::ColorWriteMask::All) {
    hal::RenderPipelineDescriptor d;
    d.Fragment = hal::FragmentState{};
    // The format has to be that of the target texture, since a pipeline's colour format must match
    // the attachment it draws to. An empty blend means that the source colour replaces the
    // target's.
    d.Fragment->Targets = {{proxel::TextureFormat::BGRA8Unorm, blend, mask}};
    return d;
  }
  // `desc` with the shaders of `form`.
  std::shared_ptr<hal::RenderPipeline> Pipeline(sw::Form form, hal::RenderPipelineDescriptor desc) {
    hal::ShaderModuleDescriptor md{"form", {std::string(sw::FormWGSL(form)), {}}};
    auto module = device->CreateShaderModule(&md).value();
    // desc is a copy, so the caller's descriptor stays unchanged. Its Fragment must already be
    // set, as Target does, because it is dereferenced here without a test.
    desc.Vertex.Module = desc.Fragment->Module = module;
    desc.Vertex.EntryPoint = "vs";
    desc.Fragment->EntryPoint = "fs";
    return device->CreateRenderPipeline(&desc).value();
  }
  // The source texture with a sampler of `filter`, as the stretch binds them.
  std::shared_ptr<hal::BindGroup> TextureGroup(proxel::FilterMode filter,
                                               const std::shared_ptr<hal::TextureView>& view = nullptr) {
    hal::SamplerDescriptor sd;
    sd.MagFilter = sd.MinFilter = filter;
    // The bind group entry carries only the sampler's native handle, so this vector keeps the
    // sampler object alive as long as the fixture. A null view selects the source texture.
    samplers.push_back(device->CreateSampler(&sd).value());
    hal::BindGroupDescriptor bg;
    bg.Entries = {{0, proxel::SamplerBinding{samplers.back()->NativeHandle()}},
                  {1, proxel::TextureViewBinding{(view != nullptr ? view : srcView)->NativeHandle()}}};
    return device->CreateBindGroup(&bg).value();
  }
  std::shared_ptr<hal::BindGroup> ColourGroup(std::array<float, 4> colour) {
    hal::BufferDescriptor bd{"colour", 16, proxel::BufferUsage::Uniform | proxel::BufferUsage::CopyDst};
    // Kept for the same reason as the samplers: the entry below names the buffer by handle. The 16
    // bytes are the four floats of the colour.
    colours.push_back(device->CreateBuffer(&bd).value());
    (void)queue->WriteBuffer(colours.back(), 0, std::span(reinterpret_cast<const uint8_t*>(colour.data()), 16));
    hal::BindGroupDescriptor bg;
    bg.Entries = {{0, proxel::BufferBinding{colours.back()->NativeHandle(), 0, 16}}};
    return device->CreateBindGroup(&bg).value();
  }

  // Records a pass over the target and submits it.
  void Pass(const std::function<void(hal::RenderPassEncoder&)>& body) {
    auto enc = device->CreateCommandEncoder(nullptr).value();
    (void)enc->BeginEncoding("bench");
    hal::RenderPassDescriptor rp;
    // Load keeps what the target already holds, so blending, write masks and scissors act over
    // earlier contents. CheckHashes depends on this, since it writes its pattern straight into the
    // target before drawing.
    rp.ColorAttachments.push_back({targetView, nullptr, proxel::LoadOp::Load, proxel::StoreOp::Store, {}});
    auto pass = enc->BeginRenderPass(&rp);
    // The body runs at once, while the pass is open, so callers can capture locals by reference.
    // It must not end the pass itself.
    body(*pass);
    pass->End();
    auto done = enc->EndEncoding();
    // A failed encode or submit ends the program, because a time or a hash taken after it would
    // describe a draw that did not happen.
    if (!done) {
      std::fprintf(stderr, "software_blit_bench: %s\n", done.error().Message().c_str());
      std::abort();
    }
    if (auto st = queue->Submit(std::span(&*done, 1), nullptr, 0); !st) {
      std::fprintf(stderr, "software_blit_bench: %s\n", st.error().Message().c_str());
      std::abort();
    }
  }

  // Members are destroyed in reverse order of declaration, so the fixture lets go of its other
  // objects before queue and device. Keep these two first when adding members.
  std::shared_ptr<hal::Device> device;
  std::shared_ptr<hal::Queue> queue;
  std::shared_ptr<hal::Texture> src, target;
  std::shared_ptr<hal::TextureView> srcView, targetView;
  std::shared_ptr<hal::Texture> frame;  // the target's size
  std::shared_ptr<hal::TextureView> frameView;
  std::shared_ptr<hal::BindGroup> blitGroup, white;
  std::shared_ptr<hal::RenderPipeline> blitPipeline, triPipeline;
  std::shared_ptr<hal::Buffer> vertices;
  std::vector<std::shared_ptr<hal::Sampler>> samplers;
  std::vector<std::shared_ptr<hal::Buffer>> colours;
};

void Software_Blit(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // Recording, ending and submitting the pass are inside the timed loop, so the figure includes
    // the encoding as well as the drawing.
    f.Pass([&](hal::RenderPassEncoder& p) {
      p.SetPipeline(f.blitPipeline);
      p.SetBindGroup(0, f.blitGroup, {});
      p.Draw(6, 1, 0, 0);
    });
  }
}

void Software_Triangles(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.Pass([&](hal::RenderPassEncoder& p) {
      p.SetPipeline(f.triPipeline);
      p.SetBindGroup(0, f.white, {});
      p.SetVertexBuffer(0, f.vertices, 0);
      p.Draw(3, 1, 0, 0);
    });
  }
}

void Software_Copy(benchmark::State& state) {
  Fixture f;
  // The view has the target's size, so the stretch pipeline maps source to target pixels one to
  // one. The group is made before the loop to keep its creation out of the time.
  auto group = f.TextureGroup(proxel::FilterMode::Nearest, f.frameView);
  for (auto _ : state) {
    f.Pass([&](hal::RenderPassEncoder& p) {
      p.SetPipeline(f.blitPipeline);
      p.SetBindGroup(0, group, {});
      p.Draw(3, 1, 0, 0);
    });
  }
}

void Cairo_Copy(benchmark::State& state) {
  // ARGB32 stores a pixel as a native-endian 32-bit word, so on a little-endian machine its bytes
  // lie in the BGRA order of the software target.
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kDstW, kDstH);
  cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kDstW, kDstH);
  unsigned char* px = cairo_image_surface_get_data(src);
  // A row of 1920 four-byte pixels is 7,680 bytes without padding, so one flat loop fills the
  // surface.
  for (size_t i = 0; i < size_t{kDstW} * kDstH * 4; ++i) px[i] = static_cast<uint8_t>(i * 7);
  cairo_t* cr = cairo_create(dst);
  for (auto _ : state) {
    cairo_surface_mark_dirty(src);  // a new frame each time, as the framework's is
    cairo_set_source_surface(cr, src, 0, 0);
    // SOURCE replaces the destination without blending, which matches a pipeline that has no blend
    // state.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_surface_flush(dst);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(src);
}

void Cairo_Blit(benchmark::State& state) {
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSrcW, kSrcH);
  cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kDstW, kDstH);
  unsigned char* px = cairo_image_surface_get_data(src);
  for (size_t i = 0; i < size_t{kSrcW} * kSrcH * 4; ++i) px[i] = static_cast<uint8_t>(i * 7);
  // Cairo must be told that the pixels were written directly, past its own drawing calls. The
  // source does not change afterwards, so once is enough here.
  cairo_surface_mark_dirty(src);
  cairo_t* cr = cairo_create(dst);
  for (auto _ : state) {
    // Save and restore keep the scale from accumulating: each frame scales by 1.5 both ways (1920
    // / 1280 and 1080 / 720), and without the restore the second would scale by 2.25.
    cairo_save(cr);
    cairo_scale(cr, double{kDstW} / kSrcW, double{kDstH} / kSrcH);
    cairo_set_source_surface(cr, src, 0, 0);
    // The filter belongs to the pattern, and cairo_set_source_surface makes a new pattern each
    // time, so it has to be set again after that call.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_flush(dst);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(src);
}

void Cairo_Triangles(benchmark::State& state) {
  cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kDstW, kDstH);
  cairo_t* cr = cairo_create(dst);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  for (auto _ : state) {
    // The same triangle as the fixture's vertices, in pixels with y down: clip (-1, -1) is (0,
    // 1080), (3, -1) is (3840, 1080) and (-1, 3) is (0, -1080).
    cairo_move_to(cr, 0, kDstH);
    cairo_line_to(cr, 2.0 * kDstW, kDstH);
    cairo_line_to(cr, 0, -1.0 * kDstH);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, 1);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // cairo_fill also clears the current path, so the next iteration starts a new triangle instead
    // of adding to this one.
    cairo_fill(cr);
    cairo_surface_flush(dst);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(dst);
}

// The part after the slash must be the same for both sides and appear in main's PrintRatios list,
// and the unit must agree with the ms label given there.
BENCHMARK(Software_Blit)->Name("software/blit")->Unit(benchmark::kMillisecond);
BENCHMARK(Cairo_Blit)->Name("cairo/blit")->Unit(benchmark::kMillisecond);
BENCHMARK(Software_Triangles)->Name("software/triangles")->Unit(benchmark::kMillisecond);
BENCHMARK(Cairo_Triangles)->Name("cairo/triangles")->Unit(benchmark::kMillisecond);
BENCHMARK(Software_Copy)->Name("software/copy")->Unit(benchmark::kMillisecond);
BENCHMARK(Cairo_Copy)->Name("cairo/copy")->Unit(benchmark::kMillisecond);

// The scenes of --hash, each drawn into its own target.
struct HashScene {
  const char* name;
  uint64_t want;  // FNV-1a of the target's bytes, as the per-pixel drawing left them
  std::function<void(Fixture&)> draw;
};

uint64_t Fnv1a(const sw::Bytes& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
  // 2^64. No bytes at all give the starting value.
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// A reproducible stream of floats in [lo, hi).
struct Lcg {
  uint32_t state = 12345;
  float Next(float lo, float hi) {
    // The state wraps modulo 2^32, and its top 24 bits, which a float holds exactly, are divided
    // by 2^24. From 12345 the first state is 87628868, shifted to 342300, which gives about
    // 0.0204; Next(-1.3, 1.3) then returns about -1.247. The recorded hashes depend on this
    // sequence.
    state = state * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
  }
};

std::shared_ptr<hal::Buffer> BufferOf(Fixture& f, std::span<const float> values, proxel::BufferUsage usage) {
  // Sizes are in bytes, four per float. CopyDst is added to the caller's usage because the values
  // are uploaded with WriteBuffer.
  hal::BufferDescriptor bd{"hash", values.size() * 4, usage | proxel::BufferUsage::CopyDst};
  auto b = f.device->CreateBuffer(&bd).value();
  (void)f.queue->WriteBuffer(b, 0, std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4));
  return b;
}

hal::RenderPipelineDescriptor TrianglePipeline(uint64_t stride, std::vector<proxel::VertexAttribute> attributes,
                                               std::optional<proxel::BlendState> blend,
                                               proxel::ColorWriteMask mask = proxel::ColorWriteMask::All) {
  hal::RenderPipelineDescriptor d = Fixture::Target(blend, mask);
  d.Vertex.Buffers = {{stride, {}, std::move(attributes)}};
  return d;
}

// Source-over blending, with src as the factor of the source colour: SrcAlpha for plain colours,
// One for colours already multiplied by alpha. With SrcAlpha, red 0.9 at alpha 0.5 over 0.2 gives
// 0.45 + 0.1 = 0.55. Alpha always uses One, so 0.5 over 1 stays 1.
proxel::BlendState Over(proxel::BlendFactor src) {
  using F = proxel::BlendFactor;
  return {{src, F::OneMinusSrcAlpha, proxel::BlendOperation::Add},
          {F::One, F::OneMinusSrcAlpha, proxel::BlendOperation::Add}};
}

// Draws `vertices` (x, y pairs, or x, y and four colour values with `colours`) as a
// triangle list.
void DrawMesh(Fixture& f, const hal::RenderPipelineDescriptor& desc, const std::vector<float>& vertices,
              const std::shared_ptr<hal::BindGroup>& group, const std::function<void(hal::RenderPassEncoder&)>& state) {
  // A second attribute means that colours come with the vertices, and this alone picks the shader
  // form. desc must therefore have a vertex buffer, and group may be null when the vertices are
  // coloured.
  const bool coloured = desc.Vertex.Buffers[0].Attributes.size() > 1;
  auto pipeline = f.Pipeline(coloured ? sw::Form::VertexColour : sw::Form::UniformColour, desc);
  auto buffer = BufferOf(f, vertices, proxel::BufferUsage::Vertex);
  // Floats times 4 bytes over the stride gives the vertices: 300 plain triangles are 1,800 floats,
  // and 7,200 / 8 = 900. The stride has to fit the layout of the floats.
  const auto count = static_cast<uint32_t>(vertices.size() * 4 / desc.Vertex.Buffers[0].ArrayStride);
  f.Pass([&](hal::RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    if (group != nullptr) p.SetBindGroup(0, group, {});
    p.SetVertexBuffer(0, buffer, 0);
    // The callback comes just before the draw, so a scissor or viewport set in it applies to this
    // mesh.
    if (state) state(p);
    p.Draw(count, 1, 0, 0);
  });
}

std::shared_ptr<hal::BindGroup> ColourGroup(Fixture& f, std::array<float, 4> colour) { return f.ColourGroup(colour); }

std::vector<float> RandomTriangles(size_t count, bool colours) {
  // The generator starts from its fixed seed on each call, so equal arguments give equal meshes.
  // The range goes past the clip square's -1 to 1, so triangles also cross the target's edges.
  Lcg r;
  std::vector<float> v;
  for (size_t i = 0; i < count * 3; ++i) {
    v.push_back(r.Next(-1.3f, 1.3f));
    v.push_back(r.Next(-1.3f, 1.3f));
    if (colours) {
      for (int k = 0; k < 4; ++k) v.push_back(r.Next(0, 1));
    }
  }
  return v;
}

// A grid of cells, each split along a diagonal, the diagonals alternating; the vertices
// sit on pixel centres of the 1920 x 1080 target, so shared edges pass through centres.
std::vector<float> Tiling() {
  // Pixel positions to clip space, with y flipped: pixel x 960 gives 0, and pixel y 0 gives 1.
  auto nx = [](float px) { return px / (kDstW / 2.0f) - 1; };
  auto ny = [](float py) { return 1 - py / (kDstH / 2.0f); };
  std::vector<float> v;
  for (int gy = 0; gy < 10; ++gy) {
    for (int gx = 0; gx < 16; ++gx) {
      // Corners have a fraction of .5, the centre of a pixel. The grid runs from (100.5, 20.5) to
      // (1700.5, 990.5).
      const float x0 = 100.5f + 100 * gx, y0 = 20.5f + 97 * gy, x1 = x0 + 100, y1 = y0 + 97;
      const float quad[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
      // The first order splits a cell from corner 0 to corner 2, the second from 1 to 3. Both keep
      // the same winding, so the choice moves only the diagonal.
      const int order[2][6] = {{0, 1, 2, 0, 2, 3}, {1, 2, 3, 1, 3, 0}};
      for (int i : order[(gx + gy) % 2]) v.insert(v.end(), {nx(quad[i][0]), ny(quad[i][1])});
    }
  }
  return v;
}

std::vector<HashScene> HashScenes() {
  using A = proxel::VertexAttribute;
  using VF = proxel::VertexFormat;
  // The scenes run after this function has returned, so the lambdas that use these lists capture
  // them by value; a reference would dangle.
  const std::vector<A> position = {{VF::Float32x2, 0, 0}};
  const std::vector<A> coloured = {{VF::Float32x2, 0, 0}, {VF::Float32x4, 8, 1}};
  return {
      {"blit", 0x7b590659077a0325ull, [](Fixture& f) {
         f.Pass([&](hal::RenderPassEncoder& p) {
           p.SetPipeline(f.blitPipeline);
           p.SetBindGroup(0, f.blitGroup, {});
           p.Draw(6, 1, 0, 0);
         });
       }},
      {"triangles", 0x5c07136a185c7325ull, [](Fixture& f) {
         f.Pass([&](hal::RenderPassEncoder& p) {
           p.SetPipeline(f.triPipeline);
           p.SetBindGroup(0, f.white, {});
           p.SetVertexBuffer(0, f.vertices, 0);
           p.Draw(3, 1, 0, 0);
         });
       }},
      {"flat mesh", 0x2cef2fc9a2e2bb25ull, [=](Fixture& f) {
         DrawMesh(f, TrianglePipeline(8, position, std::nullopt), RandomTriangles(300, false),
                  ColourGroup(f, {0.2f, 0.4f, 0.6f, 1}), nullptr);
       }},
      {"blended mesh, scissor, viewport", 0x4318c12f53dd56f5ull, [=](Fixture& f) {
         DrawMesh(f, TrianglePipeline(8, position, Over(proxel::BlendFactor::SrcAlpha)), RandomTriangles(300, false),
                  ColourGroup(f, {0.9f, 0.3f, 0.1f, 0.5f}), [](hal::RenderPassEncoder& p) {
                    // The scissor keeps columns 100 to 1599 and rows 50 to 949. The fractional
                    // viewport origin and height place vertices at other subpixel positions than
                    // the flat mesh has, though both use the same triangles.
                    p.SetScissorRect(100, 50, 1500, 900);
                    p.SetViewport(30.5f, 20, 1700, 1000.25f, 0, 1);
                  });
       }},
      {"vertex colours, write mask, culling", 0x5ee7921e14c4d71cull, [=](Fixture& f) {
         // Blue is left out of the mask, so the target's patterned blue has to survive the draw.
         // Random triangles come in both windings, so back-face culling drops some and keeps
         // others.
         auto desc = TrianglePipeline(24, coloured, Over(proxel::BlendFactor::One),
                                      proxel::ColorWriteMask::Red | proxel::ColorWriteMask::Green |
                                          proxel::ColorWriteMask::Alpha);
         desc.Primitive.CullMode = proxel::CullMode::Back;
         DrawMesh(f, desc, RandomTriangles(300, true), nullptr, nullptr);
       }},
      {"vertex colours, replaced", 0xbfd058c0bf583228ull, [=](Fixture& f) {
         DrawMesh(f, TrianglePipeline(24, coloured, std::nullopt), RandomTriangles(100, true), nullptr, nullptr);
       }},
      {"tiling through pixel centres, added", 0x2e4dbd9eb5a08793ull, [=](Fixture& f) {
         using F = proxel::BlendFactor;
         proxel::BlendState add{{F::One, F::One, proxel::BlendOperation::Add},
                                {F::One, F::One, proxel::BlendOperation::Add}};
         // Adding makes coverage visible: a pixel on a shared edge drawn by both triangles would
         // gain 0.25 twice, and one drawn by neither would gain nothing.
         DrawMesh(f, TrianglePipeline(8, position, add), Tiling(), ColourGroup(f, {0.25f, 0.25f, 0.25f, 0.25f}),
                  [](hal::RenderPassEncoder& p) { p.SetScissorRect(0, 0, 1000, 700); });
       }},
      {"blit, scissor", 0x46316d361ae610c3ull, [](Fixture& f) {
         f.Pass([&](hal::RenderPassEncoder& p) {
           p.SetPipeline(f.blitPipeline);
           p.SetBindGroup(0, f.blitGroup, {});
           p.SetScissorRect(13, 5, 1001, 999);
           p.Draw(6, 1, 0, 0);
         });
       }},
      {"blended blit, scissor", 0x630286bf25b4abc9ull, [](Fixture& f) {
         auto pipeline = f.Pipeline(sw::Form::Stretch, Fixture::Target(Over(proxel::BlendFactor::SrcAlpha)));
         f.Pass([&](hal::RenderPassEncoder& p) {
           p.SetPipeline(pipeline);
           p.SetBindGroup(0, f.blitGroup, {});
           p.SetScissorRect(7, 9, 1500, 1000);
           p.Draw(6, 1, 0, 0);
         });
       }},
      {"bilinear blit", 0x57463166530d2ca5ull, [](Fixture& f) {
         auto group = f.TextureGroup(proxel::FilterMode::Linear);
         f.Pass([&](hal::RenderPassEncoder& p) {
           p.SetPipeline(f.blitPipeline);
           p.SetBindGroup(0, group, {});
           p.Draw(6, 1, 0, 0);
         });
       }},
  };
}

// Draws each hash scene over a patterned target and compares its hash; 0 when all match.
int CheckHashes() {
  int failures = 0;
  for (const HashScene& scene : HashScenes()) {
    // A new fixture per scene keeps one scene's pixels and objects from reaching the next.
    Fixture f;
    auto target = std::dynamic_pointer_cast<sw::Texture>(f.target);
    // The pattern starts 0, 1, 3, 5, 7. Over it, pixels wrongly touched or left alone change the
    // hash, and blending has varied values to work on. It is part of each recorded hash.
    for (size_t i = 0; i < target->data().size(); ++i) target->data()[i] = static_cast<uint8_t>(i * 13 / 7);
    scene.draw(f);
    const uint64_t got = Fnv1a(target->data());
    const bool same = got == scene.want;
    failures += same ? 0 : 1;
    std::printf("%-40s %016llx %s\n", scene.name, static_cast<unsigned long long>(got),
                same ? "same" : "CHANGED");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Checked before the benchmark library sees the arguments; the status of CheckHashes becomes
    // the program's exit status and nothing is timed.
    if (std::string_view(argv[i]) == "--hash") return CheckHashes();
  }
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({"blit", "triangles", "copy"}, "software", "cairo", "ms");
  benchmark::Shutdown();
}
