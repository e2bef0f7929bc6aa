/*
 * Implements an in-memory GPU backend that logs calls and rule breaches instead of driving
 * hardware. Control runs from FakeBackend::CreateInstance through adapter enumeration to Open,
 * which yields a device and a queue; the device then makes resources and encoders, and the queue
 * stores buffer bytes and advances fences. The objects share one FakeRecorder, which collects the
 * log and the breaches and hands out injected failures. A device and what is made from it also
 * share a Life flag, so use after the device's destruction is noticed. A breach is noted and the
 * call carries on, whereas injected failures, missing descriptors and foreign objects come back as
 * errors.
 */
#include "strova/hal/testing/fake.h"

#include <utility>

#include <fmt/format.h>

namespace strova::hal::testing {
namespace {

// Supplies the operation name for the default text of an injected failure. The views point at
// string literals, so they stay valid after the call.
std::string_view ToString(FakeOp op) {
  switch (op) {
    case FakeOp::CreateInstance: return "CreateInstance";
    case FakeOp::Open: return "Open";
    case FakeOp::CreateFence: return "CreateFence";
    case FakeOp::CreateBuffer: return "CreateBuffer";
    case FakeOp::CreateCommandEncoder: return "CreateCommandEncoder";
    case FakeOp::BeginEncoding: return "BeginEncoding";
    case FakeOp::EndEncoding: return "EndEncoding";
    case FakeOp::Configure: return "Configure";
    case FakeOp::AcquireTexture: return "AcquireTexture";
    case FakeOp::Present: return "Present";
  }
  // Reached when op holds a value outside the listed enumerators; without it such a value would
  // run off the end of a non-void function.
  return "Unknown";
}

}  // namespace

// In no-op mode the entry is dropped before the lock is taken. mu_ guards the calls, the breaches
// and the failures together, and objects that hold their own mutex may call in here, so the
// recorder must not call back into them while locked.
void FakeRecorder::Log(std::string entry) {
  if (no_op()) return;
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(entry));
}

