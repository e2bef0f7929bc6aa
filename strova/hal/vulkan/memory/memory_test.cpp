/*
 * Checks the buddy allocator's arithmetic on its own, then the GPU memory allocator that hands out
 * pieces of device memory, all without a Vulkan device. The fixture puts fake allocate and free
 * functions in the command table, so a test can read how much device memory was asked for and make
 * a request fail. Requests go through Make and Req, and the results are compared with the
 * allocator's own counters and with the fakes' records. The fakes keep their state in static
 * members, so SetUp has to clear it before a test, and TearDown destroys the allocator before it
 * looks for leaks.
 */
#include <set>

#include <gtest/gtest.h>

#include "strova/hal/vulkan/memory/allocator.h"
#include "strova/hal/vulkan/memory/buddy.h"

namespace strova::hal::vulkan::memory {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// 64 MiB is 2^26 and the smallest piece is 2^8, so the whole block has order 26 - 8 = 18. Taking
// one smallest piece halves the block 18 times, and giving it back has to undo all 18 splits.
TEST(BuddyTest, OneSmallPieceSplitsAndMergesTheWholeBlock) {
  auto b = NewBuddyAllocator(64 * kMiB, 256);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->MaxOrder(), 18u);
  auto piece = b->Alloc(256);
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->Offset, 0u);
  EXPECT_EQ(b->Stats().SplitCount, 18u);
  // Each split keeps the left half and frees the right one, so one piece is free per order, at the
  // offset equal to its size: 256 for order 0, up to 32 MiB for order 17.
  for (uint32_t k = 0; k < 18; ++k) EXPECT_EQ(b->FreeOffsets(k), std::set<uint64_t>{256ull << k}) << k;
  EXPECT_TRUE(b->FreeOffsets(18).empty());

  ASSERT_TRUE(b->Free(*piece).has_value());
  EXPECT_EQ(b->Stats().MergeCount, 18u);
  EXPECT_EQ(b->FreeOffsets(18), std::set<uint64_t>{0});
  // Counters alone would not prove the merge; a request for all 64 MiB succeeds only if the block
  // is whole again.
  auto whole = b->Alloc(64 * kMiB);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Offset, 0u);
  EXPECT_EQ(whole->order, 18u);
}

TEST(BuddyTest, RoundsToPowersOfTwoAlignedToTheirSize) {
  auto b = NewBuddyAllocator(1 << 16, 256);
  ASSERT_TRUE(b.has_value());
  // Takes a smallest piece first, so that the 512-byte request below cannot simply start at offset
  // 0 and has to show its alignment.
  ASSERT_TRUE(b->Alloc(256).has_value());
  auto p = b->Alloc(300);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Size, 512u);
  EXPECT_EQ(p->Offset % 512, 0u);
  // A request below the minimum is raised to it: 1 byte takes 256.
  auto q = b->Alloc(1);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Size, 256u);
}

TEST(BuddyTest, Errors) {
  // In turn: a block size that is no power of two, a minimum larger than the block, and a minimum
  // of zero.
  EXPECT_EQ(NewBuddyAllocator(3, 1).error(), ErrInvalidConfig);
  EXPECT_EQ(NewBuddyAllocator(256, 512).error(), ErrInvalidConfig);
  EXPECT_EQ(NewBuddyAllocator(1024, 0).error(), ErrInvalidConfig);
  auto b = NewBuddyAllocator(1024, 256);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Alloc(0).error(), ErrInvalidSize);
  // One byte over the block size is a bad size, not a lack of memory; the request for 256 below
  // fits in principle and fails only because the block is taken.
  EXPECT_EQ(b->Alloc(1025).error(), ErrInvalidSize);
  auto whole = b->Alloc(1024);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(b->Alloc(256).error(), ErrOutOfMemory);
  ASSERT_TRUE(b->Free(*whole).has_value());
  EXPECT_EQ(b->Free(*whole).error(), ErrDoubleFree);
  // The copy still says Size 1024 but claims order 0. Free succeeds with it at the end, which
  // shows that a piece is recognised by offset and order and that Size is not checked.
  BuddyBlock wrong_order = *whole;
  wrong_order.order = 0;
  ASSERT_TRUE(b->Alloc(256).has_value());  // offset 0 live at order 0
  // The offset is live but at order 0, so a claim of order 1 is refused and must leave the live
  // piece in place for the next line.
  EXPECT_EQ(b->Free(BuddyBlock{.Offset = 0, .Size = 512, .order = 1}).error(), ErrDoubleFree);
  EXPECT_TRUE(b->Free(wrong_order).has_value());
}

