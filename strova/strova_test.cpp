/*
 * Drives the strova API end to end against a fake HAL whose recorder logs backend calls as text,
 * so a test can check both the result and what reached the backend. The base fixture builds an
 * instance, adapter and device on one fake backend; its helpers make small valid resources,
 * pipelines and open render passes, and the tests then break one rule at a time. Most checks
 * follow one order: build the arguments, clear the log, make the call, then compare the error text
 * and the log. Recording calls return nothing, so their refusals are read from the encoder and
 * from a failing Finish. Later tests cover encoder reuse, queue values and fences, surfaces,
 * object lifetimes and use from several threads.
 */
#include "strova/strova.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/must.h"
#include "strova/hal/testing/fixture.h"

namespace strova {
namespace {

using hal::testing::FakeOp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A size of 0 is accepted at offset 0, which is how the helpers bind a whole buffer. It does not
// excuse an offset at the very end: 256 with size 0 on a 256-byte buffer is one of the refused
// cases below.
BindGroupEntry BufEntry(uint32_t binding, std::shared_ptr<Buffer> b, uint64_t offset,
                        uint64_t size) {
  BindGroupEntry e;
  e.Binding = binding;
  e.Buffer = std::move(b);
  e.Offset = offset;
  e.Size = size;
  return e;
}

// Entry points that use no resource and no vertex input, so they fit any layout.
constexpr std::string_view kTrivialShader = R"(
@vertex fn vs() -> @builtin(position) vec4<f32> { return vec4<f32>(0.0, 0.0, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)";

using base::testing::Must;

// Owns the instance, adapter and device a test starts from. Tests may release any of them early,
// because TearDown relies on a second Release doing nothing, and an additional device made by a
// test is released by that test or by dropping its last reference.
class StrovaTest : public hal::testing::FakeHalTest {
 protected:
  void SetUp() override {
    UseBackends({Fake(proxel::Backend::Empty)});
    // The provider registry is emptied after the fake backend is installed and before the instance
    // is made. CorePathDeviceHasNoQueue follows the same order when it swaps the backend list, so
    // keep these three steps together.
    core::detail::ClearBackendProvidersForTesting();
    instance_ = Must(CreateInstance(nullptr));
    adapter_ = Must(instance_->RequestAdapter(nullptr));
    device_ = Must(adapter_->RequestDevice(nullptr));
  }
  void TearDown() override {
    // The device goes before the instance, and both before the base fixture's own teardown. The
    // shared pointers themselves drop only later, when the fixture object is destroyed.
    device_->Release();
    instance_->Release();
    FakeHalTest::TearDown();
  }

  // Passing null for `on` means the fixture's device; another device is given only to make a
  // buffer that the fixture's device must turn down.
  std::shared_ptr<Buffer> MakeBuffer(uint64_t size, BufferUsage usage,
                                     const std::shared_ptr<Device>& on = nullptr) {
    BufferDescriptor d{"b", size, usage};
    return Must((on ? on : device_)->CreateBuffer(&d));
  }
  // Always a single-layer, single-mip, single-sample RGBA8 texture, so 16x16 means 64 bytes a row
  // and 1024 bytes in all. The extra view formats are the ones a view may use besides the
  // texture's own.
  std::shared_ptr<Texture> MakeTexture(TextureUsage usage, uint32_t w = 16, uint32_t h = 16,
                                       std::vector<TextureFormat> view_formats = {}) {
    TextureDescriptor d{"t", {w, h, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                        usage, std::move(view_formats)};
    return Must(device_->CreateTexture(&d));
  }
  // The texture handle is a temporary that is gone on return. The view works all the same because
  // a view keeps its texture alive, which UsersKeepWhatTheyUse checks.
  std::shared_ptr<TextureView> MakeTarget(uint32_t w = 16, uint32_t h = 16) {
    return Must(device_->CreateTextureView(MakeTexture(TextureUsageRenderAttachment, w, h),
                                           nullptr));
  }
  std::shared_ptr<ShaderModule> MakeModule() {
    ShaderModuleDescriptor d{"m", std::string(kTrivialShader), {}};
    return Must(device_->CreateShaderModule(&d));
  }
  // One uniform buffer at binding 0, seen by the vertex stage. Each call makes a separate layout
  // object with equal entries, which the compatibility tests depend on. With `dynamic` set, a
  // group of this layout needs exactly one offset at SetBindGroup.
  std::shared_ptr<BindGroupLayout> MakeUniformLayout(bool dynamic = false) {
    proxel::BindGroupLayoutEntry e;
    e.Binding = 0;
    e.Visibility = ShaderStageVertex;
    e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, dynamic, 0};
    BindGroupLayoutDescriptor d{"l", {e}};
    return Must(device_->CreateBindGroupLayout(&d));
  }
  // Binds the whole of a new 256-byte buffer that only the group still refers to afterwards. On a
  // dynamic layout that leaves no room to move the binding, so tests that need a movable one build
  // a group of 16 bytes in a larger buffer instead.
  std::shared_ptr<BindGroup> MakeGroup(const std::shared_ptr<BindGroupLayout>& layout) {
    BindGroupDescriptor d{"g", layout, {BufEntry(0, MakeBuffer(256, BufferUsageUniform), 0, 0)}};
    return Must(device_->CreateBindGroup(&d));
  }
  // A pipeline drawing into one RGBA8 target with the given layouts and vertex buffers
  // of 16-byte stride.
  std::shared_ptr<RenderPipeline> MakePipeline(
      std::vector<std::shared_ptr<BindGroupLayout>> layouts, size_t vertex_buffers = 0,
      TextureFormat target = TextureFormatRGBA8Unorm) {
    RenderPipelineDescriptor d;
    // With no layouts the descriptor's Layout stays as it was constructed; no empty pipeline
    // layout is created for it.
    if (!layouts.empty()) {
      PipelineLayoutDescriptor pd{"pl", std::move(layouts)};
      d.Layout = Must(device_->CreatePipelineLayout(&pd));
    }
    d.Vertex = {MakeModule(), "vs", {}};
    for (size_t i = 0; i < vertex_buffers; ++i) {
      // Slot i feeds shader location i with one Float32x4, which is 16 bytes and fills the stride.
      // A 64-byte buffer therefore holds exactly 4 vertices, and the vertex range cases below
      // count on that.
      d.Vertex.Buffers.push_back(
          {16, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x4, 0, static_cast<uint32_t>(i)}}});
    }
    // The target format has to equal the attachment format of BeginPass, RGBA8, for SetPipeline to
    // accept the pipeline; passing BGRA8 is how a mismatch is made.
    d.Fragment = FragmentState{MakeModule(), "fs", {{target, {}, proxel::ColorWriteMask::All}}};
    d.Multisample.Count = 1;
    return Must(device_->CreateRenderPipeline(&d));
  }

  // Keeps the encoder beside its pass, since the recorded error and Finish are reached through the
  // encoder. Members are destroyed in reverse order, so the pass handle goes before the encoder.
  struct Pass {
    std::shared_ptr<CommandEncoder> encoder;
    std::shared_ptr<RenderPassEncoder> pass;
  };
  // Opens a pass on a fresh 16x16 RGBA8 target. The creations and the begin itself may be logged,
  // so callers clear the recorder after this call when they check what follows.
  Pass BeginPass() {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor d;
    d.ColorAttachments.push_back({MakeTarget(), nullptr, proxel::LoadOp::Clear,
                                  proxel::StoreOp::Store, {}});
    return {enc, Must(enc->BeginRenderPass(&d))};
  }
  // Ends the pass (refused in the error state); Finish must fail with the recorded error
  // containing `want`.
  void ExpectRecorded(Pass& p, std::string_view want) {
    (void)p.pass->End();
    // The error is copied out before Finish is called, so the check on the original message does
    // not depend on what Finish does with the encoder. Finish then reports its own wrapping
    // message.
    std::optional<base::Error> recorded = p.encoder->Core()->Error();
    // A failed ASSERT leaves only this helper, not the test that called it, so a loop over cases
    // carries on with the next case.
    ASSERT_TRUE(recorded.has_value()) << "nothing recorded, wanted " << want;
    EXPECT_THAT(recorded->Message(), HasSubstr(std::string(want)));
    auto cb = p.encoder->Finish();
    ASSERT_FALSE(cb.has_value());
    EXPECT_THAT(cb.error().Message(), HasSubstr("cannot finish: encoder in Error state"));
  }

