/*
 * Lets go of the objects of a small rendering graph in a random order drawn from a seed, and
 * checks that every backend answers as a model of the objects' states predicts. One World per
 * backend builds the graph, performs each action of the order and then probes what is still held.
 * It fills three parallel lists: the step, the expected outcome and the outcome seen.
 * RunReleaseOrder compares these by index, so the steps must come out the same on all backends; an
 * object that a backend lacks gives the outcome "-".
 */
#include "strova/fuzz/release_orders.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <thread>

#include "strova/hal/software/forms.h"
#include "strova/strova.h"

namespace strova::fuzz {
namespace {

// The graph's objects, in creation order.
enum Obj : uint8_t {
  // The values index kNames, state_ and absent_, and IsBuffer needs the buffers from kSrc to
  // kStorage to stay together. A new object needs a name at the same position and cases in Ptr and
  // Drop, and in ReleaseOf if it can be released.
  kInstance, kSurface, kAdapter, kDevice,
  kSrc, kDst, kMapped, kUniform, kVertex, kStorage,
  kTexture, kView, kSampler, kRenderModule, kComputeModule,
  kRenderBGL, kComputeBGL, kRenderPL, kComputePL, kRenderBG, kComputeBG,
  kRenderPipeline, kComputePipeline,
  kRenderEnc, kComputeEnc,    // encoders whose pass is left recording
  kPending,                   // finished, not submitted: copies src into dst
  kInFlight,                  // submitted with the fence at set-up: draws and copies into dst
  kMappedCmd,                 // finished, copies out of the mapped buffer: never submittable
  kFence,
  kObjCount,
};

constexpr std::array<std::string_view, kObjCount> kNames = {
    "instance", "surface", "adapter", "device", "buffer src", "buffer dst", "buffer mapped",
    "buffer uniform", "buffer vertex", "buffer storage", "texture", "view", "sampler",
    "render module", "compute module", "render group layout", "compute group layout",
    "render pipeline layout", "compute pipeline layout", "render bind group",
    "compute bind group", "render pipeline", "compute pipeline", "render encoder",
    "compute encoder", "pending command buffer", "in-flight command buffer",
    "mapped-copy command buffer", "fence"};

// How an object is let go of.
enum class Way : uint8_t { Release, Destroy, Drop, Finish, Discard, Submit, Wait };

constexpr std::string_view WayName(Way w) {
  switch (w) {
    case Way::Release: return "Release";
    case Way::Destroy: return "Destroy";
    case Way::Drop: return "drop";
    case Way::Finish: return "End and Finish";
    case Way::Discard: return "DiscardEncoding";
    case Way::Submit: return "Submit";
    case Way::Wait: return "wait and FreeCommandBuffer";
  }
  return "?";
}

bool IsBuffer(Obj o) { return o >= kSrc && o <= kStorage; }

std::vector<Way> WaysOf(Obj o) {
  // The length and order of these lists decide which way a seed draws, so changing one gives
  // existing seeds other orders.
  if (IsBuffer(o) || o == kTexture) return {Way::Release, Way::Destroy, Way::Drop};
  if (o == kRenderEnc || o == kComputeEnc) return {Way::Finish, Way::Discard, Way::Drop};
  if (o == kPending || o == kMappedCmd) return {Way::Submit, Way::Drop};
  if (o == kInFlight) return {Way::Wait, Way::Drop};
  return {Way::Release, Way::Drop};
}

struct Action {
  Obj obj;
  Way way;
  bool worker;  // on the second thread, while the main thread makes a buffer
};

std::vector<Action> Order(uint64_t seed) {
  // The product wraps modulo 2^64, which is defined for uint64_t, and sets neighbouring seeds far
  // apart; seed 0 starts the generator at 1.
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 1);
  std::vector<Action> out;
  for (int o = 0; o < kObjCount; ++o) {
    const auto ways = WaysOf(static_cast<Obj>(o));
    // Values in a braced list are evaluated left to right, so the way is drawn before the
    // one-in-four choice of the second thread. Outside braces that order would be open, and a seed
    // could mean different things to different compilers.
    out.push_back({static_cast<Obj>(o), ways[rng() % ways.size()], rng() % 4 == 0});
  }
  // Each object is in the list once, so it may go before or after the objects that use it. The
  // standard does not fix how std::shuffle draws, so a seed's order holds for one standard
  // library.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// What the model expects of a step.
enum class Want : uint8_t { Ok, Released, Refused, Any };

constexpr std::string_view WantName(Want e) {
  switch (e) {
    case Want::Ok: return "ok";
    case Want::Released: return "released";
    case Want::Refused: return "refused";
    case Want::Any: return "any";
  }
  return "?";
}

// Held comes first so that a value-initialised state_ starts there. Released and Destroyed objects
// keep our pointer and are still probed; Gone means that our pointer was dropped, though other
// objects may keep the object alive.
enum class State : uint8_t { Held, Released, Destroyed, Gone };

// A row of the texture holds 4 texels of 4 bytes, 16 in all, but rows in a buffer lie 256 bytes
// apart, the alignment WebGPU asks of texture copies.
constexpr uint64_t kRow = 256;
// The parts of dst do not overlap: the four texture rows end at 3 * 256 + 16 = 784, the pending
// copy takes 1024 to 1280, and the mapped copy would take 2048 to 2112, the buffer's end.
constexpr uint64_t kPendingAt = 1024, kMappedAt = 2048, kDstSize = 2112;
constexpr uint32_t kSize = 4;
constexpr std::array<float, 4> kColour = {0, 1, 0, 1};
// The corners (-1, -1), (3, -1) and (-1, 3) enclose the whole clip square from -1 to 1, so
// ReadBack can expect the same colour in every texel.
constexpr std::array<float, 6> kTriangle = {-1, -1, 3, -1, -1, 3};
constexpr std::string_view kComputeWGSL = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32, 4>;
@compute @workgroup_size(1) fn main() { out[0] = 7u; }
)";

std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> p(256);
  // The bytes start 1, 8, 15. As 7 is odd, the 256 values modulo 256 all differ, so a copy that
  // lands shifted shows.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

template <class T, size_t N>
std::span<const uint8_t> Bytes(const std::array<T, N>& a) {
  // The span looks into the caller's array, which has to outlive it; the arrays passed here are
  // constants that last for the whole program.
  return {reinterpret_cast<const uint8_t*>(a.data()), sizeof(T) * N};
}

std::string OutcomeOf(const base::Error& e) {
  // A release error is a kind of its own, because the model tells it from other refusals. Those
  // keep their message after a colon, for the reader only.
  if (base::Is(e, ErrReleased)) return "released";
  return "refused: " + e.Message();
}
std::string OutcomeOf(const base::Status& st) { return st ? "ok" : OutcomeOf(st.error()); }
template <class T>
std::string OutcomeOf(const base::Result<T>& r) {
  return r ? "ok" : OutcomeOf(r.error());
}

std::string_view Kind(const std::string& outcome) {
  // "refused: some text" gives "refused". Without a colon find returns npos, and substr then takes
  // the whole string. The view points into `outcome`, which must outlive it.
  const size_t colon = outcome.find(':');
  return std::string_view(outcome).substr(0, colon);
}

// One backend's run of a seed: its objects, and the model's view of them, which is alike
// on every backend.
class World {
 public:
  World(OpenedBackend backend, const std::function<void(const std::string&)>& onStep)
      : backend_(std::move(backend)), onStep_(onStep) {}

