// Glyph images of DejaVu Sans from this system's text package beside FreeType's own
// renderers, in one run:
//   mask/<px>: the grayscale glyph masks of the printable ASCII glyphs, unhinted
//     (GlyphMaskRasterizer::RasterizeHinted) against FT_Load_Glyph + FT_Render_Glyph
//     (FT_LOAD_NO_HINTING, FT_RENDER_MODE_NORMAL), at 12, 16, 24 and 48 pixels;
//   mask/<px>/load: the first part of the above, the glyph's outline loaded and checked
//     as the mask rasterizer gets it (OutlineExtractor::ScanOutline, placed nowhere)
//     against FT_Load_Glyph alone, which shows how much of mask/<px> is the outline and
//     how much the drawing;
//   msdf/64: multi-channel distance fields of size 64 (Generator::Generate of the
//     outline at 64 pixels) against FreeType's single-channel distance field renderer
//     (FT_RENDER_MODE_SDF) at 64 pixels.
//   paragraph/<px>: 5,000 glyphs of a paragraph on a white page, drawn by kiv::Context's
//     CPU route against Cairo showing the same lines with a FreeType face, at 12, 14 and
//     16 pixels;
//   paragraph/14/transparent: the 14-pixel paragraph on a page cleared to transparent
//     every frame (as an offscreen layer is), kiv's CPU route against Cairo clearing its
//     surface and showing the same lines;
//   paragraph/14/clipped: the 14-pixel paragraph on the white page inside a rounded
//     clip inset from the page's edges, kiv's CPU route against Cairo clipping to the same
//     rounded rectangle;
//   mixed_faces: the paragraph's 5,000 glyphs on a white 800 x 600 page in lines that
//     switch between 12, 14 and 16 pixels on every line (SetFont per line), starting at
//     x = 4 to 10 pixels on baselines 7.25 pixels apart (four baseline fractions), kiv's
//     CPU route against Cairo setting the font size per line;
//   cards: a UI scene of twelve rounded cards with a 16-pixel title and 12-pixel body
//     lines each, kiv::Context's CPU route against Cairo; cards/text: their text alone, on
//     a page of the cards' colour.
// Glyph times are CPU time of the whole process per glyph, so that work done on the field
// generator's band workers counts as if it ran on one thread.
//
// With --hash the program prints, instead of timing, a hash of every glyph mask of the
// font's printable ASCII at the mask sizes (grayscale and LCD, unhinted and fitted, at
// several subpixel offsets), so that a change to the rasterizer can show that it draws
// the same masks.
//
//   build/<dir>/bench/text_bench [--benchmark_repetitions=3]
//   build/<dir>/bench/text_bench --hash   (the mask hashes, then a hash of each scene's
//                                          pixels and of text the timed scenes do not reach)
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kiv/context.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"
#include "kiv/text/glyph_mask_rasterizer.h"
#include "kiv/text/glyph_scan_converter.h"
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

// The outlines as the unhinted mask rasterizer loads and checks them, up to where it
// places them in its scan converter.
void BM_KivOutline(benchmark::State& state, int size) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  const kiv::text::ParsedFont& parsed = *font->source->Parsed();
  auto extractor = kiv::text::NewOutlineExtractor();
  kiv::text::detail::GlyphScanConverter scan;
  const kiv::text::PlaceOutline nowhere = [](const kiv::text::Rect& bounds) {
    benchmark::DoNotOptimize(bounds);
    return std::optional<kiv::text::OutlinePlacement>();
  };
  for (auto _ : state) {
    for (const kiv::text::GlyphID g : font->glyphs) {
      auto s = extractor->ScanOutline(parsed, g, size, nowhere, scan);
      benchmark::DoNotOptimize(s);
    }
  }
}

