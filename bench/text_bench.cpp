// Glyph images of DejaVu Sans from this system's text package beside FreeType's own
// renderers, in one run:
//   mask/<px>: the grayscale glyph masks of the printable ASCII glyphs, unhinted
//     (GlyphMaskRasterizer::RasterizeHinted) against FT_Load_Glyph + FT_Render_Glyph
//     (FT_LOAD_NO_HINTING, FT_RENDER_MODE_NORMAL), at 12, 16, 24 and 48 pixels;
//   msdf/64: multi-channel distance fields of size 64 (Generator::Generate of the
//     outline at 64 pixels) against FreeType's single-channel distance field renderer
//     (FT_RENDER_MODE_SDF) at 64 pixels.
// Times are CPU time of the whole process per glyph, so that work done on the field
// generator's band workers counts as if it ran on one thread.
//
//   build/<dir>/bench/text_bench [--benchmark_repetitions=3]
#include <ft2build.h>
#include FT_FREETYPE_H

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kiv/text/font_source.h"
#include "kiv/text/glyph_mask_rasterizer.h"
#include "kiv/text/msdf/generator.h"
#include "kiv/text/outline.h"

namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kMaskSizes[] = {12, 16, 24, 48};
constexpr int kFieldSize = 64;

struct Font {
  std::shared_ptr<kiv::text::FontSource> source;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<kiv::text::GlyphID> glyphs;  // printable ASCII
};

// Loaded once; null when the font is missing.
const Font* LoadFont() {
  static const std::unique_ptr<Font> font = []() -> std::unique_ptr<Font> {
    auto f = std::make_unique<Font>();
    auto source = kiv::text::NewFontSourceFromFile(kFont);
    if (!source) return nullptr;
    f->source = *source;
    if (FT_Init_FreeType(&f->library) != 0) return nullptr;
    if (FT_New_Face(f->library, kFont, 0, &f->face) != 0) return nullptr;
    for (char32_t c = 32; c < 127; ++c) {
      f->glyphs.push_back(static_cast<kiv::text::GlyphID>(FT_Get_Char_Index(f->face, c)));
    }
    return f;
  }();
  return font.get();
}

void BM_KivMask(benchmark::State& state, int size) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  const kiv::text::ParsedFont& parsed = *font->source->Parsed();
  auto rast = kiv::text::NewGlyphMaskRasterizer();
  for (auto _ : state) {
    for (const kiv::text::GlyphID g : font->glyphs) {
      auto mask = rast->RasterizeHinted(parsed, g, size, 0, 0, kiv::text::Hinting::None);
      benchmark::DoNotOptimize(mask);
    }
  }
}

void BM_FreeTypeMask(benchmark::State& state, int size) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  FT_Set_Pixel_Sizes(font->face, 0, static_cast<FT_UInt>(size));
  for (auto _ : state) {
    for (const kiv::text::GlyphID g : font->glyphs) {
      FT_Load_Glyph(font->face, g, FT_LOAD_NO_HINTING);
      FT_Render_Glyph(font->face->glyph, FT_RENDER_MODE_NORMAL);
      benchmark::DoNotOptimize(font->face->glyph->bitmap.buffer);
    }
  }
}

void BM_KivField(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  auto extractor = kiv::text::NewOutlineExtractor();
  std::vector<kiv::text::GlyphOutline> outlines;
  for (const kiv::text::GlyphID g : font->glyphs) {
    auto o = extractor->ExtractOutline(*font->source->Parsed(), g, kFieldSize);
    if (o) outlines.push_back(std::move(*o));
  }
  const kiv::text::msdf::Generator gen({.Size = kFieldSize,
                                        .Range = 4,
                                        .AngleThreshold = std::numbers::pi / 3,
                                        .EdgeThreshold = 1.001});
  for (auto _ : state) {
    for (const kiv::text::GlyphOutline& o : outlines) {
      auto field = gen.Generate(&o);
      benchmark::DoNotOptimize(field);
    }
  }
}

void BM_FreeTypeField(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  FT_Set_Pixel_Sizes(font->face, 0, kFieldSize);
  for (auto _ : state) {
    for (const kiv::text::GlyphID g : font->glyphs) {
      FT_Load_Glyph(font->face, g, FT_LOAD_NO_HINTING);
      FT_Render_Glyph(font->face->glyph, FT_RENDER_MODE_SDF);
      benchmark::DoNotOptimize(font->face->glyph->bitmap.buffer);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases;
  for (const int size : kMaskSizes) {
    const std::string name = "mask/" + std::to_string(size);
    cases.push_back(name);
    benchmark::RegisterBenchmark(("kiv/" + name).c_str(), BM_KivMask, size)
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark(("freetype/" + name).c_str(), BM_FreeTypeMask, size)
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime();
  }
  const std::string field = "msdf/" + std::to_string(kFieldSize);
  benchmark::RegisterBenchmark(("kiv/" + field).c_str(), BM_KivField)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime();
  benchmark::RegisterBenchmark(("freetype/" + field).c_str(), BM_FreeTypeField)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime();
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const Font* font = LoadFont();
  const double glyphs = font != nullptr ? static_cast<double>(font->glyphs.size()) : 1;
  // Per glyph: the iteration times of the reporter (in each case's unit) over the glyphs.
  reporter.PrintRatios({cases.begin(), cases.end()}, "kiv", "freetype", "us/glyph", glyphs);
  reporter.PrintRatios({field}, "kiv", "freetype", "ms/glyph", glyphs);
  std::printf("msdf: kiv makes 3-channel fields, FreeType one channel\n");
  return 0;
}