void FakeRecorder::Breach(std::string what) {
  if (no_op()) return;
  std::lock_guard lock(mu_);
  breaches_.push_back(std::move(what));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<std::string> FakeRecorder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRecorder::Breaches() const {
  std::lock_guard lock(mu_);
  return breaches_;
}

// Counts entries by plain text prefix, so Count("Draw") also counts "DrawIndexed" and
// "DrawIndirect" entries; ask for "Draw " with the trailing space to get plain draws. An empty
// prefix counts the whole log.
size_t FakeRecorder::Count(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // starts_with yields a bool, which adds 1 for a match and 0 otherwise.
  for (const std::string& c : calls_) n += std::string_view(c).starts_with(prefix);
  return n;
}

// Empties the call log alone; breaches and armed failures stay in place, so a test can drop its
// setup calls and still see earlier breaches.
void FakeRecorder::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Arms a failure that stays in force until ClearFailure, not just for the next call. Setting it
// again replaces the earlier error. Without an error, a default one is built: for FakeOp::Open the
// text is "fake: injected Open failure".
void FakeRecorder::SetFailure(FakeOp op, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(
      op, err ? *err : base::NewError(fmt::format("fake: injected {} failure", ToString(op))));
}

void FakeRecorder::ClearFailure(FakeOp op) {
  std::lock_guard lock(mu_);
  failures_.erase(op);
}

// Returns a copy of the armed error, or nullopt when the operation should go ahead. The no-op
// setting is not consulted, so failures can be injected even when nothing is recorded.
std::optional<base::Error> FakeRecorder::Failure(FakeOp op) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

namespace {

using Rec = std::shared_ptr<FakeRecorder>;
constexpr std::string_view kBackendName = "Fake";

// Formats only when recording is on, which spares the formatting cost in no-op mode. The arguments
// themselves, such as Name(), are still evaluated by the caller.
template <class... A>
void Log(const Rec& rec, fmt::format_string<A...> f, A&&... args) {
  if (!rec->no_op()) rec->Log(fmt::format(f, std::forward<A>(args)...));
}

// Whether a device is still alive, shared by everything made from it.
struct Life {
  // Atomic because objects on different threads may read it while the device is being destroyed.
  // It turns false once, in FakeDevice::Destroy, and is not set back.
  std::atomic<bool> alive{true};
};

// What every fake object carries: its number, its device's life and whether it was
// destroyed.
class FakeObject {
 public:
  FakeObject(Rec r, std::shared_ptr<Life> l, std::string k)
      : rec(std::move(r)), life(std::move(l)), id(rec->NextID()), kind(std::move(k)) {}
  virtual ~FakeObject() = default;

  // Gives names such as "buffer#7". Log entries and breaches use the same form, so a breach can be
  // matched to the calls on that object.
  std::string Name() const { return fmt::format("{}#{}", kind, id); }

  // Records a breach when this object or its device is gone.
  void Use(std::string_view op) const {
    // Reports and returns, leaving the caller to continue. Destruction of the object itself is
    // tested first, so one use gives at most one breach. life is null for instances, adapters and
    // surfaces, which belong to no device, and the second test is then skipped.
    if (rec->no_op()) return;
    if (destroyed.load()) {
      rec->Breach(fmt::format("{} on destroyed {}", op, Name()));
    } else if (life && !life->alive.load()) {
      rec->Breach(fmt::format("{} on {} of a destroyed device", op, Name()));
    }
  }

  void MarkDestroyed(std::string_view op) {
    // exchange sets the flag and returns the old value in one step, so of two racing destroys
    // exactly one sees false and passes silently. The flag is set in no-op mode too; only the
    // report is suppressed.
    if (destroyed.exchange(true) && !rec->no_op()) {
      rec->Breach(fmt::format("{}: second destroy of {}", op, Name()));
    }
  }

  Rec rec;
  std::shared_ptr<Life> life;
  uint64_t id;
  std::string kind;
  std::atomic<bool> destroyed{false};
};

template <class I>
class FakeResource : public I, public FakeObject {
 public:
  using FakeObject::FakeObject;
  void Destroy() override {
    Log(rec, "{}.Destroy", Name());
    // Use has to run before MarkDestroyed, or the first destroy would report itself. A second
    // direct Destroy therefore records two breaches, one from each call, while a second destroy
    // through the device records one.
    Use("Destroy");
    MarkDestroyed("Destroy");
  }
};

template <class I>
class FakeNative : public FakeResource<I> {
 public:
  using FakeResource<I>::FakeResource;
  // The object's number doubles as its native handle, so a test can tell handles apart. this-> is
  // required because id comes from a base that depends on the template parameter.
  uintptr_t NativeHandle() const override { return this->id; }
};

// size is the declared length and bounds reads and writes; data holds only the bytes up to the end
// of the furthest write, so data.size() never exceeds size. mu guards data.
class FakeBuffer : public FakeNative<hal::Buffer> {
 public:
  FakeBuffer(Rec r, std::shared_ptr<Life> l, uint64_t size)
      : FakeNative(std::move(r), std::move(l), "buffer"), size(size) {}
  const uint64_t size;
  std::mutex mu;
  std::vector<uint8_t> data;  // grows on first write
};

class FakeFence : public FakeResource<hal::Fence> {
 public:
  using FakeResource::FakeResource;
  // Highest value submitted so far; 0 means unsignalled. Submit raises it and ResetFence returns
  // it to 0.
  std::atomic<uint64_t> value{0};
};

// Implements both the surface texture and the ordinary texture interface, so an acquired texture
// can be passed to calls such as CreateTextureView. Its life is that of the device the surface was
// configured with.
class FakeSurfaceTexture : public hal::SurfaceTexture, public hal::Texture, public FakeObject {
 public:
  using FakeObject::FakeObject;
  void Destroy() override { MarkDestroyed("Destroy"); }
  uintptr_t NativeHandle() const override { return id; }
};

template <class I>
FakeObject* AsFake(const std::shared_ptr<I>& p) {
  return dynamic_cast<FakeObject*>(p.get());
}

// ---------------------------------------------------------------------------------------
// Command encoding.

class FakeCommandEncoder;

// Records render commands and leaves the order check to its encoder. It holds a shared pointer to
// that encoder, which keeps it alive as long as the pass is. The inherited destroyed flag here
// means that the pass has ended.
class FakeRenderPass : public hal::RenderPassEncoder, public FakeObject {
 public:
  FakeRenderPass(Rec r, std::shared_ptr<Life> l, std::shared_ptr<FakeCommandEncoder> enc)
      : FakeObject(std::move(r), std::move(l), "render-pass"), enc_(std::move(enc)) {}

  void Draw(uint32_t v, uint32_t i, uint32_t fv, uint32_t fi) override {
    Check("Draw");
    Log(rec, "Draw {} {} {} {}", v, i, fv, fi);
  }
  void DrawIndexed(uint32_t ic, uint32_t i, uint32_t fi, int32_t bv, uint32_t finst) override {
    Check("DrawIndexed");
    Log(rec, "DrawIndexed {} {} {} {} {}", ic, i, fi, bv, finst);
  }
  void DrawIndexedIndirect(const std::shared_ptr<hal::Buffer>& b, uint64_t offset) override {
    Check("DrawIndexedIndirect");
    // Check covers the pass and the device; the buffer needs its own test because it may have been
    // destroyed separately.
    UseArg(b, "DrawIndexedIndirect");
    Log(rec, "DrawIndexedIndirect offset={}", offset);
  }
  void DrawIndirect(const std::shared_ptr<hal::Buffer>& b, uint64_t offset) override {
    Check("DrawIndirect");
    UseArg(b, "DrawIndirect");
    Log(rec, "DrawIndirect offset={}", offset);
  }
  void End() override;
  void ExecuteBundle(const std::shared_ptr<hal::RenderBundle>& b) override {
    Check("ExecuteBundle");
    UseArg(b, "ExecuteBundle");
    Log(rec, "ExecuteBundle");
  }
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& g,
                    std::span<const uint32_t> offsets) override {
    Check("SetBindGroup");
    UseArg(g, "SetBindGroup");
    Log(rec, "SetBindGroup index={} offsets={}", index, offsets.size());
  }
  // The colour is neither read nor logged, so a null pointer is accepted.
  void SetBlendConstant(const proxel::Color*) override {
    Check("SetBlendConstant");
    Log(rec, "SetBlendConstant");
  }
  void SetIndexBuffer(const std::shared_ptr<hal::Buffer>& b, proxel::IndexFormat format,
                      uint64_t offset) override {
    Check("SetIndexBuffer");
    UseArg(b, "SetIndexBuffer");
    // The buffer's name goes into the entry, as in "SetIndexBuffer buffer#7 ...", so a test can
    // tell which buffer was bound and not just that one was.
    Log(rec, "SetIndexBuffer {} format={} offset={}", Id(b), base::ToUnderlying(format), offset);
  }
  void SetPipeline(const std::shared_ptr<hal::RenderPipeline>& p) override {
    Check("SetPipeline");
    UseArg(p, "SetPipeline");
    Log(rec, "SetPipeline");
  }
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) override {
    Check("SetScissorRect");
    Log(rec, "SetScissorRect {} {} {} {}", x, y, w, h);
  }
  void SetStencilReference(uint32_t ref) override {
    Check("SetStencilReference");
    Log(rec, "SetStencilReference {}", ref);
  }
  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<hal::Buffer>& b,
                       uint64_t offset) override {
    Check("SetVertexBuffer");
    UseArg(b, "SetVertexBuffer");
    Log(rec, "SetVertexBuffer slot={} {} offset={}", slot, Id(b), offset);
  }
  void SetViewport(float x, float y, float w, float h, float mn, float mx) override {
    Check("SetViewport");
    Log(rec, "SetViewport {} {} {} {} {} {}", x, y, w, h, mn, mx);
  }

 private:
  void Check(std::string_view op);
  template <class I>
  void UseArg(const std::shared_ptr<I>& p, std::string_view op) {
    // Null and foreign arguments are skipped without a breach.
    if (FakeObject* o = AsFake(p)) o->Use(op);
  }
  template <class I>
  std::string Id(const std::shared_ptr<I>& p) {
    FakeObject* o = AsFake(p);
    // A null pointer is also logged as "foreign".
    return o ? o->Name() : "foreign";
  }
  std::shared_ptr<FakeCommandEncoder> enc_;
};

