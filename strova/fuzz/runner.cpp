/*
 * Replays a program of graphics calls on the Vulkan, OpenGL and software backends in turn and
 * judges the traces they leave. An execution keeps what each call made under that call's index, so
 * later calls can refer to it, and turns outcomes into verdicts: accepted, refused, or skipped
 * when something it needs was never made. Driver reports reach the running trace through one
 * process-wide sink, so runs must not overlap. Judging takes driver reports first, then walks the
 * calls in order comparing verdicts and read bytes, and leaves a backend out from the first call
 * that asks more than it can do. Hooks are installed before the backends open and removed after
 * they close.
 */
#include "strova/fuzz/runner.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <span>
#include <variant>

#include "base/dynamic_library.h"
#include "base/testing/driver_leaks.h"
#include "base/log.h"
#include "base/text.h"
#include "strova/fuzz/layouts.h"
#include "strova/fuzz/render_states.h"
#include "strova/fuzz/sampling.h"
#include "strova/fuzz/shaders.h"
#include "strova/fuzz/transfers.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/strova.h"

namespace strova::fuzz {

namespace vulkan = hal::vulkan;

namespace {

// Refusals with which the software backend declines what it does not run (it draws four
// shader forms, RGBA8 and BGRA8 targets, one mip level and no compute) rather than what
// is invalid. Past one, its run no longer compares with the others.
constexpr std::array<std::string_view, 14> kSoftwareCapabilityRefusals = {
    "not supported",       "only triangle lists",     "only RGBA8Unorm and BGRA8Unorm",
    "cannot draw into",    "cannot sample",           "the draw needs",
    "needs vertex buffer 0", "is drawn with",         "forms this backend draws",
    "draws nothing here",  "must come from",          "only mip level 0",
    "only WGSL modules",   "only one is supported",
};

// The OpenGL backend's documented limits: views of part of a texture or of another
// dimension only over an array texture with OpenGL 4.3 texture views, 1D textures only on
// desktop OpenGL, copies out of snorm and RGB9E5 textures only from OpenGL 4.5.
constexpr std::array<std::string_view, 3> kGLCapabilityRefusals = {
    "over an array texture", "1D textures need desktop OpenGL", "needs OpenGL 4.5",
};

// Layouts of valid WGSL that a backend's shading language cannot give and that it refuses
// by name when the module or pipeline is made: OpenGL's std140 and std430 rules where a
// member, stride or nested struct lies elsewhere than WGSL places it, a Vulkan uniform
// buffer's 16-byte matrix column stride.
constexpr std::array<std::string_view, 3> kGLLayoutRefusals = {
    "in a uniform (std140) block", "in a std430 block", "cannot be expressed in",
};
constexpr std::array<std::string_view, 1> kVulkanLayoutRefusals = {"cannot be laid out as WGSL places it"};

// The core's refusal of a format whose feature the device lacks. Devices here have every
// feature their adapter offers, so it names one the backend does not offer.
constexpr std::string_view kMissingFeature = "which the device was not created with";

// Tells a refusal that means "this backend cannot" from one that means "this call is invalid", by
// substring search in the message. The phrases must therefore stay in step with the wording the
// backends use: once one is reworded, its refusals start to count as disagreements.
bool BeyondCapability(const std::string& message) {
  // A phrase counts only beside its own backend's prefix. "software: only triangle lists" is a
  // capability refusal, while the same words after "vulkan: " are not, and go on to be compared as
  // an ordinary refusal.
  auto any = [&](std::string_view backend, std::span<const std::string_view> phrases) {
    return message.find(backend) != std::string::npos &&
           std::any_of(phrases.begin(), phrases.end(), [&](std::string_view s) { return message.find(s) != std::string::npos; });
  };
  // The missing-feature text is tested without a backend prefix, since it comes from the core and
  // can arise on whichever backend the device belongs to.
  return any("software: ", kSoftwareCapabilityRefusals) || any("gles: ", kGLCapabilityRefusals) ||
         any("gles: ", kGLLayoutRefusals) || any("vulkan: ", kVulkanLayoutRefusals) ||
         message.find(kMissingFeature) != std::string::npos;
}

// Driver reports arrive on global hooks (the validation sink, the HAL logger); they go to
// the trace of the run in progress, at its current call.
struct ReportSink {
  // Guards the pointer below and the vector it points to, since reports may arrive from a thread
  // other than the one running the program.
  std::mutex mu;
  // Borrowed from the trace being filled; null between runs, when reports are dropped.
  std::vector<DriverReport>* reports = nullptr;
  // Atomic because it is set before each call without taking the mutex.
  std::atomic<size_t> call{0};

  // Stamps the report with the call in progress when it arrives, so a driver that reports late has
  // its report booked on a later call than the one that caused it.
  void Add(std::string text) {
    std::lock_guard lock(mu);
    if (reports != nullptr) reports->push_back({call.load(), std::move(text)});
  }
};

// A function-local static is built once, on first use and under the language's own locking, so a
// hook that fires early still finds a constructed sink.
ReportSink& Sink() {
  static ReportSink sink;
  return sink;
}

// Log handler that turns the OpenGL backend's error records into driver reports. It replaces the
// HAL's logger while the hooks are installed, so other HAL log records are swallowed during that
// time.
class GLErrors final : public base::Handler {
 public:
  // Lets all levels through, so the choice rests on the message text in Handle alone.
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::Record& r) override {
    // The match is exact, and the text kept from it begins with "gles:", which is what Judge looks
    // for to call the failure "gl-error" and not "validation". Changing the logged wording affects
    // both places.
    if (r.message != "gles: GL error after command") return;
    std::string text = r.message;
    for (const auto& a : r.attrs) {
      // Attribute values are a variant; visiting it formats whichever type is held, giving "
      // key=value" after the message.
      std::visit([&](const auto& v) { text += fmt::format(" {}={}", a.key, v); }, a.value);
    }
    Sink().Add(std::move(text));
  }
  std::shared_ptr<base::Handler> WithAttrs(const base::Attrs&) const override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string_view) const override { return nullptr; }
};

// A pass travels with its encoder because most pass calls return nothing: their errors show only
// as the encoder's change into its error state, which Recorded reads.
struct RenderPassObj {
  std::shared_ptr<RenderPassEncoder> pass;
  std::shared_ptr<CommandEncoder> encoder;
};
struct ComputePassObj {
  std::shared_ptr<ComputePassEncoder> pass;
  std::shared_ptr<CommandEncoder> encoder;
};

