/*
 * Keeps returned image buffers in one stack per size and format under a single mutex. Put stores
 * pixels as they are, and Get clears them on reuse.
 */
#include "kiv/internal/image/pool.h"

#include <algorithm>

namespace kiv::image {

std::shared_ptr<ImageBuf> Pool::Get(int64_t width, int64_t height, Format format) {
  std::shared_ptr<ImageBuf> buf;
  {
    std::lock_guard lock(mu_);
    auto it = buckets_.find({width, height, format});
    if (it != buckets_.end() && !it->second.empty()) {
      buf = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (!buf) return std::make_shared<ImageBuf>(width, height, format);
  // Runs after the lock is released: the buffer has left its bucket, so no other Get can find it
  // there.
  std::ranges::fill(buf->Data(), uint8_t{0});
  return buf;
}

void Pool::Put(std::shared_ptr<ImageBuf> buf) {
  if (!buf) return;
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[{buf->Width(), buf->Height(), buf->Format()}];
  if (static_cast<int64_t>(bucket.size()) < maxSize_) bucket.push_back(std::move(buf));
}

Pool& DefaultPool() {
  static Pool pool(8);
  return pool;
}

}  // namespace kiv::image