// The compute counterpart of FakeRenderPass, with the same link to its encoder and the same use of
// the destroyed flag for an ended pass.
class FakeComputePass : public hal::ComputePassEncoder, public FakeObject {
 public:
  FakeComputePass(Rec r, std::shared_ptr<Life> l, std::shared_ptr<FakeCommandEncoder> enc)
      : FakeObject(std::move(r), std::move(l), "compute-pass"), enc_(std::move(enc)) {}
  void Dispatch(uint32_t x, uint32_t y, uint32_t z) override {
    Check("Dispatch");
    Log(rec, "Dispatch {} {} {}", x, y, z);
  }
  void DispatchIndirect(const std::shared_ptr<hal::Buffer>& b, uint64_t offset) override {
    Check("DispatchIndirect");
    if (FakeObject* o = AsFake(b)) o->Use("DispatchIndirect");
    Log(rec, "DispatchIndirect offset={}", offset);
  }
  void End() override;
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>&,
                    std::span<const uint32_t> offsets) override {
    Check("SetBindGroup");
    Log(rec, "SetBindGroup index={} offsets={}", index, offsets.size());
  }
  void SetPipeline(const std::shared_ptr<hal::ComputePipeline>&) override {
    Check("SetPipeline");
    Log(rec, "SetPipeline");
  }

 private:
  void Check(std::string_view op);
  std::shared_ptr<FakeCommandEncoder> enc_;
};

// A state machine over one recording. It must be owned by a shared_ptr, as CreateCommandEncoder
// arranges, because starting a pass calls shared_from_this to give the pass a share of its
// encoder.
class FakeCommandEncoder : public hal::CommandEncoder,
                           public FakeObject,
                           public std::enable_shared_from_this<FakeCommandEncoder> {
 public:
  // The regular path is Created, BeginEncoding to Recording, a begin-pass call to InPass, the
  // pass's End back to Recording, and EndEncoding to Done. DiscardEncoding goes straight to Done
  // from Created or Recording.
  enum class State { Created, Recording, InPass, Done };

  FakeCommandEncoder(Rec r, std::shared_ptr<Life> l) : FakeObject(std::move(r), std::move(l), "encoder") {}

  std::shared_ptr<hal::ComputePassEncoder> BeginComputePass(
      const hal::ComputePassDescriptor* desc) override {
    Log(rec, "BeginComputePass label={}", desc ? desc->Label : "<nil>");
    // A pass started in the wrong state is a breach, yet it is still created and becomes the
    // current one, so the caller gets a usable object.
    Transition("BeginComputePass", State::Recording, State::InPass);
    auto pass = std::make_shared<FakeComputePass>(rec, life, shared_from_this());
    SetPass(pass->id);
    return pass;
  }
  base::Status BeginEncoding(std::string_view label) override {
    Log(rec, "BeginEncoding label={}", label);
    // An injected failure leaves the encoder in Created, so once the failure is cleared
    // BeginEncoding can be called again without a breach. Use is called here because Transition,
    // which would do it, is skipped.
    if (auto err = rec->Failure(FakeOp::BeginEncoding)) {
      Use("BeginEncoding");
      return *err;
    }
    Transition("BeginEncoding", State::Created, State::Recording);
    return base::Ok();
  }
  std::shared_ptr<hal::RenderPassEncoder> BeginRenderPass(
      const hal::RenderPassDescriptor* desc) override {
    Log(rec, "BeginRenderPass label={} colors={}", desc ? desc->Label : "<nil>",
        desc ? desc->ColorAttachments.size() : 0);
    Transition("BeginRenderPass", State::Recording, State::InPass);
    auto pass = std::make_shared<FakeRenderPass>(rec, life, shared_from_this());
    // Remembers which pass is current. If pass 8 is left open and pass 9 is begun, further calls
    // on pass 8 are breaches because pass_ is now 9.
    SetPass(pass->id);
    return pass;
  }
  void ClearBuffer(const std::shared_ptr<hal::Buffer>&, uint64_t offset, uint64_t size) override {
    // Goes through Record, so the call is a breach unless the encoder is recording outside a pass.
    Record("ClearBuffer", fmt::format("offset={} size={}", offset, size));
  }
  void CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src,
                          const std::shared_ptr<hal::Buffer>& dst,
                          std::span<const hal::BufferCopy> regions) override {
    // The arguments are tested before Record tests the encoder, so a destroyed buffer and a wrong
    // state are reported as two separate breaches. No bytes are copied.
    UseArgs("CopyBufferToBuffer", src, dst);
    Record("CopyBufferToBuffer", fmt::format("regions={}", regions.size()));
  }
  void CopyBufferToTexture(const std::shared_ptr<hal::Buffer>& src,
                           const std::shared_ptr<hal::Texture>& dst,
                           std::span<const hal::BufferTextureCopy> regions) override {
    UseArgs("CopyBufferToTexture", src, dst);
    Record("CopyBufferToTexture", fmt::format("regions={}", regions.size()));
  }
  void CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src,
                           const std::shared_ptr<hal::Buffer>& dst,
                           std::span<const hal::BufferTextureCopy> regions) override {
    UseArgs("CopyTextureToBuffer", src, dst);
    Record("CopyTextureToBuffer", fmt::format("regions={}", regions.size()));
  }
  void CopyTextureToTexture(const std::shared_ptr<hal::Texture>& src,
                            const std::shared_ptr<hal::Texture>& dst,
                            std::span<const hal::TextureCopy> regions) override {
    UseArgs("CopyTextureToTexture", src, dst);
    Record("CopyTextureToTexture", fmt::format("regions={}", regions.size()));
  }
  void DiscardEncoding() override {
    Log(rec, "DiscardEncoding {}", Name());
    Use("DiscardEncoding");
    std::lock_guard lock(mu_);
    // Discarding is allowed before BeginEncoding and while recording; an open pass must be ended
    // first. The state becomes Done in either case.
    if (state_ == State::Done || state_ == State::InPass) {
      Breach("DiscardEncoding");
    }
    state_ = State::Done;
  }
  base::Result<std::shared_ptr<hal::CommandBuffer>> EndEncoding() override {
    Log(rec, "EndEncoding {}", Name());
    // The transition comes before the failure test, so an injected failure still leaves the
    // encoder in Done. Calling DiscardEncoding after that counts as out of order.
    Transition("EndEncoding", State::Recording, State::Done);
    if (auto err = rec->Failure(FakeOp::EndEncoding)) return *err;
    // The command buffer holds no commands, only its number and the device's life. What was
    // recorded can be read from the recorder's log.
    return std::shared_ptr<hal::CommandBuffer>(
        std::make_shared<FakeResource<hal::CommandBuffer>>(rec, life, "command-buffer"));
  }
  void ResetAll(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers) override {
    Log(rec, "ResetAll buffers={}", buffers.size());
    Use("ResetAll");
  }
  void ResolveQuerySet(const std::shared_ptr<hal::QuerySet>&, uint32_t first, uint32_t count,
                       const std::shared_ptr<hal::Buffer>&, uint64_t offset) override {
    Record("ResolveQuerySet", fmt::format("first={} count={} offset={}", first, count, offset));
  }
  void TransitionBuffers(std::span<const hal::BufferBarrier> barriers) override {
    Record("TransitionBuffers", fmt::format("barriers={}", barriers.size()));
  }
  void TransitionTextures(std::span<const hal::TextureBarrier> barriers) override {
    Record("TransitionTextures", fmt::format("barriers={}", barriers.size()));
  }

  // A pass operation: the encoder must be in exactly this pass.
  void CheckPass(uint64_t pass_id, bool pass_ended, std::string_view op) {
    Use(op);
    if (rec->no_op()) return;
    std::lock_guard lock(mu_);
    if (pass_ended || state_ != State::InPass || pass_ != pass_id) {
      rec->Breach(fmt::format("{} outside its pass on {}", op, Name()));
    }
  }
  void EndPass(uint64_t pass_id, bool pass_ended) {
    // CheckPass takes and releases mu_ itself, so it must run before the lock below; std::mutex
    // cannot be locked twice by one thread.
    CheckPass(pass_id, pass_ended, "End");
    std::lock_guard lock(mu_);
    // Only the current pass may return the encoder to Recording. Ending pass 8 while pass 9 is
    // open is reported but leaves pass 9 open. This step runs in no-op mode as well.
    if (state_ == State::InPass && pass_ == pass_id) state_ = State::Recording;
  }

 private:
  void Breach(std::string_view op) {
    rec->Breach(fmt::format("{} out of order on {}", op, Name()));
  }
  // Moves to the target state even after a mismatch, so one mistake does not set off a chain of
  // breaches. For example, EndEncoding on a fresh encoder records one breach and still ends in
  // Done.
  void Transition(std::string_view op, State from, State to) {
    Use(op);
    std::lock_guard lock(mu_);
    // Breach is called with mu_ held and takes the recorder's lock inside it. Keep that order,
    // encoder first and recorder second, throughout.
    if (state_ != from && !rec->no_op()) Breach(op);
    state_ = to;
  }
  void SetPass(uint64_t id) {
    std::lock_guard lock(mu_);
    pass_ = id;
  }
  // A recording call outside passes.
  void Record(std::string_view op, std::string args) {
    Log(rec, "{} {}", op, args);
    Use(op);
    std::lock_guard lock(mu_);
    if (state_ != State::Recording && !rec->no_op()) Breach(op);
  }
  template <class A, class B>
  void UseArgs(std::string_view op, const std::shared_ptr<A>& a, const std::shared_ptr<B>& b) {
    if (FakeObject* o = AsFake(a)) o->Use(op);
    if (FakeObject* o = AsFake(b)) o->Use(op);
  }

  std::mutex mu_;
  State state_ = State::Created;
  uint64_t pass_ = 0;
};