using Object = std::variant<std::monostate, std::shared_ptr<Buffer>, std::shared_ptr<Texture>,
                            std::shared_ptr<TextureView>, std::shared_ptr<Sampler>,
                            std::shared_ptr<ShaderModule>, std::shared_ptr<BindGroupLayout>,
                            std::shared_ptr<PipelineLayout>, std::shared_ptr<BindGroup>,
                            std::shared_ptr<RenderPipeline>, std::shared_ptr<ComputePipeline>,
                            std::shared_ptr<CommandEncoder>, RenderPassObj, ComputePassObj,
                            std::shared_ptr<CommandBuffer>, std::shared_ptr<Fence>>;

template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return std::unexpected(r.error());
}

// One program's run on one device: the objects its calls made, by call index.
class Execution {
 public:
  // The object table gets its full size here and never grows, so the slot reference that Do hands
  // to Dispatch stays valid while the call runs.
  Execution(std::shared_ptr<Device> device, const Program& program)
      : device_(std::move(device)), program_(program), objects_(program.calls.size()) {}

  // Runs call `index` and returns its verdict. Calls are meant to be run once each in rising
  // order, since a call may refer only to the results of earlier ones.
  Step Do(size_t index) {
    const Call& c = program_.calls[index];
    for (int32_t r : c.refs) {
      // A reference is unusable when it is negative, points at this call or a later one, or names
      // a slot still empty because that call was refused, was skipped or makes no object. The skip
      // spreads: if call 2 is refused, call 5 that refers to 2 is skipped, and so is call 8 that
      // refers to 5. This check also lets the code below index objects_ by reference without
      // looking again.
      if (r < 0 || static_cast<size_t>(r) >= index || std::holds_alternative<std::monostate>(objects_[r])) {
        return {Verdict::Skipped, {}};
      }
    }
    return Dispatch(c, objects_[index]);
  }

 private:
  template <class T>
  T Get(const Call& c, size_t i) const {
    // A missing reference and an object of another type both give a null T, so a program can pass
    // the wrong kind of object and have the API itself judge it.
    if (i >= c.refs.size()) return T{};
    const auto* p = std::get_if<T>(&objects_[c.refs[i]]);
    return p != nullptr ? *p : T{};
  }

  template <class T>
  Step Made(base::Result<T> r, Object& out) {
    // On refusal the slot stays empty, and that is how later calls that refer to it come to be
    // skipped.
    if (!r) return {Verdict::Refused, r.error().Message()};
    out = std::move(*r);
    return {Verdict::Accepted, {}};
  }
  static Step Of(const base::Status& st) {
    if (!st) return {Verdict::Refused, st.error().Message()};
    return {Verdict::Accepted, {}};
  }
  // Runs an encoder or pass call: refused when it returned an error or moved the encoder
  // into its error state.
  template <class F>
  static Step Recorded(const std::shared_ptr<CommandEncoder>& enc, F&& call) {
    // Only a change into the error state during this call counts. An encoder that was already in
    // error does not make each later call look refused, so the refusal stays with the call that
    // caused it, unless a later call returns an error of its own.
    const bool wasError = enc->Core()->Status() == core::CommandEncoderStatus::Error;
    base::Status st = call();
    if (!st) return {Verdict::Refused, st.error().Message()};
    if (!wasError && enc->Core()->Status() == core::CommandEncoderStatus::Error) {
      auto err = enc->Core()->Error();
      return {Verdict::Refused, err ? err->Message() : "encoder error"};
    }
    return {Verdict::Accepted, {}};
  }

