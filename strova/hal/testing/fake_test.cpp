/*
 * Exercises the fake HAL backend through the public HAL calls and checks what its recorder saw.
 * Open builds a backend, an instance and an open device, and the tests then drive that device and
 * compare the recorder's call log and breach list with what they expect. Recorder settings such as
 * injected failures, silent fences and no-op mode are switched on after opening, so they affect
 * only the calls under test. The last test covers ScopedRegistry, which swaps the global backend
 * registry.
 */
#include "strova/hal/testing/fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strova::hal::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds the backend and instance next to the device, so they stay alive for as long as a test uses
// it.
struct Opened {
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<Instance> instance;
  OpenDevice dev;
  FakeRecorder& rec() { return *backend->recorder(); }
};

// Results are dereferenced unchecked because no failure has been injected yet. The backend gets no
// adapter list, so at(0) finds the one default adapter.
Opened Open() {
  Opened o;
  o.backend = std::make_shared<FakeBackend>(proxel::Backend::Empty);
  const InstanceDescriptor desc{};
  o.instance = *o.backend->CreateInstance(&desc);
  auto adapters = o.instance->EnumerateAdapters(nullptr);
  o.dev = *adapters.at(0).Adapter->Open({}, proxel::DefaultLimits());
  return o;
}

// Returns an encoder on which BeginEncoding has not been called, so that a case can break that
// very rule.
std::shared_ptr<CommandEncoder> Encoder(Opened& o) {
  CommandEncoderDescriptor d{"e"};
  return *o.dev.Device->CreateCommandEncoder(&d);
}

// Each sequence breaks the contract once; the fake must notice it.
TEST(FakeTest, RecordsBreaches) {
  struct Case {
    const char* name;
    std::function<void(Opened&)> run;
    std::string breach;
  };
  const Case cases[] = {
      {"second destroy",
       [](Opened& o) {
         BufferDescriptor d{"b", 4};
         auto b = *o.dev.Device->CreateBuffer(&d);
         o.dev.Device->DestroyBuffer(b);
         o.dev.Device->DestroyBuffer(b);
       },
       "DestroyBuffer: second destroy of buffer#"},
      {"object of destroyed device",
       [](Opened& o) {
         BufferDescriptor d{"b", 4};
         auto b = *o.dev.Device->CreateBuffer(&d);
         o.dev.Device->Destroy();
         o.dev.Device->DestroyBuffer(b);
       },
       "of a destroyed device"},
      {"unaligned size",
       [](Opened& o) {
         // 5 is not a multiple of 4, and the breach text carries the rejected size.
         BufferDescriptor d{"b", 5};
         (void)o.dev.Device->CreateBuffer(&d);
       },
       "CreateBuffer with unaligned size 5"},
      {"recording before BeginEncoding",
       [](Opened& o) {
         ComputePassDescriptor d;
         (void)Encoder(o)->BeginComputePass(&d);
       },
       "BeginComputePass out of order"},
      {"call inside an open pass",
       [](Opened& o) {
         auto e = Encoder(o);
         (void)e->BeginEncoding("e");
         RenderPassDescriptor d;
         auto p = e->BeginRenderPass(&d);
         e->TransitionBuffers({});
       },
       "TransitionBuffers out of order"},
      {"pass call after End",
       [](Opened& o) {
         // This pass is begun and ended correctly, so the late Draw is the only breach.
         auto e = Encoder(o);
         (void)e->BeginEncoding("e");
         RenderPassDescriptor d;
         auto p = e->BeginRenderPass(&d);
         p->End();
         p->Draw(1, 1, 0, 0);
       },
       "Draw outside its pass"},
      {"discard after end",
       [](Opened& o) {
         auto e = Encoder(o);
         (void)e->BeginEncoding("e");
         (void)e->EndEncoding();
         e->DiscardEncoding();
       },
       "DiscardEncoding out of order"},
  };
  // Each case opens its own backend and so starts with an empty breach list. ElementsAre with a
  // single matcher demands exactly one breach: a sequence that trips a second check fails the test
  // too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = Open();
    c.run(o);
    EXPECT_THAT(o.rec().Breaches(), ElementsAre(HasSubstr(c.breach)));
  }
}