// Device memory calls go to these fakes: every allocation gets a fresh handle, and a
// result other than Success can be injected.
struct FakeMemory {
  // Stays in force until changed, so an injected failure hits every later allocation of the test;
  // SetUp puts Success back.
  static inline vk::Result next_result = vk::Success;
  // Not reset by SetUp, so handles stay unique across tests. It starts at 1 because 0 is Vulkan's
  // null handle.
  static inline uint64_t next_handle = 1;
  static inline std::set<vk::DeviceMemory> live;
  static inline std::vector<uint64_t> sizes;
  static inline std::vector<uint32_t> types;

  static vk::Result Allocate(vk::Device, const vk::MemoryAllocateInfo* info, const vk::AllocationCallbacks*,
                             vk::DeviceMemory* memory) {
    // Leaves before any record is made, so a refused request shows up neither in live nor in
    // sizes.
    if (next_result != vk::Success) return next_result;
    *memory = next_handle++;
    live.insert(*memory);
    sizes.push_back(info->AllocationSize);
    types.push_back(info->MemoryTypeIndex);
    return vk::Success;
  }
  static void Free(vk::Device, vk::DeviceMemory memory, const vk::AllocationCallbacks*) {
    // erase returns 0 for a handle that was never given out or is already freed, so this catches
    // both.
    EXPECT_EQ(live.erase(memory), 1u) << "freed unknown memory " << memory;
  }
};

class GpuAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeMemory::next_result = vk::Success;
    FakeMemory::live.clear();
    FakeMemory::sizes.clear();
    FakeMemory::types.clear();
    // The command table holds untyped function pointers, hence the casts; the fakes must keep the
    // exact signatures of the Vulkan functions they stand for.
    cmds_.vkAllocateMemory = reinterpret_cast<vk::VoidFunction>(&FakeMemory::Allocate);
    cmds_.vkFreeMemory = reinterpret_cast<vk::VoidFunction>(&FakeMemory::Free);
  }
  void TearDown() override {
    // The allocator has to go first, as its destruction gives back the pool blocks it still keeps;
    // checked earlier, those would count as leaks.
    alloc_.reset();
    EXPECT_TRUE(FakeMemory::live.empty()) << "device memory leaked";
  }

  // Replaces the fixture's allocator, which destroys the one before, so a reference from an
  // earlier call must not be used after the next.
  GpuAllocator& Make(AllocatorConfig config = {}, DeviceMemoryProperties props = DefaultProps()) {
    auto a = NewGpuAllocator(1, &cmds_, std::move(props), config);
    EXPECT_TRUE(a.has_value());
    alloc_ = std::move(*a);
    return *alloc_;
  }

  // Type 0 is device local, 1 host visible, 2 host visible and coherent, 3 protected. No type is
  // cached, which the download case of MemoryTypeSelection depends on.
  static DeviceMemoryProperties DefaultProps() {
    return {.MemoryTypes = {{vk::MemoryPropertyDeviceLocalBit, 0},
                            {vk::MemoryPropertyHostVisibleBit, 0},
                            {vk::MemoryPropertyHostVisibleBit | vk::MemoryPropertyHostCoherentBit, 0},
                            {vk::MemoryPropertyProtectedBit | vk::MemoryPropertyDeviceLocalBit, 0}},
            .MemoryHeaps = {{1ull << 32, vk::MemoryHeapDeviceLocalBit}}};
  }

  static AllocationRequest Req(uint64_t size, uint64_t alignment = 4, UsageFlags usage = UsageFastDeviceAccess) {
    // 0xF permits all four types of DefaultProps, so the choice is left to the usage flags.
    return {.Size = size, .Alignment = alignment, .Usage = usage, .MemoryTypeBits = 0xF};
  }

  vk::Commands cmds_;
  std::unique_ptr<GpuAllocator> alloc_;
};