  // Turns a call's named arguments into the descriptor or method call for its op. The casts to
  // enums are unchecked on purpose of the format: a number outside an enum is passed on for the
  // API to accept or refuse. `out` is the call's own slot and is written only by ops that make an
  // object.
  Step Dispatch(const Call& c, Object& out) {
    auto* queue = device_->Queue().get();
    switch (c.op) {
      case Op::CreateBuffer: {
        BufferDescriptor d{"b", c.U("size"), static_cast<proxel::BufferUsage>(c.U("usage")), c.U("mapped") != 0};
        return Made(device_->CreateBuffer(&d), out);
      }
      case Op::CreateTexture: {
        TextureDescriptor d{"t",
                            {static_cast<uint32_t>(c.U("w")), static_cast<uint32_t>(c.U("h")),
                             static_cast<uint32_t>(c.U("d", 1))},
                            static_cast<uint32_t>(c.U("mips", 1)),
                            static_cast<uint32_t>(c.U("samples", 1)),
                            static_cast<proxel::TextureDimension>(c.U("dim", 2)),
                            static_cast<proxel::TextureFormat>(c.U("format")),
                            static_cast<proxel::TextureUsage>(c.U("usage")),
                            {}};
        // Zero stands for no extra view format, so the list is then left empty.
        if (c.U("viewFormat") != 0) d.ViewFormats.push_back(static_cast<proxel::TextureFormat>(c.U("viewFormat")));
        return Made(device_->CreateTexture(&d), out);
      }
      case Op::CreateView: {
        TextureViewDescriptor d;
        d.Label = "v";
        d.Format = static_cast<proxel::TextureFormat>(c.U("format"));
        d.Dimension = static_cast<proxel::TextureViewDimension>(c.U("dim"));
        d.Aspect = static_cast<proxel::TextureAspect>(c.U("aspect"));
        d.BaseMipLevel = static_cast<uint32_t>(c.U("baseMip"));
        d.MipLevelCount = static_cast<uint32_t>(c.U("mips"));
        d.BaseArrayLayer = static_cast<uint32_t>(c.U("baseLayer"));
        d.ArrayLayerCount = static_cast<uint32_t>(c.U("layers"));
        return Made(device_->CreateTextureView(Get<std::shared_ptr<Texture>>(c, 0), &d), out);
      }
      case Op::CreateSampler: {
        SamplerDescriptor d;
        d.Label = "s";
        const double clamp = Num(proxel::AddressMode::ClampToEdge);
        d.AddressModeU = static_cast<proxel::AddressMode>(c.U("addrU", clamp));
        d.AddressModeV = static_cast<proxel::AddressMode>(c.U("addrV", clamp));
        d.AddressModeW = static_cast<proxel::AddressMode>(c.U("addrW", clamp));
        d.MagFilter = static_cast<proxel::FilterMode>(c.U("mag", 1));
        d.MinFilter = static_cast<proxel::FilterMode>(c.U("min", 1));
        d.MipmapFilter = static_cast<proxel::FilterMode>(c.U("mipmap", 1));
        d.LodMinClamp = static_cast<float>(c.Arg("lodMin", 0));
        d.LodMaxClamp = static_cast<float>(c.Arg("lodMax", 32));
        d.Compare = static_cast<proxel::CompareFunction>(c.U("compare"));
        d.Anisotropy = static_cast<uint16_t>(c.U("anisotropy", 1));
        return Made(device_->CreateSampler(&d), out);
      }
      case Op::CreateShaderModule: {
        const auto shaders = Shaders();
        const size_t i = c.U("shader");
        // Source text carried by the call wins over the numbered shader; the bounds check keeps an
        // index past the end of the table from reading outside it.
        ShaderModuleDescriptor d{"m", !c.data.empty() ? c.data : std::string(i < shaders.size() ? shaders[i].wgsl : ""), {}};
        return Made(device_->CreateShaderModule(&d), out);
      }
      case Op::CreateBindGroupLayout: {
        BindGroupLayoutDescriptor d{"bgl", {}};
        // Entry j takes its arguments from keys that start with "e" and j, such as "e0.binding"
        // and "e0.kind". The binding number falls back to j, so a program need give it only when
        // bindings have gaps or repeat.
        for (uint64_t j = 0; j < c.U("n"); ++j) {
          auto key = [&](std::string_view k) { return fmt::format("e{}.{}", j, k); };
          proxel::BindGroupLayoutEntry e;
          e.Binding = static_cast<uint32_t>(c.U(key("binding"), j));
          e.Visibility = static_cast<proxel::ShaderStage>(c.U(key("visibility")));
          const uint64_t type = c.U(key("type"));
          switch (c.U(key("kind"))) {
            case 1:
              e.Buffer = proxel::BufferBindingLayout{static_cast<proxel::BufferBindingType>(type),
                                                     c.U(key("dynamic")) != 0, c.U(key("min"))};
              break;
            case 2: e.Sampler = proxel::SamplerBindingLayout{static_cast<proxel::SamplerBindingType>(type)}; break;
            case 3:
              e.Texture = proxel::TextureBindingLayout{static_cast<proxel::TextureSampleType>(type),
                                                       static_cast<proxel::TextureViewDimension>(c.U(key("dim"), 2)),
                                                       c.U(key("multisampled")) != 0};
              break;
            // Any kind other than 1, 2 or 3 is taken as a storage texture.
            default:
              e.StorageTexture = proxel::StorageTextureBindingLayout{
                  static_cast<proxel::StorageTextureAccess>(type), static_cast<proxel::TextureFormat>(c.U(key("format"))),
                  static_cast<proxel::TextureViewDimension>(c.U(key("dim"), 2))};
          }
          d.Entries.push_back(e);
        }
        return Made(device_->CreateBindGroupLayout(&d), out);
      }
      case Op::CreatePipelineLayout: {
        PipelineLayoutDescriptor d{"pl", {}};
        // References become bind group layouts in order, so reference i describes group i.
        for (size_t i = 0; i < c.refs.size(); ++i) d.BindGroupLayouts.push_back(Get<std::shared_ptr<BindGroupLayout>>(c, i));
        return Made(device_->CreatePipelineLayout(&d), out);
      }
      case Op::CreateBindGroup: {
        BindGroupDescriptor d{"bg", Get<std::shared_ptr<BindGroupLayout>>(c, 0), {}};
        // Reference 0 is the layout, so entry numbers run one behind reference numbers: reference
        // 1 reads "e0.offset" and "e0.size", reference 2 reads "e1.offset".
        for (size_t i = 1; i < c.refs.size(); ++i) {
          auto key = [&](std::string_view k) { return fmt::format("e{}.{}", i - 1, k); };
          BindGroupEntry e;
          e.Binding = static_cast<uint32_t>(c.U(key("binding"), i - 1));
          // The same reference is fetched as a buffer, a sampler and a view. Get gives null for
          // the types it is not, so at most one of the three is set and no separate kind argument
          // is needed.
          e.Buffer = Get<std::shared_ptr<Buffer>>(c, i);
          e.Offset = c.U(key("offset"));
          e.Size = c.U(key("size"));
          e.Sampler = Get<std::shared_ptr<Sampler>>(c, i);
          e.TextureView = Get<std::shared_ptr<TextureView>>(c, i);
          d.Entries.push_back(std::move(e));
        }
        return Made(device_->CreateBindGroup(&d), out);
      }
      case Op::CreateRenderPipeline: {
        RenderPipelineDescriptor d;
        d.Label = "rp";
        d.Layout = Get<std::shared_ptr<PipelineLayout>>(c, 0);
        auto module = Get<std::shared_ptr<ShaderModule>>(c, 1);
        d.Vertex.Module = module;
        d.Vertex.EntryPoint = "vs";
        // Buffer 0's keys are bare ("stride", "a0.vertex"), later buffers' are prefixed "b1.".
        for (uint64_t k = 0; k < c.U("buffers"); ++k) {
          // For the second buffer, k = 1 gives the prefix "b1.", and its first attribute then
          // reads "b1.a0.vertex", "b1.a0.offset" and "b1.a0.location".
          const std::string pre = k == 0 ? "" : fmt::format("b{}.", k);
          proxel::VertexBufferLayout b{c.U(pre + "stride"),
                                       static_cast<proxel::VertexStepMode>(c.U(pre + "step", Num(proxel::VertexStepMode::Vertex))),
                                       {}};
          for (uint64_t j = 0; j < c.U(pre + "attributes"); ++j) {
            const std::string a = fmt::format("{}a{}.", pre, j);
            // The shader location falls back to j, counted afresh in each buffer, so two buffers
            // that both leave it out ask for the same locations. Programs with more than one
            // buffer need to give it.
            b.Attributes.push_back({static_cast<proxel::VertexFormat>(c.U(a + "vertex")), c.U(a + "offset"),
                                    static_cast<uint32_t>(c.U(a + "location", j))});
          }
          d.Vertex.Buffers.push_back(std::move(b));
        }
        d.Primitive.Topology = static_cast<proxel::PrimitiveTopology>(c.U("topology", 4));
        if (c.U("strip") != 0) d.Primitive.StripIndexFormat = static_cast<proxel::IndexFormat>(c.U("strip"));
        d.Primitive.FrontFace = static_cast<proxel::FrontFace>(c.U("frontFace", Num(proxel::FrontFace::CCW)));
        d.Primitive.CullMode = static_cast<proxel::CullMode>(c.U("cull", Num(proxel::CullMode::None)));
        // The sample mask has all bits set, so no sample is masked out whatever the sample count.
        d.Multisample = {static_cast<uint32_t>(c.U("samples", 1)), ~uint64_t{0}, c.U("alphaToCoverage") != 0};
        // Zero means the pipeline has no depth-stencil state at all, which is different from one
        // whose tests always pass: the pipeline then names no depth-stencil format.
        if (c.U("depthFormat") != 0) {
          DepthStencilState ds;
          ds.Format = static_cast<proxel::TextureFormat>(c.U("depthFormat"));
          // Left to the defaults, each fragment passes the depth test and writes its depth.
          ds.DepthCompare = static_cast<proxel::CompareFunction>(c.U("depthCompare", Num(proxel::CompareFunction::Always)));
          ds.DepthWriteEnabled = c.U("depthWrite", 1) != 0;
          // Reads one stencil face from keys such as "front.compare" and "back.pass". The
          // defaults, compare Always and keep on each outcome, leave the stencil as it was.
          auto face = [&](std::string_view f) {
            auto op = [&](std::string_view k) {
              return static_cast<StencilOperation>(c.U(fmt::format("{}.{}", f, k), Num(StencilOperationKeep)));
            };
            return StencilFaceState{
                static_cast<proxel::CompareFunction>(c.U(fmt::format("{}.compare", f), Num(proxel::CompareFunction::Always))),
                op("fail"), op("depthFail"), op("pass")};
          };
          ds.StencilFront = face("front");
          ds.StencilBack = face("back");
          ds.StencilReadMask = static_cast<uint32_t>(c.U("stencilRead"));
          ds.StencilWriteMask = static_cast<uint32_t>(c.U("stencilWrite"));
          d.DepthStencil = ds;
        }
        d.Fragment = FragmentState{module, "fs", {}};
        // Stays empty for any "blend" value other than 1 and 2, and the target is then written
        // without blending.
        std::optional<proxel::BlendState> blend;
        if (c.U("blend") == 1) {
          // Both factors are One, so the result is source plus destination, for colour and alpha
          // alike.
          const proxel::BlendComponent add{proxel::BlendFactor::One, proxel::BlendFactor::One, proxel::BlendOperation::Add};
          blend = proxel::BlendState{add, add};
        } else if (c.U("blend") == 2) {
          // Form 2 spells out each factor and operation under "colour." and "alpha.", with no
          // fallback to the additive form above.
          auto component = [&](std::string_view k) {
            return proxel::BlendComponent{static_cast<proxel::BlendFactor>(c.U(fmt::format("{}.src", k))),
                                          static_cast<proxel::BlendFactor>(c.U(fmt::format("{}.dst", k))),
                                          static_cast<proxel::BlendOperation>(c.U(fmt::format("{}.op", k)))};
          };
          blend = proxel::BlendState{component("colour"), component("alpha")};
        }
        d.Fragment->Targets.push_back({static_cast<proxel::TextureFormat>(c.U("target")), blend,
                                       static_cast<proxel::ColorWriteMask>(c.U("writeMask", Num(proxel::ColorWriteMask::All)))});
        return Made(device_->CreateRenderPipeline(&d), out);
      }
      case Op::CreateComputePipeline: {
        ComputePipelineDescriptor d{"cp", Get<std::shared_ptr<PipelineLayout>>(c, 0),
                                    Get<std::shared_ptr<ShaderModule>>(c, 1), "main"};
        return Made(device_->CreateComputePipeline(&d), out);
      }
      case Op::CreateCommandEncoder: {
        CommandEncoderDescriptor d{"enc"};
        return Made(device_->CreateCommandEncoder(&d), out);
      }
      case Op::BeginRenderPass: {
        auto enc = Get<std::shared_ptr<CommandEncoder>>(c, 0);
        RenderPassDescriptor d;
        d.Label = "pass";
        // Walks the references in a fixed order: encoder, colour view, resolve target, depth view,
        // with absent ones taking no place. With colour and depth the depth view is reference 2;
        // add a resolve target and it becomes reference 3.
        size_t next = 1;
        if (c.U("color") != 0) {
          RenderPassColorAttachment a;
          a.View = Get<std::shared_ptr<TextureView>>(c, next++);
          if (c.U("resolve") != 0) a.ResolveTarget = Get<std::shared_ptr<TextureView>>(c, next++);
          a.LoadOp = static_cast<proxel::LoadOp>(c.U("load", 2));
          a.StoreOp = static_cast<proxel::StoreOp>(c.U("store", 1));
          a.ClearValue = {c.Arg("clearR", 0.25), c.Arg("clearG", 0.5), c.Arg("clearB", 0.75), c.Arg("clearA", 1)};
          d.ColorAttachments.push_back(a);
        }
        if (c.U("depth") != 0) {
          RenderPassDepthStencilAttachment a;
          a.View = Get<std::shared_ptr<TextureView>>(c, next++);
          a.DepthClearValue = static_cast<float>(c.Arg("depthClear", 1));
          // A read-only depth aspect, or "depthOps" set to 0, leaves the depth load and store
          // operations unset, so programs can describe attachments that must not have them as well
          // as ones that wrongly lack them.
          if (c.U("depthReadOnly") != 0) {
            a.DepthReadOnly = true;
          } else if (c.U("depthOps", 1) != 0) {
            a.DepthLoadOp = proxel::LoadOp::Clear;
            a.DepthStoreOp = proxel::StoreOp::Store;
          }
          // Chosen apart from the depth operations, since an attachment may have either aspect
          // without the other.
          if (c.U("stencilOps") != 0) {
            a.StencilLoadOp = proxel::LoadOp::Clear;
            a.StencilStoreOp = proxel::StoreOp::Store;
            a.StencilClearValue = static_cast<uint32_t>(c.U("stencilClear"));
          }
          d.DepthStencilAttachment = a;
        }
        std::shared_ptr<RenderPassEncoder> pass;
        // The pass is caught in an outer variable because Recorded returns only a verdict.
        Step s = Recorded(enc, [&]() -> base::Status {
          auto r = enc->BeginRenderPass(&d);
          if (!r) return std::unexpected(r.error());
          pass = *r;
          return base::Ok();
        });
        // Tests the pass and not the verdict. If the encoder went into error but still handed out
        // a pass, the step is refused yet the object is kept, so the calls on that pass run and
        // are compared instead of being skipped.
        if (pass) out = RenderPassObj{pass, enc};
        return s;
      }
      case Op::BeginComputePass: {
        auto enc = Get<std::shared_ptr<CommandEncoder>>(c, 0);
        ComputePassDescriptor d{"compute"};
        std::shared_ptr<ComputePassEncoder> pass;
        Step s = Recorded(enc, [&]() -> base::Status {
          auto r = enc->BeginComputePass(&d);
          if (!r) return std::unexpected(r.error());
          pass = *r;
          return base::Ok();
        });
        if (pass) out = ComputePassObj{pass, enc};
        return s;
      }
      // These ops share one handler, which picks the render or compute meaning from the pass
      // object the call refers to.
      case Op::SetPipeline:
      case Op::SetBindGroup:
      case Op::Dispatch:
      case Op::End:
      case Op::SetVertexBuffer:
      case Op::SetIndexBuffer:
      case Op::SetViewport:
      case Op::SetScissorRect:
      case Op::Draw:
      case Op::DrawIndexed:
      case Op::SetStencilReference:
        return PassCall(c);
      case Op::CopyBufferToBuffer: {
        auto enc = Get<std::shared_ptr<CommandEncoder>>(c, 0);
        return Recorded(enc, [&] {
          enc->CopyBufferToBuffer(Get<std::shared_ptr<Buffer>>(c, 1), c.U("srcOffset"), Get<std::shared_ptr<Buffer>>(c, 2),
                                  c.U("dstOffset"), c.U("size"));
          return base::Ok();
        });
      }
      case Op::CopyTextureToBuffer: {
        auto enc = Get<std::shared_ptr<CommandEncoder>>(c, 0);
        auto tex = Get<std::shared_ptr<Texture>>(c, 1);
        std::vector<BufferTextureCopy> regions;
        // The count is raised to at least one, so "regions" set to 0 still copies one region.
        // RegionOf picks region i's values out of the call.
        for (size_t i = 0; i < std::max<uint64_t>(c.U("regions", 1), 1); ++i) {
          const TransferRegion r = RegionOf(c, i);
          regions.push_back({{r.offset, r.bytesPerRow, r.rowsPerImage},
                             {tex, r.mip, {r.x, r.y, r.z}, static_cast<proxel::TextureAspect>(r.aspect)},
                             {r.w, r.h, r.d}});
        }
        return Recorded(enc, [&] {
          enc->CopyTextureToBuffer(tex, Get<std::shared_ptr<Buffer>>(c, 2), regions);
          return base::Ok();
        });
      }
      case Op::Finish: {
        auto enc = Get<std::shared_ptr<CommandEncoder>>(c, 0);
        // Finish returns its error directly, so it goes through Made and not Recorded; errors
        // gathered while recording can surface here as a refusal.
        return Made(enc->Finish(), out);
      }
      case Op::Submit: {
        std::vector<std::shared_ptr<CommandBuffer>> list;
        for (size_t i = 0; i < c.refs.size(); ++i) list.push_back(Get<std::shared_ptr<CommandBuffer>>(c, i));
        return Of(queue->Submit(list));
      }
      case Op::WriteBuffer: {
        std::vector<uint8_t> data(c.U("size"));
        // The call's own bytes come first and the pattern fills what is left. With size 8 and 3
        // bytes of data, bytes 0 to 2 come from the call and bytes 3 to 7 from PatternByte(3) to
        // PatternByte(7); data beyond the size is ignored.
        for (size_t i = 0; i < data.size(); ++i) data[i] = i < c.data.size() ? static_cast<uint8_t>(c.data[i]) : PatternByte(i);
        return Of(queue->WriteBuffer(Get<std::shared_ptr<Buffer>>(c, 0), c.U("offset"), data));
      }
      case Op::WriteTexture: {
        auto tex = Get<std::shared_ptr<Texture>>(c, 0);
        const TransferRegion r = RegionOf(c, 0);
        ImageCopyTexture dst{tex, r.mip, {r.x, r.y, r.z}, static_cast<proxel::TextureAspect>(r.aspect)};
        ImageDataLayout layout{r.offset, r.bytesPerRow, r.rowsPerImage};
        Extent3D size{r.w, r.h, r.d};
        // The bytes come from the first source that applies: those the call carries, those made
        // from its "dataSeed" (0 is a valid seed, a negative one means none), or a plain fill.
        std::vector<uint8_t> data;
        if (!c.data.empty()) {
          data.assign(c.data.begin(), c.data.end());
        } else if (c.Arg("dataSeed", -1) >= 0) {
          data = TransferData(c, tex->Format());
        } else {
          // Using the larger of the two row counts gives enough rows even when RowsPerImage is 0
          // or too small. With 256 bytes per row, no rows given, height 4 and 2 layers, the fill
          // is 256 * 4 * 2 = 2048 bytes. The cap of 1 MiB keeps a program with absurd sizes from
          // asking for as much memory; its data may then be shorter than its layout claims.
          const uint64_t rows = std::max<uint64_t>(layout.RowsPerImage, size.Height);
          data.assign(std::min<uint64_t>(uint64_t{layout.BytesPerRow} * rows * size.DepthOrArrayLayers, 1 << 20), 0x5a);
        }
        return Of(queue->WriteTexture(&dst, data, &layout, &size));
      }
      case Op::CreateFence: return Made(device_->CreateFence(), out);
      case Op::SubmitWithFence: {
        auto cb = Get<std::shared_ptr<CommandBuffer>>(c, 0);
        return Of(queue->SubmitWithFence({cb}, Get<std::shared_ptr<Fence>>(c, 1), c.U("value")));
      }
      case Op::WaitForFence: {
        // The timeout is in nanoseconds, ten thousand million of them being 10 s. Running out of
        // time is not an error of the API, so it comes back as false and is made a refusal here,
        // which lets a hang on one backend show up as a disagreement.
        auto r = device_->WaitForFence(Get<std::shared_ptr<Fence>>(c, 0), c.U("value"), 10'000'000'000);
        if (!r) return {Verdict::Refused, r.error().Message()};
        if (!*r) return {Verdict::Refused, "fence not reached in 10 s"};
        return {Verdict::Accepted, {}};
      }
      case Op::FreeCommandBuffer:
        // Freeing and the two destroy calls below return nothing to judge, so they count as
        // accepted; what goes wrong in them can still reach the trace as a driver report.
        device_->FreeCommandBuffer(Get<std::shared_ptr<CommandBuffer>>(c, 0));
        return {Verdict::Accepted, {}};
      case Op::DestroyBuffer:
        Get<std::shared_ptr<Buffer>>(c, 0)->Destroy();
        return {Verdict::Accepted, {}};
      case Op::DestroyTexture:
        Get<std::shared_ptr<Texture>>(c, 0)->Destroy();
        return {Verdict::Accepted, {}};
      case Op::ReadBuffer: {
        // The buffer takes its full size before the read, because ReadBuffer fills the span it is
        // given. A refused read returns a fresh step without bytes, so half-filled data is never
        // compared.
        Step s{Verdict::Accepted, {}, std::vector<uint8_t>(c.U("size"))};
        if (base::Status st = queue->ReadBuffer(Get<std::shared_ptr<Buffer>>(c, 0), c.U("offset"), s.bytes); !st) {
          return {Verdict::Refused, st.error().Message()};
        }
        return s;
      }
    }
    // Reached only by an op the switch has no case for.
    return {Verdict::Skipped, "unknown op"};
  }

  // Reference 0 is the pass, and its type decides how the rest is read: SetPipeline looks for a
  // render pipeline in a render pass and a compute pipeline in a compute pass. A pipeline of the
  // other kind arrives as null. An op that does not belong to the kind of pass is returned as an
  // error, so it counts as refused.
  Step PassCall(const Call& c) {
    if (auto* rp = std::get_if<RenderPassObj>(&objects_[c.refs.at(0)])) {
      auto& p = *rp->pass;
      return Recorded(rp->encoder, [&]() -> base::Status {
        switch (c.op) {
          case Op::SetPipeline: p.SetPipeline(Get<std::shared_ptr<RenderPipeline>>(c, 1)); break;
          case Op::SetBindGroup: SetBindGroup(p, c); break;
          case Op::SetVertexBuffer:
            p.SetVertexBuffer(static_cast<uint32_t>(c.U("slot")), Get<std::shared_ptr<Buffer>>(c, 1), c.U("offset"));
            break;
          case Op::SetIndexBuffer:
            p.SetIndexBuffer(Get<std::shared_ptr<Buffer>>(c, 1), static_cast<proxel::IndexFormat>(c.U("format")),
                             c.U("offset"));
            break;
          case Op::SetViewport:
            p.SetViewport(static_cast<float>(c.Arg("x")), static_cast<float>(c.Arg("y")), static_cast<float>(c.Arg("w")),
                          static_cast<float>(c.Arg("h")), static_cast<float>(c.Arg("minDepth")),
                          static_cast<float>(c.Arg("maxDepth", 1)));
            break;
          case Op::SetScissorRect:
            p.SetScissorRect(static_cast<uint32_t>(c.U("x")), static_cast<uint32_t>(c.U("y")),
                             static_cast<uint32_t>(c.U("w")), static_cast<uint32_t>(c.U("h")));
            break;
          case Op::Draw:
            p.Draw(static_cast<uint32_t>(c.U("vertices")), static_cast<uint32_t>(c.U("instances", 1)),
                   static_cast<uint32_t>(c.U("firstVertex")), static_cast<uint32_t>(c.U("firstInstance")));
            break;
          case Op::DrawIndexed:
            p.DrawIndexed(static_cast<uint32_t>(c.U("indices")), static_cast<uint32_t>(c.U("instances", 1)),
                          static_cast<uint32_t>(c.U("firstIndex")), static_cast<int32_t>(c.Arg("baseVertex")),
                          static_cast<uint32_t>(c.U("firstInstance")));
            break;
          case Op::SetStencilReference: p.SetStencilReference(static_cast<uint32_t>(c.U("reference"))); break;
          // End returns its own status, so Recorded sees both that and the encoder's state.
          case Op::End: return p.End();
          default: return std::unexpected(base::NewError("fuzz: not a render pass call"));
        }
        return base::Ok();
      });
    }
    if (auto* cp = std::get_if<ComputePassObj>(&objects_[c.refs.at(0)])) {
      auto& p = *cp->pass;
      return Recorded(cp->encoder, [&]() -> base::Status {
        switch (c.op) {
          case Op::SetPipeline: p.SetPipeline(Get<std::shared_ptr<ComputePipeline>>(c, 1)); break;
          case Op::SetBindGroup: SetBindGroup(p, c); break;
          case Op::Dispatch:
            p.Dispatch(static_cast<uint32_t>(c.U("x", 1)), static_cast<uint32_t>(c.U("y", 1)),
                       static_cast<uint32_t>(c.U("z", 1)));
            break;
          case Op::End: return p.End();
          default: return std::unexpected(base::NewError("fuzz: not a compute pass call"));
        }
        return base::Ok();
      });
    }
    return {Verdict::Skipped, "not a pass"};
  }

  template <class Pass>
  void SetBindGroup(Pass& p, const Call& c) {
    std::vector<uint32_t> offsets;
    // Offset 0 is a real dynamic offset and is passed on; only a negative value, the fallback,
    // means that none is given.
    if (c.Arg("dynamicOffset", -1) >= 0) offsets.push_back(static_cast<uint32_t>(c.U("dynamicOffset")));
    p.SetBindGroup(static_cast<uint32_t>(c.U("index")), Get<std::shared_ptr<BindGroup>>(c, 1), offsets);
  }

  std::shared_ptr<Device> device_;
  // Held by reference, so the program must outlive the execution.
  const Program& program_;
  // Declared after device_ so that it is destroyed first: the objects go while the device is still
  // held.
  std::vector<Object> objects_;
};

std::string_view Name(Verdict v) {
  switch (v) {
    case Verdict::Accepted: return "accepted";
    case Verdict::Refused: return "refused";
    case Verdict::Skipped: return "skipped";
  }
  return "?";
}

}  // namespace

