// The rules the core checks at each call, one row per rule with a valid and an invalid
// side, run on every backend of the conformance suite (Vulkan under validation with
// synchronization validation, OpenGL on llvmpipe with GL errors failing the test, and
// software). The valid side runs to the backend (encoder flows are finished and
// submitted); the invalid side is refused at its call, naming the rule, before any
// backend sees it, so every backend gives the same verdict.
#include <cmath>
#include <limits>

#include "strova/conformance/draw_cases.h"

namespace strova::conformance {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Wraps an error as a failed Status. Helpers use it to pass on the refusal of an intermediate step
// unchanged, so the message the table later searches is the one that step gave.
base::Status StatusOf(base::Error err) { return std::unexpected(std::move(err)); }

// Drops the value of a Result and keeps only whether the call succeeded and, if not, why. Creation
// helpers return through it, so a row can judge CreateTexture, CreateSampler or
// CreateRenderPipeline by the same Status type as an encoder's verdict. When the caller passes the
// creation call directly, its Result lives only until the end of that statement.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  // `r` is const, so the error is copied here and the caller's Result stays intact.
  return r ? base::Ok() : StatusOf(r.error());
}

// Storage buffers at bindings 0 (read-write) and 1 (read-only).
constexpr std::string_view kTwoStorageShader = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@group(0) @binding(1) var<storage, read> src: array<u32>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) { out[id.x] = src[id.x] + 1u; }
)";

// The fixture turns each kind of call into one base::Status: success means accepted all the way,
// an error carries the refusal's message. Helpers whose setup step may itself be refused return
// that refusal rather than asserting, because the row may be about that step, or the backend may
// decline it. Must is kept for steps expected to succeed on both sides of a row.
class CallRules : public DrawConformanceTest {
 protected:
  // What the software backend does not support (multisampling, comparison samplers,
  // depth tests, compute, shaders outside the forms it draws) it refuses when the object
  // is created, naming why; a format whose feature the adapter does not offer (the
  // suite's device has every one it offers) is refused at texture creation: a refusal for
  // another reason on either side of a row.
  bool DeclinedByBackend(const base::Error& err) const {
    // The "software: " text counts only when the parameter's name is "Software", while the
    // missing-feature text counts on every backend. Both are matched as substrings of the message,
    // so rewording either message in the core or the backend turns skipped sides into failures.
    return (GetParam().name == "Software" && err.Message().find("software: ") != std::string::npos) ||
           err.Message().find("which the device was not created with") != std::string::npos;
  }

  // The verdict of an encoder: the first refusal it recorded at a call, or else the
  // refusal of Finish or Submit, marked as late.
  base::Status Verdict(const std::shared_ptr<CommandEncoder>& enc) {
    // The recorded error is read before Finish, since that is what separates a refusal at the call
    // from one that only shows up at Finish. With an error recorded, Finish is still called and is
    // expected to fail too; the error handed back is then the recorded one, not Finish's.
    if (std::optional<base::Error> err = enc->Core()->Error()) {
      auto cb = enc->Finish();
      if (cb) return base::Errorf("refused at the call, but Finish accepted: {}", *err);
      return StatusOf(*err);
    }
    auto cb = enc->Finish();
    // The "refused only at" wording here and below is a marker the test loop searches for. A rule
    // enforced late therefore fails its row even when the late message names the rule correctly.
    if (!cb) return base::Errorf("refused only at Finish: {}", cb.error());
    // Reaching this point means that no call recorded an error and Finish succeeded, so the
    // command buffer goes to the queue. This is how the valid side of an encoder row gets as far
    // as the backend.
    if (base::Status st = device_->Queue()->Submit({*cb}); !st) {
      return base::Errorf("refused only at Submit: {}", st.error());
    }
    return base::Ok();
  }
  // Records `record` in a render pass on a fresh RGBA8 target, ending it unless the
  // recording was refused; the verdict of the whole encoder.
  base::Status InPass(const std::function<void(RenderPassEncoder&)>& record) {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = Pass(*enc, View(Target()), proxel::Color{0, 0, 0, 1});
    if (!pass) return base::NewError("no pass");
    record(*pass);
    // After a refusal End is skipped, so the result comes from Verdict and the recorded error. If
    // nothing was recorded and End itself fails, its status is returned directly, without the late
    // marker.
    if (!enc->Core()->Error()) {
      if (base::Status st = pass->End(); !st) return st;
    }
    return Verdict(enc);
  }
  // The compute counterpart of InPass: the same rule for End and the same verdict, but no
  // attachments to set up. BeginComputePass goes through Must, so a row using this can only be
  // about calls made inside the pass or after it.
  base::Status InComputePass(const std::function<void(ComputePassEncoder&)>& record) {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = Must(enc->BeginComputePass(nullptr));
    record(*pass);
    if (!enc->Core()->Error()) {
      if (base::Status st = pass->End(); !st) return st;
    }
    return Verdict(enc);
  }
  // A render pass over `desc`, ended at once.
  base::Status Attachments(RenderPassDescriptor desc) {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = enc->BeginRenderPass(&desc);
    if (!pass) return StatusOf(pass.error());
    if (base::Status st = (*pass)->End(); !st) return st;
    return Verdict(enc);
  }
  // A valid attachment that clears to opaque black and stores. Rows start from it and change one
  // member, such as LoadOp or ResolveTarget, so that a refusal can only concern that member.
  static RenderPassColorAttachment Colour(std::shared_ptr<TextureView> view) {
    return {std::move(view), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 0, 1}};
  }

  // Returns the Result instead of unwrapping it, because a refused creation is often the verdict a
  // row wants, or a format the backend declines. The defaults give a single-sampled 2D texture of
  // one mip level and one layer, and a caller overrides only the property its rule is about.
  base::Result<std::shared_ptr<strova::Texture>> MakeTex(TextureFormat format, TextureUsage usage,
                                                 Extent3D size = {kWidth, kHeight, 1},
                                                 TextureDimension dim = TextureDimension2D, uint32_t mips = 1,
                                                 std::vector<TextureFormat> view_formats = {}) {
    TextureDescriptor d{"t", size, mips, 1, dim, format, usage, std::move(view_formats)};
    return device_->CreateTexture(&d);
  }
  // Takes the descriptor by value so that `{}` can be passed for a default view. The default
  // follows the texture: over a two-layer 2D texture it becomes a 2DArray view of both layers,
  // which several rows rely on to break a rule.
  base::Result<std::shared_ptr<TextureView>> ViewOf(const std::shared_ptr<strova::Texture>& t,
                                                    TextureViewDescriptor d) {
    return device_->CreateTextureView(t, &d);
  }
  // A group of one entry `e` at binding 0 of a one-entry layout `le`.
  base::Status OneEntryGroup(proxel::BindGroupLayoutEntry le, BindGroupEntry e) {
    // Both sides are forced to binding 0, so callers may leave Binding unset and the two can never
    // disagree on the number.
    le.Binding = 0;
    e.Binding = 0;
    BindGroupLayoutDescriptor ld{"l", {le}};
    auto layout = device_->CreateBindGroupLayout(&ld);
    if (!layout) return StatusOf(layout.error());
    BindGroupDescriptor gd{"g", *layout, {e}};
    return StatusOf(device_->CreateBindGroup(&gd));
  }
  // Leaves Binding at its default, as the two helpers after it do. OneEntryGroup sets the number
  // itself; a caller that combines several entries in one layout has to number the later ones, as
  // stretch and storage_twice do.
  static proxel::BindGroupLayoutEntry SamplerEntry(proxel::SamplerBindingType type) {
    proxel::BindGroupLayoutEntry e;
    e.Visibility = ShaderStageFragment;
    e.Sampler = proxel::SamplerBindingLayout{type};
    return e;
  }
  // The defaults describe a plain single-sampled 2D texture, visible to the fragment stage.
  // Passing `multisampled` makes the layout subject to its own sample type rule, so it can't be
  // combined with ST::Float.
  static proxel::BindGroupLayoutEntry TextureEntry(proxel::TextureSampleType type,
                                                   proxel::TextureViewDimension dim = proxel::TextureViewDimension::k2D,
                                                   bool multisampled = false) {
    proxel::BindGroupLayoutEntry e;
    e.Visibility = ShaderStageFragment;
    e.Texture = proxel::TextureBindingLayout{type, dim, multisampled};
    return e;
  }
  // Visibility defaults to compute because a writable storage buffer may not be visible to the
  // vertex stage. With that default the same helper serves uniform, read-only and writable entries
  // without tripping that rule.
  static proxel::BindGroupLayoutEntry BufferEntry(proxel::BufferBindingType type, bool dynamic = false,
                                                  ShaderStage visibility = ShaderStageCompute) {
    proxel::BindGroupLayoutEntry e;
    e.Visibility = visibility;
    e.Buffer = proxel::BufferBindingLayout{type, dynamic, 0};
    return e;
  }
  base::Result<std::shared_ptr<Sampler>> SamplerOf(SamplerDescriptor d) {
    // Overrides whatever the caller put in the descriptor, so the samplers of all rows share one
    // upper LOD clamp and differ only in filters, comparison and anisotropy.
    d.LodMaxClamp = 32;
    return device_->CreateSampler(&d);
  }
  // A group binding a sampled view of `t` (created with `view`) at a layout entry `le`.
  base::Status SampledView(base::Result<std::shared_ptr<strova::Texture>> t, TextureViewDescriptor view,
                           proxel::BindGroupLayoutEntry le) {
    if (!t) return StatusOf(t.error());
    auto v = ViewOf(*t, view);
    if (!v) return StatusOf(v.error());
    BindGroupEntry e;
    e.TextureView = *v;
    return OneEntryGroup(le, e);
  }
  // A uniform-colour pipeline over `edit`ed defaults (vertex buffer of stride 8 with a
  // Float32x2 at location 0, one RGBA8 target).
  base::Status SolidPipeline(const std::function<void(RenderPipelineDescriptor&)>& edit) {
    auto module = Module(kUniformColourShader);
    RenderPipelineDescriptor d;
    d.Layout = Layout({GroupLayout({UniformEntry()})});
    // The stride of 8 is exactly one Float32x2, two 4-byte floats, at offset 0. The attribute rows
    // replace this whole buffer list rather than adjusting it.
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    // One sample is what makes alpha_to_coverage(true) a violation: the flag is set while the
    // pipeline stays single-sampled.
    d.Multisample.Count = 1;
    edit(d);
    return StatusOf(device_->CreateRenderPipeline(&d));
  }
  // Runs a shader through both module and pipeline creation, since a limit may be reported by
  // either; the first refusal wins. The pipeline layout has no groups, so the WGSL passed in may
  // not use bindings, and its entry point has to be called `main`.
  base::Status ComputeShader(std::string_view wgsl) {
    ShaderModuleDescriptor md{"m", std::string(wgsl), {}};
    auto module = device_->CreateShaderModule(&md);
    if (!module) return StatusOf(module.error());
    ComputePipelineDescriptor d{"c", Layout({}), *module, "main"};
    return StatusOf(device_->CreateComputePipeline(&d));
  }
};