TEST_F(GpuAllocatorTest, RoundingPoolingAndDedicatedThreshold) {
  GpuAllocator& a = Make();
  auto small = a.Alloc(Req(300));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Size, 512u);
  EXPECT_EQ(small->Offset % 512, 0u);
  EXPECT_FALSE(small->dedicated);
  EXPECT_EQ(small->memoryTypeIndex, 0u);
  ASSERT_EQ(FakeMemory::sizes, std::vector<uint64_t>{64 * kMiB});

  // Just under the 32 MiB threshold, so it is pooled and rounds up to 32 MiB: exactly the half of
  // the 64 MiB block that the small piece has left free.
  auto second = a.Alloc(Req(32 * kMiB - 256));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->dedicated);
  EXPECT_EQ(second->Size, 32 * kMiB);
  EXPECT_EQ(second->Memory, small->Memory);
  EXPECT_EQ(FakeMemory::sizes.size(), 1u) << "served from the same block";

  // Exactly 32 MiB already counts as large and gets device memory of its own, with no rounding to
  // a pool block.
  auto big = a.Alloc(Req(32 * kMiB));
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->dedicated);
  EXPECT_EQ(big->Offset, 0u);
  EXPECT_EQ(FakeMemory::sizes.back(), 32 * kMiB);

  EXPECT_EQ(a.Stats().AllocationCount, 3u);
  // One pool block of 64 MiB plus the dedicated 32 MiB. Freeing everything returns only the
  // dedicated part, which leaves 64.
  EXPECT_EQ(a.Stats().TotalAllocated, 96 * kMiB);
  for (const MemoryBlock* b : {&*small, &*second, &*big}) ASSERT_TRUE(a.Free(b).has_value());
  EXPECT_EQ(a.Stats().AllocationCount, 0u);
  EXPECT_EQ(a.Stats().TotalUsed, 0u);
  EXPECT_EQ(a.Stats().TotalAllocated, 64 * kMiB) << "pool blocks stay until Destroy";
  a.Destroy();
  EXPECT_TRUE(FakeMemory::live.empty());
  EXPECT_EQ(a.Stats().TotalAllocated, 0u);
}

TEST_F(GpuAllocatorTest, FullPoolFallsBackToDedicated) {
  GpuAllocator& a = Make();
  std::vector<MemoryBlock> blocks;
  // Each request rounds to 32 MiB, so two fill a block and sixteen fill eight blocks, the most
  // this pool takes.
  for (int i = 0; i < 16; ++i) {
    auto b = a.Alloc(Req(32 * kMiB - 256));
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->dedicated);
    blocks.push_back(*b);
  }
  EXPECT_EQ(a.Pool(0).BlockCount, 8u);
  // Far below the threshold, yet dedicated because the pool can neither serve it nor grow. The
  // size is still rounded, 1000 to 1024.
  auto extra = a.Alloc(Req(1000));
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(extra->dedicated);
  EXPECT_EQ(extra->Offset, 0u);
  EXPECT_EQ(extra->Size, 1024u);
  ASSERT_TRUE(a.Free(&*extra).has_value());
  for (const auto& b : blocks) ASSERT_TRUE(a.Free(&b).has_value());
  EXPECT_EQ(a.Stats().AllocationCount, 0u);
}