// The pass methods that call the encoder are defined here because they need the complete
// FakeCommandEncoder type.
void FakeRenderPass::Check(std::string_view op) { enc_->CheckPass(id, destroyed.load(), op); }
void FakeRenderPass::End() {
  Log(rec, "RenderPass.End");
  // exchange passes on whether the pass had already ended. The first End passes false and closes
  // the pass; a second passes true and is reported as outside its pass.
  enc_->EndPass(id, destroyed.exchange(true));
}
void FakeComputePass::Check(std::string_view op) { enc_->CheckPass(id, destroyed.load(), op); }
void FakeComputePass::End() {
  Log(rec, "ComputePass.End");
  enc_->EndPass(id, destroyed.exchange(true));
}

// ---------------------------------------------------------------------------------------
// Device, queue, surface, adapter, instance.

class FakeDevice : public hal::Device, public FakeObject {
 public:
  // Creates the Life that its queue, resources, encoders and passes will share. Because it is
  // shared, those objects can still consult it after the device object itself has been freed.
  FakeDevice(Rec r) : FakeObject(std::move(r), std::make_shared<Life>(), "device") {}

  template <class T, class I, class D>
  base::Result<std::shared_ptr<I>> Make(std::string_view op, const D* desc,
                                        std::string_view what, std::string kind) {
    Log(rec, "{} label={}", op, desc ? desc->Label : "<nil>");
    // Only records; a destroyed device still hands out an object, whose later uses are then
    // breaches as well.
    Use(op);
    if (!desc) return hal::NilDescriptorError(what, kBackendName, op);
    return std::shared_ptr<I>(std::make_shared<T>(rec, life, std::move(kind)));
  }

