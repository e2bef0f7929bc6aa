/*
 * Turns a seed into a repeatable program of GPU calls, at most one flow of which carries a
 * deliberate misuse. Generate derives the misuse from the seed, then runs three to five flows that
 * append calls to one shared Gen. A flow adds its calls by name, so later calls can refer to
 * earlier ones by index and a Plan can reach into the flow. The Plan either edits a named call
 * before it is stored or adds calls at a named point. The calls it marks carry the misuse's name
 * and the outcome expected of a backend.
 */
#include "strova/fuzz/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "proxel/types.h"
#include "base/testing/random.h"
#include "strova/fuzz/shaders.h"

namespace strova::fuzz {
namespace {

using F = proxel::TextureFormat;
using TU = proxel::TextureUsage;
using BU = proxel::BufferUsage;

// The position of an entry decides which seeds produce it, so inserting or reordering entries
// changes what existing seeds generate. Each name must match a comparison in PlanFor exactly; a
// name without one gets an empty plan, and its seeds then yield programs with no marked call.
constexpr std::array<Misuse, 48> kMisuses = {{
    {"comparison-sampler-on-filtering-binding", 1},
    {"3d-view-on-2d-binding", 1},
    {"depth-texture-on-float-binding", 1},
    {"uint-texture-on-float-binding", 1},
    {"uniform-range-over-limit", 1},
    {"storage-range-not-multiple-of-4", 1},
    {"multisampled-texture-on-single-sampled-binding", 1},
    {"viewport-nan", 2},
    {"viewport-zero-width", 2},
    {"viewport-depth-outside-0-1", 2},
    {"scissor-outside-attachment", 2},
    {"vertex-buffer-offset-unaligned", 2},
    {"strip-index-format-on-list", 2},
    {"depth-view-as-colour-attachment", 3},
    {"two-mip-colour-attachment", 3},
    {"3d-colour-attachment", 3},
    {"undefined-load-op", 3},
    {"no-attachments", 3},
    {"resolve-target-is-source", 3},
    {"colour-view-as-depth-attachment", 3},
    {"1d-texture-with-height", 4},
    {"3d-depth-texture", 4},
    {"render-attachment-on-unrenderable-format", 4},
    {"storage-on-srgb-format", 4},
    {"incompatible-view-format", 4},
    {"cube-view-of-one-layer", 4},
    {"depth-aspect-of-colour-view", 4},
    {"2d-view-of-layered-texture-omitting-layer-count", 10},
    {"vertex-format-against-shader-type", 5},
    {"vertex-stride-unaligned", 5},
    {"attribute-past-stride", 5},
    {"float-output-to-uint-target", 5},
    {"depth-format-as-colour-target", 5},
    {"colour-format-as-depth-state", 5},
    {"alpha-to-coverage-single-sampled", 5},
    {"bind-group-index-past-limit", 6},
    {"workgroup-size-past-limit", 6},
    {"dynamic-uniform-buffers-past-limit", 6},
    {"bind-group-layouts-past-limit", 6},
    {"anisotropy-clamped", 10},
    {"depth24plus-copy-source", 7},
    {"copy-rows-per-image-below-height", 7},
    {"write-rows-per-image-below-height", 7},
    {"write-buffer-offset-unaligned", 8},
    {"write-buffer-size-unaligned", 8},
    {"storage-buffer-writable-and-read-only", 8},
    {"draw-after-end", 9},
    {"end-twice", 9},
}};

// Misuses that some backend still accepts, reaches its driver with, or judges unlike
// the others, generated only with --all; see UnfixedMisuses. A name leaves the list when
// its checks land.
constexpr std::array<std::string_view, 0> kUnfixedMisuses = {};

// Misuses beyond the table's cycle, kept out of the modulus so that seeds keep their
// misuse as the table grows at its end.
constexpr std::array<Misuse, 20> kMoreMisuses = {{
    {"set-pipeline-after-end", 9},
    {"dispatch-after-end", 9},
    {"bind-group-index-past-pipeline", 10},
    {"empty-submit", 10},
    {"submit-after-destroy", 0},
    {"copy-buffer-to-itself", 7},
    {"filterable-multisampled-binding", 1},
    {"writable-storage-buffer-visible-to-vertex", 1},
    {"writable-storage-texture-visible-to-vertex", 1},
    {"blend-into-unblendable-target", 5},
    {"1d-render-attachment", 4},
    {"submit-using-mapped-buffer", 8},
    {"submit-with-fence-using-mapped-buffer", 8},
    {"write-buffer-into-mapped-buffer", 8},
    {"resubmit-after-refused-submit", 0},
    {"write-texture-depth-aspect-of-colour", 8},
    {"write-texture-stencil-aspect-of-colour", 8},
    {"depth-write-in-read-only-depth-pass", 3},
    {"stencil-only-view-as-depth-attachment", 3},
    {"non-square-layered-render-attachment", 10},
}};

// Joins the two tables at compile time, the first table's 48 entries at indices 0 to 47 and the 20
// further ones at 48 to 67.
constexpr std::array<Misuse, kMisuses.size() + kMoreMisuses.size()> AllMisuses() {
  std::array<Misuse, kMisuses.size() + kMoreMisuses.size()> all{};
  for (size_t i = 0; i < kMisuses.size(); ++i) all[i] = kMisuses[i];
  for (size_t i = 0; i < kMoreMisuses.size(); ++i) all[kMisuses.size() + i] = kMoreMisuses[i];
  return all;
}
// Has static storage, so the span that Misuses returns and the name views taken from it stay valid
// for the whole run.
constexpr auto kAllMisuses = AllMisuses();

// Builds one program. Flows name the calls they add; the chosen misuse edits a named call
// before it is added (`tweak`), or adds calls at a named point of a flow (`at`).
class Gen {
 public:
  // Seeds the generator and records the same seed in the program, so a program can be generated
  // again from what it carries.
  Gen(uint64_t seed, std::string_view misuse) : rng(seed), misuse(misuse) { program.seed = seed; }

  base::testing::Rng rng;
  // A view, not a copy: it points into the constant table, and the text is copied into a string
  // only when a call is marked.
  std::string_view misuse;
  Program program;
  // Maps a call's name to its index in program.calls, or to -1 when the call was left out. Adding
  // a name again overwrites the entry. The transparent std::less<> lets Ref look up a string_view
  // without building a string first.
  std::map<std::string, int32_t, std::less<>> names;
  // The render target of the flow in progress: 8x4 RGBA8Unorm for the flow that takes the
  // misuse, so that its misuse stays what its name says; random otherwise.
  double targetW = 8, targetH = 4;
  F target = F::RGBA8Unorm;
  // The flow that takes the misuse, while it runs.
  bool hooked = false;
  // Whether the flow's submission goes through a fence; random when unset.
  std::optional<bool> fenced;
  // Both hooks are consulted only while `hooked` is true. `tweak` may change the call in place and
  // returns false to leave it out; `at` receives the name of the point the flow has reached.
  std::function<bool(std::string_view, Call&)> tweak;
  std::function<void(std::string_view)> at;

