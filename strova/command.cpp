// Command encoders, render and compute passes and the bind-group binder.
//
// Pass calls return nothing: a refused call records its error on the command encoder
// (which then fails Finish) and forwards nothing to the HAL.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "strova/checks.h"
#include "strova/core/formats.h"
#include "strova/strova.h"

namespace strova {
namespace {

using detail::ArgError;

// A refusal for the encoder's error state names the first error it recorded, which is
// what the caller needs to mend.
base::Error WithReason(base::Error err, const core::CoreCommandEncoder& encoder) {
  // The first recorded error is appended only when the refusal is a state error of status Error. A
  // refusal for any other state, or from an encoder with nothing recorded, goes back unchanged.
  const auto* state = base::As<core::EncoderStateError>(err);
  std::optional<base::Error> first = encoder.Error();
  if (state == nullptr || state->Status != core::CommandEncoderStatus::Error || !first) return err;
  return base::Errorf("{}: {}", err, *first);
}

base::Error Fail(std::string message) { return base::NewError(std::move(message)); }

// Ends `pass` once. A second End, or one after the device's release, is refused like any
// other call then, and leaves the encoder invalid so that Finish fails.
template <class Pass>
base::Status EndPass(std::string_view kind, Pass& pass, CommandEncoder& encoder,
                     const Device& device) {
  // The device is tested before ended(), so on a released device a second End also returns
  // ErrReleased and records nothing. The core pass is still ended, with its own status dropped in
  // favour of ErrReleased.
  if (!device.Core() || !device.Core()->IsValid()) {
    (void)pass.End();
    return ErrReleased;
  }
  // The error is both recorded and returned: a caller that ignores the returned status still sees
  // Finish fail.
  if (pass.ended()) {
    base::Error err = Fail(fmt::format("strova: {}.End: the pass has already ended", kind));
    encoder.record(err);
    return err;
  }
  // A failed End may only say that the encoder is in its error state. WithReason then adds the
  // call that put it there, since pass calls return nothing themselves.
  base::Status st = pass.End();
  if (!st) return WithReason(st.error(), *encoder.Core());
  return st;
}

// The checks both passes run before SetBindGroup forwards. A group may be set at any
// index below the device's MaxBindGroups, whatever the current pipeline's layout holds:
// a later pipeline may use it.
std::optional<base::Error> validateSetBindGroup(std::string_view pass, uint32_t index,
                                                const std::shared_ptr<BindGroup>& group,
                                                std::span<const uint32_t> offsets,
                                                const Device* device) {
  // This comes first because the later checks dereference the group. Both callers also dereference
  // it as soon as this function returns no error.
  if (!group) return Fail(fmt::format("strova: {}.SetBindGroup: bind group is nil", pass));
  const proxel::Limits& limits = device->Limits();
  // The binder's arrays hold MaxBindGroups slots, whatever the device allows. If a device allowed
  // 8 groups and the constant were 4, index 4 would be refused here; without the smaller bound,
  // binder::assign would ignore it while the HAL still received the group.
  const uint32_t max = std::min(limits.MaxBindGroups, MaxBindGroups);
  if (index >= max) {
    return Fail(
        fmt::format("strova: {}.SetBindGroup: index {} >= MaxBindGroups ({})", pass, index, max));
  }
  // The name of the call is formatted only for a refusal.
  if (group->released() || group->device().get() != device) {
    if (auto err = ArgError(fmt::format("{}.SetBindGroup", pass), "bind group", group, device)) {
      return err;
    }
  }
  const std::vector<BindGroup::DynamicRange>& dynamic = group->DynamicRanges();
  // The loop stops at the shorter of the two lists, so a wrong number of offsets can't index past
  // either one. The count itself is compared only after this loop, so a misaligned offset is
  // reported ahead of a wrong count.
  for (size_t i = 0; i < offsets.size() && i < dynamic.size(); ++i) {
    // Uniform and storage bindings have separate alignment limits. Raising the limit to at least 1
    // keeps the modulus below from dividing by zero. With an alignment of 256, offset 512 passes
    // and offset 128 leaves a remainder of 128 and is refused.
    const uint64_t align =
        std::max<uint64_t>(dynamic[i].uniform ? limits.MinUniformBufferOffsetAlignment
                                              : limits.MinStorageBufferOffsetAlignment,
                           1);
    if (offsets[i] % align != 0) {
      return Fail(
          fmt::format("strova: {}.SetBindGroup: dynamic offset[{}]={} is not a multiple of the "
                      "device's {} alignment {}",
                      pass, i, offsets[i], dynamic[i].uniform ? "uniform" : "storage", align));
    }
  }
  const uint32_t want = group->Layout()->DynamicOffsetCount();
  if (offsets.size() != want) {
    return Fail(fmt::format("strova: {}.SetBindGroup: {} dynamic offsets given, the layout has {}",
                            pass, offsets.size(), want));
  }
  const std::vector<BindGroup::DynamicRange>& ranges = group->DynamicRanges();
  for (size_t i = 0; i < offsets.size() && i < ranges.size(); ++i) {
    const BindGroup::DynamicRange& r = ranges[i];
    // A dynamic offset is added to the binding's own offset, and the moved range must still fit
    // its buffer. For 64 bytes bound at 256 in a 1024-byte buffer, offset 512 gives 768 to 832 and
    // passes, while 768 starts at 1024 and is refused. The second test catches a sum that wrapped
    // round to a small number and would otherwise look as if it fitted.
    if (!detail::RangeInside(r.offset + offsets[i], r.size, r.bufferSize) ||
        r.offset + offsets[i] < r.offset) {
      return Fail(fmt::format("strova: {}.SetBindGroup: dynamic offset[{}]={} moves binding {} "
                              "({} bytes at {}) past its buffer's {} bytes",
                              pass, i, offsets[i], r.binding, r.size, r.offset, r.bufferSize));
    }
  }
  return std::nullopt;
}

// Why a recording may not use `h` (may be null): it, or something it uses, was destroyed.
std::optional<base::Error> DestroyedError(std::string_view method, const detail::HandleRef& h) {
  // A null handle counts as usable. Otherwise the handle reports the first destroyed object among
  // itself and what it depends on, so the message can name a texture behind a view and not just
  // the view.
  const detail::SharedHandle* d = h ? h->firstDestroyed() : nullptr;
  if (!d) return std::nullopt;
  return Fail(fmt::format("strova: {}: uses a destroyed {}", method, d->kind()));
}


// Only the HAL view is filled in. Null maps to null, so an attachment without a resolve target
// reaches the core descriptor without one.
std::shared_ptr<core::TextureView> CoreView(const std::shared_ptr<TextureView>& v) {
  if (!v) return nullptr;
  auto out = std::make_shared<core::TextureView>();
  out->HAL = v->HAL_();
  return out;
}

// Gives the formats as their numbers for the mismatch message of RenderPassEncoder::SetPipeline:
// two formats numbered 18 and 23 become "[18,23]", and an empty list "[]".
std::string Formats(const std::vector<proxel::TextureFormat>& formats) {
  std::string out;
  for (proxel::TextureFormat f : formats) {
    out += fmt::format("{}{}", out.empty() ? "" : ",", base::ToUnderlying(f));
  }
  return "[" + out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Binder.

void binder::loadExpectations(const BindGroupLayoutList& layouts) {
  // All slots are cleared first; otherwise a pipeline with fewer layouts would inherit
  // requirements from the one before it. Only the expectations change here: groups already
  // assigned stay, so they carry over a pipeline switch and are compared with the new layouts at
  // the next draw or dispatch.
  expected_.fill(nullptr);
  // Null layouts give zero slots, and checkCompatibility then asks for no group at all.
  maxSlots_ = layouts ? static_cast<uint32_t>(std::min<size_t>(layouts->size(), MaxBindGroups)) : 0;
  for (uint32_t i = 0; i < maxSlots_; ++i) expected_[i] = (*layouts)[i];
}

// The result says whether the slot changed. Both passes use it to decide if their cached draw or
// dispatch check still holds, so setting the same group again returns false and keeps that check.
bool binder::assign(uint32_t index, std::shared_ptr<BindGroup> group) {
  if (index >= MaxBindGroups || groups_[index] == group) return false;
  // The layout has to be read before the next line moves `group` away.
  assigned_[index] = group ? group->Layout() : nullptr;
  groups_[index] = std::move(group);
  return true;
}

// Compares the size of each bound buffer range with what the pipeline's shader needs at that group
// and binding. A range of 48 bytes where the shader reads 64 is refused. Minimums whose binding
// has no entry in the group's buffer list raise nothing here.
std::optional<base::Error> binder::checkMinimums(const std::vector<BindingMinimum>& minimums) const {
  for (const BindingMinimum& m : minimums) {
    const BindGroup* g = m.group < MaxBindGroups ? groups_[m.group].get() : nullptr;
    if (g == nullptr) continue;  // checkCompatibility names a missing group
    for (const BindGroup::BufferSize& b : g->BufferSizes()) {
      if (b.binding == m.binding && b.size < m.size) {
        return Fail(fmt::format("strova: @group({}) @binding({}) binds {} bytes, the shader reads {}",
                                m.group, m.binding, b.size, m.size));
      }
    }
  }
  return std::nullopt;
}

// Looks for a buffer that is bound writable and also read in the same scope, either as one of
// `reads` or through a read-only binding. Two writable bindings of one buffer are not reported.
// Groups at or above `groups`, the pipeline's group count, are left out, since a group may stay
// bound that this pipeline doesn't use.
std::optional<base::Error> binder::checkUsageConflicts(
    uint32_t groups, std::span<const core::Buffer* const> reads) const {
  // The count comes from the pipeline and indexes groups_, so it is held to the array's size.
  groups = std::min(groups, MaxBindGroups);
  for (uint32_t gi = 0; gi < groups; ++gi) {
    if (!groups_[gi]) continue;
    for (const BindGroup::BufferSize& w : groups_[gi]->BufferSizes()) {
      if (!w.writable || w.buffer == nullptr) continue;
      auto conflict = [&](std::string what) {
        return Fail(
            fmt::format("strova: a buffer bound writable at @group({}) @binding({}) is also {} "
                        "in the same scope (usage conflict)",
                        gi, w.binding, what));
      };
      for (const core::Buffer* r : reads) {
        if (r == w.buffer) return conflict("a vertex or index buffer");
      }
      // The scan restarts at group 0 and includes group `gi` itself, because the outer entry is
      // the writable one and the inner the read-only one. With the read-only binding in group 0
      // and the writable one in group 1, the pair is found only at gi = 1, gj = 0.
      for (uint32_t gj = 0; gj < groups; ++gj) {
        if (!groups_[gj]) continue;
        for (const BindGroup::BufferSize& o : groups_[gj]->BufferSizes()) {
          if (o.buffer == w.buffer && !o.writable) {
            return conflict(
                fmt::format("bound read-only at @group({}) @binding({})", gj, o.binding));
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Run when a draw or dispatch is checked and not when a group is set, so groups and pipeline may
// be set in either order.
std::optional<base::Error> binder::checkCompatibility() const {
  for (uint32_t i = 0; i < maxSlots_; ++i) {
    // A slot for which the pipeline has no layout asks for nothing, even if a group is bound
    // there.
    if (!expected_[i]) continue;
    if (!assigned_[i]) {
      return Fail(fmt::format(
          "strova: bind group at index {} is required by the pipeline but not set (call "
          "SetBindGroup)", i));
    }
    // Layouts are compared by compatibility and not by address, so two separately created layouts
    // can match. The addresses in the message only help to tell the two apart.
    if (!assigned_[i]->isCompatibleWith(*expected_[i])) {
      return Fail(fmt::format(
          "strova: bind group at index {} has incompatible layout (assigned layout {} != "
          "expected layout {})",
          i, fmt::ptr(assigned_[i].get()), fmt::ptr(expected_[i].get())));
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Command encoder.

base::Result<std::shared_ptr<CommandEncoder>> Device::CreateCommandEncoder(
    const CommandEncoderDescriptor* desc) {
  // The object lives until the function returns, so the admission also spans the tracking and
  // wrapping of the encoder further down.
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  std::string label = desc ? desc->Label : std::string();
  std::shared_ptr<core::CoreCommandEncoder> core = spareEncoder();
  if (core) {
    // A spare that can't be restarted is dropped together with the local pointer; it does not go
    // back on the list.
    if (base::Status st = core->Restart(std::move(label)); !st) return st.error();
  } else {
    base::Result<std::shared_ptr<core::CoreCommandEncoder>> enc =
        core_->CreateCommandEncoder(std::move(label));
    if (!enc) return enc.error();
    core = std::move(*enc);
    // Only a newly made core encoder is tracked. A spare passed through here when it was first
    // made, so tracking it again would list it twice.
    track(core);
  }
  return base::MakePooled<CommandEncoder>(std::move(core), shared_from_this());
}

// A recording per frame or per copy would otherwise make, track and free a core encoder
// each time.
std::shared_ptr<core::CoreCommandEncoder> Device::spareEncoder() {
  // The list is shared by all threads that create or drop encoders on this device, hence the lock.
  // The spare returned last is handed out first, and null tells CreateCommandEncoder to make a new
  // one.
  std::lock_guard lock(liveMu_);
  if (spareEncoders_.empty()) return nullptr;
  std::shared_ptr<core::CoreCommandEncoder> spare = std::move(spareEncoders_.back());
  spareEncoders_.pop_back();
  return spare;
}

void Device::recycle(std::shared_ptr<core::CoreCommandEncoder> core) {
  // Only a finished recording whose core encoder nothing else holds.
  constexpr size_t kSpares = 4;
  // A count of 1 means the parameter is the sole owner, so callers must move their pointer in:
  // passing a copy would make it 2 and the encoder would never be kept. Encoders that failed or
  // were abandoned don't have the status Finished and are not reused.
  if (released_.load() || core.use_count() != 1 ||
      core->Status() != core::CommandEncoderStatus::Finished) {
    return;
  }
  // The test above runs without the lock, so the device may be released between the two; released_
  // is therefore read again once the lock is held. At most four spares are kept, and a further one
  // goes away with the parameter.
  std::lock_guard lock(liveMu_);
  // Release empties the spares after it marks the device released, under this lock.
  if (released_.load() || spareEncoders_.size() >= kSpares) return;
  spareEncoders_.push_back(std::move(core));
}

CommandEncoder::~CommandEncoder() {
  // Covers an encoder dropped without Finish or DiscardEncoding. It comes before recycle, which
  // takes the pointer away and judges the encoder by the status it has by then.
  core_->Discard();
  if (device_) device_->recycle(std::move(core_));
}

// This can be const because the error is kept in the core encoder. The const method recording()
// depends on that.
void CommandEncoder::record(base::Error err) const { core_->SetError(std::move(err)); }

// Adds `h` to what this recording keeps, unless something behind it was destroyed. On false the
// error is already recorded and the caller must return without forwarding. Callers run it after
// their argument checks, so a refused call adds nothing to used_ for its arguments.
bool CommandEncoder::use(std::string_view method, const detail::HandleRef& h) {
  if (auto err = DestroyedError(method, h)) {
    record(*err);
    return false;
  }
  // A finished or discarded encoder keeps nothing more.
  if (!released_) used_.add(h);
  return true;
}

// Returns the HAL encoder for a command that may not stand inside a pass, or null when the encoder
// isn't recording. Any error due has then been recorded, so callers just skip the command on null.
std::shared_ptr<hal::CommandEncoder> CommandEncoder::outOfPass(std::string_view method) const {
  if (!recording(method)) return nullptr;
  return core_->RawEncoder();
}

// Locked means that a pass holds the encoder, and it is the one state that gets a new error here.
// An encoder that has failed already holds its reason, and a finished one has nothing left to
// invalidate.
bool CommandEncoder::recording(std::string_view method) const {
  switch (core_->Status()) {
    case core::CommandEncoderStatus::Recording:
      return true;
    case core::CommandEncoderStatus::Locked:
      record(Fail(fmt::format("strova: CommandEncoder.{}: a pass is open (call End first)",
                              method)));
      return false;
    default:  // the encoder already failed or finished
      return false;
  }
}

base::Result<std::shared_ptr<RenderPassEncoder>> CommandEncoder::BeginRenderPass(
    const RenderPassDescriptor* desc) {
  if (released_) return ErrReleased;
  core::RenderPassDescriptor cd;
  RenderPassEncoder::Targets targets;
  // The error goes to the encoder as well as to the caller, so Finish fails even if the result of
  // BeginRenderPass is ignored. The ErrReleased return above skips this, as a released encoder
  // takes no more recordings.
  auto refuse = [&](base::Error err) {
    record(err);
    return err;
  };
  // Past this point `desc` is not null and there is at least one attachment, so `size` is set by
  // the end of the checks.
  if (!desc || (desc->ColorAttachments.empty() && !desc->DepthStencilAttachment)) {
    return refuse(Fail("strova: BeginRenderPass: a render pass needs at least one attachment"));
  }
  {
    const Device* dev = device_.get();
    const uint32_t max = device_->Limits().MaxColorAttachments;
    if (desc->ColorAttachments.size() > max) {
      return refuse(Fail(fmt::format("strova: BeginRenderPass: {} colour attachments, at most {}",
                                     desc->ColorAttachments.size(), max)));
    }
    // Stays empty until the first view passes, then holds the size that the others must have.
    // After an 800x600 colour view, a 400x300 depth view is refused. Resolve targets and the
    // depth-stencil view go through the same check.
    std::optional<Extent3D> size;
    auto check_view = [&](const std::shared_ptr<TextureView>& v,
                          std::string what) -> std::optional<base::Error> {
      if (auto err = ArgError("BeginRenderPass", what, v, dev)) return err;
      if (auto err = DestroyedError("BeginRenderPass", v->handle())) return err;
      // The usage belongs to the texture and not the view, and is tested only if the view still
      // yields its texture.
      if (v->Texture() && !proxel::Contains(v->Texture()->Usage(),
                                            proxel::TextureUsage::RenderAttachment)) {
        return Fail(fmt::format("strova: BeginRenderPass: {} lacks RenderAttachment usage", what));
      }
      const TextureRange& r = v->Range();
      // An attachment has to be one flat image. A view of two mip levels or of a layer range is
      // refused even if its first level and layer would do, and so is a 3D view with a single
      // level.
      if (r.MipLevelCount != 1 || r.ArrayLayerCount != 1 ||
          v->Dimension() == proxel::TextureViewDimension::k3D) {
        return Fail(fmt::format(
            "strova: BeginRenderPass: {} views {} mip level(s) and {} layer(s) of "
            "dimension {}; an attachment views one level and one layer, not 3D",
            what, r.MipLevelCount, r.ArrayLayerCount, proxel::ToString(v->Dimension())));
      }
      const Extent3D s = v->Size();
      if (size && (size->Width != s.Width || size->Height != s.Height)) {
        return Fail(fmt::format("strova: BeginRenderPass: {} is {}x{}, other attachments {}x{}",
                                what, s.Width, s.Height, size->Width, size->Height));
      }
      size = s;
      return std::nullopt;
    };
    // Operations outside their sets, or left Undefined where the attachment needs them.
    auto bad_ops = [](proxel::LoadOp l, proxel::StoreOp s) {
      // The comparisons use the underlying numbers because a caller can cast any integer to these
      // enums. Clear and Discard are taken as the highest valid values, so an operation added
      // after them has to move these bounds.
      return l == proxel::LoadOp::Undefined || s == proxel::StoreOp::Undefined ||
             base::ToUnderlying(l) > base::ToUnderlying(proxel::LoadOp::Clear) ||
             base::ToUnderlying(s) > base::ToUnderlying(proxel::StoreOp::Discard);
    };
    cd.Label = desc->Label;
    for (size_t i = 0; i < desc->ColorAttachments.size(); ++i) {
      const RenderPassColorAttachment& a = desc->ColorAttachments[i];
      if (auto err = check_view(a.View, fmt::format("colour attachment {} view", i))) {
        return refuse(*err);
      }
      if (!core::IsColorRenderable(a.View->Format())) {
        return refuse(
            Fail(fmt::format("strova: BeginRenderPass: colour attachment {}: format {} is not "
                             "colour-renderable",
                             i, proxel::ToString(a.View->Format()))));
      }
      if (a.ResolveTarget) {
        if (auto err = check_view(a.ResolveTarget, fmt::format("resolve target {}", i))) {
          return refuse(*err);
        }
        const TextureView& src = *a.View;
        const TextureView& dst = *a.ResolveTarget;
        // check_view has already matched the two sizes. The address test and overlaps() keep the
        // pass from resolving a texture into itself. A 4-sample source and a 1-sample target of
        // one format pass; a 1-sample source fails the first test.
        if (src.SampleCount() <= 1 || dst.SampleCount() != 1 || src.Format() != dst.Format() ||
            &src == &dst || overlaps(src, dst)) {
          return refuse(
              Fail(fmt::format("strova: BeginRenderPass: colour attachment {}: a resolve goes from "
                               "a multisampled view "
                               "to another single-sampled view of the same format (source {} of {} "
                               "samples, target {} "
                               "of {} samples)",
                               i, proxel::ToString(src.Format()), src.SampleCount(),
                               proxel::ToString(dst.Format()), dst.SampleCount())));
        }
      }
      if (bad_ops(a.LoadOp, a.StoreOp)) {
        return refuse(
            Fail(fmt::format("strova: BeginRenderPass: colour attachment {}: load op {} or store "
                             "op {} is undefined or "
                             "outside its set",
                             i, base::ToUnderlying(a.LoadOp), base::ToUnderlying(a.StoreOp))));
      }
      // The first colour attachment sets the sample count that SetPipeline compares with the
      // pipeline's. The depth-stencil view supplies it only when there is no colour attachment.
      if (i == 0) targets.sampleCount = a.View->SampleCount();
      targets.colorFormats.push_back(a.View->Format());
      // `written` lists the views the pass writes, resolve targets included. SetBindGroup compares
      // the views of each newly set group with it, so a new kind of written attachment must be
      // added here too.
      targets.written.push_back(a.View);
      if (a.ResolveTarget) targets.written.push_back(a.ResolveTarget);
      cd.ColorAttachments.push_back(core::RenderPassColorAttachment{
          CoreView(a.View), CoreView(a.ResolveTarget), a.LoadOp, a.StoreOp, a.ClearValue});
    }
    if (const auto& ds = desc->DepthStencilAttachment) {
      if (auto err = check_view(ds->View, "depth-stencil view")) return refuse(*err);
      const proxel::TextureFormat df = ds->View->Format();
      if (!proxel::IsDepthStencil(df)) {
        return refuse(
            Fail(fmt::format("strova: BeginRenderPass: depth-stencil view format {} is not a "
                             "depth or stencil format",
                             proxel::ToString(df))));
      }
      // An attachment is the whole texel: a view of one aspect of a depth-stencil format
      // leaves the other undefined.
      using A = proxel::TextureAspect;
      // Undefined is accepted like All. A view of a single aspect is refused only if the format
      // has both depth and stencil, because for a depth-only format the depth aspect is already
      // the whole texel.
      const A aspect = ds->View->Range().Aspect;
      if (aspect != A::All && aspect != A::Undefined && proxel::HasDepth(df) &&
          proxel::HasStencil(df)) {
        return refuse(Fail(fmt::format(
            "strova: BeginRenderPass: depth-stencil view of aspect {} of format {}: an "
            "attachment views every aspect of its format",
            proxel::ToString(aspect), proxel::ToString(df))));
      }
      // An aspect the pass writes needs both operations; one it only reads, or that the
      // format lacks, takes none.
      auto aspect_ops = [&](const char* aspect, bool has, bool read_only, proxel::LoadOp l,
                            proxel::StoreOp s) -> std::optional<base::Error> {
        const bool none = l == proxel::LoadOp::Undefined && s == proxel::StoreOp::Undefined;
        // The condition picks its test by case: a written aspect fails on a missing or unknown
        // operation, any other aspect fails if either operation is given. For a depth-only format
        // with a stencil load op of Clear, `has` and `none` are both false, so the pass is
        // refused.
        if (has && !read_only ? bad_ops(l, s) : !none) {
          return Fail(fmt::format(
              "strova: BeginRenderPass: {} load op {} and store op {} of format {}: "
              "{}",
              aspect, base::ToUnderlying(l), base::ToUnderlying(s), proxel::ToString(df),
              has && !read_only ? "both must be given"
                                : "neither may be given when "
                                  "read-only or absent"));
        }
        return std::nullopt;
      };
      if (auto err = aspect_ops("depth", proxel::HasDepth(df), ds->DepthReadOnly, ds->DepthLoadOp,
                                ds->DepthStoreOp)) {
        return refuse(*err);
      }
      if (auto err = aspect_ops("stencil", proxel::HasStencil(df), ds->StencilReadOnly,
                                ds->StencilLoadOp, ds->StencilStoreOp)) {
        return refuse(*err);
      }
      if (desc->ColorAttachments.empty()) targets.sampleCount = ds->View->SampleCount();
      targets.depthFormat = ds->View->Format();
      targets.depthReadOnly = ds->DepthReadOnly;
      targets.stencilReadOnly = ds->StencilReadOnly;
      // A read-only depth-stencil attachment may be sampled in the same pass.
      const proxel::TextureFormat f = ds->View->Format();
      // For a combined format both aspects must be read-only before the view may be sampled. With
      // read-only depth but writable stencil, the view still goes on the written list.
      if ((proxel::HasDepth(f) && !ds->DepthReadOnly) ||
          (proxel::HasStencil(f) && !ds->StencilReadOnly)) {
        targets.written.push_back(ds->View);
      }
      cd.DepthStencilAttachment = core::RenderPassDepthStencilAttachment{
          CoreView(ds->View),   ds->DepthLoadOp,     ds->DepthStoreOp,
          ds->DepthClearValue,  ds->DepthReadOnly,   ds->StencilLoadOp,
          ds->StencilStoreOp,   ds->StencilClearValue, ds->StencilReadOnly};
    }
    if (size) targets.size = *size;
  }
  // The encoder's own state is judged by the core: a pass that is still open, or an encoder that
  // has failed or finished, makes this call fail.
  base::Result<std::shared_ptr<core::CoreRenderPassEncoder>> pass = core_->BeginRenderPass(&cd);
  if (!pass) return pass.error();
  if (desc) {
    // Handles are added only once the pass has begun, so a refused pass keeps no attachment. A
    // plain add is enough instead of use(), because check_view has already refused destroyed
    // views.
    for (const RenderPassColorAttachment& a : desc->ColorAttachments) {
      used_.add(a.View->handle());
      if (a.ResolveTarget) used_.add(a.ResolveTarget->handle());
    }
    if (desc->DepthStencilAttachment) used_.add(desc->DepthStencilAttachment->View->handle());
  }
  // The pass holds a shared pointer to this encoder, so the encoder outlives it even if the caller
  // drops its own reference. The targets move along for the checks made by later pass calls.
  return std::make_shared<RenderPassEncoder>(std::move(*pass), shared_from_this(),
                                             std::move(targets));
}

base::Result<std::shared_ptr<ComputePassEncoder>> CommandEncoder::BeginComputePass(
    const ComputePassDescriptor* desc) {
  if (released_) return ErrReleased;
  // The optional gives the core descriptor a home for the length of the call below, while a null
  // `desc` is still passed on as null.
  std::optional<core::CoreComputePassDescriptor> cd;
  if (desc) cd = core::CoreComputePassDescriptor{desc->Label};
  base::Result<std::shared_ptr<core::CoreComputePassEncoder>> pass =
      core_->BeginComputePass(cd ? &*cd : nullptr);
  if (!pass) return pass.error();
  return std::make_shared<ComputePassEncoder>(std::move(*pass), shared_from_this());
}

void CommandEncoder::CopyBufferToBuffer(const std::shared_ptr<Buffer>& src, uint64_t src_offset,
                                        const std::shared_ptr<Buffer>& dst, uint64_t dst_offset,
                                        uint64_t size) {
  if (released_) return;
  const char* where = "CommandEncoder.CopyBufferToBuffer";
  if (!src) return record(Fail("strova: CommandEncoder.CopyBufferToBuffer: source buffer is nil"));
  if (!dst) {
    return record(Fail("strova: CommandEncoder.CopyBufferToBuffer: destination buffer is nil"));
  }
  if (auto err = ArgError(where, "source buffer", src, device_.get())) return record(*err);
  if (auto err = ArgError(where, "destination buffer", dst, device_.get())) return record(*err);
  if (!proxel::Contains(src->Usage(), proxel::BufferUsage::CopySrc)) {
    return record(Fail(fmt::format("strova: {}: source buffer lacks CopySrc usage", where)));
  }
  if (!proxel::Contains(dst->Usage(), proxel::BufferUsage::CopyDst)) {
    return record(Fail(fmt::format("strova: {}: destination buffer lacks CopyDst usage", where)));
  }
  // Both ranges must lie inside their buffers. Copying 64 bytes from offset 1000 of a 1024-byte
  // buffer is refused, since the range would end at 1064.
  if (!detail::RangeInside(src_offset, size, src->Size()) ||
      !detail::RangeInside(dst_offset, size, dst->Size())) {
    return record(Fail(fmt::format(
        "strova: {}: {} bytes from offset {} (of {}) to offset {} (of {}) outside a buffer",
        where, size, src_offset, src->Size(), dst_offset, dst->Size())));
  }
  // The HAL copy gets whole 4-byte words only, so offsets and size are all held to it. A copy of 6
  // bytes is refused even where both buffers have room for it.
  if (src_offset % 4 != 0 || dst_offset % 4 != 0 || size % 4 != 0) {
    return record(Fail(fmt::format(
        "strova: {}: offsets {} and {} and size {} must be multiples of 4", where, src_offset,
        dst_offset, size)));
  }
  // One buffer would be both the copy's source and its destination in one usage scope.
  if (src->Core() == dst->Core()) {
    return record(Fail(fmt::format("strova: {}: source and destination are the same buffer",
                                   where)));
  }
  if (!use(where, src->handle()) || !use(where, dst->handle())) return;
  // Refused before the hold: recording a refusal takes the encoder's lock, which comes
  // first. Then one hold of the snatch lock covers the encoder and both buffers.
  if (!recording("CopyBufferToBuffer")) return;
  // The guard must live until the copy is recorded. RawEncoder and halBuffer take it as proof that
  // the lock is held, and the references `hs` and `hd` are used under it.
  const core::SnatchGuard guard = core_->Device()->SnatchLock()->Read();
  hal::CommandEncoder* enc = core_->RawEncoder(guard);
  if (!enc) return;
  const std::shared_ptr<hal::Buffer>& hs = src->halBuffer(guard);
  const std::shared_ptr<hal::Buffer>& hd = dst->halBuffer(guard);
  // use() ran before the lock was taken, so a buffer may have been destroyed in between. The HAL
  // buffers are therefore tested again here, under the guard.
  if (!hs || !hd) return;
  const hal::BufferCopy region{src_offset, dst_offset, size};
  enc->CopyBufferToBuffer(hs, hd, std::span(&region, 1));
}

void CommandEncoder::CopyTextureToBuffer(const std::shared_ptr<Texture>& src,
                                         const std::shared_ptr<Buffer>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  if (released_) return;
  const char* where = "CommandEncoder.CopyTextureToBuffer";
  if (!src) return record(Fail("strova: CommandEncoder.CopyTextureToBuffer: source texture is nil"));
  if (!dst) {
    return record(Fail("strova: CommandEncoder.CopyTextureToBuffer: destination buffer is nil"));
  }
  if (auto err = ArgError(where, "source texture", src, device_.get())) return record(*err);
  if (auto err = ArgError(where, "destination buffer", dst, device_.get())) return record(*err);
  if (!proxel::Contains(src->Usage(), proxel::TextureUsage::CopySrc)) {
    return record(Fail(fmt::format("strova: {}: source texture lacks CopySrc usage", where)));
  }
  if (src->Descriptor().SampleCount > 1) {
    return record(Fail(fmt::format("strova: {}: source texture is multisampled", where)));
  }
  if (!proxel::Contains(dst->Usage(), proxel::BufferUsage::CopyDst)) {
    return record(Fail(fmt::format("strova: {}: destination buffer lacks CopyDst usage", where)));
  }
  // All regions are checked and converted before anything is recorded, so one bad region refuses
  // the whole copy and never leaves the earlier ones in the command stream.
  std::vector<hal::BufferTextureCopy> hal_regions;
  hal_regions.reserve(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    const BufferTextureCopy& r = regions[i];
    const ImageCopyTexture& t = r.TextureBase;
    if (t.Texture && t.Texture != src) {
      return record(Fail(fmt::format("strova: {}: region {} names another texture", where, i)));
    }
    // The buffer's size goes in along with the texture's side of the region, so both ends of the
    // copy are judged in one place. Errors from here on carry the region's index.
    if (auto why = detail::ImageCopyError(*src, t.Aspect, t.MipLevel, t.Origin, r.Size,
                                          r.BufferLayout, dst->Size())) {
      return record(Fail(fmt::format("strova: {}: region {}: {}", where, i, *why)));
    }
    if (auto why = detail::CopyLayoutError(src->Format(), t.Aspect, r.BufferLayout)) {
      return record(Fail(fmt::format("strova: {}: region {}: {}", where, i, *why)));
    }
    // Some formats have aspects that can't be copied out, so range and layout checks alone don't
    // settle whether this region is allowed.
    if (!core::CopyableAspect(src->Format(), t.Aspect)) {
      return record(
          Fail(fmt::format("strova: {}: region {}: aspect {} of format {} is not a copy "
                           "source",
                           where, i, proxel::ToString(t.Aspect), proxel::ToString(src->Format()))));
    }
    hal::BufferTextureCopy h;
    h.BufferLayout = r.BufferLayout;
    if (t.Texture) h.TextureBase = {t.Texture->HAL_(), t.MipLevel, t.Origin, t.Aspect};
    h.Size = r.Size;
    hal_regions.push_back(std::move(h));
  }
  if (!use(where, src->handle()) || !use(where, dst->handle())) return;
  std::shared_ptr<hal::CommandEncoder> enc = outOfPass("CopyTextureToBuffer");
  std::shared_ptr<hal::Buffer> hb = dst->halBuffer();
  if (!enc || !hb || !src->HAL_()) return;
  enc->CopyTextureToBuffer(src->HAL_(), hb, hal_regions);
}

void CommandEncoder::TransitionTextures(std::span<const TextureBarrier> barriers) {
  if (released_) return;
  // The HAL barriers are gathered first and passed on in one call after the loop, so a refusal at
  // the third barrier means that the first two aren't issued either.
  std::vector<hal::TextureBarrier> out;
  out.reserve(barriers.size());
  for (size_t i = 0; i < barriers.size(); ++i) {
    const TextureBarrier& b = barriers[i];
    if (b.Texture) {
      if (auto err = ArgError(fmt::format("CommandEncoder.TransitionTextures: barrier {}", i),
                              "texture", b.Texture, device_.get())) {
        return record(*err);
      }
      if (!use("CommandEncoder.TransitionTextures", b.Texture->handle())) return;
    }
    out.push_back(hal::TextureBarrier{b.Texture ? b.Texture->HAL_() : nullptr, b.Range, b.Usage});
  }
  if (std::shared_ptr<hal::CommandEncoder> enc = outOfPass("TransitionTextures")) {
    enc->TransitionTextures(out);
  }
}

void CommandEncoder::DiscardEncoding() {
  if (released_) return;
  // Setting the flag makes later calls on this encoder return early and keeps use() from adding
  // handles after the list is cleared. A second DiscardEncoding does nothing.
  released_ = true;
  core_->Discard();
  used_.clear();
}

base::Result<std::shared_ptr<CommandBuffer>> CommandEncoder::Finish() {
  if (released_) return ErrReleased;
  // Set before the core is asked, so an encoder gets one attempt: after a failed Finish, another
  // call returns ErrReleased and not the first error again.
  released_ = true;
  base::Result<core::CoreCommandBuffer> cb = core_->Finish();
  if (!cb) {
    // The reason is read before Discard, while the core encoder still holds the error it recorded
    // first.
    base::Error err = WithReason(cb.error(), *core_);
    core_->Discard();
    used_.clear();
    return err;
  }
  // The list of used handles moves into the command buffer, which takes over keeping the recorded
  // resources. The device tracks the buffer from here on.
  auto buffer = base::MakePooled<CommandBuffer>(std::move(*cb), device_, std::move(used_));
  device_->track(buffer);
  return buffer;
}

// ---------------------------------------------------------------------------------------
// Render pass.

RenderPassEncoder::RenderPassEncoder(std::shared_ptr<core::CoreRenderPassEncoder> core,
                                     std::shared_ptr<CommandEncoder> encoder, Targets targets)
    : core_(std::move(core)), encoder_(std::move(encoder)), targets_(std::move(targets)) {}

// Each call on the pass starts with this test. Once the pass has ended, the encoder may be
// recording again, so without an explicit error a late pass call could go unnoticed.
bool RenderPassEncoder::open(std::string_view method) {
  if (!core_->ended()) return true;
  encoder_->record(Fail(fmt::format("strova: RenderPass.{}: the pass has ended", method)));
  return false;
}

void RenderPassEncoder::SetPipeline(const std::shared_ptr<RenderPipeline>& pipeline) {
  if (!open("SetPipeline")) return;
  if (!pipeline) return encoder_->record(Fail("strova: RenderPass.SetPipeline: pipeline is nil"));
  if (auto err = ArgError("RenderPass.SetPipeline", "pipeline", pipeline,
                          encoder_->device_.get())) {
    return encoder_->record(*err);
  }
  const RenderPipelineState& s = pipeline->State();
  // The format lists must agree in length, order and value: a pipeline for one colour target
  // doesn't fit a pass with two, even if the first format is the same.
  if (s.colorFormats != targets_.colorFormats || s.depthFormat != targets_.depthFormat ||
      s.sampleCount != targets_.sampleCount) {
    return encoder_->record(Fail(fmt::format(
        "strova: RenderPass.SetPipeline: pipeline targets {} depth {} samples {} do not match "
        "the pass's {} depth {} samples {}",
        Formats(s.colorFormats), base::ToUnderlying(s.depthFormat), s.sampleCount,
        Formats(targets_.colorFormats), base::ToUnderlying(targets_.depthFormat),
        targets_.sampleCount)));
  }
  // The pass promised not to write these aspects, and SetBindGroup relies on that when it lets a
  // read-only attachment be sampled. If both aspects clash, the message names depth.
  if ((s.writesDepth && targets_.depthReadOnly) || (s.writesStencil && targets_.stencilReadOnly)) {
    return encoder_->record(Fail(fmt::format(
        "strova: RenderPass.SetPipeline: the pipeline writes {} that the pass's depth-stencil "
        "attachment holds read-only",
        s.writesDepth && targets_.depthReadOnly ? "depth" : "stencil")));
  }
  if (!encoder_->use("RenderPass.SetPipeline", pipeline->handle())) return;
  // State changes only after the last refusal, so a refused call leaves the earlier pipeline in
  // force. Both caches are dropped because they were worked out from the old pipeline:
  // checkedDraws_ from its layouts and minimums, fitsKnown_ from its vertex strides.
  pipelineSet_ = true;
  pipeline_ = pipeline;
  checkedDraws_ = 0;
  fitsKnown_ = false;
  binder_.loadExpectations(s.bindGroupLayouts);
  if (hal::RenderPassEncoder* p = core_->RawPass(); p && pipeline->HAL_()) {
    p->SetPipeline(pipeline->HAL_());
  }
}

void RenderPassEncoder::SetBindGroup(uint32_t index, const std::shared_ptr<BindGroup>& group,
                                     std::span<const uint32_t> dynamic_offsets) {
  if (!open("SetBindGroup")) return;
  if (auto err = validateSetBindGroup("RenderPass", index, group, dynamic_offsets,
                                      encoder_->device_.get())) {
    return encoder_->record(*err);
  }
  // The group set again (with other dynamic offsets) was checked against the attachments
  // when it was set.
  const bool again = binder_.at(index) == group.get();
  for (size_t i = 0; !again && i < group->Views().size(); ++i) {
    for (const std::shared_ptr<TextureView>& a : targets_.written) {
      // Every view in the group is compared with every written attachment, by overlap and not by
      // identity, since two different views can cover the same part of a texture.
      if (overlaps(*group->Views()[i], *a)) {
        return encoder_->record(Fail(fmt::format(
            "strova: RenderPass.SetBindGroup: bind group {} binds a texture the pass writes as "
            "an attachment", index)));
      }
    }
  }
  if (!encoder_->use("RenderPass.SetBindGroup", group->handle())) return;
  // Draw checks look at layouts and bound sizes, which dynamic offsets don't change. Setting the
  // same group with new offsets therefore keeps the cached result, while the HAL call below still
  // passes the offsets on.
  if (binder_.assign(index, group)) checkedDraws_ = 0;
  if (hal::RenderPassEncoder* p = core_->RawPass()) {
    if (std::shared_ptr<hal::BindGroup> hg = group->HAL_()) p->SetBindGroup(index, hg, dynamic_offsets);
  }
}

void RenderPassEncoder::SetVertexBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer,
                                        uint64_t offset) {
  if (!open("SetVertexBuffer")) return;
  if (!buffer) return encoder_->record(Fail("strova: RenderPass.SetVertexBuffer: buffer is nil"));
  const char* where = "RenderPass.SetVertexBuffer";
  if (auto err = ArgError(where, "buffer", buffer, encoder_->device_.get())) {
    return encoder_->record(*err);
  }
  const uint32_t max = encoder_->device_->Limits().MaxVertexBuffers;
  if (slot >= max) {
    return encoder_->record(
        Fail(fmt::format("strova: {}: slot {} >= MaxVertexBuffers ({})", where, slot, max)));
  }
  if (!proxel::Contains(buffer->Usage(), proxel::BufferUsage::Vertex)) {
    return encoder_->record(Fail(fmt::format("strova: {}: buffer lacks Vertex usage", where)));
  }
  // An offset equal to the size is allowed and leaves zero bytes. Such a slot counts as set, and
  // checkVertexRange decides whether a draw reads from it.
  if (offset > buffer->Size()) {
    return encoder_->record(Fail(fmt::format("strova: {}: offset {} past the buffer's {} bytes",
                                             where, offset, buffer->Size())));
  }
  if (offset % 4 != 0) {
    return encoder_->record(
        Fail(fmt::format("strova: {}: offset {} is not a multiple of 4", where, offset)));
  }
  if (!encoder_->use(where, buffer->handle())) return;
  // Slots may be set in any order. Setting slot 3 first grows the list to four entries, and slots
  // 0 to 2 stay unset until a call fills them.
  if (vertexBuffers_.size() <= slot) vertexBuffers_.resize(slot + 1);
  // The stored size is what remains after the offset: a 1024-byte buffer set at 256 leaves 768.
  // The draw checks count from there. The buffer pointer serves to find usage conflicts.
  vertexBuffers_[slot] = {buffer->Size() - offset, true, buffer->Core().get()};
  checkedDraws_ = 0;
  fitsKnown_ = false;
  core_->SetVertexBuffer(slot, buffer->Core(), offset);
}

void RenderPassEncoder::SetIndexBuffer(const std::shared_ptr<Buffer>& buffer,
                                       proxel::IndexFormat format, uint64_t offset) {
  if (!open("SetIndexBuffer")) return;
  if (!buffer) return encoder_->record(Fail("strova: RenderPass.SetIndexBuffer: buffer is nil"));
  const char* where = "RenderPass.SetIndexBuffer";
  if (auto err = ArgError(where, "buffer", buffer, encoder_->device_.get())) {
    return encoder_->record(*err);
  }
  const uint64_t index_size = proxel::Size(format);
  // A format without an index size is refused before the size is used as a divisor below.
  if (index_size == 0) {
    return encoder_->record(Fail(fmt::format("strova: {}: index format {} is not Uint16 or Uint32",
                                             where, base::ToUnderlying(format))));
  }
  if (!proxel::Contains(buffer->Usage(), proxel::BufferUsage::Index)) {
    return encoder_->record(Fail(fmt::format("strova: {}: buffer lacks Index usage", where)));
  }
  if (offset % index_size != 0 || offset > buffer->Size()) {
    return encoder_->record(Fail(fmt::format(
        "strova: {}: offset {} misaligned to {} bytes or past the buffer's {} bytes", where, offset,
        index_size, buffer->Size())));
  }
  if (!encoder_->use(where, buffer->handle())) return;
  // As with vertex buffers, the size kept is what lies past the offset. checkedDraws_ is cleared
  // because the index buffer takes part in the conflict check; fitsKnown_ stays, as vertex ranges
  // don't depend on it.
  indexBuffer_ = {buffer->Size() - offset, true, buffer->Core().get()};
  indexFormat_ = format;
  checkedDraws_ = 0;
  core_->SetIndexBuffer(buffer->Core(), format, offset);
}

void RenderPassEncoder::SetViewport(float x, float y, float width, float height, float min_depth,
                                    float max_depth) {
  if (!open("SetViewport")) return;
  // Finite, non-empty, no larger than a 2D texture may be, starting no further out than
  // its size, and depths inside [0, 1] in order.
  const float max = static_cast<float>(encoder_->device_->Limits().MaxTextureDimension2D);
  // Infinities and NaN are ruled out first, so the comparisons below work on ordinary numbers.
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) &&
                      std::isfinite(height) && std::isfinite(min_depth) && std::isfinite(max_depth);
  // With a maximum dimension of 8192, x may go down to -16384 and x + width up to 16383, so a
  // viewport may hang off the attachments. The scissor rectangle, in contrast, has to stay inside
  // them.
  if (!finite || !(width > 0.0f) || !(height > 0.0f) || width > max || height > max ||
      x < -2.0f * max || y < -2.0f * max || x + width > 2.0f * max - 1.0f ||
      y + height > 2.0f * max - 1.0f || !(min_depth >= 0.0f && min_depth <= 1.0f) ||
      !(max_depth >= 0.0f && max_depth <= 1.0f) || min_depth > max_depth) {
    return encoder_->record(
        Fail(fmt::format("strova: RenderPass.SetViewport: viewport ({}, {}) {}x{} depth [{}, {}]: "
                         "it must be finite, of "
                         "positive width and height within MaxTextureDimension2D ({}), with 0 <= "
                         "min depth <= max depth <= 1",
                         x, y, width, height, min_depth, max_depth, max)));
  }
  core_->SetViewport(x, y, width, height, min_depth, max_depth);
}

void RenderPassEncoder::SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!open("SetScissorRect")) return;
  const Extent3D& size = targets_.size;
  // Unlike the viewport, the rectangle is measured against the attachments' real size, taken when
  // the pass began. On 800x600 attachments, x = 700 with width 200 would end at 900 and is
  // refused.
  if (!detail::RangeInside(x, width, size.Width) || !detail::RangeInside(y, height, size.Height)) {
    return encoder_->record(Fail(fmt::format(
        "strova: RenderPass.SetScissorRect: rectangle ({}, {}) {}x{} leaves the {}x{} attachments",
        x, y, width, height, size.Width, size.Height)));
  }
  core_->SetScissorRect(x, y, width, height);
}

void RenderPassEncoder::SetStencilReference(uint32_t reference) {
  if (!open("SetStencilReference")) return;
  core_->SetStencilReference(reference);
}

// Runs the checks that depend on bound state and not on the draw's arguments, and remembers the
// outcome in checkedDraws_. Each setter that changes this state clears it, so repeated draws with
// unchanged state return early; a new setter has to do the same.
bool RenderPassEncoder::validateDrawState(std::string_view method) {
  if (!open(method)) return false;
  if (!pipelineSet_) {
    encoder_->record(Fail(fmt::format(
        "strova: RenderPass.{}: no pipeline set (call SetPipeline first)", method)));
    return false;
  }
  // The method name also selects the kind of draw, so DrawIndexed has to pass exactly this
  // spelling.
  const bool indexed = method == "DrawIndexed";
  // Each kind has its own bit, because an indexed draw also reads the index buffer. After a good
  // Draw the value is 1, and the first DrawIndexed still runs the checks, then makes it 3.
  const uint8_t kind = indexed ? 2 : 1;
  if ((checkedDraws_ & kind) != 0) return true;
  const RenderPipelineState& s = pipeline_->State();
  // The list is a member, so its storage is reused from one check to the next.
  std::vector<const core::Buffer*>& reads = reads_;
  reads.clear();
  for (const BoundBuffer& b : vertexBuffers_) {
    if (b.set) reads.push_back(b.buffer);
  }
  if (indexBuffer_.set && indexed) reads.push_back(indexBuffer_.buffer);
  // Missing and mismatched groups come first: checkMinimums skips an empty slot and relies on this
  // call to report it. Each later check runs only if the ones before found nothing.
  std::optional<base::Error> err = binder_.checkCompatibility();
  if (!err) err = binder_.checkMinimums(s.bindingMinimums);
  if (!err) err = binder_.checkUsageConflicts(s.bindGroupCount, reads);
  if (err) {
    encoder_->record(base::Errorf("strova: RenderPass.{}: {}", method, *err));
    return false;
  }
  for (uint32_t slot = 0; slot < s.requiredVertexBuffers; ++slot) {
    // A layout list may have gaps. Such a slot needs no buffer, so only the slots that are really
    // used are demanded.
    if (s.vertexBuffers[slot].StepMode == proxel::VertexStepMode::VertexBufferNotUsed) continue;
    if (slot >= vertexBuffers_.size() || !vertexBuffers_[slot].set) {
      encoder_->record(Fail(fmt::format(
          "strova: RenderPass.{}: pipeline requires a vertex buffer at slot {} but none is set",
          method, slot)));
      return false;
    }
  }
  // Reached only when everything passed, so a failed check isn't remembered as a success.
  checkedDraws_ |= kind;
  return true;
}

namespace {

// The step mode a vertex buffer layout steps by.
proxel::VertexStepMode StepOf(const proxel::VertexBufferLayout& l) {
  // An undefined step mode counts as per vertex. checkVertexRange sorts slots by this result, so
  // such a slot is checked against the vertex count.
  return l.StepMode == proxel::VertexStepMode::Undefined ? proxel::VertexStepMode::Vertex : l.StepMode;
}

// Bytes of one element that a layout's attributes read.
uint64_t ElementEnd(const proxel::VertexBufferLayout& l) {
  // The furthest end counts, not the sum, because attributes can come in any order and can
  // overlap. A 12-byte attribute at 0 and an 8-byte one at 12 give 20. A layout without attributes
  // gives 0.
  uint64_t end = 0;
  for (const proxel::VertexAttribute& a : l.Attributes) {
    end = std::max(end, a.Offset + proxel::Size(a.Format));
  }
  return end;
}

}  // namespace

bool RenderPassEncoder::checkVertexRange(std::string_view method, proxel::VertexStepMode mode,
                                         uint64_t first, uint64_t count) {
  // A draw of zero elements reads nothing, so even a large `first` is accepted.
  if (count == 0) return true;
  const std::vector<proxel::VertexBufferLayout>& layouts = pipeline_->State().vertexBuffers;
  const size_t m = mode == proxel::VertexStepMode::Vertex ? 0 : 1;
  // For each step mode, fits_ holds how many elements the shortest slot can supply. It is worked
  // out once per combination of pipeline and vertex buffers, which leaves one addition and
  // comparison for later draws. A mode without slots stays at UINT64_MAX and so sets no bound.
  if (!fitsKnown_) {
    // Element n (from 0) fits a slot when n * stride + end <= size.
    fits_ = {UINT64_MAX, UINT64_MAX};
    for (size_t slot = 0; slot < layouts.size(); ++slot) {
      const proxel::VertexStepMode step = StepOf(layouts[slot]);
      if (step != proxel::VertexStepMode::Vertex && step != proxel::VertexStepMode::Instance) continue;
      const uint64_t end = ElementEnd(layouts[slot]), stride = layouts[slot].ArrayStride;
      const uint64_t size = vertexBuffers_[slot].size;
      // With 100 bytes, an element end of 20 and a stride of 32, n is 80 / 32 + 1 = 3: the third
      // element ends at 84, a fourth would need 116. Testing size < end first keeps the
      // subtraction from wrapping. With stride 0 all elements read the same bytes, so one that
      // fits means that any number does.
      const uint64_t n = size < end ? 0 : stride == 0 ? UINT64_MAX : (size - end) / stride + 1;
      uint64_t& f = fits_[step == proxel::VertexStepMode::Vertex ? 0 : 1];
      f = std::min(f, n);
    }
    fitsKnown_ = true;
  }
  // Both below 2^32: no overflow. Past the known count, each slot is looked at to name the
  // one that is short.
  if (first + count <= fits_[m]) return true;
  for (size_t slot = 0; slot < layouts.size(); ++slot) {
    const proxel::VertexBufferLayout& l = layouts[slot];
    if (StepOf(l) != mode) continue;
    const uint64_t end = ElementEnd(l);
    // The last element read has index first + count - 1. MulAdd returns nothing when the result
    // overflows, and that counts as too short. In the example of 100 bytes, drawing 4 elements
    // from 0 needs 3 * 32 + 20 = 116 and is refused.
    const std::optional<uint64_t> need = detail::MulAdd(first + count - 1, l.ArrayStride, end);
    if (!need || *need > vertexBuffers_[slot].size) {
      encoder_->record(Fail(fmt::format(
          "strova: RenderPass.{}: vertex buffer at slot {} holds {} bytes, too few for {} "
          "elements from {}",
          method, slot, vertexBuffers_[slot].size, count, first)));
      return false;
    }
  }
  return true;
}

void RenderPassEncoder::Draw(uint32_t vertex_count, uint32_t instance_count,
                             uint32_t first_vertex, uint32_t first_instance) {
  // This must precede checkVertexRange, which uses the pipeline and indexes the vertex buffers by
  // the pipeline's slots without testing that they are set.
  if (!validateDrawState("Draw")) return;
  // Vertex and instance ranges are checked apart, since each vertex buffer steps by one or the
  // other.
  if (!checkVertexRange("Draw", proxel::VertexStepMode::Vertex, first_vertex, vertex_count) ||
      !checkVertexRange("Draw", proxel::VertexStepMode::Instance, first_instance,
                        instance_count)) {
    return;
  }
  core_->Draw(vertex_count, instance_count, first_vertex, first_instance);
}

void RenderPassEncoder::DrawIndexed(uint32_t index_count, uint32_t instance_count,
                                    uint32_t first_index, int32_t base_vertex,
                                    uint32_t first_instance) {
  if (!validateDrawState("DrawIndexed")) return;
  if (!indexBuffer_.set) {
    return encoder_->record(Fail(
        "strova: RenderPass.DrawIndexed: no index buffer set (call SetIndexBuffer first)"));
  }
  // A pipeline that fixes a strip index format works only with index buffers of that format.
  // Pipelines without one take either.
  if (const auto& strip = pipeline_->State().stripIndexFormat; strip && *strip != indexFormat_) {
    return encoder_->record(
        Fail(fmt::format("strova: RenderPass.DrawIndexed: the pipeline's strip index format {} is "
                         "not the index buffer's {}",
                         proxel::ToString(*strip), proxel::ToString(indexFormat_))));
  }
  // Widening first_index before the addition keeps the whole sum in 64 bits. With first_index 6, 6
  // indices and a 2-byte format, the draw needs (6 + 6) * 2 = 24 bytes past the buffer's offset.
  const uint64_t need = (uint64_t{first_index} + index_count) * proxel::Size(indexFormat_);
  if (index_count > 0 && need > indexBuffer_.size) {
    return encoder_->record(Fail(fmt::format(
        "strova: RenderPass.DrawIndexed: index buffer holds {} bytes, the draw reads {}",
        indexBuffer_.size, need)));
  }
  // Only the instance range is checked. Which vertices are read depends on the values in the index
  // buffer and on base_vertex, and those values aren't known while recording.
  if (!checkVertexRange("DrawIndexed", proxel::VertexStepMode::Instance, first_instance,
                        instance_count)) {
    return;
  }
  core_->DrawIndexed(index_count, instance_count, first_index, base_vertex, first_instance);
}

base::Status RenderPassEncoder::End() {
  return EndPass("RenderPass", *core_, *encoder_, *encoder_->device_);
}

// ---------------------------------------------------------------------------------------
// Compute pass.

bool ComputePassEncoder::open(std::string_view method) {
  if (!core_->ended()) return true;
  encoder_->record(Fail(fmt::format("strova: ComputePass.{}: the pass has ended", method)));
  return false;
}

void ComputePassEncoder::SetPipeline(const std::shared_ptr<ComputePipeline>& pipeline) {
  if (!open("SetPipeline")) return;
  if (!pipeline) {
    return encoder_->record(Fail("strova: ComputePass.SetPipeline: pipeline is nil"));
  }
  if (auto err = ArgError("ComputePass.SetPipeline", "pipeline", pipeline,
                          encoder_->device_.get())) {
    return encoder_->record(*err);
  }
  if (!encoder_->use("ComputePass.SetPipeline", pipeline->handle())) return;
  // As in the render pass, nothing changes before the last refusal, and the cached check is
  // dropped because it was made against the previous pipeline. There are no attachments to match
  // here.
  pipelineSet_ = true;
  pipeline_ = pipeline;
  checkedDispatch_ = false;
  binder_.loadExpectations(pipeline->bindGroupLayouts());
  if (hal::ComputePassEncoder* p = core_->RawPass(); p && pipeline->HAL_()) {
    p->SetPipeline(pipeline->HAL_());
  }
}

void ComputePassEncoder::SetBindGroup(uint32_t index, const std::shared_ptr<BindGroup>& group,
                                      std::span<const uint32_t> dynamic_offsets) {
  if (!open("SetBindGroup")) return;
  if (auto err = validateSetBindGroup("ComputePass", index, group, dynamic_offsets,
                                      encoder_->device_.get())) {
    return encoder_->record(*err);
  }
  if (!encoder_->use("ComputePass.SetBindGroup", group->handle())) return;
  // A group that was already at this index keeps the cached check, but it is still forwarded
  // because its dynamic offsets may be new.
  if (binder_.assign(index, group)) checkedDispatch_ = false;
  if (hal::ComputePassEncoder* p = core_->RawPass(); p && group->HAL_()) {
    p->SetBindGroup(index, group->HAL_(), dynamic_offsets);
  }
}

void ComputePassEncoder::Dispatch(uint32_t x, uint32_t y, uint32_t z) {
  if (!open("Dispatch")) return;
  if (!pipelineSet_) {
    return encoder_->record(
        Fail("strova: ComputePass.Dispatch: no pipeline set (call SetPipeline first)"));
  }
  // One flag is enough, as there is a single kind of dispatch. It is set only after all three
  // checks pass, so a dispatch that fails here leaves the next one to be checked again.
  if (!checkedDispatch_) {
    std::optional<base::Error> err = binder_.checkCompatibility();
    if (!err) err = binder_.checkMinimums(pipeline_->bindingMinimums());
    // A compute pass has no vertex or index buffers, so the list of extra reads is empty and only
    // the bind groups can conflict with each other.
    if (!err) err = binder_.checkUsageConflicts(pipeline_->bindGroupCount(), {});
    if (err) return encoder_->record(base::Errorf("strova: ComputePass.Dispatch: {}", *err));
    checkedDispatch_ = true;
  }
  // The counts are arguments of the call, so they are checked on every dispatch, outside the
  // cached part. Each dimension is held to the limit by itself, not the product, and zero passes.
  const uint32_t max = encoder_->device_->Limits().MaxComputeWorkgroupsPerDimension;
  if (x > max || y > max || z > max) {
    return encoder_->record(Fail(fmt::format(
        "strova: ComputePass.Dispatch: {}x{}x{} workgroups exceed MaxComputeWorkgroupsPerDimension "
        "({})", x, y, z, max)));
  }
  core_->Dispatch(x, y, z);
}

base::Status ComputePassEncoder::End() {
  return EndPass("ComputePass", *core_, *encoder_, *encoder_->device_);
}

}  // namespace strova
