// The text pipelines drawn on a device inside the accelerator's pass: atlases and pages,
// many quads, pipeline life. Their accuracy against the outlines is reference_test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kiv/internal/gpu/glyph_mask_engine.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/msdf_text_engine.h"
#include "kiv/internal/gpu/path_pass_testing.h"
#include "kiv/internal/gpu/text_data.h"
#include "kiv/internal/gpu/text_pipeline.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"

namespace kiv::internal::gpu {
namespace {

using testing::Image;
using text::testing::kDejaVuSans;

// Side of the square target in pixels. The pass, the layout calls, the projection and the
// reference images share it, so that their pixels line up.
constexpr uint32_t kSize = 256;

// Unwraps a result. An error is recorded as a non-fatal failure and gives null, so the test runs
// on and callers have to cope with a null object.
template <class T>
std::shared_ptr<T> must(base::Result<std::shared_ptr<T>> r) {
  if (!r) ADD_FAILURE() << r.error().Message();
  return r ? *r : nullptr;
}

// Fixture that takes laid-out batches to an image: the Draw helpers ready the pipeline and the
// engine's textures, pack the batches into buffers and bind groups, and render them through pass_.
class TextGPUTest : public testing::GPUTest {
 protected:
  void SetUp() override {
    testing::GPUTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the device is used.
    if (IsSkipped() || HasFatalFailure()) return;
    KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
    source_ = text::testing::LoadFont(kDejaVuSans);
    ASSERT_NE(source_, nullptr);
    pass_ = std::make_unique<testing::PathPass>(Device(), kSize, kSize);
  }

  std::shared_ptr<strova::Buffer> Buffer(std::span<const uint8_t> bytes,
                                         strova::BufferUsage usage) {
    // At least 4 bytes, so that an empty span still gets a buffer of non-zero size. CopyDst is
    // added because the bytes arrive through the queue's WriteBuffer.
    const strova::BufferDescriptor d{"test_text_buffer", std::max<uint64_t>(bytes.size(), 4),
                                     usage | strova::BufferUsageCopyDst, false};
    auto buf = must(Device()->CreateBuffer(&d));
    if (buf && !bytes.empty()) {
      EXPECT_TRUE(Queue()->WriteBuffer(buf, 0, bytes));
    }
    buffers_.push_back(buf);  // bind groups do not keep their buffers alive
    return buf;
  }

  // Group 0 of a text batch: its uniform, the atlas view and the sampler.
  std::shared_ptr<strova::BindGroup> Group(const std::shared_ptr<strova::BindGroupLayout>& layout,
                                           std::span<const uint8_t> uniform,
                                           const std::shared_ptr<strova::TextureView>& view,
                                           const std::shared_ptr<strova::Sampler>& sampler) {
    // The binding numbers have to match createTextUniformLayout: 0 uniform, 1 texture, 2 sampler.
    strova::BindGroupEntry u, t, s;
    u.Binding = 0;
    u.Buffer = Buffer(uniform, strova::BufferUsageUniform);
    t.Binding = 1;
    t.TextureView = view;
    s.Binding = 2;
    s.Sampler = sampler;
    const strova::BindGroupDescriptor d{"test_text_bind", layout, {u, t, s}};
    return must(Device()->CreateBindGroup(&d));
  }

  // The batches drawn as the session draws them: one shared vertex and index buffer, a
  // draw call per batch.
  template <class Batch, class Pipeline, class Resources, class MakeGroup>
  Image Draw(Pipeline& pipeline, const std::vector<Batch>& batches, Resources res,
             const MakeGroup& makeGroup) {
    using Quad = typename decltype(Batch::Quads)::value_type;
    std::vector<Quad> quads;
    // Counted in indices, not bytes. Batches of 9 and 3 quads give the draws (0, 54) and (54, 18).
    uint32_t offset = 0;
    for (const Batch& b : batches) {
      quads.insert(quads.end(), b.Quads.begin(), b.Quads.end());
      const auto count = static_cast<uint32_t>(6 * b.Quads.size());
      // The index data below numbers the quads across all batches, so a batch needs just its index
      // range and no vertex offset.
      res.drawCalls.push_back({offset, count, makeGroup(b)});
      offset += count;
    }
    std::vector<uint8_t> verts;
    if constexpr (std::is_same_v<Quad, TextQuad>) {
      verts = buildTextVertexData(quads);
    } else {
      verts = buildGlyphMaskVertexData(quads);
    }
    res.vertBuf = Buffer(verts, strova::BufferUsageVertex);
    res.idxBuf = Buffer(buildTextIndexData(quads.size()), strova::BufferUsageIndex);
    const auto clip = pass_->ClipGroup(NoClipParams);
    return pass_->Render(
        [&](strova::RenderPassEncoder& pass) { pipeline.RecordDraws(pass, &res, clip); });
  }