// One opened backend that runs whole programs, each on a device of its own, so no state made by
// one program reaches the next through the device.
class Fuzzer::BackendRunner : public OpenedBackend {
 public:
  ~BackendRunner() {
    // The surface goes before the instance that made it.
    if (surface) surface->Release();
    if (instance) instance->Release();
  }

  // Collects verdicts, read bytes and driver reports into a trace. If no device can be had, the
  // trace has no steps, but the report added here makes Judge fail the run at call 0.
  Trace Run(const Program& program) {
    Trace t{name, {}, std::nullopt, {}};
    // The sink now points into this local trace, so it must be detached before the function
    // returns.
    ReportDriversTo(&t.reports);
    SetReportCall(0);
    // Every feature the adapter offers: a program that needs one the adapter lacks is
    // refused at that call (see BeyondCapability).
    DeviceDescriptor desc;
    desc.RequiredFeatures = adapter->Features();
    auto device = adapter->RequestDevice(&desc);
    if (!device) {
      t.reports.push_back({0, fmt::format("RequestDevice: {}", device.error())});
    } else {
      {
        // The inner block ends the execution, and with it the objects it holds, before the device
        // is released below.
        Execution e(*device, program);
        for (size_t i = 0; i < program.calls.size(); ++i) {
          SetReportCall(i);
          t.steps.push_back(e.Do(i));
          const Step& s = t.steps.back();
          // Keeps the first such refusal only. The later calls still run, but Judge ignores this
          // trace from that index on, because whatever the refused call should have made is
          // missing.
          if (!t.beyondCapability && s.verdict == Verdict::Refused && BeyondCapability(s.message)) t.beyondCapability = i;
        }
        // One past the last call. Reports raised while the objects and the device are torn down
        // get this index, and Judge words them as coming at the device's release.
        SetReportCall(program.calls.size());
      }
      (*device)->Release();
    }
    // Taken off only after the release, so that reports from the teardown are still kept.
    ReportDriversTo(nullptr);
    return t;
  }
};