  // Adds `c` under `name`; -1 when the tweak left it out or an object it uses is missing.
  int32_t Add(std::string_view name, Call c) {
    // The tweak runs before the references are checked, so references it replaces are checked as
    // well. A mark it sets is lost with the call if the call is then left out.
    if (hooked && tweak && !tweak(name, c)) return names[std::string(name)] = -1;
    // Leaving out one call also leaves out those that depend on it: without a "bgl" there would be
    // no layout, no group and no pipeline, and so on down the flow. Because of this check no
    // stored call holds a reference of -1.
    for (int32_t r : c.refs) {
      if (r < 0) return names[std::string(name)] = -1;
    }
    program.calls.push_back(std::move(c));
    return names[std::string(name)] = static_cast<int32_t>(program.calls.size() - 1);
  }
  // Gives -1 both for a name not added in this flow and for a call that was left out. The result
  // can go straight into a call's references, since Add then drops that call.
  int32_t Ref(std::string_view name) const {
    auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
  }
  // Lets the plan add calls here. They go through Add like the flow's own calls, so the tweak sees
  // them too, under names such as "misuse".
  void At(std::string_view point) {
    if (hooked && at) at(point);
  }
  // Marks the call just added as the misuse with what every backend must do with it.
  void Mark(Expect expect) {
    // Works on the last call of the program, so it belongs directly after an Add that kept its
    // call.
    if (program.calls.empty()) return;
    program.calls.back().misuse = std::string(misuse);
    program.calls.back().expect = expect;
  }
  static Call Make(Op op, std::vector<int32_t> refs, std::vector<std::pair<std::string, double>> args = {}) {
    return MakeCall(op, std::move(refs), std::move(args));
  }
};

// Picks the flow's render target.
void PickTarget(Gen& g) {
  // Sets the fixed target first, so that a size or format picked for an earlier flow does not
  // carry over.
  g.targetW = 8, g.targetH = 4, g.target = F::RGBA8Unorm;
  // Misuses rely on the 8x4 size: a scissor at x 4 with width 8 ends at 12, outside 8 columns but
  // inside a random target of 16. Otherwise each side is 1 to 16.
  if (g.hooked) return;
  g.targetW = double(1 + g.rng.Below(16));
  g.targetH = double(1 + g.rng.Below(16));
  g.target = g.rng.OneIn(2) ? F::RGBA8Unorm : F::BGRA8Unorm;
}

// One 2D layer with one mip level and one sample. Each property is a named argument, so a tweak
// can change a single one of them by the texture's name.
void MakeTexture(Gen& g, std::string_view name, F format, TU usage, double w = 8, double h = 4) {
  g.Add(name, Gen::Make(Op::CreateTexture, {},
                        {{"w", w}, {"h", h}, {"d", 1}, {"dim", 2}, {"format", Num(format)}, {"usage", Num(usage)},
                         {"mips", 1}, {"samples", 1}}));
}

// Submits the finished command buffer `cb`, directly or through a fence.
void SubmitFlow(Gen& g) {
  // The command buffer is finished but not yet submitted here, the moment at which a plan can
  // destroy something it uses or submit something else first.
  g.At("submit");
  const int32_t cb = g.Ref("cb");
  // Drawn even when g.fenced overrides it, so forcing the choice does not shift the random numbers
  // that follow.
  const bool fenced = g.rng.OneIn(3);
  if (g.fenced.value_or(fenced)) {
    // The submission signals value 1 and the wait is for that same value, so the command buffer is
    // freed only after its work is done. If the submission is expected to be refused, the plan
    // must leave "wait" out.
    const int32_t fence = g.Add("fence", Gen::Make(Op::CreateFence, {}));
    g.Add("submit", Gen::Make(Op::SubmitWithFence, {cb, fence}, {{"value", 1}}));
    g.Add("wait", Gen::Make(Op::WaitForFence, {fence}, {{"value", 1}}));
    g.Add("free", Gen::Make(Op::FreeCommandBuffer, {cb}));
  } else {
    // Has the same name as the fenced submission, so a tweak on "submit" catches either form; one
    // that cares which it is must look at the call's op.
    g.Add("submit", Gen::Make(Op::Submit, {cb}));
  }
}

// Copies the render target out and submits.
void CopyOutAndSubmit(Gen& g) {
  // Rows are 256 bytes apart, which holds the widest row of 16 texels at 4 bytes, 64 bytes. The
  // buffer has one such row per target row: 1024 bytes for the 8x4 target.
  const int32_t readback =
      g.Add("readback", Gen::Make(Op::CreateBuffer, {}, {{"size", 256 * g.targetH}, {"usage", Num(BU::CopyDst | BU::MapRead)}}));
  g.Add("copyOut", Gen::Make(Op::CopyTextureToBuffer, {g.Ref("enc"), g.Ref("target"), readback},
                             {{"bytesPerRow", 256}, {"rowsPerImage", 0}, {"w", g.targetW}, {"h", g.targetH}, {"d", 1}}));
  // The pass has ended but the encoder is still open, so calls added here come before Finish.
  g.At("beforeFinish");
  g.Add("cb", Gen::Make(Op::Finish, {g.Ref("enc")}));
  SubmitFlow(g);
}

// The render target, its view, an encoder and the pass.
void BeginRender(Gen& g) {
  // Needs PickTarget to have run in this flow. The names given here, "target", "targetView", "enc"
  // and "pass", are the ones EndRender and CopyOutAndSubmit look up later.
  MakeTexture(g, "target", g.target, TU::RenderAttachment | TU::CopySrc, g.targetW, g.targetH);
  g.Add("targetView", Gen::Make(Op::CreateView, {g.Ref("target")}));
  g.Add("enc", Gen::Make(Op::CreateCommandEncoder, {}));
  // Load is 1 or 2 and store is 1, or 2 one time in four. Load is never 0 here, the value that the
  // undefined-load-op misuse writes. The references are the encoder and then the colour view, an
  // order the plans that edit this call depend on.
  g.Add("pass", Gen::Make(Op::BeginRenderPass, {g.Ref("enc"), g.Ref("targetView")},
                          {{"color", 1}, {"load", 1 + double(g.rng.Below(2))}, {"store", 1 + double(g.rng.OneIn(4))}}));
}

// Expects the pass with its pipeline, groups and vertex buffers already set, then draws, ends the
// pass, copies the target out and submits.
void EndRender(Gen& g, double vertices) {
  const int32_t pass = g.Ref("pass");
  // A viewport and a scissor inside the target, half of them the whole target.
  auto span = [&](double size) -> std::pair<double, double> {
    if (g.rng.OneIn(2)) return {0, size};
    // For a size of 8 the start is 0 to 7, and a start of 5 leaves a length of 1 to 3. The end
    // thus stays within the size, the length is at least 1, and the second draw has a range of at
    // least 1 even for a target one texel wide.
    const double at = double(g.rng.Below(uint64_t(size)));
    return {at, double(1 + g.rng.Below(uint64_t(size - at)))};
  };
  if (g.rng.OneIn(3)) {
    const auto [x, w] = span(g.targetW);
    const auto [y, h] = span(g.targetH);
    // The lower depth is 0 to 4 eighths and the upper one adds 0 to 4 more, so both stay within 0
    // to 1 with the upper not below the lower: 3/8 plus 4/8 gives 7/8. The two may be equal.
    const double lo = double(g.rng.Below(5)) / 8, hi = lo + double(g.rng.Below(5)) / 8;
    g.Add("viewport", Gen::Make(Op::SetViewport, {pass},
                                {{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"minDepth", lo}, {"maxDepth", hi}}));
  }
  if (g.rng.OneIn(3)) {
    const auto [x, w] = span(g.targetW);
    const auto [y, h] = span(g.targetH);
    g.Add("scissor", Gen::Make(Op::SetScissorRect, {pass}, {{"x", x}, {"y", y}, {"w", w}, {"h", h}}));
  }
  // Calls added here follow the flow's own state and come straight before the first draw, so a bad
  // viewport or vertex buffer is the last one set when the draw arrives.
  g.At("pass");
  g.Add("draw", Gen::Make(Op::Draw, {pass}, {{"vertices", vertices}, {"instances", 1}}));
  if (g.rng.OneIn(4)) g.Add("drawAgain", Gen::Make(Op::Draw, {pass}, {{"vertices", vertices}, {"instances", 1}}));
  g.Add("end", Gen::Make(Op::End, {pass}));
  // The name "pass" still resolves after End, which is how a plan can record into the ended pass.
  g.At("afterEnd");
  CopyOutAndSubmit(g);
}

// Positions from a vertex buffer, the colour from a uniform buffer: a form every backend
// draws.
void RenderUniform(Gen& g) {
  PickTarget(g);
  // Sometimes the colour comes through a dynamic offset, 0 or 256 bytes into the buffer.
  const bool dynamic = !g.hooked && g.rng.OneIn(3);
  // The shader, the layouts, the buffers and the pipeline all come before the encoder, since each
  // is referred to by index and must already be in the program when something uses it.
  const int32_t shader = g.Add("shader", Gen::Make(Op::CreateShaderModule, {}, {{"shader", Num(Shader::UniformColour)}}));
  const int32_t bgl = g.Add("bgl", Gen::Make(Op::CreateBindGroupLayout, {},
                                             {{"n", 1}, {"e0.kind", 1}, {"e0.type", Num(proxel::BufferBindingType::Uniform)},
                                              {"e0.visibility", Num(proxel::ShaderStage::Fragment)}, {"e0.dynamic", dynamic}}));
  const int32_t pl = g.Add("layout", Gen::Make(Op::CreatePipelineLayout, {bgl}));
  const int32_t ubuf =
      g.Add("uniform", Gen::Make(Op::CreateBuffer, {}, {{"size", dynamic ? 512 : 256}, {"usage", Num(BU::Uniform | BU::CopyDst)}}));
  // With a dynamic offset all 512 bytes are written, so both places the colour can be read from
  // hold data: bytes 0 to 15 and bytes 256 to 271. Without one, only the 16 bytes that are bound
  // are written.
  g.Add("writeUniform", Gen::Make(Op::WriteBuffer, {ubuf}, {{"offset", 0}, {"size", dynamic ? 512 : 16}}));
  const int32_t bg =
      g.Add("group", Gen::Make(Op::CreateBindGroup, {bgl, ubuf}, {{"e0.offset", 0}, {"e0.size", 16}}));
  // Room for six vertices of 8 bytes, the most this flow draws; the write below fills the first
  // three.
  const int32_t vbuf =
      g.Add("vertices", Gen::Make(Op::CreateBuffer, {}, {{"size", 48}, {"usage", Num(BU::Vertex | BU::CopyDst)}}));
  g.Add("writeVertices", Gen::Make(Op::WriteBuffer, {vbuf}, {{"offset", 0}, {"size", 24}}));
  // Two 32-bit floats fill the 8-byte stride exactly. Several misuses rest on that: moving the
  // attribute to offset 4 makes it end at 12, past the stride.
  const int32_t rp = g.Add("pipeline", Gen::Make(Op::CreateRenderPipeline, {pl, shader},
                                                 {{"buffers", 1}, {"stride", 8}, {"attributes", 1},
                                                  {"a0.vertex", Num(proxel::VertexFormat::Float32x2)}, {"a0.offset", 0},
                                                  {"topology", Num(proxel::PrimitiveTopology::TriangleList)},
                                                  {"target", Num(g.target)}, {"samples", 1}}));
  BeginRender(g);
  const int32_t pass = g.Ref("pass");
  g.Add("setPipeline", Gen::Make(Op::SetPipeline, {pass, rp}));
  std::vector<std::pair<std::string, double>> groupArgs = {{"index", 0}};
  // The offset is given only when the layout entry was declared dynamic, so the two stay in
  // agreement.
  if (dynamic) groupArgs.emplace_back("dynamicOffset", g.rng.OneIn(2) ? 0 : 256);
  g.Add("setGroup", Gen::Make(Op::SetBindGroup, {pass, bg}, groupArgs));
  g.Add("setVertices", Gen::Make(Op::SetVertexBuffer, {pass, vbuf}, {{"slot", 0}, {"offset", 0}}));
  EndRender(g, g.rng.OneIn(2) ? 3 : 6);
}

// A sampled texture stretched over the target: the other form every backend draws.
void RenderStretch(Gen& g) {
  PickTarget(g);
  const int32_t sampler = g.Add("sampler", Gen::Make(Op::CreateSampler, {}, {{"mag", 2}, {"min", 2}}));
  // The source stays 8x4 whatever the target's size. CopyDst is there for the upload below, whose
  // 32 bytes per row are 8 texels of 4 bytes.
  MakeTexture(g, "source", F::RGBA8Unorm, TU::TextureBinding | TU::CopyDst);
  const int32_t source = g.Ref("source");
  g.Add("writeSource", Gen::Make(Op::WriteTexture, {source}, {{"w", 8}, {"h", 4}, {"d", 1}, {"bytesPerRow", 32}}));
  const int32_t view = g.Add("sourceView", Gen::Make(Op::CreateView, {source}));
  const int32_t bgl = g.Add(
      "bgl", Gen::Make(Op::CreateBindGroupLayout, {},
                       {{"n", 2}, {"e0.kind", 2}, {"e0.type", Num(proxel::SamplerBindingType::Filtering)},
                        {"e0.visibility", Num(proxel::ShaderStage::Fragment)}, {"e1.kind", 3},
                        {"e1.type", Num(proxel::TextureSampleType::Float)},
                        {"e1.dim", Num(proxel::TextureViewDimension::k2D)}, {"e1.visibility", Num(proxel::ShaderStage::Fragment)}}));
  const int32_t pl = g.Add("layout", Gen::Make(Op::CreatePipelineLayout, {bgl}));
  // The layout comes first, then the resources in the order of its entries: the sampler for entry
  // 0 and the view for entry 1.
  const int32_t bg = g.Add("group", Gen::Make(Op::CreateBindGroup, {bgl, sampler, view}));
  const int32_t shader = g.Add("shader", Gen::Make(Op::CreateShaderModule, {}, {{"shader", Num(Shader::Stretch)}}));
  // No vertex buffers are declared, so this flow sets none before it draws.
  const int32_t rp = g.Add("pipeline", Gen::Make(Op::CreateRenderPipeline, {pl, shader},
                                                 {{"buffers", 0}, {"topology", Num(proxel::PrimitiveTopology::TriangleList)},
                                                  {"target", Num(g.target)}, {"samples", 1}}));
  BeginRender(g);
  const int32_t pass = g.Ref("pass");
  g.Add("setPipeline", Gen::Make(Op::SetPipeline, {pass, rp}));
  g.Add("setGroup", Gen::Make(Op::SetBindGroup, {pass, bg}, {{"index", 0}}));
  EndRender(g, 3);
}

// A compute pass writing a storage buffer, copied to a read-back buffer.
void Compute(Gen& g, Shader which = Shader::Store) {
  const int32_t storage =
      g.Add("storage", Gen::Make(Op::CreateBuffer, {}, {{"size", 64}, {"usage", Num(BU::Storage | BU::CopySrc | BU::CopyDst)}}));
  std::vector<std::pair<std::string, double>> entries = {
      {"n", 1}, {"e0.kind", 1}, {"e0.type", Num(proxel::BufferBindingType::Storage)},
      {"e0.visibility", Num(proxel::ShaderStage::Compute)}};
  int32_t source = -1;
  if (which == Shader::CopyStorage) {
    source = g.Add("source", Gen::Make(Op::CreateBuffer, {}, {{"size", 64}, {"usage", Num(BU::Storage | BU::CopyDst)}}));
    g.Add("writeSource", Gen::Make(Op::WriteBuffer, {source}, {{"offset", 0}, {"size", 64}}));
    // Replaces the entry list instead of adding to it, because the read-only source takes entry 0
    // and the written buffer moves to entry 1.
    entries = {{"n", 2},
               {"e0.kind", 1},
               {"e0.type", Num(proxel::BufferBindingType::ReadOnlyStorage)},
               {"e0.visibility", Num(proxel::ShaderStage::Compute)},
               {"e1.kind", 1},
               {"e1.type", Num(proxel::BufferBindingType::Storage)},
               {"e1.visibility", Num(proxel::ShaderStage::Compute)}};
  }
  const int32_t bgl = g.Add("bgl", Gen::Make(Op::CreateBindGroupLayout, {}, entries));
  const int32_t pl = g.Add("layout", Gen::Make(Op::CreatePipelineLayout, {bgl}));
  const int32_t shader = g.Add("shader", Gen::Make(Op::CreateShaderModule, {}, {{"shader", Num(which)}}));
  const int32_t cp = g.Add("pipeline", Gen::Make(Op::CreateComputePipeline, {pl, shader}));
  // With Shader::Store the source is still -1, and naming it here would make Add leave out the
  // group and the SetBindGroup that uses it.
  const int32_t bg = which == Shader::CopyStorage ? g.Add("group", Gen::Make(Op::CreateBindGroup, {bgl, source, storage}))
                                                  : g.Add("group", Gen::Make(Op::CreateBindGroup, {bgl, storage}));
  const int32_t enc = g.Add("enc", Gen::Make(Op::CreateCommandEncoder, {}));
  const int32_t pass = g.Add("pass", Gen::Make(Op::BeginComputePass, {enc}));
  g.Add("setPipeline", Gen::Make(Op::SetPipeline, {pass, cp}));
  g.Add("setGroup", Gen::Make(Op::SetBindGroup, {pass, bg}, {{"index", 0}}));
  g.At("pass");
  // Between 1 and 16 workgroups in x and one in each of the other directions.
  g.Add("dispatch", Gen::Make(Op::Dispatch, {pass}, {{"x", double(1 + g.rng.Below(16))}, {"y", 1}, {"z", 1}}));
  g.Add("end", Gen::Make(Op::End, {pass}));
  g.At("afterEnd");
  const int32_t readback =
      g.Add("readback", Gen::Make(Op::CreateBuffer, {}, {{"size", 64}, {"usage", Num(BU::CopyDst | BU::MapRead)}}));
  g.Add("copyOut", Gen::Make(Op::CopyBufferToBuffer, {enc, storage, readback}, {{"srcOffset", 0}, {"dstOffset", 0}, {"size", 64}}));
  g.At("beforeFinish");
  g.Add("cb", Gen::Make(Op::Finish, {enc}));
  SubmitFlow(g);
}

// Queue writes and copies between buffers and out of a texture.
void Copies(Gen& g) {
  // Sized for the copies below. The copy from "a" starts at 124 or lower and takes at most 128
  // bytes, ending by 252 of 256. In "b" it lands at 256 and ends by 384, and the texture copy's
  // four rows of 256 bytes come to the full 1024.
  const int32_t a = g.Add("a", Gen::Make(Op::CreateBuffer, {}, {{"size", 256}, {"usage", Num(BU::CopySrc | BU::CopyDst)}}));
  const int32_t b = g.Add("b", Gen::Make(Op::CreateBuffer, {}, {{"size", 1024}, {"usage", Num(BU::CopyDst | BU::MapRead)}}));
  // Offsets and sizes are multiples of 4, and the write ends by byte 92 at most. Both draws sit in
  // one braced list, which C++ evaluates left to right, so their order does not depend on the
  // compiler.
  g.Add("writeA", Gen::Make(Op::WriteBuffer, {a}, {{"offset", 4.0 * double(g.rng.Below(8))}, {"size", 4.0 * double(1 + g.rng.Below(16))}}));
  MakeTexture(g, "texture", F::RGBA8Unorm, TU::CopySrc | TU::CopyDst);
  // Sometimes the copy reads the second of two mip levels (which the software backend
  // does not keep).
  const bool mip = !g.hooked && g.rng.OneIn(4);
  // MakeTexture has just added the texture, so it is the last call. Level 1 of an 8x4 texture is
  // 4x2, the size and row count copyOut uses below. The misuse flow keeps one level, so a
  // rowsPerImage of 2 is below the copied height of 4 there.
  if (mip) g.program.calls.back().Set("mips", 2);
  const int32_t t = g.Ref("texture");
  g.Add("writeTexture", Gen::Make(Op::WriteTexture, {t}, {{"w", 8}, {"h", 4}, {"d", 1}, {"bytesPerRow", 32}, {"rowsPerImage", 4}}));
  const int32_t enc = g.Add("enc", Gen::Make(Op::CreateCommandEncoder, {}));
  g.Add("copy", Gen::Make(Op::CopyBufferToBuffer, {enc, a, b},
                          {{"srcOffset", 4.0 * double(g.rng.Below(32))}, {"dstOffset", 256}, {"size", 4.0 * double(1 + g.rng.Below(32))}}));
  g.Add("copyOut", Gen::Make(Op::CopyTextureToBuffer, {enc, t, b},
                             {{"bytesPerRow", 256}, {"rowsPerImage", mip ? 2 : 4}, {"w", mip ? 4 : 8}, {"h", mip ? 2 : 4},
                              {"d", 1}, {"mip", double(mip)}}));
  g.At("beforeFinish");
  g.Add("cb", Gen::Make(Op::Finish, {enc}));
  SubmitFlow(g);
}

// A pass with a depth attachment and a pipeline that tests depth.
void DepthPass(Gen& g) {
  PickTarget(g);
  const int32_t shader = g.Add("shader", Gen::Make(Op::CreateShaderModule, {}, {{"shader", Num(Shader::UniformColour)}}));
  const int32_t bgl = g.Add("bgl", Gen::Make(Op::CreateBindGroupLayout, {},
                                             {{"n", 1}, {"e0.kind", 1}, {"e0.type", Num(proxel::BufferBindingType::Uniform)},
                                              {"e0.visibility", Num(proxel::ShaderStage::Fragment)}}));
  const int32_t pl = g.Add("layout", Gen::Make(Op::CreatePipelineLayout, {bgl}));
  const int32_t ubuf = g.Add("uniform", Gen::Make(Op::CreateBuffer, {}, {{"size", 16}, {"usage", Num(BU::Uniform | BU::CopyDst)}}));
  const int32_t bg = g.Add("group", Gen::Make(Op::CreateBindGroup, {bgl, ubuf}));
  // Holds exactly the three 8-byte vertices drawn at the end.
  const int32_t vbuf = g.Add("vertices", Gen::Make(Op::CreateBuffer, {}, {{"size", 24}, {"usage", Num(BU::Vertex | BU::CopyDst)}}));
  const int32_t rp = g.Add("pipeline", Gen::Make(Op::CreateRenderPipeline, {pl, shader},
                                                 {{"buffers", 1}, {"stride", 8}, {"attributes", 1},
                                                  {"a0.vertex", Num(proxel::VertexFormat::Float32x2)},
                                                  {"topology", Num(proxel::PrimitiveTopology::TriangleList)},
                                                  {"target", Num(g.target)}, {"depthFormat", Num(F::Depth32Float)}, {"samples", 1}}));
  MakeTexture(g, "target", g.target, TU::RenderAttachment | TU::CopySrc, g.targetW, g.targetH);
  const int32_t view = g.Add("targetView", Gen::Make(Op::CreateView, {g.Ref("target")}));
  // Has the target's size, and the format the pipeline above names as its depthFormat; the two
  // formats must change together.
  MakeTexture(g, "depth", F::Depth32Float, TU::RenderAttachment, g.targetW, g.targetH);
  const int32_t depthView = g.Add("depthView", Gen::Make(Op::CreateView, {g.Ref("depth")}));
  const int32_t enc = g.Add("enc", Gen::Make(Op::CreateCommandEncoder, {}));
  const int32_t pass = g.Add("pass", Gen::Make(Op::BeginRenderPass, {enc, view, depthView},
                                               {{"color", 1}, {"depth", 1}, {"load", 2}, {"store", 1}}));
  g.Add("setPipeline", Gen::Make(Op::SetPipeline, {pass, rp}));
  g.Add("setGroup", Gen::Make(Op::SetBindGroup, {pass, bg}, {{"index", 0}}));
  g.Add("setVertices", Gen::Make(Op::SetVertexBuffer, {pass, vbuf}, {{"slot", 0}, {"offset", 0}}));
  EndRender(g, 3);
}

using Flow = void (*)(Gen&);

// Compute takes a second parameter, so it needs these wrappers to fit the Flow pointer type; a
// default argument is not part of a function's type.
void ComputeStore(Gen& g) { Compute(g, Shader::Store); }
void ComputeCopy(Gen& g) { Compute(g, Shader::CopyStorage); }

// Generate picks from this by random index, so adding or reordering flows changes the programs
// that existing seeds give.
constexpr std::array<Flow, 6> kFlows = {RenderUniform, RenderStretch, ComputeStore, ComputeCopy, Copies, DepthPass};

// The flow that carries a misuse: `tweak` edits and marks its named calls before they
// are added, `at` adds calls at its named points.
struct Plan {
  using Tweak = std::function<bool(std::string_view, Call&, Gen&)>;
  using At = std::function<void(std::string_view, Gen&)>;
  // An empty plan, recognised by its null flow: Generate then runs a random flow in its place.
  Plan() = default;
  // An empty tweak or `at` is allowed and means that kind of change is not made. Leaving `fenced`
  // unset keeps the flow's own random choice.
  Plan(Flow f, Tweak t, At a = {}, std::optional<bool> fenced = std::nullopt)
      : flow(f), tweak(std::move(t)), at(std::move(a)), fenced(fenced) {}