  Image DrawMSDF(GPUTextEngine& engine, const std::vector<TextBatch>& batches) {
    MSDFTextPipeline pipeline(Device(), Queue());
    // Set before the pipeline is ensured, so that it is built at once against the layout of the
    // clip group that Draw binds.
    pipeline.clipBindLayout = pass_->ClipLayout();
    EXPECT_TRUE(pipeline.ensurePipelineWithStencil());
    // Runs before Draw, whose bind groups ask the engine for its atlas views.
    EXPECT_TRUE(engine.SyncAtlasTextures(*Device(), *Queue()));
    return Draw(pipeline, batches, textFrameResources{}, [&](const TextBatch& b) {
      const auto u = makeTextUniform(b.Color, b.Transform, b.PxRange, b.AtlasSize);
      return Group(pipeline.uniformLayout, u, engine.AtlasTextureView(b.AtlasIndex),
                   pipeline.sampler);
    });
  }

  Image DrawGlyphMasks(GlyphMaskEngine& engine, const std::vector<GlyphMaskBatch>& batches) {
    GlyphMaskPipeline pipeline(Device(), Queue());
    pipeline.clipBindLayout = pass_->ClipLayout();
    // Has to come before Draw as well, since the bind groups use the uniformLayout and sampler
    // created here.
    EXPECT_TRUE(pipeline.ensurePipelineWithStencil());
    EXPECT_TRUE(engine.SyncAtlasTextures(*Device(), *Queue()));
    return Draw(pipeline, batches, glyphMaskFrameResources{}, [&](const GlyphMaskBatch& b) {
      const auto u = makeGlyphMaskUniform(b.Transform, b.Color);
      return Group(pipeline.uniformLayout, u, engine.PageTextureView(b.AtlasPageIndex),
                   pipeline.sampler);
    });
  }

  std::string Name(const std::string& what) const { return what + "_" + GetParam().name; }