std::string Format(const Failure& f) {
  return fmt::format("{} at call #{} ({}): {}", f.kind, f.call, ToString(f.op), f.detail);
}

// Returns the first failure found, or nothing when the traces agree with each other, with the
// program's expectations and with the models. `traces` holds one entry for each backend, and steps
// are matched by call index.
std::optional<Failure> Judge(const Program& program, const std::vector<Trace>& traces) {
  // A report from the teardown has an index equal to the number of calls, for which there is no
  // op, so a default one stands in.
  auto op = [&](size_t i) { return i < program.calls.size() ? program.calls[i].op : Op{}; };
  // Driver reports first, at the earliest call that raised one.
  std::optional<Failure> report;
  for (const Trace& t : traces) {
    for (const DriverReport& r : t.reports) {
      // The comparison is strict, so among reports at the same call the first one met wins, in the
      // order of the backends and then of arrival.
      if (!report || r.call < report->call) {
        const bool gl = r.text.starts_with("gles:");
        const std::string_view when = r.call < program.calls.size() ? "" : "at the device's release: ";
        report = Failure{gl ? "gl-error" : "validation", r.call, op(r.call), fmt::format("{}{}: {}", when, t.backend, r.text)};
      }
    }
  }
  // A driver report outranks any disagreement, even one at an earlier call.
  if (report) return report;
  std::optional<std::map<size_t, ExpectedRead>> reads;  // made at the first read
  for (size_t i = 0; i < program.calls.size(); ++i) {
    std::vector<const Trace*> compared;
    for (const Trace& t : traces) {
      // The limit includes the refusing call itself. If the software backend declines call 5, it
      // is compared at calls 0 to 4 and left out from 5 on; otherwise its refusal would read as a
      // disagreement.
      if (i < t.steps.size() && !(t.beyondCapability && *t.beyondCapability <= i)) compared.push_back(&t);
    }
    if (compared.empty()) continue;
    auto describe = [&] {
      std::string out;
      for (const Trace* t : compared) {
        const Step& s = t->steps[i];
        out += fmt::format("{}{} {}{}", out.empty() ? "" : "; ", t->backend, Name(s.verdict),
                           s.message.empty() ? "" : ": " + s.message);
      }
      return out;
    };
    const Verdict first = compared[0]->steps[i].verdict;
    // Once this loop has passed, all compared backends gave the same verdict, so `first` speaks
    // for each of them in the checks below.
    for (const Trace* t : compared) {
      if (t->steps[i].verdict != first) return Failure{"disagreement", i, op(i), describe()};
    }
    const Call& c = program.calls[i];
    // A call that was skipped everywhere satisfies both this check and the next: its own
    // expectation was never put to the test.
    if (c.expect == Expect::Refused && first == Verdict::Accepted) {
      return Failure{"misuse-accepted", i, op(i), fmt::format("{}: {}", c.misuse, describe())};
    }
    if (c.expect == Expect::Accepted && first == Verdict::Refused) {
      return Failure{"valid-refused", i, op(i), c.misuse.empty() ? describe() : fmt::format("{}: {}", c.misuse, describe())};
    }
    // A read of a drawn target must be alike on every backend, within what the format allows.
    if (c.op == Op::ReadBuffer && first == Verdict::Accepted && c.U("render") != 0) {
      std::string unlike;
      for (size_t a = 0; a < compared.size(); ++a) {
        // Each pair is compared, because a tolerance does not carry over: 8-bit values of 100, 101
        // and 102 are each one unit from the next, yet the first and last differ by two and only
        // their own comparison shows it. With a single backend left there is no pair, and the read
        // passes.
        for (size_t b = a + 1; b < compared.size(); ++b) {
          if (std::string diff = RenderedMismatch(c, compared[a]->steps[i].bytes, compared[b]->steps[i].bytes); !diff.empty()) {
            unlike += fmt::format("\n  {} vs {}: {}", compared[a]->backend, compared[b]->backend, diff);
          }
        }
      }
      if (!unlike.empty()) return Failure{"unlike-pixels", i, op(i), unlike};
      continue;
    }
    // A read of sampled results must give what the model of the program's texture says,
    // and be alike on every backend where filtering decides.
    if (c.op == Op::ReadBuffer && first == Verdict::Accepted && c.U("sampling") != 0) {
      std::vector<BackendRead> got;
      // All the backends' bytes go in together, since the check needs them side by side as well as
      // against the model.
      for (const Trace* t : compared) got.push_back({t->backend, t->steps[i].bytes});
      if (std::string diff = SampledMismatch(program, i, got); !diff.empty()) return Failure{"unlike-samples", i, op(i), diff};
      continue;
    }
    // A read that carries its expectation must give it, byte for byte where it says.
    if (c.op == Op::ReadBuffer && first == Verdict::Accepted && !c.data.empty()) {
      std::string wrong;
      for (const Trace* t : compared) {
        if (std::string diff = ExpectedMismatch(c.data, t->steps[i].bytes); !diff.empty()) {
          wrong += fmt::format("\n  {}: {}", t->backend, diff);
        }
      }
      if (!wrong.empty()) return Failure{"wrong-bytes", i, op(i), wrong};
      continue;
    }
    // A read must give what the model of the program's transfers says, byte for byte.
    if (c.op == Op::ReadBuffer && first == Verdict::Accepted) {
      // The model covers the whole program at once, so it is worked out one time and kept for
      // later reads; a program without plain reads never pays for it.
      if (!reads) reads = ExpectedReads(program);
      auto want = reads->find(i);
      // A read for which the model has no entry is left unjudged beyond its verdict.
      if (want == reads->end()) continue;
      std::string wrong;
      for (const Trace* t : compared) {
        if (std::string diff = Mismatch(want->second, t->steps[i].bytes); !diff.empty()) {
          wrong += fmt::format("\n  {}: {}", t->backend, diff);
        }
      }
      if (!wrong.empty()) return Failure{"wrong-bytes", i, op(i), wrong};
    }
  }
  return std::nullopt;
}

