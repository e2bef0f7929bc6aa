// One input of the font fuzz target: the bytes as a font file, loaded through the text
// package's public door and then measured, laid out and drawn every way the CPU offers.
//
// A font is untrusted: the load either refuses it with an error that says why, or
// gives a source whose faces measure and draw without crashing, hanging or reading past
// the bytes. Besides the drawing context's routes (the glyph drawer at the device size,
// outlines filled as paths under rotations, skews, flips and clips, strikes resampled),
// the glyphs go through the outline extractor, the glyph-mask rasterizer (grayscale and
// LCD), the coverage that the GPU's glyph masks upload, and the MSDF generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/context.h"
#include "kiv/context_testing.h"
#include "kiv/paint.h"
#include "kiv/text/draw.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"
#include "kiv/text/glyph_mask_rasterizer.h"
#include "kiv/text/msdf/generator.h"
#include "kiv/text/outline.h"
#include "kiv/text/text.h"

namespace kiv::fuzz {

// What a failure of the harness itself looks like: an abort the fuzzer reports.
inline void fontHarnessCheck(bool ok) {
  if (!ok) std::abort();
}

inline void FuzzFontOneInput(const uint8_t* data, size_t size) {
  auto source = text::NewFontSource(std::span<const uint8_t>(data, size));
  if (!source) {
    // A refusal names its reason.
    fontHarnessCheck(!source.error().Message().empty());
    return;
  }
  const std::shared_ptr<text::FontSource>& src = *source;
  fontHarnessCheck(!src->Name().empty());
  const std::shared_ptr<text::ParsedFont> parsed = src->Parsed();
  fontHarnessCheck(parsed != nullptr);
  (void)parsed->FullName();
  (void)parsed->UnitsPerEm();
  const int64_t numGlyphs = parsed->NumGlyphs();

  // Text with kerning pairs, a tab, characters outside the BMP and an invalid byte.
  constexpr std::string_view kStrings[] = {"AVAWTo fi", "g\tjQ@\xE2\x82\xAC", "\xF0\x9F\x98\x80 x\xFF"};

  struct faceCase {
    double size;
    text::Hinting hinting;
  };
  constexpr faceCase kFaces[] = {
      {11, text::Hinting::Full}, {16.5, text::Hinting::Vertical}, {37, text::Hinting::None}};

  std::unique_ptr<text::OutlineExtractor> extractor = text::NewOutlineExtractor();
  std::unique_ptr<text::GlyphMaskRasterizer> masks = text::NewGlyphMaskRasterizer();
  // One generator for the process, so that its band workers start once.
  static const text::msdf::Generator generator(text::msdf::Config{
      .Size = 16, .Range = 2, .AngleThreshold = std::numbers::pi / 3, .EdgeThreshold = 1.001});

  for (const faceCase& fc : kFaces) {
    const bool first = &fc == &kFaces[0];
    std::shared_ptr<text::Face> face = src->Face(fc.size, {text::WithHinting(fc.hinting)});
    fontHarnessCheck(face != nullptr);
    (void)face->Metrics();
    (void)text::CheckFace(*face, false);

    // Glyphs of the strings and a few by number: the missing glyph, the first, the last
    // and one past it.
    std::vector<text::GlyphID> gids = {0, 1, static_cast<text::GlyphID>(numGlyphs - 1),
                                       static_cast<text::GlyphID>(numGlyphs)};
    for (std::string_view s : kStrings) {
      (void)face->Advance(s);
      (void)text::Measure(s, face.get());
      face->Glyphs(s, [&](const text::Glyph& g) {
        if (gids.size() < 16) gids.push_back(g.GID);
        return true;
      });
    }

    for (size_t i = 0; i < gids.size(); ++i) {
      const text::GlyphID gid = gids[i];
      base::Result<text::GlyphOutline> outline =
          extractor->ExtractOutlineHinted(*parsed, gid, fc.hinting, fc.size);
      (void)masks->RasterizeHinted(*parsed, gid, fc.size, 0.25, 0.5, fc.hinting);
      (void)text::RasterizeGlyph(*face, gid, static_cast<int64_t>(i * 13 % 64),
                                 static_cast<int64_t>(i * 7 % 64));
      if (i % 3 == 0) {
        (void)masks->RasterizeLCD(*parsed, gid, fc.size, 0.5, 0, fc.hinting,
                                  text::DefaultLCDFilter(), text::LCDLayoutRGB);
      }
      // Fields cost the most per glyph: a few glyphs of one face.
      if (outline && first && i % 5 == 0) {
        base::Result<text::msdf::MSDF> field = generator.Generate(&*outline);
        if (field) text::msdf::ErrorCorrection(&*field, 0.1);
      }
    }

    // The context's CPU routes: upright at the device size (the glyph drawer), scaled,
    // rotated, skewed and flipped (outlines as paths, strikes resampled), clipped, and
    // upright through outlines too.
    std::unique_ptr<Context> dc = NewContext(48, 32);
    dc->SetFont(face);
    dc->SetRGBA(0.1, 0.2, 0.7, 0.9);
    (void)dc->CheckText();
    dc->DrawString(kStrings[0], 1, 20);
    dc->DrawStringAnchored(kStrings[1], 24, 16, 0.5, 0.5);
    dc->Push();
    dc->Translate(24, 16);
    dc->Rotate(std::numbers::pi / 5);
    dc->DrawString(kStrings[0], -20, 4);
    dc->Shear(0.3, 0);
    dc->Scale(-1.5, 0.75);
    dc->DrawString(kStrings[2], -10, 6);
    dc->Pop();
    dc->Push();
    dc->Scale(2, 2);
    dc->DrawString(kStrings[1], 0, 12);
    dc->Pop();
    dc->DrawCircle(24, 16, 12);
    (void)dc->Clip();
    dc->DrawString(kStrings[0], 0, 22);
    ContextTestPeer::setTextMode(*dc, TextMode::Vector);
    dc->DrawString(kStrings[1], 2, 18);
    dc->ResetClip();
    dc->DrawString(kStrings[2], 0, 30);
  }

  // At twice the device scale, through a fallback chain whose first face is limited to
  // ASCII letters and has another hinting and size.
  std::shared_ptr<text::Face> small =
      src->Face(7.25, {text::WithHinting(text::Hinting::Vertical)});
  auto letters = text::NewFilteredFace(small, {{U'A', U'Z'}, {U'a', U'z'}});
  fontHarnessCheck(letters.has_value());
  auto chain = text::NewMultiFace({*letters, src->Face(9)});
  fontHarnessCheck(chain.has_value());
  std::unique_ptr<Context> dc = NewContext(24, 16, WithDeviceScale(2));
  dc->SetFont(*chain);
  dc->DrawString(kStrings[0], 0, 12);
  dc->Rotate(-std::numbers::pi / 2);
  dc->DrawString(kStrings[1], -15, 10);

  // A closed source measures and draws nothing, and says so without crashing.
  std::shared_ptr<text::Face> kept = src->Face(12);
  src->Close();
  (void)kept->Advance(kStrings[0]);
  dc->SetFont(kept);
  dc->DrawString(kStrings[0], -15, 10);
}

}  // namespace kiv::fuzz
