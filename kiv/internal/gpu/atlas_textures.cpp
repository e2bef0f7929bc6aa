/*
 * Manages the textures behind the atlases and decides which atlases an eviction must spare.
 * UploadDirty asks a callback for texels and passes them to Upload, which creates or replaces the
 * texture when needed and then writes it. Textures and views sit in two parallel vectors indexed
 * by atlas, where a null entry means nothing has been created for that index.
 */
#include "kiv/internal/gpu/atlas_textures.h"

#include <algorithm>

#include <fmt/format.h>

namespace kiv::internal::gpu {

bool AtlasKeeper::operator()(int64_t index) {
  if (run_.contains(index)) return true;
  // The optional separates "not asked yet" from "asked, nothing queued", so an empty answer is
  // cached too. An unset callback counts as nothing queued.
  if (!queued_) queued_ = inUse_ ? inUse_() : std::vector<int64_t>{};
  return std::find(queued_->begin(), queued_->end(), index) != queued_->end();
}

base::Status AtlasTextures::Upload(strova::Device& device, strova::Queue& queue, int64_t index,
                                   std::span<const uint8_t> data, uint32_t size) {
  if (index < 0) return base::Errorf("upload {} {}: negative index", kind_.errorName, index);
  const uint64_t rowBytes = static_cast<uint64_t>(size) * kind_.bytesPerPixel;
  // Dividing avoids the overflow that rowBytes * size could hit for a huge size. With size 4 and
  // one byte per texel, 15 bytes give 15 / 4 = 3, which is under 4 and rejected. The zero test
  // comes first because rowBytes would then be a zero divisor.
  if (size == 0 || data.size() / rowBytes < size) {
    return base::Errorf("upload {} {}: {} bytes do not hold {}x{} texels", kind_.errorName, index,
                        data.size(), size, size);
  }
  const auto slot = static_cast<size_t>(index);
  // Both vectors grow together; skipped indices stay null, which View returns as is.
  if (textures_.size() <= slot) {
    textures_.resize(slot + 1);
    views_.resize(slot + 1);
  }
  const std::shared_ptr<strova::Texture>& existing = textures_[slot];
  // A texture's dimensions are fixed at creation, so a size change drops the pair and the block
  // below makes a new one.
  if (existing != nullptr &&
      (existing->Descriptor().Size.Width != size || existing->Descriptor().Size.Height != size)) {
    views_[slot]->Release();
    existing->Release();
    views_[slot] = nullptr;
    textures_[slot] = nullptr;
  }
  if (textures_[slot] == nullptr) {
    strova::TextureDescriptor td;
    td.Label = fmt::format("{}_{}", kind_.label, index);
    td.Size = {size, size, 1};
    td.MipLevelCount = 1;
    td.SampleCount = 1;
    td.Dimension = proxel::TextureDimension::k2D;
    td.Format = kind_.format;
    td.Usage = proxel::TextureUsage::CopyDst | proxel::TextureUsage::TextureBinding;
    auto texture = device.CreateTexture(&td);
    if (!texture) {
      return base::Errorf("create {} texture {}: {}", kind_.errorName, index, texture.error());
    }
    strova::TextureViewDescriptor vd;
    vd.Label = fmt::format("{}_{}_view", kind_.label, index);
    vd.Format = kind_.format;
    vd.Dimension = proxel::TextureViewDimension::k2D;
    vd.Aspect = proxel::TextureAspect::All;
    vd.MipLevelCount = 1;
    auto view = device.CreateTextureView(*texture, &vd);
    // The slot is filled only once both objects exist, so a failed view gives its texture back and
    // leaves the slot null.
    if (!view) {
      (*texture)->Release();
      return base::Errorf("create {} view {}: {}", kind_.errorName, index, view.error());
    }
    textures_[slot] = *texture;
    views_[slot] = *view;
  }
  strova::ImageCopyTexture dst;
  dst.Texture = textures_[slot];
  dst.Aspect = proxel::TextureAspect::All;
  const strova::ImageDataLayout layout{0, static_cast<uint32_t>(rowBytes), size};
  const strova::Extent3D extent{size, size, 1};
  // Bytes beyond size rows are accepted but not sent.
  if (auto st = queue.WriteTexture(&dst, data.first(rowBytes * size), &layout, &extent); !st) {
    return base::Errorf("upload {} {}: {}", kind_.errorName, index, st.error());
  }
  return {};
}

base::Status AtlasTextures::UploadDirty(
    strova::Device& device, strova::Queue& queue, std::span<const int64_t> dirty,
    const std::function<Pixels(int64_t index, std::vector<uint8_t>& scratch)>& pixels,
    const std::function<void(int64_t index)>& markClean) {
  std::vector<uint8_t> scratch;
  for (int64_t i : dirty) {
    const Pixels p = pixels(i, scratch);
    // A skipped atlas is not marked clean, so it stays dirty for a later call.
    if (p.data.empty() || p.size == 0) continue;
    if (auto st = Upload(device, queue, i, p.data, p.size); !st) return st;
    markClean(i);
  }
  return {};
}

std::shared_ptr<strova::TextureView> AtlasTextures::View(int64_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= views_.size()) return nullptr;
  return views_[static_cast<size_t>(index)];
}

// Clearing the vectors makes a repeated call a no-op, which matters because the destructor calls
// this again after an explicit Destroy.
void AtlasTextures::Destroy() {
  for (auto& v : views_) {
    if (v) v->Release();
  }
  for (auto& t : textures_) {
    if (t) t->Release();
  }
  views_.clear();
  textures_.clear();
}

}  // namespace kiv::internal::gpu