  Flow flow = nullptr;
  Tweak tweak;
  At at;
  std::optional<bool> fenced;  // forces the flow's submission with or without a fence
};

// The flow that carries `misuse`, and how it is changed.
Plan PlanFor(std::string_view m) {
  // Builds a tweak that changes arguments of the call `name` and marks the call `markAt`. They are
  // often different calls, since the mark belongs where the outcome is expected: a changed
  // "source" texture is marked at the "group" that binds it. The two may also be the same call,
  // which is then edited and marked at once.
  auto set = [](std::string name, std::vector<std::pair<std::string, double>> args, std::string markAt,
                Expect expect = Expect::Refused) {
    // Captures by value, because the returned function runs after PlanFor has returned and its
    // locals are gone.
    return [=](std::string_view n, Call& c, Gen& g) {
      if (n == name) {
        for (const auto& [k, v] : args) c.Set(k, v);
      }
      if (n == markAt) {
        c.misuse = std::string(g.misuse);
        c.expect = expect;
      }
      return true;
    };
  };
  // A call added at `point` of the flow, marked.
  auto add = [](std::string point, Op op, std::vector<std::string> refs, std::vector<std::pair<std::string, double>> args,
                Expect expect = Expect::Refused) {
    return [=](std::string_view p, Gen& g) {
      if (p != point) return;
      std::vector<int32_t> r;
      // Names are resolved only when the point is reached, since the calls they stand for do not
      // exist while the plan is being built.
      for (const auto& n : refs) r.push_back(g.Ref(n));
      g.Add("misuse", Gen::Make(op, r, args));
      g.Mark(expect);
    };
  };
  const double f = Num(proxel::ShaderStage::Fragment);
  if (m == "comparison-sampler-on-filtering-binding") return {RenderStretch, set("sampler", {{"compare", Num(proxel::CompareFunction::Less)}}, "group")};
  if (m == "3d-view-on-2d-binding") return {RenderStretch, set("source", {{"dim", 3}, {"d", 2}}, "group")};
  if (m == "depth-texture-on-float-binding") {
    // The new usage no longer includes CopyDst, so the upload into the source is left out with it.
    // The mark goes on the group, where the texture meets the float entry.
    return {RenderStretch, [](std::string_view n, Call& c, Gen& g) {
              if (n == "source") c.Set("format", Num(F::Depth32Float)).Set("usage", Num(TU::TextureBinding));
              if (n == "writeSource") return false;
              if (n == "group") c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "uint-texture-on-float-binding") {
    return {RenderStretch, set("source", {{"format", Num(F::RGBA8Uint)}}, "group")};
  }
  if (m == "uniform-range-over-limit") {
    // The bound range of 65552 bytes still fits in the buffer of 65792, so the range is too long
    // for the limit without also running past the buffer's end.
    return {RenderUniform, [](std::string_view n, Call& c, Gen& g) {
              if (n == "uniform") c.Set("size", 65536 + 256);
              if (n == "group") c.Set("e0.size", 65536 + 16), c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "storage-range-not-multiple-of-4") {
    // Six bytes lie well inside the 64-byte buffer, so only the multiple of 4 is broken.
    return {ComputeStore, [](std::string_view n, Call& c, Gen& g) {
              if (n == "group") c.Set("e0.size", 6), c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "multisampled-texture-on-single-sampled-binding") {
    // As with the depth source, the usage loses CopyDst, so the upload is left out.
    return {RenderStretch, [](std::string_view n, Call& c, Gen& g) {
              if (n == "source") c.Set("samples", 4).Set("usage", Num(TU::TextureBinding | TU::RenderAttachment));
              if (n == "writeSource") return false;
              if (n == "group") c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  auto viewport = [&](double x, double w, double h, double lo, double hi) {
    return Plan{RenderUniform, {}, add("pass", Op::SetViewport, {"pass"}, {{"x", x}, {"y", 0}, {"w", w}, {"h", h}, {"minDepth", lo}, {"maxDepth", hi}})};
  };
  if (m == "viewport-nan") return viewport(std::numeric_limits<double>::quiet_NaN(), 8, 4, 0, 1);
  if (m == "viewport-zero-width") return viewport(0, 0, 4, 0, 1);
  if (m == "viewport-depth-outside-0-1") return viewport(0, 8, 4, -0.5, 1.5);
  // Reaches x 12 on a target 8 wide and y 6 on one 4 high, so it crosses both edges while its
  // origin lies inside.
  if (m == "scissor-outside-attachment") return {RenderUniform, {}, add("pass", Op::SetScissorRect, {"pass"}, {{"x", 4}, {"y", 2}, {"w", 8}, {"h", 4}})};
  if (m == "vertex-buffer-offset-unaligned") {
    return {RenderUniform, {}, add("pass", Op::SetVertexBuffer, {"pass", "vertices"}, {{"slot", 0}, {"offset", 2}})};
  }
  if (m == "strip-index-format-on-list") return {RenderUniform, set("pipeline", {{"strip", Num(proxel::IndexFormat::Uint16)}}, "pipeline")};
  // For this and the next two, the texture is what changes but the pass is what is marked, since
  // that is where the view becomes an attachment.
  if (m == "depth-view-as-colour-attachment") return {RenderUniform, set("target", {{"format", Num(F::Depth32Float)}}, "pass")};
  if (m == "two-mip-colour-attachment") return {RenderUniform, set("target", {{"mips", 2}}, "pass")};
  if (m == "3d-colour-attachment") return {RenderUniform, set("target", {{"dim", 3}, {"d", 2}}, "pass")};
  if (m == "undefined-load-op") return {RenderUniform, set("pass", {{"load", 0}}, "pass")};
  if (m == "no-attachments") {
    // The colour count and the references must agree, so the view is removed along with the count,
    // leaving only the encoder.
    return {RenderUniform, [](std::string_view n, Call& c, Gen& g) {
              if (n == "pass") c.Set("color", 0), c.refs.resize(1), c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "resolve-target-is-source") {
    // Reference 1 is the colour view; adding it again at the end makes the same view the resolve
    // target.
    return {RenderUniform, [](std::string_view n, Call& c, Gen& g) {
              if (n == "pass") c.Set("resolve", 1), c.refs.push_back(c.refs[1]), c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "colour-view-as-depth-attachment") return {DepthPass, set("depth", {{"format", Num(F::RGBA8Unorm)}}, "pass")};
  // Creates one bad texture in an otherwise ordinary copy flow. Nothing else in the flow refers to
  // it, so the flow's other calls do not depend on the outcome.
  auto lone = [&](std::vector<std::pair<std::string, double>> args) {
    return Plan{Copies, {}, [args](std::string_view p, Gen& g) {
                  if (p != "beforeFinish") return;
                  g.Add("misuse", Gen::Make(Op::CreateTexture, {}, args));
                  g.Mark(Expect::Refused);
                }};
  };
  const std::vector<std::pair<std::string, double>> base2d = {{"w", 8}, {"h", 4}, {"d", 1}, {"dim", 2}, {"mips", 1}, {"samples", 1}};
  auto with = [&](std::vector<std::pair<std::string, double>> extra) {
    // A scratch Call, used only for its Set, which lays the extra arguments over the 8x4 2D
    // defaults. Format and usage are not among the defaults, so each caller supplies them.
    Call c;
    c.args = base2d;
    for (auto& [k, v] : extra) c.Set(k, v);
    return c.args;
  };
  if (m == "1d-texture-with-height") return lone(with({{"dim", 1}, {"format", Num(F::RGBA8Unorm)}, {"usage", Num(TU::CopyDst)}}));
  if (m == "3d-depth-texture") return lone(with({{"dim", 3}, {"d", 2}, {"format", Num(F::Depth32Float)}, {"usage", Num(TU::TextureBinding)}}));
  if (m == "render-attachment-on-unrenderable-format") {
    return lone(with({{"format", Num(F::RGBA8Snorm)}, {"usage", Num(TU::RenderAttachment)}}));
  }
  if (m == "storage-on-srgb-format") return lone(with({{"format", Num(F::RGBA8UnormSrgb)}, {"usage", Num(TU::StorageBinding)}}));
  if (m == "incompatible-view-format") {
    return lone(with({{"format", Num(F::RGBA8Unorm)}, {"usage", Num(TU::TextureBinding)}, {"viewFormat", Num(F::R32Float)}}));
  }
  // Views of the copy flow's texture.
  auto view = [&](std::vector<std::pair<std::string, double>> texture, std::vector<std::pair<std::string, double>> args,
                  Expect expect) {
    return Plan{Copies, {}, [texture, args, expect](std::string_view p, Gen& g) {
                  if (p != "beforeFinish") return;
                  // The view is of a separate texture added here, so the flow's own texture and
                  // the copies from it stay as they were.
                  const int32_t t = g.Add("viewed", Gen::Make(Op::CreateTexture, {}, texture));
                  g.Add("misuse", Gen::Make(Op::CreateView, {t}, args));
                  g.Mark(expect);
                }};
  };
  // The height of 8 makes the faces square, leaving the single layer as what is wrong with a cube
  // view, which needs six.
  if (m == "cube-view-of-one-layer") {
    return view(with({{"format", Num(F::RGBA8Unorm)}, {"usage", Num(TU::TextureBinding)}, {"h", 8}}),
                {{"dim", Num(proxel::TextureViewDimension::Cube)}}, Expect::Refused);
  }
  if (m == "depth-aspect-of-colour-view") {
    return view(with({{"format", Num(F::RGBA8Unorm)}, {"usage", Num(TU::TextureBinding)}}),
                {{"aspect", Num(proxel::TextureAspect::DepthOnly)}}, Expect::Refused);
  }
  // Marked as accepted, not refused: the texture has two layers, and the view leaves the count at
  // 0.
  if (m == "2d-view-of-layered-texture-omitting-layer-count") {
    return view(with({{"format", Num(F::RGBA8Unorm)}, {"usage", Num(TU::TextureBinding)}, {"d", 2}}),
                {{"dim", Num(proxel::TextureViewDimension::k2D)}, {"layers", 0}}, Expect::Accepted);
  }
  // Two 32-bit integers take the same 8 bytes as the two floats they replace, so the stride still
  // fits and only the number type differs from the shader's.
  if (m == "vertex-format-against-shader-type") {
    return {RenderUniform, set("pipeline", {{"a0.vertex", Num(proxel::VertexFormat::Sint32x2)}}, "pipeline")};
  }
  // Ten bytes still hold the 8-byte attribute, so the alignment is the only thing broken.
  if (m == "vertex-stride-unaligned") return {RenderUniform, set("pipeline", {{"stride", 10}}, "pipeline")};
  if (m == "attribute-past-stride") return {RenderUniform, set("pipeline", {{"a0.offset", 4}}, "pipeline")};
  if (m == "float-output-to-uint-target") return {RenderUniform, set("pipeline", {{"target", Num(F::RGBA8Uint)}}, "pipeline")};
  if (m == "depth-format-as-colour-target") return {RenderUniform, set("pipeline", {{"target", Num(F::Depth32Float)}}, "pipeline")};
  if (m == "colour-format-as-depth-state") return {RenderUniform, set("pipeline", {{"depthFormat", Num(F::RGBA8Unorm)}}, "pipeline")};
  if (m == "alpha-to-coverage-single-sampled") return {RenderUniform, set("pipeline", {{"alphaToCoverage", 1}}, "pipeline")};
  if (m == "bind-group-index-past-limit") {
    return {RenderUniform, {}, add("pass", Op::SetBindGroup, {"pass", "group"}, {{"index", 5}})};
  }
  if (m == "workgroup-size-past-limit") {
    return {ComputeStore, set("shader", {{"shader", Num(Shader::WideWorkgroup)}}, "pipeline")};
  }
  if (m == "dynamic-uniform-buffers-past-limit") {
    // Replaces the argument list with nine dynamic buffer entries, e0 to e8, all visible to the
    // fragment stage, and marks the layout itself.
    return {RenderUniform, [f](std::string_view n, Call& c, Gen& g) {
              if (n != "bgl") return true;
              c.args = {{"n", 9}};
              for (int j = 0; j < 9; ++j) {
                c.Set(fmt::format("e{}.kind", j), 1).Set(fmt::format("e{}.type", j), 1);
                c.Set(fmt::format("e{}.visibility", j), f).Set(fmt::format("e{}.dynamic", j), 1);
              }
              c.misuse = std::string(g.misuse);
              c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "bind-group-layouts-past-limit") {
    return {RenderUniform, [](std::string_view n, Call& c, Gen& g) {
              if (n == "layout") c.refs.assign(5, c.refs[0]), c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "anisotropy-clamped") return {RenderStretch, set("sampler", {{"anisotropy", 32}, {"mipmap", 2}}, "sampler", Expect::Accepted)};
  if (m == "depth24plus-copy-source") {
    return {Copies, set("texture", {{"format", Num(F::Depth24Plus)}, {"usage", Num(TU::CopySrc | TU::RenderAttachment)}}, "copyOut")};
  }
  if (m == "copy-rows-per-image-below-height") return {Copies, set("copyOut", {{"rowsPerImage", 2}}, "copyOut")};
  if (m == "write-rows-per-image-below-height") return {Copies, set("writeTexture", {{"rowsPerImage", 2}}, "writeTexture")};
  if (m == "write-buffer-offset-unaligned") return {Copies, set("writeA", {{"offset", 2}}, "writeA")};
  if (m == "write-buffer-size-unaligned") return {Copies, set("writeA", {{"offset", 0}, {"size", 6}}, "writeA")};
  if (m == "storage-buffer-writable-and-read-only") {
    // Puts the written buffer in the read-only entry too, so one buffer fills both. The mark is on
    // the dispatch, where both uses take effect, and not on the group.
    return {ComputeCopy, [](std::string_view n, Call& c, Gen& g) {
              if (n == "group") c.refs[1] = c.refs[2];
              if (n == "dispatch") c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "draw-after-end") return {RenderUniform, {}, add("afterEnd", Op::Draw, {"pass"}, {{"vertices", 3}, {"instances", 1}})};
  if (m == "end-twice") return {RenderUniform, {}, add("afterEnd", Op::End, {"pass"}, {})};
  if (m == "set-pipeline-after-end") return {RenderUniform, {}, add("afterEnd", Op::SetPipeline, {"pass", "pipeline"}, {})};
  if (m == "dispatch-after-end") return {ComputeStore, {}, add("afterEnd", Op::Dispatch, {"pass"}, {{"x", 1}, {"y", 1}, {"z", 1}})};
  // The pipeline's layout has only group 0. Setting a further group is expected to be accepted,
  // and the draw that follows still finds its own group in place.
  if (m == "bind-group-index-past-pipeline") {
    return {RenderUniform, {}, add("pass", Op::SetBindGroup, {"pass", "group"}, {{"index", 1}}, Expect::Accepted)};
  }
  if (m == "empty-submit") return {Copies, {}, add("submit", Op::Submit, {}, {}, Expect::Accepted)};
  if (m == "submit-after-destroy") {
    // The copy from "a" was recorded and finished before "a" is destroyed, so the submission is
    // what must be refused, whether or not it uses a fence. The destroy call carries a mark too,
    // with any outcome allowed.
    return {Copies, [](std::string_view n, Call& c, Gen& g) {
              if (n == "submit" && c.op == Op::Submit) c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              if (n == "submit" && c.op == Op::SubmitWithFence) c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              // A refused submission signals nothing to wait for.
              return n != "wait";
            },
            add("submit", Op::DestroyBuffer, {"a"}, {}, Expect::Any)};
  }
  if (m == "copy-buffer-to-itself") {
    // Source and destination become the same buffer, but bytes 0 to 63 and 128 to 191 do not
    // overlap and both fit in its 256. What is left to refuse is the shared buffer alone.
    return {Copies, [](std::string_view n, Call& c, Gen& g) {
              if (n != "copy") return true;
              c.refs[2] = c.refs[1];
              c.Set("srcOffset", 0).Set("dstOffset", 128).Set("size", 64);
              c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  using SS = proxel::ShaderStage;
  if (m == "filterable-multisampled-binding") {
    return {Copies, {},
            add("beforeFinish", Op::CreateBindGroupLayout, {},
                {{"n", 1}, {"e0.kind", 3}, {"e0.type", Num(proxel::TextureSampleType::Float)}, {"e0.dim", 2},
                 {"e0.multisampled", 1}, {"e0.visibility", f}})};
  }
  if (m == "writable-storage-buffer-visible-to-vertex") {
    // Num gives plain numbers, so the stages are joined by addition, which equals a bitwise or as
    // long as the flags share no bits. Compute stays in the set because the flow's shader needs
    // it.
    return {ComputeStore, set("bgl", {{"e0.visibility", Num(SS::Vertex) + Num(SS::Compute)}}, "bgl")};
  }
  if (m == "writable-storage-texture-visible-to-vertex") {
    return {Copies, {},
            add("beforeFinish", Op::CreateBindGroupLayout, {},
                {{"n", 1}, {"e0.kind", 4}, {"e0.type", Num(proxel::StorageTextureAccess::WriteOnly)},
                 {"e0.format", Num(F::RGBA8Unorm)}, {"e0.dim", 2}, {"e0.visibility", Num(SS::Vertex) + f}})};
  }
  if (m == "blend-into-unblendable-target") {
    return {RenderUniform, set("pipeline", {{"target", Num(F::R32Float)}, {"blend", 1}}, "pipeline")};
  }
  // Unlike 1d-texture-with-height, the height is 1 here, so the render usage is what is wrong.
  if (m == "1d-render-attachment") {
    return lone(with({{"dim", 1}, {"h", 1}, {"format", Num(F::RGBA8Unorm)}, {"usage", Num(TU::RenderAttachment)}}));
  }
  // The copy flow's source buffer made mapped, which nothing unmaps: the misuse is
  // marked at `markAt`, and the submission that reads it is refused too.
  auto mapped = [](std::string markAt, std::optional<bool> fenced) {
    // The write to "a" stays only when it is the marked call; otherwise it would be a second use
    // of the mapped buffer ahead of the marked submission. The wait is left out in both cases, as
    // the submission signals nothing.
    return Plan{Copies,
                [markAt](std::string_view n, Call& c, Gen& g) {
                  if (n == "a") c.Set("mapped", 1);
                  if (n == "writeA" && markAt != n) return false;
                  if (n == markAt) c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
                  return n != "wait";
                },
                {}, fenced};
  };
  // Forces a plain submission and the next line a fenced one, so that each kind is covered by a
  // name of its own; write-buffer-into-mapped-buffer leaves the choice random.
  if (m == "submit-using-mapped-buffer") return mapped("submit", false);
  if (m == "submit-with-fence-using-mapped-buffer") return mapped("submit", true);
  if (m == "write-buffer-into-mapped-buffer") return mapped("writeA", std::nullopt);
  if (m == "resubmit-after-refused-submit") {
    return {Copies,
            [](std::string_view n, Call& c, Gen& g) {
              // The mark goes on the flow's own submission, which comes after the one added below.
              // It is expected to be refused although the first submission of the same command
              // buffer failed.
              if (n == "submit") c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return n != "wait";
            },
            [](std::string_view p, Gen& g) {
              // Refused: one command buffer given twice.
              if (p == "submit") g.Add("refused", Gen::Make(Op::Submit, {g.Ref("cb"), g.Ref("cb")}));
            }};
  }
  if (m == "write-texture-depth-aspect-of-colour") {
    return {Copies, set("writeTexture", {{"aspect", Num(proxel::TextureAspect::DepthOnly)}}, "writeTexture")};
  }
  if (m == "write-texture-stencil-aspect-of-colour") {
    return {Copies, set("writeTexture", {{"aspect", Num(proxel::TextureAspect::StencilOnly)}}, "writeTexture")};
  }
  // The pass becomes read-only, but the mark is on setPipeline, where the depth-writing pipeline
  // meets that pass.
  if (m == "depth-write-in-read-only-depth-pass") {
    return {DepthPass, set("pass", {{"depthReadOnly", 1}}, "setPipeline")};
  }
  if (m == "stencil-only-view-as-depth-attachment") {
    // Changes the depth texture to a format that has a stencil part, so that a stencil-only view
    // of it can be asked for, and marks the pass that attaches the view.
    return {DepthPass, [](std::string_view n, Call& c, Gen& g) {
              if (n == "depth") c.Set("format", Num(F::Depth24PlusStencil8));
              if (n == "depthView") c.Set("aspect", Num(proxel::TextureAspect::StencilOnly));
              if (n == "pass") c.misuse = std::string(g.misuse), c.expect = Expect::Refused;
              return true;
            }};
  }
  if (m == "non-square-layered-render-attachment") {
    return {Copies, {},
            add("beforeFinish", Op::CreateTexture, {},
                with({{"w", 5}, {"h", 3}, {"d", 256}, {"format", Num(F::RGBA8Unorm)}, {"usage", Num(TU::RenderAttachment)}}),
                Expect::Accepted)};
  }
  // Reached when no name matches; the null flow makes Generate use a random flow instead.
  return {};
}

// Destroys a buffer or texture an earlier flow made, which later flows never use.
void RandomDestroy(Gen& g) {
  // Runs between flows and looks at the calls of all flows so far. Objects already destroyed are
  // not filtered out, so one may be picked again.
  std::vector<size_t> candidates;
  for (size_t i = 0; i < g.program.calls.size(); ++i) {
    const Op op = g.program.calls[i].op;
    if (op == Op::CreateBuffer || op == Op::CreateTexture) candidates.push_back(i);
  }
  if (candidates.empty()) return;
  // Holds indices into program.calls, which are the same numbers that references use, so the pick
  // can be passed on directly.
  const size_t i = candidates[g.rng.Below(candidates.size())];
  const Op op = g.program.calls[i].op == Op::CreateBuffer ? Op::DestroyBuffer : Op::DestroyTexture;
  g.Add("destroy", Gen::Make(op, {static_cast<int32_t>(i)}));
}

}  // namespace

std::span<const Misuse> Misuses() { return kAllMisuses; }

std::span<const std::string_view> UnfixedMisuses() { return kUnfixedMisuses; }

// The result depends only on the arguments: every random draw comes from the one generator seeded
// here, so adding, removing or reordering a draw changes what existing seeds produce.
Program Generate(uint64_t seed, bool all) {
  const auto misuses = Misuses();
  std::string_view misuse;
  // With 68 misuses the modulus is 69: seed 0 takes the first entry, seed 48 the first of the
  // second table, and seeds 68 and 137 none, giving a program without a misuse.
  if (const size_t pick = seed % (misuses.size() + 1); pick < misuses.size()) misuse = misuses[pick].name;
  // While kUnfixedMisuses is empty nothing matches here, and `all` makes no difference.
  if (!all && std::find(kUnfixedMisuses.begin(), kUnfixedMisuses.end(), misuse) != kUnfixedMisuses.end()) misuse = {};
  Gen g(seed, misuse);
  const size_t flows = 3 + g.rng.Below(3);
  // Drawn even when there is no misuse. The index falls among the 3 to 5 flows, so the misuse can
  // have ordinary flows before and after it.
  const size_t misusedAt = g.rng.Below(flows);
  for (size_t i = 0; i < flows; ++i) {
    // Flows reuse the same names, so without this a lookup could return an object of an earlier
    // flow, perhaps one that RandomDestroy has destroyed.
    g.names.clear();
    if (i == misusedAt && !misuse.empty()) {
      Plan plan = PlanFor(misuse);
      if (plan.flow != nullptr) {
        g.hooked = true;
        g.fenced = plan.fenced;
        // The hooks hold copies of the plan's functions but refer to g itself, so g must stay
        // where it is while they are set.
        if (plan.tweak) g.tweak = [&g, t = plan.tweak](std::string_view n, Call& c) { return t(n, c, g); };
        if (plan.at) g.at = [&g, a = plan.at](std::string_view p) { a(p, g); };
        plan.flow(g);
        // Everything the plan set is undone here, so that later flows run unedited, with random
        // targets and a random choice of fence.
        g.hooked = false;
        g.fenced.reset();
        g.tweak = nullptr;
        g.at = nullptr;
        // Skips the random flow and the random destroy for this turn. With an empty plan this is
        // not reached and the turn gets an ordinary flow.
        continue;
      }
    }
    kFlows[g.rng.Below(kFlows.size())](g);
    if (g.rng.OneIn(4)) RandomDestroy(g);
  }
  return g.program;
}

}  // namespace strova::fuzz