TEST_F(GpuAllocatorTest, EachPoolKeepsOneEmptyBlock) {
  GpuAllocator& a = Make();
  std::vector<vk::DeviceMemory> released;
  a.SetReleaseHook([&](vk::DeviceMemory m) { released.push_back(m); });
  // The two halves fill the first block completely, so any further request needs a second one.
  auto first = a.Alloc(Req(32 * kMiB - 256));
  auto second = a.Alloc(Req(32 * kMiB - 256));
  ASSERT_TRUE(first && second);
  // At the first block's edge: a buffer made and let go again and again gets the second
  // block once, which stays while it is the only empty one.
  for (int i = 0; i < 3; ++i) {
    auto edge = a.Alloc(Req(1024));
    ASSERT_TRUE(edge.has_value());
    EXPECT_NE(edge->Memory, first->Memory);
    ASSERT_TRUE(a.Free(&*edge).has_value());
  }
  EXPECT_EQ(FakeMemory::sizes.size(), 2u) << "no block made per request";
  EXPECT_EQ(a.Pool(0).BlockCount, 2u);
  EXPECT_TRUE(released.empty());
  // The first block empties too: one of the two empty blocks goes, with the hook told.
  ASSERT_TRUE(a.Free(&*first).has_value());
  ASSERT_TRUE(a.Free(&*second).has_value());
  EXPECT_EQ(a.Pool(0).BlockCount, 1u);
  EXPECT_EQ(a.Stats().TotalAllocated, 64 * kMiB);
  // The block that has just become empty is the one released; the second block, empty since the
  // loop, stays as the spare.
  EXPECT_EQ(released, std::vector<vk::DeviceMemory>{first->Memory});
  EXPECT_EQ(FakeMemory::live.size(), 1u);
  // Dedicated memory goes at once, the hook told first.
  auto big = a.Alloc(Req(40 * kMiB));
  ASSERT_TRUE(big.has_value());
  ASSERT_TRUE(a.Free(&*big).has_value());
  EXPECT_EQ(released.back(), big->Memory);
}

TEST_F(GpuAllocatorTest, FreeErrors) {
  GpuAllocator& a = Make();
  EXPECT_EQ(a.Free(nullptr).error(), ErrInvalidBlock);
  auto pooled = a.Alloc(Req(256));
  auto dedicated = a.Alloc(Req(40 * kMiB));
  ASSERT_TRUE(pooled && dedicated);
  ASSERT_TRUE(a.Free(&*pooled).has_value());
  // The pool block is still there as the spare, so the second free reaches the buddy allocator and
  // its error comes through unchanged.
  EXPECT_EQ(a.Free(&*pooled).error().Message(), "buddy: double free or invalid block");
  ASSERT_TRUE(a.Free(&*dedicated).has_value());
  // Dedicated memory is gone after the first free, so here the allocator itself no longer knows
  // the block.
  EXPECT_EQ(a.Free(&*dedicated).error().Message(), "allocator: invalid memory block");
  MemoryBlock foreign{.Memory = 999, .buddyBlock = BuddyBlock{}};
  EXPECT_EQ(a.Free(&foreign).error(), ErrInvalidBlock);
  // Beyond the four memory types, so the index has to be checked before it is used to find a pool.
  foreign.memoryTypeIndex = 77;
  EXPECT_EQ(a.Free(&foreign).error(), ErrInvalidBlock);
  // Refused frees must not lower the count, which would otherwise drop below zero.
  EXPECT_EQ(a.Stats().AllocationCount, 0u);
}