// Points the Vulkan loader and Mesa at software drivers and cuts the ties to a display. Call it
// before the first instance is created and before other threads start, since drivers read these
// variables as they load and changing the environment is not thread-safe. OpenBackend later
// insists on an "llvmpipe" adapter for Vulkan and OpenGL, so a machine with a GPU may need this
// for the fuzzer to open.
void UseHeadlessDrivers() {
  constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  // A driver choice already made in the environment is respected, and a machine without this file
  // keeps the loader's own search.
  if (std::getenv("VK_DRIVER_FILES") == nullptr && std::getenv("VK_ICD_FILENAMES") == nullptr &&
      std::filesystem::exists(kLavapipe)) {
    setenv("VK_DRIVER_FILES", kLavapipe, 0);
  }
  // Unlike the Vulkan choice, this one replaces any value already set.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  (void)base::testing::PinMesaSoftwareDriver();
  // Loaded once for the process, so that what the driver and the layer keep for good
  // stays attributable to them in leak reports.
  for (const char* lib : {"libVkLayer_khronos_validation.so", "libvulkan_lvp.so"}) {
    (void)base::DynamicLibrary::Open(lib);
  }
}

// Directs reports to `reports`, or drops them when it is null. Taking the lock means that once
// this returns, no hook is still writing to the previous vector, so its owner may free it.
void ReportDriversTo(std::vector<DriverReport>* reports) {
  std::lock_guard lock(Sink().mu);
  Sink().reports = reports;
}

