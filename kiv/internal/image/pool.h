// A per-size pool of image buffers, so that buffers of a recurring size are reused.
//
//   std::shared_ptr<ImageBuf> buf = kiv::image::DefaultPool().Get(256, 256, Format::RGBAPremul);
//   ...
//   kiv::image::DefaultPool().Put(std::move(buf));
//
// Safe for use from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/internal/image/image_buf.h"

namespace kiv::image {

class Pool {
 public:
  // Keeps at most maxPerBucket buffers for each size and format.
  explicit Pool(int64_t maxPerBucket) : maxSize_(maxPerBucket) {}

  // A zeroed buffer: a pooled one when the bucket has one, else a new one.
  std::shared_ptr<ImageBuf> Get(int64_t width, int64_t height, Format format);
  // Gives a buffer back; dropped when its bucket is full.
  void Put(std::shared_ptr<ImageBuf> buf);

 private:
  struct poolKey {
    int64_t width, height;
    Format format;
    friend auto operator<=>(const poolKey&, const poolKey&) = default;
  };

  std::mutex mu_;
  std::map<poolKey, std::vector<std::shared_ptr<ImageBuf>>> buckets_;
  int64_t maxSize_;
};

inline std::unique_ptr<Pool> NewPool(int64_t maxPerBucket) {
  return std::make_unique<Pool>(maxPerBucket);
}

// The package's pool, keeping 8 buffers per size.
Pool& DefaultPool();

}  // namespace kiv::image
