#include "orvane/internal/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace orvane::thread {
namespace {

TEST(Thread, RunsFunctionsInOrderOnItsOwnThread) {
  auto t = New();
  std::vector<int> order;
  std::thread::id seen;
  for (int i = 0; i < 20; ++i) {
    t->CallVoid([&, i] {
      order.push_back(i);
      seen = std::this_thread::get_id();
    });
  }
  EXPECT_EQ(order.size(), 20u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(seen, t->ID());
  EXPECT_NE(seen, std::this_thread::get_id());
}

TEST(Thread, NothingRunsAfterStop) {
  auto t = New();
  t->Stop();
  t->Stop();
  bool ran = false;
  t->CallVoid([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(t->Running());
}

// The last owner may let the thread go on the thread itself (a program that calls exit()
// there destroys its global App there): it cannot join itself, and used to end the process
// with a deadlock error.
TEST(Thread, CanBeDestroyedOnItself) {
  std::unique_ptr<Thread> t = New();
  Thread* raw = t.get();
  raw->CallVoid([&] { t.reset(); });
  EXPECT_EQ(t, nullptr);
}

// A caller can stop waiting for a function that does not return; the function still runs
// to its end on the render thread, and a thread abandoned while busy is not joined.
TEST(Thread, AWaitCanBeGivenUpAndTheBusyThreadAbandoned) {
  auto t = New();
  int slices = 0;
  EXPECT_TRUE(t->CallVoidWhile([] {}, std::chrono::milliseconds(1), [&] { return ++slices < 1000; }));

  auto release = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  slices = 0;
  const bool finished = t->CallVoidWhile(
      [release, ran, gate = release->get_future().share()] {
        gate.wait();
        ran->store(true);
      },
      std::chrono::milliseconds(1), [&] { return ++slices < 3; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(slices, 3);
  EXPECT_FALSE(ran->load());
  t->Abandon();
  t->Stop();  // returns although the function still waits
  release->set_value();
  for (int i = 0; i < 1000 && !ran->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran->load());
}

TEST(RenderLoop, TheLastResizeWinsOnce) {
  RenderLoop loop(New());
  EXPECT_FALSE(loop.ConsumePendingResize().has_value());
  loop.RequestResize(640, 480);
  loop.RequestResize(800, 600);
  auto r = loop.ConsumePendingResize();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::make_pair(800u, 600u));
  EXPECT_FALSE(loop.ConsumePendingResize().has_value());
  loop.Stop();
}

TEST(ThreadDeathTest, AFailureOnTheRenderThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto t = New();
        t->CallVoid([] { throw std::runtime_error("device exploded"); });
      },
      ::testing::ExitedWithCode(1), "orvane: render thread: device exploded");
}

}  // namespace
}  // namespace orvane::thread