void SetReportCall(size_t call) { Sink().call = call; }

// Takes over the validation sink and the HAL logger, both process-wide, until the returned object
// is destroyed.
base::Result<std::unique_ptr<DriverHooks>> DriverHooks::Install() {
  std::unique_ptr<DriverHooks> h(new DriverHooks());
  // Both old hooks are saved before anything is replaced, because the early return below also runs
  // the destructor, which puts back whatever was saved.
  h->sink_ = vulkan::ValidationSinkForTesting();
  h->logger_ = hal::Logger();
  const bool layer = vulkan::SetValidationSinkForTesting([](const vulkan::ValidationMessage& m) {
    const bool error = (m.Severity & vulkan::vk::DebugUtilsMessageSeverityErrorBitExt) != 0;
    // Synchronisation hazards are kept whatever their severity, and the identifier may stand in
    // the message's id or only in its text, so both are searched. Other messages below error level
    // are dropped.
    const bool hazard = m.Id.starts_with("SYNC-") || m.Text.find("SYNC-") != std::string::npos;
    if (error || hazard) Sink().Add(fmt::format("{}: {}", m.Id, m.Text));
  });
  if (!layer) return base::Errorf("fuzz: the Khronos validation layer is not installed");
  SetLogger(std::make_shared<base::Logger>(std::make_shared<GLErrors>()));
  return h;
}

