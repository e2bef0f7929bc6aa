/*
 * Checks identifier packing, index reuse, slot storage and registry errors, then the hub, the
 * tracker and the GPU error texts. Managers, registries and the hub under test are local to their
 * tests, so expected identifiers such as ID(0,1) do not depend on what ran before. The tracker
 * test switches the process-wide debug mode and turns it off again.
 */
#include "strova/core/id.h"

#include <gtest/gtest.h>

#include "strova/core/hub.h"

namespace strova::core {
namespace {

TEST(IDTest, PackingAndText) {
  // 4294967298 is 2^32 + 2: the high half gives epoch 1 and the low half index 2.
  EXPECT_EQ(RawID{4294967298u}.String(), "RawID(2,1)");
  EXPECT_EQ(RawID::Zip(2, 1).value, 4294967298u);
  EXPECT_EQ(RawID::Zip(7, 3).Unzip(), std::make_pair(7u, 3u));
  EXPECT_TRUE(RawID{}.IsZero());
  EXPECT_EQ(NewID<bufferMarker>(0, 1).String(), "ID(0,1)");
  // Index 0 is valid because the first epoch is 1, which keeps the packed value nonzero.
  EXPECT_FALSE(NewID<bufferMarker>(0, 1).IsZero());
}

TEST(IdentityManagerTest, ReusesMostRecentlyReleasedFirst) {
  IdentityManager<bufferMarker> m;
  std::vector<ID<bufferMarker>> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(m.Alloc());
  EXPECT_EQ(ids[0].String(), "ID(0,1)");
  EXPECT_EQ(ids[1].String(), "ID(1,1)");
  m.Release(ids[3]);
  m.Release(ids[5]);
  // The free list is a stack: 5 was released last, so it returns first, with epoch 1 + 1 = 2. Once
  // 3 is taken too, the list is empty and the counter gives 6.
  EXPECT_EQ(m.Alloc().String(), "ID(5,2)");
  EXPECT_EQ(m.Alloc().String(), "ID(3,2)");
  EXPECT_EQ(m.Alloc().String(), "ID(6,1)");
  // Six allocations less two releases plus three allocations leave 7.
  EXPECT_EQ(m.Count(), 7u);
}

// An index whose epoch is exhausted is never handed out again, so no identifier with
// epoch 0 can appear.
TEST(IdentityManagerTest, RetiresIndexInsteadOfWrappingEpoch) {
  IdentityManager<bufferMarker> m;
  m.Release(NewID<bufferMarker>(0, UINT32_MAX));
  m.Release(NewID<bufferMarker>(1, 7));
  EXPECT_EQ(m.Alloc().String(), "ID(1,8)");
  EXPECT_EQ(m.Alloc().String(), "ID(0,1)");  // fresh index, not the retired one re-used
}

struct Item {
  int value = 0;
};

TEST(RegistryTest, LookupErrors) {
  Registry<Item, bufferMarker> r;
  ID<bufferMarker> a = r.Register({1});
  ID<bufferMarker> b = r.Register({2});
  ID<bufferMarker> c = r.Register({3});
  ASSERT_TRUE(r.Unregister(b).has_value());
  EXPECT_EQ(r.Count(), 2u);
  EXPECT_EQ(r.storage().Capacity(), 3u);

  struct Case {
    const char* name;
    ID<bufferMarker> id;
    base::Error want;
  };
  // Three slots exist, so index 3 lies past the end and is not found. Indices 0 and 1 have slots,
  // so an emptied slot and a wrong epoch both report a mismatch.
  const Case cases[] = {
      {"zero", ID<bufferMarker>{}, ErrInvalidID},
      {"never inserted", NewID<bufferMarker>(3, 1), ErrResourceNotFound},
      {"removed slot", b, ErrEpochMismatch},
      {"wrong epoch", NewID<bufferMarker>(0, 2), ErrEpochMismatch},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<Item> got = r.Get(tc.id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), tc.want);
    // A failing GetMut must not run its callback: a still reads 1 below.
    EXPECT_EQ(r.GetMut(tc.id, [](Item& i) { i.value = 99; }).error(), tc.want);
  }
  // A second Unregister fails and must not release the index again: otherwise two
  // later registrations would share index 1.
  EXPECT_EQ(r.Unregister(b).error(), ErrEpochMismatch);
  ID<bufferMarker> d = r.Register({4});
  ID<bufferMarker> e = r.Register({5});
  EXPECT_EQ(d.String(), "ID(1,2)");
  EXPECT_EQ(e.String(), "ID(3,1)");
  EXPECT_EQ(r.Get(a)->value, 1);
  ASSERT_TRUE(r.GetMut(c, [](Item& i) { i.value = 30; }).has_value());
  EXPECT_EQ(r.Get(c)->value, 30);
}

TEST(StorageTest, InsertFarIndexGrowsWithEmptySlots) {
  Storage<Item, bufferMarker> s;
  s.Insert(NewID<bufferMarker>(99, 1), {7});
  // The slots grow to index + 1 = 100; the 99 skipped ones stay invalid, so Len counts 1 and index
  // 5 finds nothing.
  EXPECT_EQ(s.Capacity(), 100u);
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_FALSE(s.Get(NewID<bufferMarker>(5, 1)).has_value());
  EXPECT_EQ(s.Get(NewID<bufferMarker>(99, 1))->value, 7);
  EXPECT_FALSE(s.Remove(NewID<bufferMarker>(99, 2)).has_value());
}

TEST(HubTest, AdaptersDevicesAndQueues) {
  EXPECT_EQ(&GetGlobal(), &GetGlobal());
  EXPECT_EQ(&GetGlobal().Hub(), &GetGlobal().Hub());

  std::unique_ptr<Hub> hub = NewHub();
  ID<adapterMarker> a = hub->RegisterAdapter(Adapter{});
  ID<deviceMarker> d = hub->RegisterDevice(Device{});
  EXPECT_EQ(a.String(), "ID(0,1)");
  // Each kind has its own identity manager, so both start at ID(0,1); the marker type keeps them
  // apart.
  EXPECT_EQ(d.String(), "ID(0,1)");
  EXPECT_EQ(hub->GetAdapter(ID<adapterMarker>{}).error(), ErrInvalidID);
  ASSERT_TRUE(hub->UnregisterAdapter(a).has_value());
  EXPECT_EQ(hub->GetAdapter(a).error(), ErrEpochMismatch);

  ID<queueMarker> q = hub->RegisterQueue(Queue{{}, "q"});
  ASSERT_TRUE(hub->UpdateQueue(q, Queue{d, "q2"}).has_value());
  EXPECT_EQ(hub->GetQueue(q)->Device, d);
  ASSERT_TRUE(hub->UnregisterQueue(q).has_value());
  EXPECT_EQ(hub->UpdateQueue(q, Queue{d, "x"}).error(), ErrEpochMismatch);
}

TEST(TrackerTest, OnlyInDebugMode) {
  trackResource(0x1000, "Buffer");
  EXPECT_TRUE(TrackedResources().empty());
  SetDebugMode(true);
  trackResource(0x1000, "Buffer");
  trackResource(0, "Buffer");
  // Address 0 leaves no entry, so only 0x1000 counts.
  EXPECT_EQ(TrackedResources().size(), 1u);
  untrackResource(0x1000);
  SetDebugMode(false);
  EXPECT_TRUE(TrackedResources().empty());
}

TEST(GPUErrorTest, Texts) {
  EXPECT_EQ(ToString(ErrorFilter::OutOfMemory), "OutOfMemory");
  EXPECT_EQ(ToString(static_cast<ErrorFilter>(7)), "ErrorFilter(7)");
  EXPECT_EQ(base::MakeError<GPUError>(ErrorFilter::Validation, "bad").Message(),
            "GPU Validation error: bad");
}

}  // namespace
}  // namespace strova::core
