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
  t->thread_ = std::jthread([&ready, raw = t.get()] {
    raw->id_ = std::this_thread::get_id();
    ready.count_down();
    raw->body();
  });
  ready.wait();
  return t;
}

void Thread::body() {
  while (auto f = funcs_.Receive()) (*f)();
}

void Thread::CallVoid(std::function<void()> f) {
  if (!running_.load()) return;
  std::promise<void> done;
  auto finished = done.get_future();
  bool sent = funcs_.Send([&f, &done] {
    try {
      f();
    } catch (const std::exception& e) {
      Fatal(e.what());
    } catch (...) {
      Fatal("unknown failure");
    }
    done.set_value();
  });
  if (sent) finished.wait();
}

void Thread::Stop() {
  if (!running_.exchange(false)) return;
  funcs_.Close();
  if (thread_.joinable() && std::this_thread::get_id() != id_) thread_.join();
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
