#include "orvane/internal/thread/thread.h"

#include <exception>
#include <future>
#include <latch>
#include <vector>

#include "base/log.h"

namespace orvane::thread {
namespace {

// A failure escaping a render-thread function leaves GPU state half-done and the main
// thread waiting: report it and end the process at once, without running static
// destructors that the main thread may still be using.
[[noreturn]] void Fatal(std::string_view what) {
  base::LogFatal(fmt::format("orvane: render thread: {}", what));
}

// The threads that StopThreadsAtExit stops; never destroyed, as it runs at exit.
struct LiveThreads {
  std::mutex mu;
  struct Entry {
    const Thread* owner;
    std::thread::id id;
    std::weak_ptr<Thread::Ending> ending;
    std::weak_ptr<base::Channel<std::function<void()>>> funcs;
  };
  std::vector<Entry> threads;
};

LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads;
  return *live;
}

void StopAtExit() {
  std::vector<std::shared_ptr<Thread::Ending>> ending;
  {
    LiveThreads& live = Live();
    std::lock_guard lock(live.mu);
    for (const LiveThreads::Entry& t : live.threads) {
      // A program that exits on a render thread has that thread to itself.
      if (t.id == std::this_thread::get_id()) continue;
      auto e = t.ending.lock();
      if (e == nullptr) continue;
      e->stop.store(true);
      if (auto funcs = t.funcs.lock()) funcs->Close();  // wakes an idle thread
      ending.push_back(std::move(e));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (const auto& e : ending) {
    std::unique_lock lock(e->mu);
    e->cv.wait_until(lock, deadline, [&] { return e->ended; });
  }
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
  Stop();
  LiveThreads& live = Live();
  std::lock_guard lock(live.mu);
  std::erase_if(live.threads, [this](const LiveThreads::Entry& t) { return t.owner == this; });
}

std::unique_ptr<Thread> New() {
  std::unique_ptr<Thread> t(new Thread());
  std::latch ready(1);
  t->thread_ = std::jthread([&ready, raw = t.get(), funcs = t->funcs_, ending = t->ending_] {
    raw->id_ = std::this_thread::get_id();
    ready.count_down();
    while (auto f = funcs->Receive()) {
      if (ending->stop.load()) break;
      (*f)();
    }
    std::lock_guard lock(ending->mu);
    ending->ended = true;
    ending->cv.notify_all();
  });
  ready.wait();
  {
    LiveThreads& live = Live();
    std::lock_guard lock(live.mu);
    live.threads.push_back({t.get(), t->id_, t->ending_, t->funcs_});
  }
  return t;
}

void StopThreadsAtExit() { std::atexit(&StopAtExit); }

void Thread::CallVoid(std::function<void()> f) {
  (void)CallVoidWhile(std::move(f), std::chrono::hours(1), [] { return true; });
}

bool Thread::CallVoidWhile(std::function<void()> f, std::chrono::milliseconds slice,
                           const std::function<bool()>& keepWaiting) {
  if (!running_.load()) return true;
  // Owned by the queued function: a caller that stops waiting leaves nothing dangling.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  bool sent = funcs_->Send([f = std::move(f), done] {
    try {
      f();
    } catch (const std::exception& e) {
      Fatal(e.what());
    } catch (...) {
      Fatal("unknown failure");
    }
    done->set_value();
  });
  if (!sent) return true;
  while (finished.wait_for(slice) != std::future_status::ready) {
    if (!keepWaiting()) return false;
  }
  return true;
}

void Thread::Stop() {
  if (!running_.exchange(false)) return;
  funcs_->Close();
  if (!thread_.joinable()) return;
  // Stopped from its own thread (a program that calls exit() in a render-thread function
  // destroys its global App there): it cannot join itself, and ends when the function
  // returns to the closed queue.
  if (abandoned_.load() || std::this_thread::get_id() == id_) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void RenderLoop::RequestResize(uint32_t width, uint32_t height) {
  pendingWidth_.store(width);
  pendingHeight_.store(height);
  resizePending_.store(true);
}

std::optional<std::pair<uint32_t, uint32_t>> RenderLoop::ConsumePendingResize() {
  if (!resizePending_.exchange(false)) return std::nullopt;
  return std::make_pair(pendingWidth_.load(), pendingHeight_.load());
}

}  // namespace orvane::thread
