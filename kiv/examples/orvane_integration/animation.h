// The demonstration's pause state: at most one animation runs, started by the first drawn
// frame and stopped and restarted by Space. Shared between the render thread (first frame,
// close) and the main thread (key presses).
//
//   animationState<orvane::AnimationToken> anim([&] { return app->StartAnimation(); });
//   anim.firstFrame();             // render thread, every frame until one is drawn
//   bool paused = anim.toggle();   // Space
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv::examples::orvane_integration {

template <class Token>
class animationState {
 public:
  using StartFunc = std::function<std::shared_ptr<Token>()>;

  explicit animationState(StartFunc start) : start_(std::move(start)) {}

  // Starts the animation the first time it is called, whatever the pause state; true then.
  // A frame that returns early calls it again, which must not start a second animation.
  bool firstFrame() {
    std::lock_guard lock(mu_);
    if (started_) return false;
    started_ = true;
    hold(start_());
    return true;
  }

  // Flips the pause state; true when now paused. Pausing stops the animation; resuming
  // starts a new one.
  bool toggle() {
    std::lock_guard lock(mu_);
    paused_ = !paused_;
    if (paused_) {
      hold(nullptr);
    } else {
      hold(start_());
    }
    return paused_;
  }

  // Stops the animation; for the close and hold paths.
  void stop() {
    std::lock_guard lock(mu_);
    hold(nullptr);
  }

 private:
  // A token replaced without being stopped would keep its animation running with nothing
  // left to stop it, so every replacement stops the held one.
  void hold(std::shared_ptr<Token> next) {
    if (token_ != nullptr) token_->Stop();
    token_ = std::move(next);
  }

  std::mutex mu_;
  StartFunc start_;
  std::shared_ptr<Token> token_;
  bool started_ = false;
  bool paused_ = false;
};

}  // namespace kiv::examples::orvane_integration