  // The steps and the outcomes; `steps` is filled alike on every backend.
  // `bare`: the open compute pass has no pipeline set.
  void Run(const std::vector<Action>& order, bool bare, std::vector<std::string>& steps,
           std::vector<Want>& expects, std::vector<std::string>& outcomes) {
    bare_ = bare;
    steps_ = &steps;
    expects_ = &expects;
    outcomes_ = &outcomes;
    // The objects are all made before the first action, and from then on each action is followed
    // by a round of probes, so the effect of one letting-go is seen before the next.
    SetUp();
    for (const Action& a : order) {
      LetGo(a);
      Probe();
    }
    // What is still held goes in the order's order.
    for (const Action& a : order) Drop(a.obj);
    // Released and destroyed objects were still held until the sweep above. The outcome here is
    // fixed: the step marks that the sweep was passed, and complaints of the drivers are collected
    // apart from it.
    Record("drop the rest", Want::Any, "ok");
  }

 private:
  // Records a step: its description, what the model expects and what happened.
  void Record(std::string step, Want expect, std::string outcome) {
    SetReportCall(outcomes_->size() + 1);
    if (onStep_) onStep_(fmt::format("{}: #{} {} -> {}", backend_.name, outcomes_->size(), step, outcome));
    steps_->push_back(std::move(step));
    expects_->push_back(expect);
    outcomes_->push_back(std::move(outcome));
  }

  // Only Release makes the device dead in the model. Dropping our pointer makes it Gone, and the
  // device can live on through objects that keep it. Each object is let go of once, so a released
  // device stays so until the final sweep.
  bool deviceDead() const { return state_[kDevice] == State::Released; }
  // True for released and destroyed objects as well, since the probes are there to see how those
  // answer; `live` asks for one that is untouched.
  bool held(Obj o) const { return state_[o] != State::Gone; }
  bool live(Obj o) const { return state_[o] == State::Held; }

  // The device a probe goes through: ours, or the one an object keeps.
  std::shared_ptr<Device> Dev() const {
    if (device_) return device_;
    // With our own pointer dropped, the first survivor among src, the texture, the view, the
    // render group layout and the fence supplies the device. When none is left the result is null,
    // and Check records device probes as "-".
    for (const auto& d : {src_ ? src_->device() : nullptr, texture_ ? texture_->device() : nullptr}) {
      if (d) return d;
    }
    if (view_) return view_->device();
    if (renderBGL_) return renderBGL_->device();
    if (fence_) return fence_->device();
    return nullptr;
  }

  template <class T>
  void Make(std::string_view name, base::Result<std::shared_ptr<T>> r, std::shared_ptr<T>& out) {
    std::string outcome = OutcomeOf(r);
    // On failure `out` stays null, which SetUp later turns into an absent_ mark. The step still
    // expects ok, so the failure is judged here once and later steps on the object give "-".
    if (r) out = std::move(*r);
    Record(fmt::format("make {}", name), Want::Ok, std::move(outcome));
  }

  std::shared_ptr<Buffer> MakeBuffer(std::string_view name, uint64_t size, BufferUsage usage,
                                     bool mapped = false) {
    BufferDescriptor d{std::string(name), size, usage, mapped};
    std::shared_ptr<Buffer> b;
    Make(name, device_->CreateBuffer(&d), b);
    return b;
  }