// FNV-1a over bytes.
struct Hash {
  uint64_t h = 14695981039346656037ull;
  void Add(std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  }
  template <typename T>
  void AddValue(const T& v) {
    Add({reinterpret_cast<const uint8_t*>(&v), sizeof v});
  }
  // A rasterizer's answer: an error or no mask, or the mask's size, bearings and bytes.
  // False when there is no mask.
  template <typename R>
  bool AddResult(const R& r) {
    if (!r || !*r) {
      AddValue(r.has_value());
      return false;
    }
    AddValue((*r)->Width);
    AddValue((*r)->Height);
    AddValue((*r)->BearingX);
    AddValue((*r)->BearingY);
    Add((*r)->Mask);
    return true;
  }
};

// Prints one hash per mask size over every mask the rasterizer makes of the glyphs.
int PrintMaskHashes() {
  const Font* font = LoadFont();
  if (font == nullptr) {
    std::fprintf(stderr, "DejaVu Sans is not installed\n");
    return 1;
  }
  const kiv::text::ParsedFont& parsed = *font->source->Parsed();
  auto rast = kiv::text::NewGlyphMaskRasterizer();
  const double offsets[][2] = {{0, 0}, {0.25, 0}, {0.5, 0.75}, {0.875, 0.125}};
  const kiv::text::Hinting hintings[] = {kiv::text::Hinting::None, kiv::text::Hinting::Vertical,
                                         kiv::text::Hinting::Full};
  for (const int size : kMaskSizes) {
    Hash gray, lcd;
    for (const kiv::text::GlyphID g : font->glyphs) {
      for (const auto& off : offsets) {
        for (const kiv::text::Hinting hinting : hintings) {
          if (!gray.AddResult(rast->RasterizeHinted(parsed, g, size, off[0], off[1], hinting))) {
            continue;
          }
          lcd.AddResult(rast->RasterizeLCD(parsed, g, size, off[0], off[1], hinting,
                                           kiv::text::DefaultLCDFilter(),
                                           kiv::text::LCDLayoutRGB));
        }
      }
    }
    std::printf("mask/%d gray %016llx lcd %016llx\n", size,
                static_cast<unsigned long long>(gray.h), static_cast<unsigned long long>(lcd.h));
  }
  return 0;
}