  base::Result<std::shared_ptr<hal::BindGroup>> CreateBindGroup(
      const hal::BindGroupDescriptor* d) override {
    return Make<FakeResource<hal::BindGroup>, hal::BindGroup>("CreateBindGroup", d,
                                                             "bind group descriptor", "bind-group");
  }
  base::Result<std::shared_ptr<hal::BindGroupLayout>> CreateBindGroupLayout(
      const hal::BindGroupLayoutDescriptor* d) override {
    return Make<FakeResource<hal::BindGroupLayout>, hal::BindGroupLayout>(
        "CreateBindGroupLayout", d, "bind group layout descriptor", "bind-group-layout");
  }
  base::Result<std::shared_ptr<hal::Buffer>> CreateBuffer(const hal::BufferDescriptor* d) override {
    Log(rec, "CreateBuffer label={} size={} usage={}", d ? d->Label : "<nil>", d ? d->Size : 0,
        d ? base::ToUnderlying(d->Usage) : 0);
    Use("CreateBuffer");
    if (!d) return hal::NilDescriptorError("buffer descriptor", kBackendName, "CreateBuffer");
    // Tested after the null check and before the size check, so an injected failure adds no size
    // breach.
    if (auto err = rec->Failure(FakeOp::CreateBuffer)) return *err;
    // A size must be a positive multiple of 4: 16 passes, while 0 and 10 (remainder 2) are
    // breaches. The buffer is created with the given size all the same.
    if (!rec->no_op() && (d->Size == 0 || d->Size % 4 != 0)) {
      rec->Breach(fmt::format("CreateBuffer with unaligned size {}", d->Size));
    }
    return std::shared_ptr<hal::Buffer>(std::make_shared<FakeBuffer>(rec, life, d->Size));
  }
  base::Result<std::shared_ptr<hal::CommandEncoder>> CreateCommandEncoder(
      const hal::CommandEncoderDescriptor* d) override {
    Log(rec, "CreateCommandEncoder label={}", d ? d->Label : "<nil>");
    Use("CreateCommandEncoder");
    if (!d) {
      return hal::NilDescriptorError("command encoder descriptor", kBackendName,
                                     "CreateCommandEncoder");
    }
    if (auto err = rec->Failure(FakeOp::CreateCommandEncoder)) return *err;
    return std::shared_ptr<hal::CommandEncoder>(std::make_shared<FakeCommandEncoder>(rec, life));
  }
  base::Result<std::shared_ptr<hal::ComputePipeline>> CreateComputePipeline(
      const hal::ComputePipelineDescriptor* d) override {
    return Make<FakeResource<hal::ComputePipeline>, hal::ComputePipeline>(
        "CreateComputePipeline", d, "compute pipeline descriptor", "compute-pipeline");
  }
  base::Result<std::shared_ptr<hal::Fence>> CreateFence() override {
    Log(rec, "CreateFence");
    Use("CreateFence");
    if (auto err = rec->Failure(FakeOp::CreateFence)) return *err;
    return std::shared_ptr<hal::Fence>(std::make_shared<FakeFence>(rec, life, "fence"));
  }
  base::Result<std::shared_ptr<hal::PipelineLayout>> CreatePipelineLayout(
      const hal::PipelineLayoutDescriptor* d) override {
    return Make<FakeResource<hal::PipelineLayout>, hal::PipelineLayout>(
        "CreatePipelineLayout", d, "pipeline layout descriptor", "pipeline-layout");
  }
  base::Result<std::shared_ptr<hal::QuerySet>> CreateQuerySet(
      const hal::QuerySetDescriptor* d) override {
    return Make<FakeResource<hal::QuerySet>, hal::QuerySet>("CreateQuerySet", d,
                                                           "query set descriptor", "query-set");
  }
  base::Result<std::shared_ptr<hal::RenderBundleEncoder>> CreateRenderBundleEncoder(
      const hal::RenderBundleEncoderDescriptor*) override {
    // Bundles cannot be encoded with this backend; callers get this error whatever the descriptor
    // holds.
    Log(rec, "CreateRenderBundleEncoder");
    return base::NewError("fake: render bundles are not supported");
  }
  base::Result<std::shared_ptr<hal::RenderPipeline>> CreateRenderPipeline(
      const hal::RenderPipelineDescriptor* d) override {
    return Make<FakeResource<hal::RenderPipeline>, hal::RenderPipeline>(
        "CreateRenderPipeline", d, "render pipeline descriptor", "render-pipeline");
  }
  base::Result<std::shared_ptr<hal::Sampler>> CreateSampler(
      const hal::SamplerDescriptor* d) override {
    return Make<FakeNative<hal::Sampler>, hal::Sampler>("CreateSampler", d,
                                                       "sampler descriptor", "sampler");
  }
  base::Result<std::shared_ptr<hal::ShaderModule>> CreateShaderModule(
      const hal::ShaderModuleDescriptor* d) override {
    return Make<FakeResource<hal::ShaderModule>, hal::ShaderModule>(
        "CreateShaderModule", d, "shader module descriptor", "shader-module");
  }
  base::Result<std::shared_ptr<hal::Texture>> CreateTexture(
      const hal::TextureDescriptor* d) override {
    return Make<FakeNative<hal::Texture>, hal::Texture>("CreateTexture", d,
                                                       "texture descriptor", "texture");
  }
  base::Result<std::shared_ptr<hal::TextureView>> CreateTextureView(
      const std::shared_ptr<hal::Texture>& texture, const hal::TextureViewDescriptor*) override {
    Log(rec, "CreateTextureView");
    Use("CreateTextureView");
    // The texture may be a surface texture or one made by CreateTexture; either way a destroyed
    // one is reported, and the view is still created.
    if (FakeObject* o = AsFake(texture)) o->Use("CreateTextureView");
    return std::shared_ptr<hal::TextureView>(
        std::make_shared<FakeNative<hal::TextureView>>(rec, life, "texture-view"));
  }

  void Destroy() override {
    Log(rec, "Device.Destroy {}", Name());
    // Clears the shared flag instead of the device's own destroyed flag, which is how the device's
    // children learn of it. Use is not called, so a second destroy gives a single breach.
    if (!life->alive.exchange(false) && !rec->no_op()) {
      rec->Breach(fmt::format("Device.Destroy: second destroy of {}", Name()));
    }
  }

  // Destroys a fake object of this device; foreign objects are ignored.
  template <class I>
  void DestroyObject(std::string_view op, const std::shared_ptr<I>& obj) {
    FakeObject* o = AsFake(obj);
    if (!o) return;
    Log(rec, "{} {}", op, o->Name());
    // Tests the device, not the object. Destroying a resource after its device is therefore a
    // breach, and a repeated destroy is left to MarkDestroyed below.
    Use(op);
    // A surface texture belongs to its surface and goes back through Present or DiscardTexture, so
    // destroying it here is a breach.
    if (!rec->no_op() && dynamic_cast<FakeSurfaceTexture*>(o) && op == "DestroyTexture") {
      rec->Breach(fmt::format("DestroyTexture on surface texture {}", o->Name()));
    }
    o->MarkDestroyed(op);
  }

