/*
 * Runs the encoder against a fake HAL whose recorder logs the calls that arrive and can be told to
 * fail a chosen operation. The tests compare three things: the error text a caller sees, the
 * status and error kept on the encoder, and the calls that reached the backend. The early ones
 * walk through states, passes and injected failures on one thread, and the last two share a device
 * between threads. Many clear the log right after their setup, so that the expectations cover only
 * the calls that follow.
 */
#include "strova/core/command_encoder.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strova/core/errors.h"
#include "strova/core/hub.h"
#include "strova/core/test_device.h"

namespace strova::core {
namespace {

using hal::testing::FakeOp;
using S = CommandEncoderStatus;

// Gives a test an open device and an encoder in Recording. Some tests call SetUp again in mid-test
// to swap both for fresh ones, since an encoder in Error cannot return to Recording.
class EncoderTest : public CoreTest {
 protected:
  void SetUp() override {
    device_ = OpenDevice();
    auto enc = device_->CreateCommandEncoder("enc");
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    enc_ = *enc;
  }
  std::shared_ptr<CoreRenderPassEncoder> Render() {
    // One color attachment without views, which BeginRenderPass passes on as null HAL views.
    RenderPassDescriptor d{"rp", {RenderPassColorAttachment{}}, std::nullopt};
    auto p = enc_->BeginRenderPass(&d);
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }
  std::shared_ptr<CoreComputePassEncoder> Compute() {
    auto p = enc_->BeginComputePass(nullptr);
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }
  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the exact message.
  std::string Err(const base::Status& st) { return st ? "ok" : st.error().Message(); }
  template <class T>
  std::string Err(const base::Result<T>& r) {
    return r ? "ok" : r.error().Message();
  }

