// When work happens and what is drawn, one table through the public interface on the
// software backend, on Vulkan (lavapipe, validation on) and on GL: where backends accept a
// case they give the same bytes; where the software backend cannot reproduce one it refuses it by
// name when the pipeline is made.
#include <algorithm>
#include <atomic>
#include <thread>

#include "strova/conformance/draw_cases.h"
#include "strova/hal/software/forms.h"

namespace strova::conformance {
namespace {

using Bytes = std::vector<uint8_t>;
using hal::software::Form;
using hal::software::FormWGSL;

// Leaves `var` holding the result itself, so its value is read as `*var`. It expands to two
// statements, so it needs a braced scope and a name not yet used there. The enclosing function
// must return a type that takes std::unexpected; lambdas using it spell out their return type,
// since their returns would otherwise deduce different types.
#define TRY(var, expr)                                     \
  auto var = (expr);                                       \
  if (!var) return std::unexpected(var.error())

// Helpers that turn a case into bytes: make layouts and a pipeline, fill buffers or textures, bind
// them, then Render. Those that return a Result pass errors on to Table, which needs them as
// values to check that the software backend refuses a case with the right message.
class SoftwareCasesTest : public DrawConformanceTest {
 protected:
  // The software backend goes by the value Empty in the test parameter. Table asks this to decide
  // whether a row's refusal text applies.
  bool Software() const { return GetParam().backend == proxel::Backend::Empty; }