// FreeType's unhinted load, and its render too when `render` is set.
void BM_FreeType(benchmark::State& state, int size, bool render) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  FT_Set_Pixel_Sizes(font->face, 0, static_cast<FT_UInt>(size));
  for (auto _ : state) {
    for (const kiv::text::GlyphID g : font->glyphs) {
      FT_Load_Glyph(font->face, g, FT_LOAD_NO_HINTING);
      if (render) {
        FT_Render_Glyph(font->face->glyph, FT_RENDER_MODE_NORMAL);
        benchmark::DoNotOptimize(font->face->glyph->bitmap.buffer);
      } else {
        benchmark::DoNotOptimize(font->face->glyph->outline.points);
      }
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

// The paragraph's lines: 5,000 glyphs (spaces included) of 80 characters a line.
const std::vector<std::string>& ParagraphLines() {
  static const std::vector<std::string> lines = [] {
    const std::string words =
        "Typography in interfaces is mostly small text: labels, captions and paragraphs "
        "whose glyphs repeat at a handful of sizes and pen positions, drawn every frame. ";
    std::vector<std::string> out;
    size_t glyphs = 0, at = 0;
    while (glyphs < 5000) {
      std::string line;
      while (line.size() < 80 && glyphs < 5000) {
        line += words[at++ % words.size()];
        ++glyphs;
      }
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

constexpr int kParagraphSizes[] = {12, 14, 16};
constexpr int kTargetW = 800, kTargetH = 1300;

// One frame of the paragraph: its lines from the top of the page down.
void DrawParagraph(kiv::Context& dc, int size) {
  double y = size;
  for (const std::string& line : ParagraphLines()) {
    dc.DrawString(line, 4.0, y);
    y += std::round(size * 1.25);
  }
}

// The paragraph's target: a white page, or a transparent one.
std::unique_ptr<kiv::Context> NewParagraphContext(const Font& font, int size,
                                                  bool transparent = false) {
  std::unique_ptr<kiv::Context> dc = kiv::NewContext(kTargetW, kTargetH);
  if (!transparent) dc->ResizeTarget()->Clear(kiv::RGBA{1, 1, 1, 1});  // a page
  dc->SetFont(font.source->Face(size));
  dc->SetRGBA(0.1, 0.1, 0.1, 1);
  return dc;
}

void BM_KivParagraph(benchmark::State& state, int size) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  std::unique_ptr<kiv::Context> dc = NewParagraphContext(*font, size);
  for (auto _ : state) DrawParagraph(*dc, size);
}

// The size of the paragraph's transparent-page and clipped cases.
constexpr int kTransparentSize = 14;

void BM_KivTransparentParagraph(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  std::unique_ptr<kiv::Context> dc = NewParagraphContext(*font, kTransparentSize, true);
  for (auto _ : state) {
    dc->ResizeTarget()->Clear(kiv::Transparent);
    DrawParagraph(*dc, kTransparentSize);
  }
}

// The mixed-face lines: the size, pen x and baseline of line i.
constexpr int kMixedW = 800, kMixedH = 600;
int MixedSize(size_t line) { return kParagraphSizes[line % 3]; }
double MixedX(size_t line) { return 4.0 + static_cast<double>(line % 7); }
double MixedY(size_t line) { return 12.0 + 7.25 * static_cast<double>(line); }

void DrawMixedFaces(kiv::Context& dc, const Font& font) {
  static const std::shared_ptr<kiv::text::Face> faces[] = {
      font.source->Face(kParagraphSizes[0]), font.source->Face(kParagraphSizes[1]),
      font.source->Face(kParagraphSizes[2])};
  const std::vector<std::string>& lines = ParagraphLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    dc.SetFont(faces[i % 3]);
    dc.DrawString(lines[i], MixedX(i), MixedY(i));
  }
}

std::unique_ptr<kiv::Context> NewMixedFacesContext() {
  std::unique_ptr<kiv::Context> dc = kiv::NewContext(kMixedW, kMixedH);
  dc->ResizeTarget()->Clear(kiv::RGBA{1, 1, 1, 1});
  dc->SetRGBA(0.1, 0.1, 0.1, 1);
  return dc;
}

void BM_KivMixedFaces(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  std::unique_ptr<kiv::Context> dc = NewMixedFacesContext();
  for (auto _ : state) DrawMixedFaces(*dc, *font);
}

// A Cairo image surface with the bench's FreeType face at a size.
struct CairoText {
  cairo_surface_t* surface;
  cairo_t* cr;
  cairo_font_face_t* face;
  CairoText(const Font& font, int w, int h) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cr = cairo_create(surface);
    face = cairo_ft_font_face_create_for_ft_face(font.face, 0);
    cairo_set_font_face(cr, face);
  }
  ~CairoText() {
    cairo_destroy(cr);
    cairo_font_face_destroy(face);
    cairo_surface_destroy(surface);
  }
};

// Cairo's paragraph target: a white page, or a transparent one, with the paragraph's
// size and colour set.
void SetUpCairoParagraph(const CairoText& c, int size, bool transparent = false) {
  if (!transparent) {
    cairo_set_source_rgba(c.cr, 1, 1, 1, 1);
    cairo_paint(c.cr);
  }
  cairo_set_font_size(c.cr, size);
  cairo_set_source_rgba(c.cr, 0.1, 0.1, 0.1, 1);
}

// The paragraph's lines as DrawParagraph places them.
void ShowCairoParagraph(const CairoText& c, int size) {
  double y = size;
  for (const std::string& line : ParagraphLines()) {
    cairo_move_to(c.cr, 4.0, y);
    cairo_show_text(c.cr, line.c_str());
    y += std::round(size * 1.25);
  }
}

// A rounded rectangle as a closed sub-path of cr.
void CairoRoundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -std::numbers::pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, std::numbers::pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, x + r, y + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
}

void BM_CairoParagraph(benchmark::State& state, int size) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  CairoText c(*font, kTargetW, kTargetH);
  SetUpCairoParagraph(c, size);
  for (auto _ : state) {
    ShowCairoParagraph(c, size);
    cairo_surface_flush(c.surface);
  }
}

// The clipped paragraph's rounded clip: inset from the page, round enough that its corners
// cut lines.
constexpr double kClipInset = 30, kClipRadius = 40;

