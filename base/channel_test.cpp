/*
 * Runs Channel from real threads and from one thread alone, checking that no item is lost or
 * repeated and that closing still lets queued items out.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ChannelTest, DeliversEveryItemExactlyOnceUnderConcurrency) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 4;
  constexpr int kPerSender = 5000;
  // Capacity 3 against 20000 items makes it likely that senders run into the full-queue wait.
  Channel<int> ch(3);
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);

  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (auto v = ch.Receive()) seen[*v].fetch_add(1);
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Sender 2 sends 10000 to 14999, so every value is its own index in seen.
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.Send(s * kPerSender + i));
    });
  }
  // Close must wait for the senders, or a blocked Send would return false. The receivers end only
  // after Close, so they are joined last.
  for (auto& t : senders) t.join();
  ch.Close();
  for (auto& t : receivers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(ChannelTest, TrySendTimeoutAndClose) {
  Channel<std::string> ch(1);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_FALSE(ch.TrySend("b"));  // full
  EXPECT_EQ(ch.ReceiveFor(std::chrono::milliseconds(1)), "a");
  EXPECT_EQ(ch.ReceiveFor(std::chrono::milliseconds(5)), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  ASSERT_TRUE(ch.Send("queued"));
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.Send("late"));
  EXPECT_FALSE(ch.TrySend("late"));
  EXPECT_EQ(ch.Receive(), "queued");  // drained after close
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, CloseWakesBlockedSender) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread sender([&] { EXPECT_FALSE(ch.Send(2)); });
  // The sleep only makes the blocked case likely: whether Send(2) starts before or after Close,
  // the one slot stays taken and it returns false.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ch.Close();
  sender.join();
}

TEST(ChannelTest, ZeroCapacityPanics) { EXPECT_THROW(Channel<int>(0), PanicError); }

}  // namespace
}  // namespace base