  std::shared_ptr<text::FontSource> source_;
  std::unique_ptr<testing::PathPass> pass_;
  std::vector<std::shared_ptr<strova::Buffer>> buffers_;
};

// Glyphs on a second MSDF atlas and masks on a second page draw from their own textures:
// with two small atlases (or pages) the run still matches its outlines.
TEST_P(TextGPUTest, GlyphsOnASecondAtlasAndPage) {
  const kiv::RGBA black{0, 0, 0, 1};
  auto face = source_->Face(14), large = source_->Face(20);
  // Same origin (4, 60) and identity transform as the LayoutText calls below; a different one
  // would shift the outlines and spoil the overlap.
  auto ref = [&](std::string_view s, const text::Face& f) {
    return testing::CairoFill(kSize, kSize, testing::RunOutline(f, s, 4, 60, {}),
                              kiv::FillRule::NonZero, black);
  };
  // 256-pixel atlases hold 9 fields; 64-pixel pages about 16 capitals of 20 pixels.
  const std::string twelve = "ABCDEFGHIJKL", all = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

  // Three 64-pixel fields with padding fit across 256 pixels, but a fourth does not, since 4 × 64
  // already fills the width. Twelve letters therefore split into 9 and 3.
  GPUTextEngine msdf({.Size = 256, .GlyphSize = 64, .Padding = 2, .MaxAtlases = 2});
  auto textBatches = msdf.LayoutText(face.get(), twelve, kSize, kSize, 4, 60, black, {}, 1);
  ASSERT_TRUE(textBatches.has_value());
  // Without a second batch the overlap check could pass and prove nothing about the second atlas.
  ASSERT_EQ(textBatches->size(), 2u);
  const Image fromAtlases = DrawMSDF(msdf, *textBatches);
  testing::WritePNG(Name("msdf_second_atlas"), fromAtlases);
  EXPECT_GE(testing::IoU(fromAtlases, ref(twelve, *face)), 0.9);

  // MaxEntries is well above the 26 letters, so it is the page size that forces the second page.
  GlyphMaskEngine masks({.Size = 64, .Padding = 1, .MaxAtlases = 2, .MaxEntries = 100},
                        text::LCDLayoutNone);
  auto maskBatches = masks.LayoutText(large.get(), all, kSize, kSize, 4, 60, black, {}, 1);
  ASSERT_TRUE(maskBatches.has_value());
  ASSERT_EQ(maskBatches->size(), 2u);
  const Image fromPages = DrawGlyphMasks(masks, *maskBatches);
  testing::WritePNG(Name("glyph_mask_second_page"), fromPages);
  EXPECT_GE(testing::IoU(fromPages, ref(all, *large)), 0.85);
}

// 20,000 quads in one draw: the last ones come from their own vertices, where 16-bit
// indices would have wrapped back to the first quads (all drawn off the target).
TEST_P(TextGPUTest, TwentyThousandQuadsInOneDraw) {
  GlyphMaskPipeline pipeline(Device(), Queue());
  pipeline.clipBindLayout = pass_->ClipLayout();
  ASSERT_TRUE(pipeline.ensurePipelineWithStencil());
  AtlasTextures page({"test atlas", "test_atlas", proxel::TextureFormat::R8Unorm, 1});
  // Full coverage over the whole page, so a quad's pixels take the uniform colour whichever texels
  // it samples.
  const std::vector<uint8_t> solid(64 * 64, 255);
  ASSERT_TRUE(page.Upload(*Device(), *Queue(), 0, solid, 64));

  std::vector<GlyphMaskQuad> quads(20000,
                                   GlyphMaskQuad{-8, -8, -4, -4, 0.25f, 0.25f, 0.75f, 0.75f});
  // The last 3,616 quads tile the target's top rows, 4 × 4 pixels each.
  for (size_t i = 16384; i < quads.size(); ++i) {
    const auto k = static_cast<float>(i - 16384);
    // 64 quads a row: k = 65 gives x = 4, y = 4. The first quad here, 16384, starts at vertex
    // 65536, which 16 bits would turn into vertex 0.
    const float x = std::fmod(k, 64.0f) * 4, y = std::floor(k / 64.0f) * 4;
    quads[i] = {x, y, x + 4, y + 4, 0.25f, 0.25f, 0.75f, 0.75f};
  }
  glyphMaskFrameResources res;
  res.vertBuf = Buffer(buildGlyphMaskVertexData(quads), strova::BufferUsageVertex);
  res.idxBuf = Buffer(buildGlyphMaskIndexData(quads.size()), strova::BufferUsageIndex);
  // The quads are already in target pixels, so the projection alone is the transform. The colour
  // is opaque green, hence the checks of channel 1 below.
  const auto u = makeGlyphMaskUniform(projectTransform(kSize, kSize, {}), {0, 1, 0, 1});
  res.drawCalls.push_back({0, static_cast<uint32_t>(6 * quads.size()),
                           Group(pipeline.uniformLayout, u, page.View(0), pipeline.sampler)});
  const auto clip = pass_->ClipGroup(NoClipParams);
  const Image out = pass_->Render(
      [&](strova::RenderPassEncoder& pass) { pipeline.RecordDraws(pass, &res, clip); });
  testing::WritePNG(Name("twenty_thousand_quads"), out);
  // 3,616 quads: 56 full rows of 64 quads and 32 more, 4 pixels high each.
  EXPECT_EQ(out.At(1, 1)[1], 255);
  // Pixel (254, 222) lies in the last quad of the last full row, which covers 252 to 255 across
  // and 220 to 223 down.
  EXPECT_EQ(out.At(kSize - 2, 4 * 56 - 2)[1], 255);
  // Pixel (125, 225) lies in quad 19,999, the very last one.
  EXPECT_EQ(out.At(4 * 31 + 1, 4 * 56 + 1)[1], 255);
  // One quad further right nothing was drawn, so the alpha is still 0.
  EXPECT_EQ(out.At(4 * 32 + 1, 4 * 56 + 1)[3], 0);
}

// Building, rebuilding for the clip layout and releasing the pipelines, LCD included.
TEST_P(TextGPUTest, PipelinesBuildRebuildAndRelease) {
  MSDFTextPipeline msdf(Device(), Queue());
  // With no clip layout set, the pipeline gets a clip layout of its own, which leaves
  // pipeLayoutHasClip false.
  ASSERT_TRUE(msdf.ensurePipelineWithStencil());
  EXPECT_FALSE(msdf.pipeLayoutHasClip);
  const auto sampler = msdf.sampler;
  msdf.clipBindLayout = pass_->ClipLayout();
  // The clip layout is there now and the flag is false, so this call tears the pipelines down and
  // builds them again.
  ASSERT_TRUE(msdf.ensurePipelineWithStencil());
  EXPECT_TRUE(msdf.pipeLayoutHasClip);
  EXPECT_EQ(msdf.sampler, sampler);  // the rebuild keeps the sampler
  EXPECT_NE(msdf.pipeline, nullptr);
  msdf.Destroy();
  // The second call finds null members and has nothing to release.
  msdf.Destroy();
  EXPECT_EQ(msdf.pipelineWithStencil, nullptr);
  EXPECT_EQ(msdf.sampler, nullptr);

  GlyphMaskPipeline masks(Device(), Queue());
  masks.clipBindLayout = pass_->ClipLayout();
  // LCD comes first on purpose of coverage: it has to create the shared objects itself, and the
  // grayscale call then reuses them.
  ASSERT_TRUE(masks.ensureLCDPipelineWithStencil());
  ASSERT_TRUE(masks.ensurePipelineWithStencil());
  EXPECT_TRUE(masks.lcdPipeLayoutHasClip);
  EXPECT_NE(masks.lcdPipelineWithStencil, nullptr);
  masks.Destroy();
  EXPECT_EQ(masks.lcdPipelineWithStencil, nullptr);

  MSDFTextPipeline empty(Device(), Queue());
  empty.shaderSource = "";
  auto st = empty.ensurePipelineWithStencil();
  ASSERT_FALSE(st);
  // The message comes from ensureTextObjects and passes through both callers unchanged.
  EXPECT_EQ(st.error().Message(), "msdf_text shader source is empty");
}

KIV_GPU_INSTANTIATE(TextGPUTest);

}  // namespace
}  // namespace kiv::internal::gpu