  // Adds the copy-destination usage itself because the initial contents arrive through a queue
  // write; callers pass just the usage their case is about.
  std::shared_ptr<Buffer> Filled(uint64_t size, BufferUsage usage, uint8_t value) {
    auto b = MakeBuffer(size, usage | BufferUsageCopyDst);
    EXPECT_TRUE(device_->Queue()->WriteBuffer(b, 0, Bytes(size, value)).has_value());
    return b;
  }
  std::shared_ptr<Texture> TargetOf(TextureFormat format) {
    // CopySrc is there for reading the pixels back after the pass.
    TextureDescriptor d{"target", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, format,
                        TextureUsageRenderAttachment | TextureUsageCopySrc, {}};
    return Must(device_->CreateTexture(&d));
  }
  // A pipeline of `wgsl`'s "vs" and "fs" over `groups`, drawing into `format`.
  base::Result<std::shared_ptr<RenderPipeline>> MakePipeline(
      std::string_view wgsl, std::vector<std::shared_ptr<BindGroupLayout>> groups,
      std::vector<proxel::VertexBufferLayout> vertex, TextureFormat format = TextureFormatRGBA8Unorm,
      std::optional<proxel::BlendState> blend = std::nullopt) {
    ShaderModuleDescriptor md{"m", std::string(wgsl), {}};
    // An error in the WGSL leaves here, before a pipeline is attempted, and reaches the caller in
    // the same form as a refused pipeline.
    TRY(module, device_->CreateShaderModule(&md));
    RenderPipelineDescriptor d;
    d.Layout = Layout(std::move(groups));
    d.Vertex = {*module, "vs", std::move(vertex)};
    // One colour target with all channels written. Without a `blend` the fragment's output
    // replaces what is there.
    d.Fragment = FragmentState{*module, "fs", {{format, blend, proxel::ColorWriteMask::All}}};
    // Returned unwrapped: for rows with a refusal text, the error made here is the expected
    // outcome.
    return device_->CreateRenderPipeline(&d);
  }
  // One pass on a fresh `format` target cleared to `clear`, then its bytes.
  base::Result<Bytes> Render(TextureFormat format, proxel::Color clear,
                             const std::function<void(RenderPassEncoder&)>& record) {
    auto target = TargetOf(format);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp;
    // No resolve target. Store is needed as well as Clear, since the pixels are read after the
    // pass has ended.
    rp.ColorAttachments.push_back({View(target), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, clear});
    TRY(pass, enc->BeginRenderPass(&rp));
    // Draws are recorded between the beginning and the end of the pass. The callback must not end
    // the pass itself, as that happens on the next line.
    record(**pass);
    TRY(end, (*pass)->End());
    TRY(cb, enc->Finish());
    // Encoding alone draws nothing, so the submission has to come before the read-back below.
    TRY(submitted, device_->Queue()->Submit({*cb}));
    return ReadTexture(target);
  }
  std::shared_ptr<BindGroup> UniformGroup(const std::shared_ptr<BindGroupLayout>& layout, std::vector<float> values) {
    // Four bytes per float: a colour of four values makes a 16-byte buffer, the quad's eight
    // values make 32.
    auto b = MakeBuffer(values.size() * 4, BufferUsageUniform | BufferUsageCopyDst);
    EXPECT_TRUE(device_->Queue()
                    ->WriteBuffer(b, 0, std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4))
                    .has_value());
    return Group(layout, b, 0, 0);
  }
  // A kWidth x kHeight sampled texture of `format` holding `texels`.
  std::shared_ptr<Texture> Source(TextureFormat format, const Bytes& texels, uint32_t w = kWidth,
                                  uint32_t h = kHeight) {
    TextureDescriptor d{"src", {w, h, 1}, 1, 1, TextureDimension2D, format,
                        TextureUsageTextureBinding | TextureUsageCopyDst, {}};
    auto t = Must(device_->CreateTexture(&d));
    ImageCopyTexture dst{t, 0, {}, {}};
    // The row length assumes four bytes per texel, so `format` must be of that size and `texels`
    // must hold w * h * 4 bytes. The 3 x 1 source, for instance, has one row of 12 bytes.
    ImageDataLayout layout{0, w * 4, h};
    Extent3D size{w, h, 1};
    EXPECT_TRUE(device_->Queue()->WriteTexture(&dst, texels, &layout, &size).has_value());
    return t;
  }
  std::shared_ptr<BindGroup> SampleGroup(const std::shared_ptr<BindGroupLayout>& layout,
                                         const std::shared_ptr<Texture>& t, proxel::FilterMode filter,
                                         proxel::AddressMode mode = proxel::AddressMode::ClampToEdge) {
    SamplerDescriptor sd;
    // One filter for both directions, so a case gets the filter it asked for whether its texture
    // is enlarged or shrunk.
    sd.MagFilter = sd.MinFilter = filter;
    sd.AddressModeU = sd.AddressModeV = sd.AddressModeW = mode;
    sd.LodMaxClamp = 32;
    BindGroupEntry se, te;
    // The sampler goes at binding 0 and the texture view at binding 1. The layout passed in and
    // the shader's declarations must use the same numbers.
    se.Binding = 0, se.Sampler = Must(device_->CreateSampler(&sd));
    te.Binding = 1, te.TextureView = View(t);
    BindGroupDescriptor gd{"g", layout, {se, te}};
    return Must(device_->CreateBindGroup(&gd));
  }
  // The framework's textured quad of `texels` (kWidth x kHeight) at pixel rectangle `rect`
  // of a `format` target cleared to `clear`, with `opacity`, straight or premultiplied.
  base::Result<Bytes> Quad(TextureFormat format, const Bytes& texels, std::array<float, 4> rect, float opacity,
                           bool premultiplied, std::optional<proxel::BlendState> blend, proxel::Color clear) {
    // Group 0 carries the quad's parameters and is visible to both stages; group 1 carries the
    // sampler and texture. The order must match the layouts given to the pipeline and the two
    // SetBindGroup calls below.
    auto uniform = GroupLayout({UniformEntry(false, ShaderStageVertex | ShaderStageFragment)});
    auto sampled = SampleLayout();
    TRY(pipeline, MakePipeline(FormWGSL(Form::TexturedQuad), {uniform, sampled}, {}, format, blend));
    // Eight floats in the order the shader reads them: the rectangle as x, y, width, height, then
    // the target's size in pixels, the opacity, and 1 or 0 for premultiplied. {2, 1, 4, 2}
    // therefore covers columns 2 to 5 of rows 1 and 2.
    auto u = UniformGroup(uniform, {rect[0], rect[1], rect[2], rect[3], kWidth, kHeight, opacity,
                                    premultiplied ? 1.0f : 0.0f});
    // The source stays RGBA8Unorm whatever the target's format is, so drawing into a BGRA target
    // must swap red and blue.
    auto t = SampleGroup(sampled, Source(TextureFormatRGBA8Unorm, texels), proxel::FilterMode::Nearest);
    return Render(format, clear, [&](RenderPassEncoder& p) {
      p.SetPipeline(*pipeline);
      p.SetBindGroup(0, u);
      p.SetBindGroup(1, t);
      // Six vertices with no vertex buffer bound: the shader has to work out the corners of both
      // triangles from the vertex index.
      p.Draw(6, 1, 0, 0);
    });
  }
};

// Distinct texels: (x * 30, y * 60, x + y * 8, 255 - x).
Bytes Distinct() {
  Bytes b;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Neighbouring columns differ by 30 in red and neighbouring rows by 60 in green, far beyond
      // the one level Table tolerates, so a shifted or flipped copy fails. On the 8 x 4 target the
      // largest values are 210, 180 and 31, which fit in a byte and stay below the smallest alpha,
      // 248.
      b.insert(b.end(), {static_cast<uint8_t>(x * 30), static_cast<uint8_t>(y * 60), static_cast<uint8_t>(x + y * 8),
                         static_cast<uint8_t>(255 - x)});
    }
  }
  return b;
}