  void DestroyBindGroup(const std::shared_ptr<hal::BindGroup>& o) override {
    DestroyObject("DestroyBindGroup", o);
  }
  void DestroyBindGroupLayout(const std::shared_ptr<hal::BindGroupLayout>& o) override {
    DestroyObject("DestroyBindGroupLayout", o);
  }
  void DestroyBuffer(const std::shared_ptr<hal::Buffer>& o) override {
    DestroyObject("DestroyBuffer", o);
  }
  void DestroyComputePipeline(const std::shared_ptr<hal::ComputePipeline>& o) override {
    DestroyObject("DestroyComputePipeline", o);
  }
  void DestroyFence(const std::shared_ptr<hal::Fence>& o) override {
    DestroyObject("DestroyFence", o);
  }
  void DestroyPipelineLayout(const std::shared_ptr<hal::PipelineLayout>& o) override {
    DestroyObject("DestroyPipelineLayout", o);
  }
  void DestroyQuerySet(const std::shared_ptr<hal::QuerySet>& o) override {
    DestroyObject("DestroyQuerySet", o);
  }
  void DestroyRenderBundle(const std::shared_ptr<hal::RenderBundle>& o) override {
    DestroyObject("DestroyRenderBundle", o);
  }
  void DestroyRenderPipeline(const std::shared_ptr<hal::RenderPipeline>& o) override {
    DestroyObject("DestroyRenderPipeline", o);
  }
  void DestroySampler(const std::shared_ptr<hal::Sampler>& o) override {
    DestroyObject("DestroySampler", o);
  }
  void DestroyShaderModule(const std::shared_ptr<hal::ShaderModule>& o) override {
    DestroyObject("DestroyShaderModule", o);
  }
  void DestroyTexture(const std::shared_ptr<hal::Texture>& o) override {
    DestroyObject("DestroyTexture", o);
  }
  void DestroyTextureView(const std::shared_ptr<hal::TextureView>& o) override {
    DestroyObject("DestroyTextureView", o);
  }
  void FreeCommandBuffer(const std::shared_ptr<hal::CommandBuffer>& o) override {
    // Freeing marks the buffer destroyed, so submitting it afterwards is reported by Submit.
    DestroyObject("FreeCommandBuffer", o);
  }

  // Leaves no entry in the call log, though breaches are still recorded. Any value above 0 counts
  // as signalled.
  base::Result<bool> GetFenceStatus(const std::shared_ptr<hal::Fence>& fence) override {
    Use("GetFenceStatus");
    auto* f = dynamic_cast<FakeFence*>(fence.get());
    if (!f) return base::NewError("fake: not a fake fence");
    f->Use("GetFenceStatus");
    return f->value.load() != 0;
  }
  base::Status ResetFence(const std::shared_ptr<hal::Fence>& fence) override {
    Log(rec, "ResetFence");
    Use("ResetFence");
    auto* f = dynamic_cast<FakeFence*>(fence.get());
    if (!f) return base::NewError("fake: not a fake fence");
    f->Use("ResetFence");
    // The one way to lower a fence, since Submit only raises it.
    f->value.store(0);
    return base::Ok();
  }
  // Submissions complete at once, so a wait never blocks: a fence that has not reached
  // the value by now never will.
  base::Result<bool> Wait(const std::shared_ptr<hal::Fence>& fence, uint64_t value,
                          std::chrono::nanoseconds) override {
    Use("Wait");
    auto* f = dynamic_cast<FakeFence*>(fence.get());
    if (!f) return base::NewError("fake: not a fake fence");
    f->Use("Wait");
    // With the fence at 3, waiting for 3 returns true and waiting for 4 returns false straight
    // away. The timeout is ignored.
    return f->value.load() >= value;
  }
  base::Status WaitIdle() override {
    Log(rec, "WaitIdle");
    Use("WaitIdle");
    return base::Ok();
  }
};

class FakeSurface;

class FakeQueue : public hal::Queue, public FakeObject {
 public:
  FakeQueue(Rec r, std::shared_ptr<Life> l) : FakeObject(std::move(r), std::move(l), "queue") {}