// One table line. The functions are not run when the table is built but one after another in the
// loop, so a refused row can't disturb the building of later ones. They hold references to the
// test body's lambdas and locals, so a Row must not outlive that body.
struct Row {
  std::string_view rule;
  std::function<base::Status()> valid;    // null: the rule has no valid counterpart
  std::function<base::Status()> invalid;  // null: the row shows a valid call that was refused
  std::string_view want;                  // the refusal names the rule with this text
};

// The body has three parts: small lambdas that build one case from the value a rule is about, the
// table that calls them with a good and a bad value, and the loop that judges both sides. Keeping
// everything but that value equal is what ties a refusal to its rule. When adding a row, make sure
// the bad value breaks no other rule that is checked earlier.
TEST_P(CallRules, EachCallChecksItsRules) {
  using F = proxel::TextureFormat;
  using VD = proxel::TextureViewDimension;
  using ST = proxel::TextureSampleType;
  using SB = proxel::SamplerBindingType;
  using BT = proxel::BufferBindingType;
  // Read from the live device, so most limit rows probe the exact boundary (the limit passes, one
  // step more is refused) whatever the adapter offers.
  const proxel::Limits& limits = device_->Limits();
  const TextureUsage sampled = TextureUsageTextureBinding;

  // Bind groups against their layout.
  auto sampler_kind = [&](SB binding, SamplerDescriptor sd) {
    auto s = SamplerOf(sd);
    if (!s) return StatusOf(s.error());
    BindGroupEntry e;
    e.Sampler = *s;
    return OneEntryGroup(SamplerEntry(binding), e);
  };
  // Only the members set here differ from a default sampler. Setting Compare is what makes the
  // third a comparison sampler, and `linear` leaves its mipmap filter untouched, which the
  // anisotropy row has to make up for.
  SamplerDescriptor nearest, linear, comparison;
  nearest.MagFilter = nearest.MinFilter = proxel::FilterMode::Nearest;
  linear.MagFilter = linear.MinFilter = proxel::FilterMode::Linear;
  comparison.Compare = proxel::CompareFunction::Less;
  // `range` becomes the entry's Size and is bound from the start of a buffer of `buffer_size`
  // bytes. The buffer must be at least as large as the range, or the row would be refused for
  // leaving the buffer rather than for its limit or alignment.
  auto buffer_range = [&](BT type, uint64_t buffer_size, uint64_t range) {
    BindGroupEntry e;
    e.Buffer = MakeBuffer(buffer_size, type == BT::Uniform ? BufferUsageUniform : BufferUsageStorage);
    e.Size = range;
    return OneEntryGroup(BufferEntry(type), e);
  };
  // Stops at the layout, since the pairing of format and access is checked there and no texture is
  // needed. Visibility is compute only, so the rule on writable storage in the vertex stage stays
  // out of the way.
  auto storage_access = [&](F format) {
    proxel::BindGroupLayoutEntry e;
    e.Visibility = ShaderStageCompute;
    e.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::ReadWrite, format, VD::k2D};
    BindGroupLayoutDescriptor d{"l", {e}};
    return StatusOf(device_->CreateBindGroupLayout(&d));
  };

  // Render pass recording.
  auto viewport = [&](float x, float w, float min_depth, float max_depth) {
    return InPass([=](RenderPassEncoder& p) { p.SetViewport(x, 0, w, kHeight, min_depth, max_depth); });
  };
  // With the 8 texel wide target, x = 2 and w = 6 ends exactly at the edge, 2 + 6 = 8, and is
  // accepted; x = 2 and w = 8 ends at 10 and is refused.
  auto scissor = [&](uint32_t x, uint32_t w) {
    return InPass([=](RenderPassEncoder& p) { p.SetScissorRect(x, 0, w, kHeight); });
  };
  // Both offsets used, 8 and 2, lie well inside the 64-byte buffer, so only the alignment can be
  // at fault. The recording lambda copies `vb` and so keeps the buffer alive while the pass is
  // recorded.
  auto vertex_offset = [&](uint64_t offset) {
    auto vb = MakeBuffer(64, BufferUsageVertex);
    return InPass([=](RenderPassEncoder& p) { p.SetVertexBuffer(0, vb, offset); });
  };
  // SolidPipeline leaves the topology at its default, TriangleList, so giving any strip index
  // format breaks the rule and nullopt is the valid side.
  auto strip_format = [&](std::optional<proxel::IndexFormat> format) {
    return SolidPipeline([=](RenderPipelineDescriptor& d) { d.Primitive.StripIndexFormat = format; });
  };

  // Render pass attachments.
  auto target = [&](TextureUsage extra = {}) { return Target(extra); };
  // Depth32Float is accepted for RenderAttachment usage, so the texture and the view are both
  // created and the refusal has to come from the pass, which wants a colour format in a colour
  // slot.
  auto colour_of = [&](F format) {
    auto t = MakeTex(format, TextureUsageRenderAttachment);
    if (!t) return StatusOf(t.error());
    auto v = ViewOf(*t, {});
    if (!v) return StatusOf(v.error());
    return Attachments({"p", {Colour(*v)}, std::nullopt});
  };
  // The mirror of colour_of: RGBA8Unorm is a fine render attachment, so only its place in the
  // depth-stencil slot is wrong. The stencil operations stay unset because neither format used
  // here has a stencil aspect.
  auto depth_of = [&](F format) {
    auto t = MakeTex(format, TextureUsageRenderAttachment);
    if (!t) return StatusOf(t.error());
    auto v = ViewOf(*t, {});
    if (!v) return StatusOf(v.error());
    RenderPassDepthStencilAttachment ds;
    ds.View = *v;
    ds.DepthLoadOp = proxel::LoadOp::Clear;
    ds.DepthStoreOp = proxel::StoreOp::Store;
    ds.DepthClearValue = 1;
    return Attachments({"p", {Colour(View(target()))}, ds});
  };
  // The default view covers all mip levels and layers of the texture, so a texture of 2 levels
  // gives a view of 2 levels and 1 layer, which an attachment refuses. The texture itself is valid
  // in either case.
  auto attachment_range = [&](Extent3D size, uint32_t mips, TextureViewDescriptor view) {
    auto t = MakeTex(F::RGBA8Unorm, TextureUsageRenderAttachment, size, TextureDimension2D, mips);
    if (!t) return StatusOf(t.error());
    auto v = ViewOf(*t, view);
    if (!v) return StatusOf(v.error());
    return Attachments({"p", {Colour(*v)}, std::nullopt});
  };
  // Replaces only the load operation. In the expected message the undefined load operation prints
  // as 0 and the untouched Store as 1.
  auto load_op = [&](proxel::LoadOp op) {
    RenderPassColorAttachment a = Colour(View(target()));
    a.LoadOp = op;
    return Attachments({"p", {a}, std::nullopt});
  };
  // The source attachment is single-sampled. A null resolve target means no resolve at all and is
  // accepted; any view given here breaks the rule that a resolve starts from a multisampled
  // source.
  auto resolve_into = [&](std::shared_ptr<TextureView> resolve) {
    RenderPassColorAttachment a = Colour(View(target()));
    a.ResolveTarget = std::move(resolve);
    return Attachments({"p", {a}, std::nullopt});
  };

  // Texture and view creation.
  auto texture = [&](F format, TextureUsage usage, Extent3D size, TextureDimension dim) {
    return StatusOf(MakeTex(format, usage, size, dim));
  };
  // The texture is always RGBA8Unorm and lists one further view format. Its sRGB twin is accepted,
  // while R8Unorm, with one channel instead of four, is refused.
  auto view_formats = [&](F view) {
    return StatusOf(MakeTex(F::RGBA8Unorm, sampled, {kWidth, kHeight, 1}, TextureDimension2D, 1, {view}));
  };
  // Texture creation is expected to succeed here, so the verdict is the view's. The layer count of
  // the texture comes from the third member of `size`.
  auto view = [&](Extent3D size, TextureViewDescriptor d) {
    auto t = MakeTex(F::RGBA8Unorm, sampled, size);
    if (!t) return StatusOf(t.error());
    return StatusOf(ViewOf(*t, d));
  };
  // `dim2d` leaves the layer count out on purpose, to show that it is then taken as 1.
  // `two_layers_2d` is used on a texture that does have two layers, so its refusal concerns the 2D
  // dimension and not a missing layer.
  TextureViewDescriptor dim2d, dim3d, two_layers_2d, depth_aspect;
  dim2d.Dimension = VD::k2D;
  dim3d.Dimension = VD::k3D;
  two_layers_2d.Dimension = VD::k2D;
  two_layers_2d.ArrayLayerCount = 2;
  depth_aspect.Aspect = proxel::TextureAspect::DepthOnly;

  // Render pipelines.
  auto attribute = [&](uint64_t stride, proxel::VertexFormat format, uint64_t offset) {
    return SolidPipeline([=](RenderPipelineDescriptor& d) {
      d.Vertex.Buffers = {{stride, proxel::VertexStepMode::Vertex, {{format, offset, 0}}}};
    });
  };
  // Changes the target format but not the shader, whose output stays float. RGBA8Uint therefore
  // fails on the output type, while RGBA8Snorm matches the type and fails only for not being
  // renderable.
  auto target_format = [&](F format) {
    return SolidPipeline([=](RenderPipelineDescriptor& d) { d.Fragment->Targets[0].Format = format; });
  };
  // Adds a depth-stencil state whose comparison always passes, leaving the format as the only
  // thing in question. The software backend declines depth tests, so there a refusal may be
  // skipped.
  auto depth_state = [&](F format) {
    return SolidPipeline([=](RenderPipelineDescriptor& d) {
      DepthStencilState ds;
      ds.Format = format;
      ds.DepthCompare = proxel::CompareFunction::Always;
      d.DepthStencil = ds;
    });
  };
  // kStretchShader (a 2D float texture sampled by a sampler) over a layout of `sampler`
  // and a texture entry of `sample` type and `dim`.
  auto stretch = [&](SB sampler, ST sample, VD dim) {
    auto s = SamplerEntry(sampler);
    auto t = TextureEntry(sample, dim);
    t.Binding = 1;
    auto bgl = GroupLayout({s, t});
    auto module = Module(kStretchShader);
    RenderPipelineDescriptor d;
    d.Layout = Layout({bgl});
    d.Vertex = {module, "vs", {}};
    d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    return StatusOf(device_->CreateRenderPipeline(&d));
  };
  auto alpha_to_coverage = [&](bool on) {
    return SolidPipeline([=](RenderPipelineDescriptor& d) { d.Multisample.AlphaToCoverageEnabled = on; });
  };

  // The device's limits.
  auto uniform_group = GroupLayout({UniformEntry()});
  auto uniform_pipeline = ColourPipeline(uniform_group);
  // The pipeline uses only group 0, so index MaxBindGroups - 1 shows that binding past the
  // pipeline's groups is allowed. Nothing is drawn, which is why leaving group 0 unbound does no
  // harm on the valid side.
  auto set_group_at = [&](uint32_t index) {
    auto group = Group(uniform_group, Colours(256, {{1, 0, 0, 1}}), 0, 0);
    return InPass([=](RenderPassEncoder& p) {
      p.SetPipeline(uniform_pipeline);
      p.SetBindGroup(index, group);
    });
  };
  // Repeats the same layout `groups` times. The one layout is known to be valid, so only the count
  // can be refused.
  auto pipeline_layout = [&](size_t groups) {
    PipelineLayoutDescriptor d{"pl", std::vector<std::shared_ptr<BindGroupLayout>>(groups, uniform_group)};
    return StatusOf(device_->CreatePipelineLayout(&d));
  };
  // Each entry gets its own binding number, 0 to count - 1, so that the count of dynamic buffers
  // is refused and not a duplicate binding.
  auto dynamic_uniforms = [&](uint32_t count) {
    std::vector<proxel::BindGroupLayoutEntry> es;
    for (uint32_t i = 0; i < count; ++i) {
      es.push_back(BufferEntry(BT::Uniform, true, ShaderStageVertex));
      es.back().Binding = i;
    }
    BindGroupLayoutDescriptor d{"l", es};
    return StatusOf(device_->CreateBindGroupLayout(&d));
  };
  // Binding numbers start at 0, so the highest accepted one is MaxBindingsPerBindGroup - 1 and the
  // limit itself is already refused.
  auto binding_number = [&](uint32_t binding) {
    auto e = BufferEntry(BT::Uniform);
    e.Binding = binding;
    BindGroupLayoutDescriptor d{"l", {e}};
    return StatusOf(device_->CreateBindGroupLayout(&d));
  };
  // The doubled braces are fmt's escape for literal ones. The sizes in the rows are fixed numbers,
  // not derived from the limits, so the rows hold only while the device's MaxComputeWorkgroupSizeX
  // lies in 64 to 511 and its MaxComputeInvocationsPerWorkgroup in 256 to 511: "16, 16, 1" makes
  // 256 invocations and "16, 16, 2" makes 512.
  auto workgroup = [&](std::string_view size) {
    return ComputeShader(fmt::format("@compute @workgroup_size({}) fn main() {{}}", size));
  };
  // Two workgroup arrays of `words` u32s each, both used by the entry point.
  auto workgroup_storage = [&](uint32_t words) {
    return ComputeShader(fmt::format(
        "var<workgroup> a: array<u32, {0}>;\nvar<workgroup> b: array<u32, {0}>;\n"
        "@compute @workgroup_size(1) fn main() {{ a[0] = 1u; b[0] = a[0]; }}",
        words));
  };

  // Copies.
  auto copy_out = [&](F format, TextureUsage usage, proxel::TextureAspect aspect) {
    auto t = MakeTex(format, usage | TextureUsageCopySrc);
    if (!t) return StatusOf(t.error());
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    // The first braces are the buffer side (offset, bytes per row, rows per image), the second the
    // texture side (texture, mip level, origin, aspect), and the last the extent copied.
    const BufferTextureCopy r{{0, kRow, kHeight}, {*t, 0, {}, aspect}, {kWidth, kHeight, 1}};
    enc->CopyTextureToBuffer(*t, MakeBuffer(kRow * kHeight, BufferUsageCopyDst), std::span(&r, 1));
    return Verdict(enc);
  };
  // A copy of `height` rows of `aspect` of a `format` texture, `bytes_per_row` apart.
  auto copy_rows = [&](F format, proxel::TextureAspect aspect, uint32_t bytes_per_row, uint32_t height = kHeight) {
    auto t = MakeTex(format, TextureUsageRenderAttachment | TextureUsageCopySrc);
    if (!t) return StatusOf(t.error());
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    const BufferTextureCopy r{{0, bytes_per_row, 0}, {*t, 0, {}, aspect}, {kWidth, height, 1}};
    enc->CopyTextureToBuffer(*t, MakeBuffer(kRow * kHeight, BufferUsageCopyDst), std::span(&r, 1));
    return Verdict(enc);
  };
  // Copies two layers, because only then does the distance between images matter. The buffer holds
  // both images, so a value of 3 rows fails for being below the height of 4 and not for lack of
  // space.
  auto rows_per_image = [&](uint32_t rows) {
    auto t = MakeTex(F::RGBA8Unorm, sampled | TextureUsageCopySrc, {kWidth, kHeight, 2});
    if (!t) return StatusOf(t.error());
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    const BufferTextureCopy r{{0, kRow, rows}, {*t, 0, {}, {}}, {kWidth, kHeight, 2}};
    enc->CopyTextureToBuffer(*t, MakeBuffer(kRow * kHeight * 2, BufferUsageCopyDst), std::span(&r, 1));
    return Verdict(enc);
  };

  // Queue writes and usage scopes.
  auto write_buffer = [&](uint64_t offset, size_t size) {
    return device_->Queue()->WriteBuffer(MakeBuffer(64, BufferUsageCopyDst), offset, std::vector<uint8_t>(size));
  };
  // Binds one buffer as writable and one as read-only storage, or the same buffer as both.
  // Creating the group goes through Must on both sides: sharing a buffer is legal in a group, and
  // the conflict has to be found in the pass, where the bindings are used together.
  auto storage_twice = [&](bool same) {
    // The inner lambda is called on the spot to renumber the second entry to 1, since BufferEntry
    // gives no way to set the number and two entries of one layout may not share it.
    auto bgl = GroupLayout({BufferEntry(BT::Storage), [&] {
                              auto e = BufferEntry(BT::ReadOnlyStorage);
                              e.Binding = 1;
                              return e;
                            }()});
    auto module = Module(kTwoStorageShader);
    ComputePipelineDescriptor cd{"c", Layout({bgl}), module, "main"};
    auto pipeline = device_->CreateComputePipeline(&cd);
    if (!pipeline) return StatusOf(pipeline.error());
    BindGroupEntry w, r;
    w.Buffer = MakeBuffer(256, BufferUsageStorage);
    r.Binding = 1;
    r.Buffer = same ? w.Buffer : MakeBuffer(256, BufferUsageStorage);
    BindGroupDescriptor gd{"g", bgl, {w, r}};
    auto group = Must(device_->CreateBindGroup(&gd));
    // Capturing by reference is fine here because InComputePass calls the lambda before it
    // returns.
    return InComputePass([&](ComputePassEncoder& p) {
      p.SetPipeline(*pipeline);
      p.SetBindGroup(0, group);
      p.Dispatch(1, 1, 1);
    });
  };

  // Encoder state.
  // A pass ended by InPass, or ended here and then given `call`.
  auto after_end = [&](bool again, std::function<void(RenderPassEncoder&)> call) {
    return InPass([=](RenderPassEncoder& p) {
      if (!again) return;
      // The first End has to succeed, or the message checked afterwards would not show what the
      // use of an ended pass does.
      EXPECT_TRUE(p.End().has_value());
      call(p);
    });
  };
  auto end_after_release = [&](bool release) -> base::Status {
    // A device of its own, since releasing the fixture's device_ would break the rows that follow.
    // The texture, view and encoder below are all made by this device, as objects of two devices
    // may not be mixed.
    auto device = adapter_->RequestDevice(nullptr);
    if (!device) return StatusOf(device.error());
    TextureDescriptor td{"t", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                         TextureUsageRenderAttachment, {}};
    auto t = Must((*device)->CreateTexture(&td));
    auto enc = Must((*device)->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp{"p", {Colour(Must((*device)->CreateTextureView(t, nullptr)))}, std::nullopt};
    auto pass = Must(enc->BeginRenderPass(&rp));
    if (release) (*device)->Release();
    // End's own status is the verdict, so the encoder is never finished or submitted. It is kept
    // in `st` so that the release that follows can't change it.
    base::Status st = pass->End();
    (*device)->Release();
    return st;
  };

  // Misuses that a model of WebGPU's rules found accepted.
  auto bind_layout = [&](proxel::BindGroupLayoutEntry e) {
    e.Binding = 0;
    BindGroupLayoutDescriptor d{"l", {e}};
    return StatusOf(device_->CreateBindGroupLayout(&d));
  };
  auto multisampled_binding = [&](ST type) { return bind_layout(TextureEntry(type, VD::k2D, true)); };
  // Rows pass vertex and fragment together: the read-only type is accepted for both stages, and
  // the writable type is refused as soon as the vertex stage is among them.
  auto storage_buffer_seen_by = [&](BT type, ShaderStage stages) { return bind_layout(BufferEntry(type, false, stages)); };
  // WriteOnly is used because RGBA8Unorm is refused for ReadWrite access, which would hide the
  // visibility rule.
  auto storage_texture_seen_by = [&](ShaderStage stages) {
    proxel::BindGroupLayoutEntry e;
    e.Visibility = stages;
    e.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::WriteOnly, F::RGBA8Unorm, VD::k2D};
    return bind_layout(e);
  };
  // The same additive blend serves colour and alpha, so the blend itself is valid and only the
  // format is in question. R32Float gets past the renderable check and the float output check,
  // which leaves blendability as the reason.
  auto blend_into = [&](F format) {
    const proxel::BlendComponent add{proxel::BlendFactor::One, proxel::BlendFactor::One, proxel::BlendOperation::Add};
    return SolidPipeline([=](RenderPipelineDescriptor& d) {
      d.Fragment->Targets[0].Format = format;
      d.Fragment->Targets[0].Blend = proxel::BlendState{add, add};
    });
  };
  // A buffer, mapped at creation when `mapped`, that a copy reads.
  auto copy_source = [&](bool mapped) {
    BufferDescriptor d{"source", 64, BufferUsageMapWrite | BufferUsageCopySrc, mapped};
    return Must(device_->CreateBuffer(&d));
  };
  // Returns Finish's result without judging it. Recording a copy from a mapped buffer is accepted,
  // since the buffer could still be unmapped before submission; the mapped state matters only at
  // Submit.
  auto finished_copy = [&](const std::shared_ptr<Buffer>& src, const std::shared_ptr<Buffer>& dst) {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    enc->CopyBufferToBuffer(src, 0, dst, 0, 64);
    return enc->Finish();
  };
  // The ranges are bytes 0 to 63 and 128 to 191, which do not overlap, and `a` has both copy
  // usages. That leaves the shared buffer as the one thing wrong when `same` is set.
  auto copy_within = [&](bool same) {
    auto a = MakeBuffer(256, BufferUsageCopySrc | BufferUsageCopyDst);
    auto b = same ? a : MakeBuffer(256, BufferUsageCopyDst);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    enc->CopyBufferToBuffer(a, 0, b, 128, 64);
    return Verdict(enc);
  };
  // A copy out of a buffer mapped at creation (or not), submitted with or without a fence.
  auto submit_reading = [&](bool mapped, bool fenced) -> base::Status {
    auto cb = finished_copy(copy_source(mapped), MakeBuffer(64, BufferUsageCopyDst));
    if (!cb) return base::Errorf("refused before the submission: {}", cb.error());
    if (!fenced) return device_->Queue()->Submit({*cb});
    auto fence = Must(device_->CreateFence());
    base::Status st = device_->Queue()->SubmitWithFence({*cb}, fence, 1);
    if (st) {
      // Waits only when the submission was accepted, and before the command buffer is freed below,
      // because the queue may still be using it until the fence reaches 1.
      EXPECT_TRUE(Must(device_->WaitForFence(fence, 1, 10'000'000'000)));
    }
    device_->FreeCommandBuffer(*cb);
    return st;
  };
  // The write is 16 bytes at offset 0, aligned and in range, so the buffer being mapped is the
  // only reason for a refusal.
  auto write_mapped = [&](bool mapped) {
    BufferDescriptor d{"b", 64, BufferUsageCopyDst, mapped};
    return device_->Queue()->WriteBuffer(Must(device_->CreateBuffer(&d)), 0, std::vector<uint8_t>(16));
  };
  // A command buffer submitted again after its first submission, of it and `with`, failed.
  auto submit_again = [&](bool fail_first) -> base::Status {
    auto cb = finished_copy(copy_source(false), MakeBuffer(64, BufferUsageCopyDst));
    if (!cb) return StatusOf(cb.error());
    // The null second command buffer makes this submission fail although `cb` itself is fine. If
    // it were accepted, the row would report that instead of going on, since the last submission
    // would then prove nothing about refused ones.
    if (fail_first && device_->Queue()->Submit({*cb, nullptr})) return base::NewError("the first submission was accepted");
    return device_->Queue()->Submit({*cb});
  };
  // A WriteTexture of one row, `bytes_per_row` given.
  auto write_row = [&](uint32_t bytes_per_row) {
    auto t = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopyDst | sampled);
    ImageCopyTexture dst{t, 0, {}, {}};
    ImageDataLayout layout{0, bytes_per_row, 0};
    Extent3D size{kWidth, 1, 1};
    return device_->Queue()->WriteTexture(&dst, std::vector<uint8_t>(kWidth * 4), &layout, &size);
  };
  // Layout, data and extent describe the full texture correctly, so only the aspect varies.
  // Undefined and All both pass for a colour format.
  auto write_aspect = [&](proxel::TextureAspect aspect) {
    auto t = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopyDst | sampled);
    ImageCopyTexture dst{t, 0, {}, aspect};
    ImageDataLayout layout{0, kWidth * 4, kHeight};
    Extent3D size{kWidth, kHeight, 1};
    return device_->Queue()->WriteTexture(&dst, std::vector<uint8_t>(kWidth * kHeight * 4), &layout, &size);
  };
  // A pipeline that writes depth (or not) set in a pass whose depth attachment is read-only.
  auto depth_read_only = [&](bool writes) -> base::Status {
    auto module = Module(kUniformColourShader);
    RenderPipelineDescriptor d;
    d.Layout = Layout({GroupLayout({UniformEntry()})});
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    DepthStencilState ds;
    ds.Format = F::Depth32Float;
    ds.DepthWriteEnabled = writes;
    ds.DepthCompare = proxel::CompareFunction::LessEqual;
    d.DepthStencil = ds;
    auto pipeline = device_->CreateRenderPipeline(&d);
    if (!pipeline) return StatusOf(pipeline.error());
    auto depth = MakeTex(F::Depth32Float, TextureUsageRenderAttachment);
    if (!depth) return StatusOf(depth.error());
    RenderPassDepthStencilAttachment a;
    a.View = Must(device_->CreateTextureView(*depth, nullptr));
    // With the aspect read-only, the depth load and store operations are left undefined, as there
    // is nothing to clear or write back.
    a.DepthReadOnly = true;
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp{"p", {Colour(View(target()))}, a};
    auto pass = enc->BeginRenderPass(&rp);
    if (!pass) return StatusOf(pass.error());
    (*pass)->SetPipeline(*pipeline);
    // The same rule as in InPass: End is called only while nothing has been refused, so that a
    // SetPipeline error reaches Verdict as the recorded one.
    if (!enc->Core()->Error()) {
      if (base::Status st = (*pass)->End(); !st) return st;
    }
    return Verdict(enc);
  };
  // A depth-stencil attachment viewing `aspect` of a Depth24PlusStencil8 texture.
  auto depth_stencil_aspect = [&](proxel::TextureAspect aspect) -> base::Status {
    auto t = MakeTex(F::Depth24PlusStencil8, TextureUsageRenderAttachment);
    if (!t) return StatusOf(t.error());
    TextureViewDescriptor vd;
    vd.Aspect = aspect;
    auto v = ViewOf(*t, vd);
    if (!v) return StatusOf(v.error());
    RenderPassDepthStencilAttachment a;
    a.View = *v;
    // Operations are given for both aspects because the format has both. Without the stencil pair
    // the valid side would be refused too.
    a.DepthLoadOp = a.StencilLoadOp = proxel::LoadOp::Clear;
    a.DepthStoreOp = a.StencilStoreOp = proxel::StoreOp::Store;
    a.DepthClearValue = 1;
    return Attachments({"p", {Colour(View(target()))}, a});
  };

  // The expected texts are parts of the core's messages and contain worked-out numbers, such as
  // "8x4", "7 below the row's 8 bytes" and "rows per image 3 below the height 4". They assume
  // kWidth is 8 and kHeight is 4, so changing those constants or a message means updating the
  // texts here.
  const std::vector<Row> rows = {
      // Bind groups against their layout.
      {"sampler binding Filtering takes no comparison sampler", [&] { return sampler_kind(SB::Filtering, linear); },
       [&] { return sampler_kind(SB::Filtering, comparison); }, "does not take a comparison sampler"},
      {"sampler binding NonFiltering takes no filtering sampler",
       [&] { return sampler_kind(SB::NonFiltering, nearest); },
       [&] { return sampler_kind(SB::NonFiltering, linear); }, "does not take a filtering sampler"},
      {"sampler binding Comparison takes only a comparison sampler", nullptr,
       [&] { return sampler_kind(SB::Comparison, nearest); }, "does not take a non-filtering sampler"},
      {"view dimension against the binding",
       [&] { return SampledView(MakeTex(F::RGBA8Unorm, sampled), dim2d, TextureEntry(ST::Float)); },
       [&] {
         // Two layers and a default view give a 2DArray view, while the layout entry keeps its
         // default of 2D.
         return SampledView(MakeTex(F::RGBA8Unorm, sampled, {kWidth, kHeight, 2}), {}, TextureEntry(ST::Float));
       },
       "view dimension 2DArray where the layout entry binds 2D"},
      {"sample type against the binding",
       [&] { return SampledView(MakeTex(F::R32Float, sampled), {}, TextureEntry(ST::UnfilterableFloat)); },
       [&] { return SampledView(MakeTex(F::R32Float, sampled), {}, TextureEntry(ST::Float)); },
       "view format R32Float samples as UnfilterableFloat, not the layout entry's sample type Float"},
      {"integer sample type against the binding",
       [&] { return SampledView(MakeTex(F::RGBA8Uint, sampled), {}, TextureEntry(ST::Uint)); },
       [&] { return SampledView(MakeTex(F::RGBA8Unorm, sampled), {}, TextureEntry(ST::Uint)); },
       "samples as Float, not the layout entry's sample type Uint"},
      {"multisampling against the binding",
       [&] { return SampledView(MakeTex(F::RGBA8Unorm, sampled), {}, TextureEntry(ST::Float)); },
       [&] {
         // The entry uses UnfilterableFloat because a multisampled Float entry is refused when the
         // layout is created, and the group would never be compared with it.
         return SampledView(MakeTex(F::RGBA8Unorm, sampled), {}, TextureEntry(ST::UnfilterableFloat, VD::k2D, true));
       },
       "view of 1 sample(s) where the layout entry is multisampled"},
      {"storage texture format and access", [&] { return storage_access(F::R32Float); },
       [&] { return storage_access(F::RGBA8Unorm); }, "ReadWrite storage access needs R32Float, R32Uint or R32Sint"},
      {"uniform range at most MaxUniformBufferBindingSize",
       [&] { return buffer_range(BT::Uniform, limits.MaxUniformBufferBindingSize + 256, limits.MaxUniformBufferBindingSize); },
       [&] {
         // The range equals the whole buffer, so it stays in bounds and exceeds nothing but the
         // limit. The valid side uses the same buffer size, which shows that a large buffer is no
         // problem by itself.
         return buffer_range(BT::Uniform, limits.MaxUniformBufferBindingSize + 256,
                             limits.MaxUniformBufferBindingSize + 256);
       },
       "exceeds MaxUniformBufferBindingSize"},
      {"storage range at most MaxStorageBufferBindingSize",
       [&] { return buffer_range(BT::Storage, limits.MaxStorageBufferBindingSize + 4, limits.MaxStorageBufferBindingSize); },
       [&] {
         // One step above the limit is 4 bytes and not 1, so that the rule on multiples of 4 is
         // still met and the limit is what gets named.
         return buffer_range(BT::Storage, limits.MaxStorageBufferBindingSize + 4, limits.MaxStorageBufferBindingSize + 4);
       },
       "exceeds MaxStorageBufferBindingSize"},
      {"storage range a multiple of 4", [&] { return buffer_range(BT::Storage, 64, 16); },
       [&] { return buffer_range(BT::Storage, 64, 18); }, "storage range of 18 bytes is not a multiple of 4"},

      // Render pass recording.
      {"viewport width above 0", [&] { return viewport(0, kWidth, 0, 1); }, [&] { return viewport(0, 0, 0, 1); },
       "viewport (0, 0) 0x4"},
      {"viewport finite", [&] { return viewport(0, kWidth, 0, 1); },
       [&] { return viewport(std::numeric_limits<float>::quiet_NaN(), kWidth, 0, 1); }, "it must be finite"},
      {"viewport depth inside [0, 1]", [&] { return viewport(0, kWidth, 0.25f, 0.75f); },
       [&] { return viewport(0, kWidth, 0, 1.5f); }, "0 <= min depth <= max depth <= 1"},
      {"viewport within MaxTextureDimension2D", [&] { return viewport(-2, kWidth + 4, 0, 1); },
       [&] { return viewport(0, 1e9f, 0, 1); }, "within MaxTextureDimension2D"},
      {"scissor inside the attachment", [&] { return scissor(2, kWidth - 2); }, [&] { return scissor(2, kWidth); },
       "rectangle (2, 0) 8x4 leaves the 8x4 attachments"},
      {"vertex buffer offset a multiple of 4", [&] { return vertex_offset(8); }, [&] { return vertex_offset(2); },
       "offset 2 is not a multiple of 4"},
      {"strip index format only with a strip topology", [&] { return strip_format(std::nullopt); },
       [&] { return strip_format(proxel::IndexFormat::Uint16); },
       "strip index format Uint16 with topology TriangleList, which is not a strip"},

      // Render pass attachments.
      {"colour attachment of a colour-renderable format", [&] { return colour_of(F::RGBA8Unorm); },
       [&] { return colour_of(F::Depth32Float); }, "format Depth32Float is not colour-renderable"},
      {"depth-stencil attachment of a depth format", [&] { return depth_of(F::Depth32Float); },
       [&] { return depth_of(F::RGBA8Unorm); }, "depth-stencil view format RGBA8Unorm is not a depth or stencil format"},
      {"attachment of one mip level", [&] { return attachment_range({kWidth, kHeight, 1}, 1, {}); },
       [&] { return attachment_range({kWidth, kHeight, 1}, 2, {}); }, "views 2 mip level(s) and 1 layer(s)"},
      {"attachment of one layer", [&] { return attachment_range({kWidth, kHeight, 1}, 1, {}); },
       [&] { return attachment_range({kWidth, kHeight, 2}, 1, {}); }, "views 1 mip level(s) and 2 layer(s)"},
      {"attachment not 3D", [&] { return attachment_range({kWidth, kHeight, 1}, 1, {}); },
       [&] {
         // A 3D texture of depth 1 with one mip level passes the checks on levels and layers,
         // leaving the dimension as the only thing to refuse.
         auto t = MakeTex(F::RGBA8Unorm, TextureUsageRenderAttachment, {kWidth, kHeight, 1}, TextureDimension3D, 1);
         if (!t) return StatusOf(t.error());
         auto v = ViewOf(*t, {});
         if (!v) return StatusOf(v.error());
         return Attachments({"p", {Colour(*v)}, std::nullopt});
       },
       "not 3D"},
      {"load operation defined", [&] { return load_op(proxel::LoadOp::Load); },
       [&] { return load_op(proxel::LoadOp::Undefined); }, "load op 0 or store op 1 is undefined"},
      {"at least one attachment", [&] { return colour_of(F::RGBA8Unorm); },
       [&] { return Attachments({"p", {}, std::nullopt}); }, "a render pass needs at least one attachment"},
      {"resolve from a multisampled source", [&] { return resolve_into(nullptr); },
       [&] { return resolve_into(View(target())); }, "a resolve goes from a multisampled view"},

      // Texture and view creation.
      {"1D texture of height and depth 1", [&] { return texture(F::RGBA8Unorm, sampled, {8, 1, 1}, TextureDimension1D); },
       [&] { return texture(F::RGBA8Unorm, sampled, {8, 2, 1}, TextureDimension1D); },
       "a 1D texture of 8x2x1: its height and depth must be 1"},
      {"depth format only 2D",
       [&] { return texture(F::Depth32Float, TextureUsageRenderAttachment, {8, 4, 1}, TextureDimension2D); },
       [&] { return texture(F::Depth32Float, sampled, {8, 1, 1}, TextureDimension1D); },
       "depth or stencil format Depth32Float needs a 2D texture"},
      {"render attachment only on renderable formats",
       [&] { return texture(F::RGBA8Snorm, sampled, {8, 4, 1}, TextureDimension2D); },
       [&] { return texture(F::RGBA8Snorm, TextureUsageRenderAttachment, {8, 4, 1}, TextureDimension2D); },
       "RenderAttachment usage needs a renderable format, not RGBA8Snorm"},
      {"storage binding only on storage formats",
       [&] { return texture(F::BGRA8Unorm, sampled, {8, 4, 1}, TextureDimension2D); },
       [&] { return texture(F::BGRA8Unorm, TextureUsageStorageBinding, {8, 4, 1}, TextureDimension2D); },
       "StorageBinding usage needs a storage format, not BGRA8Unorm"},
      {"view formats compatible", [&] { return view_formats(F::RGBA8UnormSrgb); },
       [&] { return view_formats(F::R8Unorm); }, "view format R8Unorm is not compatible with format RGBA8Unorm"},
      {"view dimension fits the texture", [&] { return view({kWidth, kHeight, 1}, dim2d); },
       [&] { return view({kWidth, kHeight, 1}, dim3d); }, "view dimension 3D of 1 layer(s) does not fit a 2D texture"},
      {"omitted layer count of a 2D view is 1", [&] { return view({kWidth, kHeight, 1}, dim2d); },
       [&] { return view({kWidth, kHeight, 2}, two_layers_2d); },
       "view dimension 2D of 2 layer(s) does not fit a 2D texture"},
      {"view aspect of the format", [&] { return view({kWidth, kHeight, 1}, {}); },
       [&] { return view({kWidth, kHeight, 1}, depth_aspect); }, "aspect DepthOnly is not an aspect of format RGBA8Unorm"},

      // Render pipelines.
      {"vertex attribute format against the shader's input",
       [&] { return attribute(8, proxel::VertexFormat::Float32x2, 0); },
       [&] { return attribute(8, proxel::VertexFormat::Uint32x2, 0); }, "vertex input @location(0) is float"},
      {"vertex stride a multiple of 4", [&] { return attribute(12, proxel::VertexFormat::Float32x2, 4); },
       [&] { return attribute(10, proxel::VertexFormat::Float32x2, 0); }, "stride 10 must be a multiple of 4"},
      {"vertex attribute inside its stride", [&] { return attribute(12, proxel::VertexFormat::Float32x2, 4); },
       [&] { return attribute(8, proxel::VertexFormat::Float32x2, 4); },
       "8 bytes at offset 4 leave the stride of 8"},
      {"fragment output type against the target format", [&] { return target_format(F::RGBA8Unorm); },
       [&] { return target_format(F::RGBA8Uint); }, "output @location(0) is float but colour target 0 has format RGBA8Uint"},
      {"shader texture dimension against the layout", [&] { return stretch(SB::Filtering, ST::Float, VD::k2D); },
       [&] { return stretch(SB::Filtering, ST::Float, VD::k3D); },
       "the shader's texture is 2D where the layout entry's view dimension is 3D"},
      {"a filtering sampler samples only filterable textures",
       [&] { return stretch(SB::NonFiltering, ST::UnfilterableFloat, VD::k2D); },
       [&] { return stretch(SB::Filtering, ST::UnfilterableFloat, VD::k2D); },
       "whose sample type UnfilterableFloat is not filterable"},
      {"colour target colour-renderable", [&] { return target_format(F::BGRA8Unorm); },
       [&] { return target_format(F::RGBA8Snorm); }, "colour target 0: format RGBA8Snorm is not colour-renderable"},
      {"depth-stencil state of a depth format", [&] { return depth_state(F::Depth32Float); },
       [&] { return depth_state(F::RGBA8Unorm); }, "depth-stencil format RGBA8Unorm is not a depth or stencil format"},
      {"alpha-to-coverage only with multisampling", [&] { return alpha_to_coverage(false); },
       [&] { return alpha_to_coverage(true); }, "alpha-to-coverage needs a multisampled pipeline"},

      // The device's limits.
      {"SetBindGroup index below MaxBindGroups, past the pipeline's groups",
       [&] { return set_group_at(limits.MaxBindGroups - 1); }, [&] { return set_group_at(limits.MaxBindGroups); },
       ">= MaxBindGroups"},
      {"pipeline layout groups at most MaxBindGroups", [&] { return pipeline_layout(limits.MaxBindGroups); },
       [&] { return pipeline_layout(limits.MaxBindGroups + 1); }, "bind group layouts exceed MaxBindGroups"},
      {"dynamic uniform buffers per layout",
       [&] { return dynamic_uniforms(limits.MaxDynamicUniformBuffersPerPipelineLayout); },
       [&] { return dynamic_uniforms(limits.MaxDynamicUniformBuffersPerPipelineLayout + 1); },
       "exceed MaxDynamicUniformBuffersPerPipelineLayout"},
      {"binding numbers below MaxBindingsPerBindGroup",
       [&] { return binding_number(limits.MaxBindingsPerBindGroup - 1); },
       [&] { return binding_number(limits.MaxBindingsPerBindGroup); }, ">= MaxBindingsPerBindGroup"},
      {"workgroup size within MaxComputeWorkgroupSizeX", [&] { return workgroup("64"); },
       [&] { return workgroup("512"); }, "@workgroup_size x 512 exceeds MaxComputeWorkgroupSizeX"},
      {"workgroup invocations within MaxComputeInvocationsPerWorkgroup", [&] { return workgroup("16, 16, 1"); },
       [&] { return workgroup("16, 16, 2"); }, "512 invocations exceeds MaxComputeInvocationsPerWorkgroup"},
      {"workgroup variables together within MaxComputeWorkgroupStorageSize",
       [&] { return workgroup_storage(limits.MaxComputeWorkgroupStorageSize / 8); },
       [&] { return workgroup_storage(limits.MaxComputeWorkgroupStorageSize / 8 + 4); },
       "of workgroup variables exceed MaxComputeWorkgroupStorageSize"},
      {"anisotropy is clamped, and needs linear filtering",
       [&] {
         // `linear` sets only the mag and min filters, so the mipmap filter is added here; all
         // three have to be linear for anisotropy. The value of 64 shows that a large request is
         // accepted rather than refused.
         SamplerDescriptor d = linear;
         d.MipmapFilter = proxel::FilterMode::Linear;
         d.Anisotropy = 64;
         return StatusOf(SamplerOf(d));
       },
       [&] {
         // A modest 4 is used so that the size of the value can't be the reason; the nearest
         // filters are.
         SamplerDescriptor d = nearest;
         d.Anisotropy = 4;
         return StatusOf(SamplerOf(d));
       },
       "requires linear mag, min, and mipmap filtering"},

      // Copies.
      {"depth24plus is not a copy source", [&] { return copy_out(F::RGBA8Unorm, TextureUsageRenderAttachment, {}); },
       [&] { return copy_out(F::Depth24Plus, TextureUsageRenderAttachment, {}); },
       "aspect Undefined of format Depth24Plus is not a copy source"},
      {"a colour texture copies out no depth aspect", [&] { return copy_out(F::RGBA8Unorm, TextureUsageRenderAttachment, {}); },
       [&] { return copy_out(F::RGBA8Unorm, TextureUsageRenderAttachment, proxel::TextureAspect::DepthOnly); },
       "aspect DepthOnly of format RGBA8Unorm is not a copy source"},
      {"rows per image at least the copy's height", [&] { return rows_per_image(kHeight); },
       [&] { return rows_per_image(kHeight - 1); }, "rows per image 3 below the height 4"},
      {"a stencil format copies out no depth aspect",
       [&] { return copy_out(F::Stencil8, TextureUsageRenderAttachment, proxel::TextureAspect::StencilOnly); },
       [&] { return copy_out(F::Stencil8, TextureUsageRenderAttachment, proxel::TextureAspect::DepthOnly); },
       "aspect DepthOnly of format Stencil8 is not a copy source"},
      {"stencil rows are a byte a texel",
       [&] { return copy_rows(F::Depth24PlusStencil8, proxel::TextureAspect::StencilOnly, kWidth); },
       [&] { return copy_rows(F::Depth24PlusStencil8, proxel::TextureAspect::StencilOnly, kWidth - 1); },
       "bytes per row 7 below the row's 8 bytes"},
      {"Depth32FloatStencil8 depth rows are four bytes a texel",
       [&] { return copy_rows(F::Depth32FloatStencil8, proxel::TextureAspect::DepthOnly, kWidth * 4); },
       [&] { return copy_rows(F::Depth32FloatStencil8, proxel::TextureAspect::DepthOnly, kWidth * 4 - 4); },
       "bytes per row 28 below the row's 32 bytes"},
      {"copied rows a whole number of texels apart",
       [&] { return copy_rows(F::RGBA8Unorm, proxel::TextureAspect::All, kWidth * 4 + 4); },
       [&] { return copy_rows(F::RGBA8Unorm, proxel::TextureAspect::All, kWidth * 4 + 2); },
       "bytes per row 34 is not a whole number of 4-byte texels"},
      {"a given bytes per row holds a row, of a single-row copy too",
       [&] { return copy_rows(F::RGBA8Unorm, proxel::TextureAspect::All, 0, 1); },
       [&] { return copy_rows(F::RGBA8Unorm, proxel::TextureAspect::All, 4, 1); },
       "bytes per row 4 below the row's 32 bytes"},

      // Queue writes and usage scopes.
      {"WriteBuffer offset a multiple of 4", [&] { return write_buffer(4, 8); }, [&] { return write_buffer(2, 8); },
       "offset 2 and size 8 must be multiples of 4"},
      {"WriteBuffer size a multiple of 4", [&] { return write_buffer(0, 8); }, [&] { return write_buffer(0, 6); },
       "offset 0 and size 6 must be multiples of 4"},
      {"a buffer both writable and read-only in one dispatch", [&] { return storage_twice(false); },
       [&] { return storage_twice(true); }, "is also bound read-only at @group(0) @binding(1) in the same scope"},

      // Encoder state.
      {"draw on an ended pass", [&] { return after_end(false, nullptr); },
       [&] { return after_end(true, [](RenderPassEncoder& p) { p.Draw(3, 1, 0, 0); }); },
       "RenderPass.Draw: the pass has ended"},
      {"SetPipeline on an ended pass", [&] { return after_end(false, nullptr); },
       [&] { return after_end(true, [&](RenderPassEncoder& p) { p.SetPipeline(uniform_pipeline); }); },
       "RenderPass.SetPipeline: the pass has ended"},
      {"a second End", [&] { return after_end(false, nullptr); },
       [&] { return after_end(true, [](RenderPassEncoder& p) { (void)p.End(); }); },
       "RenderPass.End: the pass has already ended"},
      {"End after the device's release", [&] { return end_after_release(false); },
       [&] { return end_after_release(true); }, "resource already released"},

      // Misuses that a model of WebGPU's rules found accepted.
      {"a buffer copy between two buffers", [&] { return copy_within(false); }, [&] { return copy_within(true); },
       "source and destination are the same buffer"},
      {"a multisampled texture binding is not filterable",
       [&] { return multisampled_binding(ST::UnfilterableFloat); }, [&] { return multisampled_binding(ST::Float); },
       "a multisampled texture binding must be 2D and of sample type UnfilterableFloat, Depth, Sint or Uint (got Float"},
      {"no writable storage buffer visible to the vertex stage",
       [&] { return storage_buffer_seen_by(BT::ReadOnlyStorage, ShaderStageVertex | ShaderStageFragment); },
       [&] { return storage_buffer_seen_by(BT::Storage, ShaderStageVertex | ShaderStageFragment); },
       "a writable storage buffer may not be visible to the vertex stage"},
      {"no writable storage texture visible to the vertex stage",
       [&] { return storage_texture_seen_by(ShaderStageFragment); },
       [&] { return storage_texture_seen_by(ShaderStageVertex | ShaderStageFragment); },
       "a writable storage texture may not be visible to the vertex stage"},
      {"blending only into blendable formats", [&] { return blend_into(F::RGBA8Unorm); },
       [&] { return blend_into(F::R32Float); }, "colour target 0: format R32Float is not blendable"},
      {"render attachment only on 2D and 3D textures",
       [&] { return texture(F::RGBA8Unorm, TextureUsageRenderAttachment, {8, 1, 1}, TextureDimension2D); },
       [&] { return texture(F::RGBA8Unorm, TextureUsageRenderAttachment, {8, 1, 1}, TextureDimension1D); },
       "RenderAttachment usage needs a 2D or 3D texture, not 1D"},
      {"Submit uses no mapped buffer", [&] { return submit_reading(false, false); },
       [&] { return submit_reading(true, false); }, "command buffer at index 0 uses a mapped buffer"},
      {"SubmitWithFence uses no mapped buffer", [&] { return submit_reading(false, true); },
       [&] { return submit_reading(true, true); }, "command buffer at index 0 uses a mapped buffer"},
      {"WriteBuffer into an unmapped buffer", [&] { return write_mapped(false); }, [&] { return write_mapped(true); },
       "WriteBuffer: the buffer is mapped"},
      {"a refused submission consumes its command buffers", [&] { return submit_again(false); },
       [&] { return submit_again(true); }, "command buffer at index 0 was already submitted or freed"},
      {"WriteTexture: a given bytes per row holds a row, of a single row too", [&] { return write_row(0); },
       [&] { return write_row(4); }, "bytes per row 4 below the row's 32 bytes"},
      {"WriteTexture of a colour texture writes no depth aspect", [&] { return write_aspect(proxel::TextureAspect::All); },
       [&] { return write_aspect(proxel::TextureAspect::DepthOnly); },
       "aspect DepthOnly is not an aspect of colour format RGBA8Unorm"},
      {"WriteTexture of a colour texture writes no stencil aspect",
       [&] { return write_aspect(proxel::TextureAspect::Undefined); },
       [&] { return write_aspect(proxel::TextureAspect::StencilOnly); },
       "aspect StencilOnly is not an aspect of colour format RGBA8Unorm"},
      {"no depth writes into a read-only depth attachment", [&] { return depth_read_only(false); },
       [&] { return depth_read_only(true); },
       "RenderPass.SetPipeline: the pipeline writes depth that the pass's depth-stencil attachment holds read-only"},
      {"a depth-stencil attachment views every aspect", [&] { return depth_stencil_aspect(proxel::TextureAspect::All); },
       [&] { return depth_stencil_aspect(proxel::TextureAspect::StencilOnly); },
       "depth-stencil view of aspect StencilOnly of format Depth24PlusStencil8: an attachment views every aspect"},

      // Valid calls that are accepted.
      {"Submit of an empty list", [&] { return device_->Queue()->Submit({}); }, nullptr, ""},
  };
  // Runs the rows in table order on one device per test, valid side first. The trace adds the
  // rule's name to any failure below, which is the only way to tell which row it came from.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    if (row.valid) {
      const base::Status st = row.valid();
      // A refused valid side is reported without stopping, so the invalid side and the remaining
      // rows still run. A refusal the backend gives for lack of support is passed over.
      if (!st && !DeclinedByBackend(st.error())) ADD_FAILURE() << "valid side refused: " << st.error().Message();
    }
    if (row.invalid) {
      const base::Status st = row.invalid();
      // An accepted invalid side ends the whole test at this row, since ASSERT returns from the
      // body, and later rows are not run. The check also has to come first because the lines below
      // read the error, which exists only on a refusal.
      ASSERT_FALSE(st.has_value()) << "invalid side accepted";
      // A declined side says nothing about the rule, so its message is not compared. The row then
      // proves nothing on this backend and relies on the others.
      if (DeclinedByBackend(st.error())) continue;
      EXPECT_THAT(st.error().Message(), HasSubstr(std::string(row.want)));
      // Catches an encoder rule that is enforced, and worded correctly, but only at Finish or
      // Submit: the text of the rule would match while the marker added by Verdict shows that the
      // call itself let it through.
      EXPECT_THAT(st.error().Message(), Not(HasSubstr("refused only at")));
    }
  }
}

// The backends' environments (Vulkan validation, headless llvmpipe) are the suite's,
// set up by vulkan_test.cpp and gles_test.cpp in this program.
INSTANTIATE_TEST_SUITE_P(Vulkan, CallRules,
                         ::testing::Values(BackendCase{"Vulkan", proxel::Backends::Vulkan, proxel::Backend::Vulkan,
                                                       proxel::DeviceType::CPU}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(GL, CallRules,
                         ::testing::Values(BackendCase{"GL", proxel::Backends::GL, proxel::Backend::GL,
                                                       proxel::DeviceType::DiscreteGPU}),
                         CaseName);
// The name has to stay "Software": DeclinedByBackend compares against it, and under another name
// each unsupported feature would count as a failure.
INSTANTIATE_TEST_SUITE_P(Software, CallRules,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None, proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);

}  // namespace
}  // namespace strova::conformance