void DrawClippedParagraph(kiv::Context& dc) {
  dc.DrawRoundedRectangle(kClipInset, kClipInset, kTargetW - 2 * kClipInset,
                          kTargetH - 2 * kClipInset, kClipRadius);
  (void)dc.Clip();
  DrawParagraph(dc, kTransparentSize);
  dc.ResetClip();
}

void BM_KivClippedParagraph(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  std::unique_ptr<kiv::Context> dc = NewParagraphContext(*font, kTransparentSize);
  for (auto _ : state) DrawClippedParagraph(*dc);
}

void BM_CairoClippedParagraph(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  CairoText c(*font, kTargetW, kTargetH);
  SetUpCairoParagraph(c, kTransparentSize);
  for (auto _ : state) {
    CairoRoundedRectangle(c.cr, kClipInset, kClipInset, kTargetW - 2 * kClipInset,
                          kTargetH - 2 * kClipInset, kClipRadius);
    cairo_clip(c.cr);
    ShowCairoParagraph(c, kTransparentSize);
    cairo_reset_clip(c.cr);
    cairo_surface_flush(c.surface);
  }
}

void BM_CairoMixedFaces(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  CairoText c(*font, kMixedW, kMixedH);
  SetUpCairoParagraph(c, kParagraphSizes[0]);
  const std::vector<std::string>& lines = ParagraphLines();
  for (auto _ : state) {
    for (size_t i = 0; i < lines.size(); ++i) {
      cairo_set_font_size(c.cr, MixedSize(i));
      cairo_move_to(c.cr, MixedX(i), MixedY(i));
      cairo_show_text(c.cr, lines[i].c_str());
    }
    cairo_surface_flush(c.surface);
  }
}

void BM_CairoTransparentParagraph(benchmark::State& state) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  CairoText c(*font, kTargetW, kTargetH);
  SetUpCairoParagraph(c, kTransparentSize, true);
  for (auto _ : state) {
    cairo_set_operator(c.cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(c.cr);
    cairo_set_operator(c.cr, CAIRO_OPERATOR_OVER);
    ShowCairoParagraph(c, kTransparentSize);
    cairo_surface_flush(c.surface);
  }
}

// Twelve cards in a 3 × 4 grid: a rounded panel, a title and four body lines.
constexpr int kCardW = 250, kCardH = 110;
const char* const kCardBody[] = {"Fourteen new messages since yesterday",
                                 "Storage 71% used, 12.4 GB free",
                                 "Next sync at 18:30 over Wi-Fi",
                                 "Tap to open the details panel"};

// One frame of the cards; without panels, their text alone.
void DrawCards(kiv::Context& dc, const Font& font, bool panels = true) {
  static const std::shared_ptr<kiv::text::Face> title = font.source->Face(16),
                                                body = font.source->Face(12);
  for (int i = 0; i < 12; ++i) {
    const double x = 12 + (i % 3) * (kCardW + 12), y = 10 + (i / 3) * (kCardH + 8);
    if (panels) {
      dc.SetRGBA(0.96, 0.96, 0.98, 1);
      dc.DrawRoundedRectangle(x, y, kCardW, kCardH, 10);
      (void)dc.Fill();
    }
    dc.SetRGBA(0.1, 0.1, 0.2, 1);
    dc.SetFont(title);
    dc.DrawString("Card title " + std::to_string(i), x + 12, y + 24);
    dc.SetRGBA(0.3, 0.3, 0.35, 1);
    dc.SetFont(body);
    for (int l = 0; l < 4; ++l) dc.DrawString(kCardBody[l], x + 12, y + 46 + 16 * l);
  }
}

// The cards' target; for their text alone, a page of the panels' colour.
std::unique_ptr<kiv::Context> NewCardsContext(bool panels) {
  std::unique_ptr<kiv::Context> dc = kiv::NewContext(800, 480);
  if (!panels) dc->ResizeTarget()->Clear(kiv::RGBA{0.96, 0.96, 0.98, 1});
  return dc;
}