TEST(FakeTest, CleanFrameLogsInOrder) {
  Opened o = Open();
  // Drops the entries logged while opening, so the list below starts at the encoder.
  o.rec().ClearCalls();
  auto e = Encoder(o);
  ASSERT_TRUE(e->BeginEncoding("e").has_value());
  RenderPassDescriptor d;
  d.Label = "rp";
  auto p = e->BeginRenderPass(&d);
  p->Draw(3, 1, 0, 0);
  p->End();
  auto cb = e->EndEncoding();
  ASSERT_TRUE(cb.has_value());
  auto fence = *o.dev.Device->CreateFence();
  ASSERT_TRUE(o.dev.Queue->Submit({&*cb, 1}, fence, 7).has_value());
  // Wait adds no entry of its own to the expected log.
  EXPECT_TRUE(*o.dev.Device->Wait(fence, 7, std::chrono::nanoseconds(-1)));
  o.dev.Device->FreeCommandBuffer(*cb);
  EXPECT_THAT(o.rec().Calls(),
              ElementsAre("CreateCommandEncoder label=e", "BeginEncoding label=e",
                          "BeginRenderPass label=rp colors=0", "Draw 3 1 0 0", "RenderPass.End",
                          HasSubstr("EndEncoding"), "CreateFence", "Submit buffers=1 value=7",
                          HasSubstr("FreeCommandBuffer")));
  EXPECT_THAT(o.rec().Breaches(), IsEmpty());
}

TEST(FakeTest, InjectedFailuresAndSilentFences) {
  Opened o = Open();
  // The injected error comes back unchanged, and later calls succeed again once it is cleared.
  o.rec().SetFailure(FakeOp::CreateFence, ErrDeviceLost);
  EXPECT_EQ(o.dev.Device->CreateFence().error(), ErrDeviceLost);
  o.rec().ClearFailure(FakeOp::CreateFence);
  o.rec().SetFencesNeverSignal(true);
  auto fence = *o.dev.Device->CreateFence();
  // The submit itself succeeds; only the fence stays unsignalled, so both the status query and the
  // timed wait report false.
  ASSERT_TRUE(o.dev.Queue->Submit({}, fence, 1).has_value());
  EXPECT_FALSE(*o.dev.Device->GetFenceStatus(fence));
  EXPECT_FALSE(*o.dev.Device->Wait(fence, 1, std::chrono::milliseconds(1)));

  auto surface = *o.instance->CreateSurface(0, 0);
  SurfaceConfiguration zero{0, 10};
  // A width of 0 is enough for ErrZeroArea. Neither this nor the null descriptor below counts as a
  // breach.
  EXPECT_EQ(surface->Configure(o.dev.Device, &zero).error(), ErrZeroArea);
  EXPECT_EQ(o.dev.Device->CreateBuffer(nullptr).error().Message(),
            "BUG: buffer descriptor is nil in Fake.CreateBuffer \u2014 core validation gap");
  EXPECT_THAT(o.rec().Breaches(), IsEmpty());
}

TEST(FakeTest, SurfaceFrames) {
  Opened o = Open();
  auto surface = *o.instance->CreateSurface(0, 0);
  EXPECT_FALSE(surface->AcquireTexture(nullptr).has_value());  // unconfigured
  SurfaceConfiguration cfg{64, 64};
  ASSERT_TRUE(surface->Configure(o.dev.Device, &cfg).has_value());
  auto t = *surface->AcquireTexture(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Texture>(t.Texture), nullptr);
  // Stays set for the rest of the test, which presents only once.
  o.rec().SetFailure(FakeOp::Present, ErrSurfaceOutdated);
  EXPECT_EQ(o.dev.Queue->Present(surface, t.Texture).error(), ErrSurfaceOutdated);
  auto t2 = *surface->AcquireTexture(nullptr);  // the failed present still gave it back
  surface->DiscardTexture(t2.Texture);
  surface->Unconfigure(o.dev.Device);
  EXPECT_THAT(o.rec().Breaches(), IsEmpty());
}

TEST(FakeTest, NoOpModeLogsNothing) {
  Opened o = Open();
  o.rec().ClearCalls();
  // The second destroy below would be a breach in normal mode.
  o.rec().SetNoOp(true);
  BufferDescriptor d{"b", 4};
  auto b = *o.dev.Device->CreateBuffer(&d);
  o.dev.Device->DestroyBuffer(b);
  o.dev.Device->DestroyBuffer(b);
  EXPECT_THAT(o.rec().Calls(), IsEmpty());
  EXPECT_THAT(o.rec().Breaches(), IsEmpty());
}

TEST(ScopedRegistryTest, StartsEmptyAndRestores) {
  auto outer = std::make_shared<FakeBackend>(proxel::Backend::GL);
  ScopedRegistry a({outer});
  {
    // The inner registry hides the outer one until its scope closes, after which the GL backend
    // must be found again.
    ScopedRegistry b;
    EXPECT_THAT(AvailableBackends(), IsEmpty());
  }
  EXPECT_EQ(GetBackend(proxel::Backend::GL), outer);
}

}  // namespace
}  // namespace strova::hal::testing
