// A scripted window platform for window-less tests of the loop and the renderer: events
// are queued by the test, WaitEvents blocks until an event, a wake-up or Resume, and
// software frames are captured through BlitPixels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvane/internal/platform/platform.h"

namespace orvane::testing {

// The overrides serve the loop and State's methods serve the test, which may run on different
// threads. One mutex and one condition variable cover both sides, so every notify is notify_all
// and each waiter tests its own condition. The mutex is not recursive: an override that calls
// another locking one must do so before it locks.
class FakePlatform : public platform::Platform, public platform::PixelBlitter {
 public:
  // Shared with the test, which outlives the app that owns the platform.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<platform::Event()>> events;
    int64_t width = 64, height = 48;
    double scale = 1;
    // Reported by the next PrepareFrame, once.
    bool scaleChanged = false;
    int wakeups = 0;
    bool wake = false;
    bool waiting = false;
    bool paused = false;
    bool closeFlag = false;
    // The window system asked to close and the request waits to be read (PollEvents or
    // PollWindowState); interrupts counts InterruptPresentation calls.
    bool windowClose = false;
    // Keeps PollEvents to a single EventClose. windowClose itself stays set, so later WaitEvents
    // calls return at once unless paused.
    bool windowCloseReported = false;
    int interrupts = 0;
    std::optional<base::Error> initError;
    int blits = 0;
    // Offers to show a CPU device's frames (PrefersCPUDeviceFrames); what BlitBGRARows
    // got is kept as packed RGBA like any other blit.
    bool prefersCPUDeviceFrames = false;
    int bgraBlits = 0;
    std::vector<uint8_t> lastBlit;
    int64_t blitW = 0, blitH = 0;
    std::vector<std::string> log;
    PointerCallback pointer;
    ScrollCallback scroll;
    KeyCallback key;
    CharCallback chr;

    void Push(platform::Event ev) { PushFn([ev] { return ev; }); }
    // Runs inside PollEvents, where input callbacks belong; returns the window event.
    void PushFn(std::function<platform::Event()> f) {
      std::lock_guard lock(mu);
      events.push_back(std::move(f));
      cv.notify_all();
    }
    void RequestClose() {
      std::lock_guard lock(mu);
      windowClose = true;
      cv.notify_all();
    }
    // Holds WaitEvents even when an event, a wake-up or a close is pending; they are kept until
    // Resume. No notify is needed, since pausing cannot make a wait's condition true.
    void Pause() {
      std::lock_guard lock(mu);
      paused = true;
    }
    void Resume() {
      std::lock_guard lock(mu);
      paused = false;
      cv.notify_all();
    }
    // Until the loop blocks in WaitEvents with nothing to do.
    bool WaitUntilIdle(std::chrono::seconds limit = std::chrono::seconds(10)) {
      std::unique_lock lock(mu);
      // False when the limit passes first. After a Push, waiting stays true until the loop's
      // thread has woken, so the queue and wake are tested too.
      return cv.wait_for(lock, limit, [&] { return waiting && events.empty() && !wake; });
    }
  };