  // Declared from owner to dependent, so the reverse order of destruction drops the device first,
  // then the adapter, then the instance.
  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<Device> device_;
};

// The queue's label is the device's label followed by " Queue": a null descriptor has an empty
// label and gives " Queue" with the leading space, while "zero" gives "zero Queue".
TEST_F(StrovaTest, DevicePathsAndReleaseConvention) {
  EXPECT_EQ(device_->Limits().MaxBufferSize, 268435456u);
  EXPECT_EQ(device_->Core()->QueueRecord().Label, " Queue");
  EXPECT_EQ(adapter_->Info().DeviceType, proxel::DeviceType::CPU);

  // Every maximum zero; the alignments must stay powers of two.
  DeviceDescriptor zero{"zero", {}, proxel::Limits{}};
  // Zero is a permitted maximum but not a permitted alignment, as it is no power of two. 256 is
  // accepted for both alignments, being no finer than what the adapter offers.
  zero.RequiredLimits.MinUniformBufferOffsetAlignment = zero.RequiredLimits.MinStorageBufferOffsetAlignment = 256;
  auto small = Must(adapter_->RequestDevice(&zero));
  EXPECT_EQ(small->Core()->QueueRecord().Label, "zero Queue");
  // With MaxBufferSize at 0 even 4 bytes are too many, so the refusal shows that the requested
  // limits, not the adapter's, govern this device.
  BufferDescriptor bd{"b", 4, BufferUsageVertex};
  auto refused = small->CreateBuffer(&bd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(base::As<core::CreateBufferError>(refused.error()), nullptr);

  // Cleared here so that the counts cover the two releases alone: one device and one fence are
  // destroyed, and the second Release adds nothing.
  recorder().ClearCalls();
  small->Release();
  small->Release();
  EXPECT_EQ(recorder().Count("Device.Destroy"), 1u);
  EXPECT_EQ(recorder().Count("DestroyFence"), 1u);
  EXPECT_TRUE(base::Is(small->WaitIdle().error(), ErrReleased));
  // Expects ErrReleased although the descriptor is null, so the released state has to be reported
  // ahead of any complaint about the argument.
  EXPECT_TRUE(base::Is(small->CreateBuffer(nullptr).error(), ErrReleased));

  // A released adapter still answers questions about itself but opens no further devices.
  adapter_->Release();
  EXPECT_EQ(adapter_->Info().Name, "Fake Adapter");
  EXPECT_TRUE(base::Is(adapter_->RequestDevice(nullptr).error(), ErrReleased));
}

// A device never gets a limit better than its adapter's: the request is refused, naming
// the limit, and no HAL device is opened.
TEST_F(StrovaTest, RequestDeviceRefusesLimitsBeyondTheAdapters) {
  // Each case starts from a copy of these limits and changes one field, so the only thing a
  // refusal can be about is that field.
  const proxel::Limits adapter = adapter_->Limits();
  using Reason = core::RequiredLimitError::Reason;
  // For a maximum, better means larger; for an alignment it means smaller. 128 is a power of two
  // but finer than the adapter's uniform alignment, so the reason is BelowAdapterAlignment. 384 is
  // coarser yet no power of two, so it is NotPowerOfTwo. 0 fails on both counts and is expected as
  // NotPowerOfTwo, which fixes the order of the two checks.
  struct Case {
    std::function<void(proxel::Limits&)> change;
    std::string_view limit;
    Reason why;
  } cases[] = {
      {[](proxel::Limits& l) { l.MaxBufferSize += 1; }, "MaxBufferSize", Reason::AboveAdapter},
      {[](proxel::Limits& l) { l.MaxBindGroups += 1; }, "MaxBindGroups", Reason::AboveAdapter},
      {[](proxel::Limits& l) { l.MaxComputeWorkgroupStorageSize *= 2; }, "MaxComputeWorkgroupStorageSize",
       Reason::AboveAdapter},
      {[](proxel::Limits& l) { l.MaxNonSamplerBindings += 1; }, "MaxNonSamplerBindings", Reason::AboveAdapter},
      {[](proxel::Limits& l) { l.MinStorageBufferOffsetAlignment = 1; }, "MinStorageBufferOffsetAlignment",
       Reason::BelowAdapterAlignment},
      {[](proxel::Limits& l) { l.MinUniformBufferOffsetAlignment = 128; }, "MinUniformBufferOffsetAlignment",
       Reason::BelowAdapterAlignment},
      {[](proxel::Limits& l) { l.MinStorageBufferOffsetAlignment = 384; }, "MinStorageBufferOffsetAlignment",
       Reason::NotPowerOfTwo},
      {[](proxel::Limits& l) { l.MinUniformBufferOffsetAlignment = 0; }, "MinUniformBufferOffsetAlignment",
       Reason::NotPowerOfTwo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    DeviceDescriptor d{"better", {}, adapter};
    c.change(d.RequiredLimits);
    // Cleared for each case, so the zero count of "Open" below speaks of this request only.
    recorder().ClearCalls();
    auto refused = adapter_->RequestDevice(&d);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), HasSubstr(std::string(c.limit)));
    const auto* e = base::As<core::RequiredLimitError>(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Limit, c.limit);
    EXPECT_EQ(e->Why, c.why);
    EXPECT_EQ(recorder().Count("Open"), 0u);
  }
  // The adapter's own limits, and a coarser alignment, are granted as asked.
  DeviceDescriptor same{"same", {}, adapter};
  // A larger alignment is a weaker promise, so 1024 is granted, and the device must report 1024
  // and not the adapter's finer value.
  same.RequiredLimits.MinStorageBufferOffsetAlignment = 1024;
  auto granted = Must(adapter_->RequestDevice(&same));
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->Limits().MaxBufferSize, adapter.MaxBufferSize);
  EXPECT_EQ(granted->Limits().MinStorageBufferOffsetAlignment, 1024u);
  // TearDown releases only the fixture's device, so the additional one is released here.
  granted->Release();
}

TEST_F(StrovaTest, RequestDeviceAfterInstanceReleaseIsRefused) {
  // The adapter is taken while the instance is still live; what is tested is that its later
  // request notices the instance's release.
  auto adapter = Must(instance_->RequestAdapter(nullptr));
  instance_->Release();
  // Anything the release itself logs is cleared away, so the empty log at the end means that the
  // refused request touched no backend.
  recorder().ClearCalls();
  auto d = adapter->RequestDevice(nullptr);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), ErrReleased));
  EXPECT_THAT(recorder().Calls(), IsEmpty());
}

// Dropping the instance and adapter keeps their HAL objects until the device goes.
TEST_F(StrovaTest, DeviceOutlivesDroppedInstance) {
  auto inst = Must(CreateInstance(nullptr));
  // The adapter handle is a temporary that dies at the end of this statement. From here on only
  // the device can be keeping the adapter alive.
  auto dev = Must(Must(inst->RequestAdapter(nullptr))->RequestDevice(nullptr));
  recorder().ClearCalls();
  inst.reset();
  EXPECT_EQ(recorder().Count("Instance.Destroy"), 0u);
  // Nobody calls Release here: dropping the last reference has to do the whole teardown. The list
  // is matched in full and in order, so the wait for idle comes first and the instance goes last,
  // after everything made from it.
  dev.reset();
  EXPECT_THAT(recorder().Calls(),
              ElementsAre(::testing::StartsWith("WaitIdle"), ::testing::StartsWith("DestroyFence"),
                          ::testing::StartsWith("Device.Destroy"),
                          ::testing::StartsWith("Adapter.Destroy"),
                          ::testing::StartsWith("Instance.Destroy")));
}

// The descriptor's flags reach the backend.
TEST_F(StrovaTest, InstanceFlagsReachTheBackend) {
  recorder().ClearCalls();
  InstanceDescriptor d{Backends::None, proxel::InstanceFlags::Validation};
  auto inst = Must(CreateInstance(&d));
  // The first check rules out a log with no creation at all, for which the second would hold as 0
  // == 0. The second compares all creations with those carrying these exact arguments, so one
  // creation without the flag fails the test. Validation is expected to appear as flags=4.
  EXPECT_GE(recorder().Count("CreateInstance"), 1u);
  EXPECT_EQ(recorder().Count("CreateInstance"), recorder().Count("CreateInstance backend=0 mask=0 flags=4"));
  inst->Release();
}

// Releasing the device first destroys every backend object made from it before the
// device, newest first; releasing those objects afterwards reaches no backend.
TEST_F(StrovaTest, DeviceReleaseDestroysItsObjectsFirst) {
  auto buffer = MakeBuffer(16, BufferUsageCopySrc | BufferUsageCopyDst);
  auto other = MakeBuffer(16, BufferUsageCopyDst);
  auto texture = MakeTexture(TextureUsageRenderAttachment);
  auto view = Must(device_->CreateTextureView(texture, nullptr));
  auto layout = MakeUniformLayout();
  // Two encoders are left in different states on purpose: one finished but never submitted, which
  // must end in FreeCommandBuffer, and one still open, which must end in DiscardEncoding.
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  enc->CopyBufferToBuffer(buffer, 0, other, 8, 4);
  auto cb = Must(enc->Finish());
  auto open = Must(device_->CreateCommandEncoder(nullptr));
  recorder().ClearCalls();
  device_->Release();
  // The log is copied because it is cleared again below, while `at` still searches this copy.
  std::vector<std::string> calls = recorder().Calls();
  // Gives the position of the first entry with the prefix, or -1 when there is none. Since -1 is
  // less than any position, the order checks mean something only after the check that the position
  // is at least 0.
  auto at = [&](std::string_view prefix) {
    auto it = std::find_if(calls.begin(), calls.end(),
                           [&](const std::string& c) { return c.starts_with(prefix); });
    return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
  };
  const int device = at("Device.Destroy");
  ASSERT_GE(device, 0);
  // The space after "DestroyTexture" keeps it from matching "DestroyTextureView" entries, which
  // begin with the same letters.
  for (std::string_view kind : {"DiscardEncoding", "FreeCommandBuffer", "DestroyBindGroupLayout",
                                "DestroyTextureView", "DestroyTexture ", "DestroyBuffer"}) {
    EXPECT_GE(at(kind), 0) << kind;
    EXPECT_LT(at(kind), device) << kind;
  }
  EXPECT_LT(at("DestroyTextureView"), at("DestroyTexture "));  // a view before its texture
  recorder().ClearCalls();
  // The handles outlive the device's release, so each can still be released or dropped by its
  // owner. By then the backend objects are gone, and a second destroy would show up in the log.
  view->Release();
  texture->Release();
  buffer->Release();
  layout->Release();
  device_->FreeCommandBuffer(cb);
  open.reset();
  EXPECT_THAT(recorder().Calls(), IsEmpty());
}

// A refusal for the encoder's error state names the first error the encoder recorded.
TEST_F(StrovaTest, EncoderErrorsKeepTheirReason) {
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  RenderPassDescriptor rp;
  rp.ColorAttachments.push_back(
      {MakeTarget(), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 0, 1}});
  // Draw returns nothing, so its refusal puts the encoder into the Error state and surfaces at the
  // next call that has a result. End and then Finish must both carry the reason of the Draw, and
  // not merely say that the state is wrong.
  auto pass = Must(enc->BeginRenderPass(&rp));
  pass->Draw(3, 1, 0, 0);  // no pipeline
  auto end = pass->End();
  ASSERT_FALSE(end.has_value());
  EXPECT_THAT(end.error().Message(), HasSubstr("encoder in Error state: "));
  EXPECT_THAT(end.error().Message(), HasSubstr("pipeline"));
  auto cb = enc->Finish();
  ASSERT_FALSE(cb.has_value());
  EXPECT_THAT(cb.error().Message(), HasSubstr("cannot finish: encoder in Error state: "));
  EXPECT_THAT(cb.error().Message(), HasSubstr("pipeline"));
  EXPECT_NE(base::As<core::EncoderStateError>(cb.error()), nullptr);
}

TEST_F(StrovaTest, CorePathDeviceHasNoQueue) {
  // With no backend installed an instance, adapter and device can still be made, but the device
  // has no queue. The fixture's own device was opened earlier on the fake backend and is not
  // affected.
  UseBackends({});
  core::detail::ClearBackendProvidersForTesting();
  auto inst = Must(CreateInstance(nullptr));
  auto adapter = Must(inst->RequestAdapter(nullptr));
  auto dev = Must(adapter->RequestDevice(nullptr));
  EXPECT_EQ(dev->Queue(), nullptr);
  // The temporary descriptor lives until the end of the full expression, so the pointer is good
  // for the whole call. On such a device CreateBuffer reports the core's error for a destroyed
  // device, while CreateSampler below reports ErrReleased.
  EXPECT_TRUE(base::Is(dev->CreateBuffer(&*std::make_unique<BufferDescriptor>(
                                             BufferDescriptor{"b", 4, BufferUsageVertex}))
                           .error(),
                       core::ErrDeviceDestroyed));
  EXPECT_TRUE(base::Is(dev->CreateSampler(nullptr).error(), ErrReleased));
}