DriverHooks::~DriverHooks() {
  hal::SetLogger(logger_);
  (void)vulkan::SetValidationSinkForTesting(sink_);
}

// Opens backend `which`: 0 is Vulkan, 1 OpenGL, 2 software. A larger number makes the table lookup
// throw.
base::Result<OpenedBackend> OpenBackend(size_t which) {
  struct Want {
    std::string name;
    proxel::Backends mask;
    proxel::Backend backend;
    std::string_view adapter;
  };
  const std::array<Want, kBackendCount> wants = {{
      {"Vulkan", proxel::Backends::Vulkan, proxel::Backend::Vulkan, "llvmpipe"},
      {"GL", proxel::Backends::GL, proxel::Backend::GL, "llvmpipe"},
      {"Software", proxel::Backends::None, proxel::Backend::Empty, ""},
  }};
  const Want& w = wants.at(which);
  OpenedBackend b;
  b.name = w.name;
  // The mask limits which backends the instance may load, so an adapter of another backend should
  // not come up; the check at the end makes sure of it.
  InstanceDescriptor d{w.mask, {}};
  auto inst = CreateInstance(&d);
  if (!inst) return base::Errorf("fuzz: {}: {}", w.name, inst.error());
  b.instance = *inst;
  RequestAdapterOptions options;
  if (w.backend == proxel::Backend::GL) {
    // OpenGL's context lives on a surface.
    auto s = b.instance->CreateSurface(0, 0);
    if (!s) return base::Errorf("fuzz: {}: surface: {}", w.name, s.error());
    b.surface = *s;
    options.CompatibleSurface = b.surface;
  }
  auto a = b.instance->RequestAdapter(&options);
  if (!a || *a == nullptr) return base::Errorf("fuzz: {}: no adapter", w.name);
  b.adapter = *a;
  const auto& info = b.adapter->Info();
  // Guards against a quiet switch of driver: if the loader picked a GPU or another backend,
  // opening fails with the adapter's name instead of comparing something other than what was asked
  // for.
  if (info.Backend != w.backend || info.Name.find(w.adapter) == std::string::npos) {
    return base::Errorf("fuzz: {}: adapter {} is not the expected one", w.name, base::Quote(info.Name));
  }
  return b;
}

// All the backends must open, or none is kept: on an early return the destructor closes those
// already opened and then takes the hooks off.
base::Result<std::unique_ptr<Fuzzer>> Fuzzer::Open() {
  std::unique_ptr<Fuzzer> f(new Fuzzer());
  // Installed before any instance exists, so the hooks are in place when the backends start up.
  auto hooks = DriverHooks::Install();
  if (!hooks) return std::unexpected(hooks.error());
  f->hooks_ = std::move(*hooks);
  for (size_t i = 0; i < kBackendCount; ++i) {
    auto b = OpenBackend(i);
    if (!b) return std::unexpected(b.error());
    auto runner = std::make_unique<BackendRunner>();
    // Only the base part is moved into the runner. From here the runner's destructor is what
    // releases the surface and the instance.
    static_cast<OpenedBackend&>(*runner) = std::move(*b);
    f->backends_.push_back(std::move(runner));
  }
  return f;
}

// The order matters: closing a backend can still raise validation messages, which should meet
// these hooks and not the restored ones.
Fuzzer::~Fuzzer() {
  backends_.clear();
  hooks_.reset();
}

// Runs the backends one after another, never at once, because they share the report sink. The
// traces keep the order of opening, so Vulkan's comes first in messages.
Outcome Fuzzer::Run(const Program& program) {
  Outcome o{program, {}, std::nullopt};
  for (auto& b : backends_) o.traces.push_back(b->Run(program));
  o.failure = Judge(program, o.traces);
  return o;
}

// Shrinks the program for as long as the failure stays the same in kind. Each candidate is run in
// full on all the backends, so the cost grows with the number of candidates that Shrink tries.
Program Fuzzer::Minimise(const Program& program, const Failure& failure) {
  // The same kind of failure at a call of the same op and misuse, wherever it moved to.
  auto same = [&](const Program& p) {
    Outcome o = Run(p);
    // The detail text and the call's index are left out of the comparison, since both change as
    // calls are removed. Op and misuse are kept so that shrinking does not drift to a different
    // failure of the same kind.
    return o.failure && o.failure->kind == failure.kind && o.failure->op == failure.op &&
           p.calls[std::min(o.failure->call, p.calls.size() - 1)].misuse ==
               program.calls[std::min(failure.call, program.calls.size() - 1)].misuse;
  };
  return Shrink(program, same);
}

}  // namespace strova::fuzz