  float GetTimestampPeriod() override { return 1.0f; }
  base::Status Present(const std::shared_ptr<hal::Surface>& surface,
                       const std::shared_ptr<hal::SurfaceTexture>& texture) override;
  base::Status ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                          std::span<uint8_t> data) override {
    Log(rec, "ReadBuffer offset={} size={}", offset, data.size());
    Use("ReadBuffer");
    auto* b = dynamic_cast<FakeBuffer*>(buffer.get());
    if (!b) return base::NewError("fake: not a fake buffer");
    b->Use("ReadBuffer");
    // Compares by subtraction because offset plus length could wrap around. The first test keeps
    // the subtraction from going below zero. With size 16 and offset 12, a length of 4 fits, while
    // 8 exceeds the remaining 4 and is refused.
    if (offset > b->size || data.size() > b->size - offset) {
      return base::NewError("fake: read out of range");
    }
    std::lock_guard lock(b->mu);
    for (size_t i = 0; i < data.size(); ++i) {
      // Bytes that were never written read as zero. If only the first 4 bytes of a 16-byte buffer
      // were written, reading 8 gives those 4 and then 4 zeros.
      data[i] = offset + i < b->data.size() ? b->data[offset + i] : 0;
    }
    return base::Ok();
  }
  // Runs no commands: it checks the buffers and raises the fence. Copies recorded in an encoder
  // therefore do not change buffer contents; those change through WriteBuffer.
  base::Status Submit(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers,
                      const std::shared_ptr<hal::Fence>& fence, uint64_t value) override {
    Log(rec, "Submit buffers={} value={}", buffers.size(), value);
    Use("Submit");
    for (const auto& cb : buffers) {
      if (FakeObject* o = AsFake(cb)) o->Use("Submit");
    }
    // A null or foreign fence is skipped, so a submission without a fence succeeds.
    if (auto* f = dynamic_cast<FakeFence*>(fence.get())) {
      f->Use("Submit");
      if (!rec->fences_never_signal()) {
        // Like a real queue's timeline, the fence only moves forward.
        uint64_t seen = f->value.load();
        // A failed exchange reloads seen, so the loop ends once the fence has reached value by
        // this thread or another. Submitting 3 to a fence already at 5 leaves it at 5.
        while (seen < value && !f->value.compare_exchange_weak(seen, value)) {
        }
      }
    }
    return base::Ok();
  }
  base::Status WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                           std::span<const uint8_t> data) override {
    Log(rec, "WriteBuffer offset={} size={}", offset, data.size());
    Use("WriteBuffer");
    auto* b = dynamic_cast<FakeBuffer*>(buffer.get());
    if (!b) return base::NewError("fake: not a fake buffer");
    b->Use("WriteBuffer");
    // The bound must hold before the resize below, which would otherwise let data grow past the
    // declared size.
    if (offset > b->size || data.size() > b->size - offset) {
      return base::NewError("fake: write out of range");
    }
    std::lock_guard lock(b->mu);
    // Grows data just far enough and fills any gap with zeros. A first write of 4 bytes at offset
    // 8 makes it 12 bytes long, the first 8 of them zero. Growing comes before the copy because
    // the copy needs the space to exist.
    if (b->data.size() < offset + data.size()) b->data.resize(offset + data.size());
    std::copy(data.begin(), data.end(), b->data.begin() + static_cast<ptrdiff_t>(offset));
    return base::Ok();
  }
  // Stores no texels; the call is logged by its byte count and the destination is checked for use
  // after destruction.
  base::Status WriteTexture(const hal::ImageCopyTexture* dst, std::span<const uint8_t> data,
                            const hal::ImageDataLayout* layout,
                            const hal::Extent3D* size) override {
    Log(rec, "WriteTexture size={}", data.size());
    Use("WriteTexture");
    if (!dst || !layout || !size) {
      return hal::NilDescriptorError("texture copy", kBackendName, "WriteTexture");
    }
    if (FakeObject* o = AsFake(dst->Texture)) o->Use("WriteTexture");
    return base::Ok();
  }
};

// Hands out one texture at a time between Configure and Unconfigure. Its own life is null because
// it belongs to no device; device_life_ holds that of the device it is configured with. mu_ guards
// both fields.
class FakeSurface : public hal::Surface, public FakeObject {
 public:
  explicit FakeSurface(Rec r) : FakeObject(std::move(r), nullptr, "surface") {}

  base::Result<hal::AcquiredSurfaceTexture> AcquireTexture(
      const std::shared_ptr<hal::Fence>&) override {
    Log(rec, "AcquireTexture");
    Use("AcquireTexture");
    // An injected failure returns before any state changes, so it leaves no texture to give back.
    if (auto err = rec->Failure(FakeOp::AcquireTexture)) return *err;
    std::lock_guard lock(mu_);
    if (!device_life_) return base::NewError("fake: surface not configured");
    // A second acquire is reported but still succeeds, and the new texture takes the place of the
    // old one. Giving back the older texture is then a breach too.
    if (acquired_ && !rec->no_op()) rec->Breach("AcquireTexture while a texture is acquired");
    auto tex = std::make_shared<FakeSurfaceTexture>(rec, device_life_, "surface-texture");
    acquired_ = tex;
    return hal::AcquiredSurfaceTexture{tex, false};
  }
  base::Status Configure(const std::shared_ptr<hal::Device>& device,
                         const hal::SurfaceConfiguration* config) override {
    Log(rec, "Configure {}x{}", config ? config->Width : 0, config ? config->Height : 0);
    Use("Configure");
    if (!config) {
      return hal::NilDescriptorError("surface configuration", kBackendName, "Configure");
    }
    // A zero width or height is refused before the failure test, so ErrZeroArea wins over an
    // injected Configure error.
    if (config->Width == 0 || config->Height == 0) return hal::ErrZeroArea;
    if (auto err = rec->Failure(FakeOp::Configure)) return *err;
    auto* d = dynamic_cast<FakeDevice*>(device.get());
    if (!d) return base::NewError("fake: not a fake device");
    d->Use("Configure");
    std::lock_guard lock(mu_);
    if (acquired_ && !rec->no_op()) rec->Breach("Configure while a texture is acquired");
    // Assigned last, so a Configure call that returns an error keeps the previous configuration.
    device_life_ = d->life;
    return base::Ok();
  }
  void Destroy() override {
    Log(rec, "Surface.Destroy");
    MarkDestroyed("Surface.Destroy");
  }
  void DiscardTexture(const std::shared_ptr<hal::SurfaceTexture>& texture) override {
    Log(rec, "DiscardTexture");
    Use("DiscardTexture");
    GiveBack("DiscardTexture", texture);
  }
  void Unconfigure(const std::shared_ptr<hal::Device>&) override {
    Log(rec, "Unconfigure");
    Use("Unconfigure");
    std::lock_guard lock(mu_);
    if (acquired_ && !rec->no_op()) rec->Breach("Unconfigure while a texture is acquired");
    // AcquireTexture returns an error from here on until the next Configure. A texture still held
    // stays recorded as acquired and can be given back.
    device_life_ = nullptr;
  }

  // Returns an acquired texture; it must be the one handed out.
  void GiveBack(std::string_view op, const std::shared_ptr<hal::SurfaceTexture>& texture) {
    std::lock_guard lock(mu_);
    // Reported when nothing is acquired or when a different texture, or a null one, comes back.
    // The slot is cleared even then, so the next AcquireTexture does not add another breach.
    if (!rec->no_op() && (!acquired_ || texture.get() != acquired_.get())) {
      rec->Breach(fmt::format("{} of a texture that is not acquired", op));
    }
    acquired_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Life> device_life_;  // null while unconfigured
  std::shared_ptr<FakeSurfaceTexture> acquired_;
};

// Defined here because it needs the complete FakeSurface type.
base::Status FakeQueue::Present(const std::shared_ptr<hal::Surface>& surface,
                                const std::shared_ptr<hal::SurfaceTexture>& texture) {
  Log(rec, "Present");
  Use("Present");
  auto* s = dynamic_cast<FakeSurface*>(surface.get());
  if (!s) return base::NewError("fake: not a fake surface");
  // The texture goes back before the failure test, so a failed Present still consumes it. The
  // caller may acquire again at once and must not discard it as well.
  s->GiveBack("Present", texture);
  if (auto err = rec->Failure(FakeOp::Present)) return *err;
  return base::Ok();
}

class FakeAdapter : public hal::Adapter, public FakeObject {
 public:
  explicit FakeAdapter(Rec r) : FakeObject(std::move(r), nullptr, "adapter") {}

