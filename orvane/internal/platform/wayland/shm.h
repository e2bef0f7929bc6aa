// Software frames on a wire surface: wl_shm buffers in a memfd pool, two of them reused
// in turn, filled from R, G, B, A bytes converted once into the compositor's XRGB8888.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "orvane/internal/platform/wayland/registry.h"

namespace orvane::platform::wayland {

class WlBuffer : public ObjectHandler {
 public:
  WlBuffer(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "wl_buffer"; }
  bool Busy() const { return busy_.load(std::memory_order_relaxed); }
  void SetBusy() { busy_.store(true, std::memory_order_relaxed); }
  base::Status Destroy();
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  // Attached and not yet released by the compositor: set by the thread that presents,
  // cleared by the one that dispatches.
  std::atomic<bool> busy_{false};
};

// The largest side a software frame may have.
inline constexpr int64_t kMaxShmSide = 16384;

class ShmPresenter {
 public:
  // shm_id: a bound wl_shm object on the connection.
  ShmPresenter(Display& display, ObjectID shm_id) : display_(display), shm_(shm_id) {}
  ShmPresenter(const ShmPresenter&) = delete;
  ShmPresenter& operator=(const ShmPresenter&) = delete;
  ~ShmPresenter();

  // Copies the frame into a free buffer, attaches it to the surface, damages and commits.
  base::Status Present(WlSurface& surface, std::span<const uint8_t> rgba, int64_t width, int64_t height);
  // Destroys the buffers and the pool (requests sent while the connection lives).
  void Release();

 private:
  base::Status ensurePool(int64_t width, int64_t height);

  Display& display_;
  ObjectID shm_;
  ObjectID pool_ = 0;
  uint8_t* map_ = nullptr;
  size_t mapSize_ = 0;
  int64_t width_ = 0, height_ = 0;
  std::shared_ptr<WlBuffer> buffers_[2];
  int next_ = 0;
};

}  // namespace orvane::platform::wayland
