/*
 * Shows RGBA frames on a surface through shared memory. Present checks the frame, gets a mapping
 * split into two frame-sized buffers from ensurePool, converts the pixels into one of them, then
 * attaches, damages and commits it. The committed buffer counts as busy until the compositor's
 * release event clears the flag, which steers the choice for the next frame. A new frame size
 * tears everything down and builds it again.
 */
#include "orvane/internal/platform/wayland/shm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::platform::wayland {

base::Status WlBuffer::Destroy() {
  auto st = SendWords(display_, id_, bufferDestroy);
  display_.MarkDestroyed(id_);
  return st;
}

base::Status WlBuffer::dispatch(Message& msg) {
  if (msg.Opcode == bufferEventRelease) busy_.store(false, std::memory_order_relaxed);
  return {};
}

ShmPresenter::~ShmPresenter() {
  // Only unmaps and sends nothing, so call Release first to destroy the buffers and the pool on
  // the compositor's side too.
  if (map_ != nullptr) ::munmap(map_, mapSize_);
}

void ShmPresenter::Release() {
  for (auto& b : buffers_) {
    // Slots can be empty here, since ensurePool calls Release when creating a buffer fails
    // partway.
    if (b != nullptr) (void)b->Destroy();
    b.reset();
  }
  if (pool_ != 0) (void)SendWords(display_, pool_, shmPoolDestroy);
  pool_ = 0;
  if (map_ != nullptr) ::munmap(map_, mapSize_);
  map_ = nullptr;
  mapSize_ = 0;
  width_ = height_ = 0;
}

base::Status ShmPresenter::ensurePool(int64_t width, int64_t height) {
  if (pool_ != 0 && width == width_ && height == height_) return {};
  Release();
  size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  // Two frames at 4 bytes per pixel: 640x480 takes 1,228,800 bytes each and 2,457,600 in all.
  size_t size = frame * 2;
  int fd = ::memfd_create("orvane-frame", MFD_CLOEXEC);
  if (fd < 0) return base::Errorf("wayland: shm pool: memfd_create: {}", std::strerror(errno));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Errorf("wayland: shm pool: ftruncate: {}", std::strerror(err));
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int err = errno;
    ::close(fd);
    return base::Errorf("wayland: shm pool: mmap: {}", std::strerror(err));
  }
  ObjectID pool = display_.AllocID();
  MessageBuilder b;
  b.PutNewID(pool);
  b.PutFD(fd);
  // The size is a signed 32-bit value on the wire, so the side limit in Present has to keep two
  // frames below 2 GiB.
  b.PutInt32(static_cast<int32_t>(size));
  auto st = display_.SendMessage(b.BuildMessage(shm_, shmCreatePool));
  ::close(fd);  // the compositor holds its own copy
  if (!st) {
    ::munmap(map, size);
    return base::Errorf("wayland: shm pool: {}", st.error());
  }
  // Recorded before the buffers are created, so that Release can undo the pool if one of them
  // fails.
  pool_ = pool;
  map_ = static_cast<uint8_t*>(map);
  mapSize_ = size;
  width_ = width;
  height_ = height;
  for (int i = 0; i < 2; ++i) {
    ObjectID id = display_.AllocID();
    // Arguments are ID, offset, width, height, stride and format. At 640x480 the offsets are 0 and
    // 1,228,800 and the stride is 2560.
    auto sent = SendWords(display_, pool_, shmPoolCreateBuffer,
                          {id, static_cast<uint32_t>(frame * static_cast<size_t>(i)), static_cast<uint32_t>(width),
                           static_cast<uint32_t>(height), static_cast<uint32_t>(width * 4), ShmFormatXRGB8888});
    if (!sent) {
      Release();
      return base::Errorf("wayland: shm buffer: {}", sent.error());
    }
    buffers_[i] = std::make_shared<WlBuffer>(display_, id);
    display_.RegisterObject(id, buffers_[i]);
  }
  next_ = 0;
  return {};
}

base::Status ShmPresenter::Present(WlSurface& surface, std::span<const uint8_t> rgba, int64_t width, int64_t height) {
  // Checked before the casts to size_t, where a negative side would turn into a huge number.
  if (width <= 0 || height <= 0 || width > kMaxShmSide || height > kMaxShmSide) {
    return base::Errorf("wayland: blit: bad frame size {}x{}", width, height);
  }
  size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (rgba.size() < frame) {
    return base::Errorf("wayland: blit: {} bytes for a {}x{} frame (need {})", rgba.size(), width, height, frame);
  }
  if (auto st = ensurePool(width, height); !st) return st;
  // Prefer a buffer the compositor has released; with both busy, take the older one.
  int index = buffers_[next_]->Busy() && !buffers_[1 - next_]->Busy() ? 1 - next_ : next_;
  uint8_t* dst = map_ + frame * static_cast<size_t>(index);
  // XRGB8888 is a little-endian 32-bit word: bytes B, G, R, X.
  for (size_t i = 0; i < frame; i += 4) {
    // RGBA 11 22 33 80 is stored as 33 22 11 FF; the source alpha is dropped.
    dst[i + 0] = rgba[i + 2];
    dst[i + 1] = rgba[i + 1];
    dst[i + 2] = rgba[i + 0];
    dst[i + 3] = 0xFF;
  }
  auto& buf = buffers_[index];
  if (auto st = surface.Attach(buf->ID(), 0, 0); !st) return st;
  if (auto st = surface.DamageBuffer(0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)); !st) return st;
  if (auto st = surface.Commit(); !st) return st;
  // Reached only after a successful commit. An earlier failure leaves the flag and next_
  // unchanged.
  buf->SetBusy();
  next_ = 1 - index;
  return {};
}

}  // namespace orvane::platform::wayland
