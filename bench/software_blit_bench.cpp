// The software backend's two draws beside Cairo doing the same work, in one run:
//   blit      a 1280 x 720 RGBA8Unorm texture stretched (nearest) over a 1920 x 1080
//             BGRA8Unorm target, against Cairo painting an image surface scaled with
//             CAIRO_FILTER_NEAREST;
//   triangles one full-target triangle in a flat colour, against Cairo filling the target.
// Prints the ratio Cairo time / ours (above 1: the software backend is faster).
//
//   build/release/bench/software_blit_bench [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <functional>

#include "bench/ratio_reporter.h"
#include "strova/hal/software/software.h"

namespace {

namespace hal = strova::hal;
namespace sw = strova::hal::software;

constexpr uint32_t kSrcW = 1280, kSrcH = 720, kDstW = 1920, kDstH = 1080;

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
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    hal::ImageCopyTexture dst{src, 0, {}, {}};
    hal::ImageDataLayout layout{0, kSrcW * 4, kSrcH};
    hal::Extent3D size{kSrcW, kSrcH, 1};
    (void)queue->WriteTexture(&dst, pixels, &layout, &size);
    td.Size = {kDstW, kDstH, 1};
    td.Format = proxel::TextureFormat::BGRA8Unorm;
    target = device->CreateTexture(&td).value();
    srcView = device->CreateTextureView(src, nullptr).value();
    targetView = device->CreateTextureView(target, nullptr).value();
    hal::BindGroupDescriptor bg;
    bg.Entries = {{0, proxel::BufferBinding{0, 0, 0}}, {0, proxel::TextureViewBinding{srcView->NativeHandle()}}};
    blitGroup = device->CreateBindGroup(&bg).value();
    hal::RenderPipelineDescriptor quad;
    blitPipeline = device->CreateRenderPipeline(&quad).value();
    hal::RenderPipelineDescriptor tri;
    tri.Vertex.Buffers = {{8, {}, {{proxel::VertexFormat::Float32x2, 0, 0}}}};
    triPipeline = device->CreateRenderPipeline(&tri).value();
    hal::BufferDescriptor bd{"v", 24, proxel::BufferUsage::Vertex | proxel::BufferUsage::CopyDst};
    vertices = device->CreateBuffer(&bd).value();
    const float v[6] = {-1, -1, 3, -1, -1, 3};
    (void)queue->WriteBuffer(vertices, 0, std::span(reinterpret_cast<const uint8_t*>(v), 24));
  }

  void Pass(const std::function<void(hal::RenderPassEncoder&)>& body) {
    auto enc = device->CreateCommandEncoder(nullptr).value();
    (void)enc->BeginEncoding("bench");
    hal::RenderPassDescriptor rp;
    rp.ColorAttachments.push_back({targetView, nullptr, proxel::LoadOp::Load, proxel::StoreOp::Store, {}});
    auto pass = enc->BeginRenderPass(&rp);
    body(*pass);
    pass->End();
    (void)enc->EndEncoding();
  }

  std::shared_ptr<hal::Device> device;
  std::shared_ptr<hal::Queue> queue;
  std::shared_ptr<hal::Texture> src, target;
  std::shared_ptr<hal::TextureView> srcView, targetView;
  std::shared_ptr<hal::BindGroup> blitGroup;
  std::shared_ptr<hal::RenderPipeline> blitPipeline, triPipeline;
  std::shared_ptr<hal::Buffer> vertices;
};

void Software_Blit(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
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
      p.SetVertexBuffer(0, f.vertices, 0);
      p.Draw(3, 1, 0, 0);
    });
  }
}

void Cairo_Blit(benchmark::State& state) {
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSrcW, kSrcH);
  cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kDstW, kDstH);
  unsigned char* px = cairo_image_surface_get_data(src);
  for (size_t i = 0; i < size_t{kSrcW} * kSrcH * 4; ++i) px[i] = static_cast<uint8_t>(i * 7);
  cairo_surface_mark_dirty(src);
  cairo_t* cr = cairo_create(dst);
  for (auto _ : state) {
    cairo_save(cr);
    cairo_scale(cr, double{kDstW} / kSrcW, double{kDstH} / kSrcH);
    cairo_set_source_surface(cr, src, 0, 0);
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
    cairo_move_to(cr, 0, kDstH);
    cairo_line_to(cr, 2.0 * kDstW, kDstH);
    cairo_line_to(cr, 0, -1.0 * kDstH);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, 1);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_fill(cr);
    cairo_surface_flush(dst);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(dst);
}

BENCHMARK(Software_Blit)->Name("software/blit")->Unit(benchmark::kMillisecond);
BENCHMARK(Cairo_Blit)->Name("cairo/blit")->Unit(benchmark::kMillisecond);
BENCHMARK(Software_Triangles)->Name("software/triangles")->Unit(benchmark::kMillisecond);
BENCHMARK(Cairo_Triangles)->Name("cairo/triangles")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({"blit", "triangles"}, "software", "cairo", "ms");
  benchmark::Shutdown();
}
