// A pixel buffer in one of the formats of format.h.
//
//   auto buf = std::make_shared<kiv::image::ImageBuf>(64, 64, kiv::image::Format::BGRA8);
//   auto [r, g, b, a] = buf->GetRGBA(3, 4);   // channels in RGBA order whatever the layout
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

#include "kiv/internal/image/format.h"

namespace kiv::image {

class ImageBuf {
 public:
  // Zeroed pixels, rows of width·BytesPerPixel bytes. Panics on a negative size.
  ImageBuf(int64_t width, int64_t height, Format format);
  ImageBuf(const ImageBuf&) = delete;
  ImageBuf& operator=(const ImageBuf&) = delete;

  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  int64_t Stride() const { return stride_; }
  image::Format Format() const { return format_; }
  bool IsEmpty() const { return width_ == 0 || height_ == 0; }
  std::span<uint8_t> Data() { return data_; }
  std::span<const uint8_t> Data() const { return data_; }

  // y·stride + x·BytesPerPixel, or -1 outside the image.
  int64_t PixelOffset(int64_t x, int64_t y) const;
  // The pixel's bytes (a view into the data); empty outside the image.
  std::span<uint8_t> PixelBytes(int64_t x, int64_t y);
  std::span<const uint8_t> PixelBytes(int64_t x, int64_t y) const;
  // The pixel as (r, g, b, a) bytes as stored (no un-premultiplying); grey gives
  // (v, v, v, 255); (0, 0, 0, 0) outside the image.
  std::array<uint8_t, 4> GetRGBA(int64_t x, int64_t y) const;

 private:
  std::vector<uint8_t> data_;
  int64_t width_;
  int64_t height_;
  int64_t stride_;
  image::Format format_;
  // A lazily made premultiplied copy of the data, guarded by premulMu_.
  mutable std::shared_mutex premulMu_;
  bool premulReady_ = false;
  std::vector<uint8_t> premulData_;
};

}  // namespace kiv::image