  std::shared_ptr<Device> device_;
  std::shared_ptr<CoreCommandEncoder> enc_;
};

TEST_F(EncoderTest, StatusTexts) {
  EXPECT_EQ(ToString(S::Locked), "Locked");
  // The enumerators run from 0 to 4, so 9 here and 7 below take the fallback text.
  EXPECT_EQ(ToString(static_cast<S>(9)), "Unknown(9)");
  EXPECT_EQ(ToString(CommandEncoderPassState::InComputePass), "InComputePass");
  EXPECT_EQ(ToString(static_cast<CommandEncoderPassState>(7)), "Unknown(7)");
}

// Every refused operation leaves the status alone and calls nothing in the backend.
TEST_F(EncoderTest, StateTable) {
  struct Case {
    const char* name;
    std::function<void()> setup;  // brings the encoder to its state
    S from;
  };
  const Case states[] = {
      {"locked", [this] { Render(); }, S::Locked},
      {"finished", [this] { (void)enc_->Finish(); }, S::Finished},
      {"error", [this] { enc_->SetError(base::NewError("x")); }, S::Error},
  };
  for (const Case& c : states) {
    SCOPED_TRACE(c.name);
    // A fresh device and encoder for this row, because the previous row left its encoder in a
    // state it cannot leave.
    SetUp();
    c.setup();
    ASSERT_EQ(enc_->Status(), c.from);
    // The setup itself calls the backend, for example to begin the pass of the "locked" row.
    // Clearing here leaves only calls made by refused operations for the check at the end.
    recorder().ClearCalls();
    const std::string state = ToString(c.from);
    RenderPassDescriptor d;
    EXPECT_EQ(Err(enc_->BeginRenderPass(&d)), "cannot begin render pass: encoder in " + state + " state");
    EXPECT_EQ(Err(enc_->BeginComputePass(nullptr)),
              "cannot begin compute pass: encoder in " + state + " state");
    EXPECT_EQ(Err(enc_->Finish()), "cannot finish: encoder in " + state + " state");
    // In Locked, ending a null pass gets past the status test and fails with "wrong pass being
    // ended" instead, so that row is left out.
    if (c.from != S::Locked) {
      EXPECT_EQ(Err(enc_->EndRenderPass(nullptr)),
                "cannot end render pass: encoder in " + state + " state");
      EXPECT_EQ(Err(enc_->EndComputePass(nullptr)),
                "cannot end compute pass: encoder in " + state + " state");
    }
    base::Result<CoreCommandBuffer> refused = enc_->Finish();
    // Looks past the text: the error carries the status at the time of the refusal as a field.
    auto* se = base::As<EncoderStateError>(refused.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Status, c.from);
    EXPECT_EQ(enc_->Status(), c.from);
    EXPECT_TRUE(recorder().Calls().empty()) << recorder().Calls().front();
    enc_->Discard();
  }
}

TEST_F(EncoderTest, PassesAndFinish) {
  auto rp = Render();
  rp->SetViewport(0, 0, 4, 4, 0, 1);
  rp->Draw(3, 1, 0, 0);
  // The open pass is a render pass, so the lookup by compute type finds nothing, whatever pointer
  // is given.
  EXPECT_EQ(Err(enc_->EndComputePass(nullptr)), "wrong pass being ended");
  ASSERT_EQ(Err(rp->End()), "ok");
  EXPECT_EQ(Err(rp->End()), "ok");
  rp->Draw(3, 1, 0, 0);  // after End: nothing
  // End was called twice and Draw twice, yet one of each arrives: the second End returns early and
  // the Draw after it is dropped.
  EXPECT_EQ(recorder().Count("RenderPass.End"), 1u);
  EXPECT_EQ(recorder().Count("Draw"), 1u);

  auto cp = Compute();
  EXPECT_EQ(recorder().Calls().back(), "BeginComputePass label=");
  // A pass this encoder never opened. It is refused and the compute pass stays open, as the Locked
  // status shows.
  auto other = std::make_shared<CoreRenderPassEncoder>(nullptr, enc_, device_);
  EXPECT_EQ(Err(enc_->EndRenderPass(other.get())), "wrong pass being ended");
  EXPECT_EQ(enc_->Status(), S::Locked);
  cp->Dispatch(1, 2, 3);
  EXPECT_EQ(Err(cp->End()), "ok");

  RenderPassDescriptor d;
  (void)d;
  auto cb = enc_->Finish();
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(cb->label, "enc");
  EXPECT_NE(cb->raw, nullptr);
  EXPECT_EQ(enc_->Status(), S::Finished);
  enc_->Discard();  // after EndEncoding: nothing
  EXPECT_EQ(recorder().Count("DiscardEncoding"), 0u);
}

TEST_F(EncoderTest, NilRenderPassAndSetErrorDuringPass) {
  EXPECT_EQ(Err(enc_->BeginRenderPass(nullptr)), "render pass descriptor is nil");
  EXPECT_EQ(enc_->Status(), S::Error);
  EXPECT_EQ(enc_->Error(), ErrNilRenderPassDescriptor);

  // The encoder above is in Error for good, so the second half starts with a new one.
  SetUp();
  auto rp = Render();
  base::Error failure = base::NewError("no pipeline");
  enc_->SetError(failure);
  enc_->SetError(base::NewError("a later failure"));  // the first one is kept
  // SetError moved the encoder out of Locked while the pass was open, so the encoder refuses the
  // end although the HAL pass was ended just before.
  EXPECT_EQ(Err(rp->End()), "cannot end render pass: encoder in Error state");
  EXPECT_EQ(recorder().Count("RenderPass.End"), 1u);  // the HAL pass still ends
  EXPECT_EQ(Err(enc_->Finish()), "cannot finish: encoder in Error state");
  EXPECT_EQ(enc_->Error(), failure);
  enc_->Discard();
}

TEST_F(EncoderTest, CreationFailures) {
  recorder().SetFailure(FakeOp::CreateCommandEncoder);
  // An empty label is shown as "<unnamed>" in the message.
  EXPECT_EQ(Err(device_->CreateCommandEncoder("")),
            "command encoder \"<unnamed>\": HAL error: fake: injected CreateCommandEncoder failure");
  recorder().ClearFailure(FakeOp::CreateCommandEncoder);
  recorder().SetFailure(FakeOp::BeginEncoding, hal::ErrDeviceLost);
  auto r = device_->CreateCommandEncoder("e");
  // The text is built in layers: the creation error with its label, the "HAL error" kind, the
  // words added by BeginRecording, then the injected cause.
  EXPECT_EQ(Err(r), "command encoder \"e\": HAL error: failed to begin encoding: hal: device lost");
  EXPECT_TRUE(base::Is(r.error(), hal::ErrDeviceLost));
  recorder().ClearFailure(FakeOp::BeginEncoding);
  // The fixture's encoder was made before the failures were injected, so it still has a recording
  // to give back.
  enc_->Discard();
}

TEST_F(EncoderTest, FailedEndEncodingIsRecordedAndReturned) {
  recorder().SetFailure(FakeOp::EndEncoding, hal::ErrDeviceLost);
  auto cb = enc_->Finish();
  ASSERT_FALSE(cb.has_value());
  // The HAL's error comes back as it is, without the wrapping that creation failures get.
  EXPECT_EQ(cb.error(), hal::ErrDeviceLost);
  EXPECT_EQ(enc_->Status(), S::Error);
  EXPECT_EQ(enc_->Error(), hal::ErrDeviceLost);
  enc_->Discard();  // EndEncoding was called: nothing may follow it
  EXPECT_EQ(recorder().Count("DiscardEncoding"), 0u);
}

// A recording that is never finished is given back to the backend, an open pass first.
TEST_F(EncoderTest, DiscardEndsOpenPassThenDiscards) {
  auto rp = Render();
  // Puts the encoder in Error with the pass still open, so Discard has both a pass to end and a
  // recording to drop.
  enc_->SetError(base::NewError("frame failed"));
  EXPECT_FALSE(enc_->Finish().has_value());
  recorder().ClearCalls();
  enc_->Discard();
  enc_->Discard();
  // Two Discards give one pair of calls, in this order; the second one finds hal_done_ set.
  EXPECT_THAT(recorder().Calls(),
              ::testing::ElementsAre("RenderPass.End", ::testing::StartsWith("DiscardEncoding")));
  EXPECT_TRUE(rp->ended());
  // Discard marked the pass as ended, so End returns success before it asks the encoder, which
  // would refuse in Error.
  EXPECT_EQ(Err(rp->End()), "ok");
  EXPECT_EQ(enc_->RawEncoder(), nullptr);
}

// After the device is destroyed nothing reaches its encoders: passes and finishing fail
// with ErrDeviceDestroyed, recorded on the encoder.
TEST_F(EncoderTest, WorkAfterDeviceDestroy) {
  proxel::BufferDescriptor bd{"v", 16, proxel::BufferUsage::Vertex, false};
  auto buf = *device_->CreateBuffer(&bd);
  auto rp = Render();
  // Three encoders, because the first failure sticks: one meets the dead device through a pass
  // command, one through beginning a pass and one through Finish.
  auto second = *device_->CreateCommandEncoder("second");
  auto third = *device_->CreateCommandEncoder("third");
  device_->Destroy();
  // Destroying the device may log calls of its own; only what comes after it matters here.
  recorder().ClearCalls();

  rp->Draw(3, 1, 0, 0);
  // This call puts the error on the encoder. The Draw before it is dropped without a trace.
  rp->SetVertexBuffer(0, buf, 0);
  EXPECT_EQ(enc_->Status(), S::Error);
  EXPECT_EQ(enc_->Error(), ErrDeviceDestroyed);
  (void)rp->End();

  RenderPassDescriptor d;
  EXPECT_EQ(second->BeginRenderPass(&d).error(), ErrDeviceDestroyed);
  EXPECT_EQ(second->Status(), S::Error);
  EXPECT_EQ(third->Finish().error(), ErrDeviceDestroyed);
  EXPECT_EQ(third->Error(), ErrDeviceDestroyed);
  // Null because the device is gone: Finish failed before it reached EndEncoding, so the recording
  // does not count as done.
  EXPECT_EQ(third->RawEncoder(), nullptr);
  enc_->Discard();
  second->Discard();
  third->Discard();
  buf->Destroy();
  EXPECT_TRUE(recorder().Calls().empty()) << recorder().Calls().front();
}

TEST_F(EncoderTest, VertexAndIndexBuffersReachThePass) {
  proxel::BufferDescriptor bd{"v", 16, proxel::BufferUsage::Vertex, false};
  auto buf = *device_->CreateBuffer(&bd);
  auto gone = *device_->CreateBuffer(&bd);
  gone->Destroy();
  auto rp = Render();
  recorder().ClearCalls();
  rp->SetVertexBuffer(1, buf, 8);
  rp->SetVertexBuffer(2, gone, 0);  // destroyed: nothing
  rp->SetIndexBuffer(buf, proxel::IndexFormat::Uint16, 4);
  rp->SetIndexBuffer(nullptr, proxel::IndexFormat::Uint16, 4);
  // Four calls are made and two arrive. The destroyed buffer has no HAL buffer, and the null one
  // is turned away at the start.
  EXPECT_THAT(recorder().Calls(),
              ::testing::ElementsAre(::testing::StartsWith("SetVertexBuffer slot=1"),
                                     ::testing::StartsWith("SetIndexBuffer")));
  (void)rp->End();
  (void)enc_->Finish();
}

// Eight threads share one device; the fake records any call that breaks the contract.
TEST_F(EncoderTest, ConcurrentUseOfOneDevice) {
  enc_->Discard();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Hub& hub = GetGlobal().Hub();
      for (int i = 0; i < kRounds; ++i) {
        // The size differs by thread, from 4 to 11 bytes.
        proxel::BufferDescriptor bd{"b", uint64_t(4 + t), proxel::BufferUsage::Vertex, false};
        auto buf = device_->CreateBuffer(&bd);
        // A failed ASSERT only leaves this thread's lambda; the other threads run on, and the
        // count at the end comes out short.
        ASSERT_TRUE(buf.has_value());
        auto enc = device_->CreateCommandEncoder("c");
        ASSERT_TRUE(enc.has_value());
        RenderPassDescriptor d{"rp", {}, std::nullopt};
        auto rp = (*enc)->BeginRenderPass(&d);
        ASSERT_TRUE(rp.has_value());
        (*rp)->SetVertexBuffer(0, *buf, 0);
        (*rp)->Draw(3, 1, 0, 0);
        ASSERT_TRUE((*rp)->End().has_value());
        auto cp = (*enc)->BeginComputePass(nullptr);
        (*cp)->Dispatch(1, 1, 1);
        ASSERT_TRUE((*cp)->End().has_value());
        ASSERT_TRUE((*enc)->Finish().has_value());
        (*buf)->Destroy();
        ID<queueMarker> q = hub.RegisterQueue(Queue{{}, "q"});
        ASSERT_TRUE(hub.UnregisterQueue(q).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // One buffer is destroyed per round: 8 threads of 200 rounds give 1600.
  EXPECT_EQ(recorder().Count("DestroyBuffer"), size_t{kThreads * kRounds});
}

// The device is destroyed while other threads create and destroy buffers and record:
// each operation succeeds or reports ErrDeviceDestroyed, and nothing reaches the dead
// device or is destroyed twice (the fake checks both).
TEST_F(EncoderTest, DeviceDestroyedMidway) {
  enc_->Discard();
  constexpr int kThreads = 7;
  // The main thread waits until all seven threads have counted themselves in, so that the device
  // is destroyed while they work and not before they start.
  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++started;
      while (!stop.load()) {
        proxel::BufferDescriptor bd{"b", 64, proxel::BufferUsage::Vertex, false};
        auto buf = device_->CreateBuffer(&bd);
        if (!buf && buf.error() != ErrDeviceDestroyed) ++unexpected;
        auto enc = device_->CreateCommandEncoder("c");
        if (enc) {
          auto cb = (*enc)->Finish();
          if (!cb && cb.error() != ErrDeviceDestroyed) ++unexpected;
          // Gives the recording back after a failed Finish. With the device gone this makes no HAL
          // call and only closes the encoder.
          if (!cb) (*enc)->Discard();
        } else if (enc.error() != ErrDeviceDestroyed) {
          ++unexpected;
        }
        if (buf) (*buf)->Destroy();
        // Destroy can land between the two creations, so one may succeed and the other fail in the
        // same round. The thread leaves once both fail.
        if (!buf && !enc) break;
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  device_->Destroy();
  // Leaves the threads a moment to run against the destroyed device before they are told to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(recorder().Count("Device.Destroy"), 1u);
}

}  // namespace
}  // namespace strova::core
