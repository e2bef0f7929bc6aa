/*
 * Tests devices, buffers, the snatch lock and device registration against a backend that records
 * its calls. Most tests act on a device from OpenDevice and then read the recorder's calls or
 * counts, clearing them first where setup calls would get in the way. The snatch lock links the
 * tests: raw handles are read under a shared guard, while destruction needs the exclusive hold and
 * so waits for readers. The last test goes through an instance and the global hub instead, and
 * checks records and error texts rather than recorded calls.
 */
#include "strova/core/device.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strova/core/errors.h"
#include "strova/core/hub.h"
#include "strova/core/instance.h"
#include "strova/core/test_device.h"

namespace strova::core {
namespace {

using hal::testing::FakeOp;
using proxel::BufferUsage;

// All steps run on one thread, so a shared hold still in place at lock.Write() would hang the test
// rather than fail an expectation.
TEST(SnatchTest, SnatchOnceAndGuardsReleaseOnce) {
  SnatchLock lock;
  auto holder = NewSnatchable(std::make_shared<int>(5));
  {
    SnatchGuard g = lock.Read();
    EXPECT_EQ(*holder->Get(g), 5);
    g.Release();
    g.Release();  // harmless
    EXPECT_TRUE(g.released());
  }
  ExclusiveSnatchGuard w = lock.Write();
  EXPECT_EQ(*holder->Snatch(w), 5);
  // The value can be taken only once: a second Snatch yields null, and so does a later Get under a
  // shared guard.
  EXPECT_EQ(holder->Snatch(w), nullptr);
  w.Release();
  w.Release();
  SnatchGuard g = lock.Read();  // would deadlock if a release had been lost
  EXPECT_EQ(holder->Get(g), nullptr);
}

class DeviceTest : public CoreTest {};

TEST_F(DeviceTest, BufferSizesAndChunks) {
  auto dev = OpenDevice();
  struct Case {
    uint64_t size;
    uint64_t hal_size;
    size_t chunks;
  };
  // The backend gets the size rounded up to a multiple of 4, while size() keeps the requested one:
  // 1 becomes 4 and 4097 becomes 4100. Chunks are 4096 bytes, so 4097 bytes need a second one.
  for (Case c : {Case{1, 4, 1}, Case{4096, 4096, 1}, Case{4097, 4100, 2}}) {
    // Cleared on each pass so that Calls().at(0) is this pass's creation and not an earlier one.
    recorder().ClearCalls();
    proxel::BufferDescriptor d{"b", c.size, BufferUsage::CopyDst, false};
    auto buf = dev->CreateBuffer(&d);
    ASSERT_TRUE(buf.has_value()) << buf.error().Message();
    EXPECT_EQ((*buf)->size(), c.size);
    EXPECT_EQ((*buf)->initTracker().ChunkCount(), c.chunks);
    EXPECT_EQ(recorder().Calls().at(0), fmt::format("CreateBuffer label=b size={} usage=8", c.hal_size));
  }

  // 10000 bytes span chunks 0 to 2, the last holding only 1808 bytes. A buffer mapped at creation
  // must count as initialized right to that partial chunk.
  proxel::BufferDescriptor mapped{"m", 10000, BufferUsage::MapWrite, true};
  auto buf = dev->CreateBuffer(&mapped);
  ASSERT_TRUE(buf.has_value());
  EXPECT_EQ((*buf)->mapState(), BufferMapState::Mapped);
  EXPECT_TRUE((*buf)->initTracker().IsInitialized(2));

  BufferInitTracker t(8192);
  // Offset 9000 lies past the 8192 tracked bytes, so the mark must change nothing.
  t.MarkInitialized(9000, 10);
  EXPECT_FALSE(t.IsInitialized(0) || t.IsInitialized(1));
  // Bytes 4095 and 4096 are the last of chunk 0 and the first of chunk 1, so two bytes are enough
  // to mark both.
  t.MarkInitialized(4095, 2);
  EXPECT_TRUE(t.IsInitialized(0) && t.IsInitialized(1));
  t.MarkInitialized(UINT64_MAX - 1, 10);  // must not wrap into chunk 0

  // Trackers of up to 64 chunks keep their bits in place, bigger ones apart: marks land
  // on exactly the chunks they touch on both sides of that line.
  struct Mark {
    uint64_t chunks;  // of the tracker
    uint64_t offset, size;
    size_t first, last;  // chunks marked: first..last-1
  };
  const uint64_t C = BufferInitTracker::kChunkSize;
  // The cases include a mark running past the end (63 * C plus 5 * C in 64 chunks), which is cut
  // off at chunk 63, one of two bytes from 5 * C - 1, which touches chunks 4 and 5, and one of
  // zero length, which marks nothing.
  for (Mark m : {Mark{64, 0, 64 * C, 0, 64}, Mark{64, 63 * C, 5 * C, 63, 64}, Mark{64, 5 * C - 1, 2, 4, 6},
                 Mark{65, 63 * C, C + 1, 63, 65}, Mark{200, 70 * C, 1, 70, 71}, Mark{1, 0, 0, 0, 0}}) {
    BufferInitTracker m_t(m.chunks * C);
    ASSERT_EQ(m_t.ChunkCount(), m.chunks);
    m_t.MarkInitialized(m.offset, m.size);
    // The loop goes one index past the last chunk, which must read as not initialized.
    for (size_t i = 0; i <= m.chunks; ++i) {
      EXPECT_EQ(m_t.IsInitialized(i), i >= m.first && i < m.last)
          << m.chunks << " chunks, mark at " << m.offset << "+" << m.size << ", chunk " << i;
    }
  }
}

// Each rejection is checked for its kind, its exact text, the absence of a wrapped cause and the
// absence of a backend call.
TEST_F(DeviceTest, RejectedBuffersNeverReachTheBackend) {
  // With the limit at UINT64_MAX, a size of UINT64_MAX - 1 passes a plain comparison, so the
  // "wrapping size" case can be refused only because its rounded size does not fit.
  proxel::Limits huge = proxel::DefaultLimits();
  huge.MaxBufferSize = UINT64_MAX;
  struct Case {
    const char* name;
    proxel::Limits limits;
    std::optional<proxel::BufferDescriptor> desc;
    CreateBufferErrorKind kind;
    std::string text;
  };
  const proxel::Limits def = proxel::DefaultLimits();
  // A null descriptor is reported as empty usage, not as zero size. The "too big" size is one byte
  // above the default limit of 268435456.
  const Case cases[] = {
      {"nil", def, std::nullopt, CreateBufferErrorKind::EmptyUsage,
       "buffer \"<unnamed>\": usage must not be empty"},
      {"zero size", def, proxel::BufferDescriptor{"z", 0, BufferUsage::Vertex, false},
       CreateBufferErrorKind::ZeroSize, "buffer \"z\": size must be greater than 0"},
      {"too big", def, proxel::BufferDescriptor{"", 268435457, BufferUsage::Vertex, false},
       CreateBufferErrorKind::MaxBufferSize,
       "buffer \"<unnamed>\": size 268435457 exceeds maximum 268435456"},
      {"zero limit", proxel::Limits{}, proxel::BufferDescriptor{"", 1, BufferUsage::Vertex, false},
       CreateBufferErrorKind::MaxBufferSize, "buffer \"<unnamed>\": size 1 exceeds maximum 0"},
      // Rounding this size up to 4 would wrap to 0.
      {"wrapping size", huge,
       proxel::BufferDescriptor{"w", UINT64_MAX - 1, BufferUsage::Vertex, false},
       CreateBufferErrorKind::MaxBufferSize,
       "buffer \"w\": size 18446744073709551614 exceeds maximum 18446744073709551615"},
      {"empty usage", def, proxel::BufferDescriptor{"u", 4, BufferUsage::None, false},
       CreateBufferErrorKind::EmptyUsage, "buffer \"u\": usage must not be empty"},
      {"unknown usage", def, proxel::BufferDescriptor{"u", 4, BufferUsage{1024}, false},
       CreateBufferErrorKind::InvalidUsage, "buffer \"u\": contains invalid usage flags"},
      {"map read and write", def,
       proxel::BufferDescriptor{"u", 4, BufferUsage::MapRead | BufferUsage::MapWrite, false},
       CreateBufferErrorKind::MapReadWriteExclusive,
       "buffer \"u\": MAP_READ and MAP_WRITE are mutually exclusive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits are given when a device is opened, so each case opens its own, and the calls recorded
    // by that are dropped.
    auto dev = OpenDevice(c.limits);
    recorder().ClearCalls();
    // An empty optional stands for passing no descriptor at all.
    auto got = dev->CreateBuffer(c.desc ? &*c.desc : nullptr);
    ASSERT_FALSE(got.has_value());
    const auto* e = base::As<CreateBufferError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, c.kind);
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_FALSE(e->Unwrap().has_value());
    EXPECT_EQ(recorder().Count("CreateBuffer"), 0u);
  }
}

// A backend failure keeps its cause: the message embeds its text, base::Is finds it through the
// record, and Unwrap returns it directly.
TEST_F(DeviceTest, BackendFailureIsWrappedCause) {
  auto dev = OpenDevice();
  recorder().SetFailure(FakeOp::CreateBuffer, hal::ErrDeviceOutOfMemory);
  proxel::BufferDescriptor d{"b", 16, BufferUsage::Uniform, false};
  auto got = dev->CreateBuffer(&d);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "buffer \"b\": HAL error: hal: device out of memory");
  EXPECT_TRUE(base::Is(got.error(), hal::ErrDeviceOutOfMemory));
  EXPECT_EQ(base::As<CreateBufferError>(got.error())->Unwrap(), hal::ErrDeviceOutOfMemory);
}

// Covers both orders of destruction: a buffer destroyed before its device reaches the backend once
// however often Destroy is called, and one destroyed after it does not reach the backend.
TEST_F(DeviceTest, DestroyOrderAndRepeats) {
  auto dev = OpenDevice();
  proxel::BufferDescriptor d{"b", 16, BufferUsage::Vertex, false};
  auto a = *dev->CreateBuffer(&d);
  auto b = *dev->CreateBuffer(&d);
  a->Destroy();
  a->Destroy();
  EXPECT_EQ(recorder().Count("DestroyBuffer"), 1u);
  {
    // The guard has its own scope because dev->Destroy() below waits for readers; a shared hold
    // kept on this thread would block it for good.
    SnatchGuard g = dev->SnatchLock()->Read();
    EXPECT_EQ(a->Raw(g), nullptr);
    EXPECT_NE(b->Raw(g), nullptr);
  }

  dev->Destroy();
  dev->Destroy();
  EXPECT_EQ(recorder().Count("Device.Destroy"), 1u);
  EXPECT_FALSE(dev->IsValid());
  b->Destroy();  // its device is gone: the backend is not called
  EXPECT_EQ(recorder().Count("DestroyBuffer"), 1u);
  // Cleared so that the empty list at the end shows that the refused creations made no backend
  // call.
  recorder().ClearCalls();
  EXPECT_EQ(dev->CreateBuffer(&d).error(), ErrDeviceDestroyed);
  EXPECT_EQ(dev->CreateCommandEncoder("e").error(), ErrDeviceDestroyed);
  EXPECT_TRUE(recorder().Calls().empty());
}

// The device is destroyed while a buffer's destroy is on its way to the exclusive hold:
// the buffer must not reach the destroyed device.
TEST_F(DeviceTest, BufferDestroyRacingDeviceDestroy) {
  auto dev = OpenDevice();
  proxel::BufferDescriptor d{"b", 16, BufferUsage::Vertex, false};
  auto buf = *dev->CreateBuffer(&d);
  // The hook runs inside buf->Destroy() on this same thread, which makes the race happen every
  // time without a second thread.
  detail::SetDestroyWindowHookForTesting([&] { dev->Destroy(); });
  buf->Destroy();
  // The hook captures dev by reference, so it must be removed before this test's locals go away.
  detail::SetDestroyWindowHookForTesting(nullptr);
  EXPECT_EQ(recorder().Count("DestroyBuffer"), 0u);
}

TEST_F(DeviceTest, DestroyFamilyDestroysOnce) {
  auto dev = OpenDevice();
  hal::TextureDescriptor td;
  td.Label = "t";
  SnatchGuard g = dev->SnatchLock()->Read();
  auto hal_dev = dev->Raw(g);
  // The guard is needed only to fetch the raw device. hal_dev is used after the release, which
  // works because nothing here destroys the device in the meantime.
  g.Release();
  Texture tex(*hal_dev->CreateTexture(&td), dev, "t");
  hal::SamplerDescriptor sd;
  sd.Label = "s";
  Sampler sampler(*hal_dev->CreateSampler(&sd), dev, "s");
  tex.Destroy();
  tex.Destroy();
  sampler.Destroy();
  EXPECT_EQ(recorder().Count("DestroyTexture"), 1u);
  EXPECT_EQ(recorder().Count("DestroySampler"), 1u);
}

TEST_F(DeviceTest, DeviceDestroyWaitsForReaders) {
  auto dev = OpenDevice();
  SnatchGuard g = dev->SnatchLock()->Read();
  std::atomic<bool> done{false};
  std::thread t([&] {
    dev->Destroy();
    done = true;
  });
  // Gives the thread time to reach its wait. A slow thread cannot fail the check, since done stays
  // false until Destroy returns, and that cannot happen while g is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_NE(dev->Raw(g), nullptr);
  // Must come before the join, or this thread would wait for t while t waits for the guard.
  g.Release();
  t.join();
  EXPECT_EQ(recorder().Count("Device.Destroy"), 1u);
}

// Creating a device from an adapter ID registers a device and a queue that refer to each other by
// ID, the queue's label being derived from the device's.
TEST_F(DeviceTest, CreateRegisteredDevice) {
  UseBackends({});
  auto inst = NewInstance(nullptr);  // mock adapter only
  ID<adapterMarker> adapter = inst->Adapters().at(0);

  proxel::DeviceDescriptor desc = proxel::DefaultDeviceDescriptor();
  desc.Label = "main";
  base::Result<ID<deviceMarker>> id = CreateDevice(adapter, &desc);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  Hub& hub = GetGlobal().Hub();
  base::Result<Device> rec = hub.GetDevice(*id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->IsValid());  // HAL-less devices count as destroyed
  base::Result<Queue> q = hub.GetQueue(rec->Queue);
  EXPECT_EQ(q->Label, "main Queue");
  EXPECT_EQ(q->Device, *id);

  // One above what the adapter offers; the same descriptor was accepted just before, so the limit
  // is the sole reason for the refusal.
  desc.RequiredLimits.MaxBufferSize += 1;
  EXPECT_EQ(CreateDevice(adapter, &desc).error().Message(),
            "required limit MaxBufferSize of 268435457 exceeds the adapter's 268435456");
  // The limits are put back so that the missing feature is what gets reported.
  desc.RequiredLimits = proxel::DefaultLimits();
  desc.RequiredFeatures = {proxel::Feature::ShaderF16};
  EXPECT_EQ(CreateDevice(adapter, &desc).error().Message(),
            "adapter does not support required feature: ShaderF16");
  // Destroying the instance retires its adapter IDs, so the ID kept from before is recognised as
  // stale by its epoch, and that cause stays reachable under the "invalid adapter" text.
  inst->Destroy();
  base::Result<ID<deviceMarker>> gone = CreateDevice(adapter, nullptr);
  EXPECT_EQ(gone.error().Message(), "invalid adapter: epoch mismatch: resource was recycled");
  EXPECT_TRUE(base::Is(gone.error(), ErrEpochMismatch));
}

}  // namespace
}  // namespace strova::core