// Every refused creation or queue call returns its error and reaches no HAL.
TEST_F(StrovaTest, RefusedCallsReachNoHAL) {
  // The usable, released and foreign arguments are made before the loop, so that their own backend
  // calls are cleared before a case runs. This buffer has both copy usages but not MapRead, which
  // lets it serve the range cases and also the ReadBuffer case that lacks the usage.
  auto uniform = MakeBuffer(256, BufferUsageUniform | BufferUsageCopyDst | BufferUsageCopySrc);
  auto readable = MakeBuffer(256, BufferUsageMapRead | BufferUsageCopyDst);
  auto released_buffer = MakeBuffer(256, BufferUsageUniform);
  released_buffer->Release();
  auto layout = MakeUniformLayout();
  auto released_layout = MakeUniformLayout();
  released_layout->Release();
  auto released_module = MakeModule();
  released_module->Release();
  auto tex = MakeTexture(TextureUsageTextureBinding | TextureUsageCopyDst, 16, 16,
                         {TextureFormatRGBA8UnormSrgb});
  auto other_device = Must(adapter_->RequestDevice(nullptr));
  auto foreign = MakeBuffer(64, BufferUsageUniform, other_device);
  std::vector<uint8_t> bytes(1024);
  auto q = device_->Queue();

  // Makes a group with a single entry on the good layout and turns the result into a plain status,
  // so that an unexpected success shows as a status without an error.
  auto group = [&](BindGroupEntry e) -> base::Status {
    BindGroupDescriptor d{"g", layout, {std::move(e)}};
    auto r = device_->CreateBindGroup(&d);
    if (!r) return r.error();
    return base::Ok();
  };
  auto view = [&](TextureFormat f) -> base::Status {
    TextureViewDescriptor d;
    d.Format = f;
    auto r = device_->CreateTextureView(tex, &d);
    if (!r) return r.error();
    return base::Ok();
  };
  // Writes a region of w x 4 texels at x = 8 into a 16-wide level. With w = 8 it ends at 16 and
  // fits, needing 4 rows of 32 bytes, or 128, so 100 bytes are short. With w = 16 it would end at
  // 24, outside the level, while 1024 bytes are more than the 256 needed, so only the position is
  // wrong.
  auto write_texture = [&](uint32_t w, size_t data, const std::shared_ptr<Texture>& t) {
    ImageCopyTexture dst{t, 0, {8, 0, 0}, {}};
    ImageDataLayout l{0, w * 4, 0};
    Extent3D s{w, 4, 1};
    return q->WriteTexture(&dst, std::span(bytes).first(data), &l, &s);
  };
  auto status = [](auto r) -> base::Status {
    if (!r) return r.error();
    return base::Ok();
  };

  // The call is stored and run only inside the loop, after the log has been cleared. The lambdas
  // capture the locals by reference, so the table must not outlive this test body.
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string want;
  };
  // The offsets are picked so that one rule fails at a time. 200 + 64 is 264, past 256 bytes.
  // UINT64_MAX - 1 plus 4 wraps round to 2, which would pass a check that simply adds offset and
  // size, so the range has to be tested without overflow.
  const std::vector<Case> cases = {
      {"entry with released buffer", [&] { return group(BufEntry(0, released_buffer, 0, 0)); },
       "buffer is released"},
      {"entry with absent buffer", [&] { return group(BufEntry(0, nullptr, 0, 0)); }, "buffer is nil"},
      {"entry of another device", [&] { return group(BufEntry(0, foreign, 0, 0)); },
       "belongs to another device"},
      {"entry without Uniform usage",
       [&] { return group(BufEntry(0, MakeBuffer(64, BufferUsageStorage), 0, 0)); }, "lacks usage 64"},
      {"entry range past the buffer", [&] { return group(BufEntry(0, uniform, 128, 256)); },
       "outside the buffer's 256 bytes"},
      {"view without TextureBinding usage",
       [&] {
         proxel::BindGroupLayoutEntry te;
         te.Texture = proxel::TextureBindingLayout{};
         BindGroupLayoutDescriptor ld{"l", {te}};
         BindGroupEntry e;
         e.TextureView = Must(device_->CreateTextureView(
             MakeTexture(TextureUsageRenderAttachment), nullptr));
         BindGroupDescriptor d{"g", Must(device_->CreateBindGroupLayout(&ld)), {e}};
         // The loop below tolerates only a few kinds of creation in the log, and a layout's is not
         // among them. Clearing here removes the setup, so that only the refused CreateBindGroup
         // is judged.
         recorder().ClearCalls();
         return status(device_->CreateBindGroup(&d));
       },
       "view's texture lacks usage 4"},
      {"entry offset at the end", [&] { return group(BufEntry(0, uniform, 256, 0)); }, "outside"},
      {"binding not in the layout",
       [&] {
         // One entry is given for a layout of one entry, so the count agrees and only the binding
         // number is wrong.
         BindGroupDescriptor d{"g", layout, {BufEntry(5, uniform, 0, 0)}};
         return status(device_->CreateBindGroup(&d));
       },
       "binding 5 is not in the layout"},
      {"released bind group layout",
       [&] {
         BindGroupDescriptor d{"g", released_layout, {}};
         return status(device_->CreateBindGroup(&d));
       },
       "layout is released"},
      {"pipeline layout with a released layout",
       [&] {
         // The good layout comes first so that the message has to name index 1; the next case puts
         // two good ones ahead of a null and expects index 2.
         PipelineLayoutDescriptor d{"pl", {layout, released_layout}};
         return status(device_->CreatePipelineLayout(&d));
       },
       "layout 1: bind group layout is released"},
      {"pipeline layout with an absent layout",
       [&] {
         PipelineLayoutDescriptor d{"pl", {layout, layout, nullptr}};
         return status(device_->CreatePipelineLayout(&d));
       },
       "strova: bind group layout at index 2 is nil"},
      {"render pipeline with a released module",
       [&] {
         RenderPipelineDescriptor d;
         d.Vertex = {released_module, "vs", {}};
         return status(device_->CreateRenderPipeline(&d));
       },
       "vertex module is released"},
      {"fragment without module",
       [&] {
         RenderPipelineDescriptor d;
         d.Vertex = {MakeModule(), "vs", {}};
         // The null module is caught here by its message only; the same descriptor is used again
         // after the loop to check the kind of the error.
         d.Fragment = FragmentState{nullptr, "fs", {{}}};
         return status(device_->CreateRenderPipeline(&d));
       },
       "fragment"},
      {"compute pipeline with a released module",
       [&] {
         ComputePipelineDescriptor d{"c", nullptr, released_module, "main"};
         return status(device_->CreateComputePipeline(&d));
       },
       "module is released"},
      {"view format not allowed", [&] { return view(TextureFormatBGRA8Unorm); },
       "neither the texture's format 22 nor one of its view formats"},
      {"sampler min clamp above max",
       [&] {
         SamplerDescriptor d;
         d.LodMinClamp = 2;
         d.LodMaxClamp = 1;
         return status(device_->CreateSampler(&d));
       },
       "LodMaxClamp (1.000000) must be >= LodMinClamp (2.000000)"},
      {"sampler filter outside its set",
       [&] {
         SamplerDescriptor d;
         // A cast is the only way to hold a value that the enumeration does not define, as C++
         // does not check it.
         d.MagFilter = static_cast<proxel::FilterMode>(7);
         return status(device_->CreateSampler(&d));
       },
       "outside its set"},
      {"layout entry outside its set",
       [&] {
         proxel::BindGroupLayoutEntry e;
         e.Buffer = proxel::BufferBindingLayout{static_cast<proxel::BufferBindingType>(9)};
         BindGroupLayoutDescriptor d{"l", {e}};
         return status(device_->CreateBindGroupLayout(&d));
       },
       "outside its set"},
      {"texture view of a released texture",
       [&] {
         auto t = MakeTexture(TextureUsageTextureBinding);
         t->Release();
         recorder().ClearCalls();
         return status(device_->CreateTextureView(t, nullptr));
       },
       "texture is released"},
      {"WriteBuffer past the end",
       [&] { return q->WriteBuffer(uniform, 200, std::span(bytes).first(64)); },
       "64 bytes at offset 200 past the buffer's 256 bytes"},
      {"WriteBuffer with huge offset",
       [&] { return q->WriteBuffer(uniform, UINT64_MAX - 1, std::span(bytes).first(4)); },
       "past the buffer"},
      {"WriteBuffer of a released buffer",
       [&] { return q->WriteBuffer(released_buffer, 0, std::span(bytes).first(4)); },
       "strova: WriteBuffer: no HAL buffer"},
      {"ReadBuffer past the end",
       [&] { return q->ReadBuffer(readable, 0, std::span(bytes).first(512)); },
       "past the buffer's 256 bytes"},
      {"ReadBuffer without MapRead",
       [&] { return q->ReadBuffer(uniform, 0, std::span(bytes).first(4)); },
       "strova: ReadBuffer: buffer lacks MapRead usage"},
      {"WriteBuffer without CopyDst",
       [&] { return q->WriteBuffer(MakeBuffer(16, BufferUsageUniform), 0, std::span(bytes).first(4)); },
       "strova: WriteBuffer: buffer lacks CopyDst usage"},
      {"CreateBuffer MapRead with Storage",
       [&] {
         BufferDescriptor d{"m", 16, BufferUsageMapRead | BufferUsageStorage};
         return status(device_->CreateBuffer(&d));
       },
       "buffer \"m\": MapRead may be combined only with CopyDst"},
      {"CreateBuffer MapWrite with Uniform",
       [&] {
         // CopySrc is the one usage allowed next to MapWrite, so it is Uniform alone that makes
         // this combination invalid.
         BufferDescriptor d{"w", 16, BufferUsageMapWrite | BufferUsageCopySrc | BufferUsageUniform};
         return status(device_->CreateBuffer(&d));
       },
       "buffer \"w\": MapWrite may be combined only with CopySrc"},
      {"WriteTexture outside the mip level", [&] { return write_texture(16, 1024, tex); },
       "outside mip level 0 of 16x16x1"},
      {"WriteTexture with short data", [&] { return write_texture(8, 100, tex); },
       "short"},
      {"WriteTexture without CopyDst",
       [&] { return write_texture(8, 1024, MakeTexture(TextureUsageTextureBinding)); },
       "lacks CopyDst usage"},
      {"fence of another device",
       [&] { return status(device_->WaitForFence(Must(other_device->CreateFence()), 1, 0)); },
       "strova: resource already released"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder().ClearCalls();
    base::Status st = c.call();
    ASSERT_FALSE(st.has_value());
    // `want` is matched as a part of the message, so a case may state the whole text or only the
    // piece that matters.
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    // Helpers that build arguments log their own creation; the refused call adds nothing.
    for (const std::string& call : recorder().Calls()) {
      // "Destroy" is on the list because temporaries made for a call's arguments are dropped, and
      // so destroyed, before the log is read.
      EXPECT_THAT(call, ::testing::AnyOf(HasSubstr("CreateBuffer"), HasSubstr("CreateTexture"),
                                         HasSubstr("CreateShaderModule"),
                                         HasSubstr("CreateFence"), HasSubstr("Destroy")));
    }
  }
  // Called on the spot, so that the descriptor stays local and only the result is kept. The loop
  // above flattened this refusal to a status and compared text; here the error's type and kind are
  // checked.
  auto fragment = [&] {
    RenderPipelineDescriptor d;
    d.Vertex = {MakeModule(), "vs", {}};
    d.Fragment = FragmentState{nullptr, "fs", {{}}};
    return device_->CreateRenderPipeline(&d);
  }();
  ASSERT_FALSE(fragment.has_value());
  auto* kind = base::As<core::CreateRenderPipelineError>(fragment.error());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Kind, core::CreateRenderPipelineErrorKind::MissingFragmentModule);
  other_device->Release();
}