  explicit FakePlatform(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void CloseWindow() override {
    std::lock_guard lock(s_->mu);
    s_->closeFlag = true;
  }
  void Destroy() override {
    std::lock_guard lock(s_->mu);
    s_->log.push_back("platform.Destroy");
  }
  std::pair<uintptr_t, uintptr_t> GetHandle() override { return {0, 0}; }
  base::Status Init(const platform::Config&) override {
    std::lock_guard lock(s_->mu);
    if (s_->initError) return *s_->initError;
    return base::Ok();
  }
  std::pair<int64_t, int64_t> PhysicalSize() override {
    std::lock_guard lock(s_->mu);
    return {s_->width, s_->height};
  }
  platform::Event PollEvents() override {
    std::function<platform::Event()> f;
    {
      std::lock_guard lock(s_->mu);
      if (s_->windowClose && !s_->windowCloseReported) {
        s_->windowCloseReported = true;
        s_->closeFlag = true;
        return {platform::EventClose};
      }
      if (s_->events.empty()) return {};
      f = std::move(s_->events.front());
      s_->events.pop_front();
    }
    // Runs with the lock released, since f may call Push or another method that locks mu.
    auto ev = f();
    // A function that only fed callbacks may return EventNone; moving on to the next entry keeps
    // the loop from taking that for an empty queue.
    if (ev.Type == platform::EventNone) return PollEvents();
    return ev;
  }
  // Shows a pending close to ShouldClose without running queued functions. windowCloseReported is
  // left alone, so PollEvents can still return its EventClose.
  void PollWindowState() override {
    std::lock_guard lock(s_->mu);
    if (s_->windowClose) s_->closeFlag = true;
  }
  // The condition in WaitEvents does not look at interrupts, so this alone does not release a
  // blocked loop.
  void InterruptPresentation() override {
    std::lock_guard lock(s_->mu);
    ++s_->interrupts;
    s_->cv.notify_all();
  }
  platform::PrepareFrameResult PrepareFrame() override {
    // PhysicalSize locks mu itself, so it must return before the lock below is taken.
    auto [w, h] = PhysicalSize();
    std::lock_guard lock(s_->mu);
    return {std::exchange(s_->scaleChanged, false), 1, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  }
  double ScaleFactor() override {
    std::lock_guard lock(s_->mu);
    return s_->scale;
  }
  // The four setters keep the callbacks in State, where a function queued with PushFn can call
  // them during PollEvents.
  void SetCharCallback(CharCallback cb) override { s_->chr = std::move(cb); }
  void SetKeyCallback(KeyCallback cb) override { s_->key = std::move(cb); }
  void SetPointerCallback(PointerCallback cb) override { s_->pointer = std::move(cb); }
  void SetScrollCallback(ScrollCallback cb) override { s_->scroll = std::move(cb); }
  bool ShouldClose() override {
    std::lock_guard lock(s_->mu);
    return s_->closeFlag;
  }
  void WaitEvents() override {
    std::unique_lock lock(s_->mu);
    s_->waiting = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->paused && (s_->wake || !s_->events.empty() || s_->windowClose); });
    // The flag is used up here: several WakeUp calls before this point release one wait, and one
    // made before the wait began is not lost.
    s_->wake = false;
    s_->waiting = false;
  }
  void WakeUp() override {
    std::lock_guard lock(s_->mu);
    ++s_->wakeups;
    s_->wake = true;
    s_->cv.notify_all();
  }
  base::Status BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height) override {
    std::lock_guard lock(s_->mu);
    ++s_->blits;
    s_->lastBlit.assign(pixels.begin(), pixels.end());
    s_->blitW = width;
    s_->blitH = height;
    return base::Ok();
  }
  bool PrefersCPUDeviceFrames() const override {
    std::lock_guard lock(s_->mu);
    return s_->prefersCPUDeviceFrames;
  }
  base::Status BlitBGRARows(std::span<const uint8_t> pixels, int64_t width, int64_t height,
                            int64_t stride) override {
    // The last row needs no padding: width 2, height 2 and stride 12 require 12 * 1 + 8 = 20
    // bytes, not 24.
    if (width < 0 || height < 0 || stride < width * 4 ||
        (height > 0 && pixels.size() < static_cast<size_t>(stride * (height - 1) + width * 4))) {
      return base::NewError("fake: BGRA rows out of range");
    }
    std::vector<uint8_t> rgba;
    for (int64_t y = 0; y < height; ++y) {
      const uint8_t* row = pixels.data() + y * stride;
      // Swaps blue and red and leaves out the row padding: bytes 10, 20, 30, 255 become 30, 20,
      // 10, 255.
      for (int64_t x = 0; x < width; ++x) rgba.insert(rgba.end(), {row[x * 4 + 2], row[x * 4 + 1], row[x * 4], row[x * 4 + 3]});
    }
    // Called before the lock because BlitPixels takes it too. The frame counts in both blits and
    // bgraBlits.
    if (auto s = BlitPixels(rgba, width, height); !s) return s;
    std::lock_guard lock(s_->mu);
    ++s_->bgraBlits;
    return base::Ok();
  }

 private:
  std::shared_ptr<State> s_;
};

// Both size pairs of the event get the same values. State's width and height do not change with
// it, so a test that wants PhysicalSize to agree sets them itself.
inline platform::Event Resize(int64_t w, int64_t h) {
  return {platform::EventResize, w, h, w, h};
}
inline platform::Event Close() { return {platform::EventClose}; }

}  // namespace orvane::testing