// `rgba` over every pixel, each texel's red and blue swapped when `bgra`.
Bytes Fill(std::array<uint8_t, 4> rgba, bool bgra = false) {
  // Swaps the function's own copy of the four bytes. {255, 102, 0, 255} becomes 0, 102, 255, 255,
  // the order in which a BGRA target stores that colour.
  if (bgra) std::swap(rgba[0], rgba[2]);
  Bytes b;
  for (uint32_t i = 0; i < kWidth * kHeight; ++i) b.insert(b.end(), rgba.begin(), rgba.end());
  return b;
}

// Works on its own copy, so the argument survives. Writing the bound as i + 3 < size avoids
// unsigned wrap-around on an empty vector and leaves an incomplete last texel alone.
Bytes Swizzled(Bytes b) {
  for (size_t i = 0; i + 3 < b.size(); i += 4) std::swap(b[i], b[i + 2]);
  return b;
}

// Runs the rows in order on one device per backend. A fatal check ends the table for that backend,
// while differing bytes are recorded and the next row still runs.
TEST_P(SoftwareCasesTest, Table) {
  // Source plus destination times (1 - source alpha), for colours already multiplied by alpha.
  // White at 0.4 over opaque black gives 0.4 in each colour, which is 102, and 0.4 + 0.6 = 1 in
  // alpha, which is 255.
  const proxel::BlendComponent over{proxel::BlendFactor::One, proxel::BlendFactor::OneMinusSrcAlpha,
                                    proxel::BlendOperation::Add};
  const proxel::BlendState premultipliedOver{over, over};
  struct Case {
    std::string_view name;
    // Called from the loop below and not while the table is built. The lambdas capture by
    // reference, so they must not outlive this function.
    std::function<base::Result<Bytes>()> run;
    // Evaluated while the table is built; rows that need loops for it use a lambda called on the
    // spot.
    Bytes want;
    // Part of the error message the software backend must give. The other backends ignore it and
    // must produce `want`.
    std::string_view softwareRefusal = {};  // empty: the software backend draws it too
  };
  const std::vector<Case> cases = {
      {"a copy encoded before a write of its source, submitted after it, sees the write",
       [&]() -> base::Result<Bytes> {
         auto src = Filled(16, BufferUsageCopySrc, 1);
         auto dst = Filled(16, BufferUsageMapRead, 0);
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         // Recorded while the source still holds 1. Copying the bytes at this point, or taking a
         // snapshot of them, would give 1 instead of the expected 2.
         enc->CopyBufferToBuffer(src, 0, dst, 0, 16);
         TRY(cb, enc->Finish());
         // Goes to the queue after the encoder is finished but before the submission, so in queue
         // order it precedes the copy.
         TRY(written, device_->Queue()->WriteBuffer(src, 0, Bytes(16, 2)));
         TRY(submitted, device_->Queue()->Submit({*cb}));
         return Read(dst, 16);
       },
       Bytes(16, 2)},
      {"what is never submitted never happens",
       [&]() -> base::Result<Bytes> {
         auto src = Filled(16, BufferUsageCopySrc, 1);
         // 7 differs both from the source's 1 and from zero, so an executed copy and a wiped
         // buffer would each show.
         auto dst = Filled(16, BufferUsageMapRead, 7);
         auto target = TargetOf(TextureFormatRGBA8Unorm);
         // Records a copy and a clear to white, both of which would leave a visible trace. It is
         // used on two encoders, so neither way of dropping recorded work may have an effect.
         auto record = [&](CommandEncoder& enc) -> base::Status {
           enc.CopyBufferToBuffer(src, 0, dst, 0, 16);
           RenderPassDescriptor rp;
           rp.ColorAttachments.push_back(
               {View(target), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {1, 1, 1, 1}});
           TRY(pass, enc.BeginRenderPass(&rp));
           return (*pass)->End();
         };
         auto finished = Must(device_->CreateCommandEncoder(nullptr));
         TRY(a, record(*finished));
         TRY(cb, finished->Finish());  // never submitted
         auto abandoned = Must(device_->CreateCommandEncoder(nullptr));
         TRY(b, record(*abandoned));  // never finished
         // Lets go of the encoder before the results are read, so that work set off by releasing
         // it would be seen as well.
         abandoned.reset();
         Bytes got = Read(dst, 16);
         const Bytes pixels = ReadTexture(target);
         // Joins both results into one: 16 buffer bytes, then the pixels. The target was never
         // drawn to, and WebGPU textures start as zeros, hence the 7s followed by zeros in the
         // expected bytes.
         got.insert(got.end(), pixels.begin(), pixels.end());
         return got;
       },
       [] {
         Bytes b(16, 7);
         b.resize(16 + kWidth * kHeight * 4, 0);
         return b;
       }()},
      {"eight threads encoding, submitting and reading back on one device",
       [&]() -> base::Result<Bytes> {
         // 8 x 30 = 240 rounds, and t * kRounds + i runs from 0 to 239. Each round thus has its
         // own byte value, and data from another thread or an earlier round does not match.
         constexpr int kThreads = 8, kRounds = 30;
         std::vector<std::shared_ptr<Buffer>> srcs, dsts;
         for (int t = 0; t < kThreads; ++t) {
           // Every thread gets its own source and destination, so the threads share the device and
           // its queue but no buffer contents.
           srcs.push_back(Filled(64, BufferUsageCopySrc, 0));
           dsts.push_back(Filled(64, BufferUsageMapRead, 0));
         }
         // Counted from all threads at once, hence atomic. The threads report through this number
         // instead of using test assertions.
         std::atomic<int> wrong{0};
         std::vector<std::thread> threads;
         for (int t = 0; t < kThreads; ++t) {
           // `t` is captured by value because the loop goes on changing it; the vectors and the
           // counter are shared by reference.
           threads.emplace_back([&, t] {
             for (int i = 0; i < kRounds; ++i) {
               const Bytes value(64, static_cast<uint8_t>(t * kRounds + i));
               auto enc = device_->CreateCommandEncoder(nullptr);
               if (!enc || !device_->Queue()->WriteBuffer(srcs[t], 0, value)) {
                 ++wrong;
                 continue;
               }
               (*enc)->CopyBufferToBuffer(srcs[t], 0, dsts[t], 0, 64);
               auto cb = (*enc)->Finish();
               Bytes got(64);
               // Submission must come before the read, and the short-circuiting order ensures it.
               // A round adds at most one to the count, whichever step fails.
               if (!cb || !device_->Queue()->Submit({*cb}) || !device_->Queue()->ReadBuffer(dsts[t], 0, got) ||
                   got != value) {
                 ++wrong;
               }
             }
           });
         }
         // Must happen before the function returns: the threads hold references to its locals, and
         // destroying a joinable std::thread terminates the program.
         for (auto& th : threads) th.join();
         // Bytes are compared within one level: a single wrong read-back must fail too.
         return Bytes{static_cast<uint8_t>(std::min(wrong.load() * 10, 255))};
       },
       Bytes{0}},
      {"a colour from a bound buffer",
       [&]() -> base::Result<Bytes> {
         auto bgl = GroupLayout({UniformEntry()});
         TRY(pipeline, MakePipeline(kUniformColourShader, {bgl},
                                    {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}));
         // 0.2, 0.4 and 0.6 times 255 are exactly 51, 102 and 153, so the expected bytes involve
         // no rounding.
         auto group = UniformGroup(bgl, {0.2f, 0.4f, 0.6f, 1});
         // A single triangle reaching to 3 on both axes covers the whole target, so there is no
         // inner edge on which backends could differ.
         auto vb = Vertices(kFullScreen);
         return Render(TextureFormatRGBA8Unorm, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetBindGroup(0, group);
           p.SetVertexBuffer(0, vb, 0);
           p.Draw(3, 1, 0, 0);
         });
       },
       Fill({51, 102, 153, 255})},
      {"a colour from the vertices, into BGRA",
       [&]() -> base::Result<Bytes> {
         TRY(pipeline, MakePipeline(FormWGSL(Form::VertexColour), {},
                                    {{24,
                                      proxel::VertexStepMode::Vertex,
                                      {{proxel::VertexFormat::Float32x2, 0, 0}, {proxel::VertexFormat::Float32x4, 8, 1}}}},
                                    TextureFormatBGRA8Unorm));
         // The whole target in one colour per vertex, all three the same: no rounding of
         // interpolation can differ.
         std::vector<float> v;
         for (float xy : {-1.0f, -1.0f, 3.0f, -1.0f, -1.0f, 3.0f}) v.push_back(xy);
         std::vector<float> data;
         // Interleaves each position with its colour: six floats, or 24 bytes, per vertex, with
         // the colour at byte 8. This must match the stride and offsets given to the pipeline
         // above.
         for (int i = 0; i < 3; ++i) data.insert(data.end(), {v[2 * i], v[2 * i + 1], 1, 0.4f, 0, 1});
         auto vb = Vertices(data);
         return Render(TextureFormatBGRA8Unorm, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetVertexBuffer(0, vb, 0);
           p.Draw(3, 1, 0, 0);
         });
       },
       Fill({255, 102, 0, 255}, true)},
      {"a constant colour",
       [&]() -> base::Result<Bytes> {
         // On the software backend the row ends here: making the pipeline fails and TRY returns
         // the error before anything is drawn.
         TRY(pipeline, MakePipeline(R"(
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 1.0, 1.0); }
)",
                                    {}, {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}));
         auto vb = Vertices(kFullScreen);
         return Render(TextureFormatRGBA8Unorm, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetVertexBuffer(0, vb, 0);
           p.Draw(3, 1, 0, 0);
         });
       },
       Fill({255, 0, 255, 255}), "the shaders compute none of the forms this backend draws"},
      {"texture coordinates worked on in the shader",
       [&]() -> base::Result<Bytes> {
         std::string wgsl(kStretchShader);
         // 26 is the length of the text being replaced. If the shader no longer contained it, find
         // would return npos and replace would throw std::out_of_range.
         wgsl.replace(wgsl.find("textureSample(t, s, in.uv)"), 26, "textureSample(t, s, in.uv * 2.0)");
         auto bgl = SampleLayout();
         TRY(pipeline, MakePipeline(wgsl, {bgl}, {}));
         // Repeat is needed because the doubled coordinates run up to 2; clamping would smear the
         // edge texels over the rest.
         auto group = SampleGroup(bgl, QuadTexture(), proxel::FilterMode::Nearest, proxel::AddressMode::Repeat);
         return Render(TextureFormatRGBA8Unorm, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetBindGroup(0, group);
           p.Draw(3, 1, 0, 0);
         });
       },
       // The 2 x 2 texture twice across and down: each texel over a 2 x 1 block.
       [&] {
         Bytes b;
         for (uint32_t y = 0; y < kHeight; ++y) {
           for (uint32_t x = 0; x < kWidth; ++x) {
             // Rows alternate every pixel and columns every two. At x = 5, y = 1 this is 1 * 2 + 2
             // % 2 = 2, the first texel of the texture's second row.
             const uint32_t texel = (y % 2) * 2 + (x / 2) % 2;
             b.insert(b.end(), kQuadTexels.begin() + texel * 4, kQuadTexels.begin() + texel * 4 + 4);
           }
         }
         return b;
       }(),
       "the shaders compute none of the forms this backend draws"},
      {"a nearest stretch by a ratio that is not whole samples at pixel centres",
       [&]() -> base::Result<Bytes> {
         auto bgl = SampleLayout();
         TRY(pipeline, MakePipeline(kStretchShader, {bgl}, {}));
         auto source = Source(TextureFormatRGBA8Unorm, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}, 3, 1);
         auto group = SampleGroup(bgl, source, proxel::FilterMode::Nearest);
         return Render(TextureFormatRGBA8Unorm, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetBindGroup(0, group);
           p.Draw(3, 1, 0, 0);
         });
       },
       // Texel floor((x + 0.5) * 3 / 8): red, red, red, green, green, blue, blue, blue.
       [] {
         const std::array<uint8_t, 4> rgb[3] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
         Bytes b;
         for (uint32_t y = 0; y < kHeight; ++y) {
           for (uint32_t x = 0; x < kWidth; ++x) {
             // The same formula in whole numbers, with both sides doubled to avoid the half. x = 2
             // gives 15 / 16 = 0, x = 3 gives 21 / 16 = 1 and x = 5 gives 33 / 16 = 2.
             const auto& t = rgb[(2 * x + 1) * 3 / (2 * kWidth)];
             b.insert(b.end(), t.begin(), t.end());
           }
         }
         return b;
       }()},
      {"a linear stretch wrapping at the edges",
       [&]() -> base::Result<Bytes> {
         auto bgl = SampleLayout();
         TRY(pipeline, MakePipeline(kStretchShader, {bgl}, {}));
         // Two texels across, one down: red and blue.
         auto source = Source(TextureFormatRGBA8Unorm, {255, 0, 0, 255, 0, 0, 255, 255}, 2, 1);
         auto group = SampleGroup(bgl, source, proxel::FilterMode::Linear, proxel::AddressMode::Repeat);
         return Render(TextureFormatRGBA8Unorm, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetBindGroup(0, group);
           p.Draw(3, 1, 0, 0);
         });
       },
       // u at pixel centres is (x + 0.5) / 8; the texel coordinate 2u - 0.5 runs from
       // -0.375 to 1.375, wrapping so that both ends mix red and blue.
       [] {
         Bytes b;
         for (uint32_t y = 0; y < kHeight; ++y) {
           for (uint32_t x = 0; x < kWidth; ++x) {
             // `f` is the weight of the right-hand texel. At x = 0, t is -0.375, its floor is -1
             // and f is 0.625: the left texel is blue, wrapped round from the far end, so red is
             // 0.625, or 159, and blue 96.
             const double t = (x + 0.5) / kWidth * 2 - 0.5, f = t - std::floor(t);
             // Compared with 0 because in C++ the remainder of a negative odd number is -1; a test
             // against 1 would take that texel for an even one.
             const bool left_red = static_cast<int64_t>(std::floor(t)) % 2 == 0;
             const double red = left_red ? 1 - f : f;
             b.insert(b.end(), {static_cast<uint8_t>(std::lround(red * 255)), 0,
                                static_cast<uint8_t>(std::lround((1 - red) * 255)), 255});
           }
         }
         return b;
       }()},
      {"an sRGB target",
       [&]() -> base::Result<Bytes> {
         auto bgl = GroupLayout({UniformEntry()});
         TRY(pipeline, MakePipeline(kUniformColourShader, {bgl},
                                    {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}},
                                    TextureFormatRGBA8UnormSrgb));
         // The shader's output is linear and the target encodes it when it is written: 0.5 becomes
         // 188, not 128. Alpha is not encoded.
         auto group = UniformGroup(bgl, {0.5f, 0.5f, 0.5f, 1});
         auto vb = Vertices(kFullScreen);
         return Render(TextureFormatRGBA8UnormSrgb, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetBindGroup(0, group);
           p.SetVertexBuffer(0, vb, 0);
           p.Draw(3, 1, 0, 0);
         });
       },
       Fill({188, 188, 188, 255}), "target format RGBA8UnormSrgb: only RGBA8Unorm and BGRA8Unorm targets are written"},
      {"an RG16Float target",
       [&]() -> base::Result<Bytes> {
         auto bgl = GroupLayout({UniformEntry()});
         TRY(pipeline, MakePipeline(kUniformColourShader, {bgl},
                                    {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}},
                                    TextureFormat::RG16Float));
         // Only red and green are stored, each as a little-endian half float: 0.5 is 0x3800 and
         // 0.25 is 0x3400, giving the bytes 00 38 00 34. Fill serves here because the texel still
         // has four bytes.
         auto group = UniformGroup(bgl, {0.5f, 0.25f, 0, 1});
         auto vb = Vertices(kFullScreen);
         return Render(TextureFormat::RG16Float, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetBindGroup(0, group);
           p.SetVertexBuffer(0, vb, 0);
           p.Draw(3, 1, 0, 0);
         });
       },
       Fill({0x00, 0x38, 0x00, 0x34}), "target format RG16Float: only RGBA8Unorm and BGRA8Unorm targets are written"},
      {"an R32Float target",
       [&]() -> base::Result<Bytes> {
         auto bgl = GroupLayout({UniformEntry()});
         TRY(pipeline, MakePipeline(kUniformColourShader, {bgl},
                                    {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}},
                                    TextureFormat::R32Float));
         // Red alone is kept. 0.5 as a 32-bit float is 0x3F000000, with its low byte first in
         // memory.
         auto group = UniformGroup(bgl, {0.5f, 0.25f, 0, 1});
         auto vb = Vertices(kFullScreen);
         return Render(TextureFormat::R32Float, {0, 0, 0, 0}, [&](RenderPassEncoder& p) {
           p.SetPipeline(*pipeline);
           p.SetBindGroup(0, group);
           p.SetVertexBuffer(0, vb, 0);
           p.Draw(3, 1, 0, 0);
         });
       },
       Fill({0, 0, 0, 0x3F}), "target format R32Float: only RGBA8Unorm and BGRA8Unorm targets are written"},
      {"the framework's quad over a rectangle, straight alpha at full opacity, blended over",
       [&] {
         return Quad(TextureFormatRGBA8Unorm, Fill({255, 0, 0, 255}), {2, 1, 4, 2}, 1, false, premultipliedOver,
                     {0, 0, 1, 1});
       },
       [] {
         Bytes b = Fill({0, 0, 255, 255});
         for (uint32_t y = 1; y < 3; ++y) {
           // Eight opaque red pixels on the blue clear colour, the first of them at byte (1 * 8 +
           // 2) * 4 = 40. With full opacity nothing of the blue remains under the quad.
           for (uint32_t x = 2; x < 6; ++x) std::copy_n(std::array<uint8_t, 4>{255, 0, 0, 255}.begin(), 4, b.begin() + (y * kWidth + x) * 4);
         }
         return b;
       }()},
      {"the framework's quad at half opacity, premultiplied, over black",
       [&] { return Quad(TextureFormatRGBA8Unorm, Fill({255, 255, 255, 255}), {0, 0, kWidth, kHeight}, 0.4f, true, premultipliedOver, {0, 0, 0, 1}); },
       Fill({102, 102, 102, 255})},
      {"a texture covering its target one to one, copied",
       [&] { return Quad(TextureFormatRGBA8Unorm, Distinct(), {0, 0, kWidth, kHeight}, 1, true, std::nullopt, {0, 0, 0, 0}); },
       Distinct()},
      {"a texture covering a BGRA target one to one, swizzled",
       [&] { return Quad(TextureFormatBGRA8Unorm, Distinct(), {0, 0, kWidth, kHeight}, 1, true, std::nullopt, {0, 0, 0, 0}); },
       Swizzled(Distinct())},
      {"a texture covering its target one to one through a blend that replaces",
       [&] {
         // Source times one plus destination times zero gives the source, so the result must equal
         // that of the row drawn without a blend.
         const proxel::BlendComponent replace{proxel::BlendFactor::One, proxel::BlendFactor::Zero,
                                              proxel::BlendOperation::Add};
         return Quad(TextureFormatRGBA8Unorm, Distinct(), {0, 0, kWidth, kHeight}, 1, true,
                     proxel::BlendState{replace, replace}, {0, 0, 0, 0});
       },
       Distinct()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<Bytes> got = c.run();
    // For a row with a refusal text, success on the software backend is the failure. A newly
    // supported case therefore needs its text removed from the table, after which its bytes are
    // checked as on the other backends.
    if (Software() && !c.softwareRefusal.empty()) {
      // Fatal because the next line reads the error, which exists only when there is no value.
      ASSERT_FALSE(got.has_value()) << "drawn, not refused";
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.softwareRefusal));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Has to hold before the loop indexes both vectors by the same position.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Allows one level for differences in rounding: a value such as 0.625 * 255 = 159.375 may
      // come out as 159 or 160.
      EXPECT_LE(std::abs(int{(*got)[i]} - int{c.want[i]}), 1) << "byte " << i;
    }
  }
}

// Gives Table one run for each entry of kEveryBackend, so a row added to the table is checked on
// all of them.
INSTANTIATE_TEST_SUITE_P(Backends, SoftwareCasesTest, ::testing::ValuesIn(kEveryBackend), CaseName);

}  // namespace
}  // namespace strova::conformance