TEST_F(StrovaTest, SamplerAndShaderChecks) {
  using SK = core::CreateSamplerErrorKind;
  const auto N = proxel::FilterMode::Nearest;
  const auto L = proxel::FilterMode::Linear;
  // An empty `want` means that the sampler must be created. Anisotropy 2 needs linear filtering,
  // so it fails with Nearest, while 1 with Nearest and 16 with Linear pass. A minimum clamp of -1
  // is blamed on the minimum; the pair 2 and 1 is blamed on the maximum for lying below it.
  struct Case {
    uint16_t anisotropy;
    proxel::FilterMode filter;
    float min, max;
    std::optional<SK> want;
  };
  for (const Case& c : std::vector<Case>{{1, N, 0, 1, {}},
                                         {2, N, 0, 1, SK::AnisotropyRequiresLinearFiltering},
                                         {16, L, 0, 1, {}},
                                         {0, N, -1, 1, SK::InvalidLodMinClamp},
                                         {0, N, 2, 1, SK::InvalidLodMaxClamp}}) {
    SamplerDescriptor d;
    d.Anisotropy = c.anisotropy;
    // All three filters take the case's mode, so the row with anisotropy 16 is linear throughout
    // and the row with 2 is nearest throughout.
    d.MagFilter = d.MinFilter = d.MipmapFilter = c.filter;
    d.LodMinClamp = c.min;
    d.LodMaxClamp = c.max;
    auto s = device_->CreateSampler(&d);
    EXPECT_EQ(s.has_value(), !c.want);
    // EXPECT does not stop the test, so both sides are checked again before use: reading the error
    // of a success, or an empty `want`, would not be valid.
    if (!s && c.want) {
      EXPECT_EQ(base::As<core::CreateSamplerError>(s.error())->Kind, *c.want);
    }
  }
  EXPECT_TRUE(device_->CreateSampler(nullptr).has_value());

  // A module takes exactly one source. `both` fills the text and the word list, `none` leaves both
  // empty, and each mistake has its own error kind.
  ShaderModuleDescriptor both{"m", "x", {1}};
  ShaderModuleDescriptor none{"m", "", {}};
  EXPECT_EQ(base::As<core::CreateShaderModuleError>(device_->CreateShaderModule(&both).error())
                ->Kind,
            core::CreateShaderModuleErrorKind::DualSource);
  EXPECT_EQ(base::As<core::CreateShaderModuleError>(device_->CreateShaderModule(&none).error())
                ->Kind,
            core::CreateShaderModuleErrorKind::NoSource);
}

TEST_F(StrovaTest, LayoutCompatibility) {
  // Compatibility goes by content and not by identity: two separate layouts with equal entries
  // match, and a difference in the dynamic flag alone breaks the match.
  auto a = MakeUniformLayout();
  auto b = MakeUniformLayout();
  EXPECT_TRUE(a->isCompatibleWith(*a));
  EXPECT_TRUE(a->isCompatibleWith(*b));
  EXPECT_FALSE(a->isCompatibleWith(*MakeUniformLayout(true)));

  proxel::BindGroupLayoutEntry s;
  s.Binding = 1;
  s.Sampler = proxel::SamplerBindingLayout{};
  proxel::BindGroupLayoutEntry u = a->Entries()[0];
  // The same two entries are listed in opposite orders, binding 0 then 1 and binding 1 then 0. The
  // layouts are expected not to match, so the order of entries counts as part of a layout.
  BindGroupLayoutDescriptor us{"x", {u, s}};
  BindGroupLayoutDescriptor su{"y", {s, u}};
  EXPECT_FALSE(Must(device_->CreateBindGroupLayout(&us))
                   ->isCompatibleWith(*Must(device_->CreateBindGroupLayout(&su))));
}