  void Destroy() override {
    Log(rec, "Adapter.Destroy {}", Name());
    MarkDestroyed("Adapter.Destroy");
  }
  base::Result<hal::OpenDevice> Open(proxel::Features features, const proxel::Limits&) override {
    Log(rec, "Open features={}", features.Bits);
    Use("Open");
    // Precedes any creation, so a failed open uses up no object numbers.
    if (auto err = rec->Failure(FakeOp::Open)) return *err;
    auto device = std::make_shared<FakeDevice>(rec);
    // The queue takes the life of the device made just before it, so destroying the device also
    // makes the queue's use a breach. Opening twice gives two devices with separate lives, and
    // destroying one does not affect the other.
    auto queue = std::make_shared<FakeQueue>(rec, device->life);
    return hal::OpenDevice{device, queue};
  }
  // The same fixed capabilities are returned for whatever surface is passed, and the call is not
  // logged.
  std::optional<hal::SurfaceCapabilities> SurfaceCapabilities(
      const std::shared_ptr<hal::Surface>&) override {
    return hal::SurfaceCapabilities{{proxel::TextureFormat::BGRA8Unorm},
                                    {proxel::PresentMode::Fifo},
                                    {proxel::CompositeAlphaMode::Opaque}};
  }
  hal::TextureFormatCapabilities TextureFormatCapabilities(proxel::TextureFormat) override {
    return {hal::TextureFormatCapabilityFlags::Sampled |
            hal::TextureFormatCapabilityFlags::RenderAttachment};
  }
};

class FakeInstance : public hal::Instance, public FakeObject {
 public:
  FakeInstance(Rec r, std::vector<FakeAdapterConfig> adapters)
      : FakeObject(std::move(r), nullptr, "instance"), adapters_(std::move(adapters)) {}

  base::Result<std::shared_ptr<hal::Surface>> CreateSurface(uintptr_t display,
                                                            uintptr_t window) override {
    Log(rec, "CreateSurface display={} window={}", display, window);
    Use("CreateSurface");
    // The display and window values are only logged, so made-up handles are accepted.
    return std::shared_ptr<hal::Surface>(std::make_shared<FakeSurface>(rec));
  }
  void Destroy() override {
    Log(rec, "Instance.Destroy {}", Name());
    MarkDestroyed("Instance.Destroy");
  }
  std::vector<hal::ExposedAdapter> EnumerateAdapters(
      const std::shared_ptr<hal::Surface>& hint) override {
    Log(rec, "EnumerateAdapters surface={}", hint ? "yes" : "no");
    Use("EnumerateAdapters");
    std::vector<hal::ExposedAdapter> out;
    // Builds new adapter objects, in configured order, on each call, so their numbers differ
    // between calls. The surface hint is logged but does not filter the list.
    for (const FakeAdapterConfig& c : adapters_) {
      hal::ExposedAdapter e;
      e.Adapter = std::make_shared<FakeAdapter>(rec);
      e.Info = c.Info;
      e.Features = c.Features;
      e.Capabilities.Limits = c.Limits;
      e.Capabilities.AlignmentsMask = {4, 256};
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::vector<FakeAdapterConfig> adapters_;
};

}  // namespace

// Sets only the descriptive fields; features and limits keep the defaults of FakeAdapterConfig.
FakeAdapterConfig DefaultFakeAdapter(proxel::Backend backend, proxel::DeviceType type) {
  FakeAdapterConfig c;
  c.Info.Name = "Fake Adapter";
  c.Info.Vendor = "Fake";
  c.Info.DeviceType = type;
  c.Info.Driver = "fake";
  c.Info.Backend = backend;
  return c;
}

FakeBackend::FakeBackend(proxel::Backend variant, std::vector<FakeAdapterConfig> adapters,
                         std::shared_ptr<FakeRecorder> recorder)
    : variant_(variant),
      adapters_(std::move(adapters)),
      recorder_(recorder ? std::move(recorder) : std::make_shared<FakeRecorder>()) {
  // Ensures at least one adapter, reported under this backend's own variant. A caller who passes
  // an empty list therefore still gets a device to open.
  if (adapters_.empty()) adapters_.push_back(DefaultFakeAdapter(variant));
}

base::Result<std::shared_ptr<hal::Instance>> FakeBackend::CreateInstance(
    const hal::InstanceDescriptor* desc) {
  Log(recorder_, "CreateInstance backend={} mask={} flags={}", base::ToUnderlying(variant_),
      desc ? base::ToUnderlying(desc->Backends) : 0, desc ? base::ToUnderlying(desc->Flags) : 0);
  if (!desc) return hal::NilDescriptorError("instance descriptor", kBackendName, "CreateInstance");
  if (auto err = recorder_->Failure(FakeOp::CreateInstance)) return *err;
  // The instance gets a copy of the adapter list and a share of the recorder, so several instances
  // can be created and they all write to the same log.
  return std::shared_ptr<hal::Instance>(std::make_shared<FakeInstance>(recorder_, adapters_));
}

// Replaces the whole backend registry for the lifetime of this object. The pointers must not be
// null, since each is asked for its variant; when two share a variant, the later one in the list
// wins.
ScopedRegistry::ScopedRegistry(std::vector<std::shared_ptr<hal::Backend>> backends) {
  hal::detail::BackendMap entries;
  for (auto& b : backends) entries[b->Variant()] = b;
  saved_ = hal::detail::ExchangeRegistry(std::move(entries));
}

// Puts the saved registry back and drops the one it displaces, including anything registered in
// between. Nested scopes must end in reverse order, or an inner scope's entries would be restored
// over the original ones.
ScopedRegistry::~ScopedRegistry() { (void)hal::detail::ExchangeRegistry(std::move(saved_)); }

}  // namespace strova::hal::testing