  void SetUp() {
    instance_ = backend_.instance;
    surface_ = backend_.surface;
    adapter_ = backend_.adapter;
    // The members now hold the handles, so the copies in backend_ must go: with them, dropping
    // instance_ would never let go of our last reference. The name stays for the progress
    // messages.
    backend_ = {backend_.name, nullptr, nullptr, nullptr};
    DeviceDescriptor dd;
    dd.RequiredFeatures = adapter_->Features();
    Make("device", adapter_->RequestDevice(&dd), device_);
    if (!device_) {
      // Without a device nothing else can be made. Marking all objects absent lets Run go through
      // the order as usual, with each letting-go recorded as "-".
      absent_.fill(true);
      return;
    }
    queue_ = device_->Queue();
    src_ = MakeBuffer("src", 256, BufferUsageCopySrc | BufferUsageCopyDst);
    dst_ = MakeBuffer("dst", kDstSize, BufferUsageCopyDst | BufferUsageMapRead);
    // Mapped at creation and never unmapped, which is why a submission that copies out of it must
    // be refused.
    mapped_ = MakeBuffer("mapped", 64, BufferUsageCopySrc | BufferUsageMapWrite, true);
    uniform_ = MakeBuffer("uniform", 16, BufferUsageUniform | BufferUsageCopyDst);
    vertex_ = MakeBuffer("vertex", sizeof kTriangle, BufferUsageVertex | BufferUsageCopyDst);
    storage_ = MakeBuffer("storage", 16, BufferUsageStorage | BufferUsageCopySrc);
    Record("write src", Want::Ok, OutcomeOf(queue_->WriteBuffer(src_, 0, Pattern())));
    Record("write uniform", Want::Ok, OutcomeOf(queue_->WriteBuffer(uniform_, 0, Bytes(kColour))));
    Record("write vertex", Want::Ok, OutcomeOf(queue_->WriteBuffer(vertex_, 0, Bytes(kTriangle))));
    TextureDescriptor td{"texture", {kSize, kSize, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                         TextureUsageRenderAttachment | TextureUsageCopySrc | TextureUsageTextureBinding, {}};
    Make("texture", device_->CreateTexture(&td), texture_);
    Make("view", device_->CreateTextureView(texture_, nullptr), view_);
    SamplerDescriptor sd;
    Make("sampler", device_->CreateSampler(&sd), sampler_);
    ShaderModuleDescriptor rmd{"render", std::string(hal::software::FormWGSL(hal::software::Form::UniformColour)), {}};
    Make("render module", device_->CreateShaderModule(&rmd), renderModule_);
    ShaderModuleDescriptor cmd{"compute", std::string(kComputeWGSL), {}};
    Make("compute module", device_->CreateShaderModule(&cmd), computeModule_);
    proxel::BindGroupLayoutEntry re;
    re.Visibility = ShaderStageFragment;
    re.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
    BindGroupLayoutDescriptor rld{"render", {re}};
    Make("render group layout", device_->CreateBindGroupLayout(&rld), renderBGL_);
    proxel::BindGroupLayoutEntry ce;
    ce.Visibility = ShaderStageCompute;
    ce.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
    BindGroupLayoutDescriptor cld{"compute", {ce}};
    Make("compute group layout", device_->CreateBindGroupLayout(&cld), computeBGL_);
    PipelineLayoutDescriptor rpl{"render", {renderBGL_}};
    Make("render pipeline layout", device_->CreatePipelineLayout(&rpl), renderPL_);
    PipelineLayoutDescriptor cpl{"compute", {computeBGL_}};
    Make("compute pipeline layout", device_->CreatePipelineLayout(&cpl), computePL_);
    BindGroupEntry rbe;
    rbe.Buffer = uniform_;
    BindGroupDescriptor rbd{"render", renderBGL_, {rbe}};
    Make("render bind group", device_->CreateBindGroup(&rbd), renderBG_);
    BindGroupEntry cbe;
    cbe.Buffer = storage_;
    BindGroupDescriptor cbd{"compute", computeBGL_, {cbe}};
    Make("compute bind group", device_->CreateBindGroup(&cbd), computeBG_);
    RenderPipelineDescriptor rpd;
    rpd.Layout = renderPL_;
    // Vertices are 8 bytes apart, two floats each, so the six floats of kTriangle make the three
    // vertices drawn.
    rpd.Vertex = {renderModule_, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    rpd.Fragment = FragmentState{renderModule_, "fs", {{TextureFormatRGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
    rpd.Multisample.Count = 1;
    Make("render pipeline", device_->CreateRenderPipeline(&rpd), renderPipeline_);
    ComputePipelineDescriptor cpd{"compute", computePL_, computeModule_, "main"};
    {
      auto r = device_->CreateComputePipeline(&cpd);
      // The software backend runs no compute: what uses the pipeline is not compared.
      const bool beyond = !r && BeyondCapabilityMessage(r.error().Message());
      if (r) computePipeline_ = *r;
      Record("make compute pipeline", Want::Ok, beyond ? "-" : OutcomeOf(r));
    }
    Make("fence", device_->CreateFence(), fence_);

    // The work in flight: a draw into the texture, copied into dst.
    {
      auto enc = device_->CreateCommandEncoder(nullptr);
      std::string outcome = OutcomeOf(enc);
      if (enc) {
        // Pass ends the pass before it returns, which the copy below needs: a copy cannot be
        // recorded while a pass is open.
        Pass(**enc, view_, proxel::LoadOp::Clear, [&](RenderPassEncoder& p) {
          p.SetPipeline(renderPipeline_);
          p.SetBindGroup(0, renderBG_);
          p.SetVertexBuffer(0, vertex_, 0);
          p.Draw(3, 1, 0, 0);
        });
        BufferTextureCopy r{{0, kRow, kSize}, {texture_, 0, {}, {}}, {kSize, kSize, 1}};
        (*enc)->CopyTextureToBuffer(texture_, dst_, std::span(&r, 1));
        auto cb = (*enc)->Finish();
        outcome = OutcomeOf(cb);
        if (cb) {
          inFlight_ = *cb;
          // The fence reaches 1 when this work is done, the value that DoLetGo waits for. Until
          // then the backend must keep what the work uses, whatever the order lets go of.
          outcome = OutcomeOf(queue_->SubmitWithFence({inFlight_}, fence_, 1));
        }
      }
      Record("submit the work in flight", Want::Ok, outcome);
    }
    // Finished now but submitted only if the order says so, perhaps after src or dst was released.
    // It copies the pattern to bytes 1024 to 1280 of dst.
    pending_ = Finished("pending copy", [&](CommandEncoder& e) { e.CopyBufferToBuffer(src_, 0, dst_, kPendingAt, 256); });
    mappedCmd_ = Finished("mapped copy", [&](CommandEncoder& e) { e.CopyBufferToBuffer(mapped_, 0, dst_, kMappedAt, 64); });
    // Encoders whose passes stay open.
    if (auto enc = device_->CreateCommandEncoder(nullptr); enc) {
      renderEnc_ = *enc;
      RenderPassDescriptor rp;
      rp.ColorAttachments.push_back({view_, nullptr, proxel::LoadOp::Load, proxel::StoreOp::Store, {}});
      auto pass = renderEnc_->BeginRenderPass(&rp);
      if (pass) {
        renderPass_ = *pass;
        // The state is set while all objects are untouched. A later probe can then draw in the
        // open pass without naming a pipeline, group or buffer that may have been released by
        // then.
        renderPass_->SetPipeline(renderPipeline_);
        renderPass_->SetBindGroup(0, renderBG_);
        renderPass_->SetVertexBuffer(0, vertex_, 0);
      }
      Record("open a render pass", Want::Ok, Recorded(renderEnc_, OutcomeOf(pass)));
    }
    if (auto enc = device_->CreateCommandEncoder(nullptr); enc) {
      computeEnc_ = *enc;
      auto pass = computeEnc_->BeginComputePass(nullptr);
      if (pass) {
        computePass_ = *pass;
        // In a bare run the pipeline is left out on purpose, so that the later dispatch in this
        // pass must be refused.
        if (computePipeline_ && !bare_) computePass_->SetPipeline(computePipeline_);
        computePass_->SetBindGroup(0, computeBG_);
      }
      Record(bare_ ? "open a compute pass without a pipeline" : "open a compute pass", Want::Ok,
             computePipeline_ || bare_ ? Recorded(computeEnc_, OutcomeOf(pass)) : std::string("-"));
    }
    for (int o = 0; o < kObjCount; ++o) {
      // What could not be made, or what the backend came without, is marked here. Later steps on
      // it are recorded as "-" in place of a call through a null pointer.
      if (state_[o] == State::Held && !Ptr(static_cast<Obj>(o))) absent_[o] = true;
    }
    // Without the compute pipeline the compute pass records something else.
    if (absent_[kComputePipeline] && !bare_) absent_[kComputeEnc] = true;
  }

  static bool BeyondCapabilityMessage(const std::string& m) {
    // Goes by the message text, so it depends on the software backend keeping this prefix.
    return m.find("software: ") != std::string::npos;
  }

  // The encoder's own error when it holds one, else `outcome`.
  static std::string Recorded(const std::shared_ptr<CommandEncoder>& enc, std::string outcome) {
    // The outcome of a draw or dispatch is read from the encoder, which stores the error, and not
    // from the call. An outcome that is already an error is kept, being the earlier one.
    if (outcome == "ok" && enc->Core()->Status() == core::CommandEncoderStatus::Error) {
      auto err = enc->Core()->Error();
      return err ? OutcomeOf(*err) : "refused: encoder error";
    }
    return outcome;
  }

  template <class F>
  void Pass(CommandEncoder& enc, const std::shared_ptr<TextureView>& view, proxel::LoadOp load, F&& record) {
    RenderPassDescriptor rp;
    // The clear colour is all zeros, unlike the green of the draw, so a texel that the triangle
    // missed would show in ReadBack.
    rp.ColorAttachments.push_back({view, nullptr, load, proxel::StoreOp::Store, {0, 0, 0, 0}});
    auto pass = enc.BeginRenderPass(&rp);
    // When the pass cannot begin nothing is recorded, and the outcome is left to the caller's
    // Finish.
    if (!pass) return;
    record(**pass);
    (void)(*pass)->End();
  }

  template <class F>
  std::shared_ptr<CommandBuffer> Finished(std::string_view name, F&& record) {
    std::shared_ptr<CommandBuffer> out;
    auto enc = device_->CreateCommandEncoder(nullptr);
    if (!enc) {
      // A failed encoder is recorded under the same step name as a failed Finish, so the step list
      // has one entry here whichever call fails.
      Record(fmt::format("finish {}", name), Want::Ok, OutcomeOf(enc));
      return out;
    }
    record(**enc);
    auto cb = (*enc)->Finish();
    if (cb) out = *cb;
    Record(fmt::format("finish {}", name), Want::Ok, OutcomeOf(cb));
    return out;
  }

  // The object's pointer, as a plain flag of whether it is held.
  bool Ptr(Obj o) const {
    // A null pointer does not mean Gone: an object that could not be made is null while its state
    // still says held. Callers therefore look at both.
    switch (o) {
      case kInstance: return instance_ != nullptr;
      case kSurface: return surface_ != nullptr;
      case kAdapter: return adapter_ != nullptr;
      case kDevice: return device_ != nullptr;
      case kSrc: return src_ != nullptr;
      case kDst: return dst_ != nullptr;
      case kMapped: return mapped_ != nullptr;
      case kUniform: return uniform_ != nullptr;
      case kVertex: return vertex_ != nullptr;
      case kStorage: return storage_ != nullptr;
      case kTexture: return texture_ != nullptr;
      case kView: return view_ != nullptr;
      case kSampler: return sampler_ != nullptr;
      case kRenderModule: return renderModule_ != nullptr;
      case kComputeModule: return computeModule_ != nullptr;
      case kRenderBGL: return renderBGL_ != nullptr;
      case kComputeBGL: return computeBGL_ != nullptr;
      case kRenderPL: return renderPL_ != nullptr;
      case kComputePL: return computePL_ != nullptr;
      case kRenderBG: return renderBG_ != nullptr;
      case kComputeBG: return computeBG_ != nullptr;
      case kRenderPipeline: return renderPipeline_ != nullptr;
      case kComputePipeline: return computePipeline_ != nullptr;
      case kRenderEnc: return renderEnc_ != nullptr;
      case kComputeEnc: return computeEnc_ != nullptr;
      case kPending: return pending_ != nullptr;
      case kInFlight: return inFlight_ != nullptr;
      case kMappedCmd: return mappedCmd_ != nullptr;
      case kFence: return fence_ != nullptr;
      case kObjCount: break;
    }
    return false;
  }

  void Drop(Obj o) {
    // Calling this again for the same object does no harm, as resetting an empty pointer does
    // nothing. Run's final sweep relies on that, because many objects are gone by then.
    state_[o] = State::Gone;
    switch (o) {
      case kInstance: instance_.reset(); break;
      case kSurface: surface_.reset(); break;
      case kAdapter: adapter_.reset(); break;
      case kDevice: device_.reset(); break;
      case kSrc: src_.reset(); break;
      case kDst: dst_.reset(); break;
      case kMapped: mapped_.reset(); break;
      case kUniform: uniform_.reset(); break;
      case kVertex: vertex_.reset(); break;
      case kStorage: storage_.reset(); break;
      case kTexture: texture_.reset(); break;
      case kView: view_.reset(); break;
      case kSampler: sampler_.reset(); break;
      case kRenderModule: renderModule_.reset(); break;
      case kComputeModule: computeModule_.reset(); break;
      case kRenderBGL: renderBGL_.reset(); break;
      case kComputeBGL: computeBGL_.reset(); break;
      case kRenderPL: renderPL_.reset(); break;
      case kComputePL: computePL_.reset(); break;
      case kRenderBG: renderBG_.reset(); break;
      case kComputeBG: computeBG_.reset(); break;
      case kRenderPipeline: renderPipeline_.reset(); break;
      case kComputePipeline: computePipeline_.reset(); break;
      // The pass, still open if nothing ended it, goes together with its encoder, so that no
      // handle of ours on the recording is left.
      case kRenderEnc: renderPass_.reset(); renderEnc_.reset(); break;
      case kComputeEnc: computePass_.reset(); computeEnc_.reset(); break;
      case kPending: pending_.reset(); break;
      case kInFlight: inFlight_.reset(); break;
      case kMappedCmd: mappedCmd_.reset(); break;
      case kFence: fence_.reset(); break;
      case kObjCount: break;
    }
  }

  std::shared_ptr<Buffer>& BufferOf(Obj o) {
    switch (o) {
      case kSrc: return src_;
      case kDst: return dst_;
      case kMapped: return mapped_;
      case kUniform: return uniform_;
      case kVertex: return vertex_;
      // Any object that is not one of the other five buffers lands here, so callers must pass a
      // buffer.
      default: return storage_;
    }
  }

  void ReleaseOf(Obj o) {
    // Our pointer stays, so that the probes can see how the released object answers. The pointer
    // must not be null, which LetGo's absent_ test ensures. WaysOf offers no Release for encoders
    // and command buffers, so the default sees buffers only.
    switch (o) {
      case kInstance: instance_->Release(); break;
      case kSurface: surface_->Release(); break;
      case kAdapter: adapter_->Release(); break;
      case kDevice: device_->Release(); break;
      case kTexture: texture_->Release(); break;
      case kView: view_->Release(); break;
      case kSampler: sampler_->Release(); break;
      case kRenderModule: renderModule_->Release(); break;
      case kComputeModule: computeModule_->Release(); break;
      case kRenderBGL: renderBGL_->Release(); break;
      case kComputeBGL: computeBGL_->Release(); break;
      case kRenderPL: renderPL_->Release(); break;
      case kComputePL: computePL_->Release(); break;
      case kRenderBG: renderBG_->Release(); break;
      case kComputeBG: computeBG_->Release(); break;
      case kRenderPipeline: renderPipeline_->Release(); break;
      case kComputePipeline: computePipeline_->Release(); break;
      case kFence: fence_->Release(); break;
      default: BufferOf(o)->Release(); break;
    }
  }

  // Lets go of one object; the outcome is that of the call that let it go.
  std::string DoLetGo(const Action& a) {
    // May run on the second thread. It therefore returns the outcome and leaves the recording to
    // LetGo, which does it once the thread has ended.
    const Obj o = a.obj;
    switch (a.way) {
      case Way::Release: ReleaseOf(o); return "ok";
      case Way::Destroy:
        if (o == kTexture) texture_->Destroy();
        else BufferOf(o)->Destroy();
        return "ok";
      case Way::Drop: Drop(o); return "ok";
      case Way::Finish: {
        auto& enc = o == kRenderEnc ? renderEnc_ : computeEnc_;
        base::Status end = o == kRenderEnc ? (renderPass_ ? renderPass_->End() : base::Ok())
                                           : (computePass_ ? computePass_->End() : base::Ok());
        // Finish is called even when End failed, and End's error is then the one reported, as it
        // came first.
        auto cb = enc->Finish();
        // `enc` refers to the member that this call empties, so it cannot be used afterwards. The
        // finished command buffer is never submitted and goes at the end of the block.
        Drop(o);
        return !end ? OutcomeOf(end) : OutcomeOf(cb);
      }
      case Way::Discard: {
        auto& enc = o == kRenderEnc ? renderEnc_ : computeEnc_;
        enc->DiscardEncoding();
        Drop(o);
        return "ok";
      }
      case Way::Submit: {
        auto cb = o == kPending ? pending_ : mappedCmd_;
        std::string out = OutcomeOf(queue_->Submit({cb}));
        // Tells ReadBack to expect the pattern in dst; without a successful submission those bytes
        // must still be zero.
        if (o == kPending && out == "ok") pendingDone_ = true;
        Drop(o);
        return out;
      }
      case Way::Wait: {
        // The fence when still usable, else the whole device.
        std::string out;
        // Our device may have been dropped already, so the wait goes through any object that still
        // keeps it.
        std::shared_ptr<Device> dev = Dev();
        if (!dev) {
          Drop(o);
          return "-";
        }
        if (fence_ && live(kFence)) {
          // Waits up to 20 seconds, given in nanoseconds. A result of false means that time ran
          // out, reported as a refusal so that it fails the expected ok.
          auto r = dev->WaitForFence(fence_, 1, int64_t{20} * 1000 * 1000 * 1000);
          out = !r ? OutcomeOf(r) : *r ? "ok" : "refused: timed out";
        } else {
          out = OutcomeOf(dev->WaitIdle());
        }
        // Freed only after a successful wait, since until then the GPU may still be using the
        // command buffer.
        if (out == "ok") dev->FreeCommandBuffer(inFlight_);
        Drop(o);
        return out;
      }
    }
    return "?";
  }

  Want LetGoExpect(const Action& a) const {
    switch (a.way) {
      case Way::Submit:
        // Submitting goes through the queue, which has no released flag in the model, so a dead
        // device gives a refusal here and not the release error that a wait gives.
        if (a.obj == kMappedCmd || deviceDead()) return Want::Refused;
        // A released buffer does not stop the submission, since the command buffer keeps what it
        // uses, but a destroyed one does: src released gives ok, src destroyed gives refused.
        return state_[kSrc] == State::Destroyed || state_[kDst] == State::Destroyed ? Want::Refused : Want::Ok;
      case Way::Wait:
        if (deviceDead()) return Want::Released;
        return Want::Ok;
      // What the open pass has met so far may or may not let it finish, so either answer fits. The
      // backends must still give the same kind.
      case Way::Finish: return Want::Any;
      default: return Want::Ok;
    }
  }

  void LetGo(const Action& a) {
    const Obj o = a.obj;
    if (!held(o)) return;
    // The read of the finished work, before what it needs goes.
    if ((o == kDst || o == kDevice) && !readBack_) ReadBack();
    std::string step = fmt::format("{} {}{}", WayName(a.way), kNames[o], a.worker ? " on the second thread" : "");
    // Worked out before the action, because DoLetGo changes the states that the model reads.
    const Want expect = LetGoExpect(a);
    // Release and Destroy keep our pointer; the other ways end in Drop.
    State next = a.way == Way::Release ? State::Released : a.way == Way::Destroy ? State::Destroyed : State::Gone;
    // The model's state moves on although no call is made, so that what later steps expect is the
    // same on a backend that lacks the object.
    if (absent_[o] || (o == kInFlight && !inFlight_) || ((o == kPending || o == kMappedCmd) && !Ptr(o))) {
      state_[o] = next;
      if (next == State::Gone) Drop(o);
      Record(std::move(step), expect, "-");
      return;
    }
    std::string outcome;
    if (a.worker) {
      // Another thread lets go while this one makes and drops a buffer on the device: the
      // two touch the device's lists at once. What the buffer's creation gives is not
      // judged (the device may be going).
      std::shared_ptr<Device> dev = device_;
      // The thread may be emptying device_ at this moment, so this thread works through `dev`, its
      // own copy taken before the thread started.
      std::thread t([&] { outcome = DoLetGo(a); });
      if (dev) {
        BufferDescriptor d{"racing", 16, BufferUsageCopyDst};
        (void)dev->CreateBuffer(&d);
      }
      // Both `outcome` and state_ are written by the thread, so neither may be read before it has
      // ended.
      t.join();
    } else {
      outcome = DoLetGo(a);
    }
    // A way that ends in Drop has set Gone already. Release and Destroy leave the state to this
    // line, after the call, as DoLetGo's wait looks at the fence's state.
    if (state_[o] != State::Gone) state_[o] = next;
    Record(std::move(step), expect, std::move(outcome));
  }

  // Waits for the device and reads dst: the in-flight work's draw and copy, the pending
  // copy once submitted, nothing of the mapped buffer.
  void ReadBack() {
    // Set before the test below, so the read is tried once, ahead of whichever of dst and the
    // device goes first, and not again if it cannot be made.
    readBack_ = true;
    if (!device_ || !dst_ || !live(kDst) || deviceDead() || absent_[kDst] || !inFlight_) return;
    (void)device_->WaitIdle();
    std::vector<uint8_t> got(kDstSize);
    base::Status st = queue_->ReadBuffer(dst_, 0, got);
    std::string outcome = OutcomeOf(st);
    if (st) {
      // WebGPU buffers start as zeros, so the gaps between rows and the place of the mapped copy
      // must still read zero; a byte there means that a copy strayed or a refused one ran.
      std::vector<uint8_t> want(kDstSize, 0);
      for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
          const uint8_t texel[4] = {0, 255, 0, 255};
          // Texel (3, 2) lies at 2 * 256 + 3 * 4 = 524. The colour (0, 1, 0, 1) is stored as 0,
          // 255, 0, 255 in 8-bit unorm.
          std::memcpy(&want[y * kRow + x * 4], texel, 4);
        }
      }
      if (pendingDone_) {
        const auto p = Pattern();
        std::copy(p.begin(), p.end(), want.begin() + kPendingAt);
      }
      for (size_t i = 0; i < kDstSize; ++i) {
        if (got[i] != want[i]) {
          // The kind of this outcome is "wrong bytes", which fits no expectation, so a single
          // differing byte fails the run.
          outcome = fmt::format("wrong bytes: first at {}: {} not {}", i, got[i], want[i]);
          break;
        }
      }
    }
    Record("wait and read dst", Want::Ok, std::move(outcome));
  }

  // The probe of each object still held.
  void Probe() {
    // Goes in creation order, whatever the seed, so that the probes line up between backends.
    for (int i = 0; i < kObjCount; ++i) {
      const Obj o = static_cast<Obj>(i);
      if (!held(o)) continue;
      ProbeOne(o);
    }
  }

  // A probe. `receiver` is the object whose method it is (kQueue for the queue, which
  // has no flag), `uses` the objects it passes (a released one is refused) and `beneath`
  // what those use in turn (only a destroyed one matters, and refuses a recording).
  static constexpr Obj kQueue = kObjCount;
  void Check(std::string step, Obj receiver, std::initializer_list<Obj> uses, std::initializer_list<Obj> beneath,
             bool recording, const std::function<std::string()>& call, Want live_expect = Want::Ok) {
    // The rules below run from weak to strong, a later one overriding an earlier one. With a
    // living device, writing to a released buffer is refused; creating a sampler on a released
    // device gives the release error.
    Want e = live_expect;
    for (Obj u : beneath) {
      if (state_[u] == State::Destroyed && recording) e = Want::Refused;
      // Outside a recording the model does not say what a destroyed object does, so it accepts
      // either answer, but keeps a refusal expected for another reason.
      if (state_[u] == State::Destroyed && !recording && e == Want::Ok) e = Want::Any;
    }
    for (Obj u : uses) {
      if (state_[u] == State::Destroyed && recording) e = Want::Refused;
      if (state_[u] == State::Destroyed && !recording && e == Want::Ok) e = Want::Any;
      if (state_[u] == State::Released) e = Want::Refused;
    }
    // The queue and the objects made from a dead device refuse, even when nothing they are given
    // was released.
    if (deviceDead() && receiver != kDevice) e = Want::Refused;
    // kQueue equals kObjCount, one past the end of state_ and absent_, so it has to be ruled out
    // before either is indexed.
    if (receiver != kQueue && (state_[receiver] == State::Released || (receiver == kDevice && deviceDead()))) {
      e = Want::Released;
    }
    bool missing = receiver == kQueue ? false : receiver == kDevice ? !Dev() : absent_[receiver] || !Ptr(receiver);
    for (Obj u : uses) missing = missing || absent_[u] || (held(u) && !Ptr(u));
    for (Obj u : beneath) missing = missing || absent_[u];
    // The call is made only if everything it touches exists on this backend. The step and its
    // expectation are recorded either way, which keeps the lists aligned.
    Record(std::move(step), e, missing ? "-" : call());
  }

  void ProbeOne(Obj o) {
    std::shared_ptr<Device> dev = Dev();
    switch (o) {
      case kInstance:
        // The instance is asked only once it has been released, when it must answer with the
        // release error; a living one records no step.
        if (state_[o] == State::Released) {
          Check("RequestAdapter on the instance", o, {}, {}, false,
                [&] { return OutcomeOf(instance_->RequestAdapter(nullptr)); });
        }
        return;
      case kAdapter:
        if (state_[o] == State::Released) {
          Check("RequestDevice on the adapter", o, {}, {}, false,
                [&] { return OutcomeOf(adapter_->RequestDevice(nullptr)); });
        }
        return;
      case kDevice:
        Check("CreateSampler", o, {}, {}, false, [&] { return OutcomeOf(device_->CreateSampler(nullptr)); });
        Check("WaitIdle", o, {}, {}, false, [&] { return OutcomeOf(device_->WaitIdle()); });
        return;
      case kDst:
        if (state_[kInFlight] == State::Gone) {
          Check("ReadBuffer dst", kQueue, {o}, {}, false, [&] {
            std::vector<uint8_t> b(4);
            return OutcomeOf(queue_->ReadBuffer(dst_, 0, b));
          });
        }
        return;
      case kSrc: case kUniform: case kVertex: case kMapped: case kStorage: {
        // The bytes it already holds, so that the work's results stay as they were.
        std::vector<uint8_t> bytes = o == kSrc ? Pattern()
                                   : o == kUniform ? std::vector<uint8_t>(Bytes(kColour).begin(), Bytes(kColour).end())
                                   : o == kVertex ? std::vector<uint8_t>(Bytes(kTriangle).begin(), Bytes(kTriangle).end())
                                                  : std::vector<uint8_t>(16);
        // Neither of these two buffers was made with the copy-destination usage that WriteBuffer
        // needs, so a refusal is expected even while they are untouched.
        const Want live_expect = o == kMapped || o == kStorage ? Want::Refused : Want::Ok;
        Check(fmt::format("WriteBuffer {}", kNames[o]), kQueue, {o}, {}, false,
              [&] { return OutcomeOf(queue_->WriteBuffer(BufferOf(o), 0, bytes)); }, live_expect);
        return;
      }
      case kTexture:
        Check("CreateTextureView", kDevice, {o}, {}, false,
              [&] { return OutcomeOf(dev->CreateTextureView(texture_, nullptr)); });
        return;
      case kView:
        // The texture is beneath the view: destroying it makes the pass refused, while releasing
        // it changes nothing, since the view still stands for it.
        Check("a pass on the view", kDevice, {o}, {kTexture}, true, [&] {
          return Encode(dev, [&](CommandEncoder& e) { Pass(e, view_, proxel::LoadOp::Load, [](RenderPassEncoder&) {}); });
        });
        return;
      case kRenderBGL: case kComputeBGL:
        Check(fmt::format("CreatePipelineLayout of the {}", kNames[o]), kDevice, {o}, {}, false, [&] {
          PipelineLayoutDescriptor d{"probe", {o == kRenderBGL ? renderBGL_ : computeBGL_}};
          return OutcomeOf(dev->CreatePipelineLayout(&d));
        });
        return;
      case kRenderPipeline: case kRenderBG:
        Check(fmt::format("a pass setting the {}", kNames[o]), kDevice, {o},
              o == kRenderBG ? std::initializer_list<Obj>{kUniform} : std::initializer_list<Obj>{}, true, [&] {
                return Encode(dev, [&](CommandEncoder& e) {
                  // The pass draws to a target of its own, so the state of the graph's texture has
                  // no say in how the pipeline or group is judged.
                  auto target = Target(dev);
                  Pass(e, target, proxel::LoadOp::Clear, [&](RenderPassEncoder& p) {
                    if (o == kRenderPipeline) p.SetPipeline(renderPipeline_);
                    else p.SetBindGroup(0, renderBG_);
                  });
                });
              });
        return;
      case kComputePipeline: case kComputeBG:
        Check(fmt::format("a compute pass setting the {}", kNames[o]), kDevice, {o},
              o == kComputeBG ? std::initializer_list<Obj>{kStorage} : std::initializer_list<Obj>{}, true, [&] {
                // The call runs through `dev`, so this also tests a pipeline or group that has
                // outlived our own device pointer.
                return Encode(dev, [&](CommandEncoder& e) {
                  auto pass = e.BeginComputePass(nullptr);
                  if (!pass) return;
                  if (o == kComputePipeline) (*pass)->SetPipeline(computePipeline_);
                  else (*pass)->SetBindGroup(0, computeBG_);
                  (void)(*pass)->End();
                });
              });
        if (o == kComputeBG) {
          // Every backend refuses a dispatch without a pipeline by name.
          Check("a compute pass dispatching with the compute bind group and no pipeline", kDevice, {o}, {kStorage}, true, [&] {
            return Encode(dev, [&](CommandEncoder& e) {
              auto pass = e.BeginComputePass(nullptr);
              if (!pass) return;
              (*pass)->SetBindGroup(0, computeBG_);
              (*pass)->Dispatch(1, 1, 1);
              (void)(*pass)->End();
            });
          }, Want::Refused);
        }
        return;
      case kRenderEnc:
        if (renderPass_) {
          // This is the encoder left open in SetUp, so each round adds a draw to the same
          // recording, and an error it once took is reported again. Either answer fits, as long as
          // the backends agree.
          Check("Draw in the open render pass", kRenderEnc, {}, {}, true, [&] {
            renderPass_->Draw(3, 1, 0, 0);
            return Recorded(renderEnc_, "ok");
          }, Want::Any);
        }
        return;
      case kComputeEnc:
        if (computePass_) {
          Check("Dispatch in the open compute pass", kComputeEnc, {}, {}, true, [&] {
            computePass_->Dispatch(1, 1, 1);
            return Recorded(computeEnc_, "ok");
          }, bare_ ? Want::Refused : Want::Any);
        }
        return;
      case kFence:
        Check("GetFenceStatus", kDevice, {o}, {}, false, [&] {
          // Whether the fence has been reached depends on timing, so the value is left out of the
          // outcome and only the success of the call counts.
          auto r = dev->GetFenceStatus(fence_);
          return r ? std::string("ok") : OutcomeOf(r.error());
        });
        return;
      default:
        // The surface, sampler, shader modules, pipeline layouts and command buffers have no probe
        // of their own; they are tested by being let go of.
        return;
    }
  }

  // A 4x4 target for a probe's pass.
  std::shared_ptr<TextureView> Target(const std::shared_ptr<Device>& dev) {
    TextureDescriptor td{"probe", {kSize, kSize, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                         TextureUsageRenderAttachment, {}};
    auto t = dev->CreateTexture(&td);
    if (!t) return nullptr;
    auto v = dev->CreateTextureView(*t, nullptr);
    // The texture's own handle ends with this function, so the view is the caller's only hold on
    // it.
    return v ? *v : nullptr;
  }

  // Records `record` on a new encoder and finishes it: the first refusal, or ok.
  template <class F>
  std::string Encode(const std::shared_ptr<Device>& dev, F&& record) {
    auto enc = dev->CreateCommandEncoder(nullptr);
    if (!enc) return OutcomeOf(enc);
    record(**enc);
    // Errors of the recording come out at Finish. The command buffer is dropped without being
    // submitted, so a probe leaves the graph's contents alone.
    return OutcomeOf((*enc)->Finish());
  }

  OpenedBackend backend_;
  // Held by reference: the function given to the constructor has to outlive this object. An empty
  // one is allowed, as Record tests it.
  const std::function<void(const std::string&)>& onStep_;
  // These three point at the caller's lists, are set by Run and grow together in Record, so that
  // one index names a step, its expectation and its outcome.
  std::vector<std::string>* steps_ = nullptr;
  std::vector<Want>* expects_ = nullptr;
  std::vector<std::string>* outcomes_ = nullptr;
  std::array<State, kObjCount> state_{};
  // What this backend does not have. It may differ between backends, unlike state_, and so must
  // not change which expectation a step gets.
  std::array<bool, kObjCount> absent_{};
  bool bare_ = false;
  bool pendingDone_ = false;
  bool readBack_ = false;

  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Surface> surface_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<Device> device_;
  // The queue is not among the objects of the order: this handle stays until the end, so the queue
  // is still there to be probed after our device pointer is dropped.
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Buffer> src_, dst_, mapped_, uniform_, vertex_, storage_;
  std::shared_ptr<Texture> texture_;
  std::shared_ptr<TextureView> view_;
  std::shared_ptr<Sampler> sampler_;
  std::shared_ptr<ShaderModule> renderModule_, computeModule_;
  std::shared_ptr<BindGroupLayout> renderBGL_, computeBGL_;
  std::shared_ptr<PipelineLayout> renderPL_, computePL_;
  std::shared_ptr<BindGroup> renderBG_, computeBG_;
  std::shared_ptr<RenderPipeline> renderPipeline_;
  std::shared_ptr<ComputePipeline> computePipeline_;
  std::shared_ptr<CommandEncoder> renderEnc_, computeEnc_;
  std::shared_ptr<RenderPassEncoder> renderPass_;
  std::shared_ptr<ComputePassEncoder> computePass_;
  std::shared_ptr<CommandBuffer> pending_, inFlight_, mappedCmd_;
  std::shared_ptr<Fence> fence_;
};

}  // namespace

std::vector<std::string> ReleaseOrderSteps(uint64_t seed) {
  std::vector<std::string> out;
  for (const Action& a : Order(seed)) {
    // Worded as in LetGo, so that the two can be matched. It lists the actions alone, without the
    // steps of set-up and the probes that a run also records.
    out.push_back(fmt::format("{} {}{}", WayName(a.way), kNames[a.obj], a.worker ? " on the second thread" : ""));
  }
  return out;
}

std::string ReleaseRun::Describe() const {
  std::string out = fmt::format("seed {}:\n", seed);
  for (size_t i = 0; i < steps.size(); ++i) {
    out += fmt::format("  #{} {}\n", i, steps[i]);
    for (const ReleaseTrace& t : traces) {
      // A backend that took other steps may have fewer outcomes than the list has steps, hence the
      // test of the index.
      if (i < t.outcomes.size()) out += fmt::format("      {}: {}\n", t.backend, t.outcomes[i]);
    }
  }
  for (const ReleaseTrace& t : traces) {
    for (const DriverReport& r : t.reports) out += fmt::format("  {} at #{}: {}\n", t.backend, r.call - 1, r.text);
  }
  return out;
}

ReleaseRun RunReleaseOrder(uint64_t seed, const std::function<void(const std::string&)>& onStep) {
  ReleaseRun run;
  run.seed = seed;
  const std::vector<Action> order = Order(seed);
  std::vector<Want> expects;
  for (size_t b = 0; b < kBackendCount; ++b) {
    ReleaseTrace t;
    auto opened = OpenBackend(b);
    if (!opened) {
      run.failure = opened.error().Message();
      return run;
    }
    t.backend = opened->name;
    // Reports go into the local `t` until they are turned off below, which must happen before `t`
    // is moved into the traces.
    ReportDriversTo(&t.reports);
    SetReportCall(0);
    std::vector<std::string> steps;
    std::vector<Want> ex;
    {
      // The inner block destroys the World while reports are still collected, so that what a
      // driver says about the last destructions is caught as well.
      World w(std::move(*opened), onStep);
      // Every third seed leaves the compute pass without a pipeline. This follows from the seed
      // alone, so all backends run the same variant.
      w.Run(order, seed % 3 == 0, steps, ex, t.outcomes);
    }
    ReportDriversTo(nullptr);
    // The first backend's steps become the reference. Its expectations serve for all, as they come
    // from the model and not from what a backend did.
    if (run.steps.empty()) {
      run.steps = std::move(steps);
      expects = std::move(ex);
    } else if (steps != run.steps) {
      run.failure = fmt::format("{} took other steps than {}", t.backend, run.traces[0].backend);
    }
    run.traces.push_back(std::move(t));
  }
  // Below, one index is used for the steps and for every trace, which needs lists of equal length,
  // so a difference in steps ends the run here.
  if (run.failure) return run;
  for (const ReleaseTrace& t : run.traces) {
    // Any driver report fails the seed, even if all outcomes would fit.
    if (!t.reports.empty()) {
      run.failure = fmt::format("driver report on {} at #{}: {}", t.backend, t.reports[0].call - 1, t.reports[0].text);
      return run;
    }
  }
  for (size_t i = 0; i < run.steps.size(); ++i) {
    std::optional<std::string_view> first;
    for (const ReleaseTrace& t : run.traces) {
      const std::string& o = t.outcomes[i];
      const std::string_view kind = Kind(o);
      // A step that this backend could not take is neither compared nor judged.
      if (kind == "-") continue;
      // Tested before the expectation, so a step where any answer fits still needs the same kind
      // from all backends. The messages may differ.
      if (first && kind != *first) {
        run.failure = fmt::format("#{} {}: the backends disagree", i, run.steps[i]);
        return run;
      }
      first = kind;
      const Want e = expects[i];
      // The release error also passes where a refusal is expected, but a plain refusal does not
      // pass where the release error is. Other kinds, such as "wrong bytes", never fit.
      const bool fits = kind == "ok"         ? e == Want::Ok || e == Want::Any
                        : kind == "released" ? e != Want::Ok
                        : kind == "refused"  ? e == Want::Refused || e == Want::Any
                                             : false;
      if (!fits) {
        run.failure = fmt::format("#{} {}: {} gives {}, expected {}", i, run.steps[i], t.backend, o, WantName(e));
        return run;
      }
    }
  }
  return run;
}

}  // namespace strova::fuzz