void BM_KivCards(benchmark::State& state, bool panels) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  std::unique_ptr<kiv::Context> dc = NewCardsContext(panels);
  for (auto _ : state) DrawCards(*dc, *font, panels);
}

// Text the timed scenes do not reach, for the pixel hashes only: translucent and
// non-grey colours over a translucent page, and text cut by a rounded clip.
void DrawMixed(kiv::Context& dc, const Font& font) {
  dc.SetRGBA(0.2, 0.6, 0.9, 0.5);
  dc.DrawRoundedRectangle(0, 0, 400, 240, 0);
  (void)dc.Fill();
  const double colours[][4] = {{0.1, 0.1, 0.1, 1},   {0.8, 0.2, 0.05, 1}, {0.1, 0.5, 0.3, 0.6},
                               {1, 1, 1, 0.25},      {0.33, 0.66, 0.99, 0.9}};
  for (int i = 0; i < 10; ++i) {
    const double* c = colours[i % 5];
    dc.SetRGBA(c[0], c[1], c[2], c[3]);
    dc.SetFont(font.source->Face(11 + i));
    dc.DrawString(kCardBody[i % 4], 3.3 * i, 20 + 21.7 * i);
  }
  dc.DrawRoundedRectangle(420, 20, 300, 200, 40);
  (void)dc.Clip();
  for (int i = 0; i < 10; ++i) {
    const double* c = colours[(i + 2) % 5];
    dc.SetRGBA(c[0], c[1], c[2], c[3]);
    dc.SetFont(font.source->Face(12 + i % 3));
    dc.DrawString(kCardBody[i % 4], 400.25 + 2 * i, 30 + 19.5 * i);
  }
  dc.ResetClip();
}

uint64_t PixelHash(kiv::Context& dc) {
  Hash h;
  h.Add(dc.ResizeTarget()->Data());
  return h.h;
}

// The hash of each scene's pixels after one frame and after a second one over it.
void PrintHashes(const Font& font) {
  auto print = [](const std::string& name, kiv::Context& dc) {
    std::printf("%-24s %016llx\n", name.c_str(), static_cast<unsigned long long>(PixelHash(dc)));
  };
  for (const int size : kParagraphSizes) {
    std::unique_ptr<kiv::Context> dc = NewParagraphContext(font, size);
    const std::string name = "paragraph/" + std::to_string(size);
    DrawParagraph(*dc, size);
    print(name, *dc);
    DrawParagraph(*dc, size);
    print(name + " x2", *dc);
  }
  {
    // A frame over the transparent page, and a second one drawn over the first.
    std::unique_ptr<kiv::Context> dc = NewParagraphContext(font, kTransparentSize, true);
    const std::string name = "paragraph/" + std::to_string(kTransparentSize) + "/transparent";
    DrawParagraph(*dc, kTransparentSize);
    print(name, *dc);
    DrawParagraph(*dc, kTransparentSize);
    print(name + " x2", *dc);
  }
  {
    std::unique_ptr<kiv::Context> dc = NewParagraphContext(font, kTransparentSize);
    const std::string name = "paragraph/" + std::to_string(kTransparentSize) + "/clipped";
    DrawClippedParagraph(*dc);
    print(name, *dc);
    DrawClippedParagraph(*dc);
    print(name + " x2", *dc);
  }
  for (const bool panels : {true, false}) {
    const std::string name = panels ? "cards" : "cards/text";
    std::unique_ptr<kiv::Context> cards = NewCardsContext(panels);
    DrawCards(*cards, font, panels);
    print(name, *cards);
    DrawCards(*cards, font, panels);
    print(name + " x2", *cards);
  }
  {
    std::unique_ptr<kiv::Context> dc = NewMixedFacesContext();
    DrawMixedFaces(*dc, font);
    print("mixed_faces", *dc);
    DrawMixedFaces(*dc, font);
    print("mixed_faces x2", *dc);
  }
  std::unique_ptr<kiv::Context> mixed = kiv::NewContext(800, 260);
  DrawMixed(*mixed, font);
  print("mixed", *mixed);
  DrawMixed(*mixed, font);
  print("mixed x2", *mixed);
}

