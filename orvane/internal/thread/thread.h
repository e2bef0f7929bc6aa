// The render thread: one dedicated thread that runs functions handed to it one at a
// time, each caller waiting until its function has run, so that thread-bound graphics
// contexts stay on one thread and GPU work never interleaves with window polling.
//
//   auto t = thread::New();
//   t->CallVoid([&] { renderer.Frame(); });   // runs on the render thread; waits
//   t->Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/channel.h"

namespace orvane::thread {

class Thread {
 public:
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs f on the render thread and waits for it; after Stop, returns without running.
  // A failure escaping f ends the process (see the implementation).
  void CallVoid(std::function<void()> f);
  // Runs f on the render thread and waits for it in slices of `slice`, asking keepWaiting
  // (on the calling thread) after each slice whether to go on. Returns true once f has run
  // (or was not run because the thread stopped), false when keepWaiting gave up first; f
  // then still runs to its end later, so it must own what it touches.
  bool CallVoidWhile(std::function<void()> f, std::chrono::milliseconds slice,
                     const std::function<bool()>& keepWaiting);
  // Idempotent; functions already queued may or may not run. A thread that is still busy
  // after Abandon is left to run on its own instead of being joined.
  void Stop();
  // Gives up on a thread stuck in a function that will not return: Stop no longer waits
  // for it.
  void Abandon() { abandoned_.store(true); }
  bool Running() const { return running_.load(); }
  std::thread::id ID() const { return id_; }

  // What the thread shares with whoever stops it at exit (see StopThreadsAtExit).
  struct Ending {
    std::atomic<bool> stop{false};  // run no further function
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;  // the thread's loop has returned
  };

 private:
  friend std::unique_ptr<Thread> New();
  friend void StopThreadsAtExit();
  Thread();

  // Shared with the thread itself, which may outlive this object once abandoned.
  std::shared_ptr<base::Channel<std::function<void()>>> funcs_ =
      std::make_shared<base::Channel<std::function<void()>>>(16);
  std::atomic<bool> running_{true};
  std::atomic<bool> abandoned_{false};
  std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
  std::thread::id id_;
  std::jthread thread_;
};

// Starts the thread; returns once it runs.
std::unique_ptr<Thread> New();

// Registers an exit handler that, when a program calls exit() on another thread while
// render threads run, lets each finish the function it is running (waiting up to
// kExitWait for it) and run no other, before the handlers and static destructors
// registered earlier (the GPU objects' release among them) take away what it uses. Call
// it after the objects the threads draw with were made.
void StopThreadsAtExit();
inline constexpr std::chrono::milliseconds kExitWait{2000};

class RenderLoop {
 public:
  explicit RenderLoop(std::unique_ptr<Thread> t) : renderThread_(std::move(t)) {}
  void RunOnRenderThreadVoid(std::function<void()> f) { renderThread_->CallVoid(std::move(f)); }
  bool RunOnRenderThreadWhile(std::function<void()> f, std::chrono::milliseconds slice,
                              const std::function<bool()>& keepWaiting) {
    return renderThread_->CallVoidWhile(std::move(f), slice, keepWaiting);
  }
  // Main thread: size first, flag last.
  void RequestResize(uint32_t width, uint32_t height);
  // Render thread: the size stored before the flag, once.
  std::optional<std::pair<uint32_t, uint32_t>> ConsumePendingResize();
  void Stop() {
    if (renderThread_ != nullptr) renderThread_->Stop();
  }
  Thread& thread() { return *renderThread_; }

 private:
  std::unique_ptr<Thread> renderThread_;
  std::atomic<uint32_t> pendingWidth_{0}, pendingHeight_{0};
  std::atomic<bool> resizePending_{false};
};

inline std::unique_ptr<RenderLoop> NewRenderLoop(std::unique_ptr<Thread> t) {
  return std::make_unique<RenderLoop>(std::move(t));
}

}  // namespace orvane::thread
