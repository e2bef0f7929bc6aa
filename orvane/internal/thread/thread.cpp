#include "orvane/internal/thread/thread.h"

#include <exception>
#include <future>
#include <latch>

#include "base/log.h"

namespace orvane::thread {
namespace {

// A failure escaping a render-thread function leaves GPU state half-done and the main
// thread waiting: report it and end the process at once, without running static
// destructors that the main thread may still be using.
[[noreturn]] void Fatal(std::string_view what) {
  base::LogFatal(fmt::format("orvane: render thread: {}", what));
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() { Stop(); }

std::unique_ptr<Thread> New() {
  std::unique_ptr<Thread> t(new Thread());
  std::latch ready(1);
  t->thread_ = std::jthread([&ready, raw = t.get(), funcs = t->funcs_] {
    raw->id_ = std::this_thread::get_id();
    ready.count_down();
    while (auto f = funcs->Receive()) (*f)();
  });
  ready.wait();
  return t;
}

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
  if (!thread_.joinable() || std::this_thread::get_id() == id_) return;
  if (abandoned_.load()) {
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