// Whether the command line asks for the pixel hashes instead of timings.
bool WantsHash(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hash") == 0) return true;
  }
  return false;
}

void BM_CairoCards(benchmark::State& state, bool panels) {
  const Font* font = LoadFont();
  if (font == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  CairoText c(*font, 800, 480);
  if (!panels) {
    cairo_set_source_rgba(c.cr, 0.96, 0.96, 0.98, 1);
    cairo_paint(c.cr);
  }
  for (auto _ : state) {
    for (int i = 0; i < 12; ++i) {
      const double x = 12 + (i % 3) * (kCardW + 12), y = 10 + (i / 3) * (kCardH + 8);
      if (panels) {
        CairoRoundedRectangle(c.cr, x, y, kCardW, kCardH, 10);
        cairo_set_source_rgba(c.cr, 0.96, 0.96, 0.98, 1);
        cairo_fill(c.cr);
      }
      cairo_set_source_rgba(c.cr, 0.1, 0.1, 0.2, 1);
      cairo_set_font_size(c.cr, 16);
      cairo_move_to(c.cr, x + 12, y + 24);
      cairo_show_text(c.cr, ("Card title " + std::to_string(i)).c_str());
      cairo_set_source_rgba(c.cr, 0.3, 0.3, 0.35, 1);
      cairo_set_font_size(c.cr, 12);
      for (int l = 0; l < 4; ++l) {
        cairo_move_to(c.cr, x + 12, y + 46 + 16 * l);
        cairo_show_text(c.cr, kCardBody[l]);
      }
    }
    cairo_surface_flush(c.surface);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsHash(argc, argv)) {
    if (PrintMaskHashes() != 0) return 1;
    PrintHashes(*LoadFont());
    return 0;
  }
  std::vector<std::string> cases;
  for (const int size : kMaskSizes) {
    const std::string name = "mask/" + std::to_string(size);
    cases.push_back(name);
    benchmark::RegisterBenchmark(("kiv/" + name).c_str(), BM_KivMask, size)
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark(("freetype/" + name).c_str(), BM_FreeType, size, true)
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime();
  }
  for (const int size : kMaskSizes) {
    const std::string name = "mask/" + std::to_string(size) + "/load";
    cases.push_back(name);
    benchmark::RegisterBenchmark(("kiv/" + name).c_str(), BM_KivOutline, size)
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark(("freetype/" + name).c_str(), BM_FreeType, size, false)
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
  std::vector<std::string> scenes;
  for (const int size : kParagraphSizes) {
    const std::string name = "paragraph/" + std::to_string(size);
    scenes.push_back(name);
    benchmark::RegisterBenchmark(("kiv/" + name).c_str(), BM_KivParagraph, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("cairo/" + name).c_str(), BM_CairoParagraph, size)
        ->Unit(benchmark::kMillisecond);
  }
  using Scene = void (*)(benchmark::State&);
  const auto addScene = [&](const std::string& name, Scene kiv, Scene cairo) {
    scenes.push_back(name);
    benchmark::RegisterBenchmark(("kiv/" + name).c_str(), kiv)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("cairo/" + name).c_str(), cairo)->Unit(benchmark::kMillisecond);
  };
  const std::string paragraph = "paragraph/" + std::to_string(kTransparentSize);
  addScene(paragraph + "/transparent", BM_KivTransparentParagraph, BM_CairoTransparentParagraph);
  addScene(paragraph + "/clipped", BM_KivClippedParagraph, BM_CairoClippedParagraph);
  addScene("mixed_faces", BM_KivMixedFaces, BM_CairoMixedFaces);
  for (const bool panels : {true, false}) {
    const std::string name = panels ? "cards" : "cards/text";
    scenes.push_back(name);
    benchmark::RegisterBenchmark(("kiv/" + name).c_str(), BM_KivCards, panels)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("cairo/" + name).c_str(), BM_CairoCards, panels)
        ->Unit(benchmark::kMillisecond);
  }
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
  reporter.PrintRatios(scenes, "kiv", "cairo", "ms");
  return 0;
}