TEST_F(GpuAllocatorTest, MemoryTypeSelection) {
  GpuAllocator& a = Make();
  struct Case {
    const char* name;
    uint32_t bits;
    UsageFlags usage;
    // Empty when the request must fail.
    std::optional<uint32_t> want;
  };
  // Upload passes over type 1 for the coherent type 2, while plain host access takes the first
  // match. Bits 0x8 leave only the protected type and 0x1 only one the host cannot see, so both
  // are refused.
  const Case cases[] = {
      {"upload prefers coherent", 0xF, UsageHostAccess | UsageUpload, 2},
      {"host access takes the first visible", 0xF, UsageHostAccess, 1},
      {"download without cached falls back", 0xF, UsageHostAccess | UsageDownload, 1},
      {"device local", 0xF, UsageFastDeviceAccess, 0},
      {"only protected", 0x8, UsageFastDeviceAccess, std::nullopt},
      {"host visible required", 0x1, UsageHostAccess, std::nullopt},
  };
  for (const Case& c : cases) {
    AllocationRequest r = Req(256, 4, c.usage);
    r.MemoryTypeBits = c.bits;
    auto b = a.Alloc(r);
    if (!c.want) {
      ASSERT_FALSE(b.has_value()) << c.name;
      EXPECT_EQ(b.error().Message(), "allocator: no suitable memory type") << c.name;
      continue;
    }
    ASSERT_TRUE(b.has_value()) << c.name;
    EXPECT_EQ(b->memoryTypeIndex, *c.want) << c.name;
    ASSERT_TRUE(a.Free(&*b).has_value());
  }
}

TEST_F(GpuAllocatorTest, ConfigurationErrors) {
  struct Case {
    AllocatorConfig config;
    const char* want;
  };
  // In the last case both sizes are powers of two, so only the comparison between them can fail.
  const Case cases[] = {
      {{.BlockSize = 3}, "BlockSize must be power of 2: 3"},
      {{.BlockSize = 256, .MinAllocationSize = 0}, "MinAllocationSize must be power of 2: 0"},
      {{.BlockSize = 256, .MinAllocationSize = 512}, "MinAllocationSize (512) > BlockSize (256)"},
  };
  for (const Case& c : cases) {
    auto a = NewGpuAllocator(1, &cmds_, DefaultProps(), c.config);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), c.want);
  }
}

TEST_F(GpuAllocatorTest, RefusedDeviceMemoryIsWrappedAndChangesNothing) {
  GpuAllocator& a = Make();
  FakeMemory::next_result = vk::ErrorOutOfDeviceMemory;
  // 256 bytes goes through a new pool block and 40 MiB through dedicated memory, so both paths
  // meet the refusal.
  for (uint64_t size : {uint64_t{256}, 40 * kMiB}) {
    auto b = a.Alloc(Req(size));
    ASSERT_FALSE(b.has_value());
    // The error is wrapped with the Vulkan result, so it is matched with Is and not by equality.
    EXPECT_TRUE(base::Is(b.error(), ErrAllocationFailed));
    EXPECT_EQ(b.error().Message(), "allocator: allocation failed: vkAllocateMemory returned -2");
  }
  // A failed pool block must not be counted or left behind in the pool.
  EXPECT_EQ(a.Stats().TotalAllocated, 0u);
  EXPECT_EQ(a.Pool(0).BlockCount, 0u);
}

TEST_F(GpuAllocatorTest, LargeGranularitySeparatesImagesFromBuffers) {
  // Without separation a buffer and an optimal image would share one 64 KiB page.
  for (uint64_t granularity : {uint64_t{1}, uint64_t{65536}}) {
    GpuAllocator& a = Make({.BufferImageGranularity = granularity});
    auto buffer = a.Alloc(Req(256));
    AllocationRequest image_req = Req(256);
    image_req.OptimalImage = true;
    auto image = a.Alloc(image_req);
    ASSERT_TRUE(buffer && image);
    // 256 is the smallest piece here: with a granularity up to that, neighbours never share a page
    // and one pool serves both kinds. With 65536, the image comes from the separate pool that
    // Pool(0, true) reports.
    if (granularity > 256) {
      EXPECT_NE(buffer->Memory, image->Memory);
      EXPECT_EQ(a.Pool(0, true).BlockCount, 1u);
    } else {
      EXPECT_EQ(buffer->Memory, image->Memory);
    }
    ASSERT_TRUE(a.Free(&*buffer).has_value());
    ASSERT_TRUE(a.Free(&*image).has_value());
    alloc_.reset();
  }
}

}  // namespace
}  // namespace strova::hal::vulkan::memory