// Every refused pass or encoder call records its error (Finish fails) and sends nothing
// to the HAL.
// Enumeration values outside their sets in a pipeline's fixed-function state are refused
// before anything reaches the backend.
TEST_F(StrovaTest, PipelineStateOutsideItsSetsIsRefused) {
  // Uses its argument for the type only and returns 200 as that enumeration, so each case can
  // spoil a field without naming the field's type.
  auto bad = [](auto v) { return static_cast<decltype(v)>(200); };
  struct Case {
    const char* want;
    std::function<void(RenderPipelineDescriptor&)> edit;
  };
  std::vector<Case> cases = {
      {"topology 200", [&](auto& d) { d.Primitive.Topology = bad(d.Primitive.Topology); }},
      {"front face 200", [&](auto& d) { d.Primitive.FrontFace = bad(d.Primitive.FrontFace); }},
      {"cull mode 200", [&](auto& d) { d.Primitive.CullMode = bad(d.Primitive.CullMode); }},
      {"write mask 200", [&](auto& d) { d.Fragment->Targets[0].WriteMask = bad(proxel::ColorWriteMask::All); }},
      {"blend factor 200",
       [&](auto& d) {
         // A default blend state with one bad factor: the rest has to be valid, or the message
         // would name another field.
         proxel::BlendState b;
         b.Color.SrcFactor = bad(b.Color.SrcFactor);
         d.Fragment->Targets[0].Blend = b;
       }},
      {"blend operation 200",
       [&](auto& d) {
         proxel::BlendState b;
         b.Alpha.Operation = bad(b.Alpha.Operation);
         d.Fragment->Targets[0].Blend = b;
       }},
      {"depth compare 200",
       [&](auto& d) {
         DepthStencilState ds;
         ds.Format = proxel::TextureFormat::Depth32Float;
         ds.DepthCompare = bad(ds.DepthCompare);
         d.DepthStencil = ds;
       }},
      {"stencil operation 200",
       [&](auto& d) {
         DepthStencilState ds;
         // A format with a stencil part goes with the stencil case, while the depth case uses a
         // depth-only format.
         ds.Format = proxel::TextureFormat::Depth24PlusStencil8;
         ds.StencilBack.PassOp = bad(ds.StencilBack.PassOp);
         d.DepthStencil = ds;
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a new, valid descriptor that `edit` then spoils in one place, so no damage
    // carries over. The modules are created before the log is cleared, since their creation may be
    // logged and the log must end up empty.
    RenderPipelineDescriptor d;
    d.Vertex = {MakeModule(), "vs", {}};
    d.Fragment = FragmentState{MakeModule(), "fs", {{TextureFormatRGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
    d.Multisample.Count = 1;
    c.edit(d);
    recorder().ClearCalls();
    auto p = device_->CreateRenderPipeline(&d);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_THAT(p.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(recorder().Calls(), IsEmpty()) << c.want;
  }
}

TEST_F(StrovaTest, RefusedRecordingIsRecorded) {
  auto layout = MakeUniformLayout();
  auto vertex = MakeBuffer(64, BufferUsageVertex);
  auto index = MakeBuffer(64, BufferUsageIndex);
  auto copy = MakeBuffer(256, BufferUsageCopySrc | BufferUsageCopyDst);
  auto copy_dst = MakeBuffer(256, BufferUsageCopyDst);
  auto released = MakeBuffer(256, BufferUsageCopySrc | BufferUsageVertex);
  released->Release();
  auto plain = MakePipeline({});
  auto two_vb = MakePipeline({}, 2);
  // Two groups are required, at index 0 and 1, although both use the same layout object. Setting
  // only index 0 therefore leaves the second one missing.
  auto with_group = MakePipeline({layout, layout});
  auto bgra = MakePipeline({}, 0, TextureFormatBGRA8Unorm);
  auto group = MakeGroup(layout);
  auto dynamic_group = MakeGroup(MakeUniformLayout(true));
  auto dynamic_layout = MakeUniformLayout(true);
  // Binds 16 bytes at 0 of a 512-byte buffer. The dynamic offset 512 is a proper multiple of 256,
  // so alignment passes, but the binding would end at 528 and is refused for its range.
  BindGroupDescriptor sized{"g", dynamic_layout, {BufEntry(0, MakeBuffer(512, BufferUsageUniform), 0, 16)}};
  auto sized_group = Must(device_->CreateBindGroup(&sized));
  const uint32_t past[] = {512};
  auto released_pipeline = MakePipeline({});
  // Released after a successful creation, so that SetPipeline meets a real pipeline whose only
  // trouble is its release.
  released_pipeline->Release();
  auto tex = MakeTexture(TextureUsageCopySrc);

  using P = RenderPassEncoder;
  struct Case {
    std::string name;
    std::function<void(CommandEncoder&, P&)> call;
    std::string want;
  };
  // 100 is not a multiple of the uniform alignment 256, so this offset fails on alignment.
  const uint32_t offsets[] = {100};
  const std::vector<Case> cases = {
      {"draw before SetPipeline", [&](auto&, P& p) { p.Draw(3, 1, 0, 0); },
       "strova: RenderPass.Draw: no pipeline set (call SetPipeline first)"},
      {"released pipeline", [&](auto&, P& p) { p.SetPipeline(released_pipeline); },
       "pipeline is released"},
      {"pipeline with other colour formats", [&](auto&, P& p) { p.SetPipeline(bgra); },
       "do not match"},
      {"index 8", [&](auto&, P& p) { p.SetBindGroup(8, group); },
       "strova: RenderPass.SetBindGroup: index 8 >= MaxBindGroups (4)"},
      {"index at the device's MaxBindGroups", [&](auto&, P& p) { p.SetBindGroup(4, group); },
       "strova: RenderPass.SetBindGroup: index 4 >= MaxBindGroups (4)"},
      {"misaligned dynamic offset", [&](auto&, P& p) { p.SetBindGroup(0, dynamic_group, offsets); },
       "dynamic offset[0]=100 is not a multiple of the device's uniform alignment 256"},
      {"draw after End",
       [&](auto&, P& p) {
         (void)p.End();
         p.Draw(3, 1, 0, 0);
       },
       "strova: RenderPass.Draw: the pass has ended"},
      {"SetPipeline after End",
       [&](auto&, P& p) {
         (void)p.End();
         p.SetPipeline(plain);
       },
       "strova: RenderPass.SetPipeline: the pass has ended"},
      {"second End",
       [&](auto&, P& p) {
         // The first End has to succeed; otherwise the second would be refused for the wrong
         // reason. Only the second one records the error.
         EXPECT_TRUE(p.End().has_value());
         EXPECT_FALSE(p.End().has_value());
       },
       "strova: RenderPass.End: the pass has already ended"},
      {"dynamic offset count", [&](auto&, P& p) { p.SetBindGroup(0, dynamic_group); },
       "0 dynamic offsets given, the layout has 1"},
      {"dynamic offset past the buffer", [&](auto&, P& p) { p.SetBindGroup(0, sized_group, past); },
       "dynamic offset[0]=512 moves binding 0 (16 bytes at 0) past its buffer's 512 bytes"},
      {"group required but not set",
       [&](auto&, P& p) {
         p.SetPipeline(with_group);
         p.SetBindGroup(0, group);
         p.Draw(3, 1, 0, 0);
       },
       "strova: RenderPass.Draw: strova: bind group at index 1 is required by the pipeline but "
       "not set"},
      {"slot 1 alone for two layouts",
       [&](auto&, P& p) {
         // Slot 1 is filled and slot 0 left empty, so a check that counted buffers or looked at
         // the highest slot alone could miss the gap.
         p.SetPipeline(two_vb);
         p.SetVertexBuffer(1, vertex, 0);
         p.Draw(1, 1, 0, 0);
       },
       "requires a vertex buffer at slot 0"},
      {"released vertex buffer", [&](auto&, P& p) { p.SetVertexBuffer(0, released, 0); },
       "buffer is released"},
      {"slot past MaxVertexBuffers", [&](auto&, P& p) { p.SetVertexBuffer(8, vertex, 0); },
       "slot 8 >= MaxVertexBuffers (8)"},
      {"vertex buffer without Vertex usage", [&](auto&, P& p) { p.SetVertexBuffer(0, index, 0); },
       "lacks Vertex usage"},
      {"vertex offset past the buffer", [&](auto&, P& p) { p.SetVertexBuffer(0, vertex, 65); },
       "offset 65 past"},
      {"draw past the vertex buffer",
       [&](auto&, P& p) {
         // Slot 1 starts at byte 32 of 64 and so holds 32 bytes, or 2 vertices of 16. Drawing 3
         // needs 48. Slot 0 has 64 bytes and is enough, so the message must name slot 1.
         p.SetPipeline(two_vb);
         p.SetVertexBuffer(0, vertex, 0);
         p.SetVertexBuffer(1, vertex, 32);
         p.Draw(3, 1, 0, 0);
       },
       "slot 1 holds 32 bytes"},
      {"undefined index format",
       [&](auto&, P& p) { p.SetIndexBuffer(index, proxel::IndexFormat::Undefined, 0); },
       "is not Uint16 or Uint32"},
      {"misaligned index offset",
       [&](auto&, P& p) { p.SetIndexBuffer(index, proxel::IndexFormat::Uint32, 2); },
       "misaligned"},
      {"draw past the index buffer",
       [&](auto&, P& p) {
         // 33 indices of 2 bytes read 66 bytes from a 64-byte buffer, one index too many.
         p.SetPipeline(plain);
         p.SetIndexBuffer(index, proxel::IndexFormat::Uint16, 0);
         p.DrawIndexed(33, 1, 0, 0, 0);
       },
       "index buffer holds 64 bytes, the draw reads 66"},
      {"indexed draw without index buffer",
       [&](auto&, P& p) {
         p.SetPipeline(plain);
         p.DrawIndexed(3, 1, 0, 0, 0);
       },
       "no index buffer set"},
      {"copy while a pass is open",
       [&](CommandEncoder& e, auto&) { e.CopyBufferToBuffer(copy, 0, copy_dst, 0, 64); },
       "a pass is open"},
      {"copy from a released buffer",
       [&](CommandEncoder& e, auto&) { e.CopyBufferToBuffer(released, 0, copy, 0, 4); },
       "source buffer is released"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a pass of its own: once an error is recorded the encoder stays in the Error
    // state, and its first error is the one reported.
    Pass p = BeginPass();
    recorder().ClearCalls();
    c.call(*p.encoder, *p.pass);
    // Accepted steps such as SetPipeline may appear. The strings ruled out below name draws,
    // copies and argument values of refused calls, for instance offset=65 from the vertex offset
    // case and index=8 from the group index case.
    for (const std::string& call : recorder().Calls()) {
      // Only the setup of a case (pipeline and layout creation, accepted binds) is logged.
      EXPECT_THAT(call, ::testing::Not(::testing::AnyOf(
                            HasSubstr("Draw"), HasSubstr("Copy"), HasSubstr("index=1 "),
                            HasSubstr("index=8"), HasSubstr("offsets=2"), HasSubstr("format=0"),
                            HasSubstr("offset=65"), HasSubstr("offset=2"))));
    }
    ExpectRecorded(p, c.want);
  }

  // Copies outside a pass: bounds, one buffer on both sides, and usages.
  auto cpy = [&](std::function<void(CommandEncoder&)> f, std::string_view want) {
    SCOPED_TRACE(want);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    recorder().ClearCalls();
    f(*enc);
    EXPECT_THAT(recorder().Calls(), IsEmpty());
    EXPECT_THAT(enc->Core()->Error()->Message(), HasSubstr(std::string(want)));
  };
  // The ranges 0 to 64 and 128 to 192 do not overlap and lie inside the buffer; the copy is
  // refused just because both sides are one buffer.
  cpy([&](auto& e) { e.CopyBufferToBuffer(copy, 0, copy, 128, 64); }, "the same buffer");
  // 200 + 64 is 264, past 256 bytes. The two sides are again one buffer, yet the range is what
  // gets reported, so the bounds check comes first.
  cpy([&](auto& e) { e.CopyBufferToBuffer(copy, 200, copy, 0, 64); }, "outside a buffer");
  // UINT64_MAX + 2 wraps round to 1, so this catches a bounds check that adds before it compares.
  cpy([&](auto& e) { e.CopyBufferToBuffer(copy, UINT64_MAX, copy, 0, 2); }, "outside a buffer");
  cpy([&](auto& e) { e.CopyBufferToBuffer(vertex, 0, copy, 0, 4); }, "lacks CopySrc usage");
  cpy([&](auto& e) { e.CopyBufferToBuffer(copy, 0, vertex, 0, 4); }, "lacks CopyDst usage");
  cpy([&](auto& e) {
        // 16 rows of 64 bytes take 1024 bytes and the destination has 256.
        BufferTextureCopy r{{0, 64, 0}, {tex, 0, {}, {}}, {16, 16, 1}};
        e.CopyTextureToBuffer(tex, copy, std::span(&r, 1));
      },
      "short");
  // Four samples a texel. The copy below would also need 1024 bytes of a 256-byte buffer, but the
  // expected message is the one about multisampling.
  TextureDescriptor msd{"ms", {16, 16, 1}, 1, 4, TextureDimension2D, TextureFormatRGBA8Unorm,
                        TextureUsageCopySrc | TextureUsageRenderAttachment, {}};
  auto ms = Must(device_->CreateTexture(&msd));
  cpy([&](auto& e) {
        BufferTextureCopy r{{0, 64, 16}, {ms, 0, {}, {}}, {16, 16, 1}};
        e.CopyTextureToBuffer(ms, copy, std::span(&r, 1));
      },
      "multisampled");
}

// Draws check their pipeline, groups and buffers once per change of them: a draw after a
// change that breaks what an earlier draw passed is refused at that draw, and so is a
// group set again with offsets past its buffer.
TEST_F(StrovaTest, DrawChecksFollowStateChanges) {
  auto layout = MakeUniformLayout();
  auto dynamic_layout = MakeUniformLayout(true);
  auto vertex = MakeBuffer(64, BufferUsageVertex);
  auto plain = MakePipeline({});
  auto two_vb = MakePipeline({}, 2);
  auto with_group = MakePipeline({layout, layout});
  auto with_dynamic = MakePipeline({dynamic_layout});
  auto group = MakeGroup(layout);
  BindGroupDescriptor sized{"g", dynamic_layout, {BufEntry(0, MakeBuffer(512, BufferUsageUniform), 0, 16)}};
  auto sized_group = Must(device_->CreateBindGroup(&sized));
  // Offsets for 16 bytes bound in a 512-byte buffer: 0 and 256 fit, the latter ending at 272, and
  // 512 would end at 528. As offsets step by 256, 256 is the last one that is allowed.
  const uint32_t zero[] = {0}, last[] = {256}, past[] = {512};

  using P = RenderPassEncoder;
  // Each call first makes a draw that has to pass, then changes one piece of state, so a result
  // remembered from the first draw would wrongly let the second one through.
  struct Case {
    std::string name;
    std::function<void(P&)> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"group replaced by one of another layout",
       [&](P& p) {
         p.SetPipeline(with_group);
         p.SetBindGroup(0, group);
         p.SetBindGroup(1, group);
         p.Draw(3, 1, 0, 0);
         // Setting this group is accepted by itself, because groups are compared with the
         // pipeline's layouts only at a draw. The following Draw is the one refused.
         p.SetBindGroup(1, sized_group, zero);
         p.Draw(3, 1, 0, 0);
       },
       "bind group at index 1 has incompatible layout"},
      {"pipeline replaced by one with groups",
       [&](P& p) {
         p.SetPipeline(plain);
         p.Draw(3, 1, 0, 0);
         p.SetPipeline(with_group);
         p.Draw(3, 1, 0, 0);
       },
       "bind group at index 0 is required by the pipeline but not set"},
      {"vertex buffer replaced by a shorter range",
       [&](P& p) {
         p.SetPipeline(two_vb);
         p.SetVertexBuffer(0, vertex, 0);
         p.SetVertexBuffer(1, vertex, 0);
         p.Draw(3, 1, 0, 0);
         // The same buffer is bound again from byte 32, which cuts slot 1 from 4 vertices to 2,
         // one fewer than the draw of 3 needs.
         p.SetVertexBuffer(1, vertex, 32);
         p.Draw(3, 1, 0, 0);
       },
       "slot 1 holds 32 bytes"},
      {"draw past the range after draws within it",
       [&](P& p) {
         p.SetPipeline(two_vb);
         p.SetVertexBuffer(0, vertex, 0);
         p.SetVertexBuffer(1, vertex, 32);
         // Two vertices fit the 32 bytes of slot 1, and three instances do not matter as the
         // buffers step by vertex. The next draw asks for a single vertex, but it is number 2, at
         // bytes 32 to 48, which is outside.
         p.Draw(2, 3, 0, 0);
         p.Draw(1, 1, 2, 0);
       },
       "slot 1 holds 32 bytes, too few for 1 elements from 2"},
      {"pipeline replaced by one reading more of its buffers",
       [&](P& p) {
         // This pipeline reads no vertex buffer, so the short slot 1 does no harm until two_vb
         // takes its place. The buffers stay bound across the change of pipeline and have to be
         // checked anew.
         p.SetPipeline(plain);
         p.SetVertexBuffer(0, vertex, 0);
         p.SetVertexBuffer(1, vertex, 32);
         p.Draw(3, 1, 0, 0);
         p.SetPipeline(two_vb);
         p.Draw(3, 1, 0, 0);
       },
       "slot 1 holds 32 bytes, too few for 3 elements from 0"},
      {"indexed draw after a draw",
       [&](P& p) {
         p.SetPipeline(plain);
         p.Draw(3, 1, 0, 0);
         p.DrawIndexed(3, 1, 0, 0, 0);
       },
       "no index buffer set"},
      {"group set again with an offset past its buffer",
       [&](P& p) {
         p.SetPipeline(with_dynamic);
         p.SetBindGroup(0, sized_group, zero);
         p.Draw(3, 1, 0, 0);
         p.SetBindGroup(0, sized_group, last);
         p.Draw(3, 1, 0, 0);
         // No draw follows, since the refusal has to come from SetBindGroup itself. Both draws
         // before it are valid, which is why this case expects two logged draws and the others
         // one.
         p.SetBindGroup(0, sized_group, past);
       },
       "dynamic offset[0]=512 moves binding 0 (16 bytes at 0) past its buffer's 512 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pass p = BeginPass();
    recorder().ClearCalls();
    c.call(*p.pass);
    size_t draws = 0;
    // Matches "DrawIndexed" entries as well, so a refused indexed draw that got through would
    // raise the count too.
    for (const std::string& call : recorder().Calls()) draws += call.find("Draw") != std::string::npos;
    EXPECT_EQ(draws, c.name == "group set again with an offset past its buffer" ? 2u : 1u)
        << "the draws before the change reach the backend, the refused one does not";
    ExpectRecorded(p, c.want);
  }
}

TEST_F(StrovaTest, RefusedRenderPassAttachments) {
  auto sampled = Must(device_->CreateTextureView(MakeTexture(TextureUsageTextureBinding), nullptr));
  auto released = MakeTarget();
  released->Release();
  // Builds an attachment that is valid apart from the view it is given, so the view decides the
  // outcome of each case.
  auto att = [](std::shared_ptr<TextureView> v) {
    return RenderPassColorAttachment{std::move(v), nullptr, proxel::LoadOp::Clear,
                                     proxel::StoreOp::Store, {}};
  };
  struct Case {
    std::string name;
    std::vector<RenderPassColorAttachment> colors;
    std::string want;
  };
  // The last case repeats one good view nine times, one more than the limit of 8. In the case of
  // two sizes the first attachment sets 16x16 and the second, 8x16, is the one named.
  const std::vector<Case> cases = {
      {"no view", {att(nullptr)}, "colour attachment 0 view is nil"},
      {"released view", {att(released)}, "colour attachment 0 view is released"},
      {"no RenderAttachment usage", {att(sampled)}, "lacks RenderAttachment usage"},
      {"two sizes", {att(MakeTarget(16, 16)), att(MakeTarget(8, 16))}, "is 8x16, other"},
      {"too many", std::vector<RenderPassColorAttachment>(9, att(MakeTarget())), "at most 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    recorder().ClearCalls();
    RenderPassDescriptor d{"p", c.colors, std::nullopt};
    auto pass = enc->BeginRenderPass(&d);
    ASSERT_FALSE(pass.has_value());
    EXPECT_THAT(pass.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(recorder().Calls(), IsEmpty());
    // The refusal is not only returned: it also puts the encoder into the Error state, so a caller
    // that ignores it still cannot finish.
    EXPECT_FALSE(enc->Finish().has_value());
  }
}

// Omitted view values resolve as WebGPU resolves them, and the backend gets them
// resolved: every mip level, the texture's dimension (an array for a 2D texture of
// several layers), one layer for a 2D view, six for a cube.
TEST_F(StrovaTest, ViewsResolveOmittedValues) {
  // Six layers and three mip levels, so that every expected number differs from a default of 1
  // where it should: 6 layers for an array or cube, 3 levels for all views.
  TextureDescriptor td{"t", {16, 16, 6}, 3, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageTextureBinding, {}};
  auto tex = Must(device_->CreateTexture(&td));
  using VD = proxel::TextureViewDimension;
  struct Case {
    VD asked;
    VD dimension;
    uint32_t layers;
  };
  // Only the dimension is asked for. Leaving it out on six layers gives an array of 6, asking for
  // 2D gives 1 layer, and a cube takes its 6 faces.
  for (const Case& c : {Case{VD::Undefined, VD::k2DArray, 6}, Case{VD::k2D, VD::k2D, 1},
                        Case{VD::Cube, VD::Cube, 6}, Case{VD::k2DArray, VD::k2DArray, 6}}) {
    SCOPED_TRACE(proxel::ToString(c.asked));
    TextureViewDescriptor d;
    d.Dimension = c.asked;
    auto view = Must(device_->CreateTextureView(tex, &d));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Dimension(), c.dimension);
    EXPECT_EQ(view->Range().ArrayLayerCount, c.layers);
    EXPECT_EQ(view->Range().MipLevelCount, 3u);
  }
}

// A strip pipeline with a strip index format draws indexed only from index buffers of
// that format.
TEST_F(StrovaTest, StripIndexFormatBindsTheIndexBuffer) {
  RenderPipelineDescriptor d;
  d.Vertex = {MakeModule(), "vs", {}};
  d.Fragment = FragmentState{MakeModule(), "fs", {{TextureFormatRGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
  // The strip index format has a bearing on strip topologies, so the pipeline uses one. A plain
  // list pipeline, as in the other tests, takes either index format.
  d.Primitive.Topology = proxel::PrimitiveTopology::TriangleStrip;
  d.Primitive.StripIndexFormat = proxel::IndexFormat::Uint32;
  auto pipeline = Must(device_->CreateRenderPipeline(&d));
  auto index = MakeBuffer(64, BufferUsageIndex);
  Pass ok = BeginPass();
  ok.pass->SetPipeline(pipeline);
  ok.pass->SetIndexBuffer(index, proxel::IndexFormat::Uint32, 0);
  // Cleared after the state is set, so the exact match below sees the accepted draw and nothing
  // else.
  recorder().ClearCalls();
  ok.pass->DrawIndexed(3, 1, 0, 0, 0);
  EXPECT_THAT(recorder().Calls(), ElementsAre("DrawIndexed 3 1 0 0 0"));
  Pass p = BeginPass();
  p.pass->SetPipeline(pipeline);
  // Uint16 is a valid index format in itself, so what is wrong is the pairing with this pipeline;
  // 3 indices of 2 bytes also fit the 64-byte buffer easily.
  p.pass->SetIndexBuffer(index, proxel::IndexFormat::Uint16, 0);
  p.pass->DrawIndexed(3, 1, 0, 0, 0);
  ExpectRecorded(p, "the pipeline's strip index format Uint32 is not the index buffer's Uint16");
}

TEST_F(StrovaTest, PassRulesThatAccept) {
  auto layout = MakeUniformLayout();
  auto group = MakeGroup(layout);
  auto vertex = MakeBuffer(64, BufferUsageVertex);
  Pass p = BeginPass();
  // A group may be set past the current pipeline's groups, below the device's limit.
  p.pass->SetPipeline(MakePipeline({layout}));
  recorder().ClearCalls();
  // 3 is the highest index below MaxBindGroups, 4, and lies past the single group this pipeline
  // uses.
  p.pass->SetBindGroup(3, group);
  EXPECT_EQ(recorder().Count("SetBindGroup index=3 offsets=0"), 1u) << ::testing::PrintToString(recorder().Calls());
  // A group set under one pipeline satisfies a later pipeline with a compatible layout.
  p.pass->SetBindGroup(0, group);
  p.pass->SetPipeline(MakePipeline({layout}));
  // Its layout is a different object with equal entries, so the group set earlier at index 0 stays
  // valid. It also adds one vertex buffer, which is supplied next.
  p.pass->SetPipeline(MakePipeline({MakeUniformLayout()}, 1));
  p.pass->SetVertexBuffer(0, vertex, 0);
  auto dynamic_layout = MakeUniformLayout(true);
  BindGroupDescriptor sized{"g", dynamic_layout, {BufEntry(0, MakeBuffer(1024, BufferUsageUniform), 0, 16)}};
  // Both the group handle and the offset list are temporaries, so the pass cannot rely on either
  // once the call returns. The offset fits, as 512 + 16 is 528 of 1024 bytes. The group does not
  // match the pipeline, but it is replaced before the draw.
  p.pass->SetBindGroup(0, Must(device_->CreateBindGroup(&sized)), std::vector<uint32_t>{512});
  p.pass->SetBindGroup(0, group);
  recorder().ClearCalls();
  p.pass->Draw(4, 1, 0, 0);  // 4 vertices of 16 bytes fill the buffer exactly
  EXPECT_THAT(recorder().Calls(), ElementsAre("Draw 4 1 0 0"));
  EXPECT_TRUE(p.pass->End().has_value());
  auto cb = p.encoder->Finish();
  ASSERT_TRUE(cb.has_value());
  // A successful Finish uses the encoder up, so the second call reports ErrReleased and not an
  // error state.
  EXPECT_TRUE(base::Is(p.encoder->Finish().error(), ErrReleased));
  EXPECT_TRUE(device_->Queue()->Submit({*cb}).has_value());
}

// Every way an encoder ends unfinished gives its HAL recording back exactly once.
TEST_F(StrovaTest, UnfinishedEncodersAreDiscarded) {
  {
    Pass p = BeginPass();
    p.pass->Draw(1, 1, 0, 0);  // records: no pipeline
    // The failing Finish itself discards the recording, so the count is already 1 inside the
    // scope. It must still be 1 after the scope, when the handles are dropped.
    EXPECT_FALSE(p.encoder->Finish().has_value());
    EXPECT_EQ(recorder().Count("DiscardEncoding"), 1u);
  }
  EXPECT_EQ(recorder().Count("DiscardEncoding"), 1u);
  recorder().ClearCalls();
  {
    // Neither End nor Finish is called. Dropping the handles has to end the open pass and discard
    // the recording.
    Pass p = BeginPass();  // dropped with the pass open
  }
  EXPECT_EQ(recorder().Count("RenderPass.End"), 1u);
  EXPECT_EQ(recorder().Count("DiscardEncoding"), 1u);
  recorder().ClearCalls();
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  // Covers the explicit way out: the second call, the refused Finish and the dropped handle must
  // not discard again.
  enc->DiscardEncoding();
  enc->DiscardEncoding();
  EXPECT_TRUE(base::Is(enc->Finish().error(), ErrReleased));
  enc.reset();
  EXPECT_EQ(recorder().Count("DiscardEncoding"), 1u);
}

// A finished encoder's core records again for the next encoder, on a HAL encoder of its
// own; one that did not finish, or that something else still holds, does not.
TEST_F(StrovaTest, FinishedEncodersRecordAgain) {
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  // A raw pointer on purpose: a shared one would count as something else holding the core, and the
  // core would then not be kept for reuse.
  const core::CoreCommandEncoder* first = enc->Core().get();
  auto cb = Must(enc->Finish());
  enc.reset();
  // The counts that follow cover just the second creation: the core is reused, but one new HAL
  // encoder is made and begun for it.
  recorder().ClearCalls();
  enc = Must(device_->CreateCommandEncoder(nullptr));
  EXPECT_EQ(enc->Core().get(), first);
  EXPECT_EQ(enc->Core()->Status(), core::CommandEncoderStatus::Recording);
  EXPECT_EQ(recorder().Count("CreateCommandEncoder"), 1u);
  EXPECT_EQ(recorder().Count("BeginEncoding"), 1u);
  // The earlier command buffer is its own: both submit.
  auto again = Must(enc->Finish());
  ASSERT_TRUE(device_->Queue()->Submit({cb, again}).has_value());

  // Dropped while recording: discarded, not kept.
  enc.reset();
  enc = Must(device_->CreateCommandEncoder(nullptr));
  // A weak pointer can tell whether the core was destroyed without keeping it alive, as a shared
  // one would.
  std::weak_ptr<core::CoreCommandEncoder> unfinished = enc->Core();
  enc.reset();
  EXPECT_TRUE(unfinished.expired());
  enc = Must(device_->CreateCommandEncoder(nullptr));

  // Held elsewhere: not kept.
  (void)Must(enc->Finish());
  std::shared_ptr<core::CoreCommandEncoder> held = enc->Core();
  enc.reset();
  enc = Must(device_->CreateCommandEncoder(nullptr));
  // The held core is still alive, so no new object can have its address and the comparison is
  // reliable.
  EXPECT_NE(enc->Core().get(), held.get());
  EXPECT_EQ(held->Status(), core::CommandEncoderStatus::Finished);

  // A HAL failure while recording again is the creation's failure.
  (void)Must(enc->Finish());
  enc.reset();
  recorder().SetFailure(FakeOp::CreateCommandEncoder, base::NewError("no encoder"));
  // The result is kept and the failure cleared before anything is asserted, so an early return
  // cannot leave the fake failing.
  base::Result<std::shared_ptr<CommandEncoder>> failed = device_->CreateCommandEncoder(nullptr);
  recorder().ClearFailure(FakeOp::CreateCommandEncoder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("no encoder"), std::string::npos);
}

// Gives an empty but finished command buffer. The encoder handle is dropped on return, and the
// buffer can be submitted without it.
std::shared_ptr<CommandBuffer> Finished(Device& d) {
  auto enc = Must(d.CreateCommandEncoder(nullptr));
  return Must(enc->Finish());
}

TEST_F(StrovaTest, QueueSubmission) {
  auto q = device_->Queue();
  recorder().ClearCalls();
  // Submit waits for its work and then frees the buffers, so both FreeCommandBuffer calls are
  // already logged here. An empty list is valid too and still takes the next counter value, 2.
  ASSERT_TRUE(q->Submit({Finished(*device_), Finished(*device_)}).has_value());
  ASSERT_TRUE(q->Submit({}).has_value());
  EXPECT_EQ(recorder().Count("Submit buffers=2 value=1"), 1u);
  EXPECT_EQ(recorder().Count("Submit buffers=0 value=2"), 1u);
  EXPECT_EQ(recorder().Count("FreeCommandBuffer"), 2u);

  // Absent, repeated, consumed and foreign buffers are refused before the counter moves.
  auto cb = Finished(*device_);
  auto other = Must(adapter_->RequestDevice(nullptr));
  auto foreign = Finished(*other);
  struct Case {
    std::vector<std::shared_ptr<CommandBuffer>> list;
    std::string want;
  };
  // Takes value 3 and uses the buffer up, which sets up the case of a second submission. The
  // refused calls that follow must not take a value, so the next empty submission is expected with
  // 4.
  ASSERT_TRUE(q->Submit({cb}).has_value());
  for (const Case& c : std::vector<Case>{
           {{Finished(*device_), nullptr}, "strova: command buffer at index 1 is nil"},
           {{cb}, "already submitted or freed"},
           {{foreign}, "belongs to another device"}}) {
    recorder().ClearCalls();
    // The first case has a good buffer ahead of the null one, and still nothing may reach the
    // backend: the whole list is checked before any of it is submitted.
    auto st = q->Submit(c.list);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(recorder().Calls(), IsEmpty());
  }
  auto twice = Finished(*device_);
  EXPECT_THAT(q->Submit({twice, twice}).error().Message(), HasSubstr("repeats index 0"));
  recorder().ClearCalls();
  ASSERT_TRUE(q->Submit({}).has_value());
  EXPECT_EQ(recorder().Count("Submit buffers=0 value=4"), 1u);

  // A wait that times out frees nothing: the GPU may still read the buffers.
  recorder().SetFencesNeverSignal(true);
  auto pending = Finished(*device_);
  // Handing over the work succeeds and only the wait fails, so the buffer counts as used while its
  // memory is not yet freed.
  auto st = q->Submit({pending});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrTimeout));
  EXPECT_THAT(st.error().Message(), HasSubstr("strova: wait failed: hal: timeout"));
  EXPECT_EQ(recorder().Count("FreeCommandBuffer"), 0u);
  recorder().SetFencesNeverSignal(false);
  // After the timeout the caller frees the buffer by hand. The second call does nothing, and a
  // freed buffer is refused by a later submission.
  device_->FreeCommandBuffer(pending);
  device_->FreeCommandBuffer(pending);
  EXPECT_EQ(recorder().Count("FreeCommandBuffer"), 1u);
  EXPECT_FALSE(q->SubmitWithFence({pending}, nullptr, 1).has_value());
  other->Release();
}

TEST_F(StrovaTest, FencesAndReleasedDevice) {
  auto q = device_->Queue();
  auto fence = Must(device_->CreateFence());
  auto cb = Finished(*device_);
  // The caller picks the fence and its value, 5. Waiting for 5 then succeeds, while waiting for 6
  // gives false as a result and not an error.
  ASSERT_TRUE(q->SubmitWithFence({cb}, fence, 5).has_value());
  EXPECT_TRUE(Must(device_->WaitForFence(fence, 5, 0)));
  EXPECT_FALSE(Must(device_->WaitForFence(fence, 6, 0)));
  EXPECT_TRUE(Must(device_->GetFenceStatus(fence)));
  // Resetting takes the fence back to the unsignalled state, so its status turns false.
  ASSERT_TRUE(device_->ResetFence(fence).has_value());
  EXPECT_FALSE(Must(device_->GetFenceStatus(fence)));
  // SubmitWithFence does not wait and does not free its buffers, unlike Submit, so the caller
  // frees them once the fence has been reached.
  device_->FreeCommandBuffer(cb);
  // Without a fence the value has nothing to signal, and with an empty list there is nothing to
  // run; both are accepted.
  ASSERT_TRUE(q->SubmitWithFence({}, nullptr, 1).has_value());

  fence->Release();
  fence->Release();
  EXPECT_TRUE(base::Is(device_->ResetFence(fence).error(), ErrReleased));
  EXPECT_FALSE(q->SubmitWithFence({}, fence, 1).has_value());

  auto buffer = MakeBuffer(16, BufferUsageCopyDst);
  // The queue handle was taken earlier and outlives the device's release. Each use of it must
  // answer ErrReleased, and releasing the buffer late must log nothing.
  device_->Release();
  recorder().ClearCalls();
  uint8_t data[4] = {};
  EXPECT_TRUE(base::Is(q->Submit({}).error(), ErrReleased));
  EXPECT_TRUE(base::Is(q->WriteBuffer(buffer, 0, data).error(), ErrReleased));
  EXPECT_TRUE(base::Is(q->ReadBuffer(buffer, 0, data).error(), ErrReleased));
  EXPECT_TRUE(base::Is(device_->CreateFence().error(), ErrReleased));
  buffer->Release();
  EXPECT_THAT(recorder().Calls(), IsEmpty());
}

TEST_F(StrovaTest, QueueTransfersRoundTrip) {
  auto q = device_->Queue();
  auto b = MakeBuffer(8, BufferUsageCopyDst | BufferUsageMapRead);
  const uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  // Bytes 4 to 8 are the last four of the buffer, so the transfers end exactly at its size.
  // Writing needs CopyDst and reading needs MapRead, which is why the buffer has both.
  ASSERT_TRUE(q->WriteBuffer(b, 4, in).has_value());
  ASSERT_TRUE(q->ReadBuffer(b, 4, out).has_value());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(in, in + 4));
  b->Release();
  EXPECT_TRUE(base::Is(q->ReadBuffer(b, 0, out).error(), ErrReleased));
}

// Adds a valid 64x32 configuration to the base fixture; tests copy it before changing a field.
class SurfaceTest : public StrovaTest {
 protected:
  SurfaceConfiguration config_{64, 32, TextureFormatBGRA8Unorm, TextureUsageRenderAttachment,
                               PresentModeFifo, proxel::CompositeAlphaMode::Opaque};
};

TEST_F(SurfaceTest, FrameLoop) {
  auto s = Must(instance_->CreateSurface(1, 2));
  EXPECT_EQ(s->GetCurrentTexture().error().Message(), "strova: surface not configured");
  SurfaceConfiguration zero = config_;
  zero.Width = 0;
  // A refused configuration must leave the surface as it was, so the next acquire still says that
  // it is not configured.
  EXPECT_TRUE(base::Is(s->Configure(device_, &zero).error(), hal::ErrZeroArea));
  EXPECT_TRUE(base::Is(s->GetCurrentTexture().error(), core::ErrSurfaceNotConfigured));
  ASSERT_TRUE(s->Configure(device_, &config_).has_value());

  auto first = Must(s->GetCurrentTexture());
  // One frame at a time: a second acquire is refused until the first has been presented.
  EXPECT_TRUE(base::Is(s->GetCurrentTexture().error(), core::ErrSurfaceAlreadyAcquired));
  recorder().ClearCalls();
  auto view = Must(first.Texture->CreateView(nullptr));
  // The view of a surface's frame has no texture object to return, but its size is still known
  // from the configuration.
  EXPECT_EQ(view->Texture(), nullptr);
  EXPECT_EQ(view->Size().Width, 64u);
  ASSERT_TRUE(s->Present(first.Texture).has_value());
  // The view is released after its frame has been presented, an order that has to be allowed.
  view->Release();
  EXPECT_TRUE(base::Is(s->Present(first.Texture).error(), core::ErrSurfaceNoTextureAcquired));
  EXPECT_EQ(s->Present(nullptr).error().Message(), "strova: surface texture is nil");

  // An earlier frame's texture presents the one acquired now.
  auto second = Must(s->GetCurrentTexture());
  ASSERT_TRUE(s->Present(first.Texture).has_value());
  EXPECT_FALSE(s->Present(second.Texture).has_value());
}

// Release of a configured surface with a frame out: the frame goes back and the surface
// is unconfigured before the HAL surface is destroyed.
TEST_F(SurfaceTest, ReleaseUnconfiguresFirst) {
  auto s = Must(instance_->CreateSurface(1, 2));
  ASSERT_TRUE(s->Configure(device_, &config_).has_value());
  auto frame = Must(s->GetCurrentTexture());
  recorder().ClearCalls();
  // The second Release is expected to log nothing, since the list below is matched in full.
  s->Release();
  s->Release();
  EXPECT_THAT(recorder().Calls(), ElementsAre("DiscardTexture", "Unconfigure", "Surface.Destroy"));
  EXPECT_EQ(s->HAL(), nullptr);
  EXPECT_TRUE(base::Is(s->GetCurrentTexture().error(), ErrReleased));
  RequestAdapterOptions o;
  // A released surface cannot guide the choice of an adapter; the request is refused and the
  // surface is not simply ignored.
  o.CompatibleSurface = s;
  EXPECT_TRUE(base::Is(instance_->RequestAdapter(&o).error(), ErrReleased));
}

// Releasing the device first still takes a configured surface's frame and swapchain down
// before the device; the surface then reads as unconfigured.
TEST_F(SurfaceTest, DeviceReleaseUnconfiguresItsSurfacesFirst) {
  auto s = Must(instance_->CreateSurface(1, 2));
  ASSERT_TRUE(s->Configure(device_, &config_).has_value());
  auto frame = Must(s->GetCurrentTexture());
  recorder().ClearCalls();
  device_->Release();
  std::vector<std::string> order;
  // The device's release logs other calls as well, so only the three that matter are kept, in
  // their order. The destroy entry carries more text after its name and is shortened to make it
  // comparable.
  for (const std::string& call : recorder().Calls()) {
    if (call == "DiscardTexture" || call == "Unconfigure" || call.starts_with("Device.Destroy")) {
      order.push_back(call.starts_with("Device.Destroy") ? "Device.Destroy" : call);
    }
  }
  EXPECT_THAT(order, ElementsAre("DiscardTexture", "Unconfigure", "Device.Destroy"));
  // The surface itself was not released, so the error is about its missing configuration and not
  // ErrReleased. It could still be released by its owner, as the next line does.
  EXPECT_TRUE(base::Is(s->GetCurrentTexture().error(), core::ErrSurfaceNotConfigured));
  s->Release();
}

// Eight threads share one device and queue: resources come and go, copies and draws are
// recorded and submitted both ways; every submission value is drawn once.
// The HAL destroy calls logged since the last ClearCalls, kind and object.
std::vector<std::string> Destroys(const hal::testing::FakeRecorder& rec) {
  std::vector<std::string> out;
  for (const std::string& call : rec.Calls()) {
    if (call.starts_with("Destroy")) out.push_back(call);
  }
  return out;
}

// A pass clearing `view`.
RenderPassDescriptor Into(std::shared_ptr<TextureView> view) {
  RenderPassDescriptor d;
  d.ColorAttachments.push_back(
      {std::move(view), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {}});
  return d;
}

// Releasing an object that another still uses destroys nothing; its HAL object goes
// once, right after its last user's. A use of an object destroyed under its user would
// be a breach the fixture reports.
TEST_F(StrovaTest, UsersKeepWhatTheyUse) {
  using ::testing::StartsWith;
  // A view keeps its texture through a render pass.
  auto tex = MakeTexture(TextureUsageRenderAttachment);
  auto view = Must(device_->CreateTextureView(tex, nullptr));
  recorder().ClearCalls();
  tex->Release();
  // After both the release and the reset only the view still refers to the texture, so an empty
  // list shows that the view is what keeps it.
  tex.reset();
  EXPECT_THAT(Destroys(recorder()), IsEmpty());
  {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor d = Into(view);
    auto pass = Must(enc->BeginRenderPass(&d));
    ASSERT_TRUE(pass->End().has_value());
    ASSERT_TRUE(device_->Queue()->Submit({Must(enc->Finish())}).has_value());
  }
  view->Release();
  view->Release();
  view.reset();
  EXPECT_THAT(Destroys(recorder()), ElementsAre(StartsWith("DestroyTextureView"),
                                                StartsWith("DestroyTexture texture")));

  // A bind group keeps its buffer and layout; a pipeline its layouts.
  auto layout = MakeUniformLayout();
  auto uniform = MakeBuffer(256, BufferUsageUniform);
  BindGroupDescriptor gd{"g", layout, {BufEntry(0, uniform, 0, 0)}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto pipeline = MakePipeline({layout});
  recorder().ClearCalls();
  uniform->Release();
  uniform.reset();
  layout->Release();
  EXPECT_THAT(Destroys(recorder()), IsEmpty());
  Pass p = BeginPass();
  p.pass->SetPipeline(pipeline);
  p.pass->SetBindGroup(0, group);
  p.pass->Draw(3, 1, 0, 0);
  ASSERT_TRUE(p.pass->End().has_value());
  auto cb = Must(p.encoder->Finish());
  // The unsubmitted command buffer keeps the group and the pipeline.
  group->Release();
  pipeline->Release();
  EXPECT_THAT(Destroys(recorder()), IsEmpty());
  // Submit waits and frees its command buffer, which was the last user of the group and pipeline.
  // Both `p` and `cb` are still in scope, so neither handle may keep them alive past the
  // submission.
  recorder().ClearCalls();
  ASSERT_TRUE(device_->Queue()->Submit({cb}).has_value());
  // A superset is enough, because the pass's own target view and texture may go at the same
  // moment.
  EXPECT_THAT(Destroys(recorder()),
              ::testing::IsSupersetOf({StartsWith("DestroyBindGroup "), StartsWith("DestroyBuffer"),
                                       StartsWith("DestroyRenderPipeline"),
                                       StartsWith("DestroyPipelineLayout")}));
  // Each went after its users: the group before its buffer, the pipeline before its
  // layout, and the bind-group layout they share after both.
  const std::vector<std::string> order = Destroys(recorder());
  // An absent prefix gives the length of the list, so an entry missing on the right of a
  // comparison would pass it. The superset check and the counts make sure that the entries on the
  // right exist.
  auto at = [&](std::string_view prefix) {
    return std::find_if(order.begin(), order.end(),
                        [&](const std::string& c) { return c.starts_with(prefix); }) -
           order.begin();
  };
  EXPECT_LT(at("DestroyBindGroup "), at("DestroyBuffer"));
  EXPECT_LT(at("DestroyRenderPipeline"), at("DestroyPipelineLayout"));
  EXPECT_LT(at("DestroyBindGroup "), at("DestroyBindGroupLayout"));
  EXPECT_LT(at("DestroyPipelineLayout"), at("DestroyBindGroupLayout"));
  EXPECT_EQ(recorder().Count("DestroyBindGroupLayout"), 1u);
  EXPECT_EQ(recorder().Count("DestroyBuffer"), 1u);
}

// Destroy frees a buffer or texture at once, whoever uses it; a recording or submission
// that uses it afterwards is refused and reaches no HAL.
TEST_F(StrovaTest, DestroyFreesEarlyAndRefusesLaterUse) {
  auto layout = MakeUniformLayout();
  auto uniform = MakeBuffer(256, BufferUsageUniform);
  BindGroupDescriptor gd{"g", layout, {BufEntry(0, uniform, 0, 0)}};
  auto group = Must(device_->CreateBindGroup(&gd));
  Pass p = BeginPass();
  p.pass->SetPipeline(MakePipeline({layout}));
  p.pass->SetBindGroup(0, group);
  p.pass->Draw(3, 1, 0, 0);
  ASSERT_TRUE(p.pass->End().has_value());
  auto cb = Must(p.encoder->Finish());
  recorder().ClearCalls();
  // Destroy acts although the group and the finished command buffer still use the buffer. A second
  // call must not free it twice.
  uniform->Destroy();
  uniform->Destroy();
  EXPECT_EQ(recorder().Count("DestroyBuffer"), 1u);
  auto st = device_->Queue()->Submit({cb});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(),
              HasSubstr("strova: command buffer at index 0 uses a destroyed buffer"));
  // The check comes before the hand-over, so no Submit is logged for the refused list.
  EXPECT_EQ(recorder().Count("Submit"), 0u);
  Pass again = BeginPass();
  recorder().ClearCalls();
  // No pipeline is set, since the refusal is due at SetBindGroup and not at a draw.
  again.pass->SetBindGroup(0, group);
  EXPECT_THAT(recorder().Calls(), IsEmpty());
  ExpectRecorded(again, "strova: RenderPass.SetBindGroup: uses a destroyed buffer");
  group.reset();
  cb.reset();
  uniform->Release();
  EXPECT_EQ(recorder().Count("DestroyBuffer"), 0u);  // destroyed once, earlier

  auto tex = MakeTexture(TextureUsageRenderAttachment | TextureUsageCopySrc);
  // The view is made while the texture is whole; after Destroy a new view is refused, and the
  // existing one can no longer be drawn into.
  auto view = Must(device_->CreateTextureView(tex, nullptr));
  tex->Destroy();
  auto refused = device_->CreateTextureView(tex, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("texture is destroyed"));
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  RenderPassDescriptor d = Into(view);
  recorder().ClearCalls();
  auto pass = enc->BeginRenderPass(&d);
  ASSERT_FALSE(pass.has_value());
  EXPECT_THAT(pass.error().Message(), HasSubstr("BeginRenderPass: uses a destroyed texture"));
  EXPECT_THAT(recorder().Calls(), IsEmpty());
  tex->Release();
  view->Release();
  EXPECT_EQ(recorder().Count("DestroyTexture texture"), 0u);  // destroyed once, earlier
  // The view's own backend object was not freed by the texture's Destroy, so it still goes once,
  // when the view is released.
  EXPECT_EQ(recorder().Count("DestroyTextureView"), 1u);
}

TEST_F(StrovaTest, ConcurrentUseOfOneDevice) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  auto q = device_->Queue();
  auto layout = MakeUniformLayout();
  auto pipeline = MakePipeline({layout}, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, as the loop goes on changing it while the threads run. The rest is
    // captured by reference, which is fine because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      auto fence = Must(device_->CreateFence());
      for (int r = 0; r < kRounds; ++r) {
        BufferDescriptor bd{"b", 256, BufferUsageCopySrc | BufferUsageCopyDst |
                                          BufferUsageVertex | BufferUsageUniform};
        auto a = Must(device_->CreateBuffer(&bd));
        auto b = Must(device_->CreateBuffer(&bd));
        BindGroupDescriptor gd{"g", layout, {BufEntry(0, a, 0, 0)}};
        auto group = Must(device_->CreateBindGroup(&gd));
        auto enc = Must(device_->CreateCommandEncoder(nullptr));
        enc->CopyBufferToBuffer(a, 0, b, 0, 128);
        TextureViewDescriptor vd;
        TextureDescriptor td{"t", {8, 8, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                             TextureUsageRenderAttachment, {}};
        auto tex = Must(device_->CreateTexture(&td));
        RenderPassDescriptor rd;
        rd.ColorAttachments.push_back({Must(device_->CreateTextureView(tex, &vd)), nullptr,
                                       proxel::LoadOp::Clear, proxel::StoreOp::Store, {}});
        auto pass = Must(enc->BeginRenderPass(&rd));
        pass->SetPipeline(pipeline);
        pass->SetBindGroup(0, group);
        pass->SetVertexBuffer(0, b, 0);
        // 16 vertices of 16 bytes read exactly the 256 bytes of the vertex buffer.
        pass->Draw(16, 1, 0, 0);
        EXPECT_TRUE(pass->End().has_value());
        auto cb = Must(enc->Finish());
        if (r % 2 == 0) {
          // Racing submissions on the queue's one fence may reach the backend out of
          // order; the fence only moves forward, so every caller's wait still succeeds.
          EXPECT_TRUE(q->Submit({cb}).has_value());
        } else {
          // Thread 0 uses 1,000,001 in round 1 and thread 1 uses 2,000,001. Each thread has a
          // fence of its own, and the values on it rise from round to round, as needed for a fence
          // that only moves forward.
          const uint64_t v = 1'000'000u * (t + 1) + r;  // apart from the queue's own values
          EXPECT_TRUE(q->SubmitWithFence({cb}, fence, v).has_value());
          EXPECT_TRUE(Must(device_->WaitForFence(fence, v, 1'000'000'000)));
          device_->FreeCommandBuffer(cb);
        }
        // The releases come while the descriptor, pass and encoder of this round may still hold
        // references; those drop at the end of the round.
        rd.ColorAttachments[0].View->Release();
        tex->Release();
        group->Release();
        a->Release();
        b->Release();
      }
      fence->Release();
    });
  }
  // All threads have to be done before the log is read, or late entries would be missing.
  for (auto& th : threads) th.join();
  std::map<std::string, int> seen;
  // Counts identical entries by their full text, so a value used twice shows as 2. A value that
  // was skipped reads as 0 below, because the map creates missing entries with zero.
  for (const std::string& call : recorder().Calls()) ++seen[call];
  // Submit drew 1..N from the queue's counter, each exactly once.
  for (uint64_t v = 1; v <= kThreads * kRounds / 2; ++v) {
    EXPECT_EQ(seen[fmt::format("Submit buffers=1 value={}", v)], 1) << v;
  }
  // 8 threads of 40 rounds make 320 submissions. Half of them, 160, came through Submit and carry
  // the values 1 to 160; the other half have values picked by the threads.
  EXPECT_EQ(recorder().Count("Submit"), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace strova
